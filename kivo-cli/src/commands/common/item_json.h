// The JSON documents and the attachment lines that item commands print.
//
// Every document is written in the pretty layout: two spaces per level, one
// member or element per line, members in the order listed here, empty
// objects and arrays as "{}" and "[]", strings escaped by the one JSON
// writer; no line break at the end (the caller adds it when printing).
// Documents that hold decrypted item contents come back in zeroing memory.
//
// - `Item` (the item JSON model's own record, in `item list` with secrets
//   and in `item view`): id,
//   share_id, vault_id, content, state, flags, create_time, modify_time,
//   last_use_time (null when absent), folder_id and alias_email (left out
//   when absent), pinned.
// - `ItemWithAttachments` (`item view`): {"item": Item, "attachments":
//   [ItemAttachment]}; an attachment is {id, size, encryption_version,
//   content: {name, mime_type}, chunks: [{chunk_id, index, size}],
//   encrypted_file_key: [byte, ...]}, the key still sealed under the item key.
// - `AttachmentList` (`item attachment list --output json`): {"attachments":
//   [{id, name, size}]}.
// - `ShareMember` lists (member listings): [{member_share_id, email, name,
//   is_group_share, role, target_type}], the role "Owner", "Manager",
//   "Editor", "Viewer" or {"Custom": {"name", "permission"}}.
// - `ItemListOutput` (`item list --output json`): {"items": [...],
//   "folders": [FolderSummary]}, "folders" left out when the folders could
//   not be listed. Items are `ItemSummary` records ({id, share_id, vault_id,
//   state, flags, create_time, modify_time, last_use_time, folder_id (left
//   out when absent), title, item_type}) or, with secrets, full `Item`
//   records; a folder is {folder_id, folder_name, parent_id (null at the
//   top)}.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"
#include "kivo/api/share.h"
#include "kivo/item/get_one.h"
#include "kivo/item/item_model.h"

namespace kivo::cli {

// A folder of a vault as the item list shows it.
struct ListedFolder {
  std::string folder_id;
  std::string name;
  std::optional<std::string> parent_id;  // none: at the top of the vault
  bool operator==(const ListedFolder&) const = default;
};

// "Active" or "Trashed".
std::string_view item_state_name(ItemState state);

base::SecretString write_item_with_attachments(const ItemWithAttachments& item);
// `item list`'s document: summaries, or full items with `show_secrets`;
// `folders` absent leaves the member out.
base::SecretString write_item_list(std::span<const Item> items, bool show_secrets,
                                   const std::optional<std::vector<ListedFolder>>& folders);

// The same document given to `sink` in order, in pieces of about
// `kItemListPiece` bytes (the last one shorter), so that it is never held
// whole. A sink that returns false is given nothing more.
inline constexpr std::size_t kItemListPiece = std::size_t{64} << 10;
using ItemListSink = std::function<bool(std::string_view)>;
void write_item_list(std::span<const Item> items, bool show_secrets,
                     const std::optional<std::vector<ListedFolder>>& folders, const ItemListSink& sink);

// The size text of attachments: "{} B" below 1024; else divided by 1024 for
// KB and again (up to TB) while the unrounded value is 1024 or more, with two
// decimals, a tie going to the even digit ("1.12 KB", "1024.00 KB").
std::string format_size(std::uint64_t bytes);

struct AttachmentListEntry {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const AttachmentListEntry&) const = default;
};

// "- [{id}] {name} ({size text})"
std::string format_attachment_line(const AttachmentListEntry& entry);

// `item attachment list`: the pretty AttachmentList in json form; the lines
// joined by a line feed in human form, "No attachments" when there are
// none. The writer cannot fail here; the Result keeps the operation's shape
// ("Error serializing attachment list").
base::Result<std::string> format_attachment_list(std::span<const ItemAttachment> attachments, bool json);

}  // namespace kivo::cli
