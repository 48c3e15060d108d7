/*
 * Checks how a field of an item is found by name and how a TOTP code is computed from a field's
 * content. The builders make small items whose values differ, so the value found tells which entry
 * matched. The same matching rules are run through a single look-up and through an index built
 * once and asked many times. Codes are checked at fixed times, where the right answer is known.
 */
#include "commands/common/item_field.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kivo::cli {
namespace {

using K = ItemFieldKind;

ItemExtraField text_field(std::string name, std::string value) {
  return {std::move(name), ExtraFieldContent::make_text(std::move(value))};
}

// The item offers the login's own entries plus one extra field, "Pin"; it has no sections.
ItemData login_with_section() {
  LoginItem login;
  login.username = "alice";
  login.password = "login-pw";
  login.totp_uri = "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV";
  ItemData d;
  d.title = "Mail";
  d.content = login;
  d.extra_fields = {text_field("Pin", "1234")};
  return d;
}

// A section's fields are looked up as section name, dot, field name, as in "Server.Password".
// "Password", "Host" and "Login" each occur once, so a last part alone names one field.
ItemData custom_with_sections() {
  CustomItem custom;
  custom.sections = {{"Server", {text_field("Password", "server-pw"), text_field("Host", "db")}},
                     {"Access", {text_field("Login", "root")}}};
  ItemData d;
  d.title = "Box";
  d.content = custom;
  return d;
}

// Both members have values, so a miss on "floor" shows that it has no entry, not that an empty
// value was skipped.
ItemData identity() {
  IdentityItem id;
  id.zip_or_postal_code = "12345";
  id.floor = "3";
  ItemData d;
  d.content = Indirect<IdentityItem>(id);
  return d;
}

TEST(FindItemField, MatchesCaseInsensitivelyWholeNameFirstThenLastPart) {
  struct Case {
    const char* name;
    ItemData item;
    std::string request;
    std::optional<std::pair<K, std::string>> want;
  };
  // Now two entries match "password" by whole name, so the order of the list decides between them.
  ItemData shadowed = login_with_section();
  shadowed.extra_fields.push_back(text_field("password", "extra-pw"));
  ItemData unicode = login_with_section();
  // Folding ASCII letters alone would leave "Ä" different from "ä" and this field would not be
  // found.
  unicode.extra_fields.push_back(text_field("ÄPFEL", "apples"));
  // A TOTP field comes back as its stored URI with the kind Totp, not as a code. A section name by
  // itself matches nothing, because the parts compared are the whole name and what follows the
  // dot: "LOGIN" finds "Access.Login", but "server" does not find "Server.Password".
  const std::vector<Case> cases = {
      {"Lower", login_with_section(), "password", std::pair{K::Text, "login-pw"}},
      {"Mixed", login_with_section(), "Password", std::pair{K::Text, "login-pw"}},
      {"Upper", login_with_section(), "PASSWORD", std::pair{K::Text, "login-pw"}},
      {"NotTrimmed", login_with_section(), " password", std::nullopt},
      {"Title", login_with_section(), "TITLE", std::pair{K::Text, "Mail"}},
      {"TotpAlias", login_with_section(), "totp_uri", std::pair{K::Totp, "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV"}},
      // Extra fields come before the kind's own entries.
      {"ExtraFieldFirst", shadowed, "password", std::pair{K::Text, "extra-pw"}},
      {"FullUnicodeLowerCase", unicode, "äpfel", std::pair{K::Text, "apples"}},
      {"SectionByWholeName", custom_with_sections(), "server.password", std::pair{K::Text, "server-pw"}},
      {"SectionByLastPart", custom_with_sections(), "LOGIN", std::pair{K::Text, "root"}},
      {"SectionPrefixAlone", custom_with_sections(), "server", std::nullopt},
      {"ZipAlias", identity(), "postal_code", std::pair{K::Text, "12345"}},
      {"FloorHasNoEntry", identity(), "floor", std::nullopt},
      {"Unknown", login_with_section(), "nope", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = find_item_field(c.item, c.request);
    if (!c.want) {
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, c.want->first);
    EXPECT_EQ(found->value.view(), c.want->second);
  }
}

TEST(FindItemField, WholeNameWinsOverAnEarlierLastPart) {
  // The extra field comes first in the list, but only by its last part;
  // the login's own "username" matches whole.
  ItemData d = login_with_section();
  // One pass that took either kind of match would stop at this field and return "early" for
  // "username". The whole list must be searched for a whole name before last parts are considered.
  d.extra_fields = {text_field("Old.username", "early")};
  auto found = find_item_field(d, "username");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->value.view(), "alice");
  auto dotted = find_item_field(d, "old.USERNAME");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->value.view(), "early");
}

TEST(ItemFieldIndex, AnswersEveryLookUpOfOneItemWithItsOwnCopy) {
  // One index serves a name again, in another case, and by whole name and
  // last part alike: a look-up must not use the value up.
  ItemData d = custom_with_sections();
  // A custom item has no "username" of its own, so here the last part of "Old.username" does
  // answer that name.
  d.extra_fields = {text_field("Old.username", "early"), text_field("Token", "t-1")};
  // Built once and const; each look-up below goes to this same index.
  const ItemFieldIndex index(d);
  // "token" and "password" are asked again after other names, which would fail if an answer moved
  // the value out of the index.
  const std::vector<std::pair<std::string, std::optional<std::string>>> lookups = {
      {"token", "t-1"},          {"TOKEN", "t-1"},        {"password", "server-pw"}, {"server.password", "server-pw"},
      {"password", "server-pw"}, {"username", "early"},   {"old.username", "early"}, {"nope", std::nullopt},
      {"title", "Box"},          {"token", "t-1"},
  };
  for (const auto& [name, want] : lookups) {
    SCOPED_TRACE(name);
    auto found = index.find(name);
    ASSERT_EQ(found.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(found->value.view(), *want);
    }
    // The index matches as a single look-up does.
    auto single = find_item_field(d, name);
    ASSERT_EQ(single.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(single->kind, found->kind);
    }
  }
}

TEST(TotpCode, AtAFixedTime) {
  struct Case {
    const char* name;
    std::string content;
    std::uint64_t now;
    std::string want;        // the code, or the error's message
    std::string want_cause;  // for errors
  };
  // RFC 6238 vectors (SHA1, key "12345678901234567890" in base32).
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  // The time is divided into steps of 30 seconds by default, so 59 falls in step 1. With a period
  // of 60, 119 also falls in step 1 and gives the same eight digits, 94287082. The default six
  // digits are the last six of those, 287082. Codes are text, so a leading zero as in 081804 is
  // kept.
  const std::vector<Case> cases = {
      {"BareSecret", secret, 59, "287082", ""},
      {"LeadingZeroKept", secret, 1111111109, "081804", ""},
      {"UriWithEightDigits", "otpauth://totp/a?secret=" + secret + "&digits=8", 59, "94287082", ""},
      {"UriWithPeriod", "otpauth://totp/a?secret=" + secret + "&period=60&digits=8", 119, "94287082", ""},
      {"NotTotp", "http://a?secret=" + secret, 59,
       "Failed to parse TOTP content. Please ensure the field contains a valid TOTP URI or base32 secret",
       "InvalidScheme(\"http\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto code = generate_totp_code_at(c.content, c.now);
    if (c.want_cause.empty()) {
      ASSERT_TRUE(code) << code.error().message();
      EXPECT_EQ(code->view(), c.want);
      continue;
    }
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().message(), c.want);
    // Has to be an ASSERT, as the next line reads through the pointer.
    ASSERT_NE(code.error().cause(), nullptr);
    EXPECT_EQ(code.error().cause()->message(), c.want_cause);
  }
  // This call uses the current time, so the code itself can't be predicted and just its default
  // length is checked.
  auto now = generate_totp_code(secret);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->view().size(), 6u);
}

}  // namespace
}  // namespace kivo::cli
