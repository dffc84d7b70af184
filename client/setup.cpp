/*
 * Packs arguments for the setup and passcode calls and unpacks the two replies that have a
 * structure of their own. The other calls hand back the raw reply, so their callers read its
 * result themselves.
 */
#include "client/setup.h"

namespace orvo::client {

using lumet::Result;

Result<SetupReply> SetupOrvoMode(Client& c, const std::string& account,
                                 const std::string& password) {
  Request req;
  // The server tells the fields apart by position, so their order and types must stay as they are.
  req.Bool(false).Int(0).Int(0).Int(0).Bool(true).Text(account).Text(password);
  auto r = c.Call("MSMM", req);
  if (!r.ok()) return r.status();
  SetupReply out;
  // A refusal is copied out like a success, so callers must check result before using totpKey or
  // the picture. The reads below follow the reply's field order.
  out.result = r->Result();
  out.resultText = r->ResultText();
  out.totpKey = r->Text();
  out.qrPng = r->Bytes();
  out.qrPngSize = r->Int32();
  out.newPwdRequired = r->Bool();
  out.useOTP = r->Bool();
  out.pkgHash = r->Text();
  return out;
}

Result<Reply> SetupCompleteOrvoMode(Client& c, const std::string& userID,
                                    const std::string& password) {
  return c.Call("SCMM", Request().Text(userID).Text(password));
}

Result<Reply> TOTPAuth(Client& c, const std::string& passcode, bool byApp) {
  return c.Call("TA01", Request().Text(passcode).Bool(byApp));
}

Result<SettleCheckReply> SettleSetupCheck(Client& c) {
  auto r = c.Call("MSSC");
  if (!r.ok()) return r.status();
  SettleCheckReply out;
  out.result = r->Result();
  out.resultText = r->ResultText();
  out.totpId = r->Text();
  out.totpKey = r->Text();
  return out;
}

Result<Reply> SettleSetupOrvoMode(Client& c) { return c.Call("MSSM"); }

}  // namespace orvo::client
