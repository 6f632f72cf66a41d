"""An address the PC gets while the studio runs (a laptop moved to another network, Wi-Fi to Ethernet, a new
DHCP lease) reaches the chat: the panel takes it within seconds, and so does the real Open WebUI's socket,
started as the launcher starts it, with no restart. Run in a network namespace of its own, where the test adds
the address after the start."""
import os
import shutil
import socket
import subprocess
import sys
import time

import pytest

import realwebui
from fakes.fake_ollama import FakeOllama

ROOT = realwebui.ROOT
NEW = "192.168.77.5"  # the PC's new LAN address
INSIDE = "TAVRO_NEW_ADDRESS_INSIDE"


def upgrade(address, port, origin):
    """The status line of the chat socket's WebSocket handshake through the panel, as a phone's page sends it."""
    with socket.create_connection((address, port), timeout=60) as s:
        lines = ["GET /ws/socket.io/?EIO=4&transport=websocket HTTP/1.1", f"Host: {address}:{port}",
                 "Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                 "Sec-WebSocket-Version: 13", f"Origin: {origin}", "Sec-Fetch-Site: same-origin"]
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        return s.recv(4096).decode(errors="replace").split("\r\n", 1)[0]


def status_via(address, port):
    with socket.create_connection((address, port), timeout=30) as s:
        s.sendall(f"GET /_tavro/api/state HTTP/1.1\r\nHost: {address}:{port}\r\nConnection: close\r\n\r\n".encode())
        return s.recv(4096).decode(errors="replace").split(" ", 2)[1]


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)


def test_a_lan_address_added_after_the_start_reaches_the_chats_socket():
    if not realwebui.available():
        pytest.skip("no Open WebUI in .venv-webui (scripts/deps installs it unless TAVRO_WEBUI_TESTS=0)")
    if not realwebui.redis_available() or not shutil.which("ip") or not shutil.which("unshare"):
        pytest.skip("needs redis-server, ip and unshare")
    if os.environ.get(INSIDE) != "1":
        # the namespace's own network: only its loopback until the test adds the address
        run = subprocess.run(["unshare", "--user", "--map-root-user", "--net", "--", sys.executable, "-m", "pytest",
                              "-q", "-p", "no:xdist", "-p", "no:cacheprovider", f"{__file__}::{test_a_lan_address_added_after_the_start_reaches_the_chats_socket.__name__}"],
                             cwd=ROOT / "tests", env={**os.environ, INSIDE: "1"}, capture_output=True,
                             timeout=realwebui.START_LIMIT + 180)
        assert run.returncode == 0, run.stdout.decode()[-6000:] + run.stderr.decode()[-2000:]
        return
    ip("link", "set", "lo", "up")
    ollama = FakeOllama(installed=["qwen3:8b"]).start()
    try:
        chat = realwebui.ProbedChat(ollama.url, "tavro-address-", {"PANEL_PROBE_BIND": "0.0.0.0", "PANEL_PROBE_OTHERS": "1"})
    except BaseException:
        ollama.stop()
        raise
    try:
        port = chat.panel
        assert upgrade("127.0.0.1", port, f"http://127.0.0.1:{port}").split(" ")[1] == "101", "an address of the start"
        # the PC's new address, after the start
        ip("link", "add", "eth1", "type", "veth", "peer", "name", "eth2")
        ip("addr", "add", NEW + "/24", "dev", "eth1")
        ip("link", "set", "eth1", "up")
        ip("link", "set", "eth2", "up")
        end = time.monotonic() + 15
        while status_via(NEW, port) != "200" and time.monotonic() < end:
            time.sleep(0.5)
        assert status_via(NEW, port) == "200", "the panel takes the new address"
        assert upgrade(NEW, port, f"http://{NEW}:{port}").split(" ")[1] == "101", "the chat's socket refused it"
        # and an origin the panel does not take stays refused, by the panel and by the chat
        assert upgrade(NEW, port, "http://192.168.77.6:8081").split(" ")[1] == "403"
    finally:
        chat.stop()  # the probe ends the chat server and its Redis
        ollama.stop()
