// Memory and time of one revision cleaning pass over many copies.
//
//   bench_revclean [-copies N] [-per-dir N] [-keep]
//
// Builds N copies (default 100000) of distinct small content, N/per-dir
// files per directory with three copies each, in a scratch revision root,
// then runs one cleaning pass. The pauses of the pass go through a fake
// clock, so the figure is the work itself; the pass of the daemon adds 10 ms
// per copy. Prints the peak resident set size before and after the pass
// and the entries of the hash cache, which bounds what the pass keeps.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "lumet/clock.h"
#include "lumet/cmdline.h"
#include "lumet/log.h"
#include "revision/cleaning.h"
#include "revision/store.h"

namespace {

namespace fs = std::filesystem;

long PeakRssKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

long RssKiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto cl = lumet::NewCmdLine(argc, argv);
  const long copies = cl.Has("-copies") ? std::stol(cl.Get("-copies")) : 100000;
  const long perDir = cl.Has("-per-dir") ? std::stol(cl.Get("-per-dir")) : 300;
  auto scratch = fs::temp_directory_path() / ("bench_revclean_" + std::to_string(::getpid()));
  fs::create_directories(scratch / "rev");
  lumet::InitLog((scratch / "logs").string(), lumet::LevelFlagsFor("warn") & ~lumet::kLogEchoBit, 0,
                 true);

  lumet::FakeClock clock;
  clock.SetUnix(1702471070);
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < copies; ++i) {
    fs::path dir = scratch / "rev" / ("dev" + std::to_string(i / 50000)) /
                   ("d" + std::to_string(i / perDir));
    if (i % perDir == 0 || i % 50000 == 0) fs::create_directories(dir);
    std::string name = "file" + std::to_string(i / 3 % 100000) + ".docx." +
                       orvo::revision::RevisionStamp(clock.Now() - std::chrono::seconds(i % 3 + 1));
    std::ofstream(dir / name, std::ios::binary) << "content " << i;
  }
  double made = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("bench_revclean: %ld copies in %s, made in %.1f s\n", copies, scratch.c_str(), made);

  long before = RssKiB();
  orvo::revision::HashCache cache;
  orvo::revision::Cleaner::Options o;
  o.revisionRoot = (scratch / "rev").string();
  o.clock = &clock;
  o.cache = &cache;
  orvo::revision::Cleaner cleaner(o);
  t0 = std::chrono::steady_clock::now();
  cleaner.Pass(30 * 24 * 3600);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("pass: %.1f s (%.0f copies/s without the 10 ms pauses)\n", secs, copies / secs);
  std::printf("resident set: %ld KiB before the pass, %ld KiB after, peak %ld KiB\n", before,
              RssKiB(), PeakRssKiB());
  std::printf("hash cache: %zu entries (bound %zu)\n", cache.size(), cache.capacity());
  if (!cl.Has("-keep")) fs::remove_all(scratch);
  return 0;
}
