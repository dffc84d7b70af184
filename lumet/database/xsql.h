// xsql: the record-set layer over MariaDB Connector/C.
//
// Every statement is prepared on the server and its values travel as bound
// parameters ('?'); statement texts come from program code only.
//
// Querier is the seam the rest of the product depends on: Query, QueryCol and
// Exec. DB is its implementation: either the shared handle (dbType 1, a pool
// of connections) or an open transaction (dbType 2, one connection until
// Commit or Rollback). A default DB (dbType 0) refuses every call with
// "Can't recognized the database interface".
//
// The shared handle is safe for concurrent use by any number of threads: each
// call takes a connection from the pool and returns it before it returns.
// After a restart of the server a call whose connection turns out to be lost
// before its statement ran is retried once on a fresh connection. A
// transaction DB belongs to one thread at a time.
//
// Records hold the whole result, read when Query returns; Next walks it and
// Close frees it. Nothing stays checked out of the pool while a caller walks
// a result, so nested queries are safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumet/database/column.h"
#include "lumet/database/value.h"
#include "lumet/status.h"

namespace lumet::xsql {

// Connection settings, the fields of a dbinfo file (all text).
struct ConnInfo {
  std::string ID;  // user
  std::string PW;  // password
  std::string DB;  // database; empty connects without one
  std::string IP = "127.0.0.1";
  std::string Port = "3306";
};

// "user:password@tcp(ip:port)/db?parseTime=true&loc=Local", with the password
// shown as "****" unless showPassword.
std::string ConnectionText(const ConnInfo& info, bool showPassword = false);

class Records {
 public:
  Records() = default;

  // QueryCol: a first row was found (its values are in the columns).
  bool valid() const { return valid_; }
  // Advances to the next row; false at the end or when there is no result.
  bool Next();
  // Frees the result; Next is false afterwards.
  void Close();

  size_t size() const { return cols_.size(); }
  const std::vector<std::string>& colNames() const { return names_; }
  // Columns of the current row, by index or by name. An unknown name or an
  // index out of range gives a NULL text column.
  const Column& operator[](size_t i) const;
  const Column& operator[](std::string_view name) const;
  bool Has(std::string_view name) const;
  // Rows left after the current one.
  size_t remaining() const { return rows_.size() - next_; }

 private:
  friend class ResultBuilder;
  friend class Querier;
  bool valid_ = false;
  std::vector<std::string> names_;
  std::map<std::string, size_t, std::less<>> colNames_;
  std::vector<Column> cols_;
  std::vector<std::vector<Column>> rows_;
  size_t next_ = 0;
};

struct ExecResult {
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;
};

class Querier {
 public:
  virtual ~Querier() = default;
  // The result positioned before its first row.
  virtual Result<Records> Query(std::string_view sql, const Args& args = {}) = 0;
  // Rows affected (changed rows for an UPDATE) and the last insert id.
  virtual Result<ExecResult> Exec(std::string_view sql, const Args& args = {}) = 0;
  // The result with its first row already read (valid() tells whether there
  // was one) and closed. A failed statement gives the error.
  Result<Records> QueryCol(std::string_view sql, const Args& args = {});
};

struct PoolOptions {
  int maxOpen = 32;               // connections open at once; callers wait beyond
  int maxIdle = 4;                // connections kept for reuse
  int connectTimeoutSec = 10;
  int waitTimeoutSec = 30;        // longest wait for a free connection
  // Open: attempts before giving up, and what runs between two of them.
  int openAttempts = 7;
  std::function<void()> pause;    // default: sleep one second
};

class Pool;
class Tx;

class DB final : public Querier {
 public:
  DB() = default;

  // Opens the shared handle and proves it with one connection, retrying as
  // setDB describes.
  static Result<DB> Open(const ConnInfo& info, PoolOptions options = {});

  int dbType() const { return tx_ ? 2 : pool_ ? 1 : 0; }
  // A transaction that was committed or rolled back.
  bool ended() const;

  Result<Records> Query(std::string_view sql, const Args& args = {}) override;
  Result<ExecResult> Exec(std::string_view sql, const Args& args = {}) override;

  // A transaction on one connection of this handle.
  Result<DB> Begin();
  Status Commit();
  Status Rollback();

  // Closes the handle's idle connections and refuses new calls (dbType 1).
  void Close();

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Tx> tx_;
};

// Opens the process-wide handle: logs the connection text at trace level
// (password masked) and opens it; a failed attempt logs "Can't connect with
// Database, we will wait little time to be connected", pauses and tries
// again; after the last attempt it logs "Can't connect with Database while 5
// times" at critical level and returns the error.
Status setDB(const ConnInfo& info, PoolOptions options = {});
// The process-wide handle (a dbType 0 DB before setDB).
DB& SharedDB();
void CloseDB();

}  // namespace lumet::xsql
