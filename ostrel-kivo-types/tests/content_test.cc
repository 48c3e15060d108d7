#include "ostrel/kivo_types/content.h"

#include <gtest/gtest.h>

#include "ostrel/kivo_types/item_proto.h"
#include "test_util.h"

namespace ostrel::kivo_types {
namespace {

using testing::hex;
using testing::to_hex;

TEST(VaultContent, EncodesWithDisplayAlwaysPresent) {
  auto r = new_vault_content_record("a", "", 0, 0);
  ASSERT_TRUE(r);
  auto bytes = encode_vault_content(*r);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(to_hex(*bytes), "0A 01 61 1A 00");
  auto full = encode_vault_content({"v", "Vault created from Kivo CLI", 31, 11});
  ASSERT_TRUE(full);
  EXPECT_EQ(to_hex(full->span().subspan(0, 5)), "0A 01 76 12 1B");
  EXPECT_EQ(to_hex(full->span().subspan(full->size() - 6)), "1A 04 08 1F 10 0B");
}

struct VaultDecodeCase {
  const char* name;
  const char* input;
  VaultContentRecord want;
};

void PrintTo(const VaultDecodeCase& c, std::ostream* os) { *os << c.name; }

const VaultDecodeCase kVaultDecodes[] = {
    {"WithEmptyDisplay", "0A 01 61 1A 00", {"a", "", 0, 0}},
    {"WithoutDisplay", "0A 01 61", {"a", "", 0, 0}},
    {"Empty", "", {"", "", 0, 0}},
    {"ChoicesAtTheTop", "0A 01 61 1A 04 08 1F 10 0B", {"a", "", 31, 11}},
    {"FirstOutOfRange", "1A 02 08 28", {"", "", 0, 0}},
    {"FirstNegative", "1A 0B 08 FF FF FF FF FF FF FF FF FF 01", {"", "", 0, 0}},
    {"SecondOutOfRange", "1A 04 08 05 10 0C", {"", "", 5, 0}},
    {"SecondDisplayReplacesFirst", "1A 02 08 05 1A 02 10 03", {"", "", 0, 3}},
    {"UnknownFieldsDropped", "0A 01 61 90 03 07 1A 04 18 01 22 00", {"a", "", 0, 0}},
    {"RepeatedNameKeepsLast", "0A 01 61 0A 01 62 12 01 64", {"b", "d", 0, 0}},
};

class VaultDecode : public ::testing::TestWithParam<VaultDecodeCase> {};

TEST_P(VaultDecode, ReadsTheRecord) {
  auto r = decode_vault_content(hex(GetParam().input));
  ASSERT_TRUE(r) << r.error().message() << ": " << (r.error().cause() ? r.error().cause()->message() : "");
  EXPECT_EQ(*r, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(All, VaultDecode, ::testing::ValuesIn(kVaultDecodes),
                         [](const auto& i) { return std::string(i.param.name); });

struct DecodeErrorCase {
  const char* name;
  const char* input;
  const char* cause;
};

void PrintTo(const DecodeErrorCase& c, std::ostream* os) { *os << c.name; }

const DecodeErrorCase kVaultErrors[] = {
    {"FirstAbove32Bits", "1A 06 08 FF FF FF FF 0F", "Value too large for i32: 4294967295"},
    {"InvalidUtf8Name", "0A 02 C3 28", "Invalid UTF-8 sequence"},
    {"CutName", "0A 05 61", "Unexpected EOF"},
    {"DisplayBeyondInput", "1A 05 08 01", "New limit must not be greater than current limit"},
    {"EndGroup", "0C", "Unexpected wire type"},
    {"FieldZero", "00", "Incorrect tag"},
};

class VaultDecodeErrors : public ::testing::TestWithParam<DecodeErrorCase> {};

TEST_P(VaultDecodeErrors, FailUnderTheDecoderText) {
  auto r = decode_vault_content(hex(GetParam().input));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Error decoding Vault from proto");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), GetParam().cause);
}

INSTANTIATE_TEST_SUITE_P(All, VaultDecodeErrors, ::testing::ValuesIn(kVaultErrors),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Constructors, RefuseEmptyNames) {
  auto v = new_vault_content_record("", "d", 0, 0);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "The vault name cannot be empty.");
  auto f = new_folder_content_record("");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "The folder name cannot be empty.");
  auto clamped = new_vault_content_record("n", "", 40, 12);
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->first_choice, 0);
  EXPECT_EQ(clamped->second_choice, 0);
}

TEST(FolderContent, EncodesAndDecodes) {
  auto bytes = encode_folder_content({"f"});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(to_hex(*bytes), "0A 01 66");
  auto back = decode_folder_content(bytes->span());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "f");
  // Field 2 is unknown to a folder and dropped.
  auto other = decode_folder_content(hex("12 01 61"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->name, "");
  EXPECT_EQ(decode_folder_content({})->name, "");
  auto bad = decode_folder_content(hex("0A 01 C3"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Error decoding Folder from proto");
  EXPECT_EQ(bad.error().cause()->message(), "Invalid UTF-8 sequence");
}

TEST(FileMetadata, EncodesAndDecodes) {
  auto bytes = encode_file_metadata({"a.txt", "text/plain"});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(to_hex(*bytes), "0A 05 61 2E 74 78 74 12 0A 74 65 78 74 2F 70 6C 61 69 6E");
  auto twice = decode_file_metadata(hex("12 01 61 12 01 62"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->mime_type, "b");
  auto empty = decode_file_metadata({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (FileMetadataRecord{"", ""}));
  auto bad = decode_file_metadata(hex("12 05 61"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Error decoding FileMetadata from proto");
  EXPECT_EQ(bad.error().cause()->message(), "Unexpected EOF");
}

TEST(Encoders, RefuseInvalidUtf8UnderTheirTexts) {
  auto v = encode_vault_content({"\xC3\x28", "", 0, 0});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "Error serializing vault to proto");
  EXPECT_EQ(v.error().cause()->message(), "Invalid UTF-8 sequence");
  EXPECT_EQ(encode_folder_content({"\xFF"}).error().message(), "Error serializing folder to proto");
  EXPECT_EQ(encode_file_metadata({"a", "\xFF"}).error().message(), "Error serializing FileMetadata to proto");
}

TEST(ActionPayload, EncodesTheContentMessageWithItsNonEmptyStrings) {
  struct Case {
    const char* name;
    ActionPayloadRecord record;
    const char* want;
  };
  const Case cases[] = {
      {"All", {"r", "v", "i"}, "0A 09 0A 01 72 12 01 76 1A 01 69"},
      {"NoVaultName", {"r", "", "i"}, "0A 06 0A 01 72 1A 01 69"},
      {"Empty", {"", "", ""}, "0A 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = encode_action_payload(c.record);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(to_hex(*bytes), c.want);
    auto back = decode_action_payload(bytes->span());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.record);
  }
  auto bad = encode_action_payload({"\xFF", "", ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Error serializing vault to proto");
}

TEST(ActionPayload, Decodes) {
  struct Case {
    const char* name;
    const char* input;
    ActionPayloadRecord want;
    const char* want_error;  // the outer message, then its cause
    const char* want_cause;
  };
  const Case cases[] = {
      // The spare string and unknown fields, inside and outside, are dropped.
      {"SpareAndUnknownDropped", "0A 08 0A 01 72 22 01 73 28 05 10 07", {"r", "", ""}, "", ""},
      // The later content replaces the earlier one whole.
      {"LastContentWins", "0A 03 12 01 76 0A 03 1A 01 69", {"", "", "i"}, "", ""},
      {"LastStringWins", "0A 06 0A 01 61 0A 01 62", {"b", "", ""}, "", ""},
      {"NoContent", "", {}, "Error deserializing action payload", "Got None for ActionPayload content"},
      {"OnlyUnknown", "12 01 61", {}, "Error deserializing action payload", "Got None for ActionPayload content"},
      {"Truncated", "0A 05 0A 01 72", {}, "New limit must not be greater than current limit", ""},
      {"InvalidText", "0A 03 0A 01 FF", {}, "Invalid UTF-8 sequence", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_action_payload(hex(c.input));
    if (*c.want_error == '\0') {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want_error);
    if (*c.want_cause != '\0') {
      ASSERT_NE(got.error().cause(), nullptr);
      EXPECT_EQ(got.error().cause()->message(), c.want_cause);
    }
  }
}

}  // namespace
}  // namespace ostrel::kivo_types
