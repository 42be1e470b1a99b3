#!/usr/bin/env python3
"""The product's system folders (/var/log/kelvane, /var/lib/kelvane,
/etc/kelvane) and the test suite: a test writes only inside its own
folders, so anything the suite creates, changes or removes there fails it,
naming the files.

  product_folders.py isolate -- COMMAND...  (`make test` runs ctest so)
  product_folders.py snapshot STATE         (the suite's first test)
  product_folders.py compare STATE          (its last: exit 1 on a write)

`isolate` runs COMMAND in a mount namespace of its own (as root, where
unshare and overlay mounts work) in which each product folder is empty and
its writes land in a memory folder of the namespace: a folder that exists
is covered by an empty one (a link: the folder it leads to), and one that
does not by an overlay of the folder above it that keeps what is created.
Every process of the suite sees those folders, and no other process does:
what compare finds there is the suite's own writes, whatever another
program on the machine (an installed agent, a second suite) writes to the
real folders meanwhile. The real folders are never touched. At the end of
COMMAND, the programs the suite started that still run (a program a failed
test left behind, a daemon of the suite that left its parent) are listed
and ended: the inner entry is their subreaper, and nothing else of the
namespace is touched. The inner entry (`_isolated`) runs only in the
namespace `isolate` made for it, and only where /proc is of its own PID
namespace (the processes it ends are read there, by its PID); run by hand,
it refuses.

Without that isolation (not root, no namespaces: snapshot and compare run
by ctest alone; `isolate` says why in one line), compare lists the real
folders before and after the suite, and another program writing there shows
up as a change too.

KELVANE_PRODUCT_FOLDERS (folders separated by ":") replaces the three
folders, for this script's own test.
"""

import ctypes
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

FOLDERS = tuple(f for f in os.environ.get("KELVANE_PRODUCT_FOLDERS", "").split(":") if f) or (
    "/var/log/kelvane", "/var/lib/kelvane", "/etc/kelvane")
# Set inside an isolated run: where each folder's writes land (JSON).
ISOLATED = "KELVANE_PRODUCT_FOLDERS_ISOLATED"
# The inner entry's argument: the mount namespace `isolate` ran in.
OUTER = "--outer-namespace"
PR_SET_CHILD_SUBREAPER = 36


def listing(folders=FOLDERS):
    files = {}
    for top in folders:
        if not os.path.lexists(top):
            continue
        files[top] = ["folder"]
        for root, dirs, names in os.walk(top):
            for n in dirs + names:
                p = os.path.join(root, n)
                try:
                    st = os.lstat(p)
                except OSError:
                    continue
                files[p] = ["folder"] if os.path.isdir(p) and not os.path.islink(p) else [st.st_size, st.st_mtime_ns]
    return files


# ---- isolation ---------------------------------------------------------------------------


def run(*args):
    return subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def why_not_isolated():
    """None where a private mount namespace can be made, else why not."""
    if os.geteuid() != 0:
        return "not root"
    if mount_namespace() is None:
        return "this process's mount namespace cannot be read (/proc/self/ns/mnt)"
    if not proc_is_own():
        # The end of what the suite left running reads the processes there.
        return "/proc is not of this PID namespace (/proc/self is not this PID)"
    missing = [c for c in ("unshare", "mount") if not shutil.which(c)]
    if missing:
        return f"no {' or '.join(missing)}"
    r = run("unshare", "--mount", "--propagation", "private", "true")
    if r.returncode != 0:
        return f"unshare refused: {r.stderr.strip() or f'exit {r.returncode}'}"
    return None


def can_isolate():
    return why_not_isolated() is None


def mount_points():
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            points.append(line.split()[4].encode().decode("unicode_escape"))
    return points


class Mounts:
    """The mounts made in the namespace, undone in reverse on a failure."""

    def __init__(self):
        self.made = []

    def mount(self, *args):
        target = args[-1]
        r = run("mount", *args)
        if r.returncode != 0:
            raise OSError(f"mount {' '.join(args)}: {r.stderr.strip()}")
        self.made.append(target)

    def undo(self):
        for target in reversed(self.made):
            run("umount", "-l", target)
        self.made.clear()


def overlay(mounts, scratch, top, index):
    """An overlay over `top` whose writes land in a folder of `scratch`
    (returned); the mounts below `top` are put back over it."""
    upper, work, orig = (os.path.join(scratch, f"{k}{index}") for k in ("upper", "work", "orig"))
    for d in (upper, work, orig):
        os.mkdir(d)
    prefix = top.rstrip("/") + "/"
    below = [p for p in mount_points() if p.startswith(prefix)]
    # The topmost ones only: --rbind brings those below them.
    below = [p for p in below if not any(p != q and p.startswith(q.rstrip("/") + "/") for q in below)]
    if below:
        mounts.mount("--rbind", top, orig)
    mounts.mount("-t", "overlay", "overlay", "-o", f"lowerdir={top},upperdir={upper},workdir={work}", top)
    for p in below:
        if os.path.lexists(p):
            mounts.mount("--rbind", os.path.join(orig, os.path.relpath(p, top)), p)
    return upper


def isolate_folders(scratch):
    """Makes each product folder empty in this (private) namespace: returns
    {folder: where its writes land}."""
    mounts = Mounts()
    try:
        mounts.mount("-t", "tmpfs", "-o", "mode=0700", "tmpfs", scratch)
        layout, uppers = {}, {}
        for i, folder in enumerate(FOLDERS):
            # A folder that is a link is covered where it leads: an overlay
            # of the link's own folder would leave its target writable.
            real = os.path.realpath(folder)
            if os.path.isdir(real):
                writes = os.path.join(scratch, f"folder{i}")
                os.mkdir(writes)
                mounts.mount("--bind", writes, real)
                layout[folder] = {"writes": writes, "existed": True}
                continue
            top = os.path.dirname(real)
            while not os.path.isdir(top):
                top = os.path.dirname(top)
            if top == "/":
                raise OSError(f"no folder above {folder} to cover but the root")
            if top not in uppers:
                uppers[top] = overlay(mounts, scratch, top, i)
            layout[folder] = {"writes": os.path.join(uppers[top], os.path.relpath(real, top)), "existed": False}
        return layout
    except OSError:
        mounts.undo()
        raise


def mount_namespace(pid="self"):
    """The mount namespace of a process ("mnt:[4026531841]"), None where
    it cannot be read (no such process: a parent outside this PID
    namespace is 0)."""
    try:
        return os.readlink(f"/proc/{pid}/ns/mnt")
    except OSError:
        return None


def proc_is_own():
    """Whether /proc is of this process's PID namespace: /proc/self names
    its own PID. Under `unshare --pid --fork` without `--mount-proc` it is
    the outer one, where this PID is another process."""
    try:
        return os.readlink("/proc/self") == str(os.getpid())
    except OSError:
        return False


def outside_reason(own, outer, parent, proc_own):
    """Why the inner entry must not run where it is: None in a mount
    namespace other than the one `isolate` ran in (`outer`, None when not
    given) and its parent's (None when unknown), with a /proc of its own
    PID namespace (`proc_own`: the processes it would end are read there,
    by its own PID), else why."""
    if not proc_own:
        return ("/proc is not of its PID namespace (/proc/self is not its PID): "
                "the inner entry runs only through `isolate`")
    if outer is None:
        return "the inner entry runs only through `isolate`"
    if parent is None:
        return "its parent's mount namespace is unknown: the inner entry runs only through `isolate`"
    if own in (outer, parent):
        return f"not in a mount namespace of its own ({own}): the inner entry runs only through `isolate`"
    return None


def become_subreaper():
    """The orphans of this process's descendants are reparented to it
    rather than to the system's first process: they stay in its tree."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"prctl(PR_SET_CHILD_SUBREAPER): {os.strerror(e)}")


def processes():
    """{pid: (parent pid, state, command line)} of every process seen."""
    table = {}
    for pid in (int(d) for d in os.listdir("/proc") if d.isdigit()):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().rstrip(b"\0").replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue  # ended meanwhile
        table[pid] = (int(fields[1]), fields[0], args)
    return table


def left_running(root, table):
    """The programs below `root` in `table` (processes()) still running,
    zombies aside, as (pid, command line): what the suite started, its
    orphans included once `root` is their subreaper."""
    children = {}
    for pid, (ppid, _, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    left, todo = [], list(children.get(root, []))
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        if table[pid][1] != "Z":
            left.append((pid, table[pid][2]))
    return sorted(left)


def reap():
    """Reaps the ended children (the suite's orphans among them)."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def end_left_running():
    """Lists the programs the suite started that still run at its end and
    ends them (SIGTERM, then SIGKILL after 5 s): they would hold their
    ports and files, and this namespace's folders, for good."""
    me = os.getpid()
    reap()
    left = left_running(me, processes())
    if not left:
        return
    print("programs of the suite still running at its end (ended):", file=sys.stderr)
    for pid, args in left:
        print(f"  pid {pid}: {args}", file=sys.stderr)
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid, _ in left:
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            reap()
            if not left_running(me, processes()):
                break
            time.sleep(0.1)
        reap()
        left = left_running(me, processes())
        if not left:
            return


def isolated(cmd, outer):
    """In the new namespace: the folders made empty, then `cmd`; the
    programs of `cmd` still running at its end are listed and ended.
    Anywhere else it refuses (exit 2): the end of what is left would reach
    programs that are not the suite's."""
    why = outside_reason(mount_namespace(), outer, mount_namespace(os.getppid()), proc_is_own())
    if why:
        print(f"product_folders.py _isolated: {why}", file=sys.stderr)
        return 2
    become_subreaper()
    scratch = tempfile.mkdtemp(prefix="kelvane-product-folders-")
    env = dict(os.environ)
    try:
        env[ISOLATED] = json.dumps(isolate_folders(scratch))
    except OSError as e:
        print(f"product folders not isolated ({e}): the suite compares the real folders", file=sys.stderr)
    try:
        return subprocess.run(cmd, env=env).returncode
    except KeyboardInterrupt:
        return 130
    finally:
        end_left_running()
        run("umount", "-l", scratch)
        os.rmdir(scratch)


def isolate(cmd):
    if not cmd:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    if ISOLATED in os.environ:
        os.execvp(cmd[0], cmd)
    why = why_not_isolated()
    if why:
        print(f"product folders not isolated ({why}): the suite compares the real folders", file=sys.stderr)
        sys.stderr.flush()
        os.execvp(cmd[0], cmd)
    os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable, os.path.abspath(__file__),
                          "_isolated", OUTER, mount_namespace(), "--", *cmd])


# ---- snapshot and compare ------------------------------------------------------------------


def writes_of(layout):
    """What the isolated suite wrote: everything in the folders its writes
    land in (an overlay's removal is a character device 0/0 there)."""
    changes = []
    for folder, where in sorted(layout.items()):
        writes = where["writes"]
        if not os.path.lexists(writes):
            continue
        for path in sorted(listing([writes])):
            shown = folder + path[len(writes):]
            if path == writes:
                # (A folder that existed is covered by `writes` itself, also
                # after another program removed the real one.)
                if not where["existed"]:
                    changes.append(f"created: {shown}")
                continue
            st = os.lstat(path)
            if stat.S_ISCHR(st.st_mode) and st.st_rdev == 0:
                changes.append(f"removed: {shown}")
            else:
                changes.append(f"written: {shown}")
    return changes


def compare(before, after):
    changes = []
    for p in sorted(set(before) | set(after)):
        if p not in before:
            changes.append(f"created: {p}")
        elif p not in after:
            changes.append(f"removed: {p}")
        elif before[p] != after[p] and before[p] != ["folder"]:
            changes.append(f"changed: {p} ({before[p][0]} -> {after[p][0]} bytes)")
    return changes


def main(argv):
    if len(argv) >= 2 and argv[1] in ("isolate", "_isolated"):
        rest, outer = argv[2:], None
        if argv[1] == "_isolated" and len(rest) >= 2 and rest[0] == OUTER:
            outer, rest = rest[1], rest[2:]
        cmd = rest[1:] if rest[:1] == ["--"] else rest
        return isolate(cmd) if argv[1] == "isolate" else isolated(cmd, outer)
    if len(argv) != 3 or argv[1] not in ("snapshot", "compare"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    state = argv[2]
    layout = json.loads(os.environ[ISOLATED]) if ISOLATED in os.environ else None
    if argv[1] == "snapshot":
        with open(state, "w") as f:
            json.dump({"isolated": layout, "files": listing()}, f)
        return 0
    try:
        with open(state) as f:
            before = json.load(f)
    except (OSError, ValueError) as e:
        print(f"no snapshot to compare with ({state}): {e}", file=sys.stderr)
        return 1
    if before.get("isolated") is not None and before["isolated"] == layout:
        changes = writes_of(layout)
    else:
        changes = compare(before.get("files", {}), listing())
    if changes:
        print("tests wrote outside their own folders:", file=sys.stderr)
        for c in changes:
            print("  " + c, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
