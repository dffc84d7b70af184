// Test helper: a real SMTP server (aiosmtpd, testing/smtp_server.py) run as
// a child process with its own scratch folder and a certificate made for it
// with openssl, and what it received.
//
//   auto srv = SmtpServer::Start({.tls = true});
//   ... send to 127.0.0.1:(*srv)->port(), trusting (*srv)->caFile() ...
//   auto mails = (*srv)->Messages();
//
// One object per test; it stops the server and removes its folder when it
// goes. Not shared between threads.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lumet/status.h"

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

}  // namespace sendmail::testing
