/*
 * Turns a secret reference into its value. SecretResolver::resolve looks in a cache keyed by the
 * whole reference and, on a miss, calls the Fetch it was built with, then stores the result. The
 * default Fetch keeps a second cache of found items, while fetch_secret does one lookup with
 * neither cache. Both end in secret_from_item, which applies the viewing check, records and
 * reports the read, and only then picks the field. The cache locks are released before any service
 * call, and failures are not stored.
 */
#include "commands/secrets/secret_resolver.h"

#include <fmt/format.h>

#include "commands/common/agent_reason.h"
#include "commands/common/item_field.h"
#include "commands/common/item_support.h"
#include "kivo/item/lookup.h"
#include "kivo/item/read_report.h"
#include "kivo/shares/list.h"

namespace kivo::cli {

namespace {
// The shifted seed makes the result depend on order: share "a" with item "b" generally hashes
// apart from share "b" with item "a".
void combine(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }
}  // namespace

std::size_t SecretReferenceHash::operator()(const SecretReference& reference) const {
  std::size_t seed = std::hash<std::string>{}(reference.share_id);
  combine(seed, std::hash<std::string>{}(reference.item_id));
  combine(seed, reference.field ? std::hash<std::string>{}(*reference.field) : 0x51);
  // The + 1 keeps an enumerator of value 0 apart from no output form at all: they mix in 1 and 0.
  combine(seed, reference.totp ? static_cast<std::size_t>(*reference.totp) + 1 : 0);
  return seed;
}

namespace {

// The item a reference names, found on the service.
boost::asio::awaitable<base::Result<std::shared_ptr<const Item>>> find_reference_item(
    const KivoClient& client, const SecretReference& reference) {
  // Made in a statement of its own because the query is a temporary, which g++ 12 would destroy
  // twice inside the co_await expression (see run_run_command).
  auto finding = find_item(client, item_query_from_reference(reference.share_id, reference.item_id));
  auto found = co_await std::move(finding);
  if (!found) {
    co_return base::fail(std::move(found.error())
                             .context(fmt::format("Failed to retrieve item {} from share {}", reference.item_id,
                                                  reference.share_id)));
  }
  co_return std::make_shared<const Item>(std::move(*found));
}

// A found item with its field list, looked up by every reference into it.
struct FoundItem {
  std::shared_ptr<const Item> item;
  ItemFieldIndex fields;

  // `item` must stay declared before `fields`: members are initialised in that order, and the
  // index is built through `item` because `found` has been moved from by then.
  explicit FoundItem(std::shared_ptr<const Item> found) : item(std::move(found)), fields(item->content) {}
};

// The reports of one resolution and the value of its field in `item`.
boost::asio::awaitable<base::Result<base::SecretString>> secret_from_item(const KivoClient& client,
                                                                          const SecretReference& reference,
                                                                          const FoundItem& found, SecretUse use) {
  const Item& item = *found.item;
  if (use == SecretUse::Shown) {
    auto share = co_await get_share(client, item.share_id);
    if (!share) {
      co_return base::fail(
          std::move(share.error()).context(fmt::format("Error retrieving share {}", item.share_id)));
    }
    if (auto allowed = ensure_share_allows_viewing(*share); !allowed) co_return std::unexpected(std::move(allowed.error()));
  }

  // A failed record ends the resolution before any value is read. The field is looked up later, so
  // a reference to a field that does not exist is still recorded and reported.
  auto recorded = co_await record_agent_item_action(client, PatMonitorAction::ItemRead, item.share_id, item.id);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));

  std::vector<std::string> read_items{item.id};
  auto reporting = report_items_read(client, item.share_id, std::move(read_items));
  co_await std::move(reporting);

  // The caller must pass a reference with a field: an empty optional must not be dereferenced.
  const std::string& field_name = *reference.field;
  std::optional<FoundItemField> field = found.fields.find(field_name);
  if (!field) {
    co_return base::fail(fmt::format("Field '{}' not found in item '{}'", field_name, reference.item_id));
  }
  // An absent output form also differs from Uri, so a plain reference to a TOTP field yields a
  // code; only Uri returns the stored value. Other kinds of field ignore the form.
  if (field->kind == ItemFieldKind::Totp && reference.totp != TotpOutput::Uri) {
    co_return generate_totp_code(field->value.view());
  }
  co_return std::move(field->value);
}

// Field and output form are left out, so references to two fields of one item share an entry.
struct ItemKey {
  std::string share_id;
  std::string item_id;
  bool operator==(const ItemKey&) const = default;
};
struct ItemKeyHash {
  std::size_t operator()(const ItemKey& key) const {
    std::size_t seed = std::hash<std::string>{}(key.share_id);
    combine(seed, std::hash<std::string>{}(key.item_id));
    return seed;
  }
};

}  // namespace

boost::asio::awaitable<base::Result<base::SecretString>> fetch_secret(const KivoClient& client,
                                                                      const SecretReference& reference,
                                                                      SecretUse use) {
  auto item = co_await find_reference_item(client, reference);
  if (!item) co_return std::unexpected(std::move(item.error()));
  const FoundItem found(std::move(*item));
  co_return co_await secret_from_item(client, reference, found, use);
}

// Several references into one item (its fields, or one field in two forms)
// find the item and lower-case its field names once; each still reports its
// read.
SecretResolver::SecretResolver(std::shared_ptr<const KivoClient> client, SecretUse use)
    : SecretResolver(Fetch([client = std::move(client), use,
                            items = new_secret_cache<ItemKey, std::shared_ptr<const FoundItem>, ItemKeyHash>()](
                               const SecretReference& reference) -> boost::asio::awaitable<base::Result<base::SecretString>> {
        // The captures live in the closure held by `fetch_`, not in the coroutine's frame, so the
        // resolver must outlive a fetch in progress.
        const ItemKey key{reference.share_id, reference.item_id};
        std::shared_ptr<const FoundItem> item;
        {
          // The lock covers the lookup only. Two concurrent misses may both search; the later
          // insert replaces the earlier, and each continues with the item it holds.
          auto guard = co_await items->lock.lock();
          if (auto hit = items->values.find(key); hit != items->values.end()) item = hit->second;
        }
        if (!item) {
          auto found = co_await find_reference_item(*client, reference);
          if (!found) co_return std::unexpected(std::move(found.error()));
          item = std::make_shared<const FoundItem>(std::move(*found));
          auto guard = co_await items->lock.lock();
          items->values.insert_or_assign(key, item);
        }
        co_return co_await secret_from_item(*client, reference, *item, use);
      })) {}

SecretResolver::SecretResolver(Fetch fetch)
    : fetch_(std::move(fetch)), cache_(new_secret_cache<SecretReference, base::SecretString, SecretReferenceHash>()) {}

boost::asio::awaitable<std::optional<base::SecretString>> SecretResolver::cached(const SecretReference& reference) {
  auto guard = co_await cache_->lock.lock();
  auto hit = cache_->values.find(reference);
  if (hit == cache_->values.end()) co_return std::nullopt;
  // The copy is made before the guard is released, so the caller never refers into the cache.
  co_return hit->second.clone();
}

boost::asio::awaitable<void> SecretResolver::remember(const SecretReference& reference,
                                                      const base::SecretString& value) {
  auto guard = co_await cache_->lock.lock();
  cache_->values.insert_or_assign(reference, value.clone());
}

boost::asio::awaitable<base::Result<base::SecretString>> SecretResolver::fetch(const SecretReference& reference) {
  co_return co_await fetch_(reference);
}

boost::asio::awaitable<base::Result<base::SecretString>> SecretResolver::resolve(const SecretReference& reference) {
  const std::string name = reference_name(reference);
  // A hit returns here, so a repeated reference is not recorded or reported again.
  if (auto hit = co_await cached(reference)) co_return std::move(*hit);
  auto fetched = co_await fetch(reference);
  if (!fetched) {
    co_return base::fail(std::move(fetched.error()).context(fmt::format("Failed to fetch secret for {}", name)));
  }
  // The cache takes a clone, which leaves the fetched value free to be moved out below.
  co_await remember(reference, *fetched);
  co_return std::move(*fetched);
}

}  // namespace kivo::cli
