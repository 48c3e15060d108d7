// ASCII armor: binary OpenPGP data as base64 text between BEGIN and END
// lines, with an optional CRC-24 checksum line; and the cleartext signature
// framework (a dash-escaped text followed by an armored signature block).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/openpgp/error.h"
#include "ostrel/openpgp/packet.h"

namespace ostrel::openpgp {

// The kind of an armored block, from the label between "-----BEGIN " and "-----".
struct ArmorBlockType {
  enum class Kind {
    Message,
    Signature,
    PublicKey,
    PrivateKey,
    MultiPartMessage,
    File,
    CleartextMessage,
    Pkcs1PublicKey,
    Pkcs1PrivateKey,
    Pkcs8PublicKey,
    Pkcs8PrivateKey,
    OpenSshPublicKey,
    OpenSshPrivateKey,
  };
  Kind kind = Kind::Message;
  unsigned part = 0, parts = 0;  // MultiPartMessage
  std::string algorithm;         // PKCS#1: "RSA", "DSA" or "EC"

  static ArmorBlockType message() { return {Kind::Message}; }
  static ArmorBlockType signature() { return {Kind::Signature}; }
  static ArmorBlockType public_key() { return {Kind::PublicKey}; }
  static ArmorBlockType private_key() { return {Kind::PrivateKey}; }
  std::string label() const;
  static std::optional<ArmorBlockType> from_label(std::string_view label);
  bool operator==(const ArmorBlockType&) const = default;
};

// How a caller hands data in.
enum class DataEncoding { Armored = 0, Binary = 1, Auto = 2 };

std::uint32_t crc24(std::span<const std::uint8_t> data);

// One armored block, always with the checksum line.
Expected<std::string, ArmorError> armor(std::span<const std::uint8_t> data, const ArmorBlockType& type);
// The same, with the checksum line only when `with_checksum`.
std::string armor_block(std::span<const std::uint8_t> data, const ArmorBlockType& type, bool with_checksum);

// An opened armored block: its type, its label and the decoded body (read
// on demand by `read_body`).
class ArmorReader {
 public:
  const std::string& label() const { return label_; }
  const std::optional<ArmorBlockType>& type() const { return type_; }
  // Decodes the body, checking the base64, the checksum and the footer.
  Expected<Bytes, ArmorError> read_body() const;
  // The input that follows the END line.
  std::string_view rest() const { return rest_; }

 private:
  friend Expected<ArmorReader, ArmorError> open_armor_reader(std::string_view, const std::optional<ArmorBlockType>&);
  std::string label_;
  std::optional<ArmorBlockType> type_;
  std::string_view after_header_;
  mutable std::string_view rest_;
};

Expected<ArmorReader, ArmorError> open_armor_reader(std::string_view data, const std::optional<ArmorBlockType>& expected);
Expected<Bytes, ArmorError> unarmor(std::span<const std::uint8_t> data, const std::optional<ArmorBlockType>& expected);

// Armored when `Auto` finds valid UTF-8 that, after leading white space,
// begins with "-----BEGIN PGP ".
DataEncoding resolve_data_encoding(std::span<const std::uint8_t> data, DataEncoding encoding);

// Serialized signature packets, one after the other (binary), or one
// Signature block whose checksum line is left out when every signature is
// version 6.
Expected<Bytes, SigningError> write_detached_signatures(const std::vector<SignaturePacket>& signatures, bool binary);

// A cleartext-signed message split into its parts.
struct CleartextMessage {
  std::vector<std::string> hash_headers;  // the values of the "Hash:" headers
  std::string text;                       // the dash-unescaped text, lines joined by "\n"
  std::string signed_text;                // the text as signed: CR LF line endings, trailing blanks removed
  Bytes signatures;                       // the decoded signature block
};
Result<CleartextMessage> parse_cleartext(std::string_view message);

}  // namespace ostrel::openpgp
