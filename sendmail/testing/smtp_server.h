// Test helper: a real SMTP server (aiosmtpd, testing/smtp_server.py) run as
// a child process with its own scratch folder and a certificate made for it
// with openssl, and what it received.
//
//   auto srv = SmtpServer::Start({.tls = true});
//   ... send to 127.0.0.1:(*srv)->port(), trusting (*srv)->caFile() ...
//   auto mails = (*srv)->Messages();
//
// One object per test; it stops the server and removes its folder when it
// goes. Not shared between threads. Header-only, so any test binary can use
// it without linking anything more.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lumet/file.h"
#include "lumet/status.h"
#include "testsupport/secrets.h"

namespace sendmail::testing {


struct ReceivedMail {
  std::string ehlo;
  bool tls = false;
  bool authenticated = false;
  std::string mailFrom;
  std::vector<std::string> rcptTos;
  std::string data;  // the message as sent
  // Parsed from data: header name -> value, and the Base64 body decoded.
  std::map<std::string, std::string> headers;
  std::string body;
  bool bodyLinesShort = true;  // every body line is at most 76 characters
};

struct AuthAttempt {
  std::string mechanism;
  std::string login;
  std::string password;
  bool tls = false;
};

class SmtpServer {
 public:
  struct Options {
    bool tls = true;          // offer STARTTLS
    bool auth = true;         // offer AUTH (after TLS unless plainAuth)
    bool plainAuth = false;   // offer AUTH before TLS too
    std::string host = "127.0.0.1";
    std::string user = "mailer";
    std::string password = "secret";
    // Names the certificate is valid for.
    std::string subjectAltName = "DNS:localhost,IP:127.0.0.1";
  };
  static lumet::Result<std::unique_ptr<SmtpServer>> Start(Options options);
  ~SmtpServer();

  int port() const { return port_; }
  // The server's self-signed certificate, to trust as the only CA.
  std::string caFile() const { return dir_ + "/cert.pem"; }
  const std::string& dir() const { return dir_; }

  std::vector<ReceivedMail> Messages() const;
  std::vector<AuthAttempt> AuthAttempts() const;

 private:
  SmtpServer() = default;
  std::string dir_;
  std::string inbox_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Splits a message into headers and its decoded Base64 body.
void ParseMail(ReceivedMail& m);

// An IPv4 address of this machine outside 127.0.0.0/8; empty when none.
std::string NonLoopbackAddress();

namespace detail {

namespace fs = std::filesystem;
using lumet::Result;
using lumet::Status;

// The system's interpreter, which has aiosmtpd.
inline constexpr const char* kPython = "/usr/bin/python3";
// Next to this header.
inline std::string ServerScript() {
  return (fs::path(__FILE__).parent_path() / "smtp_server.py").string();
}

// Runs argv to completion; its output goes to logPath.
inline Status Run(const std::vector<std::string>& argv, const std::string& logPath) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return Status::Error("fork failed");
  if (pid == 0) {
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Status::Errorf("{} failed, see {}", argv[0], logPath);
  return Status::OK();
}

inline std::string ReadAll(const fs::path& p) {
  return lumet::ReadWholeFile(p.string()).value_or("");
}

// The records a prefix names, in the order the server wrote them.
inline std::vector<nlohmann::json> Records(const std::string& dir, const std::string& prefix) {
  std::vector<fs::path> paths;
  for (auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.starts_with(prefix + "-") && name.ends_with(".json")) paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<nlohmann::json> out;
  for (const auto& p : paths) out.push_back(nlohmann::json::parse(ReadAll(p), nullptr, false));
  return out;
}

inline std::string DecodeBase64(std::string text) {
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "<bad base64>";
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace detail

inline void ParseMail(ReceivedMail& m) {
  std::string_view d = m.data;
  size_t end = d.find("\r\n\r\n");
  std::string_view head = d.substr(0, end);
  std::string_view body = end == std::string_view::npos ? "" : d.substr(end + 4);
  while (!head.empty()) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t colon = line.find(": ");
    if (colon != std::string_view::npos)
      m.headers[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 2));
    head = eol == std::string_view::npos ? "" : head.substr(eol + 2);
  }
  std::string b(body);
  std::istringstream lines(b);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 76) m.bodyLinesShort = false;
  }
  m.body = detail::DecodeBase64(b);
}

inline lumet::Result<std::unique_ptr<SmtpServer>> SmtpServer::Start(Options o) {
  namespace fs = std::filesystem;
  using detail::ReadAll;
  using lumet::Status;
  std::unique_ptr<SmtpServer> s(new SmtpServer());
  std::string tmpl = (fs::temp_directory_path() / "orvo_smtp_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return Status::Error("mkdtemp failed");
  s->dir_ = tmpl;
  s->inbox_ = tmpl + "/inbox";
  fs::create_directory(s->inbox_);

  std::vector<std::string> argv = {detail::kPython, detail::ServerScript(), "--host", o.host,
                                   "--dir", s->inbox_, "--user", o.user,
                                   "--password", o.password};
  if (o.tls) {
    std::string key = s->dir_ + "/key.pem";
    auto st = detail::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", s->caFile(),
                   "-days", "2", "-subj", "/CN=orvo test mail server", "-addext",
                   "subjectAltName=" + o.subjectAltName},
                  s->dir_ + "/openssl.log");
    if (!st.ok()) return st;
    argv.insert(argv.end(), {"--tls", s->caFile(), key});
  }
  if (!o.auth) argv.push_back("--no-auth");
  if (o.plainAuth) argv.push_back("--plain-auth");

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string logPath = s->dir_ + "/server.log";
  int pipefd[2];
  if (pipe(pipefd) != 0) return Status::Error("pipe failed");
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return Status::Error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    close(pipefd[1]);
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) dup2(fd, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  s->pid_ = pid;
  close(pipefd[1]);

  // The server prints "PORT <n>" once it listens.
  std::string out;
  pollfd p{pipefd[0], POLLIN, 0};
  while (out.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0) {
    char buf[128];
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  if (!out.starts_with("PORT "))
    return Status::Errorf("the SMTP server did not start: {}", ReadAll(logPath));
  s->port_ = std::atoi(out.c_str() + 5);
  return s;
}

inline SmtpServer::~SmtpServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  if (!dir_.empty() && testsupport::ScanningSecrets()) {
    // The mails our programs sent are their output too: kept for the scan.
    // The records of AUTH attempts are this server's own and hold the
    // password by design.
    std::filesystem::path keep = testsupport::ScanLogDir(dir_ + "_inbox");
    std::filesystem::create_directories(keep, ec);
    for (const auto& e : std::filesystem::directory_iterator(inbox_, ec))
      if (e.path().filename().string().starts_with("msg-"))
        std::filesystem::copy_file(e.path(), keep / e.path().filename(), ec);
  }
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

inline std::vector<ReceivedMail> SmtpServer::Messages() const {
  std::vector<ReceivedMail> out;
  for (const auto& r : detail::Records(inbox_, "msg")) {
    if (r.is_discarded()) continue;
    ReceivedMail m;
    m.ehlo = r.value("ehlo", "");
    m.tls = r.value("tls", false);
    m.authenticated = r.value("authenticated", false);
    m.mailFrom = r.value("mail_from", "");
    m.rcptTos = r.value("rcpt_tos", std::vector<std::string>{});
    m.data = r.value("data", "");
    ParseMail(m);
    out.push_back(std::move(m));
  }
  return out;
}

inline std::vector<AuthAttempt> SmtpServer::AuthAttempts() const {
  std::vector<AuthAttempt> out;
  for (const auto& r : detail::Records(inbox_, "auth")) {
    if (r.is_discarded()) continue;
    out.push_back({r.value("mechanism", ""), r.value("login", ""), r.value("password", ""),
                   r.value("tls", false)});
  }
  return out;
}

inline std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) found = buf;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace sendmail::testing
