/*
 * Keeps the live push sessions in nested maps, from domain to user ID to channel, and sends frames
 * through them. createSession parses the first header line, sends the acceptance frame and moves
 * the session into the maps, which own it from then on, so erasing an entry closes its socket.
 * Pushes and broadcasts drop the sessions whose send fails. The heartbeat thread broadcasts at
 * intervals, so dead connections are found even when nobody pushes.
 */
#include "notifier/registry.h"

#include <vector>

#include "lumet/log.h"

namespace notify {

void user::addPushSession(const std::string& key, std::unique_ptr<pushSession> s) {
  pushSessions[key] = std::move(s);  // the replaced session closes here
}

void user::removePushSession(const std::string& key) { pushSessions.erase(key); }

void domain::addUser(const std::string& userID, const std::string& channelID,
                     std::unique_ptr<pushSession> s) {
  std::lock_guard lk(sync);
  if (!channelID.empty()) {
    // Sits beside the user's other sessions, one without a channel included; only a session of the
    // same channel is replaced.
    users[userID].addPushSession(channelID, std::move(s));
    return;
  }
  // A session without channel replaces every earlier one of the user.
  removeUserLocked(userID);
  users[userID].addPushSession(kNoChannel, std::move(s));
}

void domain::removeUserLocked(const std::string& userID) { users.erase(userID); }

void domain::removeUser(const std::string& userID) {
  std::lock_guard lk(sync);
  removeUserLocked(userID);
}

bool domain::exists(const std::string& userID) {
  std::lock_guard lk(sync);
  return users.count(userID) != 0;
}

size_t domain::userCount() {
  std::lock_guard lk(sync);
  return users.size();
}

bool domain::push(const std::string& userID, const pushMessage& message) {
  std::lock_guard lk(sync);
  const std::string frame = message.toString();
  auto it = users.find(userID);
  if (it == users.end()) {
    lumet::Error("user not found, userID={}", userID);
    return false;
  }
  auto& sessions = it->second.pushSessions;
  if (sessions.empty()) {
    lumet::Error("user is empty, userID={}", userID);
    // The push that drops the last session leaves the user's entry in place, and isAlive stays
    // true. The next push to the user, here, or a broadcast in the domain removes it.
    users.erase(it);
    return false;
  }
  bool sent = false;
  for (auto s = sessions.begin(); s != sessions.end();) {
    if (s->second->send(frame)) {
      sent = true;
      ++s;
    } else {
      lumet::Error("fail to send with push session");
      // erase returns the following element, so the loop goes on without touching the erased one.
      s = sessions.erase(s);  // closes the connection
    }
  }
  return sent;
}

void domain::broadcast(const pushMessage& message, const std::string& exceptUserID) {
  std::lock_guard lk(sync);
  const std::string frame = message.toString();
  std::vector<std::string> emptied;
  for (auto& [userID, u] : users) {
    if (exceptUserID.empty() || exceptUserID != userID) {
      // Keys are collected first, because erasing the current element would break the range loop.
      // The emptied users are handled the same way.
      std::vector<std::string> failed;
      for (auto& [key, s] : u.pushSessions) {
        if (!s->send(frame)) {
          lumet::Trace("One of push channels of the user '{}:{}' has detected its disconnect",
                       name, userID);
          failed.push_back(key);
        }
      }
      for (const auto& key : failed) u.removePushSession(key);
    }
    // Outside the check above, so an excluded user who has no sessions left is cleared away too.
    if (u.pushSessions.empty()) emptied.push_back(userID);
  }
  for (const auto& userID : emptied) {
    lumet::Trace("The client session '{}:{}' has removed", name, userID);
    removeUserLocked(userID);
  }
}

notifier::notifier(Options opts) : opts_(opts) {}

notifier::~notifier() {
  {
    // Setting the flag under the lock keeps the heartbeat from missing the wake-up between its
    // test and its wait. The lock is released before the join, since the waiting thread must take
    // it again to return.
    std::lock_guard lk(stopMu_);
    stopRequested = true;
  }
  stopCv_.notify_all();
  if (heartbeat_.joinable()) heartbeat_.join();
}

// Gives text such as "[acme(2 users) beta(1 users)]", taking each domain's lock in turn for the
// count.
std::string notifier::domainTable() {
  std::string out;
  for (auto& [name, d] : domains) {
    out += fmt::format("{}{}({} users)", out.empty() ? "" : " ", name, d->userCount());
  }
  return "[" + out + "]";
}

bool notifier::createSession(std::unique_ptr<pushSession> session) {
  std::lock_guard lk(sync);
  pushUser pu;
  // Without header lines pu stays empty and the session is refused below.
  if (!session->infos.empty()) pu.set(session->infos.front());
  if (pu.domain.empty() || pu.userID.empty()) {
    lumet::Error("fail to create session, userID or domain is emtpy");
    return false;
  }
  lumet::Trace("Trying to create client session, domain={} userID={}", pu.domain, pu.userID);
  // A failed acceptance frame is left to the next send to find.
  session->send(pushMessage{kCodeAccepted, "true: auth ignored"}.toString());
  // A new name yields a null pointer here, filled in at once. Domains are not erased again, even
  // when their last user goes.
  auto& d = domains[pu.domain];
  if (!d) {
    d = std::make_unique<domain>(pu.domain);
    lumet::Info("domain added, domain={}", pu.domain);
  }
  d->addUser(pu.userID, pu.channelID, std::move(session));
  lumet::Info("client session created, domain={} userID={}", pu.domain, pu.userID);
  return true;
}

bool notifier::push(const pushUser& to, const pushMessage& message) {
  std::lock_guard lk(sync);
  auto it = domains.find(to.domain);
  if (it == domains.end()) {
    // The level is tested first so that the table isn't built, and the domain locks aren't taken,
    // for a line nobody logs.
    if (lumet::LogEnabled(lumet::Level::Trace)) lumet::Trace("domains: {}", domainTable());
    lumet::Error("domain not found, {}", to.domain);
    return false;
  }
  return it->second->push(to.userID, message);
}

void notifier::broadcast(const pushMessage& message, const std::string& exceptUserID) {
  std::lock_guard lk(sync);
  for (auto& [name, d] : domains) d->broadcast(message, exceptUserID);
}

void notifier::broadcastForDomain(const std::string& domainName, const pushMessage& message,
                                  const std::string& exceptUserID) {
  std::lock_guard lk(sync);
  auto it = domains.find(domainName);
  // An unknown domain is passed over silently, whereas push logs it and returns false.
  if (it != domains.end()) it->second->broadcast(message, exceptUserID);
}

bool notifier::isAlive(const pushUser& who) {
  std::lock_guard lk(sync);
  auto it = domains.find(who.domain);
  return it != domains.end() && it->second->exists(who.userID);
}

void notifier::rejectUser(const std::string& domainName, const std::string& userID) {
  std::lock_guard lk(sync);
  auto it = domains.find(domainName);
  // Closes all the user's sessions, whatever their channel.
  if (it != domains.end()) it->second->removeUser(userID);
}

void notifier::heartbeatCheck() {
  const pushMessage beat{kCodeHeartbeat, "!"};
  for (;;) {
    {
      std::unique_lock lk(stopMu_);
      // True only when a stop is requested; a time-out gives false and leads to the next beat, and
      // a spurious wake-up just goes on waiting.
      if (stopCv_.wait_for(lk, opts_.heartbeatInterval, [this] { return stopRequested; })) return;
    }
    // Runs without stopMu_, so the destructor can set the flag during a slow broadcast; its join
    // then waits for that broadcast to end.
    broadcast(beat);
  }
}

void notifier::startHeartbeat() {
  // A repeated call does nothing: assigning to a thread object that is still joinable would
  // terminate the process.
  if (!heartbeat_.joinable()) heartbeat_ = std::thread([this] { heartbeatCheck(); });
}

std::unique_ptr<notifier> createNotifier(notifier::Options opts) {
  auto n = std::make_unique<notifier>(opts);
  n->startHeartbeat();
  return n;
}

}  // namespace notify
