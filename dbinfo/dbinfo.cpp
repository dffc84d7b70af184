/*
 * Reads and writes a name=value file of database connection settings whose values are encrypted
 * and hex-coded with a DEK. Both directions walk the kSettings table, which ties each file name to
 * an environment variable, a DBInfo field and an optional default. When reading, the environment
 * wins over the file, and the file over the default.
 */
#include "dbinfo/dbinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "lumet/strings.h"

namespace dbinfo {

using lumet::Result;
using lumet::Status;

namespace {

struct Setting {
  const char* name;
  const char* env;
  std::string DBInfo::*field;
  const char* dflt;  // null: empty
};

const Setting kSettings[] = {
    {"id", "DB_USER", &DBInfo::ID, nullptr},   {"pw", "DB_PASSWORD", &DBInfo::PW, nullptr},
    {"db", "DB_NAME", &DBInfo::DB, nullptr},   {"ip", "DB_IP", &DBInfo::IP, kDefaultIP},
    {"port", "DB_PORT", &DBInfo::Port, kDefaultPort},
};

// A variable that is set but empty counts as unset.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

Result<DBInfo> DecryptWithDEK(const std::string& path, const endec::DEK& key) {
  std::ifstream in(path);
  if (!in) return Status::Errorf("fail to open cfg, file={}, {}", path, std::strerror(errno));
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    // A line needs exactly one '='; one like a=b=c is reported on stdout and skipped, without
    // failing the load.
    if (eq == std::string::npos || line.find('=', eq + 1) != std::string::npos) {
      std::printf("invalid format: %s\n", line.c_str());
      std::fflush(stdout);
      continue;
    }
    // When a name is repeated, the last line wins.
    values[lumet::Trim(line.substr(0, eq))] = lumet::Trim(line.substr(eq + 1));
  }
  if (in.bad()) return Status::Errorf("fail to open cfg, file={}, read error", path);

  DBInfo info;
  for (const Setting& s : kSettings) {
    std::string& out = info.*s.field;
    // Environment values are taken as plain text and never decrypted, and the file's value for
    // that name is not even looked at.
    if (const char* v = Env(s.env)) {
      out = v;
      continue;
    }
    auto it = values.find(s.name);
    if (it == values.end() || it->second.empty()) {
      out = s.dflt ? s.dflt : "";
      continue;
    }
    auto clear = key.DecryptHex(it->second);
    if (!clear.ok())
      return Status::Errorf("fail to decrypt {} in {}, {}", s.name, path, clear.message());
    out = std::move(*clear);
  }
  key.Clear();
  return info;
}

Status EncryptWithDEK(const std::string& path, const DBInfo& info, const endec::DEK& key) {
  std::string text;
  for (const Setting& s : kSettings) {
    const std::string& v = info.*s.field;
    // An empty field with a default is left out, so reading the file back yields the default.
    if (v.empty() && s.dflt) continue;
    auto hex = key.EncryptHex(v);
    if (!hex.ok()) return hex.status().Wrap("fail to encrypt " + std::string(s.name));
    text += fmt::format("{}={}\n", s.name, *hex);
  }
  // Written beside the target and then renamed over it, so a reader finds either the old file or
  // the complete new one. The process id keeps two processes from sharing a temporary file.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Errorf("fail to write {}, {}", tmp, std::strerror(errno));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  // Saved before close and unlink, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // If the write succeeded, the failure came from rename, so its errno is the one to report.
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return Status::Errorf("fail to write {}, {}", path, std::strerror(err));
  }
  return Status::OK();
}

}  // namespace dbinfo
