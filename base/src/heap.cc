#include "base/heap.h"

#include <malloc.h>

namespace base {

void keep_freed_memory_in_process() {
  // Blocks up to this size come from the heap, not from a mapping of their
  // own that is unmapped when freed (the allocator's ceiling for this).
  constexpr int kHeapBlockLimit = 32 << 20;
  // Free memory at the top of a heap is handed back only beyond this.
  constexpr int kKeptFreeMemory = 256 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kHeapBlockLimit);
  ::mallopt(M_TRIM_THRESHOLD, kKeptFreeMemory);
}

}  // namespace base
