"""HTTP/2 on one TLS connection (python3-h2): streams multiplexed, each request answered by a
thread of its own so that a slow answer holds up no other, and flow control kept both ways.

One thread owns the connection: it alone touches the socket and the h2 state machine (an SSL
socket must not be read and written from two threads at once). Workers hand their answers back
through a queue and wake it with a byte on a socket pair.
"""
import queue
import select
import socket
import ssl
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings
import hyperframe.frame

from . import exchange

# What the double grants the client: streams at once, and receive windows large enough that a
# 10 MiB chunk is not held up by a window update every 64 KiB.
MAX_STREAMS = 100
STREAM_WINDOW = 4 * 1024 * 1024
CONNECTION_WINDOW = 32 * 1024 * 1024


class _Cut(Exception):
    """The connection is dropped without a close: a fault asked for it."""


class _Stream:
    def __init__(self, headers):
        self.headers = headers
        self.body = bytearray()
        self.reset = False
        self.answer = None
        self.limit = 0
        self.sent = 0


class Connection:
    def __init__(self, sock, world, via, tunnel_host=None):
        self.sock = sock
        self.world = world
        self.via = via
        self.tunnel_host = tunnel_host
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=False, header_encoding="utf-8"))
        self.streams = {}
        self.sending = {}
        self.ready = queue.SimpleQueue()
        self.wake_r, self.wake_w = socket.socketpair()
        self.closed = False
        self.highest = 0          # the highest stream the client opened
        self.goaway_last = None   # the last stream served once a GOAWAY went out

    def run(self):
        try:
            self._loop()
        except _Cut:
            self._drop()
        except (ssl.SSLError, OSError, h2.exceptions.ProtocolError):
            pass
        finally:
            self.closed = True
            for s in (self.wake_r, self.wake_w):
                s.close()

    def _drop(self):
        try:
            socket.socket.shutdown(self.sock, socket.SHUT_RDWR)
        except OSError:
            pass

    def _loop(self):
        c = self.h2
        c.initiate_connection()
        c.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: MAX_STREAMS,
                           h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: STREAM_WINDOW})
        c.increment_flow_control_window(CONNECTION_WINDOW - c.inbound_flow_control_window)
        self._flush()
        while True:
            if self._pump():
                self._flush()
                self._linger()
                return
            self._flush()
            if self.sock.pending():
                readable = [self.sock]
            else:
                readable, _, _ = select.select([self.sock, self.wake_r], [], [], 5)
            if self.wake_r in readable:
                self.wake_r.recv(4096)
            if self.sock not in readable:
                continue
            self.sock.setblocking(False)
            try:
                data = self.sock.recv(65536)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                continue
            finally:
                self.sock.setblocking(True)
            if not data:
                return
            try:
                events = c.receive_data(data)
            except h2.exceptions.ProtocolError:
                self._flush()
                return
            for ev in events:
                if isinstance(ev, h2.events.ConnectionTerminated):
                    return
                self._event(ev)

    def _linger(self, seconds=2.0):
        """Reads and drops what the client still sends until it closes (or `seconds` pass), as a
        server does after its GOAWAY: closing at once could reset the connection before the client
        has read the GOAWAY."""
        end = time.monotonic() + seconds
        try:
            while time.monotonic() < end:
                if not self.sock.pending():
                    readable, _, _ = select.select([self.sock], [], [], max(end - time.monotonic(), 0))
                    if not readable:
                        return
                if not self.sock.recv(65536):
                    return
        except (ssl.SSLError, OSError):
            pass

    def _flush(self):
        out = self.h2.data_to_send()
        if out:
            self.sock.sendall(out)

    def _event(self, ev):
        c = self.h2
        if isinstance(ev, h2.events.RequestReceived):
            self.highest = max(self.highest, ev.stream_id)
            if self.goaway_last is not None and ev.stream_id > self.goaway_last:
                return  # opened after the GOAWAY: ignored, as the client knows
            self.streams[ev.stream_id] = _Stream(ev.headers)
        elif isinstance(ev, h2.events.DataReceived):
            st = self.streams.get(ev.stream_id)
            c.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            if st is None or st.reset:
                return
            st.body += ev.data
            if len(st.body) > exchange.MAX_BODY:
                st.reset = True
                c.reset_stream(ev.stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
        elif isinstance(ev, h2.events.StreamEnded):
            st = self.streams.get(ev.stream_id)
            if st is not None and not st.reset:
                threading.Thread(target=self._work, args=(ev.stream_id, st), daemon=True).start()
        elif isinstance(ev, h2.events.StreamReset):
            st = self.streams.pop(ev.stream_id, None)
            self.sending.pop(ev.stream_id, None)
            if st is not None:
                st.reset = True

    def _work(self, stream_id, st):
        pseudo = {k: v for k, v in st.headers if k.startswith(":")}
        headers = [(k, v) for k, v in st.headers if not k.startswith(":") and k != "cookie"]
        cookies = [v for k, v in st.headers if k == "cookie"]
        if cookies:
            # HTTP/2 may split the cookie header in crumbs; the endpoints read it whole.
            headers.append(("cookie", "; ".join(cookies)))
        host = self.tunnel_host or pseudo.get(":authority")
        answer = exchange.serve(self.world, self.via, "h2", pseudo.get(":method", ""),
                                pseudo.get(":path", "/"), host, headers, bytes(st.body))
        if self.closed:
            return
        self.ready.put((stream_id, answer))
        try:
            self.wake_w.send(b"x")
        except OSError:
            pass

    def _goaway(self, last):
        """Sends a GOAWAY without error naming `last` (the h2 state machine is not told, so that the
        streams up to it can still be answered) and forgets every stream above it."""
        self._flush()
        frame = hyperframe.frame.GoAwayFrame(0)
        frame.last_stream_id = last
        frame.error_code = 0
        self.sock.sendall(frame.serialize())
        self.goaway_last = last if self.goaway_last is None else min(self.goaway_last, last)
        for stream_id in [s for s in self.streams if s > self.goaway_last]:
            del self.streams[stream_id]
            self.sending.pop(stream_id, None)

    def _pump(self):
        """Starts the answers the workers finished and sends what the windows allow. True when a
        GOAWAY went out and every stream up to its last one is done: the connection closes."""
        c = self.h2
        while True:
            try:
                stream_id, answer = self.ready.get_nowait()
            except queue.Empty:
                break
            st = self.streams.get(stream_id)
            if st is None or st.reset:
                continue
            if answer.cut:
                raise _Cut()
            if answer.reset is not None:
                del self.streams[stream_id]
                c.reset_stream(stream_id, answer.reset)
                continue
            if answer.goaway is not None and answer.goaway[0] == "before":
                last = stream_id - 2 if answer.goaway[1] is None else min(answer.goaway[1], stream_id - 2)
                self._goaway(max(last, 0))
                continue
            st.answer = answer
            if answer.stream_length is not None:
                st.limit = answer.stream_length
            else:
                st.limit = len(answer.data) if answer.truncate is None else min(answer.truncate, len(answer.data))
            empty = st.limit == 0 and answer.truncate is None
            c.send_headers(stream_id, [(":status", str(answer.status))] + answer.headers, end_stream=empty)
            if empty:
                del self.streams[stream_id]
            else:
                self.sending[stream_id] = st
            if answer.goaway is not None:
                self._goaway(self.highest if answer.goaway[1] is None else answer.goaway[1])
        for stream_id, st in list(self.sending.items()):
            try:
                while st.sent < st.limit:
                    window = min(c.local_flow_control_window(stream_id), c.max_outbound_frame_size)
                    if window <= 0:
                        break
                    n = int(min(window, st.limit - st.sent))
                    end = st.answer.truncate is None and st.sent + n == st.limit
                    if st.answer.stream_length is not None:
                        data = bytes(n)
                    else:
                        data = st.answer.data[st.sent:st.sent + n]
                    c.send_data(stream_id, data, end_stream=end)
                    st.sent += n
            except h2.exceptions.StreamClosedError:
                st.sent = st.limit
            if st.sent == st.limit:
                if st.answer.truncate is not None:
                    self._flush()
                    raise _Cut()
                del self.sending[stream_id]
                self.streams.pop(stream_id, None)
        return self.goaway_last is not None and not any(s <= self.goaway_last for s in self.streams)
