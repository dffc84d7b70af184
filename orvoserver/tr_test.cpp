/*
 * Tests how a request frame becomes a transaction and how that transaction answers. A frame goes
 * to trcreate with a session, which yields a transaction or a refusal text. The transaction then
 * runs through setVars, reading the request, process and setRes, and client::Reply parses the
 * result. setVars comes first because it binds the fields the later steps read and write. A fake
 * clock drives the idle timeout, and the log text is searched for what must or must not appear.
 */
#include "orvoserver/tr.h"

#include <gtest/gtest.h>

#include <cstring>

#include "orvoserver/test_server.h"
#include "orvoserver/trtable.h"

namespace orvo {
namespace {

using testing::Frame;
using testing::LoggedText;
using testing::TestLogDir;

class TrCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    TestLogDir();
    server.clock = &clock;
  }
  std::unique_ptr<session> NewSession(const std::string& client) {
    auto s = std::make_unique<session>(server);
    s->Init("127.0.0.1:10080", client);
    return s;
  }
  // Declared before server so that it is destroyed after it; the server holds a pointer to this
  // clock.
  lumet::FakeClock clock = lumet::FakeClock::AtUnix(1700000000);
  Server server;
};

TEST_F(TrCreate, Admission) {
  struct Case {
    const char* name;
    std::string client;
    std::string sessionID;
    std::string code;
    std::string refusal;  // empty: a transaction is made
  };
  const Case cases[] = {
      {"unlisted code, logged in", "10.0.0.9:4000", "7", "ZZZZ",
       "The TR 'ZZZZ' not allowed to processing in the Box Orvo mode"},
      {"admitted code without a type", "10.0.0.9:4000", "", "RCID", "Unrecognized TR code RCID"},
      {"session code from a remote client without session", "10.0.0.9:4000", "", "R101",
       "The TR 'R101' not allowed, login first"},
      {"session code from 127.0.0.1 passes admission", "127.0.0.1:4000", "", "LP01",
       "Unrecognized TR code LP01"},
      {"session code with a session ID passes admission", "10.0.0.9:4000", "3", "C901", ""},
      {"before-session code", "10.0.0.9:4000", "", "S000", ""},
      {"127.0.0.10 is not local", "127.0.0.10:4000", "", "W101",
       "The TR 'W101' not allowed, login first"},
  };
  for (const auto& c : cases) {
    auto sp = NewSession(c.client);
    session& s = *sp;
    s.sessionID = c.sessionID;
    auto t = trcreate(Frame(8, c.code), s);
    if (c.refusal.empty()) {
      // C901 gets its type with the database; until then admission is what counts.
      if (!t.ok()) {
        EXPECT_EQ(t.message(), "Unrecognized TR code " + c.code) << c.name;
      }
    } else {
      ASSERT_FALSE(t.ok()) << c.name;
      EXPECT_EQ(t.message(), c.refusal) << c.name;
    }
  }
}

TEST_F(TrCreate, ShortFramesAreRefused) {
  auto sp = NewSession("127.0.0.1:1");
  session& s = *sp;
  // The last frame announces 8 bytes but holds 7. Its size is passed explicitly because the
  // literal starts with zero bytes, where a plain conversion would stop.
  for (std::string f : {std::string(), Frame(5, "S"), Frame(7, "S00"), Frame(0, "S000"),
                        std::string("\0\0\0\x08S00", 7)}) {
    auto t = trcreate(f, s);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.message(), "Can't recognized packet");
  }
}

TEST_F(TrCreate, EveryAdmittedCodeIsInTheTable) {
  const char* admitted =
      "ACCS AE01 C101 C102 C201 C901 CHMD CHOW D101 F101 F102 F103 G101 G102 G103 GSK1 HL01 "
      "I101 L100 L102 L901 L902 LP01 LP02 M101 MAC5 MAFF MFF1 MGSS MIAF MIFF MMF1 MRFF MSFF "
      "MSMM MSNW MSRW MSSC MSSM O101 PF01 PF02 PF03 PF04 PTSW PW00 R101 R901 R902 R903 R904 "
      "R905 RA00 RB01 RCID RL01 S000 S001 S102 S103 SCMM SL01 TA01 TRCT USCP UTIM W101";
  // The blanks at both ends let the search for " code " find the first and last entries too.
  const std::string before = " AE01 GSK1 L100 L901 MAC5 MGSS MSMM RCID S000 S001 SCMM TA01 ";
  std::istringstream in(admitted);
  std::string code;
  while (in >> code) {
    const TrCode* row = FindTrCode(code);
    // Must be an ASSERT, since the next line dereferences row.
    ASSERT_NE(row, nullptr) << code;
    EXPECT_EQ(row->beforeSession, before.find(" " + code + " ") != std::string::npos) << code;
  }
  EXPECT_EQ(FindTrCode("ZZZZ"), nullptr);
  EXPECT_EQ(FindTrCode("s000"), nullptr);
}

TEST_F(TrCreate, IdleTimeout) {
  server.tr_session_timeout = 60;
  struct Case {
    const char* name;
    int idleSeconds;
    bool timedOut;
  };
  const Case cases[] = {{"exactly the timeout is served", 60, false},
                        {"one second more times out", 61, true}};
  for (const auto& c : cases) {
    auto sp = NewSession("10.0.0.9:4000");
    session& s = *sp;
    s.userID = "alice";
    // A real registration, so that the check after the timeout can show that the registry dropped
    // it.
    s.sessionID = server.hq.hqRegisterClientSession("alice", s.clientAddress, "m", "");
    clock.SetUnix(1700000000);
    // This request sets lastTime, from which the idle time of the next one is measured.
    ASSERT_TRUE(trcreate(Frame(8, "S000"), s).ok());
    EXPECT_EQ(s.lastTime, 1700000000);
    clock.SetUnix(1700000000 + c.idleSeconds);
    auto t = trcreate(Frame(8, "S000"), s);
    // A timeout is no refusal by trcreate: it still hands out a transaction, whose reply then
    // carries "session timeout".
    ASSERT_TRUE(t.ok()) << c.name;
    tr& x = **t;
    x.init(s);
    x.setVars();
    x.setReq();
    ASSERT_TRUE(x.process(s));
    client::Reply r(x.setRes());
    if (c.timedOut) {
      EXPECT_FALSE(r.Result()) << c.name;
      EXPECT_EQ(r.ResultText(), "session timeout") << c.name;
      // The registry forgot the session, and lastTime stays, so the next
      // request meets the same answer.
      EXPECT_FALSE(server.hq.hqSessionValidateCheck(s.sessionID, "alice", "10.0.0.9").first);
      EXPECT_EQ(s.lastTime, 1700000000);
      // Idle time is now 62 seconds, counted from the unchanged lastTime. Had the refused request
      // moved lastTime, it would be 1 second and this request would be served.
      clock.Advance(std::chrono::seconds(1));
      auto again = trcreate(Frame(8, "S000"), s);
      ASSERT_TRUE(again.ok());
      (*again)->setVars();
      (*again)->process(s);
      client::Reply r2((*again)->setRes());
      EXPECT_FALSE(r2.Result());
      EXPECT_EQ(r2.ResultText(), "session timeout");
    } else {
      EXPECT_TRUE(r.Result()) << c.name;
      EXPECT_EQ(s.lastTime, 1700000000 + c.idleSeconds);
    }
  }
  EXPECT_NE(LoggedText().find("session timeout, cmd=S000, sessionID="), std::string::npos);
}

TEST_F(TrCreate, NoTimeoutWithoutSessionIDOrWhenSwitchedOff) {
  // 0 and -5 switch the timeout off for a session with an ID; with 60 it is on, but the session
  // has no ID. The gap of 99000 seconds below would otherwise be far too long.
  for (int64_t timeout : {0, -5, 60}) {
    server.tr_session_timeout = timeout;
    auto sp = NewSession("127.0.0.1:4000");
    session& s = *sp;
    if (timeout != 60) s.sessionID = "9";
    clock.SetUnix(1000);
    ASSERT_TRUE(trcreate(Frame(8, "S000"), s).ok());
    clock.SetUnix(100000);
    auto t = trcreate(Frame(8, "S000"), s);
    ASSERT_TRUE(t.ok());
    (*t)->setVars();
    (*t)->process(s);
    EXPECT_TRUE(client::Reply((*t)->setRes()).Result()) << timeout;
  }
}

// A request with a user name, a secret and a number, to check the trace.
class trProbe : public sessionbase {
 public:
  varText user, password;
  varInt32 n;
  varBytes blob;
  void setVars() override {
    password.markSecret();
    request(user, password, n, blob);
    reply();
  }
  bool process(session&) override { return succeed(); }
};

TEST_F(TrCreate, TraceLinesMaskSecretsAndNeverShowBytes) {
  trProbe t;
  t.setVars();
  client::Request req;
  req.Text("bob").Text("hunter2").Int32(-7).Bytes("secret bytes");
  // Only the body is put in, without the frame's length and code, as setReq reads the fields from
  // the start of pkt.
  t.pkt = req.body();
  t.setReq();
  // Bytes appear by their count alone: "secret bytes" has 12.
  EXPECT_EQ(t.getReqAsString(), "TEXT:bob,TEXT:****,LONG:-7,BYTES:12");
  EXPECT_EQ(LoggedText().find("hunter2"), std::string::npos);
  EXPECT_NE(LoggedText().find("REQ: TEXT:bob,TEXT:****,LONG:-7,BYTES:12"), std::string::npos);
  trProbe empty;
  EXPECT_EQ(empty.getResAsString(), "");
}

// A reply whose bytes were read in place before the fields in front of them
// were known: whatever the reply text turns out to be, the bytes come out
// whole behind it, with the fields after them.
class trPlaced : public sessionbase {
 public:
  varBytes buffer;
  varInt32 count;
  void setVars() override {
    request();
    reply(buffer, count);
  }
  bool process(session&) override { return succeed(); }
};

TEST_F(TrCreate, BytesReadInPlaceSurviveAnyReplyText) {
  struct Case {
    const char* name;
    size_t bytes;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"success", 70000, true, "success"},
      {"longer text", 70000, true, std::string(300, 't')},
      {"shorter text", 5000, true, "ok"},
      {"empty read", 0, true, "success"},
      {"failure after the room was taken", 0, false, std::string(2000, 'f')},
  };
  for (const Case& c : cases) {
    trPlaced t;
    t.setVars();
    t.pkt.append(std::string(100, 'q'));  // a request body still in the packet
    std::string want(c.bytes, '\0');
    // As 7 is odd, the pattern takes all 256 byte values before it repeats, so bytes shifted by
    // fewer than 256 places would not compare equal.
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>(i * 7 + 1);
    // Takes room for up to 1 MiB while result and text are still unset; they are filled in only
    // after the bytes are in place.
    char* room = t.placeReply(t.buffer, 1 << 20);
    std::memcpy(room, want.data(), want.size());
    // States how much of the room was really used, so that count follows directly behind the
    // bytes.
    t.buffer.placed(want.size());
    t.count.v = 12345;
    t.result.set(c.ok);
    t.resultText.v = c.text;
    client::Reply r(t.setRes());
    EXPECT_EQ(r.Result(), c.ok) << c.name;
    EXPECT_EQ(r.ResultText(), c.text) << c.name;
    EXPECT_TRUE(r.Bytes() == want) << c.name;
    EXPECT_EQ(r.Int32(), 12345) << c.name;
    // For the first row this is 2 + 1 + 2 + 7 + 4 + 70000 + 4 = 70020. The exact total shows that
    // neither unused room nor the old request's 100 bytes end up in the reply.
    EXPECT_EQ(r.raw().dataSize, 2 + 1 + 2 + c.text.size() + 4 + c.bytes + 4)
        << c.name;
  }
}

TEST_F(TrCreate, FailRepliesAndLogs) {
  trProbe t;
  t.setVars();
  auto sp = NewSession("10.1.1.1:9");
  session& s = *sp;
  s.userID = "carol";
  // failWarn returns true although the request failed: the refusal travels in the reply, so
  // process can return this value directly.
  EXPECT_TRUE(t.failWarn(s, "can't do {} now", "that"));
  client::Reply r(t.setRes());
  EXPECT_FALSE(r.Result());
  EXPECT_EQ(r.ResultText(), "can't do that now");
  std::string log = LoggedText();
  EXPECT_NE(log.find("WARN:"), std::string::npos);
  EXPECT_NE(log.find("[10.1.1.1:9] User[carol:] can't do that now"), std::string::npos);
  EXPECT_NE(log.find("User[carol]: can't do that now"), std::string::npos);
  EXPECT_NE(log.find("result:false resultText:can't do that now"), std::string::npos);
}

}  // namespace
}  // namespace orvo
