// Doubles for the tests of the login set-up and the event sync: a real
// `KivoClient` whose session sends through a scripted request loop (answers
// by path, every request recorded), over the in-memory file system and fixed
// local key of the key-chain tests, with in-memory per-user storages.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/testing/run.h"
#include "kivo-fs/file_system.h"
#include "kivo/cache.h"
#include "kivo/client.h"
#include "kivo/host/client_features.h"
#include "kivo/host/local_key_provider.h"
#include "kivo/host/storage.h"
#include "kivo/personal_access_token/token_key.h"
#include "kivo/testing/account/fakes.h"
#include "tavik/client/request.h"
#include "tavik/common/auth_layer.h"
#include "tavik/common/request_loop.h"
#include "tavik/sessions/session.h"
#include "tavik/transport/http/incoming.h"
#include "test_session_store.h"

namespace kivo::event_fakes {

// The key-chain doubles; the ones below have names of their own here, so
// they never meet other test files' doubles of the same name.
using namespace testing_support;

// Answers requests by their path ("core/v4/events/latest"); a path without
// an answer fails the request, as a dropped connection would.
class ScriptedLoop final : public tavik::RequestLoop {
 public:
  struct Answer {
    std::uint16_t status = 200;
    std::string body;
  };

  void answer(std::string path, std::uint16_t status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[std::move(path)] = Answer{status, std::move(body)};
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  // The path segments of each request, as the request holds them.
  std::vector<std::vector<std::string>> segments() {
    std::lock_guard lock(mu_);
    return segments_;
  }
  void clear_log() {
    std::lock_guard lock(mu_);
    paths_.clear();
    segments_.clear();
  }

  asio::awaitable<base::Result<tavik::HttpRes>> send(tavik::HttpReq req, tavik::Deadline) override {
    std::string path;
    for (std::size_t i = 0; i < req.segments.size(); ++i) path += (i ? "/" : "") + req.segments[i];
    Answer answer;
    {
      std::lock_guard lock(mu_);
      paths_.push_back(path);
      segments_.push_back(req.segments);
      auto it = answers_.find(path);
      if (it == answers_.end()) co_return base::fail("connection dropped for " + path);
      answer = it->second;
    }
    tavik::HttpRes res;
    res.status = answer.status;
    res.body = bytes(answer.body);
    co_return res;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> paths_;
  std::vector<std::vector<std::string>> segments_;
};

class MemoryCoreEventStorage final : public CoreEventStorage {
 public:
  std::optional<StoredCursor> cursor;
  std::optional<std::string> fail_get, fail_set;  // error texts
  std::int64_t now = 1'700'000'000;
  int writes = 0;

  asio::awaitable<base::Result<std::optional<StoredCursor>>> get_cursor() override {
    if (fail_get) co_return base::fail(*fail_get);
    co_return cursor;
  }
  asio::awaitable<base::Result<void>> set_cursor(std::string event_id) override {
    if (fail_set) co_return base::fail(*fail_set);
    ++writes;
    cursor = StoredCursor{std::move(event_id), now};
    co_return base::Result<void>{};
  }
};

class MemoryDataStorage final : public DataStorage {
 public:
  std::shared_ptr<MemoryCoreEventStorage> core_events = std::make_shared<MemoryCoreEventStorage>();
  asio::awaitable<std::shared_ptr<ShareKeyStorage>> get_share_key_storage() override { co_return nullptr; }
  asio::awaitable<std::shared_ptr<FolderKeyStorage>> get_folder_key_storage() override { co_return nullptr; }
  asio::awaitable<std::shared_ptr<CoreEventStorage>> get_core_event_storage() override { co_return core_events; }
  asio::awaitable<std::shared_ptr<OrganizationPolicyStorage>> get_organization_policy_storage() override {
    co_return nullptr;
  }
};

class EventFeatures final : public ClientFeatures {
 public:
  std::shared_ptr<MemoryFileSystem> files = std::make_shared<MemoryFileSystem>();
  std::shared_ptr<LocalKeyProvider> keys = std::make_shared<FixedKeyProvider>(local_key());
  std::shared_ptr<MemoryDataStorage> storage = std::make_shared<MemoryDataStorage>();
  std::optional<std::string> fail_provider, fail_storage;  // error texts
  int cleared = 0;

  asio::awaitable<base::Result<std::shared_ptr<LocalKeyProvider>>> local_key_provider() override {
    if (fail_provider) co_return base::fail(*fail_provider);
    co_return keys;
  }
  asio::awaitable<std::shared_ptr<fs::FileSystem>> file_system() override { co_return files; }
  asio::awaitable<std::shared_ptr<TelemetryStore>> telemetry_store() override { co_return nullptr; }
  asio::awaitable<base::Result<std::shared_ptr<DataStorage>>> data_storage() override {
    if (fail_storage) co_return base::fail(*fail_storage);
    co_return storage;
  }
  asio::awaitable<base::Result<void>> clear_local_data() override {
    ++cleared;
    co_return base::Result<void>{};
  }
};

// A local key provider that cannot give its key.
class BrokenKeyProvider final : public LocalKeyProvider {
 public:
  asio::awaitable<base::Result<LocalKey>> get_key() override {
    co_return base::fail(base::Error("no keyring").context("Error getting local key"));
  }
  asio::awaitable<base::Result<void>> remove_key() override { co_return base::Result<void>{}; }
};

// One logger per test process, on standard error without colour or place:
// the event sync at debug level, the telemetry warnings and what the user
// event handlers tell.
inline void install_event_test_logger() {
  static const bool installed = [] {
    base::log::Filter filter(std::nullopt);
    filter.add("kivo::core_events", base::log::Level::Debug);
    filter.add("kivo::telemetry", base::log::Level::Warn);
    filter.add("kivo::events", base::log::Level::Info);
    return base::log::install(filter, base::log::Format{false, false, false});
  }();
  (void)installed;
}

class KivoClientTest : public testing::Test, public base::testing::RuntimeFixture {
 public:
  void SetUp() override {
    rt_ = std::move(*base::Runtime::build(4, 4));
    reset();
  }
  // A new client over a fresh loop, features and session store.
  void reset() {
    store_ = std::make_shared<tavik::testing::TestSessionStore>();
    loop_ = std::make_shared<ScriptedLoop>();
    features_ = std::make_shared<EventFeatures>();
    store_->set(tavik::Auth::internal("u-1", "s-1", tavik::Tokens::access("acc", "ref")));
    auto ctx = std::make_shared<tavik::AuthContext>();
    ctx->loop = loop_;
    auto sessions = std::make_shared<tavik::SessionClient>();
    sessions->store = store_;
    sessions->auth = ctx;
    client_ = new_kivo_client(ApiClient{sessions}, features_, AccountType::User, tavik::own_sdk_version(), load_pat_key);
  }
  void TearDown() override { rt_->shutdown(); }
  std::string unsealed(std::string_view name, EncryptionTag tag = EncryptionTagKind::None) {
    auto it = features_->files->files.find(std::string(name));
    if (it == features_->files->files.end()) return "<absent>";
    auto plain = decrypt_symmetric(it->second, local_key().span(), tag);
    return plain ? std::string(plain->view()) : "<does not open>";
  }

  std::shared_ptr<tavik::testing::TestSessionStore> store_ = std::make_shared<tavik::testing::TestSessionStore>();
  std::shared_ptr<ScriptedLoop> loop_ = std::make_shared<ScriptedLoop>();
  std::shared_ptr<EventFeatures> features_ = std::make_shared<EventFeatures>();
  std::shared_ptr<KivoClient> client_;
};

}  // namespace kivo::event_fakes
