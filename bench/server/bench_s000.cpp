// Load generator: N connections drive S000 round trips for a fixed time and
// the run prints requests per second and p50/p99 latency.
//
//   bench_s000 [-connections N] [-seconds T] [-rounds R] [-target HOST:PORT]
//
// Without -target it runs an in-process listener logging at warning level
// and then at info level (every request then writes two lines), so the cost
// of logging shows beside the cost of the protocol, and prints the rate at
// info as a share of the rate at warning level. With -rounds R (default 1)
// it runs R such pairs back to back and prints the median of their ratios:
// on a shared machine a burst of other work then spoils one pair, not the
// figure.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "client/client.h"
#include "lumet/cmdline.h"
#include "lumet/log.h"
#include "orvoserver/listener.h"

namespace {

struct Figures {
  double rps;
  double p50us, p99us;
  long requests;
};

Figures Drive(const std::string& host, int port, int connections, double seconds) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(static_cast<size_t>(connections));
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      orvo::client::Options o;
      o.host = host;
      o.port = port;
      auto c = orvo::client::Client::Connect(o);
      if (!c.ok()) {
        std::fprintf(stderr, "connect: %s\n", c.message().c_str());
        return;
      }
      while (!stop) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = (*c)->Call("S000");
        auto t1 = std::chrono::steady_clock::now();
        if (!r.ok()) break;
        lat[static_cast<size_t>(i)].push_back(
            std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f{};
  f.requests = static_cast<long>(all.size());
  f.rps = static_cast<double>(all.size()) / seconds;
  if (!all.empty()) {
    f.p50us = all[all.size() / 2];
    f.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
}

void Print(const char* label, int connections, const Figures& f) {
  std::printf("%-22s connections=%-3d requests=%-8ld rps=%-10.0f p50=%.1fus p99=%.1fus\n",
              label, connections, f.requests, f.rps, f.p50us, f.p99us);
}

// One run against an in-process listener logging at the given level (no
// echo); answers requests per second. Logging is process-wide, so each run
// re-initialises it.
double InProcess(const char* level, const std::filesystem::path& logDir, int connections,
                 double seconds) {
  lumet::ResetLogForTest();
  lumet::InitLog(logDir.string(), lumet::LevelFlagsFor(level) & ~lumet::kLogEchoBit, 0, true);
  orvo::Server server;
  orvo::ListenerOptions o;
  o.port = 0;
  o.address = "127.0.0.1";
  orvo::Listener l(server, o);
  if (!l.Open().ok()) {
    std::fprintf(stderr, "bench_s000: cannot listen\n");
    std::exit(1);
  }
  std::thread serve([&] { l.Serve(); });
  Figures f = Drive("127.0.0.1", l.boundPort(), connections, seconds);
  Print((std::string("in-process, log ") + level).c_str(), connections, f);
  l.Stop();
  serve.join();
  return f.rps;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto cl = lumet::NewCmdLine(argc, argv);
  int connections = cl.Has("-connections") ? std::stoi(cl.Get("-connections")) : 4;
  double seconds = cl.Has("-seconds") ? std::stod(cl.Get("-seconds")) : 5;
  if (cl.Has("-target")) {
    std::string t = cl.Get("-target");
    auto colon = t.rfind(':');
    Print("external server", connections,
          Drive(t.substr(0, colon), std::stoi(t.substr(colon + 1)), connections, seconds));
    return 0;
  }
  const int rounds = cl.Has("-rounds") ? std::max(1, std::stoi(cl.Get("-rounds"))) : 1;
  const auto logDir = std::filesystem::temp_directory_path() /
                      ("bench_s000_logs_" + std::to_string(::getpid()));
  std::filesystem::remove_all(logDir);
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    const double warn = InProcess("warn", logDir, connections, seconds);
    const double info = InProcess("info", logDir, connections, seconds);
    if (warn <= 0) continue;
    ratios.push_back(info / warn);
    std::printf("info/warn rate ratio   %.2f\n", ratios.back());
  }
  lumet::ResetLogForTest();  // writes the last lines before the folder goes
  if (rounds > 1 && !ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    std::printf("median info/warn ratio %.2f over %zu rounds (lowest %.2f, highest %.2f)\n",
                ratios[ratios.size() / 2], ratios.size(), ratios.front(), ratios.back());
  }
  std::filesystem::remove_all(logDir);
  return 0;
}
