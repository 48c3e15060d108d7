#include "kivo/session/session_file.h"

#include <array>

#include "tavik/cookie_store/persister.h"

namespace base::json {

using kivo::auth::AccountType;
using kivo::auth::CustomEnv;
using kivo::auth::SerializedEnv;

namespace {

constexpr std::array<Variant, 3> kAccountTypes{
    Variant{"User", false}, Variant{"PersonalAccessToken", false}, Variant{"AgentSession", false}};
constexpr std::array<Variant, 2> kCustomEnvs{Variant{"CustomUrl", true}, Variant{"Localhost", false}};
constexpr std::array<Variant, 3> kEnvs{Variant{"Prod", false}, Variant{"Atlas", true}, Variant{"Custom", true}};

}  // namespace

Result<AccountType> Codec<AccountType>::read(Reader& r) {
  return read_variant<AccountType>(r, kAccountTypes, [](std::size_t i, Reader*) -> Result<AccountType> {
    return static_cast<AccountType>(i);
  });
}

void Codec<AccountType>::write(Writer& w, AccountType v) { w.string(kivo::auth::account_type_name(v)); }

Result<CustomEnv> Codec<CustomEnv>::read(Reader& r) {
  return read_variant<CustomEnv>(r, kCustomEnvs, [](std::size_t i, Reader* value) -> Result<CustomEnv> {
    if (i == 1) return CustomEnv::localhost();
    auto url = value->read_string();
    if (!url) return std::unexpected(std::move(url.error()));
    return CustomEnv::custom_url(std::move(*url));
  });
}

void Codec<CustomEnv>::write(Writer& w, const CustomEnv& v) {
  if (const auto* url = std::get_if<CustomEnv::CustomUrl>(&v.value)) {
    write_variant(w, "CustomUrl", [&](Writer& ww) { ww.string(url->url); });
  } else {
    write_unit_variant(w, "Localhost");
  }
}

Result<SerializedEnv> Codec<SerializedEnv>::read(Reader& r) {
  return read_variant<SerializedEnv>(r, kEnvs, [](std::size_t i, Reader* value) -> Result<SerializedEnv> {
    switch (i) {
      case 0: return SerializedEnv::prod();
      case 1: {
        auto name = Codec<std::optional<std::string>>::read(*value);
        if (!name) return std::unexpected(std::move(name.error()));
        return SerializedEnv::atlas(std::move(*name));
      }
      default: {
        auto env = Codec<CustomEnv>::read(*value);
        if (!env) return std::unexpected(std::move(env.error()));
        return SerializedEnv::custom(std::move(*env));
      }
    }
  });
}

void Codec<SerializedEnv>::write(Writer& w, const SerializedEnv& v) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, SerializedEnv::Prod>) {
          write_unit_variant(w, "Prod");
        } else if constexpr (std::is_same_v<T, SerializedEnv::Atlas>) {
          write_variant(w, "Atlas", [&](Writer& ww) { Codec<std::optional<std::string>>::write(ww, e.name); });
        } else {
          write_variant(w, "Custom", [&](Writer& ww) { Codec<CustomEnv>::write(ww, e.env); });
        }
      },
      v.value);
}

}  // namespace base::json

namespace kivo::auth {

namespace json = base::json;

std::string_view account_type_name(AccountType type) {
  auto index = static_cast<std::size_t>(type);
  return index < json::kAccountTypes.size() ? json::kAccountTypes[index].name : "User";
}

base::SecretString serialize_serialized_store(const SerializedStore& store) {
  json::Writer w;
  w.begin_object();
  w.key("auth");
  json::Codec<std::optional<tavik::Auth>>::write(w, store.auth);
  w.key("env");
  json::Codec<SerializedEnv>::write(w, store.env);
  w.key("account_type");
  json::Codec<AccountType>::write(w, store.account_type);
  w.key("session_lock_after_seconds");
  json::Codec<std::optional<std::uint32_t>>::write(w, store.session_lock_after_seconds);
  if (!store.cookies.empty()) {
    w.key("cookies");
    json::Codec<std::vector<tavik::StoredCookie>>::write(w, store.cookies);
  }
  w.end_object();
  return w.take_secret();
}

namespace {

// Reads one member's value once; a second occurrence of the key fails.
template <class T>
base::Result<void> read_once(json::Reader& r, std::string_view key, bool& seen, T& out) {
  if (seen) return std::unexpected(r.error_here("duplicate field `" + std::string(key) + "`"));
  seen = true;
  auto v = json::Codec<T>::read(r);
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

}  // namespace

base::Result<SerializedStore> deserialize_serialized_store(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  json::Reader r(text);
  SerializedStore out;
  std::optional<SerializedEnv> env;
  bool seen_auth = false, seen_env = false, seen_type = false, seen_lock = false, seen_cookies = false;
  auto read = r.read_object("struct SerializedStore", [&](std::string_view key, json::Reader& rr) -> base::Result<void> {
    if (key == "auth") return read_once(rr, key, seen_auth, out.auth);
    if (key == "env") return read_once(rr, key, seen_env, env);
    if (key == "account_type") return read_once(rr, key, seen_type, out.account_type);
    if (key == "session_lock_after_seconds") return read_once(rr, key, seen_lock, out.session_lock_after_seconds);
    if (key == "cookies") return read_once(rr, key, seen_cookies, out.cookies);
    return rr.skip_value();
  });
  if (!read) return std::unexpected(std::move(read.error()));
  // null is not an environment: "env" must hold one of its variants.
  if (seen_env && !env) return std::unexpected(r.error_here("invalid type: null, expected enum SerializedEnv"));
  if (!env) return std::unexpected(r.error_here("missing field `env`"));
  if (auto end = r.finish(); !end) return std::unexpected(std::move(end.error()));
  out.env = std::move(*env);
  return out;
}

}  // namespace kivo::auth
