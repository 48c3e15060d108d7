#include "kivo/item/update.h"

#include "kivo/api/error.h"
#include "kivo/telemetry/usage_events.h"
#include "kivo/client_access.h"
#include "kivo/item/list.h"
#include "kivo/item/proto_convert.h"
#include "kivo/api/answer.h"

namespace kivo {

namespace kt = ostrel::kivo_types;

base::Result<base::SecretBytes> merge_into_original_item(std::span<const std::uint8_t> stored,
                                                         const kt::pb::Item& edited) {
  auto original = kt::decode_item_proto(stored);
  if (!original) return base::fail(std::move(original.error()).context("Error decoding original message from proto"));
  kt::pb::Item merged = edited;
  kt::copy_unknown_fields(*original, merged);
  auto encoded = kt::encode_item_proto(merged);
  if (!encoded) return base::fail(std::move(encoded.error()).context("Error serializing updated message to proto"));
  return std::move(*encoded);
}

base::Result<base::SecretBytes> encode_edited_item_content(std::span<const std::uint8_t> stored,
                                                           const ItemData& edited) {
  return merge_into_original_item(stored, item_data_to_proto(edited));
}

tavik::HttpReq serialize_update_item_request(tavik::HttpReq request, const api::UpdateItemRequest& body) {
  return tavik::set_json_body(std::move(request), body);
}

boost::asio::awaitable<base::Result<void>> send_update_item_request(const KivoClient& client, std::string share_id,
                                                                    std::string item_id,
                                                                    api::UpdateItemRequest body) {
  auto request = tavik::new_request(tavik::Method::Put, "/kivo/v1/share/{}/item/{}", {share_id, item_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Error creating update item request"));
  auto sent = co_await send_api_request(client, serialize_update_item_request(std::move(*request), body));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Failed to send update item request"));
  auto checked = check_code_answer(std::move(sent), StatusForm::Number);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto invalidate = invalidate_items_cache(client, std::move(share_id));
  co_await std::move(invalidate);
  co_return base::Result<void>{};
}

boost::asio::awaitable<void> emit_item_updated(const KivoClient& client, const ItemData& item) {
  const ItemUpdatedEvent event(static_cast<api::ItemContentKind>(item.content.index()));
  auto emit = emit_telemetry_event(client, event);
  co_await std::move(emit);
}

}  // namespace kivo
