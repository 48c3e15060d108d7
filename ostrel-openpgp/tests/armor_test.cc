#include "ostrel/openpgp/armor.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace ostrel::openpgp {
namespace {

TEST(Armor, WrittenForm) {
  struct Case {
    std::string_view name;
    std::size_t size;
    std::string want_body;  // the lines between the empty line and the checksum
  };
  const Case cases[] = {
      {"Empty", 0, ""},
      {"OneFullLine", 48, std::string(64, 'A') + "\n"},
      {"FullLinePlusOne", 49, std::string(64, 'A') + "\nAA==\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data(c.size, 0);
    auto out = armor(data, ArmorBlockType::message());
    ASSERT_TRUE(out);
    std::uint32_t crc = crc24(data);
    std::uint8_t sum[3] = {std::uint8_t(crc >> 16), std::uint8_t(crc >> 8), std::uint8_t(crc)};
    EXPECT_EQ(*out, "-----BEGIN PGP MESSAGE-----\n\n" + c.want_body + "=" + base::base64_encode(sum) +
                        "\n-----END PGP MESSAGE-----\n");
    auto back = unarmor(base::as_bytes(*out), ArmorBlockType::message());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, data);
  }
  EXPECT_EQ(crc24({}), 0xB704CEu);
  EXPECT_EQ(*armor({}, ArmorBlockType::signature()), "-----BEGIN PGP SIGNATURE-----\n\n=twTO\n-----END PGP SIGNATURE-----\n");
}

TEST(Armor, Reading) {
  Bytes data = {1, 2, 3, 4, 5};
  std::string sig = armor_block(data, ArmorBlockType::signature(), true);
  std::string no_sum = armor_block(data, ArmorBlockType::signature(), false);
  std::string crlf;
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string headers = "-----BEGIN PGP SIGNATURE-----\nVersion: x\nComment: y\n\nAQIDBAU=\n-----END PGP SIGNATURE-----\n";
  std::string bad_sum = sig;
  bad_sum.replace(bad_sum.find("\n=") + 2, 4, "AAAA");
  struct Case {
    std::string_view name;
    std::string input;
    std::optional<ArmorBlockType> expected;
    std::string want_error;  // empty: decodes to `data`
  };
  const Case cases[] = {
      {"AnyTypeWhenNoneExpected", sig, std::nullopt, ""},
      {"Expected", sig, ArmorBlockType::signature(), ""},
      {"NoChecksum", no_sum, ArmorBlockType::signature(), ""},
      {"CrLf", crlf, ArmorBlockType::signature(), ""},
      {"HeaderLines", headers, ArmorBlockType::signature(), ""},
      {"LeadingText", "some text\n" + sig, std::nullopt, ""},
      {"WrongType", armor_block(data, ArmorBlockType::message(), true), ArmorBlockType::signature(),
       "Wrong header, got: PGP MESSAGE expected PGP SIGNATURE"},
      {"NoHeader", "no armor here", std::nullopt, "No armor header found"},
      {"UnknownLabelExpected", "-----BEGIN SOMETHING-----\n\nAQ==\n-----END SOMETHING-----\n",
       ArmorBlockType::message(), "No armor header found"},
      {"BadChecksum", bad_sum, std::nullopt, "Failed to decode armor due to io: armor checksum mismatch"},
      {"MissingFooter", sig.substr(0, sig.find("-----END")), std::nullopt,
       "Failed to decode armor due to io: missing armor footer"},
      {"OtherFooter", "-----BEGIN PGP SIGNATURE-----\n\nAQIDBAU=\n-----END PGP MESSAGE-----\n", std::nullopt,
       "Failed to decode armor due to io: armor footer does not match the header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = unarmor(base::as_bytes(c.input), c.expected);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, data);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want_error);
    }
  }
  auto bad_b64 = unarmor(base::as_bytes(std::string("-----BEGIN PGP MESSAGE-----\n\n@@@@\n-----END PGP MESSAGE-----\n")),
                         std::nullopt);
  ASSERT_FALSE(bad_b64);
  EXPECT_TRUE(bad_b64.error().text().starts_with("Failed to decode armor due to io: invalid base64 in armor"));
}

TEST(Armor, BlockTypes) {
  for (std::string_view label : {"PGP MESSAGE", "PGP SIGNATURE", "PGP PUBLIC KEY BLOCK", "PGP PRIVATE KEY BLOCK",
                                 "PGP MESSAGE, PART 2/3", "PGP ARMORED FILE", "PGP SIGNED MESSAGE", "RSA PUBLIC KEY",
                                 "EC PRIVATE KEY", "PUBLIC KEY", "PRIVATE KEY", "OPENSSH PUBLIC KEY", "OPENSSH PRIVATE KEY"}) {
    auto t = ArmorBlockType::from_label(label);
    ASSERT_TRUE(t) << label;
    EXPECT_EQ(t->label(), label);
  }
  EXPECT_FALSE(ArmorBlockType::from_label("PGP MESSAGE, PART x/3"));
  EXPECT_FALSE(*ArmorBlockType::from_label("PGP MESSAGE, PART 1/3") == *ArmorBlockType::from_label("PGP MESSAGE, PART 2/3"));
  EXPECT_FALSE(*ArmorBlockType::from_label("RSA PUBLIC KEY") == *ArmorBlockType::from_label("DSA PUBLIC KEY"));
}

TEST(Armor, ResolveEncoding) {
  std::string block = armor_block(Bytes{1}, ArmorBlockType::signature(), true);
  struct Case {
    std::string_view name;
    Bytes input;
    DataEncoding given, want;
  };
  auto b = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  Bytes not_utf8 = b("-----BEGIN PGP SIGNATURE-----");
  not_utf8.push_back(0xFF);
  Bytes nbsp = {0xC2, 0xA0};
  Bytes with_nbsp = nbsp;
  for (char c : block) with_nbsp.push_back(std::uint8_t(c));
  const Case cases[] = {
      {"ArmoredAsGiven", b("x"), DataEncoding::Armored, DataEncoding::Armored},
      {"BinaryAsGiven", b(block), DataEncoding::Binary, DataEncoding::Binary},
      {"Block", b(block), DataEncoding::Auto, DataEncoding::Armored},
      {"LeadingWhiteSpace", b("  \n" + block), DataEncoding::Auto, DataEncoding::Armored},
      {"LeadingNoBreakSpace", with_nbsp, DataEncoding::Auto, DataEncoding::Armored},
      {"FourteenCharacters", b("-----BEGIN PGP"), DataEncoding::Auto, DataEncoding::Binary},
      {"NotUtf8", not_utf8, DataEncoding::Auto, DataEncoding::Binary},
      {"Packets", Bytes{0xC2, 0x01, 0x04, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, DataEncoding::Auto,
       DataEncoding::Binary},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_data_encoding(c.input, c.given), c.want) << c.name;
}

TEST(Armor, DetachedSignaturesChecksumLine) {
  SignaturePacket v4, v6;
  v4.version = 4;
  v6.version = 6;
  v6.salt.assign(16, 0);
  auto has_sum = [](const std::vector<SignaturePacket>& sigs) {
    auto out = write_detached_signatures(sigs, false);
    std::string s(out->begin(), out->end());
    return s.find("\n=") != std::string::npos;
  };
  EXPECT_TRUE(has_sum({v4, v6}));
  EXPECT_FALSE(has_sum({v6, v6}));
  EXPECT_FALSE(has_sum({}));
  auto binary = write_detached_signatures({v4, v6}, true);
  ASSERT_TRUE(binary);
  auto packets = read_packets(*binary);
  ASSERT_TRUE(packets);
  EXPECT_EQ(packets->size(), 2u);
}

TEST(Cleartext, Parsing) {
  std::string msg =
      "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256, SHA512\n\n- -dash\nline with trailing  \t\n\n"
      "-----BEGIN PGP SIGNATURE-----\n\nAQ==\n-----END PGP SIGNATURE-----\n";
  auto c = parse_cleartext(msg);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->hash_headers, (std::vector<std::string>{"SHA256", "SHA512"}));
  EXPECT_EQ(c->text, "-dash\nline with trailing  \t\n");
  EXPECT_EQ(c->signed_text, "-dash\r\nline with trailing\r\n");
  EXPECT_EQ(c->signatures, Bytes{1});
}

}  // namespace
}  // namespace ostrel::openpgp
