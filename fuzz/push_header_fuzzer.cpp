// The notifier's push header: lines read off a real socket with the
// listener's bounds, then the session line the registry reads from the first.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "notifier/listener.h"
#include "notifier/push_message.h"
#include "notifier/push_session.h"

// Plays a client that sends the input and then stops writing, and reads it back as header lines
// under the listener's limits. The first line kept then supplies the user ID for a message frame
// sent back over the same socket pair.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (fuzz::QuietLog(), true);
  (void)ready;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  size_t off = 0;
  while (off < size) {
    // One thread both writes and reads, so a blocking send on a full buffer would hang; the input
    // is cut there instead.
    ssize_t n = ::send(fds[1], data + off, size - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  const notify::headerLimits limits;
  auto s = notify::createPushSession(fds[0], std::chrono::seconds(1));
  s->reader.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  for (;;) {
    notify::headerLine h = notify::readLine(s->reader, limits.maxLineBytes);
    if (h.cutOff || !h.err.ok()) break;
    if (h.line.size() > limits.maxLineBytes) __builtin_trap();
    // Tested before the push, so infos never exceeds maxLines; the line that would pass it is read
    // and dropped.
    if (s->infos.size() >= limits.maxLines) break;
    s->infos.push_back(std::move(h.line));
  }
  if (!s->infos.empty()) {
    notify::pushUser pu;
    pu.set(s->infos.front());
    std::string frame = notify::pushMessage{notify::kCodeMessage, pu.userID}.toString();
    (void)s->send(frame);
  }
  ::close(fds[1]);
  return 0;
}
