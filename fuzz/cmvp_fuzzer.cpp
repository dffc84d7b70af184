// cmvpcrypto's input decoders as the Java methods reach them: base64, hex,
// PKCS#5 pads, padded AES/DES ciphertexts, PEM keys and signatures. Round
// trips that must hold are checked.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "cmvpcrypto/cmvpAct.h"
#include "cmvpcrypto/utils.h"
#include "fuzz/fuzz_support.h"

using namespace cmvp;

// Picks one of twelve decoder, key or cipher operations from the input and feeds it up to three
// strings cut from the same input. Cases 0 to 2 trap when a value that was encoded and decoded
// again comes back different; the others discard their results, so only a crash or a sanitizer
// report shows there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (fuzz::SilenceStdout(), true);
  (void)ready;
  FuzzedDataProvider in(data, size);
  const int op = in.ConsumeIntegralInRange(0, 11);
  std::string a = in.ConsumeRandomLengthString(4096);
  std::string b = in.ConsumeRandomLengthString(4096);
  // Takes whatever the two strings before it left, so it has to be consumed last.
  std::string c = in.ConsumeRemainingBytesAsString();
  switch (op) {
    case 0: {
      std::string bytes = base64_decode(a);
      if (base64_decode(base64_encode(bytes)) != bytes) __builtin_trap();
      if (base64_decode(base64_encode(a)) != a) __builtin_trap();
      break;
    }
    case 1: {
      std::string bytes = hexstr_to_char(a);
      // An empty decode result skips this comparison; the next line encodes the input itself, so
      // it must hold for every string, the empty one included.
      if (!bytes.empty() && hexstr_to_char(hexStr(bytes)) != bytes) __builtin_trap();
      if (hexstr_to_char(hexStr(a)) != a) __builtin_trap();
      break;
    }
    case 2:
      for (size_t block : {size_t{8}, size_t{16}}) {
        (void)pksc5_decode(a, block);
        auto back = pksc5_decode(pksc5_encode(a, block), block);
        if (!back.ok() || *back != a) __builtin_trap();
      }
      break;
    case 3: (void)AESDec(a, b, c); break;
    case 4: (void)DESDec(a, b); break;
    case 5: (void)DES3Dec(a, b); break;
    case 6: (void)RSADec(a, b); break;
    case 7: (void)RSAEnc(a, b); break;
    case 8: (void)verifyRsaSha256Sign(a, b, c); break;
    case 9: (void)signRsaSha256(a, b); break;
    case 10: {
      (void)createRSA(a, true);
      (void)createRSA(a, false);
      break;
    }
    case 11: (void)HmacSha256(a, b); break;
  }
  return 0;
}
