// Server: the process-wide state and seams every connection shares.
//
// One instance per running server (tests make their own). Fields are set up
// before the listener starts and read-only afterwards, except the members
// that guard themselves (the registry).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lumet/clock.h"
#include "lumet/database/xsql.h"
#include "lumet/globalprops/globalprops.h"
#include "orvoserver/config.h"
#include "orvoserver/events.h"
#include "orvoserver/hq.h"
#include "orvoserver/keysource.h"
#include "orvoserver/login_state.h"
#include "orvoserver/ratelimit.h"
#include "orvoserver/session.h"

namespace diskmon {
class Monitor;
}
namespace crypto {
class CryptoFile;
}

namespace orvo {

// This build's version and build time texts.
const char* ServerVersion();
const char* BuildTime();

class Accounts;

struct Server {
  lumet::Clock* clock = &lumet::RealClock();
  Config cfg;
  // The database (the shared handle in the daemon, a test database in tests).
  lumet::xsql::Querier* db = nullptr;
  lumet::globalprops::Props* props = &lumet::globalprops::Global();
  // Deciphers secrets kept enciphered with the DEK (key password, mail
  // password); null when there is no DEK (tests).
  KeySource* keys = nullptr;
  // Audit events; discarded until the server sets up its event log.
  Events* events = &noEvents;
  NoEvents noEvents;
  GroupRegistry hq;
  // The sessions of the open connections.
  LiveSessions liveSessions;
  // The account layer; null until the database is open.
  Accounts* accounts = nullptr;
  LoginPacketCache loginPacketCache;
  LoginedUsers loginedUsers;
  // AE01 before login, per client address.
  AddressRate eventsBeforeLogin{5};
  // Whether the store is full (L901 tells the client); the disk monitor
  // answers once it runs.
  std::function<bool()> storeFull = [] { return false; };
  // The disk monitor behind the storage gate; none (gate open) until
  // start-up runs it.
  std::shared_ptr<diskmon::Monitor> diskMon;
  // The file encryptor, keyed once at start-up by file_encryption_key;
  // none while files are not encrypted at rest. newEndecFile hands it out.
  std::shared_ptr<const crypto::CryptoFile> fileCipher;
  // Tests: called at each step of a switch between plain and encrypted form
  // (endecswitch.h names the steps).
  std::function<void(std::string_view step)> switchHook;
  // Clients older than this are refused at login.
  std::string lowestClientVersion = "2.0.0";
  // Idle time in seconds after which a registered session expires; 0 or
  // less switches the timeout off (global property tr_session_timeout).
  int64_t tr_session_timeout = 0;
  // Days after a password change at which a new one is required (global
  // property password_change_term_d); 0 or less: never.
  int64_t password_change_term_d = 0;
  // The configuration directory (-config), and the program whose directory
  // the integrity check reads (empty: the running program).
  std::string configDir = ".";
  std::string programPath;
  // Display name of a user ID for failure lines; the ID itself until the
  // user-name cache is loaded.
  std::function<std::string(const std::string&)> getUserName = [](const std::string& id) {
    return id;
  };
};

}  // namespace orvo
