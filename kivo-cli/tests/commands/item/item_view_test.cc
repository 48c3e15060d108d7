#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/common/item_support.h"
#include "commands/item/totp.h"
#include "commands/item/view.h"

namespace kivo::cli {
namespace {

ItemWithAttachments bare_item() {
  ItemWithAttachments v;
  v.item.id = "I1";
  v.item.share_id = "S1";
  v.item.content.title = "Plain";
  v.item.content.content = NoteItem{};
  return v;
}

TEST(ItemViewLayout, Human) {
  ItemWithAttachments bare = bare_item();
  EXPECT_EQ(format_item_view(bare).view(),
            "- Title: Plain\n- ID: I1\n- ShareID: S1\n- Item ID: I1\n- Last used: Never\n------\n");

  ItemWithAttachments full = bare_item();
  full.item.content.note = "n";
  full.item.last_use_time = civil_from_unix_seconds(1709285400);
  LoginItem login;
  login.password = "pw";
  full.item.content.content = login;
  ItemAttachment a;
  a.id = "F1";
  a.size = 1536;
  a.content = {"a.txt", "text/plain"};
  full.attachments = {a, a};
  full.attachments[1].id = "F2";
  full.attachments[1].size = 10;
  EXPECT_EQ(format_item_view(full).view(),
            "- Title: Plain\n- ID: I1\n- ShareID: S1\n- Item ID: I1\n- Last used: 2024-03-01T09:30:00Z\n- Note: n\n"
            "------\n\n - Password: pw\n------\n- Attachments:\n"
            "--- Attachment name: a.txt\n--- Attachment size: 1.50 KB\n--- Attachment type: text/plain\n"
            "--- Attachment ID: F1\n\n"
            "--- Attachment name: a.txt\n--- Attachment size: 10 B\n--- Attachment type: text/plain\n"
            "--- Attachment ID: F2\n\n");
}

TEST(ViewPolicy, SecondShareFlagHidesContents) {
  struct Case {
    std::vector<std::uint8_t> flags;
    bool hidden;
  };
  for (const Case& c : {Case{{}, false}, Case{{0}, false}, Case{{1}, true}, Case{{0, 1}, true}}) {
    Share share;
    share.flags = c.flags;
    EXPECT_EQ(share_restricts_viewing(share), c.hidden) << c.flags.size();
  }
}

ItemExtraField totp(std::string name, std::string value) {
  return {std::move(name), ExtraFieldContent::make_totp(std::move(value))};
}

TEST(TotpCodes, CollectsEveryEntryOrTheNamedOne) {
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  ItemData login_item;
  LoginItem login;
  login.totp_uri = secret;
  login.password = "pw";
  login_item.content = login;
  ItemData note;
  note.content = NoteItem{};
  note.extra_fields = {totp("a", "not base32 !"), totp("a", secret), totp("empty", ""), totp("bad", "http://x")};

  std::string warnings;
  auto both = collect_totp_codes(login_item, std::nullopt, 59, warnings);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ(both->at("totp").view(), "287082");
  EXPECT_EQ(both->at("totp_uri").view(), "287082");
  EXPECT_EQ(warnings, "");

  // The later field of a name wins; an empty value is skipped silently.
  auto extra = collect_totp_codes(note, std::nullopt, 59, warnings);
  ASSERT_TRUE(extra);
  ASSERT_EQ(extra->size(), 1u);
  EXPECT_EQ(extra->at("a").view(), "287082");
  EXPECT_NE(warnings.find("Warning: Failed to generate TOTP for field 'bad': Failed to parse TOTP content."),
            std::string::npos)
      << warnings;

  auto named = collect_totp_codes(login_item, "TOTP", 59, warnings);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->at("TOTP").view(), "287082");
  struct Failure {
    const ItemData* item;
    std::optional<std::string> field;
    std::string want;
  };
  ItemData bad_only;
  bad_only.content = NoteItem{};
  bad_only.extra_fields = {totp("bad", "http://x")};
  for (const Failure& f : {Failure{&login_item, "password", "Field 'password' is not a TOTP field"},
                           Failure{&login_item, "nope", "Field does not exist: nope"},
                           Failure{&bad_only, std::nullopt, "No TOTP fields found in this item"},
                           Failure{&note, "bad", "Failed to parse TOTP content. Please ensure the field contains "
                                                 "a valid TOTP URI or base32 secret"}}) {
    std::string w;
    auto got = collect_totp_codes(*f.item, f.field, 59, w);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), f.want);
  }

  TotpCodes one;
  one.insert_or_assign("totp", base::SecretString("123456"));
  EXPECT_EQ(format_totp_codes(one, false)->view(), "totp: 123456\n");
  EXPECT_EQ(format_totp_codes(one, true)->view(), "{\n  \"totp\": \"123456\"\n}\n");
}

}  // namespace
}  // namespace kivo::cli
