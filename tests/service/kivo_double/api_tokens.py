"""A user's personal access tokens, their access grants and the monitor records of their sessions.

Tokens: `GET /account/v4/personal-access-token` lists the user's tokens in pages (`PageSize`,
`Product` must be "kivo", `Since` the cursor; `LastToken` null on the last page). `POST` makes one:
its `PersonalAccessTokenKey` must open with gpg to 32 bytes under the user's primary key and carry
that key's signature (else 422 2001); `Flags` {"KivoAgent": true} makes an agent. Renewal answers on
both `POST .../{id}` and `POST .../{id}/renew` with a new `Token` and keeps the key; `DELETE
.../{id}` removes the token, its grants and its sessions. These need a user's session (token
sessions get 403).

Grants: `POST /kivo/v1/personal-access-token/{id}/access` with a share of the caller (`ShareID`),
`TargetType` 1 (the vault) or 2 (one item, `TargetID`), `ShareRoleID` and `Keys`: every key is
opened with the token's key (label "sharekey") and must be the vault's share key, or the item's
key, of its `KeyRotation`, and every rotation must be there; else 422 2001. The grant becomes a
token share (a second grant of the same target replaces the first). What was received and what the
checks found is kept for `GET /data/token_grants`. `GET .../access` lists the token's shares with
their `ParentShareID` (the caller's share of the vault); `DELETE .../access/{share}` removes one.

Monitor: `GET /kivo/v1/pat/monitor/{id}` (the token's owner, or a session of the token itself)
pages the records that the token's sessions posted, oldest first (`PageSize`, `Since`,
`NextSince`); the `Payload` is the text the client sent.
"""
import base64
import binascii
import secrets
import time

from . import crypto
from .api import PRODUCT, USER, ApiError, route
from .data import ROLE_PERMISSIONS, TARGET_ITEM, TARGET_VAULT, DataError, _query

ROLE_RANK = {"1": 3, "2": 2, "3": 1}   # manager, editor, viewer
from .pgp import GpgError
from .scenario import token_text_part
from .world import PersonalAccessToken

OK = {"Code": 1000}


def _store(call):
    return call.world.data


def _token_of(call, user=None):
    user = user or call.session.user
    for t in user.tokens:
        if t.id == call.params["id"]:
            return t
    raise DataError(422, 2501, "Personal access token does not exist")


def _key_bytes(token):
    return base64.urlsafe_b64decode(token.key_text + "=" * (-len(token.key_text) % 4))


def token_record(t):
    return {"PersonalAccessTokenID": t.id, "Name": t.name, "PersonalAccessTokenKey": t.key_message,
            "ExpireTime": t.expire_time, "CreateTime": t.create_time, "ModifyTime": t.create_time,
            "Flags": {"KivoAgent": True} if t.agent else None}


# -- tokens ---------------------------------------------------------------------------------------

@route("GET", "/account/v4/personal-access-token", USER)
def list_tokens(call):
    if _query(call.query, "Product") != "kivo":
        raise ApiError(400, 2001, "Invalid value for Product")
    with call.world.lock:
        tokens = list(call.session.user.tokens)
        page, cursor = _store(call).page("tokens", tokens, call.query)
    return 200, {"Code": 1000, "PersonalAccessTokens": {
        "PersonalAccessTokens": [token_record(t) for t in page], "Total": len(tokens), "LastToken": cursor}}


def _open_token_key(world, user, text):
    try:
        message = base64.b64decode(text, validate=True)
    except (binascii.Error, TypeError):
        raise DataError(422, 2001, "Invalid PersonalAccessTokenKey")
    primary = user.keys[0]
    try:
        plain, signer = world.gpg().decrypt(message, passphrase=primary["passphrase"])
    except GpgError:
        raise DataError(422, 2001, "PersonalAccessTokenKey does not open")
    if signer != primary["fingerprint"] or len(plain) != 32:
        raise DataError(422, 2001, "PersonalAccessTokenKey is not signed by the primary key")
    return plain


@route("POST", "/account/v4/personal-access-token", USER)
def create_token(call):
    body = call.json()
    name = call.field(body, "Name")
    key_message = call.field(body, "PersonalAccessTokenKey")
    expire_time = call.field(body, "ExpireTime", int)
    if body.get("Products") != ["kivo"]:
        raise ApiError(400, 2001, "Invalid value for Products")
    flags = body.get("Flags")
    if flags is not None and flags != {"KivoAgent": True}:
        raise ApiError(400, 2001, "Invalid value for Flags")
    world = call.world
    user = call.session.user
    key = _open_token_key(world, user, key_message)
    with world.lock:
        store = _store(call)
        t = PersonalAccessToken({
            "id": store.new_id("pat"), "name": name,
            "token": token_text_part(secrets.token_hex(8), "pat/runtime"),
            "key": crypto.b64url_nopad(key), "agent": flags is not None, "expire_time": expire_time,
            "create_time": int(time.time()), "scopes": ["kivo"]}, {"key_message": key_message})
        user.tokens.append(t)
        store.created_tokens.append({"id": t.id, "name": name, "agent": t.agent, "expire_time": expire_time})
    record = token_record(t)
    del record["Flags"]
    record["Token"] = t.token
    return 200, {"Code": 1000, "PersonalAccessToken": record}


def _renew(call):
    body = call.json()
    expire_time = call.field(body, "ExpireTime", int)
    with call.world.lock:
        t = _token_of(call)
        t.expire_time = expire_time
        t.token = token_text_part(secrets.token_hex(8), "pat/renewed")
        _store(call).renewals.append({"id": t.id, "path": call.path, "expire_time": expire_time})
    return 200, {"Code": 1000, "PersonalAccessToken": {"Token": t.token}}


@route("POST", "/account/v4/personal-access-token/(?P<id>[^/]+)", USER)
def renew_token(call):
    return _renew(call)


@route("POST", "/account/v4/personal-access-token/(?P<id>[^/]+)/renew", USER)
def renew_token_old_path(call):
    return _renew(call)


@route("DELETE", "/account/v4/personal-access-token/(?P<id>[^/]+)", USER)
def delete_token(call):
    world = call.world
    with world.lock:
        user = call.session.user
        t = _token_of(call)
        user.tokens.remove(t)
        t.revoked = True
        store = _store(call)
        for s in [s for s in store.shares.values() if s.kind == "token" and s.token is t]:
            del store.shares[s.id]
        for uid in [uid for uid, s in world.sessions.items() if s.token is t]:
            world.sessions.pop(uid, None)
    return 200, OK


# -- grants ---------------------------------------------------------------------------------------

def _grant_checks(store, share, target_type, target_id, keys, token_key):
    """Each key opened with the token key and compared with the key of its rotation."""
    if target_type == TARGET_VAULT:
        expected = {k["rotation"]: k["key"] for k in share.vault.keys}
    else:
        item = share.vault.items.get(target_id)
        if item is None:
            raise DataError(422, 2501, "Item does not exist")
        expected = dict(item.keys)
    checks = []
    for k in keys:
        if not isinstance(k, dict) or not isinstance(k.get("Key"), str) or not isinstance(k.get("KeyRotation"), int):
            raise ApiError(400, 2001, "Invalid value for Keys")
        try:
            plain = crypto.open_blob(token_key, base64.b64decode(k["Key"], validate=True), "ShareKey")
        except Exception:
            plain = None
        checks.append({"rotation": k["KeyRotation"],
                       "opens": plain is not None and plain == expected.get(k["KeyRotation"])})
    complete = sorted(c["rotation"] for c in checks) == sorted(expected)
    return checks, complete


@route("POST", "/kivo/v1/personal-access-token/(?P<id>[^/]+)/access", USER)
def grant_access(call):
    body = call.json()
    share_id = call.field(body, "ShareID")
    target_type = call.field(body, "TargetType", int)
    role = call.field(body, "ShareRoleID")
    keys = body.get("Keys")
    if target_type not in (TARGET_VAULT, TARGET_ITEM) or not isinstance(keys, list):
        raise ApiError(400, 2001, "Invalid value for TargetType")
    target_id = body.get("TargetID")
    if (target_type == TARGET_ITEM) != isinstance(target_id, str):
        raise ApiError(400, 2001, "Invalid value for TargetID")
    world = call.world
    store = _store(call)
    with world.lock:
        t = _token_of(call)
        share = store.share_for(call.session, share_id)
        if role not in ROLE_PERMISSIONS:
            raise DataError(422, 2001, "Invalid ShareRoleID")
        if not share.owner and ROLE_RANK[role] > ROLE_RANK.get(share.role, 0):
            # A token gets no more than the granting user's own role.
            raise DataError(403, 2026, "Permission denied")
        checks, complete = _grant_checks(store, share, target_type, target_id, keys, _key_bytes(t))
        store.token_grants.append({"token": t.id, "share": share_id, "target_type": target_type,
                                   "target_id": target_id, "role": role, "keys": checks, "complete": complete,
                                   "body": body})
        if not complete or not all(c["opens"] for c in checks):
            raise DataError(422, 2001, "The grant's keys do not open")
        wanted = share.vault.id if target_type == TARGET_VAULT else target_id
        for old in [s for s in store.shares.values()
                    if s.kind == "token" and s.token is t and s.target_type == target_type and s.target_id == wanted]:
            del store.shares[old.id]
        store.add_share(share.vault, "token", role, user=call.session.user, token=t, target_type=target_type,
                        target_id=target_id if target_type == TARGET_ITEM else None)
    return 200, OK


def _parent_share(store, user, share):
    for s in store.shares_of_vault(share.vault):
        if s.kind == "user" and s.user is user and s.target_type == TARGET_VAULT:
            return s
    return None


@route("GET", "/kivo/v1/personal-access-token/(?P<id>[^/]+)/access", USER)
def list_access(call):
    store = _store(call)
    with call.world.lock:
        t = _token_of(call)
        user = call.session.user
        entries = []
        for s in store.shares.values():
            if s.kind != "token" or s.token is not t:
                continue
            parent = _parent_share(store, user, s)
            entries.append({"ShareID": s.id, "ParentShareID": parent.id if parent else s.id,
                            "TargetType": s.target_type,
                            "TargetID": None if s.target_type == TARGET_VAULT else s.target_id,
                            "ShareRoleID": s.role, "ExpireTime": s.expire_time})
        page, cursor = store.page("token_access", entries, call.query)
    return 200, {"Code": 1000, "Shares": page, "LastToken": cursor}


@route("DELETE", "/kivo/v1/personal-access-token/(?P<id>[^/]+)/access/(?P<share>[^/]+)", USER)
def revoke_access(call):
    store = _store(call)
    with call.world.lock:
        t = _token_of(call)
        s = store.shares.get(call.params["share"])
        if s is None or s.kind != "token" or s.token is not t:
            raise DataError(422, 2501, "Share does not exist")
        del store.shares[s.id]
    return 200, OK


# -- monitor --------------------------------------------------------------------------------------

@route("GET", "/kivo/v1/pat/monitor/(?P<id>[^/]+)", PRODUCT)
def list_monitor(call):
    session = call.session
    if session.kind == "token":
        if session.token.id != call.params["id"]:
            raise DataError(403, 2026, "Not this token's records")
    elif not any(t.id == call.params["id"] for t in session.user.tokens):
        raise DataError(422, 2501, "Personal access token does not exist")
    with call.world.lock:
        entries = [e for e in _store(call).monitor if e.get("token_id") == call.params["id"]]
        page, cursor = _store(call).page("monitor", entries, call.query)
    return 200, {"Code": 1000, "Actions": {"Records": [
        {"PatMonitorRecordID": e["record_id"], "Action": e["action"], "VaultID": e["vault_id"],
         "ObjectID": e["object_id"], "Payload": e["payload_text"], "ActionTime": e["time"]} for e in page],
        "NextSince": cursor}}
