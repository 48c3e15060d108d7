// What the command runner hands to the interactive login: the login client
// inputs, assembled before the login runs.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "kivo/auth/version.h"
#include "kivo/host/auth_interfaces.h"
#include "kivo/host/local_key_provider.h"
#include "kivo/host/session_storage.h"
#include "tavik/common/sdk.h"

namespace kivo::auth {

struct ClientBuilderSettings;

struct LoginContext {
  // The builder settings of this run. The login itself reads only their
  // application name, kept below.
  std::shared_ptr<const ClientBuilderSettings> settings;
  // The application name of the builder settings ("cli-kivo"); the web login
  // reports it whatever OSTREL_KIVO_APP_HEADER says.
  std::string app_name = "cli-kivo";
  // The session file's storage, with its lock.
  std::shared_ptr<SessionStorage> session_storage;
  // The origin SDK of the core client object.
  tavik::SdkVersion sdk;
  std::shared_ptr<LocalKeyProvider> local_key_provider;
  std::shared_ptr<AuthEventHandler> event_handler;
  std::shared_ptr<CredentialProvider> credential_provider;
  std::chrono::steady_clock::time_point start_instant = std::chrono::steady_clock::now();
};

}  // namespace kivo::auth
