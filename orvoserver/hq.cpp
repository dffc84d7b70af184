#include "orvoserver/hq.h"

#include <sys/stat.h>

#include "lumet/log.h"
#include "orvoserver/session.h"

namespace orvo {

// The ID is the seed after counting up, so the first session is "1". The new record has no
// connection yet; hqAttachConnection adds it.
std::string GroupRegistry::hqRegisterClientSession(const std::string& userID,
                                                   const std::string& clientAddress,
                                                   const std::string& mac,
                                                   const std::string& machineName) {
  std::lock_guard lk(registryMutex);
  std::string sid;
  {
    std::lock_guard seed(seedMutex);
    sid = std::to_string(++sessionIDSeed);
  }
  clientSession cs;
  cs.sessionID = sid;
  cs.userID = userID;
  cs.clientAddress = clientAddress;
  cs.macAddress = mac;
  cs.machineName = machineName;
  // Left at its default, the time would lie at the clock's epoch, and a sweep could drop the
  // session before a connection attaches.
  cs.lastSeen = clock_->Now();
  clientSessions[sid] = std::move(cs);
  if (!machineName.empty())
    lumet::Trace(
        "The new session {} has been registered as the user '{}' (machine name: '{}') with MAC {}",
        sid, userID, machineName, mac);
  else
    lumet::Trace("The new session {} has been registered as the user '{}' with MAC '{}'", sid,
                 userID, mac);
  return sid;
}

void GroupRegistry::hqUnregisterClientSession(const std::string& sid) {
  if (sid.empty()) return;
  std::lock_guard lk(registryMutex);
  auto it = clientSessions.find(sid);
  if (it == clientSessions.end()) {
    lumet::Warn("Requested unregister session {} but can't find it in pool", sid);
    return;
  }
  lumet::Info("The session {}, user '{}' with MAC '{}' has been unregistered", sid,
              it->second.userID, it->second.macAddress);
  clientSessions.erase(it);
  writingReleased.notify_all();
}

// Checks the session, then the user, then the address, and reports the first that fails. Only full
// success refreshes lastSeen, so failed checks do not keep an idle session alive.
std::pair<bool, std::string> GroupRegistry::hqSessionValidateCheck(const std::string& sid,
                                                                   const std::string& userID,
                                                                   const std::string& clientIP,
                                                                   Events* events) {
  std::lock_guard lk(registryMutex);
  auto it = clientSessions.find(sid);
  if (it == clientSessions.end()) return {false, "Invalid session ID, sid=" + sid};
  if (it->second.userID != userID) return {false, "user ID mismatch"};
  // The stored address is cut down by HostOf but clientIP is compared as given, so callers pass it
  // in the form HostOf returns.
  if (HostOf(it->second.clientAddress) == clientIP) {
    it->second.lastSeen = clock_->Now();
    return {true, ""};
  }
  // Runs with registryMutex held, and that mutex is not recursive: raising the event must not call
  // back into a method that locks it.
  if (events) events->raiseServerEvent("310", {{"ID", userID}, {"DEVICE_IP", clientIP}});
  return {false, "IP mismatch"};
}

int64_t GroupRegistry::hqReserveFileHandle() {
  std::lock_guard lk(registryMutex);
  // Counts from 1 to 2147483646 and then starts at 1 again, so the number stays positive and fits
  // a signed 32-bit integer.
  handleCounter = handleCounter >= 2147483646 ? 1 : handleCounter + 1;
  return handleCounter;
}

bool GroupRegistry::hqSetFileHandle(const std::string& sid, const std::string& path, int64_t flag,
                                    uint32_t mode, uint32_t processHash, int64_t handle,
                                    std::shared_ptr<const crypto::CryptoFile> endec,
                                    const std::string& appMode, const std::string& revPath,
                                    bool hadForeignContent) {
  fileHandleInfo h;
  h.flag = flag;
  h.mode = mode;
  h.path = path;
  struct stat st {};
  // The size is read before the lock is taken, so a slow file system does not hold up other
  // sessions. A path that cannot be read counts as size 0.
  h.size = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
  h.processHash = processHash;
  h.appMode = appMode;
  h.revPath = revPath;
  h.endec = std::move(endec);
  h.hadForeignContent = hadForeignContent;
  // The other overload takes registryMutex; locking it here as well would deadlock.
  return hqSetFileHandle(sid, handle, std::move(h));
}

bool GroupRegistry::hqSetFileHandle(const std::string& sid, int64_t handle, fileHandleInfo info) {
  std::lock_guard lk(registryMutex);
  auto it = clientSessions.find(sid);
  if (it == clientSessions.end()) return false;
  auto& handles = it->second.fileHandleInfos;
  // The bound applies to new numbers only: with 10000 handles held, storing one of those again
  // still succeeds, while another number is refused.
  if (handles.size() >= maxFileHandles && handles.count(handle) == 0) {
    lumet::Warn("The session {}, user '{}' holds {} handles, a new one on '{}' is refused", sid,
                it->second.userID, handles.size(), info.path);
    return false;
  }
  info.isWritten = false;
  handles[handle] = std::move(info);
  return true;
}

// Replaces the whole record and keeps isWritten as the caller set it, where hqSetFileHandle clears
// it.
bool GroupRegistry::hqUpdateFileHandle(const std::string& sid, int64_t handle,
                                       const fileHandleInfo& info) {
  std::lock_guard lk(registryMutex);
  auto it = clientSessions.find(sid);
  if (it == clientSessions.end()) return false;
  it->second.fileHandleInfos[handle] = info;
  return true;
}

std::optional<fileHandleInfo> GroupRegistry::hqGetFileHandle(const std::string& sid,
                                                             int64_t handle) {
  std::lock_guard lk(registryMutex);
  auto it = clientSessions.find(sid);
  if (it == clientSessions.end()) return std::nullopt;
  auto h = it->second.fileHandleInfos.find(handle);
  if (h == it->second.fileHandleInfos.end()) return std::nullopt;
  // The copy shares the encryptor, which therefore stays alive for a running request even if the
  // handle is removed meanwhile.
  return h->second;
}

bool GroupRegistry::hqRemoveFileHandle(const std::string& sid, int64_t handle) {
  std::lock_guard lk(registryMutex);
  auto it = clientSessions.find(sid);
  if (it == clientSessions.end()) return false;
  it->second.fileHandleInfos.erase(handle);
  return true;
}

// Each mark has an entry in createdFiles by path and one in createdOrder by number, and both must
// change together. Registering a path again gives it a new number and time. With a bound of 2 and
// marks a=0 and b=1, registering a again makes it 2, so a following c pushes out b.
bool GroupRegistry::hqRegisterCreatedFile(const std::string& sid, const std::string& path,
                                          bool removeWhenClose, int64_t timeoutSeconds) {
  if (sid.empty()) return false;
  std::lock_guard lk(registryMutex);
  auto it = clientSessions.find(sid);
  if (it == clientSessions.end()) {
    lumet::Warn("The session {} requests register a created file '{}' but can't find it in pool",
                sid, path);
    return false;
  }
  clientSession& cs = it->second;
  if (auto old = cs.createdFiles.find(path); old != cs.createdFiles.end()) {
    cs.createdOrder.erase(old->second.order);
  } else if (cs.createdFiles.size() >= maxCreatedFiles && !cs.createdOrder.empty()) {
    // Numbers only rise and the map is sorted by them, so its first entry is the oldest mark. The
    // emptiness test above keeps this valid with a bound of 0.
    auto oldest = cs.createdOrder.begin();
    lumet::Warn("The session {}, user '{}' holds {} created files, the oldest '{}' is forgotten",
                sid, cs.userID, cs.createdFiles.size(), oldest->second);
    // This erase reads the path through oldest, so it comes before the erase that invalidates that
    // iterator.
    cs.createdFiles.erase(oldest->second);
    cs.createdOrder.erase(oldest);
  }
  uint64_t order = cs.nextCreatedOrder++;
  cs.createdOrder[order] = path;
  cs.createdFiles[path] = createdFile{removeWhenClose, clock_->Now(), timeoutSeconds, order};
  lumet::Info("The session {}, user '{}' requests register a created file '{}'", sid,
              it->second.userID, path);
  return true;
}

bool GroupRegistry::hqUnregisterCreatedFile(const std::string& sid, const std::string& path) {
  if (sid.empty()) return false;
  std::lock_guard lk(registryMutex);
  auto it = clientSessions.find(sid);
  if (it == clientSessions.end()) {
    lumet::Warn(
        "The session {} requests unregister a created file '{}' but can't find it in pool", sid,
        path);
    return false;
  }
  // A path without a mark is no error: nothing changes and the answer is still true.
  if (auto c = it->second.createdFiles.find(path); c != it->second.createdFiles.end()) {
    it->second.createdOrder.erase(c->second.order);
    it->second.createdFiles.erase(c);
    lumet::Info("The session {}, user '{}' requests unregister a created file '{}'", sid,
                it->second.userID, path);
  }
  return true;
}

std::optional<createdFile> GroupRegistry::hqGetCreatedFile(const std::string& sid,
                                                           const std::string& path) {
  if (sid.empty()) return std::nullopt;
  std::lock_guard lk(registryMutex);
  auto it = clientSessions.find(sid);
  if (it == clientSessions.end()) return std::nullopt;
  auto c = it->second.createdFiles.find(path);
  if (c == it->second.createdFiles.end()) return std::nullopt;
  // Expired marks are removed here, when somebody asks for them. With a time-out of 30 the mark
  // still holds at exactly 30 seconds and is gone after that; 0 or less means it does not expire.
  if (c->second.timeoutSeconds > 0 &&
      clock_->Now() - c->second.registered > std::chrono::seconds(c->second.timeoutSeconds)) {
    it->second.createdOrder.erase(c->second.order);
    it->second.createdFiles.erase(c);
    return std::nullopt;
  }
  return c->second;
}

// Takes no lock itself because hqGetCreatedFile does. Asking can remove an expired mark.
bool GroupRegistry::hqIsCreatedFile(const std::string& sid, const std::string& path) {
  return hqGetCreatedFile(sid, path).has_value();
}

bool GroupRegistry::hqSetWritingFile(const std::string& sid, const std::string& path) {
  std::lock_guard lk(registryMutex);
  auto it = clientSessions.find(sid);
  if (it == clientSessions.end()) return false;
  // A set, not a count: marking a path twice leaves one mark, and a single hqResetWritingFile
  // clears it.
  it->second.writingFiles.insert(path);
  return true;
}

bool GroupRegistry::hqResetWritingFile(const std::string& sid, const std::string& path) {
  std::lock_guard lk(registryMutex);
  auto it = clientSessions.find(sid);
  if (it == clientSessions.end()) return false;
  if (it->second.writingFiles.erase(path) != 0) writingReleased.notify_all();
  return true;
}

std::pair<bool, std::string> GroupRegistry::hqTakeWritingFile(const std::string& sid,
                                                              const std::string& path,
                                                              bool* waited) {
  std::unique_lock lk(registryMutex);
  for (bool first = true;; first = false) {
    if (waited) *waited = !first;
    auto it = clientSessions.find(sid);
    if (it == clientSessions.end()) return {false, "Invalid session ID"};
    if (it->second.writingFiles.insert(path).second) return {true, ""};
    writingReleased.wait(lk);
  }
}

std::pair<bool, std::string> GroupRegistry::hqIsWritingFile(const std::string& sid,
                                                            const std::string& path) {
  std::lock_guard lk(registryMutex);
  auto it = clientSessions.find(sid);
  if (it == clientSessions.end()) return {false, "Invalid session ID"};
  // False with an empty error means a known session without the mark, so callers look at the text
  // to tell it from an unknown session.
  return {it->second.writingFiles.count(path) != 0, ""};
}

void GroupRegistry::hqAttachConnection(const std::string& sid) {
  if (sid.empty()) return;
  std::lock_guard lk(registryMutex);
  auto it = clientSessions.find(sid);
  if (it == clientSessions.end()) return;
  // Several connections may carry one session, so each attach needs its own detach; a missing one
  // would keep the session from ever counting as idle.
  ++it->second.connections;
  it->second.lastSeen = clock_->Now();
}

void GroupRegistry::hqDetachConnection(const std::string& sid) {
  if (sid.empty()) return;
  std::lock_guard lk(registryMutex);
  auto it = clientSessions.find(sid);
  if (it == clientSessions.end() || it->second.connections == 0) return;
  --it->second.connections;
  // The idle time starts when a connection leaves, however long it was open.
  it->second.lastSeen = clock_->Now();
}

size_t GroupRegistry::hqDropIdleSessions(std::chrono::seconds idleLimit) {
  std::lock_guard lk(registryMutex);
  const auto now = clock_->Now();
  const size_t dropped = std::erase_if(clientSessions, [&](const auto& kv) {
    const clientSession& cs = kv.second;
    if (cs.connections > 0 || now - cs.lastSeen <= idleLimit) return false;
    lumet::Info("The session {}, user '{}' with MAC '{}' has been dropped, no connection for {} "
                "seconds",
                cs.sessionID, cs.userID, cs.macAddress, idleLimit.count());
    return true;
  });
  if (dropped > 0) writingReleased.notify_all();
  return dropped;
}

bool GroupRegistry::hqHasSession(const std::string& sid) {
  std::lock_guard lk(registryMutex);
  return clientSessions.count(sid) != 0;
}

bool GroupRegistry::hqSetEncryptSwitchingFile(const std::string& path, bool encrypting) {
  std::lock_guard lk(encryptSwitchingMutex);
  // emplace leaves an existing entry alone, so the test and the marking are one step under the
  // lock.
  return encryptSwitchingFiles.emplace(path, encrypting).second;
}

void GroupRegistry::hqReleaseEncryptSwitchingFile(const std::string& path) {
  std::lock_guard lk(encryptSwitchingMutex);
  if (encryptSwitchingFiles.erase(path) != 0) switchingReleased.notify_all();
}

void GroupRegistry::hqWaitEncryptSwitchingFile(const std::string& path) {
  std::unique_lock lk(encryptSwitchingMutex);
  switchingReleased.wait(lk, [&] { return encryptSwitchingFiles.count(path) == 0; });
}

// The answer can be outdated once the lock is released; to claim a path, rely on the result of
// hqSetEncryptSwitchingFile instead.
bool GroupRegistry::hqIsEncryptSwitchingFile(const std::string& path) {
  std::lock_guard lk(encryptSwitchingMutex);
  return encryptSwitchingFiles.count(path) != 0;
}

}  // namespace orvo
