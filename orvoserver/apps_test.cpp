/*
 * Checks the application rules at two levels. AppsTest builds a session by hand and calls
 * orvoCheckProcess directly, comparing the answer, the number of "201" events and the logged
 * warnings. RA00Test logs in a real client through a listener and manages rules by request, then
 * looks at the reply texts and the rows in the table. Both fixtures first create the device row
 * that the rules belong to.
 */
#include "orvoserver/apps.h"

#include <gtest/gtest.h>

#include "client/login.h"
#include "orvoserver/test_server.h"
#include "orvoserver/testing/fixtures.h"

namespace orvo {
namespace {

using testing::EventCodes;

constexpr const char* kMac = "aa-00-00-00-00-09";
// Has the 64 characters that IsAgent demands of an agent hash, and is made of letters so that an
// upper-case form differs from it.
const std::string kHash = std::string(64, 'a');

class AppsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TestLogDir();
    ASSERT_TRUE(f.ok());
    device = testing::AddDevice(f.db->db(), "10.1.1.5", kMac);
    s = std::make_unique<session>(f.server);
    // The client address and kMac must equal those of the device row, because the rule query joins
    // on both; otherwise no rule would be found.
    s->Init("10.1.1.1:10080", "10.1.1.5:40000");
    s->userID = "carol";
    s->macAddress = kMac;
    s->machineID = std::to_string(device);
  }
  void Rule(const std::string& app, const std::string& hash, const std::string& folder,
            const std::string& mode, const std::string& active = "true") {
    // Rules are read from the database on every check, so one added here counts from the next call
    // on.
    testing::AddRule(f.db->db(), device, app, hash, folder, mode, active);
  }
  int Refusals() {
    // Counts all refusals since the fixture was made, so a test that checks several cases has to
    // compare the count before and after.
    auto codes = EventCodes(f.db->db());
    return static_cast<int>(std::count(codes.begin(), codes.end(), "201"));
  }

  testing::ServerFixture f;
  int64_t device = 0;
  std::unique_ptr<session> s;
};

// The cases cover a bare name, a file directly under the root, a path that needs cleaning and an
// empty path, which has no slash and so gives ".".
TEST(FolderPart, OfPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b.txt", "a"}, {"b.txt", "."}, {"/b.txt", "/"}, {"/x/y/z", "/x/y"},
      {"a//b/./c/", "a/b"}, {"", "."}};
  for (auto [in, want] : cases) EXPECT_EQ(FolderPart(in), want) << in;
}

TEST_F(AppsTest, BuiltInAgent) {
  std::string agent = DefaultAgentHash();
  ASSERT_EQ(agent.size(), 64u);
  struct Case {
    std::string process, hash;
    bool allowed;
  };
  // The agent's hash is compared exactly, while rule hashes ignore case. With no rules in the
  // table, the upper-case form has nothing else to match.
  std::string upper = agent;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const Case cases[] = {
      {"tsorvo", agent, true},
      {"/opt/orvo/bin/tsorvo", agent, true},
      {"tsorvo", upper, false},  // falls through to the (empty) rules
      {"tsorvo.exe", agent, false},
      {"tsorvo", agent.substr(1), false},
  };
  for (const auto& c : cases) {
    auto [mode, allowed] = orvoCheckProcess(*s, c.process, c.hash, "docs/a.txt", "rw");
    EXPECT_EQ(allowed, c.allowed) << c.process << " " << c.hash;
    EXPECT_EQ(mode, c.allowed ? "rw" : "") << c.process;
  }
  // One event for each of the three cases marked false; the allowed calls add none.
  EXPECT_EQ(Refusals(), 3);
  // A configured hash takes the place of the built-in one, and the agent is still allowed without
  // any rule.
  f.server.cfg.box_orvo.agent_hash = kHash;
  EXPECT_TRUE(orvoCheckProcess(*s, "tsorvo", kHash, "x", "rw").second);
}

TEST_F(AppsTest, RuleMatching) {
  // The mixed case in "Word.exe", "AO" and "It is TRUE" is deliberate: the cases below show that
  // it makes no difference to the match.
  Rule("Word.exe", kHash, "/data", "rw");
  Rule("viewer", kHash, "/", "r");
  Rule("backup", kHash, "/", "AO");
  Rule("sleepy", kHash, "/", "rw", "");
  Rule("maybe", kHash, "/", "rw", "It is TRUE");
  struct Case {
    const char* name;
    std::string process, hash, path, wanted;
    std::string mode;  // empty: refused
    // Part of the log line expected for a refusal, or null when the log is not looked at. The text
    // shows which check failed first.
    const char* warning;
  };
  const Case cases[] = {
      {"name and hash ignore case", "WORD.EXE", std::string(64, 'A'), "/data/a.doc", "rw", "rw",
       nullptr},
      {"plain prefix reaches /data2", "Word.exe", kHash, "/data2/a.doc", "rw", "rw", nullptr},
      {"folder ignores case", "Word.exe", kHash, "/DATA/x/a.doc", "rw", "rw", nullptr},
      {"outside the folder", "Word.exe", kHash, "/other/a.doc", "rw", "",
       "path not contains : /other/a.doc, /data"},
      {"wrong hash", "Word.exe", std::string(64, 'b'), "/data/a.doc", "rw", "",
       "hash not match : "},
      {"read rule refuses rw", "viewer", kHash, "/a.txt", "rw", "", "mode not contains : r, rw"},
      {"read rule serves any", "viewer", kHash, "/a.txt", "", "r", nullptr},
      {"add-only satisfies rw", "backup", kHash, "/a.txt", "rw", "ao", nullptr},
      {"inactive rule", "sleepy", kHash, "/a.txt", "rw", "", "active not contains : , true"},
      {"active text containing true", "maybe", kHash, "/a.txt", "rw", "rw", nullptr},
      {"unknown process", "nobody", kHash, "/a.txt", "", "", nullptr},
  };
  for (const auto& c : cases) {
    int before = Refusals();
    auto [mode, allowed] = orvoCheckProcess(*s, c.process, c.hash, c.path, c.wanted);
    EXPECT_EQ(allowed, !c.mode.empty()) << c.name;
    EXPECT_EQ(mode, c.mode) << c.name;
    // Each refusal must add exactly one event, and an allowed call none.
    EXPECT_EQ(Refusals() - before, c.mode.empty() ? 1 : 0) << c.name;
    if (c.warning) {
      EXPECT_TRUE(testing::LogEventually(c.warning)) << c.name;
    }
  }
  // The last event belongs to the last case in the table, so the unknown process has to stay at
  // the end or the text expected below must change.
  auto details = testing::EventDetails(f.db->db(), "201");
  ASSERT_FALSE(details.empty());
  // The doubled braces are fmt's escape for single ones. The keys are expected in alphabetical
  // order, not in the order in which orvoCheckProcess passes them.
  EXPECT_EQ(details.back(), fmt::format(R"({{"APP_NAME":"nobody","DEVICE_ID":"{}","FILE_NAME":"/a.txt","ID":"carol"}})",
                                        device));
}

class RA00Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f.ok());
    // The process ID in the name keeps test runs at the same time out of each other's folders.
    root = std::filesystem::temp_directory_path() / ("orvo_ra00_" + std::to_string(::getpid()));
    f.server.cfg.server.service_path = (root / "T1").string();
    // The user, the device and the link between them are in place before the login at the end of
    // SetUp, which sends the same name, password and MAC address.
    auto user = testing::AddUser(f.db->db(), "dave", "pw");
    device = testing::AddDevice(f.db->db(), "127.0.0.2", "dd-00-00-00-00-01");
    testing::AllowDevice(f.db->db(), user, device);
    listener = std::make_unique<testing::TestListener>(f.server);
    c = listener->Connect(true);
    client::LoginOptions o;
    o.user = "dave";
    o.password = "pw";
    o.mac = "dd-00-00-00-00-01";
    ASSERT_TRUE(client::LoginAndRegister(*c, o).ok());
  }
  void TearDown() override {
    // The client goes before the listener it is connected to, and the folder is removed once both
    // are gone.
    c.reset();
    listener.reset();
    std::filesystem::remove_all(root);
  }
  client::Reply RA00(const std::string& cmd, const std::string& app, const std::string& folder,
                     const std::string& mode = "rw", const std::string& active = "1") {
    // The fields go by position: command, program, hash, folder, mode, active. The hash is the
    // same in every request, so the rules here differ by program and folder.
    auto r = c->Call("RA00", client::Request().Text(cmd).Text(app).Text(kHash).Text(folder)
                                  .Text(mode).Text(active));
    EXPECT_TRUE(r.ok()) << r.message();
    // A failed call marks the test as failed, yet an empty reply lets the remaining steps run.
    return r.ok() ? std::move(r.value()) : client::Reply(packet{});
  }

  testing::ServerFixture f;
  std::filesystem::path root;
  int64_t device = 0;
  std::unique_ptr<testing::TestListener> listener;
  std::unique_ptr<client::Client> c;
};

// The steps build on each other: each one relies on the rows that the earlier ones left in the
// table.
TEST_F(RA00Test, AddModRmList) {
  auto add = RA00("add", "edit", "/docs", "rw", "false");
  EXPECT_TRUE(add.Result()) << add.ResultText();
  auto active = f.db->db().QueryCol("select active from orvo_allow_app where app_path = 'edit'");
  EXPECT_EQ(active.value()[0].String(), "true");
  // A second rule for the same program and folder is refused.
  EXPECT_EQ(RA00("add", "edit", "/docs").ResultText(), "Invalid request");
  EXPECT_TRUE(RA00("add", "view", "/", "r", "").Result());
  auto inactive = f.db->db().QueryCol("select active from orvo_allow_app where app_path = 'view'");
  EXPECT_EQ(inactive.value()[0].String(), "");

  // The rule for "view" was sent with mode "r" and is listed as "ro".
  auto list = RA00("list", "", "");
  EXPECT_TRUE(list.Result());
  EXPECT_EQ(list.ResultText(),
            "IP\t\tMode\tAppication\tFolder\n127.0.0.2\trw\tedit\t/docs\n127.0.0.2\tro\tview\t/\n");

  // Unlike add, which stored "true" for the text "false", mod keeps the active text as it was
  // sent.
  EXPECT_TRUE(RA00("mod", "edit", "/docs", "ao", "maybe").Result());
  auto mod = f.db->db().QueryCol("select mode, active from orvo_allow_app where app_path = 'edit'");
  EXPECT_EQ(mod.value()[0].String(), "ao");
  EXPECT_EQ(mod.value()[1].String(), "maybe");
  // Program and folder together pick the rule, so a known program with another folder finds none.
  EXPECT_EQ(RA00("mod", "edit", "/elsewhere").ResultText(), "Invalid request");

  EXPECT_TRUE(RA00("rm", "edit", "/docs").Result());
  EXPECT_EQ(RA00("rm", "edit", "/docs").ResultText(), "Invalid request");
  // An unknown command reports success; the list that follows shows that it left the remaining
  // rule alone.
  EXPECT_TRUE(RA00("frobnicate", "x", "y").Result());
  EXPECT_EQ(RA00("list", "", "").ResultText(),
            "IP\t\tMode\tAppication\tFolder\n127.0.0.2\tro\tview\t/\n");
}

TEST_F(RA00Test, AddForAnUnknownDevice) {
  // The device row went away after registration.
  (void)f.db->db().Exec("delete from device_info where seq = ?", {device});
  auto r = RA00("add", "edit", "/docs");
  EXPECT_FALSE(r.Result());
  EXPECT_EQ(r.ResultText(), "not registered IP and MAC");
  // The refusal must also leave no row behind, which the reply alone would not show.
  auto rows = f.db->db().QueryCol("select count(*) from orvo_allow_app");
  EXPECT_EQ(rows.value()[0].Int64(), 0);
}

}  // namespace
}  // namespace orvo
