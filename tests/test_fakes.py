"""The loopback fakes answer as the real services do for the calls the studio makes."""
import json
import urllib.error
import urllib.request

import pytest

from fakes.fake_comfyui import FakeComfyUI
from fakes.fake_hub import FakeHub
from fakes.fake_ollama import FakeOllama


def call(url, method="GET", body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def test_fake_ollama_models_pull_and_delete():
    with FakeOllama(installed=["a:1"], loaded=["a:1"]) as o:
        assert json.loads(call(o.url + "/api/tags")[1])["models"] == [{"name": "a:1", "model": "a:1"}]
        status, text = call(o.url + "/api/pull", "POST", {"model": "b:2", "stream": True})
        lines = [json.loads(ln) for ln in text.splitlines()]
        assert status == 200 and lines[-1] == {"status": "success"} and "b:2" in o.installed
        assert {ln.get("digest") for ln in lines} >= {"sha256:a", "sha256:b"}
        o.pull_error = "pull model manifest: file does not exist"
        assert json.loads(call(o.url + "/api/pull", "POST", {"model": "c:3"})[1].splitlines()[-1]) == {
            "error": "pull model manifest: file does not exist"}
        call(o.url + "/api/generate", "POST", {"model": "a:1", "keep_alive": 0})
        assert o.loaded == []
        o.capabilities["a:1"] = ["completion", "thinking"]
        assert "thinking" in json.loads(call(o.url + "/api/show", "POST", {"model": "a:1"})[1])["capabilities"]
        assert json.loads(call(o.url + "/api/chat", "POST", {"model": "a:1", "messages": []})[1])["message"][
            "content"] == "ok"
        assert call(o.url + "/api/delete", "DELETE", {"model": "a:1"})[0] == 200
        status, text = call(o.url + "/api/delete", "DELETE", {"model": "a:1"})
        assert status == 404 and "not found" in text
        o.status_for["/api/ps"] = 500
        assert call(o.url + "/api/ps")[0] == 500


def test_fake_comfyui_runs_prompts_in_order():
    with FakeComfyUI() as c:
        c.models["loras"] = ["x.safetensors"]
        ids = [json.loads(call(c.url + "/prompt", "POST", {"prompt": {"1": {}}, "client_id": "k"})[1])["prompt_id"]
               for _ in range(2)]
        q = json.loads(call(c.url + "/queue")[1])
        assert [e[1] for e in q["queue_running"]] == ids[:1] and [e[1] for e in q["queue_pending"]] == ids[1:]
        assert json.loads(call(c.url + "/history/" + ids[1])[1]) == {}  # waits behind the first
        done = json.loads(call(c.url + "/history/" + ids[0])[1])[ids[0]]
        assert done["status"]["completed"] and done["outputs"] == c.outputs
        assert json.loads(call(c.url + "/models/loras")[1]) == ["x.safetensors"]
        assert call(c.url + "/system_stats")[0] == 200 and call(c.url + "/object_info")[0] == 200
        assert call(c.url + "/view?filename=none.png&type=output")[0] == 404
        assert len(c.graphs) == 2


@pytest.mark.parametrize("cut", [False, True])
def test_fake_comfyui_can_cut_a_body(cut):
    with FakeComfyUI() as c:
        c.files[("", "f.bin")] = b"x" * 5000
        c.cut_view = cut
        if not cut:
            assert call(c.url + "/view?filename=f.bin&type=output&subfolder=")[1] == "x" * 5000
            return
        with pytest.raises(Exception):
            call(c.url + "/view?filename=f.bin&type=output&subfolder=")


def test_fake_ollama_pull_of_a_present_model_and_a_plain_text_failure():
    with FakeOllama(installed=["a:1"]) as o:
        status, text = call(o.url + "/api/pull", "POST", {"model": "a:1"})
        layers = [json.loads(ln) for ln in text.splitlines() if "digest" in ln]
        assert status == 200 and layers and all(ln["completed"] == ln["total"] for ln in layers)
        o.pull_plain_500 = "Internal Server Error"
        assert call(o.url + "/api/pull", "POST", {"model": "b:1"}) == (500, "Internal Server Error")


def head(url, headers=None):
    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *a, **k):
            return None
    req = urllib.request.Request(url, method="HEAD", headers=headers or {})
    try:
        with urllib.request.build_opener(NoRedirect).open(req, timeout=10) as r:
            return r.status, dict(r.headers)
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers)


def test_fake_hub_redirects_with_linked_headers_serves_ranges_and_guards_tokens():
    with FakeHub() as cdn, FakeHub() as hub:
        target = cdn.add("/blob/x", b"0123456789", token="cdn-token")
        url = hub.add("/o/r/resolve/main/x.safetensors", b"0123456789", etag="v1", redirect=target)
        status, h = head(url, {"Authorization": "Bearer hub-token"})
        assert status == 302 and h["Location"] == target
        assert h["X-Linked-Etag"] == '"v1"' and h["X-Linked-Size"] == "10"
        assert cdn.seen() == []  # a client that follows no redirect never reaches the second host
        req = urllib.request.Request(target, headers={"Range": "bytes=4-", "Authorization": "Bearer cdn-token"})
        with urllib.request.urlopen(req, timeout=10) as r:
            assert r.status == 206 and r.read() == b"456789" and r.headers["Content-Range"] == "bytes 4-9/10"
        assert head(target)[0] == 401  # the second host wants its own token
        assert head(hub.url + "/missing")[0] == 404
        assert [m for m, _, _ in hub.seen()] == ["HEAD", "HEAD"]


def test_demo_hub_answers_every_path_and_the_demo_catalogs_point_at_it(tmp_path):
    from fakes.demo_hub import StandInHub
    from fakes.lay_fakes import to_hub

    doc = {"source": "https://huggingface.co/a/b", "files": [
        {"url": "https://huggingface.co/a/b/resolve/main/x.safetensors?download=1", "dest": "x.safetensors"}]}
    with StandInHub() as hub:
        moved = to_hub(doc, hub.url + "/")
        assert moved["source"] == doc["source"]  # a page to show, not a download
        url = moved["files"][0]["url"]
        assert url == hub.url + "/huggingface.co/a/b/resolve/main/x.safetensors?download=1"
        status, body = call(url)
        assert status == 200 and body == "stand-in for /huggingface.co/a/b/resolve/main/x.safetensors\n"
        req = urllib.request.Request(url, method="HEAD")
        with urllib.request.urlopen(req, timeout=10) as r:
            assert r.headers["Content-Length"] == str(len(body)) and r.headers["ETag"]
        assert call(url)[1] == body  # the same file every time
