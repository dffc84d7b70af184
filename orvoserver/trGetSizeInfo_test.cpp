/*
 * Checks the two volume queries, G102 and MGSS, against a statfs call the test makes itself, and
 * the df parser against fixed texts. Total sizes are compared closely, while free and used space
 * get slack. Both queries are repeated with a missing service root, where G102 fails and MGSS
 * succeeds with zeros.
 */
#include <sys/vfs.h>

#include "orvoserver/meta_fixture.h"
#include "orvoserver/storage_size.h"

namespace orvo {
namespace {

using testing::MetaTest;

class SpaceTest : public MetaTest {};

// Rebuilds a 64-bit figure from its signed halves. The low half passes through uint32_t so that
// its top bit is not sign-extended over the high half: low -1 with high 0 gives 4294967295, not
// -1.
int64_t Join(int32_t low, int32_t high) {
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32 |
                              static_cast<uint32_t>(low));
}

TEST_F(SpaceTest, G102MeasuresTheServiceRootVolume) {
  auto r = Call("G102", client::Request().Text("any/dir"));  // need not exist
  ASSERT_TRUE(r.Result()) << r.ResultText();
  int32_t fl = r.Int32(), fh = r.Int32(), tl = r.Int32(), th = r.Int32(), ul = r.Int32(),
          uh = r.Int32();
  int64_t free = Join(fl, fh), total = Join(tl, th), used = Join(ul, uh);
  struct statfs fs {};
  ASSERT_EQ(::statfs(store.c_str(), &fs), 0);
  EXPECT_EQ(total, static_cast<int64_t>(fs.f_blocks * fs.f_bsize));
  // Exact, unlike the check on free below, because the server derives all three figures from one
  // statfs call.
  EXPECT_EQ(total, free + used);
  // Free space moves with other work on the machine; allow some slack.
  EXPECT_NEAR(static_cast<double>(free), static_cast<double>(fs.f_bfree * fs.f_bsize), 1e9);
  EXPECT_EQ(Call("G102", client::Request().Text("../x")).ResultText(), "Invalid request");

  // A service root that is gone.
  f.server.cfg.server.service_path = (root / "no-such-root").string();
  // The failure text names the client's mapped path, although the call that failed was on the
  // service root itself.
  r = Call("G102", client::Request().Text("d"));
  EXPECT_FALSE(r.Result());
  EXPECT_EQ(r.ResultText(), "fail to get size info, path=" + (root / "no-such-root").string() +
                                "/127.0.0.2_" + kMac + "/d, No such file or directory");
}

TEST_F(SpaceTest, MGSSAgreesWithTheVolume) {
  auto r = Call("MGSS", client::Request());
  ASSERT_TRUE(r.Result()) << r.ResultText();
  int64_t size = r.Int64(), used = r.Int64();
  struct statfs fs {};
  ASSERT_EQ(::statfs(store.c_str(), &fs), 0);
  // df counts in 1K blocks, so the size may differ from statfs by the rounding of one block.
  EXPECT_NEAR(static_cast<double>(size), static_cast<double>(fs.f_blocks * fs.f_frsize), 1024);
  EXPECT_NEAR(static_cast<double>(used),
              static_cast<double>((fs.f_blocks - fs.f_bfree) * fs.f_frsize), 1e9);
  EXPECT_EQ(size % 1024, 0);

  // df has nothing to say about a missing path: both figures are 0.
  f.server.cfg.server.service_path = (root / "no-such-root").string();
  r = Call("MGSS", client::Request());
  EXPECT_TRUE(r.Result());
  EXPECT_EQ(r.Int64(), 0);
  EXPECT_EQ(r.Int64(), 0);
}

TEST(ParseDf, Lines) {
  using P = std::pair<int64_t, int64_t>;
  struct Case {
    const char* name;
    std::string out;
    P want;
  };
  // Counts are 1K blocks and results are bytes. A header has seven words, since "Mounted on" is
  // two, and is passed over like the other seven-field lines. In "not a number" the size column
  // "1K" yields 0 while the used column 2 still yields 2048.
  const Case cases[] = {
      {"one line",
       "Filesystem     1K-blocks     Used Available Use% Mounted on\n"
       "/dev/vda1      264212084 20502648  79834540  21% /\n",
       {264212084LL * 1024, 20502648LL * 1024}},
      {"device on its own line",
       "Filesystem           1K-blocks      Used Available Use% Mounted on\n"
       "/dev/mapper/very-long-volume-group-name\n"
       "                      1000     600       400  60% /srv\n",
       {1000 * 1024, 600 * 1024}},
      {"seven fields are skipped",
       "Filesystem 1K-blocks Used Available Use% Mounted on\n"
       "/dev/sdb1 extra 10 5 5 50% /mnt\n"
       "/dev/sdc1 20 6 14 30% /data\n",
       {20 * 1024, 6 * 1024}},
      {"not a number", "x 1K 2 3 4% /\n", {0, 2048}},
      {"no output", "", {0, 0}},
      {"no deciding line", "df: /x: No such file or directory\n", {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDf(c.out), c.want) << c.name;
}

}  // namespace
}  // namespace orvo
