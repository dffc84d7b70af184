/*
 * Runs the client's login calls against a real listener, account store and database, and checks
 * replies, event rows, failure counts and folders. The usual order is key exchange, login, session
 * registration, unregistration and logout, and several tests leave out or repeat a step to see it
 * refused. The fixture allows alice one device per loopback address, so a connection's address and
 * the device address it reports must belong together. Holds and session expiry follow the
 * fixture's adjustable clock, while the server's background work runs in real time and is polled
 * for.
 */
#include <gtest/gtest.h>

#include <thread>

#include "client/login.h"
#include "orvoserver/test_server.h"
#include "orvoserver/testing/fixtures.h"
#include "testsupport/secrets.h"

namespace orvo {
namespace {

using client::LoginOptions;
using testing::EventCodes;
using testing::EventDetails;

constexpr const char* kRemoteMac = "aa-bb-cc-00-00-02";
constexpr const char* kLocalMac = "aa-bb-cc-00-00-01";

int Count(const std::vector<std::string>& v, const std::string& x) {
  return static_cast<int>(std::count(v.begin(), v.end(), x));
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f.ok());
    // The process id keeps test runs going on at the same time out of each other's folders.
    root = std::filesystem::temp_directory_path() / ("orvo_login_" + std::to_string(::getpid()));
    f.server.cfg.server.service_path = (root / "T1").string();
    auto& db = f.db->db();
    alice = testing::AddUser(db, "alice", "alice-pw", "Alice Kim");
    remoteDevice = testing::AddDevice(db, "127.0.0.2", kRemoteMac);
    localDevice = testing::AddDevice(db, "127.0.0.1", kLocalMac);
    testing::AllowDevice(db, alice, remoteDevice);
    testing::AllowDevice(db, alice, localDevice);
    // Started last, so the first connection already finds the service path, the user and the
    // allowed devices in place.
    listener = std::make_unique<testing::TestListener>(f.server);
  }
  void TearDown() override {
    // Stops serving before the folders go, so no connection can still write there. If SetUp ended
    // early the pointer is empty and reset does nothing.
    listener.reset();
    std::filesystem::remove_all(root);
  }

  // remote must match the Keyed() call it is used with; otherwise the device address belongs to
  // the other IP and the device is refused.
  LoginOptions Alice(bool remote = true, std::string password = "alice-pw") {
    LoginOptions o;
    o.user = "alice";
    o.password = std::move(password);
    testsupport::NoteSecret(o.password, "password");
    o.mac = remote ? kRemoteMac : kLocalMac;
    o.machineName = "alice-pc";
    return o;
  }
  std::unique_ptr<client::Client> Keyed(bool remote = true) {
    auto c = listener->Connect(remote);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. The key has to exist before login, since remote bodies are
    // enciphered with it.
    EXPECT_TRUE(client::GenerateSecurityKey(*c).ok());
    testsupport::NoteSecret(c->securityKey(), "session-key");
    return c;
  }
  UserInfo State(const std::string& user) { return f.accounts->NewUserInfoWithUserID(user); }

  testing::ServerFixture f;
  std::filesystem::path root;
  int64_t alice = 0, remoteDevice = 0, localDevice = 0;
  std::unique_ptr<testing::TestListener> listener;
};

TEST_F(LoginTest, FullSequenceRemoteAndLocal) {
  // Session numbers start at 1 on a new server and go on counting after a session is unregistered,
  // so the remote round gets 1 and the local round 2.
  int expectedSid = 1;
  for (bool remote : {true, false}) {
    auto c = Keyed(remote);
    EXPECT_EQ(c->securityKey().size(), 16u);
    auto l = client::Login(*c, Alice(remote));
    ASSERT_TRUE(l.ok()) << l.message();
    EXPECT_TRUE(l->result) << l->resultText;
    EXPECT_EQ(l->resultText, "success");
    EXPECT_EQ(l->runningMode, 4);
    LoginOptions o = Alice(remote);
    // The client may report several addresses in one string. Registration has to find the allowed
    // one among them, and the folder below is named after that one, not after the first.
    o.mac = std::string("ff-ff, ") + o.mac;  // the second address is the registered one
    auto r = client::RegisterSession(*c, o);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_TRUE(r->result) << r->resultText;
    EXPECT_EQ(r->sessionID, std::to_string(expectedSid++));
    EXPECT_EQ(r->deviceID, std::to_string(remote ? remoteDevice : localDevice));
    EXPECT_FALSE(r->diskFull);
    std::string folder = (root / "T1" / (std::string(remote ? "127.0.0.2_" : "127.0.0.1_") +
                                         (remote ? kRemoteMac : kLocalMac)))
                             .string();
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
    // device_seq alone finds the row, because the fixture allows each device to alice only.
    auto sidRow = f.db->db().QueryCol(
        "select session_id from orvo_allow_device where device_seq = ?",
        {remote ? remoteDevice : localDevice});
    EXPECT_EQ(sidRow.value()[0].String(), r->sessionID);
    auto u = client::UnregisterSession(*c, r->sessionID);
    ASSERT_TRUE(u.ok());
    EXPECT_TRUE(u->Result());
    // After unregistration the same number, user and address no longer validate, although the
    // connection is still open and logged in.
    EXPECT_FALSE(f.server.hq.hqSessionValidateCheck(r->sessionID, "alice",
                                                    remote ? "127.0.0.2" : "127.0.0.1")
                     .first);
    auto out = client::Logout(*c, "alice", o.mac);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->Result()) << out->ResultText();
  }
}

TEST_F(LoginTest, RemoteBodiesAreEnciphered) {
  // A remote L100 sent in clear text is deciphered into noise: the server
  // reads no user and answers in cipher text the client cannot read as text.
  auto c = Keyed(true);
  client::Request req;
  req.Text("alice").Text("alice-pw").Text("t").Text(kRemoteMac).Text("2.2").Text("").Text("")
      .Text("").Text("pc").Int(0).Bool(false);
  auto plain = c->CallAs("L100", req, false);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->Result());
  // The reply is still enciphered for a remote peer, so its length is a whole number of 16-byte
  // blocks.
  EXPECT_EQ(plain->raw().dataSize % 16, 0u);
}

// The tick makes otherwise equal login bodies differ, so repeating "tick-A" repeats the whole
// body, and that is what counts as a replay.
TEST_F(LoginTest, ReplayedLoginIsRefusedUntilForgotten) {
  auto c = Keyed(true);
  auto first = client::LoginWithTick(*c, Alice(), "tick-A");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->result);
  auto replay = client::LoginWithTick(*c, Alice(), "tick-A");
  ASSERT_TRUE(replay.ok());
  EXPECT_FALSE(replay->result);
  EXPECT_EQ(replay->resultText, "login attack detected");
  // A refused replay reports mode 0, whereas a wrong password reports 1 and a successful login 4.
  EXPECT_EQ(replay->runningMode, 0);
  EXPECT_EQ(Count(EventCodes(f.db->db()), "511"), 1);
  EXPECT_EQ(EventDetails(f.db->db(), "511")[0], R"({"DEVICE_IP":"127.0.0.2"})");
  // The replay cache holds 30 bodies. The replay moved tick-A to the front, 29 new ones fill the
  // cache behind it, and the thirtieth makes 31 entries and pushes tick-A out. One login fewer and
  // the next attempt would still be refused.
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(client::LoginWithTick(*c, Alice(), "other-" + std::to_string(i)).ok());
  auto again = client::LoginWithTick(*c, Alice(), "tick-A");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->result) << again->resultText;
}

TEST_F(LoginTest, LockOutCountsHoldsAndIsReleasedByTheTimer) {
  // Three failures lock the account, and the hold lasts 300 seconds.
  f.accounts->InitUserInfo(3, 300);
  auto c = Keyed(true);
  for (int i = 1; i <= 3; ++i) {
    auto l = client::Login(*c, Alice(true, "wrong"));
    ASSERT_TRUE(l.ok());
    EXPECT_FALSE(l->result);
    EXPECT_EQ(l->resultText, "passwd[***] not match");
    EXPECT_EQ(l->runningMode, 1);
    EXPECT_EQ(State("alice").Fail, i);
  }
  auto codes = EventCodes(f.db->db());
  EXPECT_EQ(Count(codes, "056"), 3);
  // The lock event is written once, by the failure that reaches the limit, next to the three
  // wrong-password events.
  EXPECT_EQ(Count(codes, "170"), 1);
  // The right password is refused while the lock holds, even at exactly the
  // hold time.
  f.clock.Advance(std::chrono::seconds(300));
  auto locked = client::Login(*c, Alice());
  EXPECT_EQ(locked->resultText, "login locked");
  // The release timer (one tick per second) lifts it once the hold passed.
  f.clock.Advance(std::chrono::seconds(1));
  bool released = false;
  // The timer ticks in real time even though the hold is measured on the test clock, so this waits
  // up to about six seconds for the release event.
  for (int i = 0; i < 300 && !released; ++i) {
    released = Count(EventCodes(f.db->db()), "165") == 1;
    if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(released);
  EXPECT_EQ(EventDetails(f.db->db(), "165")[0], R"({"ID_B":"alice","TIME_A":300})");
  EXPECT_EQ(State("alice").Fail, 0);
  auto ok = client::Login(*c, Alice());
  EXPECT_TRUE(ok->result) << ok->resultText;
}

TEST_F(LoginTest, ByAppAndUnknownDevices) {
  auto c = Keyed(true);
  LoginOptions app = Alice(true, "wrong");
  // A login by app skips the device check, so an unregistered address gets as far as the password.
  // A wrong password there is refused but not added to the failure count.
  app.byApp = true;
  app.mac = "not-registered";
  auto l = client::Login(*c, app);
  EXPECT_FALSE(l->result);
  EXPECT_EQ(l->resultText, "passwd[***] not match");
  EXPECT_EQ(State("alice").Fail, 0);
  app.password = "alice-pw";
  EXPECT_TRUE(client::Login(*c, app)->result);

  // The password is right, so only the device can cause this refusal. It is recorded as event 058
  // and not as a wrong password, 056.
  LoginOptions stranger = Alice(true);
  stranger.mac = "de-ad-be-ef";
  auto refused = client::Login(*c, stranger);
  EXPECT_FALSE(refused->result);
  EXPECT_EQ(refused->resultText, "not allowed device");
  EXPECT_EQ(Count(EventCodes(f.db->db()), "058"), 1);
  EXPECT_EQ(Count(EventCodes(f.db->db()), "056"), 0);

  // An empty password from an allowed device is refused and counted.
  auto empty = client::Login(*c, Alice(true, ""));
  EXPECT_EQ(empty->resultText, "Invalid request parameters");
  // Exactly 1 shows that neither the app attempt nor the unknown device was counted before it.
  EXPECT_EQ(State("alice").Fail, 1);
}

TEST_F(LoginTest, RegistrationRefusals) {
  auto c = Keyed(true);
  // The connection has a key but no login, and registration is refused before the device is looked
  // at.
  auto early = client::RegisterSession(*c, Alice());
  EXPECT_FALSE(early->result);
  EXPECT_EQ(early->resultText, "login first");
  ASSERT_TRUE(client::Login(*c, Alice())->result);
  LoginOptions other = Alice();
  other.mac = "11-22, 33-44";
  auto r = client::RegisterSession(*c, other);
  EXPECT_FALSE(r->result);
  EXPECT_EQ(r->resultText,
            "MAC[\"11-22\",\"33-44\"] IP[127.0.0.2] of userID[alice] is not allowed");
  EXPECT_EQ(Count(EventCodes(f.db->db()), "058"), 1);
  // Registering from an unknown device counts as a failure, unlike logging in from one.
  EXPECT_EQ(State("alice").Fail, 1);
}

// A device address that is not a plain MAC (stored by some other tool) names
// no folder: the registration is refused and nothing is made on disk.
TEST_F(LoginTest, DevicesWithUnsafeAddressesRegisterNothing) {
  auto& db = f.db->db();
  for (const char* mac : {"../../../outside", "aa-bb-cc-00-00-09/..", "aa-bb-cc-00-00-0z"}) {
    SCOPED_TRACE(mac);
    // The odd address is stored and allowed for alice, so the refusal below can come only from its
    // form and not from a missing permission.
    testing::AllowDevice(db, alice, testing::AddDevice(db, "127.0.0.2", mac));
    auto c = Keyed(true);
    LoginOptions o = Alice();
    o.mac = mac;
    auto l = client::Login(*c, o);
    ASSERT_TRUE(l.ok() && l->result);  // the login itself makes no folder
    auto r = client::RegisterSession(*c, o);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_FALSE(r->result);
    EXPECT_EQ(r->resultText,
              fmt::format("MAC[\"{}\"] IP[127.0.0.2] of userID[alice] is not allowed", mac));
  }
  EXPECT_FALSE(std::filesystem::exists(root / "outside"));
  EXPECT_FALSE(std::filesystem::exists(root / "T1"));
  // The same user from a proper device is served.
  auto c = Keyed(true);
  ASSERT_TRUE(client::LoginAndRegister(*c, Alice()).ok());
  EXPECT_TRUE(std::filesystem::exists(root / "T1" / (std::string("127.0.0.2_") + kRemoteMac)));
}

// A registered session goes an hour after its last connection left; one a
// connection carries stays however long.
TEST_F(LoginTest, SessionsWithoutConnectionExpire) {
  auto leaving = Keyed(true);
  auto gone = client::LoginAndRegister(*leaving, Alice());
  ASSERT_TRUE(gone.ok()) << gone.message();
  auto staying = Keyed(false);
  auto kept = client::LoginAndRegister(*staying, Alice(false));
  ASSERT_TRUE(kept.ok()) << kept.message();
  // The address is read before Close, while the socket still has one, and picks out this
  // connection's line in the log.
  const std::string closed = "closed from " + leaving->localAddress();
  leaving->Close();
  // The server must notice the departure before the clock moves. Otherwise the hour would start
  // from the later time and the session would not expire in this test.
  ASSERT_TRUE(testing::LogEventually(closed));

  // One second more than the hour.
  f.clock.Advance(std::chrono::seconds(3601));
  bool dropped = false;
  for (int i = 0; i < 500 && !dropped; ++i) {
    dropped = !f.server.hq.hqHasSession(*gone);
    if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(f.server.hq.hqHasSession(*kept));
  EXPECT_TRUE(staying->Call("S000")->Result());
}

TEST_F(LoginTest, SessionIDFromAnotherAddressIsRefused) {
  auto remote = Keyed(true);
  auto sid = client::LoginAndRegister(*remote, Alice());
  ASSERT_TRUE(sid.ok()) << sid.message();
  // The number and the user are right and only the address is wrong. Passing the event store makes
  // this check write event 310.
  auto [valid, reason] = f.server.hq.hqSessionValidateCheck(*sid, "alice", "10.9.9.9",
                                                            f.server.events);
  EXPECT_FALSE(valid);
  EXPECT_EQ(reason, "IP mismatch");
  EXPECT_EQ(EventDetails(f.db->db(), "310")[0], R"({"DEVICE_IP":"10.9.9.9","ID":"alice"})");
  // L902 of that session from the local connection is ignored.
  auto local = Keyed(false);
  ASSERT_TRUE(client::Login(*local, Alice(false))->result);
  // The reply reports success even though nothing was removed; the check after it shows the
  // session still valid for its own address.
  EXPECT_TRUE(client::UnregisterSession(*local, *sid)->Result());
  EXPECT_TRUE(f.server.hq.hqSessionValidateCheck(*sid, "alice", "127.0.0.2").first);
}

// Five connections fail at the same moment. If reading and raising the count were not one step,
// two threads could store the same number and the total would stay below 5.
TEST_F(LoginTest, ParallelWrongPasswordsAreAllCounted) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&] {
      auto c = Keyed(true);
      auto l = client::Login(*c, Alice(true, "wrong"));
      EXPECT_TRUE(l.ok());
    });
  }
  // Joining first makes sure the last failure is stored before the count is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(State("alice").Fail, 5);
  auto c = Keyed(true);
  // This test sets no limit of its own. Five failures reach the one in force, so even the right
  // password is refused.
  EXPECT_EQ(client::Login(*c, Alice())->resultText, "login locked");
}

TEST_F(LoginTest, ChangePasswordAndLogout) {
  // Bob has to exist, so that the later refusal is about the mismatch and not about an unknown
  // user.
  testing::AddUser(f.db->db(), "bob", "bob-pw");
  // From 127.0.0.1 USCP passes admission without a session, so the
  // transaction's own login check answers.
  auto c = Keyed(false);
  auto before = c->Call("USCP", client::Request().Text("alice").Text("new-pw"));
  ASSERT_TRUE(before.ok()) << before.message();
  EXPECT_EQ(before->ResultText(), "login first");
  ASSERT_TRUE(client::Login(*c, Alice(false))->result);
  auto other = c->Call("USCP", client::Request().Text("bob").Text("new-pw"));
  EXPECT_EQ(other->ResultText(), "user ID mismatch");
  // Read before the change, to show below that a new password keeps the user's old salt.
  auto salt = f.db->db().QueryCol("select salt from user_info where ui_userid = 'alice'");
  auto own = c->Call("USCP", client::Request().Text("alice").Text("new-pw"));
  ASSERT_TRUE(own->Result()) << own->ResultText();
  auto row = f.db->db().QueryCol(
      "select salt, pwd_inital_yn, pwd_changed_date from user_info where ui_userid = 'alice'");
  EXPECT_EQ(row.value()[0].String(), salt.value()[0].String());
  EXPECT_EQ(row.value()[1].String(), "N");
  EXPECT_TRUE(row.value()[2].Valid());
  EXPECT_EQ(EventDetails(f.db->db(), "512")[0], R"({"ID":"alice","ID2":"alice"})");
  EXPECT_TRUE(client::Login(*c, Alice(false, "new-pw"))->result);
  // The new password has by now been sent in a change request and in a login, and neither may
  // leave it in the log.
  EXPECT_EQ(testing::LoggedText().find("new-pw"), std::string::npos);

  // A logout naming another user is answered and leaves the connection usable, as the next call on
  // it needs.
  auto mismatch = client::Logout(*c, "bob", kLocalMac);
  EXPECT_EQ(mismatch->ResultText(), "logout userID not match with login userID");
  auto closed = client::Logout(*c, "alice", "");
  EXPECT_FALSE(closed.ok());  // no reply: the connection is closed
}

TEST_F(LoginTest, MalformedPublicKey) {
  // Connects without Keyed(), because the key exchange is itself what is being tested here. The
  // text has a PEM header but no valid key and no end line, and the server must answer it with an
  // error rather than close.
  auto c = listener->Connect(true);
  auto r = c->Call("GSK1", client::Request().Text("-----BEGIN PUBLIC KEY-----\nxx\n"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Result());
  EXPECT_EQ(r->ResultText(), "fail to encrypt security key");
}

TEST_F(LoginTest, TraceHidesThePassword) {
  lumet::ResetLogForTest();
  std::filesystem::path dir = testsupport::ScanLogDir(
      (std::filesystem::temp_directory_path() / ("orvo_trace_" + std::to_string(::getpid()))).string());
  lumet::InitLog(dir.string(), 15 & ~lumet::kLogEchoBit, 0, true);
  auto c = Keyed(false);
  ASSERT_TRUE(client::Login(*c, Alice(false))->result);
  // Lines may still be buffered, and reading the files before this could miss the request trace.
  lumet::FlushLog();
  std::string all;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) {
      std::ifstream in(e.path());
      all += std::string((std::istreambuf_iterator<char>(in)), {});
    }
  // Checked first because it proves that requests were traced at all; without it, the missing
  // password below would mean nothing.
  EXPECT_NE(all.find("REQ: TEXT:alice,TEXT:****,"), std::string::npos);
  EXPECT_EQ(all.find("alice-pw"), std::string::npos);
  // The log lets go of the folder before it is removed, and later tests do not write into it.
  lumet::ResetLogForTest();
  testsupport::RemoveUnlessScanned(dir.string());
}

}  // namespace
}  // namespace orvo
