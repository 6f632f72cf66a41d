"""The launcher's provisioning against the real Open WebUI: everything created, a second run that updates
it with a hand-set valve kept and nothing duplicated, and a chat turn with the local preset that runs the
shipped filter inside the real pipeline (the fake Ollama answers as the model)."""
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import urllib.error
import urllib.request

import pytest

import realwebui
from fakes.fake_ollama import FakeOllama
from fakes.fake_openwebui import FakeOpenWebUI

ROOT = realwebui.ROOT


@pytest.fixture(scope="module")
def chat():
    if not realwebui.available():
        pytest.skip("no Open WebUI in .venv-webui (scripts/deps installs it unless TAVRO_WEBUI_TESTS=0)")
    ollama = FakeOllama(installed=["qwen3:8b"]).start()
    ollama.chat_reply = "готово"
    server = realwebui.RealWebUI(ollama.url)
    yield server, ollama
    server.stop()
    ollama.stop()


def call(base, method, path, body=None, token=None, headers=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json", **(headers or {})})
    if token:
        req.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            text = r.read().decode()
            return r.status, json.loads(text) if text else None
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def port_of(fake):
    """The port a fake listens on (its url holds it once started)."""
    return int(fake.url.rsplit(":", 1)[1])


def lay_root(work, webui_port, ollama_port, extra=""):
    root = pathlib.Path(work)
    shutil.copytree(ROOT / "config", root / "config")
    for part in ("tools", "functions", "knowledge"):
        shutil.copytree(ROOT / "openwebui" / part, root / "openwebui" / part)
    shutil.copy(ROOT / "openwebui" / "system_prompt.md", root / "openwebui" / "system_prompt.md")
    (root / "config" / "settings.env").write_text(
        f"OPENWEBUI_PORT={webui_port}\r\nOLLAMA_PORT={ollama_port}\r\nLOCAL_MODEL=qwen3:8b\r\nLANGUAGE=ru\r\n" + extra)
    return root


def provision(root):
    probe = pathlib.Path(os.environ.get("BUILD_DIR", ROOT / "build")) / "launcher" / "provision_probe"
    assert probe.exists(), f"{probe} is missing: build first"
    run = subprocess.run([str(probe), str(root)], capture_output=True, timeout=600)
    log = (root / "data" / "logs" / "launcher.log").read_text(errors="replace")
    assert run.returncode == 0, run.stdout.decode() + run.stderr.decode() + log
    return log


def provisions_updates_and_serves_a_chat_turn(server, ollama, root, token):
    """The whole sequence against one server: a first run, a second keeping a hand-set valve and
    duplicating nothing, one chat turn through the local preset. Gives the launcher's last log."""
    provision(root)
    for tool in ("tavro_images", "tavro_3d", "tavro_files"):
        assert call(server.url, "GET", f"/api/v1/tools/id/{tool}", token=token)[0] == 200
    # PC access is on in the shipped settings: the files tool gets its four valves
    status, fv = call(server.url, "GET", "/api/v1/tools/id/tavro_files/valves", token=token)
    assert fv["workspace"] == str(root / "data" / "workspace") and fv["confirm"] is True
    assert fv["protected"] == ";".join(str(root / p) for p in (
        "config/settings.env", "data/openwebui/.webui_secret_key", "data/openwebui/webui.db", "config/versions.env",
        "data/openwebui/config.json", "data/openwebui/old_config.json", "runtime/chat-admin-password.sha256"))
    status, fn = call(server.url, "GET", "/api/v1/functions/id/tavro_gpu_wait", token=token)
    assert status == 200 and fn["is_active"] is True and fn["is_global"] is False
    status, gv = call(server.url, "GET", "/api/v1/functions/id/tavro_gpu_wait/valves", token=token)
    assert gv["ollama_url"] == ollama.url and gv["queue_file"] == str(root / "data" / "queue.json")
    status, preset = call(server.url, "GET", "/api/v1/models/model?id=tavro-local", token=token)
    assert status == 200
    assert preset["base_model_id"] == "qwen3:8b"
    assert preset["meta"]["toolIds"] == ["tavro_images", "tavro_3d", "tavro_files"]
    assert preset["meta"]["filterIds"] == ["tavro_gpu_wait"]
    assert "{{MODELS}}" not in preset["params"]["system"]
    record = json.loads((root / "data" / "knowledge.json").read_text())
    assert sorted(record) == ["characters", "printing", "prompts", "tabletop"]
    for folder, entry in record.items():
        assert call(server.url, "GET", f"/api/v1/knowledge/{entry['id']}", token=token)[0] == 200, folder
        assert len(entry["files"]) == 1, folder
    status, listed = call(server.url, "GET", "/api/models", token=token)
    assert "tavro-local" in [m["id"] for m in listed["data"]]

    # a valve set by hand, the filter switched off: a second run keeps the one and mends the other
    status, valves = call(server.url, "GET", "/api/v1/tools/id/tavro_images/valves", token=token)
    assert valves["language"] == "ru"
    valves["smooth_video"] = False
    assert call(server.url, "POST", "/api/v1/tools/id/tavro_images/valves/update", valves, token)[0] == 200
    assert call(server.url, "POST", "/api/v1/functions/id/tavro_gpu_wait/toggle", None, token)[0] == 200
    log = provision(root)
    status, valves = call(server.url, "GET", "/api/v1/tools/id/tavro_images/valves", token=token)
    assert valves["smooth_video"] is False
    assert call(server.url, "GET", "/api/v1/functions/id/tavro_gpu_wait", token=token)[1]["is_active"] is True
    again = json.loads((root / "data" / "knowledge.json").read_text())
    assert {k: v["id"] for k, v in again.items()} == {k: v["id"] for k, v in record.items()}
    # a lost record is rebuilt from the collections' own files: nothing uploaded that the real server
    # would refuse as a duplicate
    (root / "data" / "knowledge.json").unlink()
    before = log
    log = provision(root)
    new = log[len(before):] if log.startswith(before) else log
    assert json.loads((root / "data" / "knowledge.json").read_text()) == again
    assert ": uploaded" not in new and "Duplicate" not in new and ": found " in new, new
    for folder, entry in again.items():
        status, listed = call(server.url, "GET", f"/api/v1/knowledge/{entry['id']}/files", token=token)
        assert status == 200 and len(listed["items"]) == 1, (folder, listed)
    status, tools = call(server.url, "GET", "/api/v1/tools/", token=token)
    assert sorted(t["id"] for t in tools) == ["tavro_3d", "tavro_files", "tavro_images"]
    status, models = call(server.url, "GET", "/api/v1/models/list", token=token)
    assert [m["id"] for m in models["items"]] == ["tavro-local"]
    # the base model's own record, which lets every user reach it through the preset
    status, base = call(server.url, "GET", "/api/v1/models/model?id=qwen3:8b", token=token)
    assert status == 200 and base["meta"].get("hidden") is True, base
    assert [(g["principal_type"], g["principal_id"], g["permission"]) for g in base["access_grants"]] == \
        [("user", "*", "read")]

    # one chat turn through the preset runs the shipped filter in the real pipeline: only the
    # filter writes the chats' activity beside the queue file (its entry is gone again once the
    # answer is out) and asks the model server whether the preset's model is loaded
    activity = root / "data" / "activity.json"
    assert not activity.exists()
    asked_loaded = len(ollama.calls("GET", "/api/ps"))
    status, reply = call(server.url, "POST", "/api/chat/completions",
                         {"model": "tavro-local", "stream": False,
                          "messages": [{"role": "user", "content": "привет, студия"}]}, token)
    assert status == 200, reply
    assert "готово" in json.dumps(reply, ensure_ascii=False)
    assert ollama.calls("POST", "/api/chat"), "the model was asked through the preset"
    assert activity.exists(), "the filter did not run: " + server.log_text()[-2000:]
    assert json.loads(activity.read_text())["items"] == [], "the turn is over"
    assert len(ollama.calls("GET", "/api/ps")) > asked_loaded, "the filter looked for the loaded model"
    return log


def test_provisioning_creates_updates_and_serves_a_chat_turn(chat):
    server, ollama = chat
    work = tempfile.TemporaryDirectory(prefix="tavro-prov-")
    try:
        root = lay_root(work.name, server.port, port_of(ollama))
        status, answer = call(server.url, "POST", "/api/v1/auths/signin", {"email": "", "password": ""})
        assert status == 200
        provisions_updates_and_serves_a_chat_turn(server, ollama, root, answer["token"])
    finally:
        work.cleanup()


def test_with_sign_in_on_provisioning_uses_the_admin_token():
    if not realwebui.available():
        pytest.skip("no Open WebUI in .venv-webui (scripts/deps installs it unless TAVRO_WEBUI_TESTS=0)")
    ollama = FakeOllama(installed=["qwen3:8b"]).start()
    ollama.chat_reply = "готово"
    server = realwebui.RealWebUI(ollama.url, auth=True)
    work = tempfile.TemporaryDirectory(prefix="tavro-prov-auth-")
    try:
        status, admin = call(server.url, "POST", "/api/v1/auths/signup",
                             {"name": "Admin", "email": "admin@localhost", "password": "probe-Passw0rd!"})
        assert status == 200 and admin["role"] == "admin", admin
        root = lay_root(work.name, server.port, port_of(ollama), "WEBUI_AUTH=True\r\n")
        probe = pathlib.Path(os.environ.get("BUILD_DIR", ROOT / "build")) / "launcher" / "provision_probe"
        run = subprocess.run([str(probe), str(root)], capture_output=True, timeout=600)
        assert run.returncode == 1
        assert b"TAVRO_ADMIN_TOKEN" in run.stdout
        with (root / "config" / "settings.env").open("a") as f:
            f.write(f"TAVRO_ADMIN_TOKEN={admin['token']}\r\n")
        log = provisions_updates_and_serves_a_chat_turn(server, ollama, root, admin["token"])
        assert admin["token"] not in log, "the token is never logged"
    finally:
        work.cleanup()
        server.stop()
        ollama.stop()


def upload(base, token, name, text):
    boundary = "TavroKnowledge"
    form = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
            f"Content-Type: text/markdown\r\n\r\n{text}\r\n--{boundary}--\r\n").encode()
    # processed before the answer, as the studio uploads: the server's default processes it in the
    # background, and what a collection then says of it depends on how far that got
    req = urllib.request.Request(base + "/api/v1/files/?process=true&process_in_background=false", data=form,
                                 method="POST",
                                 headers={"Content-Type": f"multipart/form-data; boundary={boundary}",
                                          "Authorization": "Bearer " + token})
    with urllib.request.urlopen(req, timeout=120) as r:
        return json.loads(r.read())["id"]


def test_without_an_embedding_model_no_start_leaves_knowledge_files_behind():
    """A chat server without an embedding model refuses every knowledge file: each run deletes what it
    uploaded, so two runs leave no file outside a collection and no more files than the first."""
    if not realwebui.available():
        pytest.skip("no Open WebUI in .venv-webui (scripts/deps installs it unless TAVRO_WEBUI_TESTS=0)")
    ollama = FakeOllama(installed=["qwen3:8b"]).start()
    server = realwebui.RealWebUI(ollama.url, embedding=False)
    work = tempfile.TemporaryDirectory(prefix="tavro-prov-noembed-")
    try:
        root = lay_root(work.name, server.port, port_of(ollama))
        token = call(server.url, "POST", "/api/v1/auths/signin", {"email": "", "password": ""})[1]["token"]
        shipped = sorted(f"{d.name}/{f.name}" for d in (root / "openwebui" / "knowledge").iterdir()
                         for f in d.glob("*.md"))
        assert len(shipped) == 4
        held, seen = [], 0
        for run in (1, 2):
            log = provision(root)
            new, seen = log[seen:], len(log)
            files = {f["id"] for f in call(server.url, "GET", "/api/v1/files/", token=token)[1]["items"]}
            record = json.loads((root / "data" / "knowledge.json").read_text())
            assert len(record) == 4
            filed = set()
            for entry in record.values():
                status, listed = call(server.url, "GET", f"/api/v1/knowledge/{entry['id']}/files", token=token)
                assert status == 200
                filed |= {f["id"] for f in listed["items"]}
            assert files <= filed, f"run {run}: files outside a collection: {files - filed}"
            held.append(len(files))
            for name in shipped:
                lines = [ln for ln in new.splitlines() if f"knowledge {name}: " in ln]
                assert len(lines) == 1, f"run {run}, {name}: {lines}"
                assert "No embedding model is loaded" in lines[0]
        assert held[1] <= held[0]

        # the fake chat server refuses the same way, so the unit tests see what this server does
        kid = next(iter(record.values()))["id"]
        fid = upload(server.url, token, "probe.md", "# probe")
        real = call(server.url, "POST", f"/api/v1/knowledge/{kid}/file/add", {"file_id": fid}, token)
        with FakeOpenWebUI() as fake:
            fake.embedding = False
            fk = call(fake.url, "POST", "/api/v1/knowledge/create", {"name": "K", "description": ""}, fake.token)[1]
            ffid = upload(fake.url, fake.token, "probe.md", "# probe")
            fake_answer = call(fake.url, "POST", f"/api/v1/knowledge/{fk['id']}/file/add", {"file_id": ffid}, fake.token)
        assert fake_answer[0] == real[0] == 400
        assert json.loads(fake_answer[1]) == json.loads(real[1])
    finally:
        work.cleanup()
        server.stop()
        ollama.stop()
