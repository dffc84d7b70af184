// testsupport: helpers for tests that run against the test MariaDB server.
//
// The CTest fixture "mariadb" (see CMakeLists.txt) starts one private server
// per build tree before the tests that name it and stops it after them; its
// settings are written to <state dir>/settings.env. TestDatabase creates a
// uniquely named database on that server, loads the schema into it and drops
// it again, so tests can run in parallel without sharing rows.
//
//   auto t = testsupport::TestDatabase::Create();
//   ASSERT_TRUE(t.ok()) << t.message();
//   lumet::xsql::DB& db = (*t)->db();
//
// PrivateServer starts a second server in its own state folder, for tests
// that must stop and start a server without disturbing the others.
#pragma once

#include <memory>
#include <string>

#include "lumet/database/xsql.h"
#include "lumet/status.h"

namespace testsupport {

struct ServerSettings {
  std::string host, port, user, password, name, testPrefix, socket, dir;
  // Connection settings for a database on this server (empty: none).
  lumet::xsql::ConnInfo Conn(const std::string& database) const;
};

// The settings of a server started by scripts/mariadb in that state folder.
lumet::Result<ServerSettings> ReadSettings(const std::string& stateDir);
// The fixture's state folder: $ORVO_TEST_MARIADB_DIR, else the build tree's.
std::string FixtureStateDir();
lumet::Result<ServerSettings> FixtureSettings();
// scripts/mariadb of this source tree.
std::string MariadbScript();
// A folder in the build tree for a test's own files (created).
std::string BuildStateDir(const std::string& name);

class TestDatabase {
 public:
  struct Options {
    bool withSchema = true;
    // The server; default: the fixture's.
    const ServerSettings* server = nullptr;
  };
  static lumet::Result<std::unique_ptr<TestDatabase>> Create(Options options);
  static lumet::Result<std::unique_ptr<TestDatabase>> Create() { return Create(Options{}); }
  ~TestDatabase();

  lumet::xsql::DB& db() { return db_; }
  // Settings that reach this database (the product account).
  const lumet::xsql::ConnInfo& info() const { return info_; }
  const std::string& name() const { return info_.DB; }

 private:
  TestDatabase() = default;
  lumet::xsql::DB admin_;  // on the product database; creates and drops
  lumet::xsql::DB db_;
  lumet::xsql::ConnInfo info_;
};

class PrivateServer {
 public:
  // stateDir is created when missing; the data folder is kept between runs.
  explicit PrivateServer(std::string stateDir) : dir_(std::move(stateDir)) {}
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  lumet::Status Start();
  lumet::Status Stop();
  lumet::Result<ServerSettings> Settings() const { return ReadSettings(dir_); }
  const std::string& dir() const { return dir_; }

 private:
  lumet::Status Run(const char* command);
  std::string dir_;
  bool started_ = false;
};

}  // namespace testsupport
