"""The check of the OTLP peer's install (scripts/npm_installed.py, run by
scripts/install-deps.sh): an install is judged by what the lock names, so
that one stopped part-way (its folders there, some empty) is finished by
the next run. On a copy of test/otlp's lock with its packages laid out as
`npm ci` leaves them; no network, and the checkout's own node_modules is
never touched."""

import json
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_agent import SOURCE  # noqa: E402

SCRIPT = SOURCE / "scripts" / "npm_installed.py"
OTLP = SOURCE / "test" / "otlp"


def lay_out(prefix):
    """A complete install of test/otlp's lock in `prefix`: the lock and
    each locked package's package.json at its version. Returns the lock's
    packages."""
    prefix.mkdir()
    for name in ("package.json", "package-lock.json"):
        (prefix / name).write_bytes((OTLP / name).read_bytes())
    packages = json.loads((OTLP / "package-lock.json").read_text())["packages"]
    for path, entry in packages.items():
        if path.startswith("node_modules/"):
            (prefix / path).mkdir(parents=True, exist_ok=True)
            (prefix / path / "package.json").write_text(json.dumps({"name": path, "version": entry["version"]}))
    return packages


def check(*args, env=None):
    return subprocess.run([sys.executable, str(SCRIPT), *args], capture_output=True, text=True, timeout=60,
                          env=env)


def test_an_install_is_complete_only_as_its_lock_names_it(tmp_path):
    api = "node_modules/@opentelemetry/api"

    def emptied(p):
        (p / api / "package.json").unlink()  # the folder stays, as a stopped npm ci leaves it

    def other_version(p):
        (p / api / "package.json").write_text(json.dumps({"name": "@opentelemetry/api", "version": "1.0.0"}))

    def removed(p):
        os.rename(p / api, p / "gone")

    def unreadable(p):
        (p / api / "package.json").write_text("{not json")

    def listed(p):
        (p / "package-lock.json").write_text(json.dumps({"packages": []}))

    cases = [
        ("complete", lambda p: None, None),
        ("a lock whose packages are a list", listed, '("packages" is no object)'),
        ("a package folder emptied", emptied, f"{api} (not installed)"),
        ("another version", other_version, f"{api} (1.0.0 installed,"),
        ("a package folder missing", removed, f"{api} (not installed)"),
        ("a package.json that is not JSON", unreadable, f"{api} (not installed)"),
    ]
    for name, spoil, want in cases:
        prefix = tmp_path / name.replace(" ", "-")
        lay_out(prefix)
        spoil(prefix)
        out = check(str(prefix))
        assert out.returncode == (0 if want is None else 1), (name, out.stderr)
        if want is not None:
            assert want in out.stderr, (name, out.stderr)


def test_an_install_stopped_part_way_is_finished_by_the_next_run(tmp_path):
    prefix = tmp_path / "otlp"
    packages = lay_out(prefix)
    stale = [p for p in packages if p.startswith("node_modules/")][:5]
    for p in stale:
        (prefix / p / "package.json").unlink()
    # A stand-in npm that lays the lock out again and records its call.
    calls = tmp_path / "npm-calls"
    npm = tmp_path / "npm"
    npm.write_text(f"""#!{sys.executable}
import json, sys
from pathlib import Path
open({str(calls)!r}, "a").write(" ".join(sys.argv[1:]) + "\\n")
prefix = Path(sys.argv[sys.argv.index("--prefix") + 1])
for path, entry in json.loads((prefix / "package-lock.json").read_text())["packages"].items():
    if path.startswith("node_modules/"):
        (prefix / path).mkdir(parents=True, exist_ok=True)
        (prefix / path / "package.json").write_text(json.dumps({{"version": entry["version"]}}))
""")
    npm.chmod(0o755)
    env = dict(os.environ, NPM=str(npm))
    out = check("--install", str(prefix), env=env)
    assert out.returncode == 0, out.stderr
    assert f"{stale[0]} (not installed)" in out.stderr, out.stderr
    assert calls.read_text().splitlines() == [f"ci --prefix {prefix} --no-audit --no-fund --ignore-scripts"]
    assert check(str(prefix)).returncode == 0
    # Complete now: the next run installs nothing.
    again = check("--install", str(prefix), env=env)
    assert again.returncode == 0, again.stderr
    assert len(calls.read_text().splitlines()) == 1


def test_an_install_that_fails_is_an_error_naming_it(tmp_path):
    prefix = tmp_path / "otlp"
    lay_out(prefix)
    (prefix / "node_modules/@opentelemetry/api/package.json").unlink()
    npm = tmp_path / "npm"
    npm.write_text("#!/bin/sh\nexit 7\n")
    npm.chmod(0o755)
    out = check("--install", str(prefix), env=dict(os.environ, NPM=str(npm)))
    assert out.returncode == 1
    assert f"{prefix}: npm ci failed (exit 7)" in out.stderr, out.stderr
