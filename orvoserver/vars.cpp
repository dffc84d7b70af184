#include "orvoserver/vars.h"

#include <algorithm>
#include <cstring>

#include "lumet/log.h"

namespace orvo {

namespace {

// Reads a uint16-counted text; returns false (cursor past the prefix only)
// when the counted bytes do not fit.
bool withdrawCounted16(packet& p, std::string& out) {
  out.clear();
  if (p.remaining() < 2) return false;
  uint16_t n = getU16(p.data.data() + p.cp);
  p.cp += 2;
  if (n == 0 || p.remaining() < n) return false;
  out.assign(p.data, p.cp, n);
  p.cp += n;
  // Senders may count trailing NULs; a text of NULs only is kept whole.
  if (out.back() == '\0') {
    size_t last = out.find_last_not_of('\0');
    if (last != std::string::npos) out.resize(last + 1);
  }
  return true;
}

void lodgeCounted16(packet& p, const std::string& v) {
  size_t n = v.size();
  if (n > kMaxTextBytes) {
    n = Utf8Cut(v, kMaxTextBytes);
    lumet::Warn("text field of {} bytes cut to {} bytes", v.size(), n);
  }
  Bytes b;
  putU16(b, static_cast<uint16_t>(n));
  b.append(v, 0, n);
  p.append(b);
}

}  // namespace

size_t Utf8Cut(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t n = max;
  // Step back over continuation bytes to the start of the cut sequence.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

void varText::lodge(packet& p) const { lodgeCounted16(p, v); }
void varText::withdraw(packet& p) { withdrawCounted16(p, v); }

void varBool::lodge(packet& p) const { lodgeCounted16(p, v); }
void varBool::withdraw(packet& p) {
  if (!withdrawCounted16(p, v)) v = "0";
}

void varInt::lodge(packet& p) const {
  Bytes b;
  putU16(b, static_cast<uint16_t>(v));
  p.append(b);
}
void varInt::withdraw(packet& p) {
  if (p.remaining() < 2) {
    v = 0;
    return;
  }
  v = static_cast<int16_t>(getU16(p.data.data() + p.cp));
  p.cp += 2;
}

void varInt32::lodge(packet& p) const {
  Bytes b;
  putU32(b, static_cast<uint32_t>(v));
  p.append(b);
}
void varInt32::withdraw(packet& p) {
  if (p.remaining() < 4) {
    v = 0;
    return;
  }
  v = static_cast<int32_t>(getU32(p.data.data() + p.cp));
  p.cp += 4;
}

namespace {
// The counted bytes at the cursor; empty when the count runs past the body,
// which then consumes only the count, as a text does.
std::string_view withdrawCounted32(packet& p) {
  if (p.remaining() < 4) return {};
  uint32_t n = getU32(p.data.data() + p.cp);
  p.cp += 4;
  if (n == 0 || p.remaining() < n) return {};
  std::string_view out(p.data.data() + p.cp, n);
  p.cp += n;
  return out;
}
void lodgeCounted32(packet& p, std::string_view v) {
  Bytes b;
  putU32(b, static_cast<uint32_t>(v.size()));
  p.append(b);
  p.append(v);
}
}  // namespace

char* varBytes::place(packet& p, size_t at, size_t max) {
  placedAt_ = at;
  placedSize_ = 0;
  // Room for the fields that follow as well, so lodging them moves nothing.
  return p.room(at + max + 64) + at;
}

void varBytes::settle(packet& p, size_t at) {
  if (!isPlaced() || at == placedAt_) return;
  char* d = p.room(std::max(at, placedAt_) + placedSize_);
  std::memmove(d + at, d + placedAt_, placedSize_);
  placedAt_ = at;
}

void varBytes::lodge(packet& p) const {
  if (!isPlaced()) return lodgeCounted32(p, v);
  Bytes b;
  putU32(b, static_cast<uint32_t>(placedSize_));
  // settle() has put the bytes right after their count.
  if (p.dataSize + b.size() != placedAt_) {
    lumet::Error("placed bytes at {} but their count ends at {}", placedAt_,
                 p.dataSize + b.size());
    return lodgeCounted32(p, {});
  }
  p.append(b);
  p.dataSize += static_cast<uint32_t>(placedSize_);
}
void varBytes::withdraw(packet& p) { v.assign(withdrawCounted32(p)); }

void varBytesView::lodge(packet& p) const { lodgeCounted32(p, v); }
void varBytesView::withdraw(packet& p) { v = withdrawCounted32(p); }

}  // namespace orvo
