/*
 * Feeds the client's start-up inputs from in-memory maps instead of the process environment, so a
 * case sees just the variables it lists. The lookup helper turns a map into the callable that the
 * functions under test accept, and most tests are tables walked by one loop. Later tests go from
 * variables to a settings object, from settings to request headers, and from a variable to a
 * server environment that is compared with another. An absent variable and one set to an empty
 * string are distinct inputs, and several expectations turn on that difference.
 */
#include "kivo/auth/client_builder.h"

#include <gtest/gtest.h>

#include <map>

#include "kivo/auth/environment.h"

namespace kivo::auth {
namespace {

using Vars = std::map<std::string, std::string>;

// The map is moved into the closure, so the returned callable owns its data and can outlive the
// argument. A missing name gives nullopt, while a name mapped to "" gives an optional that holds
// an empty string.
tavik::EnvLookup lookup(Vars vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ClientBuilderInputs, AppVersionText) {
  struct Case {
    const char* name;
    Vars vars;
    std::string want;
  };
  const Case cases[] = {
      {"default", {}, "cli-kivo@2.8.1"},
      {"as set", {{"OSTREL_KIVO_APP_HEADER", "linux-kivo@1.0.0"}}, "linux-kivo@1.0.0"},
      {"empty is kept", {{"OSTREL_KIVO_APP_HEADER", ""}}, ""},
      {"other", {{"OSTREL_KIVO_APP_HEADER", "OTHER"}}, "OTHER"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_version_from_env_var(lookup(c.vars)), c.want) << c.name;
}

TEST(ClientBuilderInputs, ProxyVariables) {
  struct Case {
    const char* name;
    Vars vars;
    ProxyVariables want;
    std::string http_name;
  };
  const Case cases[] = {
      {"none", {}, {}, "HTTP_PROXY"},
      {"upper case", {{"HTTP_PROXY", "http://a:1"}}, {"http://a:1", std::nullopt}, "HTTP_PROXY"},
      {"empty upper, lower set", {{"HTTP_PROXY", ""}, {"http_proxy", "http://b:2"}}, {"http://b:2", std::nullopt},
       "http_proxy"},
      {"both empty", {{"HTTP_PROXY", ""}, {"http_proxy", ""}}, {}, "HTTP_PROXY"},
      {"upper wins", {{"HTTPS_PROXY", "http://c:3"}, {"https_proxy", "http://d:4"}}, {std::nullopt, "http://c:3"},
       "HTTP_PROXY"},
      {"independent", {{"HTTP_PROXY", "http://a:1"}, {"https_proxy", "http://d:4"}}, {"http://a:1", "http://d:4"},
       "HTTP_PROXY"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy_from_env_vars(lookup(c.vars)), c.want) << c.name;
    // The name is asked for HTTP_PROXY alone, so the row that sets just the HTTPS pair still
    // expects the upper-case HTTP name.
    EXPECT_EQ(tavik::proxy_env_var_name(lookup(c.vars), "HTTP_PROXY"), c.http_name) << c.name;
  }
}

TEST(ClientBuilderInputs, SettingsOfARun) {
  ClientBuilderSettings s = settings_from_env("/tmp/s", lookup({}));
  EXPECT_EQ(s.session_dir, "/tmp/s");
  EXPECT_EQ(s.app_version, "cli-kivo@2.8.1");
  EXPECT_EQ(s.app_name, "cli-kivo");
  EXPECT_EQ(s.default_vault_name, "Personal");
  EXPECT_TRUE(s.create_default_vault);
  EXPECT_EQ(s.product_name, "Kivo");
  EXPECT_EQ(s.version, "2.8.1");
  EXPECT_TRUE(s.extra_headers.empty());
  EXPECT_EQ(s.env_name, std::nullopt);
  EXPECT_EQ(s.debug_session, std::nullopt);
  EXPECT_EQ(s.locale, "en-US");

  // Three variables are present but empty, and the settings must keep "" for them where the run
  // above gave nullopt or the default version. LANG loses its encoding suffix and its underscore
  // becomes a hyphen.
  ClientBuilderSettings t = settings_from_env(
      "/tmp/s", lookup({{"OSTREL_KIVO_ENVIRONMENT", ""}, {"XDEBUG_SESSION", ""}, {"LANG", "pt_BR.UTF-8"},
                        {"OSTREL_KIVO_APP_HEADER", ""}}));
  EXPECT_EQ(t.env_name, "");
  EXPECT_EQ(t.debug_session, "");
  EXPECT_EQ(t.locale, "pt-BR");
  EXPECT_EQ(t.app_version, "");
}

TEST(ClientBuilderInputs, Locale) {
  struct Case {
    Vars vars;
    std::string want;
  };
  // The rows fix the precedence and the fallbacks: LC_ALL and LC_CTYPE each win over LANG, but a
  // blank LC_ALL is passed over. A bare language gains a region, so "fr" gives fr-FR and "sv"
  // gives sv-US, and the C locale gives en-US.
  const Case cases[] = {
      {{}, "en-US"},
      {{{"LANG", "en_US.UTF-8"}}, "en-US"},
      {{{"LANG", "fr"}}, "fr-FR"},
      {{{"LANG", "sv"}}, "sv-US"},
      {{{"LANG", "C.UTF-8"}}, "en-US"},
      {{{"LC_ALL", "  "}, {"LANG", "it_IT"}}, "it-IT"},
      {{{"LC_ALL", "ja"}, {"LANG", "de_DE"}}, "ja-JP"},
      {{{"LC_CTYPE", "nl"}, {"LANG", "de_DE"}}, "nl-NL"},
  };
  for (const auto& c : cases) EXPECT_EQ(locale_from_env_vars(lookup(c.vars)), c.want);
}

TEST(ClientBuilderInputs, DefaultHeaders) {
  ClientBuilderSettings s = new_client_builder_settings("/d", "cli-kivo@2.8.1", "kivo", "2.8.1");
  s.locale = "zh-CN";
  s.extra_headers = {{"x-one", "1"}, {"x-two", "2"}};
  HeaderValues v = build_header_values(s, "Linux 6.1.0");
  EXPECT_EQ(v.accept_language, "zh-CN,zh;q=0.9");
  EXPECT_EQ(v.user_agent, "OstrelKivo/2.8.1 (Linux 6.1.0)");
  // Comparing vectors checks the order as well: the two standard headers come first, then the
  // extra ones in the order they were set.
  const std::vector<HeaderPair> want = {{"accept-language", "zh-CN,zh;q=0.9"},
                                        {"user-agent", "OstrelKivo/2.8.1 (Linux 6.1.0)"},
                                        {"x-one", "1"},
                                        {"x-two", "2"}};
  EXPECT_EQ(default_request_headers(v), want);

  s.locale.reset();
  EXPECT_EQ(build_header_values(s, "Unknown").accept_language, "en-US,en;q=0.9");
  // No system text is passed in this call, so the test compares just the part that the settings
  // determine.
  EXPECT_TRUE(builder_collect_entries(s).user_agent.starts_with("OstrelKivo/2.8.1 ("));
}

TEST(ClientBuilderInputs, RetryPolicy) {
  tavik::RetryPolicy p = client_retry_policy();
  EXPECT_EQ(p.limit, 3u);
  EXPECT_EQ(p.factor, 2.0);
  EXPECT_EQ(p.initial, std::chrono::seconds(1));
  EXPECT_EQ(p.step, std::chrono::seconds(0));
  EXPECT_EQ(p.max, std::chrono::seconds(30));
  EXPECT_EQ(p.jitter, std::chrono::seconds(3));
}

TEST(ClientBuilderInputs, EnvironmentOfTheVariable) {
  struct Case {
    const char* name;
    Vars vars;
    tavik::Env other;
    bool same;
  };
  // Builds the expected server through the builder's own conversion. The last two rows differ in
  // the port alone, 9 against 8, which is enough to make the environments unequal.
  auto custom = [](const char* url) { return builder_env_to_tavik_env(SerializedEnv::custom(CustomEnv::custom_url(url))); };
  const Case cases[] = {
      {"unset is production", {}, tavik::Env::prod(), true},
      {"prod", {{"OSTREL_KIVO_ENVIRONMENT", "prod"}}, tavik::Env::prod(), true},
      {"atlas against production", {{"OSTREL_KIVO_ENVIRONMENT", "atlas"}}, tavik::Env::prod(), false},
      {"atlas", {{"OSTREL_KIVO_ENVIRONMENT", "atlas"}}, tavik::Env::atlas(), true},
      {"same custom server", {{"OSTREL_KIVO_ENVIRONMENT", "https://127.0.0.1:9"}}, custom("https://127.0.0.1:9"), true},
      {"another custom server", {{"OSTREL_KIVO_ENVIRONMENT", "https://127.0.0.1:9"}}, custom("https://127.0.0.1:8"),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_environment_equals(environment_from_env_var(lookup(c.vars)), c.other), c.same) << c.name;
  }
}

}  // namespace
}  // namespace kivo::auth
