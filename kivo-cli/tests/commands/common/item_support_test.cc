/*
 * Checks three small helpers for item commands: the policy on viewing a share's contents, the
 * same-vault rule for moves, and the cutting of a list into chunks.
 */
#include "commands/common/item_support.h"

#include <gtest/gtest.h>

namespace kivo::cli {
namespace {

TEST(ShareViewing, SecondFlagRestricts) {
  struct Case {
    std::vector<std::uint8_t> flags;  // as the share record lists them
    bool restricted;
  };
  // The value 1 restricts wherever it stands in the list; 0 alone or an empty list does not. The
  // check and the refusal must agree in each case.
  const Case cases[] = {{{}, false}, {{0}, false}, {{1}, true}, {{0, 1}, true}};
  for (const auto& c : cases) {
    Share share;
    share.flags = c.flags;
    EXPECT_EQ(share_restricts_viewing(share), c.restricted);
    auto allowed = ensure_share_allows_viewing(share);
    EXPECT_EQ(!allowed, c.restricted);
    if (!allowed) {
      EXPECT_EQ(allowed.error().message(), "Viewing the contents of this item is not allowed by policy");
    }
  }
}

TEST(EnsureSameVault, ComparesBytes) {
  // The ids are compared exactly, so "S1" and "s1" count as different vaults.
  EXPECT_TRUE(ensure_same_vault("S1", "S1"));
  EXPECT_EQ(ensure_same_vault("S1", "s1").error().message(),
            "Moving an item to a folder or share root in a different vault is not supported");
}

TEST(ChunkList, ConsecutiveChunks) {
  std::vector<int> entries(250);
  for (int i = 0; i < 250; ++i) entries[i] = i;
  // 250 entries in chunks of 100 give 100, 100 and 50, in the original order.
  auto chunks = chunk_list<int>(entries, 100);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 100u);
  EXPECT_EQ(chunks[1].front(), 100);
  EXPECT_EQ(chunks[2].size(), 50u);
  EXPECT_EQ(chunks[2].back(), 249);
  EXPECT_TRUE(chunk_list<int>({}, 100).empty());
  EXPECT_EQ(chunk_list<int>(std::vector<int>{1, 2}, 0).size(), 2u);  // a size of 0 counts as 1
}

}  // namespace
}  // namespace kivo::cli
