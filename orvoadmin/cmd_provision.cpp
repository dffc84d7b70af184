// Letting a person in: init-db, user-add, user-passwd, device-add,
// device-allow, rule-add, rule-list, prop-set. Each reaches the database
// named by the dbinfo file (-dbinfo, else $ORVO_DBINFO), deciphered with the
// DEK from the Key Manager.
#include <cstdlib>
#include <ostream>

#include "crypto/aes.h"
#include "dbinfo/dbinfo.h"
#include "dbschema/dbschema.h"
#include "orvoadmin/common.h"
#include "orvoadmin/provision.h"

namespace orvoadmin {

using lumet::Result;
using lumet::Status;

namespace {

constexpr const char* kDBInfoEnv = "ORVO_DBINFO";

// Takes the path from -dbinfo, then from the environment, and gives up before asking the Key
// Manager when both are empty. An empty -dbinfo value counts as not given, since Get returns an
// empty string in both cases.
Result<lumet::xsql::DB> OpenDatabase(Context& ctx) {
  std::string path = ctx.Get("dbinfo");
  if (path.empty()) {
    const char* env = std::getenv(kDBInfoEnv);
    path = env ? env : "";
  }
  if (path.empty()) return Status::Errorf("no dbinfo file, give -dbinfo FILE or set ${}", kDBInfoEnv);
  auto dek = FetchDEK();
  if (!dek.ok()) return dek.status();
  auto info = dbinfo::DecryptWithDEK(path, *dek);
  if (!info.ok()) return info.status();
  lumet::xsql::ConnInfo conn{info->ID, info->PW, info->DB, info->IP, info->Port};
  crypto::ClearKey(info->PW);
  lumet::xsql::PoolOptions opts;
  opts.maxOpen = 2;
  opts.openAttempts = 1;
  auto db = lumet::xsql::DB::Open(conn, opts);
  // The password is needed until Open returns. It is cleared before the result is checked, so a
  // failed connection takes the same path and leaves no exit that skips the clearing.
  crypto::ClearKey(conn.PW);
  if (!db.ok()) return db.status().Wrap("fail to connect to the database");
  return db;
}

// A new password from standard input; never empty.
Result<std::string> ReadPassword(Context& ctx) {
  auto pw = ReadSecret(ctx, "new password: ");
  if (!pw.ok()) return pw.status();
  // Tested here because ReadSecret reports an empty line as a successful read.
  if (pw->empty()) return Status::Error("empty password");
  return pw;
}

// Holds a reference, so it must be declared after the string it guards. Locals are destroyed in
// reverse order, which lets the destructor clear the string while it still exists, whichever
// return is taken.
struct Wipe {
  std::string& s;
  ~Wipe() { crypto::ClearKey(s); }
};

// Opens the database and runs `body` on it; either failure ends the command.
template <typename Body>
int OnDatabase(Context& ctx, std::string_view name, Body body) {
  // The handle belongs to this frame, so a body must not keep the reference after it returns. The
  // returned Status alone decides the exit status; text a body has already printed is not taken
  // back.
  auto db = OpenDatabase(ctx);
  if (!db.ok()) return Fail(ctx, name, db.status());
  if (Status st = body(*db); !st.ok()) return Fail(ctx, name, st);
  return kExitOK;
}

}  // namespace

// Gives handlers in other files the same open, run and report sequence. OnDatabase is a template
// in an unnamed namespace and cannot be called from there, hence the std::function parameter.
int WithDatabase(Context& ctx, std::string_view command,
                 const std::function<Status(lumet::xsql::DB&)>& body) {
  return OnDatabase(ctx, command, body);
}

int RunInitDB(Context& ctx) {
  constexpr std::string_view kName = "init-db";
  if (!ctx.args.empty()) return Misuse(ctx, kName, "unexpected argument " + ctx.args[0]);
  return OnDatabase(ctx, kName, [&](lumet::xsql::DB& db) {
    Status st = dbschema::Create(db);
    // The count is the length of the schema's list of names, not a result of Create, so it does
    // not tell how many tables were new.
    if (st.ok()) ctx.out << "schema ready (" << dbschema::TableNames().size() << " tables)\n";
    return st;
  });
}

int RunUserAdd(Context& ctx) {
  constexpr std::string_view kName = "user-add";
  if (ctx.args.size() != 1) return Misuse(ctx, kName, "give one user ID");
  // The password is read before the database is opened, so an empty or unreadable one ends the
  // command without a connection. The guard below clears it only when the handler returns, after
  // the body has used it.
  auto pw = ReadPassword(ctx);
  if (!pw.ok()) return Fail(ctx, kName, pw.status());
  Wipe wipe{*pw};
  return OnDatabase(ctx, kName, [&](lumet::xsql::DB& db) {
    auto seq = AddUser(db, ctx.args[0], ctx.Get("name"), *pw);
    if (!seq.ok()) return seq.status();
    ctx.out << "user " << ctx.args[0] << " added (seq " << *seq << ")\n";
    return Status::OK();
  });
}

int RunUserPasswd(Context& ctx) {
  constexpr std::string_view kName = "user-passwd";
  if (ctx.args.size() != 1) return Misuse(ctx, kName, "give one user ID");
  auto pw = ReadPassword(ctx);
  if (!pw.ok()) return Fail(ctx, kName, pw.status());
  Wipe wipe{*pw};
  return OnDatabase(ctx, kName, [&](lumet::xsql::DB& db) {
    // The status is handed back either way: success prints the confirmation, and a failure is
    // reported by OnDatabase.
    Status st = ResetPassword(db, ctx.args[0], *pw);
    if (st.ok())
      ctx.out << "password of " << ctx.args[0] << " reset; it counts as an initial password\n";
    return st;
  });
}

int RunDeviceAdd(Context& ctx) {
  constexpr std::string_view kName = "device-add";
  if (ctx.args.size() != 2) return Misuse(ctx, kName, "give IP and MAC");
  return OnDatabase(ctx, kName, [&](lumet::xsql::DB& db) {
    // A device that is already registered is a success, not an error: existed changes only the
    // wording, and the sequence number is printed in both cases.
    auto d = AddDevice(db, ctx.args[0], ctx.args[1]);
    if (!d.ok()) return d.status();
    ctx.out << "device " << ctx.args[0] << " " << ctx.args[1]
            << (d->existed ? " already registered" : " added") << " (seq " << d->seq << ")\n";
    return Status::OK();
  });
}

int RunDeviceAllow(Context& ctx) {
  constexpr std::string_view kName = "device-allow";
  if (ctx.args.size() != 3) return Misuse(ctx, kName, "give USER, IP and MAC");
  return OnDatabase(ctx, kName, [&](lumet::xsql::DB& db) {
    // The result carries two answers: its status tells whether the call failed, and its bool
    // whether the permission is new. A false value still ends with exit status 0.
    auto made = AllowDevice(db, ctx.args[0], ctx.args[1], ctx.args[2]);
    if (!made.ok()) return made.status();
    ctx.out << "user " << ctx.args[0] << (*made ? " may now use" : " already may use")
            << " device " << ctx.args[1] << " " << ctx.args[2] << "\n";
    return Status::OK();
  });
}

int RunRuleAdd(Context& ctx) {
  constexpr std::string_view kName = "rule-add";
  if (ctx.args.size() != 6) return Misuse(ctx, kName, "give IP, MAC, APP, HASH, FOLDER and MODE");
  // The first two arguments name the device and go to AddRule separately; the other four fill the
  // rule.
  Rule rule;
  rule.app = ctx.args[2];
  rule.hash = ctx.args[3];
  rule.folder = ctx.args[4];
  rule.mode = ctx.args[5];
  // No -active flag gives "true", an explicit empty value gives an inactive rule, and other text
  // such as false is refused below. Get alone would not do, because it returns an empty string for
  // a missing flag and would make rules inactive by default.
  rule.active = ctx.Has("active") ? ctx.Get("active") : "true";
  if (rule.active != "true" && !rule.active.empty())
    return Misuse(ctx, kName, "-active takes true or an empty value");
  return OnDatabase(ctx, kName, [&](lumet::xsql::DB& db) {
    auto seq = AddRule(db, ctx.args[0], ctx.args[1], rule);
    if (!seq.ok()) return seq.status();
    ctx.out << "rule " << *seq << " added: " << rule.app << " " << rule.mode << " in '"
            << rule.folder << "'" << (rule.active.empty() ? " (inactive)" : "") << "\n";
    return Status::OK();
  });
}

int RunRuleList(Context& ctx) {
  constexpr std::string_view kName = "rule-list";
  if (ctx.args.size() != 2) return Misuse(ctx, kName, "give IP and MAC");
  return OnDatabase(ctx, kName, [&](lumet::xsql::DB& db) {
    auto rules = ListRules(db, ctx.args[0], ctx.args[1]);
    if (!rules.ok()) return rules.status();
    ctx.out << "seq\tmode\tactive\tapplication\tfolder\thash\n";
    // An inactive rule has an empty active text, shown as - to keep its column from being blank.
    for (const auto& r : *rules)
      ctx.out << r.seq << "\t" << r.mode << "\t" << (r.active.empty() ? "-" : r.active) << "\t"
              << r.app << "\t" << r.folder << "\t" << r.hash << "\n";
    return Status::OK();
  });
}

int RunPropSet(Context& ctx) {
  constexpr std::string_view kName = "prop-set";
  if (ctx.args.size() != 2) return Misuse(ctx, kName, "give NAME and VALUE");
  // The mail password is kept enciphered; a clear one is only read for old
  // installations.
  if (ctx.args[0] == "smtp_account_pw")
    return Misuse(ctx, kName,
                  "smtp_account_pw would be stored in clear; set smtp_account_pw_enc to the "
                  "output of orvoadmin encrypt-value");
  return OnDatabase(ctx, kName, [&](lumet::xsql::DB& db) {
    Status st = SetProperty(db, ctx.args[0], ctx.args[1]);
    if (st.ok()) ctx.out << ctx.args[0] << " set; the server reads it at its next start\n";
    return st;
  });
}

}  // namespace orvoadmin
