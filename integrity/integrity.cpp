/*
 * Checks the installed files against a digest registered in the database. The listed files found
 * in the configuration and program directories are hashed into one SHA-256 value, which is
 * compared with the global_props row named after this host's MAC address. The digest depends on
 * the order of files and directories, so the registered value must come from the same sequence.
 * Failures travel up as a Status, while a mismatch is a normal result with valid set to false.
 */
#include "integrity/integrity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "crypto/openssl_util.h"
#include "lumet/log.h"
#include "util/hex.h"

namespace integrity {

namespace fs = std::filesystem;
using lumet::Result;
using lumet::Status;

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The listed files directly in dir, by ascending name; directories skipped.
Status AppendInstalled(const std::string& dir, std::vector<std::string>* out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Status::Errorf("fail to read directory {}, {}", dir, ec.message());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Status::Errorf("fail to read directory {}, {}", dir, ec.message());
    std::error_code typeEc;
    // A failed type query has its own error code and yields false, so the entry stays in the list
    // and the loop's ec is untouched.
    if (it->is_directory(typeEc)) continue;
    names.push_back(it->path().filename().string());
  }
  // A failed increment leaves the end iterator, which ends the loop at once; this test keeps a
  // partial listing from passing as a complete one.
  if (ec) return Status::Errorf("fail to read directory {}, {}", dir, ec.message());
  // Directory order is unspecified; without the sort the same files could give different digests.
  std::sort(names.begin(), names.end());
  const auto& wanted = InstalledFileNames();
  for (const auto& n : names)
    if (std::find(wanted.begin(), wanted.end(), n) != wanted.end())
      out->push_back((fs::path(dir) / n).string());
  return Status::OK();
}

}  // namespace

// A listed file that is absent from a directory is no error, it just adds nothing to the digest.
// The order here has no effect, since AppendInstalled follows the sorted directory names.
const std::vector<std::string>& InstalledFileNames() {
  static const std::vector<std::string> names = {
      "orvoserver",     "monitor",    "orvoserver.conf", "libcrypto.so.3",
      "libssl.so.3",    "server.crt", "server.key",      "lockpolicy.xml",
      "resource.xml",   "ts-orvo-2-event-email-template.html",
  };
  return names;
}

// One context runs through all files, so the result is the hash of their contents joined in list
// order: files holding "ab" and "c" give the SHA-256 of "abc". An empty list gives the hash of
// empty input.
Result<std::string> SHA256Files(const std::vector<std::string>& files) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return Status::Errorf("fail to create new sha256 hash, {}", crypto::SslError());
  std::vector<char> buf(kReadPiece);
  for (const auto& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Status::Errorf("fail to build SHA256 of file[{}], {}", f, std::strerror(errno));
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first because close may overwrite errno before the message is built.
        int err = errno;
        ::close(fd);
        return Status::Errorf("fail to copy file to SHA256 buf, file[{}], {}", f, std::strerror(err));
      }
      if (n == 0) break;
      EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
    return Status::Errorf("fail to sum sha356, {}", crypto::SslError());
  return util::HexEncode(std::string(reinterpret_cast<char*>(md), len));
}

// Configuration files come before program files. If both arguments name the same directory, its
// files are listed and hashed twice.
Result<Hashed> HashFiles(const std::string& configDir, const std::string& programDir) {
  Hashed h;
  for (const auto& dir : {configDir, programDir})
    if (Status st = AppendInstalled(dir, &h.files); !st.ok()) return st;
  auto digest = SHA256Files(h.files);
  if (!digest.ok()) return digest.status();
  h.digest = std::move(*digest);
  return h;
}

// Taking the smallest address makes the choice independent of the order in which interfaces are
// reported. On failure or with no address the result is empty, and PropertyName then yields the
// bare prefix.
std::string MacAddr(const util::HwAddrSource& source) {
  auto macs = util::MacAddrs(source);
  if (!macs.ok() || macs->empty()) return "";
  return *std::min_element(macs->begin(), macs->end());
}

std::string PropertyName(const std::string& macAddr) { return kPropertyPrefix + macAddr; }

Result<Outcome> Check(const std::string& configDir, const std::string& programDir,
                      lumet::xsql::Querier& db,
                      const std::function<void(const std::string&)>& errorLog,
                      const util::HwAddrSource& hwAddrs) {
  auto h = HashFiles(configDir, programDir);
  if (!h.ok()) return h.status().Wrap("fail to check integrity");
  auto r = db.QueryCol("select value from global_props where name = ?",
                       {PropertyName(MacAddr(hwAddrs))});
  if (!r.ok()) return r.status().Wrap("fail to check integrity");
  // A host with no registered row gets an error, not a mismatch.
  if (!r->valid()) return Status::Error("fail to check integrity, no rows");
  std::string registered = (*r)["value"].String();
  // Only the file list is moved out of h; the digest is still needed for the log line below.
  Outcome out{h->digest == registered, std::move(h->files)};
  if (!out.valid) errorLog(fmt::format("invalid integrity, hash={} regi={}", h->digest, registered));
  return out;
}

// {"a", "b"} becomes "[a b]" and an empty list "[]".
std::string ListText(const std::vector<std::string>& files) {
  std::string s = "[";
  for (size_t i = 0; i < files.size(); ++i) s += (i ? " " : "") + files[i];
  return s + "]";
}

// The outcome is only logged and the caller is told nothing. A mismatch leaves two entries:
// Check's error line with both digests and the warning with the file list.
void integrityCheck(const std::string& configDir, lumet::xsql::Querier& db,
                    const std::string& programPath, const util::HwAddrSource& hwAddrs) {
  std::string program = programPath;
  if (program.empty()) {
    std::error_code ec;
    program = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) {
      lumet::Critical("fail to get executable path, {}", ec.message());
      return;
    }
  }
  std::string programDir = fs::path(program).parent_path().string();
  // A bare program name such as "orvoserver" has an empty parent path, which stands for the
  // current directory.
  auto r = Check(configDir, programDir.empty() ? "." : programDir, db,
                 [](const std::string& line) { lumet::Error("{}", line); }, hwAddrs);
  if (!r.ok()) {
    lumet::Warn("{}", r.message());
  } else if (r->valid) {
    lumet::Info("valid integrity, {}", ListText(r->files));
  } else {
    lumet::Warn("invalid integrity, {}", ListText(r->files));
  }
}

}  // namespace integrity
