/*
 * Answers both folder lookups with an error that names the folder id and sends no request; the
 * failure travels in the awaited Result, so callers must check it before using a value.
 */
#include "kivo/item/folder_key.h"

namespace kivo {

boost::asio::awaitable<base::Result<FolderKey>> get_folder_key(const KivoClient&, std::string, std::string folder_id,
                                                               std::uint8_t) {
  co_return base::fail("Folder keys are not supported yet: cannot open the key of folder " + folder_id);
}

boost::asio::awaitable<base::Result<api::FolderResponse>> get_folder_revision(const KivoClient&, std::string,
                                                                            std::string folder_id) {
  co_return base::fail("Folder records are not supported yet: cannot read folder " + folder_id);
}

}  // namespace kivo
