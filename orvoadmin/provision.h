// provision: the rows an administrator adds so that a person can log in and
// work: accounts, devices, which user may use which device, allowed
// applications per device, and global properties.
//
// Every operation runs on the Querier it is given (the shared handle of the
// admin tool, or a test database) with bound parameters only. Inputs are
// checked before anything is written; a failure leaves the tables as they
// were. Passwords are stored as the server reads them: a random 16-byte salt
// in standard Base64 and the lowercase hex SHA-256 of the password's bytes
// followed by the salt bytes. Stateless; safe from any thread the Querier
// allows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lumet/database/xsql.h"
#include "lumet/status.h"

namespace orvoadmin {

inline constexpr size_t kSaltBytes = 16;

// Lowercase hex of SHA-256(password bytes, then salt bytes).
std::string PasswordDigest(const std::string& salt, const std::string& password);

// A new account with a fresh salt, pwd_inital_yn 'Y'. The display name
// defaults to the ID. Fails with "user ID already exists, <id>" when taken.
lumet::Result<int64_t> AddUser(lumet::xsql::Querier& db, const std::string& userID,
                               const std::string& name, const std::string& password);

// Resets a password: new digest under the user's existing salt (a user
// without a usable salt gets a fresh one), pwd_inital_yn 'Y' so the person
// is asked to change it. "no such userID, <id>" when missing.
lumet::Status ResetPassword(lumet::xsql::Querier& db, const std::string& userID,
                            const std::string& password);

struct DeviceRow {
  int64_t seq = 0;
  bool existed = false;  // the device was registered before
};
// Registers a workstation by IP address (an IPv4 or IPv6 literal) and MAC
// address (six hexadecimal pairs joined by "-" or ":"); an existing (ip, mac)
// pair is kept and reported.
lumet::Result<DeviceRow> AddDevice(lumet::xsql::Querier& db, const std::string& ip,
                                   const std::string& mac);

// Lets the user work from the device (both must exist). Answers whether a
// new right was made (false: the user already had it).
lumet::Result<bool> AllowDevice(lumet::xsql::Querier& db, const std::string& userID,
                                const std::string& ip, const std::string& mac);

struct Rule {
  int64_t seq = 0;
  std::string app;     // process name as the client reports it
  std::string hash;    // expected process hash
  std::string folder;  // folder prefix of client paths; empty: every folder
  std::string mode;    // "rw", "rwv", "ao" or "r"
  std::string active;  // "true" makes the rule count; empty leaves it inactive
};
// Adds an allowed application to the device. Like the wire command, one rule
// per (app, folder) of a device: "rule already exists, ..." otherwise.
lumet::Result<int64_t> AddRule(lumet::xsql::Querier& db, const std::string& ip,
                               const std::string& mac, const Rule& rule);
// The device's rules, oldest first.
lumet::Result<std::vector<Rule>> ListRules(lumet::xsql::Querier& db, const std::string& ip,
                                           const std::string& mac);

// Inserts or replaces one global property. The server reads them at start,
// so a change takes effect at its next start.
lumet::Status SetProperty(lumet::xsql::Querier& db, const std::string& name,
                          const std::string& value);

}  // namespace orvoadmin
