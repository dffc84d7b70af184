#include "orvoserver/fileops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto/cryptofile.h"
#include "lumet/log.h"

namespace orvo {

const std::string kFakeNotice =
    "Can't read or write content of the file unless you set the file as the 'access mode'.("
    "\xED\x8C\x8C\xEC\x9D\xBC\xEC\x9D\x84 '\xEC\x82\xAC\xEC\x9A\xA9\xEB\xAA\xA8\xEB\x93\x9C'"
    "\xEB\xA1\x9C \xEC\xA0\x84\xED\x99\x98\xED\x95\x98\xEA\xB8\xB0 \xEC\xA0\x84\xEC\x97\x90"
    "\xEB\x8A\x94 \xEC\x9D\xBD\xEA\xB1\xB0\xEB\x82\x98 \xEC\x93\xB8 \xEC\x88\x98 "
    "\xEC\x97\x86\xEC\x8A\xB5\xEB\x8B\x88\xEB\x8B\xA4.)";

// The status decides first, so directories and links are answered without an open. The encryptor
// serves only as a switch: when it is null the header is not read, and a file whose header cannot
// be read falls back to its size on disk.
int64_t FileSize(const ServerFile& f, const crypto::CryptoFile* endec) {
  auto st = beneath::Stat(f.folder, f.rel, beneath::Follow::No);
  if (!st.ok()) {
    lumet::Warn("fail to get file size, {}", st.message());
    return 0;
  }
  if (S_ISDIR(st->st_mode)) return 0;
  if (S_ISLNK(st->st_mode)) return st->st_size;
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer.
  auto fd = beneath::Open(f.folder, f.rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0,
                          beneath::Follow::No);
  if (!fd.ok()) {
    lumet::Warn("fail to get file size, {}", fd.message());
    return 0;
  }
  crypto::CryptoFileHeader header;
  if (endec && header.Read(fd->get())) return header.FileSize;
  return st->st_size;
}

int64_t FreedBytes(const struct stat& st) {
  if (S_ISDIR(st.st_mode) || st.st_nlink > 1) return 0;
  // st_blocks counts units of 512 bytes whatever the file system's block size, so 8 blocks give
  // 4096.
  return static_cast<int64_t>(st.st_blocks) * 512;
}

bool IsTempFile(const std::string& path) {
  // Only the last component counts, so "dir.tmp/file" is not temporary. A path ending in a slash
  // leaves an empty name, which must be ruled out before front() and back() are used.
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (name.empty()) return false;
  if (name.front() == '.' || name.front() == '~' || name.back() == '~') return true;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".tmp";
}

bool compareParentPath(const std::string& a, const std::string& b) {
  size_t ia = a.rfind('/');
  size_t ib = b.rfind('/');
  // Without a slash in both paths there are no parents to compare, so only identical names match:
  // "x" and "y" give false.
  if (ia == std::string::npos || ib == std::string::npos) return a == b;
  return ia == ib && a.compare(0, ia, b, 0, ib) == 0;
}

lumet::Result<std::string> readFake(const ServerFile& f, int64_t offset, int64_t count) {
  auto st = beneath::Stat(f.folder, f.rel, beneath::Follow::Yes);
  if (!st.ok()) return st.status();
  int64_t n = count;
  // With a size of 1000, offset 990 and count 100, n becomes 10. At or past the end n drops below
  // 1 and the read is empty, not an error.
  if (st->st_size < offset + count) n = st->st_size - offset;
  if (n < 1) return std::string();
  std::string out(static_cast<size_t>(n), ' ');
  int64_t noticeLen = static_cast<int64_t>(kFakeNotice.size());
  if (offset < noticeLen) {
    int64_t k = std::min(noticeLen - offset, n);
    out.replace(0, static_cast<size_t>(k), kFakeNotice, static_cast<size_t>(offset),
                static_cast<size_t>(k));
  }
  return out;
}

void waitForEncryptSwitchingFile(Server& server, const std::string& path) {
  if (!server.cfg.serverside_encryption.use_serverside_encryption) return;
  server.hq.hqWaitEncryptSwitchingFile(path);
}

bool takeWritingFile(Server& server, const std::string& sid, const std::string& path) {
  if (!server.cfg.serverside_encryption.use_serverside_encryption) return false;
  bool waited = false;
  auto [taken, err] = server.hq.hqTakeWritingFile(sid, path, &waited);
  if (!taken)
    lumet::Warn("Can't perform isWritingFile('{}') by the session ID '{}'. Maybe the session ID "
                "is invalid",
                path, sid);
  return waited;
}

void resetWritingFile(Server& server, const std::string& sid, const std::string& path) {
  server.hq.hqResetWritingFile(sid, path);
}

void releaseEncryptSwitchingFile(Server& server, const std::string& path) {
  server.hq.hqReleaseEncryptSwitchingFile(path);
}

}  // namespace orvo
