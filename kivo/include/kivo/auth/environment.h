// API environments between their stored form (`SerializedEnv`) and the form
// the API client works with (`tavik::Env`), and the choice of environment
// from OSTREL_KIVO_ENVIRONMENT.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kivo/session/session_file.h"
#include "tavik/env/env.h"

namespace kivo::auth {

// The app version under which environments are asked for their servers.
tavik::AppVersion host_lookup_app_version();

// The one server of a custom environment. A text that holds "/api/" or ends
// with "/api" is taken as written; any other is rebuilt as scheme, host and
// "/api" (the path is dropped, with a warning). A text that does not parse as
// an http or https URL gives "error parsing server URL: <reason>".
base::Result<std::vector<tavik::Server>> parse_custom_api_url(const CustomEnv& env);

// The server provider of a custom environment.
class CustomEnvServerProvider final : public tavik::EnvProvider {
 public:
  explicit CustomEnvServerProvider(CustomEnv env) : env_(std::move(env)) {}
  base::Result<std::vector<tavik::Server>> servers(const tavik::AppVersion&) const override {
    return parse_custom_api_url(env_);
  }
  std::optional<tavik::TlsPinSet> api_pins() const override { return std::nullopt; }
  std::optional<tavik::TlsPinSet> ar_pins() const override { return std::nullopt; }
  std::string debug() const override;
  const CustomEnv& custom_env() const { return env_; }

 private:
  CustomEnv env_;
};

std::shared_ptr<const tavik::EnvProvider> custom_env_server_provider(CustomEnv env);

// The form to store for the environment the client uses. A custom server is
// stored as `Localhost` only when it is exactly https://localhost:443/api;
// any other as "scheme://host:port", followed by its base path unless that is
// "/api", so that reading it back gives the same server. A custom environment
// without a server (its text does not parse) has no stored form: the error
// of its server query ("error parsing server URL: <reason>").
base::Result<SerializedEnv> serialized_env_from_env(const tavik::Env& env);

// The test environment's name in one of its hosts.
std::string atlas_env_name_from_host(std::string_view host);

// "Localhost" or CustomUrl("...").
std::string custom_env_debug_text(const CustomEnv& env);

// OSTREL_KIVO_ENVIRONMENT's value (absent: production) as a stored form.
SerializedEnv serialized_env_from_name(const std::optional<std::string>& name);
tavik::Env builder_env_to_tavik_env(const SerializedEnv& env);
// Same kind; named test environments by stored name; custom environments by
// their servers (scheme, host, port, base path).
bool api_environment_equals(const tavik::Env& a, const tavik::Env& b);
// Whether OSTREL_KIVO_ENVIRONMENT names the environment `env`.
bool env_var_matches_environment(const tavik::Env& env);

}  // namespace kivo::auth
