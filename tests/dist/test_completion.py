"""The bash, zsh and fish completions, each driven in its own shell the way
that shell calls it: bash with COMP_WORDS split as bash splits the line, on
its own and under the bash-completion package; zsh in an interactive shell
on a terminal, through compinit and the completion widget; fish through
`complete -C`, which loads the completion file from fish_complete_path."""

import os
import pty
import re
import select
import shlex
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import SOURCE, TUNNEL, run

COMPLETIONS = SOURCE / "completions"
BASH_COMPLETION = Path("/usr/share/bash-completion/bash_completion")
FLAVOURS = ["plain", "bash-completion", "zsh", "fish"]


def line_of(words):
    """The command line of bash's COMP_WORDS, which splits "--config=t" into
    "--config", "=", "t"."""
    return re.sub(r" ?= ?", "=", " ".join(words))


def bash_complete(words, flavour, cwd, unit_dir):
    if flavour == "bash-completion" and not BASH_COMPLETION.exists():
        pytest.skip("the bash-completion package is not installed (scripts/setup.sh installs it)")
    line = " ".join(words)
    script = "\n".join([
        f"source {BASH_COMPLETION}" if flavour == "bash-completion" else "",
        f"_tunnel_unit_dir={shlex.quote(unit_dir)}",
        f"source {shlex.quote(str(COMPLETIONS / 'tunnel.bash'))}",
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


# In zsh every candidate passes through compadd: this wrapper records those
# it adds (unquoted) in a file, and a widget bound to ^T runs the completion
# of the line typed so far, then marks the file done and clears the line.
ZSHRC = """\
fpath=({fpath} $fpath)
_tunnel_unit_dir={unit_dir}
autoload -Uz compinit && compinit -u -D
unsetopt beep auto_list list_ambiguous
PS1='> '
compadd() {{
  local a
  for a in "$@"; do
    [[ $a == (-|--) ]] && break
    # Asked only to match, not to add: nothing to record.
    [[ $a == -[OAD]* ]] && {{ builtin compadd "$@"; return }}
  done
  local -a hits
  builtin compadd -A hits "$@"
  (( $#hits )) && print -rl -- "${{(Q)hits[@]}}" >>| {hits}
  builtin compadd "$@"
}}
_tunnel_test_complete() {{
  : >| {hits}
  zle complete-word
  print -r -- '<done>' >>| {hits}
  BUFFER=
}}
zle -N _tunnel_test_complete
bindkey '^T' _tunnel_test_complete
"""


def zsh_complete_all(lines, cwd, unit_dir):
    zsh = shutil.which("zsh")
    if zsh is None:
        pytest.skip("zsh is not installed (scripts/setup.sh installs it)")
    home = Path(cwd) / ".zsh"
    (home / "fpath").mkdir(parents=True, exist_ok=True)
    shutil.copy(COMPLETIONS / "tunnel.zsh", home / "fpath" / "_tunnel")
    hits = home / "hits"
    (home / ".zshrc").write_text(ZSHRC.format(fpath=shlex.quote(str(home / "fpath")),
                                              unit_dir=shlex.quote(unit_dir), hits=shlex.quote(str(hits))))
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "ZDOTDIR": str(home),
           "TERM": "dumb", "LANG": "C.UTF-8"}
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.chdir(cwd)
            # -d: none of the system's start-up files, only $ZDOTDIR/.zshrc.
            os.execve(zsh, ["zsh", "-d", "-i"], env)
        finally:
            os._exit(127)
    results = []
    try:
        for line in lines:
            hits.unlink(missing_ok=True)
            os.write(fd, line.encode() + b"\x14")
            deadline = time.monotonic() + 20
            while not (hits.exists() and hits.read_text().endswith("<done>\n")):
                assert time.monotonic() < deadline, f"zsh did not complete {line!r}"
                # The terminal's output is read and dropped, so that zsh never waits on it.
                if select.select([fd], [], [], 0.05)[0]:
                    try:
                        os.read(fd, 65536)
                    except OSError:
                        pass
            results.append({w for w in hits.read_text().split("\n")[:-2] if w})
    finally:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        os.close(fd)
    return results


def fish_complete_all(lines, cwd, unit_dir):
    fish = shutil.which("fish")
    if fish is None:
        pytest.skip("fish is not installed (scripts/setup.sh installs it)")
    comp = Path(cwd) / ".fish"
    comp.mkdir(exist_ok=True)
    shutil.copy(COMPLETIONS / "tunnel.fish", comp / "tunnel.fish")
    script = "\n".join([
        f"set -g __tunnel_unit_dir {shlex.quote(unit_dir)}",
        f"set -g fish_complete_path {shlex.quote(str(comp))}",
        "for line in $argv",
        "    complete -C $line",
        "    echo '<done>'",
        "end",
    ])
    # fish loads the completions of a command that it finds on PATH.
    env = {"PATH": f"{Path(TUNNEL).parent}:/usr/bin:/bin", "HOME": str(comp), "LANG": "C.UTF-8"}
    r = subprocess.run([fish, "--no-config", "-c", script, *lines], capture_output=True, text=True,
                       cwd=cwd, timeout=60, env=env)
    assert r.returncode == 0, r.stderr
    blocks = r.stdout.split("<done>\n")[:-1]
    assert len(blocks) == len(lines), r.stdout
    results = []
    for line, block in zip(lines, blocks):
        # fish offers whole words ("--config=tunnels.yaml") and marks
        # directories with a slash; compare what follows the "=".
        last = line.rsplit(" ", 1)[-1]
        prefix = last[:last.index("=") + 1] if "=" in last else ""
        got = set()
        for entry in block.splitlines():
            word = entry.split("\t", 1)[0]
            got.add(word.removeprefix(prefix).rstrip("/"))
        results.append(got)
    return results


def complete_all(flavour, cases, cwd, unit_dir="/nonexistent"):
    """COMPREPLY (the candidates) for each list of command line words, the
    cursor at the end of the last word."""
    if flavour == "zsh":
        return zsh_complete_all([line_of(w) for w in cases], cwd, unit_dir)
    if flavour == "fish":
        return fish_complete_all([line_of(w) for w in cases], cwd, unit_dir)
    return [bash_complete(w, flavour, cwd, unit_dir) for w in cases]


def check(flavour, table, cwd, unit_dir="/nonexistent", superset=False):
    got = complete_all(flavour, [words for words, _ in table], cwd, unit_dir)
    for (words, want), have in zip(table, got):
        if superset:
            assert have >= want, (flavour, words, have)
        else:
            assert have == want, (flavour, words, have)


@pytest.fixture(scope="module")
def listings(tmp_path_factory):
    """{command: the flags its --help lists, or None when it has no flag set},
    for every command of the usage text, asked once for all the shells."""
    d = tmp_path_factory.mktemp("listings")
    out = run([TUNNEL], d).stdout
    block = out.split("USAGE:\n", 1)[1].split("\n\n", 1)[0]
    found = {}
    for command in {line.split()[1] for line in block.splitlines()} | {"version", "help"}:
        r = run([TUNNEL, command, "--help"], d)
        found[command] = ({"--" + f for f in re.findall(r"^  -(\S+)", r.stderr, re.M)}
                          if r.stderr.startswith(f"Usage of {command}:\n") else None)
    return found


@pytest.mark.parametrize("flavour", FLAVOURS)
def test_commands_and_top_level_flags(flavour, listings, tmp_path):
    check(flavour, [
        (["tunnel", ""], set(listings)),
        (["tunnel", "un"], {"uninstall"}),
        (["tunnel", "d"], {"dashboard", "doctor"}),
        (["tunnel", "--"], {"--config", "--help", "--version"}),
        (["tunnel", "--v"], {"--version"}),
    ], tmp_path)


@pytest.mark.parametrize("flavour", FLAVOURS)
def test_each_command_completes_the_flags_its_listing_names(flavour, listings, tmp_path):
    table = [(["tunnel", command, "--"], set() if flags is None else flags | {"--help"})
             for command, flags in sorted(listings.items())]
    assert sum(1 for _, want in table if want) >= 6
    check(flavour, table, tmp_path)


@pytest.mark.parametrize("flavour", FLAVOURS)
def test_flags_complete_wherever_they_may_stand(flavour, tmp_path):
    check(flavour, [
        (["tunnel", "tcp", "22", "--p"], {"--port"}),
        (["tunnel", "login", "--token", "t", "--s"], {"--server"}),
        (["tunnel", "run", "--dev", "--c"], {"--config"}),
        (["tunnel", "--config", "x.yaml", "--d"], {"--dev"}),
        # A flag's value is not completed as a flag.
        (["tunnel", "ssh", "--port", ""], set()),
        (["tunnel", "run", "--server", "--"], set()),
        (["tunnel", "http", "-hostname", ""], set()),
    ], tmp_path)


@pytest.mark.parametrize("flavour", FLAVOURS)
def test_install_modes_and_their_flags(flavour, tmp_path):
    check(flavour, [
        (["tunnel", "install", "my-ssh", ""], {"ssh", "http", "tcp"}),
        (["tunnel", "install", "my-web", "h"], {"http"}),
        # The mode's flags, without --help: install refuses a help request.
        (["tunnel", "install", "my-ssh", "ssh", "--"], {"--port", "--local"}),
        (["tunnel", "install", "w", "http", "3000", "--"], {"--hostname"}),
        (["tunnel", "install", "--"], set()),
    ], tmp_path)


@pytest.mark.parametrize("flavour", FLAVOURS)
def test_uninstall_offers_the_installed_units(flavour, tmp_path):
    units = tmp_path / "units"
    units.mkdir()
    for name in ("tunnel-my-ssh.service", "tunnel-web.service", "tunnel-web.service.d",
                 "other.service", "tunnel-old.timer"):
        (units / name).mkdir() if name.endswith(".d") else (units / name).write_text("")
    check(flavour, [
        (["tunnel", "uninstall", ""], {"my-ssh", "web"}),
        (["tunnel", "uninstall", "m"], {"my-ssh"}),
        (["tunnel", "uninstall", "my-ssh", ""], set()),
    ], tmp_path, str(units))
    check(flavour, [(["tunnel", "uninstall", ""], set())], tmp_path, str(tmp_path / "none"))


@pytest.mark.parametrize("flavour", FLAVOURS)
def test_config_completes_file_names(flavour, tmp_path):
    (tmp_path / "tunnels.yaml").write_text("")
    (tmp_path / "two words.yml").write_text("")
    (tmp_path / "conf.d").mkdir()
    (tmp_path / "other").write_text("")
    files = {"tunnels.yaml", "two words.yml"}
    check(flavour, [
        (["tunnel", "run", "--config", "t"], files),
        (["tunnel", "--config", "t"], files),
        (["tunnel", "-config", "t"], files),
        (["tunnel", "run", "--dev", "-config", "t"], files),
        # "--config=t": bash splits the word at "=", zsh and fish do not.
        (["tunnel", "run", "--config", "=", "t"], files),
        (["tunnel", "run", "--config", "conf"], {"conf.d"}),
        # Only run takes --config.
        (["tunnel", "http", "--config", "t"], set()),
    ], tmp_path)
    check(flavour, [(["tunnel", "run", "--config", "="], {"tunnels.yaml", "conf.d", "other"})],
          tmp_path, superset=True)
