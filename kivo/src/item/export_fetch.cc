/*
 * Lists one share's items for an export and returns them together with the share's id, or an error
 * naming that share.
 */
#include "kivo/item/export_fetch.h"

#include "kivo/client.h"
#include "kivo/item/list.h"

namespace kivo {

// Taking the client by value gives the coroutine its own object across suspensions.
boost::asio::awaitable<base::Result<ShareItemsForExport>> fetch_share_items_for_export(KivoClient client,
                                                                                      std::string share_id) {
  auto items = co_await list_items(client, share_id);
  if (!items) co_return base::fail(std::move(items.error()).context("Error listing items for share " + share_id));
  co_return ShareItemsForExport{std::move(share_id), std::move(*items)};
}

}  // namespace kivo
