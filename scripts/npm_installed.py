#!/usr/bin/env python3
"""Whether the packages a folder's package-lock.json names are installed in
its node_modules, each at its locked version: a folder that merely exists
is no install (an `npm ci` stopped part-way leaves some empty).

  npm_installed.py PREFIX             exit 0 when complete, else 1 naming what is missing
  npm_installed.py --install PREFIX   `npm ci` in PREFIX unless complete, then the check again

NPM (default "npm") is the command `--install` runs. Reads only the lock
and each package's package.json: quick when complete, and no network.
"""

import json
import os
import subprocess
import sys

# The lock's own packages past this many are not looked at one by one: a
# lock is the project's, but its size bounds the work all the same.
MAX_PACKAGES = 20000


def missing(prefix):
    """What of the lock is not installed, as "name (why)" lines; a lock
    that cannot be read is one such line."""
    lock_path = os.path.join(prefix, "package-lock.json")
    try:
        with open(lock_path) as f:
            lock = json.load(f)
        packages = lock["packages"]
    except (OSError, ValueError, KeyError, TypeError) as e:
        return [f"{lock_path} ({e})"]
    if not isinstance(packages, dict):
        return [f"{lock_path} (\"packages\" is no object)"]
    if len(packages) > MAX_PACKAGES:
        print(f"{lock_path}: {len(packages)} packages, the first {MAX_PACKAGES} checked", file=sys.stderr)
    out = []
    for path, entry in list(packages.items())[:MAX_PACKAGES]:
        if not path.startswith("node_modules/") or not isinstance(entry, dict):
            continue  # the project itself
        folder = os.path.join(prefix, path)
        if entry.get("link"):
            if not os.path.exists(folder):
                out.append(f"{path} (no link)")
            continue
        try:
            with open(os.path.join(folder, "package.json")) as f:
                version = json.load(f).get("version")
        except (OSError, ValueError, AttributeError):
            # An optional package (another platform's) may be left out.
            if not entry.get("optional"):
                out.append(f"{path} (not installed)")
            continue
        if version != entry.get("version"):
            out.append(f"{path} ({version} installed, {entry.get('version')} locked)")
    return out


def main(argv):
    install = len(argv) == 3 and argv[1] == "--install"
    if len(argv) != 2 + install or argv[-1].startswith("-"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    prefix = argv[-1]
    gaps = missing(prefix)
    if gaps and install:
        print(f"{prefix}: the install is incomplete ({gaps[0]}); installing", file=sys.stderr)
        npm = os.environ.get("NPM", "npm")
        rc = subprocess.run([npm, "ci", "--prefix", prefix, "--no-audit", "--no-fund", "--ignore-scripts"]).returncode
        if rc != 0:
            print(f"{prefix}: npm ci failed (exit {rc})", file=sys.stderr)
            return 1
        gaps = missing(prefix)
    if gaps:
        print(f"{prefix}: not installed as its lock names: {len(gaps)} packages, first {', '.join(gaps[:3])}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
