// orvo-keymanager: a stand-in for the product's Key Manager on this machine.
//
//   orvo-keymanager [-port 8660] [-state /var/lib/orvo-keymanager]
//
// Listens on 127.0.0.1 only; -port 0 takes a free port. Once listening it
// prints "orvo-keymanager listening on 127.0.0.1:<port>" and tells a service
// manager that waits for it (NOTIFY_SOCKET). SIGTERM or SIGINT stops it.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "lumet/cmdline.h"
#include "lumet/sdnotify.h"
#include "standins/keymanager/state.h"

namespace {

constexpr const char* kDefaultStateDir = "/var/lib/orvo-keymanager";
constexpr int kDefaultPort = 8660;

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto cmd = lumet::NewCmdLine(argc, argv);
  if (cmd.Has("-help") || cmd.Has("--help")) {
    std::printf("Usage: orvo-keymanager [-port <port, 0 for any>] [-state <dir>]\n");
    return 0;
  }
  std::string stateDir = cmd.Get("-state").empty() ? kDefaultStateDir : cmd.Get("-state");
  int port = kDefaultPort;
  if (cmd.Has("-port")) {
    std::string text = cmd.Get("-port");
    char* end = nullptr;
    long p = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || p < 0 || p > 65535) {
      std::printf("invalid port %s\n", text.c_str());
      return 2;
    }
    port = static_cast<int>(p);
  }

  auto dek = keymanager::LoadOrCreateDEK(stateDir);
  if (!dek.ok()) {
    std::printf("%s\n", dek.message().c_str());
    return 1;
  }

  // Signals are taken by one thread so the server can be stopped cleanly.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  httplib::Server srv;
  srv.Get("/km/rest/dek", [&](const httplib::Request&, httplib::Response& res) {
    auto reply = keymanager::AnswerDEK(*dek);
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  });
  int bound = port == 0 ? srv.bind_to_any_port("127.0.0.1")
                        : (srv.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::printf("fail to listen on 127.0.0.1:%d\n", port);
    crypto::ClearKey(*dek);
    return 1;
  }

  std::atomic<bool> listenDone{false};
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // stop() is lost on a server that has not begun listening yet.
    while (!srv.is_running() && !listenDone) std::this_thread::yield();
    srv.stop();
  });
  std::printf("orvo-keymanager listening on 127.0.0.1:%d state=%s\n", bound,
              keymanager::StateFile(stateDir).c_str());
  // The port is bound, so requests queue until listen_after_bind takes them.
  if (auto st = lumet::NotifyServiceManager("READY=1"); !st.ok())
    std::printf("%s\n", st.message().c_str());
  bool clean = srv.listen_after_bind();
  listenDone = true;
  if (!clean) ::kill(::getpid(), SIGTERM);  // release the stopper
  stopper.join();
  crypto::ClearKey(*dek);
  std::printf("orvo-keymanager stopped\n");
  return 0;
}
