// The errno a refusal of the server stands for, judged from its reply text.
#pragma once

#include <string_view>

namespace orvo::fs {

// EACCES for the application gate and the anti-ransomware rule, ENOSPC for
// the storage gate, ENOENT, EEXIST, ENOTEMPTY, EINVAL for a refused path,
// EIO for a broken exchange and anything not recognised.
int ErrnoFor(std::string_view serverText);

}  // namespace orvo::fs
