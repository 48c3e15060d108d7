// The account's core event stream and the user event stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_value.h"

namespace kivo::api {

// GET /core/v4/events/latest
struct LatestEventResponse {
  std::string event_id;
  static auto json_record() {
    using namespace base::json;
    return record<LatestEventResponse>("LatestEventResponse", field("EventID", &LatestEventResponse::event_id));
  }
};

// The user part of a core event page; a non-empty `Keys` means the user's keys
// changed. The entries are kept as they came, uninterpreted.
struct CoreUserEvent {
  std::vector<base::json::Value> keys;
  static auto json_record() {
    using namespace base::json;
    return record<CoreUserEvent>("CoreUserEvent", defaulted("Keys", &CoreUserEvent::keys));
  }
};

// GET /core/v4/events/{cursor}
struct CoreEventsResponse {
  std::string event_id;
  std::uint8_t more = 0;  // non-zero: more events are pending
  std::optional<CoreUserEvent> user;
  static auto json_record() {
    using namespace base::json;
    return record<CoreEventsResponse>("CoreEventsResponse", field("EventID", &CoreEventsResponse::event_id),
                                      field("More", &CoreEventsResponse::more),
                                      field("User", &CoreEventsResponse::user));
  }
};

// Change entries of the user event stream.
struct SyncEventShareOutput {
  std::string share_id;
  std::string event_token;
  bool operator==(const SyncEventShareOutput&) const = default;
  static auto json_record() {
    using namespace base::json;
    return record<SyncEventShareOutput>("SyncEventShareOutput", field("ShareID", &SyncEventShareOutput::share_id),
                                        field("EventToken", &SyncEventShareOutput::event_token));
  }
};

struct SyncEventShareItemOutput {
  std::string share_id;
  std::string item_id;
  std::string event_token;
  bool operator==(const SyncEventShareItemOutput&) const = default;
  static auto json_record() {
    using namespace base::json;
    using R = SyncEventShareItemOutput;
    return record<R>("SyncEventShareItemOutput", field("ShareID", &R::share_id), field("ItemID", &R::item_id),
                     field("EventToken", &R::event_token));
  }
};

struct SyncEventShareFolderOutput {
  std::string share_id;
  std::string folder_id;
  std::string event_token;
  bool operator==(const SyncEventShareFolderOutput&) const = default;
  static auto json_record() {
    using namespace base::json;
    using R = SyncEventShareFolderOutput;
    return record<R>("SyncEventShareFolderOutput", field("ShareID", &R::share_id),
                     field("FolderID", &R::folder_id), field("EventToken", &R::event_token));
  }
};

struct SyncEventChangedWithTokenOutput {
  std::string event_token;
  bool operator==(const SyncEventChangedWithTokenOutput&) const = default;
  static auto json_record() {
    using namespace base::json;
    return record<SyncEventChangedWithTokenOutput>("SyncEventChangedWithTokenOutput",
                                                   field("EventToken", &SyncEventChangedWithTokenOutput::event_token));
  }
};

// Everything that changed since the event asked from.
struct Events {
  std::string last_event_id;
  std::vector<SyncEventShareItemOutput> items_updated;
  std::vector<SyncEventShareItemOutput> items_deleted;
  std::vector<SyncEventShareItemOutput> alias_note_changed;
  std::vector<SyncEventShareOutput> shares_created;
  std::vector<SyncEventShareOutput> shares_updated;
  std::vector<SyncEventShareOutput> shares_deleted;
  std::vector<SyncEventShareFolderOutput> folders_updated;
  std::vector<SyncEventShareFolderOutput> folders_deleted;
  std::optional<SyncEventChangedWithTokenOutput> invites_changed;
  std::optional<SyncEventChangedWithTokenOutput> group_invites_changed;
  std::optional<SyncEventChangedWithTokenOutput> pending_alias_to_create_changed;
  std::optional<SyncEventChangedWithTokenOutput> breach_update;
  std::optional<SyncEventChangedWithTokenOutput> organization_info_changed;
  std::vector<SyncEventShareOutput> shares_with_invites_to_create;
  bool refresh_user = false;
  bool events_pending = false;
  bool full_refresh = false;

  bool operator==(const Events&) const = default;
  static auto json_record() {
    using namespace base::json;
    using R = Events;
    return record<R>("Events", field("LastEventID", &R::last_event_id), field("ItemsUpdated", &R::items_updated),
                     field("ItemsDeleted", &R::items_deleted), field("AliasNoteChanged", &R::alias_note_changed),
                     field("SharesCreated", &R::shares_created), field("SharesUpdated", &R::shares_updated),
                     field("SharesDeleted", &R::shares_deleted), field("FoldersUpdated", &R::folders_updated),
                     field("FoldersDeleted", &R::folders_deleted), field("InvitesChanged", &R::invites_changed),
                     field("GroupInvitesChanged", &R::group_invites_changed),
                     field("PendingAliasToCreateChanged", &R::pending_alias_to_create_changed),
                     field("BreachUpdate", &R::breach_update),
                     field("OrganizationInfoChanged", &R::organization_info_changed),
                     field("SharesWithInvitesToCreate", &R::shares_with_invites_to_create),
                     field("RefreshUser", &R::refresh_user), field("EventsPending", &R::events_pending),
                     field("FullRefresh", &R::full_refresh));
  }
};

// GET /kivo/v1/user/sync_event
struct GetLastEventIdResponse {
  std::string event_id;
  static auto json_record() {
    using namespace base::json;
    return record<GetLastEventIdResponse>("GetLastEventIdResponse", field("EventID", &GetLastEventIdResponse::event_id));
  }
};

// GET /kivo/v1/user/sync_event/{last_event_id}
struct GetEventsResponse {
  Events events;
  static auto json_record() {
    using namespace base::json;
    return record<GetEventsResponse>("GetEventsResponse", field("Events", &GetEventsResponse::events));
  }
};

}  // namespace kivo::api
