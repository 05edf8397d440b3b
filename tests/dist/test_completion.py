"""The bash completion, driven in a bash subshell the way bash calls it: with
COMP_WORDS split as bash splits the line, on its own and under the
bash-completion package when that is installed."""

import os
import re
import shlex
import subprocess
from pathlib import Path

import pytest

from conftest import SOURCE, TUNNEL, run

SCRIPT = SOURCE / "completions" / "tunnel.bash"
BASH_COMPLETION = Path("/usr/share/bash-completion/bash_completion")
FLAVOURS = ["plain", "bash-completion"]


def complete(words, flavour, cwd, unit_dir="/nonexistent"):
    """COMPREPLY for the command line words, the cursor at the end of the last."""
    if flavour == "bash-completion" and not BASH_COMPLETION.exists():
        pytest.skip("the bash-completion package is not installed (scripts/setup.sh installs it)")
    line = " ".join(words)
    script = "\n".join([
        f"source {BASH_COMPLETION}" if flavour == "bash-completion" else "",
        f"_tunnel_unit_dir={shlex.quote(unit_dir)}",
        f"source {shlex.quote(str(SCRIPT))}",
        "complete -p tunnel >&2",
        f"COMP_WORDS=({' '.join(shlex.quote(w) for w in words)})",
        f"COMP_CWORD={len(words) - 1}",
        f"COMP_LINE={shlex.quote(line)}; COMP_POINT={len(line)}",
        f"_tunnel tunnel {shlex.quote(words[-1])} {shlex.quote(words[-2])}",
        'printf "%s\\n" "${COMPREPLY[@]}"',
    ])
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True,
                       text=True, cwd=cwd, timeout=30, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
    assert r.returncode == 0, r.stderr
    assert "complete -F _tunnel tunnel" in r.stderr, r.stderr
    return {w for w in r.stdout.split("\n") if w}


def commands(tmp_path):
    out = run([TUNNEL], tmp_path).stdout
    block = out.split("USAGE:\n", 1)[1].split("\n\n", 1)[0]
    return {line.split()[1] for line in block.splitlines()} | {"version", "help"}


@pytest.mark.parametrize("flavour", FLAVOURS)
def test_commands_and_top_level_flags(flavour, tmp_path):
    assert complete(["tunnel", ""], flavour, tmp_path) == commands(tmp_path)
    assert complete(["tunnel", "un"], flavour, tmp_path) == {"uninstall"}
    assert complete(["tunnel", "d"], flavour, tmp_path) == {"dashboard", "doctor"}
    assert complete(["tunnel", "--"], flavour, tmp_path) == {"--config", "--help", "--version"}
    assert complete(["tunnel", "--v"], flavour, tmp_path) == {"--version"}


@pytest.mark.parametrize("flavour", FLAVOURS)
def test_each_command_completes_the_flags_its_listing_names(flavour, tmp_path):
    with_flags = 0
    for command in sorted(commands(tmp_path)):
        r = run([TUNNEL, command, "--help"], tmp_path)
        got = complete(["tunnel", command, "--"], flavour, tmp_path)
        if not r.stderr.startswith(f"Usage of {command}:\n"):
            assert got == set(), command
            continue
        with_flags += 1
        want = {"--" + f for f in re.findall(r"^  -(\S+)", r.stderr, re.M)} | {"--help"}
        assert got == want, command
    assert with_flags >= 6


@pytest.mark.parametrize("flavour", FLAVOURS)
def test_flags_complete_wherever_they_may_stand(flavour, tmp_path):
    cases = [
        (["tunnel", "tcp", "22", "--p"], {"--port"}),
        (["tunnel", "login", "--token", "t", "--s"], {"--server"}),
        (["tunnel", "run", "--dev", "--c"], {"--config"}),
        (["tunnel", "--config", "x.yaml", "--d"], {"--dev"}),
        # A flag's value is not completed as a flag.
        (["tunnel", "ssh", "--port", ""], set()),
        (["tunnel", "run", "--server", "--"], set()),
        (["tunnel", "http", "-hostname", ""], set()),
    ]
    for words, want in cases:
        assert complete(words, flavour, tmp_path) == want, words


@pytest.mark.parametrize("flavour", FLAVOURS)
def test_install_modes_and_their_flags(flavour, tmp_path):
    assert complete(["tunnel", "install", "my-ssh", ""], flavour, tmp_path) == {"ssh", "http", "tcp"}
    assert complete(["tunnel", "install", "my-web", "h"], flavour, tmp_path) == {"http"}
    # The mode's flags, without --help: install refuses a help request.
    assert complete(["tunnel", "install", "my-ssh", "ssh", "--"], flavour, tmp_path) == {"--port", "--local"}
    assert complete(["tunnel", "install", "w", "http", "3000", "--"], flavour, tmp_path) == {"--hostname"}
    assert complete(["tunnel", "install", "--"], flavour, tmp_path) == set()


@pytest.mark.parametrize("flavour", FLAVOURS)
def test_uninstall_offers_the_installed_units(flavour, tmp_path):
    units = tmp_path / "units"
    units.mkdir()
    for name in ("tunnel-my-ssh.service", "tunnel-web.service", "tunnel-web.service.d",
                 "other.service", "tunnel-old.timer"):
        (units / name).mkdir() if name.endswith(".d") else (units / name).write_text("")
    assert complete(["tunnel", "uninstall", ""], flavour, tmp_path, str(units)) == {"my-ssh", "web"}
    assert complete(["tunnel", "uninstall", "m"], flavour, tmp_path, str(units)) == {"my-ssh"}
    assert complete(["tunnel", "uninstall", "my-ssh", ""], flavour, tmp_path, str(units)) == set()
    assert complete(["tunnel", "uninstall", ""], flavour, tmp_path, str(tmp_path / "none")) == set()


@pytest.mark.parametrize("flavour", FLAVOURS)
def test_config_completes_file_names(flavour, tmp_path):
    (tmp_path / "tunnels.yaml").write_text("")
    (tmp_path / "two words.yml").write_text("")
    (tmp_path / "conf.d").mkdir()
    (tmp_path / "other").write_text("")
    for words in (["tunnel", "run", "--config", "t"],
                  ["tunnel", "--config", "t"],
                  ["tunnel", "-config", "t"],
                  ["tunnel", "run", "--dev", "-config", "t"],
                  # "--config=t": bash splits the word at "=".
                  ["tunnel", "run", "--config", "=", "t"]):
        assert complete(words, flavour, tmp_path) == {"tunnels.yaml", "two words.yml"}, words
    assert complete(["tunnel", "run", "--config", "="], flavour, tmp_path) >= {"tunnels.yaml", "conf.d", "other"}
    assert complete(["tunnel", "run", "--config", "conf"], flavour, tmp_path) == {"conf.d"}
