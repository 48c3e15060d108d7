"""Scenario files: the accounts (and later their vaults and items) the double starts with.

A scenario is JSON:

    {
      "name": "basic",                 # also seeds every identifier, so they are stable
      "srp_salt_suffix": "ostrel",     # optional
      "users": [{
        "name": "alice", "email": "alice@kivo.test", "password": "...",
        "key_salt": "<base64 of 16 bytes>",         # optional; derived from the name otherwise
        "keys": [{"algo": "ed25519"}],              # user keys; the first is the primary one
        "addresses": [{"email": "...", "keys": [{"algo": "ed25519", "signature": "detached"}]}],
        "extra_password": "...",                    # optional: SRP-protected product scope
        "plan": {...}, "access": {...},             # optional overrides of the user-access record
        "organization": {"can_update": false, "vault_create_mode": 0,   # optional: the user's
                         "alias_create_mode": 0, "settings": {}},       # organization record
        "fork_key_password": "derived",             # what a web login hands over, see below
        "record_email": "...",                      # optional: the address the user record shows,
                                                    # when it differs from the keys' `email`
        "personal_access_tokens": [{"name": "ci", "agent": false, "expire_time": null,
                                    "token": "zrt_<64>", "key": "<base64url of 32 bytes>"}]
      }]
    }

Groups are a top-level list; each has an address whose keys gpg makes (and whose tokens open
with the first member's primary user key):

    "groups": [{"name": "team", "email": "team@kivo.test", "members": ["alice", "bob"],
                "keys": [{"algo": "ed25519"}], "description": ""}]

Vaults, folders, items and attachments are per-user lists (`"vaults"`, owner = that user); their
format is described at the top of `kivo_double/data.py`. Unknown keys are ignored here so that
older doubles keep reading newer scenario files.

Everything gpg has to make (locked keys, address-key tokens and their signatures, token-key
messages, the signed SRP modulus) is cached per scenario in a cache directory, because key
generation dominates the start-up time otherwise.
"""
import base64
import copy
import hashlib
import json
import os
import string

from . import crypto
from .pgp import Gpg

HERE = os.path.dirname(os.path.abspath(__file__))
KEYS_DIR = os.path.join(os.path.dirname(HERE), "keys")
SCENARIOS_DIR = os.path.join(os.path.dirname(HERE), "scenarios")

# Bump when the shape of the cached material changes.
MATERIAL_VERSION = 3

DEFAULT_SRP_SUFFIX = "ostrel"


def load_scenario(path_or_name):
    """A scenario file, or the scenario of that name under scenarios/ (a directory that happens to
    carry the name, such as the repository's bench/, is not a scenario)."""
    path = path_or_name
    if not os.path.isfile(path):
        path = os.path.join(SCENARIOS_DIR, path_or_name + ".json")
    with open(path) as f:
        return json.load(f)


def make_id(seed, label):
    """An opaque identifier: 88 characters of URL-safe base64 ending in "==", stable per seed."""
    return base64.urlsafe_b64encode(hashlib.sha512(f"{seed}\0{label}".encode()).digest()).decode()


def derived_bytes(seed, label, n):
    return hashlib.sha256(f"{seed}\0{label}".encode()).digest()[:n]


def token_text_part(seed, label):
    alphabet = string.ascii_lowercase + string.digits
    digest = hashlib.sha512(f"{seed}\0{label}".encode()).digest()
    return "zrt_" + "".join(alphabet[b % len(alphabet)] for b in digest)


def normalize(scenario):
    """Fills in every default so that the rest of the double reads one complete form."""
    sc = copy.deepcopy(scenario)
    seed = sc.setdefault("name", "scenario")
    sc.setdefault("srp_salt_suffix", DEFAULT_SRP_SUFFIX)
    for u in sc.setdefault("users", []):
        uname = u.setdefault("name", u.get("email", "user").split("@")[0])
        useed = f"{seed}/{uname}"
        u.setdefault("email", f"{uname}@kivo.test")
        u.setdefault("password", f"{uname}-password")
        u["id"] = u.get("id") or make_id(useed, "user")
        if "key_salt" not in u:
            u["key_salt"] = crypto.b64(derived_bytes(useed, "key_salt", 16))
        keys = u.setdefault("keys", [{}])
        for i, k in enumerate(keys):
            k.setdefault("algo", "ed25519")
            k["id"] = k.get("id") or make_id(useed, f"user_key/{i}")
            k.setdefault("key_salt", u["key_salt"])
            k.setdefault("primary", i == 0)
            k.setdefault("active", True)
        addrs = u.setdefault("addresses", [{"email": u["email"]}])
        for i, a in enumerate(addrs):
            a.setdefault("email", u["email"])
            a["id"] = a.get("id") or make_id(useed, f"address/{i}")
            for j, k in enumerate(a.setdefault("keys", [{}])):
                k.setdefault("algo", "ed25519")
                k.setdefault("signature", "detached")
                k["id"] = k.get("id") or make_id(useed, f"address/{i}/key/{j}")
                k.setdefault("primary", j == 0)
                k.setdefault("active", True)
        u.setdefault("extra_password", None)
        u.setdefault("fork_key_password", "derived")
        for i, t in enumerate(u.setdefault("personal_access_tokens", [])):
            t.setdefault("name", f"token-{i}")
            t["id"] = t.get("id") or make_id(useed, f"pat/{i}")
            t.setdefault("token", token_text_part(useed, f"pat/{i}/token"))
            t.setdefault("key", crypto.b64url_nopad(derived_bytes(useed, f"pat/{i}/key", 32)))
            t.setdefault("agent", False)
            t.setdefault("expire_time", None)
            t.setdefault("create_time", 1_700_000_000)
            t.setdefault("scopes", ["kivo"])
        u.setdefault("vaults", [])
    for i, g in enumerate(sc.setdefault("groups", [])):
        g.setdefault("name", f"group-{i}")
        g.setdefault("email", f"{g['name']}@kivo.test")
        g["id"] = g.get("id") or make_id(seed, f"group/{g['name']}")
        g["address_id"] = g.get("address_id") or make_id(seed, f"group/{g['name']}/address")
        g.setdefault("members", [])
        g.setdefault("description", "")
        for j, k in enumerate(g.setdefault("keys", [{}])):
            k.setdefault("algo", "ed25519")
            k["id"] = k.get("id") or make_id(seed, f"group/{g['name']}/key/{j}")
            k.setdefault("primary", j == 0)
            k.setdefault("active", True)
            k.setdefault("signature", "detached")
    return sc


def _pat_key_bytes(t):
    text = t["key"]
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def material_inputs(sc):
    """The part of a scenario that decides the gpg material; its hash names the cache entry."""
    users = []
    for u in sc["users"]:
        users.append({
            "email": u["email"], "password": u["password"],
            "keys": [[k["id"], k["algo"], k["key_salt"]] for k in u["keys"]],
            "addresses": [[a["email"], [[k["id"], k["algo"], k["signature"]] for k in a["keys"]]]
                          for a in u["addresses"]],
            "pats": [t["key"] for t in u["personal_access_tokens"]],
        })
    with open(os.path.join(KEYS_DIR, "srp_modulus.b64")) as f:
        modulus = f.read().strip()
    inputs = {"version": MATERIAL_VERSION, "users": users, "modulus": modulus}
    if sc.get("groups"):
        # only present when there are groups, so that older scenarios keep their cache entries
        inputs["groups"] = [[g["email"], _group_owner(sc, g)["email"],
                           [[k["id"], k["algo"]] for k in g["keys"]]] for g in sc["groups"]]
    return inputs


def _group_owner(sc, g):
    """The member whose primary user key opens the group address's key tokens."""
    names = g["members"] or [sc["users"][0]["name"]]
    return next(u for u in sc["users"] if u["name"] == names[0])


def build_material(sc):
    """Makes every key, token and signature of the scenario with gpg."""
    gpg = Gpg()
    try:
        out = {"users": []}
        primaries = {}
        for u in sc["users"]:
            mu = {"keys": [], "addresses": [], "pats": []}
            primary_fpr = primary_pass = None
            for k in u["keys"]:
                passphrase = crypto.key_passphrase(u["password"], crypto.unb64(k["key_salt"]))
                fpr, private = gpg.new_key(u["email"], passphrase, k["algo"])
                if primary_fpr is None:
                    primary_fpr, primary_pass = fpr, passphrase
                    primaries[u["name"]] = (fpr, passphrase)
                mu["keys"].append({
                    "fingerprint": fpr,
                    "private": private,
                    "public": gpg.export_public(fpr),
                    "passphrase": passphrase,
                })
            for a in u["addresses"]:
                ma = {"keys": []}
                for k in a["keys"]:
                    token = os.urandom(32).hex()
                    fpr, private = gpg.new_key(a["email"], token, k["algo"])
                    if k["signature"] == "detached":
                        token_msg = gpg.encrypt(token, [primary_fpr])
                        signature = gpg.detach_sign(token, primary_fpr, primary_pass)
                    else:
                        token_msg = gpg.encrypt(token, [primary_fpr], signer=primary_fpr,
                                                signer_passphrase=primary_pass)
                        signature = None
                    ma["keys"].append({
                        "fingerprint": fpr,
                        "private": private,
                        "public": gpg.export_public(fpr),
                        "token_plain": token,
                        "token": token_msg,
                        "signature": signature,
                    })
                mu["addresses"].append(ma)
            for t in u["personal_access_tokens"]:
                msg = gpg.encrypt(_pat_key_bytes(t), [primary_fpr], signer=primary_fpr,
                                  signer_passphrase=primary_pass, armor=False)
                mu["pats"].append({"key_message": crypto.b64(msg)})
            out["users"].append(mu)
        if sc.get("groups"):
            out["groups"] = []
            for g in sc["groups"]:
                owner_fpr, owner_pass = primaries[_group_owner(sc, g)["name"]]
                mg = {"keys": []}
                for k in g["keys"]:
                    token = os.urandom(32).hex()
                    fpr, private = gpg.new_key(g["email"], token, k["algo"])
                    mg["keys"].append({
                        "fingerprint": fpr,
                        "private": private,
                        "public": gpg.export_public(fpr),
                        "token_plain": token,
                        "token": gpg.encrypt(token, [owner_fpr]),
                        "signature": gpg.detach_sign(token, owner_fpr, owner_pass),
                    })
                out["groups"].append(mg)
        out["srp_modulus_signed"] = sign_modulus(gpg)
        return out
    finally:
        gpg.close()


def sign_modulus(gpg):
    with open(os.path.join(KEYS_DIR, "srp_modulus_signing_key.asc")) as f:
        fpr = gpg.import_keys(f.read())[0]
    with open(os.path.join(KEYS_DIR, "srp_modulus.b64")) as f:
        modulus_text = f.read().strip()
    return gpg.clearsign(modulus_text + "\n", fpr, None)


def material_digest(sc):
    return hashlib.sha256(json.dumps(material_inputs(sc), sort_keys=True).encode()).hexdigest()[:32]


def load_material(sc, cache_dir):
    digest = material_digest(sc)
    path = None
    if cache_dir:
        os.makedirs(cache_dir, exist_ok=True)
        path = os.path.join(cache_dir, f"material-{digest}.json")
        if os.path.exists(path):
            try:
                with open(path) as f:
                    return json.load(f)
            except (OSError, ValueError):
                pass  # a damaged entry is made again
    material = build_material(sc)
    if path:
        tmp = f"{path}.{os.getpid()}.tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(material, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    return material


class MessageCache:
    """OpenPGP messages the data side makes (share keys for their readers), cached on disk.

    A message is keyed by everything that decides it: recipient and signer fingerprints and the
    plaintext's hash. The file lives beside the key material of the scenario it belongs to.
    """

    def __init__(self, cache_dir, digest):
        self.path = os.path.join(cache_dir, f"messages-{digest}.json") if cache_dir else None
        self.entries = {}
        self.dirty = False
        if self.path and os.path.exists(self.path):
            try:
                with open(self.path) as f:
                    self.entries = json.load(f)
            except (OSError, ValueError):
                self.entries = {}

    @staticmethod
    def key(recipient, signer, plaintext):
        return f"{recipient}:{signer}:{hashlib.sha256(plaintext).hexdigest()}"

    def get(self, key):
        return self.entries.get(key)

    def put(self, key, value):
        self.entries[key] = value
        self.dirty = True

    def save(self):
        if not (self.path and self.dirty):
            return
        tmp = f"{self.path}.{os.getpid()}.tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(self.entries, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.path)
        self.dirty = False
