#include "orvoserver/events.h"

#include <system_error>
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

EventLog::EventLog(Server& server, EventLogOptions options)
    : server_(server), options_(std::move(options)) {}

EventLog::~EventLog() {
  std::unique_lock lk(tasksMutex_);
  tasksDone_.wait(lk, [this] { return runningTasks_ == 0; });
}

bool EventLog::WaitMailTasks(std::chrono::milliseconds timeout) {
  std::unique_lock lk(tasksMutex_);
  return tasksDone_.wait_for(lk, timeout, [this] { return runningTasks_ == 0; });
}

Status EventLog::addEventLog(const std::string& userID, const std::string& address,
                             const std::string& code, const EventDetail& detail, int32_t time) {
  {
    std::lock_guard lk(tasksMutex_);
    ++runningTasks_;
  }
  try {
    std::thread([this, userID, address, code, detail] {
      sendNotimail(userID, address, code, detail);
      // Notified under the lock: once it is released the destructor may run.
      std::lock_guard lk(tasksMutex_);
      if (--runningTasks_ == 0) tasksDone_.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    lumet::Error("fail to start the mail task of event {}, {}", code, e.what());
    std::lock_guard lk(tasksMutex_);
    if (--runningTasks_ == 0) tasksDone_.notify_all();
  }

  std::string desc = DetailJSON(detail);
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
    if (code != "153") (void)addEventLog(userID, address, "153", {{"EVENT_CODE", code}});
    return;
  }
  lumet::Error("fail to send noti mail, {}\n", r.message());
  if (code != "306") (void)addEventLog(userID, address, "306", {{"ERROR_CODE", r.message()}});
}

}  // namespace orvo
