/*
 * Maps the client's path to a server path, applies the mode through setChmod and returns its
 * outcome.
 */
#include "orvoserver/fileinfo.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// CHMD: permission bits; the outcome travels in resultValue.
class trChmod : public sessionbase {
 public:
  varText path;
  varInt32 mode;
  varInt resultValue;

  void setVars() override {
    request(path, mode);
    reply(resultValue);
  }

  bool process(session& s) override {
    // A mode of 0 is refused along with an empty path, before the path is mapped.
    if (path.v.empty() || mode.v == 0) return fail(s, kInvalidRequest);
    auto p = ServerPath(path.v, s);
    if (!p.ok()) return fail(s, kInvalidRequest);
    // Success only means the request was carried out: a missing file gives "success" with -1.
    resultValue.v = static_cast<int16_t>(setChmod(*p, static_cast<uint32_t>(mode.v)));
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrChmod() { return std::make_unique<trChmod>(); }

}  // namespace orvo
