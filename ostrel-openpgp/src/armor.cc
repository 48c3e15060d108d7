#include "ostrel/openpgp/armor.h"

#include "base/encoding.h"

namespace ostrel::openpgp {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

ArmorError decode_error(std::string message) {
  ArmorError e;
  e.kind = ArmorError::Kind::Decode;
  e.impl.message = std::move(message);
  return e;
}

// Splits off one line (without its LF and a CR before it).
std::string_view next_line(std::string_view& in) {
  std::size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_right(s);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

bool parse_uint(std::string_view s, unsigned& out) {
  if (s.empty() || s.size() > 9) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + unsigned(c - '0');
  }
  return true;
}

}  // namespace

std::string ArmorBlockType::label() const {
  switch (kind) {
    case Kind::Message: return "PGP MESSAGE";
    case Kind::Signature: return "PGP SIGNATURE";
    case Kind::PublicKey: return "PGP PUBLIC KEY BLOCK";
    case Kind::PrivateKey: return "PGP PRIVATE KEY BLOCK";
    case Kind::MultiPartMessage: return "PGP MESSAGE, PART " + std::to_string(part) + "/" + std::to_string(parts);
    case Kind::File: return "PGP ARMORED FILE";
    case Kind::CleartextMessage: return "PGP SIGNED MESSAGE";
    case Kind::Pkcs1PublicKey: return algorithm + " PUBLIC KEY";
    case Kind::Pkcs1PrivateKey: return algorithm + " PRIVATE KEY";
    case Kind::Pkcs8PublicKey: return "PUBLIC KEY";
    case Kind::Pkcs8PrivateKey: return "PRIVATE KEY";
    case Kind::OpenSshPublicKey: return "OPENSSH PUBLIC KEY";
    case Kind::OpenSshPrivateKey: return "OPENSSH PRIVATE KEY";
  }
  return {};
}

std::optional<ArmorBlockType> ArmorBlockType::from_label(std::string_view l) {
  using K = Kind;
  if (l == "PGP MESSAGE") return ArmorBlockType{K::Message};
  if (l == "PGP SIGNATURE") return ArmorBlockType{K::Signature};
  if (l == "PGP PUBLIC KEY BLOCK") return ArmorBlockType{K::PublicKey};
  if (l == "PGP PRIVATE KEY BLOCK") return ArmorBlockType{K::PrivateKey};
  if (l == "PGP ARMORED FILE") return ArmorBlockType{K::File};
  if (l == "PGP SIGNED MESSAGE") return ArmorBlockType{K::CleartextMessage};
  if (l == "PUBLIC KEY") return ArmorBlockType{K::Pkcs8PublicKey};
  if (l == "PRIVATE KEY") return ArmorBlockType{K::Pkcs8PrivateKey};
  if (l == "OPENSSH PUBLIC KEY") return ArmorBlockType{K::OpenSshPublicKey};
  if (l == "OPENSSH PRIVATE KEY") return ArmorBlockType{K::OpenSshPrivateKey};
  constexpr std::string_view kPart = "PGP MESSAGE, PART ";
  if (l.starts_with(kPart)) {
    std::string_view rest = l.substr(kPart.size());
    std::size_t slash = rest.find('/');
    unsigned x = 0, y = 0;
    if (slash != std::string_view::npos && parse_uint(rest.substr(0, slash), x) && parse_uint(rest.substr(slash + 1), y))
      return ArmorBlockType{K::MultiPartMessage, x, y, {}};
    return std::nullopt;
  }
  for (std::string_view algo : {"RSA", "DSA", "EC"}) {
    std::string pub = std::string(algo) + " PUBLIC KEY", priv = std::string(algo) + " PRIVATE KEY";
    if (l == pub) return ArmorBlockType{K::Pkcs1PublicKey, 0, 0, std::string(algo)};
    if (l == priv) return ArmorBlockType{K::Pkcs1PrivateKey, 0, 0, std::string(algo)};
  }
  return std::nullopt;
}

std::uint32_t crc24(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xB704CE;
  for (std::uint8_t b : data) {
    crc ^= std::uint32_t(b) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

std::string armor_block(std::span<const std::uint8_t> data, const ArmorBlockType& type, bool with_checksum) {
  std::string label = type.label();
  std::string out;
  out.reserve(data.size() * 4 / 3 + data.size() / 48 + 100);
  out += kBegin;
  out += label;
  out += "-----\n\n";
  std::string b64 = base::base64_encode(data);
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  if (with_checksum) {
    std::uint32_t crc = crc24(data);
    std::uint8_t c[3] = {std::uint8_t(crc >> 16), std::uint8_t(crc >> 8), std::uint8_t(crc)};
    out += '=';
    out += base::base64_encode(c);
    out += '\n';
  }
  out += kEnd;
  out += label;
  out += "-----\n";
  return out;
}

Expected<std::string, ArmorError> armor(std::span<const std::uint8_t> data, const ArmorBlockType& type) {
  return armor_block(data, type, true);
}

Expected<ArmorReader, ArmorError> open_armor_reader(std::string_view data, const std::optional<ArmorBlockType>& expected) {
  // The header line: the first line that begins with "-----BEGIN ".
  std::string_view in = data;
  std::string_view label;
  bool found = false;
  while (!in.empty()) {
    std::string_view line = trim(next_line(in));
    if (line.starts_with(kBegin) && line.size() >= kBegin.size() + kDashes.size() && line.ends_with(kDashes)) {
      label = line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
      found = true;
      break;
    }
  }
  if (!found) return std::unexpected(ArmorError{ArmorError::Kind::DecodeHeader});
  ArmorReader r;
  r.label_ = std::string(label);
  r.type_ = ArmorBlockType::from_label(label);
  if (expected) {
    if (!r.type_) return std::unexpected(ArmorError{ArmorError::Kind::DecodeHeader});
    if (!(*r.type_ == *expected)) {
      ArmorError e;
      e.kind = ArmorError::Kind::DecodeWrongHeader;
      e.found = r.label_;
      e.expected = expected->label();
      return std::unexpected(e);
    }
  }
  r.after_header_ = in;
  return r;
}

Expected<Bytes, ArmorError> ArmorReader::read_body() const {
  std::string_view in = after_header_;
  // Armor headers ("Key: Value") up to the empty line.
  {
    std::string_view probe = in;
    while (!probe.empty()) {
      std::string_view line = trim_right(next_line(probe));
      if (line.empty()) {
        in = probe;
        break;
      }
      if (line.find(": ") == std::string_view::npos) break;  // no header block: the body starts here
      in = probe;
    }
  }
  std::string b64;
  std::optional<std::string> checksum;
  bool ended = false;
  while (!in.empty()) {
    std::string_view line = trim(next_line(in));
    if (line.starts_with(kEnd)) {
      std::string want = std::string(kEnd) + label_ + std::string(kDashes);
      if (line != want) return std::unexpected(decode_error("armor footer does not match the header"));
      ended = true;
      break;
    }
    if (line.empty()) continue;
    if (checksum) return std::unexpected(decode_error("data after the armor checksum"));
    if (line.front() == '=' && line.size() == 5) {
      checksum = std::string(line.substr(1));
      continue;
    }
    b64 += line;
  }
  if (!ended) return std::unexpected(decode_error("missing armor footer"));
  rest_ = in;
  auto body = base::base64_decode(b64);
  if (!body) return std::unexpected(decode_error("invalid base64 in armor: " + body.error().message()));
  if (checksum) {
    auto sum = base::base64_decode(*checksum);
    if (!sum || sum->size() != 3) return std::unexpected(decode_error("invalid armor checksum"));
    std::uint32_t want = (std::uint32_t((*sum)[0]) << 16) | (std::uint32_t((*sum)[1]) << 8) | (*sum)[2];
    if (crc24(*body) != want) return std::unexpected(decode_error("armor checksum mismatch"));
  }
  return std::move(*body);
}

Expected<Bytes, ArmorError> unarmor(std::span<const std::uint8_t> data, const std::optional<ArmorBlockType>& expected) {
  auto reader = open_armor_reader(base::as_text(data), expected);
  if (!reader) return std::unexpected(reader.error());
  return reader->read_body();
}

namespace {

// Length of a Unicode White_Space character at the start of `s`, else 0.
std::size_t white_space_prefix(std::string_view s) {
  auto u = [&](std::size_t i) { return i < s.size() ? std::uint8_t(s[i]) : 0; };
  std::uint8_t c = u(0);
  if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ') return 1;
  if (c == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (c == 0xE1 && u(1) == 0x9A && u(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && u(1) == 0x80 && ((u(2) >= 0x80 && u(2) <= 0x8A) || u(2) == 0xA8 || u(2) == 0xA9 || u(2) == 0xAF))
    return 3;                                                // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && u(1) == 0x81 && u(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && u(1) == 0x80 && u(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

DataEncoding resolve_data_encoding(std::span<const std::uint8_t> data, DataEncoding encoding) {
  if (encoding != DataEncoding::Auto) return encoding;
  constexpr std::string_view kPrefix = "-----BEGIN PGP ";
  std::string_view s = base::as_text(data);
  if (s.size() < kPrefix.size() || !base::is_valid_utf8(s)) return DataEncoding::Binary;
  while (std::size_t n = white_space_prefix(s)) s.remove_prefix(n);
  return s.starts_with(kPrefix) ? DataEncoding::Armored : DataEncoding::Binary;
}

Expected<Bytes, SigningError> write_detached_signatures(const std::vector<SignaturePacket>& signatures, bool binary) {
  Bytes packets;
  for (const auto& s : signatures) write_packet(packets, tag::kSignature, s.write());
  if (binary) return packets;
  bool checksum = false;
  for (const auto& s : signatures) checksum = checksum || s.version != 6;
  std::string text = armor_block(packets, ArmorBlockType::signature(), checksum);
  return Bytes(text.begin(), text.end());
}

Result<CleartextMessage> parse_cleartext(std::string_view message) {
  std::string_view in = message;
  std::string_view line;
  bool found = false;
  while (!in.empty()) {
    line = trim_right(next_line(in));
    if (line == "-----BEGIN PGP SIGNED MESSAGE-----") {
      found = true;
      break;
    }
  }
  if (!found) return base::fail("Malformed cleartext message: no cleartext header");
  CleartextMessage out;
  // Armor headers, then the empty line.
  while (true) {
    if (in.empty()) return base::fail("Malformed cleartext message: missing text");
    line = trim_right(next_line(in));
    if (line.empty()) break;
    std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return base::fail("Malformed cleartext message: invalid armor header");
    if (line.substr(0, colon) == "Hash") {
      std::string_view values = line.substr(colon + 2);
      while (!values.empty()) {
        std::size_t comma = values.find(',');
        out.hash_headers.emplace_back(trim(values.substr(0, comma)));
        values.remove_prefix(comma == std::string_view::npos ? values.size() : comma + 1);
      }
    }
  }
  // The dash-escaped text up to the signature block.
  std::vector<std::string_view> lines;
  found = false;
  while (!in.empty()) {
    std::string_view raw = in;
    line = next_line(in);
    if (trim_right(line) == "-----BEGIN PGP SIGNATURE-----") {
      in = raw;
      found = true;
      break;
    }
    if (line.starts_with("- ")) line.remove_prefix(2);
    lines.push_back(line);
  }
  if (!found) return base::fail("Malformed cleartext message: missing signature block");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) {
      out.text += '\n';
      out.signed_text += "\r\n";
    }
    out.text += lines[i];
    out.signed_text += trim_right(lines[i]);
  }
  auto reader = open_armor_reader(in, ArmorBlockType::signature());
  if (!reader) return base::fail("Malformed cleartext message: " + reader.error().text());
  auto body = reader->read_body();
  if (!body) return base::fail("Malformed cleartext message: " + body.error().text());
  out.signatures = std::move(*body);
  return out;
}

}  // namespace ostrel::openpgp
