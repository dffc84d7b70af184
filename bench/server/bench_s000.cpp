// Load generator: N connections drive S000 round trips for a fixed time and
// the run prints requests per second and p50/p99 latency.
//
//   bench_s000 [-connections N] [-seconds T] [-target HOST:PORT]
//
// Without -target it runs an in-process listener twice, logging at warning
// level and at info level (every request then writes two lines), so the
// cost of logging shows beside the cost of the protocol, and prints the rate
// at info as a share of the rate at warning level.
#include <algorithm>
#include <atomic>
#include <cstdio>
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
  auto logDir = std::filesystem::temp_directory_path() / "bench_s000_logs";
  std::filesystem::remove_all(logDir);
  // Warning level first, then the same run with info lines; logging is
  // process-wide, so the second run re-initialises it.
  std::vector<double> rps;
  for (const char* level : {"warn", "info"}) {
    lumet::ResetLogForTest();
    int flags = lumet::LevelFlagsFor(level) & ~lumet::kLogEchoBit;
    lumet::InitLog(logDir.string(), flags, 0, true);
    orvo::Server server;
    orvo::ListenerOptions o;
    o.port = 0;
    o.address = "127.0.0.1";
    orvo::Listener l(server, o);
    if (!l.Open().ok()) return 1;
    std::thread serve([&] { l.Serve(); });
    Figures f = Drive("127.0.0.1", l.boundPort(), connections, seconds);
    Print((std::string("in-process, log ") + level).c_str(), connections, f);
    rps.push_back(f.rps);
    l.Stop();
    serve.join();
  }
  lumet::ResetLogForTest();  // writes the last lines before the folder goes
  if (rps[0] > 0) std::printf("info/warn rate ratio   %.2f\n", rps[1] / rps[0]);
  std::filesystem::remove_all(logDir);
  return 0;
}
