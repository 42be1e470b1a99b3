"""The control groups for the suite on a runner whose /sys is its own
(test/control_groups.py): the mounts laid out from a process's groups, and
a test process under a fresh /sys that finds them mounted for itself and
its programs, the runner's mounts untouched."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import control_groups  # noqa: E402

ROOT = control_groups.ROOT


@pytest.mark.parametrize("groups, mounts, links", [
    # cgroup v1 with the unified hierarchy beside it (systemd's hybrid).
    ("9:name=systemd:/\n4:memory:/a/b\n1:cpu:/\n0::/\n",
     [("tmpfs", "mode=755", ROOT), ("cgroup", "none,name=systemd", f"{ROOT}/systemd"),
      ("cgroup", "memory", f"{ROOT}/memory"), ("cgroup", "cpu", f"{ROOT}/cpu"),
      ("cgroup2", "", f"{ROOT}/unified")], {}),
    # Controllers that share a hierarchy: one mount, a link for each.
    ("3:cpu,cpuacct:/\n2:net_cls,net_prio:/\n",
     [("tmpfs", "mode=755", ROOT), ("cgroup", "cpu,cpuacct", f"{ROOT}/cpu,cpuacct"),
      ("cgroup", "net_cls,net_prio", f"{ROOT}/net_cls,net_prio")],
     {f"{ROOT}/cpu": "cpu,cpuacct", f"{ROOT}/cpuacct": "cpu,cpuacct", f"{ROOT}/net_cls": "net_cls,net_prio",
      f"{ROOT}/net_prio": "net_cls,net_prio"}),
    # cgroup v2 alone.
    ("0::/system.slice/x.service\n", [("cgroup2", "", ROOT)], {}),
    # Nothing named (a kernel without control groups), and lines cut short.
    ("", [], {}),
    ("garbage\n1:cpu\n", [], {}),
])
def test_the_mounts_show_the_hierarchies_the_process_is_in(groups, mounts, links):
    assert control_groups.layout(groups) == (mounts, links)


# Under a fresh /sys, as `ip netns exec` mounts it (in a network namespace
# and a mount namespace of the test's own): the check finds no control groups, ensure() mounts them
# for the process, whose children see them too.
UNDER_FRESH_SYS = """
import os, subprocess, sys
sys.path.insert(0, sys.argv[1])
import control_groups
assert not control_groups.mounted(), "the fresh /sys shows control groups"
assert control_groups.missing("x").startswith("x needs the control groups")
assert control_groups.ensure() is None, control_groups.missing("x")
with open("/proc/self/cgroup") as f:
    first = f.read().splitlines()[0].split(":")
folder = first[1][5:] if first[1].startswith("name=") else first[1]
where = os.path.join(control_groups.ROOT, folder or "")
child = subprocess.run(["sh", "-c", f"test -e {where}/cgroup.procs && grep -qE ' - cgroup2? ' /proc/self/mountinfo"])
assert child.returncode == 0, where
"""


def test_a_process_under_a_fresh_sys_finds_the_control_groups_mounted_for_it():
    if not control_groups.mounted():
        pytest.skip("this runner's /sys has no control groups to compare with")
    if not shutil.which("unshare") or subprocess.run(["unshare", "--mount", "--net", "true"]).returncode != 0:
        pytest.skip("mount and network namespaces of the test's own need root and unshare")
    before = Path("/proc/self/mountinfo").read_text().count(" - cgroup")
    out = subprocess.run(["unshare", "--mount", "--net", "--propagation", "private", "sh", "-c",
                          'umount -l /sys && mount -t sysfs sysfs /sys && exec "$0" -c "$1" "$2"', sys.executable,
                          UNDER_FRESH_SYS,
                          str(Path(__file__).resolve().parent)], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert Path("/proc/self/mountinfo").read_text().count(" - cgroup") == before
