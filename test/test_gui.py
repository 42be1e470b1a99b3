"""End-to-end tests of the agent's local web GUI: `agent run` serves it on
127.0.0.1 only; a headless Chromium signs in with `launch-gui`'s one-use
address and walks the views (status with the trace block, log, settings,
manage checks with a save and a test run, checks summary, flare); curl
checks the refusals, the CSRF rule and the confinement of check files; with
`GUI_port: "-1"` nothing of the GUI runs. Screenshots of the browser views
land in build/test-artifacts/gui/."""

import json
import os
import re
import shutil
import socket
import stat
import subprocess

import pytest

from test_agent import AGENT, BIN, Running, agent, free_port, poll, write_config  # noqa: F401
from test_spanhub import SPANHUB, Spanhub

ARTIFACTS = BIN.parent / "test-artifacts" / "gui"
CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
UPTIME = "instances:\n  - {}\n"

pytestmark = pytest.mark.skipif(not shutil.which("curl"), reason="curl is needed")


@pytest.fixture
def gui(tmp_path):
    """`agent run` with the GUI on a free port and conf.d/uptime.d/conf.yaml."""
    started = []

    def start(**settings):
        confd = tmp_path / "conf" / "conf.d"
        (confd / "uptime.d").mkdir(parents=True, exist_ok=True)
        (confd / "uptime.d" / "conf.yaml").write_text(UPTIME)
        base = {"GUI_port": free_port(), "confd_path": str(confd),
                "apm_config": {"enabled": True, "receiver_port": free_port(), "apm_kel_url": "http://127.0.0.1:9",
                               "log_file": str(tmp_path / "spanhub.log")}}
        base.update(settings)
        conf, values = write_config(tmp_path, **base)
        r = Running(tmp_path, conf)
        started.append(r)
        log = tmp_path / "agent.log"
        if str(values["GUI_port"]) != "-1":
            poll(lambda: log.exists() and "GUI server is listening" in log.read_text() or r.proc.poll() is not None,
                 30, "the GUI server")
            assert r.proc.poll() is None, r.output()
        else:
            poll(lambda: log.exists() and "not starting the GUI" in log.read_text(), 30, "the agent's start")
        return r, conf, values

    yield start
    for r in started:
        r.kill()


def signin_address(tmp_path, conf):
    p = agent(tmp_path, "-c", str(conf), "launch-gui")
    assert p.returncode == 0, p.stdout + p.stderr
    m = re.search(r"http://127\.0\.0\.1:\d+/authenticate\?csrf=[0-9a-f]{64}", p.stdout)
    assert m, p.stdout
    return m.group(0)


def curl(url, *args):
    """(status, headers as a lower-cased dict of lists, body)."""
    cmd = ["curl", "-s", "--noproxy", "*", "-o", "-", "-w", "\n%{http_code}", "-D", "-", *args, url]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=20).stdout.replace("\r\n", "\n")
    head, _, rest = out.partition("\n\n")
    body, _, code = rest.rpartition("\n")
    headers = {}
    for line in head.split("\n")[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), []).append(v.strip())
    return int(code or 0), headers, body


def session(tmp_path, conf, port):
    """A signed-in session: its cookie value and the page's CSRF value."""
    code, headers, _ = curl(signin_address(tmp_path, conf))
    assert code == 200
    cookie = re.match(r"kelvane_gui=([^;]+);", headers["set-cookie"][0]).group(1)
    code, _, page = curl(f"http://127.0.0.1:{port}/", "-b", f"kelvane_gui={cookie}")
    assert code == 200, page
    csrf = re.search(r'<meta name="csrf-token" content="([0-9a-f]{64})">', page).group(1)
    return cookie, csrf


def listening(port):
    out = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True).stdout
    return [line.split()[3] for line in out.splitlines() if line.split()[3].endswith(f":{port}")]


def thread_names(pid):
    names = []
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return names


# ---- curl ------------------------------------------------------------------------------


def test_refusals_csrf_and_confinement(tmp_path, gui):
    r, conf, values = gui()
    port = values["GUI_port"]
    base = f"http://127.0.0.1:{port}"
    assert listening(port) == [f"127.0.0.1:{port}"]
    token = (conf / "auth_token").read_text()

    code, headers, body = curl(base + "/")
    assert (code, body) == (401, "no authorization token\n")
    assert headers["cache-control"] == ["no-cache, no-store, must-revalidate"]

    # The sign-in address holds no token and works once.
    address = signin_address(tmp_path, conf)
    assert token not in address
    code, headers, _ = curl(address)
    assert code == 200
    set_cookie = headers["set-cookie"][0]
    assert set_cookie.endswith("; Path=/; HttpOnly; SameSite=Strict"), set_cookie
    assert token not in set_cookie
    code, headers, body = curl(address)
    assert (code, body) == (401, "invalid sign-in code\n")
    assert "set-cookie" not in headers

    cookie, csrf = session(tmp_path, conf, port)
    yaml_path = conf / "kelvane.yaml"
    before = yaml_path.read_text()
    new_text = before + "# edited through the GUI\n"
    body_json = json.dumps({"config": new_text})
    code, _, body = curl(base + "/agent/setConfig", "-X", "POST", "-b", f"kelvane_gui={cookie}",
                         "-H", "X-CSRF-Token: " + "0" * 64, "--data-binary", body_json)
    assert (code, body) == (403, "invalid CSRF token\n")
    assert yaml_path.read_text() == before
    code, _, body = curl(base + "/agent/setConfig", "-X", "POST", "-b", f"kelvane_gui={cookie}",
                         "-H", f"X-CSRF-Token: {csrf}", "--data-binary", body_json)
    assert (code, body) == (200, "Success")
    assert yaml_path.read_text() == new_text
    assert stat.S_IMODE(yaml_path.stat().st_mode) == 0o600

    auth = ["-b", f"kelvane_gui={cookie}", "-H", f"X-CSRF-Token: {csrf}"]
    valid = json.dumps({"config": UPTIME})
    code, _, body = curl(base + "/checks/setConfig/..%2Fx.yaml", "-X", "POST", *auth, "--data-binary", valid)
    assert (code, body) == (404, "")
    assert not (tmp_path / "conf" / "x.yaml").exists()

    outside = tmp_path / "outside"
    outside.mkdir()
    os.symlink(outside, tmp_path / "conf" / "conf.d" / "out.d")
    code, _, body = curl(base + "/checks/setConfig/out.d/conf.yaml", "-X", "POST", *auth, "--data-binary", valid)
    assert body != "Success"
    assert list(outside.iterdir()) == []

    # The limits: a head above 16 KiB, a body above 4 MiB.
    code, _, _ = curl(base + "/agent/ping", "-X", "POST", "-H", "X-Big: " + "a" * 17000)
    assert code == 431
    big = tmp_path / "big.json"
    big.write_text(json.dumps({"config": "#" * (4 * 1024 * 1024 + 1)}))
    code, _, _ = curl(base + "/agent/setConfig", "-X", "POST", *auth, "--data-binary", f"@{big}")
    assert code == 413
    assert yaml_path.read_text() == new_text

    # Tools: the bearer token, no CSRF value.
    code, _, body = curl(base + "/agent/ping", "-X", "POST", "-H", f"Authorization: Bearer {token}")
    assert code == 200 and body.isdigit(), body
    code, _, body = curl(base + "/agent/ping", "-X", "POST")
    assert (code, body) == (401, "invalid authorization scheme\n")

    r.stop()
    log = (tmp_path / "agent.log").read_text() + r.output()
    for secret in (token, cookie, csrf, address.rpartition("=")[2]):
        assert secret not in log
    assert listening(port) == []


def test_gui_off_starts_nothing(tmp_path, gui):
    port = free_port()
    r, conf, values = gui(GUI_port=-1)
    assert listening(port) == []
    assert not [n for n in thread_names(r.proc.pid) if n.startswith("gui")]
    # The local API answers an empty sign-in code.
    token = (conf / "auth_token").read_text()
    out = subprocess.run(["curl", "-sk", "--noproxy", "*", "-H", f"Authorization: Bearer {token}",
                          f"https://127.0.0.1:{values['cmd_port']}/agent/gui/csrf-token"],
                         capture_output=True, text=True, timeout=20)
    assert out.stdout == ""
    p = agent(tmp_path, "-c", str(conf), "launch-gui")
    assert "GUI not enabled" in p.stdout


SETS_METADATA = (
    "import zephrel_agent\n"
    "from kelvane_checks.base import AgentCheck\n\n"
    "class PyMeta(AgentCheck):\n"
    "    def check(self, instance):\n"
    "        zephrel_agent.set_check_metadata(self.check_id, 'version.raw', '4.2.1')\n")


def test_collector_page_shows_a_checks_inventory(tmp_path, gui):
    checksd = tmp_path / "checks.d"
    checksd.mkdir()
    (checksd / "pymeta.py").write_text(SETS_METADATA)
    confd = tmp_path / "conf" / "conf.d"
    confd.mkdir(parents=True)
    (confd / "pymeta.yaml").write_text("init_config:\n\ninstances:\n  - {}\n")
    r, conf, values = gui(inventories_enabled=True, additional_checksd=str(checksd))
    cookie, csrf = session(tmp_path, conf, values["GUI_port"])
    url = f"http://127.0.0.1:{values['GUI_port']}/agent/status/collector"
    auth = ["-X", "POST", "-b", f"kelvane_gui={cookie}", "-H", f"X-CSRF-Token: {csrf}"]
    page = {}

    def shown():
        page["code"], _, page["body"] = curl(url, *auth)
        return "Version.raw: 4.2.1<br>" in page["body"]
    poll(shown, 60, "the check's inventory on the collector page")
    assert page["code"] == 200
    m = re.search(r"Instance ID: (pymeta:[0-9a-f]+) .*?(?=Instance ID|$)", page["body"], re.S)
    assert m and "Version.raw: 4.2.1" in m.group(0), page["body"]


# ---- the browser -------------------------------------------------------------------------


@pytest.fixture
def browser(tmp_path):
    if not (CHROMIUM and CHROMEDRIVER):
        pytest.skip("chromium and chromedriver are needed")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        pytest.skip("python3-selenium is needed")
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for a in ("--headless=new", "--no-sandbox", f"--user-data-dir={tmp_path / 'profile'}", "--disable-gpu",
              "--window-size=1400,1000", "--no-proxy-server", "--disable-dev-shm-usage"):
        opts.add_argument(a)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
    driver.set_script_timeout(30)
    yield driver
    driver.quit()


def shot(driver, name):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    driver.save_screenshot(str(ARTIFACTS / f"{name}.png"))


def text_of(driver, css):
    try:
        return driver.find_element("css selector", css).text
    except Exception:  # not there yet
        return ""


def wait_text(driver, css, text, timeout=30):
    poll(lambda: text in text_of(driver, css), timeout, f"{text!r} in {css}")


def click(driver, css):
    driver.find_element("css selector", css).click()


def test_browser_scenario(tmp_path, gui, browser):
    r, conf, values = gui()
    port = values["GUI_port"]
    token = (conf / "auth_token").read_text()
    browser.get(signin_address(tmp_path, conf))
    poll(lambda: browser.current_url == f"http://127.0.0.1:{port}/", 20, "the page after sign-in")

    # General status, version and host name.
    wait_text(browser, "#general_status", "Agent Info")
    wait_text(browser, "#version", "Version: ")
    poll(lambda: re.search(r"Version: \d+\.\d+\.\d+", text_of(browser, "#version")), 20, "the version")
    wait_text(browser, "#hostname", '"e2e-host"')
    # Without spanhub the trace block says so.
    wait_text(browser, "#apmStats", "Status: Not running or not on localhost.")
    shot(browser, "general")
    # The trace block warns of a rate limiter that keeps less than every trace.
    for target, warned in ((0.25, "WARNING: Rate-limiter keep percentage: 25.00%"), (1.0, None)):
        shown = " ".join(browser.execute_script(
            "return ejs.render(apmTemplate, {stats: {ratebyservice: {'service:,env:': 1},"
            " ratelimiter: {TargetRate: arguments[0]}}})", target).split())
        assert "Default priority sampling rate: 100.00%" in shown
        if warned:
            assert warned in shown
        else:
            assert "Rate-limiter" not in shown

    # The cookie: HttpOnly, SameSite=Strict, not the token; scripts cannot read it.
    cookies = {c["name"]: c for c in browser.get_cookies()}
    c = cookies["kelvane_gui"]
    assert c["httpOnly"] is True and c["sameSite"] == "Strict"
    assert token not in c["value"]
    assert "kelvane_gui" not in browser.execute_script("return document.cookie")

    click(browser, '[data-view="collector"]')
    wait_text(browser, "#collector_status", "Running Checks")
    shot(browser, "collector")
    click(browser, '[data-view="log"]')
    wait_text(browser, "#log", "Agent.log")
    shot(browser, "log")
    # 450 lines: 200 and "Load more", then 400, then all without the link.
    browser.execute_script("""
        logRemaining = Array.from({length: 450}, (_, i) => "line" + i).join("<br>");
        $("#log_view").empty();
        showMoreLog();""")
    for shown, more in ((200, True), (400, True), (450, False)):
        assert browser.execute_script("return $('#log_view').text().split('line').length - 1") == shown
        links = browser.find_elements("css selector", "#log_view .load_more")
        assert bool(links) == more, shown
        if links:
            assert links[0].text == "Load more"
            links[0].click()
    click(browser, '[data-view="settings"]')
    poll(lambda: browser.execute_script("return !!document.querySelector('#settings .CodeMirror')"), 20,
         "the settings editor")
    assert "api_key" in browser.execute_script(
        "return document.querySelector('#settings .CodeMirror').CodeMirror.getValue()")
    shot(browser, "settings")

    # Manage checks: edit uptime.d/conf.yaml and save.
    click(browser, '[data-view="manage_checks"]')
    wait_text(browser, "#checks_list", "uptime.d/conf.yaml")
    shot(browser, "manage_checks")
    item = [e for e in browser.find_elements("css selector", "#checks_list li") if e.text == "uptime.d/conf.yaml"][0]
    item.click()
    poll(lambda: browser.execute_script("return !!document.querySelector('#checks_pane .CodeMirror')"), 20,
         "the check editor")
    edited = "instances:\n  - min_collection_interval: 30\n"
    browser.execute_script("document.querySelector('#checks_pane .CodeMirror').CodeMirror.setValue(arguments[0])",
                           edited)
    click(browser, "#save_check")
    wait_text(browser, "#checks_description", "Restart agent to apply changes.")
    path = tmp_path / "conf" / "conf.d" / "uptime.d" / "conf.yaml"
    assert path.read_text() == edited
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert browser.find_element("css selector", "#restart_status").is_displayed()
    shot(browser, "manage_checks_saved")

    # Add a check: a built-in one not enabled yet, from the empty template.
    from selenium.webdriver.support.ui import Select
    Select(browser.find_element("css selector", "#checks_dropdown")).select_by_value("add")
    wait_text(browser, "#checks_description", "Select a check to add.")
    names = [e.text for e in browser.find_elements("css selector", "#checks_list li")]
    assert "uptime" not in names and "cpu" in names, names
    [e for e in browser.find_elements("css selector", "#checks_list li") if e.text == "cpu"][0].click()
    wait_text(browser, "#checks_description", "Please create a new configuration file for this check below.")
    poll(lambda: browser.execute_script("return !!document.querySelector('#checks_pane .CodeMirror')"), 20,
         "the new check's editor")
    assert browser.execute_script(
        "return document.querySelector('#checks_pane .CodeMirror').CodeMirror.getValue()") == \
        "# Add your configuration here"
    browser.execute_script("document.querySelector('#checks_pane .CodeMirror').CodeMirror.setValue(arguments[0])",
                           UPTIME)
    click(browser, "#add_check")
    added = tmp_path / "conf" / "conf.d" / "cpu.d" / "conf.yaml"
    poll(added.exists, 20, "the added check's file")
    assert added.read_text() == UPTIME
    shot(browser, "add_check")

    # A test run from the page, with the page's own CSRF value.
    answer = browser.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const token = document.querySelector('meta[name="csrf-token"]').content;
        fetch("checks/run/uptime/once", {method: "POST", headers: {"X-CSRF-Token": token}})
          .then(r => r.json()).then(done, e => done({error: String(e)}));""")
    assert answer.get("success") == "true", answer
    assert "Uptime run result: " in answer["html"]
    # Without the value the same request is refused.
    refused = browser.execute_async_script("""
        const done = arguments[arguments.length - 1];
        fetch("checks/run/uptime/once", {method: "POST"}).then(r => done(r.status), e => done(String(e)));""")
    assert refused == 403

    click(browser, '[data-view="checks_summary"]')
    wait_text(browser, "#checks_summary", "Check Name")
    shot(browser, "checks_summary")

    click(browser, '[data-view="flare"]')
    wait_text(browser, "#flare", "Your logs and configuration files will be collected and sent to Kelvane Support.")
    browser.find_element("css selector", "#email").send_keys("nobody@example")
    click(browser, "#submit_flare")
    wait_text(browser, "#flare_description", "Please enter a valid email address.")
    shot(browser, "flare")


@pytest.mark.skipif(not SPANHUB.exists(), reason=f"{SPANHUB} is not built")
def test_trace_block_with_spanhub(tmp_path, gui, browser):
    r, conf, values = gui()
    s = Spanhub(tmp_path, conf / "kelvane.yaml")
    try:
        rport = values["apm_config"]["receiver_port"]
        poll(lambda: subprocess.run(["curl", "-s", "--noproxy", "*", f"http://127.0.0.1:{rport}/info"],
                                    capture_output=True).returncode == 0, 30, "spanhub")
        browser.get(signin_address(tmp_path, conf))
        wait_text(browser, "#apmStats", "Status: Running")
        assert "Receiver (previous minute)" in text_of(browser, "#apmStats")
        shot(browser, "general_with_spanhub")
    finally:
        s.stop()
