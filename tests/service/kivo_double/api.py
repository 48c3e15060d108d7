"""The service's endpoints as the double serves them.

Every handler gets a `Call` (method, API path, query pairs, parsed JSON body, the caller's session)
and returns (status, JSON value) or a `Reply`. Paths are matched after the base path: a custom
environment reaches the double under "/api", a test environment through the proxy under "/".
"""
import base64
import binascii
import hmac
import json
import os
import re
import time
from urllib.parse import unquote

from . import crypto, srp
from .data import DataError
from .world import PRODUCT_SCOPE, Fork

ROUTES = []

# Who may call an endpoint.
NONE = "none"          # no session looked at
OPTIONAL = "optional"  # an unauthenticated session, or none; a bad bearer is still refused
USER = "user"          # a logged-in user's session, any scope
PRODUCT = "product"    # a user's or a token's session carrying the product scope
ANY = "any"            # any authenticated session (user or token)


class Reply:
    def __init__(self, status, body=None, headers=None, raw=None):
        self.status = status
        self.body = body
        self.headers = headers or []
        self.raw = raw


class ApiError(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


class Call:
    def __init__(self, world, method, path, query, headers, raw_body):
        self.world = world
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers
        self.raw_body = raw_body
        self.session = None
        self.params = {}

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        try:
            value = json.loads(self.raw_body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise ApiError(400, 2056, "Body is not JSON")
        if not isinstance(value, dict):
            raise ApiError(400, 2056, "Body is not a JSON object")
        return value

    def field(self, body, name, kind=str):
        value = body.get(name)
        # JSON booleans are Python ints: keep them apart from numbers.
        if not isinstance(value, kind) or (isinstance(value, bool) and kind is not bool):
            raise ApiError(400, 2001, f"Invalid value for {name}")
        return value


def route(method, pattern, access):
    def deco(fn):
        ROUTES.append((method, re.compile(pattern), access, fn))
        return fn
    return deco


def error_body(code, message):
    return {"Code": code, "Error": message}


def find_route(method, path):
    allowed = False
    for m, rx, access, fn in ROUTES:
        match = rx.fullmatch(path)
        if match:
            if m == method:
                return (access, fn, {k: unquote(v) for k, v in match.groupdict().items()}), True
            allowed = True
    return None, allowed


def route_name(method, path):
    """The endpoint a request reaches, as "METHOD /pattern/{name}"; the path itself when none does."""
    for m, rx, access, fn in ROUTES:
        if m == method and rx.fullmatch(path):
            return f"{method} " + re.sub(r"\(\?P<(\w+)>[^)]*\)", r"{\1}", rx.pattern)
    return f"{method} {path}"


def authenticate(call, access):
    """Finds the caller's session from "x-qz-uid" and the bearer token, per the endpoint's rule."""
    if access == NONE:
        return
    auth = call.header("authorization")
    uid = call.header("x-qz-uid")
    session = None
    if auth is not None:
        if not auth.startswith("Bearer "):
            raise ApiError(401, 401, "Invalid access token")
        token = auth[len("Bearer "):]
        session = call.world.sessions.get(uid or "")
        if session is None or not _same(session.access_token, token):
            raise ApiError(401, 401, "Invalid access token")
    call.session = session
    if access == OPTIONAL:
        return
    if session is None or session.kind == "anonymous":
        raise ApiError(401, 401, "Invalid access token")
    if access == USER and session.kind != "user":
        raise ApiError(403, 2026, "Not allowed for this session")
    if access == PRODUCT and PRODUCT_SCOPE not in session.scopes:
        raise ApiError(403, 2027, "Missing the product scope")


def _same(a, b):
    return hmac.compare_digest(a.encode(), b.encode())


def dispatch(call):
    entry, allowed = find_route(call.method, call.path)
    if entry is None:
        if allowed:
            return Reply(405, error_body(405, "Method not allowed"))
        return Reply(404, error_body(404, f"No route for {call.method} {call.path}"))
    access, fn, params = entry
    call.params = params
    try:
        authenticate(call, access)
        _check_session_lock(call)
        result = fn(call)
    except (ApiError, DataError) as e:
        return Reply(e.status, error_body(e.code, e.message))
    if isinstance(result, Reply):
        return result
    status, body = result
    return Reply(status, body)


# ---------------------------------------------------------------------------------------------
# Sessions and token refresh

@route("POST", "/auth/v4/sessions", NONE)
def create_session(call):
    s = call.world.new_session("anonymous")
    return 200, s.credentials()


@route("POST", "/auth/v4/refresh", NONE)
def refresh(call):
    body = call.json()
    token = call.field(body, "RefreshToken")
    if body.get("ResponseType") != "token" or body.get("GrantType") != "refresh_token":
        raise ApiError(400, 2001, "Invalid grant")
    if not isinstance(body.get("RedirectURI"), str) or not body["RedirectURI"].startswith("https://"):
        raise ApiError(400, 2001, "Invalid redirect URI")
    world = call.world
    with world.lock:
        s = world.sessions.get(call.header("x-qz-uid") or "")
        if s is None:
            raise ApiError(422, 10013, "Invalid refresh token")
        if token in s.spent_refresh_tokens:
            # A refresh token is good for one refresh: a second use is refused.
            raise ApiError(400, 10013, "Refresh token already used")
        if not _same(s.refresh_token, token):
            raise ApiError(422, 10013, "Invalid refresh token")
        s.rotate()
        return 200, s.credentials()


@route("DELETE", "/auth/v4", ANY)
def logout(call):
    call.world.drop_session(call.session.uid)
    return 200, {"Code": 1000}


@route("GET", "/tests/ping", ANY)
def ping(call):
    return 200, {"Code": 1000}


# ---------------------------------------------------------------------------------------------
# Session forks (web login)

@route("GET", "/auth/sessions/forks", OPTIONAL)
def create_fork(call):
    world = call.world
    with world.lock:
        fork = Fork(call.session.uid if call.session else None)
        world.forks[fork.selector] = fork
    return 200, {"Code": 1000, "UserCode": fork.user_code, "Selector": fork.selector}


@route("GET", "/auth/sessions/forks/(?P<selector>[^/]+)", OPTIONAL)
def poll_fork(call):
    world = call.world
    fork = world.forks.get(call.params["selector"])
    if fork is None:
        raise ApiError(422, 2501, "Unknown fork")
    wait = float(world.settings.get("fork_poll_wait") or 0)
    if wait > 0:
        fork.approved.wait(wait)
    with world.lock:
        if fork.session is None or fork.delivered:
            raise ApiError(422, 2501, "Fork not yet approved")
        fork.delivered = True
        s = fork.session
        return 200, {"Code": 1000, "Payload": fork.payload, "Scopes": list(s.scopes),
                     "UID": s.uid, "UserID": s.user_id, "AccessToken": s.access_token,
                     "RefreshToken": s.refresh_token, "LocalID": 0}


def parse_login_url(url):
    """The browser's half: the fork's user code and key from the web-login URL's fragment."""
    if "#" not in url:
        raise ValueError("URL has no fragment")
    fragment = url.split("#", 1)[1]
    if not fragment.startswith("payload="):
        raise ValueError("fragment does not start with payload=")
    text = unquote(fragment[len("payload="):])
    parts = text.split(":")
    if len(parts) != 4 or parts[0] != "0":
        raise ValueError(f"unexpected payload text {text!r}")
    key = base64.b64decode(parts[2], validate=True)
    return {"user_code": parts[1], "fork_key": key, "app": parts[3]}


def approve_fork(world, url=None, user_code=None, fork_key=None, user=None, key_password=None,
                 scopes=None, payload=None, raw_payload=None):
    """Plays the browser: opens a session for the user and seals the key password for the client."""
    if url is not None:
        parsed = parse_login_url(url)
        user_code, fork_key = parsed["user_code"], parsed["fork_key"]
    elif isinstance(fork_key, str):
        fork_key = base64.b64decode(fork_key, validate=True)
    if fork_key is None or len(fork_key) != 32:
        raise ValueError("the fork key must be 32 bytes")
    u = world.user(user)
    with world.lock:
        fork = next((f for f in world.forks.values() if f.user_code == user_code), None)
        if fork is None:
            raise KeyError(f"no fork with user code {user_code}")
        if fork.session is not None:
            raise ValueError("fork already approved")
        session = world.new_session("user", u, scopes if scopes is not None else u.login_scopes())
        if payload is None:
            kp = key_password if key_password is not None else u.key_password()
            payload = json.dumps({"keyPassword": kp}).encode()
        elif isinstance(payload, str):
            payload = payload.encode()
        # raw_payload: the `Payload` text exactly as given, for tests of broken payloads
        fork.payload = raw_payload if raw_payload is not None else \
            crypto.b64(crypto.seal_fork_payload(fork_key, payload))
        fork.session = session
        fork.approved.set()
        return session


# ---------------------------------------------------------------------------------------------
# Extra password (SRP)

@route("GET", "/kivo/v1/user/srp/info", USER)
def srp_info(call):
    world = call.world
    u = call.session.user
    if u.srp_verifier is None:
        raise ApiError(422, 2501, "No extra password set")
    exchange = srp.ServerExchange(world.modulus, u.srp_verifier)
    exchange.user = u
    exchange.session_uid = call.session.uid
    sid = crypto.b64(os.urandom(16))
    with world.lock:
        world.srp_exchanges[sid] = exchange
    return 200, {"Code": 1000, "SRPData": {
        "Modulus": world.signed_modulus,
        "ServerEphemeral": crypto.b64(exchange.server_ephemeral),
        "SrpSessionID": sid,
        "Version": 4,
        "SrpSalt": crypto.b64(u.srp_salt),
    }}


@route("POST", "/kivo/v1/user/srp/auth", USER)
def srp_auth(call):
    world = call.world
    body = call.json()
    sid = call.field(body, "SrpSessionID")
    try:
        a = base64.b64decode(call.field(body, "ClientEphemeral"), validate=True)
        m1 = base64.b64decode(call.field(body, "ClientProof"), validate=True)
    except binascii.Error:
        raise ApiError(400, 2063, "Invalid base64")
    with world.lock:
        exchange = world.srp_exchanges.pop(sid, None)  # one proof per exchange
    if exchange is None or exchange.session_uid != call.session.uid:
        raise ApiError(422, 2501, "Unknown SRP session")
    m2 = exchange.verify(a, m1)
    if m2 is None:
        raise ApiError(400, 2011, "Wrong extra password")
    with world.lock:
        if PRODUCT_SCOPE not in call.session.scopes:
            call.session.scopes.append(PRODUCT_SCOPE)
    return 200, {"Code": 1000, "ServerProof": crypto.b64(m2)}


# ---------------------------------------------------------------------------------------------
# Personal access tokens

@route("POST", "/account/v4/personal-access-token/session", OPTIONAL)
def token_session(call):
    body = call.json()
    text = call.field(body, "Token")
    u, t = call.world.token_by_text(text)
    if t is None or t.revoked or t.expired():
        raise ApiError(422, 2501, "Invalid or expired personal access token")
    s = call.world.new_session("token", u, t.scopes, token=t)
    return 200, {"Code": 1000, "Session": {
        "SessionUID": s.uid, "AccessToken": s.access_token, "RefreshToken": s.refresh_token,
        "AccessExpirationTime": int(time.time()) + 3600,
        "RefreshExpirationTime": t.expire_time, "Scopes": list(s.scopes)}}


@route("GET", "/account/v4/personal-access-token/self", ANY)
def token_self(call):
    if call.session.kind != "token":
        raise ApiError(422, 2011, "Not a personal access token session")
    return 200, {"Code": 1000, "PersonalAccessToken": call.session.token.self_record()}


# ---------------------------------------------------------------------------------------------
# User, addresses, keys

@route("GET", "/core/v4/users", USER)
def get_user(call):
    return 200, {"Code": 1000, "User": call.session.user.user_record()}


@route("GET", "/addresses", USER)
def get_addresses(call):
    return 200, {"Code": 1000, "Addresses": call.session.user.address_records()}


@route("GET", "/core/v4/keys/salts", USER)
def get_salts(call):
    u = call.session.user
    return 200, {"Code": 1000, "KeySalts": [{"ID": k["id"], "KeySalt": k["key_salt"]} for k in u.keys]}


@route("GET", "/core/v4/keys/all", ANY)
def get_public_keys(call):
    email = None
    for k, v in call.query:
        if k == "Email":
            email = v
    if email is None:
        raise ApiError(400, 2001, "Email is required")
    keys = call.world.public_keys_for(email)
    if not keys:
        return Reply(422, {"Code": 33102, "Error": "This address does not exist"})
    return 200, {"Code": 1000, "Address": {"Keys": [
        {"Flags": 3, "PublicKey": k["public"], "Primary": 1 if k["primary"] else 0} for k in keys]}}


@route("GET", "/kivo/v1/user/access", PRODUCT)
def user_access(call):
    return 200, {"Code": 1000, "Access": call.session.user.access}


# ---------------------------------------------------------------------------------------------
# Telemetry: the account's setting, and the batches of usage events the client sends.

TELEMETRY_BATCH_LIMIT = 500


@route("GET", "/core/v4/settings", ANY)
def account_settings(call):
    return 200, {"Code": 1000, "Telemetry": call.session.user.telemetry}


def _telemetry_record(record):
    if not isinstance(record, dict) or set(record) != {"MeasurementGroup", "Event", "Values", "Dimensions"}:
        raise ApiError(400, 2001, "Invalid value for Events")
    if record["MeasurementGroup"] != "kivo.any.user_actions" or not isinstance(record["Event"], str):
        raise ApiError(400, 2001, "Invalid value for Events")
    if record["Values"] != {}:
        raise ApiError(400, 2001, "Invalid value for Values")
    dims = record["Dimensions"]
    if not isinstance(dims, dict) or not all(isinstance(v, str) for v in dims.values()):
        raise ApiError(400, 2001, "Invalid value for Dimensions")
    return {"event": record["Event"], "dimensions": dims}


@route("POST", "/data/v1/events", ANY)
def record_telemetry(call):
    events = call.json().get("Events")
    if not isinstance(events, list) or not events or len(events) > TELEMETRY_BATCH_LIMIT:
        raise ApiError(400, 2001, "Invalid value for Events")
    batch = [_telemetry_record(r) for r in events]
    with call.world.lock:
        call.world.data.telemetry.append({"user": call.session.user.name, "events": batch})
    return 200, {"Code": 1000}


# ---------------------------------------------------------------------------------------------
# The session lock: a locked session is refused with 300008 everywhere but on the lock's own
# endpoints and the session endpoints.

SESSION_LOCKED = 300008
_LOCK_PATH = "/kivo/v1/user/session/lock"


def _check_session_lock(call):
    s = call.session
    if s is None or call.path.startswith(_LOCK_PATH) or call.path.startswith("/auth/"):
        return
    with call.world.lock:
        locked = s.is_locked()
        if not locked:
            s.last_activity = time.time()
    if locked:
        raise ApiError(422, SESSION_LOCKED, "Session is locked")


def _lock_code(call, body):
    code = call.field(body, "LockCode")
    s = call.session
    if s.lock_code is None:
        raise ApiError(422, 2501, "Session has no lock")
    if not _same(s.lock_code, code):
        raise ApiError(422, 2011, "Wrong lock code")


@route("GET", _LOCK_PATH + "/check", USER)
def check_session_lock(call):
    s = call.session
    with call.world.lock:
        if s.is_locked():
            raise ApiError(422, SESSION_LOCKED, "Session is locked")
        return 200, {"Code": 1000, "LockInfo": {"Exists": s.lock_code is not None,
                                                "UnlockedSecs": s.lock_secs}}


@route("POST", _LOCK_PATH, USER)
def create_session_lock(call):
    body = call.json()
    code = call.field(body, "LockCode")
    secs = call.field(body, "UnlockedSecs", int)
    s = call.session
    with call.world.lock:
        if s.lock_code is not None:
            raise ApiError(422, 2500, "Session already has a lock")
        if not 30 <= secs <= 900:
            raise ApiError(400, 2003, "UnlockedSecs out of bounds")
        s.lock_code, s.lock_secs, s.locked = code, secs, False
        s.last_activity = time.time()
    return 200, {"Code": 1000}


@route("POST", _LOCK_PATH + "/force_lock", USER)
def force_session_lock(call):
    s = call.session
    with call.world.lock:
        if s.lock_code is None:
            raise ApiError(422, 2501, "Session has no lock")
        s.locked = True
    return 200, {"Code": 1000}


@route("POST", _LOCK_PATH + "/unlock", USER)
def unlock_session(call):
    body = call.json()
    with call.world.lock:
        _lock_code(call, body)
        call.session.locked = False
        call.session.last_activity = time.time()
    return 200, {"Code": 1000}


@route("DELETE", _LOCK_PATH, USER)
def remove_session_lock(call):
    body = call.json()
    with call.world.lock:
        _lock_code(call, body)
        s = call.session
        s.lock_code, s.lock_secs, s.locked = None, None, False
    return 200, {"Code": 1000}


# The data side registers its routes on import.
from . import api_alias  # noqa: E402,F401
from . import api_data  # noqa: E402,F401
from . import api_vaults  # noqa: E402,F401
from . import api_invites  # noqa: E402,F401
from . import api_tokens  # noqa: E402,F401
