// Audit events: rows of event_log, each optionally mailed to administrators.
//
// Events is the seam every part of the server raises events through; the
// server holds one (Server::events). addEventLog stores the event and starts
// the mail step as a separate task; the caller never waits for mail.
// Implementations are safe to call from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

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

}  // namespace orvo
