/*
 * Turns the request and output records into JSON through their json_record descriptions, so key
 * names and key order are changed there, not in these functions.
 */
#include "commands/item_request_bodies.h"

namespace kivo::cli {

tavik::HttpReq serialize_delete_items_request(tavik::HttpReq request, const DeleteItemsRequest& body) {
  return tavik::set_json_body(std::move(request), body);
}

tavik::HttpReq serialize_update_item_request(tavik::HttpReq request, const UpdateItemRequest& body) {
  return tavik::set_json_body(std::move(request), body);
}

std::string serialize_alias_content(const CreatedAliasOutput& output) {
  return base::json::to_json(output, base::json::Style::Pretty);
}

}  // namespace kivo::cli
