/*
 * Keeps one DEK in a file and answers requests for it in enciphered form. LoadOrCreateDEK makes
 * the directory and, if the file is missing, the key, then reads the key back from disk in either
 * case. AnswerDEK takes those bytes and turns each failure into a 500 reply. The functions share
 * no memory state; processes that start together meet only at the file.
 */
#include "standins/keymanager/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "endec/key/fixed_iv.h"
#include "endec/key/genkey.h"
#include "util/hex.h"
#include "util/mac.h"

namespace keymanager {

using lumet::Result;
using lumet::Status;

namespace {

Status Errno(std::string_view what, const std::string& path) {
  return Status::Errorf("{} {}, {}", what, path, std::strerror(errno));
}

Result<crypto::Bytes> ReadState(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link at this path fail to open. The checks below use the open
  // descriptor, so they apply to the very file that is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Errno("fail to open", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::Errorf("fail to read {}, not a regular file", path);
  }
  // Any group or other bit is enough to refuse: 0644 & 077 is 044, while 0600 & 077 is 0.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return Status::Errorf("fail to read {}, mode {:o} lets others read the DEK (want 0600)", path,
                          st.st_mode & 0777);
  }
  crypto::Bytes dek(static_cast<size_t>(st.st_size), '\0');
  ssize_t n = ::read(fd, dek.data(), dek.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(dek.size())) return Errno("fail to read", path);
  if (dek.empty()) return Status::Errorf("fail to read {}, empty DEK", path);
  return dek;
}

Status CreateState(const std::string& dir, const std::string& path) {
  crypto::Bytes dek(kDEKSize, '\0');
  if (auto st = endec::GenKey(dek); !st.ok()) return st;
  // The key is written in full under a name of this process's own and then linked, so a reader
  // never finds a half-written dek file.
  std::string tmp = path + ".new." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    crypto::ClearKey(dek);
    return Errno("fail to create", tmp);
  }
  bool ok = ::write(fd, dek.data(), dek.size()) == static_cast<ssize_t>(dek.size()) &&
            ::fsync(fd) == 0;
  crypto::ClearKey(dek);
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return Errno("fail to write", tmp);
  }
  // link() never replaces: a DEK another process stored first wins.
  int rc = ::link(tmp.c_str(), path.c_str());
  // The unlink that follows may change errno, so link's result is saved first.
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && err != EEXIST) {
    errno = err;
    return Errno("fail to store", path);
  }
  return Status::OK();
}

}  // namespace

std::string StateFile(const std::string& dir) { return dir + "/dek"; }

Result<crypto::Bytes> LoadOrCreateDEK(const std::string& dir) {
  std::error_code ec;
  bool created = std::filesystem::create_directories(dir, ec);
  if (ec) return Status::Errorf("fail to create state dir {}, {}", dir, ec.message());
  // Only a folder made here is narrowed; an existing one is the owner's.
  if (created) ::chmod(dir.c_str(), 0700);
  std::string path = StateFile(dir);
  if (::access(path.c_str(), F_OK) != 0) {
    if (auto st = CreateState(dir, path); !st.ok()) return st;
  }
  // Reading back, even after a creation, returns the stored key when another process won the link.
  return ReadState(path);
}

Reply AnswerDEK(const crypto::Bytes& dek) {
  auto fail = [](const std::string& why) {
    return Reply{500, nlohmann::json{{"result", false}, {"message", why}}.dump()};
  };
  auto macKey = util::KeyWithMac(16);
  if (!macKey.ok()) return fail(macKey.message());
  crypto::AES128 aes;
  Status st = aes.Init(*macKey, endec::kFixedIV);
  // Init has run, so the machine key is wiped before either outcome returns.
  crypto::ClearKey(*macKey);
  if (!st.ok()) return fail(st.message());
  auto cipher = aes.Encrypt(dek, true);
  if (!cipher.ok()) return fail(cipher.message());
  return Reply{200, nlohmann::json{{"result", true}, {"key", util::HexEncode(*cipher)}}.dump()};
}

}  // namespace keymanager
