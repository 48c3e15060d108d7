// The `info` command: the environment, the release track, who is logged in
// (the user for a user account; the token's name for a token or agent
// session), how the program was installed and whether the session has a
// lock, in human or JSON form on standard output. It records a usage event
// and refreshes the stored lock state; nothing else changes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cli/records/session.h"
#include "commands/common/session_context.h"
#include "kivo/auth/store.h"
#include "kivo/client_fwd.h"
#include "tavik/env/env.h"

namespace kivo::cli {

struct InfoOutput {
  std::string release_track;
  std::string id;
  std::optional<std::string> env;
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<std::string> personal_access_token_name;
  std::optional<std::string> install_source;
  std::optional<std::uint32_t> session_lock_after_seconds;
  bool session_has_lock = false;
};

// Nothing for production; "Atlas: None", "Atlas: Some(\"name\")",
// "Custom: CustomUrl(\"url\")" or "Custom: Localhost" otherwise.
std::optional<std::string> environment_text(const tavik::Env& env);

// The human lines or the pretty JSON object (absent members left out),
// each form ending in a line break. JSON failures: "Error serializing info".
base::Result<std::string> format_info(const InfoOutput& info, OutputFormat format);
base::Result<void> print_info(const InfoOutput& info, OutputFormat format);

// The command as the dispatcher runs it, after the session gate passed.
// Errors: the stored default format's error; "Error getting user info" or
// "Error getting personal access token name" over the cause; the install
// detection's error; "Error printing info" over the cause. Nothing is
// printed before a failure.
boost::asio::awaitable<base::Result<void>> run_info_command(SessionCommandContext context, InfoCommand command);

}  // namespace kivo::cli
