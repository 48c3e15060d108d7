// What the account-key code needs of the core client object: the kind of
// account, the client's cache, its local services and a way to send one API
// request under the current session.
//
// The sender is an interface so that the key chain does not depend on the
// transport: the core client object supplies its own request sender, tests a
// scripted one. A copy of the context shares the cache, the features and the
// sender.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "kivo/auth/session_file.h"
#include "kivo/cache.h"
#include "kivo/client_features.h"

namespace kivo {

// The one account-type enumeration, the one the session file stores.
using AccountType = auth::AccountType;

enum class ApiMethod { Get, Post, Put, Delete, Patch };

// One API request: the method, the path without its leading "/", the query
// pairs in the order they were added and, for a write, a JSON body (sent
// with the content type "application/json").
struct ApiRequest {
  ApiMethod method = ApiMethod::Get;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::string> json_body;
};

// A request for `path` ("/core/v4/users" is kept as "core/v4/users").
ApiRequest new_request(ApiMethod method, std::string_view path);
// Appends the pairs to the query, in order.
ApiRequest add_request_params(ApiRequest request, std::vector<std::pair<std::string, std::string>> params);

// The service's answer, whatever its status.
struct ApiResponse {
  std::uint16_t status = 0;
  base::Bytes body;
  std::string_view body_text() const { return {reinterpret_cast<const char*>(body.data()), body.size()}; }
};

class ApiRequestSender {
 public:
  virtual ~ApiRequestSender() = default;
  // The answer for any status, or the failure to send (no session, an
  // invalidated session, a transport error).
  virtual boost::asio::awaitable<base::Result<ApiResponse>> send_api_request(ApiRequest request) = 0;
};

struct ClientContext {
  AccountType account_type = AccountType::User;
  Cache cache;
  std::shared_ptr<ClientFeatures> features;
  std::shared_ptr<ApiRequestSender> sender;

  // Personal-access-token and agent sessions have no user keys.
  bool restricted() const { return account_type != AccountType::User; }
  boost::asio::awaitable<base::Result<ApiResponse>> send_api_request(ApiRequest request) const {
    return sender->send_api_request(std::move(request));
  }
};

// The text of a failed answer's status: "404 Not Found", or "599 <unknown
// status code>" for a status without a standard reason phrase.
std::string status_with_reason(std::uint16_t status);

// The common check of a failed answer (status outside 200..299): its body is
// logged, and the error is "Invalid status code: <status and phrase>" when the
// body names no code, else "Could not perform operation. Reason: <name>";
// for a locked session the locked-session notice is first written to
// standard error.
base::Error api_response_error(const ApiResponse& response);

// Logs a failed answer's body at DEBUG (never fails).
void log_api_error_body(const ApiResponse& response);

inline bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace kivo
