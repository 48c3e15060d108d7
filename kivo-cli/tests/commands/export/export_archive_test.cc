/*
 * Checks the exported archive from its JSON data to the finished HTML page. The data is built as
 * one text, put into a plain or an encrypted envelope, and placed at a marker in the viewer page.
 * The encrypted form derives its key with Argon2id, and the tests open it again with the salt
 * stored in the envelope. ArchiveStream produces the same page piece by piece through a sink, so
 * its output is compared with the whole-text functions, which serve as the reference. Calls on the
 * stream follow the layout of the data: vaults with their items, then shared items, then finish.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json_value.h"
#include "commands/export/archive.h"
#include "commands/export/viewer.h"
#include "kivo/crypto/symmetric.h"

namespace kivo::cli {
namespace {

// Ids and times are fixed so that expected texts can be written out in full: 1700000000 is
// 2023-11-14T22:13:20Z, and the modify time is one second later.
Item make_item(std::string id, std::string title, ItemDataContent content) {
  Item item;
  item.id = std::move(id);
  item.share_id = "S1";
  item.vault_id = "V1";
  item.content.title = std::move(title);
  item.content.note = "n";
  item.content.content = std::move(content);
  item.create_time = civil_from_unix_seconds(1700000000);
  item.modify_time = civil_from_unix_seconds(1700000001);
  return item;
}

// Wraps one item in a vault with two folders, F2 inside F1. The item is moved along, attachments
// included, and the returned string is a copy that outlives the temporary secret it is read from.
std::string vault_json(ArchiveItem item) {
  ArchiveData data;
  data.exported_at = 1700000002;
  data.vaults.push_back(ArchiveVault{"S1", "V1", "Personal", "d", {{"F1", std::nullopt, "Work"}, {"F2", "F1", "Sub"}}, {}});
  data.vaults[0].items.push_back(std::move(item));
  return std::string(archive_data_json(data).view());
}

// The archive's DATA is the product: its whole text for one item, then the
// content object of every other kind.
TEST(ArchiveData, WholeDocumentOfOneLogin) {
  LoginItem login{"a@x", "alice", "pw", {"https://a.example"}, "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV", {}, {}};
  // Every field of the passkey filled: only what names it reaches the archive.
  Passkey passkey;
  // The key id, the key content, the relying party id, the user id, the credential id, the user
  // handle and the creation data are absent from the expected text below. A change that starts to
  // export one of them breaks this test.
  passkey.key_id = "key-id";
  passkey.content = {1, 2, 3};
  passkey.domain = "a.example";
  passkey.rp_id = "rp-id";
  passkey.rp_name = "A";
  passkey.user_name = "alice";
  passkey.user_display_name = "Alice";
  passkey.user_id = {4, 5};
  // Written as a plain number in the archive, unlike the item's own times, which become RFC 3339
  // text.
  passkey.create_time = 1700000003;
  passkey.note = "pk note";
  passkey.credential_id = {6, 7};
  passkey.user_handle = {8, 9};
  passkey.creation_data = PasskeyCreationData{"os", "1", "device", "2"};
  login.passkeys.push_back(passkey);
  Item item = make_item("I1", "GitHub", login);
  item.folder_id = "F2";
  item.state = ItemState::Trashed;
  item.pinned = true;
  // One extra field of each of four kinds. Hidden and text fields share the key "value", while a
  // timestamp is written as "unix_seconds" and a totp as "uri".
  item.content.extra_fields = {{"pin", ExtraFieldContent::make_hidden("1234")},
                               {"when", ExtraFieldContent::make_timestamp(5)},
                               {"code", ExtraFieldContent::make_totp("otpauth://totp/y?secret=JBSWY3DP")},
                               {"memo", ExtraFieldContent::make_text("plain")}};
  std::vector<ArchiveAttachment> files;
  // Five bytes, so the archive states size 5 and carries the Base64 text aGVsbG8=.
  files.push_back({"A1", "hello.txt", "text/plain", base::SecretBytes::from_string("hello")});
  // Comparing the whole text also fixes the order of the keys and shows that missing values are
  // written as null instead of being left out.
  EXPECT_EQ(vault_json(ArchiveItem{item, std::move(files)}),
            R"({"version":1,"exported_at":"2023-11-14T22:13:22Z","vaults":[{"share_id":"S1","vault_id":"V1",)"
            R"("name":"Personal","description":"d","folders":[{"id":"F1","parent_id":null,"name":"Work"},)"
            R"({"id":"F2","parent_id":"F1","name":"Sub"}],"items":[{"id":"I1","share_id":"S1","vault_id":"V1",)"
            R"("folder_id":"F2","kind":"login","state":"trashed","pinned":true,"title":"GitHub","note":"n",)"
            R"("alias_email":null,"create_time":"2023-11-14T22:13:20Z","modify_time":"2023-11-14T22:13:21Z",)"
            R"("last_use_time":null,"content":{"email":"a@x","username":"alice","password":"pw",)"
            R"("urls":["https://a.example"],"totp_uri":"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP","passkeys":[)"
            R"({"domain":"a.example","rp_name":"A","user_name":"alice","user_display_name":"Alice","note":"pk note",)"
            R"("create_time":1700000003}]},)"
            R"("extra_fields":[{"name":"pin","content":{"type":"hidden","value":"1234"}},)"
            R"({"name":"when","content":{"type":"timestamp","unix_seconds":5}},)"
            R"({"name":"code","content":{"type":"totp","uri":"otpauth://totp/y?secret=JBSWY3DP"}},)"
            R"({"name":"memo","content":{"type":"text","value":"plain"}}],)"
            R"("attachments":[{"id":"A1","name":"hello.txt","mime_type":"text/plain","size":5,)"
            R"("data":"aGVsbG8="}]}]}],"shared_items":[]})");
}

// Gives the kind and the content object of the first item in the first vault, as in "note {}". The
// JSON must hold at least one vault with one item, since the lookups are dereferenced directly.
std::string content_of(const std::string& json) {
  auto doc = base::json::parse(json);
  EXPECT_TRUE(doc.has_value());
  const auto& item = (*(*doc->find("vaults")->as_array())[0].find("items")->as_array())[0];
  base::json::Writer w;
  base::json::write_value(w, *item.find("content"));
  return std::string(*item.find("kind")->as_string()) + " " + w.take();
}

TEST(ArchiveData, ContentOfEveryKind) {
  IdentityItem identity;
  identity.full_name = "Alice A";
  identity.passport_number = "P1";
  identity.extra_work_details = {{"badge", ExtraFieldContent::make_text("7")}};
  identity.extra_sections = {{"Pets", {{"cat", ExtraFieldContent::make_text("Tom")}}}};
  const CustomSection wifi_section{"Router", {{"admin", ExtraFieldContent::make_hidden("root")}}};
  struct Case {
    const char* name;
    ItemDataContent content;
    std::string want;
  };
  // Kinds without data of their own still get an empty object. Card type and Wi-Fi security are
  // written as names, not numbers, and sections nest their fields in the same form as extra
  // fields.
  const Case cases[] = {
      {"note", NoteItem{}, "note {}"},
      {"alias", AliasItem{}, "alias {}"},
      {"card", CreditCardItem{"Alice", CardType::Visa, "4111", "123", "2030-01", "0000"},
       R"(credit_card {"cardholder_name":"Alice","card_type":"Visa","number":"4111","verification_number":"123",)"
       R"("expiration_date":"2030-01","pin":"0000"})"},
      {"ssh key", SshKeyItem{"PRIV", "PUB", {}}, R"(ssh_key {"private_key":"PRIV","public_key":"PUB","sections":[]})"},
      {"wifi", WifiItem{"home", "wpw", WifiSecurity::WPA2, {wifi_section}},
       R"(wifi {"ssid":"home","password":"wpw","security":"WPA2","sections":[{"name":"Router","fields":)"
       R"([{"name":"admin","content":{"type":"hidden","value":"root"}}]}]})"},
      {"custom", CustomItem{{wifi_section}},
       R"(custom {"sections":[{"name":"Router","fields":[{"name":"admin","content":{"type":"hidden","value":"root"}}]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_of(vault_json(ArchiveItem{make_item("I", "t", c.content), {}})), c.want);
  }
  // Identity content is held through Indirect, so it is passed in that wrapper. Only the start,
  // two members and the end of its long text are checked.
  const std::string got = content_of(vault_json(ArchiveItem{make_item("I", "t", Indirect<IdentityItem>(identity)), {}}));
  EXPECT_TRUE(got.starts_with(R"(identity {"full_name":"Alice A",)")) << got;
  EXPECT_NE(got.find(R"("passport_number":"P1")"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("extra_work_details":[{"name":"badge","content":{"type":"text","value":"7"}}])"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with(R"("extra_sections":[{"name":"Pets","fields":[{"name":"cat","content":{"type":"text","value":"Tom"}}]}]})"))
      << got;
}

// A title can hold anything; the page must still have exactly the elements
// of the viewer, so no '<' of the data reaches the HTML.
TEST(ArchiveHtml, DataNeverClosesItsElement) {
  // In raw HTML the closing tag would end the data element early, and the comment opener can
  // change how the rest of a script element is read.
  const std::string title = "</script><script>alert(1)</script><!--";
  const std::string json = vault_json(ArchiveItem{make_item("I1", title, NoteItem{}), {}});
  EXPECT_EQ(json.find('<'), std::string::npos);
  EXPECT_NE(json.find(R"(\u003c/script>\u003cscript>alert(1)\u003c/script>\u003c!--)"), std::string::npos);
  auto back = base::json::parse(json);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*(*(*back->find("vaults")->as_array())[0].find("items")->as_array())[0].find("title")->as_string(), title);

  const std::string page(export_viewer_template());
  // The search resumes one character after each hit, so overlapping matches would count too.
  const auto count = [](std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // The marker must occur once: the data takes its place, and the stream tests cut the page in two
  // at that point.
  ASSERT_EQ(count(page, kArchiveDataMarker), 1u);
  const base::SecretString html = archive_html(plain_archive_envelope(base::SecretString(json)).view());
  // Equal counts mean that the data added no script tag, opening or closing, to those of the
  // template.
  EXPECT_EQ(count(html.view(), "</script"), count(page, "</script"));
  EXPECT_EQ(count(html.view(), "<script"), count(page, "<script"));
  EXPECT_EQ(html.view().find(kArchiveDataMarker), std::string_view::npos);
  EXPECT_NE(html.view().find(R"(<script type="application/json" id="kivo-archive">{"format":"kivo-archive","version":1,)"
                             R"("encrypted":false,"data":{"version":1,)"),
            std::string_view::npos);
  // The page allows no network access of any kind.
  EXPECT_NE(page.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(page.find("connect-src 'none'"), std::string::npos);
}

// libargon2's own Argon2id vectors (version 19, 32-byte output).
TEST(ArchiveKey, Argon2idVectors) {
  struct Case {
    ArchiveKdfParams params;
    const char* password;
    const char* salt;
    const char* want;
  };
  // The costs are given as memory in KiB, iterations and parallelism, so {65536, 2, 1} is 64 MiB,
  // two passes and one lane. The last row differs from the first only in its password.
  const Case cases[] = {
      {{65536, 2, 1}, "password", "somesalt", "093a517b09e7ff154925f8ea3645fdfbe942c8f3ed907bdfc041cb6e4fda7f72"},
      {{256, 2, 2}, "password", "somesalt", "6d0037e0a588dfe0c03f59ea5f1d3af8bda6384b126b27c37b6f3aabda35baad"},
      {{65536, 2, 1}, "differentpassword", "somesalt",
       "0b84d652cf6b0c4beaef0dfe278ba6a80df6696281d7e0d2891b817d8c458fde"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string salt = c.salt;
    auto key = derive_archive_key(base::SecretString(c.password),
                                  std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()), c.params);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(base::hex_encode(key->span()), c.want);
  }
  // 8 KiB is the least memory Argon2 takes for one lane, but the salt has no bytes and libargon2
  // wants at least eight. The failure comes back as a result with a fixed text.
  auto bad = derive_archive_key(base::SecretString("pw"), std::span<const std::uint8_t>(), {8, 1, 1});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Error deriving archive key");
}

// The envelope opens with what it states: the key from Argon2id of the
// password with the stored salt and costs, then AES-256-GCM.
TEST(ArchiveEnvelope, EncryptedEnvelopeOpensOnlyWithItsPassword) {
  const base::SecretString data(R"({"version":1,"vaults":[],"shared_items":[]})");
  // Far lower costs than in the vectors above, as each envelope and each password tried below runs
  // the derivation once more.
  const ArchiveKdfParams params{64, 1, 1};
  auto envelope = encrypted_archive_envelope(data, base::SecretString("correct horse"), params);
  ASSERT_TRUE(envelope.has_value());
  auto doc = base::json::parse(*envelope);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc->find("format")->as_string(), "kivo-archive");
  EXPECT_EQ(doc->find("version")->as_i64(), 1);
  EXPECT_EQ(*doc->find("encrypted")->as_bool(), true);
  // The plain form keeps its content under "data"; the encrypted one must not have that key at
  // all.
  EXPECT_EQ(doc->find("data"), nullptr);
  const auto* kdf = doc->find("kdf");
  EXPECT_EQ(*kdf->find("name")->as_string(), "argon2id");
  EXPECT_EQ(kdf->find("memory_kib")->as_i64(), 64);
  EXPECT_EQ(kdf->find("iterations")->as_i64(), 1);
  EXPECT_EQ(kdf->find("parallelism")->as_i64(), 1);
  EXPECT_EQ(*doc->find("cipher")->find("name")->as_string(), "aes-256-gcm");
  auto salt = base::base64_decode(*kdf->find("salt")->as_string());
  ASSERT_TRUE(salt.has_value());
  EXPECT_EQ(salt->size(), kArchiveSaltLen);
  auto blob = base::base64_decode(*doc->find("ciphertext")->as_string());
  ASSERT_TRUE(blob.has_value());
  // GCM does not pad, so the blob is exactly the text plus a constant overhead.
  EXPECT_EQ(blob->size(), data.size() + kBlobOverhead);

  for (const char* password : {"correct horse", "correct hors", ""}) {
    SCOPED_TRACE(password);
    // Deriving works for a wrong password as well and simply gives another key. Only the
    // authentication tag checked in decryption tells them apart, so even a password one letter
    // short must fail there.
    auto key = derive_archive_key(base::SecretString(password), *salt, params);
    ASSERT_TRUE(key.has_value());
    auto plain = decrypt_symmetric(*blob, key->span(), EncryptionTagKind::None);
    if (std::string_view(password) == "correct horse") {
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(plain->view(), data.view());
    } else {
      EXPECT_FALSE(plain.has_value());
    }
  }
  // A fresh salt and nonce every time.
  auto again = encrypted_archive_envelope(data, base::SecretString("correct horse"), params);
  EXPECT_NE(*again, *envelope);
}

// The data goes in as raw JSON, not as a quoted string, so it has to be a complete JSON value
// already.
TEST(ArchiveEnvelope, PlainEnvelopeHoldsTheDataAsIs) {
  EXPECT_EQ(plain_archive_envelope(base::SecretString(R"({"version":1})")).view(),
            R"({"format":"kivo-archive","version":1,"encrypted":false,"data":{"version":1}})");
}

// A data set whose text crosses every boundary the stream has: pieces,
// slices of a file's text (a file of a size that is no multiple of 3), '<'
// in names, two vaults and shared items.
ArchiveData streamed_data() {
  ArchiveData data;
  data.exported_at = 1700000002;
  data.vaults.push_back(ArchiveVault{"S1", "V1", "<b>Personal</b>", "d", {{"F1", std::nullopt, "Work<"}}, {}});
  // A vault with neither folders nor items covers opening and closing a vault with nothing in
  // between.
  data.vaults.push_back(ArchiveVault{"S2", "V2", "Empty", "", {}, {}});
  for (int i = 0; i < 3; ++i) {
    Item item = make_item("I" + std::to_string(i), "title <" + std::to_string(i) + ">", NoteItem{});
    std::vector<ArchiveAttachment> files;
    if (i == 1) {
      // 7340033 bytes leave a remainder of 2 when divided by 3, so the Base64 text of 9786712
      // characters ends in one padding sign. If slices were encoded at lengths that are no
      // multiple of 3, padding would turn up in the middle.
      base::SecretBytes big(7 * 1024 * 1024 + 1);
      // The first term repeats after 256 bytes and the second shifts the pattern every 999 bytes,
      // so slices that are swapped, lost or repeated change the text.
      for (std::size_t k = 0; k < big.size(); ++k) big.mutable_span()[k] = static_cast<std::uint8_t>(k * 7 + k / 999);
      files.push_back({"A1", "big<.bin", "application/octet-stream", std::move(big)});
      files.push_back({"A2", "small.txt", "text/plain", base::SecretBytes::from_string("hello")});
    }
    data.vaults[0].items.push_back(ArchiveItem{std::move(item), std::move(files)});
  }
  // Two shared items, so that the comma between them is covered as well.
  data.shared_items.push_back(ArchiveItem{make_item("X1", "shared", NoteItem{}), {}});
  data.shared_items.push_back(ArchiveItem{make_item("X2", "shared too", NoteItem{}), {}});
  return data;
}

// The stream's text, and the largest piece the sink got.
std::pair<std::string, std::size_t> streamed(const ArchiveData& data, const base::SecretString* password,
                                             ArchiveKdfParams params = kArchiveKdfParams) {
  std::string out;
  std::size_t largest = 0;
  // The sink appends the bytes to its own string and does not keep the span. A null password asks
  // for the plain envelope.
  auto stream = ArchiveStream::start(
      [&](std::span<const std::uint8_t> bytes) -> base::Result<void> {
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        largest = std::max(largest, bytes.size());
        return {};
      },
      data.exported_at, password, params);
  EXPECT_TRUE(stream.has_value());
  // The order of calls is fixed by the JSON being written: a vault is opened, filled and closed
  // before the next one, shared_items follows the last vault, and the items after it belong to the
  // shared list.
  for (const auto& vault : data.vaults) {
    EXPECT_TRUE((*stream)->vault(vault));
    for (const auto& item : vault.items) EXPECT_TRUE((*stream)->item(item));
    EXPECT_TRUE((*stream)->end_vault());
  }
  EXPECT_TRUE((*stream)->shared_items());
  for (const auto& item : data.shared_items) EXPECT_TRUE((*stream)->item(item));
  EXPECT_TRUE((*stream)->finish());
  // After finish, the size the stream reports equals the number of bytes the sink received.
  EXPECT_EQ((*stream)->size(), out.size());
  return {std::move(out), largest};
}

TEST(ArchiveStream, PiecesMakeTheArchiveOfTheWholeText) {
  const ArchiveData data = streamed_data();
  const base::SecretString json = archive_data_json(data);
  const base::SecretString whole = archive_html(plain_archive_envelope(json).view());
  auto [text, largest] = streamed(data, nullptr);
  // Sizes are compared first, and the texts with a plain ==, so a mismatch does not print two
  // pages of several megabytes.
  EXPECT_EQ(text.size(), whole.size());
  EXPECT_TRUE(text == whole.view());
  // Never the whole file text at once: a piece and one slice of a file's text at most.
  EXPECT_LT(largest, kArchiveStreamPiece + 4 * 1024 * 1024 + 4096);
}

TEST(ArchiveStream, SealedArchiveOpensToTheSameData) {
  const ArchiveData data = streamed_data();
  const base::SecretString json = archive_data_json(data);
  const ArchiveKdfParams params{64, 1, 1};
  const base::SecretString password("correct horse");
  auto [text, largest] = streamed(data, &password, params);
  const std::string_view page = export_viewer_template();
  const std::size_t at = page.find(kArchiveDataMarker);
  // What stands before and after the marker must reach the output unchanged; the envelope is
  // whatever lies between.
  ASSERT_TRUE(text.starts_with(page.substr(0, at)));
  ASSERT_TRUE(text.ends_with(page.substr(at + kArchiveDataMarker.size())));
  // The template's own text is its size less the marker. With a page of 1000, a marker of 10 and
  // an output of 5000 characters, the envelope is 5000 - 990 = 4010 long.
  const std::string envelope =
      text.substr(at, text.size() - (page.size() - kArchiveDataMarker.size()));
  auto doc = base::json::parse(envelope);
  ASSERT_TRUE(doc.has_value());
  // The envelope of the whole-text form, but for its own salt and ciphertext.
  auto reference = encrypted_archive_envelope(json, password, params);
  ASSERT_TRUE(reference.has_value());
  // Empties the values of the two random members and keeps their keys. The erased part runs from
  // behind the opening quote to the next quote, which works because Base64 text contains no
  // quotes.
  auto without = [](std::string s) {
    for (const char* key : {R"("salt":")", R"("ciphertext":")"}) {
      const std::size_t from = s.find(key) + std::string_view(key).size();
      s.erase(from, s.find('"', from) - from);
    }
    return s;
  };
  // With those values gone, the streamed envelope must match in key order, algorithm names and
  // costs.
  EXPECT_EQ(without(envelope), without(*reference));
  auto salt = base::base64_decode(*doc->find("kdf")->find("salt")->as_string());
  auto blob = base::base64_decode(*doc->find("ciphertext")->as_string());
  ASSERT_TRUE(salt && blob);
  // The key comes from the salt found in the streamed page, so this also shows that the page
  // carries what is needed to open it.
  auto key = derive_archive_key(password, *salt, params);
  ASSERT_TRUE(key.has_value());
  auto plain = decrypt_symmetric(*blob, key->span(), EncryptionTagKind::None);
  ASSERT_TRUE(plain.has_value());
  // The decrypted text must be the same JSON, byte for byte, as the one built in a single step.
  EXPECT_TRUE(plain->view() == json.view());
}

TEST(ArchiveStream, TheSinksErrorComesBack) {
  auto stream = ArchiveStream::start(
      [](std::span<const std::uint8_t>) -> base::Result<void> { return base::fail("disk full"); }, 0, nullptr);
  // Starting succeeds even with a sink that always fails; the sink's own message, not a general
  // one, is what finish returns.
  ASSERT_TRUE(stream.has_value());
  auto finished = (*stream)->finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), "disk full");
}

}  // namespace
}  // namespace kivo::cli
