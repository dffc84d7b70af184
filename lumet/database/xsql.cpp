/*
 * Routes each statement of a DB handle: to its transaction if it has one, else to its pool, else
 * to an "unrecognized" error. Pool statements may be tried twice, while a transaction stays on one
 * connection and is never replayed. Copies of a handle share the pool, and a Tx holds it too, so
 * it lives as long as its last user. The shared handle starts out empty, so setDB must succeed
 * before statements through SharedDB can work.
 */
#include "lumet/database/xsql.h"

#include <fmt/format.h>

#include <thread>

#include "lumet/database/conn.h"
#include "lumet/database/pool.h"
#include "lumet/log.h"

namespace lumet::xsql {

namespace {

constexpr const char* kUnknownInterface = "Can't recognized the database interface";

Status Unrecognized() {
  Critical("{}", kUnknownInterface);
  return Status::Error(kUnknownInterface);
}

// Gives lookups of a missing column something to refer to, so operator[] can return a reference in
// every case.
const Column& NullColumn() {
  static const Column c;
  return c;
}

// Runs one statement on the pool; a connection found lost before the
// statement reached the server is replaced and the statement tried once more.
template <class Fn>
Status RunPooled(Pool& pool, Fn&& run) {
  for (int attempt = 0;; ++attempt) {
    auto c = pool.Acquire(attempt > 0);
    if (!c.ok()) return c.status();
    DbError err;
    if (run(**c, &err)) {
      pool.Release(std::move(*c), true);
      return Status::OK();
    }
    pool.Release(std::move(*c), !err.lost);
    if (!err.lost) return err.status;
    pool.DropIdle();
    // Retries only if the statement was not yet executed. A connection lost during prepare leads
    // to a second try on a fresh one; one lost during execute does not, as an INSERT might then be
    // applied twice.
    if (err.executed || attempt > 0) return err.status;
  }
}

}  // namespace

// One connection held from Begin to Commit or Rollback.
class Tx {
 public:
  Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  // After Commit or Rollback conn_ is null, so End returns its error at once and nothing is sent.
  ~Tx() { End("ROLLBACK"); }

  template <class Fn>
  Status Run(Fn&& run) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!conn_) return Status::Error("sql: transaction has already been committed or rolled back");
    DbError err;
    if (run(*conn_, &err)) return Status::OK();
    // Remembered until End, so that this connection is not put back among the idle ones.
    if (err.lost) lost_ = true;
    return err.status;
  }

  Status End(std::string_view sql) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!conn_) return Status::Error("sql: transaction has already been committed or rolled back");
    DbError err;
    bool ok = conn_->Simple(sql, &err);
    // Moving conn_ out is what marks the transaction as ended, even if the COMMIT failed; a second
    // End is then refused.
    pool_->Release(std::move(conn_), ok && !lost_);
    return ok ? Status::OK() : err.status;
  }

  bool ended() {
    std::lock_guard<std::mutex> lock(mu_);
    return !conn_;
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::mutex mu_;  // guards conn_, lost_
  std::unique_ptr<Conn> conn_;
  bool lost_ = false;
};

std::string ConnectionText(const ConnInfo& info, bool showPassword) {
  return fmt::format("{}:{}@tcp({}:{})/{}?parseTime=true&loc=Local", info.ID,
                     showPassword ? info.PW : "****", info.IP, info.Port, info.DB);
}

bool Records::Next() {
  if (next_ >= rows_.size()) return false;
  // Moves the row out of the list, so the rows can be walked only once.
  cols_ = std::move(rows_[next_++]);
  return true;
}

void Records::Close() {
  rows_.clear();
  rows_.shrink_to_fit();
  next_ = 0;
}

const Column& Records::operator[](size_t i) const {
  return i < cols_.size() ? cols_[i] : NullColumn();
}

const Column& Records::operator[](std::string_view name) const {
  auto it = colNames_.find(name);
  return it == colNames_.end() ? NullColumn() : (*this)[it->second];
}

bool Records::Has(std::string_view name) const { return colNames_.count(name) > 0; }

Result<Records> Querier::QueryCol(std::string_view sql, const Args& args) {
  auto r = Query(sql, args);
  if (!r.ok()) return r;
  Records rec = std::move(r).value();
  // Takes the first row into cols_ and then drops the rest. With no rows valid_ is false, while
  // the column names stay.
  rec.valid_ = rec.Next();
  rec.Close();
  return rec;
}

Result<DB> DB::Open(const ConnInfo& info, PoolOptions options) {
  if (!options.pause) options.pause = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  const std::string text = ConnectionText(info);
  Trace("{}", text);
  auto pool = std::make_shared<Pool>(info, options);
  Status last;
  for (int attempt = 1;; ++attempt) {
    // Asks for a fresh connection to prove that the server can be reached, then offers it to the
    // pool for the first statement.
    auto c = pool->Acquire(true);
    if (c.ok()) {
      pool->Release(std::move(*c), true);
      DB db;
      db.pool_ = std::move(pool);
      return db;
    }
    last = c.status();
    // With openAttempts = 3 there are three tries and two pauses; a value of 0 or less still gives
    // one try.
    if (attempt >= options.openAttempts) break;
    Infoln("Can't connect with Database, we will wait little time to be connected", text,
           last.message());
    options.pause();
  }
  Critical("Can't connect with Database while 5 times");
  return last.Wrap("fail to open database");
}

bool DB::ended() const { return tx_ && tx_->ended(); }

Result<Records> DB::Query(std::string_view sql, const Args& args) {
  Records rec;
  auto run = [&](Conn& c, DbError* err) {
    // Run appends to the Records it gets, so each attempt starts from an empty one.
    rec = Records();
    return c.Run(sql, args, &rec, nullptr, err);
  };
  Status s = tx_ ? tx_->Run(run) : pool_ ? RunPooled(*pool_, run) : Unrecognized();
  if (!s.ok()) return s;
  return rec;
}

Result<ExecResult> DB::Exec(std::string_view sql, const Args& args) {
  ExecResult res;
  auto run = [&](Conn& c, DbError* err) { return c.Run(sql, args, nullptr, &res, err); };
  Status s = tx_ ? tx_->Run(run) : pool_ ? RunPooled(*pool_, run) : Unrecognized();
  if (!s.ok()) return s;
  return res;
}

Result<DB> DB::Begin() {
  if (tx_) return Status::Error("sql: a transaction cannot begin another");
  if (!pool_) return Unrecognized();
  // Like RunPooled, but the connection stays with the transaction.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Retrying is harmless here, since no statement of the transaction has run yet. A second loss
    // ends the loop with the error below.
    auto c = pool_->Acquire(attempt > 0);
    if (!c.ok()) return c.status();
    DbError err;
    if ((*c)->Simple("START TRANSACTION", &err)) {
      DB tx;
      tx.pool_ = pool_;
      tx.tx_ = std::make_shared<Tx>(pool_, std::move(*c));
      return tx;
    }
    pool_->Release(std::move(*c), !err.lost);
    if (!err.lost) return err.status;
    pool_->DropIdle();
  }
  return Status::Error("fail to begin transaction, connection lost");
}

Status DB::Commit() { return tx_ ? tx_->End("COMMIT") : Unrecognized(); }
Status DB::Rollback() { return tx_ ? tx_->End("ROLLBACK") : Unrecognized(); }

void DB::Close() {
  // Closing a transaction's handle only rolls it back; the pool stays open for the other handles.
  if (tx_) {
    tx_->End("ROLLBACK");
    return;
  }
  if (pool_) pool_->Close();
}

namespace {
DB& Shared() {
  static DB db;
  return db;
}
}  // namespace

Status setDB(const ConnInfo& info, PoolOptions options) {
  auto db = DB::Open(info, std::move(options));
  if (!db.ok()) return db.status();
  Shared() = std::move(db).value();
  return Status::OK();
}

DB& SharedDB() { return Shared(); }

void CloseDB() {
  Shared().Close();
  // An empty handle takes its place, so later statements get the "unrecognized" error instead of a
  // closed pool.
  Shared() = DB();
}

}  // namespace lumet::xsql
