// Shared pieces of the program's storage tests: a runtime, a temporary
// directory used as OSTREL_KIVO_SESSION_DIR, and environment changes that
// are undone after each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime.h"
#include "base/test_temp.h"
#include "base/testing/run.h"

namespace kivo::cli::testing {

// A derived fixture that overrides SetUp or TearDown must call these versions too, or the runtime,
// directory and saved environment are not handled.
class CliTest : public ::testing::Test, public base::testing::RuntimeFixture {
 protected:
  void SetUp() override {
    rt_ = std::move(*base::Runtime::build(2));
    base_ = base::make_test_temp_dir("kivo-cli-test-");
    set_env("OSTREL_KIVO_SESSION_DIR", base_);
    // Only the path is composed here; nothing in this fixture creates it.
    session_dir_ = base_ + "/.session";
  }
  void TearDown() override {
    // Comes first, so the runtime is shut down before the environment and directory change under
    // it.
    rt_->shutdown();
    for (auto& [name, old] : saved_env_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // The error_code overload keeps a failed removal from throwing out of teardown.
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  void set_env(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change to a name records its old value: setting X from "a" to "b" to "c"
    // still restores "a".
    if (!saved_env_.contains(name)) {
      const char* old = ::getenv(name.c_str());
      saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  // The temporary stream closes at the end of the statement, so the content is flushed before
  // returning.
  void put(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }
  // A file of secrets, as the program keeps one: the user's alone (0600).
  void put_secret(const std::string& path, const std::string& content) {
    put(path, content);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string base_;
  std::string session_dir_;
  // nullopt marks a variable that was unset, as distinct from one set to an empty string.
  std::map<std::string, std::optional<std::string>> saved_env_;
};

}  // namespace kivo::cli::testing
