// The login's key pair and the way out, against an in-process server on a
// test database over real sockets.
#include "client/login.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <fcntl.h>

#include <algorithm>
#include <functional>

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

// From 127.0.0.1 the login sends no GSK1: L100, L901 and the clear file
// requests work without a key, the first enciphered request (MAC5, then
// C201) makes it on the way, and a get and a put whole through such a
// session give back the bytes. A request needing the key while posted
// replies are due is refused unsent and leaves the connection in step.
TEST_F(ClientLogin, ALocalLoginMakesItsKeyAtTheFirstEncipheredRequest) {
  const std::string bytes = testing::RandomBytes(3 * kChunk + 5, 7);
  Put("docs/a.bin", bytes, "127.0.0.1");
  struct Step {
    const char* what;
    std::function<lumet::Status(Client&, Files&)> run;
    bool keyAfter;
  };
  const Step steps[] = {
      {"clear requests only",
       [](Client&, Files& f) { return f.GetFileInformation("docs").status(); }, false},
      {"MAC5",
       [](Client&, Files& f) { return f.GetFileAttributes("docs/a.bin").status(); }, true},
      {"get",
       [&](Client&, Files& f) -> lumet::Status {
         std::filesystem::path out = root / "got.bin";
         int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
         auto n = GetFile(f, "docs/a.bin", fd);
         ::close(fd);
         if (!n.ok()) return n.status();
         return testing::Slurp(out) == bytes ? lumet::Status::OK()
                                             : lumet::Status::Error("other bytes");
       },
       true},
      {"put",
       [&](Client&, Files& f) -> lumet::Status {
         std::filesystem::path in = Local("in.bin", bytes);
         int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
         auto st = PutFile(f, fd, "docs/b.bin", static_cast<int64_t>(bytes.size()));
         ::close(fd);
         if (!st.ok()) return st;
         return testing::Slurp(SP("docs/b.bin", "127.0.0.1")) == bytes
                    ? lumet::Status::OK()
                    : lumet::Status::Error("other bytes");
       },
       true},
      {"a key wanted while a reply is due",
       [](Client& c, Files& f) -> lumet::Status {
         if (auto st = c.Post("S000", Request()); !st.ok()) return st;
         auto early = f.GetFileAttributes("docs/a.bin");
         if (early.ok() || early.message().find("while replies are due") == std::string::npos)
           return lumet::Status::Error("not refused: " + early.message());
         if (auto r = c.Receive("S000"); !r.ok()) return r.status();
         return f.GetFileAttributes("docs/a.bin").status();
       },
       true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto conn = listener->Connect(false);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->local());
    auto sid = LoginAndRegister(*conn, Login());
    ASSERT_TRUE(sid.ok()) << sid.message();
    EXPECT_TRUE(conn->securityKey().empty());
    Files files(*conn, *sid, testing::kEditor);
    lumet::Status st = step.run(*conn, files);
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(conn->securityKey().size(), step.keyAfter ? 16u : 0u);
    EXPECT_TRUE(UnregisterAndLogout(*conn, *sid, kUser, kMac).ok());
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
