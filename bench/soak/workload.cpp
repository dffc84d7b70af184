/*
 * Drives a server with a random mix of file operations and compares what it reads and lists with
 * model_, an in-memory record of the files the client has made. Start connects and makes an empty
 * folder, Run draws operations by weight, times them through Do and passes failures to Recover,
 * and Finish removes the folder and logs out. Recover empties the folder and the model together,
 * so that checking starts again from a known state. Figures collect in tally_ under mu_, which
 * lets another thread call Take during a run.
 */
#include "bench/soak/workload.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <numeric>
#include <set>

#include "orvoserver/apps.h"

namespace soak {

using lumet::Result;
using lumet::Status;
using orvo::client::kChunk;
using Clock = std::chrono::steady_clock;

// Test and insertion happen under one lock, so clients noting at once cannot exceed the limit.
// Texts past the limit are neither kept nor printed.
void Workload::Note(const std::string& text) {
  std::lock_guard lock(mu_);
  if (notes_.size() >= kKeptNotes) return;
  notes_.push_back(text);
  std::printf("bench_soak: %s\n", text.c_str());  // as it happens, for long runs
}

// Returns a copy made under the lock, so the caller can go through it while clients still add
// notes.
std::vector<std::string> Workload::FirstNotes() const {
  std::lock_guard lock(mu_);
  return notes_;
}

// Opens no connection; Start does that. The Workload is held by reference and must outlive the
// client.
Client::Client(int number, Identity id, uint64_t seed, Workload& work)
    : number_(number), id_(std::move(id)), work_(work), rng_(seed) {}

// Moving a Tally only copies its plain counters, so the reset is needed to keep them from being
// reported twice.
Tally Client::Take() {
  std::lock_guard lock(mu_);
  Tally out = std::move(tally_);
  tally_ = Tally{};
  return out;
}

// lo must not exceed hi; the standard distribution is undefined for an empty range.
int64_t Client::Uniform(int64_t lo, int64_t hi) {
  return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
}

// Mostly small files, some of a few hundred KiB, a few that take several
// requests to move.
int64_t Client::PickSize() {
  // Out of 100 draws about 70 are capped at 16 KiB, 25 at 256 KiB and 5 at maxSize. The size
  // itself starts at 0, so empty files occur too.
  const int64_t kind = Uniform(0, 99);
  const int64_t cap = kind < 70 ? 16 << 10 : kind < 95 ? 256 << 10 : work_.maxSize;
  return Uniform(0, std::min(cap, work_.maxSize));
}

std::string Client::Path(int dir, const std::string& name) const {
  return work_.folder + (dir == 0 ? "/a/" : "/b/") + name;
}

// The model must not be empty, or the upper bound would be -1. Run sees to that by turning
// operations that need a file into a create.
Client::Files::iterator Client::PickFile() {
  auto it = model_.begin();
  std::advance(it, Uniform(0, static_cast<int64_t>(model_.size()) - 1));
  return it;
}

// Leaves files_ and conn_ either both set or both null. Run takes a null files_ as the sign that
// there is no session.
Status Client::Connect() {
  files_.reset();
  conn_.reset();
  auto c = orvo::client::Client::Connect(id_.conn);
  if (!c.ok()) return c.status().Wrap("connect");
  auto sid = orvo::client::LoginAndRegister(**c, id_.login);
  if (!sid.ok()) return sid.status();
  conn_ = std::move(*c);
  files_ = std::make_unique<orvo::client::Files>(*conn_, *sid,
                                                 orvo::client::Process{"tsorvo", orvo::DefaultAgentHash()});
  return Status::OK();
}

Status Client::FreshFolder() {
  model_.clear();
  // A folder left by an earlier run or a failure goes first; a missing one
  // is fine.
  (void)files_->Delete(work_.folder);
  // The parent comes first, since the other two are made inside it.
  for (const std::string& dir : {work_.folder, work_.folder + "/a", work_.folder + "/b"})
    if (auto st = files_->CreateDirectory(dir); !st.ok()) return st.Wrap("C101 " + dir);
  return Status::OK();
}

bool Client::Start() {
  Status st = Connect();
  if (st.ok()) st = FreshFolder();
  if (st.ok()) return true;
  Fail(kOps, "start: " + st.message());
  return false;
}

// mu_ is released before Note takes the lock of the Workload, so the two are not held together.
// kOps has no name in the table and stands for trouble outside a single operation.
void Client::Fail(Op op, const std::string& text) {
  {
    std::lock_guard lock(mu_);
    ++tally_.errors;
  }
  work_.Note(fmt::format("client {} ({} {}) {}: {}", number_, id_.login.user, id_.login.mac,
                         op < kOps ? kOpNames[op] : "session", text));
}

// A failure in here counts as an error of its own, beside the one that led here. When Connect
// fails, files_ stays null and Run makes one more attempt before it gives up.
void Client::Recover(const Status& why) {
  // The client library says "fail to call ..." when the exchange itself
  // broke; the connection is then unusable.
  const bool broken = !conn_ || why.message().rfind("fail to call", 0) == 0;
  Status st = broken ? Connect() : Status::OK();
  if (st.ok()) st = FreshFolder();
  if (!st.ok()) Fail(kOps, "recovery: " + st.message());
}

// The deadline is looked at between operations only, so the last one may run past it. The weights
// must add up to at least 1.
void Client::Run(Clock::time_point deadline) {
  const int total = std::accumulate(std::begin(work_.weights), std::end(work_.weights), 0);
  while (Clock::now() < deadline) {
    if (!files_) {  // the last recovery failed
      Recover(Status::Error("no connection"));
      if (!files_) return;
    }
    // Walks the weights until the draw falls inside one. With the default weights a draw of 450
    // loses 200 for create and 200 for write, and the remaining 50 is below 300, so k is 2, a
    // read.
    int pick = static_cast<int>(Uniform(0, total - 1));
    int k = 0;
    while (pick >= work_.weights[k]) pick -= work_.weights[k++];
    Op op = static_cast<Op>(k);
    // The order matters: with no files a replace first becomes a rename and then a create.
    // maxFiles must be at least 1, or the create would turn into a delete with nothing to pick.
    if (op == kReplace && model_.size() < 2) op = kRename;
    if (model_.empty() && op != kList && op != kRelogin) op = kCreate;
    if (op == kCreate && static_cast<int>(model_.size()) >= work_.maxFiles) op = kDelete;

    // The time covers the whole operation, with its opens, closes and the comparing of bytes.
    // Failed operations are sampled too; recovery is not timed.
    const auto t0 = Clock::now();
    Status st = Do(op);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
    {
      std::lock_guard lock(mu_);
      tally_.samples.push_back(
          {static_cast<uint8_t>(op), static_cast<uint32_t>(std::min<int64_t>(us.count(), UINT32_MAX))});
    }
    if (!st.ok()) {
      // Read has already noted a mismatch and counted its bytes, so it is not counted again as an
      // error. It still leads to a recovery.
      if (!st.message().starts_with("mismatch")) Fail(op, st.message());
      Recover(st);
    }
  }
}

// Needs a live session. A status that is not ok means the exchange failed, while a false Result()
// is the server's refusal. The session goes before the login, and both objects are kept until the
// two calls have succeeded.
Status Client::Logout() {
  auto r = orvo::client::UnregisterSession(*conn_, files_->sessionID());
  if (!r.ok()) return r.status();
  if (!r->Result()) return Status::Errorf("L902, {}", r->ResultText());
  r = orvo::client::Logout(*conn_, id_.login.user, id_.login.mac);
  if (!r.ok()) return r.status();
  if (!r->Result()) return Status::Errorf("L102, {}", r->ResultText());
  files_.reset();
  conn_.reset();
  return Status::OK();
}

// The files stay: the next session sees what the last one left.
Status Client::Relogin() {
  if (auto st = Logout(); !st.ok()) return st;
  return Connect();
}

// Without files_ the last recovery failed and there is nothing to end. A failed delete skips the
// logout, but the connection is dropped either way.
void Client::Finish() {
  if (!files_) return;
  Status st = files_->Delete(work_.folder);
  if (st.ok()) st = Logout();
  if (!st.ok()) Fail(kOps, "finish: " + st.message());
  files_.reset();
  conn_.reset();
}

Status Client::Do(Op op) {
  switch (op) {
    case kCreate: return Create();
    case kWrite: return Write();
    case kRead: return Read();
    case kList: return List();
    case kRename:
    case kMove:
    case kReplace: return Move(op);
    case kRelogin: return Relogin();
    case kDelete: return Delete();
    default: return Status::Error("no such operation");
  }
}

// The bytes depend on the seed and the distance from the start of this write, not on the place in
// the file. The model keeps only offset, length and seed, so the random cuts must not change the
// content.
Status Client::WriteBytes(int64_t handle, int64_t offset, int64_t len, uint64_t seed) {
  std::string piece;
  for (int64_t done = 0; done < len;) {
    // Pieces of assorted sizes, up to a whole request.
    static constexpr int64_t kPieces[] = {512, 4096, 65536, kChunk};
    const int64_t n = std::min(len - done, kPieces[Uniform(0, 3)]);
    piece.resize(static_cast<size_t>(n));
    FillBytes(seed, done, piece);
    auto w = files_->WriteFile(handle, offset + done, piece);
    if (!w.ok()) return w.status().Wrap("W101");
    // A short write is an error; the rest is not sent again.
    if (*w != n) return Status::Errorf("W101 wrote {} of {} bytes", *w, n);
    done += n;
    // Counted piece by piece, so Take sees progress within a long write, and bytes sent before a
    // later failure count as well.
    std::lock_guard lock(mu_);
    tally_.written += n;
  }
  return Status::OK();
}

Status Client::Create() {
  const std::string name = "f" + std::to_string(nextName_++);
  const int dir = static_cast<int>(Uniform(0, 1));
  const std::string path = Path(dir, name);
  const int64_t size = PickSize();
  const uint64_t seed = rng_();
  // Either O101 makes the file, or C102 does and O101 opens it.
  const bool viaC102 = Uniform(0, 1) == 1;
  if (viaC102) {
    auto c = files_->CreateFile(path);
    if (!c.ok()) return c.status().Wrap("C102 " + path);
    if (*c != 0) return Status::Errorf("C102 {}: additionalInfo {}", path, *c);
  }
  auto h = files_->OpenFile(path, {.existOnly = viaC102});
  if (!h.ok()) return h.status().Wrap("O101 " + path);
  Status st = WriteBytes(*h, 0, size, seed);
  // Closed even when writing failed, so that the handle is not left open; the write error is
  // reported first.
  Status closed = files_->Close(*h, 0, size);
  // The file exists from here on, whatever its bytes.
  File& f = model_[name];
  f.dir = dir;
  if (!st.ok()) return st.Wrap(path);
  if (!closed.ok()) return closed.Wrap("C201 " + path);
  // Recorded only after both write and close succeeded. On an earlier return the entry has no
  // content, but Run then recovers and clears the model before anything is compared.
  f.content.Write(0, size, seed);
  return Status::OK();
}

Status Client::Write() {
  auto it = PickFile();
  FileContent& c = it->second.content;
  const std::string path = Path(it->second.dir, it->first);
  // A bounded history: the ninth write rewrites the whole file.
  int64_t offset = 0, len = 0;
  // Offset 0 and a length of at least the present size cover all earlier writes.
  if (c.writes.size() >= 8) {
    len = std::max<int64_t>(c.size, PickSize());
  } else {
    // The offset goes up to the size, which appends, but not beyond, so no gap arises. The inner
    // maximum keeps the range valid at the limit: with offset and maxSize both 2097152 the length
    // drawn is 1, and the next step cuts it to 0.
    offset = Uniform(0, c.size);
    len = Uniform(1, std::max<int64_t>(1, std::min<int64_t>(work_.maxSize - offset, 256 << 10)));
  }
  len = std::min(len, work_.maxSize - offset);
  const uint64_t seed = rng_();
  auto h = files_->OpenFile(path);
  if (!h.ok()) return h.status().Wrap("O101 " + path);
  Status st = WriteBytes(*h, offset, len, seed);
  Status closed = files_->Close(*h, 0, len);
  if (!st.ok()) return st.Wrap(path);
  if (!closed.ok()) return closed.Wrap("C201 " + path);
  c.Write(offset, len, seed);
  return Status::OK();
}

Status Client::Read() {
  auto it = PickFile();
  const FileContent& c = it->second.content;
  const std::string path = Path(it->second.dir, it->first);
  // Mostly the whole file to its end, sometimes a stretch of it.
  const bool whole = Uniform(0, 9) < 7;
  const int64_t offset = whole ? 0 : Uniform(0, c.size);
  // Asking for kChunk more than the size brings surplus bytes at the end of the file to light. A
  // stretch of kChunk + 1 needs a second request even at the largest count.
  const int64_t len = whole ? c.size + kChunk : Uniform(1, kChunk + 1);
  static constexpr int32_t kCounts[] = {4096, 65536, kChunk};
  const int32_t count = kCounts[Uniform(0, 2)];

  auto h = files_->OpenFile(path, {.readonly = true});
  if (!h.ok()) return h.status().Wrap("O101 " + path);
  std::string got;
  Status st;
  while (static_cast<int64_t>(got.size()) < len) {
    const int64_t ask = std::min<int64_t>(count, len - static_cast<int64_t>(got.size()));
    auto r = files_->ReadFileView(*h, offset + static_cast<int64_t>(got.size()),
                                  static_cast<int32_t>(ask));
    if (!r.ok()) {
      st = r.status().Wrap("R101 " + path);
      break;
    }
    // A short reply is continued from where it ended; only an empty one means the end of the file.
    if (r->empty()) break;
    got.append(*r);
  }
  Status closed = files_->Close(*h, static_cast<int64_t>(got.size()), 0);
  if (!st.ok()) return st;
  if (!closed.ok()) return closed.Wrap("C201 " + path);
  {
    std::lock_guard lock(mu_);
    tally_.read += static_cast<int64_t>(got.size());
  }
  const std::string want = c.Expected(offset, len);
  const int64_t bad = DifferingBytes(got, want);
  if (bad == 0) return Status::OK();
  {
    std::lock_guard lock(mu_);
    tally_.mismatched += bad;
  }
  // The text must begin with "mismatch", which Run looks for.
  const std::string text = fmt::format(
      "mismatch: client {} read {} at {}: {} bytes of {} differ (got {} bytes, checksum {:016x}; "
      "wrote {} bytes, checksum {:016x})",
      number_, path, offset, bad, want.size(), got.size(), Checksum(got), want.size(),
      Checksum(want));
  work_.Note(text);
  return Status::Error(text);
}

Status Client::List() {
  for (int dir : {0, 1}) {
    const std::string path = work_.folder + (dir == 0 ? "/a" : "/b");
    std::set<std::string> names;
    // Now and then the listing stops early and F103 drops the cursor.
    const int64_t stopAfter = Uniform(0, 3) == 0 ? Uniform(0, work_.maxFiles) : INT64_MAX;
    auto f = files_->FindFirst(path, "*");
    if (!f.ok()) return f.status().Wrap("F101 " + path);
    // Kept apart because f is overwritten by each FindNext.
    const int32_t handle = f->handle;
    while (f->found && static_cast<int64_t>(names.size()) < stopAfter) {
      if (f->name != "." && f->name != "..") names.insert(f->name);
      f = files_->FindNext(handle);
      if (!f.ok()) return f.status().Wrap("F102 " + path);
    }
    if (auto st = files_->FindClose(handle); !st.ok()) return st.Wrap("F103 " + path);
    // A listing that was given a limit is not compared, as it may be incomplete.
    if (stopAfter != INT64_MAX) continue;
    std::set<std::string> want;
    for (const auto& [name, file] : model_)
      if (file.dir == dir) want.insert(name);
    if (names == want) continue;
    // With f1 and f2 in the model and f2 and f7 listed, the text reads "missing f1, unexpected
    // f7".
    std::string missing, extra;
    for (const auto& n : want)
      if (!names.count(n)) missing += " " + n;
    for (const auto& n : names)
      if (!want.count(n)) extra += " " + n;
    return Status::Errorf("listing of {} differs: missing{}, unexpected{}", path,
                          missing.empty() ? " none" : missing, extra.empty() ? " none" : extra);
  }
  return Status::OK();
}

// A move to a new name in the same or the other folder, or onto another
// file of the client (at least two files when replacing).
Status Client::Move(Op how) {
  auto from = PickFile();
  const bool replace = how == kReplace;
  // Folders are 0 and 1, so 1 - dir is the other one. A replace ignores this value and uses the
  // target's folder.
  const int dir = how == kRename ? from->second.dir : 1 - from->second.dir;
  std::string name;
  if (replace) {
    auto to = PickFile();
    while (to == from) to = PickFile();
    name = to->first;
  } else {
    name = "f" + std::to_string(nextName_++);
  }
  const std::string oldPath = Path(from->second.dir, from->first);
  const std::string newPath = replace ? Path(model_[name].dir, name) : Path(dir, name);
  // A new name has no file in its way, so the move must succeed with the flag on or off.
  Status st = files_->Move(oldPath, newPath, {.replaceExist = replace || Uniform(0, 1) == 1});
  if (!st.ok()) return st.Wrap("M101 " + oldPath + " to " + newPath);
  // The entry is moved out before the erase destroys it, and the target's folder is read before
  // its entry is overwritten. After a replace one entry remains, with the target's name and the
  // source's content.
  File moved = std::move(from->second);
  const int newDir = replace ? model_[name].dir : dir;
  model_.erase(from);
  moved.dir = newDir;
  model_[name] = std::move(moved);
  return Status::OK();
}

Status Client::Delete() {
  auto it = PickFile();
  const std::string path = Path(it->second.dir, it->first);
  if (auto st = files_->Delete(path); !st.ok()) return st.Wrap("D101 " + path);
  model_.erase(it);
  return Status::OK();
}

}  // namespace soak
