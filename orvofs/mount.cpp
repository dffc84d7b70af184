#define FUSE_USE_VERSION 312
#include "orvofs/mount.h"

#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <memory>
#include <sstream>
#include <mutex>
#include <unordered_map>
#include <functional>
#include <chrono>
#include <deque>

#include "client/meta.h"
#include "lumet/log.h"
#include "orvofs/errno.h"
#include "orvofs/loop.h"
#include "orvofs/revisions_view.h"
#include "orvofs/write_behind.h"

namespace orvo::fs {

using client::Files;
using lumet::Result;
using lumet::Status;

namespace {

constexpr int kBlock = 4096;
// Sequential reads: the kernel reads ahead this much, in requests of one
// chunk that run side by side on the pool's connections.
constexpr int kReadAhead = 4 * client::kChunk;

// A file opened through the mount: the server handle, opened again when the
// pool has moved to a new session since.
struct OpenFile {
  std::mutex mu;
  std::string path;
  bool readonly = false;
  int64_t handle = 0;
  uint64_t generation = 0;
  int64_t read = 0, written = 0;
  // Sequential writes held back; null for a read-only file. Set at open.
  std::shared_ptr<WriteBehind> behind;
};

struct State {
  Pool* pool = nullptr;
  Senders* senders = nullptr;
  std::mutex mu;  // guards open; taken before an OpenFile's mu
  std::unordered_map<OpenFile*, std::shared_ptr<OpenFile>> open;
};

// The mount's state.
State* gState = nullptr;
State& S() { return *gState; }
Pool& P() { return *S().pool; }

// The revisions view; every change inside it fails with EROFS.
RevisionView* gView = nullptr;
std::optional<std::string> InView(const char* path) { return gView->Below(path); }
bool Frozen(const char* path) { return path && InView(path).has_value(); }

// "/a/b" → "a/b"; the root is the device folder, "." (most transactions
// refuse an empty path).
std::string Client(const char* path) {
  if (!path) return ".";
  while (*path == '/') ++path;
  return *path ? path : ".";
}
std::string Dir(const char* path) { return Client(path); }

int Fail(const char* op, const std::string& path, const Status& st) {
  int e = IsTransportFailure(st) ? EIO : ErrnoFor(st.message());
  if (e == ENOENT && std::strcmp(op, "getattr") == 0)
    lumet::Trace("{} {}: {}", op, path, st.message());
  else
    lumet::Warn("{} {}: {} ({})", op, path, st.message(), std::strerror(e));
  return -e;
}

Result<client::FileAttributes> Attributes(const std::string& path) {
  client::FileAttributes a;
  auto st = P().Run([&](Files& f) {
    auto r = f.GetFileAttributes(path);
    if (r.ok()) a = *r;
    return r.status();
  });
  if (!st.ok()) return st;
  return a;
}

void Fill(const client::FileAttributes& a, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = a.inode;
  st->st_mode = a.mode;
  st->st_nlink = a.links ? a.links : 1;
  st->st_size = a.size;
  st->st_blocks = (a.size + 511) / 512;
  st->st_blksize = client::kChunk;
  st->st_atim.tv_sec = a.atime;
  st->st_mtim.tv_sec = a.mtime;
  st->st_ctim.tv_sec = a.ctime;
  st->st_uid = a.uid;
  st->st_gid = a.gid;
}

// The entry an operation names: by path, or, for an open file whose path
// the kernel does not give (nullpath_ok), by the path it was opened under.
std::string Named(const char* path, fuse_file_info* fi) {
  if (!path && fi && fi->fh) {
    auto& of = *reinterpret_cast<OpenFile*>(fi->fh);
    std::lock_guard lock(of.mu);
    return of.path;
  }
  return Client(path);
}

bool Within(const std::string& path, const std::string& p, bool below) {
  if (path == p) return true;
  if (!below) return false;
  return p == "." || (path.size() > p.size() && path.compare(0, p.size(), p) == 0 && path[p.size()] == '/');
}

// The open files on p (and, with below, under it) that hold written bytes
// back, but skip.
std::vector<std::shared_ptr<OpenFile>> Holding(const std::string& p, bool below, const OpenFile* skip) {
  std::vector<std::shared_ptr<OpenFile>> due;
  auto& s = S();
  std::lock_guard lock(s.mu);
  for (auto& [k, of] : s.open) {
    if (of.get() == skip || !of->behind || !of->behind->holding()) continue;
    std::lock_guard fl(of->mu);
    if (Within(of->path, p, below)) due.push_back(of);
  }
  return due;
}

// Bytes held back by open files land on the server before anything reads,
// measures, moves or changes the entry by path. Their refusals stay with
// the file, for its next write, flush or fsync.
void Settle(const std::string& p, bool below = false) {
  for (auto& of : Holding(p, below, nullptr)) of->behind->Drain();
}

// After a chmod, chown or utimens the kernel library asks for the entry's
// attributes again. The attributes the last getattr brought, amended by the
// change just made, answer that question without another round trip when
// they are younger than the kernel's own attribute timeout; any other
// change through the mount forgets them.
class Memo {
 public:
  std::optional<client::FileAttributes> TakeAnswer(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = m_.find(path);
    if (it == m_.end() || !it->second.answer || Clock::now() - it->second.at > kFor) return {};
    it->second.answer = false;
    return it->second.a;
  }
  void Keep(const std::string& path, const client::FileAttributes& a) {
    std::lock_guard lock(mu_);
    if (m_.size() >= kMax) m_.clear();
    m_[path] = {a, Clock::now(), false};
  }
  void Amend(const std::string& path, const std::function<void(client::FileAttributes&)>& change) {
    std::lock_guard lock(mu_);
    auto it = m_.find(path);
    if (it == m_.end()) return;
    if (Clock::now() - it->second.at > kFor) {
      m_.erase(it);
      return;
    }
    change(it->second.a);
    it->second.a.ctime = static_cast<uint32_t>(time(nullptr));
    it->second.answer = true;
  }
  void Forget(const std::string& path) {
    std::lock_guard lock(mu_);
    m_.erase(path);
  }
  void ForgetAll() {
    std::lock_guard lock(mu_);
    m_.clear();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kFor = std::chrono::seconds(1);  // the attribute timeout
  static constexpr size_t kMax = 4096;
  struct Entry {
    client::FileAttributes a;
    Clock::time_point at;
    bool answer = false;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> m_;
};
Memo gMemo;

void RaiseReadAhead(const std::string& mountpoint);
std::once_flag gReadAheadOnce;
std::string gMountpoint;

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  // The kernel sets the read-ahead from the INIT reply, so it is raised at
  // the first request after it.
  std::call_once(gReadAheadOnce, [] { RaiseReadAhead(gMountpoint); });
  if (auto rel = InView(path)) return gView->GetAttr(*rel, st);
  const std::string p = Named(path, fi);
  Settle(p);
  if (auto known = gMemo.TakeAnswer(p)) {
    Fill(*known, st);
    return 0;
  }
  auto a = Attributes(p);
  if (!a.ok()) {
    gMemo.Forget(p);
    return Fail("getattr", path, a.status());
  }
  gMemo.Keep(p, *a);
  Fill(*a, st);
  return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  if (auto rel = InView(path)) {
    std::vector<std::pair<std::string, struct stat>> entries;
    if (int rc = gView->ReadDir(*rel, entries); rc != 0) return rc;
    filler(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
    filler(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
    for (const auto& [n, st] : entries)
      if (filler(buf, n.c_str(), &st, 0, fuse_fill_dir_flags{})) break;
    return 0;
  }
  std::vector<std::string> names;
  auto st = P().Run([&](Files& f) {
    auto r = f.List(Dir(path), "*");
    if (r.ok()) names = std::move(*r);
    return r.status();
  });
  if (!st.ok()) return Fail("readdir", path, st);
  filler(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
  filler(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
  for (const auto& n : names)
    if (filler(buf, n.c_str(), nullptr, 0, fuse_fill_dir_flags{})) break;
  return 0;
}

// Mode bits after a create: the server makes files 0666 and folders 0766
// less its umask, so the asked bits are set afterwards.
int SetMode(const std::string& path, mode_t mode) {
  int16_t rv = 0;
  auto st = P().Run([&](Files& f) {
    auto r = client::SetMode(f.client(), path, static_cast<int32_t>(mode));
    if (r.ok()) rv = *r;
    return r.status();
  });
  if (!st.ok()) return Fail("chmod", path, st);
  return rv == 0 ? 0 : -EPERM;
}

void SendHeld(OpenFile& of, WriteBehind::Queue& q);

OpenFile* Register(std::shared_ptr<OpenFile> of) {
  if (!of->readonly) {
    OpenFile* raw = of.get();
    of->behind = std::make_shared<WriteBehind>(
        *S().senders, [raw](WriteBehind::Queue& q) { SendHeld(*raw, q); },
        client::kChunk);
  }
  auto& s = S();
  std::lock_guard lock(s.mu);
  OpenFile* p = of.get();
  s.open.emplace(p, std::move(of));
  return p;
}

int OpenAs(const char* path, fuse_file_info* fi, bool create, mode_t mode) {
  auto of = std::make_shared<OpenFile>();
  of->path = Client(path);
  of->readonly = !create && (fi->flags & O_ACCMODE) == O_RDONLY;
  client::OpenOptions o{.readonly = of->readonly, .existOnly = !create};
  uint64_t gen = P().generation();
  auto st = P().Run([&](Files& f) {
    gen = P().generation();
    auto h = f.OpenFile(of->path, o);
    if (h.ok()) of->handle = *h;
    return h.status();
  });
  if (!st.ok()) return Fail(create ? "create" : "open", of->path, st);
  of->generation = gen;
  if (create) {
    mode_t want = mode & ~fuse_get_context()->umask & 07777;
    if (want != 0644) {
      if (int rc = SetMode(of->path, want | S_IFREG); rc != 0)
        lumet::Warn("create {}: mode {:o} not set", of->path, want);
    }
  }
  // Nothing reads through a write-only handle: its writes go from the
  // caller's pages, without a page-cache copy the kernel would have to
  // allocate and fill first.
  if ((fi->flags & O_ACCMODE) == O_WRONLY) fi->direct_io = 1;
  fi->fh = reinterpret_cast<uint64_t>(Register(std::move(of)));
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  if (auto rel = InView(path)) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) return -EROFS;
    struct stat st {};
    if (int rc = gView->GetAttr(*rel, &st); rc != 0) return rc;
    // The server lists copies but has no request that reads one.
    return S_ISDIR(st.st_mode) ? -EISDIR : -EOPNOTSUPP;
  }
  if (fi->flags & O_TRUNC) {
    // Without atomic truncation the kernel has already cut the file by
    // setattr; nothing is left to do here.
  }
  return OpenAs(path, fi, false, 0);
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  if (Frozen(path)) return -EROFS;
  gMemo.Forget(Client(path));
  return OpenAs(path, fi, true, mode);
}

// Runs op with the file's server handle, opening it again first when the
// session it was opened in is gone.
Status WithHandle(OpenFile& of, const std::function<Status(Files&, int64_t)>& op) {
  return P().Run([&](Files& f) -> Status {
    int64_t h;
    {
      std::lock_guard lock(of.mu);
      uint64_t gen = P().generation();
      if (of.generation != gen) {
        auto r = f.OpenFile(of.path, {.readonly = of.readonly, .existOnly = true});
        if (!r.ok()) return r.status();
        lumet::Info("opened {} again as handle {}", of.path, *r);
        of.handle = *r;
        of.generation = gen;
      }
      h = of.handle;
    }
    Status st = op(f, h);
    if (!st.ok() && st.message().find("The file handle is invalid") != std::string::npos) {
      std::lock_guard lock(of.mu);
      if (of.handle == h) of.generation = 0;
      return Status::Error("session timeout: " + st.message());
    }
    return st;
  });
}

int Read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  auto& of = *reinterpret_cast<OpenFile*>(fi->fh);
  Settle(Named(nullptr, fi));
  size_t done = 0;
  while (done < size) {
    int32_t want = static_cast<int32_t>(std::min<size_t>(size - done, client::kChunk));
    size_t got = 0;
    // Straight from the socket into the kernel's buffer.
    auto st = WithHandle(of, [&](Files& f, int64_t h) {
      auto r = f.ReadFileInto(h, off + static_cast<off_t>(done), want, buf + done);
      if (r.ok()) got = *r;
      return r.status();
    });
    if (!st.ok()) return done ? static_cast<int>(done) : Fail("read", of.path, st);
    if (got == 0) break;
    done += got;
  }
  std::lock_guard lock(of.mu);
  of.read += static_cast<int64_t>(done);
  return static_cast<int>(done);
}

// W101 in requests of one chunk; answers the bytes written, or fails when
// none were.
Result<size_t> WriteThrough(OpenFile& of, const char* buf, size_t size, off_t off) {
  size_t done = 0;
  while (done < size) {
    size_t n = std::min<size_t>(size - done, client::kChunk);
    int32_t wrote = 0;
    auto st = WithHandle(of, [&](Files& f, int64_t h) {
      auto r = f.WriteFile(h, off + static_cast<off_t>(done), std::string_view(buf + done, n));
      if (r.ok()) wrote = *r;
      return r.status();
    });
    if (!st.ok()) {
      if (done) break;
      return st;
    }
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  return done;
}

// The background send of the bytes a file held back: W101 requests on one
// connection, two in flight as orvo put keeps them, so that the server has
// the next request at hand when it answers one. The server takes a
// connection's requests in order, so they land in order.
void SendHeld(OpenFile& of, WriteBehind::Queue& q) {
  constexpr size_t kInFlight = client::kTransfersInFlight;
  // The connection goes back to the pool after this many, so that a long
  // stream of writes does not keep it from the other operations.
  constexpr int kPerTurn = 16;
  std::deque<WriteBehind::Flight> posted;  // sent, not yet answered
  bool more = true;
  int taken = 0;
  auto st = WithHandle(of, [&](Files& f, int64_t h) -> Status {
    // Again after a broken connection or a forgotten handle: the unanswered
    // ones first, in their order.
    for (auto& fl : posted)
      if (auto st = f.PostWrite(h, fl.offset, fl.data(), static_cast<int32_t>(fl.data().size())); !st.ok())
        return st;
    size_t answered = 0;  // of posted, since the requests of this round
    Status refusedHandle = Status::OK();
    for (;;) {
      while (more && posted.size() - answered < kInFlight && refusedHandle.ok()) {
        WriteBehind::Flight fl;
        if (taken == kPerTurn || !q.Next(fl)) {
          more = false;
          break;
        }
        ++taken;
        auto st = f.PostWrite(h, fl.offset, fl.data(), static_cast<int32_t>(fl.data().size()));
        posted.push_back(std::move(fl));
        if (!st.ok()) return st;
      }
      if (answered == posted.size()) break;
      auto r = f.ReceiveWrite();
      if (!r.ok() && !f.client().Usable()) return r.status();
      if (!r.ok() && r.message().find("The file handle is invalid") != std::string::npos) {
        // Kept to be sent again through a handle opened again; the replies
        // still due are taken first.
        if (refusedHandle.ok()) refusedHandle = r.status();
        ++answered;
        continue;
      }
      WriteBehind::Flight fl = std::move(posted[answered]);
      posted.erase(posted.begin() + static_cast<long>(answered));
      int rc = 0;
      if (!r.ok()) {
        rc = Fail("write", of.path, r.status());
      } else if (*r != static_cast<int32_t>(fl.data().size())) {
        lumet::Warn("write {}: {} of {} bytes at {} written", of.path, *r, fl.data().size(), fl.offset);
        rc = -EIO;
      }
      q.Done(std::move(fl), rc);
    }
    return refusedHandle;
  });
  if (st.ok()) return;
  // Given up (the server stayed away): every flight left is refused.
  const int rc = Fail("write", of.path, st);
  for (auto& fl : posted) q.Done(std::move(fl), rc);
  WriteBehind::Flight fl;
  while (q.Next(fl)) q.Done(std::move(fl), rc);
}

int Write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  auto& of = *reinterpret_cast<OpenFile*>(fi->fh);
  const std::string p = Named(nullptr, fi);
  gMemo.Forget(p);
  if (!of.behind) return -EBADF;
  auto& behind = *of.behind;
  if (int e = behind.TakeError(); e != 0) return e;
  // Held only while no other handle on the file holds bytes, so that the
  // writes of two handles land in the order they were made.
  // A whole chunk stays in the buffer the request came in (the loop reads
  // the next one into a new buffer), so the bytes are not copied.
  OwnedBytes request(nullptr, std::free);
  if (behind.TakesWhole(off, size)) request = TakeRequestBuffer(buf, size);
  if (Holding(p, false, &of).empty() && behind.Take(off, std::string_view(buf, size), request)) {
    std::lock_guard lock(of.mu);
    of.written += static_cast<int64_t>(size);
    return static_cast<int>(size);
  }
  Settle(p);
  if (int e = behind.TakeError(); e != 0) return e;
  auto r = WriteThrough(of, buf, size, off);
  behind.Went(off, r.ok() ? *r : 0, r.ok() && *r == size);
  if (!r.ok()) return Fail("write", of.path, r.status());
  std::lock_guard lock(of.mu);
  of.written += static_cast<int64_t>(*r);
  return static_cast<int>(*r);
}

void CloseOnServer(OpenFile& of) {
  if (of.generation != P().generation()) return;  // that session is gone
  auto st = P().Run([&](Files& f) { return f.Close(of.handle, of.read, of.written); });
  if (!st.ok()) lumet::Warn("close {}: {}", of.path, st.message());
}

// Sends what the file holds back; its first refusal since the last answer.
int Drained(OpenFile& of) {
  if (!of.behind) return 0;
  of.behind->Drain();
  return of.behind->TakeError();
}

// At the close nobody is left to answer a refusal of held bytes: the log
// says it.
void DrainForClose(OpenFile& of) {
  if (int e = Drained(of); e != 0)
    lumet::Warn("close {}: a write held back was refused ({})", of.path, std::strerror(-e));
}

int Release(const char*, fuse_file_info* fi) {
  auto* of = reinterpret_cast<OpenFile*>(fi->fh);
  DrainForClose(*of);
  CloseOnServer(*of);
  auto& s = S();
  std::lock_guard lock(s.mu);
  s.open.erase(of);
  return 0;
}

// The server writes through to its disk on every request: once the held
// bytes are sent, there is nothing more to sync.
int Flush(const char*, fuse_file_info* fi) { return Drained(*reinterpret_cast<OpenFile*>(fi->fh)); }
int Fsync(const char*, int, fuse_file_info* fi) { return Drained(*reinterpret_cast<OpenFile*>(fi->fh)); }

int MkDir(const char* path, mode_t mode) {
  if (Frozen(path)) return -EROFS;
  gMemo.ForgetAll();
  std::string p = Client(path);
  auto st = P().Run([&](Files& f) { return f.CreateDirectory(p); });
  if (!st.ok()) return Fail("mkdir", p, st);
  mode_t want = mode & ~fuse_get_context()->umask & 07777;
  if (want != 0744) (void)SetMode(p, want | S_IFDIR);
  return 0;
}

int Unlink(const char* path) {
  if (Frozen(path)) return -EROFS;
  gMemo.ForgetAll();
  std::string p = Client(path);
  Settle(p);
  auto st = P().Run([&](Files& f) { return f.Delete(p); });
  return st.ok() ? 0 : Fail("unlink", p, st);
}

// D101 removes a whole tree; rmdir must only remove an empty folder.
Result<bool> IsEmptyDir(const std::string& dir) {
  bool empty = true;
  auto st = P().Run([&](Files& f) -> Status {
    auto r = f.FindFirst(dir, "*");
    if (!r.ok()) return r.status();
    empty = !r->found;
    if (r->found) (void)f.FindClose(r->handle);
    return Status::OK();
  });
  if (!st.ok()) return st;
  return empty;
}

int RmDir(const char* path) {
  if (Frozen(path)) return -EROFS;
  gMemo.ForgetAll();
  std::string p = Client(path);
  if (p == ".") return -EBUSY;
  auto empty = IsEmptyDir(p);
  if (!empty.ok()) return Fail("rmdir", p, empty.status());
  if (!*empty) return -ENOTEMPTY;
  auto st = P().Run([&](Files& f) { return f.Delete(p); });
  return st.ok() ? 0 : Fail("rmdir", p, st);
}

int Rename(const char* from, const char* to, unsigned int flags) {
  if (Frozen(from) || Frozen(to)) return -EROFS;
  gMemo.ForgetAll();
  if (flags & RENAME_EXCHANGE) return -EINVAL;
  std::string src = Client(from), dst = Client(to);
  Settle(src, true);
  Settle(dst, true);
  auto sa = Attributes(src);
  if (!sa.ok()) return Fail("rename", src, sa.status());
  auto da = Attributes(dst);
  bool replace = false;
  if (da.ok()) {
    if (flags & RENAME_NOREPLACE) return -EEXIST;
    if (da->inode == sa->inode && da->mode == sa->mode) return 0;  // the same entry
    if (da->IsDirectory()) {
      // The server would move the source into an existing folder; POSIX
      // replaces an empty one instead.
      if (!sa->IsDirectory()) return -EISDIR;
      auto empty = IsEmptyDir(dst);
      if (!empty.ok()) return Fail("rename", dst, empty.status());
      if (!*empty) return -ENOTEMPTY;
      auto st = P().Run([&](Files& f) { return f.Delete(dst); });
      if (!st.ok()) return Fail("rename", dst, st);
    } else {
      if (sa->IsDirectory()) return -ENOTDIR;
      replace = true;
    }
  } else if (ErrnoFor(da.status().message()) != ENOENT) {
    return Fail("rename", dst, da.status());
  }
  auto st = P().Run([&](Files& f) { return f.Move(src, dst, {.replaceExist = replace}); });
  if (!st.ok()) return Fail("rename", src + " -> " + dst, st);
  // Files open under the old name are opened again under the new one.
  auto& s = S();
  std::lock_guard lock(s.mu);
  for (auto& [p, of] : s.open) {
    std::lock_guard fl(of->mu);
    if (of->path == src || of->path.rfind(src + "/", 0) == 0) of->path = dst + of->path.substr(src.size());
  }
  return 0;
}

int Chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (Frozen(path)) return -EROFS;
  // CHMD refuses a mode of 0; the type bits keep chmod 000 non-zero and the
  // server applies the permission bits only.
  const std::string p = Named(path, fi);
  Settle(p);
  int rc = SetMode(p, mode ? mode : S_IFREG);
  if (rc == 0 && (mode & 07000) == 0)
    gMemo.Amend(p, [&](client::FileAttributes& a) { a.mode = (a.mode & S_IFMT) | (mode & 0777); });
  else
    gMemo.Forget(p);
  return rc;
}

int Chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (Frozen(path)) return -EROFS;
  std::string p = Named(path, fi);
  Settle(p);
  if (uid == static_cast<uid_t>(-1) || gid == static_cast<gid_t>(-1)) {
    auto a = Attributes(p);
    if (!a.ok()) return Fail("chown", p, a.status());
    if (uid == static_cast<uid_t>(-1)) uid = a->uid;
    if (gid == static_cast<gid_t>(-1)) gid = a->gid;
  }
  int16_t rv = 0;
  auto st = P().Run([&](Files& f) {
    auto r = client::SetOwner(f.client(), p, static_cast<int32_t>(uid), static_cast<int32_t>(gid));
    if (r.ok()) rv = *r;
    return r.status();
  });
  if (!st.ok() || rv != 0) gMemo.Forget(p);
  if (!st.ok()) return Fail("chown", p, st);
  if (rv != 0) return -EPERM;
  gMemo.Amend(p, [&](client::FileAttributes& a) {
    a.uid = uid;
    a.gid = gid;
  });
  return 0;
}

// The server's local date of a Unix time, given the server's offset from UTC.
client::LocalTime LocalAt(time_t t, long offset) {
  time_t local = t + offset;
  struct tm tm {};
  gmtime_r(&local, &tm);
  return {static_cast<int16_t>(tm.tm_year + 1900), static_cast<int16_t>(tm.tm_mon + 1),
          static_cast<int16_t>(tm.tm_mday),        static_cast<int16_t>(tm.tm_hour),
          static_cast<int16_t>(tm.tm_min),         static_cast<int16_t>(tm.tm_sec)};
}

// UTIM opens the entry for writing, which a folder refuses; S102 sets a
// folder's times to the second by the server's local date, whose offset
// from UTC shows in the two views of the folder's modification time.
int FolderTimes(const std::string& p, const timespec tv[2]) {
  long offset = 0;
  auto st = P().Run([&](Files& f) -> Status {
    auto r = ServerUtcOffset(f, p);
    if (r.ok()) offset = *r;
    return r.status();
  });
  if (!st.ok()) return Fail("utimens", p, st);
  auto pick = [&](const timespec& t) {
    if (t.tv_nsec == UTIME_OMIT) return client::LocalTime{};
    return LocalAt(t.tv_nsec == UTIME_NOW ? time(nullptr) : t.tv_sec, offset);
  };
  st = P().Run([&](Files& f) { return client::SetLocalTimes(f.client(), p, pick(tv[0]), pick(tv[1])); });
  return st.ok() ? 0 : Fail("utimens", p, st);
}

int Utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  if (Frozen(path)) return -EROFS;
  std::string p = Named(path, fi);
  Settle(p);  // a later write would move the modification time again
  int16_t rv = 0;
  auto st = P().Run([&](Files& f) {
    auto r = client::SetTimes(f.client(), p, static_cast<int32_t>(tv[0].tv_sec),
                              static_cast<int32_t>(tv[0].tv_nsec), static_cast<int32_t>(tv[1].tv_sec),
                              static_cast<int32_t>(tv[1].tv_nsec));
    if (r.ok()) rv = *r;
    return r.status();
  });
  const bool exact = tv[0].tv_nsec != UTIME_NOW && tv[0].tv_nsec != UTIME_OMIT &&
                     tv[1].tv_nsec != UTIME_NOW && tv[1].tv_nsec != UTIME_OMIT;
  if (st.ok() && rv == 0 && exact) {
    gMemo.Amend(p, [&](client::FileAttributes& a) {
      a.atime = static_cast<uint32_t>(tv[0].tv_sec);
      a.mtime = static_cast<uint32_t>(tv[1].tv_sec);
    });
  } else {
    gMemo.Forget(p);
  }
  if (!st.ok()) return Fail("utimens", p, st);
  if (rv == 0) return 0;
  auto a = Attributes(p);
  if (a.ok() && a->IsDirectory()) return FolderTimes(p, tv);
  return -EPERM;
}

int StatFs(const char*, struct statvfs* sv) {
  client::SizeInfo si;
  auto st = P().Run([&](Files& f) {
    auto r = f.GetSizeInfo("");
    if (r.ok()) si = *r;
    return r.status();
  });
  if (!st.ok()) {
    // MGSS: the df figures of the store, never refused.
    st = P().Run([&](Files& f) {
      auto r = f.GetStorageSize();
      if (r.ok()) si = {.free = r->size - r->used, .total = r->size, .used = r->used};
      return r.status();
    });
    if (!st.ok()) return Fail("statfs", "", st);
  }
  std::memset(sv, 0, sizeof *sv);
  sv->f_bsize = kBlock;
  sv->f_frsize = kBlock;
  sv->f_blocks = static_cast<fsblkcnt_t>(si.total / kBlock);
  sv->f_bfree = static_cast<fsblkcnt_t>(si.free / kBlock);
  sv->f_bavail = sv->f_bfree;
  sv->f_namemax = 255;
  return 0;
}

int Access(const char* path, int mask) {
  if (auto rel = InView(path)) {
    struct stat st {};
    if (int rc = gView->GetAttr(*rel, &st); rc != 0) return rc;
    return (mask & W_OK) ? -EROFS : 0;
  }
  std::string p = Client(path);
  int16_t rv = 0;
  auto st = P().Run([&](Files& f) {
    auto r = client::TestAccess(f.client(), p, static_cast<int16_t>(mask));
    if (r.ok()) rv = *r;
    return r.status();
  });
  if (!st.ok()) return Fail("access", p, st);
  if (rv == 0) return 0;
  auto a = Attributes(p);
  return a.ok() ? -EACCES : -ENOENT;
}

// Size changes (TRCT) and links (SL01, RL01, HL01) arrive with a newer
// client library; the calls below take them when Files has them and answer
// ENOSYS until then.
template <class F>
Status CutTo(F& f, const std::string& p, int64_t size, bool& served) {
  if constexpr (requires { f.Truncate(p, size); }) {
    served = true;
    return f.Truncate(p, size);
  } else {
    served = false;
    return Status::OK();
  }
}

template <class F>
Status MakeSymLink(F& f, const std::string& target, const std::string& p, bool& served) {
  if constexpr (requires { f.SymLink(target, p); }) {
    served = true;
    return f.SymLink(target, p);
  } else {
    served = false;
    return Status::OK();
  }
}

template <class F>
Status ReadSymLinkOf(F& f, const std::string& p, std::string& target, bool& served) {
  if constexpr (requires { f.ReadSymLink(p); }) {
    served = true;
    auto r = f.ReadSymLink(p);
    if (r.ok()) target = *r;
    return r.status();
  } else {
    served = false;
    return Status::OK();
  }
}

template <class F>
Status MakeHardLink(F& f, const std::string& src, const std::string& dst, bool& served) {
  if constexpr (requires { f.HardLink(src, dst); }) {
    served = true;
    return f.HardLink(src, dst);
  } else {
    served = false;
    return Status::OK();
  }
}

int NotServed(const char* op, const std::string& p) {
  lumet::Warn("{} {}: not available with this client library", op, p);
  return -ENOSYS;
}

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (Frozen(path)) return -EROFS;
  gMemo.ForgetAll();
  std::string p = Named(path, fi);
  Settle(p);  // held bytes past the cut would bring the old length back
  bool served = false;
  auto st = P().Run([&](Files& f) { return CutTo(f, p, size, served); });
  if (!st.ok()) return Fail("truncate", p, st);
  if (served) return 0;
  // Without size changes, a cut that changes nothing (O_TRUNC of an empty
  // file) still succeeds.
  auto a = Attributes(p);
  if (!a.ok()) return Fail("truncate", p, a.status());
  return a->size == size ? 0 : NotServed("truncate", p);
}

int SymLink(const char* target, const char* linkPath) {
  if (Frozen(linkPath)) return -EROFS;
  gMemo.ForgetAll();
  std::string p = Client(linkPath);
  bool served = false;
  auto st = P().Run([&](Files& f) { return MakeSymLink(f, target, p, served); });
  if (!st.ok()) return Fail("symlink", p, st);
  return served ? 0 : NotServed("symlink", p);
}

int ReadLink(const char* path, char* buf, size_t size) {
  if (Frozen(path)) return -EINVAL;  // the view shows every copy as a file
  std::string p = Client(path);
  bool served = false;
  std::string target;
  auto st = P().Run([&](Files& f) { return ReadSymLinkOf(f, p, target, served); });
  if (!st.ok()) return Fail("readlink", p, st);
  if (!served) return NotServed("readlink", p);
  if (size == 0) return -EINVAL;
  size_t n = std::min(target.size(), size - 1);
  std::memcpy(buf, target.data(), n);
  buf[n] = '\0';
  return 0;
}

int Link(const char* from, const char* to) {
  if (Frozen(from) || Frozen(to)) return -EROFS;
  gMemo.ForgetAll();
  std::string src = Client(from), dst = Client(to);
  Settle(src);
  bool served = false;
  auto st = P().Run([&](Files& f) { return MakeHardLink(f, src, dst, served); });
  if (!st.ok()) return Fail("link", dst, st);
  return served ? 0 : NotServed("link", dst);
}

void* Init(fuse_conn_info* conn, fuse_config* cfg) {
  conn->max_write = client::kChunk;
  conn->max_read = client::kChunk;
  conn->max_readahead = kReadAhead;
  conn->max_background = 16;
  conn->congestion_threshold = 12;
  conn->want |= FUSE_CAP_ASYNC_READ;
  conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
  cfg->use_ino = 1;
  cfg->entry_timeout = 1;
  cfg->attr_timeout = 1;
  cfg->negative_timeout = 0;
  cfg->kernel_cache = 0;
  cfg->hard_remove = 1;  // no .fuse_hidden files: the server keeps no descriptors
  cfg->nullpath_ok = 0;  // readdir and friends need the folder's path
  return fuse_get_context()->private_data;
}

void Destroy(void* data) {
  auto& s = *static_cast<State*>(data);
  std::vector<std::shared_ptr<OpenFile>> left;
  {
    std::lock_guard lock(s.mu);
    for (auto& [k, v] : s.open) left.push_back(std::move(v));
    s.open.clear();
  }
  for (auto& of : left) {
    DrainForClose(*of);
    if (of->generation != s.pool->generation()) continue;
    auto st = s.pool->Run([&](Files& f) { return f.Close(of->handle, of->read, of->written); });
    if (!st.ok()) lumet::Warn("close {}: {}", of->path, st.message());
  }
  lumet::Info("unmounted, {} handles closed at the end", left.size());
  s.pool->Shutdown();
}

fuse_operations Operations() {
  fuse_operations ops{};
  ops.getattr = GetAttr;
  ops.readlink = ReadLink;
  ops.mkdir = MkDir;
  ops.unlink = Unlink;
  ops.rmdir = RmDir;
  ops.symlink = SymLink;
  ops.rename = Rename;
  ops.link = Link;
  ops.chmod = Chmod;
  ops.chown = Chown;
  ops.truncate = Truncate;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.statfs = StatFs;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.readdir = ReadDir;
  ops.init = Init;
  ops.destroy = Destroy;
  ops.access = Access;
  ops.create = Create;
  ops.utimens = Utimens;
  return ops;
}

// The kernel caps a FUSE mount's read-ahead at its default (128 KiB)
// whatever the file system asks for; the mount's entry in sysfs lifts it
// to kReadAhead, so sequential reads go in 1 MiB requests, several at
// once. Found through mountinfo, so the mount itself is not touched
// before it serves. Best effort: only root may write the setting.
void RaiseReadAhead(const std::string& mountpoint) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::string real = mountpoint;
  if (char* r = ::realpath(mountpoint.c_str(), nullptr)) {
    real = r;
    std::free(r);
  }
  std::string dev;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, majmin, root, point;
    fields >> id >> parent >> majmin >> root >> point;
    if (point == real) dev = majmin;  // the last mount on the point wins
  }
  if (dev.empty()) return;
  std::ofstream ra("/sys/class/bdi/" + dev + "/read_ahead_kb");
  ra << (kReadAhead / 1024) << "\n";
  ra.flush();
  if (ra) lumet::Info("read-ahead of {} set to {} KiB", dev, kReadAhead / 1024);
}

}  // namespace

int Serve(Pool& pool, const MountOptions& o) {
  // A sender keeps a connection while its file has writes queued; one
  // connection is left for everything else.
  Senders senders(std::max(1, pool.size() - 1));
  State state;
  state.pool = &pool;
  state.senders = &senders;
  gState = &state;
  RevisionView view(pool, o.revisions);
  gView = &view;
  gMountpoint = o.mountpoint;
  std::vector<std::string> args = {"orvofs", "-o",
                                   "fsname=orvofs,subtype=orvofs,max_read=" +
                                       std::to_string(client::kChunk)};
  for (const auto& opt : o.fuseOptions) {
    args.push_back("-o");
    args.push_back(opt);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  fuse_args fa = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  fuse_operations ops = Operations();
  fuse* f = fuse_new(&fa, &ops, sizeof ops, &state);
  if (!f) {
    lumet::Error("fail to set up the file system");
    pool.Shutdown();
    return 1;
  }
  if (fuse_mount(f, o.mountpoint.c_str()) != 0) {
    lumet::Error("fail to mount on {}", o.mountpoint);
    fuse_destroy(f);
    pool.Shutdown();
    return 1;
  }
  int rc = 1;
  if (fuse_daemonize(o.foreground ? 1 : 0) == 0 &&
      fuse_set_signal_handlers(fuse_get_session(f)) == 0) {
    lumet::Info("mounted on {}", o.mountpoint);
    int err = ServeRequests(fuse_get_session(f), o.threads * 2);
    if (err != 0) lumet::Error("fail to read the next request, {}", std::strerror(-err));
    rc = err == 0 ? 0 : 1;
    fuse_remove_signal_handlers(fuse_get_session(f));
  }
  fuse_unmount(f);
  fuse_destroy(f);
  fuse_opt_free_args(&fa);
  return rc;
}

}  // namespace orvo::fs
