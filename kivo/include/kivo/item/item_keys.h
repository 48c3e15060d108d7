// Every stored key of one item, for handing the item to a new holder
// (moving it, inviting a user to it, granting a token access to it).
//
// On a vault or folder share the service keeps one encrypted key per key
// rotation, each wrapped with the share key of that rotation (or the folder
// key when the item lies in a folder). On an item share the item's keys are
// the share's own keys, opened the way share keys are opened.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/client_fwd.h"
#include "kivo/item/item_model.h"

namespace kivo {

struct EncryptedItemKey {
  base::SecretBytes key;
  std::uint8_t key_rotation = 0;
};

struct FetchedItemKeys {
  std::vector<EncryptedItemKey> keys;  // in the service's order
  std::optional<std::string> folder_id;  // vault and folder shares only
};

// Errors: "Error getting share", "Error getting share keys", "Error sending
// get item keys request", "Error decoding item key", "Error fetching item
// revision" over their causes; the common answer check (bare number).
boost::asio::awaitable<base::Result<FetchedItemKeys>> fetch_item_keys(const KivoClient& client, std::string share_id,
                                                                      std::string item_id);

// One opened key per fetched key, in order. The vault way asks for each
// rotation's wrapping key once per call. Errors: "Error getting share";
// "Error opening item keys with vault share" over "Error getting opened
// folder key", "Error getting opened share key" or "Error decrypting item
// key" (logged under `kivo::item::item_keys`); "Error opening item keys with
// item share" over "Error opening item key". Nothing partial is returned.
boost::asio::awaitable<base::Result<std::vector<OpenedItemKey>>> open_item_keys(const KivoClient& client,
                                                                                std::string share_id,
                                                                                FetchedItemKeys keys);

}  // namespace kivo
