// The offline copy that `orvoserver -copy -src S -dst D` runs instead of
// serving: a file or a whole tree is copied, and files kept encrypted at rest
// arrive as their plaintext, so the copy can be used without the server.
// Without a file cipher (encryption off, or a method other than "AES256")
// every file arrives byte for byte.
//
// The source is only ever read. A deciphered file is written to a temporary
// file beside its destination, flushed and renamed into place, so a copy
// from a read-only tree or to another disk works and a failed file never
// leaves half a copy. Directories are walked in name order and each prints
// "copy dir started" and "copy dir done" lines. Symbolic links inside the
// tree are copied as links, never followed (their text comes from clients);
// FIFOs, sockets and devices cannot be copied. The first failure ends the
// whole copy and is returned; what was copied before stays. One run, one
// thread.
#pragma once

#include <cstdio>
#include <string>

#include "lumet/status.h"
#include "orvoserver/endecfile.h"

namespace orvo {

namespace file {
// Plain byte copy of one file: the destination is created (0666 before the
// umask) or truncated, written through and flushed to storage; a symbolic
// link at the destination is replaced, never written through.
lumet::Status Copy(const std::string& src, const std::string& dst);
}  // namespace file

class CopyTool {
 public:
  // Progress lines go to out.
  CopyTool(FileCipher cipher, std::FILE* out);
  lumet::Status Copy(const std::string& src, const std::string& dst);

 private:
  lumet::Status copyDir(const std::string& src, const std::string& dst, bool follow);
  lumet::Status copyFile(const std::string& src, const std::string& dst, bool follow);
  lumet::Status copyLink(const std::string& src, const std::string& dst);
  lumet::Status decryptFile(int srcFd, const std::string& src, const std::string& dst);

  FileCipher cipher_;
  std::FILE* out_;
};

}  // namespace orvo
