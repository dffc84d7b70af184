// Content hashes of revision copies for the cleaning pass.
//
// HashCache maps a copy's path to the lower-case hexadecimal SHA-256 of its
// content. It holds at most `capacity` entries (100000 for the process-wide
// cache); a new entry beyond that pushes out the oldest one. Entries never
// expire, so copies that survive from pass to pass are not read again. Each
// entry also keeps the identity of the file it was taken from (device,
// inode, size, modification time): a path whose file has been replaced
// since (a copy made again within the same millisecond, or at a repeated
// local hour when the clocks go back) is hashed afresh, so a stale hash can
// never mark a different content as a duplicate.
//
// Every member is safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "lumet/clock.h"
#include "lumet/status.h"

namespace orvo::revision {

struct FileIdentity {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtimeNs = 0;
  static FileIdentity Of(const struct stat& st);
  bool operator==(const FileIdentity&) const = default;
};

class HashCache {
 public:
  static constexpr size_t kCapacity = 100000;
  explicit HashCache(size_t capacity = kCapacity) : capacity_(capacity) {}

  // The hash kept for the path when it was taken from this very file.
  std::optional<std::string> Get(const std::string& path, const FileIdentity& id) const;
  void Put(const std::string& path, const FileIdentity& id, std::string hex);
  size_t size() const;
  size_t capacity() const { return capacity_; }

 private:
  struct Value {
    FileIdentity id;
    std::string hex;
  };
  const size_t capacity_;
  mutable std::mutex mu_;  // guards entries_ and order_
  std::unordered_map<std::string, Value> entries_;
  std::deque<const std::string*> order_;  // keys of entries_, oldest first
};

// The cache of the cleaning task.
HashCache& ProcessHashCache();

// SHA-256 of what an open file holds from its current position to its end,
// as lower-case hex.
lumet::Result<std::string> Sha256File(int fd);
// The same with reads of 32768 bytes and a pause of 5 milliseconds (through
// the clock) after every 11 reads, so that hashing a large copy leaves the
// disk to the clients.
lumet::Result<std::string> Sha256FileThrottled(int fd, lumet::Clock& clock);

}  // namespace orvo::revision
