"""The double's in-memory state: accounts from the scenario, sessions, forks, SRP exchanges,
fault rules and the request log."""
import base64
import copy
import os
import re
import secrets
import threading
import time

from . import crypto, protobufs, srp
from .data import DataStore
from .downloads import Downloads
from .pgp import Gpg
from .scenario import KEYS_DIR, load_material, material_digest, normalize

USER_SCOPES = ["full", "self", "user", "loggedin", "kivo"]
ANON_SCOPES = ["unauth"]
PRODUCT_SCOPE = "kivo"

DEFAULT_PLAN = {
    "Type": "free", "InternalName": "free", "DisplayName": "Free", "ManageSubscription": False,
    "SubscriptionEnd": None, "SubscriptionRenewal": False, "SubscriptionCoupon": None,
    "SubscriptionOffer": None, "HideUpgrade": False, "TrialEnd": None, "VaultLimit": 2,
    "AliasLimit": 10, "TotpLimit": 3, "ManageAlias": False, "StorageAllowed": False,
    "StorageMaxFileSize": 0, "StorageUsed": 0, "StorageQuota": 0,
}


def new_token():
    return secrets.token_hex(20)


class Session:
    def __init__(self, kind, user, scopes, token=None):
        self.uid = secrets.token_hex(20)
        self.kind = kind            # "anonymous", "user" or "token"
        self.user = user            # User or None
        self.token = token          # PersonalAccessToken for token sessions
        self.scopes = list(scopes)
        self.access_token = new_token()
        self.refresh_token = new_token()
        self.spent_refresh_tokens = set()
        self.created = time.time()
        # The session lock: a code, the idle seconds after which it locks, and whether it is locked.
        self.lock_code = None
        self.lock_secs = None
        self.locked = False
        self.last_activity = time.time()

    @property
    def user_id(self):
        return self.user.id if self.user else None

    def rotate(self):
        self.spent_refresh_tokens.add(self.refresh_token)
        self.access_token = new_token()
        self.refresh_token = new_token()

    def credentials(self):
        return {"Code": 1000, "UID": self.uid, "UserID": self.user_id,
                "AccessToken": self.access_token, "RefreshToken": self.refresh_token,
                "TokenType": "Bearer", "Scopes": list(self.scopes)}

    def summary(self):
        return {"uid": self.uid, "kind": self.kind, "user": self.user.name if self.user else None,
                "scopes": list(self.scopes), "access_token": self.access_token,
                "refresh_token": self.refresh_token,
                "token": self.token.name if self.token else None,
                "lock": None if self.lock_code is None else {"code": self.lock_code, "secs": self.lock_secs,
                                                             "locked": self.is_locked()}}

    def is_locked(self):
        """Locked on request, or once the lock's idle seconds have passed without a call."""
        if self.lock_code is not None and not self.locked and self.lock_secs is not None:
            if time.time() - self.last_activity > self.lock_secs:
                self.locked = True
        return self.locked


class PersonalAccessToken:
    def __init__(self, scenario, material):
        self.id = scenario["id"]
        self.name = scenario["name"]
        self.token = scenario["token"]
        self.key_text = scenario["key"]
        self.agent = scenario["agent"]
        self.expire_time = scenario["expire_time"]
        self.create_time = scenario["create_time"]
        self.scopes = scenario["scopes"]
        self.key_message = material["key_message"]
        self.revoked = False

    @property
    def full_text(self):
        return f"{self.token}::{self.key_text}"

    def expired(self, now=None):
        return self.expire_time is not None and (now or time.time()) >= self.expire_time

    def self_record(self):
        return {"PersonalAccessTokenID": self.id, "Name": self.name,
                "PersonalAccessTokenKey": self.key_message, "ExpireTime": self.expire_time,
                "Flags": {"KivoAgent": self.agent}}


class User:
    def __init__(self, scenario, material, modulus, suffix):
        self.scenario = scenario
        self.id = scenario["id"]
        self.name = scenario["name"]
        self.email = scenario["email"]
        self.password = scenario["password"]
        self.fork_key_password = scenario["fork_key_password"]
        self.keys = []
        for k, m in zip(scenario["keys"], material["keys"]):
            self.keys.append(dict(k, **m))
        self.addresses = []
        for a, ma in zip(scenario["addresses"], material["addresses"]):
            self.addresses.append(dict(a, keys=[dict(k, **m) for k, m in zip(a["keys"], ma["keys"])]))
        self.tokens = [PersonalAccessToken(t, m)
                       for t, m in zip(scenario["personal_access_tokens"], material["pats"])]
        self.extra_password = scenario["extra_password"]
        self.srp_salt = None
        self.srp_verifier = None
        if self.extra_password is not None:
            self.srp_salt = crypto.unb64(scenario["srp_salt"]) if "srp_salt" in scenario else srp.new_salt()
            self.srp_verifier = srp.make_verifier(self.extra_password, self.srp_salt, modulus,
                                                  suffix)
        plan = dict(DEFAULT_PLAN, **scenario.get("plan", {}))
        self.access = {
            "Plan": plan,
            "Monitor": {"OstrelAddress": True, "Aliases": True},
            "PendingInvites": 0, "WaitingNewUserInvites": 0,
            "UserData": {"DefaultShareID": None, "AliasSyncEnabled": False, "PendingAliasToSync": 0},
        }
        self.access.update(scenario.get("access", {}))
        # The account's telemetry setting: 1 lets the client send its usage events.
        self.telemetry = scenario.get("telemetry", 1)
        from .api_vaults import organization_record
        self.organization = organization_record(scenario.get("organization"))

    def key_password(self):
        """What a web login hands to the client as `keyPassword`."""
        if self.fork_key_password == "password":
            return self.password
        if self.fork_key_password == "derived":
            return self.keys[0]["passphrase"]
        return self.fork_key_password  # a literal text, for tests of wrong passwords

    def login_scopes(self):
        scopes = list(self.scenario.get("scopes", USER_SCOPES))
        if self.extra_password is not None and PRODUCT_SCOPE in scopes:
            scopes.remove(PRODUCT_SCOPE)
        return scopes

    @staticmethod
    def key_record(k):
        return {"ID": k["id"], "PrivateKey": k["private"], "Token": k.get("token"),
                "Signature": k.get("signature"), "Primary": 1 if k["primary"] else 0,
                "Active": 1 if k["active"] else 0}

    def user_record(self):
        # "record_email" in the scenario: an address the user record shows other than the one
        # the keys are made for (text the keys could not carry, such as control characters).
        return {"ID": self.id, "Name": self.name, "DisplayName": self.name,
                "Email": self.scenario.get("record_email", self.email),
                "Keys": [self.key_record(k) for k in self.keys]}

    def address_records(self):
        return [{"ID": a["id"], "Email": a["email"], "Status": 1, "Type": 1, "Order": i + 1,
                 "Keys": [self.key_record(k) for k in a["keys"]]}
                for i, a in enumerate(self.addresses)]

    def summary(self):
        return {
            "id": self.id, "name": self.name, "email": self.email, "password": self.password,
            "extra_password": self.extra_password, "key_password": self.key_password(),
            "keys": [{"id": k["id"], "fingerprint": k["fingerprint"], "passphrase": k["passphrase"],
                      "key_salt": k["key_salt"]} for k in self.keys],
            "addresses": [{"id": a["id"], "email": a["email"],
                           "keys": [{"id": k["id"], "fingerprint": k["fingerprint"],
                                     "token": k["token_plain"]} for k in a["keys"]]}
                          for a in self.addresses],
            "tokens": [{"id": t.id, "name": t.name, "text": t.full_text, "agent": t.agent}
                       for t in self.tokens],
        }


class Fork:
    def __init__(self, origin_uid):
        self.selector = secrets.token_hex(24)
        self.user_code = "".join(secrets.choice("ABCDEFGHJKLMNPQRSTUVWXYZ23456789") for _ in range(8))
        self.origin_uid = origin_uid
        self.session = None   # the new session once approved
        self.payload = None   # base64 text once approved
        self.delivered = False
        self.approved = threading.Event()


class FaultRule:
    """Matches requests by method and path and changes what the double does with them."""

    def __init__(self, fault, rule_id):
        self.id = rule_id
        self.fault = fault
        m = fault.get("match", {})
        self.method = m.get("method")
        self.path = m.get("path")
        self.path_re = re.compile(m["path_re"]) if m.get("path_re") else None
        self.via = m.get("via")
        self.skip = int(fault.get("skip", 0))
        self.times = fault.get("times", 1)   # None: every matching request
        self.action = fault.get("action", {})
        self.hits = 0

    def matches(self, method, path, via):
        if self.method and self.method.upper() != method:
            return False
        if self.path is not None and self.path != path:
            return False
        if self.path_re is not None and not self.path_re.fullmatch(path):
            return False
        if self.via and self.via != via:
            return False
        return True

    def describe(self):
        return dict(self.fault, id=self.id, hits=self.hits)


PROTOCOL_MODES = {"h2,http/1.1": ["h2", "http/1.1"], "http/1.1": ["http/1.1"], "h2": ["h2"]}


def protocols_of(mode):
    """The ALPN list of a protocol mode: "h2,http/1.1" (the default), "http/1.1" or "h2"."""
    try:
        return list(PROTOCOL_MODES[mode.replace(" ", "")])
    except KeyError:
        raise ValueError(f"unknown protocol mode {mode!r}: one of {', '.join(PROTOCOL_MODES)}")


class World:
    def __init__(self, scenario, cache_dir=None):
        self.scenario = normalize(scenario)
        self.lock = threading.RLock()
        with open(os.path.join(KEYS_DIR, "srp_modulus.b64")) as f:
            self.modulus_b64 = f.read().strip()
        self.modulus = srp.from_bytes(base64.b64decode(self.modulus_b64))
        self.srp_suffix = self.scenario["srp_salt_suffix"].encode()
        self.material = load_material(self.scenario, cache_dir)
        self.signed_modulus = self.material["srp_modulus_signed"]
        self.users = [User(u, m, self.modulus, self.srp_suffix)
                      for u, m in zip(self.scenario["users"], self.material["users"])]
        self.sessions = {}
        self.forks = {}
        self.srp_exchanges = {}
        self.faults = []
        self._fault_seq = 0
        self.log = []
        self.inflight = {}   # route -> {"now", "max", "count"}
        self.protocols = protocols_of(self.scenario.get("protocols", "h2,http/1.1"))
        self.settings = {"fork_poll_wait": 0.0, "session_cookie": False}
        self._gpg = None
        try:
            protobufs.load(cache_dir)
            self.data = DataStore(self, cache_dir, material_digest(self.scenario))
            self.downloads = Downloads(self)
        except BaseException:
            # the data side may have started gpg already: its agent and home go with the world
            self.close()
            raise

    # -- look-ups -------------------------------------------------------------------------

    def user(self, name_or_email=None):
        if name_or_email is None:
            return self.users[0]
        for u in self.users:
            if name_or_email in (u.name, u.email, u.id):
                return u
        raise KeyError(f"no user {name_or_email}")

    def public_keys_for(self, email):
        """The address keys of whichever user owns `email`, or None."""
        for u in self.users:
            for a in u.addresses:
                if a["email"].lower() == email.lower():
                    return a["keys"]
        for g in self.data.groups:
            if g["email"].lower() == email.lower():
                return g["keys"]
        return None

    def token_by_text(self, token_part):
        for u in self.users:
            for t in u.tokens:
                if secrets.compare_digest(t.token.encode(), token_part.encode()):
                    return u, t
        return None, None

    def gpg(self):
        """A GnuPG home holding every key of the scenario, made on first use."""
        with self.lock:
            if self._gpg is None:
                g = Gpg()
                try:
                    for u in self.users:
                        for k in u.keys:
                            g.import_secret(k["public"], k["private"], k["passphrase"])
                        for a in u.addresses:
                            for k in a["keys"]:
                                g.import_secret(k["public"], k["private"], k["token_plain"])
                    for grp in self.scenario.get("groups", []):
                        for k in self.material["groups"][self.scenario["groups"].index(grp)]["keys"]:
                            g.import_secret(k["public"], k["private"], k["token_plain"])
                except BaseException:
                    g.close()
                    raise
                self._gpg = g
            return self._gpg

    def close(self):
        if self._gpg is not None:
            self._gpg.close()
            self._gpg = None

    # -- sessions -------------------------------------------------------------------------

    def new_session(self, kind, user=None, scopes=None, token=None):
        with self.lock:
            s = Session(kind, user, scopes if scopes is not None else ANON_SCOPES, token)
            self.sessions[s.uid] = s
            return s

    def drop_session(self, uid):
        with self.lock:
            return self.sessions.pop(uid, None)

    # -- faults ---------------------------------------------------------------------------

    def add_fault(self, fault):
        with self.lock:
            self._fault_seq += 1
            rule = FaultRule(fault, self._fault_seq)
            self.faults.append(rule)
            return rule

    def take_fault(self, method, path, via):
        """The first rule that matches and still has uses left, counting this use."""
        with self.lock:
            for rule in self.faults:
                if not rule.matches(method, path, via):
                    continue
                rule.hits += 1
                if rule.hits <= rule.skip:
                    continue
                if rule.times is not None and rule.hits - rule.skip > rule.times:
                    continue
                return rule
            return None

    # -- requests in flight ---------------------------------------------------------------

    def inflight_begin(self, route):
        with self.lock:
            r = self.inflight.setdefault(route, {"now": 0, "max": 0, "count": 0})
            r["now"] += 1
            r["count"] += 1
            r["max"] = max(r["max"], r["now"])

    def inflight_end(self, route):
        with self.lock:
            self.inflight[route]["now"] -= 1

    def inflight_report(self):
        with self.lock:
            return copy.deepcopy(self.inflight)

    def inflight_reset(self):
        """Forgets the counts and maxima; requests still in flight stay counted."""
        with self.lock:
            for route in list(self.inflight):
                r = self.inflight[route]
                if r["now"]:
                    r.update(max=r["now"], count=0)
                else:
                    del self.inflight[route]

    # -- log ------------------------------------------------------------------------------

    def record(self, entry):
        with self.lock:
            entry["seq"] = len(self.log) + 1
            self.log.append(entry)

    def log_since(self, since=0):
        with self.lock:
            return copy.deepcopy(self.log[since:])
