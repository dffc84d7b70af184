// The password step of the transactions that take a password before any
// session exists (MSMM, SCMM). They are guarded like the login: a locked
// account is refused before its password is looked at, and a wrong password
// counts as a failed login (events "056", and "170" when it locks), so they
// cannot be used to guess a password past the lock-out.
#pragma once

#include <string>

#include "lumet/status.h"
#include "orvoserver/session.h"

namespace orvo {

// OK, or the reply text: "login locked" or the password check's error.
lumet::Status CheckSetupPassword(session& s, const std::string& userID,
                                 const std::string& password);

}  // namespace orvo
