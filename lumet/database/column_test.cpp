/*
 * Tests the type name lists, the number and time text functions, and the conversions between
 * column kinds. Tests that depend on local time use a fixture that switches the process to a fixed
 * zone and restores the previous setting afterwards. A fake clock makes the fallback to the
 * current time predictable.
 */
#include "lumet/database/column.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace lumet::xsql {
namespace {

TEST(ColumnKindFor, FollowsTheTypeNameLists) {
  struct Case {
    const char* name;
    ColumnKind kind;
    bool known;
  } cases[] = {
      {"int", ColumnKind::Integer, true},       {"bigint", ColumnKind::Integer, true},
      {"tinyint", ColumnKind::Integer, true},   {"smallint", ColumnKind::Integer, true},
      {"mediumint", ColumnKind::Integer, true}, {"unsigned bigint", ColumnKind::Integer, true},
      {"unsigned int", ColumnKind::Integer, true},
      {"char", ColumnKind::Text, true},         {"varchar", ColumnKind::Text, true},
      {"text", ColumnKind::Text, true},         {"longtext", ColumnKind::Text, true},
      {"decimal", ColumnKind::Float, true},     {"double", ColumnKind::Float, true},
      {"float", ColumnKind::Float, true},       {"date", ColumnKind::Time, true},
      {"datetime", ColumnKind::Time, true},
      // Outside the lists: read as text.
      {"timestamp", ColumnKind::Text, false},   {"blob", ColumnKind::Text, false},
      {"json", ColumnKind::Text, false},        {"time", ColumnKind::Text, false},
      {"unsigned text", ColumnKind::Text, false}, {"INT", ColumnKind::Text, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected answer, so a call that leaves it unwritten fails.
    bool known = !c.known;
    EXPECT_EQ(ColumnKindFor(c.name, &known), c.kind) << c.name;
    EXPECT_EQ(known, c.known) << c.name;
  }
}

TEST(FormatFloat, ShortestFormWithoutExponent) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0.1, "0.1"},        {2.5, "2.5"},   {-2.5, "-2.5"}, {100, "100"},
               {1e20, "100000000000000000000"}, {1.5e-7, "0.00000015"}, {0, "0"},
               {123456.789, "123456.789"}};
  // 1e20 and 1.5e-7 are the values that a general number format would tend to write with an
  // exponent.
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.text) << c.v;
}

TEST(ParseInt64, DecimalOnly) {
  // Starts at a value that is not expected below, so parsing "0" must really store its result.
  int64_t v = 7;
  EXPECT_TRUE(ParseInt64("0", &v) && v == 0);
  EXPECT_TRUE(ParseInt64("-42", &v) && v == -42);
  EXPECT_TRUE(ParseInt64("+42", &v) && v == 42);
  EXPECT_TRUE(ParseInt64("9223372036854775807", &v) && v == INT64_MAX);
  EXPECT_TRUE(ParseInt64("-9223372036854775808", &v) && v == INT64_MIN);
  // 9223372036854775808 is one above the largest int64; the other entries fail on emptiness,
  // spaces, a lone sign or characters that are not digits.
  for (const char* bad : {"", "abc", "12a", " 5", "5 ", "-", "+", "9223372036854775808", "0x10",
                          "1.5"})
    EXPECT_FALSE(ParseInt64(bad, &v)) << bad;
}

class LocalZone : public ::testing::Test {
 protected:
  // A zone with an offset, so that local and UTC renderings differ.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied, because the setenv call below may invalidate the pointer that getenv returned.
    saved_ = tz ? tz : "";
    // Keeps an unset TZ apart from an empty one, so that TearDown can restore either.
    had_ = tz != nullptr;
    // POSIX zone strings count westward, so "KST-9" lies nine hours ahead of UTC.
    setenv("TZ", "KST-9", 1);
    // localtime_r need not look at TZ again by itself, so the change is applied explicitly.
    tzset();
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(LocalZone, TimeTextRepeatsTheSecondsAfterAMinus) {
  // 2024-03-05 05:07:09 UTC is 14:07:09 in Seoul.
  TimePoint t{std::chrono::seconds(1709615229)};
  // The trailing 09 is the seconds of 14:07:09; that the zone is also nine hours from UTC is a
  // coincidence of this example.
  EXPECT_EQ(FormatTimeText(t), "2024-03-05 14:07:09 -09:00");
  TimePoint back;
  ASSERT_TRUE(ParseTimeText("2024-03-05 14:07:09 -09:00", &back));
  EXPECT_EQ(back, t);
}

TEST_F(LocalZone, TimeTextRejectsOtherLayouts) {
  TimePoint t;
  // Each text breaks one rule: missing tail, T as separator, plus sign, month 13, 31 April, a last
  // pair other than 00, and no text.
  for (const char* bad : {"2024-03-05 14:07:09", "2024-03-05T14:07:09 -09:00",
                          "2024-03-05 14:07:09 +09:00", "2024-13-05 14:07:09 -09:00",
                          "2024-04-31 14:07:09 -09:00", "2024-03-05 14:07:09 -09:01", ""})
    EXPECT_FALSE(ParseTimeText(bad, &t)) << bad;
}

TEST_F(LocalZone, ConversionsBetweenKinds) {
  FakeClock clock = FakeClock::AtUnix(1000);
  Column i = Column::OfInt(1709615229);
  EXPECT_EQ(i.String(), "1709615229");
  EXPECT_EQ(i.Time(), TimePoint{std::chrono::seconds(1709615229)});

  Column f = Column::OfFloat(-2.75);
  EXPECT_EQ(f.String(), "-2.75");
  // Truncation goes towards zero; rounding down would give -3.
  EXPECT_EQ(f.Int64(), -2);
  EXPECT_EQ(f.Time(), TimePoint{std::chrono::seconds(-2)});

  Column tm = Column::OfTime(TimePoint{std::chrono::seconds(1709615229)});
  EXPECT_EQ(tm.String(), "2024-03-05 14:07:09 -09:00");
  EXPECT_EQ(tm.Int64(), 1709615229);

  EXPECT_EQ(Column::OfText("123").Int64(), 123);
  EXPECT_EQ(Column::OfText("12x").Int64(), 0);
  EXPECT_EQ(Column::OfText("2024-03-05 14:07:09 -09:00").Time(clock),
            TimePoint{std::chrono::seconds(1709615229)});
  // Unreadable text yields the current time, here the fake clock's 1000 seconds, and not the
  // epoch.
  EXPECT_EQ(Column::OfText("yesterday").Time(clock), clock.Now());

  // A column built from kind and name alone holds no value yet and so counts as NULL.
  Column null(ColumnKind::Integer, "int");
  EXPECT_FALSE(null.Valid());
  EXPECT_EQ(null.String(), "");
  EXPECT_EQ(null.Int64(), 0);
  // NULL gives the epoch even though a clock at 1000 is passed, so it does not take the fallback
  // for unreadable text.
  EXPECT_EQ(null.Time(clock), TimePoint{});
}

}  // namespace
}  // namespace lumet::xsql
