/*
 * Reports the TOTP key and identifier from the global properties and answers whether the
 * protection switch is set. The checks run in the order key, identifier, switch, and the first one
 * that fails decides the reply text.
 */
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// MSSC: the server-wide protection switch's TOTP key and identifier, and
// whether the switch is set.
class trSettleSetupCheck : public sessionbase {
 public:
  varText totpId, totpKey;

  void setVars() override {
    totpKey.markSecret();
    reply(totpId, totpKey);
  }

  bool process(session& s) override {
    auto& props = *s.server().props;
    check(s, props);
    props.Flush();
    // The outcome is already in the reply, set by check() through fail() or succeed().
    return true;
  }

 private:
  void check(session& s, lumet::globalprops::Props& props) {
    // The key is filled in first, so a reply that fails for a missing identifier still carries it.
    totpKey.v = props.StringEx("TOTP_key", "");
    if (totpKey.v.empty()) {
      s.Info("Can't use this function because the TOTP didn't setup");
      fail(s, "The TOTP didn't set yet");
      return;
    }
    totpId.v = props.StringEx("TOTP_id", "");
    if (totpId.v.empty()) {
      s.Info("Can't use this function because the TOTP didn't setup");
      fail(s, "The TOTP didn't set yet");
      return;
    }
    std::string sw = props.StringEx("protect_switch", "");
    if (sw.empty()) {
      fail(s, "need to setup");
    } else if (sw == "off") {
      fail(s, "false");
    } else {
      // Any other text counts as set, "yes" as much as "on".
      succeed();
    }
  }
};

}  // namespace

std::unique_ptr<tr> NewTrSettleSetupCheck() { return std::make_unique<trSettleSetupCheck>(); }

}  // namespace orvo
