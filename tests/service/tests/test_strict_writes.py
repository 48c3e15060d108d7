"""Writes the service refuses: contents sealed under the wrong key or rotation, of the wrong message
or format version; role changes and token grants beyond the caller's role; invites whose checks
fail or whose invitee is no e-mail address or the inviter; a move of items into their own vault.
Each case is a request that would have been taken otherwise, and the refusal it gets."""
import base64
import os

import pytest

from conftest import web_login
from data_helpers import (FOLDER_CONTENT, FOLDER_KEY, ITEM_CONTENT, ITEM_KEY, VAULT_CONTENT, protoc_encode_item,
                          seal_blob, unb64)
from kivo_double.harness import start_double

NOT_A_MESSAGE = b"\xff\xff\xff\xff"   # a field tag that no protobuf parser takes


@pytest.fixture(scope="module")
def double():
    d = start_double("data")
    yield d
    assert d.stop() == 0


@pytest.fixture(scope="module")
def alice(double):
    return web_login(double, "alice")[0]


def vault(double, name):
    return next(v for v in double.control.data()["vaults"] if v["name"] == name)


def share_of(api, double, name):
    vid = vault(double, name)["id"]
    return next(s["ShareID"] for s in api.request("GET", "/kivo/v1/share").json()["Shares"] if s["VaultID"] == vid)


def share_key(double, name, rotation=None):
    keys = vault(double, name)["share_keys"]
    k = max(keys, key=lambda k: k["rotation"]) if rotation is None else \
        next(k for k in keys if k["rotation"] == rotation)
    return k["rotation"], unb64(k["key"])


def folder(double, vault_name, name):
    return next(f for f in vault(double, vault_name)["folders"] if f["name"] == name)


ITEM = protoc_encode_item('metadata { name: "Strict" item_uuid: "u1" } content { note { } }')


def item_body(wrap, rotation, content=ITEM, cfv=7, key_wrap=None, content_key=None, folder_id=None):
    item_key = os.urandom(32)
    body = {"KeyRotation": rotation, "ContentFormatVersion": cfv,
            "Content": seal_blob(content_key or item_key, content, ITEM_CONTENT),
            "ItemKey": seal_blob(key_wrap or wrap, item_key, ITEM_KEY)}
    if folder_id:
        body["FolderID"] = folder_id
    return body


def item_cases(double):
    rotation, key = share_key(double, "Personal")
    _, older = share_key(double, "Personal", rotation - 1)
    old = folder(double, "Personal", "Old")   # sealed at rotation 1, two behind the vault
    old_key = unb64(old["key"])
    return [
        ("an older rotation", item_body(older, rotation - 1), "The item must be sealed with key rotation 3"),
        ("an item key that does not open", item_body(key, rotation, key_wrap=os.urandom(32)),
         "The item key does not open"),
        ("content under another key", item_body(key, rotation, content_key=os.urandom(32)),
         "The item content does not open"),
        ("content that is no item", item_body(key, rotation, content=NOT_A_MESSAGE),
         "The item content is not an item"),
        ("an unknown format version", item_body(key, rotation, cfv=99), "Unsupported ContentFormatVersion"),
        ("a folder item at the vault's rotation", item_body(old_key, rotation, folder_id=old["id"]),
         "The item must be sealed with key rotation 1"),
        ("a folder item under the share key", item_body(key, 1, key_wrap=share_key(double, "Personal", 1)[1],
                                                        folder_id=old["id"]), "The item key does not open"),
    ]


ITEM_CASES = ["an older rotation", "an item key that does not open", "content under another key",
              "content that is no item", "an unknown format version", "a folder item at the vault's rotation",
              "a folder item under the share key"]


@pytest.mark.parametrize("case", ITEM_CASES)
def test_item_create_refuses_what_is_sealed_wrongly(double, alice, case):
    body, error = next((b, e) for name, b, e in item_cases(double) if name == case)
    before = len(vault(double, "Personal")["items"])
    r = alice.request("POST", f"/kivo/v1/share/{share_of(alice, double, 'Personal')}/item", body)
    assert (r.status, r.json()) == (422, {"Code": 2001, "Error": error})
    assert len(vault(double, "Personal")["items"]) == before


def folder_body(wrap, rotation, name=b"\x0a\x01F", cfv=1, content_key=None, parent=None):
    key = os.urandom(32)
    body = {"ContentFormatVersion": cfv, "Content": seal_blob(content_key or key, name, FOLDER_CONTENT),
            "KeyRotation": rotation, "FolderKey": seal_blob(wrap, key, FOLDER_KEY)}
    return {"ParentFolderID": parent, **body} if parent else body


@pytest.mark.parametrize("case", ["top at an older rotation", "nested at another rotation than its parent",
                                  "content under another key", "content that is no folder",
                                  "an unknown format version", "update at another rotation",
                                  "update under another key"])
def test_folder_writes_refuse_what_is_sealed_wrongly(double, alice, case):
    rotation, key = share_key(double, "Personal")
    _, older = share_key(double, "Personal", 2)
    old = folder(double, "Personal", "Old")
    old_key = unb64(old["key"])
    sid = share_of(alice, double, "Personal")
    update = f"/kivo/v1/share/{sid}/folder/{old['id']}"
    create = f"/kivo/v1/share/{sid}/folder"
    cases = {
        "top at an older rotation": (create, folder_body(older, 2), "The folder must be sealed with key rotation 3"),
        "nested at another rotation than its parent": (create, folder_body(old_key, rotation, parent=old["id"]),
                                                       "The folder must be sealed with key rotation 1"),
        "content under another key": (create, folder_body(key, rotation, content_key=os.urandom(32)),
                                      "The folder content does not open"),
        "content that is no folder": (create, folder_body(key, rotation, name=NOT_A_MESSAGE),
                                      "The folder content is not a folder"),
        "an unknown format version": (create, folder_body(key, rotation, cfv=2), "Unsupported ContentFormatVersion"),
        "update at another rotation": (update, {"Content": {"ContentFormatVersion": 1, "KeyRotation": rotation,
                                                            "Content": seal_blob(old_key, b"\x0a\x01N",
                                                                                 FOLDER_CONTENT)}},
                                       "The folder must be sealed with key rotation 1"),
        "update under another key": (update, {"Content": {"ContentFormatVersion": 1, "KeyRotation": 1,
                                                          "Content": seal_blob(key, b"\x0a\x01N", FOLDER_CONTENT)}},
                                     "The folder content does not open"),
    }
    path, body, error = cases[case]
    before = {f["id"]: f["name"] for f in vault(double, "Personal")["folders"]}
    r = alice.request("PUT" if path == update else "POST", path, body)
    assert (r.status, r.json()) == (422, {"Code": 2001, "Error": error})
    assert {f["id"]: f["name"] for f in vault(double, "Personal")["folders"]} == before


@pytest.mark.parametrize("content,cfv,error", [
    (lambda key: seal_blob(os.urandom(32), b"\x0a\x01V", VAULT_CONTENT), 1, "The vault content does not open"),
    (lambda key: seal_blob(key, NOT_A_MESSAGE, VAULT_CONTENT), 1, "The vault content is not a vault"),
    (lambda key: seal_blob(key, b"\x0a\x01V", VAULT_CONTENT), 2, "Unsupported ContentFormatVersion"),
], ids=["another key", "no vault message", "format version"])
def test_vault_update_refuses_content_that_does_not_open_as_a_vault(double, alice, content, cfv, error):
    rotation, key = share_key(double, "Personal")
    before = vault(double, "Personal")["content"]
    r = alice.request("PUT", f"/kivo/v1/vault/{share_of(alice, double, 'Personal')}",
                      {"Content": content(key), "ContentFormatVersion": cfv, "KeyRotation": rotation})
    assert (r.status, r.json()) == (422, {"Code": 2001, "Error": error})
    assert vault(double, "Personal")["content"] == before


def test_vault_create_refuses_content_that_does_not_open_under_the_new_key(double, alice, gpg):
    from data_helpers import Account
    account = Account(double, gpg, alice, "alice")
    fpr, passphrase = account.user_keys[0]
    r = gpg.run("--sign", "--local-user", fpr, "--encrypt", "--recipient", fpr, "--output", "-",
                input=os.urandom(32), passphrase=passphrase)
    assert r.returncode == 0, r.stderr
    before = len(double.control.data()["vaults"])
    body = {"AddressID": next(iter(account.addresses)),
            "Content": seal_blob(os.urandom(32), b"\x0a\x01V", VAULT_CONTENT), "ContentFormatVersion": 1,
            "EncryptedVaultKey": base64.b64encode(r.stdout).decode()}
    r = alice.request("POST", "/kivo/v1/vault", body)
    assert (r.status, r.json()) == (422, {"Code": 2001, "Error": "The vault content does not open"})
    assert len(double.control.data()["vaults"]) == before


def test_role_changes_take_known_roles_and_leave_the_owner_alone(double, alice):
    sid = share_of(alice, double, "Personal")
    members = alice.request("GET", f"/kivo/v1/share/{sid}/user").json()["Shares"]
    bob = next(m for m in members if m["UserName"] == "bob")
    for member, role, error in [(bob["ShareID"], "9", "Invalid ShareRoleID"),
                                (bob["ShareID"], "editor", "Invalid ShareRoleID"),
                                (sid, "3", "The owner's role cannot be changed")]:
        r = alice.request("PUT", f"/kivo/v1/share/{sid}/user/{member}", {"ShareRoleID": role, "ExpireTime": None})
        assert (r.status, r.json()) == (422, {"Code": 2001, "Error": error}), (member, role)
    roles = {m["ShareID"]: m["ShareRoleID"] for m in alice.request("GET", f"/kivo/v1/share/{sid}/user").json()["Shares"]}
    assert (roles[bob["ShareID"]], roles[sid]) == ("2", "1")


def test_move_of_items_into_their_own_vault_is_refused(double, alice):
    sid = share_of(alice, double, "Personal")
    github = double.control.item("GitHub")
    r = alice.request("PUT", f"/kivo/v1/share/{sid}/item/share",
                      {"ShareID": sid, "Items": [{"ItemID": github["id"], "ItemKeys": []}]})
    assert (r.status, r.json()) == (422, {"Code": 2001, "Error": "The items are already in that vault"})
    assert double.control.item("GitHub")["id"] == github["id"]


GRANTS = {
    "name": "grants",
    "users": [
        {"name": "alice", "vaults": [{"name": "Shared", "members": [{"user": "bob", "role": "3"},
                                                                    {"user": "carol", "role": "2"}]}]},
        {"name": "bob", "personal_access_tokens": [{"name": "ci"}]},
        {"name": "carol", "personal_access_tokens": [{"name": "ci"}]},
    ],
}


@pytest.mark.parametrize("user,role,status,code,error", [
    ("bob", "1", 403, 2026, "Permission denied"),        # a viewer grants manager
    ("bob", "2", 403, 2026, "Permission denied"),        # a viewer grants editor
    ("carol", "1", 403, 2026, "Permission denied"),      # an editor grants manager
    ("bob", "x", 422, 2001, "Invalid ShareRoleID"),
    ("carol", "2", 422, 2001, "The grant's keys do not open"),   # allowed: on to the key checks
])
def test_token_grants_are_bounded_by_the_granting_users_role(user, role, status, code, error):
    with start_double(GRANTS) as d:
        api = web_login(d, user)[0]
        share = api.request("GET", "/kivo/v1/share").json()["Shares"][0]["ShareID"]
        token = d.user(user)["tokens"][0]["id"]
        r = api.request("POST", f"/kivo/v1/personal-access-token/{token}/access",
                        {"ShareID": share, "TargetType": 1, "ShareRoleID": role,
                         "Keys": [{"KeyRotation": 1, "Key": base64.b64encode(os.urandom(60)).decode()}]})
        assert (r.status, r.json()) == (status, {"Code": code, "Error": error})


def invite(email, keys, target_type=1, role="3"):
    return {"Invites": [{"Keys": keys, "Email": email, "TargetType": target_type, "ShareRoleID": role, "Data": None,
                         "ItemID": None, "FolderID": None, "ExpirationTime": None}]}


def new_user_invite(email, signature, role="3"):
    return {"NewUserInvites": [{"Email": email, "TargetType": 1, "Signature": signature, "ShareRoleID": role,
                                "ItemID": None, "FolderID": None, "ExpirationTime": None}]}


@pytest.mark.parametrize("path,body,error", [
    ("invite/batch", invite("not-an-email", []), "Invalid e-mail address"),
    ("invite/batch", invite("alice@kivo.test", []), "You cannot invite yourself"),
    ("invite/new_user/batch", new_user_invite("not-an-email", "AAAA"), "Invalid e-mail address"),
    ("invite/new_user/batch", new_user_invite("ALICE@kivo.test", "AAAA"), "You cannot invite yourself"),
    ("invite/batch", invite("bob@kivo.test", []), "Every key of the invite's target must be sent, in order"),
    ("invite/batch", invite("bob@kivo.test", [{"KeyRotation": r, "Key": base64.b64encode(b"junk").decode()}
                                              for r in (1, 2, 3)]),
     "The invite's keys do not open for the invitee"),
    ("invite/batch", invite("bob@kivo.test", [], target_type=3), "The invite's target is not reachable through the share"),
    ("invite/batch", invite("bob@kivo.test", [], role="4"), "Invalid ShareRoleID"),
    ("invite/batch", invite("bob@kivo.test", [], role=3), "Invalid ShareRoleID"),
    ("invite/new_user/batch", new_user_invite("dave@elsewhere.test", "AAAA", role="viewer"), "Invalid ShareRoleID"),
    ("invite/new_user/batch", new_user_invite("dave@elsewhere.test", base64.b64encode(b"junk").decode()),
     "The invite's signature does not verify"),
], ids=["not an address", "oneself", "new user: not an address", "new user: oneself", "keys missing",
        "keys that do not open", "bad target", "unknown role", "role as a number", "new user: unknown role",
        "new user: bad signature"])
def test_invite_batches_refuse_what_their_checks_find(double, alice, path, body, error):
    before = len(double.control.pending_invites())
    r = alice.request("POST", f"/kivo/v1/share/{share_of(alice, double, 'Personal')}/{path}", body)
    assert (r.status, r.json()) == (422, {"Code": 2001, "Error": error})
    assert len(double.control.pending_invites()) == before


def test_an_alias_items_content_is_checked_as_any_new_item(double, alice):
    sid = share_of(alice, double, "Personal")
    options = alice.request("GET", f"/kivo/v1/share/{sid}/alias/options").json()["Options"]
    rotation, key = share_key(double, "Personal")
    _, older = share_key(double, "Personal", rotation - 1)
    for item, error in [(item_body(older, rotation - 1), "The item must be sealed with key rotation 3"),
                        (item_body(key, rotation, content_key=os.urandom(32)), "The item content does not open")]:
        r = alice.request("POST", f"/kivo/v1/share/{sid}/alias/custom",
                          {"Prefix": "strict", "SignedSuffix": options["Suffixes"][0]["SignedSuffix"],
                           "MailboxIDs": [options["Mailboxes"][0]["ID"]], "AliasName": "Strict", "Item": item})
        assert (r.status, r.json()) == (422, {"Code": 2001, "Error": error})
