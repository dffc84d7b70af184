// encrypt-value: the hex form of a secret setting (ssl_pkey_password,
// smtp_account_pw_enc), AES-128-CBC under the DEK and the fixed IV.
#include <ostream>

#include "orvoadmin/common.h"

namespace orvoadmin {

int RunEncryptValue(Context& ctx) {
  constexpr std::string_view kName = "encrypt-value";
  if (!ctx.args.empty()) return Misuse(ctx, kName, "unexpected argument " + ctx.args[0]);
  auto v = ReadSecretArg(ctx, "value-file", "value: ");
  if (!v.ok()) return Fail(ctx, kName, v.status());
  std::string value = std::move(*v);
  if (value.empty()) return Misuse(ctx, kName, "empty value");
  struct Wipe {
    std::string& v;
    ~Wipe() { crypto::ClearKey(v); }
  } wipe{value};

  auto dek = FetchDEK();
  if (!dek.ok()) return Fail(ctx, kName, dek.status());
  auto hex = dek->EncryptHex(value);
  if (!hex.ok()) return Fail(ctx, kName, hex.status());
  ctx.out << *hex << "\n";
  return kExitOK;
}

}  // namespace orvoadmin
