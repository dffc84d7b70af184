// SMTP: one HTML mail to a list of recipients, over libcurl.
//
// SendMail connects with a connect time-out, greets with this machine's host
// name, switches to TLS with STARTTLS when the server offers it (verifying
// the certificate against the host name), authenticates with AUTH PLAIN
// (empty authorisation identity) and sends the message. Credentials travel
// only over TLS or to a server on this machine: for any other host the mail
// fails unless STARTTLS succeeds. A server that does not offer AUTH gets no
// message at all ("smtp: server doesn't support AUTH"). The caller's copy of
// the password is wiped before SendMail returns.
//
// The message carries the headers MIME-Version, Content-Type (HTML, utf-8),
// Content-Transfer-Encoding (base64), From (display name quoted, or RFC 2047
// encoded when it is not printable ASCII), To and Subject, then the page in
// Base64 in lines of 76 characters (RFC 2045).
//
// Every function is safe to call from several threads at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "lumet/status.h"

namespace sendmail {

inline constexpr const char* kMailSubject = "ORVO EVENT MAIL";

struct SmtpMail {
  std::string host;
  int port = 587;
  std::string username;
  std::string password;  // wiped by SendMail
  std::string from;      // sender address
  std::string fromName;  // display name; empty for none
  std::vector<std::string> to;
  std::string html;      // the page, sent Base64-encoded

  // Trust anchors for the server certificate (PEM file); empty: the system's.
  std::string caFile;
  std::chrono::milliseconds connectTimeout{10000};
  // Bounds the whole exchange, so a stalled server cannot hold the task.
  std::chrono::milliseconds timeout{300000};
  // EHLO name; empty: this machine's host name.
  std::string heloName;
};

lumet::Status SendMail(SmtpMail& mail);

// Whether credentials may go to this host without TLS: "localhost" (and
// names below it), 127.0.0.0/8 and ::1, written literally.
bool IsLocalHost(std::string_view host);

// The message text: headers, empty line, Base64 body (CRLF line ends).
std::string BuildMessage(const std::string& from, const std::string& fromName,
                         const std::vector<std::string>& to, std::string_view html);
// An address as a header value: `"Name" <addr>`, `=?utf-8?b?...?= <addr>` or
// `<addr>`.
std::string FormatAddress(const std::string& name, const std::string& address);
// Refuses what would break out of an address field (CR, LF, controls, white
// space, angle brackets) or is no address at all.
lumet::Status CheckAddress(const std::string& address);

std::string Base64(std::string_view bytes);

}  // namespace sendmail
