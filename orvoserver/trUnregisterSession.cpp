/*
 * Ends logins in two ways, each a transaction whose setVars binds the request fields and whose
 * process does the work. The first clears the session stored for the connection's user and device
 * in the database, then drops the session from the server's registry. The second removes the
 * user's entry from the list of logins. Both act on the identity held by the connection.
 */
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// L902: ends a registered session.
class trUnregisterSession : public sessionbase {
 public:
  varText sessionID;

  void setVars() override {
    request(sessionID);
    reply();
  }

  bool process(session& s) override {
    if (sessionID.v.empty()) return fail(s, "Invalid request");
    Server& server = s.server();
    // The row is chosen by the connection's user and MAC address, not by the session ID sent.
    // Matching no row is no error in SQL, so the request then still goes on to the registry.
    auto r = server.db->Exec(
        "update orvo_allow_device oad"
        " join user_info ui on oad.user_seq = ui.seq"
        " join device_info di on oad.device_seq = di.seq"
        " set oad.session_id = '' where ui.ui_userid = ? and di.mac_address = ?",
        {s.userID, s.macAddress});
    // Returning here leaves the session registered, so the client can send the request again.
    if (!r.ok()) {
      s.Error("fail to update session_id of orvo_allow_device , {}", r.message());
      return fail(s, "fail to update session_id of orvo_allow_device");
    }
    s.Info("session_id of orvo_allow_device is cleared, userID={} mac={} ip={}", s.userID,
           s.macAddress, s.clientHost());
    auto [valid, reason] =
        server.hq.hqSessionValidateCheck(sessionID.v, s.userID, s.clientHost(), server.events);
    if (valid) {
      server.hq.hqUnregisterClientSession(sessionID.v);
      lumet::Info("Unregistered session {}", sessionID.v);
    } else {
      lumet::Trace(
          "User[{}] requested unregister session has been ignored because the session seems "
          "invalid.",
          server.getUserName(s.userID));
    }
    // An ID that failed the check is answered with success too, so repeating the request does no
    // harm.
    return succeed();
  }
};

// L102: ends a device-bound login.
class trLogout : public sessionbase {
 public:
  varText userID, macAddress;

  void setVars() override {
    request(userID, macAddress);
    reply();
  }

  bool process(session& s) override {
    if (userID.v.empty() || macAddress.v.empty()) {
      s.Warn("User[{}] trLogout has invalid packet requested", s.server().getUserName(s.userID));
      return false;
    }
    // After this check userID.v and s.userID are equal, so the removal below can only concern the
    // connection's own user.
    if (userID.v != s.userID) {
      s.Warn("logout userID[{}] not match with login userID[{}]", userID.v, s.userID);
      return fail(s, "logout userID not match with login userID");
    }
    s.server().loginedUsers.Remove(userID.v + ":" + s.clientHost());
    lumet::Info("Logout is done, userID={}, mac={}", userID.v, macAddress.v);
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrUnregisterSession() { return std::make_unique<trUnregisterSession>(); }
std::unique_ptr<tr> NewTrLogout() { return std::make_unique<trLogout>(); }

}  // namespace orvo
