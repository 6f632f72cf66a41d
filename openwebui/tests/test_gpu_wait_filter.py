"""The GPU-wait filter and the chat activity file."""
import asyncio
import json
import sys
import time

import pytest

LOCAL = {"id": "tavro-local", "owned_by": "ollama", "info": {"base_model_id": "qwen3"}}
CLOUD = {"id": "tavro-grok", "owned_by": "openai", "info": {"base_model_id": "grok-4"}}


class StubQueue:
    def __init__(self, jobs):
        self.jobs = jobs

    def snapshot(self, kinds=False):
        return list(self.jobs)


def job(what, running=False, eta=15, left=None, uid="u1", kind="image:zimage"):
    return {"id": what[:8], "who": "bob", "what": what, "running": running, "waited_s": 0, "running_s": 0,
            "eta_s": eta, "left_s": eta if left is None else left, "starts_in_s": 0, "uid": uid, "kind": kind}


@pytest.fixture
def fmod(load_tool):
    m = load_tool("functions/tavro_gpu_wait.py")
    m._ASK_S = 0.02
    return m


@pytest.fixture
def flt(fmod, comfy, ollama, data_dir):
    f = fmod.Filter()
    f.valves = f.Valves(comfyui_url=comfy.url, ollama_url=ollama.url, queue_file=str(data_dir / "queue.json"),
                        language="en")
    ollama.installed = ["qwen3:latest", "llama3:8b"]
    return f


def body(text="draw a cat", files=False):
    content = ("<attached_files><file type=\"image\" url=\"/x.png\"/></attached_files>" if files else "") + text
    return {"messages": [{"role": "user", "content": "earlier"}, {"role": "assistant", "content": "ok"},
                         {"role": "user", "content": content}]}


META = {"message_id": "m1", "chat_id": "c1"}
USER = {"id": "u1", "name": "Anna"}


def activity(data_dir):
    text = (data_dir / "activity.json").read_text(encoding="utf-8")
    assert "\n" not in text.strip()
    return json.loads(text)


async def test_cloud_preset_never_waits_nor_asks_ollama(flt, ollama, data_dir, events):
    sys._tavro_gpu_queue = StubQueue([job("Video: cat", running=True)])
    b = body("  нарисуй   кота  " + "x" * 80, files=True)
    assert await flt.inlet(b, events, USER, CLOUD, META) is b
    assert ollama.requests == []
    assert events.statuses() == ["💭 Thinking…"]
    item = activity(data_dir)["items"][0]
    assert item["kind"] == "chat" and item["what"] == "Thinking" and item["who"] == "Anna"
    assert item["said"] == ("нарисуй кота " + "x" * 80)[:59] + "…"
    assert abs(item["since"] - time.time()) < 5


@pytest.mark.parametrize(
    "loaded, in_ram, line",
    [
        (["qwen3:latest"], False, "💭 Thinking…"),
        ([], False, "⏳ Loading the language model into VRAM…"),
        ([], True, "⏳ Loading the language model into RAM…"),
    ],
)
async def test_local_model_lines(flt, ollama, data_dir, events, loaded, in_ram, line):
    ollama.loaded = loaded
    flt.valves.llm_in_ram = in_ram
    if in_ram:  # with the model in RAM, a busy card does not hold the answer
        sys._tavro_gpu_queue = StubQueue([job("Video: cat", running=True)])
    await flt.inlet(body(), events, {"name": "User"}, LOCAL, META)
    assert events.statuses() == [line]
    item = activity(data_dir)["items"][0]
    assert item["who"] == ""
    assert item["what"] == ("Thinking" if loaded else "Loading the language model")


async def test_local_answer_waits_for_the_card(fmod, flt, ollama, data_dir, events):
    ollama.loaded = ["qwen3:latest"]
    queue = StubQueue([job("Video: cat", running=True, eta=60, left=40), job("Image: a", eta=15),
                       job("Image: b", eta=60)])
    sys._tavro_gpu_queue = queue

    async def finish():
        await asyncio.sleep(0.2)
        assert activity(data_dir)["items"][0]["what"] == "Waiting for the GPU"
        queue.jobs = []
        ollama.loaded = []  # the tool unloaded it meanwhile

    await asyncio.gather(flt.inlet(body(), events, USER, LOCAL, META), finish())
    assert events.statuses() == [
        "⏳ The GPU is busy: Video: cat (+2), ~2 min left. I will answer as soon as it is free",
        "⏳ Loading the language model into VRAM…",
    ]
    assert len(ollama.calls("GET", "/api/ps")) == 2  # asked again after the wait


async def test_comfyui_work_of_others_holds_the_answer_too(flt, ollama, comfy, events):
    ollama.loaded = ["qwen3:latest"]
    comfy.stall = True
    comfy.prompts = {"p": {"polls": 0, "state": "queued"}}
    comfy.order = ["p"]

    async def finish():
        await asyncio.sleep(0.15)
        comfy.prompts["p"]["state"] = "done"

    await asyncio.gather(flt.inlet(body(), events, USER, LOCAL, META), finish())
    assert events.statuses()[0] == "⏳ The GPU is busy: ComfyUI. I will answer as soon as it is free"


@pytest.mark.parametrize(
    "text",
    ["отмени это", "Стоп!", "сколько ещё ждать?", "где моя картинка", "что в очереди", "статус",
     "cancel it please", "how long will it take", "show the queue", "what's the STATUS"],
)
async def test_questions_about_the_queue_go_through_at_once(flt, ollama, events, text):
    ollama.loaded = ["qwen3:latest"]
    sys._tavro_gpu_queue = StubQueue([job("Video: cat", running=True, eta=600)])
    await asyncio.wait_for(flt.inlet(body(text), events, USER, LOCAL, META), 2)
    assert events.statuses() == ["💭 Thinking…"]


async def test_longest_wait_lets_the_answer_go(flt, ollama, events):
    ollama.loaded = ["qwen3:latest"]
    flt.valves.max_wait_s = 0
    sys._tavro_gpu_queue = StubQueue([job("Video: cat", running=True)])
    await asyncio.wait_for(flt.inlet(body(), events, USER, LOCAL, META), 2)
    assert events.statuses() == ["💭 Thinking…"]


@pytest.mark.parametrize("installed", [[], ["qwen3:8b"]])
async def test_models_ollama_lacks_are_not_local(fmod, ollama, installed):
    ollama.installed = installed
    assert await fmod._local(LOCAL, ollama.url) == (False, False)


async def test_unreachable_ollama_means_not_local(fmod):
    assert await fmod._local(LOCAL, "http://127.0.0.1:9") == (False, False)
    busy = await fmod._busy("http://127.0.0.1:9")
    assert busy == (False, "", 0)


def tool_piece(name):
    return {"choices": [{"delta": {"tool_calls": [{"index": 0, "function": {"name": name, "arguments": ""}}]}}]}


def text_piece(text):
    return {"choices": [{"delta": {"content": text}}]}


async def test_streamed_text_clears_the_line_once(flt, data_dir, events):
    await flt.inlet(body(), events, USER, CLOUD, META)
    for piece in ("Hel", "lo", " there"):
        ev = text_piece(piece)
        assert await flt.stream(ev, events, META, USER) is ev
    await flt.stream({"unexpected": True}, events, META, USER)
    assert events.status_events()[1:] == [{"description": "", "done": True, "hidden": True}]
    assert activity(data_dir)["items"][0]["what"] == "Writing the answer"
    await flt.outlet({"messages": []}, events, META, USER)
    assert len(events.status_events()) == 2  # already cleared
    assert activity(data_dir)["items"] == []
    assert flt._said == {}


async def test_tool_call_keeps_its_preparing_line(flt, data_dir, events):
    await flt.inlet(body(), events, USER, CLOUD, META)
    await flt.stream(tool_piece("generate_image"), events, META, USER)
    await flt.stream(tool_piece("generate_image"), events, META, USER)
    await flt.stream(text_piece("ok"), events, META, USER)
    assert events.statuses() == ["💭 Thinking…", "🛠 Preparing: drawing a picture…"]
    assert activity(data_dir)["items"][0]["what"] == "Writing the answer"
    await flt.outlet({}, events, META, USER)
    assert events.statuses() == ["💭 Thinking…", "🛠 Preparing: drawing a picture…"]
    assert flt._tool == set()
    await flt.stream(tool_piece("some_new_tool"), events, {"message_id": "m2"})
    assert events.statuses()[-1] == "🛠 Preparing: some_new_tool…"


async def test_russian_lines(flt, events):
    flt.valves.language = "ru"
    await flt.inlet(body(), events, USER, CLOUD, META)
    await flt.stream(tool_piece("make_gif"), events, META, USER)
    assert events.statuses() == ["💭 Думаю…", "🛠 Готовлю: делаю GIF…"]


def test_tool_words_exist_in_both_languages(fmod):
    assert set(fmod._TOOL_EN) == set(fmod._TOOL_RU)


@pytest.mark.parametrize("seconds, text", [(0, "~1 s"), (59, "~59 s"), (89, "~1 min"), (115, "~2 min")])
def test_filter_durations_are_coarse(fmod, seconds, text):
    fmod._set_lang("en")
    assert fmod._dur(seconds, coarse=True) == text


def test_activity_file_is_shared_and_forgets_old_entries(fmod, load_tool, data_dir):
    qf = str(data_dir / "queue.json")
    images = load_tool("tools/tavro_images.py")
    assert images._ACTIVITY is fmod._ACTIVITY is sys._tavro_activity
    images._activity(qf, "pe:12345678", {"kind": "llm", "what": "Enhancing the prompt", "who": "", "said": "cat"})
    fmod._activity(qf, "chat:m1", {"kind": "chat", "what": "Thinking"})
    assert [i["kind"] for i in activity(data_dir)["items"]] == ["llm", "chat"]
    assert not list(data_dir.glob("*.tmp"))
    fmod._ACTIVITY["pe:12345678"]["since"] = time.time() - 901  # its closing hook never ran:
    fmod._ACTIVITY_SEEN["pe:12345678"] = time.time() - 901  # nothing has touched it since
    before = (data_dir / "activity.json").stat().st_mtime_ns
    fmod._activity(qf, "chat:m1", {"kind": "chat", "what": "Thinking"})  # no change: no write
    assert (data_dir / "activity.json").stat().st_mtime_ns == before
    fmod._activity(qf, "chat:m1", {"what": "Writing the answer"})
    items = activity(data_dir)["items"]
    assert [i["what"] for i in items] == ["Writing the answer"]
    fmod._activity("", "chat:m1", None)  # no queue file: the map changes, no file is written
    assert fmod._ACTIVITY == {} and len(activity(data_dir)["items"]) == 1


def test_a_long_wait_keeps_its_owner(fmod, data_dir):
    qf = str(data_dir / "queue.json")
    fmod._activity(qf, "chat:m1", {"kind": "chat", "what": "Thinking", "who": "Anna", "uid": "u1", "said": "draw a cat"})
    since = fmod._ACTIVITY["chat:m1"]["since"] = time.time() - 1000  # held for the card that long
    for i in range(3):  # the wait loop's line, while another chat changes the map
        fmod._activity(qf, "chat:m1", {"kind": "chat", "what": "Waiting for the GPU"})
        fmod._activity(qf, "chat:m2", {"kind": "chat", "what": "Writing the answer" if i % 2 else "Thinking"})
    mine = [i for i in activity(data_dir)["items"] if i["what"] == "Waiting for the GPU"]
    assert mine == [{"kind": "chat", "what": "Waiting for the GPU", "who": "Anna", "uid": "u1", "said": "draw a cat",
                     "since": since}]
    fmod._activity(qf, "chat:m1", None)
    fmod._activity(qf, "chat:m2", None)
    assert fmod._ACTIVITY == {} and fmod._ACTIVITY_SEEN == {}


OWNER = {"who": "Anna", "uid": "u1", "said": "draw a cat"}


def silent_for(fmod, key, seconds):
    fmod._ACTIVITY_SEEN[key] = time.time() - seconds


@pytest.mark.parametrize("meanwhile", ["tool", "reasoning", "nothing"])
async def test_an_answer_keeps_its_entry_and_its_owner(fmod, flt, data_dir, events, meanwhile):
    key = "chat:u1:m1"
    await flt.inlet(body(), events, USER, CLOUD, META)
    if meanwhile == "tool":  # a video queued behind another job: the tool call runs for more than 15 minutes
        await flt.stream(tool_piece("animate_image"), events, META, USER)
        silent_for(fmod, key, 1000)
    else:
        silent_for(fmod, key, 1000)
        if meanwhile == "reasoning":  # a long reasoning stream is heard from all along
            await flt.stream({"choices": [{"delta": {"reasoning_content": "hm"}}]}, events, META, USER)
    fmod._activity(flt.valves.queue_file, "chat:u2:m9", {"kind": "chat", "what": "Thinking"})  # another chat writes
    kept = {i.get("uid"): i for i in activity(data_dir)["items"]}
    assert ("u1" in kept) is (meanwhile != "nothing")
    await flt.stream(text_piece("here it is"), events, META, USER)
    mine = fmod._ACTIVITY[key]
    assert {k: mine.get(k) for k in ("kind", "what", "who", "uid", "said")} == dict(
        OWNER, kind="chat", what="Writing the answer")
    silent_for(fmod, key, 1000)  # the tool has returned: the hold ends with it
    fmod._activity(flt.valves.queue_file, "chat:u2:m9", {"kind": "chat", "what": "Writing the answer"})
    assert key not in fmod._ACTIVITY
    await flt.outlet({}, events, META, USER)
    fmod._activity(flt.valves.queue_file, "chat:u2:m9", None)
    assert fmod._ACTIVITY == {} and fmod._ACTIVITY_HELD == {} and flt._owners == {}


@pytest.mark.parametrize("user, head, shown", [
    ({"id": "u1"}, job("Video: my cat", True, uid="u1", kind="video:rapid"), "Video: my cat (+1)"),
    ({"id": "u1"}, job("Video: a private wish", True, uid="u2", kind="video:rapid"), "another user's video (+1)"),
    ({"id": "u1"}, job("3D: my secret figure", True, uid="u2", kind="3d:high"), "another user's 3D model (+1)"),
    ({"id": "u1"}, job("Edit: words", True, uid="u2", kind="edit:fast"), "another user's picture edit (+1)"),
    ({"id": "u1"}, job("Image: no id", True, uid=None), "another user's picture (+1)"),  # an id-less job is nobody's
    ({"id": "u1"}, job("Old job", True, uid="u2", kind=None), "another user's job (+1)"),
    ({"id": "a", "role": "admin"}, job("Video: a private wish", True, uid="u2"), "Video: a private wish (+1)"),
    (None, job("Video: a private wish", True, uid="u2", kind="gif:rapid"), "another user's GIF (+1)"),
])
async def test_the_wait_line_shows_another_users_job_by_its_kind_only(fmod, user, head, shown):
    fmod._set_lang("en")
    sys._tavro_gpu_queue = StubQueue([job("Image: behind", uid="u3"), head])
    assert await fmod._busy("http://127.0.0.1:9", user) == (True, shown, 15 + 15)
    fmod._set_lang("ru")
    if "another" in shown:
        assert " другого пользователя (+1)" in (await fmod._busy("http://127.0.0.1:9", user))[1]


async def test_another_users_answer_id_reaches_nothing_of_hers(flt, data_dir, events):
    """The client chooses the answer's id: a user who sends another's reaches neither her activity entry (its
    words, its owner) nor her status line."""
    await flt.inlet(body("draw a cat"), events, USER, CLOUD, META)
    await flt.stream(tool_piece("generate_image"), events, META, USER)
    bob = {"id": "u2", "name": "Bob"}
    await flt.inlet(body("something else"), events, bob, CLOUD, META)
    await flt.stream(text_piece("hi"), events, META, bob)
    await flt.outlet({}, events, META, bob)
    items = activity(data_dir)["items"]
    assert [(i["uid"], i["said"], i["what"]) for i in items] == [("u1", "draw a cat", "Preparing: drawing a picture")]
    await flt.outlet({}, events, META, USER)
    assert activity(data_dir)["items"] == []
