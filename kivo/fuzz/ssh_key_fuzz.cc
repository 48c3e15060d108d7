// Feeds arbitrary text to the private-key parser and arbitrary bytes to the
// public-key blob reader. What parses unencrypted writes back as text that
// parses to the same key.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kivo/ssh/key.h"
#include "kivo/ssh/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kivo::ssh::read_public_key_blob({data, size});
  auto key = kivo::ssh::parse_ssh_private_key(text);
  if (!key) return 0;
  auto again = kivo::ssh::parse_ssh_private_key(key->to_openssh().view());
  if (!again || again->public_key() != key->public_key() || again->is_encrypted() != key->is_encrypted()) std::abort();
  if (const auto* pair = key->key_pair()) {
    const auto* back = again->key_pair();
    if (back == nullptr || !std::equal(pair->fields().begin(), pair->fields().end(), back->fields().begin(),
                                       back->fields().end())) {
      std::abort();
    }
  }
  return 0;
}
