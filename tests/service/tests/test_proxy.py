"""The CONNECT proxy terminates TLS for test hosts with the per-run CA and serves the API at "/"."""
import http.client
import ssl

import pytest

from conftest import web_login
from kivo_double.harness import start_double


@pytest.mark.parametrize("host", ["kivo-api.atlas.test", "kivo-api.dev.atlas.test", "account.atlas.test"])
def test_api_through_the_proxy(double, host):
    api = double.api(via="proxy", host=host)
    r = api.request("POST", "/auth/v4/sessions", auth=False)
    assert r.status == 200
    connect = double.control.requests(method="CONNECT")
    assert [(e["path"], e["status"]) for e in connect] == [(f"{host}:443", 200)]
    inner = double.control.requests(via="proxy")
    assert [(e["method"], e["raw_path"], e["host"]) for e in inner] == [("POST", "/auth/v4/sessions", host)]


def test_web_login_through_the_proxy(double):
    api, answer, _ = web_login(double, "alice", via="proxy")
    assert api.request("GET", "/core/v4/users").json()["User"]["Email"] == "alice@kivo.test"


def test_certificate_names_the_tunnelled_host(double):
    """The certificate inside the tunnel is issued by the test CA for exactly the host asked for."""
    ctx = ssl.create_default_context(cafile=double.ca_file)
    conn = http.client.HTTPSConnection("127.0.0.1", int(double.proxy_url.rsplit(":", 1)[1]), context=ctx)
    conn.set_tunnel("kivo-api.atlas.test", 443)
    conn.connect()
    cert = conn.sock.getpeercert()
    assert [v for _, v in cert["subjectAltName"]] == ["kivo-api.atlas.test"]
    assert dict(x[0] for x in cert["issuer"])["commonName"] == "Service double test CA"
    conn.close()


def test_direct_listener_refuses_clients_without_the_test_ca(double):
    ctx = ssl.create_default_context()
    port = int(double.api_url.rsplit(":", 1)[1])
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=10)
    with pytest.raises(ssl.SSLCertVerificationError):
        conn.request("POST", "/api/auth/v4/sessions")


def test_plain_requests_to_the_proxy_are_refused(double):
    port = int(double.proxy_url.rsplit(":", 1)[1])
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "http://example.invalid/")
    assert conn.getresponse().status == 403


def test_intercept_domain_limits_the_tunnels():
    with start_double("basic", extra_args=["--intercept-domain", "atlas.test"]) as d:
        assert d.api(via="proxy", host="kivo-api.atlas.test").request("POST", "/auth/v4/sessions",
                                                                       auth=False).status == 200
        with pytest.raises(OSError, match="403"):
            d.api(via="proxy", host="kivo-api.elsewhere.example").request("POST", "/auth/v4/sessions", auth=False)
