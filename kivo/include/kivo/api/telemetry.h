// The kinds of item content and the names the usage events give them
// (kivo/telemetry/usage_events.h).
#pragma once

#include <cstdint>
#include <string_view>

namespace kivo::api {

// The kinds of an item's content, in their declared order (0 to 7).
enum class ItemContentKind : std::uint8_t { Note, Login, Alias, CreditCard, Identity, SshKey, Wifi, Custom };

// "note", "login", "alias", "credit_card", "identity", "ssh_key", "wifi", "custom".
std::string_view item_type_name(ItemContentKind kind);

}  // namespace kivo::api
