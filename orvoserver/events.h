// Audit events: rows of event_log, each optionally mailed to administrators.
//
// Events is the seam every part of the server raises events through; the
// server holds one (Server::events). addEventLog stores the event and starts
// the mail step as a separate task; the caller never waits for mail.
// Implementations are safe to call from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "lumet/status.h"

namespace orvo {

// The detail of an event: a JSON object whose values are texts, integers or
// lists of texts.
using EventDetail = nlohmann::json;

// The identity the server records for events it raises about itself.
inline constexpr const char* kServerEventUser = "orvoserver";
inline constexpr const char* kServerEventAddress = "127.0.0.1";

class Events {
 public:
  virtual ~Events() = default;
  // Stores the event (time: Unix seconds, 0 for now) and starts its mail
  // step. Errors: "fail to write event log, type:<code> desc:<json>, <cause>".
  virtual lumet::Status addEventLog(const std::string& userID, const std::string& address,
                                    const std::string& code, const EventDetail& detail,
                                    int32_t time = 0) = 0;

  // An event under the server's own identity; the result is ignored, as the
  // server's own callers do.
  void raiseServerEvent(const std::string& code, const EventDetail& detail) {
    (void)addEventLog(kServerEventUser, kServerEventAddress, code, detail);
  }
};

// Discards events (servers without a database, unit tests of other parts).
class NoEvents : public Events {
 public:
  lumet::Status addEventLog(const std::string&, const std::string&, const std::string&,
                            const EventDetail&, int32_t) override {
    return lumet::Status::OK();
  }
};

struct Server;

struct EventLogOptions {
  // The mail page template, relative to the working directory.
  std::string templatePath = "ts-orvo-2-event-email-template.html";
  // Trust anchors for the SMTP server's certificate; empty: the system's.
  std::string caFile;
  // Mail steps waiting for the mail worker; when that many wait, the mail
  // step of a new event is dropped (the event itself is stored).
  size_t mailQueueCapacity = 1000;
};

// The server's events: rows of event_log in Server::db, each followed by its
// mail step, which one worker thread takes from a bounded queue (reading the
// mail settings from global_props, the SMTP password through Server::keys
// and the default SMTP host from Server::cfg.mail). A sent mail raises
// "153", a failed one "306", under the event's user and address. The server
// must outlive the object; destroying it lets the worker finish the queue.
class EventLog : public Events {
 public:
  explicit EventLog(Server& server, EventLogOptions options = {});
  ~EventLog() override;
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  lumet::Status addEventLog(const std::string& userID, const std::string& address,
                            const std::string& code, const EventDetail& detail,
                            int32_t time = 0) override;

  // Waits until the mail queue is empty and the worker idle, including the
  // mail steps of the events the worker raises; false when the time-out
  // comes first.
  bool WaitMailTasks(std::chrono::milliseconds timeout);

 private:
  struct MailStep {
    std::string userID, address, code;
    EventDetail detail;
  };
  void enqueueMail(MailStep step);
  void mailWorker();
  void sendNotimail(std::string userID, std::string address, std::string code,
                    EventDetail detail);

  Server& server_;
  EventLogOptions options_;
  std::mutex tasksMutex_;  // guards queue_, busy_ and stopping_
  std::condition_variable tasksDone_;
  std::condition_variable work_;
  std::deque<MailStep> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace orvo
