#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// MSSM: settles the setup and, when the server has a protection-switch key,
// turns the switch on.
class trSettleSetupOrvoMode : public sessionbase {
 public:
  void setVars() override { reply(); }

  bool process(session& s) override {
    Server& server = s.server();
    auto& props = *server.props;
    props.SetBool("settle_setup_orvo_mode", true);
    bool switchOn = !props.StringEx("TOTP_key", "").empty();
    if (switchOn) props.Set("protect_switch", "on");
    // The properties live in memory until the next start; the table keeps
    // the settled state across restarts.
    lumet::Status st = store(server, "settle_setup_orvo_mode", "true");
    if (st.ok() && switchOn) st = store(server, "protect_switch", "on");
    props.Flush();
    if (!st.ok()) {
      s.Error("fail to store global_props, {}", st.message());
      return fail(s, "fail to store global_props");
    }
    if (switchOn) {
      s.Info("Settled the setup orvo mode and the protect switch has off");
    } else {
      s.Info("Settled the setup orvo mode");
    }
    return succeed();
  }

 private:
  static lumet::Status store(Server& server, const std::string& name, const std::string& value) {
    auto r = server.db->Exec(
        "insert into global_props (name, value) values (?, ?) on duplicate key update value = ?",
        {name, value, value});
    return r.ok() ? lumet::Status::OK() : r.status();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrSettleSetupOrvoMode() {
  return std::make_unique<trSettleSetupOrvoMode>();
}

}  // namespace orvo
