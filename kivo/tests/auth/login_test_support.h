// Pieces shared by the login tests: a scripted request loop under a real
// session, an event handler and a credential provider that record what the
// login did, and the sealing of fork payloads.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "base/testing/run.h"
#include "fake_service.h"
#include "kivo/host/auth_interfaces.h"
#include "tavik/common/auth_layer.h"
#include "tavik/sessions/session.h"
#include "test_session_store.h"

namespace kivo::auth::testing {

using tavik::HttpReq;
using tavik::HttpRes;

// Answers each request with a function of its path (and the request); an
// error is a send failure.
class ScriptLoop final : public tavik::RequestLoop {
 public:
  using Script = std::function<base::Result<HttpRes>(const std::string& path, const HttpReq& req)>;
  explicit ScriptLoop(Script script) : script_(std::move(script)) {}

  // The lock covers just the recording, so a script may itself call paths() without deadlocking.
  // State that a script keeps is not guarded by this mutex. A request is listed as, for example,
  // "GET tests/ping" before the script runs, so one that the script fails is listed too.
  boost::asio::awaitable<base::Result<HttpRes>> send(HttpReq req, tavik::Deadline) override {
    std::string path = tavik::testing::request_path(req);
    {
      std::lock_guard lock(mutex_);
      paths_.push_back(std::string(tavik::method_name(req.method)) + " " + path);
    }
    co_return script_(path, req);
  }
  // Returns a copy made under the lock, so a caller can read it while further requests are being
  // recorded.
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  Script script_;
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

inline base::Result<HttpRes> answer(std::uint16_t status, std::string body = R"({"Code":1000})") {
  return tavik::testing::json_answer(status, std::move(body));
}

// A session over the loop whose store already holds `auth`.
struct ScriptedSession {
  std::shared_ptr<ScriptLoop> loop;
  std::shared_ptr<tavik::testing::TestSessionStore> store = std::make_shared<tavik::testing::TestSessionStore>();
  std::shared_ptr<tavik::SessionClient> client = std::make_shared<tavik::SessionClient>();

  // The client is given the same store and loop objects that the struct exposes. A test can
  // therefore read from store what the code under test wrote, and from loop what it sent.
  ScriptedSession(ScriptLoop::Script script, tavik::Auth auth) : loop(std::make_shared<ScriptLoop>(std::move(script))) {
    store->set(std::move(auth));
    auto ctx = std::make_shared<tavik::AuthContext>();
    ctx->loop = loop;
    ctx->redirect_uri = "https://redirect.test/";
    client->store = store;
    client->auth = std::move(ctx);
  }
  tavik::Session session() const { return tavik::Session(client, tavik::SessionKey{}); }
};

// Records every event as one line; `fail_on` names an event that fails.
class RecordingHandler final : public AuthEventHandler {
 public:
  std::vector<std::string> events;
  std::string url;
  // Matched as a prefix, so "poll 2" hits "poll 2/5" but also "poll 20/30". While it is empty, no
  // event fails.
  std::string fail_on;
  std::function<void(const std::string& url)> on_url;

  boost::asio::awaitable<base::Result<void>> on_web_login_url(base::SecretString u) override {
    url = std::string(u.view());
    // The hook runs after url is set and before the event is recorded, so it also runs when
    // fail_on makes this event fail.
    if (on_url) on_url(url);
    co_return record("url");
  }
  boost::asio::awaitable<base::Result<void>> on_poll_attempt(std::uint32_t attempt, std::uint32_t max) override {
    co_return record("poll " + std::to_string(attempt) + "/" + std::to_string(max));
  }
  boost::asio::awaitable<base::Result<void>> on_web_login_success() override { co_return record("success"); }
  boost::asio::awaitable<base::Result<void>> on_info(std::string m) override { co_return record("info " + m); }
  boost::asio::awaitable<base::Result<void>> on_extra_password_required() override { co_return record("extra"); }
  boost::asio::awaitable<base::Result<void>> on_login_performed(std::string m) override {
    co_return record("performed " + m);
  }
  boost::asio::awaitable<base::Result<void>> on_warning(std::string m) override { co_return record("warning " + m); }
  boost::asio::awaitable<base::Result<void>> on_error(std::string m) override { co_return record("error " + m); }

 private:
  base::Result<void> record(std::string event) {
    // Decided before the push, because the event is moved from on the next line. The event is
    // recorded even when it fails, so a test can see which one stopped the login.
    bool fails = !fail_on.empty() && event.starts_with(fail_on);
    events.push_back(std::move(event));
    if (fails) return base::fail("handler refused");
    return {};
  }
};

// Hands out the given passwords in turn (then fails), counting the asks.
class ListedPasswords final : public CredentialProvider {
 public:
  explicit ListedPasswords(std::vector<std::string> list) : list_(std::move(list)) {}
  int asked = 0;
  boost::asio::awaitable<base::Result<base::SecretString>> get_extra_password() override {
    // Counted before the check, so an ask that fails counts too: with two passwords the third ask
    // leaves asked at 3 and returns the error, while the second reads index 1.
    ++asked;
    if (static_cast<std::size_t>(asked) > list_.size()) co_return base::fail("no more passwords");
    co_return base::SecretString(list_[static_cast<std::size_t>(asked - 1)]);
  }
  boost::asio::awaitable<base::Result<base::SecretString>> get_personal_access_token() override {
    co_return base::fail("not asked here");
  }

 private:
  std::vector<std::string> list_;
};

// 16-byte nonce || AES-256-GCM ciphertext || tag, as the browser side seals.
inline base::Bytes seal_fork_payload(std::span<const std::uint8_t> key, std::string_view plaintext) {
  base::Bytes nonce(16);
  RAND_bytes(nonce.data(), 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The cipher is chosen first without key or nonce, because GCM defaults to a 12-byte nonce and
  // the length has to be changed to 16 before the nonce is loaded by the second init. That init
  // reads 32 bytes from key.data() and does not see the span's size, so the caller must pass a key
  // of that length.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
  base::Bytes out = nonce;
  // Room for nonce, ciphertext and tag: a 5-byte plaintext gives 37 bytes, with the nonce at 0 to
  // 15, the ciphertext at 16 to 20 and the tag at 21 to 36.
  out.resize(16 + plaintext.size() + 16);
  int len = 0;
  EVP_EncryptUpdate(ctx, out.data() + 16, &len, reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                    static_cast<int>(plaintext.size()));
  int fin = 0;
  // GCM has no padding, so this adds no bytes, but the tag can be read only after it.
  EVP_EncryptFinal_ex(ctx, out.data() + 16 + len, &fin);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 16 + plaintext.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The fork key carried in a web-login URL's fragment.
inline base::Bytes fork_key_of(const std::string& url) {
  auto at = url.find("#payload=");
  if (at == std::string::npos) return {};
  // The offset 9 is the length of "#payload=". Decoding comes before the split, so colons that
  // were percent-encoded also separate parts.
  auto text = base::percent_decode(url.substr(at + 9));
  if (!text) return {};
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Runs one step past the last character so that the final part is stored without a closing
  // colon: "a:b:c:d" is cut at 1, 3, 5 and at its end, 7. Empty parts are kept and count towards
  // the four required below.
  for (std::size_t i = 0; i <= text->size(); ++i) {
    if (i == text->size() || (*text)[i] == ':') {
      parts.push_back(text->substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() != 4) return {};
  auto key = base::base64_decode(parts[2]);
  // A key that does not decode gives empty bytes, the same result as a missing fragment or a wrong
  // number of parts.
  return key ? *key : base::Bytes{};
}

}  // namespace kivo::auth::testing
