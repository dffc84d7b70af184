#include "client/orvo/cli_setup.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "client/package.h"
#include "client/setup.h"
#include "totp/qr.h"
#include "totp/totp.h"

namespace orvo::cli {

using lumet::Result;
using lumet::Status;

namespace {

constexpr const char* kUpToDate = "already up-to-date version";

int Fail(Io& io, const char* cmd, const Status& st) {
  io.err << "orvo " << cmd << ": " << st.message() << "\n";
  return kExitFailure;
}

// A keyed connection for the transactions that run before a session.
Result<std::unique_ptr<client::Client>> ConnectKeyed(const client::Options& o) {
  auto c = client::Client::Connect(o);
  if (!c.ok()) return c.status();
  if (auto st = client::GenerateSecurityKey(**c); !st.ok()) return st.Wrap("GSK1");
  return std::move(*c);
}

Status WriteFileBytes(const std::string& path, const std::string& bytes) {
  // The picture carries the secret: readable by its owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Errorf("fail to create {}, {}", path, std::strerror(errno));
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Status::Errorf("fail to write {}, {}", path, std::strerror(err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Status::Errorf("fail to write {}, {}", path, std::strerror(errno));
  return Status::OK();
}

bool IsSha256Hex(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

Result<std::string> Sha256Of(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Errorf("fail to open {}, {}", path, std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Status::Errorf("fail to read {}, {}", path, std::strerror(err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

Result<std::string> ReadPasscode(Io& io) {
  if (io.inTerminal) io.err << "passcode: " << std::flush;
  std::string line;
  if (!std::getline(io.in, line)) return Status::Error("no passcode on standard input");
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.empty()) return Status::Error("empty passcode");
  return line;
}

Result<std::string> LoginWithPasscode(client::Client& c, const client::LoginOptions& lo,
                                      const std::string& passcode) {
  if (auto st = client::GenerateSecurityKey(c); !st.ok()) return st.Wrap("GSK1");
  auto l = client::Login(c, lo);
  if (!l.ok()) return l.status();
  if (!l->result) return Status::Errorf("L100, {}", l->resultText);
  auto t = client::TOTPAuth(c, passcode);
  if (!t.ok()) return t.status();
  if (!t->Result()) {
    (void)client::Logout(c, lo.user, lo.mac);
    return Status::Errorf("TA01, {}", t->ResultText());
  }
  auto r = client::RegisterSession(c, lo);
  if (!r.ok()) return r.status();
  if (!r->result) return Status::Errorf("L901, {}", r->resultText);
  return r->sessionID;
}

int RunTotpSetup(const client::Options& o, const std::string& user, const std::string& password,
                 const std::string& pngPath, Io& io) {
  constexpr const char* kCmd = "totp-setup";
  if (user.empty()) return Fail(io, kCmd, Status::Error("no user, give -user ID or set $ORVO_USER"));
  auto c = ConnectKeyed(o);
  if (!c.ok()) return Fail(io, kCmd, c.status());
  auto r = client::SetupOrvoMode(**c, user, password);
  if (!r.ok()) return Fail(io, kCmd, r.status().Wrap("fail to call MSMM"));
  if (!r->result)
    return Fail(io, kCmd, Status::Errorf("fail to set up TOTP for {}, {}", user, r->resultText));
  const std::string uri = totp::KeyURI(totp::kIssuer, user, r->totpKey);
  io.out << "TOTP secret of " << user << ": " << r->totpKey << "\n"
         << "key URI: " << uri << "\n\n";
  if (auto qr = totp::EncodeQR(uri); qr.ok()) io.out << totp::DrawForTerminal(*qr) << "\n";
  if (!pngPath.empty()) {
    if (auto st = WriteFileBytes(pngPath, r->qrPng); !st.ok()) return Fail(io, kCmd, st);
    io.out << "QR code saved to " << pngPath << " (" << r->qrPng.size() << " bytes)\n";
  }
  io.out << "Scan the code with an authenticator application (or type the secret in), then\n"
            "confirm the enrolment with: orvo totp-confirm\n";
  if (r->newPwdRequired) io.out << "The server asks you to choose a new password.\n";
  return kExitOK;
}

int RunTotpConfirm(const client::Options& o, const std::string& user,
                   const std::string& password, Io& io) {
  constexpr const char* kCmd = "totp-confirm";
  if (user.empty()) return Fail(io, kCmd, Status::Error("no user, give -user ID or set $ORVO_USER"));
  auto c = ConnectKeyed(o);
  if (!c.ok()) return Fail(io, kCmd, c.status());
  auto r = client::SetupCompleteOrvoMode(**c, user, password);
  if (!r.ok()) return Fail(io, kCmd, r.status().Wrap("fail to call SCMM"));
  if (!r->Result())
    return Fail(io, kCmd, Status::Errorf("fail to confirm TOTP for {}, {}", user, r->ResultText()));
  io.out << "TOTP secret of " << user << " confirmed\n";
  return kExitOK;
}

int RunIntegrityCheck(const client::Options& o, Io& io) {
  constexpr const char* kCmd = "integrity-check";
  auto c = client::Client::Connect(o);
  if (!c.ok()) return Fail(io, kCmd, c.status());
  auto r = (*c)->Call("S001");
  if (!r.ok()) return Fail(io, kCmd, r.status().Wrap("fail to call S001"));
  if (!r->Result()) return Fail(io, kCmd, Status::Error(r->ResultText()));
  io.out << "the server checked its installed files; its log has the outcome\n";
  return kExitOK;
}

Result<UpdateOutcome> DownloadUpdate(client::Files& f, const std::string& dir,
                                     const std::function<void(int64_t, int64_t)>& progress) {
  UpdateOutcome out;
  auto info = client::GetPackageInfo(f.client(), f.sessionID());
  if (!info.ok()) {
    if (info.message() == kUpToDate) {
      out.upToDate = true;
      return out;
    }
    return info.status().Wrap("fail to get the package information");
  }
  // The name comes from the server: only its last element is used here.
  const std::string name = client::BaseOf(info->filename);
  if (name.empty() || name == "." || name == "..")
    return Status::Errorf("the server names no usable package file ('{}')", info->filename);
  out.path = (std::filesystem::path(dir) / name).string();
  const std::string part = out.path + ".orvo-part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Status::Errorf("fail to create {}, {}", part, std::strerror(errno));
  auto n = client::DownloadPackage(f.client(), f.sessionID(), fd, info->size, progress);
  bool closed = ::close(fd) == 0;
  Status st;
  if (!n.ok()) {
    st = n.status();
  } else if (!closed) {
    st = Status::Errorf("fail to write {}, {}", part, std::strerror(errno));
  } else if (*n != info->size) {
    st = Status::Errorf("the package has {} bytes, the server announced {}", *n, info->size);
  } else if (IsSha256Hex(info->hash)) {
    auto digest = Sha256Of(part);
    if (!digest.ok()) {
      st = digest.status();
    } else if (*digest != Lower(info->hash)) {
      st = Status::Errorf("the package's SHA-256 {} differs from the server's hash {}", *digest,
                          info->hash);
    } else {
      out.verified = true;
    }
  }
  if (st.ok() && ::rename(part.c_str(), out.path.c_str()) != 0)
    st = Status::Errorf("fail to rename {}, {}", part, std::strerror(errno));
  if (!st.ok()) {
    ::unlink(part.c_str());
    return st;
  }
  out.bytes = *n;
  return out;
}

}  // namespace orvo::cli
