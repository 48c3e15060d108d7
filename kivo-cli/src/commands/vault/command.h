// The `vault` command: list, create, rename, delete, share and transfer
// vaults, and manage their members (`vault member ...`, vault_member.h).
//
// Every sub-command but `list` and `create` names its vault by exactly one
// of `--share-id` and `--vault-name`; the default vault setting is never
// used. Results go to standard output; errors back to the runner.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "cli/records/vault.h"
#include "commands/common/session_context.h"
#include "kivo/api/common.h"
#include "kivo/client_fwd.h"
#include "kivo/shares/open_key.h"
#include "kivo/shares/vault.h"

namespace kivo::cli {

// What the command needs of other parts of the program: for agent
// sessions, the check of the agent reason before a rename and the report of
// the rename after it. Without the
// last two an agent session cannot rename; other sessions never call them.
struct VaultCommandServices {
  std::function<boost::asio::awaitable<base::Result<void>>(const KivoClient&)> check_agent_reason;
  std::function<boost::asio::awaitable<base::Result<void>>(const KivoClient&, std::string share_id)>
      record_vault_update;
};

// One vault as `vault list` prints it.
struct VaultOutput {
  std::string name;
  std::string vault_id;
  std::string share_id;
  bool operator==(const VaultOutput&) const = default;
  static auto json_record() {
    using namespace base::json;
    return record<VaultOutput>("VaultOutput", field("name", &VaultOutput::name),
                               field("vault_id", &VaultOutput::vault_id), field("share_id", &VaultOutput::share_id));
  }
};

VaultOutput vault_output_from_opened_vault(OpenedVault vault);

// The lines "- [<share id>]: <name>\n", or {"vaults": [...]} in the pretty
// form with a final line feed.
std::string format_vaults(const std::vector<VaultOutput>& vaults, bool json);

boost::asio::awaitable<base::Result<void>> run_vault_command(SessionCommandContext context, VaultCommand command);

}  // namespace kivo::cli
