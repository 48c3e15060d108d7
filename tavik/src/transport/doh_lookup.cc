// DNS-over-HTTPS lookups (the GET form of RFC 8484), raced over the
// configured resolvers, each query on a connection of its own.
#include <fmt/format.h>

#include "base/log.h"
#include "connector.h"
#include "first_success.h"
#include "tavik/error.h"

namespace tavik::detail {

namespace {

constexpr std::string_view kDoh = "tavik::doh";
using namespace asio::experimental::awaitable_operators;

TransportError resolve_error(base::Error source) {
  return TransportError::irrecoverable(api_error(ErrorKind::Resolve, std::move(source)));
}

asio::awaitable<Attempt<HttpRes>> send_req_and_collect(std::shared_ptr<SharedSender> sender, HttpReq req) {
  auto head = co_await sender->send(std::move(req));
  if (!head) co_return std::unexpected(std::move(head.error()));
  auto whole = co_await collect_response_body(std::move(*head));
  if (!whole) co_return std::unexpected(TransportError::irrecoverable(std::move(whole.error())));
  co_return std::move(*whole);
}

asio::awaitable<Attempt<DnsMessage>> doh_exchange(Settings settings, DohServer doh, std::shared_ptr<const base::Bytes> wire,
                                                  std::string query_text) {
  LOG_TRACE(kDoh, "connecting to DNS-over-HTTPS server");
  Server server = doh_server_record(doh);
  auto base = server_url(server, server.host.name);
  if (!base) co_return std::unexpected(resolve_error(std::move(base.error())));
  LOG_DEBUG(kDoh, "attempting to connect to {}", server.host.name);
  UpgradeTarget target{TlsTarget::other_host(settings->proxy_roots), false, {}};
  auto conn = co_await connect_to_server(settings, target, server);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  HttpReq req = new_request_from_configured_path(Method::Get, doh.path);
  LOG_TRACE(kDoh, "sending {} over HTTPS", query_text);
  req = add_request_params(std::move(req), "dns", base::base64url_encode(*wire));
  req = add_request_header(std::move(req), header::Accept{"application/dns-message"});
  bind_request(req, *base);
  auto exchange = send_req_and_collect(conn->sender, std::move(req));
  auto raced = co_await (std::move(exchange) || sleep_for(settings->limits.doh_query));
  if (raced.index() == 1) co_return std::unexpected(TransportError::resolve(SocketErrorKind::Kind::Timeout));
  auto& res = std::get<0>(raced);
  if (!res) co_return std::unexpected(std::move(res.error()));
  LOG_TRACE(kDoh, "received response HttpRes {{ status: {}, body: {} bytes }}", res->status, res->body.size());
  auto message = DnsMessage::decode(res->body);
  if (!message) co_return std::unexpected(resolve_error(std::move(message.error())));
  co_return std::move(*message);
}

asio::awaitable<Attempt<DnsMessage>> doh_query(Settings settings, DohServer doh,
                                               std::shared_ptr<const base::Bytes> wire, std::string query_text) {
  auto r = co_await doh_exchange(settings, std::move(doh), std::move(wire), std::move(query_text));
  if (r) {
    LOG_TRACE(kDoh, "received DNS-over-HTTPS response");
  } else {
    LOG_INFO(kDoh, "failed to perform DNS-over-HTTPS query err={}", r.error().debug());
  }
  co_return r;
}

}  // namespace

asio::awaitable<Attempt<std::vector<DnsRecordData>>> doh_lookup(Settings settings, std::string name,
                                                               std::uint16_t type) {
  LOG_TRACE(kDoh, "performing DNS lookup name={} rt={}", name, record_type_name(type));
  auto parsed = DnsName::parse(name);
  if (!parsed) {
    LOG_WARN(kDoh, "failed to parse name err={}", parsed.error().message());
    co_return std::unexpected(resolve_error(std::move(parsed.error())));
  }
  LOG_DEBUG(kDoh, "parsed {}", parsed->text());
  DnsMessage query = build_dns_query(*parsed, type);
  auto wire = query.encode();
  if (!wire) co_return std::unexpected(resolve_error(std::move(wire.error())));
  auto shared_wire = std::make_shared<const base::Bytes>(std::move(*wire));
  std::string query_text = query.text();
  LOG_TRACE(kDoh, "performing DNS-over-HTTPS query ");
  if (settings->doh.doh_servers.empty()) co_return std::unexpected(resolve_error(no_servers_error()));
  std::vector<AttemptFn<DnsMessage>> queries;
  for (const DohServer& server : settings->doh.doh_servers) {
    queries.push_back([settings, server, shared_wire, query_text] {
      return doh_query(settings, server, shared_wire, query_text);
    });
  }
  auto answer = co_await first_success(std::move(queries));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->response_code() != 0) {
    LOG_ERROR(kDoh, "DNS response error code={}", answer->response_code_text());
    co_return std::unexpected(resolve_error(dns_response_error(answer->response_code(), answer->response_code_text())));
  }
  LOG_TRACE(kDoh, "received DNS response msg={}", summarize_dns_message(*answer));
  co_return take_answer_data(std::move(*answer));
}

}  // namespace tavik::detail
