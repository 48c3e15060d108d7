#include "commands/common/secret_ref.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/error_text.h"

namespace kivo::cli {
namespace {

// The square brackets belong to the message; {} marks where the quoted input goes.
constexpr const char* kGeneral = "Invalid reference format. Expected: kivo://SHARE_ID/ITEM_ID[/FIELD], got: [{}]";

std::string with(std::string_view pattern, std::string_view input) {
  std::string out(pattern);
  out.replace(out.find("{}"), 2, input);
  return out;
}
std::string general(std::string_view input) { return with(kGeneral, input); }
// This error wins over the authority check: kivo:/S/ gets this text, while kivo:/S/I/password gets
// the general one. The input is quoted after trimming.
std::string trailing(std::string_view input) {
  return with("Invalid reference format: trailing slash not allowed. Expected: kivo://SHARE_ID/ITEM_ID[/FIELD], got: [{}]",
              input);
}
std::string no_segments(std::string_view input) {
  return with("Cannot extract segments. Invalid reference format. Expected: kivo://SHARE_ID/ITEM_ID[/FIELD], got: [{}]",
              input);
}
std::string no_item(std::string_view input) {
  return with(
      "Cannot extract item segment. Invalid reference format. Expected: kivo://SHARE_ID/ITEM_ID[/FIELD], got: [{}]",
      input);
}

// Expected values after percent-decoding. Splitting comes before decoding, so x%2Fy is one piece
// that reads x/y. A field of several pieces keeps its slashes, as in section/name.
struct Parsed {
  std::string share_id, item_id;
  std::optional<std::string> field;
  // Nothing when there is no totp pair, and also when the first one has an empty value, even if
  // totp=uri follows it.
  std::optional<TotpOutput> totp;
};

// Either want is set and error stays empty, or want is empty and error holds the full text.
struct Case {
  std::string name;
  std::string input;
  std::optional<Parsed> want;
  std::string error;  // the error with its causes, ": " between them
};

// Rows with two faults settle the order of the checks: a share that is not UTF-8 is reported
// before missing segments, and a bad item before a bad totp value. The UTF-8 messages count bytes
// of the decoded text: a%C3 decodes to "a" and a lone lead byte, so the fault starts at index 1.
std::vector<Case> cases() {
  return {
      {"plain", "kivo://S/I/password", Parsed{"S", "I", "password", {}}, ""},
      {"trimmed", " \t kivo://S/I/password \n", Parsed{"S", "I", "password", {}}, ""},
      {"unicode white space trimmed", "\u00a0kivo://S/I/password\u3000", Parsed{"S", "I", "password", {}}, ""},
      {"no field", "kivo://S/I", Parsed{"S", "I", {}, {}}, ""},
      {"empty pieces skipped", "kivo://S/I//password", Parsed{"S", "I", "password", {}}, ""},
      {"section field", "kivo://S/I/section/name", Parsed{"S", "I", "section/name", {}}, ""},
      {"spaces and accents written plainly", "kivo://Personal/Bank login/pass word",
       Parsed{"Personal", "Bank login", "pass word", {}}, ""},
      {"accent in the vault name", "kivo://Caf\u00e9/I/f", Parsed{"Caf\u00e9", "I", "f", {}}, ""},
      {"percent-encoded slash stays in its piece", "kivo://a%2Fb/x%2Fy/f%2Fg", Parsed{"a/b", "x/y", "f/g", {}}, ""},
      {"plus stays", "kivo://a+b/c+d/e+f", Parsed{"a+b", "c+d", "e+f", {}}, ""},
      {"escaped specials", "kivo://a%3Fb/c%23d/e%25f", Parsed{"a?b", "c#d", "e%f", {}}, ""},
      {"fragment ignored", "kivo://S/I/password#x", Parsed{"S", "I", "password", {}}, ""},
      {"user information and port ignored", "kivo://user:pw@S:8080/I/f", Parsed{"S", "I", "f", {}}, ""},
      {"totp uri", "kivo://S/I/totp?totp=uri", Parsed{"S", "I", "totp", TotpOutput::Uri}, ""},
      {"totp code", "kivo://S/I/totp?totp=code", Parsed{"S", "I", "totp", TotpOutput::Code}, ""},
      {"empty totp value", "kivo://S/I/totp?totp=", Parsed{"S", "I", "totp", {}}, ""},
      {"other pair", "kivo://S/I/totp?other=1", Parsed{"S", "I", "totp", {}}, ""},
      {"pairs without equals skipped", "kivo://S/I/totp?flag&totp=uri", Parsed{"S", "I", "totp", TotpOutput::Uri}, ""},
      {"first totp pair wins", "kivo://S/I/totp?totp=code&totp=uri", Parsed{"S", "I", "totp", TotpOutput::Code}, ""},
      {"first totp pair wins even when empty", "kivo://S/I/totp?totp=&totp=uri", Parsed{"S", "I", "totp", {}}, ""},
      {"totp on a reference without field", "kivo://S/I?totp=uri", Parsed{"S", "I", {}, TotpOutput::Uri}, ""},

      {"upper-case scheme", "KIVO://S/I/password", {}, general("KIVO://S/I/password")},
      {"mixed-case scheme", "Kivo://S/I/password", {}, general("Kivo://S/I/password")},
      {"other scheme", "https://S/I/password", {}, general("https://S/I/password")},
      {"no scheme", "S/I/password", {}, general("S/I/password")},
      {"one slash", "kivo:/S/I/password", {}, general("kivo:/S/I/password")},
      {"no slash", "kivo:S/I/password", {}, general("kivo:S/I/password")},
      {"empty host", "kivo:///I/password", {}, general("kivo:///I/password")},
      {"tab inside", "kivo://S/I\t/password", {}, general("kivo://S/I\t/password")},
      {"line break inside", "kivo://S/I\n/password", {}, general("kivo://S/I\n/password")},
      {"port of letters", "kivo://a:b/c/d", {}, general("kivo://a:b/c/d")},
      {"bad percent triplet", "kivo://S/I/%zz", {}, general("kivo://S/I/%zz")},
      {"brace not allowed", "kivo://S/I/{x}", {}, general("kivo://S/I/{x}")},
      {"empty", "", {}, general("")},

      {"trailing slash after item", "kivo://S/I/", {}, trailing("kivo://S/I/")},
      {"trailing slash after share", "kivo://S/", {}, trailing("kivo://S/")},
      {"trailing slash before the authority check", "kivo:/S/", {}, trailing("kivo:/S/")},
      {"trailing slash quoted trimmed", "  kivo://S/I/  ", {}, trailing("kivo://S/I/")},
      {"nothing after share", "kivo://S", {}, no_segments("kivo://S")},
      {"only a query after share", "kivo://S?totp=code", {}, no_segments("kivo://S?totp=code")},
      {"only a fragment after share", "kivo://S#f", {}, no_segments("kivo://S#f")},
      {"empty item", "kivo://S//password", {}, no_item("kivo://S//password")},
      {"share not UTF-8", "kivo://%FF/I/password", {},
       "Failed to URL-decode share_id: %FF: invalid utf-8 sequence of 1 bytes from index 0"},
      {"share not UTF-8 quoted encoded", "kivo://a%C3/I/password", {},
       "Failed to URL-decode share_id: a%C3: incomplete utf-8 byte sequence from index 1"},
      {"item not UTF-8", "kivo://S/%FF/password", {}, "item_id contains non-UTF-8 characters in: kivo://S/%FF/password"},
      {"field not UTF-8", "kivo://S/I/ok/%C0%AF", {}, "field segment contains non-UTF-8 characters"},
      {"totp other case", "kivo://S/I/totp?totp=Code", {},
       "Unknown totp output format 'Code'. Expected 'uri' or 'code', in: kivo://S/I/totp?totp=Code"},
      {"totp value not decoded", "kivo://S/I/totp?totp=%63ode", {},
       "Unknown totp output format '%63ode'. Expected 'uri' or 'code', in: kivo://S/I/totp?totp=%63ode"},
      {"share checked before the segments", "kivo://%FF", {},
       "Failed to URL-decode share_id: %FF: invalid utf-8 sequence of 1 bytes from index 0"},
      {"item checked before the totp value", "kivo://S/%FF/f?totp=x", {},
       "item_id contains non-UTF-8 characters in: kivo://S/%FF/f?totp=x"},
  };
}

TEST(SecretReferenceGrammar, ParsesOrGivesTheExactMessage) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto got = parse_reference_uri(c.input);
    if (c.want) {
      // A fatal check ends the whole test, so the rows after a failing one do not run; the trace
      // names the row that stopped it.
      ASSERT_TRUE(got) << base::format_with_causes(got.error());
      EXPECT_EQ(got->share_id, c.want->share_id);
      EXPECT_EQ(got->item_id, c.want->item_id);
      EXPECT_EQ(got->field, c.want->field);
      EXPECT_EQ(got->totp, c.want->totp);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(base::format_with_causes(got.error()), c.error);
    }
  }
}

TEST(SecretReferenceGrammar, SecretReferencesNeedAField) {
  // The message quotes the input untrimmed, hence the extra spaces around it in the expected text,
  // although the parser itself accepts them.
  auto bare = parse_secret_reference("  kivo://S/I ");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(),
            "Secret reference requires a field name. Expected: kivo://SHARE_ID/ITEM_ID/FIELD_NAME, got:   kivo://S/I ");
  // A totp output does not stand in for the missing field.
  auto totp_only = parse_secret_reference("kivo://S/I?totp=code");
  ASSERT_FALSE(totp_only);
  // With start position 0, rfind can match only at the front, so this is a prefix test.
  EXPECT_EQ(totp_only.error().message().rfind("Secret reference requires a field name.", 0), 0u);
  // A grammar failure comes first.
  EXPECT_EQ(parse_secret_reference("kivo://S/").error().message(), trailing("kivo://S/"));
  auto full = parse_secret_reference("kivo://S/I/f?totp=uri");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->field, "f");
}

TEST(SecretReferenceGrammar, NamesAndEquality) {
  auto plain = *parse_reference_uri("kivo://Personal/Bank/password");
  // Four parts are joined by colons; without a totp output the last part is empty, which leaves
  // the closing colon.
  EXPECT_EQ(reference_name(plain), "Personal:Bank:password:");
  EXPECT_EQ(reference_name(*parse_reference_uri("kivo://S/I/totp?totp=code")), "S:I:totp:code");
  EXPECT_EQ(reference_name(*parse_reference_uri("kivo://S/I/totp?totp=uri")), "S:I:totp:uri");

  // Both names read "a:b:c:f:", because a colon inside a piece is not escaped in the name. A name
  // therefore cannot identify a reference; only comparing the references tells share "a:b" with
  // item "c" from share "a" with item "b:c".
  auto colon_vault = *parse_reference_uri("kivo://a%3Ab/c/f");
  auto colon_item = *parse_reference_uri("kivo://a/b:c/f");
  EXPECT_EQ(reference_name(colon_vault), reference_name(colon_item));
  EXPECT_FALSE(colon_vault == colon_item);
  EXPECT_FALSE(*parse_reference_uri("kivo://S/I/f") == *parse_reference_uri("kivo://S/I/f?totp=code"));
  // The fragment, the outer space and the doubled slash leave no trace in the parsed value, so
  // they do not count in a comparison, while the totp output does.
  EXPECT_TRUE(*parse_reference_uri("kivo://S/I/f#a") == *parse_reference_uri(" kivo://S/I//f"));
}

}  // namespace
}  // namespace kivo::cli
