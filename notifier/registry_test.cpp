// The push protocol, registry and delivery over real loopback sockets.
#include "notifier/registry.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <future>
#include <thread>

#include "notifier/listener.h"
#include "notifier/test_client.h"
#include "testsupport/secrets.h"

namespace notify {
namespace {

using namespace std::chrono_literals;

const std::string kAccepted = "0023:002:true: auth ignored";
const std::string kBeat = "0006:000:!";

pushMessage Msg(const std::string& text) { return pushMessage{kCodeMessage, text}; }
pushUser U(const std::string& domain, const std::string& user) { return {domain, "", user}; }

class PushTest : public ::testing::Test {
 protected:
  void Start(notifier::Options opts = {}, headerLimits limits = {}, bool heartbeat = false) {
    reg_ = std::make_unique<notifier>(opts);
    if (heartbeat) reg_->startHeartbeat();
    lis_ = std::make_unique<pushListener>(*reg_, limits);
    auto port = lis_->Listen(0);
    ASSERT_TRUE(port.ok()) << port.message();
    port_ = *port;
    serve_ = std::thread([this] { lis_->Serve(); });
  }
  void TearDown() override {
    if (lis_) {
      lis_->Stop();
      serve_.join();
      lis_.reset();
    }
    reg_.reset();
  }

  // A registered client: header sent and acceptance frame received.
  std::unique_ptr<PushClient> Join(const std::string& header) {
    auto c = std::make_unique<PushClient>(port_);
    EXPECT_TRUE(c->Send(header));
    EXPECT_EQ(c->ReadFrame(), kAccepted) << header;
    return c;
  }
  std::unique_ptr<PushClient> Join1(const std::string& line) { return Join(line + "\n\n"); }

  // Waits until the registry answers isAlive as wanted (the header task runs
  // on its own).
  bool AliveBecomes(const pushUser& u, bool want) {
    for (int i = 0; i < 2000; ++i) {
      if (reg_->isAlive(u) == want) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::unique_ptr<notifier> reg_;
  std::unique_ptr<pushListener> lis_;
  std::thread serve_;
  int port_ = 0;
};

TEST_F(PushTest, SessionLines) {
  Start();
  const std::string kPushCredential = "push-credential-5e1f0c";
  testsupport::NoteSecret(kPushCredential, "push-header");
  struct Case {
    const char* name;
    std::string header;
    bool accepted;
    pushUser who;  // checked with isAlive when accepted
  };
  const Case cases[] = {
      {"plain", "acme:alice\n\n", true, U("acme", "alice")},
      {"channel with CR LF", "acme:(phone)bob\r\n\r\n", true, U("acme", "bob")},
      {"NUL and CR dropped anywhere", std::string("ac\0me:ca\rrol\n\n", 15), true,
       U("acme", "carol")},
      {"unclosed parenthesis is part of the user", "acme:(phone\n\n", true, U("acme", "(phone")},
      {"second colon is part of the user", "acme:a:b\n\n", true, U("acme", "a:b")},
      {"further header lines are ignored", "acme:dave\nx-info: 1\nmore\n\n", true,
       U("acme", "dave")},
      {"a credential line is kept, never shown", "acme:erin\nauthorization: Bearer " + kPushCredential + "\n\n",
       true, U("acme", "erin")},
      {"empty user", "acme:\n\n", false, {}},
      {"no colon", "acmealice\n\n", false, {}},
      {"empty domain", ":alice\n\n", false, {}},
      {"channel but no user", "acme:(phone)\n\n", false, {}},
      {"empty header", "\n", false, {}},
  };
  for (const auto& c : cases) {
    PushClient cl(port_);
    ASSERT_TRUE(cl.Send(c.header)) << c.name;
    if (c.accepted) {
      EXPECT_EQ(cl.ReadFrame(), kAccepted) << c.name;
      EXPECT_TRUE(reg_->isAlive(c.who)) << c.name;
    } else {
      EXPECT_TRUE(cl.ClosedByPeer()) << c.name << ": refused connections are closed";
    }
  }
  EXPECT_FALSE(reg_->isAlive(U("acme", "")));
  EXPECT_FALSE(reg_->isAlive(U("", "alice")));
}

TEST_F(PushTest, EndOfStreamEndsTheHeaderAndLosesAnUnfinishedLine) {
  Start();
  PushClient finished(port_);
  finished.Send("acme:alice\n");
  ::shutdown(finished.fd(), SHUT_WR);
  EXPECT_EQ(finished.ReadFrame(), kAccepted);
  EXPECT_TRUE(reg_->isAlive(U("acme", "alice")));

  PushClient unfinished(port_);
  unfinished.Send("acme:bob");
  ::shutdown(unfinished.fd(), SHUT_WR);
  EXPECT_TRUE(unfinished.ClosedByPeer());
  EXPECT_FALSE(reg_->isAlive(U("acme", "bob")));
}

TEST_F(PushTest, SameChannelReplacesAndNoChannelReplacesAll) {
  Start();
  auto phone1 = Join1("acme:(phone)alice");
  auto phone2 = Join1("acme:(phone)alice");
  EXPECT_TRUE(phone1->ClosedByPeer()) << "same channel key closes the earlier session";

  auto pc = Join1("acme:(pc)alice");
  ASSERT_TRUE(reg_->push(U("acme", "alice"), Msg("both")));
  EXPECT_EQ(phone2->ReadFrame(), "0009:001:both");
  EXPECT_EQ(pc->ReadFrame(), "0009:001:both");

  auto plain = Join1("acme:alice");
  EXPECT_TRUE(phone2->ClosedByPeer());
  EXPECT_TRUE(pc->ClosedByPeer());
  ASSERT_TRUE(reg_->push(U("acme", "alice"), Msg("only")));
  EXPECT_EQ(plain->ReadFrame(), "0009:001:only");

  // A channel session joins the one without channel ("@" is just a key).
  auto tablet = Join1("acme:(tablet)alice");
  ASSERT_TRUE(reg_->push(U("acme", "alice"), Msg("two")));
  EXPECT_EQ(plain->ReadFrame(), "0008:001:two");
  EXPECT_EQ(tablet->ReadFrame(), "0008:001:two");
}

TEST_F(PushTest, PushFramesAndFailures) {
  Start();
  auto alice = Join1("acme:alice");
  ASSERT_TRUE(reg_->push(U("acme", "alice"), Msg("hello")));
  EXPECT_EQ(alice->ReadFrame(), "0010:001:hello");

  const std::string big(9995, 'b');
  ASSERT_TRUE(reg_->push(U("acme", "alice"), Msg(big)));
  EXPECT_EQ(alice->ReadFrame(), "10000:001:" + big);

  EXPECT_FALSE(reg_->push(U("nowhere", "alice"), Msg("x")));
  EXPECT_FALSE(reg_->push(U("acme", "nobody"), Msg("x")));
  EXPECT_FALSE(reg_->push(U("acme", ""), Msg("x")));
}

TEST_F(PushTest, DeadConnectionIsFoundByTheNextWrite) {
  Start();
  auto alice = Join1("acme:alice");
  auto bob = Join1("acme:bob");
  alice->Abort();
  EXPECT_TRUE(reg_->isAlive(U("acme", "alice"))) << "nobody has written to it yet";

  // The push finds the dead session; the user stays, without sessions...
  EXPECT_FALSE(reg_->push(U("acme", "alice"), Msg("x")));
  EXPECT_TRUE(reg_->isAlive(U("acme", "alice")));
  // ...until the next push removes it.
  EXPECT_FALSE(reg_->push(U("acme", "alice"), Msg("x")));
  EXPECT_FALSE(reg_->isAlive(U("acme", "alice")));

  bob->Abort();
  reg_->broadcast(Msg("x"));  // a broadcast removes emptied users at once
  EXPECT_FALSE(reg_->isAlive(U("acme", "bob")));

  // The domain stays; a new session of it works as before.
  auto carol = Join1("acme:carol");
  ASSERT_TRUE(reg_->push(U("acme", "carol"), Msg("hi")));
  EXPECT_EQ(carol->ReadFrame(), "0007:001:hi");
}

TEST_F(PushTest, BroadcastLeavesOutTheExceptedUserInEveryDomain) {
  Start();
  auto aliceA = Join1("acme:alice");
  auto alicePhone = Join1("acme:(phone)alice");
  auto bobA = Join1("acme:bob");
  auto aliceB = Join1("beta:alice");
  auto carolB = Join1("beta:carol");

  reg_->broadcast(Msg("all but alice"), "alice");
  EXPECT_EQ(bobA->ReadFrame(), "0018:001:all but alice");
  EXPECT_EQ(carolB->ReadFrame(), "0018:001:all but alice");

  reg_->broadcastForDomain("beta", Msg("beta"));
  EXPECT_EQ(aliceB->ReadFrame(), "0009:001:beta");
  EXPECT_EQ(carolB->ReadFrame(), "0009:001:beta");

  reg_->broadcastForDomain("acme", Msg("acme"), "bob");
  reg_->broadcastForDomain("unknown", Msg("nothing"));
  reg_->broadcast(Msg("everyone"));
  // Alice's first frames prove she got nothing before.
  EXPECT_EQ(aliceA->ReadFrame(), "0009:001:acme");
  EXPECT_EQ(alicePhone->ReadFrame(), "0009:001:acme");
  EXPECT_EQ(aliceA->ReadFrame(), "0013:001:everyone");
  EXPECT_EQ(alicePhone->ReadFrame(), "0013:001:everyone");
  EXPECT_EQ(bobA->ReadFrame(), "0013:001:everyone");
  EXPECT_EQ(aliceB->ReadFrame(), "0013:001:everyone");
  EXPECT_EQ(carolB->ReadFrame(), "0013:001:everyone");
}

TEST_F(PushTest, RejectUserClosesAllItsSessions) {
  Start();
  auto phone = Join1("acme:(phone)alice");
  auto pc = Join1("acme:(pc)alice");
  auto bob = Join1("acme:bob");
  reg_->rejectUser("acme", "alice");
  EXPECT_TRUE(phone->ClosedByPeer());
  EXPECT_TRUE(pc->ClosedByPeer());
  EXPECT_FALSE(reg_->isAlive(U("acme", "alice")));
  EXPECT_TRUE(reg_->isAlive(U("acme", "bob")));
  reg_->rejectUser("nowhere", "bob");
  reg_->rejectUser("acme", "nobody");
  EXPECT_TRUE(reg_->isAlive(U("acme", "bob")));
}

TEST_F(PushTest, HeartbeatReachesEverySessionAndDropsDeadOnes) {
  Start({.heartbeatInterval = 50ms}, {}, /*heartbeat=*/true);
  auto alice = Join1("acme:(phone)alice");
  auto bob = Join1("beta:bob");
  auto carol = Join1("beta:carol");
  EXPECT_EQ(alice->ReadFrame(), kBeat);
  EXPECT_EQ(bob->ReadFrame(), kBeat);
  EXPECT_EQ(alice->ReadFrame(), kBeat) << "and again at the next interval";

  carol->Abort();
  EXPECT_TRUE(AliveBecomes(U("beta", "carol"), false));
  EXPECT_TRUE(reg_->isAlive(U("beta", "bob")));
  EXPECT_EQ(bob->ReadFrame(), kBeat);
}

TEST_F(PushTest, HeaderBounds) {
  Start({}, {.maxLineBytes = 4096, .maxLines = 32, .headerTimeout = 300ms});
  // At the bounds: a 4096-byte line (CR included) and 32 lines.
  auto longest = Join("acme:" + std::string(4090, 'u') + "\r\n\r\n");
  std::string lines = "acme:many\n";
  for (int i = 1; i < 32; ++i) lines += "info\n";
  auto many = Join(lines + "\n");
  EXPECT_TRUE(reg_->isAlive(U("acme", "many")));

  struct Case {
    const char* name;
    std::string bytes;
    const char* user;
  };
  const Case cases[] = {
      {"endless line", "acme:endless" + std::string(8000, 'x'), "endless"},
      {"line over 4096 bytes", "acme:over" + std::string(4088, 'x') + "\n\n", "over"},
      {"33 lines", lines + "info\n\n", "many2"},
      {"silent after the session line", "acme:silent\n", "silent"},
      {"silent from the start", "", "nobody"},
  };
  for (const auto& c : cases) {
    PushClient cl(port_);
    std::string bytes = c.bytes;
    if (std::string(c.name) == "33 lines") bytes.replace(0, 9, "acme:many2");
    ASSERT_TRUE(cl.Send(bytes) || bytes.empty()) << c.name;
    EXPECT_TRUE(cl.ClosedByPeer()) << c.name;
    EXPECT_FALSE(reg_->isAlive(U("acme", c.user))) << c.name;
  }
}

TEST_F(PushTest, StalledClientCostsOthersAtMostTheWriteTimeout) {
  Start({.writeTimeout = 300ms});
  auto stalled = std::make_unique<PushClient>(port_, /*rcvbuf=*/4096);
  ASSERT_TRUE(stalled->Hello("acme:stalled"));
  EXPECT_EQ(stalled->ReadFrame(), kAccepted);
  auto bob = Join1("acme:bob");

  // Far more than the socket buffers hold; the client never reads it.
  const std::string flood(8 << 20, 'f');
  auto t0 = std::chrono::steady_clock::now();
  auto stalledPush = std::async(std::launch::async,
                                [&] { return reg_->push(U("acme", "stalled"), Msg(flood)); });
  auto bobPush =
      std::async(std::launch::async, [&] { return reg_->push(U("acme", "bob"), Msg("on time")); });
  ASSERT_EQ(stalledPush.wait_for(30s), std::future_status::ready) << "the send never timed out";
  EXPECT_FALSE(stalledPush.get());
  ASSERT_EQ(bobPush.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(bobPush.get());
  EXPECT_EQ(bob->ReadFrame(), "0012:001:on time");
  // Loose: the 300 ms time-out, not the 5 s default or no bound at all.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);

  // The stalled session was dropped: the next push finds its user empty.
  EXPECT_FALSE(reg_->push(U("acme", "stalled"), Msg("x")));
  EXPECT_FALSE(reg_->isAlive(U("acme", "stalled")));
}

// 2000 peers stalled inside their header, 2000 idle ones and 200 registered
// readers that never read what is pushed to them do not keep another client
// from registering and getting its messages.
TEST_F(PushTest, CrowdsOfStalledPeersDoNotBlockOthers) {
  Start({.writeTimeout = 200ms});
  std::vector<std::unique_ptr<PushClient>> crowd;
  for (int i = 0; i < 2000; ++i) {
    crowd.push_back(std::make_unique<PushClient>(port_));
    ASSERT_TRUE(crowd.back()->connected()) << i;
    ASSERT_TRUE(crowd.back()->Send("acme:half" + std::to_string(i))) << i;
  }
  for (int i = 0; i < 2000; ++i) {
    crowd.push_back(std::make_unique<PushClient>(port_));
    ASSERT_TRUE(crowd.back()->connected()) << i;
  }
  std::vector<std::unique_ptr<PushClient>> deaf;
  for (int i = 0; i < 200; ++i) {
    deaf.push_back(std::make_unique<PushClient>(port_, /*rcvbuf=*/4096));
    ASSERT_TRUE(deaf.back()->Hello("acme:deaf" + std::to_string(i)));
    // The first one waits for the 4000 connections queued ahead of it to
    // get their tasks; a slow machine or a sanitizer build takes a while.
    ASSERT_EQ(deaf.back()->ReadFrame(120s), kAccepted) << i;
  }
  // Fill the readers' buffers on threads of their own while the others go on.
  const std::string flood(8 << 20, 'f');
  std::vector<std::future<bool>> floods;
  for (int i = 0; i < 200; i += 20)
    floods.push_back(std::async(std::launch::async, [&, i] {
      return reg_->push(U("acme", "deaf" + std::to_string(i)), Msg(flood));
    }));

  auto bob = Join1("acme:bob");
  EXPECT_TRUE(reg_->push(U("acme", "bob"), Msg("through")));
  EXPECT_EQ(bob->ReadFrame(), "0012:001:through");
  // Each flood ends, by the write time-out or by fitting the buffers.
  for (auto& f : floods) ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  crowd.clear();
  deaf.clear();
  auto carol = Join1("acme:carol");
  EXPECT_TRUE(reg_->push(U("acme", "carol"), Msg("after")));
  EXPECT_EQ(carol->ReadFrame(), "0010:001:after");
}

// Out of descriptors, accept fails; the listener must wait for descriptors to
// come back instead of ending the process.
TEST_F(PushTest, AcceptRidesOutRunningOutOfDescriptors) {
  Start();
  // A session served while descriptors are free: UndefinedBehaviorSanitizer
  // checks the dynamic type of each kind of object once, through a pipe,
  // which it cannot open later on.
  auto warm = Join1("acme:warm");
  // Both client sockets exist before the descriptors run out.
  PushClient first(port_, 0, /*connectNow=*/false);
  PushClient second(port_, 0, /*connectNow=*/false);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct Restore {
    rlimit r;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{old};
  int top = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) top = fd;
  }
  // Room for a few fillers even when no descriptor below `top` is free.
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(top + 1 + 4);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Fillers {
    std::vector<int> fds;
    ~Fillers() {
      for (int fd : fds) ::close(fd);
    }
  } fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.fds.push_back(fd);
  ASSERT_FALSE(fillers.fds.empty());

  // A listener already blocked in accept holds a descriptor for one more
  // connection; the one after that finds none.
  ASSERT_TRUE(first.Connect() && first.Hello("acme:first"));
  const bool firstIn = first.ReadFrame(300ms) == kAccepted;
  ASSERT_TRUE(second.Connect() && second.Hello("acme:second"));
  EXPECT_EQ(second.ReadFrame(300ms), "") << "accepted without a free descriptor?";

  for (int i = 0; i < 2; ++i) {  // descriptors come back
    ::close(fillers.fds.back());
    fillers.fds.pop_back();
  }
  if (!firstIn) {
    EXPECT_EQ(first.ReadFrame(), kAccepted);
  }
  EXPECT_EQ(second.ReadFrame(), kAccepted);
}

}  // namespace
}  // namespace notify
