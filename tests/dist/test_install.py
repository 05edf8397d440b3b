"""cmake --install puts each component's files in the standard places under
the prefix, and what it installs works from there."""

import gzip
import subprocess
from pathlib import Path

from conftest import SOURCE, TUNNEL, run

BUILD = Path(TUNNEL).parent


def install(component, prefix):
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix), "--component", component],
                   check=True, capture_output=True, text=True)
    return {str(p.relative_to(prefix)) for p in prefix.rglob("*") if not p.is_dir()}


def test_components_and_their_places(tmp_path):
    prefix = tmp_path / "usr"
    assert install("tunnel", prefix) == {
        "bin/tunnel",
        "share/man/man1/tunnel.1.gz",
        "share/bash-completion/completions/tunnel",
    }
    assert install("tunneld", tmp_path / "d") == {"sbin/tunneld", "share/man/man8/tunneld.8.gz"}

    assert gzip.decompress((prefix / "share/man/man1/tunnel.1.gz").read_bytes()) == \
        (SOURCE / "man/tunnel.1").read_bytes()
    assert (prefix / "share/bash-completion/completions/tunnel").read_bytes() == \
        (SOURCE / "completions/tunnel.bash").read_bytes()
    installed = run([str(prefix / "bin/tunnel"), "--version"], tmp_path)
    assert installed.returncode == 0
    assert installed.stdout == run([TUNNEL, "version"], tmp_path).stdout
