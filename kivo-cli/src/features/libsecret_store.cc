// The credential store on the Secret Service (through libsecret).
//
// An entry is the item whose attributes are service=<service> and
// account=<account>, in the generic schema that other Secret Service tools
// (secret-tool) read as well; it is stored in the default collection.
#include <fmt/format.h>
#include <libsecret/secret.h>

#include "features/keyring.h"

namespace kivo::cli {

namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}

using Kind = CredentialStoreError::Kind;

base::Error store_error(Kind kind, std::string text) {
  return base::Error::of(CredentialStoreError{kind}, std::move(text));
}

// Turns a GError into the store's error kinds; consumes it.
base::Error from_gerror(GError* error) {
  std::string text = error->message != nullptr ? error->message : "unknown error";
  base::Error out = [&] {
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) {
      // A dismissed authorisation prompt.
      return store_error(Kind::PlatformFailure, "Platform failure: User canceled the operation");
    }
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) {
      return store_error(Kind::NoStorageAccess, fmt::format("Couldn't access platform storage: {}", text));
    }
    return store_error(Kind::PlatformFailure, fmt::format("Platform failure: {}", text));
  }();
  g_error_free(error);
  return out;
}

base::Error no_entry() { return store_error(Kind::NoEntry, "No matching credential found"); }

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  base::Result<base::SecretBytes> get_secret() override {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                            "account", account_.c_str(), nullptr);
    if (error != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return std::unexpected(from_gerror(error));
    }
    if (value == nullptr) return std::unexpected(no_entry());
    gsize size = 0;
    const gchar* data = secret_value_get(value, &size);
    base::SecretBytes out(std::span(reinterpret_cast<const std::uint8_t*>(data), size));
    secret_value_unref(value);
    return out;
  }

  base::Result<void> set_secret(std::span<const std::uint8_t> secret) override {
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()), "text/plain");
    std::string label = fmt::format("{} {}", service_, account_);
    GError* error = nullptr;
    gboolean ok =
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
                                          "service", service_.c_str(), "account", account_.c_str(), nullptr);
    secret_value_unref(value);
    if (error != nullptr) return std::unexpected(from_gerror(error));
    if (!ok) return std::unexpected(store_error(Kind::PlatformFailure, "Platform failure: the secret was not stored"));
    return {};
  }

  base::Result<void> delete_credential() override {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                                                  account_.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(from_gerror(error));
    if (!removed) return std::unexpected(no_entry());
    return {};
  }

 private:
  std::string service_;
  std::string account_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(SecretService* service) : service_(service) {}
  ~SecretServiceStore() override { g_object_unref(service_); }

  base::Result<std::unique_ptr<CredentialEntry>> entry(const std::string& service,
                                                       const std::string& account) override {
    if (service.empty() || account.empty()) {
      return std::unexpected(store_error(Kind::Invalid, "Value of 'account' is invalid: empty"));
    }
    return std::make_unique<SecretServiceEntry>(service, account);
  }

 private:
  SecretService* service_;
};

}  // namespace

base::Result<std::shared_ptr<CredentialStore>> create_keyring_store() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (error != nullptr) return std::unexpected(from_gerror(error));
  if (service == nullptr)
    return std::unexpected(
        store_error(Kind::NoDefaultStore, "No default store has been set, so cannot search or create entries"));
  return std::make_shared<SecretServiceStore>(service);
}

}  // namespace kivo::cli
