#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/error_text.h"
#include "base/os_error.h"
#include "base/own_file.h"
#include "base/proc_fd.h"
#include "base/session_dir.h"
#include "base/temp_name.h"
#include "base/testing/file_tree.h"
#include "base/unique_fd.h"

namespace base {
namespace {

class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) / ("base_file_" + std::to_string(::getpid()));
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

using Fd = base::UniqueFd;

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

void make_socket(const std::string& at) {
  Fd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", at.c_str());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
}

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
  make_socket(path("socket"));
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
    if (c.want.empty()) {
      ASSERT_TRUE(fd.has_value()) << fd.error().message();
      // What is given back blocks.
      EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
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
  made->reset();
  EXPECT_EQ(std::filesystem::status(dir_ / "new").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto kept = open_own_file_at(AT_FDCWD, path("plain"), O_WRONLY | O_CREAT, 0600, "plain");
  ASSERT_TRUE(kept.has_value());
  kept->reset();
  EXPECT_EQ(content_of(dir_ / "plain"), std::string("a\0b\n", 4));
  auto emptied = open_own_file_at(AT_FDCWD, path("plain"), O_WRONLY | O_TRUNC, 0, "plain");
  ASSERT_TRUE(emptied.has_value());
  emptied->reset();
  EXPECT_EQ(content_of(dir_ / "plain"), "");
}

// A temporary file is always a new one: whatever stands at a name it would
// take (a file, a link to one, a directory) is passed over untouched, for
// the next name; when every name tried is taken, it says so.
TEST_F(ReadFile, ATemporaryFileIsMadeNewPastTakenNames) {
  const std::vector<std::string> names = {"plain", "link", "dangling", "folder", "free"};
  std::size_t next = 0;
  auto made = create_temp_file_at(AT_FDCWD, [&] { return path(names.at(next++)); });
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(made->name, path("free"));
  ASSERT_EQ(::write(made->fd.get(), "new", 3), 3);
  EXPECT_EQ(content_of(dir_ / "free"), "new");
  EXPECT_EQ(content_of(dir_ / "plain"), std::string("a\0b\n", 4));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));

  int tries = 0;
  auto none = create_temp_file_at(AT_FDCWD, [&] {
    ++tries;
    return path("plain");
  });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(tries, kTempNameTries);
  EXPECT_EQ(format_with_causes(none.error()),
            "No free temporary name after 100 tries (the last: " + path("plain") + "): " + os_error(EEXIST).message());
  EXPECT_EQ(content_of(dir_ / "plain"), std::string("a\0b\n", 4));
}

// The seam of the tests that change what stands at a name between the look
// at it and its opening: run once, right before the next `openat` of that
// name, as another process could act at that moment.
std::function<void(const char*)>& before_openat() {
  static std::function<void(const char*)> hook;
  return hook;
}

// A file of the program's own that another name reaches too (a file of the
// user's elsewhere, linked in at its name), where the caller asked for that
// to be refused: refused whether the link is there at the look or made
// before the open, before anything is emptied or written, and the file
// keeps its bytes and mode. A file with one name is still opened, and a
// caller that did not ask (a lock file) still opens the linked file.
TEST_F(ReadFile, OtherNamesAreRefusedWhereAsked) {
  namespace fs = std::filesystem;
  const std::string outside = path("outside"), record = path("record");
  const std::string kBytes("her notes\0\n", 11);
  struct Case {
    const char* name;
    int flags;
    OtherLinks other_links;
    // What stands at the name when it is looked at: a file of its own with
    // these bytes, or nothing; the link is made before the look when it
    // stands there, else once the name was looked at.
    std::optional<std::string> at_the_look;
    bool linked_after_look;
    bool opened;
  };
  const Case cases[] = {
      {"LinkedBeforeTheLook", O_WRONLY | O_CREAT | O_TRUNC, OtherLinks::Refused, std::nullopt, false, false},
      {"LinkedBeforeTheLookReadWrite", O_RDWR | O_CREAT, OtherLinks::Refused, std::nullopt, false, false},
      {"LinkedAfterTheLookOfAFile", O_WRONLY | O_CREAT | O_TRUNC, OtherLinks::Refused, "a record", true, false},
      {"LinkedAfterTheLookOfNothing", O_RDWR | O_CREAT, OtherLinks::Refused, std::nullopt, true, false},
      {"NotAsked", O_RDWR | O_CREAT, OtherLinks::Allowed, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    std::ofstream(outside, std::ios::binary) << kBytes;
    ASSERT_EQ(::chmod(outside.c_str(), 0666), 0);
    auto link_in = [&](const char*) {
      fs::remove(record);
      ASSERT_EQ(::link(outside.c_str(), record.c_str()), 0);
    };
    if (c.at_the_look) std::ofstream(record) << *c.at_the_look;
    if (c.linked_after_look) {
      before_openat() = link_in;
    } else {
      link_in(nullptr);
    }
    auto fd = open_own_file_at(AT_FDCWD, record, c.flags, 0600, record, c.other_links);
    before_openat() = nullptr;
    if (c.opened) {
      ASSERT_TRUE(fd.has_value()) << fd.error().message();
    } else {
      ASSERT_FALSE(fd.has_value());
      EXPECT_EQ(fd.error().message(), record + " has more than one link");
      const auto* refusal = fd.error().payload<OwnFileRefusal>();
      ASSERT_NE(refusal, nullptr);
      EXPECT_EQ(refusal->kind, OwnFileRefusal::Kind::OtherLinks);
    }
    EXPECT_EQ(content_of(outside), kBytes);
    struct stat st {};
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(st.st_nlink, 2u);
  }
  // A file with one name is opened and emptied as asked.
  fs::remove(record);
  std::ofstream(record) << "a record";
  auto single = open_own_file_at(AT_FDCWD, record, O_WRONLY | O_CREAT | O_TRUNC, 0600, record, OtherLinks::Refused);
  ASSERT_TRUE(single.has_value()) << single.error().message();
  single->reset();
  EXPECT_EQ(content_of(record), "");
}

// The directory held for a path is the one given for it from then on, even
// once the path names another directory (or a link to one).
TEST_F(ReadFile, AHeldDirectoryStaysTheOneGiven) {
  const std::string session = path("session"), elsewhere = path("elsewhere");
  std::filesystem::create_directory(session);
  std::filesystem::create_directory(elsewhere);
  auto checked = open_owned_dir(session, "Error opening session directory");
  ASSERT_TRUE(checked.has_value()) << checked.error().message();
  const int first = checked->get();
  hold_owned_dir(session + "/", std::move(*checked));
  std::filesystem::rename(session, path("moved"));
  std::filesystem::create_directory_symlink(elsewhere, session);

  auto again = open_owned_dir(session, "Error opening session directory");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_NE(again->get(), first);
  auto made = open_own_file_at(again->get(), "file", O_WRONLY | O_CREAT, 0600, "file");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "moved" / "file"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  // Another path is not held.
  EXPECT_FALSE(held_owned_dir(elsewhere));
  release_owned_dir(session);
  EXPECT_FALSE(held_owned_dir(session));
}

// The seam of the tests that swap a directory the code has just made: run
// once, right after the next `mkdirat` that succeeds, as another process
// could act at that moment.
std::function<void(const char*)>& after_mkdirat() {
  static std::function<void(const char*)> hook;
  return hook;
}

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Whether `fd` holds the directory that `path` names.
bool holds(int fd, const std::string& path) {
  struct stat by_fd {
  }, by_name{};
  EXPECT_EQ(::fstat(fd, &by_fd), 0);
  EXPECT_EQ(::stat(path.c_str(), &by_name), 0) << path;
  return by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

using base::testing::tree_of;

class SessionDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("base_session_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // A directory of the user's outside the session directory, which
    // nothing done to the session directory may change.
    fs::create_directories(root_ / "precious" / "sub");
    std::ofstream(root_ / "precious" / "one") << "one";
    std::ofstream(root_ / "precious" / "sub" / "two") << "two";
    ::chmod((root_ / "precious").c_str(), 0755);
    precious_ = tree_of(root_ / "precious");
  }
  void TearDown() override {
    after_mkdirat() = nullptr;
    release_owned_dir(session_dir());
    fs::remove_all(root_);
  }
  std::string session_dir() const { return (root_ / "base" / ".session").string(); }
  void expect_precious_untouched() {
    EXPECT_EQ(tree_of(root_ / "precious"), precious_);
    EXPECT_EQ(mode_of(root_ / "precious"), 0755);
  }

  fs::path root_;
  std::string precious_;
};

// Each missing directory on the way is made owner-only whatever the umask;
// those already there keep their mode; what is given is the directory made.
TEST_F(SessionDirTest, IsMadeOwnerOnlyWithItsMissingParents) {
  fs::create_directory(root_ / "kept");
  ::chmod((root_ / "kept").c_str(), 0755);
  const std::string dir = (root_ / "kept" / "new" / "deeper" / ".session").string();
  const mode_t previous = ::umask(0);
  auto held = hold_session_dir(dir);
  ::umask(previous);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_EQ(mode_of(root_ / "kept"), 0755);
  for (const char* made : {"kept/new", "kept/new/deeper", "kept/new/deeper/.session"}) {
    EXPECT_EQ(mode_of(root_ / made), 0700) << made;
  }
  EXPECT_TRUE(holds(held->get(), dir));
  // Held from then on: the same directory again, and a copy each time.
  auto again = hold_session_dir(dir);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->get(), held->get());
  release_owned_dir(dir);
}

// A refusal of a name in the session directory held for the process says
// the way out, but for a directory there; the same refusal in a directory
// that is not held says only what stands there.
TEST_F(SessionDirTest, RefusalsOfNamesInTheHeldDirectorySayTheWayOut) {
  auto held = hold_session_dir(session_dir());
  ASSERT_TRUE(held.has_value()) << held.error().message();
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  UniqueFd other(::open(elsewhere.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(other);
  const std::string way_out = "; remove it with `kivo-cli logout --force` and log in again";
  struct Place {
    const char* name;
    int dir;
    fs::path path;
    std::string tail;
  };
  const Place places[] = {{"the session directory", held->get(), session_dir(), way_out},
                          {"a directory not held", other.get(), elsewhere, ""}};
  for (const Place& at : places) {
    SCOPED_TRACE(at.name);
    const std::string outside = (root_ / (std::string(at.name) + " outside")).string();
    std::ofstream(outside) << "theirs";
    const std::string linked = (at.path / "linked").string(), fifo = (at.path / "fifo").string(),
                      link = (at.path / "link").string(), taken = (at.path / "taken").string();
    ASSERT_EQ(::link(outside.c_str(), linked.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    std::ofstream(taken) << "taken";

    auto two_names = open_own_file_at(at.dir, "linked", O_RDONLY, 0, linked, OtherLinks::Refused);
    ASSERT_FALSE(two_names.has_value());
    EXPECT_EQ(two_names.error().message(), linked + " has more than one link" + at.tail);
    auto not_regular = open_own_file_at(at.dir, "fifo", O_RDONLY, 0, fifo);
    ASSERT_FALSE(not_regular.has_value());
    EXPECT_EQ(not_regular.error().message(), fifo + " is not a regular file" + at.tail);
    // The way out removes no directory that holds entries: none is named.
    const std::string folder = (at.path / "folder").string();
    fs::create_directories(at.path / "folder" / "inside");
    auto a_directory = open_own_file_at(at.dir, "folder", O_RDONLY, 0, folder);
    ASSERT_FALSE(a_directory.has_value());
    EXPECT_EQ(a_directory.error().message(), folder + " is not a regular file");
    auto through_link = open_own_file_at(at.dir, "link", O_RDONLY, 0, link);
    ASSERT_FALSE(through_link.has_value());
    EXPECT_EQ(naming_link(std::move(through_link.error()), "Record", link).message(),
              "Record is a symlink, refusing to use it: " + link + at.tail);
    auto no_name = create_temp_file_at(at.dir, [] { return std::string("taken"); });
    ASSERT_FALSE(no_name.has_value());
    EXPECT_EQ(format_with_causes(no_name.error()),
              "No free temporary name after 100 tries (the last: taken)" + at.tail + ": " + os_error(EEXIST).message());
    EXPECT_EQ(content_of(outside), "theirs");
  }
  release_owned_dir(session_dir());
}

// A caller that only works inside the directory gets the one held while it
// is there; otherwise the directory made and checked, held by nobody, so a
// directory removed and made again by path is the new one.
TEST_F(SessionDirTest, IsUsedWithoutHoldingItWhenNoneIsHeld) {
  const std::string dir = (root_ / "base" / ".session").string();
  auto used = use_session_dir(dir);
  ASSERT_TRUE(used.has_value()) << used.error().message();
  EXPECT_EQ(mode_of(root_ / "base" / ".session"), 0700);
  EXPECT_FALSE(held_owned_dir(dir));
  fs::remove(dir);
  fs::create_directory(dir);
  auto anew = use_session_dir(dir);
  ASSERT_TRUE(anew.has_value()) << anew.error().message();
  EXPECT_TRUE(holds(anew->get(), dir));
  auto held = hold_session_dir(dir);
  ASSERT_TRUE(held.has_value());
  auto through_held = use_session_dir(dir);
  ASSERT_TRUE(through_held.has_value());
  EXPECT_TRUE(holds(through_held->get(), dir));
  release_owned_dir(dir);
}

// What stands in the way is refused with the text that says what it is, and
// nothing is made through it or changed in what it leads to.
TEST_F(SessionDirTest, RefusesWhatStandsInTheWay) {
  constexpr uid_t kOther = 65534;
  const bool root = ::geteuid() == 0;
  const fs::path base = root_ / "base";
  const std::string at_base = base.string(), at_session = session_dir();
  const auto fmt_text = [](std::string_view text, const std::string& path) {
    std::string out(text);
    return out.replace(out.find("{}"), 2, path);
  };
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void()> plant;
    std::string want;  // the message, with its causes
    std::function<void()> check = [] {};
  };
  const Case cases[] = {
      {"the base is a link", false, [&] { fs::create_directory_symlink(root_ / "precious", base); },
       fmt_text(kBaseDirIsLinkText, at_base)},
      {"the session directory is a link", false,
       [&] {
         fs::create_directory(base);
         fs::create_directory_symlink(root_ / "precious", base / ".session");
       },
       fmt_text(kSessionDirIsLinkText, at_session)},
      {"the session directory is a file", false,
       [&] {
         fs::create_directory(base);
         std::ofstream(base / ".session") << "x";
       },
       fmt_text(kSessionDirNotDirText, at_session)},
      {"a parent made is swapped for a link before it is opened", false,
       [&] {
         after_mkdirat() = [&](const char* name) {
           if (std::string_view(name) != "base") return;
           fs::rename(base, root_ / "aside");
           fs::create_directory_symlink(root_ / "precious", base);
         };
       },
       fmt_text(kBaseDirIsLinkText, at_base)},
      {"the base is another user's", true,
       [&] {
         fs::create_directory(base);
         ASSERT_EQ(::chown(base.c_str(), kOther, kOther), 0);
       },
       at_base + " belongs to another user"},
      {"the session directory is another user's", true,
       [&] {
         fs::create_directories(base / ".session");
         ::chmod((base / ".session").c_str(), 0755);
         ASSERT_EQ(::chown((base / ".session").c_str(), kOther, kOther), 0);
       },
       fmt_text(kSessionDirNotOwnText, at_session)},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.name);
    c.plant();
    auto held = hold_session_dir(at_session);
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(detailed_error_text(held.error()), c.want);
    expect_precious_untouched();
    c.check();
    EXPECT_FALSE(held_owned_dir(at_session));
    after_mkdirat() = nullptr;
    fs::remove_all(base);
    fs::remove_all(root_ / "aside");
  }
}

bool is_session_temp(std::string_view name) { return is_numbered_temp_name("session.tmp.", name); }

// The names the removal takes in these tests, in the order it takes them:
// the key, and the lock that must outlive it, only once the rest is gone.
const OwnName kOwn[] = {{"session.json"},
                        {"session.tmp.", is_session_temp},
                        {"kivo-cli.db"},
                        {"local.key", nullptr, true},
                        {"kivo-cli.db.lock", nullptr, true}};

// The removal as a logout runs it: one pass, then the directory's own name
// when nothing stayed in it.
struct Removal {
  RemovalPass pass;
  std::optional<DirNameRemoval> name;
};

Result<Removal> remove_session(const std::string& dir, std::size_t removable = std::size_t(-1)) {
  auto pass = remove_own_names(dir, kOwn, removable);
  if (!pass) return std::unexpected(std::move(pass.error()));
  Removal removal{std::move(*pass), std::nullopt};
  if (removal.pass.others || !removal.pass.own_left.empty() || removal.pass.guarded_kept) return removal;
  auto name = remove_held_dir_name(dir);
  if (!name) return std::unexpected(std::move(name.error()));
  removal.name = *name;
  return removal;
}

// The names a pass left, with why.
std::map<std::string, int> left_of(const RemovalPass& pass) {
  std::map<std::string, int> out;
  for (const NameLeft& left : pass.own_left) out[left.name] = left.error;
  return out;
}

// Each of the program's names goes as a name, whatever stands there: a link
// (to a file and to a directory of the user's elsewhere), a FIFO, a socket,
// an empty directory and (as root) a file or link of another user's. Every
// name the program does not make stays, as does a directory at one of its
// names that is not empty (given as a name left, ENOTEMPTY, and the key kept
// behind it); nothing found there is opened, and the directory stays with
// them.
TEST_F(SessionDirTest, RemovalTakesTheProgramsNamesAsNamesAndLeavesTheRest) {
  constexpr uid_t kOther = 65534;
  const bool root = ::geteuid() == 0;
  const fs::path session = session_dir();
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void()> plant;
    std::set<std::string> left;                // the entries that stay, the directory with them
    std::map<std::string, int> own_left = {};  // the program's names among them, with why
    bool others = !left.empty();               // whether some of them are not the program's
  };
  const auto own_file = [&](const char* name) { std::ofstream(session / name) << "mine"; };
  const Case cases[] = {
      {"files of the program's",
       false,
       [&] {
         for (const char* name : {"session.json", "session.tmp.12.3", "kivo-cli.db", "local.key"}) own_file(name);
       },
       {}},
      {"links, a FIFO, a socket and an empty directory at its names",
       false,
       [&] {
         fs::create_symlink(root_ / "precious" / "one", session / "session.json");
         fs::create_directory_symlink(root_ / "precious", session / "local.key");
         ASSERT_EQ(::mkfifo((session / "kivo-cli.db").c_str(), 0600), 0);
         make_socket((session / "session.tmp.1.1").string());
         fs::create_directory(session / "session.tmp.1.2");
       },
       {}},
      {"another user's file and link at its names",
       true,
       [&] {
         own_file("session.json");
         ASSERT_EQ(::chown((session / "session.json").c_str(), kOther, kOther), 0);
         fs::create_symlink(root_ / "precious", session / "local.key");
         ASSERT_EQ(::lchown((session / "local.key").c_str(), kOther, kOther), 0);
       },
       {}},
      {"a directory with something in it at one of its names",
       false,
       [&] {
         own_file("session.json");
         fs::create_directories(session / "kivo-cli.db" / "inside");
         own_file("local.key");
       },
       {"kivo-cli.db", "local.key"},
       {{"kivo-cli.db", ENOTEMPTY}},
       false},
      {"entries it does not make",
       false,
       [&] {
         own_file("local.key");
         fs::create_directories(session / "sub" / "deeper");
         std::ofstream(session / "sub" / "file") << "kept";
         std::ofstream(session / "notes") << "kept";
         fs::create_symlink(root_ / "precious", session / "link");
         fs::create_symlink(root_ / "nowhere", session / "session.json.tmp");
       },
       {"sub", "notes", "link", "session.json.tmp"}},
      {"names shaped like its temporary ones",
       false,
       [&] {
         for (const char* name : {"session.tmp.backup", "session.tmp.12", "session.tmp.-1.2", "session.tmp.1.2.3"}) {
           own_file(name);
         }
       },
       {"session.tmp.backup", "session.tmp.12", "session.tmp.-1.2", "session.tmp.1.2.3"}},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.name);
    auto held = hold_session_dir(session_dir());
    ASSERT_TRUE(held.has_value()) << held.error().message();
    c.plant();
    const std::set<std::string>& others = c.left;
    // What the entries left hold, each as it was.
    const auto tree_of_others = [&] {
      std::string out;
      for (const std::string& name : others) {
        const fs::path at = session / name;
        const fs::file_status st = fs::symlink_status(at);
        out += name + ":\n";
        if (fs::is_symlink(st)) {
          out += fs::read_symlink(at).string();
        } else if (fs::is_directory(st)) {
          out += tree_of(at);
        } else {
          std::ifstream in(at, std::ios::binary);
          out += std::string(std::istreambuf_iterator<char>(in), {});
        }
      }
      return out;
    };
    const std::string kept = tree_of_others();
    auto removed = remove_session(session_dir());
    ASSERT_TRUE(removed.has_value()) << removed.error().message();
    EXPECT_EQ(removed->pass.others, c.others);
    EXPECT_EQ(left_of(removed->pass), c.own_left);
    EXPECT_EQ(removed->pass.guarded_kept, !c.own_left.empty());
    if (others.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(session)));
      EXPECT_TRUE(fs::is_directory(root_ / "base"));
    } else {
      std::set<std::string> left;
      for (const auto& entry : fs::directory_iterator(session)) left.insert(entry.path().filename().string());
      EXPECT_EQ(left, others);
      EXPECT_EQ(tree_of_others(), kept);
    }
    expect_precious_untouched();
    fs::remove_all(session);
    release_owned_dir(session_dir());
  }
}

// The removal lists the directory from its start each time: a second
// session in the same process, held and removed, goes as the first did.
TEST_F(SessionDirTest, RemovalGoesAgainForASecondSessionInOneProcess) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto held = hold_session_dir(session_dir());
    ASSERT_TRUE(held.has_value()) << held.error().message();
    auto made = open_own_file_at(held->get(), "session.json", O_WRONLY | O_CREAT, 0600, "session.json");
    ASSERT_TRUE(made.has_value()) << made.error().message();
    auto removed = remove_session(session_dir());
    ASSERT_TRUE(removed.has_value()) << removed.error().message();
    EXPECT_FALSE(removed->pass.others);
    EXPECT_EQ(removed->name, DirNameRemoval::Removed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(session_dir())));
  }
}

// Looking for a session directory to remove makes nothing: with a parent
// missing there is none, and none is made.
TEST_F(SessionDirTest, APresentOneIsHeldAndAMissingOneIsNotMade) {
  const std::string missing = (root_ / "gone" / "base" / ".session").string();
  auto none = hold_present_session_dir(missing);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(root_ / "gone"));
  fs::create_directories(root_ / "base");
  auto still_none = hold_present_session_dir(session_dir());
  ASSERT_TRUE(still_none.has_value()) << still_none.error().message();
  EXPECT_FALSE(still_none->has_value());
  EXPECT_FALSE(fs::exists(session_dir()));
  fs::create_directory(session_dir());
  auto found = hold_present_session_dir(session_dir());
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_TRUE(holds((*found)->get(), session_dir()));
  EXPECT_TRUE(held_owned_dir(session_dir()));
}

// Another user who can write the base directory, or the one above it,
// swaps something in after the check: the removal takes the program's names
// from the directory it checked, wherever that now is, removes the name only
// while it names that directory, and touches nothing the swap leads to.
TEST_F(SessionDirTest, RemovalKeepsToTheDirectoryCheckedWhateverIsSwappedIn) {
  const fs::path base = root_ / "base", session = session_dir();
  struct Case {
    const char* name;
    std::function<void()> swap;
    fs::path emptied;  // where the directory checked is by then
    bool name_left;    // whether `.session` still stands afterwards
  };
  const Case cases[] = {
      {"the session directory swapped for a link",
       [&] {
         fs::rename(session, base / ".aside");
         fs::create_directory_symlink(root_ / "precious", session);
       },
       base / ".aside", true},
      {"the session directory swapped for another directory",
       [&] {
         fs::rename(session, base / ".aside");
         fs::copy(root_ / "precious", session, fs::copy_options::recursive);
         std::ofstream(session / "session.json") << "theirs";
       },
       base / ".aside", true},
      {"the base swapped for a link to a directory with a session directory of its own",
       [&] {
         fs::rename(base, root_ / "base-aside");
         fs::create_directories(root_ / "precious" / ".session");
         std::ofstream(root_ / "precious" / ".session" / "session.json") << "kept";
         precious_ = tree_of(root_ / "precious");
         fs::create_directory_symlink(root_ / "precious", base);
       },
       root_ / "base-aside" / ".session", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = hold_session_dir(session_dir());
    ASSERT_TRUE(held.has_value()) << held.error().message();
    std::ofstream(session / "session.json") << "mine";
    std::ofstream(session / "local.key") << "mine";
    c.swap();
    const std::string swapped_in = fs::is_directory(fs::symlink_status(session)) ? tree_of(session) : "";
    auto removed = remove_session(session_dir());
    ASSERT_TRUE(removed.has_value()) << removed.error().message();
    EXPECT_FALSE(removed->pass.others);
    EXPECT_EQ(removed->name, c.name_left ? DirNameRemoval::Swapped : DirNameRemoval::Removed);
    expect_precious_untouched();
    if (c.name_left) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(session)));
      if (!swapped_in.empty()) {
        EXPECT_EQ(tree_of(session), swapped_in);
      }
      // The directory checked stays where it was put, emptied.
      EXPECT_TRUE(fs::is_directory(c.emptied));
      EXPECT_TRUE(fs::is_empty(c.emptied));
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.emptied)));
    }
    // Still reached: what is done in it afterwards reaches the directory
    // checked, wherever it is, never what the path names now.
    auto after = open_owned_dir(session_dir(), "Error opening session directory");
    ASSERT_TRUE(after.has_value()) << after.error().message();
    struct stat st {};
    ASSERT_EQ(::fstat(after->get(), &st), 0);
    EXPECT_EQ(st.st_nlink == 0, !c.name_left);
    release_owned_dir(session_dir());
    fs::remove_all(base);
    fs::remove_all(root_ / "base-aside");
    fs::remove_all(root_ / "precious" / ".session");
    precious_ = tree_of(root_ / "precious");
  }
}

// A pass removes only the first names of the list it is given leave to,
// recognising the rest as the program's; the key, and what comes after it,
// stay while a name before them stays, and nothing that stays is counted as
// the user's.
TEST_F(SessionDirTest, APassKeepsTheKeyBehindANameThatStayed) {
  const fs::path session = session_dir();
  struct Case {
    const char* name;
    std::vector<std::string> files;  // made in the directory, beside what `plant` puts there
    std::function<void()> plant;
    std::size_t removable;
    std::set<std::string> left;
    std::map<std::string, int> own_left;
    bool guarded_kept;
  };
  const std::vector<std::string> all = {"session.json", "session.tmp.7.0", "kivo-cli.db", "local.key",
                                        "kivo-cli.db.lock"};
  const Case cases[] = {
      {"the lock held by the caller", all, [] {}, 4, {"kivo-cli.db.lock"}, {}, false},
      {"every name", all, [] {}, std::size_t(-1), {}, {}, false},
      {"a temporary name that is a directory with entries",
       {"session.json", "kivo-cli.db", "local.key", "kivo-cli.db.lock"},
       [&] { fs::create_directories(session / "session.tmp.7.1" / "inside"); },
       std::size_t(-1),
       {"session.tmp.7.1", "local.key", "kivo-cli.db.lock"},
       {{"session.tmp.7.1", ENOTEMPTY}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = hold_session_dir(session_dir());
    ASSERT_TRUE(held.has_value()) << held.error().message();
    for (const std::string& name : c.files) std::ofstream(session / name) << "mine";
    c.plant();
    auto pass = remove_own_names(session_dir(), kOwn, c.removable);
    ASSERT_TRUE(pass.has_value()) << pass.error().message();
    EXPECT_FALSE(pass->others);
    EXPECT_EQ(left_of(*pass), c.own_left);
    EXPECT_EQ(pass->guarded_kept, c.guarded_kept);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(session)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, c.left);
    auto name = remove_held_dir_name(session_dir());
    ASSERT_TRUE(name.has_value()) << name.error().message();
    EXPECT_EQ(*name, c.left.empty() ? DirNameRemoval::Removed : DirNameRemoval::NotEmpty);
    release_owned_dir(session_dir());
    fs::remove_all(session);
  }
  EXPECT_EQ(remove_own_names(session_dir(), kOwn).error().payload<OsError>()->code, ENOENT);
}

// A base directory another user can write would let her swap what the
// program makes in it: refused before anything is made in it, unless it is
// sticky or only the user's own private group may write it.
TEST_F(SessionDirTest, ABaseOthersCanWriteIsRefused) {
  const fs::path base = root_ / "base";
  // A group that is not the user's primary one.
  const gid_t foreign_group = ::getegid() == 65534 ? 65533 : 65534;
  struct Case {
    const char* name;
    mode_t mode;
    std::optional<gid_t> group;  // chown'ed to it, as root
    bool refused;
  };
  const Case cases[] = {
      {"written by all", 0777, std::nullopt, true},
      {"written by others alone", 0703, std::nullopt, true},
      {"written by all, sticky", 01777, std::nullopt, false},
      {"written by another group", 0770, foreign_group, true},
      {"written by another group, sticky", 01770, foreign_group, false},
      {"written by the user's own group", 0770, std::nullopt, false},
      {"the user's alone", 0755, std::nullopt, false},
  };
  const std::string want =
      base.string() + " can be written by other users; make it writable only by you (chmod go-w " + base.string() + ")";
  for (const Case& c : cases) {
    if (c.group && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    fs::create_directory(base);
    std::ofstream(base / "notes") << "mine";
    if (c.group) {
      ASSERT_EQ(::chown(base.c_str(), ::geteuid(), *c.group), 0);
    }
    ASSERT_EQ(::chmod(base.c_str(), c.mode), 0);
    const std::string before = tree_of(base);
    // Looked for (as a logout does) and used (as the database does) before
    // it is held, then held.
    auto present = hold_present_session_dir(session_dir());
    auto used = use_session_dir(session_dir());
    auto held = hold_session_dir(session_dir());
    if (c.refused) {
      for (const Error* error :
           {present ? nullptr : &present.error(), used ? nullptr : &used.error(), held ? nullptr : &held.error()}) {
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(detailed_error_text(*error), want);
      }
      EXPECT_EQ(tree_of(base), before);
      EXPECT_FALSE(held_owned_dir(session_dir()));
    } else {
      EXPECT_TRUE(present.has_value()) << present.error().message();
      EXPECT_TRUE(used.has_value()) << used.error().message();
      EXPECT_TRUE(held.has_value()) << held.error().message();
      EXPECT_EQ(mode_of(base), c.mode);
    }
    release_owned_dir(session_dir());
    fs::remove_all(base);
  }
}

// A directory the walk has just made, found not empty, was filled by
// another command of the program making the next directory of the way, or
// replaced: the walk starts again and passes through it as it is, never
// narrowing it; only the third time it meets one is it refused.
TEST_F(SessionDirTest, AWayFilledWhileMadeIsWalkedAgain) {
  struct Case {
    const char* name;
    std::string dir;
    std::function<void(const char*)> on_made;  // rearmed after each mkdirat but the session directory's
    std::string refused;                       // the directory named, none when it is accepted
    std::function<void()> check = [] {};
  };
  // Another command's next directory of the way, made in each directory
  // of the way this one makes.
  const std::map<std::string, fs::path> way = {
      {"a", root_ / "a"}, {"b", root_ / "a" / "b"}, {"c", root_ / "a" / "b" / "c"}};
  const auto fill = [&](const char* name) {
    if (auto at = way.find(name); at != way.end()) fs::create_directory(at->second / "next");
  };
  const Case cases[] = {
      {"one parent filled", (root_ / "a" / "b" / ".session").string(),
       [&](const char* name) {
         if (std::string_view(name) == "a") fs::create_directory(root_ / "a" / "b");
       },
       ""},
      {"a parent replaced by a directory of the user's", (root_ / "base" / ".session").string(),
       [&](const char* name) {
         if (std::string_view(name) != "base") return;
         fs::rename(root_ / "base", root_ / "aside");
         fs::copy(root_ / "precious", root_ / "base", fs::copy_options::recursive);
         ::chmod((root_ / "base").c_str(), 0755);
       },
       "",
       // Passed through as it is, not narrowed.
       [&] { EXPECT_EQ(mode_of(root_ / "base"), 0755); }},
      {"two parents filled", (root_ / "a" / "b" / ".session").string(), fill, ""},
      {"three parents filled", (root_ / "a" / "b" / "c" / ".session").string(), fill,
       (root_ / "a" / "b" / "c").string(), [&] { EXPECT_FALSE(fs::exists(root_ / "a" / "b" / "c" / ".session")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Run after every mkdirat of the code's (the test's own directories are
    // made with mkdir).
    std::function<void(const char*)> rearmed = [&](const char* name) {
      c.on_made(name);
      after_mkdirat() = rearmed;
    };
    after_mkdirat() = rearmed;
    auto held = hold_session_dir(c.dir);
    after_mkdirat() = nullptr;
    if (c.refused.empty()) {
      ASSERT_TRUE(held.has_value()) << held.error().message();
      EXPECT_TRUE(holds(held->get(), c.dir));
    } else {
      ASSERT_FALSE(held.has_value());
      EXPECT_EQ(detailed_error_text(held.error()), c.refused + " was replaced while it was being made");
    }
    c.check();
    release_owned_dir(c.dir);
    for (const char* made : {"a", "base", "aside"}) fs::remove_all(root_ / made);
  }
}

// The session directory is walked as its path is spelled, each part
// resolved by the kernel: with ".." after a link it is the directory that
// opening the path reaches, for the hold, the use and the open alike.
TEST_F(SessionDirTest, APathWithDotDotAfterALinkIsTheOneTheKernelResolves) {
  fs::create_directories(root_ / "elsewhere" / "inner");
  fs::create_directory_symlink(root_ / "elsewhere" / "inner", root_ / "link");
  const std::string dir = (root_ / "link" / ".." / "base" / ".session").string();
  auto used = use_session_dir(dir);
  ASSERT_TRUE(used.has_value()) << used.error().message();
  EXPECT_TRUE(fs::is_directory(root_ / "elsewhere" / "base" / ".session"));
  EXPECT_FALSE(fs::exists(root_ / "base"));
  EXPECT_TRUE(holds(used->get(), dir));
  auto opened = open_owned_dir(dir, "Error opening session directory");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_TRUE(holds(opened->get(), dir));
  auto held = hold_session_dir(dir + "/");
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_TRUE(holds(held->get(), dir));
  // One key for the spelling with a trailing slash and without.
  EXPECT_TRUE(held_owned_dir(dir));
  std::ofstream(root_ / "elsewhere" / "base" / ".session" / "session.json") << "mine";
  auto removed = remove_session(dir);
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(removed->name, DirNameRemoval::Removed);
  EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "base" / ".session"));
  release_owned_dir(dir);
}

// A file held without being opened (O_PATH) is read only by reopening that
// very descriptor through /proc; without /proc there (a private mount of an
// empty file system over it) the read says so, naming the file, instead of
// taking /proc's missing entry for the file's.
TEST(ReopenForReadingDeathTest, WithoutProcTheReadSaysWhy) {
  const std::string path = ::testing::TempDir() + "/base_reopen_" + std::to_string(::getpid());
  std::ofstream(path) << "held";
  {
    Fd held(::open(path.c_str(), O_PATH | O_CLOEXEC));
    ASSERT_TRUE(held);
    auto opened = reopen_for_reading(held.get(), path);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    auto content = read_bytes_to_end(opened->get());
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(as_text(*content), "held");
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount over /proc";
  // In a child of its own, so that the mount goes with it.
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
          std::_Exit(2);
        }
        Fd held(::open(path.c_str(), O_PATH | O_CLOEXEC));
        auto opened = reopen_for_reading(held.get(), path);
        std::_Exit(!opened && opened.error().message() == path + " cannot be read without /proc" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::filesystem::remove(path);
}

#ifdef KIVO_STOP_ON_DOUBLE_CLOSE
// A descriptor closed behind its holder's back is a fault these builds stop
// on when the holder closes it again.
TEST(UniqueFdDeathTest, ADescriptorClosedTwiceStopsTheProgram) {
  EXPECT_DEATH(
      {
        UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ::close(fd.get());
        fd.reset();
      },
      "");
  // A holder of nothing, or of what it alone closes, goes quietly.
  UniqueFd none;
  none.reset();
  UniqueFd once(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  once.reset();
  EXPECT_FALSE(once);
}
#endif

}  // namespace
}  // namespace base

// The seams above: the test binary's own `mkdirat` and `openat`, which the
// code under test calls instead of the C library's.
extern "C" int mkdirat(int dir, const char* name, mode_t mode) noexcept {
  const int made = static_cast<int>(::syscall(SYS_mkdirat, dir, name, mode));
  if (made == 0) {
    if (auto hook = std::exchange(base::after_mkdirat(), nullptr)) hook(name);
  }
  return made;
}

extern "C" int openat(int dir, const char* name, int flags, ...) {
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (auto hook = std::exchange(base::before_openat(), nullptr)) hook(name);
  return static_cast<int>(::syscall(SYS_openat, dir, name, flags, mode));
}
