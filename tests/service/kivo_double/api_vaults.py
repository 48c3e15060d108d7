"""The ownership transfer, the invite batches and the organization record.

Refusals (403, with `Code` and `Error`): a transfer by anyone but the vault's owner gets 2026
PermissionDenied; an invite through a share that may not share (neither owner nor manager)
gets 2033 AdminPermissionMissing; a token session asking for either gets 2027
InsufficientScope. A member, invitee or organization that is not there answers 422 2501.

Invites are checked as the invitee would open them: each key of an existing user's invite is
decrypted with the invitee's address key (or the group address's key) and must be the vault's
share key of that rotation (for an invite to one item, the item's key of that rotation), signed by
a key of the inviter's address with the invite context notation; a new user's signature must
verify over "<email>|<latest share key>" (or the item's latest key) with a key of the inviter's
address. An item is invited with every key it has through a vault share, and with the one key of
its newest revision through an item share or a folder share (the item lies in the folder or below
it; the inviter opened that key through the folder's key). `ShareRoleID` is one of "1", "2", "3".
Vault invites and item invites become pending invites of their invitee. What was received and what
the checks found is kept for `/data/invites`.
"""
import base64
import binascii
import re

from . import crypto
from .api import PRODUCT, USER, ApiError, route
from .data import ROLE_PERMISSIONS, TARGET_FOLDER, TARGET_ITEM, TARGET_VAULT, DataError
from .pgp import GpgError

OK = {"Code": 1000}
INVITE_CONTEXT = "zbzb.jxwfbx.csbzx.cpjovyix-elrc"
CONTEXT_NOTATION = "context@ostrel.io"   # critical: gpg must be told it knows it


def _store(call):
    return call.world.data


def _share(call):
    return _store(call).share_for(call.session, call.params["share"])


def _user_only(call):
    if call.session.kind != "user":
        raise DataError(403, 2027, "Insufficient scope")


@route("PUT", "/kivo/v1/vault/(?P<share>[^/]+)/owner", PRODUCT)
def transfer_owner(call):
    body = call.json()
    member_id = call.field(body, "NewOwnerShareID")
    _user_only(call)
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        if not share.owner:
            raise DataError(403, 2026, "Permission denied")
        member = store.shares.get(member_id)
        if (member is None or member.vault is not share.vault or member.kind != "user"
                or member.target_type != TARGET_VAULT or member is share):
            raise DataError(422, 2501, "Member does not exist")
        share.owner, share.role = False, "1"
        member.owner, member.role = True, "1"
        share.vault.owner = member.user
        store.emit(share.vault, "share_updated", share=share.id)
        store.emit(share.vault, "share_updated", share=member.id)
    return 200, OK


def _b64(text, name):
    if not isinstance(text, str):
        raise ApiError(400, 2001, f"Invalid value for {name}")
    try:
        return base64.b64decode(text, validate=True)
    except binascii.Error:
        raise ApiError(400, 2063, f"Invalid base64 in {name}")


def _inviting_share(call):
    _user_only(call)
    share = _share(call)
    if not (share.owner or share.role == "1"):
        raise DataError(403, 2033, "Admin permission missing")
    return share


def _invite_list(body, name, keys):
    entries = body.get(name)
    if not isinstance(entries, list) or not entries:
        raise ApiError(400, 2001, f"Invalid value for {name}")
    for e in entries:
        if not isinstance(e, dict) or list(e.keys()) != keys:
            raise ApiError(400, 2001, f"Invalid value for {name}")
    return entries


EMAIL = re.compile(r"[^@\s]+@[^@\s]+\.[^@\s]+")


def _check_invitee(call, entry):
    """An invitee is an e-mail address, and not one of the inviter's own, given a known role."""
    email = entry["Email"]
    if not isinstance(email, str) or not EMAIL.fullmatch(email):
        raise DataError(422, 2001, "Invalid e-mail address")
    if any(a["email"].lower() == email.lower() for a in call.session.user.addresses):
        raise DataError(422, 2001, "You cannot invite yourself")
    if not isinstance(entry["ShareRoleID"], str) or entry["ShareRoleID"] not in ROLE_PERMISSIONS:
        raise DataError(422, 2001, "Invalid ShareRoleID")


def _target_ok(share, entry):
    return (entry["TargetType"] == TARGET_VAULT and entry["ItemID"] is None and entry["FolderID"] is None
            and share.target_type == TARGET_VAULT)


def _invited_item(share, entry):
    """The item of an item invite that the inviting share reaches, else None."""
    if entry["TargetType"] != TARGET_ITEM or entry["FolderID"] is not None or not isinstance(entry["ItemID"], str):
        return None
    item = share.vault.items.get(entry["ItemID"])
    if item is None:
        return None
    if share.target_type == TARGET_ITEM and share.target_id != item.id:
        return None
    if share.target_type == TARGET_FOLDER and (item.folder_id is None
                                               or item.folder_id not in share.vault.subtree(share.target_id)):
        return None
    return item


def _invited_key(share, entry, rotation):
    """What a key of the invite must open to: the item's key of that rotation for an item
    invite, else the vault's share key."""
    item = _invited_item(share, entry)
    if item is not None:
        return item.keys.get(rotation)
    return share.vault.key(rotation)


def _invited_rotations(share, entry):
    """The rotations an invite must carry, ascending: the vault's; for an item through a vault
    share every key of the item; through an item or folder share the inviter reads only the newest
    revision, so the one key that revision is sealed with."""
    item = _invited_item(share, entry)
    if item is None:
        return [k["rotation"] for k in share.vault.keys]
    if share.target_type == TARGET_VAULT:
        return sorted(item.keys)
    return [item.current.key_rotation]


def _latest_invited_key(share, entry):
    item = _invited_item(share, entry)
    if item is not None:
        return item.keys[_invited_rotations(share, entry)[-1]]
    return share.vault.key(share.vault.latest_rotation())


def _inviter_fingerprints(share, user):
    return {k["fingerprint"] for k in share.address_for(user)["keys"]}


@route("POST", "/kivo/v1/share/(?P<share>[^/]+)/invite/batch", PRODUCT)
def invite_existing(call):
    body = call.json()
    entries = _invite_list(body, "Invites", ["Keys", "Email", "TargetType", "ShareRoleID", "Data", "ItemID",
                                             "FolderID", "ExpirationTime"])
    world = call.world
    store = _store(call)
    with world.lock:
        share = _inviting_share(call)
        inviter = _inviter_fingerprints(share, call.session.user)
        recorded = []
        for e in entries:
            _check_invitee(call, e)
        for e in entries:
            keys = world.public_keys_for(e["Email"]) if isinstance(e["Email"], str) else None
            if not keys:
                raise DataError(422, 2501, "The invited address has no keys")
            checks = []
            for k in e["Keys"]:
                message = _b64(k.get("Key"), "Key")
                rotation = k.get("KeyRotation")
                try:
                    plain, signer, notations = world.gpg().decrypt_with_notations(
                        message, passphrase=keys[0]["token_plain"], known_notations=[CONTEXT_NOTATION])
                except GpgError:
                    plain, signer, notations = None, None, {}
                checks.append({"rotation": rotation,
                               "opens": plain is not None and plain == _invited_key(share, e, rotation),
                               "signed_by_inviter": signer in inviter,
                               "context": notations.get(CONTEXT_NOTATION)})
            recorded.append({"share": share.id, "kind": "existing", "email": e["Email"],
                             "role": e["ShareRoleID"],
                             "target_ok": _target_ok(share, e) or _invited_item(share, e) is not None,
                             "body": e, "keys": checks})
        store.invites.extend(recorded)
        for r in recorded:
            if not r["target_ok"]:
                raise DataError(422, 2001, "The invite's target is not reachable through the share")
            if [k["rotation"] for k in r["keys"]] != _invited_rotations(share, r["body"]):
                raise DataError(422, 2001, "Every key of the invite's target must be sent, in order")
            if not all(k["opens"] and k["signed_by_inviter"] and k["context"] == INVITE_CONTEXT
                       for k in r["keys"]):
                raise DataError(422, 2001, "The invite's keys do not open for the invitee")
        from .api_invites import new_pending
        for e in entries:
            item = _invited_item(share, e)
            if _target_ok(share, e) or item is not None:
                group = next((g for g in store.groups if g["email"].lower() == e["Email"].lower()), None)
                new_pending(store, share.vault, call.session.user, share.address_for(call.session.user)["email"],
                            e["Email"], e["ShareRoleID"], e["Keys"], group, item)
    return 200, OK


@route("POST", "/kivo/v1/share/(?P<share>[^/]+)/invite/new_user/batch", PRODUCT)
def invite_new_users(call):
    body = call.json()
    entries = _invite_list(body, "NewUserInvites", ["Email", "TargetType", "Signature", "ShareRoleID", "ItemID",
                                                    "FolderID", "ExpirationTime"])
    world = call.world
    store = _store(call)
    with world.lock:
        share = _inviting_share(call)
        inviter = _inviter_fingerprints(share, call.session.user)
        recorded = []
        for e in entries:
            _check_invitee(call, e)
        for e in entries:
            if not isinstance(e["Email"], str) or world.public_keys_for(e["Email"]):
                raise DataError(422, 2500, "The invited address already has keys")
            signature = _b64(e["Signature"], "Signature")
            signed = e["Email"].encode() + b"|" + _latest_invited_key(share, e)
            signer = world.gpg().verify_detached(signed, signature)
            recorded.append({"share": share.id, "kind": "new_user", "email": e["Email"],
                             "role": e["ShareRoleID"],
                             "target_ok": _target_ok(share, e) or _invited_item(share, e) is not None,
                             "body": e, "signature_ok": signer in inviter})
        store.invites.extend(recorded)
        for r in recorded:
            if not r["target_ok"]:
                raise DataError(422, 2001, "The invite's target is not reachable through the share")
            if not r["signature_ok"]:
                raise DataError(422, 2001, "The invite's signature does not verify")
    return 200, OK


@route("GET", "/kivo/v1/organization", USER)
def organization(call):
    record = call.session.user.organization
    if record is None:
        raise DataError(422, 2501, "The user belongs to no organization")
    return 200, {"Code": 1000, "Organization": record}


def organization_record(scenario):
    """The `OrganizationInfo` of a scenario's "organization" entry (None without one):
    {"can_update": false, "vault_create_mode": 0, "alias_create_mode": 0, "settings": {...}}."""
    if scenario is None:
        return None
    settings = {"ShareMode": 0, "ShareAcceptMode": 0, "ItemShareMode": 0, "PublicLinkMode": 0,
                "ForceLockSeconds": 0, "ExportMode": 0, "PasswordPolicy": None,
                "VaultCreateMode": scenario.get("vault_create_mode", 0),
                "AliasCreateMode": scenario.get("alias_create_mode", 0)}
    settings.update(scenario.get("settings", {}))
    return {"CanUpdate": bool(scenario.get("can_update", False)), "Settings": settings}
