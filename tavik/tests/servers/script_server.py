#!/usr/bin/python3
"""A scriptable HTTPS test server for the transport tests, on 127.0.0.1
(and on ::1 for the --tls6 listeners).

It speaks HTTP/1.1 and HTTP/2 (ALPN), answers DNS-over-HTTPS queries from a
zone file, and injects the faults that the tests need. The behaviour is
chosen by the request path:

  /ok                      200 "ok"
  /status/CODE             that status (query retry_after=N adds the header)
  /seq/KEY/C1,C2,...       the n-th request for KEY gets Cn (the last repeats); Cn is a status or one of
                           cut (as /cut), refuse (HTTP/2: the stream reset with REFUSED_STREAM),
                           goaway (as /goaway), big (a head announcing 64 MiB and one byte, then zeros),
                           endless (a body of zeros without end: chunked on HTTP/1.1), and on HTTP/2:
                           resetN (the stream reset with error code N instead of an answer),
                           headresetN (the head of an answer, then the stream reset with code N),
                           headgoaway (the head of an answer, then a GOAWAY whose last stream is
                           below this one)
  /hits/KEY                how many requests KEY has had
  /delay/MS                200 after MS milliseconds
  /cut                     a head announcing 100000 bytes, 10 bytes, then the end of the connection
  /slowcut/MS              /cut after MS milliseconds
  /stall                   nothing at all any more on this connection (HTTP/2: no PING answers either)
  /goaway                  HTTP/2: GOAWAY without error that leaves the stream unprocessed
  /echo                    the request (method, path, headers, authority: the HTTP/1.1 host header or the
                           HTTP/2 :authority, sni: the TLS server name or null) as JSON
  /stats                   {"connections": N}
  /dns-query?dns=...       a DNS answer from the zone
"""
import argparse
import base64
import json
import socket
import ssl
import sys
import threading
import time
import urllib.parse

import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset

LOCK = threading.Lock()
BIG = 64 * 1024 * 1024 + 1  # one byte more than the client takes
STREAM_BLOCKS = 4096        # 256 MiB of zeros at most for one endless answer
HITS = {}
STATS = {"connections": 0}
ZONE = {}


def answer_dns(wire):
    query = dns.message.from_wire(wire)
    resp = dns.message.make_response(query)
    q = query.question[0]
    key = f"{q.name.to_text()} {dns.rdatatype.to_text(q.rdtype)}"
    entry = ZONE.get(key)
    if isinstance(entry, dict):
        if "rcode" in entry:
            resp.set_rcode(dns.rcode.from_text(entry["rcode"]))
        if "delay_ms" in entry:
            time.sleep(entry["delay_ms"] / 1000)
        entry = entry.get("records", [])
    for rec in entry or []:
        rtype, text = rec.split(" ", 1)
        name = q.name if rtype != "CNAME-TARGET" else q.name
        rrset = dns.rrset.from_text(name, 60, "IN", rtype, text)
        resp.answer.append(rrset)
    return resp.to_wire()


def respond(method, target, headers, body, info):
    """Returns (status, headers, body, action) for one request; info: its authority and the connection's sni."""
    url = urllib.parse.urlsplit(target)
    path = url.path
    query = urllib.parse.parse_qs(url.query)
    parts = [p for p in path.split("/") if p]
    if path == "/ok":
        return 200, [], b"ok", None
    if parts[:1] == ["status"]:
        extra = []
        if "retry_after" in query:
            extra.append(("retry-after", query["retry_after"][0]))
        return int(parts[1]), extra, b"status body", None
    if parts[:1] == ["seq"]:
        key, codes = parts[1], parts[2].split(",")
        with LOCK:
            n = HITS.get(key, 0)
            HITS[key] = n + 1
        extra = []
        if "retry_after" in query:
            extra.append(("retry-after", query["retry_after"][0]))
        code = codes[min(n, len(codes) - 1)]
        if not code.isdigit():
            return 200, extra, b"0123456789", code
        return int(code), extra, b"seq body", None
    if parts[:1] == ["hits"]:
        with LOCK:
            return 200, [], str(HITS.get(parts[1], 0)).encode(), None
    if parts[:1] == ["delay"]:
        time.sleep(int(parts[1]) / 1000)
        return 200, [], b"late", None
    if parts[:1] == ["redirect"]:
        # /redirect/N: N redirects, then an answer.
        n = int(parts[1])
        if n == 0:
            return 200, [], b"arrived", None
        return 302, [("location", f"/redirect/{n - 1}")], b"", None
    if parts[:1] == ["pattern"]:
        # /pattern/N: N bytes counting 0..250 over and over, so that a byte
        # lost, doubled or out of place shows; ?trickle=1 sends them in pieces
        # with pauses between (HTTP/1.1).
        n = int(parts[1])
        return 200, [], (bytes(range(251)) * (n // 251 + 1))[:n], "trickle" if "trickle" in query else None
    if path == "/cut":
        return 200, [], b"0123456789", "cut"
    if parts[:1] == ["slowcut"]:
        time.sleep(int(parts[1]) / 1000)
        return 200, [], b"0123456789", "cut"
    if path == "/stall":
        return 0, [], b"", "stall"
    if path == "/goaway":
        return 0, [], b"", "goaway"
    if path == "/echo":
        doc = {"method": method, "target": target, "headers": [[k, v] for k, v in headers], "body": len(body),
               "authority": info.get("authority"), "sni": info.get("sni")}
        return 200, [("content-type", "application/json")], json.dumps(doc).encode(), None
    if path == "/stats":
        with LOCK:
            return 200, [], json.dumps(STATS).encode(), None
    if path == "/dns-query":
        wire = base64.urlsafe_b64decode(query["dns"][0] + "=" * (-len(query["dns"][0]) % 4))
        return 200, [("content-type", "application/dns-message")], answer_dns(wire), None
    if path == "/html":
        return 200, [("content-type", "text/html")], b"<html>not dns</html>", None
    return 404, [], b"not found", None


def serve_h1(conn, info):
    buf = b""
    while True:
        while b"\r\n\r\n" not in buf:
            data = conn.recv(65536)
            if not data:
                return
            buf += data
        head, buf = buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = []
        for line in lines[1:]:
            k, v = line.split(":", 1)
            headers.append((k.strip(), v.strip()))
        length = int(next((v for k, v in headers if k.lower() == "content-length"), "0"))
        while len(buf) < length:
            data = conn.recv(65536)
            if not data:
                return
            buf += data
        body, buf = buf[:length], buf[length:]
        host = next((v for k, v in headers if k.lower() == "host"), None)
        status, extra, payload, action = respond(method, target, headers, body, dict(info, authority=host))
        if action == "stall":
            time.sleep(3600)
            return
        out = f"HTTP/1.1 {status} X\r\n"
        for k, v in extra:
            out += f"{k}: {v}\r\n"
        if action in ("big", "endless"):
            out += "transfer-encoding: chunked\r\n\r\n" if action == "endless" else \
                f"content-length: {BIG}\r\n\r\n"
            conn.sendall(out.encode())
            block = bytes(65536)
            frame = b"10000\r\n" + block + b"\r\n" if action == "endless" else block
            for _ in range(STREAM_BLOCKS):  # until the client goes away
                conn.sendall(frame)
            return
        announced = 100000 if action == "cut" else len(payload)
        out += f"content-length: {announced}\r\n\r\n"
        if action == "trickle":
            # The head with the first bytes, then the rest in three pieces;
            # the last piece is a single byte.
            wire = out.encode() + payload
            cuts = [len(out) + len(payload) // 3, len(out) + 2 * len(payload) // 3, len(wire) - 1]
            start = 0
            for cut in cuts + [len(wire)]:
                conn.sendall(wire[start:cut])
                start = cut
                time.sleep(0.05)
            continue
        conn.sendall(out.encode() + payload)
        if action == "cut":
            return


def serve_h2(conn, info):
    import h2.config
    import h2.connection
    import h2.events

    h2conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    h2conn.initiate_connection()
    conn.sendall(h2conn.data_to_send())
    streams = {}
    silent = False
    send_lock = threading.Lock()

    def flush():
        data = h2conn.data_to_send()
        if data and not silent:
            conn.sendall(data)

    def answer(stream_id, headers, body):
        nonlocal silent
        hd = dict(headers)
        status, extra, payload, action = respond(hd[":method"], hd[":path"],
                                                 [(k, v) for k, v in headers if not k.startswith(":")], body,
                                                 dict(info, authority=hd.get(":authority")))
        with send_lock:
            if action == "stall":
                silent = True
                return
            if action == "goaway":
                h2conn.close_connection(error_code=0, last_stream_id=stream_id - 1)
                flush()
                return
            if action == "refuse":
                h2conn.reset_stream(stream_id, error_code=7)
                flush()
                return
            if action is not None and action.startswith("reset"):
                h2conn.reset_stream(stream_id, error_code=int(action[len("reset"):]))
                flush()
                return
            if action is not None and (action.startswith("headreset") or action == "headgoaway"):
                h2conn.send_headers(stream_id, [(":status", str(status)), ("content-length", str(len(payload)))])
                flush()
                if action == "headgoaway":
                    h2conn.close_connection(error_code=0, last_stream_id=max(stream_id - 2, 0))
                else:
                    h2conn.reset_stream(stream_id, error_code=int(action[len("headreset"):]))
                flush()
                return
            if action in ("big", "endless"):
                length = [] if action == "endless" else [("content-length", str(BIG))]
                h2conn.send_headers(stream_id, [(":status", str(status))] + extra + length)
                flush()
        if action in ("big", "endless"):
            stream_zeros(stream_id)
            return
        with send_lock:
            h2conn.send_headers(stream_id, [(":status", str(status))] + extra +
                                [("content-length", str(100000 if action == "cut" else len(payload)))])
            h2conn.send_data(stream_id, payload, end_stream=action != "cut")
            flush()
            if action == "cut":
                conn.shutdown(socket.SHUT_RDWR)

    def stream_zeros(stream_id):
        # DATA frames as the windows allow, until the client resets the stream or goes away.
        for _ in range(STREAM_BLOCKS * 4):
            with send_lock:
                try:
                    n = min(h2conn.local_flow_control_window(stream_id), h2conn.max_outbound_frame_size)
                    if n > 0:
                        h2conn.send_data(stream_id, bytes(n))
                        flush()
                except Exception:  # the stream or the connection is gone
                    return
            if n <= 0:
                time.sleep(0.005)

    while True:
        data = conn.recv(65536)
        if not data:
            return
        with send_lock:
            events = h2conn.receive_data(data)
        for ev in events:
            if isinstance(ev, h2.events.RequestReceived):
                if ev.stream_ended:
                    # Answered once: the StreamEnded event that follows finds no stream.
                    threading.Thread(target=answer, args=(ev.stream_id, ev.headers, b""), daemon=True).start()
                else:
                    streams[ev.stream_id] = [ev.headers, b""]
            elif isinstance(ev, h2.events.DataReceived):
                streams[ev.stream_id][1] += ev.data
                with send_lock:
                    h2conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded) and ev.stream_id in streams:
                hdrs, body = streams[ev.stream_id]
                threading.Thread(target=answer, args=(ev.stream_id, hdrs, body), daemon=True).start()
        with send_lock:
            flush()


def handle(raw, ctx):
    with LOCK:
        STATS["connections"] += 1
    try:
        conn = ctx.wrap_socket(raw, server_side=True) if ctx else raw
        proto = conn.selected_alpn_protocol() if ctx else None
        info = {"sni": getattr(conn, "sni", None)}
        if proto == "h2":
            serve_h2(conn, info)
        else:
            serve_h1(conn, info)
    except Exception as e:  # a test client that went away
        print(f"connection ended: {e!r}", file=sys.stderr)
    finally:
        try:
            raw.close()
        except OSError:
            pass


def listen(port, ctx, v6=False):
    srv = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("::1" if v6 else "127.0.0.1", port))
    srv.listen(64)
    while True:
        raw, _ = srv.accept()
        threading.Thread(target=handle, args=(raw, ctx), daemon=True).start()


def remember_sni(sock, server_name, _ctx):
    # server_name is None when the client sent no server name; /echo shows it.
    sock.sni = server_name


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--tls", action="append", default=[], help="PORT:ALPN where ALPN is h2, http/1.1 or none")
    ap.add_argument("--tls6", action="append", default=[], help="the same on ::1")
    ap.add_argument("--plain", type=int, action="append", default=[])
    ap.add_argument("--zone")
    args = ap.parse_args()
    if args.zone:
        with open(args.zone) as f:
            ZONE.update(json.load(f))
    threads = []
    for listener, v6 in [(t, False) for t in args.tls] + [(t, True) for t in args.tls6]:
        port, alpn = listener.split(":", 1)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        ctx.sni_callback = remember_sni
        if alpn == "h2":
            ctx.set_alpn_protocols(["h2", "http/1.1"])
        elif alpn == "http/1.1":
            ctx.set_alpn_protocols(["http/1.1"])
        threads.append(threading.Thread(target=listen, args=(int(port), ctx, v6), daemon=True))
    for port in args.plain:
        threads.append(threading.Thread(target=listen, args=(port, None), daemon=True))
    for t in threads:
        t.start()
    print("ready", flush=True)
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
