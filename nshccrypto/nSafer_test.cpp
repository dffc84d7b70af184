/*
 * Runs the wrapper against the linked module and checks it with OpenSSL, known digests and round
 * trips. The suite starts the module once, and the module's state outlives a single wrapper
 * object, so a test that changes it has to bring it back before the next one runs. Failures are
 * checked in the returned Status and, for many, in the text captured from standard output. Keys
 * are generated where a valid pair is needed and are fixed strings elsewhere, which keeps the
 * expected output from varying.
 */
#include "nshccrypto/nSafer.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>

#include "cmvpcrypto/utils.h"
#include "nsafer.h"

namespace nshc {
namespace {

using cmvp::base64_decode;
using cmvp::base64_encode;

// init() acts on the module, not on the instance, so the temporary used in SetUpTestSuite serves w
// as well.
class NSaferWrapperTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(nSafer().init()); }
  nSafer w;
};

TEST_F(NSaferWrapperTest, EcbPadsWithZerosToWholeBlocks) {
  const std::string key(16, 'k');
  const std::string data = "twenty bytes of data";
  std::string ct;
  ASSERT_TRUE(w.NSaferAESEncWithBase64(key, data, ct).ok());
  // 20 bytes need 12 zeros to reach two blocks of 16, and those 12 come back at the end of the
  // decrypted text below.
  EXPECT_EQ(base64_decode(ct).size(), 32u);
  std::string pt = "kept:";
  ASSERT_TRUE(w.NSaferAESDecWithBase64(key, ct, pt).ok());
  EXPECT_EQ(pt, "kept:" + data + std::string(12, '\0'));  // appended, zeros included

  std::string exact;
  ASSERT_TRUE(w.NSaferAESEncWithBase64(key, std::string(32, 'x'), exact).ok());
  EXPECT_EQ(base64_decode(exact).size(), 32u);  // nothing added to a multiple
}

TEST_F(NSaferWrapperTest, CbcModeWithTheKeyAsIvRoundTripsThroughHex) {
  const std::string key = "0123456789abcdef";
  std::string hex;
  ASSERT_TRUE(w.NSaferAESEnc_CBCMode(key, "hex round trip", hex).ok());
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex, cmvp::hexStr(cmvp::hexstr_to_char(hex)));  // lower-case digits
  std::string pt;
  ASSERT_TRUE(w.NSaferAESDec_CBCMode(key, hex, pt).ok());
  EXPECT_EQ(pt, "hex round trip");
  std::string none;
  // Dropping one digit leaves 31, so the call ends before it reaches the module.
  EXPECT_FALSE(w.NSaferAESDec_CBCMode(key, hex.substr(1), none).ok());  // odd length
  EXPECT_EQ(none, "");
}

TEST_F(NSaferWrapperTest, Md5IsThirtyTwoHexDigits) {
  struct Case { const char* in; const char* md5; };
  // The first case is an empty input, which has a digest of its own and must not be taken for
  // missing data.
  const Case cases[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"}, {"abc", "900150983cd24fb0d6963f7d28e17f72"}};
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(w.NSaferHash_MD5Mode(c.in, out).ok());
    EXPECT_EQ(out, c.md5);
  }
}

TEST_F(NSaferWrapperTest, GeneratedKeyPairEncryptsAndDecrypts) {
  std::string priv, pub;
  ASSERT_TRUE(w.NSafer_RSA_Generate_Keypair_base64(priv, pub).ok());
  const std::string pubDer = base64_decode(pub);
  EXPECT_EQ(rsaModulusLength(pubDer), 128u);  // 1024 bits
  // d2i_PUBKEY moves the pointer it is given, so it gets a separate one. A successful parse shows
  // that the key is a SubjectPublicKeyInfo, not a bare RSAPublicKey.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pubDer.data());
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(pubDer.size()));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(k), 1024);
  EVP_PKEY_free(k);

  std::string ct, pt;
  ASSERT_TRUE(w.NSaferRSAEncMode(pub, "rsa by the module", ct).ok());
  EXPECT_EQ(base64_decode(ct).size(), 128u);
  ASSERT_TRUE(w.NSaferRSADecMode(priv, ct, pt).ok());
  EXPECT_EQ(pt, "rsa by the module");

  std::string other, otherPub, none;
  ASSERT_TRUE(w.NSafer_RSA_Generate_Keypair_base64(other, otherPub).ok());
  EXPECT_NE(other, priv);
  // The second private key is well formed, so the init call accepts it and the mismatch comes out
  // only in the work call, as the printed line shows.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(w.NSaferRSADecMode(other, ct, none).ok());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "N_decrypt failed: crypto operation failed\n");
}

// Own private scalar and public point of a fresh P-256 key, as the module takes them.
std::pair<std::string, std::string> EcKeyPair() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  BIGNUM* d = nullptr;
  // With d null the call allocates the number, so it has to be freed below; BN_clear_free also
  // wipes it, as it is a private key.
  EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &d);
  std::string scalar(32, '\0');
  // Fixed width: a scalar that happens to start with zero bytes would otherwise come out shorter
  // than 32.
  BN_bn2binpad(d, reinterpret_cast<unsigned char*>(scalar.data()), 32);
  // An uncompressed P-256 point is a marker byte and two 32-byte coordinates, 65 bytes in all.
  std::string point(65, '\0');
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, reinterpret_cast<unsigned char*>(point.data()),
                                  point.size(), &len);
  point.resize(len);
  BN_clear_free(d);
  EVP_PKEY_free(k);
  return {base64_encode(scalar), base64_encode(point)};
}

TEST_F(NSaferWrapperTest, EcdhBothSidesAgree) {
  auto [alicePriv, alicePub] = EcKeyPair();
  auto [bobPriv, bobPub] = EcKeyPair();
  std::string a = "a:", b = "b:";
  ASSERT_TRUE(w.NSafer_Derive_key(alicePriv, bobPub, a).ok());
  ASSERT_TRUE(w.NSafer_Derive_key(bobPriv, alicePub, b).ok());
  EXPECT_EQ(a.size(), 2u + 32u);
  EXPECT_EQ(a.substr(2), b.substr(2));
  auto [evePriv, evePub] = EcKeyPair();
  std::string e;
  ASSERT_TRUE(w.NSafer_Derive_key(evePriv, bobPub, e).ok());
  EXPECT_NE(e, a.substr(2));

  // The leading 0x04 and the length fit an uncompressed point, but the coordinates don't lie on
  // the curve, so size alone can't explain the refusal.
  std::string notAPoint = base64_encode(std::string(65, '\x04'));
  std::string none;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(w.NSafer_Derive_key(alicePriv, notAPoint, none).ok());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "N_derive_key failed: bad key\n");
  EXPECT_EQ(none, "");
}

// The exact lines each operation prints when a module call fails.
TEST_F(NSaferWrapperTest, FailurePrints) {
  const std::string k16 = base64_encode(std::string(16, 'k'));
  const std::string badKey = base64_encode(std::string(15, 'k'));
  std::string out;
  struct Case {
    const char* what;
    std::function<lumet::Status(nSafer&, std::string&)> call;
    const char* printed;
    // Cases that leave this out run in the state init() sets; the others pick a state in which the
    // module refuses the call, to reach failures that well-formed arguments don't cause.
    NS_ULONG state = NSS_MODULE_DISAPPROVAL;  // module state during the call
  };
  // The bit count is a variadic argument that OpenSSL reads as size_t, so a plain int would be
  // wrong where the widths differ.
  EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
  unsigned char* der = nullptr;
  int derLen = i2d_PUBKEY(rsa, &der);
  const std::string pub = base64_encode(std::string(reinterpret_cast<char*>(der), derLen));
  OPENSSL_free(der);
  EVP_PKEY_free(rsa);
  const std::vector<Case> cases = {
      {"aes enc init", [&](nSafer& n, std::string& o) { return n.NSaferAESEnc(badKey, k16, "", o); },
       "NSaferAESEnc fails: bad key\n"},
      {"aes dec wrong key",
       [&](nSafer& n, std::string& o) {
         std::string ct;
         // Encrypting with the right key succeeds and prints nothing, so the captured text belongs
         // to the decryption alone. Fixed inputs make the wrong key fail in the same way on each
         // run.
         n.NSaferAESEnc(k16, k16, base64_encode("some data"), ct);
         return n.NSaferAESDec(base64_encode(std::string(16, 'w')), k16, ct, o);
       },
       "NSaferAESDec fails: crypto operation failed\n"},
      {"hmac works", [&](nSafer& n, std::string& o) { return n.NSaferHmacSha1(k16, "", o); }, ""},
      {"hmac", [&](nSafer& n, std::string& o) { return n.NSaferHmacSha1(k16, "", o); },
       "NSaferHmacSha1 fails: module state does not allow this\n", NSS_MODULE_TERMINATE},
      {"md5 init", [&](nSafer& n, std::string& o) { return n.NSaferHash_MD5Mode("x", o); },
       "N_digest_init fails: algorithm not approved in this state\n", NSS_MODULE_APPROVAL},
      {"sha256 init", [&](nSafer& n, std::string& o) { return n.NSaferSha256("x", o); },
       "N_digest_init fails: module state does not allow this\n", NSS_MODULE_TERMINATE},
      {"random seed", [&](nSafer& n, std::string& o) { return n.NSaferRnadom(16, o); },
       "N_seed_random failed: module state does not allow this\n", NSS_MODULE_TERMINATE},
      {"keypair", [&](nSafer& n, std::string& o) { return n.NSafer_RSA_Generate_Keypair_base64(o, o); },
       "N_generate_keypair failed: module state does not allow this\n", NSS_MODULE_TERMINATE},
      {"verify init", [&](nSafer& n, std::string& o) { return n.NSaferValid(pub, base64_encode(std::string(128, 's')), o); },
       "N_verify_init failed: module state does not allow this\n", NSS_MODULE_TERMINATE},
      {"verify", [&](nSafer& n, std::string& o) { return n.NSaferValid(pub, base64_encode(std::string(130, 's')), o); },
       "N_verify failed: signature verification failed\n"},
      {"ecb enc init", [&](nSafer& n, std::string& o) { return n.NSaferAESEncWithBase64("short", "x", o); }, "7777"},
      {"ecb dec init", [&](nSafer& n, std::string& o) { return n.NSaferAESDecWithBase64("short", "", o); }, "2222"},
      {"cbc enc init", [&](nSafer& n, std::string& o) { return n.NSaferAESEnc_CBCMode("short", "x", o); }, "33333"},
      {"cbc dec init", [&](nSafer& n, std::string& o) { return n.NSaferAESDec_CBCMode("short", "00", o); }, "5555"},
      {"cbc dec", [&](nSafer& n, std::string& o) { return n.NSaferAESDec_CBCMode("0123456789abcdef", "0011", o); },
       "6666"},
      {"rsa enc init", [&](nSafer& n, std::string& o) { return n.NSaferRSAEncMode(k16, "x", o); },
       "N_encrypt_init failed: bad key\n"},
      {"rsa dec init", [&](nSafer& n, std::string& o) { return n.NSaferRSADecMode(k16, "", o); },
       "N_decrypt_init failed: bad key\n"},
  };
  for (const auto& c : cases) {
    out.clear();
    nSafer n;
    if (c.state != NSS_MODULE_DISAPPROVAL) {
      ASSERT_EQ(N_change_state(c.state), 0u) << c.what;
    }
    testing::internal::CaptureStdout();
    lumet::Status st = c.call(n, out);
    std::string printed = testing::internal::GetCapturedStdout();
    // Restored before the checks, so a mismatch in one case can't leave the module in the wrong
    // state for the next case or test.
    ASSERT_TRUE(n.init()) << c.what;
    EXPECT_EQ(printed, c.printed) << c.what;
    // Holds for this table because its failures come from module calls, which print; a case
    // refused by the wrapper itself would print nothing and break it.
    EXPECT_EQ(st.ok(), printed.empty()) << c.what;
    if (!st.ok()) {
      EXPECT_TRUE(out == "" || out == "NO") << c.what;
    }
  }
}

TEST_F(NSaferWrapperTest, ModulusLengthOfBothPublicKeyForms) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(k, &der);
  // 2048 / 8 = 256. This form goes through the bit string, the PKCS#1 one below straight to the
  // integer.
  EXPECT_EQ(rsaModulusLength(std::string(reinterpret_cast<char*>(der), n)), 256u);
  OPENSSL_free(der);
  // With a null pointer the i2d call allocates its own buffer; otherwise it would write through
  // the freed one.
  der = nullptr;
  n = i2d_PublicKey(k, &der);  // PKCS#1 RSAPublicKey
  EXPECT_EQ(rsaModulusLength(std::string(reinterpret_cast<char*>(der), n)), 256u);
  OPENSSL_free(der);
  EVP_PKEY_free(k);
  EXPECT_EQ(rsaModulusLength(""), 0u);
  // The two length bytes claim 65535 bytes of content, and none follow the four-byte header.
  EXPECT_EQ(rsaModulusLength("\x30\x82\xff\xff"), 0u);  // claims more than there is
}

}  // namespace
}  // namespace nshc
