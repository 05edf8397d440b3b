"""A server that misbehaves during a session: the client notices, reconnects
by itself, and traffic flows again. The scenarios run side by side, each
with its own tunneld, so the suite waits for the slowest one only (a silent
peer is declared dead at the third 30 s heartbeat tick)."""

from harness import APEX, http_get

# name, tunneld's switches, the client's record of the session ending (None:
# the session must go on), how long that may take.
SCENARIOS = [
    ("bye", ["--bye-after", "1s"], r'level=WARN msg="session ended; reconnecting" err=EOF ', 20),
    ("dropped connection", ["--drop-after", "1s"], r'level=WARN msg="session ended; reconnecting" err=', 20),
    ("GO_AWAY, protocol error", ["--go-away-after", "1s", "--go-away-code", "1"],
     r'level=WARN msg="session ended; reconnecting" err="[^"]*remote end reported a protocol error', 20),
    ("stalled connection", ["--stall-after", "1s"],
     r'level=WARN msg="session ended; reconnecting" err="[^"]*keepalive timeout', 45),
    ("no pongs", ["--no-pongs"],
     r'level=ERROR msg="session ended; reconnecting" err="client: tunnel appears dead \u2014 no pong response"',
     120),
    ("GO_AWAY, normal", ["--go-away-after", "1s"], None, 0),
]


def test_client_recovers_from_server_faults(procs, login, web_app):
    running = []
    for i, (name, switches, _, _) in enumerate(SCENARIOS):
        # Only the first session misbehaves.
        server = procs.tunneld(*switches, "--misbehave-sessions", "1", name=f"tunneld-{i}")
        client = procs.client(login(server, name=f"home-{i}"), "http", web_app.port, "--hostname", f"s{i}")
        running.append((server, client))
    for server, client in running:
        client.wait_log(r'msg="tunnel registered"')

    for i, ((name, _, ended, within), (server, client)) in enumerate(zip(SCENARIOS, running)):
        if ended is None:
            continue
        try:
            client.wait_log(ended, timeout=within)
            client.wait_log(r'msg="tunnel registered"', timeout=30, count=2)
            assert http_get(server.http_addr, f"s{i}.{APEX}", "/again") == (200, "app says hello to /again\n")
        except AssertionError as e:
            raise AssertionError(f"scenario {name!r}: {e}") from None

    # The silent peer was warned about twice before it was given up.
    no_pongs = running[[s[0] for s in SCENARIOS].index("no pongs")][1].log()
    assert 'level=WARN msg="heartbeat: no pong" consecutive_missed=1 last_seen_pongs=0' in no_pongs
    assert 'level=WARN msg="heartbeat: no pong" consecutive_missed=2 last_seen_pongs=0' in no_pongs

    # GO_AWAY with the normal code only stops new client streams; the
    # session, and the server's streams, go on.
    i = [s[0] for s in SCENARIOS].index("GO_AWAY, normal")
    server, client = running[i]
    assert "misbehaving: sending GO_AWAY" in server.log()
    assert "session ended" not in client.log()
    assert http_get(server.http_addr, f"s{i}.{APEX}", "/still") == (200, "app says hello to /still\n")
