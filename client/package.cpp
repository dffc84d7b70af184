/*
 * Turns four request codes into typed calls and builds the whole download out of three of them.
 * The four calls go through one helper that sends the request and rejects refusals, so reply
 * fields are read after success alone. The handle from the open step must be passed to each read
 * and then to the close step; the download loop keeps that order and tracks the offset itself.
 */
#include "client/package.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvo::client {

using lumet::Result;
using lumet::Status;

namespace {

constexpr int32_t kPackageChunk = 1 << 20;

// Folds two failures into one error path: a failed exchange is wrapped with the code, while a
// reply whose result is false becomes an error carrying the server's text unchanged.
Result<Reply> Checked(Client& c, std::string_view code, const Request& req) {
  auto r = c.Call(code, req);
  if (!r.ok()) return r.status().Wrap(fmt::format("fail to call {}", code));
  if (!r->Result()) return Status::Error(r->ResultText());
  return r;
}

// write may accept fewer bytes than asked, so the accepted front is dropped and the rest is tried
// again. A call interrupted by a signal is repeated with nothing dropped.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Errorf("fail to write the package, {}", std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

}  // namespace

Result<PackageInfo> GetPackageInfo(Client& c, const std::string& sessionID) {
  auto r = Checked(c, "PF01", Request().Text(sessionID));
  if (!r.ok()) return r.status();
  PackageInfo p;
  p.hash = r->Text();
  p.filename = r->Text();
  // The size arrives as two signed halves, high first. Going through uint32_t stops a negative low
  // half from spreading into the high one: high 0 and low -1 give 4294967295.
  uint32_t high = static_cast<uint32_t>(r->Int32());
  uint32_t low = static_cast<uint32_t>(r->Int32());
  p.size = static_cast<int64_t>((uint64_t{high} << 32) | low);
  return p;
}

Result<int64_t> OpenPackage(Client& c, const std::string& sessionID) {
  auto r = Checked(c, "PF02", Request().Text(sessionID));
  if (!r.ok()) return r.status();
  return r->Int64();
}

Result<std::string> ReadPackage(Client& c, const std::string& sessionID, int64_t handle,
                                int64_t offset, int32_t count) {
  Request req;
  // The offset goes out low half first, the reverse of the size in PF01. Offset 4294967297 is sent
  // as 1, then 1.
  req.Int64(handle).Text(sessionID).Int32(static_cast<int32_t>(offset & 0xffffffff))
      .Int32(static_cast<int32_t>(offset >> 32)).Int32(count);
  auto r = Checked(c, "PF03", req);
  if (!r.ok()) return r.status();
  std::string bytes = r->Bytes();
  return bytes;
}

Status ClosePackage(Client& c, const std::string& sessionID, int64_t handle) {
  auto r = Checked(c, "PF04", Request().Int64(handle).Text(sessionID));
  return r.ok() ? Status::OK() : r.status();
}

Result<int64_t> DownloadPackage(Client& c, const std::string& sessionID, int fd,
                                int64_t expectedSize,
                                const std::function<void(int64_t, int64_t)>& progress) {
  auto h = OpenPackage(c, sessionID);
  if (!h.ok()) return h.status().Wrap("fail to open the package");
  int64_t offset = 0;
  Status failed;
  for (;;) {
    auto bytes = ReadPackage(c, sessionID, *h, offset, kPackageChunk);
    if (!bytes.ok()) {
      failed = bytes.status().Wrap(fmt::format("fail to read the package at offset {}", offset));
      break;
    }
    // An empty read is what ends the loop normally. expectedSize is only passed on to progress and
    // does not limit or check the length.
    if (bytes->empty()) break;
    if (failed = WriteAll(fd, *bytes); !failed.ok()) break;
    offset += static_cast<int64_t>(bytes->size());
    if (progress) progress(offset, expectedSize);
  }
  // The handle is closed after a failed read or write too, and that earlier failure is reported in
  // preference to one from closing.
  Status closed = ClosePackage(c, sessionID, *h);
  if (!failed.ok()) return failed;
  if (!closed.ok()) return closed.Wrap("fail to close the package");
  return offset;
}

}  // namespace orvo::client
