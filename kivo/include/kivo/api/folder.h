// Folders as the service hands them out: the folder key encrypted with the
// share key (or the parent folder's key) and the content encrypted with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace kivo::api {

struct FolderResponse {
  std::string vault_id;
  std::string folder_id;
  std::optional<std::string> parent_folder_id;  // none: at the top of the vault
  std::uint8_t key_rotation = 0;
  std::string folder_key;
  std::uint32_t content_format_version = 0;
  std::string content;

  bool operator==(const FolderResponse&) const = default;
  static auto json_record() {
    using namespace base::json;
    using R = FolderResponse;
    return record<R>("FolderResponse", field("VaultID", &R::vault_id), field("FolderID", &R::folder_id),
                     field("ParentFolderID", &R::parent_folder_id), field("KeyRotation", &R::key_rotation),
                     field("FolderKey", &R::folder_key), field("ContentFormatVersion", &R::content_format_version),
                     field("Content", &R::content));
  }
};

// One page of the listing; none or an empty `LastToken` ends it.
struct FoldersWrapper {
  std::vector<FolderResponse> folders;
  std::optional<std::string> last_token;
  static auto json_record() {
    using namespace base::json;
    return record<FoldersWrapper>("FoldersWrapper", field("Folders", &FoldersWrapper::folders),
                                  field("LastToken", &FoldersWrapper::last_token));
  }
};

// GET /kivo/v1/share/{share}/folder: "Folders" holds the page record.
struct ListFoldersResponse {
  FoldersWrapper folders;
  static auto json_record() {
    using namespace base::json;
    return record<ListFoldersResponse>("ListFoldersResponse", field("Folders", &ListFoldersResponse::folders));
  }
};

// GET /kivo/v1/share/{share}/folder/{folder}
struct GetFolderResponse {
  FolderResponse folder;
  static auto json_record() {
    using namespace base::json;
    return record<GetFolderResponse>("GetFolderResponse", field("Folder", &GetFolderResponse::folder));
  }
};

// POST /kivo/v1/share/{share}/folder
struct CreateFolderResponse {
  FolderResponse folder;
  static auto json_record() {
    using namespace base::json;
    return record<CreateFolderResponse>("CreateFolderResponse", field("Folder", &CreateFolderResponse::folder));
  }
};

// POST /kivo/v1/share/{share}/folder: a top-level folder leaves
// `ParentFolderID` out (no null).
struct CreateFolderRequest {
  std::optional<std::string> parent_folder_id;
  std::uint32_t content_format_version = 1;
  std::string content;     // base64 of the sealed content
  std::uint8_t key_rotation = 0;
  std::string folder_key;  // base64 of the folder key sealed for its place
  static auto json_record() {
    using namespace base::json;
    using R = CreateFolderRequest;
    return record<R>("CreateFolderRequest", field("ParentFolderID", &R::parent_folder_id).skip_none(),
                     field("ContentFormatVersion", &R::content_format_version), field("Content", &R::content),
                     field("KeyRotation", &R::key_rotation), field("FolderKey", &R::folder_key));
  }
};

struct FolderContentRequest {
  std::uint32_t content_format_version = 1;
  std::string content;
  std::uint8_t key_rotation = 0;
  static auto json_record() {
    using namespace base::json;
    using R = FolderContentRequest;
    return record<R>("FolderContentRequest", field("ContentFormatVersion", &R::content_format_version),
                     field("Content", &R::content), field("KeyRotation", &R::key_rotation));
  }
};

// PUT /kivo/v1/share/{share}/folder/{folder}: the content nested under
// `Content`.
struct UpdateFolderRequest {
  FolderContentRequest content;
  static auto json_record() {
    using namespace base::json;
    return record<UpdateFolderRequest>("UpdateFolderRequest", field("Content", &UpdateFolderRequest::content));
  }
};

struct FolderKeyEntry {
  std::uint8_t key_rotation = 0;
  std::string folder_key;
  static auto json_record() {
    using namespace base::json;
    return record<FolderKeyEntry>("FolderKeyEntry", field("KeyRotation", &FolderKeyEntry::key_rotation),
                                  field("FolderKey", &FolderKeyEntry::folder_key));
  }
};

// PUT /kivo/v1/share/{share}/folder/{folder}/move: `ParentFolderID` is
// always written, null for the top of the vault.
struct MoveFolderRequest {
  std::optional<std::string> parent_folder_id;
  std::vector<FolderKeyEntry> folder_keys;
  static auto json_record() {
    using namespace base::json;
    using R = MoveFolderRequest;
    return record<R>("MoveFolderRequest", field("ParentFolderID", &R::parent_folder_id),
                     field("FolderKeys", &R::folder_keys));
  }
};

// DELETE /kivo/v1/share/{share}/folder
struct DeleteFoldersRequest {
  std::vector<std::string> folder_ids;
  static auto json_record() {
    using namespace base::json;
    return record<DeleteFoldersRequest>("DeleteFoldersRequest", field("FolderIDs", &DeleteFoldersRequest::folder_ids));
  }
};

}  // namespace kivo::api
