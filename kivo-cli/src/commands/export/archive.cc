/*
 * Builds an export archive: JSON text (DATA) inside a plain or encrypted envelope, placed in an
 * HTML viewer page. It can be built whole in memory or streamed to a sink in pieces, and both ways
 * share the record writers, so their DATA has the same layout. Records are written complete, then
 * their closing characters are cut off so that items and file data can follow. A stream needs its
 * calls in order: start, then vault, its items and end_vault for each vault, then shared_items,
 * its items, and finish. Nothing checks that order.
 */
#include "commands/export/archive.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "base/encoding.h"
#include "base/json.h"
#include "commands/common/item_json.h"
#include "commands/export/viewer.h"
#include "kivo/crypto/password_key.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/crypto/symmetric_stream.h"

namespace kivo::cli {

namespace {

using base::json::Writer;

void text(Writer& w, std::string_view name, std::string_view value) {
  w.key(name);
  w.string(value);
}

// An absent value keeps its key with null, so a reader can tell it from an empty string.
void optional_text(Writer& w, std::string_view name, const std::optional<std::string>& value) {
  w.key(name);
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

// Date-times are UTC; the archive marks them so.
std::string utc_text(const CivilDateTime& t) { return format_civil_date_time(t) + "Z"; }

void time_field(Writer& w, std::string_view name, const std::optional<CivilDateTime>& t) {
  w.key(name);
  if (t) {
    w.string(utc_text(*t));
  } else {
    w.null();
  }
}

std::string_view extra_field_type(ExtraFieldContent::Kind kind) {
  switch (kind) {
    case ExtraFieldContent::Kind::Text: return "text";
    case ExtraFieldContent::Kind::Totp: return "totp";
    case ExtraFieldContent::Kind::Hidden: return "hidden";
    case ExtraFieldContent::Kind::Timestamp: return "timestamp";
  }
  return "text";
}

// {"name", "content": {"type", then "value" (text, hidden), "uri" (totp) or
// "unix_seconds" (timestamp)}}.
void extra_fields(Writer& w, std::string_view name, const std::vector<ItemExtraField>& fields) {
  w.key(name);
  w.begin_array();
  for (const auto& field : fields) {
    w.begin_object();
    text(w, "name", field.name);
    w.key("content");
    w.begin_object();
    text(w, "type", extra_field_type(field.content.kind));
    // The key of the value depends on the type, so a reader has to look at "type" first. A
    // timestamp is written as a number, the others as strings.
    switch (field.content.kind) {
      case ExtraFieldContent::Kind::Timestamp:
        w.key("unix_seconds");
        w.integer(field.content.timestamp);
        break;
      case ExtraFieldContent::Kind::Totp: text(w, "uri", field.content.text); break;
      case ExtraFieldContent::Kind::Text:
      case ExtraFieldContent::Kind::Hidden: text(w, "value", field.content.text); break;
    }
    w.end_object();
    w.end_object();
  }
  w.end_array();
}

void sections(Writer& w, std::string_view name, const std::vector<CustomSection>& list) {
  w.key(name);
  w.begin_array();
  for (const auto& section : list) {
    w.begin_object();
    text(w, "name", section.section_name);
    extra_fields(w, "fields", section.section_fields);
    w.end_object();
  }
  w.end_array();
}

void string_list(Writer& w, std::string_view name, const std::vector<std::string>& list) {
  w.key(name);
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

// Writes the members of the "content" object, which the caller opens and closes. There is no
// catch-all overload, so a new item type stops std::visit from compiling until it is handled here.
struct ContentWriter {
  Writer& w;

  // Notes and aliases leave "content" as {}; their title, note and alias address are in the part
  // of the record common to all items.
  void operator()(const NoteItem&) const {}
  void operator()(const AliasItem&) const {}
  void operator()(const LoginItem& login) const {
    text(w, "email", login.email);
    text(w, "username", login.username);
    text(w, "password", login.password);
    string_list(w, "urls", login.urls);
    text(w, "totp_uri", login.totp_uri);
    // A passkey is shown, never carried: its key material and identifiers
    // stay out of the archive.
    w.key("passkeys");
    w.begin_array();
    for (const auto& p : login.passkeys) {
      w.begin_object();
      text(w, "domain", p.domain);
      text(w, "rp_name", p.rp_name);
      text(w, "user_name", p.user_name);
      text(w, "user_display_name", p.user_display_name);
      text(w, "note", p.note);
      w.key("create_time");
      w.integer(p.create_time);
      w.end_object();
    }
    w.end_array();
  }
  void operator()(const CreditCardItem& card) const {
    text(w, "cardholder_name", card.cardholder_name);
    text(w, "card_type", card_type_name(card.card_type));
    text(w, "number", card.number);
    text(w, "verification_number", card.verification_number);
    text(w, "expiration_date", card.expiration_date);
    text(w, "pin", card.pin);
  }
  void operator()(const Indirect<IdentityItem>& identity) const {
    const IdentityItem& i = *identity;
    text(w, "full_name", i.full_name);
    text(w, "email", i.email);
    text(w, "phone_number", i.phone_number);
    text(w, "first_name", i.first_name);
    text(w, "middle_name", i.middle_name);
    text(w, "last_name", i.last_name);
    text(w, "birthdate", i.birthdate);
    text(w, "gender", i.gender);
    extra_fields(w, "extra_personal_details", i.extra_personal_details);
    text(w, "organization", i.organization);
    text(w, "street_address", i.street_address);
    text(w, "zip_or_postal_code", i.zip_or_postal_code);
    text(w, "city", i.city);
    text(w, "state_or_province", i.state_or_province);
    text(w, "country_or_region", i.country_or_region);
    text(w, "floor", i.floor);
    text(w, "county", i.county);
    extra_fields(w, "extra_address_details", i.extra_address_details);
    text(w, "social_security_number", i.social_security_number);
    text(w, "passport_number", i.passport_number);
    text(w, "license_number", i.license_number);
    text(w, "website", i.website);
    text(w, "x_handle", i.x_handle);
    text(w, "second_phone_number", i.second_phone_number);
    text(w, "linkedin", i.linkedin);
    text(w, "reddit", i.reddit);
    text(w, "facebook", i.facebook);
    text(w, "yahoo", i.yahoo);
    text(w, "instagram", i.instagram);
    extra_fields(w, "extra_contact_details", i.extra_contact_details);
    text(w, "company", i.company);
    text(w, "job_title", i.job_title);
    text(w, "personal_website", i.personal_website);
    text(w, "work_phone_number", i.work_phone_number);
    text(w, "work_email", i.work_email);
    extra_fields(w, "extra_work_details", i.extra_work_details);
    sections(w, "extra_sections", i.extra_sections);
  }
  void operator()(const SshKeyItem& key) const {
    text(w, "private_key", key.private_key);
    text(w, "public_key", key.public_key);
    sections(w, "sections", key.sections);
  }
  void operator()(const WifiItem& wifi) const {
    text(w, "ssid", wifi.ssid);
    text(w, "password", wifi.password);
    text(w, "security", wifi_security_name(wifi.security));
    sections(w, "sections", wifi.sections);
  }
  void operator()(const CustomItem& custom) const { sections(w, "sections", custom.sections); }
};

// The item's record with an empty list of attachments, written to `w` (which
// is empty); all but its last two characters (the list's "]" and the
// record's "}") are the record up to its attachments, which follow one by one.
void write_item_record(Writer& w, const Item& item) {
  w.begin_object();
  text(w, "id", item.id);
  text(w, "share_id", item.share_id);
  text(w, "vault_id", item.vault_id);
  optional_text(w, "folder_id", item.folder_id);
  text(w, "kind", item_type_name(item.content.content));
  // Any state other than Trashed is written as "active".
  text(w, "state", item.state == ItemState::Trashed ? "trashed" : "active");
  w.key("pinned");
  w.boolean(item.pinned);
  text(w, "title", item.content.title);
  text(w, "note", item.content.note);
  optional_text(w, "alias_email", item.alias_email);
  time_field(w, "create_time", item.create_time);
  time_field(w, "modify_time", item.modify_time);
  time_field(w, "last_use_time", item.last_use_time);
  w.key("content");
  w.begin_object();
  std::visit(ContentWriter{w}, item.content.content);
  w.end_object();
  extra_fields(w, "extra_fields", item.content.extra_fields);
  // This has to stay the last key: put_item cuts the final two characters, and a key written after
  // it would lose its own ending and leave the attachments in the wrong place.
  w.key("attachments");
  w.begin_array();
  w.end_array();
  w.end_object();
}

// An attachment's record up to its data, whose string is left open.
std::string attachment_head(const ArchiveAttachment& file) {
  Writer w;
  w.begin_object();
  text(w, "id", file.id);
  text(w, "name", file.name);
  text(w, "mime_type", file.mime_type);
  w.key("size");
  // Counts the file's bytes, not the Base64 text: a file of 4 bytes has size 4 and 8 characters of
  // data.
  w.integer(file.data.size());
  // Last for the same reason as the attachments list: the record ends in "data":""} and, cut by
  // two, in "data":" with the string open for the Base64 text.
  text(w, "data", "");
  w.end_object();
  std::string out = w.take();
  out.resize(out.size() - 2);  // the empty string's closing quote and the "}"
  return out;
}

std::string vault_head(const ArchiveVault& vault) {
  Writer w;
  w.begin_object();
  text(w, "share_id", vault.share_id);
  text(w, "vault_id", vault.vault_id);
  text(w, "name", vault.name);
  text(w, "description", vault.description);
  w.key("folders");
  w.begin_array();
  for (const auto& folder : vault.folders) {
    w.begin_object();
    text(w, "id", folder.id);
    optional_text(w, "parent_id", folder.parent_id);
    text(w, "name", folder.name);
    w.end_object();
  }
  w.end_array();
  // Kept last, so that the cut below turns "items":[]} into "items":[ and the items can follow
  // directly.
  w.key("items");
  w.begin_array();
  w.end_array();
  w.end_object();
  std::string out = w.take();
  out.resize(out.size() - 2);  // the empty list's "]" and the record's "}"
  return out;
}

std::string data_head(std::int64_t exported_at) {
  return fmt::format(R"({{"version":{},"exported_at":"{}","vaults":[)", kArchiveFormatVersion,
                     utc_text(civil_from_unix_seconds(exported_at)));
}

constexpr std::string_view kListEnd = "]}";  // the end of a vault's items, an item's attachments, of DATA
// Closes the vaults and opens the shared items within the same object. An export with neither
// reads "vaults":[],"shared_items":[]} after its head.
constexpr std::string_view kVaultsEnd = R"(],"shared_items":[)";

// Gives `json` to `put` with every '<' written as \u003c: '<' appears in
// JSON text only inside strings, where the escape means the same. The text
// between them goes out as it is, uncopied.
template <class Put>
void put_escaped(std::string_view json, Put&& put) {
  for (std::size_t at = json.find('<'); at != std::string_view::npos; at = json.find('<')) {
    put(json.substr(0, at));
    put("\\u003c");
    json.remove_prefix(at + 1);
  }
  put(json);
}

// Base64 text of the file's bytes goes out in slices of this many bytes (a
// multiple of 3, so that the slices' texts joined are the text of the whole).
constexpr std::size_t kDataSlice = 3 * 1024 * 1024;

// DATA's text of one item, in order, to `put`; the file data in slices.
// `record` is the writer of the item's record, empty, and left so: one
// buffer for the records of all items.
template <class Put>
void put_item(const ArchiveItem& entry, Writer& record, Put&& put) {
  write_item_record(record, entry.item);
  const std::string_view text = record.view();
  put_escaped(text.substr(0, text.size() - 2), put);
  // Cleared only now, because `text` is a view into this buffer. The next item relies on finding
  // it empty.
  record.clear();
  bool first = true;
  for (const auto& file : entry.attachments) {
    if (!first) put(",");
    first = false;
    put_escaped(attachment_head(file), put);
    const std::span<const std::uint8_t> data = file.data.span();
    // A file of 7 MiB goes out as slices of 3, 3 and 1 MiB. Each full slice becomes 4 MiB of text
    // without padding, so "=" can appear only at the end of the last one. An empty file skips the
    // loop and keeps an empty string.
    for (std::size_t at = 0; at < data.size(); at += kDataSlice) {
      // Base64 text contains no '<', so it bypasses put_escaped.
      put(base::base64_encode_secret(data.subspan(at, std::min(kDataSlice, data.size() - at))).view());
    }
    put("\"}");
  }
  put(kListEnd);
}

// The ends differ because plain DATA is a JSON object in its own right, while the ciphertext is a
// string whose quote must be closed first.
constexpr std::string_view kPlainEnvelopeEnd = "}";
constexpr std::string_view kEncryptedEnvelopeEnd = "\"}";

std::string plain_envelope_head() {
  return fmt::format(R"({{"format":"kivo-archive","version":{},"encrypted":false,"data":)", kArchiveFormatVersion);
}

// The envelope up to the ciphertext's text, which is left open.
std::string encrypted_envelope_head(const ArchiveKdfParams& params, std::span<const std::uint8_t> salt) {
  // A reader needs the salt and cost values to derive the key from the password again, so they
  // stand in clear text. The nonce has no field of its own: it is the first nonce_length bytes of
  // the decoded ciphertext, and the tag is the last tag_length bytes.
  return fmt::format(
      R"({{"format":"kivo-archive","version":{},"encrypted":true,)"
      R"("kdf":{{"name":"argon2id","version":19,"memory_kib":{},"iterations":{},"parallelism":{},"key_length":{},"salt":"{}"}},)"
      R"("cipher":{{"name":"aes-256-gcm","nonce_length":{},"tag_length":{}}},"ciphertext":")",
      kArchiveFormatVersion, params.memory_kib, params.iterations, params.parallelism, kArchiveKeyLen,
      base::base64_encode(salt), kBlobNonceLen, kBlobTagLen);
}

// This and page_tail cut the page around the first kArchiveDataMarker and leave the marker out.
// Both rely on the template containing it.
std::string_view page_head() {
  const std::string_view page = export_viewer_template();
  return page.substr(0, page.find(kArchiveDataMarker));
}

std::string_view page_tail() {
  const std::string_view page = export_viewer_template();
  return page.substr(page.find(kArchiveDataMarker) + kArchiveDataMarker.size());
}

}  // namespace

base::SecretString archive_data_json(const ArchiveData& data) {
  base::SecretString out;
  auto put = [&out](std::string_view piece) { out.append(piece); };
  // One writer serves all the items, since put_item hands it back empty.
  Writer record;
  put(data_head(data.exported_at));
  bool first_vault = true;
  for (const auto& vault : data.vaults) {
    if (!first_vault) put(",");
    first_vault = false;
    put_escaped(vault_head(vault), put);
    // Starts afresh for each vault, so that its first item gets no comma in front.
    bool first = true;
    for (const auto& item : vault.items) {
      if (!first) put(",");
      first = false;
      put_item(item, record, put);
    }
    put(kListEnd);
  }
  put(kVaultsEnd);
  bool first = true;
  for (const auto& item : data.shared_items) {
    if (!first) put(",");
    first = false;
    put_item(item, record, put);
  }
  put(kListEnd);
  return out;
}

// Inserts the text as it is, so it must already be complete JSON with '<' escaped, as
// archive_data_json returns it.
base::SecretString plain_archive_envelope(const base::SecretString& data_json) {
  base::SecretString out;
  out.append(plain_envelope_head());
  out.append(data_json.view());
  out.append(kPlainEnvelopeEnd);
  return out;
}

base::Result<base::SecretBytes> derive_archive_key(const base::SecretString& password,
                                                   std::span<const std::uint8_t> salt,
                                                   const ArchiveKdfParams& params) {
  auto key = derive_password_key(password, salt, {params.memory_kib, params.iterations, params.parallelism},
                                 kArchiveKeyLen);
  if (!key) return base::fail(std::move(key.error()).context("Error deriving archive key"));
  return key;
}

base::Result<std::string> encrypted_archive_envelope(const base::SecretString& data_json,
                                                     const base::SecretString& password,
                                                     const ArchiveKdfParams& params) {
  std::uint8_t salt[kArchiveSaltLen];
  // The same salt goes into the key and into the envelope; with any other salt the password would
  // not lead back to this key.
  if (!fill_password_salt(salt)) return base::fail("Error encrypting archive");
  auto key = derive_archive_key(password, salt, params);
  if (!key) return std::unexpected(std::move(key.error()));
  // The blob is nonce || ciphertext || tag, under no associated data.
  auto blob = encrypt_symmetric(data_json.bytes(), key->span(), EncryptionTagKind::None);
  if (!blob) return base::fail("Error encrypting archive");
  std::string out = encrypted_envelope_head(params, salt);
  out.append(base::base64_encode(*blob));
  out.append(kEncryptedEnvelopeEnd);
  return out;
}

// The envelope is not escaped here. Its own text holds no '<', and DATA was escaped when it was
// built.
base::SecretString archive_html(std::string_view envelope) {
  base::SecretString out;
  out.append(page_head());
  out.append(envelope);
  out.append(page_tail());
  return out;
}

// ---- the archive as a stream ------------------------------------------------

ArchiveStream::ArchiveStream(Sink sink) : sink_(std::move(sink)) {}
// Nothing is sent on destruction. Text still waiting is dropped, so only a stream that went
// through finish leaves a complete page.
ArchiveStream::~ArchiveStream() = default;

// A null password selects the plain envelope. Everything before the flush only gathers in memory,
// so a failure in the key or cipher setup leaves the sink untouched.
base::Result<std::unique_ptr<ArchiveStream>> ArchiveStream::start(Sink sink, std::int64_t exported_at,
                                                                  const base::SecretString* password,
                                                                  const ArchiveKdfParams& params) {
  std::unique_ptr<ArchiveStream> stream(new ArchiveStream(std::move(sink)));
  stream->emit(page_head());
  if (password != nullptr) {
    std::uint8_t salt[kArchiveSaltLen];
    if (!fill_password_salt(salt)) return base::fail("Error encrypting archive");
    auto key = derive_archive_key(*password, salt, params);
    if (!key) return std::unexpected(std::move(key.error()));
    auto sealer = SymmetricSealer::begin(key->span(), EncryptionTagKind::None);
    if (!sealer) return base::fail("Error encrypting archive");
    stream->emit(encrypted_envelope_head(params, salt));
    stream->sealer_.emplace(std::move(*sealer));
    // The nonce opens the Base64 string. It goes through the same carry as the ciphertext, since
    // the two must read as one continuous encoding.
    stream->emit_base64(stream->sealer_->nonce());
  } else {
    stream->emit(plain_envelope_head());
  }
  // Has to come after the sealer is in place: put chooses its buffer by sealer_, and DATA's head
  // would otherwise land unencrypted in the output.
  stream->put(data_head(exported_at));
  if (auto flushed = stream->flush(false); !flushed) return std::unexpected(std::move(flushed.error()));
  return stream;
}

// A plain archive's DATA is its text as it stands: it goes straight where the
// rest of the text waits.
void ArchiveStream::put(std::string_view piece) { (sealer_ ? data_ : out_).append(piece); }

// For envelope and page text, which is never encrypted. Archive contents go through put instead.
void ArchiveStream::emit(std::string_view text) { out_.append(text); }

// Encodes only whole groups of three bytes and keeps the rest for the next call, as padding in the
// middle would break the string. With 2 bytes carried and 5 arriving, 6 become 8 characters and 1
// waits.
void ArchiveStream::emit_base64(std::span<const std::uint8_t> bytes) {
  carry_.insert(carry_.end(), bytes.begin(), bytes.end());
  const std::size_t whole = carry_.size() - carry_.size() % 3;
  out_.append(base::base64_encode(std::span<const std::uint8_t>(carry_).first(whole)));
  carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(whole));
}

base::Result<void> ArchiveStream::flush(bool force) {
  // The size tested is that of the buffer DATA gathers in: plaintext when encrypting, output
  // otherwise. Unforced calls therefore do nothing until a full piece is there.
  if (!force && (sealer_ ? data_ : out_).size() < kArchiveStreamPiece) return {};
  if (sealer_) {
    base::Bytes sealed;
    if (auto r = sealer_->update(data_.bytes(), sealed); !r) return base::fail("Error encrypting archive");
    data_.clear();
    emit_base64(sealed);
  }
  // An empty output never reaches the sink.
  if (out_.size() == 0) return {};
  auto sent = sink_(out_.bytes());
  // The piece is counted and dropped whatever the sink answered. A failed piece is not sent again,
  // so the caller has to stop at the first error.
  size_ += out_.size();
  out_.clear();
  return sent;
}

base::Result<void> ArchiveStream::vault(const ArchiveVault& vault) {
  // The comma goes before every vault but the first; resetting items_ below does the same for the
  // new vault's items.
  if (vaults_++ > 0) put(",");
  put_escaped(vault_head(vault), [this](std::string_view piece) { put(piece); });
  items_ = 0;
  return flush(false);
}

base::Result<void> ArchiveStream::item(const ArchiveItem& item) {
  if (items_++ > 0) put(",");
  // The file data in slices, each sent on as soon as a piece is full.
  base::Result<void> sent;
  put_item(item, record_, [this, &sent](std::string_view piece) {
    put(piece);
    // put_item cannot stop early, so the first error is kept here. Later pieces are still gathered
    // but no longer flushed, and the error is returned once the item is through.
    if (sent) sent = flush(false);
  });
  if (!sent) return sent;
  return flush(false);
}

base::Result<void> ArchiveStream::end_vault() {
  put(kListEnd);
  return flush(false);
}

base::Result<void> ArchiveStream::shared_items() {
  // Needed even when nothing is shared: it opens the list that finish closes.
  put(kVaultsEnd);
  items_ = 0;
  return flush(false);
}

base::Result<void> ArchiveStream::finish() {
  put(kListEnd);
  if (sealer_) {
    // Forced, because all of DATA, however short the rest, must pass through the sealer before the
    // tag is taken.
    if (auto r = flush(true); !r) return r;
    base::Bytes tag;
    if (auto r = sealer_->finish(tag); !r) return base::fail("Error encrypting archive");
    // Without the reset, the last flush would go to the finished sealer again.
    sealer_.reset();  // spent: what follows is the envelope's end and the page
    emit_base64(tag);
    // At most two bytes are left at this point, and this is the one place where the stream may
    // write padding.
    out_.append(base::base64_encode(carry_));
    carry_.clear();
    emit(kEncryptedEnvelopeEnd);
  } else {
    emit(kPlainEnvelopeEnd);
  }
  emit(page_tail());
  // Forced as well, since the end of the page is sent even when it is shorter than a piece.
  return flush(true);
}

}  // namespace kivo::cli
