// Login for the client library: security key (GSK1), login (L100), session
// registration (L901), and the way out (L902, L102).
//
//   auto c = Client::Connect({.port = 10080});
//   auto sid = LoginAndRegister(**c, {.user = "alice", .password = "pw", .mac = "02-00-00-00-00-01"});
#pragma once

#include <memory>
#include <string>

#include "client/client.h"

namespace orvo::client {

struct LoginOptions {
  std::string user;
  std::string password;
  std::string mac;  // MAC addresses, separated by ","
  std::string machineName = "orvo-client";
  std::string clientVersion = "2.2.0";
  std::string osVersion = "Linux";
  std::string partition;
  int16_t deviceType = 1;
  bool byApp = false;
  // The RSA key pair GSK1 sends the public half of; null: a fresh pair per
  // login. A program that logs in many connections may share one, which
  // spares a key generation per login (each connection still gets its own
  // security key). Not owned.
  EVP_PKEY* keyPair = nullptr;
};

struct LoginReply {
  bool result = false;
  std::string resultText;
  int16_t runningMode = 0;
};

struct RegisterReply {
  bool result = false;
  std::string resultText;
  std::string sessionID;
  std::string deviceID;
  bool diskFull = false;
};

struct KeyPairFree {
  void operator()(EVP_PKEY* k) const;
};
using KeyPair = std::unique_ptr<EVP_PKEY, KeyPairFree>;

// A fresh two-prime RSA-2048 key pair from the crypto library's own key
// generation, made by `racers` searches at once (0: as many as suit this
// machine, at most 6), all but one on threads of their own; the first pair
// found is taken, the other searches stopped and ended before it returns.
// Null when none could be made. Safe from several threads at once.
KeyPair NewKeyPair(int racers = 0);

// GSK1 with keyPair, or else with a fresh RSA key pair (the one
// PrepareSecurityKey made ahead when there is one); installs the security
// key in the client.
lumet::Status GenerateSecurityKey(Client& c, EVP_PKEY* keyPair = nullptr);
// Starts making the key pair of the next GenerateSecurityKey on a thread of
// its own, so that a program can overlap it with its other start-up work
// (reading a password, connecting). Nothing when one is already waiting.
void PrepareSecurityKey();
// Stops the key pair PrepareSecurityKey is making, if any, and waits until
// its searches have ended, so that a program leaving early leaves no thread
// inside the crypto library while it exits. A pair already made is freed.
void DiscardPreparedSecurityKey();
// L100; the request carries a unique time tick so it is never a replay.
lumet::Result<LoginReply> Login(Client& c, const LoginOptions& o);
// L100 with an exact time tick (replay tests).
lumet::Result<LoginReply> LoginWithTick(Client& c, const LoginOptions& o, const std::string& tick);
lumet::Result<RegisterReply> RegisterSession(Client& c, const LoginOptions& o);
lumet::Result<Reply> UnregisterSession(Client& c, const std::string& sessionID);
lumet::Result<Reply> Logout(Client& c, const std::string& user, const std::string& mac);
// L902 and L102 sent together and both replies read after: the way out in
// one round trip. The first failure or refusal as an error.
lumet::Status UnregisterAndLogout(Client& c, const std::string& sessionID,
                                  const std::string& user, const std::string& mac);
// GSK1, L100 and L901; the session ID, or the first refusal as an error.
// From 127.0.0.1 without a given key pair, GSK1 waits for the first request
// whose body is enciphered (Client::DeferSecurityKey).
lumet::Result<std::string> LoginAndRegister(Client& c, const LoginOptions& o);

}  // namespace orvo::client
