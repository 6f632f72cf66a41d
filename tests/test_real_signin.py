"""The chat's sign-in as the launcher sets it, against the real Open WebUI: a run with sign-in off, then on,
then off again, on the same data. With sign-in on the built-in admin@localhost / admin no longer opens the chat,
the studio keeps starting (also after the chat's own settings were saved and after a restart), sign-up stays
closed, and a plain user gets the studio's presets, tools and knowledge to use and nothing more."""
import base64
import http.client
import json
import os
import pathlib
import socket
import stat
import subprocess
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import realwebui
from fakes.fake_ollama import FakeOllama
from test_real_provisioning import ROOT, call, lay_root, port_of, provision

# what the launcher decides about who gets in, and its data folder, where it leaves the chat's config.json
# with its own values; the test's own variables keep the rest
SIGN_IN_KEYS = ("WEBUI_AUTH", "ENABLE_PERSISTENT_CONFIG", "ENABLE_API_KEYS", "ENABLE_SIGNUP", "DEFAULT_USER_ROLE",
                "SHOW_ADMIN_DETAILS", "JWT_EXPIRES_IN", "DATA_DIR", "REDIS_URL")


def launcher_env(root, inherited=None):
    """inherited: variables in the launcher's own environment; what of them the chat server gets comes too."""
    probe = pathlib.Path(os.environ.get("BUILD_DIR", ROOT / "build")) / "launcher" / "provision_probe"
    run = subprocess.run([str(probe), "--webui-env", str(root)], capture_output=True, timeout=60, check=True,
                         env={**os.environ, **(inherited or {})})
    env = dict(line.split("=", 1) for line in run.stdout.decode().splitlines() if "=" in line)
    return {k: env[k] for k in (*SIGN_IN_KEYS, *(inherited or {})) if k in env}


def needs_the_chats_redis(root):
    """Ending a sign-in is the chat server's own: Open WebUI ends a signed-out token, and every token
    of an account whose password changed, only with a Redis (the studio's, named by REDIS_URL)."""
    if "REDIS_URL" not in launcher_env(root):
        pytest.skip("the chat server ends sign-ins only with the studio's Redis beside it (REDIS_URL)")


def settings_of(root):
    text = (root / "config" / "settings.env").read_text()
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def set_setting(root, key, value):
    path = root / "config" / "settings.env"
    lines = [ln for ln in path.read_text().splitlines() if not ln.startswith(key + "=")]
    path.write_text("\r\n".join(lines + [f"{key}={value}"]) + "\r\n")


def sign_in(server, email, password):
    return call(server.url, "POST", "/api/v1/auths/signin", {"email": email, "password": password})


@pytest.fixture()
def studio():
    if not realwebui.available():
        pytest.skip("no Open WebUI in .venv-webui (scripts/deps installs it unless TAVRO_WEBUI_TESTS=0)")
    ollama = FakeOllama(installed=["qwen3:8b"]).start()
    work = tempfile.TemporaryDirectory(prefix="tavro-signin-")
    port = realwebui.free_port()
    root = lay_root(work.name, port, port_of(ollama))
    # the studio's Redis first, as the launcher starts it: the chat server ends sign-ins in it
    redis = realwebui.RealRedis(root)
    server = realwebui.RealWebUI(ollama.url, env=launcher_env(root), port=port)
    yield server, root
    server.stop()
    redis.stop()
    work.cleanup()
    ollama.stop()


def test_sign_in_off_then_on_then_off_keeps_the_chat_closed_to_the_built_in_password(studio):
    server, root = studio
    # off, the shipped default: Open WebUI's own sign-in road, the built-in administrator
    provision(root)
    assert sign_in(server, "", "")[0] == 200

    # on: the built-in password opens nothing, the studio's password is kept 0600 and signs in
    set_setting(root, "WEBUI_AUTH", "True")
    server.restart(launcher_env(root))
    provision(root)
    assert sign_in(server, "admin@localhost", "admin")[0] == 400
    held = settings_of(root)
    password, key = held.get("CHAT_ADMIN_PASSWORD", ""), held.get("TAVRO_ADMIN_TOKEN", "")
    assert password and password != "admin"
    assert key.startswith("sk-"), "the studio keeps an API key, which does not expire"
    assert stat.S_IMODE((root / "config" / "settings.env").stat().st_mode) == 0o600
    status, admin = sign_in(server, "admin@localhost", password)
    assert status == 200 and admin["role"] == "admin"
    token = admin["token"]

    # sign-up is the studio's and closed; a pending account would see no administrator's details
    assert call(server.url, "POST", "/api/v1/auths/signup",
                {"name": "Eve", "email": "eve@example.com", "password": "eve-Passw0rd!"})[0] == 403
    status, config = call(server.url, "GET", "/api/v1/auths/admin/config", token=token)
    assert config["ENABLE_SIGNUP"] is False and config["DEFAULT_USER_ROLE"] == "pending"
    assert config["SHOW_ADMIN_DETAILS"] is False

    # a plain user the administrator let in gets the studio to use, and cannot change it
    status, made = call(server.url, "POST", "/api/v1/auths/add",
                        {"name": "Alice", "email": "alice@example.com", "password": "alice-Passw0rd!", "role": "user"},
                        token)
    assert status == 200, made
    status, alice = sign_in(server, "alice@example.com", "alice-Passw0rd!")
    assert status == 200 and alice["role"] == "user"
    status, models = call(server.url, "GET", "/api/models", token=alice["token"])
    assert "tavro-local" in [m["id"] for m in models["data"]], models
    status, tools = call(server.url, "GET", "/api/v1/tools/", token=alice["token"])
    assert {"tavro_images", "tavro_3d"} <= {t["id"] for t in tools}, tools
    status, knowledge = call(server.url, "GET", "/api/v1/knowledge/", token=alice["token"])
    assert len(knowledge["items"]) == 4, knowledge
    status, reply = call(server.url, "POST", "/api/chat/completions",
                         {"model": "tavro-local", "stream": False, "messages": [{"role": "user", "content": "hi"}]},
                         alice["token"])
    assert status == 200, reply
    status, images = call(server.url, "GET", "/api/v1/tools/id/tavro_images", token=alice["token"])
    assert status == 200 and images["write_access"] is False
    held = call(server.url, "GET", "/api/v1/tools/id/tavro_images/valves", token=token)[1]
    status, refused = call(server.url, "POST", "/api/v1/tools/id/tavro_images/valves/update", {}, alice["token"])
    assert status == 400 and "permission" in refused, refused  # the chat server's word for it
    assert call(server.url, "GET", "/api/v1/tools/id/tavro_images/valves", token=token)[1] == held
    assert call(server.url, "POST", "/api/v1/models/model/delete", {"id": "tavro-local"}, alice["token"])[0] != 200

    # the chat's own settings saved (API keys switched off there): the next start still provisions
    config["ENABLE_API_KEYS"] = False
    assert call(server.url, "POST", "/api/v1/auths/admin/config", config, token)[0] == 200
    server.restart(launcher_env(root))
    provision(root)
    assert sign_in(server, "admin@localhost", "admin")[0] == 400

    # a password changed on the settings page is the one the chat takes at the next start
    set_setting(root, "CHAT_ADMIN_PASSWORD", "owner-chose-this-one")
    server.restart(launcher_env(root))
    provision(root)
    assert sign_in(server, "admin@localhost", password)[0] == 400
    assert sign_in(server, "admin@localhost", "owner-chose-this-one")[0] == 200

    # off again: the sign-in-off road works, as the chat's own page takes it
    set_setting(root, "WEBUI_AUTH", "False")
    server.restart(launcher_env(root))
    provision(root)
    assert sign_in(server, "", "")[0] == 200


def test_a_chat_with_no_account_gets_the_studios_administrator_first(studio):
    """Sign-in on from the first start: no sign-up page race, the studio's account is the administrator."""
    server, root = studio
    set_setting(root, "WEBUI_AUTH", "True")
    server.restart(launcher_env(root))
    provision(root)
    password = settings_of(root)["CHAT_ADMIN_PASSWORD"]
    status, admin = sign_in(server, "admin@localhost", password)
    assert status == 200 and admin["role"] == "admin"
    assert call(server.url, "POST", "/api/v1/auths/signup",
                {"name": "Eve", "email": "eve@example.com", "password": "eve-Passw0rd!"})[0] == 403


def through(panel_port, method, path, body=None, token=None, source="127.0.0.1", headers=None):
    """One request through the panel from a caller's own address (the loopback net holds many; only
    127.0.0.1 is this machine)."""
    conn = http.client.HTTPConnection("127.0.0.1", panel_port, timeout=60, source_address=(source, 0))
    headers = {"Content-Type": "application/json", **(headers or {})}
    if token:
        headers["Authorization"] = "Bearer " + token
    conn.request(method, path, json.dumps(body) if body is not None else None, headers)
    r = conn.getresponse()
    text = r.read().decode()
    conn.close()
    try:
        return r.status, json.loads(text)
    except ValueError:
        return r.status, text


@pytest.fixture()
def panel_in_front(studio):
    server, root = studio
    set_setting(root, "WEBUI_AUTH", "True")
    server.restart(launcher_env(root))
    provision(root)
    probe = pathlib.Path(os.environ.get("BUILD_DIR", ROOT / "build")) / "launcher" / "panel_probe"
    # the panel keeps the studio's settings where the launcher does
    proc = subprocess.Popen([str(probe), str(root), "0", str(server.port)], stdout=subprocess.PIPE,
                            env=dict(os.environ, PANEL_PROBE_OTHERS="1"))
    line = proc.stdout.readline().decode().split()
    assert line[:1] == ["listening"], line
    yield server, root, int(line[1])
    proc.terminate()
    proc.wait(10)


def test_another_device_cannot_lock_the_owner_out_through_the_panel(panel_in_front):
    server, root, port = panel_in_front
    password = settings_of(root)["CHAT_ADMIN_PASSWORD"]
    answers = [through(port, "POST", "/api/v1/auths/signin", {"email": "admin@localhost", "password": "guess%d" % i},
                       source="127.0.0.2")[0] for i in range(20)]
    assert answers[:5] == [400] * 5 and set(answers[5:]) == {429}, answers
    status, admin = through(port, "POST", "/api/v1/auths/signin", {"email": "admin@localhost", "password": password})
    assert status == 200 and admin["role"] == "admin", admin
    # what the panel keeps from happening: the chat server's own limit is per e-mail, so the same tries
    # made past the panel lock the owner out
    for i in range(20):
        sign_in(server, "admin@localhost", "guess%d" % i)
    assert sign_in(server, "admin@localhost", password)[0] == 429


def test_a_sign_out_or_a_new_password_ends_the_old_sign_in_at_the_panel(panel_in_front):
    server, root, port = panel_in_front
    needs_the_chats_redis(root)
    password = settings_of(root)["CHAT_ADMIN_PASSWORD"]
    admin = sign_in(server, "admin@localhost", password)[1]["token"]
    assert call(server.url, "POST", "/api/v1/auths/add", {"name": "Bob", "email": "bob@example.com",
                                                          "password": "bob-Passw0rd!", "role": "user"}, admin)[0] == 200
    first = through(port, "POST", "/api/v1/auths/signin", {"email": "bob@example.com", "password": "bob-Passw0rd!"})[1]
    second = through(port, "POST", "/api/v1/auths/signin", {"email": "bob@example.com", "password": "bob-Passw0rd!"})[1]
    assert through(port, "GET", "/api/v1/auths/", token=first["token"])[0] == 200
    assert through(port, "POST", "/api/v1/auths/signout", token=first["token"])[0] == 200
    assert through(port, "GET", "/api/v1/auths/", token=first["token"])[0] == 401, "signed out"
    assert through(port, "GET", "/api/v1/auths/", token=second["token"])[0] == 200, "his other sign-in stays"
    # the chat server itself ends it, so no road around the panel opens it either
    assert call(server.url, "GET", "/api/v1/auths/", token=first["token"])[0] == 401

    assert through(port, "POST", "/api/v1/auths/update/password",
                   {"password": "bob-Passw0rd!", "new_password": "bob-New-Passw0rd!"}, token=second["token"])[0] == 200
    assert through(port, "GET", "/api/v1/auths/", token=second["token"])[0] == 401, "issued before the new password"
    time.sleep(1.1)  # tokens say their issue time in whole seconds
    status, fresh = through(port, "POST", "/api/v1/auths/signin",
                            {"email": "bob@example.com", "password": "bob-New-Passw0rd!"})
    assert status == 200
    assert through(port, "GET", "/api/v1/auths/", token=fresh["token"])[0] == 200


def test_many_tries_at_once_or_from_many_addresses_leave_the_owner_a_sign_in(panel_in_front):
    """The chat server counts every try per e-mail; devices on the network together never reach its count."""
    server, root, port = panel_in_front
    password = settings_of(root)["CHAT_ADMIN_PASSWORD"]
    guess = {"email": "admin@localhost", "password": "guess"}
    with ThreadPoolExecutor(20) as pool:
        at_once = list(pool.map(lambda i: through(port, "POST", "/api/v1/auths/signin", guess, source="127.0.0.2")[0],
                                range(20)))
    assert at_once.count(400) <= 5, at_once
    # one device that takes a new address (an IPv6 device takes any of its /64) for every five tries
    spread = [through(port, "POST", "/api/v1/auths/signin", guess, source="127.0.0.%d" % (10 + i // 5))[0]
              for i in range(30)]
    assert 429 in spread, spread
    status, admin = through(port, "POST", "/api/v1/auths/signin", {"email": "admin@localhost", "password": password})
    assert status == 200 and admin["role"] == "admin", admin


def test_an_ended_sign_in_opens_nothing_however_its_token_is_sent(panel_in_front):
    server, root, port = panel_in_front
    needs_the_chats_redis(root)
    password = settings_of(root)["CHAT_ADMIN_PASSWORD"]
    token = through(port, "POST", "/api/v1/auths/signin", {"email": "admin@localhost", "password": password})[1]["token"]
    assert through(port, "POST", "/api/v1/auths/signout", token=token)[0] == 200
    # every way the chat server takes a token (its own middleware reads any scheme, and x-api-key)
    # and every spelling of its signature the chat's JWT reader decodes to the same bytes
    for headers in ({"Authorization": "bearer " + token}, {"Authorization": "Basic " + token},
                    {"x-api-key": token}, {"Cookie": "token=" + token},
                    {"Authorization": "Bearer " + token + "=="}, {"Cookie": "token=" + token + "!!!!"}):
        assert call(server.url, "GET", "/api/v1/auths/", headers=headers)[0] == 401, headers  # the chat ended it
        for path in ("/api/v1/auths/", "/ollama/api/tags", "/openai/models"):
            status, body = through(port, "GET", path, headers=headers)
            assert status == 401, (headers, path, status, body)


def settings_once(root, key, value, limit=20):
    """The studio's settings once key holds value (the panel keeps them on a thread of its own), or at the limit."""
    end = time.monotonic() + limit
    while time.monotonic() < end and settings_of(root).get(key) != value:
        time.sleep(0.2)
    return settings_of(root)


def test_who_gets_in_saved_in_the_chats_own_admin_page_stays_after_a_restart(panel_in_front):
    server, root, port = panel_in_front
    password = settings_of(root)["CHAT_ADMIN_PASSWORD"]
    token = through(port, "POST", "/api/v1/auths/signin", {"email": "admin@localhost", "password": password})[1]["token"]
    config = through(port, "GET", "/api/v1/auths/admin/config", token=token)[1]
    config.update(ENABLE_SIGNUP=True, DEFAULT_USER_ROLE="admin")
    assert through(port, "POST", "/api/v1/auths/admin/config", config, token=token)[0] == 200
    held = settings_once(root, "DEFAULT_USER_ROLE", "admin")  # kept after ENABLE_SIGNUP
    assert (held.get("ENABLE_SIGNUP"), held.get("DEFAULT_USER_ROLE")) == ("True", "admin"), held
    server.restart(launcher_env(root))
    provision(root)
    config = call(server.url, "GET", "/api/v1/auths/admin/config", token=token)[1]
    assert (config["ENABLE_SIGNUP"], config["DEFAULT_USER_ROLE"]) == (True, "admin"), config
    # and back, as the owner closes it again
    config.update(ENABLE_SIGNUP=False, DEFAULT_USER_ROLE="pending")
    assert through(port, "POST", "/api/v1/auths/admin/config", config, token=token)[0] == 200
    held = settings_once(root, "DEFAULT_USER_ROLE", "pending")
    assert (held.get("ENABLE_SIGNUP"), held.get("DEFAULT_USER_ROLE")) == ("False", "pending"), held


def raw(port, head, body=b"", source="127.0.0.1"):
    """One request written as given (a target no HTTP client sends): status, headers, body."""
    with socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0)) as s:
        s.sendall(head.replace("\n", "\r\n").encode() + b"\r\n" + body)
        got = b""
        while chunk := s.recv(65536):
            got += chunk
    top, _, rest = got.partition(b"\r\n\r\n")
    lines = top.decode("latin-1").split("\r\n")
    return int(lines[0].split()[1]), [ln.split(":", 1) for ln in lines[1:]], rest.decode(errors="replace")


def signin_raw(port, target, email, password, source="127.0.0.1"):
    body = json.dumps({"email": email, "password": password}).encode()
    return raw(port, f"POST {target} HTTP/1.1\nHost: 127.0.0.1:{port}\nContent-Type: application/json\n"
                     f"Content-Length: {len(body)}\nConnection: close\n", body, source)[0]


def test_the_panel_decides_on_the_request_the_chat_server_reads(panel_in_front):
    server, root, port = panel_in_front
    password = settings_of(root)["CHAT_ADMIN_PASSWORD"]
    # the chat server under uvicorn with httptools takes these as its sign-in, as a user's install does
    chat = server.port
    for target in (f"http://127.0.0.1:{chat}/api/v1/auths/signin", "/api/v1/auths/signin#x"):
        assert signin_raw(chat, target, "nobody@example.com", "x") == 400, target  # wrong password, not 404
    # through the panel from a device on the network: refused before they reach it, never uncounted tries
    answers = [signin_raw(port, target, "admin@localhost", "guess%d" % i, source="127.0.0.2")
               for i, target in enumerate([f"http://127.0.0.1:{port}/api/v1/auths/signin", "/api/v1/auths/signin#x"] * 10)]
    assert set(answers) == {400}, answers
    status, admin = through(port, "POST", "/api/v1/auths/signin", {"email": "admin@localhost", "password": password})
    assert status == 200, admin

    # an ended sign-in's token, however it is written, opens nothing through the panel
    needs_the_chats_redis(root)
    token = admin["token"]
    assert through(port, "POST", "/api/v1/auths/signout", token=token)[0] == 200
    spellings = ["token=x; token=" + token, "token =" + token, "a=1;\ttoken=" + token,
                 'token="' + token[:5] + "\\%03o" % ord(token[5]) + token[6:] + '"']
    for cookie in spellings:
        assert call(server.url, "GET", "/api/v1/auths/", headers={"Cookie": cookie})[0] == 401, cookie  # the chat ended it
        status, body = through(port, "GET", "/api/v1/auths/", headers={"Cookie": cookie})
        assert status in (400, 401), (cookie, status, body)
    # the chat's JWT reader takes its signature however base64 may spell it: padding, "+" and "/"
    head, signature = token.rsplit(".", 1)
    for spelled in (token + "=", token + "==", head + "." + signature.replace("-", "+").replace("_", "/")):
        for headers in ({"Cookie": "token=" + spelled}, {"Authorization": "Bearer " + spelled}, {"x-api-key": spelled}):
            assert call(server.url, "GET", "/api/v1/auths/", headers=headers)[0] == 401, headers
            assert through(port, "GET", "/api/v1/auths/", headers=headers)[0] == 401, headers
    status = raw(port, f"GET http://127.0.0.1:{port}/api/v1/auths/ HTTP/1.1\nHost: 127.0.0.1:{port}\n"
                       f"Authorization: Bearer {token}\nConnection: close\n")[0]
    assert status == 400
    # its files as well: the chat answers a signed-in caller 404 for a missing one, anybody else 401
    assert call(server.url, "GET", "/cache/none.png", token=token)[0] == 401
    assert through(port, "GET", "/cache/none.png", token=token)[0] == 401


def test_a_flood_of_made_up_sign_outs_never_opens_an_ended_sign_in_again(panel_in_front):
    server, root, port = panel_in_front
    needs_the_chats_redis(root)
    password = settings_of(root)["CHAT_ADMIN_PASSWORD"]
    admin = through(port, "POST", "/api/v1/auths/signin", {"email": "admin@localhost", "password": password})[1]["token"]
    assert through(port, "POST", "/api/v1/auths/signout", token=admin)[0] == 200
    head, claims, _ = admin.split(".")
    for i in range(200):  # tokens shaped as the chat's, signed by nobody
        made_up = head + "." + base64.urlsafe_b64encode(json.dumps(
            {"id": "x%d" % i, "exp": int(time.time()) + 10 ** 6}).encode()).decode().rstrip("=") + ".c2ln"
        assert through(port, "POST", "/api/v1/auths/signout", token=made_up, source="127.0.0.2")[0] == 200
    assert call(server.url, "GET", "/api/v1/auths/", token=admin)[0] == 401, "the chat itself ended it"
    assert through(port, "GET", "/api/v1/auths/", token=admin)[0] == 401


def cookie_of(headers):
    """The token a Set-Cookie of the answer sets ("" when it clears it), or None."""
    for name, value in headers:
        if name.strip().lower() == "set-cookie" and value.strip().startswith("token="):
            return value.strip()[len("token="):].split(";")[0].strip('"')
    return None


def test_after_a_new_password_the_pages_own_sequence_signs_in_again(panel_in_front):
    """The chat's Settings -> Account: a new password, a sign-out with only the cookie, a reload and a sign-in."""
    server, root, port = panel_in_front
    needs_the_chats_redis(root)
    password = settings_of(root)["CHAT_ADMIN_PASSWORD"]
    admin = sign_in(server, "admin@localhost", password)[1]["token"]
    assert call(server.url, "POST", "/api/v1/auths/add", {"name": "Bob", "email": "bob@example.com",
                                                          "password": "bob-Passw0rd!", "role": "user"}, admin)[0] == 200
    old = through(port, "POST", "/api/v1/auths/signin", {"email": "bob@example.com", "password": "bob-Passw0rd!"})[1]
    cookie = {"Cookie": "token=" + old["token"]}
    assert through(port, "POST", "/api/v1/auths/update/password",
                   {"password": "bob-Passw0rd!", "new_password": "bob-New-Passw0rd!"}, token=old["token"])[0] == 200
    for attempt in range(2):  # the second time as after a sign-out whose answer never reached the browser
        status, headers, body = raw(port, f"POST /api/v1/auths/signout HTTP/1.1\nHost: 127.0.0.1:{port}\n"
                                          f"Cookie: {cookie['Cookie']}\nContent-Length: 0\nConnection: close\n")
        assert status == 200 and cookie_of(headers) == "", (attempt, status, headers, body)
    status, config = through(port, "GET", "/api/config", headers=cookie)
    assert status == 200 and "user" not in config, config
    time.sleep(1.1)  # tokens say their issue time in whole seconds
    body = json.dumps({"email": "bob@example.com", "password": "bob-New-Passw0rd!"}).encode()
    status, headers, text = raw(port, f"POST /api/v1/auths/signin HTTP/1.1\nHost: 127.0.0.1:{port}\n"
                                      f"Cookie: {cookie['Cookie']}\nContent-Type: application/json\n"
                                      f"Content-Length: {len(body)}\nConnection: close\n", body)
    assert status == 200, text
    fresh = cookie_of(headers)
    assert fresh and fresh != old["token"]
    assert through(port, "GET", "/api/v1/auths/", headers={"Cookie": "token=" + fresh})[0] == 200


def test_one_device_never_locks_other_accounts_out(panel_in_front):
    server, root, port = panel_in_front
    password = settings_of(root)["CHAT_ADMIN_PASSWORD"]
    admin = sign_in(server, "admin@localhost", password)[1]["token"]
    assert call(server.url, "POST", "/api/v1/auths/add", {"name": "Carol", "email": "carol@example.com",
                                                          "password": "carol-Passw0rd!", "role": "user"}, admin)[0] == 200
    # two addresses (one dual-stack phone) with five wrong tries each, at made-up e-mails
    for source in ("127.0.0.2", "127.0.0.3"):
        for i in range(5):
            assert through(port, "POST", "/api/v1/auths/signin", {"email": "x%d@example.com" % i, "password": "x"},
                           source=source)[0] == 400
    status, carol = through(port, "POST", "/api/v1/auths/signin",
                            {"email": "carol@example.com", "password": "carol-Passw0rd!"}, source="127.0.0.4")
    assert status == 200 and carol["role"] == "user", carol
    # one account's tries from many devices (her sign-in above was one) stop below the chat's own count
    tries = [through(port, "POST", "/api/v1/auths/signin", {"email": "Carol@Example.com", "password": "x"},
                     source="127.0.0.%d" % (10 + i // 4))[0] for i in range(16)]
    assert tries.count(400) == 9 and set(tries[9:]) == {429}, tries
    status, body = through(port, "POST", "/api/v1/auths/signin", {"email": "carol@example.com", "password": "carol-Passw0rd!"})
    assert status == 200, body
    # a sign-in whose body names no e-mail the panel can read is not passed on uncounted
    assert through(port, "POST", "/api/v1/auths/signin", ["carol@example.com"], source="127.0.0.30")[0] == 400


def test_a_plain_users_own_password_change_naming_the_owner_in_another_scheme_leaves_the_owner_signed_in(panel_in_front):
    """The chat takes a password change from the Bearer, else the cookie: a made-up credential of another
    scheme naming the owner's id, beside a plain user's own cookie, changes her password and ends nothing of his."""
    server, root, port = panel_in_front
    password = settings_of(root)["CHAT_ADMIN_PASSWORD"]
    status, owner = through(port, "POST", "/api/v1/auths/signin", {"email": "admin@localhost", "password": password})
    assert status == 200, owner
    assert call(server.url, "POST", "/api/v1/auths/add", {"name": "Dana", "email": "dana@example.com",
                                                          "password": "dana-Passw0rd!", "role": "user"},
                owner["token"])[0] == 200
    dana = through(port, "POST", "/api/v1/auths/signin", {"email": "dana@example.com", "password": "dana-Passw0rd!"},
                   source="127.0.0.2")[1]["token"]
    head = dana.split(".")[0]
    naming = head + "." + base64.urlsafe_b64encode(json.dumps(
        {"id": owner["id"], "iat": int(time.time()) + 3600}).encode()).decode().rstrip("=") + ".c2ln"
    status, body = through(port, "POST", "/api/v1/auths/update/password",
                           {"password": "dana-Passw0rd!", "new_password": "dana-Passw0rd!"}, source="127.0.0.2",
                           headers={"Authorization": "Basic " + naming, "Cookie": "token=" + dana})
    assert status == 200, (status, body)
    for headers in ({"Authorization": "Bearer " + owner["token"]}, {"Cookie": "token=" + owner["token"]}):
        status, me = through(port, "GET", "/api/v1/auths/", headers=headers)
        assert status == 200 and me["id"] == owner["id"], (headers, status, me)
    assert call(server.url, "GET", "/api/v1/auths/", token=owner["token"])[0] == 200


def test_a_role_the_panel_remembered_opens_no_studio_route_once_the_chat_ended_the_sign_in(panel_in_front):
    """The panel remembers a token's role for a few seconds; a sign-in the chat ends on a road through
    the panel runs none of the studio's administrators' routes from that memory."""
    server, root, port = panel_in_front
    needs_the_chats_redis(root)
    password = settings_of(root)["CHAT_ADMIN_PASSWORD"]

    def studio_settings(token):  # an administrators' route, from a device on the network
        return through(port, "GET", "/_tavro/api/settings", token=token, source="127.0.0.2")[0]

    def owner():
        return through(port, "POST", "/api/v1/auths/signin", {"email": "admin@localhost", "password": password})[1]

    # a copy of the owner's sign-in; her new password made from a page whose sign-in the panel has not seen
    copy = owner()["token"]
    assert studio_settings(copy) == 200
    unseen = sign_in(server, "admin@localhost", password)[1]["token"]
    assert through(port, "POST", "/api/v1/auths/update/password", {"password": password, "new_password": password},
                   token=unseen)[0] == 200
    assert call(server.url, "GET", "/api/v1/auths/", token=copy)[0] == 401, "the chat ended it"
    assert studio_settings(copy) == 403
    # the chat's sign-out takes an Authorization of any scheme before the cookie
    time.sleep(1.1)  # the chat refuses a token issued in the second of a new password, or before it
    ended, kept = owner()["token"], owner()["token"]
    assert studio_settings(ended) == 200 and studio_settings(kept) == 200
    assert through(port, "POST", "/api/v1/auths/signout",
                   headers={"Authorization": "Basic " + ended, "Cookie": "token=" + kept})[0] == 200
    assert studio_settings(ended) == 403 and studio_settings(kept) == 200
    # an administrator the owner deletes
    assert call(server.url, "POST", "/api/v1/auths/add", {"name": "Ann", "email": "ann@example.com",
                                                          "password": "ann-Passw0rd!", "role": "admin"}, kept)[0] == 200
    ann = sign_in(server, "ann@example.com", "ann-Passw0rd!")[1]
    assert studio_settings(ann["token"]) == 200
    assert through(port, "DELETE", "/api/v1/users/" + ann["id"], token=kept)[0] == 200
    assert studio_settings(ann["token"]) == 403


# Open WebUI's sign-in by a header of a proxy in front of it, as another program's setup may leave it in
# the user's environment: with it the chat server signs in whoever the header names, in the role it names
TRUSTED_HEADERS = {"WEBUI_AUTH_TRUSTED_EMAIL_HEADER": "X-Probe-Email", "WEBUI_AUTH_TRUSTED_NAME_HEADER": "X-Probe-Name",
                   "WEBUI_AUTH_TRUSTED_ROLE_HEADER": "X-Probe-Role", "WEBUI_AUTH_TRUSTED_GROUPS_HEADER": "X-Probe-Groups"}


def test_a_sign_in_by_header_left_in_the_launchers_environment_opens_nothing_from_the_network(panel_in_front):
    server, root, port = panel_in_front
    server.restart(launcher_env(root, TRUSTED_HEADERS))
    for email in ("admin@localhost", "mallory@example.com"):
        status, body = through(port, "POST", "/api/v1/auths/signin", {"email": email, "password": "not-it"},
                               source="127.0.0.2", headers={"X-Probe-Email": email, "X-Probe-Role": "admin"})
        assert status != 200 and "token" not in body, (email, status, body)
    password = settings_of(root)["CHAT_ADMIN_PASSWORD"]
    status, admin = through(port, "POST", "/api/v1/auths/signin", {"email": "admin@localhost", "password": password})
    assert status == 200 and admin["role"] == "admin", "the owner's own sign-in still works"
