// What orvoadmin writes must be what the server reads: each case provisions
// through the tool and checks with the server's own account and rule code.
#include "orvoadmin/provision.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dbinfo/dbinfo.h"
#include "dbschema/dbschema.h"
#include "endec/key/keymanager.h"
#include "orvoadmin/commands.h"
#include "orvoserver/apps.h"
#include "orvoserver/test_server.h"
#include "orvoserver/testing/fixtures.h"
#include "orvoserver/users.h"
#include "standins/keymanager/testing/keymanager_process.h"
#include "util/hex.h"
#include "testsupport/secrets.h"

namespace orvoadmin {
namespace {

namespace fs = std::filesystem;

// Calls the provisioning functions directly on the database behind the server fixture, so that
// f.accounts reads the very rows a test has just written.
class AdminProvision : public ::testing::Test {
 protected:
  void SetUp() override {
    orvo::testing::TestLogDir();
    ASSERT_TRUE(f.ok());
  }
  lumet::xsql::DB& db() { return f.db->db(); }
  std::string Column(const std::string& sql, const std::string& arg) {
    auto r = db().QueryCol(sql, {arg});
    return r.ok() && r->valid() ? (*r)[0].String() : "<none>";
  }

  orvo::testing::ServerFixture f;
};

TEST_F(AdminProvision, UserAddedByTheToolPassesTheServersCheck) {
  // The two-byte letter and the blanks show that the password is digested byte for byte, without
  // trimming or conversion.
  const std::string pw = "pässword with blanks";
  testsupport::NoteSecret(pw, "password");
  auto seq = AddUser(db(), "alice", "", pw);
  ASSERT_TRUE(seq.ok()) << seq.message();
  EXPECT_TRUE(f.accounts->CheckUserPassword("alice", pw).ok());
  // The first word alone must not pass, and the message must not repeat the password that was
  // tried.
  EXPECT_EQ(f.accounts->CheckUserPassword("alice", "pässword").message(), "passwd[***] not match");
  // The empty display name given above was replaced by the ID.
  EXPECT_EQ(f.accounts->getUserName("alice"), "alice");
  EXPECT_EQ(Column("select pwd_inital_yn from user_info where ui_userid = ?", "alice"), "Y");

  // A 16-byte salt in standard Base64 with padding; the digest is the
  // server's function rendered in lowercase hex.
  std::string salt64 = Column("select salt from user_info where ui_userid = ?", "alice");
  // Sixteen bytes are five groups of three and one byte over: Base64 makes 5 * 4 + 4 = 24
  // characters, the last two of them padding.
  ASSERT_EQ(salt64.size(), 24u);
  EXPECT_EQ(salt64.substr(22), "==");
  std::string digest = Column("select ui_passwd from user_info where ui_userid = ?", "alice");
  // Two hex digits for each of the 32 bytes of SHA-256.
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);

  ASSERT_TRUE(AddUser(db(), "bob", "Bob B", pw).ok());
  EXPECT_EQ(f.accounts->getUserName("bob"), "Bob B");
  // Both accounts have the same password, so a differing salt is what keeps their digests apart.
  EXPECT_NE(Column("select salt from user_info where ui_userid = ?", "bob"), salt64);

  // The messages are compared whole. Carol's ID is valid and free, so that case gets as far as the
  // password check.
  struct Case {
    std::string id, pw, err;
  } refused[] = {
      {"alice", "x", "user ID already exists, alice"},
      {"", "x", "invalid user ID, "},
      {"a b", "x", "invalid user ID, a b"},
      {"carol", "", "empty password"},
  };
  for (const auto& c : refused) EXPECT_EQ(AddUser(db(), c.id, "", c.pw).message(), c.err) << c.id;
}

TEST(AdminDigest, IsTheServersDigest) {
  // The length is given because the salt begins with a zero byte, where a plain C string would
  // end. Such a byte can occur in a random salt and has to be digested like the others.
  const std::string salt("\x00\x01\xfe\xff salt", 8);
  // Compares with the function the server itself uses; if the two drifted apart, accounts made by
  // the tool could not log in.
  EXPECT_EQ(PasswordDigest(salt, "pw"), util::HexEncode(orvo::sha256WithLoop(salt, "pw")));
  // SHA-256 of "abc" (password "ab" followed by salt "c").
  EXPECT_EQ(PasswordDigest("c", "ab"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(AdminProvision, ResetPasswordKeepsTheSaltAndAsksForAChange) {
  for (const char* pw : {"chosen", "reset", "again"}) testsupport::NoteSecret(pw, "password");
  ASSERT_TRUE(AddUser(db(), "alice", "", "old").ok());
  // The person's own change turns the mark from 'Y' to 'N', which gives the reset below something
  // to set back.
  ASSERT_TRUE(f.accounts->ChangeUserPassword("alice", "chosen").ok());
  ASSERT_EQ(Column("select pwd_inital_yn from user_info where ui_userid = ?", "alice"), "N");
  std::string salt = Column("select salt from user_info where ui_userid = ?", "alice");

  // After the reset the new password works and the chosen one does not, the salt is the same text
  // as before, and the mark is 'Y' again.
  ASSERT_TRUE(ResetPassword(db(), "alice", "reset").ok());
  EXPECT_TRUE(f.accounts->CheckUserPassword("alice", "reset").ok());
  EXPECT_FALSE(f.accounts->CheckUserPassword("alice", "chosen").ok());
  EXPECT_EQ(Column("select salt from user_info where ui_userid = ?", "alice"), salt);
  EXPECT_EQ(Column("select pwd_inital_yn from user_info where ui_userid = ?", "alice"), "Y");

  // The missing account is found by the lookup of the salt, before anything is written. An empty
  // password is refused earlier still, without a query.
  EXPECT_EQ(ResetPassword(db(), "nobody", "x").message(), "no such userID, nobody");
  EXPECT_EQ(ResetPassword(db(), "alice", "").message(), "empty password");

  // A row written by another tool with a salt the server cannot decode gets
  // a fresh one, so the reset password works.
  ASSERT_TRUE(db().Exec("update user_info set salt = 'not base64!' where ui_userid = 'alice'").ok());
  ASSERT_TRUE(ResetPassword(db(), "alice", "again").ok());
  EXPECT_TRUE(f.accounts->CheckUserPassword("alice", "again").ok());
}

TEST_F(AdminProvision, DevicesAndRightsAreWhatTheLoginChecks) {
  ASSERT_TRUE(AddUser(db(), "alice", "", "pw").ok());
  auto d = AddDevice(db(), "10.0.0.5", "aa-bb-cc-00-11-22");
  ASSERT_TRUE(d.ok()) << d.message();
  EXPECT_FALSE(d->existed);
  // Repeating the call is harmless and answers with the seq of the first registration.
  auto again = AddDevice(db(), "10.0.0.5", "aa-bb-cc-00-11-22");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(again->seq, d->seq);

  // Registering a device grants nothing by itself: alice is refused until AllowDevice has linked
  // her to it.
  EXPECT_FALSE(f.accounts->AllowedDevice("alice", "10.0.0.5", "aa-bb-cc-00-11-22").second);
  auto made = AllowDevice(db(), "alice", "10.0.0.5", "aa-bb-cc-00-11-22");
  ASSERT_TRUE(made.ok()) << made.message();
  EXPECT_TRUE(*made);
  // The answer false means that the right was there already, not that the call failed.
  EXPECT_FALSE(*AllowDevice(db(), "alice", "10.0.0.5", "aa-bb-cc-00-11-22"));
  // The login check takes a comma-separated list of MAC addresses. The registered one comes second
  // here, after a blank, and must still be found.
  auto [seq, allowed] = f.accounts->AllowedDevice("alice", "10.0.0.5", "ff-ff, aa-bb-cc-00-11-22");
  EXPECT_TRUE(allowed);
  EXPECT_EQ(seq, d->seq);

  // The server names the device's folder after its address and MAC, so only
  // plain literals are taken.
  const std::string macForm = " (six hexadecimal pairs joined by '-' or ':')";
  // The cases cover a short address, a host name and path characters, then MACs that are empty,
  // too short, too long, joined by mixed separators or holding a letter beyond f. The whole text
  // must match, so a valid beginning is not enough.
  struct Case {
    std::string ip, mac, err;
  } badDevices[] = {
      {"10.0.0", "aa-bb-cc-00-11-22", "invalid IP address, 10.0.0"},
      {"host.example", "aa-bb-cc-00-11-22", "invalid IP address, host.example"},
      {"10.0.0.6/..", "aa-bb-cc-00-11-22", "invalid IP address, 10.0.0.6/.."},
      {"10.0.0.6", "", "invalid MAC address, " + macForm},
      {"10.0.0.6", "aa", "invalid MAC address, aa" + macForm},
      {"10.0.0.6", "aa,bb", "invalid MAC address, aa,bb" + macForm},
      {"10.0.0.6", "aa bb", "invalid MAC address, aa bb" + macForm},
      {"10.0.0.6", "../../etc", "invalid MAC address, ../../etc" + macForm},
      {"10.0.0.6", "aa-bb-cc-00-11/..", "invalid MAC address, aa-bb-cc-00-11/.." + macForm},
      {"10.0.0.6", "aa-bb-cc:00:11:22", "invalid MAC address, aa-bb-cc:00:11:22" + macForm},
      {"10.0.0.6", "aa-bb-cc-00-11-2g", "invalid MAC address, aa-bb-cc-00-11-2g" + macForm},
      {"10.0.0.6", "aa-bb-cc-00-11-22-33",
       "invalid MAC address, aa-bb-cc-00-11-22-33" + macForm},
  };
  for (const auto& c : badDevices) EXPECT_EQ(AddDevice(db(), c.ip, c.mac).message(), c.err);
  // Accepted forms: colons or hyphens, upper, lower or mixed case, and an IPv6 literal as the
  // address.
  for (const auto& [ip, mac] : {std::pair<std::string, std::string>{"10.0.0.7", "AA:BB:CC:00:11:22"},
                                {"fe80::1", "aa-bb-cc-00-11-22"},
                                {"10.0.0.8", "0A-1b-2C-3d-4E-5f"}})
    EXPECT_TRUE(AddDevice(db(), ip, mac).ok()) << ip << " " << mac;
  // The device exists here, so the message can only be about the user.
  EXPECT_EQ(AllowDevice(db(), "nobody", "10.0.0.5", "aa-bb-cc-00-11-22").message(),
            "no such userID, nobody");
  // AllowDevice searches without checking the form of its arguments, so the malformed MAC "aa" is
  // reported as an unknown device rather than an invalid address.
  EXPECT_EQ(AllowDevice(db(), "alice", "10.0.0.9", "aa").message(),
            "no such device, ip=10.0.0.9 mac=aa");
}

TEST_F(AdminProvision, RulesAreWhatTheApplicationCheckReads) {
  // The hash is 64 times the letter b, the length of a SHA-256 in hex; AddRule itself asks only
  // that it is not empty and has no blank or comma.
  const std::string mac = "aa-bb-cc-00-11-22", hash(64, 'b');
  auto device = AddDevice(db(), "10.0.0.5", mac);
  ASSERT_TRUE(device.ok());
  // The leading 0 stands in the place of seq, which AddRule does not use. The three rules are one
  // for the folder docs, one for the same program in every folder, and an inactive one for another
  // program.
  auto r1 = AddRule(db(), "10.0.0.5", mac, {0, "word.exe", hash, "docs", "rw", "true"});
  ASSERT_TRUE(r1.ok()) << r1.message();
  ASSERT_TRUE(AddRule(db(), "10.0.0.5", mac, {0, "word.exe", hash, "", "ao", "true"}).ok());
  ASSERT_TRUE(AddRule(db(), "10.0.0.5", mac, {0, "idle", hash, "", "rw", ""}).ok());

  // The first case differs from an existing rule in its mode alone and is still a duplicate. The
  // message carries the seq of the rule that stands in the way.
  struct Case {
    Rule rule;
    std::string err;
  } refused[] = {
      {{0, "word.exe", hash, "docs", "rwv", "true"},
       "rule already exists, app=word.exe folder=docs seq=" + std::to_string(*r1)},
      {{0, "", hash, "", "rw", "true"}, "empty application name"},
      {{0, "x", "", "", "rw", "true"}, "invalid hash, "},
      {{0, "x", hash, "", "RW", "true"}, "invalid mode, RW (rw, rwv, ao or r)"},
      {{0, "x", hash, "", "", "true"}, "invalid mode,  (rw, rwv, ao or r)"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(AddRule(db(), "10.0.0.5", mac, c.rule).message(), c.err) << c.rule.app;
  // The rule itself is valid, so the check of the device is what refuses it.
  EXPECT_EQ(AddRule(db(), "10.0.0.6", mac, {0, "x", hash, "", "rw", "true"}).message(),
            "no such device, ip=10.0.0.6 mac=" + mac);

  auto rules = ListRules(db(), "10.0.0.5", mac);
  ASSERT_TRUE(rules.ok()) << rules.message();
  // The refused rules must have left no rows behind. The three that remain come in the order in
  // which they were added.
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[0].seq, *r1);
  EXPECT_EQ((*rules)[0].folder, "docs");
  EXPECT_EQ((*rules)[1].mode, "ao");
  EXPECT_EQ((*rules)[2].active, "");
  EXPECT_EQ(ListRules(db(), "10.0.0.5", "other").message(), "no such device, ip=10.0.0.5 mac=other");

  orvo::session s(f.server);
  // The remote address without its port, together with macAddress, matches the device the rules
  // belong to.
  s.Init("10.0.0.1:10080", "10.0.0.5:40000");
  s.userID = "alice";
  s.macAddress = mac;
  // Under docs/ the answer is the mode of the docs rule. In another folder the rule with the empty
  // folder applies, and its "ao" is returned although "rw" was asked for.
  EXPECT_EQ(orvo::orvoCheckProcess(s, "word.exe", hash, "docs/a.txt", "rw"),
            std::make_pair(std::string("rw"), true));
  EXPECT_EQ(orvo::orvoCheckProcess(s, "word.exe", hash, "other/a.txt", "rw"),
            std::make_pair(std::string("ao"), true));
  // The rule for idle exists with an empty active field, so it must not let the program through.
  EXPECT_FALSE(orvo::orvoCheckProcess(s, "idle", hash, "a.txt", "").second);
}

TEST_F(AdminProvision, PropertiesAreInsertedOrReplaced) {
  ASSERT_TRUE(SetProperty(db(), "tr_session_timeout", "60").ok());
  EXPECT_EQ(Column("select value from global_props where name = ?", "tr_session_timeout"), "60");
  ASSERT_TRUE(SetProperty(db(), "tr_session_timeout", "").ok());
  EXPECT_EQ(Column("select value from global_props where name = ?", "tr_session_timeout"), "");
  EXPECT_EQ(SetProperty(db(), "", "x").message(), "invalid property name, ");
}

// The commands end to end, in-process: a stand-in Key Manager, a dbinfo file
// enciphered with its DEK, and an empty database that init-db fills.
class AdminCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    orvo::testing::TestLogDir();
    // The name holds the process ID but not the test's name; tests of one process run one after
    // another, and each starts by clearing the directory.
    dir_ = fs::path(::testing::TempDir()) / ("orvoadmin-provision-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto km = keymanager_testing::KeyManagerProcess::Start({.stateDir = (dir_ / "km").string()});
    ASSERT_TRUE(km.ok()) << km.message();
    km_ = std::move(*km);
    // The commands run inside this process, so the Key Manager's settings have to go into its own
    // environment. ORVO_DBINFO is removed so that a value from the caller's shell cannot replace a
    // missing -dbinfo.
    for (const auto& [name, value] : km_->ClientEnv()) ::setenv(name.c_str(), value.c_str(), 1);
    ::unsetenv("ORVO_DBINFO");
    auto dek = endec::NewDEKWithKeyManager(
        km_->Url(), util::FixedHwAddrs(keymanager_testing::kTestHwAddrs));
    ASSERT_TRUE(dek.ok()) << dek.message();
    // Created without tables, because filling an empty database is what init-db is tested for.
    auto t = testsupport::TestDatabase::Create({.withSchema = false});
    ASSERT_TRUE(t.ok()) << t.message();
    db_ = std::move(*t);
    const auto& i = db_->info();
    dbinfo_ = (dir_ / "dbinfo.cfg").string();
    // Enciphered with the DEK of the same Key Manager that the commands will ask, or they could
    // not read the connection settings.
    ASSERT_TRUE(dbinfo::EncryptWithDEK(dbinfo_, {i.ID, i.PW, i.DB, i.IP, i.Port}, *dek).ok());
  }
  void TearDown() override {
    // Stopped before its state directory is deleted along with the rest.
    km_.reset();
    fs::remove_all(dir_);
  }

  struct Outcome {
    int code;
    std::string out, err;
  };
  // Adds -dbinfo and the file after the command's own arguments, so a test names just what it is
  // about. Tests that need another file, or none, call Run themselves.
  Outcome Admin(std::vector<std::string> args, const std::string& input = "") {
    args.push_back("-dbinfo");
    args.push_back(dbinfo_);
    // Passwords come on standard input only.
    std::istringstream lines(input);
    for (std::string line; std::getline(lines, line);) testsupport::NoteSecret(line, "admin-input");
    std::istringstream in(input);
    std::ostringstream out, err;
    int code = orvoadmin::Run(args, in, out, err);
    testsupport::KeepOutput("orvoadmin", out.str() + err.str());
    return {code, out.str(), err.str()};
  }

  fs::path dir_;
  std::string dbinfo_;
  std::unique_ptr<keymanager_testing::KeyManagerProcess> km_;
  std::unique_ptr<testsupport::TestDatabase> db_;
};

// Follows the path from an empty database to a working account. The steps build on each other: the
// tables come first, then the user and the device, then the right and the rules that refer to
// them.
TEST_F(AdminCommands, LetAPersonIn) {
  Outcome r = Admin({"init-db"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "schema ready (" + std::to_string(dbschema::TableNames().size()) + " tables)\n");
  ASSERT_EQ(Admin({"init-db"}).code, 0);  // idempotent

  r = Admin({"user-add", "alice", "-name", "Alice A"}, "first pw\n");
  ASSERT_EQ(r.code, 0) << r.err;
  // The seq is assigned by the database, so the check stops just before the number.
  EXPECT_EQ(r.out.rfind("user alice added (seq ", 0), 0u) << r.out;
  r = Admin({"user-add", "alice"}, "x\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orvoadmin user-add: user ID already exists, alice\n");
  // The line end is not part of the secret, which leaves an empty password. It is refused with
  // exit code 1, as a failure and not as a misuse.
  r = Admin({"user-add", "bob"}, "\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orvoadmin user-add: empty password\n");

  r = Admin({"device-add", "127.0.0.1", "aa-bb-cc-dd-ee-ff"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(" added (seq "), std::string::npos) << r.out;
  r = Admin({"device-add", "127.0.0.1", "aa-bb-cc-dd-ee-ff"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("already registered"), std::string::npos) << r.out;
  r = Admin({"device-allow", "alice", "127.0.0.1", "aa-bb-cc-dd-ee-ff"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "user alice may now use device 127.0.0.1 aa-bb-cc-dd-ee-ff\n");

  // Leaves out -active, and the listing below shows the rule as "true". The next call passes an
  // empty value and gets an inactive rule.
  r = Admin({"rule-add", "127.0.0.1", "aa-bb-cc-dd-ee-ff", "notepad", "ABC123", "docs", "ao"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Admin({"rule-add", "127.0.0.1", "aa-bb-cc-dd-ee-ff", "vi", "abc", "", "rw", "-active", ""});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("(inactive)"), std::string::npos);
  // A value such as "yes" is a misuse with exit code 2, rather than being stored as a rule that
  // silently never counts.
  r = Admin({"rule-add", "127.0.0.1", "aa-bb-cc-dd-ee-ff", "vi", "abc", "", "rw", "-active", "yes"});
  EXPECT_EQ(r.code, 2);
  r = Admin({"rule-list", "127.0.0.1", "aa-bb-cc-dd-ee-ff"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string header, first, second;
  std::getline(lines, header);
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(header, "seq\tmode\tactive\tapplication\tfolder\thash");
  EXPECT_NE(first.find("\tao\ttrue\tnotepad\tdocs\tABC123"), std::string::npos) << first;
  // An inactive rule is listed with "-" in the active column, and the empty folder shows as two
  // tabs in a row, so the number of columns stays the same.
  EXPECT_NE(second.find("\trw\t-\tvi\t\tabc"), std::string::npos) << second;

  r = Admin({"prop-set", "tr_session_timeout", "600"});
  ASSERT_EQ(r.code, 0) << r.err;
  testsupport::NoteSecret("secret", "smtp-password");
  // The plain form of this property is refused, and the message points to the name with the ending
  // _enc.
  r = Admin({"prop-set", "smtp_account_pw", "secret"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("smtp_account_pw_enc"), std::string::npos);

  // Input without a line end is taken whole, as when a script writes the password without one.
  r = Admin({"user-passwd", "alice"}, "second pw");
  ASSERT_EQ(r.code, 0) << r.err;

  // Reads the result through the server's own account code, on the same database but with no state
  // shared with the commands. The password set last must be the one that works.
  orvo::NoEvents events;
  orvo::Accounts accounts(db_->db(), events);
  EXPECT_TRUE(accounts.CheckUserPassword("alice", "second pw").ok());
  EXPECT_EQ(accounts.getUserName("alice"), "Alice A");
  EXPECT_TRUE(accounts.AllowedDevice("alice", "127.0.0.1", "aa-bb-cc-dd-ee-ff").second);
  auto prop = db_->db().QueryCol("select value from global_props where name = 'tr_session_timeout'");
  ASSERT_TRUE(prop.ok() && prop->valid());
  EXPECT_EQ((*prop)[0].String(), "600");
}

// Covers the ways a command can stop short: no dbinfo file named, too few arguments, no tables, a
// malformed address and a dbinfo file that cannot be deciphered.
TEST_F(AdminCommands, WithoutADatabase) {
  std::istringstream in;
  std::ostringstream out, err;
  // Calls Run directly because Admin would add -dbinfo; SetUp has already removed ORVO_DBINFO from
  // the environment.
  EXPECT_EQ(orvoadmin::Run({"init-db"}, in, out, err), 1);
  EXPECT_EQ(err.str(), "orvoadmin init-db: no dbinfo file, give -dbinfo FILE or set $ORVO_DBINFO\n");

  // Too few arguments are a misuse, so the exit code is 2 where the failures around it give 1.
  Outcome r = Admin({"device-add", "127.0.0.1"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("orvoadmin device-add: give IP and MAC\n", 0), 0u) << r.err;

  // The tables do not exist yet: the database's own error comes through.
  r = Admin({"device-add", "127.0.0.1", "aa-bb-cc-dd-ee-ff"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("orvoadmin device-add: fail to find device, ", 0), 0u) << r.err;
  // An address that could not name a folder is refused before the database
  // is asked.
  r = Admin({"device-add", "127.0.0.1", "../../etc"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("orvoadmin device-add: invalid MAC address, ../../etc", 0), 0u) << r.err;

  std::ofstream(dir_ / "broken.cfg") << "id=00\n";
  // A stream of its own, since err still holds the message of the first run and the prefix test
  // below would meet that one.
  std::ostringstream err2;
  EXPECT_EQ(orvoadmin::Run({"init-db", "-dbinfo", (dir_ / "broken.cfg").string()}, in, out, err2), 1);
  EXPECT_EQ(err2.str().rfind("orvoadmin init-db: fail to decrypt id in ", 0), 0u) << err2.str();
}

}  // namespace
}  // namespace orvoadmin
