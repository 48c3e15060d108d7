#include "kivo/pgp/native.h"

namespace kivo::pgp {
namespace {

base::Error not_built() { return base::Error("OpenPGP provider operation not built yet"); }

class NativePgpProvider final : public PgpProvider {
 public:
  boost::asio::awaitable<base::Result<Bytes>> pgp_encrypt(SecretBytes, Bytes) override { co_return std::unexpected(not_built()); }
  boost::asio::awaitable<base::Result<Bytes>> pgp_encrypt_and_sign(SecretBytes, Bytes, SecretBytes, std::optional<std::string>) override {
    co_return std::unexpected(not_built());
  }
  boost::asio::awaitable<base::Result<Bytes>> pgp_sign(SecretBytes, SecretBytes) override { co_return std::unexpected(not_built()); }
  boost::asio::awaitable<base::Result<SecretBytes>> pgp_decrypt(Bytes, std::vector<SecretBytes>) override {
    co_return std::unexpected(not_built());
  }
  boost::asio::awaitable<base::Result<SecretBytes>> pgp_decrypt_and_verify(Bytes, std::vector<SecretBytes>, std::vector<Bytes>,
                                                                           std::optional<std::string>) override {
    co_return std::unexpected(not_built());
  }
  boost::asio::awaitable<base::Result<SecretBytes>> pgp_decrypt_and_verify_message(SignedMessage, std::vector<SecretBytes>,
                                                                                   std::vector<Bytes>,
                                                                                   std::optional<std::string>) override {
    co_return std::unexpected(not_built());
  }
  boost::asio::awaitable<base::Result<std::string>> pgp_armor(ArmorInput) override { co_return std::unexpected(not_built()); }
  boost::asio::awaitable<base::Result<Bytes>> pgp_unarmor(Bytes) override { co_return std::unexpected(not_built()); }
  boost::asio::awaitable<base::Result<SecretBytes>> pgp_import_private_key(Bytes, SecretBytes) override {
    co_return std::unexpected(not_built());
  }
  boost::asio::awaitable<base::Result<Bytes>> pgp_public_key_from_private_key(SecretBytes) override {
    co_return std::unexpected(not_built());
  }
  boost::asio::awaitable<base::Result<GeneratedKeyPair>> pgp_generate_key(std::string, std::string) override {
    co_return std::unexpected(not_built());
  }
};

}  // namespace

std::shared_ptr<PgpProvider> native_pgp_provider() { return std::make_shared<NativePgpProvider>(); }

}  // namespace kivo::pgp
