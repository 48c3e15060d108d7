"""Sessions, token refresh, forks, token login and the account endpoints, over HTTPS."""
import base64
import os
from urllib.parse import quote

import pytest

from conftest import web_login


def refresh_body(token, **over):
    body = {"RefreshToken": token, "ResponseType": "token", "GrantType": "refresh_token",
            "RedirectURI": "https://kivo.test/"}
    body.update(over)
    return body


def refresh(api, uid, token, **over):
    return api.request("POST", "/auth/v4/refresh", refresh_body(token, **over), headers={"x-qz-uid": uid},
                       auth=False)


def test_unauthenticated_session_creation(double):
    api = double.api()
    r = api.request("POST", "/auth/v4/sessions", auth=False)
    assert r.status == 200
    c = r.json()
    assert c["UserID"] is None and c["Scopes"] == ["unauth"]
    assert {"UID", "AccessToken", "RefreshToken"} <= set(c)
    assert c["UID"] in {s["uid"] for s in double.control.sessions()}


@pytest.mark.parametrize("case,status", [
    ("fresh token", 200),
    ("token used before", 400),
    ("unknown session", 422),
    ("token of another session", 422),
    ("wrong grant type", 400),
    ("no redirect address", 400),
])
def test_refresh(double, case, status):
    api = double.api()
    _, c = api.anonymous_session()
    _, other = double.api().anonymous_session()
    uid, token, over = c["UID"], c["RefreshToken"], {}
    if case == "token used before":
        assert refresh(api, uid, token).status == 200
    elif case == "unknown session":
        uid = "0" * 40
    elif case == "token of another session":
        token = other["RefreshToken"]
    elif case == "wrong grant type":
        over = {"GrantType": "password"}
    elif case == "no redirect address":
        over = {"RedirectURI": None}
    r = refresh(api, uid, token, **over)
    assert r.status == status
    if status == 200:
        new = r.json()
        assert new["UID"] == c["UID"]
        assert new["AccessToken"] != c["AccessToken"] and new["RefreshToken"] != c["RefreshToken"]
    else:
        assert set(r.json()) == {"Code", "Error"}


def test_refresh_rotates_the_access_token(login, double):
    api = login("alice")
    s = next(s for s in double.control.sessions() if s["uid"] == api.uid)
    assert api.request("GET", "/core/v4/users").status == 200
    new = refresh(api, api.uid, s["refresh_token"]).json()
    assert api.request("GET", "/core/v4/users").status == 401
    api.use(new["UID"], new["AccessToken"])
    assert api.request("GET", "/core/v4/users").status == 200
    assert new["UserID"] == double.user("alice")["id"]


def test_fork_poll_is_pending_until_the_browser_approves(double):
    api, _ = double.api().anonymous_session()
    fork = api.request("GET", "/auth/sessions/forks").json()
    assert set(fork) >= {"UserCode", "Selector"}
    poll = f"/auth/sessions/forks/{fork['Selector']}"
    assert api.request("GET", poll).status == 422
    key = os.urandom(32)
    text = f"0:{fork['UserCode']}:{base64.b64encode(key).decode()}:cli-kivo"
    double.control.approve_fork("https://account.atlas.test/desktop/login?app=kivo#payload=" + quote(text, safe=""))
    r = api.request("GET", poll)
    assert r.status == 200
    answer = r.json()
    assert set(answer) >= {"Payload", "Scopes", "UID", "UserID", "AccessToken", "RefreshToken"}
    assert answer["UserID"] == double.user("alice")["id"]
    # the fork gives its session once
    assert api.request("GET", poll).status == 422


def test_fork_poll_can_wait_for_the_approval(double):
    import threading
    double.control.settings(fork_poll_wait=10)
    api, _ = double.api().anonymous_session()
    fork = api.request("GET", "/auth/sessions/forks").json()
    key = base64.b64encode(os.urandom(32)).decode()
    threading.Timer(0.5, lambda: double.control.approve_fork(user_code=fork["UserCode"], fork_key=key)).start()
    assert api.request("GET", f"/auth/sessions/forks/{fork['Selector']}").status == 200


@pytest.mark.parametrize("approve,error", [
    ({"url": "https://account.atlas.test/desktop/login?app=kivo"}, "no fragment"),
    ({"url": "https://a/#payload=1%3AX%3AAAAA%3Acli-kivo"}, "unexpected payload"),
    ({"user_code": "NOSUCHCD", "fork_key": base64.b64encode(bytes(32)).decode()}, "no fork"),
    ({"user_code": "X", "fork_key": base64.b64encode(bytes(16)).decode()}, "32 bytes"),
])
def test_approval_errors(double, approve, error):
    with pytest.raises(RuntimeError, match=error):
        double.control.approve_fork(**approve)


@pytest.mark.parametrize("user,has_product_scope", [("alice", True), ("bob", False)])
def test_fork_scopes_follow_the_extra_password(double, user, has_product_scope):
    _, answer, _ = web_login(double, user)
    assert ("kivo" in answer["Scopes"]) == has_product_scope


def test_logout_ends_the_session(login, double):
    api = login("alice")
    assert api.request("DELETE", "/auth/v4").status == 200
    assert api.uid not in {s["uid"] for s in double.control.sessions()}
    assert api.request("GET", "/core/v4/users").status == 401


@pytest.mark.parametrize("token_index,agent", [(0, False), (1, True)])
def test_token_login(double, token_index, agent):
    token = double.user("alice")["tokens"][token_index]
    api, _ = double.api().anonymous_session()
    r = api.request("POST", "/account/v4/personal-access-token/session", {"Token": token["text"].split("::")[0]})
    assert r.status == 200
    s = r.json()["Session"]
    assert set(s) == {"SessionUID", "AccessToken", "RefreshToken", "AccessExpirationTime",
                      "RefreshExpirationTime", "Scopes"}
    api.use(s["SessionUID"], s["AccessToken"])
    record = api.request("GET", "/account/v4/personal-access-token/self").json()["PersonalAccessToken"]
    assert record["Name"] == token["name"] and record["PersonalAccessTokenID"] == token["id"]
    assert record["Flags"] == {"KivoAgent": agent}
    # token sessions have no user keys
    assert api.request("GET", "/core/v4/users").status == 403
    # and refresh like any other session
    assert refresh(api, s["SessionUID"], s["RefreshToken"]).status == 200


@pytest.mark.parametrize("text", ["zrt_" + "a" * 64, "", "zrt_"])
def test_token_login_refused(double, text):
    r = double.api().request("POST", "/account/v4/personal-access-token/session", {"Token": text}, auth=False)
    assert r.status == 422
    assert r.json()["Error"] == "Invalid or expired personal access token"
    assert isinstance(r.json()["Code"], int)


def test_expired_token_is_refused():
    from kivo_double.harness import start_double
    scenario = {"name": "expired", "users": [{"name": "carol", "personal_access_tokens": [
        {"name": "old", "expire_time": 1000}]}]}
    with start_double(scenario) as d:
        token = d.user()["tokens"][0]["text"].split("::")[0]
        r = d.api().request("POST", "/account/v4/personal-access-token/session", {"Token": token}, auth=False)
        assert (r.status, r.json()["Error"]) == (422, "Invalid or expired personal access token")


@pytest.mark.parametrize("path", ["/core/v4/users", "/addresses", "/core/v4/keys/salts", "/kivo/v1/user/access"])
def test_account_endpoints_need_a_session(double, path):
    api = double.api()
    assert api.request("GET", path, auth=False).status == 401
    api.anonymous_session()
    assert api.request("GET", path).status == 401
    api.access_token = "f" * 40
    assert api.request("GET", path).status == 401


def test_account_records(login, double):
    api = login("alice")
    alice = double.user("alice")
    user = api.request("GET", "/core/v4/users").json()["User"]
    assert (user["ID"], user["Name"], user["Email"]) == (alice["id"], "alice", "alice@kivo.test")
    assert set(user["Keys"][0]) == {"ID", "PrivateKey", "Token", "Signature", "Primary", "Active"}
    salts = api.request("GET", "/core/v4/keys/salts").json()["KeySalts"]
    assert [s["ID"] for s in salts] == [k["ID"] for k in user["Keys"]]
    access = api.request("GET", "/kivo/v1/user/access").json()["Access"]
    assert access["Plan"]["Type"] == "free"
    assert set(access) == {"Plan", "Monitor", "PendingInvites", "WaitingNewUserInvites", "UserData"}
    assert set(access["Plan"]) == {
        "Type", "InternalName", "DisplayName", "ManageSubscription", "SubscriptionEnd", "SubscriptionRenewal",
        "SubscriptionCoupon", "SubscriptionOffer", "HideUpgrade", "TrialEnd", "VaultLimit", "AliasLimit",
        "TotpLimit", "ManageAlias", "StorageAllowed", "StorageMaxFileSize", "StorageUsed", "StorageQuota"}


def test_unknown_route_and_method(login):
    api = login("alice")
    assert api.request("GET", "/core/v4/nothing").status == 404
    assert api.request("PUT", "/core/v4/users").status == 405


def test_request_log_records_what_was_sent(login, double):
    api = login("alice")
    double.control.clear_log()
    api.request("GET", "/core/v4/keys/all", query=[("Email", "a@b"), ("InternalOnly", "1")],
                headers={"x-extra": "1"})
    api.request("POST", "/auth/v4/refresh", {"RefreshToken": "x"}, headers={"x-qz-uid": api.uid})
    first, second = double.control.requests()
    assert (first["method"], first["path"], first["raw_path"]) == ("GET", "/core/v4/keys/all", "/api/core/v4/keys/all")
    assert first["query"] == [["Email", "a@b"], ["InternalOnly", "1"]]
    assert ["x-extra", "1"] in first["headers"] and first["status"] == 422
    assert second["json"] == {"RefreshToken": "x"} and second["body"] == '{"RefreshToken":"x"}'
    assert second["status"] == 400


@pytest.mark.parametrize("approve,expected", [
    ({"payload": '{"keyPassword":"x","extra":1}'}, b'{"keyPassword":"x","extra":1}'),
    ({"key_password": "chosen"}, b'{"keyPassword": "chosen"}'),
    ({"raw_payload": "AAAA"}, None),
])
def test_approval_chooses_the_payload(double, approve, expected):
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    _, answer, key = web_login(double, "alice", **approve)
    if expected is None:
        assert answer["Payload"] == approve["raw_payload"]
    else:
        data = base64.b64decode(answer["Payload"])
        assert AESGCM(key).decrypt(data[:16], data[16:], None) == expected


def test_session_lock_cycle(double, login):
    api = login()
    lock = "/kivo/v1/user/session/lock"

    def code(r):
        return r.status, r.json().get("Code")
    assert api.request("GET", lock + "/check").json()["LockInfo"] == {"Exists": False, "UnlockedSecs": None}
    assert code(api.request("POST", lock + "/force_lock")) == (422, 2501)
    assert code(api.request("POST", lock, {"LockCode": "1234", "UnlockedSecs": 29})) == (400, 2003)
    assert code(api.request("POST", lock, {"LockCode": "1234", "UnlockedSecs": 120})) == (200, 1000)
    assert code(api.request("POST", lock, {"LockCode": "1234", "UnlockedSecs": 120})) == (422, 2500)
    assert api.request("GET", lock + "/check").json()["LockInfo"] == {"Exists": True, "UnlockedSecs": 120}
    assert code(api.request("POST", lock + "/force_lock")) == (200, 1000)
    # Locked: the check and every other call answer 300008; the lock's own endpoints still work.
    assert code(api.request("GET", lock + "/check")) == (422, 300008)
    assert code(api.request("GET", "/core/v4/users")) == (422, 300008)
    assert code(api.request("POST", lock + "/unlock", {"LockCode": "4321"})) == (422, 2011)
    assert code(api.request("POST", lock + "/unlock", {"LockCode": "1234"})) == (200, 1000)
    assert api.request("GET", "/core/v4/users").status == 200
    assert code(api.request("DELETE", lock, {"LockCode": "1234"})) == (200, 1000)
    assert code(api.request("DELETE", lock, {"LockCode": "1234"})) == (422, 2501)


def test_session_lock_set_through_control(double, login):
    api = login()
    uid = api.uid
    double.control.set_session_lock(uid, code="c", secs=30)
    summary = [s for s in double.control.sessions() if s["uid"] == uid][0]
    assert summary["lock"] == {"code": "c", "secs": 30, "locked": False}
    double.control.set_session_lock(uid, code="c", secs=30, locked=True)
    assert api.request("GET", "/core/v4/users").json()["Code"] == 300008
    double.control.set_session_lock(uid)
    assert api.request("GET", "/core/v4/users").status == 200
