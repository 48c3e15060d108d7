// Shared pieces of the database tests: a runtime, a temporary directory and
// a freshly migrated database in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/runtime.h"
#include "base/test_temp.h"
#include "base/testing/run.h"
#include "kivo-db/db.h"

namespace kivo::db::testing {

inline base::SecretBytes test_key(std::uint8_t seed = 1) {
  base::SecretBytes key(32);
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
  return key;
}

class DbTest : public ::testing::Test, public base::testing::RuntimeFixture {
 protected:
  void SetUp() override {
    rt_ = std::move(*base::Runtime::build(2));
    dir_ = base::make_test_temp_dir("kivo-db-test-");
  }
  void TearDown() override {
    rt_->shutdown();
    std::filesystem::remove_all(dir_);
  }


  DbPool open(std::uint8_t seed = 1) {
    auto pool = run(open_database(dir_, test_key(seed)));
    EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error().message());
    return std::move(*pool);
  }

  // Runs `f(Connection&)` on one checked-out connection.
  template <class F>
  auto with_connection(const DbPool& pool, F f) {
    return run([&]() -> boost::asio::awaitable<std::invoke_result_t<F, Connection&>> {
      auto conn = co_await get_db_connection(pool);
      EXPECT_TRUE(conn.has_value());
      co_return co_await run_on_connection(*conn, f);
    }());
  }

  std::string db_path() const { return dir_ + "/kivo-cli.db"; }
  // The database file made empty, as the opening makes it before its first
  // connection (the connections never make it): for a database built by hand.
  std::string empty_db_file() const {
    std::fclose(std::fopen(db_path().c_str(), "a"));
    return db_path();
  }

  std::string dir_;
};

}  // namespace kivo::db::testing
