"""E-mail aliases of a vault: the options a share may use and the creation of a custom alias.

The options are the same for every share unless a test sets its own
(`POST /data/alias_options`, with "share" or null for every share): two suffixes, each with a
signature that the creation checks, two mailboxes of the user, and `CanCreateAlias` true. A
custom alias is an item created from the request's `Item` exactly as `POST .../item` creates one,
whose address is "<prefix>.<suffix>"; the answer is the new revision with that `AliasEmail`.
Refusals: a signed suffix that was never offered answers 422 2001, a mailbox that is not offered
422 2501, a share without the create bit 403 2026.
"""
import hmac
import time

from .api import PRODUCT, ApiError, route
from .api_data import BIT_CREATE, _b64_field, _require, _share, _store, check_new_item
from .data import DataError, Item

DEFAULT_SUFFIXES = ["x1@alias.kivo.test", "x2@alias.kivo.test"]
DEFAULT_MAILBOXES = [11, 12]
_SIGNING_KEY = b"alias suffix signatures of the double"


def sign_suffix(suffix):
    return suffix + "." + hmac.new(_SIGNING_KEY, suffix.encode(), "sha256").hexdigest()


def default_options():
    return {"Suffixes": [{"Suffix": s, "SignedSuffix": sign_suffix(s)} for s in DEFAULT_SUFFIXES],
            "Mailboxes": [{"ID": m} for m in DEFAULT_MAILBOXES], "CanCreateAlias": True}


def options_for(store, share_id):
    overrides = store.alias_options
    return overrides.get(share_id, overrides.get(None, default_options()))


@route("GET", "/kivo/v1/share/(?P<share>[^/]+)/alias/options", PRODUCT)
def alias_options(call):
    with call.world.lock:
        share = _share(call)
        return 200, {"Code": 1000, "Options": options_for(_store(call), share.id)}


@route("POST", "/kivo/v1/share/(?P<share>[^/]+)/alias/custom", PRODUCT)
def create_custom_alias(call):
    body = call.json()
    if list(body) != ["Prefix", "SignedSuffix", "MailboxIDs", "AliasName", "Item"]:
        raise ApiError(400, 2001, "Invalid value for the alias request")
    prefix = call.field(body, "Prefix")
    signed = call.field(body, "SignedSuffix")
    mailboxes = body.get("MailboxIDs")
    if not isinstance(mailboxes, list) or not mailboxes or not all(isinstance(m, int) for m in mailboxes):
        raise ApiError(400, 2001, "Invalid value for MailboxIDs")
    request = body.get("Item")
    if not isinstance(request, dict):
        raise ApiError(400, 2001, "Invalid value for Item")
    rotation = call.field(request, "KeyRotation", int)
    cfv = call.field(request, "ContentFormatVersion", int)
    content = _b64_field(call, request, "Content")
    item_key = _b64_field(call, request, "ItemKey")
    store = _store(call)
    with call.world.lock:
        share = _share(call)
        _require(share, BIT_CREATE)
        options = options_for(store, share.id)
        suffix = next((s["Suffix"] for s in options["Suffixes"] if s["SignedSuffix"] == signed), None)
        if suffix is None:
            raise DataError(422, 2001, "Invalid signed suffix")
        offered = {m["ID"] for m in options["Mailboxes"]}
        if any(m not in offered for m in mailboxes):
            raise DataError(422, 2501, "Mailbox does not exist")
        v = share.vault
        v.key(rotation)
        check_new_item(v, None, rotation, cfv, item_key, content)
        iid = store.new_id("item")
        item = Item(iid, v, f"{v.seed}/{iid}", None, alias_email=f"{prefix}.{suffix}", create_time=int(time.time()))
        item.add_sealed_revision(content, item_key, rotation, cfv, item.create_time)
        v.items[iid] = item
        store.aliases.append({"item": iid, "prefix": prefix, "suffix": suffix, "mailboxes": mailboxes,
                              "alias_name": body["AliasName"]})
        store.emit(v, "item_updated", share=share.id, item=iid)
        return 200, {"Code": 1000, "Item": item.record()}
