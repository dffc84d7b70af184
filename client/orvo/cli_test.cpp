// The orvo command end to end, in-process against a real server over real
// sockets: each run logs in, registers, works and logs out like a person's.
#include "client/orvo/cli.h"

#include <stdlib.h>

#include "client/files_testing.h"
#include "revision/store.h"

namespace orvo::cli {
namespace {

using client::testing::FilesServer;
using client::testing::RandomBytes;
using client::testing::Slurp;
namespace fs = std::filesystem;

struct Outcome {
  int code;
  std::string out, err;
};

class OrvoCommand : public FilesServer {
 protected:
  void SetUp() override {
    FilesServer::SetUp();
    for (const char* v : {"ORVO_SERVER", "ORVO_USER", "ORVO_MAC"}) ::unsetenv(v);
  }
  // Runs orvo as the fixture's user from 127.0.0.2 unless the arguments say
  // otherwise; the password goes in on standard input.
  Outcome Orvo(std::vector<std::string> args, const std::string& password = kPassword,
               bool terminal = false) {
    std::vector<std::string> all = {"-server", "127.0.0.1:" + std::to_string(listener->port()),
                                    "-user", kUser, "-mac", kMac, "-from", "127.0.0.2"};
    all.insert(all.end(), args.begin(), args.end());
    std::istringstream in(password + "\n");
    std::ostringstream out, err;
    Io io{in, out, err, false, terminal};
    int code = cli::Run(all, io);
    return {code, out.str(), err.str()};
  }
};

TEST_F(OrvoCommand, APersonsSession) {
  const std::string data = RandomBytes(2 * client::kChunk + 777, 7);
  fs::path local = Local("data.bin", data);

  ASSERT_EQ(Orvo({"mkdir", "docs"}).code, 0);
  Outcome r = Orvo({"put", local.string(), "docs"});  // into the directory
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind(local.string() + " -> docs/data.bin (" + std::to_string(data.size()) +
                            " bytes, ",
                        0),
            0u)
      << r.out;
  EXPECT_TRUE(Slurp(SP("docs/data.bin")) == data);

  EXPECT_EQ(Orvo({"ls"}).out, "docs\n");
  EXPECT_EQ(Orvo({"ls", "docs"}).out, "data.bin\n");
  r = Orvo({"ls", "-l", "docs"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("-rw", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" " + std::to_string(data.size()) + " "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" data.bin\n"), std::string::npos) << r.out;

  r = Orvo({"stat", "docs/data.bin"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("type:      file\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("size:      " + std::to_string(data.size()) + " (2.0 MiB)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("attribute: none\n"), std::string::npos) << r.out;
  EXPECT_NE(Orvo({"stat", "docs"}).out.find("type:      directory\n"), std::string::npos);

  fs::create_directories(root / "down");
  r = Orvo({"get", "docs/data.bin", (root / "down").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Slurp(root / "down" / "data.bin") == data);
  EXPECT_FALSE(fs::exists(root / "down" / "data.bin.orvo-part"));

  ASSERT_EQ(Orvo({"put", local.string(), "docs/copy.bin"}).code, 0);
  r = Orvo({"mv", "docs/copy.bin", "docs/data.bin"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orvo mv: fail to move 'docs/copy.bin' to 'docs/data.bin', Target is already "
                   "exists. Failed to move file from '" +
                       SP("docs/copy.bin").string() + "' to '" + SP("docs/data.bin").string() +
                       "'\n");
  ASSERT_EQ(Orvo({"mv", "-f", "docs/copy.bin", "docs/data.bin"}).code, 0);
  ASSERT_EQ(Orvo({"mv", "docs/data.bin", "moved.bin"}).code, 0);
  EXPECT_TRUE(Slurp(SP("moved.bin")) == data);

  r = Orvo({"rm", "docs"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orvo rm: 'docs' is a directory, give -r to remove the tree\n");
  EXPECT_TRUE(fs::exists(SP("docs")));
  EXPECT_EQ(Orvo({"rm", "-r", "docs"}).code, 0);
  EXPECT_EQ(Orvo({"rm", "moved.bin"}).code, 0);
  EXPECT_EQ(Orvo({"ls"}).out, "");

  r = Orvo({"df"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\nvolume "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\ndf "), std::string::npos) << r.out;
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(OrvoCommand, RevisionsAndRestore) {
  lumet::FakeClock clock(lumet::Clock::time_point{std::chrono::milliseconds(1702471070123)});
  revision::CopyStore copies(clock);
  revision::Store* before = revision::SetStore(&copies);
  const fs::path rev = root / "rev";
  f.server.cfg.server.revision_path = rev.string();
  const fs::path revDev = rev / SP("x").parent_path().filename();
  fs::create_directories(revDev / "docs/sub");
  for (const char* n : {"docs/a.txt.20231213133750123", "docs/a.txt.20231213133751000"})
    std::ofstream(revDev / n) << "old " << n;
  fs::create_directories(SP("docs"));
  std::ofstream(SP("docs/a.txt")) << "current";

  Outcome r = Orvo({"revisions", "docs"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "a.txt\nsub/\n");
  EXPECT_EQ(Orvo({"revisions", "docs/a.txt"}).out,
            "a.txt.20231213133750123\na.txt.20231213133751000\n");
  r = Orvo({"restore", "docs/a.txt.20231213133750123"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Slurp(SP("docs/a.txt")), "old docs/a.txt.20231213133750123");
  EXPECT_EQ(Slurp(revDev / ("docs/a.txt." + revision::RevisionStamp(clock.Now()))), "current");
  r = Orvo({"restore", "../x.20231213133750123"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orvo restore: fail to restore '../x.20231213133750123', Invalid request\n");
  revision::SetStore(before);
}

TEST_F(OrvoCommand, FromTheServersOwnHostAndWithAProgressBar) {
  const std::string data = RandomBytes(5 << 20, 3);
  fs::path local = Local("five.bin", data);
  // Without -from the connection comes from 127.0.0.1: plain bodies and that
  // address's device folder.
  std::istringstream in(std::string(kPassword) + "\n");
  std::ostringstream out, err;
  Io io{in, out, err, false, true};
  int code = cli::Run({"-server", "127.0.0.1:" + std::to_string(listener->port()), "-user", kUser,
                  "-mac", kMac, "put", local.string()},
                 io);
  ASSERT_EQ(code, 0) << err.str();
  EXPECT_TRUE(Slurp(SP("five.bin", "127.0.0.1")) == data);
  EXPECT_NE(err.str().find("100% [##############################] 5.0 MiB / 5.0 MiB"),
            std::string::npos)
      << err.str();
  EXPECT_EQ(err.str().back(), '\n');

  // Small transfers draw nothing.
  Outcome r = Orvo({"put", Local("small", "x").string()}, kPassword, true);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// Every command that logged in ends its session on the way out, whether
// its work succeeded or not: L902 takes the session out of the registry and
// clears the device's session ID, L102 takes the login out of the logged-in
// set (where the fixture's own login from the same address put it too).
TEST_F(OrvoCommand, EveryCommandEndsItsSession) {
  const std::string where = std::string(kUser) + ":127.0.0.2";
  fs::path local = Local("end.bin", RandomBytes(client::kChunk + 5, 3));
  fs::create_directories(root / "down");
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"ls"}, 0},
      {{"stat", "missing.bin"}, 1},
      {{"put", local.string(), "end.bin"}, 0},
      {{"get", "end.bin", (root / "down").string()}, 0},
      {{"get", "missing.bin", (root / "down").string()}, 1},
      {{"rm", "end.bin"}, 0},
  };
  auto& db = f.db->db();
  auto registered = [&] {
    auto n = db.QueryCol("select count(*) from orvo_allow_device where session_id <> ''");
    return n.ok() ? n.value()[0].Int64() : -1;
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args[0] + " " + tc.args[1 % tc.args.size()]);
    ASSERT_TRUE(f.server.loginedUsers.Has(where));
    ASSERT_GT(registered(), 0);  // the fixture's session
    Outcome r = Orvo(tc.args);
    EXPECT_EQ(r.code, tc.code) << r.err;
    EXPECT_FALSE(f.server.loginedUsers.Has(where));
    EXPECT_EQ(registered(), 0);
    // The session ID the command had is the one before the next one given.
    auto probe = listener->Connect(true);
    ASSERT_TRUE(probe);
    auto next = client::LoginAndRegister(*probe, Login());
    ASSERT_TRUE(next.ok()) << next.message();
    EXPECT_FALSE(f.server.hq.hqHasSession(std::to_string(std::stoll(*next) - 1)));
    EXPECT_TRUE(f.server.hq.hqHasSession(*next));
  }
}

TEST_F(OrvoCommand, ErrorsSayWhatFailed) {
  Put("a.txt", "a");
  const std::string port = std::to_string(listener->port());
  struct Case {
    std::vector<std::string> args;
    std::string password;
    int code;
    std::string err;  // prefix
  } cases[] = {
      {{"ls"}, "wrong", 1, "orvo: fail to log in as frank, L100, passwd[***] not match\n"},
      {{"ls"}, "", 1, "orvo: empty password\n"},
      {{"-mac", "00-00", "ls"}, kPassword, 1, "orvo: fail to log in as frank, L100, not allowed device\n"},
      {{"-user", "", "ls"}, kPassword, 1, "orvo: no user, give -user ID or set $ORVO_USER\n"},
      {{"-server", "127.0.0.1:1", "ls"}, kPassword, 1, "orvo: fail to connect 127.0.0.1:1, "},
      {{"-server", "127.0.0.1:99999", "ls"}, kPassword, 1,
       "orvo: bad server address 127.0.0.1:99999, the port must be 1 to 65535\n"},
      {{"-tls", "ls"}, kPassword, 1, "orvo: -tls needs -ca FILE to verify the server (or -insecure)\n"},
      // Without a CA the run says loudly that nothing is verified (this
      // server speaks no TLS, so the handshake then fails).
      {{"-tls", "-insecure", "ls"}, kPassword, 1,
       "orvo: WARNING: -insecure: the server's certificate is NOT verified; anyone between this "
       "machine and the server can read and change this session, password included. Give -ca "
       "FILE instead.\norvo: fail to handshake, "},
      {{"get", "missing.txt"}, kPassword, 1,
       "orvo get: Can't get the information for '" + SP("missing.txt").string() + "'\n"},
      {{"mkdir", "a.txt"}, kPassword, 1,
       "orvo mkdir: fail to create directory 'a.txt', Can't create a directory '" +
           SP("a.txt").string() + "', it's exists already\n"},
      {{"-process", "stranger", "-process-hash", client::testing::kRuleHash, "rm", "a.txt"},
       kPassword, 1,
       "orvo rm: fail to remove 'a.txt', Delete a file(directory) '" + SP("a.txt").string() +
           "' has been failed because of access not allow app\n"},
      {{"put", (root / "nothing-here").string()}, kPassword, 1,
       "orvo put: fail to open " + (root / "nothing-here").string() + ", No such file or directory\n"},
      {{"frobnicate"}, kPassword, 2, "orvo: unknown command frobnicate\n"},
      {{"-colour", "ls"}, kPassword, 2, "orvo: unknown flag -colour\n"},
      {{"mv", "a.txt"}, kPassword, 2, "orvo mv: wrong number of arguments\n"},
      {{"rm", ""}, kPassword, 2, "orvo rm: empty path\n"},
  };
  for (const auto& c : cases) {
    Outcome r = Orvo(c.args, c.password);
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
  EXPECT_EQ(Slurp(SP("a.txt")), "a");
}

TEST_F(OrvoCommand, LengthsAndLinks) {
  using namespace std::string_literals;
  Put("a.txt", "hello");
  ASSERT_EQ(Orvo({"truncate", "a.txt", "2"}).code, 0);
  EXPECT_EQ(Slurp(SP("a.txt")), "he");
  ASSERT_EQ(Orvo({"truncate", "a.txt", "4"}).code, 0);
  EXPECT_EQ(Slurp(SP("a.txt")), "he\0\0"s);

  Outcome r = Orvo({"ln", "-s", "../other/file", "sym"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(fs::read_symlink(SP("sym")).string(), "../other/file");
  r = Orvo({"readlink", "sym"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "../other/file\n");
  ASSERT_EQ(Orvo({"ln", "a.txt", "b.txt"}).code, 0);
  EXPECT_TRUE(fs::equivalent(SP("a.txt"), SP("b.txt")));

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"truncate", "a.txt", "x"}, 2, "orvo truncate: invalid size 'x'\n"},
      {{"truncate", "a.txt", "1.5"}, 2, "orvo truncate: invalid size '1.5'\n"},
      {{"truncate", "a.txt"}, 2, "orvo truncate: wrong number of arguments\n"},
      {{"truncate", "none.txt", "1"}, 1,
       "orvo truncate: fail to truncate 'none.txt' to 1 bytes, Can't access the file\n"},
      {{"readlink", "a.txt"}, 1,
       "orvo readlink: fail to read link 'a.txt', fail to read symbolic link, readlink(" +
           SP("a.txt").string() + ")\n"},
      {{"ln", "a.txt", "b.txt"}, 1,
       "orvo ln: fail to make hard link 'b.txt' to 'a.txt', fail to link a file from '" +
           SP("a.txt").string() + "' to '" + SP("b.txt").string() +
           "', target is already exists\n"},
      {{"ln", "-s", "x", "a.txt"}, 1,
       "orvo ln: fail to make symbolic link 'a.txt' to 'x', fail to make symbolic link, "
       "symlink(x, " + SP("a.txt").string() + ")\n"},
      // The link made above leads out of the device folder.
      {{"ls", "sym"}, 1, "orvo ls: fail to list 'sym', Invalid request\n"},
  };
  for (const auto& k : cases) {
    r = Orvo(k.args);
    EXPECT_EQ(r.code, k.code) << k.args[0];
    EXPECT_EQ(r.err.substr(0, k.err.size()), k.err) << k.args[0];
  }
  EXPECT_EQ(Slurp(SP("a.txt")), "he\0\0"s);
}

}  // namespace
}  // namespace orvo::cli
