"""The suite's product-folders check (scripts/product_folders.py) on folders
of the test's own that stand for the product's: an isolated suite is
blamed for its own writes only, never for another program's writing the
real folders beside it; without isolation, the before-and-after compare
still sees every change."""

import os
import shutil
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


def test_the_inner_entry_runs_only_in_the_namespace_isolate_makes():
    outer, own = "mnt:[4026531841]", "mnt:[4026532000]"
    cases = [
        # (own, given by isolate, the parent's, /proc its own, refused)
        (own, outer, outer, True, False),  # as isolate runs it
        (outer, None, outer, True, True),  # by hand, as the usage line allowed
        (outer, outer, outer, True, True),  # the argument copied by hand
        (own, "mnt:[1]", own, True, True),  # in a namespace shared with its parent
        (own, None, outer, True, True),  # a namespace of its own but no argument
        (own, outer, None, True, True),  # a parent outside its PID namespace
        # `unshare --mount --pid --fork` without --mount-proc, below a shell:
        # the outer /proc, where its PID and its parent's are other processes
        # whose descendants it would end.
        (own, outer, outer, False, True),
    ]
    for own_ns, given, parent, proc_own, refused in cases:
        why = product_folders.outside_reason(own_ns, given, parent, proc_own)
        assert (why is not None) == refused, (own_ns, given, parent, proc_own, why)
    assert product_folders.proc_is_own()  # the test's own /proc


def test_the_inner_entry_run_by_hand_refuses_and_runs_nothing(tmp_path):
    if not product_folders.can_isolate():
        pytest.skip("mount namespaces need root and unshare")
    env = {k: v for k, v in os.environ.items() if k != product_folders.ISOLATED}
    marker = tmp_path / "ran"
    own = product_folders.mount_namespace()
    # In a PID namespace of the test's own (its /proc shows only it), so
    # that an inner entry that did not refuse could end nothing else.
    for extra in ([], [product_folders.OUTER, own], [product_folders.OUTER, "mnt:[1]"]):
        out = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", sys.executable, str(SCRIPT), "_isolated",
                              *extra, "--", "touch", str(marker)], env=env, capture_output=True, text=True, timeout=60)
        assert out.returncode == 2, (extra, out.stderr)
        assert "the inner entry runs only through `isolate`" in out.stderr, (extra, out.stderr)
        assert not marker.exists(), extra


def test_the_suites_own_programs_are_those_below_the_inner_entry():
    table = {
        1: (0, "S", "init"),
        50: (1, "S", "product_folders.py _isolated"),
        51: (50, "S", "ctest"),
        52: (50, "Z", ""),  # ended, not reaped yet
        53: (51, "S", "agent run"),
        60: (50, "S", "sleep 300"),  # a daemon whose parent ended: reparented to its subreaper
        70: (1, "S", "sshd"),  # another program of the machine
        71: (70, "S", "bash"),
    }
    assert product_folders.left_running(50, table) == [(51, "ctest"), (53, "agent run"), (60, "sleep 300")]
    assert product_folders.left_running(60, table) == []


def test_an_isolated_suite_ends_its_orphans_and_nothing_else_of_its_namespace(tmp_path):
    if not product_folders.can_isolate() or not shutil.which("nsenter"):
        pytest.skip("mount namespaces need root, unshare and nsenter")
    env = {k: v for k, v in os.environ.items() if k != product_folders.ISOLATED}
    inner, daemon, go = tmp_path / "inner.pid", tmp_path / "daemon.pid", tmp_path / "go"
    # The suite's command: a daemon that leaves its parent, then the wait
    # for the test's go before the end.
    suite = (f"echo $PPID > {inner}.tmp && mv {inner}.tmp {inner}; (setsid sleep 301 & echo $! > {daemon}); "
             f"while [ ! -e {go} ]; do sleep 0.02; done; exit 0")
    proc = subprocess.Popen([sys.executable, str(SCRIPT), "isolate", "--", "sh", "-c", suite], env=env,
                            stderr=subprocess.PIPE, text=True)
    outsider = None
    try:
        poll(lambda: inner.exists() and daemon.exists() and daemon.read_text().strip() or proc.poll() is not None,
             30, "the suite's start")
        assert proc.poll() is None, proc.stderr.read()
        inner_pid = int(inner.read_text())
        ns = product_folders.mount_namespace(inner_pid)
        # A program of the same namespace that the suite did not start.
        outsider = subprocess.Popen(["nsenter", "-t", str(inner_pid), "-m", "sleep", "302"])
        poll(lambda: product_folders.mount_namespace(outsider.pid) == ns, 30, "the outsider in the namespace")
        go.touch()
        _, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, err
        left = int(daemon.read_text())
        assert "programs of the suite still running at its end (ended):" in err, err
        assert f"pid {left}: sleep 301" in err, err
        assert "sleep 302" not in err, err
        assert not Path(f"/proc/{left}").exists() or "Z" in Path(f"/proc/{left}/stat").read_text().rsplit(")", 1)[1][:3]
        assert outsider.poll() is None, "the suite's end ended a program it did not start"
    finally:
        proc.kill()
        if outsider is not None:
            outsider.kill()
            outsider.wait()


@pytest.mark.parametrize("namespace, proc_own, why", [
    # `isolate` hands its own namespace to the inner entry: unread, it must
    # not try (it would fail on the missing argument) but say why.
    (None, True, "mount namespace cannot be read"),
    # The inner entry would refuse to run there (the outer /proc).
    ("mnt:[4026531841]", False, "/proc is not of this PID namespace"),
])
def test_why_the_suite_is_not_isolated(monkeypatch, namespace, proc_own, why):
    monkeypatch.setattr(product_folders.os, "geteuid", lambda: 0)
    monkeypatch.setattr(product_folders, "mount_namespace", lambda pid="self": namespace)
    monkeypatch.setattr(product_folders, "proc_is_own", lambda: proc_own)
    assert why in product_folders.why_not_isolated()
