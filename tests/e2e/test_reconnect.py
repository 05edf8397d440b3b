"""The supervisor against a real server: restarts, refused credentials and
a server that cannot be reached."""

import signal
import time

from harness import Home, free_port, make_cert, reverse_through


def test_client_reconnects_after_server_restart(procs, login, reverse_service, tmp_path):
    cert = make_cert(tmp_path)
    first = procs.tunneld(cert=cert)
    public = f"127.0.0.1:{free_port()}"
    client = procs.client(login(first), "tcp", reverse_service.port, "--port", public.split(":")[1])
    client.wait_log(r'msg="tunnel registered"')
    assert reverse_through(public, b"before") == b"erofeb"

    first.stop(signal.SIGKILL)
    client.wait_log(r'level=WARN msg="session ended; reconnecting"')
    # The same address and certificate, a fresh process.
    procs.tunneld(name="tunneld-again", cert=cert, listen=first.addr)
    client.wait_log(r'msg="tunnel registered"', timeout=30, count=2)
    assert reverse_through(public, b"after") == b"retfa"
    assert client.running()


def test_refused_credentials_end_the_run(procs, login, web_app):
    server = procs.tunneld(tokens=("tok-someone-else-000000",))
    client = procs.client(login(server), "http", web_app.port, "--hostname", "demo")
    assert client.wait_exit(30) == 1
    out = client.log()
    assert "tunnel: client: auth rejected by server: invalid credentials\n" in out
    assert 'level=ERROR msg="client exited" err="client: auth rejected by server: invalid credentials"' in out
    # Refused once, never retried.
    assert out.count("session ended") == 0
    assert server.log().count("msg=handshake ") == 1


def test_five_quick_failures_exit(procs, tmp_path):
    dead = free_port()
    home = Home(tmp_path / "home", tmp_path / "no-cert.pem")
    config = tmp_path / "home" / "tunnel.yaml"
    config.write_text(f"""\
server_addr: 127.0.0.1:{dead}
token: tok-e2e-unused
min_backoff: 10ms
max_backoff: 40ms
handshake_timeout: 2s
tunnels:
  - name: web
    kind: http
    public_host: demo.localhost
    local_addr: 127.0.0.1:1
""")
    start = time.monotonic()
    client = procs.add(home.start("run", "--config", config))
    assert client.wait_exit(30) == 1
    assert time.monotonic() - start < 20
    out = client.log()
    assert out.count('msg="session ended; reconnecting"') == 5
    assert ('level=ERROR msg="client: too many reconnect failures, exiting for service-manager restart" '
            'failures=5 window=2m0s') in out
