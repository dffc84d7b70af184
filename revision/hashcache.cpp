/*
 * Computes SHA-256 digests of open files and remembers them by path in a bounded map. HashCache
 * keeps a map for lookup and a queue of pointers to its keys for the order of eviction; both
 * change together under one mutex. Digest does the reading for both hash functions, which differ
 * only in read size and pauses, and neither touches the cache, so callers pair Get and Put
 * themselves.
 */
#include "revision/hashcache.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace orvo::revision {

FileIdentity FileIdentity::Of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::optional<std::string> HashCache::Get(const std::string& path, const FileIdentity& id) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(path);
  // An entry with another identity counts as a miss and stays until Put overwrites it.
  if (it == entries_.end() || !(it->second.id == id)) return std::nullopt;
  return it->second.hex;
}

void HashCache::Put(const std::string& path, const FileIdentity& id, std::string hex) {
  std::lock_guard lk(mu_);
  if (capacity_ == 0) return;
  auto [it, added] = entries_.try_emplace(path);
  it->second = {id, std::move(hex)};
  if (!added) return;  // keeps its place in the order
  // Pointers to keys stay valid when an unordered_map rehashes, until the element is erased.
  order_.push_back(&it->first);
  while (entries_.size() > capacity_) {
    // The entry is looked up before its pointer leaves the queue and is erased last, as erasing
    // destroys the key. With capacity 3, adding p0 to p4 drops p0, then p1.
    auto oldest = entries_.find(*order_.front());
    order_.pop_front();
    entries_.erase(oldest);
  }
}

size_t HashCache::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

HashCache& ProcessHashCache() {
  static HashCache* cache = new HashCache();  // lives as long as the process
  return *cache;
}

namespace {

struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Reads the file in `chunk` pieces into SHA-256; after every `reads` reads
// `pause` runs.
template <class Pause>
lumet::Result<std::string> Digest(int fd, size_t chunk, int reads, Pause pause) {
  std::unique_ptr<EVP_MD_CTX, MdDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return lumet::Status::Error("sha256 is not available");
  std::vector<unsigned char> buf(chunk);
  for (int n = 1;; ++n) {
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return lumet::Status::Sys(errno, fmt::format("read: {}", std::strerror(errno)));
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(got));
    // Zero reads turns pauses off.
    if (reads > 0 && n % reads == 0) pause();
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* hexDigits = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xaf gives "af", and 32 bytes give 64 characters.
    hex += hexDigits[md[i] >> 4];
    hex += hexDigits[md[i] & 15];
  }
  return hex;
}

}  // namespace

lumet::Result<std::string> Sha256File(int fd) {
  return Digest(fd, size_t{1} << 20, 0, [] {});
}

lumet::Result<std::string> Sha256FileThrottled(int fd, lumet::Clock& clock) {
  // A file of 1048580 bytes takes 33 reads and so pauses after reads 11, 22 and 33.
  return Digest(fd, 32768, 11, [&clock] { clock.SleepFor(std::chrono::milliseconds(5)); });
}

}  // namespace orvo::revision
