"""The data endpoints: shares, share keys, members, items, revisions, item keys, read reports,
attachments, folders, vaults, groups and both event streams.

Every data endpoint wants the product scope; a share the caller does not hold answers 422 with
`Code` 2501, as does an item, folder or file that is not in the share's vault. A write the role
does not allow answers 403 with `Code` 2026.
"""
import base64
import binascii
import secrets
import time

from . import crypto
from .pgp import GpgError
from .api import PRODUCT, USER, ApiError, Reply, route
from .data import (CONTENT_FORMAT_VERSION, ITEM_FORMAT_VERSION, ROLE_PERMISSIONS, STATE_ACTIVE, STATE_TRASHED, TARGET_FOLDER, TARGET_ITEM, TARGET_VAULT,
                   DataError, Item, _int_query)

OK = {"Code": 1000}

BIT_READ, BIT_CREATE, BIT_UPDATE, BIT_TRASH, BIT_DELETE = 1, 2, 3, 4, 5


def _store(call):
    return call.world.data


def _viewer(call):
    """The user whose keys open what the session reads (a token session: the token's user)."""
    return call.session.user


def _share(call):
    return _store(call).share_for(call.session, call.params["share"])


def _item(share, item_id):
    item = share.vault.items.get(item_id)
    if item is None or (share.target_type == TARGET_ITEM and share.target_id != item_id) or (
            share.target_type == TARGET_FOLDER and item.folder_id not in share.vault.subtree(share.target_id)):
        raise DataError(422, 2501, "Item does not exist")
    return item


def _visible_folders(share):
    """A folder share sees its folder and what lies below it; a vault share all folders."""
    if share.target_type == TARGET_FOLDER:
        below = share.vault.subtree(share.target_id)
        return [f for f in share.vault.folders.values() if f.id in below]
    if share.target_type == TARGET_ITEM:
        return []
    return list(share.vault.folders.values())


def _folder_record(share, folder):
    """A folder as the share shows it: the folder at the root of a folder share has no parent there."""
    record = folder.record()
    if share.target_type == TARGET_FOLDER and folder.id == share.target_id:
        record["ParentFolderID"] = None
    return record


def _folder(share, folder_id):
    f = share.vault.folders.get(folder_id)
    if f is None or f not in _visible_folders(share):
        raise DataError(422, 2501, "Folder does not exist")
    return f


def _require(share, bit):
    if not share.may(bit):
        raise DataError(403, 2026, "Permission denied")


def _visible_items(share):
    if share.target_type == TARGET_ITEM:
        return [i for i in share.vault.items.values() if i.id == share.target_id]
    if share.target_type == TARGET_FOLDER:
        below = share.vault.subtree(share.target_id)
        return [i for i in share.vault.items.values() if i.folder_id in below]
    return list(share.vault.items.values())


def _body_list(body, name):
    value = body.get(name)
    if not isinstance(value, list):
        raise ApiError(400, 2001, f"Invalid value for {name}")
    return value


def _b64_field(call, body, name, optional=False):
    if optional and body.get(name) is None:
        return None
    text = call.field(body, name)
    try:
        base64.b64decode(text, validate=True)
    except binascii.Error:
        raise ApiError(400, 2063, f"Invalid base64 in {name}")
    return text


def _sealed(key, text, tag, what, message=None):
    """The plaintext of a blob a client sealed, refused (422 2001) unless it opens under `key` and,
    given a protobuf `message` name ("Item", "Folder", "Vault"), parses as that message."""
    from . import protobufs
    try:
        plain = crypto.open_blob(key, crypto.unb64(text), tag)
    except Exception:
        raise DataError(422, 2001, f"The {what} does not open")
    if message is not None:
        item_pb2, contents = protobufs.load()
        try:
            (item_pb2 if message == "Item" else contents).__dict__[message]().ParseFromString(plain)
        except Exception:
            article = "an" if message[0] in "AEIOU" else "a"
            raise DataError(422, 2001, f"The {what} is not {article} {message.lower()}")
    return plain


def _format_version(cfv, newest, oldest=None):
    """The content's format version: `newest`, or from `oldest` up to it where older ones are read."""
    if not (oldest or newest) <= cfv <= newest:
        raise DataError(422, 2001, "Unsupported ContentFormatVersion")


def check_new_item(vault, folder, rotation, cfv, item_key, content):
    """A new item is sealed for where it lies: its key under the folder's key at the folder's
    rotation, or under the vault's newest share key; its content an `Item` under that key."""
    expected = folder.key_rotation if folder is not None else vault.latest_rotation()
    if rotation != expected:
        raise DataError(422, 2001, f"The item must be sealed with key rotation {expected}")
    _format_version(cfv, ITEM_FORMAT_VERSION, 1)
    key = _sealed(folder.key if folder is not None else vault.key(rotation), item_key, "ItemKey", "item key")
    _sealed(key, content, "ItemContent", "item content", "Item")


# ---------------------------------------------------------------------------------------------
# Shares and share keys

@route("GET", "/kivo/v1/share", PRODUCT)
def list_shares(call):
    viewer = _viewer(call)
    with call.world.lock:
        return 200, {"Code": 1000, "Shares": [s.record(viewer) for s in _store(call).shares_for(call.session)]}


@route("GET", "/kivo/v1/share/(?P<share>[^/]+)", PRODUCT)
def get_share(call):
    with call.world.lock:
        return 200, {"Code": 1000, "Share": _share(call).record(_viewer(call))}


@route("GET", "/kivo/v1/share/(?P<share>[^/]+)/key", PRODUCT)
def share_keys(call):
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        page = _int_query(call.query, "Page", 0)
        size = _int_query(call.query, "PageSize", 100)
        cap = store.settings["page_limits"].get("share_keys")
        if cap:
            size = min(size, int(cap))
        all_keys = store.share_keys_of(share)
        keys = all_keys[page * size:(page + 1) * size] if size else []
        viewer = _viewer(call)
        out = [{"KeyRotation": k["rotation"], "Key": store.share_key_text(share, viewer, k["rotation"]),
                "CreateTime": k["create_time"]} for k in keys]
        store.messages.save()
        return 200, {"Code": 1000, "ShareKeys": {"Keys": out, "Total": len(all_keys)}}


@route("GET", "/kivo/v1/share/(?P<share>[^/]+)/user", PRODUCT)
def share_members(call):
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        members = [s for s in store.shares_of_vault(share.vault)
                   if s.target_type == TARGET_VAULT and s.kind != "token"]
        chunk, cursor = store.page("members", members, call.query)
        return 200, {"Code": 1000, "Shares": [s.member_record() for s in chunk], "LastToken": cursor}


@route("GET", "/kivo/v1/share/(?P<share>[^/]+)/user/item/(?P<item>[^/]+)", PRODUCT)
def item_members(call):
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        item = _item(share, call.params["item"])
        members = [s for s in store.shares_of_vault(share.vault)
                   if s.target_type == TARGET_ITEM and s.target_id == item.id]
        chunk, cursor = store.page("item_members", members, call.query)
        return 200, {"Code": 1000, "Shares": [s.member_record() for s in chunk], "LastToken": cursor}


def _member(call, share):
    m = _store(call).shares.get(call.params["member"])
    if m is None or m.vault is not share.vault:
        raise DataError(422, 2501, "Member does not exist")
    return m


@route("PUT", "/kivo/v1/share/(?P<share>[^/]+)/user/(?P<member>[^/]+)", PRODUCT)
def update_member(call):
    body = call.json()
    role = call.field(body, "ShareRoleID")
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        if not (share.owner or share.role == "1"):
            raise DataError(403, 2026, "Permission denied")
        if role not in ROLE_PERMISSIONS:
            raise DataError(422, 2001, "Invalid ShareRoleID")
        m = _member(call, share)
        if m.owner:
            raise DataError(422, 2001, "The owner's role cannot be changed")
        m.role = role
        m.permission = ROLE_PERMISSIONS.get(role, m.permission)
        m.expire_time = body.get("ExpireTime")
        store.emit(share.vault, "share_updated", share=m.id)
    return 200, OK


@route("DELETE", "/kivo/v1/share/(?P<share>[^/]+)/user/(?P<member>[^/]+)", PRODUCT)
def remove_member(call):
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        if not (share.owner or share.role == "1"):
            raise DataError(403, 2026, "Permission denied")
        m = _member(call, share)
        if m.owner:
            raise DataError(422, 2011, "The owner cannot be removed")
        users = store.readers_of(share.vault)
        del store.shares[m.id]
        store._event(users, "share_deleted", share=m.id)
    return 200, OK


# ---------------------------------------------------------------------------------------------
# Items

@route("GET", "/kivo/v1/share/(?P<share>[^/]+)/item", PRODUCT)
def list_items(call):
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        chunk, cursor = store.page("items", _visible_items(share), call.query,
                                   full_page_cursor=share.vault.full_page_cursor)
        return 200, {"Code": 1000, "Items": {"RevisionsData": [i.record(share=share) for i in chunk],
                                             "LastToken": cursor}}


@route("GET", "/kivo/v1/share/(?P<share>[^/]+)/item/(?P<item>[^/]+)", PRODUCT)
def get_item(call):
    with call.world.lock:
        share = _share(call)
        return 200, {"Code": 1000, "Item": _item(share, call.params["item"]).record(share=share)}


@route("GET", "/kivo/v1/share/(?P<share>[^/]+)/item/(?P<item>[^/]+)/key", PRODUCT)
def item_keys(call):
    with call.world.lock:
        item = _item(_share(call), call.params["item"])
        keys = [{"KeyRotation": r, "Key": item.sealed_key(r)} for r in sorted(item.keys)]
        return 200, {"Code": 1000, "Keys": {"Keys": keys, "Total": len(keys)}}


@route("GET", "/kivo/v1/share/(?P<share>[^/]+)/item/(?P<item>[^/]+)/revision", PRODUCT)
def item_revisions(call):
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        item = _item(share, call.params["item"])
        newest_first = list(reversed(item.revisions))
        chunk, cursor = store.page("revisions", newest_first, call.query)
        return 200, {"Code": 1000, "Revisions": {"RevisionsData": [item.record(r, share) for r in chunk],
                                                 "Total": len(item.revisions), "LastToken": cursor}}


def _read_report(call):
    body = call.json()
    times = _body_list(body, "ItemTimes")
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        entries = []
        for t in times:
            if not isinstance(t, dict):
                raise ApiError(400, 2001, "Invalid value for ItemTimes")
            item = _item(share, call.field(t, "ItemID"))
            stamp = call.field(t, "Timestamp", int)
            entries.append((item, stamp))
        for item, stamp in entries:
            item.reads.append(stamp)
            item.last_use_time = stamp
        store.reads.append({"share": share.id, "method": call.method,
                            "items": [[i.id, s] for i, s in entries]})
    return 200, OK


# The report is a PUT; a POST is taken the same way.
route("PUT", "/kivo/v1/share/(?P<share>[^/]+)/item/read", PRODUCT)(_read_report)
route("POST", "/kivo/v1/share/(?P<share>[^/]+)/item/read", PRODUCT)(_read_report)


@route("POST", "/kivo/v1/share/(?P<share>[^/]+)/item", PRODUCT)
def create_item(call):
    body = call.json()
    rotation = call.field(body, "KeyRotation", int)
    cfv = call.field(body, "ContentFormatVersion", int)
    content = _b64_field(call, body, "Content")
    item_key = _b64_field(call, body, "ItemKey")
    folder_id = body.get("FolderID")
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        _require(share, BIT_CREATE)
        v = share.vault
        v.key(rotation)
        folder = _folder(share, folder_id) if folder_id is not None else None
        if folder is not None and not isinstance(folder_id, str):
            raise ApiError(400, 2001, "Invalid value for FolderID")
        check_new_item(v, folder, rotation, cfv, item_key, content)
        iid = store.new_id("item")
        item = Item(iid, v, f"{v.seed}/{iid}", folder, create_time=int(time.time()))
        item.add_sealed_revision(content, item_key, rotation, cfv, item.create_time)
        v.items[iid] = item
        store.emit(v, "item_updated", share=share.id, item=iid)
        return 200, {"Code": 1000, "Item": item.record()}


@route("POST", "/kivo/v1/share/(?P<share>[^/]+)/item/trash", PRODUCT)
def trash_items(call):
    return _set_state(call, STATE_TRASHED)


@route("POST", "/kivo/v1/share/(?P<share>[^/]+)/item/untrash", PRODUCT)
def untrash_items(call):
    return _set_state(call, STATE_ACTIVE)


def _revision_entries(call, body, share):
    out = []
    for e in _body_list(body, "Items"):
        if not isinstance(e, dict):
            raise ApiError(400, 2001, "Invalid value for Items")
        item = _item(share, call.field(e, "ItemID"))
        revision = call.field(e, "Revision", int)
        if revision != item.revision:
            raise DataError(422, 300002, "Not the latest revision")
        out.append(item)
    return out


def _set_state(call, state):
    body = call.json()
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        _require(share, BIT_TRASH)
        items = _revision_entries(call, body, share)
        for item in items:
            item.state = state
            store.emit(share.vault, "item_updated", share=share.id, item=item.id)
    return 200, OK


@route("DELETE", "/kivo/v1/share/(?P<share>[^/]+)/item", PRODUCT)
def delete_items(call):
    body = call.json()
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        _require(share, BIT_DELETE)
        items = _revision_entries(call, body, share)
        for item in items:
            users = store.readers_of(share.vault)
            del share.vault.items[item.id]
            store._event(users, "item_deleted", share=share.id, item=item.id)
    return 200, OK


# Registered before the item update, whose pattern would take "share" and "folder" as item IDs.
def _sent_item_keys(call, entry, item, wrap):
    """Every key the client sent for the item must open under `wrap` to the item's own key of that
    rotation (422 `Code` 2001 otherwise); returns the rotations sent."""
    sent = set()
    for k in _body_list(entry, "ItemKeys"):
        if not isinstance(k, dict):
            raise ApiError(400, 2001, "Invalid value for ItemKeys")
        rotation = call.field(k, "KeyRotation", int)
        blob = _b64_field(call, k, "Key")
        try:
            opened = crypto.open_blob(wrap, crypto.unb64(blob), "ItemKey")
        except Exception:
            raise DataError(422, 2001, "The item key does not open")
        if item.keys.get(rotation) != opened:
            raise DataError(422, 2001, "The item key is not the item's")
        sent.add(rotation)
    return sent


@route("PUT", "/kivo/v1/share/(?P<share>[^/]+)/item/share", PRODUCT)
def move_items_to_share(call):
    """Moves items into another share (`ShareID`), where each gets a new ID. Every key of every item
    must come sealed under the destination's newest share key; the whole request is checked before
    anything moves. The moved item keeps its current content, its state and its files."""
    body = call.json()
    destination_id = call.field(body, "ShareID")
    entries = _body_list(body, "Items")
    if len(entries) > 100:
        raise ApiError(400, 2001, "Too many items")
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        _require(share, BIT_DELETE)
        destination = store.share_for(call.session, destination_id)
        _require(destination, BIT_CREATE)
        if destination.target_type == TARGET_ITEM:
            raise DataError(403, 2026, "Permission denied")
        dv = destination.vault
        if dv is share.vault:
            raise DataError(422, 2001, "The items are already in that vault")
        latest = dv.latest_rotation()
        wrap = dv.key(latest)
        items = []
        for e in entries:
            if not isinstance(e, dict):
                raise ApiError(400, 2001, "Invalid value for Items")
            item = _item(share, call.field(e, "ItemID"))
            if item in items:
                raise DataError(422, 2001, "An item is named twice")
            if _sent_item_keys(call, e, item, wrap) != set(item.keys):
                raise DataError(422, 2001, "Every key of the item must be sent")
            if item.current.plaintext is None:
                raise DataError(422, 2001, "The item content does not open")
            items.append(item)
        moved = []
        for item in items:
            users = store.readers_of(share.vault)
            new = Item(store.new_id("item"), dv, f"{item.seed}/moved", None, item.state, item.flags, item.pinned,
                       item.alias_email, item.create_time)
            new.keys[latest] = item.keys[item.current.key_rotation]
            new.add_revision(item.current.plaintext, latest, int(time.time()))
            for f in item.files.values():
                f.link(new)
                new.files[f.id] = f
            del share.vault.items[item.id]
            dv.items[new.id] = new
            store._event(users, "item_deleted", share=share.id, item=item.id)
            store.emit(dv, "item_updated", share=destination.id, item=new.id)
            moved.append(new.record())
        return 200, {"Code": 1000, "Items": moved}


@route("PUT", "/kivo/v1/share/(?P<share>[^/]+)/item/folder", PRODUCT)
def move_items_to_folder(call):
    """Moves items of the share into a folder of its vault (`FolderID`), or to the top of the vault
    (null). Each item names its current revision, and its key comes sealed under the folder's key, or
    under the vault's newest share key for the top."""
    body = call.json()
    if "FolderID" not in body:
        raise ApiError(400, 2001, "Missing FolderID")
    folder_id = body.get("FolderID")
    if folder_id is not None and not isinstance(folder_id, str):
        raise ApiError(400, 2001, "Invalid value for FolderID")
    entries = _body_list(body, "Items")
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        _require(share, BIT_UPDATE)
        v = share.vault
        folder = _folder(share, folder_id) if folder_id is not None else None
        wrap = folder.key if folder else v.key(v.latest_rotation())
        items = []
        for e in entries:
            if not isinstance(e, dict):
                raise ApiError(400, 2001, "Invalid value for Items")
            item = _item(share, call.field(e, "ItemID"))
            if call.field(e, "Revision", int) != item.revision:
                raise DataError(422, 300002, "Not the latest revision")
            if item.current.key_rotation not in _sent_item_keys(call, e, item, wrap):
                raise DataError(422, 2001, "The key of the current revision must be sent")
            items.append(item)
        for item in items:
            item.folder_id = folder.id if folder else None
            item.reseal_keys()
            store.emit(v, "item_updated", share=share.id, item=item.id)
    return 200, OK


@route("PUT", "/kivo/v1/share/(?P<share>[^/]+)/item/(?P<item>[^/]+)", PRODUCT)
def update_item(call):
    body = call.json()
    rotation = call.field(body, "KeyRotation", int)
    last = call.field(body, "LastRevision", int)
    content = _b64_field(call, body, "Content")
    cfv = call.field(body, "ContentFormatVersion", int)
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        _require(share, BIT_UPDATE)
        item = _item(share, call.params["item"])
        if last != item.revision:
            raise DataError(422, 300002, "Not the latest revision")
        share.vault.key(rotation)
        item.add_sealed_revision(content, None, rotation, cfv, int(time.time()))
        store.emit(share.vault, "item_updated", share=share.id, item=item.id)
    return 200, OK


# ---------------------------------------------------------------------------------------------
# Attachments

@route("GET", "/kivo/v1/share/(?P<share>[^/]+)/item/(?P<item>[^/]+)/files", PRODUCT)
def list_files(call):
    store = _store(call)
    with call.world.lock:
        item = _item(_share(call), call.params["item"])
        chunk, cursor = store.page("files", list(item.files.values()), call.query)
        return 200, {"Code": 1000, "Files": {"Files": [f.record() for f in chunk], "LastID": cursor}}


@route("GET", "/kivo/v1/share/(?P<share>[^/]+)/item/(?P<item>[^/]+)/file/(?P<file>[^/]+)/chunk/(?P<chunk>[^/]+)",
       PRODUCT)
def get_chunk(call):
    with call.world.lock:
        item = _item(_share(call), call.params["item"])
        f = item.files.get(call.params["file"])
        if f is None:
            raise DataError(422, 2501, "File does not exist")
        for c in f.chunks:
            if c["id"] == call.params["chunk"]:
                return Reply(200, raw=c["blob"])
        raise DataError(422, 2501, "Chunk does not exist")


# ---------------------------------------------------------------------------------------------
# Folders

@route("GET", "/kivo/v1/share/(?P<share>[^/]+)/folder", PRODUCT)
def list_folders(call):
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        chunk, cursor = store.page("folders", _visible_folders(share), call.query)
        return 200, {"Code": 1000, "Folders": {"Folders": [_folder_record(share, f) for f in chunk],
                                               "LastToken": cursor}}


@route("GET", "/kivo/v1/share/(?P<share>[^/]+)/folder/(?P<folder>[^/]+)", PRODUCT)
def get_folder(call):
    with call.world.lock:
        share = _share(call)
        return 200, {"Code": 1000, "Folder": _folder_record(share, _folder(share, call.params["folder"]))}


@route("POST", "/kivo/v1/share/(?P<share>[^/]+)/folder", PRODUCT)
def create_folder(call):
    body = call.json()
    parent_id = body.get("ParentFolderID")
    cfv = call.field(body, "ContentFormatVersion", int)
    content = _b64_field(call, body, "Content")
    rotation = call.field(body, "KeyRotation", int)
    folder_key = _b64_field(call, body, "FolderKey")
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        _require(share, BIT_CREATE)
        v = share.vault
        parent = _folder(share, parent_id) if parent_id is not None else None
        # A folder at the top is sealed with the newest share key; one inside another keeps its
        # parent's rotation.
        expected = parent.key_rotation if parent else v.latest_rotation()
        if rotation != expected:
            raise DataError(422, 2001, f"The folder must be sealed with key rotation {expected}")
        _format_version(cfv, CONTENT_FORMAT_VERSION)
        wrap = parent.key if parent else v.key(rotation)
        key = _sealed(wrap, folder_key, "FolderKey", "folder key")
        _sealed(key, content, "FolderContent", "folder content", "Folder")
        folder = store.add_folder(v, "", parent, rotation, key=key)
        folder.key_rotation = parent.key_rotation if parent else rotation
        folder.folder_key_blob = folder_key
        _take_folder_content(folder, content, cfv)
        store.emit(v, "folder_updated", share=share.id, folder=folder.id)
        return 200, {"Code": 1000, "Folder": folder.record()}


def _take_folder_content(folder, content, cfv):
    """Keeps a client's folder content as sent, and its name where the double can open it."""
    from . import protobufs
    folder.content_blob = content
    folder.content_format_version = cfv
    try:
        _, contents = protobufs.load()
        msg = contents.Folder()
        msg.ParseFromString(crypto.open_blob(folder.key, crypto.unb64(content), "FolderContent"))
        folder.name = msg.name
    except Exception:
        folder.name = None


@route("PUT", "/kivo/v1/share/(?P<share>[^/]+)/folder/(?P<folder>[^/]+)", PRODUCT)
def update_folder(call):
    body = call.json()
    inner = body.get("Content")
    if not isinstance(inner, dict):
        raise ApiError(400, 2001, "Invalid value for Content")
    cfv = call.field(inner, "ContentFormatVersion", int)
    content = _b64_field(call, inner, "Content")
    rotation = call.field(inner, "KeyRotation", int)
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        _require(share, BIT_UPDATE)
        folder = _folder(share, call.params["folder"])
        if rotation != folder.key_rotation:
            raise DataError(422, 2001, f"The folder must be sealed with key rotation {folder.key_rotation}")
        _format_version(cfv, CONTENT_FORMAT_VERSION)
        _sealed(folder.key, content, "FolderContent", "folder content", "Folder")
        _take_folder_content(folder, content, cfv)
        store.emit(share.vault, "folder_updated", share=share.id, folder=folder.id)
    return 200, OK


@route("DELETE", "/kivo/v1/share/(?P<share>[^/]+)/folder", PRODUCT)
def delete_folders(call):
    body = call.json()
    ids = _body_list(body, "FolderIDs")
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        _require(share, BIT_DELETE)
        folders = [_folder(share, fid) for fid in ids]
        for f in folders:
            _delete_folder_tree(store, share, f)
    return 200, OK


@route("PUT", "/kivo/v1/share/(?P<share>[^/]+)/folder/(?P<folder>[^/]+)/move", PRODUCT)
def move_folder(call):
    """Moves a folder under another one (or to the top of the vault). The folder's key is sent sealed
    for the new place and must open to the same key; a move under the folder itself or below it is
    refused (`Code` 2011)."""
    body = call.json()
    parent_id = body.get("ParentFolderID")
    if parent_id is not None and not isinstance(parent_id, str):
        raise ApiError(400, 2001, "Invalid value for ParentFolderID")
    entries = _body_list(body, "FolderKeys")
    if len(entries) != 1 or not isinstance(entries[0], dict):
        raise ApiError(400, 2001, "Invalid value for FolderKeys")
    rotation = call.field(entries[0], "KeyRotation", int)
    folder_key = _b64_field(call, entries[0], "FolderKey")
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        _require(share, BIT_UPDATE)
        v = share.vault
        folder = _folder(share, call.params["folder"])
        parent = _folder(share, parent_id) if parent_id is not None else None
        if parent is not None and parent.id in v.subtree(folder.id):
            raise DataError(422, 2011, "A folder cannot move below itself")
        if parent is not None and rotation != parent.key_rotation:
            raise DataError(422, 2001, "The key rotation is not the new parent's")
        wrap = parent.key if parent else v.key(rotation)
        try:
            key = crypto.open_blob(wrap, crypto.unb64(folder_key), "FolderKey")
        except Exception:
            raise DataError(422, 2001, "The folder key does not open")
        if key != folder.key:
            raise DataError(422, 2001, "The folder key is not the folder's")
        folder.parent_id = parent.id if parent else None
        folder.key_rotation = rotation
        folder.folder_key_blob = folder_key
        store.emit(v, "folder_updated", share=share.id, folder=folder.id)
    return 200, OK


def _delete_folder_tree(store, share, folder):
    """A folder goes with the folders and items under it (a seeded cycle ends the walk)."""
    v = share.vault
    users = store.readers_of(v)
    below = v.subtree(folder.id)
    for item in [i for i in v.items.values() if i.folder_id in below]:
        del v.items[item.id]
        store._event(users, "item_deleted", share=share.id, item=item.id)
    for fid in below:
        del v.folders[fid]
        store._event(users, "folder_deleted", share=share.id, folder=fid)


# ---------------------------------------------------------------------------------------------
# Vaults

@route("POST", "/kivo/v1/vault", PRODUCT)
def create_vault(call):
    body = call.json()
    address_id = call.field(body, "AddressID")
    content = _b64_field(call, body, "Content")
    cfv = call.field(body, "ContentFormatVersion", int)
    key_text = _b64_field(call, body, "EncryptedVaultKey")
    world = call.world
    store = _store(call)
    user = call.session.user
    if call.session.kind != "user":
        raise DataError(403, 2026, "Permission denied")
    if not any(a["id"] == address_id for a in user.addresses):
        raise DataError(422, 2501, "Address does not exist")
    # The vault key must come as a message to the primary user key, signed by it.
    try:
        plain, signer = world.gpg().decrypt(crypto.unb64(key_text), passphrase=user.keys[0]["passphrase"])
    except GpgError:
        raise DataError(422, 2001, "The vault key does not open with the user's key")
    if signer != user.keys[0]["fingerprint"]:
        raise DataError(422, 300003, "The vault key is not signed by the user's key")
    if len(plain) != 32:
        raise DataError(422, 2001, "The vault key is not a key")
    _format_version(cfv, CONTENT_FORMAT_VERSION)
    _sealed(plain, content, "VaultContent", "vault content", "Vault")
    with world.lock:
        v = store.create_vault(user, plain, content, cfv)
        return 200, {"Code": 1000, "Share": {"ShareID": store.owner_share(v).id, "VaultID": v.id}}


@route("PUT", "/kivo/v1/vault/(?P<share>[^/]+)", PRODUCT)
def update_vault(call):
    body = call.json()
    content = _b64_field(call, body, "Content")
    cfv = call.field(body, "ContentFormatVersion", int)
    rotation = call.field(body, "KeyRotation", int)
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        _require(share, BIT_UPDATE)
        v = share.vault
        if rotation != v.latest_rotation():
            raise DataError(422, 300001, "Not the latest key")
        _format_version(cfv, CONTENT_FORMAT_VERSION)
        _sealed(v.key(rotation), content, "VaultContent", "vault content", "Vault")
        v.content_blob, v.content_rotation, v.content_format_version = content, rotation, cfv
        store.emit(v, "share_updated", share=share.id)
    return 200, OK


@route("DELETE", "/kivo/v1/vault/(?P<share>[^/]+)", PRODUCT)
def delete_vault(call):
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        if not share.owner:
            raise DataError(403, 2026, "Permission denied")
        store.delete_vault(share.vault)
    return 200, OK


# ---------------------------------------------------------------------------------------------
# Groups

@route("GET", "/core/v4/groups", USER)
def list_groups(call):
    store = _store(call)
    with call.world.lock:
        return 200, {"Code": 1000, "Groups": [store.group_record(g, call.session.user) for g in store.groups]}


# ---------------------------------------------------------------------------------------------
# Events

@route("GET", "/core/v4/events/latest", USER)
def core_latest(call):
    with call.world.lock:
        return 200, {"Code": 1000, "EventID": _store(call).latest_event_id(call.session.user, "core")}


@route("GET", "/core/v4/events/(?P<event>[^/]+)", USER)
def core_events(call):
    store = _store(call)
    with call.world.lock:
        seq = store.event_seq(call.params["event"], "core")
        if seq is None:
            raise DataError(422, 2501, "Event does not exist")
        events, more = store.events_after(call.session.user, seq)
        last = events[-1].seq if events else seq
        keys = [k for e in events if e.kind == "user_keys" for k in e.fields.get("keys", [])]
        out = {"Code": 1000, "EventID": store.event_id(last, "core"), "More": 1 if more else 0}
        if any(e.kind == "user_keys" for e in events):
            out["User"] = {"Keys": keys}
        return 200, out


@route("GET", "/kivo/v1/user/sync_event", PRODUCT)
def user_latest(call):
    with call.world.lock:
        return 200, {"Code": 1000, "EventID": _store(call).latest_event_id(call.session.user, "user")}


@route("GET", "/kivo/v1/user/sync_event/(?P<event>[^/]+)", PRODUCT)
def user_events(call):
    store = _store(call)
    with call.world.lock:
        seq = store.event_seq(call.params["event"], "user")
        if seq is None:
            raise DataError(422, 2501, "Event does not exist")
        events, more = store.events_after(call.session.user, seq)
        return 200, {"Code": 1000, "Events": store.events_record(events, seq, more, call.session)}


# ---------------------------------------------------------------------------------------------
# Attachment upload: a pending file, its chunks one request each, then the link to an item


@route("POST", "/kivo/v1/file", PRODUCT)
def create_pending_file(call):
    body = call.json()
    metadata = _b64_field(call, body, "Metadata")
    count = call.field(body, "ChunkCount", int)
    version = call.field(body, "EncryptionVersion", int)
    store = _store(call)
    with call.world.lock:
        fid = store.new_id("file")
        store.pending_files[fid] = {"metadata": metadata, "chunk_count": count, "version": version,
                                    "chunks": {}, "owner": call.session.uid}
    return 200, {"Code": 1000, "File": {"FileID": fid}}


def parse_multipart(content_type, raw):
    """The named parts of a multipart/form-data body: {name: bytes}."""
    if not content_type or not content_type.startswith("multipart/form-data"):
        raise ApiError(400, 2057, "Expected multipart/form-data")
    boundary = None
    for piece in content_type.split(";")[1:]:
        k, _, v = piece.strip().partition("=")
        if k == "boundary":
            boundary = v.strip('"')
    if not boundary:
        raise ApiError(400, 2057, "No multipart boundary")
    delimiter = b"--" + boundary.encode()
    if not raw.startswith(delimiter) or not raw.rstrip(b"\r\n").endswith(delimiter + b"--"):
        raise ApiError(400, 2057, "Malformed multipart body")
    parts = {}
    segments = raw.split(delimiter)
    # segments: the (empty) preamble, one per part, then "--" and the epilogue
    for seg in segments[1:-1]:
        if not seg.startswith(b"\r\n") or not seg.endswith(b"\r\n"):
            raise ApiError(400, 2057, "Malformed multipart body")
        head, sep, data = seg[2:-2].partition(b"\r\n\r\n")
        if not sep:
            raise ApiError(400, 2057, "Malformed multipart part")
        name = None
        for line in head.decode("utf-8", "replace").split("\r\n"):
            if line.lower().startswith("content-disposition:"):
                for attr in line.split(";")[1:]:
                    k, _, v = attr.strip().partition("=")
                    if k == "name":
                        name = v.strip('"')
        if name:
            parts[name] = data
            parts[name + ".head"] = head
    return parts


def _boundary_of(content_type):
    for piece in content_type.split(";")[1:]:
        k, _, v = piece.strip().partition("=")
        if k == "boundary":
            return v.strip('"')
    return None


@route("POST", "/kivo/v1/file/(?P<file>[^/]+)/chunk", PRODUCT)
def upload_chunk(call):
    parts = parse_multipart(call.header("content-type"), call.raw_body)
    if "ChunkIndex" not in parts or "ChunkData" not in parts:
        raise ApiError(400, 2001, "ChunkIndex and ChunkData are required")
    try:
        index = int(parts["ChunkIndex"].decode())
    except ValueError:
        raise ApiError(400, 2001, "Invalid value for ChunkIndex")
    store = _store(call)
    with call.world.lock:
        pending = store.pending_files.get(call.params["file"])
        if pending is None:
            raise DataError(422, 2501, "File does not exist")
        if not 0 <= index < pending["chunk_count"]:
            raise DataError(422, 2003, "Chunk index out of range")
        pending["chunks"][index] = parts["ChunkData"]
        pending.setdefault("uploads", []).append({
            "index": index, "boundary": _boundary_of(call.header("content-type")),
            "data_head": parts["ChunkData.head"].decode("utf-8", "replace")})
    return 200, OK


@route("POST", "/kivo/v1/share/(?P<share>[^/]+)/item/(?P<item>[^/]+)/link_files", PRODUCT)
def link_files(call):
    from .data import File, make_id
    body = call.json()
    revision = call.field(body, "ItemRevision", int)
    to_add = _body_list(body, "FilesToAdd")
    to_remove = _body_list(body, "FilesToRemove")
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        _require(share, BIT_UPDATE)
        item = _item(share, call.params["item"])
        if revision != item.revision:
            raise DataError(422, 300002, "Not the latest revision")
        adds = []
        for entry in to_add:
            if not isinstance(entry, dict):
                raise ApiError(400, 2001, "Invalid value for FilesToAdd")
            fid = call.field(entry, "FileID")
            key = _b64_field(call, entry, "FileKey")
            pending = store.pending_files.get(fid)
            if pending is None:
                raise DataError(422, 2501, "File does not exist")
            if sorted(pending["chunks"]) != list(range(pending["chunk_count"])):
                raise DataError(422, 2511, "File upload is incomplete")
            adds.append((fid, key, pending))
        for fid in to_remove:
            item.files.pop(fid, None)
        for fid, key, pending in adds:
            f = File.__new__(File)
            f.id, f.seed, f.key, f.name, f.mime_type = fid, fid, None, None, None
            f.encryption_version = pending["version"]
            f.metadata_blob = pending["metadata"]
            f.file_key_blob = key
            blobs = [pending["chunks"][i] for i in range(pending["chunk_count"])]
            f.chunks = [{"id": make_id(fid, f"chunk/{i}"), "index": i, "blob": b} for i, b in enumerate(blobs)]
            f.size = sum(max(len(b) - 28, 0) for b in blobs)   # a blob is its plaintext plus 28 bytes
            _open_uploaded(item, f, pending)
            item.files[fid] = f
            del store.pending_files[fid]
        if adds or to_remove:
            item.flags |= 16   # has had files
        store.emit(share.vault, "item_updated", share=share.id, item=item.id)
    return 200, OK


def _open_uploaded(item, f, pending):
    """Where the double can open an uploaded file (its item key is known), it keeps the file
    key, name and media type for tests to read, and opens every chunk under the label of its
    place: `upload_check` tells what it found (the plaintext's size and SHA-256, whether every
    chunk opened, and how each chunk request looked)."""
    import hashlib
    from . import protobufs
    try:
        item_key = item.keys[item.current.key_rotation]
        f.key = crypto.open_blob(item_key, crypto.unb64(f.file_key_blob), "FileKey")
        tag = "FileMetadata" if f.encryption_version == 2 else "FileData"
        _, contents = protobufs.load()
        meta = contents.FileMetadata()
        meta.ParseFromString(crypto.open_blob(f.key, crypto.unb64(f.metadata_blob), tag))
        f.name, f.mime_type = meta.name, meta.mime_type
    except Exception:
        f.key = None
    check = {"chunks_open": False, "sha256": None, "size": None, "chunk_sizes": [],
             "uploads": pending.get("uploads", [])}
    if f.key is not None:
        digest, sizes = hashlib.sha256(), []
        try:
            count = len(f.chunks)
            for c in f.chunks:
                label = crypto.file_data_v2_label(c["index"], count) if f.encryption_version == 2 else "FileData"
                plain = crypto.open_blob(f.key, c["blob"], label)
                digest.update(plain)
                sizes.append(len(plain))
            check.update(chunks_open=True, sha256=digest.hexdigest(), size=sum(sizes), chunk_sizes=sizes)
        except Exception:
            pass
    f.upload_check = check


# ---------------------------------------------------------------------------------------------
# Agent monitor: the action reports of token sessions


def _open_action_payload(token, payload_b64):
    """The report's payload opened with the token's own key, or why it does not open."""
    from . import protobufs
    from .scenario import _pat_key_bytes
    try:
        blob = base64.b64decode(payload_b64, validate=True)
        plain = crypto.open_blob(_pat_key_bytes({"key": token.key_text}), blob, "Payload")
        _, contents = protobufs.load()
        message = contents.ActionPayload()
        message.ParseFromString(plain)
        if not message.HasField("action"):
            return {"error": "no content"}
        a = message.action
        return {"reason": a.reason, "vault_name": a.vault_name, "item_name": a.item_name, "spare": a.spare,
                "raw": base64.b64encode(plain).decode()}
    except Exception as e:   # the test reads the failure
        return {"error": f"{type(e).__name__}: {e}"}


@route("POST", "/kivo/v1/pat/monitor", PRODUCT)
def record_monitor_action(call):
    body = call.json()
    records = _body_list(body, "Records")
    if call.session.kind != "token":
        raise DataError(403, 2026, "Only personal access tokens report actions")
    entries = []
    for r in records:
        if not isinstance(r, dict):
            raise ApiError(400, 2001, "Invalid value for Records")
        object_id = r.get("ObjectID")
        if object_id is not None and not isinstance(object_id, str):
            raise ApiError(400, 2001, "Invalid value for ObjectID")
        payload_text = call.field(r, "Payload")
        entries.append({"vault_id": call.field(r, "VaultID"), "object_id": object_id,
                        "action": call.field(r, "Action", int), "token": call.session.token.name,
                        "token_id": call.session.token.id, "payload_text": payload_text,
                        "record_id": secrets.token_hex(16), "time": int(time.time()),
                        "payload": _open_action_payload(call.session.token, payload_text)})
    with call.world.lock:
        _store(call).monitor.extend(entries)
    return 200, OK
