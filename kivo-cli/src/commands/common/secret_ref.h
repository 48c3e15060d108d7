// Secret references: "kivo://SHARE_ID/ITEM_ID[/FIELD]" with an optional
// "?totp=code|uri" query, the one text form by which `item view`, `item
// totp`, `inject` and `run` name one field of one item.
//
// A reference is trimmed (Unicode White_Space), then every space and every
// character from U+0080 up is percent-encoded (so names with spaces or
// accents can be written plainly), then the text is parsed as an absolute
// RFC 3986 URI. The host is SHARE_ID, the first path segment ITEM_ID, the
// non-empty segments after it (joined with "/") FIELD; each is
// percent-decoded after the path has been split, so "%2F" puts a "/" inside
// a segment. Checks run in a fixed order and stop at the first failure; the
// messages quote the trimmed text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/result.h"

namespace kivo::cli {

// How a TOTP field is given back: the current code (also when the query
// says nothing) or the stored URI or secret.
enum class TotpOutput { Code, Uri };

struct SecretReference {
  std::string share_id;  // a share identifier or a vault name, decoded
  std::string item_id;   // an item identifier or an item title, decoded
  std::optional<std::string> field;
  std::optional<TotpOutput> totp;

  // Two references name the same value only when all four parts are equal.
  auto key() const { return std::tie(share_id, item_id, field, totp); }
  bool operator==(const SecretReference& other) const { return key() == other.key(); }
};

// Parses one reference; `field` may be absent. Messages:
//   "Invalid reference format. Expected: kivo://SHARE_ID/ITEM_ID[/FIELD], got: [{}]"
//   "Invalid reference format: trailing slash not allowed. Expected: ..., got: [{}]"
//   "Failed to URL-decode share_id: {}" (host as written; the UTF-8 error as cause)
//   "Cannot extract segments. Invalid reference format. Expected: ..., got: [{}]"
//   "Cannot extract item segment. Invalid reference format. Expected: ..., got: [{}]"
//   "item_id contains non-UTF-8 characters in: {}"
//   "field segment contains non-UTF-8 characters"
//   "Unknown totp output format '{}'. Expected 'uri' or 'code', in: {}"
base::Result<SecretReference> parse_reference_uri(std::string_view text);

// `parse_reference_uri`, then a field is required: "Secret reference
// requires a field name. Expected: kivo://SHARE_ID/ITEM_ID/FIELD_NAME, got:
// {}" (the text as passed in).
base::Result<SecretReference> parse_secret_reference(std::string_view text);

// The name of a reference in messages: "share:item:field:" followed by
// "code", "uri" or nothing. Names of different references may be equal
// (vault "a:b" with item "c", vault "a" with item "b:c"); only messages use
// it.
std::string reference_name(const SecretReference& reference);

}  // namespace kivo::cli
