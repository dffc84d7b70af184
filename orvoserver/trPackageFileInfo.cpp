/*
 * Tells a client which package it can fetch, going from the session to the database row to the
 * file on disk. The session gives the platform for the query and the version to compare; name and
 * hash come from the row, but the size is measured on the file itself. The request's session ID is
 * received and not consulted.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "orvoserver/packages.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// PF01: name, hash and size of the client package for this client's
// platform, unless the client already runs its version.
class trPackageFileInfo : public sessionbase {
 public:
  varText sessionID;
  varText hash, filename;
  varInt32 fileSizeHigh, fileSizeLow;

  void setVars() override {
    request(sessionID);
    reply(hash, filename, fileSizeHigh, fileSizeLow);
  }

  bool process(session& s) override {
    auto r = s.server().db->QueryCol(
        "select package_name, process_hash, real_file_path, version from smart_upgrade "
        "where `default` = 'Y' and type = ? limit 1",
        {PackagePlatform(s.deviceType)});
    if (!r.ok() || !r->valid()) {
      std::string why = r.ok() ? kNoRows : r.message();
      s.Info("fail to get package path, {}\n", why);
      return fail(s, "fail to get package path, {}", why);
    }
    // Plain string equality: "3.0" and "3.0.0" count as different versions, and the client is then
    // offered the row.
    if ((*r)["version"].String() == s.clientVersion) {
      s.Info("already up-to-date version");
      return fail(s, "already up-to-date version");
    }
    filename.v = (*r)["package_name"].String();
    hash.v = (*r)["process_hash"].String();
    const std::string path = (*r)["real_file_path"].String();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      std::string err = std::strerror(errno);
      s.Info("trPackageFileInfo os.Stat({}) {}\n", path, err);
      return fail(s, "{}", err);
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    // The reply has only signed 32-bit fields, so the halves keep their bit patterns. A file of 3
    // GiB gives high 0 and low -1073741824, and the reader must take low as unsigned.
    fileSizeHigh.v = static_cast<int32_t>(static_cast<uint32_t>(size >> 32));
    fileSizeLow.v = static_cast<int32_t>(static_cast<uint32_t>(size));
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrPackageFileInfo() { return std::make_unique<trPackageFileInfo>(); }

}  // namespace orvo
