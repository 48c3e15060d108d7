#include "kivo/auth/whole_session.h"

#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "kivo/account/user_keys.h"
#include "kivo/api/key.h"
#include "kivo/auth/tavik_store.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/host/client_features.h"
#include "kivo/personal_access_token/token_key.h"
#include "tavik/client/client_sessions.h"

namespace kivo::auth {

namespace {

constexpr const char* kAuthTarget = "kivo::auth::authenticator";

// In the order the session directory's removal takes them.
constexpr std::string_view kLoginKeyFiles[] = {kUserKeysFile, kPassphrasesFile, kPatKeyFile};

// Whether `blob` opens with the local key as the file a session of `type`
// needs. Nothing opened outlives the look: the buffers wipe themselves.
bool opens_as_needed_file(AccountType type, std::span<const std::uint8_t> blob, std::span<const std::uint8_t> key) {
  switch (type) {
    case AccountType::PersonalAccessToken:
    case AccountType::AgentSession:
      return decrypt_symmetric(blob, key, EncryptionTagKind::PersonalAccessTokenKey).has_value();
    case AccountType::User:
      break;
  }
  auto plain = decrypt_symmetric(blob, key, EncryptionTagKind::None);
  if (!plain) return false;
  return base::json::from_json<std::vector<api::SerializedKeyPassphrase>>(plain->view()).has_value();
}

}  // namespace

bool is_whole_session(const SessionLook& look) {
  return look.authenticated && look.has_kivo_scope && look.needed_file_readable;
}

std::string_view session_needed_file(AccountType type) {
  switch (type) {
    case AccountType::PersonalAccessToken:
    case AccountType::AgentSession:
      return kPatKeyFile;
    case AccountType::User:
      break;
  }
  return kPassphrasesFile;
}

boost::asio::awaitable<base::Result<bool>> reads_session_needed_file(fs::FileSystem& files, LocalKeyProvider& keys,
                                                                     AccountType type) {
  std::string name(session_needed_file(type));
  auto exists = co_await files.exists(name);
  if (!exists) co_return std::unexpected(std::move(exists.error()));
  if (!*exists) co_return false;
  auto blob = co_await files.read(name);
  if (!blob) co_return std::unexpected(std::move(blob.error()));
  auto reading = keys.read_key();
  auto key = co_await std::move(reading);
  if (!key) co_return std::unexpected(std::move(key.error()));
  if (!*key) co_return false;
  co_return opens_as_needed_file(type, *blob, (*key)->span());
}

namespace {

// `reads_session_needed_file` in the session directory of `features`, with
// their local key.
boost::asio::awaitable<base::Result<bool>> reads_needed_file_of(ClientFeatures& features, AccountType type) {
  std::shared_ptr<fs::FileSystem> files = co_await features.file_system();
  auto keys = co_await features.local_key_provider();
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  co_return co_await reads_session_needed_file(*files, **keys, type);
}

}  // namespace

boost::asio::awaitable<base::Result<bool>> has_whole_session(const tavik::Client& client, ClientFeatures& features) {
  auto current = co_await tavik::get_session(client, tavik::SessionKey{});
  if (!current) co_return false;
  tavik::Auth auth = co_await current->read_session_auth();
  if (!auth.is_authenticated()) co_return false;
  SessionLook look{.authenticated = true, .has_kivo_scope = carries_kivo_scope(auth)};
  auto store = std::dynamic_pointer_cast<TavikStore>(client.session_store());
  AccountType type = store ? stored_account_type(store->store()->copy()) : AccountType::User;
  auto reading = reads_needed_file_of(features, type);
  auto readable = co_await std::move(reading);
  if (!readable) {
    co_return base::fail(std::move(readable.error()).context("Error looking for the stored session's files"));
  }
  look.needed_file_readable = *readable;
  if (is_whole_session(look)) co_return true;
  // Half made: a login cut short after it stored the session, or its file
  // removed or damaged by hand. The login replaces it, and nothing keeps it
  // meanwhile.
  if (!look.needed_file_readable) {
    LOG_INFO(kAuthTarget, "The stored session's {} is missing or cannot be read, it is replaced",
             session_needed_file(type));
  } else {
    LOG_INFO(kAuthTarget, "The stored session lacks the product scope, it is replaced");
  }
  // Its credentials end here whatever the removal says: the login stores its
  // own in their place.
  (void)co_await tavik::Session::remove_session_auth(*current);
  co_return false;
}

boost::asio::awaitable<base::Result<bool>> file_holds_whole_session(const SharedSessionStore& store,
                                                                    ClientFeatures& features) {
  SessionStoreState state = store.copy();
  auto loading = load_session_store(state.parts->storage, state.parts->key_provider);
  auto record = co_await std::move(loading);
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (!*record || !(*record)->auth || !(*record)->auth->is_authenticated()) co_return false;
  SessionLook look{.authenticated = true, .has_kivo_scope = carries_kivo_scope((*record)->auth)};
  auto reading = reads_needed_file_of(features, (*record)->account_type);
  auto readable = co_await std::move(reading);
  if (!readable) co_return std::unexpected(std::move(readable.error()));
  look.needed_file_readable = *readable;
  co_return is_whole_session(look);
}

std::span<const std::string_view> login_key_files() { return kLoginKeyFiles; }

boost::asio::awaitable<base::Result<void>> remove_login_key_files(ClientFeatures& features) {
  std::shared_ptr<fs::FileSystem> files = co_await features.file_system();
  for (std::string_view name : kLoginKeyFiles) {
    auto exists = co_await files->exists(std::string(name));
    if (!exists) co_return std::unexpected(std::move(exists.error()));
    if (!*exists) continue;
    auto removed = co_await files->remove(std::string(name));
    if (!removed) co_return std::unexpected(std::move(removed.error()));
  }
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> persist_session_after_login(const SharedSessionStore& store) {
  SessionStoreState state = store.copy();
  auto saved = co_await release_session_writes(state);
  if (!saved) co_return base::fail(std::move(saved.error()).context("Error persisting session store"));
  co_return base::Result<void>{};
}

}  // namespace kivo::auth
