// nshccrypto's input decoders as the Java methods reach them, over the
// nSafer stand-in: base64 and hex ciphertexts, DER keys in base64, and the
// message-plus-signature value of checkSign.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "nshccrypto/nSafer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static nshc::nSafer module = [] {
    fuzz::SilenceStdout();
    nshc::nSafer m;
    if (!m.init()) std::abort();
    return m;
  }();
  FuzzedDataProvider in(data, size);
  const int op = in.ConsumeIntegralInRange(0, 7);
  std::string a = in.ConsumeRandomLengthString(4096);
  std::string b = in.ConsumeRandomLengthString(4096);
  std::string c = in.ConsumeRemainingBytesAsString();
  std::string out;
  switch (op) {
    case 0: (void)module.NSaferAESDec(a, b, c, out); break;
    case 1: (void)module.NSaferAESDecWithBase64(a, b, out); break;
    case 2: (void)module.NSaferAESDec_CBCMode(a, b, out); break;
    case 3: (void)module.NSaferRSADecMode(a, b, out); break;
    case 4: (void)module.NSaferRSAEncMode(a, b, out); break;
    case 5: (void)module.NSaferValid(a, b, out); break;
    case 6: (void)module.NSafer_Derive_key(a, b, out); break;
    case 7: (void)nshc::rsaModulusLength(a); break;
  }
  return 0;
}
