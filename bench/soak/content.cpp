/*
 * Recomputes the bytes a test file should hold instead of storing them, and counts how far a read
 * strays from them. Each write is kept as a range and a seed; Expected replays the list oldest
 * first, so later writes overlay earlier ones.
 */
#include "bench/soak/content.h"

#include <algorithm>
#include <cstring>

namespace soak {
namespace {

uint64_t Mix(uint64_t x) {  // splitmix64's finaliser
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

void FillBytes(uint64_t seed, int64_t from, std::string& out) {
  // Byte p is byte (p % 8) of Mix(seed ^ Mix(p / 8)): any slice of the
  // stream can be made alone.
  const size_t n = out.size();
  size_t i = 0;
  // Goes one 8-byte word at a time, with the first and last possibly partial: from 6 with 5 bytes
  // wanted takes bytes 6 and 7 of word 0, then bytes 0 to 2 of word 1.
  while (i < n) {
    const int64_t p = from + static_cast<int64_t>(i);
    const uint64_t word = Mix(seed ^ Mix(static_cast<uint64_t>(p / 8)));
    const size_t inWord = static_cast<size_t>(p % 8);
    const size_t take = std::min<size_t>(8 - inWord, n - i);
    unsigned char bytes[8];
    for (int k = 0; k < 8; ++k) bytes[k] = static_cast<unsigned char>(word >> (8 * k));
    std::memcpy(out.data() + i, bytes + inWord, take);
    i += take;
  }
}

void FileContent::Write(int64_t offset, int64_t len, uint64_t seed) {
  if (len <= 0) return;
  writes.push_back({offset, offset + len, seed});
  // Growing size first lets the covering test below also catch a write that extends the file.
  size = std::max(size, offset + len);
  // A write that covers the whole file makes the earlier ones moot.
  if (offset == 0 && offset + len >= size) writes.erase(writes.begin(), writes.end() - 1);
}

std::string FileContent::Expected(int64_t offset, int64_t len) const {
  const int64_t end = std::min(size, offset + len);
  if (end <= offset) return {};
  std::string out(static_cast<size_t>(end - offset), '\0');
  std::string piece;
  for (const Extent& w : writes) {
    const int64_t a = std::max(w.from, offset), b = std::min(w.to, end);
    if (a >= b) continue;
    piece.resize(static_cast<size_t>(b - a));
    // Stream positions count from the write's own start: a write at 100 read from 130 resumes at
    // position 30.
    FillBytes(w.seed, a - w.from, piece);
    std::memcpy(out.data() + (a - offset), piece.data(), piece.size());
  }
  return out;
}

int64_t DifferingBytes(std::string_view got, std::string_view want) {
  const size_t common = std::min(got.size(), want.size());
  int64_t n = static_cast<int64_t>(std::max(got.size(), want.size()) - common);
  // Equal prefixes skip the byte-by-byte count.
  if (std::memcmp(got.data(), want.data(), common) == 0) return n;
  for (size_t i = 0; i < common; ++i) n += got[i] != want[i];
  return n;
}

uint64_t Checksum(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

}  // namespace soak
