// The process's heap, as a long transfer wants it.
#pragma once

namespace base {

// From now on the process keeps the memory of freed blocks of up to 32 MiB
// for its next allocations instead of handing it back to the system (the
// allocator otherwise maps such blocks on their own and unmaps them when
// freed, and trims free memory at the top of the heap early). A transfer
// that frees and allocates a buffer per chunk then reuses the same pages
// instead of faulting in fresh ones, which the kernel zero-fills, for every
// chunk. Process-wide and for the rest of the process: it suits a command
// that moves large buffers, and costs the memory it keeps. Buffers that held
// secrets are wiped when they are freed, before the memory can be handed
// out again.
void keep_freed_memory_in_process();

}  // namespace base
