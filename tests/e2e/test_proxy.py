"""The tunnel connection through real proxies on loopback (tinyproxy for HTTP
CONNECT, microsocks for SOCKS5), how failures of the proxy step read, and
PROXY protocol headers read by a real nginx.

The proxies bind their outgoing connections to 127.0.0.2, so tunneld's log
shows whether the client really came through them."""

import base64
import re
import shutil
import signal
import socket
import threading
import types

import pytest

from harness import APEX, TOKEN, Proc, free_port, reverse_through, wait_until

USER = "tunnel-user"
PASSWORD = "Pr0xy-Pa55word"
VIA = "127.0.0.2"  # the proxies' outgoing address


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def need(tool):
    assert shutil.which(tool), f"{tool} is missing (scripts/setup.sh installs it)"


class Helpers:
    """Proxies and services that a test starts; stopped by PID when it ends,
    whatever their exit status (microsocks has no clean way out)."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.workdir.mkdir(parents=True, exist_ok=True)
        self._all = []

    def start(self, argv, name, port):
        d = self.workdir / name
        d.mkdir(parents=True, exist_ok=True)
        p = Proc(argv, d / "log")
        self._all.append(p)
        wait_until(lambda: listening(port) or not p.running(), 10, f"{name} to listen")
        assert p.running(), p.log()
        return p

    def tinyproxy(self, auth=False):
        need("tinyproxy")
        port = free_port()
        name = f"tinyproxy-{port}"
        conf = self.workdir / f"{name}.conf"
        conf.write_text(f"""\
Port {port}
Listen 127.0.0.1
Bind {VIA}
Timeout 60
MaxClients 50
LogLevel Connect
Allow 127.0.0.0/8
""" + (f"BasicAuth {USER} {PASSWORD}\n" if auth else ""))
        p = self.start(["tinyproxy", "-d", "-c", conf], name, port)
        p.port = port
        return p

    def microsocks(self, auth=False):
        need("microsocks")
        port = free_port()
        argv = ["microsocks", "-i", "127.0.0.1", "-p", port, "-b", VIA]
        if auth:
            argv += ["-u", USER, "-P", PASSWORD]
        p = self.start(argv, f"microsocks-{port}", port)
        p.port = port
        return p

    def nginx(self):
        need("nginx")
        port = free_port()
        d = self.workdir / f"nginx-{port}"
        d.mkdir()
        (d / "nginx.conf").write_text(f"""\
daemon off;
master_process off;
pid {d}/nginx.pid;
error_log {d}/error.log info;
events {{ worker_connections 64; }}
http {{
  log_format pp '$proxy_protocol_addr $proxy_protocol_port $remote_addr "$request"';
  access_log {d}/access.log pp;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  server {{
    listen 127.0.0.1:{port} proxy_protocol;
    location / {{
      return 200 "visitor=$proxy_protocol_addr server=$proxy_protocol_server_addr:$proxy_protocol_server_port via=$remote_addr\\n";
    }}
  }}
}}
""")
        p = self.start(["nginx", "-p", d, "-c", d / "nginx.conf"], f"nginx-{port}", port)
        p.port = port
        p.access_log = d / "access.log"
        return p

    def stop_all(self):
        for p in reversed(self._all):
            p.stop()


class LoopbackServer:
    """Accepts connections on a loopback port of its own and hands each to
    serve, one at a time, on a thread of its own."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.serve(conn)

    def close(self):
        self.sock.close()


class Staller(LoopbackServer):
    """Accepts connections and never says a word."""

    def __init__(self):
        self.held = []
        super().__init__()

    def serve(self, conn):
        self.held.append(conn)

    def close(self):
        super().close()
        for c in self.held:
            c.close()


class Echoer(LoopbackServer):
    """An HTTP proxy that refuses every CONNECT with the request, on one line,
    as its reason phrase."""

    def serve(self, conn):
        with conn:
            conn.settimeout(10)
            request = b""
            try:
                while b"\r\n\r\n" not in request and (chunk := conn.recv(4096)):
                    request += chunk
                line = request.replace(b"\r\n", b" ").strip()
                conn.sendall(b"HTTP/1.1 400 Bad request: " + line + b"\r\n\r\n")
            except OSError:
                pass


@pytest.fixture
def echoer():
    e = Echoer()
    yield e
    e.close()


@pytest.fixture
def helpers(tmp_path):
    h = Helpers(tmp_path / "helpers")
    yield h
    h.stop_all()


@pytest.fixture
def staller():
    s = Staller()
    yield s
    s.close()


def run_config(home, server, tunnels, **keys):
    """A configuration file for `tunnel run` against server; keys go in as written."""
    lines = [f"server_addr: {server.addr}", f"token: {TOKEN}", f"public_host_apex: {APEX}"]
    lines += [f"{k}: {v}" for k, v in keys.items()]
    lines.append("tunnels:")
    for t in tunnels:
        lines.append("  - " + "\n    ".join(f"{k}: {v}" for k, v in t.items()))
    path = home.dir / f"tunnel-{free_port()}.yaml"
    path.write_text("\n".join(lines) + "\n")
    return path


def basic(pair):
    return base64.b64encode(pair.encode()).decode()


def came_through_proxy(server):
    return re.search(rf'msg="client authenticated" .*remote={re.escape(VIA)}:\d+', server.log()) is not None


ROUTES = [
    # id, proxy, with credentials, how the client is told
    ("http-connect", "tinyproxy", False, "HTTPS_PROXY"),
    ("http-connect-basic-auth", "tinyproxy", True, "https_proxy"),
    ("socks5", "microsocks", False, "ALL_PROXY"),
    ("socks5h-user-password", "microsocks", True, "proxy_url"),
]


@pytest.mark.parametrize("proxy_kind,auth,how", [r[1:] for r in ROUTES], ids=[r[0] for r in ROUTES])
def test_tunnel_through_proxy(procs, login, helpers, reverse_service, proxy_kind, auth, how):
    server = procs.tunneld()
    proxy = helpers.tinyproxy(auth) if proxy_kind == "tinyproxy" else helpers.microsocks(auth)
    scheme = "http" if proxy_kind == "tinyproxy" else ("socks5h" if how == "proxy_url" else "socks5")
    creds = f"{USER}:{PASSWORD}@" if auth else ""
    url = f"{scheme}://{creds}127.0.0.1:{proxy.port}"
    home = login(server)
    public = free_port()
    if how == "proxy_url":
        config = run_config(home, server, [{"name": "rev", "kind": "tcp", "public_port": public,
                                            "local_addr": f"127.0.0.1:{reverse_service.port}"}], proxy_url=url)
        client = procs.client(home, "run", "--config", config)
    else:
        home.env[how] = url
        client = procs.client(home, "tcp", reverse_service.port, "--port", public)
    client.wait_log(r'msg="tunnel registered"')
    # TLS to tunneld, verified against its certificate, over the proxy's tunnel.
    assert came_through_proxy(server), server.log()
    assert reverse_through(f"127.0.0.1:{public}", b"through the proxy") == b"yxorp eht hguorht"
    if proxy_kind == "tinyproxy":
        assert f"CONNECT {server.addr} HTTP/1.1" in proxy.log()
    assert PASSWORD not in client.log()


def test_proxy_failures_name_the_hop(procs, login, helpers, staller, echoer, tmp_path):
    server = procs.tunneld()
    # One tinyproxy for each refused client: under simultaneous refusals
    # tinyproxy 1.11 mixes up its 401 and 407 answers.
    guarded = helpers.tinyproxy(auth=True)
    guarded_too = helpers.tinyproxy(auth=True)
    socks = helpers.microsocks(auth=True)
    dead = free_port()
    cases = [
        ("HTTPS_PROXY", f"http://127.0.0.1:{guarded.port}",
         r"client: dial: proxy connect: 407 Proxy Authentication Required"),
        # tinyproxy's answer to wrong credentials
        ("HTTPS_PROXY", f"http://{USER}:wrong-{PASSWORD}@127.0.0.1:{guarded_too.port}",
         r"client: dial: proxy connect: 401 Unauthorized"),
        ("ALL_PROXY", f"socks5://127.0.0.1:{socks.port}", r"client: dial: socks5: the proxy requires authentication"),
        ("ALL_PROXY", f"socks5://{USER}:wrong-{PASSWORD}@127.0.0.1:{socks.port}",
         r"client: dial: socks5: authentication failed"),
        # Nothing of the credentials that such a proxy echoes reaches the log.
        ("HTTPS_PROXY", f"http://{USER}:{PASSWORD}@127.0.0.1:{echoer.port}",
         r"client: dial: proxy connect: 400 \(not shown: it repeats our credentials\)"),
        ("HTTPS_PROXY", f"http://127.0.0.1:{staller.port}", r"client: dial: proxy connect: i/o timeout"),
        ("ALL_PROXY", f"socks5h://127.0.0.1:{staller.port}", r"client: dial: socks5: i/o timeout"),
        ("HTTPS_PROXY", f"http://127.0.0.1:{dead}",
         rf"client: dial: proxy connect: dial tcp 127\.0\.0\.1:{dead}: connect: Connection refused"),
    ]
    running = []
    for i, (var, url, _) in enumerate(cases):
        home = login(server, name=f"home-{i}")
        home.env[var] = url
        config = run_config(home, server, [{"kind": "tcp", "public_port": free_port(), "local_addr": "127.0.0.1:1"}],
                            handshake_timeout="1s", min_backoff="20s", max_backoff="20s")
        running.append(procs.client(home, "run", "--config", config))
    for client, (var, url, want) in zip(running, cases):
        log = client.wait_log(rf'level=WARN msg="session ended; reconnecting" err="{want}"', timeout=15)
        for secret in (PASSWORD, basic(f"{USER}:{PASSWORD}"), basic(f"{USER}:wrong-{PASSWORD}")):
            assert secret not in log, log
    assert "client authenticated" not in server.log()


def test_no_proxy_direct_and_bad_settings(procs, login, helpers, reverse_service):
    server = procs.tunneld()
    dead = f"http://127.0.0.1:{free_port()}"

    # NO_PROXY exempts the server; proxy_url: direct overrides the variables.
    home = login(server, name="exempt")
    home.env.update(HTTPS_PROXY=dead, NO_PROXY="example.test, 127.0.0.0/8")
    exempt = procs.client(home, "tcp", reverse_service.port, "--port", free_port())
    home = login(server, name="direct")
    home.env.update(https_proxy=dead, ALL_PROXY=dead)
    config = run_config(home, server, [{"kind": "tcp", "public_port": free_port(),
                                        "local_addr": f"127.0.0.1:{reverse_service.port}"}], proxy_url="direct")
    direct = procs.client(home, "run", "--config", config)
    for client in (exempt, direct):
        client.wait_log(r'msg="tunnel registered"')
    assert not came_through_proxy(server)

    # A variable that cannot be used ends the run at once, without a retry.
    home = login(server, name="bad")
    home.env["HTTPS_PROXY"] = f"https://{USER}:{PASSWORD}@127.0.0.1:3128"
    bad = procs.client(home, "tcp", reverse_service.port, "--port", free_port())
    assert bad.wait_exit(10) == 1
    out = bad.log()
    assert 'tunnel: client: HTTPS_PROXY: unsupported scheme "https" (use http, socks5 or socks5h)\n' in out, out
    assert "session ended" not in out
    assert PASSWORD not in out

    # A malformed proxy_url is refused before the run starts.
    config = run_config(home, server, [{"kind": "tcp", "public_port": 1, "local_addr": "127.0.0.1:1"}],
                        proxy_url=f"socks5://{USER}:{PASSWORD}%zz@127.0.0.1:1080")
    got = home.run("run", "--config", config)
    assert got.returncode == 1
    assert got.stderr == "tunnel: config: proxy_url: invalid percent-encoding in the credentials\n", got.stderr


def http_from(source_ip, addr, host="localhost"):
    """A GET from the given loopback source address; the response body."""
    h, p = addr.rsplit(":", 1)
    with socket.socket() as s:
        s.settimeout(10)
        s.bind((source_ip, 0))
        s.connect((h, int(p)))
        s.sendall(f"GET /hello HTTP/1.0\r\nHost: {host}\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), data
    return body.decode()


def test_proxy_protocol_reaches_nginx(procs, login, helpers):
    nginx = helpers.nginx()
    server = procs.tunneld()
    home = login(server)
    v1, v2 = free_port(), free_port()
    local = f"127.0.0.1:{nginx.port}"
    config = run_config(home, server, [
        {"name": "pp1", "kind": "tcp", "public_port": v1, "local_addr": local, "proxy_protocol": "v1"},
        {"name": "pp2", "kind": "tcp", "public_port": v2, "local_addr": local, "proxy_protocol": "v2"},
        {"name": "web", "kind": "http", "public_host": f"pp.{APEX}", "local_addr": local, "proxy_protocol": "v1"},
    ])
    client = procs.client(home, "run", "--config", config)
    client.wait_log(r'msg="tunnel registered"', count=3)

    # nginx names the visitor from the header, the tunnel client as the peer,
    # and the address the client dialled as the destination.
    want = "visitor={} server=" + local + " via=127.0.0.1\n"
    assert http_from("127.0.0.3", f"127.0.0.1:{v1}") == want.format("127.0.0.3")
    assert http_from("127.0.0.5", f"127.0.0.1:{v2}") == want.format("127.0.0.5")
    assert http_from("127.0.0.4", server.http_addr, host=f"pp.{APEX}") == want.format("127.0.0.4")
    log = nginx.access_log.read_text()
    for visitor in ("127.0.0.3", "127.0.0.5", "127.0.0.4"):
        assert re.search(rf'^{re.escape(visitor)} \S* 127\.0\.0\.1 "GET /hello HTTP/1\.0"$', log, re.M), log


@pytest.mark.parametrize("silent", ["tls-server", "http-proxy", "socks5-proxy"])
def test_stop_ends_an_unbounded_dial(procs, login, staller, silent):
    """With handshake_timeout: 0s, a server that never answers the TLS hello,
    or a proxy that never answers its step, cannot hold a stop request: the
    run ends on SIGTERM with status 0, without counting a failed session."""
    server = procs.tunneld()
    home = login(server)
    at = f"127.0.0.1:{staller.port}"
    keys = {"handshake_timeout": "0s"}
    if silent == "http-proxy":
        keys["proxy_url"] = f"http://{at}"
    elif silent == "socks5-proxy":
        keys["proxy_url"] = f"socks5h://{at}"
    dialed = types.SimpleNamespace(addr=at) if silent == "tls-server" else server
    config = run_config(home, dialed, [{"kind": "tcp", "public_port": free_port(), "local_addr": "127.0.0.1:1"}],
                        **keys)
    client = procs.client(home, "run", "--config", config)
    wait_until(lambda: staller.held or not client.running(), 15, "the client to reach the silent peer")
    assert client.running(), client.log()
    client.p.send_signal(signal.SIGTERM)
    # Generous: only a hang (a stop absorbed until SIGKILL) fails this.
    assert client.wait_exit(30) == 0, client.log()
    assert "session ended" not in client.log(), client.log()
    assert len(staller.held) == 1, "reconnected after the stop request"
