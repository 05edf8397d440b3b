"""Processes, local services and bounded waits for the end-to-end tests.

Everything listens on 127.0.0.1; every process started here is stopped by
its own PID; every wait has a deadline.
"""

import concurrent.futures
import functools
import hashlib
import http.client
import http.server
import mmap
import os
import re
import signal
import socket
import socketserver
import subprocess
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
TUNNEL = os.environ.get("TUNNEL_BIN", str(REPO / "build" / "tunnel"))
TUNNELD = os.environ.get("TUNNELD_BIN", str(REPO / "build" / "tunneld"))
LINK_EMU = os.environ.get("LINK_EMU_BIN", str(REPO / "build" / "link_emu"))
TOKEN = "tok-e2e-3f9c1a7b5d2e8f60"
APEX = "localhost"
# Besides GLIMMERWHARF_*, what the client reads that a developer's
# environment may hold (in either case); tests/support/env.h keeps the same
# list for the C++ tests.
PROGRAM_VARIABLES = ("https_proxy", "all_proxy", "no_proxy", "http_proxy", "notify_socket", "watchdog_usec",
                     "watchdog_pid", "ssl_cert_dir", "display", "wayland_display", "sudo_user")


def sanitized(path=None):
    """Whether the executable (tunnel by default) was built with
    AddressSanitizer. Its quarantine holds freed memory back, so resident
    memory says nothing about what the program itself keeps."""
    return _has_asan(path or TUNNEL)


@functools.lru_cache(maxsize=None)
def _has_asan(path):
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        return m.find(b"__asan_init") >= 0


def wait_until(pred, timeout, what):
    """Polls pred until it returns a true value (returned) or timeout passes."""
    deadline = time.monotonic() + timeout
    while True:
        got = pred()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(0.05)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_addr_file(path, timeout=10, proc=None):
    def ready():
        if proc is not None and not proc.running():
            raise AssertionError(f"{proc.argv[0]} exited ({proc.p.returncode})")
        try:
            text = Path(path).read_text()
        except FileNotFoundError:
            return None
        return text.strip() if text.endswith("\n") else None

    return wait_until(ready, timeout, f"address file {path}")


class Proc:
    """A child process whose standard output and error go to one log file."""

    def __init__(self, argv, log_path, env=None, cwd=None):
        self.argv = [str(a) for a in argv]
        self.log_path = Path(log_path)
        self._log = open(self.log_path, "wb")
        self.p = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=self._log,
                                  stderr=subprocess.STDOUT, env=env, cwd=cwd)

    @property
    def pid(self):
        return self.p.pid

    def log(self):
        return self.log_path.read_text(errors="replace")

    def running(self):
        return self.p.poll() is None

    def wait_log(self, pattern, timeout=15, count=1):
        """Waits until pattern (a regular expression) occurs count times."""
        rx = re.compile(pattern)

        def seen():
            n = len(rx.findall(self.log()))
            if n >= count:
                return True
            if not self.running():
                raise AssertionError(
                    f"{Path(self.argv[0]).name} exited ({self.p.returncode}) before {pattern!r}:\n{self.log()}")
            return False

        try:
            wait_until(seen, timeout, f"{pattern!r} x{count} in the log of {Path(self.argv[0]).name}")
        except AssertionError as e:
            raise AssertionError(f"{e}\n--- log ---\n{self.log()}") from None
        return self.log()

    def wait_exit(self, timeout):
        try:
            return self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.argv} still running after {timeout}s:\n{self.log()}") from None

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.running():
            self.p.send_signal(sig)
            try:
                self.p.wait(timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait(10)
        self._log.close()
        return self.p.returncode


def make_cert(directory):
    """A self-signed certificate for localhost and 127.0.0.1, made with openssl."""
    cert, key = Path(directory) / "cert.pem", Path(directory) / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=30)
    return cert, key


class Tunneld(Proc):
    """tunneld on loopback ports of its own choosing (or the ones given)."""

    def __init__(self, workdir, *extra, name="tunneld", tokens=(TOKEN,), listen="127.0.0.1:0",
                 cert=None, api=False):
        d = Path(workdir) / name
        d.mkdir(parents=True, exist_ok=True)
        files = {k: d / k for k in ("addr", "http", "api", "served.pem")}
        for f in files.values():
            f.unlink(missing_ok=True)
        argv = [TUNNELD, "--listen", listen, "--http-addr", "127.0.0.1:0", "--addr-file", files["addr"],
                "--http-addr-file", files["http"], "--write-cert", files["served.pem"], "--debug"]
        for t in tokens:
            argv += ["--token", t]
        if cert:
            argv += ["--cert", cert[0], "--key", cert[1]]
        if api:
            argv += ["--api-addr", "127.0.0.1:0", "--api-addr-file", files["api"]]
        argv += list(extra)
        super().__init__(argv, d / "log")
        try:
            self.addr = read_addr_file(files["addr"], proc=self)
            self.http_addr = read_addr_file(files["http"], proc=self)
            self.api_addr = read_addr_file(files["api"], proc=self) if api else None
            self.cert = files["served.pem"]
            wait_until(lambda: self.cert.exists() and self.cert.stat().st_size > 0, 10, "the served certificate")
        except AssertionError as e:
            self.stop()
            raise AssertionError(f"{e}\n--- tunneld log ---\n{self.log()}") from None


class Home:
    """A private HOME for the client: its own credentials, trusting one tunneld's certificate."""

    def __init__(self, directory, cert):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        # Neither our variables nor a proxy or service manager of the machine's may steer the client.
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("GLIMMERWHARF_") and k.lower() not in PROGRAM_VARIABLES}
        env.update(HOME=str(self.dir), XDG_CONFIG_HOME=str(self.dir / "config"), SSL_CERT_FILE=str(cert))
        self.env = env
        self._n = 0

    def run(self, *args, timeout=30):
        return subprocess.run([TUNNEL, *map(str, args)], env=self.env, cwd=self.dir, capture_output=True,
                              text=True, timeout=timeout)

    def login(self, server, token=TOKEN, apex=APEX, *extra):
        got = self.run("login", "--token", token, "--server", server, "--apex", apex, *extra)
        assert got.returncode == 0, got.stderr
        return got

    def start(self, *args):
        self._n += 1
        return Proc([TUNNEL, *args], self.dir / f"tunnel-{self._n}.log", env=self.env, cwd=self.dir)


def registered_public(client_log, tunnel_id=None):
    """The public address of the last "tunnel registered" record."""
    found = re.findall(r'msg="tunnel registered" id=(\S+) public=(\S+)', client_log)
    found = [p for i, p in found if tunnel_id is None or i == tunnel_id]
    assert found, client_log
    return found[-1]


class _Handler(http.server.BaseHTTPRequestHandler):
    def _answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self._answer(f"{self.server.name} says hello to {self.path}\n".encode())

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(n)
        self._answer(hashlib.sha256(data).hexdigest().encode())

    def log_message(self, *args):
        pass


class _WebServer(http.server.ThreadingHTTPServer):
    # The default backlog of 5 makes the kernel drop connections in a burst,
    # which then crawl through retransmissions.
    request_queue_size = 1024
    daemon_threads = True


class _TCPServer(socketserver.ThreadingTCPServer):
    request_queue_size = 1024
    daemon_threads = True
    allow_reuse_address = True


class WebApp:
    """A small local web app: GET answers with its name and the path, POST with the body's SHA-256."""

    def __init__(self, name="app"):
        self.srv = _WebServer(("127.0.0.1", 0), _Handler)
        self.srv.name = name
        self.port = self.srv.server_address[1]
        self.thread = threading.Thread(target=self.srv.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.srv.shutdown()
        self.srv.server_close()


class _ReverseHandler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(30)
        data = bytearray()
        while True:
            chunk = self.request.recv(65536)
            if not chunk:
                break
            data += chunk
        self.request.sendall(bytes(reversed(data)))


class ReverseService:
    """Reads the whole request up to end-of-data, then answers with it reversed and closes."""

    def __init__(self):
        self.srv = _TCPServer(("127.0.0.1", 0), _ReverseHandler)
        self.port = self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def close(self):
        self.srv.shutdown()
        self.srv.server_close()


def http_get(router, host, path="/", timeout=10):
    """GET through tunneld's HTTP router with the given Host; (status, body)."""
    h, p = router.rsplit(":", 1)
    conn = http.client.HTTPConnection(h, int(p), timeout=timeout)
    try:
        conn.request("GET", path, headers={"Host": host})
        r = conn.getresponse()
        return r.status, r.read().decode(errors="replace")
    finally:
        conn.close()


def reverse_through(addr, payload, timeout=15):
    """Sends payload, half-closes, and returns everything the far side answers."""
    h, p = addr.rsplit(":", 1)
    with socket.create_connection((h, int(p)), timeout=timeout) as s:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        out = bytearray()
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return bytes(out)
            out += chunk


def parallel(fn, args, workers=32):
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(fn, args))
