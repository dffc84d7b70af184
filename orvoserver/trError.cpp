#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// Answers in place of a request that cannot run (the idle timeout); the
// request body is not read and the reply is never enciphered.
class trError : public sessionbase {
 public:
  explicit trError(std::string text) : errText(std::move(text)) {}

  void setVars() override { reply(); }
  bool process(session& s) override { return failWarn(s, "{}", errText); }

 private:
  std::string errText;
};

}  // namespace

std::unique_ptr<tr> NewTrError(std::string errText) {
  return std::make_unique<trError>(std::move(errText));
}

}  // namespace orvo
