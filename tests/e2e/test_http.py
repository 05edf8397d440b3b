"""`tunnel http` behind tunneld's HTTP router, over verified TLS."""

import hashlib
import http.client
import os

from harness import APEX, free_port, http_get, parallel


def test_requests_reach_the_local_app(procs, login, web_app):
    server = procs.tunneld()
    home = login(server)
    client = procs.client(home, "http", web_app.port, "--hostname", "demo")
    client.wait_log(r'msg="tunnel registered" id=http-\d+ public=http://demo\.localhost:\d+')
    assert f"https://demo.{APEX}/  forwards to  http://127.0.0.1:{web_app.port}" in client.log()

    status, body = http_get(server.http_addr, f"Demo.{APEX}:8080", "/first")
    assert (status, body) == (200, "app says hello to /first\n")

    # Many at once, each with its own answer.
    def one(i):
        return http_get(server.http_addr, f"demo.{APEX}", f"/req/{i}")

    got = parallel(one, range(200), workers=40)
    assert got == [(200, f"app says hello to /req/{i}\n") for i in range(200)]

    # A large upload comes through whole.
    blob = os.urandom(8 << 20)
    h, p = server.http_addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(h, int(p), timeout=30)
    conn.request("POST", "/upload", body=blob, headers={"Host": f"demo.{APEX}"})
    r = conn.getresponse()
    assert (r.status, r.read().decode()) == (200, hashlib.sha256(blob).hexdigest())
    conn.close()

    # Another host is nobody's.
    status, body = http_get(server.http_addr, f"other.{APEX}")
    assert status == 404 and "no tunnel for other.localhost" in body


def test_two_clients_two_hosts(procs, login, web_app, tmp_path):
    from harness import WebApp

    second_app = WebApp("second")
    try:
        server = procs.tunneld()
        a = procs.client(login(server, name="a"), "http", web_app.port, "--hostname", "one")
        b = procs.client(login(server, name="b"), "http", second_app.port, "--hostname", "two")
        a.wait_log(r'msg="tunnel registered"')
        b.wait_log(r'msg="tunnel registered"')
        assert http_get(server.http_addr, f"one.{APEX}", "/x") == (200, "app says hello to /x\n")
        assert http_get(server.http_addr, f"two.{APEX}", "/y") == (200, "second says hello to /y\n")
    finally:
        second_app.close()


def test_local_app_down(procs, login):
    # The client dials the local app for every stream; a refusal costs that
    # visitor its answer and nothing else.
    port = free_port()
    server = procs.tunneld()
    client = procs.client(login(server), "http", port, "--hostname", "down")
    client.wait_log(r'msg="tunnel registered"')
    h, p = server.http_addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(h, int(p), timeout=10)
    conn.request("GET", "/", headers={"Host": f"down.{APEX}"})
    try:
        conn.getresponse()
        raise AssertionError("an answer came from a local app that is not running")
    except (http.client.RemoteDisconnected, ConnectionResetError):
        pass
    finally:
        conn.close()
    client.wait_log(rf'level=WARN msg="dial local" addr=127\.0\.0\.1:{port}')
    assert client.running()
