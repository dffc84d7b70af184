// Conn: one MariaDB connection (internal to lumet/database).
//
// A Conn runs one statement at a time; the pool hands it to one caller at a
// time. Statements are prepared and their values bound; the whole result is
// copied into Records before Run returns.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lumet/database/xsql.h"

struct st_mysql;

namespace lumet::xsql {

struct DbError {
  Status status;
  bool lost = false;      // the connection is gone (server restarted or down)
  bool executed = false;  // the statement may have reached the server
};

class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Connect(const ConnInfo& info, const PoolOptions& opts);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement with bound arguments. rows, when given, receives the
  // result set (empty when the statement has none).
  bool Run(std::string_view sql, const Args& args, Records* rows, ExecResult* res, DbError* err);
  // A fixed statement without values (START TRANSACTION, COMMIT, ROLLBACK).
  bool Simple(std::string_view sql, DbError* err);

 private:
  explicit Conn(st_mysql* m) : mysql_(m) {}
  st_mysql* mysql_;
};

// The lower-cased type name of a result column as the connector describes it
// ("varchar", "text", "blob", "unsigned int", "datetime", "timestamp").
std::string TypeNameOf(int fieldType, unsigned flags, unsigned charsetnr);

}  // namespace lumet::xsql
