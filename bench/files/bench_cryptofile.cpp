// The encrypted file format against plain file calls: 1 MiB reads and
// writes through CryptoFile beside pread/pwrite of the same bytes of a plain
// file, and the conversion of a whole file (plain to encrypted and back)
// beside a plain copy.
//
//   bench_cryptofile [-size MIB] [-dir PATH] [-passes N]
//
// The files live in the page cache (they were just written), so the figures
// are the cost of the format and the cipher, not of the disk. Each line gives
// MB/s by wall time and by the process's CPU time: on a busy machine the
// second is the fair comparison.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "crypto/cryptofile.h"
#include "lumet/alloc.h"
#include "lumet/cmdline.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int64_t kMiB = 1 << 20;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_cryptofile: %s\n", what.c_str());
  std::exit(1);
}

int Open(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) Die("open " + path);
  return fd;
}

struct Secs {
  double wall, cpu;
};

double CpuNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Secs Time(const std::function<void()>& fn) {
  auto t0 = Clock::now();
  double c0 = CpuNow();
  fn();
  return {std::chrono::duration<double>(Clock::now() - t0).count(), CpuNow() - c0};
}

void Report(const char* what, int64_t bytes, int64_t requests, Secs s) {
  const double b = static_cast<double>(bytes);
  std::printf("%-42s wall %6.0f MB/s  cpu %6.0f MB/s", what, b / s.wall / 1e6, b / s.cpu / 1e6);
  if (requests > 0)
    std::printf("  cpu %7.1f us/request", s.cpu * 1e6 / static_cast<double>(requests));
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  lumet::KeepLargeBuffersInHeap();  // as orvoserver does
  auto cl = lumet::NewCmdLine(argc, argv);
  const int64_t sizeMiB = cl.Has("-size") ? std::stoll(cl.Get("-size")) : 256;
  const int passes = cl.Has("-passes") ? std::stoi(cl.Get("-passes")) : 4;
  const fs::path base = cl.Has("-dir") ? fs::path(cl.Get("-dir")) : fs::temp_directory_path();
  const fs::path dir = base / ("bench_cryptofile_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string plainPath = (dir / "plain").string(), encPath = (dir / "enc").string(),
                    backPath = (dir / "back").string(), copyPath = (dir / "copy").string();
  const int64_t size = sizeMiB * kMiB;

  std::string chunk(kMiB, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(chunk.data() + i, &v, 8);
  }
  {
    int fd = Open(plainPath, O_WRONLY | O_CREAT | O_TRUNC);
    for (int64_t off = 0; off < size; off += kMiB)
      if (::pwrite(fd, chunk.data(), kMiB, off) != kMiB) Die("write plain");
    ::close(fd);
  }
  const crypto::CryptoFile cf("bench key for the encrypted files");
  std::printf("file %lld MiB in %s, %d passes of 1 MiB requests\n",
              static_cast<long long>(sizeMiB), dir.c_str(), passes);

  // Conversions, beside a plain copy in pieces of the same size; each runs
  // twice into a fresh target and the second run counts (the first pays for
  // the page cache growing).
  auto convert = [&](const char* what, const std::string& from, const std::string& to,
                     const std::function<void(int, int)>& fn) {
    Secs s{};
    for (int round = 0; round < 2; ++round) {
      ::unlink(to.c_str());
      int src = Open(from, O_RDONLY), dst = Open(to, O_RDWR | O_CREAT | O_TRUNC);
      s = Time([&] { fn(src, dst); });
      ::close(src);
      ::close(dst);
    }
    Report(what, size, 0, s);
  };
  convert("plain copy (pread/pwrite 256 KiB)", plainPath, copyPath, [&](int src, int dst) {
    std::string buf(256 * 1024, '\0');
    for (int64_t off = 0; off < size; off += static_cast<int64_t>(buf.size())) {
      ssize_t n = ::pread(src, buf.data(), buf.size(), off);
      if (n <= 0 || ::pwrite(dst, buf.data(), static_cast<size_t>(n), off) != n) Die("copy");
    }
  });
  convert("EncryptFile (plain to encrypted)", plainPath, encPath, [&](int src, int dst) {
    auto r = cf.EncryptFile(src, dst);
    if (!r.ok() || !*r) Die("EncryptFile " + r.message());
  });
  convert("DecryptFile (encrypted to plain)", encPath, backPath, [&](int src, int dst) {
    auto r = cf.DecryptFile(src, dst);
    if (!r.ok() || !*r) Die("DecryptFile " + r.message());
  });
  ::unlink(copyPath.c_str());
  ::unlink(backPath.c_str());

  // 1 MiB requests over the whole file, aligned and 5 bytes off alignment.
  const int64_t requests = static_cast<int64_t>(passes) * sizeMiB;
  const int64_t bytes = requests * kMiB;
  int plain = Open(plainPath, O_RDWR), enc = Open(encPath, O_RDWR);
  auto each = [&](int64_t shift, const std::function<void(int64_t)>& fn) {
    return Time([&] {
      for (int p = 0; p < passes; ++p)
        for (int64_t off = 0; off + shift + kMiB <= size; off += kMiB) fn(off + shift);
    });
  };
  std::string buf(kMiB, '\0');
  Report("pread 1 MiB (plain file)", bytes, requests, each(0, [&](int64_t off) {
           if (::pread(plain, buf.data(), kMiB, off) != kMiB) Die("pread");
         }));
  Report("CryptoFile::Read 1 MiB", bytes, requests, each(0, [&](int64_t off) {
           auto r = cf.Read(enc, off, kMiB);
           if (!r.ok() || static_cast<int64_t>(r->size()) != kMiB) Die("Read " + r.message());
         }));
  Report("CryptoFile::Read 1 MiB, unaligned", bytes, requests, each(5, [&](int64_t off) {
           auto r = cf.Read(enc, off, kMiB);
           if (!r.ok() || static_cast<int64_t>(r->size()) != kMiB) Die("Read " + r.message());
         }));
  // As the server reads: deciphered in place in a buffer kept for the next request.
  for (int64_t shift : {0, 5}) {
    Report(shift ? "CryptoFile::ReadInto 1 MiB, unaligned" : "CryptoFile::ReadInto 1 MiB", bytes,
           requests, each(shift, [&](int64_t off) {
             auto r = cf.ReadInto(enc, off, kMiB, buf.data());
             if (!r.ok() || static_cast<int64_t>(*r) != kMiB) Die("ReadInto " + r.message());
           }));
  }
  Report("pwrite 1 MiB (plain file)", bytes, requests, each(0, [&](int64_t off) {
           if (::pwrite(plain, chunk.data(), kMiB, off) != kMiB) Die("pwrite");
         }));
  Report("CryptoFile::Write 1 MiB inside", bytes, requests, each(0, [&](int64_t off) {
           auto r = cf.Write(enc, off, chunk);
           if (!r.ok()) Die("Write " + r.message());
         }));
  Report("CryptoFile::Write 1 MiB inside, unaligned", bytes, requests, each(5, [&](int64_t off) {
           auto r = cf.Write(enc, off, chunk);
           if (!r.ok()) Die("Write " + r.message());
         }));
  // Appends: a fresh file grown by 1 MiB requests, twice (the second counts).
  auto appends = [&](const char* what, bool encrypted) {
    const std::string growPath = (dir / "grow").string();
    Secs s{};
    for (int round = 0; round < 2; ++round) {
      ::unlink(growPath.c_str());
      int fd = Open(growPath, O_RDWR | O_CREAT | O_TRUNC);
      if (encrypted && !crypto::CryptoFileHeader().Write(fd, 0).ok()) Die("header");
      s = Time([&] {
        for (int64_t off = 0; off < size; off += kMiB) {
          if (encrypted ? !cf.Write(fd, off, chunk).ok()
                        : ::pwrite(fd, chunk.data(), kMiB, off) != kMiB)
            Die("append");
        }
      });
      ::close(fd);
    }
    ::unlink(growPath.c_str());
    Report(what, size, sizeMiB, s);
  };
  appends("pwrite 1 MiB appends (plain file)", false);
  appends("CryptoFile::Write 1 MiB appends", true);
  ::close(plain);
  ::close(enc);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
