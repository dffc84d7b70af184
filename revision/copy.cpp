/*
 * Builds a copy under a temporary name, or with no name at all, and renames it into place last.
 * PlaceCopy sends symbolic links to CopyLink and everything else to CopyFile, which refuses what
 * is not a regular file. Both end in Settle, which needs a finished entry with a temporary name in
 * the target directory. CopyFile works in the order create, fill, flush, name, rename, and an
 * empty tempName there means the new file has no directory entry yet.
 */
#include "revision/copy.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "orvoserver/beneath.h"
#include "util/run.h"

namespace orvo::revision {

namespace {

lumet::Status Errno(const char* what, int err) {
  return lumet::Status::Sys(err, fmt::format("{}, {}", what, std::strerror(err)));
}

// ".orvo-rev." and eight hex digits: unique within the process, and short
// enough that the name's extension marks it as no copy.
std::string TempName() {
  // The random start makes a clash with names left by an earlier process unlikely; NewFile and
  // NameTempFile see one as EEXIST and take the next number.
  static std::atomic<uint32_t> seq{std::random_device{}()};
  return fmt::format(".orvo-rev.{:08x}", seq.fetch_add(1));
}

std::string SelfFd(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Kernel-side copies first; each falls back to the next when the pair of
// files does not support it (another file system, an old kernel). The file
// positions advance with every step, so a fallback goes on where the last
// one stopped.
lumet::Status CopyBytes(int in, int out) {
  constexpr size_t kStep = size_t{1} << 30;
  enum { Range, Sendfile, Plain } way = Range;
  std::vector<char> buf;
  for (;;) {
    ssize_t n;
    if (way == Range) {
      n = ::copy_file_range(in, nullptr, out, nullptr, kStep, 0);
      // These errors mean the method does not fit this pair of files, so the next one is tried;
      // other errors except EINTR end the copy.
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS)) {
        way = Sendfile;
        continue;
      }
    } else if (way == Sendfile) {
      n = ::sendfile(out, in, nullptr, kStep);
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        way = Plain;
        continue;
      }
    } else {
      buf.resize(1 << 20);
      n = ::read(in, buf.data(), buf.size());
      // A write may take fewer bytes than asked: if 1000000 of 1048576 are written, the next round
      // sends the remaining 48576 from that offset.
      for (ssize_t done = 0; n > 0 && done < n;) {
        ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return Errno("fail to copy", errno);
        done += w;
      }
    }
    // Zero is the end of the source for all three methods, so an empty file succeeds on the first
    // round.
    if (n == 0) return lumet::Status::OK();
    if (n < 0 && errno != EINTR) return Errno("fail to copy", errno);
  }
}

// A new file of `dir` for the copy's bytes: unnamed when the file system
// can, else under a temporary name (tempName says which).
lumet::Result<orvo::UniqueFd> NewFile(int dir, std::string& tempName) {
  tempName.clear();
  orvo::UniqueFd fd(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
  if (fd.ok()) return fd;
  // Kernels that do not know O_TMPFILE can answer EISDIR, so it counts as lack of support, like
  // the other two.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return Errno("fail to create dst file", errno);
  for (int attempt = 0; attempt < 16; ++attempt) {
    tempName = TempName();
    fd = orvo::UniqueFd(::openat(dir, tempName.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.ok() || errno != EEXIST) break;
  }
  if (!fd.ok()) return Errno("fail to create dst file", errno);
  return fd;
}

// Gives the finished unnamed file a temporary name in `dir`.
lumet::Result<std::string> NameTempFile(int fd, int dir) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = TempName();
    // AT_SYMLINK_FOLLOW makes linkat go through the /proc link to the open file itself. Since
    // linkat never replaces an existing entry, the final name has to come from the rename in
    // Settle.
    if (::linkat(AT_FDCWD, SelfFd(fd).c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return name;
    if (errno != EEXIST) break;
  }
  return Errno("fail to create dst file", errno);
}

// The temporary entry takes its final name; on failure it goes.
lumet::Status Settle(int dir, const std::string& tempName, const std::string& toName) {
  if (::renameat(dir, tempName.c_str(), dir, toName.c_str()) != 0) {
    // Saved first because unlinkat may overwrite errno.
    int err = errno;
    ::unlinkat(dir, tempName.c_str(), 0);
    return Errno("fail to create dst file", err);
  }
  return SyncDir(dir);
}

lumet::Status CopyFile(int fromDir, const std::string& fromName, int toDir,
                       const std::string& toName) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so the type check below can
  // refuse it. O_NOFOLLOW makes the open fail if the entry has become a link since PlaceCopy
  // looked.
  orvo::UniqueFd in(::openat(fromDir, fromName.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.ok()) return Errno("fail to open src file", errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Errno("fail to open src file", errno);
  if (!S_ISREG(st.st_mode)) return Errno("fail to open src file", EINVAL);

  std::string tempName;
  auto out = NewFile(toDir, tempName);
  if (!out.ok()) return out.status();
  // An unnamed file needs no removal: it vanishes when its descriptor closes.
  auto dropTemp = [&] {
    if (!tempName.empty()) ::unlinkat(toDir, tempName.c_str(), 0);
  };
  if (auto st = CopyBytes(in.get(), out->get()); !st.ok()) {
    dropTemp();
    return st;
  }
  // The bytes must be on the device before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(out->get()) != 0) {
    int err = errno;
    dropTemp();
    return Errno("fail to sync dst file", err);
  }
  if (tempName.empty()) {
    auto named = NameTempFile(out->get(), toDir);
    if (!named.ok()) return named.status();
    tempName = *named;
  }
  return Settle(toDir, tempName, toName);
}

lumet::Status CopyLink(int fromDir, const std::string& fromName, int toDir,
                       const std::string& toName) {
  std::string tempName = TempName();
  auto r = util::Run({"cp", "-d", "--preserve=all", beneath::DescriptorPath(fromDir) + "/" + fromName,
                      beneath::DescriptorPath(toDir) + "/" + tempName});
  if (!r.ok()) return r.status();
  if (r->status != 0) {
    ::unlinkat(toDir, tempName.c_str(), 0);
    std::string why = r->err;
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    return lumet::Status::Error(why.empty() ? fmt::format("cp exit status {}", r->status) : why);
  }
  return Settle(toDir, tempName, toName);
}

}  // namespace

lumet::Status SyncDir(int dir) {
  // fsync does not accept an O_PATH descriptor, so the directory is opened again for reading
  // through ".".
  orvo::UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok() || ::fsync(fd.get()) != 0) return Errno("fail to sync dst file", errno);
  return lumet::Status::OK();
}

lumet::Status PlaceCopy(int fromDir, const std::string& fromName, int toDir,
                        const std::string& toName) {
  struct stat st {};
  if (::fstatat(fromDir, fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Errno("fail to open src file", errno);
  if (S_ISLNK(st.st_mode)) return CopyLink(fromDir, fromName, toDir, toName);
  return CopyFile(fromDir, fromName, toDir, toName);
}

}  // namespace orvo::revision
