// The client packages the server hands out: package-add, package-list.
#include <ostream>

#include "orvoadmin/common.h"
#include "orvoadmin/packages.h"

namespace orvoadmin {

using lumet::Status;

int RunPackageAdd(Context& ctx) {
  constexpr std::string_view kName = "package-add";
  if (ctx.args.size() != 3) return Misuse(ctx, kName, "give TYPE, VERSION and FILE");
  // Has tells a missing flag from an empty one: without -default the value is Y, while an explicit
  // empty value is refused like other text that is not Y or N.
  std::string def = ctx.Has("default") ? ctx.Get("default") : "Y";
  if (def != "Y" && def != "N") return Misuse(ctx, kName, "-default takes Y or N");
  Package p;
  p.type = ctx.args[0];
  p.version = ctx.args[1];
  p.path = ctx.args[2];
  p.name = ctx.Get("name");
  p.hash = ctx.Get("hash");
  return WithDatabase(ctx, kName, [&](lumet::xsql::DB& db) {
    // Name and hash may still be empty in p. The lines printed below use the package that
    // AddPackage returns, so they show the values it settled on.
    auto added = AddPackage(db, p, def == "Y");
    if (!added.ok()) return added.status();
    ctx.out << "package " << added->type << " " << added->version << " (seq " << added->seq
            << ") " << added->name << " from " << added->path << "\n"
            << "hash " << added->hash << (added->isDefault ? ", the default for its type" : "")
            << "\n";
    return Status::OK();
  });
}

int RunPackageList(Context& ctx) {
  constexpr std::string_view kName = "package-list";
  if (!ctx.args.empty()) return Misuse(ctx, kName, "unexpected argument " + ctx.args[0]);
  return WithDatabase(ctx, kName, [&](lumet::xsql::DB& db) {
    auto list = ListPackages(db);
    // A failed listing leaves before the header is written; an empty list prints the header alone
    // and counts as success.
    if (!list.ok()) return list.status();
    ctx.out << "seq\ttype\tversion\tdefault\tname\thash\tpath\n";
    for (const auto& p : *list)
      ctx.out << p.seq << "\t" << p.type << "\t" << p.version << "\t"
              << (p.isDefault ? "Y" : "N") << "\t" << p.name << "\t" << p.hash << "\t" << p.path
              << "\n";
    return Status::OK();
  });
}

}  // namespace orvoadmin
