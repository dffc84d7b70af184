/*
 * Turns one audit event into a mail: it checks that the code is enabled, reads the settings from
 * global_props, fills the event's text, puts it into the page template and hands the result to
 * SendMail. ReadProp is the one place that queries the table, and the other readers differ in how
 * they treat an absent or empty value. Each step returns at its first failure, so nothing is sent
 * unless all earlier steps succeeded. No state is kept between calls.
 */
#include "sendmail/notimail.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "crypto/aes.h"
#include "lumet/database/column.h"
#include "lumet/log.h"
#include "sendmail/eventtext.h"
#include "sendmail/smtp.h"
#include "util/hex.h"

namespace sendmail {

using lumet::Result;
using lumet::Status;
using nlohmann::json;

namespace {

// Searching resumes after the inserted text, so a value that itself contains the marker is not
// expanded again and cannot make the loop endless.
void ReplaceAll(std::string& s, std::string_view marker, std::string_view with) {
  for (size_t pos = s.find(marker); pos != std::string::npos;
       pos = s.find(marker, pos + with.size()))
    s.replace(pos, marker.size(), with);
}

// A property that must be there and not be empty.
Status ReadRequired(lumet::xsql::Querier& db, const char* name, const char* what,
                    std::string& out) {
  auto v = ReadProp(db, name);
  if (!v.ok()) return v.status().Wrap(what);
  if (!v->has_value() || (*v)->empty()) return Status::Errorf("{}, not found", what);
  out = std::move(**v);
  return Status::OK();
}

// The enciphered property wins whenever its row has a value, even an empty or undecodable one:
// that is an error, not a reason to fall back to the clear password. The clear one is read only
// when the enciphered one is absent or NULL.
Status ReadPassword(lumet::xsql::Querier& db, const Decrypter& decrypt, std::string& out) {
  auto enc = ReadProp(db, "smtp_account_pw_enc");
  if (!enc.ok()) return enc.status().Wrap("fail to get auth password info");
  if (enc->has_value()) {
    if ((*enc)->empty()) return Status::Error("fail to get auth password info, pwd is empty");
    auto cipher = util::HexDecode(**enc);
    if (!cipher.ok()) return cipher.status().Wrap("fail to decode hex aacount pwd");
    // Calling an empty std::function would throw, so a missing key source is turned into an error
    // status first.
    if (!decrypt) return Status::Error("fail to decrypt account pwd, no key source");
    auto clear = decrypt(*cipher);
    if (!clear.ok()) return clear.status().Wrap("fail to decrypt account pwd");
    // The text is copied, not moved, and the source is then cleared; the copy in out is wiped by
    // ~MailSettings.
    out = *clear;
    crypto::ClearKey(*clear);
    return Status::OK();
  }
  auto plain = ReadProp(db, "smtp_account_pw");
  if (!plain.ok()) return plain.status().Wrap("fail to get auth password info");
  if (!plain->has_value()) return Status::Error("fail to get auth password info, not found");
  lumet::Warn(
      "smtp_account_pw keeps the mail password in clear; store it enciphered as "
      "smtp_account_pw_enc (orvoadmin) and delete smtp_account_pw");
  out = **plain;
  crypto::ClearKey(**plain);
  return Status::OK();
}

// Appends to out without clearing it, so the caller must pass an empty list; otherwise the check
// for an empty result would also count older entries.
Status ParseReceivers(const std::string& text, std::vector<std::string>& out) {
  // The false argument turns exceptions off; bad input gives a discarded value instead.
  json list = json::parse(text, nullptr, false);
  if (list.is_discarded()) return Status::Error("fail to parse receivers email info, not JSON");
  if (!list.is_array())
    return Status::Error("fail to parse receivers email info, not a JSON array");
  for (const auto& item : list) {
    if (!item.is_string())
      return Status::Errorf("fail to parse receivers email info, not a text: {}",
                            item.dump(-1, ' ', false, json::error_handler_t::replace));
    out.push_back(item.get<std::string>());
  }
  if (out.empty()) return Status::Error("receivers email info is empty");
  return Status::OK();
}

// The range is checked on the 64-bit value before narrowing, so 70000 is refused rather than
// wrapped to 4464. On failure port keeps its old value.
Status ParsePort(const std::string& text, int& port) {
  int64_t v = 0;
  if (!lumet::xsql::ParseInt64(text, &v) || v < 1 || v > 65535)
    return Status::Errorf("fail to get smtp server port, invalid port {:?}", text);
  port = static_cast<int>(v);
  return Status::OK();
}

}  // namespace

// Runs on every way out of SendNotimail, including the early error returns.
MailSettings::~MailSettings() { crypto::ClearKey(password); }

Result<std::optional<std::string>> ReadProp(lumet::xsql::Querier& db, const std::string& name) {
  auto r = db.QueryCol("SELECT `value` FROM global_props WHERE `name` = ?", {name});
  if (!r.ok()) return r.status();
  // A missing row and a NULL value look the same to callers; an empty text stays distinct, which
  // ReadPassword relies on.
  if (!r->valid() || !(*r)["value"].Valid()) return std::optional<std::string>();
  return std::optional<std::string>((*r)["value"].String());
}

Result<bool> MailEnabled(lumet::xsql::Querier& db, const std::string& code) {
  auto v = ReadProp(db, "mail_event_" + code);
  if (!v.ok()) return Status::Errorf("fail to get mail_event_{} info, {}", code, v.message());
  // No trimming or other spelling is accepted: " 1" and "true" leave the mail off.
  return v->has_value() && **v == "1";
}

// Reads in a fixed order and stops at the first failure, so with several bad settings only the
// earliest is reported, and out may then be partly filled.
Status ReadMailSettings(lumet::xsql::Querier& db, const Decrypter& decrypt,
                        const std::string& defaultHost, MailSettings& out) {
  auto host = ReadProp(db, "smtp_server_host");
  if (!host.ok()) return host.status().Wrap("fail to get smtp server");
  // An empty host counts as not set, as does an empty port below.
  out.host = host->has_value() && !(*host)->empty() ? **host : defaultHost;

  auto port = ReadProp(db, "smtp_server_port");
  if (!port.ok()) return port.status().Wrap("fail to get smtp server port");
  out.port = kDefaultSmtpPort;
  if (port->has_value() && !(*port)->empty()) {
    if (auto st = ParsePort(**port, out.port); !st.ok()) return st;
  }

  if (auto st = ReadRequired(db, "smtp_account", "fail to get auth email info", out.account);
      !st.ok())
    return st;
  if (auto st = ReadPassword(db, decrypt, out.password); !st.ok()) return st;
  if (auto st = ReadRequired(db, "smtp_sender_mail", "fail to get sender email info", out.sender);
      !st.ok())
    return st;

  auto name = ReadProp(db, "smtp_sender_name");
  if (!name.ok()) return name.status().Wrap("fail to get sender name info");
  // The sender name is optional: absence gives an empty name, not an error.
  out.senderName = name->value_or("");

  std::string receivers;
  if (auto st = ReadRequired(db, "smtp_receivers", "fail to get receivers email info", receivers);
      !st.ok())
    return st;
  return ParseReceivers(receivers, out.receivers);
}

Result<std::string> BuildPage(const std::string& templatePath, std::string_view title,
                              std::string_view message) {
  std::ifstream in(templatePath, std::ios::binary);
  if (!in) {
    // errno is taken right after the failed open, before another call can change it. Its first
    // letter is lowered, giving "open x.html: no such file or directory".
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return Status::Errorf("open {}: {}", templatePath, reason);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string page = ss.str();
  // The title goes in first, so a title marker inside the message text stays as it is. Both texts
  // are escaped here, because detail values may contain markup.
  ReplaceAll(page, kTitleMarker, EscapeHTML(title));
  ReplaceAll(page, kMessageMarker, EscapeHTML(message));
  return page;
}

Result<NotimailOutcome> SendNotimail(lumet::xsql::Querier& db, const Decrypter& decrypt,
                                     const NotimailOptions& options, const std::string& code,
                                     const json& detail) {
  // Checked before anything else, so a disabled code gives sent == false even when the mail
  // settings are incomplete or wrong.
  auto enabled = MailEnabled(db, code);
  if (!enabled.ok()) return enabled.status().Wrap("fail to send noti mail");
  if (!*enabled) return NotimailOutcome{};

  MailSettings settings;
  if (auto st = ReadMailSettings(db, decrypt, options.defaultHost, settings); !st.ok())
    return st.Wrap("fail to send noti mail");

  // Settings are read before this lookup, so a settings error hides an unknown code. The null
  // check must come before text->message is used.
  const EventText* text = FindEventText(code);
  if (!text) return Status::Errorf("unknown event code, {}", code);
  auto message = FillMessage(text->message, detail);
  if (!message.ok()) return message.status();
  auto page = BuildPage(options.templatePath, text->title, *message);
  if (!page.ok()) return page.status();

  SmtpMail mail;
  mail.host = settings.host;
  mail.port = settings.port;
  mail.username = settings.account;
  mail.password = settings.password;
  mail.from = settings.sender;
  mail.fromName = settings.senderName;
  mail.to = settings.receivers;
  mail.html = std::move(*page);
  mail.caFile = options.caFile;
  mail.connectTimeout = options.connectTimeout;
  mail.timeout = options.timeout;
  if (auto st = SendMail(mail); !st.ok()) return st.Wrap("fail to send mail");

  // Reached only after SendMail succeeded; server becomes for example "localhost:587".
  NotimailOutcome out;
  out.sent = true;
  out.server = settings.host + ":" + std::to_string(settings.port);
  out.from = settings.sender;
  out.to = settings.receivers;
  return out;
}

}  // namespace sendmail
