// Batches of the user event stream, made by changes on the service double
// (its control interface changing alice's data, or scripting events that
// name things that do not exist), fetched from the stream and handled: what
// comes back opened, which stale caches go, and where a failed fetch stops.
#include <map>
#include <sstream>

#include "double_login_support.h"
#include "kivo/events/user_event_handlers.h"
#include "kivo/events/user_events.h"
#include "kivo/folders/revisions.h"
#include "kivo/item/list.h"
#include "kivo/vaults/list.h"

namespace kivo::cli {
namespace {

// One service runs for the whole suite, while each test logs in a client of its own. A test takes
// cursor() first, makes its changes through py(), then calls handle_after() with that cursor, so
// events from before it stay out of the batch.
class UserEventHandlersDoubleTest : public testing::DoubleLoginTest {
 protected:
  static void SetUpTestSuite() { start_double("data"); }

  void SetUp() override {
    DoubleLoginTest::SetUp();
    client_kivo_ = logged_in("alice");
    ASSERT_NE(client_kivo_, nullptr);
    // The lookup picks alice's own share of the vault out of all its shares, since item lists and
    // events go by share id, not by vault name.
    personal_ = py("print(next(s['id'] for s in c.vault('Personal')['shares'] "
                   "if s['user'] == 'alice' and s['kind'] == 'user'))");
  }

  std::string item_id(const std::string& name) { return py("print(c.item('" + name + "')['id'])"); }

  const KivoClient& kivo() const { return *client_kivo_; }

  // A failure is reported but does not end the test: the caller goes on with an empty id.
  std::string cursor() {
    auto id = run(fetch_last_user_event_id(kivo()));
    EXPECT_TRUE(id.has_value()) << base::format_with_causes(id.error());
    return id ? *id : std::string();
  }

  // Everything after `from`, handled.
  base::Result<HandledUserEvents> handle_after(const std::string& from) {
    // Errors of the fetch and of the handling come back as they are, with no message added, so a
    // test can compare the chain the handlers built.
    auto events = run(fetch_user_events(kivo(), from));
    if (!events) return std::unexpected(std::move(events.error()));
    return run(handle_events(kivo(), std::move(*events)));
  }

  // The paths of the requests logged since the log was last cleared.
  std::vector<std::string> paths_since_clear() {
    // Each line is the method and the path. No status is kept, so a request that failed counts as
    // sent too.
    std::istringstream in(py("for e in c.requests():\n    print(e['method'], e['path'])"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The same client reads before and after a batch, so a cache that was left standing would show.
  std::shared_ptr<KivoClient> client_kivo_;
  std::string personal_;
};

// Keeps the order of the items, which the comparisons of updated items rely on.
std::vector<std::string> titles(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& i : items) out.push_back(i.content.title);
  return out;
}

// Four changes make one batch: an update, a deletion, a new item and a new folder. The new item
// comes back among the updated items, after Roadmap as in the order of the changes, and the new
// folder among the updated folders.
TEST_F(UserEventHandlersDoubleTest, ItemAndFolderChangesComeBackOpenedAndTheirStaleCachesGo) {
  const std::string from = cursor();
  // The share's item pages and folder records are cached before the changes.
  auto listed = run(list_items(kivo(), personal_));
  ASSERT_TRUE(listed.has_value()) << base::format_with_causes(listed.error());
  ASSERT_TRUE(run(fetch_folder_revisions(kivo(), personal_)).has_value());
  // The ids are taken while the items still go by these titles; the rename and the deletion
  // follow.
  const std::string roadmap = item_id("Roadmap");
  const std::string vpn = item_id("VPN");

  py("c.update_item('Roadmap', name='Roadmap v2', type='note', note='next year')");
  py("c.delete_item('VPN')");
  py("c.add_item('Personal', name='Deploy key', type='sshKey', sshKey={'privateKey': 'PRIVATE', "
     "'publicKey': 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIdeploy deploy@host'})");
  const std::string garden = py("print(c.add_folder('Personal', 'Garden')['id'])");
  const std::string deploy = item_id("Deploy key");

  auto handled = handle_after(from);
  ASSERT_TRUE(handled.has_value()) << base::format_with_causes(handled.error());
  EXPECT_EQ(titles(handled->items_updated), (std::vector<std::string>{"Roadmap v2", "Deploy key"}));
  ASSERT_EQ(handled->items_updated.size(), 2u);
  EXPECT_EQ(handled->items_updated[0].id, roadmap);
  EXPECT_EQ(handled->items_updated[0].content.note, "next year");
  EXPECT_EQ(handled->items_deleted, (std::vector<EventShareItem>{{personal_, vpn}}));
  ASSERT_EQ(handled->folders_updated.size(), 1u);
  EXPECT_EQ(handled->folders_updated[0].id, garden);
  EXPECT_EQ(handled->folders_updated[0].content.name, "Garden");
  // The lists for the other kinds of change must stay empty: a changed item is not also reported
  // as a change of the share that holds it.
  EXPECT_TRUE(handled->shares_created.empty());
  EXPECT_TRUE(handled->shares_updated.empty());
  EXPECT_TRUE(handled->shares_deleted.empty());
  EXPECT_TRUE(handled->folders_deleted.empty());
  EXPECT_TRUE(handled->invites.empty());

  // The next reads come from the service again and show the changes.
  auto relisted = run(list_items(kivo(), personal_));
  ASSERT_TRUE(relisted.has_value()) << base::format_with_causes(relisted.error());
  auto now = titles(*relisted);
  EXPECT_NE(std::find(now.begin(), now.end(), "Roadmap v2"), now.end());
  EXPECT_NE(std::find(now.begin(), now.end(), "Deploy key"), now.end());
  EXPECT_EQ(std::find(now.begin(), now.end(), "VPN"), now.end());
  EXPECT_EQ(std::find(now.begin(), now.end(), "Roadmap"), now.end());
  auto folders = run(fetch_folder_revisions(kivo(), personal_));
  ASSERT_TRUE(folders.has_value());
  EXPECT_TRUE(std::any_of(folders->begin(), folders->end(), [&](const auto& f) { return f.folder_id == garden; }));

  // What the SSH agent takes from the batch: the new key to serve, and the
  // items whose keys it must not serve.
  SshKeyItemChanges changes = ssh_key_item_changes(*handled);
  // Deploy key is the one updated item with a key to serve. Roadmap was updated too, but it is a
  // note, so it is listed for removal: an item that has no key now may have had one before. In
  // that list the updated items come first, then the deleted ones.
  ASSERT_EQ(changes.updated.size(), 1u);
  EXPECT_EQ(changes.updated[0].id, deploy);
  EXPECT_EQ(changes.removed, (std::vector<EventShareItem>{{personal_, roadmap}, {personal_, vpn}}));

  // Trashing the key takes it away.
  const std::string next = cursor();
  // This batch needs the new cursor taken above; from the first one, the creation of the key would
  // be handled again.
  py("c.trash_item('Deploy key')");
  auto trashed = handle_after(next);
  ASSERT_TRUE(trashed.has_value()) << base::format_with_causes(trashed.error());
  changes = ssh_key_item_changes(*trashed);
  EXPECT_TRUE(changes.updated.empty());
  EXPECT_EQ(changes.removed, (std::vector<EventShareItem>{{personal_, deploy}}));
}

// Each kind of change alone, on caches filled before it: an item update,
// then an item and a folder deletion. Nothing stale comes back.
TEST_F(UserEventHandlersDoubleTest, EachChangeAloneDropsItsStaleCache) {
  // In a mixed batch the handler of one change can drop a cache that another should have dropped,
  // and reading again would not tell them apart. Filling the caches and then making a single kind
  // of change shows which one did it.
  py("c.add_item('Personal', name='Doomed', type='note', note='soon gone')");
  const std::string doomed = item_id("Doomed");
  const std::string shed = py("print(c.add_folder('Personal', 'Shed')['id'])");
  ASSERT_TRUE(run(list_items(kivo(), personal_)).has_value());
  ASSERT_TRUE(run(fetch_folder_revisions(kivo(), personal_)).has_value());

  const std::string before_update = cursor();
  py("c.update_item('Doomed', name='Doomed v2', type='note', note='still here')");
  auto updated = handle_after(before_update);
  ASSERT_TRUE(updated.has_value()) << base::format_with_causes(updated.error());
  EXPECT_EQ(titles(updated->items_updated), (std::vector<std::string>{"Doomed v2"}));
  EXPECT_TRUE(updated->items_deleted.empty());
  // This read also fills the item cache again, so the deletion below meets a filled one.
  auto after_update = run(list_items(kivo(), personal_));
  ASSERT_TRUE(after_update.has_value()) << base::format_with_causes(after_update.error());
  auto shown = titles(*after_update);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Doomed v2"), shown.end()) << "the old item came from the cache";

  const std::string from = cursor();
  // The deletion goes by the new title, but the event names the id, which the rename left alone.
  py("c.delete_item('Doomed v2')");
  py("c.delete_folder('" + shed + "')");

  auto handled = handle_after(from);
  ASSERT_TRUE(handled.has_value()) << base::format_with_causes(handled.error());
  EXPECT_EQ(handled->items_deleted, (std::vector<EventShareItem>{{personal_, doomed}}));
  EXPECT_EQ(handled->folders_deleted, (std::vector<EventShareFolder>{{personal_, shed}}));
  EXPECT_TRUE(handled->items_updated.empty());
  EXPECT_TRUE(handled->folders_updated.empty());

  auto relisted = run(list_items(kivo(), personal_));
  ASSERT_TRUE(relisted.has_value()) << base::format_with_causes(relisted.error());
  auto now = titles(*relisted);
  EXPECT_EQ(std::find(now.begin(), now.end(), "Doomed"), now.end()) << "the deleted item came from the cache";
  auto folders = run(fetch_folder_revisions(kivo(), personal_));
  ASSERT_TRUE(folders.has_value());
  EXPECT_FALSE(std::any_of(folders->begin(), folders->end(), [&](const auto& f) { return f.folder_id == shed; }))
      << "the deleted folder came from the cache";
}

TEST_F(UserEventHandlersDoubleTest, ShareChangesAndInvites) {
  const std::string from = cursor();
  // This read fills the share and vault lists before the changes, so a list left standing would
  // show the old description later.
  auto vaults = run(list_vaults(kivo()));
  ASSERT_TRUE(vaults.has_value()) << base::format_with_causes(vaults.error());

  py("c.set_vault_content('Personal', description='changed elsewhere')");
  const std::string bobs = py("print(c.add_share(\"Bob's vault\", role='3', user='alice')['id'])");
  // The invite and the event that announces it are two scripted steps. The event is given no
  // invite to name, so the handler has to fetch the invites itself.
  py("c.add_pending_invite('Hundred', 'bob', to='alice')\nc.add_event('invites', user='alice')");

  auto handled = handle_after(from);
  ASSERT_TRUE(handled.has_value()) << base::format_with_causes(handled.error());
  ASSERT_EQ(handled->shares_created.size(), 1u);
  EXPECT_EQ(handled->shares_created[0].share_id, bobs);
  // Changing the content of the vault reaches the client as an update of alice's share of it.
  ASSERT_EQ(handled->shares_updated.size(), 1u);
  EXPECT_EQ(handled->shares_updated[0].share_id, personal_);
  ASSERT_EQ(handled->invites.size(), 1u);
  EXPECT_EQ(handled->invites[0].inviter_email, "bob@kivo.test");
  EXPECT_TRUE(handled->invites[0].keys.empty());

  // The share and vault lists were dropped: the vaults read again show the
  // new description and the new vault.
  auto reread = run(list_vaults(kivo()));
  ASSERT_TRUE(reread.has_value()) << base::format_with_causes(reread.error());
  std::map<std::string, std::string> descriptions;
  // Looking up a missing name below gives an empty description, so a missing vault fails the
  // comparison and does not crash the test.
  for (const auto& v : *reread) descriptions[v.content.name] = v.content.description;
  EXPECT_EQ(descriptions["Personal"], "changed elsewhere");
  EXPECT_TRUE(descriptions.contains("Bob's vault"));
  SshKeyItemChanges changes = ssh_key_item_changes(*handled);
  EXPECT_EQ(changes.shares_to_reload, (std::vector<std::string>{bobs, personal_}));

  // A deleted share is listed by id and its cached item pages go.
  ASSERT_TRUE(run(list_items(kivo(), bobs)).has_value());
  const std::string next = cursor();
  py("c.delete_share('" + bobs + "')");
  py("c.clear_log()");
  auto deleted = handle_after(next);
  ASSERT_TRUE(deleted.has_value()) << base::format_with_causes(deleted.error());
  EXPECT_EQ(deleted->shares_deleted, (std::vector<std::string>{bobs}));
  EXPECT_EQ(ssh_key_item_changes(*deleted).shares_removed, (std::vector<std::string>{bobs}));
  auto gone = run(list_items(kivo(), bobs));
  EXPECT_FALSE(gone.has_value()) << "the items of a deleted share came from the cache";
}

// Scripted events naming what does not exist: the step of the failing
// handler ends the call with its message, and no later step sends anything.
TEST_F(UserEventHandlersDoubleTest, AFailedFetchStopsTheBatchAtItsStep) {
  struct Case {
    const char* name;
    std::string events;  // control script adding the events
    std::vector<std::string> chain;  // the error's messages, outermost first
    std::string never_sent;  // no logged request path contains this
  };
  const std::string github = item_id("GitHub");
  // A good event for an item that exists. Placed after the bad one, it would lead to a request
  // with this id in its path if the batch went on.
  const std::string item_event = "c.add_event('item_updated', user='alice', share='" + personal_ + "', item='" +
                                 github + "')\n";
  // Together the cases show the order of the steps: the account refresh, created shares and
  // updated folders come before updated items, and those come before invites. Each case pairs a
  // failing step with an event of a later one, whose request must stay unsent.
  const std::vector<Case> cases = {
      {"a share that does not exist",
       "c.add_event('share_created', user='alice', share='no-such-share')\n" + item_event,
       {"Error handling shares created", "Error getting share"},
       "/item/" + github},
      {"a folder that does not exist",
       "c.add_event('folder_updated', user='alice', share='" + personal_ + "', folder='no-such-folder')\n" +
           item_event,
       {"Error handling folders updated"},
       "/item/" + github},
      {"an item that does not exist",
       "c.add_event('item_updated', user='alice', share='" + personal_ + "', item='no-such-item')\n"
       "c.add_event('invites', user='alice')\n",
       {"Error handling items updated", "Error getting item"},
       "/kivo/v1/invite"},
      {"the account refresh",
       "c.add_fault({'status': 422, 'body': {}}, method='GET', path='/core/v4/users')\n"
       "c.add_event('refresh_user', user='alice')\n" + item_event,
       {"Invalid status code: 422"},
       "/item/" + github},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cursor for each case keeps the bad events of earlier cases out of this batch, where
    // they could fail it first.
    const std::string from = cursor();
    py(c.events);
    // Cleared after the cursor and the script, so the log holds just what handle_after() sends.
    py("c.clear_log()");
    auto handled = handle_after(from);
    ASSERT_FALSE(handled.has_value());
    std::vector<std::string> chain{handled.error().message()};
    for (const std::string& cause : handled.error().cause_messages()) chain.push_back(cause);
    // The chain may go deeper than the case lists but must not be shorter: the next line takes a
    // range of that length, which may not run past the end.
    ASSERT_GE(chain.size(), c.chain.size()) << base::format_with_causes(handled.error());
    EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + c.chain.size()), c.chain)
        << base::format_with_causes(handled.error());
    for (const std::string& line : paths_since_clear()) EXPECT_EQ(line.find(c.never_sent), std::string::npos) << line;
    // The service is shared by the suite, so a fault left in place could hit a later test.
    py("c.clear_faults()");
  }
}

}  // namespace
}  // namespace kivo::cli
