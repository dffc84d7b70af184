/*
 * Answers a request that carries no parameters with the text ServerVersion() returns; nothing is
 * read from the session.
 */
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

class trServerVersion : public sessionbase {
 public:
  varText serverVersion;

  void setVars() override { reply(serverVersion); }
  bool process(session&) override {
    serverVersion.v = ServerVersion();
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrServerVersion() { return std::make_unique<trServerVersion>(); }

}  // namespace orvo
