"""Invites to one item, made with plain gpg as an inviter's client makes them: through the owner's
vault share with every key of the item, through an item share or a folder share with the one key
of the item's newest revision (in a folder, the key the inviter opened with the folder's key). Each
is checked as its invitee would open it, becomes the invitee's pending invite, and once accepted
gives the invitee an item share through which the item reads."""
import base64
import os
import shutil
import subprocess

import pytest

from conftest import PlainGpg, web_login
from data_helpers import ITEM_CONTENT, Account, open_blob, protoc_item, unb64
from kivo_double.harness import start_double

CONTEXT = "!context@ostrel.io=zbzb.jxwfbx.csbzx.cpjovyix-elrc"
SCENARIO = {
    "name": "iteminvites",
    "users": [
        {"name": "alice", "vaults": [{
            "name": "Home", "rotations": 2,
            "folders": [{"name": "Work"}, {"name": "Deep", "parent": "Work"}, {"name": "Elsewhere"}],
            "items": [{"name": "Router", "type": "note", "note": "at the top", "first_rotation": 1},
                      {"name": "Wiki", "type": "note", "note": "two folders down", "folder": "Deep",
                       "first_rotation": 1},
                      {"name": "Desk", "type": "note", "note": "in another folder", "folder": "Elsewhere"}],
            "folder_shares": [{"folder": "Work", "user": "bob", "role": "1"}],
            "item_shares": [{"item": "Router", "user": "bob", "role": "1"}]}]},
        {"name": "bob"},
        {"name": "carol"},
    ],
}


@pytest.fixture(scope="module")
def double():
    d = start_double(SCENARIO)
    yield d
    assert d.stop() == 0


@pytest.fixture(scope="module")
def apis(double):
    return {u: web_login(double, u)[0] for u in ("alice", "bob", "carol")}


@pytest.fixture(scope="module")
def accounts(double, apis, tmp_path_factory):
    home = str(tmp_path_factory.mktemp("g"))
    os.chmod(home, 0o700)
    with open(os.path.join(home, "gpg-agent.conf"), "w") as f:
        f.write("allow-loopback-pinentry\n")
    gpg = PlainGpg(home)
    yield {u: Account(double, gpg, api, u) for u, api in apis.items()}
    subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], capture_output=True)
    shutil.rmtree(home, ignore_errors=True)


def home(double):
    return next(v for v in double.control.data()["vaults"] if v["name"] == "Home")


def item(double, title):
    return next(i for i in home(double)["items"] if i["content"]["metadata"]["name"] == title)


def folder_key(double, name):
    return unb64(next(f["key"] for f in home(double)["folders"] if f["name"] == name))


def share_of(double, user, target_type):
    return next(s["id"] for s in home(double)["shares"]
                if s["user"] == user and s["kind"] == "user" and s["target_type"] == target_type)


def address(account):
    """(e-mail, key fingerprint, key passphrase) of the account's one address."""
    return next(iter(account.addresses.values()))


def invite_key(inviter, invitee, key, rotation):
    """One key of an invite: to the invitee's address key, signed by the inviter's address key
    with the invite context."""
    _, signer, token = address(inviter)
    r = inviter.gpg.run("--encrypt", "--sign", "--recipient", address(invitee)[1], "--local-user", signer,
                        "--sig-notation", CONTEXT, input=key, passphrase=token)
    assert r.returncode == 0, r.stderr
    return {"Key": base64.b64encode(r.stdout).decode(), "KeyRotation": rotation}


def existing_user_invite(item_id, keys, email="carol@kivo.test"):
    return {"Invites": [{"Keys": keys, "Email": email, "TargetType": 2, "ShareRoleID": "3", "Data": None,
                         "ItemID": item_id, "FolderID": None, "ExpirationTime": None}]}


def new_user_invite(inviter, item_id, signed_key, email="dora@elsewhere.test"):
    _, signer, token = address(inviter)
    r = inviter.gpg.run("--detach-sign", "--local-user", signer, input=email.encode() + b"|" + signed_key,
                        passphrase=token)
    assert r.returncode == 0, r.stderr
    return {"NewUserInvites": [{"Email": email, "TargetType": 2, "Signature": base64.b64encode(r.stdout).decode(),
                                "ShareRoleID": "3", "ItemID": item_id, "FolderID": None, "ExpirationTime": None}]}


def item_keys(double, title, rotations=None):
    keys = item(double, title)["keys"]
    return [(int(r), unb64(k)) for r, k in keys.items() if rotations is None or int(r) in rotations]


def keys_for_carol(accounts, inviter, keys):
    return [invite_key(accounts[inviter], accounts["carol"], k, r) for r, k in keys]


# Through bob's folder share (of "Work") and item share (of "Router"). Wiki lies in "Deep" below
# "Work", its keys are of rotations 1 and 2 and its newest revision is sealed at 2.
CASES = {
    "folder share: the newest revision's key":
        ("folder", None, lambda d, a: existing_user_invite(
            item(d, "Wiki")["id"], keys_for_carol(a, "bob", item_keys(d, "Wiki", {2})))),
    "folder share: new user, signed over the newest key":
        ("folder", None, lambda d, a: new_user_invite(a["bob"], item(d, "Wiki")["id"], dict(item_keys(d, "Wiki"))[2])),
    "item share: the newest revision's key":
        ("item", None, lambda d, a: existing_user_invite(
            item(d, "Router")["id"], keys_for_carol(a, "bob", item_keys(d, "Router", {2})))),
    "folder share: every key of the item":
        ("folder", "Every key of the invite's target must be sent, in order", lambda d, a: existing_user_invite(
            item(d, "Wiki")["id"], keys_for_carol(a, "bob", item_keys(d, "Wiki")))),
    "folder share: the folder's key in the item's place":
        ("folder", "The invite's keys do not open for the invitee", lambda d, a: existing_user_invite(
            item(d, "Wiki")["id"], keys_for_carol(a, "bob", [(2, folder_key(d, "Deep"))]))),
    "folder share: new user, signed over the folder's key":
        ("folder", "The invite's signature does not verify",
         lambda d, a: new_user_invite(a["bob"], item(d, "Wiki")["id"], folder_key(d, "Deep"))),
    "folder share: an item in another folder":
        ("folder", "The invite's target is not reachable through the share", lambda d, a: existing_user_invite(
            item(d, "Desk")["id"], keys_for_carol(a, "bob", item_keys(d, "Desk")))),
    "folder share: an item outside every folder":
        ("folder", "The invite's target is not reachable through the share", lambda d, a: existing_user_invite(
            item(d, "Router")["id"], keys_for_carol(a, "bob", item_keys(d, "Router", {2})))),
}


@pytest.mark.parametrize("case", list(CASES))
def test_an_item_invite_is_checked_against_the_keys_of_the_road_its_item_is_on(double, apis, accounts, case):
    road, error, make = CASES[case]
    body = make(double, accounts)
    sid = share_of(double, "bob", 3 if road == "folder" else 2)
    path = "invite/new_user/batch" if "NewUserInvites" in body else "invite/batch"
    before = len(double.control.pending_invites())
    r = apis["bob"].request("POST", f"/kivo/v1/share/{sid}/{path}", body)
    pending = [(p["target_type"], p["target_id"], p["invited_email"]) for p in double.control.pending_invites()[before:]]
    if error is not None:
        assert (r.status, r.json()) == (422, {"Code": 2001, "Error": error})
        assert pending == []
    elif path == "invite/batch":
        assert (r.status, r.json()) == (200, {"Code": 1000})
        assert pending == [(2, body["Invites"][0]["ItemID"], "carol@kivo.test")]
    else:
        assert (r.status, r.json()) == (200, {"Code": 1000})
        assert pending == []   # a new user has nothing to accept yet


def decrypt(account, message, passphrase):
    r = account.gpg.run("--known-notation", "context@ostrel.io", "--decrypt", input=message, passphrase=passphrase)
    assert r.returncode == 0, r.stderr
    return r.stdout


@pytest.mark.parametrize("inviter,road,title,rotations", [
    ("alice", 1, "Router", [1, 2]),   # the owner's vault share: every key of the item
    ("bob", 3, "Wiki", [2]),          # a folder share: the newest revision's key
], ids=["vault share", "folder share"])
def test_an_accepted_item_invite_gives_the_invitee_the_item(double, apis, accounts, inviter, road, title,
                                                             rotations):
    carol, the_item = accounts["carol"], item(double, title)
    sid = share_of(double, inviter, road)
    body = existing_user_invite(the_item["id"], keys_for_carol(accounts, inviter, item_keys(double, title, set(rotations))))
    listed_before = {i["InviteToken"] for i in apis["carol"].request("GET", "/kivo/v1/invite").json()["Invites"]}
    assert apis[inviter].request("POST", f"/kivo/v1/share/{sid}/invite/batch", body).status == 200

    [invite] = [i for i in apis["carol"].request("GET", "/kivo/v1/invite").json()["Invites"]
                if i["InviteToken"] not in listed_before]
    assert (invite["TargetType"], invite["InviterEmail"], invite["InvitedEmail"], invite["VaultData"]) == \
        (2, f"{inviter}@kivo.test", "carol@kivo.test", None)
    assert [k["KeyRotation"] for k in invite["Keys"]] == rotations
    token_of_address = address(carol)[2]
    user_key, passphrase = carol.user_keys[0]
    accepted = []
    for k in invite["Keys"]:
        plain = decrypt(carol, unb64(k["Key"]), token_of_address)
        r = carol.gpg.run("--encrypt", "--sign", "--recipient", user_key, "--local-user", user_key, input=plain,
                          passphrase=passphrase)
        assert r.returncode == 0, r.stderr
        accepted.append({"Key": base64.b64encode(r.stdout).decode(), "KeyRotation": k["KeyRotation"]})
    r = apis["carol"].request("POST", f"/kivo/v1/invite/{invite['InviteToken']}", {"Keys": accepted})
    assert (r.status, r.json()) == (200, {"Code": 1000})
    assert all(i["InviteToken"] != invite["InviteToken"]
               for i in apis["carol"].request("GET", "/kivo/v1/invite").json()["Invites"])

    [share] = [s for s in apis["carol"].request("GET", "/kivo/v1/share").json()["Shares"]
               if s["TargetID"] == the_item["id"]]
    assert (share["TargetType"], share["ShareRoleID"]) == (2, "3")
    keys = apis["carol"].request("GET", f"/kivo/v1/share/{share['ShareID']}/key").json()["ShareKeys"]["Keys"]
    opened = {k["KeyRotation"]: decrypt(carol, unb64(k["Key"]), passphrase) for k in keys}
    assert opened == dict(item_keys(double, title))
    read = apis["carol"].request("GET", f"/kivo/v1/share/{share['ShareID']}/item/{the_item['id']}").json()["Item"]
    assert (read["ItemKey"], read["FolderID"]) == (None, None)   # the item share's key is the item key
    assert f'name: "{title}"' in protoc_item(open_blob(opened[read["KeyRotation"]], read["Content"], ITEM_CONTENT))
