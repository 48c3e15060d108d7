// Feeds arbitrary text to the readers of the header values the environment
// supplies: up to five NUL-separated values stand for LC_ALL, LC_CTYPE,
// LANG, HTTP_PROXY and http_proxy (unset when empty, left out when not
// UTF-8, as the process environment gives them). Whatever the environment
// holds, the locale is not empty and the Accept-Language value made from it
// can be sent, and the proxy variable in effect is the one whose value is
// taken.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "tavik/client/headers.h"
#include "tavik/client/request.h"
#include "tavik/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static constexpr std::array<std::string_view, 5> kNames = {"LC_ALL", "LC_CTYPE", "LANG", "HTTP_PROXY",
                                                             "http_proxy"};
  std::map<std::string, std::string> vars;
  for (std::string_view name : kNames) {
    const std::size_t end = text.find('\0');
    const std::string_view value = text.substr(0, end);
    if (!value.empty() && base::is_valid_utf8(value)) vars.emplace(std::string(name), std::string(value));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  const tavik::EnvLookup env = [&vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };

  const std::string locale = tavik::locale_from_env_vars(env);
  if (locale.empty()) std::abort();
  const std::string accept_language = tavik::accept_language_value(locale);
  if (!tavik::is_valid_header_value(accept_language)) std::abort();
  if (!tavik::check_header("accept-language", accept_language)) std::abort();

  if (auto proxy = tavik::env_var_any_case(env, "HTTP_PROXY")) {
    if (proxy->empty()) std::abort();
    const std::string in_effect = tavik::proxy_env_var_name(env, "HTTP_PROXY");
    if (env(in_effect) != proxy) std::abort();
    // The proxy address goes through the URL reader; it must not trip it.
    (void)tavik::parse_url(*proxy);
  }
  return 0;
}
