// Key Manager client: fetches the DEK at start.
//
// GET <url> must answer a JSON object {"result": <bool>, "key": <hex>} where
// key is the DEK enciphered with AES-128-CBC/PKCS#7 under the machine key
// (util::KeyWithMac(16)) and the fixed IV. "result" must be a boolean, but
// false is accepted like true. Failures, returned for the caller to retry:
//   "fail to get DEK with key manager, <cause>"
//   "fail to get DEK with key manager, fail to parse result, <error> (reply of <n> bytes), GET <url>"
//   "fail to get DEK with key manager, http body type is not map, a JSON <type> of <n> bytes"
//   "fail to get DEK with key manager, API result not found or type is not bool, reply of <n> bytes"
//   "fail to get MAC key, fail to get mac address, <cause>"
//   "fail to get DEK with key manager, API key not found or type is not string, reply of <n> bytes"
//   "fail to decode hex of DEK key, <cause>"
//   "fail to decrypt DEK key, <cause>"
// A reply that cannot be used is described by its size only: it holds the
// wrapped DEK.
// The DEK crosses the wire under a key any host could rebuild from the
// addresses, so plain http is spoken only to a loopback host. Thread-safe.
#pragma once

#include <string>

#include "endec/key/dek.h"
#include "lumet/status.h"
#include "util/mac.h"

namespace endec {

inline constexpr const char* kKeyManagerURLEnv = "ORVO_KEY_MANAGER_URL";
inline constexpr const char* kDefaultKeyManagerURL = "http://127.0.0.1:8660/km/rest/dek";

// ORVO_KEY_MANAGER_URL when set and non-empty, else the default. Read from
// the environment because the DEK is needed before any configuration.
std::string KeyManagerURL();

lumet::Result<DEK> NewDEKWithKeyManager(const std::string& url,
                                        const util::HwAddrSource& macs = util::DefaultHwAddrs());

}  // namespace endec
