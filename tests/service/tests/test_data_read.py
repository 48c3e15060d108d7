"""Shares, share keys, vault contents, folders, items, revisions, item keys and attachments of
the "data" scenario, opened with gpg, python3-cryptography and protoc as a client must open them."""
import re

import pytest

from conftest import web_login
from data_helpers import (FILE_DATA, FILE_KEY, FILE_METADATA_V2, FOLDER_CONTENT, FOLDER_KEY,
                          ITEM_CONTENT, ITEM_KEY, SHARE_KEY, VAULT_CONTENT, Account, chunk_label_v2,
                          open_blob, protoc_item, protoc_raw, unb64)
from kivo_double.harness import start_double

SHARE_KEYS = ["ShareID", "AddressID", "VaultID", "TargetType", "TargetID", "Owner", "Permission",
              "ShareRoleID", "Content", "ContentKeyRotation", "ContentFormatVersion", "ExpireTime",
              "CreateTime", "GroupID", "Flags"]
ITEM_KEYS = ["ItemID", "Revision", "ContentFormatVersion", "KeyRotation", "Content", "ItemKey", "State",
             "Flags", "AliasEmail", "CreateTime", "ModifyTime", "LastUseTime", "FolderID", "Pinned"]


@pytest.fixture(scope="module")
def double():
    d = start_double("data")
    yield d
    assert d.stop() == 0


@pytest.fixture(autouse=True)
def _no_page_limits(double):
    yield
    double.control.page_limits()


@pytest.fixture(scope="module")
def world(double):
    return double.control.data()


def vault_of(world, name):
    return next(v for v in world["vaults"] if v["name"] == name)


def share_key(world, vault, rotation):
    v = vault_of(world, vault)
    return unb64(next(k["key"] for k in v["share_keys"] if k["rotation"] == rotation))


def shares_by_vault(api):
    r = api.request("GET", "/kivo/v1/share")
    assert r.status == 200
    return {s["VaultID"]: s for s in r.json()["Shares"]}


def share_of(api, world, vault):
    return shares_by_vault(api)[vault_of(world, vault)["id"]]


# ---------------------------------------------------------------------------------------------
# Share list


@pytest.mark.parametrize("user,expected", [
    ("alice", {"Personal": ("1", True, False), "Bulk": ("1", True, False), "Team vault": ("2", False, True)}),
    ("bob", {"Personal": ("2", False, False), "Bob's vault": ("1", True, False), "Hundred": ("1", True, False),
             "Team vault": ("2", False, True)}),
    ("carol", {"Team vault": ("1", True, False), "Personal": ("3", False, False)}),
])
def test_share_list_holds_each_share_with_every_key(double, world, user, expected):
    api = web_login(double, user)[0]
    shares = api.request("GET", "/kivo/v1/share").json()["Shares"]
    names = {v["id"]: v["name"] for v in world["vaults"]}
    got = {names[s["VaultID"]]: (s["ShareRoleID"], s["Owner"], s["GroupID"] is not None) for s in shares}
    assert got == expected
    first_address = double.user(user)["addresses"][0]["id"]
    for s in shares:
        assert list(s) == SHARE_KEYS
        if names[s["VaultID"]] == "Personal" and user == "carol":
            item = next(i for i in vault_of(world, "Personal")["items"] if i["id"] == s["TargetID"])
            assert s["TargetType"] == 2 and item["content"]["metadata"]["name"] == "With files"
            assert s["ContentFormatVersion"] is None   # an item share carries no vault content
        else:
            assert s["TargetType"] == 1 and s["TargetID"] == s["VaultID"]
            assert s["ContentFormatVersion"] == 1
        assert s["AddressID"] == first_address
        assert s["Flags"] == 0
        one = api.request("GET", f"/kivo/v1/share/{s['ShareID']}")
        assert one.status == 200 and one.json()["Share"] == s


def test_group_share_names_the_group(double, world):
    api = web_login(double, "bob")[0]
    team = share_of(api, world, "Team vault")
    assert team["GroupID"] == world["groups"][0]["id"]
    groups = api.request("GET", "/core/v4/groups").json()["Groups"]
    assert [(g["ID"], g["Name"], g["Address"]["Email"], g["Description"]) for g in groups] == \
        [(team["GroupID"], "team", "team@kivo.test", "The team")]
    assert {"Permissions", "CreateTime", "Flags", "GroupVisibility", "MemberVisibility"} <= set(groups[0])


# ---------------------------------------------------------------------------------------------
# Share keys


@pytest.mark.parametrize("user,vault,rotations,signed_by", [
    ("alice", "Personal", [1, 2, 3], "user"),
    ("bob", "Personal", [1, 2, 3], "user"),
    ("bob", "Bob's vault", [1], "user"),
    ("alice", "Team vault", [1, 2], "group"),
    ("bob", "Team vault", [1, 2], "group"),
    ("carol", "Team vault", [1, 2], "user"),
])
def test_share_keys_open_with_gpg_and_carry_the_expected_signature(double, world, gpg, user, vault,
                                                                   rotations, signed_by):
    api = web_login(double, user)[0]
    account = Account(double, gpg, api, user)
    share = share_of(api, world, vault)
    r = api.request("GET", f"/kivo/v1/share/{share['ShareID']}/key", query=[("Page", "0"), ("PageSize", "100")])
    assert r.status == 200
    page = r.json()["ShareKeys"]
    assert page["Total"] == len(rotations)
    assert [k["KeyRotation"] for k in page["Keys"]] == rotations
    if signed_by == "group":
        keys = api.request("GET", "/core/v4/keys/all", query=[("Email", "team@kivo.test"),
                                                               ("InternalOnly", "0")]).json()["Address"]["Keys"]
        group_fpr = gpg.status(gpg.run("--import", input=keys[0]["PublicKey"]), "IMPORT_OK")[0][-1]
        _, _, token = account.addresses[share["AddressID"]]
        passphrase, signer_expected = token, group_fpr
    else:
        passphrase, signer_expected = account.user_keys[0][1], account.primary
    for k in page["Keys"]:
        assert isinstance(k["CreateTime"], int)
        plain, signer, notations = account.decrypt(unb64(k["Key"]), passphrase)
        assert plain == share_key(world, vault, k["KeyRotation"]) and len(plain) == 32
        assert signer == signer_expected
        assert notations == []   # no signature context


def test_an_item_share_holds_the_items_own_keys_and_its_revisions_no_item_key(double, world, gpg):
    api = web_login(double, "carol")[0]
    account = Account(double, gpg, api, "carol")
    share = share_of(api, world, "Personal")
    item = next(i for i in vault_of(world, "Personal")["items"] if i["id"] == share["TargetID"])
    keys = api.request("GET", f"/kivo/v1/share/{share['ShareID']}/key").json()["ShareKeys"]["Keys"]
    assert [k["KeyRotation"] for k in keys] == sorted(int(r) for r in item["keys"])
    for k in keys:
        plain, signer, _ = account.decrypt(unb64(k["Key"]), account.user_keys[0][1])
        assert (plain, signer) == (unb64(item["keys"][str(k["KeyRotation"])]), account.primary)
    base = f"/kivo/v1/share/{share['ShareID']}/item"
    listed = api.request("GET", base).json()["Items"]["RevisionsData"]
    one = api.request("GET", f"{base}/{item['id']}").json()["Item"]
    revisions = api.request("GET", f"{base}/{item['id']}/revision").json()["Revisions"]["RevisionsData"]
    for rev in listed + [one] + revisions:
        # The share key of the revision's rotation is the key its content is sealed with.
        assert rev["ItemKey"] is None
        open_blob(unb64(item["keys"][str(rev["KeyRotation"])]), rev["Content"], ITEM_CONTENT)
    assert listed == [one]
    assert "With files" in protoc_item(open_blob(unb64(item["keys"][str(one["KeyRotation"])]), one["Content"],
                                                 ITEM_CONTENT))


def test_a_group_share_key_does_not_open_with_the_user_key_alone(double, world, gpg):
    api = web_login(double, "bob")[0]
    account = Account(double, gpg, api, "bob")
    share = share_of(api, world, "Team vault")
    key = api.request("GET", f"/kivo/v1/share/{share['ShareID']}/key").json()["ShareKeys"]["Keys"][0]["Key"]
    r = gpg.run("--decrypt", input=unb64(key), passphrase=account.user_keys[0][1])
    assert r.returncode != 0


def test_token_session_sees_its_shares_with_keys_under_the_token_key(double, world):
    token = double.user("alice")["tokens"][0]
    api = double.api()
    api.anonymous_session()
    s = api.request("POST", "/account/v4/personal-access-token/session",
                    {"Token": token["text"].split("::")[0]}).json()["Session"]
    api.use(s["SessionUID"], s["AccessToken"])
    shares = api.request("GET", "/kivo/v1/share").json()["Shares"]
    assert [x["VaultID"] for x in shares] == [vault_of(world, "Personal")["id"]]
    assert shares[0]["ShareRoleID"] == "3" and shares[0]["Owner"] is False
    key_text = token["text"].split("::")[1]
    import base64
    token_key = base64.urlsafe_b64decode(key_text + "=" * (-len(key_text) % 4))
    keys = api.request("GET", f"/kivo/v1/share/{shares[0]['ShareID']}/key").json()["ShareKeys"]["Keys"]
    assert [open_blob(token_key, k["Key"], SHARE_KEY) for k in keys] == \
        [share_key(world, "Personal", r) for r in (1, 2, 3)]
    items = api.request("GET", f"/kivo/v1/share/{shares[0]['ShareID']}/item").json()["Items"]["RevisionsData"]
    assert len(items) == 7


@pytest.mark.parametrize("page,size,rotations", [
    (0, 2, [1, 2]),
    (1, 2, [3]),
    (2, 2, []),
    (0, 100, [1, 2, 3]),
])
def test_share_keys_come_in_numbered_pages(double, world, page, size, rotations):
    api = web_login(double, "alice")[0]
    share = share_of(api, world, "Personal")
    r = api.request("GET", f"/kivo/v1/share/{share['ShareID']}/key",
                    query=[("Page", str(page)), ("PageSize", str(size))])
    body = r.json()["ShareKeys"]
    assert [k["KeyRotation"] for k in body["Keys"]] == rotations and body["Total"] == 3


# ---------------------------------------------------------------------------------------------
# Vault contents, folders, items


@pytest.mark.parametrize("vault,rotation,raw", [
    ("Personal", 2, '1: "Personal"\n2: "Everyday logins"\n3 {\n  1: 3\n  2: 5\n}\n'),
    ("Bulk", 1, '1: "Bulk"\n3: ""\n'),   # the display is always there, empty here
])
def test_vault_content_opens_under_its_content_rotation(double, world, vault, rotation, raw):
    api = web_login(double, "alice")[0]
    share = share_of(api, world, vault)
    assert share["ContentKeyRotation"] == rotation
    plain = open_blob(share_key(world, vault, rotation), share["Content"], VAULT_CONTENT)
    assert protoc_raw(plain) == raw


def folder_keys(api, world, vault, share_id):
    """Opens every folder of a share the way a client does: top level with the share key of the
    folder's rotation, nested folders with their parent's key."""
    r = api.request("GET", f"/kivo/v1/share/{share_id}/folder", query=[("PageSize", "100")])
    assert r.status == 200
    folders = r.json()["Folders"]["Folders"]
    by_id = {f["FolderID"]: f for f in folders}
    keys = {}

    def key_of(fid):
        if fid not in keys:
            f = by_id[fid]
            wrap = key_of(f["ParentFolderID"]) if f["ParentFolderID"] else share_key(world, vault, f["KeyRotation"])
            keys[fid] = open_blob(wrap, f["FolderKey"], FOLDER_KEY)
        return keys[fid]
    for fid in by_id:
        key_of(fid)
    return folders, keys


def test_folders_open_top_down_and_hold_their_names(double, world):
    api = web_login(double, "alice")[0]
    share = share_of(api, world, "Personal")
    folders, keys = folder_keys(api, world, "Personal", share["ShareID"])
    names = {}
    for f in folders:
        assert list(f) == ["VaultID", "FolderID", "ParentFolderID", "KeyRotation", "FolderKey",
                           "ContentFormatVersion", "Content"]
        assert f["ContentFormatVersion"] == 1 and len(keys[f["FolderID"]]) == 32
        raw = protoc_raw(open_blob(keys[f["FolderID"]], f["Content"], FOLDER_CONTENT))
        names[f["FolderID"]] = re.fullmatch(r'1: "(.*)"\n', raw).group(1)
    shape = {names[f["FolderID"]]: (names.get(f["ParentFolderID"]), f["KeyRotation"]) for f in folders}
    assert shape == {"Work": (None, 3), "Projects": ("Work", 3), "Old": (None, 1)}
    one = api.request("GET", f"/kivo/v1/share/{share['ShareID']}/folder/{folders[1]['FolderID']}")
    assert one.status == 200 and one.json()["Folder"] == folders[1]


# name: (state, folder, rotation, pinned, alias email, text expected in protoc's view)
PERSONAL_ITEMS = {
    "GitHub": (1, None, 3, False, None, 'password: "gh-secret"\n    urls: "https://github.example"'),
    "Shopping list": (2, None, 3, False, None, 'note: "milk, eggs"'),
    "VPN": (1, "Work", 2, False, None, 'password: "vpn-secret"'),
    "Roadmap": (1, "Projects", 3, True, None, 'note: "nested"'),
    "Card": (1, None, 3, False, None, 'card_type: Visa'),
    "Alias": (1, None, 3, False, "shop.x1@alias.kivo.test", "content {\n  alias {\n  }\n}"),
    "With files": (1, None, 3, False, None, 'note: "has attachments"'),
}


def open_items(api, world, vault, share_id):
    folders, fkeys = folder_keys(api, world, vault, share_id)
    r = api.request("GET", f"/kivo/v1/share/{share_id}/item", query=[("PageSize", "100")])
    assert r.status == 200
    out = {}
    for it in r.json()["Items"]["RevisionsData"]:
        wrap = fkeys[it["FolderID"]] if it["FolderID"] else share_key(world, vault, it["KeyRotation"])
        item_key = open_blob(wrap, it["ItemKey"], ITEM_KEY)
        text = protoc_item(open_blob(item_key, it["Content"], ITEM_CONTENT))
        name = re.search(r'metadata \{\n  name: "(.*)"', text).group(1)
        out[name] = (it, text, item_key)
    return out, {f["FolderID"]: f for f in folders}, fkeys


def test_items_open_through_folder_or_share_keys(double, world):
    api = web_login(double, "alice")[0]
    share = share_of(api, world, "Personal")
    items, folders, fkeys = open_items(api, world, "Personal", share["ShareID"])
    assert set(items) == set(PERSONAL_ITEMS)
    folder_names = {fid: n for fid, n in zip(fkeys, ["Work", "Projects", "Old"])}
    for name, (state, folder, rotation, pinned, alias, text) in PERSONAL_ITEMS.items():
        it, decoded, _ = items[name]
        assert list(it) == ITEM_KEYS
        assert (it["State"], folder_names.get(it["FolderID"]), it["KeyRotation"], it["Pinned"],
                it["AliasEmail"]) == (state, folder, rotation, pinned, alias), name
        assert it["ContentFormatVersion"] == 7
        assert text in decoded, decoded
        one = api.request("GET", f"/kivo/v1/share/{share['ShareID']}/item/{it['ItemID']}")
        assert one.status == 200 and one.json()["Item"] == it


def test_group_member_opens_the_group_vault_items(double, world, gpg):
    api = web_login(double, "bob")[0]
    share = share_of(api, world, "Team vault")
    items, _, _ = open_items(api, world, "Team vault", share["ShareID"])
    assert 'password: "wiki"' in items["Team wiki"][1]


def test_item_keys_of_every_rotation_open_with_that_rotation_share_key(double, world):
    api = web_login(double, "alice")[0]
    share = share_of(api, world, "Personal")
    items, _, _ = open_items(api, world, "Personal", share["ShareID"])
    github = items["GitHub"][0]
    r = api.request("GET", f"/kivo/v1/share/{share['ShareID']}/item/{github['ItemID']}/key")
    body = r.json()
    assert body["Code"] == 1000 and body["Keys"]["Total"] == 3
    opened = {k["KeyRotation"]: open_blob(share_key(world, "Personal", k["KeyRotation"]), k["Key"], ITEM_KEY)
              for k in body["Keys"]["Keys"]}
    assert sorted(opened) == [1, 2, 3]
    assert opened[3] == items["GitHub"][2]


def test_revisions_come_newest_first_each_under_its_own_rotation(double, world):
    api = web_login(double, "alice")[0]
    share = share_of(api, world, "Personal")
    items, _, _ = open_items(api, world, "Personal", share["ShareID"])
    github = items["GitHub"][0]
    path = f"/kivo/v1/share/{share['ShareID']}/item/{github['ItemID']}/revision"
    body = api.request("GET", path, query=[("PageSize", "100")]).json()["Revisions"]
    assert body["Total"] == 3 and body["LastToken"] is None
    seen = []
    for rev in body["RevisionsData"]:
        item_key = open_blob(share_key(world, "Personal", rev["KeyRotation"]), rev["ItemKey"], ITEM_KEY)
        text = protoc_item(open_blob(item_key, rev["Content"], ITEM_CONTENT))
        seen.append((rev["Revision"], rev["KeyRotation"], re.search(r'name: "(.*)"', text).group(1)))
    assert seen == [(3, 3, "GitHub"), (2, 2, "GitHub"), (1, 1, "GitHub (old)")]


# ---------------------------------------------------------------------------------------------
# Attachments


def test_attachments_open_chunk_by_chunk(double, world):
    api = web_login(double, "alice")[0]
    share = share_of(api, world, "Personal")
    items, _, _ = open_items(api, world, "Personal", share["ShareID"])
    it, _, item_key = items["With files"]
    assert it["Flags"] & 8
    assert not items["GitHub"][0]["Flags"] & 8
    base = f"/kivo/v1/share/{share['ShareID']}/item/{it['ItemID']}"
    page = api.request("GET", base + "/files", query=[("PageSize", "100")]).json()["Files"]
    assert page["LastID"] is None
    got = []
    for f in page["Files"]:
        assert list(f) == ["FileID", "Size", "Metadata", "FileKey", "Chunks", "EncryptionVersion"]
        file_key = open_blob(item_key, f["FileKey"], FILE_KEY)
        v2 = f["EncryptionVersion"] == 2
        meta = protoc_raw(open_blob(file_key, f["Metadata"], FILE_METADATA_V2 if v2 else FILE_DATA))
        chunks = sorted(f["Chunks"], key=lambda c: c["Index"])
        data = b""
        for c in chunks:
            r = api.request("GET", f"{base}/file/{f['FileID']}/chunk/{c['ChunkID']}")
            assert r.status == 200 and r.header("content-type") == "application/octet-stream"
            assert len(r.body) == c["Size"]
            label = chunk_label_v2(c["Index"], len(chunks)) if v2 else FILE_DATA
            data += open_blob(file_key, r.body, label)
        assert len(data) == f["Size"]
        got.append((meta, data, f["EncryptionVersion"], len(chunks)))
    assert got == [
        ('1: "hello.txt"\n2: "text/plain"\n', b"hello attachment", 2, 1),
        ('1: "split.bin"\n2: "application/octet-stream"\n', b"0123456789abcdefghijklmnopqrstuvwxyz", 2, 3),
        ('1: "legacy.txt"\n2: "text/plain"\n', b"old scheme", 1, 1),
    ]


# ---------------------------------------------------------------------------------------------
# Paging


def walk(api, path, outer, inner, cursor_key="LastToken", extra=(("PageSize", "100"),)):
    """Follows the cursor of a listing; returns the page sizes."""
    sizes, since = [], None
    while True:
        query = list(extra) + ([("Since", since)] if since else [])
        r = api.request("GET", path, query=query)
        assert r.status == 200, r.body
        body = r.json()[outer]
        sizes.append(len(body[inner]))
        since = body.get(cursor_key)
        if not since:
            return sizes


@pytest.mark.parametrize("vault,listing,limits,sizes", [
    ("Bulk", "item", {}, [100, 50]),
    ("Bulk", "item", {"items": 60}, [60, 60, 30]),
    ("Bulk", "folder", {}, [3]),
    ("Bulk", "folder", {"folders": 2}, [2, 1]),
    ("Personal", "user", {"members": 1}, [1, 1]),
])
def test_cursor_listings_page_through_everything(double, world, vault, listing, limits, sizes):
    double.control.page_limits(**limits)
    api = web_login(double, "alice")[0]
    share = share_of(api, world, vault)
    outer, inner = {"item": ("Items", "RevisionsData"), "folder": ("Folders", "Folders"),
                    "user": (None, "Shares")}[listing]
    path = f"/kivo/v1/share/{share['ShareID']}/{listing}"
    if outer is None:
        got, since = [], None
        while True:
            body = api.request("GET", path, query=[("Since", since)] if since else None).json()
            got.append(len(body["Shares"]))
            since = body["LastToken"]
            if not since:
                break
        assert got == sizes
    else:
        assert walk(api, path, outer, inner, extra=() if listing == "user" else (("PageSize", "100"),)) == sizes


def test_a_vault_of_exactly_one_full_page_still_names_a_next_page(double, world):
    api = web_login(double, "bob")[0]
    share = share_of(api, world, "Hundred")
    assert walk(api, f"/kivo/v1/share/{share['ShareID']}/item", "Items", "RevisionsData") == [100, 0]


def test_an_item_share_reaches_its_item_and_the_files_of_it_only(double, world):
    carol = web_login(double, "carol")[0]
    share = share_of(carol, world, "Personal")
    base = f"/kivo/v1/share/{share['ShareID']}/item"
    listed = carol.request("GET", base, query=[("PageSize", "100")]).json()["Items"]["RevisionsData"]
    assert [i["ItemID"] for i in listed] == [share["TargetID"]]
    files = carol.request("GET", f"{base}/{share['TargetID']}/files", query=[("PageSize", "100")])
    assert files.status == 200 and len(files.json()["Files"]["Files"]) == 3
    other = next(i["id"] for i in vault_of(world, "Personal")["items"] if i["id"] != share["TargetID"])
    assert carol.request("GET", f"{base}/{other}").status == 422


def test_the_plan_of_the_user_access_record_switches_at_run_time(double):
    api = web_login(double, "alice")[0]
    assert api.request("GET", "/kivo/v1/user/access").json()["Access"]["Plan"]["Type"] == "free"
    try:
        assert double.control.set_plan("alice", Type="business")["Type"] == "business"
        assert api.request("GET", "/kivo/v1/user/access").json()["Access"]["Plan"]["Type"] == "business"
    finally:
        double.control.set_plan("alice", Type="free")


def test_revision_and_file_listings_page_with_their_cursors(double, world):
    double.control.page_limits(revisions=2, files=2)
    api = web_login(double, "alice")[0]
    share = share_of(api, world, "Personal")
    items, _, _ = open_items(api, world, "Personal", share["ShareID"])
    base = f"/kivo/v1/share/{share['ShareID']}/item"
    assert walk(api, f"{base}/{items['GitHub'][0]['ItemID']}/revision", "Revisions", "RevisionsData") == [2, 1]
    assert walk(api, f"{base}/{items['With files'][0]['ItemID']}/files", "Files", "Files",
                cursor_key="LastID") == [2, 1]


# ---------------------------------------------------------------------------------------------
# Refusals


def test_refusals(double, world):
    alice = web_login(double, "alice")[0]
    carol = web_login(double, "carol")[0]
    personal = share_of(alice, world, "Personal")
    items, _, _ = open_items(alice, world, "Personal", personal["ShareID"])
    github = items["GitHub"][0]["ItemID"]
    sid = personal["ShareID"]
    cases = [
        # (who, method, path, query, status, code)
        (alice, "GET", "/kivo/v1/share/unknown/item", None, 422, 2501),
        (carol, "GET", f"/kivo/v1/share/{sid}/item", None, 422, 2501),
        (carol, "GET", f"/kivo/v1/share/{sid}/key", None, 422, 2501),
        (alice, "GET", f"/kivo/v1/share/{sid}/item/unknown", None, 422, 2501),
        (alice, "GET", f"/kivo/v1/share/{sid}/item/{github}/file/x/chunk/y", None, 422, 2501),
        (alice, "GET", f"/kivo/v1/share/{sid}/folder/unknown", None, 422, 2501),
        (alice, "GET", f"/kivo/v1/share/{sid}/item", [("Since", "not-a-cursor")], 422, 2001),
        (alice, "GET", f"/kivo/v1/share/{sid}/item", [("PageSize", "x")], 400, 2001),
        (alice, "GET", f"/kivo/v1/share/{sid}/key", [("Page", "-1")], 400, 2001),
        (alice, "GET", "/core/v4/events/unknown", None, 422, 2501),
    ]
    for who, method, path, query, status, code in cases:
        r = who.request(method, path, query=query)
        assert (r.status, r.json()["Code"]) == (status, code), path
        assert isinstance(r.json()["Error"], str)
    bob = web_login(double, "bob")[0]
    double.control.set_scopes(bob.uid, ["full", "self", "user", "loggedin"])
    r = bob.request("GET", "/kivo/v1/share")
    assert (r.status, r.json()["Code"]) == (403, 2027)
