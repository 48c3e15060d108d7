// The item telemetry events: an item was created, updated or deleted for good.
// Each carries one dimension, `itemType`, the kind of the item.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kivo::api {

// The kinds of an item's content, in their declared order (0 to 7).
enum class ItemContentKind : std::uint8_t { Note, Login, Alias, CreditCard, Identity, SshKey, Wifi, Custom };

// "note", "login", "alias", "credit_card", "identity", "ssh_key", "wifi", "custom".
std::string_view item_type_name(ItemContentKind kind);

// What every telemetry event offers to the telemetry store.
class UserActionEvent {
 public:
  virtual ~UserActionEvent() = default;
  virtual std::string event_name() const = 0;
  // A new map on each call.
  virtual std::map<std::string, std::string> dimensions() const = 0;
};

// Dimensions as the store keeps them: compact JSON, e.g. {"itemType":"login"}.
std::string dimensions_json(const std::map<std::string, std::string>& dimensions);

class ItemEvent : public UserActionEvent {
 public:
  explicit ItemEvent(ItemContentKind kind) : kind_(kind) {}
  std::map<std::string, std::string> dimensions() const override;
  ItemContentKind kind() const { return kind_; }

 private:
  ItemContentKind kind_;
};

class ItemCreationEvent final : public ItemEvent {
 public:
  using ItemEvent::ItemEvent;
  std::string event_name() const override { return "item.creation"; }
};

class ItemUpdateEvent final : public ItemEvent {
 public:
  using ItemEvent::ItemEvent;
  std::string event_name() const override { return "item.update"; }
};

class ItemDeletionEvent final : public ItemEvent {
 public:
  using ItemEvent::ItemEvent;
  std::string event_name() const override { return "item.deletion"; }
};

}  // namespace kivo::api
