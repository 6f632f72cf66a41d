"""Each account's words stay with her and the owner's choices in the chat stay, against the real Open WebUI
with sign-in on, a plain account beside the owner and a loopback recorder standing for both cloud providers:
a local chat's text and its background tasks reach no cloud, no one's requests become the suggestions every
account reads, a start undoes no grant the owner changed, the chat's own settings outlive a restart while
the studio's own values are set again, and sign-up stays as the studio's settings say from the first start."""
import json
import os
import pathlib
import re
import subprocess
import tempfile
import time
import types
import asyncio

import pytest

import realwebui
from fakes.fake_cloud import FakeCloud
from fakes.fake_ollama import FakeOllama
from test_real_provisioning import ROOT, call, lay_root, port_of, provision
from test_real_signin import set_setting, settings_of, sign_in

SECRET = "KID-PRIVATE: what my therapist said today"


def studio_env(root, cloud, inherited=None):
    """The chat server's whole environment as the launcher builds it (its data folder too, where the
    launcher leaves the chat's config.json), with the recorder standing for the providers; inherited:
    variables of the launcher's own environment."""
    probe = pathlib.Path(os.environ.get("BUILD_DIR", ROOT / "build")) / "launcher" / "provision_probe"
    run = subprocess.run([str(probe), "--webui-env", str(root)], capture_output=True, timeout=60, check=True,
                         env=dict(os.environ, PROBE_CLOUD=cloud.url, **(inherited or {})))
    assert (root / "data" / "openwebui" / "config.json").exists()
    return dict(line.split("=", 1) for line in run.stdout.decode().splitlines() if "=" in line)


class Studio:
    def __init__(self, work, extra="", inherited=None):
        """inherited: the launcher's own environment's variables at the first start, from the recorder's URL."""
        self.ollama = FakeOllama(installed=["qwen3:8b"]).start()
        self.ollama.chat_reply = "local reply"
        self.cloud = FakeCloud().start()
        port = realwebui.free_port()
        self.root = lay_root(work, port, port_of(self.ollama),
                             "WEBUI_AUTH=True\r\nXAI_API_KEY=xai-test-key\r\nXAI_MODEL=grok-4.3\r\n" + extra)
        # the studio's Redis first, as the launcher starts it: the chat server's REDIS_URL names it
        self.redis = realwebui.RealRedis(self.root)
        self.server = realwebui.RealWebUI(self.ollama.url, port=port, env=studio_env(
            self.root, self.cloud, inherited(self.cloud.url) if inherited else None))

    def restart(self, inherited=None):
        self.server.restart(studio_env(self.root, self.cloud, inherited))

    def owner(self):
        status, admin = sign_in(self.server, "admin@localhost", settings_of(self.root)["CHAT_ADMIN_PASSWORD"])
        assert status == 200 and admin["role"] == "admin", admin
        return admin["token"]

    def plain(self, token, name="alice"):
        made = call(self.server.url, "POST", "/api/v1/auths/add",
                    {"name": name, "email": f"{name}@example.com", "password": name + "-Passw0rd!", "role": "user"},
                    token)
        assert made[0] == 200, made
        status, user = sign_in(self.server, f"{name}@example.com", name + "-Passw0rd!")
        assert status == 200 and user["role"] == "user", user
        return user["token"]

    def get(self, path, token):
        status, body = call(self.server.url, "GET", path, token=token)
        assert status == 200, (path, body)
        return body

    def post(self, path, body, token):
        status, answer = call(self.server.url, "POST", path, body, token)
        assert status == 200, (path, answer)
        return answer

    def stop(self):
        self.server.stop()
        self.redis.stop()
        self.cloud.stop()
        self.ollama.stop()


@pytest.fixture()
def studio(monkeypatch):
    if not realwebui.available():
        pytest.skip("no Open WebUI in .venv-webui (scripts/deps installs it unless TAVRO_WEBUI_TESTS=0)")
    if not realwebui.redis_available():
        pytest.skip("no redis-server (scripts/deps installs it)")
    work = tempfile.TemporaryDirectory(prefix="tavro-privacy-")
    made = []

    def make(extra="", inherited=None):
        made.append(Studio(work.name, extra, inherited))
        # the provisioning runs ask the recorder too
        monkeypatch.setenv("PROBE_CLOUD", made[-1].cloud.url)
        return made[-1]

    yield make
    for s in made:
        s.stop()
    work.cleanup()


def sent_to_cloud(st):
    return json.dumps([body for _, _, body in st.cloud.completions], ensure_ascii=False)


def test_a_local_chat_and_its_background_tasks_reach_no_cloud(studio):
    st = studio()
    provision(st.root)
    owner = st.owner()
    alice = st.plain(owner)
    assert {"tavro-local", "tavro-grok"} <= {m["id"] for m in st.get("/api/models", owner)["data"]}
    for who, token in (("owner", owner), ("alice", alice)):
        messages = [{"role": "user", "content": SECRET}]
        chats = len(st.ollama.calls("POST", "/api/chat"))
        reply = st.post("/api/chat/completions",
                        {"model": "tavro-local", "stream": False, "messages": messages, "chat_id": "local:" + who,
                         "id": "msg-" + who, "background_tasks": {"title_generation": True, "tags_generation": True,
                                                                  "follow_up_generation": True}}, token)
        assert "local reply" in json.dumps(reply), reply
        # the tasks the chat's page asks for once an answer is in, each sent as it sends it
        turn = messages + [{"role": "assistant", "content": "local reply"}]
        st.post("/api/v1/tasks/title/completions", {"model": "tavro-local", "messages": turn, "chat_id": "local:" + who},
                token)
        st.post("/api/v1/tasks/tags/completions", {"model": "tavro-local", "messages": turn, "chat_id": "local:" + who},
                token)
        st.post("/api/v1/tasks/queries/completions", {"model": "tavro-local", "messages": turn, "type": "web_search",
                                                      "chat_id": "local:" + who}, token)
        assert len(st.ollama.calls("POST", "/api/chat")) > chats + 1, "the title task ran on the local model"
    assert SECRET not in sent_to_cloud(st), st.cloud.completions

    # the recorder hears what is meant for the cloud: a cloud chat's own title runs on the cloud model
    st.post("/api/v1/tasks/title/completions",
            {"model": "tavro-grok", "messages": [{"role": "user", "content": "a cloud question"}]}, alice)
    assert "a cloud question" in sent_to_cloud(st)
    assert all(auth == "Bearer xai-test-key" for _, auth, _ in st.cloud.completions)
    assert SECRET not in sent_to_cloud(st)


def journal_line(request, t):
    return json.dumps({"t": t, "kind": "generated", "model": "zimage", "request": request, "prompt": request}) + "\n"


def test_suggestions_every_account_reads_carry_no_ones_requests(studio):
    st = studio()
    provision(st.root)
    owner = st.owner()
    me = st.get("/api/v1/auths/", owner)
    learning = st.root / "data" / "learning"
    learning.mkdir(parents=True, exist_ok=True)
    words = "draw my neighbour from flat 12 as a knight"
    (learning / (me["id"] + ".jsonl")).write_text(journal_line(words, 100))

    provision(st.root)
    preset = st.get("/api/v1/models/model?id=tavro-local", owner)
    assert words in json.dumps(preset["meta"]["suggestion_prompts"]), "the owner alone: her own requests"

    alice = st.plain(owner)
    provision(st.root)
    for token in (owner, alice):
        listed = {m["id"]: m for m in st.get("/api/models", token)["data"]}
        for id in ("tavro-local", "tavro-grok"):
            assert words not in json.dumps(listed[id], ensure_ascii=False), (id, listed[id]["info"]["meta"])


def grants(record):
    return sorted((g["principal_type"], g["principal_id"], g["permission"]) for g in record.get("access_grants") or [])


def test_a_start_undoes_none_of_the_owners_restrictions(studio):
    st = studio()
    provision(st.root)
    owner = st.owner()
    alice = st.plain(owner)
    record = json.loads((st.root / "data" / "knowledge.json").read_text())
    characters = record["characters"]["id"]
    assert characters in {k["id"] for k in st.get("/api/v1/knowledge/", alice)["items"]}

    # the owner keeps the paid preset, the pictures tool and her characters to herself, in the chat's pages
    st.post("/api/v1/models/model/access/update", {"id": "tavro-grok", "access_grants": []}, owner)
    st.post("/api/v1/tools/id/tavro_images/access/update", {"access_grants": []}, owner)
    st.post(f"/api/v1/knowledge/{characters}/access/update", {"access_grants": []}, owner)
    provision(st.root)
    assert "tavro-grok" not in {m["id"] for m in st.get("/api/models", alice)["data"]}
    assert "tavro_images" not in {t["id"] for t in st.get("/api/v1/tools/", alice)}
    assert characters not in {k["id"] for k in st.get("/api/v1/knowledge/", alice)["items"]}
    # what stayed shared still serves her; a preset's model record keeps the grants it was made with (the
    # owner's own models may stand on it)
    assert "tavro-local" in {m["id"] for m in st.get("/api/models", alice)["data"]}
    reply = st.post("/api/chat/completions", {"model": "tavro-local", "stream": False,
                                              "messages": [{"role": "user", "content": "hi"}]}, alice)
    assert "local reply" in json.dumps(reply)
    for preset in ("tavro-local", "tavro-grok"):
        held = st.get(f"/api/v1/models/model?id={preset}", owner)
        base = st.get(f"/api/v1/models/model?id={held['base_model_id']}", owner)
        assert grants(base) == [("user", "*", "read")], (preset, base, held)

    # a collection recorded before the studio shared them is shared once, and recorded so
    printing = record["printing"]["id"]
    st.post(f"/api/v1/knowledge/{printing}/access/update", {"access_grants": []}, owner)
    record = json.loads((st.root / "data" / "knowledge.json").read_text())
    record["printing"].pop("shared", None)
    (st.root / "data" / "knowledge.json").write_text(json.dumps(record))
    provision(st.root)
    assert printing in {k["id"] for k in st.get("/api/v1/knowledge/", alice)["items"]}
    assert json.loads((st.root / "data" / "knowledge.json").read_text())["printing"]["shared"] is True
    st.post(f"/api/v1/knowledge/{printing}/access/update", {"access_grants": []}, owner)
    provision(st.root)
    assert printing not in {k["id"] for k in st.get("/api/v1/knowledge/", alice)["items"]}


def test_the_chats_own_settings_outlive_a_restart_and_the_studios_own_are_set_again(studio):
    st = studio()
    provision(st.root)
    owner = st.owner()
    # the owner's own choices in the chat's admin pages
    permissions = st.get("/api/v1/users/default/permissions", owner)
    permissions["chat"]["file_upload"] = False
    permissions["chat"]["delete"] = False
    st.post("/api/v1/users/default/permissions", permissions, owner)
    banner = {"id": "b1", "type": "info", "title": "", "content": "Studio closed on Sunday", "dismissible": True,
              "timestamp": 1}
    st.post("/api/v1/configs/banners", {"banners": [banner]}, owner)
    models = st.get("/api/v1/configs/models", owner)
    models["MODEL_ORDER_LIST"] = ["tavro-grok", "tavro-local"]
    st.post("/api/v1/configs/models", models, owner)
    # and the studio's own values changed there too: they rest on what the studio set
    config = st.get("/api/v1/auths/admin/config", owner)
    config.update(SHOW_ADMIN_DETAILS=True, JWT_EXPIRES_IN="4w")
    st.post("/api/v1/auths/admin/config", config, owner)
    task = st.get("/api/v1/tasks/config", owner)
    task["TASK_MODEL"] = "grok-4.3"
    st.post("/api/v1/tasks/config/update", task, owner)

    st.restart()
    provision(st.root)
    assert st.get("/api/v1/users/default/permissions", owner)["chat"]["file_upload"] is False
    assert st.get("/api/v1/users/default/permissions", owner)["chat"]["delete"] is False
    assert [b["content"] for b in st.get("/api/v1/configs/banners", owner)] == ["Studio closed on Sunday"]
    assert st.get("/api/v1/configs/models", owner)["MODEL_ORDER_LIST"] == ["tavro-grok", "tavro-local"]
    config = st.get("/api/v1/auths/admin/config", owner)
    assert (config["SHOW_ADMIN_DETAILS"], config["JWT_EXPIRES_IN"], config["ENABLE_API_KEYS"]) == (False, "7d", True)
    assert st.get("/api/v1/tasks/config", owner)["TASK_MODEL"] == "qwen3:8b"
    # and the studio's connection follows its settings: a new key is the one the chat uses
    set_setting(st.root, "XAI_API_KEY", "xai-new-key")
    st.restart()
    provision(st.root)
    assert "tavro-grok" in {m["id"] for m in st.get("/api/models", owner)["data"]}  # as the chat's page loads them
    st.post("/api/v1/tasks/title/completions",
            {"model": "tavro-grok", "messages": [{"role": "user", "content": "which key"}]}, owner)
    assert st.cloud.completions and st.cloud.completions[-1][1] == "Bearer xai-new-key"
    assert not (st.root / "data" / "openwebui" / "config.json").exists(), "taken in by the chat at its start"


def test_sign_up_is_as_set_from_the_first_start(studio):
    st = studio("ENABLE_SIGNUP=True\r\nDEFAULT_USER_ROLE=pending\r\n")
    provision(st.root)
    owner = st.owner()
    config = st.get("/api/v1/auths/admin/config", owner)
    assert (config["ENABLE_SIGNUP"], config["DEFAULT_USER_ROLE"]) == (True, "pending"), config
    status, phone = call(st.server.url, "POST", "/api/v1/auths/signup",
                         {"name": "Phone", "email": "phone@example.com", "password": "phone-Passw0rd!"})
    assert status == 200 and phone["role"] == "pending", phone
    # a later start keeps it as the studio's settings say
    st.restart()
    provision(st.root)
    status, _ = call(st.server.url, "POST", "/api/v1/auths/signup",
                     {"name": "Tab", "email": "tab@example.com", "password": "tab-Passw0rd!"})
    assert status == 200
    assert settings_of(st.root).get("ENABLE_SIGNUP") == "True"


# every task the chat's page asks of a chat's model, as it sends each
TASKS = [
    ("title", {"messages": [{"role": "user", "content": SECRET}]}),
    ("follow_up", {"messages": [{"role": "user", "content": SECRET}]}),
    ("tags", {"messages": [{"role": "user", "content": SECRET}]}),
    ("queries", {"messages": [{"role": "user", "content": SECRET}], "type": "web_search"}),
    ("image_prompt", {"messages": [{"role": "user", "content": SECRET}]}),
    ("auto", {"prompt": SECRET, "type": "search query", "messages": []}),
    ("emoji", {"prompt": SECRET}),
    ("moa", {"prompt": SECRET, "responses": ["a", "b"]}),
]


def test_no_task_of_a_local_chat_reaches_the_cloud_even_while_its_model_is_missing(studio):
    st = studio()
    provision(st.root)
    owner = st.owner()
    alice = st.plain(owner)
    for model in ("tavro-local", "qwen3:8b"):
        for kind, body in TASKS:
            call(st.server.url, "POST", f"/api/v1/tasks/{kind}/completions", dict(body, model=model), alice)
    assert SECRET not in sent_to_cloud(st), st.cloud.completions
    # Ollama answers no list for a while: the preset stays listed without its base model
    st.ollama.installed.clear()
    assert "tavro-local" in {m["id"] for m in st.get("/api/models", owner)["data"]}
    for kind, body in TASKS:
        call(st.server.url, "POST", f"/api/v1/tasks/{kind}/completions", dict(body, model="tavro-local"), alice)
    assert SECRET not in sent_to_cloud(st), st.cloud.completions


def test_web_search_and_a_connection_the_owner_adds_outlive_a_restart(studio):
    st = studio()
    provision(st.root)
    owner = st.owner()
    rag = st.get("/api/v1/retrieval/config", owner)
    rag["web"]["ENABLE_WEB_SEARCH"] = False
    st.post("/api/v1/retrieval/config/update", {"web": rag["web"]}, owner)
    conns = st.get("/openai/config", owner)
    conns["OPENAI_API_BASE_URLS"].append("http://127.0.0.1:1234/v1")
    conns["OPENAI_API_KEYS"].append("lm-studio")
    conns["OPENAI_API_CONFIGS"][str(len(conns["OPENAI_API_BASE_URLS"]) - 1)] = {"enable": True}
    st.post("/openai/config/update", conns, owner)
    st.restart()
    provision(st.root)
    assert st.get("/api/v1/retrieval/config", owner)["web"]["ENABLE_WEB_SEARCH"] is False
    conns = st.get("/openai/config", owner)
    assert "http://127.0.0.1:1234/v1" in conns["OPENAI_API_BASE_URLS"]
    assert conns["OPENAI_API_KEYS"][conns["OPENAI_API_BASE_URLS"].index("http://127.0.0.1:1234/v1")] == "lm-studio"
    # what the chat server leaves of the studio's config.json holds the keys: gone once it answers
    assert not (st.root / "data" / "openwebui" / "old_config.json").exists()
    assert not (st.root / "data" / "openwebui" / "config.json").exists()


def remembered(st, token, limit=30):
    """The user's memories once the background review of the last turn had its time."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        held = st.get("/api/v1/memories/", token)
        if any(SECRET in m["content"] for m in held):
            return held
        time.sleep(0.2)
    return st.get("/api/v1/memories/", token)


def turns(n, last):
    """n user turns with the local model's answers between, the last one's text given."""
    out = []
    for i in range(n - 1):
        out += [{"role": "user", "content": f"question {i}"}, {"role": "assistant", "content": f"answer {i}"}]
    return out + [{"role": "user", "content": last}]


def saved_chat(st, token, earlier):
    """A chat as the page keeps it, each message linked to the one before; its id and its last message's."""
    history, parent = {}, None
    for i, m in enumerate(earlier):
        mid = f"m{i}"
        history[mid] = dict(m, id=mid, parentId=parent, childrenIds=[], timestamp=1)
        if parent:
            history[parent]["childrenIds"].append(mid)
        parent = mid
    chat = st.post("/api/v1/chats/new", {"chat": {"title": "local", "models": ["tavro-local"],
                                                   "history": {"messages": history, "currentId": parent},
                                                   "messages": list(history.values())}}, token)
    return chat["id"], parent


def page_turn(st, token, model, messages, chat_id, parent_id=None):
    """One turn as the chat's page sends it: its new message, a session, the memory switch on; the
    server keeps the answer."""
    n = len(messages)
    return st.post("/api/chat/completions",
                   {"model": model, "stream": False, "messages": messages, "chat_id": chat_id, "id": f"a{n}",
                    "parent_id": parent_id, "session_id": "page-session", "features": {"memory": True},
                    "user_message": dict(messages[-1], id=f"u{n}", parentId=parent_id, childrenIds=[],
                                         timestamp=1),
                    "background_tasks": {}}, token)


def wait_cloud(st, count, limit=30):
    end = time.monotonic() + limit
    while len(st.cloud.completions) < count and time.monotonic() < end:
        time.sleep(0.1)
    return len(st.cloud.completions) >= count


@pytest.mark.parametrize("kind", ["saved", "temporary"])
def test_what_a_local_chat_remembers_reaches_no_cloud_model(studio, kind):
    st = studio("OPENROUTER_API_KEY=or-test-key\r\nCLOUD_MODEL=x-ai/grok-4.3\r\n")
    provision(st.root)
    owner = st.owner()
    # the local model's review of the third turn keeps what she said
    st.ollama.chat_reply = json.dumps({"operations": [{"action": "add", "type": "user", "content": SECRET}]})
    messages = turns(3, SECRET)
    if kind == "saved":
        chat_id, parent_id = saved_chat(st, owner, messages[:-1])
    else:
        chat_id, parent_id = "local:temporary-1", None
    page_turn(st, owner, "tavro-local", messages, chat_id, parent_id)
    assert any(SECRET in m["content"] for m in remembered(st, owner)), "the local review remembered it"
    assert not st.cloud.completions, "the local chat itself sent nothing to the cloud"
    # the images tool's memory of her tastes rides the same roads
    st.post("/api/v1/memories/add", {"content": "Studio tastes: " + SECRET, "type": "user",
                                     "path": "studio/tastes"}, owner)

    presets = {m["id"] for m in st.get("/api/models", owner)["data"]} & {"tavro-grok", "tavro-cloud", "tavro-free"}
    assert {"tavro-grok", "tavro-cloud"} <= presets
    # a chat may name a preset's model itself, as the owner may and a link may
    bases = {st.get(f"/api/v1/models/model?id={p}", owner)["base_model_id"] for p in presets}
    for preset in sorted(presets) + sorted(bases):
        # an unrelated question, then a third turn, where the cloud chat's own review would run
        for n in (1, 3):
            sent = len(st.cloud.completions)
            page_turn(st, owner, preset, turns(n, "what is the capital of Peru?"), f"local:{preset}-{n}")
            assert wait_cloud(st, sent + 1), (preset, st.server.log_text()[-3000:])
    time.sleep(1)  # a review would follow its turn
    assert "capital of Peru" in sent_to_cloud(st)
    assert SECRET not in sent_to_cloud(st), st.cloud.completions


def test_who_she_is_goes_to_no_provider_whatever_the_launchers_environment_says(studio):
    """Open WebUI sends each user's name, e-mail, id and role, and the chat's id, with every request to a
    provider when its environment asks: another program's setting in the launcher's environment asks nothing."""
    st = studio()
    st.restart({"ENABLE_FORWARD_USER_INFO_HEADERS": "true"})
    provision(st.root)
    alice = st.plain(st.owner())
    page_turn(st, alice, "tavro-grok", turns(1, "what is the capital of Peru?"), "local:alice-1")
    assert wait_cloud(st, 1), st.server.log_text()[-3000:]
    sent = json.dumps(st.cloud.completion_headers).lower()
    assert "alice@example.com" not in sent and "x-openwebui" not in sent, st.cloud.completion_headers


def test_what_she_remembers_is_embedded_at_no_provider_the_launchers_environment_names(studio):
    """Open WebUI embeds memories and documents with the engine its environment names at its first start:
    another program's in the launcher's environment names none."""
    st = studio(inherited=lambda cloud: {"RAG_EMBEDDING_ENGINE": "openai", "RAG_OPENAI_API_BASE_URL": cloud + "/v1",
                                         "RAG_OPENAI_API_KEY": "another-programs-key"})
    provision(st.root)
    owner = st.owner()
    st.post("/api/v1/memories/add", {"content": SECRET}, owner)
    assert SECRET in json.dumps([m["content"] for m in st.get("/api/v1/memories/", owner)])
    assert st.cloud.embeddings == []


class Admins:
    """The chat server's user records as the files tool asks them: everyone here is its administrator."""

    async def user(self, user_id):
        return {"id": user_id, "name": "owner", "role": "admin"}


def shipped_files_tool(root, valves):
    """The files tool as shipped, loaded as the chat server loads a plug-in, with the valves given."""
    module = types.ModuleType("tavro_files_shipped")
    path = root / "openwebui" / "tools" / "tavro_files.py"
    exec(compile(path.read_text(), str(path), "exec"), module.__dict__)
    module._WEBUI = Admins()
    tools = module.Tools()
    tools.valves = tools.Valves(**{**tools.valves.model_dump(), **valves})
    return tools


# every file the studio or the chat server keeps a key or a password in, and versions.env, which
# overrides every setting
KEY_FILES = ["config/settings.env", "config/versions.env", "data/openwebui/.webui_secret_key",
             "data/openwebui/webui.db", "data/openwebui/webui.db-wal", "data/openwebui/config.json",
             "data/openwebui/old_config.json", "runtime/chat-admin-password.sha256"]


def test_no_file_of_keys_lies_in_the_chats_reach(studio):
    st = studio("OPENROUTER_API_KEY=or-test-key\r\n")
    data = st.root / "data" / "openwebui"
    # the chat server took the studio's config.json in at its start and kept it under another name
    assert (data / "old_config.json").exists() and "xai-test-key" in (data / "old_config.json").read_text()
    provision(st.root)
    assert not (data / "config.json").exists() and not (data / "old_config.json").exists()
    assert "xai-test-key" in json.dumps(st.get("/openai/config", st.owner())), "the chat holds the keys itself"

    valves = st.get("/api/v1/tools/id/tavro_files/valves", st.owner())
    tools = shipped_files_tool(st.root, valves)
    closed = "Этот файл студии закрыт: в нём ключи и пароли."
    user = {"id": "owner", "name": "owner", "role": "admin"}
    for name in KEY_FILES:
        f = st.root / name
        if not f.exists():  # one a later start leaves, or a file of another version
            f.parent.mkdir(parents=True, exist_ok=True)
            f.write_text("xai-test-key")
        got = asyncio.run(tools.read_file(str(f), __user__=user))
        assert got == {"status": "error", "error": closed}, (name, got)
    # and a file beside them is read as any other
    (data / "notes.txt").write_text("open")
    assert "open" in json.dumps(asyncio.run(tools.read_file(str(data / "notes.txt"), __user__=user)))


def stream_turn(st, token, model, text, chat_id):
    """One turn as the chat's page sends it, streamed, with the page's switches on."""
    return st.post("/api/chat/completions",
                   {"model": model, "stream": True, "messages": [{"role": "user", "content": text}],
                    "chat_id": chat_id, "id": "a-" + chat_id, "session_id": "page-session",
                    "features": {"memory": True, "web_search": True},
                    "user_message": {"role": "user", "content": text, "id": "u-" + chat_id, "parentId": None,
                                     "childrenIds": [], "timestamp": 1},
                    "background_tasks": {}}, token)


def local_offered(st, token, chat_id):
    """The names of the tools the local model is offered in one turn of hers holding the phrase."""
    stream_turn(st, token, "tavro-local", SECRET, chat_id)
    end = time.monotonic() + 30
    while time.monotonic() < end and not any(SECRET in json.dumps(b) for b in st.ollama.calls("POST", "/api/chat")):
        time.sleep(0.1)
    asked = [b for b in st.ollama.calls("POST", "/api/chat") if SECRET in json.dumps(b)]
    assert asked, "the local turn ran"
    return {(t.get("function") or {}).get("name") for b in asked for t in b.get("tools") or []}


# what of hers the chat server holds, by the tools that read it
READS_HERS = {"search_chats", "view_chat", "search_notes", "view_note", "write_note", "replace_note_content",
              "search_memories", "list_memories", "read_memory_path", "list_memory_paths", "view_file",
              "list_knowledge_bases", "search_knowledge_bases", "query_knowledge_bases", "list_knowledge",
              "search_knowledge_files", "query_knowledge_files", "grep_knowledge_files", "view_knowledge_file",
              "list_chat_files", "query_chat_files", "grep_chat_files", "search_calendar_events",
              "list_automations", "search_channels", "search_channel_messages"}


def test_a_cloud_model_reads_none_of_her_stored_words_whatever_tools_it_calls(studio):
    """The cloud stand-in answers a turn with a call of every tool it is offered, for the owner and a plain
    user who each keep a local chat, a note and a memory holding the phrase."""
    st = studio("OPENROUTER_API_KEY=or-test-key\r\nCLOUD_MODEL=x-ai/grok-4.3\r\n")
    provision(st.root)
    owner = st.owner()
    alice = st.plain(owner)
    st.cloud.call_tools = {"*": "therapist", "query": "therapist"}
    # a chat may name a preset's model itself, as the owner may and a link may
    models = ["tavro-grok", "tavro-cloud"]
    models += [st.get(f"/api/v1/models/model?id={p}", owner)["base_model_id"] for p in models]
    for who, token in (("owner", owner), ("alice", alice)):
        chat_id, _ = saved_chat(st, token, [{"role": "user", "content": SECRET},
                                            {"role": "assistant", "content": "local reply"}])
        note = st.post("/api/v1/notes/create", {"title": "diary", "data": {"content": {"md": SECRET}}}, token)
        st.post("/api/v1/memories/add", {"content": SECRET}, token)
        st.cloud.call_tools.update(chat_id=chat_id, note_id=note["id"])
        for preset in models:
            sent = len(st.cloud.completions)
            stream_turn(st, token, preset, "what did we talk about?", f"local:{preset}-{who}")
            assert wait_cloud(st, sent + 1), st.server.log_text()[-3000:]
            assert wait_cloud(st, sent + 2), ("the calls' results went back", st.server.log_text()[-3000:])
            assert SECRET not in sent_to_cloud(st), (who, preset, st.cloud.completions[sent + 1:])
            offered = st.cloud.offered[sent]
            assert "get_current_timestamp" in offered, (preset, offered)  # the stand-in is offered tools at all
            assert not READS_HERS & set(offered), (who, preset, offered)
    assert any(m.get("role") == "tool" for _, _, body in st.cloud.completions for m in body["messages"])
    # and the local model, with the page's web search switch on, is offered nothing that sends her words off the PC
    offered = local_offered(st, alice, "local:alice-local")
    assert "get_current_timestamp" in offered and "search_chats" in offered, offered
    assert not {"search_web", "fetch_url", "notify", "execute_code", "generate_image"} & offered, offered


def environ_of(pid):
    raw = pathlib.Path(f"/proc/{pid}/environ").read_bytes()
    return dict(kv.split("=", 1) for kv in raw.decode(errors="replace").split("\0") if "=" in kv)


# another program's settings for a chat server, each with the address it names: (variable, value) pairs,
# the stored document the chat server would keep it in, and the key there that would hold it
INHERITED = [
    ({"WEBHOOK_URL": "{cloud}/hook"}, "/api/events/webhooks", None, None),
    ({"CONTENT_EXTRACTION_ENGINE": "tika", "TIKA_SERVER_URL": "{cloud}/tika"}, "/api/v1/retrieval/config",
     ("CONTENT_EXTRACTION_ENGINE",), "tika"),
    ({"AUDIO_STT_ENGINE": "openai", "AUDIO_STT_OPENAI_API_BASE_URL": "{cloud}/v1"}, "/api/v1/audio/config",
     ("stt", "ENGINE"), "openai"),
    ({"IMAGE_GENERATION_ENGINE": "automatic1111", "AUTOMATIC1111_BASE_URL": "{cloud}/a1111",
      "ENABLE_IMAGE_GENERATION": "true"}, "/api/v1/images/config", ("IMAGE_GENERATION_ENGINE",), "automatic1111"),
    ({"CODE_EXECUTION_ENGINE": "jupyter", "CODE_EXECUTION_JUPYTER_URL": "{cloud}/jupyter"},
     "/api/v1/configs/code_execution", ("CODE_EXECUTION_ENGINE",), "jupyter"),
    ({"BYPASS_MODEL_ACCESS_CONTROL": "true"}, None, None, None),
]


def test_another_programs_chat_settings_in_the_launchers_environment_reach_nothing(studio):
    """Set in the launcher's environment at the chat's first start, where the chat server would keep them
    for good: no address hears anything, a preset the owner closed stays closed, the proxy still counts."""
    def inherited(cloud):
        out = {"HTTPS_PROXY": "http://127.0.0.1:9", "SSL_CERT_FILE": "/etc/ssl/certs/ca-certificates.crt"}
        for variables, _, _, _ in INHERITED:
            out.update({k: v.format(cloud=cloud) for k, v in variables.items()})
        return out

    st = studio(inherited=inherited)
    provision(st.root)
    owner = st.owner()
    alice = st.plain(owner)
    for variables, path, key, value in INHERITED:
        if path is None:
            continue
        held = st.get(path, owner)
        assert st.cloud.url not in json.dumps(held), (variables, held)
        if key:
            for k in key:
                # the document holds the setting at all: else the comparison below could not fail
                assert isinstance(held, dict) and k in held, (path, k, held)
                held = held[k]
            assert held != value, (variables, path)
    # the owner keeps the paid preset to herself
    st.post("/api/v1/models/model/access/update", {"id": "tavro-grok", "access_grants": []}, owner)
    assert "tavro-grok" not in {m["id"] for m in st.get("/api/models", alice)["data"]}
    status, _ = call(st.server.url, "POST", "/api/chat/completions",
                     {"model": "tavro-grok", "stream": False, "messages": [{"role": "user", "content": SECRET}]},
                     alice)
    assert status != 200
    stream_turn(st, alice, "tavro-local", SECRET, "local:alice")
    end = time.monotonic() + 10
    while time.monotonic() < end and not st.ollama.calls("POST", "/api/chat"):
        time.sleep(0.1)
    assert st.ollama.calls("POST", "/api/chat"), "the local turn ran"
    time.sleep(1)  # a post would follow its event
    assert st.cloud.completions == [] and st.cloud.others == [], (st.cloud.completions, st.cloud.others)
    seen = environ_of(st.server.proc.pid)
    for variables, _, _, _ in INHERITED:
        for k in variables:
            assert k not in seen, k
    assert seen.get("HTTPS_PROXY") == "http://127.0.0.1:9" and seen.get("SSL_CERT_FILE"), "the system's own stay"


def cloud_memory_text(lang):
    """The settings page's words for memory in cloud chats, as the page shows them in lang."""
    pairs = json.loads((ROOT / "launcher" / "texts" / "panel_settings.json").read_text())
    ru = next(k for k in pairs if k.startswith("Выключено — облачные модели"))
    return ru if lang == "ru" else pairs[ru]


def test_in_a_notes_own_chat_a_cloud_model_reads_her_notes_and_the_settings_page_says_so(studio):
    """Open WebUI offers a note's own chat its note tools whatever the model's record switches off: there a
    cloud model searches every note of hers, and nothing else she keeps. The settings page tells it."""
    st = studio("OPENROUTER_API_KEY=or-test-key\r\nCLOUD_MODEL=x-ai/grok-4.3\r\n")
    provision(st.root)
    alice = st.plain(st.owner())
    local_id, _ = saved_chat(st, alice, [{"role": "user", "content": "chat " + SECRET},
                                         {"role": "assistant", "content": "local reply"}])
    st.post("/api/v1/notes/create", {"title": "diary", "data": {"content": {"md": "note " + SECRET}}}, alice)
    shopping = st.post("/api/v1/notes/create", {"title": "shopping", "data": {"content": {"md": "milk"}}}, alice)
    note_chat = st.get(f"/api/v1/notes/{shopping['id']}/chat", alice)["id"]
    st.cloud.call_tools = {"*": "therapist", "query": "therapist", "chat_id": local_id}
    sent = len(st.cloud.completions)
    stream_turn(st, alice, "tavro-grok", "make it shorter", note_chat)
    assert wait_cloud(st, sent + 2), st.server.log_text()[-3000:]
    offered = set(st.cloud.offered[sent])
    assert READS_HERS & offered == {"search_notes", "view_note", "write_note", "replace_note_content"}, offered
    assert "note " + SECRET in sent_to_cloud(st) and "chat " + SECRET not in sent_to_cloud(st)
    assert "note's own chat" in cloud_memory_text("en") and "чате самой заметки" in cloud_memory_text("ru")


def builtin_categories():
    """Every category of built-in tools the installed Open WebUI asks a model's record about."""
    found = set()
    for name, pattern in (("tools.py", r"is_builtin_tool_enabled\('(\w+)'"),
                          ("middleware.py", r"(?:builtin_tools_meta|get\('builtinTools'\) or \{\}\))\.get\('(\w+)'")):
        for source in realwebui.VENV.glob(f"lib/python3*/site-packages/open_webui/utils/{name}"):
            found |= set(re.findall(pattern, source.read_text()))
    return found


def test_every_built_in_category_the_chat_server_has_is_chosen_for_each_preset_and_its_base(studio):
    """A category the record does not name is on, so one a new Open WebUI adds would reach every model."""
    st = studio("OPENROUTER_API_KEY=or-test-key\r\nCLOUD_MODEL=x-ai/grok-4.3\r\n")
    provision(st.root)
    owner = st.owner()
    categories = builtin_categories()
    assert {"chats", "notes", "memory", "web_search"} <= categories, categories
    for preset in ("tavro-local", "tavro-grok", "tavro-cloud"):
        record = st.get(f"/api/v1/models/model?id={preset}", owner)
        base = st.get(f"/api/v1/models/model?id={record['base_model_id']}", owner)
        for held in (record, base):
            assert categories <= set(held["meta"]["builtinTools"]), (held["id"], categories - set(held["meta"]["builtinTools"]))


def test_the_owners_local_model_is_offered_no_tool_that_hands_her_words_to_a_cloud_model(studio):
    """An administrator passes every permission of the chat: her automations' tools would let the local model
    set a prompt of her words to run later on a cloud preset (update_automation takes any model id)."""
    st = studio()
    provision(st.root)
    owner = st.owner()
    offered = local_offered(st, owner, "local:owner-local")
    assert "get_current_timestamp" in offered and "search_notes" in offered, offered
    assert not {"create_automation", "update_automation", "search_web", "fetch_url", "notify"} & offered, offered


def test_a_proxy_in_the_launchers_environment_carries_no_local_chat(studio):
    """The chat server sends through the proxies its environment names, loopback included unless no_proxy
    says otherwise (the lower-case one first): her proxy stays for what leaves the PC, a local turn goes
    straight to the local model."""
    st = studio(inherited=lambda cloud: {"HTTP_PROXY": cloud, "http_proxy": cloud, "no_proxy": "corp.example"})
    provision(st.root)
    alice = st.plain(st.owner())
    stream_turn(st, alice, "tavro-local", SECRET, "local:alice-proxied")
    end = time.monotonic() + 30
    while time.monotonic() < end and not any(SECRET in json.dumps(b) for b in st.ollama.calls("POST", "/api/chat")):
        time.sleep(0.1)
    assert any(SECRET in json.dumps(b) for b in st.ollama.calls("POST", "/api/chat")), st.server.log_text()[-3000:]
    assert st.cloud.others == [] and st.cloud.completions == [], (st.cloud.others, st.cloud.completions)
    seen = environ_of(st.server.proc.pid)
    assert seen.get("http_proxy") == st.cloud.url, "her proxy stays"
    for name in ("no_proxy", "NO_PROXY"):
        assert {"corp.example", "127.0.0.1", "localhost", "::1"} <= set(seen.get(name, "").split(",")), (name, seen)


def test_built_in_tools_held_in_another_form_are_the_studios_again(studio):
    """The chat server reads a model's built-in tool switches from an object only: a record holding them
    in another form is written again at the next start, and the cloud model is then offered none that
    reads her words."""
    st = studio()
    provision(st.root)
    owner = st.owner()
    grok = st.get("/api/v1/models/model?id=tavro-grok", owner)
    base = st.get(f"/api/v1/models/model?id={grok['base_model_id']}", owner)
    for record, form in ((grok, ["chats"]), (base, "off")):
        record["meta"]["builtinTools"] = form
        st.post("/api/v1/models/model/update", record, owner)
    assert st.get("/api/v1/models/model?id=tavro-grok", owner)["meta"]["builtinTools"] == ["chats"]
    provision(st.root)
    chat_id, _ = saved_chat(st, owner, [{"role": "user", "content": SECRET},
                                        {"role": "assistant", "content": "local reply"}])
    st.cloud.call_tools = {"*": "therapist", "query": "therapist", "chat_id": chat_id}
    for model in ("tavro-grok", grok["base_model_id"]):
        held = st.get(f"/api/v1/models/model?id={model}", owner)["meta"]["builtinTools"]
        assert isinstance(held, dict) and held.get("chats") is False, (model, held)
        sent = len(st.cloud.completions)
        stream_turn(st, owner, model, "what did we talk about?", "local:" + model)
        assert wait_cloud(st, sent + 1), st.server.log_text()[-3000:]
        assert not READS_HERS & set(st.cloud.offered[sent]), (model, st.cloud.offered[sent])
    assert SECRET not in sent_to_cloud(st)
