#include "base/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/os_error.h"

namespace base {
namespace {

class ReadFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(testing::TempDir()) / ("base_file_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "plain", std::ios::binary) << std::string("a\0b\n", 4);
    std::filesystem::create_symlink(dir_ / "plain", dir_ / "link");
    std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    std::filesystem::create_directory(dir_ / "folder");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

constexpr FileReadContext kContext{"Failed to open", "Failed to read"};

TEST_F(ReadFile, WholeFile) {
  struct Case {
    std::string_view name, file;
    FileLinks links;
    std::string_view want, want_error;  // want_error: the outer message
  };
  const Case cases[] = {
      {"plain", "plain", FileLinks::Follow, std::string_view("a\0b\n", 4), ""},
      {"link followed", "link", FileLinks::Follow, std::string_view("a\0b\n", 4), ""},
      {"link refused", "link", FileLinks::Refuse, "", "Failed to open"},
      {"missing", "missing", FileLinks::Follow, "", "Failed to open"},
      {"a directory cannot be read", "folder", FileLinks::Follow, "", "Failed to read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = read_whole_file(path(c.file), kContext, c.links);
    auto secret = read_secret_file(path(c.file), kContext, c.links);
    if (c.want_error.empty()) {
      ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
      ASSERT_TRUE(secret.has_value()) << secret.error().message();
      EXPECT_EQ(as_text(*bytes), c.want);
      EXPECT_EQ(secret->view(), c.want);
    } else {
      ASSERT_FALSE(bytes.has_value());
      ASSERT_FALSE(secret.has_value());
      EXPECT_EQ(bytes.error().message(), c.want_error);
      EXPECT_EQ(secret.error().message(), c.want_error);
      ASSERT_NE(bytes.error().cause(), nullptr);
      EXPECT_NE(bytes.error().cause()->payload<OsError>(), nullptr);
    }
  }
}

TEST_F(ReadFile, WithoutContextTheOsErrorItself) {
  auto bytes = read_whole_file(path("missing"));
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().cause(), nullptr);
  ASSERT_NE(bytes.error().payload<OsError>(), nullptr);
  EXPECT_EQ(bytes.error().payload<OsError>()->code, ENOENT);
}

TEST_F(ReadFile, IfPresent) {
  auto plain = read_file_if_present(path("plain"), kContext);
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(plain->has_value());
  EXPECT_EQ(as_text(**plain), std::string_view("a\0b\n", 4));
  for (std::string_view absent : {"missing", "dangling"}) {
    auto none = read_file_if_present(path(absent), kContext);
    ASSERT_TRUE(none.has_value()) << absent;
    EXPECT_FALSE(none->has_value()) << absent;
  }
  auto folder = read_file_if_present(path("folder"), kContext);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message(), "Failed to read");
}

}  // namespace
}  // namespace base
