// Folder revisions: the service's current record of each folder of a share
// (`FolderResponse`), fetched page by page and kept per share in the client
// cache for the life of the client object.
//
// A share's list is the complete listing, in the order of the service's
// pages; a folder fetched alone is appended to it only when a listing is
// cached already (otherwise the fetched record is returned and nothing is
// cached, so a single record never stands for the whole share). Every
// successful folder write drops the share's list. The cache lock is held
// only for the in-memory steps, never across a request.
// Log target: `kivo::folder::list`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "kivo/api/folder.h"
#include "kivo/client_fwd.h"

namespace kivo {

// The cache entry: share ID to the share's folder records.
struct FolderRevisionCache {
  using Value = std::map<std::string, std::vector<api::FolderResponse>>;
};

// All folder records of the share: the cached list, else every page of
// GET /kivo/v1/share/{share}/folder (100 a page; the next page while
// `LastToken` is present and not empty), then cached. Errors: "Error sending
// list folders request" over the sender's error; "Invalid status code: 404
// Not Found" or "Could not perform operation. Reason: {}" for a refused
// answer; "Error parsing response body: error in response: {}". A failure
// drops the pages read and caches nothing.
boost::asio::awaitable<base::Result<std::vector<api::FolderResponse>>> fetch_folder_revisions(
    const KivoClient& client, std::string share_id);

// One record straight from the service (GET .../folder/{folder}); the cache
// is neither read nor written. Errors: "Error sending get folder request"
// over the sender's error, and the answer check's errors.
boost::asio::awaitable<base::Result<api::FolderResponse>> fetch_folder(const KivoClient& client,
                                                                       std::string share_id,
                                                                       std::string folder_id);

// The folder's record from the share's listing; when the listing fails
// (logged at debug level) or lacks the folder, from `fetch_folder`, whose
// errors are returned unchanged.
boost::asio::awaitable<base::Result<api::FolderResponse>> get_folder_revision(const KivoClient& client,
                                                                              std::string share_id,
                                                                              std::string folder_id);

// Drops the share's cached list, if any. Never fails.
boost::asio::awaitable<void> invalidate_folder_cache(const KivoClient& client, std::string share_id);

}  // namespace kivo
