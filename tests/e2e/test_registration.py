"""Registration against tunneld: alternates, retry-later, and the server's view through `tunnel status`."""

import re
import socket
import time

import pytest

from harness import APEX, TOKEN, Home, free_port, http_get, registered_public, reverse_through


def test_taken_port_gets_an_alternate(procs, login, reverse_service):
    server = procs.tunneld()
    with socket.socket() as squatter:
        squatter.bind(("127.0.0.1", 0))
        squatter.listen()
        taken = squatter.getsockname()[1]
        client = procs.client(login(server), "tcp", reverse_service.port, "--port", taken)
        out = client.wait_log(r'msg="tunnel registered"')
        m = re.search(rf'level=WARN msg="server suggested alternate public port; retrying" tunnel=tcp-{taken} '
                      rf'requested={taken} alternate=(\d+) reason=', out)
        assert m, out
        alternate = int(m.group(1))
        assert alternate != taken
        assert registered_public(out) == f"127.0.0.1:{alternate}"
        assert reverse_through(f"127.0.0.1:{alternate}", b"alt") == b"tla"


@pytest.mark.parametrize("how", ["suggested by the server", "host held by another client"])
def test_alternate_host(procs, login, web_app, how):
    tokens = (TOKEN, "tok-e2e-second-client-01")
    extra = ["--suggest-alternate"] if how.startswith("suggested") else []
    server = procs.tunneld(*extra, tokens=tokens)
    if how.startswith("host held"):
        first = procs.client(login(server, name="first", token=tokens[1]), "http", free_port(),
                             "--hostname", "demo")
        first.wait_log(r'msg="tunnel registered"')
    client = procs.client(login(server), "http", web_app.port, "--hostname", "demo")
    out = client.wait_log(r'msg="tunnel registered"')
    assert (f'level=WARN msg="server suggested alternate public host; retrying" tunnel=http-{web_app.port} '
            f'requested=demo.{APEX} alternate=demo-2.{APEX} reason=') in out
    assert registered_public(out).startswith(f"http://demo-2.{APEX}:")
    assert http_get(server.http_addr, f"demo-2.{APEX}", "/alt") == (200, "app says hello to /alt\n")


def test_retry_later_is_honoured(procs, login, web_app):
    # The first two sessions are asked to come back after a second.
    server = procs.tunneld("--retry-after", "1", "--misbehave-sessions", "2")
    start = time.monotonic()
    client = procs.client(login(server), "http", web_app.port, "--hostname", "later")
    out = client.wait_log(r'msg="tunnel registered"', timeout=30)
    assert time.monotonic() - start >= 2
    assert out.count('level=INFO msg="client: server requested retry-later; sleeping" after=1s') == 2
    assert out.count('level=WARN msg="session ended; reconnecting" err="client: tunnel rejected: ') == 2
    assert http_get(server.http_addr, f"later.{APEX}") == (200, "app says hello to /\n")
    assert "too many reconnect failures" not in out


def test_tunneld_logs_every_address_it_listens_on(procs):
    server = procs.tunneld(api=True)
    for pattern in (rf"msg=listening addr={re.escape(server.addr)} tls=true\n",
                    rf'msg="http listening" addr={re.escape(server.http_addr)}\n',
                    rf'msg="api listening" addr={re.escape(server.api_addr)} tls=true\n'):
        server.wait_log(pattern)


def test_status_lists_the_live_tunnel(procs, reverse_service, tmp_path):
    server = procs.tunneld(api=True)
    home = Home(tmp_path / "home", server.cert)
    # The identity endpoint lives on the API listener: make it the apex.
    home.login(server.addr, TOKEN, server.api_addr, "--client-id", "e2e-box")
    public = free_port()
    client = procs.client(home, "tcp", reverse_service.port, "--port", public)
    client.wait_log(r'msg="tunnel registered"')
    got = home.run("status")
    assert got.returncode == 0, got.stdout + got.stderr
    assert "client_id: e2e-box\n" in got.stdout
    assert re.search(rf"^  tcp    127\.0\.0\.1:{public} -> 127\.0\.0\.1:{reverse_service.port}\s+\(since ",
                     got.stdout, re.M), got.stdout
    client.stop()
    got = home.run("status")
    assert got.returncode == 1
    assert "tunnels:   (none" in got.stdout
    assert "last seen: " in got.stdout
