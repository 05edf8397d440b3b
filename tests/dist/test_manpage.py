"""The manual pages agree with the programs: the usage text, every flag
listing, tunneld's help, and the configuration keys and variables the
client reads."""

import re
import subprocess

from conftest import SOURCE, TUNNEL, TUNNELD, run

FLAG = re.compile(r"--[a-z][a-z-]*")


def usage_lines(tmp_path):
    """(command, flags) for each line of the usage text's USAGE block."""
    out = run([TUNNEL], tmp_path).stdout
    block = out.split("USAGE:\n", 1)[1].split("\n\n", 1)[0]
    lines = []
    for line in block.splitlines():
        command_part = line.split("  (", 1)[0]
        words = command_part.split()
        assert words[0] == "tunnel", line
        lines.append((words[1], FLAG.findall(command_part)))
    assert lines, out
    return lines


def flag_listing(command, tmp_path):
    """The flags of command's flag set, or None when it has none."""
    r = run([TUNNEL, command, "--help"], tmp_path)
    if not r.stderr.startswith(f"Usage of {command}:\n"):
        return None
    assert r.returncode == 0, r.stderr
    return {"--" + m for m in re.findall(r"^  -(\S+)", r.stderr, re.M)}


def flag_defaults(command, tmp_path):
    """{flag: the default its listing prints, or None} for command's flags.
    The listing adds "(default X)" for a value that is not the zero one; a
    usage text of its own may say more ("(default: hostname)"), which is no
    default of the flag."""
    r = run([TUNNEL, command, "--help"], tmp_path)
    found = {}
    for name, usage in re.findall(r"^  -(\S+).*\n\s+(.*)$", r.stderr, re.M):
        m = re.search(r" \(default (.+)\)$", usage)
        found["--" + name] = m.group(1).strip('"') if m else None
    return found


def command_subsection(page, command):
    titles = [t for t in page.subsections
              if any(part == f"tunnel {command}" or part.startswith(f"tunnel {command} ")
                     for part in t.split(", "))]
    assert len(titles) == 1, f"COMMANDS: want one subsection for tunnel {command}, have {titles}"
    return page.subsections[titles[0]]


def test_pages_render_without_warnings():
    # For a terminal, 78 columns wide, as man renders a page on one of 80: a
    # word longer than the space left makes it warn "cannot adjust line".
    for page in ("tunnel.1", "tunneld.8"):
        r = subprocess.run(["groff", "-man", "-Tutf8", "-rLL=78n", "-ww", "-z", str(SOURCE / "man" / page)],
                           capture_output=True, text=True)
        assert r.returncode == 0 and r.stderr == "", f"{page}: {r.stderr}"


def test_synopsis_has_every_usage_line(tunnel_page, tmp_path):
    synopsis = [line.strip() for line in tunnel_page.sections["SYNOPSIS"]]
    for command, flags in usage_lines(tmp_path):
        matches = [s for s in synopsis if s.startswith(f"tunnel {command} ") or s == f"tunnel {command}"]
        assert matches, f"SYNOPSIS has no line for tunnel {command}"
        for flag in flags:
            assert any(flag in FLAG.findall(s) for s in matches), f"SYNOPSIS: tunnel {command} lacks {flag}"
    # Commands the dispatcher knows beyond the usage text.
    for extra in ("tunnel version", "tunnel --version"):
        assert any(extra in s for s in synopsis), f"SYNOPSIS lacks {extra}"


def test_every_command_has_a_section_listing_exactly_its_flags(tunnel_page, tmp_path):
    commands = [c for c, _ in usage_lines(tmp_path)] + ["version", "--version", "help"]
    usage_flags = {f for _, flags in usage_lines(tmp_path) for f in flags}
    listed = set()
    for command in commands:
        section = command_subsection(tunnel_page, command)
        flags = flag_listing(command, tmp_path)
        if flags is None:
            continue
        listed |= flags
        documented = {t for t in tunnel_page.tags(section) if t.startswith("-")}
        assert documented == flags, f"tunnel {command}: man page {sorted(documented)}, --help {sorted(flags)}"
    # Every flag of the usage text came from some command's listing.
    assert usage_flags <= listed, usage_flags - listed


def test_flag_defaults_are_the_listing_ones(tunnel_page, tmp_path):
    checked = 0
    for command, _ in usage_lines(tmp_path):
        if flag_listing(command, tmp_path) is None:
            continue
        entries = tunnel_page.entries(command_subsection(tunnel_page, command))
        for flag, default in flag_defaults(command, tmp_path).items():
            m = re.search(r"\(default:? ([^)]*)\)", entries[flag])
            documented = m.group(1) if m else None
            assert documented == default, \
                f"tunnel {command} {flag}: man page default {documented!r}, --help {default!r}"
            checked += default is not None
    assert checked >= 2, "the listings' defaults are no longer found"


# Command lines, and words of the EXIT STATUS entry that must describe each
# under the status it exits with.
EXIT_CASES = [
    ([], "help"),
    (["http", "--help"], "help"),
    (["nope"], "unknown command"),
    (["http", "--nope"], "flag error"),
    (["ssh", "--port=x"], "flag error"),
    (["run", "--config"], "flag error"),
    (["http"], "missing or invalid argument"),
    (["http", "abc"], "missing or invalid argument"),
    (["install", "web", "http", "--nope"], "tunnel install"),
    (["status"], "status"),
]


def test_exit_statuses_are_the_documented_ones(tunnel_page, tmp_path):
    statuses = tunnel_page.entries(tunnel_page.sections["EXIT STATUS"])
    for args, words in EXIT_CASES:
        r = run([TUNNEL, *args], tmp_path)
        code = str(r.returncode)
        assert code in statuses, f"tunnel {' '.join(args)} exits {code}, which EXIT STATUS does not list"
        assert words in statuses[code], \
            f"tunnel {' '.join(args)} exits {code}; EXIT STATUS says of {code}: {statuses[code]}"
    # doctor: the number of failed checks (without credentials, several).
    r = run([TUNNEL, "doctor"], tmp_path)
    failed = len(re.findall(r"^\u2717 ", r.stdout, re.M))
    assert failed > 1 and r.returncode == failed, r.stdout
    assert "doctor" in statuses["n"] and "number of failed checks" in statuses["n"]


def test_configuration_keys_and_variables_match_the_reader(tunnel_page):
    reader = (SOURCE / "src" / "config" / "client_config.cpp").read_text()
    keys = set(re.findall(r'(?:Field\(|return \{)"([a-z][a-z0-9_]*)"', reader))
    assert {"server_addr", "tunnels", "local_addr"} <= keys, "the key pattern no longer finds the keys"
    lines = tunnel_page.sections["CONFIGURATION FILE"]
    documented = set(tunnel_page.tags(lines, indents=(7, 14)))
    assert documented == keys, f"missing {sorted(keys - documented)}, stale {sorted(documented - keys)}"

    variables = set(re.findall(r'"(GLIMMERWHARF_[A-Z0-9_]+)"', reader))
    assert variables, "the variable pattern no longer finds the variables"
    env_tags = {t for t in tunnel_page.tags(tunnel_page.sections["ENVIRONMENT"]) if t.startswith("GLIMMERWHARF_")}
    assert env_tags == variables, f"missing {sorted(variables - env_tags)}, stale {sorted(env_tags - variables)}"


def test_tunneld_page_lists_exactly_its_flags(tunneld_page, tmp_path):
    r = run([TUNNELD, "--help"], tmp_path)
    assert r.returncode == 0, r.stderr
    flags = {f for line in r.stderr.splitlines() if line.startswith("  -") for f in FLAG.findall(line)}
    assert "--listen" in flags, r.stderr
    # A tag is the start of its line, up to the gap before any text beside it.
    documented = {f for line in tunneld_page.sections["OPTIONS"] if re.match(r"^ {7}-", line)
                  for f in FLAG.findall(re.split(r"\s{2,}", line.strip())[0])}
    assert documented == flags, f"missing {sorted(flags - documented)}, stale {sorted(documented - flags)}"
