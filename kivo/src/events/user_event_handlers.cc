#include "kivo/events/user_event_handlers.h"

#include <fmt/format.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <set>
#include <utility>

#include "base/join.h"
#include "base/json.h"
#include "base/log.h"
#include "kivo/auth/info.h"
#include "kivo/folders/revisions.h"
#include "kivo/item/get_one.h"
#include "kivo/item/list.h"
#include "kivo/shares/list.h"

namespace kivo {

namespace {

namespace asio = boost::asio;

constexpr const char* kLog = "kivo::events";

template <class T>
using Slots = std::vector<std::optional<base::Result<T>>>;

template <class T>
asio::awaitable<void> run_into(asio::awaitable<base::Result<T>> task, std::shared_ptr<Slots<T>> slots,
                               std::size_t index) {
  auto result = co_await std::move(task);
  (*slots)[index].emplace(std::move(result));
}

// Runs every task at once and gives their results in task order.
template <class T>
asio::awaitable<Slots<T>> run_all(std::vector<asio::awaitable<base::Result<T>>> tasks) {
  auto slots = std::make_shared<Slots<T>>(tasks.size());
  std::vector<asio::awaitable<void>> wrapped;
  wrapped.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) wrapped.push_back(run_into(std::move(tasks[i]), slots, i));
  auto strand = base::parallel_strand(co_await asio::this_coro::executor);
  co_await base::join_all(strand, std::move(wrapped));
  co_return std::move(*slots);
}

// The values, or the first failure in task order.
template <class T>
base::Result<std::vector<T>> values_or_first_failure(Slots<T> slots) {
  std::vector<T> values;
  values.reserve(slots.size());
  for (auto& slot : slots) {
    if (!*slot) return std::unexpected(std::move(slot->error()));
    values.push_back(std::move(**slot));
  }
  return values;
}

// Replaces one field of the outcome under its write lock.
template <class Field>
asio::awaitable<void> store_field(const HandledEventsSlot& slot, Field HandledUserEvents::*field, Field value) {
  auto guard = co_await slot->lock.write();
  slot->outcome.*field = std::move(value);
}

template <class Entry>
std::set<std::string> share_ids_of(const std::vector<Entry>& entries) {
  std::set<std::string> ids;
  for (const Entry& e : entries) ids.insert(e.share_id);
  return ids;
}

asio::awaitable<void> drop_folder_caches(const KivoClient& client, const std::set<std::string>& share_ids) {
  for (const std::string& id : share_ids) {
    auto drop = invalidate_folder_cache(client, id);
    co_await std::move(drop);
  }
}

asio::awaitable<void> drop_item_caches(const KivoClient& client, const std::set<std::string>& share_ids) {
  for (const std::string& id : share_ids) {
    auto drop = invalidate_items_cache(client, id);
    co_await std::move(drop);
  }
}

asio::awaitable<base::Result<std::vector<Share>>> fetch_event_shares(
    const KivoClient& client, const std::vector<api::SyncEventShareOutput>& shares) {
  std::vector<asio::awaitable<base::Result<Share>>> fetches;
  fetches.reserve(shares.size());
  for (const auto& s : shares) fetches.push_back(fetch_event_share(client, s.share_id));
  auto results = co_await run_all(std::move(fetches));
  co_return values_or_first_failure(std::move(results));
}

// "UserInfo {" and one field a line, nested records indented by four.
std::string pretty_user_info(const info::UserInfo& info) {
  const tavik::Env& env = info.env;
  std::string env_text = env.is_prod() ? "Prod" : env.is_atlas() ? "Atlas" : env.is_custom() ? "Custom" : "Scientist";
  return fmt::format(
      "UserInfo {{\n    user: UserInfoUser {{\n        id: {},\n        name: {},\n        email: {},\n    }},\n"
      "    env: {},\n}}",
      base::json::debug_quote(info.user.id), base::json::debug_quote(info.user.name),
      base::json::debug_quote(info.user.email), env_text);
}

asio::awaitable<base::Result<void>> succeed() { co_return base::Result<void>{}; }

// One step: its handlers side by side, then the first failure in table
// order, wrapped in that handler's message.
struct StepHandler {
  asio::awaitable<base::Result<void>> task;
  const char* failure;
};

asio::awaitable<base::Result<void>> run_step(std::vector<StepHandler> handlers) {
  std::vector<asio::awaitable<base::Result<void>>> tasks;
  tasks.reserve(handlers.size());
  for (StepHandler& h : handlers) tasks.push_back(std::move(h.task));
  auto results = co_await run_all(std::move(tasks));
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!*results[i]) co_return base::fail(std::move(results[i]->error()).context(handlers[i].failure));
  }
  co_return base::Result<void>{};
}

}  // namespace

asio::awaitable<base::Result<Share>> fetch_event_share(const KivoClient& client, std::string share_id) {
  auto share = co_await get_share(client, std::move(share_id));
  if (!share) co_return base::fail(std::move(share.error()).context("Error getting share"));
  co_return std::move(*share);
}

asio::awaitable<base::Result<Item>> fetch_event_item(const KivoClient& client, std::string share_id,
                                                     std::string item_id) {
  auto item = co_await get_item_with_attachments(client, std::move(share_id), std::move(item_id));
  if (!item) co_return base::fail(std::move(item.error()).context("Error getting item"));
  co_return std::move(item->item);
}

asio::awaitable<base::Result<void>> handle_shares_created(const KivoClient& client,
                                                          std::vector<api::SyncEventShareOutput> shares,
                                                          HandledEventsSlot slot) {
  if (shares.empty()) co_return base::Result<void>{};
  auto fetched = co_await fetch_event_shares(client, shares);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_await store_field(slot, &HandledUserEvents::shares_created, std::move(*fetched));
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> handle_shares_updated(const KivoClient& client,
                                                          std::vector<api::SyncEventShareOutput> shares,
                                                          HandledEventsSlot slot) {
  if (shares.empty()) co_return base::Result<void>{};
  auto drop = invalidate_share_cache(client);
  co_await std::move(drop);
  auto fetched = co_await fetch_event_shares(client, shares);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_await store_field(slot, &HandledUserEvents::shares_updated, std::move(*fetched));
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> handle_shares_deleted(const KivoClient& client,
                                                          std::vector<api::SyncEventShareOutput> shares,
                                                          HandledEventsSlot slot) {
  std::vector<std::string> ids;
  ids.reserve(shares.size());
  for (auto& s : shares) {
    auto drop = invalidate_items_cache(client, s.share_id);
    co_await std::move(drop);
    ids.push_back(std::move(s.share_id));
  }
  co_await store_field(slot, &HandledUserEvents::shares_deleted, std::move(ids));
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> handle_folders_updated(const KivoClient& client,
                                                           std::vector<api::SyncEventShareFolderOutput> folders,
                                                           HandledEventsSlot slot) {
  if (folders.empty()) co_return base::Result<void>{};
  co_await drop_folder_caches(client, share_ids_of(folders));
  std::vector<asio::awaitable<base::Result<OpenedFolder>>> opens;
  opens.reserve(folders.size());
  for (const auto& f : folders) opens.push_back(open_folder_for_event(client, f.share_id, f.folder_id));
  auto results = co_await run_all(std::move(opens));
  auto opened = values_or_first_failure(std::move(results));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_await store_field(slot, &HandledUserEvents::folders_updated, std::move(*opened));
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> handle_folders_deleted(const KivoClient& client,
                                                           std::vector<api::SyncEventShareFolderOutput> folders,
                                                           HandledEventsSlot slot) {
  co_await drop_folder_caches(client, share_ids_of(folders));
  std::vector<EventShareFolder> ids;
  ids.reserve(folders.size());
  for (auto& f : folders) ids.push_back({std::move(f.share_id), std::move(f.folder_id)});
  co_await store_field(slot, &HandledUserEvents::folders_deleted, std::move(ids));
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> handle_items_updated(const KivoClient& client,
                                                         std::vector<api::SyncEventShareItemOutput> items,
                                                         HandledEventsSlot slot) {
  if (items.empty()) co_return base::Result<void>{};
  co_await drop_item_caches(client, share_ids_of(items));
  std::vector<asio::awaitable<base::Result<Item>>> fetches;
  fetches.reserve(items.size());
  for (const auto& i : items) fetches.push_back(fetch_event_item(client, i.share_id, i.item_id));
  auto results = co_await run_all(std::move(fetches));
  auto fetched = values_or_first_failure(std::move(results));
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_await store_field(slot, &HandledUserEvents::items_updated, std::move(*fetched));
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> handle_items_deleted(const KivoClient& client,
                                                         std::vector<api::SyncEventShareItemOutput> items,
                                                         HandledEventsSlot slot) {
  co_await drop_item_caches(client, share_ids_of(items));
  std::vector<EventShareItem> ids;
  ids.reserve(items.size());
  for (auto& i : items) ids.push_back({std::move(i.share_id), std::move(i.item_id)});
  co_await store_field(slot, &HandledUserEvents::items_deleted, std::move(ids));
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> handle_invites_changed(const KivoClient& client,
                                                           std::optional<api::SyncEventChangedWithTokenOutput> marker,
                                                           HandledEventsSlot slot) {
  if (!marker) co_return base::Result<void>{};
  auto listed = co_await list_invites(client);
  if (!listed) co_return base::fail(std::move(listed.error()).context("Error listing user invites"));
  for (PendingInviteEntry& invite : *listed) invite.keys.clear();
  co_await store_field(slot, &HandledUserEvents::invites, std::move(*listed));
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<HandledUserEvents>> handle_events(const KivoClient& client, api::Events events) {
  if (events.refresh_user) {
    auto refreshed = co_await info::get_account_info(client);
    if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
    LOG_INFO(kLog, "Refreshed UserInfo: {}", pretty_user_info(*refreshed));
  }
  if (events.full_refresh) LOG_WARN(kLog, "Should perform full refresh");

  auto slot = std::make_shared<SharedHandledEvents>();
  {
    std::vector<StepHandler> step;
    step.push_back({handle_shares_created(client, std::move(events.shares_created), slot),
                    "Error handling shares created"});
    step.push_back({handle_shares_updated(client, std::move(events.shares_updated), slot),
                    "Error handling shares updated"});
    step.push_back({handle_shares_deleted(client, std::move(events.shares_deleted), slot),
                    "Error handling shares deleted"});
    auto done = co_await run_step(std::move(step));
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  {
    std::vector<StepHandler> step;
    step.push_back({handle_folders_updated(client, std::move(events.folders_updated), slot),
                    "Error handling folders updated"});
    step.push_back({handle_folders_deleted(client, std::move(events.folders_deleted), slot),
                    "Error handling folders deleted"});
    auto done = co_await run_step(std::move(step));
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  {
    std::vector<StepHandler> step;
    step.push_back({handle_items_updated(client, std::move(events.items_updated), slot),
                    "Error handling items updated"});
    step.push_back({handle_items_deleted(client, std::move(events.items_deleted), slot),
                    "Error handling items deleted"});
    // Alias note changes, and the markers other than invites, change
    // nothing a long-running process keeps.
    step.push_back({succeed(), "Error handling alias note_changed"});
    auto done = co_await run_step(std::move(step));
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  {
    std::vector<StepHandler> step;
    step.push_back({succeed(), "Error handling organization info changed"});
    step.push_back({handle_invites_changed(client, std::move(events.invites_changed), slot),
                    "Error handling invites changed"});
    step.push_back({succeed(), "Error handling group invites changed"});
    step.push_back({succeed(), "Error handling breaches update"});
    step.push_back({succeed(), "Error handling pending alias to create"});
    auto done = co_await run_step(std::move(step));
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  auto guard = co_await slot->lock.read();
  co_return slot->outcome;
}

SshKeyItemChanges ssh_key_item_changes(const HandledUserEvents& handled) {
  SshKeyItemChanges changes;
  for (const Item& item : handled.items_updated) {
    const bool serves_key =
        item.state == ItemState::Active && std::holds_alternative<SshKeyItem>(item.content.content);
    if (serves_key) {
      changes.updated.push_back(item);
    } else {
      changes.removed.push_back({item.share_id, item.id});
    }
  }
  changes.removed.insert(changes.removed.end(), handled.items_deleted.begin(), handled.items_deleted.end());
  changes.shares_removed = handled.shares_deleted;
  for (const Share& s : handled.shares_created) changes.shares_to_reload.push_back(s.share_id);
  for (const Share& s : handled.shares_updated) changes.shares_to_reload.push_back(s.share_id);
  return changes;
}

}  // namespace kivo
