// Configuration files: the server's orvoserver.conf read plain and
// protected, DecryptXML on whatever file it is handed, and the notifier's
// notifier.conf. Byte 0 picks the surface; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "endec/key/dek.h"
#include "fuzz/fuzz_support.h"
#include "notifier/config.h"
#include "orvoserver/config.h"
#include "xml/xml.h"

namespace {

const endec::DEK& Key() {
  static const endec::DEK dek = [] {
    crypto::Bytes clear = "0123456789abcdef";
    return endec::DEK::FromClear(clear);
  }();
  return dek;
}

void LoadServerConfig(const std::string& path) {
  orvo::Config cfg;
  auto st = xml::LoadXML(
      path, "grp_server", [&](const pugi::xml_node& n) { return orvo::DecodeConfig(n, cfg); },
      &Key());
  if (st.ok()) orvo::setDefaultCommonValue(cfg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (fuzz::QuietLog(), fuzz::SilenceStdout(), true);
  (void)ready;
  if (size < 1) return 0;
  std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:  // plain, or protected under a key the input cannot know
      LoadServerConfig(fuzz::WriteScratch("orvoserver.conf", file));
      break;
    case 1: {  // protected: the input is the clear text
      auto sealed = Key().EncryptFile(file);
      if (sealed.ok()) LoadServerConfig(fuzz::WriteScratch("orvoserver.conf", *sealed));
      break;
    }
    case 2:
      (void)xml::DecryptXML(fuzz::WriteScratch("decrypt.conf", file), Key());
      break;
    case 3: {
      notify::notifierInfo info;
      (void)notify::LoadXML(fuzz::WriteScratch("notifier.conf", file), "push_server", info);
      break;
    }
  }
  return 0;
}
