// Fuzz target for the packet parser, the key and signature parsers, the
// armor reader, the cleartext framework and message decryption: any input must come back as a
// value or an error, never a crash or a read out of bounds.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "ostrel/openpgp/armor.h"
#include "ostrel/openpgp/key.h"
#include "ostrel/openpgp/message.h"
#include "ostrel/openpgp/verify.h"

using namespace ostrel::openpgp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (auto packets = read_packets(in)) {
    for (const auto& p : *packets) {
      if (p.tag == tag::kSignature) {
        if (auto s = SignaturePacket::parse(p.body)) {
          (void)s->write();
          (void)s->embedded_signatures();
          (void)s->hashed_notations();
        }
      } else if (p.tag == tag::kSecretKey || p.tag == tag::kSecretSubkey) {
        (void)SecretKeyPacket::parse(p.body);
      }
    }
  }
  if (auto cert = Certificate::parse(in)) {
    (void)cert->write();
    (void)select_primary_self_certification(*cert, std::nullopt, *shared_default_profile());
  }
  (void)unarmor(in, std::nullopt);
  (void)import_public_key(in, DataEncoding::Auto);
  std::string_view text = base::as_text(in);
  (void)parse_cleartext(text);
  // Message parsing and the session-key search: a passphrase (one cheap
  // S2K per SKESK) and a fixed session key, which reaches the encrypted data,
  // decompression, literal data and signature paths.
  {
    Decryptor d(shared_default_profile());
    d.passphrases.push_back(base::SecretBytes::from_string("fuzz"));
    (void)decrypt(d, in, DataEncoding::Auto);
    Decryptor k(shared_default_profile());
    k.session_key = SessionKey{SessionKey::Version::V3, sym::kAes128, base::SecretBytes(16)};
    (void)decrypt(k, in, DataEncoding::Binary);
  }
  Verifier v(shared_default_profile());
  (void)verify_detached(v, in, in, DataEncoding::Auto);
  return 0;
}
