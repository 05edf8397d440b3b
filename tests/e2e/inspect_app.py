"""A local web app for the inspector's tests: HTTP/1.1 with keep-alive,
bodies by length or chunked (answered with their SHA-256), a WebSocket that
answers each message reversed, and an endless server-sent-event stream."""

import base64
import hashlib
import http.server
import os
import struct
import threading
import time
from collections import defaultdict

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def ws_frame(payload, mask):
    """One final binary frame; masked as a client sends it."""
    n = len(payload)
    head = bytes([0x82])
    bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def _read_exact(read, n):
    out = b""
    while len(out) < n:
        chunk = read(n - len(out))
        if not chunk:
            raise EOFError("connection ended inside a frame")
        out += chunk
    return out


def ws_read_frame(sock_or_read):
    """The payload of one frame, read from a socket or a read(n) function."""
    read = sock_or_read.recv if hasattr(sock_or_read, "recv") else sock_or_read
    b0, b1 = _read_exact(read, 2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", _read_exact(read, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", _read_exact(read, 8))[0]
    key = _read_exact(read, 4) if b1 & 0x80 else None
    payload = _read_exact(read, n)
    if key:
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return payload


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _path(self):
        return self.path.split("?", 1)[0]

    def _answer(self, body, status=200, ctype="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def do_GET(self):
        path = self._path()
        self.server.app.hits[path] += 1
        if path == "/ws" and self.headers.get("Upgrade", "").lower() == "websocket":
            return self._websocket()
        if path == "/events":
            return self._events()
        self._answer(f"GET {path}\n".encode())

    def _record(self):
        path = self._path()
        self.server.app.hits[path] += 1
        body = self._body()
        self.server.app.bodies[path] = body
        self.server.app.headers[path] = dict(self.headers)
        self._answer(hashlib.sha256(body).hexdigest().encode())

    do_POST = _record
    do_PUT = _record

    def _websocket(self):
        accept = base64.b64encode(hashlib.sha1((self.headers["Sec-WebSocket-Key"] + WS_GUID).encode()).digest())
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept.decode())
        self.end_headers()
        self.wfile.flush()
        try:
            while True:
                msg = ws_read_frame(self.rfile.read)
                self.wfile.write(ws_frame(msg[::-1], mask=False))
                self.wfile.flush()
        except (EOFError, OSError, ValueError):
            pass
        self.close_connection = True

    def _events(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            # Bounded: the test reads a few and goes away.
            for n in range(1000):
                self.wfile.write(f"data: {n}\n\n".encode())
                self.wfile.flush()
                time.sleep(0.02)
        except OSError:
            pass
        self.close_connection = True


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64


class InspectApp:
    def __init__(self):
        self.hits = defaultdict(int)
        self.bodies = {}
        self.headers = {}
        self.srv = _Server(("127.0.0.1", 0), _Handler)
        self.srv.app = self
        self.port = self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def close(self):
        self.srv.shutdown()
        self.srv.server_close()
