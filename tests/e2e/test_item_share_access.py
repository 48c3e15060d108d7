"""An item shared on its own, read and moved by the one it was shared with, in a user session and
in a token session: the share's keys are the item's own keys and its revisions come without an
`ItemKey`, so the program opens the item with the share key itself. Each move starts from a fresh
login, so no key cached by an earlier command helps it. Item invites, from the owner's vault share
and from a folder share holding the item, are listed, accepted and the item read, or rejected."""
import json
import os
import re
import tempfile

import pytest

from conftest import Cli, Commands, NO_DESKTOP, serve, web_login

NOTE = "the router's notes"
SCENARIO = {
    "name": "itemaccess",
    "users": [
        {"name": "alice", "vaults": [{
            "name": "Home", "rotations": 2,
            "items": [{"name": "Router", "type": "login", "first_rotation": 1,
                       "login": {"itemUsername": "admin", "password": "router pw",
                                 "totpUri": "otpauth://totp/r?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"},
                       "files": [{"name": "manual.txt", "mime_type": "text/plain", "text": NOTE}]},
                      {"name": "Other", "type": "note", "note": "not shared"},
                      {"name": "Wiki", "type": "login", "folder": "Work", "first_rotation": 1,
                       "login": {"itemUsername": "w", "password": "wiki pw"}}],
            "folders": [{"name": "Work"}],
            "item_shares": [{"item": "Router", "user": "bob", "role": "2"},
                            {"item": "Router", "token": "ci", "role": "2"}],
            "folder_shares": [{"folder": "Work", "user": "bob", "role": "1"}]}]},
        {"name": "bob", "personal_access_tokens": [{"name": "ci"}],
         "vaults": [{"name": "Mine", "tokens": [{"token": "ci", "role": "2"}]}]},
        {"name": "carol"},
    ],
}
ENV = {**NO_DESKTOP, "NO_COLOR": "1"}


@pytest.fixture
def d():
    yield from serve(SCENARIO)


def logged_in(d, session, home, user="bob"):
    cli = Cli(home)
    if session == "token":
        cli.using(d)
        r = cli.run("login", "--pat", d.user(user)["tokens"][0]["text"])
        assert r.returncode == 0, r.stderr
    else:
        cli.using(d, proxy=True)
        code, _, err, _ = web_login(cli, d, user)
        assert code == 0, err
    return cli


COMMANDS = Commands(env=ENV)
ok = COMMANDS.ok


def vault(d, name):
    return next(v for v in d.control.data()["vaults"] if v["content"]["name"] == name)


def item_of(d, title):
    return next(i for i in vault(d, "Home")["items"] if i["content"]["metadata"]["name"] == title)


def router(d):
    return item_of(d, "Router")


def item_share(d, session):
    kind = "token" if session == "token" else "user"
    return next(s["id"] for s in vault(d, "Home")["shares"] if s["kind"] == kind and s["target_id"] == router(d)["id"])


@pytest.mark.parametrize("session", ["user", "token"])
def test_an_item_share_is_read_and_moved_with_the_items_own_keys(d, session):
    item, sid = router(d), item_share(d, session)
    assert sorted(item["keys"]) == ["1", "2"]
    with tempfile.TemporaryDirectory() as home:
        cli = logged_in(d, session, home)
        assert ok(cli, "item", "view", "--share-id", sid, "--item-id", item["id"], "--field", "password") == \
            "router pw\n"
        totp = json.loads(ok(cli, "item", "totp", "--share-id", sid, "--item-id", item["id"], "--output", "json"))
        assert re.fullmatch(r"\d{6}", totp["totp"]), totp
        out = os.path.join(home, "manual.txt")
        ok(cli, "item", "attachment", "download", "--share-id", sid, "--item-id", item["id"],
           "--attachment-id", item["files"][0]["id"], "--output", out)
        with open(out, encoding="utf-8") as f:
            assert f.read() == NOTE
    keys = [e for e in d.control.requests(method="GET") if e["path"] == f"/kivo/v1/share/{sid}/key"]
    assert keys and all(e["status"] == 200 for e in keys)

    with tempfile.TemporaryDirectory() as home:
        cli = logged_in(d, session, home)
        d.control.clear_log()
        new_id = ok(cli, "item", "move", "--from-share-id", sid, "--item-id", item["id"],
                    "--to-vault-name", "Mine").strip()
    moves = [e for e in d.control.requests(method="PUT") if e["path"].endswith("/item/share")]
    assert [e["status"] for e in moves] == [200]
    assert [k["KeyRotation"] for k in moves[0]["json"]["Items"][0]["ItemKeys"]] == [1, 2]
    assert router_gone(d) and new_id in {i["id"] for i in vault(d, "Mine")["items"]}
    moved = next(i for i in vault(d, "Mine")["items"] if i["id"] == new_id)
    assert moved["content"]["content"]["login"]["password"] == "router pw"


def router_gone(d):
    return all(i["content"]["metadata"]["name"] != "Router" for i in vault(d, "Home")["items"])


def item_invites(d):
    return [p for p in d.control.pending_invites() if p["invited_email"] == "carol@kivo.test" and p["answer"] is None]


# The owner shares the item through the vault, with every key of the item; the holder of a folder
# share shares an item of the folder with the one key of its newest revision.
@pytest.mark.parametrize("inviter,title,rotations,password", [
    ("alice", "Router", [1, 2], "router pw"),
    ("bob", "Wiki", [2], "wiki pw"),
], ids=["vault share", "folder share"])
def test_an_item_invite_is_listed_accepted_and_the_item_read(d, inviter, title, rotations, password):
    item = item_of(d, title)
    inviting_share = next(s["id"] for s in vault(d, "Home")["shares"]
                          if s.get("user") == inviter and s["kind"] == "user" and s["target_type"] != 2)
    with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as c:
        sharer, carol = logged_in(d, "user", a, inviter), logged_in(d, "user", c, "carol")
        assert ok(sharer, "item", "share", "--share-id", inviting_share, "--item-id", item["id"],
                  "carol@kivo.test") == ""
        [invite] = item_invites(d)
        token = invite["token"]
        assert (invite["target_type"], invite["target_id"]) == (2, item["id"])
        assert ok(carol, "invite", "list") == f"- [{token}]: Type=Item | From {inviter}@kivo.test\n"
        assert ok(carol, "invite", "accept", token) == ""
        [answer] = [a for a in d.control.invite_answers() if a["token"] == token]
        assert (answer["kind"], [(k["rotation"], k["opens"]) for k in answer["keys"]]) == \
            ("accept", [(r, True) for r in rotations])
        [share] = [s for s in vault(d, "Home")["shares"] if s.get("user") == "carol"]
        assert share["target_id"] == item["id"]
        assert ok(carol, "invite", "list") == ""
        assert ok(carol, "item", "view", "--share-id", share["id"], "--item-id", item["id"], "--field",
                  "password") == f"{password}\n"


def test_an_item_invite_rejected_is_gone(d):
    item, home_share = router(d), next(s["id"] for s in vault(d, "Home")["shares"] if s["owner"])
    with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as c:
        alice, carol = logged_in(d, "user", a, "alice"), logged_in(d, "user", c, "carol")
        ok(alice, "item", "share", "--share-id", home_share, "--item-id", item["id"], "carol@kivo.test")
        [invite] = item_invites(d)
        assert ok(carol, "invite", "reject", invite["token"]) == ""
        assert ok(carol, "invite", "list") == "" and item_invites(d) == []
        assert {"token": invite["token"], "kind": "reject"} in d.control.invite_answers()
