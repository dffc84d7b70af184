/*
 * Checks credentials and devices against the database and locks accounts after repeated failed
 * logins. LoginFail raises the count in the user's row and, at the limit, files the user in an
 * in-memory registry under the time of the failure. LoginLocked decides from the row alone, so the
 * registry serves only the timed release: runTimer watches the earliest filed time and calls
 * clearLockedUser once that has expired. InitUserInfo must run first for the configured limits to
 * apply and for accounts already locked in the database to be filed.
 */
#include "orvoserver/users.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "crypto/openssl_util.h"
#include "lumet/log.h"
#include "util/hex.h"

namespace orvo {

using lumet::Status;

namespace {

// Marks an empty registry. The current time minus this value is hugely negative, so the timer's
// expiry test stays false without a special case.
constexpr int64_t kNoLock = std::numeric_limits<int64_t>::max();

}  // namespace

std::vector<std::string> SplitMacList(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    // At the last piece comma is npos, and substr cuts the oversized length at the end of the
    // string. "A1, B2" gives "A1" and "B2"; "A1," gives "A1" and an empty piece.
    std::string piece = list.substr(start, comma - start);
    size_t b = piece.find_first_not_of(" \t\r\n");
    size_t e = piece.find_last_not_of(" \t\r\n");
    out.push_back(b == std::string::npos ? "" : piece.substr(b, e - b + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The password is hashed first and the salt second, the reverse of the parameter order. The result
// is 32 raw bytes, which callers hex-encode before comparing or storing.
std::string sha256WithLoop(std::string_view salt, std::string_view password) {
  std::string input(password);
  input.append(salt);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  const int rounds = 1;
  for (int i = 0; i < rounds; ++i) {
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    input.assign(reinterpret_cast<char*>(digest), sizeof digest);
  }
  return input;
}

UserInfo UserInfo::NewUserInfoWithData(std::string_view json) {
  UserInfo info;
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return info;
  // Values are read into a copy so that an error halfway returns untouched defaults. With a fail
  // value of 300, the keyConfirm read before it is dropped too.
  UserInfo parsed = info;
  try {
    if (auto otp = doc.find("otp"); otp != doc.end() && otp->is_object()) {
      if (auto k = otp->find("keyConfirm"); k != otp->end()) parsed.KeyConfirm = k->get<bool>();
    }
    if (auto login = doc.find("login"); login != doc.end() && login->is_object()) {
      if (auto f = login->find("fail"); f != login->end()) {
        auto v = f->get<int64_t>();
        if (v < 0 || v > 255) return info;
        parsed.Fail = static_cast<uint8_t>(v);
      }
      if (auto l = login->find("last"); l != login->end()) parsed.Last = l->get<int64_t>();
    }
  } catch (const nlohmann::json::exception&) {
    return info;  // a value of the wrong type spoils the document
  }
  return parsed;
}

std::string UserInfo::ToJSON() const {
  nlohmann::json doc = {{"otp", {{"keyConfirm", KeyConfirm}}},
                        {"login", {{"fail", Fail}, {"last", Last}}}};
  return doc.dump();
}

Accounts::Accounts(lumet::xsql::Querier& db, Events& events, lumet::Clock& clock)
    : db_(db), events_(events), clock_(clock), earliestLockTime_(kNoLock) {}

// The timer thread uses this object's members, so it must end before they are destroyed. It sees
// the flag only after its one-second sleep and any running pass, so destruction can take that
// long.
Accounts::~Accounts() {
  stopTimer_ = true;
  if (timer_.joinable()) timer_.join();
}

// The stored salt is Base64 and the stored password is the hex digest of password plus salt, so
// the comparison is between hex strings.
Status Accounts::CheckUserPassword(const std::string& userID, const std::string& password,
                                   bool* unreadable) {
  auto r = db_.QueryCol("select salt, ui_passwd from user_info where ui_userid = ?", {userID});
  if (unreadable) *unreadable = !r.ok();
  if (!r.ok()) return Status::Errorf("fail to get user salt or password, {}", r.message());
  if (!r->valid()) return Status::Errorf("no such userID, {}", userID);
  auto salt = crypto::Base64Decode(r.value()["salt"].String());
  if (!salt.ok()) return Status::Errorf("fail to get user salt or password, {}", salt.message());
  std::string digest = util::HexEncode(sha256WithLoop(*salt, password));
  if (digest != r.value()["ui_passwd"].String()) return Status::Error("passwd[***] not match");
  return Status::OK();
}

// The existing salt is kept and only the digest is replaced. Event "512" is raised after the
// update has succeeded.
Status Accounts::ChangeUserPassword(const std::string& userID, const std::string& password) {
  auto r = db_.QueryCol("select salt, ui_passwd from user_info where ui_userid = ?", {userID});
  if (!r.ok()) return Status::Errorf("fail to get user salt, {}", r.message());
  if (!r->valid()) return Status::Errorf("no such userID, {}", userID);
  auto salt = crypto::Base64Decode(r.value()["salt"].String());
  if (!salt.ok()) return Status::Errorf("fail to get user salt, {}", salt.message());
  std::string digest = util::HexEncode(sha256WithLoop(*salt, password));
  auto u = db_.Exec(
      "update user_info set ui_passwd = ?, pwd_inital_yn = 'N', pwd_changed_date = now() "
      "where ui_userid = ?",
      {digest, userID});
  if (!u.ok()) return Status::Errorf("fail to change user password, {}", u.message());
  events_.raiseServerEvent("512", {{"ID", userID}, {"ID2", userID}});
  return Status::OK();
}

// A failed query, an unknown user and an empty column all give the default record, with a failure
// count of 0.
UserInfo Accounts::NewUserInfoWithUserID(const std::string& userID) {
  auto r = db_.QueryCol("select ui_ancestor from user_info where ui_userid = ?", {userID});
  if (!r.ok() || !r->valid()) return UserInfo{};
  std::string doc = r.value()["ui_ancestor"].String();
  if (doc.empty()) return UserInfo{};
  return UserInfo::NewUserInfoWithData(doc);
}

// Overwrites the whole document with the three values of UserInfo, so other keys in it are lost.
// Callers that change a record they have read must hold userLock from the read to this write.
Status Accounts::Update(const std::string& userID, const UserInfo& info) {
  auto r = db_.Exec("update user_info set ui_ancestor = ? where ui_userid = ?",
                    {info.ToJSON(), userID});
  return r.ok() ? Status::OK() : r.status();
}

// Different users can share a stripe, and std::mutex is not recursive, so a thread holding one
// stripe must not ask for another.
std::mutex& Accounts::userLock(const std::string& userID) {
  return userLocks_[std::hash<std::string>{}(userID) % kUserLockStripes];
}

void Accounts::InitUserInfo(int64_t maxLoginFailCnt, int64_t loginFailWaitSec, bool startTimer) {
  uint8_t max = static_cast<uint8_t>(static_cast<uint64_t>(maxLoginFailCnt) % 256);
  // Only a result below the default of 5 is taken: 3 becomes the limit, 10 leaves it at 5, and 0
  // turns lock-out off.
  if (max < 5) maxLoginFailCount_ = max;
  // Only waits longer than the default 300 seconds are taken.
  if (loginFailWaitSec > 300) loginFailWaitSec_ = loginFailWaitSec;
  // With a limit of 0 every account would satisfy Fail >= limit, so nothing may be loaded or
  // timed.
  if (maxLoginFailCount_ == 0) return;
  loadLockedUsers();
  if (startTimer && !timer_.joinable()) timer_ = std::thread([this] { runTimer(); });
}

bool Accounts::LoginLocked(const std::string& userID, const std::string& clientIP) {
  uint8_t max = maxLoginFailCount_;
  if (max == 0) return false;
  bool locked = false;
  {
    std::lock_guard lk(userLock(userID));
    UserInfo info = NewUserInfoWithUserID(userID);
    if (info.Fail < max) return false;
    // With Last 1000 and a wait of 300, the account is still locked at 1300 and is freed at 1301.
    // clearLockedUser uses the same boundary.
    if (clock_.UnixSeconds() - info.Last <= loginFailWaitSec_) {
      locked = true;
    } else {
      // The registry entry stays behind; the release pass later finds the count below the limit
      // and drops the entry without an event.
      info.Fail = 0;
      info.Last = 0;
      (void)Update(userID, info);
    }
  }
  if (locked) events_.raiseServerEvent("056", {{"ID", userID}, {"DEVICE_IP", clientIP}});
  return locked;
}

void Accounts::LoginFail(const std::string& userID, const std::string& clientIP) {
  events_.raiseServerEvent("056", {{"ID", userID}, {"DEVICE_IP", clientIP}});
  uint8_t max = maxLoginFailCount_;
  if (max == 0) return;
  UserInfo info;
  {
    std::lock_guard lk(userLock(userID));
    info = NewUserInfoWithUserID(userID);
    // Stops at 255, since a wrap to 0 in the 8-bit count would unlock the account.
    if (info.Fail < 255) ++info.Fail;
    info.Last = clock_.UnixSeconds();
    (void)Update(userID, info);
  }
  // The registry lock is taken after the user's lock is released: the
  // release pass takes them in the other order.
  if (info.Fail >= max) {
    // Runs for each failure at or above the limit, so one user can be filed under several times.
    addLockedUser(userID, info.Last);
    events_.raiseServerEvent("170", {{"ID", userID}, {"DEVICE_IP", clientIP}});
  }
}

// Leaves the registry alone; clearLockedUser reads the row again and skips a user whose count is
// already below the limit.
void Accounts::ResetLoginFailures(const std::string& userID) {
  std::lock_guard lk(userLock(userID));
  UserInfo info = NewUserInfoWithUserID(userID);
  if (info.Fail == 0) return;
  info.Fail = 0;
  info.Last = 0;
  (void)Update(userID, info);
}

void Accounts::addLockedUser(const std::string& userID, int64_t last) {
  std::lock_guard lk(lockedUsersMutex_);
  if (last < earliestLockTime_) earliestLockTime_ = last;
  lockedUsers_[last].push_back(userID);
}

void Accounts::loadLockedUsers() {
  auto r = db_.Query("select ui_userid, ui_ancestor from user_info");
  if (!r.ok()) {
    lumet::Error("fail to load locked user info, {}", r.message());
    return;
  }
  int count = 0;
  while (r->Next()) {
    std::string doc = (*r)["ui_ancestor"].String();
    UserInfo info = doc.empty() ? UserInfo{} : UserInfo::NewUserInfoWithData(doc);
    if (info.Fail >= maxLoginFailCount_) {
      addLockedUser((*r)["ui_userid"].String(), info.Last);
      ++count;
    }
  }
  lumet::Info("loading locked user info is done, #user={}, last={}", count,
              earliestLockTime_.load());
}

void Accounts::runTimer() {
  while (!stopTimer_) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int64_t now = clock_.UnixSeconds();
    // The atomic time is read without the registry lock, so the idle check each second doesn't
    // hold up logins.
    if (now - earliestLockTime_ > loginFailWaitSec_ && !clearingLockedUsers_) clearLockedUser(now);
  }
}

// Holds the registry lock for the whole pass, database work included, so addLockedUser waits until
// it ends.
void Accounts::clearLockedUser(int64_t now) {
  std::lock_guard lk(lockedUsersMutex_);
  lumet::Info("clearLockedUser started");
  clearingLockedUsers_ = true;
  // Rebuilt from the entries that stay. With times 1000 and 1200, a wait of 300 and now 1350, the
  // first is released, the second is kept, and the earliest time becomes 1200.
  earliestLockTime_ = kNoLock;
  int64_t wait = loginFailWaitSec_;
  for (auto it = lockedUsers_.begin(); it != lockedUsers_.end();) {
    if (now - it->first <= wait) {
      if (it->first < earliestLockTime_) earliestLockTime_ = it->first;
      ++it;
      continue;
    }
    for (const std::string& userID : it->second) {
      bool released = false;
      {
        std::lock_guard ul(userLock(userID));
        UserInfo info = NewUserInfoWithUserID(userID);
        // The row decides, not the registry: the user may have logged in or been freed by
        // LoginLocked since being filed.
        if (info.Fail >= maxLoginFailCount_) {
          info.Fail = 0;
          info.Last = 0;
          (void)Update(userID, info);
          released = true;
        }
      }
      if (released) {
        lumet::Info("locked user released, {}", userID);
        events_.raiseServerEvent("165", {{"ID_B", userID}, {"TIME_A", wait}});
      }
    }
    it = lockedUsers_.erase(it);
  }
  clearingLockedUsers_ = false;
  lumet::Info("clearLockedUser done, #lockedUsers={}", lockedUsers_.size());
}

int Accounts::lockedEntriesForTest() {
  std::lock_guard lk(lockedUsersMutex_);
  return static_cast<int>(lockedUsers_.size());
}

std::pair<int64_t, bool> Accounts::AllowedDevice(const std::string& userID,
                                                 const std::string& clientIP,
                                                 const std::string& macList,
                                                 lumet::Status* lookup) {
  std::vector<std::string> macs = SplitMacList(macList);
  std::string sql =
      "select di.seq from orvo_allow_device oad"
      " join device_info di on oad.device_seq = di.seq"
      " join user_info ui on oad.user_seq = ui.seq"
      " where ui.ui_userid = ? and di.ip = ? and di.mac_address in (";
  lumet::xsql::Args args = {userID, clientIP};
  // Adds one placeholder for each address, so values travel as arguments and not as SQL text.
  // SplitMacList returns at least one piece, so the list in brackets is never empty.
  for (size_t i = 0; i < macs.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    args.emplace_back(macs[i]);
  }
  sql += ")";
  auto r = db_.QueryCol(sql, args);
  if (r.ok() && r->valid()) return {r.value()[0].Int64(), true};
  if (!r.ok()) {
    if (lookup) *lookup = Status::Errorf("fail to check the device, {}", r.message());
    return {-1, false};
  }
  // Reached only when the query worked and found no row, which is a definite refusal.
  events_.raiseServerEvent("058", {{"ID", userID}, {"DEVICE_IP", clientIP}});
  return {-1, false};
}

// The cache is emptied before the query, so after a failure getUserName fetches names one at a
// time.
void Accounts::loadUserNames() {
  std::lock_guard lk(userNamesMutex_);
  userNames_.clear();
  auto r = db_.Query("select ui_userid, ui_name from user_info");
  if (!r.ok()) return;
  while (r->Next()) userNames_[(*r)[0].String()] = (*r)[1].String();
}

std::string Accounts::getUserName(const std::string& userID) {
  if (userID.empty()) return "";
  std::lock_guard lk(userNamesMutex_);
  // An empty cached name counts as a miss and is queried again on each call, so a name added later
  // shows up.
  if (auto it = userNames_.find(userID); it != userNames_.end() && !it->second.empty())
    return it->second;
  auto r = db_.QueryCol("select ui_name from user_info where ui_userid = ?", {userID});
  // The bracketed ID, such as "(bob)", is not cached, so a later call can still find the real
  // name.
  if (!r.ok() || !r->valid()) return "(" + userID + ")";
  std::string name = r.value()[0].String();
  userNames_[userID] = name;
  return name;
}

}  // namespace orvo
