#include "kivo/auth/client_builder.h"

#include <fmt/format.h>

#include "kivo/auth/environment.h"
#include "kivo/auth/version.h"

namespace kivo::auth {

ClientBuilderSettings new_client_builder_settings(std::string session_dir, std::string app_version,
                                                  std::string product_name, std::string version) {
  ClientBuilderSettings s;
  s.session_dir = std::move(session_dir);
  s.app_version = std::move(app_version);
  s.product_name = std::move(product_name);
  s.version = std::move(version);
  return s;
}

std::string app_version_from_env_var(const tavik::EnvLookup& env) {
  if (auto value = env(kAppHeaderVariable)) return *value;
  return fmt::format("{}@{}", kClientName, kProgramVersion);
}

ProxyVariables proxy_from_env_vars(const tavik::EnvLookup& env) {
  return ProxyVariables{tavik::env_var_any_case(env, "HTTP_PROXY"), tavik::env_var_any_case(env, "HTTPS_PROXY")};
}

std::string locale_from_env_vars(const tavik::EnvLookup& env) { return tavik::locale_from_env_vars(env); }

ClientBuilderSettings settings_from_env(std::string session_dir, const tavik::EnvLookup& env) {
  ClientBuilderSettings s = new_client_builder_settings(std::move(session_dir), app_version_from_env_var(env),
                                                        std::string(kProductName), std::string(kProgramVersion));
  s.env_name = env(kEnvironmentVariable);
  ProxyVariables proxies = proxy_from_env_vars(env);
  s.http_proxy = std::move(proxies.http_proxy);
  s.https_proxy = std::move(proxies.https_proxy);
  s.debug_session = env(kDebugSessionVariable);
  s.locale = locale_from_env_vars(env);
  s.extra_headers.clear();
  return s;
}

HeaderValues build_header_values(const ClientBuilderSettings& settings, std::string_view platform) {
  HeaderValues v;
  std::optional<std::string_view> locale;
  if (settings.locale) locale = *settings.locale;
  v.accept_language = tavik::accept_language_value(locale);
  v.user_agent = tavik::user_agent_value(settings.product_name, settings.version, platform);
  for (const auto& [name, value] : settings.extra_headers) v.extra_headers.push_back({name, value});
  return v;
}

std::vector<HeaderPair> default_request_headers(const HeaderValues& values) {
  std::vector<HeaderPair> out;
  out.emplace_back("accept-language", values.accept_language);
  out.emplace_back("user-agent", values.user_agent);
  for (const auto& h : values.extra_headers) out.emplace_back(h.name, h.value);
  return out;
}

tavik::RetryPolicy client_retry_policy() {
  tavik::RetryPolicy p;
  p.limit = 3;
  p.factor = 2.0;
  p.initial = std::chrono::seconds(1);
  p.step = std::chrono::seconds(0);
  p.max = std::chrono::seconds(30);
  p.jitter = std::chrono::seconds(3);
  return p;
}

tavik::BaseBuilder new_api_client_builder(tavik::AppVersion app_version, tavik::Env env, std::string user_agent,
                                          boost::asio::any_io_executor executor) {
  tavik::BaseBuilder builder(std::move(env), std::move(app_version), std::move(user_agent), std::move(executor));
  builder.retry_policy(client_retry_policy());
  builder.secure_random(tavik::os_secure_random());
  return builder;
}

tavik::Env environment_from_env_var(const tavik::EnvLookup& env) {
  return builder_env_to_tavik_env(serialized_env_from_name(env(kEnvironmentVariable)));
}

}  // namespace kivo::auth
