// One `session` per client connection, from accept to close.
//
// It carries the connection's identity, what the client said about itself at
// login and registration, the body-encryption key and the open directory
// listings. It is used by its connection's thread only; `sessionSync` guards
// the listings and the release. Its log operations prefix every line with
// "[logID] User[userID:sessionID] ".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lumet/log.h"

namespace orvo {

struct Server;

struct findInfo {
  int32_t handle = 0;
  std::string path;
  std::string mask;
  std::vector<std::string> names;
  size_t pos = 0;
  std::chrono::system_clock::time_point created;
};

// A connection holds at most this many open listings; opening one more drops
// the oldest. Listings older than kFindInfoMaxAge go when the next one is
// opened and when the housekeeping timer sweeps.
inline constexpr size_t kMaxFindInfos = 64;
inline constexpr std::chrono::seconds kFindInfoMaxAge{60};

// The host part of an "ip:port" address: the text before its first ':'.
std::string HostOf(const std::string& address);

class session {
 public:
  explicit session(Server& server) : server_(server) {}

  void Init(const std::string& localAddr, const std::string& clientAddr);
  void Release();

  std::shared_ptr<findInfo> generateFindInfoHandle(const std::string& path,
                                                   const std::string& mask,
                                                   std::vector<std::string> names);
  std::shared_ptr<findInfo> getFindInfo(int32_t handle);
  void releaseFindInfoHandle(int32_t handle);
  // Drops the listings older than kFindInfoMaxAge.
  void sweepFindInfos();

  // Whether sid is a valid client session for this user from this host.
  std::pair<bool, std::string> sessionValidateCheck(const std::string& sid);

  // Lets tests reach the end of the handle range without 2^31 listings.
  void setFindInfoHandleSeedForTest(int32_t seed) {
    std::lock_guard lk(sessionSync);
    findInfoHandleSeed = seed;
  }

  std::string clientHost() const { return HostOf(clientAddress); }
  bool isLocal() const { return clientHost() == "127.0.0.1"; }
  Server& server() const { return server_; }

  // Log operations: the line is "[logID] User[userID:sessionID] message".
  void LogAt(lumet::Level level, const std::source_location& loc, std::string_view msg) const;
  template <class... A>
  void Trace(lumet::FmtLoc f, const A&... a) const { Log(lumet::Level::Trace, f, a...); }
  template <class... A>
  void Info(lumet::FmtLoc f, const A&... a) const { Log(lumet::Level::Info, f, a...); }
  template <class... A>
  void Warn(lumet::FmtLoc f, const A&... a) const { Log(lumet::Level::Warn, f, a...); }
  template <class... A>
  void Error(lumet::FmtLoc f, const A&... a) const { Log(lumet::Level::Error, f, a...); }
  template <class... A>
  void Critical(lumet::FmtLoc f, const A&... a) const { Log(lumet::Level::Critical, f, a...); }
  // Explicit-location forms, for helpers that report on behalf of a caller.
  template <class... A>
  void LogEx(lumet::Level level, const std::source_location& loc, std::string_view f,
             const A&... a) const {
    if (lumet::LogEnabled(level)) LogAt(level, loc, lumet::Sprintf(f, a...));
  }
  template <class... A>
  void Warnln(const std::source_location& loc, const A&... items) const {
    if (lumet::LogEnabled(lumet::Level::Warn)) LogAt(lumet::Level::Warn, loc, lumet::JoinLn(items...));
  }
  template <class... A>
  void Errorln(const std::source_location& loc, const A&... items) const {
    LogAt(lumet::Level::Error, loc, lumet::JoinLn(items...));
  }

  std::string logID;
  std::string localAddress;
  std::string clientAddress;
  std::string macAddress;
  std::string machineID;
  int deviceType = 1;
  std::string clientVersion;
  std::string securityKey;
  std::string userID;
  bool logined = false;
  std::string sessionID;
  int64_t lastTime = 0;

 private:
  template <class... A>
  void Log(lumet::Level level, const lumet::FmtLoc& f, const A&... a) const {
    if (lumet::LogEnabled(level)) LogAt(level, f.loc, lumet::Sprintf(f.fmt, a...));
  }

  Server& server_;
  std::mutex sessionSync;  // guards findInfoHandleSeed and findInfos
  int32_t findInfoHandleSeed = 0;
  std::map<int32_t, std::shared_ptr<findInfo>> findInfos;
};

// The sessions of the connections that are open now, so that a timer can
// sweep their listings. Its lock is taken before a session's own.
class LiveSessions {
 public:
  void Add(session* s) {
    std::lock_guard lk(mu_);
    sessions_.insert(s);
  }
  void Remove(session* s) {
    std::lock_guard lk(mu_);
    sessions_.erase(s);
  }
  template <class F>
  void ForEach(F&& f) {
    std::lock_guard lk(mu_);
    for (session* s : sessions_) f(*s);
  }

 private:
  std::mutex mu_;  // guards sessions_
  std::set<session*> sessions_;
};

}  // namespace orvo
