// What every flow of the `item` command receives, and the message of a
// missing default vault that several flows share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cli/value_lists.h"
#include "kivo/client_fwd.h"
#include "kivo/shares/open_key.h"

namespace kivo::cli {

// The core client of the run and what the flows need besides it.
struct ItemCommandContext {
  std::shared_ptr<KivoClient> client;

  const KivoClient& kivo() const { return *client; }
  bool agent_session() const;
};

inline constexpr std::string_view kNoDefaultVaultMessage =
    "Please provide either --share-id, --vault-name, or set a default vault with 'kivo-cli settings set "
    "default-vault'";

}  // namespace kivo::cli
