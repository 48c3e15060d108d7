#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kivo::cli
