// Push delivery against the physical limit of loopback sockets.
//
//   bench_notifier [-sessions 10000] [-level info|warn] [-text BYTES]
//
// A child process runs the notifier's registry, push listener and HTTP API
// (logging at -level into a scratch folder); this process holds the push
// sessions. It measures
//   - the time from sending one /broadcast until every session has received
//     the frame;
//   - the rate of synchronous /push requests, one after another on one
//     keep-alive connection, each to a different user;
// and then, with a second child that accepts the same number of plain
// connections, the time from one command until the same frame, written with
// one plain write per socket, has reached every client: the physical limit.
// Two processes keep each under the open-file limit, which both raise to
// their hard limit.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lumet/cmdline.h"
#include "lumet/log.h"
#include "lumet/web/web.h"
#include "notifier/listener.h"
#include "notifier/registry.h"
#include "notifier/web_doc.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void RaiseFileLimit(size_t want) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  rlim_t target = std::min<rlim_t>(r.rlim_max, want);
  if (r.rlim_cur < target) {
    r.rlim_cur = target;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  // Raising the hard limit needs privilege; try, and live with a refusal.
  if (r.rlim_cur < want) {
    rlimit up{want, want};
    ::setrlimit(RLIMIT_NOFILE, &up);
  }
}

size_t FileLimit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur;
}

bool ReadFull(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t r = ::send(fd, c, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

struct Child {
  pid_t pid = -1;
  int ctl = -1;  // parent's end: ports come back, commands go out
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (ctl >= 0) ::close(ctl);
  }
};

// Forks a child running body(ctlFd); the child never returns.
template <class Body>
void Fork(Child& c, Body body) {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  c.pid = ::fork();
  if (c.pid == 0) {
    ::close(sv[0]);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    body(sv[1]);
    ::_exit(0);
  }
  ::close(sv[1]);
  c.ctl = sv[0];
}

// The notifier side: registry, push listener and HTTP API.
[[noreturn]] void NotifierChild(int ctl, const std::string& level) {
  RaiseFileLimit(1 << 20);
  std::string logDir =
      (std::filesystem::temp_directory_path() / ("bench-notifier-" + std::to_string(::getpid())))
          .string();
  int flags = lumet::LevelFlagsFor(level);
  lumet::InitLog(logDir, flags, 0, true);
  notify::notifier::Options opts;
  opts.heartbeatInterval = std::chrono::hours(1);  // no heartbeat inside a measurement
  auto registry = std::make_unique<notify::notifier>(opts);
  notify::pushListener push(*registry);
  int pushPort = *push.Listen(0);
  notify::webDoc docs(*registry, "bench");
  auto web = lumet::web::NewWeb(
      0,
      [&docs](const std::string& path, lumet::web::Param& p, lumet::web::Session& s) {
        docs.docHandler(path, p, s);
      },
      [] { return std::make_shared<notify::session>(); });
  web->sameSite = lumet::web::SameSite::Lax;
  int httpPort = *web->Listen();
  std::thread([web] { (void)web->Serve(); }).detach();
  int ports[2] = {pushPort, httpPort};
  WriteFull(ctl, ports, sizeof ports);
  (void)push.Serve();
  std::filesystem::remove_all(logDir);
  ::_exit(0);
}

// The plain side: accepts n connections, then on command writes the frame
// once to each with one plain blocking write.
[[noreturn]] void PlainChild(int ctl, int n, const std::string& frame) {
  RaiseFileLimit(1 << 20);
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, SOMAXCONN);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  WriteFull(ctl, &port, sizeof port);
  std::vector<int> conns;
  conns.reserve(static_cast<size_t>(n));
  while (static_cast<int>(conns.size()) < n) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) ::_exit(2);
    ::setsockopt(c, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
    conns.push_back(c);
  }
  char cmd = 'a';
  WriteFull(ctl, &cmd, 1);
  ReadFull(ctl, &cmd, 1);
  for (int c : conns) WriteFull(c, frame.data(), frame.size());
  ReadFull(ctl, &cmd, 1);  // until the parent is done
  ::_exit(0);
}

// Reads `want` bytes from every socket; returns when all have them.
void ReceiveAll(const std::vector<int>& fds, size_t want) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<size_t> got(fds.size(), 0);
  for (size_t i = 0; i < fds.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  size_t done = 0;
  std::vector<epoll_event> evs(1024);
  char buf[4096];
  while (done < fds.size()) {
    int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 30000);
    if (n <= 0) {
      std::fprintf(stderr, "timed out: %zu of %zu sessions received\n", done, fds.size());
      std::exit(1);
    }
    for (int k = 0; k < n; ++k) {
      size_t i = evs[k].data.u64;
      size_t left = want - got[i];
      ssize_t r = ::recv(fds[i], buf, std::min(left, sizeof buf), 0);
      if (r <= 0) {
        std::fprintf(stderr, "session %zu closed\n", i);
        std::exit(1);
      }
      got[i] += static_cast<size_t>(r);
      if (got[i] == want) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
        ++done;
      }
    }
  }
  ::close(ep);
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  auto cmd = lumet::NewCmdLine(argc, argv);
  const int n = cmd.Has("-sessions") ? std::stoi(cmd.Get("-sessions")) : 10000;
  const std::string level = cmd.Has("-level") ? cmd.Get("-level") : "info";
  const size_t textBytes = cmd.Has("-text") ? std::stoul(cmd.Get("-text")) : 32;
  const std::string text(textBytes, 'm');
  const std::string frame = notify::pushMessage{notify::kCodeMessage, text}.toString();
  const std::string accepted =
      notify::pushMessage{notify::kCodeAccepted, "true: auth ignored"}.toString();

  RaiseFileLimit(static_cast<size_t>(n) + 256);
  if (FileLimit() < static_cast<size_t>(n) + 64) {
    std::fprintf(stderr, "open-file limit %zu is too low for %d sessions\n", FileLimit(), n);
    return 1;
  }
  std::printf("sessions=%d frame=%zu bytes level=%s open-file limit=%zu\n", n, frame.size(),
              level.c_str(), FileLimit());

  // --- the notifier ---
  double broadcastMs, pushMs;
  {
    Child child;
    Fork(child, [&](int ctl) { NotifierChild(ctl, level); });
    int ports[2];
    if (!ReadFull(child.ctl, ports, sizeof ports)) return 1;
    const int pushPort = ports[0], httpPort = ports[1];

    std::vector<int> sessions;
    sessions.reserve(static_cast<size_t>(n));
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      int fd = Connect(pushPort);
      std::string hello = "bench:u" + std::to_string(i) + "\n\n";
      WriteFull(fd, hello.data(), hello.size());
      sessions.push_back(fd);
    }
    ReceiveAll(sessions, accepted.size());
    std::printf("registered %d sessions in %.0f ms\n", n, Ms(Clock::now() - t0));

    httplib::Client http("127.0.0.1", httpPort);
    http.set_keep_alive(true);
    http.set_tcp_nodelay(true);
    httplib::Headers cookie;
    auto first = http.Get("/auth");
    if (!first) return 1;
    std::string set = first->get_header_value("Set-Cookie");
    cookie.emplace("Cookie", set.substr(0, set.find(';')));

    t0 = Clock::now();
    auto b = http.Get(("/broadcast?message=" + text).c_str(), cookie);
    if (!b || b->status != 200) return 1;
    ReceiveAll(sessions, frame.size());
    broadcastMs = Ms(Clock::now() - t0);

    t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto r = http.Get(
          ("/push?domain=bench&userId=u" + std::to_string(i) + "&message=" + text).c_str(),
          cookie);
      if (!r || r->body.find("\"result\":true") == std::string::npos) {
        std::fprintf(stderr, "push %d failed\n", i);
        return 1;
      }
    }
    pushMs = Ms(Clock::now() - t0);
    ReceiveAll(sessions, frame.size());  // each user got its one push
    CloseAll(sessions);
  }

  // --- plain sockets ---
  double plainMs;
  {
    Child child;
    Fork(child, [&](int ctl) { PlainChild(ctl, n, frame); });
    int port;
    if (!ReadFull(child.ctl, &port, sizeof port)) return 1;
    std::vector<int> sockets;
    sockets.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) sockets.push_back(Connect(port));
    char go;
    if (!ReadFull(child.ctl, &go, 1)) return 1;  // all accepted
    auto t0 = Clock::now();
    WriteFull(child.ctl, &go, 1);
    ReceiveAll(sockets, frame.size());
    plainMs = Ms(Clock::now() - t0);
    WriteFull(child.ctl, &go, 1);
    CloseAll(sockets);
  }

  std::printf("broadcast: %d sessions received one /broadcast in %.1f ms\n", n, broadcastMs);
  std::printf("plain:     %d plain socket writes of the same frame received in %.1f ms\n", n,
              plainMs);
  std::printf("ratio broadcast/plain: %.2f\n", broadcastMs / plainMs);
  std::printf("push:      %d synchronous /push requests to distinct users in %.0f ms = %.0f "
              "requests/s\n",
              n, pushMs, n / (pushMs / 1000.0));
  std::printf("plain:     %.0f writes/s\n", n / (plainMs / 1000.0));
  std::printf("ratio plain writes per second / pushes per second: %.1f\n",
              (n / (plainMs / 1000.0)) / (n / (pushMs / 1000.0)));
  return 0;
}
