/*
 * Splits the built-in schema text into single statements and runs them in order on a given
 * connection. The split works on lines and does not parse SQL, so the layout of the text matters.
 */
#include "dbschema/dbschema.h"

#include <sstream>

#include "lumet/strings.h"

namespace dbschema {

extern const char* const kSchemaSQL;  // schema_sql.cpp, generated from schema.sql

std::string_view SchemaSQL() { return kSchemaSQL; }

std::vector<std::string> Statements() {
  std::vector<std::string> out;
  std::istringstream in{std::string(SchemaSQL())};
  std::string line, current;
  while (std::getline(in, line)) {
    std::string t = lumet::Trim(line);
    // Only lines that begin with "--" are dropped; a comment behind SQL stays in the statement.
    if (t.empty() || t.starts_with("--")) continue;
    if (!current.empty()) current += '\n';
    // A ";" ends a statement only as the last character of a trimmed line.
    if (t.ends_with(";")) {
      current += t.substr(0, t.size() - 1);
      out.push_back(std::move(current));
      // A moved-from string has no specified content, and the next line tests it for being empty.
      current.clear();
    } else {
      current += t;
    }
  }
  // Keeps a last statement that has no closing ";".
  if (!lumet::Trim(current).empty()) out.push_back(current);
  return out;
}

lumet::Status Create(lumet::xsql::Querier& db) {
  for (const std::string& st : Statements()) {
    // Statements that ran before a failure are not undone here.
    auto r = db.Exec(st);
    if (!r.ok()) return r.status().Wrap("fail to create database schema");
  }
  return lumet::Status::OK();
}

const std::vector<std::string>& TableNames() {
  static const std::vector<std::string> names = {
      "global_props",   "user_info", "device_info",  "orvo_allow_device",
      "orvo_allow_app", "event_log", "smart_upgrade"};
  return names;
}

}  // namespace dbschema
