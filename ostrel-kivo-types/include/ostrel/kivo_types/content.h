// Vault, folder and attachment-metadata contents and the details of an agent
// action report: small protobuf messages, each encrypted on its own, with the
// records the rest of the program works with.
//
//   Vault        { 1: string name; 2: string description; 3: VaultDisplay display; }
//   VaultDisplay { 1: int32 first_choice; 2: int32 second_choice; }
//   Folder       { 1: string name; }
//   FileMetadata { 1: string name; 2: string mime_type; }
//   ActionPayload        { oneof content { 1: ActionPayloadContent content; } }
//   ActionPayloadContent { 1: string reason; 2: string vault_name; 3: string item_name; 4: string spare; }
//
// Only the records' fields survive a decode: unknown fields are dropped, and
// a display choice outside its range (0-31 and 0-11) reads as 0. An encoded
// vault always carries its display, at least the two bytes 1A 00.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "base/secret.h"

namespace ostrel::kivo_types {

struct VaultContentRecord {
  std::string name;
  std::string description;
  std::uint8_t first_choice = 0;   // 0 to 31
  std::uint8_t second_choice = 0;  // 0 to 11
  bool operator==(const VaultContentRecord&) const = default;
};

struct FolderContentRecord {
  std::string name;
  bool operator==(const FolderContentRecord&) const = default;
};

struct FileMetadataRecord {
  std::string name;
  std::string mime_type;
  bool operator==(const FileMetadataRecord&) const = default;
};

// Fails with "The vault name cannot be empty." for an empty name. A choice
// beyond its range is stored as 0, as decoding would read it.
base::Result<VaultContentRecord> new_vault_content_record(std::string name, std::string description,
                                                          std::uint8_t first_choice, std::uint8_t second_choice);
// Fails with "The folder name cannot be empty." for an empty name.
base::Result<FolderContentRecord> new_folder_content_record(std::string name);

// Encoders fail with "Error serializing vault to proto", "Error serializing
// folder to proto" and "Error serializing FileMetadata to proto" over the cause;
// decoders with "Error decoding Vault from proto", "Error decoding Folder from
// proto" and "Error decoding FileMetadata from proto" over the wire error.
base::Result<base::SecretBytes> encode_vault_content(const VaultContentRecord& record);
base::Result<VaultContentRecord> decode_vault_content(std::span<const std::uint8_t> bytes);
// An encoded vault with its name replaced: every other field, known or not,
// keeps its bytes and its place; the new name takes the place of the first
// name field (or comes first when there was none), and an empty display is
// added when the message had none. Fails like the encoder, and with the wire
// error under "Error serializing vault to proto" when `original` does not
// parse.
base::Result<base::SecretBytes> rename_vault_content(std::span<const std::uint8_t> original, std::string_view name);
base::Result<base::SecretBytes> encode_folder_content(const FolderContentRecord& record);
base::Result<FolderContentRecord> decode_folder_content(std::span<const std::uint8_t> bytes);
base::Result<base::SecretBytes> encode_file_metadata(const FileMetadataRecord& record);
base::Result<FileMetadataRecord> decode_file_metadata(std::span<const std::uint8_t> bytes);

// What an agent said and touched, as the action report carries it, sealed
// for the token's owner. The spare field 4 is never written; a decode reads
// and drops it.
struct ActionPayloadRecord {
  std::string reason;
  std::string vault_name;
  std::string item_name;
  bool operator==(const ActionPayloadRecord&) const = default;
};

// The content message always present (an empty one as 0A 00), each string
// only when not empty. Fails with "Error serializing vault to proto" over the
// cause (text that is not UTF-8).
base::Result<base::SecretBytes> encode_action_payload(const ActionPayloadRecord& record);
// A repeated content field replaces the earlier one, as does a repeated
// string. Fails with the wire error as it is, or with "Error deserializing
// action payload" over "Got None for ActionPayload content" when the message
// holds no content field.
base::Result<ActionPayloadRecord> decode_action_payload(std::span<const std::uint8_t> bytes);

}  // namespace ostrel::kivo_types
