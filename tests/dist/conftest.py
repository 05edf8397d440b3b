"""What the manual pages and the completion tests share: the built
executables, the source tree, and the pages rendered to plain text."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
TUNNEL = os.environ.get("TUNNEL_BIN", str(SOURCE / "build" / "tunnel"))
TUNNELD = os.environ.get("TUNNELD_BIN", str(SOURCE / "build" / "tunneld"))


def run(argv, tmp_path, **kw):
    """Runs a command with a HOME of its own and no credentials, so that the
    commands that ignore --help only fail early."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path), "LANG": "C.UTF-8"}
    return subprocess.run(argv, capture_output=True, text=True, env=env, timeout=30, cwd=tmp_path, **kw)


class ManPage:
    """A page rendered to plain text without line breaks inside paragraphs:
    sections at column 0, subsections at 3, the tags of .TP entries at 7."""

    def __init__(self, path):
        if shutil.which("groff") is None:
            pytest.skip("groff is not installed (scripts/setup.sh installs groff-base)")
        self.path = path
        out = subprocess.run(["groff", "-man", "-Tascii", "-rLL=400n", "-P-cbou", str(path)],
                             capture_output=True, text=True, check=True)
        self.text = out.stdout
        self.sections = {}
        self.subsections = {}
        section = subsection = None
        for line in self.text.splitlines():
            if re.match(r"^[A-Z][A-Z ]+$", line):
                section, subsection = line.strip(), None
                self.sections[section] = []
                continue
            if section is None:
                continue
            self.sections[section].append(line)
            if re.match(r"^ {3}\S", line):
                subsection = line.strip()
                self.subsections[subsection] = []
            elif subsection is not None:
                self.subsections[subsection].append(line)

    def section(self, name):
        assert name in self.sections, f"{self.path.name} has no section {name}"
        return "\n".join(self.sections[name])

    @staticmethod
    def tags(lines, indents=(7,)):
        """The first words of the tags of .TP entries among lines, at the given
        indentations: a tag is followed by a more indented body, or has its
        body beside it after a gap ("--dev  Turn on ...")."""
        return list(ManPage.entries(lines, indents))

    @staticmethod
    def entries(lines, indents=(7,)):
        """{first word of a tag: its body as one text} for the .TP entries
        among lines, found as tags() finds them."""
        found = {}
        body = None
        for i, line in enumerate(lines):
            indent = len(line) - len(line.lstrip(" "))
            if indent in indents and line.strip():
                following = next((n for n in lines[i + 1:] if n.strip()), "")
                deeper = len(following) - len(following.lstrip(" ")) > indent
                # A short tag has its body beside it, starting at the body's
                # own column; a justified body line can have a gap after its
                # first word too, but its second word starts anywhere.
                m = re.match(r"^ *\S+\s{2,}(?=\S)", line)
                beside = m is not None and m.end() == indent + 7
                if deeper or beside:
                    body = found[line.split()[0].rstrip(",")] = []
                    if beside and not deeper:
                        body.append(re.split(r"\s{2,}", line.strip(), maxsplit=1)[1])
                    continue
            if body is not None and line.strip():
                body.append(line.strip())
        return {tag: " ".join(text) for tag, text in found.items()}


@pytest.fixture(scope="session")
def tunnel_page():
    return ManPage(SOURCE / "man" / "tunnel.1")


@pytest.fixture(scope="session")
def tunneld_page():
    return ManPage(SOURCE / "man" / "tunneld.8")


@pytest.fixture(scope="session", autouse=True)
def executables():
    for path in (TUNNEL, TUNNELD):
        assert os.access(path, os.X_OK), f"{path} is not built (set TUNNEL_BIN and TUNNELD_BIN)"
