/*
 * Gives tests a database of their own on a MariaDB server. Settings come from a file in the
 * server's state folder; Create uses them to open an administrative connection, make a uniquely
 * named database and open a second connection to it, and the destructor drops that database again.
 * A test that needs a whole server runs one through the mariadb script, with its own folder, and
 * the server is stopped on destruction if its start succeeded.
 */
#include "testsupport/test_database.h"

#include "testsupport/secrets.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "dbschema/dbschema.h"

namespace testsupport {

namespace {

// Inside single quotes the shell treats only the quote itself as special, so each one closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

lumet::xsql::PoolOptions QuickOpen() {
  lumet::xsql::PoolOptions o;
  o.openAttempts = 1;
  o.maxIdle = 2;
  return o;
}

}  // namespace

lumet::xsql::ConnInfo ServerSettings::Conn(const std::string& database) const {
  lumet::xsql::ConnInfo c;
  c.ID = user;
  c.PW = password;
  // Connections here are all described through this method, so the password is noted before it is
  // used.
  NoteSecret(password, "db-password");
  c.DB = database;
  c.IP = host;
  c.Port = port;
  return c;
}

lumet::Result<ServerSettings> ReadSettings(const std::string& stateDir) {
  const std::string path = stateDir + "/settings.env";
  std::ifstream in(path);
  if (!in) return lumet::Status::Errorf("no test database settings in {}; is the mariadb fixture up?", path);
  std::map<std::string, std::string> kv;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // Splits at the first equals sign, so a value may contain more of them. Lines without one are
    // skipped, and a repeated key keeps its last value.
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  ServerSettings s;
  s.host = kv["ORVO_DB_HOST"];
  s.port = kv["ORVO_DB_PORT"];
  s.user = kv["ORVO_DB_USER"];
  s.password = kv["ORVO_DB_PASSWORD"];
  s.name = kv["ORVO_DB_NAME"];
  s.testPrefix = kv["ORVO_DB_TEST_PREFIX"];
  s.socket = kv["ORVO_MARIADB_SOCKET"];
  s.dir = kv["ORVO_MARIADB_DIR"];
  // A missing key reads as an empty string. Host, password, socket and folder may be empty; these
  // four may not.
  if (s.port.empty() || s.user.empty() || s.name.empty() || s.testPrefix.empty())
    return lumet::Status::Errorf("incomplete test database settings in {}", path);
  return s;
}

std::string FixtureStateDir() {
  if (const char* d = std::getenv("ORVO_TEST_MARIADB_DIR"); d && *d) return d;
  return ORVO_TEST_MARIADB_DIR;
}

lumet::Result<ServerSettings> FixtureSettings() { return ReadSettings(FixtureStateDir()); }

std::string MariadbScript() { return std::string(ORVO_SOURCE_DIR) + "/scripts/mariadb"; }

std::string BuildStateDir(const std::string& name) {
  std::string dir = std::string(ORVO_TEST_STATE_ROOT) + "/" + name;
  std::filesystem::create_directories(dir);
  return dir;
}

lumet::Result<std::unique_ptr<TestDatabase>> TestDatabase::Create(Options options) {
  // Declared outside the if because options.server may point to it until the function returns.
  ServerSettings fixture;
  if (!options.server) {
    auto s = FixtureSettings();
    if (!s.ok()) return s.status();
    fixture = *s;
    options.server = &fixture;
  }
  const ServerSettings& server = *options.server;

  static std::atomic<int> counter{0};
  std::random_device rd;
  // The pid separates processes and the counter separates calls within one; the random part avoids
  // leftovers from an earlier process with the same pid. Prefix t_, pid 123 and a first call could
  // give t_123_1_00ab3f.
  std::string name = fmt::format("{}{}_{}_{:06x}", server.testPrefix, getpid(), ++counter,
                                 rd() & 0xffffff);

  std::unique_ptr<TestDatabase> t(new TestDatabase());
  auto admin = lumet::xsql::DB::Open(server.Conn(server.name), QuickOpen());
  if (!admin.ok()) return admin.status().Wrap("fail to reach the test server");
  t->admin_ = *admin;
  auto made = t->admin_.Exec(fmt::format(
      "CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin", name));
  // info_ is still empty here, so a failed CREATE drops nothing, not even an existing database of
  // that name.
  if (!made.ok()) return made.status().Wrap("fail to create test database");
  t->info_ = server.Conn(name);  // from here on the destructor drops it
  auto db = lumet::xsql::DB::Open(t->info_, QuickOpen());
  if (!db.ok()) return db.status().Wrap("fail to open test database");
  t->db_ = *db;
  if (options.withSchema) {
    lumet::Status s = dbschema::Create(t->db_);
    // Returning destroys t, which drops the database with its partial schema.
    if (!s.ok()) return s;
  }
  return t;
}

TestDatabase::~TestDatabase() {
  db_.Close();
  if (!info_.DB.empty()) (void)admin_.Exec(fmt::format("DROP DATABASE IF EXISTS `{}`", info_.DB));
  admin_.Close();
}

lumet::Status PrivateServer::Run(const char* command) {
  // The shell opens script.log before it runs the script, so the folder must already exist.
  std::filesystem::create_directories(dir_);
  std::string cmd = fmt::format("ORVO_MARIADB_PORT=auto {} {} {} >>{} 2>&1",
                                ShellQuote(MariadbScript()), command, ShellQuote(dir_),
                                ShellQuote(dir_ + "/script.log"));
  // system returns a wait status, so a script that exits with 1 is reported as 256.
  int rc = std::system(cmd.c_str());
  if (rc != 0)
    return lumet::Status::Errorf("scripts/mariadb {} failed ({}), see {}/script.log", command, rc, dir_);
  return lumet::Status::OK();
}

lumet::Status PrivateServer::Start() {
  lumet::Status s = Run("start");
  if (s.ok()) started_ = true;
  return s;
}

lumet::Status PrivateServer::Stop() { return Run("stop"); }

PrivateServer::~PrivateServer() {
  if (started_) (void)Stop();
}

}  // namespace testsupport
