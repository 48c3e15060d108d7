#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "base/os_error.h"
#include "base/runtime.h"
#include "base/test_temp.h"
#include "base/testing/run.h"
#include "base/unique_fd.h"
#include "kivo-fs/atomic_file.h"
#include "kivo-fs/file_system.h"

namespace kivo::fs {
namespace {

class RealFileSystemTest : public ::testing::Test, public base::testing::RuntimeFixture {
 protected:
  void SetUp() override {
    rt_ = std::move(*base::Runtime::build(2));
    dir_ = base::make_test_temp_dir("kivo-fs-test-");
    fs_ = std::make_unique<RealFileSystem>(dir_);
  }
  void TearDown() override {
    rt_->shutdown();
    std::filesystem::remove_all(dir_);
  }
  void put(const std::string& name, const std::string& content) { std::ofstream(dir_ + "/" + name) << content; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
  std::unique_ptr<RealFileSystem> fs_;
};

struct ExistsCase {
  const char* name;
  const char* entry;
  bool want;
};

constexpr ExistsCase kExists[] = {
    {"RegularFile", "file", true},        {"Missing", "missing", false},       {"Directory", "dir", false},
    {"LinkToFile", "link_to_file", true}, {"DanglingLink", "dangling", false}, {"BelowAFile", "file/below", false},
};

TEST_F(RealFileSystemTest, ExistsAnswersForEachKindOfEntry) {
  put("file", "x");
  std::filesystem::create_directory(dir_ + "/dir");
  ASSERT_EQ(::symlink("file", (dir_ + "/link_to_file").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir_ + "/dangling").c_str()), 0);
  for (const ExistsCase& c : kExists) {
    SCOPED_TRACE(c.name);
    auto got = run(fs_->exists(c.entry));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(RealFileSystemTest, MissingFilesFailReadAndRemoveWithTheirContext) {
  auto read = run(fs_->read("missing"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "Error reading file");
  ASSERT_NE(read.error().find<base::OsError>(), nullptr);
  EXPECT_EQ(read.error().find<base::OsError>()->code, ENOENT);

  auto removed = run(fs_->remove("missing"));
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message(), "Error deleting file");
}

TEST_F(RealFileSystemTest, WriteReplacesTheWholeContentAtomically) {
  put("pat_key", "a much longer earlier content");
  base::Bytes data = {1, 2, 0, 255};
  ASSERT_TRUE(run(fs_->write(data, "pat_key")).has_value());
  auto back = run(fs_->read("pat_key"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, data);
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/pat_key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(names(), std::vector<std::string>{"pat_key"});  // no temporary file left

  ASSERT_TRUE(run(fs_->write({}, "empty")).has_value());
  EXPECT_EQ(std::filesystem::file_size(dir_ + "/empty"), 0u);
}

TEST_F(RealFileSystemTest, WriteIntoAMissingDirectoryFails) {
  auto wrote = run(fs_->write({1}, "nodir/file"));
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().message(), "Error writing file");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nodir"));
}

TEST_F(RealFileSystemTest, AbsolutePathStandsForItself) {
  std::string other = dir_ + "/elsewhere";
  std::filesystem::create_directory(other);
  RealFileSystem rooted(dir_ + "/root-not-used");
  ASSERT_TRUE(run(rooted.write({7}, other + "/f")).has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(other + "/f"));
}

TEST_F(RealFileSystemTest, ARootSwappedForALinkIsNotFollowed) {
  // The root replaced by a link to a directory holding a planted file after
  // the program checked it: nothing is read, written or deleted there.
  const std::string root = dir_ + "/root", other = dir_ + "/other";
  std::filesystem::create_directory(root);
  std::filesystem::create_directory(other);
  std::ofstream(other + "/local.key") << "planted";
  RealFileSystem rooted(root);
  ASSERT_TRUE(run(rooted.write({1}, "local.key")).has_value());
  std::filesystem::rename(root, dir_ + "/moved");
  ASSERT_EQ(::symlink(other.c_str(), root.c_str()), 0);

  auto read = run(rooted.read("local.key"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "Error reading file");
  // A link is not the directory the root must be.
  EXPECT_EQ(read.error().find<base::OsError>()->code, ENOTDIR);
  auto exists = run(rooted.exists("local.key"));
  ASSERT_TRUE(exists.has_value());
  EXPECT_FALSE(*exists);
  auto wrote = run(rooted.write({2}, "local.key"));
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().message(), "Error writing file");
  auto removed = run(rooted.remove("local.key"));
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message(), "Error deleting file");

  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(other)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"local.key"});
  std::ifstream planted(other + "/local.key");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(planted), {}), "planted");
}

TEST_F(RealFileSystemTest, ReplaceGivesTheExactModeWhateverTheUmask) {
  struct Case {
    mode_t umask_value;
    unsigned mode;
  };
  const Case cases[] = {{022, 0600}, {0277, 0644}, {0777, 0640}, {0, 0400}, {077, 0777}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const mode_t previous = ::umask(c.umask_value);
    auto wrote = replace_file_atomically(dir_ + "/moded", base::as_bytes("text"), c.mode);
    ::umask(previous);
    ASSERT_TRUE(wrote.has_value()) << wrote.error().message();
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/moded").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"moded"});  // no temporary file left
}

TEST_F(RealFileSystemTest, ReplaceNamesTheStepThatFailed) {
  auto missing_dir = replace_file_atomically(dir_ + "/nodir/f", base::as_bytes("x"));
  ASSERT_FALSE(missing_dir);
  const auto* failure = missing_dir.error().find<AtomicWriteFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->step, AtomicWriteStep::Create);
  EXPECT_TRUE(std::regex_match(failure->temp_path, std::regex(dir_ + "/nodir/\\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                                     "[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.tmp")))
      << failure->temp_path;
  EXPECT_EQ(missing_dir.error().message(), base::os_error(ENOENT).message());

  std::filesystem::create_directory(dir_ + "/target-is-a-dir");
  put("target-is-a-dir/inside", "x");
  auto over_dir = replace_file_atomically(dir_ + "/target-is-a-dir", base::as_bytes("x"));
  ASSERT_FALSE(over_dir);
  ASSERT_NE(over_dir.error().find<AtomicWriteFailure>(), nullptr);
  EXPECT_EQ(over_dir.error().find<AtomicWriteFailure>()->step, AtomicWriteStep::Rename);
  EXPECT_EQ(names(), std::vector<std::string>{"target-is-a-dir"});
}

// The temporary name owes nothing to the target's, which may be as long as
// a name can be.
TEST_F(RealFileSystemTest, ReplaceTakesTheLongestTargetName) {
  const std::string name(255, 'n');
  auto wrote = replace_file_atomically(dir_ + "/" + name, base::as_bytes("text"));
  ASSERT_TRUE(wrote.has_value()) << wrote.error().message();
  EXPECT_EQ(names(), std::vector<std::string>{name});
}

// Renaming over a device or a FIFO would replace it with a regular file:
// each is written to in place and stays what it was.
TEST_F(RealFileSystemTest, ReplaceWritesToWhatIsNotARegularFile) {
  const std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto to_fifo = replace_file_atomically(fifo, base::as_bytes("through the pipe"), 0644);
  ASSERT_TRUE(to_fifo.has_value()) << to_fifo.error().message();
  char buffer[64] = {};
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(::read(reader, buffer, sizeof buffer))), "through the pipe");
  ::close(reader);
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // its mode is not the one asked for a new file
  EXPECT_EQ(names(), std::vector<std::string>{"pipe"});
}

// A link is followed when it ends at a character device or a FIFO (which a
// rename would replace with a regular file, the link with it); any other
// link is replaced like a file.
TEST_F(RealFileSystemTest, ReplaceFollowsALinkOnlyToADeviceOrAFifo) {
  const std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  put("kept", "precious");
  struct Case {
    const char* name;
    const char* link_to;
    bool stays_a_link;
  };
  const Case cases[] = {
      {"to a FIFO", "pipe", true},
      {"to a device", "/dev/null", true},
      {"to a regular file", "kept", false},
      {"dangling", "nowhere", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = dir_ + "/out";
    ASSERT_EQ(::symlink(c.link_to, link.c_str()), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto wrote = replace_file_atomically(link, base::as_bytes("the secret"));
    ASSERT_TRUE(wrote.has_value()) << wrote.error().message();
    char buffer[64] = {};
    const ssize_t got = ::read(reader, buffer, sizeof buffer);
    ::close(reader);
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.stays_a_link);
    if (std::string(c.link_to) == "pipe") {
      EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), "the secret");
    }
    std::ifstream kept(dir_ + "/kept");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "precious");
    ASSERT_EQ(::unlink(link.c_str()), 0);
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"kept", "pipe"}));
}

// A FIFO of another user (planted in a shared directory) gets nothing, and
// the refusal comes at once, whether or not someone reads the FIFO.
TEST_F(RealFileSystemTest, ReplaceRefusesAFifoOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a FIFO to another user";
  const std::string fifo = dir_ + "/pipe", link = dir_ + "/link";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::chown(fifo.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink("pipe", link.c_str()), 0);
  for (const bool read_by_someone : {false, true}) {
    for (const std::string& target : {fifo, link}) {
      SCOPED_TRACE(target + (read_by_someone ? ", read" : ", not read"));
      const int reader = read_by_someone ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
      auto wrote = replace_file_atomically(target, base::as_bytes("the secret"));
      ASSERT_FALSE(wrote.has_value());
      EXPECT_EQ(wrote.error().message(), target + " belongs to another user");
      ASSERT_NE(wrote.error().find<AtomicWriteFailure>(), nullptr);
      EXPECT_EQ(wrote.error().find<AtomicWriteFailure>()->step, AtomicWriteStep::Create);
      if (reader >= 0) {
        char buffer[16];
        EXPECT_EQ(::read(reader, buffer, sizeof buffer), 0);  // no writer ever came
        ::close(reader);
      }
    }
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"link", "pipe"}));
}

// What another user keeps, of every kind, in a shared directory (sticky or
// not), and links to it (theirs, and the user's own): every writer refuses
// each with the one text, and leaves it as it was. Nothing of theirs is even
// opened for writing (opening some devices acts by itself): a watch on the
// directory sees no file of it closed after writing.
TEST_F(RealFileSystemTest, EveryWriterRefusesWhatAnotherUserKeeps) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  constexpr uid_t kOther = 65534;
  struct Writer {
    const char* name;
    std::function<base::Result<void>(const std::string&)> write;
  };
  const auto through_output = [](int flags) {
    return [flags](const std::string& path) -> base::Result<void> {
      struct stat st {};
      auto fd = open_output(AT_FDCWD, path, O_WRONLY | flags, 0600, st);
      if (!fd) return std::unexpected(std::move(fd.error()));
      ::close(*fd);
      return {};
    };
  };
  const Writer writers[] = {
      {"replace", [](const std::string& path) { return replace_file_atomically(path, base::as_bytes("secret")); }},
      {"writer",
       [](const std::string& path) -> base::Result<void> {
         auto writer = AtomicFileWriter::create(path);
         if (!writer) return std::unexpected(std::move(writer.error()));
         if (auto wrote = writer->write(base::as_bytes("secret")); !wrote) return wrote;
         return writer->commit();
       }},
      {"output", through_output(O_CREAT | O_TRUNC | O_NOFOLLOW)},
      {"output through links", through_output(O_CREAT | O_TRUNC)},
  };
  for (const bool sticky : {false, true}) {
    const std::string shared = dir_ + (sticky ? "/sticky" : "/open");
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), sticky ? 01777 : 0777), 0);
    const auto at = [&](const char* name) { return shared + "/" + name; };
    std::ofstream(at("file")) << "theirs";
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0666), 0);
    ASSERT_EQ(::mknod(at("device").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", at("socket").c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(sock);
    std::vector<std::string> targets;
    for (const char* kind : {"file", "fifo", "device", "socket"}) {
      ASSERT_EQ(::lchown(at(kind).c_str(), kOther, kOther), 0);
      targets.push_back(at(kind));
      // Their link, and the user's own, to it.
      const std::string theirs = at(kind) + "-their-link", own = at(kind) + "-own-link";
      ASSERT_EQ(::symlink(kind, theirs.c_str()), 0);
      ASSERT_EQ(::lchown(theirs.c_str(), kOther, kOther), 0);
      ASSERT_EQ(::symlink(kind, own.c_str()), 0);
      targets.push_back(theirs);
      targets.push_back(own);
    }
    std::map<std::string, struct stat> before;
    for (const auto& target : targets) ASSERT_EQ(::lstat(target.c_str(), &before[target]), 0);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, shared.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_MOVED_TO), 0);
    for (const Writer& writer : writers) {
      for (const auto& target : targets) {
        SCOPED_TRACE(std::string(writer.name) + " to " + target);
        auto wrote = writer.write(target);
        ASSERT_FALSE(wrote.has_value());
        EXPECT_EQ(wrote.error().message(), target + " belongs to another user");
      }
    }
    std::vector<std::string> events;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
      for (char* event_at = buffer; event_at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(event_at);
        events.push_back(fmt::format("{:x} {}", event->mask, event->name));
        event_at += sizeof(inotify_event) + event->len;
      }
    }
    ::close(watch);
    EXPECT_EQ(events, std::vector<std::string>{}) << (sticky ? "sticky" : "not sticky");
    for (const auto& target : targets) {
      SCOPED_TRACE(target);
      struct stat now {};
      ASSERT_EQ(::lstat(target.c_str(), &now), 0);
      EXPECT_EQ(now.st_ino, before[target].st_ino);
      EXPECT_EQ(now.st_mode, before[target].st_mode);
      EXPECT_EQ(now.st_uid, before[target].st_uid);
    }
    std::ifstream kept(at("file"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "theirs");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(shared), {}), static_cast<long>(targets.size()));
  }
}

// The names that appear in the directory while a file is written: a new
// target is linked under its own name straight from the unnamed file, so no
// temporary name exists at any moment (nothing a kill could leave behind);
// an existing one is replaced through the temporary name.
TEST_F(RealFileSystemTest, ANewTargetAppearsUnderItsOwnNameOnly) {
  const std::regex temp_name("\\.[0-9a-f-]{36}\\.tmp");
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "existing target" : "new target");
    if (exists) put("app.env", "old");
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    auto wrote = replace_file_atomically(dir_ + "/app.env", base::as_bytes("SECRET=1\n"));
    ASSERT_TRUE(wrote.has_value()) << wrote.error().message();
    std::set<std::string> created, moved_to;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        const std::string name = std::regex_match(event->name, temp_name) ? "{temp}" : event->name;
        ((event->mask & IN_CREATE) != 0 ? created : moved_to).insert(name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    ::close(watch);
    if (exists) {
      EXPECT_EQ(created, std::set<std::string>{"{temp}"});
      EXPECT_EQ(moved_to, std::set<std::string>{"app.env"});
    } else {
      EXPECT_EQ(created, std::set<std::string>{"app.env"});
      EXPECT_EQ(moved_to, std::set<std::string>{});
    }
    std::ifstream back(dir_ + "/app.env");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), "SECRET=1\n");
    EXPECT_EQ(names(), std::vector<std::string>{"app.env"});
  }
}

std::string content_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file that has another name elsewhere (a hard link someone made to it)
// gets nothing from a writer that writes in place: what is written would be
// read through the other name. The writers that replace the name are
// unchanged: the other name keeps the old content.
TEST_F(RealFileSystemTest, InPlaceWritersRefuseAFileWithOtherNames) {
  put("target", "precious");
  ASSERT_EQ(::link((dir_ + "/target").c_str(), (dir_ + "/other-name").c_str()), 0);
  ASSERT_EQ(::symlink("target", (dir_ + "/link").c_str()), 0);
  struct Case {
    const char* name;
    const char* path;
    int flags;
  };
  const Case cases[] = {
      {"download", "target", O_WRONLY | O_CREAT | O_NOFOLLOW},
      {"PID file", "target", O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK},
      {"log", "target", O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK},
      {"log through a link", "link", O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK},
      {"truncating", "target", O_WRONLY | O_TRUNC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + c.path;
    struct stat st {};
    auto fd = open_output(AT_FDCWD, path, c.flags, 0600, st);
    if (fd) ::close(*fd);
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error().message(), path + " has more than one link");
    EXPECT_EQ(content_of(dir_ + "/target"), "precious");
  }
  // With its other name gone, the file is written in place again.
  ASSERT_EQ(::unlink((dir_ + "/other-name").c_str()), 0);
  struct stat st {};
  auto fd = open_output(AT_FDCWD, dir_ + "/target", O_WRONLY | O_NOFOLLOW, 0600, st);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  ::close(*fd);

  ASSERT_EQ(::link((dir_ + "/target").c_str(), (dir_ + "/other-name").c_str()), 0);
  ASSERT_TRUE(replace_file_atomically(dir_ + "/target", base::as_bytes("replaced")).has_value());
  EXPECT_EQ(content_of(dir_ + "/target"), "replaced");
  EXPECT_EQ(content_of(dir_ + "/other-name"), "precious");
}

using Fd = base::UniqueFd;

// The atomic writer takes the target's owner and kind from the one
// descriptor it holds, not from what the name shows later: a swap after the
// look neither sends the content elsewhere nor lets another user's target
// through.
TEST_F(RealFileSystemTest, TheTargetIsWhatWasHeld) {
  const std::string target = dir_ + "/out";
  const auto hold = [&] { return ::open(target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); };
  const auto swap_in = [&](const std::string& name) {
    ASSERT_EQ(::rename((dir_ + "/" + name).c_str(), target.c_str()), 0);
  };

  // The user's FIFO looked at, then a regular file put at its name: the
  // content goes into the FIFO, and the file is left as it was.
  ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
  Fd reader(::open(target.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_GE(reader.get(), 0);
  Fd held(hold());
  ASSERT_GE(held.get(), 0);
  put("decoy", "the user's");
  swap_in("decoy");
  auto writer = AtomicFileWriter::create_held(AT_FDCWD, target, held.get());
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  ASSERT_TRUE(writer->write(base::as_bytes("through the pipe")).has_value());
  ASSERT_TRUE(writer->commit().has_value());
  char buffer[64] = {};
  EXPECT_EQ(
      std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(::read(reader.get(), buffer, sizeof buffer), 0))),
      "through the pipe");
  EXPECT_EQ(content_of(target), "the user's");
  EXPECT_EQ(names(), std::vector<std::string>{"out"});

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a FIFO to another user";
  // Another user's FIFO looked at, then the user's own file put at its
  // name: refused with the one text, and nothing reaches either.
  ASSERT_EQ(::unlink(target.c_str()), 0);
  ASSERT_EQ(::mkfifo(target.c_str(), 0666), 0);
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  Fd their_reader(::open(target.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_GE(their_reader.get(), 0);
  Fd their_held(hold());
  ASSERT_GE(their_held.get(), 0);
  put("own", "the user's own");
  swap_in("own");
  auto refused = AtomicFileWriter::create_held(AT_FDCWD, target, their_held.get());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), target + " belongs to another user");
  ASSERT_NE(refused.error().find<AtomicWriteFailure>(), nullptr);
  EXPECT_EQ(refused.error().find<AtomicWriteFailure>()->step, AtomicWriteStep::Create);
  EXPECT_EQ(::read(their_reader.get(), buffer, sizeof buffer), 0);  // no writer ever came
  EXPECT_EQ(content_of(target), "the user's own");
  EXPECT_EQ(names(), std::vector<std::string>{"out"});
}

// Runs `child` in a child process and gives back what it returned
// (`nullopt` when it returned "skip": what it needs is not there). The
// child may `pause()` once: `meanwhile` then runs here before it goes on.
std::optional<std::string> in_child(const std::function<std::string(const std::function<void()>& pause)>& child,
                                    const std::function<void()>& meanwhile = {}) {
  int out[2], ready[2], go[2];
  if (::pipe(out) != 0 || ::pipe(ready) != 0 || ::pipe(go) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::close(ready[0]);
    ::close(go[1]);
    const auto pause = [&] {
      char byte = 0;
      if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(2);
    };
    std::string result;
    try {
      result = child(pause);
    } catch (...) {
      result = "the child threw";
    }
    if (result == "skip") ::_exit(77);
    const bool whole = ::write(out[1], result.data(), result.size()) == static_cast<ssize_t>(result.size());
    ::_exit(whole ? 0 : 1);
  }
  ::close(out[1]);
  ::close(ready[1]);
  ::close(go[0]);
  char byte = 0;
  if (::read(ready[0], &byte, 1) == 1) {
    if (meanwhile) meanwhile();
    if (::write(go[1], &byte, 1) != 1) return "pipe failed";
  }
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  for (int fd : {out[0], ready[0], go[1]}) ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed: " + got;
  return got;
}

template <class T>
std::string outcome(const base::Result<T>& result) {
  return result ? std::string("written") : result.error().message();
}

// Without /proc a held descriptor cannot be reopened for writing: every
// write in place says so (a file that exists is not "missing", a link to a
// FIFO is not "a link to neither a device nor a pipe"), and what replaces
// its target still works. Run in a mount namespace of its own, with an
// empty /proc.
TEST_F(RealFileSystemTest, WithoutProcNothingIsWrittenInPlace) {
  put("file", "kept");
  ASSERT_EQ(::mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("pipe", (dir_ + "/to-pipe").c_str()), 0);
  const std::string dir = dir_;
  auto got = in_child([&dir](const std::function<void()>&) -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "skip";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      return "skip";
    }
    // Someone reads the FIFO: only /proc stands in the way.
    const int reader = ::open((dir + "/pipe").c_str(), O_RDONLY | O_NONBLOCK);
    std::string out;
    for (const char* name : {"file", "to-pipe"}) {
      struct stat st {};
      auto fd = open_output(AT_FDCWD, dir + "/" + name, O_WRONLY | O_CREAT, 0600, st);
      if (fd) ::close(*fd);
      out += outcome(fd) + "\n";
    }
    out += outcome(replace_file_atomically(dir + "/pipe", base::as_bytes("x"))) + "\n";
    out += outcome(replace_file_atomically(dir + "/new", base::as_bytes("new"))) + "\n";
    ::close(reader);
    return out;
  });
  if (!got) GTEST_SKIP() << "needs root to make a mount namespace";
  EXPECT_EQ(*got, dir_ + "/file cannot be written in place without /proc\n" + dir_ +
                      "/to-pipe cannot be written in place without /proc\n" + dir_ +
                      "/pipe cannot be written in place without /proc\nwritten\n");
  EXPECT_EQ(content_of(dir_ + "/file"), "kept");
  EXPECT_EQ(content_of(dir_ + "/new"), "new");
}

// A rename that the kernel refuses because another user's file was put at
// the target's name meanwhile (a sticky directory keeps it theirs) gives
// the one text, not "Operation not permitted"; the temporary file goes.
TEST_F(RealFileSystemTest, ARenameOntoAnotherUsersFileGivesTheOneText) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string shared = dir_ + "/sticky";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const int dir = ::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  Fd closing(dir);
  auto got = in_child(
      [dir](const std::function<void()>& pause) -> std::string {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return "setresuid failed";
        auto writer = AtomicFileWriter::create_at(dir, "out");
        if (!writer) return writer.error().message();
        if (auto wrote = writer->write(base::as_bytes("the secret")); !wrote) return wrote.error().message();
        pause();
        auto committed = writer->commit();
        const auto* failure = committed ? nullptr : committed.error().find<AtomicWriteFailure>();
        return outcome(committed) + (failure != nullptr && failure->step == AtomicWriteStep::Rename ? " (rename)" : "");
      },
      [&] { std::ofstream(shared + "/out") << "theirs"; });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "out belongs to another user (rename)");
  EXPECT_EQ(content_of(shared + "/out"), "theirs");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(shared)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"out"});
}

}  // namespace
}  // namespace kivo::fs
