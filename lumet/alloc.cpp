#include "lumet/alloc.h"

#include <malloc.h>

namespace lumet {

void KeepLargeBuffersInHeap() {
  // Above the largest frame (1100000 bytes) with room for a copy's growth.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // Freed top-of-heap memory is handed back only beyond this, so a steady
  // stream of frames does not map and unmap the same pages.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

}  // namespace lumet
