// The headers every API request carries, and the values the embedding
// program computes for them from its environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tavik/app_version.h"
#include "tavik/client/request.h"
#include "tavik/common/sdk.h"
#include "tavik/env/env.h"

namespace tavik {

// Reads one environment variable: its value when set and valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
EnvLookup process_env();

// The value under `name`, else under its lower-case form; an empty value
// counts as unset in both.
std::optional<std::string> env_var_any_case(const EnvLookup& env, const std::string& name);
// The form of `name` that is in effect: `name` when it is set and not empty,
// else the lower-case name when that one is, else `name`.
std::string proxy_env_var_name(const EnvLookup& env, const std::string& name);

// Trims `text`, splits it at "-", "_" and "."; one part: a supported
// two-letter code gives its locale ("fr" -> "fr-FR"), any other F gives
// F "-US"; more parts: first part lower-cased, "-", second part upper-cased.
// Empty after trimming: empty. The C and POSIX locales (with or without a
// codeset or modifier, "C.UTF-8") name no language: they give "en-US".
std::string normalize_locale(std::string_view text);
// The first of LC_ALL, LC_CTYPE and LANG that normalizes to a non-empty
// locale that can be sent as a header value, else "en-US".
std::string locale_from_env_vars(const EnvLookup& env);
// "{locale},{language};q=0.9" ("en-US" when no locale is given).
std::string accept_language_value(std::optional<std::string_view> locale);
// The operating system's name and release ("Linux 6.1.0"), the name alone
// when the release is empty, "Unknown" when they cannot be read.
std::string platform_label();
// "Ostrel{Product}/{version} ({platform})", the product's first letter upper-cased.
std::string user_agent_value(std::string_view product, std::string_view version, std::string_view platform);

// Header values the embedding program supplies.
struct ClientHeaders {
  std::string accept_language;
  std::string user_agent;
  std::vector<Header> extra_headers;

  // ClientHeaders { accept_language: "..", user_agent: "..", extra_headers: [("n", "v")] }
  std::string debug() const;
};

// What `apply_client_headers` adds, fixed when the client is built.
struct ClientHeaderSettings {
  std::string app_version;  // the display of the AppVersion
  SdkVersionsHeader sdk_versions;
  std::string user_agent;
  std::vector<Header> extra_headers;

  // Refuses a value that cannot be sent as a header (CR, LF, NUL or another
  // control character; an invalid extra header name), with an `Error` of kind
  // `Req` naming the header.
  static base::Result<ClientHeaderSettings> make(const AppVersion& app, SdkVersionsHeader sdk_versions,
                                                 std::string user_agent, std::vector<Header> extra_headers);
};

// The header part of building a client: the SDK header from the registered
// entries (an `Error` of kind `Other` with `SdkVersionHeaderTooLarge` as its
// source above 512 bytes), a warning when no SDK is registered, then `make`.
base::Result<ClientHeaderSettings> build_client_header_settings(const AppVersion& app, const SdkSet& sdks,
                                                                std::string user_agent,
                                                                std::vector<Header> extra_headers);

// Appends, in order: "x-qz-appversion", "x-qz-sdk-versions", "user-agent",
// the extra headers, "priority" ("u={}"), and for an `Indirect` server
// "x-qz-doh-host" with the API host its name encodes (failing with "wrong
// indirect host format", kind Send, when it does not decode). Logs a warning
// on each request while no SDK besides the library is registered.
base::Result<HttpReq> apply_client_headers(const Server& server, const ClientHeaderSettings& settings, HttpReq req);

}  // namespace tavik
