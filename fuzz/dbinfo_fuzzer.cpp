// The dbinfo file named by -dbinfo. Byte 0 bit 0 seals the values: each
// line's value is enciphered as the file stores it, so the reader's
// deciphering succeeds and what follows sees the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "dbinfo/dbinfo.h"
#include "fuzz/fuzz_support.h"

namespace {

const endec::DEK& Key() {
  static const endec::DEK dek = [] {
    crypto::Bytes clear = "0123456789abcdef";
    return endec::DEK::FromClear(clear);
  }();
  return dek;
}

std::string Seal(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      auto hex = Key().EncryptHex(line.substr(eq + 1));
      if (hex.ok()) line = line.substr(0, eq + 1) + *hex;
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    for (const char* v : {"DB_USER", "DB_PASSWORD", "DB_NAME", "DB_IP", "DB_PORT"}) ::unsetenv(v);
    fuzz::QuietLog();
    fuzz::SilenceStdout();
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) file = Seal(file);
  (void)dbinfo::DecryptWithDEK(fuzz::WriteScratch("dbinfo.cfg", file), Key());
  return 0;
}
