"""One API request as both protocols serve it: faults, the endpoint, the log entry, the in-flight
count. What goes on the wire (HTTP/1.1 or HTTP/2 framing) is the caller's job.

Fault actions that shape the answer on the wire:
- `cut`: the connection is dropped without an answer;
- `truncate`: N bytes of the body go out (after headers that announce all of it), then the cut;
- `apply`: the request is applied first, then the fault's `status` (or `cut`) replaces the answer;
- `goaway`: "before" or "after": HTTP/2 sends a GOAWAY with `last_stream_id` in place of this
  stream's answer (the request is not served; the last stream defaults to the one before it) or
  right after it (the last stream defaults to the highest one received). Streams up to the last
  run to their end, the others get no answer (an answer of a stream already served above the last
  one is dropped, so a low `last_stream_id` suits requests that change nothing), and the
  connection closes when they are done. HTTP/1.1 has no GOAWAY: "before" is a cut, "after" an
  answer with "connection: close";
- `reset`: an HTTP/2 error code (7, REFUSED_STREAM, or any other): the stream is reset with it
  instead of an answer; the request is served only with `apply`. HTTP/1.1: a cut;
- `endless`: the answer's body never ends (HTTP/1.1: chunked; HTTP/2: DATA frames);
- `content_length`: the answer declares that many body bytes and goes on sending zeros towards
  them.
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

    def __init__(self, status=None, headers=(), data=b"", cut=False, truncate=None, goaway=None,
                 reset=None, stream_length=None):
        self.status = status
        self.headers = list(headers)
        self.data = data
        self.cut = cut
        self.truncate = truncate
        self.goaway = goaway              # ("before" | "after", last_stream_id or None)
        self.reset = reset                # an HTTP/2 error code
        self.stream_length = stream_length  # zeros sent as the body: a count, or ENDLESS


ENDLESS = float("inf")
RESET_CODES = {"REFUSED_STREAM": 7, "INTERNAL_ERROR": 2, "CANCEL": 8, "PROTOCOL_ERROR": 1}


def _goaway_of(action):
    when = action.get("goaway")
    if when is None:
        return None
    if when not in ("before", "after"):
        raise ValueError("goaway is before or after")
    last = action.get("last_stream_id")
    return (when, None if last is None else int(last))


def _reset_of(action):
    code = action.get("reset")
    if code is None:
        return None
    return RESET_CODES[code] if isinstance(code, str) else int(code)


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
    goaway = _goaway_of(action)
    reset = _reset_of(action)
    if (goaway is not None and goaway[0] == "before") or (reset is not None and not applied):
        # Not served: the stream gets a GOAWAY or a reset in place of its answer.
        entry["status"] = None
        entry["goaway" if reset is None else "reset"] = goaway[0] if reset is None else reset
        world.record(entry)
        return Answer(goaway=goaway, reset=reset)
    reply = None
    if applied:
        entry["applied"] = True
        reply = _dispatch(world, call, path, host)
        entry["applied_status"] = reply.status
    if action.get("cut") or reset is not None:
        entry["status"] = None
        if reset is not None:
            entry["reset"] = reset
        world.record(entry)
        return Answer(cut=reset is None, reset=reset)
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
    stream_length = None
    if action.get("endless"):
        stream_length = ENDLESS
    elif action.get("content_length") is not None:
        stream_length = int(action["content_length"])
    if stream_length is not None:
        data = b""
        out = [(k, v) for k, v in out if k != "content-length"]
        if stream_length is not ENDLESS:
            out.append(("content-length", str(stream_length)))
    return Answer(reply.status, out, data, truncate=None if truncate is None else int(truncate),
                  goaway=goaway, stream_length=stream_length)


def _dispatch(world, call, path, host):
    served = world.downloads.serve(path, host)
    return api.dispatch(call) if served is None else api.Reply(served[0], None, raw=served[1])
