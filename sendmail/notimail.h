// The notification mail of one audit event (SendNotimail).
//
// Whether a code is mailed and every mail setting are read from the table
// global_props for each mail, so changes take effect at once:
//   mail_event_<code>    "1" mails that code
//   smtp_server_host     default: the configured default host
//   smtp_server_port     default 587
//   smtp_account         AUTH user
//   smtp_account_pw_enc  hex of the password enciphered under the DEK
//   smtp_account_pw      the password in clear (older installations; warned)
//   smtp_sender_mail, smtp_sender_name, smtp_receivers (JSON array of texts)
// The page is the template file with "###NOTI_TITLE###" and "###NOTI_MSG###"
// replaced by the event's title and filled message (HTML-escaped).
//
// Copies of the SMTP password are wiped when the mail is done. Safe to call
// from several threads at once: each call reads its own settings.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumet/database/xsql.h"
#include "lumet/status.h"

namespace sendmail {

inline constexpr const char* kTemplateFile = "ts-orvo-2-event-email-template.html";
inline constexpr const char* kTitleMarker = "###NOTI_TITLE###";
inline constexpr const char* kMessageMarker = "###NOTI_MSG###";
inline constexpr int kDefaultSmtpPort = 587;

// Deciphers the stored SMTP password (the DEK in the server).
using Decrypter = std::function<lumet::Result<std::string>(std::string_view cipherBytes)>;

struct MailSettings {
  MailSettings() = default;
  MailSettings(const MailSettings&) = delete;
  MailSettings& operator=(const MailSettings&) = delete;
  ~MailSettings();

  std::string host;
  int port = kDefaultSmtpPort;
  std::string account;
  std::string password;
  std::string sender;
  std::string senderName;
  std::vector<std::string> receivers;
};

// The value of one global property; nullopt when there is no row or the
// value is NULL.
lumet::Result<std::optional<std::string>> ReadProp(lumet::xsql::Querier& db,
                                                   const std::string& name);

// Whether mail_event_<code> is exactly "1".
// Failure: "fail to get mail_event_<code> info, <cause>".
lumet::Result<bool> MailEnabled(lumet::xsql::Querier& db, const std::string& code);

// Fills out with the settings, or fails with "fail to get smtp server, ",
// "fail to get smtp server port, ", "fail to get auth email info, ",
// "fail to get auth password info, ", "fail to decode hex aacount pwd, ",
// "fail to decrypt account pwd, ", "fail to get sender email info, ",
// "fail to get sender name info, ", "fail to get receivers email info, ",
// "fail to parse receivers email info, " (each with its cause) or
// "receivers email info is empty".
lumet::Status ReadMailSettings(lumet::xsql::Querier& db, const Decrypter& decrypt,
                               const std::string& defaultHost, MailSettings& out);

// The template with its markers replaced; a file that cannot be read gives
// "open <path>: <reason>".
lumet::Result<std::string> BuildPage(const std::string& templatePath, std::string_view title,
                                     std::string_view message);

struct NotimailOptions {
  std::string templatePath = kTemplateFile;
  std::string defaultHost = "localhost";
  std::string caFile;  // empty: the system's trust anchors
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds timeout{300000};
};

struct NotimailOutcome {
  bool sent = false;   // false: mail is not enabled for the code
  std::string server;  // host:port
  std::string from;
  std::vector<std::string> to;
};

// Sends the mail of one event when its code is enabled. Failures:
// "fail to send noti mail, <settings error>", "unknown event code, <code>",
// "not supported type, <type>:<value>", the template's read error, and
// "fail to send mail, <smtp error>".
lumet::Result<NotimailOutcome> SendNotimail(lumet::xsql::Querier& db, const Decrypter& decrypt,
                                            const NotimailOptions& options,
                                            const std::string& code,
                                            const nlohmann::json& detail);

}  // namespace sendmail
