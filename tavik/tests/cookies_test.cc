#include <gtest/gtest.h>

#include "tavik/transport/http/req.h"

namespace tavik {
namespace {

struct CookieCase {
  std::string_view name;
  std::vector<std::string> caller_headers;  // values of "cookie" headers
  std::vector<CookiePair> jar;
  std::optional<std::string> want;  // the merged header; none: no header
};

void PrintTo(const CookieCase& c, std::ostream* os) { *os << c.name; }

class MergeJarCookies : public testing::TestWithParam<CookieCase> {};

TEST_P(MergeJarCookies, Merges) {
  const CookieCase& c = GetParam();
  HttpReq req = new_request(Method::Get, "/");
  req.headers.push_back({"x-before", "1"});
  for (std::size_t i = 0; i < c.caller_headers.size(); ++i) {
    req.headers.push_back({i % 2 == 0 ? "cookie" : "Cookie", c.caller_headers[i]});
    req.headers.push_back({"x-between", std::to_string(i)});
  }
  req = merge_jar_cookies(std::move(req), c.jar, {"session-id"});
  std::vector<Header> want{{"x-before", "1"}};
  for (std::size_t i = 0; i < c.caller_headers.size(); ++i) want.push_back({"x-between", std::to_string(i)});
  if (c.want) want.push_back({"cookie", *c.want});
  EXPECT_EQ(req.headers, want);
}

INSTANTIATE_TEST_SUITE_P(
    All, MergeJarCookies,
    testing::Values(
        CookieCase{"JarOnly", {}, {{"a", "1"}, {"b", "2"}}, "a=1; b=2"},
        CookieCase{
            "AuthoritativeNameDropped", {"x=1; SESSION-ID=evil"}, {{"session-id", "good"}}, "session-id=good; x=1"},
        CookieCase{"CallerOverridesJarAndMovesBehind", {"a=9"}, {{"a", "1"}, {"b", "2"}}, "b=2; a=9"},
        CookieCase{"LastCallerCookieWins", {"a=1; a=2"}, {}, "a=2"},
        CookieCase{"CaseMattersForOrdinaryNames", {"A=1"}, {{"a", "2"}}, "a=2; A=1"},
        CookieCase{"PiecesWithoutNames", {"flag; =v"}, {{"a", "1"}}, "a=1; flag; =v"},
        CookieCase{"EmptyNameNeverMatches", {"=v; =w"}, {}, "=v; =w"},
        CookieCase{"TwoHeadersInOrder", {"a=1", "b=2"}, {}, "a=1; b=2"},
        CookieCase{"BlankPiecesDisappear", {";; a=1 ;", " ; "}, {}, "a=1"},
        CookieCase{"UnicodeSpacesTrimmed",
                   {"\xc2\xa0"
                    "a=1\xe3\x80\x80"},
                   {},
                   "a=1"},
        CookieCase{"NameTrimmedBeforeEquals", {" a =9"}, {{"a", "1"}}, "a =9"},
        CookieCase{"NothingAtAll", {"", " ;"}, {}, std::nullopt}, CookieCase{"NoCookies", {}, {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik
