// prepare: builds INSERT and UPDATE statements over a variable set of columns.
//
//   lumet::prepare::Stmt st(db);
//   st.Set("hash", hash).Set("mode", mode).SetLiteral("moddate", "now()");
//   auto r = st.Update("orvo_allow_app", "seq = ?", {seq});
//
// Column names and literal SQL texts come from program code and go into the
// statement text (names backquoted); every value is a bound parameter. Insert
// runs "INSERT INTO t (`a`,`b`) VALUES (?,now())" and Update runs
// "UPDATE t SET `a` = ?,`b` = now() WHERE <condition>" with the plain values
// followed by the condition's arguments. Columns go in name order. Both
// calls empty the builder and return the result of Exec. A column name with
// a backquote or a NUL byte is refused. Not thread-safe; one builder per use.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lumet/database/xsql.h"

namespace lumet::prepare {

using xsql::Args;
using xsql::ExecResult;
using xsql::Querier;
using xsql::Value;

class Stmt {
 public:
  explicit Stmt(Querier& db) : db_(&db) {}

  // A column whose value is bound.
  Stmt& Set(std::string column, Value value);
  // A column whose value is SQL text, such as "now()".
  Stmt& SetLiteral(std::string column, std::string sql);

  Result<ExecResult> Insert(std::string_view table);
  Result<ExecResult> Update(std::string_view table, std::string_view condition = {},
                            const Args& conditionArgs = {});

  // The statement text and arguments Insert or Update would run (tests).
  std::string InsertText(std::string_view table, Args* args) const;
  std::string UpdateText(std::string_view table, std::string_view condition, Args* args) const;

 private:
  Status CheckNames() const;
  void Reset();

  Querier* db_;
  std::map<std::string, Value> values_;
  std::map<std::string, bool> literal_;  // column -> value is SQL text
};

}  // namespace lumet::prepare
