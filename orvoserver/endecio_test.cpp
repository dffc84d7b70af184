// Encryption at rest over real sockets: files switch to the wanted form on
// their next read or write, new files start encrypted, sizes are plaintext
// sizes, stored files decipher with openssl, and two connections reading the
// same plain file at once convert it once.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/files.h"
#include "crypto/cryptofile.h"
#include "orvoserver/files_rw_testing.h"
#include "orvoserver/startup.h"
#include "util/hex.h"
#include "util/run.h"

namespace orvo {
namespace {

using testing::Answer;
using testing::kRw;
namespace fs = std::filesystem;

const std::string kKey = "at-rest-key-for-the-socket-tests";  // 32 bytes
const std::string kSignature = "20041101ORVO";

class AtRest : public testing::FilesRW {
 protected:
  void SetUp() override {
    FilesRW::SetUp();
    if (HasFatalFailure()) return;
    auto& e = f.server.cfg.serverside_encryption;
    e.use_serverside_encryption = true;
    e.encrypt_method = "AES256";
    e.temp_path = (root / "switching").string();
    props.Set("file_encryption_key", util::HexEncode(kKey));
    props.SetBool("file_encryption", true);
    f.server.props = &props;
    ASSERT_TRUE(setUpFileEncryption(f.server));
    ASSERT_TRUE(fs::is_directory(e.temp_path));
  }
  void TearDown() override {
    f.server.switchHook = nullptr;
    FilesRW::TearDown();
  }

  client::Files Files() { return client::Files(*c, sid, {kRw.name, kRw.hash}); }

  std::string Pattern(size_t n, char from = 'a') {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(from + i % 23);
    return s;
  }

  // The stored file is encrypted with this plaintext: the signature, the
  // size, and blocks that openssl deciphers to the plaintext and its
  // padding.
  void ExpectEncrypted(const std::string& clientPath, const std::string& plain) {
    const std::string stored = Slurp(SP(clientPath));
    ASSERT_GE(stored.size(), 20u) << clientPath;
    EXPECT_EQ(stored.substr(0, 12), kSignature) << clientPath;
    uint64_t size = 0;
    for (int i = 12; i < 20; ++i) size = size << 8 | static_cast<unsigned char>(stored[i]);
    EXPECT_EQ(size, plain.size()) << clientPath;
    if (plain.empty()) {
      EXPECT_EQ(stored.size(), 20u) << clientPath;  // the header alone
      return;
    }
    EXPECT_EQ(stored.size(), 20 + (plain.size() / 16 + 1) * 16) << clientPath;
    const fs::path in = root / "openssl.in";
    std::ofstream(in, std::ios::binary | std::ios::trunc) << stored.substr(20);
    auto r = util::Run({"openssl", "enc", "-d", "-aes-256-ecb", "-K", util::HexEncode(kKey),
                        "-nopad", "-in", in.string()});
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_EQ(r->status, 0) << r->err;
    EXPECT_EQ(r->out.substr(0, plain.size()), plain) << clientPath;
    // PKCS#7: the rest of the last block, each byte its count.
    const std::string pad = r->out.substr(std::min(plain.size(), r->out.size()));
    EXPECT_EQ(pad, std::string(16 - plain.size() % 16, static_cast<char>(16 - plain.size() % 16)))
        << clientPath;
  }
  bool StoredEncrypted(const std::string& clientPath) {
    return Slurp(SP(clientPath)).substr(0, 12) == kSignature;
  }
  std::string TempNames() {
    std::string names;
    for (const auto& e : fs::directory_iterator(f.server.cfg.serverside_encryption.temp_path))
      names += e.path().filename().string() + " ";
    return names;
  }

  lumet::globalprops::Props props;
};

// Every request that reads or writes content converts a plain file first.
TEST_F(AtRest, PlainFileConvertsOnNextReadOrWrite) {
  const std::string plain = Pattern(100);
  enum Op { ReadHandle, ReadPath, WriteInside, WritePast };
  struct Case {
    const char* name;
    Op op;
    std::string after;  // the plaintext after the request
    std::string bytes;  // what a read answers
  };
  const Case cases[] = {
      {"R101", ReadHandle, plain, plain.substr(5, 10)},
      {"RB01", ReadPath, plain, plain.substr(90)},
      {"W101 inside", WriteInside, plain.substr(0, 50) + "XY" + plain.substr(52), ""},
      {"W101 past the end", WritePast, plain + std::string(10, '\0') + "end", ""},
  };
  auto run = [&](Op op, const std::string& p) {
    switch (op) {
      case ReadHandle:
        return R101(O101(p, kRw, {.readonly = true, .existOnly = true}).handle, 5, 10);
      case ReadPath:
        return RB01(p, kRw, 90, 50);
      case WriteInside:
        return W101(O101(p, kRw, {.existOnly = true}).handle, 50, "XY");
      case WritePast:
        break;
    }
    return W101(O101(p, kRw, {.existOnly = true}).handle, 110, "end");
  };
  for (const auto& c : cases) {
    const std::string path = std::string("/conv/") + c.name + ".bin";
    Put(path, plain);
    Answer a = run(c.op, path);
    EXPECT_TRUE(a.ok) << c.name << ": " << a.text;
    if (!c.bytes.empty()) {
      EXPECT_EQ(a.bytes, c.bytes) << c.name;
    }
    ExpectEncrypted(path, c.after);
    // Reads through the server give the plaintext back.
    EXPECT_EQ(RB01(path, kRw, 0, 1000).bytes, c.after) << c.name;
  }
  EXPECT_EQ(TempNames(), "");
}

// Reads of an encrypted file by handle and by path at any offset and count
// bring the plaintext's bytes, deciphered in the reply itself.
TEST_F(AtRest, ReadsAtAnyOffsetBringThePlaintext) {
  const std::string plain = Pattern(70000);
  Put("/any/file.bin", plain);
  ASSERT_TRUE(RB01("/any/file.bin", kRw, 0, 1).ok);  // converts it
  ExpectEncrypted("/any/file.bin", plain);
  const int64_t handle = O101("/any/file.bin", kRw, {.readonly = true, .existOnly = true}).handle;
  struct Case {
    int64_t pos;
    int32_t count;
  };
  const Case cases[] = {{0, 70000}, {0, 1},     {1, 15},      {7, 9},     {15, 2},
                        {16, 32},   {17, 65536}, {4099, 33},  {69990, 10}, {69995, 100},
                        {70000, 5}, {70001, 5}, {123, 1048576}};
  for (const auto& c : cases) {
    const std::string want =
        c.pos >= 70000 ? "" : plain.substr(static_cast<size_t>(c.pos), static_cast<size_t>(c.count));
    Answer byHandle = R101(handle, c.pos, c.count);
    Answer byPath = RB01("/any/file.bin", kRw, c.pos, c.count);
    for (const Answer* a : {&byHandle, &byPath}) {
      EXPECT_TRUE(a->ok) << c.pos << "+" << c.count << ": " << a->text;
      EXPECT_TRUE(a->bytes == want) << c.pos << "+" << c.count << ": " << a->bytes.size();
      EXPECT_EQ(a->count, static_cast<int32_t>(want.size())) << c.pos << "+" << c.count;
    }
  }
}

TEST_F(AtRest, NewFilesStartEncryptedAndSizesArePlaintext) {
  client::Files files = Files();
  fs::create_directories(SP("/new"));
  Answer created = C102("/new/made.txt", kRw);
  ASSERT_TRUE(created.ok) << created.text;
  ExpectEncrypted("/new/made.txt", "");
  Answer h = O101("/new/opened.txt", kRw, {.existOnly = false});
  ASSERT_TRUE(h.ok) << h.text;
  ExpectEncrypted("/new/opened.txt", "");

  const std::string data = Pattern(1000);
  EXPECT_EQ(W101(h.handle, 0, data).count, 1000);
  EXPECT_TRUE(C201(h.handle).ok);
  ExpectEncrypted("/new/opened.txt", data);
  EXPECT_EQ(fs::file_size(SP("/new/opened.txt")), 20u + 1008u);

  auto attrs = files.GetFileAttributes("/new/opened.txt");
  ASSERT_TRUE(attrs.ok()) << attrs.message();
  EXPECT_EQ(attrs->size, 1000);
  auto info = files.GetFileInformation("/new/opened.txt");
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(info->size, 1000);
  // An empty encrypted file is empty to the client too.
  EXPECT_EQ(files.GetFileAttributes("/new/made.txt")->size, 0);
  EXPECT_EQ(files.GetFileInformation("/new/made.txt")->size, 0);
}

TEST_F(AtRest, PropertyOffConvertsBackOnNextAccess) {
  const std::string plain = Pattern(333);
  const char* const names[] = {"/back/read.bin", "/back/write.bin", "/back/handle.bin",
                               "/back/untouched.bin"};
  for (const char* name : names) {
    Put(name, plain);
    ASSERT_EQ(RB01(name, kRw, 0, 1).bytes, plain.substr(0, 1));
    ExpectEncrypted(name, plain);
  }
  props.SetBool("file_encryption", false);

  EXPECT_EQ(RB01("/back/read.bin", kRw, 0, 1000).bytes, plain);
  EXPECT_EQ(Slurp(SP("/back/read.bin")), plain);

  Answer w = O101("/back/write.bin", kRw, {.existOnly = true});
  EXPECT_EQ(W101(w.handle, 333, "!").count, 1);
  EXPECT_EQ(Slurp(SP("/back/write.bin")), plain + "!");

  Answer r = O101("/back/handle.bin", kRw, {.readonly = true, .existOnly = true});
  EXPECT_EQ(R101(r.handle, 300, 100).bytes, plain.substr(300));
  EXPECT_EQ(Slurp(SP("/back/handle.bin")), plain);

  // Size queries do not convert, and answer the plaintext size.
  client::Files files = Files();
  EXPECT_EQ(files.GetFileAttributes("/back/untouched.bin")->size, 333);
  EXPECT_EQ(files.GetFileInformation("/back/untouched.bin")->size, 333);
  ExpectEncrypted("/back/untouched.bin", plain);
  EXPECT_EQ(TempNames(), "");
}

TEST_F(AtRest, MethodAesConvertsNothing) {
  const std::string plain = Pattern(64);
  Put("/aes/plain.bin", plain);
  Put("/aes/enc.bin", plain);
  ASSERT_EQ(RB01("/aes/enc.bin", kRw, 0, 1).bytes, plain.substr(0, 1));
  const std::string stored = Slurp(SP("/aes/enc.bin"));
  ASSERT_EQ(stored.substr(0, 12), kSignature);

  f.server.cfg.serverside_encryption.encrypt_method = "AES";
  EXPECT_EQ(RB01("/aes/plain.bin", kRw, 0, 1000).bytes, plain);
  Answer h = O101("/aes/plain.bin", kRw, {.existOnly = true});
  EXPECT_EQ(W101(h.handle, 64, "+").count, 1);
  EXPECT_EQ(Slurp(SP("/aes/plain.bin")), plain + "+");
  // An encrypted file stays as it is stored, and reads as such.
  EXPECT_EQ(RB01("/aes/enc.bin", kRw, 0, 1000).bytes, stored);
  EXPECT_EQ(Slurp(SP("/aes/enc.bin")), stored);
  // New files are plain.
  ASSERT_TRUE(C102("/aes/new.txt", kRw).ok);
  EXPECT_EQ(fs::file_size(SP("/aes/new.txt")), 0u);
}

// Both readers pass the form check before either marks the file; one
// converts, the other waits for it and reads the converted file.
TEST_F(AtRest, TwoReadersOfOnePlainFileConvertItOnce) {
  const std::string plain = Pattern(300000);
  Put("/both/big.bin", plain);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, busy = 0, copies = 0;
  f.server.switchHook = [&](std::string_view step) {
    std::unique_lock lk(mu);
    if (step == "start") {
      ++started;
      cv.notify_all();
      cv.wait_for(lk, std::chrono::seconds(10), [&] { return started == 2; });
    } else if (step == "busy") {
      if (busy++ == 0) cv.notify_all();
    } else if (step == "created") {
      ++copies;
      // The other reader finds the mark taken before this copy completes.
      cv.wait_for(lk, std::chrono::seconds(10), [&] { return busy > 0; });
    }
  };
  auto second = Connect();
  ASSERT_NE(second, nullptr);
  auto sid2 = client::LoginAndRegister(*second, Erin());
  ASSERT_TRUE(sid2.ok()) << sid2.message();
  Answer h = O101("/both/big.bin", kRw, {.readonly = true, .existOnly = true});
  Answer h2 = O101("/both/big.bin", kRw, {.readonly = true, .existOnly = true}, second.get(), *sid2);
  ASSERT_TRUE(h.ok && h2.ok) << h.text << " / " << h2.text;
  Answer a, b;
  std::thread other([&] { b = R101(h2.handle, 1000, 5000, second.get(), *sid2); });
  a = R101(h.handle, 0, 100000);
  other.join();
  f.server.switchHook = nullptr;
  EXPECT_TRUE(a.ok && b.ok) << a.text << " / " << b.text;
  EXPECT_TRUE(a.bytes == plain.substr(0, 100000));
  EXPECT_TRUE(b.bytes == plain.substr(1000, 5000));
  EXPECT_EQ(started, 2);
  EXPECT_GE(busy, 1);
  EXPECT_EQ(copies, 1);
  ExpectEncrypted("/both/big.bin", plain);
  EXPECT_EQ(TempNames(), "");
}

// Each request opens the file once and reads its header once for the form,
// the storage count and the read or write: it finds the header as the
// request before left it, whichever connection that was.
TEST_F(AtRest, EachRequestFindsTheHeaderAnotherConnectionLeft) {
  testing::FakeDisk disk;
  disk.total = int64_t{1} << 40;
  disk.usage = int64_t{1} << 30;
  diskmon::Monitor& mon = UseDisk(disk);
  ASSERT_TRUE(mon.mon().checkDiskUsage().ok());
  auto usage = [&] { return mon.mon().figures().Usage; };
  auto second = Connect();
  ASSERT_NE(second, nullptr);
  auto sid2 = client::LoginAndRegister(*second, Erin());
  ASSERT_TRUE(sid2.ok()) << sid2.message();
  fs::create_directories(SP("/two"));
  Answer a = O101("/two/f.bin", kRw, {.existOnly = false});
  Answer b = O101("/two/f.bin", kRw, {.existOnly = true}, second.get(), *sid2);
  ASSERT_TRUE(a.ok && b.ok) << a.text << " / " << b.text;

  EXPECT_TRUE(W101(a.handle, 0, "abc").ok);
  EXPECT_EQ(R101(b.handle, 0, 100, second.get(), *sid2).bytes, "abc");
  EXPECT_TRUE(W101(b.handle, 3, "defgh", -1, *sid2, second.get()).ok);
  EXPECT_EQ(R101(a.handle, 0, 100).bytes, "abcdefgh");
  EXPECT_EQ(R101(a.handle, 6, 100).bytes, "gh");
  EXPECT_EQ(R101(a.handle, 8, 100).bytes, "");
  // A write past the end counts the zeros from the end the other connection
  // left (8), not from the one this connection saw last (3).
  const int64_t before = usage();
  EXPECT_TRUE(W101(a.handle, 20, "z").ok);
  EXPECT_EQ(usage() - before, 1 + 12);
  const std::string after = "abcdefgh" + std::string(12, '\0') + "z";
  EXPECT_EQ(R101(b.handle, 0, 100, second.get(), *sid2).bytes, after);
  // A cut by the other connection is seen too.
  EXPECT_TRUE(W101(b.handle, 0, "ABCDEFGHIJKLMNOPQRSTU", -1, *sid2, second.get()).ok);
  EXPECT_EQ(R101(a.handle, 16, 100).bytes, "QRSTU");
  ExpectEncrypted("/two/f.bin", "ABCDEFGHIJKLMNOPQRSTU");
}

// Two writers of one session on one plain file: the second waits for the
// switch the first runs (then for its writing mark, if still held), woken
// by the release, and writes into the encrypted file the switch left.
TEST_F(AtRest, SecondWriterOfASessionWaitsForTheSwitchOfTheFirst) {
  const std::string plain = Pattern(5000);
  Put("/same/f.bin", plain);
  auto second = Connect();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(client::LoginAndRegister(*second, Erin()).ok());
  Answer h = O101("/same/f.bin", kRw, {.existOnly = true});
  Answer h2 = O101("/same/f.bin", kRw, {.existOnly = true}, second.get(), sid);
  ASSERT_TRUE(h.ok && h2.ok) << h.text << " / " << h2.text;
  std::mutex mu;
  std::condition_variable cv;
  bool copying = false, go = false;
  f.server.switchHook = [&](std::string_view step) {
    if (step != "created") return;
    std::unique_lock lk(mu);
    copying = true;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return go; });
  };
  Answer a, b;
  std::thread first([&] { a = W101(h.handle, 0, "AAAA"); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return copying; }));
  }
  std::thread other([&] { b = W101(h2.handle, 100, "BB", -1, sid, second.get()); });
  // Give the second writer the time to reach the wait; it is right either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  first.join();
  other.join();
  f.server.switchHook = nullptr;
  EXPECT_TRUE(a.ok && b.ok) << a.text << " / " << b.text;
  std::string want = plain;
  want.replace(0, 4, "AAAA");
  want.replace(100, 2, "BB");
  ExpectEncrypted("/same/f.bin", want);
  EXPECT_EQ(TempNames(), "");
}

// A file removed under a handle that may create is made again by the next
// write, in the form files are wanted in.
TEST_F(AtRest, WriteRemakesARemovedFileEncrypted) {
  fs::create_directories(SP("/gone"));
  Answer h = O101("/gone/f.bin", kRw, {.existOnly = false});
  ASSERT_TRUE(h.ok) << h.text;
  EXPECT_TRUE(W101(h.handle, 0, "abc").ok);
  fs::remove(SP("/gone/f.bin"));
  EXPECT_TRUE(W101(h.handle, 5, "xy").ok);
  ExpectEncrypted("/gone/f.bin", std::string(5, '\0') + "xy");
  EXPECT_EQ(R101(h.handle, 0, 100).bytes, std::string(5, '\0') + "xy");
  EXPECT_EQ(TempNames(), "");
}

TEST_F(AtRest, StartUpPreparesTheSwitchingDirectory) {
  auto& e = f.server.cfg.serverside_encryption;
  // Missing: made, with its parents.
  e.temp_path = (root / "made" / "here").string();
  ASSERT_TRUE(setUpFileEncryption(f.server));
  EXPECT_TRUE(fs::is_directory(e.temp_path));
  // Leftovers of a killed switch go; other files stay.
  for (const char* name : {"encrypt1765432100000000000", "decrypt17", "keep.txt"})
    std::ofstream(fs::path(e.temp_path) / name) << "x";
  ASSERT_TRUE(setUpFileEncryption(f.server));
  EXPECT_EQ(TempNames(), "keep.txt ");
  EXPECT_TRUE(testing::LogEventually("encrypt1765432100000000000"));
  // On another file system: a warning that switching cannot work.
  if (fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0) {
    e.temp_path = "/dev/shm/orvo_atrest_" + std::to_string(::getpid());
    ASSERT_TRUE(setUpFileEncryption(f.server));
    EXPECT_TRUE(testing::LogEventually("is not on the file system of the service path"));
    fs::remove_all(e.temp_path);
  }
}

}  // namespace
}  // namespace orvo
