/*
 * Fills a test database with users, devices and rules, reads event_log back, and wires a Server to
 * such a database. The helpers work on whichever Querier they are given, so they need no
 * ServerFixture. The fixture's constructor builds the parts in order of dependence and stores
 * plain pointers to them in the Server, so they live exactly as long as the fixture.
 */
#include "orvoserver/testing/fixtures.h"

#include "testsupport/secrets.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "crypto/openssl_util.h"
#include "util/hex.h"

namespace orvo::testing {


int64_t AddUser(lumet::xsql::Querier& db, const std::string& id, const std::string& password,
                const std::string& name) {
  testsupport::NoteSecret(password, "password");
  std::string salt(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), 16);
  // The digest is taken over the 16 raw salt bytes, while the column holds their Base64 text, so a
  // password check has to decode the salt before hashing.
  auto r = db.Exec(
      "insert into user_info (ui_userid, ui_name, salt, ui_passwd) values (?, ?, ?, ?)",
      {id, name.empty() ? id + " name" : name, crypto::Base64Encode(salt),
       util::HexEncode(sha256WithLoop(salt, password))});
  // A failed insert gives -1, which the caller has to check before using it as a user_seq.
  return r.ok() ? r->lastInsertId : -1;
}

int64_t AddDevice(lumet::xsql::Querier& db, const std::string& ip, const std::string& mac) {
  auto r = db.Exec("insert into device_info (ip, mac_address) values (?, ?)", {ip, mac});
  return r.ok() ? r->lastInsertId : -1;
}

void AllowDevice(lumet::xsql::Querier& db, int64_t userSeq, int64_t deviceSeq) {
  (void)db.Exec("insert into orvo_allow_device (user_seq, device_seq) values (?, ?)",
                {userSeq, deviceSeq});
}

void AddRule(lumet::xsql::Querier& db, int64_t deviceSeq, const std::string& app,
             const std::string& hash, const std::string& folder, const std::string& mode,
             const std::string& active) {
  (void)db.Exec(
      "insert into orvo_allow_app (device_seq, app_path, hash, folder, mode, active)"
      " values (?, ?, ?, ?, ?, ?)",
      {deviceSeq, app, hash, folder, mode, active});
}

lumet::Result<std::vector<EventRow>> EventRows(lumet::xsql::Querier& db) {
  auto r = db.Query("SELECT userid, ip, el_type, el_desc, regdate FROM event_log ORDER BY seq");
  // Unlike EventCodes and EventDetails, which return an empty list when the query fails, this
  // passes the failure on.
  if (!r.ok()) return r.status();
  std::vector<EventRow> out;
  while (r->Next())
    out.push_back({(*r)["userid"].String(), (*r)["ip"].String(), (*r)["el_type"].String(),
                   (*r)["el_desc"].String(), (*r)["regdate"].Int64()});
  return out;
}

std::vector<std::string> EventCodes(lumet::xsql::Querier& db) {
  std::vector<std::string> out;
  auto r = db.Query("select el_type from event_log order by seq");
  while (r.ok() && r->Next()) out.push_back((*r)[0].String());
  return out;
}

std::vector<std::string> EventDetails(lumet::xsql::Querier& db, const std::string& code) {
  std::vector<std::string> out;
  auto r = db.Query("select el_desc from event_log where el_type = ? order by seq", {code});
  while (r.ok() && r->Next()) out.push_back((*r)[0].String());
  return out;
}

ServerFixture::ServerFixture() {
  auto t = testsupport::TestDatabase::Create();
  // Leaves db null and the server unwired; a test must check ok() before using the other members.
  if (!t.ok()) return;
  db = std::move(t.value());
  server.clock = &clock;
  server.hq.setClock(clock);
  server.db = &db->db();
  // EventLog gets the server once its clock and database are set, and Accounts comes after it
  // because it takes a reference to the event log.
  events = std::make_unique<EventLog>(server);
  server.events = events.get();
  accounts = std::make_unique<Accounts>(db->db(), *events, clock);
  server.accounts = accounts.get();
  server.getUserName = [this](const std::string& id) { return accounts->getUserName(id); };
  server.cfg.box_orvo.mode = "secu";
}

// Members go in reverse order of declaration: accounts and events first, the database last, so
// nothing outlives what it points to.
ServerFixture::~ServerFixture() = default;

}  // namespace orvo::testing
