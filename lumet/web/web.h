// The lumet web layer: HTTP servers over cpp-httplib that hand every request,
// with its cookie session and parsed parameters, to one program handler.
//
// NewWeb(port, docHandler, newCustomSession) makes an HTTPServer, enters it
// in the process-wide map by port and starts the process-wide session table
// with its sweeper (once). The caller sets sameSite/secure/maxMemory, then
// calls ListenAndServe, which serves until the process ends.
//
// For each request the handler (one per process):
//  1. renews the session named by the "lumetsessionID" cookie, or makes a new
//     one and sets that cookie (Path "/", 24 hours, the server's SameSite and
//     Secure);
//  2. picks the HTTPServer by the port of the Host header (any one when none
//     matches);
//  3. parses a POST body: multipart/form-data within maxMemory, answering
//     400 "FILE_TOO_BIG - Bad Request" when that fails, else a form-encoded
//     body;
//  4. calls docHandler(path, param, session) on the server's request thread.
// Requests run in parallel; docHandler must be thread-safe. The program must
// ignore SIGPIPE: the HTTP library's socket writes do not suppress it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lumet/status.h"
#include "lumet/web/param.h"
#include "lumet/web/session.h"

namespace lumet::web {

enum class SameSite { Default, Lax, Strict, None };

using DocHandler = std::function<void(const std::string& path, Param& param, Session& session)>;
using CustomSessionMaker = std::function<std::shared_ptr<web::CustomSession>()>;

class HTTPServer {
 public:
  HTTPServer(int port, DocHandler docHandler, CustomSessionMaker newCustomSession);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  DocHandler docHandler;
  CustomSessionMaker newCustomSession;
  web::SameSite sameSite = web::SameSite::None;
  bool secure = false;
  int64_t maxMemory = int64_t{1} << 30;

  int port() const { return port_; }

  // Listens on all IPv4 interfaces at port() and serves until Stop or the end
  // of the process. Fails at once when the port cannot be bound.
  Status ListenAndServe();
  // The two halves of ListenAndServe. Listen with port 0 takes a free port,
  // re-enters the server in the map under it and returns it.
  Result<int> Listen();
  Status Serve();
  // Ends Serve and removes the server from the map; a Serve that has not
  // begun yet returns at once when it does.
  void Stop();

 private:
  int port_;
  std::unique_ptr<httplib::Server> server_;
  // The library's stop does nothing until its loop runs: Stop waits for a
  // Serve that has begun to reach it.
  std::mutex serveMu_;
  std::condition_variable serveCv_;
  bool stopped_ = false;
  bool serving_ = false;
};

std::shared_ptr<HTTPServer> NewWeb(int port, DocHandler docHandler,
                                   CustomSessionMaker newCustomSession);

// The "lumetsessionID" cookie line for a session (exposed for tests).
std::string SessionCookie(const std::string& id, Clock::time_point now, web::SameSite mode,
                          bool secure);

}  // namespace lumet::web
