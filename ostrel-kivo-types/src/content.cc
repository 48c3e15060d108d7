#include "ostrel/kivo_types/content.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string_view>

#include "base/encoding.h"
#include "wire.h"

namespace ostrel::kivo_types {

namespace {

constexpr std::uint8_t kFirstChoices = 32;
constexpr std::uint8_t kSecondChoices = 12;

using Strings = std::initializer_list<std::string_view>;

base::Result<void> check_strings(Strings strings) {
  for (std::string_view s : strings) {
    if (!base::is_valid_utf8(s)) return std::unexpected(wire::wire_error("Invalid UTF-8 sequence"));
  }
  return {};
}

base::Result<base::SecretBytes> finish(const std::string& out) {
  if (out.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(wire::wire_error(fmt::format("Encoded message size {} is too large", out.size())));
  }
  return base::SecretBytes::from_string(out);
}

void put_nonempty(std::string& out, std::uint32_t number, std::string_view value) {
  if (!value.empty()) wire::put_string(out, number, value);
}

base::Result<std::string> read_string(wire::Reader& in) {
  auto v = in.read_length_delimited();
  if (!v) return std::unexpected(std::move(v.error()));
  if (!base::is_valid_utf8(*v)) return std::unexpected(wire::wire_error("Invalid UTF-8 sequence"));
  return std::string(*v);
}

// Reads a message whose string fields are numbered 1..strings.size(), and
// hands every other tag to `other`.
template <class Other>
base::Result<void> read_strings(wire::Reader& in, std::span<std::string* const> strings, Other other) {
  while (!in.at_end()) {
    auto tag = in.read_varint32();
    if (!tag) return std::unexpected(std::move(tag.error()));
    std::uint32_t number = *tag >> 3;
    if ((*tag & 7) == wire::kLengthDelimited && number >= 1 && number <= strings.size()) {
      auto s = read_string(in);
      if (!s) return std::unexpected(std::move(s.error()));
      *strings[number - 1] = std::move(*s);
      continue;
    }
    auto ok = other(*tag);
    if (!ok) return ok;
  }
  return {};
}

base::Result<void> skip_other(wire::Reader& in, std::uint32_t tag) {
  if ((tag & 7) == wire::kEndGroup && (tag >> 3) != 0) {
    return std::unexpected(wire::wire_error("Unexpected wire type"));
  }
  return wire::skip_field(in, tag);
}

template <class T>
base::Result<T> context(base::Result<T> r, const char* text) {
  if (!r) return std::unexpected(std::move(r.error()).context(text));
  return r;
}

base::Result<VaultContentRecord> decode_vault(std::span<const std::uint8_t> bytes) {
  VaultContentRecord record;
  std::int32_t first = 0, second = 0;
  wire::Reader in(bytes);
  std::string* strings[] = {&record.name, &record.description};
  auto ok = read_strings(in, strings, [&](std::uint32_t tag) -> base::Result<void> {
    if (tag != 0x1A) return skip_other(in, tag);
    auto saved = in.enter();
    if (!saved) return std::unexpected(std::move(saved.error()));
    std::int32_t f = 0, s = 0;  // a new display replaces an earlier one
    while (!in.at_end()) {
      auto inner = in.read_varint32();
      if (!inner) return std::unexpected(std::move(inner.error()));
      if (*inner == 0x08 || *inner == 0x10) {
        auto v = in.read_int32();
        if (!v) return std::unexpected(std::move(v.error()));
        (*inner == 0x08 ? f : s) = *v;
        continue;
      }
      if (auto skipped = skip_other(in, *inner); !skipped) return skipped;
    }
    in.leave(*saved);
    first = f;
    second = s;
    return {};
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  record.first_choice = first >= 0 && first < kFirstChoices ? static_cast<std::uint8_t>(first) : 0;
  record.second_choice = second >= 0 && second < kSecondChoices ? static_cast<std::uint8_t>(second) : 0;
  return record;
}

}  // namespace

base::Result<VaultContentRecord> new_vault_content_record(std::string name, std::string description,
                                                          std::uint8_t first_choice, std::uint8_t second_choice) {
  if (name.empty()) return base::fail("The vault name cannot be empty.");
  return VaultContentRecord{std::move(name), std::move(description),
                            first_choice < kFirstChoices ? first_choice : std::uint8_t{0},
                            second_choice < kSecondChoices ? second_choice : std::uint8_t{0}};
}

base::Result<FolderContentRecord> new_folder_content_record(std::string name) {
  if (name.empty()) return base::fail("The folder name cannot be empty.");
  return FolderContentRecord{std::move(name)};
}

base::Result<base::SecretBytes> encode_vault_content(const VaultContentRecord& record) {
  auto run = [&]() -> base::Result<base::SecretBytes> {
    if (auto ok = check_strings({record.name, record.description}); !ok) return std::unexpected(ok.error());
    std::string out;
    put_nonempty(out, 1, record.name);
    put_nonempty(out, 2, record.description);
    std::string display;
    if (record.first_choice != 0) {
      wire::put_tag(display, 1, wire::kVarint);
      wire::put_varint(display, record.first_choice);
    }
    if (record.second_choice != 0) {
      wire::put_tag(display, 2, wire::kVarint);
      wire::put_varint(display, record.second_choice);
    }
    wire::put_string(out, 3, display);
    return finish(out);
  };
  return context(run(), "Error serializing vault to proto");
}

base::Result<VaultContentRecord> decode_vault_content(std::span<const std::uint8_t> bytes) {
  return context(decode_vault(bytes), "Error decoding Vault from proto");
}

base::Result<base::SecretBytes> rename_vault_content(std::span<const std::uint8_t> original, std::string_view name) {
  auto run = [&]() -> base::Result<base::SecretBytes> {
    if (auto ok = check_strings({name}); !ok) return std::unexpected(ok.error());
    std::string out;
    bool named = false, displayed = false;
    wire::Reader in(original);
    while (!in.at_end()) {
      const std::size_t start = in.position();
      auto tag = in.read_varint32();
      if (!tag) return std::unexpected(std::move(tag.error()));
      if (*tag == ((1u << 3) | wire::kLengthDelimited)) {
        if (auto skipped = in.read_length_delimited(); !skipped) return std::unexpected(std::move(skipped.error()));
        if (!named) put_nonempty(out, 1, name);
        named = true;
        continue;
      }
      if (auto skipped = skip_other(in, *tag); !skipped) return std::unexpected(std::move(skipped.error()));
      if ((*tag >> 3) == 3) displayed = true;
      out.append(reinterpret_cast<const char*>(original.data()) + start, in.position() - start);
    }
    if (!named) {
      std::string first;
      put_nonempty(first, 1, name);
      out.insert(0, first);
    }
    if (!displayed) wire::put_string(out, 3, "");
    return finish(out);
  };
  return context(run(), "Error serializing vault to proto");
}

base::Result<base::SecretBytes> encode_folder_content(const FolderContentRecord& record) {
  auto run = [&]() -> base::Result<base::SecretBytes> {
    if (auto ok = check_strings({record.name}); !ok) return std::unexpected(ok.error());
    std::string out;
    put_nonempty(out, 1, record.name);
    return finish(out);
  };
  return context(run(), "Error serializing folder to proto");
}

base::Result<FolderContentRecord> decode_folder_content(std::span<const std::uint8_t> bytes) {
  FolderContentRecord record;
  wire::Reader in(bytes);
  std::string* strings[] = {&record.name};
  auto ok = read_strings(in, strings, [&](std::uint32_t tag) { return skip_other(in, tag); });
  if (!ok) return std::unexpected(std::move(ok.error()).context("Error decoding Folder from proto"));
  return record;
}

base::Result<base::SecretBytes> encode_file_metadata(const FileMetadataRecord& record) {
  auto run = [&]() -> base::Result<base::SecretBytes> {
    if (auto ok = check_strings({record.name, record.mime_type}); !ok) return std::unexpected(ok.error());
    std::string out;
    put_nonempty(out, 1, record.name);
    put_nonempty(out, 2, record.mime_type);
    return finish(out);
  };
  return context(run(), "Error serializing FileMetadata to proto");
}

base::Result<FileMetadataRecord> decode_file_metadata(std::span<const std::uint8_t> bytes) {
  FileMetadataRecord record;
  wire::Reader in(bytes);
  std::string* strings[] = {&record.name, &record.mime_type};
  auto ok = read_strings(in, strings, [&](std::uint32_t tag) { return skip_other(in, tag); });
  if (!ok) return std::unexpected(std::move(ok.error()).context("Error decoding FileMetadata from proto"));
  return record;
}

base::Result<base::SecretBytes> encode_action_payload(const ActionPayloadRecord& record) {
  auto run = [&]() -> base::Result<base::SecretBytes> {
    if (auto ok = check_strings({record.reason, record.vault_name, record.item_name}); !ok) {
      return std::unexpected(ok.error());
    }
    std::string inner;
    put_nonempty(inner, 1, record.reason);
    put_nonempty(inner, 2, record.vault_name);
    put_nonempty(inner, 3, record.item_name);
    std::string out;
    wire::put_string(out, 1, inner);
    auto done = finish(out);
    // The plain copies hold item names; wipe them with the buffers.
    (void)base::SecretString::take(std::move(inner));
    (void)base::SecretString::take(std::move(out));
    return done;
  };
  return context(run(), "Error serializing vault to proto");
}

base::Result<ActionPayloadRecord> decode_action_payload(std::span<const std::uint8_t> bytes) {
  std::optional<ActionPayloadRecord> content;
  wire::Reader in(bytes);
  while (!in.at_end()) {
    auto tag = in.read_varint32();
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (*tag != 0x0A) {
      if (auto skipped = skip_other(in, *tag); !skipped) return std::unexpected(std::move(skipped.error()));
      continue;
    }
    auto saved = in.enter();
    if (!saved) return std::unexpected(std::move(saved.error()));
    ActionPayloadRecord record;
    std::string spare;
    std::string* strings[] = {&record.reason, &record.vault_name, &record.item_name, &spare};
    auto ok = read_strings(in, strings, [&](std::uint32_t inner) { return skip_other(in, inner); });
    if (!ok) return std::unexpected(std::move(ok.error()));
    in.leave(*saved);
    content = std::move(record);
  }
  if (!content) {
    return std::unexpected(base::Error("Got None for ActionPayload content").context("Error deserializing action payload"));
  }
  return std::move(*content);
}

}  // namespace ostrel::kivo_types
