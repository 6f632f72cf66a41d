"""The chat server ends a sign-in itself, against the real Open WebUI with the studio's Redis (the launcher's
command line and environment): a sign-out, a new password on the user's own page and one the administrator
sets in Admin > Users leave the ended tokens opening nothing, as a bearer, as the cookie or over the socket
(Socket.IO's connect and user-join); a new sign-in works at once; the ended stay ended across a restart of
both; and with its Redis gone the chat server takes every token again, which is why the studio stops it."""
import json
import os
import pathlib
import signal
import subprocess
import tempfile
import time

import pytest

import realwebui
from fakes.fake_openwebui import FakeOpenWebUI
from signin_roads import OPEN, SHUT, roads
from fakes.fake_ollama import FakeOllama
from test_real_provisioning import ROOT, call, lay_root, port_of, provision
from test_real_signin import SIGN_IN_KEYS, set_setting, settings_of, sign_in

BOB = {"email": "bob@example.com", "password": "bob-Passw0rd!"}


# Redis settings another program left in the launcher's environment: with them Open WebUI asks a
# sentinel elsewhere for its Redis, keeps its keys under another name, or takes every token once the
# Redis is slow
STRAY_REDIS = {"REDIS_SENTINEL_HOSTS": "127.0.0.1", "REDIS_SOCKET_TIMEOUT": "0.5", "REDIS_KEY_PREFIX": "another"}


def chat_env(root):
    """The launcher's sign-in keys and every Redis setting, as provision_probe --webui-env prints them when
    the launcher's own environment holds another program's."""
    probe = pathlib.Path(os.environ.get("BUILD_DIR", ROOT / "build")) / "launcher" / "provision_probe"
    run = subprocess.run([str(probe), "--webui-env", str(root)], capture_output=True, timeout=60, check=True,
                         env={**os.environ, **STRAY_REDIS})
    env = dict(line.split("=", 1) for line in run.stdout.decode().splitlines() if "=" in line)
    return {k: v for k, v in env.items() if k in SIGN_IN_KEYS or k.startswith(("REDIS_", "WEBSOCKET_"))}


def chat_command(root):
    probe = pathlib.Path(os.environ.get("BUILD_DIR", ROOT / "build")) / "launcher" / "provision_probe"
    run = subprocess.run([str(probe), "--webui-command", str(root)], capture_output=True, timeout=60, check=True)
    return json.loads(run.stdout)


@pytest.fixture()
def chat():
    if not realwebui.available():
        pytest.skip("no Open WebUI in .venv-webui (scripts/deps installs it unless TAVRO_WEBUI_TESTS=0)")
    if not realwebui.redis_available():
        pytest.skip("no redis-server (scripts/deps installs it)")
    ollama = FakeOllama(installed=["qwen3:8b"]).start()
    work = tempfile.TemporaryDirectory(prefix="tavro-revoke-")
    port = realwebui.free_port()
    root = lay_root(work.name, port, port_of(ollama))
    set_setting(root, "WEBUI_AUTH", "True")
    redis = realwebui.RealRedis(root)
    env = chat_env(root)
    assert env["REDIS_URL"] == "unix://" + str(redis.socket)
    server = realwebui.RealWebUI(ollama.url, env=env, port=port)
    provision(root)
    admin = sign_in(server, "admin@localhost", settings_of(root)["CHAT_ADMIN_PASSWORD"])[1]["token"]
    status, bob = call(server.url, "POST", "/api/v1/auths/add", {"name": "Bob", "role": "user", **BOB}, admin)
    assert status == 200, bob
    # from here on the chat server as the launcher starts it, behind its door (the provisioning above
    # knows no key of this test's)
    (root / "runtime").mkdir(exist_ok=True)
    (root / "runtime" / "venv-openwebui").symlink_to(realwebui.VENV)
    server.restart(env, command=chat_command(root))
    yield {"server": server, "redis": redis, "root": root, "admin": admin, "bob": bob["id"], "env": env,
           "ollama": ollama}
    server.stop()
    redis.stop()
    work.cleanup()
    ollama.stop()


def test_a_sign_out_ends_that_token_on_every_road_and_leaves_the_other_sign_in(chat):
    server = chat["server"]
    first, second = (sign_in(server, **BOB)[1]["token"] for _ in range(2))
    assert roads(server, first) == OPEN
    assert call(server.url, "POST", "/api/v1/auths/signout", token=first)[0] == 200
    assert roads(server, first) == SHUT
    assert roads(server, second) == OPEN, "his other sign-in stays"
    assert chat["redis"].ask("KEYS open-webui:auth:token:*").count("revoked") == 1


def at_a_seconds_start():
    """The change made at the start of a second, so the sign-in after it falls in the same second."""
    time.sleep(1 - time.time() % 1)


def own_page(chat, new):
    token = sign_in(chat["server"], **BOB)[1]["token"]
    at_a_seconds_start()
    return call(chat["server"].url, "POST", "/api/v1/auths/update/password",
                {"password": BOB["password"], "new_password": new}, token)


def admin_page(chat, new):
    at_a_seconds_start()
    return call(chat["server"].url, "POST", f"/api/v1/users/{chat['bob']}/update",
                {"name": "Bob", "email": BOB["email"], "role": "user", "password": new}, chat["admin"])


@pytest.mark.parametrize("change", [own_page, admin_page], ids=["own-page", "admin-users"])
def test_a_new_password_ends_every_earlier_token_and_the_next_sign_in_works_at_once(chat, change):
    server = chat["server"]
    earlier = [sign_in(server, **BOB)[1]["token"] for _ in range(2)]
    status, body = change(chat, "bob-New-Passw0rd!")
    assert status == 200, body
    # at once, though a token says its issue time in whole seconds
    status, fresh = sign_in(server, BOB["email"], "bob-New-Passw0rd!")
    assert status == 200, fresh
    assert roads(server, fresh["token"]) == OPEN
    for token in earlier:
        assert roads(server, token) == SHUT
    assert sign_in(server, **BOB)[0] == 400, "the old password opens nothing"
    assert roads(server, chat["admin"]) == OPEN, "the administrator's own sign-in stays"


def test_ended_tokens_stay_ended_after_the_studio_is_stopped_and_started(chat):
    server, redis = chat["server"], chat["redis"]
    out, kept = (sign_in(server, **BOB)[1]["token"] for _ in range(2))
    assert call(server.url, "POST", "/api/v1/auths/signout", token=out)[0] == 200
    changed = sign_in(server, **BOB)[1]["token"]
    assert admin_page(chat, "bob-New-Passw0rd!")[0] == 200
    time.sleep(1.1)  # the fresh sign-in below is after the change in whole seconds too
    fresh = sign_in(server, BOB["email"], "bob-New-Passw0rd!")[1]["token"]
    # the launcher's stop: the chat server, then its Redis with SIGKILL; then the next start
    server._end()
    redis.kill()
    redis.start()
    server.restart(chat["env"])
    for token in (out, kept, changed):
        assert call(server.url, "GET", "/api/v1/auths/", token=token)[0] == 401
    assert roads(server, fresh) == OPEN


def test_with_its_redis_gone_the_chat_server_takes_no_token_it_cannot_check(chat):
    """Open WebUI's own check takes a token when its Redis does not answer; behind the studio's door a check
    that cannot be made refuses, so an ended token stays ended (and the watchdog stops the chat: its own
    health check does not see the loss)."""
    server, redis = chat["server"], chat["redis"]
    token, other = (sign_in(server, **BOB)[1]["token"] for _ in range(2))
    assert call(server.url, "POST", "/api/v1/auths/signout", token=token)[0] == 200
    assert call(server.url, "GET", "/api/v1/auths/", token=token)[0] == 401
    redis.kill()
    assert call(server.url, "GET", "/api/v1/auths/", token=token)[0] == 401
    assert call(server.url, "GET", "/api/v1/auths/", token=other)[0] == 401, "nobody could check it"
    assert call(server.url, "GET", "/health/db")[0] == 200, "its own health check does not see it"


def test_with_its_redis_silent_the_chat_server_refuses_what_it_cannot_check(chat):
    """A Redis alive and silent (stopped, or its every-write sync waiting on a busy disk): Open WebUI's own check
    takes every token once its Redis client gives up. Behind the studio's door it refuses them, on every road,
    and a sign-out it cannot record is an error that says so; once the Redis answers, what was ended stays
    ended and what was not opens again."""
    server, redis = chat["server"], chat["redis"]
    out, kept, later = (sign_in(server, **BOB)[1]["token"] for _ in range(3))
    assert call(server.url, "POST", "/api/v1/auths/signout", token=out)[0] == 200
    os.kill(redis.proc.pid, signal.SIGSTOP)
    try:
        assert roads(server, out) == SHUT, "a signed-out token opened the chat while its Redis was silent"
        assert call(server.url, "GET", "/api/v1/auths/", token=kept)[0] == 401, "a token nobody could check"
        status, said = call(server.url, "POST", "/api/v1/auths/signout", token=later)
        assert status == 503, (status, said)
        assert "Redis" in json.loads(said)["detail"], said
        status, said = call(server.url, "POST", "/api/v1/auths/update/password",
                            {"password": BOB["password"], "new_password": "bob-New-Passw0rd!"}, kept)
        assert status == 401, "no change made with a token nobody could check"
    finally:
        os.kill(redis.proc.pid, signal.SIGCONT)
    assert call(server.url, "GET", "/api/v1/auths/", token=out)[0] == 401
    assert roads(server, kept) == OPEN
    assert roads(server, later) == OPEN, "the sign-out that said it was not recorded ended nothing"


def revocation_walk(url, email, password, user_id):
    """The statuses of one sequence of sign-ins, sign-outs and new passwords, the same for any chat server."""
    out = []

    def step(name, method, path, body=None, token=None, cookie=None, headers=None):
        headers = {"Cookie": "token=" + cookie} if cookie else headers
        status, answer = call(url, method, path, body, token, headers)
        out.append((name, status))
        return answer

    def signin(pw):
        return step("sign-in", "POST", "/api/v1/auths/signin", {"email": email, "password": pw}).get("token", "")

    t1, t2 = signin(password), signin(password)
    step("me", "GET", "/api/v1/auths/", token=t1)
    step("sign-out", "POST", "/api/v1/auths/signout", token=t1)
    step("me after its sign-out", "GET", "/api/v1/auths/", token=t1)
    step("me after its sign-out, cookie", "GET", "/api/v1/auths/", cookie=t1)
    step("the other sign-in", "GET", "/api/v1/auths/", token=t2)
    step("new password, wrong old one", "POST", "/api/v1/auths/update/password",
         {"password": "wrong", "new_password": "second-Passw0rd!"}, t2)
    step("new password", "POST", "/api/v1/auths/update/password",
         {"password": password, "new_password": "second-Passw0rd!"}, t2)
    step("me from before it", "GET", "/api/v1/auths/", token=t2)
    t3 = signin("second-Passw0rd!")
    step("me after a sign-in", "GET", "/api/v1/auths/", token=t3)
    step("the administrator sets one", "POST", f"/api/v1/users/{user_id}/update",
         {"name": "Admin", "email": email, "role": "admin", "password": "third-Passw0rd!"}, t3)
    step("me from before that", "GET", "/api/v1/auths/", token=t3)
    step("me from before that, cookie", "GET", "/api/v1/auths/", cookie=t3)
    step("me after the next sign-in", "GET", "/api/v1/auths/", token=signin("third-Passw0rd!"))
    # the sign-out ends the Authorization's token, of any scheme, not the cookie's beside it
    by_header, by_cookie = signin("third-Passw0rd!"), signin("third-Passw0rd!")
    step("sign-out, Basic beside the cookie", "POST", "/api/v1/auths/signout",
         headers={"Authorization": "Basic " + by_header, "Cookie": "token=" + by_cookie})
    step("me, the Basic one", "GET", "/api/v1/auths/", token=by_header)
    step("me, the cookie beside it", "GET", "/api/v1/auths/", token=by_cookie)
    return out


def test_the_fake_chat_server_ends_sign_ins_as_the_real_one(chat, tmp_path):
    server, root = chat["server"], chat["root"]
    password = settings_of(root)["CHAT_ADMIN_PASSWORD"]
    admin_id = sign_in(server, "admin@localhost", password)[1]["id"]
    real = revocation_walk(server.url, "admin@localhost", password, admin_id)
    redis = realwebui.RealRedis(folder=tmp_path)
    try:
        with FakeOpenWebUI(auth=True, password=password, redis_url=redis.url) as fake:
            faked = revocation_walk(fake.url, "admin@localhost", password, fake.user["id"])
        # and without a Redis nothing ends, on either
        with FakeOpenWebUI(auth=True, password=password, redis_url="") as fake:
            bare = revocation_walk(fake.url, "admin@localhost", password, fake.user["id"])
    finally:
        redis.stop()
    assert faked == real
    assert [s for _, s in real].count(401) == 6
    assert 401 not in [s for _, s in bare]


def test_the_words_of_an_answer_never_reach_the_redis_on_disk(chat):
    """The chat server keeps an answer as it streams, for a page that opens the chat meanwhile; the studio's
    Redis writes every change to disk at once, so what it kept there would lie in its file long after the
    answer, a temporary chat's too. A saved chat opened meanwhile still shows the answer so far."""
    server, ollama = chat["server"], chat["ollama"]
    marker = "BOB-ANSWER"
    ollama.chat_reply = marker + " word" * 60  # 0.05 s a word: three seconds of streaming
    bob = sign_in(server, **BOB)[1]["token"]
    history = {"u1": {"id": "u1", "parentId": None, "childrenIds": ["a1"], "role": "user", "content": "hi",
                      "timestamp": 1},
               "a1": {"id": "a1", "parentId": "u1", "childrenIds": [], "role": "assistant", "content": "",
                      "timestamp": 1}}
    status, saved = call(server.url, "POST", "/api/v1/chats/new", {"chat": {
        "title": "t", "models": ["tavro-local"], "history": {"messages": history, "currentId": "a1"},
        "messages": list(history.values())}}, bob)
    assert status == 200, saved

    def until(done):
        end = time.monotonic() + 30
        while not done() and time.monotonic() < end:
            time.sleep(0.05)
        return done()

    def shown_so_far():
        a1 = call(server.url, "GET", "/api/v1/chats/" + saved["id"], token=bob)[1]["chat"]["history"]["messages"]["a1"]
        return marker in a1["content"] and a1.get("done") is False

    for chat_id in (saved["id"], "local:temporary"):
        asked = len(ollama.calls("POST", "/api/chat"))
        status, body = call(server.url, "POST", "/api/chat/completions",
                            {"model": "tavro-local", "stream": True, "messages": [{"role": "user", "content": "hi"}],
                             "chat_id": chat_id, "id": "a1", "session_id": "page", "background_tasks": {}}, bob)
        assert status == 200 and body.get("task_ids"), body
        assert until(lambda: len(ollama.calls("POST", "/api/chat")) > asked), "the answer was asked of the model"
        if chat_id == saved["id"]:
            assert until(shown_so_far), "the answer so far, as the page opened meanwhile reads it"
        # the chat server lists a temporary chat's running answer to its administrator
        assert until(lambda: not call(server.url, "GET", "/api/tasks/chat/" + chat_id, token=chat["admin"])[1]
                     .get("task_ids")), "the answer ended"
    kept = [str(f) for f in (chat["root"] / "data" / "redis").rglob("*") if f.is_file() and marker.encode() in f.read_bytes()]
    assert kept == []
