#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/os_error.h"
#include "base/unique_fd.h"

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

using Fd = base::UniqueFd;

std::string content_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file of the program's own is used only when it is a regular file of the
// user's: whatever else stands at its name is refused without being waited
// on, emptied or written, another user's first of all.
TEST_F(ReadFile, OwnFilesAreRegularFilesOfTheUser) {
  constexpr uid_t kOther = 65534;
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path("socket").c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  if (root) {
    std::ofstream(dir_ / "theirs") << "theirs";
    ASSERT_EQ(::chown(path("theirs").c_str(), kOther, kOther), 0);
    ASSERT_EQ(::mkfifo(path("their-fifo").c_str(), 0666), 0);
    ASSERT_EQ(::chown(path("their-fifo").c_str(), kOther, kOther), 0);
    ASSERT_EQ(::symlink("plain", path("their-link").c_str()), 0);
    ASSERT_EQ(::lchown(path("their-link").c_str(), kOther, kOther), 0);
  }
  using Kind = OwnFileRefusal::Kind;
  struct Case {
    const char* name;
    int flags;
    bool needs_root;
    std::optional<Kind> refused;  // nothing: opened
    std::string want;             // the message when refused or failed
  };
  const Case cases[] = {
      {"plain", O_RDONLY, false, std::nullopt, ""},
      {"missing", O_RDONLY, false, std::nullopt, os_error(ENOENT).message()},
      {"link", O_RDWR | O_CREAT, false, Kind::Link, os_error(ELOOP).message()},
      {"dangling", O_WRONLY | O_CREAT | O_TRUNC, false, Kind::Link, os_error(ELOOP).message()},
      {"fifo", O_RDONLY, false, Kind::NotRegular, path("fifo") + " is not a regular file"},
      {"fifo", O_WRONLY | O_CREAT | O_TRUNC, false, Kind::NotRegular, path("fifo") + " is not a regular file"},
      {"socket", O_RDWR | O_CREAT, false, Kind::NotRegular, path("socket") + " is not a regular file"},
      {"folder", O_RDONLY, false, Kind::NotRegular, path("folder") + " is not a regular file"},
      {"theirs", O_WRONLY | O_CREAT | O_TRUNC, true, Kind::Foreign, path("theirs") + " belongs to another user"},
      {"their-fifo", O_RDWR | O_CREAT, true, Kind::Foreign, path("their-fifo") + " belongs to another user"},
      {"their-link", O_RDONLY, true, Kind::Foreign, path("their-link") + " belongs to another user"},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
    auto fd = open_own_file_at(AT_FDCWD, path(c.name), c.flags, 0600, path(c.name));
    Fd closing(fd ? *fd : -1);
    if (c.want.empty()) {
      ASSERT_TRUE(fd.has_value()) << fd.error().message();
      // What is given back blocks.
      EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
      continue;
    }
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error().message(), c.want);
    const auto* refusal = fd.error().payload<OwnFileRefusal>();
    ASSERT_EQ(refusal != nullptr, c.refused.has_value());
    if (refusal != nullptr) {
      EXPECT_EQ(refusal->kind, *c.refused);
    }
  }
  // Nothing was made, emptied or replaced.
  EXPECT_EQ(content_of(dir_ / "plain"), std::string("a\0b\n", 4));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
  EXPECT_TRUE(std::filesystem::is_fifo(dir_ / "fifo"));
  if (root) {
    EXPECT_EQ(content_of(dir_ / "theirs"), "theirs");
  }
}

TEST_F(ReadFile, AnOwnFileIsMadeOwnerOnlyAndEmptiedOnlyWhenAsked) {
  const mode_t previous = ::umask(0);
  auto made = open_own_file_at(AT_FDCWD, path("new"), O_WRONLY | O_CREAT, 0600, "new");
  ::umask(previous);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  ::close(*made);
  EXPECT_EQ(std::filesystem::status(dir_ / "new").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto kept = open_own_file_at(AT_FDCWD, path("plain"), O_WRONLY | O_CREAT, 0600, "plain");
  ASSERT_TRUE(kept.has_value());
  ::close(*kept);
  EXPECT_EQ(content_of(dir_ / "plain"), std::string("a\0b\n", 4));
  auto emptied = open_own_file_at(AT_FDCWD, path("plain"), O_WRONLY | O_TRUNC, 0, "plain");
  ASSERT_TRUE(emptied.has_value());
  ::close(*emptied);
  EXPECT_EQ(content_of(dir_ / "plain"), "");
}

// The directory held for a path is the one given for it from then on, even
// once the path names another directory (or a link to one).
TEST_F(ReadFile, AHeldDirectoryStaysTheOneGiven) {
  const std::string session = path("session"), elsewhere = path("elsewhere");
  std::filesystem::create_directory(session);
  std::filesystem::create_directory(elsewhere);
  auto checked = open_owned_dir(session, "Error opening session directory");
  ASSERT_TRUE(checked.has_value()) << checked.error().message();
  hold_owned_dir(session + "/", *checked);
  std::filesystem::rename(session, path("moved"));
  std::filesystem::create_directory_symlink(elsewhere, session);

  auto again = open_owned_dir(session, "Error opening session directory");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  Fd closing(*again);
  EXPECT_NE(*again, *checked);
  auto made = open_own_file_at(*again, "file", O_WRONLY | O_CREAT, 0600, "file");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  ::close(*made);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "moved" / "file"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  // Another path is not held.
  EXPECT_EQ(held_owned_dir(elsewhere), -1);
}

}  // namespace
}  // namespace base
