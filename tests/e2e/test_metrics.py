"""The readiness and metrics endpoint and the service-manager notifications,
against a real server: scraped while data flows, through an outage, and
with a datagram socket of the test's own standing in for systemd."""

import http.client
import json
import os
import signal
import socket
import time
import uuid

import pytest

from exposition import FormatError, parse
from harness import free_port, registered_public, reverse_through, wait_until

# Every family the client exposes, with its type.
FAMILIES = {
    "tunnel_session_state": "gauge",
    "tunnel_sessions_started_total": "counter",
    "tunnel_sessions_ended_total": "counter",
    "tunnel_tunnels_configured": "gauge",
    "tunnel_tunnels_registered": "gauge",
    "tunnel_streams_open": "gauge",
    "tunnel_streams_accepted_total": "counter",
    "tunnel_bytes_in_total": "counter",
    "tunnel_bytes_out_total": "counter",
    "tunnel_stream_setup_failures_total": "counter",
    "tunnel_last_handshake_duration_seconds": "gauge",
    "tunnel_last_keepalive_rtt_seconds": "gauge",
    "tunnel_process_start_time_seconds": "gauge",
}


def get(addr, path, method="GET"):
    """(status, headers, body) of one request."""
    h, p = addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(h, int(p), timeout=10)
    try:
        conn.request(method, path)
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read().decode()
    finally:
        conn.close()


def scrape(addr):
    status, headers, body = get(addr, "/metrics")
    assert status == 200, body
    assert headers["Content-Type"] == "text/plain; version=0.0.4"
    families = parse(body)
    assert {n: f.type for n, f in families.items()} == FAMILIES, body
    assert all(f.help for f in families.values()), body
    return families


def ready(addr):
    status, headers, body = get(addr, "/ready")
    assert headers["Content-Type"] == "application/json"
    assert body.endswith("\n") and body.count("\n") == 1, body
    return status, json.loads(body)


def test_parser_is_strict():
    good = '# HELP a_total A.\n# TYPE a_total counter\na_total{x="q\\"\\\\\\n"} 1\n'
    assert parse(good)["a_total"].value(x='q"\\\n') == 1
    for bad in (
        'a_total{x="\\t"} 1\n',             # unknown escape
        'a_total{x="1"} 1',                  # no final line feed
        'a_total{x="1",x="2"} 1\n',          # label twice
        'a_total 1\nb 2\na_total{y="1"} 3\n',  # family split in two
        "a_total  1\n",                      # two blanks
        "a_total one\n",                     # not a number
        "# TYPE a_total counter\n# TYPE a_total gauge\n",
        "# TYPE a_total count\n",
        "# TYPE a_total counter\na_total -1\n",
        'a_total{__x="1"} 1\n',
        "a_total 1\na_total 2\n",
    ):
        with pytest.raises(FormatError):
            parse(bad)


def test_scraped_during_a_live_tunnel(procs, login, reverse_service):
    server = procs.tunneld()
    metrics = f"127.0.0.1:{free_port()}"
    public_port = free_port()
    home = login(server)
    home.env["GLIMMERWHARF_METRICS_ADDR"] = metrics
    before = time.time()
    client = procs.client(home, "tcp", reverse_service.port, "--port", public_port)
    client.wait_log(r'msg="tunnel registered"')
    assert f'msg="serving /ready and /metrics" addr={metrics}' in client.log()
    public = registered_public(client.log())
    assert ready(metrics) == (200, {"status": "ready", "tunnels": 1})

    tunnel = f"tcp-{public_port}"
    m = scrape(metrics)
    assert m["tunnel_session_state"].value(state="ready") == 1
    assert sum(m["tunnel_session_state"].samples.values()) == 1
    assert m["tunnel_sessions_started_total"].value() == 1
    assert sum(m["tunnel_sessions_ended_total"].samples.values()) == 0
    assert m["tunnel_tunnels_configured"].value() == m["tunnel_tunnels_registered"].value() == 1
    assert 0 < m["tunnel_last_handshake_duration_seconds"].value() < 10
    assert before - 5 < m["tunnel_process_start_time_seconds"].value() <= time.time()

    # A visitor part-way through: counted as it goes, not when it ends.
    h, p = public.rsplit(":", 1)
    with socket.create_connection((h, int(p)), timeout=10) as visitor:
        visitor.sendall(b"x" * 100_000)

        def counted():
            m = scrape(metrics)
            return m if (m["tunnel_streams_open"].value(tunnel=tunnel) == 1
                         and m["tunnel_bytes_in_total"].value(tunnel=tunnel) == 100_000) else None

        m = wait_until(counted, 15, "the open stream and its bytes in the metrics")
        assert m["tunnel_streams_accepted_total"].value(tunnel=tunnel) == 1
        assert m["tunnel_bytes_out_total"].value(tunnel=tunnel) == 0
        visitor.shutdown(socket.SHUT_WR)
        got = b""
        while chunk := visitor.recv(65536):
            got += chunk
        assert got == b"x" * 100_000

    assert reverse_through(public, b"0123456789") == b"9876543210"

    def settled():
        m = scrape(metrics)
        return m if m["tunnel_streams_open"].value(tunnel=tunnel) == 0 else None

    m = wait_until(settled, 15, "the streams to close")
    assert m["tunnel_streams_accepted_total"].value(tunnel=tunnel) == 2
    assert m["tunnel_bytes_in_total"].value(tunnel=tunnel) == 100_010
    assert m["tunnel_bytes_out_total"].value(tunnel=tunnel) == 100_010
    assert sum(m["tunnel_stream_setup_failures_total"].samples.values()) == 0

    for method, path in (("GET", "/"), ("GET", "/metrics/x"), ("POST", "/ready"), ("HEAD", "/metrics")):
        status, _, _ = get(metrics, path, method)
        assert status == 404, (method, path)

    # Connections that send nothing, more than there are slots, do not keep
    # a probe out: each new one takes the place of the longest idle.
    h, p = metrics.rsplit(":", 1)
    idle = [socket.create_connection((h, int(p)), timeout=10) for _ in range(24)]
    try:
        for _ in range(3):
            assert ready(metrics) == (200, {"status": "ready", "tunnels": 1})
    finally:
        for s in idle:
            s.close()


def test_ready_follows_a_server_outage(procs, login, reverse_service, tmp_path):
    from harness import make_cert
    cert = make_cert(tmp_path)
    first = procs.tunneld(cert=cert)
    home = login(first)
    metrics = f"127.0.0.1:{free_port()}"
    public_port = free_port()
    # A name that needs escaping in a label value.
    name = 'web "one" \\ two'
    config = home.dir / "tunnel.yaml"
    config.write_text(f"""\
server_addr: {first.addr}
token: tok-e2e-3f9c1a7b5d2e8f60
min_backoff: 1s
max_backoff: 5s
metrics_addr: {metrics}
tunnels:
  - name: '{name}'
    kind: tcp
    public_port: {public_port}
    local_addr: 127.0.0.1:{reverse_service.port}
""")
    client = procs.client(home, "run", "--config", config)
    client.wait_log(r'msg="tunnel registered"')
    assert ready(metrics) == (200, {"status": "ready", "tunnels": 1})
    assert reverse_through(f"127.0.0.1:{public_port}", b"abc") == b"cba"
    m = scrape(metrics)
    assert m["tunnel_bytes_in_total"].value(tunnel=name) == 3

    first.stop(signal.SIGKILL)

    def not_ready():
        status, body = ready(metrics)
        return body if status == 503 else None

    body = wait_until(not_ready, 15, "/ready to answer 503")
    assert body["status"] in ("reconnecting", "connecting"), body
    assert body["tunnels"] == 0
    assert "reason" in body and body["reason"], body
    m = scrape(metrics)
    assert m["tunnel_session_state"].value(state="ready") == 0
    assert m["tunnel_tunnels_registered"].value() == 0
    assert m["tunnel_sessions_ended_total"].value(reason="disconnected") == 1

    procs.tunneld(name="tunneld-again", cert=cert, listen=first.addr)

    def ready_again():
        status, body = ready(metrics)
        return body if status == 200 else None

    assert wait_until(ready_again, 30, "/ready to answer 200 again") == {"status": "ready", "tunnels": 1}
    m = scrape(metrics)
    started = m["tunnel_sessions_started_total"].value()
    ended = sum(m["tunnel_sessions_ended_total"].samples.values())
    assert started >= 2 and ended == started - 1, (started, ended)
    assert m["tunnel_sessions_ended_total"].value(reason="disconnected") == 1
    assert m["tunnel_sessions_ended_total"].value(reason="connect_failed") == started - 2
    # The byte counters belong to the run, not to one session.
    assert m["tunnel_bytes_in_total"].value(tunnel=name) == 3
    assert reverse_through(f"127.0.0.1:{public_port}", b"after") == b"retfa"


def test_bad_or_taken_metrics_address_fails_at_start(procs, login, tmp_path):
    server = procs.tunneld()
    home = login(server)
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        addr = "127.0.0.1:%d" % taken.getsockname()[1]
        home.env["GLIMMERWHARF_METRICS_ADDR"] = addr
        got = home.run("http", "3000")
        assert got.returncode == 1
        assert got.stdout == "", "no banner for a run that never starts"
        assert got.stderr == f'tunnel: metrics_addr "{addr}": listen on {addr}: Address already in use\n'

    home.env["GLIMMERWHARF_METRICS_ADDR"] = "localhost:metrics"
    got = home.run("ssh")
    assert got.returncode == 1
    assert got.stderr == ('tunnel: GLIMMERWHARF_METRICS_ADDR "localhost:metrics": '
                          'port "metrics" is not a number from 1 to 65535\n')

    del home.env["GLIMMERWHARF_METRICS_ADDR"]
    config = tmp_path / "bad.yaml"
    config.write_text(f"""\
server_addr: {server.addr}
token: t
metrics_addr: "[::1]"
tunnels:
  - {{kind: tcp, public_port: 1, local_addr: "127.0.0.1:1"}}
""")
    got = home.run("run", "--config", config)
    assert got.returncode == 1
    assert got.stderr == 'tunnel: config: metrics_addr "[::1]": want [IPv6 address]:port\n'


class FakeSystemd:
    """The service manager's notification socket: a path or an abstract name."""

    def __init__(self, directory, abstract):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if abstract:
            self.name = "@tunnel-test-" + uuid.uuid4().hex
            self.sock.bind("\0" + self.name[1:])
        else:
            self.name = str(directory / "notify.sock")
            self.sock.bind(self.name)
        self.sock.settimeout(0.2)
        self.seen = []

    def wait_for(self, predicate, timeout, what):
        """Reads datagrams until one satisfies predicate; returns it."""
        def found():
            try:
                msg = self.sock.recv(4096).decode()
            except socket.timeout:
                return None
            self.seen.append(msg)
            return msg if predicate(msg) else None

        return wait_until(found, timeout, f"{what}; so far {self.seen}")

    def close(self):
        self.sock.close()


@pytest.mark.parametrize("abstract", [False, True], ids=["path", "abstract"])
def test_systemd_notifications(procs, login, reverse_service, tmp_path, abstract):
    manager = FakeSystemd(tmp_path, abstract)
    try:
        server = procs.tunneld()
        home = login(server)
        home.env.update(NOTIFY_SOCKET=manager.name, WATCHDOG_USEC="200000")
        public_port = free_port()
        client = procs.client(home, "tcp", reverse_service.port, "--port", public_port)

        msg = manager.wait_for(lambda m: "READY=1\n" in m, 15, "READY=1")
        assert msg == f"READY=1\nSTATUS=ready: tcp-{public_port} 127.0.0.1:{public_port}\n"
        assert manager.seen[0] == "STATUS=starting\n"
        assert "STATUS=connecting to the server\n" in manager.seen
        for _ in range(2):
            manager.wait_for(lambda m: m == "WATCHDOG=1\n", 10, "WATCHDOG=1")

        server.stop(signal.SIGKILL)
        msg = manager.wait_for(lambda m: m.startswith("STATUS=reconnecting after: "), 15, "the reconnect state")
        assert msg.endswith("\n") and msg.count("\n") == 1, msg

        client.stop()
        assert client.p.returncode == 0
        manager.wait_for(lambda m: m.startswith("STOPPING=1\n"), 10, "STOPPING=1")
        assert sum(m.count("READY=1") for m in manager.seen) == 1
    finally:
        manager.close()


def test_nothing_new_without_the_settings(procs, login, web_app):
    server = procs.tunneld()
    client = procs.client(login(server), "http", web_app.port, "--hostname", "plain")
    client.wait_log(r'msg="tunnel registered"')
    assert "/metrics" not in client.log()
    out = os.listdir(f"/proc/{client.pid}/fd")
    # Standard streams, the server connection and the loop's own descriptors;
    # no listener or datagram socket of the endpoint or the notifier.
    sockets = [os.readlink(f"/proc/{client.pid}/fd/{fd}") for fd in out]
    assert sum(s.startswith("socket:") for s in sockets) == 1, sockets
