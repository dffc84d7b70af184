/*
 * Runs the S102 and UTIM requests against real files and compares what stat reports afterwards.
 * S102 takes calendar fields, so its expected values depend on the time zone the fixture sets;
 * UTIM takes seconds and nanoseconds directly. The two also differ in how they fail: S102 answers
 * with an error text, while UTIM reports a file it cannot change through a value inside a
 * successful reply.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "orvoserver/meta_fixture.h"

namespace orvo {
namespace {

using testing::MetaTest;
namespace fs = std::filesystem;

// The zone is set before the base fixture starts, so the local dates below convert to fixed
// numbers on any machine: 2020-06-14 12:04:05 here is 03:04:05 UTC, or 1592103845.
class TimesTest : public MetaTest {
 protected:
  void SetUp() override {
    ::setenv("TZ", "KST-9", 1);  // +9 hours all year
    ::tzset();
    MetaTest::SetUp();
  }
  static std::pair<timespec, timespec> Times(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return {st.st_atim, st.st_mtim};
  }
  static void SetTimes(const fs::path& p, timespec a, timespec m) {
    timespec ts[2] = {a, m};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  client::Reply S102(const std::string& path, std::array<int16_t, 6> access,
                     std::array<int16_t, 6> write) {
    client::Request req;
    req.Text(path);
    for (int16_t v : {1999, 1, 1, 0, 0, 0}) req.Int(v);  // the create date: not used
    for (int16_t v : access) req.Int(v);
    for (int16_t v : write) req.Int(v);
    return Call("S102", req);
  }
  // Returns the reply with its result value. The value is read only from a successful reply; a
  // refused one yields 0.
  std::pair<client::Reply, int16_t> UTIM(const std::string& path, int32_t as, int32_t ans,
                                         int32_t ms, int32_t mns) {
    auto r = Call("UTIM", client::Request().Text(path).Int32(as).Int32(ans).Int32(ms).Int32(mns));
    int16_t v = r.Result() ? r.Int() : 0;
    return {std::move(r), v};
  }
};

TEST_F(TimesTest, S102) {
  Write(dev / "a.txt", "x");
  // The nonzero nanoseconds show whether a kept time is kept whole; a time built from calendar
  // fields ends in 0 nanoseconds.
  const timespec base{1600000000, 123456789};
  struct Case {
    const char* name;
    std::array<int16_t, 6> access, write;
    // For the access time, too, -1 stands for the earlier modification time, since that is what
    // S102 falls back to.
    time_t wantAccess, wantWrite;  // -1: the file's modification time before
  };
  const Case cases[] = {
      {"both dates", {2020, 6, 14, 12, 4, 5}, {2024, 2, 29, 23, 59, 59}, 1592103845, 1709218799},
      {"access only keeps the write time", {2020, 6, 14, 12, 4, 5}, {0, 1, 1, 0, 0, 0},
       1592103845, -1},
      {"neither: access takes the write time", {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, -1, -1},
      {"month 13 rolls over", {0, 0, 0, 0, 0, 0}, {2024, 13, 1, 0, 0, 0}, -1, 1735657200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an access time of 1 second, far from base, so an access time left
    // untouched cannot pass for one copied from the modification time.
    SetTimes(dev / "a.txt", {1, 0}, base);
    auto r = S102("a.txt", c.access, c.write);
    EXPECT_TRUE(r.Result()) << r.ResultText();
    auto [a, m] = Times(dev / "a.txt");
    if (c.wantWrite < 0) {
      EXPECT_EQ(m.tv_sec, base.tv_sec);
      EXPECT_EQ(m.tv_nsec, base.tv_nsec);
    } else {
      EXPECT_EQ(m.tv_sec, c.wantWrite);
      EXPECT_EQ(m.tv_nsec, 0);
    }
    EXPECT_EQ(a.tv_sec, c.wantAccess < 0 ? base.tv_sec : c.wantAccess);
  }
  EXPECT_EQ(S102("missing", {}, {}).ResultText(),
            "The path '" + SP("missing") + "' doesn't exists");
  EXPECT_EQ(S102("", {}, {}).ResultText(), "Invalid request");
}

TEST_F(TimesTest, UTIM) {
  Write(dev / "a.txt", "x");
  // 999999999 is the largest nanosecond count a timespec may hold, and -1 is one second before the
  // epoch.
  auto [r, v] = UTIM("a.txt", 1500000000, 5, -1, 999999999);
  EXPECT_TRUE(r.Result()) << r.ResultText();
  EXPECT_EQ(v, 0);
  auto [a, m] = Times(dev / "a.txt");
  EXPECT_EQ(a.tv_sec, 1500000000);
  EXPECT_EQ(a.tv_nsec, 5);
  EXPECT_EQ(m.tv_sec, -1);  // the 32-bit value widened with its sign
  EXPECT_EQ(m.tv_nsec, 999999999);

  // UTIME_OMIT keeps a time as it is.
  auto [r2, v2] = UTIM("a.txt", 1400000000, 0, 0, UTIME_OMIT);
  EXPECT_EQ(v2, 0);
  auto [a2, m2] = Times(dev / "a.txt");
  EXPECT_EQ(a2.tv_sec, 1400000000);
  // Still the -1 from the first call: the 0 seconds sent along with UTIME_OMIT are ignored.
  EXPECT_EQ(m2.tv_sec, -1);

  // Failures travel in resultValue; the reply is still a success. A
  // directory cannot be opened for writing.
  fs::create_directories(dev / "dir");
  for (const char* p : {"missing", "dir"}) {
    auto [rf, vf] = UTIM(p, 1, 0, 1, 0);
    EXPECT_TRUE(rf.Result()) << p;
    EXPECT_EQ(vf, -1) << p;
  }
  // A FIFO is opened without waiting for a peer.
  ASSERT_EQ(::mkfifo(SP("fifo").c_str(), 0644), 0);
  auto [rq, vq] = UTIM("fifo", 1000, 0, 2000, 0);
  EXPECT_EQ(vq, 0);
  // An empty path is refused in the reply itself, unlike the failures above.
  EXPECT_EQ(std::get<0>(UTIM("", 1, 0, 1, 0)).ResultText(), "Invalid request");
}

}  // namespace
}  // namespace orvo
