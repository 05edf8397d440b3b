"""Stream windows that follow the path, over an emulated link of 40 ms and
200 Mbit/s (link_emu between the client and tunneld): the windows grow to
what the path carries, give their growth back when the streams end, and
every byte arrives. What is judged is where the windows got, never a speed."""

import http.client

from exposition import parse
from harness import LINK_EMU, Proc, free_port, read_addr_file, registered_public, wait_until
import transfer

MIB = 1 << 20
INITIAL_WINDOW = 256 * 1024


def scrape(addr):
    c = http.client.HTTPConnection(addr, timeout=10)
    try:
        c.request("GET", "/metrics")
        r = c.getresponse()
        body = r.read().decode()
    finally:
        c.close()
    assert r.status == 200, body
    return parse(body)


def test_windows_grow_over_a_long_link_and_give_back(procs, login, tmp_path):
    server = procs.tunneld("--stream-window", "auto")
    emu = procs.add(Proc([LINK_EMU, "--listen", "127.0.0.1:0", "--to", server.addr, "--delay", "20ms",
                          "--rate", "200Mbit", "--addr-file", tmp_path / "emu.addr"], tmp_path / "emu.log"))
    emu_addr = read_addr_file(tmp_path / "emu.addr", proc=emu)
    home = login(server)
    # The client reaches tunneld through the link; its certificate names 127.0.0.1 all the same.
    home.login(emu_addr)
    metrics = f"127.0.0.1:{free_port()}"
    home.env["GLIMMERWHARF_METRICS_ADDR"] = metrics
    home.env["GLIMMERWHARF_STREAM_WINDOW"] = "auto"
    local = transfer.LocalService(timeout=120)
    client = procs.client(home, "tcp", local.port, "--port", free_port())
    client.wait_log(r'msg="tunnel registered"')
    public = registered_public(client.log())

    m = scrape(metrics)
    assert m["tunnel_stream_window_growth_bytes"].value() == 0
    # The first pings cross the empty link: its 40 ms are the smallest round trip.
    m = wait_until(lambda: (lambda m: m if "tunnel_path_min_rtt_seconds" in m and m[
        "tunnel_path_min_rtt_seconds"].samples else None)(scrape(metrics)), 15, "a round trip sample")
    assert 0.040 <= m["tunnel_path_min_rtt_seconds"].value() < 0.5

    # 40 ms at 200 Mbit/s hold 1 MB: a stream gets there only by growing.
    for direction, seed in (("up", 1), ("down", 2)):
        visitor = transfer.Visitor(public, f"w-{direction}", direction, seed, 64 * MIB, timeout=120)
        if direction == "up":
            grown = wait_until(lambda: (lambda m: m if m["tunnel_stream_window_largest_bytes"].value()
                                        > 2 * INITIAL_WINDOW else None)(scrape(metrics)), 60,
                               "a receive window grown past twice the initial one")
            assert grown["tunnel_stream_window_growth_bytes"].value() > 0
        end = visitor.wait(120)
        other = local.end(end.xid)
        other.done.wait(30)
        assert end.complete() and other.complete(), f"{end} / {other}"
    # The streams are gone, and so is what their windows took of the budget.
    wait_until(lambda: scrape(metrics)["tunnel_stream_window_growth_bytes"].value() == 0, 15,
               "the windows' growth given back")
    assert client.running()
