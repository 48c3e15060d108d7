/*
 * Turns the record of a created alias into indented JSON.
 */
#include "commands/item/request_bodies.h"

namespace kivo::cli {

std::string serialize_alias_content(const CreatedAliasOutput& output) {
  return base::json::to_json(output, base::json::Style::Pretty);
}

}  // namespace kivo::cli
