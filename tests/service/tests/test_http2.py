"""HTTP/2 beside HTTP/1.1: ALPN per protocol mode, streams answered side by side, flow control
both ways, the faults on both protocols, and the in-flight count per route."""
import base64
import http.client
import socket
import ssl
import time
from urllib.parse import urlsplit

import pytest

from kivo_double.harness import start_double

PING = "/tests/ping"
USERS = "/core/v4/users"


def session(double):
    api, _ = double.api().anonymous_session()
    return api


def alpn_of(double, offer):
    """What the double's API chooses by ALPN for a client offering `offer` (None: nothing), and
    whether it then answers an HTTP/1.1 request on that connection."""
    ctx = ssl.create_default_context(cafile=double.ca_file)
    ctx.set_alpn_protocols(offer)
    u = urlsplit(double.api_url)
    with socket.create_connection((u.hostname, u.port), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname=u.hostname) as tls:
            chosen = tls.selected_alpn_protocol()
            if chosen == "h2":
                return chosen, False
            tls.sendall(b"GET /api/tests/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            try:
                return chosen, tls.recv(100).startswith(b"HTTP/1.1 401")
            except (ssl.SSLError, OSError):
                return chosen, False


@pytest.mark.parametrize("mode,chosen", [
    (None, {"h2": ("h2", False), "both": ("h2", False), "http/1.1": ("http/1.1", True)}),
    ("http/1.1", {"h2": (None, True), "both": ("http/1.1", True), "http/1.1": ("http/1.1", True)}),
    ("h2", {"h2": ("h2", False), "both": ("h2", False), "http/1.1": (None, False)}),
])
def test_the_protocol_mode_decides_what_alpn_offers(mode, chosen):
    offers = {"h2": ["h2"], "both": ["h2", "http/1.1"], "http/1.1": ["http/1.1"]}
    with start_double("basic", protocols=mode) as d:
        assert {name: alpn_of(d, offer) for name, offer in offers.items()} == chosen
        assert d.control.world()["protocols"] == {None: ["h2", "http/1.1"], "http/1.1": ["http/1.1"],
                                                  "h2": ["h2"]}[mode]


def test_the_scenario_sets_the_protocol_mode(monkeypatch):
    # The run's own protocol setting would override the scenario's.
    monkeypatch.delenv("KIVO_DOUBLE_PROTOCOLS", raising=False)
    with start_double({"name": "basic", "protocols": "http/1.1",
                       "users": [{"name": "alice"}]}, protocols=None) as d:
        assert d.control.world()["protocols"] == ["http/1.1"]
        assert alpn_of(d, ["h2", "http/1.1"]) == ("http/1.1", True)


@pytest.mark.parametrize("via", ["direct", "proxy"])
def test_slow_answers_do_not_hold_up_the_others_on_one_connection(double, via):
    api = session(double)
    c = double.h2(via=via).use(api.uid, api.access_token)
    assert c.alpn == "h2"
    double.control.add_fault({"delay": 1.5}, method="POST", path="/auth/v4/sessions", times=5)
    double.control.clear_inflight()
    started = time.time()
    answers, order = c.requests([("POST", "/auth/v4/sessions", None)] * 5 + [("GET", USERS, None)])
    took = time.time() - started
    c.close()
    assert [a.status for a in answers] == [200] * 5 + [401]
    assert order[0] == 5, "the quick answer comes first"
    assert took < 3, f"5 answers of 1.5 s each took {took:.1f} s: they were served one by one"
    assert double.control.inflight("POST /auth/v4/sessions")["max"] == 5
    entries = double.control.requests(method="POST", path="/auth/v4/sessions")
    assert {(e["protocol"], e["via"]) for e in entries if "fault" in e} == {("h2", via)}


def test_the_in_flight_count_names_the_route_and_counts_one_connection_after_another(double):
    api = session(double)
    double.control.clear_inflight()
    for _ in range(3):
        api.request("GET", "/kivo/v1/share/some-share/key")
    assert double.control.inflight("GET /kivo/v1/share/{share}/key") == {"now": 0, "max": 1, "count": 3}
    double.control.clear_inflight()
    assert double.control.inflight() == {}


def test_a_10_mib_body_goes_both_ways_within_the_flow_control_windows(double):
    big = bytes(range(256)) * (10 * 4096)
    text = "k" * (10 * 1024 * 1024)
    double.control.add_fault({"status": 200, "raw_body": text}, method="GET", path="/tests/big")
    # A client window of 16 KiB: the double must wait for every window update.
    c = double.h2(window=16384)
    answers, _ = c.requests([("POST", "/tests/upload", big), ("GET", "/tests/big", None)])
    c.close()
    assert answers[0].status == 404
    assert answers[1].status == 200 and answers[1].body == text.encode()
    upload = double.control.requests(method="POST", path="/tests/upload")[0]
    assert upload["protocol"] == "h2" and base64.b64decode(upload["body_b64"]) == big


@pytest.mark.parametrize("protocol", ["h2", "http/1.1"])
@pytest.mark.parametrize("action,expected", [
    ({"status": 503, "code": 2900, "error": "down"}, (503, {"Code": 2900, "Error": "down"})),
    ({"delay": 0.3}, (401, {"Code": 401, "Error": "Invalid access token"})),
    ({"cut": True}, None),
    ({"status": 200, "raw_body": "x" * 5000, "truncate": 1000}, None),
])
def test_faults_work_alike_on_both_protocols(double, protocol, action, expected):
    double.control.add_fault(action, method="GET", path=USERS)
    if protocol == "h2":
        c = double.h2()
        r = c.request("GET", USERS)
        c.close()
    else:
        try:
            r = double.api().request("GET", USERS, auth=False)
        except (http.client.HTTPException, ConnectionError):
            r = None
    assert (None if r is None else (r.status, r.json())) == expected
    entry = double.control.requests(path=USERS)[-1]
    assert entry["protocol"] == protocol and "fault" in entry


@pytest.mark.parametrize("protocol", ["h2", "http/1.1"])
@pytest.mark.parametrize("action", [{"apply": True, "status": 502}, {"apply": True, "cut": True}])
def test_apply_then_fail_changes_the_world_before_the_bad_answer(login, double, protocol, action):
    api = login("alice")
    assert api.request("GET", USERS).status == 200
    double.control.add_fault(action, method="DELETE", path="/auth/v4")
    if protocol == "h2":
        c = double.h2().use(api.uid, api.access_token)
        r = c.request("DELETE", "/auth/v4")
        c.close()
        status = None if r is None else r.status
    else:
        try:
            status = api.request("DELETE", "/auth/v4").status
        except (http.client.HTTPException, ConnectionError):
            status = None
    assert status == action.get("status")
    assert api.request("GET", USERS).status == 401, "the logout was applied"
    entry = double.control.requests(method="DELETE", path="/auth/v4")[-1]
    assert entry["applied"] and entry["applied_status"] == 200 and entry["status"] == action.get("status")
