"""Shared by every end-to-end test file: the product's folders of the
programs a test file starts (default log files, configuration and run
folders) are its own, under pytest's temporary folder, rather than
/var/log/kelvane, /var/lib/kelvane and /etc/kelvane.

The programs find those folders in the registry (KELVANE_REGISTRY_ROOT)
under the product's key, as an installer records them; a test that sets
its own registry root keeps it.

In a build whose programs run slower (a sanitizer build sets
KELVANE_TIME_FACTOR, cmake/Kelvane.cmake), the time limits of the waits on
programs (subprocess's run, communicate and wait) are multiplied by that
factor, as tools/receiver_client.py's poll() multiplies its own (the
factor is read there, for every file of the suite).
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from receiver_client import TIME_FACTOR  # noqa: E402


def _scale_subprocess_waits(factor):
    wait, communicate = subprocess.Popen.wait, subprocess.Popen.communicate

    def scaled(timeout):
        return None if timeout is None else timeout * factor

    def scaled_wait(self, timeout=None):
        # communicate's own last wait is for what remains of its limit,
        # already scaled.
        return wait(self, timeout if getattr(self, "_kelvane_communicating", False) else scaled(timeout))

    def scaled_communicate(self, input=None, timeout=None):
        self._kelvane_communicating = True
        try:
            return communicate(self, input, scaled(timeout))
        finally:
            self._kelvane_communicating = False

    # subprocess.run waits through communicate.
    subprocess.Popen.wait = scaled_wait
    subprocess.Popen.communicate = scaled_communicate


if TIME_FACTOR != 1:
    _scale_subprocess_waits(TIME_FACTOR)


@pytest.fixture(scope="session", autouse=True)
def product_folders(tmp_path_factory):
    root = tmp_path_factory.mktemp("product")
    key = root / "registry" / "hkey_local_machine" / "software" / "kelvane" / "kelvane agent"
    key.mkdir(parents=True)
    (key / "values.json").write_text(json.dumps({"configroot": {"type": 1, "data": str(root / "programdata")}}))
    (root / "programdata" / "logs").mkdir(parents=True)
    saved = os.environ.get("KELVANE_REGISTRY_ROOT")
    os.environ["KELVANE_REGISTRY_ROOT"] = str(root / "registry")
    yield root / "programdata"
    if saved is None:
        os.environ.pop("KELVANE_REGISTRY_ROOT", None)
    else:
        os.environ["KELVANE_REGISTRY_ROOT"] = saved
