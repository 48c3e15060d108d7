#include "client.h"

namespace kivo::cli {

boost::asio::awaitable<base::Result<std::optional<StoredSession>>> NoSessionApiClient::stored_session() {
  co_return std::optional<StoredSession>{};
}

boost::asio::awaitable<base::Result<std::unique_ptr<CoreClientSession>>> NoSessionApiClient::new_kivo_client(
    AccountType) {
  co_return base::fail("The API client is not built yet");
}

boost::asio::awaitable<base::Result<void>> NoSessionApiClient::run_login(CliCommand::Login) {
  co_return base::fail("The `login` command needs the API client, which is not built yet");
}

boost::asio::awaitable<base::Result<void>> NoSessionApiClient::run_update(std::string, CliCommand::Update) {
  co_return base::fail("The `update` command is not built yet");
}

boost::asio::awaitable<void> NoSessionApiClient::save_session_at_exit() { co_return; }

boost::asio::awaitable<base::Result<std::shared_ptr<ApiClient>>> build_api_client(
    std::string, std::shared_ptr<CliClientFeatures>) {
  co_return std::shared_ptr<ApiClient>(std::make_shared<NoSessionApiClient>());
}

}  // namespace kivo::cli
