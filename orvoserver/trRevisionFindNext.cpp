#include "lumet/log.h"
#include "orvoserver/namematch.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// R902: the next name of an R901 cursor (directories, and names that match
// the cursor's pattern); the cursor goes when the names run out.
class trRevisionFindNext : public sessionbase {
 public:
  varInt32 handle;
  varBool found;
  varText name;

  void setVars() override {
    request(handle);
    reply(found, name);
  }

  bool process(session& s) override {
    auto cursor = s.getFindInfo(handle.v);
    if (!cursor) return failWarn(s, "Can't find the handle for getting a file information");
    for (size_t i = cursor->pos + 1; i < cursor->names.size(); ++i) {
      const std::string& n = cursor->names[i];
      if (n.back() != '/' && !MatchName(cursor->mask, n)) {
        lumet::Trace("not matched file: {}, pattern: {}", n, cursor->mask);
        continue;
      }
      cursor->pos = i;
      found.set(true);
      name.v = n;
      return succeed();
    }
    s.releaseFindInfoHandle(handle.v);
    found.set(false);
    name.v.clear();
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrRevisionFindNext() { return std::make_unique<trRevisionFindNext>(); }

}  // namespace orvo
