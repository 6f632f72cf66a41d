"""The fake Open WebUI answers the provisioning calls as the real chat server does."""
import json
import tempfile
import urllib.error
import urllib.request

import pytest

import realwebui
from fakes.fake_openwebui import FakeOpenWebUI
from signin_roads import OPEN, SHUT, roads


def call(url, method="GET", body=None, token=None, raw=None, ctype="application/json"):
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    headers = {"Content-Type": ctype}
    if token:
        headers["Authorization"] = "Bearer " + token
    req = urllib.request.Request(url, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def test_sign_in_tools_functions_and_valves():
    with FakeOpenWebUI() as w:
        assert call(w.url + "/health")[0] == 200
        assert call(w.url + "/api/v1/auths/")[0] == 401
        token = json.loads(call(w.url + "/api/v1/auths/signin", "POST", {"email": "", "password": ""})[1])["token"]
        assert json.loads(call(w.url + "/api/v1/auths/", token=token)[1])["role"] == "admin"
        tool = {"id": "tavro_images", "name": "Images", "content": "class Tools: pass", "meta": {"description": "d"}}
        assert call(w.url + "/api/v1/tools/id/tavro_images", token=token)[0] == 404
        assert call(w.url + "/api/v1/tools/create", "POST", tool, token)[0] == 200
        assert call(w.url + "/api/v1/tools/create", "POST", tool, token)[0] == 400
        assert call(w.url + "/api/v1/tools/id/tavro_images/update", "POST", dict(tool, content="v2"), token)[0] == 200
        assert w.tools["tavro_images"]["content"] == "v2"
        call(w.url + "/api/v1/tools/id/tavro_images/valves/update", "POST", {"catalog_json": "[]"}, token)
        assert json.loads(call(w.url + "/api/v1/tools/id/tavro_images/valves", token=token)[1]) == {"catalog_json": "[]"}
        call(w.url + "/api/v1/functions/create", "POST", dict(tool, id="tavro_gpu_wait"), token)
        toggled = json.loads(call(w.url + "/api/v1/functions/id/tavro_gpu_wait/toggle", "POST", {}, token)[1])
        assert toggled["is_active"] is True
        toggled = json.loads(call(w.url + "/api/v1/functions/id/tavro_gpu_wait/toggle", "POST", {}, token)[1])
        assert toggled["is_active"] is False
        assert call(w.url + "/api/v1/functions/id/missing", token=token)[0] == 401
        w.status_for["/health"] = 503
        assert call(w.url + "/health")[0] == 503


def test_files_knowledge_and_models():
    with FakeOpenWebUI() as w:
        t = w.token
        boundary = "XyZ"
        form = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"guide.md\"\r\n"
                f"Content-Type: text/markdown\r\n\r\n# Guide\r\n--{boundary}--\r\n").encode()
        status, text = call(w.url + "/api/v1/files/", "POST", raw=form, token=t,
                            ctype=f"multipart/form-data; boundary={boundary}")
        assert status == 200
        fid = json.loads(text)["id"]
        assert call(w.url + f"/api/v1/files/{fid}/content", token=t)[1] == b"# Guide"
        assert [f["id"] for f in json.loads(call(w.url + "/api/v1/files/search?filename=guide*", token=t)[1])] == [fid]
        assert call(w.url + "/api/v1/knowledge/create", "POST", {"name": "Studio"}, t)[0] == 422
        kid = json.loads(call(w.url + "/api/v1/knowledge/create", "POST", {"name": "Studio", "description": ""}, t)[1])["id"]
        assert call(w.url + f"/api/v1/knowledge/{kid}/file/add", "POST", {"file_id": "nope"}, t)[0] == 400
        assert call(w.url + f"/api/v1/knowledge/{kid}/file/add", "POST", {"file_id": fid}, t)[0] == 200
        assert call(w.url + f"/api/v1/knowledge/{kid}/file/add", "POST", {"file_id": fid}, t)[0] == 200  # again: fine
        copy = json.loads(call(w.url + "/api/v1/files/", "POST", raw=form.replace(b"guide.md", b"copy.md"), token=t,
                               ctype=f"multipart/form-data; boundary={boundary}")[1])["id"]
        status, text = call(w.url + f"/api/v1/knowledge/{kid}/file/add", "POST", {"file_id": copy}, t)
        assert (status, json.loads(text)) == (400, {"detail": "400: Duplicate content detected. Please provide unique "
                                                             "content to proceed."})
        assert w.knowledge[kid]["file_ids"] == [fid]
        call(w.url + f"/api/v1/files/{copy}", "DELETE", token=t)
        assert json.loads(call(w.url + f"/api/v1/knowledge/{kid}", token=t)[1])["files"] is None
        files = json.loads(call(w.url + f"/api/v1/knowledge/{kid}/files", token=t)[1])["items"]
        assert [f["id"] for f in files] == [fid]
        assert [f["id"] for f in json.loads(call(w.url + "/api/v1/files/", token=t)[1])["items"]] == [fid]
        status, text = call(w.url + f"/api/v1/files/{fid}", "DELETE", token=t)
        assert (status, json.loads(text)) == (200, {"message": "File deleted successfully"})
        assert w.knowledge[kid]["file_ids"] == []
        preset = {"id": "tavro-local", "name": "Local", "base_model_id": "qwen3:8b", "meta": {}, "params": {}}
        assert call(w.url + "/api/v1/models/create", "POST", {"id": "x", "name": "x"}, t)[0] == 422
        assert call(w.url + "/api/v1/models/model?id=tavro-local", token=t)[0] == 404
        assert call(w.url + "/api/v1/models/create", "POST", preset, t)[0] == 200
        assert call(w.url + "/api/v1/models/create", "POST", preset, t)[0] == 401
        assert call(w.url + "/api/v1/models/model/update", "POST", dict(preset, name="L"), t)[0] == 200
        assert json.loads(call(w.url + "/api/v1/models/model?id=tavro-local", token=t)[1])["name"] == "L"
        assert call(w.url + "/api/v1/models/model/delete", "POST", {"id": "tavro-local"}, t)[0] == 200
        assert call(w.url + "/api/v1/models/model/delete", "POST", {"id": "tavro-local"}, t)[0] == 401
        assert [m for m, p, _ in w.requests if p == "/api/v1/models/create"] == ["POST"] * 3


def test_valves_are_checked_by_the_plugin_and_replaced_whole():
    content = ("from pydantic import BaseModel\n"
               "class Tools:\n"
               "    class Valves(BaseModel):\n"
               "        language: str = 'ru'\n"
               "        steps: int = 20\n")
    with FakeOpenWebUI() as w:
        t = w.token
        tool = {"id": "tavro_images", "name": "Images", "content": content, "meta": {"description": "d"}}
        created = json.loads(call(w.url + "/api/v1/tools/create", "POST", tool, t)[1])
        assert "content" not in created and "valves" not in created
        url = w.url + "/api/v1/tools/id/tavro_images/valves"
        assert call(url + "/update", "POST", {"language": "en", "steps": 30}, t)[0] == 200
        assert call(url + "/update", "POST", {"steps": "many"}, t)[0] == 400
        assert json.loads(call(url + "/update", "POST", {"no_such_valve": 1}, t)[1]) == {}
        assert json.loads(call(url, token=t)[1]) == {}
        assert call(w.url + "/api/v1/tools/id/missing/valves/update", "POST", {}, t)[0] == 401


def test_sign_in_with_auth_on_needs_the_password():
    with FakeOpenWebUI(auth=True, email="a@b.c", password="pw") as w:
        assert call(w.url + "/api/v1/auths/signin", "POST", {"email": "", "password": ""})[0] == 400
        status, text = call(w.url + "/api/v1/auths/signin", "POST", {"email": "a@b.c", "password": "pw"})
        assert status == 200 and json.loads(text)["token"] == w.token


def test_files_have_owners_and_pages():
    with FakeOpenWebUI() as w:
        laid = [{"filename": f"p{i}.png", "created_at": i, "meta": {"content_type": "image/png"}} for i in range(60)]
        laid.append({"filename": "alice.stl", "user_id": "user-1", "created_at": 100, "body": "solid"})
        ids = json.loads(call(w.url + "/_fake/files", "POST", laid)[1])
        admin, alice = w.token, "fake-user-token"
        page = lambda n, t: json.loads(call(w.url + f"/api/v1/files/?content=false&page={n}", token=t)[1])
        assert [len(page(n, admin)["items"]) for n in (1, 2)] == [50, 11], "an administrator lists everyone's"
        assert page(1, admin)["items"][0]["filename"] == "alice.stl", "newest first"
        mine = page(1, alice)["items"]
        assert [(f["id"], f["user_id"]) for f in mine] == [(ids[-1], "user-1")]
        assert len(mine[0]["meta"]["file_hash"]) == 64
        search = lambda q: json.loads(call(w.url + "/api/v1/files/search?" + q, token=admin)[1])
        assert [f["filename"] for f in search("filename=p*&limit=2&skip=58")] == ["p1.png", "p0.png"]
        assert call(w.url + "/api/v1/files/search?filename=*&skip=100", token=admin)[0] == 404
        assert call(w.url + "/api/v1/files/search?filename=*", token=alice)[0] == 200
        assert call(w.url + "/api/v1/tools/id/x", token=alice)[0] == 401, "a user reaches the files only"


@pytest.fixture()
def redis():
    if not realwebui.redis_available():
        pytest.skip("no redis-server (scripts/deps installs it)")
    with tempfile.TemporaryDirectory(prefix="tavro-fr-") as d:
        r = realwebui.RealRedis(folder=d)
        yield r
        r.stop()


@pytest.mark.parametrize("with_redis", [True, False], ids=["with-redis", "without"])
def test_an_ended_sign_in_ends_on_every_road_only_with_a_redis(redis, with_redis):
    """As the real server: a sign-out ends that token, a new password (own page or Admin > Users) every
    earlier one; without a Redis nothing ends before its expiry."""
    with FakeOpenWebUI(auth=True, password="pw", redis_url=redis.url if with_redis else "") as w:
        ended = SHUT if with_redis else OPEN
        signin = lambda pw="pw": json.loads(call(w.url + "/api/v1/auths/signin", "POST",  # noqa: E731
                                                 {"email": "admin@localhost", "password": pw})[1])["token"]
        first = signin()
        assert roads(w, first) == OPEN
        assert call(w.url + "/api/v1/auths/signout", "POST", token=first)[0] == 200
        assert roads(w, first) == ended
        second = signin()
        assert roads(w, second) == OPEN
        assert call(w.url + "/api/v1/auths/update/password", "POST", {"password": "bad", "new_password": "x"},
                    second)[0] == 400
        assert call(w.url + "/api/v1/auths/update/password", "POST", {"password": "pw", "new_password": "pw2"},
                    second)[0] == 200
        assert roads(w, second) == ended
        third = signin("pw2")
        assert roads(w, third) == OPEN, "the sign-in right after the change works"
        assert call(w.url + "/api/v1/users/admin-1/update", "POST", {"password": "pw3"}, third)[0] == 200
        assert roads(w, third) == ended
        assert roads(w, signin("pw3")) == OPEN
        assert roads(w, "fake-user-token")["bearer"], "another user's sign-in stays"
        if with_redis:
            redis.kill()  # a Redis that does not answer ends nothing, as the real server takes every token then
            assert roads(w, first) == OPEN
