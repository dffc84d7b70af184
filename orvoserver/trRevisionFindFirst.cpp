/*
 * Answers a listing request by gathering the revision names of a path, dropping the files that
 * miss the pattern and parking the rest in a session cursor. The first name travels in this reply,
 * so trRevisionFindNext resumes at the entry after it. Directory names end in a slash and pass
 * whatever the pattern.
 */
#include "lumet/log.h"
#include "orvoserver/namematch.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"
#include "revision/revisions.h"

namespace orvo {

namespace {

// R901: lists the revision copies of a directory or of one file, below the
// device's folder of the revision root, into a cursor for R902.
class trRevisionFindFirst : public sessionbase {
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
    auto target = ServerPathUnder(s.server().cfg.server.revision_path, dir.v, s);
    if (!target.ok()) return fail(s, kInvalidRequest);
    auto all = revision::RevisionNames(*target);
    if (!all.ok()) {
      if (beneath::LeadsOutside(all.status())) return fail(s, kInvalidRequest);
      return failErr(s, "{}", all.message());
    }
    std::vector<std::string> kept;
    for (auto& n : *all)
      if (n.back() == '/' || MatchName(find.v, n)) kept.push_back(std::move(n));
    lumet::Trace("matched file list: [{}]", fmt::join(kept, " "));

    bool any = !kept.empty();
    // Copied out before the list is moved into the cursor, since kept can't be read after that.
    std::string first = any ? kept.front() : "";
    auto cursor = s.generateFindInfoHandle(target->path, find.v, std::move(kept));
    if (any) {
      handle.v = cursor->handle;
      found.set(true);
      name.v = first;
    } else {
      // With no names the cursor is dropped at once and handle 0 goes back, so the client has
      // nothing to close.
      s.releaseFindInfoHandle(cursor->handle);
      handle.v = 0;
      found.set(false);
      name.v.clear();
    }
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrRevisionFindFirst() { return std::make_unique<trRevisionFindFirst>(); }

}  // namespace orvo
