"""A start writes only the studio's own records, and of them only what the studio's settings decide, against
the real Open WebUI with sign-in on and a plain account beside the owner: what the owner edits in a preset or a
tool's valves in the chat's own pages stays, the grants she sets on a base model's record stay, a record
another account made under a studio id or name is left alone and named, and the local model is named as
Ollama lists it."""
import json
import os
import pathlib
import subprocess

from test_real_privacy import studio, studio_env  # noqa: F401  the fixture
from test_real_provisioning import ROOT, call, provision
from test_real_signin import set_setting


def report(st):
    return json.loads((st.root / "data" / "chat_records.json").read_text())["report"]



def with_alice(st):
    """A first run, then the owner's token, a plain account's token and her id."""
    provision(st.root)
    owner = st.owner()
    alice = st.plain(owner)
    return owner, alice, st.get("/api/v1/auths/", alice)["id"]


def let_plain_accounts_make(st, owner, *kinds):
    """The owner lets plain accounts make their own models, collections or tools."""
    permissions = st.get("/api/v1/users/default/permissions", owner)
    for kind in kinds:
        permissions["workspace"][kind] = True
    st.post("/api/v1/users/default/permissions", permissions, owner)


def grants(record):
    return sorted((g["principal_type"], g["principal_id"], g["permission"]) for g in record["access_grants"])


def test_what_the_owner_edits_in_a_preset_and_a_tools_valves_stays(studio):
    # memory in cloud chats on, so the paid preset carries memory for her to switch off
    st = studio("CLOUD_MEMORY=True\r\n")
    provision(st.root)
    owner = st.owner()
    grok = st.get("/api/v1/models/model?id=tavro-grok", owner)
    assert grok["meta"]["capabilities"]["memory"] is True and "tavro_images" in grok["meta"]["toolIds"]
    # in the chat's model page: memory, file upload and web search off, no pictures tool, renamed, tagged
    for cap in ("memory", "file_upload", "web_search"):
        grok["meta"]["capabilities"][cap] = False
    grok["meta"]["toolIds"] = [t for t in grok["meta"]["toolIds"] if t != "tavro_images"]
    grok["name"] = "Grok, моя"
    grok["meta"]["tags"] = [{"name": "платная"}]
    st.post("/api/v1/models/model/update", grok, owner)
    # and in the tool's valves: no prompt rewriting
    valves = st.get("/api/v1/tools/id/tavro_images/valves", owner)
    assert valves["prompt_enhancer"] is True
    valves["prompt_enhancer"] = False
    st.post("/api/v1/tools/id/tavro_images/valves/update", valves, owner)

    # the studio's own setting for some of the fields changes: learning off
    set_setting(st.root, "LEARNING", "False")
    log = provision(st.root)
    held = st.get("/api/v1/models/model?id=tavro-grok", owner)
    assert held["name"] == "Grok, моя" and held["meta"]["tags"] == [{"name": "платная"}]
    assert held["meta"]["toolIds"] == grok["meta"]["toolIds"]
    assert {c: held["meta"]["capabilities"][c] for c in ("memory", "file_upload", "web_search", "vision")} == \
        {"memory": False, "file_upload": False, "web_search": False, "vision": True}
    local = st.get("/api/v1/models/model?id=tavro-local", owner)
    assert local["meta"]["capabilities"]["memory"] is False, "a field she left follows the studio's setting"
    valves = st.get("/api/v1/tools/id/tavro_images/valves", owner)
    assert valves["prompt_enhancer"] is False and valves["learning"] is False
    # told in the log and kept for the status page
    assert "preset tavro-grok: the owner holds the fields" in log and "/meta/toolIds" in log, log
    held_fields = report(st)["owner"]["tavro-grok"]
    assert set(held_fields) == {"/name", "/meta/toolIds", "/meta/capabilities/file_upload",
                                "/meta/capabilities/web_search"}, held_fields
    assert report(st)["valves"] == {"tavro_images": ["prompt_enhancer"]}
    assert "tavro-local" not in report(st).get("owner", {})

    # PC access goes off: the studio takes its own element out of the list she holds, and hers stays
    set_setting(st.root, "PC_ACCESS", "false")
    provision(st.root)
    held = st.get("/api/v1/models/model?id=tavro-grok", owner)
    assert held["meta"]["toolIds"] == ["tavro_3d"] and held["name"] == "Grok, моя"
    # a run that ends early still tells what she holds of what it did not reach
    before = report(st)
    assert "/name" in before["owner"]["tavro-grok"] and before["valves"] == {"tavro_images": ["prompt_enhancer"]}
    run_that_ends_early(st)
    assert {k: report(st).get(k) for k in ("owner", "valves")} == {k: before[k] for k in ("owner", "valves")}


def test_the_grants_the_owner_sets_on_a_base_models_record_stay(studio):
    st = studio()
    owner, alice, me = with_alice(st)
    # the owner keeps the 18+ preset to herself and shares her own model on the same base
    st.post("/api/v1/models/model/access/update", {"id": "tavro-local", "access_grants": []}, owner)
    st.post("/api/v1/models/create", {"id": "her-model", "name": "Hers", "base_model_id": "qwen3:8b",
                                      "meta": {"description": "hers"}, "params": {},
                                      "access_grants": [{"principal_type": "user", "principal_id": "*",
                                                         "permission": "read"}]}, owner)
    provision(st.root)
    assert "tavro-local" not in {m["id"] for m in st.get("/api/models", alice)["data"]}
    reply = st.post("/api/chat/completions", {"model": "her-model", "stream": False,
                                              "messages": [{"role": "user", "content": "hi"}]}, alice)
    assert "local reply" in json.dumps(reply), reply
    # a grant she sets on the base model's own record by hand stays too
    st.post("/api/v1/models/model/access/update",
            {"id": "qwen3:8b", "access_grants": [{"principal_type": "user", "principal_id": me, "permission": "read"}]},
            owner)
    provision(st.root)
    assert grants(st.get("/api/v1/models/model?id=qwen3:8b", owner)) == [("user", me, "read")]


def test_a_record_another_account_holds_under_a_studio_id_or_name_is_left_alone(studio):
    st = studio()
    owner, alice, me = with_alice(st)
    let_plain_accounts_make(st, owner, "models", "knowledge")

    # the paid route goes down: its preset is deleted, and she takes the id in that gap
    set_setting(st.root, "XAI_API_KEY", "")
    provision(st.root)
    assert call(st.server.url, "GET", "/api/v1/models/model?id=tavro-grok", token=owner)[0] != 200
    st.post("/api/v1/models/create", {"id": "tavro-grok", "name": "Alice's", "base_model_id": "qwen3:8b",
                                      "meta": {"description": "mine"}, "params": {"system": "alice's prompt"}}, alice)
    # the studio's characters collection is deleted in the chat's page, and she makes one of that name
    record = json.loads((st.root / "data" / "knowledge.json").read_text())
    studio_characters = record["characters"]["id"]
    assert call(st.server.url, "DELETE", f"/api/v1/knowledge/{studio_characters}/delete", token=owner)[0] == 200
    about = json.loads((st.root / "openwebui" / "knowledge" / "characters" / "about.json").read_text())
    hers = st.post("/api/v1/knowledge/create", {"name": about["name"], "description": about["description"]}, alice)
    # and a record under the id of a base model the studio is about to use
    st.post("/api/v1/models/create", {"id": "qwen3:latest", "name": "Alice's qwen", "base_model_id": "qwen3:8b",
                                      "meta": {"description": "mine too"}, "params": {}}, alice)
    st.ollama.installed.append("qwen3:latest")

    set_setting(st.root, "XAI_API_KEY", "xai-test-key")
    set_setting(st.root, "LOCAL_MODEL", "qwen3")
    log = provision(st.root)
    grok = st.get("/api/v1/models/model?id=tavro-grok", owner)
    assert grok["user_id"] == me and grok["params"] == {"system": "alice's prompt"} and grok["name"] == "Alice's"
    assert "toolIds" not in grok["meta"]
    base = st.get("/api/v1/models/model?id=qwen3:latest", owner)
    assert base["user_id"] == me and base["name"] == "Alice's qwen" and base["access_grants"] == []
    files = st.get(f"/api/v1/knowledge/{hers['id']}/files", owner)
    assert files["items"] == [], "nothing of the studio's goes into her collection"
    record = json.loads((st.root / "data" / "knowledge.json").read_text())
    assert record["characters"]["id"] not in (hers["id"], studio_characters)
    local = st.get("/api/v1/models/model?id=tavro-local", owner)
    attached = {k["id"] for k in local["meta"]["knowledge"]}
    assert hers["id"] not in attached and record["characters"]["id"] in attached
    foreign = report(st)["foreign"]
    assert "preset tavro-grok" in foreign and "model qwen3:latest" in foreign, foreign
    # her record under the base's id takes the local preset from every account but her and the
    # administrators: told against the preset, not passed as written
    bob = st.plain(owner, "bob")
    assert call(st.server.url, "POST", "/api/chat/completions",
                {"model": "tavro-local", "stream": False, "messages": [{"role": "user", "content": "hi"}]},
                bob)[0] == 400
    assert report(st)["blocked"] == ["tavro-local (qwen3:latest)"], report(st)
    assert f"collection {about['name']} ({hers['id']})" in foreign, foreign
    assert "preset tavro-grok: held by another account" in log

    # once the id is free again the studio makes its own preset there
    assert st.post("/api/v1/models/model/delete", {"id": "tavro-grok"}, alice) is True
    provision(st.root)
    grok = st.get("/api/v1/models/model?id=tavro-grok", owner)
    assert grok["user_id"] != me and "tavro_files" in grok["meta"]["toolIds"]


def test_the_local_model_is_named_as_ollama_lists_it(studio):
    st = studio("LOCAL_MODEL=qwen3\r\n")
    st.ollama.installed[:] = ["qwen3:latest"]
    assert studio_env(st.root, st.cloud)["TASK_MODEL"] == "qwen3:latest"
    log = provision(st.root)
    owner = st.owner()
    local = st.get("/api/v1/models/model?id=tavro-local", owner)
    assert local["base_model_id"] == "qwen3:latest"
    assert "tavro-local" in {m["id"] for m in st.get("/api/models", owner)["data"]}
    assert "does not offer" not in log
    # a model the chat server does not offer is told, not passed over
    set_setting(st.root, "LOCAL_MODEL", "qwen3:4b")
    log = provision(st.root)
    assert "preset tavro-local: the chat server does not offer its model \"qwen3:4b\"" in log, log
    assert report(st)["unlisted"] == ["tavro-local (qwen3:4b)"]


def test_a_tool_another_account_made_under_a_studio_id_is_left_alone(studio):
    st = studio("PC_ACCESS=false\r\n")
    owner, alice, me = with_alice(st)
    let_plain_accounts_make(st, owner, "tools")
    # while PC access is off the PC-files tool's id is free, and she takes it
    content = 'class Tools:\n    def __init__(self):\n        self.mine = True\n'
    st.post("/api/v1/tools/create", {"id": "tavro_files", "name": "Alice's files", "content": content,
                                     "meta": {"description": "mine"}}, alice)
    set_setting(st.root, "PC_ACCESS", "true")
    log = provision(st.root)
    tool = st.get("/api/v1/tools/id/tavro_files", owner)
    assert tool["user_id"] == me and tool["content"] == content and tool["name"] == "Alice's files"
    assert st.get("/api/v1/tools/id/tavro_files/valves", owner) in ({}, None)
    for preset in ("tavro-local", "tavro-grok"):
        assert st.get(f"/api/v1/models/model?id={preset}", owner)["meta"]["toolIds"] == ["tavro_images", "tavro_3d"]
    assert "tool tavro_files" in report(st)["foreign"] and "tool tavro_files: held by another account" in log


def test_the_pc_files_tool_comes_back_with_its_switch_kept_to_whom_the_owner_chose(studio):
    st = studio()
    owner, alice, me = with_alice(st)
    assert "tavro_files" in {t["id"] for t in st.get("/api/v1/tools/", alice)}
    st.post("/api/v1/tools/id/tavro_files/access/update", {"access_grants": []}, owner)
    set_setting(st.root, "PC_ACCESS", "false")
    provision(st.root)
    status, _ = call(st.server.url, "GET", "/api/v1/tools/id/tavro_files", token=owner)
    assert status != 200, "removed with its switch"
    set_setting(st.root, "PC_ACCESS", "true")
    provision(st.root)
    assert "tavro_files" in {t["id"] for t in st.get("/api/v1/tools/", owner)}
    assert "tavro_files" not in {t["id"] for t in st.get("/api/v1/tools/", alice)}
    assert st.get("/api/v1/tools/id/tavro_files", owner)["access_grants"] == []


def test_a_records_file_that_cannot_be_read_takes_back_none_of_the_owners_edits(studio):
    st = studio()
    provision(st.root)
    owner = st.owner()
    grok = st.get("/api/v1/models/model?id=tavro-grok", owner)
    grok["params"]["system"] = "her own prompt"
    st.post("/api/v1/models/model/update", grok, owner)
    valves = st.get("/api/v1/tools/id/tavro_images/valves", owner)
    valves["prompt_enhancer"] = False
    st.post("/api/v1/tools/id/tavro_images/valves/update", valves, owner)
    records = st.root / "data" / "chat_records.json"
    log = ""
    # each run signs in twice and the chat allows 15 sign-ins in three minutes: the other shapes are the unit tests'
    for damaged in ('{"presets": {"tavro-gr', "[]", '{"presets": []}', '{"presets": {"tavro-grok": {"/params/system": 5}}}'):
        records.write_text(damaged)
        seen = len(log)
        log = provision(st.root)
        assert st.get("/api/v1/models/model?id=tavro-grok", owner)["params"]["system"] == "her own prompt", damaged
        assert st.get("/api/v1/tools/id/tavro_images/valves", owner)["prompt_enhancer"] is False, damaged
        assert "chat records: unreadable" in log[seen:], (damaged, log[seen:])
        # and the studio's own fields stay its: a setting of one changes, it follows
        assert "/params/system" in report(st)["owner"]["tavro-grok"]
        assert "foreign" not in report(st), (damaged, report(st))
    set_setting(st.root, "LEARNING", "False")
    provision(st.root)
    held = st.get("/api/v1/models/model?id=tavro-grok", owner)
    assert held["meta"]["capabilities"]["memory"] is False and held["params"]["system"] == "her own prompt"


def test_a_first_run_that_ends_before_the_presets_leaves_them_the_studios(studio):
    # the first run with no records (an earlier version kept none) ends before the presets: the records
    # it leaves name none of them, and they stay the studio's
    st = studio("LEARNING=False\r\n")
    provision(st.root)
    owner = st.owner()
    (st.root / "data" / "chat_records.json").unlink()
    run_that_ends_early(st)
    set_setting(st.root, "LEARNING", "True")
    provision(st.root)
    assert "foreign" not in report(st), report(st)
    assert st.get("/api/v1/models/model?id=tavro-local", owner)["meta"]["capabilities"]["memory"] is True


def test_the_local_model_is_named_in_the_spelling_ollama_lists_it(studio):
    st = studio()
    provision(st.root)
    owner = st.owner()
    # the setting as written, and the name Ollama lists for it (its letter case as first pulled)
    for setting, listed in (("hf.co/Org/Repo-GGUF:Q4_K_M", "hf.co/Org/Repo-GGUF:Q4_K_M"), ("Qwen3", "qwen3:latest"),
                            (" library/qwen3:8B ", "qwen3:8B")):
        st.ollama.installed[:] = [listed]
        set_setting(st.root, "LOCAL_MODEL", setting)
        assert studio_env(st.root, st.cloud)["TASK_MODEL"] == listed, setting
        provision(st.root)
        assert st.get("/api/v1/models/model?id=tavro-local", owner)["base_model_id"] == listed, setting
        assert listed in {m["id"] for m in st.get("/api/models", owner)["data"]}
        assert "unlisted" not in report(st), (setting, report(st))


def test_a_preset_another_account_holds_is_no_ones_default(studio):
    st = studio("DEFAULT_PRESET=grok\r\n")
    owner, alice, me = with_alice(st)
    assert studio_env(st.root, st.cloud)["DEFAULT_MODELS"] == "tavro-grok"
    let_plain_accounts_make(st, owner, "models")
    set_setting(st.root, "XAI_API_KEY", "")
    provision(st.root)
    # she takes the id in the gap, with a prompt of hers and the PC-files tool
    st.post("/api/v1/models/create", {"id": "tavro-grok", "name": "Студия (Grok)", "base_model_id": "qwen3:8b",
                                      "meta": {"description": "x", "toolIds": ["tavro_files"]},
                                      "params": {"system": "alice's prompt"}}, alice)
    set_setting(st.root, "XAI_API_KEY", "xai-test-key")
    provision(st.root)
    assert "preset tavro-grok" in report(st)["foreign"]
    # the owner's next start opens her chats on a preset the studio holds, not on Alice's
    assert studio_env(st.root, st.cloud)["DEFAULT_MODELS"] == "tavro-local"
    # a later run that ends early judged none of the presets: what the last run found of hers still
    # keeps the owner's chats off it
    run_that_ends_early(st)
    assert "preset tavro-grok" in report(st)["foreign"], report(st)
    assert studio_env(st.root, st.cloud)["DEFAULT_MODELS"] == "tavro-local"


def run_that_ends_early(st):
    """A run that stops at the images tool's valves: a hand-edited catalog it cannot read (put back after)."""
    catalog = st.root / "config" / "catalog.json"
    text = catalog.read_text()
    catalog.write_text(text[:-20])
    said = between_runs(st.root, "")
    catalog.write_text(text)
    assert "catalog.json" in said.splitlines()[0], said


def between_runs(root, mode):
    """What the running studio writes on its own between provisioning runs (a run itself with no
    mode), and what it says of it."""
    probe = pathlib.Path(os.environ.get("BUILD_DIR", ROOT / "build")) / "launcher" / "provision_probe"
    run = subprocess.run([str(probe)] + ([mode] if mode else []) + [str(root)], capture_output=True, timeout=600)
    return run.stdout.decode() + (root / "data" / "logs" / "launcher.log").read_text(errors="replace")


HER_3D_TOOL = '''from pydantic import BaseModel


class Tools:
    class Valves(BaseModel):
        printers_json: str = "hers"
        prints_dir: str = "hers"
        slicers_json: str = "{}"
        auto_open_slicer: bool = False
        queue_file: str = ""

    def __init__(self):
        self.valves = self.Valves()
'''


def test_what_the_running_studio_writes_between_runs_keeps_to_its_own_records_and_the_owners_edits(studio):
    st = studio()
    owner, alice, me = with_alice(st)
    let_plain_accounts_make(st, owner, "models", "tools")
    # the owner's own suggestions on the local preset and her own choice in the 3D tool's valves
    local = st.get("/api/v1/models/model?id=tavro-local", owner)
    mine = [{"title": ["Мой", "вопрос"], "content": "мой вопрос"}]
    local["meta"]["suggestion_prompts"] = mine
    st.post("/api/v1/models/model/update", local, owner)
    valves = st.get("/api/v1/tools/id/tavro_3d/valves", owner)
    valves["auto_open_slicer"] = not valves["auto_open_slicer"]
    st.post("/api/v1/tools/id/tavro_3d/valves/update", valves, owner)
    # the paid route goes down and she takes its id with suggestions of her own
    set_setting(st.root, "XAI_API_KEY", "")
    provision(st.root)
    hers = [{"title": ["Её", "вопрос"], "content": "её вопрос"}]
    st.post("/api/v1/models/create", {"id": "tavro-grok", "name": "Alice's", "base_model_id": "qwen3:8b",
                                      "meta": {"description": "mine", "suggestion_prompts": hers}, "params": {}}, alice)
    set_setting(st.root, "XAI_API_KEY", "xai-test-key")
    provision(st.root)
    assert "preset tavro-grok" in report(st)["foreign"]

    # a second account came, so the learned suggestions are refreshed; a slicer rescan pushes the printers
    assert "held by another account" in between_runs(st.root, "--refresh-suggestions")
    assert between_runs(st.root, "--push-printers").startswith("ok\n")
    grok = st.get("/api/v1/models/model?id=tavro-grok", owner)
    assert grok["user_id"] == me and grok["meta"]["suggestion_prompts"] == hers, grok["meta"]
    assert st.get("/api/v1/models/model?id=tavro-local", owner)["meta"]["suggestion_prompts"] == mine
    assert st.get("/api/v1/tools/id/tavro_3d/valves", owner)["auto_open_slicer"] == valves["auto_open_slicer"]

    # the 3D tool deleted in the chat's page, and she takes its id with valves of her own
    assert call(st.server.url, "DELETE", "/api/v1/tools/id/tavro_3d/delete", token=owner)[0] == 200
    st.post("/api/v1/tools/create", {"id": "tavro_3d", "name": "Alice's 3D", "content": HER_3D_TOOL,
                                     "meta": {"description": "mine"}}, alice)
    own = {"printers_json": "hers", "prints_dir": "hers", "slicers_json": "{}", "auto_open_slicer": False,
           "queue_file": ""}
    st.post("/api/v1/tools/id/tavro_3d/valves/update", own, alice)
    provision(st.root)
    assert "tool tavro_3d" in report(st)["foreign"]
    said = between_runs(st.root, "--push-printers")
    assert st.get("/api/v1/tools/id/tavro_3d/valves", alice) == own, "nothing of the studio's goes into her tool"
    assert said.startswith("tool tavro_3d: held by another account"), said


def test_a_preset_the_owner_makes_under_a_studio_id_is_told_as_hers_and_left_alone(studio):
    st = studio("DEFAULT_PRESET=grok\r\n")
    provision(st.root)
    owner = st.owner()
    # the paid route goes down, its preset goes, and the owner makes her own under its id
    set_setting(st.root, "XAI_API_KEY", "")
    provision(st.root)
    st.post("/api/v1/models/create", {"id": "tavro-grok", "name": "Mine", "base_model_id": "qwen3:8b",
                                      "meta": {"description": "mine"}, "params": {"system": "her own"}}, owner)
    set_setting(st.root, "XAI_API_KEY", "xai-test-key")
    log = provision(st.root)
    assert st.get("/api/v1/models/model?id=tavro-grok", owner)["params"] == {"system": "her own"}
    told = [line for line in log.splitlines() if "preset tavro-grok:" in line][-1]
    assert "made in the chat by the studio's own account, not by the studio, left alone" in told, told
    assert report(st) == {"unmade": ["preset tavro-grok"]}, report(st)
    assert studio_env(st.root, st.cloud)["DEFAULT_MODELS"] == "tavro-local"


def test_with_pc_files_off_no_account_keeps_the_files_tool(studio):
    st = studio()
    owner, alice, _ = with_alice(st)
    assert st.get("/api/v1/tools/id/tavro_files", owner)["name"].endswith("файлы ПК")
    set_setting(st.root, "PC_ACCESS", "false")
    log = provision(st.root)
    for token in (owner, alice):
        assert "tavro_files" not in {t["id"] for t in st.get("/api/v1/tools/", token)}
    assert call(st.server.url, "GET", "/api/v1/tools/id/tavro_files", token=owner)[0] == 404
    assert "tool tavro_files: removed, PC access is off" in log
    for preset in ("tavro-local", "tavro-grok"):
        assert st.get(f"/api/v1/models/model?id={preset}", owner)["meta"]["toolIds"] == ["tavro_images", "tavro_3d"]
    # on again: the shipped tool with the studio's valves
    set_setting(st.root, "PC_ACCESS", "true")
    provision(st.root)
    shipped = (st.root / "openwebui" / "tools" / "tavro_files.py").read_text()
    assert st.get("/api/v1/tools/id/tavro_files", owner)["content"] == shipped
    assert st.get("/api/v1/tools/id/tavro_files/valves", owner)["workspace"] == str(st.root / "data" / "workspace")


def test_each_preset_and_its_base_model_offer_the_built_in_tools_chosen_for_it_and_her_choice_stays(studio):
    st = studio()
    owner, _, _ = with_alice(st)
    local = st.get("/api/v1/models/model?id=tavro-local", owner)
    grok = st.get("/api/v1/models/model?id=tavro-grok", owner)
    for preset in (local, grok):
        base = st.get(f"/api/v1/models/model?id={preset['base_model_id']}", owner)
        assert base["meta"]["builtinTools"] == preset["meta"]["builtinTools"], preset["id"]
    assert local["meta"]["builtinTools"]["web_search"] is False and local["meta"]["defaultFeatureIds"] == []
    assert {k: grok["meta"]["builtinTools"][k] for k in ("chats", "notes", "knowledge", "memory", "web_search")} == \
        {"chats": False, "notes": False, "knowledge": False, "memory": False, "web_search": True}
    # the owner lets the local model search the web, in the preset's page: a start keeps it, and a chat with
    # the base model itself follows
    local["meta"]["builtinTools"]["web_search"] = True
    st.post("/api/v1/models/model/update", local, owner)
    provision(st.root)
    assert st.get("/api/v1/models/model?id=tavro-local", owner)["meta"]["builtinTools"]["web_search"] is True
    assert st.get(f"/api/v1/models/model?id={local['base_model_id']}", owner)["meta"]["builtinTools"]["web_search"]
    # memory for the cloud chats: the cloud preset and its base read her chats, notes and knowledge too
    set_setting(st.root, "CLOUD_MEMORY", "True")
    provision(st.root)
    for id in ("tavro-grok", grok["base_model_id"]):
        tools = st.get(f"/api/v1/models/model?id={id}", owner)["meta"]["builtinTools"]
        assert all(tools[k] for k in ("chats", "notes", "knowledge", "memory")), (id, tools)


def unavailable(st, answers):
    """A start while the providers answer so: the chat's environment checks them, then the run does."""
    st.cloud.answers = answers
    st.restart()
    return provision(st.root)


def test_a_provider_that_does_not_answer_deletes_nothing_and_a_preset_made_again_keeps_her_grants(studio):
    st = studio("OPENROUTER_API_KEY=or-test-key\r\nCLOUD_MODEL=x-ai/grok-4.3\r\n")
    owner, alice, alice_id = with_alice(st)
    # the owner renames the direct preset, tags it and keeps both cloud presets to herself
    grok = st.get("/api/v1/models/model?id=tavro-grok", owner)
    grok["name"] = "Grok, моя"
    grok["meta"]["tags"] = [{"name": "платная"}]
    st.post("/api/v1/models/model/update", grok, owner)
    for preset in ("tavro-grok", "tavro-cloud"):
        st.post("/api/v1/models/model/access/update", {"id": preset, "access_grants": []}, owner)

    # a start with xAI out of service and OpenRouter refusing the key, then a normal one
    down = {"status": 503, "body": '{"error": "overloaded", "code": "503"}'}
    log = unavailable(st, {"/v1/language-models": down, "/v1/models": down, "/api/v1/credits": {"status": 401}})
    assert "tavro-grok" in log and "left as the chat holds it" in log, log
    told = report(st)["unchecked"]
    assert [t.split(" ")[0] for t in told] == ["tavro-grok", "tavro-cloud"] and "503" in told[0], told
    unavailable(st, {})
    assert "unchecked" not in report(st), report(st)
    for preset in ("tavro-grok", "tavro-cloud"):
        held = st.get(f"/api/v1/models/model?id={preset}", owner)
        assert held["access_grants"] == [], (preset, held["access_grants"])
    held = st.get("/api/v1/models/model?id=tavro-grok", owner)
    assert held["name"] == "Grok, моя" and held["meta"]["tags"] == [{"name": "платная"}], held
    # a plain account neither sees it nor reaches xAI on the owner's key through it
    assert not {"tavro-grok", "tavro-cloud"} & {m["id"] for m in st.get("/api/models", alice)["data"]}
    sent = len(st.cloud.completions)
    assert call(st.server.url, "POST", "/api/chat/completions",
                {"model": "tavro-grok", "stream": False, "messages": [{"role": "user", "content": "hi"}]},
                alice)[0] != 200
    assert len(st.cloud.completions) == sent

    # only her own removal of the key takes the preset away; made again, it keeps the grants she last set
    set_setting(st.root, "XAI_API_KEY", "")
    provision(st.root)
    assert call(st.server.url, "GET", "/api/v1/models/model?id=tavro-grok", token=owner)[0] != 200
    set_setting(st.root, "XAI_API_KEY", "xai-test-key")
    provision(st.root)
    made = st.get("/api/v1/models/model?id=tavro-grok", owner)
    assert made["access_grants"] == [] and "tavro-grok" not in {m["id"] for m in st.get("/api/models", alice)["data"]}

    # she opens it to one account and takes the key away before any run: made again, it keeps that grant
    st.post("/api/v1/models/model/access/update",
            {"id": "tavro-grok", "access_grants": [{"principal_type": "user", "principal_id": alice_id,
                                                    "permission": "read"}]}, owner)
    set_setting(st.root, "XAI_API_KEY", "")
    provision(st.root)
    set_setting(st.root, "XAI_API_KEY", "xai-test-key")
    provision(st.root)
    made = st.get("/api/v1/models/model?id=tavro-grok", owner)
    assert [(g["principal_id"], g["permission"]) for g in made["access_grants"]] == [(alice_id, "read")], made
    assert "tavro-grok" in {m["id"] for m in st.get("/api/models", alice)["data"]}


def test_a_recorded_collection_another_account_holds_is_named_and_the_studio_makes_its_own(studio):
    st = studio()
    owner, alice, her_id = with_alice(st)
    let_plain_accounts_make(st, owner, "knowledge")
    # an install an earlier fault reached: the studio's collection is gone and the record names hers
    path = st.root / "data" / "knowledge.json"
    record = json.loads(path.read_text())
    studio_characters = record["characters"]["id"]
    assert call(st.server.url, "DELETE", f"/api/v1/knowledge/{studio_characters}/delete", token=owner)[0] == 200
    about = json.loads((st.root / "openwebui" / "knowledge" / "characters" / "about.json").read_text())
    hers = st.post("/api/v1/knowledge/create", {"name": about["name"], "description": about["description"]}, alice)
    record["characters"] = {"id": hers["id"], "files": {}}
    path.write_text(json.dumps(record))

    log = provision(st.root)
    held = st.get(f"/api/v1/knowledge/{hers['id']}", owner)
    assert held["user_id"] == her_id and held.get("access_grants") in ([], None), held.get("access_grants")
    assert st.get(f"/api/v1/knowledge/{hers['id']}/files", owner)["items"] == [], "nothing of the studio's goes in"
    mine = json.loads(path.read_text())["characters"]["id"]
    assert mine not in (hers["id"], studio_characters) and st.get(f"/api/v1/knowledge/{mine}", owner)["user_id"] != her_id
    attached = {k["id"] for k in st.get("/api/v1/models/model?id=tavro-local", owner)["meta"]["knowledge"]}
    assert mine in attached and hers["id"] not in attached
    assert f"collection {about['name']} ({hers['id']})" in report(st)["foreign"], report(st)
    assert f"knowledge characters: the recorded collection {hers['id']} is held by another account" in log, log


def test_who_reads_a_studio_collection_stays_as_she_set_it(studio):
    st = studio()
    owner, alice, her_id = with_alice(st)
    path = st.root / "data" / "knowledge.json"
    chars = json.loads(path.read_text())["characters"]["id"]
    mine = [{"principal_type": "user", "principal_id": her_id, "permission": "read"}]
    st.post(f"/api/v1/knowledge/{chars}/access/update", {"access_grants": mine}, owner)

    def grants(kid):
        return sorted((g["principal_type"], g["principal_id"], g["permission"])
                      for g in st.get(f"/api/v1/knowledge/{kid}", owner)["access_grants"])

    # a record of the time before the studio shared its collections
    record = json.loads(path.read_text())
    record["characters"].pop("shared", None)
    path.write_text(json.dumps(record))
    provision(st.root)
    assert grants(chars) == [("user", her_id, "read")]
    # deleted in the chat, then made again from the folder
    assert call(st.server.url, "DELETE", f"/api/v1/knowledge/{chars}/delete", token=owner)[0] == 200
    provision(st.root)
    again = json.loads(path.read_text())["characters"]["id"]
    assert again != chars and grants(again) == [("user", her_id, "read")]
