"""Starts the service double with the `data` scenario, logs in as alice (a web login played through
the control interface) and with alice's token, and writes what the service answers to the share,
key and item-page requests, with the share keys the double holds, as one JSON fixture. Bob and carol
log in too: bob for the vault of exactly one full page, carol for the item share she was given.
Their answers also hold each item of their small vaults one by one with its files; alice's hold her
user access on the free, plus and business plans, and the answer to a read report.

    capture_double.py SERVICE_DIR CACHE_DIR OUT_FILE
"""
import base64
import json
import os
import sys
from urllib.parse import quote

service_dir, cache_dir, out_file = sys.argv[1:4]
sys.path.insert(0, service_dir)
from kivo_double.harness import start_double  # noqa: E402


def answer(route, r):
    return {"route": route, "status": r.status, "body": r.body.decode()}


def item_pages(api, share_id):
    """Every page of the share's items, following `LastToken` as the client does, and the page after
    the last one, which a search that finds nothing in a complete list still asks for."""
    path, since, out = f"/kivo/v1/share/{share_id}/item", None, []
    while True:
        query = {"PageSize": 100} if since is None else {"PageSize": 100, "Since": since}
        r = api.request("GET", path, query=query)
        out.append(answer(path[1:] + ("" if since is None else "?Since=" + since), r))
        if since is not None and since == token_after_end:
            return out
        items = r.json().get("Items", {}) if r.status == 200 else {}
        token = items.get("LastToken")
        if not token:
            return out
        token_after_end = token if len(items.get("RevisionsData", [])) < 100 else None
        since = token


def single_items(api, share_id, pages):
    """Each item of a small share fetched on its own, and its files."""
    revisions = [rev for p in pages if p["status"] == 200
                 for rev in json.loads(p["body"]).get("Items", {}).get("RevisionsData", [])]
    out = []
    if len(revisions) <= 20:
        for rev in revisions:
            path = f"/kivo/v1/share/{share_id}/item/{rev['ItemID']}"
            out.append(answer(path[1:], api.request("GET", path)))
            out.append(answer(path[1:] + "/files", api.request("GET", path + "/files", query={"PageSize": 100})))
    return out


def capture(api, with_account, with_single_items=False):
    out = []
    r = api.request("GET", "/kivo/v1/share")
    out.append(answer("kivo/v1/share", r))
    for s in r.json()["Shares"]:
        path = f"/kivo/v1/share/{s['ShareID']}/key"
        out.append(answer(path[1:] + "?Page=0", api.request("GET", path, query={"Page": 0, "PageSize": 100})))
        pages = item_pages(api, s["ShareID"])
        out.extend(pages)
        if with_single_items:
            out.extend(single_items(api, s["ShareID"], pages))
    if with_account:
        for path in ("/core/v4/users", "/addresses", "/core/v4/groups"):
            out.append(answer(path[1:], api.request("GET", path)))
        out.append(answer("core/v4/keys/all",
                          api.request("GET", "/core/v4/keys/all", query={"Email": "team@kivo.test", "InternalOnly": 0})))
    return out


double = start_double("data", cache_dir=cache_dir)
try:
    world = double.control.world()
    alice = next(u for u in world["users"] if u["name"] == "alice")

    def login(name):
        api, _ = double.api().anonymous_session()
        fork = api.request("GET", "/auth/sessions/forks").json()
        text = f"0:{fork['UserCode']}:{base64.b64encode(os.urandom(32)).decode()}:cli-kivo"
        double.control.approve_fork(
            "https://account.atlas.test/desktop/login?app=kivo#payload=" + quote(text, safe="-._~"), user=name)
        session = api.request("GET", f"/auth/sessions/forks/{fork['Selector']}").json()
        api.use(session["UID"], session["AccessToken"])
        return api

    def passphrases_of(name):
        user = next(u for u in world["users"] if u["name"] == name)
        return json.dumps([{"key_id": k["id"], "passphrase": base64.b64encode(k["passphrase"].encode()).decode()}
                           for k in user["keys"]])

    api = login("alice")
    user_answers = capture(api, True, with_single_items=True)
    own = api.request("GET", "/core/v4/keys/all", query={"Email": alice["email"], "InternalOnly": 0})
    access = [{"plan": "free", "body": api.request("GET", "/kivo/v1/user/access").body.decode()}]
    for plan in ("plus", "business"):
        double.control.set_plan("alice", Type=plan)
        access.append({"plan": plan, "body": api.request("GET", "/kivo/v1/user/access").body.decode()})
    personal = next(s for s in json.loads(user_answers[0]["body"])["Shares"] if s["Owner"])
    read = api.request("PUT", f"/kivo/v1/share/{personal['ShareID']}/item/read", {"ItemTimes": []})
    read_answer = answer(f"kivo/v1/share/{personal['ShareID']}/item/read", read)
    others = [{"name": name, "answers": capture(login(name), True, with_single_items=True),
               "passphrases": passphrases_of(name)} for name in ("bob", "carol")]

    token_text = alice["tokens"][0]["text"]
    tapi, _ = double.api().anonymous_session()
    s = tapi.request("POST", "/account/v4/personal-access-token/session", {"Token": token_text.split("::")[0]}).json()
    tapi.use(s["Session"]["SessionUID"], s["Session"]["AccessToken"])
    token_answers = capture(tapi, False)
    key_text = token_text.split("::")[1]
    token_key = base64.urlsafe_b64decode(key_text + "=" * (-len(key_text) % 4))

    expected = []
    for v in double.control.data()["vaults"]:
        for share in v["shares"]:
            mine = (share["kind"] in ("user", "token") and share["user"] == "alice") or \
                   (share["kind"] == "group" and share["group"] in ("team",))
            if mine:
                for k in v["share_keys"]:
                    expected.append({"share_id": share["id"], "vault": v["name"], "kind": share["kind"],
                                     "rotation": k["rotation"], "key": k["key"]})
    # Written whole or not at all: the tests that read it run once it is there.
    tmp = f"{out_file}.{os.getpid()}.tmp"
    with os.fdopen(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump({"user": user_answers, "token": token_answers, "passphrases": passphrases_of("alice"),
                   "token_key": base64.b64encode(token_key).decode(), "expected": expected,
                   "own_keys_all": own.body.decode(), "access": access, "read_answer": read_answer, "others": others}, f)
    os.replace(tmp, out_file)
finally:
    double.stop()
