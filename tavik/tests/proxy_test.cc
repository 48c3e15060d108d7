#include "tavik/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace tavik {
namespace {

EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

Server target(std::string host, std::uint16_t port = 443) {
  return {{ServerHost::Kind::Direct, std::move(host)}, port, Scheme::Https, "/"};
}

struct NoProxyCase {
  std::string_view name, no_proxy, host;
  std::uint16_t port;
  bool excluded;
};

void PrintTo(const NoProxyCase& c, std::ostream* os) { *os << c.name; }

class NoProxyMatching : public testing::TestWithParam<NoProxyCase> {};

TEST_P(NoProxyMatching, Excludes) {
  const NoProxyCase& c = GetParam();
  bool excluded = false;
  for (const NoProxyRule& rule : parse_no_proxy(c.no_proxy)) excluded = excluded || rule.matches(c.host, c.port);
  EXPECT_EQ(excluded, c.excluded);
}

INSTANTIATE_TEST_SUITE_P(
    All, NoProxyMatching,
    testing::Values(NoProxyCase{"DotDomainSubdomain", ".example.org", "api.example.org", 443, true},
                    NoProxyCase{"DotDomainNotItself", ".example.org", "example.org", 443, false},
                    NoProxyCase{"StarDotDomain", "*.example.org", "a.b.example.org", 443, true},
                    NoProxyCase{"StarDotNotItself", "*.example.org", "example.org", 443, false},
                    NoProxyCase{"DomainItself", "example.org", "example.org", 443, true},
                    NoProxyCase{"DomainSubdomain", "example.org", "api.example.org", 443, true},
                    NoProxyCase{"DomainNotSuffixOfLabel", "example.org", "badexample.org", 443, false},
                    NoProxyCase{"DomainCaseAndTrailingDots", "Example.ORG..", "API.example.org.", 443, true},
                    NoProxyCase{"DomainPortMatches", "example.org:8443", "example.org", 8443, true},
                    NoProxyCase{"DomainPortDiffers", "example.org:8443", "example.org", 443, false},
                    NoProxyCase{"Wildcard", "*", "anything.example", 1, true},
                    NoProxyCase{"Ipv4Network", "10.0.0.0/8", "10.20.30.40", 443, true},
                    NoProxyCase{"Ipv4NetworkOutside", "10.0.0.0/8", "11.0.0.1", 443, false},
                    NoProxyCase{"Ipv4NetworkOddPrefix", "192.168.0.0/23", "192.168.1.9", 443, true},
                    NoProxyCase{"Ipv4NetworkOddPrefixOutside", "192.168.0.0/23", "192.168.2.9", 443, false},
                    NoProxyCase{"Ipv4Address", "127.0.0.1", "127.0.0.1", 80, true},
                    NoProxyCase{"Ipv4AddressNotName", "127.0.0.1", "localhost", 80, false},
                    NoProxyCase{"Ipv6LoopbackPort", "[::1]:443", "::1", 443, true},
                    NoProxyCase{"Ipv6LoopbackOtherPort", "[::1]:443", "::1", 8443, false},
                    NoProxyCase{"Ipv6LoopbackBracketedTarget", "[::1]:443", "[::1]", 443, true},
                    NoProxyCase{"Ipv6NetworkNoPort", "fd00::/8", "fd12::1", 9, true},
                    NoProxyCase{"Ipv6BracketedEntryAnyPort", "[::1]", "[::1]", 8443, true},
                    NoProxyCase{"Ipv6BareEntryBracketedTarget", "::1", "[::1]", 8443, true},
                    NoProxyCase{"Ipv6LongFormEntry", "0:0:0:0:0:0:0:1", "[::1]", 1, true},
                    NoProxyCase{"Ipv6OtherAddress", "[::1]", "[::2]", 443, false},
                    NoProxyCase{"Ipv6BracketedNetwork", "[fd00::]/8", "[fd12::1]", 443, true},
                    NoProxyCase{"Ipv6BracketedNetworkOutside", "[fd00::]/8", "[fe80::1]", 443, false},
                    NoProxyCase{"Ipv6BracketedNetworkPort", "[fd00::]/8:8443", "[fd12::1]", 8443, true},
                    NoProxyCase{"Ipv6BracketedNetworkOtherPort", "[fd00::]/8:8443", "[fd12::1]", 443, false},
                    NoProxyCase{"Ipv6EntryNotName", "[::1]", "localhost", 443, false},
                    NoProxyCase{"BracketedNameSkipped", "[example.org]", "example.org", 443, false},
                    NoProxyCase{"UnclosedBracketSkipped", "[::1", "[::1]", 443, false},
                    NoProxyCase{"JunkAfterBracketSkipped", "[::1]x", "[::1]", 443, false},
                    NoProxyCase{"Ipv6NotIpv4", "::/0", "1.2.3.4", 9, false},
                    NoProxyCase{"LoneColonSkipped", ":, example.org", "example.org", 443, true},
                    NoProxyCase{"EmptyPiecesSkipped", " ,, example.org ,", "www.example.org", 443, true},
                    NoProxyCase{"BadPortMeansAnyPort", "example.org:http", "example.org", 9, true},
                    NoProxyCase{"PlusPort", "example.org:+443", "example.org", 443, true},
                    NoProxyCase{"PortTooLarge", "example.org:65536", "example.org", 1, true},
                    NoProxyCase{"NothingMatches", "a.example, 10.0.0.0/8", "b.example", 443, false},
                    NoProxyCase{"DotAlone", ".", "example.org", 443, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NoProxyRule, Parsing) {
  EXPECT_FALSE(parse_no_proxy_rule(":").has_value());
  EXPECT_FALSE(parse_no_proxy_rule(".").has_value());
  EXPECT_FALSE(parse_no_proxy_rule("*.").has_value());
  auto d = parse_no_proxy_rule("*.Example.org.:8080");
  ASSERT_TRUE(d.has_value());
  auto* domain = std::get_if<NoProxyRule::Domain>(&d->rule);
  ASSERT_NE(domain, nullptr);
  EXPECT_EQ(domain->domain, "example.org");
  EXPECT_TRUE(domain->subdomains_only);
  EXPECT_EQ(d->port, 8080);
  auto net = parse_no_proxy_rule("10.1.0.0/16");
  ASSERT_TRUE(net.has_value());
  EXPECT_EQ(std::get<NoProxyRule::Network>(net->rule).prefix, 16u);
  // Not a network: taken as a domain, which no host name matches.
  auto bad_net = parse_no_proxy_rule("10.0.0.0/33");
  ASSERT_TRUE(bad_net.has_value());
  EXPECT_TRUE(std::holds_alternative<NoProxyRule::Domain>(bad_net->rule));
}

TEST(IsLocalHost, Table) {
  EXPECT_TRUE(is_local_host("localhost"));
  EXPECT_TRUE(is_local_host("127.0.0.1"));
  EXPECT_TRUE(is_local_host("127.255.1.2"));
  EXPECT_TRUE(is_local_host("::1"));
  EXPECT_TRUE(is_local_host("[::1]"));
  EXPECT_FALSE(is_local_host("[::2]"));
  EXPECT_FALSE(is_local_host("127.example.org"));
  EXPECT_FALSE(is_local_host("LOCALHOST"));
  EXPECT_FALSE(is_local_host("128.0.0.1"));
  EXPECT_FALSE(is_local_host("::2"));
}

TEST(ProxyFromEnv, Table) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> vars;
    std::string_view want;  // empty: none
  };
  const Case kCases[] = {
      {"Upper",
       {{"HTTP_PROXY", "http://proxy.local:3128"}},
       "Server { host: Direct(\"proxy.local\"), port: 3128, scheme: Http, path: \"/\" }"},
      {"LowerWhenUpperUnset",
       {{"http_proxy", "https://p.local"}},
       "Server { host: Direct(\"p.local\"), port: 443, scheme: Https, path: \"/\" }"},
      {"DefaultHttpPort",
       {{"HTTP_PROXY", "http://p.local"}},
       "Server { host: Direct(\"p.local\"), port: 80, scheme: Http, path: \"/\" }"},
      {"UserInfoDropped",
       {{"HTTP_PROXY", "http://user:secret@p.local:8080"}},
       "Server { host: Direct(\"p.local\"), port: 8080, scheme: Http, path: \"/\" }"},
      {"Ipv6Host",
       {{"HTTP_PROXY", "http://[::1]:3128"}},
       "Server { host: Direct(\"[::1]\"), port: 3128, scheme: Http, path: \"/\" }"},
      {"Ipv6ZoneId", {{"HTTP_PROXY", "http://[fe80::1%25eth0]:3128"}}, ""},
      {"OtherScheme", {{"HTTP_PROXY", "socks5://p.local:1080"}}, ""},
      {"NotAUrl", {{"HTTP_PROXY", "p.local:3128"}}, ""},
      {"BadHost", {{"HTTP_PROXY", "http://p_x.local"}}, ""},
      {"EmptyUpperIsNotAbsent", {{"HTTP_PROXY", ""}, {"http_proxy", "http://p.local"}}, ""},
      {"Unset", {}, ""},
  };
  for (const Case& c : kCases) {
    auto proxy = proxy_from_env(fake_env(c.vars), "HTTP_PROXY");
    if (c.want.empty()) {
      EXPECT_FALSE(proxy.has_value()) << c.name;
    } else {
      ASSERT_TRUE(proxy.has_value()) << c.name;
      EXPECT_EQ(proxy->debug(), c.want) << c.name;
    }
  }
}

TEST(SelectProxy, ScopesExclusionsAndListOrder) {
  Server proxy = *parse_endpoint_url("http://proxy.local:3128");
  ProxySetting local_only{ProxySetting::Fixed{proxy, ProxyScope::LocalOnly}};
  ProxySetting remote_only{ProxySetting::Fixed{proxy, ProxyScope::RemoteOnly}};
  auto env = fake_env({});
  EXPECT_TRUE(select_proxy(local_only, target("localhost"), env).has_value());
  EXPECT_TRUE(select_proxy(local_only, target("127.0.0.1"), env).has_value());
  EXPECT_FALSE(select_proxy(local_only, target("127.example.org"), env).has_value());
  EXPECT_TRUE(select_proxy(remote_only, target("127.example.org"), env).has_value());
  EXPECT_FALSE(select_proxy(remote_only, target("::1"), env).has_value());
  EXPECT_FALSE(select_proxy(ProxySetting{ProxySetting::Disabled{}}, target("a.example"), env).has_value());

  auto both = fake_env({{"HTTP_PROXY", "http://first.local:1"},
                        {"HTTPS_PROXY", "http://second.local:2"},
                        {"NO_PROXY", "internal.example"}});
  std::vector<ProxySetting> list = proxy_settings_from_env(both);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(std::get<ProxySetting::FromEnv>(list[0].value).variable, "HTTP_PROXY");
  EXPECT_EQ(std::get<ProxySetting::FromEnv>(list[1].value).variable, "HTTPS_PROXY");
  EXPECT_EQ(select_proxy(list, target("api.example"), both)->host.name, "first.local");
  // Loopback targets are proxied unless NO_PROXY says otherwise.
  EXPECT_EQ(select_proxy(list, target("localhost"), both)->host.name, "first.local");
  EXPECT_FALSE(select_proxy(list, target("db.internal.example"), both).has_value());
  EXPECT_FALSE(select_proxy(remote_only, target("[::1]"), env).has_value());
  EXPECT_TRUE(select_proxy(local_only, target("[::1]"), env).has_value());
  auto v6_excluded = fake_env({{"HTTP_PROXY", "http://first.local:1"}, {"NO_PROXY", "[::1]:8443"}});
  EXPECT_FALSE(select_proxy(proxy_settings_from_env(v6_excluded), target("[::1]", 8443), v6_excluded).has_value());
  EXPECT_TRUE(select_proxy(proxy_settings_from_env(v6_excluded), target("[::1]", 443), v6_excluded).has_value());

  // A bad first entry falls through to the next.
  auto bad_first = fake_env({{"HTTP_PROXY", "ftp://first.local"}, {"https_proxy", "http://second.local:2"}});
  std::vector<ProxySetting> list2 = proxy_settings_from_env(bad_first);
  ASSERT_EQ(list2.size(), 2u);
  EXPECT_EQ(std::get<ProxySetting::FromEnv>(list2[1].value).variable, "https_proxy");
  EXPECT_EQ(select_proxy(list2, target("api.example"), bad_first)->host.name, "second.local");

  // The lower-case NO_PROXY applies when the upper-case one is unset.
  auto lower_no_proxy = fake_env({{"HTTP_PROXY", "http://first.local:1"}, {"no_proxy", "*"}});
  EXPECT_FALSE(select_proxy(proxy_settings_from_env(lower_no_proxy), target("a.example"), lower_no_proxy).has_value());
  EXPECT_TRUE(proxy_settings_from_env(fake_env({{"HTTP_PROXY", ""}})).empty());
}

}  // namespace
}  // namespace tavik
