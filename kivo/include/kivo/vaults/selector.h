// Which vault a command names: by its share identifier or by its name,
// exactly one of the two.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "kivo/client_fwd.h"
#include "kivo/shares/open_key.h"

namespace kivo {

struct VaultSelector {
  struct ShareId {
    std::string value;
  };
  struct VaultName {
    std::string value;
  };
  std::variant<ShareId, VaultName> value;
};

// Exactly one of the two, else "Please provide either share-id or vault name".
base::Result<VaultSelector> resolve_vault_selector(std::optional<std::string> share_id,
                                                   std::optional<std::string> vault_name);

// The share identifier: a `ShareId` as given, unchecked; a `VaultName`
// looked up by its exact name. Error: "Error finding vault" over the
// lookup's error.
boost::asio::awaitable<base::Result<std::string>> resolve_vault_by_name(const KivoClient& client,
                                                                        VaultSelector selector);

}  // namespace kivo
