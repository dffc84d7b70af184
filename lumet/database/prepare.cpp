/*
 * Collects columns in a name-ordered map and turns them into one statement plus its arguments. The
 * text builders walk that map once, writing a placeholder and pushing a value in the same step, so
 * the two orders match. Insert and Update check the names, build, empty the builder and only then
 * run the statement.
 */
#include "lumet/database/prepare.h"

#include <fmt/format.h>

namespace lumet::prepare {

Stmt& Stmt::Set(std::string column, Value value) {
  // The last call for a column wins. Without this erase, a value set after a literal would be
  // spliced in as SQL.
  literal_.erase(column);
  values_[std::move(column)] = std::move(value);
  return *this;
}

Stmt& Stmt::SetLiteral(std::string column, std::string sql) {
  literal_[column] = true;
  values_[std::move(column)] = Value(std::move(sql));
  return *this;
}

Status Stmt::CheckNames() const {
  for (const auto& [name, v] : values_) {
    // The explicit length 2 keeps the NUL in the search set; a plain C string would end after the
    // backquote.
    if (name.empty() || name.find_first_of(std::string_view("`\0", 2)) != std::string::npos)
      return Status::Errorf("invalid column name, {}", name);
  }
  return Status::OK();
}

void Stmt::Reset() {
  values_.clear();
  literal_.clear();
}

std::string Stmt::InsertText(std::string_view table, Args* args) const {
  std::string names, marks;
  for (const auto& [name, v] : values_) {
    if (!names.empty()) {
      names += ',';
      marks += ',';
    }
    names += fmt::format("`{}`", name);
    if (literal_.count(name)) {
      marks += v.asText();
    } else {
      marks += '?';
      args->push_back(v);
    }
  }
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", table, names, marks);
}

std::string Stmt::UpdateText(std::string_view table, std::string_view condition,
                             Args* args) const {
  std::string sets;
  for (const auto& [name, v] : values_) {
    if (!sets.empty()) sets += ',';
    if (literal_.count(name)) {
      sets += fmt::format("`{}` = {}", name, v.asText());
    } else {
      sets += fmt::format("`{}` = ?", name);
      args->push_back(v);
    }
  }
  std::string sql = fmt::format("UPDATE {} SET {}", table, sets);
  if (!condition.empty()) sql += fmt::format(" WHERE {}", condition);
  return sql;
}

Result<ExecResult> Stmt::Insert(std::string_view table) {
  // The verdict is held until after Reset, so a refused call empties the builder too and its text
  // never reaches Exec.
  Status names = CheckNames();
  Args args;
  std::string sql = InsertText(table, &args);
  Reset();
  if (!names.ok()) return names;
  return db_->Exec(sql, args);
}

Result<ExecResult> Stmt::Update(std::string_view table, std::string_view condition,
                                const Args& conditionArgs) {
  Status names = CheckNames();
  Args args;
  std::string sql = UpdateText(table, condition, &args);
  // The condition's placeholders stand after those of SET, so its arguments must come last.
  args.insert(args.end(), conditionArgs.begin(), conditionArgs.end());
  Reset();
  if (!names.ok()) return names;
  return db_->Exec(sql, args);
}

}  // namespace lumet::prepare
