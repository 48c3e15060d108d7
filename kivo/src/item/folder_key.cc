#include "kivo/item/folder_key.h"

namespace kivo {

boost::asio::awaitable<base::Result<FolderKey>> get_folder_key(const KivoClient&, std::string, std::string folder_id,
                                                               std::uint8_t) {
  co_return base::fail("Folder keys are not supported yet: cannot open the key of folder " + folder_id);
}

}  // namespace kivo
