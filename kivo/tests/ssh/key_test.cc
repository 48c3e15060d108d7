// The OpenSSH private-key container, the wire encoding, the private-key
// parser's refusals and key generation, on keys this library makes.
#include "kivo/ssh/key.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "kivo/ssh/generate.h"
#include "kivo/ssh/parse.h"
#include "kivo/ssh/wire.h"
#include "ssh/pem.h"

namespace kivo::ssh {
namespace {

using Kind = SshKeyError::Kind;

std::optional<Kind> kind_of(const base::Error& e) {
  const SshKeyError* k = e.find<SshKeyError>();
  return k != nullptr ? std::optional(k->kind) : std::nullopt;
}

// ---- wire ----

struct MpintCase {
  std::string_view name, magnitude, encoded;
};

void PrintTo(const MpintCase& c, std::ostream* os) { *os << c.name; }
constexpr MpintCase kMpints[] = {
    {"Zero", "", "00000000"},
    {"LeadingZerosDropped", "0000007f", "000000017f"},
    {"TopBitGetsZeroByte", "80", "000000020080"},
    {"Wide", "0123456789", "000000050123456789"},
};

class Mpints : public testing::TestWithParam<MpintCase> {};

TEST_P(Mpints, WriteAndReadBack) {
  const auto& c = GetParam();
  WireWriter w;
  w.write_mpint(*base::hex_decode(c.magnitude));
  EXPECT_EQ(base::hex_encode(w.bytes()), c.encoded);
  WireReader r(w.bytes());
  auto back = r.read_mpint();
  ASSERT_TRUE(back);
  std::string_view want = c.magnitude;
  while (want.starts_with("00")) want.remove_prefix(2);
  EXPECT_EQ(base::hex_encode(*back), want);
  EXPECT_TRUE(r.empty());
}

INSTANTIATE_TEST_SUITE_P(All, Mpints, testing::ValuesIn(kMpints),
                         [](const auto& i) { return std::string(i.param.name); });

struct BadWire {
  std::string_view name, encoded, error;
};

void PrintTo(const BadWire& c, std::ostream* os) { *os << c.name; }
constexpr BadWire kBadMpints[] = {
    {"Negative", "0000000180", "negative mpint"},
    {"NeedlessZero", "00000002007f", "mpint with a needless leading zero"},
    {"ZeroAsByte", "0000000100", "mpint zero written with a byte"},
    {"LongerThanData", "0000000501", "string of 5 bytes exceeds the remaining 1"},
    {"NoLength", "0000", "unexpected end of data"},
};

class BadMpints : public testing::TestWithParam<BadWire> {};

TEST_P(BadMpints, AreRefusedWithoutMovingTheCursor) {
  const auto& c = GetParam();
  auto bytes = *base::hex_decode(c.encoded);
  WireReader r(bytes);
  auto got = r.read_mpint();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), c.error);
  EXPECT_EQ(r.remaining(), bytes.size());
}

INSTANTIATE_TEST_SUITE_P(All, BadMpints, testing::ValuesIn(kBadMpints),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- errors ----

TEST(SshKeyErrorText, DebugFormQuotesTheMessage) {
  struct Case {
    Kind kind;
    std::string_view message, want;
  };
  const Case cases[] = {
      {Kind::InvalidPassword, "", R"(InvalidPassword(""))"},
      {Kind::GenerationFailed, "RSA key generation failed", R"(GenerationFailed("RSA key generation failed"))"},
      {Kind::InvalidPublicKey, "say \"hi\"\n", R"(InvalidPublicKey("say \"hi\"\n"))"},
      {Kind::InvalidPrivateKey, "a\\b", R"(InvalidPrivateKey("a\\b"))"},
  };
  for (const auto& c : cases) {
    base::Error e = ssh_key_error(c.kind, std::string(c.message));
    EXPECT_EQ(e.message(), c.message);
    ASSERT_NE(e.find<SshKeyError>(), nullptr);
    EXPECT_EQ(e.find<SshKeyError>()->debug_text(), c.want);
  }
}

// ---- the container ----

KeyPair new_key(std::string comment) {
  auto made = generate_ssh_key_pair(KeyType::Ed25519, comment, std::nullopt);
  EXPECT_TRUE(made);
  auto read = read_openssh_private_key(made->private_key.view());
  EXPECT_TRUE(read);
  return read->key_pair()->clone();
}

TEST(OpensshPrivateKey, UnencryptedRoundTripIsByteExact) {
  auto made = generate_ssh_key_pair(KeyType::Ed25519, "me@host", std::nullopt);
  ASSERT_TRUE(made);
  const std::string_view text = made->private_key.view();
  EXPECT_TRUE(text.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  EXPECT_TRUE(text.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
  auto key = read_openssh_private_key(text);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_FALSE(key->is_encrypted());
  EXPECT_EQ(key->cipher(), "none");
  EXPECT_EQ(key->public_key().to_openssh(), made->public_key);
  EXPECT_TRUE(made->public_key.starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI"));
  EXPECT_TRUE(made->public_key.ends_with(" me@host"));
  ASSERT_NE(key->key_pair(), nullptr);
  EXPECT_EQ(key->key_pair()->comment(), "me@host");
  EXPECT_EQ(key->to_openssh().view(), text);
}

TEST(OpensshPrivateKey, EncryptedKeyOpensOnlyWithItsPassphrase) {
  auto made = generate_ssh_key_pair(KeyType::Ed25519, "c", base::SecretString("right"));
  ASSERT_TRUE(made);
  auto key = read_openssh_private_key(made->private_key.view());
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_TRUE(key->is_encrypted());
  EXPECT_EQ(key->cipher(), "aes256-ctr");
  EXPECT_EQ(key->kdf(), "bcrypt");
  EXPECT_EQ(key->key_pair(), nullptr);
  EXPECT_EQ(key->public_key().comment, "");  // the comment is encrypted
  EXPECT_EQ(key->public_key().to_openssh() + " c", made->public_key);
  EXPECT_EQ(key->to_openssh().view(), made->private_key.view());

  auto opened = key->decrypt("right");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->public_key().to_openssh(), made->public_key);
  for (std::string_view wrong : {"wrong", ""}) {
    auto refused = key->decrypt(wrong);
    ASSERT_FALSE(refused) << wrong;
    EXPECT_EQ(kind_of(refused.error()), Kind::InvalidPassword) << wrong;
  }
}

TEST(OpensshPrivateKey, TwoEncryptionsDiffer) {
  KeyPair key = new_key("");
  auto a = PrivateKey::encrypted(key, "pw");
  auto b = PrivateKey::encrypted(key, "pw");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->to_openssh().view(), b->to_openssh().view());  // fresh salt and check numbers
  EXPECT_FALSE(PrivateKey::encrypted(key, ""));
}

// The armour and the container, assembled by hand so that each fault can be
// put in one place.
struct Container {
  std::string magic = std::string("openssh-key-v1\0", 15);
  std::string cipher = "none", kdf = "none";
  std::uint32_t count = 1;
  std::uint32_t check1 = 7, check2 = 7;
  std::string comment = "c";
  std::string padding;  // default: 1, 2, 3, ... to a whole block
  std::string trailer;  // bytes after the private section
  bool wrong_public = false;

  std::string text(const KeyPair& key, std::size_t width = 70, std::string_view label = "OPENSSH PRIVATE KEY",
                   std::string_view eol = "\n") const {
    WireWriter section;
    section.write_u32(check1);
    section.write_u32(check2);
    section.write_text(key.algorithm());
    section.write_bytes(key.fields());
    section.write_text(comment);
    if (padding.empty()) {
      for (std::uint8_t p = 1; section.size() % 8 != 0; ++p) section.write_u8(p);
    } else {
      section.write_bytes(base::as_bytes(padding));
    }
    WireWriter w;
    w.write_bytes(base::as_bytes(magic));
    w.write_text(cipher);
    w.write_text(kdf);
    w.write_string({});
    w.write_u32(count);
    base::Bytes blob = key.public_key().blob;
    if (wrong_public) blob = new_key("").public_key().blob;
    w.write_string(blob);
    w.write_string(section.bytes());
    w.write_bytes(base::as_bytes(trailer));
    std::string pem(write_pem(label, w.bytes(), width).view());
    if (eol != "\n") {
      std::string out;
      for (char ch : pem) {
        if (ch == '\n') {
          out += eol;
        } else {
          out += ch;
        }
      }
      return out;
    }
    return pem;
  }
};

TEST(OpensshPrivateKey, ReadsWhatTheArmourAllows) {
  KeyPair key = new_key("c");
  Container ok;
  struct Case {
    std::string name, text;
  };
  const Case cases[] = {
      {"Plain", ok.text(key)},
      {"CrLf", ok.text(key, 70, "OPENSSH PRIVATE KEY", "\r\n")},
      {"SurroundingWhiteSpace", "\n  \t" + ok.text(key) + "\n\n  "},
      {"NoFinalLineEnd", [&] {
         auto t = ok.text(key);
         t.pop_back();
         return t;
       }()},
  };
  for (const auto& c : cases) {
    auto read = read_openssh_private_key(c.text);
    ASSERT_TRUE(read) << c.name << ": " << read.error().message();
    EXPECT_EQ(read->key_pair()->comment(), "c") << c.name;
    EXPECT_EQ(read->public_key().blob, key.public_key().blob) << c.name;
  }
}

TEST(OpensshPrivateKey, RefusesDamagedKeys) {
  KeyPair key = new_key("");
  auto with = [&](auto change) {
    Container c;
    change(c);
    return c.text(key);
  };
  struct Case {
    std::string name, text, error;
  };
  const Case cases[] = {
      {"Rewrapped", Container().text(key, 64), "PEM: line 2 is 64 characters long, not 70"},
      {"OtherLabel", Container().text(key, 70, "PRIVATE KEY"), "PEM label PRIVATE KEY is not OPENSSH PRIVATE KEY"},
      {"MismatchedEnd", [&] {
         auto t = Container().text(key);
         t.replace(t.find("END OPENSSH"), 11, "END OPENSSL");
         return t;
       }(),
       "PEM: BEGIN OPENSSH PRIVATE KEY ended by END OPENSSL PRIVATE KEY"},
      {"NotBase64", [&] {
         auto t = Container().text(key);
         t[40] = '*';
         return t;
       }(),
       ""},
      {"Headers", "-----BEGIN OPENSSH PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n-----END OPENSSH PRIVATE KEY-----\n",
       "PEM: encapsulated headers are not supported"},
      {"WrongMagic", with([](Container& c) { c.magic = std::string("openssh-key-v2\0", 15); }),
       "not an openssh-key-v1 key"},
      {"TwoKeys", with([](Container& c) { c.count = 2; }), "2 keys in one file"},
      {"UnknownCipher", with([](Container& c) { c.cipher = "rot13"; }), "unknown cipher rot13"},
      {"KdfWithoutCipher", with([](Container& c) { c.kdf = "bcrypt"; }), "key derivation without a cipher"},
      {"Trailer", with([](Container& c) { c.trailer = "x"; }), "bytes after the private section"},
      {"ChecksDiffer", with([](Container& c) { c.check2 = 8; }), "check numbers of the private section differ"},
      {"BadPadding", with([](Container& c) { c.padding = std::string("\x01\x03", 2); }), ""},
      {"OtherPublicKey", with([](Container& c) { c.wrong_public = true; }),
       "the private key does not match its public key"},
  };
  for (const auto& c : cases) {
    auto read = read_openssh_private_key(c.text);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(kind_of(read.error()), Kind::InvalidPrivateKey) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(read.error().message(), c.error) << c.name;
    }
  }
}

TEST(KeyPairFields, Ed25519SecretMustHoldItsPublicKey) {
  KeyPair key = new_key("");
  base::SecretBytes fields(key.fields());
  fields[fields.size() - 1] ^= 1;  // the last byte of the secret's public half
  auto bad = KeyPair::from_fields("ssh-ed25519", std::move(fields), "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "private key fields: Ed25519 private key does not hold its public key");
  auto unknown = KeyPair::from_fields("ssh-foo", base::SecretBytes(key.fields()), "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), R"(private key fields: unsupported key type "ssh-foo")");
}

// Keys that OpenSSH refuses to load: an agent that lists one makes
// OpenSSH's clients refuse every key it holds.
TEST(KeyPairFields, RefusesWhatOpensshRefuses) {
  const base::Bytes big(128, 0xC5);   // a 1024-bit magnitude
  const base::Bytes small(96, 0xC5);  // 768 bits
  const base::Bytes e{1, 0, 1};
  const base::Bytes zero;
  auto rsa = [&](const base::Bytes& n, const base::Bytes& exponent) {
    WireWriter w;
    for (const auto* m : {&n, &exponent, &big, &big, &big, &big}) w.write_mpint(*m);
    return std::move(w).take();
  };
  base::Bytes off_curve(65, 0);  // (1, 1) is not a point of P-256
  off_curve[0] = 4;
  off_curve[32] = 1;
  off_curve[64] = 1;
  auto ecdsa = [&](const base::Bytes& point) {
    WireWriter w;
    w.write_text("nistp256");
    w.write_string(point);
    w.write_mpint(base::Bytes{7});
    return std::move(w).take();
  };
  struct Case {
    std::string name, algorithm;
    base::SecretBytes fields;
    std::string error;  // empty: accepted
  };
  Case cases[] = {
      {"Rsa1024", "ssh-rsa", rsa(big, e), ""},
      {"Rsa768", "ssh-rsa", rsa(small, e), "private key fields: RSA modulus of 768 bits is under 1024 bits"},
      {"RsaZeroModulus", "ssh-rsa", rsa(zero, e), "private key fields: RSA modulus is zero"},
      {"RsaZeroExponent", "ssh-rsa", rsa(big, zero), "private key fields: RSA public exponent is zero"},
      {"EcdsaOffCurve", "ecdsa-sha2-nistp256", ecdsa(off_curve),
       "private key fields: elliptic-curve point is not on its curve"},
  };
  for (auto& c : cases) {
    auto key = KeyPair::from_fields(c.algorithm, std::move(c.fields), "");
    if (c.error.empty()) {
      EXPECT_TRUE(key) << c.name << ": " << key.error().message();
      continue;
    }
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(kind_of(key.error()), Kind::InvalidPrivateKey) << c.name;
    EXPECT_EQ(key.error().message(), c.error) << c.name;
  }
  // The public blobs are checked the same way.
  WireWriter rsa_blob;
  rsa_blob.write_text("ssh-rsa");
  rsa_blob.write_mpint(e);
  rsa_blob.write_mpint(small);
  auto small_public = read_public_key_blob(rsa_blob.bytes());
  ASSERT_FALSE(small_public);
  EXPECT_EQ(small_public.error().message(), "public key: RSA modulus of 768 bits is under 1024 bits");
  WireWriter ec_blob;
  ec_blob.write_text("ecdsa-sha2-nistp256");
  ec_blob.write_text("nistp256");
  ec_blob.write_string(off_curve);
  auto off_public = read_public_key_blob(ec_blob.bytes());
  ASSERT_FALSE(off_public);
  EXPECT_EQ(off_public.error().message(), "public key: elliptic-curve point is not on its curve");
}

TEST(PublicKeyBlob, ChecksTheFieldsOfItsType) {
  KeyPair key = new_key("");
  auto good = read_public_key_blob(key.public_key().blob);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->algorithm, "ssh-ed25519");
  base::Bytes longer = key.public_key().blob;
  longer.push_back(0);
  auto trailing = read_public_key_blob(longer);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(kind_of(trailing.error()), Kind::InvalidPublicKey);
  EXPECT_EQ(trailing.error().message(), "public key: bytes after the key");
  WireWriter w;
  w.write_text("ecdsa-sha2-nistp256");
  w.write_text("nistp384");
  w.write_string(base::Bytes(65, 4));
  auto curve = read_public_key_blob(w.bytes());
  ASSERT_FALSE(curve);
  EXPECT_EQ(curve.error().message(), "public key: curve nistp384 does not match the key type ecdsa-sha2-nistp256");
}

// ---- the parser ----

TEST(ParseSshPrivateKey, RefusesWhatIsNoKey) {
  KeyPair key = new_key("");
  Container damaged;
  damaged.check2 = 1;
  struct Case {
    std::string name, text, cause;
  };
  const Case cases[] = {
      {"Empty", "", "PEM: no BEGIN and END lines"},
      {"Text", "just some text\nover two lines", "PEM: the text does not begin with a BEGIN line"},
      {"PublicKey", key.public_key().to_openssh(), "PEM: no BEGIN and END lines"},
      {"Certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "PEM label CERTIFICATE is not OPENSSH PRIVATE KEY"},
      {"EncryptedPkcs8", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n",
       "PEM label ENCRYPTED PRIVATE KEY is not OPENSSH PRIVATE KEY"},
      {"DamagedOpenssh", damaged.text(key), "check numbers of the private section differ"},
      {"Pkcs8NotDer", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "PEM label PRIVATE KEY is not OPENSSH PRIVATE KEY"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ssh_private_key(c.text);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().message(), "Failed to parse SSH private key") << c.name;
    ASSERT_NE(parsed.error().cause(), nullptr) << c.name;
    EXPECT_EQ(parsed.error().cause()->message(), c.cause) << c.name;
  }
}

TEST(ParseSshPrivateKey, KeepsAnEncryptedKeyEncrypted) {
  auto made = generate_ssh_key_pair(KeyType::Ed25519, "", base::SecretString("pw"));
  ASSERT_TRUE(made);
  auto parsed = parse_ssh_private_key(made->private_key.view());
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->is_encrypted());
  EXPECT_EQ(parsed->public_key().to_openssh(), made->public_key);
}

// ---- generation ----

TEST(GenerateSshKeyPair, NormalizesTheComment) {
  struct Case {
    std::string_view name, comment, want;
  };
  const Case cases[] = {
      {"TwoLines", "first\nsecond", "first second"},
      {"CrLf", "a\r\nb", "a  b"},
      {"OnlySpaces", "   ", ""},
      {"LineEndsAround", "\r\n x \n", "x"},
      {"Empty", "", ""},
      {"UnicodeSpaceTrimmed", "\u00a0key\u3000", "key"},
  };
  for (const auto& c : cases) {
    auto made = generate_ssh_key_pair(KeyType::Ed25519, c.comment, std::nullopt);
    ASSERT_TRUE(made) << c.name;
    auto key = read_openssh_private_key(made->private_key.view());
    ASSERT_TRUE(key) << c.name;
    EXPECT_EQ(key->key_pair()->comment(), c.want) << c.name;
    auto fields = std::string_view(made->public_key);
    EXPECT_EQ(fields.substr(std::min(fields.size(), fields.find(' ', 12))),
              c.want.empty() ? std::string() : " " + std::string(c.want))
        << c.name;
  }
}

TEST(GenerateSshKeyPair, EmptyPassphraseWritesTheKeyUnencrypted) {
  auto made = generate_ssh_key_pair(KeyType::Ed25519, "", base::SecretString(""));
  ASSERT_TRUE(made);
  auto key = read_openssh_private_key(made->private_key.view());
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->is_encrypted());
}

}  // namespace
}  // namespace kivo::ssh
