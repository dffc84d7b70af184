// The database settings file named by -dbinfo.
//
// Lines "name=value"; names (trimmed) "id", "pw", "db", "ip", "port"; each
// value (trimmed) is the hex of the setting enciphered with the DEK
// (AES-128-CBC, PKCS#7, fixed IV). A missing or empty "ip" means "127.0.0.1",
// a missing or empty "port" "3306". The environment variables DB_USER,
// DB_PASSWORD, DB_NAME, DB_IP and DB_PORT, when set and non-empty, replace
// id, pw, db, ip and port as clear text.
//
// A line that is not one "=" pair prints "invalid format: <line>" to standard
// output and is skipped; unknown names are ignored. A value that is present
// but does not decipher fails the read, naming the setting, so a damaged
// file never yields a half-deciphered password. Thread-safe.
#pragma once

#include <string>

#include "endec/key/dek.h"
#include "lumet/status.h"

namespace dbinfo {

struct DBInfo {
  std::string ID;
  std::string PW;
  std::string DB;
  std::string IP;
  std::string Port;
};

inline constexpr const char* kDefaultIP = "127.0.0.1";
inline constexpr const char* kDefaultPort = "3306";

// Failures: "fail to open cfg, file=<path>, <cause>",
// "fail to decrypt <name> in <path>, <cause>".
lumet::Result<DBInfo> DecryptWithDEK(const std::string& path, const endec::DEK& key);

// Writes the file from clear values (mode 0600, replaced atomically). Empty
// IP or Port are left out, so the reader's defaults apply.
lumet::Status EncryptWithDEK(const std::string& path, const DBInfo& info, const endec::DEK& key);

}  // namespace dbinfo
