// The file client API against a real in-process server over real sockets:
// request layouts (a wrong field order shows as a refusal or wrong values),
// 64-bit positions and sizes, errors passed through verbatim, and the
// whole-file transfers.
#include "client/files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <utility>

#include "client/files_testing.h"

namespace orvo::client {
namespace {

using testing::FilesServer;
using testing::RandomBytes;
using testing::Slurp;
namespace fs = std::filesystem;

// Adds whole-file upload and download helpers to the logged-in fixture, whose files member acts as
// the "rw" process. Both helpers open and close the descriptor themselves around the transfer.
class ClientFiles : public FilesServer {
 protected:
  // The bytes go through one local file, up.bin, which each call overwrites. When seen is given,
  // it collects the running byte count of every progress call, in order.
  lumet::Status PutBytes(const std::string& remote, const std::string& bytes,
                         std::vector<int64_t>* seen = nullptr) {
    auto local = Local("up.bin", bytes);
    int fd = ::open(local.c_str(), O_RDONLY);
    auto st = PutFile(*files, fd, remote, static_cast<int64_t>(bytes.size()),
                      [&](int64_t done, int64_t) {
                        if (seen) seen->push_back(done);
                      });
    ::close(fd);
    return st;
  }
  // O_TRUNC empties down.bin first, so a short download can't be padded by the bytes of an
  // earlier, longer one. The count GetFile reports is checked against what really reached the
  // disk.
  lumet::Result<std::string> GetBytes(const std::string& remote) {
    auto local = root / "down.bin";
    int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto n = GetFile(*files, remote, fd);
    ::close(fd);
    // A failed get returns its status here, before the local file is read, so callers see the
    // message and not a partial file.
    if (!n.ok()) return n.status();
    std::string got = Slurp(local);
    EXPECT_EQ(*n, static_cast<int64_t>(got.size()));
    return got;
  }
};

TEST_F(ClientFiles, PutThenGetGivesTheSameBytes) {
  // Three whole requests and a ragged tail.
  const std::string big = RandomBytes(3 * kChunk + 12345, 1);
  fs::create_directories(SP("docs"));
  std::vector<int64_t> progress;
  ASSERT_TRUE(PutBytes("docs/big.bin", big, &progress).ok());
  // Progress is cumulative, one entry per chunk: the last one is 3 * kChunk + 12345, the full
  // size. Comparing the whole vector also rules out an extra call at 0 or a repeated one at the
  // end.
  EXPECT_EQ(progress, (std::vector<int64_t>{kChunk, 2 * kChunk, 3 * kChunk,
                                            static_cast<int64_t>(big.size())}));
  EXPECT_EQ(Slurp(SP("docs/big.bin")), big);
  auto got = GetBytes("docs/big.bin");
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_TRUE(*got == big);

  // A shorter upload replaces the file whole: no tail of the old bytes.
  ASSERT_TRUE(PutBytes("docs/big.bin", "short").ok());
  EXPECT_EQ(*GetBytes("docs/big.bin"), "short");
  // Empty files travel too.
  ASSERT_TRUE(PutBytes("docs/empty", "").ok());
  EXPECT_TRUE(fs::is_regular_file(SP("docs/empty")));
  EXPECT_EQ(*GetBytes("docs/empty"), "");
  EXPECT_TRUE(Leftovers().empty());

  // The two refusals name the path differently: the directory case gives the client path as sent,
  // the missing file gives the full path in the server's store.
  EXPECT_EQ(GetBytes("docs").message(), "'docs' is a directory");
  EXPECT_EQ(GetBytes("docs/missing").message(),
            "Can't get the information for '" + SP("docs/missing").string() + "'");
}

// The reads of a get run ahead of the bytes written out; a file that
// changes meanwhile still comes back as it stands after the change, never
// with a gap or bytes of the wrong place.
TEST_F(ClientFiles, GetFollowsAFileThatChangesDuringTheTransfer) {
  struct Case {
    const char* name;
    int64_t size;
    std::function<void(const fs::path&)> change;  // after the first piece came
  };
  // One and a half chunks: appended to the two and a half of the growing case, they bring the file
  // to four chunks, well past the size seen at the start.
  const std::string more = RandomBytes(kChunk + kChunk / 2, 9);
  const Case cases[] = {
      {"unchanged", 3 * kChunk + 5, [](const fs::path&) {}},
      {"grows past the size seen at the start", 2 * kChunk + kChunk / 2,
       [&](const fs::path& p) { std::ofstream(p, std::ios::app | std::ios::binary) << more; }},
      // The read of the third piece comes back short while the fourth is
      // already asked for.
      {"shrinks under the reads asked ahead", 4 * kChunk,
       [](const fs::path& p) { fs::resize_file(p, 2 * kChunk + kChunk / 2); }},
  };
  for (const auto& c : cases) {
    const fs::path server = SP("changing.bin");
    // Opening the file for writing truncates it, so each case starts at its own size whatever the
    // case before did to it.
    Put("changing.bin", RandomBytes(c.size, 3));
    const fs::path local = root / "down.bin";
    int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool changed = false;
    auto n = GetFile(*files, "changing.bin", fd, [&](int64_t, int64_t) {
      // The exchange lets the change run on the first progress call only. Without it the growing
      // case would append again with each further piece and the file would keep moving ahead of
      // the reader.
      if (!std::exchange(changed, true)) c.change(server);
    });
    ::close(fd);
    ASSERT_TRUE(n.ok()) << c.name << ": " << n.message();
    // Read after the transfer, so this is the changed file. It can be compared whole because
    // appending and truncating leave the first chunk, already delivered before the change, as it
    // was.
    const std::string want = Slurp(server);
    EXPECT_EQ(*n, static_cast<int64_t>(want.size())) << c.name;
    EXPECT_TRUE(Slurp(local) == want) << c.name;
    // Every reply was taken: the connection is in step for the next call.
    EXPECT_TRUE(files->GetFileAttributes("changing.bin").ok()) << c.name;
  }
}

TEST_F(ClientFiles, AnAddOnlyProgramMayAddButNotReplace) {
  // Uses the same connection and session as files; only the process differs, and its rule is "ao".
  Files dropper(*c, files->sessionID(), testing::kDropper);
  fs::create_directories(SP("inbox"));
  auto local = Local("new.txt", "added");
  int fd = ::open(local.c_str(), O_RDONLY);
  ASSERT_TRUE(PutFile(dropper, fd, "inbox/new.txt").ok());
  ::close(fd);
  EXPECT_EQ(Slurp(SP("inbox/new.txt")), "added");

  // Replacing content it cannot see would destroy it: the move onto a
  // non-empty file is refused and the target keeps its bytes.
  fd = ::open(local.c_str(), O_RDONLY);
  // The file has to be opened again: the first descriptor is closed, and a reused one would
  // already stand at its end.
  auto st = PutFile(dropper, fd, "inbox/new.txt");
  ::close(fd);
  EXPECT_NE(st.message().find("fail to move '"), std::string::npos) << st.message();
  // The refused move names its source, which shows that an upload first fills a dot-prefixed file
  // beside the target and then moves it into place. Leftovers looks for that leading dot.
  EXPECT_NE(st.message().find(", fail to move 'inbox/.new.txt."), std::string::npos)
      << st.message();
  EXPECT_EQ(Slurp(SP("inbox/new.txt")), "added");
  EXPECT_TRUE(Leftovers().empty());  // the temporary file was removed again
}

// No rule names this process. Opening for reading still succeeds; it is the content that is
// withheld, while a write is refused outright.
TEST_F(ClientFiles, AStrangerReadsPlaceholderAndCannotWrite) {
  Put("secret.txt", std::string(300, 'x'));
  Files stranger(*c, files->sessionID(), testing::kStranger);
  auto h = stranger.OpenFile("secret.txt", {.readonly = true});
  ASSERT_TRUE(h.ok()) << h.message();
  auto r = stranger.ReadFile(*h, 0, 10);
  ASSERT_TRUE(r.ok()) << r.message();
  // The read succeeds with text that stands in for the 300 x's. "Can't read" is exactly the 10
  // bytes asked for, so the comparison needs no more of it.
  EXPECT_EQ(*r, "Can't read");
  EXPECT_TRUE(stranger.Close(*h).ok());

  auto local = Local("x", "data");
  int fd = ::open(local.c_str(), O_RDONLY);
  auto st = PutFile(stranger, fd, "out.txt");
  ::close(fd);
  // rfind with position 0 is a starts-with test. It stops after ".out.txt." because the temporary
  // name goes on with a part the test doesn't fix.
  EXPECT_EQ(st.message().rfind("fail to write '.out.txt.", 0), 0u) << st.message();
  EXPECT_NE(st.message().find("has been failed because of access not allow app"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(SP("out.txt")));

  // Refused with more writes in flight behind the first: the first refusal
  // is the one told, the later replies are taken, nothing stays behind.
  local = Local("y", RandomBytes(3 * kChunk, 4));
  fd = ::open(local.c_str(), O_RDONLY);
  st = PutFile(stranger, fd, "out.txt");
  ::close(fd);
  EXPECT_EQ(st.message().rfind("fail to write '.out.txt.", 0), 0u) << st.message();
  // Three chunks are sent, so refusals could also come for later offsets; offset 0 pins the error
  // to the first write.
  EXPECT_NE(st.message().find(" at offset 0, "), std::string::npos) << st.message();
  EXPECT_FALSE(fs::exists(SP("out.txt")));
  // files and stranger share one connection. A reply left unread by the failed upload would be
  // taken as the answer to this call.
  EXPECT_TRUE(files->GetFileAttributes("secret.txt").ok());
}

TEST_F(ClientFiles, HandlesReadAndWriteAtSixtyFourBitOffsets) {
  auto h = files->OpenFile("sparse.bin", {.existOnly = false});
  ASSERT_TRUE(h.ok()) << h.message();
  // This is 4294967303, whose low 32 bits are just 7. If the high half were lost, the write would
  // land at 7 and the file would be 11 bytes long, which the size check below would catch.
  const int64_t far = (int64_t{1} << 32) + 7;  // needs the high half
  auto w = files->WriteFile(*h, far, "tail");
  ASSERT_TRUE(w.ok()) << w.message();
  EXPECT_EQ(*w, 4);
  EXPECT_EQ(fs::file_size(SP("sparse.bin")), static_cast<uintmax_t>(far + 4));
  auto r = files->ReadFile(*h, far - 1, 100);
  ASSERT_TRUE(r.ok()) << r.message();
  // The read starts one byte before the written data, in the hole, which reads as zero. The
  // explicit length 5 is needed because a plain literal would end at that zero byte. Of the 100
  // bytes asked for, only the 5 up to the end come back.
  EXPECT_EQ(*r, std::string("\0tail", 5));
  auto end = files->ReadFile(*h, far + 4, 100);
  ASSERT_TRUE(end.ok());
  // Reading exactly at the end of the file is a success with no bytes, not an error.
  EXPECT_EQ(*end, "");
  EXPECT_TRUE(files->Close(*h, 105, 4).ok());

  auto a = files->GetFileAttributes("sparse.bin");
  ASSERT_TRUE(a.ok()) << a.message();
  EXPECT_EQ(a->size, far + 4);
  EXPECT_FALSE(a->IsDirectory());
  auto i = files->GetFileInformation("sparse.bin");
  ASSERT_TRUE(i.ok()) << i.message();
  EXPECT_EQ(i->size, far + 4);
  EXPECT_FALSE(i->directory);
  EXPECT_EQ(i->attribute, -1);
}

// R101 into the caller's buffer answers what ReadFile answers, byte for
// byte, and leaves the connection in step for the next call.
TEST_F(ClientFiles, ReadIntoTheCallersBufferMatchesReadFile) {
  const std::string content = RandomBytes(3 * kChunk + 5, 9);
  Put("big.bin", content);
  Put("secret.txt", std::string(300, 'x'));
  auto h = files->OpenFile("big.bin", {.readonly = true});
  ASSERT_TRUE(h.ok()) << h.message();
  Files stranger(*c, files->sessionID(), testing::kStranger);
  auto hs = stranger.OpenFile("secret.txt", {.readonly = true});
  ASSERT_TRUE(hs.ok()) << hs.message();
  struct Case {
    const char* name;
    Files* files;
    int64_t handle, offset;
    int32_t count;
  };
  const Case cases[] = {
      {"a whole chunk", files.get(), *h, 0, kChunk},
      {"the largest count", files.get(), *h, 1, kMaxReadCount},
      {"a short read at the end", files.get(), *h, 3 * kChunk, kChunk},
      {"one byte", files.get(), *h, 12345, 1},
      {"at the end", files.get(), *h, 3 * kChunk + 5, 100},
      {"past the end", files.get(), *h, 5 * kChunk, 100},
      {"the placeholder of a stranger", &stranger, *hs, 0, 200},
      {"an unknown handle", files.get(), 4242, 0, 10},
      {"a count of 0", files.get(), *h, 0, 0},
  };
  for (const auto& k : cases) {
    auto want = k.files->ReadFile(k.handle, k.offset, k.count);
    std::string got(static_cast<size_t>(k.count) + 16, '#');
    auto n = k.files->ReadFileInto(k.handle, k.offset, k.count, got.data());
    ASSERT_EQ(n.ok(), want.ok()) << k.name << ": " << n.message() << " / " << want.message();
    if (!want.ok()) {
      EXPECT_EQ(n.message(), want.message()) << k.name;
    } else {
      EXPECT_EQ(*n, want->size()) << k.name;
      EXPECT_TRUE(got.substr(0, *n) == *want) << k.name;
      EXPECT_EQ(got.substr(*n), std::string(got.size() - *n, '#')) << k.name << ": wrote past the bytes";
    }
    // The next call on the connection gets its own reply.
    auto a = files->GetFileAttributes("big.bin");
    ASSERT_TRUE(a.ok()) << k.name << ": " << a.message();
    EXPECT_EQ(a->size, static_cast<int64_t>(content.size())) << k.name;
  }
  EXPECT_TRUE(files->Close(*h).ok());
  EXPECT_TRUE(stranger.Close(*hs).ok());
}

TEST_F(ClientFiles, EveryCallReachesItsTransaction) {
  ASSERT_TRUE(files->CreateDirectory("work").ok());
  EXPECT_TRUE(fs::is_directory(SP("work")));
  EXPECT_EQ(files->CreateDirectory("work").message(),
            "Can't create a directory '" + SP("work").string() + "', it's exists already");
  auto info = files->CreateFile("work/c102.txt");
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(*info, 0);
  EXPECT_TRUE(fs::is_regular_file(SP("work/c102.txt")));

  Put("work/B.txt", "bb");
  Put("work/a.txt", "a");
  auto names = files->List("work");
  ASSERT_TRUE(names.ok()) << names.message();
  // Upper case sorts before lower case here: 'B' is 0x42 and 'a' is 0x61.
  EXPECT_EQ(*names, (std::vector<std::string>{"B.txt", "a.txt", "c102.txt"}));
  EXPECT_EQ(*files->List("work", "*.txt"), *names);
  EXPECT_EQ(*files->List("work", "a*"), std::vector<std::string>{"a.txt"});
  // A pattern that matches nothing gives an empty list, not an error.
  EXPECT_TRUE(files->List("work", "nothing*")->empty());
  // A cursor closed before its end.
  auto first = files->FindFirst("work", "*");
  ASSERT_TRUE(first.ok() && first->found);
  EXPECT_TRUE(files->FindClose(first->handle).ok());
  // Three entries match, so the cursor wasn't used up; the handle is refused because FindClose
  // released it.
  EXPECT_EQ(files->FindNext(first->handle).message(),
            "Can't find the handle for getting a file information");

  auto dir = files->GetFileAttributes("work");
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(dir->IsDirectory());
  auto dirInfo = files->GetFileInformation("work");
  ASSERT_TRUE(dirInfo.ok());
  EXPECT_TRUE(dirInfo->directory);
  auto fileInfo = files->GetFileInformation("work/B.txt");
  ASSERT_TRUE(fileInfo.ok());
  EXPECT_EQ(fileInfo->size, 2);
  EXPECT_GE(fileInfo->lastWrite.year, 2024);
  EXPECT_EQ(fileInfo->lastWrite.year, fileInfo->lastAccess.year);

  auto buf = files->ReadFileBuffer("work/B.txt", 1, 10);
  ASSERT_TRUE(buf.ok()) << buf.message();
  // Offset 1 of the two bytes "bb" leaves one byte, though 10 were asked for.
  EXPECT_EQ(*buf, "b");

  EXPECT_EQ(files->Move("work/a.txt", "work/B.txt").message(),
            "Target is already exists. Failed to move file from '" + SP("work/a.txt").string() +
                "' to '" + SP("work/B.txt").string() + "'");
  // The refused move must have left both files alone, since the same source is moved again here,
  // now with leave to replace.
  ASSERT_TRUE(files->Move("work/a.txt", "work/B.txt", {.replaceExist = true}).ok());
  EXPECT_EQ(Slurp(SP("work/B.txt")), "a");
  ASSERT_TRUE(files->Move("work/B.txt", "moved.txt").ok());
  EXPECT_EQ(Slurp(SP("moved.txt")), "a");

  ASSERT_TRUE(files->Delete("moved.txt").ok());
  EXPECT_FALSE(fs::exists(SP("moved.txt")));
  // The folder still holds c102.txt, so this also shows that Delete removes a directory with its
  // contents.
  ASSERT_TRUE(files->Delete("work").ok());
  EXPECT_FALSE(fs::exists(SP("work")));

  auto space = files->GetSizeInfo();
  ASSERT_TRUE(space.ok()) << space.message();
  EXPECT_GT(space->total, 0);
  EXPECT_EQ(space->used + space->free, space->total);
  auto storage = files->GetStorageSize();
  ASSERT_TRUE(storage.ok()) << storage.message();
  EXPECT_GT(storage->size, 0);
  EXPECT_GE(storage->size, storage->used);
}

TEST_F(ClientFiles, RefusalsAndBrokenConnections) {
  EXPECT_EQ(files->ReadFile(4242, 0, 10).message(), "The file handle is invalid");
  EXPECT_EQ(files->WriteFile(4242, 0, "x").message(), "The file handle is invalid");
  // The next two refusals differ in the case of one letter, "Request" for an empty path and
  // "request" for one that leaves the folder. The exact comparison keeps them apart.
  EXPECT_EQ(files->OpenFile("").message(), "Invalid Request");
  EXPECT_EQ(files->OpenFile("../escape", {.existOnly = false}).message(), "Invalid request");
  // 65535 is the largest length 16 bits can hold. The calls after it use the same connection, so
  // the refusal must leave it usable.
  EXPECT_EQ(files->OpenFile(std::string(70000, 'a')).message(), "path longer than 65535 bytes");

  Files wrongSession(*c, "999", testing::kEditor);
  EXPECT_EQ(wrongSession.OpenFile("a.txt").message(), "Invalid session ID, sid=999");

  // This has to come last, because every Files object here works over c. The error then names the
  // transaction that couldn't be called.
  c->Close();
  auto st = files->GetFileAttributes("a.txt");
  EXPECT_EQ(st.message().rfind("fail to call MAC5, ", 0), 0u) << st.message();
}

// One RSA key pair shared by several logins, remote (enciphered bodies) and
// local: every connection still gets a security key of its own, and works.
TEST_F(ClientFiles, LoginsMayShareOneKeyPair) {
  // Owns the pair for the whole test; LoginOptions only borrows the pointer.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pair(EVP_RSA_gen(2048), EVP_PKEY_free);
  ASSERT_TRUE(pair);
  LoginOptions o = Login();
  o.keyPair = pair.get();
  std::vector<std::string> keys;
  for (bool remote : {true, true, false, false}) {
    auto conn = listener->Connect(remote);
    ASSERT_TRUE(conn);
    auto sid = LoginAndRegister(*conn, o);
    ASSERT_TRUE(sid.ok()) << sid.message();
    Files shared(*conn, *sid, testing::kEditor);
    // The number of keys so far gives shared0 to shared3, so no login meets a directory made by
    // another.
    const std::string dir = "shared" + std::to_string(keys.size());
    ASSERT_TRUE(shared.CreateDirectory(dir).ok());
    // The device folder is named after the client's address, so remote and local logins land in
    // different folders.
    EXPECT_TRUE(fs::is_directory(SP(dir, remote ? "127.0.0.2" : "127.0.0.1")));
    keys.push_back(conn->securityKey());
  }
  std::sort(keys.begin(), keys.end());
  // After sorting, equal keys would be neighbours; unique returns the old end only when there are
  // none.
  EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end());
}

TEST(ClientPaths, ParentAndBase) {
  const struct {
    const char *path, *parent, *base;
  } cases[] = {
      {"a.txt", "", "a.txt"},   {"docs/a.txt", "docs", "a.txt"}, {"/a.txt", "/", "a.txt"},
      {"x/y/z/", "x/y", "z"},   {"a//b", "a", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParentOf(c.path), c.parent) << c.path;
    EXPECT_EQ(BaseOf(c.path), c.base) << c.path;
  }
  // Only the first eight hex digits count: 0000002a is 42 and the final ff is ignored. They are
  // taken as a signed 32-bit number, so ffffffff gives -1, and text that isn't hex gives 0.
  EXPECT_EQ((Process{"p", "0000002aff"}).NumericHash(), 42);
  EXPECT_EQ((Process{"p", "ffffffff00"}).NumericHash(), -1);
  EXPECT_EQ((Process{"p", "zz"}).NumericHash(), 0);
}

}  // namespace
}  // namespace orvo::client
