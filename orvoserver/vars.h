// The six field kinds of a packet body behind the interface varBase.
//
// A transaction declares its request and reply fields as members and lists
// them in wire order; `withdraw` reads a field at the packet's cursor, `lodge`
// appends one. `render` gives the field's item of the trace line; a field
// marked secret renders as "TEXT:****".
#pragma once

#include <cstdint>
#include <string>

#include "orvoserver/packet.h"

namespace orvo {

class varBase {
 public:
  virtual ~varBase() = default;
  virtual void lodge(packet& p) const = 0;
  virtual void withdraw(packet& p) = 0;
  virtual std::string render() const = 0;
};

class varText : public varBase {
 public:
  varText() = default;
  explicit varText(std::string s) : v(std::move(s)) {}
  void lodge(packet& p) const override;
  void withdraw(packet& p) override;
  std::string render() const override { return secret ? "TEXT:****" : "TEXT:" + v; }
  const std::string& get() const { return v; }
  // Marks a field that carries a password, key, one-time code or secret.
  varText& markSecret() {
    secret = true;
    return *this;
  }

  std::string v;
  bool secret = false;
};

class varBool : public varBase {
 public:
  void lodge(packet& p) const override;
  void withdraw(packet& p) override;
  std::string render() const override { return isTrue() ? "BOOL:true" : "BOOL:false"; }
  bool isTrue() const { return v == "1"; }
  void set(bool b) { v = b ? "1" : "0"; }

  std::string v = "0";
};

class varInt : public varBase {
 public:
  void lodge(packet& p) const override;
  void withdraw(packet& p) override;
  std::string render() const override { return "INT:" + std::to_string(v); }
  int16_t v = 0;
};

class varInt32 : public varBase {
 public:
  void lodge(packet& p) const override;
  void withdraw(packet& p) override;
  std::string render() const override { return "LONG:" + std::to_string(v); }
  int32_t v = 0;
};

class varInt64 : public varBase {
 public:
  void lodge(packet& p) const override { p.pokeInt64(v); }
  void withdraw(packet& p) override { v = p.peekInt64(); }
  std::string render() const override { return "INT64:" + std::to_string(v); }
  int64_t v = 0;
};

class varBytes : public varBase {
 public:
  void lodge(packet& p) const override;
  void withdraw(packet& p) override;
  std::string render() const override { return "BYTES:" + std::to_string(size()); }

  // The reply's bytes are read straight into the reply packet: place() names
  // the room for up to max bytes, where a success reply carries them, and
  // placed(n) says how many came. v is not used then.
  char* place(packet& p, size_t at, size_t max);
  void placed(size_t n) { placedSize_ = n; }
  // Moves the placed bytes to offset at, where the fields before them end.
  void settle(packet& p, size_t at);
  bool isPlaced() const { return placedAt_ != kNotPlaced; }
  size_t placedAt() const { return placedAt_; }
  size_t size() const { return isPlaced() ? placedSize_ : v.size(); }

  Bytes v;

 private:
  static constexpr size_t kNotPlaced = static_cast<size_t>(-1);
  size_t placedAt_ = kNotPlaced;
  size_t placedSize_ = 0;
};

// A bytes field read in place: v views the request packet's body, so it is
// valid until that packet is reset for the reply. For the bulk of a write.
class varBytesView : public varBase {
 public:
  void lodge(packet& p) const override;
  void withdraw(packet& p) override;
  std::string render() const override { return "BYTES:" + std::to_string(v.size()); }
  std::string_view v;
};

// The longest prefix of s of at most max bytes that does not split a UTF-8
// sequence.
size_t Utf8Cut(std::string_view s, size_t max);

}  // namespace orvo
