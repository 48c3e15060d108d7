"""`item share`, `item member list|update|remove` and `item alias create` against the double: one
item shared with an existing user, a new user and a group (each invite checked by the double as the
invitee would open it: the item's keys, not the vault's), the item's members listed in both forms,
changed and removed, and aliases created with the first offered suffix and mailbox and read back."""
import json
import tempfile

import pytest

from conftest import Cli, Commands, NO_DESKTOP, serve, web_login

SCENARIO = {
    "name": "itemshares",
    "groups": [{"name": "crew", "email": "crew@kivo.test", "members": ["bob"], "description": "crew"}],
    "users": [
        {"name": "alice", "email": "alice@kivo.test", "password": "alice item share password",
         "personal_access_tokens": [{"name": "ci"}],
         "vaults": [
             {"name": "Shared", "rotations": 2, "tokens": [{"token": "ci", "role": "2"}],
              "items": [{"name": "Wiki", "type": "login", "login": {"itemUsername": "w", "password": "pw"},
                         "first_rotation": 1},
                        {"name": "Keys", "type": "note", "note": "door codes"}],
              "item_shares": [{"item": "Keys", "user": "bob", "role": "3"},
                              {"item": "Keys", "user": "carol", "role": "2"}]},
             {"name": "Other", "rotations": 1},
         ]},
        {"name": "bob", "email": "bob@kivo.test", "password": "bob item share password"},
        {"name": "carol", "email": "carol@kivo.test", "password": "carol item share password"},
    ],
}
ENV = {**NO_DESKTOP, "NO_COLOR": "1"}


@pytest.fixture(scope="module")
def d():
    yield from serve(SCENARIO)


@pytest.fixture(scope="module")
def alice(d):
    with tempfile.TemporaryDirectory() as home:
        cli = Cli(home).using(d, proxy=True)
        code, _, err, _ = web_login(cli, d, "alice")
        assert code == 0, err
        yield cli


@pytest.fixture(autouse=True)
def clean(d):
    d.control.clear_faults()
    d.control.clear_log()


COMMANDS = Commands(env=ENV)
run, ok, failed = COMMANDS.run, COMMANDS.ok, COMMANDS.failed


def vault(d, name):
    return next(v for v in d.control.data()["vaults"] if v["content"]["name"] == name)


def share_of(d, name):
    return next(s["id"] for s in vault(d, name)["shares"] if s["kind"] == "user" and s["owner"])


def item_of(d, vault_name, title):
    return next(i for i in vault(d, vault_name)["items"] if i["content"]["metadata"]["name"] == title)


def writes(d):
    return [(e["method"], e["path"]) for e in d.control.requests() if e["method"] != "GET"]


def test_share_an_item_with_an_existing_user_a_new_user_and_a_group(d, alice):
    sid, wiki = share_of(d, "Shared"), item_of(d, "Shared", "Wiki")
    before = len(d.control.invites())
    assert ok(alice, "item", "share", "--share-id", sid, "--item-id", wiki["id"], "carol@kivo.test",
              "--role", "editor") == ""
    assert ok(alice, "item", "share", "--share-id", sid, "--item-id", wiki["id"], "newcomer@kivo.test") == ""
    assert ok(alice, "item", "share", "--share-id", sid, "--item-id", wiki["id"], "--group-name", "crew",
              "--role", "manager") == "Item shared with group crew\n"
    existing, new_user, group = d.control.invites()[before:]
    for invite, kind, email, role in [(existing, "existing", "carol@kivo.test", "2"),
                                      (new_user, "new_user", "newcomer@kivo.test", "3"),
                                      (group, "existing", "crew@kivo.test", "1")]:
        assert (invite["kind"], invite["email"], invite["role"]) == (kind, email, role)
        assert invite["target_ok"]
        assert (invite["body"]["TargetType"], invite["body"]["ItemID"], invite["body"]["FolderID"]) == \
            (2, wiki["id"], None)
    # The item's keys of both rotations, each opening for the invitee to the item's own key.
    for invite in (existing, group):
        assert sorted(k["rotation"] for k in invite["keys"]) == [1, 2]
        assert all(k["opens"] and k["signed_by_inviter"] for k in invite["keys"]), invite["keys"]
    assert new_user["signature_ok"]
    assert [p for _, p in writes(d)] == [f"/kivo/v1/share/{sid}/invite/batch",
                                         f"/kivo/v1/share/{sid}/invite/new_user/batch",
                                         f"/kivo/v1/share/{sid}/invite/batch"]


@pytest.mark.parametrize("args,message", [
    (["carol@kivo.test", "--group-id", "g"], "Error: Please provide exactly one of: email, --group-id or --group-name\n"),
    ([], "Error: Please provide exactly one of: email, --group-id or --group-name\n"),
])
def test_share_target_must_be_exactly_one(d, alice, args, message):
    assert failed(alice, "item", "share", "--share-id", "s", "--item-id", "i", *args) == message
    assert d.control.requests() == []


def test_share_failures(d, alice):
    sid, wiki = share_of(d, "Shared"), item_of(d, "Shared", "Wiki")
    err = failed(alice, "item", "share", "--share-id", sid, "--item-id", wiki["id"], "--group-name", "nobody")
    assert err.startswith("Error: Error finding group\n\nCaused by:\n"), err
    assert "Could not find group with name nobody" in err
    d.control.add_fault({"status": 422, "code": 2001}, method="POST", path=f"/kivo/v1/share/{sid}/invite/batch")
    err = failed(alice, "item", "share", "--share-id", sid, "--item-id", wiki["id"], "carol@kivo.test")
    assert err.startswith("Error: Error sharing item\n\nCaused by:\n    0: Error sending invite to item request\n"
                          "    1: Error sending existing user invite\n"), err
    # An item of another vault is not reached through this share.
    other = item_of(d, "Shared", "Keys")
    err = failed(alice, "item", "share", "--share-id", share_of(d, "Other"), "--item-id", other["id"],
                 "carol@kivo.test")
    assert err.startswith("Error: Error sharing item\n\nCaused by:\n    0: Error creating invite to vault request\n"), err


def test_members_listed_changed_and_removed(d, alice):
    sid, keys = share_of(d, "Shared"), item_of(d, "Shared", "Keys")
    members = [s for s in vault(d, "Shared")["shares"] if s["target_id"] == keys["id"]]
    by_user = {s["user"]: s["id"] for s in members}
    assert ok(alice, "item", "member", "list", "--share-id", sid, "--item-id", keys["id"]) == \
        "- bob@kivo.test: Viewer\n- carol@kivo.test: Editor\n"
    listed = json.loads(ok(alice, "item", "member", "list", "--share-id", sid, "--item-id", keys["id"],
                           "--output", "json"))
    assert listed == [
        {"member_share_id": by_user["bob"], "email": "bob@kivo.test", "name": "bob", "is_group_share": False,
         "role": "Viewer", "target_type": "Item"},
        {"member_share_id": by_user["carol"], "email": "carol@kivo.test", "name": "carol",
         "is_group_share": False, "role": "Editor", "target_type": "Item"}]
    assert ok(alice, "item", "member", "list", "--share-id", sid, "--item-id", item_of(d, "Shared", "Wiki")["id"],
              "--output", "json") == "[]\n"

    assert ok(alice, "item", "member", "update", "--share-id", sid, "--member-share-id", by_user["bob"],
              "--role", "manager") == "Successfully updated member role\n"
    assert ok(alice, "item", "member", "remove", "--share-id", sid, "--member-share-id", by_user["carol"]) == \
        "Successfully removed member from item\n"
    assert ok(alice, "item", "member", "list", "--share-id", sid, "--item-id", keys["id"]) == \
        "- bob@kivo.test: Manager\n"
    assert writes(d) == [("PUT", f"/kivo/v1/share/{sid}/user/{by_user['bob']}"),
                         ("DELETE", f"/kivo/v1/share/{sid}/user/{by_user['carol']}")]


def test_member_failures(d, alice):
    sid, keys = share_of(d, "Shared"), item_of(d, "Shared", "Keys")
    d.control.add_fault({"status": 422, "code": 2501}, method="GET", path=f"/kivo/v1/share/{sid}/user/item/{keys['id']}")
    err = failed(alice, "item", "member", "list", "--share-id", sid, "--item-id", keys["id"])
    assert err.startswith("Error: Error retrieving item members\n\nCaused by:\n    0: Error fetching item members\n"
                          "    1: Could not perform operation. Reason: "), err
    err = failed(alice, "item", "member", "update", "--share-id", sid, "--member-share-id", "nobody",
                 "--role", "viewer")
    assert err.startswith("Error: Error updating item member\n\nCaused by:\n"), err
    err = failed(alice, "item", "member", "remove", "--share-id", sid, "--member-share-id", "nobody")
    assert err.startswith("Error: Error removing item member\n\nCaused by:\n"), err


def test_alias_created_with_the_first_suffix_and_mailbox_and_read_back(d, alice):
    sid = share_of(d, "Shared")
    out = ok(alice, "item", "alias", "create", "--share-id", sid, "--prefix", "shop")
    assert out == "shop.x1@alias.kivo.test\n"
    created = d.control.call("GET", "/data/alias_options")[-1]
    assert (created["prefix"], created["suffix"], created["mailboxes"], created["alias_name"]) == \
        ("shop", "x1@alias.kivo.test", [11], None)
    stored = next(i for i in vault(d, "Shared")["items"] if i["id"] == created["item"])
    assert stored["content"]["metadata"]["name"] == "Alias for shop"
    assert "alias" in stored["content"]["content"]
    viewed = json.loads(ok(alice, "item", "view", "--share-id", sid, "--item-id", created["item"], "--output", "json"))
    assert viewed["item"]["alias_email"] == "shop.x1@alias.kivo.test"
    assert viewed["item"]["content"]["title"] == "Alias for shop"

    as_json = json.loads(ok(alice, "item", "alias", "create", "--vault-name", "Shared", "--prefix", "news",
                            "--output", "json"))
    assert list(as_json) == ["id", "alias"] and as_json["alias"] == "news.x1@alias.kivo.test"


def test_alias_failures(d, alice):
    sid = share_of(d, "Shared")
    assert failed(alice, "item", "alias", "create", "--prefix", "x") == \
        "Error: Please provide either --share-id or --vault-name\n"
    assert d.control.requests(path=f"/kivo/v1/share/{sid}/alias/options") == []
    cases = [
        ({"Suffixes": [], "Mailboxes": [{"ID": 1}], "CanCreateAlias": True},
         ["Error creating create_alias request", "No suffix found"]),
        ({"Suffixes": [{"Suffix": "s", "SignedSuffix": "s.sig"}], "Mailboxes": [], "CanCreateAlias": True},
         ["Error creating create_alias request", "No mailbox found"]),
        ({"Suffixes": [], "Mailboxes": [], "CanCreateAlias": False},
         ["Error creating create_alias request", "Error fetching alias options",
          "Server does not support creating aliases for this share"]),
    ]
    try:
        for options, chain in cases:
            d.control.call("POST", "/data/alias_options", {"share": sid, "options": options})
            err = failed(alice, "item", "alias", "create", "--share-id", sid, "--prefix", "x")
            want = "Error: Error creating alias\n\nCaused by:\n" + "".join(
                f"    {n}: {m}\n" for n, m in enumerate(chain))
            assert err == want
        assert not [p for _, p in writes(d) if p.endswith("/alias/custom")]
    finally:
        d.control.call("POST", "/data/alias_options", {"share": sid, "options": None})


@pytest.fixture(scope="module")
def token(d):
    with tempfile.TemporaryDirectory() as home:
        cli = Cli(home).using(d)
        r = cli.run("login", "--pat", d.user("alice")["tokens"][0]["text"])
        assert r.returncode == 0, r.stderr
        yield cli


@pytest.mark.parametrize("target,head", [
    (["carol@kivo.test"], "Error: Error sharing item\n\nCaused by:\n"
                          "    Personal access tokens cannot perform this operation\n"),
    (["--group-name", "crew"], "Error: Error finding group\n"),
])
def test_a_token_session_shares_nothing(d, token, target, head):
    sid, wiki = share_of(d, "Shared"), item_of(d, "Shared", "Wiki")
    before = len(d.control.invites())
    err = failed(token, "item", "share", "--share-id", sid, "--item-id", wiki["id"], *target)
    assert err.startswith(head), err
    assert len(d.control.invites()) == before
    assert not [p for _, p in writes(d) if "/invite/" in p]
