// Feeds arbitrary bytes to the item content decoder and to the vault, folder
// and file-metadata decoders. Whatever decodes must encode, decode again to an
// equal message, and encode to the same bytes; whatever converts to the JSON
// model must convert back and encode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kivo/item/proto_convert.h"
#include "ostrel/kivo_types/content.h"
#include "ostrel/kivo_types/item_proto.h"
#include "ostrel/kivo_types/item_reflect.h"

namespace kt = ostrel::kivo_types;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  auto item = kt::decode_item_proto(input);
  if (item) {
    auto bytes = kt::encode_item_proto(*item);
    if (!bytes || bytes->size() > size) std::abort();
    auto again = kt::decode_item_proto(bytes->span());
    if (!again || !kt::messages_equal(*again, *item)) std::abort();
    auto twice = kt::encode_item_proto(*again);
    if (!twice || twice->view() != bytes->view()) std::abort();
    auto model = kivo::item_data_from_proto(*item);
    if (model && !kt::encode_item_proto(kivo::item_data_to_proto(std::move(*model)))) std::abort();
  } else if (item.error().message().empty()) {
    std::abort();
  }
  if (auto v = kt::decode_vault_content(input)) {
    auto bytes = kt::encode_vault_content(*v);
    if (!bytes || !({ auto b = kt::decode_vault_content(bytes->span()); b && *b == *v; })) std::abort();
  }
  if (auto f = kt::decode_folder_content(input)) {
    auto bytes = kt::encode_folder_content(*f);
    if (!bytes || !({ auto b = kt::decode_folder_content(bytes->span()); b && *b == *f; })) std::abort();
  }
  if (auto m = kt::decode_file_metadata(input)) {
    auto bytes = kt::encode_file_metadata(*m);
    if (!bytes || !({ auto b = kt::decode_file_metadata(bytes->span()); b && *b == *m; })) std::abort();
  }
  return 0;
}
