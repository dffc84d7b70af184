#include "lumet/database/prepare.h"

#include <gtest/gtest.h>

#include "testsupport/test_database.h"

namespace lumet::prepare {
namespace {

// Keeps the last statement and counts Exec calls, so a test can tell a refused statement from one
// that was sent.
class NoDB : public Querier {
 public:
  Result<xsql::Records> Query(std::string_view, const Args&) override {
    return Status::Error("unused");
  }
  Result<ExecResult> Exec(std::string_view sql, const Args& args) override {
    ++calls;
    lastSql = sql;
    lastArgs = args;
    return ExecResult{1, 0};
  }
  int calls = 0;
  std::string lastSql;
  Args lastArgs;
};

TEST(PrepareText, InsertAndUpdateForms) {
  NoDB db;
  Stmt st(db);
  st.Set("mode", "rw").Set("device_seq", 7).SetLiteral("moddate", "now()");
  Args args;
  // Columns come out in name order, not in the order of the Set calls; the arguments below follow
  // the same order.
  EXPECT_EQ(st.InsertText("orvo_allow_app", &args),
            "INSERT INTO orvo_allow_app (`device_seq`,`moddate`,`mode`) VALUES (?,now(),?)");
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0].asInt(), 7);
  EXPECT_EQ(args[1].asText(), "rw");  // literal columns take no argument

  args.clear();
  EXPECT_EQ(st.UpdateText("orvo_allow_app", "seq = ?", &args),
            "UPDATE orvo_allow_app SET `device_seq` = ?,`moddate` = now(),`mode` = ? WHERE seq = ?");
  args.clear();
  EXPECT_EQ(st.UpdateText("orvo_allow_app", "", &args),
            "UPDATE orvo_allow_app SET `device_seq` = ?,`moddate` = now(),`mode` = ?");
}

TEST(PrepareText, CallsEmptyTheBuilderAndRefuseBadNames) {
  NoDB db;
  Stmt st(db);
  // The second call turns a into a literal, so only b is bound: the arguments are 2, then 9 for
  // the condition.
  st.Set("a", 1).SetLiteral("a", "now()").Set("b", 2);
  ASSERT_TRUE(st.Update("t", "id = ?", {9}).ok());
  EXPECT_EQ(db.lastSql, "UPDATE t SET `a` = now(),`b` = ? WHERE id = ?");
  ASSERT_EQ(db.lastArgs.size(), 2u);
  EXPECT_EQ(db.lastArgs[0].asInt(), 2);
  EXPECT_EQ(db.lastArgs[1].asInt(), 9);

  // The Update above emptied the builder, so this Insert has no columns left.
  ASSERT_TRUE(st.Insert("t").ok());
  EXPECT_EQ(db.lastSql, "INSERT INTO t () VALUES ()");

  // Unchecked, this name would close its backquotes and add an assignment of its own.
  st.Set("x` = 1, `y", 1);
  auto bad = st.Update("t");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "invalid column name, x` = 1, `y");
  // Counts the earlier Update and Insert; the refused Update did not reach Exec.
  EXPECT_EQ(db.calls, 2);
  ASSERT_TRUE(st.Set("c", 3).Insert("t").ok());  // the refused column is gone
  EXPECT_EQ(db.lastSql, "INSERT INTO t (`c`) VALUES (?)");
}

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = testsupport::TestDatabase::Create({.withSchema = false});
    ASSERT_TRUE(t.ok()) << t.message();
    tdb_ = std::move(t).value();
    ASSERT_TRUE(db()
                    .Exec("CREATE TABLE app (seq INT AUTO_INCREMENT PRIMARY KEY, "
                          "`default` CHAR(1), path VARCHAR(50), n INT, moddate DATETIME)")
                    .ok());
  }
  xsql::DB& db() { return tdb_->db(); }
  std::unique_ptr<testsupport::TestDatabase> tdb_;
};

TEST_F(PrepareTest, InsertPlainAndLiteralColumns) {
  Stmt st(db());
  // The column name is a reserved word that works only when quoted, and the path holds a backslash
  // and a quote that must arrive unchanged.
  auto r = st.Set("default", "Y").Set("path", "C:\\it's").Set("n", 1).SetLiteral("moddate", "now()")
               .Insert("app");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->rowsAffected, 1);
  // Relies on SetUp having just created the table, so numbering starts at 1.
  EXPECT_EQ(r->lastInsertId, 1);
  auto row = db().QueryCol("SELECT * FROM app WHERE seq = ?", {r->lastInsertId});
  ASSERT_TRUE(row.ok() && row->valid());
  EXPECT_EQ((*row)["default"].String(), "Y");
  EXPECT_EQ((*row)["path"].String(), "C:\\it's");
  EXPECT_EQ((*row)["n"].Int64(), 1);
  EXPECT_TRUE((*row)["moddate"].Valid());
}

TEST_F(PrepareTest, UpdateWithAndWithoutCondition) {
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(Stmt(db()).Set("path", "p").Set("n", i).Insert("app").ok());

  Stmt st(db());
  auto one = st.Set("path", "changed").SetLiteral("moddate", "now()").Update("app", "n = ?", {2});
  ASSERT_TRUE(one.ok()) << one.message();
  EXPECT_EQ(one->rowsAffected, 1);
  auto changed = db().QueryCol("SELECT COUNT(*) AS c FROM app WHERE path = 'changed' AND moddate IS NOT NULL");
  EXPECT_EQ((*changed)["c"].Int64(), 1);

  // Without a condition every row is updated. The new value 0 differs from the stored 1 to 3, so
  // all three count as affected.
  auto all = st.Set("n", 0).Update("app");
  ASSERT_TRUE(all.ok()) << all.message();
  EXPECT_EQ(all->rowsAffected, 3);
  auto path = db().QueryCol("SELECT COUNT(*) AS c FROM app WHERE path = 'changed'");
  EXPECT_EQ((*path)["c"].Int64(), 1);  // the first update's columns were not kept
}

}  // namespace
}  // namespace lumet::prepare
