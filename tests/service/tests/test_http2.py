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
    assert double.control.inflight("POST /auth/v4/sessions")["max"] == 5
    # Served one by one, they would take 7.5 s.
    assert took < 5, f"5 answers of 1.5 s each took {took:.1f} s: they were served one by one"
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


@pytest.mark.parametrize("when,last,expected", [
    # GOAWAY in place of the answer of stream 3: stream 1 runs to its end, 3 and 5 get nothing.
    ("before", None, [401, None, None]),
    # GOAWAY right after the answer of stream 3, naming stream 3: stream 5 gets nothing.
    ("after", 3, [401, 401, None]),
    # The same naming every stream received: all run to their end.
    ("after", None, [401, 401, 401]),
])
def test_goaway_lets_the_streams_up_to_the_last_finish_and_then_closes(double, when, last, expected):
    # Streams 1 and 5 wait, so that the GOAWAY of stream 3 comes before their answers.
    double.control.add_fault({"delay": 0.5}, method="GET", path=USERS, times=2)
    action = {"goaway": when} if last is None else {"goaway": when, "last_stream_id": last}
    double.control.add_fault(action, method="GET", path=PING)
    c = double.h2()
    answers, _ = c.requests([("GET", USERS, None), ("GET", PING, None), ("GET", USERS, None)])
    assert [None if a is None else a.status for a in answers] == expected
    assert c.goaway == (1 if when == "before" else last if last is not None else 5)
    # The double closed the connection once the streams it serves were done.
    assert c.sock.recv(100) == b""
    c.close()
    entry = double.control.requests(path=PING)[-1]
    assert ("goaway" in entry) == (when == "before") and entry["status"] == (None if when == "before" else 401)


@pytest.mark.parametrize("protocol", ["h2", "http/1.1"])
@pytest.mark.parametrize("action,applied,code", [
    ({"reset": "REFUSED_STREAM"}, False, 7),
    ({"reset": 2, "apply": True}, True, 2),
])
def test_a_reset_stream_is_served_only_when_applied(login, double, protocol, action, applied, code):
    api = login("alice")
    double.control.add_fault(action, method="DELETE", path="/auth/v4")
    if protocol == "h2":
        c = double.h2().use(api.uid, api.access_token)
        answers, _ = c.requests([("DELETE", "/auth/v4", None)])
        c.close()
        assert answers == [None] and c.resets == {0: code}
    else:
        # HTTP/1.1 has no stream to reset: the connection is cut.
        with pytest.raises((http.client.HTTPException, ConnectionError)):
            api.request("DELETE", "/auth/v4")
    assert api.request("GET", USERS).status == (401 if applied else 200)
    entry = double.control.requests(method="DELETE", path="/auth/v4")[-1]
    assert entry["reset"] == code and entry["status"] is None and entry.get("applied", False) == applied


def read_h1_head_and_some_body(double, path, amount):
    """The head of an HTTP/1.1 answer and the first `amount` bytes of its body (chunk framing and
    all), read by hand so that a body without end is no problem."""
    ctx = ssl.create_default_context(cafile=double.ca_file)
    ctx.set_alpn_protocols(["http/1.1"])
    u = urlsplit(double.api_url)
    with socket.create_connection((u.hostname, u.port), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname=u.hostname) as tls:
            tls.sendall(f"GET /api{path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            data = b""
            while b"\r\n\r\n" not in data or len(data.split(b"\r\n\r\n", 1)[1]) < amount:
                more = tls.recv(65536)
                assert more, "the body ended early"
                data += more
    head, body = data.split(b"\r\n\r\n", 1)
    return head.decode().lower() + "\r\n", body


@pytest.mark.parametrize("protocol", ["h2", "http/1.1"])
@pytest.mark.parametrize("action,header", [
    ({"endless": True}, None),
    ({"content_length": 1 << 30}, ("content-length", str(1 << 30))),
])
def test_an_over_long_body_keeps_coming(double, protocol, action, header):
    double.control.add_fault(dict(action, status=200), method="GET", path=PING)
    amount = 4 * 1024 * 1024
    if protocol == "h2":
        c = double.h2()
        answers, _ = c.requests([("GET", PING, None)], body_limit=amount)
        c.close()
        assert answers[0].status == 200 and len(answers[0].body) > amount
        assert set(answers[0].body) == {0}
        assert answers[0].header(header[0]) == header[1] if header else answers[0].header("content-length") is None
    else:
        head, body = read_h1_head_and_some_body(double, PING, amount)
        assert head.startswith("http/1.1 200")
        if header:
            assert f"\r\n{header[0]}: {header[1]}\r\n" in head and set(body) == {0}
        else:
            assert "\r\ntransfer-encoding: chunked\r\n" in head and "content-length" not in head
            assert body.startswith(b"10000\r\n" + bytes(0x10000) + b"\r\n")
