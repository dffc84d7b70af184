// Value: one statement argument, always sent to the server as a bound
// parameter and never spliced into the statement text.
//
// Kinds: null, 64-bit integer, double, text, bytes and time. Integers, bools,
// doubles, texts and time points convert implicitly, so call sites read
//   db.Exec("update user_info set ui_name = ? where seq = ?", {name, seq});
// Bytes must be asked for (Bytes{...}) because a text and a byte string are
// both std::string here. Plain values; safe to copy between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace lumet::xsql {

struct Null {};
struct Bytes {
  std::string data;
};
using TimePoint = std::chrono::system_clock::time_point;

class Value {
 public:
  enum class Kind { Null, Int, Double, Text, Bytes, Time };

  Value() = default;
  Value(Null) {}  // NOLINT
  Value(std::nullptr_t) {}  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  Value(I v) : v_(static_cast<int64_t>(v)) {}  // NOLINT: bools send 1 or 0
  Value(double v) : v_(v) {}  // NOLINT
  Value(float v) : v_(static_cast<double>(v)) {}  // NOLINT
  Value(std::string v) : v_(std::move(v)) {}  // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  Value(const char* v) : v_(std::string(v)) {}  // NOLINT
  Value(Bytes v) : v_(std::move(v)) {}  // NOLINT
  Value(TimePoint v) : v_(v) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  int64_t asInt() const { return std::get<int64_t>(v_); }
  double asDouble() const { return std::get<double>(v_); }
  // Text or bytes.
  const std::string& asText() const {
    return kind() == Kind::Bytes ? std::get<Bytes>(v_).data : std::get<std::string>(v_);
  }
  TimePoint asTime() const { return std::get<TimePoint>(v_); }

 private:
  std::variant<Null, int64_t, double, std::string, Bytes, TimePoint> v_;
};

using Args = std::vector<Value>;

}  // namespace lumet::xsql
