#include "kivo-db/library_memory.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/secret.h"

namespace kivo::db {

namespace {

// The allocator the wiping one wraps, and whether the wiping is in place.
sqlite3_mem_methods g_wrapped_methods{};
std::mutex g_wiping_mutex;
bool g_wiping = false;

void wiping_free(void* p) {
  if (p == nullptr) return;
  const int size = g_wrapped_methods.xSize(p);
  if (size > 0) base::secure_zero(p, static_cast<std::size_t>(size));
  g_wrapped_methods.xFree(p);
}

// The library calls it with a block and a size above zero. A realloc in
// place could free the old block unwiped: the bytes move to a new block.
void* wiping_realloc(void* p, int size) {
  void* fresh = g_wrapped_methods.xMalloc(size);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, p, static_cast<std::size_t>(std::min(g_wrapped_methods.xSize(p), size)));
  wiping_free(p);
  return fresh;
}

}  // namespace

base::Result<void> wipe_freed_memory() {
  std::lock_guard lock(g_wiping_mutex);
  sqlite3_mem_methods current{};
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &current) != SQLITE_OK) {
    // The library is initialised: its allocator is the one set before.
    if (g_wiping) return {};
    return base::fail("The database library is in use before its memory could be set to be wiped");
  }
  if (current.xFree == &wiping_free) {
    g_wiping = true;
    return {};
  }
  g_wrapped_methods = current;
  sqlite3_mem_methods wiping = current;
  wiping.xFree = &wiping_free;
  wiping.xRealloc = &wiping_realloc;
  // Without a bulk page cache and without lookaside, every page and every
  // small object is a block of its own, freed (and wiped) when dropped.
  if (sqlite3_config(SQLITE_CONFIG_MALLOC, &wiping) != SQLITE_OK ||
      sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) != SQLITE_OK ||
      sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0) != SQLITE_OK) {
    return base::fail("The database library's memory could not be set to be wiped");
  }
  g_wiping = true;
  return {};
}

}  // namespace kivo::db
