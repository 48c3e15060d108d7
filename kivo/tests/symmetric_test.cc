#include "kivo/crypto/symmetric.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kivo {
namespace {

using K = EncryptionTagKind;

base::Bytes key_of(std::uint8_t fill, std::size_t len = 32) { return base::Bytes(len, fill); }

TEST(EncryptionTag, LabelsAndLengths) {
  struct {
    EncryptionTag tag;
    const char* label;
  } cases[] = {
      {K::VaultContent, "vaultcontent"},
      {K::ItemKey, "itemkey"},
      {K::ItemContent, "itemcontent"},
      {K::LinkKey, "linkkey"},
      {K::FileKey, "filekey"},
      {K::FileData, "filedata"},
      {K::FileMetadata, "v2;filemetadata.item.kivo.ostrel"},
      {EncryptionTag::file_data_v2(0, 3), "v2;0;3;filedata.item.kivo.ostrel"},
      {EncryptionTag::file_data_v2(18446744073709551615u, 10), "v2;18446744073709551615;10;filedata.item.kivo.ostrel"},
      {K::FolderKey, "key.folder.kivo.ostrel"},
      {K::FolderContent, "content.folder.kivo.ostrel"},
      {K::ShareKey, "sharekey"},
      {K::PersonalAccessTokenKey, "ostrel.kivo.personal_access_token.key"},
      {K::Payload, "ostrel.kivo.payload"},
      {K::None, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encryption_tag_label(c.tag), c.label);
}

TEST(SymmetricBlob, SealsAndOpens) {
  auto key = key_of(7);
  for (std::string_view text : {std::string_view(""), std::string_view("x"), std::string_view("item content")}) {
    auto blob = encrypt_symmetric(base::as_bytes(text), key, K::ItemContent);
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(blob->size(), text.size() + 28);
    auto again = encrypt_symmetric(base::as_bytes(text), key, K::ItemContent);
    EXPECT_NE(*blob, *again);  // fresh nonce
    auto plain = decrypt_symmetric(*blob, key, K::ItemContent);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->view(), text);
  }
}

TEST(SymmetricBlob, EveryFailureIsTheSameOpaqueError) {
  auto key = key_of(1);
  auto blob = *encrypt_symmetric(base::as_bytes("secret"), key, K::ItemKey);
  auto chunk = *encrypt_symmetric(base::as_bytes("chunk"), key, EncryptionTag::file_data_v2(0, 3));
  auto tampered = [&](std::size_t at) {
    auto b = blob;
    b[at] ^= 0x01;
    return b;
  };
  struct Case {
    const char* name;
    base::Bytes blob;
    base::Bytes key;
    EncryptionTag tag;
  } cases[] = {
      {"OtherTag", blob, key, K::ItemContent},
      {"NoneTag", blob, key, K::None},
      {"WrongKey", blob, key_of(2), K::ItemKey},
      {"ShortKey", blob, key_of(1, 31), K::ItemKey},
      {"LongKey", blob, key_of(1, 33), K::ItemKey},
      {"NonceByte", tampered(0), key, K::ItemKey},
      {"CiphertextByte", tampered(12), key, K::ItemKey},
      {"TagByte", tampered(blob.size() - 1), key, K::ItemKey},
      {"TwelveBytes", base::Bytes(blob.begin(), blob.begin() + 12), key, K::ItemKey},
      {"TwentySevenBytes", base::Bytes(27, 0), key, K::ItemKey},
      {"ChunkMovedToOtherIndex", chunk, key, EncryptionTag::file_data_v2(1, 3)},
      {"ChunkMovedToOtherCount", chunk, key, EncryptionTag::file_data_v2(0, 4)},
  };
  for (const auto& c : cases) {
    auto r = decrypt_symmetric(c.blob, c.key, c.tag);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), "Error") << c.name;
    EXPECT_TRUE(r.error().is<CipherError>()) << c.name;
  }
  EXPECT_FALSE(encrypt_symmetric(base::as_bytes("x"), key_of(1, 16), K::None).has_value());
  EXPECT_TRUE(decrypt_symmetric(chunk, key, EncryptionTag::file_data_v2(0, 3)).has_value());
}

// The blob format is shared with the service: an independent AES-GCM
// implementation must open what we seal and the reverse.
TEST(SymmetricBlob, InteroperatesWithAnIndependentAesGcm) {
  auto key = key_of(0x42);
  auto blob = *encrypt_symmetric(base::as_bytes("hello from the client"), key, K::VaultContent);
  std::string script =
      "import sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "k = bytes.fromhex(sys.argv[1]); b = bytes.fromhex(sys.argv[2])\n"
      "a = AESGCM(k)\n"
      "print(a.decrypt(b[:12], b[12:], b'vaultcontent').decode())\n"
      "n = bytes(range(12))\n"
      "print((n + a.encrypt(n, b'from the service', b'key.folder.kivo.ostrel')).hex())\n";
  std::string cmd = "/usr/bin/python3 -c \"$KIVO_PY\" " + base::hex_encode(key) + " " + base::hex_encode(blob);
  setenv("KIVO_PY", script.c_str(), 1);
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line1[256] = {}, line2[512] = {};
  ASSERT_NE(std::fgets(line1, sizeof line1, p), nullptr);
  ASSERT_NE(std::fgets(line2, sizeof line2, p), nullptr);
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(std::string(line1), "hello from the client\n");
  std::string hex(line2);
  hex.pop_back();
  auto theirs = base::hex_decode(hex);
  ASSERT_TRUE(theirs.has_value());
  auto opened = decrypt_symmetric(*theirs, key, K::FolderKey);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->view(), "from the service");
}

}  // namespace
}  // namespace kivo
