#include <gtest/gtest.h>

#include <vector>

#include "commands/folder/command.h"

namespace kivo::cli {
namespace {

OpenedFolder folder(std::string id, std::optional<std::string> parent, std::string name) {
  return OpenedFolder{std::move(id), "S", std::move(parent), FolderData{std::move(name)}};
}

TEST(FolderListOutput, HumanLinesCarryTheParentOfNestedFolders) {
  const std::vector<OpenedFolder> folders = {folder("A", std::nullopt, "Work"), folder("B", "A", "Taxes")};
  EXPECT_EQ(format_folder_lines(folders), "- Work: A\n- Taxes: B (parent: A)\n");
  EXPECT_EQ(format_folder_lines({}), "");
}

TEST(FolderListOutput, JsonIsIndentedWithNullParentsAndEscapedNames) {
  const std::vector<OpenedFolder> folders = {folder("A", std::nullopt, "Say \"hi\"\\\t\n"),
                                             folder("B", "A", "Привет 🙂")};
  EXPECT_EQ(write_folders_json(folders),
            "[\n"
            "  {\n"
            "    \"id\": \"A\",\n"
            "    \"share_id\": \"S\",\n"
            "    \"parent_folder_id\": null,\n"
            "    \"content\": {\n"
            "      \"name\": \"Say \\\"hi\\\"\\\\\\t\\n\"\n"
            "    }\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"B\",\n"
            "    \"share_id\": \"S\",\n"
            "    \"parent_folder_id\": \"A\",\n"
            "    \"content\": {\n"
            "      \"name\": \"Привет 🙂\"\n"
            "    }\n"
            "  }\n"
            "]");
  EXPECT_EQ(write_folders_json({}), "[]");
}

}  // namespace
}  // namespace kivo::cli
