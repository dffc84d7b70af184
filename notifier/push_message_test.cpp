/*
 * Pins the exact bytes of frames and the splitting of session lines, with edge cases for padding,
 * byte counts, empty texts and unmatched brackets.
 */
#include "notifier/push_message.h"

#include <gtest/gtest.h>

namespace notify {
namespace {

TEST(PushMessage, Frames) {
  EXPECT_EQ((pushMessage{kCodeHeartbeat, "!"}.toString()), "0006:000:!");
  EXPECT_EQ((pushMessage{kCodeAccepted, "true: auth ignored"}.toString()),
            "0023:002:true: auth ignored");
  EXPECT_EQ((pushMessage{kCodeMessage, "hello"}.toString()), "0010:001:hello");
  EXPECT_EQ((pushMessage{kCodeMessage, ""}.toString()), "0005:001:");
  // Length counts bytes, not characters.
  EXPECT_EQ((pushMessage{kCodeMessage, "\xed\x95\x9c"}.toString()), "0008:001:\xed\x95\x9c");
  // 9994 + 5 = 9999 is the largest length that fits four digits. One byte more makes 10000 and
  // widens the field, so the next check compares 11 characters instead of 10.
  EXPECT_EQ((pushMessage{kCodeMessage, std::string(9994, 'x')}.toString().substr(0, 10)),
            "9999:001:x");
  EXPECT_EQ((pushMessage{kCodeMessage, std::string(9995, 'x')}.toString().substr(0, 11)),
            "10000:001:x");
}

TEST(PushUser, SessionLine) {
  struct Case {
    const char* line;
    const char* domain;
    const char* channel;
    const char* user;
  };
  const Case cases[] = {
      {"acme:alice", "acme", "", "alice"},
      {"acme:(phone)alice", "acme", "phone", "alice"},
      {"acme:(phone", "acme", "", "(phone"},
      {"acme:()alice", "acme", "", "alice"},
      {"acme:(a)b)c", "acme", "a", "b)c"},
      {"acme:(phone)", "acme", "phone", ""},
      {"acme:", "acme", "", ""},
      {"acmealice", "", "", ""},
      {"acme:a:b", "acme", "", "a:b"},
      {":alice", "", "", "alice"},
      {"acme:x(phone)alice", "acme", "", "x(phone)alice"},
  };
  for (const auto& c : cases) {
    // Starts from stale values, so a field that set() left untouched would show, as with
    // "acmealice", where all three must end up empty.
    pushUser u{"old", "old", "old"};
    u.set(c.line);
    EXPECT_EQ(u.domain, c.domain) << c.line;
    EXPECT_EQ(u.channelID, c.channel) << c.line;
    EXPECT_EQ(u.userID, c.user) << c.line;
  }
}

}  // namespace
}  // namespace notify
