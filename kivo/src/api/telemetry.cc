#include "kivo/api/telemetry.h"

#include "base/json.h"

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

std::map<std::string, std::string> ItemEvent::dimensions() const {
  return {{"itemType", std::string(item_type_name(kind_))}};
}

std::string dimensions_json(const std::map<std::string, std::string>& dimensions) {
  base::json::Writer w;
  w.begin_object();
  for (const auto& [k, v] : dimensions) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
  return w.take();
}

}  // namespace kivo::api
