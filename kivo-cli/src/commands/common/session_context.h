// What every command that runs under a session receives: the one entry
// shape of the session commands, `run_<family>(SessionCommandContext,
// <Family>Command)`, which the routing table binds directly.
#pragma once

#include <memory>

#include "kivo/client_fwd.h"

namespace tavik {
class Client;
}  // namespace tavik

namespace kivo::auth {
class SharedSessionStore;
}  // namespace kivo::auth

namespace kivo::cli {

class CliClientFeatures;

struct SessionCommandContext {
  std::shared_ptr<KivoClient> client;
  std::shared_ptr<auth::SharedSessionStore> store;
  std::shared_ptr<CliClientFeatures> features;
  // The API client, through which logout ends the session.
  std::shared_ptr<const tavik::Client> api_client;
};

}  // namespace kivo::cli
