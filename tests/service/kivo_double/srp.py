"""The server side of the extra-password SRP exchange (SRP-6a over a 2048-bit safe-prime group).

Numbers travel as 256 bytes, least significant byte first. The hash H is SHA-512 expanded to 256
bytes: SHA-512(data || 0) || SHA-512(data || 1) || SHA-512(data || 2) || SHA-512(data || 3),
applied to the concatenated 256-byte forms of its arguments. The password hash x is H over the
bcrypt text of the password (cost 10, the 10-byte salt followed by a 6-byte suffix) followed by
the modulus bytes.
"""
import hashlib
import hmac
import os
import secrets

from .crypto import bcrypt_2y

WIDTH = 256
GENERATOR = 2


def to_bytes(n):
    return n.to_bytes(WIDTH, "little")


def from_bytes(b):
    return int.from_bytes(b, "little")


def expand_hash(data):
    return b"".join(hashlib.sha512(data + bytes([i])).digest() for i in range(4))


def H(*numbers_or_bytes):
    parts = [to_bytes(v) if isinstance(v, int) else v for v in numbers_or_bytes]
    return from_bytes(expand_hash(b"".join(parts)))


def password_hash(password, salt10, modulus_bytes, suffix):
    """x for protocol versions 3 and 4."""
    if len(salt10) != 10:
        raise ValueError("SRP salt must be 10 bytes")
    if len(suffix) != 6:
        raise ValueError("SRP salt suffix must be 6 bytes")
    text = bcrypt_2y(password, salt10 + suffix)
    return from_bytes(expand_hash(text + modulus_bytes))


def make_verifier(password, salt10, modulus, suffix):
    x = password_hash(password, salt10, to_bytes(modulus), suffix)
    return pow(GENERATOR, x, modulus)


class ServerExchange:
    """One exchange: the server ephemeral B, then the check of the client's A and proof M1."""

    def __init__(self, modulus, verifier, secret=None):
        self.N = modulus
        self.v = verifier
        self.k = H(GENERATOR, modulus) % modulus
        while True:
            self.b = secret if secret is not None else secrets.randbelow(modulus - 2) + 2
            self.B = (self.k * self.v + pow(GENERATOR, self.b, modulus)) % modulus
            if self.B != 0:
                break
            secret = None

    @property
    def server_ephemeral(self):
        return to_bytes(self.B)

    def verify(self, client_ephemeral, client_proof):
        """Returns the server proof M2 when the client's proof is right, else None."""
        if len(client_ephemeral) != WIDTH or len(client_proof) != WIDTH:
            return None
        A = from_bytes(client_ephemeral)
        if A % self.N == 0:
            return None
        u = H(A, self.B) % (self.N - 1)
        if u == 0:
            return None
        S = pow(A * pow(self.v, u, self.N) % self.N, self.b, self.N)
        expected = to_bytes(H(A, self.B, S))
        if not hmac.compare_digest(expected, client_proof):
            return None
        return to_bytes(H(A, expected, S))


def new_salt():
    return os.urandom(10)
