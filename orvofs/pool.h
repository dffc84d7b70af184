// The mount's connections to the server. FUSE serves requests on several
// threads; each request borrows one logged-in connection for its exchange,
// so requests run in parallel up to the pool's size and never share a
// connection. All connections carry the first connection's session ID, so
// a handle opened on one is usable on every other.
//
// A broken connection is made again (GSK1, L100, L901) the next time it is
// borrowed; when the server no longer knows the shared session (it was
// restarted), the pool adopts the new connection's session and counts a new
// generation, which tells open files to open their handles again.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/files.h"
#include "client/login.h"
#include "lumet/status.h"

namespace orvo::fs {

struct Identity {
  client::Options connect;
  client::LoginOptions login;
  client::Process process;
  std::string passcode;  // TOTP; empty when the account has none
};

// The kinds of failure the pool tells apart.
bool IsTransportFailure(const lumet::Status& st);  // the exchange broke
bool IsSessionLost(const lumet::Status& st);       // the server forgot the session

class Pool {
 public:
  // size connections; a failed exchange is retried on a fresh connection
  // until retryFor has passed (a server restart).
  Pool(Identity id, int size, std::chrono::seconds retryFor);
  ~Pool();

  // The first login, with the second factor when a passcode was given.
  lumet::Status Start();

  // Runs fn with the files of a borrowed connection. A broken exchange or a
  // forgotten session is retried as described above; fn must therefore be
  // safe to repeat. The status is fn's last answer.
  lumet::Status Run(const std::function<lumet::Status(client::Files&)>& fn);

  // Counts each adoption of a new shared session.
  uint64_t generation();
  // The number of connections.
  int size() const { return static_cast<int>(all_.size()); }

  // Unregisters every session and logs out (at unmount).
  void Shutdown();

 private:
  struct Conn {
    std::unique_ptr<client::Client> client;
    std::string ownSession;  // the session its L901 registered
  };
  lumet::Status Connect(Conn& c, bool withPasscode);
  // After c was made again: keep the shared session if the server still
  // knows it, else adopt c's.
  lumet::Status CheckShared(Conn& c);
  Conn* Borrow();
  void Return(Conn* c);

  Identity id_;
  std::chrono::seconds retryFor_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Conn>> all_;
  std::vector<Conn*> free_;
  std::string shared_;
  uint64_t generation_ = 0;
};

}  // namespace orvo::fs
