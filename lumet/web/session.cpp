#include "lumet/web/session.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <random>
#include <vector>

namespace lumet::web {

SessionTable::SessionTable(Clock& clock, std::chrono::minutes timeout)
    : clock_(clock), timeout_(timeout) {}

SessionTable::~SessionTable() {
  {
    std::lock_guard lk(sweepMu_);
    stop_ = true;
  }
  sweepCv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

std::shared_ptr<Session> SessionTable::Renew(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  it->second->LastAccessed = clock_.Now();
  return it->second;
}

std::shared_ptr<Session> SessionTable::Create(std::shared_ptr<web::CustomSession> custom) {
  auto s = std::make_shared<Session>();
  s->CustomSession = std::move(custom);
  std::lock_guard lk(mu_);
  // A repeated UUID is practically impossible, but must never hand one
  // browser another's session.
  do {
    s->SessionID = NewUUID();
  } while (sessions_.count(s->SessionID) != 0);
  s->LastAccessed = clock_.Now();
  sessions_[s->SessionID] = s;
  return s;
}

void SessionTable::Sweep() {
  std::vector<std::shared_ptr<Session>> expired;
  {
    std::lock_guard lk(mu_);
    auto deadline = clock_.Now() - timeout_;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->LastAccessed < deadline) {
        expired.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Released outside the lock so a Release that takes time (or logs) holds up
  // no request.
  for (auto& s : expired) {
    if (s->CustomSession) s->CustomSession->Release();
  }
}

size_t SessionTable::Size() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

void SessionTable::StartSweeper(std::chrono::milliseconds every) {
  std::lock_guard lk(sweepMu_);
  if (sweeper_.joinable() || stop_) return;
  sweeper_ = std::thread([this, every] {
    std::unique_lock lk(sweepMu_);
    while (!sweepCv_.wait_for(lk, every, [this] { return stop_; })) {
      lk.unlock();
      Sweep();
      lk.lock();
    }
  });
}

SessionTable& Sessions() {
  static SessionTable* table = new SessionTable();  // never destroyed: the sweeper runs until exit
  return *table;
}

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The session ID is the only thing that keeps two browsers apart; fall
    // back to the system's random device rather than to anything guessable.
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

}  // namespace lumet::web
