"""End to end: the forwarder's connection events ("ConnectionEvents",
"ErrorsByType" in /debug/vars, "connection_events" on /telemetry) come from
the transfers themselves: a name looked up, a new connection, a closed
port, a server whose certificate no trusted CA signed, a lookup that fails."""

import json
import shutil
import socket
import ssl
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer

import pytest

from test_agent import AGENT, OPENER, Receiver, env_for, free_port, poll, write_config

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")


def fetch(port, path):
    try:
        with OPENER.open(f"http://127.0.0.1:{port}{path}", timeout=5) as resp:
            return resp.read().decode()
    except OSError:
        return ""


def transactions(port):
    text = fetch(port, "/debug/vars")
    return json.loads(text)["forwarder"]["Transactions"] if text else None


def start(tmp_path, kel_url, *prefix):
    # The host payload goes at start: the first attempt comes at once.
    conf, settings = write_config(tmp_path, kel_url=kel_url, enable_metadata_collection=True,
                                  **{"telemetry.enabled": True})
    proc = subprocess.Popen([*prefix, str(AGENT), "-c", str(conf), "run"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env_for(tmp_path))
    return proc, settings["expvar_port"]


def stop(proc):
    proc.terminate()
    assert proc.wait(timeout=30) == 0


def test_lookups_and_new_connections_are_counted(tmp_path):
    with Receiver() as rx:
        proc, port = start(tmp_path, f"http://localhost:{rx.port}")
        try:
            def posted():
                t = transactions(port)
                return t if t and t["Success"] >= 2 else None
            t = poll(posted, 60, "two posts")
            events = t["ConnectionEvents"]
            assert events["DNSSuccess"] >= 1, events
            assert 1 <= events["ConnectSuccess"] <= t["Success"], t
            assert "dns_lookup_success" in fetch(port, "/telemetry")
        finally:
            stop(proc)


def test_a_closed_port_counts_connection_errors(tmp_path):
    closed = free_port()
    proc, port = start(tmp_path, f"http://127.0.0.1:{closed}")
    try:
        poll(lambda: (transactions(port) or {}).get("ErrorsByType", {}).get("ConnectionErrors", 0) >= 1, 60,
             "a connection error")
        assert transactions(port)["ErrorsByType"]["DNSErrors"] == 0
    finally:
        stop(proc)


def test_an_unknown_ca_counts_tls_errors(tmp_path):
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "1", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            self.send_response(202)
            self.end_headers()

        def log_message(self, *a):
            pass

    server = HTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(cert), str(key))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    proc, port = start(tmp_path, f"https://127.0.0.1:{server.server_address[1]}")
    try:
        poll(lambda: (transactions(port) or {}).get("ErrorsByType", {}).get("TLSErrors", 0) >= 1, 60,
             "a TLS error")
        poll(lambda: "TLS Handshake failure:" in (tmp_path / "agent.log").read_text(errors="replace"), 10,
             "the TLS failure line")
    finally:
        stop(proc)
        server.shutdown()


def test_a_failed_lookup_counts_dns_errors(tmp_path):
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed")
    # A resolver that nothing answers, in a mount namespace of its own:
    # nothing leaves the host.
    resolv = tmp_path / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    probe = subprocess.run(["unshare", "--mount", "sh", "-c", f"mount --bind {resolv} /etc/resolv.conf && true"],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"no mount namespace here: {probe.stderr.decode()}")
    proc, port = start(tmp_path, "http://intake.kelvane-test.example:80", "unshare", "--mount", "sh", "-c",
                       f'mount --bind {resolv} /etc/resolv.conf && exec "$0" "$@"')
    try:
        poll(lambda: (transactions(port) or {}).get("ErrorsByType", {}).get("DNSErrors", 0) >= 1, 60,
             "a DNS error")
    finally:
        stop(proc)
