#include "orvoserver/framereader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "orvoserver/test_server.h"

namespace orvo {
namespace {

using testing::Frame;

// A FrameReader on one end of a socket pair; the test writes the other end.
struct Pair {
  Pair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    conn = std::make_unique<Conn>(fds[0], nullptr, std::chrono::seconds(600));
    reader = std::make_unique<FrameReader>(*conn, clock);
  }
  ~Pair() { ::close(fds[1]); }
  void Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }

  lumet::FakeClock clock = lumet::FakeClock::AtUnix(1000);
  int fds[2] = {-1, -1};
  std::unique_ptr<Conn> conn;
  std::unique_ptr<FrameReader> reader;
};

// A header alone reserves nothing: the buffer holds what came, and a frame
// whose rest does not come in time is given up with that much held.
TEST(FrameReader, BufferFollowsTheBytesNotTheDeclaredSize) {
  Pair p;
  p.Write(Frame(1100000, "W101", std::string(100, 'x')));
  std::string err;
  ASSERT_TRUE(p.reader->Fill(4, err)) << err;
  EXPECT_EQ(p.reader->held().size(), 108u);
  p.clock.Advance(std::chrono::seconds(601));
  EXPECT_FALSE(p.reader->Fill(1100000, err));
  EXPECT_EQ(err, "i/o timeout");
  EXPECT_EQ(p.reader->held().size(), 108u);
  EXPECT_LE(p.reader->capacity(), 4096u);
}

// Large frames arrive whole, back to back; bytes past a frame wait for the
// next one.
TEST(FrameReader, FramesArriveWholeAndInOrder) {
  Pair p;
  const std::string big = Frame(1100000, "W101", std::string(1100000 - 8, 'b'));
  const std::string small = Frame(8, "S000");
  std::thread writer([&] { p.Write(big + small + big); });
  std::string err;
  for (const std::string* want : {&big, &small, &big}) {
    ASSERT_TRUE(p.reader->Fill(4, err)) << err;
    uint32_t size = getU32(p.reader->held().data());
    ASSERT_EQ(size, want->size());
    ASSERT_TRUE(p.reader->Fill(size, err)) << err;
    EXPECT_EQ(p.reader->Take(size), *want);
  }
  EXPECT_EQ(p.reader->held().size(), 0u);
  EXPECT_LE(p.reader->capacity(), 1100000u);
  writer.join();
  ::close(p.fds[1]);
  p.fds[1] = -1;
  EXPECT_FALSE(p.reader->Fill(4, err));
  EXPECT_EQ(err, "EOF");
}

// TakeFrame reads each body into the one packet the connection keeps: frames
// back to back, large and small, with the next frame's bytes already held,
// come out whole; the packet's buffer only grows, so the large body after a
// small one needs no new buffer.
TEST(FrameReader, TakeFrameFillsTheKeptPacket) {
  Pair p;
  const std::string big(1100000 - 8, 'b'), small = "tiny body";
  std::string wire;
  for (const std::string* body : {&big, &small, &big})
    wire += Frame(static_cast<uint32_t>(body->size() + 8), "W101", *body);
  std::thread writer([&] { p.Write(wire); });
  packet kept;
  std::string err;
  for (const std::string* body : {&big, &small, &big}) {
    ASSERT_TRUE(p.reader->Fill(8, err)) << err;
    size_t got = 0;
    ASSERT_TRUE(p.reader->TakeFrame(static_cast<uint32_t>(body->size() + 8), kept, got, err)) << err;
    EXPECT_EQ(got, body->size() + 8);
    EXPECT_EQ(kept.code, "W101");
    EXPECT_EQ(kept.size, body->size() + 8);
    EXPECT_EQ(kept.cp, 0u);
    EXPECT_TRUE(kept.body() == *body);
    EXPECT_GE(kept.data.size(), big.size());
  }
  writer.join();
  EXPECT_EQ(p.reader->held().size(), 0u);
  EXPECT_LE(p.reader->capacity(), 4096u);
}

// A body cut short is given up with the count of the frame's bytes that came,
// at the end of the stream and past the frame's deadline alike.
TEST(FrameReader, TakeFrameReportsWhatCameOfACutFrame) {
  struct Case {
    const char* name;
    bool close;  // else the clock passes the deadline
    const char* err;
  };
  for (const Case& c : {Case{"end of stream", true, "EOF"}, Case{"deadline", false, "i/o timeout"}}) {
    Pair p;
    p.Write(Frame(5000, "W101", std::string(100, 'x')));
    std::string err;
    ASSERT_TRUE(p.reader->Fill(8, err)) << err;
    if (c.close) {
      ::close(p.fds[1]);
      p.fds[1] = -1;
    } else {
      p.clock.Advance(std::chrono::seconds(601));
    }
    packet kept;
    size_t got = 0;
    EXPECT_FALSE(p.reader->TakeFrame(5000, kept, got, err)) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(got, 108u) << c.name;
  }
}

}  // namespace
}  // namespace orvo
