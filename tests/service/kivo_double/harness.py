"""Starting and driving the double from tests (and the demo script).

    with start_double("basic") as d:
        env = d.env()                 # for the client: custom environment + test CA
        d.control.approve_fork(url)   # play the browser
        d.control.requests(path="/core/v4/users")
"""
import base64
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
from urllib.parse import quote, urlencode, urlsplit

SERVICE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO_DIR = os.path.dirname(os.path.dirname(SERVICE_DIR))
PYTHON = "/usr/bin/python3"


def default_cache_dir():
    return os.environ.get("KIVO_DOUBLE_CACHE") or os.path.join(REPO_DIR, "build", "service-cache")


class Control:
    """Client of the control interface."""

    def __init__(self, url):
        u = urlsplit(url)
        self.host, self.port = u.hostname, u.port

    def call(self, method, path, body=None):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=60)
        try:
            data = json.dumps(body).encode() if body is not None else None
            conn.request(method, path, body=data,
                         headers={"Content-Type": "application/json"} if data else {})
            r = conn.getresponse()
            value = json.loads(r.read() or b"null")
            if r.status != 200:
                raise RuntimeError(f"control {method} {path}: {r.status} {value}")
            return value
        finally:
            conn.close()

    def world(self):
        return self.call("GET", "/world")

    def log(self, since=0):
        return self.call("GET", f"/log?since={since}")

    def clear_log(self):
        self.call("DELETE", "/log")

    def requests(self, method=None, path=None, via=None):
        """Logged requests, filtered; CONNECT lines of the proxy included only when asked for."""
        out = []
        for e in self.log():
            if method is None and e["method"] == "CONNECT":
                continue
            if method is not None and e["method"] != method:
                continue
            if path is not None and e["path"] != path:
                continue
            if via is not None and e["via"] != via:
                continue
            out.append(e)
        return out

    def add_fault(self, action, method=None, path=None, path_re=None, times=1, skip=0, via=None):
        match = {k: v for k, v in (("method", method), ("path", path), ("path_re", path_re),
                                   ("via", via)) if v is not None}
        return self.call("POST", "/faults", {"match": match, "action": action, "times": times,
                                             "skip": skip})

    def inflight(self, route=None):
        """Per route ("GET /kivo/v1/share/{share}/key"): `max` requests in flight at once, `now`,
        `count`; one route's record (zeros if none came) when `route` is given."""
        report = self.call("GET", "/inflight")
        if route is None:
            return report
        return report.get(route, {"now": 0, "max": 0, "count": 0})

    def clear_inflight(self):
        return self.call("DELETE", "/inflight")

    def faults(self):
        return self.call("GET", "/faults")

    def clear_faults(self):
        self.call("DELETE", "/faults")

    def publish_release(self, version, program, track="stable", tamper=None, format_version=1):
        """Puts a release on the download site (see downloads.py); `program` is bytes."""
        return self.call("POST", "/downloads/release", {
            "track": track, "version": version, "program_b64": base64.b64encode(program).decode(),
            "tamper": tamper, "format_version": format_version})

    def set_agent_instructions(self, body, status=200):
        """What the download site serves as the agent instructions (bytes), with that status."""
        return self.call("POST", "/downloads/agent-instructions", {
            "body_b64": base64.b64encode(body).decode(), "status": status})

    def forks(self):
        return self.call("GET", "/forks")

    def approve_fork(self, url=None, **kw):
        body = dict(kw)
        if url is not None:
            body["url"] = url
        return self.call("POST", "/forks/approve", body)

    def sessions(self):
        return self.call("GET", "/sessions")

    def invalidate_sessions(self, uid=None, user=None):
        return self.call("POST", "/sessions/invalidate", {"uid": uid, "user": user})["dropped"]

    def expire_access(self, uid=None):
        return self.call("POST", "/sessions/expire-access", {"uid": uid})["expired"]

    def set_scopes(self, uid, scopes):
        self.call("POST", "/sessions/scopes", {"uid": uid, "scopes": scopes})

    def set_session_lock(self, uid, code=None, secs=None, locked=False):
        """Gives a session a lock (code None removes it), locked or not."""
        return self.call("POST", "/sessions/lock", {"uid": uid, "code": code, "secs": secs, "locked": locked})

    def settings(self, **kw):
        return self.call("POST", "/settings", kw)

    def shutdown(self):
        self.call("POST", "/shutdown")

    # -- data side ----------------------------------------------------------------------------

    def data(self):
        """Every vault with its share keys, shares, folders, items (decoded) and files."""
        return self.call("GET", "/data")

    def vault(self, ref):
        return self.call("GET", f"/data/vaults/{quote(ref, safe='')}")

    def add_vault(self, owner, **vault):
        return self.call("POST", "/data/vaults", dict(vault, owner=owner))

    def delete_vault(self, ref):
        return self.call("DELETE", f"/data/vaults/{quote(ref, safe='')}")

    def rotate_vault_key(self, ref, key=None):
        return self.call("POST", f"/data/vaults/{quote(ref, safe='')}/rotate", {"key": key})

    def set_vault_content(self, ref, **content):
        return self.call("POST", f"/data/vaults/{quote(ref, safe='')}/content", content)

    def add_share(self, vault, role="3", user=None, group=None, token=None):
        return self.call("POST", "/data/shares", {"vault": vault, "role": role, "user": user,
                                                  "group": group, "token": token})

    def delete_share(self, share_id):
        return self.call("DELETE", f"/data/shares/{quote(share_id, safe='')}")

    def add_item(self, vault, **item):
        return self.call("POST", "/data/items", {"vault": vault, "item": item})

    def item(self, ref):
        return self.call("GET", f"/data/items/{quote(ref, safe='')}")

    def update_item(self, ref, rotation=None, **item):
        return self.call("PUT", f"/data/items/{quote(ref, safe='')}", {"item": item, "rotation": rotation})

    def trash_item(self, ref, trashed=True):
        return self.call("POST", f"/data/items/{quote(ref, safe='')}/{'trash' if trashed else 'untrash'}", {})

    def delete_item(self, ref):
        return self.call("DELETE", f"/data/items/{quote(ref, safe='')}")

    def add_folder(self, vault, name, parent=None, rotation=None):
        return self.call("POST", "/data/folders", {"vault": vault, "name": name, "parent": parent,
                                                   "rotation": rotation})

    def delete_folder(self, folder_id):
        return self.call("DELETE", f"/data/folders/{quote(folder_id, safe='')}")

    def reads(self):
        return self.call("GET", "/data/reads")

    def monitor(self):
        """The agent action reports, each with its payload opened with the token's key."""
        return self.call("GET", "/data/monitor")

    def telemetry(self):
        """The usage-event batches received, each {"user", "events": [{"event", "dimensions"}]}."""
        return self.call("GET", "/data/telemetry")

    def set_telemetry(self, user, setting):
        """The account's telemetry setting (1 lets the client send, anything else not)."""
        return self.call("POST", f"/data/users/{quote(user, safe='')}/telemetry", {"telemetry": setting})

    def set_plan(self, user, **plan):
        """Changes fields of the user's user-access `Plan`, e.g. set_plan("alice", Type="business")."""
        return self.call("POST", f"/data/users/{quote(user, safe='')}/plan", plan)

    def invites(self):
        """The invite batches received, with what the double's own checks of them found."""
        return self.call("GET", "/data/invites")

    def pending_invites(self):
        return self.call("GET", "/data/invites/pending")

    def add_pending_invite(self, vault, inviter, to=None, group=None, role="3", signer=None, context=True):
        return self.call("POST", "/data/invites/pending", {"vault": vault, "from": inviter, "to": to, "group": group,
                                                           "role": role, "signer": signer, "context": context})

    def invite_answers(self):
        return self.call("GET", "/data/invites/answers")

    def set_organization_report(self, **report):
        return self.call("POST", "/data/organization_report", report)

    def set_organization(self, user, organization):
        """The user's organization record ({"can_update", "vault_create_mode", ...}) or None for none."""
        return self.call("POST", f"/data/users/{quote(user, safe='')}/organization", {"organization": organization})

    def page_limits(self, **limits):
        return self.call("POST", "/data/settings", {"page_limits": limits})

    def events(self):
        return self.call("GET", "/events")

    def add_event(self, kind, user=None, keys=None, **names):
        """An event on the users' streams; `names` are share, item and folder ids for their kinds."""
        body = {"kind": kind, "user": user, **names}
        if keys is not None:
            body["keys"] = keys
        return self.call("POST", "/events", body)


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


class ApiClient:
    """A small HTTPS client of the double's API, straight or through its proxy, for tests."""

    def __init__(self, double, via="direct", host="kivo-api.atlas.test", base="/api"):
        self.double = double
        self.via = via
        self.host = host
        self.base = base if via == "direct" else ""
        self.ctx = ssl.create_default_context(cafile=double.ca_file)
        self.uid = None
        self.access_token = None

    def _conn(self):
        if self.via == "direct":
            u = urlsplit(self.double.api_url)
            return http.client.HTTPSConnection(u.hostname, u.port, context=self.ctx, timeout=30)
        p = urlsplit(self.double.proxy_url)
        conn = http.client.HTTPSConnection(p.hostname, p.port, context=self.ctx, timeout=30)
        conn.set_tunnel(self.host, 443)
        return conn

    def request(self, method, path, body=None, query=None, headers=None, auth=True):
        h = {}
        if auth and self.uid:
            h["x-qz-uid"] = self.uid
        if auth and self.access_token:
            h["authorization"] = f"Bearer {self.access_token}"
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body, separators=(",", ":")).encode()
            h["content-type"] = "application/json"
        h.update(headers or {})
        target = self.base + path + (("?" + urlencode(query)) if query else "")
        conn = self._conn()
        try:
            conn.request(method, target, body=data, headers=h)
            r = conn.getresponse()
            return Response(r.status, r.getheaders(), r.read())
        finally:
            conn.close()

    def use(self, uid, access_token):
        self.uid, self.access_token = uid, access_token
        return self

    def anonymous_session(self):
        r = self.request("POST", "/auth/v4/sessions", auth=False)
        c = r.json()
        return self.use(c["UID"], c["AccessToken"]), c


class H2Client:
    """One HTTP/2 connection to the double's API (python3-h2), straight or through its proxy, that
    sends a batch of requests at once on their own streams, for tests of the double's HTTP/2."""

    def __init__(self, double, via="direct", host="kivo-api.atlas.test", window=None):
        import h2.config
        import h2.connection
        import h2.settings
        self.base = "/api" if via == "direct" else ""
        self.authority = "127.0.0.1" if via == "direct" else host
        ctx = ssl.create_default_context(cafile=double.ca_file)
        ctx.set_alpn_protocols(["h2"])
        if via == "direct":
            u = urlsplit(double.api_url)
            raw = socket.create_connection((u.hostname, u.port), timeout=30)
            self.sock = ctx.wrap_socket(raw, server_hostname=u.hostname)
        else:
            p = urlsplit(double.proxy_url)
            raw = socket.create_connection((p.hostname, p.port), timeout=30)
            raw.sendall(f"CONNECT {host}:443 HTTP/1.1\r\nHost: {host}:443\r\n\r\n".encode())
            head = b""
            while b"\r\n\r\n" not in head:
                head += raw.recv(1)
            self.sock = ctx.wrap_socket(raw, server_hostname=host)
        self.alpn = self.sock.selected_alpn_protocol()
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True,
                                                                       header_encoding="utf-8"))
        self.h2.initiate_connection()
        if window is not None:
            # A small receive window shows that the double waits for window updates.
            self.h2.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
        self.sock.sendall(self.h2.data_to_send())
        self.uid = self.access_token = None
        self.goaway = None
        self.resets = {}
        self._partial = b""

    def use(self, uid, access_token):
        self.uid, self.access_token = uid, access_token
        return self

    def requests(self, batch, body_limit=None):
        """Sends every (method, path, body) of `batch` at once; answers in the batch's order, a
        Response each, or None for a stream that got no whole answer (reset or connection cut).
        Also returns `order`, the indexes in the order their answers ended. A body longer than
        `body_limit` is taken as far as it came and its stream reset. After the call `resets`
        maps the index of each stream the double reset to its error code, and `goaway` holds the
        last stream id of the double's GOAWAY (None without one)."""
        import h2.events
        c = self.h2
        streams, order, pending = {}, [], {}
        self.resets = {}
        for i, (method, path, body) in enumerate(batch):
            sid = c.get_next_available_stream_id()
            data = b"" if body is None else body if isinstance(body, bytes) else \
                json.dumps(body, separators=(",", ":")).encode()
            h = [(":method", method), (":scheme", "https"), (":authority", self.authority),
                 (":path", self.base + path)]
            if self.uid:
                h += [("x-qz-uid", self.uid), ("authorization", f"Bearer {self.access_token}")]
            if body is not None:
                h += [("content-type", "application/json"), ("content-length", str(len(data)))]
            c.send_headers(sid, h, end_stream=not data)
            streams[sid] = {"i": i, "status": None, "headers": [], "body": bytearray(), "done": False}
            if data:
                pending[sid] = memoryview(data)
        answers = [None] * len(batch)
        while not all(st["done"] for st in streams.values()):
            for sid, rest in list(pending.items()):
                while rest:
                    n = min(c.local_flow_control_window(sid), c.max_outbound_frame_size, len(rest))
                    if n <= 0:
                        break
                    c.send_data(sid, bytes(rest[:n]), end_stream=n == len(rest))
                    rest = rest[n:]
                pending[sid] = rest
                if not rest:
                    del pending[sid]
            self.sock.sendall(c.data_to_send())
            data = self.sock.recv(65536)
            if not data:
                break
            data, last = self._without_goaway(data)
            if last is not None:
                # The streams up to the last one the double serves still run to their end.
                self.goaway = last
                for sid, other in streams.items():
                    if sid > last:
                        other["done"] = True
            for ev in c.receive_data(data):
                st = streams.get(getattr(ev, "stream_id", None))
                if isinstance(ev, h2.events.ResponseReceived):
                    st["headers"] = list(ev.headers)
                    st["status"] = int(dict(ev.headers)[":status"])
                elif isinstance(ev, h2.events.DataReceived):
                    st["body"] += ev.data
                    c.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    if body_limit is not None and len(st["body"]) > body_limit and not st["done"]:
                        st["done"] = True
                        answers[st["i"]] = Response(st["status"], st["headers"], bytes(st["body"]))
                        c.reset_stream(ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    st["done"] = True
                    answers[st["i"]] = Response(st["status"], st["headers"], bytes(st["body"]))
                    order.append(st["i"])
                elif isinstance(ev, h2.events.StreamReset) and st is not None:
                    if not st["done"]:
                        self.resets[st["i"]] = int(ev.error_code)
                    st["done"] = True
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    for other in streams.values():
                        other["done"] = True
            self.sock.sendall(c.data_to_send())
        return answers, order

    def _without_goaway(self, data):
        """The frames of `data` (after what an earlier call kept of a partial frame) without their
        GOAWAY, and that GOAWAY's last stream id: python3-h2 takes no frame after a GOAWAY, but the
        double still finishes the streams up to the last one."""
        buf = self._partial + data
        out, last, at = bytearray(), None, 0
        while len(buf) - at >= 9:
            length = int.from_bytes(buf[at:at + 3], "big")
            if len(buf) - at < 9 + length:
                break
            frame = buf[at:at + 9 + length]
            if frame[3] == 0x7:
                last = int.from_bytes(frame[9:13], "big") & 0x7fffffff
            else:
                out += frame
            at += 9 + length
        self._partial = buf[at:]
        return bytes(out), last

    def request(self, method, path, body=None):
        return self.requests([(method, path, body)])[0][0]

    def close(self):
        try:
            self.h2.close_connection()
            self.sock.sendall(self.h2.data_to_send())
        except OSError:
            pass
        self.sock.close()


class RunningDouble:
    def __init__(self, proc, info, state_dir, own_state):
        self.proc = proc
        self.info = info
        self.state_dir = state_dir
        self._own_state = own_state
        self.api_url = info["api_url"]
        self.api_url_v6 = info.get("api_url_v6")  # the API on ::1; None without IPv6 loopback
        self.proxy_url = info["proxy_url"]
        self.control_url = info["control_url"]
        self.ca_file = info["ca_file"]
        self.control = Control(self.control_url)

    @property
    def url(self):
        return self.api_url

    def user(self, name=None):
        users = self.info["users"]
        if name is None:
            return users[0]
        return next(u for u in users if name in (u["name"], u["email"]))

    def env(self):
        """The client reaches the double as a custom environment."""
        return {"OSTREL_KIVO_ENVIRONMENT": self.api_url, "SSL_CERT_FILE": self.ca_file}

    def proxy_env(self, environment="atlas"):
        """The client talks to a test environment; the double's proxy answers for its hosts."""
        return {"OSTREL_KIVO_ENVIRONMENT": environment, "HTTPS_PROXY": self.proxy_url,
                "SSL_CERT_FILE": self.ca_file}

    def api(self, via="direct", **kw):
        return ApiClient(self, via=via, **kw)

    def h2(self, via="direct", **kw):
        return H2Client(self, via=via, **kw)

    def stop(self, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self._own_state:
            shutil.rmtree(self.state_dir, ignore_errors=True)
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def start_double(scenario="basic", state_dir=None, cache_dir=None, extra_args=(), timeout=300,
                 protocols=None):
    """Starts the double as its own process and waits until it listens. `protocols` pins what it
    offers by ALPN ("h2,http/1.1", "http/1.1", "h2"); unset, KIVO_DOUBLE_PROTOCOLS decides (so that
    a whole suite can run over one protocol), else the scenario, else both."""
    protocols = protocols or os.environ.get("KIVO_DOUBLE_PROTOCOLS") or None
    if protocols:
        extra_args = ("--protocols", protocols, *extra_args)
    own = state_dir is None
    state_dir = state_dir or tempfile.mkdtemp(prefix="kivo-double-")
    ready = os.path.join(state_dir, "ready.json")
    if os.path.exists(ready):
        os.unlink(ready)
    if isinstance(scenario, dict):
        path = os.path.join(state_dir, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        scenario = path
    cmd = [PYTHON, "-m", "kivo_double", "--scenario", scenario, "--state-dir", state_dir,
           "--cache-dir", cache_dir or default_cache_dir(), "--ready-file", ready, *extra_args]
    env = dict(os.environ)
    env["PYTHONPATH"] = SERVICE_DIR
    log_path = os.path.join(state_dir, "double.log")
    proc = None
    try:
        with open(log_path, "wb") as log:
            proc = subprocess.Popen(cmd, cwd=SERVICE_DIR, env=env, stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=subprocess.STDOUT)
        deadline = time.time() + timeout
        while not os.path.exists(ready):
            if proc.poll() is not None:
                with open(log_path, "rb") as f:
                    raise RuntimeError("the service double did not start:\n" + f.read().decode(errors="replace"))
            if time.time() > deadline:
                raise RuntimeError("the service double did not get ready in time")
            time.sleep(0.05)
        with open(ready) as f:
            info = json.load(f)
    except BaseException:
        if proc is not None and proc.poll() is None:
            # asked to stop, the double removes what it made so far; killed, it could not
            proc.terminate()
            try:
                proc.wait(20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if own:
            shutil.rmtree(state_dir, ignore_errors=True)
        raise
    return RunningDouble(proc, info, state_dir, own)
