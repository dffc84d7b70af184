// The notifier's HTTP routes over the lumet web layer.
//
//   /auth /push /pushAsync /pushMultiUser /broadcast /isAlive /rejectUser
//
// Routes are a table from exact path to handler; any other path answers
// "Unrecognized document!". Each handler (but /pushMultiUser) first writes a
// line starting with its route name to standard output. /pushAsync,
// /pushMultiUser and /broadcast answer at once and deliver on a background
// task of their own. No route checks the access token /auth hands out.
//
// docHandler is safe from any number of request threads. The destructor
// waits for the background tasks still running.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "lumet/web/web.h"
#include "notifier/registry.h"

namespace notify {

// The notifier's per-HTTP-session object: holds nothing.
class session : public lumet::web::CustomSession {
 public:
  void Release() override {}
};

class webDoc {
 public:
  webDoc(notifier& registry, std::string accessToken);
  ~webDoc();
  webDoc(const webDoc&) = delete;
  webDoc& operator=(const webDoc&) = delete;

  void docHandler(const std::string& path, lumet::web::Param& p, lumet::web::Session& s);

  void auth(lumet::web::Param& p);
  void push(lumet::web::Param& p);
  void pushAsync(lumet::web::Param& p);
  void pushMultiUser(lumet::web::Param& p);
  void broadcast(lumet::web::Param& p);
  void isAlive(lumet::web::Param& p);
  void rejectUser(lumet::web::Param& p);
  void unknownDocs(lumet::web::Param& p);

  void pushAsyncDo(const std::string& domain, const std::string& userId,
                   const std::string& message);
  void pushMultiUserDo(const std::string& domain, const std::string& users,
                       const std::string& message);
  void broadcastDo(const std::string& domain, const std::string& exceptUserId,
                   const std::string& message);

 private:
  // Runs fn on a background task of its own.
  void Background(std::function<void()> fn);

  notifier& registry_;
  const std::string accessToken_;

  std::mutex tasksMu_;  // guards tasks_
  std::condition_variable tasksCv_;
  int tasks_ = 0;
};

}  // namespace notify
