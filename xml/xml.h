// Configuration files: loading, and protecting them with the DEK.
//
// A configuration file is plain XML when it is valid UTF-8; any other file is
// protected: the whole XML enciphered with the DEK (AES-128-ECB, PKCS#7; see
// endec::DEK::EncryptFile).
//
// LoadXML reads the file (deciphering it first when it is protected and a
// key is given) and hands every element whose local name is rootName, wherever
// it stands, to decode, in document order, so a later one decodes over an
// earlier one; elements inside a matched one are the decoder's business. The
// scan stops at the first place the XML cannot be read; an element cut off
// there counts as a decoding failure. Failures:
//   "fail to read xml file, fail to read file, <cause>"
//   "fail to read xml file, fail to decrypt config file, <cause>"
//   "fail to decode element, file=<path>, <cause>"
//   "fail to find the element '<rootName>' in the configuration file '<path>'"
//
// EncryptXML/DecryptXML convert a file in place (replaced atomically, mode
// 0644, owner kept) and print "<path> encrypted" or "<path> decrypted" to
// standard output. They refuse a missing file ("file not found, <path>"), an
// already protected file ("fail to encrypt config file, encrypted file?"), a
// plain one ("fail to decrypt config file, plain text file?"), and a
// deciphering that does not give UTF-8 text (a wrong DEK), leaving the file
// untouched. Thread-safe for different files.
#pragma once

#include <pugixml.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "endec/key/dek.h"
#include "lumet/status.h"

namespace xml {

using Decoder = std::function<lumet::Status(const pugi::xml_node&)>;

lumet::Status LoadXML(const std::string& path, std::string_view rootName, const Decoder& decode,
                      const endec::DEK* key);

lumet::Status EncryptXML(const std::string& path, const endec::DEK& key);
lumet::Status DecryptXML(const std::string& path, const endec::DEK& key);

// Valid UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUTF8(std::string_view bytes);

}  // namespace xml
