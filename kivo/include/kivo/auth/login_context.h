// What a login needs beside the API client and the session store: the
// builder settings of the run, the session file's storage (and with it its
// lock), the program's SDK identity, the local key provider, and the two
// terminal interfaces through which a login shows progress and asks for
// secrets.
#pragma once

#include <chrono>
#include <memory>

#include "kivo/auth/client_builder.h"
#include "kivo/auth_interfaces.h"
#include "kivo/local_key_provider.h"
#include "kivo/session_storage.h"
#include "tavik/common/sdk.h"

namespace kivo::auth {

struct LoginContext {
  ClientBuilderSettings settings;
  std::shared_ptr<SessionStorage> storage;
  tavik::SdkVersion sdk;
  std::shared_ptr<LocalKeyProvider> key_provider;
  std::shared_ptr<AuthEventHandler> event_handler;
  std::shared_ptr<CredentialProvider> credential_provider;
  std::chrono::steady_clock::time_point started;
};

}  // namespace kivo::auth
