// Codes against RFC 6238's vectors and Debian's oathtool; QR pictures read
// back by Debian's zbarimg.
#include "totp/totp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "totp/qr.h"
#include "util/run.h"

namespace totp {
namespace {

// oathtool's code for the Base32 secret at the Unix time.
std::string Oathtool(const std::string& secret, int64_t t) {
  auto r = util::Run({"oathtool", "--totp", "-b", "--now", "@" + std::to_string(t), secret});
  // ASSERT_TRUE would not compile in a function that returns a value, so the failure is recorded
  // and an empty code returned by hand.
  EXPECT_TRUE(r.ok()) << r.message();
  if (!r.ok()) return "";
  EXPECT_EQ(r->status, 0) << r->err;
  std::string out = r->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The seed is the raw key, not Base32. 1111111109 is the last second of its step and 1111111111
// falls in the next; the code "07081804" also tests zero padding, and 20000000000 needs a time
// wider than 32 bits.
TEST(Totp, RfcSha1VectorsPassThroughTheSameCode) {
  const std::string seed = "12345678901234567890";
  struct Case {
    int64_t time;
    const char* code;
  } cases[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& c : cases) EXPECT_EQ(CodeAt(seed, c.time, 8), c.code) << c.time;
}

TEST(Totp, CodesAndWindowAgreeWithOathtool) {
  // The second secret starts with a zero byte, so its length is given; read as a plain C string it
  // would be empty.
  const std::string secrets[] = {
      Base32Encode("12345678901234567890"),
      Base32Encode(std::string("\x00\xff\x10\x80\x7f secret bytes!!!", 20)),
      "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP",
  };
  // 1800000000 is a multiple of 30 and 1800000029 the last second of the same step, so both edges
  // are tried. The smallest time, 90, stays positive when 60 is taken off below.
  const int64_t times[] = {90, 1111111109, 1800000000, 1800000029, 2000000000};
  for (const auto& secret : secrets) {
    auto key = Base32Decode(secret);
    ASSERT_TRUE(key.ok());
    for (int64_t t : times) {
      SCOPED_TRACE(secret + " @" + std::to_string(t));
      EXPECT_EQ(CodeAt(*key, t), Oathtool(secret, t));
      // Moving by 30 seconds changes the step by exactly one wherever t lies in it, so 30 either
      // way is inside the window and 60 is outside.
      struct Step {
        int64_t offset;
        bool accepted;
      } steps[] = {{0, true}, {-30, true}, {30, true}, {-60, false}, {60, false}};
      for (const auto& s : steps)
        EXPECT_EQ(Validate(secret, Oathtool(secret, t + s.offset), t), s.accepted) << s.offset;
    }
  }
}

TEST(Totp, MalformedPasscodesAndSecrets) {
  const std::string secret = Base32Encode("12345678901234567890");
  const int64_t t = 1111111109;
  const std::string good = CodeAt("12345678901234567890", t);
  // An empty secret decodes without error but to an empty key, which Validate refuses. In "not
  // base32!" it is the '!' that fails, since the blank is skipped and the letters and digits are
  // valid.
  struct Case {
    std::string secret, code;
    bool ok;
  } cases[] = {
      {secret, good, true},
      {secret, "", false},
      {secret, good + "0", false},
      {secret, good.substr(1), false},
      {"", good, false},
      {"not base32!", good, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Validate(c.secret, c.code, t), c.ok) << c.secret << " " << c.code;
}

TEST(Totp, Base32FollowsRfc4648WithoutPadding) {
  // Lengths 0 to 6 cover each remainder modulo five, so each possible number of leftover bits is
  // met.
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""},           {"f", "MY"},           {"fo", "MZXQ"},
               {"foo", "MZXW6"},   {"foob", "MZXW6YQ"},   {"fooba", "MZXW6YTB"},
               {"foobar", "MZXW6YTBOI"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base32Encode(c.bytes), c.text);
    EXPECT_EQ(Base32Decode(c.text).value_or("?"), c.bytes);
  }
  EXPECT_EQ(Base32Decode("mzxw6ytboi======").value_or("?"), "foobar");
  EXPECT_EQ(Base32Decode("MZ1").message(), "illegal base32 data");
  EXPECT_EQ(Base32Encode(std::string(kSecretBytes, 'x')).size(), 32u);
}

TEST(Totp, KeyUriNamesItsParametersInOrder) {
  auto k = NewKey(kIssuer, "alice@example.com", "12345678901234567890");
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->secret, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  EXPECT_EQ(k->uri,
            "otpauth://totp/Tessaran%20Orvo:alice%40example.com?algorithm=SHA1&digits=6&"
            "issuer=Tessaran%20Orvo&period=30&secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  EXPECT_FALSE(NewKey(kIssuer, "", "x").ok());
  EXPECT_FALSE(NewKey(kIssuer, "a", "").ok());
}

TEST(TotpQR, PictureDecodesToTheKeyUri) {
  auto dir = std::filesystem::temp_directory_path() / ("orvo_qr_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The long account makes a larger symbol in the same 200 pixels, so its modules are drawn
  // smaller.
  for (const std::string& account : {std::string("alice"), std::string(120, 'u')}) {
    auto k = NewKey(kIssuer, account, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a"
                                                  "\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14",
                                                  20));
    ASSERT_TRUE(k.ok());
    auto qr = EncodeQR(k->uri);
    ASSERT_TRUE(qr.ok()) << qr.message();
    auto png = RenderPNG(*qr);
    ASSERT_TRUE(png.ok()) << png.message();
    // The IHDR chunk follows the 8-byte signature: width and height.
    ASSERT_GT(png->size(), 24u);
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    // Bytes 16 to 23 hold two big-endian 32-bit numbers; 0xc8 is 200, the default picture size.
    // The explicit length keeps the zero bytes.
    EXPECT_EQ(png->substr(16, 8), std::string("\0\0\0\xc8\0\0\0\xc8", 8));

    auto file = dir / "qr.png";
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // zbarimg opens it.
    std::ofstream(file, std::ios::binary) << *png;
    auto r = util::Run({"zbarimg", "--raw", "-q", file.string()});
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_EQ(r->status, 0) << r->err;
    EXPECT_EQ(r->out, k->uri + "\n");

    QRMatrix back = ReadTerminalDrawing(DrawForTerminal(*qr));
    EXPECT_EQ(back.width, qr->width);
    EXPECT_TRUE(back.dark == qr->dark);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace totp
