"""The request inspector and the access log, through tunneld and the client:
real clients (curl, a WebSocket, a server-sent-event stream) against a
local app, and every call of the inspector's API."""

import base64
import hashlib
import http.client
import json
import os
import re
import socket
from pathlib import Path
import subprocess

import pytest

from harness import APEX, free_port, reverse_through, wait_until
from inspect_app import InspectApp, ws_frame, ws_read_frame

HOST = f"demo.{APEX}"


@pytest.fixture
def app():
    a = InspectApp()
    yield a
    a.close()


@pytest.fixture
def inspected(procs, login, app):
    """(tunneld, client, inspector address) for `tunnel http` on the app."""
    server = procs.tunneld()
    home = login(server)
    inspector = f"127.0.0.1:{free_port()}"
    home.env["GLIMMERWHARF_INSPECT_ADDR"] = inspector
    home.env["GLIMMERWHARF_ACCESS_LOG"] = "1"
    client = procs.client(home, "http", app.port, "--hostname", "demo")
    client.wait_log(r'msg="tunnel registered"')
    return server, client, inspector


def call(addr, method, path, body=None, headers=None):
    """(status, headers, parsed JSON or None) of one API call."""
    h, p = addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(h, int(p), timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        data = r.read()
        return r.status, dict(r.getheaders()), json.loads(data) if data else None
    finally:
        conn.close()


def json_call(addr, method, path, obj=None):
    return call(addr, method, path, json.dumps(obj if obj is not None else {}), {"Content-Type": "application/json"})


def listed(addr, query=""):
    status, headers, data = call(addr, "GET", "/api/requests" + query)
    assert status == 200 and headers["Content-Type"] == "application/json"
    assert not any(k.lower().startswith("access-control") for k in headers), headers
    return data["requests"]


def wait_item(addr, pred, what):
    return wait_until(lambda: next((i for i in listed(addr) if pred(i)), None), 15, what)


def curl(router, *args):
    out = subprocess.run(["curl", "-sS", "--max-time", "20", "-H", f"Host: {HOST}", *args],
                         capture_output=True, timeout=30, cwd=os.getcwd())
    assert out.returncode == 0, out.stderr.decode()
    return out.stdout.decode()


def test_curl_traffic_api_and_replay(inspected, app, tmp_path):
    server, client, insp = inspected
    base = f"http://{server.http_addr}"
    assert client.log().count('msg="inspecting http requests"') == 1
    assert f'url=http://{insp}/' in client.log()

    # Keep-alive: two requests on one connection.
    assert curl(base, f"{base}/one", f"{base}/two") == "GET /one\nGET /two\n"
    # A chunked upload and one that waits for 100 Continue.
    upload = tmp_path / "upload.bin"
    upload.write_bytes(os.urandom(30_000))
    digest = hashlib.sha256(upload.read_bytes()).hexdigest()
    assert curl(base, "-H", "Transfer-Encoding: chunked", "--data-binary", f"@{upload}", f"{base}/chunked") == digest
    assert curl(base, "-H", "Expect: 100-continue", "--data-binary", "waited", f"{base}/expect") == \
        hashlib.sha256(b"waited").hexdigest()
    # A body above the capture limit arrives byte-exact all the same.
    big = tmp_path / "big.bin"
    big.write_bytes(os.urandom(200_000))
    assert curl(base, "--data-binary", f"@{big}", f"{base}/big") == hashlib.sha256(big.read_bytes()).hexdigest()
    assert app.bodies["/big"] == big.read_bytes()

    items = wait_until(lambda: (lambda l: l if len(l) == 5 and all(i["state"] == "complete" for i in l) else None)(
        listed(insp)), 15, "five complete exchanges")
    assert [i["target"] for i in items] == ["/big", "/expect", "/chunked", "/two", "/one"]  # newest first
    one = items[-1]
    assert (one["method"], one["proto"], one["status"], one["tunnel"]) == ("GET", "HTTP/1.1", 200, f"http-{app.port}")
    assert ["Host", HOST] in one["request_headers"] and one["replay_of"] is None
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+(Z|[+-]\d\d:\d\d)", one["started_at"])
    assert isinstance(one["duration_ms"], (int, float)) and one["remote_addr"].startswith("127.0.0.1")

    # Details: bodies in base64, chunked decoded but counted as sent.
    _, _, chunked = call(insp, "GET", f"/api/requests/{items[2]['id']}")
    assert base64.b64decode(chunked["request_body"]) == upload.read_bytes()
    assert chunked["request_body_size"] > 30_000 and not chunked["request_body_truncated"]
    assert ["Transfer-Encoding", "chunked"] in chunked["request_headers"]
    _, _, expect = call(insp, "GET", f"/api/requests/{items[1]['id']}")
    assert base64.b64decode(expect["request_body"]) == b"waited" and expect["status"] == 200
    _, _, bigd = call(insp, "GET", f"/api/requests/{items[0]['id']}")
    assert bigd["request_body_size"] == 200_000 and bigd["request_body_truncated"]
    assert base64.b64decode(bigd["request_body"]) == big.read_bytes()[:64 * 1024]
    assert base64.b64decode(bigd["response_body"]).decode() == hashlib.sha256(big.read_bytes()).hexdigest()

    # Filters.
    assert [i["target"] for i in listed(insp, "?limit=2")] == ["/big", "/expect"]
    assert listed(insp, "?tunnel=someone-else") == []
    assert len(listed(insp, f"?tunnel=http-{app.port}")) == 5

    # Replay as captured: straight to the local app, recorded as a replay.
    hits = app.hits["/one"]
    status, _, r = json_call(insp, "POST", f"/api/requests/{one['id']}/replay")
    assert status == 202 and r["id"] != one["id"]
    again = wait_item(insp, lambda i: i["id"] == r["id"] and i["state"] == "complete", "the replay")
    assert again["replay_of"] == one["id"] and again["target"] == "/one" and again["status"] == 200
    assert app.hits["/one"] == hits + 1
    # Replay after an edit: method, target, headers and body changed.
    edit = {"method": "PUT", "target": "/edited?x=1", "headers": [["Host", HOST], ["X-Edited", "yes"]],
            "body": base64.b64encode(b"new body").decode()}
    status, _, r = json_call(insp, "POST", f"/api/requests/{one['id']}/replay", edit)
    assert status == 202
    edited = wait_item(insp, lambda i: i["id"] == r["id"] and i["state"] == "complete", "the edited replay")
    assert (edited["method"], edited["target"], edited["replay_of"]) == ("PUT", "/edited?x=1", one["id"])
    assert app.bodies["/edited"] == b"new body" and app.headers["/edited"]["X-Edited"] == "yes"

    # What is refused, and why.
    status, _, err = json_call(insp, "POST", f"/api/requests/{items[0]['id']}/replay")
    assert status == 409 and "capture limit" in err["error"]
    assert json_call(insp, "POST", "/api/requests/999999/replay")[0] == 404
    assert call(insp, "GET", "/api/requests/999999")[0] == 404
    assert call(insp, "POST", f"/api/requests/{one['id']}/replay", "{}", {"Content-Type": "text/plain"})[0] == 415
    assert json_call(insp, "POST", f"/api/requests/{one['id']}/replay", {"method": "GET /x"})[0] == 400
    for host in ("evil.example", f"evil.example:{insp.rsplit(':', 1)[1]}", "127.0.0.1.evil.example"):
        status, _, err = call(insp, "GET", "/api/requests", headers={"Host": host})
        assert status == 403, host
    assert call(insp, "GET", "/api/requests", headers={"Host": f"localhost:{insp.rsplit(':', 1)[1]}"})[0] == 200
    assert call(insp, "GET", "/api/requests", headers={"Host": "[::1]"})[0] == 200

    # The page and its files come from the executable.
    status, headers, _ = call(insp, "GET", "/api/nothing")
    assert status == 404
    h, p = insp.rsplit(":", 1)
    conn = http.client.HTTPConnection(h, int(p), timeout=10)
    conn.request("GET", "/")
    page = conn.getresponse()
    assert page.status == 200 and page.getheader("Content-Type").startswith("text/html")
    assert "script-src 'self'" in page.getheader("Content-Security-Policy")
    assert b"/app.js" in page.read()
    conn.close()

    # The access log: one record per finished exchange.
    records = re.findall(r'msg="http request" tunnel=(\S+) remote=\S* method=(\S+) target=(\S+) status=(\d+) '
                         r'bytes_in=(\d+) bytes_out=(\d+) duration=\S+', client.log())
    assert (f"http-{app.port}", "POST", "/big", "200", "200000", "64") in records
    assert len(records) == 7  # five from curl, two replays

    assert json_call(insp, "DELETE", "/api/requests")[0] == 204
    assert listed(insp) == []


def test_websocket_and_event_stream(inspected, app):
    server, client, insp = inspected
    h, p = server.http_addr.rsplit(":", 1)

    # A WebSocket: the handshake is inspected, the frames both ways pass.
    with socket.create_connection((h, int(p)), timeout=10) as ws:
        key = base64.b64encode(os.urandom(16)).decode()
        ws.sendall((f"GET /ws HTTP/1.1\r\nHost: {HOST}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += ws.recv(1)
        assert head.startswith(b"HTTP/1.1 101 ")
        for msg in (b"hello", b"x" * 70_000):
            ws.sendall(ws_frame(msg, mask=True))
            assert ws_read_frame(ws) == msg[::-1]
        upgraded = wait_item(insp, lambda i: i["target"] == "/ws", "the WebSocket handshake")
        assert upgraded["state"] == "upgraded" and upgraded["status"] == 101
        ws.sendall(ws_frame(b"still flowing", mask=True))
        assert ws_read_frame(ws) == b"gniwolf llits"

    # Server-sent events keep flowing while the exchange is inspected.
    with socket.create_connection((h, int(p)), timeout=10) as sse:
        sse.sendall(f"GET /events HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
        got = b""

        def events():
            return got.count(b"\n\n")  # the head ends in CRLF CRLF: no event of its own

        while events() < 3:
            got += sse.recv(4096)
        streaming = wait_item(insp, lambda i: i["target"] == "/events", "the event stream")
        assert streaming["state"] == "streaming" and streaming["duration_ms"] is None
        seen = events()
        while events() < seen + 3:
            got += sse.recv(4096)
        assert b"data: 5\n\n" in got
    ended = wait_item(insp, lambda i: i["target"] == "/events" and i["state"] != "streaming", "the stream's end")
    # The app's end of a close-delimited body, or a cut: never left pending.
    assert ended["state"] in ("complete", "aborted") and ended["response_body_size"] > 0


def test_tcp_access_log_and_off_by_default(procs, login, reverse_service, app):
    server = procs.tunneld()
    home = login(server)
    home.env["GLIMMERWHARF_ACCESS_LOG"] = "true"
    public = free_port()
    client = procs.client(home, "tcp", reverse_service.port, "--port", public)
    client.wait_log(r'msg="tunnel registered"')
    assert reverse_through(f"127.0.0.1:{public}", b"abc") == b"cba"
    client.wait_log(rf'msg="connection closed" tunnel=tcp-{public} remote=127\.0\.0\.1 bytes_in=3 bytes_out=3 '
                    r'duration=\S+ end=closed')
    assert "inspecting" not in client.log()

    # Neither setting: no listener, no access records.
    plain = procs.client(login(server, name="plain"), "http", app.port, "--hostname", "plain")
    plain.wait_log(r'msg="tunnel registered"')
    h, p = server.http_addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(h, int(p), timeout=10)
    conn.request("GET", "/quiet", headers={"Host": f"plain.{APEX}"})
    assert conn.getresponse().read() == b"GET /quiet\n"
    conn.close()
    assert "http request" not in plain.log() and "inspecting" not in plain.log()
    listening = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True).stdout
    assert f"pid={plain.pid}," not in listening, listening


class WebDriver:
    """Just enough of the WebDriver protocol, over chromedriver's HTTP port."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None):
        h, p = self.base[len("http://"):].rsplit(":", 1)
        conn = http.client.HTTPConnection(h, int(p), timeout=60)
        try:
            conn.request(method, path, json.dumps(body) if body is not None else None,
                         {"Content-Type": "application/json"})
            r = conn.getresponse()
            data = json.loads(r.read() or b"{}")
        finally:
            conn.close()
        if r.status != 200:
            raise RuntimeError(f"{method} {path}: {data.get('value', data)}")
        return data.get("value")

    def start(self, capabilities):
        self.session = self.call("POST", "/session", {"capabilities": {"alwaysMatch": capabilities}})["sessionId"]

    def s(self, method, path, body=None):
        return self.call(method, f"/session/{self.session}{path}", body)

    def find(self, css):
        """The first element that matches, or None."""
        found = self.s("POST", "/elements", {"using": "css selector", "value": css})
        return next(iter(found[0].values())) if found else None

    def click(self, css):
        el = wait_until(lambda: self.find(css), 15, f"{css} on the page")
        self.s("POST", f"/element/{el}/click", {})

    def script(self, js):
        return self.s("POST", "/execute/sync", {"script": js, "args": []})

    def viewport(self, width, height):
        """Sizes the window so that the page itself gets width x height."""
        w, h = self.script("return [window.outerWidth - window.innerWidth, window.outerHeight - window.innerHeight]")
        self.s("POST", "/window/rect", {"width": width + w, "height": height + h})
        assert self.script("return [window.innerWidth, window.innerHeight]") == [width, height]

    def screenshot(self, path):
        path.write_bytes(base64.b64decode(self.s("GET", "/screenshot")))


@pytest.fixture
def browser(tmp_path):
    import shutil
    from harness import Proc

    chromium, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if not chromium or not driver:
        pytest.skip("chromium or chromedriver is not installed (scripts/setup.sh installs both)")
    port = free_port()
    # Not one of procs: chromedriver ends on SIGTERM with that signal's status.
    chromedriver = Proc([driver, f"--port={port}"], tmp_path / "chromedriver.log")
    try:
        wd = WebDriver(port)
        wait_until(lambda: _ready(wd), 15, "chromedriver to answer")
        yield from _session(wd, chromium, tmp_path)
    finally:
        chromedriver.stop()


def _session(wd, chromium, tmp_path):
    args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", f"--user-data-dir={tmp_path / 'profile'}",
            "--window-size=1280,800"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    try:
        wd.start({"browserName": "chrome", "goog:chromeOptions": {"binary": chromium, "args": args}})
    except RuntimeError as e:
        pytest.skip(f"chromium cannot run here: {e}")
    yield wd
    wd.s("DELETE", "")


def _ready(wd):
    try:
        return wd.call("GET", "/status").get("ready")
    except OSError:
        return False


def test_page_in_a_real_browser(inspected, app, browser):
    server, client, insp = inspected
    artifacts = Path(os.environ.get("TUNNEL_TEST_ARTIFACTS", Path.cwd() / "test-artifacts"))
    artifacts.mkdir(parents=True, exist_ok=True)
    browser.s("POST", "/url", {"url": f"http://{insp}/"})
    assert browser.s("GET", "/title") == "tunnel · requests"
    browser.viewport(1280, 800)

    # A request made through the tunnel shows up without a reload.
    h, p = server.http_addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(h, int(p), timeout=10)
    conn.request("POST", "/orders?source=browser-test", body=json.dumps({"item": "tea", "count": 2}),
                 headers={"Host": HOST, "Content-Type": "application/json"})
    assert conn.getresponse().status == 200
    conn.close()
    browser.click('.row .target')
    wait_until(lambda: browser.script("return !document.getElementById('detail-body').hidden"), 15, "the detail")
    assert browser.script("return document.getElementById('title').textContent") == \
        "POST /orders?source=browser-test"
    body = browser.script("return document.getElementById('req-body').querySelector('pre').textContent")
    assert json.loads(body) == {"item": "tea", "count": 2} and "\n  " in body  # pretty-printed

    # Replay from the page: the replay appears in the list and is selected.
    hits = app.hits["/orders"]
    browser.click("#replay")
    wait_until(lambda: browser.find(".badge.replay"), 15, "the replay in the list")
    wait_until(lambda: "replay of" in browser.script("return document.getElementById('meta').textContent"), 15,
               "the replay's detail")
    assert app.hits["/orders"] == hits + 1
    browser.screenshot(artifacts / "inspector-1280x800.png")

    # The text filter narrows the list as it is typed.
    q = browser.find("#q")
    browser.s("POST", f"/element/{q}/value", {"text": "no-such-request"})
    wait_until(lambda: browser.find(".row") is None, 15, "the filter to hide every row")
    browser.s("POST", f"/element/{q}/clear", {})
    browser.script("document.getElementById('q').dispatchEvent(new Event('input'))")
    wait_until(lambda: browser.find(".row"), 15, "the rows back")

    # A narrow window shows the detail alone, and the list again after Back.
    browser.viewport(420, 800)
    wait_until(lambda: browser.script("return getComputedStyle(document.getElementById('list')).display") == "none",
               15, "the narrow layout")
    browser.screenshot(artifacts / "inspector-narrow.png")
    browser.click("#back")
    wait_until(lambda: browser.script("return getComputedStyle(document.getElementById('list')).display") != "none",
               15, "the list after Back")


def test_a_tunnel_can_opt_out(procs, login, app):
    server = procs.tunneld()
    home = login(server)
    insp = f"127.0.0.1:{free_port()}"
    config = home.dir / "tunnels.yaml"
    config.write_text(f"""\
server_addr: {server.addr}
token: tok-e2e-3f9c1a7b5d2e8f60
inspect_addr: {insp}
tunnels:
  - name: seen
    kind: http
    public_host: seen.{APEX}
    local_addr: 127.0.0.1:{app.port}
  - name: hidden
    kind: http
    public_host: hidden.{APEX}
    local_addr: 127.0.0.1:{app.port}
    inspect: false
""")
    client = procs.client(home, "run", "--config", config)
    client.wait_log(r'msg="tunnel registered"', count=2)
    h, p = server.http_addr.rsplit(":", 1)
    for name in ("hidden", "seen"):
        conn = http.client.HTTPConnection(h, int(p), timeout=10)
        conn.request("GET", f"/{name}", headers={"Host": f"{name}.{APEX}"})
        assert conn.getresponse().read() == f"GET /{name}\n".encode()
        conn.close()
    item = wait_item(insp, lambda i: i["target"] == "/seen", "the inspected tunnel's request")
    assert item["tunnel"] == "seen"
    assert [i["tunnel"] for i in listed(insp)] == ["seen"]
