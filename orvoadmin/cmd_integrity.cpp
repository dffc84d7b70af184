// integrity-register: the digest the integrity check (S001) compares with,
// computed exactly as the server computes it and stored under this
// machine's property name.
#include <ostream>

#include "integrity/integrity.h"
#include "orvoadmin/common.h"
#include "orvoadmin/provision.h"

namespace orvoadmin {

using lumet::Status;

int RunIntegrityRegister(Context& ctx) {
  constexpr std::string_view kName = "integrity-register";
  if (!ctx.args.empty()) return Misuse(ctx, kName, "unexpected argument " + ctx.args[0]);
  if (ctx.Get("config").empty() || ctx.Get("program-dir").empty())
    return Misuse(ctx, kName, "give -config DIR and -program-dir DIR");
  auto hashed = integrity::HashFiles(ctx.Get("config"), ctx.Get("program-dir"));
  if (!hashed.ok()) return Fail(ctx, kName, hashed.status());
  const std::string mac = integrity::MacAddr();
  if (mac.empty())
    return Fail(ctx, kName, Status::Error("this machine has no hardware address to register under"));
  const std::string name = integrity::PropertyName(mac);
  return WithDatabase(ctx, kName, [&](lumet::xsql::DB& db) {
    Status st = SetProperty(db, name, hashed->digest);
    if (!st.ok()) return st;
    ctx.out << name << " = " << hashed->digest << " (" << hashed->files.size() << " files)\n";
    for (const auto& f : hashed->files) ctx.out << "  " << f << "\n";
    return Status::OK();
  });
}

}  // namespace orvoadmin
