/*
 * Pins down the text forms the auth code reads and writes: the JSON session record, the server
 * environment and the personal access token. Session records go both ways, compared as exact text
 * and then read back. Environments go from a custom URL to a resolved server, then to a normalised
 * stored form that must resolve to an equal environment. The cases sit in tables and share no
 * state between tests, so a new form needs only a new row.
 */
#include "kivo/session/session_file.h"

#include <gtest/gtest.h>

#include <string>

#include "kivo/auth/environment.h"
#include "kivo/auth/personal_access_token.h"

namespace kivo::auth {
namespace {

// The span borrows the caller's bytes and takes its length from the view, so the text needs no
// terminator but must outlive the call.
base::Result<SerializedStore> parse(std::string_view text) {
  return deserialize_serialized_store(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Copies the text into an owned string, so the result does not depend on how long the serializer's
// return value lives.
std::string write(const SerializedStore& s) { return std::string(serialize_serialized_store(s).view()); }

// The comparison is on exact text, which fixes the field order and how unset values look: auth and
// the lock delay are written as null, while an empty cookie list drops its key altogether.
TEST(SessionFile, WrittenForms) {
  struct Case {
    const char* name;
    SerializedStore store;
    std::string json;
  };
  SerializedStore full;
  // The scopes go in as kivo, full and must come out sorted as full, kivo. The quote in the access
  // token has to be escaped, the slash in the refresh token must not be.
  full.auth = tavik::Auth::internal("u1", "s1", tavik::Tokens::access("a\"t", "r/t", {"kivo", "full"}));
  full.env = SerializedEnv::custom(CustomEnv::custom_url("https://h:8443"));
  full.account_type = AccountType::AgentSession;
  // The largest value 32 unsigned bits hold. One more, 4294967296, is refused in ReadForms.
  full.session_lock_after_seconds = 4294967295u;
  tavik::StoredCookie c;
  c.name = "Session-Id";
  c.value = "v";
  c.secure = true;
  c.origin_url = tavik::parse_url("https://h/api/x?q=1").value();
  c.path_attribute = "/";
  // A negative time has to survive as a signed number, written as {"at_utc":-1}.
  c.expiration = tavik::CookieExpiration::at(-1);
  full.cookies = {c};
  const Case cases[] = {
      {"empty", SerializedStore{}, R"({"auth":null,"env":"Prod","account_type":"User","session_lock_after_seconds":null})"},
      {"auth none", SerializedStore{tavik::Auth::none(), SerializedEnv::atlas(), AccountType::User, 5, {}},
       R"({"auth":"None","env":{"Atlas":null},"account_type":"User","session_lock_after_seconds":5})"},
      {"localhost", SerializedStore{std::nullopt, SerializedEnv::custom(CustomEnv::localhost()),
                                    AccountType::PersonalAccessToken, std::nullopt, {}},
       R"({"auth":null,"env":{"Custom":"Localhost"},"account_type":"PersonalAccessToken","session_lock_after_seconds":null})"},
      {"full", full,
       R"({"auth":{"Internal":{"user_id":"u1","uid":"s1","tok":{"Access":{"acc_tok":"a\"t","ref_tok":"r/t","scopes":["full","kivo"]}}}},)"
       R"("env":{"Custom":{"CustomUrl":"https://h:8443"}},"account_type":"AgentSession","session_lock_after_seconds":4294967295,)"
       R"("cookies":[{"name":"Session-Id","value":"v","secure":true,"http_only":false,"origin_url":"https://h/api/x?q=1",)"
       R"("domain_attribute":null,"path_attribute":"/","expiration":{"at_utc":-1}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write(c.store), c.json);
    // Reads the expected text, not the text just written, so a mismatch in writing does not hide
    // whether reading works.
    auto back = parse(c.json);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.store);
  }
}

TEST(SessionFile, ReadForms) {
  struct Case {
    const char* json;
    bool ok;
    const char* error_part;  // in the error text when the read fails
  };
  // Only env is required. Unknown fields are skipped, but a repeated known field is an error. A
  // variant without data reads as a string or as an object holding null, so "Prod" and
  // {"Prod":null} agree, while Atlas and CustomUrl cannot stand as bare strings. An enum object
  // with two keys is refused. Null is fine for auth but not for env, account_type or cookies.
  const Case cases[] = {
      {R"({"env":"Prod"})", true, ""},
      {"{\"env\":\"Prod\"}\n", true, ""},
      {R"({"env":"Prod"} x)", false, "trailing characters"},
      {R"({})", false, "missing field `env`"},
      {R"({"env":null})", false, "null"},
      {R"({"env":"Prod","extra":[1,{"a":2}],"auth":null})", true, ""},
      {R"({"env":"Prod","auth":null,"auth":null})", false, "duplicate field `auth`"},
      {R"({"env":"Prod","session_lock_after_seconds":4294967296})", false, "u32"},
      {R"({"env":"Prod","session_lock_after_seconds":-1})", false, "u32"},
      {R"({"env":"Prod","session_lock_after_seconds":1.5})", false, "u32"},
      {R"({"env":"Prod","account_type":{"AgentSession":null}})", true, ""},
      {R"({"env":"Prod","account_type":"Admin"})", false, "unknown variant `Admin`"},
      {R"({"env":{"Custom":"CustomUrl"}})", false, ""},
      {R"({"env":{"Custom":"Localhost"}})", true, ""},
      {R"({"env":"Atlas"})", false, ""},
      {R"({"env":{"Prod":null}})", true, ""},
      {R"({"env":{"Prod":null,"Atlas":null}})", false, ""},
      {R"({"env":"Prod","cookies":null})", false, ""},
      {R"({"env":"Prod","account_type":null})", false, ""},
      {R"([{"Prod":null}])", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = parse(c.json);
    EXPECT_EQ(r.has_value(), c.ok);
    // With no error_part, the row checks only that the read fails and leaves the message open.
    if (!r && *c.error_part) {
      EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
    }
  }
}

TEST(SessionFile, MinimalRecordDefaultsAndScopeSet) {
  auto r = parse(R"({"env":"Prod"})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->auth);
  EXPECT_EQ(r->account_type, AccountType::User);
  EXPECT_FALSE(r->session_lock_after_seconds);
  EXPECT_TRUE(r->cookies.empty());
  // Scopes are a set: the list b, a, b reads back as a, b, with the duplicate gone.
  auto s = parse(
      R"({"env":"Prod","auth":{"Anonymous":{"uid":"s","tok":{"Access":{"acc_tok":"a","ref_tok":"r","scopes":["b","a","b"]}}}}})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->auth->tokens()->value.index(), 1u);
  EXPECT_EQ(std::get<tavik::Tokens::Access>(s->auth->tokens()->value).scopes, (tavik::Scopes{"a", "b"}));
}

TEST(Environment, CustomServers) {
  struct Case {
    CustomEnv env;
    std::string scheme, host, path;
    std::uint16_t port;
  };
  // A bare host gets https, and a missing port follows the scheme, 443 or 80. A path under /api is
  // kept as written, trailing slash included, while /other is replaced by /api. IPv6 hosts keep
  // their brackets and are shortened, so [0:0::1] becomes [::1].
  const Case cases[] = {
      {CustomEnv::localhost(), "https", "localhost", "/api", 443},
      {CustomEnv::custom_url("https://h.example/api"), "https", "h.example", "/api", 443},
      {CustomEnv::custom_url("https://h.example/api/v2/"), "https", "h.example", "/api/v2/", 443},
      {CustomEnv::custom_url("h.example"), "https", "h.example", "/api", 443},
      {CustomEnv::custom_url("http://h.example:8080"), "http", "h.example", "/api", 8080},
      {CustomEnv::custom_url("https://h.example/other"), "https", "h.example", "/api", 443},
      {CustomEnv::custom_url("https://[::1]:8443/api"), "https", "[::1]", "/api", 8443},
      {CustomEnv::custom_url("[::1]:8443"), "https", "[::1]", "/api", 8443},
      {CustomEnv::custom_url("http://[0:0::1]"), "http", "[::1]", "/api", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(custom_env_debug_text(c.env));
    auto servers = parse_custom_api_url(c.env);
    ASSERT_TRUE(servers) << servers.error().message();
    ASSERT_EQ(servers->size(), 1u);
    const auto& s = servers->front();
    EXPECT_EQ(tavik::scheme_text(s.scheme), c.scheme);
    EXPECT_EQ(s.host.name, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.path, c.path);
  }
  struct Bad {
    const char* text;
    const char* reason;  // the URL parser's
  };
  // Text without a scheme passes only as a host with an optional port: h.example resolves above,
  // h.example/api does not. Port 99999 is over the 16-bit limit of 65535, with or without a path.
  const Bad bad_cases[] = {
      {"h.example/api", "relative URL without a base"},
      {"ftp://h.example/api", "unsupported URL scheme: ftp"},
      {"https://h.example:99999", "invalid port number"},
      {"http://h.example:99999/api", "invalid port number"},
      {"https://h.example:port", "invalid URL"},
      {"https://[127.0.0.1]:8443", "invalid URL"},
      {"https://[v1.x]:8443", "invalid host: [v1.x]"},
  };
  for (const Bad& bad : bad_cases) {
    SCOPED_TRACE(bad.text);
    auto servers = parse_custom_api_url(CustomEnv::custom_url(bad.text));
    ASSERT_FALSE(servers);
    EXPECT_EQ(servers.error().message(), std::string("error parsing server URL: ") + bad.reason);
  }
}

TEST(Environment, StoredFormsReadBackTheSameServer) {
  struct Case {
    CustomEnv in;
    SerializedEnv stored;
  };
  const Case cases[] = {
      {CustomEnv::localhost(), SerializedEnv::custom(CustomEnv::localhost())},
      {CustomEnv::custom_url("https://h.example/api"), SerializedEnv::custom(CustomEnv::custom_url("https://h.example:443"))},
      {CustomEnv::custom_url("http://localhost:8080"),
       SerializedEnv::custom(CustomEnv::custom_url("http://localhost:8080"))},
      {CustomEnv::custom_url("https://h.example/api/v2/"),
       SerializedEnv::custom(CustomEnv::custom_url("https://h.example:443/api/v2/"))},
      {CustomEnv::custom_url("https://[::1]:8443/api"), SerializedEnv::custom(CustomEnv::custom_url("https://[::1]:8443"))},
      {CustomEnv::custom_url("https://[0::1]/api"), SerializedEnv::custom(CustomEnv::custom_url("https://[::1]:443"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(custom_env_debug_text(c.in));
    tavik::Env env = builder_env_to_tavik_env(SerializedEnv::custom(c.in));
    auto stored = serialized_env_from_env(env);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, c.stored);
    EXPECT_TRUE(api_environment_equals(env, builder_env_to_tavik_env(*stored)));
  }
  // A text that does not parse has no stored form, never the local server.
  for (const char* bad : {"https://localhost:99999", "h.example/api"}) {
    SCOPED_TRACE(bad);
    // The conversion to an environment has no way to report an error, so a bad URL shows up only
    // when the stored form is asked for.
    auto stored = serialized_env_from_env(builder_env_to_tavik_env(SerializedEnv::custom(CustomEnv::custom_url(bad))));
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().message().starts_with("error parsing server URL: ")) << stored.error().message();
  }
  EXPECT_EQ(serialized_env_from_env(tavik::Env::prod()), SerializedEnv::prod());
  EXPECT_EQ(serialized_env_from_env(tavik::Env::atlas()), SerializedEnv::atlas());
}

TEST(Environment, NamesAndEquality) {
  struct Case {
    std::optional<std::string> name;
    SerializedEnv env;
  };
  // A name starting with http is taken as a custom URL, even when it is just "http". "htt" falls
  // short of that and becomes an Atlas name.
  const Case cases[] = {
      {std::nullopt, SerializedEnv::prod()},
      {"prod", SerializedEnv::prod()},
      {"atlas", SerializedEnv::atlas()},
      {"localhost", SerializedEnv::custom(CustomEnv::localhost())},
      {"https://h.example", SerializedEnv::custom(CustomEnv::custom_url("https://h.example"))},
      {"http", SerializedEnv::custom(CustomEnv::custom_url("http"))},
      {"htt", SerializedEnv::atlas("htt")},
      {"", SerializedEnv::atlas("")},
  };
  for (const auto& c : cases) EXPECT_EQ(serialized_env_from_name(c.name), c.env);
  auto custom = [](const char* url) { return builder_env_to_tavik_env(SerializedEnv::custom(CustomEnv::custom_url(url))); };
  EXPECT_FALSE(api_environment_equals(custom("https://a.example"), custom("https://b.example")));
  // Equality looks at the resolved server, not at how it was given: both sides come to https,
  // localhost, port 443 and /api.
  EXPECT_TRUE(api_environment_equals(custom("https://localhost/api"),
                                     builder_env_to_tavik_env(SerializedEnv::custom(CustomEnv::localhost()))));
  EXPECT_FALSE(api_environment_equals(tavik::Env::prod(), tavik::Env::atlas()));
  EXPECT_EQ(atlas_env_name_from_host("localhost"), "localhost");
  std::string domain(tavik::test_domain());
  // The name is what stands between the "api." prefix and the test domain.
  EXPECT_EQ(atlas_env_name_from_host("api.blue." + domain), "blue");
  EXPECT_EQ(custom_env_debug_text(CustomEnv::custom_url("a\"b")), "CustomUrl(\"a\\\"b\")");
  EXPECT_EQ(custom_env_debug_text(CustomEnv::localhost()), "Localhost");
}

TEST(PersonalAccessTokenText, Parsing) {
  const std::string body(64, 'x');
  const std::string good = "zrt_" + body;
  const std::string kFormat = "Invalid personal access token token format. Expected format: zrt_<token>::<key>";
  const std::string kPrefix = "Personal access token token must start with 'zrt_'";
  const std::string kLength = "Personal access token token must have exactly 64 characters after 'zrt_' prefix";
  const std::string kKey = "Failed to decode personal access token key. Must be base64-urlsafe encoded";
  struct Case {
    std::string text;
    std::string error;  // empty: parses
    std::size_t key_len = 0;
  };
  // Makes 64 characters of two bytes each, 128 bytes in all. The length error expected for it
  // shows that the limit of 64 counts bytes, not characters.
  std::string two_byte;
  for (int i = 0; i < 64; ++i) two_byte += "\xc3\xa9";
  // The text must split at "::" into exactly two parts before anything else is looked at, so
  // "::AQID" passes the format check and fails on the prefix. The key is URL-safe base64 without
  // padding: AQID decodes to 3 bytes and AQI to 2, while "=", "+", "/" and trailing whitespace are
  // refused.
  const Case cases[] = {
      {good + "::AQID", "", 3},
      {good + "::", "", 0},
      {good, kFormat},
      {good + "::a::b", kFormat},
      {good + "::::", kFormat},
      {"::AQID", kPrefix},
      {"ZRT_" + body + "::AQID", kPrefix},
      {"zrt_::AQID", kLength},
      {"zrt_" + std::string(63, 'x') + "::AQID", kLength},
      {"zrt_" + std::string(65, 'x') + "::AQID", kLength},
      {"zrt_" + two_byte + "::AQID", kLength},
      {good + "::AQI=", kKey},
      {good + "::AQI", "", 2},
      {good + "::+/8", kKey},
      {good + "::-_8", "", 2},
      {good + "::AQID\n", kKey},
      {good + "::AQID ", kKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_personal_access_token(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // The parsed token keeps its zrt_ prefix; only the key is decoded.
      EXPECT_EQ(r->token.view(), good);
      EXPECT_EQ(r->key.size(), c.key_len);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // Only a key that fails to decode carries an underlying cause. The format, prefix and length
      // errors stand alone.
      EXPECT_EQ(r.error().cause() != nullptr, c.error == kKey);
    }
  }
}

}  // namespace
}  // namespace kivo::auth
