#include "orvoserver/endecio.h"

#include <array>
#include <functional>

#include "crypto/cryptofile.h"
#include "lumet/log.h"
#include "orvoserver/endecswitch.h"
#include "orvoserver/fileops.h"

namespace orvo {

namespace {

const char* const kNoEncryption = "encryption is not available";

void Step(Server& server, std::string_view step) {
  if (server.switchHook) server.switchHook(step);
}

void LogFailure(const SwitchOutcome& out, const std::string& path, bool encrypt) {
  const std::string& err = out.error.message();
  if (out.kind == SwitchOutcome::RenameFailed) {
    lumet::Error("Can't rename the original file '{}' to be {}. error: {}", path,
                 encrypt ? "encrypted" : "decrypted", err);
  } else if (encrypt) {
    lumet::Error("Can't encrypt the file '{}'. error: {}", path, err);
  } else {
    lumet::Error("Can't decrypt the file '{}'", path);
    lumet::Error("fail to decrypt file, path={}, {}", path, err);
  }
}

bool switchForm(Server& server, const ServerFile& file, const crypto::CryptoFile* endec,
                bool encrypt) {
  if (!endec) return false;
  Step(server, "start");
  auto rel = liveEntry(file.folder, file.rel);
  if (!rel.ok()) {
    LogFailure({SwitchOutcome::ConvertFailed, rel.status()}, file.path, encrypt);
    return false;
  }
  const std::string path = *rel == file.rel ? file.path : file.folder.PathOf(*rel);
  // One switch of a file at a time: whoever finds it marked waits for that
  // switch and then looks at the file again.
  while (!server.hq.hqSetEncryptSwitchingFile(path, encrypt)) {
    Step(server, "busy");
    server.hq.hqWaitEncryptSwitchingFile(path);
  }
  struct Release {
    Server& server;
    const std::string& path;
    ~Release() { releaseEncryptSwitchingFile(server, path); }
  } release{server, path};

  // Writers of the file hold its lock while they write: none lands between
  // the switch's last look at the file and the rename, where it would be lost.
  auto lock = lockEncryptedFile(path);
  const auto temp = beneath::Folder::Open(server.cfg.serverside_encryption.temp_path);
  SwitchOutcome out = switchFileForm(temp, file.folder, *rel, *endec, encrypt, server.switchHook);
  switch (out.kind) {
    case SwitchOutcome::Converted:
      lumet::Info("The file '{}' has been {}", path, encrypt ? "encrypted" : "decrypted");
      if (!out.error.ok()) lumet::Warn("the switch of '{}' may not last, {}", path, out.error.message());
      return true;
    case SwitchOutcome::AlreadyInForm:
      return true;
    default:
      LogFailure(out, path, encrypt);
      return false;
  }
}

}  // namespace

bool encryptFile(Server& server, const ServerFile& file, const crypto::CryptoFile* endec) {
  return switchForm(server, file, endec, true);
}

bool decryptFile(Server& server, const ServerFile& file, const crypto::CryptoFile* endec) {
  return switchForm(server, file, endec, false);
}

lumet::Status writeEncryptedHeader(int fd, const crypto::CryptoFile* endec, int64_t size) {
  if (!endec) return lumet::Status::Error(kNoEncryption);
  crypto::CryptoFileHeader header;
  // An open that may create also reaches files that exist: an encrypted one
  // keeps its header and size.
  if (header.Read(fd)) return lumet::Status::OK();
  return header.Write(fd, size);
}

lumet::Result<size_t> readEncryptedInto(int fd, const crypto::CryptoFile* endec, int64_t offset,
                                        int64_t count, char* out, int64_t* fileSize) {
  if (!endec) return lumet::Status::Error(kNoEncryption);
  return endec->ReadInto(fd, offset, count, out, fileSize);
}

crypto::FileForm fileForm(int fd, const crypto::CryptoFile* endec) {
  if (!endec) return {};
  auto form = endec->Form(fd);
  return form.ok() ? *form : crypto::FileForm{};
}

lumet::Result<size_t> readEncryptedInto(int fd, const crypto::CryptoFile* endec,
                                        const crypto::FileForm& form, int64_t offset,
                                        int64_t count, char* out) {
  if (!endec) return lumet::Status::Error(kNoEncryption);
  return endec->ReadInto(fd, form, offset, count, out);
}

namespace {

std::mutex& FileLock(const std::string& path) {
  static std::array<std::mutex, 64> locks;
  // Different paths can share a mutex: hashes 2 and 130 both pick slot 2. A thread holding one of
  // these locks must therefore not take a second, even for another path.
  return locks[std::hash<std::string>{}(path) % locks.size()];
}

}  // namespace

lumet::Status writeEncrypted(int fd, const crypto::CryptoFile* endec, int64_t offset,
                             std::string_view data, const std::string* path) {
  if (!endec) return lumet::Status::Error(kNoEncryption);
  // The mutex is not recursive, so a caller already holding lockEncryptedFile for this path must
  // pass a null path, or it would block on itself.
  auto moved = endec->Write(fd, offset, data, path ? &FileLock(*path) : nullptr);
  return moved.ok() ? lumet::Status::OK() : moved.status();
}

std::unique_lock<std::mutex> lockEncryptedFile(const std::string& path) {
  return std::unique_lock(FileLock(path));
}

}  // namespace orvo
