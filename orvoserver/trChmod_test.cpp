/*
 * Checks the CHMD, CHOW, ACCS and I101 requests on files in the device folder, comparing the reply
 * with what the file system then shows. Value pairs the result text with the returned number,
 * because these requests report a failed system operation in the number while the text still says
 * success.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "orvoserver/meta_fixture.h"

namespace orvo {
namespace {

using testing::MetaTest;
namespace fs = std::filesystem;

class ModeTest : public MetaTest {
 protected:
  // (result text, resultValue)
  std::pair<std::string, int16_t> Value(const std::string& code, const client::Request& req) {
    // The number is read only from a successful reply. A refused one gets -99, which no case
    // expects, so the refusal checks compare only the text.
    auto r = Call(code, req);
    return {r.ResultText(), r.Result() ? r.Int() : int16_t{-99}};
  }
  // The mask keeps the set-user-ID, set-group-ID and sticky bits besides the permissions, so a bit
  // that should have been dropped would show.
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(ModeTest, CHMD) {
  Write(dev / "a.txt", "x");
  using R = std::pair<std::string, int16_t>;
  EXPECT_EQ(Value("CHMD", client::Request().Text("a.txt").Int32(0640)), R("success", 0));
  EXPECT_EQ(Mode(dev / "a.txt"), 0640u);
  // A client sets permission bits only: no set-user-ID program on the server.
  EXPECT_EQ(Value("CHMD", client::Request().Text("a.txt").Int32(S_IFREG | 04755)), R("success", 0));
  // 04755 with the file type bits added leaves 0755: the type and the set-user-ID bit are gone.
  EXPECT_EQ(Mode(dev / "a.txt"), 0755u);
  EXPECT_EQ(Value("CHMD", client::Request().Text("missing").Int32(0644)), R("success", -1));
  EXPECT_EQ(Value("CHMD", client::Request().Text("a.txt").Int32(0)).first, "Invalid request");
  EXPECT_EQ(Value("CHMD", client::Request().Text("").Int32(0644)).first, "Invalid request");
}

TEST_F(ModeTest, CHOW) {
  Write(dev / "a.txt", "x");
  using R = std::pair<std::string, int16_t>;
  int32_t uid = static_cast<int32_t>(::getuid()), gid = static_cast<int32_t>(::getgid());
  EXPECT_EQ(Value("CHOW", client::Request().Text("a.txt").Int32(uid).Int32(gid)), R("success", 0));
  // For chown, -1 means leave that ID unchanged, so this succeeds for an ordinary user too.
  EXPECT_EQ(Value("CHOW", client::Request().Text("a.txt").Int32(-1).Int32(-1)), R("success", 0));
  // Only a privileged process may give a file away. Root therefore checks a real change, with
  // different numbers so that swapped IDs would show; other users check that handing the file to
  // root gives -1.
  if (::geteuid() == 0) {
    EXPECT_EQ(Value("CHOW", client::Request().Text("a.txt").Int32(4321).Int32(4322)),
              R("success", 0));
    struct stat st {};
    ::stat(SP("a.txt").c_str(), &st);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  } else {
    EXPECT_EQ(Value("CHOW", client::Request().Text("a.txt").Int32(0).Int32(0)), R("success", -1));
  }
  EXPECT_EQ(Value("CHOW", client::Request().Text("missing").Int32(uid).Int32(gid)),
            R("success", -1));
  EXPECT_EQ(Value("CHOW", client::Request().Text("").Int32(uid).Int32(gid)).first,
            "Invalid request");
}

TEST_F(ModeTest, ACCS) {
  Write(dev / "a.txt", "x");
  // Sets the mode explicitly so that the umask cannot change the outcome.
  fs::permissions(dev / "a.txt", fs::perms(0644));
  using R = std::pair<std::string, int16_t>;
  auto accs = [&](const std::string& p, int16_t mode) {
    return Value("ACCS", client::Request().Text(p).Int(mode));
  };
  // As in access(), 4 asks for read permission, 0 only whether the file exists and 1 for execute
  // permission.
  EXPECT_EQ(accs("a.txt", 4), R("success", 0));
  EXPECT_EQ(accs("a.txt", 0), R("success", 0));
  EXPECT_EQ(accs("a.txt", 1), R("success", -1));  // nobody may execute it, root included
  EXPECT_EQ(accs("missing", 0), R("success", -1));
  EXPECT_EQ(accs("", 0).first, "Invalid request");

  // Before login, even for a file that exists. A connection from 127.0.0.1
  // is admitted without a session.
  auto local = listener->Connect(false);
  ASSERT_TRUE(local);
  auto r = local->Call("ACCS", client::Request().Text("a.txt").Int(4));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_FALSE(r->Result());
  EXPECT_EQ(r->ResultText(), "Login first");
}

TEST_F(ModeTest, I101) {
  Write(dev / "a.txt", "x");
  // The link's target does not exist, so a check that followed the link would report it as
  // missing.
  fs::create_symlink("nowhere", dev / "dangling");
  // Folds the reply into one string: "1" or "0" for an answer, the result text for a refusal.
  auto canDelete = [&](const std::string& p) {
    auto r = Call("I101", client::Request().Text(p));
    return r.Result() ? std::string(r.Bool() ? "1" : "0") : r.ResultText();
  };
  EXPECT_EQ(canDelete("a.txt"), "1");
  EXPECT_EQ(canDelete("dangling"), "1");  // D101 would remove the link
  EXPECT_EQ(canDelete("missing"), "0");
  EXPECT_EQ(canDelete(""), "Invalid request");
}

}  // namespace
}  // namespace orvo
