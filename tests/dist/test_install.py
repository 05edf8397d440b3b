"""cmake --install puts each component's files in the standard places under
the prefix, and what it installs works from there."""

import gzip
import re
import subprocess
from pathlib import Path

from conftest import SOURCE, TUNNEL, run

BUILD = Path(TUNNEL).parent


def install(component, prefix, *args):
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix), "--component", component, *args],
                   check=True, capture_output=True, text=True)
    return {str(p.relative_to(prefix)) for p in prefix.rglob("*") if not p.is_dir()}


def sections(path):
    out = subprocess.run(["readelf", "-S", "-W", str(path)], check=True, capture_output=True, text=True).stdout
    return set(re.findall(r"\]\s+(\.\S+)", out))


def test_components_and_their_places(tmp_path):
    prefix = tmp_path / "usr"
    # The build is configured for /usr/local: zsh's place there is site-functions.
    completions = {
        "share/bash-completion/completions/tunnel": "tunnel.bash",
        "share/zsh/site-functions/_tunnel": "tunnel.zsh",
        "share/fish/vendor_completions.d/tunnel.fish": "tunnel.fish",
    }
    assert install("tunnel", prefix) == {"bin/tunnel", "share/man/man1/tunnel.1.gz", *completions}
    assert install("tunneld", tmp_path / "d") == {"sbin/tunneld", "share/man/man8/tunneld.8.gz"}

    assert gzip.decompress((prefix / "share/man/man1/tunnel.1.gz").read_bytes()) == \
        (SOURCE / "man/tunnel.1").read_bytes()
    for installed, source in completions.items():
        assert (prefix / installed).read_bytes() == (SOURCE / "completions" / source).read_bytes(), installed
    installed = run([str(prefix / "bin/tunnel"), "--version"], tmp_path)
    assert installed.returncode == 0
    assert installed.stdout == run([TUNNEL, "version"], tmp_path).stdout


def test_strip_installs_executables_without_debug_information(tmp_path):
    for component, exe in (("tunnel", "bin/tunnel"), ("tunneld", "sbin/tunneld")):
        install(component, tmp_path / component, "--strip")
        installed = sections(tmp_path / component / exe)
        assert ".text" in installed, installed
        assert not {".symtab", ".debug_info"} & installed, (exe, installed)
    assert run([str(tmp_path / "tunnel/bin/tunnel"), "--version"], tmp_path).returncode == 0
