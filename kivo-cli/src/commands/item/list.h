// `item list`: the decrypted items of one vault, filtered and sorted, as
// text lines followed by the vault's folder tree, or as one JSON document
// of item summaries (or, with `--show-secrets`, full items) and folders.
//
// Nothing is written on standard output before the output step, so a
// failure before it leaves standard output empty. Failures to list the
// folders or to open one folder are only logged (target
// `kivo_cli::commands::item::list`); the listing still succeeds.
#pragma once

#include <map>
#include <span>
#include <string>

#include "commands/common/item_json.h"
#include "commands/item/command.h"

namespace kivo::cli {

// "- [{id}]: {title}{folder suffix} ({state part})\n" per item, in order. An
// item whose folder has a name in `folder_names` gets " [folder: {name}]";
// the state part is "state=Active" or "state=Trashed", followed by ",
// last_used={date-time}" when the item has a last-use time.
std::string format_item_lines(std::span<const Item> items, const std::map<std::string, std::string>& folder_names);

}  // namespace kivo::cli
