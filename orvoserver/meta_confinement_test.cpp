// Every path-taking transaction of enumeration, information, delete and
// move refuses client paths that leave the device folder, lexically or
// through symbolic links, before touching anything.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <functional>

#include "orvoserver/meta_fixture.h"

namespace orvo {
namespace {

using testing::MetaTest;
namespace fs = std::filesystem;

class ConfinementTest : public MetaTest {
 protected:
  void SetUp() override {
    MetaTest::SetUp();
    Write(outside / "secret.txt", "secret");
    fs::permissions(outside / "secret.txt", fs::perms(0600));
    timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (outside / "secret.txt").c_str(), ts, 0), 0);
    Write(otherDev / "theirs.txt", "theirs");
    Write(dev / "ok.txt", "mine");
    fs::create_directory_symlink(outside, dev / "out");
    fs::create_directory_symlink("../" + otherDev.filename().string(), dev / "other");
    fs::create_symlink(outside / "secret.txt", dev / "secretlink");
    fs::create_directories(dev / "sub");
    fs::create_symlink("../../..", dev / "sub/up");
  }

  // The outside world as it was made in SetUp.
  void ExpectOutsideUntouched() {
    EXPECT_EQ(Read(outside / "secret.txt"), "secret");
    struct stat st {};
    ASSERT_EQ(::stat((outside / "secret.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_LT(::getxattr((outside / "secret.txt").c_str(), "user.win.attr", nullptr, 0), 0);
    EXPECT_EQ(Read(otherDev / "theirs.txt"), "theirs");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"secret.txt"});
    std::vector<std::string> theirs;
    for (const auto& e : fs::directory_iterator(otherDev)) theirs.push_back(e.path().filename());
    EXPECT_EQ(theirs, std::vector<std::string>{"theirs.txt"});
    EXPECT_EQ(Read(dev / "ok.txt"), "mine");
  }
};

TEST_F(ConfinementTest, EveryPathIsRefusedOutsideTheDeviceFolder) {
  using Build = std::function<client::Request(const std::string&)>;
  const std::string otherName = otherDev.filename().string();
  struct Tr {
    const char* code;
    Build build;
  };
  auto times = [](client::Request r) {
    for (int k = 0; k < 18; ++k) r.Int(static_cast<int16_t>(k % 6 == 0 ? 2001 : 1));
    return r;
  };
  const Tr trs[] = {
      {"F101", [&](auto& p) { return client::Request().Text(p).Text("*").Text(sid); }},
      {"G101", [&](auto& p) { return client::Request().Text(p).Text(sid); }},
      {"MAC5", [](auto& p) { return client::Request().Text(p); }},
      {"G103", [](auto& p) { return client::Request().Text(p).Bool(true).Bool(false).Int32(5); }},
      {"S102", [&](auto& p) { return times(client::Request().Text(p)); }},
      {"UTIM",
       [](auto& p) { return client::Request().Text(p).Int32(5).Int32(0).Int32(5).Int32(0); }},
      {"CHMD", [](auto& p) { return client::Request().Text(p).Int32(0777); }},
      {"CHOW", [](auto& p) { return client::Request().Text(p).Int32(4321).Int32(4321); }},
      {"ACCS", [](auto& p) { return client::Request().Text(p).Int(0); }},
      {"I101", [](auto& p) { return client::Request().Text(p); }},
      {"G102", [](auto& p) { return client::Request().Text(p); }},
  };
  const std::string paths[] = {"../x",
                               "a/../../x",
                               "../" + otherName + "/theirs.txt",
                               "out",
                               "out/secret.txt",
                               "other/theirs.txt",
                               "secretlink",
                               "sub/up/outside/secret.txt",
                               "sub/up"};
  for (const auto& p : paths) {
    for (const auto& t : trs) {
      auto r = Call(t.code, t.build(p));
      EXPECT_FALSE(r.Result()) << t.code << " " << p;
      EXPECT_EQ(r.ResultText(), "Invalid request") << t.code << " " << p;
    }
    auto d = D101(p, "rwapp");
    EXPECT_EQ(d.ResultText(), "Invalid request") << "D101 " << p;
    auto from = M101(p, "moved.txt", "rwapp", true);
    EXPECT_EQ(from.ResultText(), "Invalid request") << "M101 from " << p;
    auto onto = M101("ok.txt", p, "rwapp", true);
    EXPECT_EQ(onto.ResultText(), "Invalid request") << "M101 onto " << p;
    ExpectOutsideUntouched();
  }
  EXPECT_FALSE(Exists(dev / "moved.txt"));
}

TEST_F(ConfinementTest, AbsoluteClientPathsStayBelowTheDeviceFolder) {
  // The client's absolute path names a real file outside; joined below the
  // device folder it names a file of the device instead.
  const std::string abs = (outside / "secret.txt").string();
  Write(dev / abs.substr(1), "device copy");
  auto r = Call("MAC5", client::Request().Text(abs));
  ASSERT_TRUE(r.Result()) << r.ResultText();
  for (int k = 0; k < 3; ++k) r.Int32();
  EXPECT_EQ(r.Int32(), 11);  // "device copy", not "secret"
  EXPECT_TRUE(D101(abs, "rwapp").Result());
  EXPECT_FALSE(Exists(dev / abs.substr(1)));
  ExpectOutsideUntouched();

  // Links that stay inside the device folder are fine.
  fs::create_symlink("ok.txt", dev / "inlink");
  r = Call("G101", client::Request().Text("inlink").Text(sid));
  EXPECT_TRUE(r.Result()) << r.ResultText();
}

}  // namespace
}  // namespace orvo
