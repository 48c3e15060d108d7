"""Control routes of the data side: read what the double holds, change it at run time.

Every change emits the events a real change would (item, share and folder events on the user
event stream; a core event per change, with the user's keys for "user_keys").

| Method | Path | Body |
|---|---|---|
| GET | /data | |
| GET | /data/vaults/{vault} | (name or id) |
| POST | /data/vaults | owner, and a vault in the scenario form |
| DELETE | /data/vaults/{vault} | |
| POST | /data/vaults/{vault}/rotate | optional key (base64 of 32 bytes) |
| POST | /data/vaults/{vault}/content | name, description, display |
| POST | /data/shares | vault, user or group or token, role |
| DELETE | /data/shares/{share} | |
| POST | /data/items | vault, item (an item in the scenario form), optional extra_b64 (bytes after the item's fields) |
| PUT | /data/items/{item} | item (the new revision in the scenario form), optional rotation |
| POST | /data/items/{item}/trash, /untrash | |
| DELETE | /data/items/{item} | |
| POST | /data/folders | vault, name, optional parent, rotation |
| DELETE | /data/folders/{folder} | |
| GET, POST | /data/alias_options | aliases created (GET); share (or null for all) and options (POST) |
| GET | /data/files/pending | uploaded files not linked yet: id, chunk_count, chunks received |
| GET | /data/reads | item read reports as received |
| GET | /data/monitor | agent action reports as received, payloads opened with the token's key |
| GET | /data/tokens | token grants as received with their checks, renewals, created tokens |
| GET, POST | /data/invites/pending | vault, from, to (a user) or group, role, signer, context |
| GET | /data/invites/answers | accepts and rejects with the checks' results |
| POST | /data/organization_report | members, generated, total |
| GET | /data/telemetry | usage-event batches as received: user, events [{event, dimensions}] |
| POST | /data/users/{user}/telemetry | telemetry: the account's setting (1 lets events be sent) |
| POST | /data/users/{user}/plan | fields of the user-access `Plan` to change, e.g. {"Type": "business"} |
| POST | /data/settings | page_limits: {"items": n, "folders": n, "revisions": n, "share_keys": n, "members": n, "files": n} |
| POST | /events | user (or null for all), kind (user_keys, refresh_user, full_refresh, invites, item_updated, ...), keys; share, item, folder for the item, share and folder kinds |
| GET | /events | the event log |
"""
from urllib.parse import unquote

from .data import STATE_ACTIVE, STATE_TRASHED, DataError


def _pending_summary(p):
    return {"token": p["token"], "vault": p["vault"].id, "inviter": p["inviter"].name,
            "invited_email": p["invited_email"], "group": p["group"]["name"] if p["group"] else None,
            "role": p["role"], "answer": p["answer"], "keys": p["keys"],
            "target_type": p["target_type"], "target_id": p["target_id"]}


def _item_payload(item):
    return item.summary()


def handle(double, m, path, body):
    """(status, value) for a data route, or None when the path is not one."""
    world = double.world
    store = world.data
    parts = [unquote(p) for p in path.split("/") if p]
    if not parts or parts[0] not in ("data", "events"):
        return None
    with world.lock:
        try:
            return _route(world, store, m, parts, body)
        except DataError as e:
            return 400, {"error": e.message, "code": e.code}


def _route(world, store, m, parts, body):
    if parts == ["events"]:
        if m == "GET":
            return 200, [{"seq": e.seq, "kind": e.kind, "users": sorted(e.users), "fields": e.fields,
                          "core_id": store.event_id(e.seq, "core"), "user_id": store.event_id(e.seq, "user")}
                         for e in store.events]
        if m == "POST":
            users = {body["user"]} if body.get("user") else {u.name for u in world.users}
            users = {world.user(u).name for u in users}
            if body.get("kind") == "user_keys":
                fields = {"keys": body.get("keys", [{}])}
            else:
                # Item, share and folder events name what changed, which need not exist.
                fields = {k: body[k] for k in ("share", "item", "folder") if k in body}
            e = store._event(users, body["kind"], **fields)
            return 200, {"seq": e.seq, "core_id": store.event_id(e.seq, "core"),
                         "user_id": store.event_id(e.seq, "user")}
    if parts[0] != "data":
        return None
    rest = parts[1:]
    if rest == [] and m == "GET":
        return 200, {"vaults": [v.summary() for v in store.vaults.values()],
                     "groups": [{"id": g["id"], "name": g["name"], "email": g["email"],
                                 "members": g["members"],
                                 "keys": [{"id": k["id"], "fingerprint": k["fingerprint"],
                                           "token": k["token_plain"]} for k in g["keys"]]}
                                for g in store.groups]}
    if rest == ["alias_options"] and m == "GET":
        return 200, store.aliases
    if rest == ["alias_options"] and m == "POST":
        from .api_alias import default_options
        store.alias_options[body.get("share")] = body.get("options") or default_options()
        return 200, store.alias_options[body.get("share")]
    if rest == ["files", "pending"] and m == "GET":
        return 200, [{"id": fid, "chunk_count": p["chunk_count"], "chunks": sorted(p["chunks"])}
                     for fid, p in store.pending_files.items()]
    if rest == ["reads"] and m == "GET":
        return 200, store.reads
    if rest == ["invites"] and m == "GET":
        return 200, store.invites
    if rest == ["invites", "pending"] and m == "GET":
        return 200, [_pending_summary(p) for p in store.pending_invites]
    if rest == ["invites", "pending"] and m == "POST":
        from .api_invites import make_pending
        group = store.group(body["group"]) if body.get("group") else None
        p = make_pending(world, store.vault(body["vault"]), world.user(body["from"]), body.get("to"),
                         body.get("role", "3"), body.get("signer"), body.get("context", True), group)
        store.messages.save()
        return 200, _pending_summary(p)
    if rest == ["invites", "answers"] and m == "GET":
        return 200, store.invite_answers
    if rest == ["organization_report"] and m == "POST":
        from .data import _org_report
        store.org_report = _org_report(body)
        return 200, {"members": len(store.org_report["members"]), "total": store.org_report["total"]}
    if len(rest) == 3 and rest[0] == "users" and rest[2] == "organization" and m == "POST":
        from .api_vaults import organization_record
        user = world.user(rest[1])
        user.organization = organization_record(body.get("organization"))
        return 200, user.organization
    if rest == ["monitor"] and m == "GET":
        return 200, store.monitor
    if rest == ["tokens"] and m == "GET":
        return 200, {"grants": store.token_grants, "renewals": store.renewals, "created": store.created_tokens}
    if rest == ["telemetry"] and m == "GET":
        return 200, store.telemetry
    if len(rest) == 3 and rest[0] == "users" and rest[2] == "telemetry" and m == "POST":
        user = world.user(rest[1])
        user.telemetry = int(body["telemetry"])
        return 200, {"telemetry": user.telemetry}
    if rest == ["settings"] and m == "POST":
        if "page_limits" in body:
            store.settings["page_limits"] = dict(body["page_limits"] or {})
        return 200, store.settings
    if len(rest) == 3 and rest[0] == "users" and rest[2] == "plan" and m == "POST":
        user = world.user(rest[1])
        user.access["Plan"] = dict(user.access["Plan"], **body)
        return 200, user.access["Plan"]
    kind = rest[0] if rest else None
    if kind == "vaults":
        return _vaults(world, store, m, rest[1:], body)
    if kind == "shares":
        return _shares(world, store, m, rest[1:], body)
    if kind == "items":
        return _items(store, m, rest[1:], body)
    if kind == "folders":
        return _folders(store, m, rest[1:], body)
    return None


def _vaults(world, store, m, rest, body):
    if rest == [] and m == "POST":
        owner = world.user(body.get("owner"))
        label = f"runtime/{store.new_id('vault-seed')}"
        v = store.seed_vault(owner, body, label)
        for s in store.shares_of_vault(v):
            store.emit(v, "share_created", share=s.id)
        store.prepare_messages()
        store.messages.save()
        return 200, v.summary()
    v = store.vault(rest[0])
    if len(rest) == 1 and m == "GET":
        return 200, v.summary()
    if len(rest) == 1 and m == "DELETE":
        store.delete_vault(v)
        return 200, {"ok": True}
    if rest[1:] == ["rotate"] and m == "POST":
        import base64
        key = base64.b64decode(body["key"]) if body.get("key") else None
        rotation = v.add_key(key=key)
        for s in store.shares_of_vault(v):
            store.emit(v, "share_updated", share=s.id)
        store.prepare_messages()
        store.messages.save()
        return 200, {"rotation": rotation, "vault": v.summary()}
    if rest[1:] == ["content"] and m == "POST":
        v.name = body.get("name", v.name)
        v.description = body.get("description", v.description)
        v.display = list(body.get("display", v.display))
        v.content_rotation = body.get("rotation", v.latest_rotation())
        if "extra_b64" in body:
            import base64
            v.extra_content = base64.b64decode(body["extra_b64"])   # fields the double does not know
        v.seal_content()
        for s in store.shares_of_vault(v):
            store.emit(v, "share_updated", share=s.id)
        return 200, v.summary()
    return None


def _shares(world, store, m, rest, body):
    if rest == [] and m == "POST":
        v = store.vault(body["vault"])
        role = body.get("role", "3")
        if body.get("group"):
            s = store.add_share(v, "group", role, group=store.group(body["group"]))
        elif body.get("token"):
            user, token = store.token(body["token"])
            s = store.add_share(v, "token", role, user=user, token=token)
        else:
            s = store.add_share(v, "user", role, user=world.user(body["user"]),
                                permission=body.get("permission"), flags=body.get("flags", 0))
        store.emit(v, "share_created", share=s.id)
        store.prepare_messages()
        store.messages.save()
        return 200, s.summary()
    if len(rest) == 1 and m == "DELETE":
        s = store.shares[rest[0]]
        users = store.readers_of(s.vault)
        del store.shares[s.id]
        store._event(users, "share_deleted", share=s.id)
        return 200, {"ok": True}
    return None


def _share_of(store, vault):
    return store.owner_share(vault).id


def _items(store, m, rest, body):
    if rest == [] and m == "POST":
        v = store.vault(body["vault"])
        folders = {f.name: f for f in v.folders.values()}
        iid = store.new_id("item")
        plaintext = None
        if "extra_b64" in body:
            # fields the client's schema does not know, after the known ones of the `Item`
            from .data import item_message_from_scenario
            import base64
            plaintext = (item_message_from_scenario(body.get("item", {}), f"{v.seed}/{iid}").SerializeToString()
                         + base64.b64decode(body["extra_b64"]))
        item = store.seed_item(v, body.get("item", {}), iid, f"{v.seed}/{iid}", folders, plaintext)
        store.emit(v, "item_updated", share=_share_of(store, v), item=item.id)
        return 200, _item_payload(item)
    item = store.item(rest[0])
    v = item.vault
    if len(rest) == 1 and m == "PUT":
        from .data import item_message_from_scenario
        rotation = body.get("rotation") or item.current.key_rotation
        item.add_revision(item_message_from_scenario(body.get("item", {}), item.seed).SerializeToString(),
                          rotation)
        store.emit(v, "item_updated", share=_share_of(store, v), item=item.id)
        return 200, _item_payload(item)
    if len(rest) == 2 and rest[1] in ("trash", "untrash") and m == "POST":
        item.state = STATE_TRASHED if rest[1] == "trash" else STATE_ACTIVE
        store.emit(v, "item_updated", share=_share_of(store, v), item=item.id)
        return 200, _item_payload(item)
    if len(rest) == 1 and m == "DELETE":
        users = store.readers_of(v)
        del v.items[item.id]
        store._event(users, "item_deleted", share=_share_of(store, v), item=item.id)
        return 200, {"ok": True}
    if len(rest) == 1 and m == "GET":
        return 200, _item_payload(item)
    return None


def _folders(store, m, rest, body):
    if rest == [] and m == "POST":
        v = store.vault(body["vault"])
        parent = None
        if body.get("parent"):
            parent = next(f for f in v.folders.values() if body["parent"] in (f.id, f.name))
        f = store.add_folder(v, body["name"], parent, body.get("rotation"))
        store.emit(v, "folder_updated", share=_share_of(store, v), folder=f.id)
        return 200, f.summary()
    if len(rest) == 1 and m == "DELETE":
        for v in store.vaults.values():
            if rest[0] in v.folders:
                users = store.readers_of(v)
                del v.folders[rest[0]]
                store._event(users, "folder_deleted", share=_share_of(store, v), folder=rest[0])
                return 200, {"ok": True}
        raise KeyError(f"no folder {rest[0]}")
    return None
