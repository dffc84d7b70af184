// Client library for the orvoserver protocol: connect (plain or TLS, from a
// chosen local address), send a request of typed fields, read the typed
// reply. Bodies are enciphered with the session's security key whenever the
// server's code table asks for it, judged from the address the server sees.
// A Client is used by one thread at a time.
//
//   auto c = Client::Connect({.port = 10080});
//   auto r = (*c)->Call("S000");
//   if (r.ok() && r->Result()) version = r->Text();
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lumet/status.h"
#include "orvoserver/packet.h"
#include "orvoserver/vars.h"

namespace orvo::client {

// Whether the server enciphers this code's bodies for a client it sees as
// local (127.0.0.1) or not.
bool EncryptedFor(std::string_view code, bool local);

class Request {
 public:
  Request& Text(std::string_view v);
  Request& Bool(bool v);
  Request& Int(int16_t v);
  Request& Int32(int32_t v);
  Request& Int64(int64_t v);
  Request& Bytes(std::string_view v);
  // A bytes field whose bytes are sent from where they are, not copied into
  // the request: they must stay until the call returns. One per request.
  Request& BytesView(std::string_view v);
  // The whole body.
  packet body() const;

 private:
  friend class Client;
  packet p_;  // the fields; the viewed bytes go in at split_
  size_t split_ = 0;
  std::string_view bulk_;
};

// A reply. Every reply begins with result and resultText, read at once and
// answered by Result() and ResultText() in any order; the fields after them
// are read one by one in wire order with Text(), Bool(), ...
class Reply {
 public:
  explicit Reply(packet p);
  const std::string& code() const { return p_.code; }
  bool Result() const { return result_; }
  const std::string& ResultText() const { return resultText_; }
  std::string Text();
  bool Bool();
  int16_t Int();
  int32_t Int32();
  int64_t Int64();
  std::string Bytes();
  // A bytes field without copying it: valid as long as this reply.
  std::string_view BytesView();
  const packet& raw() const { return p_; }

 private:
  friend class Client;
  Reply() = default;
  void Parse();

  packet p_;
  bool result_ = false;
  std::string resultText_;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 10080;
  bool tls = false;
  // Verify the server against this CA file when set: its certificate must
  // chain to it and name serverName (or host when serverName is empty), as
  // a DNS name or an IP address.
  std::string caFile;
  std::string serverName;
  std::string bindAddress;  // local address to connect from, e.g. 127.0.0.2
  std::chrono::seconds timeout{60};
};

class Client {
 public:
  static lumet::Result<std::unique_ptr<Client>> Connect(const Options& opts);
  ~Client();

  // Sends the request and reads the reply, enciphering both as the code
  // table says for this connection.
  lumet::Result<Reply> Call(std::string_view code, const Request& req = Request());
  lumet::Result<Reply> CallAs(std::string_view code, const Request& req, bool encrypted);
  // As Call, the reply kept in the client until its next call, so that a
  // bulk reply is neither copied nor given a buffer of its own.
  lumet::Result<Reply*> CallKept(std::string_view code, const Request& req);

  // Several requests in flight on one connection: Post sends a request
  // without waiting for its reply, Receive reads the reply of the oldest
  // request posted and not yet received (the server answers a connection's
  // requests in the order they came), kept as by CallKept. A failure to
  // send or to read, or a reply of another code than the one expected,
  // closes the connection.
  lumet::Status Post(std::string_view code, const Request& req);
  lumet::Result<Reply*> Receive(std::string_view code);
  // As Receive, the reply's first bytes field read straight into dst (room
  // for cap bytes) instead of the kept reply; placed tells how many came.
  // The reply's cursor stands after that field. A field longer than cap is
  // an error that leaves the connection in step.
  lumet::Result<Reply*> ReceiveInto(std::string_view code, char* dst, size_t cap, size_t& placed);
  // False once a failed Post or Receive (or a reply cut short) closed the
  // connection.
  bool Usable() const { return fd_ >= 0; }

  // Raw access for protocol tests.
  lumet::Status SendRaw(std::string_view bytes);
  // One frame: size, code and body; an error at end of stream. A frame
  // declaring more than kMaxReplyFrameSize bytes is refused unread and
  // closes the connection.
  lumet::Result<std::string> ReadFrame();

  void SetSecurityKey(std::string key) { securityKey_ = std::move(key); }
  // Leaves the security key to be made when the first request with an
  // enciphered body is sent, by make (a GSK1 exchange on this client). A
  // local connection sends most of its requests in clear, so the costly
  // key pair can be made while they run. Such a first request must not be
  // sent while posted replies are still due.
  using KeyMaker = std::function<lumet::Status(Client&)>;
  void DeferSecurityKey(KeyMaker make) { keyMaker_ = std::move(make); }
  const std::string& securityKey() const { return securityKey_; }
  // The server sees this connection as coming from 127.0.0.1.
  bool local() const;
  const std::string& localAddress() const { return local_; }
  void Close();

 private:
  Client() = default;
  lumet::Status StartTls(const Options& opts);
  long ReadSome(char* buf, size_t n);
  lumet::Status Send(std::string_view code, const Request& req, bool encrypted);
  // Reads one reply frame into p, the body straight into p.data.
  lumet::Status ReadInto(packet& p);
  // Reads exactly n bytes, the ones read past earlier frames first.
  lumet::Status ReadExact(char* to, size_t n);
  lumet::Status Exchange(std::string_view code, const Request& req, bool encrypted, packet& p);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string local_;
  std::string securityKey_;
  KeyMaker keyMaker_;
  size_t due_ = 0;  // replies of posted requests not yet received
  std::string pending_;  // bytes read past the frames taken so far
  std::string out_;      // a TLS or enciphered request, kept for the next
  Reply kept_;
};

}  // namespace orvo::client
