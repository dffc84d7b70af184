/*
 * Copies a file or a directory tree and deciphers encrypted files on the way. Copy looks at the
 * source and hands it to copyDir or copyFile; copyDir recurses and sends links to copyLink and the
 * rest to copyFile, which chooses between decryptFile and a plain byte copy. The follow flag is
 * true just for the path the user named and false for what is found inside the tree. Errors travel
 * up as a Status, with errno turned into text before another call can change it.
 */
#include "orvoserver/copytool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "crypto/cryptofile.h"
#include "orvoserver/beneath.h"
#include "orvoserver/services.h"

namespace orvo {

using lumet::Status;

namespace {

std::string Errno() { return std::strerror(errno); }

std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// mkdir -p with 0777 before the umask.
Status MakeDirTree(const std::string& path) {
  // For "/a/b" this makes "/a" and then "/a/b": the search starts after the leading slash, and at
  // the end of the path substr takes the whole text. A trailing slash just meets the existing
  // directory again.
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty() || cur == "/") continue;
    if (::mkdir(cur.c_str(), 0777) == 0) continue;
    struct stat st {};
    // stat follows links, so a link to a directory counts as one. For an existing file the error
    // is changed to ENOTDIR, as "File exists" would hide the real obstacle.
    if (errno == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (errno == EEXIST) errno = ENOTDIR;
    return Status::Error(Errno());
  }
  return Status::OK();
}

// Entry names of a directory (without "." and ".."), in ascending order.
lumet::Result<std::vector<std::string>> ListDir(const std::string& path, bool follow) {
  // Without follow, a directory that became a link since copyDir's lstat is refused.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!fd.ok()) return Status::Error(Errno());
  DIR* d = ::fdopendir(fd.get());
  if (!d) return Status::Error(Errno());
  // The stream now owns the descriptor and closedir closes it; keeping it here as well would close
  // it twice.
  fd.release();
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and errno alone tells them apart. It is
  // saved before closedir, which may change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Status::Error(std::strerror(err));
  std::sort(names.begin(), names.end());
  return names;
}

// The destination opened for writing from the start; a symbolic link there
// is removed first, so nothing is written through it.
int OpenDestination(const std::string& dst) {
  const int flags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(dst.c_str(), flags, 0666);
  // O_NOFOLLOW reports a link as ELOOP. After the unlink the second open creates a new file, and
  // the link's old target keeps its content.
  if (fd < 0 && errno == ELOOP && ::unlink(dst.c_str()) == 0) fd = ::open(dst.c_str(), flags, 0666);
  return fd;
}

// Copies every byte of an open source into a new destination file, then
// flushes it.
Status CopyFromFd(int src, const std::string& dst) {
  UniqueFd out(OpenDestination(dst));
  if (!out.ok()) return Status::Errorf("fail to create dst file, {}", Errno());
  std::string buf(1 << 20, '\0');
  // pread with its own offset starts at byte 0 whatever the file position is, so it does not
  // matter that copyFile has already read a header from this descriptor.
  for (off_t pos = 0;;) {
    ssize_t n = ::pread(src, buf.data(), buf.size(), pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Errorf("fail to copy, {}", Errno());
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write of 0 bytes is taken as a failure, since the loop would otherwise not advance.
      if (w <= 0) return Status::Errorf("fail to copy, {}", w < 0 ? Errno() : "short write");
      done += w;
    }
    pos += n;
  }
  // Errors of delayed writes can surface here, so success is reported after the flush.
  if (::fsync(out.get()) != 0) return Status::Errorf("fail to sync dst file, {}", Errno());
  return Status::OK();
}

// A new file beside dst for its deciphered content: dst + ".decrypted", or
// with a number after it when that name is taken.
int OpenTemporary(const std::string& dst, std::string* name) {
  for (int i = 0; i < 1000; ++i) {
    *name = dst + ".decrypted" + (i == 0 ? "" : "." + std::to_string(i));
    // O_EXCL refuses an existing name, links included, so nobody's file is overwritten. Names run
    // from ".decrypted" through ".decrypted.1" to ".decrypted.999"; an error other than EEXIST
    // returns at once with errno set for the caller.
    int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

Status file::Copy(const std::string& src, const std::string& dst) {
  // Opened before the destination is touched, so a missing source does not empty an existing copy.
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return Status::Errorf("fail to open src file, {}", Errno());
  return CopyFromFd(in.get(), dst);
}

CopyTool::CopyTool(FileCipher cipher, std::FILE* out) : cipher_(std::move(cipher)), out_(out) {}

Status CopyTool::Copy(const std::string& src, const std::string& dst) {
  struct stat st {};
  // stat resolves a link, so a source named through one is copied as the file or directory it
  // leads to.
  if (::stat(src.c_str(), &st) != 0)
    return Status::Errorf("src not exists, path={}, {}", src, Errno());
  if (S_ISDIR(st.st_mode)) return copyDir(src, dst, true);
  return copyFile(src, dst, true);
}

Status CopyTool::copyDir(const std::string& src, const std::string& dst, bool follow) {
  // Read in full before dst is made: an unreadable source leaves no empty directory behind.
  auto names = ListDir(src, follow);
  if (!names.ok()) return Status::Errorf("fail to read dir[{}], {}", src, names.message());
  if (auto st = MakeDirTree(dst); !st.ok())
    return Status::Errorf("fail to make dir[{}], {}", dst, st.message());
  for (const std::string& name : *names) {
    const std::string s = Join(src, name), d = Join(dst, name);
    struct stat st {};
    // lstat shows a link as a link; stat would send it to copyDir or copyFile.
    if (::lstat(s.c_str(), &st) != 0)
      return Status::Errorf("fail to check encrypted file, {}", Errno());
    Status done;
    if (S_ISDIR(st.st_mode)) {
      std::fprintf(out_, "copy dir started, src=%s dst=%s\n", s.c_str(), d.c_str());
      std::fflush(out_);
      done = copyDir(s, d, false);
      // Printed before done is checked, so a failed directory has its closing line too and the
      // error appears in the returned status alone.
      std::fprintf(out_, "copy dir done, src=%s dst=%s\n", s.c_str(), d.c_str());
      std::fflush(out_);
    } else if (S_ISLNK(st.st_mode)) {
      done = copyLink(s, d);
    } else {
      done = copyFile(s, d, false);
    }
    if (!done.ok()) return done;
  }
  return Status::OK();
}

Status CopyTool::copyFile(const std::string& src, const std::string& dst, bool follow) {
  // Non-blocking, so that a FIFO is refused instead of waiting for a writer.
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW)));
  if (!in.ok()) return Status::Errorf("fail to check encrypted file, {}", Errno());
  // Type and identity are taken from the open descriptor, so they belong to the very file that is
  // read. Comparing device and inode also finds the same file behind a hard link or another path.
  struct stat st {}, target {};
  if (::fstat(in.get(), &st) != 0)
    return Status::Errorf("fail to check encrypted file, {}", Errno());
  if (!S_ISREG(st.st_mode))
    return Status::Error("fail to check encrypted file, not a regular file");
  // Writing the destination must never empty or replace the source.
  if (::stat(dst.c_str(), &target) == 0 && target.st_dev == st.st_dev &&
      target.st_ino == st.st_ino)
    return Status::Errorf("fail to copy file, src={} dst={}, the same file", src, dst);
  crypto::CryptoFileHeader header;
  // With no cipher the header is not even looked at, and an encrypted file is copied as it is
  // stored.
  if (cipher_.cipher && header.Read(in.get())) return decryptFile(in.get(), src, dst);
  if (auto cp = CopyFromFd(in.get(), dst); !cp.ok())
    return Status::Errorf("fail to copy file, src={} dst={}, {}", src, dst, cp.message());
  return Status::OK();
}

Status CopyTool::decryptFile(int srcFd, const std::string& src, const std::string& dst) {
  // Checked before the temporary file exists, so a missing key leaves nothing to remove.
  if (cipher_.keyMissing)
    return Status::Errorf("fail to decrypt file, path={}, file_encryption_key is empty", src);
  std::string tmp;
  // Beside dst, because rename cannot cross file systems.
  UniqueFd out(OpenTemporary(dst, &tmp));
  if (!out.ok()) return Status::Errorf("fail to decrypt file, path={}, {}", src, Errno());
  // The reason arrives as finished text: the caller's Errno() has run before the close and unlink
  // here can change errno.
  auto fail = [&](const std::string& why) {
    out.reset();
    ::unlink(tmp.c_str());
    return Status::Errorf("fail to decrypt file, path={}, {}", src, why);
  };
  auto done = cipher_.cipher->DecryptFile(srcFd, out.get());
  if (!done.ok()) return fail(done.message());
  // DecryptFile can also answer false without an error; that must not be renamed into place
  // either.
  if (!*done) return fail("not done");
  // Flushed before the rename, so that dst does not come to name content that has not reached the
  // disk.
  if (::fsync(out.get()) != 0) return fail("fail to sync dst file, " + Errno());
  out.reset();
  // Replaces an existing dst in one step; a link there is itself replaced, not its target.
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    const std::string why = Errno();
    ::unlink(tmp.c_str());
    return Status::Errorf("fail to rename file, path={}, {}", dst, why);
  }
  return Status::OK();
}

Status CopyTool::copyLink(const std::string& src, const std::string& dst) {
  auto fail = [&](const std::string& why) {
    return Status::Errorf("fail to copy file, src={} dst={}, {}", src, dst, why);
  };
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
    if (n < 0) return fail(Errno());
    // readlink cuts a long text without notice, so a result that fills the buffer may be
    // incomplete. A target of 300 bytes fills the first 256, the buffer grows to 512, and the
    // second call returns 300.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  struct stat st {};
  // symlink refuses an existing name, so an old file or link is removed first. A directory is left
  // alone and makes symlink fail.
  if (::lstat(dst.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(dst.c_str()) != 0)
    return fail(Errno());
  if (::symlink(target.c_str(), dst.c_str()) != 0) return fail(Errno());
  return Status::OK();
}

Status runCopyTool(Server& server, const std::string& src, const std::string& dst) {
  // The configuration and the global properties must be loaded by now, as the cipher is built from
  // both.
  CopyTool tool(makeFileCipher(server.cfg, *server.props), stdout);
  return tool.Copy(src, dst);
}

}  // namespace orvo
