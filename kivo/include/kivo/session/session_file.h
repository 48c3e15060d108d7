// The session file's content: one `SerializedStore` record as compact JSON.
//
// Written form (keys in this order, no whitespace):
//   {"auth":AUTH|null,"env":ENV,"account_type":"User","session_lock_after_seconds":N|null,"cookies":[...]}
// "cookies" is left out when the list is empty. Enumerations are the bare
// name of a variant without data, or an object with the variant's name as its
// one key. ENV is "Prod", {"Atlas":"name"|null}, {"Custom":{"CustomUrl":"url"}}
// or {"Custom":"Localhost"}.
//
// Reading is strict: one object, keys in any order, unknown keys skipped, a
// repeated key fails, "env" is required, null only where a value is optional.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"
#include "kivo/session/account_type.h"
#include "tavik/common/auth.h"
#include "tavik/cookie_store/cookie.h"

namespace kivo::auth {

struct CustomEnv {
  struct CustomUrl {
    std::string url;
    bool operator==(const CustomUrl&) const = default;
  };
  struct Localhost {
    bool operator==(const Localhost&) const = default;
  };
  std::variant<CustomUrl, Localhost> value;

  static CustomEnv custom_url(std::string url) { return {CustomUrl{std::move(url)}}; }
  static CustomEnv localhost() { return {Localhost{}}; }
  bool operator==(const CustomEnv&) const = default;
};

struct SerializedEnv {
  struct Prod {
    bool operator==(const Prod&) const = default;
  };
  struct Atlas {
    std::optional<std::string> name;
    bool operator==(const Atlas&) const = default;
  };
  struct Custom {
    CustomEnv env;
    bool operator==(const Custom&) const = default;
  };
  std::variant<Prod, Atlas, Custom> value;

  static SerializedEnv prod() { return {Prod{}}; }
  static SerializedEnv atlas(std::optional<std::string> name = std::nullopt) { return {Atlas{std::move(name)}}; }
  static SerializedEnv custom(CustomEnv env) { return {Custom{std::move(env)}}; }
  bool operator==(const SerializedEnv&) const = default;
};

struct SerializedStore {
  std::optional<tavik::Auth> auth;
  SerializedEnv env;
  AccountType account_type = AccountType::User;
  std::optional<std::uint32_t> session_lock_after_seconds;
  std::vector<tavik::StoredCookie> cookies;

  bool operator==(const SerializedStore&) const = default;
};

// The JSON text; it holds tokens, so it stays in zeroing memory.
base::SecretString serialize_serialized_store(const SerializedStore& store);
// Fails with the JSON reader's error, which names the field or variant.
base::Result<SerializedStore> deserialize_serialized_store(std::span<const std::uint8_t> json);

}  // namespace kivo::auth

namespace base::json {

template <>
struct Codec<kivo::auth::AccountType> {
  static Result<kivo::auth::AccountType> read(Reader& r);
  static void write(Writer& w, kivo::auth::AccountType v);
};
template <>
struct Codec<kivo::auth::CustomEnv> {
  static Result<kivo::auth::CustomEnv> read(Reader& r);
  static void write(Writer& w, const kivo::auth::CustomEnv& v);
};
template <>
struct Codec<kivo::auth::SerializedEnv> {
  static Result<kivo::auth::SerializedEnv> read(Reader& r);
  static void write(Writer& w, const kivo::auth::SerializedEnv& v);
};

}  // namespace base::json
