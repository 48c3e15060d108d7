"""The key hierarchy the double hands out opens with plain gpg, as the client must open it."""
import base64
import json
import subprocess
import warnings

import pytest

from conftest import web_login

with warnings.catch_warnings():
    # crypt(3) is an independent bcrypt; the module is deprecated, not the function.
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

BCRYPT_ALPHABET = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
STD_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def reference_key_passphrase(password, salt16):
    """bcrypt 2y, cost 10, through the C library's crypt(3); the passphrase is its last 31 characters."""
    salt22 = base64.b64encode(salt16).decode().rstrip("=").translate(str.maketrans(STD_ALPHABET, BCRYPT_ALPHABET))
    text = crypt.crypt(password, "$2y$10$" + salt22)
    assert text.startswith("$2y$10$") and len(text) == 60
    return text[29:]


def unlocks(gpg, passphrase):
    """Signs with the imported secret key: only works when the passphrase unlocks it."""
    r = gpg.run("--pinentry-mode", "loopback", "--passphrase", passphrase, "--sign", "-o", "-",
                input=b"probe")
    return r.returncode == 0


@pytest.mark.parametrize("user", ["alice", "bob"])
def test_user_keys_unlock_with_passphrase_derived_from_password_and_salt(double, login, gpg, user):
    api = login(user)
    keys = api.request("GET", "/core/v4/users").json()["User"]["Keys"]
    salts = {s["ID"]: s["KeySalt"] for s in api.request("GET", "/core/v4/keys/salts").json()["KeySalts"]}
    password = double.user(user)["password"]
    assert keys and all(k["Token"] is None and k["Signature"] is None for k in keys)
    assert [k["Primary"] for k in keys] == [1] + [0] * (len(keys) - 1)
    for k in keys:
        salt = base64.b64decode(salts[k["ID"]], validate=True)
        assert len(salt) == 16
        assert gpg.run("--import", input=k["PrivateKey"]).returncode == 0
        passphrase = reference_key_passphrase(password, salt)
        assert not unlocks(gpg, passphrase + "x")
        assert unlocks(gpg, passphrase)


@pytest.mark.parametrize("user", ["alice", "bob"])
def test_address_keys_open_through_tokens_encrypted_and_signed_by_the_user_key(double, login, gpg, user):
    api = login(user)
    user_key = api.request("GET", "/core/v4/users").json()["User"]["Keys"][0]
    salt = base64.b64decode(api.request("GET", "/core/v4/keys/salts").json()["KeySalts"][0]["KeySalt"])
    user_pass = reference_key_passphrase(double.user(user)["password"], salt)
    user_fpr = gpg.status(gpg.run("--import", input=user_key["PrivateKey"]), "IMPORT_OK")[0][-1]
    addresses = api.request("GET", "/addresses").json()["Addresses"]
    assert [a["Email"] for a in addresses] == [a["email"] for a in double.user(user)["addresses"]]
    for address in addresses:
        for k in address["Keys"]:
            r = gpg.run("--decrypt", input=k["Token"], passphrase=user_pass)
            assert r.returncode == 0, r.stderr
            token = r.stdout
            if k["Signature"] is None:
                # embedded: the token message carries the user key's signature
                assert gpg.status(r, "VALIDSIG")[0][-1] == user_fpr
            else:
                assert gpg.status(r, "VALIDSIG") == []
                with open(f"{gpg.home}/sig.asc", "w") as f:
                    f.write(k["Signature"])
                v = gpg.run("--verify", f"{gpg.home}/sig.asc", "-", input=token)
                assert gpg.status(v, "VALIDSIG")[0][-1] == user_fpr
            gpg.run("--import", input=k["PrivateKey"])
            assert unlocks_key(gpg, address["Email"], token.decode())


def unlocks_key(gpg, email, passphrase):
    r = gpg.run("--pinentry-mode", "loopback", "--passphrase", passphrase, "--local-user", f"<{email}>",
                "--sign", "-o", "-", input=b"probe")
    return r.returncode == 0


def test_web_login_payload_carries_the_user_key_passphrase(double):
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    api, answer, key = web_login(double, "alice")
    data = base64.b64decode(answer["Payload"], validate=True)
    plain = AESGCM(key).decrypt(data[:16], data[16:], None)
    payload = json.loads(plain)
    salt = base64.b64decode(api.request("GET", "/core/v4/keys/salts").json()["KeySalts"][0]["KeySalt"])
    assert payload == {"keyPassword": reference_key_passphrase(double.user("alice")["password"], salt)}


def test_token_key_message_opens_with_the_primary_user_key(double, login, gpg):
    api = login("alice")
    user_key = api.request("GET", "/core/v4/users").json()["User"]["Keys"][0]
    salt = base64.b64decode(api.request("GET", "/core/v4/keys/salts").json()["KeySalts"][0]["KeySalt"])
    fpr = gpg.status(gpg.run("--import", input=user_key["PrivateKey"]), "IMPORT_OK")[0][-1]
    token = double.user("alice")["tokens"][0]
    t = double.api()
    t.anonymous_session()
    s = t.request("POST", "/account/v4/personal-access-token/session",
                  {"Token": token["text"].split("::")[0]}).json()["Session"]
    record = t.use(s["SessionUID"], s["AccessToken"]).request(
        "GET", "/account/v4/personal-access-token/self").json()["PersonalAccessToken"]
    msg = base64.b64decode(record["PersonalAccessTokenKey"], validate=True)
    r = gpg.run("--decrypt", input=msg,
                passphrase=reference_key_passphrase(double.user("alice")["password"], salt))
    assert r.returncode == 0
    assert gpg.status(r, "VALIDSIG")[0][-1] == fpr
    key_text = token["text"].split("::")[1]
    assert r.stdout == base64.urlsafe_b64decode(key_text + "=" * (-len(key_text) % 4))
    assert len(r.stdout) == 32


def test_public_keys_by_email(double, login, gpg):
    api = login("alice")
    bob = double.user("bob")
    r = api.request("GET", "/core/v4/keys/all", query=[("Email", bob["addresses"][1]["email"]), ("InternalOnly", "0")])
    assert r.status == 200
    keys = r.json()["Address"]["Keys"]
    assert [k["Primary"] for k in keys] == [1]
    imported = gpg.status(gpg.run("--import", input=keys[0]["PublicKey"]), "IMPORT_OK")[0][-1]
    assert imported == bob["addresses"][1]["keys"][0]["fingerprint"]
    r = api.request("GET", "/core/v4/keys/all", query=[("Email", "nobody@kivo.test"), ("InternalOnly", "1")])
    assert (r.status, r.json()["Code"]) == (422, 33102)


def test_srp_modulus_is_a_cleartext_message_signed_by_the_test_key(double, login, gpg):
    import os
    keys_dir = os.path.join(os.path.dirname(os.path.dirname(__file__)), "keys")
    with open(os.path.join(keys_dir, "srp_modulus_public_key.asc")) as f:
        gpg.run("--import", input=f.read())
    info = login("bob").request("GET", "/kivo/v1/user/srp/info").json()["SRPData"]
    assert info["Modulus"].startswith("-----BEGIN PGP SIGNED MESSAGE-----")
    r = gpg.run("--decrypt", input=info["Modulus"])
    assert r.returncode == 0 and gpg.status(r, "VALIDSIG")
    modulus = base64.b64decode(r.stdout.strip(), validate=True)
    assert len(modulus) == 256
    n = int.from_bytes(modulus, "little")
    assert n % 8 == 3 and n.bit_length() == 2048
    for value in (n, (n - 1) // 2):
        out = subprocess.run(["openssl", "prime", str(value)], capture_output=True, text=True).stdout
        assert out.strip().endswith("is prime")
    # a changed signed text no longer verifies
    tampered = info["Modulus"].replace(r.stdout.decode().strip()[:8], "AAAAAAAA", 1)
    assert gpg.status(gpg.run("--decrypt", input=tampered), "VALIDSIG") == []
