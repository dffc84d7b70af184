/*
 * Answers G102 with the free, total and used bytes of one volume, each split into two 32-bit
 * halves to fit the reply fields. The client's directory must map to a server path, but it only
 * decides refusal and the failure text. The figures come from statfs on the configured service
 * root, and used is total minus free.
 */
#include <sys/vfs.h>

#include <cerrno>
#include <cstring>

#include "orvoserver/fileinfo.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// G102: space of the volume that holds the service root (every device folder
// lives there, whatever directory the client names).
class trGetSizeInfo : public sessionbase {
 public:
  varText dir;
  varInt32 freeSizeLow, freeSizeHigh, totalSizeLow, totalSizeHigh, usedSizeLow, usedSizeHigh;

  void setVars() override {
    request(dir);
    reply(freeSizeLow, freeSizeHigh, totalSizeLow, totalSizeHigh, usedSizeLow, usedSizeHigh);
  }

  bool process(session& s) override {
    auto p = ServerPath(dir.v, s);
    if (!p.ok()) return fail(s, kInvalidRequest);
    struct statfs fs {};
    if (::statfs(s.server().cfg.server.service_path.c_str(), &fs) != 0)
      return failWarn(s, "fail to get size info, path={}, {}", p->path, std::strerror(errno));
    int64_t bsize = fs.f_bsize;
    int64_t total = static_cast<int64_t>(fs.f_blocks) * bsize;
    // f_bfree also counts blocks reserved for the superuser, so free can exceed what an ordinary
    // process may still write.
    int64_t free = static_cast<int64_t>(fs.f_bfree) * bsize;
    int64_t used = total - free;
    freeSizeLow.v = LowHalf(free);
    freeSizeHigh.v = HighHalf(free);
    totalSizeLow.v = LowHalf(total);
    totalSizeHigh.v = HighHalf(total);
    usedSizeLow.v = LowHalf(used);
    usedSizeHigh.v = HighHalf(used);
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrGetSizeInfo() { return std::make_unique<trGetSizeInfo>(); }

}  // namespace orvo
