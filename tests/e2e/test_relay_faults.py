"""Faults on the way to the server, made by a relay between the client and
tunneld: cuts, stalls, a server that vanishes, slow readers, a resetting
local service and server restarts. The client must recover by itself where
it can, every transfer that completes must be byte-exact, and every one that
does not must be seen as failed at both ends, never as a clean end."""

import re
import signal
import threading
import time
from pathlib import Path

import pytest

import harness
from fault_relay import FaultRelay
from harness import free_port, make_cert, wait_until
from transfer import LocalService, Visitor, wait_progress

MiB = 1 << 20
# What the client may add to its memory while a slow reader holds back a
# transfer far larger than that.
MEMORY_GROWTH_LIMIT_KIB = 4 * 1024
REGISTERED = r'msg="tunnel registered" id=bulk '
SESSION_ENDED = r'level=WARN msg="session ended; reconnecting" '


class Transfer:
    """One checked transfer: the visitor's end and, once it is there, the local one."""

    def __init__(self, rig, direction, length, visitor_opts, local_opts):
        rig.serial += 1
        self.xid = f"x{rig.serial}"
        self.direction = direction
        self.service = rig.service
        self.service.plan(self.xid, **local_opts)
        self.visitor = Visitor(rig.public, self.xid, direction, rig.serial, length, **visitor_opts)

    @property
    def local(self):
        return self.service.end(self.xid)

    @property
    def sender(self):
        return self.visitor.end if self.direction == "up" else self.local

    @property
    def receiver(self):
        return self.local if self.direction == "up" else self.visitor.end

    def wait(self, timeout=120):
        v = self.visitor.wait(timeout)
        local = self.local
        if not local.done.wait(timeout):
            raise AssertionError(f"{local} did not end within {timeout}s")
        return v, local

    def assert_complete(self):
        ends = self.wait()
        assert all(e.complete() for e in ends), ends

    def assert_failed_at_both_ends(self):
        ends = self.wait()
        faults = [f"{e}: {e.fault()}" for e in ends if e.fault()]
        assert not faults, faults
        assert all(e.failed() for e in ends), ends


class Rig:
    """tunneld, the relay in front of it, a local service and `tunnel run`
    whose server_addr is the relay, with one tcp tunnel to the service."""

    def __init__(self, procs, tmp_path):
        self.procs = procs
        self.tmp = tmp_path
        self.cert = make_cert(tmp_path)
        self.server = procs.tunneld(cert=self.cert)
        self.relay = FaultRelay(self.server.addr)
        self.service = LocalService()
        self.public = f"127.0.0.1:{free_port()}"
        self.serial = 0
        self.client = None
        self.restarts = 0

    def start(self):
        home = harness.Home(self.tmp / "home", self.cert[0])
        config = home.dir / "tunnel.yaml"
        # A short handshake budget, so stalls before the session are noticed
        # soon; back-off long enough that a restart costs one or two failures.
        config.write_text(f"""\
server_addr: {self.relay.addr}
token: {harness.TOKEN}
handshake_timeout: 3s
min_backoff: 300ms
max_backoff: 1s
tunnels:
  - name: bulk
    kind: tcp
    public_port: {self.public.rsplit(":", 1)[1]}
    local_addr: 127.0.0.1:{self.service.port}
""")
        self.client = self.procs.add(home.start("run", "--config", config))
        self.client.wait_log(REGISTERED, timeout=30)
        self.fds = self.client.fd_count()
        return self

    def transfer(self, direction, length, pause_at=None, gate=None, hold=None, local_abort_at=None):
        """Starts one transfer. pause_at and gate go to the sender, hold to
        the receiver, local_abort_at to the local end."""
        sender, receiver = {}, {}
        if pause_at is not None:
            sender.update(pause_at=pause_at, gate=gate)
        if hold is not None:
            receiver.update(hold=hold)
        visitor_opts, local_opts = (sender, receiver) if direction == "up" else (receiver, sender)
        if local_abort_at is not None:
            local_opts["abort_at"] = local_abort_at
        return Transfer(self, direction, length, visitor_opts, local_opts)

    def assert_transfers_complete(self, length=4 * MiB):
        """Both directions work again, byte-exact."""
        for direction in ("up", "down"):
            self.transfer(direction, length).assert_complete()

    def assert_descriptors_released(self):
        """What the ended session and its streams held is closed again."""
        wait_until(lambda: self.client.fd_count() <= self.fds, 30,
                   f"the client's descriptors to return to {self.fds} (now {self.client.fd_count()})")

    def restart_server(self, sig):
        self.server.stop(sig)
        self.restarts += 1
        # The same address and certificate, a fresh process.
        self.server = self.procs.tunneld(name=f"tunneld-{self.restarts}", cert=self.cert, listen=self.server.addr)

    def close(self):
        self.relay.close()
        self.service.close()


@pytest.fixture
def rig(procs, tmp_path):
    r = Rig(procs, tmp_path)
    yield r
    r.close()


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


def paused_transfer(rig, direction, length=16 * MiB, pause_at=4 * MiB):
    """A transfer whose sender has moved pause_at bytes, all of them seen by
    the receiver, and now waits for the gate."""
    gate = threading.Event()
    t = rig.transfer(direction, length, pause_at=pause_at, gate=gate)
    wait_progress(t.receiver, pause_at, 60, "before the fault")
    return t, gate


@pytest.mark.parametrize("how", ["rst", "fin"])
@pytest.mark.parametrize("direction", ["up", "down"])
def test_connection_cut_mid_transfer(rig, how, direction):
    rig.start()
    t, gate = paused_transfer(rig, direction)
    assert rig.relay.cut(how) == 1
    gate.set()
    t.assert_failed_at_both_ends()
    rig.client.wait_log(SESSION_ENDED)
    rig.client.wait_log(REGISTERED, timeout=30, count=2)
    rig.assert_transfers_complete()
    rig.assert_descriptors_released()


# Where the first connection stops moving, counted in the client's TLS
# records let through: TLS 1.3 takes three (ClientHello, a compatibility
# ChangeCipherSpec, Finished), then each control frame two (its length, its
# body): the hello, then the auth response. And what the client reports when
# its budget for that step runs out.
PRE_SESSION_STALLS = [
    ("tls handshake", 0, r'err="client: dial: [^"]*timeout'),
    ("control handshake", 3, r'err="client: read challenge: [^"]*timeout'),
    ("registration", 7, r'err="client: read register reply: [^"]*(deadline|timeout)'),
]


@pytest.mark.parametrize("phase,records,reported", PRE_SESSION_STALLS, ids=[s[0] for s in PRE_SESSION_STALLS])
def test_stall_before_the_session_runs(rig, phase, records, reported):
    rig.relay.plan(1, stall_from_record=records)
    rig.start()
    log = rig.client.log()
    assert re.search(SESSION_ENDED + reported, log), log
    # The stall hit the step it was meant for.
    assert rig.relay.stalled_at(1) == records
    authenticated = rig.server.log().count("client authenticated")
    assert authenticated == (2 if phase == "registration" else 1), rig.server.log()
    assert len(re.findall(REGISTERED, log)) == 1
    rig.assert_transfers_complete()


@pytest.mark.parametrize("fault,direction", [("stall", "up"), ("vanish", "down")])
def test_silent_server_during_forwarding(rig, fault, direction):
    """stall: nothing moves either way, nothing is closed. vanish: the server
    side is gone while the client's side stays open and silent (no FIN, no
    reset). Only the client's keep-alive can tell; it must, and the transfer
    under way must fail at both ends."""
    rig.start()
    t, gate = paused_transfer(rig, direction)
    assert getattr(rig.relay, fault)() == 1
    gate.set()
    t.assert_failed_at_both_ends()
    rig.client.wait_log(SESSION_ENDED + r'err="[^"]*(keepalive timeout|connection write timeout)', timeout=90)
    rig.client.wait_log(REGISTERED, timeout=30, count=2)
    rig.assert_transfers_complete()
    rig.assert_descriptors_released()


@pytest.mark.parametrize("slow", ["visitor", "local"])
def test_slow_reader_holds_back_the_sender(rig, slow):
    """A receiver that does not read stops the sender once the buffers on the
    way are full; the client holds no more than its window meanwhile."""
    rig.start()
    # Warm up: the buffers a busy stream uses exist from here on.
    rig.assert_transfers_complete(16 * MiB)
    baseline = rss_kib(rig.client.pid)
    hold = threading.Event()
    length = 256 * MiB
    t = rig.transfer("down" if slow == "visitor" else "up", length, hold=hold)
    sender = t.sender
    wait_progress(sender, 1 * MiB, 30)
    # Wait until the sender is held back: no progress for a while.
    last = [sender.count, time.monotonic()]

    def stuck():
        if sender.count != last[0]:
            last[:] = [sender.count, time.monotonic()]
            return False
        return time.monotonic() - last[1] > 1.0

    wait_until(stuck, 60, "the sender to be held back")
    held_back = sender.count
    assert held_back < length // 4, f"{held_back} of {length} bytes went out while nobody read"

    peak = [rss_kib(rig.client.pid)]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kib(rig.client.pid))
            done.wait(0.02)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    hold.set()
    try:
        t.assert_complete()
    finally:
        done.set()
        sampler.join(5)
    growth_kib = peak[0] - baseline
    # Under AddressSanitizer freed memory waits in its quarantine: the
    # figure means something in a plain build only.
    if not harness.sanitized():
        assert growth_kib < MEMORY_GROWTH_LIMIT_KIB, (
            f"client RSS grew by {growth_kib} KiB (from {baseline} KiB) while moving {length >> 20} MiB "
            f"past a slow {slow} reader")


@pytest.mark.parametrize("direction", ["up", "down"])
def test_local_service_resets(rig, direction):
    rig.start()
    t = rig.transfer(direction, 16 * MiB, local_abort_at=2 * MiB)
    visitor, local = t.wait()
    assert local.how == "aborted", local
    assert visitor.failed() and not visitor.fault(), visitor
    # One stream's failure is not the session's.
    assert "session ended" not in rig.client.log()
    rig.assert_transfers_complete()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["term", "kill"])
@pytest.mark.parametrize("direction", ["up", "down"])
def test_server_restart(rig, sig, direction):
    rig.start()
    t, gate = paused_transfer(rig, direction)
    rig.restart_server(sig)
    gate.set()
    visitor, local = t.wait()
    # The local end is the client's to tell: never a clean end.
    assert local.failed() and not local.fault(), local
    if sig == signal.SIGTERM:
        # tunneld shutting down resets its visitors.
        assert visitor.failed() and not visitor.fault(), visitor
    else:
        # A killed server's kernel closes the visitor's connection as it
        # likes; the visitor still never gets the whole transfer.
        assert not visitor.complete() and visitor.count < visitor.length, visitor
    rig.client.wait_log(SESSION_ENDED)
    rig.client.wait_log(REGISTERED, timeout=30, count=2)
    assert "client authenticated" in rig.server.log()
    rig.assert_transfers_complete()
    rig.assert_descriptors_released()
