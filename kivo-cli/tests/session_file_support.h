// A session file written as a process of the session writes it, for the
// tests of what the program does with the stored session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "kivo/auth/client_builder.h"
#include "kivo/auth/store.h"
#include "kivo/host/local_key_provider.h"
#include "storage/session_storage.h"

namespace kivo::cli::testing {

// Writes `session_dir`'s session file, sealed with `provider`'s key: a user's
// session with the product scope whose id on the service is `uid`, or none
// (what a logout writes once it ended the session).
inline boost::asio::awaitable<base::Result<void>> write_session_file(std::string session_dir,
                                                                     std::shared_ptr<LocalKeyProvider> provider,
                                                                     std::optional<std::string> uid) {
  auto storage = std::make_shared<FileSessionStorage>(session_dir + "/" + std::string(auth::kSessionFileName));
  auto store = auth::new_session_store(tavik::Env::prod(), std::move(storage), std::move(provider), nullptr);
  // Kept here: the write reads the state through a reference while it runs.
  const auth::SessionStoreState state = store->copy();
  auth::change_stored_session(
      state, tavik::Auth::internal("user-1", uid.value_or("ended"), tavik::Tokens::access("a", "r", {"kivo"})));
  // Dropped as a logout drops the session it ended.
  if (!uid) auth::change_stored_session(state, std::nullopt);
  auto writing = auth::save_session_store(state);
  co_return co_await std::move(writing);
}

}  // namespace kivo::cli::testing
