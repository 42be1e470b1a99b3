#!/usr/bin/python3
"""Load time of the GUI's page: `agent run` with the GUI on, a headless
Chromium (fresh profile) signed in with `launch-gui`'s address, then 30 loads
of "/". For each load: navigation start to `domInteractive`, and navigation
start to the general status view filled (the page's performance mark
"general-status-filled"). Prints the medians and the 90th percentiles.

    bench/gui_load.py [build-dir] [loads]     # targets: filled <= 600 ms, domInteractive <= 200 ms (median)
    AGENT_CPUS=0,1 bench/gui_load.py          # the agent on 2 processors
"""

import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
LOADS = int(sys.argv[2]) if len(sys.argv) > 2 else 30
AGENT = BUILD.resolve() / "bin" / "agent"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def poll(check, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        v = check()
        if v:
            return v
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.05)


def main():
    d = Path(tempfile.mkdtemp(prefix="kelvane-gui-load."))
    gui_port = free_port()
    (d / "conf.d" / "uptime.d").mkdir(parents=True)
    (d / "conf.d" / "uptime.d" / "conf.yaml").write_text("instances:\n  - {}\n")
    (d / "kelvane.yaml").write_text("\n".join([
        "hostname: bench-host", "api_key: 00000000000000000000000000000000", "kel_url: http://127.0.0.1:9",
        "log_level: warn", f"log_file: {d / 'agent.log'}", f"run_path: {d}", f'expvar_port: "{free_port()}"',
        f"cmd_port: {free_port()}", f"zepstatsd_port: {free_port()}", "cloud_provider_metadata: []",
        f"GUI_port: {gui_port}", f"confd_path: {d / 'conf.d'}"]) + "\n")
    pin = ["taskset", "-c", os.environ["AGENT_CPUS"]] if os.environ.get("AGENT_CPUS") else []
    env = dict(os.environ, KELVANE_SERVICE_ROOT=str(d / "services"))
    agent = subprocess.Popen(pin + [str(AGENT), "run", "-c", str(d)], stdout=open(d / "out.txt", "w"),
                             stderr=subprocess.STDOUT, env=env)
    driver = None
    try:
        def address():
            p = subprocess.run([str(AGENT), "-c", str(d), "launch-gui"], capture_output=True, text=True, env=env)
            m = re.search(r"http://127\.0\.0\.1:\d+/authenticate\?csrf=[0-9a-f]{64}", p.stdout)
            return m.group(0) if m else None
        url = poll(address, 60, "the GUI")
        opts = webdriver.ChromeOptions()
        opts.binary_location = shutil.which("chromium")
        for a in ("--headless=new", "--no-sandbox", f"--user-data-dir={d / 'profile'}", "--disable-gpu",
                  "--window-size=1400,1000", "--no-proxy-server", "--disable-dev-shm-usage"):
            opts.add_argument(a)
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=opts)
        driver.get(url)
        poll(lambda: driver.current_url.endswith(f":{gui_port}/"), 20, "the page")
        filled, interactive = [], []
        for i in range(LOADS + 1):
            driver.get(f"http://127.0.0.1:{gui_port}/")
            t = poll(lambda: driver.execute_script("""
                const m = performance.getEntriesByName("general-status-filled");
                const n = performance.getEntriesByType("navigation")[0];
                return m.length && n ? [m[0].startTime, n.domInteractive] : null;"""), 30, "the status view")
            if i == 0:
                continue  # the first load fills the browser's cache
            filled.append(t[0])
            interactive.append(t[1])

        def q90(v):
            return sorted(v)[int(len(v) * 0.9) - 1]
        print(f"loads: {LOADS}")
        print(f"navigation start -> general status filled: median {statistics.median(filled):.0f} ms, "
              f"p90 {q90(filled):.0f} ms (target <= 600 ms)")
        print(f"navigation start -> domInteractive:        median {statistics.median(interactive):.0f} ms, "
              f"p90 {q90(interactive):.0f} ms (target <= 200 ms)")
        print(json.dumps({"filled_ms": filled, "dom_interactive_ms": interactive}))
    finally:
        if driver:
            driver.quit()
        agent.send_signal(2)
        try:
            agent.wait(30)
        except subprocess.TimeoutExpired:
            agent.kill()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
