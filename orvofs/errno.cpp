#include "orvofs/errno.h"

#include <cerrno>
#include <cstring>

namespace orvo::fs {

namespace {

struct Rule {
  const char* part;
  int err;
};

// First match wins: the storage gate's texts also name the file.
constexpr Rule kRules[] = {
    {"over disk", ENOSPC},
    {"not allow app", EACCES},
    {"not allowed app", EACCES},
    {"ADD_ONLY", EACCES},
    {"prevent ransomware", EACCES},
    {"as a read-write mode", EACCES},
    {"not allowed", EACCES},
    {"file not exists", ENOENT},
    {"doesn't exists", ENOENT},
    {"Can't get the information", ENOENT},
    {"can't get the source file informaton", ENOENT},
    {"no such file or directory", ENOENT},
    {"exists already", EEXIST},
    {"already exists", EEXIST},
    {"file exists", EEXIST},
    {"directory not empty", ENOTEMPTY},
    {"not a directory", ENOTDIR},
    {"is a directory", EISDIR},
    {"permission denied", EACCES},
    {"Invalid request", EINVAL},
    {"Invalid Request", EINVAL},
};

bool ContainsNoCase(std::string_view s, std::string_view part) {
  if (part.size() > s.size()) return false;
  for (size_t i = 0; i + part.size() <= s.size(); ++i)
    if (strncasecmp(s.data() + i, part.data(), part.size()) == 0) return true;
  return false;
}

}  // namespace

int ErrnoFor(std::string_view text) {
  for (const auto& r : kRules)
    if (ContainsNoCase(text, r.part)) return r.err;
  return EIO;
}

}  // namespace orvo::fs
