"""The control groups for the suite's programs on a runner whose /sys is
its own (`ip netns exec` mounts a fresh one, without the control group
mounts below it): journald does not start without them ("Failed to acquire
cgroup root path"), dockerd neither ("Unable to find cpu cgroup in
mounts"), and the agent reads its containers' figures there.

    import control_groups
    why = control_groups.ensure()     # None: mounted (here already, or now)
    control_groups.mounted()          # whether a control group file system is mounted

`ensure` (conftest.py calls it once, before any test starts a program)
does nothing where they are mounted. Elsewhere, as root, it moves the test
process into a mount namespace of its own (private: nothing it mounts
reaches the runner's) and mounts there the hierarchies /proc/self/cgroup
names, as the system lays them out under /sys/fs/cgroup; the programs the
tests start inherit that namespace. It returns why not where it cannot.
"""

import ctypes
import os

CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
ROOT = "/sys/fs/cgroup"

_why_not = None


def mounted(mountinfo="/proc/self/mountinfo"):
    """Whether a control group file system (v1 or v2) is mounted."""
    try:
        with open(mountinfo) as f:
            return any(line.split(" - ", 1)[1].split()[0] in ("cgroup", "cgroup2") for line in f if " - " in line)
    except OSError:
        return False


def layout(cgroups):
    """The mounts that show the hierarchies of a /proc/<pid>/cgroup text:
    [(type, options, folder)] in the order to mount them, and {link: target}
    for the controllers that share a hierarchy ("cpu" -> "cpu,cpuacct")."""
    v1, v2 = [], False
    for line in cgroups.splitlines():
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        if parts[0] == "0" and parts[1] == "":
            v2 = True
        elif parts[1]:
            v1.append(parts[1])
    if not v1:
        return ([("cgroup2", "", ROOT)] if v2 else []), {}
    mounts, links = [("tmpfs", "mode=755", ROOT)], {}
    for controllers in v1:
        if controllers.startswith("name="):
            mounts.append(("cgroup", f"none,{controllers}", f"{ROOT}/{controllers[5:]}"))
            continue
        mounts.append(("cgroup", controllers, f"{ROOT}/{controllers}"))
        names = controllers.split(",")
        if len(names) > 1:
            links.update({f"{ROOT}/{n}": controllers for n in names})
    if v2:
        mounts.append(("cgroup2", "", f"{ROOT}/unified"))
    return mounts, links


def _mount_here():
    libc = ctypes.CDLL(None, use_errno=True)

    def check(rc, what):
        if rc != 0:
            e = ctypes.get_errno()
            raise OSError(e, f"{what}: {os.strerror(e)}")

    check(libc.unshare(CLONE_NEWNS), "unshare(CLONE_NEWNS)")
    check(libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "making / private")
    with open("/proc/self/cgroup") as f:
        mounts, links = layout(f.read())
    if not mounts:
        raise OSError("/proc/self/cgroup names no hierarchy")
    for kind, options, folder in mounts:
        os.makedirs(folder, exist_ok=True)
        check(libc.mount(kind.encode(), folder.encode(), kind.encode(), 0, options.encode() or None),
              f"mount -t {kind} -o {options or 'defaults'} {folder}")
    for link, target in links.items():
        os.symlink(target, link)


def ensure():
    """None where the control groups are mounted (here already, or now in
    this process's own mount namespace), else why they are not; the answer
    of the first call is kept."""
    global _why_not
    if mounted():
        return None
    if _why_not is None:
        if os.geteuid() != 0:
            _why_not = "not root: they cannot be mounted for the tests"
        else:
            try:
                _mount_here()
            except OSError as e:
                _why_not = f"they cannot be mounted for the tests ({e})"
    return None if mounted() else _why_not


def missing(what):
    """Why `what` cannot run here ("journald needs the control groups ...")
    or None where the control groups are mounted."""
    if mounted():
        return None
    return (f"{what} needs the control groups, which this runner's /sys has not mounted ({ROOT}): "
            f"{_why_not or 'ensure() was not called'}")
