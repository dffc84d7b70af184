// S001's hook into the integrity check.
#include "integrity/integrity.h"
#include "orvoserver/services.h"

namespace orvo {

void runIntegrityCheck(Server& server) {
  integrity::integrityCheck(server.configDir, *server.db, server.programPath);
}

}  // namespace orvo
