// The login's key pair and the way out, against an in-process server on a
// test database over real sockets.
#include "client/login.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <algorithm>

#include "client/files_testing.h"

namespace orvo::client {
namespace {

using ClientLogin = testing::FilesServer;

std::string BnParam(EVP_PKEY* k, const char* name, bool* present = nullptr) {
  BIGNUM* bn = nullptr;
  const bool got = EVP_PKEY_get_bn_param(k, name, &bn) == 1;
  if (present) *present = got;
  if (!got) return "";
  char* hex = BN_bn2hex(bn);
  std::string out = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

// Whatever the number of racing searches, the pair taken is a whole
// two-prime RSA-2048 pair (n = p q, e = 65537, the library's own checks
// pass), each race's pair is new, a stopped search leaves no error behind,
// and GSK1 takes the public half: on a remote connection L100 and L901 go
// enciphered with the security key the private half deciphered.
TEST_F(ClientLogin, RacedKeyPairsAreWholeTwoPrimeKeysThatGsk1Takes) {
  std::vector<std::string> moduli;
  for (int racers : {1, 2, 6, 0}) {
    SCOPED_TRACE(racers);
    ERR_clear_error();
    KeyPair k = NewKeyPair(racers);
    ASSERT_TRUE(k);
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_TRUE(EVP_PKEY_is_a(k.get(), "RSA"));
    EXPECT_EQ(EVP_PKEY_get_bits(k.get()), 2048);
    bool third = true;
    BnParam(k.get(), OSSL_PKEY_PARAM_RSA_FACTOR3, &third);
    EXPECT_FALSE(third) << "more than two primes";
    EXPECT_EQ(BnParam(k.get(), OSSL_PKEY_PARAM_RSA_E), "010001");

    BIGNUM *n = nullptr, *p = nullptr, *q = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, &p), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, &q), 1);
    BN_CTX* bc = BN_CTX_new();
    BIGNUM* pq = BN_new();
    ASSERT_EQ(BN_mul(pq, p, q, bc), 1);
    EXPECT_EQ(BN_cmp(pq, n), 0);
    EXPECT_EQ(BN_num_bits(p), 1024);
    EXPECT_EQ(BN_num_bits(q), 1024);
    EXPECT_EQ(BN_check_prime(p, bc, nullptr), 1);
    EXPECT_EQ(BN_check_prime(q, bc, nullptr), 1);
    for (BIGNUM* b : {pq, n, p, q}) BN_free(b);
    BN_CTX_free(bc);
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(k.get(), nullptr);
    EXPECT_EQ(EVP_PKEY_check(check), 1);
    EXPECT_EQ(EVP_PKEY_pairwise_check(check), 1);
    EVP_PKEY_CTX_free(check);
    moduli.push_back(BnParam(k.get(), OSSL_PKEY_PARAM_RSA_N));

    auto conn = listener->Connect(true);
    ASSERT_TRUE(conn);
    LoginOptions o = Login();
    o.keyPair = k.get();
    auto sid = LoginAndRegister(*conn, o);
    ASSERT_TRUE(sid.ok()) << sid.message();
    EXPECT_EQ(conn->securityKey().size(), 16u);
    EXPECT_TRUE(f.server.hq.hqHasSession(*sid));
    EXPECT_TRUE(UnregisterAndLogout(*conn, *sid, kUser, kMac).ok());
  }
  std::sort(moduli.begin(), moduli.end());
  EXPECT_EQ(std::unique(moduli.begin(), moduli.end()), moduli.end());
}

// The way out in one round trip still does both: the session leaves the
// registry, the login leaves the logged-in set, and the connection stays in
// step for what follows. A refusal of either is said, and the other still
// takes effect.
TEST_F(ClientLogin, UnregisterAndLogoutEndsTheSessionAndTheLogin) {
  const std::string where = std::string(kUser) + ":127.0.0.2";
  const struct {
    bool sendSessionID;  // false: an empty one, which L902 refuses
    const char* user;
    const char* error;
  } cases[] = {
      {true, kUser, ""},
      {false, kUser, "L902, Invalid request"},
      {true, "mallory", "L102, logout userID not match with login userID"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    auto conn = listener->Connect(true);
    ASSERT_TRUE(conn);
    auto sid = LoginAndRegister(*conn, Login());
    ASSERT_TRUE(sid.ok()) << sid.message();
    ASSERT_TRUE(f.server.hq.hqHasSession(*sid));
    ASSERT_TRUE(f.server.loginedUsers.Has(where));
    lumet::Status st = UnregisterAndLogout(*conn, tc.sendSessionID ? *sid : "", tc.user, kMac);
    EXPECT_EQ(st.ok() ? "" : st.message(), tc.error);
    EXPECT_EQ(f.server.hq.hqHasSession(*sid), !tc.sendSessionID);
    EXPECT_EQ(f.server.loginedUsers.Has(where), tc.user != std::string(kUser));
    EXPECT_TRUE(conn->Usable());
    auto r = conn->Call("S000");
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_TRUE(r->Result());
    EXPECT_TRUE(UnregisterAndLogout(*conn, *sid, kUser, kMac).ok());
    EXPECT_FALSE(f.server.hq.hqHasSession(*sid));
    EXPECT_FALSE(f.server.loginedUsers.Has(where));
  }
}

// A key pair prepared ahead and then not wanted is stopped and gone when
// DiscardPreparedSecurityKey returns; logins after it, with a pair prepared
// again or none, still get their security key. Discarding nothing is fine.
TEST_F(ClientLogin, APreparedKeyPairMayBeDiscarded) {
  const struct {
    bool prepareBefore, discard, prepareAfter;
  } cases[] = {
      {false, true, false}, {true, true, false}, {true, true, true}, {true, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.prepareBefore << tc.discard << tc.prepareAfter);
    if (tc.prepareBefore) PrepareSecurityKey();
    if (tc.discard) DiscardPreparedSecurityKey();
    if (tc.prepareAfter) PrepareSecurityKey();
    auto conn = listener->Connect(true);
    ASSERT_TRUE(conn);
    auto sid = LoginAndRegister(*conn, Login());
    ASSERT_TRUE(sid.ok()) << sid.message();
    EXPECT_EQ(conn->securityKey().size(), 16u);
    EXPECT_TRUE(UnregisterAndLogout(*conn, *sid, kUser, kMac).ok());
  }
  DiscardPreparedSecurityKey();
}

}  // namespace
}  // namespace orvo::client
