#include "kivo/api/token.h"

namespace kivo::api {

PatMonitorAction pat_monitor_action_from_code(std::uint64_t code) {
  switch (code) {
    case 2: return PatMonitorAction::VaultUpdate;
    case 20: return PatMonitorAction::ItemCreate;
    case 21: return PatMonitorAction::ItemUpdate;
    case 22: return PatMonitorAction::ItemTrash;
    case 23: return PatMonitorAction::ItemUntrash;
    case 24: return PatMonitorAction::ItemSoftDelete;
    case 31: return PatMonitorAction::ItemRead;
    default: return PatMonitorAction::Unknown;
  }
}

std::string_view pat_monitor_action_name(PatMonitorAction action) {
  switch (action) {
    case PatMonitorAction::Unknown: return "Unknown";
    case PatMonitorAction::VaultUpdate: return "VaultUpdate";
    case PatMonitorAction::ItemCreate: return "ItemCreate";
    case PatMonitorAction::ItemUpdate: return "ItemUpdate";
    case PatMonitorAction::ItemTrash: return "ItemTrash";
    case PatMonitorAction::ItemUntrash: return "ItemUntrash";
    case PatMonitorAction::ItemSoftDelete: return "ItemSoftDelete";
    case PatMonitorAction::ItemRead: return "ItemRead";
  }
  return "Unknown";
}

}  // namespace kivo::api
