// The stand-in Key Manager's DEK store.
//
// One DEK per machine, kept as raw bytes in <dir>/dek with mode 0600. The
// first start generates 32 bytes with GenKey; later starts read the file. A
// file that others may read, or an empty one, is refused. Two processes
// creating the state at once end up with the same DEK (the file is linked
// into place, never overwritten).
#pragma once

#include <string>

#include "crypto/aes.h"
#include "lumet/status.h"

namespace keymanager {

inline constexpr size_t kDEKSize = 32;

std::string StateFile(const std::string& dir);
lumet::Result<crypto::Bytes> LoadOrCreateDEK(const std::string& dir);

// {"result": true, "key": hex} for the DEK enciphered under the machine key
// and the fixed IV; the machine key comes from util::DefaultHwAddrs().
struct Reply {
  int status;
  std::string body;
};
Reply AnswerDEK(const crypto::Bytes& dek);

}  // namespace keymanager
