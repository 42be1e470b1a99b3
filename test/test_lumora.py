"""End-to-end tests of the tray program `lumora` on a private X server
(Xvfb) with a notification area (trayer): the icon, its menu driven with
xdotool (right click, access keys), the agent's service installed in a
private service table and controlled from the menu, Configure opening the
GUI's sign-in address through an `xdg-open` recorder, the flare dialog with
the upload reaching a loopback receiver, the single-instance guard, and the
elevated relaunch through a `pkexec` stub (never the real one) as an
unprivileged user. Screenshots go to build/test-artifacts/lumora/."""

import http.server
import io
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("KELVANE_SOURCE", Path(__file__).resolve().parents[1]))
BIN = Path(os.environ.get("KELVANE_BIN", SOURCE / "build" / "bin"))
AGENT = BIN / "agent"
LUMORA = BIN / "lumora"
ARTIFACTS = BIN.parent / "test-artifacts" / "lumora"
sys.path.insert(0, str(SOURCE / "tools"))

from receiver_client import poll  # noqa: E402
sys.path.insert(0, str(Path(__file__).resolve().parent))
from cloud_standin import CloudStandin  # noqa: E402
from ports import free_port  # noqa: E402,F401

API_KEY = "0123456789abcdef0123456789abcdef"
TOOLS = ("Xvfb", "trayer", "xdotool", "import")

pytestmark = [
    pytest.mark.skipif(not LUMORA.exists() or not AGENT.exists(), reason="lumora or agent is not built"),
    pytest.mark.skipif(any(shutil.which(t) is None for t in TOOLS), reason="needs " + ", ".join(TOOLS)),
]


def ARTIFACTS_DIR():
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    return str(ARTIFACTS)


def kill(proc):
    if proc is not None and proc.poll() is None:
        proc.kill()
        proc.wait()


# ---- the desktop ---------------------------------------------------------------------


class Desktop:
    """Xvfb on a display it picks itself, and trayer docked top left."""

    def __init__(self):
        r, w = os.pipe()
        # -ac: the unprivileged user of the elevation tests connects too.
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                                      "-ac"], pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        assert number, "Xvfb gave no display number"
        self.display = ":" + number
        self.trayer = None
        self.trayer_restarted = False
        try:
            self.trayer = self.start_trayer()
            poll(self.panel_shown, 30, "trayer's panel")
        except BaseException:
            self.close()  # a desktop that never came up leaves no server behind
            raise

    def start_trayer(self):
        # What it says goes to a file: a pipe nobody reads could stop it.
        self.trayer_said = tempfile.TemporaryFile()
        return subprocess.Popen(["trayer", "--edge", "top", "--align", "left", "--widthtype", "request"],
                                env=self.env(), stdout=subprocess.DEVNULL, stderr=self.trayer_said)

    def panel_shown(self):
        """Whether trayer's panel shows; a trayer that ended before it did is
        started again (once), its exit and what it said kept for the error."""
        if self.windows("--class", "trayer"):
            return True
        code = self.trayer.poll()
        if code is not None:
            self.trayer_said.seek(0)
            said = self.trayer_said.read().decode(errors="replace").strip()
            assert not self.trayer_restarted, f"trayer ended with {code} before its panel showed: {said}"
            self.trayer_restarted = True
            self.trayer = self.start_trayer()
        return False

    def env(self, base=None):
        env = dict(base if base is not None else os.environ)
        env["DISPLAY"] = self.display
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        return env

    def xdotool(self, *args, check=True):
        p = subprocess.run(["xdotool", *args], capture_output=True, text=True, env=self.env(), timeout=20)
        if check:
            assert p.returncode == 0, p.stderr
        return p.stdout.split()

    def windows(self, *query):
        return self.xdotool("search", "--onlyvisible", *query, check=False)

    def icon(self):
        """The tray icon: the visible window of class lumora docked in the panel (small)."""
        for w in self.windows("--class", "lumora"):
            out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", w], capture_output=True, text=True,
                                 env=self.env()).stdout
            geo = dict(line.split("=", 1) for line in out.split() if "=" in line)
            if int(geo.get("WIDTH", 999)) <= 64 and int(geo.get("HEIGHT", 999)) <= 64:
                return w
        return None

    def choose(self, key):
        """Right click on the icon, then the entry's access key."""
        self.open_menu()
        self.xdotool("key", key)

    def open_menu(self):
        """Right click on the icon until the menu shows: a click that comes
        while the tray is busy with the last action goes to the closed
        menu's grab and is lost."""
        deadline = time.monotonic() + 20
        while True:
            icon = self.icon()
            assert icon, "no icon"
            self.xdotool("mousemove", "--window", icon, "8", "8", "click", "3")
            # The menu is up once a second window of the class shows.
            try:
                poll(lambda: len(self.windows("--class", "lumora")) >= 2, 2, "the menu")
                return
            except TimeoutError:
                if time.monotonic() >= deadline:
                    raise

    def shot(self, name):
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-window", "root", str(ARTIFACTS / f"{name}.png")], env=self.env(),
                       capture_output=True, timeout=30)

    def close(self):
        kill(self.trayer)
        kill(self.xvfb)


@pytest.fixture(scope="module")
def desktop():
    d = Desktop()
    yield d
    d.close()


# ---- the installed agent -----------------------------------------------------------------


class Receiver:
    """The flare intake on loopback: records every request."""

    def __init__(self):
        self.requests = []
        rx = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_HEAD(self):
                self.send_response(200)
                self.end_headers()

            def do_POST(self):
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    body = b""
                    while True:
                        size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                        chunk = self.rfile.read(size)
                        self.rfile.readline()
                        if size == 0:
                            break
                        body += chunk
                else:
                    body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                rx.requests.append(("POST", self.path, self.headers.get("Content-Type", ""), body))
                answer = json.dumps({"case_id": 4242}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Install:
    """A configuration root (ConfigRoot in a private registry), the agent
    installed as "KelvaneAgent" in a private service table, the recorder
    of `xdg-open` first on PATH."""

    def __init__(self, root, desktop, receiver):
        self.root = root
        self.conf = root / "conf"
        self.conf.mkdir()
        self.gui_port = free_port()
        settings = {
            "hostname": "tray-host",
            "api_key": API_KEY,
            "log_file": str(self.conf / "logs" / "agent.log"),
            "run_path": str(root / "run"),
            "cmd_port": free_port(),
            "GUI_port": self.gui_port,
            "expvar_port": free_port(),
            "zepstatsd_port": 0,
            "kel_url": f"http://127.0.0.1:{receiver.port}",
            "cloud_provider_metadata": [],
        }
        (self.conf / "kelvane.yaml").write_text("".join(f"{k}: {json.dumps(v)}\n" for k, v in settings.items()))
        key = root / "registry" / "hkey_local_machine" / "software" / "kelvane" / "kelvane agent"
        key.mkdir(parents=True)
        (key / "values.json").write_text(json.dumps({"configroot": {"type": 1, "data": str(self.conf)}}))
        self.bin = root / "bin"
        self.bin.mkdir()
        self.opened = root / "opened"
        recorder = self.bin / "xdg-open"
        recorder.write_text("#!/bin/sh\n"
                            f"{{ printf '%s\\n' \"$@\"; echo ---; env; }} > '{self.opened}.tmp'\n"
                            f"mv '{self.opened}.tmp' '{self.opened}'\n")
        recorder.chmod(0o755)
        self.runtime = root / "xdg"
        self.runtime.mkdir(mode=0o700)
        base = {k: v for k, v in os.environ.items()
                if not k.startswith(("KEL_", "ZR_")) and k not in ("NOTIFY_SOCKET", "INVOCATION_ID", "API_KEY")}
        base["KELVANE_SERVICE_ROOT"] = str(root / "services")
        base["KELVANE_REGISTRY_ROOT"] = str(root / "registry")
        base["XDG_RUNTIME_DIR"] = str(self.runtime)
        # The flare archives the agent and the tray write stay in the case's folder.
        (root / "tmp").mkdir()
        base["TMPDIR"] = str(root / "tmp")
        base["PATH"] = f"{self.bin}:{base.get('PATH', '/usr/bin:/bin')}"
        base["QT_QPA_PLATFORM"] = "xcb"
        self.env = desktop.env(base)
        p = self.agent("installservice")
        assert p.returncode == 0, p.stdout + p.stderr
        self.pid_file = root / "services" / "KelvaneAgent" / "pid"
        self.started = 0

    def agent(self, *args, timeout=60):
        return subprocess.run([str(AGENT), *args], capture_output=True, text=True, timeout=timeout, env=self.env)

    def status_answers(self):
        return self.agent("-c", str(self.conf), "status", timeout=30).returncode == 0

    def pid(self):
        try:
            return int(self.pid_file.read_text())
        except (OSError, ValueError):
            return None

    def tray_log(self):
        p = self.conf / "logs" / "lumora.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def lumora(self, *args, env=None, user=None):
        cmd = [str(LUMORA), *args]
        if user is not None:
            cmd = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *cmd]
        # Its output (the toolkit's complaints) beside the log, for a failure's report.
        self.started += 1
        out = tempfile.NamedTemporaryFile(prefix=f"lumora-{self.started}-", suffix=".out", dir=ARTIFACTS_DIR(),
                                          delete=False)
        return subprocess.Popen(cmd, env=env or self.env, stdout=out, stderr=subprocess.STDOUT)

    def ensure_running(self):
        if self.pid() is None:
            p = self.agent("start-service")
            assert p.returncode == 0, p.stdout + p.stderr
        poll(self.status_answers, 60, "agent status")

    def stop(self):
        if self.pid() is not None:
            self.agent("stopservice")
        pid = self.pid()
        if pid is not None:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass


@pytest.fixture(scope="module")
def install(desktop):
    root = Path(tempfile.mkdtemp(prefix="kelvane-lumora-"))
    rx = Receiver()
    inst = Install(root, desktop, rx)
    inst.receiver = rx
    yield inst
    inst.stop()
    rx.close()
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def tray(desktop, install):
    started = []

    def start(*args, **kwargs):
        p = install.lumora(*args, **kwargs)
        started.append(p)
        return p

    yield start
    for p in started:
        kill(p)


def wait_icon(desktop, proc, timeout=10):
    poll(lambda: desktop.icon() or proc.poll() is not None, timeout, "the tray icon")
    assert proc.poll() is None, f"lumora ended with {proc.returncode}"
    return desktop.icon()


def exit_tray(desktop, proc):
    desktop.choose("x")
    assert proc.wait(timeout=10) == 0


# ---- the tests ----------------------------------------------------------------------------


def test_icon_menu_and_the_service_commands(desktop, install, tray):
    install.stop()
    first = tray()
    started = time.monotonic()
    wait_icon(desktop, first)
    assert time.monotonic() - started < 10
    desktop.shot("icon")

    # A second tray leaves quietly within the grace period, with no icon; an
    # elevated copy has the same grace.
    for args in ([], ["-launch-elev=true"]):
        t = time.monotonic()
        second = tray(*args)
        assert second.wait(timeout=20) == 0, args
        assert time.monotonic() - t < 3 + 1, args
        assert len(desktop.windows("--class", "lumora")) == 1

    desktop.open_menu()
    desktop.shot("menu")
    desktop.xdotool("key", "s")
    poll(install.status_answers, 60, "agent status after Start")
    first_pid = install.pid()
    assert first_pid

    desktop.choose("r")
    poll(lambda: install.pid() not in (None, first_pid), 30, "a new pid after Restart")
    poll(install.status_answers, 60, "agent status after Restart")

    desktop.choose("t")
    poll(lambda: install.pid() is None, 30, "the pid file gone after Stop")
    p = install.agent("-c", str(install.conf), "status")
    assert p.returncode != 0
    assert "Could not reach agent" in p.stdout + p.stderr

    log = install.tray_log()
    assert "launch-gui is false, launch-elev is false, launch-cmd is " in log
    exit_tray(desktop, first)


def test_configure_opens_the_sign_in_address_without_the_token(desktop, install, tray):
    install.ensure_running()
    proc = tray()
    wait_icon(desktop, proc)
    if install.opened.exists():
        install.opened.unlink()
    desktop.choose("c")
    poll(install.opened.exists, 20, "the recorder")
    argv, env = install.opened.read_text().split("---\n", 1)
    argv = argv.splitlines()
    assert len(argv) == 1, argv
    url = argv[0]
    token = (install.conf / "auth_token").read_text().strip()
    assert token and token not in url and token not in env
    m = re.fullmatch(rf"http://127\.0\.0\.1:{install.gui_port}/authenticate\?csrf=([0-9a-f]*)", url)
    assert m, url
    assert re.fullmatch(r"[0-9a-f]{64}", m.group(1)), url
    # The address signs a client in once: a session cookie, then "/" answers.
    jar = install.root / "cookies"
    signed = subprocess.run(["curl", "-s", "-c", str(jar), "-o", "/dev/null", "-w", "%{http_code}", url],
                            capture_output=True, text=True, timeout=30)
    assert "kelvane_gui" in jar.read_text(), signed.stdout
    home = subprocess.run(["curl", "-s", "-b", str(jar), "-o", "/dev/null", "-w", "%{http_code}",
                           f"http://127.0.0.1:{install.gui_port}/"], capture_output=True, text=True, timeout=30)
    assert home.stdout == "200", home.stdout
    # No process the tray started holds the token.
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
        except OSError:
            continue
        assert token.encode() not in cmdline
    assert token not in install.tray_log()
    # As root with no user to act for, the browser starts as the tray is.
    assert "Failed to launch configuration page as non-elevated, will launch as current process." in install.tray_log()
    exit_tray(desktop, proc)


def find_window(desktop, name, timeout=20):
    poll(lambda: desktop.windows("--name", f"^{name}$"), timeout, name)
    return desktop.windows("--name", f"^{name}$")[0]


def test_flare_dialog_sends_the_agent_built_archive(desktop, install, tray):
    install.ensure_running()
    install.receiver.requests.clear()
    proc = tray()
    wait_icon(desktop, proc)
    desktop.choose("f")
    dialog = find_window(desktop, "Kelvane Flare")
    desktop.xdotool("windowfocus", "--sync", dialog)
    # The ticket field has the focus; Tab goes to the e-mail.
    desktop.xdotool("type", "--delay", "20", "4242")
    desktop.xdotool("key", "Tab")
    desktop.xdotool("type", "--delay", "20", "me@example")
    desktop.shot("flare-ok-off")
    # OK is off: Return does nothing, the dialog takes the rest.
    desktop.xdotool("key", "Return")
    desktop.xdotool("type", "--delay", "20", ".com")
    desktop.shot("flare-ok-on")
    desktop.xdotool("key", "Return")
    box = find_window(desktop, "Zephrel Flare", timeout=120)
    desktop.shot("flare-done")
    # The flare's upload; the agent's own payloads may come meanwhile.
    posts = [r for r in install.receiver.requests if r[0] == "POST" and r[1].startswith("/support/flare/")]
    assert len(posts) == 1, posts
    _, path, ctype, body = posts[0]
    assert path.startswith("/support/flare/4242?"), path
    # The multipart form: e-mail as completed, and the agent's archive (no "local" entry).
    assert b"me@example.com" in body and b"me@example\r\n" not in body
    start = body.index(b"PK\x03\x04")
    names = zipfile.ZipFile(io.BytesIO(body[start:])).namelist()
    assert names and not any(n.endswith("/local") or n == "local" for n in names), names
    desktop.xdotool("windowfocus", "--sync", box)
    desktop.xdotool("key", "Return")
    poll(lambda: not desktop.windows("--name", "^Zephrel Flare$"), 10, "the message box closed")
    log = install.tray_log()
    assert "is going to be uploaded to Zephrel" in log
    exit_tray(desktop, proc)


def test_flare_without_the_agent_sends_the_trays_own_archive(desktop, install, tray):
    install.stop()
    poll(lambda: install.pid() is None, 30, "the agent stopped")
    install.receiver.requests.clear()
    proc = tray()
    wait_icon(desktop, proc)
    desktop.choose("f")
    dialog = find_window(desktop, "Kelvane Flare")
    desktop.xdotool("windowfocus", "--sync", dialog)
    desktop.xdotool("type", "--delay", "20", "not a number")
    desktop.xdotool("key", "Tab")
    desktop.xdotool("type", "--delay", "20", "me@example.com")
    desktop.xdotool("key", "Return")
    box = find_window(desktop, "Zephrel Flare", timeout=120)
    # The flare's upload; the agent's own payloads may come meanwhile.
    posts = [r for r in install.receiver.requests if r[0] == "POST" and r[1].startswith("/support/flare/")]
    assert len(posts) == 1, posts
    _, path, _, body = posts[0]
    # A ticket that is no number goes as "0".
    assert path.startswith("/support/flare/0?"), path
    zf = zipfile.ZipFile(io.BytesIO(body[body.index(b"PK\x03\x04"):]))
    names = zf.namelist()
    assert any(n.endswith("/local") for n in names), names
    status = [n for n in names if n.endswith("/status.log")]
    assert status, names
    text = zf.read(status[0]).decode(errors="replace")
    assert "unable to contact the agent to retrieve flare: Error getting flare from running agent" in text, text
    desktop.xdotool("windowfocus", "--sync", box)
    desktop.xdotool("key", "Return")
    poll(lambda: not desktop.windows("--name", "^Zephrel Flare$"), 10, "the message box closed")
    assert "The agent was unable to make the flare." in install.tray_log()
    # Configure with the agent down: refused at once, said in the log only.
    desktop.choose("c")
    poll(lambda: "Failed to launch gui Could not reach agent: " in install.tray_log(), 30, "the warning")
    assert "Make sure the agent is running before attempting to open the GUI" in install.tray_log()
    exit_tray(desktop, proc)


def test_the_trays_own_flare_tells_of_the_cloud_host_as_the_agent(desktop, install, tray):
    """On an EC2 and GCE host (the loopback stand-ins) with no `hostname`,
    the tray's own archive names the host as the agent does, with the host
    payload's cloud names, instance and aliases and the cloud providers'
    diagnoses; no container or Kubernetes one (the tray links none)."""
    install.stop()
    poll(lambda: install.pid() is None, 30, "the agent stopped")
    # An installed agent that is not running: its token is there.
    token = install.conf / "auth_token"
    if not token.exists():
        token.write_text("ab" * 32)
        token.chmod(0o600)
    install.receiver.requests.clear()
    conf = install.conf / "kelvane.yaml"
    saved = conf.read_text()
    proc = None
    with CloudStandin() as cloud:
        settings = {"hostname": "", "cloud_provider_metadata": ["aws", "gcp"], "ec2_prefer_imdsv2": True,
                    **cloud.endpoints("ec2_metadata", "gce_metadata")}
        kept = [l for l in saved.splitlines(keepends=True) if l.split(":")[0] not in settings]
        conf.write_text("".join(kept) + "".join(f"{k}: {json.dumps(v)}\n" for k, v in settings.items()))
        try:
            proc = tray()
            wait_icon(desktop, proc)
            desktop.choose("f")
            dialog = find_window(desktop, "Kelvane Flare")
            desktop.xdotool("windowfocus", "--sync", dialog)
            desktop.xdotool("type", "--delay", "20", "7")
            desktop.xdotool("key", "Tab")
            desktop.xdotool("type", "--delay", "20", "me@example.com")
            desktop.xdotool("key", "Return")
            box = find_window(desktop, "Zephrel Flare", timeout=120)
            desktop.xdotool("windowfocus", "--sync", box)
            desktop.xdotool("key", "Return")
            poll(lambda: not desktop.windows("--name", "^Zephrel Flare$"), 10, "the message box closed")
            exit_tray(desktop, proc)
        finally:
            conf.write_text(saved)
    posts = [r for r in install.receiver.requests if r[0] == "POST" and r[1].startswith("/support/flare/")]
    assert len(posts) == 1, posts
    body = posts[0][3]
    # The upload's form names the host as the archive does.
    assert re.search(rb'name="hostname"\r\n(?:[^\r\n]+\r\n)*\r\nweb1\.c\.standin-proj\.internal\r\n', body), body[-400:]
    zf = zipfile.ZipFile(io.BytesIO(body[body.index(b"PK\x03\x04"):]))
    host = "web1_c_standin-proj_internal/"
    names = zf.namelist()
    assert all(n.startswith(host) for n in names) and host + "local" in names, names
    assert not any("docker" in n for n in names), names
    meta = json.loads(zf.read(host + "metadata_v5.json"))["meta"]
    assert meta["hostname"] == "web1.c.standin-proj.internal", meta
    assert meta["ec2-hostname"] == "ip-10-0-0-1.ec2.internal", meta
    assert meta["instance-id"] == cloud.instance_id, meta
    assert meta["host_aliases"] == ["web1.c.standin-proj.internal", "web1.standin-proj"], meta
    text = re.sub(r"\x1b\[[0-9;]*m", "", zf.read(host + "diagnose.log").decode())
    verdicts = dict(re.findall(r"^=== Running (.+) diagnosis ===\n(?:.*\n)*?===> (PASS|FAIL)$", text, re.M))
    assert sorted(verdicts) == ["Alibaba Metadata availability", "Azure Metadata availability",
                                "EC2 Metadata availability", "GCE Metadata availability",
                                "Tencent Metadata availability"], text
    assert verdicts["EC2 Metadata availability"] == verdicts["GCE Metadata availability"] == "PASS", text


def test_left_click_shows_the_balloon(desktop, install, tray):
    proc = tray()
    icon = wait_icon(desktop, proc)
    desktop.xdotool("mousemove", "--window", icon, "8", "8", "click", "1")
    poll(lambda: len(desktop.windows("--class", "lumora")) >= 2, 10, "the balloon")
    desktop.shot("balloon")
    kill(proc)


def test_exits_before_the_icon(desktop, install, tmp_path):
    # A bare X server: no notification area.
    r, w = os.pipe()
    bare = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "640x480x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        bare_display = ":" + f.readline().strip()
    try:
        no_display = {k: v for k, v in install.env.items() if k != "DISPLAY"}
        cases = [
            (["-launch-nope"], install.env, 2, "flag provided but not defined: -launch-nope", None),
            (["-launch-gui=maybe"], install.env, 2, "invalid boolean value", None),
            (["-h"], install.env, 0, "Usage of", None),
            ([], no_display, 1, None, "Failed to create main window"),
            ([], dict(install.env, DISPLAY=bare_display), 2, None, "Failed to create newNotifyIcon"),
        ]
        for args, env, code, out, log in cases:
            env = dict(env, XDG_RUNTIME_DIR=str(tmp_path))
            p = subprocess.run([str(LUMORA), *args], env=env, capture_output=True, text=True, timeout=30)
            assert p.returncode == code, (args, p.stdout, p.stderr)
            if out:
                assert out in p.stderr, (args, p.stderr)
            if log:
                assert log in install.tray_log(), args
    finally:
        kill(bare)


@pytest.mark.skipif(os.geteuid() != 0, reason="drops to another user")
def test_configure_from_an_elevated_tray_opens_as_the_invoking_user(desktop, install, tray, unprivileged):
    install.ensure_running()
    root, conf, bin_, env = unprivileged
    record = conf / "opened-as"
    opener = bin_ / "xdg-open"
    opener.write_text(f"#!/bin/sh\n{{ id -u; id -G; echo \"$HOME\"; printf '%s\\n' \"$@\"; }} > '{record}.tmp'\n"
                      f"mv '{record}.tmp' '{record}'\n")
    opener.chmod(0o755)
    elevated = dict(install.env, PKEXEC_UID="65534", PATH=f"{bin_}:/usr/bin:/bin")
    proc = tray(env=elevated)
    wait_icon(desktop, proc)
    desktop.choose("c")
    poll(record.exists, 20, "the opener")
    lines = record.read_text().splitlines()
    assert lines[0] == "65534" and "0" not in lines[1].split(), lines
    assert lines[3].startswith(f"http://127.0.0.1:{install.gui_port}/authenticate?csrf="), lines
    exit_tray(desktop, proc)


@pytest.fixture
def unprivileged(install):
    """A world-readable root for user 65534: its own registry and logs."""
    root = Path(tempfile.mkdtemp(prefix="kelvane-lumora-user-"))
    root.chmod(0o755)
    conf = root / "conf"
    conf.mkdir(mode=0o777)
    conf.chmod(0o777)
    key = root / "registry" / "hkey_local_machine" / "software" / "kelvane" / "kelvane agent"
    key.mkdir(parents=True)
    (key / "values.json").write_text(json.dumps({"configroot": {"type": 1, "data": str(conf)}}))
    for p in [root / "registry", *(root / "registry").rglob("*")]:
        p.chmod(0o755 if p.is_dir() else 0o644)
    bin_ = root / "bin"
    bin_.mkdir()
    bin_.chmod(0o755)
    env = dict(install.env)
    env["KELVANE_REGISTRY_ROOT"] = str(root / "registry")
    env["PATH"] = f"{bin_}:/usr/bin:/bin"
    env.pop("XDG_RUNTIME_DIR", None)
    env["HOME"] = str(conf)
    yield root, conf, bin_, env
    if not os.environ.get("KEEP"):
        shutil.rmtree(root, ignore_errors=True)


def pkexec_stub(bin_, record, answer):
    stub = bin_ / "pkexec"
    stub.write_text("#!/bin/sh\n"
                    f"{{ id -u; printf '%s\\n' \"$@\"; }} > '{record}.tmp'\n"
                    f"mv '{record}.tmp' '{record}'\n" + answer)
    stub.chmod(0o755)


@pytest.mark.skipif(os.geteuid() != 0, reason="runs the tray as another user")
def test_elevation_refused_keeps_the_tray(desktop, install, tray, unprivileged):
    root, conf, bin_, env = unprivileged
    record = conf / "argv"
    # The stub asks until the test answers for the user: refused.
    answer = conf / "answer"
    pkexec_stub(bin_, record, f"while [ ! -e '{answer}' ]; do sleep 0.05; done\nexit 126\n")
    proc = tray(env=env, user=65534)
    wait_icon(desktop, proc)
    desktop.choose("s")
    poll(record.exists, 20, "the pkexec stub")
    # While pkexec asks, the tray's one thread goes on: its menu opens.
    desktop.open_menu()
    desktop.xdotool("key", "Escape")
    poll(lambda: len(desktop.windows("--class", "lumora")) == 1, 10, "the menu closed")
    answer.touch()
    log = conf / "logs" / "lumora.log"
    poll(lambda: log.exists() and "Failed to launch self as elevated" in log.read_text(), 20, "the warning")
    assert proc.poll() is None, "the tray stays"
    assert record.read_text().splitlines()[0] == "65534"
    exit_tray(desktop, proc)


@pytest.mark.skipif(os.geteuid() != 0, reason="runs the tray as another user")
def test_elevation_consent_hands_over_to_the_elevated_copy(desktop, install, tray, unprivileged):
    root, conf, bin_, env = unprivileged
    record = conf / "argv"
    pkexec_stub(bin_, record, 'exec "$@"\n')
    proc = tray(env=env, user=65534)
    wait_icon(desktop, proc)
    desktop.choose("s")
    assert proc.wait(timeout=20) == 0
    argv = record.read_text().splitlines()
    assert argv[0] == "65534"
    assert argv[1] == "env" and argv[2] == f"DISPLAY={desktop.display}"
    assert argv[-3:] == [str(LUMORA), "-launch-elev=true", "-launch-cmd=StartService"]
    # The copy takes over the tray.
    poll(lambda: desktop.icon(), 20, "the copy's icon")
    log = conf / "logs" / "lumora.log"
    poll(lambda: "launch-elev is true, launch-cmd is StartService" in log.read_text(), 20, "the copy's start")
    desktop.choose("x")
    poll(lambda: not desktop.icon(), 20, "the copy gone")


@pytest.mark.skipif(os.geteuid() != 0, reason="runs trays as root and as another user")
def test_the_elevated_copy_holds_the_invoking_users_guard(desktop, install, tray, unprivileged):
    root, conf, bin_, env = unprivileged
    # The copy pkexec starts for user 65534: root, PKEXEC_UID, no XDG_RUNTIME_DIR.
    copy = tray("-launch-elev=true", env=dict(env, PKEXEC_UID="65534"))
    wait_icon(desktop, copy)
    lock = Path("/tmp/kelvane-65534/lumora.lock")
    assert lock.stat().st_uid == 65534 and lock.parent.stat().st_uid == 65534
    # The user's own later tray finds it running and leaves quietly.
    t = time.monotonic()
    mine = tray(env=env, user=65534)
    assert mine.wait(timeout=10) == 0
    assert time.monotonic() - t < 3 + 1
    assert len(desktop.windows("--class", "lumora")) == 1
    exit_tray(desktop, copy)
