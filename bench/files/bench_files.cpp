// File throughput: R101 reads and W101 writes with 1 MiB requests on one and
// on four connections over one large file, and small-file work (create +
// write 4 KiB + close per second). One table per run puts each figure beside
// its physical limit measured in the same run: a plain loopback TCP stream
// of the same bytes, and `dd` of the same amount into the same folder; and
// the one-connection rows beside a bare lock-step loop of the same pieces
// without the protocol, the bound of one request at a time. Then
// the orvo command's put and get of a file of the same size against the
// orvoserver daemon, beside the in-process R101/W101 figures and, where
// OpenSSH is installed, beside sftp put/get over loopback; and a revision
// copy of the large file beside "cp" followed by "sync" of the copy on the
// same disk. The in-process server also keeps files encrypted at rest for a
// second round of the same reads and writes on an encrypted file, and times
// the one-time switch of the large plain file to the encrypted form and back.
//
// Then the orvofs mount (when /dev/fuse is there and -mount-size is not 0):
// a sequential write and read of one file with dd in 1 MiB blocks through
// the mount, beside the whole-file transfer of "orvo put" and "orvo get"
// (PutFile, GetFile) and beside a local folder; and tar extraction of
// 10000 small files into the mount, beside one "orvo put" per file and a
// local folder.
//
//   bench_files [-size MIB] [-files N] [-mount-size MIB] [-level warn|info|trace] [-keep] [-bulk] [-nodaemon] [-rounds N]
//   bench_files -orvo-only [-size MIB] [-rounds N]
//   bench_files -revision-only [-size MIB]
//   bench_files -mount-only [-mount-size MIB] [-bulk] [-rounds N]
//   bench_files -endec-only [-size MIB] [-rounds N]
//   bench_files -conns PLAIN,TLS
//   bench_files -target HOST:PORT -user ID -mac MAC [-from ADDRESS] ...
//
// Without -target it runs the server in-process on a MariaDB of its own
// (started in the build tree, stopped at the end) and a scratch store in the
// temporary folder; -bulk leaves out the small files, -nodaemon the daemon
// and sftp; -rounds N takes the best of N runs of each orvo command and of
// N alternating rounds of the plain and encrypted W101/R101 rows, and
// -orvo-only measures nothing but the orvo rows and the one-connection
// W101/R101 they are set against; -mount-only runs the mount figures alone,
// where -rounds N takes the best of N alternating rounds of orvo put/get and
// dd through the mount; -endec-only runs the plain and encrypted W101/R101
// rows alone.
// -conns holds that many idle plain and TLS connections to the
// in-process server (from a helper process) and prints the server's resident
// memory per connection. With -target it works on a running server as the
// given user (password on standard input) in the folder "bench_files" of the
// device folder, which it removes at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include "bench/common/proc.h"
#include "client/files.h"
#include "client/login.h"
#include "lumet/alloc.h"
#include "lumet/cmdline.h"
#include "lumet/log.h"
#include "orvoserver/apps.h"
#include "orvoserver/listener.h"
#include "orvoserver/startup.h"
#include "orvoserver/testing/fixtures.h"
#include "revision/store.h"
#include "orvoserver/testing/server_process.h"
#include "testsupport/test_database.h"
#include "util/hex.h"
#include "util/run.h"

#ifndef ORVOFS_BIN
#define ORVOFS_BIN "orvofs"
#endif

namespace {

namespace fs = std::filesystem;
using bench::RaiseFileLimit;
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

// A listening socket on a free loopback port, its address in sa.
int LoopbackListener(sockaddr_in& sa, const char* what) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 16) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    Die(what);
  return lfd;
}

// The same bytes over plain loopback TCP, n streams of total/n each, written
// and read in kChunk pieces.
double RawTCP(int64_t total, int n) {
  sockaddr_in sa{};
  const int lfd = LoopbackListener(sa, "raw TCP listener");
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

// The process's CPU time so far (user and system, every thread).
double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Each connection writes (or reads) its own slice of the file in kChunk
// requests through its own handle, with inFlight requests sent ahead of
// their replies (1: each waits for the reply before it).
double Transfer(std::vector<Conn>& conns, const std::string& path, int64_t total, bool write,
                size_t inFlight = 1, double* cpu = nullptr) {
  std::string data(static_cast<size_t>(kChunk), '\0');
  std::mt19937_64 gen(42);
  for (auto& ch : data) ch = static_cast<char>(gen());
  int n = static_cast<int>(conns.size());
  int64_t each = total / n;
  std::vector<int64_t> handles(conns.size());
  for (int i = 0; i < n; ++i)
    handles[i] = Must(conns[i].f->OpenFile(path, {.readonly = !write, .existOnly = true}), "O101");
  const double cpu0 = cpu ? CpuSeconds() : 0;
  double secs = Parallel(n, [&](int i) {
    Files& f = *conns[i].f;
    std::deque<int32_t> counts;  // of the requests in flight
    auto receive = [&] {
      const int32_t count = counts.front();
      counts.pop_front();
      if (write) {
        auto w = f.ReceiveWrite();
        if (!w.ok() || *w != count) Die("W101: " + w.message());
      } else {
        auto r = f.ReceiveRead();
        if (!r.ok() || static_cast<int32_t>(r->size()) != count)
          Die("R101 short or failed: " + r.message());
      }
    };
    int64_t from = each * i, to = from + each;
    for (int64_t off = from; off < to; off += kChunk) {
      int32_t count = static_cast<int32_t>(std::min<int64_t>(kChunk, to - off));
      if (counts.size() == inFlight) receive();
      Must(write ? f.PostWrite(handles[i], off, std::string_view(data.data(), count), count)
                 : f.PostRead(handles[i], off, count),
           write ? "W101" : "R101");
      counts.push_back(count);
    }
    while (!counts.empty()) receive();
  });
  // Of the transfer alone: the closes after it may flush the file.
  if (cpu) *cpu = CpuSeconds() - cpu0;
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

// Seconds of `dd` writing total bytes of zeros in kChunk blocks into a new
// file in dir (removed after), or of the same writes made here when there is
// no dd.
double Dd(const fs::path& dir, int64_t total) {
  const fs::path out = dir / "dd.bin";
  const std::string cmd = "dd if=/dev/zero of='" + out.string() + "' bs=" +
                          std::to_string(kChunk) + " count=" + std::to_string(total / kChunk) +
                          " status=none 2>/dev/null";
  auto t0 = Clock::now();
  int rc = std::system(cmd.c_str());
  double secs = Seconds(t0);
  std::error_code ec;
  fs::remove(out, ec);
  if (rc == 0) return secs;
  Die("dd failed: " + cmd);
}

// The bound of one connection's lock step, without the protocol: a bare
// loop over loopback TCP that does what one R101 or W101 must do for each
// kChunk, no more. Reads: a small request, then pread of the piece from a
// file of the folder and one send of it. Writes: the piece sent, then
// received whole and written into a new file with pwrite, then a small
// reply. Neither side starts a piece before the one before is answered.
double LockStep(const fs::path& dir, int64_t total, bool write) {
  const fs::path path = dir / "lockstep.bin";
  int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) Die("lock-step file");
  std::string piece(static_cast<size_t>(kChunk), 'x');
  if (!write)
    for (int64_t off = 0; off < total; off += kChunk)
      if (::pwrite(file, piece.data(), piece.size(), off) != kChunk) Die("lock-step file");
  sockaddr_in sa{};
  const int lfd = LoopbackListener(sa, "lock-step listener");
  auto exact = [](int fd, char* b, size_t n, bool out) {
    while (n > 0) {
      ssize_t k = out ? ::send(fd, b, n, MSG_NOSIGNAL) : ::recv(fd, b, n, 0);
      if (k <= 0) Die("lock-step transfer");
      b += k;
      n -= static_cast<size_t>(k);
    }
  };
  const int64_t pieces = total / kChunk;
  std::thread server([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    std::string buf(static_cast<size_t>(kChunk), '\0');
    char small[64];
    for (int64_t i = 0; i < pieces; ++i) {
      if (write) {
        exact(fd, buf.data(), buf.size(), false);
        if (::pwrite(file, buf.data(), buf.size(), i * kChunk) != kChunk) Die("lock-step pwrite");
        exact(fd, small, sizeof small, true);
      } else {
        exact(fd, small, sizeof small, false);
        if (::pread(file, buf.data(), buf.size(), i * kChunk) != kChunk) Die("lock-step pread");
        exact(fd, buf.data(), buf.size(), true);
      }
    }
    ::close(fd);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Die("lock-step connect");
  char small[64] = {};
  auto t0 = Clock::now();
  for (int64_t i = 0; i < pieces; ++i) {
    if (write) {
      exact(fd, piece.data(), piece.size(), true);
      exact(fd, small, sizeof small, false);
    } else {
      exact(fd, small, sizeof small, true);
      exact(fd, piece.data(), piece.size(), false);
    }
  }
  double secs = Seconds(t0);
  server.join();
  ::close(fd);
  ::close(lfd);
  ::close(file);
  std::error_code ec;
  fs::remove(path, ec);
  return secs;
}

// Runs a program to its end with the given standard input; its exit status.
int RunProgram(const std::vector<std::string>& args, const std::string& input) {
  int in[2];
  if (::pipe(in) != 0) Die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A file of size pseudo-random bytes for the transfers.
void MakeFile(const fs::path& p, int64_t size) {
  std::string data(static_cast<size_t>(kChunk), '\0');
  std::mt19937_64 gen(7);
  std::ofstream out(p, std::ios::binary);
  for (int64_t done = 0; done < size; done += kChunk) {
    for (size_t k = 0; k < data.size(); k += 8) {
      uint64_t v = gen();
      std::memcpy(data.data() + k, &v, 8);
    }
    out.write(data.data(), static_cast<std::streamsize>(std::min<int64_t>(kChunk, size - done)));
  }
  if (!out) Die("cannot write " + p.string());
}

bool SameFiles(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::string bx(1 << 20, '\0'), by(1 << 20, '\0');
  for (;;) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount() || std::memcmp(bx.data(), by.data(), x.gcount()) != 0) return false;
    if (x.gcount() == 0) return true;
  }
}

// The orvo command's put and get of a size-byte file against the orvoserver
// daemon (a process of its own on the same MariaDB, at its default log
// level), and sftp's beside it. Each figure is the best of `rounds` runs;
// `fixed` is the best time of "orvo stat" of the file, the start, login and
// logout every command pays whatever it moves.
struct Beside {
  double orvoPut = 0, orvoGet = 0, fixed = 0;
  double small1 = 0, small4 = 0;  // small files/s on 1 and 4 connections to the daemon
  std::optional<double> sftpPut, sftpGet;
  std::string sftpNote;
};

Beside OrvoAndSftp(const testsupport::ServerSettings& mariadb, const fs::path& scratch,
                   int64_t size, int rounds, bool sftp) {
  Beside b;
  auto sp = Must(orvo::testing::ServerProcess::Create(
                     {.name = "bench_files_daemon", .startKeyManager = true, .dbServer = &mariadb}),
                 "daemon");
  auto& db = sp->database().db();
  const std::string mac = "b0-00-00-00-00-02";
  int64_t user = orvo::testing::AddUser(db, "benchd", "benchd-pw");
  orvo::testing::AllowDevice(db, user, orvo::testing::AddDevice(db, "127.0.0.1", mac));
  sp->WriteConfig(orvo::testing::ServerProcess::DefaultConfig());
  Must(sp->Launch(), "daemon launch");

  const fs::path local = scratch / "orvo_src.bin";
  MakeFile(local, size);
  const std::vector<std::string> base = {ORVO_BIN, "-server", "127.0.0.1:" + std::to_string(sp->port()),
                                         "-user", "benchd", "-mac", mac};
  auto orvo = [&](std::vector<std::string> more) {
    auto args = base;
    args.insert(args.end(), more.begin(), more.end());
    auto t0 = Clock::now();
    if (int rc = RunProgram(args, "benchd-pw\n"); rc != 0)
      Die("orvo " + more[0] + " exited with " + std::to_string(rc) + ", see " + sp->root());
    return Seconds(t0);
  };
  const fs::path down = scratch / "orvo_down";
  fs::create_directories(down);
  b.orvoPut = b.orvoGet = b.fixed = 1e9;
  for (int i = 0; i < rounds; ++i) {
    b.orvoPut = std::min(b.orvoPut, orvo({"put", local.string(), "big.bin"}));
    b.orvoGet = std::min(b.orvoGet, orvo({"get", "big.bin", down.string()}));
    if (!SameFiles(local, down / "big.bin")) Die("orvo get brought back other bytes");
    fs::remove(down / "big.bin");
    b.fixed = std::min(b.fixed, orvo({"stat", "big.bin"}));
  }
  fs::remove_all(down);
  {
    // Small files against the daemon at its default log level.
    Target d;
    d.conn.port = sp->port();
    d.login.user = "benchd";
    d.login.password = "benchd-pw";
    d.login.mac = mac;
    std::vector<Conn> one, four;
    one.push_back(Connect(d));
    for (int i = 0; i < 4; ++i) four.push_back(Connect(d));
    Must(one[0].f->CreateDirectory("small"), "C101");
    b.small1 = SmallFiles(one, "small", 3, 20000);
    b.small4 = SmallFiles(four, "small", 3, 20000);
    Must(one[0].f->Delete("small"), "D101");
  }
  (void)sp->Stop();
  if (!sftp) {
    fs::remove(local);
    return b;
  }

  // sftp over loopback, with the same file into the same scratch folder.
  const std::string cmd = std::string("bash '") + SFTP_BESIDE + "' '" + local.string() + "' '" +
                          scratch.string() + "' 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out;
  char line[512];
  while (pipe && std::fgets(line, sizeof line, pipe)) out += line;
  if (pipe) ::pclose(pipe);
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("put ", 0) == 0) b.sftpPut = std::stod(l.substr(4));
    else if (l.rfind("get ", 0) == 0) b.sftpGet = std::stod(l.substr(4));
    else if (!l.empty()) b.sftpNote += (b.sftpNote.empty() ? "" : "; ") + l;
  }
  fs::remove(local);
  return b;
}

// Turns the wish for encrypted files on or off (the global property).
using WantEncrypted = std::function<void(bool)>;

// The time of the first read of a file whose form does not match the wish:
// the switch of the whole file, and one small read.
double SwitchTime(Files& f, const std::string& path) {
  int64_t h = Must(f.OpenFile(path, {.readonly = true}), "O101");
  auto t0 = Clock::now();
  auto r = f.ReadFile(h, 0, 1);
  double secs = Seconds(t0);
  if (!r.ok() || r->size() != 1) Die("R101 after the switch: " + r.message());
  Must(f.Close(h), "C201");
  return secs;
}

// Only what the orvo rows need: W101 and R101 on one in-process connection
// and the orvo command against the daemon, each the best of `rounds` runs,
// taken in turns.
void OrvoReport(int64_t size, const Target& t, const std::function<Beside(int)>& beside,
                int rounds) {
  std::printf("bench_files: the orvo command against the daemon beside W101/R101 in-process, "
              "%lld MiB, best of %d\n",
              static_cast<long long>(size >> 20), rounds);
  std::vector<Conn> one;
  one.push_back(Connect(t));
  Files& f = *one[0].f;
  (void)f.Delete("bench_files");
  Must(f.CreateDirectory("bench_files"), "C101");
  const std::string path = "bench_files/big.bin";
  double w = 1e9, r = 1e9;
  for (int i = 0; i < rounds; ++i) {
    // Into a new file each time, as the full report's W101 and orvo put.
    (void)f.Delete(path);
    Must(f.Close(Must(f.OpenFile(path, {.existOnly = false}), "O101 create")), "C201");
    w = std::min(w, Transfer(one, path, size, true));
    r = std::min(r, Transfer(one, path, size, false));
  }
  Must(f.CreateDirectory("bench_files/small"), "C101");
  std::vector<Conn> four;
  for (int i = 0; i < 4; ++i) four.push_back(Connect(t));
  const double small1 = SmallFiles(one, "bench_files/small", 3, 20000);
  const double small4 = SmallFiles(four, "bench_files/small", 3, 20000);
  Must(f.Delete("bench_files"), "D101");
  one.clear();
  four.clear();
  Beside b = beside(rounds);
  std::printf("%-22s %9.0f MB/s\n%-22s %9.0f MB/s\n", "W101 in-process", MBps(size, w),
              "R101 in-process", MBps(size, r));
  std::printf("%-22s %9.0f MB/s %8.2f   (÷ W101 in-process)\n", "orvo put",
              MBps(size, b.orvoPut), w / b.orvoPut);
  std::printf("%-22s %9.0f MB/s %8.2f   (÷ R101 in-process)\n", "orvo get",
              MBps(size, b.orvoGet), r / b.orvoGet);
  std::printf("%-22s %9.3f s    (orvo stat: start, login, one request, logout)\n",
              "orvo fixed cost", b.fixed);
  std::printf("%-22s %9.0f files/s %13.0f files/s   (1 and 4 connections)\n",
              "small files in-proc", small1, small4);
  std::printf("%-22s %9.0f files/s %5.2f %6.0f files/s %5.2f   (÷ in-process)\n",
              "small files, daemon", b.small1, b.small1 / small1, b.small4, b.small4 / small4);
}


// The plain and encrypted W101/R101 rows alone, in `rounds` alternating
// rounds, best of each: short enough to repeat and to profile. Beside each
// figure, the CPU time of client and server together per MiB, of the same
// best run: on few processors that, not the wire, sets the pace.
void EndecReport(int64_t size, const Target& t, const WantEncrypted& want, int rounds) {
  std::printf("bench_files: plain and encrypted W101/R101, %lld MiB file, %d KiB requests\n",
              static_cast<long long>(size >> 20), kChunk >> 10);
  std::vector<Conn> one, four;
  one.push_back(Connect(t));
  for (int i = 0; i < 4; ++i) four.push_back(Connect(t));
  Files& f = *one[0].f;
  (void)f.Delete("bench_files");
  Must(f.CreateDirectory("bench_files"), "C101");
  struct Best {
    double secs = 1e9, cpu = 0;
  };
  struct Row {
    const char* name;
    std::string path;
    bool encrypted, write;
    Best one{}, four{};
  };
  Row rows[] = {{"W101 plain", "bench_files/big.bin", false, true},
                {"R101 plain", "bench_files/big.bin", false, false},
                {"W101 encrypted", "bench_files/encrypted.bin", true, true},
                {"R101 encrypted", "bench_files/encrypted.bin", true, false}};
  for (const Row& row : rows) {
    if (!row.write) continue;
    want(row.encrypted);
    Must(f.Close(Must(f.OpenFile(row.path, {.existOnly = false}), "O101 create")), "C201");
  }
  auto run = [&](Best& b, std::vector<Conn>& conns, const Row& row) {
    double cpu = 0;
    const double secs = Transfer(conns, row.path, size, row.write, 1, &cpu);
    if (secs < b.secs) b = {secs, cpu};
  };
  for (int i = 0; i < rounds; ++i) {
    for (Row& row : rows) {
      want(row.encrypted);
      run(row.one, one, row);
      run(row.four, four, row);
    }
  }
  std::printf("%-16s %10s %6s %7s %12s %6s %7s   (best of %d alternating rounds)\n", "",
              "1 conn", "/plain", "cpu", "4 conns", "/plain", "cpu", rounds);
  const double mib = static_cast<double>(size >> 20);
  for (const Row& row : rows) {
    const Row& plain = rows[row.write ? 0 : 1];
    std::printf("%-16s %5.0f MB/s %6.2f %4.0f us %7.0f MB/s %6.2f %4.0f us   (cpu per MiB)\n",
                row.name, MBps(size, row.one.secs), plain.one.secs / row.one.secs,
                row.one.cpu / mib * 1e6, MBps(size, row.four.secs),
                plain.four.secs / row.four.secs, row.four.cpu / mib * 1e6);
  }
  want(false);
  Must(f.Delete("bench_files"), "D101");
}

void Report(int64_t size, const Target& t, const char* where, const fs::path* folder,
            const std::function<std::optional<Beside>()>& beside, bool bulkOnly,
            const WantEncrypted& want = {}, int rounds = 1) {
  std::printf("bench_files: %s, %lld MiB file, %d KiB requests\n", where,
              static_cast<long long>(size >> 20), kChunk >> 10);
  std::vector<Conn> one, four;
  one.push_back(Connect(t));
  for (int i = 0; i < 4; ++i) four.push_back(Connect(t));
  Files& f = *one[0].f;
  if (want) want(false);
  (void)f.Delete("bench_files");
  Must(f.CreateDirectory("bench_files"), "C101");
  const std::string path = "bench_files/big.bin";

  struct Row {
    const char* name;
    double secs1 = 1e9, secs4 = 1e9;
  };
  auto best = [](double& secs, double again) { secs = std::min(secs, again); };
  Row raw{"raw TCP loopback"}, w{"W101 write"}, r{"R101 read"};
  // The same with the next request sent before the reply to the one before
  // (as orvo put and get do): the wire and the client overlap the server's
  // file work.
  Row w2{"W101, 2 in flight"}, r2{"R101, 2 in flight"};
  Row bareW{"bare lock-step write"}, bareR{"bare lock-step read"};
  std::optional<double> dd;
  // Each round measures the limits and the transfers in turn, the writes
  // into a new file as dd's; the best of each figure counts.
  for (int i = 0; i < rounds; ++i) {
    best(raw.secs1, RawTCP(size, 1));
    best(raw.secs4, RawTCP(size, 4));
    // The same amount into a new file of the folder the server writes in.
    if (folder) {
      dd = std::min(dd.value_or(1e9), Dd(*folder, size));
      best(bareW.secs1, LockStep(*folder, size, true));
      best(bareR.secs1, LockStep(*folder, size, false));
    }
    (void)f.Delete(path);
    Must(f.Close(Must(f.OpenFile(path, {.existOnly = false}), "O101 create")), "C201");
    best(w.secs1, Transfer(one, path, size, true));
    best(w.secs4, Transfer(four, path, size, true));
    best(r.secs1, Transfer(one, path, size, false));
    best(r.secs4, Transfer(four, path, size, false));
    best(w2.secs1, Transfer(one, path, size, true, 2));
    best(w2.secs4, Transfer(four, path, size, true, 2));
    best(r2.secs1, Transfer(one, path, size, false, 2));
    best(r2.secs4, Transfer(four, path, size, false, 2));
  }
  auto attrs = Must(f.GetFileAttributes(path), "MAC5");
  if (attrs.size != size) Die("file size after the writes: " + std::to_string(attrs.size));
  // The limit of a write: the slower of the wire and the disk.
  const double wlimit1 = dd ? std::max(raw.secs1, *dd) : raw.secs1;
  const double wlimit4 = dd ? std::max(raw.secs4, *dd) : raw.secs4;

  std::printf("%-22s %14s %8s %14s %8s   (best of %d rounds)\n", "", "1 connection", "/limit",
              "4 connections", "/limit", rounds);
  std::printf("%-22s %9.0f MB/s %8s %9.0f MB/s %8s\n", raw.name, MBps(size, raw.secs1), "-",
              MBps(size, raw.secs4), "-");
  if (dd)
    std::printf("%-22s %9.0f MB/s %8s %14s %8s\n", "dd into the store", MBps(size, *dd), "-", "",
                "");
  std::printf("%-22s %9.0f MB/s %8.2f %9.0f MB/s %8.2f   (limit: %s)\n", w.name,
              MBps(size, w.secs1), wlimit1 / w.secs1, MBps(size, w.secs4), wlimit4 / w.secs4,
              dd ? "the slower of raw TCP and dd" : "raw TCP");
  std::printf("%-22s %9.0f MB/s %8.2f %9.0f MB/s %8.2f   (limit: raw TCP)\n", r.name,
              MBps(size, r.secs1), raw.secs1 / r.secs1, MBps(size, r.secs4), raw.secs4 / r.secs4);
  if (folder) {
    // What one request at a time can reach at all: the rows above ÷ these
    // show the protocol's own cost.
    std::printf("%-22s %9.0f MB/s %8s %14s %8s   (W101 1 connection ÷ this: %.2f)\n",
                bareW.name, MBps(size, bareW.secs1), "", "", "", bareW.secs1 / w.secs1);
    std::printf("%-22s %9.0f MB/s %8s %14s %8s   (R101 1 connection ÷ this: %.2f)\n",
                bareR.name, MBps(size, bareR.secs1), "", "", "", bareR.secs1 / r.secs1);
  }
  std::printf("%-22s %9.0f MB/s %8.2f %9.0f MB/s %8.2f\n", w2.name, MBps(size, w2.secs1),
              wlimit1 / w2.secs1, MBps(size, w2.secs4), wlimit4 / w2.secs4);
  std::printf("%-22s %9.0f MB/s %8.2f %9.0f MB/s %8.2f\n", r2.name, MBps(size, r2.secs1),
              raw.secs1 / r2.secs1, MBps(size, r2.secs4), raw.secs4 / r2.secs4);
  if (want) {
    // The same requests on a file kept encrypted, against the plain rows.
    want(true);
    const std::string enc = "bench_files/encrypted.bin";
    int64_t he = Must(f.OpenFile(enc, {.existOnly = false}), "O101 create encrypted");
    Must(f.Close(he), "C201");
    Row ew{"W101 encrypted", Transfer(one, enc, size, true), Transfer(four, enc, size, true)};
    Row er{"R101 encrypted", Transfer(one, enc, size, false), Transfer(four, enc, size, false)};
    // A row on four connections lasts some tens of milliseconds, so one
    // disturbance moves a single figure by a third: further rounds alternate
    // plain and encrypted and keep the best of each.
    Row pw = w, pr = r;
    for (int i = 1; i < rounds; ++i) {
      want(false);
      best(pw.secs1, Transfer(one, path, size, true));
      best(pw.secs4, Transfer(four, path, size, true));
      best(pr.secs1, Transfer(one, path, size, false));
      best(pr.secs4, Transfer(four, path, size, false));
      want(true);
      best(ew.secs1, Transfer(one, enc, size, true));
      best(ew.secs4, Transfer(four, enc, size, true));
      best(er.secs1, Transfer(one, enc, size, false));
      best(er.secs4, Transfer(four, enc, size, false));
    }
    if (Must(f.GetFileAttributes(enc), "MAC5").size != size) Die("encrypted file size");
    std::printf("%-22s %14s %8s %14s %8s   (best of %d alternating rounds)\n", "", "1 connection",
                "/plain", "4 connections", "/plain", rounds);
    pw.name = "W101 plain";
    pr.name = "R101 plain";
    if (rounds > 1)
      for (const Row* row : {&pw, &pr})
        std::printf("%-22s %9.0f MB/s %8s %9.0f MB/s\n", row->name, MBps(size, row->secs1), "",
                    MBps(size, row->secs4));
    for (auto [row, plain] : {std::pair{&ew, &pw}, std::pair{&er, &pr}})
      std::printf("%-22s %9.0f MB/s %8.2f %9.0f MB/s %8.2f\n", row->name, MBps(size, row->secs1),
                  plain->secs1 / row->secs1, MBps(size, row->secs4), plain->secs4 / row->secs4);
    // The plain file switches on its next read, and back once the wish is off.
    double toEnc = SwitchTime(f, path);
    want(false);
    double toPlain = SwitchTime(f, path);
    std::printf("%-22s %9.0f MB/s to encrypted %9.0f MB/s to plain   (one-time switch of %lld MiB)\n",
                "switch", MBps(size, toEnc), MBps(size, toPlain), static_cast<long long>(size >> 20));
  }

  double smallIn1 = 0, smallIn4 = 0;
  if (!bulkOnly) {
    Must(f.CreateDirectory("bench_files/small"), "C101");
    smallIn1 = SmallFiles(one, "bench_files/small", 3, 20000);
    smallIn4 = SmallFiles(four, "bench_files/small", 3, 20000);
    std::printf("%-22s %9.0f files/s %13.0f files/s   (O101 create + W101 4 KiB + C201)\n",
                "small files", smallIn1, smallIn4);
  }
  Must(f.Delete("bench_files"), "D101");
  one.clear();
  four.clear();

  if (!beside) return;
  auto b = beside();
  if (!b) return;
  std::printf("%-22s %14s %8s   (the orvo command against the daemon)\n", "", "",
              "/in-proc");
  std::printf("%-22s %9.0f MB/s %8.2f   (÷ W101 in-process, 1 connection)\n", "orvo put",
              MBps(size, b->orvoPut), w.secs1 / b->orvoPut);
  std::printf("%-22s %9.0f MB/s %8.2f   (÷ R101 in-process, 1 connection)\n", "orvo get",
              MBps(size, b->orvoGet), r.secs1 / b->orvoGet);
  std::printf("%-22s %9.3f s    %8s   (orvo stat: start, login, one request, logout)\n",
              "orvo fixed cost", b->fixed, "");
  if (smallIn1 > 0)
    std::printf("%-22s %9.0f files/s %5.2f %6.0f files/s %5.2f   (daemon at info ÷ in-process)\n",
                "small files, daemon", b->small1, b->small1 / smallIn1, b->small4,
                b->small4 / smallIn4);
  if (b->sftpPut && b->sftpGet) {
    std::printf("%-22s %9.0f MB/s %8.2f   (orvo put ÷ sftp put)\n", "sftp put",
                MBps(size, *b->sftpPut), *b->sftpPut / b->orvoPut);
    std::printf("%-22s %9.0f MB/s %8.2f   (orvo get ÷ sftp get)\n", "sftp get",
                MBps(size, *b->sftpGet), *b->sftpGet / b->orvoGet);
  } else {
    std::printf("%-22s %s\n", "sftp", b->sftpNote.empty() ? "no figures" : b->sftpNote.c_str());
  }
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    Die(std::string("connect: ") + std::strerror(errno));
  return fd;
}

// The helper process of -conns: opens n connections to port (TLS ones when
// tls), says "ready" and holds them until its standard input closes.
int HoldConnections(int port, int n, bool tls) {
  RaiseFileLimit();
  SSL_CTX* ctx = tls ? SSL_CTX_new(TLS_client_method()) : nullptr;
  std::vector<int> fds;
  std::vector<SSL*> ssls;
  for (int i = 0; i < n; ++i) {
    int fd = ConnectLoopback(port);
    fds.push_back(fd);
    if (!tls) continue;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) Die("TLS handshake " + std::to_string(i));
    ssls.push_back(ssl);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

int64_t RssKiB() { return bench::ReadProcFigures().rssKiB; }

int LiveConnections(orvo::Server& server) {
  int n = 0;
  server.liveSessions.ForEach([&](orvo::session&) { ++n; });
  return n;
}

// Holds n idle connections from a helper process and answers the server's
// resident memory they cost, per connection, in KiB.
double RssPerConnection(orvo::Server& server, int port, int n, bool tls) {
  const int before = LiveConnections(server);
  const int64_t rss0 = RssKiB();
  int toChild[2], fromChild[2];
  // Close-on-exec, or the helper would hold its own input open.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) Die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    std::string p = std::to_string(port), k = std::to_string(n);
    const char* argv[] = {"/proc/self/exe", "-hold", p.c_str(), k.c_str(), tls ? "tls" : "plain",
                          nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  char buf[16] = {};
  if (::read(fromChild[0], buf, sizeof buf - 1) <= 0) Die("the connection helper failed");
  // Every connection has its session (and a TLS one its handshake) now; let
  // the last threads settle.
  while (LiveConnections(server) < before + n) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t rss1 = RssKiB();
  ::close(toChild[1]);
  ::close(fromChild[0]);
  ::waitpid(pid, nullptr, 0);
  while (LiveConnections(server) > before) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return static_cast<double>(rss1 - rss0) / n;
}

void ReportConnections(orvo::Server& server, int plainPort, int plain, int tlsPort, int tls) {
  std::printf("bench_files: idle connections held, the server's resident memory per connection "
              "(open-file limit %llu)\n",
              static_cast<unsigned long long>(RaiseFileLimit()));
  // TLS first: threads that end leave their stacks cached for the next ones,
  // which would hide part of the second figure; 1000 cached stacks spread
  // over the plain connections are a small error, the other way round a
  // large one.
  if (tls > 0) {
    double kib = RssPerConnection(server, tlsPort, tls, true);
    std::printf("%-22s %6d held %8.1f KiB/connection   (goal <= 150)\n", "TLS", tls, kib);
  }
  if (plain > 0) {
    double kib = RssPerConnection(server, plainPort, plain, false);
    std::printf("%-22s %6d held %8.1f KiB/connection   (goal <= 100)\n", "plain", plain, kib);
  }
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

// Runs a shell command line with its arguments as $1, $2, ...; the wall
// time.
double Shell(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto t0 = Clock::now();
  auto r = util::Run(argv);
  double secs = Seconds(t0);
  if (!r.ok() || r->status != 0) Die(script + ": " + (r.ok() ? r->err : r.message()));
  return secs;
}

// orvofs on mountpoint as the target's user, in the foreground; stopped by
// fusermount3 -u.
class OrvofsMount {
 public:
  OrvofsMount(const Target& t, const fs::path& scratch) : dir_((scratch / "mnt").string()) {
    fs::create_directories(dir_);
    std::string pw = (scratch / "pw").string();
    {
      std::FILE* f = std::fopen(pw.c_str(), "w");
      std::fprintf(f, "%s\n", t.login.password.c_str());
      std::fclose(f);
    }
    std::vector<std::string> args = {ORVOFS_BIN, "-f", "-server",
                                     t.conn.host + ":" + std::to_string(t.conn.port), "-user",
                                     t.login.user, "-mac", t.login.mac, "-pw-file", pw, dir_};
    if (!t.conn.bindAddress.empty()) {
      args.insert(args.end() - 1, "-from");
      args.insert(args.end() - 1, t.conn.bindAddress);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string log = (scratch / "orvofs.log").string();
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out);
    auto limit = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      struct statfs sf {};
      if (::statfs(dir_.c_str(), &sf) == 0 && sf.f_type == 0x65735546) break;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_ || Clock::now() > limit)
        Die("orvofs did not mount, see " + log);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~OrvofsMount() {
    (void)util::Run({"fusermount3", "-u", dir_});
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

void MountReport(int64_t size, const Target& t, const fs::path& scratch, bool bulkOnly, int rounds) {
  std::printf("\nbench_files: orvofs mount, %lld MiB file, dd with 1 MiB blocks, best of %d\n",
              static_cast<long long>(size >> 20), rounds);
  const fs::path local = scratch / "local";
  fs::create_directories(local);
  const std::string src = (local / "src.bin").string();
  Shell("head -c \"$2\" /dev/urandom > \"$1\"", {src, std::to_string(size)});

  Conn c = Connect(t);
  (void)c.f->Delete("bench_mount");
  Must(c.f->CreateDirectory("bench_mount"), "C101");
  OrvofsMount m(t, scratch);
  const std::string mdir = m.dir() + "/bench_mount";

  // orvo put / get: the whole-file transfers of the orvo command, in turn
  // with dd through the mount, each into a new file; the best of each. The
  // rounds take turns at which goes first, as the machine's state (memory
  // the first one has made ready) favours one order. Each write starts
  // with no dirty pages on the machine: the one that came second would
  // otherwise meet the kernel's dirty limit (the source file and the first
  // one's gigabyte) and run at the disk's speed.
  const std::string ddWrite = "dd if=\"$1\" of=\"$2\" bs=1M conv=fsync status=none";
  const std::string ddRead = "dd if=\"$1\" of=/dev/null bs=1M status=none";
  double put = 1e9, get = 1e9, mw = 1e9, mr = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const std::string n = std::to_string(i);
    double p = 0, g = 0, w = 0, r = 0;
    auto orvoTurn = [&] {
      Shell("sync", {});
      int fd = ::open(src.c_str(), O_RDONLY);
      auto t0 = Clock::now();
      Must(orvo::client::PutFile(*c.f, fd, "bench_mount/put" + n + ".bin", size), "put");
      p = Seconds(t0);
      ::close(fd);
      fd = ::open("/dev/null", O_WRONLY);
      t0 = Clock::now();
      Must(orvo::client::GetFile(*c.f, "bench_mount/put" + n + ".bin", fd), "get");
      g = Seconds(t0);
      ::close(fd);
    };
    auto mountTurn = [&] {
      Shell("sync", {});
      w = Shell(ddWrite, {src, mdir + "/dd" + n + ".bin"});
      r = Shell(ddRead, {mdir + "/dd" + n + ".bin"});
    };
    if (i % 2 == 0) {
      orvoTurn();
      mountTurn();
    } else {
      mountTurn();
      orvoTurn();
    }
    put = std::min(put, p);
    get = std::min(get, g);
    mw = std::min(mw, w);
    mr = std::min(mr, r);
    if (rounds > 1)
      std::printf("  round %d (%s first): put %.0f, mount write %.0f; get %.0f, mount read %.0f MB/s\n",
                  i + 1, i % 2 == 0 ? "orvo" : "mount", MBps(size, p), MBps(size, w), MBps(size, g),
                  MBps(size, r));
    if (i + 1 < rounds) {
      Must(c.f->Delete("bench_mount/put" + n + ".bin"), "D101");
      Must(c.f->Delete("bench_mount/dd" + n + ".bin"), "D101");
    }
  }
  double lw = Shell(ddWrite, {src, (local / "dd.bin").string()});
  Shell("sync; echo 1 > /proc/sys/vm/drop_caches 2>/dev/null || true", {});
  double lr = Shell(ddRead, {(local / "dd.bin").string()});

  std::printf("%-26s %12s %12s\n", "", "write", "read");
  std::printf("%-26s %7.0f MB/s %7.0f MB/s\n", "orvo put / get", MBps(size, put), MBps(size, get));
  std::printf("%-26s %7.0f MB/s %7.0f MB/s\n", "mount (dd bs=1M)", MBps(size, mw), MBps(size, mr));
  std::printf("%-26s %7.0f MB/s %7.0f MB/s\n", "local folder (dd bs=1M)", MBps(size, lw), MBps(size, lr));
  std::printf("%-26s %12.2f %12.2f   (goal: at least 0.70)\n", "mount / orvo", put / mw, get / mr);
  if (bulkOnly) {
    Must(c.f->Delete("bench_mount"), "D101");
    return;
  }

  // 10000 small files: tar extraction, and one orvo put per file.
  constexpr int kFiles = 10000;
  const fs::path tree = scratch / "tree";
  std::mt19937_64 gen(5);
  std::string buf(16384, '\0');
  for (auto& ch : buf) ch = static_cast<char>(gen());
  for (int i = 0; i < kFiles; ++i) {
    fs::path p = tree / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i));
    if (i < 100) fs::create_directories(p.parent_path());
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(buf.data(), 1, 512 + gen() % 8192, f);
    std::fclose(f);
  }
  const std::string tarball = (scratch / "tree.tar").string();
  Shell("tar -C \"$1\" -cf \"$2\" .", {tree.string(), tarball});
  const std::string extract = "mkdir -p \"$2\" && tar -C \"$2\" -xf \"$1\"";
  double tm = Shell(extract, {tarball, mdir + "/tree"});
  double tl = Shell(extract + " && sync", {tarball, (local / "tree").string()});
  auto t0 = Clock::now();
  Must(c.f->CreateDirectory("bench_mount/put"), "C101");
  for (int d = 0; d < 100; ++d) Must(c.f->CreateDirectory("bench_mount/put/d" + std::to_string(d)), "C101");
  for (int i = 0; i < kFiles; ++i) {
    std::string rel = "d" + std::to_string(i % 100) + "/f" + std::to_string(i);
    int in = ::open((tree / rel).c_str(), O_RDONLY);
    Must(orvo::client::PutFile(*c.f, in, "bench_mount/put/" + rel), "put " + rel);
    ::close(in);
  }
  double tp = Seconds(t0);
  std::printf("%-26s %7.0f files/s (%.1f s)\n", "orvo put, file by file", kFiles / tp, tp);
  std::printf("%-26s %7.0f files/s (%.1f s)\n", "mount (tar -x)", kFiles / tm, tm);
  std::printf("%-26s %7.0f files/s (%.1f s)\n", "local folder (tar -x)", kFiles / tl, tl);
  Must(c.f->Delete("bench_mount"), "D101");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  lumet::KeepLargeBuffersInHeap();  // as orvoserver and orvo do
  if (argc == 5 && std::string(argv[1]) == "-hold")
    return HoldConnections(std::stoi(argv[2]), std::stoi(argv[3]), std::string(argv[4]) == "tls");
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
    Report(size, t, ("server " + target).c_str(), nullptr, nullptr, cl.Has("-bulk"));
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
  const testsupport::ServerSettings* mariadbSettings = &settings;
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
  if (cl.Has("-conns")) {  // all from one address, beyond the shipped limits
    RaiseFileLimit();
    o.maxConnections = 0;
    o.maxConnectionsPerAddress = 0;
  }
  orvo::Listener listener(server, o);
  Must(listener.Open(), "listen");
  std::thread serve([&] { (void)listener.Serve(); });

  if (cl.Has("-conns")) {
    const std::string counts = cl.Get("-conns");
    const auto comma = counts.find(',');
    const int plain = std::stoi(counts.substr(0, comma));
    const int tls = comma == std::string::npos ? 0 : std::stoi(counts.substr(comma + 1));
    // A throw-away certificate for the TLS port.
    const std::string cert = (scratch / "tls.crt").string(), key = (scratch / "tls.key").string();
    const std::string req = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                            "-keyout '" + key + "' -out '" + cert + "' 2>/dev/null";
    if (std::system(req.c_str()) != 0) Die("openssl req failed");
    orvo::ListenerOptions to = o;
    to.ssl = true;
    to.ssl_cert_file = cert;
    to.ssl_pkey_file = key;
    orvo::Listener tlsListener(server, to);
    Must(tlsListener.Open(), "listen TLS");
    std::thread serveTls([&] { (void)tlsListener.Serve(); });
    ReportConnections(server, listener.boundPort(), plain, tlsListener.boundPort(), tls);
    tlsListener.Stop();
    serveTls.join();
    listener.Stop();
    serve.join();
    if (!cl.Has("-keep")) fs::remove_all(scratch);
    return 0;
  }

  t.conn.port = listener.boundPort();
  t.login.user = "bench";
  t.login.password = "bench-pw";
  t.login.mac = mac;
  // Encryption at rest, wanted or not as the round asks.
  lumet::globalprops::Props props;
  props.Set("file_encryption_key", util::HexEncode(std::string(32, 'k')));
  server.props = &props;
  auto& e = server.cfg.serverside_encryption;
  e.use_serverside_encryption = true;
  e.encrypt_method = "AES256";
  e.temp_path = (scratch / "switching").string();
  if (!orvo::setUpFileEncryption(server)) Die("file encryption");
  std::string where = "in-process server (log level " + level + "), store " + scratch.string();
  const fs::path store = scratch / "store";
  const int rounds = cl.Has("-rounds") ? std::max(1, std::stoi(cl.Get("-rounds"))) : 1;
  if (cl.Has("-orvo-only")) {
    props.SetBool("file_encryption", false);
    OrvoReport(size, t,
               [&](int n) { return OrvoAndSftp(*mariadbSettings, scratch, size, n, false); },
               rounds);
    listener.Stop();
    serve.join();
    if (!cl.Has("-keep")) fs::remove_all(scratch);
    return 0;
  }
  if (cl.Has("-endec-only")) {
    EndecReport(size, t, [&](bool on) { props.SetBool("file_encryption", on); }, rounds);
    listener.Stop();
    serve.join();
    if (!cl.Has("-keep")) fs::remove_all(scratch);
    return 0;
  }
  std::function<std::optional<Beside>()> beside;
  if (!cl.Has("-nodaemon"))
    beside = [&]() -> std::optional<Beside> {
      return OrvoAndSftp(*mariadbSettings, scratch, size, rounds, true);
    };
  if (!cl.Has("-mount-only")) {
    Report(size, t, where.c_str(), &store, beside, cl.Has("-bulk"),
           [&](bool on) { props.SetBool("file_encryption", on); }, rounds);
    RevisionCopy(scratch / "store", size);
  }
  int64_t mountSize = (cl.Has("-mount-size") ? std::stoll(cl.Get("-mount-size")) : 1024) << 20;
  if (mountSize > 0 && ::access("/dev/fuse", R_OK | W_OK) == 0)
    MountReport(mountSize, t, scratch, cl.Has("-bulk"), rounds);
  else
    std::printf("bench_files: no mount figures (-mount-size 0 or no /dev/fuse)\n");

  listener.Stop();
  serve.join();
  if (!cl.Has("-keep")) fs::remove_all(scratch);
  return 0;
}
