"""An SRP server written from the protocol, to check the client against.

Usage:
  srp_reference.py begin  VERSION USERNAME PASSWORD SALT_HEX N_HEX B_SECRET_HEX SUFFIX
      prints B (256 bytes little-endian, hex)
  srp_reference.py verify VERSION USERNAME PASSWORD SALT_HEX N_HEX B_SECRET_HEX SUFFIX A_HEX M1_HEX
      prints "ok" and M2 (hex) when M1 is the proof of the same password, else "bad"
  srp_reference.py x VERSION USERNAME PASSWORD SALT_HEX N_HEX SUFFIX
      prints x (hex)
All numbers are 256-byte little-endian hex strings.
"""
import base64
import hashlib
import sys

import bcrypt

BCRYPT_ALPHABET = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
STD_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def expand(data: bytes) -> bytes:
    return b"".join(hashlib.sha512(data + bytes([i])).digest() for i in range(4))


def le(n: int) -> bytes:
    return n.to_bytes(256, "little")


def num(b: bytes) -> int:
    return int.from_bytes(b, "little")


def bcrypt_salt_text(salt16: bytes) -> bytes:
    # bcrypt's base64 is the standard one with another alphabet and no padding.
    std = base64.b64encode(salt16).decode().rstrip("=")
    return std.translate(str.maketrans(STD_ALPHABET, BCRYPT_ALPHABET))[:22].encode()


def bcrypt_decode(text: str) -> bytes:
    std = text.translate(str.maketrans(BCRYPT_ALPHABET, STD_ALPHABET))
    return base64.b64decode(std + "=" * (-len(std) % 4))


def hash_password(version, username, password, salt, modulus, suffix):
    if version >= 3:
        text = bcrypt.hashpw(password, b"$2y$10$" + bcrypt_salt_text(salt + suffix))
        return expand(text + modulus)
    if version == 2:
        username = bytes(c for c in username if c not in b"-._").lower()
    if version == 0:
        password = base64.b64encode(hashlib.sha512(username.lower() + password).digest())
    md5 = hashlib.md5(username.lower()).hexdigest()
    salt16 = bcrypt_decode(md5)[:16]
    text = bcrypt.hashpw(password, b"$2y$10$" + bcrypt_salt_text(salt16))
    return expand(text + modulus)


def main(argv):
    cmd = argv[1]
    version = int(argv[2])
    username = argv[3].encode()
    password = argv[4].encode()
    salt = bytes.fromhex(argv[5])
    modulus = bytes.fromhex(argv[6])
    n = num(modulus)
    g = 2
    if cmd == "x":
        suffix = argv[7].encode()
        print(hash_password(version, username, password, salt, modulus, suffix).hex())
        return
    b = num(bytes.fromhex(argv[7]))
    suffix = argv[8].encode()
    x = num(hash_password(version, username, password, salt, modulus, suffix))
    k = num(expand(le(g) + modulus)) % n
    v = pow(g, x, n)
    big_b = (k * v + pow(g, b, n)) % n
    if cmd == "begin":
        print(le(big_b).hex())
        return
    big_a = num(bytes.fromhex(argv[9]))
    m1 = bytes.fromhex(argv[10])
    u = num(expand(le(big_a) + le(big_b))) % (n - 1)
    s = pow(big_a * pow(v, u, n), b, n)
    want_m1 = expand(le(big_a) + le(big_b) + le(s))
    if want_m1 != m1:
        print("bad")
        return
    print("ok", expand(le(big_a) + m1 + le(s)).hex())


if __name__ == "__main__":
    main(sys.argv)
