// The stand-in's own contract: states, the life of operations and objects.
// Its algorithms are exercised through the product's wrapper (nshccrypto).
#include "nsafer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// slots[0] holds the address of this object's own mech member, so a copied Ctx would still point
// into the one it was copied from. The tests build each context in place and pass slots to the
// calls.
struct Ctx {
  NS_CONTEXT slots{};
  uint32_t mech;
  explicit Ctx(uint32_t m) : mech(m) { slots[0] = {NSA_OBJECT_TYPE, &mech, 4, 0}; }
};

// Borrows the string's buffer instead of copying it, so the string must outlive the object and
// keep its size. Without a value, slot 1 stays zeroed and the object can receive output: a digest
// puts its length there.
struct Obj {
  NS_OBJECT slots{};
  uint32_t type;
  explicit Obj(uint32_t t, std::string* value = nullptr) : type(t) {
    slots[0] = {NSA_OBJECT_TYPE, &type, 4, 0};
    if (value) slots[1] = {NSA_VALUE, value->data(), value->size(), 1};
  }
};

TEST(NSaferModuleStates, OperationsWaitForStartAndAnOperationalState) {
  Ctx ctx(NSO_CTX_SHA256);
  // Expects a module that nothing in this process has started yet, so this test has to come before
  // any other N_safer_start.
  EXPECT_EQ(N_get_state(), 0u);
  EXPECT_EQ(N_digest_init(ctx.slots), static_cast<NS_RV>(NSR_NOT_STARTED));
  EXPECT_EQ(N_change_state(NSS_MODULE_DISAPPROVAL), static_cast<NS_RV>(NSR_NOT_STARTED));

  ASSERT_EQ(N_safer_start(), static_cast<NS_RV>(NSR_OK));
  EXPECT_EQ(N_get_state(), static_cast<NS_ULONG>(NSS_MODULE_LOADED));
  // Starting only reaches the loaded state. The refusal changes from not started to bad state, and
  // operations still wait for approval or disapproval mode.
  EXPECT_EQ(N_digest_init(ctx.slots), static_cast<NS_RV>(NSR_BAD_STATE));
  EXPECT_EQ(N_change_state(NSS_MODULE_FATAL_ERROR), static_cast<NS_RV>(NSR_BAD_STATE));

  ASSERT_EQ(N_change_state(NSS_MODULE_APPROVAL), static_cast<NS_RV>(NSR_OK));
  Ctx md5(NSO_CTX_MD5);
  // MD5 separates the two modes: the same context is refused here and accepted once the state is
  // disapproval, so the refusal left its slots usable.
  EXPECT_EQ(N_digest_init(md5.slots), static_cast<NS_RV>(NSR_NOT_APPROVED));
  ASSERT_EQ(N_change_state(NSS_MODULE_DISAPPROVAL), static_cast<NS_RV>(NSR_OK));
  EXPECT_EQ(N_digest_init(md5.slots), static_cast<NS_RV>(NSR_OK));
  N_clear_object(md5.slots, NS_CONTEXT_SLOTS);  // abandons the open operation

  EXPECT_EQ(N_safer_start(), static_cast<NS_RV>(NSR_OK));  // again: no change
  EXPECT_EQ(N_get_state(), static_cast<NS_ULONG>(NSS_MODULE_DISAPPROVAL));
  ASSERT_EQ(N_change_state(NSS_MODULE_TERMINATE), static_cast<NS_RV>(NSR_OK));
  EXPECT_EQ(N_digest_init(ctx.slots), static_cast<NS_RV>(NSR_BAD_STATE));
  EXPECT_STREQ(N_get_errmsg(NSR_BAD_STATE), "module state does not allow this");
  EXPECT_STREQ(N_get_errmsg(12345), "unknown error");
}

class NSaferModuleTest : public testing::Test {
 protected:
  // Runs once before the suite's first test. Both results are dropped, so a failure here shows
  // only when the tests' own calls are refused.
  static void SetUpTestSuite() {
    N_safer_start();
    N_change_state(NSS_MODULE_DISAPPROVAL);
  }
};

TEST_F(NSaferModuleTest, WorkCallsNeedTheirInitCall) {
  Ctx ctx(NSO_CTX_SHA256);
  std::string data = "abc";
  Obj in(NSO_DATA, &data), out(NSO_DATA);
  EXPECT_EQ(N_digest(ctx.slots, in.slots, out.slots), static_cast<NS_RV>(NSR_NO_OPERATION));
  ASSERT_EQ(N_digest_init(ctx.slots), static_cast<NS_RV>(NSR_OK));
  ASSERT_EQ(N_digest(ctx.slots, in.slots, out.slots), static_cast<NS_RV>(NSR_OK));
  // A SHA-256 digest is 32 bytes whatever the input length; "abc" has three.
  EXPECT_EQ(out.slots[1].ulValueLen, 32u);
  // The operation ended with its work call.
  Obj again(NSO_DATA);
  EXPECT_EQ(N_digest(ctx.slots, in.slots, again.slots), static_cast<NS_RV>(NSR_NO_OPERATION));
  // Init and work of another kind do not mix.
  ASSERT_EQ(N_digest_init(ctx.slots), static_cast<NS_RV>(NSR_OK));
  EXPECT_EQ(N_encrypt(ctx.slots, in.slots, again.slots), static_cast<NS_RV>(NSR_NO_OPERATION));
  // The second digest was initialised but never got its work call, so clearing has to abandon it.
  N_clear_object(ctx.slots, NS_CONTEXT_SLOTS);
  N_clear_object(out.slots, 2);
  EXPECT_EQ(out.slots[1].pValue, nullptr);
}

TEST_F(NSaferModuleTest, ClearingLeavesCallerMemoryAlone) {
  std::string key(16, 'k'), data(16, 'd');
  Ctx ctx(NSO_CTX_AES_ECB);
  Obj k(NSO_SECRET_KEY, &key), in(NSO_DATA, &data), out(NSO_DATA);
  ASSERT_EQ(N_encrypt_init(ctx.slots, k.slots), static_cast<NS_RV>(NSR_OK));
  ASSERT_EQ(N_encrypt(ctx.slots, in.slots, out.slots), static_cast<NS_RV>(NSR_OK));
  // The slots of in and k point into data and key. Clearing may null those pointers but must
  // neither wipe nor free the bytes, which the strings still own; the comparisons below check
  // this.
  N_clear_object(in.slots, 2);
  N_clear_object(k.slots, 2);
  N_clear_object(out.slots, 2);
  EXPECT_EQ(data, std::string(16, 'd'));
  EXPECT_EQ(key, std::string(16, 'k'));
  EXPECT_EQ(in.slots[1].pValue, nullptr);
}

TEST_F(NSaferModuleTest, RefusesWhatItCannotTake) {
  std::string key15(15, 'k'), key16(16, 'k'), iv8(8, 'i'), data(20, 'd');
  struct Case { const char* what; uint32_t mech; std::string* key; std::string* iv; NS_RV init; };
  // AES keys have 16, 24 or 32 bytes and a CBC IV has 16, so 15 and 8 are both refused. A missing
  // IV and a short one give the same code.
  Case cases[] = {
      {"aes key of 15", NSO_CTX_AES_ECB, &key15, nullptr, NSR_BAD_KEY},
      {"cbc without iv", NSO_CTX_AES_CBC_PAD, &key16, nullptr, NSR_BAD_IV},
      {"cbc iv of 8", NSO_CTX_AES_CBC_PAD, &key16, &iv8, NSR_BAD_IV},
      {"digest mechanism", NSO_CTX_SHA256, &key16, nullptr, NSR_BAD_MECHANISM},
      {"rsa key that is not DER", NSO_CTX_RSA_PKCK_V15_ENCRYPT, &key16, nullptr, NSR_BAD_KEY},
  };
  for (auto& c : cases) {
    Ctx ctx(c.mech);
    if (c.iv) ctx.slots[1] = {NSA_AES_IV, c.iv->data(), c.iv->size(), 1};
    // The RSA row gets a public key object, so that its 16 bytes of text are what is wrong and not
    // the kind of key.
    Obj k(c.mech == NSO_CTX_RSA_PKCK_V15_ENCRYPT ? NSO_PUBLIC_KEY : NSO_SECRET_KEY, c.key);
    EXPECT_EQ(N_encrypt_init(ctx.slots, k.slots), c.init) << c.what;
  }
  // ECB takes whole blocks only.
  Ctx ecb(NSO_CTX_AES_ECB);
  Obj k(NSO_SECRET_KEY, &key16), in(NSO_DATA, &data), out(NSO_DATA);
  ASSERT_EQ(N_encrypt_init(ecb.slots, k.slots), static_cast<NS_RV>(NSR_OK));
  // 20 bytes are one 16-byte block and 4 left over. Init cannot see the data length, so the
  // refusal comes from the work call.
  EXPECT_EQ(N_encrypt(ecb.slots, in.slots, out.slots), static_cast<NS_RV>(NSR_BAD_LENGTH));
  // Random wants its seed first.
  Ctx rnd(NSO_CTX_RANDOM_X9_31);
  std::string buf(16, '\0');
  Obj r(NSO_DATA, &buf);
  EXPECT_EQ(N_generate_random(rnd.slots, r.slots), static_cast<NS_RV>(NSR_NOT_SEEDED));
}

}  // namespace
