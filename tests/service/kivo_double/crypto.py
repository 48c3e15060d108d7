"""Symmetric crypto and password hashing of the double (AES-GCM and bcrypt from Debian's packages)."""
import base64
import os

import bcrypt
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

# Associated data of the symmetric blobs, one per kind of content.
LABELS = {
    "VaultContent": b"vaultcontent",
    "ItemKey": b"itemkey",
    "ItemContent": b"itemcontent",
    "LinkKey": b"linkkey",
    "FileKey": b"filekey",
    "FileData": b"filedata",
    "FileMetadata": b"v2;filemetadata.item.kivo.ostrel",
    "FolderKey": b"key.folder.kivo.ostrel",
    "FolderContent": b"content.folder.kivo.ostrel",
    "ShareKey": b"sharekey",
    "PersonalAccessTokenKey": b"ostrel.kivo.personal_access_token.key",
    "Payload": b"ostrel.kivo.payload",
    "None": b"",
}


def file_data_v2_label(index, count):
    return f"v2;{index};{count};filedata.item.kivo.ostrel".encode()


def _label(tag):
    if isinstance(tag, bytes):
        return tag
    return LABELS[tag]


def seal(key, plaintext, tag):
    """The symmetric blob: 12-byte nonce, AES-256-GCM ciphertext, 16-byte tag; label as associated data."""
    if len(key) != 32:
        raise ValueError("blob key must be 32 bytes")
    nonce = os.urandom(12)
    ad = _label(tag)
    return nonce + AESGCM(key).encrypt(nonce, plaintext, ad or None)


def open_blob(key, blob, tag):
    if len(key) != 32:
        raise ValueError("blob key must be 32 bytes")
    if len(blob) < 28:
        raise ValueError("blob shorter than nonce and tag")
    ad = _label(tag)
    return AESGCM(key).decrypt(blob[:12], blob[12:], ad or None)


def seal_fork_payload(fork_key, plaintext):
    """The fork payload: a 16-byte nonce, then AES-256-GCM ciphertext and tag, no associated data."""
    if len(fork_key) != 32:
        raise ValueError("fork key must be 32 bytes")
    nonce = os.urandom(16)
    return nonce + AESGCM(fork_key).encrypt(nonce, plaintext, None)


def open_fork_payload(fork_key, data):
    return AESGCM(fork_key).decrypt(data[:16], data[16:], None)


_STD = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
_BCRYPT = b"./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


def bcrypt_b64(raw16):
    """bcrypt's own base64 (its alphabet, no padding) of a 16-byte salt: 22 characters."""
    return base64.b64encode(raw16).rstrip(b"=").translate(bytes.maketrans(_STD, _BCRYPT))


def bcrypt_2y(password, salt16, cost=10):
    """The 60-character "$2y$" text of bcrypt over the password with a raw 16-byte salt."""
    if len(salt16) != 16:
        raise ValueError("bcrypt salt must be 16 bytes")
    pw = password.encode() if isinstance(password, str) else password
    setting = b"$2y$%02d$" % cost + bcrypt_b64(salt16)
    out = bcrypt.hashpw(pw, setting)
    if not out.startswith(b"$2y$"):
        out = b"$2y$" + out[4:]
    return out


def key_passphrase(password, key_salt16):
    """The passphrase a user key is locked with: the 31-character hash part of bcrypt 2y cost 10."""
    return bcrypt_2y(password, key_salt16)[29:].decode()


def b64(data):
    return base64.b64encode(data).decode()


def unb64(text):
    return base64.b64decode(text, validate=True)


def b64url_nopad(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
