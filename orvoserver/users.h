// Accounts: password check and change, the per-user state document, the
// lock-out registry with its release timer, the device check and the
// display-name cache.
//
// The user table is the only store of a user's failure count: every
// read-modify-write of a user's state document runs under the lock of that
// user's stripe (a fixed set of locks chosen by a hash of the user ID, so
// asking about unknown IDs costs no memory), and concurrent failed logins are
// each counted. All operations are safe
// from any thread; the release timer runs on its own thread once started.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lumet/clock.h"
#include "lumet/database/xsql.h"
#include "lumet/status.h"
#include "orvoserver/events.h"

namespace orvo {

// The state document kept as JSON in user_info.ui_ancestor.
struct UserInfo {
  bool KeyConfirm = true;
  uint8_t Fail = 0;
  int64_t Last = 0;

  // Parses over the default record; an empty, null, non-object or broken
  // document gives the default.
  static UserInfo NewUserInfoWithData(std::string_view json);
  std::string ToJSON() const;
};

// A comma-separated MAC list as its pieces, each trimmed of white space
// (an empty list gives one empty piece).
std::vector<std::string> SplitMacList(const std::string& list);

// One SHA-256 of the password's bytes followed by the salt bytes.
std::string sha256WithLoop(std::string_view salt, std::string_view password);

class Accounts {
 public:
  Accounts(lumet::xsql::Querier& db, Events& events, lumet::Clock& clock = lumet::RealClock());
  ~Accounts();

  // *unreadable (when given) tells a failure to read the account apart from
  // a wrong password or an unknown user.
  lumet::Status CheckUserPassword(const std::string& userID, const std::string& password,
                                  bool* unreadable = nullptr);
  lumet::Status ChangeUserPassword(const std::string& userID, const std::string& password);

  UserInfo NewUserInfoWithUserID(const std::string& userID);
  lumet::Status Update(const std::string& userID, const UserInfo& info);

  // Applies the lock-out settings (they only make the policy stricter) and,
  // unless lock-out is off, loads the locked accounts and starts the release
  // timer when startTimer.
  void InitUserInfo(int64_t maxLoginFailCnt, int64_t loginFailWaitSec, bool startTimer = true);
  // Whether the account is locked now; lifts an expired lock.
  bool LoginLocked(const std::string& userID, const std::string& clientIP);
  // Counts one failed attempt (events "056", and "170" when it locks).
  void LoginFail(const std::string& userID, const std::string& clientIP);
  // A successful login reported by the client: a non-zero count goes to 0.
  void ResetLoginFailures(const std::string& userID);
  // Stores a new TOTP secret, unconfirmed, with its registration time in
  // one update of the user's row (users_totp.cpp).
  lumet::Status StoreTotpSecret(const std::string& userID, const std::string& secret);
  // Marks the user's TOTP secret confirmed; a storing error is ignored.
  void ConfirmTotpKey(const std::string& userID);
  // (device seq, allowed); raises "058" when not allowed. A failed look-up
  // is no verdict: it raises nothing and, when `lookup` is given, is
  // reported there.
  std::pair<int64_t, bool> AllowedDevice(const std::string& userID, const std::string& clientIP,
                                         const std::string& macList,
                                         lumet::Status* lookup = nullptr);

  // One release pass at the given Unix second (the timer runs it; tests
  // call it directly).
  void clearLockedUser(int64_t now);
  void loadLockedUsers();
  int lockedEntriesForTest();

  void loadUserNames();
  std::string getUserName(const std::string& userID);

  uint8_t maxLoginFailCount() const { return maxLoginFailCount_; }
  int64_t loginFailWaitSec() const { return loginFailWaitSec_; }

 private:
  std::mutex& userLock(const std::string& userID);
  void addLockedUser(const std::string& userID, int64_t last);
  void runTimer();

  lumet::xsql::Querier& db_;
  Events& events_;
  lumet::Clock& clock_;
  std::atomic<uint8_t> maxLoginFailCount_{5};
  std::atomic<int64_t> loginFailWaitSec_{300};

  // No code path holds two stripes at once.
  static constexpr size_t kUserLockStripes = 64;
  std::array<std::mutex, kUserLockStripes> userLocks_;

  std::mutex lockedUsersMutex_;  // guards lockedUsers_ and earliestLockTime_
  std::map<int64_t, std::vector<std::string>> lockedUsers_;
  std::atomic<int64_t> earliestLockTime_;
  std::atomic<bool> clearingLockedUsers_{false};
  std::atomic<bool> stopTimer_{false};
  std::thread timer_;

  std::mutex userNamesMutex_;  // guards userNames_
  std::map<std::string, std::string> userNames_;
};

}  // namespace orvo
