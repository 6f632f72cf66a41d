"""The images tool as Open WebUI sees it: header, valves, language, batches and the small tools."""
import asyncio
import inspect
import json
import socket
import time

import pytest


@pytest.fixture
def tool_module(load_tool):
    return load_tool("tools/tavro_images.py")


SMALL_TOOLS = {"list_images", "list_models", "queue_status", "cancel_job"}
MAKING_TOOLS = {"generate_image", "edit_image", "change_pose", "change_view", "change_outfit", "animate_image",
                "extend_video", "make_gif", "find_reference_images"}


def make_tool(m, **valves):
    tool = m.Tools()
    tool.valves = tool.Valves(**valves)
    return tool


def test_the_model_is_offered_the_small_tools(tool_module):
    tool = tool_module.Tools()
    offered = {a for a in dir(tool) if not a.startswith("__") and callable(getattr(tool, a))
               and not inspect.isclass(getattr(tool, a))}
    assert offered == SMALL_TOOLS | MAKING_TOOLS
    assert all(getattr(tool, a).__doc__.strip() for a in offered)  # the model's description of each
    assert tool.citation is False
    assert "\nversion: 1.0.0\n" in (tool_module.__doc__ or "")


def test_valve_defaults(tool_module):
    v = tool_module.Tools().valves
    assert v.model_dump() == {
        "comfyui_url": "http://127.0.0.1:8188", "ollama_url": "http://127.0.0.1:11434", "catalog_json": "{}",
        "history_dir": "", "queue_file": "", "default_image_model": "zimage", "video_segment": 81,
        "video_pixels": 399360, "edit_quality": "fast", "video_model": "rapid", "unload_llm": False,
        "learning": True, "learning_dir": "", "prompt_enhancer": True, "smooth_video": True, "language": "ru",
        "job_timeout_s": 1800,
    }
    fields = type(v).model_fields
    assert all(f.description and any("а" <= c <= "я" for c in f.description.lower()) for f in fields.values())


@pytest.mark.parametrize("language,en", [("EN-us", True), ("en", True), ("ru", False), ("", False), ("de", False)])
def test_language_follows_the_assigned_valves(tool_module, language, en):
    m = tool_module
    make_tool(m, language="en" if not en else "ru")  # start from the other language
    make_tool(m, language=language)
    assert m._L("гость", "guest") == ("guest" if en else "гость")
    assert m._who({"name": "User"}) == m._who(None) == ("guest" if en else "гость")


@pytest.mark.parametrize("text,each", [
    ("сделай каждую в стиле аниме", True), ("переодень все эти фото", False), ("оживи всех", False),
    ("по очереди, пожалуйста", True), ("edit each of them", True), ("all of the pictures please", False),
    ("do them one by one", True), ("separately", True), ("нарисуй кота", False), ("draw everything", False),
    ("весь день", False),
])
def test_batch_words(tool_module, text, each):
    assert tool_module._wants_each([{"role": "user", "content": [{"type": "text", "text": text}]}]) is each


def test_said_is_the_users_own_words(tool_module):
    msgs = [{"role": "user", "content": '<attached_files><file type="image" url="x"/></attached_files>  нарисуй'
                                        "   кота " + "очень " * 10}]
    said = tool_module._said(msgs, "a cat")
    assert said.startswith("нарисуй кота очень") and len(said) == 40 and said.endswith("…")
    assert tool_module._said([], "a   cat") == "a cat"


def test_list_images_shows_the_last_30(tool_module, tmp_path):
    m = tool_module
    h = m._History.of(str(tmp_path), "chat")
    for n in range(45):
        h.add("r%d" % n, "generated" if n < 44 else "video", model="zimage", prompt="p", size="1x1", seed=n)
    tool = make_tool(m, history_dir=str(tmp_path))
    got = asyncio.run(tool.list_images(__metadata__={"chat_id": "chat"}))
    assert got["status"] == "ok" and got["last"] == "img44"
    assert [e["id"] for e in got["images"]] == ["img%d" % n for n in range(16, 46)]
    assert got["images"][0] == {"id": "img16", "kind": "generated", "model": "zimage", "prompt": "p",
                                "parent": None, "size": "1x1", "seed": 15}


def job(m, who, what, uid=None, started=None):
    rec = {"id": what, "who": who, "what": what, "created": time.time(), "started": started, "kind": "image",
           "units": 1, "eta": 15.0, "cancelled": False, "ok": False}
    if uid is not None:
        rec["uid"] = uid
    m._QUEUE.jobs.append(rec)
    return rec


async def test_queue_status_and_cancel_with_nothing_queued(tool_module, data_dir):
    tool = make_tool(tool_module, queue_file=str(data_dir / "queue.json"))
    status = await tool.queue_status()
    assert (status["status"], status["jobs"], status["busy"]) == ("ok", [], False)
    assert status["note"].startswith("Jobs run one at a time in queue order")
    got = await tool.cancel_job(__user__={"id": "u1", "name": "Аня"})
    assert got == {"status": "nothing", "cancelled": [], "note": "There was nothing of this user in the queue."}


async def test_cancel_job_cancels_only_the_callers_jobs(tool_module, data_dir, comfy):
    m = tool_module
    tool = make_tool(m, queue_file=str(data_dir / "queue.json"), comfyui_url=comfy.url)
    mine_running = job(m, "Аня", "Image: cat", uid="u1", started=time.time())
    mine_running["prompt_id"] = "p-cat"
    mine_waiting = job(m, "Аня", "Video: cat", uid="u1")
    namesake = job(m, "Аня", "Image: dog", uid="u2")  # same display name, another user
    assert (await tool.queue_status())["busy"] is True
    got = await tool.cancel_job(__user__={"id": "u1", "name": "Аня"})
    assert got["status"] == "ok" and got["cancelled"] == ["Image: cat", "Video: cat"]
    assert mine_running["cancelled"] and mine_waiting["cancelled"] and not namesake["cancelled"]
    assert comfy.calls("POST", "/interrupt") == [{"prompt_id": "p-cat"}]
    written = json.loads((data_dir / "queue.json").read_text(encoding="utf-8"))
    assert [j["id"] for j in written["jobs"]] == ["Image: cat", "Video: cat", "Image: dog"]


async def _prompt_after(comfy, seen):
    for _ in range(300):
        fresh = [p for p in comfy.order if p not in seen]
        if fresh:
            return fresh[0]
        await asyncio.sleep(0.01)
    raise AssertionError("no prompt reached ComfyUI")


@pytest.mark.parametrize("foreign_ahead", [False, True])
async def test_cancel_job_end_to_end_stops_only_our_prompt(tool_module, data_dir, comfy, events, foreign_ahead):
    """A user's running picture and a namesake's waiting one; cancel_job ends the user's call as
    cancelled, leaves the namesake's job, and never stops a prompt of another ComfyUI client."""
    m = tool_module
    m._POLL_S, m._WAIT_S, m._PROGRESS_S = 0.01, 0.02, 0
    tool = make_tool(m, queue_file=str(data_dir / "queue.json"), comfyui_url=comfy.url, language="en")
    comfy.stall = True
    if foreign_ahead:  # someone else's prompt runs on ComfyUI; ours waits behind it there
        comfy.prompts["foreign"] = {"polls": 0, "state": "queued"}
        comfy.order.append("foreign")
    g = m._Graph()
    g.add("SaveImage", {"images": [g.add("EmptyLatentImage", {"width": 8, "height": 8}), 0]})

    async def call(uid, events):
        emit = m._Emitter(events)
        try:
            async with m._QUEUE.slot("Аня", "Image: " + uid, emit, kind="image:x", comfy_url=comfy.url, uid=uid):
                await m._run_images(tool.valves, g, emit, "image")
        except Exception as e:
            return await m._failed(emit, e)

    ev1, ev2 = events, type(events)()
    mine = asyncio.ensure_future(call("u1", ev1))
    ours = await _prompt_after(comfy, ["foreign"])
    namesake = asyncio.ensure_future(call("u2", ev2))
    await asyncio.sleep(0.05)
    got = await tool.cancel_job(__user__={"id": "u1", "name": "Аня"})
    assert got["cancelled"] == ["Image: u1"]
    result = await asyncio.wait_for(mine, 1.5)
    assert result["status"] == "cancelled" and ev1.statuses()[-1] == "⛔ Cancelled"
    assert comfy.calls("POST", "/interrupt") == [{"prompt_id": ours}]
    assert comfy.prompts[ours]["state"] == ("deleted" if foreign_ahead else "interrupted")
    if foreign_ahead:
        assert comfy.prompts["foreign"]["state"] == "queued"
    # the namesake's job was left alone: it gets the card and reaches ComfyUI
    theirs = await _prompt_after(comfy, ["foreign", ours])
    assert (await tool.cancel_job(__user__={"id": "u2", "name": "Аня"}))["cancelled"] == ["Image: u2"]
    assert (await asyncio.wait_for(namesake, 1.5))["status"] == "cancelled"
    assert comfy.prompts[theirs]["state"] in ("deleted", "interrupted")
    assert m._QUEUE.jobs == []


async def test_cancel_job_without_user_ids_goes_by_name(tool_module, data_dir, comfy):
    m = tool_module
    tool = make_tool(m, queue_file=str(data_dir / "queue.json"), comfyui_url=comfy.url)
    guest = job(m, "гость", "Image: a")
    named = job(m, "Петя", "Image: b")
    got = await tool.cancel_job(__user__={"name": "User"})
    assert got["cancelled"] == ["Image: a"] and guest["cancelled"] and not named["cancelled"]
    assert comfy.calls("POST", "/interrupt") == []  # nothing of theirs had started


async def test_batch_with_one_cancelled(tool_module, events):
    m = tool_module
    make_tool(m, language="en")
    emit = m._Emitter(events)
    entered = []

    async def run(item, i, bemit):
        async with m._QUEUE.slot("Аня", "pic %d" % i, bemit, kind="image"):
            entered.append(item["id"])
            if i == 0:  # the status page cancels the second picture while the first runs
                await asyncio.sleep(0.05)
                second = next(j for j in m._QUEUE.jobs if j["what"] == "pic 1")
                assert m._QUEUE.apply("cancel", second["id"])
            await bemit.status("Drawing…")
            await bemit.files([{"type": "image", "url": item["id"]}])
            await asyncio.sleep(0.01)
        return {"status": "ok", "id": item["id"]}

    items = [{"id": "img1"}, {"id": "img2"}, {"id": "img3"}]
    got = await m._each(items, run, emit, "Edit", [])
    assert (got["status"], got["made"], got["of"], got["shown_to_user"]) == ("ok", 2, 3, True)
    assert got["results"][1] == {"status": "cancelled", "from": "img2"}
    assert entered == ["img1", "img3"]
    statuses = events.status_events()
    assert statuses[0]["description"].endswith("Edit: 3 pictures, queueing each…")
    lines = [s["description"] for s in statuses]
    assert "🎨 Drawing · 1/3…" in lines and "🎨 Drawing · 3/3…" in lines
    assert statuses[-1] == {"description": "✅ Done: 2 of 3, 1 cancelled", "done": True}
    assert [s for s in statuses if s["done"]] == [statuses[-1]]  # one picture's end does not close the line
    assert events.files() == [[{"type": "image", "url": "img1"}, {"type": "image", "url": "img3"}]]


@pytest.mark.parametrize("fail, status, last", [
    (("boom", "boom", "boom"), "error", "⚠️ Failed: 3 of 3 (boom)"),
    ((None, "boom", None), "ok", "⚠️ Done: 2 of 3, 1 failed (boom)"),
    (("cancel", "boom", "cancel"), "error", "⚠️ Failed: 1 of 3 (boom), 2 cancelled"),
    (("cancel", "cancel", "cancel"), "cancelled", "⛔ Cancelled: 3 of 3"),
    ((None, "cancel", None), "ok", "✅ Done: 2 of 3, 1 cancelled"),
])
async def test_batch_failures_stay_per_picture(tool_module, events, fail, status, last):
    m = tool_module
    make_tool(m, language="en")

    async def run(item, i, bemit):
        if fail[i] == "cancel":
            raise m.Cancelled()
        if fail[i]:
            raise RuntimeError(fail[i])
        return {"status": "ok", "id": item}

    got = await m._each(["a", "b", "c"], run, m._Emitter(events), "Image", [])
    assert got["status"] == status and got["made"] == fail.count(None)
    assert got["results"][1] == ({"status": "error", "from": "b", "error": "boom"} if fail[1] == "boom" else
                                 {"status": "cancelled", "from": "b"})
    assert events.statuses()[-1] == last


async def test_a_batch_that_made_nothing_says_so_in_russian(tool_module, events):
    m = tool_module
    make_tool(m, language="ru")

    async def run(item, i, bemit):
        raise RuntimeError("нет места")

    got = await m._each(["a", "b"], run, m._Emitter(events), "Image", [])
    assert got["status"] == "error" and events.statuses()[-1] == "⚠️ Не удалось: 2 из 2 (нет места)"


async def test_batch_of_one_is_a_plain_call_and_big_batches_are_capped(tool_module, events):
    m = tool_module
    make_tool(m, language="en")
    seen = []

    async def run(item, i, bemit):
        seen.append((item, type(bemit).__name__))
        return {"status": "ok"}

    emit = m._Emitter(events)
    assert await m._each(["only"], run, emit, "GIF", []) == {"status": "ok"}
    assert seen == [("only", "_Emitter")] and events.items == []
    got = await m._each(list(range(30)), run, emit, "GIF", [])
    assert got["of"] == 24 and got["made"] == 24


def test_prologue_points_the_queue_and_sets_learning(tool_module, tmp_path):
    m = tool_module
    tool = make_tool(m, queue_file=str(tmp_path / "queue.json"), learning_dir=str(tmp_path / "learning"))
    emit = m._prologue(tool, {"id": "u1", "name": "Аня"}, [{"role": "user", "content": "нарисуй"}], None)
    assert isinstance(emit, m._Emitter) and m._QUEUE.file == str(tmp_path / "queue.json")
    assert m._LEARN.get()["uid"] == "u1" and m._LEARN.get()["text"] == "нарисуй"


CATALOG = {
    "image": [
        {"id": "zimage", "name": "Z-Image", "tags": ["photo"], "llm_hint": "sentences",
         "files": [{"role": "unet", "names": ["z_image.safetensors"]}, {"role": "vae", "names": ["ae.safetensors"]}]},
        {"id": "pony", "name": "Pony", "tags": ["anime", "nsfw"], "desc": "tags only",
         "files": [{"role": "ckpt", "names": ["pony.safetensors"]}],
         "loras": [{"names": ["pony_style.safetensors"], "weight": 0.8}]},
    ],
    "edit": {
        "files": [{"role": "unet", "names": ["qwen_edit_2511.gguf"]}, {"role": "clip", "names": ["qwen_vl.safetensors"]},
                  {"role": "vae", "names": ["qwen_vae.safetensors"]}],
        "loras": {"lightning": {"names": ["Qwen-Edit-Lightning-4step.safetensors"]},
                  "angles": {"names": ["angles.safetensors"]}, "tryon": {"names": ["tryon.safetensors"]}},
    },
    "video": [
        {"id": "rapid", "name": "Rapid", "desc": "fast", "files": [{"role": "ckpt", "names": ["wan_rapid.safetensors"]}]},
        {"id": "wan", "name": "Wan 2.2", "desc": "best", "files": [
            {"role": "unet_high", "names": ["wan_high.gguf"]}, {"role": "unet_low", "names": ["wan_low.gguf"]},
            {"role": "lora_high", "names": ["wan_lora_high.safetensors"]}]},
    ],
}
MODELS = {
    "diffusion_models": ["z_image.safetensors", "sub/qwen_edit_2511.gguf", "wan_high.gguf"],
    "checkpoints": ["pony.safetensors", "wan_rapid.safetensors"],
    "text_encoders": ["qwen_vl.safetensors"],
    "vae": ["ae.safetensors", "qwen_vae.safetensors"],
    "loras": ["Qwen-Edit-Lightning-4step.safetensors", "tryon.safetensors", "sdxl/detail.safetensors",
              "wan/motion.safetensors", "anypose_v2.safetensors", "film_grain.safetensors", "wan_lora_high.safetensors"],
}


async def test_list_models(tool_module, comfy):
    comfy.models = MODELS
    tool = make_tool(tool_module, comfyui_url=comfy.url, catalog_json=json.dumps(CATALOG),
                     default_image_model="pony")
    got = await tool.list_models()
    assert got["status"] == "ok" and got["default_generator"] == "pony"
    assert got["generators"] == [
        {"id": "zimage", "name": "Z-Image", "styles": ["photo"], "prompt_style": "sentences", "installed": True},
        {"id": "pony", "name": "Pony", "styles": ["anime", "nsfw"], "prompt_style": "tags only", "installed": False},
    ]
    assert got["editing"] == {
        "qwen_image_edit_2511": True,
        "edit_image quality=fast, change_pose with reference": True,
        "change_view": False,
        "change_pose with pose_reference": False,
        "change_outfit with outfit_reference": True,
        "18+ edits (nude, MetArt) in edit_image / change_pose / change_outfit": False,
    }
    assert [(v["id"], v["installed"]) for v in got["video"]] == [("rapid", True), ("wan", False)]
    assert got["sdxl_loras"] == ["sdxl/detail.safetensors", "film_grain.safetensors"]
    assert {p for _, p, _ in comfy.requests} == {"/models/" + f for f in MODELS}


async def test_a_lora_named_like_the_catalogs_in_another_letter_case_is_another_file(tool_module, comfy):
    comfy.models = dict(MODELS, loras=["pony_style.safetensors", "PONY_STYLE.safetensors", "sdxl/Pony_Style.safetensors"])
    tool = make_tool(tool_module, comfyui_url=comfy.url, catalog_json=json.dumps(CATALOG))
    got = await tool.list_models()
    assert got["sdxl_loras"] == ["PONY_STYLE.safetensors", "sdxl/Pony_Style.safetensors"]


async def test_list_models_edit_flags_need_the_edit_model(tool_module, comfy):
    comfy.models = dict(MODELS, text_encoders=[])
    tool = make_tool(tool_module, comfyui_url=comfy.url, catalog_json=json.dumps(CATALOG))
    editing = (await tool.list_models())["editing"]
    assert not any(editing.values())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def test_list_models_without_comfyui(tool_module):
    tool = make_tool(tool_module, comfyui_url="http://127.0.0.1:%d" % free_port(), catalog_json=json.dumps(CATALOG))
    got = await tool.list_models()
    assert got["status"] == "error" and got["error"].startswith("ComfyUI is unavailable: ")


async def test_cancelled_waiting_job_leaves_at_once(tool_module, data_dir, events):
    m = tool_module
    tool = make_tool(m, queue_file=str(data_dir / "queue.json"), language="en")
    hold = asyncio.Event()

    async def enter(who, wait):
        async with m._QUEUE.slot(who, "Image: " + who, m._Emitter(events), uid={"Аня": "u1"}.get(who, "u9")):
            if wait:
                await hold.wait()

    running = asyncio.ensure_future(enter("Петя", True))
    await asyncio.sleep(0.01)
    waiting = asyncio.ensure_future(enter("Аня", False))
    await asyncio.sleep(0.01)
    got = await tool.cancel_job(__user__={"id": "u1", "name": "Аня"})
    assert got["cancelled"] == ["Image: Аня"]
    with pytest.raises(m.Cancelled):
        await asyncio.wait_for(waiting, 1)  # well before the queue's own 2-second look
    assert [j["who"] for j in m._QUEUE.snapshot()] == ["Петя"]
    hold.set()
    await running


@pytest.mark.parametrize("caller, whole", [
    ({"id": "u1", "name": "Аня", "role": "user"}, {"Image: my cat"}),  # her own job only
    ({"id": "boss", "name": "Boss", "role": "admin"}, {"Image: my cat", "Video: a private birthday wish"}),
    (None, set()),  # no caller: nobody's words
])
async def test_queue_status_shows_other_users_jobs_by_kind_place_and_times_only(tool_module, data_dir, caller, whole):
    m = tool_module
    tool = make_tool(m, queue_file=str(data_dir / "queue.json"), language="en")
    theirs = job(m, "Oleg", "Video: a private birthday wish", uid="u2", started=time.time())
    theirs["kind"] = "video:rapid"
    job(m, "Аня", "Image: my cat", uid="u1")
    rows = (await tool.queue_status(__user__=caller))["jobs"]
    assert [r["running"] for r in rows] == [True, False] and rows[1]["starts_in_s"] == 15
    assert {r["what"] for r in rows if "uid" in r} == whole
    for r in rows:
        if r["what"] in whole:
            assert r["mine"] is (r.get("uid") == (caller or {}).get("id")) and r["who"] in ("Oleg", "Аня")
        else:
            assert set(r) == {"mine", "kind", "what", "running", "waited_s", "running_s", "eta_s", "left_s",
                              "starts_in_s"}, r
            assert r["mine"] is False and r["what"] in ("another user's video", "another user's picture")
    assert "birthday" not in json.dumps(rows) or caller and caller.get("role") == "admin"
