"""Independent openers for the data side's tests: gpg for OpenPGP, python3-cryptography for the
AES-GCM blobs, protoc for the protobuf contents. Nothing here uses the double's own code."""
import base64
import os
import subprocess

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from test_keys import reference_key_passphrase

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
ITEM_PROTO_DIR = os.path.join(REPO, "ostrel-kivo-types", "src", "protos", "item")

# The associated data of each kind of blob, written out here rather than taken from the double.
VAULT_CONTENT = b"vaultcontent"
ITEM_KEY = b"itemkey"
ITEM_CONTENT = b"itemcontent"
FOLDER_KEY = b"key.folder.kivo.ostrel"
FOLDER_CONTENT = b"content.folder.kivo.ostrel"
FILE_KEY = b"filekey"
FILE_DATA = b"filedata"
FILE_METADATA_V2 = b"v2;filemetadata.item.kivo.ostrel"
SHARE_KEY = b"sharekey"


def chunk_label_v2(index, count):
    return f"v2;{index};{count};filedata.item.kivo.ostrel".encode()


def unb64(text):
    return base64.b64decode(text, validate=True)


def open_blob(key, text_or_bytes, label):
    data = unb64(text_or_bytes) if isinstance(text_or_bytes, str) else text_or_bytes
    assert len(data) >= 28
    return AESGCM(key).decrypt(data[:12], data[12:], label)


def seal_blob(key, plaintext, label):
    nonce = os.urandom(12)
    return base64.b64encode(nonce + AESGCM(key).encrypt(nonce, plaintext, label)).decode()


def protoc_raw(data):
    """protoc's field-number view of a message, for contents whose layout the test checks."""
    r = subprocess.run(["protoc", "--decode_raw"], input=data, capture_output=True)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode()


def protoc_item(data):
    """protoc's text form of an `Item`, read with the project's own .proto file."""
    r = subprocess.run(["protoc", "--decode=ostrel_kivo_item_v1.Item", f"--proto_path={ITEM_PROTO_DIR}",
                        "item_v1.proto"], input=data, capture_output=True)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode()


def protoc_encode_item(text):
    r = subprocess.run(["protoc", "--encode=ostrel_kivo_item_v1.Item", f"--proto_path={ITEM_PROTO_DIR}",
                        "item_v1.proto"], input=text.encode(), capture_output=True)
    assert r.returncode == 0, r.stderr
    return r.stdout


class Account:
    """A user's keys unlocked in the test's own gpg home, from what the API hands out."""

    def __init__(self, double, gpg, api, user):
        self.gpg = gpg
        self.api = api
        u = api.request("GET", "/core/v4/users").json()["User"]
        salts = {s["ID"]: s["KeySalt"] for s in api.request("GET", "/core/v4/keys/salts").json()["KeySalts"]}
        password = double.user(user)["password"]
        self.user_keys = []   # (fingerprint, passphrase), primary first
        for k in u["Keys"]:
            passphrase = reference_key_passphrase(password, unb64(salts[k["ID"]]))
            fpr = gpg.status(gpg.run("--import", input=k["PrivateKey"]), "IMPORT_OK")[0][-1]
            self.user_keys.append((fpr, passphrase))
        self.addresses = {}   # address id -> (email, fingerprint, token)
        for a in api.request("GET", "/addresses").json()["Addresses"]:
            k = a["Keys"][0]
            r = gpg.run("--decrypt", input=k["Token"], passphrase=self.user_keys[0][1])
            assert r.returncode == 0, r.stderr
            fpr = gpg.status(gpg.run("--import", input=k["PrivateKey"]), "IMPORT_OK")[0][-1]
            self.addresses[a["ID"]] = (a["Email"], fpr, r.stdout.decode())

    @property
    def primary(self):
        return self.user_keys[0][0]

    def decrypt(self, message, passphrase):
        """(plaintext, signer primary fingerprint or None, notation names) of a binary message."""
        r = self.gpg.run("--decrypt", input=message, passphrase=passphrase)
        assert r.returncode == 0, r.stderr
        signers = [s[-1] for s in self.gpg.status(r, "VALIDSIG")]
        notations = self.gpg.status(r, "NOTATION_NAME")
        return r.stdout, (signers[0] if signers else None), notations
