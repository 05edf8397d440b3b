"""Fixtures of the end-to-end tests: the built executables, processes that
are stopped by PID after each test, and local services on loopback."""

import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import harness  # noqa: E402


@pytest.fixture(scope="session", autouse=True)
def executables():
    for path in (harness.TUNNEL, harness.TUNNELD):
        assert os.access(path, os.X_OK), f"{path} is not built (set TUNNEL_BIN and TUNNELD_BIN)"


class Processes:
    """Everything a test starts; stopped in reverse order when the test ends."""

    def __init__(self, workdir):
        self.workdir = workdir
        self._all = []

    def add(self, proc):
        self._all.append(proc)
        return proc

    def tunneld(self, *extra, **kw):
        return self.add(harness.Tunneld(self.workdir, *extra, **kw))

    def client(self, home, *args):
        return self.add(home.start(*args))

    def stop_all(self):
        """Stops what still runs; each must end cleanly (status 0) on SIGTERM,
        which also catches sanitizer reports at exit."""
        unclean = []
        for p in reversed(self._all):
            was_running = p.running()
            rc = p.stop()
            if was_running and rc != 0:
                unclean.append(f"{p.argv[0]} ended with {rc} on SIGTERM:\n{p.log()[-3000:]}")
        return unclean


@pytest.fixture
def procs(tmp_path):
    p = Processes(tmp_path)
    yield p
    unclean = p.stop_all()
    if unclean:
        pytest.fail("\n".join(unclean))


@pytest.fixture
def web_app():
    app = harness.WebApp("app")
    yield app
    app.close()


@pytest.fixture
def reverse_service():
    svc = harness.ReverseService()
    yield svc
    svc.close()


def logged_in(tmp_path, tunneld, name="home", token=harness.TOKEN):
    home = harness.Home(tmp_path / name, tunneld.cert)
    home.login(tunneld.addr, token=token)
    return home


@pytest.fixture
def login(tmp_path):
    """login(tunneld, name=..., token=...) -> a Home with saved credentials for that server."""
    return lambda tunneld, **kw: logged_in(tmp_path, tunneld, **kw)
