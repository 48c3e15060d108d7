// protoc and python3-protobuf as independent writers and readers of item
// content.
#include <gtest/gtest.h>

#include "ostrel/kivo_types/item_proto.h"
#include "ostrel/kivo_types/item_reflect.h"
#include "sample_items.h"
#include "test_util.h"

namespace ostrel::kivo_types {
namespace {

using testing::hex;
using testing::protoc_command;
using testing::run_tool;

TEST(Protoc, TextFormatEncodedByProtocDecodesHere) {
  const char* text = R"(
    metadata { name: "Login" note: "n" item_uuid: "u" custom_icon: "\000\377" }
    content { login { item_email: "e@x" password: "p\303\251" urls: "https://a" urls: ""
      totp_uri: "otpauth://totp/x" item_username: "u"
      passkeys { key_id: "k" content: "\001\002" create_time: 4294967295 creation_data { os_name: "Linux" } }
      autofill_urls { url: "https://a" mode: RegularExpression } } }
    platform_specific { android { allowed_apps { package_name: "p" hashes: "h1" hashes: "h2" app_name: "a" } } }
    extra_fields { field_name: "t" timestamp { timestamp { seconds: -5 nanos: 7 } } }
    extra_fields { field_name: "h" hidden { content: "secret" } }
  )";
  auto encoded = run_tool(protoc_command("--encode=ostrel_kivo_item_v1.Item item_v1.proto"), text);
  ASSERT_EQ(encoded.status, 0);
  auto item = decode_item_proto(base::as_bytes(encoded.out));
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->metadata().custom_icon(), std::string("\x00\xff", 2));
  const auto& login = item->content().login();
  EXPECT_EQ(login.password(), "p\xC3\xA9");
  ASSERT_EQ(login.urls_size(), 2);
  EXPECT_EQ(login.passkeys(0).create_time(), 4294967295u);
  EXPECT_EQ(login.passkeys(0).creation_data().os_name(), "Linux");
  EXPECT_EQ(login.autofill_urls(0).mode(), pb::AutofillUrl::RegularExpression);
  EXPECT_EQ(item->platform_specific().android().allowed_apps(0).hashes(1), "h2");
  EXPECT_EQ(item->extra_fields(0).timestamp().timestamp().seconds(), -5);
  EXPECT_EQ(item->extra_fields(0).timestamp().timestamp().nanos(), 7);
  EXPECT_EQ(item->extra_fields(1).hidden().content(), "secret");
  // And our encoding of it is byte for byte what protoc wrote.
  auto again = encode_item_proto(*item);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->view(), encoded.out);
}

TEST(Protoc, ReadsEveryKindThatWeEncode) {
  for (const auto& [name, item] : testing::sample_items()) {
    auto bytes = encode_item_proto(item);
    ASSERT_TRUE(bytes);
    auto decoded = run_tool(protoc_command("--decode=ostrel_kivo_item_v1.Item item_v1.proto"), bytes->view());
    ASSERT_EQ(decoded.status, 0) << name;
    // Back through protoc's own encoder: the same bytes.
    auto reencoded = run_tool(protoc_command("--encode=ostrel_kivo_item_v1.Item item_v1.proto"), decoded.out);
    ASSERT_EQ(reencoded.status, 0) << name;
    EXPECT_EQ(reencoded.out, bytes->view()) << name;
  }
}

// An edit of a stored login whose content holds fields this program does not
// know: decode, change a known field, carry the unknown fields, encode.
TEST(Protoc, EditKeepsUnknownFieldsSeenByDecodeRaw) {
  auto stored = decode_item_proto(hex(
      "0A 07 0A 01 74 92 03 01 7A"
      "12 0B 1A 06 0A 01 65 90 03 07 90 03 02"
      "22 08 0A 01 64 1A 00 90 03 09"
      "90 03 63"));
  ASSERT_TRUE(stored);
  pb::Item edited;
  edited.mutable_metadata()->set_name("new");
  edited.mutable_content()->mutable_login()->set_item_email("x");
  auto* f = edited.add_extra_fields();
  f->set_field_name("d");
  f->mutable_text();
  copy_unknown_fields(*stored, edited);
  auto bytes = encode_item_proto(edited);
  ASSERT_TRUE(bytes);
  auto raw = run_tool(std::string(PROTOC_EXECUTABLE) + " --decode_raw", bytes->view());
  ASSERT_EQ(raw.status, 0);
  EXPECT_EQ(raw.out,
            "1 {\n  1: \"new\"\n  50: \"z\"\n}\n"
            "2 {\n  3 {\n    1: \"x\"\n    50: 7\n  }\n  50: 2\n}\n"
            "4 {\n  1: \"d\"\n  3: \"\"\n}\n"
            "50: 99\n");
}

// The python module generated from the same .proto file by protoc.
class Python : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = run_tool(testing::protoc_command("--python_out=" + dir_.path() + " item_v1.proto"));
    ASSERT_EQ(r.status, 0);
  }
  testing::ToolResult python(const std::string& script, std::string_view input = {}) {
    testing::write_file(dir_.file("script.py"), "import sys\nsys.path.insert(0, '" + dir_.path() +
                                                      "')\nimport item_v1_pb2 as pb\n" + script);
    return run_tool(std::string(testing::kPython) + " " + dir_.file("script.py"), input);
  }
  testing::TempDir dir_;
};

TEST_F(Python, ItemsWrittenByPythonDecodeHere) {
  auto r = python(R"(
item = pb.Item()
item.metadata.name = 'Wi-Fi \u00e9'
item.metadata.custom_icon = b''
item.content.wifi.ssid = 'home'
item.content.wifi.security = 7
s = item.content.wifi.sections.add()
s.section_name = 'S'
f = s.section_fields.add()
f.field_name = 'when'
f.timestamp.timestamp.seconds = -86400
item.extra_fields.add().field_name = 'empty'
sys.stdout.buffer.write(item.SerializeToString())
)");
  ASSERT_EQ(r.status, 0);
  auto item = decode_item_proto(base::as_bytes(r.out));
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->metadata().name(), "Wi-Fi \xC3\xA9");
  EXPECT_TRUE(item->metadata().has_custom_icon());
  EXPECT_EQ(item->content().wifi().security(), 7);
  EXPECT_EQ(item->content().wifi().sections(0).section_fields(0).timestamp().timestamp().seconds(), -86400);
  EXPECT_EQ(item->extra_fields(0).content_case(), pb::ExtraField::CONTENT_NOT_SET);
}

TEST_F(Python, ReadsEveryKindThatWeEncode) {
  for (const auto& [name, item] : testing::sample_items()) {
    auto bytes = encode_item_proto(item);
    ASSERT_TRUE(bytes);
    auto r = python(R"(
data = sys.stdin.buffer.read()
item = pb.Item()
item.ParseFromString(data)
assert item.SerializeToString() == data
print(item.content.WhichOneof('content'))
print(len(item.extra_fields), item.metadata.name)
)", bytes->view());
    ASSERT_EQ(r.status, 0) << name;
    std::string kind = item.content().GetDescriptor()->FindFieldByNumber(item.content().content_case())->name();
    EXPECT_EQ(r.out, kind + "\n4 " + item.metadata().name() + "\n") << name;
  }
}

}  // namespace
}  // namespace ostrel::kivo_types
