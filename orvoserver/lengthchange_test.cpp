// The storage figure's share of a length change, and the cut or extension of
// plain and encrypted files with a real encryptor.
#include "orvoserver/lengthchange.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "crypto/cryptofile.h"
#include "orvoserver/testing/fixtures.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(LengthDelta, GrowthInFullCutsAtMostTheOccupiedBlocks) {
  struct Case {
    int64_t size, blocks, length, delta;
  } cases[] = {
      {100, 8, 300, 200},              // growth counts in full
      {100, 8, 100, 0},                //
      {5000, 16, 1000, -4000},         // a cut frees the bytes cut off ...
      {int64_t{1} << 30, 8, 0, -4096}  // ... but no more than a sparse file holds
  };
  for (const auto& k : cases) {
    struct stat st {};
    st.st_size = k.size;
    st.st_blocks = k.blocks;
    EXPECT_EQ(LengthDelta(st, k.length), k.delta) << k.size << " -> " << k.length;
  }
}

class SetLengthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f.ok());
    path = fs::temp_directory_path() / ("orvo_len_" + std::to_string(::getpid()));
    fs::remove(path);
    f.server.cfg.serverside_encryption.use_serverside_encryption = true;
    f.server.cfg.serverside_encryption.encrypt_method = "AES256";
  }
  void TearDown() override {
    if (fd >= 0) ::close(fd);
    fs::remove(path);
  }
  // A new encrypted file holding the plaintext, opened read-write.
  void MakeEncrypted(const std::string& plain) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    crypto::CryptoFileHeader h;
    ASSERT_TRUE(h.Write(fd, 0).ok());
    ASSERT_TRUE(cipher.Write(fd, 0, plain).ok());
  }
  std::string Plain() {
    auto r = cipher.Read(fd, 0, 1 << 20);
    return r.ok() ? std::string(r->begin(), r->end()) : "<" + r.message() + ">";
  }

  testing::ServerFixture f;
  crypto::CryptoFile cipher{std::string(32, 'k')};
  fs::path path;
  int fd = -1;
};

TEST_F(SetLengthTest, EncryptedFilesAreCutThroughTheFormat) {
  MakeEncrypted("hello world");
  ASSERT_TRUE(SetLength(f.server, fd, &cipher, 40).ok());
  EXPECT_EQ(Plain(), "hello world" + std::string(29, '\0'));
  EXPECT_EQ(cipher.FileSize(fd), 40);
  ASSERT_TRUE(SetLength(f.server, fd, &cipher, 5).ok());
  EXPECT_EQ(Plain(), "hello");
  ASSERT_TRUE(SetLength(f.server, fd, &cipher, 0).ok());
  EXPECT_EQ(cipher.FileSize(fd), 0);
}

TEST_F(SetLengthTest, PlainFilesAndEncryptionOff) {
  // A plain file stays plain with an encryptor at hand.
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  ASSERT_TRUE(SetLength(f.server, fd, &cipher, 6).ok());
  EXPECT_EQ(fs::file_size(path), 6u);
  char buf[8] = {};
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 6);
  EXPECT_EQ(std::string(buf, 6), "abc\0\0\0"s);
  ::close(fd);

  // With encryption off, an encrypted file is cut as bytes.
  MakeEncrypted("hello");
  f.server.cfg.serverside_encryption.use_serverside_encryption = false;
  ASSERT_TRUE(SetLength(f.server, fd, &cipher, 7).ok());
  EXPECT_EQ(fs::file_size(path), 7u);
}

TEST_F(SetLengthTest, AFailedEncryptedCutIsReported) {
  MakeEncrypted("hello world");
  ::close(fd);
  fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (int64_t length : {2, 100}) {
    auto st = SetLength(f.server, fd, &cipher, length);
    EXPECT_FALSE(st.ok()) << length;
  }
  EXPECT_EQ(Plain(), "hello world");
}

}  // namespace
}  // namespace orvo
