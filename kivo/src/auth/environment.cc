#include "kivo/auth/environment.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "kivo/auth/version.h"

namespace kivo::auth {

namespace {

constexpr const char* kTarget = "kivo::auth::store";

std::string servers_debug(const base::Result<std::vector<tavik::Server>>& servers) {
  if (!servers) return "Err(" + servers.error().message() + ")";
  std::string out = "[";
  for (std::size_t i = 0; i < servers->size(); ++i) {
    if (i > 0) out += ", ";
    out += (*servers)[i].debug();
  }
  return out + "]";
}

std::optional<tavik::Server> first_server(const base::Result<std::vector<tavik::Server>>& servers) {
  if (!servers || servers->empty()) return std::nullopt;
  return servers->front();
}

}  // namespace

tavik::AppVersion host_lookup_app_version() {
  auto v = tavik::parse_app_version(fmt::format("external-kivo-hostlookup@{}", kProgramVersion));
  if (v) return *v;
  tavik::AppVersion other;
  other.other = true;
  return other;
}

base::Result<std::vector<tavik::Server>> parse_custom_api_url(const CustomEnv& env) {
  std::string url;
  if (std::holds_alternative<CustomEnv::Localhost>(env.value)) {
    url = "https://localhost/api";
  } else {
    const std::string& t = std::get<CustomEnv::CustomUrl>(env.value).url;
    if (t.ends_with("/api") || t.find("/api/") != std::string::npos) {
      url = t;
    } else {
      std::string_view rest = t;
      while (rest.starts_with("http://")) rest.remove_prefix(7);
      while (rest.starts_with("https://")) rest.remove_prefix(8);
      auto slash = rest.find('/');
      if (slash != std::string_view::npos) LOG_WARN(kTarget, "Path in custom url is not used. /api will be used");
      std::string_view host = rest.substr(0, slash);
      std::string_view scheme = (t.size() >= 7 && t.starts_with("http://")) ? "http" : "https";
      url = fmt::format("{}://{}/api", scheme, host);
    }
  }
  auto server = tavik::parse_endpoint_url(url);
  if (!server) return std::unexpected(base::Error("error parsing server URL: " + server.error().message()));
  return std::vector<tavik::Server>{std::move(*server)};
}

std::string CustomEnvServerProvider::debug() const { return custom_env_debug_text(env_); }

std::shared_ptr<const tavik::EnvProvider> custom_env_server_provider(CustomEnv env) {
  return std::make_shared<CustomEnvServerProvider>(std::move(env));
}

std::string atlas_env_name_from_host(std::string_view host) {
  std::string suffix = ".";
  suffix.append(tavik::test_domain());
  while (suffix.size() > 1 && host.ends_with(suffix)) host.remove_suffix(suffix.size());
  auto dot = host.rfind('.');
  return std::string(dot == std::string_view::npos ? host : host.substr(dot + 1));
}

std::string custom_env_debug_text(const CustomEnv& env) {
  if (std::holds_alternative<CustomEnv::Localhost>(env.value)) return "Localhost";
  return "CustomUrl(" + base::json::debug_quote(std::get<CustomEnv::CustomUrl>(env.value).url) + ")";
}

base::Result<SerializedEnv> serialized_env_from_env(const tavik::Env& env) {
  if (env.is_prod()) return SerializedEnv::prod();
  if (env.is_atlas()) return SerializedEnv::atlas();
  tavik::AppVersion app = host_lookup_app_version();
  auto servers = env.servers(app);
  if (!env.is_custom()) {
    LOG_DEBUG(kTarget, "SerializedEnv Servers: {}", servers_debug(servers));
    auto first = first_server(servers);
    std::string host = first ? first->host.name : std::string();
    LOG_DEBUG(kTarget, "SerializedEnv host_str: {}", host);
    std::string name = atlas_env_name_from_host(host);
    LOG_DEBUG(kTarget, "SerializedEnv name: {}", name);
    return SerializedEnv::atlas(std::move(name));
  }
  // A custom text that does not parse has no server, and no stored form
  // would name the same server again.
  if (!servers) return std::unexpected(std::move(servers.error()));
  auto first = first_server(servers);
  if (!first) return base::fail("error parsing server URL: no server");
  const tavik::Server& s = *first;
  if (s.host.name == "localhost" && s.scheme == tavik::Scheme::Https && s.port == 443 && s.path == "/api") {
    return SerializedEnv::custom(CustomEnv::localhost());
  }
  std::string url = fmt::format("{}://{}:{}", tavik::scheme_text(s.scheme), s.host.name, s.port);
  if (s.path != "/api") url += s.path;
  return SerializedEnv::custom(CustomEnv::custom_url(std::move(url)));
}

SerializedEnv serialized_env_from_name(const std::optional<std::string>& name) {
  if (!name || *name == "prod") return SerializedEnv::prod();
  if (*name == "atlas") return SerializedEnv::atlas();
  if (*name == "localhost") return SerializedEnv::custom(CustomEnv::localhost());
  if (name->size() >= 4 && name->starts_with("http")) return SerializedEnv::custom(CustomEnv::custom_url(*name));
  return SerializedEnv::atlas(*name);
}

tavik::Env builder_env_to_tavik_env(const SerializedEnv& env) {
  if (std::holds_alternative<SerializedEnv::Prod>(env.value)) return tavik::Env::prod();
  if (const auto* a = std::get_if<SerializedEnv::Atlas>(&env.value)) {
    return a->name ? tavik::Env::scientist(*a->name) : tavik::Env::atlas();
  }
  return tavik::Env::custom(custom_env_server_provider(std::get<SerializedEnv::Custom>(env.value).env));
}

bool api_environment_equals(const tavik::Env& a, const tavik::Env& b) {
  if (a.is_prod() || b.is_prod()) return a.is_prod() && b.is_prod();
  if (a.is_atlas() || b.is_atlas()) return a.is_atlas() && b.is_atlas();
  if (a.is_custom() != b.is_custom()) return false;
  if (a.is_custom()) {
    tavik::AppVersion app = host_lookup_app_version();
    auto sa = a.servers(app);
    auto sb = b.servers(app);
    if (!sa || !sb) return false;
    return *sa == *sb;
  }
  auto sa = serialized_env_from_env(a);
  auto sb = serialized_env_from_env(b);
  return sa && sb && *sa == *sb;
}

bool env_var_matches_environment(const tavik::Env& env) {
  auto name = base::env_text("OSTREL_KIVO_ENVIRONMENT");
  return api_environment_equals(builder_env_to_tavik_env(serialized_env_from_name(name)), env);
}

}  // namespace kivo::auth
