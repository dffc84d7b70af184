/*
 * Checks the field codec, body encryption and framing against bytes written out by hand. Fields
 * are lodged into a packet and compared with their wire form, or withdrawn from a prepared body
 * and compared by value and by where the cursor stops. The encryption tests compare a packet's
 * output with AES called directly, then decrypt it in place and look at the padding. Most cases
 * sit in tables whose name column labels a failure.
 */
#include "orvoserver/packet.h"

#include <gtest/gtest.h>

#include <functional>

#include "crypto/aes.h"
#include "orvoserver/vars.h"

namespace orvo {
namespace {

// Takes ints so that values such as 0xFF can be listed without narrowing errors; each is cut to
// one byte.
Bytes B(std::initializer_list<int> bytes) {
  Bytes b;
  for (int x : bytes) b += static_cast<char>(x);
  return b;
}

// Only data and dataSize are set. The cursor starts at 0, so the packet is ready for withdraw.
packet Body(const Bytes& data) {
  packet p;
  p.data = data;
  p.dataSize = static_cast<uint32_t>(data.size());
  return p;
}

// Works for any field type with a lodge method. The result is cut at dataSize because the buffer
// behind it may be longer than what was written.
template <class F>
Bytes Lodged(const F& f) {
  packet p;
  f.lodge(p);
  return p.data.substr(0, p.dataSize);
}

TEST(Codec, WireForms) {
  varText abc{"abc"}, empty;
  varBool yes, no;
  yes.set(true);
  no.set(false);
  varInt i16;
  i16.v = -2;
  varInt32 five;
  five.v = 5;
  varInt64 big, minus1, two32;
  // The two halves differ, high word 1 and low word 2, so a wrong word order would show.
  big.v = (int64_t{1} << 32) + 2;
  minus1.v = -1;
  two32.v = int64_t{1} << 32;
  varBytes noBytes, someBytes;
  someBytes.v = "xy";
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  const Case cases[] = {
      {"text abc", Lodged(abc), B({0, 3, 'a', 'b', 'c'})},
      {"empty text", Lodged(empty), B({0, 0})},
      {"true bool", Lodged(yes), B({0, 1, '1'})},
      {"false bool", Lodged(no), B({0, 1, '0'})},
      {"int16 -2", Lodged(i16), B({0xFF, 0xFE})},
      {"int32 5", Lodged(five), B({0, 0, 0, 5})},
      {"int64 2^32+2 low word first", Lodged(big), B({0, 0, 0, 2, 0, 0, 0, 1})},
      {"int64 -1", Lodged(minus1), Bytes(8, '\xFF')},
      {"int64 2^32", Lodged(two32), B({0, 0, 0, 0, 0, 0, 0, 1})},
      {"empty bytes", Lodged(noBytes), B({0, 0, 0, 0})},
      {"bytes xy", Lodged(someBytes), B({0, 0, 0, 2, 'x', 'y'})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Each case also fixes where the cursor stops, since the next field is read from there. A count
// that runs past the end consumes its own two bytes only, and a body too short for the count
// consumes nothing.
TEST(Codec, TextReading) {
  struct Case {
    const char* name;
    Bytes body;
    std::string want;
    uint32_t cpAfter;
  };
  const Case cases[] = {
      {"plain", B({0, 3, 'a', 'b', 'c'}), "abc", 5},
      {"trailing NULs cut", B({0, 5, 'a', 'b', 'c', 0, 0}), "abc", 7},
      {"only NULs kept whole", B({0, 4, 0, 0, 0, 0}), Bytes(4, '\0'), 6},
      {"count past the end", B({0, 9, 'a', 'b'}), "", 2},
      {"zero count", B({0, 0, 'z'}), "", 2},
      {"one byte body", B({7}), "", 0},
      {"empty body", B({}), "", 0},
  };
  for (const auto& c : cases) {
    packet p = Body(c.body);
    varText t;
    t.withdraw(p);
    EXPECT_EQ(t.v, c.want) << c.name;
    EXPECT_EQ(p.cp, c.cpAfter) << c.name;
  }
}

TEST(Codec, ShortBodyValuesAndCursor) {
  // A text whose count runs past the end reads empty, and the next int32
  // starts right after the 2-byte count.
  packet p = Body(B({0, 50, 0, 0, 0, 7}));
  varText t;
  varInt32 n;
  t.withdraw(p);
  n.withdraw(p);
  EXPECT_EQ(t.v, "");
  EXPECT_EQ(n.v, 7);

  // The readers share one signature and return strings, so fields of different types fit in one
  // table.
  struct Case {
    const char* name;
    Bytes body;
    std::function<std::string(packet&)> read;
    std::string want;
    uint32_t cpAfter;
  };
  auto boolOf = [](packet& q) { varBool b; b.withdraw(q); return b.v; };
  auto intOf = [](packet& q) { varInt b; b.withdraw(q); return std::to_string(b.v); };
  auto int32Of = [](packet& q) { varInt32 b; b.withdraw(q); return std::to_string(b.v); };
  auto int64Of = [](packet& q) { varInt64 b; b.withdraw(q); return std::to_string(b.v); };
  auto bytesOf = [](packet& q) { varBytes b; b.withdraw(q); return b.v; };
  const Case cases[] = {
      {"absent bool is 0", B({}), boolOf, "0", 0},
      {"bool text true is not true", B({0, 4, 't', 'r', 'u', 'e'}), boolOf, "true", 6},
      {"bool count past end", B({0, 3, '1'}), boolOf, "0", 2},
      {"int16 with 1 byte", B({1}), intOf, "0", 0},
      {"int32 with 3 bytes", B({0, 0, 1}), int32Of, "0", 0},
      {"int64 with 4 bytes gives the low half", B({0, 0, 0, 9}), int64Of, "9", 4},
      {"int64 with 3 bytes", B({0, 0, 9}), int64Of, "0", 0},
      {"int64 high bit set", B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), int64Of, "-1", 8},
      {"int64 with 6 bytes gives the low half", B({0, 0, 0, 9, 1, 1}), int64Of, "9", 4},
      {"bytes", B({0, 0, 0, 2, 'h', 'i'}), bytesOf, "hi", 6},
      {"bytes count past end", B({0, 0, 0, 3, 'h'}), bytesOf, "", 4},
      {"bytes with 3-byte body", B({0, 0, 0}), bytesOf, "", 0},
  };
  for (const auto& c : cases) {
    packet q = Body(c.body);
    EXPECT_EQ(c.read(q), c.want) << c.name;
    EXPECT_EQ(q.cp, c.cpAfter) << c.name;
  }
}

TEST(Codec, LongTextIsCutOnUtf8Boundary) {
  // 65534 ASCII bytes then a 3-byte character: the character would straddle
  // the limit, so the whole character is dropped.
  varText t{Bytes(65534, 'a') + "\xED\x95\x9C" + "tail"};
  // One byte of the 65535 limit stays unused here: 65534 plus 3 would be 65537.
  Bytes wire = Lodged(t);
  ASSERT_EQ(getU16(wire.data()), 65534);
  EXPECT_EQ(wire.size(), 2u + 65534u);
  // Single-byte characters have a boundary everywhere, so this text fills the limit exactly.
  varText exact{Bytes(65535, 'b') + "c"};
  EXPECT_EQ(getU16(Lodged(exact).data()), 65535);
  // A limit of 2 falls inside the only character, so nothing is kept; below, the limit of 5 ends
  // right after the character and keeps it.
  EXPECT_EQ(Utf8Cut("\xED\x95\x9C", 2), 0u);
  EXPECT_EQ(Utf8Cut("ab\xED\x95\x9C", 5), 5u);
}

TEST(Codec, TraceRendering) {
  varText name{"bob"}, pw{"hunter2"};
  pw.markSecret();
  varBool b;
  b.set(true);
  varInt32 l;
  l.v = -3;
  varBytes bytes;
  bytes.v = "12345";
  EXPECT_EQ(name.render(), "TEXT:bob");
  // The seven-character value shows as four stars, so its length is not given away either.
  EXPECT_EQ(pw.render(), "TEXT:****");
  EXPECT_EQ(b.render(), "BOOL:true");
  EXPECT_EQ(l.render(), "LONG:-3");
  // The 5 is the number of bytes held, not their content.
  EXPECT_EQ(bytes.render(), "BYTES:5");
}

TEST(BodyEncryption, KeySelectionAndPadding) {
  struct Case {
    const char* name;
    std::string key;
    std::string effectiveKey;  // what AES is keyed with
  };
  // Both 128-bit cases name the 16-byte key that must result, one by filling up and one by
  // cutting.
  const Case cases[] = {
      {"10 characters pad with '0'", "abcdefghij", "abcdefghij000000"},
      {"20 characters cut to 16", "abcdefghijklmnopqrst", "abcdefghijklmnop"},
      {"32 characters select AES-256", std::string(32, 'k'), std::string(32, 'k')},
  };
  for (const auto& c : cases) {
    packet p = Body(Bytes(17, 'x'));
    p.encryptData(c.key);
    EXPECT_EQ(p.dataSize, 32u) << c.name;
    // 17 bytes pad to 32, and the 8-byte header makes 40.
    EXPECT_EQ(p.size, 40u) << c.name;
    crypto::AES128 a128;
    crypto::AES256 a256;
    crypto::AES& aes = c.effectiveKey.size() == 32 ? static_cast<crypto::AES&>(a256) : a128;
    ASSERT_TRUE(aes.Init(c.effectiveKey).ok());
    Bytes padded = Bytes(17, 'x') + Bytes(15, '\0');
    // The expected text comes from a key already of full size, so equality shows that the packet's
    // key was cut or padded to exactly that key.
    EXPECT_EQ(p.data, *aes.Encrypt(padded, false)) << c.name;

    p.decryptData(c.key);
    // Decryption does not strip the padding: the 15 zeros stay and dataSize counts them.
    EXPECT_EQ(p.data, padded) << c.name;
    EXPECT_EQ(p.dataSize, 32u) << c.name;
  }
}

TEST(BodyEncryption, EmptyStaysEmptyAndBrokenLengthKeepsWholeBlocks) {
  packet empty;
  empty.encryptData("key");
  // Zero is a multiple of 16, so no padding block is added and the size is the header alone.
  EXPECT_EQ(empty.dataSize, 0u);
  EXPECT_EQ(empty.size, 8u);

  packet p = Body(Bytes(16, 'y'));
  p.encryptData("key");
  p.data += "abc";  // not a whole block any more
  // Both data and dataSize must grow, or the added tail would not count. Decryption then sees 19
  // bytes and keeps 19 / 16 * 16 = 16.
  p.dataSize += 3;
  p.decryptData("key");
  EXPECT_EQ(p.data, Bytes(16, 'y'));
}

TEST(BodyEncryption, ZeroPaddingNeverReachesFieldReads) {
  packet p;
  varText t{"hello"};
  varInt32 n;
  n.v = 42;
  t.lodge(p);
  n.lodge(p);
  // The fields take 7 + 4 = 11 bytes, so five zeros follow them. The reads below end at 11 and do
  // not touch those.
  p.encryptData("0123456789");
  p.decryptData("0123456789");
  p.cp = 0;
  varText t2;
  varInt32 n2;
  t2.withdraw(p);
  n2.withdraw(p);
  EXPECT_EQ(t2.v, "hello");
  EXPECT_EQ(n2.v, 42);
}

TEST(Frame, HeaderCarriesSizeAndCode) {
  packet p;
  p.code = "S000";
  varText t{"ok"};
  t.lodge(p);
  // p.size was never set; the 12 comes from dataSize, 4 bytes of text field plus the 8-byte
  // header.
  EXPECT_EQ(p.frame(), B({0, 0, 0, 12, 'S', '0', '0', '0', 0, 2, 'o', 'k'}));
}

}  // namespace
}  // namespace orvo
