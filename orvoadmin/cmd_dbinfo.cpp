// dbinfo: writes the protected database settings file read with -dbinfo.
#include <cstdlib>
#include <ostream>

#include "dbinfo/dbinfo.h"
#include "orvoadmin/common.h"

namespace orvoadmin {

// Arguments and flags are checked before the password prompt, and the DEK is fetched only once the
// password is held.
int RunDBInfo(Context& ctx) {
  constexpr std::string_view kName = "dbinfo";
  if (ctx.args.size() != 1) return Misuse(ctx, kName, "give one FILE");
  dbinfo::DBInfo info{ctx.Get("id"), "", ctx.Get("db"), ctx.Get("ip"), ctx.Get("port")};
  if (info.ID.empty() || info.DB.empty()) return Misuse(ctx, kName, "-id and -db are required");
  // An omitted or empty port skips the check. Otherwise the whole text must be a number in range:
  // 5432x stops at the x and 70000 is too large, so both are refused.
  if (!info.Port.empty()) {
    char* end = nullptr;
    long port = std::strtol(info.Port.c_str(), &end, 10);
    if (*end != '\0' || port < 1 || port > 65535)
      return Misuse(ctx, kName, "-port must be a number from 1 to 65535");
  }
  auto pw = ReadSecretArg(ctx, "pw-file", "database password: ");
  if (!pw.ok()) return Fail(ctx, kName, pw.status());
  info.PW = std::move(*pw);

  // Guards the password from here on, so each return below clears it, including the one after a
  // failed key fetch.
  struct Wipe {
    std::string& pw;
    ~Wipe() { crypto::ClearKey(pw); }
  } wipe{info.PW};

  auto dek = FetchDEK();
  if (!dek.ok()) return Fail(ctx, kName, dek.status());
  const std::string& path = ctx.args[0];
  if (auto st = dbinfo::EncryptWithDEK(path, info, *dek); !st.ok()) return Fail(ctx, kName, st);
  ctx.out << path << " written\n";
  return kExitOK;
}

}  // namespace orvoadmin
