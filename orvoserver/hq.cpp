#include "orvoserver/hq.h"

#include "lumet/log.h"
#include "orvoserver/session.h"

namespace orvo {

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
  clientSessions[sid] = clientSession{sid, userID, clientAddress, mac, machineName};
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
}

std::pair<bool, std::string> GroupRegistry::hqSessionValidateCheck(const std::string& sid,
                                                                   const std::string& userID,
                                                                   const std::string& clientIP) {
  std::lock_guard lk(registryMutex);
  auto it = clientSessions.find(sid);
  if (it == clientSessions.end()) return {false, "Invalid session ID, sid=" + sid};
  if (it->second.userID != userID) return {false, "user ID mismatch"};
  if (HostOf(it->second.clientAddress) == clientIP) return {true, ""};
  return {false, "IP mismatch"};
}

}  // namespace orvo
