/*
 * Turns encrypted item revisions into readable items. For a revision, the wrapping key is found
 * from its share or folder, the item key is unwrapped with it, and the content is decrypted and
 * parsed. open_items looks up the share and picks the route: an item share must yield exactly one
 * item or the call fails, while other shares open their revisions concurrently and log and leave
 * out those that fail. Wrapping keys are kept in a memo, so that revisions under the same key can
 * share one lookup.
 */
#include "kivo/item/open.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <expected>
#include <limits>
#include <memory>
#include <optional>

#include "base/encoding.h"
#include "base/error_text.h"
#include "base/join.h"
#include "base/log.h"
#include "base/sync.h"
#include "kivo/api/answer.h"
#include "kivo/client_access.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/folders/folder_key.h"
#include "kivo/item/get_one.h"
#include "kivo/item/proto_convert.h"
#include "kivo/shares/list.h"
#include "kivo/shares/open_key.h"

namespace kivo {

namespace asio = boost::asio;

namespace {

constexpr const char* kLog = "kivo::item::open";

// Where opening one revision stopped, with the error of that step (before
// the step's own context is added).
enum class Step { State, Key, Decode, Decrypt, Parse };
// The step is kept apart from the error because the callers treat it differently: a listing logs
// it and goes on, an item share returns it with context.
struct StepFailure {
  Step step;
  base::Error error;
};

CivilDateTime item_time(std::uint64_t seconds) {
  // Beyond the signed range is beyond the years the model holds: the same
  // fallback as any other out-of-range time.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Without the clamp, a value such as 2^63 would turn negative in the cast and count as a time
  // before 1970.
  return civil_from_unix_seconds(seconds > kMax ? std::numeric_limits<std::int64_t>::max()
                                                : static_cast<std::int64_t>(seconds));
}

// The steps every opening takes, in order; logs nothing itself (the key
// opener logs a failed key decryption).
boost::asio::awaitable<std::expected<ItemWithItemKey, StepFailure>> open_revision(const KivoClient& client,
                                                                                 const std::string& share_id,
                                                                                 const std::string& vault_id,
                                                                                 std::string item_id,
                                                                                 api::ItemRevision revision,
                                                                                 WrappingKeyMemo* memo = nullptr,
                                                                                 base::AsyncMutex* lookups = nullptr) {
  // Checked before any key is opened, so this failure has nothing to wipe.
  auto state = item_state_from_i32(revision.state);
  if (!state) co_return std::unexpected(StepFailure{Step::State, std::move(state.error())});
  // Openings that need a wrapping key the memo does not hold yet look it up
  // one at a time: the first stores it and the others then find it, instead
  // of every opening under way reading the same key at once.
  base::AsyncMutex::Guard lookup;
  // The memo is asked again inside item_wrapping_key once the lock is held, which is how a waiting
  // opening finds the stored key. If ten revisions share one folder and rotation, the first looks
  // the key up and, if that succeeds, the other nine read the memo. An item share passes neither
  // pointer and takes no lock.
  if (memo != nullptr && lookups != nullptr && !memo->contains({revision.folder_id, revision.key_rotation})) {
    lookup = co_await lookups->lock();
  }
  auto key = co_await open_item_key(client, share_id, revision, memo);
  // Released before the content is decoded and decrypted, so that only the key step is serialized.
  // If no lock was taken above, the guard is still empty here.
  lookup.unlock();
  if (!key) co_return std::unexpected(StepFailure{Step::Key, std::move(key.error())});
  auto blob = decode_base64(revision.content);
  if (!blob) {
    // From here on the item key is open, so each failing step wipes it before returning.
    zeroize_secret_bytes(*key);
    co_return std::unexpected(StepFailure{Step::Decode, std::move(blob.error())});
  }
  auto plaintext = decrypt_symmetric(*blob, key->key.span(), EncryptionTagKind::ItemContent);
  if (!plaintext) {
    zeroize_secret_bytes(*key);
    co_return std::unexpected(StepFailure{Step::Decrypt, std::move(plaintext.error())});
  }
  auto data = decode_item_data(plaintext->span());
  if (!data) {
    zeroize_secret_bytes(*key);
    co_return std::unexpected(StepFailure{Step::Parse, std::move(data.error())});
  }
  ItemWithItemKey out;
  Item& item = out.item;
  // The ID comes from the caller, not from the revision: for an item share it is the share's
  // target ID.
  item.id = std::move(item_id);
  item.share_id = share_id;
  item.vault_id = vault_id;
  item.content = std::move(*data);
  item.state = *state;
  item.flags = item_flags_from_bits(static_cast<std::int64_t>(revision.flags));
  item.create_time = item_time(revision.create_time);
  item.modify_time = item_time(revision.modify_time);
  if (revision.last_use_time) item.last_use_time = item_time(*revision.last_use_time);
  item.folder_id = std::move(revision.folder_id);
  item.alias_email = std::move(revision.alias_email);
  item.pinned = revision.pinned;
  out.item_key = std::move(*key);
  co_return out;
}

// Logs why a revision of a vault or folder share was left out of a listing.
void log_listing_failure(const std::string& item_id, const StepFailure& failure) {
  // State and decryption failures are logged by message alone; the other steps also print their
  // causes.
  switch (failure.step) {
    case Step::State:
      LOG_ERROR(kLog, "Error parsing item state for item {}: {}", item_id, failure.error.message());
      break;
    case Step::Key:
      LOG_ERROR(kLog, "Error getting item key for item {}: {}", item_id, base::format_with_causes(failure.error));
      break;
    case Step::Decode:
      LOG_ERROR(kLog, "Error decoding item content for item {}: {}", item_id,
                base::format_with_causes(failure.error));
      break;
    case Step::Decrypt:
      LOG_ERROR(kLog, "Error decrypting item content for item {}: {}", item_id, failure.error.message());
      break;
    case Step::Parse:
      LOG_ERROR(kLog, "Error parsing item data for item {}: {}", item_id, base::format_with_causes(failure.error));
      break;
  }
}

// What the openings of one call share: the next revision to take up and a
// slot per revision. Touched only on the call's strand.
struct OpeningRun {
  std::shared_ptr<const KivoClient> client;
  std::string share_id, vault_id;
  std::vector<api::ItemRevision> revisions;
  // Uses the same index as `revisions`; a slot still empty after the run marks a revision that
  // failed.
  std::vector<std::optional<ItemWithItemKey>> results;
  std::size_t next = 0;
  WrappingKeyMemo own_wrapping_keys;
  // By default this points into the same object, so an OpeningRun must not be copied or moved: the
  // new object would still point at the old one's memo.
  WrappingKeyMemo* wrapping_keys = &own_wrapping_keys;  // the caller's, when it keeps them across calls
  base::AsyncMutex wrapping_key_lookups;
};

// Takes up revisions in input order until none is left; each worker is one
// of the at most `kOpenItemsInFlight` openings under way.
boost::asio::awaitable<void> opening_worker(std::shared_ptr<OpeningRun> run) {
  while (run->next < run->revisions.size()) {
    // There is no suspension between the test and the increment, so on one strand two workers
    // cannot take the same index.
    const std::size_t index = run->next++;
    // One revision: the item in its slot, or one error event and an empty slot.
    std::string item_id = run->revisions[index].item_id;
    // item_id was copied beforehand because the revision is moved into this call and a failure is
    // logged with the ID afterwards.
    auto opened = co_await open_revision(*run->client, run->share_id, run->vault_id, item_id,
                                         std::move(run->revisions[index]), run->wrapping_keys,
                                         &run->wrapping_key_lookups);
    if (opened) {
      run->results[index].emplace(std::move(*opened));
    } else {
      log_listing_failure(item_id, opened.error());
    }
  }
}

}  // namespace

// Accepts 1 and 2 and refuses the rest. A state of 3 gives "Invalid item state value: 3", since
// fmt prints a std::uint8_t as a number.
base::Result<ItemState> item_state_from_i32(std::uint8_t state) {
  if (state == 1) return ItemState::Active;
  if (state == 2) return ItemState::Trashed;
  return base::fail(fmt::format("Invalid item state value: {}", state));
}

// Two stages can fail: reading the protobuf bytes, whose error gets context here, and converting
// the message, whose error is passed on as it is.
base::Result<ItemData> decode_item_data(std::span<const std::uint8_t> plaintext) {
  auto message = ostrel::kivo_types::decode_item_proto(plaintext);
  if (!message) return base::fail(std::move(message.error()).context("Error decoding Item from proto"));
  return item_data_from_proto(std::move(*message));
}

// The bytes are overwritten before the clear, since afterwards the size is 0 and nothing would be
// overwritten. The rotation is zeroed too, so callers must read it first.
void zeroize_secret_bytes(OpenedItemKey& key) {
  base::secure_zero(key.key.data(), key.key.size());
  key.key.clear();
  base::secure_zero(&key.key_rotation, sizeof key.key_rotation);
}

// Returns the key that wraps an item's own key: the folder's for an item in a folder, otherwise
// the share's, for the given rotation. The memo is keyed by folder and rotation but not by share,
// so one memo must serve only one share. A failed lookup is not stored, so a later call tries
// again.
boost::asio::awaitable<base::Result<std::shared_ptr<const base::SecretBytes>>> item_wrapping_key(
    const KivoClient& client, const std::string& share_id, const std::optional<std::string>& folder_id,
    std::uint8_t rotation, WrappingKeyMemo* memo) {
  if (memo != nullptr) {
    if (auto found = memo->find({folder_id, rotation}); found != memo->end()) co_return found->second;
  }
  std::shared_ptr<const base::SecretBytes> key;
  if (folder_id) {
    auto folder = co_await get_folder_key(client, share_id, *folder_id, rotation);
    if (!folder) co_return base::fail(std::move(folder.error()).context("Error getting opened folder key"));
    // The key is copied into shared storage before the opened original is wiped. The copy lives as
    // long as the memo or a caller holds it.
    key = std::make_shared<const base::SecretBytes>(folder->key.span());
    zeroize_key_buffer(*folder);
  } else {
    auto share_key = co_await open_share_key_for_rotation(client, share_id, rotation);
    if (!share_key) co_return base::fail(std::move(share_key.error()).context("Error getting opened share key"));
    key = std::make_shared<const base::SecretBytes>(share_key->key.span());
    zeroize_key_buffer(*share_key);
  }
  if (memo != nullptr) memo->insert_or_assign({folder_id, rotation}, key);
  co_return key;
}

boost::asio::awaitable<base::Result<OpenedItemKey>> open_item_key(const KivoClient& client, std::string share_id,
                                                                  const api::ItemRevision& revision,
                                                                  WrappingKeyMemo* memo) {
  auto wrapping_key = co_await item_wrapping_key(client, share_id, revision.folder_id, revision.key_rotation, memo);
  if (!wrapping_key) co_return std::unexpected(std::move(wrapping_key.error()));
  // `wrapping_key` shares ownership of the key, so this reference stays valid even if the memo
  // replaces its entry.
  const base::SecretBytes& wrapping = **wrapping_key;
  // For a revision without an item key of its own, the wrapping key serves as the item key. It is
  // cloned because callers wipe the result, and that must not clear the copy the memo shares with
  // other openings.
  if (!revision.item_key) co_return OpenedItemKey{wrapping.clone(), revision.key_rotation};
  auto blob = decode_base64_secret(*revision.item_key);
  if (!blob) co_return base::fail(std::move(blob.error()).context("Error decoding item key"));
  auto key = decrypt_symmetric(blob->span(), wrapping.span(), EncryptionTagKind::ItemKey);
  if (!key) {
    // The cipher's reason goes to the log only; the caller gets a fixed message.
    LOG_ERROR(kLog, "Error decrypting item key: {}", key.error().message());
    co_return base::fail("Error decrypting item key");
  }
  co_return OpenedItemKey{std::move(*key), revision.key_rotation};
}

boost::asio::awaitable<base::Result<OpenedItemKey>> fetch_and_open_item_key(const KivoClient& client,
                                                                            std::string share_id,
                                                                            std::string item_id,
                                                                            api::ItemRevision* revision) {
  auto fetched = co_await fetch_item_revision(client, share_id, item_id);
  if (!fetched) co_return base::fail(std::move(fetched.error()).context("Error fetching item revision"));
  auto key = co_await open_item_key(client, share_id, *fetched);
  if (!key) co_return base::fail(std::move(key.error()).context("Error getting item key"));
  // Written only on success; after an error the caller's object is unchanged.
  if (revision != nullptr) *revision = std::move(*fetched);
  co_return std::move(*key);
}

boost::asio::awaitable<base::Result<std::vector<ItemWithItemKey>>> open_items_with_item_share(
    const KivoClient& client, std::string share_id, std::string vault_id, std::string target_id,
    std::vector<api::ItemRevision> revisions) {
  // An empty list is refused as well, which also keeps the access to revisions[0] below in range.
  if (revisions.size() != 1) {
    co_return base::fail(fmt::format("Item share should grant access to 1 item, and got {}", revisions.size()));
  }
  auto opened = co_await open_revision(client, share_id, vault_id, std::move(target_id), std::move(revisions[0]));
  if (!opened) {
    StepFailure& failure = opened.error();
    switch (failure.step) {
      case Step::State:
        co_return base::fail(std::move(failure.error).context("Error parsing item state"));
      case Step::Key:
        co_return base::fail(std::move(failure.error).context("Error getting item key"));
      case Step::Decode:
        co_return base::fail(std::move(failure.error).context("Error decoding item content"));
      case Step::Decrypt:
        // As in open_item_key, the cipher's reason is logged and left out of the returned error.
        LOG_ERROR(kLog, "Error decrypting item content: {}", failure.error.message());
        co_return base::fail("Error decrypting item content");
      case Step::Parse:
        co_return base::fail(std::move(failure.error).context("Error parsing item data"));
    }
  }
  std::vector<ItemWithItemKey> out;
  out.push_back(std::move(*opened));
  co_return out;
}

namespace {

// Opens the revisions with a group of workers and returns the items in input order without the
// failed ones: if the second of three fails, the first and third come back in that order. `memo`
// may be null; if given, it has to outlive the call, since the run holds a plain pointer to it.
boost::asio::awaitable<std::vector<ItemWithItemKey>> open_vault_share_items(const KivoClient& client,
                                                                            std::string share_id, std::string vault_id,
                                                                            std::vector<api::ItemRevision> revisions,
                                                                            WrappingKeyMemo* memo) {
  std::vector<ItemWithItemKey> out;
  if (revisions.empty()) co_return out;
  auto run = std::make_shared<OpeningRun>();
  if (memo != nullptr) run->wrapping_keys = memo;
  run->client = copy_client(client);
  run->share_id = std::move(share_id);
  run->vault_id = std::move(vault_id);
  // Sized before `revisions` is moved away and not resized while workers run, so each slot stays
  // where its worker will fill it.
  run->results.resize(revisions.size());
  run->revisions = std::move(revisions);

  // The openings interleave on one strand, so the run's state needs no lock.
  auto strand = base::parallel_strand(co_await asio::this_coro::executor);
  const std::size_t workers = std::min(kOpenItemsInFlight, run->revisions.size());
  std::vector<asio::awaitable<void>> tasks;
  tasks.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) tasks.push_back(opening_worker(run));
  // The slots may be read only once the workers have ended, so this join has to come before the
  // collecting loop.
  co_await base::join_all(strand, std::move(tasks));

  out.reserve(run->results.size());
  for (auto& slot : run->results) {
    if (slot) out.push_back(std::move(*slot));
  }
  co_return out;
}

}  // namespace

boost::asio::awaitable<std::vector<ItemWithItemKey>> open_items_with_vault_share(
    const KivoClient& client, std::string share_id, std::string vault_id, std::vector<api::ItemRevision> revisions) {
  // With no memo passed, the run falls back to its own, and the wrapping keys are not kept for
  // later calls.
  co_return co_await open_vault_share_items(client, std::move(share_id), std::move(vault_id), std::move(revisions),
                                            nullptr);
}

boost::asio::awaitable<base::Result<std::vector<ItemWithItemKey>>> open_items(const KivoClient& client,
                                                                              std::string share_id,
                                                                              std::vector<api::ItemRevision> revisions) {
  // Lives in this coroutine's frame, so it outlasts the awaited call that refers to it.
  WrappingKeyMemo memo;
  co_return co_await open_items(client, std::move(share_id), std::move(revisions), memo);
}

// Lets a caller keep the memo across calls for the same share, so that later batches reuse
// wrapping keys already opened. The share is looked up on each call, because its target type
// decides how failures are handled.
boost::asio::awaitable<base::Result<std::vector<ItemWithItemKey>>> open_items(const KivoClient& client,
                                                                              std::string share_id,
                                                                              std::vector<api::ItemRevision> revisions,
                                                                              WrappingKeyMemo& memo) {
  auto share = co_await get_share(client, share_id);
  if (!share) co_return base::fail(std::move(share.error()).context("Error getting share"));
  // This route leaves the memo untouched, as there is a single revision to open. Any failure here
  // becomes the error of the whole call.
  if (share->target.type == api::TargetType::Item) {
    auto opened = co_await open_items_with_item_share(client, share->share_id, share->vault_id,
                                                      share->target.target_id, std::move(revisions));
    if (!opened) co_return base::fail(std::move(opened.error()).context("Error opening items with item_share"));
    co_return std::move(*opened);
  }
  co_return co_await open_vault_share_items(client, share->share_id, share->vault_id, std::move(revisions), &memo);
}

}  // namespace kivo
