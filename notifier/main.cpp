// notifier: relays push messages posted over HTTP to clients holding push
// sessions.
//
//   notifier [-version] [-config dir] [-enc | -dec] [-level trace|info|warn]
//
// Start-up waits for the Key Manager's DEK (retrying every 5 seconds), loads
// "notifier.conf" from the configuration directory, starts logging, the HTTP
// API and the heartbeat, and runs the push listener for the life of the
// process.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "endec/key/keymanager.h"
#include "lumet/cmdline.h"
#include "lumet/log.h"
#include "lumet/web/web.h"
#include "notifier/config.h"
#include "notifier/listener.h"
#include "notifier/registry.h"
#include "notifier/web_doc.h"
#include "xml/xml.h"

#ifndef NOTIFIER_VERSION
#define NOTIFIER_VERSION "unknown"
#endif
#ifndef NOTIFIER_BUILD_TIME
#define NOTIFIER_BUILD_TIME "unknown"
#endif

namespace notify {
namespace {

constexpr const char* kConfigFile = "notifier.conf";
constexpr const char* kRootElement = "push_server";

struct startup {
  std::string configDir = ".";
  std::string levelName;
  notifierInfo info;
};

void Print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

endec::DEK WaitForDEK() {
  const std::string url = endec::KeyManagerURL();
  for (;;) {
    auto dek = endec::NewDEKWithKeyManager(url);
    if (dek.ok()) return std::move(*dek);
    Print(fmt::format("fail to get DEK with Key Manager, url={}, err={}\n", url, dek.message()));
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
}

// Command line, DEK and configuration. false: the program ends (status 0).
bool initCommon(int argc, char** argv, startup& s) {
  auto cmd = lumet::NewCmdLine(argc, argv);
  if (cmd.Has("-version")) {
    Print(fmt::format("version={} buildstamp={}\n", NOTIFIER_VERSION, NOTIFIER_BUILD_TIME));
    return false;
  }
  endec::DEK dek = WaitForDEK();
  if (cmd.Has("-config")) s.configDir = cmd.Get("-config");
  const std::string conf = JoinPath(s.configDir, kConfigFile);
  if (cmd.Has("-enc") || cmd.Has("-dec")) {
    lumet::Status st = cmd.Has("-enc") ? xml::EncryptXML(conf, dek) : xml::DecryptXML(conf, dek);
    if (!st.ok()) Print(st.message() + "\n");
    return false;
  }
  s.levelName = cmd.Get("-level");
  if (auto st = LoadXML(conf, kRootElement, s.info); !st.ok()) {
    Print(st.message() + "\n");
    return false;
  }
  return true;
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A client that goes away mid-reply must cost a failed write, not the
  // process: the HTTP library writes without MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);
  startup s;
  if (!initCommon(argc, argv, s)) return 0;

  std::unique_ptr<notifier> registry = createNotifier();

  const int flags = lumet::LevelFlagsFor(s.levelName);
  const logInfo& log = s.info.LogInfo;
  const std::string logDir = JoinPath(s.configDir, log.Path);
  const int keepDays = static_cast<int>(std::clamp<int64_t>(log.KeepDays, -1, 1 << 30));
  lumet::InitLog(logDir, flags, keepDays, /*deleteWholeFiles=*/true);
  lumet::FlushLogOnStopSignals();
  Print(fmt::format("logLevel={} ({}) path={} keepDays={}\n", lumet::LevelNameFor(flags), flags,
                    logDir, log.KeepDays));

  const serverInfo& srv = s.info.ServerInfo;
  auto docs = std::make_shared<webDoc>(*registry, srv.AccessToken);
  lumet::Trace("API service started, port={}\n", srv.Port);
  // Out of range: -1, which no server binds.
  const int httpPort = srv.Port < 0 || srv.Port > 65535 ? -1 : static_cast<int>(srv.Port);
  auto web = lumet::web::NewWeb(
      httpPort,
      [docs](const std::string& path, lumet::web::Param& p, lumet::web::Session& sess) {
        docs->docHandler(path, p, sess);
      },
      [] { return std::make_shared<session>(); });
  web->sameSite = lumet::web::SameSite::Lax;
  web->secure = false;
  // Bound here so the API is up before the push side says it started; a port
  // that cannot be bound leaves the push side running, unreported.
  if (web->Listen().ok()) std::thread([web] { (void)web->Serve(); }).detach();

  listener(*registry, srv.PushPort);
}

}  // namespace
}  // namespace notify

int main(int argc, char** argv) { return notify::Main(argc, argv); }
