#include "client/files.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "orvoserver/packet.h"

namespace orvo::client {

using lumet::Result;
using lumet::Status;

namespace {

// Low and High split a 64-bit value for layouts that carry it as two 32-bit fields. 5368709120 is
// 0x140000000, so Low gives 1073741824 and High gives 1.
int32_t Low(int64_t v) { return static_cast<int32_t>(static_cast<uint64_t>(v) & 0xffffffffu); }
int32_t High(int64_t v) { return static_cast<int32_t>(static_cast<uint64_t>(v) >> 32); }
// Undoes Low and High. Both halves pass through uint32_t first, because a low half with its top
// bit set is a negative int32_t and would otherwise spread ones over the high half: 4294967295
// splits into high 0 and low -1, and joins back to 4294967295.
int64_t Join(int32_t high, int32_t low) {
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32 |
                              static_cast<uint32_t>(low));
}

// A text field carries at most 65535 bytes; a longer path would be cut by
// the 16-bit count and name another entry.
Status CheckText(std::string_view what, const std::string& v) {
  if (v.size() > kMaxTextBytes) return Status::Errorf("{} longer than {} bytes", what, kMaxTextBytes);
  return Status::OK();
}

// Each Int() takes the next field of the reply, so the order of these statements is the order on
// the wire. A caller that does not want the time still has to call this to get past its six
// fields.
LocalTime TakeTime(Reply& r) {
  LocalTime t;
  t.year = r.Int();
  t.month = r.Int();
  t.day = r.Int();
  t.hour = r.Int();
  t.minute = r.Int();
  t.second = r.Int();
  return t;
}

}  // namespace

// Folds eight hex digits into 32 bits, first digit highest. Either letter case is accepted, and
// digits after the eighth are ignored.
int32_t Process::NumericHash() const {
  if (hash.size() < 8) return 0;
  uint32_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    char c = hash[i];
    int d = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    // One bad digit voids the whole value; the digits gathered before it are not used.
    if (d < 0) return 0;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  // The bits are kept and only the sign reading changes: "80000001" gives -2147483647.
  return static_cast<int32_t>(v);
}

// Separates two kinds of failure. An exchange that broke is wrapped with the code, while a refusal
// by the server returns its text untouched, since callers compare it. After success the caller
// goes straight on to the fields particular to the code.
Result<Reply> Files::Call(std::string_view code, const Request& req) {
  auto r = c_.Call(code, req);
  if (!r.ok()) return r.status().Wrap(fmt::format("fail to call {}", code));
  if (!r->Result()) return Status::Error(r->ResultText());
  return r;
}

Result<int64_t> Files::OpenFile(const std::string& path, const OpenOptions& o) {
  if (auto st = CheckText("path", path); !st.ok()) return st;
  Request req;
  // The layout is positional, so the constant 0 and the empty text must be sent although nothing
  // here sets them. The process goes out three times: as the numeric hash, the full hash and the
  // name.
  req.Text(path).Bool(o.readonly).Bool(o.existOnly).Bool(o.directory).Text(sessionID_)
      .Bool(o.silence).Int64(0).Text("").Int32(process_.NumericHash()).Text(process_.hash)
      .Text(process_.name);
  auto r = Call("O101", req);
  if (!r.ok()) return r.status();
  return r->Int64();
}

Result<int16_t> Files::CreateFile(const std::string& path, const CreateOptions& o) {
  if (auto st = CheckText("path", path); !st.ok()) return st;
  Request req;
  // Close to the O101 layout but not the same: the second field is fixed to false where OpenFile
  // sends readonly, there is no numeric hash, and the Int64 comes last. The two cannot share a
  // builder as they stand.
  req.Text(path).Bool(false).Bool(o.existOnly).Bool(o.directory).Text(sessionID_)
      .Bool(o.silence).Text(process_.hash).Text(process_.name).Int64(0);
  auto r = Call("C102", req);
  if (!r.ok()) return r.status();
  return r->Int();
}

Status Files::CreateDirectory(const std::string& dir) {
  if (auto st = CheckText("path", dir); !st.ok()) return st;
  Request req;
  req.Text(dir).Text(sessionID_).Int64(0).Text(process_.hash).Text(process_.name);
  return Call("C101", req).status();
}

Status Files::Close(int64_t handle, int64_t readAmount, int64_t writeAmount) {
  Request req;
  // Both amounts travel as halves, low before high, and the read amount comes before the written
  // one.
  req.Int64(handle).Int32(Low(readAmount)).Int32(High(readAmount)).Int32(Low(writeAmount))
      .Int32(High(writeAmount)).Text(sessionID_).Int(0).Text("");
  return Call("C201", req).status();
}

// Shared by the waiting and the posted read, so that both send the same R101 layout. The offset
// goes as two halves, low first; the handle goes whole.
Request Files::ReadRequest(int64_t handle, int64_t offset, int32_t count) const {
  Request req;
  req.Int64(handle).Text(sessionID_).Int32(Low(offset)).Int32(High(offset)).Int32(count)
      .Text(process_.hash).Text(process_.name);
  return req;
}

Result<std::string> Files::ReadFile(int64_t handle, int64_t offset, int32_t count) {
  auto r = Call("R101", ReadRequest(handle, offset, count));
  if (!r.ok()) return r.status();
  return r->Bytes();
}

// One post followed by one receive. Use it only when no other read is in flight: ReceiveRead takes
// the oldest reply due, which would then belong to the earlier request.
Result<std::string_view> Files::ReadFileView(int64_t handle, int64_t offset, int32_t count) {
  if (auto st = PostRead(handle, offset, count); !st.ok()) return st;
  return ReceiveRead();
}

Result<size_t> Files::ReadFileInto(int64_t handle, int64_t offset, int32_t count, char* dst) {
  if (count < 0) return Status::Errorf("bad read count {}", count);
  if (auto st = PostRead(handle, offset, count); !st.ok()) return st;
  size_t placed = 0;
  auto r = c_.ReceiveInto("R101", dst, static_cast<size_t>(count), placed);
  if (!r.ok()) return r.status().Wrap("fail to call R101");
  if (!(*r)->Result()) return Status::Error((*r)->ResultText());
  return placed;
}

Status Files::PostRead(int64_t handle, int64_t offset, int32_t count) {
  if (auto st = c_.Post("R101", ReadRequest(handle, offset, count)); !st.ok())
    return st.Wrap("fail to call R101");
  return Status::OK();
}

Result<std::string_view> Files::ReceiveRead() {
  auto r = c_.Receive("R101");
  if (!r.ok()) return r.status().Wrap("fail to call R101");
  // Files::Call cannot be used for a posted request, so its check is repeated here. A refusal is a
  // complete reply of the expected code, which leaves the stream in step, and later replies can
  // still be received.
  if (!(*r)->Result()) return Status::Error((*r)->ResultText());
  return (*r)->BytesView();
}

Result<std::string> Files::ReadFileBuffer(const std::string& path, int64_t offset, int32_t count) {
  if (auto st = CheckText("path", path); !st.ok()) return st;
  Request req;
  // The R101 fields with the path in place of the handle.
  req.Text(path).Text(sessionID_).Int32(Low(offset)).Int32(High(offset)).Int32(count)
      .Text(process_.hash).Text(process_.name);
  auto r = Call("RB01", req);
  if (!r.ok()) return r.status();
  return r->Bytes();
}

Result<int32_t> Files::WriteFile(int64_t handle, int64_t offset, std::string_view data) {
  return WriteFile(handle, offset, data, static_cast<int32_t>(data.size()));
}

// Like ReadFileView, this pairs a post with a receive and so expects no other write in flight.
Result<int32_t> Files::WriteFile(int64_t handle, int64_t offset, std::string_view data,
                                 int32_t declaredCount) {
  if (auto st = PostWrite(handle, offset, data, declaredCount); !st.ok()) return st;
  return ReceiveWrite();
}

Status Files::PostWrite(int64_t handle, int64_t offset, std::string_view data,
                        int32_t declaredCount) {
  Request req;
  // The declared count is a field of its own at the end, apart from the data, which is what lets a
  // caller send one that disagrees with it.
  req.Int64(handle).Text(sessionID_).Int32(Low(offset)).Int32(High(offset)).BytesView(data)
      .Text(process_.hash).Text(process_.name).Int32(declaredCount);
  if (auto st = c_.Post("W101", req); !st.ok()) return st.Wrap("fail to call W101");
  return Status::OK();
}

Result<int32_t> Files::ReceiveWrite() {
  auto r = c_.Receive("W101");
  if (!r.ok()) return r.status().Wrap("fail to call W101");
  if (!(*r)->Result()) return Status::Error((*r)->ResultText());
  // This is the count the server reports, not a check against what was sent; comparing the two is
  // left to the caller, as PutFile does.
  return (*r)->Int32();
}

// F101/R901 and F102/R902 share their layouts: a first call by directory
// and pattern that opens a cursor, then next calls by the cursor.
Result<Found> Files::First(std::string_view code, const std::string& dir,
                           const std::string& pattern) {
  if (auto st = CheckText("path", dir); !st.ok()) return st;
  auto r = Call(code, Request().Text(dir).Text(pattern).Text(sessionID_));
  if (!r.ok()) return r.status();
  Found f;
  // The first reply carries the cursor ahead of the found flag and the name. Replies to the next
  // calls lack it, so the two layouts cannot be read by the same code.
  f.handle = r->Int32();
  f.found = r->Bool();
  f.name = r->Text();
  return f;
}

Result<Found> Files::Next(std::string_view code, int32_t handle) {
  auto r = Call(code, Request().Int32(handle));
  if (!r.ok()) return r.status();
  Found f;
  // The caller's cursor is copied into the result, so that a loop can feed each Found into the
  // following call.
  f.handle = handle;
  f.found = r->Bool();
  f.name = r->Text();
  return f;
}

// Walks a cursor to its end with the given pair of codes. No match gives an empty list, while an
// error on the way drops the names gathered so far and returns only the error.
Result<std::vector<std::string>> Files::AllNames(std::string_view first, std::string_view next,
                                                 const std::string& dir,
                                                 const std::string& pattern) {
  std::vector<std::string> names;
  auto f = First(first, dir, pattern);
  if (!f.ok()) return f.status();
  // The server drops the cursor itself when the names run out.
  while (f->found) {
    // The name has to be saved before f is overwritten by the next result, which also supplies the
    // loop's condition.
    names.push_back(f->name);
    f = Next(next, f->handle);
    if (!f.ok()) return f.status();
  }
  return names;
}

Result<Found> Files::FindFirst(const std::string& dir, const std::string& pattern) {
  return First("F101", dir, pattern);
}

Result<Found> Files::FindNext(int32_t handle) { return Next("F102", handle); }

Status Files::FindClose(int32_t handle) { return Call("F103", Request().Int32(handle)).status(); }

Result<std::vector<std::string>> Files::List(const std::string& dir, const std::string& pattern) {
  return AllNames("F101", "F102", dir, pattern);
}

Result<Found> Files::RevisionFindFirst(const std::string& dir, const std::string& pattern) {
  return First("R901", dir, pattern);
}

Result<Found> Files::RevisionFindNext(int32_t handle) { return Next("R902", handle); }

Status Files::RevisionFindClose(int32_t handle) {
  return Call("R903", Request().Int32(handle)).status();
}

Result<std::vector<std::string>> Files::Revisions(const std::string& path,
                                                  const std::string& pattern) {
  return AllNames("R901", "R902", path, pattern);
}

Status Files::RestoreRevision(const std::string& copyPath) {
  if (auto st = CheckText("path", copyPath); !st.ok()) return st;
  return Call("R904", Request().Text(copyPath)).status();
}

Status Files::RemoveRevisions(const std::string& pathOrPattern) {
  if (auto st = CheckText("path", pathOrPattern); !st.ok()) return st;
  return Call("R905", Request().Text(pathOrPattern)).status();
}

Result<FileInformation> Files::GetFileInformation(const std::string& path) {
  if (auto st = CheckText("path", path); !st.ok()) return st;
  auto r = Call("G101", Request().Text(path).Text(sessionID_));
  if (!r.ok()) return r.status();
  FileInformation fi;
  fi.directory = r->Bool();
  // Fields that are not kept are still read, because each read moves on to the next field. Leaving
  // one out would shift every value after it.
  r->Bool();  // normal
  r->Bool();  // readonly
  TakeTime(*r);  // create: never filled
  fi.lastAccess = TakeTime(*r);
  fi.lastWrite = TakeTime(*r);
  // The high half comes first in this layout, unlike MAC5 and G102, where the low half does.
  int32_t high = r->Int32();
  int32_t low = r->Int32();
  fi.size = Join(high, low);
  r->Bool();  // locked
  r->Text();  // lockOwner
  r->Text();  // clientMountedLetter
  fi.symLink = r->Bool();
  r->Bool();  // accessFile
  r->Bool();  // coauthorFile
  r->Text();  // ownerCoauthorFile
  r->Bool();  // secureDoc
  r->Bool();  // secureDocAccessMode
  r->Bool();  // secureDocAccessible
  r->Bool();  // systemFolder
  r->Bool();  // hidden
  fi.attribute = r->Int32();
  return fi;
}

Result<FileAttributes> Files::GetFileAttributes(const std::string& path) {
  if (auto st = CheckText("path", path); !st.ok()) return st;
  auto r = Call("MAC5", Request().Text(path));
  if (!r.ok()) return r.status();
  FileAttributes a;
  // The wire has signed 32-bit fields, but these values are unsigned. The cast restores those
  // above 2147483647, so an inode that arrives as -1 becomes 4294967295.
  a.inode = static_cast<uint32_t>(r->Int32());
  a.mode = static_cast<uint32_t>(r->Int32());
  a.links = static_cast<uint32_t>(r->Int32());
  // Low half first here, the reverse of G101; swapping the two reads would turn a size of 1 into
  // 4294967296.
  int32_t low = r->Int32();
  int32_t high = r->Int32();
  a.size = Join(high, low);
  a.atime = static_cast<uint32_t>(r->Int32());
  a.mtime = static_cast<uint32_t>(r->Int32());
  a.ctime = static_cast<uint32_t>(r->Int32());
  r->Bool();  // locked
  r->Text();  // lockOwner
  r->Bool();  // accessFile
  r->Bool();  // coauthorFile
  r->Text();  // ownerCoauthorFile
  r->Bool();  // secureDoc
  r->Bool();  // secureDocAccessMode
  r->Bool();  // secureDocAccessible
  a.uid = static_cast<uint32_t>(r->Int32());
  a.gid = static_cast<uint32_t>(r->Int32());
  return a;
}

Status Files::Delete(const std::string& path, const DeleteOptions& o) {
  if (auto st = CheckText("path", path); !st.ok()) return st;
  Request req;
  // The fixed false, the four empty texts and the 0 hold places in the layout, so that the
  // identity and the mount letter land where they belong.
  req.Text(path).Text(sessionID_).Bool(false).Bool(o.silence).Text("").Text("").Text("").Text("")
      .Text(process_.hash).Text(process_.name).Int64(0).Text(o.mountLetter);
  return Call("D101", req).status();
}

Status Files::Move(const std::string& oldPath, const std::string& newPath, const MoveOptions& o) {
  if (auto st = CheckText("path", oldPath); !st.ok()) return st;
  if (auto st = CheckText("path", newPath); !st.ok()) return st;
  Request req;
  // The old path comes before the new one. The 0 and the two empty texts at the end are fixed
  // fields of the layout.
  req.Text(oldPath).Text(newPath).Text(sessionID_).Bool(o.replaceExist).Bool(o.silence).Int64(0)
      .Text(process_.hash).Text(process_.name).Text("").Text("");
  return Call("M101", req).status();
}

Status Files::SetEndOfFile(const std::string& path, int64_t size) {
  if (auto st = CheckText("path", path); !st.ok()) return st;
  Request req;
  // S103 takes the size as two halves, low first, whereas TRCT takes it as one 64-bit field. The
  // two requests are not interchangeable even though their arguments are.
  req.Text(path).Int32(Low(size)).Int32(High(size)).Int64(0).Text(process_.hash)
      .Text(process_.name);
  return Call("S103", req).status();
}

Status Files::Truncate(const std::string& path, int64_t size) {
  if (auto st = CheckText("path", path); !st.ok()) return st;
  Request req;
  req.Text(path).Int64(size).Text(process_.hash).Text(process_.name);
  return Call("TRCT", req).status();
}

Status Files::HardLink(const std::string& src, const std::string& dst) {
  if (auto st = CheckText("path", src); !st.ok()) return st;
  if (auto st = CheckText("path", dst); !st.ok()) return st;
  Request req;
  req.Text(src).Text(dst).Text(process_.hash).Text(process_.name);
  return Call("HL01", req).status();
}

Status Files::SymLink(const std::string& target, const std::string& linkPath) {
  // The target is stored as text rather than opened, but it travels in the same kind of field as a
  // path and has the same length limit.
  if (auto st = CheckText("target", target); !st.ok()) return st;
  if (auto st = CheckText("path", linkPath); !st.ok()) return st;
  Request req;
  req.Text(target).Text(linkPath).Text(process_.hash).Text(process_.name);
  return Call("SL01", req).status();
}

Result<std::string> Files::ReadSymLink(const std::string& path) {
  if (auto st = CheckText("path", path); !st.ok()) return st;
  auto r = Call("RL01", Request().Text(path).Text(process_.hash).Text(process_.name));
  if (!r.ok()) return r.status();
  const int32_t len = r->Int32();
  std::string text = r->Text();
  // The length is sent apart from the text and serves as a cross-check: a len of 5 with 4 bytes of
  // text is an error, not a shortened target. The sign is tested before the cast to an unsigned
  // type.
  if (len < 0 || static_cast<size_t>(len) != text.size())
    return Status::Errorf("fail to call RL01, len {} but {} bytes of text", len, text.size());
  return text;
}

Result<SizeInfo> Files::GetSizeInfo(const std::string& dir) {
  auto r = Call("G102", Request().Text(dir));
  if (!r.ok()) return r.status();
  SizeInfo s;
  // The halves are read into variables first, because C++ leaves the order in which function
  // arguments are evaluated open. Join(r->Int32(), r->Int32()) could swap them, while the
  // declarators here run left to right.
  int32_t l = r->Int32(), h = r->Int32();
  s.free = Join(h, l);
  l = r->Int32();
  h = r->Int32();
  s.total = Join(h, l);
  l = r->Int32();
  h = r->Int32();
  s.used = Join(h, l);
  return s;
}

Result<StorageSize> Files::GetStorageSize() {
  auto r = Call("MGSS", Request());
  if (!r.ok()) return r.status();
  StorageSize s;
  s.size = r->Int64();
  s.used = r->Int64();
  return s;
}

// Works on the text alone, without asking the server. Trailing and doubled slashes are dropped:
// "docs//a/" gives "docs", "/a" gives "/", and both "a" and an empty path give "".
std::string ParentOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  while (slash > 0 && p[slash - 1] == '/') --slash;
  // Nothing but slashes stands before the last element, so the parent is the root and not the
  // empty string that marks a top-level name.
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// The counterpart of ParentOf, with the same trimming: "docs/a/" gives "a". A path of slashes
// alone gives an empty name.
std::string BaseOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

namespace {

// Builds a name in the target's own directory: "docs/a.txt" with the bytes 0a 1b 2c 3d gives
// "docs/.a.txt.0a1b2c3d.part". The random part keeps uploads to the same target from sharing a
// temporary file, short of a chance match.
std::string TempNameBeside(const std::string& target) {
  unsigned char r[4];
  RAND_bytes(r, sizeof r);
  std::string parent = ParentOf(target);
  // A leading "." makes it a temporary file to the server, which an add-only
  // application may still move into place.
  std::string name = fmt::format(".{}.{:02x}{:02x}{:02x}{:02x}.part", BaseOf(target), r[0], r[1],
                                 r[2], r[3]);
  // A top-level name gets no slash, which would turn a relative path into one from the root. The
  // next line handles "/" apart for a similar reason, to avoid a doubled slash.
  if (parent.empty()) return name;
  return parent == "/" ? "/" + name : parent + "/" + name;
}

// Reads up to n bytes, fewer only at the end of the input.
Result<size_t> ReadFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::read(fd, buf + got, n - got);
    // A signal interrupted the call before any byte was moved, so it is simply tried again.
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return Status::Errorf("fail to read local file, {}", std::strerror(errno));
    // read answers 0 at the end of the input. A short count alone does not mean that, as a pipe
    // may hand over less than was asked, so the loop goes on.
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  return got;
}

Status WriteFull(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t k = ::write(fd, data.data(), data.size());
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return Status::Errorf("fail to write local file, {}", std::strerror(errno));
    // write may take only part of the data; the rest is offered again from where it stopped.
    data.remove_prefix(static_cast<size_t>(k));
  }
  return Status::OK();
}

}  // namespace

// Alternates between posting pieces and receiving their replies, then closes the temporary file
// and moves it into place. For 2621440 bytes it posts at 0 and 1048576, receives one reply, posts
// the last 524288 bytes at 2097152, and receives the rest. An input with no bytes posts nothing
// and still ends in an empty target.
Status PutFile(Files& f, int fd, const std::string& remotePath, int64_t sizeHint,
               const Progress& progress) {
  std::string temp = TempNameBeside(remotePath);
  auto h = f.OpenFile(temp, {.readonly = false, .existOnly = false});
  if (!h.ok()) return h.status().Wrap(fmt::format("fail to create '{}'", temp));
  // The next piece is read from fd while the server stores the one before:
  // the bytes of a posted write are the kernel's once PostWrite returns, so
  // one buffer serves.
  std::string buf(static_cast<size_t>(kChunk), '\0');
  std::deque<int32_t> inFlight;  // sizes of the writes posted, oldest first
  int64_t posted = 0, stored = 0;
  bool atEnd = false, broken = false;
  Status failed;
  // Runs while a reply is due or there is more to send. A failure stops the sending but not the
  // receiving, so that the connection is in step for the Close and Delete below.
  while (!broken && (!inFlight.empty() || (!atEnd && failed.ok()))) {
    if (!atEnd && failed.ok() && inFlight.size() < kTransfersInFlight) {
      auto n = ReadFull(fd, buf.data(), buf.size());
      if (!n.ok()) failed = n.status();
      if (!n.ok() || *n == 0) {
        // Set after a read error as well, so fd is not read again; the writes already posted are
        // received on the following turns.
        atEnd = true;
        continue;
      }
      auto count = static_cast<int32_t>(*n);
      // posted runs ahead of stored by the bytes in flight, so it is the offset of this piece,
      // while stored is the offset of the piece whose reply is due next.
      if (auto st = f.PostWrite(*h, posted, std::string_view(buf.data(), *n), count); !st.ok()) {
        failed = st.Wrap(fmt::format("fail to write '{}' at offset {}", temp, posted));
        broken = true;
        break;
      }
      inFlight.push_back(count);
      posted += count;
      continue;
    }
    const int32_t count = inFlight.front();
    inFlight.pop_front();
    auto w = f.ReceiveWrite();
    // A reply with a smaller count is a failure too. The pieces behind it were posted for fixed
    // offsets, so going on would leave a gap in the file.
    if (!w.ok() || *w != count) {
      // Writes posted after a failed one are still answered; the first
      // failure is the one to report.
      if (failed.ok())
        failed = w.ok() ? Status::Errorf("fail to write '{}' at offset {}, wrote {} of {} bytes",
                                         temp, stored, *w, count)
                        : w.status().Wrap(fmt::format("fail to write '{}' at offset {}", temp, stored));
      // A refusal or a wrong count leaves the connection usable and the remaining replies can be
      // taken. Only a lost connection ends the loop at once.
      broken = !f.client().Usable();
      continue;
    }
    // Successes after a failure are not added, so stored remains the length of the unbroken run of
    // bytes from the start of the file.
    if (failed.ok()) {
      stored += count;
      if (progress) progress(stored, sizeHint);
    }
  }
  if (broken) return failed;  // nothing more can be asked on this connection
  // The handle is closed on failure as well. A failed close counts as a failed upload and prevents
  // the move, but it does not replace an earlier error.
  Status closed = f.Close(*h, 0, stored);
  if (failed.ok() && !closed.ok()) failed = closed.Wrap(fmt::format("fail to close '{}'", temp));
  if (failed.ok()) {
    // This is the step that makes the upload visible under its real name, so it comes only after
    // every write and the close have succeeded.
    failed = f.Move(temp, remotePath, {.replaceExist = true});
    if (failed.ok()) return Status::OK();
    failed = failed.Wrap(fmt::format("fail to move '{}' to '{}'", temp, remotePath));
  }
  (void)f.Delete(temp);  // best effort; the name starts with "." either way
  return failed;
}

Result<int64_t> GetFile(Files& f, const std::string& remotePath, int fd, const Progress& progress) {
  // G101, not MAC5: its bodies travel in clear to a local client, which
  // then needs no security key until the close. A refusal is told in
  // MAC5's words, as it always was.
  auto attrs = f.GetFileInformation(remotePath);
  if (!attrs.ok()) {
    auto a = f.GetFileAttributes(remotePath);
    return a.ok() ? attrs.status() : a.status();
  }
  if (attrs->directory) return Status::Errorf("'{}' is a directory", remotePath);
  auto h = f.OpenFile(remotePath, {.readonly = true, .existOnly = true});
  if (!h.ok()) return h.status().Wrap(fmt::format("fail to open '{}'", remotePath));
  // Reads are posted ahead while the bytes of the one before go to fd, as
  // far as the size seen at the start; from there on (and after a short
  // reply, a file that changed) one at a time, until an empty reply.
  int64_t offset = 0, next = 0;
  size_t inFlight = 0;
  bool broken = false;
  Status failed;
  for (;;) {
    while (inFlight < kTransfersInFlight && (inFlight == 0 || next < attrs->size)) {
      if (auto st = f.PostRead(*h, next, kChunk); !st.ok()) {
        failed = st.Wrap(fmt::format("fail to read '{}' at offset {}", remotePath, next));
        broken = true;
        break;
      }
      ++inFlight;
      next += kChunk;
    }
    if (broken) break;
    auto r = f.ReceiveRead();
    --inFlight;
    if (!r.ok()) {
      failed = r.status().Wrap(fmt::format("fail to read '{}' at offset {}", remotePath, offset));
      broken = !f.client().Usable();
      break;
    }
    if (r->empty()) break;
    if (auto st = WriteFull(fd, *r); !st.ok()) {
      failed = st;
      break;
    }
    offset += static_cast<int64_t>(r->size());
    if (progress) progress(offset, attrs->size);
    if (r->size() < static_cast<size_t>(kChunk) && inFlight > 0) {
      // The reads posted after this one asked for the wrong places.
      for (; inFlight > 0 && !broken; --inFlight) broken = !f.ReceiveRead().ok() && !f.client().Usable();
      if (broken) break;
      next = offset;
    }
  }
  // Replies still due are taken so that the connection stays in step.
  for (; inFlight > 0 && !broken; --inFlight) broken = !f.ReceiveRead().ok() && !f.client().Usable();
  if (broken)
    return failed.ok() ? Status::Errorf("fail to read '{}', the connection broke", remotePath)
                       : failed;
  Status closed = f.Close(*h, offset, 0);
  if (!failed.ok()) return failed;
  if (!closed.ok()) return closed.Wrap(fmt::format("fail to close '{}'", remotePath));
  return offset;
}

}  // namespace orvo::client
