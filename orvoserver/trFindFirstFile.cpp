#include "orvoserver/namematch.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// F101: lists a directory once and hands out the first matching name; the
// rest wait in a cursor on the connection for F102.
class trFindFirstFile : public sessionbase {
 public:
  varText dir, find, sessionID;
  varInt32 handle;
  varBool found;
  varText name;

  void setVars() override {
    request(dir, find, sessionID);
    reply(handle, found, name);
  }

  bool process(session& s) override {
    if (dir.v.empty() || find.v.empty()) return fail(s, kInvalidRequest);
    auto path = ServerPath(dir.v, s);
    if (!path.ok()) return fail(s, kInvalidRequest);
    auto all = beneath::ListNames(path->folder, path->rel, beneath::Follow::Yes);
    if (!all.ok()) {
      if (beneath::LeadsOutside(all.status())) return fail(s, kInvalidRequest);
      return failErr(s, "{}", all.message());
    }
    std::vector<std::string> kept;
    for (auto& n : *all)
      if (MatchName(find.v, n)) kept.push_back(std::move(n));

    bool any = !kept.empty();
    std::string first = any ? kept.front() : "";
    auto cursor = s.generateFindInfoHandle(path->path, find.v, std::move(kept));
    if (any) {
      handle.v = cursor->handle;
      found.set(true);
      name.v = first;
    } else {
      s.releaseFindInfoHandle(cursor->handle);
      handle.v = 0;
      found.set(false);
      name.v.clear();
    }
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrFindFirstFile() { return std::make_unique<trFindFirstFile>(); }

}  // namespace orvo
