#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/os_error.h"
#include "commands/item/attachment.h"

namespace kivo::cli {
namespace {

TEST(AttachmentName, LastNormalComponentOrTheGivenName) {
  const std::pair<std::string_view, std::string_view> named[] = {
      {"report.pdf", "report.pdf"},
      {"dir/file.txt", "file.txt"},
      {"/abs/path/x.bin", "x.bin"},
      {"a/b/", "b"},
      {"a/.", "a"},
      {"./a", "a"},
      {"a//b", "b"},
      {"a/./b/.", "b"},
  };
  for (const auto& [path, name] : named) {
    SCOPED_TRACE(path);
    auto got = attachment_name_from_path(std::nullopt, path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, name);
  }
  for (std::string_view path : {"/", "..", "x/..", ".", "", "//", "a/../.."}) {
    SCOPED_TRACE(path);
    auto got = attachment_name_from_path(std::nullopt, path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Could not determine a file name, use --name");
  }
  auto given = attachment_name_from_path(std::string("chosen"), "/");
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, "chosen");
}

// The bytes a buffer's allocation holds beyond its size, for checking that
// nothing of an earlier content is left there.
std::vector<std::uint8_t> spare_bytes(base::SecretBytes& buffer) {
  const std::size_t size = buffer.size();
  buffer.resize_uninitialized(buffer.capacity());
  std::vector<std::uint8_t> spare(buffer.data() + size, buffer.data() + buffer.size());
  buffer.resize(size);
  return spare;
}

TEST(ChunkWriting, WritesWholeAndLeavesTheBufferEmptyAndWiped) {
  // Several pieces and an uneven end: every byte reaches the file in order,
  // and none is left in the buffer, whose allocation stays for reuse.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, (std::size_t{3} << 20) / 4 + 5}) {
    SCOPED_TRACE(size);
    const int fd = ::memfd_create("chunk", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto chunk = base::SecretBytes::uninitialized(size);
    for (std::size_t i = 0; i < size; ++i) chunk[i] = static_cast<std::uint8_t>(1 + i % 251);
    const base::SecretBytes sent = chunk.clone();
    const std::size_t capacity = chunk.capacity();
    auto written = write_chunk_wiping(fd, chunk);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_TRUE(chunk.empty());
    EXPECT_EQ(chunk.capacity(), capacity);
    EXPECT_EQ(spare_bytes(chunk), std::vector<std::uint8_t>(capacity, 0));
    std::vector<std::uint8_t> file(size + 1);
    EXPECT_EQ(::pread(fd, file.data(), file.size(), 0), static_cast<ssize_t>(size));
    file.resize(size);
    EXPECT_TRUE(std::equal(file.begin(), file.end(), sent.span().begin(), sent.span().end()));
    ::close(fd);
  }
}

TEST(ChunkWriting, FailureGivesTheSystemError) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto chunk = base::SecretBytes::from_string("secret bytes");
  auto written = write_chunk_wiping(fd, chunk);
  ::close(fd);
  ASSERT_FALSE(written);
  const auto* os = written.error().find<base::OsError>();
  ASSERT_NE(os, nullptr) << written.error().message();
  EXPECT_EQ(os->code, EBADF);
}

}  // namespace
}  // namespace kivo::cli
