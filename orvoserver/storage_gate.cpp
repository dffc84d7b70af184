// The storage gate.
#include "orvoserver/fileops.h"

namespace orvo {

std::pair<bool, std::string> isWritable(Server&, int64_t) { return {true, ""}; }

}  // namespace orvo
