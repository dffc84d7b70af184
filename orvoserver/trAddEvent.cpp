#include "orvoserver/transactions.h"
#include "orvoserver/users.h"

namespace orvo {

namespace {

// An audit event posted by a client program.
class trAddEvent : public sessionbase {
 public:
  varText evtUserID;
  varText evtIP;
  varText evtType;
  varText evtDetailJson;
  varInt32 evtTime;

  void setVars() override {
    request(evtUserID, evtIP, evtType, evtDetailJson, evtTime);
    reply();
  }

  bool process(session& s) override {
    Server& server = s.server();
    // Anyone may post before login, so a flood from one address is cut off
    // before it reaches the table and the mail queue.
    if (!s.logined &&
        !server.eventsBeforeLogin.Allow(s.clientHost(), server.clock->UnixSeconds()))
      return fail(s, "Invalid request");
    if (evtUserID.v.empty() || evtIP.v.empty() || evtType.v.empty())
      return fail(s, "Invalid request parameters");

    EventDetail detail = EventDetail::parse(evtDetailJson.v, nullptr, false);
    if (!detail.is_object()) detail = EventDetail::object();

    // A client reports its own successful login: the failures before it no
    // longer count.
    if (evtType.v == "054" && s.logined && s.userID == evtUserID.v && server.accounts)
      server.accounts->ResetLoginFailures(evtUserID.v);

    auto st = server.events->addEventLog(evtUserID.v, evtIP.v, evtType.v, detail, evtTime.v);
    if (!st.ok()) return fail(s, "{}", st.message());
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrAddEvent() { return std::make_unique<trAddEvent>(); }

}  // namespace orvo
