"""The suite's product-folders check (scripts/product_folders.py) on folders
of the test's own that stand for the product's: an isolated suite is
blamed for its own writes only, never for another program's writing the
real folders beside it; without isolation, the before-and-after compare
still sees every change."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_agent import SOURCE, poll  # noqa: E402

SCRIPT = SOURCE / "scripts" / "product_folders.py"
sys.path.insert(0, str(SCRIPT.parent))
import product_folders  # noqa: E402

# The suite's own side, in a shell: the snapshot, a write of the case's
# choosing, then a wait for the other program's writes before the compare.
SUITE = """set -e
python3 "$SCRIPT" snapshot "$STATE"
eval "$SUITE_WRITES"
touch "$READY"
while [ ! -e "$GO" ]; do sleep 0.02; done
python3 "$SCRIPT" compare "$STATE"
"""


@pytest.fixture
def folders(tmp_path):
    """Stand-ins of the three folders: the log folder's parent exists but
    not the folder (as on a machine with no agent), the others exist with
    a file each."""
    root = tmp_path / "system"
    log, lib, etc = root / "var-log" / "kelvane", root / "var-lib" / "kelvane", root / "etc" / "kelvane"
    log.parent.mkdir(parents=True)
    for d in (lib, etc):
        d.mkdir(parents=True)
        (d / "kept").write_text("before the suite")
    return log, lib, etc


def run_suite(tmp_path, folders, suite_writes, other_writes, isolated):
    """Runs the suite's side (isolated or not) while another program
    writes `other_writes` beside it; returns the compare's result."""
    env = {k: v for k, v in os.environ.items() if k != product_folders.ISOLATED}
    env.update(KELVANE_PRODUCT_FOLDERS=":".join(map(str, folders)), SCRIPT=str(SCRIPT),
               STATE=str(tmp_path / "state.json"), READY=str(tmp_path / "ready"), GO=str(tmp_path / "go"),
               SUITE_WRITES=suite_writes)
    cmd = ["sh", "-c", SUITE]
    if isolated:
        cmd = [sys.executable, str(SCRIPT), "isolate", "--", *cmd]
    proc = subprocess.Popen(cmd, env=env, stderr=subprocess.PIPE, text=True)
    try:
        poll(lambda: (tmp_path / "ready").exists() or proc.poll() is not None, 30, "the suite's snapshot")
        for path, text in other_writes:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        (tmp_path / "go").touch()
        _, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    return proc.returncode, err


def test_another_programs_writes_beside_an_isolated_suite_pass(tmp_path, folders):
    if not product_folders.can_isolate():
        pytest.skip("mount namespaces need root and unshare")
    log, lib, etc = folders
    others = [(log / "taskwatch.log", "another taskwatch"), (etc / "kelvane.yaml", "api_key: x"),
              (lib / "kept", "changed by another agent")]
    rc, err = run_suite(tmp_path, folders, "", others, isolated=True)
    assert rc == 0, err
    assert (log / "taskwatch.log").read_text() == "another taskwatch"


def test_an_isolated_suite_is_blamed_for_its_own_writes_which_never_reach_the_folders(tmp_path, folders):
    if not product_folders.can_isolate():
        pytest.skip("mount namespaces need root and unshare")
    log, lib, etc = folders
    writes = (f'mkdir -p "{log}" && echo x > "{log}/process.log" && echo y > "{etc}/new.yaml"'
              f' && test ! -e "{lib}/kept"')
    rc, err = run_suite(tmp_path, folders, writes, [(log / "taskwatch.log", "another taskwatch")], isolated=True)
    assert rc == 1, err
    blamed = sorted(line.strip() for line in err.splitlines()[1:])
    assert blamed == [f"created: {log}", f"written: {etc}/new.yaml", f"written: {log}/process.log"], err
    # The suite saw empty folders; the real ones hold what they held.
    assert sorted(p.name for p in log.iterdir()) == ["taskwatch.log"]
    assert sorted(p.name for p in etc.iterdir()) == ["kept"]


def test_without_isolation_every_change_is_seen(tmp_path, folders):
    log, lib, etc = folders
    rc, err = run_suite(tmp_path, folders, "", [(log / "taskwatch.log", "another taskwatch")], isolated=False)
    assert rc == 1, err
    assert f"created: {log}/taskwatch.log" in err


def test_an_isolated_suite_lists_and_ends_the_programs_it_left_running(tmp_path):
    if not product_folders.can_isolate():
        pytest.skip("mount namespaces need root and unshare")
    env = {k: v for k, v in os.environ.items() if k != product_folders.ISOLATED}
    pid_file = tmp_path / "left.pid"
    # A program that ignores SIGTERM, left behind by the suite's command
    # once it runs (its pid written, its exec done).
    suite = f"sh -c \"trap '' TERM; echo \\$\\$ > {pid_file}; exec sleep 300\" & until [ -s {pid_file} ] && grep -qx sleep /proc/$(cat {pid_file})/comm; do sleep 0.01; done; exit 3"
    proc = subprocess.run([sys.executable, str(SCRIPT), "isolate", "--", "sh", "-c", suite], env=env,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 3, proc.stderr
    left = int(pid_file.read_text())
    assert "programs of the suite still running at its end (ended):" in proc.stderr, proc.stderr
    assert f"pid {left}: sleep 300" in proc.stderr, proc.stderr
    assert not Path(f"/proc/{left}").exists() or "Z" in Path(f"/proc/{left}/stat").read_text().rsplit(")", 1)[1][:3]


def test_an_isolated_suite_writing_through_a_linked_folder_never_reaches_where_it_leads(tmp_path, folders):
    if not product_folders.can_isolate():
        pytest.skip("mount namespaces need root and unshare")
    log, lib, etc = folders
    target = etc.parent / "elsewhere"
    etc.rename(target)
    etc.symlink_to(target)
    rc, err = run_suite(tmp_path, folders, f'echo y > "{etc}/new.yaml" && test ! -e "{etc}/kept"', [], isolated=True)
    assert rc == 1, err
    assert [line.strip() for line in err.splitlines()[1:]] == [f"written: {etc}/new.yaml"], err
    assert sorted(p.name for p in target.iterdir()) == ["kept"]


def test_a_suite_that_cannot_be_isolated_runs_on_the_real_folders_and_says_so(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != product_folders.ISOLATED}
    env["PATH"] = str(tmp_path)  # neither unshare nor mount
    out = subprocess.run([sys.executable, str(SCRIPT), "isolate", "--", "/bin/echo", "ran"], env=env,
                         capture_output=True, text=True, timeout=30)
    assert (out.returncode, out.stdout) == (0, "ran\n"), out.stderr
    lines = out.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("product folders not isolated ("), out.stderr
    assert lines[0].endswith("): the suite compares the real folders"), out.stderr
