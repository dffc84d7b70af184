// nSafer: the product's wrapper over the nSafer crypto module (nsafer.h).
//
// Each operation decodes its arguments, builds the module's context and
// objects, runs the init call and then the work call, encodes slot 1 of the
// output object into the result and clears the objects it filled. The result
// starts empty and stays empty on any failure; a failing module call prints
// its fixed message with the module's text to standard output, and the
// returned Status says which step failed. Inputs that would make the module
// read past a buffer (an IV shorter than 16 bytes) or that cannot mean
// anything (a non-positive random size, hex text of odd length) fail before
// any module call, without a print.
//
// checkSign's value: the module verifies a message against a signature, but
// the Java method passes one base64 value. That value is the message followed
// by the signature, which is exactly as long as the key's modulus (the key is
// DER SubjectPublicKeyInfo or PKCS#1 RSAPublicKey).
//
// The module must have been started with init() first. The wrapper keeps no
// state; calls from several threads are the module's matter.
#pragma once

#include <string>

#include "lumet/status.h"

namespace nshc {

class nSafer {
 public:
  // Starts the module and puts it into NSS_MODULE_DISAPPROVAL; false only
  // when that change fails.
  bool init();

  // AES-CBC with padding; key, IV and data in base64, result in base64.
  lumet::Status NSaferAESEnc(const std::string& keyBase64, const std::string& ivBase64, const std::string& strDataB64,
                             std::string& encData);
  lumet::Status NSaferAESDec(const std::string& keyBase64, const std::string& ivBase64, const std::string& base64Data,
                             std::string& decData);
  // Digests of the bytes as given, in base64.
  lumet::Status NSaferSha256(const std::string& strData, std::string& hashData);
  lumet::Status NSaferSha512(const std::string& strData, std::string& hashData);
  lumet::Status NSaferHmacSha1(const std::string& keyBase64, const std::string& strDataB64, std::string& hashData);
  // valid becomes "OK" or "NO".
  lumet::Status NSaferValid(const std::string& keyBase64, const std::string& dataBase64, std::string& valid);
  lumet::Status NSaferRnadom(int rand_len, std::string& randamValue);

  // Not reached from Java.
  // AES-ECB, data zero-padded to whole blocks, zero IV; key bytes as given.
  lumet::Status NSaferAESEncWithBase64(const std::string& key, const std::string& data, std::string& out);
  // Appends the plaintext, zero padding included.
  lumet::Status NSaferAESDecWithBase64(const std::string& key, const std::string& dataBase64, std::string& out);
  // AES-CBC with padding, the key bytes doubling as IV; hex ciphertext.
  lumet::Status NSaferAESEnc_CBCMode(const std::string& key, const std::string& data, std::string& out);
  lumet::Status NSaferAESDec_CBCMode(const std::string& key, const std::string& hexData, std::string& out);
  lumet::Status NSaferHash_MD5Mode(const std::string& data, std::string& out);
  // RSA PKCS#1 v1.5 with base64 DER keys (see nsafer.h for the forms).
  lumet::Status NSaferRSAEncMode(const std::string& keyBase64, const std::string& data, std::string& out);
  lumet::Status NSaferRSADecMode(const std::string& keyBase64, const std::string& dataBase64, std::string& out);
  // A 1024-bit pair, both keys in base64 DER.
  lumet::Status NSafer_RSA_Generate_Keypair_base64(std::string& privateKey, std::string& publicKey);
  // ECDH on curve 2 (P-256): own private key, peer's public point, base64.
  lumet::Status NSafer_Derive_key(const std::string& keyBase64, const std::string& peerBase64, std::string& out);
};

// Length in bytes of the modulus of an RSA public key in DER
// (SubjectPublicKeyInfo or PKCS#1 RSAPublicKey); 0 when it cannot be read.
size_t rsaModulusLength(const std::string& der);

}  // namespace nshc
