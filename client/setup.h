// Setup mode and the second factor for the client library: TOTP enrolment
// (MSMM) and its confirmation (SCMM) before any session, the passcode check
// after login (TA01), and the server-wide protection switch (MSSC, MSSM).
//
// Each call answers the server's reply; a refusal is a reply with result
// false and the server's text, an error only when the exchange failed. The
// bodies of MSMM, SCMM and TA01 are enciphered with the connection's
// security key (GSK1 first) unless the server sees the client as local.
#pragma once

#include <string>

#include "client/client.h"

namespace orvo::client {

struct SetupReply {
  bool result = false;
  std::string resultText;
  std::string totpKey;  // the new secret, Base32
  std::string qrPng;    // its QR picture
  int32_t qrPngSize = 0;  // the length the server states for it
  bool newPwdRequired = false;
  bool useOTP = false;
  std::string pkgHash;
};

struct SettleCheckReply {
  bool result = false;
  std::string resultText;
  std::string totpId, totpKey;
};

// MSMM: a new TOTP secret for the account, proven by its password.
lumet::Result<SetupReply> SetupOrvoMode(Client& c, const std::string& account,
                                        const std::string& password);
// SCMM: confirms the account's secret.
lumet::Result<Reply> SetupCompleteOrvoMode(Client& c, const std::string& userID,
                                           const std::string& password);
// TA01: the passcode of the logged-in user; byApp failures are not counted.
lumet::Result<Reply> TOTPAuth(Client& c, const std::string& passcode, bool byApp = false);
lumet::Result<SettleCheckReply> SettleSetupCheck(Client& c);  // MSSC
lumet::Result<Reply> SettleSetupOrvoMode(Client& c);          // MSSM

}  // namespace orvo::client
