/*
 * Tests file hashing, the choice of hardware address and the comparison with the registered
 * digest. A fixture gives each test its own directory tree with conf and bin below it, and the
 * tests write small files there and pass the two paths to HashFiles or Check. Expected digests
 * come from the openssl program, so the hashing code is not measured against itself. The database
 * test registers a digest first and then alters a file to provoke a mismatch.
 */
#include "integrity/integrity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testsupport/test_database.h"
#include "util/run.h"

namespace integrity {
namespace {

namespace fs = std::filesystem;

class IntegrityFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs that share the temporary directory apart.
    dir = fs::temp_directory_path() /
          ("orvo_integrity_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left; a missing path is no
    // error here.
    fs::remove_all(dir);
    fs::create_directories(dir / "conf");
    fs::create_directories(dir / "bin");
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Write(const std::string& rel, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller reads the file.
    std::ofstream(dir / rel, std::ios::binary) << bytes;
    return (dir / rel).string();
  }
  // The digest openssl computes over the concatenated files.
  std::string OpensslOf(const std::vector<std::string>& files) {
    std::string all;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    // Written beside conf and bin, not inside them, so it never joins the files that HashFiles
    // looks at.
    std::string joined = Write("joined.bin", all);
    auto r = util::Run({"openssl", "dgst", "-sha256", "-r", joined});
    EXPECT_TRUE(r.ok() && r->status == 0);
    fs::remove(joined);
    // With -r the digest stands at the start of the output line, so the first 64 characters are
    // the hex digits.
    return r.ok() ? r->out.substr(0, 64) : "";
  }
  fs::path dir;
};

TEST_F(IntegrityFiles, ListedNamesInNameOrderConfigurationFirst) {
  std::string conf = Write("conf/orvoserver.conf", "<grp_server/>");
  std::string key = Write("conf/server.key", "key");
  std::string crt = Write("conf/server.crt", "crt");
  Write("conf/notes.txt", "not listed");
  fs::create_directories(dir / "conf" / "lockpolicy.xml");  // a directory with a listed name
  std::string prog = Write("bin/orvoserver", "\x7f" "ELF program");
  std::string ssl = Write("bin/libssl.so.3", "ssl");
  std::string mon = Write("bin/monitor", "monitor");

  auto h = HashFiles((dir / "conf").string(), (dir / "bin").string());
  ASSERT_TRUE(h.ok()) << h.message();
  // Plain text order within each directory: orvoserver.conf, server.crt, server.key, then
  // libssl.so.3, monitor, orvoserver. notes.txt and the directory lockpolicy.xml must not appear.
  std::vector<std::string> want = {conf, crt, key, ssl, mon, prog};
  EXPECT_EQ(h->files, want);
  EXPECT_EQ(h->digest, OpensslOf(want));

  // One directory given twice is hashed twice.
  auto twice = HashFiles((dir / "bin").string(), (dir / "bin").string());
  ASSERT_TRUE(twice.ok());
  std::vector<std::string> both = {ssl, mon, prog, ssl, mon, prog};
  EXPECT_EQ(twice->files, both);
  EXPECT_EQ(twice->digest, OpensslOf(both));

  auto missing = HashFiles((dir / "none").string(), (dir / "bin").string());
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test; the system's
  // reason after the comma is left open.
  EXPECT_EQ(missing.message().rfind("fail to read directory " + (dir / "none").string() + ", ", 0),
            0u)
      << missing.message();
}

TEST_F(IntegrityFiles, Sha256FilesDigestsAndErrors) {
  // SHA-256 of no data.
  EXPECT_EQ(SHA256Files({}).value_or(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // 2 * 1048576 + 5 = 2097157 bytes: more than two read pieces, with a rest of 5 bytes, so a lost
  // or repeated piece would change the digest.
  std::string big = Write("big.bin", std::string(kReadPiece * 2 + 5, 'z'));
  std::string small = Write("small.bin", "abc");
  EXPECT_EQ(SHA256Files({big, small}).value_or(""), OpensslOf({big, small}));
  std::string gone = (dir / "gone").string();
  // The readable file comes first, so the error has to surface even after some data has been
  // hashed.
  EXPECT_EQ(SHA256Files({small, gone}).message(),
            "fail to build SHA256 of file[" + gone + "], No such file or directory");
  // On Linux a directory can be opened for reading but not read, hence a different message from
  // that of the missing file.
  EXPECT_EQ(SHA256Files({(dir / "conf").string()}).message(),
            "fail to copy file to SHA256 buf, file[" + (dir / "conf").string() +
                "], Is a directory");
}

TEST(IntegrityMac, SmallestAddressText) {
  // The smaller address is given second and in upper case, so both the ordering and the
  // lower-casing show in the result.
  EXPECT_EQ(MacAddr(util::FixedHwAddrs({"0a:00:27:00:00:01", "08:00:27:AA:BB:CC"})),
            "08:00:27:aa:bb:cc");
  EXPECT_EQ(MacAddr(util::FixedHwAddrs({})), "");
  EXPECT_EQ(PropertyName("08:00:27:aa:bb:cc"), "hash_server_files_08:00:27:aa:bb:cc");
}

TEST_F(IntegrityFiles, CheckAgainstTheRegisteredDigest) {
  auto t = testsupport::TestDatabase::Create();
  ASSERT_TRUE(t.ok()) << t.message();
  auto& db = (*t)->db();
  // A fixed address makes the property name predictable on whatever machine runs the test.
  auto hw = util::FixedHwAddrs({"02:00:00:00:00:09"});
  Write("conf/orvoserver.conf", "<grp_server/>");
  Write("bin/orvoserver", "program");
  std::string conf = (dir / "conf").string(), bin = (dir / "bin").string();
  std::vector<std::string> errors;
  auto log = [&](const std::string& l) { errors.push_back(l); };

  // Nothing is registered yet, which is an error and not an outcome with valid false.
  auto none = Check(conf, bin, db, log, hw);
  EXPECT_EQ(none.message(), "fail to check integrity, no rows");

  auto h = HashFiles(conf, bin);
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(db.Exec("insert into global_props (name, value) values (?, ?)",
                      {"hash_server_files_02:00:00:00:00:09", h->digest})
                  .ok());
  auto valid = Check(conf, bin, db, log, hw);
  ASSERT_TRUE(valid.ok()) << valid.message();
  EXPECT_TRUE(valid->valid);
  EXPECT_EQ(valid->files, h->files);
  EXPECT_TRUE(errors.empty());

  // One added byte is enough; the registered digest in h stays that of the old contents.
  Write("conf/orvoserver.conf", "<grp_server/>.");
  auto changed = Check(conf, bin, db, log, hw);
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(changed->valid);
  // Must stop the test on failure, since errors[0] is read next.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "invalid integrity, hash=" + HashFiles(conf, bin)->digest +
                           " regi=" + h->digest);
  EXPECT_EQ(Check(conf, (dir / "none").string(), db, log, hw).message().rfind(
                "fail to check integrity, fail to read directory ", 0),
            0u);
}

}  // namespace
}  // namespace integrity
