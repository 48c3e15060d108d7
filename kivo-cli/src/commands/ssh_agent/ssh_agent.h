// The `ssh-agent` command: `start` (the built-in agent in the foreground),
// `load` (the vault keys into the agent at SSH_AUTH_SOCK), `debug` (which
// SSH-key items of a vault are usable, and why not) and `daemon
// start|stop|status`. Messages go to standard error; the debug report and
// the daemon's reports to standard output.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/records/ssh_agent.h"
#include "commands/common/session_context.h"
#include "kivo/auth/store.h"
#include "kivo/client_fwd.h"
#include "kivo/item/item_model.h"
#include "kivo/shares/open_key.h"

namespace kivo::cli::ssh_agent {

struct DebugValidKey {
  std::string name;
  std::string algorithm;
  std::string fingerprint;
};
struct DebugInvalidItem {
  std::string name;
  std::string item_id;
  std::string reason;
};
struct SshKeyDebugReport {
  std::string vault_name;
  std::string share_id;
  std::vector<DebugValidKey> valid_keys;
  std::vector<DebugInvalidItem> invalid_items;
};

// Every SSH-key item of `items` checked; never fails.
SshKeyDebugReport build_ssh_key_debug_report(const std::vector<Item>& items, std::string vault_name,
                                             std::string share_id);
std::string ssh_key_debug_report_json(const SshKeyDebugReport& report);
std::string ssh_key_debug_report_text(const SshKeyDebugReport& report);

struct SshAgentServices {
  std::shared_ptr<KivoClient> client;
  std::shared_ptr<auth::SharedSessionStore> store;
};

boost::asio::awaitable<base::Result<void>> run_ssh_agent_command(SessionCommandContext context, SshAgentCommand command);

}  // namespace kivo::cli::ssh_agent
