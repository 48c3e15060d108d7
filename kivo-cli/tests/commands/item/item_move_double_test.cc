// The bulk move of items to another vault against the service double: one
// call carries 250 items (two of them with keys of two rotations) from one
// vault into a vault whose newest key is of a later rotation. The double
// takes a move only when every key of every item opens under the
// destination's newest key to the item's own key, so its accepting the
// chunks and its own reading of the moved contents show the re-sealing.
#include <map>
#include <set>
#include <sstream>

#include "double_login_support.h"
#include "kivo/item/get_one.h"
#include "kivo/item/list.h"
#include "kivo/item/move.h"

namespace kivo::cli {
namespace {

class ItemMoveDoubleTest : public testing::DoubleLoginTest {
 protected:
  static void SetUpTestSuite() { start_double("moving"); }

  void SetUp() override {
    DoubleLoginTest::SetUp();
    client_kivo_ = logged_in("alice");
    ASSERT_NE(client_kivo_, nullptr);
  }

  std::string share_of(const std::string& vault) {
    return py("print(next(s['id'] for s in c.vault('" + vault + "')['shares'] if s['user'] == 'alice'))");
  }
  // The vault's items as the double itself reads them: ID to title.
  std::map<std::string, std::string> held_titles(const std::string& vault) {
    std::istringstream in(py("for i in c.vault('" + vault +
                             "')['items']:\n"
                             "    print(i['id'] + '\\t' + i['content']['metadata']['name'])"));
    std::map<std::string, std::string> out;
    for (std::string line; std::getline(in, line);) {
      auto tab = line.find('\t');
      if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return out;
  }
  // One line per move request since the log was cleared: the path, the
  // destination it names and how many items it carries.
  std::vector<std::string> move_requests() {
    std::istringstream in(
        py("for e in c.requests(method='PUT'):\n"
           "    if e['path'].endswith('/item/share'):\n"
           "        print(e['path'], e['status'], e['json']['ShareID'], len(e['json']['Items']))"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  const KivoClient& kivo() const { return *client_kivo_; }

  std::shared_ptr<KivoClient> client_kivo_;
};

TEST_F(ItemMoveDoubleTest, ABatchOfItemsMovesInChunksAndOpensInTheDestination) {
  const std::string source = share_of("Source");
  const std::string destination = share_of("Destination");

  // Both item lists are cached before the move; the move must drop them.
  auto listed = run(list_items(kivo(), source));
  ASSERT_TRUE(listed.has_value()) << base::format_with_causes(listed.error());
  ASSERT_EQ(listed->size(), 250u);
  auto empty = run(list_items(kivo(), destination));
  ASSERT_TRUE(empty.has_value()) << base::format_with_causes(empty.error());
  ASSERT_TRUE(empty->empty());

  std::vector<BulkItemEntry> entries;
  std::vector<std::string> titles;
  std::map<std::string, std::string> notes;  // title to note, of the source items
  for (const Item& item : *listed) {
    entries.push_back({source, item.id});
    titles.push_back(item.content.title);
    notes[item.content.title] = item.content.note;
  }
  ASSERT_EQ(std::set<std::string>(titles.begin(), titles.end()).size(), titles.size());

  py("c.clear_log()");
  auto moved = run(move_items(kivo(), entries, destination));
  ASSERT_TRUE(moved.has_value()) << base::format_with_causes(moved.error());
  ASSERT_EQ(moved->size(), entries.size());

  // Three chunks of at most 100, each from the source to the destination,
  // each taken.
  const std::string path = "/kivo/v1/share/" + source + "/item/share 200 " + destination + " ";
  EXPECT_EQ(move_requests(), (std::vector<std::string>{path + "100", path + "100", path + "50"}));

  // The k-th result holds the new ID of the k-th entry, as the double
  // itself reads the moved contents under the destination.
  const auto held = held_titles("Destination");
  EXPECT_EQ(held.size(), entries.size());
  std::set<std::string> new_ids;
  for (std::size_t k = 0; k < moved->size(); ++k) {
    SCOPED_TRACE(titles[k]);
    const auto& result = (*moved)[k];
    ASSERT_TRUE(result.has_value()) << base::format_with_causes(result.error());
    ASSERT_TRUE(result->has_value());
    const std::string& id = **result;
    EXPECT_NE(id, entries[k].item_id);
    new_ids.insert(id);
    auto at = held.find(id);
    ASSERT_NE(at, held.end()) << "not held under the destination: " << id;
    EXPECT_EQ(at->second, titles[k]);
  }
  EXPECT_EQ(new_ids.size(), entries.size());
  EXPECT_TRUE(held_titles("Source").empty());

  // The client reads the destination afresh, not its cached empty list,
  // and opens every moved item; the source lists nothing.
  auto relisted = run(list_items(kivo(), destination));
  ASSERT_TRUE(relisted.has_value()) << base::format_with_causes(relisted.error());
  std::set<std::string> listed_ids;
  for (const Item& item : *relisted) listed_ids.insert(item.id);
  EXPECT_EQ(listed_ids, new_ids);
  for (const std::string& id : new_ids) {
    auto opened = run(get_item_with_attachments(kivo(), destination, id));
    ASSERT_TRUE(opened.has_value()) << id << ": " << base::format_with_causes(opened.error());
    EXPECT_EQ(opened->item.share_id, destination);
    EXPECT_EQ(opened->item.content.title, held.at(id));
    EXPECT_EQ(opened->item.content.note, notes[held.at(id)]);
  }
  auto left = run(list_items(kivo(), source));
  ASSERT_TRUE(left.has_value()) << base::format_with_causes(left.error());
  EXPECT_TRUE(left->empty());
}

}  // namespace
}  // namespace kivo::cli
