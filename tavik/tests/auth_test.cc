#include "tavik/common/auth.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tavik {
namespace {

namespace json = base::json;

struct ReadCase {
  std::string_view name;
  std::string_view input;
  std::string_view want_json;   // the value read, written back; empty: fails
  std::string_view want_error;  // the reader's text with its position
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadAuth : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadAuth, Reads) {
  const ReadCase& c = GetParam();
  auto got = json::from_json<Auth>(c.input);
  if (c.want_json.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want_error);
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(json::to_json(*got), c.want_json);
  }
}

constexpr std::string_view kInternal =
    R"({"Internal":{"user_id":"u1","uid":"s1","tok":{"Access":{"acc_tok":"A","ref_tok":"R","scopes":["a","b"]}}}})";

INSTANTIATE_TEST_SUITE_P(
    All, ReadAuth,
    testing::Values(
        ReadCase{"BareNone", R"(  "None")", R"("None")", ""},
        ReadCase{"NoneObjectWithNull", R"({"None":null})", R"("None")", ""},
        ReadCase{"NoneObjectWithEmptyObject", R"({"None":{}})", "",
                 "invalid type: map, expected unit at line 1 column 8"},
        ReadCase{"BareInternal", R"("Internal")", "",
                 "invalid type: unit variant, expected struct variant at line 1 column 10"},
        ReadCase{"UnknownBareName", R"("Guest")", "",
                 "unknown variant `Guest`, expected one of `None`, `External`, `Internal`, `Anonymous` at line 1 "
                 "column 7"},
        ReadCase{"Internal", kInternal, kInternal, ""},
        ReadCase{"External", R"({"External":{"user_id":"u","uid":"s"}})", R"({"External":{"user_id":"u","uid":"s"}})",
                 ""},
        ReadCase{"AnonymousWithRefreshOnly", R"({"Anonymous":{"uid":"s","tok":{"Refresh":{"ref_tok":"R"}}}})",
                 R"({"Anonymous":{"uid":"s","tok":{"Refresh":{"ref_tok":"R"}}}})", ""},
        ReadCase{"ArrayFormOfRecord", R"({"External":["u","s"]})", R"({"External":{"user_id":"u","uid":"s"}})", ""},
        ReadCase{"ShortArrayForm", R"({"Anonymous":{"uid":"s","tok":{"Access":["A","R"]}}})", "",
                 "invalid length 2, expected struct variant Tokens::Access with 3 elements at line 1 column 49"},
        ReadCase{"TwoVariantKeys", R"({"External":{"user_id":"u","uid":"s"},"None":null})", "",
                 "expected value at line 1 column 37"},
        ReadCase{"EndBeforeClosingBrace", R"({"External":{"user_id":"u","uid":"s"})", "",
                 "EOF while parsing an object at line 1 column 37"},
        ReadCase{"TokAsBareAccess", R"({"Anonymous":{"uid":"s","tok":"Access"}})", "",
                 "invalid type: unit variant, expected struct variant at line 1 column 38"},
        ReadCase{"TokUnknownVariant", R"({"Anonymous":{"uid":"s","tok":{"Bearer":{}}}})", "",
                 "unknown variant `Bearer`, expected `Refresh` or `Access` at line 1 column 39"},
        ReadCase{"AccessWithoutScopes", R"({"Anonymous":{"uid":"s","tok":{"Access":{"acc_tok":"A","ref_tok":"R"}}}})",
                 "", "missing field `scopes` at line 1 column 69"},
        ReadCase{"EmptyScopes", R"({"Anonymous":{"uid":"s","tok":{"Access":{"acc_tok":"A","ref_tok":"R","scopes":[]}}}})",
                 R"({"Anonymous":{"uid":"s","tok":{"Access":{"acc_tok":"A","ref_tok":"R","scopes":[]}}}})", ""},
        ReadCase{"RepeatedScopesCollapseAndSort",
                 R"({"Anonymous":{"uid":"s","tok":{"Access":{"acc_tok":"A","ref_tok":"R","scopes":["b","a","b"]}}}})",
                 R"({"Anonymous":{"uid":"s","tok":{"Access":{"acc_tok":"A","ref_tok":"R","scopes":["a","b"]}}}})", ""},
        ReadCase{"ExtraKeysSkipped", R"({"External":{"note":[1,{"x":2}],"user_id":"u","uid":"s"}})",
                 R"({"External":{"user_id":"u","uid":"s"}})", ""},
        ReadCase{"DuplicateField", R"({"External":{"uid":"a","uid":"b","user_id":"u"}})", "",
                 "duplicate field `uid` at line 1 column 28"},
        ReadCase{"MissingField", R"({"External":{"uid":"s"}})", "", "missing field `user_id` at line 1 column 23"},
        ReadCase{"NumberForUid", R"({"External":{"user_id":"u","uid":5}})", "",
                 "invalid type: integer `5`, expected a string at line 1 column 34"},
        ReadCase{"Number", "5", "", "expected value at line 1 column 1"},
        ReadCase{"Array", "[]", "", "expected value at line 1 column 1"},
        ReadCase{"NullWhereRequired", "null", "", "expected value at line 1 column 1"},
        ReadCase{"EmptyText", "", "", "EOF while parsing a value at line 1 column 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AuthJson, OptionalAuthIsNullWhenAbsent) {
  std::optional<Auth> none;
  EXPECT_EQ(json::to_json(none), "null");
  auto back = json::from_json<std::optional<Auth>>("null");
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->has_value());
  EXPECT_EQ(json::to_json(Auth::none()), R"("None")");
}

TEST(AuthJson, WritesEscapedStringsAndReadsBackEqual) {
  Auth a = Auth::internal("u\"1", "s\\1", Tokens::access("a\nb", "r\"", {"z", "a"}));
  std::string text = json::to_json(a);
  EXPECT_EQ(text,
            R"({"Internal":{"user_id":"u\"1","uid":"s\\1","tok":{"Access":{"acc_tok":"a\nb","ref_tok":"r\"","scopes":["a","z"]}}}})");
  auto back = json::from_json<Auth>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, a);
  EXPECT_FALSE(auths_differ(*back, a));
}

TEST(AuthDebug, NeverShowsTokens) {
  struct Case {
    Auth auth;
    std::string want;
  };
  const Case cases[] = {
      {Auth::none(), "Auth::None"},
      {Auth::external("u", "s"), R"(External { user_id: "u", uid: "s" })"},
      {Auth::internal("u", "s", Tokens::access("SECRET-A", "SECRET-R", {"full"})),
       R"(Internal { user_id: "u", uid: "s", tok: Tokens::Access })"},
      {Auth::anonymous("s", Tokens::refresh("SECRET-R")), R"(Anonymous { uid: "s", tok: Tokens::Refresh })"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.auth.debug(), c.want);
  SessionCredentials creds{"s", "u", TokenText("SECRET-A"), TokenText("SECRET-R"), {"full"}};
  EXPECT_EQ(creds.debug().find("SECRET"), std::string::npos) << creds.debug();
}

TEST(AuthTokens, CopiesAreIndependentValues) {
  Auth a = Auth::internal("u", "s", Tokens::access("A", "R"));
  Auth b = a;
  EXPECT_EQ(a, b);
  EXPECT_NE(a.tokens()->acc_tok()->view().data(), b.tokens()->acc_tok()->view().data());
}

TEST(SessionCredentials, FromAuth) {
  struct Case {
    std::string_view name;
    Auth auth;
    std::optional<SessionCredentials> want;
  };
  const Case cases[] = {
      {"InternalAccess", Auth::internal("u", "s", Tokens::access("A", "R", {"x"})),
       SessionCredentials{"s", "u", TokenText("A"), TokenText("R"), {"x"}}},
      {"AnonymousAccess", Auth::anonymous("s", Tokens::access("A", "R")),
       SessionCredentials{"s", std::nullopt, TokenText("A"), TokenText("R"), {}}},
      {"InternalRefresh", Auth::internal("u", "s", Tokens::refresh("R")), std::nullopt},
      {"AnonymousRefresh", Auth::anonymous("s", Tokens::refresh("R")), std::nullopt},
      {"External", Auth::external("u", "s"), std::nullopt},
      {"None", Auth::none(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(session_credentials_from_auth(c.auth), c.want) << c.name;
}

TEST(SessionCredentials, ReadsAnswers) {
  struct Case {
    std::string_view name;
    std::string_view input;
    bool refresh_form;  // read as the refresh answer (object only)
    std::optional<SessionCredentials> want;
    std::string_view want_error;
  };
  const Case cases[] = {
      {"Full", R"({"Code":1000,"UID":"s","UserID":"u","AccessToken":"A","RefreshToken":"R","Scopes":["b","a"]})",
       false, SessionCredentials{"s", "u", TokenText("A"), TokenText("R"), {"a", "b"}}, ""},
      {"NoUserID", R"({"UID":"s","AccessToken":"A","RefreshToken":"R","Scopes":[]})", false,
       SessionCredentials{"s", std::nullopt, TokenText("A"), TokenText("R"), {}}, ""},
      {"NullUserID", R"({"UID":"s","UserID":null,"AccessToken":"A","RefreshToken":"R","Scopes":[]})", true,
       SessionCredentials{"s", std::nullopt, TokenText("A"), TokenText("R"), {}}, ""},
      {"NoScopes", R"({"UID":"s","AccessToken":"A","RefreshToken":"R"})", false, std::nullopt,
       "missing field `Scopes` at line 1 column 48"},
      {"Duplicate", R"({"UID":"s","UID":"t","AccessToken":"A","RefreshToken":"R","Scopes":[]})", false, std::nullopt,
       "duplicate field `UID` at line 1 column 16"},
      {"ArrayForm", R"(["s",null,"A","R",[]])", false,
       SessionCredentials{"s", std::nullopt, TokenText("A"), TokenText("R"), {}}, ""},
      {"ArrayFormRefused", R"(["s",null,"A","R",[]])", true, std::nullopt,
       "invalid type: sequence, expected struct SessionCredentials at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto got = c.refresh_form ? parse_refresh_credentials(c.input) : parse_session_credentials(c.input);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.want_error) << c.name;
    }
  }
}

TEST(AuthsDiffer, ComparesVariantsIdentifiersAndTokens) {
  struct Case {
    std::string_view name;
    Auth a, b;
    bool differ;
  };
  const Case cases[] = {
      {"BothNone", Auth::none(), Auth::none(), false},
      {"Variants", Auth::none(), Auth::external("u", "s"), true},
      {"ExternalSame", Auth::external("u", "s"), Auth::external("u", "s"), false},
      {"ExternalUid", Auth::external("u", "s"), Auth::external("u", "t"), true},
      {"TokenForms", Auth::anonymous("s", Tokens::refresh("R")), Auth::anonymous("s", Tokens::access("A", "R")), true},
      {"RefreshText", Auth::anonymous("s", Tokens::refresh("R")), Auth::anonymous("s", Tokens::refresh("Q")), true},
      {"Scopes", Auth::internal("u", "s", Tokens::access("A", "R", {"a"})),
       Auth::internal("u", "s", Tokens::access("A", "R", {"b"})), true},
      {"AccessSame", Auth::internal("u", "s", Tokens::access("A", "R", {"a"})),
       Auth::internal("u", "s", Tokens::access("A", "R", {"a"})), false},
  };
  for (const Case& c : cases) EXPECT_EQ(auths_differ(c.a, c.b), c.differ) << c.name;
}

}  // namespace
}  // namespace tavik
