#include "tavik/env/env.h"

#include <gtest/gtest.h>

#include "tavik/doh.h"
#include "tavik/error.h"

namespace tavik {
namespace {

AppVersion app(std::string_view text) { return *parse_app_version(text); }

std::string hosts(const std::vector<Server>& servers) {
  std::string out;
  for (const Server& s : servers) {
    if (!out.empty()) out += " | ";
    out += s.debug();
  }
  return out;
}

TEST(EnvServers, Table) {
  const std::string prod(production_domain());
  const std::string test(test_domain());
  const std::string api_host = "kivo-api." + prod;
  struct Case {
    std::string_view name;
    Env env;
    std::string app;
    std::vector<Server> want;
  };
  const Case kCases[] = {
      {"ProdApiForm",
       Env::prod(),
       "cli-kivo@2.8.1",
       {{{ServerHost::Kind::Direct, api_host}, 443, Scheme::Https, "/"},
        {{ServerHost::Kind::Indirect, alternative_routing_name(api_host)}, 443, Scheme::Https, "/"}}},
      {"ProdWebFormForOther",
       Env::prod(),
       "Other",
       {{{ServerHost::Kind::Direct, std::string(default_product()) + "." + prod}, 443, Scheme::Https, "/api"},
        {{ServerHost::Kind::Indirect, alternative_routing_name(std::string(default_product()) + "." + prod)},
         443,
         Scheme::Https,
         "/api"}}},
      {"AtlasOther", Env::atlas(), "Other", {{{ServerHost::Kind::Direct, test}, 443, Scheme::Https, "/api"}}},
      {"AtlasWeb",
       Env::atlas(),
       "web-kivo@1.0.0",
       {{{ServerHost::Kind::Direct, "kivo." + test}, 443, Scheme::Https, "/api"}}},
      {"AtlasApi",
       Env::atlas(),
       "cli-kivo@2.8.1",
       {{{ServerHost::Kind::Direct, "kivo-api." + test}, 443, Scheme::Https, "/"}}},
      {"ScientistOther",
       Env::scientist("lab"),
       "Other",
       {{{ServerHost::Kind::Direct, "lab." + test}, 443, Scheme::Https, "/api"}}},
      {"ScientistWeb",
       Env::scientist("lab"),
       "web-kivo@1.0.0",
       {{{ServerHost::Kind::Direct, "kivo.lab." + test}, 443, Scheme::Https, "/api"}}},
      {"ScientistApi",
       Env::scientist("lab"),
       "cli-kivo@2.8.1",
       {{{ServerHost::Kind::Direct, "kivo-api.lab." + test}, 443, Scheme::Https, "/"}}},
      {"Custom",
       Env::custom(
           std::make_shared<StaticServersEnv>(std::vector<Server>{*parse_endpoint_url("http://localhost:8080/api")})),
       "cli-kivo@2.8.1",
       {{{ServerHost::Kind::Direct, "localhost"}, 8080, Scheme::Http, "/api"}}},
  };
  for (const Case& c : kCases) {
    auto servers = c.env.servers(app(c.app));
    ASSERT_TRUE(servers.has_value()) << c.name;
    EXPECT_EQ(hosts(*servers), hosts(c.want)) << c.name;
  }
  auto bad = Env::scientist("my_lab").servers(app("cli-kivo@2.8.1"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid atlas host: kivo-api.my_lab." + test);
}

TEST(EnvPins, ProdPinsAndNoPinsElsewhere) {
  Env prod = Env::prod();
  ASSERT_TRUE(prod.api_pins().has_value());
  EXPECT_EQ(prod.api_pins()->size(), 3u);
  EXPECT_EQ(prod.ar_pins()->size(), 4u);
  EXPECT_FALSE(Env::atlas().api_pins().has_value());
  EXPECT_FALSE(Env::scientist("x").ar_pins().has_value());
  auto pins = TlsPinSet::from_base64(std::vector<std::string_view>{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="});
  Env custom = Env::custom(std::make_shared<StaticServersEnv>(std::vector<Server>{}, *pins));
  EXPECT_TRUE(custom.api_pins().has_value());
  EXPECT_FALSE(custom.ar_pins().has_value());
  EXPECT_EQ(Env::scientist("lab").debug(), "Atlas(Scientist(\"lab\"))");
  EXPECT_EQ(Env::atlas().debug(), "Atlas");
  EXPECT_EQ(prod.debug(), "Prod");

  for (std::string_view text : {"AAAA", "not base64!", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="}) {
    auto r = TlsPinSet::from_base64(std::vector<std::string_view>{text});
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), "failed to read pins");
  }
}

TEST(AlternativeRouting, RoundTripAndRefusals) {
  const std::string suffix = "." + std::string(alternative_routing_domain());
  std::string name = alternative_routing_name("kivo-api.ostrel.example");
  EXPECT_EQ(name, "dNNUXM3ZNMFYGSLTPON2HEZLMFZSXQYLNOBWGK" + suffix);
  EXPECT_EQ(*indirect_host_of(name), "kivo-api.ostrel.example");

  std::string lower = name;
  lower[1] = 'n';
  const std::string kBad[] = {
      lower,                                                   // lower-case base32
      name.substr(1),                                          // no "d"
      "dNNUXM3ZNMFYGSLTPON2HEZLMFZSXQYLNOBWGK.other.example",  // another suffix
      "d" + suffix,                                            // nothing encoded... but longer than the suffix
      suffix,                                                  // not longer than the suffix
      "dNNUXM===" + suffix,                                    // padding
      "d74" + suffix,                                          // bytes that are not UTF-8 (0xFF)
  };
  for (const std::string& bad : kBad) {
    auto r = indirect_host_of(bad);
    if (bad == "d" + suffix) {
      // An empty encoding decodes to the empty host.
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, "");
      continue;
    }
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "failed to send request: wrong indirect host format");
    EXPECT_EQ(api_error_kind(r.error()), ErrorKind::Send);
  }
  Server indirect{{ServerHost::Kind::Indirect, name}, 443, Scheme::Https, "/"};
  EXPECT_EQ(*server_host_name(indirect), "kivo-api.ostrel.example");
}

TEST(ParseEndpointUrl, Table) {
  struct Case {
    std::string_view text, want;  // empty want: error
  };
  constexpr Case kCases[] = {
      {"http://localhost:8080/api", "Server { host: Direct(\"localhost\"), port: 8080, scheme: Http, path: \"/api\" }"},
      {"HTTPS://Api.Example", "Server { host: Direct(\"api.example\"), port: 443, scheme: Https, path: \"/\" }"},
      {"http://h", "Server { host: Direct(\"h\"), port: 80, scheme: Http, path: \"/\" }"},
      {"https://h:443/a/b/", "Server { host: Direct(\"h\"), port: 443, scheme: Https, path: \"/a/b/\" }"},
      {"ftp://localhost:8080/api", ""},
      {"https://[::1]:8443/", "Server { host: Direct(\"[::1]\"), port: 8443, scheme: Https, path: \"/\" }"},
      {"http://[::1]/api", "Server { host: Direct(\"[::1]\"), port: 80, scheme: Http, path: \"/api\" }"},
      {"https://[0:0:0:0:0:0:0:1]:443", "Server { host: Direct(\"[::1]\"), port: 443, scheme: Https, path: \"/\" }"},
      {"https://[2001:DB8:0::A]:1/", "Server { host: Direct(\"[2001:db8::a]\"), port: 1, scheme: Https, path: \"/\" }"},
      {"https://[::ffff:127.0.0.1]/",
       "Server { host: Direct(\"[::ffff:127.0.0.1]\"), port: 443, scheme: Https, path: \"/\" }"},
      {"https://[fe80::1%25eth0]/", ""},
      {"https://[fe80::1%eth0]/", ""},
      {"https://[v1.abc]/", ""},
      {"https://[1::2::3]/", ""},
      {"https://[127.0.0.1]/", ""},
      {"https://[::1/", ""},
      {"https://::1/", ""},
      {"https://[]/", ""},
      {"https://a_b.example/", ""},
      {"localhost:8080", ""},
      {"://", ""},
  };
  for (const Case& c : kCases) {
    auto server = parse_endpoint_url(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(server.has_value()) << c.text;
    } else {
      ASSERT_TRUE(server.has_value()) << c.text;
      EXPECT_EQ(server->debug(), c.want);
    }
  }
}

TEST(ServerBaseUrl, JoinsThePath) {
  EXPECT_EQ(server_base_url({{ServerHost::Kind::Direct, "h"}, 443, Scheme::Https, "/api"})->text(), "https://h/api");
  EXPECT_EQ(server_base_url({{ServerHost::Kind::Direct, "h"}, 8443, Scheme::Https, "/"})->text(), "https://h:8443/");
  EXPECT_EQ(server_base_url({{ServerHost::Kind::Direct, "h"}, 80, Scheme::Http, "api"})->text(), "http://h/api");
  EXPECT_EQ(server_url({{ServerHost::Kind::Direct, "h"}, 443, Scheme::Https, "/"}, "other")->text(), "https://other/");
  // An IPv6 server: in brackets, whether the name given is bracketed or the bare address.
  Server v6{{ServerHost::Kind::Direct, "[::1]"}, 8443, Scheme::Https, "/api"};
  EXPECT_EQ(server_base_url(v6)->text(), "https://[::1]:8443/api");
  EXPECT_EQ(server_url(v6, "::1")->text(), "https://[::1]:8443/api");
  EXPECT_EQ(server_url(v6, "::1")->host, "[::1]");
}

TEST(HostTexts, BracketsOfIpv6Literals) {
  struct Case {
    std::string_view host, lookup, url;
    std::optional<std::string_view> address;
  };
  const Case kCases[] = {
      {"[::1]", "::1", "[::1]", "::1"},
      {"::1", "::1", "[::1]", std::nullopt},
      {"[0::0:1]", "0::0:1", "[0::0:1]", "::1"},
      {"[fe80::1%eth0]", "fe80::1%eth0", "[fe80::1%eth0]", std::nullopt},
      {"[v1.x]", "v1.x", "[v1.x]", std::nullopt},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", std::nullopt},
      {"api.example", "api.example", "api.example", std::nullopt},
      {"[]", "", "[]", std::nullopt},
      {"", "", "", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(host_lookup_name(c.host), c.lookup);
    EXPECT_EQ(host_url_text(c.host), c.url);
    auto address = ipv6_literal_address(c.host);
    EXPECT_EQ(address.has_value(), c.address.has_value());
    if (address && c.address) { EXPECT_EQ(*address, *c.address); }
  }
}

TEST(DohSettings, Defaults) {
  DohSettings s = default_doh_resolvers();
  ASSERT_EQ(s.doh_servers.size(), 2u);
  for (const DohServer& d : s.doh_servers) {
    EXPECT_TRUE(d.base_url.starts_with("https://"));
    EXPECT_EQ(d.path, "/dns-query");
    Server record = doh_server_record(d);
    EXPECT_EQ(record.port, 443);
    EXPECT_EQ(record.path, "/");
    EXPECT_EQ(record.host.kind, ServerHost::Kind::Direct);
  }
  EXPECT_NE(s.doh_servers[0], s.doh_servers[1]);
  EXPECT_TRUE(s.resolvers_before.empty());
  EXPECT_TRUE(s.resolvers_after.empty());
  EXPECT_EQ(doh_server_record({"http://127.0.0.1:8053", "/dns-query"}).port, 8053);
}

TEST(SystemLookup, ResolvesLocalhostAndFailsOnUnknownNames) {
  auto local = system_lookup("localhost");
  ASSERT_TRUE(local.has_value());
  ASSERT_FALSE(local->empty());
  EXPECT_TRUE((*local)[0].text() == "(localhost, 127.0.0.1)" || (*local)[0].text() == "(localhost, ::1)")
      << (*local)[0].text();
  auto missing = system_lookup("no-such-host.invalid");
  ASSERT_FALSE(missing.has_value());
}

TEST(IsValidHostName, Characters) {
  EXPECT_TRUE(is_valid_host_name(""));
  EXPECT_TRUE(is_valid_host_name("a-b.C9"));
  EXPECT_FALSE(is_valid_host_name("a b"));
  EXPECT_FALSE(is_valid_host_name("a_b"));
  EXPECT_FALSE(is_valid_host_name("\xc3\xa9"));
}

}  // namespace
}  // namespace tavik
