/*
 * Creates a TOTP secret for a user who proves the password, stores it and returns it as text and
 * as a QR picture. The package hash is looked up first, then come the password check, the user's
 * row and the test for an already confirmed secret; only after these does makeKey generate
 * anything. The secret stays replaceable until SCMM confirms it, so a client may repeat this
 * request before that.
 */
#include <chrono>

#include "crypto/aes.h"
#include "endec/key/genkey.h"
#include "orvoserver/packages.h"
#include "orvoserver/setup_gate.h"
#include "orvoserver/transactions.h"
#include "orvoserver/users.h"
#include "totp/qr.h"
#include "totp/totp.h"

namespace orvo {

namespace {

// Wipes key material when it leaves scope.
struct Wiped {
  std::string bytes;
  // Running in the destructor, the wipe also covers the early returns in makeKey.
  ~Wiped() { crypto::ClearKey(bytes); }
};

// MSMM: enrols a user's TOTP secret before the session, and tells the client
// whether the password must be changed and which package hash to expect.
class trSetupOrvoMode : public sessionbase {
 public:
  varBool enableAutoMelting;
  varInt autoMeltingDetectCondition, autoMeltingInterval, autoMeltingGoal;
  varBool totpRegistration;
  varText totpAccountName, passWord;

  varText totpKey;
  varBytes totpQRCode;
  varInt32 totpQRCodeSize;
  varBool newPwdRequired, useOTP;
  varText pkgHash;

  void setVars() override {
    // Secret fields show as **** in the request and reply trace lines.
    passWord.markSecret();
    totpKey.markSecret();
    request(enableAutoMelting, autoMeltingDetectCondition, autoMeltingInterval, autoMeltingGoal,
            totpRegistration, totpAccountName, passWord);
    reply(totpKey, totpQRCode, totpQRCodeSize, newPwdRequired, useOTP, pkgHash);
  }

  bool process(session& s) override {
    Server& server = s.server();
    const std::string& id = totpAccountName.v;
    useOTP.set(true);
    // A missing hash is no reason to refuse: the lookup logs a warning, leaves pkgHash empty and
    // enrolment goes on.
    lookUpPackageHash(s);
    // Must precede the work below, so that a wrong password or a locked account leaves the stored
    // secret as it was.
    if (auto st = CheckSetupPassword(s, id, passWord.v); !st.ok()) return fail(s, "{}", st.message());

    auto r = server.db->QueryCol(
        "select totp_secret_key, ui_ancestor, pwd_inital_yn, pwd_changed_date from user_info "
        "where ui_userid = ?",
        {id});
    if (!r.ok()) {
      s.Error("fail to get user_info totp_secret_key, {}", r.message());
      return fail(s, "fail to get user_info totp_secret_key");
    }
    if (!r->valid()) {
      s.Error("fail to get user_info totp_secret_key, not found");
      return fail(s, "fail to get user_info totp_secret_key, not found");
    }
    newPwdRequired.set(passwordChangeDue(server, (*r)["pwd_inital_yn"].String(),
                                         (*r)["pwd_changed_date"]));
    std::string doc = (*r)["ui_ancestor"].String();
    // A user without a stored document gets a default UserInfo, which has no confirmed key.
    UserInfo info = doc.empty() ? UserInfo{} : UserInfo::NewUserInfoWithData(doc);
    // Both conditions are needed: a secret that was stored but never confirmed is overwritten by
    // the new one.
    if (!(*r)["totp_secret_key"].String().empty() && info.KeyConfirm) {
      s.Error("user_info totp_secret_key has been setup already");
      return fail(s, "user_info totp_secret_key has been setup already");
    }

    // makeKey has already put the failure in the reply, so nothing is stored and the request ends
    // here.
    if (!makeKey(s, id)) return true;
    if (auto st = server.accounts->StoreTotpSecret(id, totpKey.v); !st.ok()) {
      s.Error("fail to update user_ifo totp_secret_key, {}", st.message());
      return fail(s, "fail to update user_ifo totp_secret_key");
    }
    s.Info("Setup the orvo mode has done, id={}\n", id);
    return succeed();
  }

 private:
  void lookUpPackageHash(session& s) {
    // Before login the session has no client version, so the query finds no row.
    const std::string type = PackagePlatform(s.deviceType);
    auto r = s.server().db->QueryCol(
        "select process_hash from smart_upgrade where type = ? and version = ?",
        {type, s.clientVersion});
    if (r.ok() && r->valid()) {
      pkgHash.v = (*r)[0].String();
      return;
    }
    s.Warn("fail to get package hash, pkgType={} version={} {}\n", type, s.clientVersion,
           r.ok() ? std::string(kNoRows) : r.message());
  }

  // An initial password always; otherwise once the change term has passed
  // since the last change. A password without a recorded change (rows made
  // by the administration tools) counts as due whenever a term is set.
  static bool passwordChangeDue(Server& server, const std::string& initial,
                                const lumet::xsql::Column& changed) {
    if (!initial.empty() && (initial[0] == 'Y' || initial[0] == 'y')) return true;
    const int64_t days = server.password_change_term_d;
    // A term of 0 or less switches expiry off, however old the password is.
    if (days <= 0) return false;
    if (!changed.Valid()) return true;
    // With a term of 90 days, a change 91 days ago is due and one 89 days ago is not; at exactly
    // 90 days it is not yet due, as the comparison is strict.
    return changed.Time(*server.clock) + std::chrono::hours(24 * days) < server.clock->Now();
  }

  // Fills totpKey and the QR picture; false when the failure reply is set.
  bool makeKey(session& s, const std::string& id) {
    // The raw bytes are needed only until NewKey has derived the key text and URI from them; the
    // wrapper clears them on return.
    Wiped secret{std::string(totp::kSecretBytes, '\0')};
    if (auto st = endec::GenKey(secret.bytes.data(), secret.bytes.size()); !st.ok()) {
      s.Error("fail to generate totp_secret_key, {}", st.message());
      fail(s, "fail to generate totp_secret_key, {}", st.message());
      return false;
    }
    auto key = totp::NewKey(totp::kIssuer, id, secret.bytes);
    if (!key.ok()) {
      s.Error("Can't generate a TOTP key. {}", key.message());
      fail(s, "System error occurred!");
      return false;
    }
    // The picture encodes the whole otpauth URI, which holds the issuer, the account and the
    // secret, so an authenticator app can enrol from it alone.
    auto qr = totp::EncodeQR(key->uri);
    if (!qr.ok()) {
      s.Error("Can't generate the image of TOTP Key QR-Code. {}", qr.message());
      fail(s, "System error occurred!");
      return false;
    }
    auto png = totp::RenderPNG(*qr);
    if (!png.ok()) {
      s.Error("Can't convert from TOTP Key QR-Code to byte array. {}", png.message());
      fail(s, "System error occurred!");
      return false;
    }
    // The reply fields are filled only after every step has succeeded, so a failure above sends
    // neither key nor picture.
    totpKey.v = std::move(key->secret);
    totpQRCode.v = std::move(*png);
    // Measured on the reply field, because the move has emptied the source.
    totpQRCodeSize.v = static_cast<int32_t>(totpQRCode.v.size());
    // The URI contains the secret as text and is not covered by Wiped, so it is cleared
    // separately.
    crypto::ClearKey(key->uri);
    return true;
  }
};

}  // namespace

std::unique_ptr<tr> NewTrSetupOrvoMode() { return std::make_unique<trSetupOrvoMode>(); }

}  // namespace orvo
