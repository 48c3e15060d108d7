// Doubles for the folder tests: folder records sealed with the library's own
// cipher and codec (the tests check the walking and the opening, not the
// sealing), a sender that tells methods apart, and a client holding share s1
// (a vault share) and s3 (a folder share of folder "root"), whose share keys
// are stored: 'a' at rotation 0 and 'b' at rotation 1.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error_text.h"
#include "base/log.h"
#include "base/testing/run.h"
#include "kivo/api/folder.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/testing/item/fakes.h"
#include "ostrel/kivo_types/content.h"

namespace kivo::testing_support {

// GET answers by path (with "?Page=N" or "?Since=T"); other methods by
// "METHOD path".
class MethodSender final : public ScriptedSender {
 public:
  std::string route(const SentRequest& r) const override {
    std::string out = r.method == tavik::Method::Get ? "" : std::string(tavik::method_name(r.method)) + " ";
    out += r.path;
    for (const auto& [k, v] : r.query) {
      if (k == "Page" || k == "Since") out += "?" + k + "=" + v;
    }
    return out;
  }
  std::vector<SentRequest> requests() const {
    std::lock_guard lock(mu);
    return sent;
  }
};

inline std::string seal(std::string_view plain, const std::string& key, EncryptionTagKind tag) {
  auto sealed = encrypt_symmetric(bytes(plain), bytes(key), tag);
  return base::base64_encode(*sealed);
}

// A folder whose key `folder_key` is sealed under `wrapping_key` and whose
// content holds `name`.
inline api::FolderResponse folder_record(std::string id, std::optional<std::string> parent, std::uint8_t rotation,
                                         const std::string& wrapping_key, const std::string& folder_key,
                                         std::string name) {
  api::FolderResponse f;
  f.vault_id = "v-s1";
  f.folder_id = std::move(id);
  f.parent_folder_id = std::move(parent);
  f.key_rotation = rotation;
  f.folder_key = seal(folder_key, wrapping_key, EncryptionTagKind::FolderKey);
  f.content_format_version = 1;
  auto content = ostrel::kivo_types::encode_folder_content({std::move(name)});
  f.content = seal(content->view(), folder_key, EncryptionTagKind::FolderContent);
  return f;
}

inline std::string folders_page(const std::vector<api::FolderResponse>& folders,
                                std::optional<std::string> token = std::nullopt) {
  api::ListFoldersResponse page;
  page.folders.folders = folders;
  page.folders.last_token = std::move(token);
  return base::json::to_json(page);
}

inline std::string folder_answer(const api::FolderResponse& f) {
  api::GetFolderResponse answer;
  answer.folder = f;
  return base::json::to_json(answer);
}

inline void install_folder_test_logger() {
  static const bool installed = [] {
    base::log::Filter filter(std::nullopt);
    filter.add("kivo::folder", base::log::Level::Trace);
    filter.add("kivo::item", base::log::Level::Trace);
    return base::log::install(filter, base::log::Format{false, false, false});
  }();
  (void)installed;
}

class FolderTest : public testing::Test, public base::testing::RuntimeFixture {
 public:
  void SetUp() override {
    install_folder_test_logger();
    rt_ = std::move(*base::Runtime::build(4, 4));
    features_ = std::make_shared<ShareFeatures>();
    sender_ = std::make_shared<MethodSender>();
    client_ = scripted_client(features_, sender_);
    const std::string folder_share =
        R"({"ShareID":"s3","AddressID":"a1","VaultID":"v-s1","TargetType":3,"TargetID":"root","Owner":true,)"
        R"("Permission":1,"ShareRoleID":"1","CreateTime":1})";
    sender_->answers["kivo/v1/share"] = {200, shares_body({share_json("s1", 1), folder_share})};
    for (const char* share : {"s1", "s3"}) {
      features_->storage->share_keys->rows[share][0] = key32('a');
      features_->storage->share_keys->rows[share][1] = key32('b');
    }
  }
  void TearDown() override { rt_->shutdown(); }

  MemoryFolderKeyStorage& folder_keys() { return *features_->storage->folder_keys; }
  std::optional<std::string> stored_folder_key(const std::string& share, const std::string& folder, int rotation) {
    auto it = folder_keys().rows.find({share, folder});
    if (it == folder_keys().rows.end() || !it->second.contains(rotation)) return std::nullopt;
    return it->second.at(rotation);
  }
  void list(const std::string& share, const std::vector<api::FolderResponse>& folders) {
    sender_->answers["kivo/v1/share/" + share + "/folder"] = {200, folders_page(folders)};
  }

  std::shared_ptr<ShareFeatures> features_;
  std::shared_ptr<MethodSender> sender_;
  KivoClient client_;
};

}  // namespace kivo::testing_support
