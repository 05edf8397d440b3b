"""A TCP relay that misbehaves on request, for putting between the tunnel
client and tunneld's tunnel listener (the client's server_addr names the
relay).

It relays bytes faithfully, a reset included (a reset on one side resets the
other), until told otherwise:

  cut("rst")   resets both sides of every live connection;
  cut("fin")   closes both sides of every live connection normally;
  stall()      stops forwarding on every live connection, both ways: nothing
               more is read or written and nothing is closed;
  vanish()     the server side goes (reset), while the client side is kept
               open and silent for good: what the client sends is read and
               dropped, nothing comes back, no FIN, no reset;
  plan(n, stall_from_record=k)
               the n-th accepted connection forwards the client's first k TLS
               records, then stalls as above the moment anything beyond them
               arrives (k=0 stalls the TLS handshake itself).

One thread runs every socket (non-blocking, behind a selector), so a reset
never races a blocked read; the calls above run on that thread and return
once done. Loopback only.
"""

import collections
import selectors
import socket
import threading

from transfer import reset_close as _reset

_CHUNK = 256 * 1024
# Bytes read ahead of the other side per direction before reading pauses.
_HIGH_WATER = 1 << 20
_TLS_HEADER = 5


class _Pair:
    """One client connection and its connection to the server."""

    FORWARD, STALLED, VANISHED, CLOSED = "forward", "stalled", "vanished", "closed"

    def __init__(self, number, client, upstream, stall_from_record):
        self.number = number
        self.c = client
        self.u = upstream
        self.mode = self.FORWARD
        self.to_u = bytearray()
        self.to_c = bytearray()
        self.c_eof = False
        self.u_eof = False
        self.u_shut = False
        self.c_shut = False
        self.bytes_up = 0
        self.bytes_down = 0
        # TLS record accounting of what the client sends: the prefix of to_u
        # made of whole records that may go on, and how many went.
        self.stall_from_record = stall_from_record
        self.records = 0
        self.passable = 0

    def sockets(self):
        return [s for s in (self.c, self.u) if s is not None]


class FaultRelay:
    def __init__(self, upstream, listen=("127.0.0.1", 0)):
        self.upstream = upstream
        self._listener = socket.create_server(listen, backlog=128)
        self._listener.setblocking(False)
        self.addr = "%s:%d" % self._listener.getsockname()[:2]
        self._sel = selectors.DefaultSelector()
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._calls = collections.deque()
        self._lock = threading.Lock()
        self._pairs = []
        self._plans = {}
        self.accepted = 0
        self._stop = False
        self._registered = {}
        self._register(self._listener, selectors.EVENT_READ, ("listener", None))
        self._register(self._wake_r, selectors.EVENT_READ, ("wake", None))
        self._thread = threading.Thread(target=self._loop, name="fault-relay", daemon=True)
        self._thread.start()

    # ---- the test's side ----------------------------------------------------

    def plan(self, number, stall_from_record):
        """The number-th connection accepted (counting from 1) stalls after
        the client's first stall_from_record TLS records."""
        self._call(lambda: self._plans.__setitem__(number, stall_from_record))

    def cut(self, how="rst"):
        assert how in ("rst", "fin")
        return self._call(lambda: self._cut_all(how))

    def stall(self):
        return self._call(lambda: self._set_all(_Pair.STALLED))

    def vanish(self):
        return self._call(lambda: self._set_all(_Pair.VANISHED))

    def reap(self):
        """Resets the connections left stalled or vanished by earlier faults."""
        return self._call(self._reap)

    def live(self):
        """[(number, mode)] of the connections still open, oldest first."""
        return self._call(lambda: [(p.number, p.mode) for p in self._pairs])

    def stalled_at(self, number):
        """How many client records connection number let through, once it
        has stalled (None before)."""
        def look():
            for p in self._pairs:
                if p.number == number and p.mode == _Pair.STALLED:
                    return p.records
            return None
        return self._call(look)

    def close(self):
        if self._thread.is_alive():
            self._call(self._shutdown)
            self._thread.join(10)

    # ---- the relay's thread -------------------------------------------------

    def _call(self, fn, timeout=10):
        done = threading.Event()
        box = {}

        def run():
            try:
                box["value"] = fn()
            except BaseException as e:  # handed to the caller
                box["error"] = e
            done.set()

        with self._lock:
            self._calls.append(run)
        self._wake_w.send(b"x")
        if not done.wait(timeout):
            raise AssertionError("the fault relay did not answer")
        if "error" in box:
            raise box["error"]
        return box.get("value")

    def _register(self, sock, events, data):
        if events == 0:
            if sock in self._registered:
                self._sel.unregister(sock)
                del self._registered[sock]
            return
        if sock in self._registered:
            if self._registered[sock] != events:
                self._sel.modify(sock, events, data)
                self._registered[sock] = events
            return
        self._sel.register(sock, events, data)
        self._registered[sock] = events

    def _forget(self, sock):
        if sock is not None and sock in self._registered:
            self._sel.unregister(sock)
            del self._registered[sock]

    def _loop(self):
        while not self._stop:
            for p in list(self._pairs):
                self._update_interest(p)
            for key, events in self._sel.select(timeout=1.0):
                kind, pair = key.data
                if kind == "listener":
                    self._accept()
                elif kind == "wake":
                    self._run_calls()
                elif pair.mode != _Pair.CLOSED:
                    self._service(pair, key.fileobj, events)
        self._sel.close()

    def _run_calls(self):
        try:
            while self._wake_r.recv(4096):
                pass
        except BlockingIOError:
            pass
        while True:
            with self._lock:
                if not self._calls:
                    return
                fn = self._calls.popleft()
            fn()

    def _accept(self):
        while True:
            try:
                c, _ = self._listener.accept()
            except BlockingIOError:
                return
            self.accepted += 1
            number = self.accepted
            host, port = self.upstream.rsplit(":", 1)
            try:
                u = socket.create_connection((host, int(port)), timeout=5)
            except OSError:
                # No server: the client learns it as a refused attempt would be.
                _reset(c)
                continue
            for s in (c, u):
                s.setblocking(False)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            p = _Pair(number, c, u, self._plans.pop(number, None))
            self._pairs.append(p)
            if p.stall_from_record == 0:
                p.mode = _Pair.STALLED

    def _update_interest(self, p):
        if p.mode == _Pair.CLOSED:
            return
        if p.mode == _Pair.STALLED:
            for s in p.sockets():
                self._register(s, 0, None)
            return
        if p.mode == _Pair.VANISHED:
            self._register(p.c, selectors.EVENT_READ, ("pair", p))
            return
        ce = 0
        if not p.c_eof and len(p.to_u) < _HIGH_WATER:
            ce |= selectors.EVENT_READ
        if p.to_c:
            ce |= selectors.EVENT_WRITE
        ue = 0
        if not p.u_eof and len(p.to_c) < _HIGH_WATER:
            ue |= selectors.EVENT_READ
        if self._sendable(p):
            ue |= selectors.EVENT_WRITE
        self._register(p.c, ce, ("pair", p))
        self._register(p.u, ue, ("pair", p))

    def _sendable(self, p):
        return p.passable if p.stall_from_record is not None else len(p.to_u)

    def _count_records(self, p):
        """Lets whole client records through until the planned count; the
        first byte beyond them stalls the connection."""
        while p.records < p.stall_from_record:
            head = p.to_u[p.passable:p.passable + _TLS_HEADER]
            if len(head) < _TLS_HEADER:
                return
            end = p.passable + _TLS_HEADER + int.from_bytes(head[3:5], "big")
            if end > len(p.to_u):
                return
            p.passable = end
            p.records += 1
        if len(p.to_u) > p.passable:
            self._flush_then_stall(p)

    def _flush_then_stall(self, p):
        # What was let through still goes; the rest is held for good.
        p.u.setblocking(True)
        try:
            p.u.sendall(p.to_u[:p.passable])
        except OSError:
            pass
        p.u.setblocking(False)
        del p.to_u[:p.passable]
        p.passable = 0
        p.mode = _Pair.STALLED

    def _service(self, p, sock, events):
        if p.mode == _Pair.VANISHED:
            self._drain_vanished(p)
            return
        if p.mode != _Pair.FORWARD:
            return
        try:
            if events & selectors.EVENT_READ:
                self._read(p, sock)
            if p.mode == _Pair.FORWARD and events & selectors.EVENT_WRITE:
                self._write(p, sock)
            if p.mode == _Pair.FORWARD:
                self._half_close(p)
        except OSError:
            # A reset (or any failure) on one side is a reset on the other.
            self._close_pair(p, "rst")

    def _read(self, p, sock):
        try:
            data = sock.recv(_CHUNK)
        except BlockingIOError:
            return
        if sock is p.c:
            if not data:
                p.c_eof = True
                return
            p.to_u += data
            p.bytes_up += len(data)
            if p.stall_from_record is not None:
                self._count_records(p)
        else:
            if not data:
                p.u_eof = True
                return
            p.to_c += data
            p.bytes_down += len(data)

    def _write(self, p, sock):
        try:
            self._send_some(p, sock)
        except BlockingIOError:
            pass

    def _send_some(self, p, sock):
        if sock is p.u:
            n = self._sendable(p)
            if n:
                sent = sock.send(p.to_u[:n])
                del p.to_u[:sent]
                if p.stall_from_record is not None:
                    p.passable -= sent
        elif p.to_c:
            sent = sock.send(p.to_c)
            del p.to_c[:sent]

    def _half_close(self, p):
        """Passes a FIN on once everything before it has gone."""
        if p.c_eof and not p.to_u and not p.u_shut:
            p.u.shutdown(socket.SHUT_WR)
            p.u_shut = True
        if p.u_eof and not p.to_c and not p.c_shut:
            p.c.shutdown(socket.SHUT_WR)
            p.c_shut = True
        if p.u_shut and p.c_shut:
            self._close_pair(p, "fin")

    def _drain_vanished(self, p):
        try:
            data = p.c.recv(_CHUNK)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            # The client gave up on us; only now does the socket go.
            self._close_pair(p, "fin")

    def _close_pair(self, p, how):
        for s in p.sockets():
            self._forget(s)
            if how == "rst":
                _reset(s)
            else:
                s.close()
        p.c = p.u = None
        p.mode = _Pair.CLOSED
        self._pairs.remove(p)

    def _cut_all(self, how):
        n = 0
        for p in list(self._pairs):
            self._close_pair(p, how)
            n += 1
        return n

    def _set_all(self, mode):
        n = 0
        for p in self._pairs:
            if p.mode != _Pair.FORWARD:
                continue
            p.mode = mode
            n += 1
            if mode == _Pair.VANISHED:
                self._forget(p.u)
                _reset(p.u)
                p.u = None
        return n

    def _reap(self):
        n = 0
        for p in list(self._pairs):
            if p.mode in (_Pair.STALLED, _Pair.VANISHED):
                self._close_pair(p, "rst")
                n += 1
        return n

    def _shutdown(self):
        self._cut_all("rst")
        self._forget(self._listener)
        self._listener.close()
        self._forget(self._wake_r)
        self._stop = True
