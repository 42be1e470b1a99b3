"""A strict checker of the Prometheus text exposition format (version
0.0.4), for the programs' telemetry pages, where promtool is not installed.

    from prom_text import problems
    assert problems(page) == [], problems(page)

What it holds a page to, as a scraper parses it:
- every line ends with a newline; blank lines and other comments are allowed;
- "# HELP name text" and "# TYPE name type" at most once per family, the
  TYPE before the family's first sample, the type one of counter, gauge,
  histogram, summary, untyped;
- a family's lines (HELP, TYPE, samples) in one group: no line of a family
  after another family's line;
- names and label names well formed, label values quoted with only \\\\,
  \\" and \\n escaped, no label twice in a sample, no series twice;
- values that parse as floats (NaN, +Inf, -Inf), an optional integer
  timestamp;
- a histogram's series are name_bucket (with "le"), name_sum and
  name_count, each label set with a "+Inf" bucket whose count is name_count;
  a summary's name (with "quantile"), name_sum and name_count.
"""

import math
import re

NAME = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*")
LABEL = re.compile(r"[a-zA-Z_][a-zA-Z0-9_]*")
TYPES = ("counter", "gauge", "histogram", "summary", "untyped")
SUFFIXES = {"histogram": ("_bucket", "_sum", "_count"), "summary": ("_sum", "_count")}


def parse_sample(line):
    """(name, labels as a list of pairs, value text, timestamp text or None); ValueError naming the fault."""
    m = NAME.match(line)
    if not m:
        raise ValueError("no metric name")
    name, rest = m.group(0), line[m.end():]
    labels = []
    if rest.startswith("{"):
        rest = rest[1:]
        while not rest.startswith("}"):
            lm = LABEL.match(rest)
            if not lm:
                raise ValueError("bad label name")
            label, rest = lm.group(0), rest[lm.end():]
            if not rest.startswith('="'):
                raise ValueError(f"label {label} has no quoted value")
            rest = rest[2:]
            value = []
            while True:
                if not rest:
                    raise ValueError(f"label {label}'s value does not end")
                c, rest = rest[0], rest[1:]
                if c == '"':
                    break
                if c == "\\":
                    if not rest or rest[0] not in '\\"n':
                        raise ValueError(f"bad escape in label {label}'s value")
                    c, rest = {"\\": "\\", '"': '"', "n": "\n"}[rest[0]], rest[1:]
                value.append(c)
            labels.append((label, "".join(value)))
            if rest.startswith(","):
                rest = rest[1:]
            elif not rest.startswith("}"):
                raise ValueError("labels not separated by commas")
        rest = rest[1:]
    if not rest.startswith(" "):
        raise ValueError("no space before the value")
    fields = rest.split()
    if len(fields) not in (1, 2):
        raise ValueError("not a value and an optional timestamp")
    return name, labels, fields[0], fields[1] if len(fields) == 2 else None


def parse_value(text):
    if text in ("+Inf", "-Inf", "NaN"):
        return float(text.replace("Inf", "inf").replace("NaN", "nan"))
    if not re.fullmatch(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", text):
        raise ValueError(f"value {text!r} is not a float")
    return float(text)


class Family:
    def __init__(self, name):
        self.name, self.help, self.type, self.samples = name, None, None, 0
        self.series = set()
        self.buckets, self.counts = {}, {}  # histogram: label set (no le) -> +Inf bucket / _count


def family_of(name, families, current):
    """The family a sample named `name` belongs to: the current family when
    the name is the family's or one of its type's series, else `name`."""
    if current is not None:
        suffixes = SUFFIXES.get(current.type or "", ())
        if name == current.name or any(name == current.name + s for s in suffixes):
            return current.name
    for base, fam in families.items():
        if any(name == base + s for s in SUFFIXES.get(fam.type or "", ())):
            return base
    return name


def problems(text):
    """The faults of `text` as a list of "line N: what" texts; [] when well formed."""
    out = []
    if text and not text.endswith("\n"):
        out.append("the page does not end with a newline")
    families, done = {}, set()
    current = None

    def enter(name, lineno):
        nonlocal current
        if current is not None and current.name == name:
            return current
        if name in done:
            out.append(f"line {lineno}: {name} again after other families (its lines must be one group)")
        if current is not None:
            done.add(current.name)
        current = families.setdefault(name, Family(name))
        return current

    for lineno, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        if line.startswith("#"):
            words = line.split(None, 3)
            if len(words) >= 3 and words[1] in ("HELP", "TYPE"):
                name = words[2]
                if not NAME.fullmatch(name):
                    out.append(f"line {lineno}: bad metric name {name!r}")
                    continue
                fam = enter(name, lineno)
                if words[1] == "HELP":
                    if fam.help is not None:
                        out.append(f"line {lineno}: second HELP line for {name}")
                    fam.help = words[3] if len(words) > 3 else ""
                else:
                    kind = words[3].strip() if len(words) > 3 else ""
                    if kind not in TYPES:
                        out.append(f"line {lineno}: unknown type {kind!r} for {name}")
                    if fam.type is not None:
                        out.append(f"line {lineno}: second TYPE line for {name}")
                    elif fam.samples:
                        out.append(f"line {lineno}: TYPE of {name} after its samples")
                    fam.type = kind
            continue
        try:
            name, labels, value_text, ts = parse_sample(line)
            value = parse_value(value_text)
            if ts is not None and not re.fullmatch(r"-?\d+", ts):
                raise ValueError(f"timestamp {ts!r} is not an integer")
        except ValueError as e:
            out.append(f"line {lineno}: {e}: {line!r}")
            continue
        fam = enter(family_of(name, families, current), lineno)
        fam.samples += 1
        names = [k for k, _ in labels]
        if len(set(names)) != len(names):
            out.append(f"line {lineno}: a label twice in {line!r}")
        key = (name, tuple(sorted(labels)))
        if key in fam.series:
            out.append(f"line {lineno}: series given twice: {line!r}")
        fam.series.add(key)
        check_typed_sample(fam, name, dict(labels), value, lineno, out)
    for fam in families.values():
        if fam.type == "histogram":
            for key, count in fam.counts.items():
                if fam.buckets.get(key) != count:
                    out.append(f"{fam.name}{dict(key)}: +Inf bucket {fam.buckets.get(key)} is not _count {count}")
    return out


def check_typed_sample(fam, name, labels, value, lineno, out):
    if fam.type == "histogram":
        rest = tuple(sorted((k, v) for k, v in labels.items() if k != "le"))
        if name == fam.name + "_bucket":
            if "le" not in labels:
                out.append(f"line {lineno}: bucket of {fam.name} without le")
            elif labels["le"] == "+Inf":
                fam.buckets[rest] = value
        elif name == fam.name + "_count":
            fam.counts[rest] = value
        elif name != fam.name + "_sum":
            out.append(f"line {lineno}: {name} is no series of the histogram {fam.name}")
    elif fam.type == "summary":
        if name == fam.name and "quantile" not in labels:
            out.append(f"line {lineno}: quantile of {fam.name} without the quantile label")
    elif fam.type in ("counter", "gauge", "untyped") and name != fam.name:
        out.append(f"line {lineno}: {name} under the {fam.type} {fam.name}")
    if fam.type == "counter" and (value < 0 or math.isnan(value)):
        out.append(f"line {lineno}: counter {name} is {value}")
