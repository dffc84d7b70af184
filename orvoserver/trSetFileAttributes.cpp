/*
 * Stores one integer from the client on a file through setFileXAttr. ServerPath maps the path and
 * a stat confirms it before the write; a path that is not there is logged, yet answered as a
 * success.
 */
#include "orvoserver/fileinfo.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// G103: stores the client's attribute word as it comes; the service never
// reads meaning into it.
class trSetFileAttributes : public sessionbase {
 public:
  varText path;
  varBool normal, directory;
  varInt32 attribute;

  void setVars() override {
    request(path, normal, directory, attribute);
    reply();
  }

  bool process(session& s) override {
    if (path.v.empty()) return fail(s, kInvalidRequest);
    auto p = ServerPath(path.v, s);
    if (!p.ok()) return fail(s, kInvalidRequest);
    if (!beneath::Stat(p->folder, p->rel, beneath::Follow::Yes).ok()) {
      s.Warn("Requests sets attributes for the path which is not exists. {}", p->path);
      return succeed();
    }
    // Any nonzero return counts as failure; the reply has a fixed text, and the path goes to the
    // log.
    if (setFileXAttr(*p, attribute.v) != 0) {
      s.Error("fail to setxattr, path={}", p->path);
      return fail(s, "fail to setxattr");
    }
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrSetFileAttributes() { return std::make_unique<trSetFileAttributes>(); }

}  // namespace orvo
