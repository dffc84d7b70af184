// Reads and writes over real sockets: positions and counts at the edges,
// placeholder content, short buffers, and the storage gate in front of
// creates and writes.
#include "orvoserver/fileops.h"
#include "orvoserver/files_rw_testing.h"

namespace orvo {
namespace {

using testing::Answer;
using testing::FakeDisk;
using testing::kAo;
using testing::kNone;
using testing::kRw;
namespace fs = std::filesystem;

// The first position whose high half is not zero.
constexpr int64_t k4G = int64_t{1} << 32;

// Adds content builders to the shared read and write fixture: a repeating pattern, the refusal
// text for bad counts and a file with data beyond 32 bits.
class ReadWrite : public testing::FilesRW {
 protected:
  // Letters repeat every 26 bytes, so most wrong offsets show up as wrong content: byte 0 is 'a'
  // and byte 95 is 'r', as 95 % 26 is 17.
  std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }
  // The text ends in a blank after "error:" because a bad count has no system error to append. The
  // count is wide enough to print whatever a case sends.
  std::string CountText(const std::string& clientPath, int64_t count) {
    return "Read failed: Requested read the file '" + SP(clientPath) + "' " +
           std::to_string(count) + " bytes that something wrong. error: ";
  }
  // A sparse file with `mark` at 4 GiB.
  void PutHigh(const std::string& clientPath, const std::string& mark) {
    // Creates the file empty; the open that follows has no O_CREAT and relies on it.
    Put(clientPath, "");
    int fd = ::open(SP(clientPath).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Writing far past the end leaves a hole, so the file appears larger than 4 GiB while it
    // occupies very few blocks.
    ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), k4G), static_cast<ssize_t>(mark.size()));
    ::close(fd);
  }
};

// Sends every case both through a handle and by path, and expects the same bytes, count and error
// text from the two.
TEST_F(ReadWrite, ReadPositionsAndCounts) {
  const std::string data = Pattern(100);
  Put("/r/hundred.bin", data);
  PutHigh("/r/high.bin", "HIGH");
  // Opened with existOnly, since the files were put in place beforehand and the open has nothing
  // to create.
  Answer h = O101("/r/hundred.bin", kRw, {.existOnly = true});
  Answer hi = O101("/r/high.bin", kRw, {.existOnly = true});
  ASSERT_TRUE(h.ok && hi.ok);
  struct Case {
    const char* name;
    std::string file;
    // The position is one number here and is split into halves on the wire. 4 GiB - 2 travels as
    // high 0 and low -2, so the server must widen the low half without its sign or the read would
    // start at -2.
    int64_t handle, pos;
    int32_t count;
    std::string bytes;  // expected bytes on success
    std::string text;   // expected failure text, empty for success
  };
  // Ends of file are no errors: position 95 with count 10 gives 5 bytes, and positions 100 and 150
  // give an empty success. Counts are refused at 0, below it and above 1100000.
  const Case cases[] = {
      {"start", "/r/hundred.bin", h.handle, 0, 10, data.substr(0, 10), ""},
      {"short read at the end", "/r/hundred.bin", h.handle, 95, 10, data.substr(95), ""},
      {"at the end", "/r/hundred.bin", h.handle, 100, 10, "", ""},
      {"past the end", "/r/hundred.bin", h.handle, 150, 10, "", ""},
      {"largest count", "/r/hundred.bin", h.handle, 0, 1100000, data, ""},
      {"count 0", "/r/hundred.bin", h.handle, 0, 0, "", CountText("/r/hundred.bin", 0)},
      {"count above the limit", "/r/hundred.bin", h.handle, 0, 1100001, "",
       CountText("/r/hundred.bin", 1100001)},
      {"negative count", "/r/hundred.bin", h.handle, 0, -1, "", CountText("/r/hundred.bin", -1)},
      {"high half", "/r/high.bin", hi.handle, k4G, 4, "HIGH", ""},
      {"low half above 2^31", "/r/high.bin", hi.handle, k4G - 2, 6, std::string(2, '\0') + "HIGH",
       ""},
  };
  for (const auto& c : cases) {
    for (bool byPath : {false, true}) {
      Answer a = byPath ? RB01(c.file, kRw, c.pos, c.count) : R101(c.handle, c.pos, c.count);
      const std::string what = std::string(c.name) + (byPath ? " (RB01)" : " (R101)");
      // An empty expected text stands for success, so this one comparison covers both outcomes.
      EXPECT_EQ(a.ok, c.text.empty()) << what << ": " << a.text;
      if (c.text.empty()) {
        EXPECT_EQ(a.bytes, c.bytes) << what;
        // The separate count field must agree with the bytes, also when the read came up short.
        EXPECT_EQ(a.count, static_cast<int32_t>(c.bytes.size())) << what;
      } else {
        EXPECT_EQ(a.text, c.text) << what;
      }
    }
  }
  EXPECT_EQ(R101(9999, 0, 10).text, "The file handle is invalid");
  // The handle is still open here. R101 looks at the path again before reading, so it reports the
  // missing file just as the read by path does.
  fs::remove(SP("/r/hundred.bin"));
  EXPECT_EQ(R101(h.handle, 0, 10).text, "file not exists");
  EXPECT_EQ(RB01("/r/hundred.bin", kRw, 0, 10).text, "file not exists");
}

// A process without access sees the notice followed by blanks up to the file's real size, so sizes
// and ends of file behave as for real content.
TEST_F(ReadWrite, PlaceholderContent) {
  Put("/p/k.bin", Pattern(1000));
  Answer none = O101("/p/k.bin", kNone, {.existOnly = true});
  Answer ao = O101("/p/k.bin", kAo, {.existOnly = true});
  const std::string& notice = kFakeNotice;
  // The cases below rely on this length, so a changed notice stops the test here and not in a
  // string of confusing mismatches.
  ASSERT_EQ(notice.size(), 169u);
  struct Case {
    int64_t pos;
    int32_t count;
    std::string bytes;
    std::string text;
  };
  // From position 160, 9 characters of the notice remain and 11 blanks complete the 20. From 990,
  // only 10 of the 50 bytes lie inside the 1000-byte file. Count 0 succeeds with nothing here,
  // although a read of real content refuses it.
  const Case cases[] = {
      {0, 10, "Can't read", ""},
      {200, 50, std::string(50, ' '), ""},
      {160, 20, notice.substr(160) + std::string(11, ' '), ""},
      {0, 1000, notice + std::string(1000 - 169, ' '), ""},
      {990, 50, std::string(10, ' '), ""},
      {1000, 10, "", ""},
      {0, 0, "", ""},
      {0, 2000000000, "", CountText("/p/k.bin", 2000000000)},
      {0, -5, "", CountText("/p/k.bin", -5)},
  };
  for (const auto& c : cases) {
    // Both handles must answer alike, because R101 sends an empty mode and "ao" down the same
    // branch.
    for (int64_t handle : {none.handle, ao.handle}) {
      Answer a = R101(handle, c.pos, c.count);
      EXPECT_EQ(a.ok, c.text.empty()) << c.pos << "/" << c.count << ": " << a.text;
      // Compares the bytes when success is expected and the error text otherwise.
      EXPECT_EQ(c.text.empty() ? a.bytes : a.text, c.text.empty() ? c.bytes : c.text)
          << c.pos << "/" << c.count;
    }
    Answer byPath = RB01("/p/k.bin", kAo, c.pos, c.count);
    EXPECT_EQ(c.text.empty() ? byPath.bytes : byPath.text, c.text.empty() ? c.bytes : c.text);
  }
  // A negative position (a negative high half) fills nothing either.
  EXPECT_EQ(R101(none.handle, -k4G, 10).text,
            "Read failed: '" + SP("/p/k.bin") + "' can't move a file pointer to given position: " +
                std::to_string(-k4G) + ". error: Invalid argument");
  // A short file shows only the start of the notice.
  Put("/p/short.txt", "0123456789");
  // The file has 10 bytes, so the first 10 characters of the notice are all that fits, whatever
  // count is asked.
  EXPECT_EQ(RB01("/p/short.txt", kNone, 0, 100).bytes, "Can't read");
}

// Follows one file through writes at several positions, so each expected content builds on the
// writes before it and the steps cannot be reordered.
TEST_F(ReadWrite, Writes) {
  fs::create_directories(SP("/w"));
  Answer h = O101("/w/a.bin", kRw);
  ASSERT_TRUE(h.ok);
  Answer w = W101(h.handle, 0, "hello world");
  EXPECT_TRUE(w.ok) << w.text;
  EXPECT_EQ(w.count, 11);
  // The server must note on the handle that something was written through it.
  EXPECT_TRUE(Handle(h.handle).isWritten);
  // Position 6 is the start of "world"; the bytes before it have to stay.
  EXPECT_TRUE(W101(h.handle, 6, "WORLD").ok);
  EXPECT_EQ(Slurp(SP("/w/a.bin")), "hello WORLD");
  EXPECT_EQ(R101(h.handle, 0, 100).bytes, "hello WORLD");

  // A count the buffer does not back is refused before anything is written;
  // a buffer longer than its count is written, then reported.
  Answer shortBuf = W101(h.handle, 0, "abcd", 10);
  EXPECT_FALSE(shortBuf.ok);
  EXPECT_EQ(shortBuf.text, "Invalid request");
  // Nothing of the refused buffer may have reached the file.
  EXPECT_EQ(Slurp(SP("/w/a.bin")), "hello WORLD");
  Answer longBuf = W101(h.handle, 0, "abcd", 3);
  EXPECT_FALSE(longBuf.ok);
  EXPECT_EQ(longBuf.text, "Write failed: The file '" + SP("/w/a.bin") +
                              "'. Maybe the client lost the session ID, it's required relogin");
  // All 4 bytes were stored over "hell", although the count said 3 and the reply was a failure.
  EXPECT_EQ(Slurp(SP("/w/a.bin")), "abcdo WORLD");

  // Above 4 GiB, through the high half.
  EXPECT_TRUE(W101(h.handle, k4G + 4, "far").ok);
  // 4 GiB + 4 plus the 3 bytes of "far".
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(SP("/w/a.bin"))), k4G + 7);
  EXPECT_EQ(R101(h.handle, k4G + 4, 10).bytes, "far");
  fs::resize_file(SP("/w/a.bin"), 0);

  EXPECT_EQ(W101(777777, 0, "x").text, "The file handle is invalid");
  // The handle is valid but the session ID is not its own, and the answer does not tell this apart
  // from an unknown handle.
  EXPECT_EQ(W101(h.handle, 0, "x", -1, "999").text, "The file handle is invalid");
  EXPECT_TRUE(C201(h.handle).ok);
  EXPECT_EQ(W101(h.handle, 0, "x").text, "The file handle is invalid");
}

// Walks the storage gate through closing, staying closed and reopening. It closes when a write
// would reach 90 % and opens again only below 70 %, so each step depends on the figure the
// previous one left.
TEST_F(ReadWrite, StorageGateBeforeCreatesAndWrites) {
  FakeDisk disk;
  // Out of a total of 1000, one byte below the closing limit.
  disk.usage = 899;
  diskmon::Monitor& mon = UseDisk(disk);
  // The monitor works from the figure it last measured, so the fake disk's value counts only after
  // a check.
  ASSERT_TRUE(mon.mon().checkDiskUsage().ok());
  // Reads the monitor's own running figure, which moves with each write while the value in the
  // fake disk stays put.
  auto usage = [&] { return mon.mon().figures().Usage; };

  fs::create_directories(SP("/g"));
  Answer h = O101("/g/a.txt", kRw);  // 89.9 %: open
  ASSERT_TRUE(h.ok) << h.text;
  // One byte more reaches 90 %: refused, and the byte is given back.
  Answer w = W101(h.handle, 0, "x");
  EXPECT_EQ(w.text, "over disk max ratio, total=1000 usage=900 ratio=90.000% max_ratio=90");
  // The refused byte was added for the test of the ratio and must be taken off again, or refusals
  // alone would fill the figure.
  EXPECT_EQ(usage(), 899);
  EXPECT_EQ(Prop("storage_status"), "1");
  // One event for the change of state; the refusals that follow must not add to it, which is
  // checked again near the end.
  EXPECT_EQ(EventCount("309"), 1);
  EXPECT_EQ(fs::file_size(SP("/g/a.txt")), 0u);

  // Closed: every create and write is refused, reads and plain opens are not.
  EXPECT_EQ(O101("/g/b.txt", kRw).text, "over disk usage, rejected to create the file");
  Answer c2 = C102("/g/c.txt", kRw);
  EXPECT_EQ(c2.text, "over disk usage, rejected to create the file");
  EXPECT_EQ(c2.info, -1);
  EXPECT_EQ(C101("/g/d", kRw).text, "over disk usage, rejected to create the dir");
  // The refusals must come before anything is created on disk.
  EXPECT_FALSE(fs::exists(SP("/g/b.txt")) || fs::exists(SP("/g/c.txt")) || fs::exists(SP("/g/d")));
  EXPECT_EQ(W101(h.handle, 0, "x").text,
            "over disk restart ratio, total=1000 usage=900 ratio=90.000% restart_ratio=70");
  // Opening a file that exists stores nothing, so the closed gate lets it through.
  EXPECT_TRUE(O101("/g/a.txt", kRw, {.existOnly = true}).ok);
  EXPECT_TRUE(R101(h.handle, 0, 10).ok);

  disk.usage = 750;  // still above the restart ratio
  ASSERT_TRUE(mon.mon().checkDiskUsage().ok());
  // 750 plus the byte asked for is 751. That is below 90 %, but a closed gate measures against the
  // restart ratio.
  EXPECT_EQ(W101(h.handle, 0, "x").text,
            "over disk restart ratio, total=1000 usage=751 ratio=75.100% restart_ratio=70");
  disk.usage = 600;
  ASSERT_TRUE(mon.mon().checkDiskUsage().ok());
  // 601 of 1000 is 60.1 %, below the restart ratio.
  EXPECT_TRUE(W101(h.handle, 0, "x").ok);  // reopens the gate and passes itself
  EXPECT_EQ(Prop("storage_status"), "0");
  EXPECT_EQ(EventCount("312"), 1);
  EXPECT_EQ(EventCount("309"), 1);
  // The write that reopened the gate is itself counted: 600 + 1.
  EXPECT_EQ(usage(), 601);
  EXPECT_TRUE(C102("/g/c.txt", kRw).ok);

  // A write that fails after the gate keeps only what it stored: here the
  // whole buffer, though the count named less.
  EXPECT_FALSE(W101(h.handle, 0, "abcd", 2).ok);
  // 601 + 4: the figure follows the 4 bytes stored, not the count of 2.
  EXPECT_EQ(usage(), 605);
  Answer ro = O101("/g/a.txt", kRw, {.readonly = true, .existOnly = true});
  ASSERT_TRUE(ro.ok);
  auto info = Handle(ro.handle);
  info.flag = O_RDONLY;  // rw opens are read-write: make this one read-only
  f.server.hq.hqUpdateFileHandle(sid, ro.handle, info);
  // The gate lets these 4 bytes pass, the write then fails on the read-only descriptor, and the
  // figure must drop back to where it was.
  EXPECT_FALSE(W101(ro.handle, 0, "zzzz").ok);
  EXPECT_EQ(usage(), 605);
}

// The storage figure follows the bytes a write stores, whatever count the
// client states, and a delete gives back the space the file held.
TEST_F(ReadWrite, StorageCountsStoredBytes) {
  FakeDisk disk;
  // 1 GiB used of 1 TiB is about 0.1 %, so the gate stays open and only the counting is under
  // test.
  disk.total = int64_t{1} << 40;
  disk.usage = int64_t{1} << 30;
  diskmon::Monitor& mon = UseDisk(disk);
  ASSERT_TRUE(mon.mon().checkDiskUsage().ok());
  auto usage = [&] { return mon.mon().figures().Usage; };
  const std::string relogin = "Write failed: The file '%s'. Maybe the client lost the session "
                              "ID, it's required relogin";
  struct Case {
    const char* name;
    std::string data;
    int32_t count;
    std::string text;  // %s: the server path
    int64_t counted;   // what the figure gains
    std::string stored;
  };
  // A count that is negative or larger than the buffer is refused with nothing stored or counted.
  // One that is too small is reported as a failure, yet the whole buffer is stored and counted:
  // count 2 with 6 bytes adds 6.
  const Case cases[] = {
      {"exact", "abcd", 4, "success", 4, "abcd"},
      {"negative count", "abcd", -4096, "Invalid request", 0, ""},
      {"most negative count", "abcd", INT32_MIN, "Invalid request", 0, ""},
      {"count above the buffer", "abcd", 5, "Invalid request", 0, ""},
      {"count without bytes", "", 1000, "Invalid request", 0, ""},
      {"zero count with a full buffer", "abcdefgh", 0, relogin, 8, "abcdefgh"},
      {"count below the buffer", "abcdef", 2, relogin, 6, "abcdef"},
  };
  fs::create_directories(SP("/n"));
  int i = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new file for each case, so that the stored content can come from that case alone.
    const std::string file = "/n/" + std::to_string(i++) + ".bin";
    Answer h = O101(file, kRw);
    ASSERT_TRUE(h.ok) << h.text;
    // Taken after the open, so that the difference is due to the write alone.
    const int64_t before = usage();
    // Built field by field so that the stated count goes out exactly as the case gives it, apart
    // from the buffer's length.
    auto r = c->Call("W101", client::Request()
                                 .Int64(h.handle)
                                 .Text(sid)
                                 .Int32(0)
                                 .Int32(0)
                                 .Bytes(k.data)
                                 .Text("")
                                 .Text("")
                                 .Int32(k.count));
    ASSERT_TRUE(r.ok()) << r.message();
    std::string want = k.text;
    // The server path is known only once the file is named, so it is filled in here; texts without
    // the mark stay as they are.
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, SP(file));
    EXPECT_EQ(r->ResultText(), want);
    EXPECT_EQ(usage() - before, k.counted);
    EXPECT_EQ(Slurp(SP(file)), k.stored);
  }

  // A sparse file gives back the blocks it holds, not its apparent size; a
  // file whose blocks another hard link keeps gives back nothing.
  auto del = [&](const std::string& clientPath) {
    auto r = c->Call("D101", client::Request()
                                 .Text(clientPath)
                                 .Text(sid)
                                 .Bool(false)
                                 .Bool(false)
                                 .Text("")
                                 .Text("")
                                 .Text("")
                                 .Text("")
                                 .Text(kRw.hash)
                                 .Text(kRw.name)
                                 .Int64(0)
                                 .Text(""));
    EXPECT_TRUE(r.ok() && r->Result()) << clientPath;
  };
  PutHigh("/n/sparse.bin", "end");
  struct stat st {};
  // The blocks must be read before the delete, as there is nothing left to measure afterwards.
  ASSERT_EQ(::stat(SP("/n/sparse.bin").c_str(), &st), 0);
  // Confirms that the file really is sparse. On a file system without holes the two sizes would be
  // close, and the check below would prove nothing. st_blocks counts units of 512 bytes.
  ASSERT_LT(st.st_blocks * 512, st.st_size);
  int64_t before = usage();
  del("/n/sparse.bin");
  EXPECT_EQ(before - usage(), st.st_blocks * 512);

  Put("/n/linked.bin", std::string(10000, 'x'));
  // Two names now share one set of blocks, which are freed only when the last name goes.
  fs::create_hard_link(SP("/n/linked.bin"), SP("/n/other.bin"));
  ASSERT_EQ(::stat(SP("/n/linked.bin").c_str(), &st), 0);
  before = usage();
  del("/n/linked.bin");
  EXPECT_EQ(usage(), before);
  del("/n/other.bin");
  // The figures taken before the first delete still hold, because removing a name does not change
  // the blocks.
  EXPECT_EQ(before - usage(), st.st_blocks * 512);

  // A tree gives back the blocks of each of its files.
  PutHigh("/n/tree/sparse.bin", "end");
  Put("/n/tree/sub/small.txt", "x");
  struct stat a {}, b {};
  ASSERT_EQ(::stat(SP("/n/tree/sparse.bin").c_str(), &a), 0);
  ASSERT_EQ(::stat(SP("/n/tree/sub/small.txt").c_str(), &b), 0);
  before = usage();
  del("/n/tree");
  // The expected sum holds the two files only; blocks of the directories themselves are not given
  // back.
  EXPECT_EQ(before - usage(), (a.st_blocks + b.st_blocks) * 512);
}

}  // namespace
}  // namespace orvo
