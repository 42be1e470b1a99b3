"""The store's HCL reader and writer against python3-pyhcl, an HCL parser
of its own: a table of documents reads as pyhcl reads them, and what our
writer writes pyhcl reads as the settings written. The driver is
kelvane-hcl-codec (stdin to stdout). Then the agent reads its settings
from a folder that holds only kelvane.hcl.

Where pyhcl 0.4.4 reads a document otherwise than the format is described
(it keeps escapes other than \\" and \\\\ as written, drops a heredoc's last
line break and takes no indentation off an indented heredoc, and, within an
object, makes lists of repeated values), the table gives our reading."""

import json
import math
import os
import subprocess
from pathlib import Path

import hcl
import pytest

BIN = Path(os.environ.get("KELVANE_BIN", Path(__file__).resolve().parents[1] / "build" / "bin"))
CODEC = BIN / "kelvane-hcl-codec"
AGENT = BIN / "agent"


def codec(mode, text):
    p = subprocess.run([str(CODEC), mode], input=text, capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def read(text):
    code, out, err = codec("read", text)
    assert code == 0, f"{err}\n---\n{text}"
    return json.loads(out)


def typed(v):
    """The value with the kind of every number and boolean kept, so that 1,
    1.0 and True compare apart."""
    if isinstance(v, dict):
        return {k: typed(x) for k, x in v.items()}
    if isinstance(v, list):
        return [typed(x) for x in v]
    if isinstance(v, float) and v == 0:
        return (float, math.copysign(1, v))
    return (type(v), v)


# Documents that both read the same.
SAME = [
    'a = 1\nb = "x"\nc = true\nd = false\n',
    "# hash\n// slashes\n/* block\n   comment */\na = 1 # after\n",
    'a = 1 b = 2, c = "three"',
    "a {\n  b = 1\n  c {\n    d = 2\n  }\n}\n",
    'a "l1" "l2" {\n  x = 1\n}\n',
    'a "l" { x = 1 }\na "m" { y = 2 }\n',
    'service "web" { port = 80 }\nservice "web" { port = 8080 }\n',
    "a { x = 1 }\na { y = 2 }\na { z = 3 }\n",
    "a { x = 1 }\na { x = 2 }\n",
    "a { x = 1 }\na { y = 2 }\na { x = 3 }\n",
    "a { b { x = 1 } }\na { b { y = 2 } }\n",
    "a = 1\na = 2\n",
    "a = [1]\na = [2]\n",
    "a = { x = 1 }\na = { y = 2 }\n",
    "a = { x = 1, y = 2, }\n",
    'a = [1, 2, 3,]\nb = ["x", "y"]\nc = []\nd = [\n  1, # one\n  2,\n]\n',
    'a = [{ x = 1 }, { y = "z" }]\nb = [{}]\n',
    'a = ["x", [1, 2]]\n',
    "a = {}\nb {}\nc \"l\" {}\n",
    "a.b-c_d = 1\nx.0 = 2\n",
    '"quoted key" = 1\n"" = 2\n"with \\"quote\\"" = 3\n',
    'a = "with \\"quotes\\" and \\\\ backslash\\\\ inside"\n',
    'a = "tab\there é ü 😀"\n',
    'a = "${var.x}"\nb = "x${f("a", {})}y"\nc = "$${x}"\nd = "$ and $$"\ne = "${a"b}"\n',
    "a = 0\nb = -5\nc = 017\nd = 08\ne = 0x1F\nf = -0x10\n",
    "a = 9223372036854775807\nb = -9223372036854775808\nc = 18446744073709551615\n",
    "a = 1.5\nb = -2.25\nc = 1.0\nd = 1.\ne = .5\nf = 1e3\ng = 1.5e-7\nh = 2E+2\ni = -0.0\n",
    "a = 1.7976931348623157e308\nb = 5e-324\n",
    "a = <<EOF\nEOF\n",
    "",
    "\n\n# only a comment\n",
]

# Documents that pyhcl 0.4.4 reads otherwise, and what they read as.
DIFFERENT = [
    ('a = "line\\nbreak\\ttab\\u00e9"\n', {"a": "line\nbreak\ttab\u00e9"}, "escapes are decoded"),
    ("a = <<EOF\nhello\n  world\nEOF\n", {"a": "hello\n  world\n"}, "a heredoc keeps its last line break"),
    ("a = <<-EOT\n    x\n      y\n    EOT\n", {"a": "x\n  y\n"}, "an indented heredoc loses its indentation"),
    ("a {\n  b = 1\n  b = 2\n}\n", {"a": {"b": 2}}, "a later value replaces, at every level"),
    ("a {\n  b { x = 1 }\n  b { y = 2 }\n}\n", {"a": {"b": {"x": 1, "y": 2}}}, "objects merge, at every level"),
]

# Documents that neither reads.
REFUSED = [
    'a = "open\n',
    "a = [1,",
    "a = {",
    "a {\n b = 1\n",
    "= 1",
    "a = ",
    "a = 1 = 2",
    "a = [1 2]",
    'a "x" = 1',
    "a = 1_000",
    "1a = 1",
    'a = "${"',
    'a = "${ "}" }"',
    "a = <<EOF\nx\n",
    "a = 1e",
    "a = 0x",
]


@pytest.mark.parametrize("doc", SAME)
def test_documents_read_as_the_other_parser_reads_them(doc):
    ours = read(doc)
    assert typed(ours) == typed(hcl.loads(doc)), doc
    # Written back, the other parser reads the same settings again.
    code, out, err = codec("write", json.dumps(ours))
    assert code == 0, err
    assert typed(hcl.loads(out)) == typed(ours), out


@pytest.mark.parametrize("doc,want,why", DIFFERENT, ids=[c[2] for c in DIFFERENT])
def test_documents_read_as_the_format_says(doc, want, why):
    assert typed(read(doc)) == typed(want), why


@pytest.mark.parametrize("doc", REFUSED)
def test_documents_that_neither_parser_reads(doc):
    with pytest.raises(ValueError):
        hcl.loads(doc)
    code, out, err = codec("read", doc)
    assert code == 1, out
    assert err.startswith("hcl: line "), err


# Settings our writer writes, which pyhcl reads back as written (pyhcl
# reads no boolean in a list, no list in a list after an object, and no
# "${" left open, which our writer writes as "\u0024{").
WRITTEN = [
    {"api_key": "abc", "port": 8125, "ratio": 0.5, "whole": 100.0, "on": True, "off": False},
    {"logs_config": {"enabled": True, "paths": ["/var/log/a", "/var/log/b"], "inner": {"deeper": {"x": 1}}}},
    {"services": [{"name": "a", "port": 1}, {"name": "b", "tags": ["x"]}, {}], "single": [{"k": "v"}]},
    {"empty_map": {}, "empty_list": [], "nested_empty": {"a": {}}},
    {"mixed": [1, "two", 3.5, {"four": 4}], "nested": ["x", [1, 2]]},
    {"with space": 1, "a.b-c": 2, "": 3, "true": 4, "1st": 5, 'q"uote': 6, "é": 7},
    {"text": 'quotes " and backslashes \\ inside, é ü 😀, ${var.x}, ${f("}")}, ${a"b}, $ $$'},
    {"big": 18446744073709551615, "small": -9223372036854775808, "tiny": 5e-324, "huge": 1.7976931348623157e308,
     "negative_zero": -0.0, "exp": 1e21},
]


@pytest.mark.parametrize("settings", WRITTEN)
def test_written_documents_read_back_in_the_other_parser(settings):
    code, out, err = codec("write", json.dumps(settings))
    assert code == 0, err
    assert typed(hcl.loads(out)) == typed(settings), out
    assert typed(read(out)) == typed(settings), out


def test_agent_reads_its_settings_from_kelvane_hcl(tmp_path):
    conf = tmp_path / "conf"
    conf.mkdir()
    (conf / "kelvane.hcl").write_text(
        "# the only configuration file of the folder\n"
        'hostname = "hcl-e2e-host"\n'
        'api_key  = "0123456789abcdef0123456789abcdef"\n'
        f'log_file = "{tmp_path / "agent.log"}"\n'
        f'run_path = "{tmp_path}"\n'
        'kel_url  = "http://127.0.0.1:9"\n'
        "cloud_provider_metadata = []\n"
        "GUI_port = -1\n"
        "logs_config {\n"
        f'  run_path = "{tmp_path / "logs"}"\n'
        "}\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("KEL_")}
    env["KELVANE_SERVICE_ROOT"] = str(tmp_path / "services")
    p = subprocess.run([str(AGENT), "-c", str(conf), "hostname"], capture_output=True, text=True, timeout=60,
                       env=env)
    assert (p.returncode, p.stdout) == (0, "hcl-e2e-host\n"), p.stderr

    # A fault in the document is reported with its place.
    (conf / "kelvane.hcl").write_text('hostname = "open\n')
    p = subprocess.run([str(AGENT), "-c", str(conf), "hostname"], capture_output=True, text=True, timeout=60,
                       env=env)
    assert p.returncode != 0
    assert "While parsing config: hcl: line 1, column 12: the text is not closed" in p.stderr, p.stderr
