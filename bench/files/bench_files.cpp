// File throughput: R101 reads and W101 writes with 1 MiB requests on one and
// on four connections over one large file, beside a plain loopback TCP
// stream of the same bytes in the same run (the limit of this path), and
// small-file work: create + write 4 KiB + close per second; and a revision
// copy of the large file beside "cp" followed by "sync" of the copy on the
// same disk.
//
//   bench_files [-size MIB] [-files N] [-level warn|info|trace] [-keep]
//   bench_files -revision-only [-size MIB]
//   bench_files -target HOST:PORT -user ID -mac MAC [-from ADDRESS] ...
//
// Without -target it runs the server in-process on a MariaDB of its own
// (started in the build tree, stopped at the end) and a scratch store in the
// temporary folder. With -target it works on a running server as the given
// user (password on standard input) in the folder "bench_files" of the
// device folder, which it removes at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include "client/files.h"
#include "client/login.h"
#include "lumet/alloc.h"
#include "lumet/cmdline.h"
#include "lumet/log.h"
#include "orvoserver/apps.h"
#include "orvoserver/listener.h"
#include "orvoserver/testing/fixtures.h"
#include "revision/store.h"
#include "testsupport/test_database.h"
#include "util/run.h"

namespace {

namespace fs = std::filesystem;
using orvo::client::Files;
using orvo::client::kChunk;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}
double MBps(int64_t bytes, double secs) { return static_cast<double>(bytes) / secs / 1e6; }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_files: %s\n", what.c_str());
  std::exit(1);
}

// Runs fn(i) on n threads at once and answers the wall time of the slowest.
double Parallel(int n, const std::function<void(int)>& fn) {
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) ts.emplace_back(fn, i);
  for (auto& t : ts) t.join();
  return Seconds(t0);
}

// The same bytes over plain loopback TCP, n streams of total/n each, written
// and read in kChunk pieces.
double RawTCP(int64_t total, int n) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 16) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    Die("raw TCP listener");
  int64_t each = total / n;
  std::string out(static_cast<size_t>(kChunk), 'x');
  double secs = Parallel(2 * n, [&](int i) {
    std::string buf(static_cast<size_t>(kChunk), '\0');
    if (i < n) {  // readers
      int fd = ::accept(lfd, nullptr, nullptr);
      int64_t got = 0;
      while (got < each) {
        ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
        if (k <= 0) Die("raw TCP read");
        got += k;
      }
      ::close(fd);
      return;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Die("raw TCP connect");
    for (int64_t sent = 0; sent < each;) {
      ssize_t k = ::send(fd, out.data(), static_cast<size_t>(std::min<int64_t>(kChunk, each - sent)),
                         MSG_NOSIGNAL);
      if (k <= 0) Die("raw TCP write");
      sent += k;
    }
    ::shutdown(fd, SHUT_WR);
    char c;
    (void)::recv(fd, &c, 1, 0);  // until the reader closes
    ::close(fd);
  });
  ::close(lfd);
  return secs;
}

struct Target {
  orvo::client::Options conn;
  orvo::client::LoginOptions login;
  orvo::client::Process process{"tsorvo", orvo::DefaultAgentHash()};
};

// One logged-in connection with its own registered session.
struct Conn {
  std::unique_ptr<orvo::client::Client> c;
  std::unique_ptr<Files> f;
};

Conn Connect(const Target& t) {
  auto c = orvo::client::Client::Connect(t.conn);
  if (!c.ok()) Die("connect: " + c.message());
  auto sid = orvo::client::LoginAndRegister(**c, t.login);
  if (!sid.ok()) Die("login: " + sid.message());
  Conn out{std::move(*c), nullptr};
  out.f = std::make_unique<Files>(*out.c, *sid, t.process);
  return out;
}

template <class T>
T Must(lumet::Result<T> r, const std::string& what) {
  if (!r.ok()) Die(what + ": " + r.message());
  return std::move(*r);
}
void Must(const lumet::Status& st, const std::string& what) {
  if (!st.ok()) Die(what + ": " + st.message());
}

// Each connection writes (or reads) its own slice of the file in kChunk
// requests through its own handle.
double Transfer(std::vector<Conn>& conns, const std::string& path, int64_t total, bool write) {
  std::string data(static_cast<size_t>(kChunk), '\0');
  std::mt19937_64 gen(42);
  for (auto& ch : data) ch = static_cast<char>(gen());
  int n = static_cast<int>(conns.size());
  int64_t each = total / n;
  std::vector<int64_t> handles(conns.size());
  for (int i = 0; i < n; ++i)
    handles[i] = Must(conns[i].f->OpenFile(path, {.readonly = !write, .existOnly = true}), "O101");
  double secs = Parallel(n, [&](int i) {
    Files& f = *conns[i].f;
    int64_t from = each * i, to = from + each;
    for (int64_t off = from; off < to; off += kChunk) {
      int32_t count = static_cast<int32_t>(std::min<int64_t>(kChunk, to - off));
      if (write) {
        auto w = f.WriteFile(handles[i], off, std::string_view(data.data(), count));
        if (!w.ok() || *w != count) Die("W101: " + w.message());
      } else {
        auto r = f.ReadFile(handles[i], off, count);
        if (!r.ok() || static_cast<int32_t>(r->size()) != count)
          Die("R101 short or failed: " + r.message());
      }
    }
  });
  for (int i = 0; i < n; ++i) Must(conns[i].f->Close(handles[i]), "C201");
  return secs;
}

// create + write 4 KiB + close, n connections for the given time.
double SmallFiles(std::vector<Conn>& conns, const std::string& dir, double seconds, int maxFiles) {
  const std::string data(4096, 's');
  std::atomic<int> made{0};
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  double secs = Parallel(static_cast<int>(conns.size()), [&](int i) {
    Files& f = *conns[i].f;
    for (int k = 0; Clock::now() < deadline && made < maxFiles; ++k) {
      std::string path = dir + "/c" + std::to_string(i) + "_" + std::to_string(k);
      int64_t h = Must(f.OpenFile(path, {.existOnly = false}), "O101 " + path);
      auto w = f.WriteFile(h, 0, data);
      if (!w.ok() || *w != 4096) Die("W101 " + path + ": " + w.message());
      Must(f.Close(h, 0, 4096), "C201");
      ++made;
    }
  });
  return made / secs;
}

void Report(int64_t size, const Target& t, const char* where) {
  std::printf("bench_files: %s, %lld MiB file, %d KiB requests\n", where,
              static_cast<long long>(size >> 20), kChunk >> 10);
  std::vector<Conn> one, four;
  one.push_back(Connect(t));
  for (int i = 0; i < 4; ++i) four.push_back(Connect(t));
  Files& f = *one[0].f;
  (void)f.Delete("bench_files");
  Must(f.CreateDirectory("bench_files"), "C101");
  const std::string path = "bench_files/big.bin";
  int64_t h = Must(f.OpenFile(path, {.existOnly = false}), "O101 create");
  Must(f.Close(h), "C201");

  struct Row {
    const char* name;
    double secs1, secs4;
  };
  Row raw{"raw TCP loopback", RawTCP(size, 1), RawTCP(size, 4)};
  Row w{"W101 write", Transfer(one, path, size, true), Transfer(four, path, size, true)};
  Row r{"R101 read", Transfer(one, path, size, false), Transfer(four, path, size, false)};
  auto attrs = Must(f.GetFileAttributes(path), "MAC5");
  if (attrs.size != size) Die("file size after the writes: " + std::to_string(attrs.size));

  std::printf("%-18s %14s %8s %14s %8s\n", "", "1 connection", "/raw", "4 connections", "/raw");
  for (const Row* row : {&raw, &w, &r})
    std::printf("%-18s %9.0f MB/s %8.2f %9.0f MB/s %8.2f\n", row->name, MBps(size, row->secs1),
                raw.secs1 / row->secs1, MBps(size, row->secs4), raw.secs4 / row->secs4);

  Must(f.CreateDirectory("bench_files/small"), "C101");
  double fps1 = SmallFiles(one, "bench_files/small", 3, 20000);
  double fps4 = SmallFiles(four, "bench_files/small", 3, 20000);
  std::printf("%-18s %9.0f files/s %13.0f files/s   (O101 create + W101 4 KiB + C201)\n",
              "small files", fps1, fps4);
  Must(f.Delete("bench_files"), "D101");
}

// A revision copy (copy, fsync, rename, fsync of the directory) of a file
// of the given size against "cp" and "sync FILE" of the same file in the
// same directory tree; best of three runs each, taken in turns.
void RevisionCopy(const fs::path& store, int64_t size) {
  const fs::path dev = store / "127.0.0.1_b0-00-00-00-00-02";
  fs::create_directories(dev);
  const fs::path src = dev / "big.bin";
  {
    std::string data(static_cast<size_t>(kChunk), '\0');
    std::mt19937_64 gen(7);
    FILE* out = std::fopen(src.c_str(), "wb");
    if (!out) Die("cannot write " + src.string());
    for (int64_t done = 0; done < size; done += kChunk) {
      for (auto& ch : data) ch = static_cast<char>(gen());
      std::fwrite(data.data(), 1, data.size(), out);
    }
    std::fclose(out);
    Must(util::Run({"sync", src.string()}).status(), "sync");
  }
  const fs::path revRoot = store.parent_path() / "rev";
  const orvo::revision::Roots roots{store.string(), revRoot.string()};
  orvo::revision::CopyStore copies(lumet::RealClock());
  double bestCp = 1e9, bestRev = 1e9;
  for (int run = 0; run < 3; ++run) {
    const fs::path cpDst = dev / "big.cp";
    auto t0 = Clock::now();
    auto cp = util::Run({"cp", src.string(), cpDst.string()});
    auto sy = util::Run({"sync", cpDst.string()});
    if (!cp.ok() || cp->status != 0 || !sy.ok() || sy->status != 0) Die("cp + sync");
    bestCp = std::min(bestCp, Seconds(t0));
    fs::remove(cpDst);

    fs::remove_all(revRoot);
    t0 = Clock::now();
    copies.makeRevisionFile(roots, src.string(), nullptr);
    bestRev = std::min(bestRev, Seconds(t0));
    int64_t copied = 0;
    for (const auto& e : fs::recursive_directory_iterator(revRoot))
      if (e.is_regular_file()) copied += static_cast<int64_t>(e.file_size());
    if (copied != size) Die("revision copy has " + std::to_string(copied) + " bytes");
  }
  fs::remove_all(revRoot);
  fs::remove(src);
  std::printf("%-18s %9.0f MB/s %7.3f s\n", "cp + sync", MBps(size, bestCp), bestCp);
  std::printf("%-18s %9.0f MB/s %7.3f s  %.2fx of cp + sync (goal <= 1.5x)\n", "revision copy",
              MBps(size, bestRev), bestRev, bestRev / bestCp);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  lumet::KeepLargeBuffersInHeap();  // as orvoserver and orvo do
  auto cl = lumet::NewCmdLine(argc, argv);
  int64_t size = (cl.Has("-size") ? std::stoll(cl.Get("-size")) : 256) << 20;
  if (size < 4 * kChunk) Die("-size must be at least 4 MiB");
  size -= size % (4 * kChunk);

  Target t;
  if (cl.Has("-target")) {
    std::string target = cl.Get("-target");
    auto colon = target.rfind(':');
    if (colon == std::string::npos) Die("-target HOST:PORT");
    t.conn.host = target.substr(0, colon);
    t.conn.port = std::stoi(target.substr(colon + 1));
    t.conn.bindAddress = cl.Get("-from");
    t.login.user = cl.Get("-user");
    t.login.mac = cl.Get("-mac");
    if (t.login.user.empty() || t.login.mac.empty()) Die("-target needs -user and -mac");
    if (!std::getline(std::cin, t.login.password)) Die("no password on standard input");
    Report(size, t, ("server " + target).c_str());
    return 0;
  }

  std::string level = cl.Has("-level") ? cl.Get("-level") : "warn";
  auto scratch = fs::temp_directory_path() / ("bench_files_" + std::to_string(::getpid()));
  fs::create_directories(scratch / "store");
  lumet::InitLog((scratch / "logs").string(), lumet::LevelFlagsFor(level) & ~lumet::kLogEchoBit, 0,
                 true);
  if (cl.Has("-revision-only")) {
    std::printf("bench_files: revision copy of a %lld MiB file in %s\n",
                static_cast<long long>(size >> 20), scratch.c_str());
    RevisionCopy(scratch / "store", size);
    fs::remove_all(scratch);
    return 0;
  }

  testsupport::PrivateServer mariadb(testsupport::BuildStateDir("bench_files_mariadb"));
  Must(mariadb.Start(), "MariaDB");
  auto settings = Must(mariadb.Settings(), "MariaDB settings");
  auto tdb = Must(testsupport::TestDatabase::Create({.server = &settings}), "test database");
  auto& db = tdb->db();

  orvo::Server server;
  server.db = &db;
  orvo::EventLog events(server);
  orvo::Accounts accounts(db, events);
  server.events = &events;
  server.accounts = &accounts;
  server.cfg.box_orvo.mode = "secu";
  server.cfg.server.service_path = (scratch / "store").string();
  int64_t user = orvo::testing::AddUser(db, "bench", "bench-pw");
  const std::string mac = "b0-00-00-00-00-01";
  orvo::testing::AllowDevice(db, user, orvo::testing::AddDevice(db, "127.0.0.1", mac));

  orvo::ListenerOptions o;
  o.port = 0;
  o.address = "127.0.0.1";
  orvo::Listener listener(server, o);
  Must(listener.Open(), "listen");
  std::thread serve([&] { (void)listener.Serve(); });

  t.conn.port = listener.boundPort();
  t.login.user = "bench";
  t.login.password = "bench-pw";
  t.login.mac = mac;
  std::string where = "in-process server (log level " + level + "), store " + scratch.string();
  Report(size, t, where.c_str());
  RevisionCopy(scratch / "store", size);

  listener.Stop();
  serve.join();
  if (!cl.Has("-keep")) fs::remove_all(scratch);
  return 0;
}
