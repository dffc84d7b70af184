// The bounds of a client session's tables, met through the transactions over
// real sockets.
#include "orvoserver/files_rw_testing.h"

namespace orvo {
namespace {

using testing::kRw;
using testing::OpenArgs;

class SessionBounds : public testing::FilesRW {};

// Past the session's largest number of handles an open is refused with the
// open's failure text; closing a handle makes room again.
TEST_F(SessionBounds, HandlesPastTheBoundAreRefused) {
  f.server.hq.setLimitsForTest(2, 100);
  Put("/old.txt", "x");
  testing::Answer first = O101("/a.txt", kRw);
  ASSERT_TRUE(first.ok) << first.text;
  ASSERT_TRUE(O101("/old.txt", kRw, {.existOnly = true}).ok);
  struct Case {
    const char* path;
    OpenArgs args;
    std::string text;
  };
  const Case cases[] = {
      {"/b.txt", {}, "Create a file '" + SP("/b.txt") + "' has been failed"},
      {"/old.txt", {.existOnly = true}, "Create a file '" + SP("/old.txt") + "' has been failed"},
      {"/dir", {.directory = true}, "Create a directory '" + SP("/dir") + "' has been failed"},
  };
  for (const auto& c : cases) {
    testing::Answer a = O101(c.path, kRw, c.args);
    EXPECT_FALSE(a.ok) << c.path;
    EXPECT_EQ(a.text, c.text);
  }
  ASSERT_TRUE(C201(first.handle).ok);
  testing::Answer again = O101("/b.txt", kRw);
  EXPECT_TRUE(again.ok) << again.text;
}

}  // namespace
}  // namespace orvo
