/*
 * Checks the schema first as text, by the statements that the splitter yields, and then on a live
 * database, by what the created tables hold, accept and refuse. One database test starts without
 * the schema and calls Create twice, with a changed row in between. The other starts with the
 * default options of TestDatabase and tries inserts that the keys have to allow or reject.
 */
#include "dbschema/dbschema.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "testsupport/test_database.h"

namespace dbschema {
namespace {

TEST(DbschemaText, StatementsAreSplitWithoutComments) {
  auto st = Statements();
  ASSERT_FALSE(st.empty());
  for (const auto& s : st) {
    // These two checks look at the whole statement, so a ";" or "--" inside a string literal or
    // behind SQL on the same line fails too. That holds the schema text to the form the line-based
    // split can handle.
    EXPECT_EQ(s.find(';'), std::string::npos) << s;
    EXPECT_EQ(s.find("--"), std::string::npos) << s;
  }
  EXPECT_TRUE(st.front().starts_with("CREATE TABLE IF NOT EXISTS `global_props`"));
}

// Every column that the server's statements name, per table.
const std::map<std::string, std::set<std::string>>& NamedColumns() {
  // The names are compared as data with information_schema, so default needs no backquotes here. A
  // table may have more columns than listed; the test reports missing ones only.
  static const std::map<std::string, std::set<std::string>> cols = {
      {"global_props", {"name", "value"}},
      {"user_info",
       {"seq", "ui_userid", "ui_name", "salt", "ui_passwd", "pwd_inital_yn", "pwd_changed_date",
        "ui_ancestor", "totp_secret_key", "ui_totp_regdate"}},
      {"device_info", {"seq", "ip", "mac_address", "agent_ver", "os"}},
      {"orvo_allow_device", {"seq", "user_seq", "device_seq", "session_id", "moddate"}},
      {"orvo_allow_app", {"seq", "device_seq", "app_path", "hash", "folder", "mode", "active"}},
      {"event_log", {"userid", "ip", "el_type", "el_desc", "regdate"}},
      {"smart_upgrade",
       {"package_name", "process_hash", "real_file_path", "version", "default", "type"}},
  };
  return cols;
}

TEST(Dbschema, CreatesEveryTableWithItsColumnsAndIsIdempotent) {
  auto t = testsupport::TestDatabase::Create({.withSchema = false});
  ASSERT_TRUE(t.ok()) << t.message();
  auto& db = (*t)->db();
  ASSERT_TRUE(Create(db).ok());
  // Changes the seeded value before the second Create, so a seed that overwrites existing rows
  // would show. An UPDATE that matches no row also succeeds; the valid() check at the end is what
  // proves that the row exists.
  ASSERT_TRUE(db.Exec("UPDATE global_props SET value = ? WHERE name = ?",
                      {"abc", "file_encryption_key"}).ok());
  lumet::Status again = Create(db);
  ASSERT_TRUE(again.ok()) << again.message();

  for (const auto& [table, want] : NamedColumns()) {
    // DATABASE() keeps a table of the same name in another database from supplying the columns.
    // The alias fixes the name under which the result is read.
    auto r = db.Query(
        "SELECT column_name AS c FROM information_schema.columns "
        "WHERE table_schema = DATABASE() AND table_name = ?",
        {table});
    ASSERT_TRUE(r.ok()) << r.message();
    std::set<std::string> have;
    while (r->Next()) have.insert((*r)["c"].String());
    for (const auto& c : want) EXPECT_TRUE(have.count(c)) << table << "." << c;
  }
  // Tests one direction: each table listed in NamedColumns must be in TableNames, while further
  // names in TableNames pass.
  std::set<std::string> tables(TableNames().begin(), TableNames().end());
  for (const auto& [table, cols] : NamedColumns()) EXPECT_TRUE(tables.count(table)) << table;

  // The seeded row survives a second run with its value.
  auto key = db.QueryCol("SELECT value FROM global_props WHERE name = ?", {"file_encryption_key"});
  ASSERT_TRUE(key.ok() && key->valid());
  EXPECT_EQ((*key)["value"].String(), "abc");
}

TEST(Dbschema, KeysHoldTheRulesTheServerReliesOn) {
  auto t = testsupport::TestDatabase::Create();
  ASSERT_TRUE(t.ok()) << t.message();
  auto& db = (*t)->db();
  ASSERT_TRUE(db.Exec("INSERT INTO user_info (ui_userid, ui_name) VALUES (?, ?)", {"alice", "A"}).ok());
  // The insert of "Alice" below names the same single column and succeeds, so it is the repeated
  // ID that is refused here, not a column left out.
  EXPECT_FALSE(db.Exec("INSERT INTO user_info (ui_userid) VALUES (?)", {"alice"}).ok());
  // IDs compare byte for byte: case and trailing blanks make another user.
  EXPECT_TRUE(db.Exec("INSERT INTO user_info (ui_userid) VALUES (?)", {"Alice"}).ok());
  EXPECT_TRUE(db.Exec("INSERT INTO user_info (ui_userid) VALUES (?)", {"alice "}).ok());
  // Three similar IDs are stored by now. A count of 1 shows that a WHERE comparison is as strict
  // as the key.
  auto one = db.QueryCol("SELECT COUNT(*) AS n FROM user_info WHERE ui_userid = ?", {"alice"});
  EXPECT_EQ((*one)["n"].Int64(), 1);

  // The property upsert of the disk monitor needs name to be unique.
  for (const char* v : {"1", "0"}) {
    ASSERT_TRUE(db.Exec("INSERT INTO global_props (name, value) VALUES (?, ?) "
                        "ON DUPLICATE KEY UPDATE value = VALUES(value)",
                        {"storage_status", v}).ok());
  }
  // By the second pass the row exists and has to be updated in place. Without a unique name there
  // would be two rows, and the last Next would find the second.
  auto st = db.Query("SELECT value FROM global_props WHERE name = 'storage_status'");
  ASSERT_TRUE(st.ok() && st->Next());
  EXPECT_EQ((*st)["value"].String(), "0");
  EXPECT_FALSE(st->Next());

  // A user's state document may be empty or not JSON at all.
  EXPECT_TRUE(db.Exec("UPDATE user_info SET ui_ancestor = ? WHERE ui_userid = ?", {"", "alice"}).ok());
  // A column of type JSON would refuse both of these values.
  EXPECT_TRUE(db.Exec("UPDATE user_info SET ui_ancestor = ? WHERE ui_userid = ?", {"{bad", "alice"}).ok());

  ASSERT_TRUE(db.Exec("INSERT INTO device_info (ip, mac_address) VALUES (?, ?)",
                      {"10.0.0.5", "08:00:27:aa:bb:cc"}).ok());
  // The same pair of address and MAC is refused. Both values are repeated, so this does not show
  // whether either one alone has to be unique.
  EXPECT_FALSE(db.Exec("INSERT INTO device_info (ip, mac_address) VALUES (?, ?)",
                       {"10.0.0.5", "08:00:27:aa:bb:cc"}).ok());
  ASSERT_TRUE(db.Exec("INSERT INTO orvo_allow_device (user_seq, device_seq) VALUES (1, 1)").ok());
  EXPECT_FALSE(db.Exec("INSERT INTO orvo_allow_device (user_seq, device_seq) VALUES (1, 1)").ok());

  // The insert leaves out process_hash, and default is a reserved word that needs its backquotes.
  ASSERT_TRUE(db.Exec("INSERT INTO smart_upgrade (type, version, package_name, real_file_path, `default`) "
                      "VALUES ('ORVO_LINUX', '2.1', 'p.deb', '/pkg/p.deb', 'Y')").ok());
  auto pkg = db.QueryCol(
      "SELECT package_name, process_hash FROM smart_upgrade WHERE `default` = 'Y' AND type = ?",
      {"ORVO_LINUX"});
  ASSERT_TRUE(pkg.ok() && pkg->valid());
  // This is how a package stored without a hash reads.
  EXPECT_EQ((*pkg)["process_hash"].String(), "");

  ASSERT_TRUE(db.Exec("INSERT INTO event_log (userid, ip, el_type, el_desc, regdate) "
                      "VALUES (?, ?, ?, ?, FROM_UNIXTIME(?))",
                      {"orvoserver", "127.0.0.1", "309", "{}", 1700000000}).ok());
  // The query has no filter, so it relies on this being the only event in the table.
  auto ev = db.QueryCol("SELECT regdate FROM event_log");
  // The time goes in as Unix seconds through FROM_UNIXTIME and must come back as the same number;
  // a time zone applied in one direction only would shift it.
  EXPECT_EQ((*ev)["regdate"].Int64(), 1700000000);
}

}  // namespace
}  // namespace dbschema
