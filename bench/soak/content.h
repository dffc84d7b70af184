// What a soak client expects its files to hold, without keeping their
// bytes: a file is the list of writes made to it, each write's bytes a
// function of its seed and the position, the latest write covering a
// position deciding its byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace soak {

// The bytes of seed's stream at positions [from, from + out.size()).
void FillBytes(uint64_t seed, int64_t from, std::string& out);

struct Extent {
  int64_t from = 0, to = 0;  // [from, to)
  uint64_t seed = 0;
};

struct FileContent {
  int64_t size = 0;
  std::vector<Extent> writes;  // oldest first; no holes below size

  // Records a write of len bytes of seed's stream at offset (at most size).
  void Write(int64_t offset, int64_t len, uint64_t seed);
  // The expected bytes of [offset, offset + len) cut at the end of the file.
  std::string Expected(int64_t offset, int64_t len) const;
};

// How many positions differ between what was read and what was expected,
// a length difference counting as that many differing bytes.
int64_t DifferingBytes(std::string_view got, std::string_view want);

// FNV-1a over the bytes: the checksum shown beside a mismatch.
uint64_t Checksum(std::string_view bytes);

}  // namespace soak
