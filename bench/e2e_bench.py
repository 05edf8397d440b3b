#!/usr/bin/python3
"""The data-path benchmark: tunnel against `ssh -R`, on the same loads, in one run.

    bench/run [--quick] [--reps N] [--only SECTIONS]      (builds, then runs this)
    /usr/bin/python3 bench/e2e_bench.py --build build-rel [--quick] ...

Paths to the same local services (an iperf3 server, an nginx serving a 1 KiB
file), measured side by side:

  direct   straight to the local service;
  tunnel   tunneld + `tunnel run --config`, TLS verified against tunneld's
           certificate (a public TCP port per tcp tunnel, the Host router for
           the http tunnel);
  ssh -R   OpenSSH remote forwarding, aes128-gcm@openssh.com;
  relays   (bulk only) two plain relays in a chain, no encryption (socat):
           the same three TCP hops as a tunnel with nothing else to do,
           which with two AES-GCM passes added bounds what any tunnel of
           this shape can reach on the machine.

Loads come from the standard tools (iperf3, wrk), never from Python, so the
load generator is not what limits a figure. Every figure is the median of
--reps repetitions; repetitions interleave the paths, and each ratio is the
median of the per-repetition ratios, so both sides of a ratio ran close in
time. Runs as root (it starts a private sshd); everything listens on
127.0.0.1. Progress goes to standard error, the table and notes to standard
output, last.
"""

import argparse
import json
import os
import re
import resource
import shutil
import signal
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

MiB = 1 << 20
GiB = 1 << 30
CLK_TCK = os.sysconf("SC_CLK_TCK")

# The emulated links: (name, one-way delay, rate per direction, rate in bytes/s).
LINK_BUFFER = "64MiB"
WAN_LINKS = (("50ms", "25ms", "1Gbit", 1e9 / 8), ("200ms", "100ms", "200Mbit", 200e6 / 8))
# The interactive profile: a bulk stream and an echo every 50 ms on one link.
IA_LINK = ("50ms", "25ms", "100Mbit", 100e6 / 8)
IA_ECHO_EVERY = 0.050
IA_ECHO_SIZE = 64
# The fixed stream windows the loopback comparison runs beside auto.
FIXED_WINDOWS = ("256KiB", "1MiB", "4MiB", "16MiB")

# The reference relays copy through buffers as large as the tunnel's largest.
RELAY_BUFFER = 256 * 1024

WEB_HOST = "bench.localhost"
# Seconds of each WAN transfer left out of its figure: TCP's slow start over
# a 50 ms round trip (a connection idle for a moment starts over) takes
# about half a second to open a 4 MiB window, which a 6 s run would count.
WAN_WARMUP = 2
SECTIONS = ("rss", "idle", "bulk", "http", "conn", "mux", "windows", "wan", "interactive")


def log(msg):
    print(f"bench: {msg}", file=sys.stderr, flush=True)


class BenchError(Exception):
    pass


# ---- processes: CPU, context switches, memory ---------------------------------

def children_map():
    kids = {}
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            stat = (d / "stat").read_text()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(d.name))
    return kids


def tree(pid):
    """pid and all its descendants."""
    kids = children_map()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += kids.get(p, [])
    return out


def cpu_seconds(pids):
    """utime + stime of every thread of these processes."""
    total = 0
    for p in pids:
        try:
            stat = Path(f"/proc/{p}/stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        total += int(fields[11]) + int(fields[12])
    return total / CLK_TCK


def context_switches(pids):
    total = 0
    for p in pids:
        try:
            tasks = list(Path(f"/proc/{p}/task").iterdir())
        except OSError:
            continue
        for t in tasks:
            try:
                text = (t / "status").read_text()
            except OSError:
                continue
            for line in text.splitlines():
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    total += int(line.split()[1])
    return total


def machine_jiffies():
    """(busy, total) clock ticks of all CPUs since boot, from /proc/stat."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    return sum(v) - v[3] - v[4], sum(v)  # idle and iowait are not busy


def tcp_states(port):
    """The states (hex, as /proc/net/tcp writes them) of the TCP sockets whose local port is port."""
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        local, st = line.split()[1], line.split()[3]
        if int(local.rsplit(":", 1)[1], 16) == port:
            yield st


def established_to(port):
    """Established TCP connections accepted on a loopback port (its server ends)."""
    return sum(1 for st in tcp_states(port) if st == "01")


def listening(port):
    """Whether something listens on the loopback port (read from /proc, without connecting)."""
    return "0A" in tcp_states(port)


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise BenchError(f"no VmRSS for {pid}")


class SyscallCounter:
    """Counts every system call of a set of processes while a load runs.

    perf's raw_syscalls:sys_enter tracepoint where perf works, else strace -c;
    both slow the processes down, so they run in a pass of their own whose
    throughput is not reported. /proc/PID/io is the last resort: cheap, but
    it counts read- and write-class calls only."""

    def __init__(self, work):
        self.work = work
        self.n = 0
        if shutil.which("perf") and self._perf_works():
            self.method = "perf"
            self.description = "perf stat -e raw_syscalls:sys_enter (every system call), in a separate pass"
        elif shutil.which("strace"):
            self.method = "strace"
            self.description = "strace -c -f (every system call), in a separate pass"
        else:
            self.method = "io"
            self.description = "/proc/PID/io syscr+syscw (read- and write-class calls only), in a separate pass"

    @staticmethod
    def _perf_works():
        try:
            r = subprocess.run(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "true"],
                               capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            return False
        return r.returncode == 0 and re.search(r"^\d+,", r.stderr, re.M) is not None

    def start(self, pids):
        self.n += 1
        out = self.work / f"syscalls-{self.n}.txt"
        pidlist = ",".join(map(str, pids))
        if self.method == "io":
            return ("io", pids, self._io(pids))
        if self.method == "perf":
            argv = ["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", pidlist, "-o", str(out)]
        else:
            argv = ["strace", "-c", "-f", "-q", "-o", str(out)]
            for p in pids:
                argv += ["-p", str(p)]
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        time.sleep(1)  # attached to every thread before the load starts
        return (self.method, proc, out)

    def stop(self, handle):
        kind, proc, out = handle
        if kind == "io":
            return self._io(proc) - out
        proc.send_signal(signal.SIGINT)
        proc.wait(30)
        text = out.read_text()
        if kind == "perf":
            m = re.search(r"^(\d+),", text, re.M)
        else:
            m = re.search(r"^\s*100\.00\s+\S+\s+\S+\s+(\d+)\s+(?:\d+\s+)?total$", text, re.M)
        if not m:
            raise BenchError(f"no system call count from {kind}:\n{text}")
        return int(m.group(1))

    @staticmethod
    def _io(pids):
        total = 0
        for p in pids:
            try:
                for line in Path(f"/proc/{p}/io").read_text().splitlines():
                    if line.startswith(("syscr:", "syscw:")):
                        total += int(line.split()[1])
            except OSError:
                pass
        return total


# ---- the services and the paths in front of them ----------------------------------

def probe(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


NGINX_CONF = """\
daemon off;
master_process on;
user root;
worker_processes auto;
worker_rlimit_nofile 65536;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  client_header_timeout 300s;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    root {d}/www;
  }}
}}
"""


class Bench:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.build = Path(args.build).resolve()
        self.procs = []
        self.notes = []
        self.failures = []
        self.ran = []
        self.results = {}  # (figure, path) -> [value per repetition]
        self.sshd = None
        self.sshd_port = None

    # -- start-up

    def add(self, proc):
        self.procs.append(proc)
        return proc

    def start_iperf(self):
        port = harness.free_port()
        p = self.add(harness.Proc(["iperf3", "-s", "-B", "127.0.0.1", "-p", port, "--forceflush"],
                                  self.work / "iperf3.log"))
        p.wait_log(r"Server listening", timeout=10)
        return port

    def start_nginx(self):
        d = self.work / "nginx"
        (d / "www").mkdir(parents=True)
        (d / "www" / "1k").write_bytes(os.urandom(1024))
        port = harness.free_port()
        (d / "nginx.conf").write_text(NGINX_CONF.format(d=d, port=port))
        self.add(harness.Proc(["nginx", "-p", d, "-c", d / "nginx.conf"], d / "stdout.log"))
        harness.wait_until(lambda: probe(port), 10, "nginx")
        return port

    def start_tunneld(self, name, *extra):
        """tunneld on loopback, without --debug: a log line per connection would cost CPU."""
        d = self.work / name
        d.mkdir()
        argv = [harness.TUNNELD, "--listen", "127.0.0.1:0", "--http-addr", "127.0.0.1:0",
                "--addr-file", d / "addr", "--http-addr-file", d / "http", "--write-cert", d / "cert.pem",
                "--token", harness.TOKEN, *extra]
        p = harness.Proc(argv, d / "log")
        try:
            p.addr = harness.read_addr_file(d / "addr", proc=p)
            p.http_addr = harness.read_addr_file(d / "http", proc=p)
            p.cert = d / "cert.pem"
            harness.wait_until(lambda: p.cert.exists() and p.cert.stat().st_size > 0, 10, "tunneld's certificate")
        except AssertionError as e:
            p.stop()
            raise BenchError(f"tunneld: {e}\n{p.log()}") from None
        return self.add(p)

    def start_client(self, name, tunneld, server_addr, tunnels, extra_lines=()):
        """`tunnel run --config` with the given tunnels; waits until all are registered."""
        home = harness.Home(self.work / name, tunneld.cert)
        home.login(tunneld.addr)
        lines = [f"server_addr: {server_addr}", f"token: {harness.TOKEN}", *extra_lines, "tunnels:"]
        for t in tunnels:
            lines += [f"  - name: {t['name']}", f"    kind: {t['kind']}"]
            lines += [f"    public_port: {t['public_port']}"] if t["kind"] == "tcp" else []
            lines += [f"    public_host: {t['public_host']}"] if t["kind"] == "http" else []
            lines += [f"    local_addr: {t['local_addr']}"]
        config = home.dir / "tunnels.yaml"
        config.write_text("\n".join(lines) + "\n")
        p = home.start("run", "--config", config)
        try:
            p.wait_log(r'msg="tunnel registered"', timeout=30, count=len(tunnels))
        except AssertionError as e:
            p.stop()
            raise BenchError(f"tunnel run: {e}") from None
        return self.add(p)

    def start_sshd(self):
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
            "UsePAM no\nGatewayPorts no\nLogLevel ERROR\nMaxStartups 1000\n"
            "Ciphers aes128-gcm@openssh.com\n")
        Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
        self.sshd = self.add(harness.Proc(["/usr/sbin/sshd", "-D", "-e", "-f", d / "sshd_config"], d / "sshd.log"))
        self.ssh_key = d / "user_key"
        harness.wait_until(lambda: probe(port), 10, "sshd")
        self.sshd_port = port

    def start_ssh(self, name, port, forwards):
        """`ssh -N -R` for each (public port, local address); waits until every public port listens."""
        argv = ["ssh", "-N", "-p", str(port), "-i", str(self.ssh_key), "-o", "StrictHostKeyChecking=no",
                "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes",
                "-c", "aes128-gcm@openssh.com", "-o", "LogLevel=ERROR"]
        for pub, local in forwards:
            argv += ["-R", f"127.0.0.1:{pub}:{local}"]
        argv.append("root@127.0.0.1")
        p = self.add(harness.Proc(argv, self.work / f"{name}.log"))
        harness.wait_until(lambda: all(probe(pub) for pub, _ in forwards), 30, f"{name}'s forwards")
        return p

    def start_relays(self, target_port):
        """Two socat relays in a chain in front of target_port; the port of the first."""
        port = target_port
        for i in range(2):
            listen = harness.free_port()
            self.add(harness.Proc(["socat", "-b", str(RELAY_BUFFER), f"TCP-LISTEN:{listen},bind=127.0.0.1,reuseaddr,fork",
                                   f"TCP:127.0.0.1:{port}"], self.work / f"relay{i}.log"))
            harness.wait_until(lambda: listening(listen), 10, f"socat listening on {listen}")
            port = listen
        return port

    def start_emu(self, name, target, delay, rate):
        f = self.work / f"{name}.addr"
        p = self.add(harness.Proc([self.build / "link_emu", "--listen", "127.0.0.1:0", "--to", target,
                                   "--delay", delay, "--rate", rate, "--buffer", LINK_BUFFER,
                                   "--addr-file", f], self.work / f"{name}.log"))
        return harness.read_addr_file(f, proc=p)

    def start_echo(self):
        """A small echo service for the interactive profile; its port."""
        srv = socket.create_server(("127.0.0.1", 0), backlog=64)

        def serve(c):
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with c:
                while data := c.recv(4096):
                    c.sendall(data)

        def accept():
            while True:
                try:
                    c, _ = srv.accept()
                except OSError:
                    return
                threading.Thread(target=serve, args=(c,), daemon=True).start()

        threading.Thread(target=accept, daemon=True).start()
        self.echo_server = srv
        return srv.getsockname()[1]

    def windowed(self, name, window, server_addr=None, tunnels=None):
        """A tunneld and a client that both use `window` (a size, or auto) for every stream."""
        tunneld = self.start_tunneld(f"tunneld-{name}", "--stream-window", window)
        client = self.start_client(f"home-{name}", tunneld, server_addr(tunneld) if server_addr else tunneld.addr,
                                   tunnels, [f"stream_window: {window}"])
        return tunneld, client

    def sshd_pids(self):
        return tree(self.sshd.pid)

    def close(self):
        leftover = self.sshd_pids() if self.sshd and self.sshd.running() else []
        for p in reversed(self.procs):
            p.stop()
        # sshd's session processes outlive the listener for a moment.
        for pid in leftover[1:]:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    # -- recording

    def record(self, figure, path, value):
        self.results.setdefault((figure, path), []).append(value)

    def failed(self, what, err):
        msg = f"{what}: {err}".strip()
        log(f"FAILED {msg}")
        self.failures.append(msg.splitlines()[0][:300])

    # -- loads

    def iperf(self, port, secs, reverse, omit=0):
        """One iperf3 test to port; (bytes, seconds) as the receiver counted them, after `omit` warm-up seconds."""
        argv = ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-J", "-t", str(secs)] + (["-R"] if reverse else [])
        argv += ["-O", str(omit)] if omit else []
        for _ in range(30):
            r = subprocess.run(argv, capture_output=True, text=True, timeout=secs + 120)
            try:
                d = json.loads(r.stdout)
            except ValueError:
                d = {"error": (r.stdout + r.stderr).strip()[:300] or f"exit {r.returncode}"}
            err = d.get("error")
            if err and "busy" in err:  # the previous test is still draining through a slow path
                time.sleep(1)
                continue
            if err:
                raise BenchError(f"iperf3: {err}")
            s = d["end"]["sum_received"]
            return s["bytes"], s["seconds"]
        raise BenchError("iperf3: the server stayed busy")

    def wrk(self, port, conns, secs, host=None, close=False):
        argv = ["wrk", f"-t{1 if conns == 1 else 2}", f"-c{conns}", f"-d{secs}s", "--latency", "--timeout", "10s"]
        if host:
            argv += ["-H", f"Host: {host}"]
        if close:
            argv += ["-H", "Connection: close"]
        argv.append(f"http://127.0.0.1:{port}/1k")
        r = subprocess.run(argv, capture_output=True, text=True, timeout=secs + 120)
        out = r.stdout
        rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
        p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s|m)\s*$", out, re.M)
        if r.returncode or not rps or not p99:
            raise BenchError(f"wrk: {(out + r.stderr).strip()[-300:]}")
        scale = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 6e4}[p99.group(2)]
        errors = []
        sock = re.search(r"Socket errors: (.*)", out)
        if sock:
            errors.append(f"socket errors ({sock.group(1).strip()})")
        bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        if bad:
            errors.append(f"{bad.group(1)} non-2xx responses")
        return float(rps.group(1)), float(p99.group(1)) * scale, errors

    # -- sections

    def run(self):
        a = self.args
        only = set(a.only.split(",")) if a.only else set(SECTIONS)
        unknown = only - set(SECTIONS)
        if unknown:
            raise SystemExit(f"--only: unknown sections {', '.join(sorted(unknown))} (known: {', '.join(SECTIONS)})")
        self.load_start = os.getloadavg()
        log("starting iperf3, nginx, tunneld, tunnel, sshd, ssh -R")
        self.iperf_port = self.start_iperf()
        self.nginx_port = self.start_nginx()
        self.tunneld = self.start_tunneld("tunneld")
        self.pub = {k: harness.free_port() for k in ("bulk", "hold")}
        self.client = self.start_client("home", self.tunneld, self.tunneld.addr, [
            {"name": "bulk", "kind": "tcp", "public_port": self.pub["bulk"],
             "local_addr": f"127.0.0.1:{self.iperf_port}"},
            {"name": "web", "kind": "http", "public_host": WEB_HOST, "local_addr": f"127.0.0.1:{self.nginx_port}"},
            {"name": "hold", "kind": "tcp", "public_port": self.pub["hold"],
             "local_addr": f"127.0.0.1:{self.nginx_port}"},
        ], [f"inspect_addr: {harness.free_port()}"] if self.args.inspect else [])
        self.start_sshd()
        self.spub = {k: harness.free_port() for k in ("bulk", "web", "hold")}
        self.ssh = self.start_ssh("ssh", self.sshd_port, [
            (self.spub["bulk"], f"127.0.0.1:{self.iperf_port}"),
            (self.spub["web"], f"127.0.0.1:{self.nginx_port}"),
            (self.spub["hold"], f"127.0.0.1:{self.nginx_port}"),
        ])
        self.syscalls = SyscallCounter(self.work)
        self.ran = [n for n in SECTIONS if n in only]
        for name in SECTIONS:
            if name in only:
                try:
                    getattr(self, f"section_{name}")()
                except (BenchError, AssertionError, OSError, subprocess.SubprocessError) as e:
                    self.failed(f"section {name}", e)
        self.load_end = os.getloadavg()
        if getattr(self, "echo_server", None):
            self.echo_server.close()

    def section_rss(self):
        time.sleep(1)
        self.record("rss", "tunnel", rss_kib(self.client.pid) / 1024)
        self.record("rss", "ssh", rss_kib(self.ssh.pid) / 1024)

    def section_idle(self):
        n = self.args.idle
        for path, port, proc in (("tunnel", self.pub["hold"], self.client), ("ssh", self.spub["hold"], self.ssh)):
            log(f"idle connections: {path}, {n} held")
            time.sleep(0.5)
            base = established_to(self.nginx_port)
            before = rss_kib(proc.pid)
            conns = []
            try:
                for _ in range(n):
                    s = socket.create_connection(("127.0.0.1", port), timeout=30)
                    # A request head left unfinished: nginx holds its end open too.
                    s.sendall(b"GET /1k HTTP/1.1\r\n")
                    conns.append(s)
                harness.wait_until(lambda: established_to(self.nginx_port) - base >= n, 60,
                                   f"{n} connections through {path} at nginx")
                time.sleep(1)
                after = rss_kib(proc.pid)
            finally:
                for s in conns:
                    s.close()
            self.record("idle", path, (after - before) / n)
        time.sleep(2)

    def bulk_paths(self):
        return (
            ("direct", self.iperf_port, {}),
            ("relays", self.relay_port, {}),
            ("tunnel", self.pub["bulk"], {"client": lambda: [self.client.pid], "server": lambda: [self.tunneld.pid]}),
            ("ssh", self.spub["bulk"], {"client": lambda: [self.ssh.pid], "server": self.sshd_pids}),
        )

    def section_bulk(self):
        secs = self.args.bulk_secs
        self.relay_port = self.start_relays(self.iperf_port)
        self.aes_gib_s = aes_gcm_seconds_per_gib()
        for rep in range(self.args.reps):
            for reverse in (False, True):
                d = "lv" if reverse else "vl"
                for path, port, watch in self.bulk_paths():
                    log(f"bulk {'local → visitor' if reverse else 'visitor → local'}: {path}, repetition {rep + 1}")
                    pids = {k: f() for k, f in watch.items()}
                    before = {k: (cpu_seconds(p), context_switches(p)) for k, p in pids.items()}
                    busy0, total0 = machine_jiffies()
                    try:
                        nbytes, took = self.iperf(port, secs, reverse)
                    except BenchError as e:
                        self.failed(f"bulk {d} {path}", e)
                        continue
                    busy1, total1 = machine_jiffies()
                    gib = nbytes / GiB
                    self.record(f"bulk_{d}", path, nbytes / took / MiB)
                    self.record(f"busy_{d}", path, 100 * (busy1 - busy0) / max(1, total1 - total0))
                    self.record(f"mcpu_{d}", path, (busy1 - busy0) / CLK_TCK / gib)
                    for k, p in pids.items():
                        c0, x0 = before[k]
                        self.record(f"cpu_{k}_{d}", path, (cpu_seconds(p) - c0) / gib)
                        self.record(f"ctx_{k}_{d}", path, (context_switches(p) - x0) / gib)
        # System calls: a pass of its own, since counting them slows the processes.
        for reverse in (False, True):
            d = "lv" if reverse else "vl"
            for path, port, watch in self.bulk_paths():
                if not watch:
                    continue
                log(f"bulk {'local → visitor' if reverse else 'visitor → local'}: {path}, counting system calls")
                handles = {k: self.syscalls.start(f()) for k, f in watch.items()}
                try:
                    nbytes, _ = self.iperf(port, min(secs, 3), reverse)
                except BenchError as e:
                    self.failed(f"bulk {d} {path}, counting system calls", e)
                    continue
                finally:
                    counts = {k: self.syscalls.stop(h) for k, h in handles.items()}
                for k, c in counts.items():
                    self.record(f"sys_{k}_{d}", path, c / (nbytes / GiB))

    def ceilings(self, d):
        """Per repetition: the best tunnel/ssh bulk ratio this machine allows.

        A tunnel does at least what the relays do plus an AES-GCM pass at each
        end, and at best does it with every CPU busy; ssh's rate is the one it
        reached in the same repetition; needs aes_gib_s."""
        relay = self.results.get((f"mcpu_{d}", "relays"), [])
        ssh = self.results.get((f"bulk_{d}", "ssh"), [])
        best = [os.cpu_count() / (r + 2 * self.aes_gib_s) * GiB / MiB for r in relay]
        return [x / y for x, y in zip(best, ssh) if y]

    def http_paths(self):
        return (
            ("direct", self.nginx_port, None),
            ("tunnel", int(self.tunneld.http_addr.rsplit(":", 1)[1]), WEB_HOST),
            ("ssh", self.spub["web"], None),
        )

    def http_loads(self, loads, close):
        secs = self.args.http_secs
        for path, port, host in self.http_paths():  # warm up: pools, caches, connections
            try:
                self.wrk(port, 50, 1, host, close)
            except BenchError as e:
                self.failed(f"http warm-up {path}", e)
        for rep in range(self.args.reps):
            for conns in loads:
                for path, port, host in self.http_paths():
                    what = f"{'new connections' if close else 'HTTP'}, {conns} at once: {path}"
                    log(f"{what}, repetition {rep + 1}")
                    try:
                        rps, p99, errors = self.wrk(port, conns, secs, host, close)
                    except BenchError as e:
                        self.failed(what, e)
                        continue
                    key = f"conn{conns}" if close else f"http{conns}"
                    self.record(key, path, rps)
                    self.record(f"{key}_p99", path, p99)
                    for err in errors:
                        self.notes.append(f"wrk reported {err}: {what}, repetition {rep + 1}")

    def section_http(self):
        self.http_loads((1, 50, 200), close=False)

    def section_conn(self):
        self.http_loads((50,), close=True)

    def section_mux(self):
        exe = self.build / "mux_bench"
        mib = self.args.mux_mib
        for rep in range(self.args.reps):
            for streams, path in ((-100, "direct"), (100, "tunnel")):
                what = f"{-streams} raw TCP connections" if streams < 0 else f"{streams} streams"
                log(f"mux_bench {mib} MiB, {what}, repetition {rep + 1}")
                r = subprocess.run([exe, str(mib), str(streams), "256"], capture_output=True, text=True, timeout=600)
                m = re.search(r"([\d.]+) GB/s", r.stdout)
                if r.returncode or not m:
                    self.failed(f"mux_bench {streams}", (r.stdout + r.stderr).strip())
                    continue
                self.record("mux", path, float(m.group(1)))

    def section_windows(self):
        """Loopback bulk with each fixed stream window and with auto, both sides alike, beside ssh -R."""
        secs = self.args.bulk_secs
        paths = []
        for w in FIXED_WINDOWS + ("auto",):
            pub = harness.free_port()
            tunneld, client = self.windowed(f"win-{w}", w, tunnels=[
                {"name": "bulk", "kind": "tcp", "public_port": pub, "local_addr": f"127.0.0.1:{self.iperf_port}"}])
            paths.append((w, pub, {"client": lambda c=client: [c.pid], "server": lambda t=tunneld: [t.pid]}))
        paths.append(("ssh", self.spub["bulk"], {"client": lambda: [self.ssh.pid], "server": self.sshd_pids}))
        for rep in range(self.args.reps):
            for reverse in (False, True):
                d = "lv" if reverse else "vl"
                for path, port, watch in paths:
                    log(f"windows {'local → visitor' if reverse else 'visitor → local'}: {path}, repetition {rep + 1}")
                    pids = {k: f() for k, f in watch.items()}
                    before = {k: cpu_seconds(p) for k, p in pids.items()}
                    try:
                        nbytes, took = self.iperf(port, secs, reverse)
                    except BenchError as e:
                        self.failed(f"windows {d} {path}", e)
                        continue
                    self.record(f"win_{d}", path, nbytes / took / MiB)
                    for k, p in pids.items():
                        self.record(f"wincpu_{k}_{d}", path, (cpu_seconds(p) - before[k]) / (nbytes / GiB))

    def section_wan(self):
        """One stream over each emulated link: the tunnel with auto windows, ssh -R, and the link alone."""
        for name, delay, rate, _ in WAN_LINKS:
            log(f"WAN {name}: link_emu {delay} each way, {rate}/s each direction")
            pub_t, pub_s = harness.free_port(), harness.free_port()
            tunnels = [{"name": "wan", "kind": "tcp", "public_port": pub_t,
                        "local_addr": f"127.0.0.1:{self.iperf_port}"}]
            self.windowed(f"wan-{name}", "auto", lambda t: self.start_emu(f"emu-tunnel-{name}", t.addr, delay, rate),
                          tunnels)
            emu_s = self.start_emu(f"emu-ssh-{name}", f"127.0.0.1:{self.sshd_port}", delay, rate)
            emu_d = self.start_emu(f"emu-direct-{name}", f"127.0.0.1:{self.iperf_port}", delay, rate)
            self.start_ssh(f"ssh-wan-{name}", int(emu_s.rsplit(":", 1)[1]), [(pub_s, f"127.0.0.1:{self.iperf_port}")])
            paths = (("direct", int(emu_d.rsplit(":", 1)[1])), ("tunnel", pub_t), ("ssh", pub_s))
            for rep in range(self.args.reps):
                for reverse in (False, True):
                    d = "lv" if reverse else "vl"
                    for path, port in paths:
                        log(f"WAN {name} {'local → visitor' if reverse else 'visitor → local'}: {path}, "
                            f"repetition {rep + 1}")
                        try:
                            nbytes, took = self.iperf(port, self.args.wan_secs, reverse, omit=WAN_WARMUP)
                        except BenchError as e:
                            self.failed(f"WAN {name} {d} {path}", e)
                            continue
                        self.record(f"wan{name}_{d}", path, nbytes / took / MiB)

    def echo_rtts(self, port, secs):
        """Round trips of a 64-byte echo every 50 ms for secs seconds, in ms."""
        rtts = []
        payload = os.urandom(IA_ECHO_SIZE)
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            start = time.monotonic()
            tick = start
            while tick - start < secs:
                t0 = time.monotonic()
                s.sendall(payload)
                got = b""
                while len(got) < len(payload):
                    more = s.recv(len(payload) - len(got))
                    if not more:
                        raise BenchError("echo: the connection ended")
                    got += more
                rtts.append((time.monotonic() - t0) * 1000)
                tick += IA_ECHO_EVERY
                time.sleep(max(0.0, tick - time.monotonic()))
        return rtts

    def section_interactive(self):
        """A 64-byte echo every 50 ms through a second tunnel while one bulk stream fills the link."""
        name, delay, rate, _ = IA_LINK
        log(f"interactive: link_emu {delay} each way, {rate}/s each direction")
        echo_port = self.start_echo()
        pub = {k: harness.free_port() for k in ("bulk", "echo", "sbulk", "secho")}
        tunnels = [{"name": "bulk", "kind": "tcp", "public_port": pub["bulk"], "local_addr": f"127.0.0.1:{self.iperf_port}"},
                   {"name": "echo", "kind": "tcp", "public_port": pub["echo"], "local_addr": f"127.0.0.1:{echo_port}"}]
        self.windowed("interactive", "auto", lambda t: self.start_emu("emu-tunnel-ia", t.addr, delay, rate), tunnels)
        emu_s = self.start_emu("emu-ssh-ia", f"127.0.0.1:{self.sshd_port}", delay, rate)
        self.start_ssh("ssh-ia", int(emu_s.rsplit(":", 1)[1]), [(pub["sbulk"], f"127.0.0.1:{self.iperf_port}"),
                                                               (pub["secho"], f"127.0.0.1:{echo_port}")])
        paths = (("tunnel", pub["bulk"], pub["echo"]), ("ssh", pub["sbulk"], pub["secho"]))
        secs = self.args.ia_secs
        for rep in range(self.args.reps):
            for path, bulk, echo in paths:
                log(f"interactive {path}, idle, repetition {rep + 1}")
                idle = self.echo_rtts(echo, min(secs, 4))
                self.record("ia_idle", path, statistics.quantiles(idle, n=100)[98])
                for reverse in (False, True):
                    d = "lv" if reverse else "vl"
                    log(f"interactive {path}, under bulk {'local → visitor' if reverse else 'visitor → local'}, "
                        f"repetition {rep + 1}")
                    result = {}

                    def load():
                        try:
                            result["bulk"] = self.iperf(bulk, secs + WAN_WARMUP, reverse, omit=WAN_WARMUP)
                        except BenchError as e:
                            result["err"] = e

                    th = threading.Thread(target=load)
                    th.start()
                    time.sleep(WAN_WARMUP)
                    try:
                        rtts = self.echo_rtts(echo, secs - 0.5)
                    finally:
                        th.join(secs + 180)
                    if "err" in result:
                        self.failed(f"interactive {path} {d}", result["err"])
                        continue
                    nbytes, took = result["bulk"]
                    self.record(f"ia_bulk_{d}", path, nbytes / took / MiB)
                    self.record(f"ia_load_{d}", path, statistics.quantiles(rtts, n=100)[98])


# ---- the table --------------------------------------------------------------------

def aes_gcm_seconds_per_gib():
    """CPU seconds one core takes to seal a GiB in 16 KiB records with AES-128-GCM (openssl speed).

    The fastest of three one-second runs: on a shared machine a slower one
    measured its neighbours too."""
    rates = []
    for _ in range(3):
        r = subprocess.run(["openssl", "speed", "-mr", "-seconds", "1", "-bytes", "16384", "-evp", "aes-128-gcm"],
                           capture_output=True, text=True, timeout=60)
        m = re.search(r"^\+F:\d+:[^:]+:([\d.]+)", r.stdout, re.M)
        if m and float(m.group(1)) > 0:
            rates.append(float(m.group(1)))
        else:
            log(f"openssl speed: no figure ({(r.stdout + r.stderr).strip()[:200]})")
    return GiB / max(rates) if rates else None


def median(xs):
    return statistics.median(xs) if xs else None


def fnum(v, digits=None):
    if v is None:
        return "–"
    if digits is not None:
        return f"{v:.{digits}f}"
    if abs(v) >= 100:
        return f"{v:.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def fcount(v):
    if v is None:
        return "–"
    if v >= 10_000:
        return f"{v / 1000:.0f}k"
    return f"{v:.0f}"


def fms(v):
    if v is None:
        return "–"
    if v < 10:
        return f"{v:.2f} ms"
    return f"{v:.1f} ms" if v < 100 else f"{v:.0f} ms"


def fratio(r):
    return "–" if r is None else f"{r:.2f}×"


class Table:
    def __init__(self, bench):
        self.b = bench
        self.rows = []

    def vals(self, key, path):
        return self.b.results.get((key, path), [])

    def med(self, key, path):
        return median(self.vals(key, path))

    def ratio(self, key, num="tunnel", den="ssh"):
        """Median of the per-repetition ratios num/den."""
        a, b = self.vals(key, num), self.vals(key, den)
        rs = [x / y for x, y in zip(a, b) if y]
        return median(rs)

    def add(self, figure, direct, tunnel, ssh, ratio, target, holds):
        if all(c in ("", "–", "– / –") for c in (direct, tunnel, ssh, ratio)):
            return
        yes = {True: "yes", False: "**no**", None: "–"}[holds]
        self.rows.append((figure, direct, tunnel, ssh, ratio, target, yes))

    def build(self):
        b = self.b
        t = self.add

        def pair(key, fmt, path):
            return " / ".join(fmt(self.med(f"{key}_{d}", path)) for d in ("vl", "lv"))

        def pair_ratio(key):
            rs = [self.ratio(f"{key}_{d}") for d in ("vl", "lv")]
            return " / ".join(fratio(r) for r in rs), rs

        def all_hold(rs, ok):
            return None if any(r is None for r in rs) else all(ok(r) for r in rs)

        for d, label in (("vl", "visitor → local"), ("lv", "local → visitor")):
            r = self.ratio(f"bulk_{d}")
            t(f"bulk, one stream, {label} (MiB/s)", fnum(self.med(f"bulk_{d}", "direct")),
              fnum(self.med(f"bulk_{d}", "tunnel")), fnum(self.med(f"bulk_{d}", "ssh")), fratio(r), "≥ 1.5×",
              None if r is None else r >= 1.5)
        rtext, rs = pair_ratio("cpu_client")
        t("client CPU-s per GiB, v→l / l→v (tunnel; ssh)", "", pair("cpu_client", fnum, "tunnel"),
          pair("cpu_client", fnum, "ssh"), rtext, "≤ 0.8×", all_hold(rs, lambda r: r <= 0.8))
        rtext, _ = pair_ratio("cpu_server")
        t("server CPU-s per GiB, v→l / l→v (tunneld; sshd)", "", pair("cpu_server", fnum, "tunnel"),
          pair("cpu_server", fnum, "ssh"), rtext, "", None)
        rtext, _ = pair_ratio("mcpu")
        t("whole machine CPU-s per GiB, v→l / l→v", pair("mcpu", fnum, "direct"), pair("mcpu", fnum, "tunnel"),
          pair("mcpu", fnum, "ssh"), rtext, "", None)
        rtext, _ = pair_ratio("busy")
        t("machine busy during bulk, v→l / l→v (% of all CPUs)", pair("busy", lambda v: fnum(v, 0), "direct"),
          pair("busy", lambda v: fnum(v, 0), "tunnel"), pair("busy", lambda v: fnum(v, 0), "ssh"), rtext, "", None)
        if any(self.med(f"bulk_{d}", "relays") is not None for d in ("vl", "lv")):
            t("two plain relays, no encryption (socat), v→l / l→v: MiB/s; whole machine CPU-s per GiB",
              pair("bulk", lambda v: fnum(v, 0), "relays") + "; " + pair("mcpu", fnum, "relays"), "", "", "", "", None)
        if getattr(b, "aes_gib_s", None):
            cs = [median(b.ceilings(d)) for d in ("vl", "lv")]
            t(f"bulk ceiling tunnel/ssh on this machine (relays + 2 AES-GCM passes of {b.aes_gib_s:.2f} s/GiB, "
              "all CPUs busy), v→l / l→v", "", "", "", " / ".join(fratio(c) for c in cs), "", None)
        for k, who in (("client", "client"), ("server", "server")):
            rtext, _ = pair_ratio(f"sys_{k}")
            t(f"{who} system calls per GiB, v→l / l→v", "", pair(f"sys_{k}", fcount, "tunnel"),
              pair(f"sys_{k}", fcount, "ssh"), rtext, "", None)
        for k, who in (("client", "client"), ("server", "server")):
            rtext, _ = pair_ratio(f"ctx_{k}")
            t(f"{who} context switches per GiB, v→l / l→v", "", pair(f"ctx_{k}", fcount, "tunnel"),
              pair(f"ctx_{k}", fcount, "ssh"), rtext, "", None)

        def http_cell(key, path):
            rps = self.med(key, path)
            return "–" if rps is None else f"{rps:.0f}; {fms(self.med(key + '_p99', path))}"

        for conns, label in ((1, "1 connection"), (50, "50 connections"), (200, "200 connections")):
            key = f"http{conns}"
            r = self.ratio(key)
            rp = self.ratio(f"{key}_p99")
            p99 = self.med(f"{key}_p99", "tunnel")
            if conns == 1:
                target = "≥ 4×, p99 ≤ 2 ms"
                holds = None if r is None or p99 is None else r >= 4 and p99 <= 2
            else:
                target = "≥ 2×, p99 ≤ ¼"
                holds = None if r is None or rp is None else r >= 2 and rp <= 0.25
            rtext = "–" if r is None else f"{fratio(r)}; p99 {fratio(rp)}"
            t(f"HTTP 1 KiB, {label} (req/s; p99)", http_cell(key, "direct"), http_cell(key, "tunnel"),
              http_cell(key, "ssh"), rtext, target, holds)
        r = self.ratio("conn50")
        t("new connections/s, 50 at once", fnum(self.med("conn50", "direct"), 0), fnum(self.med("conn50", "tunnel"), 0),
          fnum(self.med("conn50", "ssh"), 0), fratio(r), "≥ 2×", None if r is None else r >= 2)
        v = self.med("idle", "tunnel")
        t("client KiB per idle forwarded connection", "", fnum(v, 1), fnum(self.med("idle", "ssh"), 1),
          fratio(self.ratio("idle")), "≤ 8 KiB", None if v is None else v <= 8)
        v = self.med("rss", "tunnel")
        t("client RSS after start-up, three tunnels (MiB)", "", fnum(v, 1), fnum(self.med("rss", "ssh"), 1),
          fratio(self.ratio("rss")), "≤ 10 MiB", None if v is None else v <= 10)
        r = self.ratio("mux", "tunnel", "direct")
        t("multiplexer, 100 streams vs 100 raw TCP connections (GB/s)", fnum(self.med("mux", "direct")), fnum(self.med("mux", "tunnel")),
          "", "–" if r is None else f"{fratio(r)} of raw", "≥ 0.8× raw", None if r is None else r >= 0.8)
        # Stream windows on loopback, both sides alike.
        if any(self.vals("win_vl", w) for w in FIXED_WINDOWS + ("auto",)):
            for w in FIXED_WINDOWS + ("auto",):
                rs = [self.ratio(f"win_{d}", w, "ssh") for d in ("vl", "lv")]
                if w != "auto":
                    t(f"loopback bulk, stream window {w} both sides, v→l / l→v (MiB/s)", "", pair("win", fnum, w),
                      pair("win", fnum, "ssh"), " / ".join(fratio(r) for r in rs), "", None)
                    continue
                # auto against the best fixed window of the same repetition.
                best = []
                for d in ("vl", "lv"):
                    per_rep = zip(*(self.vals(f"win_{d}", f) for f in FIXED_WINDOWS), self.vals(f"win_{d}", "auto"))
                    best.append(median([a / max(fs) for *fs, a in per_rep if max(fs)]))
                need_ssh = (os.cpu_count() or 1) > 2
                ok = None if None in best or None in rs else (
                    all(b >= 0.95 for b in best) and (not need_ssh or all(r >= 1.2 for r in rs)))
                t("loopback bulk, stream_window auto both sides, v→l / l→v (MiB/s); of the best fixed window",
                  "", pair("win", fnum, "auto") + "; " + " / ".join(fratio(b) for b in best),
                  pair("win", fnum, "ssh"), " / ".join(fratio(r) for r in rs),
                  "≥ 0.95× best fixed" + (", ≥ 1.2× ssh" if need_ssh else ""), ok)
                crs = [self.ratio(f"wincpu_client_{d}", "auto", "ssh") for d in ("vl", "lv")]
                t("client CPU-s per GiB with auto, v→l / l→v (tunnel; ssh)", "", pair("wincpu_client", fnum, "auto"),
                  pair("wincpu_client", fnum, "ssh"), " / ".join(fratio(r) for r in crs), "≤ 0.8×",
                  None if None in crs else all(r <= 0.8 for r in crs))
        # One stream over emulated links, auto windows.
        for name, delay, rate, bps in WAN_LINKS:
            key = f"wan{name}"
            if not self.vals(f"{key}_vl", "tunnel") and not self.vals(f"{key}_lv", "tunnel"):
                continue
            link = bps / MiB
            rs = [self.ratio(f"{key}_{d}") for d in ("vl", "lv")]
            tv = [self.med(f"{key}_{d}", "tunnel") for d in ("vl", "lv")]
            t(f"one stream, {name} / {rate}/s link, auto, v→l / l→v (MiB/s)", pair(key, fnum, "direct"),
              pair(key, fnum, "tunnel"), pair(key, fnum, "ssh"), " / ".join(fratio(r) for r in rs),
              f"≥ {0.9 * link:.1f} (90 % of {link:.1f})", None if None in tv else all(x >= 0.9 * link for x in tv))
        # Interactive under load.
        if self.vals("ia_idle", "tunnel"):
            name, delay, rate, bps = IA_LINK
            link = bps / MiB
            tv = [self.med(f"ia_bulk_{d}", "tunnel") for d in ("vl", "lv")]
            t(f"bulk beside a 64-byte echo every 50 ms, {name} / {rate}/s link, v→l / l→v (MiB/s)", "",
              pair("ia_bulk", fnum, "tunnel"), pair("ia_bulk", fnum, "ssh"),
              " / ".join(fratio(self.ratio(f"ia_bulk_{d}")) for d in ("vl", "lv")),
              f"≥ {0.9 * link:.1f} (90 % of {link:.1f})", None if None in tv else all(x >= 0.9 * link for x in tv))

            def echo_cell(path):
                idle = self.med("ia_idle", path)
                loads = [self.med(f"ia_load_{d}", path) for d in ("vl", "lv")]
                return f"{fnum(idle, 1)} → " + " / ".join(fnum(v, 1) for v in loads)

            idle = self.med("ia_idle", "tunnel")
            loads = [self.med(f"ia_load_{d}", "tunnel") for d in ("vl", "lv")]
            t("echo round trip p99, idle → under bulk v→l / l→v (ms)", "", echo_cell("tunnel"), echo_cell("ssh"), "",
              "≤ idle + 20 ms", None if idle is None or None in loads else all(v <= idle + 20 for v in loads))

    def render(self):
        head = ("figure", "direct", "tunnel", "ssh -R", "tunnel/ssh", "target", "holds")
        rows = [head] + self.rows
        widths = [max(len(r[i]) for r in rows) for i in range(len(head))]

        def line(r):
            return "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"

        out = [line(head), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
        out += [line(r) for r in self.rows]
        return "\n".join(out)


def report(bench):
    table = Table(bench)
    table.build()
    a = bench.args
    print()
    print(f"## Data-path benchmark ({time.strftime('%Y-%m-%d %H:%M')}, {'quick, ' if a.quick else ''}"
          f"median of {a.reps} repetition{'s' if a.reps != 1 else ''})")
    print()
    print(table.render())
    print()
    ran = set(bench.ran)
    notes = [
        "tunnel/ssh: the median of per-repetition ratios (tunnel ÷ ssh -R); above 1 is better for rates, "
        "below 1 for CPU, calls, switches, latency and memory. `holds` judges the median against the target.",
    ]
    if ran & {"bulk", "wan"}:
        notes.append("v→l: visitor → local (iperf3 client sends; the tunnel client writes to the local service); "
                     "l→v: local → visitor (iperf3 -R; the tunnel client sends to the server).")
    if "bulk" in ran:
        notes.append(f"bulk: iperf3, one stream, {a.bulk_secs} s per repetition, the receiver's figure. CPU from "
                     "/proc/PID/stat (utime+stime, all threads) and context switches from /proc/PID/task/*/status "
                     "(voluntary+nonvoluntary), read before and after each transfer; client = `tunnel` / `ssh`, "
                     "server = `tunneld` / sshd's processes. Whole machine: all CPUs' busy time from /proc/stat "
                     "over the same transfer (the load tools and everything else included); busy is its share of "
                     "the time of all CPUs.")
        notes.append(f"system calls: {bench.syscalls.description}, one transfer per direction and path.")
        notes.append(f"relays: iperf3 through two socat processes in a chain (-b {RELAY_BUFFER}), each copying "
                     "between two loopback TCP connections: the three hops of a tunnel with no encryption, framing "
                     "or multiplexing. Ceiling: the rate all CPUs would carry at the relays' whole-machine CPU per "
                     "GiB plus two AES-128-GCM passes (one core's `openssl speed` in 16 KiB records), divided by "
                     "ssh's rate in the same repetition; a bulk ratio above it needs a tunnel cheaper than plain "
                     "relays that encrypt.")
    if ran & {"http", "conn"}:
        notes.append(f"HTTP: wrk against nginx (worker_processes auto, access_log off) serving a 1 KiB file, "
                     f"{a.http_secs} s per repetition, 1 thread for 1 connection, else 2; through the tunnel via "
                     f"tunneld's Host router (Host: {WEB_HOST}). New connections: the same with `Connection: close`.")
    if "idle" in ran:
        notes.append(f"idle connections: RSS growth of the forwarding process per held connection ({a.idle} "
                     "connections, each with an unfinished request head at nginx), measured once, on the fresh process.")
    if "rss" in ran:
        notes.append("start-up RSS: VmRSS of `tunnel run` (three tunnels registered) and of `ssh -N` (three -R "
                     "forwards), measured once, before any load.")
    if "mux" in ran:
        notes.append(f"multiplexer: `mux_bench {a.mux_mib} 100 256` against `mux_bench {a.mux_mib} -100 256` "
                     "(100 raw TCP connections, each with its own buffers).")
    if "windows" in ran:
        notes.append(f"stream windows: a tunneld and a client of their own per window, both with the same "
                     f"stream_window ({', '.join(FIXED_WINDOWS)}, auto), one tcp tunnel to the iperf3 server; "
                     f"iperf3 {a.bulk_secs} s per repetition beside ssh -R in the same repetition. `of the best "
                     "fixed window`: auto's rate divided by the best fixed window's in the same repetition (median).")
    if "wan" in ran:
        links = "; ".join(f"{n}: {d} each way, {r}/s per direction" for n, d, r, _ in WAN_LINKS)
        notes.append(f"WAN: link_emu between the tunnel client and tunneld, between ssh and sshd, and in front of "
                     f"the iperf3 server alone (direct); {links}; at most {LINK_BUFFER} held per direction, so "
                     f"only the ends limit a transfer. iperf3 {a.wan_secs} s per repetition after {WAN_WARMUP} s of "
                     "warm-up left out (-O). tunnel: stream_window auto in the client and --stream-window auto for "
                     "tunneld; ssh's channel window is 2 MiB.")
    if "interactive" in ran:
        name, delay, rate, _ = IA_LINK
        notes.append(f"interactive: one client (stream_window auto, tunneld --stream-window auto) with two "
                     f"tunnels over link_emu ({delay} each way, {rate}/s): iperf3 through one, and through the "
                     f"other a {IA_ECHO_SIZE}-byte echo every {IA_ECHO_EVERY * 1000:.0f} ms to a small echo "
                     f"service; the same with two ssh -R forwards over the same kind of link. The echo's 99th "
                     f"percentile round trip idle (4 s) and during {a.ia_secs} s of bulk in each direction "
                     f"(after {WAN_WARMUP} s of warm-up).")
    notes.append(f"machine: {os.cpu_count()} CPUs, load average {bench.load_start[0]:.1f} at the start, "
                 f"{bench.load_end[0]:.1f} at the end.")
    notes += bench.notes
    notes += [f"**failed**: {f}" for f in bench.failures]
    for n in notes:
        print(f"- {n}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(REPO / "build-rel"), help="directory with tunnel, tunneld, mux_bench, link_emu")
    ap.add_argument("--quick", action="store_true", help="short runs, one repetition: checks the script")
    ap.add_argument("--reps", type=int, help="repetitions per figure (3; --quick: 1)")
    ap.add_argument("--only", help=f"comma-separated sections to run: {','.join(SECTIONS)}")
    ap.add_argument("--keep", action="store_true", help="keep the logs and configurations of the run")
    ap.add_argument("--inspect", action="store_true",
                    help="run the client with the request inspector on (inspect_addr), to measure its cost")
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run as root: the benchmark starts a private sshd")
    q = args.quick
    args.reps = args.reps or (1 if q else 3)
    args.bulk_secs = 1 if q else 5
    args.http_secs = 1 if q else 5
    args.wan_secs = 2 if q else 6
    args.ia_secs = 3 if q else 10
    args.idle = 200 if q else 1000
    args.mux_mib = 64 if q else 256
    build = Path(args.build).resolve()
    for exe in ("tunnel", "tunneld", "mux_bench", "link_emu"):
        if not (build / exe).exists():
            raise SystemExit(f"{build / exe} is missing: build it (bench/run does)")
    for tool in ("iperf3", "wrk", "nginx", "ssh", "ssh-keygen", "socat", "openssl"):
        if not shutil.which(tool) and not Path(f"/usr/sbin/{tool}").exists():
            raise SystemExit(f"{tool} is missing: bench/run installs it")
    harness.TUNNEL, harness.TUNNELD = str(build / "tunnel"), str(build / "tunneld")
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # inherited by everything started here
    if not shutil.which("nginx"):
        os.environ["PATH"] += ":/usr/sbin"

    work = Path(tempfile.mkdtemp(prefix="tunnel-bench-"))
    bench = Bench(args, work)
    try:
        bench.run()
    except (BenchError, AssertionError) as e:
        bench.failed("start-up", e)
        bench.load_end = os.getloadavg()
        if not hasattr(bench, "load_start"):
            bench.load_start = bench.load_end
    finally:
        bench.close()
        if args.keep:
            log(f"logs kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    report(bench)


if __name__ == "__main__":
    main()
