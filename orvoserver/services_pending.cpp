// Services whose owners are not built yet: they do nothing.
#include "orvoserver/services.h"

namespace orvo {

void startRevisionTask(Server&) {}
void runIntegrityCheck(Server&) {}
lumet::Status runCopyTool(Server&, const std::string&, const std::string&) {
  return lumet::Status::OK();
}

}  // namespace orvo
