#!/usr/bin/env python3
"""The product's system folders (/var/log/kelvane, /var/lib/kelvane,
/etc/kelvane) before and after the test suite: a test writes only inside
its own folders, so anything created, changed or removed there between the
two runs fails the suite, naming the files.

  product_folders.py snapshot STATE      (the suite's first test)
  product_folders.py compare STATE       (its last: exit 1 on a change)

Another program writing there while the suite runs (an installed agent, a
second suite on the same machine) shows up as a change too.
"""

import json
import os
import sys

FOLDERS = ("/var/log/kelvane", "/var/lib/kelvane", "/etc/kelvane")


def listing():
    files = {}
    for top in FOLDERS:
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


def main(argv):
    if len(argv) != 3 or argv[1] not in ("snapshot", "compare"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    state = argv[2]
    if argv[1] == "snapshot":
        with open(state, "w") as f:
            json.dump(listing(), f)
        return 0
    try:
        with open(state) as f:
            before = json.load(f)
    except (OSError, ValueError) as e:
        print(f"no snapshot to compare with ({state}): {e}", file=sys.stderr)
        return 1
    after = listing()
    changes = []
    for p in sorted(set(before) | set(after)):
        if p not in before:
            changes.append(f"created: {p}")
        elif p not in after:
            changes.append(f"removed: {p}")
        elif before[p] != after[p] and before[p] != ["folder"]:
            changes.append(f"changed: {p} ({before[p][0]} -> {after[p][0]} bytes)")
    if changes:
        print("tests wrote outside their own folders:", file=sys.stderr)
        for c in changes:
            print("  " + c, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
