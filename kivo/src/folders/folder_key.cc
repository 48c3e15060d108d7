#include "kivo/folders/folder_key.h"

#include "base/log.h"
#include "kivo/folders/keys.h"
#include "kivo/folders/revisions.h"

namespace kivo {

#pragma GCC diagnostic push
// g++ 12 takes the key's buffer in the coroutine frame for a pointer into the frame itself.
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
boost::asio::awaitable<base::Result<FolderKey>> get_folder_key(const KivoClient& client, std::string share_id,
                                                               std::string folder_id, std::uint8_t key_rotation) {
  if (auto stored = co_await cached_folder_key(client, share_id, folder_id, key_rotation)) co_return std::move(*stored);
  LOG_TRACE("kivo::folder::open", "Folder key not in cache, fetching and opening for folder {} rotation {}",
            folder_id, key_rotation);
  auto record = co_await get_folder_revision(client, share_id, folder_id);
  if (!record) co_return base::fail(std::move(record.error()).context("Error getting folder revision"));
  const KnownFolders none;
  co_return co_await fetch_and_open_folder_key(client, share_id, *record, none);
}
#pragma GCC diagnostic pop

}  // namespace kivo
