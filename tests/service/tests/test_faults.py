"""Every fault switch of the control interface does what it says."""
import http.client
import time

import pytest

USERS = "/core/v4/users"


def refresh_token(api, double):
    return next(s for s in double.control.sessions() if s["uid"] == api.uid)["refresh_token"]


def refresh(api, double, token=None):
    return api.request("POST", "/auth/v4/refresh", {
        "RefreshToken": token or refresh_token(api, double), "ResponseType": "token", "GrantType": "refresh_token",
        "RedirectURI": "https://kivo.test/"})


@pytest.mark.parametrize("action,status,code,header", [
    ({"status": 500}, 500, 500, None),
    ({"status": 503, "code": 2900, "error": "down"}, 503, 2900, None),
    ({"status": 401}, 401, 401, None),
    ({"status": 429, "retry_after": 3}, 429, 429, ("retry-after", "3")),
    ({"status": 404, "headers": {"x-why": "test"}}, 404, 404, ("x-why", "test")),
    ({"locked": True}, 422, 300008, None),
    ({"locked": True, "status": 403}, 403, 300008, None),
])
def test_status_faults_answer_once_then_the_endpoint_works_again(login, double, action, status, code, header):
    api = login("alice")
    double.control.add_fault(action, method="GET", path=USERS)
    r = api.request("GET", USERS)
    assert r.status == status
    body = r.json()
    assert body["Code"] == code and isinstance(body["Error"], str)
    if header:
        assert r.header(header[0]) == header[1]
    assert api.request("GET", USERS).status == 200
    entries = double.control.requests(path=USERS)
    assert [e["status"] for e in entries] == [status, 200]
    assert "fault" in entries[0] and "fault" not in entries[1]


@pytest.mark.parametrize("times,skip,expected", [
    (2, 0, [500, 500, 200, 200]),
    (1, 2, [200, 200, 500, 200]),
    (None, 1, [200, 500, 500, 500]),
])
def test_times_and_skip(login, double, times, skip, expected):
    api = login("alice")
    double.control.add_fault({"status": 500}, path=USERS, times=times, skip=skip)
    assert [api.request("GET", USERS).status for _ in expected] == expected


@pytest.mark.parametrize("match,hit", [
    ({"method": "POST", "path": USERS}, False),
    ({"method": "GET", "path": "/addresses"}, False),
    ({"path_re": "/core/v4/.*"}, True),
    ({"path": USERS, "via": "proxy"}, False),
    ({"path": USERS, "via": "direct"}, True),
])
def test_matching(login, double, match, hit):
    api = login("alice")
    double.control.add_fault({"status": 500}, **match)
    assert api.request("GET", USERS).status == (500 if hit else 200)


def test_delay_holds_the_answer(login, double):
    api = login("alice")
    double.control.add_fault({"delay": 1.5}, path=USERS)
    start = time.monotonic()
    r = api.request("GET", USERS)
    assert r.status == 200 and time.monotonic() - start >= 1.5
    start = time.monotonic()
    api.request("GET", USERS)
    took = time.monotonic() - start
    # The fault held the first answer only: a second hold would take its 1.5 s again.
    assert ["fault" in e for e in double.control.requests(path=USERS)] == [True, False]
    assert took < 1.5


def test_delay_combines_with_a_status(login, double):
    api = login("alice")
    double.control.add_fault({"delay": 1, "status": 502}, path=USERS)
    start = time.monotonic()
    assert api.request("GET", USERS).status == 502
    assert time.monotonic() - start >= 1


def test_cut_drops_the_connection_without_an_answer(login, double):
    api = login("alice")
    double.control.add_fault({"cut": True}, path=USERS)
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError, http.client.IncompleteRead)):
        api.request("GET", USERS)
    assert api.request("GET", USERS).status == 200
    assert double.control.requests(path=USERS)[0]["status"] is None


def test_invalidated_session_gets_401_and_its_refresh_422(login, double):
    api = login("alice")
    token = refresh_token(api, double)
    double.control.add_fault({"invalidate_session": True}, path=USERS)
    assert api.request("GET", USERS).status == 401
    assert refresh(api, double, token).status == 422


def test_invalidating_all_sessions_of_the_user(login, double):
    first, second = login("alice"), login("alice")
    bob = login("bob")
    double.control.add_fault({"invalidate_session": "user"}, path=USERS)
    assert first.request("GET", USERS).status == 401
    assert second.request("GET", USERS).status == 401
    assert bob.request("GET", USERS).status == 200


def test_control_invalidate_and_expire(login, double):
    api = login("alice")
    assert double.control.expire_access(api.uid) == [api.uid]
    assert api.request("GET", USERS).status == 401
    new = refresh(api, double).json()
    api.use(new["UID"], new["AccessToken"])
    assert api.request("GET", USERS).status == 200
    assert double.control.invalidate_sessions(uid=api.uid) == [api.uid]
    assert api.request("GET", USERS).status == 401


def test_faults_listed_and_removed(double):
    rule = double.control.add_fault({"status": 500}, path=USERS, times=None)
    assert [f["id"] for f in double.control.faults()] == [rule["id"]]
    double.control.call("DELETE", f"/faults/{rule['id']}")
    assert double.control.faults() == []


def test_session_cookie_setting(login, double):
    api = login("alice")
    assert api.request("GET", USERS).header("set-cookie") is None
    double.control.settings(session_cookie=True)
    cookie = api.request("GET", USERS).header("set-cookie")
    assert cookie.startswith("Session-Id=")
    assert api.request("GET", USERS, headers={"cookie": cookie.split(";")[0]}).header("set-cookie") is None
