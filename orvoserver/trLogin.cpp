#include "orvoserver/transactions.h"
#include "orvoserver/users.h"

namespace orvo {

namespace {

// L100: password login, bound to an allowed device unless byApp.
class trLogin : public sessionbase {
 public:
  varText id, pwd, timeTick, mac, clientVersion, pcID, plainPwd, loginToken, machineName;
  varInt language;
  varBool byApp;

  varText uuid;
  varBool reserved1;
  varText reserved2;
  varInt32 reserved3;
  varBool encryptFileImageTransfer, organizationFolderCreation;
  varInt organizationFolderCreationDepth;
  varBool isAdministrator;
  varInt runningMode;
  varInt twoFactorAuthenticationFlag;

  void setVars() override {
    pwd.markSecret();
    plainPwd.markSecret();
    loginToken.markSecret();
    request(id, pwd, timeTick, mac, clientVersion, pcID, plainPwd, loginToken, machineName,
            language, byApp);
    isAdministrator.v = "";
    reply(uuid, reserved1, reserved2, reserved3, encryptFileImageTransfer,
          organizationFolderCreation, organizationFolderCreationDepth, isAdministrator,
          runningMode, twoFactorAuthenticationFlag);
  }

  bool process(session& s) override {
    Server& server = s.server();
    Accounts& accounts = *server.accounts;
    const std::string ip = s.clientHost();
    if (server.loginPacketCache.SeenOrAdd(pkt.data.substr(0, pkt.dataSize))) {
      server.events->raiseServerEvent("511", {{"DEVICE_IP", ip}});
      s.Warn("login attack detected, userID={} ip={} mac={}...\n", id.v, ip, mac.v);
      return fail(s, "login attack detected");
    }
    runningMode.v = 1;
    if (accounts.LoginLocked(id.v, ip)) {
      s.Warn("login locked, id={}\n", id.v);
      return fail(s, "login locked");
    }
    bool unreadable = false;
    bool passwordOk = login(s, accounts, &unreadable);
    // Accounts that cannot be read (the database is away) give no verdict:
    // the reply says why, no device is refused and no failure is counted.
    if (unreadable) return true;
    if (!byApp.isTrue()) {
      lumet::Status lookup;
      auto [deviceSeq, allowed] = accounts.AllowedDevice(id.v, ip, mac.v, &lookup);
      if (!lookup.ok()) {
        s.Error("{}", lookup.message());
        fail(s, "{}", lookup.message());
        passwordOk = false;
      } else if (!allowed) {
        s.Warn("not allowed device, userID={} ip={} mac={}...\n", id.v, ip, mac.v);
        fail(s, "not allowed device");
        passwordOk = false;
      } else if (passwordOk) {
        // The check looks for the bare user ID while the set holds
        // "user:ip" texts, so a second login of a user is admitted, as
        // clients have always seen it.
        if (server.loginedUsers.Has(id.v)) {
          s.Warn("multiple user logined, id={}\n", id.v);
          fail(s, "multiple user logined");
          passwordOk = false;
        } else {
          server.loginedUsers.Add(id.v + ":" + ip);
        }
      } else {
        accounts.LoginFail(id.v, ip);
      }
    }
    if (!result.isTrue()) runningMode.v = 1;
    if (passwordOk && result.isTrue()) {
      s.userID = id.v;
      s.logined = true;
      if (!clientVersion.v.empty()) s.clientVersion = clientVersion.v;
    }
    return true;
  }

 private:
  // The password step; fills the success values.
  bool login(session& s, Accounts& accounts, bool* unreadable) {
    if (id.v.empty() || pwd.v.empty()) {
      s.Warn("Invalid request parameters, ID or PWD is empty");
      fail(s, "Invalid request parameters");
      return false;
    }
    if (auto st = accounts.CheckUserPassword(id.v, pwd.v, unreadable); !st.ok()) {
      s.Warn("{}", st.message());
      fail(s, "{}", st.message());
      return false;
    }
    encryptFileImageTransfer.set(false);
    organizationFolderCreation.set(false);
    organizationFolderCreationDepth.v = 0;
    runningMode.v = 4;
    twoFactorAuthenticationFlag.v = 0;
    succeed();
    return true;
  }
};

}  // namespace

std::unique_ptr<tr> NewTrLogin() { return std::make_unique<trLogin>(); }

}  // namespace orvo
