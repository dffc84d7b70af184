// The storage gate.
#include "disk_mon/diskmon.h"
#include "lumet/log.h"
#include "orvoserver/fileops.h"

namespace orvo {

std::pair<bool, std::string> isWritable(Server& server, int64_t delta) {
  diskmon::Monitor* m = server.diskMon.get();
  if (!m || m->diskMaxRatio <= 0) return {true, ""};
  m->mon().Plus(delta);
  // Every write passes here: the figures' text is built only when traced.
  if (lumet::LogEnabled(lumet::Level::Trace)) lumet::Trace("{}", m->mon().String());
  const diskmon::DiskMon::Figures f = m->mon().figures();
  const auto r = static_cast<int64_t>(f.Ratio);
  if (m->storageOverLimit()) {
    // Hysteresis: once closed, the gate opens only below the restart ratio.
    if (r >= m->diskRestartRatio)
      return {false, diskmon::OverRestartRatioText(f, m->diskRestartRatio)};
    m->leaveOverLimit();
    return {true, ""};
  }
  if (r >= m->diskMaxRatio) {
    m->enterOverLimit();
    return {false, diskmon::OverMaxRatioText(f, m->diskMaxRatio)};
  }
  return {true, ""};
}

void storageTakeBack(Server& server, int64_t delta) {
  if (diskmon::Monitor* m = server.diskMon.get(); m && delta != 0) m->mon().Plus(-delta);
}

}  // namespace orvo
