/*
 * Asks the account layer for the lock first, then checks the password, and reports a failure back
 * to it.
 */
#include "orvoserver/setup_gate.h"

#include "orvoserver/server.h"
#include "orvoserver/users.h"

namespace orvo {

lumet::Status CheckSetupPassword(session& s, const std::string& userID,
                                 const std::string& password) {
  // The account layer is null until the database is open, so this must not be called earlier.
  Accounts& accounts = *s.server().accounts;
  const std::string ip = s.clientHost();
  if (accounts.LoginLocked(userID, ip)) {
    s.Warn("login locked, id={}\n", userID);
    return lumet::Status::Error("login locked");
  }
  lumet::Status st = accounts.CheckUserPassword(userID, password);
  if (!st.ok()) accounts.LoginFail(userID, ip);
  return st;
}

}  // namespace orvo
