"""Changes to the data side, from the control interface and from API writes, and the event
streams that report them. Each write is checked by opening what the double then serves."""
import os

import pytest

from conftest import web_login
from data_helpers import (FOLDER_CONTENT, FOLDER_KEY, ITEM_CONTENT, ITEM_KEY, VAULT_CONTENT, Account,
                          open_blob, protoc_encode_item, protoc_item, protoc_raw, seal_blob, unb64)
from kivo_double.harness import start_double

EVENTS_KEYS = ["LastEventID", "ItemsUpdated", "ItemsDeleted", "AliasNoteChanged", "SharesCreated",
               "SharesUpdated", "SharesDeleted", "FoldersUpdated", "FoldersDeleted", "InvitesChanged",
               "GroupInvitesChanged", "PendingAliasToCreateChanged", "BreachUpdate",
               "OrganizationInfoChanged", "SharesWithInvitesToCreate", "RefreshUser", "EventsPending",
               "FullRefresh"]


@pytest.fixture(scope="module")
def double():
    d = start_double("data")
    yield d
    assert d.stop() == 0


def vault(double, name):
    return next(v for v in double.control.data()["vaults"] if v["name"] == name)


def share_id(api, double, name):
    vid = vault(double, name)["id"]
    return next(s["ShareID"] for s in api.request("GET", "/kivo/v1/share").json()["Shares"] if s["VaultID"] == vid)


def latest_share_key(double, name):
    keys = vault(double, name)["share_keys"]
    k = max(keys, key=lambda k: k["rotation"])
    return k["rotation"], unb64(k["key"])


def user_events(api, since):
    r = api.request("GET", f"/kivo/v1/user/sync_event/{since}")
    assert r.status == 200, r.body
    return r.json()["Events"]


def latest_user_event(api):
    return api.request("GET", "/kivo/v1/user/sync_event").json()["EventID"]


# ---------------------------------------------------------------------------------------------
# Events of control changes


CHANGES = [
    # (name, change(control) -> (list key, id key, id), who reads)
    ("add item", lambda c: ("ItemsUpdated", "ItemID", c.add_item("Personal", name="Added")["id"]), "bob"),
    ("new revision", lambda c: ("ItemsUpdated", "ItemID", c.update_item("VPN", name="VPN 2")["id"]), "alice"),
    ("trash", lambda c: ("ItemsUpdated", "ItemID", c.trash_item("Card")["id"]), "alice"),
    ("delete item", lambda c: ("ItemsDeleted", "ItemID", _delete(c, "Alias")), "alice"),
    ("add folder", lambda c: ("FoldersUpdated", "FolderID", c.add_folder("Personal", "Later")["id"]), "bob"),
    ("delete folder", lambda c: ("FoldersDeleted", "FolderID", _delete_folder(c)), "alice"),
    ("rotate", lambda c: ("SharesUpdated", "ShareID", _rotate(c, "Bulk")), "alice"),
    ("add share", lambda c: ("SharesCreated", "ShareID", c.add_share("Bulk", "3", user="carol")["id"]), "carol"),
    ("remove share", lambda c: ("SharesDeleted", "ShareID", _delete_share(c, "Bulk")), "alice"),
]


def _delete(c, name):
    iid = c.item(name)["id"]
    c.delete_item(iid)
    return iid


def _delete_folder(c):
    fid = c.add_folder("Personal", "Short-lived")["id"]
    c.delete_folder(fid)
    return fid


def _rotate(c, vault_name):
    v = c.rotate_vault_key(vault_name)["vault"]
    return next(s["id"] for s in v["shares"] if s["owner"])


def _delete_share(c, vault_name):
    sid = c.add_share(vault_name, "3", user="bob")["id"]
    c.delete_share(sid)
    return sid


@pytest.mark.parametrize("name,change,reader", CHANGES, ids=[c[0] for c in CHANGES])
def test_user_event_stream_reports_each_change(double, name, change, reader):
    api = web_login(double, reader)[0]
    since = latest_user_event(api)
    key, id_key, ident = change(double.control)
    events = user_events(api, since)
    assert list(events) == EVENTS_KEYS
    entries = events[key]
    assert entries, events
    if ident is not None:
        assert ident in [e[id_key] for e in entries]
    for e in entries:
        assert isinstance(e["EventToken"], str) and isinstance(e["ShareID"], str)
    assert events["LastEventID"] != since and events["EventsPending"] is False
    again = user_events(api, events["LastEventID"])
    assert again["LastEventID"] == events["LastEventID"]
    assert all(again[k] == [] for k in EVENTS_KEYS[1:9])


@pytest.mark.parametrize("kind,key,value", [
    ("invites", "InvitesChanged", "marker"),
    ("group_invites", "GroupInvitesChanged", "marker"),
    ("breach", "BreachUpdate", "marker"),
    ("refresh_user", "RefreshUser", True),
    ("full_refresh", "FullRefresh", True),
])
def test_markers_and_flags(double, kind, key, value):
    api = web_login(double, "alice")[0]
    since = latest_user_event(api)
    double.control.add_event(kind, user="alice")
    events = user_events(api, since)
    if value == "marker":
        assert list(events[key]) == ["EventToken"]
    else:
        assert events[key] is value
    others = [k for k in EVENTS_KEYS[9:14] if k != key]
    assert all(events[k] is None for k in others)


def test_each_reader_hears_of_a_change_under_its_own_share(double):
    readers = {name: web_login(double, name)[0] for name in ("alice", "bob")}
    since = {name: latest_user_event(api) for name, api in readers.items()}
    double.control.set_vault_content("Personal", name="Personal")
    iid = double.control.add_item("Personal", name="Heard by both")["id"]
    for name, api in readers.items():
        events = user_events(api, since[name])
        own = share_id(api, double, "Personal")
        assert [e["ShareID"] for e in events["SharesUpdated"]] == [own], name
        assert [(e["ShareID"], e["ItemID"]) for e in events["ItemsUpdated"]] == [(own, iid)], name


def test_changes_to_vaults_a_user_cannot_see_stay_out_of_the_stream(double):
    carol = web_login(double, "carol")[0]
    since = latest_user_event(carol)
    double.control.add_item("Personal", name="Private")
    assert user_events(carol, since)["LastEventID"] == since


def test_core_events_page_and_report_key_changes(double):
    api = web_login(double, "bob")[0]
    latest = api.request("GET", "/core/v4/events/latest").json()["EventID"]
    quiet = api.request("GET", f"/core/v4/events/{latest}").json()
    assert quiet == {"Code": 1000, "EventID": latest, "More": 0}
    double.control.add_event("user_keys", user="bob", keys=[{"ID": "k"}])
    page = api.request("GET", f"/core/v4/events/{latest}").json()
    assert page["More"] == 0 and page["EventID"] != latest and page["User"] == {"Keys": [{"ID": "k"}]}
    for _ in range(60):
        double.control.add_event("refresh_user", user="bob")
    first = api.request("GET", f"/core/v4/events/{page['EventID']}").json()
    assert first["More"] == 1 and "User" not in first
    second = api.request("GET", f"/core/v4/events/{first['EventID']}").json()
    assert second["More"] == 0
    assert api.request("GET", f"/core/v4/events/{second['EventID']}").json()["EventID"] == second["EventID"]


# ---------------------------------------------------------------------------------------------
# API writes


def item_body(share_key, rotation, name):
    item_key = os.urandom(32)
    content = protoc_encode_item(f'metadata {{ name: "{name}" item_uuid: "u1" }} content {{ note {{ }} }}')
    return item_key, {"KeyRotation": rotation, "ContentFormatVersion": 7,
                      "Content": seal_blob(item_key, content, ITEM_CONTENT),
                      "ItemKey": seal_blob(share_key, item_key, ITEM_KEY)}


def test_item_create_update_trash_and_delete(double):
    api = web_login(double, "bob")[0]   # an editor of alice's vault
    sid = share_id(api, double, "Personal")
    rotation, key = latest_share_key(double, "Personal")
    item_key, body = item_body(key, rotation, "Written")
    r = api.request("POST", f"/kivo/v1/share/{sid}/item", body)
    assert r.status == 200, r.body
    created = r.json()["Item"]
    iid = created["ItemID"]
    assert (created["Revision"], created["State"], created["KeyRotation"], created["FolderID"]) == (1, 1, rotation, None)
    assert double.control.item(iid)["content"]["metadata"]["name"] == "Written"
    got = api.request("GET", f"/kivo/v1/share/{sid}/item/{iid}").json()["Item"]
    assert open_blob(open_blob(key, got["ItemKey"], ITEM_KEY), got["Content"], ITEM_CONTENT) == \
        open_blob(item_key, body["Content"], ITEM_CONTENT)

    new_content = protoc_encode_item('metadata { name: "Rewritten" }')
    update = {"KeyRotation": rotation, "LastRevision": 1, "Content": seal_blob(item_key, new_content, ITEM_CONTENT),
              "ContentFormatVersion": 7}
    assert api.request("PUT", f"/kivo/v1/share/{sid}/item/{iid}", update).json() == {"Code": 1000}
    stale = api.request("PUT", f"/kivo/v1/share/{sid}/item/{iid}", update)
    assert (stale.status, stale.json()["Code"]) == (422, 300002)
    got = api.request("GET", f"/kivo/v1/share/{sid}/item/{iid}").json()["Item"]
    assert got["Revision"] == 2
    assert 'name: "Rewritten"' in protoc_item(open_blob(open_blob(key, got["ItemKey"], ITEM_KEY), got["Content"],
                                                        ITEM_CONTENT))

    for path, state in (("trash", 2), ("untrash", 1)):
        r = api.request("POST", f"/kivo/v1/share/{sid}/item/{path}", {"Items": [{"ItemID": iid, "Revision": 2}]})
        assert r.json() == {"Code": 1000}
        assert api.request("GET", f"/kivo/v1/share/{sid}/item/{iid}").json()["Item"]["State"] == state
    r = api.request("DELETE", f"/kivo/v1/share/{sid}/item", {"Items": [{"ItemID": iid, "Revision": 2}],
                                                            "SkipTrash": True})
    assert r.status == 200
    assert api.request("GET", f"/kivo/v1/share/{sid}/item/{iid}").status == 422


def test_item_in_a_folder_takes_the_folder_key(double):
    api = web_login(double, "alice")[0]
    sid = share_id(api, double, "Personal")
    work = next(f for f in vault(double, "Personal")["folders"] if f["name"] == "Work")
    folder_key = unb64(work["key"])
    _, body = item_body(folder_key, work["key_rotation"], "In work")
    body["FolderID"] = work["id"]
    created = api.request("POST", f"/kivo/v1/share/{sid}/item", body).json()["Item"]
    assert created["FolderID"] == work["id"]
    assert double.control.item(created["ItemID"])["content"]["metadata"]["name"] == "In work"


def test_write_refusals(double):
    alice = web_login(double, "alice")[0]
    sid = share_id(alice, double, "Personal")
    rotation, key = latest_share_key(double, "Personal")
    token = double.user("alice")["tokens"][0]
    reader = double.api()
    reader.anonymous_session()
    s = reader.request("POST", "/account/v4/personal-access-token/session",
                       {"Token": token["text"].split("::")[0]}).json()["Session"]
    reader.use(s["SessionUID"], s["AccessToken"])
    reader_sid = reader.request("GET", "/kivo/v1/share").json()["Shares"][0]["ShareID"]
    github = double.control.item("GitHub")
    _, body = item_body(key, rotation, "x")
    cases = [
        # (who, method, path, body, status, code)
        (reader, "POST", f"/kivo/v1/share/{reader_sid}/item", body, 403, 2026),
        (alice, "POST", f"/kivo/v1/share/{sid}/item", dict(body, KeyRotation=9), 422, 300001),
        (alice, "POST", f"/kivo/v1/share/{sid}/item", dict(body, Content="not base64!"), 400, 2063),
        (alice, "POST", f"/kivo/v1/share/{sid}/item", dict(body, FolderID="nope"), 422, 2501),
        (alice, "POST", f"/kivo/v1/share/{sid}/item/trash", {"Items": [{"ItemID": github["id"], "Revision": 1}]},
         422, 300002),
        (alice, "PUT", f"/kivo/v1/share/{sid}/item/read", {"ItemTimes": [{"ItemID": "nope", "Timestamp": 1}]},
         422, 2501),
        (alice, "PUT", f"/kivo/v1/share/{sid}/item/read", {"ItemTimes": {}}, 400, 2001),
        (alice, "PUT", f"/kivo/v1/vault/{sid}", {"Content": "", "ContentFormatVersion": 1, "KeyRotation": 1},
         422, 300001),
    ]
    for who, method, path, b, status, code in cases:
        r = who.request(method, path, b)
        assert (r.status, r.json()["Code"]) == (status, code), (path, b)


@pytest.mark.parametrize("method", ["PUT", "POST"])
def test_read_reports_are_kept(double, method):
    api = web_login(double, "alice")[0]
    sid = share_id(api, double, "Personal")
    github = double.control.item("GitHub")["id"]
    roadmap = double.control.item("Roadmap")["id"]
    before = len(double.control.reads())
    body = {"ItemTimes": [{"ItemID": github, "Timestamp": 1_750_000_000},
                          {"ItemID": roadmap, "Timestamp": 1_750_000_000}]}
    r = api.request(method, f"/kivo/v1/share/{sid}/item/read", body)
    assert (r.status, r.json()) == (200, {"Code": 1000})
    assert double.control.reads()[before:] == [{"share": sid, "method": method,
                                                "items": [[github, 1_750_000_000], [roadmap, 1_750_000_000]]}]
    item = api.request("GET", f"/kivo/v1/share/{sid}/item/{github}").json()["Item"]
    assert item["LastUseTime"] == 1_750_000_000


def test_folder_create_update_and_delete(double):
    api = web_login(double, "alice")[0]
    sid = share_id(api, double, "Bulk")
    rotation, share_key = latest_share_key(double, "Bulk")
    top_key, child_key = os.urandom(32), os.urandom(32)

    def create(name, key, wrap, parent=None):
        body = {"ContentFormatVersion": 1, "Content": seal_blob(key, b"\x0a" + bytes([len(name)]) + name.encode(),
                                                               FOLDER_CONTENT),
                "KeyRotation": rotation, "FolderKey": seal_blob(wrap, key, FOLDER_KEY)}
        if parent:
            body = {"ParentFolderID": parent, **body}
        r = api.request("POST", f"/kivo/v1/share/{sid}/folder", body)
        assert r.status == 200, r.body
        return r.json()["Folder"]

    top = create("Top", top_key, share_key)
    child = create("Child", child_key, top_key, top["FolderID"])
    assert (child["ParentFolderID"], child["KeyRotation"]) == (top["FolderID"], rotation)
    got = api.request("GET", f"/kivo/v1/share/{sid}/folder/{child['FolderID']}").json()["Folder"]
    opened = open_blob(open_blob(top_key, got["FolderKey"], FOLDER_KEY), got["Content"], FOLDER_CONTENT)
    assert protoc_raw(opened) == '1: "Child"\n'
    update = {"Content": {"ContentFormatVersion": 1, "Content": seal_blob(top_key, b"\x0a\x03Tip", FOLDER_CONTENT),
                          "KeyRotation": rotation}}
    assert api.request("PUT", f"/kivo/v1/share/{sid}/folder/{top['FolderID']}", update).json() == {"Code": 1000}
    names = {f["id"]: f["name"] for f in vault(double, "Bulk")["folders"]}
    assert (names[top["FolderID"]], names[child["FolderID"]]) == ("Tip", "Child")
    r = api.request("DELETE", f"/kivo/v1/share/{sid}/folder", {"FolderIDs": [top["FolderID"]]})
    assert r.json() == {"Code": 1000}
    ids = {f["id"] for f in vault(double, "Bulk")["folders"]}
    assert top["FolderID"] not in ids and child["FolderID"] not in ids


def test_folder_move_takes_the_key_sealed_for_the_new_place(double):
    api = web_login(double, "alice")[0]
    sid = share_id(api, double, "Personal")
    folders = {f["name"]: f for f in vault(double, "Personal")["folders"]}
    work, projects, old = folders["Work"], folders["Projects"], folders["Old"]
    projects_key, old_key = unb64(projects["key"]), unb64(old["key"])
    path = f"/kivo/v1/share/{sid}/folder/{projects['id']}/move"

    def move(parent, rotation, key, wrap):
        return api.request("PUT", path, {"ParentFolderID": parent,
                                         "FolderKeys": [{"KeyRotation": rotation,
                                                         "FolderKey": seal_blob(wrap, key, FOLDER_KEY)}]})

    refused = [(move(old["id"], old["key_rotation"], projects_key, projects_key), 2001),  # not under the new parent
               (move(old["id"], old["key_rotation"], old_key, old_key), 2001),             # not the folder's key
               (move(projects["id"], projects["key_rotation"], projects_key, projects_key), 2011)]  # below itself
    for r, code in refused:
        assert (r.status, r.json()["Code"]) == (422, code), r.body
    r = move(old["id"], old["key_rotation"], projects_key, old_key)
    assert (r.status, r.json()) == (200, {"Code": 1000})
    got = api.request("GET", f"/kivo/v1/share/{sid}/folder/{projects['id']}").json()["Folder"]
    assert (got["ParentFolderID"], got["KeyRotation"]) == (old["id"], old["key_rotation"])
    assert open_blob(old_key, got["FolderKey"], FOLDER_KEY) == projects_key
    rotation, share_key = latest_share_key(double, "Personal")
    r = move(None, rotation, projects_key, share_key)
    assert r.json() == {"Code": 1000}
    got = api.request("GET", f"/kivo/v1/share/{sid}/folder/{projects['id']}").json()["Folder"]
    assert (got["ParentFolderID"], got["KeyRotation"]) == (None, rotation)
    # back where the other tests expect it
    assert move(work["id"], work["key_rotation"], projects_key, unb64(work["key"])).json() == {"Code": 1000}


def test_vault_create_update_and_delete(double, gpg):
    api = web_login(double, "alice")[0]
    account = Account(double, gpg, api, "alice")
    fpr, passphrase = account.user_keys[0]
    vault_key = os.urandom(32)
    content = b"\x0a\x05Trips\x12\x05hello\x1a\x00"
    address = next(iter(account.addresses))

    def encrypted_key(sign):
        args = ["--encrypt", "--recipient", fpr, "--output", "-"]
        if sign:
            args = ["--sign", "--local-user", fpr] + args
        r = gpg.run(*args, input=vault_key, passphrase=passphrase)
        assert r.returncode == 0, r.stderr
        import base64
        return base64.b64encode(r.stdout).decode()

    body = {"AddressID": address, "Content": seal_blob(vault_key, content, VAULT_CONTENT),
            "ContentFormatVersion": 1, "EncryptedVaultKey": encrypted_key(False)}
    r = api.request("POST", "/kivo/v1/vault", body)
    assert (r.status, r.json()["Code"]) == (422, 300003)
    body["EncryptedVaultKey"] = encrypted_key(True)
    r = api.request("POST", "/kivo/v1/vault", body)
    assert r.status == 200, r.body
    new = r.json()["Share"]
    assert set(new) == {"ShareID", "VaultID"}
    share = api.request("GET", f"/kivo/v1/share/{new['ShareID']}").json()["Share"]
    assert (share["VaultID"], share["Owner"], share["ContentKeyRotation"]) == (new["VaultID"], True, 1)
    keys = api.request("GET", f"/kivo/v1/share/{new['ShareID']}/key").json()["ShareKeys"]["Keys"]
    assert [k["KeyRotation"] for k in keys] == [1]
    plain, signer, _ = account.decrypt(unb64(keys[0]["Key"]), passphrase)
    assert (plain, signer) == (vault_key, fpr)
    assert open_blob(vault_key, share["Content"], VAULT_CONTENT) == content

    renamed = b"\x0a\x04Trip\x1a\x00"
    update = {"Content": seal_blob(vault_key, renamed, VAULT_CONTENT), "ContentFormatVersion": 1, "KeyRotation": 1}
    assert api.request("PUT", f"/kivo/v1/vault/{new['ShareID']}", update).status == 200
    share = api.request("GET", f"/kivo/v1/share/{new['ShareID']}").json()["Share"]
    assert open_blob(vault_key, share["Content"], VAULT_CONTENT) == renamed
    assert api.request("DELETE", f"/kivo/v1/vault/{new['ShareID']}").status == 200
    assert api.request("GET", f"/kivo/v1/share/{new['ShareID']}").status == 422


def test_member_role_change_and_removal(double):
    alice = web_login(double, "alice")[0]
    bob = web_login(double, "bob")[0]
    sid = share_id(alice, double, "Personal")
    members = alice.request("GET", f"/kivo/v1/share/{sid}/user").json()["Shares"]
    bob_share = next(m for m in members if m["UserName"] == "bob")
    assert (bob_share["ShareRoleID"], bob_share["IsGroupShare"]) == ("2", False)
    body = {"ShareRoleID": "3", "ExpireTime": None}
    refused = bob.request("PUT", f"/kivo/v1/share/{bob_share['ShareID']}/user/{bob_share['ShareID']}", body)
    assert (refused.status, refused.json()["Code"]) == (403, 2026)
    assert alice.request("PUT", f"/kivo/v1/share/{sid}/user/{bob_share['ShareID']}", body).json() == {"Code": 1000}
    mine = bob.request("GET", f"/kivo/v1/share/{bob_share['ShareID']}").json()["Share"]
    assert (mine["ShareRoleID"], mine["Permission"]) == ("3", 2)
    assert alice.request("DELETE", f"/kivo/v1/share/{sid}/user/{bob_share['ShareID']}").json() == {"Code": 1000}
    assert bob.request("GET", f"/kivo/v1/share/{bob_share['ShareID']}").status == 422


def multipart(index, blob, boundary=None):
    boundary = boundary or "KivoBoundary" + os.urandom(16).hex()
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"ChunkIndex\"\r\nContent-Type: text/plain\r\n\r\n"
            f"{index}\r\n--{boundary}\r\nContent-Disposition: form-data; name=\"ChunkData\"; filename=\"no-op\"\r\n"
            f"Content-Type: application/octet-stream\r\n\r\n").encode() + blob + f"\r\n--{boundary}--\r\n".encode()
    return body, {"content-type": f"multipart/form-data; boundary={boundary}"}


def test_attachment_upload_link_and_download(double):
    from data_helpers import FILE_KEY, FILE_METADATA_V2, chunk_label_v2
    api = web_login(double, "alice")[0]
    sid = share_id(api, double, "Personal")
    roadmap = double.control.item("Roadmap")
    item_key = unb64(roadmap["keys"][str(roadmap["key_rotation"])])
    file_key = os.urandom(32)
    pieces = [b"first chunk \r\n--", b"second"]
    meta = b"\x0a\x08notes.md\x12\x0dtext/markdown"
    r = api.request("POST", "/kivo/v1/file", {"Metadata": seal_blob(file_key, meta, FILE_METADATA_V2),
                                              "ChunkCount": 2, "EncryptionVersion": 2})
    fid = r.json()["File"]["FileID"]
    base = f"/kivo/v1/share/{sid}/item/{roadmap['id']}"
    link = {"ItemRevision": roadmap["revision"], "FilesToAdd": [{"FileID": fid,
                                                                 "FileKey": seal_blob(item_key, file_key, FILE_KEY)}],
            "FilesToRemove": []}
    body, headers = multipart(0, unb64(seal_blob(file_key, pieces[0], chunk_label_v2(0, 2))))
    assert api.request("POST", f"/kivo/v1/file/{fid}/chunk", body, headers=headers).json() == {"Code": 1000}
    early = api.request("POST", base + "/link_files", link)
    assert (early.status, early.json()["Code"]) == (422, 2511)
    body, headers = multipart(1, unb64(seal_blob(file_key, pieces[1], chunk_label_v2(1, 2))))
    assert api.request("POST", f"/kivo/v1/file/{fid}/chunk", body, headers=headers).json() == {"Code": 1000}
    assert api.request("POST", base + "/link_files", link).json() == {"Code": 1000}

    item = api.request("GET", base).json()["Item"]
    assert item["Flags"] & 8 and item["Flags"] & 16
    files = api.request("GET", base + "/files", query=[("PageSize", "100")]).json()["Files"]["Files"]
    f = next(x for x in files if x["FileID"] == fid)
    assert f["Size"] == sum(len(p) for p in pieces) and f["EncryptionVersion"] == 2
    data = b""
    for c in sorted(f["Chunks"], key=lambda c: c["Index"]):
        blob = api.request("GET", f"{base}/file/{fid}/chunk/{c['ChunkID']}").body
        data += open_blob(open_blob(item_key, f["FileKey"], FILE_KEY), blob, chunk_label_v2(c["Index"], 2))
    assert data == b"".join(pieces)
    kept = next(x for x in double.control.item(roadmap["id"])["files"] if x["id"] == fid)
    assert (kept["name"], kept["mime_type"]) == ("notes.md", "text/markdown")


@pytest.mark.parametrize("case,status,code", [
    ("no multipart", 400, 2057),
    ("index out of range", 422, 2003),
    ("unknown file", 422, 2501),
    ("truncated body", 400, 2057),
])
def test_chunk_upload_refusals(double, case, status, code):
    api = web_login(double, "alice")[0]
    fid = api.request("POST", "/kivo/v1/file", {"Metadata": "AAAA", "ChunkCount": 1,
                                                "EncryptionVersion": 2}).json()["File"]["FileID"]
    body, headers = multipart(5 if case == "index out of range" else 0, b"x" * 40)
    if case == "no multipart":
        headers = {"content-type": "application/json"}
    if case == "unknown file":
        fid = "unknown"
    if case == "truncated body":
        body = body[:-8]
    r = api.request("POST", f"/kivo/v1/file/{fid}/chunk", body, headers=headers)
    assert (r.status, r.json()["Code"]) == (status, code)
