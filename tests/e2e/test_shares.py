"""`kivo-cli share list` against the service double's `data` scenario: the listing in both forms, share keys
kept in the local database between runs, a share given to a group, a token session's shares, and a share
key whose signature does not verify.

The expected listings are built from the double's own account of its data (`/data` on the control port)
and the order of its share answer, never from the program's output."""
import base64
import json
import os
import subprocess
import tempfile

import pytest

import conftest
from conftest import NO_DESKTOP, user_login

SHARES = "/kivo/v1/share"
ROLE_NAMES = {"2": "Editor", "3": "Viewer"}


@pytest.fixture
def data(data_double):
    data_double.control.clear_faults()
    data_double.control.clear_log()
    return data_double


def token_text(double, user="alice"):
    return double.user(user)["tokens"][0]["text"]


def token_login(cli, double):
    """A token session through the double's own address."""
    cli.using(double)
    return conftest.token_login(cli, double)


def share_list(cli, *args):
    r = cli.run("share", "list", *args, env={**NO_DESKTOP, "NO_COLOR": "1"})
    assert r.returncode == 0, r.stderr
    return r


def role_name(share):
    if share["role"] == "1":
        return "Owner" if share["owner"] and share["kind"] != "token" else "Manager"
    return ROLE_NAMES[share["role"]]


def expected_entries(double, listed_ids):
    """(id, vault name, role) of each listed share, in the order the service listed them."""
    by_id = {}
    for vault in double.control.data()["vaults"]:
        for share in vault["shares"]:
            by_id[share["id"]] = (vault["content"]["name"], role_name(share))
    return [(sid, *by_id[sid]) for sid in listed_ids]


def listed_ids(double):
    """The share ids of the last share-list answer."""
    answers = [e for e in double.control.requests(method="GET", path=SHARES) if e["status"] == 200]
    assert answers, "no share list was fetched"
    return [s["ShareID"] for s in answers[-1]["response"]["Shares"]]


def human(entries):
    return "".join(f"- [{sid}] Type=Vault | Role={role} | {name}\n" for sid, name, role in entries)


def as_json(entries):
    shares = [{"id": sid, "name": name, "share_type": "Vault", "share_role": role} for sid, name, role in entries]
    return json.dumps({"shares": shares}, indent=2, ensure_ascii=False) + "\n"


def key_fetches(double):
    return [e["path"] for e in double.control.requests(method="GET")
            if e["path"].startswith(SHARES + "/") and e["path"].endswith("/key")]


def check_listing(cli, double, names):
    """`share list` in both forms, byte for byte; gives the listed entries."""
    out = share_list(cli).stdout.decode()
    entries = expected_entries(double, listed_ids(double))
    assert sorted(name for _, name, _ in entries) == sorted(names)
    assert out == human(entries)
    assert share_list(cli, "--output", "json").stdout.decode() == as_json(entries)
    return entries


@pytest.mark.parametrize("session", ["token", "user"])
def test_share_list_and_share_keys_from_the_database(cli, data, session):
    if session == "token":
        token_login(cli, data)
        names = ["Personal"]
    else:
        # The web login's set-up lists the vaults, which opens their keys already.
        user_login(cli, data, "alice")
        names = ["Personal", "Bulk", "Team vault"]
    entries = check_listing(cli, data, names)
    # Each share's keys were fetched once; every later opening found them in the local database.
    fetched = key_fetches(data)
    assert sorted(fetched) == sorted(f"{SHARES}/{sid}/key" for sid, _, _ in entries)
    data.control.clear_log()
    share_list(cli)
    assert key_fetches(data) == []
    assert listed_ids(data) == [sid for sid, _, _ in entries]


def test_token_session_lists_only_the_tokens_shares(cli, data):
    token_login(cli, data)
    out = share_list(cli).stdout.decode()
    token_shares = [s["id"] for v in data.control.data()["vaults"] for s in v["shares"]
                    if s["kind"] == "token" and s["token"] == "reader"]
    assert [line.split("]")[0][3:] for line in out.splitlines()] == token_shares
    assert out.endswith("Type=Vault | Role=Viewer | Personal\n")


@pytest.mark.parametrize("args, code, out, err", [
    (["--only-items", "true"], 0, "", ""),
    (["--only-items", "true", "--output", "json"], 0, '{\n  "shares": []\n}\n', ""),
    (["--only-vaults", "true", "--only-items", "true"], 1, "",
     "Error: Error parsing arguments\n\nCaused by:\n    You cannot pass only_vaults and only_items together\n"),
], ids=["items", "items-json", "both"])
def test_filters(cli, data, args, code, out, err):
    """The token's one share is a vault share: the item filter leaves nothing; both filters are refused
    before anything is fetched."""
    token_login(cli, data)
    data.control.clear_log()
    r = cli.run("share", "list", *args, env={"NO_COLOR": "1"})
    assert (r.returncode, r.stdout.decode(), r.stderr.decode()) == (code, out, err)
    if code:
        assert data.control.requests(path=SHARES) == []


def test_group_share(cli, data):
    """Bob holds his own vault, alice's vault as a member, and carol's through the group."""
    user_login(cli, data, "bob")
    entries = check_listing(cli, data, ["Bob's vault", "Hundred", "Personal", "Team vault"])
    group_ids = {s["id"] for v in data.control.data()["vaults"] for s in v["shares"] if s["kind"] == "group"}
    assert [sid for sid, _, _ in entries if sid in group_ids], "the group share is not listed"
    # The group share's key (opened at login) is checked against the group address's published keys.
    lookups = [e for e in data.control.requests(method="GET", path="/core/v4/keys/all") if e["status"] == 200]
    emails = {q[1] for e in lookups for q in e["query"] if q[0] == "Email"}
    assert lookups and emails == {"team@kivo.test"}


def test_item_share_is_listed_with_the_items_title(cli, data):
    """Carol holds her team vault and, through an item share, one item of alice's vault."""
    user_login(cli, data, "carol")
    data.control.clear_log()
    out = share_list(cli).stdout.decode()
    answers = [e for e in data.control.requests(method="GET", path=SHARES) if e["status"] == 200]
    listed = answers[-1]["response"]["Shares"]
    item_ids = [s["ShareID"] for s in listed if s["TargetType"] == 2]
    assert len(item_ids) == 1
    lines = out.splitlines()
    assert len(lines) == len(listed)
    assert f"- [{item_ids[0]}] Type=Item | Role=Viewer | With files" in lines
    assert [line.split("]")[0][3:] for line in lines] == [s["ShareID"] for s in listed]
    assert share_list(cli, "--only-items", "true").stdout.decode() == \
        f"- [{item_ids[0]}] Type=Item | Role=Viewer | With files\n"


def gpg(home, *args, input=None, passphrase=None):
    cmd = ["gpg", "--homedir", home, "--batch", "--yes", "--no-tty", "--quiet", "--trust-model", "always",
           "--no-options"]
    if passphrase is not None:
        cmd += ["--pinentry-mode", "loopback", "--passphrase", passphrase]
    r = subprocess.run(cmd + list(args), input=input, capture_output=True)
    assert r.returncode == 0, r.stderr.decode()
    return r.stdout


def foreign_signed_key(double, user):
    """A share key encrypted to the user's primary key, as the service sends it, but signed by a key of
    nobody in the account."""
    users = [e for e in double.control.requests(method="GET", path="/core/v4/users") if e["status"] == 200]
    primary = users[-1]["response"]["User"]["Keys"][0]["PrivateKey"]
    account = double.user(user)
    home = tempfile.mkdtemp(prefix="kd-foreign-")
    os.chmod(home, 0o700)
    try:
        gpg(home, "--import", input=primary.encode(), passphrase=account["keys"][0]["passphrase"])
        gpg(home, "--quick-gen-key", "stranger <stranger@elsewhere.test>", "ed25519", "sign", "never",
            passphrase="")
        message = gpg(home, "--encrypt", "--sign", "-r", account["keys"][0]["fingerprint"], "-u",
                      "stranger@elsewhere.test", input=os.urandom(32), passphrase="")
    finally:
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], capture_output=True)
        subprocess.run(["rm", "-rf", home])
    return base64.b64encode(message).decode()


def test_share_key_with_a_foreign_signature_is_refused(cli, data):
    # A first session gives the user's key as the service sends it; its logout removes the local database.
    user_login(cli, data, "alice")
    key = foreign_signed_key(data, "alice")
    assert cli.run("logout").returncode == 0
    personal = next(v for v in data.control.data()["vaults"] if v["owner"] == "alice" and v["name"] == "Personal")
    share_id = next(s["id"] for s in personal["shares"] if s["user"] == "alice" and s["kind"] == "user")
    body = {"Code": 1000, "ShareKeys": {"Keys": [{"KeyRotation": r["rotation"], "Key": key,
                                                   "CreateTime": r["create_time"]}
                                                  for r in personal["share_keys"]],
                                         "Total": len(personal["share_keys"])}}
    data.control.add_fault({"status": 200, "body": body}, method="GET", path=f"{SHARES}/{share_id}/key",
                           times=None)
    user_login(cli, data, "alice")
    r = share_list(cli)
    # The vault is listed under "ERROR"; the others open as usual.
    out = r.stdout.decode()
    assert f"- [{share_id}] Type=Vault | Role=Owner | ERROR\n" in out
    assert out.count("\n") == 3 and "| Bulk\n" in out and "| Team vault\n" in out
    err = r.stderr.decode()
    assert ("Error opening vault share content: Error getting opened share key: Error opening share key: "
            "Error opening ShareKey for Share: failed to open ShareKey: Error verifying signature\n") in err, err
    # Nothing of the refused key was kept: the next run asks again.
    data.control.clear_log()
    share_list(cli)
    assert key_fetches(data) == [f"{SHARES}/{share_id}/key"]
