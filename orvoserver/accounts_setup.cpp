// Start-up's hooks into the account layer.
#include "orvoserver/services.h"
#include "orvoserver/users.h"

namespace orvo {

lumet::Status loadUserNames(Server& server) {
  // Without an account layer there is nothing to load, and that counts as success.
  if (!server.accounts) return lumet::Status::OK();
  server.accounts->loadUserNames();
  return lumet::Status::OK();
}

void applyAccountSettings(Server& server) {
  // Set before the check below, so the password term is read even when there is no account layer.
  server.password_change_term_d = server.props->Int64Ex("password_change_term_d", 0);
  if (!server.accounts) return;
  server.accounts->InitUserInfo(server.props->Int64Ex("max_login_fail_cnt", 5),
                                server.props->Int64Ex("login_fail_wait_sec", 300));
}

}  // namespace orvo
