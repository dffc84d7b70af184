#include "client/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lumet/net.h"

namespace orvo::client {

using lumet::Result;
using lumet::Status;

// Both ends must decide alike, or a body would be deciphered that was sent plain. C201 is
// enciphered for everyone, L100 only for a client that is not local, and a code in neither table
// goes plain.
bool EncryptedFor(std::string_view code, bool local) {
  static constexpr std::string_view always[] = {"ACCS", "C201", "F101", "F102", "F103",
                                                "MAC5", "MGSS", "SCMM", "USCP"};
  static constexpr std::string_view unlessLocal[] = {"L100", "L901", "MSMM", "R901",
                                                     "R902", "R903", "RA00", "TA01"};
  for (auto c : always)
    if (c == code) return true;
  for (auto c : unlessLocal)
    if (c == code) return !local;
  return false;
}

// Like the other adders it appends to p_ and returns the request for chaining, so the order of the
// calls is the order on the wire.
Request& Request::Text(std::string_view v) {
  varText f{std::string(v)};
  f.lodge(p_);
  return *this;
}
Request& Request::Bool(bool v) {
  varBool f;
  f.set(v);
  f.lodge(p_);
  return *this;
}
Request& Request::Int(int16_t v) {
  varInt f;
  f.v = v;
  f.lodge(p_);
  return *this;
}
Request& Request::Int32(int32_t v) {
  varInt32 f;
  f.v = v;
  f.lodge(p_);
  return *this;
}
Request& Request::Int64(int64_t v) {
  varInt64 f;
  f.v = v;
  f.lodge(p_);
  return *this;
}
Request& Request::Bytes(std::string_view v) {
  varBytesView f;
  f.v = v;
  f.lodge(p_);
  return *this;
}
// Only the count goes into p_; split_ marks where the viewed bytes belong, and fields added later
// land behind that mark. The count keeps split_ above zero, since zero means that there is no
// view.
Request& Request::BytesView(std::string_view v) {
  varInt32 count;
  count.v = static_cast<int32_t>(v.size());
  count.lodge(p_);
  split_ = p_.dataSize;
  bulk_ = v;
  return *this;
}

// Puts the viewed bytes in their place: with 12 bytes of fields and split_ at 8, the result is 8
// bytes, the view, then the other 4. Send uses it where a request is enciphered.
packet Request::body() const {
  packet p;
  p.append(p_.body().substr(0, split_ ? split_ : p_.dataSize));
  if (split_) {
    p.append(bulk_);
    p.append(p_.body().substr(split_));
  }
  return p;
}

// Reads the next field as type F from the packet's cursor and returns its value. For varBytesView
// that value still points into the packet.
template <class F>
static auto Take(packet& p) {
  F f;
  f.withdraw(p);
  return f.v;
}
Reply::Reply(packet p) : p_(std::move(p)) { Parse(); }
// Rewinds and reads the two leading fields, which leaves the cursor at the first field after them.
// A packet that is filled again must be parsed again.
void Reply::Parse() {
  p_.cp = 0;
  result_ = Take<varBool>(p_) == "1";
  resultText_ = Take<varText>(p_);
}
// In a kept reply the bytes last only until the client reads another reply into the same packet.
std::string_view Reply::BytesView() { return Take<varBytesView>(p_); }
std::string Reply::Text() { return Take<varText>(p_); }
bool Reply::Bool() { return Take<varBool>(p_) == "1"; }
int16_t Reply::Int() { return Take<varInt>(p_); }
int32_t Reply::Int32() { return Take<varInt32>(p_); }
int64_t Reply::Int64() { return Take<varInt64>(p_); }
std::string Reply::Bytes() { return Take<varBytes>(p_); }

// The object owns the socket from the start, so an early return closes it through the destructor.
Result<std::unique_ptr<Client>> Client::Connect(const Options& opts) {
  std::unique_ptr<Client> c(new Client());
  c->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd_ < 0) return Status::Errorf("fail to create socket, {}", std::strerror(errno));
  // Limits each single send or receive, not a whole call. Zero means no limit.
  timeval tv{};
  tv.tv_sec = opts.timeout.count();
  setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(c->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  // Sends small requests at once instead of holding them back until earlier data is acknowledged.
  setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!opts.bindAddress.empty()) {
    // The port stays zero, so the system picks a free one.
    sockaddr_in la{};
    la.sin_family = AF_INET;
    if (inet_pton(AF_INET, opts.bindAddress.c_str(), &la.sin_addr) != 1 ||
        ::bind(c->fd_, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0)
      return Status::Errorf("fail to bind {}, {}", opts.bindAddress, std::strerror(errno));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(opts.port));
  // Takes a numeric IPv4 address only; host names are not looked up.
  if (inet_pton(AF_INET, opts.host.c_str(), &sa.sin_addr) != 1)
    return Status::Errorf("fail to connect, bad address {}", opts.host);
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return Status::Errorf("fail to connect {}:{}, {}", opts.host, opts.port, std::strerror(errno));
  // Read after connecting, when the system has settled the address. local() goes by it, and so
  // does the choice of enciphering.
  c->local_ = lumet::SockName(c->fd_, false);
  if (opts.tls) {
    if (auto st = c->StartTls(opts); !st.ok()) return st;
  }
  return c;
}

namespace {

// Takes the oldest queued error and drops the rest, so that a later failure does not report a
// stale one. An empty queue is reported as a closed connection.
std::string TlsErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "connection closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

bool IsIPAddress(const std::string& name) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, name.c_str(), &v4) == 1 || inet_pton(AF_INET6, name.c_str(), &v6) == 1;
}

}  // namespace

// On failure ctx_ and ssl_ may stay set; Connect then drops the client, whose destructor frees
// them. The names and checks must be in place before SSL_connect starts the handshake.
Status Client::StartTls(const Options& opts) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return Status::Errorf("fail to create TLS context, {}", TlsErrorText());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  const bool verify = !opts.caFile.empty();
  if (verify) {
    if (SSL_CTX_load_verify_locations(ctx_, opts.caFile.c_str(), nullptr) != 1)
      return Status::Errorf("fail to load CA file {}, {}", opts.caFile, TlsErrorText());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  ssl_ = SSL_new(ctx_);
  if (!ssl_) return Status::Errorf("fail to create TLS connection, {}", TlsErrorText());
  SSL_set_fd(ssl_, fd_);
  const std::string name = opts.serverName.empty() ? opts.host : opts.serverName;
  // The server name extension carries DNS names only, so an IP address is left out.
  if (!IsIPAddress(name)) SSL_set_tlsext_host_name(ssl_, name.c_str());
  if (verify) {
    // The chain alone proves only that the CA signed some certificate: the
    // certificate must also name the server asked for.
    int ok = IsIPAddress(name) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str())
                               : SSL_set1_host(ssl_, name.c_str());
    if (ok != 1) return Status::Errorf("fail to set the server name {} to verify", name);
  }
  if (SSL_connect(ssl_) != 1) {
    // Tells a refused certificate from other handshake failures, for a clearer message.
    long vr = SSL_get_verify_result(ssl_);
    if (verify && vr != X509_V_OK)
      return Status::Errorf("fail to handshake, the certificate of {} is not trusted, {}", name,
                            X509_verify_cert_error_string(vr));
    return Status::Errorf("fail to handshake, {}", TlsErrorText());
  }
  return Status::OK();
}

Client::~Client() { Close(); }

void Client::Close() {
  due_ = 0;
  if (ssl_) {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ctx_) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool Client::local() const { return local_.rfind("127.0.0.1:", 0) == 0; }

// Repeats until the last byte is taken, as one send may accept only a part. MSG_NOSIGNAL turns a
// connection closed by the peer into an error instead of a signal that ends the process.
Status Client::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    long n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                  : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (!ssl_ && n < 0 && errno == EINTR) continue;
      return Status::Errorf("fail to write, {}", std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

// Returns the number of bytes read, 0 when the peer ended the stream properly and -1 on failure.
// Under TLS only the peer's closing message counts as a proper end.
long Client::ReadSome(char* buf, size_t n) {
  if (ssl_) {
    int rc = SSL_read(ssl_, buf, static_cast<int>(n));
    return rc > 0 ? rc : (SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
  }
  for (;;) {
    long rc = ::recv(fd_, buf, n, 0);
    if (rc < 0 && errno == EINTR) continue;
    return rc;
  }
}

Result<std::string> Client::ReadFrame() {
  // Grows the buffer once per call: growing it per read would clear the
  // unread tail of a large frame again after every short read.
  auto fill = [&](size_t want) -> Status {
    size_t have = pending_.size();
    if (have >= want) return Status::OK();
    // Asks for up to 64 KiB more than is held, so one read may bring in several frames; the
    // surplus waits in pending_ for the next call.
    pending_.resize(std::max<size_t>(want, have + 65536));
    while (have < want) {
      long n = ReadSome(pending_.data() + have, pending_.size() - have);
      if (n <= 0) {
        pending_.resize(have);
        return n == 0 ? Status::Error("EOF") : Status::Errorf("fail to read, {}", std::strerror(errno));
      }
      have += static_cast<size_t>(n);
    }
    // Cuts off the part of the buffer that was not filled, which would otherwise pass for received
    // data. If 100 bytes arrive in an empty buffer grown to 65536, 100 remain.
    pending_.resize(have);
    return Status::OK();
  };
  if (auto st = fill(4); !st.ok()) return st;
  uint32_t size = getU32(pending_.data());
  if (size < kFrameHeaderSize || size > kMaxReplyFrameSize) {
    // What follows can no longer be told apart from the next reply.
    Close();
    pending_.clear();
    return Status::Errorf("bad frame size {}", size);
  }
  if (auto st = fill(size); !st.ok()) return st;
  // The frame returned still has its header, which the size includes.
  std::string frame = pending_.substr(0, size);
  pending_.erase(0, size);
  return frame;
}

Status Client::Send(std::string_view code, const Request& req, bool encrypted) {
  if (encrypted && securityKey_.empty() && keyMaker_) {
    // Its GSK1 reply would come after the replies still due.
    if (due_ > 0) return Status::Errorf("{} needs the security key while replies are due", code);
    KeyMaker make = std::move(keyMaker_);
    keyMaker_ = nullptr;
    if (auto st = make(*this); !st.ok()) return st.Wrap("GSK1");
  }
  if (encrypted) {
    packet p = req.body();
    p.code.assign(code);
    p.encryptData(securityKey_);
    return SendRaw(p.frame());
  }
  packet head;
  head.dataSize = req.p_.dataSize + static_cast<uint32_t>(req.bulk_.size());
  head.code.assign(code);
  const auto h = head.header();
  const std::string_view before = req.p_.body().substr(0, req.split_ ? req.split_ : std::string_view::npos);
  const std::string_view after = req.split_ ? req.p_.body().substr(req.split_) : std::string_view();
  const std::string_view parts[] = {{h.data(), h.size()}, before, req.bulk_, after};
  if (ssl_) {
    out_.clear();
    for (auto part : parts) out_.append(part);
    return SendRaw(out_);
  }
  iovec iov[4];
  int n = 0;
  for (auto part : parts)
    if (!part.empty()) iov[n++] = {const_cast<char*>(part.data()), part.size()};
  int first = 0;
  while (first < n) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<size_t>(n - first);
    ssize_t rc = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Status::Errorf("fail to write, {}", std::strerror(errno));
    }
    auto sent = static_cast<size_t>(rc);
    while (first < n && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
    if (first < n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
  return Status::OK();
}

Status Client::ReadInto(packet& p) {
  // The header alone, so that the body is read straight into p.
  char head[kFrameHeaderSize];
  if (auto st = ReadExact(head, sizeof head); !st.ok()) return st;
  uint32_t size = getU32(head);
  if (size < kFrameHeaderSize || size > kMaxReplyFrameSize) {
    // What follows can no longer be told apart from the next reply.
    Close();
    pending_.clear();
    return Status::Errorf("bad frame size {}", size);
  }
  const size_t bodySize = size - kFrameHeaderSize;
  p.size = size;
  p.code.assign(head + 4, 4);
  p.cp = 0;
  p.dataSize = 0;
  if (auto st = ReadExact(p.room(bodySize), bodySize); !st.ok()) {
    pending_.clear();
    Close();  // a frame cut short leaves the stream out of step
    return st;
  }
  p.dataSize = static_cast<uint32_t>(bodySize);
  return Status::OK();
}

// Takes the next frame as the answer, so no posted request may still be waiting for its reply. The
// reply is deciphered by the same choice as the request, with the key given to SetSecurityKey.
Status Client::Exchange(std::string_view code, const Request& req, bool encrypted, packet& p) {
  if (auto st = Send(code, req, encrypted); !st.ok()) return st;
  if (auto st = ReadInto(p); !st.ok()) return st;
  if (encrypted) p.decryptData(securityKey_);
  p.cp = 0;
  return Status::OK();
}

Result<Reply> Client::Call(std::string_view code, const Request& req) {
  return CallAs(code, req, EncryptedFor(code, local()));
}

// Reads through the packet of kept_, so a plain Call also overwrites a reply handed out earlier by
// CallKept or Receive.
Result<Reply> Client::CallAs(std::string_view code, const Request& req, bool encrypted) {
  packet& in = kept_.p_;
  if (auto st = Exchange(code, req, encrypted, in); !st.ok()) return st;
  // The reply's own packet holds just its body.
  packet r;
  r.size = in.size;
  r.code = in.code;
  // Copies the body alone, as the kept buffer may be larger after an earlier bulk reply.
  r.data.assign(in.body());
  r.dataSize = in.dataSize;
  return Reply(std::move(r));
}

// The pointer leads into the client and must not be used after its next exchange or its end.
Result<Reply*> Client::CallKept(std::string_view code, const Request& req) {
  if (auto st = Exchange(code, req, EncryptedFor(code, local()), kept_.p_); !st.ok()) return st;
  kept_.Parse();
  return &kept_;
}

Status Client::Post(std::string_view code, const Request& req) {
  Status st = Send(code, req, EncryptedFor(code, local()));
  if (!st.ok()) Close();  // part of a request may have gone
  else ++due_;
  return st;
}

Result<Reply*> Client::Receive(std::string_view code) {
  if (due_ > 0) --due_;
  packet& p = kept_.p_;
  if (auto st = ReadInto(p); !st.ok()) {
    Close();  // replies still due can no longer be told apart
    pending_.clear();
    return st;
  }
  if (p.code != code) {
    Close();  // the replies no longer match the requests
    pending_.clear();
    return Status::Errorf("a reply to {} where one to {} was due", p.code, code);
  }
  if (EncryptedFor(code, local())) p.decryptData(securityKey_);
  kept_.Parse();
  return &kept_;
}

Status Client::ReadExact(char* to, size_t n) {
  size_t got = std::min(n, pending_.size());
  std::memcpy(to, pending_.data(), got);
  pending_.erase(0, got);
  while (got < n) {
    long k = ReadSome(to + got, n - got);
    if (k <= 0) return k == 0 ? Status::Error("EOF") : Status::Errorf("fail to read, {}", std::strerror(errno));
    got += static_cast<size_t>(k);
  }
  return Status::OK();
}

Result<Reply*> Client::ReceiveInto(std::string_view code, char* dst, size_t cap, size_t& placed) {
  placed = 0;
  auto broken = [&](Status st) -> Result<Reply*> {
    Close();  // replies still due can no longer be told apart
    pending_.clear();
    return st;
  };
  // An enciphered body must be read whole before any field can be told.
  auto copyOut = [&](Reply& r) -> Result<Reply*> {
    std::string_view v = r.BytesView();
    if (v.size() > cap) return Status::Errorf("a reply of {} bytes where room for {} was given", v.size(), cap);
    if (!v.empty()) std::memcpy(dst, v.data(), v.size());
    placed = v.size();
    return &r;
  };
  if (EncryptedFor(code, local())) {
    auto r = Receive(code);
    if (!r.ok() || !(*r)->Result()) return r;
    return copyOut(**r);
  }
  if (due_ > 0) --due_;
  char head[kFrameHeaderSize];
  if (auto st = ReadExact(head, sizeof head); !st.ok()) return broken(st);
  const uint32_t size = getU32(head);
  if (size < kFrameHeaderSize || size > kMaxReplyFrameSize) return broken(Status::Errorf("bad frame size {}", size));
  if (std::string_view(head + 4, 4) != code)
    return broken(Status::Errorf("a reply to {} where one to {} was due", std::string_view(head + 4, 4), code));
  packet& p = kept_.p_;
  p.size = size;
  p.code.assign(head + 4, 4);
  p.cp = 0;
  p.dataSize = 0;
  const size_t left = size - kFrameHeaderSize;
  char* body = p.room(left);
  size_t have = 0;
  Status io = Status::OK();
  auto take = [&](size_t n) {
    if (!io.ok() || n > left - have) return false;
    io = ReadExact(body + have, n);
    if (io.ok()) have += n;
    return io.ok();
  };
  // result and resultText, each a 16-bit count and its bytes, then the
  // 32-bit count of the bytes field.
  bool fast = true;
  for (int i = 0; i < 2 && fast; ++i) fast = take(2) && take(getU16(body + have - 2));
  fast = fast && take(4);
  if (!io.ok()) return broken(io);
  const uint32_t count = fast ? getU32(body + have - 4) : 0;
  if (fast && count <= cap && count <= left - have) {
    if (auto st = ReadExact(dst, count); !st.ok()) return broken(st);
    placed = count;
    std::memset(body + have - 4, 0, 4);  // the field stays, empty
    const size_t tail = left - have - count;
    if (auto st = ReadExact(body + have, tail); !st.ok()) return broken(st);
    p.dataSize = static_cast<uint32_t>(have + tail);
    kept_.Parse();
    (void)kept_.BytesView();
    return &kept_;
  }
  // Any other layout: the rest of the frame, then the fields as Receive
  // reads them.
  if (auto st = ReadExact(body + have, left - have); !st.ok()) return broken(st);
  p.dataSize = static_cast<uint32_t>(left);
  kept_.Parse();
  if (!kept_.Result()) return &kept_;
  return copyOut(kept_);
}

}  // namespace orvo::client
