#include "kivo-db/held_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/test_temp.h"
#include "base/unique_fd.h"

namespace kivo::db {
namespace {

// The path calls the library's unix VFS makes, as it makes them: each gives
// its result (-1 for a failure, with errno set).
using CallOnPath = long (*)(sqlite3_vfs* vfs, const char* path);

// The library's call `name` as it stands now, with its signature.
template <class Signature>
Signature* replaced(sqlite3_vfs* vfs, const char* name) {
  return reinterpret_cast<Signature*>(vfs->xGetSystemCall(vfs, name));
}

long call_open(sqlite3_vfs* vfs, const char* path) {
  const int fd = replaced<int(const char*, int, int)>(vfs, "open")(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd >= 0) ::close(fd);
  return fd;
}
long call_access(sqlite3_vfs* vfs, const char* path) {
  return replaced<int(const char*, int)>(vfs, "access")(path, F_OK);
}
long call_stat(sqlite3_vfs* vfs, const char* path) {
  struct stat st {};
  return replaced<int(const char*, struct stat*)>(vfs, "stat")(path, &st);
}
long call_lstat(sqlite3_vfs* vfs, const char* path) {
  struct stat st {};
  return replaced<int(const char*, struct stat*)>(vfs, "lstat")(path, &st);
}
long call_readlink(sqlite3_vfs* vfs, const char* path) {
  char target[256];
  return replaced<ssize_t(const char*, char*, size_t)>(vfs, "readlink")(path, target, sizeof target);
}
long call_mkdir(sqlite3_vfs* vfs, const char* path) {
  return replaced<int(const char*, mode_t)>(vfs, "mkdir")(path, 0700);
}
long call_rmdir(sqlite3_vfs* vfs, const char* path) { return replaced<int(const char*)>(vfs, "rmdir")(path); }
long call_unlink(sqlite3_vfs* vfs, const char* path) { return replaced<int(const char*)>(vfs, "unlink")(path); }

struct Call {
  const char* name;
  CallOnPath call;
};

constexpr Call kCalls[] = {
    {"open", &call_open},         {"access", &call_access}, {"stat", &call_stat},   {"lstat", &call_lstat},
    {"readlink", &call_readlink}, {"mkdir", &call_mkdir},   {"rmdir", &call_rmdir}, {"unlink", &call_unlink},
};

// A number no holder of this process has.
constexpr const char* kNobody = "/.kivo-cli-held/4000000000";

struct PathCase {
  const char* path;
  // Answered by the held directories (ENOENT for every call), else passed to
  // the file system, where a directory stands at each of these paths.
  bool held;
};

constexpr PathCase kPaths[] = {
    {"/.kivo-cli-held", true},
    {"/.kivo-cli-held/", true},
    {kNobody, true},
    {"/.kivo-cli-held/4000000000/kivo-cli.db", true},
    {"/.kivo-cli-held-beside", false},
};

// The process's root moved to `root`, in a user namespace of its own when
// the process may not do it as it is. False when neither can be.
bool change_root(const std::string& root) {
  if (::chroot(root.c_str()) != 0 && (::unshare(CLONE_NEWUSER) != 0 || ::chroot(root.c_str()) != 0)) return false;
  return ::chdir("/") == 0;
}

constexpr int kCannotChangeRoot = 77;

// The held directories' root, and every name under it that no holder has,
// are answered by the replaced calls themselves, without the file system:
// a newer library looks at each part of the database's path in turn
// ("/.kivo-cli-held", then "/.kivo-cli-held/N") and must find nothing there,
// whatever someone has put at that name. Here directories stand at those
// paths, in a root of the test's own (a child process moved into a
// temporary directory); every other path still reaches the file system.
TEST(HeldRoot, IsAnsweredWithoutTheFileSystem) {
  namespace fs = std::filesystem;
  ASSERT_TRUE(route_held_dir_calls().has_value());
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  ASSERT_NE(vfs, nullptr);
  const std::string root = base::make_test_temp_dir("kivo-db-root-");
  fs::create_directories(root + kNobody + "/kivo-cli.db");
  fs::create_directory(root + "/.kivo-cli-held-beside");

  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    if (!change_root(root)) ::_exit(kCannotChangeRoot);
    int faults = 0;
    for (const PathCase& p : kPaths) {
      if (!p.held) {
        if (call_stat(vfs, p.path) == 0) continue;
        ++faults;
        ::dprintf(report[1], "stat(\"%s\") did not reach the file system (%s)\n", p.path, std::strerror(errno));
        continue;
      }
      for (const Call& c : kCalls) {
        if (vfs->xGetSystemCall(vfs, c.name) == nullptr) continue;
        errno = 0;
        const long got = c.call(vfs, p.path);
        const int err = errno;
        if (got == -1 && err == ENOENT) continue;
        ++faults;
        ::dprintf(report[1], "%s(\"%s\") = %ld (%s)\n", c.name, p.path, got, std::strerror(err));
      }
    }
    ::_exit(faults == 0 ? 0 : 1);
  }
  ::close(report[1]);
  std::string faults;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) faults.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  fs::remove_all(root);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotChangeRoot) GTEST_SKIP() << "needs the right to change a process's root";
  EXPECT_EQ(WEXITSTATUS(status), 0) << faults;
  // Nothing was made at the real root either.
  EXPECT_FALSE(fs::exists("/.kivo-cli-held"));
}

}  // namespace
}  // namespace kivo::db
