#include <sys/stat.h>

#include "orvoserver/pathmap.h"
#include "orvoserver/startup.h"
#include "orvoserver/transactions.h"
#include "orvoserver/users.h"
#include "util/mac.h"

namespace orvo {

namespace {

std::string QuotedList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "\"" : ",\"") + i + "\"";
  return out;
}

// L901: registers the connection as a session of one of the user's devices.
class trRegisterSession : public sessionbase {
 public:
  varText macAddress, machineName;
  varInt deviceType;
  varText clientVersion, osVersionInfo, partition;
  varText sessionID, deviceID;
  varBool diskFull;

  void setVars() override {
    request(macAddress, machineName, deviceType, clientVersion, osVersionInfo, partition);
    reply(sessionID, deviceID, diskFull);
  }

  bool process(session& s) override {
    if (!s.logined) {
      s.Warn("not logined");
      return fail(s, "login first");
    }
    Accounts& accounts = *s.server().accounts;
    if (accounts.LoginLocked(s.userID, s.clientHost())) {
      s.Warn("login locked, id={}\n", s.userID);
      return fail(s, "login locked");
    }
    if (!registerSession(s)) {
      accounts.LoginFail(s.userID, s.clientHost());
      return true;
    }
    makePartition(s);
    return true;
  }

 private:
  bool registerSession(session& s) {
    Server& server = s.server();
    const std::string ip = s.clientHost();
    std::vector<std::string> macs = SplitMacList(macAddress.v);
    auto rule = findRule(s, macs);
    // The matched address names the device folder, so a stored address that
    // is not a plain MAC (written by some other tool) matches nothing.
    if (rule.ok() && rule->valid() && !util::IsDeviceMac(rule.value()[2].String()))
      rule = lumet::xsql::Records();
    if (!rule.ok() || !rule->valid()) {
      server.events->raiseServerEvent("058", {{"ID", s.userID}, {"DEVICE_IP", ip}});
      if (!rule.ok()) {
        s.Error("fail to check mac, {}", rule.message());
        fail(s, "fail to check MAC[{}] of userID[{}]", QuotedList(macs), s.userID);
      } else {
        std::string text = fmt::format("MAC[{}] IP[{}] of userID[{}] is not allowed",
                                       QuotedList(macs), ip, s.userID);
        s.Warn("{}", text);
        fail(s, "{}", text);
      }
      return false;
    }
    int64_t ruleSeq = rule.value()[0].Int64();
    int64_t deviceSeq = rule.value()[1].Int64();
    std::string mac = rule.value()[2].String();
    s.Info("MAC[{}] of userID[{}] is allowed, input mac={}", mac, s.userID, macAddress.v);

    std::string sid =
        server.hq.hqRegisterClientSession(s.userID, s.clientAddress, mac, machineName.v);
    sessionID.v = sid;
    deviceID.v = std::to_string(deviceSeq);
    s.sessionID = sid;
    s.macAddress = mac;
    s.machineID = deviceID.v;
    s.deviceType = deviceType.v;
    s.clientVersion = clientVersion.v;
    if (deviceType.v == 0) s.Warn("Registered a session with unknown device type");

    if (server.cfg.box_orvo.mode == "secu") {
      std::string folder = JoinPath(server.cfg.server.service_path, DeviceFolderName(s));
      struct stat st {};
      if (::stat(folder.c_str(), &st) != 0) {
        (void)MakeDirs(folder);
        s.Info("make new directory {}, {}, {}", folder, 0766, mac);
      }
    }

    auto a = server.db->Exec("update orvo_allow_device set session_id = ? where seq = ?",
                             {sid, ruleSeq});
    auto b = a.ok() ? server.db->Exec("update device_info set agent_ver = ?, os = ? where seq = ?",
                                      {clientVersion.v, osVersionInfo.v, deviceSeq})
                    : a;
    if (!b.ok()) {
      s.Error("fail to update session_id, {}", b.message());
      fail(s, "fail to update session_id");
      return false;
    }
    diskFull.set(server.storeFull());
    s.Info("sessionID: {} deviceID: {} mac: {} hostname: {}", sid, deviceID.v, mac,
           machineName.v);
    succeed();
    return true;
  }

  // The first rule of the user's device at the client's address whose MAC is
  // one of the given ones; pieces that are not plain MAC addresses take no
  // part.
  lumet::Result<lumet::xsql::Records> findRule(session& s, const std::vector<std::string>& macs) {
    std::string sql =
        "select oad.seq, di.seq, di.mac_address from orvo_allow_device oad"
        " join device_info di on oad.device_seq = di.seq"
        " join user_info ui on oad.user_seq = ui.seq"
        " where ui.ui_userid = ? and di.ip = ? and di.mac_address in (";
    lumet::xsql::Args args = {s.userID, s.clientHost()};
    for (const std::string& mac : macs) {
      if (!util::IsDeviceMac(mac)) continue;
      sql += args.size() > 2 ? ", ?" : "?";
      args.emplace_back(mac);
    }
    if (args.size() == 2) return lumet::xsql::Records();
    sql += ") order by oad.seq";
    return s.server().db->QueryCol(sql, args);
  }

  // The partition is made beneath the device folder, so no link on its way
  // (one the client planted included) leads the directories out; a
  // partition that would lead outside is ignored.
  void makePartition(session& s) {
    if (partition.v.empty()) return;
    auto p = ServerPath(partition.v, s);
    if (!p.ok()) return;
    const std::string& path = p->path;
    auto st = beneath::Stat(p->folder, p->rel, beneath::Follow::Yes);
    if (st.ok() || beneath::LeadsOutside(st.status())) return;
    s.Info("partition not exists, {}", path);
    beneath::Folder device = std::move(p->folder);
    if (!device.ok()) {  // outside the secu mode nothing has made it yet
      const std::string root = CleanPath(s.server().cfg.server.service_path);
      device = beneath::Folder::Sub(beneath::Folder::Open(root), DeviceFolderName(s), true);
    }
    if (beneath::MakeDirs(device, p->rel, 0766).ok())
      s.Info("partition created, {}", path);
    else
      s.Info("fail to create partition, {}", path);
  }
};

}  // namespace

std::unique_ptr<tr> NewTrRegisterSession() { return std::make_unique<trRegisterSession>(); }

}  // namespace orvo
