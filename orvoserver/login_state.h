// Process-wide login state: the replay cache of L100 requests and the set of
// device-bound logins. Each operation is atomic under its own lock.
#pragma once

#include <list>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace orvo {

// The last `capacity` distinct L100 request bodies; least recently used
// entries are evicted.
class LoginPacketCache {
 public:
  explicit LoginPacketCache(size_t capacity = 30) : capacity_(capacity) {}
  // True when data was already there (a replay); otherwise remembers it.
  bool SeenOrAdd(const std::string& data) {
    std::lock_guard lk(mu_);
    if (auto it = index_.find(data); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return true;
    }
    order_.push_front(data);
    index_[data] = order_.begin();
    if (order_.size() > capacity_) {
      index_.erase(order_.back());
      order_.pop_back();
    }
    return false;
  }

 private:
  size_t capacity_;
  std::mutex mu_;  // guards order_ and index_
  std::list<std::string> order_;
  std::unordered_map<std::string, std::list<std::string>::iterator> index_;
};

class LoginedUsers {
 public:
  bool Has(const std::string& key) {
    std::lock_guard lk(mu_);
    return set_.count(key) != 0;
  }
  void Add(const std::string& key) {
    std::lock_guard lk(mu_);
    set_.insert(key);
  }
  void Remove(const std::string& key) {
    std::lock_guard lk(mu_);
    set_.erase(key);
  }

 private:
  std::mutex mu_;  // guards set_
  std::set<std::string> set_;
};

}  // namespace orvo
