#include "client/orvo/cli.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "client/files.h"
#include "client/login.h"
#include "client/orvo/cli_setup.h"

#ifndef ORVO_AGENT_HASH
#define ORVO_AGENT_HASH ""
#endif

namespace orvo::cli {

using client::Files;
using lumet::Result;
using lumet::Status;

namespace {

// Flags: every one is "-name" or "--name"; those with a value take the next
// argument or "=value". "--" ends the flags.
const std::map<std::string, bool> kFlags = {
    {"server", true}, {"user", true},    {"mac", true},  {"from", true},
    {"tls", false},   {"ca", true},      {"insecure", false},
    {"process", true}, {"process-hash", true}, {"machine", true},
    {"l", false},     {"r", false},      {"f", false},   {"s", false},  {"help", false},
    {"totp", false},  {"png", true},     {"device-type", true}, {"client-version", true},
};

struct Args {
  std::vector<std::string> pos;
  std::map<std::string, std::string> flags;
  bool Has(const std::string& n) const { return flags.count(n) != 0; }
  std::string Get(const std::string& n, const char* env = nullptr,
                  const std::string& dflt = "") const {
    if (auto it = flags.find(n); it != flags.end()) return it->second;
    if (env) {
      const char* v = std::getenv(env);
      if (v && *v) return v;
    }
    return dflt;
  }
};

Result<Args> Parse(const std::vector<std::string>& args) {
  Args a;
  bool flagsDone = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (flagsDone || s.size() < 2 || s[0] != '-') {
      a.pos.push_back(s);
      continue;
    }
    if (s == "--") {
      flagsDone = true;
      continue;
    }
    std::string name = s.substr(s[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = kFlags.find(name);
    if (it == kFlags.end()) return Status::Errorf("unknown flag {}", s);
    if (!it->second) {
      if (value) return Status::Errorf("flag -{} takes no value", name);
      a.flags[name] = "1";
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Status::Errorf("flag -{} needs a value", name);
      value = args[++i];
    }
    a.flags[name] = *value;
  }
  return a;
}

constexpr const char* kUsage =
    "Usage: orvo [flags] COMMAND [ARGS]\n"
    "\n"
    "Commands (paths are client paths inside the device folder):\n"
    "  ls [DIR] [-l]          list a directory (\".\" by default); -l with type, size, time\n"
    "  stat PATH              show an entry's status\n"
    "  get REMOTE [LOCAL|-]   download a file (to its name here, or to standard output)\n"
    "  put LOCAL [REMOTE]     upload a file (replacing REMOTE when it exists)\n"
    "  rm PATH [-r]           remove a file; -r also removes a directory tree\n"
    "  mv OLD NEW [-f]        move or rename; -f replaces an existing NEW\n"
    "  mkdir DIR              create a directory\n"
    "  truncate PATH SIZE     cut a file to SIZE bytes, or extend it with zero bytes\n"
    "  ln [-s] TARGET LINK    hard link LINK to the file TARGET; -s makes a symbolic\n"
    "                         link whose target text is TARGET as given\n"
    "  readlink PATH          show the target text of a symbolic link\n"
    "  df                     space of the server's storage\n"
    "  revisions PATH         revision copies: of a directory, its subdirectories (\"/\")\n"
    "                         and each file that has copies; of a file, its copies\n"
    "  restore COPY           put a copy (PATH.<17 digits>) back in place of PATH,\n"
    "                         keeping PATH's current content as a new copy\n"
    "  update [DIR]           download the client package the server offers (into DIR)\n"
    "  totp-setup [-png FILE] enrol a TOTP second factor: shows its secret and QR code\n"
    "  totp-confirm           confirm the enrolled secret\n"
    "  integrity-check        ask the server to check its installed files (no login)\n"
    "\n"
    "Flags:\n"
    "  -server HOST:PORT      server address ($ORVO_SERVER, default 127.0.0.1:10080)\n"
    "  -user ID               user to log in as ($ORVO_USER)\n"
    "  -mac MAC               this device's registered MAC address ($ORVO_MAC)\n"
    "  -from ADDRESS          local address to connect from\n"
    "  -tls -ca FILE          TLS; the server's certificate must chain to FILE and\n"
    "                         name HOST of -server\n"
    "  -tls -insecure         TLS without verifying the server (unsafe)\n"
    "  -process NAME          calling program reported to the server (default tsorvo)\n"
    "  -process-hash HEX      its program hash (default: the genuine agent's)\n"
    "  -machine NAME          host name reported at registration\n"
    "  -totp                  prove the second factor after login (passcode on stdin)\n"
    "  -device-type N         device type reported at registration (default 3, Linux)\n"
    "  -client-version V      client version reported (default 2.2.0)\n"
    "\n"
    "The password is read from standard input (prompted for on a terminal), and\n"
    "with -totp the passcode on the next line.\n";

std::string Human(int64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", v, units[u]);
}

std::string ModeText(uint32_t mode) {
  std::string s(10, '-');
  switch (mode & 0170000) {
    case 0040000: s[0] = 'd'; break;
    case 0120000: s[0] = 'l'; break;
    case 0100000: break;
    default: s[0] = '?';
  }
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i)
    if (mode & (1u << (8 - i))) s[static_cast<size_t>(i + 1)] = rwx[i];
  return s;
}

std::string TimeText(uint32_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Redraws at most ten times a second; only on a terminal and only for
// transfers worth watching.
class ProgressBar {
 public:
  ProgressBar(Io& io, std::string label) : io_(io), label_(std::move(label)) {}
  ~ProgressBar() { Finish(); }

  void Update(int64_t done, int64_t total) {
    if (!io_.errTerminal) return;
    if (!shown_ && std::max(done, total) < kWorthShowing) return;
    auto now = std::chrono::steady_clock::now();
    if (shown_ && now - last_ < std::chrono::milliseconds(100) && done != total) return;
    last_ = now;
    shown_ = true;
    double secs = std::chrono::duration<double>(now - start_).count();
    double rate = secs > 0 ? static_cast<double>(done) / secs / 1e6 : 0;
    if (total > 0) {
      int width = 30;
      int fill = static_cast<int>(static_cast<double>(done) * width / static_cast<double>(total));
      fill = std::min(fill, width);
      io_.err << fmt::format("\r{} {:3d}% [{}{}] {} / {}  {:.1f} MB/s ", label_,
                             static_cast<int>(done * 100 / total), std::string(fill, '#'),
                             std::string(width - fill, ' '), Human(done), Human(total), rate);
    } else {
      io_.err << fmt::format("\r{} {}  {:.1f} MB/s ", label_, Human(done), rate);
    }
    io_.err.flush();
  }
  void Finish() {
    if (shown_) io_.err << "\n";
    shown_ = false;
  }

 private:
  static constexpr int64_t kWorthShowing = 4 << 20;
  Io& io_;
  std::string label_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_{};
};

Result<std::string> ReadPassword(Io& io) {
  std::string line;
  if (io.inTerminal) {
    io.err << "password: " << std::flush;
    termios old{};
    bool quiet = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (quiet) {
      termios t = old;
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      quiet = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0;
    }
    bool got = static_cast<bool>(std::getline(io.in, line));
    if (quiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    io.err << "\n";
    if (!got) return Status::Error("no password given");
  } else if (!std::getline(io.in, line)) {
    return Status::Error("no password on standard input");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return Status::Error("empty password");
  return line;
}

// HOST:PORT with HOST a name or IPv4 address.
Result<client::Options> Endpoint(const std::string& server) {
  client::Options o;
  size_t colon = server.rfind(':');
  std::string host = colon == std::string::npos ? server : server.substr(0, colon);
  if (colon != std::string::npos) {
    char* end = nullptr;
    long port = std::strtol(server.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port < 1 || port > 65535)
      return Status::Errorf("bad server address {}, the port must be 1 to 65535", server);
    o.port = static_cast<int>(port);
  }
  o.serverName = host;  // what the certificate must name
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
    o.host = host;
    return o;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0 || !res)
    return Status::Errorf("fail to resolve {}, {}", host, ::gai_strerror(rc));
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(res);
  o.host = text;
  return o;
}

std::string MachineName() {
  char buf[256] = {};
  return ::gethostname(buf, sizeof buf - 1) == 0 ? buf : "orvo-client";
}

// Where and how to connect: -server, -from, -tls, -ca, -insecure. TLS
// without a CA is said loudly on io.err.
Result<client::Options> ConnectOptions(const Args& a, Io& io) {
  auto ep = Endpoint(a.Get("server", "ORVO_SERVER", "127.0.0.1:10080"));
  if (!ep.ok()) return ep.status();
  client::Options o = *ep;
  o.bindAddress = a.Get("from");
  if (a.Has("tls")) {
    o.tls = true;
    o.caFile = a.Get("ca");
    if (o.caFile.empty() && !a.Has("insecure"))
      return Status::Error("-tls needs -ca FILE to verify the server (or -insecure)");
    if (o.caFile.empty())
      io.err << "orvo: WARNING: -insecure: the server's certificate is NOT verified; anyone "
                "between this machine and the server can read and change this session, "
                "password included. Give -ca FILE instead.\n";
  }
  return o;
}

// -device-type (default 3, this Linux client) and -client-version.
Status ApplyDeviceFlags(const Args& a, client::LoginOptions& lo) {
  std::string type = a.Get("device-type", nullptr, "3");
  char* end = nullptr;
  long v = std::strtol(type.c_str(), &end, 10);
  if (type.empty() || *end != '\0' || v < 0 || v > 32767)
    return Status::Errorf("bad device type {}, give 0 to 32767", type);
  lo.deviceType = static_cast<int16_t>(v);
  lo.clientVersion = a.Get("client-version", nullptr, lo.clientVersion);
  return Status::OK();
}

// A logged-in, registered connection; unregisters and logs out when it goes.
class Session {
 public:
  static Result<std::unique_ptr<Session>> Open(const Args& a, Io& io) {
    // The login's key pair is made while the password is read and the
    // connection set up.
    client::PrepareSecurityKey();
    auto co = ConnectOptions(a, io);
    if (!co.ok()) return co.status();
    client::Options o = *co;
    client::LoginOptions lo;
    lo.user = a.Get("user", "ORVO_USER");
    lo.mac = a.Get("mac", "ORVO_MAC");
    lo.machineName = a.Get("machine", nullptr, MachineName());
    if (lo.user.empty()) return Status::Error("no user, give -user ID or set $ORVO_USER");
    if (lo.mac.empty()) return Status::Error("no MAC address, give -mac MAC or set $ORVO_MAC");
    if (auto st = ApplyDeviceFlags(a, lo); !st.ok()) return st;
    auto pw = ReadPassword(io);
    if (!pw.ok()) return pw.status();
    lo.password = std::move(*pw);
    std::string passcode;
    if (a.Has("totp")) {
      auto p = ReadPasscode(io);
      if (!p.ok()) return p.status();
      passcode = std::move(*p);
    }

    auto c = client::Client::Connect(o);
    if (!c.ok()) return c.status();
    std::unique_ptr<Session> s(new Session(std::move(*c), lo));
    auto sid = a.Has("totp") ? LoginWithPasscode(*s->client_, lo, passcode)
                             : client::LoginAndRegister(*s->client_, lo);
    std::fill(lo.password.begin(), lo.password.end(), '\0');
    if (!sid.ok()) return sid.status().Wrap(fmt::format("fail to log in as {}", lo.user));
    s->sessionID_ = *sid;
    client::Process p{a.Get("process", nullptr, "tsorvo"),
                      a.Get("process-hash", nullptr, ORVO_AGENT_HASH)};
    s->files_ = std::make_unique<Files>(*s->client_, s->sessionID_, p);
    return s;
  }
  ~Session() {
    if (!sessionID_.empty()) (void)client::UnregisterAndLogout(*client_, sessionID_, user_, mac_);
  }
  Files& files() { return *files_; }

 private:
  Session(std::unique_ptr<client::Client> c, const client::LoginOptions& lo)
      : client_(std::move(c)), user_(lo.user), mac_(lo.mac) {}
  std::unique_ptr<client::Client> client_;
  std::string user_, mac_, sessionID_;
  std::unique_ptr<Files> files_;
};

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

struct Command {
  const char* name;
  size_t minArgs, maxArgs;
  int (*run)(Files& f, const Args& a, Io& io);
  // Checks the arguments before anyone is logged in; none when null.
  Status (*check)(const Args& a) = nullptr;
};

int Failed(Io& io, const char* cmd, const Status& st) {
  io.err << "orvo " << cmd << ": " << st.message() << "\n";
  return kExitFailure;
}

int Ls(Files& f, const Args& a, Io& io) {
  std::string dir = a.pos.size() > 1 ? a.pos[1] : ".";
  auto names = f.List(dir);
  if (!names.ok()) return Failed(io, "ls", names.status().Wrap(fmt::format("fail to list '{}'", dir)));
  for (const auto& n : *names) {
    if (!a.Has("l")) {
      io.out << n << "\n";
      continue;
    }
    auto st = f.GetFileAttributes(Join(dir, n));
    if (!st.ok()) {
      io.out << fmt::format("{:10} {:>12} {:19} {}\n", "?", "?", "?", n);
      continue;
    }
    io.out << fmt::format("{} {:>12} {} {}{}\n", ModeText(st->mode), st->size,
                          TimeText(st->mtime), n, st->IsDirectory() ? "/" : "");
  }
  return kExitOK;
}

int Stat(Files& f, const Args& a, Io& io) {
  const std::string& path = a.pos[1];
  auto st = f.GetFileAttributes(path);
  if (!st.ok()) return Failed(io, "stat", st.status().Wrap(fmt::format("fail to stat '{}'", path)));
  auto info = f.GetFileInformation(path);
  const char* type = st->IsDirectory() ? "directory" : st->IsLink() ? "symbolic link" : "file";
  io.out << "path:      " << path << "\n"
         << "type:      " << type << "\n"
         << "size:      " << st->size << " (" << Human(st->size) << ")\n"
         << fmt::format("mode:      {:04o} {}\n", st->mode & 07777, ModeText(st->mode))
         << "modified:  " << TimeText(st->mtime) << "\n"
         << "accessed:  " << TimeText(st->atime) << "\n"
         << "changed:   " << TimeText(st->ctime) << "\n"
         << "inode:     " << st->inode << "  links: " << st->links << "  uid: " << st->uid
         << "  gid: " << st->gid << "\n";
  if (info.ok())
    io.out << "attribute: "
           << (info->attribute == -1 ? std::string("none") : std::to_string(info->attribute))
           << "\n";
  return kExitOK;
}

int Get(Files& f, const Args& a, Io& io) {
  const std::string& remote = a.pos[1];
  std::string local = a.pos.size() > 2 ? a.pos[2] : client::BaseOf(remote);
  if (local == "-") {
    io.out.flush();
    ProgressBar bar(io, "get");
    auto n = client::GetFile(f, remote, STDOUT_FILENO,
                             [&](int64_t d, int64_t t) { bar.Update(d, t); });
    if (!n.ok()) return Failed(io, "get", n.status());
    return kExitOK;
  }
  if (std::filesystem::is_directory(local)) local = Join(local, client::BaseOf(remote));
  // Into a neighbour first, so a failed download leaves an existing file be.
  std::string part = local + ".orvo-part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return Failed(io, "get", Status::Errorf("fail to create {}, {}", part, std::strerror(errno)));
  auto start = std::chrono::steady_clock::now();
  ProgressBar bar(io, "get " + client::BaseOf(remote));
  auto n = client::GetFile(f, remote, fd, [&](int64_t d, int64_t t) { bar.Update(d, t); });
  bar.Finish();
  bool closed = ::close(fd) == 0;
  if (!n.ok() || !closed || ::rename(part.c_str(), local.c_str()) != 0) {
    Status st = !n.ok() ? n.status() : Status::Errorf("fail to write {}, {}", local, std::strerror(errno));
    ::unlink(part.c_str());
    return Failed(io, "get", st);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  io.out << fmt::format("{} -> {} ({} bytes, {:.1f} MB/s)\n", remote, local, *n,
                        secs > 0 ? static_cast<double>(*n) / secs / 1e6 : 0.0);
  return kExitOK;
}

int Put(Files& f, const Args& a, Io& io) {
  const std::string& local = a.pos[1];
  std::string remote = a.pos.size() > 2 ? a.pos[2] : client::BaseOf(local);
  int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Failed(io, "put", Status::Errorf("fail to open {}, {}", local, std::strerror(errno)));
  struct stat sb {};
  ::fstat(fd, &sb);
  if (S_ISDIR(sb.st_mode)) {
    ::close(fd);
    return Failed(io, "put", Status::Errorf("{} is a directory", local));
  }
  // Into a remote directory under the local name, like cp.
  if (remote == "." || remote.back() == '/') {
    remote = Join(remote, client::BaseOf(local));
  } else if (auto st = f.GetFileInformation(remote); st.ok() && st->directory) {
    remote = Join(remote, client::BaseOf(local));
  }
  auto start = std::chrono::steady_clock::now();
  ProgressBar bar(io, "put " + client::BaseOf(local));
  Status st = client::PutFile(f, fd, remote, sb.st_size,
                              [&](int64_t d, int64_t t) { bar.Update(d, t); });
  bar.Finish();
  ::close(fd);
  if (!st.ok()) return Failed(io, "put", st);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  io.out << fmt::format("{} -> {} ({} bytes, {:.1f} MB/s)\n", local, remote,
                        static_cast<int64_t>(sb.st_size),
                        secs > 0 ? static_cast<double>(sb.st_size) / secs / 1e6 : 0.0);
  return kExitOK;
}

int Rm(Files& f, const Args& a, Io& io) {
  const std::string& path = a.pos[1];
  auto st = f.GetFileAttributes(path);
  if (!st.ok()) return Failed(io, "rm", st.status().Wrap(fmt::format("fail to remove '{}'", path)));
  // The server removes whole trees; ask for -r like rm does.
  if (st->IsDirectory() && !a.Has("r"))
    return Failed(io, "rm", Status::Errorf("'{}' is a directory, give -r to remove the tree", path));
  if (auto d = f.Delete(path); !d.ok())
    return Failed(io, "rm", d.Wrap(fmt::format("fail to remove '{}'", path)));
  return kExitOK;
}

int Mv(Files& f, const Args& a, Io& io) {
  if (auto st = f.Move(a.pos[1], a.pos[2], {.replaceExist = a.Has("f")}); !st.ok())
    return Failed(io, "mv", st.Wrap(fmt::format("fail to move '{}' to '{}'", a.pos[1], a.pos[2])));
  return kExitOK;
}

int Mkdir(Files& f, const Args& a, Io& io) {
  if (auto st = f.CreateDirectory(a.pos[1]); !st.ok())
    return Failed(io, "mkdir", st.Wrap(fmt::format("fail to create directory '{}'", a.pos[1])));
  return kExitOK;
}

int Revisions(Files& f, const Args& a, Io& io) {
  const std::string& path = a.pos[1];
  auto names = f.Revisions(path);
  if (!names.ok())
    return Failed(io, "revisions",
                  names.status().Wrap(fmt::format("fail to list revisions of '{}'", path)));
  for (const auto& n : *names) io.out << n << "\n";
  return kExitOK;
}

int Restore(Files& f, const Args& a, Io& io) {
  if (auto st = f.RestoreRevision(a.pos[1]); !st.ok())
    return Failed(io, "restore", st.Wrap(fmt::format("fail to restore '{}'", a.pos[1])));
  return kExitOK;
}

// A byte count as a person writes it: decimal digits only.
Result<int64_t> ParseSize(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || text[0] == '+')
    return Status::Errorf("invalid size '{}'", text);
  return v;
}

Status CheckTruncate(const Args& a) { return ParseSize(a.pos[2]).status(); }

int Truncate(Files& f, const Args& a, Io& io) {
  const int64_t size = *ParseSize(a.pos[2]);
  if (auto st = f.Truncate(a.pos[1], size); !st.ok())
    return Failed(io, "truncate",
                  st.Wrap(fmt::format("fail to truncate '{}' to {} bytes", a.pos[1], size)));
  return kExitOK;
}

int Ln(Files& f, const Args& a, Io& io) {
  const bool symbolic = a.Has("s");
  Status st = symbolic ? f.SymLink(a.pos[1], a.pos[2]) : f.HardLink(a.pos[1], a.pos[2]);
  if (!st.ok())
    return Failed(io, "ln",
                  st.Wrap(fmt::format("fail to make {} link '{}' to '{}'",
                                      symbolic ? "symbolic" : "hard", a.pos[2], a.pos[1])));
  return kExitOK;
}

int ReadLink(Files& f, const Args& a, Io& io) {
  auto text = f.ReadSymLink(a.pos[1]);
  if (!text.ok())
    return Failed(io, "readlink",
                  text.status().Wrap(fmt::format("fail to read link '{}'", a.pos[1])));
  io.out << *text << "\n";
  return kExitOK;
}

int Df(Files& f, const Args& a, Io& io) {
  auto s = f.GetSizeInfo(".");
  if (!s.ok()) return Failed(io, "df", s.status().Wrap("fail to get size info"));
  auto m = f.GetStorageSize();
  io.out << fmt::format("{:<10} {:>12} {:>12} {:>12} {:>5}\n", "", "total", "used", "free", "use");
  io.out << fmt::format("{:<10} {:>12} {:>12} {:>12} {:>4}%\n", "volume", Human(s->total),
                        Human(s->used), Human(s->free),
                        s->total > 0 ? static_cast<int>(s->used * 100 / s->total) : 0);
  if (m.ok())
    io.out << fmt::format("{:<10} {:>12} {:>12} {:>12} {:>4}%\n", "df", Human(m->size),
                          Human(m->used), Human(m->size - m->used),
                          m->size > 0 ? static_cast<int>(m->used * 100 / m->size) : 0);
  return kExitOK;
}

int Update(Files& f, const Args& a, Io& io) {
  ProgressBar bar(io, "update");
  auto u = DownloadUpdate(f, a.pos.size() > 1 ? a.pos[1] : ".",
                          [&](int64_t d, int64_t t) { bar.Update(d, t); });
  bar.Finish();
  if (!u.ok()) return Failed(io, "update", u.status());
  if (u->upToDate) {
    io.out << "already up to date\n";
    return kExitOK;
  }
  io.out << fmt::format("{} ({} bytes{})\n", u->path, u->bytes,
                        u->verified ? ", SHA-256 verified" : "");
  return kExitOK;
}

const Command kCommands[] = {
    {"ls", 0, 1, Ls},    {"stat", 1, 1, Stat}, {"get", 1, 2, Get},     {"put", 1, 2, Put},
    {"rm", 1, 1, Rm},    {"mv", 2, 2, Mv},     {"mkdir", 1, 1, Mkdir}, {"df", 0, 0, Df},
    {"update", 0, 1, Update}, {"revisions", 1, 1, Revisions}, {"restore", 1, 1, Restore},
    {"truncate", 2, 2, Truncate, CheckTruncate},
    {"ln", 2, 2, Ln},
    {"readlink", 1, 1, ReadLink},
};

// Commands that run before a session exists: they log nobody in.
int TotpSetup(const Args& a, Io& io) {
  auto o = ConnectOptions(a, io);
  if (!o.ok()) return Failed(io, "totp-setup", o.status());
  auto pw = ReadPassword(io);
  if (!pw.ok()) return Failed(io, "totp-setup", pw.status());
  return RunTotpSetup(*o, a.Get("user", "ORVO_USER"), *pw, a.Get("png"), io);
}

int TotpConfirm(const Args& a, Io& io) {
  auto o = ConnectOptions(a, io);
  if (!o.ok()) return Failed(io, "totp-confirm", o.status());
  auto pw = ReadPassword(io);
  if (!pw.ok()) return Failed(io, "totp-confirm", pw.status());
  return RunTotpConfirm(*o, a.Get("user", "ORVO_USER"), *pw, io);
}

int IntegrityCheck(const Args& a, Io& io) {
  auto o = ConnectOptions(a, io);
  if (!o.ok()) return Failed(io, "integrity-check", o.status());
  return RunIntegrityCheck(*o, io);
}

struct SetupCommand {
  const char* name;
  int (*run)(const Args& a, Io& io);
};
const SetupCommand kSetupCommands[] = {
    {"totp-setup", TotpSetup}, {"totp-confirm", TotpConfirm}, {"integrity-check", IntegrityCheck}};

}  // namespace

int Run(const std::vector<std::string>& args, Io& io) {
  auto a = Parse(args);
  if (!a.ok()) {
    io.err << "orvo: " << a.message() << "\n" << kUsage;
    return kExitUsage;
  }
  if (a->Has("help") || a->pos.empty() || a->pos[0] == "help") {
    (a->pos.empty() && !a->Has("help") ? io.err : io.out) << kUsage;
    return a->pos.empty() && !a->Has("help") ? kExitUsage : kExitOK;
  }
  for (const auto& c : kSetupCommands) {
    if (a->pos[0] != c.name) continue;
    if (a->pos.size() != 1) {
      io.err << "orvo " << c.name << ": wrong number of arguments\n" << kUsage;
      return kExitUsage;
    }
    return c.run(*a, io);
  }
  const Command* cmd = nullptr;
  for (const auto& c : kCommands)
    if (a->pos[0] == c.name) cmd = &c;
  if (!cmd) {
    io.err << "orvo: unknown command " << a->pos[0] << "\n" << kUsage;
    return kExitUsage;
  }
  size_t n = a->pos.size() - 1;
  if (n < cmd->minArgs || n > cmd->maxArgs) {
    io.err << "orvo " << cmd->name << ": wrong number of arguments\n" << kUsage;
    return kExitUsage;
  }
  for (size_t i = 1; i < a->pos.size(); ++i)
    if (a->pos[i].empty()) {
      io.err << "orvo " << cmd->name << ": empty path\n";
      return kExitUsage;
    }
  if (cmd->check) {
    if (auto st = cmd->check(*a); !st.ok()) {
      io.err << "orvo " << cmd->name << ": " << st.message() << "\n";
      return kExitUsage;
    }
  }
  auto s = Session::Open(*a, io);
  if (!s.ok()) {
    // The key pair made ahead may not have been taken.
    client::DiscardPreparedSecurityKey();
    io.err << "orvo: " << s.message() << "\n";
    return kExitFailure;
  }
  const int rc = cmd->run((*s)->files(), *a, io);
  s->reset();  // the logout
  // A local session that sent nothing enciphered never took the key pair.
  client::DiscardPreparedSecurityKey();
  return rc;
}

}  // namespace orvo::cli
