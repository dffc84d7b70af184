/*
 * Keeps a connection's open directory listings in a map from handle to listing, and prefixes its
 * log lines. Opening a listing is also what enforces the age and count limits: expired entries go
 * first, then the oldest if the table is still full. The timer's sweep may come from another
 * thread, so code touching the map takes sessionSync.
 */
#include "orvoserver/session.h"

#include <algorithm>

#include "orvoserver/hq.h"
#include "orvoserver/server.h"

namespace orvo {

// An address without a colon comes back whole, because find then gives npos and substr takes
// everything.
std::string HostOf(const std::string& address) { return address.substr(0, address.find(':')); }

void session::Init(const std::string& localAddr, const std::string& clientAddr) {
  logID = clientAddr;
  clientAddress = clientAddr;
  localAddress = localAddr;
  logined = false;
  deviceType = 1;
  std::lock_guard lk(sessionSync);
  findInfos.clear();
}

void session::Release() {
  std::lock_guard lk(sessionSync);
  findInfos.clear();
}

std::shared_ptr<findInfo> session::generateFindInfoHandle(const std::string& path,
                                                          const std::string& mask,
                                                          std::vector<std::string> names) {
  auto now = server_.clock->Now();
  auto fi = std::make_shared<findInfo>();
  fi->path = path;
  fi->mask = mask;
  fi->names = std::move(names);
  fi->created = now;
  std::lock_guard lk(sessionSync);
  // Handles run from 1 to 2147483646 and then start at 1 again, so they stay positive in an
  // int32_t and 0 is not issued.
  findInfoHandleSeed = findInfoHandleSeed >= 2147483646 ? 1 : findInfoHandleSeed + 1;
  std::erase_if(findInfos,
                [&](const auto& kv) { return now - kv.second->created > kFindInfoMaxAge; });
  // Expired listings are already gone here, so a live one is dropped only when 64 live ones
  // remain. Removing one before the insert keeps the map at 64 or fewer.
  if (findInfos.size() >= kMaxFindInfos) {
    auto oldest = std::min_element(findInfos.begin(), findInfos.end(), [](auto& a, auto& b) {
      return a.second->created < b.second->created;
    });
    findInfos.erase(oldest);
  }
  fi->handle = findInfoHandleSeed;
  findInfos[fi->handle] = fi;
  return fi;
}

std::shared_ptr<findInfo> session::getFindInfo(int32_t handle) {
  std::lock_guard lk(sessionSync);
  auto it = findInfos.find(handle);
  // The caller shares ownership, so a listing it is still reading survives being swept or released
  // meanwhile.
  return it == findInfos.end() ? nullptr : it->second;
}

void session::releaseFindInfoHandle(int32_t handle) {
  std::lock_guard lk(sessionSync);
  findInfos.erase(handle);
}

void session::sweepFindInfos() {
  auto now = server_.clock->Now();
  std::lock_guard lk(sessionSync);
  std::erase_if(findInfos,
                [&](const auto& kv) { return now - kv.second->created > kFindInfoMaxAge; });
}

std::pair<bool, std::string> session::sessionValidateCheck(const std::string& sid) {
  return server_.hq.hqSessionValidateCheck(sid, userID, clientHost(), server_.events);
}

void session::LogAt(lumet::Level level, const std::source_location& loc,
                    std::string_view msg) const {
  lumet::LogAt(level, loc, fmt::format("[{}] User[{}:{}] {}", logID, userID, sessionID, msg));
}

}  // namespace orvo
