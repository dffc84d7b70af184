#include "orvoserver/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "crypto/aes.h"
#include "crypto/openssl_util.h"
#include "util/hex.h"
#include "lumet/file.h"
#include "lumet/log.h"
#include "lumet/sdnotify.h"

namespace orvo {

using lumet::Result;
using lumet::Status;

namespace {

// Cuts the text into blocks, each from a BEGIN marker to the end of its END line; text between
// blocks is skipped. A last line without a newline runs to the end of the text. A BEGIN with no
// END after it stops the search, and the blocks found so far are kept.
std::vector<std::string> PemBlocks(const std::string& text) {
  std::vector<std::string> blocks;
  size_t pos = 0;
  for (;;) {
    size_t b = text.find("-----BEGIN", pos);
    if (b == std::string::npos) break;
    size_t e = text.find("-----END", b);
    if (e == std::string::npos) break;
    size_t eol = text.find('\n', e);
    eol = eol == std::string::npos ? text.size() : eol + 1;
    blocks.push_back(text.substr(b, eol - b));
    pos = eol;
  }
  return blocks;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

int PasswordCb(char* buf, int size, int, void* u) {
  auto* pw = static_cast<std::string*>(u);
  int n = static_cast<int>(std::min<size_t>(pw->size(), static_cast<size_t>(size)));
  std::memcpy(buf, pw->data(), static_cast<size_t>(n));
  return n;
}

}  // namespace

Result<SslCtxPtr> NewCtxFromFiles(const std::string& certFile, const std::string& keyFile,
                                  const std::string& keyPasswordHex, KeySource* keys) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) return Status::Errorf("fail to create TLS context, {}", crypto::SslError());
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
  // TLS 1.0 and 1.1 are broken; OpenSSL may still enable them at lower
  // security levels, so the floor is set as well.
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1)
    return Status::Errorf("fail to set the lowest TLS version, {}", crypto::SslError());
  // TLS 1.2: one forward-secret AEAD suite. TLS 1.3 suites are all AEAD with
  // ephemeral key exchange; they are named so that a system-wide OpenSSL
  // configuration cannot widen them.
  if (SSL_CTX_set_cipher_list(ctx.get(), "ECDHE-RSA-AES256-GCM-SHA384") != 1)
    return Status::Errorf("fail to set cipher list, {}", crypto::SslError());
  if (SSL_CTX_set_ciphersuites(ctx.get(),
                               "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
                               "TLS_AES_128_GCM_SHA256") != 1)
    return Status::Errorf("fail to set TLS 1.3 cipher suites, {}", crypto::SslError());

  auto certText = lumet::ReadWholeFile(certFile);
  if (!certText.ok()) return certText.status();
  auto blocks = PemBlocks(*certText);
  if (blocks.empty()) return Status::Errorf("no PEM certificate found in '{}'", certFile);
  for (size_t i = 0; i < blocks.size(); ++i) {
    BioPtr bio(BIO_new_mem_buf(blocks[i].data(), static_cast<int>(blocks[i].size())));
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!x) return Status::Errorf("fail to parse certificate in '{}', {}", certFile, crypto::SslError());
    int rc = i == 0 ? SSL_CTX_use_certificate(ctx.get(), x)
                    : static_cast<int>(SSL_CTX_add_extra_chain_cert(ctx.get(), x));
    if (i == 0) X509_free(x);  // add_extra_chain_cert takes ownership
    if (rc != 1) return Status::Errorf("fail to use certificate, {}", crypto::SslError());
  }

  auto keyText = lumet::ReadWholeFile(keyFile);
  if (!keyText.ok()) return keyText.status();
  std::string password;
  // With no password given, `keys` may be null and the callback offers an empty password, which an
  // unencrypted key never asks for.
  if (!keyPasswordHex.empty()) {
    auto cipher = util::HexDecode(keyPasswordHex);
    if (!cipher.ok()) return Status::Errorf("fail to decode key password, {}", cipher.message());
    if (!keys) return Status::Error("fail to decrypt key password, no key source");
    auto clear = keys->Decrypt(*cipher);
    if (!clear.ok()) return Status::Errorf("fail to decrypt key password, {}", clear.message());
    password = std::move(clear.value());
  }
  // The BIO reads the key text in place, without a copy, so the text may be cleared only after the
  // key is parsed.
  BioPtr bio(BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size())));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, PasswordCb, &password);
  // Cleared before the result is looked at, so that this happens on the failing path too.
  crypto::ClearKey(password);
  crypto::ClearKey(*keyText);
  if (!pkey) return Status::Errorf("fail to load private key '{}', {}", keyFile, crypto::SslError());
  int rc = SSL_CTX_use_PrivateKey(ctx.get(), pkey);
  EVP_PKEY_free(pkey);
  if (rc != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
    return Status::Errorf("fail to use private key, {}", crypto::SslError());
  return ctx;
}

Status Listener::Open() {
  std::signal(SIGPIPE, SIG_IGN);  // a peer that leaves must not end the process
  if (opts_.ssl) {
    auto ctx = NewCtxFromFiles(opts_.ssl_cert_file, opts_.ssl_pkey_file, opts_.ssl_pkey_password,
                               opts_.keySource);
    if (!ctx.ok()) {
      lumet::Error("Can't set cert and key file, {}", ctx.message());
      return ctx.status().Wrap("Can't set cert and key file");
    }
    ctx_ = std::move(ctx.value());
  }
  std::string addr = opts_.address + ":" + std::to_string(opts_.port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(opts_.port));
  bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            inet_pton(AF_INET, opts_.address.c_str(), &sa.sin_addr) == 1 &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 512) == 0;
  if (!ok) {
    // Taken before close, which may change errno.
    std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    lumet::Errorln("Can't listening a port", opts_.port,
                   ". Maybe the other instance of the OrvoServer running now? This OrvoServer be "
                   "shutdowned now.");
    return Status::Errorf("Can't listening a port {}, {}", opts_.port, why);
  }
  // With port 0 the system picks the port, so the real number is asked for here.
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  boundPort_ = ntohs(sa.sin_port);
  // Set only once every step above has worked, so a failed Open leaves no socket for the
  // destructor to close.
  listenFd_ = fd;
  lumet::Infoln("The OrvoServer listening", opts_.address + ":" + std::to_string(boundPort_),
                ", SSL", opts_.ssl);
  return Status::OK();
}

Status Listener::Serve() {
  if (!housekeeper_) housekeeper_ = std::make_unique<Housekeeper>(server_, opts_.housekeepingPeriod);
  while (!stopping_) {
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping_) break;
      // Out of descriptors or memory for the moment: the connections that
      // hold them will end, so wait a little instead of giving up the port.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        noteRefusal("a peer", std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      closeListening();
      Status st = Status::Errorf("accept: {}", std::strerror(errno));
      lumet::Error("{}", st.message());
      return st;
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    std::string ip = text;
    if (auto why = admit(ip)) {
      noteRefusal(ip, *why);
      ::close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    try {
      std::thread([this, fd, ip] { handle(fd, ip); }).detach();
    } catch (const std::system_error& e) {
      release(ip);
      noteRefusal(ip, std::string("no thread for it, ") + e.what());
      ::close(fd);
    }
  }
  closeListening();
  return Status::OK();
}

void Listener::closeListening() {
  std::lock_guard lk(fdMu_);
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void Listener::Run() {
  if (!Open().ok()) std::exit(1);
  // Under systemd (Type=notify) units ordered after the server start now.
  if (auto st = lumet::NotifyServiceManager(
          fmt::format("READY=1\nSTATUS=listening on port {}", boundPort_));
      !st.ok())
    lumet::Warn("{}", st.message());
  Serve();
  std::exit(1);
}

// Both checks and the counting happen under one lock, so the counts cannot change between them.
// With a limit of 256 per address, the 256th connection finds 255 and is let in; the 257th finds
// 256 and is refused.
std::optional<std::string> Listener::admit(const std::string& ip) {
  std::lock_guard lk(connMu_);
  if (opts_.maxConnections > 0 && active_ >= opts_.maxConnections)
    return fmt::format("{} connections are open, max_connections={}", active_,
                       opts_.maxConnections);
  auto it = perAddress_.find(ip);
  int64_t fromIP = it == perAddress_.end() ? 0 : it->second;
  if (opts_.maxConnectionsPerAddress > 0 && fromIP >= opts_.maxConnectionsPerAddress)
    return fmt::format("{} connections from that address are open, "
                       "max_connections_per_address={}",
                       fromIP, opts_.maxConnectionsPerAddress);
  ++perAddress_[ip];
  ++active_;
  return std::nullopt;
}

void Listener::release(const std::string& ip) {
  std::lock_guard lk(connMu_);
  if (auto it = perAddress_.find(ip); it != perAddress_.end() && --it->second <= 0)
    perAddress_.erase(it);
  --active_;
  // Notified under the lock: once Stop sees active_ at 0 the Listener may be destroyed, and
  // connCv_ must not go before this call ends.
  connCv_.notify_all();
}

void Listener::noteRefusal(const std::string& ip, const std::string& why) {
  auto now = server_.clock->Now();
  std::lock_guard lk(refusalMu_);
  // Refusals at 0, 10, 20 and 70 seconds give two lines: the first is logged at once, the next two
  // are counted, and the last reports "2 more refused".
  if (lastRefusalLog_ && now - *lastRefusalLog_ < std::chrono::minutes(1)) {
    ++refusedSinceLog_;
    return;
  }
  if (refusedSinceLog_ > 0)
    lumet::Warn("connection from {} refused, {}; {} more refused since the previous line", ip,
                why, refusedSinceLog_);
  else
    lumet::Warn("connection from {} refused, {}", ip, why);
  lastRefusalLog_ = now;
  refusedSinceLog_ = 0;
}

void Listener::handle(int fd, const std::string& ip) {
  {
    Conn conn(fd, ctx_.get(), opts_.readDeadline);
    {
      std::lock_guard lk(connMu_);
      conns_.insert(&conn);
      // Stop sets stopping_ before it takes connMu_, so a connection added too late for its walk
      // over conns_ sees the flag here; otherwise Stop would wait for a connection that nobody
      // woke.
      if (stopping_) conn.Shutdown();
    }
    sessionHandler(server_, conn);
    std::lock_guard lk(connMu_);
    // Taken out while `conn` is still alive, so Stop, under the same lock, cannot reach a dead
    // one.
    conns_.erase(&conn);
  }
  // Called after the block has destroyed `conn`, so once active_ is 0 no Conn made here uses ctx_
  // any more.
  release(ip);
}

void Listener::Stop() {
  if (stopping_.exchange(true)) return;
  // Serve closes the socket once accept returns; shutdown wakes it.
  {
    std::lock_guard lk(fdMu_);
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  }
  {
    std::unique_lock lk(connMu_);
    for (Conn* c : conns_) c->Shutdown();
    connCv_.wait(lk, [&] { return active_ == 0; });
  }
  housekeeper_.reset();
}

}  // namespace orvo

namespace orvo {
Listener::~Listener() {
  Stop();
  closeListening();
}
}  // namespace orvo
