// Replaces the global allocation functions so that every block released
// through `delete` is zeroed before it returns to the allocator: no freed
// memory keeps what a container held.
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/secret.h"

// Tells the zeroing containers that a released block is zeroed here, so they
// need not wipe it first.
namespace base::detail {
// A const at namespace scope is local to its file by default; extern lets other files link to it.
extern const bool freed_blocks_zeroed = true;
}  // namespace base::detail

namespace {

void* allocate(std::size_t size) {
  // malloc(0) may return null, which the loop would take for a failure, while operator new must
  // return a non-null pointer.
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    // The handler may free memory, install another handler or throw, so it is fetched anew on each
    // round; the loop ends with a block, an exception or no handler left.
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  std::size_t a = static_cast<std::size_t>(align);
  // posix_memalign refuses an alignment below the size of a pointer, and that refusal would look
  // like exhausted memory here. With 8-byte pointers, an alignment of 4 becomes 8.
  if (a < sizeof(void*)) a = sizeof(void*);
  if (size == 0) size = 1;
  for (;;) {
    void* p = nullptr;
    if (posix_memalign(&p, a, size) == 0) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  // The usable size can exceed the size asked for, so this wipes the whole block, slack included,
  // and needs no size from the caller. It must come before free, after which the memory is no
  // longer ours.
  base::secure_zero(p, malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The function is noexcept, so an exception leaving it would end the process; the catch turns
// bad_alloc, or whatever a new handler throws, into the null that callers of this form check for.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(size, align);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(size, align);
  } catch (...) {
    return nullptr;
  }
}

// All forms of delete share one path: free takes blocks from both malloc and posix_memalign, and
// release finds the size itself, so the size and alignment arguments go unused. A form left out
// here could bypass the wipe.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
