/*
 * Records events in the event_log table and sends a notification mail for them from one background
 * thread. addEventLog queues the mail and writes the row on the caller's thread; mailWorker takes
 * the queue in order and hands each entry to sendNotimail, which reports the result through
 * addEventLog again. The queue and the busy_ and stopping_ flags are shared under tasksMutex_,
 * which is released while a mail is being sent.
 */
#include "orvoserver/events.h"

#include <thread>
#include <utility>

#include "lumet/log.h"
#include "orvoserver/server.h"
#include "sendmail/notimail.h"

namespace orvo {

using lumet::Status;

namespace {

// Compact, keys in alphabetical order (the json object is ordered); bytes
// that are not UTF-8 become U+FFFD instead of failing the event.
std::string DetailJSON(const EventDetail& detail) {
  // A null value would dump as "null"; the row gets an empty object instead.
  if (detail.is_null()) return "{}";
  return detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A list of texts as the log lines print it: "[a b]".
std::string TextList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

}  // namespace

// Members are initialised in declaration order and the thread starts at once, so worker_ must be
// declared after everything mailWorker uses.
EventLog::EventLog(Server& server, EventLogOptions options)
    : server_(server), options_(std::move(options)), worker_([this] { mailWorker(); }) {}

// Blocks until the queue is drained, including mails queued by the worker's own result events. The
// server must outlive this object.
EventLog::~EventLog() {
  {
    std::lock_guard lk(tasksMutex_);
    stopping_ = true;
  }
  work_.notify_all();
  worker_.join();
}

bool EventLog::WaitMailTasks(std::chrono::milliseconds timeout) {
  std::unique_lock lk(tasksMutex_);
  // busy_ covers the mail already taken off the queue but not yet sent. Returns false on timeout.
  return tasksDone_.wait_for(lk, timeout, [this] { return queue_.empty() && !busy_; });
}

void EventLog::enqueueMail(MailStep step) {
  std::unique_lock lk(tasksMutex_);
  if (queue_.size() >= options_.mailQueueCapacity) {
    size_t waiting = queue_.size();
    // Unlocked first, so that logging does not hold up other callers. Only the mail is lost:
    // addEventLog still writes the row.
    lk.unlock();
    lumet::Warn("mail queue is full ({} mails wait), the mail of event {} is dropped", waiting,
                step.code);
    return;
  }
  queue_.push_back(std::move(step));
  lk.unlock();
  work_.notify_one();
}

void EventLog::mailWorker() {
  std::unique_lock lk(tasksMutex_);
  for (;;) {
    work_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to send
    MailStep step = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lk.unlock();
    try {
      // The code is copied, not moved, because the handler below still prints it.
      sendNotimail(std::move(step.userID), std::move(step.address), step.code,
                   std::move(step.detail));
    } catch (const std::exception& e) {  // one bad mail must not end the worker
      lumet::Error("fail to send noti mail of event {}, {}", step.code, e.what());
    }
    lk.lock();
    busy_ = false;
    if (queue_.empty()) tasksDone_.notify_all();
  }
}

Status EventLog::addEventLog(const std::string& userID, const std::string& address,
                             const std::string& code, const EventDetail& detail, int32_t time) {
  // Queued before the insert, so a failing database write does not hold the mail back.
  enqueueMail({userID, address, code, detail});

  std::string desc = DetailJSON(detail);
  // Zero stands for the current time; other values are taken as Unix seconds.
  int64_t seconds = time == 0 ? server_.clock->UnixSeconds() : time;
  Status st;
  if (!server_.db) {
    st = Status::Errorf("fail to write event log, type:{} desc:{}, no database", code, desc);
  } else {
    auto r = server_.db->Exec(
        "INSERT INTO event_log (userid, ip, el_type, el_desc, regdate) VALUES (?, ?, ?, ?, ?)",
        {userID, address, code, desc,
         lumet::xsql::TimePoint{std::chrono::seconds(seconds)}});
    if (!r.ok())
      st = Status::Errorf("fail to write event log, type:{} desc:{}, {}", code, desc,
                          r.message());
  }
  if (!st.ok()) {
    lumet::Error("{}", st.message());
    return st;
  }
  lumet::Info("Event log added, type:{} desc:{}\n", code, desc);
  return st;
}

void EventLog::sendNotimail(std::string userID, std::string address, std::string code,
                            EventDetail detail) {
  if (!server_.db) return;
  sendmail::NotimailOptions opts;
  opts.templatePath = options_.templatePath;
  opts.caFile = options_.caFile;
  opts.defaultHost =
      server_.cfg.mail.default_smtp_host.empty() ? "localhost" : server_.cfg.mail.default_smtp_host;
  KeySource* keys = server_.keys;
  sendmail::Decrypter decrypt = [keys](std::string_view c) -> lumet::Result<std::string> {
    if (!keys) return Status::Error("no key source");
    return keys->Decrypt(c);
  };

  auto r = sendmail::SendNotimail(*server_.db, decrypt, opts, code, detail);
  if (r.ok()) {
    if (!r->sent) return;
    lumet::Info("send noti mail is done, server:{} from:{} to:{}\n", r->server, r->from,
                TextList(r->to));
    // The result event queues a mail of its own. Without this test, each mail sent for a 153 would
    // log another 153 and so on without end; the 306 test below does the same for failures.
    if (code != "153") (void)addEventLog(userID, address, "153", {{"EVENT_CODE", code}});
    return;
  }
  lumet::Error("fail to send noti mail, {}\n", r.message());
  if (code != "306") (void)addEventLog(userID, address, "306", {{"ERROR_CODE", r.message()}});
}

}  // namespace orvo
