/*
 * Checks how stored settings are loaded, converted and overridden, using a test database that
 * already has the global_props table. The usual path is to write a row with Row, load it with Init
 * into a fresh Props and read it back through a typed reader. Only the last test uses the
 * process-wide set, whose values stay after it; the others keep their own Props and so do not
 * affect one another.
 */
#include "lumet/globalprops/globalprops.h"

#include <gtest/gtest.h>

#include <thread>

#include "testsupport/test_database.h"

namespace lumet::globalprops {
namespace {

class GlobalPropsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = testsupport::TestDatabase::Create();
    ASSERT_TRUE(t.ok()) << t.message();
    tdb_ = std::move(t).value();
  }
  // Inserts or overwrites, because the loops store one name again and again and the schema already
  // seeds some names.
  void Row(const char* name, const xsql::Value& value) {
    auto r = tdb_->db().Exec(
        "INSERT INTO global_props (name, value) VALUES (?, ?) "
        "ON DUPLICATE KEY UPDATE value = VALUES(value)",
        {name, value});
    ASSERT_TRUE(r.ok()) << r.message();
  }
  // Loads a single row and reads it back through a fresh Props.
  std::unique_ptr<Props> LoadOne(const char* name, const xsql::Value& value) {
    Row(name, value);
    auto p = std::make_unique<Props>();
    Status s = p->Init(tdb_->db());
    // EXPECT rather than ASSERT, since an ASSERT returns without a value and LoadOne has to return
    // the Props.
    EXPECT_TRUE(s.ok()) << s.message();
    return p;
  }
  std::unique_ptr<testsupport::TestDatabase> tdb_;
};

TEST_F(GlobalPropsTest, IntegersFallBackToTheDefault) {
  // Only whole decimal numbers are taken. The leading blank in " 3", the fraction in "3.5" and the
  // twenty nines, which exceed the 64-bit maximum of 9223372036854775807, all give the default 5,
  // as does NULL, which loads as empty text.
  struct Case {
    xsql::Value stored;
    int64_t want;
  } cases[] = {{"abc", 5}, {"", 5}, {"0", 0}, {"3", 3}, {"-7", -7}, {" 3", 5}, {"3.5", 5},
               {"99999999999999999999", 5}, {nullptr, 5}};
  for (const auto& c : cases) {
    auto p = LoadOne("max_login_fail_cnt", c.stored);
    EXPECT_EQ(p->Int64Ex("max_login_fail_cnt", 5), c.want)
        << (c.stored.isNull() ? "NULL" : c.stored.asText());
  }
  Props p;
  ASSERT_TRUE(p.Init(tdb_->db()).ok());
  EXPECT_EQ(p.Int64Ex("login_fail_wait_sec", 300), 300);  // no row
}

TEST_F(GlobalPropsTest, BoolsAcceptOnlyTheKnownSpellings) {
  // Known spellings are paired with the opposite default, so falling back cannot pass for parsing:
  // "1" with false must give true. For unknown ones such as "tRuE" the wanted result is the
  // default itself.
  struct Case {
    const char* stored;
    bool dflt;
    bool want;
  } cases[] = {{"yes", false, false}, {"yes", true, true},   {"", true, true},
               {"1", false, true},    {"t", false, true},    {"TRUE", false, true},
               {"True", false, true}, {"0", true, false},    {"F", true, false},
               {"false", true, false}, {"tRuE", false, false}, {"2", true, true}};
  for (const auto& c : cases) {
    auto p = LoadOne("file_encryption", c.stored);
    EXPECT_EQ(p->BoolEx("file_encryption", c.dflt), c.want) << c.stored << " dflt " << c.dflt;
  }
}

TEST_F(GlobalPropsTest, StringsKeepAStoredEmptyValue) {
  Row("TOTP_id", "orvo-admin");
  Row("protect_switch", "");
  Props p;
  ASSERT_TRUE(p.Init(tdb_->db()).ok());
  EXPECT_EQ(p.StringEx("TOTP_id", "x"), "orvo-admin");
  EXPECT_EQ(p.StringEx("protect_switch", "off"), "");      // present, empty
  EXPECT_EQ(p.StringEx("file_encryption_key", "d"), "");   // seeded by the schema
  EXPECT_EQ(p.StringEx("TOTP_key", "none"), "none");       // absent
  EXPECT_EQ(p.StringEx("totp_id", "none"), "none");        // names are exact
}

TEST_F(GlobalPropsTest, SetChangesMemoryOnlyUntilTheNextInit) {
  Props p;
  ASSERT_TRUE(p.Init(tdb_->db()).ok());
  p.Set("file_encryption_key", "ab12");
  p.SetBool("file_encryption", true);
  p.Flush();
  EXPECT_EQ(p.StringEx("file_encryption_key", ""), "ab12");
  EXPECT_EQ(p.StringEx("file_encryption", ""), "true");
  EXPECT_TRUE(p.BoolEx("file_encryption", false));
  p.SetBool("file_encryption", false);
  EXPECT_EQ(p.StringEx("file_encryption", ""), "false");

  // Reads the table directly: it still has the seeded empty value although memory holds "ab12".
  auto row = tdb_->db().QueryCol("SELECT value FROM global_props WHERE name = 'file_encryption_key'");
  ASSERT_TRUE(row.ok() && row->valid());
  EXPECT_EQ((*row)["value"].String(), "");

  // Init replaces the whole map. The key goes back to its stored "", and file_encryption, which
  // was set in memory only and has no row, disappears, so its default is returned.
  ASSERT_TRUE(p.Init(tdb_->db()).ok());
  EXPECT_EQ(p.StringEx("file_encryption_key", "x"), "");
  EXPECT_EQ(p.StringEx("file_encryption", "gone"), "gone");
}

TEST_F(GlobalPropsTest, InitFailsWithoutTheTable) {
  ASSERT_TRUE(tdb_->db().Exec("DROP TABLE global_props").ok());
  Props p;
  // Set before the failing load, to show that the old values survive it.
  p.Set("kept", "1");
  Status s = p.Init(tdb_->db());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("global_props"), std::string::npos) << s.message();
  EXPECT_EQ(p.StringEx("kept", ""), "1");  // a failed load changes nothing
}

TEST_F(GlobalPropsTest, ProcessWideSetAndConcurrentReaders) {
  Row("tr_session_timeout", "600");
  ASSERT_TRUE(Init(tdb_->db()).ok());
  EXPECT_EQ(Int64Ex("tr_session_timeout", 0), 600);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread writes its own counter while reading a shared name, so the map grows under
    // concurrent readers. The last write of each thread is 999, whatever the interleaving.
    threads.emplace_back([t] {
      for (int i = 0; i < 1000; ++i) {
        Set("counter_" + std::to_string(t), std::to_string(i));
        (void)Int64Ex("tr_session_timeout", 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(Int64Ex("counter_" + std::to_string(t), 0), 999);
}

}  // namespace
}  // namespace lumet::globalprops
