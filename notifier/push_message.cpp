/*
 * Turns a code and a text into the bytes of a frame, and splits a client's session line at its
 * first colon into domain, channel and user ID.
 */
#include "notifier/push_message.h"

#include <fmt/format.h>

namespace notify {

std::string pushMessage::toString() const {
  // Appended rather than formatted: texts may be megabytes.
  std::string frame = fmt::format("{:04d}:{:03d}:", text.size() + 5, code);
  frame.reserve(frame.size() + text.size());
  frame += text;
  return frame;
}

void pushUser::set(std::string_view line) {
  // Cleared first, so a reused object keeps nothing of an earlier line when this returns early.
  domain.clear();
  channelID.clear();
  userID.clear();
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  domain = std::string(line.substr(0, colon));
  std::string_view rest = line.substr(colon + 1);
  if (!rest.empty() && rest.front() == '(') {
    if (size_t close = rest.find(')'); close != std::string_view::npos) {
      channelID = std::string(rest.substr(1, close - 1));
      userID = std::string(rest.substr(close + 1));
      return;
    }
  }
  userID = std::string(rest);
}

}  // namespace notify
