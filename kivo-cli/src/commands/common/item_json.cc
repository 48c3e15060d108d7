/*
 * Writes items and attachments as pretty JSON or as plain lines. Documents with item contents go
 * through a JSON writer into zeroing strings. The item list is produced in pieces for a sink, and
 * the overload returning a whole document is a sink that joins them. Attachment lists are first
 * reduced to id, name and size, from which both output forms are made.
 */
#include "commands/common/item_json.h"

#include <fmt/format.h>

#include <array>

#include "base/shown.h"
#include "kivo/permission/role.h"

namespace kivo::cli {

namespace {

using base::json::Style;
using base::json::Writer;

template <class T>
void write_value(Writer& w, const T& value) {
  // The type of `value` selects the codec at compile time, so enums, times and optionals are
  // written as the JSON model defines them.
  base::json::Codec<T>::write(w, value);
}

void write_attachment(Writer& w, const ItemAttachment& a) {
  w.begin_object();
  w.key("id");
  w.string(a.id);
  w.key("size");
  w.integer(a.size);
  w.key("encryption_version");
  w.integer(a.encryption_version);
  w.key("content");
  w.begin_object();
  w.key("name");
  w.string(a.content.name);
  w.key("mime_type");
  w.string(a.content.mime_type);
  w.end_object();
  w.key("chunks");
  w.begin_array();
  for (const AttachmentChunk& c : a.chunks) {
    w.begin_object();
    w.key("chunk_id");
    w.string(c.chunk_id);
    w.key("index");
    w.integer(c.index);
    w.key("size");
    w.integer(c.size);
    w.end_object();
  }
  w.end_array();
  w.key("encrypted_file_key");
  w.begin_array();
  // The key is raw bytes, not text, so it goes out as an array of numbers.
  for (std::uint8_t byte : a.encrypted_file_key) w.integer(byte);
  w.end_array();
  w.end_object();
}

// Of the item's content, only the title and the type name are written, so this form is the one
// used when secrets are not to be shown.
void write_item_summary(Writer& w, const Item& item) {
  w.begin_object();
  w.key("id");
  w.string(item.id);
  w.key("share_id");
  w.string(item.share_id);
  w.key("vault_id");
  w.string(item.vault_id);
  w.key("state");
  write_value(w, item.state);
  w.key("flags");
  write_value(w, item.flags);
  w.key("create_time");
  write_value(w, item.create_time);
  w.key("modify_time");
  write_value(w, item.modify_time);
  w.key("last_use_time");
  write_value(w, item.last_use_time);
  // An absent folder leaves the member out altogether instead of writing null.
  if (item.folder_id) {
    w.key("folder_id");
    w.string(*item.folder_id);
  }
  w.key("title");
  w.string(item.content.title);
  w.key("item_type");
  w.string(item_type_name(item.content.content));
  w.end_object();
}

}  // namespace

std::string_view item_state_name(ItemState state) { return state == ItemState::Active ? "Active" : "Trashed"; }

base::SecretString write_item_with_attachments(const ItemWithAttachments& item) {
  Writer w(Style::Pretty);
  w.begin_object();
  w.key("item");
  write_value(w, item.item);
  w.key("attachments");
  w.begin_array();
  for (const ItemAttachment& a : item.attachments) write_attachment(w, a);
  w.end_array();
  w.end_object();
  return w.take_secret();
}

namespace {

// The document's head, up to its opened list of items.
void open_item_list(Writer& w) {
  w.begin_object();
  w.key("items");
  w.begin_array();
}

}  // namespace

void write_item_list(std::span<const Item> items, bool show_secrets,
                     const std::optional<std::vector<ListedFolder>>& folders, const ItemListSink& sink) {
  Writer w(Style::Pretty);
  open_item_list(w);
  // The head's length is used below as the offset at which an item's text or the list's end
  // begins, so each later document must open through the same `open_item_list`.
  const base::SecretString head = w.take_secret();
  // The document with no items: past its head, "]" and then what follows
  // the list, which is the same for any list.
  open_item_list(w);
  w.end_array();
  // An absent `folders` omits the member, while an empty vector still writes an empty array.
  if (folders) {
    w.key("folders");
    w.begin_array();
    for (const ListedFolder& f : *folders) {
      w.begin_object();
      w.key("folder_id");
      w.string(f.folder_id);
      w.key("folder_name");
      w.string(f.name);
      w.key("parent_id");
      write_value(w, f.parent_id);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  const base::SecretString empty = w.take_secret();
  // The extra 1 skips the "]" of the empty list, which is appended separately at the end. Without
  // folders the tail is just the line break and the closing brace.
  const std::string_view tail = empty.view().substr(head.size() + 1);

  // Each item is written inside an opened head of its own, so that it is
  // indented as in the whole document; its text is what follows that head.
  base::SecretString piece;
  // The head goes out with the first piece, so even an empty list gives the sink a complete
  // document.
  piece.append(head.view());
  for (std::size_t i = 0; i < items.size(); ++i) {
    open_item_list(w);
    if (show_secrets) {
      write_value(w, items[i]);
    } else {
      write_item_summary(w, items[i]);
    }
    // Each item is written as the first of its own list, so the writer never adds the comma
    // between items. After a flush, a piece can therefore begin with one.
    if (i > 0) piece.push_back(',');
    // What follows the head includes the line break and indent before the item. Clearing the
    // writer afterwards makes the next head start at offset 0 again.
    piece.append(w.view().substr(head.size()));
    w.clear();
    // Pieces are cut only between items, so a piece can exceed the limit by the size of its last
    // item.
    if (piece.size() >= kItemListPiece) {
      // Stopping here also skips the tail, so a sink that refuses a piece is left with an
      // unfinished document.
      if (!sink(piece.view())) return;
      piece.clear();
    }
  }
  // A list with members closes on a line of its own, at the list's indent.
  piece.append(items.empty() ? "]" : "\n  ]");
  piece.append(tail);
  // The answer is ignored because nothing is left to send.
  sink(piece.view());
}

base::SecretString write_item_list(std::span<const Item> items, bool show_secrets,
                                   const std::optional<std::vector<ListedFolder>>& folders) {
  base::SecretString doc;
  write_item_list(items, show_secrets, folders, [&doc](std::string_view piece) {
    doc.append(piece);
    // Accepts every piece, so the loop runs to the end and `doc` is complete.
    return true;
  });
  return doc;
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<std::string_view, 4> kUnits{"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // The unit is chosen before rounding: 1048575 bytes is just under 1024 KB and prints as "1024.00
  // KB". The bound on `unit` stops at TB, so larger sizes only grow the number.
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

std::string format_attachment_line(const AttachmentListEntry& entry) {
  return base::format_shown("- [{}] {} ({})", entry.id, entry.name, format_size(entry.size));
}

base::Result<std::string> format_attachment_list(std::span<const ItemAttachment> attachments, bool json) {
  std::vector<AttachmentListEntry> entries;
  entries.reserve(attachments.size());
  // Copies just three members, so the sealed key and the chunks cannot reach either output form.
  for (const ItemAttachment& a : attachments) entries.push_back({a.id, a.content.name, a.size});
  if (json) {
    Writer w(Style::Pretty);
    w.begin_object();
    w.key("attachments");
    w.begin_array();
    for (const AttachmentListEntry& e : entries) {
      w.begin_object();
      w.key("id");
      w.string(e.id);
      w.key("name");
      w.string(e.name);
      w.key("size");
      w.integer(e.size);
      w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
  }
  // Applies to the human form only; JSON with no attachments has already returned an empty array.
  if (entries.empty()) return std::string("No attachments");
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The line feed goes between lines, leaving none at the end for the caller to strip.
    if (i > 0) out += '\n';
    out += format_attachment_line(entries[i]);
  }
  return out;
}

}  // namespace kivo::cli
