// Opening item revisions: the item key with the share key of the key's
// rotation (or the key of the folder that holds the item), the content
// decoded from base64, decrypted under the item-content label and parsed
// into the item model.
//
// An item share grants exactly one item and is opened all or nothing; a
// vault or folder share is opened revision by revision, at most 10 at a
// time, and a revision that does not open is logged (error level, target
// `kivo::item::open`) and left out. Results keep the input order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/api/item.h"
#include "kivo/client_fwd.h"
#include "kivo/item/item_model.h"

namespace kivo {

// 1 Active, 2 Trashed; else "Invalid item state value: <n>".
base::Result<ItemState> item_state_from_i32(std::uint8_t state);

// The decrypted content bytes as `ItemData`. Errors: "Error decoding Item
// from proto" over the decoder's error; "Item content is missing or has an
// unknown content type".
base::Result<ItemData> decode_item_data(std::span<const std::uint8_t> plaintext);

// Wipes an opened key given up: its bytes, then its rotation.
void zeroize_secret_bytes(OpenedItemKey& key);

// Wrapping keys already opened during one call, by folder (none: the share
// key) and rotation, so that many items of a share cost one lookup each.
using WrappingKeyMemo = std::map<std::pair<std::optional<std::string>, std::uint8_t>,
                                 std::shared_ptr<const base::SecretBytes>>;

// The key that wraps item keys: the folder's key when `folder_id` is set,
// else the share key of the rotation (in a token or agent session opened
// with the token's key, `load_pat_key`); served from `memo` when it holds
// it, and stored there. Errors: "Error getting opened folder key" or "Error
// getting opened share key" over the neighbour's error.
boost::asio::awaitable<base::Result<std::shared_ptr<const base::SecretBytes>>> item_wrapping_key(
    const KivoClient& client, const std::string& share_id, const std::optional<std::string>& folder_id,
    std::uint8_t rotation, WrappingKeyMemo* memo = nullptr);

// The item key of a revision, wrapped by `item_wrapping_key` of its folder
// and rotation; with no `ItemKey` the wrapping key itself. Errors: those of
// `item_wrapping_key`; "Error decoding item key" over "Error decoding base64
// data"; "Error decrypting item key" (no cause; the cipher's text is logged
// at error level).
boost::asio::awaitable<base::Result<OpenedItemKey>> open_item_key(const KivoClient& client, std::string share_id,
                                                                  const api::ItemRevision& revision,
                                                                  WrappingKeyMemo* memo = nullptr);

// Fetches the item's current revision and opens its key; the revision read
// goes to `revision` when one is given. Errors: "Error fetching item
// revision" or "Error getting item key" over the cause.
boost::asio::awaitable<base::Result<OpenedItemKey>> fetch_and_open_item_key(const KivoClient& client,
                                                                            std::string share_id,
                                                                            std::string item_id,
                                                                            api::ItemRevision* revision = nullptr);

// Opens the revisions read from `share_id`. Errors: "Error getting share"
// over the share lookup's error; for an item share "Error opening items with
// item_share" over the first failing step.
boost::asio::awaitable<base::Result<std::vector<ItemWithItemKey>>> open_items(const KivoClient& client,
                                                                              std::string share_id,
                                                                              std::vector<api::ItemRevision> revisions);
// The same, with the wrapping keys that earlier calls of a listing opened
// in `memo`, and those this one opens added to it: one lookup per key for
// all the pages of a share.
boost::asio::awaitable<base::Result<std::vector<ItemWithItemKey>>> open_items(const KivoClient& client,
                                                                              std::string share_id,
                                                                              std::vector<api::ItemRevision> revisions,
                                                                              WrappingKeyMemo& memo);

// The item-share way: exactly one revision ("Item share should grant access
// to 1 item, and got <n>" otherwise), whose item takes `target_id` as its id.
// Step errors: "Error parsing item state", "Error getting item key", "Error
// decoding item content", "Error decrypting item content" (no cause),
// "Error parsing item data".
boost::asio::awaitable<base::Result<std::vector<ItemWithItemKey>>> open_items_with_item_share(
    const KivoClient& client, std::string share_id, std::string vault_id, std::string target_id,
    std::vector<api::ItemRevision> revisions);

// The vault way; never fails.
boost::asio::awaitable<std::vector<ItemWithItemKey>> open_items_with_vault_share(
    const KivoClient& client, std::string share_id, std::string vault_id, std::vector<api::ItemRevision> revisions);

// How many revisions the vault way opens at the same time.
inline constexpr std::size_t kOpenItemsInFlight = 10;

}  // namespace kivo
