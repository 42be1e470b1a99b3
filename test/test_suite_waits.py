"""The suite's time factor on subprocess's waits (conftest.py): a program's
time limit is multiplied by KELVANE_TIME_FACTOR once, communicate's last
wait for the program's exit included."""

import subprocess
import sys
from pathlib import Path

# A program that closes its output at once and exits 5 s later, given a
# 0.5 s limit under a factor of 4: the limit ends at 2 s; a limit scaled
# twice over its last wait (about 8 s) would see it exit.
CHILD = """
import subprocess, sys
sys.path.insert(0, sys.argv[1])
import conftest  # noqa: F401  (scales subprocess's waits)
p = subprocess.Popen(["sh", "-c", "exec >&-; exec sleep 5"], stdout=subprocess.PIPE)
try:
    p.communicate(timeout=0.5)
    print("exited within the limit")
except subprocess.TimeoutExpired:
    print("timed out")
finally:
    p.kill()
    p.wait()
"""


def test_communicate_scales_its_limit_once():
    out = subprocess.run([sys.executable, "-c", CHILD, str(Path(__file__).resolve().parent)],
                         env={"KELVANE_TIME_FACTOR": "4", "PATH": "/usr/bin:/bin"}, capture_output=True, text=True,
                         timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "timed out", out.stdout
