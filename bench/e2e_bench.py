#!/usr/bin/python3
"""End-to-end benchmark: the same loads direct to a local service, through
tunneld + tunnel (verified TLS, loopback), and through OpenSSH remote
forwarding (`ssh -R`, loopback), in one run, reported as ratios.

    /usr/bin/python3 bench/e2e_bench.py [--build build-rel] [--quick]

Measured per path: throughput of one stream each way, request/response
latency of small HTTP requests on one kept-alive connection (p50, p99),
connection set-up rate (connect, one byte each way, close), and memory per
idle forwarded connection (growth of the forwarding process's RSS).
Runs as root (sshd). Everything listens on 127.0.0.1 only.
"""

import argparse
import http.client
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import harness  # noqa: E402

CHUNK = 1 << 20


# ---- local services, each in a process of its own -------------------------

SERVICE = r'''
import socket, sys, threading, http.server
kind, port = sys.argv[1], int(sys.argv[2])
CHUNK = 1 << 20

def source(c, n):
    buf = memoryview(bytearray(CHUNK))
    while n > 0:
        k = min(n, CHUNK)
        c.sendall(buf[:k])
        n -= k

def handle(c):
    with c:
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if kind == "bulk":
            # "S<n>\n": send n bytes; "R\n": read to end of data, answer the count.
            line = b""
            while not line.endswith(b"\n"):
                b = c.recv(1)
                if not b:
                    return
                line += b
            if line.startswith(b"S"):
                source(c, int(line[1:]))
                c.shutdown(socket.SHUT_WR)
            else:
                buf = bytearray(CHUNK)
                total = 0
                while True:
                    k = c.recv_into(buf)
                    if not k:
                        break
                    total += k
                c.sendall(str(total).encode())
        elif kind == "echo":
            while True:
                b = c.recv(65536)
                if not b:
                    return
                c.sendall(b)
        elif kind == "hold":
            c.recv(1)  # until the visitor leaves

if kind == "http":
    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True  # head and body are two writes
        def do_GET(self):
            body = b"ok\n"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        def log_message(self, *a):
            pass
    class S(http.server.ThreadingHTTPServer):
        request_queue_size = 1024
        daemon_threads = True
    S(("127.0.0.1", port), H).serve_forever()
else:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(4096)
    while True:
        c, _ = s.accept()
        threading.Thread(target=handle, args=(c,), daemon=True).start()
'''


def start_service(kind, work):
    port = harness.free_port()
    proc = harness.Proc([sys.executable, "-c", SERVICE, kind, port], work / f"svc-{kind}.log")
    harness.wait_until(lambda: probe(port), 10, f"the {kind} service")
    return proc, port


def probe(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


# ---- the three paths ---------------------------------------------------------

class Paths:
    """Public addresses in front of each local service: direct, tunnel, ssh -R."""

    def __init__(self, work, build):
        self.work = work
        self.procs = []
        self.services = {}
        self.tunnel_proc = None
        self.ssh_proc = None
        try:
            for k in ("bulk", "echo", "hold", "http"):
                self.services[k] = start_service(k, work)
                self.procs.append(self.services[k][0])
            self._start_tunnel(Path(build).resolve())
            self._start_ssh()
        except BaseException:
            self.close()
            raise

    def local(self, kind):
        return f"127.0.0.1:{self.services[kind][1]}"

    def _start_tunnel(self, build):
        os.environ["TUNNEL_BIN"] = str(build / "tunnel")
        os.environ["TUNNELD_BIN"] = str(build / "tunneld")
        harness.TUNNEL, harness.TUNNELD = os.environ["TUNNEL_BIN"], os.environ["TUNNELD_BIN"]
        server = harness.Tunneld(self.work)
        self.procs.append(server)
        self.router = server.http_addr
        home = harness.Home(self.work / "home", server.cert)
        home.login(server.addr)
        config = self.work / "tunnels.yaml"
        self.tunnel_public = {k: harness.free_port() for k in ("bulk", "echo", "hold")}
        lines = [f"server_addr: {server.addr}", f"token: {harness.TOKEN}", "tunnels:"]
        for k, pub in self.tunnel_public.items():
            lines += [f"  - name: {k}", "    kind: tcp", f"    public_port: {pub}",
                      f"    local_addr: {self.local(k)}"]
        lines += ["  - name: web", "    kind: http", "    public_host: bench.localhost",
                  f"    local_addr: {self.local('http')}"]
        config.write_text("\n".join(lines) + "\n")
        self.tunnel_proc = home.start("run", "--config", config)
        self.procs.append(self.tunnel_proc)
        self.tunnel_proc.wait_log(r'msg="tunnel registered" id=web', timeout=15)

    def _start_ssh(self):
        if not shutil.which("ssh") or not os.access("/usr/sbin/sshd", os.X_OK):
            print("(no OpenSSH: the ssh -R column stays empty)")
            return
        d = self.work / "sshd"
        d.mkdir()
        for name in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d / name], check=True)
        (d / "authorized_keys").write_text((d / "user_key.pub").read_text())
        port = harness.free_port()
        (d / "sshd_config").write_text(
            f"Port {port}\nListenAddress 127.0.0.1\nHostKey {d}/host_key\nPidFile {d}/sshd.pid\n"
            f"AuthorizedKeysFile {d}/authorized_keys\nPasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\nStrictModes no\n"
            "UsePAM no\nGatewayPorts no\nLogLevel ERROR\nMaxStartups 1000\n")
        Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
        sshd = harness.Proc(["/usr/sbin/sshd", "-D", "-e", "-f", d / "sshd_config"], d / "sshd.log")
        self.procs.append(sshd)
        harness.wait_until(lambda: probe(port), 10, "sshd")
        self.ssh_public = {k: harness.free_port() for k in ("bulk", "echo", "hold", "http")}
        argv = ["ssh", "-N", "-p", str(port), "-i", str(d / "user_key"), "-o", "StrictHostKeyChecking=no",
                "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes",
                "-c", "aes128-gcm@openssh.com", "-o", "LogLevel=ERROR"]
        for k, pub in self.ssh_public.items():
            argv += ["-R", f"127.0.0.1:{pub}:{self.local(k)}"]
        argv.append("root@127.0.0.1")
        self.ssh_proc = harness.Proc(argv, d / "ssh.log")
        self.procs.append(self.ssh_proc)
        harness.wait_until(lambda: all(probe(p) for p in self.ssh_public.values()), 15, "ssh -R forwards")

    def addresses(self, kind):
        """(name, address, Host header or None) for each path in front of one service."""
        out = [("direct", self.local(kind), None)]
        if kind == "http":
            out.append(("tunnel", self.router, "bench.localhost"))
        else:
            out.append(("tunnel", f"127.0.0.1:{self.tunnel_public[kind]}", None))
        if self.ssh_proc:
            out.append(("ssh -R", f"127.0.0.1:{self.ssh_public[kind]}", None))
        return out

    def close(self):
        for p in reversed(self.procs):
            p.stop()


def connect(addr):
    h, p = addr.rsplit(":", 1)
    s = socket.create_connection((h, int(p)), timeout=60)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


# ---- the loads ---------------------------------------------------------------

def download(addr, n):
    with connect(addr) as s:
        start = time.perf_counter()
        s.sendall(f"S{n}\n".encode())
        buf = bytearray(CHUNK)
        got = 0
        while True:
            k = s.recv_into(buf)
            if not k:
                break
            got += k
        took = time.perf_counter() - start
    assert got == n, (addr, got, n)
    return n / took


def upload(addr, n):
    with connect(addr) as s:
        start = time.perf_counter()
        s.sendall(b"R\n")
        buf = memoryview(bytearray(CHUNK))
        left = n
        while left > 0:
            k = min(left, CHUNK)
            s.sendall(buf[:k])
            left -= k
        s.shutdown(socket.SHUT_WR)
        answer = s.recv(64)
        took = time.perf_counter() - start
    assert int(answer) == n, (addr, answer, n)
    return n / took


def latency(addr, host, n):
    h, p = addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(h, int(p), timeout=30)
    headers = {"Host": host} if host else {}
    samples = []
    for i in range(n + 50):
        start = time.perf_counter()
        conn.request("GET", "/", headers=headers)
        r = conn.getresponse()
        r.read()
        if i >= 50:  # the first requests warm the path up
            samples.append(time.perf_counter() - start)
    conn.close()
    samples.sort()
    return samples[len(samples) // 2], samples[int(len(samples) * 0.99)]


def setup_rate(addr, n, workers):
    def one(_):
        with connect(addr) as s:
            s.sendall(b"x")
            assert s.recv(1) == b"x"
        return True

    start = time.perf_counter()
    harness.parallel(one, range(n), workers=workers)
    return n / (time.perf_counter() - start)


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def idle_memory(addr, proc, n):
    """KiB of RSS the forwarding process gains per idle forwarded connection."""
    time.sleep(0.5)
    before = rss_kib(proc.pid)
    conns = []
    try:
        for _ in range(n):
            s = connect(addr)
            s.sendall(b"h")  # the local service now holds its end too
            conns.append(s)
        time.sleep(2)  # let every stream reach the local service and settle
        after = rss_kib(proc.pid)
    finally:
        for s in conns:
            s.close()
    return (after - before) / n


# ---- the run -----------------------------------------------------------------

def fmt_rate(bps):
    return f"{bps / 1e9:.2f} GB/s"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(REPO / "build-rel"), help="directory with tunnel and tunneld")
    ap.add_argument("--quick", action="store_true", help="small sizes, for checking the script")
    args = ap.parse_args()
    build = Path(args.build).resolve()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # inherited by everything started here

    size = (64 if args.quick else 1024) << 20
    requests = 300 if args.quick else 3000
    setups = 300 if args.quick else 3000
    idle = 200 if args.quick else 1000

    work = Path(tempfile.mkdtemp(prefix="tunnel-bench-"))
    paths = Paths(work, build)
    results = {}
    try:
        for name, addr, _ in paths.addresses("bulk"):
            results[(name, "download")] = max(download(addr, size) for _ in range(3))
            results[(name, "upload")] = max(upload(addr, size) for _ in range(3))
        for name, addr, host in paths.addresses("http"):
            results[(name, "latency")] = latency(addr, host, requests)
        for name, addr, _ in paths.addresses("echo"):
            results[(name, "setup1")] = setup_rate(addr, setups // 3, 1)
            results[(name, "setup16")] = setup_rate(addr, setups, 16)
        procs = {"tunnel": paths.tunnel_proc, "ssh -R": paths.ssh_proc}
        for name, addr, _ in paths.addresses("hold"):
            if name in procs and procs[name]:
                results[(name, "idle")] = idle_memory(addr, procs[name], idle)
    finally:
        paths.close()
        shutil.rmtree(work, ignore_errors=True)

    names = [n for n in ("direct", "tunnel", "ssh -R") if (n, "download") in results]
    print(f"\n{'':28}" + "".join(f"{n:>16}" for n in names) + f"{'tunnel/direct':>16}{'tunnel/ssh':>14}")

    def row(label, key, show, better_high=True):
        vals = {n: results.get((n, key)) for n in names}
        cells = "".join(f"{show(vals[n]) if vals[n] is not None else '-':>16}" for n in names)
        ratios = ""
        for other in ("direct", "ssh -R"):
            a, b = vals.get("tunnel"), vals.get(other)
            ratios += f"{(a / b if better_high else b / a):>15.2f}x" if a and b else f"{'-':>15} "
        print(f"{label:28}{cells}{ratios}")

    row("download, one stream", "download", fmt_rate)
    row("upload, one stream", "upload", fmt_rate)
    lat = {n: results[(n, "latency")] for n in names if (n, "latency") in results}
    for i, label in ((0, "HTTP latency p50"), (1, "HTTP latency p99")):
        for n in names:
            results[(n, f"lat{i}")] = lat[n][i] if n in lat else None
        row(label, f"lat{i}", lambda v: f"{v * 1e6:.0f} us", better_high=False)
    row("set-up rate, 1 at a time", "setup1", lambda v: f"{v:.0f}/s")
    row("set-up rate, 16 at a time", "setup16", lambda v: f"{v:.0f}/s")
    row("RSS per idle connection", "idle", lambda v: f"{v:.1f} KiB", better_high=False)
    print("\nratios: above 1 means the tunnel does better (faster, quicker, or less memory)")


if __name__ == "__main__":
    main()
