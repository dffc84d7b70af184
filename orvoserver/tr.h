// The transaction framework: the `tr` interface, `base` and `sessionbase`,
// and the failure replies.
//
// A transaction object lives for one request on one connection's thread:
// trcreate makes it, then the connection drives init, setLogID, setUserID,
// setVars, setReq, process and (when process returned true) setRes.
// A transaction type lists its fields in wire order in setVars:
//   void setVars() override { request(handle, posLow); reply(bytesRead); }
// Failures never escape a transaction: they become a reply with result "0"
// through the fail family, which also logs them.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "lumet/log.h"
#include "orvoserver/packet.h"
#include "orvoserver/server.h"
#include "orvoserver/session.h"
#include "orvoserver/vars.h"

namespace orvo {

// When request and reply bodies are enciphered with the session key.
enum class Enc { No, Always, UnlessLocal };

class tr {
 public:
  virtual ~tr() = default;
  virtual void init(session& s) = 0;
  virtual bool process(session& s) = 0;
  virtual void setLogID(const std::string& id) = 0;
  virtual void setReq() = 0;
  virtual packet& setRes() = 0;
  virtual void setUserID(const std::string& id) = 0;
  virtual void setVars() = 0;
};

class base : public tr {
 public:
  void init(session& s) override;
  void setLogID(const std::string& id) override { logID = id; }
  void setUserID(const std::string& id) override { userID = id; }
  void setReq() override { setupReq(encrypted()); }
  packet& setRes() override {
    setupRes(encrypted());
    return pkt;
  }

  void setupReq(bool encrypt);
  void setupRes(bool encrypt);
  std::string getReqAsString() const { return render(req); }
  std::string getResAsString() const { return render(res); }
  bool encrypted() const { return enc == Enc::Always || (enc == Enc::UnlessLocal && !local); }

  std::string logID;
  std::string userID;
  packet pkt;
  std::vector<varBase*> req;
  std::vector<varBase*> res;
  std::string secretKey;
  Enc enc = Enc::No;
  bool local = false;  // the connection's client host is 127.0.0.1

 protected:
  template <class... V>
  void request(V&... v) { req = {static_cast<varBase*>(&v)...}; }
  static std::string render(const std::vector<varBase*>& fields);

 private:
  void lodgeReply();
};

class sessionbase : public base {
 public:
  varBool result;
  varText resultText;

  // Formats the message, logs "User[name]: message" at error level, and sets
  // the failure reply. Always returns true so the reply is sent.
  template <class... A>
  bool fail(session& s, lumet::FmtLoc f, const A&... a) {
    return failMsg(s, f.loc, lumet::Sprintf(f.fmt, a...));
  }
  template <class... A>
  bool failInfo(session& s, lumet::FmtLoc f, const A&... a) {
    return failAt(lumet::Level::Info, s, f, a...);
  }
  template <class... A>
  bool failWarn(session& s, lumet::FmtLoc f, const A&... a) {
    return failAt(lumet::Level::Warn, s, f, a...);
  }
  template <class... A>
  bool failErr(session& s, lumet::FmtLoc f, const A&... a) {
    return failAt(lumet::Level::Error, s, f, a...);
  }
  // The Ex forms report the location of the code that called them; with the
  // location captured at the call site that is what every form does here.
  template <class... A>
  bool failInfoEx(session& s, lumet::FmtLoc f, const A&... a) { return failInfo(s, f, a...); }
  template <class... A>
  bool failWarnEx(session& s, lumet::FmtLoc f, const A&... a) { return failWarn(s, f, a...); }
  template <class... A>
  bool failErrEx(session& s, lumet::FmtLoc f, const A&... a) { return failErr(s, f, a...); }
  template <class... A>
  bool failCriticalEx(session& s, lumet::FmtLoc f, const A&... a) {
    return failAt(lumet::Level::Critical, s, f, a...);
  }
  // Level 1 info, 2 warning, 3 error, 4 critical, anything else plain fail.
  template <class... A>
  bool failEx(int level, session& s, lumet::FmtLoc f, const A&... a) {
    switch (level) {
      case 1: return failAt(lumet::Level::Info, s, f, a...);
      case 2: return failAt(lumet::Level::Warn, s, f, a...);
      case 3: return failAt(lumet::Level::Error, s, f, a...);
      case 4: return failAt(lumet::Level::Critical, s, f, a...);
      default: return fail(s, f, a...);
    }
  }

  // Room in the reply packet for up to max bytes of the reply field `field`,
  // where a success reply carries them, so they are read in place.
  char* placeReply(varBytes& field, size_t max);

  // result "1" with resultText "success" (or the given text).
  bool succeed(std::string text = "success") {
    result.set(true);
    resultText.v = std::move(text);
    return true;
  }

 protected:
  // The reply fields after result and resultText.
  template <class... V>
  void reply(V&... v) { res = {&result, &resultText, static_cast<varBase*>(&v)...}; }

 private:
  template <class... A>
  bool failAt(lumet::Level level, session& s, const lumet::FmtLoc& f, const A&... a) {
    std::string msg = lumet::Sprintf(f.fmt, a...);
    if (lumet::LogEnabled(level)) s.LogAt(level, f.loc, msg);
    return failMsg(s, f.loc, std::move(msg));
  }
  bool failMsg(session& s, const std::source_location& loc, std::string msg);
};

// Turns a received frame into its transaction, or refuses it with the reason.
// Also applies the idle timeout (a trError stands in for the request).
lumet::Result<std::unique_ptr<tr>> trcreate(std::string_view frame, session& s);
// The same for a request already taken apart: size, code and body (whose
// buffer the transaction takes over).
lumet::Result<std::unique_ptr<tr>> trcreate(packet p, session& s);

}  // namespace orvo
