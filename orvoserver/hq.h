// The group registry: client sessions registered by L901, shared by every
// connection that presents their session ID.
//
// All per-session state sits under one mutex (`registryMutex`); the session
// ID seed has its own mutex, taken only inside it. The registry lives in
// memory only and starts empty.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace orvo {

struct clientSession {
  std::string sessionID;
  std::string userID;
  std::string clientAddress;
  std::string macAddress;
  std::string machineName;
};

class GroupRegistry {
 public:
  std::string hqRegisterClientSession(const std::string& userID, const std::string& clientAddress,
                                      const std::string& mac, const std::string& machineName);
  void hqUnregisterClientSession(const std::string& sid);
  // (valid, reason): "Invalid session ID, sid=...", "user ID mismatch" or
  // "IP mismatch".
  std::pair<bool, std::string> hqSessionValidateCheck(const std::string& sid,
                                                      const std::string& userID,
                                                      const std::string& clientIP);

 private:
  std::mutex registryMutex;
  std::map<std::string, clientSession> clientSessions;
  std::mutex seedMutex;
  int64_t sessionIDSeed = 0;
};

}  // namespace orvo
