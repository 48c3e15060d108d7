#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

#include "tavik/cookie_store/cookie.h"
#include "tavik/cookie_store/cookie_path.h"
#include "tavik/cookie_store/set_cookie.h"

namespace tavik {
namespace {

constexpr std::int64_t kNow = 1700000000;

Url url(std::string_view text) {
  auto u = parse_url(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(Url{});
}

// ---------------------------------------------------------------------------
// Cookie dates

struct DateCase {
  std::string_view name;
  std::string_view text;
  std::optional<std::int64_t> want;
};

void PrintTo(const DateCase& c, std::ostream* os) { *os << c.name; }

class CookieDate : public testing::TestWithParam<DateCase> {};

TEST_P(CookieDate, Parses) { EXPECT_EQ(parse_cookie_date(GetParam().text), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    All, CookieDate,
    testing::Values(DateCase{"Rfc1123", "Wed, 21 Oct 2015 07:28:00 GMT", 1445412480},
                    DateCase{"Rfc850", "Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
                    DateCase{"Asctime", "Sun Nov  6 08:49:37 1994", 784111777},
                    DateCase{"TokensInAnyOrder", "1994 08:49:37 Nov 6", 784111777},
                    DateCase{"MonthNameLongAndMixedCase", "06 NOVEMBER 1994 08:49:37", 784111777},
                    DateCase{"OneDigitTimeFields", "1 Jan 1970 0:0:1", 1},
                    DateCase{"TwoDigitYear69", "01 Jan 69 00:00:00", 3124224000},
                    DateCase{"TwoDigitYear70", "01 Jan 70 00:00:01", 1},
                    DateCase{"LeapDay", "29 Feb 2020 12:00:00", 1582977600},
                    DateCase{"Year1601", "01 Jan 1601 00:00:00", -11644473600},
                    DateCase{"NoLeapDay", "29 Feb 2021 12:00:00", std::nullopt},
                    DateCase{"Day31InApril", "31 Apr 2021 12:00:00", std::nullopt},
                    DateCase{"Year1600", "01 Jan 1600 00:00:00", std::nullopt},
                    DateCase{"Hour24", "01 Jan 2020 24:00:00", std::nullopt},
                    DateCase{"Minute60", "01 Jan 2020 23:60:00", std::nullopt},
                    DateCase{"NoTime", "01 Jan 2020", std::nullopt},
                    DateCase{"NoMonth", "01 2020 00:00:00", std::nullopt},
                    DateCase{"ThreeDigitTimeField", "01 Jan 2020 001:00:00", std::nullopt},
                    DateCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CookieDate, YearsPastFourDigitsAreReadForClamping) {
  auto t = parse_cookie_date("Fri, 01 Jan 10000 00:00:00 GMT");
  ASSERT_TRUE(t.has_value());
  EXPECT_GT(*t, kMaxCookieExpiry);
}

// ---------------------------------------------------------------------------
// Set-Cookie intake: parsing, the stored cookie and its validation

struct IntakeCase {
  std::string_view name;
  std::string_view set_cookie;
  std::string_view request_url;
  // Expected outcome: an error text, or the cookie's fields.
  std::string_view want_error = "";
  std::string_view want_value = "";
  CookieDomain want_domain = {};
  std::string_view want_path = "/";
  CookieExpiration want_expiration = CookieExpiration::session_end();
  std::optional<std::string> want_domain_attribute = std::nullopt;
  bool want_secure = false;
  bool want_http_only = false;
};

using DK = CookieDomain::Kind;

std::ostream& operator<<(std::ostream& os, const IntakeCase& c) { return os << c.name; }

class SetCookieIntake : public testing::TestWithParam<IntakeCase> {};

TEST_P(SetCookieIntake, StoresOrRefuses) {
  const IntakeCase& c = GetParam();
  auto parsed = parse_set_cookie(c.set_cookie);
  ASSERT_TRUE(parsed.has_value());
  auto stored = stored_cookie_from_set_cookie(*parsed, url(c.request_url), kNow);
  std::variant<JarCookie, CookieError> checked = CookieError{CookieError::Kind::ParseError, {}};
  if (auto* s = std::get_if<StoredCookie>(&stored)) checked = validate_stored_cookie(*s);
  if (auto* e = std::get_if<CookieError>(&stored)) checked = *e;
  if (!c.want_error.empty()) {
    ASSERT_TRUE(std::holds_alternative<CookieError>(checked));
    EXPECT_EQ(std::get<CookieError>(checked).text(), c.want_error);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<JarCookie>(checked)) << std::get<CookieError>(checked).text();
  const JarCookie& j = std::get<JarCookie>(checked);
  EXPECT_EQ(j.cookie.value, c.want_value);
  EXPECT_EQ(j.domain, c.want_domain);
  EXPECT_EQ(j.path, c.want_path);
  EXPECT_EQ(j.cookie.expiration, c.want_expiration);
  EXPECT_EQ(j.cookie.domain_attribute, c.want_domain_attribute);
  EXPECT_EQ(j.cookie.secure, c.want_secure);
  EXPECT_EQ(j.cookie.http_only, c.want_http_only);
  EXPECT_EQ(j.cookie.origin_url.text(), url(c.request_url).text());
}

const IntakeCase kIntake[] = {
    {.name = "HostOnlySessionCookie",
     .set_cookie = "a=1",
     .request_url = "https://api.example.test/x/y",
     .want_value = "1",
     .want_domain = {DK::HostOnly, "api.example.test"},
     .want_path = "/x"},
    {.name = "FlagsAndPath",
     .set_cookie = "a=1; Secure; HttpOnly; Path=/docs; SameSite=Strict",
     .request_url = "https://api.example.test/",
     .want_value = "1",
     .want_domain = {DK::HostOnly, "api.example.test"},
     .want_path = "/docs",
     .want_secure = true,
     .want_http_only = true},
    {.name = "AttributeNamesIgnoreCase",
     .set_cookie = "a=1; sEcUrE; PATH=/p",
     .request_url = "https://h.example.test/",
     .want_value = "1",
     .want_domain = {DK::HostOnly, "h.example.test"},
     .want_path = "/p",
     .want_secure = true},
    {.name = "MaxAgeWinsOverExpires",
     .set_cookie = "a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Max-Age=100",
     .request_url = "https://h.example.test/",
     .want_value = "1",
     .want_domain = {DK::HostOnly, "h.example.test"},
     .want_expiration = CookieExpiration::at(kNow + 100)},
    {.name = "Expires",
     .set_cookie = "a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT",
     .request_url = "https://h.example.test/",
     .want_value = "1",
     .want_domain = {DK::HostOnly, "h.example.test"},
     .want_expiration = CookieExpiration::at(1445412480)},
    {.name = "ExpiresBefore1970StaysAsItIs",
     .set_cookie = "a=1; Expires=01 Jan 1601 00:00:00",
     .request_url = "https://h.example.test/",
     .want_value = "1",
     .want_domain = {DK::HostOnly, "h.example.test"},
     .want_expiration = CookieExpiration::at(-11644473600)},
    {.name = "UnreadableExpiresIgnored",
     .set_cookie = "a=1; Expires=tomorrow",
     .request_url = "https://h.example.test/",
     .want_value = "1",
     .want_domain = {DK::HostOnly, "h.example.test"}},
    {.name = "MaxAgeZero",
     .set_cookie = "a=1; Max-Age=0",
     .request_url = "https://h.example.test/",
     .want_value = "1",
     .want_domain = {DK::HostOnly, "h.example.test"},
     .want_expiration = CookieExpiration::at(0)},
    {.name = "MaxAgeNegative",
     .set_cookie = "a=1; Max-Age=-5",
     .request_url = "https://h.example.test/",
     .want_value = "1",
     .want_domain = {DK::HostOnly, "h.example.test"},
     .want_expiration = CookieExpiration::at(0)},
    {.name = "MaxAgeNotANumberIgnored",
     .set_cookie = "a=1; Max-Age=1e3",
     .request_url = "https://h.example.test/",
     .want_value = "1",
     .want_domain = {DK::HostOnly, "h.example.test"}},
    {.name = "MaxAgeBeyond9999Clamped",
     .set_cookie = "a=1; Max-Age=99999999999999999999999",
     .request_url = "https://h.example.test/",
     .want_value = "1",
     .want_domain = {DK::HostOnly, "h.example.test"},
     .want_expiration = CookieExpiration::at(kMaxCookieExpiry)},
    {.name = "ExpiresBeyond9999Clamped",
     .set_cookie = "a=1; Expires=Fri, 01 Jan 10000 00:00:00 GMT",
     .request_url = "https://h.example.test/",
     .want_value = "1",
     .want_domain = {DK::HostOnly, "h.example.test"},
     .want_expiration = CookieExpiration::at(kMaxCookieExpiry)},
    {.name = "DomainAttributeCoversSubdomains",
     .set_cookie = "a=1; Domain=.example.test",
     .request_url = "https://a.example.test/",
     .want_value = "1",
     .want_domain = {DK::Suffix, "example.test"},
     .want_domain_attribute = "example.test"},
    {.name = "DomainAttributeUpperCaseAndSpaces",
     .set_cookie = "a=1; Domain= EXAMPLE.Test ",
     .request_url = "https://a.example.test/",
     .want_value = "1",
     .want_domain = {DK::Suffix, "example.test"},
     .want_domain_attribute = "EXAMPLE.Test"},
    {.name = "DomainAttributeIdna",
     .set_cookie = "a=1; Domain=b\xc3\xbc"
                   "cher.example",
     .request_url = "https://www.xn--bcher-kva.example/",
     .want_value = "1",
     .want_domain = {DK::Suffix, "xn--bcher-kva.example"},
     .want_domain_attribute = "b\xc3\xbc"
                              "cher.example"},
    {.name = "EmptyDomainIsHostOnly",
     .set_cookie = "a=1; Domain=",
     .request_url = "https://a.example.test/",
     .want_value = "1",
     .want_domain = {DK::HostOnly, "a.example.test"},
     .want_domain_attribute = ""},
    {.name = "DotDomainIsHostOnly",
     .set_cookie = "a=1; Domain=.",
     .request_url = "https://a.example.test/",
     .want_value = "1",
     .want_domain = {DK::HostOnly, "a.example.test"},
     .want_domain_attribute = ""},
    {.name = "DomainOfAnotherSite",
     .set_cookie = "a=1; Domain=example.org",
     .request_url = "https://a.example.test/",
     .want_error = "Domain mismatch"},
    {.name = "DomainThatOnlyEndsLikeTheHost",
     .set_cookie = "a=1; Domain=ample.test",
     .request_url = "https://a.example.test/",
     .want_error = "Domain mismatch"},
    {.name = "IpHostWithItsOwnAddress",
     .set_cookie = "a=1; Domain=127.0.0.1",
     .request_url = "http://127.0.0.1:8080/",
     .want_value = "1",
     .want_domain = {DK::Suffix, "127.0.0.1"},
     .want_domain_attribute = "127.0.0.1"},
    {.name = "IpHostWithAParentOfIt",
     .set_cookie = "a=1; Domain=0.0.1",
     .request_url = "http://127.0.0.1/",
     .want_error = "Domain mismatch"},
    {.name = "PublicSuffixTopLevel",
     .set_cookie = "a=1; Domain=com",
     .request_url = "https://www.example.com/",
     .want_error = "Cookie domain is a public suffix"},
    {.name = "PublicSuffixTwoLabels",
     .set_cookie = "a=1; Domain=co.uk",
     .request_url = "https://www.example.co.uk/",
     .want_error = "Cookie domain is a public suffix"},
    {.name = "PublicSuffixPrivateSection",
     .set_cookie = "a=1; Domain=github.io",
     .request_url = "https://me.github.io/",
     .want_error = "Cookie domain is a public suffix"},
    {.name = "PublicSuffixHostOnlyAccepted",
     .set_cookie = "a=1",
     .request_url = "https://github.io/",
     .want_value = "1",
     .want_domain = {DK::HostOnly, "github.io"}},
    {.name = "UnlistedTopLevelIsNotASuffix",
     .set_cookie = "a=1; Domain=test",
     .request_url = "https://a.example.test/",
     .want_value = "1",
     .want_domain = {DK::Suffix, "test"},
     .want_domain_attribute = "test"},
    {.name = "RelativePathFallsBackToDefault",
     .set_cookie = "a=1; Path=docs",
     .request_url = "https://h.example.test/a/b/c",
     .want_value = "1",
     .want_domain = {DK::HostOnly, "h.example.test"},
     .want_path = "/a/b"},
    {.name = "EmptyPathFallsBackToDefault",
     .set_cookie = "a=1; Path=",
     .request_url = "https://h.example.test/a",
     .want_value = "1",
     .want_domain = {DK::HostOnly, "h.example.test"},
     .want_path = "/"},
    {.name = "QuotedValueKeepsQuotes",
     .set_cookie = "a=\"x1\"",
     .request_url = "https://h.example.test/",
     .want_value = "\"x1\"",
     .want_domain = {DK::HostOnly, "h.example.test"}},
    {.name = "EmptyValue",
     .set_cookie = "a=",
     .request_url = "https://h.example.test/",
     .want_value = "",
     .want_domain = {DK::HostOnly, "h.example.test"}},
    {.name = "PercentNotDecoded",
     .set_cookie = "a=%41%20",
     .request_url = "https://h.example.test/",
     .want_value = "%41%20",
     .want_domain = {DK::HostOnly, "h.example.test"}},
    {.name = "ValueWithSpace", .set_cookie = "a=x y", .request_url = "https://h/", .want_error = "Invalid cookie value"},
    {.name = "ValueWithComma", .set_cookie = "a=x,y", .request_url = "https://h/", .want_error = "Invalid cookie value"},
    {.name = "ValueWithBackslash",
     .set_cookie = "a=x\\y",
     .request_url = "https://h/",
     .want_error = "Invalid cookie value"},
    {.name = "LoneQuote", .set_cookie = "a=\"", .request_url = "https://h/", .want_error = "Invalid cookie value"},
    {.name = "QuoteInsideQuotes",
     .set_cookie = "a=\"x\"y\"",
     .request_url = "https://h/",
     .want_error = "Invalid cookie value"},
    {.name = "NameWithSeparator", .set_cookie = "a(b)=1", .request_url = "https://h/", .want_error = "Invalid cookie name"},
    {.name = "NameWithSpace", .set_cookie = "a b=1", .request_url = "https://h/", .want_error = "Invalid cookie name"},
    {.name = "NonHttpRequest", .set_cookie = "a=1", .request_url = "ftp://h/", .want_error = "Non HTTP scheme"},
};

INSTANTIATE_TEST_SUITE_P(All, SetCookieIntake, testing::ValuesIn(kIntake),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SetCookieParse, RefusesWhatIsNotACookie) {
  for (std::string_view text : {"", "novalue", "=1", " \t=1; Path=/"}) {
    EXPECT_FALSE(parse_set_cookie(text).has_value()) << text;
  }
  auto last_wins = parse_set_cookie("a = 1 ; Path=/x; Path=/y; Domain=a; Domain=b");
  ASSERT_TRUE(last_wins.has_value());
  EXPECT_EQ(last_wins->name, "a");
  EXPECT_EQ(last_wins->value, "1");
  EXPECT_EQ(last_wins->path, "/y");
  EXPECT_EQ(last_wins->domain, "b");
}

TEST(ValidateStoredCookie, RefusesBadPathsAndIdna) {
  StoredCookie c{"a", "1", false, false, url("https://h.example.test/"), std::nullopt, "/a\x7f",
                 CookieExpiration::session_end()};
  auto r = validate_stored_cookie(c);
  ASSERT_TRUE(std::holds_alternative<CookieError>(r));
  EXPECT_EQ(std::get<CookieError>(r).text(), "Invalid cookie path");

  c.path_attribute = "/\xc3\xa9";  // bytes above 0x7f are allowed
  EXPECT_TRUE(std::holds_alternative<JarCookie>(validate_stored_cookie(c)));

  c.domain_attribute = std::string(64, 'a') + ".example.test";
  r = validate_stored_cookie(c);
  ASSERT_TRUE(std::holds_alternative<CookieError>(r));
  EXPECT_TRUE(std::get<CookieError>(r).text().starts_with("IDNA error: ")) << std::get<CookieError>(r).text();

  c.domain_attribute.reset();
  c.expiration = CookieExpiration::at(kMaxCookieExpiry + 5);
  r = validate_stored_cookie(c);
  ASSERT_TRUE(std::holds_alternative<JarCookie>(r));
  EXPECT_EQ(std::get<JarCookie>(r).cookie.expiration, CookieExpiration::at(kMaxCookieExpiry));
}

// ---------------------------------------------------------------------------
// Matching

TEST(CookiePath, DefaultPathAndMatching) {
  struct DefaultCase {
    std::string_view path, want;
  };
  for (auto [path, want] : {DefaultCase{"/a/b/c", "/a/b"}, DefaultCase{"/a", "/"}, DefaultCase{"/", "/"},
                            DefaultCase{"", "/"}, DefaultCase{"a/b", "/"}, DefaultCase{"/a/", "/a"}}) {
    EXPECT_EQ(default_cookie_path(path), want) << path;
  }
  struct MatchCase {
    std::string_view cookie, request;
    bool want;
  };
  for (auto [cookie, request, want] :
       {MatchCase{"/docs", "/docs", true}, MatchCase{"/docs", "/docs/", true}, MatchCase{"/docs", "/docs/a", true},
        MatchCase{"/docs", "/docsx", false}, MatchCase{"/docs/", "/docs/a", true}, MatchCase{"/docs/", "/docs", false},
        MatchCase{"/", "/anything", true}, MatchCase{"/", "relative", false}, MatchCase{"/docs", "/doc", false}}) {
    EXPECT_EQ(cookie_path_matches(cookie, request), want) << cookie << " " << request;
  }
}

TEST(CookieDomainMatch, HostOnlyAndSuffix) {
  struct Case {
    std::string_view host;
    CookieDomain domain;
    bool want;
  };
  const Case cases[] = {
      {"example.test", {DK::HostOnly, "example.test"}, true},
      {"a.example.test", {DK::HostOnly, "example.test"}, false},
      {"a.example.test", {DK::Suffix, "example.test"}, true},
      {"b.example.test", {DK::Suffix, "example.test"}, true},
      {"example.test", {DK::Suffix, "example.test"}, true},
      {"notexample.test", {DK::Suffix, "example.test"}, false},
      {"127.0.0.1", {DK::Suffix, "0.0.1"}, false},
      {"127.0.0.1", {DK::Suffix, "127.0.0.1"}, true},
      {"[::1]", {DK::Suffix, "1]"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(domain_matches(c.host, c.domain), c.want) << c.host << " " << c.domain.text;
}

// The public-suffix decisions agree with the `psl` tool over the same list.
TEST(PublicSuffix, AgreesWithPslTool) {
  const std::array<std::string_view, 16> domains = {
      "com",        "example.com", "co.uk",    "example.co.uk", "github.io",        "me.github.io",
      "test",       "example.test", "zz",      "kawasaki.jp",   "city.kawasaki.jp", "x.kawasaki.jp",
      "appspot.com", "uk",         "com.",     "blogspot.com"};
  std::string cmd = "psl --no-star-rule --batch";
  for (auto d : domains) cmd += " " + std::string(d);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  ASSERT_NE(pipe, nullptr);
  std::string out;
  std::array<char, 256> buf;
  while (std::fgets(buf.data(), buf.size(), pipe.get()) != nullptr) out += buf.data();
  std::vector<bool> want;
  for (char c : out) {
    if (c == '0' || c == '1') want.push_back(c == '1');
  }
  ASSERT_EQ(want.size(), domains.size()) << out;
  for (std::size_t i = 0; i < domains.size(); ++i) {
    EXPECT_EQ(is_public_suffix(domains[i]), want[i]) << domains[i];
  }
}

// ---------------------------------------------------------------------------
// The jar

JarCookie jar_cookie(std::string_view set_cookie, std::string_view request_url, std::int64_t now = kNow) {
  auto parsed = parse_set_cookie(set_cookie);
  EXPECT_TRUE(parsed.has_value());
  auto stored = stored_cookie_from_set_cookie(*parsed, url(request_url), now);
  auto checked = validate_stored_cookie(std::get<StoredCookie>(stored));
  EXPECT_TRUE(std::holds_alternative<JarCookie>(checked)) << set_cookie;
  return std::get<JarCookie>(checked);
}

std::vector<std::string> names_for(const CookieJar& jar, std::string_view request_url, std::int64_t now = kNow) {
  std::vector<std::string> out;
  for (const JarCookie& c : cookies_for_url(jar, url(request_url), now)) out.push_back(c.cookie.name + "=" + c.cookie.value);
  return out;
}

TEST(CookieJarOps, InsertReplaceRemove) {
  CookieJar jar;
  EXPECT_TRUE(insert_cookie(jar, jar_cookie("a=1; Max-Age=100", "https://h.example.test/"), kNow));
  EXPECT_FALSE(insert_cookie(jar, jar_cookie("a=1; Max-Age=100", "https://h.example.test/"), kNow));
  EXPECT_TRUE(insert_cookie(jar, jar_cookie("a=2; Max-Age=100", "https://h.example.test/"), kNow));
  EXPECT_EQ(names_for(jar, "https://h.example.test/"), std::vector<std::string>{"a=2"});
  // A host-only and a domain cookie with the same domain text are one entry.
  EXPECT_TRUE(insert_cookie(jar, jar_cookie("a=3; Domain=h.example.test", "https://h.example.test/"), kNow));
  EXPECT_EQ(jar.size(), 1u);
  // Max-Age=0 deletes; deleting what is not there changes nothing.
  EXPECT_TRUE(insert_cookie(jar, jar_cookie("a=x; Max-Age=0", "https://h.example.test/"), kNow));
  EXPECT_TRUE(jar.empty());
  EXPECT_FALSE(insert_cookie(jar, jar_cookie("a=x; Max-Age=0", "https://h.example.test/"), kNow));
}

TEST(CookieJarOps, PruneAndSnapshot) {
  CookieJar jar;
  insert_cookie(jar, jar_cookie("s=1", "https://h.example.test/"), kNow);
  insert_cookie(jar, jar_cookie("p=1; Max-Age=10", "https://h.example.test/"), kNow);
  insert_cookie(jar, jar_cookie("q=1; Max-Age=1000", "https://h.example.test/"), kNow);
  auto snapshot = persistent_snapshot(jar, kNow);
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot[0].name, "p");
  EXPECT_EQ(snapshot[1].name, "q");
  EXPECT_FALSE(prune_expired_cookies(jar, kNow + 5));
  EXPECT_TRUE(prune_expired_cookies(jar, kNow + 10));
  EXPECT_EQ(names_for(jar, "https://h.example.test/", kNow + 10), (std::vector<std::string>{"q=1", "s=1"}));
  // Session cookies are never pruned.
  EXPECT_TRUE(prune_expired_cookies(jar, kNow + 100000));
  EXPECT_EQ(names_for(jar, "https://h.example.test/", kNow + 100000), std::vector<std::string>{"s=1"});
  EXPECT_TRUE(persistent_snapshot(jar, kNow + 100000).empty());
}

TEST(CookieJarOps, ReplaceReportsOnlyRealChanges) {
  CookieJar jar;
  std::vector<JarCookie> list = {jar_cookie("a=1; Max-Age=100", "https://h.example.test/"),
                                 jar_cookie("b=1", "https://h.example.test/")};
  EXPECT_TRUE(replace_cookies(jar, list, kNow));
  EXPECT_FALSE(replace_cookies(jar, list, kNow));
  EXPECT_TRUE(replace_cookies(jar, {}, kNow));
  EXPECT_FALSE(replace_cookies(jar, {}, kNow));
}

TEST(CookieJarOps, MatchingAndOrder) {
  CookieJar jar;
  for (auto [text, from] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"id=root; Path=/", "https://h.example.test/"},
           {"id=deep; Path=/x", "https://h.example.test/"},
           {"b=1; Path=/", "https://h.example.test/"},
           {"sec=1; Secure", "https://h.example.test/"},
           {"dom=1; Domain=example.test", "https://h.example.test/"},
           {"other=1", "https://other.example.test/"},
       }) {
    insert_cookie(jar, jar_cookie(text, from), kNow);
  }
  // Longest path first; equal lengths in jar order (domain, path, name).
  EXPECT_EQ(names_for(jar, "https://h.example.test/x/y"),
            (std::vector<std::string>{"id=deep", "dom=1", "b=1", "id=root", "sec=1"}));
  // A secure cookie stays off plain http.
  EXPECT_EQ(names_for(jar, "http://h.example.test/"), (std::vector<std::string>{"dom=1", "b=1", "id=root"}));
  EXPECT_EQ(names_for(jar, "https://b.example.test/"), (std::vector<std::string>{"dom=1"}));
  EXPECT_EQ(names_for(jar, "https://notexample.test/"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavik
