/*
 * Fetches the wrapped DEK over HTTP and unwraps it. NewDEKWithKeyManager runs its steps in order
 * and returns at the first failure: the endpoint check before any request leaves, then the JSON
 * shape, the machine key, the hexadecimal decoding and AES. KeyManagerURL gives the address a
 * caller passes in.
 */
#include "endec/key/keymanager.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "crypto/aes.h"
#include "endec/key/fixed_iv.h"
#include "rest/request.h"
#include "util/hex.h"

namespace endec {

using lumet::Result;
using lumet::Status;

namespace {

constexpr std::string_view kPrefix = "fail to get DEK with key manager";

bool IsLoopbackHost(std::string host) {
  // An IPv6 host comes in brackets, so "[::1]" becomes "::1" before the comparison.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form.
  return host.rfind("127.", 0) == 0 &&
         host.find_first_not_of("0123456789.") == std::string::npos;
}

// Plain http only to this machine; https anywhere.
Status CheckEndpoint(const std::string& url) {
  struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return Status::OK();  // left for Request to report as unbuildable
  // They start as null so that the test below can tell a part that was not delivered; curl_free
  // accepts null.
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  // Any scheme other than http passes whatever the host. With http, or with no scheme read, the
  // host must be loopback: "127.0.0.1.example.com" starts with "127." but fails on its letters.
  bool ok = (scheme && std::string_view(scheme) != "http") || (host && IsLoopbackHost(host));
  curl_free(scheme);
  curl_free(host);
  if (ok) return Status::OK();
  return Status::Errorf("{}, plain http is allowed only to a loopback address, {}", kPrefix, url);
}

}  // namespace

std::string KeyManagerURL() {
  const char* v = std::getenv(kKeyManagerURLEnv);
  // A variable that is set but empty counts as unset.
  return v && *v ? std::string(v) : std::string(kDefaultKeyManagerURL);
}

Result<DEK> NewDEKWithKeyManager(const std::string& url, const util::HwAddrSource& macs) {
  if (auto st = CheckEndpoint(url); !st.ok()) return st;
  auto text = rest::RequestText("GET", url);
  if (!text.ok()) return text.status().Wrap(kPrefix);
  // The reply carries the wrapped DEK: failures tell its size, never its
  // content.
  const size_t bytes = text->size();
  auto parsed = rest::ParseJSON(*text);
  // Wiped before parsed is checked, so a reply that does not parse is wiped too.
  crypto::ClearKey(*text);
  if (!parsed.ok())
    return Status::Errorf("{}, fail to parse result, {}, GET {}", kPrefix, parsed.message(), url);
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object())
    return Status::Errorf("{}, http body type is not map, a JSON {} of {} bytes", kPrefix,
                          doc.type_name(), bytes);
  auto result = doc.find("result");
  if (result == doc.end() || !result->is_boolean())
    return Status::Errorf("{}, API result not found or type is not bool, reply of {} bytes",
                          kPrefix, bytes);

  auto macKey = util::KeyWithMac(16, macs);
  if (!macKey.ok()) return macKey.status().Wrap("fail to get MAC key");
  // Wipes the machine key on each return from here on. It holds a reference, so it must be
  // declared after macKey and be destroyed before it.
  struct Wipe {
    crypto::Bytes& b;
    ~Wipe() { crypto::ClearKey(b); }
  } wipeMacKey{*macKey};

  auto key = doc.find("key");
  if (key == doc.end() || !key->is_string())
    return Status::Errorf("{}, API key not found or type is not string, reply of {} bytes",
                          kPrefix, bytes);
  // get_ref throws on a value that is not a string; the check above rules that out.
  auto cipher = util::HexDecode(key->get_ref<const std::string&>());
  if (!cipher.ok()) return cipher.status().Wrap("fail to decode hex of DEK key");

  crypto::AES128 aes;
  if (auto st = aes.Init(*macKey, kFixedIV); !st.ok()) return st.Wrap("fail to decrypt DEK key");
  auto clear = aes.Decrypt(*cipher, true);
  if (!clear.ok()) return clear.status().Wrap("fail to decrypt DEK key");
  // An empty DEK would key AES with sixteen '0' characters.
  if (clear->empty()) return Status::Error("fail to decrypt DEK key, empty key");
  // FromClear wipes *clear as it takes the key, so the result holds the masked form alone.
  return DEK::FromClear(*clear);
}

}  // namespace endec
