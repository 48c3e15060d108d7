#include "kivo/api/telemetry.h"

namespace kivo::api {

std::string_view item_type_name(ItemContentKind kind) {
  switch (kind) {
    case ItemContentKind::Note: return "note";
    case ItemContentKind::Login: return "login";
    case ItemContentKind::Alias: return "alias";
    case ItemContentKind::CreditCard: return "credit_card";
    case ItemContentKind::Identity: return "identity";
    case ItemContentKind::SshKey: return "ssh_key";
    case ItemContentKind::Wifi: return "wifi";
    case ItemContentKind::Custom: return "custom";
  }
  return "";
}

}  // namespace kivo::api
