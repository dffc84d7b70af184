// Test data and a server wired to a test database: users with salted
// passwords, devices, device rights and application rules; events go to the
// real event log (mail stays off unless a test enables it).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lumet/database/xsql.h"
#include "orvoserver/events.h"
#include "orvoserver/server.h"
#include "orvoserver/users.h"
#include "testsupport/test_database.h"

namespace orvo::testing {

// Inserts an account whose password digest uses a fresh random salt.
int64_t AddUser(lumet::xsql::Querier& db, const std::string& id, const std::string& password,
                const std::string& name = "");
int64_t AddDevice(lumet::xsql::Querier& db, const std::string& ip, const std::string& mac);
void AllowDevice(lumet::xsql::Querier& db, int64_t userSeq, int64_t deviceSeq);
void AddRule(lumet::xsql::Querier& db, int64_t deviceSeq, const std::string& app,
             const std::string& hash, const std::string& folder, const std::string& mode,
             const std::string& active = "true");

// One event_log row.
struct EventRow {
  std::string userid, ip, type, desc;
  int64_t regdate = 0;
};
// Every event_log row, oldest first.
lumet::Result<std::vector<EventRow>> EventRows(lumet::xsql::Querier& db);
// The codes in event_log, oldest first.
std::vector<std::string> EventCodes(lumet::xsql::Querier& db);
// The detail JSON texts of the events with this code, oldest first.
std::vector<std::string> EventDetails(lumet::xsql::Querier& db, const std::string& code);

// A Server on a fresh test database with accounts and events set up.
struct ServerFixture {
  ServerFixture();
  ~ServerFixture();
  bool ok() const { return db != nullptr; }

  std::unique_ptr<testsupport::TestDatabase> db;
  lumet::FakeClock clock = lumet::FakeClock::AtUnix(1800000000);
  Server server;
  std::unique_ptr<EventLog> events;
  std::unique_ptr<Accounts> accounts;
};

}  // namespace orvo::testing
