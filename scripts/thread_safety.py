#!/usr/bin/python3
"""clang's thread-safety analysis over a built tree, syntax only.

    scripts/thread_safety.py BUILD_DIR            every unit that can hold a finding
    scripts/thread_safety.py --self-test          the analysis flags the fixture's fault

Which code is analysed. A finding is reported where a function touches an
annotated declaration: a member GUARDED_BY a lock, a function that REQUIRES,
ACQUIREs or RELEASEs one, a lock itself; a class template's functions are
analysed where it is instantiated. So a source file can hold one only when it
holds annotations itself or names such a declaration, or a class template,
of a header it depends on (the names are read from the annotated headers).
Every annotated header is analysed at least once, in the first unit that
includes it, for its inline functions. The other files of a unity unit are
left out of its analysis (a unit of the selected files is written to a
temporary folder), and a unit with none is skipped.

How it is cheap. Units are analysed with a clang precompiled header of the
same headers the build's own precompiled header holds, made once per set of
flags that matters to it (defines, optimisation, position independence); a
unit that the header does not fit is analysed again without it, and only a
thread-safety diagnostic counts as a finding.

Environment: CLANGXX (clang++-19), JOBS (nproc).
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

CLANGXX = os.environ.get("CLANGXX", "clang++-19")
JOBS = int(os.environ.get("JOBS") or os.cpu_count() or 2)
SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
ANNOTATIONS = "pkg/util/thread_annotations.h"

# What makes a file hold annotations: the macros, and the annotated lock types.
HOLDS = re.compile(
    r"\b(GUARDED_BY|PT_GUARDED_BY|REQUIRES|REQUIRES_SHARED|ACQUIRE|ACQUIRE_SHARED|RELEASE|RELEASE_SHARED|"
    r"RELEASE_GENERIC|TRY_ACQUIRE|ASSERT_CAPABILITY|EXCLUDES|ACQUIRED_BEFORE|ACQUIRED_AFTER|LOCK_RETURNED|"
    r"CAPABILITY|SCOPED_CAPABILITY|NO_THREAD_SAFETY_ANALYSIS|Mutex|SharedMutex|WriterFirstSharedMutex|"
    r"MutexLock|WriterLock|ReaderLock|CondVar)\b")
# The declarations a caller can get wrong without holding annotations itself:
# the member before GUARDED_BY, the function before REQUIRES/ACQUIRE/RELEASE.
GUARDED = re.compile(r"(\w+)\s*(?:\[[^\]]*\]\s*)?(?:PT_)?GUARDED_BY\s*\(")
FUNCTION = re.compile(
    r"(~?\w+)\s*\(([^;{}()]|\([^;{}()]*\))*\)\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?(?:final\s*)?"
    r"(?:REQUIRES|REQUIRES_SHARED|ACQUIRE|ACQUIRE_SHARED|RELEASE|RELEASE_SHARED|RELEASE_GENERIC|TRY_ACQUIRE|"
    r"ASSERT_CAPABILITY)\s*\(")
TEMPLATE = re.compile(r"template\s*<[^;{]*?>\s*(?:class|struct)\s+(?:\w+\s*\([^)]*\)\s*)?(\w+)\s*(?:final\s*)?[:{]")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
TOKEN = re.compile(r"~?\b[A-Za-z_]\w*")
ANALYSIS = ["-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Wthread-safety-beta",
            "-Werror=thread-safety", "-Werror=thread-safety-beta"]
# Boost 1.74's Asio only knows clang's old experimental coroutines: tell it
# the standard ones are there, as it sees them under g++.
DEFINES = ["-DBOOST_ASIO_HAS_CO_AWAIT=1", "-DBOOST_ASIO_HAS_STD_COROUTINE=1"]
FINDING = re.compile(r"\[-W[^\]]*thread-safety")


class Files:
    """Project files read once: what each holds, names and includes."""

    def __init__(self, roots):
        self.roots = roots
        self.text = {}
        self.closures = {}

    def read(self, path):
        if path not in self.text:
            try:
                with open(path, errors="replace") as f:
                    self.text[path] = f.read()
            except OSError:
                self.text[path] = ""
        return self.text[path]

    def holds(self, path):
        return HOLDS.search(self.read(path)) is not None

    def names(self, path):
        text = self.read(path)
        if not self.holds(path):
            return set()
        names = set(GUARDED.findall(text))
        names.update(m.group(1) for m in FUNCTION.finditer(text))
        names.update(TEMPLATE.findall(text))
        return names

    def resolve(self, name, beside):
        for root in [os.path.dirname(beside)] + self.roots:
            p = os.path.normpath(os.path.join(root, name))
            if os.path.isfile(p):
                return p
        return None

    def closure(self, path):
        """The project headers `path` includes, directly or through others."""
        if path not in self.closures:
            self.closures[path] = set()  # a cycle ends here
            out = set()
            for h in self.direct(path):
                out.add(h)
                out |= self.closure(h)
            self.closures[path] = out
        return self.closures[path]

    def direct(self, path):
        out = []
        for name in INCLUDE.findall(self.read(path)):
            p = self.resolve(name, path)
            if p:
                out.append(p)
        return out


def needs_analysis(files, source, headers):
    """Whether `source`, which includes `headers`, can hold a finding (see the
    module's comment)."""
    if files.holds(source):
        return True
    names = set()
    for h in headers:
        names |= files.names(h)
    if not names:
        return False
    return not names.isdisjoint(TOKEN.findall(files.read(source)))


def ninja_deps(build):
    out = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True, check=True).stdout
    deps, current = {}, None
    for line in out.splitlines():
        if line and not line.startswith(" "):
            current = line.split(":")[0]
            deps[current] = []
        elif current and line.strip():
            deps[current].append(line.strip())
    return deps


def clang_flags(args):
    """The compile command's flags for clang, the output, and the build's precompiled header."""
    flags, pch, skip = [], None, None
    for a in args[1:]:
        if skip:
            if skip == "-include":
                pch = a
            skip = None
            continue
        if a in ("-o", "-include", "-c"):  # the output, g++'s precompiled header, the source
            skip = a
            continue
        if a == "-Winvalid-pch" or a.startswith("-W"):
            continue
        flags.append(a)
    return flags, pch


def pch_key(flags, pch):
    """What a clang precompiled header must share with a unit to serve it."""
    keep = [f for f in flags if f.startswith(("-D", "-U", "-O", "-std", "-f")) and not f.startswith(
        ("-ffile-prefix-map", "-fmacro-prefix-map", "-ffunction-sections"))]
    return (pch, tuple(keep))


def run(cmd, cwd):
    """Runs `cmd`; its exit code, output and CPU seconds."""
    with tempfile.TemporaryFile("w+") as out:
        p = subprocess.Popen(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, text=True)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        return p.returncode, out.read(), usage.ru_utime + usage.ru_stime


def analyse(units, work):
    """Analyses (cwd, flags, pch key, file) units; returns the failures' texts."""
    groups = {}
    for u in units:
        groups.setdefault(u[2], []).append(u)
    pchs = {}

    def make_pch(key, flags, cwd):
        header, _ = key
        out = os.path.join(work, "pch-%s.pch" % hashlib.sha1(repr(key).encode()).hexdigest()[:12])
        code, _, cpu = run([CLANGXX] + flags + DEFINES + ["-Wno-everything", "-x", "c++-header", header, "-o", out],
                           cwd)
        return key, (out if code == 0 else None), cpu

    stats = {"pch": 0, "pch_cpu": 0.0, "cpu": 0.0, "retried": 0, "slowest": []}
    with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
        todo = [pool.submit(make_pch, k, g[0][1], g[0][0]) for k, g in groups.items() if k[0] and len(g) >= 3]
        for f in concurrent.futures.as_completed(todo):
            key, path, cpu = f.result()
            pchs[key] = path
            stats["pch"] += path is not None
            stats["pch_cpu"] += cpu

    def one(u):
        cwd, flags, key, file = u
        base = [CLANGXX] + flags + DEFINES + ANALYSIS
        pch, spent = pchs.get(key), 0.0
        if pch:
            code, text, spent = run(base + ["-include-pch", pch, file], cwd)
            if code == 0 or FINDING.search(text):
                return file, code, text, spent, False
        code, text, cpu = run(base + [file], cwd)
        return file, code, text, spent + cpu, pch is not None

    failures = []
    with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
        for file, code, text, cpu, retried in pool.map(one, units):
            stats["cpu"] += cpu
            stats["retried"] += retried
            stats["slowest"].append((cpu, file))
            if code != 0:
                failures.append("%s:\n%s" % (file, text))
    stats["slowest"] = sorted(stats["slowest"], reverse=True)[:8]
    return failures, stats


def tree(build):
    build = os.path.abspath(build)
    deps = ninja_deps(build)
    files = Files([SOURCE, build])
    with tempfile.TemporaryDirectory(prefix="kelvane-thread-safety.") as work:
        return analyse_tree(build, deps, files, work)


def analyse_tree(build, deps, files, work):
    """The analysis of `build`'s units, with its precompiled headers and
    partial units in `work`."""
    units, total, chosen = [], 0, 0
    covered = set()  # the annotated headers that some chosen file includes
    for e in json.load(open(os.path.join(build, "compile_commands.json"))):
        args = shlex.split(e["command"])
        out = args[args.index("-o") + 1]
        unit_deps = deps.get(out, [])
        if not any(d.endswith(ANNOTATIONS) for d in unit_deps):
            continue
        unit = e["file"]
        members = [os.path.normpath(p) for p in INCLUDE.findall(files.read(unit))] if "/Unity/" in unit else [unit]
        total += len(members)
        picked = [m for m in members if needs_analysis(files, m, files.closure(m))]
        # Annotated headers that no chosen file has included yet: analysed
        # once, through the first file that includes them.
        for m in members:
            if m not in picked and any(files.holds(h) and h not in covered for h in files.closure(m)):
                picked.append(m)
            if m in picked:
                covered.update(files.closure(m))
        picked.sort(key=members.index)
        chosen += len(picked)
        if not picked:
            continue
        if picked != members:
            body = "".join('#include "%s"\n' % m for m in picked)
            unit = os.path.join(work, hashlib.sha1(unit.encode()).hexdigest()[:16] + ".cxx")
            with open(unit, "w") as f:
                f.write(body)
        flags, pch = clang_flags(args)
        units.append((e["directory"], flags, pch_key(flags, pch), unit))
    if not units:
        print("no unit uses the lock annotations (is %s built?)" % build, file=sys.stderr)
        return 1
    print("thread-safety analysis with %s: %d units, %d of their %d source files" % (CLANGXX, len(units), chosen, total),
          flush=True)
    failures, stats = analyse(units, work)
    print("CPU: %.0f s in %d precompiled headers, %.0f s in the units (%d analysed again without one); slowest:" %
          (stats["pch_cpu"], stats["pch"], stats["cpu"], stats["retried"]))
    for cpu, file in stats["slowest"]:
        members = INCLUDE.findall(files.read(file)) if file.endswith(".cxx") else [file]
        print("  %5.1f s  %s" % (cpu, " ".join(os.path.relpath(m, SOURCE) for m in members)))
    for f in failures:
        print(f, file=sys.stderr)
    if failures:
        print("%d units with findings or errors" % len(failures), file=sys.stderr)
        return 1
    print("no findings")
    return 0


def self_test():
    """The fixture's caller touches a guarded member through a header it
    does not include directly and holds no annotation itself: it must be
    chosen, and the analysis must flag it; its correct twin must pass."""
    fixture = os.path.join(SOURCE, "scripts", "testdata", "thread_safety")
    files = Files([SOURCE])
    results = {}
    for name in ("unlocked_caller.cpp", "locked_caller.cpp", "unrelated.cpp"):
        path = os.path.join(fixture, name)
        chosen = needs_analysis(files, path, files.closure(path))
        code, text, _ = run([CLANGXX, "-std=c++23", "-I" + SOURCE] + ANALYSIS + [path], SOURCE)
        results[name] = (chosen, code != 0 and FINDING.search(text) is not None)
    want = {"unlocked_caller.cpp": (True, True), "locked_caller.cpp": (True, False),
            "unrelated.cpp": (False, False)}
    if results != want:
        print("self-test: (chosen, flagged) %s, want %s" % (results, want), file=sys.stderr)
        return 1
    print("self-test: the unlocked access is chosen and flagged, the others are not")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 2 and sys.argv[1] == "--self-test":
        sys.exit(self_test())
    sys.exit(tree(sys.argv[1] if len(sys.argv) > 1 else "build"))
