/*
 * Runs the copy tool over real files and compares its progress lines, its outcome and the
 * resulting tree. Encrypted sources are built by PutEncrypted with the openssl command, so a
 * mistake shared by the server's own writer and reader would still show. RunCopy works in this
 * process, RunCopyUnprivileged in a child without root's rights, and the last test starts the
 * whole server program. Sources are kept in a TempDir of their own or in one with the destination,
 * and are removed at the end of the scope.
 */
#include "orvoserver/copytool.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "lumet/file.h"
#include "orvoserver/testing/server_process.h"
#include "util/hex.h"
#include "util/run.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

// 64 hex digits, the 32 bytes of an AES-256 key. The openssl command and the cipher under test
// both get this text, so they must keep sharing it.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

struct TempDir {
  fs::path path;
  explicit TempDir(const fs::path& base = fs::temp_directory_path()) {
    // mkdtemp writes the final name over the X characters, which is why it gets a modifiable
    // string.
    std::string t = (base / "copytool_XXXXXX").string();
    path = ::mkdtemp(t.data());
    // mkdtemp creates the directory with 0700; the unprivileged child needs to enter it.
    fs::permissions(path, fs::perms(0755));
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken away write permission, and a directory without it cannot be emptied by
    // an ordinary user. Links are left out because permissions would change their targets. Errors
    // go into ec, as a destructor must not throw.
    for (auto& e : fs::recursive_directory_iterator(path, ec))
      if (e.is_directory(ec) && !e.is_symlink(ec)) fs::permissions(e.path(), fs::perms(0755), ec);
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

std::string Read(const std::string& path) { return lumet::ReadWholeFile(path).value_or("<none>"); }

void Put(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Pattern(size_t n, unsigned seed) {
  std::string b(n, '\0');
  // A fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 rng(seed);
  for (auto& c : b) c = static_cast<char>(rng());
  return b;
}

// An encrypted file made without the server's code: the header by hand and
// the blocks by the openssl command (PKCS#7 padding); an empty plaintext is
// the header alone.
void PutEncrypted(const std::string& path, const std::string& plain, const std::string& scratch) {
  std::string size(8, '\0');
  // The plaintext length goes in with its highest byte first: for 1000, which is 0x3e8, size[7] is
  // 0xe8, size[6] is 0x03 and the rest are 0.
  for (int i = 0; i < 8; ++i) size[7 - i] = static_cast<char>((plain.size() >> (8 * i)) & 0xff);
  std::string blocks;
  if (!plain.empty()) {
    Put(scratch, plain);
    // With -K the key is used directly and no salt is written, so the output holds nothing but the
    // blocks. Padding fills up to the next multiple of 16 and adds a whole block when there is
    // nothing to fill: 1000 bytes become 1008, and 16 become 32.
    auto r = util::Run({"openssl", "enc", "-aes-256-ecb", "-K", kKeyHex, "-in", scratch, "-out",
                        scratch + ".enc"});
    // ASSERT_TRUE returns from this helper alone, not from the calling test, and it needs a
    // function that returns void.
    ASSERT_TRUE(r.ok() && r->status == 0) << (r.ok() ? r->err : r.message());
    blocks = Read(scratch + ".enc");
  }
  // The header is 20 bytes long: the 12 characters and the 8 length bytes.
  Put(path, "20041101ORVO" + size + blocks);
}

FileCipher Cipher(bool on, const std::string& method, const std::string& keyHex = kKeyHex) {
  Config cfg;
  cfg.serverside_encryption.use_serverside_encryption = on;
  cfg.serverside_encryption.encrypt_method = method;
  lumet::globalprops::Props props;
  props.Set("file_encryption_key", keyHex);
  // Goes through the same factory as runCopyTool, so the cases also cover when a cipher is chosen
  // at all.
  return makeFileCipher(cfg, props);
}

// Runs the copy; answers its progress lines followed by "result: " and the
// outcome.
std::string RunCopy(FileCipher cipher, const std::string& src, const std::string& dst) {
  char* buf = nullptr;
  size_t len = 0;
  // buf and len are dependable only after the stream is flushed or closed, so the text is taken
  // after fclose. The buffer then belongs to the caller, hence the free.
  std::FILE* out = ::open_memstream(&buf, &len);
  CopyTool tool(std::move(cipher), out);
  auto st = tool.Copy(src, dst);
  std::fprintf(out, "result: %s\n", st.ok() ? "ok" : st.message().c_str());
  std::fclose(out);
  std::string text(buf, len);
  std::free(buf);
  return text;
}

// Every entry below root with its kind, mode, size, times and content.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> snap;
  auto note = [&](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // The change time betrays a write or chmod even by root, whom the file modes do not stop. The
    // access time is left out, because reading the source may move it.
    std::string v = fmt::format("{:o} {} {}.{} {}.{}", st.st_mode, st.st_size, st.st_mtim.tv_sec,
                                st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    if (S_ISREG(st.st_mode)) v += " " + Read(p.string());
    snap[p.string()] = v;
  };
  // The iterator yields what is below root, not root itself.
  note(root);
  for (auto& e : fs::recursive_directory_iterator(root)) note(e.path());
  return snap;
}

std::vector<std::string> Names(const fs::path& root) {
  std::vector<std::string> names;
  for (auto& e : fs::recursive_directory_iterator(root))
    names.push_back(e.path().lexically_relative(root).string());
  // Directory iteration has no fixed order, so the names are sorted for comparison.
  std::sort(names.begin(), names.end());
  return names;
}

// A place for the source on another file system than the temporary folder
// when the machine has one (shared memory), so that the copy crosses disks.
fs::path OtherDisk() {
  struct stat a {}, b {};
  // Different device numbers mean different file systems. There a rename from the source's side to
  // the destination would fail, so the test would notice a temporary file put in the wrong place.
  if (::stat("/dev/shm", &a) == 0 && S_ISDIR(a.st_mode) && ::access("/dev/shm", W_OK) == 0 &&
      ::stat(fs::temp_directory_path().c_str(), &b) == 0 && a.st_dev != b.st_dev)
    return "/dev/shm";
  return fs::temp_directory_path();
}

TEST(CopyTool, TreeArrivesPlainOrByteForByte) {
  struct Case {
    const char* name;
    FileCipher cipher;
    bool deciphers;
  };
  // Just the first case yields a cipher. "AES" is the default that DecodeEncryption fills in, and
  // with it the files stay as they are stored.
  const Case cases[] = {
      {"AES256 deciphers", Cipher(true, "AES256"), true},
      {"encryption off", Cipher(false, "AES256"), false},
      {"method AES", Cipher(true, "AES"), false},
  };
  // Names containing "enc" are stored encrypted, the others as given. The sizes cover an empty
  // file, one ending inside a block, one of exactly a block and a large one.
  const std::map<std::string, std::string> plain = {
      {"a.txt", "alpha"},
      {"empty.enc", ""},
      {"enc.bin", Pattern(1000, 1)},
      {"sub/enc2.bin", Pattern(16, 2)},
      {"sub/deeper/big.enc", Pattern(300000, 3)},
      {"sub/deeper/note.txt", "a plain note"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir other(OtherDisk()), here;
    const std::string src = other / "src", dst = here / "dst";
    std::map<std::string, std::string> stored;
    for (const auto& [name, bytes] : plain) {
      if (name.find("enc") != std::string::npos)
        PutEncrypted(src + "/" + name, bytes, here / "scratch");
      else
        Put(src + "/" + name, bytes);
      // What lies on disk, for the cases in which the copy must match it byte for byte.
      stored[name] = Read(src + "/" + name);
    }
    fs::create_symlink("a.txt", src + "/link");
    fs::remove(here / "scratch");
    fs::remove(here / "scratch.enc");
    // Leftovers of an earlier copy: the longer text shows whether the plain copy truncates, the
    // stale file whether the deciphered one is replaced.
    Put(dst + "/a.txt", "an older and longer content");
    Put(dst + "/sub/enc2.bin", "stale");
    // Read-only for everyone but root, who is checked by the snapshot.
    ASSERT_EQ(std::system(("chmod -R a-w " + src).c_str()), 0);
    // Taken after the chmod, which itself changes modes and change times.
    const auto before = Snapshot(src);

    const std::string out = RunCopy(c.cipher, src, dst);

    // Files and links print nothing, and neither does the top directory, so the lines of the two
    // subdirectories are the whole output before the result.
    EXPECT_EQ(out, "copy dir started, src=" + src + "/sub dst=" + dst + "/sub\n" +
                       "copy dir started, src=" + src + "/sub/deeper dst=" + dst + "/sub/deeper\n" +
                       "copy dir done, src=" + src + "/sub/deeper dst=" + dst + "/sub/deeper\n" +
                       "copy dir done, src=" + src + "/sub dst=" + dst + "/sub\n" + "result: ok\n");
    for (const auto& [name, bytes] : plain)
      EXPECT_EQ(Read(dst + "/" + name), c.deciphers ? bytes : stored[name]) << name;
    EXPECT_EQ(fs::read_symlink(dst + "/link"), "a.txt");
    // The full list also proves that no temporary ".decrypted" file stayed behind.
    EXPECT_EQ(Names(dst), (std::vector<std::string>{"a.txt", "empty.enc", "enc.bin", "link", "sub",
                                                    "sub/deeper", "sub/deeper/big.enc",
                                                    "sub/deeper/note.txt", "sub/enc2.bin"}));
    EXPECT_EQ(Snapshot(src), before);
  }
}

// Runs the copy in a child process, as the unprivileged user 65534 when
// this test runs as root (root reads every file whatever its mode).
std::string RunCopyUnprivileged(const FileCipher& cipher, const std::string& src,
                                const std::string& dst, const std::string& outPath) {
  // Opened before the fork, while this process still has its rights: the child may not be able to
  // create a file in the directory.
  const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot open " + outPath;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The groups go first and the user last, because after setuid the process may no longer change
    // its groups. A failure exits with 3, so the copy does not run with root's rights by mistake.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(3);
    std::FILE* out = ::fdopen(fd, "w");
    CopyTool tool(cipher, out);
    auto st = tool.Copy(src, dst);
    std::fprintf(out, "result: %s\n", st.ok() ? "ok" : st.message().c_str());
    // Closing writes the buffered text out; _exit does not flush it. _exit in turn keeps the child
    // from running the exit handlers it inherited from the test program.
    std::fclose(out);
    ::_exit(0);
  }
  ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The fixed text matches no expected output, so a crashed child fails the test instead of
  // leaving a half-written log to be compared.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return Read(outPath);
}

TEST(CopyTool, UnreadableEntryEndsTheCopy) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* error;
  };
  // Both entries end in copyFile but at different steps: the FIFO can be opened and fails the
  // check for a regular file, while the other is refused by open itself.
  const Case cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "fail to check encrypted file, not a regular file"},
      {"a file without read permission",
       [](const std::string& p) {
         Put(p, "hidden");
         fs::permissions(p, fs::perms::none);
       },
       "fail to check encrypted file, Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string src = dir / "src", dst = dir / "out/dst";
    // The names set the order around the failure. "a.txt" and "sub/1.txt" come before
    // "sub/deep/bad"; "x.txt", "z.txt" and "zz.txt" sort after it and must not arrive.
    Put(src + "/a.txt", "a");
    Put(src + "/sub/1.txt", "1");
    Put(src + "/sub/deep/x.txt", "x");
    Put(src + "/sub/z.txt", "z");
    Put(src + "/zz.txt", "zz");
    // Readable by the unprivileged user whatever the umask.
    fs::permissions(src, fs::perms(0755));
    for (auto& e : fs::recursive_directory_iterator(src))
      fs::permissions(e.path(), fs::perms(e.is_directory() ? 0755 : 0644));
    // Made after the loop above, which would have given the unreadable file its 0644 back.
    c.make(src + "/sub/deep/bad");
    fs::create_directory(dir / "out");
    // The child has to create dst in here under another user.
    fs::permissions(dir / "out", fs::perms::all);
    const std::string out = RunCopyUnprivileged(Cipher(true, "AES256"), src, dst, dir / "log");
    // Both directories get their done line although the copy failed inside them.
    EXPECT_EQ(out, "copy dir started, src=" + src + "/sub dst=" + dst + "/sub\n" +
                       "copy dir started, src=" + src + "/sub/deep dst=" + dst + "/sub/deep\n" +
                       "copy dir done, src=" + src + "/sub/deep dst=" + dst + "/sub/deep\n" +
                       "copy dir done, src=" + src + "/sub dst=" + dst + "/sub\n" + "result: " +
                       c.error + "\n");
    // "sub/deep" exists but is empty, since a directory is made before its entries are copied.
    EXPECT_EQ(Names(dst), (std::vector<std::string>{"a.txt", "sub", "sub/1.txt", "sub/deep"}));
  }
}

TEST(CopyTool, SingleFilesAndRefusals) {
  TempDir dir;
  const std::string plainSrc = dir / "plain.txt", encSrc = dir / "secret.enc";
  Put(plainSrc, "plain bytes");
  PutEncrypted(encSrc, "the secret", dir / "scratch");
  Put(dir / "victim", "must stay");
  // Used as a destination below: the link must give way to a new file while "victim" keeps its
  // content.
  fs::create_symlink(dir / "victim", dir / "link_to_victim");
  fs::create_directory(dir / "out");
  struct Case {
    const char* name;
    FileCipher cipher;
    std::string src, dst;
    std::string result;
    std::string dstContent;  // "<none>": no file
  };
  // The refusals must leave the destination as it was: absent for the missing source and the
  // missing key, and unchanged for the file copied onto itself.
  const Case cases[] = {
      {"a plain file", Cipher(true, "AES256"), plainSrc, dir / "out/a", "ok", "plain bytes"},
      {"an encrypted file", Cipher(true, "AES256"), encSrc, dir / "out/b", "ok", "the secret"},
      {"a missing source", Cipher(true, "AES256"), dir / "nothing", dir / "out/c",
       "src not exists, path=" + dir / "nothing" + ", No such file or directory", "<none>"},
      {"no file encryption key", Cipher(true, "AES256", ""), encSrc, dir / "out/d",
       "fail to decrypt file, path=" + encSrc + ", file_encryption_key is empty", "<none>"},
      {"a file onto itself", Cipher(true, "AES256"), plainSrc, plainSrc,
       "fail to copy file, src=" + plainSrc + " dst=" + plainSrc + ", the same file",
       "plain bytes"},
      {"a link at the destination", Cipher(true, "AES256"), plainSrc, dir / "link_to_victim", "ok",
       "plain bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A single file prints no progress lines, so the result is the entire output.
    EXPECT_EQ(RunCopy(c.cipher, c.src, c.dst), "result: " + c.result + "\n");
    EXPECT_EQ(Read(c.dst), c.dstContent);
  }
  EXPECT_EQ(Read(dir / "victim"), "must stay");
  EXPECT_FALSE(fs::is_symlink(dir / "link_to_victim"));
  // Covers the failed cases too: the one without a key must not have left a temporary file.
  for (const auto& name : Names(dir.path))
    EXPECT_EQ(name.find(".decrypted"), std::string::npos) << name;
}

TEST(FileCipher, KeyFromItsHexText) {
  // The first key starts with a zero byte, so its length is given; built from a plain C string it
  // would be empty.
  const std::pair<std::string, std::string> cases[] = {
      {"00ff10", std::string("\x00\xff\x10", 3)},
      {"ABcd", "\xab\xcd"},
      {"abc", "\xab"},       // an odd last digit is dropped
      {"12zz34", "\x12"},    // decoding stops at the first bad pair
      {"", ""},
  };
  for (const auto& [hex, key] : cases) EXPECT_EQ(fileEncryptionKey(hex), key) << hex;
}

// The whole program: start-up reads the key from global_props and prints
// the copy's lines around the tool's own.
TEST(CopyTool, RunsFromTheCommandLine) {
  auto sp = testing::ServerProcess::Create({.name = "copytool"});
  ASSERT_TRUE(sp.ok()) << sp.message();
  auto& server = *sp.value();
  server.WriteConfig(testing::ServerProcess::DefaultConfig(
      "", "<serverside_encryption use_serverside_encryption=\"true\" "
          "encrypt_method=\"AES256\" temp_path=\"{root}/temp\"/>\n"));
  // Here the key takes the program's own way, from the database through the global properties,
  // instead of being handed to a cipher by the test.
  ASSERT_TRUE(server.database()
                  .db()
                  .Exec("update global_props set value = ? where name = ?",
                        {kKeyHex, "file_encryption_key"})
                  .ok());
  const std::string src = server.root() + "/copy_src", dst = server.root() + "/copy_dst";
  PutEncrypted(src + "/sub/doc.enc", "deciphered by the program", server.root() + "/scratch");
  auto out = server.RunToEnd({"-config", server.configDir(), "-dbinfo", server.dbinfoPath(),
                              "-copy", "-src", src, "-dst", dst});
  ASSERT_TRUE(out.ok()) << out.message();
  // The outer "copy started" and "copy done" lines come from the program around the tool. The
  // block is searched for as a whole, so the order of its lines counts while other output may
  // surround it.
  const std::string want = "copy started, src=" + src + " dst=" + dst + "\n" +
                           "copy dir started, src=" + src + "/sub dst=" + dst + "/sub\n" +
                           "copy dir done, src=" + src + "/sub dst=" + dst + "/sub\n" +
                           "copy done, src=" + src + " dst=" + dst + "\n";
  EXPECT_NE(out->find(want), std::string::npos) << *out;
  EXPECT_EQ(Read(dst + "/sub/doc.enc"), "deciphered by the program");
}

}  // namespace
}  // namespace orvo
