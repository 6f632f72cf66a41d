"""The studio's records follow the records the real Open WebUI holds (sign-in on, the studio's Redis): a tool
or filter made again, a reset chat and a restored older chat start from what the chat holds, and what the
owner wrote in the chat's own pages (a prompt, a preset's name and collections, her suggestions, a tool's
name, a second Ollama connection) stays when something that is not her choice changes, or is kept and told
where the studio's own setting for it wins."""
import json
import shutil

from fakes.fake_ollama import FakeOllama
from test_real_ownership import between_runs, report
from test_real_privacy import studio  # noqa: F401  the fixture
from test_real_provisioning import call, provision
from test_real_signin import set_setting

STUDIO_VALVES = {"tavro_images": ("catalog_json", "queue_file", "history_dir", "comfyui_url"),
                 "tavro_3d": ("workflows_dir", "queue_file", "history_dir", "image_models_json")}


def tool_valves(st, owner, tool):
    at = "functions" if tool == "tavro_gpu_wait" else "tools"
    return st.get(f"/api/v1/{at}/id/{tool}/valves", owner) or {}


def assert_whole(st, owner, root):
    for tool, keys in STUDIO_VALVES.items():
        valves = tool_valves(st, owner, tool)
        assert all(valves.get(k) for k in keys), (tool, valves)
    assert tool_valves(st, owner, "tavro_3d")["workflows_dir"] == str(root / "comfyui" / "workflows")
    assert tool_valves(st, owner, "tavro_gpu_wait").get("queue_file") == str(root / "data" / "queue.json")
    assert "valves" not in report(st) and "owner" not in report(st), report(st)


def chat_db(st):
    return st.root / "data" / "openwebui" / "webui.db"


def copy_db(source, target):
    """A database with its journal files, as a backup takes it and gives it back."""
    for suffix in ("", "-wal", "-shm"):
        there = target.with_name(target.name + suffix)
        there.unlink(missing_ok=True)
        if source.with_name(source.name + suffix).exists():
            shutil.copy(source.with_name(source.name + suffix), there)


def reset(st):
    for suffix in ("", "-wal", "-shm"):
        chat_db(st).with_name("webui.db" + suffix).unlink(missing_ok=True)


def stopped(st, change):
    """The chat server stopped while its database is changed, then started again."""
    st.server._end()
    change()
    st.restart()


def test_a_tool_and_the_filter_deleted_in_the_chat_are_made_again_whole(studio):
    st = studio()
    provision(st.root)
    owner = st.owner()
    assert call(st.server.url, "DELETE", "/api/v1/tools/id/tavro_images/delete", token=owner)[0] == 200
    assert call(st.server.url, "DELETE", "/api/v1/functions/id/tavro_gpu_wait/delete", token=owner)[0] == 200
    log = provision(st.root)
    assert "the owner holds the valves" not in log.split("tavro_images: deleted")[-1]
    assert_whole(st, owner, st.root)
    local = st.get("/api/v1/models/model?id=tavro-local", owner)
    assert local["meta"]["filterIds"] == ["tavro_gpu_wait"] and "tavro_images" in local["meta"]["toolIds"]


def test_a_reset_chat_gets_the_studios_records_whole(studio):
    st = studio()
    provision(st.root)
    stopped(st, lambda: reset(st))
    provision(st.root)
    assert_whole(st, st.owner(), st.root)


def test_an_older_chat_restored_gets_the_studios_update(studio):
    st = studio()
    provision(st.root)
    older = st.root / "older-webui.db"
    stopped(st, lambda: copy_db(chat_db(st), older))
    # a studio update ships a new system prompt and the next start writes it
    prompt = st.root / "openwebui" / "system_prompt.md"
    prompt.write_text(prompt.read_text() + "\nНовое правило студии из обновления.\n")
    provision(st.root)
    owner = st.owner()
    assert "Новое правило студии" in st.get("/api/v1/models/model?id=tavro-local", owner)["params"]["system"]
    # then the older database comes back from a backup
    stopped(st, lambda: copy_db(older, chat_db(st)))
    log = provision(st.root)
    owner = st.owner()
    for preset in ("tavro-local", "tavro-grok"):
        held = st.get(f"/api/v1/models/model?id={preset}", owner)
        assert "Новое правило студии" in held["params"]["system"], preset
    assert "owner" not in report(st) and "the owner holds" not in log.rsplit("chat records:", 1)[-1], report(st)
    # whose the older prompt was cannot be told: it is kept and said
    assert "Новое правило студии" not in kept(st)["preset tavro-local"]["/params/system"]
    assert "preset tavro-local: the studio's values replaced the /params/system the chat held" in log, log


def install_picture_model(st, model="wai"):
    catalog = json.loads((st.root / "config" / "catalog.json").read_text())
    entry = next(m for m in catalog["image"] if m["id"] == model)
    for f in entry["files"]:
        path = st.root / "data" / "comfyui" / "models" / f["dest"]
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"weights")
    return entry


def test_her_system_prompt_stays_when_a_picture_model_is_installed(studio):
    st = studio()
    provision(st.root)
    owner = st.owner()
    # her own rule before the studio's text on the local preset, a prompt all her own on the cloud one
    local = st.get("/api/v1/models/model?id=tavro-local", owner)
    studio_text = local["params"]["system"]
    local["params"]["system"] = "Моё правило: отвечай коротко.\n" + studio_text
    st.post("/api/v1/models/model/update", local, owner)
    grok = st.get("/api/v1/models/model?id=tavro-grok", owner)
    grok["params"]["system"] = "her own prompt"
    st.post("/api/v1/models/model/update", grok, owner)
    entry = install_picture_model(st)
    assert f"`{entry['id']}`" not in studio_text.split("Не установлены")[0]
    log = provision(st.root)
    system = st.get("/api/v1/models/model?id=tavro-local", owner)["params"]["system"]
    assert system.startswith("Моё правило: отвечай коротко.\n"), system[:200]
    assert f"`{entry['id']}`" in system.split("Не установлены")[0], "the studio's part follows the models on disk"
    assert st.get("/api/v1/models/model?id=tavro-grok", owner)["params"]["system"] == "her own prompt"
    assert "/params/system" in report(st)["owner"]["tavro-grok"], report(st)
    assert "preset tavro-grok: the owner holds the fields" in log


def test_her_name_and_collections_stay_through_a_language_change_and_her_base_model_is_kept_when_replaced(studio):
    st = studio()
    provision(st.root)
    owner = st.owner()
    local = st.get("/api/v1/models/model?id=tavro-local", owner)
    characters = next(k for k in local["meta"]["knowledge"] if k["name"] == "Персонажи")
    local["name"] = "Моя студия"
    local["meta"]["knowledge"] = [k for k in local["meta"]["knowledge"] if k["id"] != characters["id"]]
    local["base_model_id"] = "qwen3:4b"
    st.post("/api/v1/models/model/update", local, owner)
    set_setting(st.root, "LANGUAGE", "en")
    provision(st.root)
    held = st.get("/api/v1/models/model?id=tavro-local", owner)
    assert held["name"] == "Моя студия" and held["base_model_id"] == "qwen3:4b"
    names = {k["name"] for k in held["meta"]["knowledge"]}
    assert characters["id"] not in {k["id"] for k in held["meta"]["knowledge"]}
    assert "Printing miniatures" in names and len(names) == 3, names
    assert st.get("/api/v1/models/model?id=tavro-grok", owner)["name"] == "Studio (Grok)"

    # the studio's own setting for her base model changes: the studio's wins, hers is kept and told
    st.ollama.installed.append("qwen3:14b")
    set_setting(st.root, "LOCAL_MODEL", "qwen3:14b")
    log = provision(st.root)
    assert st.get("/api/v1/models/model?id=tavro-local", owner)["base_model_id"] == "qwen3:14b"
    assert kept(st) == {"preset tavro-local": {"/base_model_id": "qwen3:4b"}}, kept(st)
    assert "preset tavro-local: the studio's settings replaced the owner's /base_model_id" in log, log
    # her value stays kept for the status page after the next run
    provision(st.root)
    assert kept(st) == {"preset tavro-local": {"/base_model_id": "qwen3:4b"}}, kept(st)


def kept(st):
    return json.loads((st.root / "data" / "chat_records.json").read_text()).get("kept")


def journal_a_picture(st, owner, request):
    me = st.get("/api/v1/auths/", owner)["id"]
    learning = st.root / "data" / "learning"
    learning.mkdir(parents=True, exist_ok=True)
    with (learning / f"{me}.jsonl").open("a") as f:
        f.write(json.dumps({"t": 1700000000, "kind": "generated", "model": "zimage", "request": request,
                            "prompt": "a castle"}, ensure_ascii=False) + "\n")


def test_her_suggestions_stay_after_the_next_picture(studio):
    st = studio()
    provision(st.root)
    owner = st.owner()
    local = st.get("/api/v1/models/model?id=tavro-local", owner)
    mine = [{"title": ["Мой", "вопрос"], "content": "мой вопрос"}]
    local["meta"]["suggestion_prompts"] = mine
    st.post("/api/v1/models/model/update", local, owner)
    provision(st.root)
    assert "/meta/suggestion_prompts" in report(st)["owner"]["tavro-local"]
    journal_a_picture(st, owner, "нарисуй замок на горе в тумане")
    between_runs(st.root, "--refresh-suggestions")
    assert st.get("/api/v1/models/model?id=tavro-local", owner)["meta"]["suggestion_prompts"] == mine
    grok = st.get("/api/v1/models/model?id=tavro-grok", owner)["meta"]["suggestion_prompts"]
    assert [s["content"] for s in grok] == ["нарисуй замок на горе в тумане"], "the journal line counts"


def test_a_studio_tools_name_and_description_set_in_the_chat_stay(studio):
    st = studio()
    provision(st.root)
    owner = st.owner()
    tool = st.get("/api/v1/tools/id/tavro_images", owner)
    st.post("/api/v1/tools/id/tavro_images/update",
            {"id": "tavro_images", "name": "Мои картинки", "content": tool["content"],
             "meta": {"description": "моё описание", "manifest": {}}}, owner)
    set_setting(st.root, "LANGUAGE", "en")
    log = provision(st.root)
    held = st.get("/api/v1/tools/id/tavro_images", owner)
    assert held["name"] == "Мои картинки" and held["meta"]["description"] == "моё описание"
    assert st.get("/api/v1/tools/id/tavro_3d", owner)["name"] == "Tavro Studio — 3D workshop"
    assert "tool tavro_images: the owner holds the fields [\"/name\",\"/meta/description\"]" in log, log
    assert report(st)["tools"] == {"tavro_images": ["/name", "/meta/description"]}, report(st)


def test_a_second_ollama_connection_she_adds_stays(studio):
    st = studio()
    other = FakeOllama(installed=["llama3.2:1b"]).start()
    try:
        provision(st.root)
        owner = st.owner()
        conns = st.get("/ollama/config", owner)
        conns["OLLAMA_BASE_URLS"].append(other.url)
        conns["OLLAMA_API_CONFIGS"] = {"1": {"enable": True, "prefix_id": "pc2"}}
        st.post("/ollama/config/update", conns, owner)
        st.restart()
        provision(st.root)
        conns = st.get("/ollama/config", owner)
        assert conns["OLLAMA_BASE_URLS"] == [st.ollama.url, other.url], conns
        assert conns["OLLAMA_API_CONFIGS"]["1"]["prefix_id"] == "pc2", conns
        listed = {m["id"] for m in st.get("/api/models", owner)["data"]}
        assert "pc2.llama3.2:1b" in listed and "qwen3:8b" in listed, listed
    finally:
        other.stop()


def test_a_tool_list_she_changed_follows_pc_access_off_and_on_with_her_removals_kept(studio):
    st = studio()
    provision(st.root)
    owner = st.owner()
    # on the local preset she takes the pictures tool out, on the cloud one the PC-files tool
    for preset, out in (("tavro-local", "tavro_images"), ("tavro-grok", "tavro_files")):
        held = st.get(f"/api/v1/models/model?id={preset}", owner)
        held["meta"]["toolIds"] = [t for t in held["meta"]["toolIds"] if t != out]
        st.post("/api/v1/models/model/update", held, owner)
    for access in ("false", "true"):
        set_setting(st.root, "PC_ACCESS", access)
        provision(st.root)
    tools = {p: st.get(f"/api/v1/models/model?id={p}", owner)["meta"]["toolIds"] for p in ("tavro-local", "tavro-grok")}
    assert tools == {"tavro-local": ["tavro_3d", "tavro_files"], "tavro-grok": ["tavro_images", "tavro_3d"]}, tools


def test_what_she_held_in_a_restored_chat_is_kept_and_told(studio):
    st = studio()
    provision(st.root)
    owner = st.owner()
    # her own valve and name in the chat's pages, then a backup of that chat
    valves = tool_valves(st, owner, "tavro_images")
    valves["video_segment"] = 7
    st.post("/api/v1/tools/id/tavro_images/valves/update", valves, owner)
    tool = st.get("/api/v1/tools/id/tavro_images", owner)
    st.post("/api/v1/tools/id/tavro_images/update",
            {"id": "tavro_images", "name": "Мои картинки", "content": tool["content"],
             "meta": {"description": tool["meta"]["description"], "manifest": {}}}, owner)
    provision(st.root)
    assert report(st)["valves"]["tavro_images"] == ["video_segment"], report(st)
    older = st.root / "older-webui.db"
    stopped(st, lambda: copy_db(chat_db(st), older))
    provision(st.root)
    stopped(st, lambda: copy_db(older, chat_db(st)))
    log = provision(st.root)
    owner = st.owner()
    assert tool_valves(st, owner, "tavro_images")["video_segment"] != 7
    # whose they were cannot be told: what the studio wrote over is kept and said
    assert kept(st)["tool tavro_images"]["video_segment"] == 7, kept(st)
    assert kept(st)["tool tavro_images"]["/name"] == "Мои картинки", kept(st)
    assert "tool tavro_images: the studio's values replaced" in log, log
