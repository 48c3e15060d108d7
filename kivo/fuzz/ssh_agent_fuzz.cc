// Feeds arbitrary bytes to the agent-message decoders: a request body, the
// session-bind body and an identity list. Nothing may crash; a request that
// decodes as a session-bind extension has its body decoded too.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "kivo/ssh/agent_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace agent = kivo::ssh::agent;
  std::span<const std::uint8_t> bytes(data, size);
  auto request = agent::parse_request(bytes);
  if (request) {
    if (auto* ext = std::get_if<agent::Extension>(&*request); ext != nullptr && ext->name == agent::kSessionBind) {
      (void)agent::parse_session_bind(ext->body);
    }
  }
  (void)agent::parse_session_bind(bytes);
  (void)agent::parse_identities_answer(bytes);
  return 0;
}
