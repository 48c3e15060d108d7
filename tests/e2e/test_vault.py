"""`kivo-cli vault ...` against the service double: every sub-command in its human and JSON form, a
created vault read back by a second session of the same user and by the double's own opening of its key
(gpg) and content, a rename that keeps a content field the client does not know, sharing with an
existing user, a new user and a group (each invite checked by the double as the invitee would open it),
the ownership transfer, and the refusals of a viewer, an editor and a token session.

Expectations come from the double's account of its data (`/data`), never from the program's output."""
import base64
import json
import os
import tempfile

import pytest

from conftest import Cli, Commands, NO_DESKTOP, serve, web_login

SCENARIO = {
    "name": "vaults",
    "groups": [{"name": "crew", "email": "crew@kivo.test", "members": ["bob"], "description": "crew"}],
    "users": [
        {"name": "alice", "email": "alice@kivo.test", "password": "alice vault password",
         "personal_access_tokens": [{"name": "ci"}, {"name": "helper", "agent": True}],
         "vaults": [
             {"name": "Team", "description": "shared", "display": [4, 2], "rotations": 2, "content_rotation": 1,
              "members": [{"user": "bob", "role": "2"}, {"user": "carol", "role": "3"}],
              "tokens": [{"token": "ci", "role": "2"}]},
             {"name": "Solo", "rotations": 1, "tokens": [{"token": "helper", "role": "2"}]},
         ]},
        {"name": "bob", "email": "bob@kivo.test", "password": "bob vault password"},
        {"name": "carol", "email": "carol@kivo.test", "password": "carol vault password"},
    ],
}
ENV = {**NO_DESKTOP, "NO_COLOR": "1"}


@pytest.fixture(scope="module")
def double():
    yield from serve(SCENARIO)


class Sessions:
    """One logged-in program per user (and one token session), kept for the whole module."""

    def __init__(self, double):
        self.double = double
        self.dirs = []
        self.clis = {}

    def new_cli(self):
        d = tempfile.TemporaryDirectory()
        self.dirs.append(d)
        return Cli(d.name)

    def user(self, name, fresh=False):
        if fresh or name not in self.clis:
            cli = self.new_cli().using(self.double, proxy=True)
            code, _, err, _ = web_login(cli, self.double, name)
            assert code == 0, err
            if fresh:
                return cli
            self.clis[name] = cli
        return self.clis[name]

    def token(self):
        if "token" not in self.clis:
            cli = self.new_cli().using(self.double)
            text = self.double.user("alice")["tokens"][0]["text"]
            r = cli.run("login", "--pat", text)
            assert r.returncode == 0, r.stderr
            self.clis["token"] = cli
        return self.clis["token"]

    def close(self):
        for d in self.dirs:
            d.cleanup()


@pytest.fixture(scope="module")
def sessions(double):
    s = Sessions(double)
    yield s
    s.close()


@pytest.fixture
def d(double):
    double.control.clear_faults()
    double.control.clear_log()
    return double


COMMANDS = Commands("vault", env=ENV)
run, ok, failed = COMMANDS.run, COMMANDS.ok, COMMANDS.failed


def vault(double, name):
    return next(v for v in double.control.data()["vaults"] if v["content"] and v["content"]["name"] == name)


def share_of(double, vault_name, user):
    return next(s for s in vault(double, vault_name)["shares"] if s["user"] == user and s["kind"] == "user")


def writes(double):
    """The product's changes asked of the double (logins left out)."""
    return [(e["method"], e["path"]) for e in double.control.requests()
            if e["method"] != "GET" and e["path"].startswith("/kivo/")]


def listed_vaults(double, user):
    """(share id, name) of the user's vault shares in the order of the last share answer."""
    answers = [e for e in double.control.requests(method="GET", path="/kivo/v1/share") if e["status"] == 200]
    names = {}
    for v in double.control.data()["vaults"]:
        for s in v["shares"]:
            names[s["id"]] = v["content"]["name"] if v["content"] else None
    return [(s["ShareID"], names[s["ShareID"]]) for s in answers[-1]["response"]["Shares"] if s["TargetType"] == 1]


def test_list_in_both_forms(d, sessions):
    alice = sessions.user("alice")
    human = ok(alice, "list")
    want = listed_vaults(d, "alice")
    assert human == "".join(f"- [{sid}]: {name}\n" for sid, name in want)
    doc = json.loads(ok(alice, "list", "--output", "json"))
    ids = {v["name"]: v["id"] for v in d.control.data()["vaults"]}
    assert doc == {"vaults": [{"name": n, "vault_id": ids[n], "share_id": sid} for sid, n in want]}
    assert ok(alice, "list", "--output", "json").startswith('{\n  "vaults": [\n    {\n      "name": ')


def test_created_vault_reads_back_everywhere(d, sessions):
    alice = sessions.user("alice")
    out = ok(alice, "create", "--name", " Trip \"2\" ")
    share_id = out.rstrip("\n")
    assert out == share_id + "\n"
    created = vault(d, ' Trip "2" ')
    # The double opened the vault key with gpg (signed by alice's primary key) and the content with it.
    assert created["content"]["description"] == "Vault created from Kivo CLI"
    assert share_of(d, ' Trip "2" ', "alice")["id"] == share_id
    post = d.control.requests(method="POST", path="/kivo/v1/vault")[-1]
    assert list(post["json"]) == ["AddressID", "Content", "ContentFormatVersion", "EncryptedVaultKey"]
    assert post["json"]["ContentFormatVersion"] == 1

    # The same process lists it at once; so does a second session of the same user.
    assert f"- [{share_id}]: {created['content']['name']}\n" in ok(alice, "list")
    second = sessions.user("alice", fresh=True)
    doc = json.loads(ok(second, "list", "--output", "json"))
    assert {"name": ' Trip "2" ', "vault_id": created["id"], "share_id": share_id} in doc["vaults"]

    ok(alice, "delete", "--vault-name", ' Trip "2" ')
    assert share_id not in ok(alice, "list")


def test_blank_names_and_vault_choice_are_refused_before_any_request(d, sessions):
    alice = sessions.user("alice")
    d.control.clear_log()
    cases = [
        (("create", "--name", "   "), ["invalid args for create vault", "Empty vault name"]),
        (("update", "--vault-name", "Solo", "--name", "\t "), ["invalid args for update vault", "Empty vault name"]),
        (("delete",), ["Please provide either share-id or vault name"]),
        (("delete", "--share-id", "x", "--vault-name", "Solo"), ["Please provide either share-id or vault name"]),
        (("share", "--share-id", "x", "--vault-name", "y", "bob@kivo.test", "--group-name", "crew"),
         ["Please provide either share-id or vault name"]),
        (("share", "--share-id", "x", "bob@kivo.test", "--group-name", "crew"),
         ["Please provide exactly one of: email, --group-id or --group-name"]),
        (("share", "--share-id", "x"), ["Please provide exactly one of: email, --group-id or --group-name"]),
        (("member", "remove", "--share-id", "x", "--vault-name", "y", "--member-share-id", "m"),
         ["Please provide either share-id or vault name"]),
        (("delete", "--vault-name", "solo"), ["Error finding vault", "Could not find vault solo"]),
    ]
    for args, texts in cases:
        err = failed(alice, *args)
        for t in texts:
            assert t in err, (args, err)
    assert writes(d) == []


def test_rename_keeps_unknown_content_and_uses_the_newest_key(d, sessions):
    # A field 15 that this client does not model, and content sealed under rotation 1 of 2.
    d.control.set_vault_content("Team", rotation=1, extra_b64=base64.b64encode(b"\x78\x2a").decode())
    alice = sessions.user("alice")
    assert ok(alice, "update", "--vault-name", "Team", "--name", "Team 2") == "Updated vault\n"
    put = d.control.requests(method="PUT")[-1]
    assert list(put["json"]) == ["Content", "ContentFormatVersion", "KeyRotation"]
    assert put["json"]["KeyRotation"] == 2 and put["json"]["ContentFormatVersion"] == 1
    renamed = vault(d, "Team 2")
    assert renamed["content_rotation"] == 2
    assert (renamed["content"]["description"], renamed["content"]["display"]) == ("shared",
                                                                                    {"firstChoice": 4, "secondChoice": 2})
    assert base64.b64decode(renamed["content_raw"]).endswith(b"\x78\x2a")
    # The same process sees the new name.
    assert "Team 2\n" in ok(alice, "list")
    ok(alice, "update", "--vault-name", "Team 2", "--name", "Team")


def test_members_in_both_forms_role_change_and_removal(d, sessions):
    alice = sessions.user("alice")
    team = share_of(d, "Team", "alice")["id"]
    members = {s["user"]: s for s in vault(d, "Team")["shares"] if s["kind"] == "user"}
    human = ok(alice, "member", "list", "--share-id", team)
    assert human == "- alice@kivo.test: Owner\n- bob@kivo.test: Editor\n- carol@kivo.test: Viewer\n"
    doc = json.loads(ok(alice, "member", "list", "--vault-name", "Team", "--output", "json"))
    assert doc[1] == {"member_share_id": members["bob"]["id"], "email": "bob@kivo.test", "name": "bob",
                      "is_group_share": False, "role": "Editor", "target_type": "Vault"}
    assert [m["role"] for m in doc] == ["Owner", "Editor", "Viewer"]

    out = ok(alice, "member", "update", "--share-id", team, "--member-share-id", members["carol"]["id"],
             "--role", "manager")
    assert out == "Successfully updated member role\n"
    put = d.control.requests(method="PUT")[-1]
    assert put["body"] == '{"ShareRoleID":"1","ExpireTime":null}'
    assert "- carol@kivo.test: Manager\n" in ok(alice, "member", "list", "--share-id", team)
    ok(alice, "member", "update", "--share-id", team, "--member-share-id", members["carol"]["id"], "--role", "viewer")

    extra = d.control.add_share("Team", role="3", user="bob")
    assert ok(alice, "member", "remove", "--vault-name", "Team", "--member-share-id", extra["id"]) == \
        "Successfully removed member from vault\n"
    assert extra["id"] not in [s["id"] for s in vault(d, "Team")["shares"]]


def test_member_list_pages_of_a_hundred(d, sessions):
    alice = sessions.user("alice")
    d.control.page_limits(members=2)
    try:
        # The double's pages of 2 look complete to a client that expects 100: one request only.
        lines = ok(alice, "member", "list", "--vault-name", "Team").splitlines()
        assert len(lines) == 2
        member_pages = [e for e in d.control.requests(method="GET") if e["path"].endswith("/user")]
        assert [e["query"] for e in member_pages] == [[]]
    finally:
        d.control.page_limits()


def test_share_with_existing_user_new_user_and_group(d, sessions):
    alice = sessions.user("alice")
    before = len(d.control.invites())
    assert ok(alice, "share", "--vault-name", "Solo", "carol@kivo.test", "--role", "editor") == ""
    assert ok(alice, "share", "--vault-name", "Solo", "newcomer@kivo.test") == ""
    assert ok(alice, "share", "--vault-name", "Solo", "--group-name", "crew", "--role", "manager") == \
        "Vault shared with group crew\n"
    existing, new_user, group = d.control.invites()[before:]
    assert (existing["kind"], existing["email"], existing["role"]) == ("existing", "carol@kivo.test", "2")
    assert existing["target_ok"] and existing["body"]["Data"] is None and existing["body"]["ExpirationTime"] is None
    assert [k["rotation"] for k in existing["keys"]] == [1]
    assert all(k["opens"] and k["signed_by_inviter"] and k["context"] == "zbzb.jxwfbx.csbzx.cpjovyix-elrc"
               for k in existing["keys"]), existing["keys"]
    assert (new_user["kind"], new_user["email"], new_user["role"]) == ("new_user", "newcomer@kivo.test", "3")
    assert new_user["signature_ok"] and new_user["target_ok"]
    assert (group["email"], group["role"]) == ("crew@kivo.test", "1") and all(k["opens"] for k in group["keys"])
    paths = [p for m, p in writes(d)]
    assert paths[0].endswith("/invite/batch") and paths[1].endswith("/invite/new_user/batch")

    err = failed(alice, "share", "--vault-name", "Solo", "--group-name", "nobody")
    assert "Error finding group" in err and "Could not find group with name nobody" in err


def test_refusals_of_a_viewer_an_editor_and_a_token(d, sessions):
    carol, bob, token = sessions.user("carol"), sessions.user("bob"), sessions.token()
    team_of = {who: share_of(d, "Team", who)["id"] for who in ("alice", "bob", "carol")}
    token_team = next(s["id"] for s in vault(d, "Team")["shares"] if s["kind"] == "token")
    cases = [
        (carol, ("update", "--share-id", team_of["carol"], "--name", "X"), "Cannot update vault due to permissions"),
        (carol, ("delete", "--share-id", team_of["carol"]), "Cannot delete vault due to permissions"),
        (carol, ("share", "--share-id", team_of["carol"], "bob@kivo.test"),
         f"Share {team_of['carol']} does not have sharing permissions"),
        (bob, ("member", "update", "--share-id", team_of["bob"], "--member-share-id", team_of["carol"],
               "--role", "editor"), f"Share {team_of['bob']} does not have the necessary permissions"),
        (bob, ("member", "remove", "--share-id", team_of["bob"], "--member-share-id", team_of["carol"]),
         f"Share {team_of['bob']} does not have the necessary permissions"),
        (bob, ("transfer", "--share-id", team_of["bob"], team_of["carol"]), "This operation is only valid for owners"),
        (token, ("delete", "--share-id", token_team), "Personal access tokens cannot perform this operation"),
        (token, ("create", "--name", "T"), "Personal access tokens cannot perform this operation"),
        (token, ("share", "--share-id", token_team, "bob@kivo.test"),
         "Personal access tokens cannot perform this operation"),
    ]
    for cli, args, text in cases:
        err = failed(cli, *args)
        assert text in err, (args, err)
    assert writes(d) == []

    # An editor renames (the role has the Update bit), and so does the editor token.
    assert ok(bob, "update", "--share-id", team_of["bob"], "--name", "Team by bob") == "Updated vault\n"
    assert ok(token, "update", "--share-id", token_team, "--name", "Team") == "Updated vault\n"
    assert vault(d, "Team")


def test_the_service_refusal_reaches_the_user(d, sessions):
    alice = sessions.user("alice")
    solo = share_of(d, "Solo", "alice")["id"]
    d.control.add_fault({"status": 404, "code": 2501, "error": "gone"}, method="DELETE", path=f"/kivo/v1/vault/{solo}")
    err = failed(alice, "delete", "--share-id", solo)
    assert "Error deleting vault" in err and "Error in delete Vault request: 404 Not Found" in err
    d.control.add_fault({"status": 422, "code": 300008, "error": "locked"}, method="PUT",
                        path=f"/kivo/v1/vault/{solo}/owner")
    err = failed(alice, "transfer", "--share-id", solo, "someone")
    assert "Session is locked. Please unlock your session and try again." in err
    assert "Could not perform operation. Reason: SessionLocked" in err


def test_organization_modes_decide_vault_creation(d, sessions):
    alice = sessions.user("alice", fresh=True)
    d.control.set_plan("alice", Type="business")
    try:
        d.control.set_organization("alice", {"can_update": False, "vault_create_mode": 2})
        err = failed(alice, "create", "--name", "Second")
        assert "Your organization only allows you to create a personal vault, but you already have one" in err
        assert d.control.requests(method="GET", path="/kivo/v1/organization")
        assert writes(d) == []
    finally:
        d.control.set_plan("alice", Type="free")
        d.control.set_organization("alice", None)


def test_transfer_hands_the_vault_to_a_member(d, sessions):
    alice = sessions.user("alice")
    ok(alice, "create", "--name", "Handover")
    bob_share = d.control.add_share("Handover", role="2", user="bob")
    assert ok(alice, "transfer", "--vault-name", "Handover", bob_share["id"]) == ""
    put = d.control.requests(method="PUT")[-1]
    assert put["body"] == json.dumps({"NewOwnerShareID": bob_share["id"]}, separators=(",", ":"))
    shares = {s["user"]: s for s in vault(d, "Handover")["shares"]}
    assert shares["bob"]["owner"] and not shares["alice"]["owner"]
    assert "- alice@kivo.test: Manager\n" in ok(alice, "member", "list", "--vault-name", "Handover")
    err = failed(alice, "transfer", "--vault-name", "Handover", bob_share["id"])
    assert "This operation is only valid for owners" in err


def test_an_agent_states_its_reason_and_reports_a_rename(d, sessions):
    agent = sessions.new_cli().using(d)
    text = next(t["text"] for t in d.user("alice")["tokens"] if t["name"] == "helper")
    r = agent.run("login", "--pat", text)
    assert r.returncode == 0, r.stderr
    listed = json.loads(agent.run("vault", "list", "--output", "json", env=ENV).stdout)["vaults"]
    assert listed, "the agent token sees no vault"
    target = listed[0]
    before = len(d.control.monitor())

    # No reason: refused before anything is written.
    r = agent.run("vault", "update", "--share-id", target["share_id"], "--name", target["name"], env=ENV)
    assert r.returncode == 1 and b"OSTREL_KIVO_AGENT_REASON" in r.stderr, r.stderr
    assert len(d.control.monitor()) == before

    r = agent.run("vault", "update", "--share-id", target["share_id"], "--name", target["name"],
                  env={**ENV, "OSTREL_KIVO_AGENT_REASON": "renaming for the audit"})
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"Updated vault\n"
    reports = d.control.monitor()[before:]
    assert [(e["action"], e["token"]) for e in reports] == [(2, "helper")]
    assert reports[0]["payload"]["reason"] == "renaming for the audit"
    assert reports[0]["payload"]["vault_name"] == target["name"]
