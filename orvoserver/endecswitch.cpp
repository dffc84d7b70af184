/*
 * Converts one stored file between plain and encrypted form by building a full copy in the
 * switching directory and renaming it over the live name. switchFileForm drives the sequence; the
 * helpers before it create the temporary file, carry the attributes over and flush the parent
 * directory. The live file is opened read-only, so its name shows no new content until the rename.
 * When a path may be a symbolic link, liveEntry has to resolve it first, because the switch opens
 * without following. removeSwitchLeftovers knows stray copies by the name pattern that CreateTemp
 * produces, so the two must change together.
 */
#include "orvoserver/endecswitch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "crypto/cryptofile.h"

namespace orvo {

using lumet::Result;
using lumet::Status;

namespace {

// A live file that keeps changing under the copy is given up after this
// many copies.
constexpr int kCopyAttempts = 3;

Status SysErr(std::string_view what) {
  // Saved first, because the calls below may overwrite errno.
  int err = errno;
  return Status::Sys(err, fmt::format("{}, {}", what, std::strerror(err)));
}

void Step(const SwitchHook& hook, std::string_view step) {
  if (hook) hook(step);
}

struct TempFile {
  std::string name;
  UniqueFd fd;
};

// A new file in the switching directory, named by the prefix and the time
// in nanoseconds (the next numbers when that name is taken).
Result<TempFile> CreateTemp(const beneath::Folder& temp, std::string_view prefix) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // O_EXCL makes the name check and the creation one step, so two switches that read the same
  // clock value cannot share a file: the second gets EEXIST and tries ns + 1. Any other error ends
  // the search at once. Mode 0600 holds until CarryAttributes applies the live file's mode.
  for (int i = 0; i < 1000; ++i) {
    std::string name = fmt::format("{}{}", prefix, ns + i);
    auto fd = beneath::Open(temp, name, O_RDWR | O_CREAT | O_EXCL, 0600, beneath::Follow::No);
    if (fd.ok()) return TempFile{std::move(name), std::move(fd.value())};
    if (fd.status().errnum() != EEXIST) return fd.status();
  }
  return Status::Error("no free name for a temporary file");
}

// Extended attributes of src onto dst. Those of the user namespace (the
// client's attribute word among them) must come along; others need
// privileges this process may lack and are carried where it can.
Status CopyXattrs(int src, int dst) {
  std::string names;
  for (;;) {
    ssize_t n = ::flistxattr(src, nullptr, 0);
    if (n < 0) return errno == ENOTSUP ? Status::OK() : SysErr("fail to list attributes");
    names.assign(static_cast<size_t>(n), '\0');
    // The list can grow after the size query, which gives ERANGE here and sends the loop back to
    // ask again. It can also shrink, hence the resize to the length really read.
    n = ::flistxattr(src, names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<size_t>(n));
      break;
    }
    if (errno != ERANGE) return SysErr("fail to list attributes");
  }
  for (size_t at = 0; at < names.size();) {
    // Names lie back to back, each closed by a null byte: for two six-letter names, at goes 0, 7,
    // 14 and the loop ends.
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
    if (name.empty()) continue;
    std::string value;
    ssize_t n = ::fgetxattr(src, name.c_str(), nullptr, 0);
    if (n >= 0) {
      value.assign(static_cast<size_t>(n), '\0');
      n = ::fgetxattr(src, name.c_str(), value.data(), value.size());
    }
    // A failed read and a failed set share this flag, so a value that vanishes or grows between
    // the two reads is treated like one that cannot be written.
    bool copied = n >= 0;
    if (copied) {
      value.resize(static_cast<size_t>(n));
      copied = ::fsetxattr(dst, name.c_str(), value.data(), value.size(), 0) == 0;
    }
    if (!copied && name.starts_with("user."))
      return SysErr(fmt::format("fail to carry the attribute {}", name));
  }
  return Status::OK();
}

// What the live file shows of itself beyond its content.
Status CarryAttributes(int src, int dst, const struct stat& st) {
  if (::fchmod(dst, st.st_mode & 07777) != 0) return SysErr("fail to set the mode");
  // Only a privileged server can give the copy another owner.
  if (::fchown(dst, st.st_uid, st.st_gid) != 0 && errno != EPERM)
    return SysErr("fail to set the owner");
  if (auto x = CopyXattrs(src, dst); !x.ok()) return x;
  // Set once the content is written, since later writes would move the modification time again.
  // Both values come from the fstat made before this copy, so reading the source in this pass does
  // not show in the access time.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(dst, times) != 0) return SysErr("fail to set the times");
  return Status::OK();
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string ParentOf(const std::string& rel) {
  // "sub/big.bin" gives "sub"; a name without a slash gives ".", the folder itself.
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "." : rel.substr(0, slash);
}

// A rename is a change to the directory, so flushing the file alone does not make its new name
// durable.
Status SyncDir(const beneath::Folder& folder, const std::string& rel) {
  auto dir = beneath::Open(folder, rel, O_RDONLY | O_DIRECTORY, 0, beneath::Follow::Yes);
  if (!dir.ok()) return dir.status();
  if (::fsync(dir->get()) != 0) return SysErr("fail to flush the directory");
  return Status::OK();
}

std::string DescriptorTarget(int fd) {
  char buf[PATH_MAX + 1];
  // readlink adds no terminating null, so the string is built from the returned length. Failure
  // gives an empty string, which liveEntry rejects.
  ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, PATH_MAX);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

SwitchOutcome switchFileForm(const beneath::Folder& temp, const beneath::Folder& folder,
                             const std::string& rel, const crypto::CryptoFile& cipher, bool encrypt,
                             const SwitchHook& hook) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test below
  // then turns it away. The descriptor stays open across attempts, so each copy reads the same
  // file.
  auto src = beneath::Open(folder, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, beneath::Follow::No);
  if (!src.ok()) return {SwitchOutcome::ConvertFailed, src.status()};
  const int in = src->get();
  for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
    struct stat before {};
    if (::fstat(in, &before) != 0) return {SwitchOutcome::ConvertFailed, SysErr("fail to get file info")};
    if (!S_ISREG(before.st_mode))
      return {SwitchOutcome::ConvertFailed, Status::Error("not a regular file")};
    // A readable header means the file is encrypted, so equality with the wanted form covers both
    // directions. It is tested again on each attempt.
    if (crypto::CryptoFileHeader().Read(in) == encrypt) return {SwitchOutcome::AlreadyInForm, {}};

    auto tmp = CreateTemp(temp, encrypt ? "encrypt" : "decrypt");
    if (!tmp.ok()) return {SwitchOutcome::ConvertFailed, tmp.status()};
    Step(hook, "created");
    // Lives inside the loop body, so every early return and the continue below remove this
    // attempt's copy. It is declared after tmp and therefore destroyed before it, which keeps the
    // name reference valid.
    struct Cleanup {
      const beneath::Folder& temp;
      const std::string& name;
      bool keep = false;
      ~Cleanup() {
        if (!keep) (void)beneath::Remove(temp, name, 0);
      }
    } cleanup{temp, tmp->name};
    const int out = tmp->fd.get();

    auto made = encrypt ? cipher.EncryptFile(in, out) : cipher.DecryptFile(in, out);
    if (!made.ok()) return {SwitchOutcome::ConvertFailed, made.status()};
    if (!*made) return {SwitchOutcome::AlreadyInForm, {}};
    // Attributes go on before the fsync so that the flush covers them together with the content.
    if (auto st = CarryAttributes(in, out, before); !st.ok())
      return {SwitchOutcome::ConvertFailed, st};
    if (::fsync(out) != 0) return {SwitchOutcome::ConvertFailed, SysErr("fail to flush the copy")};
    Step(hook, "flushed");

    // A change of the live file while it was copied would be lost by the
    // rename: copy again.
    struct stat after {};
    if (::fstat(in, &after) != 0) return {SwitchOutcome::ConvertFailed, SysErr("fail to get file info")};
    // The change time also moves on a chmod or an attribute change, and unlike the modification
    // time it cannot be set by a program, so it catches more than new content.
    if (!SameTime(before.st_ctim, after.st_ctim) || before.st_size != after.st_size) continue;

    if (auto st = beneath::Rename(temp, tmp->name, folder, rel, 0); !st.ok())
      return {SwitchOutcome::RenameFailed, st};
    // The temporary name is gone after the rename, so there is nothing left for Cleanup to remove.
    cleanup.keep = true;
    Step(hook, "renamed");
    // The live name already holds the new form, so a failure here is reported in error while the
    // kind stays Converted.
    Status synced = SyncDir(folder, ParentOf(rel));
    Step(hook, "synced");
    return {SwitchOutcome::Converted, synced};
  }
  return {SwitchOutcome::ConvertFailed, Status::Error("the file kept changing while it was copied")};
}

Result<std::string> liveEntry(const beneath::Folder& folder, const std::string& rel) {
  auto st = beneath::Stat(folder, rel, beneath::Follow::No);
  if (!st.ok()) return st.status();
  if (!S_ISLNK(st->st_mode)) return rel;
  auto target = beneath::Locate(folder, rel, beneath::Follow::Yes);
  if (!target.ok()) return target.status();
  const std::string real = DescriptorTarget(target->get());
  const std::string base = DescriptorTarget(folder.fd());
  // With base "/srv/store", the target "/srv/store/sub/big.bin" passes and yields "sub/big.bin".
  // "/srv/storeroom/x" shares the prefix but has 'r' where the slash must be, so it is refused.
  // The size test comes first to keep that index in range and to refuse the folder itself.
  if (real.empty() || base.empty() || real.size() <= base.size() + 1 ||
      real.compare(0, base.size(), base) != 0 || real[base.size()] != '/')
    return Status::Sys(EXDEV, fmt::format("the link {} leads outside", folder.PathOf(rel)));
  return real.substr(base.size() + 1);
}

bool IsSwitchTempName(std::string_view name) {
  for (std::string_view prefix : {"encrypt", "decrypt"}) {
    // A bare prefix does not count: "decrypt42" matches, while "encrypt" and "decrypt12x" do not.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    return name.substr(prefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

// Cannot tell a leftover from the copy of a running switch, so it must finish before any switch
// uses the directory. The first failed removal ends the run with that error, and the names removed
// so far are not returned.
Result<std::vector<std::string>> removeSwitchLeftovers(const std::string& tempPath) {
  auto temp = beneath::Folder::Open(tempPath);
  auto names = beneath::ListNames(temp, ".", beneath::Follow::Yes);
  if (!names.ok()) return names.status();
  std::vector<std::string> removed;
  for (const std::string& name : *names) {
    if (!IsSwitchTempName(name)) continue;
    auto st = beneath::Stat(temp, name, beneath::Follow::No);
    // Directories and links that happen to bear a matching name stay, as do entries that cannot be
    // examined.
    if (!st.ok() || !S_ISREG(st->st_mode)) continue;
    if (auto gone = beneath::Remove(temp, name, 0); !gone.ok()) return gone;
    removed.push_back(name);
  }
  return removed;
}

}  // namespace orvo
