// The database library's memory, set up once for the whole process.
//
// Decrypted pages and rows live in the library's memory. Every block the
// library frees is wiped first: its page cache and small-object pools are
// turned off so that pages and rows go back through that free, not into
// pools kept for reuse. The setting takes effect only before the library's
// first use, so everything that starts the library (the first connection,
// the replacement of its file calls) sets it up first.
#pragma once

#include "base/result.h"

namespace kivo::db {

// Makes the database library wipe every block of memory before it frees it
// (for realloc too: the bytes move to a new block and the old one is wiped).
// Takes effect only before the library is first used (or after
// sqlite3_shutdown); called again, it keeps what is in place. Fails when the
// library is in use without the wiping.
[[nodiscard]] base::Result<void> wipe_freed_memory();

}  // namespace kivo::db
