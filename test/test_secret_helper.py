"""End to end: `agent secret-helper read` as the secrets backend runs it, a
request on standard input and one JSON text on standard output."""

import json
import os
import subprocess

import pytest

from test_agent import AGENT


def helper(folder, request, *flags):
    return subprocess.run([str(AGENT), "secret-helper", "read", *flags, *([str(folder)] if folder else [])],
                          input=json.dumps(request).encode(), capture_output=True, timeout=20)


def test_files_beneath_the_folder_only(tmp_path):
    folder = tmp_path / "secrets"
    folder.mkdir()
    (folder / "db").write_bytes(b"pa55\n")
    (tmp_path / "out").write_text("not yours")
    # A FIFO nobody writes to: opening it to read would wait for ever.
    os.mkfifo(folder / "fifo")
    try:
        out = helper(folder, {"version": "1.0", "secrets": ["db", "../out", "missing", "fifo"]})
    except subprocess.TimeoutExpired:
        pytest.fail("a FIFO held the helper")
    assert out.returncode == 0, out.stderr
    assert not out.stdout.endswith(b"\n")
    got = json.loads(out.stdout)
    assert got == {
        "db": {"value": "pa55\n"},
        "../out": {"error": f'secret "../out" is outside the secrets directory "{folder}"'},
        "missing": {"error": "secret does not exist"},
        "fifo": {"error": "secret is not a regular file"},
    }


def test_a_bad_request_fails_and_writes_nothing(tmp_path):
    out = helper(tmp_path, {"version": "2.0", "secrets": ["db"]})
    assert out.returncode != 0
    assert out.stdout == b""
    assert b'incompatible protocol version "2.0"' in out.stderr


def test_provider_prefixes(tmp_path):
    (tmp_path / "db").write_text("v")
    req = {"version": "1.0", "secrets": ["file@/etc/hostname", f"file@{tmp_path}/db", "db", "vault@x"]}
    out = helper(tmp_path, req, "--with-provider-prefixes")
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    assert got["file@/etc/hostname"] == {
        "error": f'secret "/etc/hostname" is outside the secrets directory "{tmp_path}"'}
    assert got[f"file@{tmp_path}/db"] == {"value": "v"}
    assert got["db"] == {"value": "v"}
    assert got["vault@x"] == {"error": "provider not supported: vault"}


def test_kubernetes_secret_as_kubectl_reads_it(tmp_path):
    import base64
    import shutil
    import sys
    sys.path.insert(0, os.path.dirname(__file__))
    from apiserver_standin import ApiserverStandin
    api = ApiserverStandin(tmp_path / "api", tokens={"helper-token": "system:serviceaccount:kelvane:agent"})
    try:
        api.put("secrets", {"metadata": {"name": "db-creds", "namespace": "shop"},
                            "data": {"password": base64.b64encode(b"s3cr3t!").decode()}})
        kc = api.kubeconfig(tmp_path / "kubeconfig", token="helper-token")
        env = dict(os.environ, KEL_KUBERNETES_KUBECONFIG_PATH=str(kc))
        req = {"version": "1.0", "secrets": ["k8s_secret@shop/db-creds/password", "k8s_secret@shop/db-creds",
                                             "k8s_secret@shop/gone/password"]}
        out = subprocess.run([str(AGENT), "secret-helper", "read", "--with-provider-prefixes", str(tmp_path)],
                             input=json.dumps(req).encode(), capture_output=True, timeout=30, env=env)
        assert out.returncode == 0, out.stderr
        got = json.loads(out.stdout)
        want = "s3cr3t!"
        if shutil.which("kubectl"):
            want = base64.b64decode(subprocess.run(
                ["kubectl", "--kubeconfig", str(kc), "get", "secret", "db-creds", "-n", "shop", "-o",
                 "jsonpath={.data.password}"], capture_output=True, text=True, timeout=30, check=True).stdout).decode()
        assert got["k8s_secret@shop/db-creds/password"] == {"value": want}
        assert got["k8s_secret@shop/db-creds"] == {"error": 'invalid format. Use: "namespace/name/key"'}
        assert "error" in got["k8s_secret@shop/gone/password"]
    finally:
        api.close()


def test_a_backend_others_may_run_is_refused(tmp_path):
    backend = tmp_path / "backend.sh"
    backend.write_text('#!/bin/sh\necho \'{"k":{"value":"x"}}\'\n')
    backend.chmod(0o755)
    conf = tmp_path / "kelvane.yaml"
    conf.write_text(f"api_key: ENC[k]\nsecret_backend_command: {backend}\ncloud_provider_metadata: []\n")
    out = subprocess.run([str(AGENT), "-c", str(conf), "configcheck"], capture_output=True, text=True, timeout=30)
    assert out.returncode != 0
    user = f"S-1-22-1-{os.geteuid()}"
    assert (f"Invalid executable '{backend}': other users/groups than LOCAL_SYSTEM, Administrators or {user} have "
            "rights on it") in out.stdout + out.stderr


def test_file_paths_as_written_without_a_folder(tmp_path):
    """No folder argument: a `file@` path is read as written, and a link in
    it followed only to a target in the link's own folder."""
    secrets = tmp_path / "secrets"
    secrets.mkdir()
    (secrets / "db").write_text("v")
    (tmp_path / "other").write_text("not yours")
    (secrets / "in").symlink_to(secrets / "db")
    (secrets / "out").symlink_to(tmp_path / "other")
    req = {"version": "1.0", "secrets": [f"file@{secrets}/db", f"file@{secrets}/in", f"file@{secrets}/out",
                                         f"file@{secrets}/missing"]}
    out = helper(None, req, "--with-provider-prefixes")
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    assert got[f"file@{secrets}/db"] == {"value": "v"}
    assert got[f"file@{secrets}/in"] == {"value": "v"}
    assert got[f"file@{secrets}/out"] == {
        "error": f'not following symlink "{tmp_path}/other" outside of "{secrets}"'}
    assert got[f"file@{secrets}/missing"] == {"error": "secret does not exist"}


def test_links_to_folders_follow_the_same_rule_without_a_folder(tmp_path):
    """No folder argument: a link on the way to the file is followed only to
    a target in its own folder, as a link to the file is; `file@` and bare
    handles alike."""
    d = tmp_path / "d"
    (d / "sub").mkdir(parents=True)
    (d / "sub" / "db").write_text("v")
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "db").write_text("not yours")
    (d / "dirlink").symlink_to("/etc")
    (d / "uplink").symlink_to("../other")
    (d / "sublink").symlink_to("sub")
    req = {"version": "1.0", "secrets": [f"file@{d}/dirlink/passwd", f"file@{d}/uplink/db", f"file@{d}/sublink/db",
                                         f"{d}/dirlink/passwd"]}
    out = helper(None, req, "--with-provider-prefixes")
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    assert got == {
        f"file@{d}/dirlink/passwd": {"error": f'not following symlink "/etc" outside of "{d}"'},
        f"file@{d}/uplink/db": {"error": f'not following symlink "../other" outside of "{d}"'},
        f"file@{d}/sublink/db": {"value": "v"},
        f"{d}/dirlink/passwd": {"error": f'not following symlink "/etc" outside of "{d}"'},
    }
    # Without prefixes, a handle is the path as written.
    out = helper(None, {"version": "1.0", "secrets": [f"{d}/dirlink/passwd", f"{d}/sublink/db"]})
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == {
        f"{d}/dirlink/passwd": {"error": f'not following symlink "/etc" outside of "{d}"'},
        f"{d}/sublink/db": {"value": "v"},
    }
