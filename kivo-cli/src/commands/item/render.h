// The human form of a decrypted item's contents, as `item view` prints it
// below its header, and its last-use line (attachment sizes are
// `format_size` of item_json.h).
//
// The contents text is a series of lines, each starting with a line break
// and none ending with one, so it starts with a line break whenever it is
// not empty. A line whose text value is empty is left out, a list line (its
// label and members) when the list is empty; nothing is trimmed. Secrets are
// shown in the clear: this is what the user asked to see.
//
// Extra-field values are shown in their debugging form: the variant and the
// quoted, escaped text (Text("abc"), Hidden("x")) or the number of seconds
// (Timestamp(42)); section fields of identities and the identity's extra
// detail groups use the three-line form "Text(\n    \"abc\",\n)".
#pragma once

#include <optional>
#include <string>

#include "base/secret.h"
#include "kivo/item/item_model.h"

namespace kivo::cli {

// The text of the item's kind, then, when it has extra fields, a blank
// line, "Extra fields:" and one line "  - {name}: {value}" per field (the
// last one without a line break).
base::SecretString render_item_content(const ItemData& item);

// "Never", or the UTC time as "2024-03-01T09:30:00Z" (a fraction of the
// second only when there is one).
std::string format_last_used(const std::optional<CivilDateTime>& last_use_time);

}  // namespace kivo::cli
