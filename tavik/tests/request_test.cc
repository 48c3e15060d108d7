#include "tavik/client/request.h"

#include <gtest/gtest.h>

#include "tavik/error.h"
#include "tavik/url.h"

namespace tavik {
namespace {

TEST(NewRequest, SplitsThePathIntoSegments) {
  struct Case {
    LiteralPath path;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"/auth/v4/sessions", {"auth", "v4", "sessions"}},
      {"///auth/v4", {"auth", "v4"}},
      {"/", {""}},
      {"", {""}},
      {"a//b", {"a", "", "b"}},
      {"a/b/", {"a", "b", ""}},
  };
  for (const Case& c : kCases) {
    HttpReq req = new_request(Method::Post, c.path);
    EXPECT_EQ(req.segments, c.want) << c.path.text();
    EXPECT_EQ(req.method, Method::Post);
    EXPECT_TRUE(req.time_constraint_default);
    EXPECT_EQ(req.time_constraint, std::chrono::seconds(30));
    EXPECT_EQ(req.service_type, kServiceTypeNone);
    EXPECT_EQ(req.idempotent, 0);
    EXPECT_FALSE(req.no_unauth_session);
    EXPECT_FALSE(req.url.has_value());
    EXPECT_FALSE(req.retry_policy.has_value());
  }
}

TEST(NewRequest, IdentifiersStayOneSegment) {
  auto req = new_request(Method::Get, "/kivo/v1/share/{}/item/{}", {"a/b?c#d%e", "x y"});
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->segments, (std::vector<std::string>{"kivo", "v1", "share", "a/b?c#d%e", "item", "x y"}));
  bind_request(*req, *parse_url("https://api.test/"));
  EXPECT_EQ(req->url->text(), "https://api.test/kivo/v1/share/a%2Fb%3Fc%23d%25e/item/x%20y");

  for (std::string_view bad : {"", ".", ".."}) {
    auto r = new_request(Method::Get, "/kivo/v1/invite/{}", {bad});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), fmt::format("Invalid identifier: {}", bad));
  }
  // Each identifier is one encoded segment, or refused before a request
  // exists; none can reach another path.
  struct IdCase {
    std::string_view id;
    std::string_view want;  // the bound URL, or empty: refused
  };
  const IdCase kIds[] = {
      {"a/b", "https://api.test/kivo/v1/share/a%2Fb/key"},
      {"a+b", "https://api.test/kivo/v1/share/a+b/key"},
      {"a/../../core/v4/users", "https://api.test/kivo/v1/share/a%2F..%2F..%2Fcore%2Fv4%2Fusers/key"},
      {"..a", "https://api.test/kivo/v1/share/..a/key"},
      {".", ""},
      {"..", ""},
      {"", ""},
  };
  for (const IdCase& c : kIds) {
    SCOPED_TRACE(c.id);
    auto r = new_request(Method::Get, "/kivo/v1/share/{}/key", {c.id});
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), fmt::format("Invalid identifier: {}", c.id));
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->segments.size(), 5u);
    bind_request(*r, *parse_url("https://api.test/"));
    EXPECT_EQ(r->url->text(), c.want);
  }
  EXPECT_FALSE(new_request(Method::Get, "/a/{}", {"x", "y"}).has_value());
  EXPECT_FALSE(new_request(Method::Get, "/a/{}/{}", {"x"}).has_value());
}

TEST(BindRequest, BuildsTheUrl) {
  struct Case {
    std::string_view name, base;
    LiteralPath path;
    std::vector<QueryPair> query;
    std::string_view want;
  };
  const Case kCases[] = {
      {"RootBase", "https://h:443", "/auth/v4/sessions", {}, "https://h/auth/v4/sessions"},
      {"BasePath", "https://h/api", "/core/v4/users", {}, "https://h/api/core/v4/users"},
      {"PortKept", "http://localhost:8080/api", "/x", {}, "http://localhost:8080/api/x"},
      {"TrailingSlash", "https://h/api", "/a/", {}, "https://h/api/a/"},
      {"SingleSlash", "https://h/api", "/", {}, "https://h/api/"},
      {"EncodesSegments", "https://h/", "/a b/\xc3\xa9\"<>`{}\\", {}, "https://h/a%20b/%C3%A9%22%3C%3E%60%7B%7D%5C"},
      {"KeepsSubDelims", "https://h/", "/a!$&'()*+,;=:@~", {}, "https://h/a!$&'()*+,;=:@~"},
      {"DotSegmentsLeftOut", "https://h/api", "/a/../b/./c", {}, "https://h/api/a/b/c"},
      {"QueryPairs",
       "https://h/",
       "/x",
       {{"Page", "1"}, {"k", "a b&c=d/é"}, {"flag", std::nullopt}, {"Page", "2"}},
       "https://h/x?Page=1&k=a+b%26c%3Dd%2F%C3%A9&flag&Page=2"},
  };
  for (const Case& c : kCases) {
    HttpReq req = new_request(Method::Get, c.path);
    req.query = c.query;
    auto base = parse_url(c.base);
    ASSERT_TRUE(base.has_value()) << c.name;
    bind_request(req, *base);
    EXPECT_EQ(req.url->text(), c.want) << c.name;
  }
}

TEST(Builders, AppendInOrderAndRepeat) {
  HttpReq req = new_request(Method::Get, "/x");
  req = add_request_params(std::move(req), "Since", "1");
  req = add_request_params(std::move(req), "Since", 2);
  req = add_request_params(std::move(req), std::string_view("Name"), std::string("v"));
  EXPECT_EQ(req.query, (std::vector<QueryPair>{{"Since", "1"}, {"Since", "2"}, {"Name", "v"}}));

  req = add_request_header(std::move(req), header::Free{"X-A", "1"});
  req = add_request_header(std::move(req), header::Free{"X-A", "2"});
  req = add_request_header(std::move(req), header::BearerToken{"tok"});
  req = add_request_header(std::move(req), header::SessionUid{"uid"});
  req = add_request_header(std::move(req), header::OriginSdk{"cli", "1.2.3"});
  req = add_request_header(std::move(req), header::Accept{"application/dns-message"});
  req = add_request_header(std::move(req), header::Priority{priority_urgency(kServiceTypeNone)});
  req = add_request_header(std::move(req), header::Priority{priority_urgency(kServiceTypeAuth)});
  EXPECT_EQ(req.headers, (std::vector<Header>{{"X-A", "1"},
                                              {"X-A", "2"},
                                              {"authorization", "Bearer tok"},
                                              {"x-qz-uid", "uid"},
                                              {"x-qz-origin-sdk", "cli@1.2.3"},
                                              {"accept", "application/dns-message"},
                                              {"priority", "u=4"},
                                              {"priority", "u=2"}}));
}

TEST(Builders, JsonBodyAddsOneContentTypeAtTheEnd) {
  HttpReq req = add_request_header(new_request(Method::Post, "/x"), header::Free{"a", "b"});
  req = set_request_body(std::move(req), base::as_bytes("old"));
  req = set_json_body(std::move(req), R"({"Name":"v"})");
  EXPECT_EQ(base::as_text(req.body), R"({"Name":"v"})");
  EXPECT_EQ(req.headers, (std::vector<Header>{{"a", "b"}, {"content-type", "application/json"}}));
}

TEST(TryCloneRequest, CopiesAreIndependent) {
  HttpReq req = add_request_params(new_request(Method::Put, "/a"), "k", "v");
  req = set_request_body(std::move(req), base::as_bytes("body"));
  req.extensions.insert(FailIfBusy{});
  HttpReq copy = try_clone_request(req);
  // The body's bytes are shared, not copied (a retry's copy of a large
  // upload costs nothing); a new body of the copy leaves the original's.
  EXPECT_EQ(copy.body.data(), req.body.data());
  copy.segments.push_back("b");
  copy.body = base::Bytes{'n', 'e', 'w'};
  copy.headers.push_back({"x", "y"});
  req.query.push_back({"k2", std::nullopt});
  EXPECT_EQ(req.segments, std::vector<std::string>{"a"});
  EXPECT_EQ(base::as_text(req.body), "body");
  EXPECT_TRUE(req.headers.empty());
  EXPECT_EQ(copy.query.size(), 1u);
  EXPECT_TRUE(copy.extensions.contains<FailIfBusy>());
}

TEST(Extensions, InsertGivesBackThePreviousMarker) {
  Extensions ext;
  EXPECT_FALSE(insert_fail_if_busy(ext));
  EXPECT_TRUE(insert_fail_if_busy(ext));
  EXPECT_EQ(ext.size(), 1u);
}

TEST(HeaderChecks, RefuseInvalidNamesAndValues) {
  struct Case {
    std::string_view name, value;
    bool ok;
  };
  const Case kCases[] = {
      {"XDEBUG_SESSION", "PHPSTORM", true},
      {"user-agent", "OstrelKivo/2.8.1 (Linux 6.1.0)", true},
      {"x", "tab\tand obs-text \xc3\xa9", true},
      {"x", "", true},
      {"XDEBUG_SESSION", "a\r\nx-injected: 1", false},
      {"XDEBUG_SESSION", "a\nb", false},
      {"XDEBUG_SESSION", std::string_view("a\0b", 3), false},
      {"x", "bell\x07", false},
      {"x", "del\x7f", false},
      {"bad name", "v", false},
      {"", "v", false},
      {"bad:name", "v", false},
  };
  for (const Case& c : kCases) {
    auto r = check_header(c.name, c.value);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << " " << c.value;
    if (!r) {
      EXPECT_EQ(api_error_kind(r.error()), ErrorKind::Req);
      // A refused value never appears in the error.
      if (is_valid_header_name(c.name)) {
        EXPECT_EQ(r.error().message().find(std::string(c.value)), std::string::npos);
      }
    }
  }
  HttpReq req = add_request_header(new_request(Method::Get, "/"), header::Free{"x-ok", "1"});
  EXPECT_TRUE(check_request_headers(req).has_value());
  req = add_request_header(std::move(req), header::Free{"XDEBUG_SESSION", "a\r\nb"});
  auto r = check_request_headers(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "error in request: invalid value for header \"XDEBUG_SESSION\"");
}

TEST(RequestDebugForm, RedactsSecretsAndShowsNoBody) {
  HttpReq req = new_request(Method::Post, "/auth/v4/refresh");
  req = add_request_params(std::move(req), "Token", "secret-query");
  req = add_request_header(std::move(req), header::BearerToken{"secret-token"});
  req = add_request_header(std::move(req), header::Free{"Cookie", "session-id=secret-cookie"});
  req = add_request_header(std::move(req), header::Free{"x-qz-session-id", "secret-sid"});
  req = add_request_header(std::move(req), header::Free{"x-qz-uid", "uid-1"});
  req = set_json_body(std::move(req), R"({"RefreshToken":"secret-body"})");
  std::string debug = request_debug_form(req);
  EXPECT_EQ(debug,
            "HttpReq { method: POST, path: \"/auth/v4/refresh\", query: [\"Token\"], headers: [(\"authorization\", "
            "\"<redacted>\"), (\"Cookie\", \"<redacted>\"), (\"x-qz-session-id\", \"<redacted>\"), (\"x-qz-uid\", "
            "\"uid-1\"), (\"content-type\", \"application/json\")], body: 30 bytes }");
  EXPECT_EQ(debug.find("secret"), std::string::npos);
}

TEST(MethodName, OtherValuesAreGet) {
  EXPECT_EQ(method_name(Method::Get), "GET");
  EXPECT_EQ(method_name(Method::Post), "POST");
  EXPECT_EQ(method_name(Method::Put), "PUT");
  EXPECT_EQ(method_name(Method::Delete), "DELETE");
  EXPECT_EQ(method_name(Method::Patch), "PATCH");
  EXPECT_EQ(method_name(static_cast<Method>(9)), "GET");
}

TEST(ParseUrl, PartsAndRefusals) {
  struct Case {
    std::string_view text, want;  // empty want: must fail
  };
  const Case kCases[] = {
      {"HTTPS://API.Test:443/a/./b/../c?x=1#f", "https://api.test/a/c?x=1#f"},
      {"http://h:8080", "http://h:8080/"},
      {"https://user:pw@h/", "https://h/"},
      {"https://[::1]:8443/x", "https://[::1]:8443/x"},
      {"/relative", ""},
      {"https://h:99999/", ""},
      {"https:///nohost", ""},
      {"not a url", ""},
  };
  for (const Case& c : kCases) {
    auto url = parse_url(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(url.has_value()) << c.text;
    } else {
      ASSERT_TRUE(url.has_value()) << c.text;
      EXPECT_EQ(url->text(), c.want);
    }
  }
}

}  // namespace
}  // namespace tavik
