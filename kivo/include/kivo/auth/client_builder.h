// What building the API client needs, collected from the process
// environment and from what the program passes in: the builder settings, the
// application version text, the proxy variables, the locale, the default
// request headers, and a new API client builder with the program's retry
// policy. Environments are chosen and compared in kivo/auth/environment.h.
//
// Every variable is read through the process environment's text interface: a
// variable that is unset and one whose value is not valid UTF-8 are alike.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavik/app_version.h"
#include "tavik/client/client.h"
#include "tavik/client/headers.h"
#include "tavik/env/env.h"

namespace kivo::auth {

inline constexpr std::string_view kClientName = "cli-kivo";
inline constexpr std::string_view kDefaultVaultName = "Personal";
inline constexpr std::string_view kProductName = "Kivo";
inline constexpr std::string_view kSessionFileName = "session.json";

inline constexpr const char* kAppHeaderVariable = "OSTREL_KIVO_APP_HEADER";
inline constexpr const char* kEnvironmentVariable = "OSTREL_KIVO_ENVIRONMENT";
inline constexpr const char* kDebugSessionVariable = "XDEBUG_SESSION";

using HeaderPair = std::pair<std::string, std::string>;

struct ClientBuilderSettings {
  std::string session_dir;
  std::string app_version;  // "name@version" as given; parsed when the client is built
  std::string app_name = std::string(kClientName);
  std::string default_vault_name = std::string(kDefaultVaultName);
  bool create_default_vault = true;
  std::string product_name;
  std::string version;
  std::vector<HeaderPair> extra_headers;
  std::optional<std::string> env_name;
  std::optional<std::string> http_proxy;
  std::optional<std::string> https_proxy;
  std::optional<std::string> locale;
  std::optional<std::string> debug_session;
};

// The settings with the fixed values above and nothing from the environment.
ClientBuilderSettings new_client_builder_settings(std::string session_dir, std::string app_version,
                                                  std::string product_name, std::string version);
inline ClientBuilderSettings new_app_version(std::string session_dir, std::string app_version,
                                             std::string product_name, std::string version) {
  return new_client_builder_settings(std::move(session_dir), std::move(app_version), std::move(product_name),
                                     std::move(version));
}

// OSTREL_KIVO_APP_HEADER as it is (the empty text included), else
// "cli-kivo@<program version>".
std::string app_version_from_env_var(const tavik::EnvLookup& env = tavik::process_env());
inline std::string app_name_from_env_var(const tavik::EnvLookup& env = tavik::process_env()) {
  return app_version_from_env_var(env);
}

struct ProxyVariables {
  std::optional<std::string> http_proxy;
  std::optional<std::string> https_proxy;
  bool operator==(const ProxyVariables&) const = default;
};

// HTTP_PROXY (else http_proxy) and HTTPS_PROXY (else https_proxy), each on
// its own; an empty value counts as unset.
ProxyVariables proxy_from_env_vars(const tavik::EnvLookup& env = tavik::process_env());

// The first of LC_ALL, LC_CTYPE and LANG that normalizes to a locale, else "en-US".
std::string locale_from_env_vars(const tavik::EnvLookup& env = tavik::process_env());

// The settings of one run: the fixed values, the application version text,
// and OSTREL_KIVO_ENVIRONMENT, the proxies, XDEBUG_SESSION and the locale.
ClientBuilderSettings settings_from_env(std::string session_dir, const tavik::EnvLookup& env = tavik::process_env());

// The values of the default request headers: Accept-Language from the
// locale ("en-US" without one), User-Agent from the product name, the
// version and the platform, then the settings' extra headers.
using HeaderValues = tavik::ClientHeaders;
using GeneratedHeaders = tavik::ClientHeaders;
HeaderValues build_header_values(const ClientBuilderSettings& settings,
                                 std::string_view platform = tavik::platform_label());
inline GeneratedHeaders builder_collect_entries(const ClientBuilderSettings& settings) {
  return build_header_values(settings);
}

// ("accept-language", ..), ("user-agent", ..), then the extra pairs in order.
std::vector<HeaderPair> default_request_headers(const HeaderValues& values);

// The program's retry policy: 3 attempts, factor 2.0, 1 s growing to at most
// 30 s, no step, up to 3 s of random extra delay.
tavik::RetryPolicy client_retry_policy();

// A new API client builder for the app version and environment, with the
// program's retry policy and the process's secure random source.
tavik::BaseBuilder new_api_client_builder(tavik::AppVersion app_version, tavik::Env env, std::string user_agent,
                                          boost::asio::any_io_executor executor);

// The environment OSTREL_KIVO_ENVIRONMENT names now (unset: production).
tavik::Env environment_from_env_var(const tavik::EnvLookup& env = tavik::process_env());

}  // namespace kivo::auth
