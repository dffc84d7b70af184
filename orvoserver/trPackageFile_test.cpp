// Package files over real sockets: the package chosen by platform, sizes
// past 4 GiB (a sparse file), bounded reads and package handles kept apart
// from ordinary file handles.
#include <sys/stat.h>

#include <fstream>

#include "client/files.h"
#include "client/package.h"
#include "orvoserver/setup_testing.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

// Typed as 64-bit before the shift, so that multiples such as 5 * kGiB do not overflow an int.
constexpr int64_t kGiB = int64_t{1} << 30;

// Gives each test a server, a large package file on disk and helpers to offer a package and to
// read it with a raw PF03 request.
class PackageFiles : public testing::SetupServer {
 protected:
  void SetUp() override {
    SetupServer::SetUp();
    // A sparse package of 5 GiB + 7 bytes with marks at its start and
    // beyond 4 GiB.
    big = (root / "orvo-setup.bin").string();
    // The temporary stream closes at the end of this statement, so the five bytes are on file
    // before the resize.
    std::ofstream(big, std::ios::binary) << "HEAD!";
    fs::resize_file(big, static_cast<uintmax_t>(5 * kGiB + 7));
    // Opened for both reading and writing because a plain output stream would truncate the file
    // back to nothing.
    std::fstream io(big, std::ios::binary | std::ios::in | std::ios::out);
    // This offset needs the high half of a position: it is sent as high 1, low 100.
    io.seekp(4 * kGiB + 100);
    io << "MARKER";
  }
  // Adds a row marked as default, the only kind that PF01 and PF02 select. A failed insert ends
  // just this helper, not the test that called it.
  void Offer(const std::string& type, const std::string& version, const std::string& path,
             const std::string& hash = "h-1") {
    ASSERT_TRUE(db().Exec("insert into smart_upgrade (type, version, package_name, process_hash, "
                          "real_file_path, `default`) values (?, ?, 'orvo-setup.bin', ?, ?, 'Y')",
                          {type, version, hash, path})
                    .ok());
  }
  // Sends PF03 and folds both kinds of failure, a broken call and a refusal by the server, into
  // one error whose message the tests compare.
  lumet::Result<std::string> Read(client::Client& c, const std::string& sid, int64_t handle,
                                  int32_t low, int32_t high, int32_t count) {
    client::Request req;
    // The fields must go out in the order that setVars of PF03 names them.
    req.Int64(handle).Text(sid).Int32(low).Int32(high).Int32(count);
    auto r = c.Call("PF03", req);
    if (!r.ok()) return r.status();
    if (!r->Result()) return lumet::Status::Error(r->ResultText());
    // The reply is consumed in order, buffer first and then the count, so this line cannot trade
    // places with the next.
    std::string bytes = r->Bytes();
    EXPECT_EQ(r->Int32(), static_cast<int32_t>(bytes.size()));  // bytesRead
    return bytes;
  }
  std::string big;
};

// Runs PF01 through its refusals and successes. Device type 3 must find the ORVO_LINUX row, while
// 0 and 1 must both find ORVO_WINDOW.
TEST_F(PackageFiles, InformationByPlatform) {
  struct Case {
    const char* name;
    int16_t deviceType;
    const char* clientVersion;
    const char* offeredType;  // nullptr: no row
    const char* path;         // nullptr: the big package
    std::string err;
  } cases[] = {
      {"no row", 1, "2.2.0", nullptr, nullptr, "fail to get package path, no rows"},
      {"other platform only", 1, "2.2.0", "ORVO_LINUX", nullptr,
       "fail to get package path, no rows"},
      {"up to date", 3, "3.0.0", "ORVO_LINUX", nullptr, "already up-to-date version"},
      {"missing file", 1, "2.2.0", "ORVO_WINDOW", "/nonexistent/orvo.bin",
       "No such file or directory"},
      {"linux", 3, "2.2.0", "ORVO_LINUX", nullptr, ""},
      {"windows", 0, "2.2.0", "ORVO_WINDOW", nullptr, ""},
  };
  auto c = Keyed();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The query takes one row without an ordering, so a row left from the previous case could be
    // the one it picks.
    ASSERT_TRUE(db().Exec("delete from smart_upgrade").ok());
    if (k.offeredType) Offer(k.offeredType, "3.0.0", k.path ? k.path : big);
    // Registers again on the same connection, since PF01 takes platform and version from the
    // session and not from its request.
    Register(*c, k.deviceType, k.clientVersion);
    auto info = client::GetPackageInfo(*c, "");  // the session ID is not read
    if (!k.err.empty()) {
      EXPECT_EQ(info.message(), k.err);
      continue;
    }
    ASSERT_TRUE(info.ok()) << info.message();
    EXPECT_EQ(info->filename, "orvo-setup.bin");
    EXPECT_EQ(info->hash, "h-1");
    EXPECT_EQ(info->size, 5 * kGiB + 7);  // high word 1, low word 1 GiB + 7
  }
}

TEST_F(PackageFiles, OpenReadClose) {
  // The row is of the Windows type because the default registration below has to resolve to it.
  Offer("ORVO_WINDOW", "3.0.0", big);
  std::string sid;
  auto c = Registered(&sid);
  EXPECT_EQ(client::OpenPackage(*c, "").message(), "session ID is empty");
  auto h = client::OpenPackage(*c, sid);
  ASSERT_TRUE(h.ok()) << h.message();
  // Looks into the server's handle table directly, as the reply carries only the number and not
  // the package mark.
  auto rec = f.server.hq.hqGetFileHandle(sid, *h);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->package);
  EXPECT_EQ(rec->flag, 0);
  EXPECT_EQ(rec->mode, 0666u);
  EXPECT_EQ(rec->appMode, "");

  // The start shared by the three refusals for a bad count; the accepted range ends at 1100000,
  // and 0 is outside it.
  const std::string bad = "Read failed: Requested read the file '" + big + "' ";
  struct Case {
    const char* name;
    // The two halves of the position as sent. With low 1 GiB + 4 and high 1 the read starts at 5
    // GiB + 4, so 3 of the 100 bytes asked for exist, and they are zeros from the hole.
    int32_t low, high, count;
    std::string bytes, err;
  } cases[] = {
      {"start", 0, 0, 5, "HEAD!", ""},
      {"beyond 4 GiB", 100, 1, 6, "MARKER", ""},
      {"the last bytes", static_cast<int32_t>(kGiB + 4), 1, 100, std::string(3, '\0'), ""},
      {"at the end", static_cast<int32_t>(kGiB + 7), 1, 10, "", ""},
      {"past the end", 0, 2, 10, "", ""},
      {"largest count", 0, 0, 1100000, "HEAD!" + std::string(1100000 - 5, '\0'), ""},
      {"count 0", 0, 0, 0, "", bad + "0 bytes that something wrong. error: "},
      {"count above the limit", 0, 0, 1100001, "", bad + "1100001 bytes that something wrong. error: "},
      {"negative count", 0, 0, -1, "", bad + "-1 bytes that something wrong. error: "},
      {"negative position", 0, -1, 10, "",
       "Read failed: '" + big +
           "' can't move a file pointer to given position: -4294967296. error: Invalid argument"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = Read(*c, sid, *h, k.low, k.high, k.count);
    if (!k.err.empty()) {
      EXPECT_EQ(r.message(), k.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.message();
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not more than a megabyte
    // of content.
    EXPECT_TRUE(*r == k.bytes) << r->size();
  }
  // The session ID is checked before the handle, so a valid handle does not change this answer.
  EXPECT_EQ(Read(*c, "", *h, 0, 0, 5).message(), "session ID is empty");
  EXPECT_EQ(Read(*c, sid, *h + 1000, 0, 0, 5).message(), "The file handle is invalid");

  // Ordinary file transactions do not read through a package handle.
  client::Files files(*c, sid, {"tsorvo", ""});
  EXPECT_FALSE(files.ReadFile(*h, 0, 5).ok());

  EXPECT_TRUE(client::ClosePackage(*c, sid, *h + 1000).ok());  // unknown: success
  EXPECT_TRUE(client::ClosePackage(*c, sid, *h).ok());
  EXPECT_FALSE(f.server.hq.hqGetFileHandle(sid, *h));
  EXPECT_EQ(Read(*c, sid, *h, 0, 0, 5).message(), "The file handle is invalid");
  // The client was told success for the unknown handle, so the warning in the log is the only
  // trace of it.
  EXPECT_TRUE(testing::LogEventually("Can't find the file handle"));

  // The package removed after it was opened.
  auto again = client::OpenPackage(*c, sid);
  ASSERT_TRUE(again.ok());
  // The handle stays in the table; the read fails because it looks at the path afresh each time.
  fs::remove(big);
  EXPECT_EQ(Read(*c, sid, *again, 0, 0, 5).message(), "file not exists");
}

// Whatever keeps the package from opening, the client gets one and the same text, and the reason
// goes to the server log.
TEST_F(PackageFiles, OnlyRegularFilesOpen) {
  fs::create_directories(root / "dir");
  // A plain blocking open of a fifo for reading waits until a writer appears, so this case would
  // hang if the server opened it that way.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;  // empty: no row
  } cases[] = {{"no row", ""},
               {"missing", (root / "gone").string()},
               {"directory", (root / "dir").string()},
               {"fifo", (root / "fifo").string()},
               {"device", "/dev/zero"}};
  std::string sid;
  auto c = Registered(&sid);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(db().Exec("delete from smart_upgrade").ok());
    // Without a row the path stays empty in PF02, and the open has to fail on that too.
    if (!k.path.empty()) Offer("ORVO_WINDOW", "3.0.0", k.path);
    EXPECT_EQ(client::OpenPackage(*c, sid).message(), "fail to open a file");
  }
}

// An ordinary handle and a package handle share one table and differ by the package mark, so PF03
// and PF04 must both turn this one away.
TEST_F(PackageFiles, FileHandlesAreNotPackageHandles) {
  Offer("ORVO_WINDOW", "3.0.0", big);
  std::string sid;
  auto c = Registered(&sid);
  fs::path device = root / "T1" / (std::string("127.0.0.2_") + kRemoteMac);
  std::ofstream(device / "notes.txt") << "private notes";
  // The same hash goes into the rule and into the client's identity; if they differed, the rule
  // would not be the one under test.
  const std::string hash(64, 'e');
  testing::AddRule(db(), remoteDevice, "viewer", hash, "", "ao");  // placeholder content only
  client::Files files(*c, sid, {"viewer", hash});
  auto h = files.OpenFile("notes.txt", {.readonly = true});
  ASSERT_TRUE(h.ok()) << h.message();
  // 13 is the length of "private notes", so leaked content would compare equal below.
  auto placeholder = files.ReadFile(*h, 0, 13);
  ASSERT_TRUE(placeholder.ok());
  EXPECT_NE(*placeholder, "private notes");
  // PF03 would hand the real bytes to a reader that may not see them.
  EXPECT_EQ(Read(*c, sid, *h, 0, 0, 13).message(), "The file handle is invalid");
  // PF04 reports success whether or not it removed anything, so only the table lookup that follows
  // shows the handle survived.
  EXPECT_TRUE(client::ClosePackage(*c, sid, *h).ok());
  EXPECT_TRUE(f.server.hq.hqGetFileHandle(sid, *h));  // PF04 leaves it to C201
  EXPECT_TRUE(files.Close(*h).ok());
}

}  // namespace
}  // namespace orvo
