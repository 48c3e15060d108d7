#include "base/dir_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/error_text.h"
#include "base/os_error.h"

namespace base {
namespace {

namespace fs = std::filesystem;

// An access ACL entry as the kernel stores it.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id = 0xffffffff;
};
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;

// Sets `entries` as the access ACL of `path`, in the kernel's little-endian
// format (version 2); the kernel sets the mode's bits from it.
void set_acl(const fs::path& path, const std::vector<AclEntry>& entries) {
  std::vector<unsigned char> bytes = {2, 0, 0, 0};
  const auto put = [&](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
  };
  for (const AclEntry& entry : entries) {
    put(entry.tag, 2);
    put(entry.perm, 2);
    put(entry.id, 4);
  }
  ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0), 0)
      << path << ": " << os_error(errno).message();
}

std::string writable_text(const std::string& path) {
  return path + " can be written by other users; make it writable only by you (chmod go-w " + path + ")";
}

// A uid and gid of nobody on this machine.
constexpr uid_t kOtherUid = 54321;
constexpr gid_t kOtherGid = 54321;

class DirAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("base_dir_access_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

// The whole permission set is read: others' write bit, the group's (unless
// the group is the user's own), each ACL entry after the mask. On the way
// the sticky bit accepts whatever is written (nobody else can rename or
// remove the user's entries); in a directory whose names the program reads
// it excuses nothing, since others can still make new names there. The
// same through a descriptor held for search alone, whose ACL is read
// through /proc.
TEST_F(DirAccessTest, WritableByOthersReadsModeGroupAndAcl) {
  const gid_t own = ::getegid();
  struct Case {
    const char* name;
    mode_t mode;
    std::optional<gid_t> group;  // chown'ed to it, as root
    std::vector<AclEntry> acl;   // set after the mode
    bool writable;               // writable_by_others, for the way
    bool makes_names;            // others_can_make_names
  };
  const std::vector<AclEntry> none;
  const std::vector<AclEntry> another_user_writes = {
      {kUserObj, 7}, {kUser, 7, kOtherUid}, {kGroupObj, 5}, {kMask, 7}, {kOther, 5}};
  const Case cases[] = {
      {"the user's alone", 0755, std::nullopt, none, false, false},
      {"the user's alone, sticky", 01755, std::nullopt, none, false, false},
      {"written by others", 0703, std::nullopt, none, true, true},
      {"written by all, sticky", 01777, std::nullopt, none, false, true},
      {"written and searched by others, sticky", 01733, std::nullopt, none, false, true},
      {"written by the user's own group", 0770, std::nullopt, none, false, false},
      {"written by the user's own group, sticky", 01770, std::nullopt, none, false, false},
      {"written by another group", 0770, kOtherGid, none, true, true},
      {"written by another group, sticky", 01770, kOtherGid, none, false, true},
      {"an ACL granting another user write", 0700, std::nullopt, another_user_writes, true, true},
      {"an ACL granting another group write",
       0700,
       std::nullopt,
       {{kUserObj, 7}, {kGroupObj, 5}, {kGroup, 7, kOtherGid}, {kMask, 7}, {kOther, 5}},
       true,
       true},
      {"an ACL granting the user write",
       0700,
       std::nullopt,
       {{kUserObj, 7}, {kUser, 7, ::geteuid()}, {kGroupObj, 5}, {kMask, 7}, {kOther, 5}},
       false,
       false},
      {"an ACL granting another user read alone",
       0700,
       std::nullopt,
       {{kUserObj, 7}, {kUser, 5, kOtherUid}, {kGroupObj, 5}, {kMask, 7}, {kOther, 5}},
       false,
       false},
      {"an ACL whose mask takes another user's write",
       0700,
       std::nullopt,
       {{kUserObj, 7}, {kUser, 7, kOtherUid}, {kGroupObj, 7}, {kMask, 5}, {kOther, 5}},
       false,
       false},
      {"an ACL granting the user's own group write",
       0700,
       std::nullopt,
       {{kUserObj, 7}, {kUser, 5, kOtherUid}, {kGroupObj, 7}, {kMask, 7}, {kOther, 5}},
       false,
       false},
      {"an ACL granting another owning group write",
       0700,
       kOtherGid,
       {{kUserObj, 7}, {kUser, 5, kOtherUid}, {kGroupObj, 7}, {kMask, 7}, {kOther, 5}},
       true,
       true},
      {"an ACL granting another user write, sticky", 01700, std::nullopt, another_user_writes, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.group && ::geteuid() != 0) continue;
    const fs::path dir = root_ / "dir";
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), ::geteuid(), c.group.value_or(own)), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    if (!c.acl.empty()) {
      set_acl(dir, c.acl);
      // The sticky bit is the mode's, kept by the ACL.
    }
    for (const int flags : {O_RDONLY | O_DIRECTORY, O_PATH | O_DIRECTORY}) {
      SCOPED_TRACE(flags & O_PATH ? "O_PATH" : "O_RDONLY");
      UniqueFd fd(::open(dir.c_str(), flags | O_CLOEXEC));
      ASSERT_TRUE(fd);
      struct stat st {};
      ASSERT_EQ(::fstat(fd.get(), &st), 0);
      ASSERT_EQ(st.st_mode & 07000, c.mode & 07000);
      auto writable = writable_by_others(fd.get(), st);
      ASSERT_TRUE(writable.has_value()) << writable.error().message();
      EXPECT_EQ(*writable, c.writable);
      auto makes_names = others_can_make_names(fd.get(), st);
      ASSERT_TRUE(makes_names.has_value()) << makes_names.error().message();
      EXPECT_EQ(*makes_names, c.makes_names);
    }
    fs::remove_all(dir);
  }
}

// A file anyone but the user may read: any permission bit of the group or
// of others, whatever the owner's bits, or an ACL entry that grants another
// user or a group reading, even one the mask takes for now (a chmod of the
// group bits gives it back).
TEST_F(DirAccessTest, ReadableByOthersReadsEveryBitButTheOwnersAndTheAcl) {
  struct Case {
    const char* name;
    mode_t mode;
    std::vector<AclEntry> acl;  // set after the mode
    bool readable;
  };
  const Case cases[] = {
      {"0600", 0600, {}, false},
      {"0400", 0400, {}, false},
      {"0700", 0700, {}, false},
      {"0640", 0640, {}, true},
      {"0604", 0604, {}, true},
      {"0644", 0644, {}, true},
      {"0620, written by the group alone", 0620, {}, true},
      {"0601, run by others alone", 0601, {}, true},
      {"an ACL granting another user read",
       0600,
       {{kUserObj, 6}, {kUser, 4, kOtherUid}, {kGroupObj, 0}, {kMask, 4}, {kOther, 0}},
       true},
      {"an ACL granting another user read, masked",
       0600,
       {{kUserObj, 6}, {kUser, 4, kOtherUid}, {kGroupObj, 0}, {kMask, 0}, {kOther, 0}},
       true},
      {"an ACL granting a group read, masked",
       0600,
       {{kUserObj, 6}, {kGroupObj, 0}, {kGroup, 4, kOtherGid}, {kMask, 0}, {kOther, 0}},
       true},
      {"an ACL granting the user read",
       0600,
       {{kUserObj, 6}, {kUser, 4, ::geteuid()}, {kGroupObj, 0}, {kMask, 0}, {kOther, 0}},
       false},
      {"an ACL entry of another user granting nothing",
       0600,
       {{kUserObj, 6}, {kUser, 0, kOtherUid}, {kGroupObj, 0}, {kMask, 0}, {kOther, 0}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root_ / "file";
    std::ofstream(file) << "k";
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (!c.acl.empty()) set_acl(file, c.acl);
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    auto readable = readable_by_others(fd.get(), st);
    ASSERT_TRUE(readable.has_value()) << readable.error().message();
    EXPECT_EQ(*readable, c.readable);
    fs::remove(file);
  }
}

// A directory that others could write is the user's alone once closed to
// them: 0700, and no ACL left whose entries a later chmod would bring back.
TEST_F(DirAccessTest, ClosedToOthersADirectoryIsTheUsersAlone) {
  struct Case {
    const char* name;
    mode_t mode;
    std::vector<AclEntry> acl;  // set after the mode
  };
  const Case cases[] = {
      {"written by all", 0777, {}},
      {"written by all, sticky", 01777, {}},
      {"an ACL granting another user write",
       0700,
       {{kUserObj, 7}, {kUser, 7, kOtherUid}, {kGroupObj, 5}, {kMask, 7}, {kOther, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / "dir";
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    if (!c.acl.empty()) set_acl(dir, c.acl);
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto closed = close_dir_to_others(fd.get());
    ASSERT_TRUE(closed.has_value()) << closed.error().message();
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const ssize_t acl = ::fgetxattr(fd.get(), "system.posix_acl_access", nullptr, 0);
    const int err = errno;
    EXPECT_EQ(acl, -1);
    EXPECT_EQ(err, ENODATA);
    fs::remove_all(dir);
  }
}

// Every directory on the way is checked, the ones a link on the way leads
// through included, and named as resolved; the last one as `shown` names it.
TEST_F(DirAccessTest, TheWholeWayIsChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (to give a directory to another user)";
  const fs::path open = root_ / "open";
  const fs::path theirs = root_ / "theirs";
  const fs::path sticky = root_ / "sticky";
  const fs::path mine = root_ / "mine";
  for (const fs::path& dir : {open / "in", theirs / "in", sticky / "in", mine / "in"}) fs::create_directories(dir);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kOtherUid, kOtherGid), 0);
  fs::create_directory_symlink(open / "in", mine / "to_open");
  fs::create_directory_symlink("../sticky/in", mine / "to_sticky");
  fs::create_directory_symlink(mine / "in", mine / "their_link");
  ASSERT_EQ(::lchown((mine / "their_link").c_str(), kOtherUid, kOtherGid), 0);
  fs::create_directory_symlink(mine / "loop", mine / "loop");
  struct Case {
    const char* name;
    fs::path path;
    std::string shown;
    std::string refused;  // the text, none when it passes
  };
  const Case cases[] = {
      {"below a directory written by all", open / "in", "", writable_text(open.string())},
      {"the directory written by all itself", open, "shown", writable_text("shown")},
      {"below another user's directory", theirs / "in", "", theirs.string() + " belongs to another user"},
      {"below a sticky directory", sticky / "in", "", ""},
      {"through a link into a directory written by all", mine / "to_open", "", writable_text(open.string())},
      {"through a relative link into a sticky directory", mine / "to_sticky", "", ""},
      {"through a link of another user's", mine / "their_link", "",
       (mine / "their_link").string() + " belongs to another user"},
      {"spelled with .. after a link", mine / "to_sticky" / ".." / "in", "", ""},
      {"/ itself", "/", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_dir_checking_way(c.path.string(), c.shown);
    if (c.refused.empty()) {
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      struct stat by_fd {
      }, by_name{};
      ASSERT_EQ(::fstat(opened->get(), &by_fd), 0);
      ASSERT_EQ(::stat(c.path.c_str(), &by_name), 0);
      EXPECT_EQ(by_fd.st_ino, by_name.st_ino);
      // Opened for reading.
      EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_ACCMODE, O_RDONLY);
      EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_PATH, 0);
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(detailed_error_text(opened.error()), c.refused);
    }
  }
  // A missing directory is ENOENT, and nothing is made; a loop of links is
  // ELOOP.
  auto missing = open_dir_checking_way((mine / "gone" / "deeper").string());
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().payload<OsError>(), nullptr);
  EXPECT_EQ(missing.error().payload<OsError>()->code, ENOENT);
  EXPECT_FALSE(fs::exists(mine / "gone"));
  auto loop = open_dir_checking_way((mine / "loop").string());
  ASSERT_FALSE(loop.has_value());
  ASSERT_NE(loop.error().payload<OsError>(), nullptr);
  EXPECT_EQ(loop.error().payload<OsError>()->code, ELOOP);
}

// A walk that makes the missing directories makes them only inside a
// directory that passed: below a directory written by all nothing is made.
TEST_F(DirAccessTest, NothingIsMadeInsideADirectoryThatFails) {
  const fs::path open = root_ / "open";
  fs::create_directory(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  auto walked = walk_checking_way((open / "a" / "b").string(), WayWalk{.make = true});
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(detailed_error_text(walked.error()), writable_text(open.string()));
  EXPECT_TRUE(fs::is_empty(open));
  // Made below a directory that passed, owner-only.
  auto made = walk_checking_way((root_ / "a" / "b").string(), WayWalk{.make = true});
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(fs::status(root_ / "a" / "b").permissions(), fs::perms::owner_all);
  // The last part a link, not followed when told so.
  fs::create_directory_symlink(root_ / "a", root_ / "link");
  auto link = walk_checking_way((root_ / "link").string(), WayWalk{.follow_last = false});
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(link.error().is<LastPartIsLink>());
}

// The rule over the databases as read: every group entry of the gid and
// every passwd entry count, and a database not read through shares it.
TEST(UsersOwnGroupTest, EveryEntryOfTheGidCounts) {
  constexpr gid_t kGid = 1000;
  const PasswdEntry bob{"bob", 1000, kGid};
  const PasswdEntry carol{"carol", 1001, 1001};
  using Groups = std::optional<std::vector<GroupEntry>>;
  using Users = std::optional<std::vector<PasswdEntry>>;
  struct Case {
    const char* name;
    gid_t gid;
    Groups groups;
    Users users;
    bool own;
  };
  const Case cases[] = {
      {"the only entry, listing nobody", kGid, Groups{{{kGid, {}}}}, Users{{bob, carol}}, true},
      {"the only entry, listing the user", kGid, Groups{{{kGid, {"bob"}}}}, Users{{bob, carol}}, true},
      {"the only entry, listing another user", kGid, Groups{{{kGid, {"bob", "carol"}}}}, Users{{bob, carol}}, false},
      {"a second entry listing another user", kGid, Groups{{{kGid, {}}, {kGid, {"carol"}}}}, Users{{bob, carol}},
       false},
      {"a second entry listing only the user", kGid, Groups{{{kGid, {}}, {kGid, {"bob"}}}}, Users{{bob, carol}}, true},
      {"another gid's entry listing another user", kGid, Groups{{{kGid, {}}, {kGid + 1, {"carol"}}}},
       Users{{bob, carol}}, true},
      {"no entry of the gid", kGid, Groups{{{kGid + 1, {"carol"}}}}, Users{{bob}}, true},
      {"another passwd entry's primary group", kGid, Groups{{{kGid, {}}}},
       Users{{bob, PasswdEntry{"carol", 1001, kGid}}}, false},
      {"another name of the user's uid with it for its primary group", kGid, Groups{{{kGid, {}}}},
       Users{{bob, PasswdEntry{"bobby", 1000, kGid}}}, true},
      {"the group database not read through", kGid, std::nullopt, Users{{bob}}, false},
      {"the passwd database not read through", kGid, Groups{{{kGid, {}}}}, std::nullopt, false},
      {"not the user's primary group", kGid + 1, Groups{{{kGid + 1, {}}}}, Users{{bob}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_own_group_in(c.gid, bob, c.groups, c.users), c.own);
  }
}

// In a child: `passwd` and `group` bound over /etc/passwd and /etc/group in
// a mount namespace of its own, whether `gid` is the user's own is `own`,
// and still is once another group file, where another user shares it, is
// bound over that (0; 1 when not, 2 when the files could not be bound).
// The files are the child's own, unbound and removed before it ends.
int answers_with_accounts(gid_t gid, const std::string& passwd, const std::string& group, bool own) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("base_accounts_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "passwd") << passwd;
  std::ofstream(dir / "group") << group;
  std::ofstream(dir / "changed") << "root:x:" << gid << ":carol\n";
  const auto bind = [&](const char* name, const char* over) {
    return ::mount((dir / name).c_str(), over, nullptr, MS_BIND, nullptr) == 0;
  };
  const bool bound = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                     bind("passwd", "/etc/passwd") && bind("group", "/etc/group");
  const bool first = is_users_own_group(gid);
  const bool changed = bound && bind("changed", "/etc/group");
  const bool again = is_users_own_group(gid);
  // A file bound in this namespace cannot be removed.
  for (const char* over : {"/etc/group", "/etc/group", "/etc/passwd"}) ::umount2(over, MNT_DETACH);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (!changed) return 2;
  return first == own && again == first ? 0 : 1;
}

// The real lookup reads the whole of both databases: another passwd entry
// with the user's primary group, or a second group entry of its gid listing
// another user, shares it. In a child of its own (started afresh, so that
// no answer kept by this process goes with it), with files bound over
// /etc/passwd and /etc/group, so that the mounts go with it. The answer is
// kept: the databases changed after it, the same answer comes again.
TEST(UsersOwnGroupDeathTest, TheWholeDatabasesAreReadOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount over /etc/passwd and /etc/group";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const gid_t gid = ::getegid();
  const std::string g = std::to_string(gid), other = std::to_string(kOtherGid);
  const std::string alone =
      "root:x:0:" + g + "::/root:/bin/sh\ncarol:x:" + std::to_string(kOtherUid) + ":" + other + "::/:/bin/sh\n";
  const std::string own_group = "root:x:" + g + ":\ncarol:x:" + other + ":\n";
  struct Case {
    const char* name;
    std::string passwd;
    std::string group;
    bool own;
  };
  const Case cases[] = {
      {"the user's alone", alone, own_group, true},
      {"another passwd entry's primary group",
       "root:x:0:" + g + "::/root:/bin/sh\ncarol:x:" + std::to_string(kOtherUid) + ":" + g + "::/:/bin/sh\n", own_group,
       false},
      {"a second group entry listing another user", alone, own_group + "proj:x:" + g + ":carol\n", false},
      {"a second group entry listing only the user", alone, own_group + "proj:x:" + g + ":root\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(std::_Exit(answers_with_accounts(gid, c.passwd, c.group, c.own)), ::testing::ExitedWithCode(0), "");
  }
}

// Without /proc to name a descriptor held for search alone, the ACL is read
// through the directory opened for reading.
TEST(WritableByOthersDeathTest, WithoutProcTheAclIsReadAllTheSame) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount over /proc";
  const fs::path dir = fs::path(::testing::TempDir()) / ("base_acl_" + std::to_string(::getpid()));
  fs::create_directory(dir);
  for (const uid_t named : {::geteuid(), kOtherUid}) {
    SCOPED_TRACE(named);
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    set_acl(dir, {{kUserObj, 7}, {kUser, 7, named}, {kGroupObj, 5}, {kMask, 7}, {kOther, 5}});
    EXPECT_EXIT(
        {
          if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
              ::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
            std::_Exit(2);
          }
          UniqueFd held(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
          struct stat st {};
          if (!held || ::fstat(held.get(), &st) != 0) std::_Exit(3);
          auto writable = writable_by_others(held.get(), st);
          std::_Exit(writable && *writable == (named != ::geteuid()) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace base
