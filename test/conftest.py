"""Shared by every end-to-end test file: the product's folders of the
programs a test file starts (default log files, configuration and run
folders) are its own, under pytest's temporary folder, rather than
/var/log/kelvane, /var/lib/kelvane and /etc/kelvane.

The programs find those folders in the registry (KELVANE_REGISTRY_ROOT)
under the product's key, as an installer records them; a test that sets
its own registry root keeps it.
"""

import json
import os

import pytest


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
