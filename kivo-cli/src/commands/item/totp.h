// `item totp`: the current TOTP codes of one item, of one named field or of
// every TOTP entry of its field list. Codes are computed here; the service
// only hears of the read (and, in agent sessions, the monitor of the
// action). The vault's view policy is not consulted: codes are no view of
// the item's contents.
#pragma once

#include <string>
#include <unordered_map>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/item/item_model.h"

namespace kivo::cli {

// Field name to code. A name met twice keeps the later code.
using TotpCodes = std::unordered_map<std::string, base::SecretString>;

// The codes at Unix time `now`. With a field: its code under the name as
// typed ("Field does not exist: {}", "Field '{}' is not a TOTP field", or the
// generator's error). Without: every non-empty TOTP entry in list order; an
// entry whose code fails adds "Warning: Failed to generate TOTP for field
// '{}': {}\n" to `warnings` and is skipped; no code at all fails with "No
// TOTP fields found in this item".
base::Result<TotpCodes> collect_totp_codes(const ItemData& item, const std::optional<std::string>& field,
                                           std::uint64_t now, std::string& warnings);

// json: the map as one pretty object and a line feed; human: "{name}:
// {code}\n" per entry. Error: "Error serializing TOTP output".
base::Result<base::SecretString> format_totp_codes(const TotpCodes& codes, bool json);

}  // namespace kivo::cli
