#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json_value.h"
#include "commands/export/command.h"
#include "kivo/testing/folders/fakes.h"
#include "kivo/testing/item/fakes.h"
#include "ostrel/kivo_types/content.h"

namespace kivo::cli {
namespace {

using namespace kivo::testing_support;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The envelope of a written archive, parsed.
base::json::Value envelope_of(const std::filesystem::path& path) {
  const std::string html = read_text(path);
  const std::string open = R"(<script type="application/json" id="kivo-archive">)";
  const auto from = html.find(open) + open.size();
  auto doc = base::json::parse(std::string_view(html).substr(from, html.find("</script>", from) - from));
  EXPECT_TRUE(doc.has_value());
  return doc ? std::move(*doc) : base::json::Value();
}

std::vector<std::string> titles(const base::json::Value& items) {
  std::vector<std::string> out;
  for (const auto& item : *items.as_array()) out.emplace_back(*item.find("title")->as_string());
  return out;
}

TEST(ExportSelection, AllVaultsAndOtherVaultsSharedItems) {
  auto share = [](std::string id, api::TargetType type, std::string vault) {
    Share s;
    s.share_id = std::move(id);
    s.target.type = type;
    s.vault_id = std::move(vault);
    return s;
  };
  const std::vector<Share> shares = {share("V1", api::TargetType::Vault, "v1"), share("I1", api::TargetType::Item, "v9"),
                                     share("I2", api::TargetType::Item, "v1"), share("F1", api::TargetType::Folder, "v8"),
                                     share("V2", api::TargetType::Vault, "v2")};
  const std::vector<OpenedVault> vaults = {{"v1", "V1", {"Work", "", 0, 0}}, {"v2", "V2", {"Home", "", 0, 0}},
                                           {"v3", "V3", {"Work", "", 0, 0}}};
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::vector<std::string> want_vaults, want_shared;
    std::string want_error;
  };
  const Case cases[] = {
      {"everything", {}, {"V1", "V2", "V3"}, {"I1", "F1"}, ""},
      {"named, in the list's order, the first of a name", {"Home", "Work", "Home"}, {"V1", "V2"}, {}, ""},
      {"unknown name", {"Home", "Nope"}, {}, {}, "Could not find vault Nope"},
      {"names are exact bytes", {"work"}, {}, {}, "Could not find vault work"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = select_export_shares(shares, vaults, c.names);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    std::vector<std::string> v, s;
    for (const auto& x : got->vaults) v.push_back(x.share_id);
    for (const auto& x : got->shared) s.push_back(x.share_id);
    EXPECT_EQ(v, c.want_vaults);
    EXPECT_EQ(s, c.want_shared);
  }
}

TEST(ExportSummary, Text) {
  EXPECT_EQ(format_export_summary({2, 160, 3, 123456, "a.html", true}),
            "Exported 2 vaults, 160 items and 3 attachments to a.html (123456 bytes, encrypted)\n");
  EXPECT_EQ(format_export_summary({1, 1, 0, 1, "b.html", false}),
            "Exported 1 vault, 1 item and 0 attachments to b.html (1 byte)\n");
}

class ExportCommandTest : public ShareTest {
 public:
  void SetUp() override {
    ShareTest::SetUp();
    install_item_test_logger();
    dir_ = std::filesystem::temp_directory_path() / ("kivo-export-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    out_ = dir_ / "archive.html";
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ShareTest::TearDown();
  }

  // Vaults "First" (items a, b) and "Second" (item c, with files), and an
  // item share of another vault (item d).
  void serve() {
    sender_->answers["kivo/v1/share"] = {
        200, shares_body({vault_share("V1", "First"), vault_share("V2", "Second"), share_json("I1", 2)})};
    for (const char* id : {"V1", "V2", "I1"}) stored().rows[id] = {{1, key32('k')}};
    sender_->answers["kivo/v1/share/V1/item"] = {200, items_page({revision("a"), revision("b")}, std::nullopt)};
    auto c = revision("c");
    c.flags = static_cast<std::int64_t>(ItemFlag::ItemHasFiles);
    sender_->answers["kivo/v1/share/V2/item"] = {200, items_page({c}, std::nullopt)};
    sender_->answers["kivo/v1/share/I1/item"] = {200, items_page({revision("d")}, std::nullopt)};
    // "First" holds Top and Inner (inside Top); "Second" has no folders.
    sender_->answers["kivo/v1/share/V1/folder"] = {
        200, folders_page({folder_record("inner", "top", 1, key32('T'), key32('I'), "Inner"),
                           folder_record("top", std::nullopt, 1, key32('k'), key32('T'), "Top")})};
    sender_->answers["kivo/v1/share/V2/folder"] = {200, folders_page({})};
  }

  static api::ItemRevision revision(std::string title) {
    return sealed_revision("id-" + title, 1, key32('k'), note_data(title));
  }

  static std::string vault_share(std::string_view id, std::string_view name) {
    auto content = ostrel::kivo_types::encode_vault_content({std::string(name), "about " + std::string(name), 0, 0});
    auto blob = encrypt_symmetric(content->span(), bytes(key32('k')), EncryptionTagKind::VaultContent);
    return share_json(id, 1,
                      R"("Content":")" + base::base64_encode(*blob) +
                          R"(","ContentKeyRotation":1,"ContentFormatVersion":1)");
  }

  ExportServices services() {
    ExportServices s = default_export_services();
    s.now = [] { return std::int64_t{1700000000}; };
    s.stderr_is_terminal = [] { return false; };
    s.password = [this](const std::optional<std::string>& variable) -> base::Result<base::SecretString> {
      asked_variable_ = variable;
      return base::SecretString("archive pw");
    };
    return s;
  }

  // Runs the command; its standard output, or "error: " and the chain.
  std::string export_archive(ArchiveArgs args, ExportServices s) {
    if (args.output == "ostrel-kivo-archive.html") args.output = out_;
    testing::internal::CaptureStdout();
    auto r = run(run_export(client_, ExportCommand{std::move(args)}, std::move(s)));
    std::string out = testing::internal::GetCapturedStdout();
    return r ? out : "error: " + chain(r.error());
  }

  std::filesystem::path dir_, out_;
  std::optional<std::string> asked_variable_;
  bool password_fails_ = false;
};

TEST_F(ExportCommandTest, WritesEveryVaultAndTheSharedItems) {
  serve();
  const std::string out = export_archive({}, services());
  ASSERT_TRUE(out.starts_with("Exported 2 vaults, 4 items and 0 attachments to " + out_.string() + " (")) << out;
  struct stat st {};
  ASSERT_EQ(::stat(out_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(out.find("(" + std::to_string(st.st_size) + " bytes)"), std::string::npos) << out;
  // Nothing but the archive is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);

  const auto envelope = envelope_of(out_);
  EXPECT_EQ(*envelope.find("encrypted")->as_bool(), false);
  const auto& data = *envelope.find("data");
  EXPECT_EQ(*data.find("exported_at")->as_string(), "2023-11-14T22:13:20Z");
  const auto& vaults = *data.find("vaults")->as_array();
  ASSERT_EQ(vaults.size(), 2u);
  EXPECT_EQ(*vaults[0].find("name")->as_string(), "First");
  EXPECT_EQ(*vaults[0].find("description")->as_string(), "about First");
  EXPECT_EQ(titles(*vaults[0].find("items")), (std::vector<std::string>{"a", "b"}));
  // Each vault's folder tree, parents first, as the folder listing opens it.
  std::vector<std::string> folders;
  for (const auto& f : *vaults[0].find("folders")->as_array()) {
    const auto* parent = f.find("parent_id");
    folders.push_back(std::string(*f.find("id")->as_string()) + "<" +
                      (parent->is_null() ? std::string("root") : std::string(*parent->as_string())) + ":" +
                      std::string(*f.find("name")->as_string()));
  }
  EXPECT_EQ(folders, (std::vector<std::string>{"top<root:Top", "inner<top:Inner"}));
  EXPECT_TRUE(vaults[1].find("folders")->as_array()->empty());
  EXPECT_EQ(*vaults[1].find("name")->as_string(), "Second");
  EXPECT_EQ(titles(*vaults[1].find("items")), (std::vector<std::string>{"c"}));
  EXPECT_EQ(titles(*data.find("shared_items")), (std::vector<std::string>{"d"}));
}

TEST_F(ExportCommandTest, NamedVaultsOnlyAndTheOutputReplaced) {
  serve();
  std::ofstream(out_) << "old content";
  ::chmod(out_.c_str(), 0644);
  ArchiveArgs args;
  args.vault_names = {"Second"};
  const std::string out = export_archive(args, services());
  ASSERT_TRUE(out.starts_with("Exported 1 vault, 1 item and 0 attachments")) << out;
  struct stat st {};
  ASSERT_EQ(::stat(out_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto envelope = envelope_of(out_);
  const auto& data = *envelope.find("data");
  ASSERT_EQ(data.find("vaults")->as_array()->size(), 1u);
  EXPECT_EQ(titles(*(*data.find("vaults")->as_array())[0].find("items")), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(data.find("shared_items")->as_array()->empty());
  // Only the named vault's items were asked for.
  for (const auto& r : sender_->sent) EXPECT_NE(r.path, "kivo/v1/share/V1/item");
}

// Every failure leaves the old file as it was and no temporary file behind.
TEST_F(ExportCommandTest, FailuresWriteNothing) {
  struct Case {
    const char* name;
    ArchiveArgs args;
    std::function<void(ExportCommandTest&)> fault;
    std::string want;
  };
  ArchiveArgs env_only;
  env_only.password_env = "PW";
  ArchiveArgs unknown;
  unknown.vault_names = {"First", "Third"};
  ArchiveArgs second;
  second.vault_names = {"Second"};
  ArchiveArgs with_files;
  with_files.include_attachments = true;
  ArchiveArgs encrypted;
  encrypted.encrypt = true;
  const Case cases[] = {
      {"--password-env alone", env_only, nullptr, "error: --password-env requires --encrypt"},
      {"unknown vault", unknown, nullptr, "error: Could not find vault Third"},
      {"a vault that does not open",
       {},
       [](ExportCommandTest& t) {
         t.stored().rows.erase("V2");
         t.sender_->answers["kivo/v1/share/V2/key?Page=0"] = {500, R"({"Code":2001,"Error":"boom"})"};
       },
       "error: Error listing vaults / Error opening share V2 / Error getting opened share key / "},
      {"a named vault that does not open",
       second,
       [](ExportCommandTest& t) {
         t.stored().rows.erase("V2");
         t.sender_->answers["kivo/v1/share/V2/key?Page=0"] = {500, R"({"Code":2001,"Error":"boom"})"};
       },
       "error: Error listing vaults / Error opening share V2 / Error getting opened share key / "},
      {"a share's listing fails",
       {},
       [](ExportCommandTest& t) { t.sender_->answers["kivo/v1/share/V2/item"] = {500, R"({"Code":2001,"Error":"boom"})"}; },
       "error: Error listing items for share V2 / Error fetching items / "},
      {"a vault's folder listing fails",
       {},
       [](ExportCommandTest& t) { t.sender_->answers["kivo/v1/share/V1/folder"] = {500, R"({"Code":2001,"Error":"boom"})"}; },
       "error: Error exporting folders of vault First / Error fetching all folder revisions / "},
      {"an attachment download fails", with_files, nullptr, "error: Error downloading attachments of item id-c / "},
      {"no password", encrypted,
       [](ExportCommandTest& t) { t.password_fails_ = true; },
       "error: Environment variable PW must be set and non-empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    serve();
    password_fails_ = false;
    if (c.fault) c.fault(*this);
    std::ofstream(out_) << "old content";
    ExportServices s = services();
    if (password_fails_) {
      s.password = [](const std::optional<std::string>&) -> base::Result<base::SecretString> {
        return base::fail("Environment variable PW must be set and non-empty");
      };
    }
    const std::string got = export_archive(c.args, std::move(s));
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    EXPECT_EQ(read_text(out_), "old content");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
  }
}

TEST_F(ExportCommandTest, AttachmentsAndFoldersFromTheirServices) {
  serve();
  ExportServices s = services();
  std::vector<std::string> asked;
  s.attachments = [&asked](const KivoClient&, const Item& item) -> asio::awaitable<base::Result<std::vector<ArchiveAttachment>>> {
    asked.push_back(item.id);
    std::vector<ArchiveAttachment> files;
    files.push_back({"A1", "hello.txt", "text/plain", base::SecretBytes::from_string("hello attachment")});
    co_return files;
  };
  s.folders = [](const KivoClient&, const OpenedVault& vault) -> asio::awaitable<base::Result<std::vector<ArchiveFolder>>> {
    co_return std::vector<ArchiveFolder>{{"F-" + vault.share_id, std::nullopt, "Folder of " + vault.content.name}};
  };
  ArchiveArgs args;
  args.include_attachments = true;
  const std::string out = export_archive(args, std::move(s));
  ASSERT_TRUE(out.starts_with("Exported 2 vaults, 4 items and 1 attachment to ")) << out;
  EXPECT_EQ(asked, (std::vector<std::string>{"id-c"}));  // only the item whose flags say it has files
  const auto envelope = envelope_of(out_);
  const auto& vaults = *envelope.find("data")->find("vaults")->as_array();
  EXPECT_EQ(*(*vaults[1].find("folders")->as_array())[0].find("name")->as_string(), "Folder of Second");
  const auto& file = (*(*vaults[1].find("items")->as_array())[0].find("attachments")->as_array())[0];
  EXPECT_EQ(*file.find("name")->as_string(), "hello.txt");
  EXPECT_EQ(*file.find("data")->as_string(), "aGVsbG8gYXR0YWNobWVudA==");
}

TEST_F(ExportCommandTest, EncryptedArchiveHoldsNoPlainData) {
  serve();
  ArchiveArgs args;
  args.encrypt = true;
  args.password_env = "ARCHIVE_PW";
  const std::string out = export_archive(args, services());
  ASSERT_TRUE(out.ends_with(" bytes, encrypted)\n")) << out;
  EXPECT_EQ(asked_variable_, std::optional<std::string>("ARCHIVE_PW"));
  const std::string html = read_text(out_);
  EXPECT_EQ(html.find("note of a"), std::string::npos);
  const auto envelope = envelope_of(out_);
  EXPECT_EQ(*envelope.find("encrypted")->as_bool(), true);
  const auto* kdf = envelope.find("kdf");
  auto salt = base::base64_decode(*kdf->find("salt")->as_string());
  auto key = derive_archive_key(base::SecretString("archive pw"), *salt, kArchiveKdfParams);
  auto blob = base::base64_decode(*envelope.find("ciphertext")->as_string());
  auto plain = decrypt_symmetric(*blob, key->span(), EncryptionTagKind::None);
  ASSERT_TRUE(plain.has_value());
  EXPECT_NE(plain->view().find(R"("title":"a","note":"note of a")"), std::string_view::npos);
}

}  // namespace
}  // namespace kivo::cli
