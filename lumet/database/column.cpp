/*
 * Implements typed result values and their conversions to text, integer, time and floating point.
 * A type name selects the kind, the kind selects which stored member a conversion reads, and NULL
 * is answered before that choice. Text values go through the parsers at the end, which accept a
 * complete match or nothing, and a failed parse becomes the fallback of the conversion concerned.
 * Time text uses the process's local time zone.
 */
#include "lumet/database/column.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

namespace lumet::xsql {

namespace {

// The four lists share no name, so the order in which they are searched does not matter. Matching
// is exact, so names must arrive in lower case.
constexpr std::array<std::string_view, 11> kIntegerNames = {
    "int",     "dec",      "fixed",   "bool",      "bigint",         "numeric",
    "tinyint", "integer",  "smallint", "mediumint", "unsigned bigint"};
constexpr std::array<std::string_view, 4> kTextNames = {"char", "text", "varchar", "longtext"};
constexpr std::array<std::string_view, 6> kFloatNames = {
    "real", "float", "double", "decimal", "real as float", "double precision"};
constexpr std::array<std::string_view, 2> kTimeNames = {"date", "datetime"};

template <size_t N>
bool In(const std::array<std::string_view, N>& names, std::string_view n) {
  for (auto x : names)
    if (x == n) return true;
  return false;
}

int64_t SecondsOf(TimePoint t) {
  // Rounds down, also before the epoch: half a second before it gives -1, where a plain cast would
  // give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

TimePoint FromSeconds(int64_t s) { return TimePoint{std::chrono::seconds(s)}; }

}  // namespace

ColumnKind ColumnKindFor(std::string_view n, bool* known) {
  if (known) *known = true;
  if (In(kIntegerNames, n)) return ColumnKind::Integer;
  // The connector names unsigned integer columns "unsigned <type>"; only
  // "unsigned bigint" is listed, but the others hold integers just the same.
  if (n.starts_with("unsigned ") && In(kIntegerNames, n.substr(9))) return ColumnKind::Integer;
  if (In(kTextNames, n)) return ColumnKind::Text;
  if (In(kFloatNames, n)) return ColumnKind::Float;
  if (In(kTimeNames, n)) return ColumnKind::Time;
  if (known) *known = false;
  return ColumnKind::Text;
}

Column Column::OfInt(int64_t v) {
  Column c(ColumnKind::Integer, "bigint");
  c.SetInt(v);
  return c;
}
Column Column::OfFloat(double v) {
  Column c(ColumnKind::Float, "double");
  c.SetFloat(v);
  return c;
}
Column Column::OfText(std::string v) {
  Column c(ColumnKind::Text, "varchar");
  c.SetText(std::move(v));
  return c;
}
Column Column::OfTime(TimePoint v) {
  Column c(ColumnKind::Time, "datetime");
  c.SetTime(v);
  return c;
}

std::string Column::String() const {
  if (!valid_) return "";
  switch (kind_) {
    case ColumnKind::Integer: return std::to_string(int_);
    case ColumnKind::Float: return FormatFloat(float_);
    case ColumnKind::Time: return FormatTimeText(time_);
    case ColumnKind::Text: break;
  }
  return text_;
}

int64_t Column::Int64() const {
  if (!valid_) return 0;
  switch (kind_) {
    case ColumnKind::Integer: return int_;
    case ColumnKind::Float: {
      if (std::isnan(float_)) return 0;
      // The literal rounds to 2^63 as a double, the first value too large for int64. Both limits
      // are handled before the cast, because converting an out-of-range double is undefined.
      if (float_ >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
      if (float_ <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(float_);
    }
    case ColumnKind::Time: return SecondsOf(time_);
    case ColumnKind::Text: break;
  }
  int64_t v = 0;
  return ParseInt64(text_, &v) ? v : 0;
}

TimePoint Column::Time(const Clock& clock) const {
  if (!valid_) return TimePoint{};
  switch (kind_) {
    case ColumnKind::Integer: return FromSeconds(int_);
    // Goes through Int64 to share its truncation and limits: -2.75 becomes two seconds before the
    // epoch.
    case ColumnKind::Float: return FromSeconds(Int64());
    case ColumnKind::Time: return time_;
    case ColumnKind::Text: break;
  }
  TimePoint t;
  // The clock is consulted only here, for text that does not parse.
  return ParseTimeText(text_, &t) ? t : clock.Now();
}

double Column::Float() const {
  if (!valid_) return 0;
  switch (kind_) {
    case ColumnKind::Integer: return static_cast<double>(int_);
    case ColumnKind::Float: return float_;
    case ColumnKind::Time: return static_cast<double>(SecondsOf(time_));
    case ColumnKind::Text: break;
  }
  double v = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  // The whole text must be a number; a partial match such as "1.5x" gives 0.
  return (r.ec == std::errc() && r.ptr == text_.data() + text_.size()) ? v : 0;
}

std::string FormatTimeText(TimePoint t) {
  time_t secs = static_cast<time_t>(SecondsOf(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  // tm_sec is passed twice, so the last part is no zone offset: 14:07:09 is written as "14:07:09
  // -09:00".
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} -{:02}:00", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_sec);
}

bool ParseTimeText(std::string_view s, TimePoint* out) {
  // "YYYY-MM-DD hh:mm:ss -ss:00": 26 characters exactly.
  if (s.size() != 26) return false;
  // A field must fill its full width with digits. from_chars takes a leading minus for an int, so
  // without the sign check "-5" would pass as a two-character field.
  auto num = [&](size_t pos, size_t len, int* v) {
    auto r = std::from_chars(s.data() + pos, s.data() + pos + len, *v);
    return r.ec == std::errc() && r.ptr == s.data() + pos + len && s[pos] != '-' && s[pos] != '+';
  };
  auto is = [&](size_t pos, char c) { return s[pos] == c; };
  int year, mon, day, hour, min, sec, sec2, zero;
  if (!(num(0, 4, &year) && is(4, '-') && num(5, 2, &mon) && is(7, '-') && num(8, 2, &day) &&
        is(10, ' ') && num(11, 2, &hour) && is(13, ':') && num(14, 2, &min) && is(16, ':') &&
        num(17, 2, &sec) && is(19, ' ') && is(20, '-') && num(21, 2, &sec2) && is(23, ':') &&
        num(24, 2, &zero) && zero == 0))
    return false;
  // Negative hours, minutes and seconds cannot get here, since num refuses signs; month and day
  // also need a lower bound because 00 parses.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 59 ||
      sec2 > 59)
    return false;
  // The layout carries the seconds twice; the later one wins.
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec2;
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  time_t secs = mktime(&tm);
  // mktime normalises impossible dates: 31 April turns into 1 May, so the changed day reveals it.
  // It has to be compared after the call.
  if (tm.tm_mday != day) return false;  // 31 April and the like
  *out = FromSeconds(secs);
  return true;
}

std::string FormatFloat(double v) {
  // Handled first because to_chars would spell these values differently.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed notation can be long: the largest double takes 309 digits, and the smallest need more
  // than 320 characters with their leading zeros.
  std::array<char, 400> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

bool ParseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  size_t start = 0;
  bool neg = false;
  // The sign is taken off here because from_chars accepts none for an unsigned type; a second
  // sign, as in "+-5", therefore fails.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    start = 1;
  }
  if (start == s.size()) return false;
  uint64_t mag = 0;
  auto r = std::from_chars(s.data() + start, s.data() + s.size(), mag);
  // Rejects trailing characters and magnitudes beyond 64 bits; out is left untouched on failure.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    // The negative range reaches one further: 9223372036854775808 is allowed only with a minus. It
    // does not fit int64 before negation, so the minimum is returned directly.
    if (mag > kMax + 1) return false;
    *out = mag == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  } else {
    if (mag > kMax) return false;
    *out = static_cast<int64_t>(mag);
  }
  return true;
}

}  // namespace lumet::xsql
