#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// F102: the next name of an F101 cursor; the cursor goes when the names run
// out.
class trFindNextFile : public sessionbase {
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
    if (cursor->pos + 1 < cursor->names.size()) {
      ++cursor->pos;
      found.set(true);
      name.v = cursor->names[cursor->pos];
    } else {
      s.releaseFindInfoHandle(handle.v);
      found.set(false);
      name.v.clear();
    }
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrFindNextFile() { return std::make_unique<trFindNextFile>(); }

}  // namespace orvo
