#include "kivo/client_adapter.h"

#include "tavik/client/request.h"

namespace kivo {

namespace {

tavik::Method tavik_method(ApiMethod method) {
  switch (method) {
    case ApiMethod::Get:
      return tavik::Method::Get;
    case ApiMethod::Post:
      return tavik::Method::Post;
    case ApiMethod::Put:
      return tavik::Method::Put;
    case ApiMethod::Delete:
      return tavik::Method::Delete;
    case ApiMethod::Patch:
      return tavik::Method::Patch;
  }
  return tavik::Method::Get;
}

class KivoClientSender final : public ApiRequestSender {
 public:
  explicit KivoClientSender(std::shared_ptr<KivoClient> client) : client_(std::move(client)) {}

  boost::asio::awaitable<base::Result<ApiResponse>> send_api_request(ApiRequest request) override {
    tavik::HttpReq req = tavik::new_request(tavik_method(request.method), request.path);
    for (const auto& [key, value] : request.query) req = tavik::add_request_params(std::move(req), key, value);
    if (request.json_body) req = tavik::set_json_body(std::move(req), std::string_view(*request.json_body));
    auto res = co_await client_->send_api_request(std::move(req));
    if (!res) co_return std::unexpected(std::move(res.error()));
    co_return ApiResponse{res->status, std::move(res->body)};
  }

 private:
  std::shared_ptr<KivoClient> client_;
};

}  // namespace

ClientContext client_context(std::shared_ptr<KivoClient> client) {
  ClientContext context;
  context.account_type = client->account_type;
  context.cache = client->cache;
  context.features = client->features;
  context.sender = std::make_shared<KivoClientSender>(std::move(client));
  return context;
}

}  // namespace kivo
