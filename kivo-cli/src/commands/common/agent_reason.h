// Agent sessions: the reason they must give, and the reports of the item
// and vault actions they take.
//
// An agent's operator states why it acts in OSTREL_KIVO_AGENT_REASON, read
// afresh at every use (never cached, no option stands in for it). Each
// action of an agent session is then reported to the service's monitor with
// that reason (kivo/events/agent_report.h). Outside agent sessions none of
// this reads the environment or sends anything.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/client_fwd.h"
#include "kivo/events/agent_report.h"

namespace kivo::cli {

inline constexpr const char* kAgentReasonVariable = "OSTREL_KIVO_AGENT_REASON";
inline constexpr std::size_t kMaxAgentReasonChars = 300;

// The two lines asking for the variable, with an example (no final line
// break).
base::Error agent_reason_missing();

// Checks a value of the variable (nothing: unset, or not UTF-8) and gives it
// back untrimmed. Errors: `agent_reason_missing`; "{} is set but empty.
// Provide a non-empty reason describing why this item operation is being
// performed." when only Unicode white space is left after trimming; "{} is
// too long ({} characters). Keep it under {} characters." when it holds more
// than 300 characters (code points, white space included).
base::Result<base::SecretString> check_agent_reason_value(std::optional<std::string_view> value);

// `check_agent_reason_value` of the variable as the environment holds it now.
base::Result<base::SecretString> read_agent_reason();

// Nothing outside an agent session; there, `read_agent_reason`'s error.
base::Result<void> check_agent_reason(const KivoClient& client);

// Reports an action on an item whose title is not at hand (fetched here; a
// failed fetch is only the warning "Could not fetch item name for monitor
// action: {}" and the report goes without a name), or on a vault when no
// item is given. Errors: `read_agent_reason`'s (nothing is sent then) and
// `report_agent_action`'s, unchanged.
boost::asio::awaitable<base::Result<void>> record_agent_item_action(const KivoClient& client,
                                                                    PatMonitorAction action, std::string share_id,
                                                                    std::optional<std::string> item_id);

// Reports an action on an item the command has read, under the name given.
boost::asio::awaitable<base::Result<void>> record_agent_action(const KivoClient& client, PatMonitorAction action,
                                                               std::string share_id, std::string item_id,
                                                               std::optional<std::string_view> item_name);

}  // namespace kivo::cli
