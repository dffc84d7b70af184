/*
 * Provisions accounts, devices, rights, rules and properties straight in the server's tables. The
 * functions share one pattern: check the arguments, look up the rows they depend on, then make one
 * writing statement as the last step. That order is what leaves the tables untouched after a
 * failure, as no transaction is opened here; a second write in any function would need one.
 * Devices are addressed by IP and MAC and users by ID, which DeviceSeq and UserSeq turn into the
 * seq numbers that the other tables refer to.
 */
#include "orvoadmin/provision.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include "crypto/openssl_util.h"
#include "util/hex.h"
#include "util/mac.h"

namespace orvoadmin {

using lumet::Result;
using lumet::Status;
using lumet::xsql::Querier;

namespace {

// Returns raw bytes, which may include zeros; callers encode them in Base64 before storing them.
Result<std::string> NewSalt() {
  std::string salt(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) !=
      1)
    return Status::Error("fail to generate salt");
  return salt;
}

// The parameter is unsigned char because std::isspace is undefined for negative values, which the
// bytes of UTF-8 text can have as plain char.
bool HasBlankOrComma(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) || c == ','; });
}

// The device folder on the server is named after the address and the MAC,
// so both must be plain literals.
Status CheckDevice(const std::string& ip, const std::string& mac) {
  if (!util::IsIPLiteral(ip)) return Status::Errorf("invalid IP address, {}", ip);
  if (!util::IsDeviceMac(mac))
    return Status::Errorf(
        "invalid MAC address, {} (six hexadecimal pairs joined by '-' or ':')", mac);
  return Status::OK();
}

// Separates a failed query from a missing row, so that the administrator can tell a database
// problem from a mistyped device. The MAC is passed on as given, without turning ':' into '-'.
Result<int64_t> DeviceSeq(Querier& db, const std::string& ip, const std::string& mac) {
  auto r = db.QueryCol("select seq from device_info where ip = ? and mac_address = ?", {ip, mac});
  if (!r.ok()) return Status::Errorf("fail to find device, {}", r.message());
  if (!r->valid()) return Status::Errorf("no such device, ip={} mac={}", ip, mac);
  return (*r)["seq"].Int64();
}

Result<int64_t> UserSeq(Querier& db, const std::string& userID) {
  auto r = db.QueryCol("select seq from user_info where ui_userid = ?", {userID});
  if (!r.ok()) return Status::Errorf("fail to find user, {}", r.message());
  if (!r->valid()) return Status::Errorf("no such userID, {}", userID);
  return (*r)["seq"].Int64();
}

}  // namespace

// The password comes first and the salt second, although the parameters are the other way round:
// salt "c" and password "ab" give the digest of "abc". The 32 bytes of SHA-256 become 64 hex
// digits.
std::string PasswordDigest(const std::string& salt, const std::string& password) {
  std::string input = password + salt;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), md, &n, EVP_sha256(), nullptr);
  // Wipes the joined copy of the password before its memory is released; OPENSSL_cleanse is not
  // optimised away as a plain memset could be.
  OPENSSL_cleanse(input.data(), input.size());
  return util::HexEncode(std::string_view(reinterpret_cast<char*>(md), n));
}

Result<int64_t> AddUser(Querier& db, const std::string& userID, const std::string& name,
                        const std::string& password) {
  if (userID.empty() || userID.size() > 128 || HasBlankOrComma(userID))
    return Status::Errorf("invalid user ID, {}", userID);
  if (password.empty()) return Status::Error("empty password");
  // Asked first so that a taken ID gets a clear message rather than the database's own error.
  auto existing = db.QueryCol("select seq from user_info where ui_userid = ?", {userID});
  if (!existing.ok()) return Status::Errorf("fail to find user, {}", existing.message());
  if (existing->valid()) return Status::Errorf("user ID already exists, {}", userID);
  auto salt = NewSalt();
  if (!salt.ok()) return salt.status();
  // The column gets the salt in Base64 while the digest is made from the raw bytes, so a reader
  // has to decode the salt before checking a password.
  auto r = db.Exec(
      "insert into user_info (ui_userid, ui_name, salt, ui_passwd, pwd_inital_yn)"
      " values (?, ?, ?, ?, 'Y')",
      {userID, name.empty() ? userID : name, crypto::Base64Encode(*salt), PasswordDigest(*salt, password)});
  if (!r.ok()) return Status::Errorf("fail to add user, {}", r.message());
  return r->lastInsertId;
}

Status ResetPassword(Querier& db, const std::string& userID, const std::string& password) {
  if (password.empty()) return Status::Error("empty password");
  auto r = db.QueryCol("select salt from user_info where ui_userid = ?", {userID});
  if (!r.ok()) return Status::Errorf("fail to get user salt, {}", r.message());
  if (!r->valid()) return Status::Errorf("no such userID, {}", userID);
  std::string saltText = (*r)["salt"].String();
  // A salt that decodes is kept. Otherwise salt and saltText are replaced together, because the
  // digest uses the one and the row stores the other.
  auto salt = crypto::Base64Decode(saltText);
  if (!salt.ok()) {
    salt = NewSalt();
    if (!salt.ok()) return salt.status();
    saltText = crypto::Base64Encode(*salt);
  }
  // Salt and digest go into the row in one statement, so no login can meet a new digest beside an
  // old salt.
  auto u = db.Exec(
      "update user_info set salt = ?, ui_passwd = ?, pwd_inital_yn = 'Y' where ui_userid = ?",
      {saltText, PasswordDigest(*salt, password), userID});
  if (!u.ok()) return Status::Errorf("fail to change user password, {}", u.message());
  return Status::OK();
}

Result<DeviceRow> AddDevice(Querier& db, const std::string& ip, const std::string& mac) {
  // Runs before the first query, so a malformed address is refused even when the database cannot
  // answer.
  if (auto st = CheckDevice(ip, mac); !st.ok()) return st;
  auto r = db.QueryCol("select seq from device_info where ip = ? and mac_address = ?", {ip, mac});
  if (!r.ok()) return Status::Errorf("fail to find device, {}", r.message());
  // Registering the same pair again is not an error: the caller gets the old seq with existed set
  // to true.
  if (r->valid()) return DeviceRow{(*r)["seq"].Int64(), true};
  auto ins = db.Exec("insert into device_info (ip, mac_address) values (?, ?)", {ip, mac});
  if (!ins.ok()) return Status::Errorf("fail to add device, {}", ins.message());
  return DeviceRow{ins->lastInsertId, false};
}

Result<bool> AllowDevice(Querier& db, const std::string& userID, const std::string& ip,
                         const std::string& mac) {
  // The user is looked up before the device, so when both are missing the message names the user.
  auto user = UserSeq(db, userID);
  if (!user.ok()) return user.status();
  auto device = DeviceSeq(db, ip, mac);
  if (!device.ok()) return device.status();
  // With "insert ignore" a right that is already there changes no row, and the zero count of
  // affected rows becomes the answer false.
  auto r = db.Exec("insert ignore into orvo_allow_device (user_seq, device_seq) values (?, ?)",
                   {*user, *device});
  if (!r.ok()) return Status::Errorf("fail to allow device, {}", r.message());
  return r->rowsAffected > 0;
}

// Uses the rule's fields except seq, which the database assigns and the function returns. The
// argument checks come before the device lookup, so a bad rule is reported even for an unknown
// device.
Result<int64_t> AddRule(Querier& db, const std::string& ip, const std::string& mac,
                        const Rule& rule) {
  if (rule.app.empty()) return Status::Error("empty application name");
  if (rule.hash.empty() || HasBlankOrComma(rule.hash))
    return Status::Errorf("invalid hash, {}", rule.hash);
  static const char* kModes[] = {"rw", "rwv", "ao", "r"};
  // The comparison is exact: "RW" and an empty mode are both refused.
  if (std::none_of(std::begin(kModes), std::end(kModes),
                   [&](const char* m) { return rule.mode == m; }))
    return Status::Errorf("invalid mode, {} (rw, rwv, ao or r)", rule.mode);
  auto device = DeviceSeq(db, ip, mac);
  if (!device.ok()) return device.status();
  // Mode and hash are not part of the comparison. With a rule for word.exe in docs, a second one
  // there is refused even with another mode, while one for word.exe with an empty folder is
  // accepted.
  auto dup = db.QueryCol(
      "select seq from orvo_allow_app where device_seq = ? and app_path = ? and folder = ?",
      {*device, rule.app, rule.folder});
  if (!dup.ok()) return Status::Errorf("fail to find rule, {}", dup.message());
  if (dup->valid())
    return Status::Errorf("rule already exists, app={} folder={} seq={}", rule.app, rule.folder,
                          (*dup)["seq"].Int64());
  auto r = db.Exec(
      "insert into orvo_allow_app (device_seq, app_path, hash, folder, mode, active)"
      " values (?, ?, ?, ?, ?, ?)",
      {*device, rule.app, rule.hash, rule.folder, rule.mode, rule.active});
  if (!r.ok()) return Status::Errorf("fail to add rule, {}", r.message());
  return r->lastInsertId;
}

Result<std::vector<Rule>> ListRules(Querier& db, const std::string& ip, const std::string& mac) {
  // An unknown device is an error, whereas a known device without rules gives an empty list.
  auto device = DeviceSeq(db, ip, mac);
  if (!device.ok()) return device.status();
  auto r = db.Query(
      "select seq, app_path, hash, folder, mode, active from orvo_allow_app"
      " where device_seq = ? order by seq",
      {*device});
  if (!r.ok()) return Status::Errorf("fail to list rules, {}", r.message());
  std::vector<Rule> out;
  while (r->Next()) {
    out.push_back({(*r)["seq"].Int64(), (*r)["app_path"].String(), (*r)["hash"].String(),
                   (*r)["folder"].String(), (*r)["mode"].String(), (*r)["active"].String()});
  }
  return out;
}

Status SetProperty(Querier& db, const std::string& name, const std::string& value) {
  // The limit counts bytes, not characters. The value is not checked, and an empty one is stored
  // as such.
  if (name.empty() || name.size() > 128) return Status::Errorf("invalid property name, {}", name);
  auto r = db.Exec(
      "insert into global_props (name, value) values (?, ?)"
      " on duplicate key update value = values(value)",
      {name, value});
  if (!r.ok()) return Status::Errorf("fail to set property, {}", r.message());
  return Status::OK();
}

}  // namespace orvoadmin
