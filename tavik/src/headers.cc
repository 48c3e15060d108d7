#include "tavik/client/headers.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <array>

#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "tavik/error.h"
#include "try.h"
#include "unicode.h"

namespace tavik {

namespace {

constexpr std::string_view kTarget = "tavik::client";

struct LocaleEntry {
  std::string_view code;
  std::string_view locale;
};

constexpr std::array<LocaleEntry, 12> kLocales = {{
    {"en", "en-US"},
    {"fr", "fr-FR"},
    {"de", "de-DE"},
    {"es", "es-ES"},
    {"it", "it-IT"},
    {"pt", "pt-PT"},
    {"nl", "nl-NL"},
    {"pl", "pl-PL"},
    {"ru", "ru-RU"},
    {"ja", "ja-JP"},
    {"zh", "zh-CN"},
    {"ko", "ko-KR"},
}};

}  // namespace

EnvLookup process_env() {
  return [](const std::string& name) { return base::env_text(name.c_str()); };
}

std::optional<std::string> env_var_any_case(const EnvLookup& env, const std::string& name) {
  if (auto v = env(name); v && !v->empty()) return v;
  if (auto v = env(base::to_ascii_lower(name)); v && !v->empty()) return v;
  return std::nullopt;
}

std::string proxy_env_var_name(const EnvLookup& env, const std::string& name) {
  if (auto v = env(name); v && !v->empty()) return name;
  std::string lower = base::to_ascii_lower(name);
  if (auto v = env(lower); v && !v->empty()) return lower;
  return name;
}

std::string normalize_locale(std::string_view text) {
  std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return {};
  // The C and POSIX locales, with or without a codeset or modifier
  // ("C.UTF-8"), name no language: the default one.
  std::string_view name = trimmed.substr(0, trimmed.find_first_of(".@"));
  if (name == "C" || name == "POSIX") return "en-US";
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= trimmed.size(); ++i) {
    if (i == trimmed.size() || trimmed[i] == '-' || trimmed[i] == '_' || trimmed[i] == '.') {
      parts.push_back(trimmed.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string first = detail::to_lower_unicode(parts[0]);
  if (parts.size() == 1) {
    for (const LocaleEntry& e : kLocales) {
      if (e.code == first) return std::string(e.locale);
    }
    return first + "-US";
  }
  return first + "-" + detail::to_upper_unicode(parts[1]);
}

std::string locale_from_env_vars(const EnvLookup& env) {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    if (auto value = env(name)) {
      std::string locale = normalize_locale(*value);
      // A control character would make the Accept-Language header, and so
      // every request, fail: such a value gives no locale.
      if (!locale.empty() && is_valid_header_value(locale)) return locale;
    }
  }
  return "en-US";
}

std::string accept_language_value(std::optional<std::string_view> locale) {
  std::string l(locale.value_or("en-US"));
  std::string language = l.substr(0, l.find('-'));
  return fmt::format("{},{};q=0.9", l, language);
}

std::string platform_label() {
  struct utsname u {};
  if (uname(&u) != 0 || u.sysname[0] == '\0') return "Unknown";
  std::string name = u.sysname;
  std::string release = u.release;
  return release.empty() ? name : name + " " + release;
}

std::string user_agent_value(std::string_view product, std::string_view version, std::string_view platform) {
  std::string label(product);
  if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 32);
  return fmt::format("Ostrel{}/{} ({})", label, version, platform);
}

std::string ClientHeaders::debug() const {
  std::string extra;
  for (const Header& h : extra_headers) {
    if (!extra.empty()) extra += ", ";
    extra += fmt::format("({}, {})", debug_quote(h.name), debug_quote(h.value));
  }
  return fmt::format("ClientHeaders {{ accept_language: {}, user_agent: {}, extra_headers: [{}] }}",
                     debug_quote(accept_language), debug_quote(user_agent), extra);
}

base::Result<ClientHeaderSettings> ClientHeaderSettings::make(const AppVersion& app, SdkVersionsHeader sdk_versions,
                                                              std::string user_agent,
                                                              std::vector<Header> extra_headers) {
  ClientHeaderSettings s{app.text(), std::move(sdk_versions), std::move(user_agent), std::move(extra_headers)};
  TAVIK_CHECK(check_header("x-qz-appversion", s.app_version));
  TAVIK_CHECK(check_header("x-qz-sdk-versions", s.sdk_versions.text));
  TAVIK_CHECK(check_header("user-agent", s.user_agent));
  for (const Header& h : s.extra_headers) TAVIK_CHECK(check_header(h.name, h.value));
  return s;
}

base::Result<ClientHeaderSettings> build_client_header_settings(const AppVersion& app, const SdkSet& sdks,
                                                                std::string user_agent,
                                                                std::vector<Header> extra_headers) {
  if (sdks.empty()) {
    LOG_WARN(kTarget,
             "no SDK registered on tavik builder; x-qz-sdk-versions will only contain {}. Use "
             "BaseBuilder::register_sdk to declare your SDK(s).",
             own_sdk_version().text());
  }
  auto sdk_header = build_sdk_versions_header(sdks.entries());
  if (!sdk_header) return base::fail(api_error(ErrorKind::Other, std::move(sdk_header.error())));
  return ClientHeaderSettings::make(app, std::move(*sdk_header), std::move(user_agent), std::move(extra_headers));
}

base::Result<HttpReq> apply_client_headers(const Server& server, const ClientHeaderSettings& settings, HttpReq req) {
  if (!settings.sdk_versions.several_entries) {
    LOG_WARN(kTarget,
             "no SDK registered on tavik builder; x-qz-sdk-versions only advertises tavik. Use "
             "BaseBuilder::register_sdk to declare your SDK.");
  }
  req = add_request_header(std::move(req), header::AppVersion{settings.app_version});
  req = add_request_header(std::move(req), header::SdkVersions{settings.sdk_versions.text});
  req = add_request_header(std::move(req), header::UserAgent{settings.user_agent});
  req = add_request_header(std::move(req), header::ExtraHeaders{settings.extra_headers});
  req = add_request_header(std::move(req), header::Priority{priority_urgency(req.service_type)});
  if (server.host.kind == ServerHost::Kind::Indirect) {
    std::string host = KIVO_TRY(indirect_host_of(server.host.name));
    req = add_request_header(std::move(req), header::DohHost{std::move(host)});
  }
  return req;
}

}  // namespace tavik
