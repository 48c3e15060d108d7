"""`kivo-cli personal-access-token ...` (and its alias `pat`) against the service double: a token
created, used to log in from a fresh session directory, granted a vault (every key checked by the
double with the token's key) and an item, reading an item of the vault, its access listed in both
forms, revoked (the next read refused), renewed (same key, posted on the token's own path) and
deleted (its login refused); a folder grant named by its folder; the refusals of bad input and of
token sessions."""
import json
import re
import tempfile

import pytest

from conftest import Cli, Commands, NO_DESKTOP, serve, web_login

SCENARIO = {
    "name": "tokens",
    "users": [
        {"name": "alice", "email": "alice@kivo.test", "password": "alice token password",
         "vaults": [
             {"name": "Team", "rotations": 2,
              "items": [{"name": "VPN", "type": "login", "login": {"itemUsername": "a", "password": "vpn-secret"}}]},
             {"name": "Other", "rotations": 1,
              "items": [{"name": "Memo", "type": "note", "note": "other note"}]},
         ]},
    ],
}
ENV = {**NO_DESKTOP, "NO_COLOR": "1", "TZ": "UTC0"}
REFUSAL = ("Cannot manage or act on personal access tokens while logged in with a personal access token or agent "
           "session")


@pytest.fixture(scope="module")
def double():
    yield from serve(SCENARIO)


@pytest.fixture(scope="module")
def dirs():
    made = []

    def new():
        d = tempfile.TemporaryDirectory()
        made.append(d)
        return Cli(d.name)
    yield new
    for d in made:
        d.cleanup()


@pytest.fixture(scope="module")
def alice(double, dirs):
    cli = dirs().using(double, proxy=True)
    code, _, err, _ = web_login(cli, double, "alice")
    assert code == 0, err
    return cli


COMMANDS = Commands(env=ENV)
run, ok, failed = COMMANDS.run, COMMANDS.ok, COMMANDS.failed


def share_id(double, vault_name):
    v = next(v for v in double.control.data()["vaults"] if v["content"]["name"] == vault_name)
    return next(s["id"] for s in v["shares"] if s["owner"])


def token_shares(double, name):
    return [(s["id"], v["content"]["name"], s["target_type"], s["role"])
            for v in double.control.data()["vaults"] for s in v["shares"] if s["token"] == name]


def api_paths(double, method=None):
    return [(e["method"], e["path"]) for e in double.control.requests(method=method)
            if "personal-access-token" in e["path"]]


def token_login(dirs, double, text):
    cli = dirs().using(double)
    r = cli.run("login", "--pat", text)
    return cli, r


def test_token_life_cycle(double, dirs, alice):
    created = json.loads(ok(alice, "personal-access-token", "create", "--name", "ci", "--expiration", "1w",
                            "--output", "json"))
    assert list(created) == ["env_var", "pat_id"]
    text, pat_id = created["env_var"], created["pat_id"]
    assert re.fullmatch(r"zrt_[0-9A-Za-z]{64}::[A-Za-z0-9_-]{43}", text), text
    made = double.control.call("GET", "/data/tokens")["created"]
    assert [(t["id"], t["name"], t["agent"]) for t in made] == [(pat_id, "ci", False)]

    listed = ok(alice, "pat", "list")
    assert re.fullmatch(rf"- \[{re.escape(pat_id)}\]: ci \(expires: \d{{4}}-\d\d-\d\d\)\n", listed), listed
    as_json = json.loads(ok(alice, "pat", "list", "--output", "json"))
    assert [list(t) for t in as_json] == [["pat_id", "name", "expire_time", "is_agent"]]
    assert (as_json[0]["pat_id"], as_json[0]["is_agent"]) == (pat_id, False)

    # A fresh session directory logs in with the text; before any grant it sees nothing.
    token, r = token_login(dirs, double, text)
    assert r.returncode == 0, r.stderr
    assert token_shares(double, "ci") == []

    team, other = share_id(double, "Team"), share_id(double, "Other")
    assert ok(alice, "pat", "access", "grant", "--pat-name", "ci", "--vault-name", "Team") == \
        "Personal access token access granted successfully\n"
    assert ok(alice, "pat", "access", "grant", "--pat-id", pat_id, "--share-id", other, "--item-title", "Memo",
              "--role", "editor") == "Personal access token access granted successfully\n"
    grants = double.control.call("GET", "/data/tokens")["grants"]
    assert [(g["share"], g["target_type"], g["role"], g["complete"]) for g in grants] == \
        [(team, 1, "3", True), (other, 2, "2", True)]
    assert all(k["opens"] for g in grants for k in g["keys"])
    assert [k["rotation"] for k in grants[0]["keys"]] == [1, 2]
    assert "TargetID" not in grants[0]["body"] and grants[1]["body"]["TargetID"]

    r = run(token, "item", "view", "--vault-name", "Team", "--item-title", "VPN", "--field", "password")
    assert (r.returncode, r.stdout) == (0, b"vpn-secret\n"), r.stderr

    vault_grant = next(s for s in token_shares(double, "ci") if s[2] == 1)[0]
    item_grant = next(s for s in token_shares(double, "ci") if s[2] == 2)[0]
    assert ok(alice, "pat", "access", "list-access", "--pat-name", "ci") == (
        "Personal access token access grants:\n\n"
        f"- [{vault_grant}] Team | Type=Vault | Role=Viewer\n"
        f"- [{item_grant}] Memo | Type=Item | Role=Editor\n")
    listed = json.loads(ok(alice, "pat", "access", "list-access", "--pat-id", pat_id, "--output", "json"))
    assert listed[0] == {"type": "vault", "share_id": vault_grant, "role": "Viewer", "vault_name": "Team"}
    assert listed[1]["type"] == "item" and listed[1]["item_title"] == "Memo" and listed[1]["role"] == "Editor"

    assert ok(alice, "pat", "access", "revoke", "--pat-name", "ci", "--share-id", vault_grant) == \
        "Personal access token access revoked successfully\n"
    again, r = token_login(dirs, double, text)
    assert r.returncode == 0, r.stderr
    r = run(again, "item", "view", "--vault-name", "Team", "--item-title", "VPN", "--field", "password")
    assert r.returncode == 1 and r.stdout == b"", r.stdout

    double.control.clear_log()
    renewed = ok(alice, "pat", "renew", "--pat-name", "ci", "--expiration", "1d").strip()
    assert renewed.split("::")[1] == text.split("::")[1] and renewed.split("::")[0] != text.split("::")[0]
    assert ("POST", f"/account/v4/personal-access-token/{pat_id}") in api_paths(double, "POST")
    renewed_login, r = token_login(dirs, double, renewed)
    assert r.returncode == 0, r.stderr

    assert ok(alice, "pat", "delete", "--pat-id", pat_id) == "Personal access token deleted successfully\n"
    assert ok(alice, "pat", "list") == "No personal access tokens found\n"
    assert ok(alice, "pat", "list", "--output", "json") == "[]\n"
    _, r = token_login(dirs, double, renewed)
    assert r.returncode == 1
    assert token_shares(double, "ci") == []


def test_bad_input_is_refused_before_any_request(double, alice):
    double.control.clear_log()
    assert failed(alice, "pat", "delete", "--pat-id", "ci") == "Error: Not a valid personal access token id: ci\n"
    assert failed(alice, "pat", "renew", "--expiration", "1d") == \
        "Error: Please provide either --pat-id or --pat-name\n"
    assert failed(alice, "pat", "access", "revoke", "--pat-id", "a", "--pat-name", "b", "--share-id", "s") == \
        "Error: Please provide either --pat-id or --pat-name\n"
    assert failed(alice, "pat", "create", "--name", "   ", "--expiration", "1d") == \
        "Error: Empty personal access token name\n"
    assert api_paths(double) == []
    for args in (["create", "--name", "x", "--expiration", "2d"], ["create", "--name", "x", "--expiration", "1M"],
                 ["access", "grant", "--pat-id", "x", "--share-id", "s", "--role", "owner"]):
        assert "invalid value" in failed(alice, "pat", *args, status=2)
    assert "Personal access token not found: nobody" in failed(alice, "pat", "renew", "--pat-name", "nobody",
                                                               "--expiration", "1d")
    assert "Please provide either --share-id or --vault-name" in failed(
        alice, "pat", "access", "grant", "--pat-id", "x" * 86 + "==")


def test_token_sessions_may_not_manage_tokens(double, dirs, alice):
    created = json.loads(ok(alice, "pat", "create", "--name", "restricted", "--expiration", "1h", "--output", "json"))
    token, r = token_login(dirs, double, created["env_var"])
    assert r.returncode == 0, r.stderr
    double.control.clear_log()
    for args in (["list"], ["create", "--name", "x", "--expiration", "1d"],
                 ["access", "list-access", "--pat-id", created["pat_id"]]):
        assert REFUSAL in failed(token, "pat", *args)
    assert api_paths(double) == []
    ok(alice, "pat", "delete", "--pat-id", created["pat_id"])


def test_folder_grants_are_named_by_their_folder(double_with, dirs):
    d = double_with({"name": "token-folders", "users": [
        {"name": "alice", "email": "alice@kivo.test", "password": "alice folder password",
         "personal_access_tokens": [{"name": "seeded"}],
         "vaults": [{"name": "Team", "folders": [{"name": "Work"}],
                     "folder_shares": [{"folder": "Work", "token": "seeded", "role": "2"}]}]}]})
    cli = dirs().using(d, proxy=True)
    code, _, err, _ = web_login(cli, d, "alice")
    assert code == 0, err
    (grant, _, target_type, _), = token_shares(d, "seeded")
    assert target_type == 3
    assert ok(cli, "pat", "access", "list-access", "--pat-name", "seeded") == (
        f"Personal access token access grants:\n\n- [{grant}] Work | Type=Folder | Role=Editor\n")
    listed = json.loads(ok(cli, "pat", "access", "list-access", "--pat-name", "seeded", "--output", "json"))
    folder_id = next(f["id"] for f in d.control.data()["vaults"][0]["folders"] if f["name"] == "Work")
    assert listed == [{"type": "folder", "share_id": grant, "role": "Editor", "folder_name": "Work",
                       "folder_id": folder_id}]


def test_a_failed_revoke_names_its_failure_once(double, alice):
    token_id = "r" * 86 + "=="
    for name, fault in [("Cut", {"cut": True}), ("Refused", {"status": 422, "code": 2001})]:
        double.control.add_fault(fault, method="DELETE", path_re=r"^/kivo/v1/personal-access-token/.+/access/.+$",
                                 times=10)
        try:
            err = failed(alice, "pat", "access", "revoke", "--pat-id", token_id, "--share-id", "s")
        finally:
            double.control.clear_faults()
        assert err.startswith("Error: Failed to revoke personal access token access\n\nCaused by:\n"), (name, err)
        assert err.count("Failed to revoke personal access token access") == 1, (name, err)
