#include "crypto/cryptofile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "lumet/file.h"
#include "util/hex.h"
#include "util/run.h"

namespace crypto {
namespace {

namespace fs = std::filesystem;

const Bytes kKey = "k3y-for-files-at-rest-0123456789";  // 32 bytes

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "cryptofile_XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

class Fd {
 public:
  explicit Fd(const std::string& path, int flags = O_RDWR | O_CREAT)
      : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Bytes Pattern(size_t n, unsigned seed = 1) {
  Bytes b(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : b) c = static_cast<char>(rng());
  return b;
}

Bytes FileBytes(const std::string& path) { return lumet::ReadWholeFile(path).value_or("<none>"); }

void PutFile(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << b;
}

// The bytes after the header deciphered by the openssl command, which also
// checks and strips the PKCS#7 end.
lumet::Result<Bytes> OpensslDecipher(const TempDir& dir, const Bytes& stored) {
  const std::string in = dir / "openssl.in", out = dir / "openssl.out";
  PutFile(in, stored.substr(std::min<size_t>(20, stored.size())));
  auto r = util::Run({"openssl", "enc", "-d", "-aes-256-ecb", "-K", util::HexEncode(kKey), "-in",
                      in, "-out", out});
  if (!r.ok()) return r.status();
  if (r->status != 0) return lumet::Status::Errorf("openssl: {}", r->err);
  return FileBytes(out);
}

std::string BigEndian(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}

// A stored file is well formed for this plaintext: signature, size, and
// ciphertext that openssl deciphers to the plaintext with a valid PKCS#7 end.
void ExpectStoredAs(const TempDir& dir, const std::string& path, const Bytes& plain) {
  const Bytes stored = FileBytes(path);
  ASSERT_GE(stored.size(), 20u);
  EXPECT_EQ(stored.substr(0, 12), "20041101ORVO");
  EXPECT_EQ(stored.substr(12, 8), BigEndian(plain.size()));
  if (stored.size() == 20) {
    EXPECT_TRUE(plain.empty());
    return;
  }
  auto clear = OpensslDecipher(dir, stored);
  ASSERT_TRUE(clear.ok()) << clear.message();
  EXPECT_EQ(*clear, plain);
}

// Real file calls, noted as "r offset+len", "w offset+len" and "t size";
// header reads at offset 0 are left out.
class RecordingIO : public FileIO {
 public:
  std::vector<std::string> log;
  ssize_t Pread(int fd, void* buf, size_t n, off_t offset) override {
    if (offset != 0) log.push_back(fmt::format("r {}+{}", offset, n));
    return FileIO::Pread(fd, buf, n, offset);
  }
  ssize_t Preadv(int fd, const struct iovec* iov, int n, off_t offset) override {
    size_t len = 0;
    for (int i = 0; i < n; ++i) len += iov[i].iov_len;
    log.push_back(fmt::format("r {}+{}", offset, len));
    return FileIO::Preadv(fd, iov, n, offset);
  }
  ssize_t Pwrite(int fd, const void* buf, size_t n, off_t offset) override {
    log.push_back(fmt::format("w {}+{}", offset, n));
    return FileIO::Pwrite(fd, buf, n, offset);
  }
  int Ftruncate(int fd, off_t size) override {
    log.push_back(fmt::format("t {}", size));
    return FileIO::Ftruncate(fd, size);
  }
};

// An encrypted file of `plain` made by EncryptFile.
void MakeEncrypted(const CryptoFile& cf, const std::string& path, const Bytes& plain,
                   const std::string& scratch) {
  PutFile(scratch, plain);
  Fd src(scratch, O_RDONLY);
  std::filesystem::remove(path);
  Fd dst(path);
  auto done = cf.EncryptFile(src.get(), dst.get());
  ASSERT_TRUE(done.ok()) << done.message();
  EXPECT_TRUE(*done);
}

TEST(CryptoFile, FormatAndBlockAccess) {
  enum Op { kNone, kRead, kWrite, kCut };
  struct Case {
    const char* name;
    size_t size;        // plaintext made by EncryptFile
    Op op;
    int64_t offset;     // read or write offset, or the new size of a cut
    int64_t count;      // bytes to read or to write
    const char* want;   // read: "EOF" or ""; write: "true"/"false"
    size_t fileSize;    // stored bytes afterwards
    std::vector<std::string> io;  // block reads, writes, truncation
  };
  const Case cases[] = {
      {"empty file", 0, kNone, 0, 0, "", 20, {}},
      {"one byte", 1, kNone, 0, 0, "", 36, {}},
      {"one block and its padding", 16, kNone, 0, 0, "", 52, {}},
      {"100 bytes", 100, kNone, 0, 0, "", 132, {}},
      {"read inside one block", 100, kRead, 5, 10, "", 132, {"r 20+16"}},
      {"read across blocks", 100, kRead, 10, 30, "", 132, {"r 20+48"}},
      {"read over the end", 100, kRead, 90, 20, "", 132, {"r 100+32"}},
      {"read a block-aligned end", 32, kRead, 0, 32, "", 68, {"r 20+32"}},
      {"read at the end", 100, kRead, 100, 10, "", 132, {}},
      {"read past the end", 100, kRead, 101, 1, "EOF", 132, {}},
      {"write one byte inside", 100, kWrite, 50, 1, "false", 132, {"r 68+16", "w 68+16"}},
      {"write aligned blocks inside", 100, kWrite, 16, 32, "false", 132, {"w 36+32"}},
      {"write across blocks inside", 100, kWrite, 10, 30, "false", 132,
       {"r 20+16", "r 52+16", "w 20+48"}},
      {"write inside the padded block", 100, kWrite, 97, 1, "false", 132,
       {"r 116+16", "w 116+16"}},
      {"write up to the end", 100, kWrite, 96, 4, "true", 132, {"w 116+16"}},
      {"append one byte", 100, kWrite, 100, 1, "true", 132, {"r 116+16", "w 116+16", "w 12+8"}},
      {"append after a padding block", 32, kWrite, 32, 4, "true", 68, {"w 52+16", "w 12+8"}},
      {"write beyond the end", 100, kWrite, 200, 8, "true", 244,
       {"r 116+16", "w 116+16", "w 132+80", "w 212+32", "w 12+8"}},
      {"write just beyond the end", 100, kWrite, 102, 2, "true", 132,
       {"r 116+16", "w 116+16", "w 12+8"}},
      {"cut to a block boundary", 100, kCut, 32, 0, "", 68, {"w 12+8", "w 52+16", "t 68"}},
      {"cut inside a block", 100, kCut, 37, 0, "", 68,
       {"w 12+8", "r 52+16", "w 52+16", "t 68"}},
      {"cut to nothing", 100, kCut, 0, 0, "", 36, {"w 12+8", "w 20+16", "t 36"}},
      {"extend", 100, kCut, 150, 0, "", 180,
       {"r 116+16", "w 116+16", "w 132+32", "w 164+16", "t 180", "w 12+8"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingIO io;
    CryptoFile cf(kKey, io);
    Bytes model = Pattern(c.size);
    const std::string path = dir / "enc";
    MakeEncrypted(cf, path, model, dir / "plain");
    io.log.clear();
    Fd fd(path);
    switch (c.op) {
      case kNone:
        break;
      case kRead: {
        auto got = cf.Read(fd.get(), c.offset, c.count);
        if (std::string(c.want) == "EOF") {
          EXPECT_EQ(got.message(), "EOF");
        } else {
          ASSERT_TRUE(got.ok()) << got.message();
          EXPECT_EQ(*got,
                    model.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.count)));
        }
        break;
      }
      case kWrite: {
        const Bytes data = Pattern(static_cast<size_t>(c.count), 7);
        auto moved = cf.Write(fd.get(), c.offset, data);
        ASSERT_TRUE(moved.ok()) << moved.message();
        EXPECT_EQ(*moved ? "true" : "false", std::string(c.want));
        const auto at = static_cast<size_t>(c.offset);
        if (model.size() < at + data.size()) model.resize(at + data.size(), '\0');
        model.replace(at, data.size(), data);
        break;
      }
      case kCut: {
        auto st = cf.Truncate(fd.get(), c.offset);
        ASSERT_TRUE(st.ok()) << st.message();
        model.resize(static_cast<size_t>(c.offset), '\0');
        break;
      }
    }
    EXPECT_EQ(io.log, c.io);
    EXPECT_EQ(fs::file_size(path), c.fileSize);
    EXPECT_EQ(cf.FileSize(fd.get()), static_cast<int64_t>(model.size()));
    ExpectStoredAs(dir, path, model);
  }
}

TEST(CryptoFile, PlainFilesAndHeaders) {
  TempDir dir;
  const CryptoFile cf(kKey);
  const std::string plain = dir / "plain", empty = dir / "empty", enc = dir / "enc";
  PutFile(plain, "hello world");
  PutFile(empty, "");
  MakeEncrypted(cf, enc, "secret", dir / "scratch");

  // A header write never turns a plain file with content into a broken one.
  struct HeaderCase {
    std::string path;
    const char* err;
    Bytes after;
  };
  Bytes emptyHeader = Bytes("20041101ORVO") + BigEndian(0);
  for (const auto& c : {HeaderCase{plain, "not empty file", "hello world"},
                        HeaderCase{empty, "", emptyHeader}}) {
    SCOPED_TRACE(c.path);
    Fd fd(c.path);
    CryptoFileHeader h;
    auto st = h.Write(fd.get(), 0);
    EXPECT_EQ(st.message(), c.err);
    EXPECT_EQ(FileBytes(c.path), c.after);
  }

  Fd p(plain), e(enc);
  CryptoFileHeader h;
  EXPECT_FALSE(h.Read(p.get()));
  EXPECT_EQ(h.FileSize, 11);
  EXPECT_TRUE(h.Read(e.get()));
  EXPECT_EQ(h.FileSize, 6);
  EXPECT_EQ(cf.FileSize(p.get()), 11);
  EXPECT_EQ(cf.Read(p.get(), 0, 5).message(), "not ecrypted file");
  EXPECT_EQ(cf.Write(p.get(), 0, "x").message(), "not ecrypted file");

  // An encrypted source is left alone; a plain one cannot be deciphered.
  Fd target(dir / "target");
  auto again = cf.EncryptFile(e.get(), target.get());
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_FALSE(*again);
  EXPECT_EQ(fs::file_size(dir / "target"), 0u);
  EXPECT_EQ(cf.DecryptFile(p.get(), target.get()).message(), "not ecrypted file");

  // A plain file is cut plainly.
  ASSERT_TRUE(cf.Truncate(p.get(), 5).ok());
  EXPECT_EQ(FileBytes(plain), "hello");
}

TEST(CryptoFile, ConversionRoundTrip) {
  TempDir dir;
  const CryptoFile cf(kKey);
  // Sizes around the conversion piece and the block size.
  for (size_t n : {size_t{0}, size_t{15}, size_t{262144}, size_t{262145}, size_t{600000}}) {
    SCOPED_TRACE(n);
    const Bytes plain = Pattern(n, 3);
    MakeEncrypted(cf, dir / "enc", plain, dir / "plain");
    ExpectStoredAs(dir, dir / "enc", plain);
    Fd src(dir / "enc", O_RDONLY);
    fs::remove(dir / "back");
    Fd dst(dir / "back");
    auto done = cf.DecryptFile(src.get(), dst.get());
    ASSERT_TRUE(done.ok()) << done.message();
    EXPECT_TRUE(*done);
    EXPECT_EQ(FileBytes(dir / "back"), plain);
  }
}

// Random writes, cuts and extensions on a plain file and, through
// CryptoFile, on an encrypted one: the plaintexts never differ.
TEST(CryptoFile, RandomOperationsMatchAPlainFile) {
  const unsigned seed = 20240611;
  std::printf("random operations, seed=%u\n", seed);
  std::mt19937 rng(seed);
  auto below = [&](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };
  TempDir dir;
  const CryptoFile cf(kKey);
  MakeEncrypted(cf, dir / "enc", "", dir / "scratch");
  Fd enc(dir / "enc"), plain(dir / "plain", O_RDWR | O_CREAT | O_TRUNC);
  int64_t size = 0;
  for (int step = 0; step < 10000; ++step) {
    SCOPED_TRACE(fmt::format("seed {} step {}", seed, step));
    const int kind = static_cast<int>(below(10));
    if (kind < 7) {  // write, sometimes beyond the end
      const int64_t at = below(size + 80);
      const Bytes data = Pattern(static_cast<size_t>(1 + below(size > 3000 ? 40 : 300)), rng());
      ASSERT_TRUE(cf.Write(enc.get(), at, data).ok());
      ASSERT_EQ(::pwrite(plain.get(), data.data(), data.size(), at),
                static_cast<ssize_t>(data.size()));
      size = std::max(size, at + static_cast<int64_t>(data.size()));
    } else {  // cut or extend
      const int64_t to = kind < 9 ? below(size + 1) : size + below(100);
      ASSERT_TRUE(cf.Truncate(enc.get(), to).ok());
      ASSERT_EQ(::ftruncate(plain.get(), to), 0);
      size = to;
    }
    Bytes want(static_cast<size_t>(size), '\0');
    ASSERT_EQ(::pread(plain.get(), want.data(), want.size(), 0), size);
    auto got = cf.Read(enc.get(), 0, size + 10);
    ASSERT_TRUE(got.ok()) << got.message();
    ASSERT_EQ(*got, want);
    ASSERT_EQ(static_cast<int64_t>(fs::file_size(dir / "enc")), 20 + (size / 16 + 1) * 16);
    const int64_t at = below(size + 2);
    auto part = cf.Read(enc.get(), at, 1 + below(64));
    if (at > size) {
      ASSERT_EQ(part.message(), "EOF");
    } else {
      ASSERT_TRUE(part.ok());
      ASSERT_EQ(*part, want.substr(static_cast<size_t>(at), part->size()));
    }
    if (step % 2500 == 2499) ExpectStoredAs(dir, dir / "enc", want);
  }
}

// Reads placed in the caller's buffer: any offset and length against the
// plain model, the partly wanted blocks at either end read in the same call
// as the rest, nothing written before or after the room, with either cipher
// engine.
TEST(CryptoFile, ReadIntoPlacesThePlaintext) {
  struct Case {
    int64_t offset, count;
    int64_t want;           // bytes that come, -1 for "EOF"
    const char* io;         // the one block read ("" for none)
  };
  // A 1000-byte file: blocks 0..62, the last one holding 8 bytes and padding.
  const Case cases[] = {
      {0, 1000, 1000, "r 20+1008"},     {0, 16, 16, "r 20+16"},
      {3, 5, 5, "r 20+16"},             {3, 13, 13, "r 20+16"},
      {3, 14, 14, "r 20+32"},           {15, 2, 2, "r 20+32"},
      {16, 16, 16, "r 36+16"},          {16, 17, 17, "r 36+32"},
      {17, 31, 31, "r 36+32"},          {17, 32, 32, "r 36+48"},
      {5, 990, 990, "r 20+1008"},       {999, 1, 1, "r 1012+16"},
      {990, 100, 10, "r 996+32"},      {1000, 5, 0, ""},
      {1001, 1, -1, ""},                {0, 0, 0, ""},
  };
  TempDir dir;
  const Bytes model = Pattern(1000, 11);
  for (auto engine : {Ecb256::Engine::Evp, Ecb256::Engine::Best}) {
    RecordingIO io;
    CryptoFile cf(kKey, io, engine);
    MakeEncrypted(cf, dir / "enc", model, dir / "plain");
    Fd fd(dir / "enc", O_RDONLY);
    for (const auto& c : cases) {
      for (size_t shift : {0, 1, 7}) {
        SCOPED_TRACE(fmt::format("offset {} count {} shift {}", c.offset, c.count, shift));
        io.log.clear();
        Bytes room(static_cast<size_t>(c.count) + 40, 'g');
        char* out = room.data() + 16 + shift;
        int64_t size = -1;
        auto got = cf.ReadInto(fd.get(), c.offset, c.count, out, &size);
        EXPECT_EQ(size, 1000);
        if (c.want < 0) {
          EXPECT_EQ(got.message(), "EOF");
          continue;
        }
        ASSERT_TRUE(got.ok()) << got.message();
        ASSERT_EQ(static_cast<int64_t>(*got), c.want);
        EXPECT_EQ(Bytes(out, *got), model.substr(static_cast<size_t>(c.offset), *got));
        EXPECT_EQ(room.substr(0, 16 + shift), Bytes(16 + shift, 'g'));
        EXPECT_EQ(room.substr(16 + shift + *got), Bytes(room.size() - 16 - shift - *got, 'g'));
        EXPECT_EQ(io.log, std::string(c.io).empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{c.io});
      }
    }
  }
}

// A file whose stored blocks end before its header size (cut by something
// else): a read hands out the whole blocks that are there and no more.
TEST(CryptoFile, ReadIntoStopsWhereTheStoredBlocksEnd) {
  TempDir dir;
  const CryptoFile cf(kKey);
  const Bytes model = Pattern(200, 12);
  MakeEncrypted(cf, dir / "enc", model, dir / "plain");
  fs::resize_file(dir / "enc", 20 + 16 * 5 + 9);  // blocks 0..4 and part of 5
  Fd fd(dir / "enc", O_RDONLY);
  struct Case {
    int64_t offset, count, want;
  };
  for (const auto& c : {Case{0, 200, 80}, Case{7, 100, 73}, Case{70, 5, 5}, Case{75, 10, 5},
                        Case{80, 10, 0}, Case{150, 10, 0}}) {
    SCOPED_TRACE(fmt::format("offset {} count {}", c.offset, c.count));
    Bytes room(static_cast<size_t>(c.count), 'g');
    auto got = cf.ReadInto(fd.get(), c.offset, c.count, room.data());
    ASSERT_TRUE(got.ok()) << got.message();
    ASSERT_EQ(static_cast<int64_t>(*got), c.want);
    EXPECT_EQ(room.substr(0, *got), model.substr(static_cast<size_t>(c.offset), *got));
  }
}

// Writes of any size through a lock the caller shares, from several threads
// on one file, one of them larger than the buffer a thread keeps: the file
// ends as the same writes make a plain file, and openssl reads it.
TEST(CryptoFile, LockedWritesFromThreadsMatchAPlainFile) {
  TempDir dir;
  const CryptoFile cf(kKey);
  MakeEncrypted(cf, dir / "enc", "", dir / "scratch");
  Fd plain(dir / "plain", O_RDWR | O_CREAT | O_TRUNC);
  std::mutex lock, plainLock;
  const int64_t sizes[] = {1, 15, 16, 17, 4096, 1 << 20, (3 << 20) + 5};
  std::vector<std::thread> ts;
  std::vector<std::string> failures(4);
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      Fd fd(dir / "enc");
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 12 && failures[t].empty(); ++i) {
        const Bytes data = Pattern(static_cast<size_t>(sizes[rng() % 7]), rng());
        const int64_t at = static_cast<int64_t>(rng() % (5 << 20));
        // Both files take the writes in the same order.
        std::lock_guard order(plainLock);
        auto w = cf.Write(fd.get(), at, data, &lock);
        if (!w.ok()) failures[t] = w.message();
        if (::pwrite(plain.get(), data.data(), data.size(), at) != static_cast<ssize_t>(data.size()))
          failures[t] = "plain write";
      }
    });
  }
  for (auto& th : ts) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  const Bytes want = FileBytes(dir / "plain");
  Fd fd(dir / "enc", O_RDONLY);
  auto got = cf.Read(fd.get(), 0, static_cast<int64_t>(want.size()) + 1);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_TRUE(*got == want);
  ExpectStoredAs(dir, dir / "enc", want);
}

// What a write, the zeros it stores before it and a conversion either way
// store leaves from memory that sits in its cache line as its file
// offset sits in its own (the kernel's copy into the page cache is much
// slower otherwise), whatever the offset, the size and the buffer the
// thread kept from its writes before; the bytes stay right.
TEST(CryptoFile, WritesLeaveInLineWithTheFile) {
  struct PlacementWatch : FileIO {
    std::vector<std::string> misplaced;
    ssize_t Pwrite(int fd, const void* buf, size_t n, off_t offset) override {
      const auto at = reinterpret_cast<uintptr_t>(buf) % 64;
      // From a line on; the header and single blocks do not count.
      if (n >= 64 && at != static_cast<uintptr_t>(offset) % 64)
        misplaced.push_back(fmt::format("w {}+{} from {} in its line", offset, n, at));
      return FileIO::Pwrite(fd, buf, n, offset);
    }
  } io;
  TempDir dir;
  const CryptoFile cf(kKey, io);
  const Bytes model = Pattern(3 << 20, 21);
  MakeEncrypted(cf, dir / "enc", model, dir / "plain");
  Bytes want = model;
  Fd fd(dir / "enc");
  struct Case {
    int64_t offset, size;
  };
  // Inside and at the end, block-aligned or not; a size past the buffer a
  // thread keeps; small writes after large ones, on the kept buffer; and
  // one beyond the end, after the zeros it stores before it.
  for (const auto& c : {Case{0, 1 << 20}, Case{1 << 20, 1 << 20}, Case{5, 100}, Case{16, 48},
                        Case{333, (1 << 20) + 7}, Case{(3 << 20) - 10, 1 << 20},
                        Case{1, (5 << 19) + 3}, Case{7, 9}, Case{4096, 4096},
                        Case{(5 << 20) + 3, 40}}) {
    SCOPED_TRACE(fmt::format("offset {} size {}", c.offset, c.size));
    const Bytes data = Pattern(static_cast<size_t>(c.size), static_cast<unsigned>(c.offset));
    ASSERT_TRUE(cf.Write(fd.get(), c.offset, data).ok());
    if (want.size() < static_cast<size_t>(c.offset + c.size)) want.resize(c.offset + c.size);
    want.replace(static_cast<size_t>(c.offset), data.size(), data);
  }
  Fd back(dir / "back", O_RDWR | O_CREAT | O_TRUNC);
  auto done = cf.DecryptFile(fd.get(), back.get());
  ASSERT_TRUE(done.ok()) << done.message();
  EXPECT_EQ(io.misplaced, std::vector<std::string>{});
  ExpectStoredAs(dir, dir / "enc", want);
  EXPECT_TRUE(FileBytes(dir / "back") == want);
}

// One encryptor serves several threads at once: each writes and reads back
// its own blocks of one file.
TEST(CryptoFile, SharedAcrossThreads) {
  TempDir dir;
  const CryptoFile cf(kKey);
  const int kThreads = 4, kRounds = 200, kSpan = 4096;
  MakeEncrypted(cf, dir / "enc", Bytes(kThreads * kSpan, 'x'), dir / "scratch");
  std::vector<std::thread> ts;
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      Fd fd(dir / "enc");
      for (int i = 0; i < kRounds && failures[t].empty(); ++i) {
        const Bytes data = Pattern(kSpan - 7, static_cast<unsigned>(t * 1000 + i));
        const int64_t at = int64_t{t} * kSpan + 3;
        auto w = cf.Write(fd.get(), at, data);
        auto r = cf.Read(fd.get(), at, static_cast<int64_t>(data.size()));
        if (!w.ok() || !r.ok() || *r != data) failures[t] = fmt::format("round {}", i);
      }
    });
  }
  for (auto& th : ts) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace crypto
