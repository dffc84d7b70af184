// Start-up of the disk monitor.
#include "disk_mon/diskmon.h"
#include "orvoserver/services.h"

namespace orvo {

lumet::Status startDiskMonitor(Server& server) {
  auto m = diskmon::runDiskMon(
      *server.db, server.cfg.server.service_path,
      [&server](const std::string& code) { server.events->raiseServerEvent(code, {}); });
  if (!m.ok()) return m.status();
  server.diskMon = std::move(m.value());
  // The closure holds a bare pointer into the monitor that server.diskMon owns, so storeFull must
  // not be called once that monitor is replaced or destroyed.
  server.storeFull = [mon = server.diskMon.get()] { return mon->diskFull(); };
  return lumet::Status::OK();
}

}  // namespace orvo
