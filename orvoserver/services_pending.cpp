// Services whose owners are not built yet: they do nothing.
#include "orvoserver/services.h"

namespace orvo {

void startRevisionTask(Server&) {}

}  // namespace orvo
