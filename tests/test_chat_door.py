"""The chat server has one door, the panel, and it opens only for the studio's page: the real Open WebUI,
started as the launcher starts it (panel_probe with an Ollama port), lets nothing in on its own port
without the key the panel adds, grants no other origin, and the panel refuses what a page of another
origin sends it to change something. The callers here are what a browser sends for a page on another
port of this machine, a file opened from the disk (Origin "null") and a name rebound to 127.0.0.1."""
import http.client
import json
import socket
import uuid

import pytest

import realwebui
from fakes.fake_ollama import FakeOllama

ROOT = realwebui.ROOT
OTHER = "http://127.0.0.1:8888"  # a notebook, a dev server, ComfyUI's page


@pytest.fixture(scope="module")
def door():
    if not realwebui.available():
        pytest.skip("no Open WebUI in .venv-webui (scripts/deps installs it unless TAVRO_WEBUI_TESTS=0)")
    ollama = FakeOllama(installed=["qwen3:8b"]).start()
    try:
        chat = realwebui.ProbedChat(ollama.url, "tavro-door-")
    except BaseException:
        ollama.stop()
        raise
    yield {"panel": chat.panel, "chat": chat.chat}
    chat.stop()  # the probe ends the chat server it started
    ollama.stop()


def send(port, method, path, headers=None, body=None):
    """(status, headers lower-cased, body text) of one request to 127.0.0.1:port."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    h = {"Host": f"127.0.0.1:{port}", **(headers or {})}
    data = body.encode() if isinstance(body, str) else body
    c.request(method, path, body=data, headers=h)
    r = c.getresponse()
    out = (r.status, {k.lower(): v for k, v in r.getheaders()}, r.read().decode(errors="replace"))
    c.close()
    return out


def own(port):
    return {"Origin": f"http://127.0.0.1:{port}", "Sec-Fetch-Site": "same-origin"}


JSON = {"Content-Type": "application/json"}
SIGNIN = json.dumps({"email": "", "password": ""})


def upgrade(port, path, headers):
    """The status line of a WebSocket upgrade."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        lines = [f"GET {path} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Upgrade: websocket", "Connection: Upgrade",
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"]
        lines += [f"{k}: {v}" for k, v in headers.items()]
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        return s.recv(4096).decode(errors="replace").split("\r\n", 1)[0]


def signed_in(door):
    status, _, body = send(door["panel"], "POST", "/api/v1/auths/signin", {**own(door["panel"]), **JSON}, SIGNIN)
    assert status == 200, body
    return json.loads(body)["token"]


def test_the_chats_own_port_lets_nothing_in(door):
    port = door["chat"]
    cases = [
        ("its health", "GET", "/health", {}, None),
        ("its page", "GET", "/", {}, None),
        ("the built-in sign-in", "POST", "/api/v1/auths/signin", JSON, SIGNIN),
        ("another port's preflight", "OPTIONS", "/api/v1/auths/signin",
         {"Origin": OTHER, "Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "content-type"},
         None),
        ("a file's sign-in", "POST", "/api/v1/auths/signin", {"Origin": "null", **JSON}, SIGNIN),
        ("a bodiless reset from another port", "POST", "/api/v1/retrieval/reset/uploads",
         {"Origin": OTHER, "Sec-Fetch-Site": "same-site"}, None),
        ("a rebound name", "POST", "/api/v1/auths/signin", {"Host": f"rebound.example:{port}", **JSON}, SIGNIN),
    ]
    for what, method, path, headers, body in cases:
        status, h, text = send(port, method, path, headers, body)
        assert (status, text) == (403, "forbidden"), what
        assert "access-control-allow-origin" not in h, what
    assert upgrade(port, "/ws/socket.io/?EIO=4&transport=websocket", {"Origin": OTHER}).split(" ")[1] == "403"
    assert upgrade(port, "/ws/socket.io/?EIO=4&transport=websocket", {}).split(" ")[1] == "403"


def test_through_the_panel_only_its_own_page_writes_and_only_its_origins_are_granted(door):
    port = door["panel"]
    token = signed_in(door)  # the panel's own page: the door opens
    assert token
    # the panel's own refusal, in the language the probe runs in
    refused = ("A request from a page of another site was refused", "Запрос со страницы другого сайта отклонён")
    for what, headers in [("another port's page", {"Origin": OTHER}), ("a file", {"Origin": "null"}),
                          ("fetch metadata", {"Sec-Fetch-Site": "same-site"})]:
        status, h, text = send(port, "POST", "/api/v1/auths/signin", {**headers, **JSON}, SIGNIN)
        assert status == 403 and text.strip() in refused, what
        status, h, text = send(port, "OPTIONS", "/api/v1/auths/signin",
                               {**headers, "Access-Control-Request-Method": "POST"})
        assert status == 403 and "access-control-allow-origin" not in h, what
        assert upgrade(port, "/ws/socket.io/?EIO=4&transport=websocket", headers).split(" ")[1] == "403", what
    # what a page elsewhere may read: the chat server grants it nothing, its own origins only
    _, h, _ = send(port, "GET", "/api/config", {"Origin": OTHER})
    assert h.get("access-control-allow-origin") != OTHER
    _, h, _ = send(port, "GET", "/api/config", own(port))
    assert h.get("access-control-allow-origin") == f"http://127.0.0.1:{port}"
    # the chat's socket opens for the panel's page (the chat's server takes its origin)
    assert upgrade(port, "/ws/socket.io/?EIO=4&transport=websocket", own(port)).split(" ")[1] == "101"
    # a name that is not this machine's
    assert send(port, "GET", "/api/config", {"Host": f"rebound.example:{port}"})[0] == 421


def test_bodiless_resets_from_elsewhere_change_nothing(door):
    panel = door["panel"]
    token = signed_in(door)
    auth = {"Authorization": "Bearer " + token}
    boundary = uuid.uuid4().hex
    form = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"kept.txt\"\r\n"
            f"Content-Type: text/plain\r\n\r\nkept\r\n--{boundary}--\r\n")
    status, _, text = send(panel, "POST", "/api/v1/files/?process=false",
                           {**own(panel), **auth, "Content-Type": "multipart/form-data; boundary=" + boundary}, form)
    assert status == 200, text
    kept = json.loads(text)["id"]
    cookie = {"Cookie": "token=" + token}  # what the browser sends with a no-cors POST from elsewhere
    for path in ("/api/v1/retrieval/reset/uploads", "/api/v1/retrieval/reset/db"):
        for port in (panel, door["chat"]):
            status, _, _ = send(port, "POST", path, {"Origin": OTHER, "Sec-Fetch-Site": "same-site", **cookie})
            assert status == 403, (path, port)
    status, _, text = send(panel, "GET", f"/api/v1/files/{kept}", {**own(panel), **auth})
    assert status == 200, text
