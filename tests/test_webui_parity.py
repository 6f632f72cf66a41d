"""The fake chat server answers as the real Open WebUI does, and the panel's proxy carries the real one:
its page with the frame guard, its socket.io WebSocket, a streamed chat answer."""
import asyncio
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

import aiohttp
import pytest

import realwebui
from fakes.fake_ollama import FakeOllama
from fakes.fake_openwebui import FakeOpenWebUI


@pytest.fixture(scope="module")
def real_webui():
    """One real Open WebUI for this run, with the fake Ollama as its model server; ended by its pid."""
    if not realwebui.available():
        pytest.skip("no Open WebUI in .venv-webui (scripts/deps installs it unless TAVRO_WEBUI_TESTS=0)")
    ollama = FakeOllama(installed=["qwen3:8b"]).start()
    ollama.chat_reply = "one two three four five six"
    ollama.stream_gap = 0.15
    server = realwebui.RealWebUI(ollama.url)
    yield server
    server.stop()
    ollama.stop()

TOOL = '''"""
title: Parity probe
"""
from pydantic import BaseModel


class Tools:
    class Valves(BaseModel):
        language: str = "ru"
        steps: int = 20

    def __init__(self):
        self.valves = self.Valves()

    async def ping(self) -> str:
        """Answers pong."""
        return "pong"
'''

FILTER = '''"""
title: Parity filter
"""
from pydantic import BaseModel


class Filter:
    class Valves(BaseModel):
        language: str = "ru"

    def __init__(self):
        self.valves = self.Valves()

    def inlet(self, body: dict) -> dict:
        return body
'''


def call(base, method, path, body=None, token=None, raw=None, ctype="application/json"):
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    headers = {"Content-Type": ctype}
    if token:
        headers["Authorization"] = "Bearer " + token
    req = urllib.request.Request(base + path, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            status, text = r.status, r.read()
    except urllib.error.HTTPError as e:
        status, text = e.code, e.read()
    try:
        return status, json.loads(text)
    except ValueError:
        return status, text


def walk(base, token_for):
    """The calls the studio makes, in order, with their answers. Ids made on the way are kept in ctx."""
    out = []
    ctx = {}

    def step(name, method, path, body=None, auth=True, **kw):
        path = path.format(**ctx)
        if callable(body):
            body = body(ctx)
        status, answer = call(base, method, path, body, ctx.get("token") if auth else None, **kw)
        out.append((name, status, answer))
        return status, answer

    step("me without token", "GET", "/api/v1/auths/", auth=False)
    _, signed = step("sign-in", "POST", "/api/v1/auths/signin", {"email": "", "password": ""}, auth=False)
    ctx["token"] = signed["token"]
    step("me", "GET", "/api/v1/auths/")
    tool = {"id": "tavro_parity", "name": "Parity", "content": TOOL, "meta": {"description": "probe"}}
    step("tool missing", "GET", "/api/v1/tools/id/tavro_parity")
    step("tool create", "POST", "/api/v1/tools/create", tool)
    step("tool create again", "POST", "/api/v1/tools/create", tool)
    step("tool get", "GET", "/api/v1/tools/id/tavro_parity")
    step("tool update", "POST", "/api/v1/tools/id/tavro_parity/update", tool)
    step("tool update partial", "POST", "/api/v1/tools/id/tavro_parity/update", {"name": "x"})
    step("tool update missing", "POST", "/api/v1/tools/id/tavro_nothing/update", dict(tool, id="tavro_nothing"))
    step("valves set", "POST", "/api/v1/tools/id/tavro_parity/valves/update", {"language": "en", "steps": 30})
    step("valves get", "GET", "/api/v1/tools/id/tavro_parity/valves")
    step("valves wrong type", "POST", "/api/v1/tools/id/tavro_parity/valves/update", {"steps": "many"})
    step("valves unknown key", "POST", "/api/v1/tools/id/tavro_parity/valves/update", {"no_such_valve": 1})
    step("valves after", "GET", "/api/v1/tools/id/tavro_parity/valves")
    step("valves missing tool", "POST", "/api/v1/tools/id/tavro_nothing/valves/update", {})
    step("valves get missing tool", "GET", "/api/v1/tools/id/tavro_nothing/valves")
    fn = {"id": "tavro_parity_filter", "name": "Parity filter", "content": FILTER, "meta": {"description": "f"}}
    step("function missing", "GET", "/api/v1/functions/id/tavro_parity_filter")
    step("function create", "POST", "/api/v1/functions/create", fn)
    step("function toggle", "POST", "/api/v1/functions/id/tavro_parity_filter/toggle")
    step("function toggle back", "POST", "/api/v1/functions/id/tavro_parity_filter/toggle")
    step("function toggle global", "POST", "/api/v1/functions/id/tavro_parity_filter/toggle/global")
    step("function toggle missing", "POST", "/api/v1/functions/id/tavro_nothing/toggle")
    step("function valves", "POST", "/api/v1/functions/id/tavro_parity_filter/valves/update", {"language": "en"})
    step("function valves missing", "POST", "/api/v1/functions/id/tavro_nothing/valves/update", {})
    preset = {"id": "tavro-parity", "name": "Parity", "base_model_id": "qwen3:8b",
              "meta": {"toolIds": ["tavro_parity"]}, "params": {"system": "s"}}
    step("model missing", "GET", "/api/v1/models/model?id=tavro-parity")
    step("model create partial", "POST", "/api/v1/models/create", {"id": "tavro-parity", "name": "P",
                                                                     "base_model_id": "qwen3:8b"})
    step("model create", "POST", "/api/v1/models/create", dict(preset, access_grants=[
        {"principal_type": "user", "principal_id": "*", "permission": "read"}]))
    step("model get", "GET", "/api/v1/models/model?id=tavro-parity")
    step("model create again", "POST", "/api/v1/models/create", preset)
    step("model update missing", "POST", "/api/v1/models/model/update", dict(preset, id="tavro-nothing"))
    step("model delete", "POST", "/api/v1/models/model/delete", {"id": "tavro-parity"})
    step("model delete again", "POST", "/api/v1/models/model/delete", {"id": "tavro-parity"})
    step("knowledge without description", "POST", "/api/v1/knowledge/create", {"name": "Studio"})
    _, k = step("knowledge create", "POST", "/api/v1/knowledge/create", {"name": "Studio", "description": ""})
    ctx["kid"] = k["id"]
    step("knowledge get", "GET", "/api/v1/knowledge/{kid}")
    everyone = [{"principal_type": "user", "principal_id": "*", "permission": "read"}]
    step("knowledge access", "POST", "/api/v1/knowledge/{kid}/access/update", {"access_grants": everyone})
    step("knowledge access missing", "POST", "/api/v1/knowledge/nope/access/update", {"access_grants": everyone})
    step("knowledge shared", "POST", "/api/v1/knowledge/create",
         {"name": "Shared", "description": "", "access_grants": everyone})
    step("knowledge list", "GET", "/api/v1/knowledge/?page=1")
    step("knowledge files", "GET", "/api/v1/knowledge/{kid}/files")
    step("knowledge add unknown file", "POST", "/api/v1/knowledge/{kid}/file/add", {"file_id": "nope"})
    boundary = "TavroParity"
    form = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"guide.md\"\r\n"
            f"Content-Type: text/markdown\r\n\r\n# Guide\r\n--{boundary}--\r\n").encode()
    _, f = step("file upload", "POST", "/api/v1/files/?process=false", raw=form,
                ctype=f"multipart/form-data; boundary={boundary}")
    ctx["fid"] = f["id"]
    step("file list", "GET", "/api/v1/files/")
    step("file delete", "DELETE", "/api/v1/files/{fid}")
    step("file delete again", "DELETE", "/api/v1/files/{fid}")
    # a second file whose content the collection holds already is refused
    same = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{{}}\"\r\n"
            f"Content-Type: text/markdown\r\n\r\n# Same words\n\nin both files.\n\r\n--{boundary}--\r\n")
    for n, name in enumerate(("same.md", "same-copy.md")):
        _, f = step("knowledge upload %d" % n, "POST", "/api/v1/files/?process=true&process_in_background=false",
                    raw=same.format(name).encode(), ctype=f"multipart/form-data; boundary={boundary}")
        ctx["same%d" % n] = f["id"]
    step("knowledge add", "POST", "/api/v1/knowledge/{kid}/file/add", {"file_id": "{same0}".format(**ctx)})
    step("knowledge add again", "POST", "/api/v1/knowledge/{kid}/file/add", {"file_id": "{same0}".format(**ctx)})
    step("knowledge add the same content", "POST", "/api/v1/knowledge/{kid}/file/add",
         {"file_id": "{same1}".format(**ctx)})
    return out


# Answers whose whole body must be the same, not only their keys.
SAME_BODY = {"valves set", "valves get", "valves unknown key", "valves after", "model delete", "file delete",
             "knowledge add the same content"}


def test_the_fake_chat_server_answers_as_the_real_one(real_webui):
    with FakeOpenWebUI() as fake:
        fake_walk = walk(fake.url, None)
    real_walk = walk(real_webui.url, None)
    problems = []
    for (name, fs, fa), (_, rs, ra) in zip(fake_walk, real_walk):
        if fs != rs:
            problems.append(f"{name}: status {fs} (fake) vs {rs} (real): {str(ra)[:200]}")
            continue
        if isinstance(fa, dict) and isinstance(ra, dict):
            extra = set(fa) - set(ra)
            if extra:
                problems.append(f"{name}: keys the real server does not give: {sorted(extra)}")
            for key in ("content", "specs", "valves", "files", "items", "total", "is_active", "is_global", "token"):
                if (key in fa) != (key in ra):
                    problems.append(f"{name}: key {key!r} in fake {key in fa}, in real {key in ra}")
            # the grants as each server keeps them, their ids aside
            grants = [sorted((g["principal_type"], g["principal_id"], g["permission"]) for g in a.get("access_grants") or [])
                      for a in (fa, ra)]
            if grants[0] != grants[1]:
                problems.append(f"{name}: access_grants {grants[0]} (fake) vs {grants[1]} (real)")
            for key in ("is_active", "is_global", "files"):
                # a list of files is compared by its length: the ids are each server's own
                f_v, r_v = (fa.get(key), ra.get(key)) if key != "files" else (
                    len(fa[key]) if isinstance(fa.get(key), list) else fa.get(key),
                    len(ra[key]) if isinstance(ra.get(key), list) else ra.get(key))
                if key in fa and key in ra and f_v != r_v:
                    problems.append(f"{name}: {key} {fa[key]!r} (fake) vs {ra[key]!r} (real)")
        elif type(fa) is not type(ra):
            problems.append(f"{name}: a {type(fa).__name__} (fake) vs a {type(ra).__name__} (real)")
        if name in SAME_BODY and fa != ra:
            problems.append(f"{name}: {fa!r} (fake) vs {ra!r} (real)")
    assert len(fake_walk) == len(real_walk)
    assert not problems, "\n".join(problems)


@pytest.fixture(scope="module")
def panel(real_webui):
    """The launcher's panel server alone, in front of the real chat server."""
    build = pathlib.Path(os.environ.get("BUILD_DIR", realwebui.ROOT / "build"))
    probe = build / "launcher" / "panel_probe"
    assert probe.exists(), f"{probe} is missing: build first"
    work = tempfile.TemporaryDirectory(prefix="tavro-panel-")
    port = realwebui.free_port()
    proc = subprocess.Popen([str(probe), work.name, str(port), str(real_webui.port)], stdout=subprocess.PIPE)
    assert proc.stdout.readline().strip() == b"listening"
    yield f"http://127.0.0.1:{port}"
    proc.terminate()
    proc.wait(10)
    work.cleanup()


def test_the_real_chat_page_comes_through_with_the_frame_guard(panel):
    req = urllib.request.Request(panel + "/", headers={"Sec-Fetch-Dest": "iframe", "Accept": "text/html",
                                                        "Accept-Encoding": "gzip"})
    with urllib.request.urlopen(req, timeout=30) as r:
        page = r.read().decode()
        assert r.headers.get("Content-Encoding") is None
        assert "Sec-Fetch-Dest" in r.headers.get("Vary", "")
    head = page.lower().find("<head")
    assert 0 <= head < 4096
    assert page.find("<script>(function(){try{if(window.top!==window.self)") == page.find(">", head) + 1
    # the same address as a top-level page is the panel's own shell
    req = urllib.request.Request(panel + "/", headers={"Sec-Fetch-Dest": "document"})
    with urllib.request.urlopen(req, timeout=30) as r:
        assert r.read() == (realwebui.ROOT / "launcher/web/index.html").read_bytes()


def test_socket_io_and_a_streamed_answer_through_the_proxy(panel, real_webui):
    _, signed = call(panel, "POST", "/api/v1/auths/signin", {"email": "", "password": ""})
    token = signed["token"]
    preset = {"id": "tavro-stream", "name": "Stream", "base_model_id": "qwen3:8b", "meta": {}, "params": {}}
    call(panel, "POST", "/api/v1/models/create", preset, token)

    async def run():
        async with aiohttp.ClientSession() as s:
            ws_url = panel.replace("http", "ws") + "/ws/socket.io/?EIO=4&transport=websocket"
            async with s.ws_connect(ws_url) as ws:
                opened = await ws.receive_str(timeout=10)
                assert opened.startswith("0{") and '"sid"' in opened
                await ws.send_str("40" + json.dumps({"token": token}))
                assert (await ws.receive_str(timeout=10)).startswith("40{")
                await ws.send_str("421" + json.dumps(["user-join", {"auth": {"token": token}}]))
                acked = await ws.receive_str(timeout=10)
                assert acked.startswith("431[") and '"id"' in acked
            body = {"model": "qwen3:8b", "stream": True, "messages": [{"role": "user", "content": "count"}]}
            arrived = []
            async with s.post(panel + "/api/chat/completions", json=body,
                              headers={"Authorization": "Bearer " + token}) as r:
                assert r.status == 200, await r.text()
                async for chunk in r.content.iter_any():
                    arrived.append((time.monotonic(), chunk.decode(errors="replace")))
            return arrived

    arrived = asyncio.run(run())
    text = "".join(c for _, c in arrived)
    for word in ("one", "three", "six"):
        assert word in text, text[:500]
    # the words came apart, as the model server wrote them (0.15 s between them), not in one piece
    pieces = [t for t, c in arrived if "content" in c]
    assert len(pieces) >= 3
    assert pieces[-1] - pieces[0] >= 0.5


def sign_up_road(base):
    """A first start with sign-in on, as the studio meets it: each step's status, and what it says of the
    first sign-up (the onboarding flag, the account's role)."""
    out = []
    password = "probe-Passw0rd!"
    for name, method, path, body in (
            ("config", "GET", "/api/config", None),
            ("built-in sign-in", "POST", "/api/v1/auths/signin", {"email": "admin@localhost", "password": "admin"}),
            ("sign-up", "POST", "/api/v1/auths/signup", {"name": "Admin", "email": "admin@localhost",
                                                        "password": password}),
            ("config after", "GET", "/api/config", None),
            ("second sign-up", "POST", "/api/v1/auths/signup", {"name": "B", "email": "b@localhost",
                                                               "password": password}),
            ("sign-in", "POST", "/api/v1/auths/signin", {"email": "admin@localhost", "password": password})):
        status, answer = call(base, method, path, body)
        said = answer if isinstance(answer, dict) else {}
        out.append((name, status, said.get("onboarding"), said.get("role")))
    return out


def fake_child(env):
    """The fake chat server as the launcher starts it (tests/fakes/child.py), in the environment given."""
    port = realwebui.free_port()
    code = f"import sys; sys.path.insert(0, {str(realwebui.ROOT / 'tests')!r}); from fakes.child import main; " \
           "main('openwebui')"
    proc = subprocess.Popen([sys.executable, "-c", code, "serve", "--host", "127.0.0.1", "--port", str(port)],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    assert realwebui.wait_http(f"http://127.0.0.1:{port}/health", 30), "the fake did not start"
    return proc, f"http://127.0.0.1:{port}"


def test_the_fake_takes_the_sign_in_switch_as_the_real_one():
    if not realwebui.available():
        pytest.skip("no Open WebUI in .venv-webui (scripts/deps installs it unless TAVRO_WEBUI_TESTS=0)")
    ollama = FakeOllama(installed=["qwen3:8b"]).start()
    real = realwebui.RealWebUI(ollama.url, auth=True)
    try:
        want = sign_up_road(real.url)
    finally:
        real.stop()
        ollama.stop()
    assert [s[1] for s in want] == [200, 400, 200, 200, 403, 200], want
    base = {k: v for k, v in os.environ.items() if k != "WEBUI_AUTH"}
    # the real server reads the switch as on unless it says "true" otherwise
    for value, on in ((None, True), ("True", True), ("TRUE", True), ("False", False), ("1", False)):
        proc, url = fake_child(dict(base, **({} if value is None else {"WEBUI_AUTH": value})))
        try:
            if on:
                assert sign_up_road(url) == want, value
            else:
                status, answer = call(url, "POST", "/api/v1/auths/signin", {"email": "", "password": ""})
                assert status == 200 and answer["email"] == "admin@localhost", (value, status, answer)
        finally:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(10)
