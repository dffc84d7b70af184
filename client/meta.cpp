#include "client/meta.h"

namespace orvo::client {

using lumet::Result;
using lumet::Status;

namespace {

Result<Reply> Call(Client& c, std::string_view code, const Request& req) {
  auto r = c.Call(code, req);
  if (!r.ok()) return r.status().Wrap(fmt::format("fail to call {}", code));
  if (!r->Result()) return Status::Error(r->ResultText());
  return r;
}

Result<int16_t> ResultValue(Client& c, std::string_view code, const Request& req) {
  auto r = Call(c, code, req);
  if (!r.ok()) return r.status();
  return r->Int();
}

Request& PutTime(Request& req, const LocalTime& t) {
  return req.Int(t.year).Int(t.month).Int(t.day).Int(t.hour).Int(t.minute).Int(t.second);
}

}  // namespace

Result<int16_t> SetMode(Client& c, const std::string& path, int32_t mode) {
  return ResultValue(c, "CHMD", Request().Text(path).Int32(mode));
}

Result<int16_t> SetOwner(Client& c, const std::string& path, int32_t uid, int32_t gid) {
  return ResultValue(c, "CHOW", Request().Text(path).Int32(uid).Int32(gid));
}

Result<int16_t> SetTimes(Client& c, const std::string& path, int32_t atimeSec, int32_t atimeNsec,
                         int32_t mtimeSec, int32_t mtimeNsec) {
  return ResultValue(
      c, "UTIM", Request().Text(path).Int32(atimeSec).Int32(atimeNsec).Int32(mtimeSec).Int32(mtimeNsec));
}

Status SetLocalTimes(Client& c, const std::string& path, const LocalTime& access,
                     const LocalTime& write) {
  Request req;
  req.Text(path);
  PutTime(req, LocalTime{});  // create time: not used by the server
  PutTime(req, access);
  PutTime(req, write);
  return Call(c, "S102", req).status();
}

Result<int16_t> TestAccess(Client& c, const std::string& path, int16_t mode) {
  return ResultValue(c, "ACCS", Request().Text(path).Int(mode));
}

}  // namespace orvo::client
