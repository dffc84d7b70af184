// The shared handle keeps working across a restart of the database server.
// The server here is a private one, so the other tests keep theirs.
#include <gtest/gtest.h>

#include <thread>

#include "lumet/database/xsql.h"
#include "testsupport/test_database.h"

namespace lumet::xsql {
namespace {

TEST(PoolRestart, ReconnectsAfterTheServerRestarts) {
  testsupport::PrivateServer server(testsupport::BuildStateDir("restart-server"));
  ASSERT_TRUE(server.Start().ok());
  auto settings = server.Settings();
  ASSERT_TRUE(settings.ok()) << settings.message();
  auto tdb = testsupport::TestDatabase::Create({.withSchema = false, .server = &*settings});
  ASSERT_TRUE(tdb.ok()) << tdb.message();

  PoolOptions opts;
  opts.maxIdle = 4;
  opts.openAttempts = 1;
  auto opened = DB::Open((*tdb)->info(), opts);
  ASSERT_TRUE(opened.ok()) << opened.message();
  DB db = *opened;
  ASSERT_TRUE(db.Exec("CREATE TABLE t (id INT)").ok());

  // Several idle connections, all of which the restart breaks.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { (void)db.Exec("INSERT INTO t VALUES (?)", {i}); });
  for (auto& t : threads) t.join();

  ASSERT_TRUE(server.Stop().ok());
  auto down = db.QueryCol("SELECT COUNT(*) AS n FROM t");
  EXPECT_FALSE(down.ok());

  ASSERT_TRUE(server.Start().ok());
  for (int i = 0; i < 6; ++i) {
    auto up = db.QueryCol("SELECT COUNT(*) AS n FROM t");
    ASSERT_TRUE(up.ok()) << "call " << i << ": " << up.message();
    EXPECT_EQ((*up)["n"].Int64(), 4);
  }

  // A restart while connections sit idle, with no failed call in between.
  threads.clear();
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { (void)db.QueryCol("SELECT SLEEP(0.05)"); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(server.Stop().ok());
  ASSERT_TRUE(server.Start().ok());
  auto ins = db.Exec("INSERT INTO t VALUES (?)", {9});
  ASSERT_TRUE(ins.ok()) << ins.message();
  auto tx = db.Begin();
  ASSERT_TRUE(tx.ok()) << tx.message();
  ASSERT_TRUE(tx->Commit().ok());
}

}  // namespace
}  // namespace lumet::xsql
