// What every flow of the `item` command receives, and the rules that several
// flows share: the default vault, the output format and the secrets gate of
// agent sessions.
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

// The current user's `default_share_id`, or nothing when it was never set. A
// failed read is returned unchanged.
boost::asio::awaitable<base::Result<std::optional<std::string>>> stored_default_vault(const ItemCommandContext& ctx);

// The stored default vault as a share ID; without one, the error
// kNoDefaultVaultMessage.
boost::asio::awaitable<base::Result<std::string>> require_default_vault(const ItemCommandContext& ctx);

// `requested` when given (nothing is read), else the stored `default_format`,
// else human. A failed read is returned unchanged.
boost::asio::awaitable<base::Result<OutputFormat>> item_output_format(const ItemCommandContext& ctx,
                                                                      std::optional<OutputFormat> requested);

}  // namespace kivo::cli
