"""`tunnel ssh` in front of a real OpenSSH server on a loopback port."""

import getpass
import hashlib
import os
import shutil
import socket
import subprocess
from pathlib import Path

import pytest

from harness import Proc, free_port, wait_until

SSHD = shutil.which("sshd") or "/usr/sbin/sshd"


def file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


@pytest.fixture
def sshd(tmp_path):
    for tool in (SSHD, "ssh", "scp", "ssh-keygen"):
        assert shutil.which(tool) or os.access(tool, os.X_OK), f"{tool} is missing (scripts/setup.sh installs it)"
    d = tmp_path / "sshd"
    d.mkdir()
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d / "host_key"], check=True, timeout=30)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d / "user_key"], check=True, timeout=30)
    (d / "authorized_keys").write_text((d / "user_key.pub").read_text())
    for f in ("host_key", "user_key", "authorized_keys"):
        os.chmod(d / f, 0o600)
    port = free_port()
    (d / "sshd_config").write_text(f"""\
Port {port}
ListenAddress 127.0.0.1
HostKey {d}/host_key
PidFile {d}/sshd.pid
AuthorizedKeysFile {d}/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
Subsystem sftp internal-sftp
LogLevel ERROR
""")
    # sshd insists on its privilege-separation directory.
    Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
    proc = Proc([SSHD, "-D", "-e", "-f", d / "sshd_config"], d / "log")

    def greets():
        if not proc.running():
            raise AssertionError(f"sshd exited:\n{proc.log()}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                return s.recv(4) == b"SSH-"
        except OSError:
            return False

    try:
        wait_until(greets, 10, "sshd to greet")
        yield port, d / "user_key"
    finally:
        proc.stop()


def ssh_opts(key, port):
    return ["-i", str(key), "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=10", "-o", f"Port={port}"]


def test_ssh_command_and_scp_both_ways(procs, login, sshd, tmp_path):
    sshd_port, key = sshd
    server = procs.tunneld()
    public = free_port()
    client = procs.client(login(server), "ssh", "--port", public, "--local", sshd_port)
    client.wait_log(rf'msg="tunnel registered" id=ssh-{public} public=127\.0\.0\.1:{public}')
    user = getpass.getuser()
    target = f"{user}@127.0.0.1"

    got = subprocess.run(["ssh", *ssh_opts(key, public), target, "echo through the tunnel; uname -s"],
                         capture_output=True, text=True, timeout=60)
    assert got.returncode == 0, got.stderr
    assert got.stdout == "through the tunnel\nLinux\n"

    out = tmp_path / "out.bin"
    with open(out, "wb") as f:
        for _ in range(50):
            f.write(os.urandom(1 << 20))
    remote = tmp_path / "remote.bin"
    back = tmp_path / "back.bin"
    scp = ["scp", "-q", *ssh_opts(key, public)]
    up = subprocess.run([*scp, out, f"{target}:{remote}"], capture_output=True, text=True, timeout=300)
    assert up.returncode == 0, up.stderr
    down = subprocess.run([*scp, f"{target}:{remote}", back], capture_output=True, text=True, timeout=300)
    assert down.returncode == 0, down.stderr
    want = file_sha256(out)
    assert file_sha256(remote) == want
    assert file_sha256(back) == want
    assert client.running()
