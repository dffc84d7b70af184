// Column: one typed value of a result row.
//
// The kind of a column follows the lower-cased type name the connector
// reports for it (ColumnKindFor): integer, text, float or time. A type name
// outside the known lists reads as text, so every column can be read.
//
// Each column answers Valid (not NULL), String, Int64 and Time the same way
// whatever its kind, with these conversions:
//   integer: String decimal digits; Time that many seconds since the epoch
//   float:   String shortest decimal form without exponent; Int64 truncated
//   text:    Int64 parsed as a decimal integer, else 0; Time parsed from the
//            time-as-text layout, else the current time
//   time:    String "YYYY-MM-DD hh:mm:ss -ss:00" in local time (the seconds
//            repeat after the minus sign); Int64 seconds since the epoch
// A NULL column gives "", 0 and the epoch. Plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lumet/clock.h"
#include "lumet/database/value.h"

namespace lumet::xsql {

enum class ColumnKind { Integer, Text, Float, Time };

// The kind for a lower-cased type name; names outside the lists give Text.
// `known` (optional) tells whether the name was in the lists.
ColumnKind ColumnKindFor(std::string_view typeName, bool* known = nullptr);

class Column {
 public:
  Column() = default;
  Column(ColumnKind kind, std::string typeName) : kind_(kind), type_(std::move(typeName)) {}

  static Column OfInt(int64_t v);
  static Column OfFloat(double v);
  static Column OfText(std::string v);
  static Column OfTime(TimePoint v);

  ColumnKind kind() const { return kind_; }
  // The type name the connector reported, lower-cased ("varchar", "bigint").
  const std::string& typeName() const { return type_; }

  bool Valid() const { return valid_; }
  std::string String() const;
  int64_t Int64() const;
  TimePoint Time(const Clock& clock = RealClock()) const;
  double Float() const;
  // The raw stored text of a text column (bytes unchanged).
  const std::string& Text() const { return text_; }

  // Filled by the result reader.
  void SetNull() { valid_ = false; }
  void SetInt(int64_t v) { valid_ = true; int_ = v; }
  void SetFloat(double v) { valid_ = true; float_ = v; }
  void SetText(std::string v) { valid_ = true; text_ = std::move(v); }
  void SetTime(TimePoint v) { valid_ = true; time_ = v; }

 private:
  ColumnKind kind_ = ColumnKind::Text;
  std::string type_;
  bool valid_ = false;
  int64_t int_ = 0;
  double float_ = 0;
  std::string text_;
  TimePoint time_{};
};

// The time-as-text layout in local time: "2006-01-02 15:04:05 -05:00".
std::string FormatTimeText(TimePoint t);
// Parses that layout as local time; false when the text does not match.
bool ParseTimeText(std::string_view text, TimePoint* out);
// Shortest decimal form of a double that reads back exactly, never with an
// exponent ("0.1", "100000000000000000000", "-2.5").
std::string FormatFloat(double v);
// A whole decimal int64 (optional sign, digits only); false otherwise.
bool ParseInt64(std::string_view text, int64_t* out);

}  // namespace lumet::xsql
