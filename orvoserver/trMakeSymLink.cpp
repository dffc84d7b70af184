#include "orvoserver/apps.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// SL01: makes a symbolic link whose target text is stored exactly as the
// client sent it. Where the text points is not checked here: every later
// path that runs through the link is resolved beneath the device folder, and
// one that leads out is refused there.
class trMakeSymLink : public sessionbase {
 public:
  varText filePath;     // the target text
  varText symLinkPath;  // client path of the new link
  varText orvoProcessHash, orvoProcess;

  void setVars() override {
    request(filePath, symLinkPath, orvoProcessHash, orvoProcess);
    reply();
  }

  bool process(session& s) override {
    if (filePath.v.empty() || symLinkPath.v.empty()) return failErr(s, kInvalidRequest);
    // The system keeps a target only up to a zero byte: such a text would be
    // stored as another one.
    if (filePath.v.find('\0') != std::string::npos) return failErr(s, kInvalidRequest);
    auto link = ServerPath(symLinkPath.v, s);
    if (!link.ok()) return failErr(s, kInvalidRequest);
    if (!orvoCheckProcess(s, orvoProcess.v, orvoProcessHash.v, symLinkPath.v, "rw").second)
      return failWarn(s, "fail to make symbolic link '{}', not allowed app[{}]", symLinkPath.v,
                      orvoProcess.v);
    if (auto made = beneath::Symlink(filePath.v, link->folder, link->rel); !made.ok()) {
      if (beneath::LeadsOutside(made)) return failErr(s, kInvalidRequest);
      s.Warn("{}", made.message());
      return failWarn(s, "fail to make symbolic link, symlink({}, {})", filePath.v, link->path);
    }
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrMakeSymLink() { return std::make_unique<trMakeSymLink>(); }

}  // namespace orvo
