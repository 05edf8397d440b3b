"""`tunnel tcp`: half-close, bulk data, a refusing local service, floods."""

import hashlib
import os
import socket
import threading
import time

import pytest

from harness import free_port, parallel, registered_public, reverse_through, wait_until


def start_tcp(procs, login, local_port):
    server = procs.tunneld()
    public = free_port()
    client = procs.client(login(server), "tcp", local_port, "--port", public)
    client.wait_log(r'msg="tunnel registered"')
    assert registered_public(client.log()) == f"127.0.0.1:{public}"
    return server, client, f"127.0.0.1:{public}"


def test_half_close_and_bulk(procs, login, reverse_service):
    _, _, public = start_tcp(procs, login, reverse_service.port)
    # The local service answers only after end-of-data: the visitor's
    # half-close must reach it, and its answer must still come back.
    assert reverse_through(public, b"ping") == b"gnip"
    assert reverse_through(public, b"") == b""
    blob = os.urandom(24 << 20)
    got = reverse_through(public, blob, timeout=60)
    assert hashlib.sha256(got).digest() == hashlib.sha256(blob[::-1]).digest()
    # Parallel visitors each get their own answer.
    payloads = [os.urandom(1000 + 7919 * i) for i in range(40)]
    answers = parallel(lambda b: reverse_through(public, b), payloads)
    assert answers == [b[::-1] for b in payloads]


def test_refusing_local_service(procs, login):
    local = free_port()
    _, client, public = start_tcp(procs, login, local)
    h, p = public.rsplit(":", 1)
    with socket.create_connection((h, int(p)), timeout=10) as s:
        s.sendall(b"hello?")
        # Reset without a byte: the visitor never reached a service.
        with pytest.raises(ConnectionResetError):
            s.recv(100)
    client.wait_log(rf'level=WARN msg="dial local" addr=127\.0\.0\.1:{local}')
    # Once the service is up, the same tunnel serves it.
    with socket.socket() as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", local))
        listener.listen()

        def serve_one():
            conn, _ = listener.accept()
            with conn:
                conn.sendall(b"up now")

        t = threading.Thread(target=serve_one, daemon=True)
        t.start()
        assert reverse_through(public, b"") == b"up now"
        t.join(10)
    assert client.running()


def test_flood_keeps_serving_and_leaks_nothing(procs, login, reverse_service):
    _, client, public = start_tcp(procs, login, reverse_service.port)
    assert reverse_through(public, b"warm") == b"mraw"
    baseline = client.fd_count()
    h, p = public.rsplit(":", 1)

    def rude(i):
        # Some hang up at once, some reset, some send half a request and leave.
        s = socket.create_connection((h, int(p)), timeout=10)
        if i % 3 == 1:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        elif i % 3 == 2:
            s.sendall(b"x" * 5000)
        s.close()
        return True

    held = [socket.create_connection((h, int(p)), timeout=10) for _ in range(100)]
    try:
        assert all(parallel(rude, range(300), workers=50))
        # Meanwhile a well-behaved visitor is served.
        assert reverse_through(public, b"still there") == b"ereht llits"
    finally:
        for s in held:
            s.close()
    # Every stream's local connection is gone again once the visitors are.
    wait_until(lambda: client.fd_count() <= baseline, 20,
               f"the client's descriptors to return to {baseline} (now {client.fd_count()})")
    assert reverse_through(public, b"after") == b"retfa"
    assert client.running()
