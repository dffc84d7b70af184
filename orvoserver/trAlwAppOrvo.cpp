/*
 * Keeps rules in orvo_allow_app that say which application a device may run on which folder. Cmd
 * selects the operation, and each one works only on the device whose address and MAC address match
 * the connection. A rule is identified by device, application path and folder; add uses findRule
 * to refuse duplicates, while mod and rm use it to get the seq of the row they change. The list
 * operation returns the device's rules as tab-separated text.
 */
#include "lumet/database/prepare.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// RA00: the device's allowed-application rules, managed by the client.
class trAlwAppOrvo : public sessionbase {
 public:
  varText Cmd, AppPath, Hash, Folder, Mode, Active;
  varText retval;

  // The order of the arguments is the order of the fields in the request, so it must match what
  // the client sends.
  void setVars() override {
    request(Cmd, AppPath, Hash, Folder, Mode, Active);
    reply(retval);
  }

  // The comparison is exact and case-sensitive. A Cmd outside these four changes nothing and is
  // answered with success.
  bool process(session& s) override {
    const std::string& cmd = Cmd.v;
    if (cmd == "add") return add(s);
    if (cmd == "mod") return mod(s);
    if (cmd == "rm") return rm(s);
    if (cmd == "list") return list(s);
    return succeed();
  }

 private:
  lumet::xsql::Querier& db(session& s) { return *s.server().db; }

  // The rule of this device with the request's app path and folder.
  lumet::Result<lumet::xsql::Records> findRule(session& s) {
    // A query that ran but matched no row is ok() yet not valid(), so callers test both before
    // reading the seq. Hash and mode are not part of the match: the same application in another
    // folder is a separate rule.
    return db(s).QueryCol(
        "select oaa.seq from orvo_allow_app oaa join device_info di on oaa.device_seq = di.seq"
        " where di.ip = ? and di.mac_address = ? and oaa.app_path = ? and oaa.folder = ?",
        {s.clientHost(), s.macAddress, AppPath.v, Folder.v});
  }

  bool add(session& s) {
    auto existing = findRule(s);
    if (!existing.ok()) {
      s.Error("fail to look up application {}, {}", AppPath.v, existing.message());
      return false;
    }
    // One rule per device, path and folder; changing an existing one is left to mod.
    if (existing->valid()) {
      s.Info("Application is already exist ({})", AppPath.v);
      return fail(s, "Invalid request");
    }
    // The rule row refers to the device by seq, and findRule returned no row to take it from, so
    // the device is looked up by itself.
    auto device = db(s).QueryCol("select seq from device_info where ip = ? and mac_address = ?",
                                 {s.clientHost(), s.macAddress});
    if (!device.ok()) {
      s.Error("fail to register APP, {}", device.message());
      return fail(s, "Invalid request");
    }
    // An unregistered device gets its own reply text, unlike a database error, which is answered
    // with the general one.
    if (!device->valid()) {
      s.Error("fail to register APP, not registered IP and MAC, ip={} mac={}", s.clientHost(),
              s.macAddress);
      return fail(s, "not registered IP and MAC");
    }
    // A non-empty Active is stored as "true"; an empty one stays empty.
    auto r = lumet::prepare::Stmt(db(s))
                 .Set("device_seq", device.value()[0].Int64())
                 .Set("app_path", AppPath.v)
                 .Set("hash", Hash.v)
                 .Set("folder", Folder.v)
                 .Set("mode", Mode.v)
                 .Set("active", Active.v.empty() ? "" : "true")
                 .Insert("orvo_allow_app");
    if (!r.ok()) {
      s.Error("Can't Insert information, {}", r.message());
      return fail(s, "Invalid request");
    }
    return succeed();
  }

  // AppPath and Folder select the rule, so they cannot be changed here. Hash, mode and active are
  // all overwritten with the request's values, so a field sent empty clears the stored one.
  bool mod(session& s) {
    auto rule = findRule(s);
    if (!rule.ok() || !rule->valid()) {
      s.Error("Application does not exist ({})", AppPath.v);
      return fail(s, "Invalid request");
    }
    auto r = db(s).Exec("update orvo_allow_app set hash = ?, mode = ?, active = ? where seq = ?",
                        {Hash.v, Mode.v, Active.v, rule.value()[0].Int64()});
    if (!r.ok()) {
      s.Error("Can't Update information .{}", r.message());
      return fail(s, "Invalid request");
    }
    return succeed();
  }

  // Deletes by the seq that findRule returned, which leaves rules for the same application on
  // other devices or folders alone.
  bool rm(session& s) {
    auto rule = findRule(s);
    if (!rule.ok() || !rule->valid()) {
      s.Error("Application does not exist ({})", AppPath.v);
      return fail(s, "Invalid request");
    }
    int64_t seq = rule.value()[0].Int64();
    (void)db(s).Exec("delete from orvo_allow_app where seq = ?", {seq});
    lumet::Info("DELETE success. ({}) seq={}", AppPath.v, seq);
    return succeed();
  }

  // Cmd is the only request field that matters here; AppPath merely appears in the error log. A
  // device without rules gets the heading line alone.
  bool list(session& s) {
    auto r = db(s).Query(
        "select di.ip, oaa.app_path, oaa.hash, oaa.folder, oaa.mode"
        " from orvo_allow_app oaa join device_info di on oaa.device_seq = di.seq"
        " where di.ip = ? and di.mac_address = ? order by oaa.seq",
        {s.clientHost(), s.macAddress});
    if (!r.ok()) {
      s.Error("Application does not exist ({})", AppPath.v);
      return fail(s, "Invalid request");
    }
    std::string text = "IP\t\tMode\tAppication\tFolder\n";
    while (r->Next()) {
      std::string mode = (*r)["mode"].String();
      // The stored "r" is shown as "ro"; other modes appear as stored. A rule with mode "r", path
      // "/bin/a" and folder "docs" gives the address, "ro", "/bin/a" and "docs", separated by
      // tabs.
      if (mode == "r") mode = "ro";
      text += fmt::format("{}\t{}\t{}\t{}\n", (*r)["ip"].String(), mode,
                          (*r)["app_path"].String(), (*r)["folder"].String());
    }
    return succeed(text);
  }
};

}  // namespace

std::unique_ptr<tr> NewTrAlwAppOrvo() { return std::make_unique<trAlwAppOrvo>(); }

}  // namespace orvo
