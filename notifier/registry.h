// The push registry: domains, their users and each user's push sessions.
//
// Lives in memory only. Every operation of `notifier` takes `sync` for its
// whole length, sends included, and a domain's `sync` inside it (lock order:
// notifier::sync, then domain::sync; never the reverse). So deliveries,
// registrations and queries are serialised, and a broadcast reaches all its
// sessions before the next operation starts. A send that fails - an error
// or the write time-out - closes and drops that session; so one stalled
// client delays the others by at most the write time-out.
//
// All public operations of `notifier` are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "notifier/push_message.h"
#include "notifier/push_session.h"

namespace notify {

// Channel key of a session that named no channel.
constexpr const char* kNoChannel = "@";

// Touched only with its domain's lock held.
struct user {
  std::map<std::string, std::unique_ptr<pushSession>> pushSessions;

  // Replaces (and closes) a session held under the same key.
  void addPushSession(const std::string& key, std::unique_ptr<pushSession> s);
  void removePushSession(const std::string& key);
};

class domain {
 public:
  explicit domain(std::string name) : name(std::move(name)) {}

  const std::string name;

  void addUser(const std::string& userID, const std::string& channelID,
               std::unique_ptr<pushSession> s);
  void removeUser(const std::string& userID);
  bool exists(const std::string& userID);
  bool push(const std::string& userID, const pushMessage& message);
  // An empty exceptUserID leaves nobody out.
  void broadcast(const pushMessage& message, const std::string& exceptUserID);
  size_t userCount();

 private:
  void removeUserLocked(const std::string& userID);

  std::mutex sync;  // guards users and every user below it
  std::map<std::string, user> users;
};

class notifier {
 public:
  struct Options {
    Millis heartbeatInterval = std::chrono::seconds(60);
    Millis writeTimeout = std::chrono::seconds(5);
  };

  explicit notifier(Options opts);
  ~notifier();  // stops the heartbeat task and closes every session
  notifier(const notifier&) = delete;
  notifier& operator=(const notifier&) = delete;

  // Registers a session from its header; false (and the session closed) when
  // its session line names no domain or no user.
  bool createSession(std::unique_ptr<pushSession> session);
  // Delivers to every session of one user; true if at least one send worked.
  bool push(const pushUser& to, const pushMessage& message);
  // Every session of every domain, the user with that ID left out in each.
  void broadcast(const pushMessage& message, const std::string& exceptUserID = "");
  void broadcastForDomain(const std::string& domainName, const pushMessage& message,
                          const std::string& exceptUserID = "");
  // True while the domain holds an entry for the user, sessions or not.
  bool isAlive(const pushUser& who);
  void rejectUser(const std::string& domainName, const std::string& userID);

  // The heartbeat task: every heartbeatInterval a heartbeat broadcast, until
  // stopRequested.
  void heartbeatCheck();
  void startHeartbeat();
  Millis writeTimeout() const { return opts_.writeTimeout; }

 private:
  std::string domainTable();  // with sync held

  const Options opts_;
  std::mutex sync;  // guards domains; held for every whole operation
  std::map<std::string, std::unique_ptr<domain>> domains;

  std::mutex stopMu_;  // guards stopRequested
  std::condition_variable stopCv_;
  bool stopRequested = false;
  std::thread heartbeat_;
};

// The registry with its heartbeat task running.
std::unique_ptr<notifier> createNotifier(notifier::Options opts = {});

}  // namespace notify
