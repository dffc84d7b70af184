/*
 * Builds one HTML mail as text and has libcurl carry it through a single SMTP session. SendMail
 * checks the addresses, lets BuildMessage render the whole message into an Exchange, and gives
 * that Exchange to three libcurl callbacks. OnDebug notes in it that an AUTH command went out,
 * OnPrereq reads that note to continue or abort, and OnRead then feeds the message from it. The
 * Exchange, the recipient list and the error buffer are used in place, so they must outlive
 * curl_easy_perform.
 */
#include "sendmail/smtp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "crypto/aes.h"
#include "rest/curl_handles.h"

namespace sendmail {

using lumet::Status;

namespace {

constexpr size_t kBase64Line = 76;
// Bytes of one encoded word's text, so the word stays within 75 characters.
constexpr size_t kEncodedWordBytes = 45;

struct Exchange {
  std::string message;
  size_t pos = 0;
  bool authSent = false;
};

// Returns 0 once pos reaches the end of the message, which libcurl takes as the end of the upload.
size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = std::min(size * n, ex->message.size() - ex->pos);
  std::memcpy(buf, ex->message.data() + ex->pos, len);
  ex->pos += len;
  return len;
}

// libcurl skips authentication silently when the server offers no AUTH; the
// commands it sends tell whether it authenticated.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // The data is not null-terminated, so the size is checked before five bytes are compared.
  if (type == CURLINFO_HEADER_OUT && size >= 5 && strncasecmp(data, "AUTH ", 5) == 0)
    ex->authSent = true;
  return 0;
}

// Runs after the greeting, STARTTLS and AUTH, before MAIL FROM: an
// unauthenticated session sends nothing.
int OnPrereq(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  // An abort makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK, which SendMail turns into
  // its AUTH error.
  return ex->authSent ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

std::string HostName() {
  // The zeroed buffer and the length of one less keep the name terminated even when it is cut
  // short.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

std::string UrlHost(const std::string& host) {
  // A colon means an IPv6 literal, which needs brackets to stay apart from the port: "::1" becomes
  // "[::1]".
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

bool PrintableName(std::string_view name) {
  for (unsigned char c : name)
    if (!((c >= 0x21 && c <= 0x7e) || c == ' ' || c == '\t')) return false;
  return true;
}

// Judges by the lead byte alone. A stray continuation byte counts as 1, so malformed text still
// moves the caller forward.
size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

// RFC 2047 "B" encoded words, split on character boundaries.
std::string EncodeWords(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size()) {
      size_t n = std::min(Utf8Length(static_cast<unsigned char>(text[end])), text.size() - end);
      // The test end > i lets each word take at least one character, so the outer loop always
      // advances. With two-byte characters a word stops at 44 bytes, since a 23rd would make 46.
      if (end > i && end + n - i > kEncodedWordBytes) break;
      end += n;
    }
    // Decoders drop white space between adjacent encoded words, so the split does not show in the
    // name.
    if (!out.empty()) out += ' ';
    out += "=?utf-8?b?" + Base64(text.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A name with CR or LF is not printable, so it ends up in Base64 and cannot start a header line of
// its own.
std::string DisplayName(std::string_view name) {
  return PrintableName(name) ? Quote(name) : EncodeWords(name);
}

}  // namespace

std::string Base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a terminating zero, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Decides by the text alone, with no name lookup, so a name that merely resolves to loopback is
// not local.
bool IsLocalHost(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string h(host);
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

Status CheckAddress(const std::string& address) {
  if (address.empty()) return Status::Error("smtp: empty mail address");
  // The unsigned type matters: as negative chars, UTF-8 bytes would fall under the 0x20 test and
  // be refused.
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>')
      return Status::Errorf("smtp: invalid mail address {:?}", address);
  }
  return Status::OK();
}

std::string FormatAddress(const std::string& name, const std::string& address) {
  std::string addr = "<" + address + ">";
  return name.empty() ? addr : DisplayName(name) + " " + addr;
}

// Addresses are inserted unescaped, so they must have passed CheckAddress first, as SendMail
// ensures.
std::string BuildMessage(const std::string& from, const std::string& fromName,
                         const std::vector<std::string>& to, std::string_view html) {
  std::string toList;
  for (const auto& r : to) {
    if (!toList.empty()) toList += ", ";
    toList += "<" + r + ">";
  }
  std::string m;
  m += "From: " + FormatAddress(fromName, from) + "\r\n";
  m += "To: " + toList + "\r\n";
  m += "Subject: " + Quote(kMailSubject) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/html; charset=\"utf-8\"\r\n";
  m += "Content-Transfer-Encoding: base64\r\n";
  m += "\r\n";
  std::string body = Base64(html);
  for (size_t i = 0; i < body.size(); i += kBase64Line) {
    m.append(body, i, kBase64Line);
    m += "\r\n";
  }
  return m;
}

Status SendMail(SmtpMail& mail) {
  // Holds a reference to the caller's string and acts on every return, including the early ones
  // for a bad address.
  struct Wipe {
    std::string& s;
    ~Wipe() { crypto::ClearKey(s); }
  } wipe{mail.password};

  if (auto st = CheckAddress(mail.from); !st.ok()) return st;
  for (const auto& r : mail.to)
    if (auto st = CheckAddress(r); !st.ok()) return st;
  if (mail.to.empty()) return Status::Error("smtp: no recipients");

  rest::CurlGlobalInit();
  rest::CurlEasy c(curl_easy_init());
  if (!c) return Status::Error("smtp: fail to create the curl handle");
  CURL* h = c.get();

  Exchange ex;
  ex.message = BuildMessage(mail.from, mail.fromName, mail.to, mail.html);

  std::string helo = mail.heloName.empty() ? HostName() : mail.heloName;
  // libcurl takes the EHLO name from the URL path, so the name is escaped to remain one path
  // segment.
  char* heloEsc = curl_easy_escape(h, helo.c_str(), static_cast<int>(helo.size()));
  std::string url = "smtp://" + UrlHost(mail.host) + ":" + std::to_string(mail.port) + "/" +
                    (heloEsc ? heloEsc : "localhost");
  curl_free(heloEsc);

  // libcurl does not copy this list; rcpts has to stay alive until the transfer is over.
  curl_slist* list = nullptr;
  for (const auto& r : mail.to) list = curl_slist_append(list, ("<" + r + ">").c_str());
  rest::CurlList rcpts(list);
  std::string mailFrom = "<" + mail.from + ">";

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(mail.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(mail.timeout.count()));
  // CURLUSESSL_TRY goes on in clear text when STARTTLS is not offered; CURLUSESSL_ALL ends the
  // session before AUTH.
  curl_easy_setopt(h, CURLOPT_USE_SSL,
                   IsLocalHost(mail.host) ? static_cast<long>(CURLUSESSL_TRY)
                                          : static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!mail.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, mail.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, mail.username.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, mail.password.c_str());
  curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mailFrom.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpts.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(h, CURLOPT_READDATA, &ex);
  // Without verbose mode libcurl never calls OnDebug; authSent would stay false and OnPrereq would
  // abort each mail.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &ex);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);

  CURLcode rc = curl_easy_perform(h);
  c.reset();  // closes the connection before the password copy is wiped
  if (rc == CURLE_OK) return Status::OK();
  if (!ex.authSent && rc == CURLE_ABORTED_BY_CALLBACK)
    return Status::Error("smtp: server doesn't support AUTH");
  // The buffer starts zeroed, so an empty one means libcurl left no detail and the generic text is
  // used.
  return Status::Errorf("smtp: {}", errbuf[0] ? errbuf : curl_easy_strerror(rc));
}

}  // namespace sendmail
