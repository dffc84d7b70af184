/*
 * Answers HTTP requests by turning them into registry calls: docHandler picks a handler by path,
 * and the handler reads its parameters, fills p.Ret and replies through Success or p.Fail. push
 * and isAlive reply with the registry's verdict, while the routes that go through Background
 * report success before their delivery has a result, so a failed push there shows up only in the
 * log. Background tasks use this object and the registry after the request is over; the destructor
 * therefore waits for tasks_ to reach zero. The registry must outlive this object, and requests
 * must have stopped before destruction begins.
 */
#include "notifier/web_doc.h"

#include <cstdio>
#include <map>
#include <thread>

#include "lumet/log.h"

namespace notify {

namespace {

using Route = void (webDoc::*)(lumet::web::Param&);

// The table is built on the first call, which C++ makes thread-safe for a local static, and is
// only read afterwards, so concurrent requests need no lock.
const std::map<std::string, Route>& Routes() {
  static const std::map<std::string, Route> routes = {
      {"/auth", &webDoc::auth},
      {"/push", &webDoc::push},
      {"/pushAsync", &webDoc::pushAsync},
      {"/pushMultiUser", &webDoc::pushMultiUser},
      {"/broadcast", &webDoc::broadcast},
      {"/isAlive", &webDoc::isAlive},
      {"/rejectUser", &webDoc::rejectUser},
  };
  return routes;
}

// One whole line to standard output, never split by another thread's.
template <class... Args>
void Out(fmt::format_string<Args...> f, Args&&... args) {
  // The newline is joined to the text first so that one fwrite carries the whole line; stdio locks
  // the stream per call, and two calls would let another thread in between.
  std::string line = fmt::format(f, std::forward<Args>(args)...) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Handlers put their own fields into p.Ret before calling this, because it sends the reply.
void Success(lumet::web::Param& p) {
  p.Ret["result"] = true;
  p.Ret["message"] = "success";
  p.SendDoc();
}

pushMessage Message(const std::string& text) { return pushMessage{kCodeMessage, text}; }
pushUser User(const std::string& domain, const std::string& userId) {
  return pushUser{domain, "", userId};
}

}  // namespace

webDoc::webDoc(notifier& registry, std::string accessToken)
    : registry_(registry), accessToken_(std::move(accessToken)) {}

// The predicate is checked under tasksMu_ before sleeping and after each wake-up, so an idle
// object is destroyed at once and a spurious wake-up does no harm.
webDoc::~webDoc() {
  std::unique_lock lk(tasksMu_);
  tasksCv_.wait(lk, [this] { return tasks_ == 0; });
}

void webDoc::Background(std::function<void()> fn) {
  {
    // Counted on the caller's thread before the launch; if the task counted itself, the destructor
    // could see zero while a new thread had yet to start.
    std::lock_guard lk(tasksMu_);
    ++tasks_;
  }
  // Notifies with the mutex held: the destructor cannot leave its wait until the lock is released,
  // so tasksCv_ still exists throughout notify_all.
  auto done = [this] {
    std::lock_guard lk(tasksMu_);
    if (--tasks_ == 0) tasksCv_.notify_all();
  };
  try {
    std::thread([fn = std::move(fn), done] {
      fn();
      done();
    }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws when no thread can be started. fn is then dropped, and the count has to
    // be taken back or the destructor would wait forever.
    lumet::Error("fail to start background task, {}", e.what());
    done();
  }
}

void webDoc::docHandler(const std::string& path, lumet::web::Param& p, lumet::web::Session&) {
  auto it = Routes().find(path);
  (this->*(it == Routes().end() ? &webDoc::unknownDocs : it->second))(p);
}

void webDoc::auth(lumet::web::Param& p) {
  Out("auth");
  p.Ret["token"] = accessToken_;
  Success(p);
}

void webDoc::push(lumet::web::Param& p) {
  std::string domain = p.GetParam("domain"), userId = p.GetParam("userId"),
              message = p.GetParam("message");
  Out("push domain={} userId={}", domain, userId);
  // Set before the push so that the failure reply names the user as well.
  p.Ret["domain"] = domain;
  p.Ret["userId"] = userId;
  if (!registry_.push(User(domain, userId), Message(message))) {
    p.Fail(fmt::format("Push message({}) has been failed send to '{}@{}'", message, userId,
                       domain));
    return;
  }
  lumet::Info("Push message({}) has been sent to '{}@{}'", message, userId, domain);
  Success(p);
}

void webDoc::pushAsync(lumet::web::Param& p) {
  std::string domain = p.GetParam("domain"), userId = p.GetParam("userId"),
              message = p.GetParam("message");
  Out("pushAsync domain={} userId={}", domain, userId);
  // The strings are captured by value because the task may run after this handler's locals are
  // gone.
  Background([this, domain, userId, message] { pushAsyncDo(domain, userId, message); });
  Success(p);
}

void webDoc::pushAsyncDo(const std::string& domain, const std::string& userId,
                         const std::string& message) {
  if (registry_.push(User(domain, userId), Message(message))) {
    lumet::Info("Push(Async) message({}) has been sent to '{}@{}'", message, userId, domain);
  } else {
    lumet::Error("Push(Async) message({}) has been failed sent to '{}@{}'", message, userId,
                 domain);
  }
}

void webDoc::pushMultiUser(lumet::web::Param& p) {
  std::string domain = p.GetParam("domain"), users = p.GetParam("users"),
              message = p.GetParam("message");
  Background([this, domain, users, message] { pushMultiUserDo(domain, users, message); });
  Success(p);
}

void webDoc::pushMultiUserDo(const std::string& domain, const std::string& users,
                             const std::string& message) {
  size_t start = 0;
  for (;;) {
    size_t comma = users.find(',', start);
    // For the last ID comma is npos, and substr cuts the oversized count at the end of the string.
    // With "a,b,,c" start goes 0, 2, 4, 5 and the IDs are "a", "b", "" and "c"; an empty list
    // still makes one push, to the empty ID.
    std::string userId = users.substr(start, comma - start);
    if (registry_.push(User(domain, userId), Message(message))) {
      lumet::Info("Push message({}) has been sent to '{}@{}'", message, userId, domain);
    } else {
      lumet::Error("Push message({}) has been failed sent to '{}@{}'", message, userId, domain);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

void webDoc::broadcast(lumet::web::Param& p) {
  // The request parameter is spelled exceptUsreId, but the reply key below is exceptUserId;
  // clients depend on both spellings.
  std::string domain = p.GetParam("domain"), exceptUserId = p.GetParam("exceptUsreId"),
              message = p.GetParam("message");
  Out("broadcast domain={} exceptUserId={}", domain, exceptUserId);
  if (!domain.empty()) p.Ret["domain"] = domain;
  if (!exceptUserId.empty()) p.Ret["exceptUserId"] = exceptUserId;
  Background([this, domain, exceptUserId, message] {
    broadcastDo(domain, exceptUserId, message);
  });
  Success(p);
}

void webDoc::broadcastDo(const std::string& domain, const std::string& exceptUserId,
                         const std::string& message) {
  // An empty domain means all domains. An empty exceptUserId is passed on as it is and leaves
  // nobody out.
  if (!domain.empty()) {
    if (!exceptUserId.empty()) {
      lumet::Trace("Try to broadcast message({}) for the domain '{}' except the user '{}'",
                   message, domain, exceptUserId);
    } else {
      lumet::Trace("Try to broadcast message({}) for the domain '{}'", message, domain);
    }
    registry_.broadcastForDomain(domain, Message(message), exceptUserId);
    return;
  }
  if (!exceptUserId.empty()) {
    lumet::Trace("Try to broadcast message({}) for all user except the user '{}'", message,
                 exceptUserId);
  } else {
    lumet::Trace("Try to broadcast message({}) for all user ", message);
  }
  registry_.broadcast(Message(message), exceptUserId);
}

void webDoc::isAlive(lumet::web::Param& p) {
  std::string domain = p.GetParam("domain"), userId = p.GetParam("userId");
  Out("isAlive domain={} userId={}", domain, userId);
  p.Ret["domain"] = domain;
  p.Ret["userId"] = userId;
  if (!registry_.isAlive(User(domain, userId))) {
    p.Fail("");
    return;
  }
  Success(p);
}

void webDoc::rejectUser(lumet::web::Param& p) {
  std::string domain = p.GetParam("domain"), userId = p.GetParam("userId");
  Out("rejectUser domain={} userId={}", domain, userId);
  // The registry call gives no result to check, so rejecting an unknown user also answers success.
  registry_.rejectUser(domain, userId);
  lumet::Warn("user rejected, '{}@{}'", userId, domain);
  Success(p);
}

void webDoc::unknownDocs(lumet::web::Param& p) {
  Out("unknownDocsunknownDocs {}", p.Request.path);
  p.Fail("Unrecognized document!");
}

}  // namespace notify
