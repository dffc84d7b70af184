// dbschema: the tables of orvoserver (schema.sql), for `orvoadmin init-db`
// and for tests that need a fresh database.
//
// Create runs every statement of the schema in order; it is idempotent
// (CREATE TABLE IF NOT EXISTS, INSERT IGNORE) and stops at the first failure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lumet/database/xsql.h"
#include "lumet/status.h"

namespace dbschema {

// The whole schema file as text.
std::string_view SchemaSQL();
// Its statements, comments dropped, without the closing ";".
std::vector<std::string> Statements();
// Creates whatever of the schema is missing in the connected database.
lumet::Status Create(lumet::xsql::Querier& db);

// Tables the schema creates, in creation order.
const std::vector<std::string>& TableNames();

}  // namespace dbschema
