// Soak run: many clients at once, each logged in with a device of its own,
// each running a random stream of file operations (create, write, read
// back and compare, list, move, delete) in its own folder for a set time.
// Once a minute, and at the end, it prints operations per second, latency
// percentiles, errors, mismatched bytes and the server's resident memory,
// descriptors and threads. Exit status 1 when there was any error or
// mismatched byte.
//
//   bench_soak [-clients N] [-minutes M | -seconds S] [-seed X] [-files N] [-max-kib K]
//              [-every SECONDS] [-level warn|info|trace] [-test-mariadb] [-keep]
//   bench_soak -server HOST:PORT -user ID -mac MAC [-from ADDRESS] [-pid PID] [-folder NAME] ...
//
// Without -server it runs the orvoserver daemon of this build on a MariaDB
// of its own (or, with -test-mariadb, on the build tree's test MariaDB that
// the CTest fixture starts), registers one user and one device per client
// and lets in as many connections as there are clients; even-numbered
// clients connect from 127.0.0.1, odd-numbered ones from 127.0.0.2 (seen as
// remote: bodies enciphered). With -server it works against a running
// server on a loopback address: client i (from 1) logs in as ID, with "{i}"
// in it replaced by i, from the device whose MAC is MAC plus i - 1 (each
// must be registered for its user, from ADDRESS or 127.0.0.1), with the
// password on standard input; -pid names the server process for its
// figures (otherwise the process listening on PORT is looked up). Each
// client works in the folder "bench_soak" (-folder) of its device folder,
// which it empties first and removes at the end.
//
// Bounds: at most 1000 clients, 1000 files per client, 8 MiB per file and
// 24 hours. The same -seed gives every client the same operations again.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <latch>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "bench/common/proc.h"
#include "bench/soak/latency.h"
#include "bench/soak/workload.h"
#include "lumet/alloc.h"
#include "lumet/cmdline.h"
#include "orvoserver/testing/fixtures.h"
#include "orvoserver/testing/server_process.h"
#include "testsupport/test_database.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using soak::kOps;

constexpr int kMaxClients = 1000;
constexpr int kMaxFiles = 1000;
constexpr int64_t kMaxKiB = 8192;
constexpr int64_t kMaxSeconds = 24 * 3600;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_soak: %s\n", what.c_str());
  std::exit(2);
}

int64_t IntOption(const lumet::CmdLine& cl, const std::string& name, int64_t dflt, int64_t lo,
                  int64_t hi) {
  if (!cl.Has(name)) return dflt;
  const std::string text = cl.Get(name);
  size_t used = 0;
  int64_t v = 0;
  try {
    v = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size()) Die(name + " wants a number, not '" + text + "'");
  if (v < lo || v > hi)
    Die(name + " " + text + " is out of bounds (" + std::to_string(lo) + " to " +
        std::to_string(hi) + ")");
  return v;
}

// Servers and client addresses stay on this machine: a soak of a thousand
// connections is no traffic to send to another host.
std::string LoopbackAddress(const std::string& what, std::string text) {
  if (text == "localhost") text = "127.0.0.1";
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127)
    Die(what + " must be a loopback IPv4 address (127.x.x.x), not '" + text + "'");
  return text;
}

// The MAC six pairs on from mac, written with mac's separator.
std::string MacPlus(const std::string& mac, uint64_t plus) {
  if (mac.size() != 17) Die("-mac wants six hex pairs such as 02-00-00-00-00-01");
  const char sep = mac[2];
  uint64_t v = 0;
  for (int i = 0; i < 6; ++i) {
    const std::string pair = mac.substr(static_cast<size_t>(i) * 3, 2);
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
        !std::isxdigit(static_cast<unsigned char>(pair[1])) || (i < 5 && mac[i * 3 + 2] != sep))
      Die("-mac wants six hex pairs such as 02-00-00-00-00-01");
    v = (v << 8) | std::stoul(pair, nullptr, 16);
  }
  v = (v + plus) & 0xffffffffffffull;
  std::string out;
  for (int i = 5; i >= 0; --i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>((v >> (8 * i)) & 0xff));
    out += pair;
    if (i > 0) out += sep;
  }
  return out;
}

std::string ReplaceNumber(std::string text, int i) {
  const auto at = text.find("{i}");
  if (at != std::string::npos) text.replace(at, 3, std::to_string(i));
  return text;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The figures of one stretch of the run.
struct Window {
  soak::Latency all;
  soak::Latency per[kOps];
  int64_t errors = 0, mismatched = 0, written = 0, read = 0;

  void Add(const soak::Tally& t) {
    for (const auto& s : t.samples) {
      all.Add(s.us);
      per[s.op].Add(s.us);
    }
    errors += t.errors;
    mismatched += t.mismatched;
    written += t.written;
    read += t.read;
  }
  void Merge(const Window& w) {
    all.Merge(w.all);
    for (int k = 0; k < kOps; ++k) per[k].Merge(w.per[k]);
    errors += w.errors;
    mismatched += w.mismatched;
    written += w.written;
    read += w.read;
  }
};

double Ms(uint64_t us) { return static_cast<double>(us) / 1000.0; }

void PrintHeader() {
  std::printf("%9s %10s %9s %7s %10s %8s %8s %8s %9s %10s %6s %7s  %s\n", "time", "ops",
              "ops/s", "errors", "mismatched", "p50 ms", "p90 ms", "p99 ms", "max ms",
              "RSS KiB", "fds", "threads", "load");
}

void PrintServer(const bench::ProcFigures& p) {
  if (p.ok())
    std::printf(" %10lld %6d %7d", static_cast<long long>(p.rssKiB), p.fds, p.threads);
  else
    std::printf(" %10s %6s %7s", "-", "-", "-");
}

// A row without operations: the server's figures at a moment.
void PrintMoment(const char* label, pid_t pid) {
  std::printf("%9s %10s %9s %7s %10s %8s %8s %8s %9s", label, "-", "-", "-", "-", "-", "-", "-",
              "-");
  PrintServer(pid > 0 ? bench::ReadProcFigures(pid) : bench::ProcFigures{});
  std::printf("  %s\n", LoadAverage().c_str());
}

void PrintRow(const std::string& label, const Window& w, double secs, pid_t pid) {
  const soak::Latency& l = w.all;
  std::printf("%9s %10llu %9.1f %7lld %10lld %8.2f %8.2f %8.2f %9.2f", label.c_str(),
              static_cast<unsigned long long>(l.count()), static_cast<double>(l.count()) / secs,
              static_cast<long long>(w.errors), static_cast<long long>(w.mismatched),
              Ms(l.Quantile(0.5)), Ms(l.Quantile(0.9)), Ms(l.Quantile(0.99)), Ms(l.max()));
  PrintServer(pid > 0 ? bench::ReadProcFigures(pid) : bench::ProcFigures{});
  std::printf("  %s\n", LoadAverage().c_str());
}

void PrintKinds(const Window& w, double secs) {
  std::printf("%9s %10s %9s %8s %8s %8s %9s\n", "kind", "ops", "ops/s", "p50 ms", "p90 ms",
              "p99 ms", "max ms");
  auto row = [&](const char* name, const soak::Latency& l) {
    std::printf("%9s %10llu %9.1f %8.2f %8.2f %8.2f %9.2f\n", name,
                static_cast<unsigned long long>(l.count()), static_cast<double>(l.count()) / secs,
                Ms(l.Quantile(0.5)), Ms(l.Quantile(0.9)), Ms(l.Quantile(0.99)), Ms(l.max()));
  };
  for (int k = 0; k < kOps; ++k) row(soak::kOpNames[k], w.per[k]);
  row("all", w.all);
}

// The daemon of this build on a private or the test MariaDB, with one user
// and device per client.
struct OwnServer {
  std::unique_ptr<testsupport::PrivateServer> mariadb;
  testsupport::ServerSettings settings;
  std::unique_ptr<orvo::testing::ServerProcess> daemon;
};

std::unique_ptr<OwnServer> StartOwnServer(const lumet::CmdLine& cl, int clients,
                                          std::vector<soak::Identity>& ids) {
  auto own = std::make_unique<OwnServer>();
  if (!cl.Has("-test-mariadb")) {
    own->mariadb = std::make_unique<testsupport::PrivateServer>(
        testsupport::BuildStateDir("bench_soak_mariadb"));
    if (auto st = own->mariadb->Start(); !st.ok()) Die("MariaDB: " + st.message());
    auto s = own->mariadb->Settings();
    if (!s.ok()) Die("MariaDB settings: " + s.message());
    own->settings = *s;
  }
  auto sp = orvo::testing::ServerProcess::Create(
      {.name = "bench_soak_daemon", .dbServer = own->mariadb ? &own->settings : nullptr});
  if (!sp.ok()) Die("daemon: " + sp.message());
  own->daemon = std::move(*sp);
  auto& db = own->daemon->database().db();
  for (int i = 0; i < clients; ++i) {
    soak::Identity id;
    id.conn.port = own->daemon->port();
    // Every other client comes from an address the server sees as remote.
    const std::string from = i % 2 == 0 ? "127.0.0.1" : "127.0.0.2";
    if (i % 2 == 1) id.conn.bindAddress = from;
    id.login.user = "soak" + std::to_string(i + 1);
    id.login.password = "soak-pw-" + std::to_string(i + 1);
    id.login.mac = MacPlus("b0-50-00-00-00-00", static_cast<uint64_t>(i));
    const int64_t user = orvo::testing::AddUser(db, id.login.user, id.login.password);
    const int64_t device = orvo::testing::AddDevice(db, from, id.login.mac);
    if (user < 0 || device < 0) Die("cannot register user and device " + std::to_string(i + 1));
    orvo::testing::AllowDevice(db, user, device);
    ids.push_back(std::move(id));
  }
  // Room for every client on one address, and a few more.
  const std::string limit = std::to_string(clients + 64);
  own->daemon->WriteConfig(orvo::testing::ServerProcess::DefaultConfig(
      "max_connections=\"" + limit + "\" max_connections_per_address=\"" + limit + "\""));
  std::vector<std::string> args;
  if (cl.Has("-level")) args = {"-level", cl.Get("-level")};
  if (auto st = own->daemon->Launch(args); !st.ok()) Die("daemon launch: " + st.message());
  return own;
}

void ExistingServer(const lumet::CmdLine& cl, int clients, std::vector<soak::Identity>& ids) {
  const std::string target = cl.Get("-server");
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) Die("-server HOST:PORT");
  const std::string host = LoopbackAddress("-server", target.substr(0, colon));
  const int64_t port = std::stoll(target.substr(colon + 1));
  if (port < 1 || port > 65535) Die("-server port out of range");
  const std::string from = cl.Has("-from") ? LoopbackAddress("-from", cl.Get("-from")) : "";
  if (cl.Get("-user").empty() || cl.Get("-mac").empty()) Die("-server needs -user and -mac");
  std::string password;
  if (!std::getline(std::cin, password)) Die("no password on standard input");
  for (int i = 0; i < clients; ++i) {
    soak::Identity id;
    id.conn.host = host;
    id.conn.port = static_cast<int>(port);
    id.conn.bindAddress = from;
    id.login.user = ReplaceNumber(cl.Get("-user"), i + 1);
    id.login.password = password;
    id.login.mac = MacPlus(cl.Get("-mac"), static_cast<uint64_t>(i));
    ids.push_back(std::move(id));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  lumet::KeepLargeBuffersInHeap();  // as orvoserver and orvo do
  auto cl = lumet::NewCmdLine(argc, argv);
  const int clients = static_cast<int>(IntOption(cl, "-clients", 200, 1, kMaxClients));
  const int64_t seconds =
      cl.Has("-seconds") ? IntOption(cl, "-seconds", 0, 1, kMaxSeconds)
                         : 60 * IntOption(cl, "-minutes", 10, 1, kMaxSeconds / 60);
  const int64_t every = IntOption(cl, "-every", 60, 1, kMaxSeconds);
  const uint64_t seed = cl.Has("-seed")
                            ? static_cast<uint64_t>(IntOption(cl, "-seed", 0, 0, INT64_MAX))
                            : std::random_device{}() & 0xffffffffu;
  soak::Workload work;
  work.maxFiles = static_cast<int>(IntOption(cl, "-files", 16, 1, kMaxFiles));
  work.maxSize = IntOption(cl, "-max-kib", 2048, 1, kMaxKiB) << 10;
  if (cl.Has("-folder")) {
    work.folder = cl.Get("-folder");
    if (work.folder.empty() || work.folder.find_first_of("/\\ .") != std::string::npos)
      Die("-folder wants one plain name");
  }

  // A socket per client, and the daemon's log and database beside them.
  const rlim_t fileLimit = bench::RaiseFileLimit();
  if (fileLimit < static_cast<rlim_t>(clients) + 64)
    Die("the open-file limit " + std::to_string(fileLimit) + " is too low for " +
        std::to_string(clients) + " clients");

  std::vector<soak::Identity> ids;
  std::unique_ptr<OwnServer> own;
  pid_t pid = -1;
  std::string where;
  if (cl.Has("-server")) {
    ExistingServer(cl, clients, ids);
    pid = cl.Has("-pid") ? static_cast<pid_t>(IntOption(cl, "-pid", 0, 1, INT32_MAX))
                         : bench::ListeningPid(ids[0].conn.port);
    where = "server " + cl.Get("-server");
  } else {
    own = StartOwnServer(cl, clients, ids);
    pid = own->daemon->pid();
    where = "orvoserver of this build on 127.0.0.1:" + std::to_string(own->daemon->port()) +
            " (" + (cl.Has("-test-mariadb") ? "test MariaDB" : "MariaDB of its own") +
            "), state in " + own->daemon->root();
  }
  std::printf("bench_soak: %d clients, %lld s, seed %llu, at most %d files of %lld KiB each\n",
              clients, static_cast<long long>(seconds), static_cast<unsigned long long>(seed),
              work.maxFiles, static_cast<long long>(work.maxSize >> 10));
  std::printf("bench_soak: %s, server pid %d, open-file limit %llu, %u cores\n", where.c_str(),
              static_cast<int>(pid), static_cast<unsigned long long>(fileLimit),
              std::thread::hardware_concurrency());
  PrintHeader();
  PrintMoment("start", pid);

  // Every client logs in first; the clock starts when the last one has.
  // A few RSA key pairs serve all logins: a key generation per client
  // would keep the machine busy for minutes before the first operation.
  std::vector<std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>> pairs;
  for (int i = 0; i < std::min(clients, 8); ++i) {
    pairs.emplace_back(EVP_RSA_gen(2048), EVP_PKEY_free);
    if (!pairs.back()) Die("cannot make an RSA key pair");
  }
  std::vector<std::unique_ptr<soak::Client>> cs;
  std::mt19937_64 seeds(seed);
  for (int i = 0; i < clients; ++i) {
    ids[i].login.keyPair = pairs[i % pairs.size()].get();
    cs.push_back(std::make_unique<soak::Client>(i + 1, ids[i], seeds(), work));
  }
  std::latch loggedIn(clients);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> deadline;
  std::vector<std::thread> threads;
  const auto loginStart = Clock::now();
  for (auto& c : cs)
    threads.emplace_back([&, c = c.get()] {
      const bool started = c->Start();
      loggedIn.count_down();
      Clock::time_point until;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return deadline.has_value(); });
        until = *deadline;
      }
      if (!started) return;
      c->Run(until);
      c->Finish();
    });
  loggedIn.wait();
  const double loginSecs = std::chrono::duration<double>(Clock::now() - loginStart).count();
  const auto t0 = Clock::now();
  {
    std::lock_guard lock(mu);
    deadline = t0 + std::chrono::seconds(seconds);
  }
  cv.notify_all();
  char label[32];
  std::snprintf(label, sizeof label, "login %.0fs", loginSecs);
  PrintMoment(label, pid);

  // A row per stretch while the clients run.
  Window total;
  auto drain = [&] {
    Window w;
    for (auto& c : cs) w.Add(c->Take());
    return w;
  };
  bool serverGone = false;
  for (int64_t at = every; at < seconds; at += every) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(at));
    Window w = drain();
    PrintRow(std::to_string(at) + " s", w, static_cast<double>(every), pid);
    total.Merge(w);
    if (own && own->daemon->Exited()) {
      serverGone = true;
      std::printf("bench_soak: the daemon has ended, see %s\n", own->daemon->root().c_str());
      break;
    }
  }
  std::this_thread::sleep_until(*deadline);
  // The server's figures with every client still connected.
  const int64_t lastAt = (seconds - 1) / every * every;
  {
    Window w = drain();
    PrintRow("end", w, static_cast<double>(seconds - lastAt), pid);
    total.Merge(w);
  }
  for (auto& t : threads) t.join();
  total.Merge(drain());  // operations finished after the deadline, and the clean-up
  if (own && own->daemon->Exited()) serverGone = true;
  // The server closes its side as it sees each client go: wait until its
  // descriptor count holds still for a moment.
  for (int i = 0, last = -2; pid > 0 && i < 20; ++i) {
    const int fds = bench::ReadProcFigures(pid).fds;
    if (fds == last) break;
    last = fds;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  PrintMoment("left", pid);

  std::printf("bench_soak: whole run, %lld s, %d clients\n", static_cast<long long>(seconds),
              clients);
  PrintKinds(total, static_cast<double>(seconds));
  std::printf("bench_soak: %.1f MiB written, %.1f MiB read and compared\n",
              static_cast<double>(total.written) / (1 << 20),
              static_cast<double>(total.read) / (1 << 20));
  std::printf("bench_soak: errors %lld, mismatched bytes %lld\n",
              static_cast<long long>(total.errors), static_cast<long long>(total.mismatched));
  for (const auto& note : work.FirstNotes()) std::printf("  %s\n", note.c_str());

  const bool failed = total.errors > 0 || total.mismatched > 0 || serverGone;
  if (own) {
    const std::string root = own->daemon->root();
    (void)own->daemon->Stop();
    if (failed || cl.Has("-keep"))
      std::printf("bench_soak: the daemon's state and logs stay in %s\n", root.c_str());
    else
      fs::remove_all(root);
  }
  return failed ? 1 : 0;
}
