#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/json.h"
#include "base/testing/run.h"
#include "tavik/common/sender/cookie_sender.h"
#include "tavik/cookie_store/persister.h"
#include "tavik/cookie_store/set_cookie.h"
#include "tavik/cookie_store/shared_cookie_store.h"
#include "tavik/transport/http/req.h"

namespace tavik {
namespace {

namespace json = base::json;

constexpr std::int64_t kNow = 1700000000;

Url url(std::string_view text) { return parse_url(text).value(); }

StoredCookie stored(std::string name, std::string value, CookieExpiration e,
                    std::string origin = "https://h.example.test/p?q=1") {
  return StoredCookie{std::move(name), std::move(value), false, false, url(origin), std::nullopt, std::nullopt, e};
}

// Keeps snapshots the way the program's session store does: sorted, and
// written (here: serialized into `file`) only when they differ enough.
class JsonPersister final : public CookiePersister {
 public:
  std::vector<StoredCookie> load_cookies() override {
    std::lock_guard lock(mutex_);
    if (file_.empty()) return {};
    return json::from_json<std::vector<StoredCookie>>(file_).value();
  }
  void store_cookies(std::vector<StoredCookie> snapshot) override {
    sort_cookie_snapshot(snapshot);
    std::lock_guard lock(mutex_);
    ++calls_;
    if (cookie_snapshots_differ(last_, snapshot, unix_now_seconds_)) {
      last_ = snapshot;
      file_ = json::to_json(snapshot);
      ++writes_;
    }
  }
  std::string file() {
    std::lock_guard lock(mutex_);
    return file_;
  }
  void set_file(std::string f) {
    std::lock_guard lock(mutex_);
    file_ = std::move(f);
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  std::int64_t unix_now_seconds_ = kNow;

 private:
  std::mutex mutex_;
  std::string file_;
  std::vector<StoredCookie> last_;
  int calls_ = 0;
  int writes_ = 0;
};

// ---------------------------------------------------------------------------
// The stored form

TEST(StoredCookieJson, WritesKeysInOrder) {
  StoredCookie c{"n", "v\"q", true, false, url("https://h.example.test/a?x=1"), "example.test", std::nullopt,
                 CookieExpiration::at(1700000100)};
  EXPECT_EQ(json::to_json(c),
            R"({"name":"n","value":"v\"q","secure":true,"http_only":false,"origin_url":"https://h.example.test/a?x=1",)"
            R"("domain_attribute":"example.test","path_attribute":null,"expiration":{"at_utc":1700000100}})");
  c.expiration = CookieExpiration::session_end();
  EXPECT_TRUE(json::to_json(c).ends_with(R"("expiration":"session_end"})"));
  EXPECT_EQ(json::to_json(std::vector<StoredCookie>{}), "[]");
}

struct StoredReadCase {
  std::string_view name;
  std::string_view input;
  std::string_view want_json;  // empty: fails
  std::string_view want_error;
};

void PrintTo(const StoredReadCase& c, std::ostream* os) { *os << c.name; }

class StoredCookieRead : public ::testing::TestWithParam<StoredReadCase> {};

TEST_P(StoredCookieRead, Reads) {
  const StoredReadCase& c = GetParam();
  auto got = json::from_json<StoredCookie>(c.input);
  if (c.want_json.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(json::read_error_text(got.error()), c.want_error);
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(json::to_json(*got), c.want_json);
  }
}

constexpr std::string_view kCanonical =
    R"({"name":"n","value":"v","secure":false,"http_only":true,"origin_url":"https://h/","domain_attribute":null,)"
    R"("path_attribute":null,"expiration":"session_end"})";

INSTANTIATE_TEST_SUITE_P(
    All, StoredCookieRead,
    ::testing::Values(
        StoredReadCase{"Canonical", kCanonical, kCanonical, ""},
        StoredReadCase{"AnyOrderUnknownKeysMissingOptionals",
                       R"({"expiration":"session_end","extra":[1],"origin_url":"https://h/","http_only":true,)"
                       R"("secure":false,"value":"v","name":"n"})",
                       kCanonical, ""},
        StoredReadCase{"UnitVariantAsObject",
                       R"({"name":"n","value":"v","secure":false,"http_only":true,"origin_url":"https://h/",)"
                       R"("expiration":{"session_end":null}})",
                       kCanonical, ""},
        StoredReadCase{"ArrayForm", R"(["n","v",false,true,"https://h/",null,null,"session_end"])", kCanonical, ""},
        StoredReadCase{"ShortArray", R"(["n","v",false,true,"https://h/",null,null])", "",
                       "invalid length 7, expected struct StoredCookie with 8 elements"},
        StoredReadCase{"LongArray", R"(["n","v",false,true,"https://h/",null,null,"session_end",1])", "",
                       "trailing characters"},
        StoredReadCase{"MissingName",
                       R"({"value":"v","secure":false,"http_only":true,"origin_url":"https://h/","expiration":"session_end"})",
                       "", "missing field `name`"},
        StoredReadCase{"DuplicateName",
                       R"({"name":"a","name":"b","value":"v","secure":false,"http_only":true,"origin_url":"https://h/",)"
                       R"("expiration":"session_end"})",
                       "", "duplicate field `name`"},
        StoredReadCase{"BareAtUtc",
                       R"({"name":"n","value":"v","secure":false,"http_only":true,"origin_url":"https://h/",)"
                       R"("expiration":"at_utc"})",
                       "", "invalid type: unit variant, expected newtype variant"},
        StoredReadCase{"FractionalExpiry",
                       R"({"name":"n","value":"v","secure":false,"http_only":true,"origin_url":"https://h/",)"
                       R"("expiration":{"at_utc":1.5}})",
                       "", "invalid type: floating point `1.5`, expected i64"},
        StoredReadCase{"OtherVariant",
                       R"({"name":"n","value":"v","secure":false,"http_only":true,"origin_url":"https://h/",)"
                       R"("expiration":"never"})",
                       "", "unknown variant `never`, expected `at_utc` or `session_end`"},
        StoredReadCase{"BadUrl",
                       R"({"name":"n","value":"v","secure":false,"http_only":true,"origin_url":"not a url",)"
                       R"("expiration":"session_end"})",
                       "", "invalid URL"},
        StoredReadCase{"NotAnObject", "5", "", "invalid type: integer `5`, expected struct StoredCookie"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Reloading

TEST(HydrateCookieStore, DropsSessionExpiredAndInvalidCookies) {
  std::vector<StoredCookie> list = {
      stored("session", "1", CookieExpiration::session_end()),
      stored("old", "1", CookieExpiration::at(kNow)),
      stored("ftp", "1", CookieExpiration::at(kNow + 100), "ftp://h.example.test/"),
      stored("dup", "first", CookieExpiration::at(kNow + 100)),
      stored("keep", "1", CookieExpiration::at(kNow + 100)),
      stored("dup", "second", CookieExpiration::at(kNow + 200)),
  };
  JsonPersister persister;
  persister.set_file(json::to_json(list));
  CookieJar jar = hydrate_cookie_store(persister, kNow);
  std::vector<std::string> got;
  for (const auto& [key, c] : jar) got.push_back(c.cookie.name + "=" + c.cookie.value);
  EXPECT_EQ(got, (std::vector<std::string>{"dup=second", "keep=1"}));
}

// ---------------------------------------------------------------------------
// The change test

TEST(CookieSnapshotsDiffer, WritesOnlyRealChanges) {
  auto at = [](std::int64_t ahead) { return stored("a", "1", CookieExpiration::at(kNow + ahead)); };
  struct Case {
    std::string_view name;
    std::vector<StoredCookie> previous, next;
    bool differ;
  };
  StoredCookie other_origin = at(100);
  other_origin.origin_url = url("https://elsewhere.example.test/");
  StoredCookie other_value = at(100);
  other_value.value = "2";
  StoredCookie with_domain = at(100);
  with_domain.domain_attribute = "";
  const Case cases[] = {
      {"BothEmpty", {}, {}, false},
      {"Unchanged", {at(100)}, {at(100)}, false},
      {"ExpiryMovedLittle", {at(100)}, {at(150)}, false},
      {"ExpiryMovedEarlier", {at(100)}, {at(50)}, false},
      {"ExpiryMoreThanDoubled", {at(100)}, {at(250)}, true},
      {"OnlyOriginDiffers", {at(100)}, {other_origin}, false},
      {"ValueDiffers", {at(100)}, {other_value}, true},
      {"AbsentVersusEmptyDomain", {at(100)}, {with_domain}, true},
      {"Length", {at(100)}, {}, true},
      {"SessionEndVersusTime", {stored("a", "1", CookieExpiration::session_end())}, {at(100)}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(cookie_snapshots_differ(c.previous, c.next, kNow), c.differ) << c.name;
}

// ---------------------------------------------------------------------------
// The shared store

struct StoreFixture : ::testing::Test {
  std::shared_ptr<JsonPersister> persister = std::make_shared<JsonPersister>();
  std::atomic<std::int64_t> now{kNow};
  std::shared_ptr<SharedCookieStore> store =
      SharedCookieStore::hydrate(persister, [this] { return now.load(); });

  // The Set-Cookie values left in the answer.
  std::vector<std::string> respond(std::vector<std::string> set_cookies,
                                   std::string_view from = "https://api.example.test/api/x") {
    std::vector<Header> headers = {{"content-type", "application/json"}};
    for (auto& v : set_cookies) headers.push_back({"Set-Cookie", std::move(v)});
    headers.push_back({"x-after", "1"});
    store_response_cookies(*store, url(from), headers);
    std::vector<std::string> left;
    EXPECT_EQ(headers[0].name, "content-type");
    EXPECT_EQ(headers[1].name, "x-after");
    for (const Header& h : headers) {
      if (h.name == "set-cookie") left.push_back(h.value);
    }
    return left;
  }
  std::vector<std::string> jar_pairs() {
    std::vector<std::string> out;
    for (const auto& [key, c] : *store->jar()) out.push_back(c.cookie.name + "=" + c.cookie.value);
    return out;
  }
};

TEST_F(StoreFixture, AcceptsRefusesAndPassesThrough) {
  auto left = respond({"a=1; Max-Age=100", "a=2; Max-Age=100", "x=1; Domain=example.org",
                       "bad=\xc3\xa9", "noequals", "b=1"});
  EXPECT_EQ(left, (std::vector<std::string>{"bad=\xc3\xa9", "noequals"}));
  EXPECT_EQ(jar_pairs(), (std::vector<std::string>{"a=2", "b=1"}));
  EXPECT_EQ(persister->calls(), 1);
  // The snapshot holds the persistent cookie only.
  auto reread = json::from_json<std::vector<StoredCookie>>(persister->file());
  ASSERT_TRUE(reread.has_value());
  ASSERT_EQ(reread->size(), 1u);
  EXPECT_EQ((*reread)[0].name, "a");
}

TEST_F(StoreFixture, UnchangedJarIsNotPersisted) {
  respond({"a=1; Max-Age=100"});
  EXPECT_EQ(persister->calls(), 1);
  respond({"a=1; Max-Age=100"});
  EXPECT_EQ(persister->calls(), 1);
  // No Set-Cookie at all: no pruning either, even with an expired cookie.
  now = kNow + 200;
  respond({});
  EXPECT_EQ(jar_pairs(), std::vector<std::string>{"a=1"});
  EXPECT_EQ(persister->calls(), 1);
  // An identical cookie while another one expired: the pruning is a change.
  respond({"b=1"});
  EXPECT_EQ(jar_pairs(), std::vector<std::string>{"b=1"});
  EXPECT_EQ(persister->calls(), 2);
}

TEST_F(StoreFixture, ReplaceJarCookies) {
  replace_jar_cookies(*store, {});
  EXPECT_EQ(persister->calls(), 0);
  respond({"a=1; Max-Age=100"});
  replace_jar_cookies(*store, {});
  EXPECT_TRUE(store->jar()->empty());
  EXPECT_EQ(persister->calls(), 2);
  EXPECT_EQ(persister->file(), "[]");
}

TEST_F(StoreFixture, InjectsCookiesAndRelaysSessionId) {
  respond({"SESSION-ID=root; Path=/", "session-id=api; Path=/api", "theme=dark; Path=/"},
          "https://api.example.test/api/x");
  struct Case {
    std::string_view name;
    std::string_view request_url;
    std::vector<Header> headers;
    std::vector<Header> want;
  };
  const Case cases[] = {
      {"LongestPathRelayed",
       "https://api.example.test/api/x",
       {},
       {{"x-qz-session-id", "api"}, {"cookie", "session-id=api; SESSION-ID=root; theme=dark"}}},
      {"CallerHeaderReplaced",
       "https://api.example.test/other",
       {{"X-Qz-Session-Id", "mine"}, {"cookie", "theme=light; mine=1"}},
       {{"x-qz-session-id", "root"}, {"cookie", "SESSION-ID=root; theme=dark; mine=1"}}},
      {"NothingForOtherHosts",
       "https://other.example.test/api/x",
       {{"x-qz-session-id", "mine"}},
       {{"x-qz-session-id", "mine"}}},
  };
  for (const Case& c : cases) {
    HttpReq req = new_request(Method::Get, "/");
    req.headers = c.headers;
    req = inject_jar_cookies(*store, url(c.request_url), std::move(req));
    EXPECT_EQ(req.headers, c.want) << c.name;
  }
}

TEST_F(StoreFixture, ConcurrentResponsesKeepEveryCookie) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      for (int j = 0; j < 20; ++j) respond({fmt::format("c{}_{}=1; Max-Age=1000", i, j)});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store->jar()->size(), 160u);
  // Whatever interleaving happened, the last stored snapshot is complete.
  auto stored_list = json::from_json<std::vector<StoredCookie>>(persister->file());
  ASSERT_TRUE(stored_list.has_value());
  EXPECT_EQ(stored_list->size(), 160u);
}

TEST_F(StoreFixture, CookiesSurviveARestart) {
  respond({"keep=1; Max-Age=1000", "gone=1", "sid=abc; Max-Age=1000; Domain=example.test; Secure; HttpOnly"});
  auto reloaded = SharedCookieStore::hydrate(persister, [] { return kNow + 10; });
  std::vector<std::string> got;
  for (const auto& [key, c] : *reloaded->jar()) {
    got.push_back(c.cookie.name + "=" + c.cookie.value + (c.cookie.secure ? " secure" : "") +
                  (c.domain.kind == CookieDomain::Kind::Suffix ? " " + c.domain.text : ""));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"keep=1", "sid=abc secure example.test"}));
  EXPECT_EQ(*reloaded->jar(), [&] {
    CookieJar want = *store->jar();
    std::erase_if(want, [](const auto& e) { return e.second.cookie.expiration.is_session_end(); });
    return want;
  }());
}

TEST_F(StoreFixture, CookieSenderOfTheSendLoop) {
  JarCookieSender sender(store);
  HttpRes res;
  res.status = 200;
  res.headers = {{"set-cookie", "Session-Id=abc; Path=/; Max-Age=100"}, {"x-other", "1"}};
  base::testing::run_void(sender.store_response_cookies(url("https://api.example.test/api"), res), 1);
  EXPECT_EQ(jar_pairs(), std::vector<std::string>{"Session-Id=abc"});
  HttpReq req = sender.inject_jar_cookies(url("https://api.example.test/api/x"), new_request(Method::Get, "/"));
  EXPECT_EQ(req.headers, (std::vector<Header>{{"x-qz-session-id", "abc"}, {"cookie", "Session-Id=abc"}}));
}

// A persister whose first call waits until it is released.
class GatedPersister final : public CookiePersister {
 public:
  std::vector<StoredCookie> load_cookies() override { return {}; }
  void store_cookies(std::vector<StoredCookie>) override {
    std::unique_lock lock(mutex_);
    ++calls_;
    entered_.notify_all();
    if (calls_ == 1) released_.wait(lock, [this] { return open_; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    entered_.wait(lock, [this] { return calls_ >= 1; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    released_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable entered_, released_;
  int calls_ = 0;
  bool open_ = false;
};

TEST(PersistCookies, RequestsDuringACycleGiveOneMoreStore) {
  auto persister = std::make_shared<GatedPersister>();
  SharedCookieStore store(CookieJar{}, persister, [] { return kNow; });
  std::thread owner([&] { store.persist_cookies(kNow); });
  persister->wait_entered();
  for (int i = 0; i < 10; ++i) store.persist_cookies(kNow);  // each returns at once
  persister->release();
  owner.join();
  EXPECT_EQ(persister->calls(), 2);
  store.persist_cookies(kNow);  // a new cycle
  EXPECT_EQ(persister->calls(), 3);
}

}  // namespace
}  // namespace tavik
