/*
 * Checks the embedded schema of the item messages and the reflection layer built on it. The
 * serialized descriptor is compared with fixed expectations and with protoc's own output, then the
 * tests cover looking up types by name and the registration and field accessors of each message.
 * The later tests use those registrations to read, change, clone and compare real messages through
 * accessors instead of generated setters. Message positions used as indexes follow the declaration
 * order, with Item last at 22, so reordering the schema breaks several tests at once.
 */
#include "ostrel/kivo_types/item_schema.h"

#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "ostrel/kivo_types/item_proto.h"
#include "ostrel/kivo_types/item_reflect.h"
#include "test_util.h"

namespace ostrel::kivo_types {
namespace {

namespace gp = google::protobuf;

// Derives the JSON name protoc stores for a field: each underscore is dropped and the next
// character is upper-cased, so card_type becomes cardType. The cast to unsigned char is needed
// because std::toupper is undefined for negative values other than EOF.
std::string camel(const std::string& name) {
  std::string out;
  bool up = false;
  for (char c : name) {
    if (c == '_') {
      up = true;
      continue;
    }
    out.push_back(up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    up = false;
  }
  return out;
}

TEST(SchemaBytes, HaveTheStoredSizeAndLayout) {
  EXPECT_EQ(item_schema_bytes().size(), 5311u);
  const gp::FileDescriptorProto& p = item_schema_proto();
  EXPECT_EQ(p.name(), "item_v1.proto");
  EXPECT_EQ(p.package(), "ostrel_kivo_item_v1");
  ASSERT_EQ(p.dependency_size(), 1);
  EXPECT_EQ(p.dependency(0), "google/protobuf/timestamp.proto");
  EXPECT_EQ(p.syntax(), "proto3");
  EXPECT_FALSE(p.has_options());
  EXPECT_FALSE(p.has_source_code_info());
  EXPECT_EQ(p.service_size(), 0);
  EXPECT_EQ(p.extension_size(), 0);
  const char* kMessages[] = {"ItemNote",       "PasskeyCreationData", "Passkey",          "AutofillUrl",
                             "ItemLogin",      "ItemAlias",           "CustomSection",    "ItemCustom",
                             "ItemSSHKey",     "ItemWifi",            "ItemCreditCard",   "ItemIdentity",
                             "AllowedAndroidApp", "AndroidSpecific",  "PlatformSpecific", "ExtraTotp",
                             "ExtraTextField", "ExtraHiddenField",    "ExtraTimestampField", "ExtraField",
                             "Metadata",       "Content",             "Item"};
  // Runs parallel to kMessages, so both arrays must change together. The counts add up to the 109
  // checked after the loop.
  const int kFieldCounts[] = {0, 4, 13, 2, 7, 0, 2, 1, 3, 4, 6, 37, 3, 1, 1, 1, 1, 1, 1, 5, 4, 8, 4};
  ASSERT_EQ(p.message_type_size(), 23);
  int fields = 0;
  for (int i = 0; i < 23; ++i) {
    const auto& m = p.message_type(i);
    EXPECT_EQ(m.name(), kMessages[i]);
    EXPECT_EQ(m.field_size(), kFieldCounts[i]) << m.name();
    EXPECT_FALSE(m.has_options());
    EXPECT_EQ(m.nested_type_size(), 0);
    EXPECT_EQ(m.enum_type_size(), m.name() == "AutofillUrl" ? 1 : 0);
    // Starting again from 0 for each message requires field numbers to be positive and strictly
    // rising in declaration order.
    int last = 0;
    for (const auto& f : m.field()) {
      ++fields;
      EXPECT_GT(f.number(), last) << f.name();
      last = f.number();
      EXPECT_EQ(f.json_name(), camel(f.name()));
      EXPECT_FALSE(f.has_options());
      EXPECT_EQ(f.proto3_optional(), m.name() == "Metadata" && f.name() == "custom_icon") << f.name();
      // Members of the two content oneofs carry an index, and so does Metadata's field 4: a proto3
      // optional field is represented by a synthetic oneof of its own, named _custom_icon below.
      EXPECT_EQ(f.has_oneof_index(), (m.name() == "ExtraField" && f.number() >= 2) || m.name() == "Content" ||
                                         (m.name() == "Metadata" && f.number() == 4))
          << f.name();
    }
  }
  EXPECT_EQ(fields, 109);
  // These indexes are positions in kMessages: 21 is Content, 2 is Passkey, 3 is AutofillUrl, 18 is
  // ExtraTimestampField, 19 is ExtraField and 20 is Metadata.
  EXPECT_EQ(p.message_type(21).field(0).number(), 2);
  EXPECT_EQ(p.message_type(2).field(12).type_name(), ".ostrel_kivo_item_v1.PasskeyCreationData");
  EXPECT_EQ(p.message_type(3).field(1).type_name(), ".ostrel_kivo_item_v1.AutofillUrl.Mode");
  EXPECT_EQ(p.message_type(18).field(0).type_name(), ".google.protobuf.Timestamp");
  ASSERT_EQ(p.message_type(20).oneof_decl_size(), 1);
  EXPECT_EQ(p.message_type(20).oneof_decl(0).name(), "_custom_icon");
  EXPECT_EQ(p.message_type(19).oneof_decl(0).name(), "content");
  EXPECT_EQ(p.message_type(21).oneof_decl(0).name(), "content");
  ASSERT_EQ(p.enum_type_size(), 2);
  EXPECT_EQ(p.enum_type(0).name(), "WifiSecurity");
  EXPECT_EQ(p.enum_type(1).name(), "CardType");
  const char* kModes[] = {"Default", "Exact", "Never", "StartWith", "Pattern", "RegularExpression", "ExactPath"};
  const auto& mode = p.message_type(3).enum_type(0);
  EXPECT_EQ(mode.name(), "Mode");
  ASSERT_EQ(mode.value_size(), 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(mode.value(i).name(), kModes[i]);
    EXPECT_EQ(mode.value(i).number(), i);
  }
}

// Guards against the embedded bytes and the .proto file drifting apart, so a change to one needs
// the other regenerated or updated. It needs a protoc that the test can run.
TEST(SchemaBytes, EqualWhatProtocWritesForTheProtoFile) {
  testing::TempDir dir;
  auto r = testing::run_tool(testing::protoc_command("--descriptor_set_out=" + dir.file("set") + " item_v1.proto"));
  ASSERT_EQ(r.status, 0);
  std::string set = testing::read_file(dir.file("set"));
  // A descriptor set of one file: 0A, the length as a varint, the file.
  auto bytes = item_schema_bytes();
  ASSERT_GT(set.size(), 3u);
  EXPECT_EQ(set.substr(set.size() - bytes.size()), base::as_text(bytes));
  // The 3 bytes are the tag and a two-byte length: 5311 is 41 * 128 + 63, which is written as BF
  // 29. The constant holds while the schema size stays between 128 and 16383 bytes.
  EXPECT_EQ(set.size(), bytes.size() + 3);
}

TEST(Schema, BuildsOnceForConcurrentCallers) {
  const gp::Descriptor* a = nullptr;
  const gp::Descriptor* b = nullptr;
  std::thread t1([&] { a = descriptor<pb::Item>(); });
  std::thread t2([&] { b = descriptor<pb::Item>(); });
  // Both threads write through references to a and b, so they have to be joined before the
  // pointers are compared. Equal pointers mean that both callers got the same built schema.
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_TRUE(item_schema_built());
  EXPECT_EQ(a->index(), 22);
  EXPECT_EQ(descriptor<pb::ItemWifi>(), descriptor<pb::ItemWifi>());
  EXPECT_NE(descriptor<pb::ItemWifi>(), descriptor<pb::ItemCustom>());
  EXPECT_EQ(enum_descriptor<pb::AutofillUrl_Mode>()->full_name(), "ostrel_kivo_item_v1.AutofillUrl.Mode");
  EXPECT_EQ(enum_descriptor<pb::CardType>()->value(0)->name(), "Unspecified");
}

// The message flag picks the lookup: true asks message_by_name, false asks enum_by_name.
struct LookupCase {
  const char* name;
  bool message;
  bool found;
};

// Names are matched exactly and relative to the package, so the fully qualified and the lower-case
// forms find nothing. A nested enum needs its parent, as in AutofillUrl.Mode, and types of the
// imported timestamp file are not found under either name.
const LookupCase kLookups[] = {
    {"Item", true, true},
    {"ItemIdentity", true, true},
    {"ostrel_kivo_item_v1.Item", true, false},
    {"item", true, false},
    {"Timestamp", true, false},
    {"google.protobuf.Timestamp", true, false},
    {"", true, false},
    {"AutofillUrl.Mode", false, true},
    {"Mode", false, false},
    {"CardType", false, true},
    {"WifiSecurity", false, true},
    {"ostrel_kivo_item_v1.CardType", false, false},
};

TEST(Schema, LooksUpByPackageRelativeName) {
  for (const auto& c : kLookups) {
    bool found = c.message ? message_by_name(item_schema(), c.name) != nullptr
                           : enum_by_name(item_schema(), c.name) != nullptr;
    EXPECT_EQ(found, c.found) << c.name;
  }
  EXPECT_EQ(message_by_name(item_schema(), "Item")->index(), 22);
  const gp::Descriptor* content = message_by_name(item_schema(), "Content");
  ASSERT_EQ(content->field_count(), 8);
  // Content's numbers run from 2 to 9 without gaps, so the field at index 0 has number 2.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(content->field(i)->number(), i + 2);
  // The timestamp type is reached through the dependency.
  EXPECT_EQ(message_by_name(item_schema(), "ExtraTimestampField")->field(0)->message_type(),
            gp::Timestamp::descriptor());
}

TEST(Schema, DescribesEnumDefaultsAndOptionalIcon) {
  pb::ItemWifi wifi;
  pb::ItemCreditCard card;
  pb::AutofillUrl url;
  // None of the fields has been set, so reflection reports the enum value numbered 0 for each.
  EXPECT_EQ(wifi.GetReflection()->GetEnum(wifi, wifi.GetDescriptor()->FindFieldByName("security"))->name(),
            "UnspecifiedWifiSecurity");
  EXPECT_EQ(card.GetReflection()->GetEnum(card, card.GetDescriptor()->FindFieldByName("card_type"))->name(),
            "Unspecified");
  EXPECT_EQ(url.GetReflection()->GetEnum(url, url.GetDescriptor()->FindFieldByName("mode"))->name(), "Default");
  const gp::Descriptor* metadata = descriptor<pb::Metadata>();
  EXPECT_EQ(metadata->oneof_decl_count(), 1);
  // The real count leaves out the synthetic oneof that represents the optional keyword, which is
  // why it is 0 while the plain count is 1.
  EXPECT_EQ(metadata->real_oneof_decl_count(), 0);
  EXPECT_TRUE(metadata->FindFieldByName("custom_icon")->has_optional_keyword());
}

TEST(Registrations, FollowTheSchema) {
  const auto& regs = message_registrations();
  ASSERT_EQ(regs.size(), 23u);
  EXPECT_EQ(regs[0].name, "ItemNote");
  EXPECT_TRUE(regs[0].fields.empty());
  // Index 5 is ItemAlias, which like ItemNote declares no fields but still gets a registration.
  EXPECT_TRUE(regs[5].fields.empty());
  const MessageRegistration* identity = message_registration(pb::ItemIdentity::descriptor());
  ASSERT_NE(identity, nullptr);
  ASSERT_EQ(identity->fields.size(), 37u);
  EXPECT_EQ(identity->fields[8].name(), "extra_personal_details");
  EXPECT_EQ(identity->fields[8].kind(), AccessorKind::List);
  EXPECT_EQ(identity->fields[36].name(), "extra_sections");
  EXPECT_EQ(identity->fields[36].message_type(), pb::CustomSection::descriptor());
  EXPECT_EQ(identity->fields[0].kind(), AccessorKind::PlainValue);
  const MessageRegistration* metadata = message_registration(pb::Metadata::descriptor());
  // The synthetic oneof of custom_icon is not listed; the field is marked as OptionalValue
  // instead.
  EXPECT_TRUE(metadata->oneofs.empty());
  EXPECT_EQ(metadata->fields[3].kind(), AccessorKind::OptionalValue);
  EXPECT_EQ(message_registration(pb::Content::descriptor())->oneofs, std::vector<std::string>{"content"});
  // Index 0 is field_name, which lies outside the oneof, so index 1 is its first member.
  EXPECT_EQ(message_registration(pb::ExtraField::descriptor())->fields[1].kind(), AccessorKind::OneofMember);
  EXPECT_EQ(message_registration(pb::Item::descriptor())->fields[0].kind(), AccessorKind::MessageField);
  // Only messages of the item schema are registered. Timestamp comes from the dependency and
  // yields a null pointer, so callers have to check the result for types from elsewhere.
  EXPECT_EQ(message_registration(gp::Timestamp::descriptor()), nullptr);
  const MessageRegistration* custom = message_registration(pb::ItemCustom::descriptor());
  ASSERT_EQ(custom->fields.size(), 1u);
  EXPECT_EQ(custom->fields[0].name(), "sections");
}

// Expects the descriptor of a registered message, since the lookup result is dereferenced
// directly. A misspelt field name throws and so fails the test with that name in the message.
const FieldAccessor& accessor(const gp::Descriptor* d, const std::string& name) {
  for (const auto& f : message_registration(d)->fields) {
    if (f.name() == name) return f;
  }
  throw std::logic_error("no field " + name);
}

TEST(Accessors, PlainValuesReadAsSetOnlyWhenNotDefault) {
  pb::Metadata m;
  const auto& name = accessor(pb::Metadata::descriptor(), "name");
  EXPECT_FALSE(name.get_bytes(m));
  name.set_bytes(m, "x");
  EXPECT_EQ(name.get_bytes(m), "x");
  name.clear(m);
  EXPECT_FALSE(name.is_set(m));

  pb::ItemCreditCard card;
  const auto& type = accessor(pb::ItemCreditCard::descriptor(), "card_type");
  EXPECT_FALSE(type.get_enum(card));
  type.set_enum(card, 9);
  EXPECT_EQ(type.get_enum(card), 9);
  // Writing the default is the same as clearing for a field without presence: after 0 the getter
  // reports nothing, just as before the first set.
  type.set_enum(card, 0);
  EXPECT_FALSE(type.get_enum(card));

  pb::Passkey pk;
  const auto& time = accessor(pb::Passkey::descriptor(), "create_time");
  EXPECT_FALSE(time.get_uint32(pk));
  // An accessor checks both the kind of access and the message it is given. Here create_time is a
  // uint32, so message and bytes access throw.
  EXPECT_THROW(time.mutable_message(pk), std::logic_error);
  EXPECT_THROW(time.set_bytes(pk, "x"), std::logic_error);
  EXPECT_THROW(name.get_bytes(pk), std::logic_error);  // another message type
}

TEST(Accessors, OptionalIconHasPresence) {
  pb::Metadata m;
  const auto& icon = accessor(pb::Metadata::descriptor(), "custom_icon");
  EXPECT_FALSE(icon.get_bytes(m));
  icon.set_bytes(m, "");
  // The getter returns an optional, so a set but empty icon is told apart from a missing one. The
  // same empty value in the plain name field would read as unset.
  ASSERT_TRUE(icon.get_bytes(m));
  EXPECT_EQ(*icon.get_bytes(m), "");
  icon.clear(m);
  EXPECT_FALSE(icon.is_set(m));
  EXPECT_THROW(icon.mutable_message(m), std::logic_error);
}

TEST(Accessors, MessageFieldsAndOneofMembers) {
  pb::Item item;
  const auto& metadata = accessor(pb::Item::descriptor(), "metadata");
  EXPECT_EQ(metadata.get_message(item), nullptr);
  metadata.mutable_message(item);
  EXPECT_TRUE(item.has_metadata());
  metadata.clear(item);
  EXPECT_FALSE(item.has_metadata());
  // The field expects Metadata, and a message of another type is refused instead of being stored.
  EXPECT_THROW(metadata.set_message(item, std::make_unique<pb::Content>()), std::logic_error);

  pb::Content content;
  content.mutable_login()->set_item_email("e");
  const auto& login = accessor(pb::Content::descriptor(), "login");
  const auto& identity = accessor(pb::Content::descriptor(), "identity");
  const auto& wifi = accessor(pb::Content::descriptor(), "wifi");
  const auto& note = accessor(pb::Content::descriptor(), "note");
  EXPECT_TRUE(login.is_set(content));
  EXPECT_FALSE(identity.is_set(content));
  // Asking for an inactive member returns null and leaves the login selected. The generated getter
  // on the next line returns the shared default instance instead.
  EXPECT_EQ(identity.get_message(content), nullptr);
  EXPECT_EQ(&content.identity(), &pb::ItemIdentity::default_instance());
  wifi.set_message(content, std::make_unique<pb::ItemWifi>());
  EXPECT_EQ(content.content_case(), pb::Content::kWifi);
  content.mutable_wifi()->set_ssid("s");
  // Clearing the active oneof member empties its message but keeps it selected, so ssid is gone
  // while the case is still kWifi. An ordinary message field behaves differently: clearing
  // metadata above made it absent.
  wifi.clear(content);
  EXPECT_EQ(content.content_case(), pb::Content::kWifi);
  EXPECT_EQ(content.wifi().ssid(), "");
  // The note is not the active member, so clearing it must leave the wifi in place.
  note.clear(content);
  EXPECT_EQ(content.content_case(), pb::Content::kWifi);

  pb::Content none;
  accessor(pb::Content::descriptor(), "custom").mutable_message(none);
  EXPECT_EQ(none.content_case(), pb::Content::kCustom);
  EXPECT_EQ(none.custom().sections_size(), 0);

  pb::ExtraField field;
  field.set_field_name("f");
  field.mutable_text()->set_content("t");
  // Setting hidden drops the text member, as both share one oneof. field_name is outside it and
  // survives.
  accessor(pb::ExtraField::descriptor(), "hidden").set_message(field, std::make_unique<pb::ExtraHiddenField>());
  EXPECT_EQ(field.content_case(), pb::ExtraField::kHidden);
  EXPECT_EQ(field.field_name(), "f");
}

TEST(Accessors, Lists) {
  pb::ItemLogin login;
  login.add_urls("a");
  login.add_urls("");
  const auto& urls = accessor(pb::ItemLogin::descriptor(), "urls");
  // The empty string counts as an element, so the size is 2. For lists of scalars message_type()
  // is null; only lists of messages, such as passkeys, report one.
  EXPECT_EQ(urls.list_size(login), 2);
  EXPECT_EQ(urls.message_type(), nullptr);
  urls.clear(login);
  EXPECT_EQ(urls.list_size(login), 0);
  EXPECT_EQ(accessor(pb::ItemLogin::descriptor(), "passkeys").message_type(), pb::Passkey::descriptor());
}

TEST(Factory, CopiesComparesAndMakesNewRecords) {
  const MessageRegistration* reg = message_registration(pb::Item::descriptor());
  auto fresh = reg->new_instance();
  EXPECT_TRUE(reg->equals(*fresh, *reg->default_instance));
  // The input is unknown field 50 holding "z". No declared field is set, so the comparison with a
  // fresh item can differ only through the unknown fields.
  auto parsed = decode_item_proto(testing::hex("92 03 01 7A"));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(reg->equals(*parsed, *fresh));
  auto copy = reg->clone(*parsed);
  EXPECT_TRUE(reg->equals(*copy, *parsed));
  // Changing the clone must leave the original at one unknown field, which shows that the clone
  // has its own storage.
  copy->GetReflection()->MutableUnknownFields(copy.get())->AddVarint(3, 1);
  EXPECT_EQ(testing::unknown(*parsed).field_count(), 1);
  EXPECT_FALSE(reg->equals(*copy, *parsed));
  EXPECT_THROW(reg->clone(pb::Metadata()), std::logic_error);
  // Both arguments have the same type here, yet the call throws because this registration belongs
  // to Item.
  EXPECT_THROW(reg->equals(pb::Metadata(), pb::Metadata()), std::logic_error);
}

TEST(Equality, FollowsPresence) {
  pb::Metadata absent, empty;
  empty.set_custom_icon("");
  EXPECT_FALSE(messages_equal(absent, empty));
  EXPECT_NE(absent.DebugString(), empty.DebugString());
  pb::Item no_metadata, empty_metadata;
  empty_metadata.mutable_metadata();
  EXPECT_FALSE(messages_equal(no_metadata, empty_metadata));
  // The number 7 has no name in the enum. Two such values still compare equal by number, and the
  // display form prints the number where WPA2 prints its name.
  pb::ItemWifi seven, other;
  seven.set_security(static_cast<pb::WifiSecurity>(7));
  other.set_security(static_cast<pb::WifiSecurity>(7));
  EXPECT_TRUE(messages_equal(seven, other));
  other.set_security(pb::WPA2);
  EXPECT_FALSE(messages_equal(seven, other));
  EXPECT_EQ(display_form(seven), "security: 7");
  EXPECT_EQ(display_form(other), "security: WPA2");
  pb::Content login, note;
  login.mutable_login();
  note.mutable_note();
  EXPECT_FALSE(messages_equal(login, note));
  // Cached sizes are not part of the value.
  pb::Item sized;
  sized.mutable_metadata()->set_name("x");
  // The copy is taken before ByteSizeLong() runs, so only sized has had its size computed.
  pb::Item unsized = sized;
  (void)sized.ByteSizeLong();
  EXPECT_TRUE(messages_equal(sized, unsized));
  // One unknown number: order matters; across numbers it does not.
  auto ab = decode_item_proto(testing::hex("90 03 01 90 03 02"));
  auto ba = decode_item_proto(testing::hex("90 03 02 90 03 01"));
  EXPECT_FALSE(messages_equal(*ab, *ba));
  auto xy = decode_item_proto(testing::hex("90 03 01 98 03 02"));
  auto yx = decode_item_proto(testing::hex("98 03 02 90 03 01"));
  EXPECT_TRUE(messages_equal(*xy, *yx));
}

TEST(Display, PrintsTheTextFormat) {
  pb::Item item;
  item.mutable_metadata()->set_name("abc");
  item.mutable_content()->mutable_note();
  EXPECT_EQ(display_form(item), "metadata { name: \"abc\" } content { note { } }");
  // With true as the second argument each field gets its own line, indented by two spaces per
  // level, and the text ends in a newline. The default form joins everything with single spaces
  // and has no trailing one. The empty note is printed in both, because it is present.
  EXPECT_EQ(display_form(item, true), "metadata {\n  name: \"abc\"\n}\ncontent {\n  note {\n  }\n}\n");
}

}  // namespace
}  // namespace ostrel::kivo_types
