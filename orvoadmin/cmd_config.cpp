// protect-config / unprotect-config: a configuration file between its plain
// and protected forms.
#include "orvoadmin/common.h"
#include "xml/xml.h"

namespace orvoadmin {

namespace {

int Convert(Context& ctx, std::string_view name,
            lumet::Status (*convert)(const std::string&, const endec::DEK&)) {
  if (ctx.args.size() != 1) return Misuse(ctx, name, "give one FILE");
  auto dek = FetchDEK();
  if (!dek.ok()) return Fail(ctx, name, dek.status());
  // The conversion prints "<file> encrypted/decrypted" itself.
  if (auto st = convert(ctx.args[0], *dek); !st.ok()) return Fail(ctx, name, st);
  return kExitOK;
}

}  // namespace

int RunProtectConfig(Context& ctx) { return Convert(ctx, "protect-config", xml::EncryptXML); }
int RunUnprotectConfig(Context& ctx) { return Convert(ctx, "unprotect-config", xml::DecryptXML); }

}  // namespace orvoadmin
