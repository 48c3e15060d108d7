"""Pending invites, their answers, the organization's member report and its key.

A pending invite is made in two ways: from an existing user's invite batch as the client sent it
(its keys passed on unchanged, so the invitee opens what the inviter made), or by the double itself
(`POST /data/invites/pending`): each share key of the vault encrypted by gpg to the invited
address's primary key (a group's: the group address's), signed by the inviter's address key with
the critical invite context notation, unless the test asks for another signer or no context.

Accepting checks, with gpg, that every key of the invite comes back opening to the vault's share
key of its rotation, signed by the accepting user's primary user key (a group invite: the group
address's primary key) and without a context notation; then the share is made (a user share, or a
share given to the group) and the invite is gone. Refusals: a token session 403 2027; an invite the
caller cannot answer 422 2501; keys that do not open, or miss a rotation, 422 2001.

`GET /kivo/v1/organization/report` pages through the scenario's "organization_report" (administrators
only: 403 2033 for others). `GET /core/v4/organizations/keys` gives administrators the organization
key, made by gpg on first use: locked with a token that is encrypted to the user's primary key and
signed by it with the context "account.key-token.organization"; groups are then listed to an
administrator who does not own them with address-key tokens under that key.
"""
import base64
import secrets

from .api import PRODUCT, USER, ApiError, route
from .api_vaults import CONTEXT_NOTATION, INVITE_CONTEXT, OK, _b64
from .data import TARGET_ITEM, TARGET_VAULT, DataError
from .pgp import GpgError

ORG_KEY_CONTEXT = "account.key-token.organization"


def _new_token():
    """A random invite token. One that starts with "-" would read as an option on a command line,
    so the double hands out only tokens a user can paste as they are."""
    while True:
        token = secrets.token_urlsafe(32)
        if not token.startswith("-"):
            return token


def _store(call):
    return call.world.data


def _user(call):
    if call.session.kind != "user":
        raise DataError(403, 2027, "Insufficient scope")
    return call.session.user


def group_owner(group):
    return group["members"][0] if group["members"] else None


def is_admin(user):
    return bool(user.organization and user.organization.get("CanUpdate"))


def new_pending(store, vault, inviter, inviter_email, invited_email, role, keys, group=None, item=None):
    """Adds a pending invite to the vault, or to one `item` of it; `keys` are the {"Key",
    "KeyRotation"} records the invitee receives."""
    p = {"token": _new_token(), "vault": vault, "inviter": inviter, "inviter_email": inviter_email,
         "invited_email": invited_email, "group": group, "role": role, "keys": keys, "reminders": 0,
         "target_type": TARGET_ITEM if item is not None else TARGET_VAULT,
         "target_id": item.id if item is not None else vault.id, "answer": None}
    store.pending_invites.append(p)
    users = {group_owner(group)} if group else {u.name for u in store.world.users
                                                if any(a["email"] == invited_email for a in u.addresses)}
    store._event({u for u in users if u}, "group_invites" if group else "invites")
    return p


def make_pending(world, vault, inviter, to, role="3", signer=None, context=True, group=None):
    """A pending invite made by the double: `signer` names a user whose address key signs in the
    inviter's place (a bad signature); `context` False leaves the context notation out."""
    store = world.data
    address = inviter.addresses[0]
    if group is not None:
        recipient = group["keys"][0]
        invited_email = group["email"]
    else:
        invited = world.user(to)
        recipient = invited.addresses[0]["keys"][0]
        invited_email = invited.addresses[0]["email"]
    sign_key = (world.user(signer) if signer else inviter).addresses[0]["keys"][0]
    notations = {CONTEXT_NOTATION: INVITE_CONTEXT} if context else None
    keys = []
    for k in vault.keys:
        msg = world.gpg().encrypt(k["key"], [recipient["fingerprint"]], signer=sign_key["fingerprint"],
                                  signer_passphrase=sign_key["token_plain"], armor=False, notations=notations)
        keys.append({"Key": base64.b64encode(msg).decode(), "KeyRotation": k["rotation"]})
    return new_pending(store, vault, inviter, address["email"], invited_email, role, keys, group)


def _vault_data(p):
    v = p["vault"]
    if p["target_type"] != TARGET_VAULT:
        return None
    return {"Content": v.content_blob, "ContentKeyRotation": v.content_rotation,
            "MemberCount": len(v.store.shares_of_vault(v)), "ItemCount": len(v.items)}


def _mine(user, p):
    return p["group"] is None and any(a["email"] == p["invited_email"] for a in user.addresses)


def _group_visible(user, p):
    return p["group"] is not None and (group_owner(p["group"]) == user.name or is_admin(user))


def _find(store, token, visible):
    for p in store.pending_invites:
        if p["token"] == token and p["answer"] is None and visible(p):
            return p
    raise DataError(422, 2501, "Invite does not exist")


@route("GET", "/kivo/v1/invite", PRODUCT)
def list_invites(call):
    user = _user(call)
    with call.world.lock:
        out = []
        for p in _store(call).pending_invites:
            if p["answer"] is None and _mine(user, p):
                out.append({"InviteToken": p["token"], "RemindersSent": p["reminders"],
                            "TargetType": p["target_type"], "TargetID": p["target_id"],
                            "InviterEmail": p["inviter_email"], "InvitedEmail": p["invited_email"],
                            "Keys": p["keys"], "VaultData": _vault_data(p)})
    return 200, {"Code": 1000, "Invites": out}


@route("GET", "/kivo/v1/invite/group", PRODUCT)
def list_group_invites(call):
    user = _user(call)
    with call.world.lock:
        out = []
        for p in _store(call).pending_invites:
            if p["answer"] is None and _group_visible(user, p):
                out.append({"InviterEmail": p["inviter_email"], "InvitedGroupID": p["group"]["id"],
                            "InvitedEmail": p["invited_email"], "TargetType": p["target_type"],
                            "RemindersSent": p["reminders"], "InviteToken": p["token"],
                            "VaultData": _vault_data(p), "Keys": p["keys"],
                            "IsGroupOwner": group_owner(p["group"]) == user.name})
    return 200, {"Code": 1000, "Invites": {"Invites": out}}


def _target_key(p, rotation):
    """The key an invite's key of `rotation` opens to: the item's own key, or the vault's share key."""
    if p["target_type"] == TARGET_ITEM:
        item = p["vault"].items.get(p["target_id"])
        if item is None or rotation not in item.keys:
            raise DataError(422, 2501, "Item does not exist")
        return item.keys[rotation]
    return p["vault"].key(rotation)


def _share_of_invite(store, p, **holder):
    if p["target_type"] == TARGET_ITEM:
        return store.add_share(p["vault"], holder.pop("kind"), p["role"], target_type=TARGET_ITEM,
                               target_id=p["target_id"], **holder)
    return store.add_share(p["vault"], holder.pop("kind"), p["role"], **holder)


def _check_keys(world, p, body, recipient_fpr, passphrase):
    keys = body.get("Keys")
    if not isinstance(keys, list):
        raise ApiError(400, 2001, "Invalid value for Keys")
    checks = []
    for k in keys:
        if not isinstance(k, dict) or list(k.keys()) != ["Key", "KeyRotation"]:
            raise ApiError(400, 2001, "Invalid value for Keys")
        try:
            plain, signer, notations = world.gpg().decrypt_with_notations(
                _b64(k["Key"], "Key"), passphrase=passphrase, known_notations=[CONTEXT_NOTATION])
        except GpgError:
            plain, signer, notations = None, None, {}
        try:
            want = _target_key(p, k["KeyRotation"])
        except DataError:
            want = None
        checks.append({"rotation": k["KeyRotation"], "opens": plain is not None and plain == want,
                       "signed_by_accepter": signer == recipient_fpr, "context": notations.get(CONTEXT_NOTATION)})
    p["answer"] = {"kind": "accept", "keys": checks}
    good = all(c["opens"] and c["signed_by_accepter"] and c["context"] is None for c in checks)
    rotations = sorted(c["rotation"] for c in checks)
    if not good or rotations != sorted(k["KeyRotation"] for k in p["keys"]):
        p["answer"] = None
        world.data.invite_answers.append({"token": p["token"], "kind": "refused", "keys": checks})
        raise DataError(422, 2001, "The invite keys do not open")
    world.data.invite_answers.append({"token": p["token"], "kind": "accept", "keys": checks})


@route("POST", "/kivo/v1/invite/(?P<token>[^/]+)", PRODUCT)
def accept_invite(call):
    body = call.json()
    user = _user(call)
    world = call.world
    store = _store(call)
    with world.lock:
        p = _find(store, call.params["token"], lambda p: _mine(user, p))
        primary = user.keys[0]
        _check_keys(world, p, body, primary["fingerprint"], primary["passphrase"])
        share = _share_of_invite(store, p, kind="user", user=user)
        store._event({user.name}, "share_created", share=share.id)
        store.prepare_messages()
        store.messages.save()
    return 200, OK


@route("DELETE", "/kivo/v1/invite/(?P<token>[^/]+)", PRODUCT)
def reject_invite(call):
    user = _user(call)
    store = _store(call)
    with call.world.lock:
        p = _find(store, call.params["token"], lambda p: _mine(user, p))
        p["answer"] = {"kind": "reject"}
        store.invite_answers.append({"token": p["token"], "kind": "reject"})
    return 200, OK


@route("POST", "/kivo/v1/invite/group/(?P<token>[^/]+)", PRODUCT)
def accept_group_invite(call):
    body = call.json()
    user = _user(call)
    world = call.world
    store = _store(call)
    with world.lock:
        p = _find(store, call.params["token"], lambda p: _group_visible(user, p))
        key = p["group"]["keys"][0]
        _check_keys(world, p, body, key["fingerprint"], key["token_plain"])
        share = _share_of_invite(store, p, kind="group", group=p["group"])
        store._event(set(p["group"]["members"]), "share_created", share=share.id)
        store.prepare_messages()
        store.messages.save()
    return 200, OK


# ---------------------------------------------------------------------------------------------
# Organization report and key

@route("GET", "/kivo/v1/organization/report", PRODUCT)
def organization_report(call):
    user = _user(call)
    if not is_admin(user):
        raise DataError(403, 2033, "Admin permission missing")
    page, size = None, None
    for k, v in call.query:
        if k == "Page":
            page = v
        elif k == "PageSize":
            size = v
    try:
        page, size = int(page), int(size)
    except (TypeError, ValueError):
        raise ApiError(400, 2001, "Invalid value for Page or PageSize")
    report = _store(call).org_report
    members = report["members"][page * size:(page + 1) * size]
    total = report.get("total")
    return 200, {"Code": 1000, "Report": {"MemberReports": members,
                                          "TotalMemberCount": len(report["members"]) if total is None else total}}


def organization_key(world):
    """The organization key in the world's gpg home: (fingerprint, passphrase), made on first use."""
    store = world.data
    if store.org_key is None:
        passphrase = secrets.token_hex(32)
        fpr = world.gpg().generate_key("organization@kivo.test", passphrase)
        store.org_key = {"fingerprint": fpr, "passphrase": passphrase,
                         "private": world.gpg().export_secret(fpr, passphrase)}
    return store.org_key


@route("GET", "/core/v4/organizations/keys", USER)
def organization_keys(call):
    user = call.session.user
    world = call.world
    with world.lock:
        if not is_admin(user):
            raise DataError(403, 2033, "Admin permission missing")
        org = organization_key(world)
        primary = user.keys[0]
        token = world.gpg().encrypt(org["passphrase"], [primary["fingerprint"]])
        signature = world.gpg().detach_sign(org["passphrase"], primary["fingerprint"], primary["passphrase"],
                                            notations={CONTEXT_NOTATION: ORG_KEY_CONTEXT})
    return 200, {"Code": 1000, "PrivateKey": org["private"], "Token": token, "Signature": signature,
                 "Passwordless": False}


def admin_group_keys(world, group):
    """The group address's key records as an administrator receives them: each token encrypted to
    the organization key and signed by it."""
    if "admin_keys" not in group:
        org = organization_key(world)
        records = []
        for k in group["keys"]:
            records.append(dict(k, token=world.gpg().encrypt(k["token_plain"], [org["fingerprint"]]),
                                signature=world.gpg().detach_sign(k["token_plain"], org["fingerprint"],
                                                                  org["passphrase"])))
        group["admin_keys"] = records
    return group["admin_keys"]
