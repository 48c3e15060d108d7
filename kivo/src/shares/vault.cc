#include "kivo/shares/vault.h"

#include "ostrel/kivo_types/content.h"

namespace kivo {

base::Result<VaultContent> decode_vault_content(std::span<const std::uint8_t> bytes) {
  auto record = ostrel::kivo_types::decode_vault_content(bytes);
  if (!record) return std::unexpected(std::move(record.error()));
  return VaultContent{std::move(record->name), std::move(record->description), record->first_choice,
                      record->second_choice};
}

}  // namespace kivo
