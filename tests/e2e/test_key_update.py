"""TLS 1.3 key updates from the server: rotation on a long-lived connection,
and a server that requests them by the thousand while it reads nothing."""

import re

from harness import free_port, registered_public, sanitized
import transfer

MIB = 1 << 20


def start(procs, login, *tunneld_flags):
    local = transfer.LocalService(timeout=120)
    server = procs.tunneld(*tunneld_flags)
    public = free_port()
    client = procs.client(login(server), "tcp", local.port, "--port", public)
    client.wait_log(r'msg="tunnel registered"')
    assert registered_public(client.log()) == f"127.0.0.1:{public}"
    return server, client, local, f"127.0.0.1:{public}"


def judged(visitor, local, timeout):
    end = visitor.wait(timeout)
    other = local.end(end.xid)
    other.done.wait(30)
    assert end.complete() and other.complete(), f"{end} / {other}"


def rss_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(rf"^{field}:\s+(\d+) kB", f.read(), re.M).group(1))


def test_flood_of_key_update_requests_while_the_upload_waits(procs, login):
    # tunneld stops reading once 8 MiB have come up and meanwhile asks for
    # 20,000 key updates. Its stream window lets the client send far more
    # than the sockets hold, so the client's write waits; its answers must
    # wait behind that write without harming it.
    server, client, local, public = start(procs, login, "--key-update-flood", "20000",
                                          "--key-update-flood-after", "8MiB", "--stream-window", "32MiB")
    before = rss_kib(client.pid, "VmRSS")
    visitor = transfer.Visitor(public, "flood", "down", 7, 64 * MIB, timeout=120)
    judged(visitor, local, 120)
    server.wait_log(r"misbehaving: not reading while requesting key updates")
    # The session stayed up: registered once, and the same tunnel still serves.
    again = transfer.Visitor(public, "after", "up", 8, 4 * MIB, timeout=60)
    judged(again, local, 60)
    assert len(re.findall(r'msg="tunnel registered"', client.log())) == 1, client.log()
    assert "client left" not in server.log()
    if not sanitized():
        # What waited was the window's worth of data and the answers: far
        # from the 64 MiB that went through.
        assert rss_kib(client.pid, "VmHWM") - before < 48 * 1024


def test_key_rotation_keeps_a_gibibyte_each_way(procs, login):
    server, client, local, public = start(procs, login, "--key-update-every", "4MiB")
    up = transfer.Visitor(public, "up", "up", 11, 1024 * MIB, timeout=300)
    down = transfer.Visitor(public, "down", "down", 12, 1024 * MIB, timeout=300)
    judged(up, local, 300)
    judged(down, local, 300)
    client.stop()
    log = server.wait_log(r'msg="key updates"')
    count = int(re.search(r'msg="key updates" client_id=\S* count=(\d+)', log).group(1))
    # Every 4 MiB of the 2 GiB the connection carried, as far as writes come
    # between them: what is read between two writes takes one update.
    assert count >= 256, log
