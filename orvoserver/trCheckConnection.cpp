/*
 * Writes the connection's current session ID into the orvo_allow_device row found by joining the
 * user ID with the device's address and MAC address.
 */
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// Records the connection's session ID on its user/device pair.
class trCheckConnection : public sessionbase {
 public:
  void setVars() override { reply(); }
  bool process(session& s) override {
    // An update that matches no row is not a database error, so an unknown pair is answered with
    // success as well.
    auto r = s.server().db->Exec(
        "UPDATE orvo_allow_device oad"
        " JOIN user_info ui ON oad.user_seq = ui.seq"
        " JOIN device_info di ON oad.device_seq = di.seq"
        " SET oad.session_id = ?, oad.moddate = NOW()"
        " WHERE ui.ui_userid = ? AND di.ip = ? AND di.mac_address = ?",
        {s.sessionID, s.userID, s.clientHost(), s.macAddress});
    // The client gets a fixed text; the database's message goes to the log only.
    if (!r.ok()) {
      s.Error("fail to update the session_id of orvo_allow_device, {}", r.message());
      result.set(false);
      resultText.v = "fail to update the session_id of orvo_allow_device";
      return true;
    }
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrCheckConnection() { return std::make_unique<trCheckConnection>(); }

}  // namespace orvo
