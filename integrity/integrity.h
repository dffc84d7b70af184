// The integrity check of the installed server files.
//
// One SHA-256 runs over the installed files found by exact name, first in
// the configuration directory, then in the program's directory (each in
// ascending name order, directories skipped; one directory given twice is
// hashed twice). The result is compared with the digest registered for this
// machine in global_props under "hash_server_files_" + MacAddr(). The
// installation registers it (orvoadmin integrity-register uses HashFiles,
// so both sides hash the same list the same way).
//
// Everything here only reads files and one row; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lumet/database/xsql.h"
#include "lumet/status.h"
#include "util/mac.h"

namespace integrity {

inline constexpr const char* kPropertyPrefix = "hash_server_files_";
inline constexpr size_t kReadPiece = 1048576;

// The names of the installed files that take part.
const std::vector<std::string>& InstalledFileNames();

// One SHA-256 over the contents of the files in order, as 64 lower-case hex
// digits; the digest of no data for an empty list.
lumet::Result<std::string> SHA256Files(const std::vector<std::string>& files);

struct Hashed {
  std::string digest;
  std::vector<std::string> files;  // full paths, in hashing order
};
lumet::Result<Hashed> HashFiles(const std::string& configDir, const std::string& programDir);

// The smallest hardware address text of this machine; empty when none.
std::string MacAddr(const util::HwAddrSource& source = util::DefaultHwAddrs());
// The global property that holds this machine's registered digest.
std::string PropertyName(const std::string& macAddr);

struct Outcome {
  bool valid = false;
  std::vector<std::string> files;
};
// Hashes and compares; a difference is reported through errorLog as
// "invalid integrity, hash=%s regi=%s". Errors: "fail to check integrity, %s".
lumet::Result<Outcome> Check(const std::string& configDir, const std::string& programDir,
                             lumet::xsql::Querier& db,
                             const std::function<void(const std::string&)>& errorLog,
                             const util::HwAddrSource& hwAddrs = util::DefaultHwAddrs());

// The whole check with its log lines: the configuration directory and the
// directory of programPath (empty: the running program).
void integrityCheck(const std::string& configDir, lumet::xsql::Querier& db,
                    const std::string& programPath = "",
                    const util::HwAddrSource& hwAddrs = util::DefaultHwAddrs());

// "[a b c]": a file list as the log lines show it.
std::string ListText(const std::vector<std::string>& files);

}  // namespace integrity
