/*
 * Runs the record-set layer against a real test database and checks what callers depend on: column
 * typing, bound arguments, row counts, transactions and pooling. Tests on the fixture get their
 * own TestDatabase without a schema, so each creates the table t it needs and reaches it through
 * db(). The XsqlNoServer tests use no fixture and cover what needs no running server: refused
 * calls, the connection text and failed opens. The process-wide handle is shared by tests of both
 * groups, so a test that opens it has to close it again.
 */
#include "lumet/database/xsql.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "testsupport/ports.h"
#include "testsupport/test_database.h"

namespace lumet::xsql {
namespace {

// Owns one TestDatabase per test. The tests all name their table t, which works only because no
// table is left over from the test before.
class XsqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = testsupport::TestDatabase::Create({.withSchema = false});
    // A fatal failure in SetUp makes gtest skip the test body, so db() is not reached with an
    // empty tdb_.
    ASSERT_TRUE(t.ok()) << t.message();
    tdb_ = std::move(t).value();
  }
  DB& db() { return tdb_->db(); }
  // For statements that are only preparation. The ASSERT leaves this helper, not the calling test,
  // so after a failure the test runs on and may report follow-up errors.
  void Exec(std::string_view sql, const Args& args = {}) {
    auto r = db().Exec(sql, args);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.message();
  }
  std::unique_ptr<testsupport::TestDatabase> tdb_;
};

// Turns a local wall-clock time into epoch seconds, so expected values hold in whatever time zone
// the tests run. struct tm counts years from 1900 and months from 0: 2024-03-05 becomes tm_year
// 124 and tm_mon 2.
int64_t LocalSeconds(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies on that date; 0 would
  // shift summer times by the saving in zones that have it.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// One column per database type: the type name the connector reports, the
// kind it maps to, and how a stored value renders as text.
TEST_F(XsqlTest, RecordsTypeEveryColumnAndRenderItAsText) {
  // The position in this table is the column name: entry 0 is c0, DECIMAL is c8, DATE c16 and
  // DATETIME c17. The checks after the loop use those names, so a new entry belongs at the end or
  // the names must be adjusted.
  struct Case {
    const char* decl;
    const char* value;  // SQL literal
    const char* type;
    ColumnKind kind;
    const char* text;
  } cases[] = {
      {"INT", "-42", "int", ColumnKind::Integer, "-42"},
      {"INT UNSIGNED", "42", "unsigned int", ColumnKind::Integer, "42"},
      {"BIGINT", "9223372036854775807", "bigint", ColumnKind::Integer, "9223372036854775807"},
      {"BIGINT UNSIGNED", "7", "unsigned bigint", ColumnKind::Integer, "7"},
      {"TINYINT(1)", "1", "tinyint", ColumnKind::Integer, "1"},
      {"BOOL", "0", "tinyint", ColumnKind::Integer, "0"},
      {"SMALLINT", "-300", "smallint", ColumnKind::Integer, "-300"},
      {"MEDIUMINT", "70000", "mediumint", ColumnKind::Integer, "70000"},
      {"DECIMAL(10,3)", "12.5", "decimal", ColumnKind::Float, "12.5"},
      {"DOUBLE", "0.1", "double", ColumnKind::Float, "0.1"},
      {"FLOAT", "0.5", "float", ColumnKind::Float, "0.5"},
      {"CHAR(5)", "'ab'", "char", ColumnKind::Text, "ab"},
      {"VARCHAR(20)", "'h\xc3\xa9llo'", "varchar", ColumnKind::Text, "h\xc3\xa9llo"},
      {"TEXT", "'some text'", "text", ColumnKind::Text, "some text"},
      {"LONGTEXT", "'long'", "text", ColumnKind::Text, "long"},
      {"ENUM('on','off')", "'off'", "char", ColumnKind::Text, "off"},
      {"DATE", "'2024-03-05'", "date", ColumnKind::Time, "2024-03-05 00:00:00 -00:00"},
      {"DATETIME", "'2024-03-05 14:07:09'", "datetime", ColumnKind::Time,
       "2024-03-05 14:07:09 -09:00"},
      // Outside the known lists: read as text.
      {"TIMESTAMP NULL", "'2024-03-05 14:07:09'", "timestamp", ColumnKind::Text,
       "2024-03-05 14:07:09"},
      {"TIME", "'12:34:56'", "time", ColumnKind::Text, "12:34:56"},
      {"YEAR", "2024", "year", ColumnKind::Text, "2024"},
      {"BLOB", "x'00ff41'", "blob", ColumnKind::Text, ""},  // checked below
      {"VARBINARY(8)", "'bin'", "varbinary", ColumnKind::Text, "bin"},
      {"JSON", "'{\"a\": 1}'", "text", ColumnKind::Text, "{\"a\": 1}"},
      {"BIT(8)", "b'101'", "bit", ColumnKind::Text, "\x05"},  // the raw byte
      {"INET6", "'::1'", "char", ColumnKind::Text, "::1"},
  };
  // The three statements grow in the same loop, which keeps their columns aligned. The first pass
  // adds "c0 INT" to the table, -42 to row 1 and NULL to row 2.
  std::string create = "CREATE TABLE t (id INT PRIMARY KEY";
  std::string insert = "INSERT INTO t VALUES (1";
  std::string nulls = "INSERT INTO t VALUES (2";
  int i = 0;
  for (const auto& c : cases) {
    create += fmt::format(", c{} {}", i++, c.decl);
    insert += fmt::format(", {}", c.value);
    nulls += ", NULL";
  }
  Exec(create + ")");
  Exec(insert + ")");
  Exec(nulls + ")");

  auto r = db().Query("SELECT * FROM t ORDER BY id");
  ASSERT_TRUE(r.ok()) << r.message();
  Records& rec = *r;
  ASSERT_TRUE(rec.Next());
  i = 0;
  for (const auto& c : cases) {
    // Column 0 is id, so case i sits at index i + 1.
    const Column& col = rec[static_cast<size_t>(i + 1)];
    SCOPED_TRACE(c.decl);
    EXPECT_EQ(col.typeName(), c.type);
    EXPECT_EQ(col.kind(), c.kind);
    EXPECT_TRUE(col.Valid());
    // The expected bytes start with a NUL, which a const char* comparison would take for the end,
    // so the length 3 is given. The literal is split because "\xffA" would be read as one longer
    // hex escape.
    if (std::string_view(c.decl) == "BLOB")
      EXPECT_EQ(col.String(), std::string("\0\xff" "A", 3));
    else
      EXPECT_EQ(col.String(), c.text);
    // Compares addresses: access by name and by index must give the same Column object, not just
    // equal values.
    EXPECT_EQ(&rec[fmt::format("c{}", i)], &col);
    ++i;
  }
  EXPECT_EQ(rec["c0"].Int64(), -42);
  // The stored 12.500 renders as "12.5" and loses its fraction as an integer.
  EXPECT_EQ(rec["c8"].Int64(), 12);  // decimal, truncated
  EXPECT_EQ(rec["c17"].Int64(), LocalSeconds(2024, 3, 5, 14, 7, 9));
  EXPECT_EQ(rec["c16"].Time(), TimePoint{std::chrono::seconds(LocalSeconds(2024, 3, 5, 0, 0, 0))});

  ASSERT_TRUE(rec.Next());
  // Starts at 1 because id is set in this row as well. A NULL keeps the neutral values "" and 0,
  // so only Valid() tells it from a stored empty text or zero.
  for (size_t k = 1; k < rec.size(); ++k) {
    SCOPED_TRACE(rec.colNames()[k]);
    EXPECT_FALSE(rec[k].Valid());
    EXPECT_EQ(rec[k].String(), "");
    EXPECT_EQ(rec[k].Int64(), 0);
  }
  EXPECT_FALSE(rec.Next());
  EXPECT_FALSE(rec["no_such_column"].Valid());
  EXPECT_FALSE(rec[999].Valid());
}

// Both values are longer than 65535 bytes, the limit of plain TEXT and BLOB, hence the LONG types.
TEST_F(XsqlTest, LongTextsAreReadWhole) {
  Exec("CREATE TABLE t (id INT, v LONGTEXT, b LONGBLOB)");
  std::string big(100000, 'x');
  // Every seventh byte gets a letter that depends on its position (0 a, 7 h, 14 o), so a piece
  // that is lost or moved shows up as a difference, which a plain run of x would hide.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  std::string bytes(70000, '\0');
  // As 31 is odd, each run of 256 bytes holds every byte value once, NUL included.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  Exec("INSERT INTO t VALUES (1, ?, ?), (2, 'short', ?)", {big, Bytes{bytes}, Bytes{""}});
  auto r = db().Query("SELECT v, b FROM t ORDER BY id");
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE(r->Next());
  EXPECT_EQ((*r)["v"].String(), big);
  EXPECT_EQ((*r)["b"].String(), bytes);
  ASSERT_TRUE(r->Next());
  EXPECT_EQ((*r)["v"].String(), "short");
  // An empty blob has to stay distinct from NULL: valid, with no bytes.
  EXPECT_TRUE((*r)["b"].Valid());
  EXPECT_EQ((*r)["b"].String(), "");
}

TEST_F(XsqlTest, QueryColReadsTheFirstRowOrNone) {
  Exec("CREATE TABLE t (id INT, name VARCHAR(10))");
  Exec("INSERT INTO t VALUES (1, 'one'), (2, 'two')");

  auto none = db().QueryCol("SELECT name FROM t WHERE id = ?", {99});
  ASSERT_TRUE(none.ok()) << none.message();
  // Finding no row is not an error: the status is ok and only valid() is false. The missing table
  // below is the opposite case, a failed status.
  EXPECT_FALSE(none->valid());
  EXPECT_FALSE(none->Next());

  auto one = db().QueryCol("SELECT name FROM t ORDER BY id");
  ASSERT_TRUE(one.ok()) << one.message();
  EXPECT_TRUE(one->valid());
  EXPECT_EQ((*one)["name"].String(), "one");
  EXPECT_FALSE(one->Next());  // closed after the first row

  auto bad = db().QueryCol("SELECT name FROM no_such_table");
  ASSERT_FALSE(bad.ok());
  // 1146 is the server's error number for a table that does not exist.
  EXPECT_NE(bad.message().find("1146"), std::string::npos) << bad.message();
  auto syntax = db().QueryCol("SELEKT 1");
  EXPECT_FALSE(syntax.ok());
}

TEST_F(XsqlTest, ExecCountsRowsAndChecksArguments) {
  Exec("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, v INT)");
  auto ins = db().Exec("INSERT INTO t (v) VALUES (?), (?), (?)", {1, 2, 2});
  ASSERT_TRUE(ins.ok()) << ins.message();
  EXPECT_EQ(ins->rowsAffected, 3);
  // For an insert of several rows the server reports the first generated id, so ids 1 to 3 give 1,
  // not 3.
  EXPECT_EQ(ins->lastInsertId, 1);
  // The table holds 1, 2, 2, so two rows change to 5. The next UPDATE matches the same two but
  // sets the value they already have.
  auto upd = db().Exec("UPDATE t SET v = ? WHERE v = ?", {5, 2});
  ASSERT_TRUE(upd.ok());
  EXPECT_EQ(upd->rowsAffected, 2);
  auto same = db().Exec("UPDATE t SET v = ? WHERE v = ?", {5, 5});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->rowsAffected, 0);  // matched but unchanged rows do not count

  // Two placeholders with one argument; the Query further down has the reverse, one argument and
  // no placeholder. Both must fail rather than run.
  auto few = db().Exec("UPDATE t SET v = ? WHERE id = ?", {1});
  ASSERT_FALSE(few.ok());
  EXPECT_EQ(few.message(), "sql: expected 2 arguments, got 1");
  auto many = db().Query("SELECT v FROM t", {1});
  EXPECT_FALSE(many.ok());
}

// Values travel as bound parameters: quotes, backslashes and NUL bytes reach
// the table unchanged and never change what the statement does.
TEST_F(XsqlTest, BoundValuesArriveUnchanged) {
  Exec("CREATE TABLE t (id INT, s VARCHAR(100), b VARBINARY(300))");
  // The explicit length keeps the part after the NUL: the text is 36 bytes, and without the count
  // the string would end at byte 31.
  const std::string tricky = std::string("it's \"quoted\" \\ back\\slash; -- \0 nul", 36);
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
  Exec("INSERT INTO t VALUES (1, ?, ?)", {tricky, Bytes{all}});
  Exec("INSERT INTO t VALUES (2, 'plain', NULL)");

  auto r = db().QueryCol("SELECT s, b FROM t WHERE s = ?", {tricky});
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE(r->valid());
  EXPECT_EQ((*r)["s"].String(), tricky);
  EXPECT_EQ((*r)["b"].String(), all);

  // Pasted into the statement, the first value would match both rows, the second the row 'plain',
  // and the third would leave the literal open. As bound data none of them equals a stored s, so
  // the statement succeeds and counts 0.
  for (const char* attack : {"x' OR '1'='1", "plain' -- ", "plain\\"}) {
    auto n = db().QueryCol("SELECT COUNT(*) AS n FROM t WHERE s = ?", {attack});
    ASSERT_TRUE(n.ok()) << n.message();
    EXPECT_EQ((*n)["n"].Int64(), 0) << attack;
  }
}

TEST_F(XsqlTest, ArgumentKindsRoundTrip) {
  Exec("CREATE TABLE t (i BIGINT NULL, d DOUBLE NULL, s TEXT NULL, dt DATETIME NULL)");
  // A whole number of seconds, because a plain DATETIME stores no fraction and the value is
  // compared for equality after the round trip.
  const TimePoint when{std::chrono::seconds(LocalSeconds(2023, 12, 31, 23, 59, 58))};
  Exec("INSERT INTO t VALUES (?, ?, ?, ?)", {int64_t{-5}, 2.25, "x", when});
  // Three ways to write a null argument, and a repeat of the first; all must arrive as NULL
  // whatever the column type.
  Exec("INSERT INTO t VALUES (?, ?, ?, ?)", {nullptr, Null{}, Value(), nullptr});
  Exec("INSERT INTO t VALUES (?, ?, ?, ?)", {true, 1.0f, std::string_view("sv"), when});
  auto r = db().Query("SELECT * FROM t");
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE(r->Next());
  EXPECT_EQ((*r)["i"].Int64(), -5);
  EXPECT_EQ((*r)["d"].String(), "2.25");
  EXPECT_EQ((*r)["dt"].Time(), when);
  EXPECT_EQ((*r)["dt"].String(), "2023-12-31 23:59:58 -58:00");
  ASSERT_TRUE(r->Next());
  for (const char* c : {"i", "d", "s", "dt"}) EXPECT_FALSE((*r)[c].Valid()) << c;
  ASSERT_TRUE(r->Next());
  EXPECT_EQ((*r)["i"].Int64(), 1);
  EXPECT_EQ((*r)["s"].String(), "sv");
}

TEST_F(XsqlTest, NestedQueriesWhileWalkingAResult) {
  Exec("CREATE TABLE t (id INT)");
  Exec("INSERT INTO t VALUES (1), (2), (3)");
  auto outer = db().Query("SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(outer.ok());
  int64_t sum = 0;
  // The inner counts for ids 1, 2 and 3 are 1, 2 and 3, which gives the sum of 6. The outer rows
  // are already in memory, so the inner statements cannot disturb them.
  while (outer->Next()) {
    auto inner = db().QueryCol("SELECT COUNT(*) AS n FROM t WHERE id <= ?", {(*outer)["id"].Int64()});
    ASSERT_TRUE(inner.ok()) << inner.message();
    sum += (*inner)["n"].Int64();
  }
  EXPECT_EQ(sum, 6);
  outer->Close();
  EXPECT_FALSE(outer->Next());
}

TEST_F(XsqlTest, TransactionsCommitOrRollBack) {
  // The engine is named because rollback needs a transactional one; a table in MyISAM would keep
  // the inserted row.
  Exec("CREATE TABLE t (id INT) ENGINE=InnoDB");
  // Counts through the shared handle, outside the open transaction. A failed query gives -1, which
  // no expected count equals.
  auto count = [&] {
    auto r = db().QueryCol("SELECT COUNT(*) AS n FROM t");
    return r.ok() ? (*r)["n"].Int64() : -1;
  };

  auto tx = db().Begin();
  ASSERT_TRUE(tx.ok()) << tx.message();
  EXPECT_EQ(tx->dbType(), 2);
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (?)", {1}).ok());
  auto inside = tx->QueryCol("SELECT COUNT(*) AS n FROM t");
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ((*inside)["n"].Int64(), 1);
  EXPECT_EQ(count(), 0);  // not visible outside before commit
  ASSERT_TRUE(tx->Rollback().ok());
  EXPECT_TRUE(tx->ended());
  EXPECT_EQ(count(), 0);
  // An ended transaction refuses further work instead of running it on the shared handle, where
  // the row would stay.
  EXPECT_FALSE(tx->Exec("INSERT INTO t VALUES (2)").ok());
  EXPECT_FALSE(tx->Commit().ok());

  auto tx2 = db().Begin();
  ASSERT_TRUE(tx2.ok());
  ASSERT_TRUE(tx2->Exec("INSERT INTO t VALUES (?)", {3}).ok());
  ASSERT_TRUE(tx2->Commit().ok());
  EXPECT_EQ(count(), 1);

  {  // dropped without an end: rolled back
    auto tx3 = db().Begin();
    ASSERT_TRUE(tx3.ok());
    ASSERT_TRUE(tx3->Exec("INSERT INTO t VALUES (4)").ok());
  }
  EXPECT_EQ(count(), 1);
}

TEST_F(XsqlTest, SharedHandleServesManyThreads) {
  PoolOptions opts;
  // Fewer connections than the eight threads, so threads have to wait for one to be returned.
  opts.maxOpen = 3;
  opts.openAttempts = 1;
  auto pooled = DB::Open(tdb_->info(), opts);
  ASSERT_TRUE(pooled.ok()) << pooled.message();
  Exec("CREATE TABLE t (id INT)");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Ids are t * 100 + i with i below 25, so thread 0 writes 0 to 24 and thread 7 writes 700 to
    // 724. No two threads share an id, each lookup must find exactly one row, and the total is 8 *
    // 25 = 200.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (!pooled->Exec("INSERT INTO t VALUES (?)", {t * 100 + i}).ok()) ++failures;
        auto r = pooled->QueryCol("SELECT COUNT(*) AS n FROM t WHERE id = ?", {t * 100 + i});
        if (!r.ok() || (*r)["n"].Int64() != 1) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto n = db().QueryCol("SELECT COUNT(*) AS n FROM t");
  EXPECT_EQ((*n)["n"].Int64(), 200);
}

// The error must come back through the Result of each call, including QueryCol, which Querier
// supplies rather than DB.
TEST(XsqlNoServer, DefaultHandleIsRefused) {
  DB none;
  EXPECT_EQ(none.dbType(), 0);
  EXPECT_EQ(none.Query("SELECT 1").message(), "Can't recognized the database interface");
  EXPECT_EQ(none.Exec("SELECT 1").message(), "Can't recognized the database interface");
  EXPECT_EQ(none.QueryCol("SELECT 1").message(), "Can't recognized the database interface");
  EXPECT_FALSE(none.Begin().ok());
}

TEST(XsqlNoServer, ConnectionTextMasksThePassword) {
  ConnInfo info{"orvo", "s3cret", "orvodb", "127.0.0.1", "3307"};
  EXPECT_EQ(ConnectionText(info), "orvo:****@tcp(127.0.0.1:3307)/orvodb?parseTime=true&loc=Local");
  EXPECT_EQ(ConnectionText(info, true),
            "orvo:s3cret@tcp(127.0.0.1:3307)/orvodb?parseTime=true&loc=Local");
}

// A port on which nothing listens.
std::string DeadPort() { return std::to_string(testsupport::FreePort()); }

TEST(XsqlNoServer, OpenRetriesSevenTimesThenGivesUp) {
  ConnInfo info{"orvo", "pw", "orvo", "127.0.0.1", DeadPort()};
  int pauses = 0;
  PoolOptions opts;
  // Replaces the default sleep of one second, so the six pauses cost no time and can be counted.
  opts.pause = [&] { ++pauses; };
  auto db = DB::Open(info, opts);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(pauses, 6);  // seven attempts
  EXPECT_TRUE(db.message().starts_with("fail to open database, Error 2002")) << db.message();

  EXPECT_FALSE(setDB(info, opts).ok());
  // The failed setDB must not leave a half-open handle behind.
  EXPECT_EQ(SharedDB().dbType(), 0);
}

TEST(XsqlNoServer, OpenRefusesABadPort) {
  ConnInfo info{"orvo", "pw", "orvo", "127.0.0.1", "70000"};
  PoolOptions opts;
  // With one attempt there is no pause, which would otherwise be the real sleep. Port 70000 is
  // above 65535, the highest TCP port.
  opts.openAttempts = 1;
  auto db = DB::Open(info, opts);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.message(), "fail to open database, invalid database port, 70000");
}

TEST_F(XsqlTest, SetDBOpensTheSharedHandle) {
  int pauses = 0;
  PoolOptions opts;
  opts.pause = [&] { ++pauses; };
  ASSERT_TRUE(setDB(tdb_->info(), opts).ok());
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(SharedDB().dbType(), 1);
  auto r = SharedDB().QueryCol("SELECT DATABASE() AS d");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ((*r)["d"].String(), tdb_->name());
  // The process-wide handle outlives this test, and OpenRetriesSevenTimesThenGivesUp expects to
  // find it at dbType 0.
  CloseDB();
  EXPECT_EQ(SharedDB().dbType(), 0);
}

}  // namespace
}  // namespace lumet::xsql
