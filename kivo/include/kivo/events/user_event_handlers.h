// Turning one batch of the user event stream into fresh data.
//
// `handle_events` re-reads the shares, folders, items and invites that a
// batch names, drops the cached data the batch makes stale, and gives one
// `HandledUserEvents` record saying what changed; the caller (the SSH agent's
// event processor) applies it to its own state. Nothing survives a call but
// the cache drops.
//
// The handlers run in four steps, one after another: shares, then folders,
// then items, then the markers (invites and the rest). Within a step every
// handler runs at once, and every fetch of a handler's list starts at once,
// with no bound on how many are in flight. When a step ends, its handlers'
// results are looked at in a fixed order; the first failure ends the call
// wrapped in that handler's message and the later steps do not run. So the
// folder and item fetches always see the share cache as step 1 left it.
//
// Cache drops: a share update drops the cached share and vault lists; a
// deleted share drops its cached item pages; a folder event drops the
// share's cached folder records (before any item of step 3 is opened); an
// item event drops the share's cached item pages. Drops made stay made when
// the call fails; the next read refills them.
//
// Log target: `kivo::events`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "kivo/api/event.h"
#include "kivo/client_fwd.h"
#include "kivo/folders/content.h"
#include "kivo/invites/list.h"
#include "kivo/item/item_model.h"
#include "kivo/shares/share.h"

namespace kivo {

struct EventShareFolder {
  std::string share_id;
  std::string folder_id;
  bool operator==(const EventShareFolder&) const = default;
};

struct EventShareItem {
  std::string share_id;
  std::string item_id;
  bool operator==(const EventShareItem&) const = default;
};

// What one batch changed; every list keeps the order of the batch's list it
// comes from. Deletions are ids only: nothing is removed from the caller's
// state here.
struct HandledUserEvents {
  std::vector<Share> shares_created;
  std::vector<Share> shares_updated;
  std::vector<std::string> shares_deleted;
  std::vector<OpenedFolder> folders_updated;
  std::vector<EventShareFolder> folders_deleted;
  std::vector<Item> items_updated;  // opened, without their attachments
  std::vector<EventShareItem> items_deleted;
  std::vector<PendingInviteEntry> invites;  // without their keys
};

// The outcome while the handlers run: each handler takes the write lock once
// and replaces its own field; the final copy is taken under the read lock.
struct SharedHandledEvents {
  base::AsyncRwLock lock;
  HandledUserEvents outcome;
};
using HandledEventsSlot = std::shared_ptr<SharedHandledEvents>;

// With `RefreshUser`, the account is fetched again first (logged at info
// level as "Refreshed UserInfo: {}") and its failure fails the call before
// any handler runs; with `FullRefresh`, the warning "Should perform full
// refresh". Handler failures are wrapped as "Error handling shares created",
// "Error handling shares updated", "Error handling shares deleted", "Error
// handling folders updated", "Error handling folders deleted", "Error
// handling items updated", "Error handling items deleted", "Error handling
// alias note_changed", "Error handling organization info changed", "Error
// handling invites changed", "Error handling group invites changed", "Error
// handling breaches update" and "Error handling pending alias to create".
boost::asio::awaitable<base::Result<HandledUserEvents>> handle_events(const KivoClient& client, api::Events events);

// `get_share`, its failure wrapped as "Error getting share".
boost::asio::awaitable<base::Result<Share>> fetch_event_share(const KivoClient& client, std::string share_id);

// `get_item_with_attachments` without the attachments, its failure wrapped as
// "Error getting item".
boost::asio::awaitable<base::Result<Item>> fetch_event_item(const KivoClient& client, std::string share_id,
                                                            std::string item_id);

// The per-list handlers, each owning at most one field of the outcome.
// An empty list (or an absent marker) succeeds at once and sends nothing.
//
// Every share fetched; the first failure in list order, nothing stored.
boost::asio::awaitable<base::Result<void>> handle_shares_created(const KivoClient& client,
                                                                 std::vector<api::SyncEventShareOutput> shares,
                                                                 HandledEventsSlot slot);
// The same after dropping the cached share and vault lists.
boost::asio::awaitable<base::Result<void>> handle_shares_updated(const KivoClient& client,
                                                                 std::vector<api::SyncEventShareOutput> shares,
                                                                 HandledEventsSlot slot);
// Drops each share's cached item pages and lists its id; never fails.
boost::asio::awaitable<base::Result<void>> handle_shares_deleted(const KivoClient& client,
                                                                 std::vector<api::SyncEventShareOutput> shares,
                                                                 HandledEventsSlot slot);
// Drops the shares' cached folder records, then opens every folder fresh;
// the first failure in list order carries the folder layer's own message.
boost::asio::awaitable<base::Result<void>> handle_folders_updated(
    const KivoClient& client, std::vector<api::SyncEventShareFolderOutput> folders, HandledEventsSlot slot);
// Drops the shares' cached folder records and lists the ids; never fails.
boost::asio::awaitable<base::Result<void>> handle_folders_deleted(
    const KivoClient& client, std::vector<api::SyncEventShareFolderOutput> folders, HandledEventsSlot slot);
// Drops the shares' cached item pages, then fetches every item fresh.
boost::asio::awaitable<base::Result<void>> handle_items_updated(const KivoClient& client,
                                                                std::vector<api::SyncEventShareItemOutput> items,
                                                                HandledEventsSlot slot);
// Drops the shares' cached item pages and lists the ids; never fails.
boost::asio::awaitable<base::Result<void>> handle_items_deleted(const KivoClient& client,
                                                                std::vector<api::SyncEventShareItemOutput> items,
                                                                HandledEventsSlot slot);
// With the marker, the pending invites (`list_invites`, failure wrapped as
// "Error listing user invites"), each without its keys.
boost::asio::awaitable<base::Result<void>> handle_invites_changed(
    const KivoClient& client, std::optional<api::SyncEventChangedWithTokenOutput> marker, HandledEventsSlot slot);

// What a long-running SSH agent takes from one handled batch.
struct SshKeyItemChanges {
  // Active SSH-key items that were updated (or newly seen): serve their keys
  // as they are now.
  std::vector<Item> updated;
  // Items deleted, trashed, or updated to something other than an SSH key:
  // drop whatever key is served for them.
  std::vector<EventShareItem> removed;
  // Shares deleted: drop every key served from them.
  std::vector<std::string> shares_removed;
  // Shares created or updated: list their SSH keys again.
  std::vector<std::string> shares_to_reload;
};
SshKeyItemChanges ssh_key_item_changes(const HandledUserEvents& handled);

}  // namespace kivo
