// The credential store on the Secret Service (through libsecret).
//
// An entry is the item whose attributes are service=<service> and
// account=<account>, in the generic schema that other Secret Service tools
// (secret-tool) read as well; it is stored in the default collection.
//
// libsecret (with GLib, GObject and GIO under it) is loaded when the keyring
// store is made, so that the commands that never use it do not pay for
// loading and relocating those libraries at every start.
#include <dlfcn.h>
#include <fmt/format.h>
#include <libsecret/secret.h>

#include <mutex>
#include <string>
#include <type_traits>

#include "features/keyring.h"

namespace kivo::cli {

namespace {

// The functions of libsecret and of the GLib libraries under it used here.
struct LibSecret {
  decltype(&::secret_password_lookup_binary_sync) password_lookup_binary_sync;
  decltype(&::secret_password_store_binary_sync) password_store_binary_sync;
  decltype(&::secret_password_clear_sync) password_clear_sync;
  decltype(&::secret_service_get_sync) service_get_sync;
  decltype(&::secret_value_new) value_new;
  decltype(&::secret_value_get) value_get;
  decltype(&::secret_value_unref) value_unref;
  decltype(&::g_error_free) error_free;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_io_error_quark) io_error_quark;
  decltype(&::g_dbus_error_quark) dbus_error_quark;
};

// libsecret, loaded once (and never unloaded); the loader's error text when
// it cannot be.
const LibSecret* load_libsecret(std::string& failure) {
  static LibSecret lib;
  static std::string error;
  static bool loaded = false;
  static std::once_flag once;
  std::call_once(once, [] {
    void* handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* text = ::dlerror();
      error = text != nullptr ? text : "libsecret-1.so.0 cannot be loaded";
      return;
    }
    // Looked up through libsecret, whose own dependencies hold the GLib ones.
    bool all = true;
    auto find = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
      if (fn == nullptr && all) {
        all = false;
        error = fmt::format("{} not found in libsecret-1.so.0", name);
      }
    };
    find(lib.password_lookup_binary_sync, "secret_password_lookup_binary_sync");
    find(lib.password_store_binary_sync, "secret_password_store_binary_sync");
    find(lib.password_clear_sync, "secret_password_clear_sync");
    find(lib.service_get_sync, "secret_service_get_sync");
    find(lib.value_new, "secret_value_new");
    find(lib.value_get, "secret_value_get");
    find(lib.value_unref, "secret_value_unref");
    find(lib.error_free, "g_error_free");
    find(lib.object_unref, "g_object_unref");
    find(lib.io_error_quark, "g_io_error_quark");
    find(lib.dbus_error_quark, "g_dbus_error_quark");
    loaded = all;
  });
  if (!loaded) {
    failure = error;
    return nullptr;
  }
  return &lib;
}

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
base::Error from_gerror(const LibSecret& lib, GError* error) {
  std::string text = error->message != nullptr ? error->message : "unknown error";
  base::Error out = [&] {
    if (error->domain == lib.io_error_quark() && error->code == G_IO_ERROR_CANCELLED) {
      // A dismissed authorisation prompt.
      return store_error(Kind::PlatformFailure, "Platform failure: User canceled the operation");
    }
    if (error->domain == lib.dbus_error_quark() || error->domain == lib.io_error_quark()) {
      return store_error(Kind::NoStorageAccess, fmt::format("Couldn't access platform storage: {}", text));
    }
    return store_error(Kind::PlatformFailure, fmt::format("Platform failure: {}", text));
  }();
  lib.error_free(error);
  return out;
}

base::Error no_entry() { return store_error(Kind::NoEntry, "No matching credential found"); }

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(const LibSecret& lib, std::string service, std::string account)
      : lib_(lib), service_(std::move(service)), account_(std::move(account)) {}

  base::Result<base::SecretBytes> get_secret() override {
    GError* error = nullptr;
    SecretValue* value = lib_.password_lookup_binary_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                          "account", account_.c_str(), nullptr);
    if (error != nullptr) {
      if (value != nullptr) lib_.value_unref(value);
      return std::unexpected(from_gerror(lib_, error));
    }
    if (value == nullptr) return std::unexpected(no_entry());
    gsize size = 0;
    const gchar* data = lib_.value_get(value, &size);
    base::SecretBytes out(std::span(reinterpret_cast<const std::uint8_t*>(data), size));
    lib_.value_unref(value);
    return out;
  }

  base::Result<void> set_secret(std::span<const std::uint8_t> secret) override {
    SecretValue* value = lib_.value_new(reinterpret_cast<const gchar*>(secret.data()),
                                        static_cast<gssize>(secret.size()), "text/plain");
    std::string label = fmt::format("{} {}", service_, account_);
    GError* error = nullptr;
    gboolean ok =
        lib_.password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
                                        "service", service_.c_str(), "account", account_.c_str(), nullptr);
    lib_.value_unref(value);
    if (error != nullptr) return std::unexpected(from_gerror(lib_, error));
    if (!ok) return std::unexpected(store_error(Kind::PlatformFailure, "Platform failure: the secret was not stored"));
    return {};
  }

  base::Result<void> delete_credential() override {
    GError* error = nullptr;
    gboolean removed = lib_.password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                                                account_.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(from_gerror(lib_, error));
    if (!removed) return std::unexpected(no_entry());
    return {};
  }

 private:
  const LibSecret& lib_;
  std::string service_;
  std::string account_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(const LibSecret& lib, SecretService* service) : lib_(lib), service_(service) {}
  ~SecretServiceStore() override { lib_.object_unref(service_); }

  base::Result<std::unique_ptr<CredentialEntry>> entry(const std::string& service,
                                                       const std::string& account) override {
    if (service.empty() || account.empty()) {
      return std::unexpected(store_error(Kind::Invalid, "Value of 'account' is invalid: empty"));
    }
    return std::make_unique<SecretServiceEntry>(lib_, service, account);
  }

 private:
  const LibSecret& lib_;
  SecretService* service_;
};

}  // namespace

base::Result<std::shared_ptr<CredentialStore>> create_keyring_store() {
  std::string failure;
  const LibSecret* lib = load_libsecret(failure);
  if (lib == nullptr) {
    return std::unexpected(store_error(Kind::PlatformFailure, fmt::format("Platform failure: {}", failure)));
  }
  GError* error = nullptr;
  SecretService* service = lib->service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (error != nullptr) return std::unexpected(from_gerror(*lib, error));
  if (service == nullptr)
    return std::unexpected(
        store_error(Kind::NoDefaultStore, "No default store has been set, so cannot search or create entries"));
  return std::make_shared<SecretServiceStore>(*lib, service);
}

}  // namespace kivo::cli
