"""One API request as both protocols serve it: faults, the endpoint, the log entry, the in-flight
count. What goes on the wire (HTTP/1.1 or HTTP/2 framing) is the caller's job.

Fault actions that shape the answer on the wire:
- `cut`: the connection is dropped without an answer;
- `truncate`: N bytes of the body go out (after headers that announce all of it), then the cut;
- `apply`: the request is applied first, then the fault's `status` (or `cut`) replaces the answer.
"""
import base64
import json
import secrets
import time
from urllib.parse import parse_qsl, urlsplit

from . import api

MAX_BODY = 256 * 1024 * 1024


class Answer:
    """What the transport sends: status, header pairs (names in lower case), the body; `cut`
    when nothing goes out, `truncate` (a byte count) when the connection drops inside the body."""

    def __init__(self, status=None, headers=(), data=b"", cut=False, truncate=None):
        self.status = status
        self.headers = list(headers)
        self.data = data
        self.cut = cut
        self.truncate = truncate


def api_path(raw_path):
    """The path under the API's base: "/api" (custom environments) or "/" (test environments)."""
    if raw_path == "/api":
        return "/"
    if raw_path.startswith("/api/"):
        return raw_path[len("/api"):]
    return raw_path


def _fault_reply(action):
    if action.get("locked"):
        return api.Reply(int(action.get("status", 422)), api.error_body(300008, "Session is locked"))
    if "status" not in action:
        return None
    status = int(action["status"])
    body = action.get("body", api.error_body(action.get("code", status),
                                             action.get("error", "Injected fault")))
    extra = [(k, str(v)) for k, v in action.get("headers", {}).items()]
    if "retry_after" in action:
        extra.append(("retry-after", str(action["retry_after"])))
    if "raw_body" in action:
        # Bytes as given, for bodies that are not whole JSON documents.
        return api.Reply(status, None, extra, raw=action["raw_body"].encode())
    return api.Reply(status, body, extra)


def _invalidate(call, scope):
    world = call.world
    uid = call.header("x-qz-uid")
    with world.lock:
        s = world.sessions.get(uid or "")
        if s is None:
            return
        if scope == "user" and s.user is not None:
            for other in [x for x in world.sessions.values() if x.user is s.user]:
                world.drop_session(other.uid)
        else:
            world.drop_session(s.uid)


def serve(world, via, protocol, method, target, host, headers, raw_body):
    """Answers one request. `headers` are the request's pairs as received (pseudo-headers left out)."""
    started = time.time()
    split = urlsplit(target)
    path = api_path(split.path)
    query = parse_qsl(split.query, keep_blank_values=True)
    entry = {
        "time": started, "via": via, "protocol": protocol, "host": host,
        "method": method, "raw_path": split.path, "path": path, "query": query,
        "query_text": split.query, "headers": list(headers), "body": None, "json": None,
    }
    try:
        entry["body"] = raw_body.decode("utf-8")
        if raw_body:
            entry["json"] = json.loads(entry["body"])
    except UnicodeDecodeError:
        entry["body_b64"] = base64.b64encode(raw_body).decode()
    except ValueError:
        pass

    route = api.route_name(method, path)
    world.inflight_begin(route)
    try:
        return _serve(world, entry, method, path, query, headers, raw_body, host, started)
    finally:
        world.inflight_end(route)


def _serve(world, entry, method, path, query, headers, raw_body, host, started):
    call = api.Call(world, method, path, query, headers, raw_body)
    rule = world.take_fault(method, path, entry["via"])
    action = rule.action if rule is not None else {}
    if rule is not None:
        entry["fault"] = rule.id
    if action.get("delay"):
        time.sleep(float(action["delay"]))
    applied = bool(action.get("apply"))
    reply = None
    if applied:
        entry["applied"] = True
        reply = _dispatch(world, call, path, host)
        entry["applied_status"] = reply.status
    if action.get("cut"):
        entry["status"] = None
        world.record(entry)
        return Answer(cut=True)
    if action.get("invalidate_session"):
        _invalidate(call, action.get("invalidate_session"))
    faulted = _fault_reply(action)
    if faulted is not None:
        reply = faulted
    if reply is None:
        reply = _dispatch(world, call, path, host)
    entry["status"] = reply.status
    entry["response"] = reply.body if reply.raw is None else None
    entry["duration"] = time.time() - started
    world.record(entry)

    if reply.raw is not None:
        data, ctype = reply.raw, "application/octet-stream"
    else:
        data = json.dumps(reply.body, separators=(",", ":")).encode() if reply.body is not None else b""
        ctype = "application/json"
    out = [("content-type", ctype), ("content-length", str(len(data)))]
    out += [(k.lower(), v) for k, v in reply.headers]
    if world.settings.get("session_cookie") and "Session-Id=" not in (call.header("cookie") or ""):
        out.append(("set-cookie", f"Session-Id={secrets.token_hex(12)}; Path=/; Secure; HttpOnly"))
    if method == "HEAD":
        data = b""
    truncate = action.get("truncate")
    return Answer(reply.status, out, data, truncate=None if truncate is None else int(truncate))


def _dispatch(world, call, path, host):
    served = world.downloads.serve(path, host)
    return api.dispatch(call) if served is None else api.Reply(served[0], None, raw=served[1])
