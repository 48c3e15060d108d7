"""The extra-password SRP server agrees with a client computation written here from the protocol."""
import base64
import hashlib
import secrets
import warnings

import pytest

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

SUFFIX = b"ostrel"
BCRYPT_ALPHABET = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
STD_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def le(n):
    return n.to_bytes(256, "little")


def expand(data):
    return b"".join(hashlib.sha512(data + bytes([i])).digest() for i in range(4))


def h(*values):
    return int.from_bytes(expand(b"".join(le(v) if isinstance(v, int) else v for v in values)), "little")


def modulus_from(signed, gpg_home_run):
    r = gpg_home_run("--decrypt", input=signed)
    return base64.b64decode(r.stdout.strip())


def reference_client(password, info, modulus_bytes):
    """Client ephemeral, client proof and the server proof the client expects."""
    N = int.from_bytes(modulus_bytes, "little")
    g = 2
    salt = base64.b64decode(info["SrpSalt"])
    assert len(salt) == 10
    salt22 = base64.b64encode(salt + SUFFIX).decode().rstrip("=").translate(
        str.maketrans(STD_ALPHABET, BCRYPT_ALPHABET))
    hashed = crypt.crypt(password, "$2y$10$" + salt22).encode()
    x = int.from_bytes(expand(hashed + modulus_bytes), "little")
    B = int.from_bytes(base64.b64decode(info["ServerEphemeral"]), "little")
    assert 0 < B < N
    k = h(g, N) % N
    a = secrets.randbelow(N - 3) + 2
    A = pow(g, a, N)
    u = h(A, B) % (N - 1)
    S = pow((B - k * pow(g, x, N)) % N, (a + u * x) % (N - 1), N)
    m1 = h(A, B, S)
    m2 = h(A, m1, S)
    return le(A), le(m1), le(m2)


def proof_body(a, m1, sid):
    return {"ClientEphemeral": base64.b64encode(a).decode(), "ClientProof": base64.b64encode(m1).decode(),
            "SrpSessionID": sid}


def srp_round(api, gpg, password):
    info = api.request("GET", "/kivo/v1/user/srp/info").json()["SRPData"]
    assert info["Version"] == 4
    modulus = modulus_from(info["Modulus"], gpg.run)
    a, m1, m2 = reference_client(password, info, modulus)
    return api.request("POST", "/kivo/v1/user/srp/auth", proof_body(a, m1, info["SrpSessionID"])), m2, info


@pytest.mark.parametrize("password,status", [
    ("bob extra secret", 200),
    ("bob extra secreT", 400),
    ("", 400),
    ("bob password", 400),
])
def test_proof_is_accepted_only_for_the_extra_password(login, gpg, password, status):
    api = login("bob")
    r, m2, _ = srp_round(api, gpg, password)
    assert r.status == status
    if status == 200:
        assert base64.b64decode(r.json()["ServerProof"]) == m2
    else:
        assert r.json()["Code"] != 1000


def test_accepted_proof_grants_the_product_scope_to_the_refreshed_tokens(double, gpg):
    from conftest import web_login
    api, answer, _ = web_login(double, "bob")
    assert "kivo" not in answer["Scopes"]
    assert api.request("GET", "/kivo/v1/user/access").status == 403
    r, _, _ = srp_round(api, gpg, "bob extra secret")
    assert r.status == 200
    refreshed = api.request("POST", "/auth/v4/refresh", {
        "RefreshToken": answer["RefreshToken"], "ResponseType": "token", "GrantType": "refresh_token",
        "RedirectURI": "https://kivo.test/"}).json()
    assert "kivo" in refreshed["Scopes"]
    api.use(refreshed["UID"], refreshed["AccessToken"])
    assert api.request("GET", "/kivo/v1/user/access").status == 200
    assert api.request("GET", "/tests/ping").status == 200


def test_an_exchange_takes_one_proof(login, gpg):
    api = login("bob")
    r, _, info = srp_round(api, gpg, "bob extra secreT")
    assert r.status == 400
    modulus = modulus_from(info["Modulus"], gpg.run)
    a, m1, _ = reference_client("bob extra secret", info, modulus)
    again = api.request("POST", "/kivo/v1/user/srp/auth", proof_body(a, m1, info["SrpSessionID"]))
    assert again.status == 422


@pytest.mark.parametrize("ephemeral", ["zero", "modulus", "short"])
def test_degenerate_client_ephemerals_are_refused(login, gpg, ephemeral):
    api = login("bob")
    info = api.request("GET", "/kivo/v1/user/srp/info").json()["SRPData"]
    modulus = modulus_from(info["Modulus"], gpg.run)
    a = {"zero": bytes(256), "modulus": modulus, "short": b"\x01" * 255}[ephemeral]
    r = api.request("POST", "/kivo/v1/user/srp/auth", proof_body(a, bytes(256), info["SrpSessionID"]))
    assert r.status == 400


def test_srp_needs_a_user_with_an_extra_password(login):
    r = login("alice").request("GET", "/kivo/v1/user/srp/info")
    assert r.status == 422


def test_each_info_request_gives_fresh_parameters(login):
    api = login("bob")
    first = api.request("GET", "/kivo/v1/user/srp/info").json()["SRPData"]
    second = api.request("GET", "/kivo/v1/user/srp/info").json()["SRPData"]
    assert first["SrpSessionID"] != second["SrpSessionID"]
    assert first["ServerEphemeral"] != second["ServerEphemeral"]
    assert first["SrpSalt"] == second["SrpSalt"]
    assert len(base64.b64decode(first["ServerEphemeral"])) == 256
