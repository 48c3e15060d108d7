// The session operations of a real client over its session store (no
// request is sent: the store alone decides).
#include "tavik/client/client_sessions.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "base/testing/run.h"
#include "test_session_store.h"

namespace tavik {
namespace {

using base::testing::run;
using testing::TestSessionStore;

const Auth kAnonymous = Auth::anonymous("s-anon", Tokens::access("a1", "r1"));
const Auth kInternal = Auth::internal("u-1", "s-user", Tokens::access("a2", "r2"));
const Auth kExternal = Auth::external("u-2", "s-ext");

struct ClientFixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<TestSessionStore> store = std::make_shared<TestSessionStore>();

  Client client(bool with_store = true) {
    BaseBuilder builder(Env::custom(std::make_shared<StaticServersEnv>(std::vector<Server>{})),
                        *parse_app_version("linux-kivo@2.8.1"), "ua", io.get_executor());
    builder.secure_random(os_secure_random());
    if (with_store) builder.session_store(store);
    return *build_client(std::move(builder));
  }
};

SessionCredentials credentials(std::optional<std::string> user_id) {
  return SessionCredentials{"s-new", std::move(user_id), TokenText("acc"), TokenText("ref"), Scopes{"full"}};
}

struct StoredCase {
  const char* name;
  Auth stored;
  bool new_session_ok;        // new_session over it
  bool with_credentials_ok;   // new_session_with_credentials over it
};

const StoredCase kStoredCases[] = {
    {"empty", Auth::none(), true, true},
    {"anonymous", kAnonymous, true, false},
    {"internal", kInternal, false, false},
    {"external", kExternal, false, false},
};

TEST_F(ClientFixture, WhatTheStoredSessionAllows) {
  for (const StoredCase& c : kStoredCases) {
    SCOPED_TRACE(c.name);
    store->set(c.stored);
    Client cl = client();

    auto fresh = run(new_session(cl, SessionKey{}));
    EXPECT_EQ(fresh.has_value(), c.new_session_ok);
    if (!fresh) {
      EXPECT_EQ(fresh.error().message(), session_already_exists_error().message());
    }

    auto got = run(get_session(cl, SessionKey{}));
    EXPECT_EQ(got.has_value(), !c.stored.is_none());

    auto with = run(new_session_with_credentials(cl, SessionKey{}, credentials("u-9")));
    EXPECT_EQ(with.has_value(), c.with_credentials_ok);
    if (!with) {
      EXPECT_EQ(with.error().message(), session_already_exists_error().message());
      EXPECT_EQ(store->current(), c.stored);  // the store is unchanged
    }
  }
}

TEST_F(ClientFixture, CredentialsMakeAUserOrAnUnauthenticatedSession) {
  struct Case {
    std::optional<std::string> user_id;
    Auth expected;
  };
  const Case cases[] = {
      {"u-9", Auth::internal("u-9", "s-new", Tokens::access("acc", "ref", Scopes{"full"}))},
      {std::nullopt, Auth::anonymous("s-new", Tokens::access("acc", "ref", Scopes{"full"}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.debug());
    store->set(Auth::none());
    auto session = run(new_session_with_credentials(client(), SessionKey{}, credentials(c.user_id)));
    ASSERT_TRUE(session.has_value()) << session.error().message();
    EXPECT_EQ(store->current(), c.expected);
    EXPECT_EQ(run(session->read_session_auth()), c.expected);
  }
}

TEST_F(ClientFixture, WithoutASessionStore) {
  Client cl = client(false);
  EXPECT_FALSE(run(get_session(cl, SessionKey{})).has_value());
  auto fresh = run(new_session(cl, SessionKey{}));
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(api_error_kind(fresh.error()), ErrorKind::Storage);
  auto with = run(new_session_with_credentials(cl, SessionKey{}, credentials(std::nullopt)));
  ASSERT_FALSE(with.has_value());
  EXPECT_EQ(api_error_kind(with.error()), ErrorKind::Storage);
}

}  // namespace
}  // namespace tavik
