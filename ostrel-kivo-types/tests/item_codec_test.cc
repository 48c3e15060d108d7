/*
 * Pins the wire format of pb::Item by comparing encode_item_proto and decode_item_proto with exact
 * hex bytes and exact error texts. Two tables drive parameterized tests: one builds a message,
 * encodes it and decodes it back, the other feeds malformed bytes and expects a ProtobufError.
 * Single tests then cover what a byte table can't show, such as which of two records wins and
 * where unknown fields end up. The last group decodes a stored item, runs copy_unknown_fields into
 * an edited one and encodes the result, so it relies on both codec directions working.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ostrel/kivo_types/item_proto.h"
#include "ostrel/kivo_types/item_reflect.h"
#include "ostrel/kivo_types/item_schema.h"
#include "sample_items.h"
#include "test_util.h"

namespace ostrel::kivo_types {
namespace {

using testing::hex;
using testing::to_hex;

// The message is built by a function, so nothing is constructed until the test body calls build().
// The want text is compared as a string with to_hex output, so new rows need upper-case hex pairs
// separated by single spaces.
struct EncodeCase {
  const char* name;
  std::function<pb::Item()> build;
  const char* want;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing parameter would be printed as raw object bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

pb::Item with_identity(std::function<void(pb::ItemIdentity*)> f) {
  pb::Item item;
  f(item.mutable_content()->mutable_identity());
  return item;
}
// The cast lets a row use numbers that the enum doesn't name, such as 7 or -1. Proto3 enums are
// open, so the setter stores them as they are.
pb::Item with_card(int type) {
  pb::Item item;
  item.mutable_content()->mutable_credit_card()->set_card_type(static_cast<pb::CardType>(type));
  return item;
}
pb::Item with_extra(std::function<void(pb::ExtraField*)> f) {
  pb::Item item;
  f(item.add_extra_fields());
  return item;
}

// A tag is the field number times 8 plus the wire type, written as a varint. In the Floor row 82
// 01 decodes to 2 + 128 = 130, which is field 16 with wire type 2. CardTypeMinusOne is
// sign-extended to 64 bits, so the value takes ten bytes and the card's length is 0B: one tag byte
// plus ten.
const EncodeCase kEncodeCases[] = {
    {"Empty", [] { return pb::Item(); }, ""},
    {"NoteNamedAbc",
     [] {
       // Reads as 0A 05 (field 1, five bytes) holding 0A 03 "abc", then 12 02 (field 2, two bytes)
       // holding 12 00, the empty note. The empty note must still be written, since its presence
       // is what selects the content type.
       pb::Item i;
       i.mutable_metadata()->set_name("abc");
       i.mutable_content()->mutable_note();
       return i;
     },
     "0A 05 0A 03 61 62 63 12 02 12 00"},
    {"EmptyLoginNamedAbc",
     [] {
       pb::Item i;
       i.mutable_metadata()->set_name("abc");
       i.mutable_content()->mutable_login();
       return i;
     },
     "0A 05 0A 03 61 62 63 12 02 1A 00"},
    {"NoteNamedX",
     [] {
       pb::Item i;
       i.mutable_metadata()->set_name("x");
       i.mutable_content()->mutable_note();
       return i;
     },
     "0A 03 0A 01 78 12 02 12 00"},
    {"ContentWithoutMember",
     [] {
       pb::Item i;
       // Content is present but has no member chosen, which gives 12 00. That differs from the
       // Empty row, where content is absent and nothing is written.
       i.mutable_content();
       return i;
     },
     "12 00"},
    {"Floor", [] { return with_identity([](auto* id) { id->set_floor("x"); }); }, "12 06 32 04 82 01 01 78"},
    {"EmptyExtraSection", [] { return with_identity([](auto* id) { id->add_extra_sections(); }); },
     "12 05 32 03 AA 02 00"},
    {"CardTypeVisa", [] { return with_card(2); }, "12 04 2A 02 10 02"},
    {"CardTypeZeroNotWritten", [] { return with_card(0); }, "12 02 2A 00"},
    {"CardTypeMinusOne", [] { return with_card(-1); }, "12 0D 2A 0B 10 FF FF FF FF FF FF FF FF FF 01"},
    {"CardTypeUndeclared", [] { return with_card(7); }, "12 04 2A 02 10 07"},
    {"EmptyCustomIcon",
     [] {
       pb::Item i;
       // The icon has explicit presence, so an empty value that was set is still written as 22 00.
       // A plain proto3 field would be left out at its default.
       i.mutable_metadata()->set_custom_icon("");
       return i;
     },
     "0A 02 22 00"},
    {"TextFieldEmpty",
     [] {
       return with_extra([](auto* f) {
         f->set_field_name("d");
         // Touching the member is enough to select it: 1A 00 is field 3 of the extra field with
         // length zero.
         f->mutable_text();
       });
     },
     "22 05 0A 01 64 1A 00"},
    {"TimestampZero",
     [] {
       return with_extra([](auto* f) {
         f->set_field_name("d");
         // The inner timestamp is present with seconds and nanos at zero, so it is written as 0A
         // 00 inside 2A 02. The next row leaves the inner message absent and gets 2A 00, so the
         // two states stay distinct on the wire.
         f->mutable_timestamp()->mutable_timestamp();
       });
     },
     "22 07 0A 01 64 2A 02 0A 00"},
    {"TimestampWithoutTime",
     [] {
       return with_extra([](auto* f) {
         f->set_field_name("d");
         f->mutable_timestamp();
       });
     },
     "22 05 0A 01 64 2A 00"},
    {"UrlsEmptyThenA",
     [] {
       pb::Item i;
       auto* login = i.mutable_content()->mutable_login();
       // Elements of a repeated string are written even when empty, because dropping one would
       // change the list. The two entries become 1A 00 and 1A 01 61.
       login->add_urls("");
       login->add_urls("a");
       return i;
     },
     "12 07 1A 05 1A 00 1A 01 61"},
};

class EncodeVectors : public ::testing::TestWithParam<EncodeCase> {};

// The ASSERT lines stop the test before an empty result is dereferenced. Decoding reads a span
// over bytes, so bytes has to stay alive during the call.
TEST_P(EncodeVectors, EncodesAndDecodesBack) {
  pb::Item item = GetParam().build();
  auto bytes = encode_item_proto(item);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(to_hex(*bytes), GetParam().want);
  auto back = decode_item_proto(bytes->span());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(messages_equal(*back, item)) << back->DebugString();
}

// The row name becomes part of the test name, so it must be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(All, EncodeVectors, ::testing::ValuesIn(kEncodeCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The input is a std::string, not a literal pointer, because one row computes its hex with
// nested_groups.
struct DecodeErrorCase {
  const char* name;
  std::string input;  // hex
  const char* want;
};

void PrintTo(const DecodeErrorCase& c, std::ostream* os) { *os << c.name; }

// Produces inner + 1 nested groups of field 50: 93 03 opens one (50 * 8 + 3 = 403) and 94 03
// closes it. For inner = 1 the result is "93 03 93 03 94 03 94 03". The second loop uses <= to
// also close the group opened by the initial string.
std::string nested_groups(int inner) {
  std::string s = "93 03";
  for (int i = 0; i < inner; ++i) s += " 93 03";
  for (int i = 0; i <= inner; ++i) s += " 94 03";
  return s;
}

// The text depends on which boundary is crossed. In 0A 03 0A 05 61 a string claims 5 bytes inside
// a 3-byte message, giving "Truncated message". In 0A 05 0A 01 a message claims 5 bytes with 2
// left, so its limit is refused before its content is read. For overlong varints the last byte
// matters: in 80 80 80 80 10 the fifth byte sets bit 32, which a 32-bit tag can't hold.
const DecodeErrorCase kDecodeErrors[] = {
    {"CutInTag", "80", "Unexpected EOF"},
    {"CutInNestedLength", "0A", "Unexpected EOF"},
    {"CutInTopLevelString", "92 03 05 61", "Unexpected EOF"},
    {"CutInVarintValue", "90 03 80", "Unexpected EOF"},
    {"CutInFixed64", "91 03 01 02 03", "Unexpected EOF"},
    {"CutInFixed32", "95 03 01 02 03", "Unexpected EOF"},
    {"StringBeyondNestedMessage", "0A 03 0A 05 61", "Truncated message"},
    {"UnknownBeyondNestedMessage", "0A 04 92 03 05 61", "Truncated message"},
    {"VarintCutByNestedMessage", "0A 01 80", "Unexpected EOF"},
    {"NestedBeyondInput", "0A 05 0A 01", "New limit must not be greater than current limit"},
    {"NestedBeyondInputBetweenFields", "0A 05 0A 01 78", "New limit must not be greater than current limit"},
    {"StringBeyondEnclosingWithInputLeft", "0A 02 0A 05 61 62 63 64 65", "Truncated message"},
    {"InnerBeyondOuter", "12 02 1A 05 0A 01 61", "New limit must not be greater than current limit"},
    {"LimitOverflow", "0A FF FF FF FF FF FF FF FF FF 01", "Limit overflow"},
    {"TagTooLong", "FF FF FF FF FF 01", "Incorrect varint"},
    {"TagFifthByteHigh", "80 80 80 80 10", "Incorrect varint"},
    {"StringLengthTooLong", "0A 06 0A 80 80 80 80 10", "Incorrect varint"},
    {"Varint64TenthByteHigh", "90 03 FF FF FF FF FF FF FF FF FF 02", "Incorrect varint"},
    {"Varint64ElevenBytes", "90 03 FF FF FF FF FF FF FF FF FF FF 01", "Incorrect varint"},
    {"UInt32TooLong", "12 0F 1A 0D 2A 0B 48 FF FF FF FF FF FF FF FF FF 01", "Incorrect varint"},
    {"FieldNumberZero", "00", "Incorrect tag"},
    {"WireType6", "0E", "Incorrect tag"},
    {"WireType7", "0F 00", "Incorrect tag"},
    {"FieldZeroInGroup", "93 03 00 94 03", "Incorrect tag"},
    {"EndGroupOutsideGroup", "0C", "Unexpected wire type"},
    {"EndGroupInNested", "0A 02 94 03", "Unexpected wire type"},
    {"InvalidUtf8InString", "0A 04 0A 02 C3 28", "Invalid UTF-8 sequence"},
    {"InvalidUtf8InRepeatedString", "12 06 1A 04 1A 02 C3 28", "Invalid UTF-8 sequence"},
    {"InvalidUtf8DeepInSection", "12 0B 4A 09 0A 07 12 05 0A 03 61 C3 28", "Invalid UTF-8 sequence"},
    {"CardTypeAbove32Bits", "12 08 2A 06 10 FF FF FF FF 0F", "Value too large for i32: 4294967295"},
    {"CardTypeBelow32Bits", "12 0D 2A 0B 10 FF FF FF FF F7 FF FF FF FF 01", "Value too large for i32: -2147483649"},
    {"NanosAbove32Bits", "22 0A 2A 08 0A 06 10 80 80 80 80 08", "Value too large for i32: 2147483648"},
    {"GroupsTooDeep", nested_groups(101), "Over recursion limit"},
};

class DecodeErrors : public ::testing::TestWithParam<DecodeErrorCase> {};

TEST_P(DecodeErrors, FailWithExactText) {
  auto r = decode_item_proto(hex(GetParam().input));
  // The streamed r->DebugString() is evaluated only when the assertion fails, which is exactly
  // when r holds a message.
  ASSERT_FALSE(r) << r->DebugString();
  EXPECT_EQ(r.error().message(), GetParam().want);
  EXPECT_TRUE(r.error().is<ProtobufError>());
}

INSTANTIATE_TEST_SUITE_P(All, DecodeErrors, ::testing::ValuesIn(kDecodeErrors),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Decode, EmptyInputGivesEmptyItem) {
  auto r = decode_item_proto({});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_metadata());
  EXPECT_FALSE(r->has_content());
  EXPECT_FALSE(r->has_platform_specific());
  EXPECT_EQ(r->extra_fields_size(), 0);
  EXPECT_EQ(testing::unknown(*r).field_count(), 0);
  EXPECT_TRUE(messages_equal(*r, pb::Item::default_instance()));
}

// A repeated singular message is replaced as a whole, where protobuf's usual parsers merge the
// two. The first record sets name "abc", the second only note "n", and the name comes out empty.
TEST(Decode, SecondSingularMessageReplacesTheFirst) {
  auto r = decode_item_proto(hex("0A 05 0A 03 61 62 63  0A 03 12 01 6E"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->metadata().name(), "");
  EXPECT_EQ(r->metadata().note(), "n");
}

TEST(Decode, LastOneofMemberWins) {
  // text "t" then hidden "h"
  auto r = decode_item_proto(hex("22 0D 0A 01 64 1A 03 0A 01 74 22 03 0A 01 68"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->extra_fields_size(), 1);
  EXPECT_EQ(r->extra_fields(0).content_case(), pb::ExtraField::kHidden);
  EXPECT_EQ(r->extra_fields(0).hidden().content(), "h");
  // text "a" then an empty text: the second record alone
  r = decode_item_proto(hex("22 07 1A 03 0A 01 61 1A 00"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->extra_fields(0).content_case(), pb::ExtraField::kText);
  EXPECT_EQ(r->extra_fields(0).text().content(), "");
  // the content oneof: login then note
  r = decode_item_proto(hex("12 07 1A 03 0A 01 65 12 00"));
  ASSERT_TRUE(r);
  // The order on the wire decides, not the field number: note (2) comes after login (3) here and
  // wins.
  EXPECT_EQ(r->content().content_case(), pb::Content::kNote);
}

// The password is a string, so its own tag would be 12. The tag 10 has the same number with wire
// type 0, and the decoder neither fails nor converts the value but stores it among the unknown
// fields.
TEST(Decode, KnownNumberWithOtherWireTypeIsKeptAsUnknown) {
  // ItemLogin: a varint under field 2 (password), then item_email "e"
  auto r = decode_item_proto(hex("12 07 1A 05 10 05 0A 01 65"));
  ASSERT_TRUE(r);
  const auto& login = r->content().login();
  EXPECT_EQ(login.password(), "");
  EXPECT_EQ(login.item_email(), "e");
  ASSERT_EQ(testing::unknown(login).field_count(), 1);
  EXPECT_EQ(testing::unknown(login).field(0).number(), 2);
  EXPECT_EQ(testing::unknown(login).field(0).varint(), 5u);
  auto bytes = encode_item_proto(*r);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(to_hex(*bytes), "12 07 1A 05 0A 01 65 10 05");  // after the known field
}

// Output order differs from input order: within each message the known fields come first, then the
// unknown ones. Inside Metadata the input E5 03 ... 0A 01 78 therefore comes back as 0A 01 78 E5
// 03 ..., with the length 09 unchanged.
TEST(Decode, UnknownFieldsAreWrittenBackAfterKnownOnes) {
  // Item: field 50 "z" (length-delimited), then one empty extra field; field
  // 60 (fixed32) inside Metadata before its name; fixed64 field 61 at the end.
  auto r = decode_item_proto(hex("92 03 01 7A  22 00  0A 09 E5 03 01 02 03 04 0A 01 78  E9 03 01 02 03 04 05 06 07 08"));
  ASSERT_TRUE(r) << r.error().message();
  auto bytes = encode_item_proto(*r);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(to_hex(*bytes), "0A 09 0A 01 78 E5 03 01 02 03 04 22 00 92 03 01 7A E9 03 01 02 03 04 05 06 07 08");
}

TEST(Decode, ValuesOfOneUnknownNumberKeepTheirOrder) {
  auto r = decode_item_proto(hex("92 03 01 61 92 03 01 62 92 03 01 63"));
  ASSERT_TRUE(r);
  auto bytes = encode_item_proto(*r);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(to_hex(*bytes), "92 03 01 61 92 03 01 62 92 03 01 63");
}

// C3 opens a two-byte UTF-8 sequence and 28 can't continue it, so the same two bytes are rejected
// in a string field. custom_icon is a bytes field and skips that check.
TEST(Decode, BytesFieldAcceptsAnyBytes) {
  auto r = decode_item_proto(hex("0A 04 22 02 C3 28"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->metadata().has_custom_icon());
  EXPECT_EQ(r->metadata().custom_icon(), "\xC3\x28");
}

TEST(Decode, EnumKeepsNumbersTheEnumDoesNotName) {
  auto r = decode_item_proto(hex("12 0D 2A 0B 10 FF FF FF FF FF FF FF FF FF 01"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content().credit_card().card_type(), -1);
  r = decode_item_proto(hex("12 04 2A 02 10 07"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content().credit_card().card_type(), 7);
}

// nested_groups(100) is 101 groups deep and still passes, while the error table's
// nested_groups(101), one deeper, fails. The name that follows shows that reading resumes right
// after the outermost end tag.
TEST(Decode, UnknownGroupsAreSkippedUpToTheLimit) {
  auto r = decode_item_proto(hex(nested_groups(100) + " 0A 03 0A 01 78"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->metadata().name(), "x");
  EXPECT_EQ(testing::unknown(*r).field_count(), 0);  // a group is kept nowhere
  auto bytes = encode_item_proto(*r);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(to_hex(*bytes), "0A 03 0A 01 78");
}

// The group holds one value of each other wire type: varint, length-delimited, fixed32 and
// fixed64. Each must be skipped by its own size, or the end tag 94 03 would be missed.
TEST(Decode, GroupWithValuesInsideIsSkipped) {
  auto r = decode_item_proto(hex("93 03 08 01 12 01 61 0D 01 02 03 04 09 01 02 03 04 05 06 07 08 94 03"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ByteSizeLong(), 0u);
}

// The value 2000000000 is below the signed 32-bit maximum of 2147483647, so it is kept. One past
// that maximum is refused by the NanosAbove32Bits row.
TEST(Decode, TimestampNanosAreNotRangeChecked) {
  // seconds 10, nanos 2000000000 (above a second, still a 32-bit value)
  auto r = decode_item_proto(hex("22 0C 2A 0A 0A 08 08 0A 10 80 A8 D6 B9 07"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->extra_fields(0).timestamp().timestamp().nanos(), 2000000000);
}

TEST(Encode, RefusesInvalidUtf8InStrings) {
  pb::Item item = testing::sample_identity();
  // The bad string sits several messages down, so the check must reach nested lists. The indexes
  // of 0 need the sample identity to have an extra section with at least one field, the first of
  // them usable as text.
  item.mutable_content()->mutable_identity()->mutable_extra_sections(0)->mutable_section_fields(0)->mutable_text()->set_content(
      "\xC3\x28");
  auto r = encode_item_proto(item);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid UTF-8 sequence");
  // bytes fields may hold anything
  pb::Item icon;
  icon.mutable_metadata()->set_custom_icon("\xC3\x28");
  EXPECT_TRUE(encode_item_proto(icon));
}

class RoundTrip : public ::testing::TestWithParam<std::pair<std::string, pb::Item>> {};

TEST_P(RoundTrip, DecodeOfEncodeGivesTheSameMessage) {
  const pb::Item& item = GetParam().second;
  auto bytes = encode_item_proto(item);
  ASSERT_TRUE(bytes);
  // Compares the encoder's output length with the size the protobuf library computes for the same
  // message.
  EXPECT_EQ(bytes->size(), item.ByteSizeLong());
  auto back = decode_item_proto(bytes->span());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(messages_equal(*back, item));
  // Encoding the decoded copy must give identical bytes, which also catches differences that
  // messages_equal doesn't look at, such as field order.
  auto again = encode_item_proto(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->view(), bytes->view());
}

INSTANTIATE_TEST_SUITE_P(EveryKind, RoundTrip, ::testing::ValuesIn(testing::sample_items()),
                         [](const auto& i) { return i.param.first; });

TEST(Decode, LeavesTheSchemaUnbuilt) {
  // The threadsafe style runs the child by starting the test binary again for this test alone.
  // With a plain fork the child would inherit a schema that an earlier test had already built, and
  // the check would fail.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto bytes = encode_item_proto(testing::sample_login());
        auto item = decode_item_proto(bytes->span());
        std::exit(item && !item_schema_built() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The edit path: unknown fields of the stored content survive where the walk
// reaches them.
class CopyUnknownFields : public ::testing::Test {
 protected:
  // A stored login with unknown fields at every level.
  static pb::Item stored() {
    auto r = decode_item_proto(hex(
        "0A 0B 0A 01 74 92 03 05 6D 65 74 61 21"          // Metadata: name t, field 50 "meta!"
        "12 0B 1A 06 0A 01 65 90 03 07 90 03 02"          // Content{login{email e, f50=7}, f50=2}
        "1A 0B 0A 06 90 03 01 92 03 00 90 03 03"          // PlatformSpecific{android{f50=1, f50 ""}, f50=3}
        "22 08 0A 01 64 1A 00 90 03 09"                   // extra field d, f50=9 (inside a list)
        "90 03 63"));                                      // Item f50 = 99
    // An ASSERT can't be used in a function that returns a value, so a failed decode is recorded
    // here and an empty item is returned instead.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : pb::Item();
  }
};

TEST_F(CopyUnknownFields, KeepsThemWhereBothSidesHaveTheMessage) {
  pb::Item source = stored();
  pb::Item edited;
  edited.mutable_metadata()->set_name("new");
  edited.mutable_content()->mutable_login()->set_item_email("new@example.com");
  edited.mutable_platform_specific()->mutable_android();
  auto* f = edited.add_extra_fields();
  f->set_field_name("d");
  f->mutable_text();
  // Field 77 exists only in the edited item and is missing from the expected bytes, because the
  // target's unknown fields are replaced and not merged. The 90 03 09 of the stored extra field is
  // missing as well, since elements of a list are not matched up.
  edited.GetReflection()->MutableUnknownFields(&edited)->AddVarint(77, 1);  // its own: replaced
  copy_unknown_fields(source, edited);
  auto bytes = encode_item_proto(edited);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(to_hex(*bytes),
            "0A 0D 0A 03 6E 65 77 92 03 05 6D 65 74 61 21"
            " 12 19 1A 14 0A 0F 6E 65 77 40 65 78 61 6D 70 6C 65 2E 63 6F 6D 90 03 07 90 03 02"
            " 1A 0B 0A 06 90 03 01 92 03 00 90 03 03"
            " 22 05 0A 01 64 1A 00"
            " 90 03 63");
}

// Content exists on both sides, so its own unknown value 2 is copied, but the 7 inside the login
// is lost because the target holds a note. Messages absent from the target are not created to
// carry unknown fields.
TEST_F(CopyUnknownFields, DropsThoseOfAnotherContentTypeAndAbsentMessages) {
  pb::Item source = stored();
  pb::Item edited;
  edited.mutable_content()->mutable_note();  // another type; no metadata, no platform part
  copy_unknown_fields(source, edited);
  EXPECT_FALSE(edited.has_metadata());
  EXPECT_FALSE(edited.has_platform_specific());
  auto bytes = encode_item_proto(edited);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(to_hex(*bytes), "12 05 12 00 90 03 02 90 03 63");
}

// Copying also works as clearing: where both sides have the message, an empty source set
// overwrites the stored one.
TEST_F(CopyUnknownFields, SourceWithoutUnknownFieldsEmptiesTheTarget) {
  pb::Item source;
  source.mutable_content()->mutable_note();
  pb::Item target = stored();
  copy_unknown_fields(source, target);
  EXPECT_EQ(testing::unknown(target).field_count(), 0);
  EXPECT_EQ(testing::unknown(target.content()).field_count(), 0);
  // Metadata is absent in the source, so the target's keeps its own.
  EXPECT_EQ(testing::unknown(target.metadata()).field_count(), 1);
}

TEST(CopyUnknownFieldsTypes, RefusesMessagesOfDifferentTypes) {
  pb::Item item;
  pb::Metadata metadata;
  EXPECT_THROW(copy_unknown_fields(item, metadata), std::logic_error);
}

}  // namespace
}  // namespace ostrel::kivo_types
