/*
 * Tests the share listing at two levels: the formatters alone, and the whole command run against a
 * fake sender and a fake key store. In the command tests serve() sets the list answer and the
 * stored keys, listing() runs the command and returns its output or error chain as one string, and
 * small name sources stand in for opening items and folders. Vault names come from content sealed
 * under a key the tests know, so they take the real decryption path. The later tests look at
 * concurrency, at which error wins and at how fetched keys are saved.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>

#include "commands/common/share_role.h"
#include "commands/vault/share.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/testing/shares/fakes.h"
#include "ostrel/kivo_types/content.h"

namespace kivo::cli {
namespace {

using namespace testing_support;

// The three entries cover a share of each type, two plain roles and a custom one. A share name
// keeps its quotes in the human form, while the name inside a custom role is quoted there; in JSON
// a plain role is a string and a custom role an object.
TEST(ShareListOutput, HumanAndJsonForms) {
  const std::vector<ShareListEntry> entries = {
      {"S1", "Personal", {api::ShareRole::Kind::Owner, {}, 0}, api::TargetType::Vault},
      {"S2", "GitHub", {api::ShareRole::Kind::Viewer, {}, 0}, api::TargetType::Item},
      {"S3", "Work \"x\"", {api::ShareRole::Kind::Custom, "10", 6}, api::TargetType::Folder},
  };
  auto human = format_share_list(entries, false);
  ASSERT_TRUE(human);
  EXPECT_EQ(*human,
            "- [S1] Type=Vault | Role=Owner | Personal\n"
            "- [S2] Type=Item | Role=Viewer | GitHub\n"
            "- [S3] Type=Folder | Role=Custom { name: \"10\", permission: 6 } | Work \"x\"\n");
  auto json = format_share_list(entries, true);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            "{\n"
            "  \"shares\": [\n"
            "    {\n"
            "      \"id\": \"S1\",\n"
            "      \"name\": \"Personal\",\n"
            "      \"share_type\": \"Vault\",\n"
            "      \"share_role\": \"Owner\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"S2\",\n"
            "      \"name\": \"GitHub\",\n"
            "      \"share_type\": \"Item\",\n"
            "      \"share_role\": \"Viewer\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"S3\",\n"
            "      \"name\": \"Work \\\"x\\\"\",\n"
            "      \"share_type\": \"Folder\",\n"
            "      \"share_role\": {\n"
            "        \"Custom\": {\n"
            "          \"name\": \"10\",\n"
            "          \"permission\": 6\n"
            "        }\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // An empty list prints nothing for a person, but JSON still gives a whole object with an empty
  // array, so a script can parse it.
  EXPECT_EQ(*format_share_list({}, false), "");
  EXPECT_EQ(*format_share_list({}, true), "{\n  \"shares\": []\n}\n");
}

TEST(ShareListOutput, RoleDebugForms) {
  EXPECT_EQ(share_role_debug({api::ShareRole::Kind::Manager, {}, 0}), "Manager");
  EXPECT_EQ(share_role_debug({api::ShareRole::Kind::Editor, {}, 0}), "Editor");
  EXPECT_EQ(share_role_debug({api::ShareRole::Kind::Custom, "a\"b", 1}), "Custom { name: \"a\\\"b\", permission: 1 }");
  // Control characters are escaped too, so a hostile role id cannot move the terminal's cursor.
  EXPECT_EQ(share_role_debug({api::ShareRole::Kind::Custom, "a\x1b[2Jb", 2}),
            "Custom { name: \"a\\u{1b}[2Jb\", permission: 2 }");
}

// The same 32 bytes are stored by serve() and handed out as the fetched key further down. They
// must stay equal, or the content sealed here would no longer open and the vaults would lose their
// names.
base::SecretBytes share_key() { return base::SecretBytes::from_string(std::string(32, 'k')); }

// A vault share whose content (sealed under the stored share key of
// rotation 1) names the vault.
std::string vault_share(std::string_view id, std::string_view name) {
  auto content = ostrel::kivo_types::encode_vault_content({std::string(name), "d", 0, 0});
  auto blob = encrypt_symmetric(content->span(), share_key().span(), EncryptionTagKind::VaultContent);
  // The second argument is the share's type: 1 lists as Vault, 2 as Item and 3 as Folder.
  return share_json(id, 1,
                    R"("Content":")" + base::base64_encode(*blob) + R"(","ContentKeyRotation":1,"ContentFormatVersion":1)");
}

class ShareListCommandTest : public ShareTest {
 public:
  void serve(const std::vector<std::string>& shares) {
    sender_->answers["kivo/v1/share"] = {200, shares_body(shares)};
    // V3 and V4 are left out on purpose, as a later test needs their keys to be fetched. BAD does
    // have a key, so its ERROR line comes from its content and not from a missing key.
    for (const char* id : {"V1", "V2", "BAD"}) stored().rows[id] = {{1, std::string(32, 'k')}};
  }
  // Runs the command, returning its standard output or its error chain.
  std::string listing(ShareCommand::List list, ShareListServices services = {}) {
    testing::internal::CaptureStdout();
    auto r = run(run_share_list(client_, list, std::move(services)));
    // The capture is ended before the result is looked at, on success and failure alike, because
    // gtest allows one stdout capture at a time and the next call starts another.
    std::string out = testing::internal::GetCapturedStdout();
    return r ? out : "error: " + chain(r.error());
  }
};

// Names a share after its target, so I1 gives "item t-I1" and the output shows which source was
// asked. The prefix lives in the lambda and not in the coroutine's frame, so the source must
// outlive the awaitable it returns.
ShareNameSource named(std::string prefix) {
  return [prefix](const KivoClient&, const Share& s) -> asio::awaitable<base::Result<std::string>> {
    co_return prefix + s.target.target_id;
  };
}

ShareNameSource failing(std::string message) {
  return [message](const KivoClient&, const Share&) -> asio::awaitable<base::Result<std::string>> {
    co_return base::fail(message);
  };
}

struct ListCase {
  const char* name;
  // Unset and false both leave a filter off: the JSON case passes true and false and is listed,
  // where true and true is refused.
  std::optional<bool> only_items, only_vaults;
  OutputFormat output;
  std::string want;
};

TEST_F(ShareListCommandTest, FiltersAndNamesInListOrder) {
  // The content is valid base64 but only three bytes, which do not open as a vault. Such a vault
  // is listed as ERROR and the listing goes on, unlike an item or folder that fails to open.
  const std::string bad_vault = share_json("BAD", 1, R"("Content":"AAAA","ContentKeyRotation":1,"ContentFormatVersion":1)");
  const ListCase cases[] = {
      {"everything", {}, {}, OutputFormat::Human,
       "- [I1] Type=Item | Role=Owner | item t-I1\n"
       "- [V1] Type=Vault | Role=Owner | First\n"
       "- [F1] Type=Folder | Role=Owner | folder t-F1\n"
       "- [BAD] Type=Vault | Role=Owner | ERROR\n"
       "- [V2] Type=Vault | Role=Owner | Second\n"},
      {"only vaults", {}, true, OutputFormat::Human,
       "- [V1] Type=Vault | Role=Owner | First\n"
       "- [BAD] Type=Vault | Role=Owner | ERROR\n"
       "- [V2] Type=Vault | Role=Owner | Second\n"},
      {"only items", true, {}, OutputFormat::Human, "- [I1] Type=Item | Role=Owner | item t-I1\n"},
      {"only items in JSON", true, false, OutputFormat::Json,
       "{\n  \"shares\": [\n    {\n      \"id\": \"I1\",\n      \"name\": \"item t-I1\",\n      \"share_type\": "
       "\"Item\",\n      \"share_role\": \"Owner\"\n    }\n  ]\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // The types are mixed so that a filter has to skip shares between those it keeps, and the kept
    // ones must still come out in this order.
    serve({share_json("I1", 2), vault_share("V1", "First"), share_json("F1", 3), bad_vault, vault_share("V2", "Second")});
    ShareListServices services{named("item "), named("folder ")};
    EXPECT_EQ(listing({c.only_items, c.only_vaults, c.output}, services), c.want);
  }
}

TEST_F(ShareListCommandTest, RefusalsPrintNothing) {
  struct Case {
    const char* name;
    ShareCommand::List list;
    ShareListServices services;
    std::string want;
    // Tells how far the command got: 0 means the clash of filters was refused before the list was
    // fetched, 1 that the failure came after it.
    std::size_t requests;
  };
  const Case cases[] = {
      {"both filters", {true, true, OutputFormat::Human}, {}, 
       "error: Error parsing arguments / You cannot pass only_vaults and only_items together", 0},
      {"an item that does not open", {{}, {}, OutputFormat::Human}, {failing("Item not found"), named("f")},
       "error: Error preparing shares for listing / Error opening item / Item not found", 1},
      {"a folder that does not open", {{}, {}, OutputFormat::Json}, {named("i"), failing("Folder not found")},
       "error: Error preparing shares for listing / Error opening folder / Folder not found", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    serve({vault_share("V1", "First"), share_json("I1", 2), share_json("F1", 3)});
    EXPECT_EQ(listing(c.list, c.services), c.want);
    EXPECT_EQ(sender_->count("kivo/v1/share"), c.requests);
  }
}

// An item title found after a short wait, counting the namings under way.
struct InFlight {
  // The first is the count at this moment, the second the highest it has reached. Both are atomic,
  // so the counting holds on whatever threads the namings run.
  std::atomic<int> now{0}, most{0};
};

// The wait comes before the failure, so it also sets how late the share named by fail_id fails.
// With the default empty id the shares of these tests all get a title.
ShareNameSource slow_title(std::shared_ptr<InFlight> count, std::string fail_id = "",
                           std::chrono::milliseconds wait = std::chrono::milliseconds(2)) {
  return [count, fail_id, wait](const KivoClient&, const Share& s) -> asio::awaitable<base::Result<std::string>> {
    const int now = ++count->now;
    int most = count->most.load();
    // Raises the peak only when this count is higher. A failed exchange reloads most: with now at
    // 3 and another naming having just stored 4, most becomes 4 and the loop ends without lowering
    // it.
    while (now > most && !count->most.compare_exchange_weak(most, now)) {
    }
    // Waiting suspends this naming, which lets others start; without it each could finish before
    // the next began and the peak would stay at 1.
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
    --count->now;
    if (s.share_id == fail_id) co_return base::fail("no title for " + s.share_id);
    co_return "title " + s.share_id;
  };
}

TEST_F(ShareListCommandTest, NamesFoundSideBySideAtMostTwentyAtOnceInListOrder) {
  std::vector<std::string> shares;
  std::string want;
  // 45 shares are more than two full rounds of twenty, so the limit is reached and work is left
  // over. One at a time would give a peak of 1, no limit up to 45.
  for (int i = 0; i < 45; ++i) {
    const std::string id = "I" + std::to_string(i);
    shares.push_back(share_json(id, 2));
    want += "- [" + id + "] Type=Item | Role=Owner | title " + id + "\n";
  }
  serve(shares);
  auto count = std::make_shared<InFlight>();
  EXPECT_EQ(listing({{}, {}, OutputFormat::Human}, {slow_title(count), named("f")}), want);
  EXPECT_EQ(count->most.load(), static_cast<int>(kShareNamesInFlight));
}

TEST_F(ShareListCommandTest, TheFirstFailingShareInListOrderIsReported) {
  // I2 fails late, I6 at once: the listing reports I2, as one share after
  // another would have.
  struct Source {
    // Must stay the first member: members are initialised in order, and both sources below copy
    // this pointer.
    std::shared_ptr<InFlight> count = std::make_shared<InFlight>();
    ShareNameSource late = slow_title(count, "I2", std::chrono::milliseconds(30));
    ShareNameSource early = slow_title(count, "I6", std::chrono::milliseconds(0));
  };
  // Held by a shared pointer that the lambda copies, so the two sources, whose captures the
  // running coroutines read, live as long as any copy of the lambda.
  auto source = std::make_shared<Source>();
  ShareNameSource title = [source](const KivoClient& c, const Share& s) {
    return s.share_id == "I6" ? source->early(c, s) : source->late(c, s);
  };
  std::vector<std::string> shares;
  for (int i = 0; i < 10; ++i) shares.push_back(share_json("I" + std::to_string(i), 2));
  serve(shares);
  EXPECT_EQ(listing({{}, {}, OutputFormat::Human}, {title, named("f")}),
            "error: Error preparing shares for listing / Error opening item / no title for I2");
}

TEST_F(ShareListCommandTest, KeysOpenedByOneListingAreWrittenInOneTransaction) {
  // Keys of V3 and V4 are not stored yet: fetched, opened, and written
  // together, also when a later share ends the listing.
  auto key_text = "to:priv:u1;by:pub:u1;key:" + std::string(32, 'k');
  struct Case {
    const char* name;
    bool item_fails;
    std::string want;
  };
  const Case cases[] = {
      {"listed", false,
       "- [V3] Type=Vault | Role=Owner | Third\n- [V4] Type=Vault | Role=Owner | Fourth\n"
       "- [I1] Type=Item | Role=Owner | item t-I1\n"},
      {"a later item fails", true, "error: Error preparing shares for listing / Error opening item / Item not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    put_user_keys();
    serve({vault_share("V3", "Third"), vault_share("V4", "Fourth"), share_json("I1", 2)});
    // The key text carries the same 32 bytes that sealed the vaults, so a key that is fetched and
    // opened correctly also yields the names Third and Fourth.
    for (const char* id : {"V3", "V4"}) {
      sender_->answers[std::string("kivo/v1/share/") + id + "/key?Page=0"] = {200, keys_page({{1, key_text}})};
    }
    ShareListServices services{c.item_fails ? failing("Item not found") : named("item "), named("f")};
    EXPECT_EQ(listing({{}, {}, OutputFormat::Human}, services), c.want);
    // Two keys but one save, and the same in the failing case: the error must not lose the keys
    // already opened.
    EXPECT_EQ(stored().saves, 1);
    // What is stored is the opened key under its rotation, 1, without the text that wrapped it.
    EXPECT_EQ(stored().rows["V3"], (std::map<std::uint8_t, std::string>{{1, std::string(32, 'k')}}));
    EXPECT_EQ(stored().rows["V4"], (std::map<std::uint8_t, std::string>{{1, std::string(32, 'k')}}));
    EXPECT_EQ(sender_->count("kivo/v1/share/V3/key"), 1u);
  }
}

TEST_F(ShareListCommandTest, ListingFailureAndEmptyList) {
  sender_->answers["kivo/v1/share"] = {404, ""};
  EXPECT_EQ(listing({{}, {}, OutputFormat::Human}), "error: Error listing shares / Invalid status code: 404 Not Found");
  // Clears the 404 answer, so that the empty lists below come from a request that succeeds.
  reset();
  serve({});
  EXPECT_EQ(listing({{}, {}, OutputFormat::Human}), "");
  EXPECT_EQ(listing({{}, {}, OutputFormat::Json}), "{\n  \"shares\": []\n}\n");
}

}  // namespace
}  // namespace kivo::cli
