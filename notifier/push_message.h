// Push frames and the session line of the push protocol.
//
// A frame is "<length>:<code>:<text>": length = 5 + bytes of text, decimal,
// zero-padded to at least 4 digits; code zero-padded to 3 digits; text raw.
// The session line is "domain:userID" or "domain:(channelID)userID".
// Plain values; no shared state.
#pragma once

#include <string>
#include <string_view>

namespace notify {

constexpr int kCodeHeartbeat = 0;
constexpr int kCodeMessage = 1;
constexpr int kCodeAccepted = 2;

struct pushMessage {
  int code = 0;
  std::string text;

  std::string toString() const;
};

struct pushUser {
  std::string domain;
  std::string channelID;
  std::string userID;

  // Fills the fields from a session line. Without ":" domain and userID are
  // empty; "(" without ")" belongs to the user ID; "()" means no channel.
  void set(std::string_view line);
};

}  // namespace notify
