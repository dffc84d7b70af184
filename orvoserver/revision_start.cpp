// Start-up of the revision store: copies are made from here on, and the
// cleaning task runs for the rest of the process.
#include "disk_mon/diskmon.h"
#include "orvoserver/services.h"
#include "revision/cleaning.h"
#include "revision/store.h"

namespace orvo {

void startRevisionTask(Server& server) {
  // Both live as long as the process: connection threads copy through the
  // store, the task never ends.
  static revision::CopyStore* store = new revision::CopyStore(*server.clock);
  revision::SetStore(store);
  static revision::Cleaner* cleaner = nullptr;
  if (cleaner) return;
  revision::Cleaner::Options o;
  o.revisionRoot = server.cfg.server.revision_path;
  o.clock = server.clock;
  if (auto mon = server.diskMon) o.updateDiskMon = [mon] { mon->UpdateDiskMon(); };
  cleaner = new revision::Cleaner(std::move(o));
  cleaner->Start(revision::ReadCleaningSettings(*server.props));
}

}  // namespace orvo
