"""The data side of the double: vaults and their shares, share keys, folders, items, attachments
and the event streams.

Scenario form (per user, under "vaults"; the user owns them):

    {"name": "Personal", "description": "", "display": [0, 0],
     "rotations": 3, "first_rotation": 1,     # share key rotations 1..3; the highest is the latest
     "content_rotation": null,                # rotation that seals the vault content (default latest)
     "flags": 0,                              # share flags
     "members": [{"user": "bob", "role": "2"}],          # further user shares of the vault
     "groups": [{"group": "team", "role": "3"}],         # shares given to a group
     "tokens": [{"token": "ci-token", "role": "3"}],     # shares of a personal access token
     "folders": [{"name": "Work", "parent": null, "rotation": null,
                  "forced_parent": null}],      # a parent link set after seeding, nothing re-sealed
                                                # (to seed a cycle or a link to a missing folder)
     "items": [{"name": "GitHub", "type": "login", "note": "",
                "login": {"itemUsername": "alice", "password": "pw", "urls": ["https://..."]},
                                                # (the type's fields under its JSON name:
                                                # "login", "creditCard", "sshKey", ...)
                "item": {...},                 # protobuf JSON of an `Item`, merged over the above
                "folder": "Work", "rotation": null, "first_rotation": null,
                "state": "active" | "trashed", "pinned": false, "alias_email": null, "flags": 0,
                "history": [{"name": "old name", "rotation": 1, ...}],   # older revisions
                "files": [{"name": "a.txt", "mime_type": "text/plain", "text": "...",
                           "data_b64": "...", "chunk_size": 10485760, "encryption_version": 2,
                           "chunk_order": [2, 0, 1]}]}],       # the order in which chunks are listed
     "generated_items": {"count": 150, "name": "Note {i}", "type": "note"},
                                              # "mix": "realistic" instead of "type": items of
                                              # every kind in a realistic mix (see realistic_item)
     "item_shares": [{"item": "GitHub", "user": "carol", "role": "3"}],   # shares of one item ("user"
                                                # or "token"); the share's keys are the item's keys
     "folder_shares": [{"folder": "Work", "user": "carol", "role": "3"}], # shares of one folder ("user"
                                                # or "token"): the
                                                # folder and what lies below it; the share's one key is
                                                # the folder's key, at the folder's key rotation
     "full_page_cursor": false}               # a full item page carries a LastToken even when it
                                              # is the last one (the next page is then empty)

Keys (share keys, folder keys, item keys, file keys) are derived from the scenario's name, so the
OpenPGP messages that carry share keys stay valid in the message cache between runs. What is
sealed with AES-GCM is sealed afresh in every run.

Share keys reach their readers as the client expects to open them:
- a user's own share: an OpenPGP message to the user's primary user key, signed inside the message
  by that same key, without a signature context;
- a share given to a group: an OpenPGP message to the primary key of the member's address named
  by `AddressID`, signed by the primary key of the group's address (published by
  `/core/v4/keys/all` for the group's e-mail);
- a personal access token's share: an AES-GCM blob under the token's key, label "sharekey".
"""
import base64
import copy
import hashlib
import inspect
import json
import os
import time

from google.protobuf import json_format

from . import crypto, protobufs
from .scenario import MessageCache, derived_bytes, make_id

BASE_TIME = 1_700_000_000
ITEM_FORMAT_VERSION = 7
CONTENT_FORMAT_VERSION = 1
FILE_CHUNK_SIZE = 10 * 1024 * 1024

STATE_ACTIVE = 1
STATE_TRASHED = 2

FLAG_HAS_FILES = 8
FLAG_HAD_FILES = 16

TARGET_VAULT = 1
TARGET_ITEM = 2
TARGET_FOLDER = 3

ROLE_PERMISSIONS = {"1": 0x3F, "2": 0x3E, "3": 0x02}


class DataError(Exception):
    """A refused request: status, service code and message."""

    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


def b64(data):
    return base64.b64encode(data).decode()


def item_message_from_scenario(scenario, seed):
    """Builds the `Item` protobuf of an item in the scenario form: the short keys first, then "item" merged over."""
    item_pb2, _ = protobufs.load()
    kind = scenario.get("type", "note")
    # the type's own fields sit under the type's name ("note" has none: that key is the note text)
    content = {kind: copy.deepcopy(scenario.get(kind, {})) if kind != "note" else {}}
    base = {"metadata": {"name": scenario.get("name", ""), "note": scenario.get("note", ""),
                         "itemUuid": scenario.get("uuid") or derived_bytes(seed, "uuid", 8).hex()},
            "content": content}
    if "extra_fields" in scenario:
        base["extraFields"] = copy.deepcopy(scenario["extra_fields"])
    merged = _merge(base, scenario.get("item", {}))
    return json_format.ParseDict(merged, item_pb2.Item())


def realistic_item(n):
    """The n-th generated item of a realistic mix, in the scenario form: mostly logins (some with a
    TOTP URI), then notes, cards, identities, SSH keys, Wi-Fi networks and custom items; every
    fourth with extra fields, one in 50 trashed, one in 40 pinned. The same n always gives the
    same item."""
    it = {"note": "" if n % 3 == 0 else f"Note of item {n}, with a line\nbreak and a few more words."}
    kind = n % 10
    if kind < 5:
        login = {"itemEmail": f"user{n}@example.com", "itemUsername": f"user{n}",
                 "password": f"Tr0ub4dor&3-{n * 7919}",
                 "urls": [f"https://login{n % 97}.example.com/account", "https://example.org"]}
        if n % 7 == 0:
            login["totpUri"] = "otpauth://totp/Example:user?secret=JBSWY3DPEHPK3PXP&issuer=Example"
        it.update(type="login", login=login)
    elif kind == 5:
        it["type"] = "note"
        it["note"] = f"A longer note of item {n}.\n" + "Some text that goes on for a while. " * 8
    elif kind == 6:
        it.update(type="creditCard", creditCard={
            "cardholderName": "Card Holder", "cardType": "Visa", "number": f"4111111111{n % 1000000:06d}",
            "verificationNumber": "123", "expirationDate": "2030-12", "pin": "0000"})
    elif kind == 7:
        it.update(type="identity", identity={
            "fullName": f"Person {n}", "email": f"person{n}@example.com", "phoneNumber": "+1 555 0100",
            "streetAddress": "1 Main Street", "city": "Springfield", "zipOrPostalCode": "12345",
            "extraPersonalDetails": [{"fieldName": "Nickname", "text": {"content": f"Nick {n}"}}]})
    elif kind == 8:
        it.update(type="sshKey", sshKey={
            "privateKey": "-----BEGIN OPENSSH PRIVATE KEY-----\n" + "b3BlbnNzaC1rZXktdjEAAAAA" * 16
                          + "\n-----END OPENSSH PRIVATE KEY-----\n",
            "publicKey": f"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI user{n}@host"})
    elif n % 20 == 9:
        it.update(type="wifi", wifi={"ssid": f"network-{n}", "password": "wifi password", "security": "WPA2"})
    else:
        it.update(type="custom", custom={"sections": [{"sectionName": "Server", "sectionFields": [
            {"fieldName": "Host", "text": {"content": f"host{n}.example.net"}},
            {"fieldName": "Secret", "hidden": {"content": f"secret-{n}"}}]}]})
    if n % 4 == 0:
        it["extra_fields"] = [{"fieldName": "Recovery", "hidden": {"content": f"recovery-{n}"}},
                              {"fieldName": "Created", "timestamp": {"timestamp": "2023-11-14T22:13:20Z"}}]
    if n % 50 == 49:
        it["state"] = "trashed"
    if n % 40 == 0:
        it["pinned"] = True
    return it


def _merge(a, b):
    out = copy.deepcopy(a)
    for k, v in b.items():
        if isinstance(v, dict) and isinstance(out.get(k), dict):
            out[k] = _merge(out[k], v)
        else:
            out[k] = copy.deepcopy(v)
    return out


# What protobuf's JSON form can write of a timestamp: years 1 to 9999.
TIMESTAMP_JSON_RANGE = (-62_135_596_800, 253_402_300_799)


def decode_item(plaintext):
    """The item in protobuf's JSON form; an extra timestamp that form cannot write (a client may store
    any number of seconds) is given as {"seconds": n} instead."""
    item_pb2, _ = protobufs.load()
    msg = item_pb2.Item()
    msg.ParseFromString(plaintext)
    far = {}
    for k, f in enumerate(msg.extra_fields):
        if f.HasField("timestamp") and not (
                TIMESTAMP_JSON_RANGE[0] <= f.timestamp.timestamp.seconds <= TIMESTAMP_JSON_RANGE[1]):
            far[k] = f.timestamp.timestamp.seconds
            f.timestamp.ClearField("timestamp")
    out = json_format.MessageToDict(msg)
    for k, seconds in far.items():
        out["extraFields"][k]["timestamp"] = {"timestamp": {"seconds": seconds}}
    return out


# ---------------------------------------------------------------------------------------------
# Records


class Vault:
    full_page_cursor = False

    def __init__(self, store, vid, owner, name, description, display, first_rotation, rotations,
                 seed, content_rotation=None):
        self.store = store
        self.id = vid
        self.owner = owner
        self.seed = seed
        self.name = name
        self.description = description
        self.display = list(display)
        self.keys = []   # [{"rotation", "key", "create_time"}], ascending
        for r in range(first_rotation, first_rotation + rotations):
            self.add_key(r)
        self.content_rotation = content_rotation
        self.content_format_version = CONTENT_FORMAT_VERSION
        self.content_blob = None
        self.folders = {}   # id -> Folder, in creation order
        self.items = {}     # id -> Item, in creation order
        if self.keys:
            self.seal_content()

    def add_key(self, rotation=None, key=None):
        if rotation is None:
            rotation = self.latest_rotation() + 1
        if rotation > 255:
            raise DataError(422, 2003, "No key rotation left")
        key = key or derived_bytes(self.seed, f"share_key/{rotation}", 32)
        self.keys.append({"rotation": rotation, "key": key,
                          "create_time": BASE_TIME + 86400 * rotation})
        return rotation

    def subtree(self, folder_id):
        """The IDs of the folder and every folder below it (a cycle ends the walk)."""
        out, todo = [], [folder_id]
        while todo:
            fid = todo.pop()
            if fid in out or fid not in self.folders:
                continue
            out.append(fid)
            todo.extend(c.id for c in self.folders.values() if c.parent_id == fid)
        return out

    def latest_rotation(self):
        return max(k["rotation"] for k in self.keys) if self.keys else 0

    def key(self, rotation):
        for k in self.keys:
            if k["rotation"] == rotation:
                return k["key"]
        raise DataError(422, 300001, f"No share key of rotation {rotation}")

    def seal_content(self):
        _, contents = protobufs.load()
        msg = contents.Vault(name=self.name, description=self.description)
        msg.display.SetInParent()
        msg.display.first_choice = self.display[0]
        msg.display.second_choice = self.display[1]
        rotation = self.content_rotation if self.content_rotation is not None else self.latest_rotation()
        self.content_rotation = rotation
        plain = msg.SerializeToString() + getattr(self, "extra_content", b"")
        self.content_blob = b64(crypto.seal(self.key(rotation), plain, "VaultContent"))

    def content_plain(self):
        _, contents = protobufs.load()
        msg = contents.Vault()
        msg.ParseFromString(crypto.open_blob(self.key(self.content_rotation),
                                             crypto.unb64(self.content_blob), "VaultContent"))
        return json_format.MessageToDict(msg, including_default_value_fields=True)

    def content_raw(self):
        """The content's plaintext as base64, fields unknown to the double included; None when it does not open."""
        try:
            return b64(crypto.open_blob(self.key(self.content_rotation), crypto.unb64(self.content_blob),
                                        "VaultContent"))
        except Exception:
            return None

    def _content_or_none(self):
        try:
            return self.content_plain()
        except Exception:
            return None   # content a client sealed that the double cannot open

    def summary(self):
        return {
            "id": self.id, "owner": self.owner.name, "name": self.name,
            "content": self._content_or_none(), "content_rotation": self.content_rotation,
            "content_raw": self.content_raw(),
            "content_blob": self.content_blob,
            "share_keys": [{"rotation": k["rotation"], "key": b64(k["key"]),
                            "create_time": k["create_time"]} for k in self.keys],
            "shares": [s.summary() for s in self.store.shares_of_vault(self)],
            "folders": [f.summary() for f in self.folders.values()],
            "items": [i.summary() for i in self.items.values()],
        }


class Share:
    def __init__(self, sid, vault, kind, role, user=None, group=None, token=None, owner=False,
                 flags=0, permission=None, target_type=TARGET_VAULT, target_id=None,
                 expire_time=None, create_time=None):
        self.id = sid
        self.vault = vault
        self.kind = kind            # "user", "group" or "token"
        self.user = user            # the holder of a user share; the token's user for a token share
        self.group = group
        self.token = token
        self.role = role
        self.owner = owner
        self.flags = flags
        self.permission = permission if permission is not None else ROLE_PERMISSIONS.get(role, 0)
        self.target_type = target_type
        self.target_id = target_id or vault.id
        self.expire_time = expire_time
        self.create_time = create_time or BASE_TIME

    def visible_to(self, session):
        if session.kind == "token":
            return self.kind == "token" and self.token is session.token
        if session.kind != "user":
            return False
        if self.kind == "user":
            return self.user is session.user
        if self.kind == "group":
            return session.user.name in self.group["members"]
        return False

    def may(self, bit):
        """Whether the holder's role allows an operation (bits: 1 read, 2 create, 3 update, 4 trash,
        5 delete; admins may do all)."""
        if self.owner or self.role == "1":
            return True
        return bool(self.permission & (1 << bit))

    def address_for(self, viewer):
        return viewer.addresses[0]

    def record(self, viewer):
        v = self.vault
        content = {}
        if self.target_type == TARGET_VAULT:
            content = {"Content": v.content_blob, "ContentKeyRotation": v.content_rotation,
                       "ContentFormatVersion": v.content_format_version}
        return {
            "ShareID": self.id, "AddressID": self.address_for(viewer)["id"], "VaultID": v.id,
            "TargetType": self.target_type, "TargetID": self.target_id,
            "Owner": self.owner, "Permission": self.permission, "ShareRoleID": self.role,
            "Content": content.get("Content"), "ContentKeyRotation": content.get("ContentKeyRotation"),
            "ContentFormatVersion": content.get("ContentFormatVersion"),
            "ExpireTime": self.expire_time, "CreateTime": self.create_time,
            "GroupID": self.group["id"] if self.group else None, "Flags": self.flags,
        }

    def member_record(self):
        if self.kind == "group":
            name, email = self.group["name"], self.group["email"]
        else:
            name, email = self.user.name, self.user.served_email
        return {"ShareID": self.id, "UserName": name, "UserEmail": email, "Owner": self.owner,
                "TargetType": self.target_type, "Permission": self.permission,
                "ShareRoleID": self.role, "IsGroupShare": self.kind == "group"}

    def summary(self):
        return {"id": self.id, "kind": self.kind, "role": self.role, "owner": self.owner,
                "target_type": self.target_type, "target_id": self.target_id,
                "user": self.user.name if self.user else None,
                "group": self.group["name"] if self.group else None,
                "token": self.token.name if self.token else None, "flags": self.flags}


class Folder:
    def __init__(self, fid, vault, name, parent, key, key_rotation):
        self.id = fid
        self.vault = vault
        self.name = name
        self.parent_id = parent.id if parent else None
        self.key = key
        self.key_rotation = key_rotation
        self.content_format_version = CONTENT_FORMAT_VERSION
        wrap = parent.key if parent else vault.key(key_rotation)
        self.folder_key_blob = b64(crypto.seal(wrap, key, "FolderKey"))
        self.seal_content()

    def seal_content(self):
        _, contents = protobufs.load()
        self.content_blob = b64(crypto.seal(self.key, contents.Folder(name=self.name).SerializeToString(),
                                            "FolderContent"))

    def record(self):
        return {"VaultID": self.vault.id, "FolderID": self.id, "ParentFolderID": self.parent_id,
                "KeyRotation": self.key_rotation, "FolderKey": self.folder_key_blob,
                "ContentFormatVersion": self.content_format_version, "Content": self.content_blob}

    def summary(self):
        return {"id": self.id, "name": self.name, "parent": self.parent_id,
                "key": b64(self.key), "key_rotation": self.key_rotation, "record": self.record()}


class Revision:
    def __init__(self, number, key_rotation, content_blob, item_key_blob, create_time, modify_time,
                 content_format_version=ITEM_FORMAT_VERSION, plaintext=None):
        self.number = number
        self.key_rotation = key_rotation
        self.content_blob = content_blob
        self.item_key_blob = item_key_blob
        self.create_time = create_time
        self.modify_time = modify_time
        self.content_format_version = content_format_version
        self.plaintext = plaintext   # None when a client sent a blob the double could not open


class Item:
    def __init__(self, iid, vault, seed, folder=None, state=STATE_ACTIVE, flags=0, pinned=False,
                 alias_email=None, create_time=None):
        self.id = iid
        self.vault = vault
        self.seed = seed
        self.folder_id = folder.id if folder else None
        self.state = state
        self.flags = flags
        self.pinned = pinned
        self.alias_email = alias_email
        self.create_time = create_time or BASE_TIME + 3600
        self.last_use_time = None
        self.keys = {}       # rotation -> item key bytes
        self.revisions = []  # oldest first
        self.files = {}      # id -> File
        self.reads = []      # timestamps reported by read reports

    # -- keys -----------------------------------------------------------------------------

    def wrap_key(self, rotation):
        """The key that seals the item key of a rotation: the folder's key, or the share key."""
        if self.folder_id:
            return self.vault.folders[self.folder_id].key
        return self.vault.key(rotation)

    def ensure_key(self, rotation, key=None):
        if rotation not in self.keys:
            self.keys[rotation] = key or derived_bytes(self.seed, f"item_key/{rotation}", 32)
        return self.keys[rotation]

    def sealed_key(self, rotation):
        return b64(crypto.seal(self.wrap_key(rotation), self.keys[rotation], "ItemKey"))

    # -- revisions ------------------------------------------------------------------------

    @property
    def current(self):
        return self.revisions[-1]

    @property
    def revision(self):
        return self.current.number

    def add_revision(self, plaintext, rotation, modify_time=None):
        key = self.ensure_key(rotation)
        number = self.revisions[-1].number + 1 if self.revisions else 1
        t = modify_time or self.create_time + 60 * (number - 1)
        rev = Revision(number, rotation, b64(crypto.seal(key, plaintext, "ItemContent")),
                       self.sealed_key(rotation), self.create_time, t, plaintext=plaintext)
        self.revisions.append(rev)
        return rev

    def add_sealed_revision(self, content_blob, item_key_blob, rotation, content_format_version,
                            modify_time):
        """A revision as a client sent it; the double opens it where it can, to let tests read it."""
        plaintext = None
        try:
            if item_key_blob is not None:
                self.keys.setdefault(rotation, crypto.open_blob(self.wrap_key(rotation),
                                                                crypto.unb64(item_key_blob), "ItemKey"))
            if rotation in self.keys:
                plaintext = crypto.open_blob(self.keys[rotation], crypto.unb64(content_blob), "ItemContent")
        except Exception:
            plaintext = None
        if item_key_blob is None and rotation in self.keys:
            item_key_blob = self.sealed_key(rotation)
        number = self.revisions[-1].number + 1 if self.revisions else 1
        rev = Revision(number, rotation, content_blob, item_key_blob, self.create_time, modify_time,
                       content_format_version, plaintext)
        self.revisions.append(rev)
        return rev

    def reseal_keys(self):
        """After a move between folders: every revision's item key under the new wrapping key."""
        for rev in self.revisions:
            if rev.key_rotation in self.keys:
                rev.item_key_blob = self.sealed_key(rev.key_rotation)

    def record(self, rev=None, share=None):
        """A revision as a share serves it. Through an item share the share's keys are the item's
        own keys, so no `ItemKey` comes with it, and no `FolderID`: the folder is not the holder's
        to see, and a reader takes the folder's key road whenever one is named."""
        rev = rev or self.current
        flags = self.flags | (FLAG_HAS_FILES if self.files else 0)
        through_item_share = share is not None and share.target_type == TARGET_ITEM
        item_key = None if through_item_share else rev.item_key_blob
        return {"ItemID": self.id, "Revision": rev.number,
                "ContentFormatVersion": rev.content_format_version, "KeyRotation": rev.key_rotation,
                "Content": rev.content_blob, "ItemKey": item_key, "State": self.state,
                "Flags": flags, "AliasEmail": self.alias_email, "CreateTime": rev.create_time,
                "ModifyTime": rev.modify_time, "LastUseTime": self.last_use_time,
                "FolderID": None if through_item_share else self.folder_id, "Pinned": self.pinned}

    def summary(self):
        return {
            "id": self.id, "folder": self.folder_id, "state": self.state, "pinned": self.pinned,
            "revision": self.revision, "key_rotation": self.current.key_rotation,
            "keys": {str(r): b64(k) for r, k in sorted(self.keys.items())},
            "content": decode_item(self.current.plaintext) if self.current.plaintext is not None else None,
            "content_raw": b64(self.current.plaintext) if self.current.plaintext is not None else None,
            "revisions": [{"revision": r.number, "key_rotation": r.key_rotation,
                           "content": decode_item(r.plaintext) if r.plaintext is not None else None}
                          for r in self.revisions],
            "files": [f.summary() for f in self.files.values()],
            "reads": list(self.reads),
            "record": self.record(),
        }


class File:
    def __init__(self, fid, seed, name, mime_type, data, encryption_version=2, chunk_size=FILE_CHUNK_SIZE):
        self.id = fid
        self.seed = seed
        self.key = derived_bytes(seed, "file_key", 32)
        self.encryption_version = encryption_version
        self.name = name
        self.mime_type = mime_type
        self.size = len(data)
        _, contents = protobufs.load()
        meta = contents.FileMetadata(name=name, mime_type=mime_type).SerializeToString()
        meta_tag = "FileMetadata" if encryption_version == 2 else "FileData"
        self.metadata_blob = b64(crypto.seal(self.key, meta, meta_tag))
        pieces = [data[i:i + chunk_size] for i in range(0, len(data), chunk_size)] if data else []
        self.chunks = []
        for index, piece in enumerate(pieces):
            tag = crypto.file_data_v2_label(index, len(pieces)) if encryption_version == 2 else "FileData"
            self.chunks.append({"id": make_id(seed, f"chunk/{index}"), "index": index,
                                "blob": crypto.seal(self.key, piece, tag)})
        self.file_key_blob = None   # sealed under the item key when linked
        self.upload_check = None    # for an uploaded file: what the double's own opening found

    def link(self, item):
        self.file_key_blob = b64(crypto.seal(item.keys[item.current.key_rotation], self.key, "FileKey"))

    def record(self):
        return {"FileID": self.id, "Size": self.size, "Metadata": self.metadata_blob,
                "FileKey": self.file_key_blob,
                "Chunks": [{"ChunkID": c["id"], "Index": c["index"], "Size": len(c["blob"])}
                           for c in self.chunks],
                "EncryptionVersion": self.encryption_version}

    def summary(self):
        return {"id": self.id, "name": self.name, "mime_type": self.mime_type, "size": self.size,
                "key": b64(self.key) if self.key else None, "encryption_version": self.encryption_version,
                "record": self.record(), "upload_check": self.upload_check}


class Event:
    def __init__(self, seq, users, kind, **fields):
        self.seq = seq
        self.users = set(users)   # names of the users whose streams carry the event
        self.kind = kind          # item_updated, item_deleted, share_created, share_updated,
        self.fields = fields      # share_deleted, folder_updated, folder_deleted, user_keys,
        self.time = time.time()   # invites, refresh_user, full_refresh


# ---------------------------------------------------------------------------------------------
# The store


class DataStore:
    def __init__(self, world, cache_dir, material_digest):
        self.world = world
        self.lock = world.lock
        self.seed = world.scenario["name"]
        self.vaults = {}
        self.shares = {}
        self.groups = []
        self.events = []
        self.settings = {"page_limits": {}}
        self._counter = 0
        self.cache_dir = cache_dir
        self.messages = MessageCache(cache_dir, material_digest)
        self.reads = []   # every read report as it came
        self.monitor = []  # every agent action report, its payload opened with the token's key
        self.token_grants = []     # token access grants as received, with the key checks (api_tokens)
        self.renewals = []         # token renewals as received
        self.created_tokens = []   # tokens made through the API
        self.telemetry = []  # every usage-event batch as received: {"user", "events"}
        self.pending_files = {}
        self.alias_options = {}   # share id (None: every share) -> the alias options it is offered
        self.aliases = []         # custom aliases as created: item, prefix, suffix, mailboxes, alias_name
        self.invites = []  # invite batches as received, with what the double's checks found
        self.pending_invites = []  # invites waiting for an answer (api_invites)
        self.invite_answers = []   # accepts and rejects as received, with the checks' results
        self.org_report = _org_report(world.scenario.get("organization_report"))
        self.org_key = None        # the organization key, made on first use (api_invites)
        for g, mg in zip(world.scenario.get("groups", []), world.material.get("groups", [])):
            group = dict(g)
            group["keys"] = [dict(k, **m) for k, m in zip(g["keys"], mg["keys"])]
            self.groups.append(group)
        self._event(set(u.name for u in world.users), "start")
        for u in world.users:
            for i, vault in enumerate(u.scenario.get("vaults", [])):
                self.seed_vault(u, vault, f"{u.name}/{i}")
        self.prepare_messages()
        self.messages.save()

    # -- identifiers and events -------------------------------------------------------------

    def new_id(self, label):
        self._counter += 1
        return make_id(self.seed, f"runtime/{label}/{self._counter}")

    def _event(self, users, kind, **fields):
        e = Event(len(self.events), users, kind, **fields)
        self.events.append(e)
        return e

    def readers_of(self, vault):
        """Names of the users who see the vault through some share (an item share shows one item,
        not the vault's changes)."""
        names = set()
        for s in self.shares_of_vault(vault):
            if s.target_type == TARGET_ITEM:
                continue
            if s.kind in ("user", "token"):
                names.add(s.user.name)
            elif s.kind == "group":
                names.update(s.group["members"])
        return names

    def emit(self, vault, kind, **fields):
        return self._event(self.readers_of(vault), kind, **fields)

    # -- look-ups -------------------------------------------------------------------------

    def group(self, name_or_id):
        for g in self.groups:
            if name_or_id in (g["name"], g["id"], g["email"]):
                return g
        raise KeyError(f"no group {name_or_id}")

    def vault(self, ref):
        if isinstance(ref, Vault):
            return ref
        for v in self.vaults.values():
            if ref in (v.id, v.name):
                return v
        raise KeyError(f"no vault {ref}")

    def shares_of_vault(self, vault):
        return [s for s in self.shares.values() if s.vault is vault]

    def shares_for(self, session):
        return [s for s in self.shares.values() if s.visible_to(session)]

    def share_for(self, session, share_id):
        s = self.shares.get(share_id)
        if s is None or not s.visible_to(session):
            raise DataError(422, 2501, "Share does not exist")
        return s

    def item(self, ref):
        for v in self.vaults.values():
            if ref in v.items:
                return v.items[ref]
        for v in self.vaults.values():
            for it in v.items.values():
                if it.current.plaintext is not None and decode_item(it.current.plaintext).get(
                        "metadata", {}).get("name") == ref:
                    return it
        raise KeyError(f"no item {ref}")

    # -- seeding ----------------------------------------------------------------------------

    def seed_vault(self, owner, scenario, label):
        vseed = f"{self.seed}/vault/{label}"
        vid = scenario.get("id") or make_id(vseed, "vault")
        v = Vault(self, vid, owner, scenario.get("name", "Personal"), scenario.get("description", ""),
                  scenario.get("display", [0, 0]), scenario.get("first_rotation", 1), scenario.get("rotations", 1),
                  vseed, scenario.get("content_rotation"))
        self.vaults[vid] = v
        self.add_share(v, "user", "1", user=owner, owner=True, flags=scenario.get("flags", 0),
                       sid=make_id(vseed, f"share/{owner.name}"))
        for m in scenario.get("members", []):
            self.add_share(v, "user", m.get("role", "3"), user=self.world.user(m["user"]),
                           permission=m.get("permission"), flags=m.get("flags", 0),
                           sid=make_id(vseed, f"share/{m['user']}"))
        for m in scenario.get("groups", []):
            g = self.group(m["group"])
            self.add_share(v, "group", m.get("role", "3"), group=g, permission=m.get("permission"),
                           sid=make_id(vseed, f"share/group/{g['name']}"))
        for m in scenario.get("tokens", []):
            user, token = self.token(m["token"])
            self.add_share(v, "token", m.get("role", "3"), user=user, token=token,
                           sid=make_id(vseed, f"share/token/{token.name}"))
        by_name = {}
        for j, f in enumerate(scenario.get("folders", [])):
            parent = by_name[f["parent"]] if f.get("parent") else None
            folder = self.add_folder(v, f["name"], parent, f.get("rotation"),
                                     fid=make_id(vseed, f"folder/{j}"))
            by_name[f["name"]] = folder
        for f in scenario.get("folders", []):
            if f.get("forced_parent"):
                forced = by_name.get(f["forced_parent"])
                by_name[f["name"]].parent_id = forced.id if forced else f["forced_parent"]
        for j, it in enumerate(scenario.get("items", [])):
            self.seed_item(v, it, make_id(vseed, f"item/{j}"), f"{vseed}/item/{j}", by_name)
        gen = scenario.get("generated_items")
        if gen:
            realistic = gen.get("mix") == "realistic"
            count = int(gen.get("count", 0))
            scenarios = []
            for j in range(count):
                it = realistic_item(j) if realistic else {"type": gen.get("type", "note")}
                it["name"] = gen.get("name", "Item {i}").format(i=j + 1)
                scenarios.append(it)
            plaintexts = self.generated_plaintexts(vseed, gen, scenarios)
            for j, it in enumerate(scenarios):
                self.seed_item(v, it, make_id(vseed, f"generated/{j}"), f"{vseed}/generated/{j}", by_name,
                               plaintext=plaintexts[j])
        v.full_page_cursor = bool(scenario.get("full_page_cursor"))
        for m in scenario.get("item_shares", []):
            item = next(i for i in v.items.values() if m["item"] in (i.id, decode_item(
                i.current.plaintext).get("metadata", {}).get("name")))
            if m.get("token"):
                user, token = self.token(m["token"])
                self.add_share(v, "token", m.get("role", "3"), user=user, token=token,
                               target_type=TARGET_ITEM, target_id=item.id,
                               sid=make_id(vseed, f"share/item/{item.id}/token/{token.name}"))
            else:
                self.add_share(v, "user", m.get("role", "3"), user=self.world.user(m["user"]),
                               target_type=TARGET_ITEM, target_id=item.id,
                               sid=make_id(vseed, f"share/item/{item.id}/{m['user']}"))
        for m in scenario.get("folder_shares", []):
            folder = by_name[m["folder"]]
            if m.get("token"):
                user, token = self.token(m["token"])
                self.add_share(v, "token", m.get("role", "3"), user=user, token=token,
                               target_type=TARGET_FOLDER, target_id=folder.id,
                               sid=make_id(vseed, f"share/folder/{folder.id}/token/{token.name}"))
            else:
                self.add_share(v, "user", m.get("role", "3"), user=self.world.user(m["user"]),
                               target_type=TARGET_FOLDER, target_id=folder.id,
                               sid=make_id(vseed, f"share/folder/{folder.id}/{m['user']}"))
        return v

    def generated_plaintexts(self, vseed, gen, scenarios):
        """The serialized `Item` of every generated item, from the cache directory when an earlier
        run made them (a large vault's contents take a while to build); what decides them is the
        key: the vault's seed, the generator's settings and code, and the item .proto."""
        h = hashlib.sha256()
        for part in (vseed, json.dumps(gen, sort_keys=True), protobufs.digest(),
                     inspect.getsource(realistic_item), inspect.getsource(item_message_from_scenario)):
            h.update(part.encode() + b"\0")
        path = os.path.join(self.cache_dir, f"generated-{h.hexdigest()[:24]}.bin") if self.cache_dir else None
        if path and os.path.exists(path):
            with open(path, "rb") as f:
                blob = f.read()
            out, at = [], 0
            while at + 4 <= len(blob):
                n = int.from_bytes(blob[at:at + 4], "big")
                out.append(blob[at + 4:at + 4 + n])
                at += 4 + n
            if len(out) == len(scenarios) and at == len(blob):
                return out
        out = [item_message_from_scenario(it, f"{vseed}/generated/{j}").SerializeToString()
               for j, it in enumerate(scenarios)]
        if path:
            tmp = f"{path}.{os.getpid()}.tmp"
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(b"".join(len(p).to_bytes(4, "big") + p for p in out))
            os.replace(tmp, path)
        return out

    def seed_item(self, v, scenario, iid, iseed, folders_by_name, plaintext=None):
        folder = folders_by_name[scenario["folder"]] if scenario.get("folder") else None
        rotation = scenario.get("rotation") or v.latest_rotation()
        state = STATE_TRASHED if scenario.get("state") == "trashed" else STATE_ACTIVE
        item = Item(iid, v, iseed, folder, state, scenario.get("flags", 0), scenario.get("pinned", False),
                    scenario.get("alias_email"))
        first = scenario.get("first_rotation") or rotation
        for r in range(first, rotation + 1):
            if any(k["rotation"] == r for k in v.keys):
                item.ensure_key(r)
        for h in scenario.get("history", []):
            older = dict(scenario, **h)
            older.pop("item", None)
            older["item"] = h.get("item", {})
            msg = item_message_from_scenario(older, iseed)
            item.add_revision(msg.SerializeToString(), h.get("rotation", rotation))
        if plaintext is None:
            plaintext = item_message_from_scenario(scenario, iseed).SerializeToString()
        item.add_revision(plaintext, rotation)
        v.items[iid] = item
        for k, f in enumerate(scenario.get("files", [])):
            self.seed_file(item, f, make_id(iseed, f"file/{k}"), f"{iseed}/file/{k}")
        return item

    def seed_file(self, item, scenario, fid, fseed):
        if "data_b64" in scenario:
            data = base64.b64decode(scenario["data_b64"])
        else:
            data = scenario.get("text", "").encode()
        f = File(fid, fseed, scenario.get("name", "file.txt"), scenario.get("mime_type", "text/plain"), data,
                 scenario.get("encryption_version", 2), scenario.get("chunk_size", FILE_CHUNK_SIZE))
        if "chunk_order" in scenario:
            f.chunks = [f.chunks[i] for i in scenario["chunk_order"]]
        f.link(item)
        item.files[fid] = f
        return f

    def token(self, name):
        for u in self.world.users:
            for t in u.tokens:
                if name in (t.name, t.id):
                    return u, t
        raise KeyError(f"no token {name}")

    def add_share(self, v, kind, role, user=None, group=None, token=None, owner=False, flags=0,
                  permission=None, sid=None, target_type=TARGET_VAULT, target_id=None):
        s = Share(sid or self.new_id("share"), v, kind, role, user=user, group=group, token=token,
                  owner=owner, flags=flags, permission=permission, target_type=target_type,
                  target_id=target_id)
        self.shares[s.id] = s
        return s

    def add_folder(self, v, name, parent=None, rotation=None, fid=None, key=None):
        fid = fid or self.new_id("folder")
        key = key or derived_bytes(f"{v.seed}/{fid}", "folder_key", 32)
        rotation = parent.key_rotation if parent else (rotation or v.latest_rotation())
        folder = Folder(fid, v, name, parent, key, rotation)
        v.folders[fid] = folder
        return folder

    def owner_share(self, v):
        return next(s for s in self.shares_of_vault(v) if s.owner)

    def create_vault(self, owner, key, content_blob=None, content_format_version=CONTENT_FORMAT_VERSION,
                     name="New vault", description=""):
        """A new vault of one rotation whose share key is `key`, with the owner's share. Content
        a client sent is kept as sent; otherwise it is sealed from name and description."""
        vid = self.new_id("vault")
        v = Vault(self, vid, owner, name, description, [0, 0], 1, 0, f"{self.seed}/{vid}")
        v.add_key(1, key)
        if content_blob is None:
            v.content_rotation = None
            v.seal_content()
        else:
            v.content_blob, v.content_rotation, v.content_format_version = content_blob, 1, content_format_version
            try:
                c = v.content_plain()
                v.name, v.description = c.get("name", ""), c.get("description", "")
            except Exception:
                v.name = None
        self.vaults[vid] = v
        s = self.add_share(v, "user", "1", user=owner, owner=True)
        self._event({owner.name}, "share_created", share=s.id)
        return v

    def delete_vault(self, v):
        users = self.readers_of(v)
        for s in self.shares_of_vault(v):
            del self.shares[s.id]
            self._event(users, "share_deleted", share=s.id)
        del self.vaults[v.id]

    def group_record(self, g, viewer=None):
        """The group as `viewer` lists it: an administrator who does not own the group gets the
        address-key tokens under the organization key."""
        from .world import User
        from .api_invites import admin_group_keys, group_owner, is_admin
        keys = g["keys"]
        if viewer is not None and group_owner(g) != viewer.name and is_admin(viewer):
            keys = admin_group_keys(self.world, g)
        return {"ID": g["id"], "Name": g["name"],
                "Address": {"ID": g["address_id"], "Email": g["email"],
                            "Keys": [User.key_record(k) for k in keys]},
                "Permissions": 0, "CreateTime": BASE_TIME, "Flags": 0, "GroupVisibility": 0,
                "MemberVisibility": 0, "Description": g["description"]}

    # -- share-key messages -----------------------------------------------------------------

    def _message_parts(self, share, viewer, rotation):
        """(recipient fingerprint, signer fingerprint, signer passphrase) of one share-key message."""
        if share.kind == "group":
            recipient = share.address_for(viewer)["keys"][0]
            signer = share.group["keys"][0]
            return recipient["fingerprint"], signer["fingerprint"], signer["token_plain"]
        primary = viewer.keys[0]
        return primary["fingerprint"], primary["fingerprint"], primary["passphrase"]

    def share_keys_of(self, share):
        """The share's keys, ascending: the vault's; for a folder share its folder's one key; for
        an item share the item's own keys at their rotations."""
        if share.target_type == TARGET_ITEM:
            item = share.vault.items.get(share.target_id)
            if item is None:
                return []
            return [{"rotation": r, "key": k, "create_time": BASE_TIME + 86400 * r}
                    for r, k in sorted(item.keys.items())]
        if share.target_type == TARGET_FOLDER:
            f = share.vault.folders.get(share.target_id)
            if f is None:
                return []
            return [{"rotation": f.key_rotation, "key": f.key, "create_time": BASE_TIME}]
        return share.vault.keys

    def share_key_text(self, share, viewer, rotation):
        """The `Key` text of one rotation as the viewer receives it."""
        key = next((k["key"] for k in self.share_keys_of(share) if k["rotation"] == rotation), None)
        if key is None:
            raise DataError(422, 300001, f"No share key of rotation {rotation}")
        if share.kind == "token":
            token_key = base64.urlsafe_b64decode(share.token.key_text + "=" * (-len(share.token.key_text) % 4))
            return b64(crypto.seal(token_key, key, "ShareKey"))
        recipient, signer, passphrase = self._message_parts(share, viewer, rotation)
        ck = MessageCache.key(recipient, signer, key)
        text = self.messages.get(ck)
        if text is None:
            msg = self.world.gpg().encrypt(key, [recipient], signer=signer, signer_passphrase=passphrase,
                                           armor=False)
            text = b64(msg)
            self.messages.put(ck, text)
        return text

    def viewers_of(self, share):
        if share.kind == "group":
            return [self.world.user(n) for n in share.group["members"]]
        return [share.user]

    def prepare_messages(self):
        """Makes every share-key message of the current state (cached ones cost nothing)."""
        for s in list(self.shares.values()):
            if s.kind == "token":
                continue
            for viewer in self.viewers_of(s):
                for k in self.share_keys_of(s):
                    self.share_key_text(s, viewer, k["rotation"])

    # -- paging -----------------------------------------------------------------------------

    def page(self, kind, entries, query, default_size=100, cursor_key="Since", full_page_cursor=False):
        """A page of a cursor listing: (entries, next cursor or None). The cursor is an opaque
        text naming the offset; a service-side cap (`page_limits`) can make pages smaller. With
        `full_page_cursor` a full page always carries a cursor, also when nothing follows."""
        size = _int_query(query, "PageSize", default_size)
        cap = self.settings["page_limits"].get(kind)
        if cap:
            size = min(size, int(cap))
        start = 0
        since = _query(query, cursor_key)
        if since:
            start = _decode_cursor(kind, since)
        chunk = entries[start:start + size]
        more = start + size < len(entries) or (full_page_cursor and size > 0 and len(chunk) == size)
        return chunk, (_encode_cursor(kind, start + size) if more else None)

    # -- events ------------------------------------------------------------------------------

    def event_id(self, seq, stream):
        return make_id(self.seed, f"{stream}-event/{seq}")

    def event_seq(self, event_id, stream):
        for e in self.events:
            if self.event_id(e.seq, stream) == event_id:
                return e.seq
        return None

    def latest_event_id(self, user, stream):
        seq = max(e.seq for e in self.events if user.name in e.users)
        return self.event_id(seq, stream)

    def _share_seen_by(self, session, share_id, kind):
        """The share id under which `session` hears of a change: the share's own when it is the
        session's, unknown or gone; for an item or folder change, the session's own share of the
        vault; None (nothing to hear) for a created or updated share of someone else."""
        s = self.shares.get(share_id)
        if session is None or s is None or s.visible_to(session):
            return share_id
        if kind in ("share_created", "share_updated"):
            return None
        own = next((o for o in self.shares_of_vault(s.vault)
                    if o.target_type == TARGET_VAULT and o.visible_to(session)), None)
        return own.id if own else share_id

    def events_record(self, events, seq, more, session=None):
        """The `Events` record of the user event stream for a run of events after `seq`, as
        `session` hears of them (every share named by its own id) when given."""
        lists = {k: [] for k in ("ItemsUpdated", "ItemsDeleted", "AliasNoteChanged", "SharesCreated",
                                 "SharesUpdated", "SharesDeleted", "FoldersUpdated", "FoldersDeleted",
                                 "SharesWithInvitesToCreate")}
        markers = {}
        flags = {"RefreshUser": False, "FullRefresh": False}
        where = {"item_updated": ("ItemsUpdated", "item", "ItemID"),
                 "item_deleted": ("ItemsDeleted", "item", "ItemID"),
                 "alias_note": ("AliasNoteChanged", "item", "ItemID"),
                 "folder_updated": ("FoldersUpdated", "folder", "FolderID"),
                 "folder_deleted": ("FoldersDeleted", "folder", "FolderID"),
                 "share_created": ("SharesCreated", None, None),
                 "share_updated": ("SharesUpdated", None, None),
                 "share_deleted": ("SharesDeleted", None, None)}
        for e in events:
            token = self.event_id(e.seq, "token")
            if e.kind in where:
                key, field, name = where[e.kind]
                share = self._share_seen_by(session, e.fields["share"], e.kind)
                if share is None:
                    continue
                entry = {"ShareID": share}
                if field:
                    entry[name] = e.fields[field]
                entry["EventToken"] = token
                lists[key].append(entry)
            elif e.kind in ("invites", "group_invites", "pending_alias", "breach", "organization"):
                name = {"invites": "InvitesChanged", "group_invites": "GroupInvitesChanged",
                        "pending_alias": "PendingAliasToCreateChanged", "breach": "BreachUpdate",
                        "organization": "OrganizationInfoChanged"}[e.kind]
                markers[name] = {"EventToken": token}
            elif e.kind == "refresh_user":
                flags["RefreshUser"] = True
            elif e.kind == "full_refresh":
                flags["FullRefresh"] = True
        last = events[-1].seq if events else seq
        return {"LastEventID": self.event_id(last, "user"),
                "ItemsUpdated": lists["ItemsUpdated"], "ItemsDeleted": lists["ItemsDeleted"],
                "AliasNoteChanged": lists["AliasNoteChanged"], "SharesCreated": lists["SharesCreated"],
                "SharesUpdated": lists["SharesUpdated"], "SharesDeleted": lists["SharesDeleted"],
                "FoldersUpdated": lists["FoldersUpdated"], "FoldersDeleted": lists["FoldersDeleted"],
                "InvitesChanged": markers.get("InvitesChanged"),
                "GroupInvitesChanged": markers.get("GroupInvitesChanged"),
                "PendingAliasToCreateChanged": markers.get("PendingAliasToCreateChanged"),
                "BreachUpdate": markers.get("BreachUpdate"),
                "OrganizationInfoChanged": markers.get("OrganizationInfoChanged"),
                "SharesWithInvitesToCreate": lists["SharesWithInvitesToCreate"],
                "RefreshUser": flags["RefreshUser"], "EventsPending": more,
                "FullRefresh": flags["FullRefresh"]}

    def events_after(self, user, seq, limit=50):
        evs = [e for e in self.events if e.seq > seq and user.name in e.users]
        return evs[:limit], len(evs) > limit


def _org_report(scenario):
    """The member report of a scenario's "organization_report": {"members": [MemberReport records],
    "generated": n (members made up after those), "total": the TotalMemberCount to send (default:
    the number of members)}."""
    scenario = scenario or {}
    members = list(scenario.get("members", []))
    for i in range(int(scenario.get("generated", 0))):
        members.append({"PrimaryEmail": f"member{i + 1}@kivo.test",
                        "CustomEmailBreachCount": {"BreachEmailCount": i % 3, "TotalBreachCount": i % 5},
                        "AddressBreachCount": {"BreachEmailCount": i % 2, "TotalBreachCount": i % 4},
                        "ItemsReport": {"OwnedVaultCount": 1, "OwnedItemCount": i, "AccessibleVaultCount": 2,
                                        "AccessibleItemCount": i + 1},
                        "MonitorReport": None if i % 2 else {
                            "UserID": i, "OrganizationID": 1, "ReusedPasswords": i % 7, "Inactive2FA": i % 2,
                            "ExcludedItems": 0, "WeakPasswords": i % 3, "CompromisedPasswords": i % 4,
                            "ReportTime": BASE_TIME, "ClientVersion": "web@1"},
                        "LastActivityTime": None if i % 3 == 0 else BASE_TIME + 86400 * i})
    return {"members": members, "total": scenario.get("total")}


def _query(query, name):
    for k, v in query:
        if k == name:
            return v
    return None


def _int_query(query, name, default):
    v = _query(query, name)
    if v is None:
        return default
    try:
        n = int(v)
    except ValueError:
        raise DataError(400, 2001, f"Invalid value for {name}")
    if n < 0:
        raise DataError(400, 2001, f"Invalid value for {name}")
    return n


def _encode_cursor(kind, offset):
    return base64.urlsafe_b64encode(f"{kind}:{offset}".encode()).decode()


def _decode_cursor(kind, text):
    try:
        k, _, off = base64.urlsafe_b64decode(text.encode()).decode().partition(":")
        if k != kind:
            raise ValueError
        return int(off)
    except (ValueError, UnicodeDecodeError):
        raise DataError(422, 2001, "Invalid cursor")
