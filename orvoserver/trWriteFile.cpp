#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "crypto/cryptofile.h"
#include "orvoserver/endecfile.h"
#include "orvoserver/endecio.h"
#include "orvoserver/filehandles.h"
#include "orvoserver/fileops.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// Gives back the part of the storage figure a write took but did not store.
class StorageClaim {
 public:
  StorageClaim(Server& server, int64_t delta) : server_(server), delta_(delta) {}
  ~StorageClaim() {
    if (!done_) storageTakeBack(server_, std::max<int64_t>(0, delta_ - stored_));
  }
  void stored(int64_t n) { stored_ = n; }
  void done() { done_ = true; }

 private:
  Server& server_;
  int64_t delta_;
  int64_t stored_ = 0;
  bool done_ = false;
};

// The plaintext bytes an encrypted write at `offset` stores before it: the
// zeros from the file's current end (a plain file about to be encrypted
// counts by its size on disk). 0 when files are not wanted encrypted: a
// plain write past the end leaves a hole that takes no space.
int64_t encryptedGap(bool wanted, const crypto::FileForm& form, int64_t offset) {
  if (!wanted) return 0;
  // Far enough to close any gate, short of overflowing the delta.
  return std::clamp<int64_t>(offset - form.size, 0, std::numeric_limits<int64_t>::max() / 4);
}

// The write of the whole buffer at the current position: the bytes written
// and the error that stopped it (empty when none).
std::pair<int64_t, std::string> WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {static_cast<int64_t>(done), std::strerror(errno)};
    }
    if (n == 0) return {static_cast<int64_t>(done), "short write"};
    done += static_cast<size_t>(n);
  }
  return {static_cast<int64_t>(done), ""};
}

// W101: writes through a handle, after the application and storage gates.
class trWriteFile : public sessionbase {
 public:
  varInt64 handle;
  varText sessionID;
  varInt32 posLow, posHigh;
  varBytesView buffer;  // written straight from the request packet
  varText orvoProcessHash, orvoProcess;
  varInt32 bytesToWrite;
  varInt32 bytesWrote;

  void setVars() override {
    request(handle, sessionID, posLow, posHigh, buffer, orvoProcessHash, orvoProcess, bytesToWrite);
    reply(bytesWrote);
  }

  bool process(session& s) override {
    Server& server = s.server();
    // The count the client states must be one the buffer backs: a negative
    // one would lower the storage figure, a larger one claims bytes that
    // never came.
    if (bytesToWrite.v < 0 || static_cast<size_t>(bytesToWrite.v) > buffer.v.size())
      return failWarn(s, "{}", kInvalidRequest);
    auto found = lookupFileHandle(s, sessionID.v, handle.v);
    if (!found) return failWarn(s, "The file handle is invalid");
    fileHandleInfo& h = found->info;
    const ServerFile& file = found->file;
    const bool addOnly = h.appMode == "ao";
    // An add-only process reads placeholder content; saving its edits must
    // not replace real bytes the session did not create.
    const bool overForeignContent =
        addOnly && (h.flag & O_ACCMODE) == O_RDWR && h.hadForeignContent;
    if ((!addOnly && !h.appMode.starts_with("rw")) || overForeignContent)
      return failErr(s,
                     "write a file(directory) '{}' has been failed because of access not allow app",
                     h.path);

    // Any switch of the file's form ends first: the descriptor below must be
    // of the file the switch leaves.
    waitForEncryptSwitchingFile(server, h.path);
    const bool wanted = encryptionWanted(server, h.endec.get());
    // One open and one look at the file's start serve the gate's count, the
    // choice of form and the write. A file gone since the open is made again
    // (the handle's O_CREAT) only once the gate admits the write.
    const int64_t offset = PositionOf(posLow.v, posHigh.v);
    auto opened = OpenAgain(file, h.flag & ~O_CREAT, h.mode);
    const bool absent = !opened.ok() && opened.status().errnum() == ENOENT && (h.flag & O_CREAT);
    if (!opened.ok() && !absent) return cantOpen(s, h, wanted, opened.status());
    UniqueFd fd = opened.ok() ? std::move(opened.value()) : UniqueFd();
    const crypto::FileForm form = fd.ok() ? fileForm(fd.get(), h.endec.get()) : crypto::FileForm{};

    // The gate counts the bytes this write stores: the whole buffer, and the
    // zeros an encrypted write stores before it when it starts past the end.
    const int64_t delta =
        static_cast<int64_t>(buffer.v.size()) + encryptedGap(wanted, form, offset);
    auto [ok, err] = isWritable(server, delta);
    if (!ok) {
      storageTakeBack(server, delta);
      s.Warn("[trWriteFile:{}] rejected to write the file {}, {}", handle.v, h.path, err);
      return failErr(s, "{}", err);
    }
    StorageClaim claim(server, delta);
    if (!h.isWritten) {
      h.isWritten = true;
      server.hq.hqUpdateFileHandle(sessionID.v, handle.v, h);
    }
    if (!fd.ok()) {
      if (auto no = reopen(s, h, file, wanted, fd)) return *no;
    }

    if (wanted) return writeEncryptedFile(s, h, file, fd, form.encrypted, offset, claim);

    if (form.encrypted) {
      fd.reset();  // the switch replaces the file
      if (!decryptFile(server, file, h.endec.get()))
        return failErr(s, "fail to decrypt the file '{}'", h.path);
      if (auto no = reopen(s, h, file, wanted, fd)) return *no;
    }
    if (::lseek(fd.get(), offset, SEEK_SET) < 0)
      return failErr(
          s, "Write failed: '{}' can't move a file pointer to given position: {}. error: {}",
          h.path, offset, std::strerror(errno));
    auto [written, writeErr] = [&] {
      auto lock = lockEncryptedFile(h.path);  // no switch renames over it meanwhile
      return WriteAll(fd.get(), buffer.v);
    }();
    claim.stored(written);
    if (!writeErr.empty() || written != bytesToWrite.v) {
      s.Error("fail to write, req len={}, written={}, {}", bytesToWrite.v, written, writeErr);
      return failErr(s,
                     "Write failed: The file '{}'. Maybe the client lost the session ID, it's "
                     "required relogin",
                     h.path);
    }
    claim.done();
    bytesWrote.v = static_cast<int32_t>(written);
    return succeed();
  }

 private:
  // The refusal of a write whose file cannot be opened, in the words of the
  // plain or the encrypted write.
  bool cantOpen(session& s, const fileHandleInfo& h, bool wanted, const lumet::Status& st) {
    // A link put on the way after the open must not lead the write out.
    if (beneath::LeadsOutside(st)) return failWarn(s, "{}", kInvalidRequest);
    if (wanted)
      return failErr(s, "fail to open file, while writing encrypted file, path='{}', {}", h.path,
                     SysText(st));
    return failErr(s, "Write failed: '{}' can't open again. error: {}", h.path, SysText(st));
  }

  // Opens the handle's file anew into fd; on failure, the refusal's answer.
  std::optional<bool> reopen(session& s, const fileHandleInfo& h, const ServerFile& file,
                             bool wanted, UniqueFd& fd) {
    fd.reset();
    auto again = OpenAgain(file, h.flag, h.mode);
    if (!again.ok()) return cantOpen(s, h, wanted, again.status());
    fd = std::move(again.value());
    return std::nullopt;
  }

  bool writeEncryptedFile(session& s, const fileHandleInfo& h, const ServerFile& file,
                          UniqueFd& fd, bool encrypted, int64_t offset, StorageClaim& claim) {
    Server& server = s.server();
    const bool waited = takeWritingFile(server, sessionID.v, h.path);
    struct Reset {
      Server& server;
      const std::string& sid;
      const std::string& path;
      ~Reset() { resetWritingFile(server, sid, path); }
    } reset{server, sessionID.v, h.path};

    if (waited) {
      // The other writer may have switched the file meanwhile: look again.
      if (auto no = reopen(s, h, file, true, fd)) return *no;
      encrypted = fileForm(fd.get(), h.endec.get()).encrypted;
    }
    if (!encrypted) {
      fd.reset();  // the switch replaces the file
      if (!encryptFile(server, file, h.endec.get()))
        return failErr(s, "fail to encrypt plain file, path='{}'", h.path);
      if (auto no = reopen(s, h, file, true, fd)) return *no;
    }
    // The write reads the header again under the file's lock: another
    // connection may have moved the end since the look above.
    if (auto st = writeEncrypted(fd.get(), h.endec.get(), offset, buffer.v, &h.path); !st.ok())
      return failErr(s, "fail to write encrypt file, path='{}', {}", h.path, st.message());
    claim.done();
    bytesWrote.v = bytesToWrite.v;
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrWriteFile() { return std::make_unique<trWriteFile>(); }

}  // namespace orvo
