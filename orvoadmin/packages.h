// packages: the client installation packages the server hands out, rows of
// smart_upgrade, one per (platform, version); the row marked default is the
// one a platform's clients get.
//
// Each operation runs on the database it is given with bound parameters;
// inputs are checked before anything is written. Stateless.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lumet/database/xsql.h"
#include "lumet/status.h"

namespace orvoadmin {

struct Package {
  int64_t seq = 0;
  std::string type;     // "ORVO_LINUX" or "ORVO_WINDOW"
  std::string version;  // clients of this version are up to date
  std::string name;     // file name the client saves it under
  std::string hash;     // handed to clients; the file's SHA-256 unless given
  std::string path;     // absolute path of the file on the server
  bool isDefault = false;
};

// Adds the package, replacing the row of the same type and version. The
// file must be a regular file; its path is made absolute, the name defaults
// to its last element and the hash to its SHA-256 (lower-case hex). With
// makeDefault it becomes the one default of its type. Answers the row.
lumet::Result<Package> AddPackage(lumet::xsql::DB& db, Package p, bool makeDefault);

// Every package, by type and then version.
lumet::Result<std::vector<Package>> ListPackages(lumet::xsql::Querier& db);

// Lower-case hex SHA-256 of a file's contents.
lumet::Result<std::string> FileSha256(const std::string& path);

}  // namespace orvoadmin
