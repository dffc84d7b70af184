#include "orvoserver/filehandles.h"

#include <cerrno>
#include <cstring>

#include "orvoserver/endecfile.h"
#include "orvoserver/endecio.h"
#include "orvoserver/fileops.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/server.h"

namespace orvo {

bool sessionUsable(session& s, const std::string& sid) {
  Server& server = s.server();
  return server.hq.hqSessionValidateCheck(sid, s.userID, s.clientHost(), server.events).first;
}

std::optional<fileHandleInfo> lookupHandle(session& s, const std::string& sid, int64_t handle) {
  if (!sessionUsable(s, sid)) return std::nullopt;
  return s.server().hq.hqGetFileHandle(sid, handle);
}

int64_t PositionOf(int32_t low, int32_t high) {
  return int64_t{high} * (int64_t{1} << 32) + static_cast<uint32_t>(low);
}

bool StillInside(session& s, const std::string& serverPath) {
  const std::string root = CleanPath(s.server().cfg.server.service_path);
  const std::string prefix = root == "/" ? root : root + "/";
  if (serverPath.rfind(prefix, 0) != 0) return false;
  const std::string rel = serverPath.substr(prefix.size());
  const std::string device = rel.substr(0, rel.find('/'));
  if (device.empty() || device == "." || device == "..") return false;
  return ResolvesInside(serverPath, prefix + device);
}

bool BadReadCount(int32_t count) {
  return count == 0 || static_cast<uint32_t>(count) > kMaxReadCount;
}

int OpenPath(const std::string& path, int64_t flag, uint32_t mode) {
  return ::open(path.c_str(), static_cast<int>(flag) | O_CLOEXEC, mode);
}

namespace {

std::string Errno() { return std::strerror(errno); }

std::variant<std::string, Refusal> readEncryptedContent(session& s, const ContentRead& r,
                                                        bool encrypted) {
  if (!encrypted && !encryptFile(s.server(), r.path, r.endec)) {
    s.Warn("Can't encrypt the file '{}'.", r.path);
    return Refusal{2, fmt::format("Can't encrypt the file '{}'.", r.path)};
  }
  UniqueFd fd(OpenPath(r.path, r.flag, r.mode));
  if (!fd.ok())
    return Refusal{3,
                   fmt::format("Read failed: '{}' can't open again. error: {}", r.path, Errno())};
  if (BadReadCount(r.count))
    return Refusal{3, fmt::format("Read failed: Requested read the file '{}' {} bytes that "
                                  "something wrong. error: {}",
                                  r.path, r.count, "")};
  int64_t size = readEncryptedHeader(fd.get(), r.endec);
  s.Trace("path:{} flag:{} mode:{} offset: {} bytesToRead: {} size: {}\n", r.path, r.flag, r.mode,
          r.offset, r.count, size);
  if (size == 0) return std::string();
  auto bytes = readEncrypted(fd.get(), r.endec, r.offset, static_cast<uint32_t>(r.count));
  if (!bytes.ok()) {
    if (bytes.message() == "EOF") return std::string();
    return Refusal{2, fmt::format("Read failed: '{}' can't read any bytes more. error: {}", r.path,
                                  bytes.message())};
  }
  return std::move(bytes.value());
}

}  // namespace

std::variant<std::string, Refusal> readContent(session& s, const ContentRead& r) {
  Server& server = s.server();
  waitForEncryptSwitchingFile(server, r.path);
  auto [wanted, encrypted] = fileEncryptionCheck(server, r.path, r.endec);
  if (wanted) return readEncryptedContent(s, r, encrypted);

  if (encrypted && !decryptFile(server, r.path, r.endec)) {
    s.Error("fail to decrypt the file '{}'", r.path);
    return Refusal{3, fmt::format("Can't decrypt the file '{}'", r.path)};
  }
  UniqueFd fd(OpenPath(r.path, r.flag, r.mode));
  if (!fd.ok())
    return Refusal{3,
                   fmt::format("Read failed: '{}' can't open again. error: {}", r.path, Errno())};
  if (::lseek(fd.get(), r.offset, SEEK_SET) < 0)
    return Refusal{3, fmt::format("Read failed: '{}' can't move a file pointer to given "
                                  "position: {}. error: {}",
                                  r.path, r.offset, Errno())};
  if (BadReadCount(r.count))
    return Refusal{3, fmt::format("Read failed: Requested read the file '{}' {} bytes that "
                                  "something wrong. error: {}",
                                  r.path, r.count, "")};
  std::string buf(static_cast<uint32_t>(r.count), '\0');
  ssize_t n = ::read(fd.get(), buf.data(), buf.size());
  if (n < 0)
    return Refusal{
        2, fmt::format("Read failed: '{}' can't read any bytes more. error: {}", r.path, Errno())};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

bool replyPlaceholder(sessionbase& t, session& s, const std::string& path, int64_t offset,
                      int32_t count, varBytes& buffer, varInt32& bytesRead) {
  if (offset < 0)
    return t.failErr(s,
                     "Read failed: '{}' can't move a file pointer to given position: {}. error: {}",
                     path, offset, "Invalid argument");
  if (count != 0 && BadReadCount(count))
    return t.failErr(
        s, "Read failed: Requested read the file '{}' {} bytes that something wrong. error: {}",
        path, count, "");
  auto fake = readFake(path, offset, count);
  if (!fake.ok()) return t.fail(s, "{}", fake.message());
  buffer.v = std::move(fake.value());
  bytesRead.v = static_cast<int32_t>(buffer.v.size());
  return t.succeed();
}

}  // namespace orvo
