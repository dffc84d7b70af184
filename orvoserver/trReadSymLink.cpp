#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// The most target text a reply carries: a 1024-byte buffer that keeps its
// terminating zero.
constexpr size_t kMaxLinkText = 1023;

// RL01: the stored target text of a link. The link itself is read, never
// followed, so a link that leads out of the device folder can still be
// shown (and then removed); directories on the way must stay inside.
class trReadSymLink : public sessionbase {
 public:
  varText filePath, orvoProcessHash, orvoProcess;
  varInt32 len;
  varText realFilePath;

  void setVars() override {
    request(filePath, orvoProcessHash, orvoProcess);
    reply(len, realFilePath);
  }

  bool process(session& s) override {
    if (filePath.v.empty()) return failErr(s, kInvalidRequest);
    auto p = ServerPath(filePath.v, s, beneath::Follow::No);
    if (!p.ok()) return failErr(s, kInvalidRequest);
    auto text = beneath::ReadLink(p->folder, p->rel);
    if (!text.ok()) {
      if (beneath::LeadsOutside(text.status())) return failErr(s, kInvalidRequest);
      return failWarn(s, "fail to read symbolic link, readlink({})", p->path);
    }
    if (text->size() > kMaxLinkText) text->resize(kMaxLinkText);
    len.v = static_cast<int32_t>(text->size());
    realFilePath.v = std::move(*text);
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrReadSymLink() { return std::make_unique<trReadSymLink>(); }

}  // namespace orvo
