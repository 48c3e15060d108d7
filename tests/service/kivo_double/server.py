"""The double's three listeners, all on 127.0.0.1:

- the API over HTTPS (a custom environment points straight at it), also on ::1 when the machine has
  IPv6 loopback (`api_url_v6`, None otherwise);
- an HTTP CONNECT proxy that terminates TLS for the hosts of test environments with certificates
  of the per-run test CA, and serves the same API inside the tunnel;
- the control interface over plain HTTP, for tests: approve forks, inject faults, read the log.
"""
import json
import secrets
import socket
import ssl
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

from google.protobuf import json_format

from . import api, control_data, exchange, http2

class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # A client that opens 20 connections at once must not find the backlog
    # (5 by default) full: a dropped SYN is retried only after a second.
    request_queue_size = 128

    def handle_error(self, request, client_address):
        pass  # a client that goes away is no news

    def get_request(self):
        # Headers and body go out in separate writes: without this, the body
        # waits for the client's delayed acknowledgement (some 40 ms a request).
        sock, address = super().get_request()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock, address


class _Server6(_Server):
    address_family = socket.AF_INET6


def _ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def _read_body(handler):
    te = (handler.headers.get("Transfer-Encoding") or "").lower()
    if te == "chunked":
        chunks = []
        while True:
            line = handler.rfile.readline(65537)
            size = int(line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while handler.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                    pass
                break
            chunks.append(handler.rfile.read(size))
            handler.rfile.readline(65537)
        return b"".join(chunks)
    length = int(handler.headers.get("Content-Length") or 0)
    if length > exchange.MAX_BODY:
        raise ValueError("body too large")
    return handler.rfile.read(length) if length else b""


class ApiHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "service-double"
    sys_version = ""

    def setup(self):
        ctx = getattr(self.server, "tls_context", None)
        if ctx is not None and not isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(30)
            self.request = ctx.wrap_socket(self.request, server_side=True)
            self.request.settimeout(None)
        super().setup()

    def log_message(self, format, *args):
        pass

    def handle(self):
        world = self.server.world
        try:
            if self.request.selected_alpn_protocol() == "h2":
                http2.Connection(self.request, world, self.server.via,
                                 getattr(self, "tunnel_host", None)).run()
            elif "http/1.1" in world.protocols:
                super().handle()
            # else only h2 is spoken: a client that did not choose it gets nothing
        except (ssl.SSLError, ConnectionError, socket.timeout, OSError):
            pass

    def _serve(self):
        try:
            raw_body = _read_body(self)
        except (ValueError, OSError):
            self.close_connection = True
            return
        host = getattr(self, "tunnel_host", None) or self.headers.get("Host")
        answer = exchange.serve(self.server.world, self.server.via, "http/1.1", self.command,
                                self.path, host, list(self.headers.items()), raw_body)
        if answer.cut or answer.reset is not None or (answer.goaway and answer.goaway[0] == "before"):
            # HTTP/1.1 has no stream to reset and no GOAWAY: the connection goes instead.
            self._cut()
            return
        self.send_response(answer.status)
        for k, v in answer.headers:
            self.send_header(k, v)
        if answer.stream_length is exchange.ENDLESS:
            self.send_header("transfer-encoding", "chunked")
        if answer.goaway is not None:
            self.send_header("connection", "close")
            self.close_connection = True
        self.end_headers()
        if answer.stream_length is not None:
            self._stream_zeros(answer.stream_length)
            return
        self.wfile.write(answer.data if answer.truncate is None else answer.data[:answer.truncate])
        self.wfile.flush()
        if answer.truncate is not None:
            self._cut()

    def _stream_zeros(self, length):
        """Zeros as the body until `length` bytes (chunked and without end for ENDLESS) or until the
        client goes away."""
        self.close_connection = True
        block = bytes(64 * 1024)
        sent = 0
        try:
            while sent < length:
                n = min(len(block), length - sent) if length is not exchange.ENDLESS else len(block)
                if length is exchange.ENDLESS:
                    self.wfile.write(b"%x\r\n" % n + block[:n] + b"\r\n")
                else:
                    self.wfile.write(block[:n])
                sent += n
            self.wfile.flush()
        except OSError:
            pass

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _serve

    def _cut(self):
        """Drops the connection without an answer (no TLS close either)."""
        self.close_connection = True
        try:
            socket.socket.shutdown(self.request, socket.SHUT_RDWR)
        except OSError:
            pass


class _Tunnel:
    """What an ApiHandler needs of its server, for requests inside a proxy tunnel."""

    def __init__(self, world):
        self.world = world
        self.via = "proxy"
        self.tls_context = None


class ProxyHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "service-double-proxy"
    sys_version = ""

    def log_message(self, format, *args):
        pass

    def do_CONNECT(self):
        world = self.server.world
        host, _, port = self.path.rpartition(":")
        host = host.strip("[]")
        allowed = self.server.allows(host)
        world.record({"time": time.time(), "via": "proxy", "host": host, "method": "CONNECT",
                      "raw_path": self.path, "path": self.path, "query": [], "query_text": "",
                      "headers": list(self.headers.items()), "body": None, "json": None,
                      "status": 200 if allowed else 403})
        if not allowed:
            self.send_response(403, "Forbidden")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        try:
            tls = self.server.ca.context_for(host, world.protocols).wrap_socket(self.connection, server_side=True)
        except (ssl.SSLError, OSError):
            return
        handler_cls = type("TunnelHandler", (ApiHandler,), {"tunnel_host": host})
        try:
            handler_cls(tls, self.client_address, _Tunnel(world))
        except (ssl.SSLError, OSError):
            pass

    def _refuse(self):
        self.send_response(403, "Forbidden")
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _refuse


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def _body(self):
        raw = _read_body(self)
        return json.loads(raw) if raw else {}

    def _reply(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _handle(self):
        double = self.server.double
        world = double.world
        split = urlsplit(self.path)
        path, q = split.path, dict(parse_qsl(split.query))
        m = self.command
        try:
            body = self._body() if m in ("POST", "PUT") else {}
            if (m, path) == ("GET", "/health"):
                return self._reply(200, {"ok": True})
            if (m, path) == ("GET", "/world"):
                return self._reply(200, double.describe())
            if (m, path) == ("GET", "/log"):
                return self._reply(200, world.log_since(int(q.get("since", 0))))
            if (m, path) == ("DELETE", "/log"):
                with world.lock:
                    world.log.clear()
                return self._reply(200, {"ok": True})
            if (m, path) == ("GET", "/inflight"):
                return self._reply(200, world.inflight_report())
            if (m, path) == ("DELETE", "/inflight"):
                world.inflight_reset()
                return self._reply(200, {"ok": True})
            if (m, path) == ("POST", "/faults"):
                return self._reply(200, world.add_fault(body).describe())
            if (m, path) == ("GET", "/faults"):
                return self._reply(200, [r.describe() for r in world.faults])
            if (m, path) == ("DELETE", "/faults"):
                with world.lock:
                    world.faults.clear()
                return self._reply(200, {"ok": True})
            if m == "DELETE" and path.startswith("/faults/"):
                rid = int(path.rsplit("/", 1)[1])
                with world.lock:
                    world.faults[:] = [r for r in world.faults if r.id != rid]
                return self._reply(200, {"ok": True})
            if (m, path) == ("GET", "/forks"):
                return self._reply(200, [{"user_code": f.user_code, "selector": f.selector,
                                          "approved": f.session is not None, "delivered": f.delivered}
                                         for f in world.forks.values()])
            if (m, path) == ("POST", "/forks/approve"):
                s = api.approve_fork(world, url=body.get("url"), user_code=body.get("user_code"),
                                     fork_key=body.get("fork_key"), user=body.get("user"),
                                     key_password=body.get("key_password"), scopes=body.get("scopes"),
                                     payload=body.get("payload"), raw_payload=body.get("raw_payload"))
                return self._reply(200, s.summary())
            if (m, path) == ("GET", "/sessions"):
                return self._reply(200, [s.summary() for s in world.sessions.values()])
            if (m, path) == ("POST", "/sessions/invalidate"):
                return self._reply(200, {"dropped": double.invalidate(body.get("uid"), body.get("user"))})
            if (m, path) == ("POST", "/sessions/expire-access"):
                return self._reply(200, {"expired": double.expire_access(body.get("uid"))})
            if (m, path) == ("POST", "/sessions/scopes"):
                with world.lock:
                    world.sessions[body["uid"]].scopes = list(body["scopes"])
                return self._reply(200, {"ok": True})
            if (m, path) == ("POST", "/sessions/lock"):
                with world.lock:
                    s = world.sessions[body["uid"]]
                    s.lock_code = body.get("code")
                    s.lock_secs = body.get("secs") if s.lock_code is not None else None
                    s.locked = bool(body.get("locked")) and s.lock_code is not None
                    s.last_activity = time.time()
                return self._reply(200, s.summary())
            if (m, path) == ("POST", "/settings"):
                with world.lock:
                    world.settings.update(body)
                return self._reply(200, dict(world.settings))
            if (m, path) == ("POST", "/downloads/release"):
                return self._reply(200, world.downloads.publish(body))
            if (m, path) == ("POST", "/downloads/agent-instructions"):
                return self._reply(200, world.downloads.set_agent_instructions(body))
            if (m, path) == ("DELETE", "/downloads"):
                world.downloads.clear()
                return self._reply(200, {"ok": True})
            if (m, path) == ("POST", "/shutdown"):
                self._reply(200, {"ok": True})
                double.quit.set()
                return
            answer = control_data.handle(double, m, path, body)
            if answer is not None:
                return self._reply(*answer)
            return self._reply(404, {"error": f"no control route {m} {path}"})
        except (KeyError, ValueError, TypeError, json_format.ParseError) as e:
            return self._reply(400, {"error": f"{type(e).__name__}: {e}"})
        except Exception as e:
            # The server's own error handler says nothing and drops the connection: the test would
            # see a peer that went away instead of what went wrong.
            traceback.print_exc(file=sys.stderr)
            return self._reply(500, {"error": f"{type(e).__name__}: {e}"})

    do_GET = do_POST = do_PUT = do_DELETE = _handle


class Double:
    def __init__(self, world, ca, api_port=0, proxy_port=0, control_port=0, intercept=None,
                 protocols=None):
        self.world = world
        if protocols is not None:
            world.protocols = protocols
        self.ca = ca
        self.api = _Server(("127.0.0.1", api_port), ApiHandler)
        self.api.world = world
        self.api.via = "direct"
        self.api.tls_context = ca.context_for("127.0.0.1", world.protocols)
        self.api6 = None
        if _ipv6_loopback():
            self.api6 = _Server6(("::1", 0), ApiHandler)
            self.api6.world = world
            self.api6.via = "direct"
            self.api6.tls_context = ca.context_for("::1", world.protocols)
        self.proxy = _Server(("127.0.0.1", proxy_port), ProxyHandler)
        self.proxy.world = world
        self.proxy.ca = ca
        self.intercept = intercept   # None: every host; else a list of domain suffixes
        self.proxy.allows = self._allows
        self.control = _Server(("127.0.0.1", control_port), ControlHandler)
        self.control.double = self
        self._threads = []
        self.quit = threading.Event()
        self._stopped = False

    def _allows(self, host):
        if self.intercept is None:
            return True
        return any(host == d or host.endswith("." + d) for d in self.intercept)

    @property
    def api_url(self):
        return f"https://127.0.0.1:{self.api.server_address[1]}"

    @property
    def api_url_v6(self):
        return f"https://[::1]:{self.api6.server_address[1]}" if self.api6 else None

    @property
    def proxy_url(self):
        return f"http://127.0.0.1:{self.proxy.server_address[1]}"

    @property
    def control_url(self):
        return f"http://127.0.0.1:{self.control.server_address[1]}"

    def describe(self):
        return {"api_url": self.api_url, "api_url_v6": self.api_url_v6, "proxy_url": self.proxy_url, "control_url": self.control_url,
                "ca_file": self.ca.ca_file, "scenario": self.world.scenario.get("name"),
                "protocols": self.world.protocols,
                "users": [u.summary() for u in self.world.users]}

    def _listeners(self):
        return [srv for srv in (self.api, self.api6, self.proxy, self.control) if srv is not None]

    def start(self):
        for srv in self._listeners():
            t = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
            t.start()
            self._threads.append(t)

    def stop(self):
        if self._stopped:
            return
        self._stopped = True
        for srv in self._listeners():
            srv.shutdown()
            srv.server_close()
        self.world.close()

    def invalidate(self, uid=None, user=None):
        world = self.world
        with world.lock:
            victims = [s for s in world.sessions.values()
                       if (uid is None or s.uid == uid) and
                       (user is None or (s.user is not None and user in (s.user.name, s.user.email)))]
            for s in victims:
                world.drop_session(s.uid)
            return [s.uid for s in victims]

    def expire_access(self, uid=None):
        """Makes access tokens stale (the next request gets 401) while refresh tokens stay good."""
        world = self.world
        with world.lock:
            done = []
            for s in world.sessions.values():
                if uid is None or s.uid == uid:
                    s.access_token = secrets.token_hex(20)
                    done.append(s.uid)
            return done
