// The group registry: client sessions registered by L901 with their open
// file handles, created files and writing marks, plus the process-wide set
// of files being switched between plain and encrypted form.
//
// `registryMutex` guards every client session and everything inside it, and
// the handle counter; the session ID seed has its own mutex, taken only
// inside it; `encryptSwitchingMutex` guards the switching marks and is never
// taken together with `registryMutex`. A wait for a mark sleeps on the
// condition its mutex guards and wakes when a mark goes (or, for a writing
// mark, when its session goes), not on a timer. The registry lives in memory only and
// starts empty. A boolean answer of a per-session operation is true when the
// session ID is known.
//
// Every table a client can grow is bounded: a client session holds at most
// kMaxFileHandles handles (a new one past that is refused) and
// kMaxCreatedFiles created-file marks (past that the oldest mark goes, which
// only takes a right away). A client session that no live connection carries
// is dropped by the housekeeping timer once it has been idle for an hour.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "lumet/clock.h"
#include "orvoserver/events.h"

namespace crypto {
class CryptoFile;
}

namespace orvo {

// One open handle: everything needed to reopen the file by path.
struct fileHandleInfo {
  int64_t flag = 0;       // open flags: 0 read-only, 2 read-write, | 0x40 create
  uint32_t mode = 0666;   // permission bits for those opens
  std::string path;       // server path
  int64_t size = 0;       // size on disk when the handle was registered
  uint32_t processHash = 0;
  std::string appMode;    // application mode granted at open
  std::string revPath;
  bool isWritten = false;
  // The file encryptor; none unless encryption is on. Its operations keep
  // no state, so every request on the handle may use it at once.
  std::shared_ptr<const crypto::CryptoFile> endec;
  // The open found content in a file the session had not created (add-only
  // handles must not write over it).
  bool hadForeignContent = false;
  // A client package opened by PF02: only the package transactions use it.
  bool package = false;
};

struct createdFile {
  bool removeWhenClose = false;
  std::chrono::system_clock::time_point registered;
  int64_t timeoutSeconds = 0;
  uint64_t order = 0;  // key of the mark in clientSession::createdOrder
};

struct clientSession {
  std::string sessionID;
  std::string userID;
  std::string clientAddress;
  std::string macAddress;
  std::string machineName;
  std::map<std::string, createdFile> createdFiles;
  std::map<uint64_t, std::string> createdOrder;  // oldest mark first
  uint64_t nextCreatedOrder = 0;
  std::map<int64_t, fileHandleInfo> fileHandleInfos;
  std::set<std::string> writingFiles;
  // Live connections that carry this session ID, and when one last did.
  int connections = 0;
  std::chrono::system_clock::time_point lastSeen;
};

inline constexpr size_t kMaxFileHandles = 10000;
inline constexpr size_t kMaxCreatedFiles = 10000;
inline constexpr std::chrono::seconds kSessionIdleLimit{3600};

class GroupRegistry {
 public:
  explicit GroupRegistry(lumet::Clock& clock = lumet::RealClock()) : clock_(&clock) {}
  void setClock(lumet::Clock& clock) { clock_ = &clock; }

  std::string hqRegisterClientSession(const std::string& userID, const std::string& clientAddress,
                                      const std::string& mac, const std::string& machineName);
  void hqUnregisterClientSession(const std::string& sid);
  // (valid, reason): "Invalid session ID, sid=...", "user ID mismatch" or
  // "IP mismatch" (which raises event "310" when events are given).
  std::pair<bool, std::string> hqSessionValidateCheck(const std::string& sid,
                                                      const std::string& userID,
                                                      const std::string& clientIP,
                                                      Events* events = nullptr);

  int64_t hqReserveFileHandle();
  // False also when the session already holds its largest number of handles.
  bool hqSetFileHandle(const std::string& sid, const std::string& path, int64_t flag,
                       uint32_t mode, uint32_t processHash, int64_t handle,
                       std::shared_ptr<const crypto::CryptoFile> endec, const std::string& appMode,
                       const std::string& revPath, bool hadForeignContent = false);
  // Stores a record the caller filled (its size read through the caller's
  // own descriptor), with isWritten false; false as above.
  bool hqSetFileHandle(const std::string& sid, int64_t handle, fileHandleInfo info);
  bool hqUpdateFileHandle(const std::string& sid, int64_t handle, const fileHandleInfo& info);
  std::optional<fileHandleInfo> hqGetFileHandle(const std::string& sid, int64_t handle);
  bool hqRemoveFileHandle(const std::string& sid, int64_t handle);

  bool hqRegisterCreatedFile(const std::string& sid, const std::string& path,
                             bool removeWhenClose, int64_t timeoutSeconds);
  bool hqUnregisterCreatedFile(const std::string& sid, const std::string& path);
  bool hqIsCreatedFile(const std::string& sid, const std::string& path);
  // The created-file record, for the close transaction's removeWhenClose.
  std::optional<createdFile> hqGetCreatedFile(const std::string& sid, const std::string& path);

  bool hqSetWritingFile(const std::string& sid, const std::string& path);
  bool hqResetWritingFile(const std::string& sid, const std::string& path);
  // (marked, error): the error is "Invalid session ID" for an unknown session.
  std::pair<bool, std::string> hqIsWritingFile(const std::string& sid, const std::string& path);
  // Waits until the session holds no writing mark of the path and sets it,
  // in one step with the test, so two writers of one session never both hold
  // it. (taken, error): false with "Invalid session ID" when the session is
  // unknown, or goes while this waits. waited, when given, tells whether it
  // had to wait.
  std::pair<bool, std::string> hqTakeWritingFile(const std::string& sid, const std::string& path,
                                                 bool* waited = nullptr);

  // Marks the path as switching (encrypting true, or decrypting) in one step
  // with the test: false, leaving the mark as it is, when the path is marked
  // already, so that two callers never both believe they own the switch.
  bool hqSetEncryptSwitchingFile(const std::string& path, bool encrypting);
  void hqReleaseEncryptSwitchingFile(const std::string& path);
  bool hqIsEncryptSwitchingFile(const std::string& path);
  // Returns once the path holds no switching mark (at once when it holds
  // none); a new mark may be set right after.
  void hqWaitEncryptSwitchingFile(const std::string& path);

  // A live connection starts or stops carrying the session ID (unknown or
  // empty IDs are ignored).
  void hqAttachConnection(const std::string& sid);
  void hqDetachConnection(const std::string& sid);
  // Drops, with their handles and marks, the client sessions that no live
  // connection carries and that nobody used for longer than idleLimit;
  // returns how many went.
  size_t hqDropIdleSessions(std::chrono::seconds idleLimit = kSessionIdleLimit);
  bool hqHasSession(const std::string& sid);

  // Tests: smaller bounds than kMaxFileHandles and kMaxCreatedFiles.
  void setLimitsForTest(size_t handles, size_t createdFiles) {
    std::lock_guard lk(registryMutex);
    maxFileHandles = handles;
    maxCreatedFiles = createdFiles;
  }
  // Tests: where the handle counter stands.
  void setHandleCounterForTest(int64_t v) {
    std::lock_guard lk(registryMutex);
    handleCounter = v;
  }

 private:
  lumet::Clock* clock_;
  std::mutex registryMutex;
  // Signalled when a writing mark or a client session goes.
  std::condition_variable writingReleased;
  std::map<std::string, clientSession> clientSessions;
  int64_t handleCounter = 0;
  size_t maxFileHandles = kMaxFileHandles;
  size_t maxCreatedFiles = kMaxCreatedFiles;
  std::mutex seedMutex;
  int64_t sessionIDSeed = 0;
  std::mutex encryptSwitchingMutex;
  // Signalled when a switching mark goes.
  std::condition_variable switchingReleased;
  std::map<std::string, bool> encryptSwitchingFiles;
};

}  // namespace orvo
