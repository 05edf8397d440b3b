"""Checked transfers through a tunnel, judged at both ends.

A visitor opens a connection to the tunnel's public port and sends a fixed
size header naming the transfer: its id, its direction (up: visitor to local
service, down: local service to visitor), the seed of its pseudo-random
payload and its length. Then the sender streams the payload and half-closes;
the receiver reads to the end of data and answers with the count and SHA-256
of what it got, then closes. So each end knows what it should have seen, and
records how its side ended:

  sender:   acked (the receiver confirmed every byte), reset, error, timeout,
            or the faults no-ack (a clean end without the confirmation) and
            bad-ack (the receiver got something else);
  receiver: eof (a clean end of data: complete only with the right count and
            digest), reset, error, timeout.

A complete transfer is acked at one end and a clean, exact eof at the other;
a failed one is a reset or error at both. A clean end of a cut transfer is
the fault these checks exist for.
"""

import functools
import hashlib
import random
import socket
import struct
import threading
import time

HEADER_SIZE = 64
_CHUNK = 1 << 20
RESET_ERRORS = (ConnectionResetError, BrokenPipeError, ConnectionAbortedError)
# Outcomes of one end that are failures seen as failures.
FAILED = ("reset", "error")


def payload(seed, length, chunk=_CHUNK):
    """The deterministic pseudo-random payload of (seed, length), in pieces."""
    rng = random.Random(seed)
    left = length
    while left > 0:
        n = min(chunk, left)
        yield rng.randbytes(n)
        left -= n


@functools.lru_cache(maxsize=64)
def digest_of(seed, length):
    h = hashlib.sha256()
    for piece in payload(seed, length):
        h.update(piece)
    return h.hexdigest()


def reset_close(sock):
    """Closes sock with a reset (RST), as a crashing or aborting program would."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def header(xid, direction, seed, length):
    text = f"XFER {xid} {direction} {seed} {length}".encode()
    assert len(text) < HEADER_SIZE
    return text.ljust(HEADER_SIZE - 1) + b"\n"


def parse_header(data):
    parts = data.decode().split()
    if len(parts) != 5 or parts[0] != "XFER" or parts[2] not in ("up", "down"):
        raise ValueError(f"bad transfer header {data!r}")
    return parts[1], parts[2], int(parts[3]), int(parts[4])


def _classify(exc):
    if isinstance(exc, socket.timeout):
        return "timeout"
    if isinstance(exc, RESET_ERRORS):
        return "reset"
    return "error"


class End:
    """What one end of a transfer did and saw."""

    def __init__(self, side, role, xid, seed, length):
        self.side = side  # "visitor" or "local"
        self.role = role  # "sender" or "receiver"
        self.xid = xid
        self.seed = seed
        self.length = length
        self.how = "pending"
        self.count = 0  # bytes sent or received so far
        self.digest = None
        self.detail = ""
        self.done = threading.Event()
        # Monotonic times of the start and the end, for matching with faults.
        self.started = time.monotonic()
        self.ended = None

    def finish(self, how, detail=""):
        self.how = how
        self.detail = detail
        self.ended = time.monotonic()
        self.done.set()

    def exact(self):
        """A receiver's clean end with every byte right."""
        return (self.how == "eof" and self.count == self.length
                and self.digest == digest_of(self.seed, self.length))

    def complete(self):
        return self.how == "acked" if self.role == "sender" else self.exact()

    def failed(self):
        return self.how in FAILED

    def fault(self):
        """A failure passed off as success at this end, or wrong bytes; None if none."""
        if self.role == "receiver" and self.how == "eof" and not self.exact():
            if self.count < self.length:
                return f"clean end after {self.count} of {self.length} bytes"
            return f"{self.count} bytes with the wrong digest"
        if self.role == "sender" and self.how == "no-ack":
            return f"clean end without the receiver's confirmation after sending {self.count} bytes"
        if self.role == "sender" and self.how == "bad-ack":
            return f"the receiver confirmed something else: {self.detail}"
        return None

    def __repr__(self):
        extra = f" {self.detail}" if self.detail else ""
        return f"<{self.side} {self.role} {self.xid}: {self.how} at {self.count}/{self.length}{extra}>"


def send(sock, end, pause_at=None, gate=None, abort_at=None, rate=None, guard=120):
    """Streams the payload, half-closes, and checks the receiver's answer.
    At pause_at bytes it waits for gate; at abort_at bytes it resets the
    connection instead of going on. rate (bytes per second) paces it."""
    stops = sorted(x for x in (pause_at, abort_at) if x is not None)
    h = hashlib.sha256()
    started = time.monotonic()
    try:
        for piece in payload(end.seed, end.length):
            if rate:
                ahead = end.count / rate - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)
            view = memoryview(piece)
            while view:
                cut = len(view)
                for s in stops:
                    if end.count < s < end.count + cut:
                        cut = s - end.count
                part = view[:cut]
                sock.sendall(part)
                h.update(part)
                end.count += len(part)
                view = view[cut:]
                if end.count == abort_at:
                    reset_close(sock)
                    end.finish("aborted")
                    return end
                if end.count == pause_at and gate is not None and not gate.wait(guard):
                    raise AssertionError(f"{end}: the gate never opened")
        end.digest = h.hexdigest()
        sock.shutdown(socket.SHUT_WR)
        reply = bytearray()
        while True:
            data = sock.recv(4096)
            if not data:
                break
            reply += data
        want = f"{end.length} {end.digest}\n".encode()
        if reply == want:
            end.finish("acked")
        elif not reply:
            end.finish("no-ack")
        else:
            end.finish("bad-ack", reply.decode(errors="replace").strip())
    except OSError as e:
        end.finish(_classify(e), repr(e))
    finally:
        sock.close()
    return end


def receive(sock, end, hold=None, abort_at=None, guard=120):
    """Reads to the end of data and answers with the count and digest. Reads
    nothing until hold is set; resets the connection after abort_at bytes."""
    h = hashlib.sha256()
    try:
        if hold is not None and not hold.wait(guard):
            raise AssertionError(f"{end}: never released")
        while True:
            want = 256 * 1024
            if abort_at is not None:
                want = min(want, abort_at - end.count)
            data = sock.recv(want)
            if not data:
                break
            h.update(data)
            end.count += len(data)
            if end.count == abort_at:
                reset_close(sock)
                end.finish("aborted")
                return end
        end.digest = h.hexdigest()
        detail = ""
        try:
            sock.sendall(f"{end.count} {end.digest}\n".encode())
            sock.close()
        except OSError as e:
            detail = f"answer not sent: {e!r}"
        end.finish("eof", detail)
    except OSError as e:
        end.finish(_classify(e), repr(e))
    finally:
        sock.close()
    return end


class Visitor:
    """One transfer started from the public side, in a thread of its own."""

    def __init__(self, public, xid, direction, seed, length, timeout=90, **opts):
        self.end = End("visitor", "sender" if direction == "up" else "receiver", xid, seed, length)
        host, port = public.rsplit(":", 1)

        def run():
            try:
                sock = socket.create_connection((host, int(port)), timeout=timeout)
            except OSError as e:
                self.end.finish(_classify(e), f"connect: {e!r}")
                return
            try:
                sock.sendall(header(xid, direction, seed, length))
            except OSError as e:
                sock.close()
                self.end.finish(_classify(e), f"header: {e!r}")
                return
            (send if direction == "up" else receive)(sock, self.end, guard=timeout, **opts)

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def wait(self, timeout):
        if not self.end.done.wait(timeout):
            raise AssertionError(f"{self.end} did not end within {timeout}s")
        return self.end


class LocalService:
    """The local service behind the tunnel: reads each connection's header
    and plays the other end of that transfer. Options for a transfer id (a
    pause gate, a hold, an abort point) are given before it starts."""

    def __init__(self, timeout=90):
        self.timeout = timeout
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=512)
        self.port = self.listener.getsockname()[1]
        self.ends = {}
        self._opts = {}
        self._lock = threading.Lock()
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def plan(self, xid, **opts):
        with self._lock:
            self._opts[xid] = opts

    def end(self, xid, timeout=30):
        """The local end of transfer xid, once its header has arrived."""
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                if xid in self.ends:
                    return self.ends[xid]
            if time.monotonic() > deadline:
                raise AssertionError(f"transfer {xid} never reached the local service")
            time.sleep(0.02)

    def forget(self, xid):
        """Drops what is kept about transfer xid."""
        with self._lock:
            self.ends.pop(xid, None)
            self._opts.pop(xid, None)

    def _accept(self):
        while not self._closed:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        sock.settimeout(self.timeout)
        try:
            head = bytearray()
            while len(head) < HEADER_SIZE:
                data = sock.recv(HEADER_SIZE - len(head))
                if not data:
                    break
                head += data
            xid, direction, seed, length = parse_header(bytes(head))
        except (OSError, ValueError):
            # Cut before the transfer began: nothing to judge.
            sock.close()
            return
        end = End("local", "receiver" if direction == "up" else "sender", xid, seed, length)
        with self._lock:
            self.ends[xid] = end
            opts = self._opts.pop(xid, {})
        (receive if direction == "up" else send)(sock, end, guard=self.timeout, **opts)

    def close(self):
        self._closed = True
        # Wakes the accepting thread, which close alone would not.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()


def wait_progress(end, at_least, timeout, what=""):
    """Waits until end has moved at least at_least bytes."""
    deadline = time.monotonic() + timeout
    while end.count < at_least:
        if end.done.is_set():
            raise AssertionError(f"{end} ended before moving {at_least} bytes {what}")
        if time.monotonic() > deadline:
            raise AssertionError(f"{end} moved only {end.count} of {at_least} bytes within {timeout}s {what}")
        time.sleep(0.02)
