"""A strict reader of the Prometheus text exposition format, version 0.0.4.

parse(text) returns {family name: Family}; anything the format does not
allow raises FormatError with the line it is on.
"""

import math
import re

NAME = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*")
LABEL_NAME = re.compile(r"[a-zA-Z_][a-zA-Z0-9_]*")
# Go's strconv.ParseFloat forms that the format's writers produce.
FLOAT = re.compile(r"[+-]?(?:(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|Inf|NaN)")
TYPES = ("counter", "gauge", "histogram", "summary", "untyped")


class FormatError(Exception):
    pass


class Family:
    def __init__(self, name):
        self.name = name
        self.help = None
        self.type = None
        self.samples = {}  # frozenset of (label, value) pairs -> float

    def value(self, **labels):
        return self.samples[frozenset(labels.items())]


def _unescape(text, allowed, where):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            if i + 1 >= len(text) or text[i + 1] not in allowed:
                raise FormatError(f"{where}: bad escape in {text!r}")
            out.append({"\\": "\\", "n": "\n", '"': '"'}[text[i + 1]])
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def _labels(text, where):
    """Parses the inside of {...}; returns (pairs, rest after the closing brace)."""
    pairs, i = {}, 0
    while True:
        if text[i] == "}":
            return pairs, text[i + 1:]
        m = LABEL_NAME.match(text, i)
        if not m:
            raise FormatError(f"{where}: bad label name")
        name = m.group()
        if name.startswith("__"):
            raise FormatError(f"{where}: reserved label name {name}")
        i = m.end()
        if text[i:i + 2] != '="':
            raise FormatError(f"{where}: want =\" after {name}")
        i += 2
        j = i
        while j < len(text) and text[j] != '"':
            j += 2 if text[j] == "\\" else 1
        if j >= len(text):
            raise FormatError(f"{where}: unterminated label value")
        if name in pairs:
            raise FormatError(f"{where}: label {name} twice")
        pairs[name] = _unescape(text[i:j], '\\n"', where)
        i = j + 1
        if text[i] == ",":
            i += 1
        elif text[i] != "}":
            raise FormatError(f"{where}: want , or }} after a label")


def _family_of(sample_name, families):
    """The family a sample belongs to (histograms and summaries add suffixes)."""
    if sample_name in families:
        return families[sample_name]
    for suffix in ("_bucket", "_sum", "_count"):
        base = sample_name[: -len(suffix)] if sample_name.endswith(suffix) else None
        if base and base in families and families[base].type in ("histogram", "summary"):
            return families[base]
    return None


def parse(text):
    if text and not text.endswith("\n"):
        raise FormatError("the last line has no line feed")
    families, order, seen_series = {}, [], set()
    current = None

    def family(name, where):
        nonlocal current
        if name in families and current is not families[name]:
            raise FormatError(f"{where}: family {name} is not in one group")
        if name not in families:
            families[name] = Family(name)
            order.append(name)
        current = families[name]
        return current

    for n, line in enumerate(text.split("\n")[:-1], 1):
        where = f"line {n}"
        if line == "":
            continue
        if line.startswith("#"):
            parts = line.split(" ", 3)
            if len(parts) >= 3 and parts[0] == "#" and parts[1] in ("HELP", "TYPE"):
                name = parts[2]
                if not NAME.fullmatch(name):
                    raise FormatError(f"{where}: bad metric name {name!r}")
                f = family(name, where)
                if parts[1] == "HELP":
                    if f.help is not None:
                        raise FormatError(f"{where}: second HELP for {name}")
                    f.help = _unescape(parts[3] if len(parts) > 3 else "", "\\n", where)
                else:
                    if f.type is not None or f.samples:
                        raise FormatError(f"{where}: TYPE for {name} twice or after its samples")
                    if len(parts) != 4 or parts[3] not in TYPES:
                        raise FormatError(f"{where}: bad TYPE line")
                    f.type = parts[3]
            continue  # any other comment
        m = NAME.match(line)
        if not m:
            raise FormatError(f"{where}: bad metric name")
        name, rest = m.group(), line[m.end():]
        labels = {}
        if rest.startswith("{"):
            try:
                labels, rest = _labels(rest[1:], where)
            except IndexError:
                raise FormatError(f"{where}: labels cut short") from None
        fields = rest.split(" ")
        if fields[0] != "" or len(fields) not in (2, 3):
            raise FormatError(f"{where}: want one blank, a value and an optional time stamp")
        if not FLOAT.fullmatch(fields[1]):
            raise FormatError(f"{where}: bad value {fields[1]!r}")
        if len(fields) == 3 and not re.fullmatch(r"-?\d+", fields[2]):
            raise FormatError(f"{where}: bad time stamp")
        f = _family_of(name, families)
        if f is None:
            f = family(name, where)  # untyped, no HELP
        elif f is not current:
            raise FormatError(f"{where}: sample of {name} outside its group")
        series = (name, frozenset(labels.items()))
        if series in seen_series:
            raise FormatError(f"{where}: series {series} twice")
        seen_series.add(series)
        value = float(fields[1].replace("Inf", "inf").replace("NaN", "nan"))
        if f.type == "counter" and (value < 0 or math.isnan(value)):
            raise FormatError(f"{where}: counter {name} is {value}")
        f.samples[frozenset(labels.items())] = value
    return families
