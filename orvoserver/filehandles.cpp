#include "orvoserver/filehandles.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <functional>

#include "crypto/cryptofile.h"
#include "orvoserver/endecfile.h"
#include "orvoserver/endecio.h"
#include "orvoserver/fileops.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/server.h"

namespace orvo {

// User and host come from the connection, not from the request, so a session ID alone is not
// enough. The check gets server.events so that it can raise an event.
bool sessionUsable(session& s, const std::string& sid) {
  Server& server = s.server();
  return server.hq.hqSessionValidateCheck(sid, s.userID, s.clientHost(), server.events).first;
}

std::optional<fileHandleInfo> lookupHandle(session& s, const std::string& sid, int64_t handle) {
  if (!sessionUsable(s, sid)) return std::nullopt;
  return s.server().hq.hqGetFileHandle(sid, handle);
}

// A package handle is turned down silently; a path in another device's folder also leaves a
// warning in the log.
bool onThisDevice(session& s, const fileHandleInfo& h) {
  if (h.package) return false;
  if (InDeviceFolder(s, h.path)) return true;
  s.Warn("the handle of '{}' belongs to another device folder", h.path);
  return false;
}

// The caller cannot tell which step failed: a bad session, an unknown handle, a package handle and
// a foreign folder all give nullopt.
std::optional<OpenHandle> lookupFileHandle(session& s, const std::string& sid, int64_t handle) {
  auto info = lookupHandle(s, sid, handle);
  if (!info || !onThisDevice(s, *info)) return std::nullopt;
  auto file = DeviceFile(s, info->path);
  if (!file.ok()) return std::nullopt;
  return OpenHandle{std::move(*info), std::move(file.value())};
}

// The low half must be read as unsigned: low -1 with high 0 is 4294967295, not -1. Low 5 with high
// 1 is 4294967301. A negative high half gives a negative position, and no pair of halves overflows
// 64 bits.
int64_t PositionOf(int32_t low, int32_t high) {
  return int64_t{high} * (int64_t{1} << 32) + static_cast<uint32_t>(low);
}

// The cast turns -1 into 4294967295, far above the limit, so one comparison covers negative counts
// too. 1100000 passes and 1100001 does not.
bool BadReadCount(int32_t count) {
  return count == 0 || static_cast<uint32_t>(count) > kMaxReadCount;
}

lumet::Result<UniqueFd> OpenAgain(const ServerFile& file, int64_t flag, uint32_t mode) {
  return beneath::Open(file.folder, file.rel, static_cast<int>(flag), mode, beneath::Follow::Yes);
}

std::string SysText(const lumet::Status& st) {
  return st.errnum() ? std::strerror(st.errnum()) : st.message();
}

namespace {

Refusal CantOpen(const std::string& path, const lumet::Status& st) {
  return Refusal{3, fmt::format("Read failed: '{}' can't open again. error: {}", path, SysText(st))};
}

// Switches the file's form (encrypt or decrypt) and opens the file the
// switch leaves; fd is closed first, as the switch replaces the file.
std::variant<UniqueFd, Refusal> switchAndReopen(session& s, const ContentRead& r, UniqueFd& fd,
                                                bool encrypt) {
  const std::string& path = r.file.path;
  fd.reset();
  if (encrypt && !encryptFile(s.server(), r.file, r.endec)) {
    s.Warn("Can't encrypt the file '{}'.", path);
    return Refusal{2, fmt::format("Can't encrypt the file '{}'.", path)};
  }
  if (!encrypt && !decryptFile(s.server(), r.file, r.endec)) {
    s.Error("fail to decrypt the file '{}'", path);
    return Refusal{3, fmt::format("Can't decrypt the file '{}'", path)};
  }
  auto again = OpenAgain(r.file, r.flag, r.mode);
  if (!again.ok()) return CantOpen(path, again.status());
  return std::move(again.value());
}

// The plaintext of an encrypted file, deciphered in place in room(count)
// after the count is checked; answers how many bytes came. With form (what
// the look at the file's start through fd found in this request) the
// header is not read again.
std::variant<size_t, Refusal> readEncryptedContent(session& s, const ContentRead& r, int fd,
                                                   const crypto::FileForm* form,
                                                   const std::function<char*(size_t)>& room) {
  const std::string& path = r.file.path;
  if (BadReadCount(r.count))
    return Refusal{3, fmt::format("Read failed: Requested read the file '{}' {} bytes that "
                                  "something wrong. error: {}",
                                  path, r.count, "")};
  const size_t count = static_cast<uint32_t>(r.count);
  int64_t size = 0;
  auto n = form ? readEncryptedInto(fd, r.endec, *form, r.offset, static_cast<int64_t>(count),
                                    room(count))
                : readEncryptedInto(fd, r.endec, r.offset, static_cast<int64_t>(count),
                                    room(count), &size);
  if (form) size = form->size;
  s.Trace("path:{} flag:{} mode:{} offset: {} bytesToRead: {} size: {}\n", path, r.flag, r.mode,
          r.offset, r.count, size);
  if (size == 0) return size_t{0};  // an empty file, or a header that cannot be read
  if (!n.ok()) {
    if (n.message() == "EOF") return size_t{0};
    return Refusal{2, fmt::format("Read failed: '{}' can't read any bytes more. error: {}", path,
                                  n.message())};
  }
  return *n;
}

// The plain file's bytes, read once into room(count) after the count is
// checked; answers how many came.
std::variant<size_t, Refusal> readPlainContent(const ContentRead& r, int fd,
                                               const std::function<char*(size_t)>& room) {
  const std::string& path = r.file.path;
  if (r.offset < 0)
    return Refusal{3, fmt::format("Read failed: '{}' can't move a file pointer to given "
                                  "position: {}. error: {}",
                                  path, r.offset, std::strerror(EINVAL))};
  if (BadReadCount(r.count))
    return Refusal{3, fmt::format("Read failed: Requested read the file '{}' {} bytes that "
                                  "something wrong. error: {}",
                                  path, r.count, "")};
  const size_t count = static_cast<uint32_t>(r.count);
  ssize_t n = ::pread(fd, room(count), count, r.offset);
  if (n < 0)
    return Refusal{2, fmt::format("Read failed: '{}' can't read any bytes more. error: {}", path,
                                  std::strerror(errno))};
  return static_cast<size_t>(n);
}

}  // namespace

std::variant<size_t, Refusal> readContentInto(session& s, const ContentRead& r,
                                              const std::function<char*(size_t)>& room) {
  Server& server = s.server();
  const std::string& path = r.file.path;
  waitForEncryptSwitchingFile(server, path);
  // One open and one look at the file's start serve both the check of its
  // form and the read, which therefore reads the header as this request
  // finds it (never one kept from an earlier request).
  auto opened = OpenAgain(r.file, r.flag, r.mode);
  if (!opened.ok()) return CantOpen(path, opened.status());
  UniqueFd fd = std::move(opened.value());
  const crypto::FileForm form = fileForm(fd.get(), r.endec);
  const bool wanted = encryptionWanted(server, r.endec);
  if (form.encrypted != wanted) {
    auto again = switchAndReopen(s, r, fd, wanted);
    if (auto* no = std::get_if<Refusal>(&again)) return std::move(*no);
    fd = std::move(std::get<UniqueFd>(again));
    if (wanted) return readEncryptedContent(s, r, fd.get(), nullptr, room);
  }
  if (!wanted) return readPlainContent(r, fd.get(), room);
  return readEncryptedContent(s, r, fd.get(), &form, room);
}

bool replyPlaceholder(sessionbase& t, session& s, const ServerFile& file, int64_t offset,
                      int32_t count, varBytes& buffer, varInt32& bytesRead) {
  const std::string& path = file.path;
  if (offset < 0)
    return t.failErr(s,
                     "Read failed: '{}' can't move a file pointer to given position: {}. error: {}",
                     path, offset, "Invalid argument");
  // A count of 0 is let through here, although a read of the real content refuses it.
  if (count != 0 && BadReadCount(count))
    return t.failErr(
        s, "Read failed: Requested read the file '{}' {} bytes that something wrong. error: {}",
        path, count, "");
  auto fake = readFake(file, offset, count);
  if (!fake.ok()) return t.fail(s, "{}", fake.message());
  buffer.v = std::move(fake.value());
  // Taken from the buffer after the move, so the reported count matches the bytes sent even when
  // fewer than count came.
  bytesRead.v = static_cast<int32_t>(buffer.v.size());
  return t.succeed();
}

}  // namespace orvo
