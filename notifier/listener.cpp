/*
 * Accepts push connections and turns each into a registered session. Listen must succeed before
 * Serve, which gives every accepted socket to a detached thread running sessionHandler; that reads
 * the header lines and moves the session into the registry. The tasks_ count stands in for joining
 * those threads, so the destructor can wait for them. The free function listener wraps this for
 * the daemon and ends the process when accepting fails.
 */
#include "notifier/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "lumet/errors.h"
#include "lumet/log.h"
#include "lumet/net.h"
#include "lumet/sdnotify.h"

namespace notify {

namespace {

// Accept errors caused by load or by one client, not by the listener.
bool Transient(int err) {
  // Any error not listed, such as EBADF, ends Serve.
  switch (err) {
    case EINTR: case ECONNABORTED: case EPROTO: case EPERM:
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
    case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

pushListener::pushListener(notifier& registry, headerLimits limits)
    : registry_(registry), limits_(limits) {}

// The detached threads use this object, so it must not go before they finish. The wait covers only
// them: Serve is not counted and must have returned before destruction.
pushListener::~pushListener() {
  Stop();
  std::unique_lock lk(tasksMu_);
  tasksCv_.wait(lk, [this] { return tasks_ == 0; });
  if (fd_ >= 0) ::close(fd_);
}

lumet::Result<int> pushListener::Listen(int port) {
  // The check must come before the cast below: 65536 would be cut to 0 and bind a free port.
  if (port < 0 || port > 65535) return lumet::Status::Errorf("invalid port {}", port);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return lumet::Status::Errorf("fail to listen, {}", std::strerror(errno));
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd_, SOMAXCONN) != 0) {
    // The message is built before close, which may change errno.
    auto st = lumet::Status::Errorf("fail to listen, {}", std::strerror(errno));
    ::close(fd_);
    fd_ = -1;
    return st;
  }
  // With port 0 the system has chosen the port, so the real one is read back from the socket.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return static_cast<int>(ntohs(a.sin_port));
}

lumet::Status pushListener::Serve() {
  auto backoff = std::chrono::milliseconds(5);
  while (!stopping_) {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      int err = errno;
      // Stop makes accept fail too, so the flag is checked before the error is judged; a requested
      // stop then returns ok.
      if (stopping_) break;
      if (!Transient(err)) return lumet::Status::Errorf("fail to accept, {}", std::strerror(err));
      if (err == EINTR || err == ECONNABORTED) continue;
      // Out of descriptors or memory: wait for sessions to go rather than
      // spinning or ending the process.
      lumet::Error("fail to accept, {}; retrying in {}ms", std::strerror(err), backoff.count());
      std::this_thread::sleep_for(backoff);
      // The waits run 5, 10, 20 and so on to 640 ms, then stay at 1000 until an accept succeeds.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    {
      // Counted before the thread exists; counting inside it would let the destructor see 0 while
      // a task is about to start.
      std::lock_guard lk(tasksMu_);
      ++tasks_;
    }
    try {
      std::thread([this, conn] {
        sessionHandler(conn);
        // The lock is held through the notify, so the destructor cannot wake and destroy tasksCv_
        // during the call.
        std::lock_guard lk(tasksMu_);
        if (--tasks_ == 0) tasksCv_.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      // No thread took over the connection, so it is closed and its count undone here.
      lumet::Error("fail to start push session task, {}", e.what());
      ::close(conn);
      std::lock_guard lk(tasksMu_);
      if (--tasks_ == 0) tasksCv_.notify_all();
    }
  }
  return lumet::Status::OK();
}

void pushListener::Stop() {
  // The flag is set first so that Serve finds it when accept wakes. The descriptor stays open
  // until the destructor, since Serve may still be using its number.
  stopping_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes accept
}

void pushListener::sessionHandler(int conn) {
  // An exception leaving a detached thread would end the process, so all are caught and logged
  // here.
  try {
    auto s = createPushSession(conn, registry_.writeTimeout());
    // One deadline is set before the loop, so a client sending slowly line by line cannot extend
    // it.
    s->reader.SetDeadline(std::chrono::steady_clock::now() + limits_.headerTimeout);
    for (;;) {
      headerLine h = readLine(s->reader, limits_.maxLineBytes);
      if (h.cutOff) {
        lumet::Trace("push header cut off from {}, {}", lumet::SockName(conn, true),
                     h.err.message());
        return;
      }
      if (!h.err.ok()) break;
      // Checked before the line is stored: with a limit of 32, 32 lines are accepted and the 33rd
      // cuts the client off.
      if (s->infos.size() >= limits_.maxLines) {
        lumet::Trace("push header cut off from {}, more than {} lines",
                     lumet::SockName(conn, true), limits_.maxLines);
        return;
      }
      s->infos.push_back(std::move(h.line));
    }
    if (s->infos.empty()) return;
    registry_.createSession(std::move(s));
  } catch (const std::exception& e) {
    lumet::Trace("fault in push session handler, {}\n{}", e.what(), lumet::CallStack());
  } catch (...) {
    lumet::Trace("fault in push session handler\n{}", lumet::CallStack());
  }
}

void listener(notifier& registry, int64_t port) {
  pushListener l(registry);
  // The range is tested on the 64-bit value, because the cast to int could turn a huge number into
  // a valid port.
  if (port < 0 || port > 65535 || !l.Listen(static_cast<int>(port)).ok()) {
    lumet::Criticalln("Can't listening a port", port,
                      ". Maybe the other instance of the notifier running now? This notifier be "
                      "shutdowned now.");
    std::fflush(stdout);
    ::_exit(1);
  }
  lumet::Info("The notifier started, port={}\n", port);
  // Readiness is reported only after the port is bound. A failed report is logged and does not
  // stop the service.
  if (auto st = lumet::NotifyServiceManager(
          fmt::format("READY=1\nSTATUS=push sessions on port {}", port));
      !st.ok())
    lumet::Warn("{}", st.message());
  lumet::Status st = l.Serve();
  lumet::Error("{}", st.message());
  // Other tasks are still running; skip static destructors they may need.
  std::fflush(stdout);
  ::_exit(1);
}

}  // namespace notify
