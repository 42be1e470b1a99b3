"""End to end: `agent integration` against a Python environment laid out
as the agent ships it (embedded3 beside bin/agent), with Debian's pip,
wheels made here and a stand-in downloader; pip never reaches an index."""

import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import zipfile

import pytest

from test_agent import AGENT, env_for

pytestmark = pytest.mark.skipif(
    subprocess.run([sys.executable, "-c", "import pip"], capture_output=True).returncode != 0,
    reason="python3-pip is not installed")


def make_wheel(folder, name, version, files, requires_base=True):
    dist = f"{re.sub('[^A-Za-z0-9]', '_', name)}-{version}"
    path = folder / f"{dist}-py3-none-any.whl"
    meta = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
    if requires_base:
        meta += "Requires-Dist: kelvane-checks-base>=1.0.0\n"
    members = dict(files)
    members[f"{dist}.dist-info/METADATA"] = meta
    members[f"{dist}.dist-info/WHEEL"] = "Wheel-Version: 1.0\nGenerator: e2e\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = []
    for member, text in members.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
        record.append(f"{member},sha256={digest},{len(text.encode())}")
    record.append(f"{dist}.dist-info/RECORD,,")
    members[f"{dist}.dist-info/RECORD"] = "\n".join(record) + "\n"
    with zipfile.ZipFile(path, "w") as z:
        for member, text in members.items():
            z.writestr(member, text)
    return path


def foo_files(version):
    return {
        "kelvane_checks/foo/__init__.py": f"__version__ = '{version}'\n",
        "kelvane_checks/foo/data/conf.yaml.example": "instances:\n  - {}\n",
        "kelvane_checks/foo/data/profiles/router.yaml": "metrics: []\n",
        "kelvane_checks/foo/data/README.md": "not copied\n",
    }


@pytest.fixture
def install(tmp_path):
    root = tmp_path / "opt"
    (root / "bin").mkdir(parents=True)
    try:
        os.link(AGENT, root / "bin" / "agent")
    except OSError:
        shutil.copy2(AGENT, root / "bin" / "agent")
    (root / "requirements-agent-release.txt").write_text("kelvane-foo==0.9.0\nkelvane-checks-base==2.0.0\n")
    (root / "final_constraints-py3.txt").write_text("")
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip",
                    str(root / "embedded3")], check=True, timeout=120)
    purelib = subprocess.run([str(root / "embedded3" / "bin" / "python3"), "-c",
                              "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                             capture_output=True, text=True, check=True).stdout.strip()
    wheels = tmp_path / "wheels"
    wheels.mkdir()
    newer = make_wheel(wheels, "kelvane-foo", "1.1.0", foo_files("1.1.0"))
    # The downloader stand-in answers with a local wheel and records what it was asked.
    downloader = os.path.join(purelib, "kelvane_checks", "downloader")
    os.makedirs(downloader)
    with open(os.path.join(downloader, "__main__.py"), "w") as f:
        f.write("import sys\n"
                f"open({str(tmp_path / 'downloader.args')!r}, 'w').write(' '.join(sys.argv[1:]))\n"
                f"print('fetching')\nprint({str(newer)!r})\n")
    etc = tmp_path / "etc"
    (etc / "conf.d").mkdir(parents=True)
    (etc / "kelvane.yaml").write_text(f"confd_path: {etc / 'conf.d'}\ncloud_provider_metadata: []\n")
    return {"root": root, "etc": etc, "wheels": wheels, "tmp": tmp_path}


def agent(install, *args, prefix=()):
    return subprocess.run([*prefix, str(install["root"] / "bin" / "agent"), "-n", "-c", str(install["etc"]),
                           "integration", *args],
                          capture_output=True, text=True, timeout=180, env=env_for(install["tmp"]))


def test_install_freeze_show_remove(install):
    wheel = make_wheel(install["wheels"], "kelvane-foo", "1.0.0", foo_files("1.0.0"))
    out = agent(install, "install", "-w", str(wheel))
    assert out.returncode == 0, out.stdout + out.stderr
    assert "For your security, only use this to install wheels" in out.stdout
    assert "Successfully copied configuration file conf.yaml.example" in out.stdout
    assert "Successfully completed the installation of kelvane-foo" in out.stdout
    foo_d = install["etc"] / "conf.d" / "foo.d"
    assert (foo_d / "conf.yaml.example").read_text() == "instances:\n  - {}\n"
    assert (foo_d / "profiles" / "router.yaml").exists()
    assert not (foo_d / "README.md").exists()

    freeze = agent(install, "freeze")
    assert freeze.returncode == 0, freeze.stderr
    assert freeze.stdout.splitlines() == ["kelvane-foo==1.0.0"]
    show = agent(install, "show", "-q", "kelvane-foo")
    assert show.returncode == 0 and show.stdout == "1.0.0\n", show.stdout + show.stderr

    # Arguments that would be options or paths never reach pip or the folders.
    request = install["tmp"] / "kelvane-foo.txt"
    request.write_text("kelvane-foo\n")
    for args in (["remove", "--", f"-r{request}"], ["install", "kelvane-../../evilx==1.0.0"]):
        refused = agent(install, *args)
        assert refused.returncode != 0, args
        assert "invalid package name - this manager only handles kelvane packages" in refused.stdout + refused.stderr
    assert agent(install, "freeze").stdout.splitlines() == ["kelvane-foo==1.0.0"]
    assert not (install["etc"] / "evilx.d").exists() and not (install["tmp"] / "evilx.d").exists()

    older = agent(install, "install", "kelvane-foo==0.8.0")
    assert older.returncode != 0
    assert ("this command does not allow installing version 0.8.0 of kelvane-foo older than version 0.9.0 shipped "
            "with the agent") in older.stdout + older.stderr
    same = agent(install, "install", "kelvane_foo==1.0.0")
    assert same.returncode == 0 and "kelvane-foo 1.0.0 is already installed. Nothing to do." in same.stdout

    upgrade = agent(install, "install", "-t", "kelvane-foo==1.1.0")
    assert upgrade.returncode == 0, upgrade.stdout + upgrade.stderr
    assert "Successfully installed kelvane-foo 1.1.0" in upgrade.stdout
    assert (install["tmp"] / "downloader.args").read_text() == "kelvane-foo --version 1.1.0 --type extras"
    assert agent(install, "show", "kelvane-foo").stdout == "Package kelvane-foo:\nInstalled version: 1.1.0\n"

    removed = agent(install, "remove", "kelvane-foo")
    assert removed.returncode == 0, removed.stdout + removed.stderr
    assert agent(install, "freeze").stdout == ""
    gone = agent(install, "show", "kelvane-foo")
    assert gone.returncode != 0 and "could not get current version of kelvane-foo: not installed" in gone.stdout + gone.stderr


def test_bad_wheels_and_an_unelevated_process(install):
    evil = make_wheel(install["wheels"], "kelvane-../../x", "1.0.0", foo_files("1.0.0"))
    out = agent(install, "install", "-w", str(evil))
    assert out.returncode != 0
    assert "invalid package name in wheel" in out.stdout + out.stderr
    plain = make_wheel(install["wheels"], "kelvane-bar", "1.0.0", foo_files("1.0.0"), requires_base=False)
    out = agent(install, "install", "-w", str(plain))
    assert out.returncode != 0 and "is not an agent check, it will not be installed" in out.stdout + out.stderr
    assert agent(install, "freeze").stdout == ""

    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed")
    # A user namespace without a mapping runs us as the overflow user.
    out = agent(install, "install", "-w", str(evil), prefix=("unshare", "--user"))
    assert out.returncode != 0
    assert "Operation is not possible for unelevated process." in out.stdout + out.stderr
