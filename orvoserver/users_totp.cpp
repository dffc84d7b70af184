// The account layer's part in TOTP enrolment: the secret and its
// confirmation live in the user's row and state document.
#include "orvoserver/users.h"

namespace orvo {

lumet::Status Accounts::StoreTotpSecret(const std::string& userID, const std::string& secret) {
  // Under the user's lock, so a failure counted meanwhile is kept.
  std::lock_guard lk(userLock(userID));
  UserInfo info = NewUserInfoWithUserID(userID);
  info.KeyConfirm = false;
  auto r = db_.Exec(
      "update user_info set totp_secret_key = ?, ui_ancestor = ?, ui_totp_regdate = now() "
      "where ui_userid = ?",
      {secret, info.ToJSON(), userID});
  return r.ok() ? lumet::Status::OK() : r.status();
}

void Accounts::ConfirmTotpKey(const std::string& userID) {
  std::lock_guard lk(userLock(userID));
  UserInfo info = NewUserInfoWithUserID(userID);
  info.KeyConfirm = true;
  (void)Update(userID, info);
}

}  // namespace orvo
