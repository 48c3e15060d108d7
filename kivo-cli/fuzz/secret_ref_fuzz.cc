// Feeds arbitrary text to the secret reference reader, alone and as an
// `inject` template. A reference that reads writes back, every part
// percent-encoded or with spaces and non-ASCII characters plain, as text
// that reads to the same reference; the template scan finds expressions in
// order, inside the text, each holding a reference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/text.h"
#include "commands/common/secret_ref.h"
#include "commands/secrets/inject.h"

namespace {

using kivo::cli::SecretReference;
using kivo::cli::TotpOutput;

// Every part percent-encoded, or (`plain`) with spaces and non-ASCII
// characters left as they are, as people write them.
std::string encoded(std::string_view part, bool plain) {
  if (!plain) return base::percent_encode(part);
  std::string out;
  for (char c : part) {
    if (c == ' ' || static_cast<unsigned char>(c) >= 0x80) {
      out.push_back(c);
    } else {
      out += base::percent_encode(std::string_view(&c, 1));
    }
  }
  return out;
}

std::string written(const SecretReference& r, bool plain) {
  std::string out = "kivo://" + encoded(r.share_id, plain) + "/" + encoded(r.item_id, plain);
  if (r.field) out += "/" + encoded(*r.field, plain);
  if (r.totp) out += r.totp == TotpOutput::Code ? "?totp=code" : "?totp=uri";
  return out;
}

void check_reference(std::string_view text) {
  auto reference = kivo::cli::parse_reference_uri(text);
  auto secret = kivo::cli::parse_secret_reference(text);
  if (secret && (!reference || !(*secret == *reference) || !secret->field)) std::abort();
  if (!reference) {
    if (reference.error().message().empty()) std::abort();
    return;
  }
  if (reference->share_id.empty() || reference->item_id.empty()) std::abort();
  if (!base::is_valid_utf8(reference->share_id) || !base::is_valid_utf8(reference->item_id)) std::abort();
  if (reference->field && (reference->field->empty() || !base::is_valid_utf8(*reference->field))) std::abort();
  auto again = kivo::cli::parse_reference_uri(written(*reference, false));
  if (!again || !(*again == *reference)) std::abort();
  // White space at the ends of the plain form would be trimmed away.
  const std::string plain = written(*reference, true);
  if (base::trim_white_space(plain) == plain) {
    auto read = kivo::cli::parse_reference_uri(plain);
    if (!read || !(*read == *reference)) std::abort();
  }
}

void check_template(std::string_view text) {
  std::size_t previous_end = 0;
  for (const auto& e : kivo::cli::find_template_expressions(text)) {
    if (e.start < previous_end || e.end <= e.start || e.end > text.size()) std::abort();
    if (text.substr(e.start, 2) != "{{" || text.substr(e.end - 2, 2) != "}}") std::abort();
    if (!e.reference.starts_with("kivo://")) std::abort();
    if (e.reference.data() < text.data() + e.start || e.reference.data() + e.reference.size() > text.data() + e.end) {
      std::abort();
    }
    previous_end = e.end;
  }
  auto checked = kivo::cli::check_template(text);
  if (!checked && checked.error().message().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_reference(text);
  check_template(text);
  return 0;
}
