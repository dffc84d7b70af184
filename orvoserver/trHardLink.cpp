#include "orvoserver/apps.h"
#include "orvoserver/fileinfo.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"
#include "revision/revision.h"

namespace orvo {

namespace {

// HL01: gives a file a second name. Both names share one file's blocks, so
// the storage figure does not change (and a delete gives nothing back while
// the other name holds the blocks); a change through either name changes
// the content both show.
class trHardLink : public sessionbase {
 public:
  varText srcPath, dstPath, orvoProcessHash, orvoProcess;

  void setVars() override {
    request(srcPath, dstPath, orvoProcessHash, orvoProcess);
    reply();
  }

  bool process(session& s) override {
    Server& server = s.server();
    if (srcPath.v.empty() || dstPath.v.empty()) return failErr(s, kInvalidRequest);
    auto src = ServerPath(srcPath.v, s);
    auto dst = ServerPath(dstPath.v, s);
    if (!src.ok() || !dst.ok()) return failErr(s, kInvalidRequest);
    const std::string& from = src->path;
    const std::string& to = dst->path;

    auto [srcMode, srcOk] = orvoCheckProcess(s, orvoProcess.v, orvoProcessHash.v, srcPath.v, "rw");
    if (!srcOk)
      return failErr(s, "fail to link file, src path[{}], not allowed app[{}]", srcPath.v,
                     orvoProcess.v);
    auto [dstMode, dstOk] = orvoCheckProcess(s, orvoProcess.v, orvoProcessHash.v, dstPath.v, "rw");
    if (!dstOk)
      return failErr(s, "fail to link file, dst path[{}], not allowed app[{}]", dstPath.v,
                     orvoProcess.v);
    // Content an add-only rule hides from this process must not get a name
    // under a rule that shows it (or lets the process change it).
    if (srcMode == "ao" && dstMode != "ao") {
      s.Info("rejected to link '{}' to '{}', svcMode={} to {}", srcPath.v, dstPath.v, srcMode,
             dstMode);
      return failErr(s, "fail to link file, dst path[{}], not allowed app[{}]", dstPath.v,
                     orvoProcess.v);
    }
    if (dstMode == "rwv")
      revision::makeRevisionFile({server.cfg.server.service_path, server.cfg.server.revision_path},
                                 from, nullptr);

    // A final link is linked as the link, as link(2) does.
    if (auto st = beneath::Stat(src->folder, src->rel, beneath::Follow::No); !st.ok()) {
      if (beneath::LeadsOutside(st.status())) return failErr(s, kInvalidRequest);
      return failErr(s, "fail to link a file from '{}' to '{}', fail to get the source file "
                        "informaton, {}", from, to, st.message());
    }
    if (EntryExists(*dst))
      return failErr(s, "fail to link a file from '{}' to '{}', target is already exists", from,
                     to);
    // Both directories are opened beneath the device folder first, so that a
    // link swapped in on the way is told apart from another file system.
    for (const ServerFile* f : {&*src, &*dst}) {
      auto parent = beneath::OpenParent(f->folder, f->rel);
      if (!parent.ok() && beneath::LeadsOutside(parent.status()))
        return failErr(s, kInvalidRequest);
    }
    if (auto made = beneath::Link(src->folder, src->rel, dst->folder, dst->rel); !made.ok()) {
      s.Error("{}", made.message());
      return failErr(s, "fail to link a file from '{}' to '{}'", from, to);
    }
    s.Info("linked the file from '{}' to '{}'", from, to);
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrHardLink() { return std::make_unique<trHardLink>(); }

}  // namespace orvo
