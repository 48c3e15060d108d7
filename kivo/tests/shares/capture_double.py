"""Starts the service double with the `data` scenario, logs in as alice (a web login played through
the control interface) and with alice's token, and writes what the service answers to the share,
key and item-page requests, with the share keys the double holds, as one JSON fixture.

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


def capture(api, with_account):
    out = []
    r = api.request("GET", "/kivo/v1/share")
    out.append(answer("kivo/v1/share", r))
    for s in r.json()["Shares"]:
        path = f"/kivo/v1/share/{s['ShareID']}/key"
        out.append(answer(path[1:] + "?Page=0", api.request("GET", path, query={"Page": 0, "PageSize": 100})))
        out.extend(item_pages(api, s["ShareID"]))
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

    api, _ = double.api().anonymous_session()
    fork = api.request("GET", "/auth/sessions/forks").json()
    text = f"0:{fork['UserCode']}:{base64.b64encode(os.urandom(32)).decode()}:cli-kivo"
    double.control.approve_fork("https://account.atlas.test/desktop/login?app=kivo#payload=" + quote(text, safe="-._~"),
                                user="alice")
    session = api.request("GET", f"/auth/sessions/forks/{fork['Selector']}").json()
    api.use(session["UID"], session["AccessToken"])
    user_answers = capture(api, True)
    own = api.request("GET", "/core/v4/keys/all", query={"Email": alice["email"], "InternalOnly": 0})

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
    passphrases = [{"key_id": k["id"], "passphrase": base64.b64encode(k["passphrase"].encode()).decode()}
                   for k in alice["keys"]]
    with open(out_file, "w") as f:
        json.dump({"user": user_answers, "token": token_answers, "passphrases": json.dumps(passphrases),
                   "token_key": base64.b64encode(token_key).decode(), "expected": expected,
                   "own_keys_all": own.body.decode()}, f)
finally:
    double.stop()
