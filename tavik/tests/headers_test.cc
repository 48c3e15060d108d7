#include "tavik/client/headers.h"

#include <gtest/gtest.h>

#include <map>

#include "tavik/error.h"

namespace tavik {
namespace {

EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(NormalizeLocale, Table) {
  struct Case {
    std::string_view in, want;
  };
  constexpr Case kCases[] = {
      {"en_US.UTF-8", "en-US"}, {"fr", "fr-FR"},     {"sv", "sv-US"}, {"pt_BR", "pt-BR"}, {"  ja  ", "ja-JP"},
      {"   ", ""},              {"", ""},            {"ZH", "zh-CN"}, {"de-de", "de-DE"}, {"_x", "-X"},
      // The C and POSIX locales name no language.
      {"C", "en-US"},           {"C.UTF-8", "en-US"}, {"C.utf8", "en-US"}, {"POSIX", "en-US"},
      {"POSIX.UTF-8", "en-US"}, {"C@euro", "en-US"},  {" C.UTF-8 ", "en-US"},
      // Only the C locale's own name is it.
      {"c", "c-US"},            {"CA", "ca-US"},      {"C_US", "c-US"},
  };
  for (const Case& c : kCases) EXPECT_EQ(normalize_locale(c.in), c.want) << c.in;
}

TEST(LocaleFromEnvVars, FirstUsableVariableWins) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string_view want;
  };
  const Case kCases[] = {
      {{{"LC_ALL", "  "}, {"LANG", "it_IT"}}, "it-IT"},
      {{{"LC_ALL", "ja"}, {"LANG", "de_DE"}}, "ja-JP"},
      {{{"LC_CTYPE", "nl_NL.UTF-8"}, {"LANG", "de_DE"}}, "nl-NL"},
      {{}, "en-US"},
      // A control character cannot go into the Accept-Language header.
      {{{"LC_ALL", "\x01"}, {"LANG", "de_DE"}}, "de-DE"},
      {{{"LANG", "fr\x7f"}}, "en-US"},
      // The C locale is a value of its own: it is not passed over.
      {{{"LANG", "C.UTF-8"}}, "en-US"},
      {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, "en-US"},
  };
  for (const Case& c : kCases) EXPECT_EQ(locale_from_env_vars(fake_env(c.vars)), c.want);
  EXPECT_EQ(accept_language_value("en-US"), "en-US,en;q=0.9");
  EXPECT_EQ(accept_language_value("zh-CN"), "zh-CN,zh;q=0.9");
  EXPECT_EQ(accept_language_value(std::nullopt), "en-US,en;q=0.9");
  EXPECT_EQ(accept_language_value("c"), "c,c;q=0.9");
}

TEST(EnvVarAnyCase, UpperThenLower) {
  auto env = fake_env({{"HTTP_PROXY", ""}, {"http_proxy", "http://p:3128"}});
  EXPECT_EQ(env_var_any_case(env, "HTTP_PROXY"), "http://p:3128");
  EXPECT_EQ(proxy_env_var_name(env, "HTTP_PROXY"), "http_proxy");
  auto empty = fake_env({{"HTTP_PROXY", ""}, {"http_proxy", ""}});
  EXPECT_EQ(env_var_any_case(empty, "HTTP_PROXY"), std::nullopt);
  EXPECT_EQ(proxy_env_var_name(empty, "HTTP_PROXY"), "HTTP_PROXY");
  auto upper = fake_env({{"HTTPS_PROXY", "https://a"}, {"https_proxy", "https://b"}});
  EXPECT_EQ(env_var_any_case(upper, "HTTPS_PROXY"), "https://a");
  EXPECT_EQ(proxy_env_var_name(upper, "HTTPS_PROXY"), "HTTPS_PROXY");
}

TEST(UserAgent, ProductVersionAndPlatform) {
  EXPECT_EQ(user_agent_value("Kivo", "2.8.1", "Linux 6.1.0"), "OstrelKivo/2.8.1 (Linux 6.1.0)");
  EXPECT_EQ(user_agent_value("kivo", "2.8.1", "Unknown"), "OstrelKivo/2.8.1 (Unknown)");
  EXPECT_EQ(user_agent_value("", "2.8.1", "Unknown"), "Ostrel/2.8.1 (Unknown)");
  // The platform is uname's system name and release.
  std::string platform = platform_label();
  EXPECT_TRUE(platform.starts_with("Linux ")) << platform;
  EXPECT_TRUE(is_valid_header_value(user_agent_value("Kivo", "2.8.1", platform)));
}

TEST(ClientHeaders, DebugForm) {
  ClientHeaders h{"en-US,en;q=0.9", "OstrelKivo/2.8.1 (Linux)", {{"XDEBUG_SESSION", "1"}}};
  EXPECT_EQ(h.debug(),
            "ClientHeaders { accept_language: \"en-US,en;q=0.9\", user_agent: \"OstrelKivo/2.8.1 (Linux)\", "
            "extra_headers: [(\"XDEBUG_SESSION\", \"1\")] }");
}

ClientHeaderSettings settings(std::vector<SdkVersion> sdks = {}) {
  auto s = ClientHeaderSettings::make(*parse_app_version("cli-kivo@2.8.1"), *build_sdk_versions_header(sdks),
                                      "OstrelKivo/2.8.1 (Linux)",
                                      {{"accept-language", "en-US,en;q=0.9"}, {"XDEBUG_SESSION", "PHPSTORM"}});
  return *s;
}

TEST(ApplyClientHeaders, OrderForDirectAndIndirectServers) {
  Server direct{{ServerHost::Kind::Direct, "kivo-api.ostrel.example"}, 443, Scheme::Https, "/"};
  HttpReq req = add_request_header(new_request(Method::Get, "/x"), header::SessionUid{"u"});
  auto out = apply_client_headers(direct, settings({*sdk_version_new("kivo-cli", "2.8.1")}), std::move(req));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->headers, (std::vector<Header>{{"x-qz-uid", "u"},
                                               {"x-qz-appversion", "cli-kivo@2.8.1"},
                                               {"x-qz-sdk-versions", "kivo-cli@2.8.1,tavik@7.0.0"},
                                               {"user-agent", "OstrelKivo/2.8.1 (Linux)"},
                                               {"accept-language", "en-US,en;q=0.9"},
                                               {"XDEBUG_SESSION", "PHPSTORM"},
                                               {"priority", "u=4"}}));

  Server indirect = direct;
  indirect.host = {ServerHost::Kind::Indirect, alternative_routing_name("kivo-api.ostrel.example")};
  HttpReq auth = new_request(Method::Post, "/auth/v4/sessions");
  auth.service_type = kServiceTypeAuth;
  auto ar = apply_client_headers(indirect, settings(), std::move(auth));
  ASSERT_TRUE(ar.has_value());
  EXPECT_EQ(ar->headers[1], (Header{"x-qz-sdk-versions", "tavik@7.0.0"}));
  EXPECT_EQ(ar->headers[5], (Header{"priority", "u=2"}));
  EXPECT_EQ(ar->headers[6], (Header{"x-qz-doh-host", "kivo-api.ostrel.example"}));

  Server broken = indirect;
  broken.host.name = "xnotbase32.ostrel-ar.example";
  auto bad = apply_client_headers(broken, settings(), new_request(Method::Get, "/"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "failed to send request: wrong indirect host format");
}

TEST(ClientHeaderSettings, RefusesValuesThatCannotBeSent) {
  struct Case {
    std::string_view name, app, user_agent, extra_name, extra_value, want;
  };
  constexpr Case kCases[] = {
      {"XdebugWithCrLf", "cli-kivo@2.8.1", "ua", "XDEBUG_SESSION", "x\r\nInjected: 1",
       "error in request: invalid value for header \"XDEBUG_SESSION\""},
      {"XdebugWithNul", "cli-kivo@2.8.1", "ua", "XDEBUG_SESSION", std::string_view("x\0", 2),
       "error in request: invalid value for header \"XDEBUG_SESSION\""},
      {"AppHeaderWithCrLf", "cli-kivo-a\r\nInjected: 1@2.8.1", "ua", "n", "v",
       "error in request: invalid value for header \"x-qz-appversion\""},
      {"AppHeaderWithLf", "cli-kivo-a\nb@2.8.1", "ua", "n", "v",
       "error in request: invalid value for header \"x-qz-appversion\""},
      {"BadExtraName", "cli-kivo@2.8.1", "ua", "X Y", "v", "error in request: invalid header name \"X Y\""},
      {"Fine", "cli-kivo-beta@2.8.1", "ua", "XDEBUG_SESSION", "", ""},
  };
  for (const Case& c : kCases) {
    auto app = parse_app_version(c.app);
    ASSERT_TRUE(app.has_value()) << c.name;
    auto s = ClientHeaderSettings::make(*app, *build_sdk_versions_header({}), std::string(c.user_agent),
                                        {{std::string(c.extra_name), std::string(c.extra_value)}});
    if (c.want.empty()) {
      EXPECT_TRUE(s.has_value()) << c.name;
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().message(), c.want) << c.name;
    }
  }
}

TEST(BuildClientHeaderSettings, SdkHeaderLimitFailsTheBuild) {
  AppVersion app = *parse_app_version("cli-kivo@2.8.1");
  SdkSet sdks;
  auto none = build_client_header_settings(app, sdks, "ua", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->sdk_versions.text, "tavik@7.0.0");
  EXPECT_FALSE(none->sdk_versions.several_entries);

  sdks.insert(*sdk_version_new(std::string(600, 'a'), "1.2.3"));
  auto over = build_client_header_settings(app, sdks, "ua", {});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "other error: x-qz-sdk-versions exceeds 512 bytes");
  EXPECT_EQ(api_error_kind(over.error()), ErrorKind::Other);
  EXPECT_TRUE(over.error().is<SdkVersionHeaderTooLarge>());
}

}  // namespace
}  // namespace tavik
