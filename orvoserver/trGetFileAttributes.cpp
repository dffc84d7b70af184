#include "orvoserver/endecfile.h"
#include "orvoserver/fileinfo.h"
#include "orvoserver/fileops.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// MAC5: an entry's own status (a link is not followed) in 32-bit fields;
// an empty path reports the device folder.
class trGetFileAttributes : public sessionbase {
 public:
  varText path;

  varInt32 inode, mode, link, lowSize, highSize, atime, mtime, ctime;
  varBool locked;
  varText lockOwner;
  varBool accessFile, coauthorFile;
  varText ownerCoauthorFile;
  varBool secureDoc, secureDocAccessMode, secureDocAccessible;
  varInt32 uid, gid;

  void setVars() override {
    request(path);
    reply(inode, mode, link, lowSize, highSize, atime, mtime, ctime, locked, lockOwner,
          accessFile, coauthorFile, ownerCoauthorFile, secureDoc, secureDocAccessMode,
          secureDocAccessible, uid, gid);
  }

  bool process(session& s) override {
    auto p = ServerPath(path.v, s);
    if (!p.ok()) return fail(s, kInvalidRequest);
    _tagStat st;
    if (getFileInfo(*p, st) != 0) return fail(s, "Can't get the information for '{}'", p->path);

    inode.v = Low32(st.inode);
    mode.v = Low32(st.mode);
    link.v = Low32(st.nlink);
    atime.v = Low32(st.atime);
    mtime.v = Low32(st.mtime);
    ctime.v = Low32(st.ctime);
    uid.v = Low32(st.uid);
    gid.v = Low32(st.gid);

    int64_t size = st.size;
    if ((st.mode & 0x4000) == 0) {
      auto endec = newEndecFile(s.server());
      size = FileSize(*p, endec.get());
      s.Trace("file size = {}", size);
    }
    lowSize.v = LowHalf(size);
    highSize.v = HighHalf(size);

    locked.set(false);
    lockOwner.v = ".";
    accessFile.set(false);
    for (varBool* empty : {&coauthorFile, &secureDoc, &secureDocAccessMode, &secureDocAccessible})
      empty->v.clear();
    return succeed();
  }

 private:
  static int32_t Low32(int64_t v) { return LowHalf(v); }
};

}  // namespace

std::unique_ptr<tr> NewTrGetFileAttributes() { return std::make_unique<trGetFileAttributes>(); }

}  // namespace orvo
