// Status and Result: the error values that cross module boundaries.
//
// An operation returns Status (ok or one message) or Result<T> (a value or a
// failed Status). Messages are the lower-case phrases of the product, and a
// caller that adds context wraps the cause after a comma:
//   return Status::Errorf("fail to read file, {}", cause.message());
// Both types are plain values; they are safe to copy between threads.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace lumet {

class Status {
 public:
  Status() = default;  // ok
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message)); }
  template <class... Args>
  static Status Errorf(fmt::format_string<Args...> f, Args&&... args) {
    return Status(fmt::format(f, std::forward<Args>(args)...));
  }
  // A failed system call: its errno travels along with the message, so a
  // caller can tell "missing" from "refused" without parsing text.
  static Status Sys(int errnum, std::string message) {
    Status st(std::move(message));
    st.errnum_ = errnum;
    return st;
  }

  bool ok() const { return !msg_.has_value(); }
  explicit operator bool() const { return ok(); }
  // The message; empty for ok.
  const std::string& message() const {
    static const std::string empty;
    return msg_ ? *msg_ : empty;
  }
  // The errno of a Sys error; 0 for ok and for every other error.
  int errnum() const { return errnum_; }
  // "prefix, cause" in the product's error style.
  Status Wrap(std::string_view prefix) const {
    if (ok()) return *this;
    Status st(fmt::format("{}, {}", prefix, *msg_));
    st.errnum_ = errnum_;
    return st;
  }

 private:
  explicit Status(std::string m) : msg_(std::move(m)) {}
  std::optional<std::string> msg_;
  int errnum_ = 0;
};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status err) : v_(std::move(err)) {}  // NOLINT: must not be ok

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const Status& status() const {
    static const Status okStatus;
    return ok() ? okStatus : std::get<1>(v_);
  }
  const std::string& message() const { return status().message(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T dflt) const { return ok() ? value() : std::move(dflt); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace lumet
