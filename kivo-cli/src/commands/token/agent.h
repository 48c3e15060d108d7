// The `agent` command: agents are personal access tokens created with the
// agent flag.
//
//   create NAME --expiration E [--vault V]...  {"token", "instruction"}
//   list [--output]                            "- [<id>]: <name> (expires: Y-MM-DD)"
//   delete NAME | renew NAME --expiration E [--output]
//   access grant NAME ... | access revoke NAME --share-id S
//   monitor [NAME] [--limit N] [--output]      the agent's reported actions, newest first
//   instructions                               the usage instructions (Markdown)
//
// A new token text is never lost: `create` downloads the instructions and
// finds every vault before it creates the agent, and prints the token before
// it reports a grant that failed afterwards; `renew` downloads first.
// `monitor` and `instructions` also work in token and agent sessions (an
// agent session lists its own token's records).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "cli/records/token.h"
#include "commands/common/session_context.h"
#include "kivo/client_fwd.h"
#include "kivo/personal_access_token/monitor.h"
#include "kivo/personal_access_token/token_key.h"

namespace kivo::cli {

inline constexpr std::string_view kAgentInstructionsPath = "/download/kivo/agent-data/agent-instructions.md";
inline constexpr std::uint64_t kAgentInstructionsMaxBytes = 131072;

// The first listed token with the agent flag and exactly this name. Errors:
// "Failed to list personal access tokens" over the listing's; "Agent not
// found: {}".
boost::asio::awaitable<base::Result<personal_access_token::PersonalAccessToken>> find_agent_by_name(
    const KivoClient& client, const std::string& name);

// The instructions document of `site` (an https address without a path),
// whole and unchanged. Errors: "Failed to fetch agent instructions" over
// the download's error; "Failed to read agent instructions response" over
// it when the body was cut short; "Agent instructions URL returned an error status"
// (status 400 to 599); "Agent instructions response too large ({} bytes,
// max 131072)"; "Agent instructions response is not valid UTF-8".
boost::asio::awaitable<base::Result<std::string>> fetch_agent_instructions(std::string site);
// From the download site of the build.
boost::asio::awaitable<base::Result<std::string>> fetch_agent_instructions();

// The printed forms, each ending in a line break.
std::string format_agent_lines(const std::vector<personal_access_token::PersonalAccessToken>& agents);
std::string format_agent_list_json(const std::vector<personal_access_token::PersonalAccessToken>& agents);
base::SecretString format_agent_token_json(const base::SecretString& token_text, std::string_view instruction);
std::string format_monitor_lines(const std::vector<personal_access_token::PatMonitorRecord>& records);
std::string format_monitor_json(const std::vector<personal_access_token::PatMonitorRecord>& records);

boost::asio::awaitable<base::Result<void>> run_agent_command(SessionCommandContext context, AgentCommand command);

}  // namespace kivo::cli
