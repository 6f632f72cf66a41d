"""The ComfyUI job runner: status lines, graphs run against the fake ComfyUI, pauses, cancels, files."""
import asyncio
import json
import time
from types import SimpleNamespace

import pytest


@pytest.fixture
def mod(load_tool):
    m = load_tool("tools/tavro_images.py")
    m._set_lang("en")
    m._POLL_S = 0.01
    m._PROGRESS_S = 0
    m._PAUSE_POLL_S = 0.02
    m._PAUSE_CACHE_S = 0
    m._WAIT_S = 0.02
    return m


@pytest.fixture
def valves(data_dir, comfy, ollama):
    return SimpleNamespace(comfyui_url=comfy.url, ollama_url=ollama.url, queue_file=str(data_dir / "queue.json"),
                           job_timeout_s=1800, unload_llm=False)


def graph(mod):
    g = mod._Graph()
    a = g.add("EmptyLatentImage", {"width": 64, "height": 64, "batch_size": 1})
    g.add("SaveImage", {"images": [a, 0], "filename_prefix": "t"})
    return g


def pause(data_dir, paused=True, age=0.0, app="Cyberpunk"):
    (data_dir / "gpu_pause.json").write_text(
        json.dumps({"paused": paused, "updated": time.time() - age, "app": app}), encoding="utf-8")


# --- texts ---


@pytest.mark.parametrize(
    "fraction, bar",
    [(0.0, "▱" * 10), (0.25, "▰▰▱▱▱▱▱▱▱▱"), (0.35, "▰▰▰▰▱▱▱▱▱▱"), (0.97, "▰" * 10), (-1, "▱" * 10), (3, "▰" * 10)],
)
def test_bar_rounds_halves_to_even(mod, fraction, bar):
    assert mod._bar(fraction) == bar


@pytest.mark.parametrize(
    "lang, seconds, text",
    [("en", 0.2, "~1 s"), ("en", 59.9, "~59 s"), ("en", 61, "~1 min 01 s"), ("en", 599, "~9 min 59 s"),
     ("en", 600, "~10 min"), ("ru", 42, "~42 с"), ("ru", 125, "~2 мин 05 с"), ("ru", 3600, "~60 мин")],
)
def test_durations(mod, lang, seconds, text):
    mod._set_lang(lang)
    assert mod._dur(seconds) == text


@pytest.mark.parametrize(
    "elapsed, eta, text",
    [
        (10, 0, "running for ~10 s"),
        (34, 100, "▰▰▰▱▱▱▱▱▱▱ 34% · ~1 min 06 s left"),
        (120, 100, "▰▰▰▰▰▰▰▰▰▰ almost done"),
        (160, 100, "▰▰▰▰▰▰▰▰▰▰ longer than usual: ~2 min 40 s"),
    ],
)
def test_progress_text(mod, elapsed, eta, text):
    assert mod._progress_text(elapsed, eta) == text


@pytest.mark.parametrize(
    "text, done, line",
    [
        ("Queued: you are number 2", False, "⏳ Queued: you are number 2"),
        ("Enhancing the prompt…", False, "✨ Enhancing the prompt…"),
        ("Animating the picture", False, "🎬 Animating the picture"),
        ("Building the 3D model", False, "🧊 Building the 3D model"),
        ("Drawing: a fox", False, "🎨 Drawing: a fox"),
        ("Рисую: лиса", False, "🎨 Рисую: лиса"),
        ("Пауза: работает игра", False, "⏸ Пауза: работает игра"),
        ("Something else", False, "⚙️ Something else"),
        ("🎨 already decorated", False, "🎨 already decorated"),
        ("  ", False, ""),
        ("Cancelled", True, "⛔ Cancelled"),
        ("Отменено", True, "⛔ Отменено"),
        ("Could not read the file", True, "⚠️ Could not read the file"),
        ("Ошибка: нет файла", True, "⚠️ Ошибка: нет файла"),
        ("Done: 3 pictures", True, "✅ Done: 3 pictures"),
    ],
)
def test_decorate(mod, text, done, line):
    assert mod._decorate(text, done) == line


async def test_emitter_sends_files_before_the_final_status_and_keeps_its_stage(mod, events):
    emit = mod._Emitter(events)
    await emit.status("Drawing: a fox…")
    await emit.status("Queued: you are number 2")  # a passing state keeps the stage
    await emit.progress(34, 100)
    await emit.files([{"type": "image", "url": "/a.png"}])
    await emit.files([{"type": "image", "url": "/b.png"}])
    assert events.files() == []
    await emit.status("Done", True)
    assert events.statuses()[2] == "🎨 Drawing: a fox · ▰▰▰▱▱▱▱▱▱▱ 34% · ~1 min 06 s left"
    assert events.items[-2] == {"type": "files", "data": {"files": [{"type": "image", "url": "/a.png"},
                                                                   {"type": "image", "url": "/b.png"}]}}
    assert events.items[-1] == {"type": "status", "data": {"description": "✅ Done", "done": True}}
    assert emit.pending == []
    await mod._Emitter(None).status("no chat: nothing sent")


async def test_batch_emitter_passes_on_only_while_its_job_runs(mod, data_dir, events):
    parent = mod._Emitter(events)
    child = mod._BatchEmitter(parent, 2, 3)
    await child.status("Drawing: fox…")  # not running yet
    await child.progress(1, 10)
    assert events.items == []
    token = mod._CURRENT_JOB.set({"id": "x"})
    try:
        await child.status("Drawing: fox…")
        await child.status("Done", True)  # one picture's end does not close the batch's line
        await child.files([{"url": "/x.png"}])
    finally:
        mod._CURRENT_JOB.reset(token)
    assert events.statuses() == ["🎨 Drawing: fox · 2/3…"]
    assert parent.pending == [{"url": "/x.png"}]


async def test_failed_results(mod, events):
    emit = mod._Emitter(events)
    assert (await mod._failed(emit, mod.Cancelled("job cancelled")))["status"] == "cancelled"
    assert await mod._failed(emit, RuntimeError("ComfyUI (image): boom")) == {"status": "error",
                                                                             "error": "ComfyUI (image): boom"}
    assert events.statuses() == ["⛔ Cancelled", "⚠️ Error: ComfyUI (image): boom"]


@pytest.mark.parametrize(
    "body, text",
    [
        ({"error": {"message": "Prompt outputs failed validation"},
          "node_errors": {"4": {"class_type": "CheckpointLoaderSimple",
                                "errors": [{"message": "Value not in list", "details": "ckpt_name: 'x.safetensors'"},
                                           {"message": "second", "details": ""}, {"message": "third"}]}}},
         "Prompt outputs failed validation; CheckpointLoaderSimple: Value not in list ckpt_name: 'x.safetensors'; "
         "CheckpointLoaderSimple: second"),
        ({"unexpected": [1, 2]}, '{"unexpected": [1, 2]}'),
        ("<html>bad gateway</html>", "<html>bad gateway</html>"),
    ],
)
def test_comfy_error(mod, body, text):
    assert mod._comfy_error(body) == text


def test_time_limit_is_three_estimates_for_long_jobs(mod):
    v = SimpleNamespace(job_timeout_s=1800)
    assert mod._time_limit(v, {"eta": 900.0}) == 2700
    assert mod._time_limit(v, {"eta": 100.0}) == 1800
    assert mod._time_limit(v, None) == 1800


# --- runs against the fake ComfyUI ---


async def test_run_images_returns_output_references(mod, valves, comfy, events):
    comfy.outputs = {
        "9": {"images": [{"filename": "a.png", "subfolder": "studio", "type": "output"},
                         {"filename": "prev.png", "subfolder": "", "type": "temp"}]},
        "12": {"images": [{"filename": "b.png", "subfolder": "", "type": "output"}]},
    }
    comfy.polls_to_finish = 3
    g = graph(mod)
    refs = await mod._run_images(valves, g, mod._Emitter(events), "image")
    assert refs == ["studio/a.png", "b.png"]
    assert (await mod._comfy_get_ref(valves, refs[0])).startswith(b"\x89PNG")
    assert comfy.graphs == [g.nodes]
    assert g.nodes["2"]["inputs"]["images"] == ["1", 0]
    assert comfy.calls("POST", "/interrupt") == [] and comfy.calls("POST", "/queue") == []


async def test_run_files_skips_the_input_video(mod, valves, comfy, events):
    comfy.outputs = {"5": {"video": [{"filename": "in.mp4", "type": "input"}, {"filename": "x.txt"}],
                           "gifs": [{"filename": "out.mp4", "subfolder": "video", "type": "output"}]}}
    assert await mod._run_files(valves, graph(mod), mod._Emitter(events), "video") == ["video/out.mp4", "x.txt"]


@pytest.mark.parametrize(
    "setup, message",
    [
        (dict(reject=(400, {"error": {"message": "Prompt outputs failed validation"},
                           "node_errors": {"3": {"class_type": "KSampler",
                                                 "errors": [{"message": "Required input is missing",
                                                             "details": "model"}]}}})),
         "ComfyUI rejected the job (image): Prompt outputs failed validation; KSampler: Required input is missing model"),
        (dict(error="CUDA out of memory"), "ComfyUI (image): CUDA out of memory"),
        (dict(outputs={}), "ComfyUI (image): no image in the result"),
        (dict(outputs={"9": {"images": [{"filename": "p.png", "type": "temp"}]}}), "no image in the result"),
    ],
)
async def test_run_failures(mod, valves, comfy, events, setup, message):
    for k, val in setup.items():
        setattr(comfy, k, val)
    with pytest.raises(RuntimeError) as err:
        await mod._run_images(valves, graph(mod), mod._Emitter(events), "image")
    assert message in str(err.value)


async def test_time_out_drops_the_prompt(mod, valves, comfy, events):
    comfy.stall = True
    valves.job_timeout_s = 1
    with pytest.raises(RuntimeError, match=r"ComfyUI: image took longer than 1 s"):
        await mod._comfy_run(valves, graph(mod), mod._Emitter(events), "image")
    pid = comfy.order[0]
    assert comfy.calls("POST", "/interrupt") == [{"prompt_id": pid}]
    assert events.statuses() and "running for" in events.statuses()[-1]


async def test_waiting_prompt_is_deleted_not_interrupted(mod, comfy):
    comfy.stall = True
    comfy.prompts = {"other": {"polls": 0, "state": "queued"}, "mine": {"polls": 0, "state": "queued"}}
    comfy.order = ["other", "mine"]
    await mod._comfy_drop(comfy.url, "mine")
    await mod._comfy_drop(comfy.url, "unknown")
    assert comfy.calls("POST", "/queue") == [{"delete": ["mine"]}]
    assert comfy.calls("POST", "/interrupt") == []


async def test_stopped_chat_still_takes_its_prompt_off(mod, valves, comfy, events):
    comfy.stall = True
    task = asyncio.create_task(mod._comfy_run(valves, graph(mod), mod._Emitter(events), "image"))
    for _ in range(200):
        if comfy.order:
            break
        await asyncio.sleep(0.01)
    await asyncio.sleep(0.05)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    for _ in range(200):
        if comfy.calls("POST", "/interrupt"):
            break
        await asyncio.sleep(0.01)
    assert comfy.calls("POST", "/interrupt") == [{"prompt_id": comfy.order[0]}]


async def start_job(mod, valves, comfy, emit):
    """One picture job of the queue running on the stalled fake ComfyUI; returns its task and prompt id."""
    comfy.stall = True
    mod._QUEUE.point(valves.queue_file)

    async def job():
        try:
            async with mod._QUEUE.slot("ann", "Image: fox", emit, kind="image:x", comfy_url=comfy.url):
                await mod._run_images(valves, graph(mod), emit, "image")
        except Exception as e:
            return await mod._failed(emit, e)

    task = asyncio.create_task(job())
    for _ in range(200):
        if comfy.order:
            break
        await asyncio.sleep(0.01)
    return task, comfy.order[0]


async def test_cancel_command_interrupts_the_running_job(mod, valves, comfy, data_dir, events):
    task, pid = await start_job(mod, valves, comfy, mod._Emitter(events))
    (data_dir / "queue_cmd.json").write_text(json.dumps(
        {"cmds": [{"cid": "x1", "op": "cancel", "id": mod._QUEUE.jobs[0]["id"], "before": "", "t": int(time.time())}]}))
    # the stalled job ends only by the cancel: a generous bound, so a loaded machine does not move it
    result = await asyncio.wait_for(task, 15)
    assert result["status"] == "cancelled"
    assert events.statuses()[-1] == "⛔ Cancelled"
    interrupts = comfy.calls("POST", "/interrupt")
    assert interrupts and all(b == {"prompt_id": pid} for b in interrupts)  # only our own prompt
    assert json.loads((data_dir / "queue.json").read_text())["jobs"] == []


async def test_cancel_seen_first_by_another_job_still_ends_as_cancelled(mod, valves, comfy, events):
    """A waiting job's loop can apply the status page's cancel and interrupt our prompt: the runner then
    finds an interrupted prompt, which is the cancel and not a ComfyUI failure."""
    mod._POLL_S = 0.3
    task, pid = await start_job(mod, valves, comfy, mod._Emitter(events))
    q = mod._QUEUE
    assert q.jobs[0]["prompt_id"] == pid
    assert q.apply("cancel", q.jobs[0]["id"], None, comfy.url)  # as another job's command poll does
    while comfy.prompts[pid]["state"] != "interrupted":
        await asyncio.sleep(0.01)
    result = await task
    assert result["status"] == "cancelled" and events.statuses()[-1] == "⛔ Cancelled"
    assert comfy.calls("POST", "/interrupt")[0] == {"prompt_id": pid}


async def test_cancelled_job_submits_no_further_graph(mod, valves, comfy, events):
    q = mod._QUEUE
    q.point(valves.queue_file)
    emit = mod._Emitter(events)
    async with q.slot("ann", "GIF: fox", emit, kind="gif:x") as job:
        await mod._run_images(valves, graph(mod), emit, "GIF")
        job["cancelled"] = True  # cancel_job between two passes
        with pytest.raises(mod.Cancelled):
            await mod._run_images(valves, graph(mod), emit, "GIF")
        assert "prompt_id" not in job or job["prompt_id"] is None
    assert len(comfy.graphs) == 1


async def test_pause_interrupts_waits_and_runs_the_graph_again(mod, valves, comfy, data_dir, events):
    comfy.polls_to_finish = 10**6  # the first run would never finish
    q = mod._QUEUE
    q.point(valves.queue_file)
    emit = mod._Emitter(events)

    async def game():
        while not comfy.order:
            await asyncio.sleep(0.01)
        pause(data_dir)
        await asyncio.sleep(0.3)
        comfy.polls_to_finish = 1
        pause(data_dir, paused=False)

    async with q.slot("ann", "Image: fox", emit, kind="image:x") as job:
        started = job["started"]
        g = graph(mod)
        refs, _ = await asyncio.gather(mod._run_images(valves, g, emit, "image"), game())
        moved = job["started"] - started
    assert refs == ["out_00001_.png"]
    assert comfy.graphs == [g.nodes, g.nodes]  # submitted again from the beginning
    assert comfy.prompts[comfy.order[0]]["state"] == "interrupted"
    assert 0.25 < moved < 2  # the pause counts neither toward the limit nor the learnt rate
    paused = [s for s in events.statuses() if s.startswith("⏸")]
    assert paused == ["⏸ Paused: Cyberpunk is running; image goes on when it closes"]


@pytest.mark.parametrize("content", [
    {"paused": True, "updated": time.time() - 30, "app": "old"},
    # left by a launcher that ended before the clock was set back: no running one stamps ahead
    {"paused": True, "updated": time.time() + 86400, "app": "ahead"},
    "",
    {"paused": False, "updated": time.time(), "app": "x"},
    {"paused": "yes", "updated": time.time()},
    "not json",
])
def test_stale_or_odd_pause_files_pause_nothing(mod, data_dir, content):
    (data_dir / "gpu_pause.json").write_text(content if isinstance(content, str) else json.dumps(content))
    assert mod._gpu_pause(str(data_dir / "queue.json")) is None


def test_pause_answer_is_cached_for_a_second(load_tool, data_dir):
    mod = load_tool("tools/tavro_3d.py")
    qf = str(data_dir / "queue.json")
    assert mod._gpu_pause(qf) is None
    pause(data_dir)
    assert mod._gpu_pause(qf) is None  # cached
    mod._PAUSE_CACHE.clear()
    assert mod._gpu_pause(qf)["app"] == "Cyberpunk"


# --- the language model and ComfyUI's memory ---


async def test_free_for_unloads_loaded_models(mod, valves, ollama, comfy, events):
    ollama.loaded = ["qwen3:8b"]
    emit = mod._Emitter(events)
    assert await mod._free_for(valves, False, emit) is False  # a light job keeps the model
    assert ollama.requests == []
    assert await mod._free_for(valves, True, emit) is True
    assert ollama.calls("POST", "/api/generate") == [{"model": "qwen3:8b", "keep_alive": 0}]
    assert events.statuses() == ["🧹 Freeing VRAM for the generation: unloading the language model…"]
    valves.unload_llm = True
    assert await mod._free_for(valves, False, emit) is False  # nothing loaded any more
    await mod._after(valves, True)
    assert comfy.calls("POST", "/free") == [{"unload_models": True, "free_memory": True}]
    await mod._after(valves, False)
    assert len(comfy.calls("POST", "/free")) == 1


async def test_free_for_never_fails_a_job(mod, valves, events):
    valves.ollama_url = "http://127.0.0.1:9"
    assert await mod._free_for(valves, True, mod._Emitter(events)) is False
    valves.comfyui_url = "http://127.0.0.1:9"
    await mod._after(valves, True)


# --- files ---


async def test_upload_and_fetch_back(mod, valves, comfy):
    ref = await mod._comfy_upload(valves, b"\x89PNG fake")
    up = comfy.uploads[0]
    assert up["type"] == "input" and up["subfolder"] == "studio" and up["content_type"] == "image/png"
    assert ref == "studio/" + up["filename"] and up["filename"].startswith("src_") and len(up["filename"]) == 20
    ref = await mod._comfy_upload_file(valves, b"GIF89a", "loop.gif", "image/gif")
    assert ref == "studio/loop.gif"
    assert await mod._comfy_get_ref(valves, "studio\\loop.gif") == b"GIF89a"
    comfy.files[("", "top.png")] = b"top"
    assert await mod._comfy_get_ref(valves, "top.png") == b"top"


async def test_fetch_failures(mod, valves, comfy):
    with pytest.raises(RuntimeError, match="no file studio/none.png in ComfyUI"):
        await mod._comfy_get_ref(valves, "studio/none.png")
    comfy.files[("", "big.bin")] = b"x" * 100000
    comfy.cut_view = True
    with pytest.raises(Exception):
        await mod._comfy_get_ref(valves, "big.bin")
    comfy.status_for["/upload/image"] = 500
    with pytest.raises(RuntimeError, match="ComfyUI did not accept the file"):
        await mod._comfy_upload(valves, b"png")


async def test_russian_status_lines_get_their_icons(mod, valves, ollama, data_dir, events):
    mod._set_lang("ru")
    emit = mod._Emitter(events)
    ollama.loaded = ["qwen3:8b"]
    await mod._free_for(valves, True, emit)
    pause(data_dir, app="")

    async def unpause():
        await asyncio.sleep(0.1)
        pause(data_dir, paused=False)

    await asyncio.gather(mod._wait_unpaused(valves, emit, "картинка"), unpause())
    q = mod._QUEUE
    q.jobs = [{"id": "a", "who": "u", "what": "x", "created": time.time(), "started": time.time(), "kind": "k",
               "units": 1, "eta": 5.0, "cancelled": False, "ok": False},
              {"id": "b", "who": "u", "what": "y", "created": time.time(), "started": None, "kind": "k",
               "units": 1, "eta": 5.0, "cancelled": False, "ok": False}]
    await emit.status(q._status_text(q.jobs[1]))
    await emit.progress(1)
    assert events.statuses() == [
        "🧹 Освобождаю видеопамять для генерации: выгружаю языковую модель…",
        "⏸ Пауза: работает игра; картинка продолжится, когда она закроется",
        "⏳ В очереди: вы номер 2, начнётся через ~5 с · сейчас идёт: x",
        "🧹 Освобождаю видеопамять для генерации: выгружаю языковую модель · идёт уже ~1 с",
    ]


@pytest.fixture(params=["tools/tavro_images.py", "tools/tavro_3d.py"])
def either_tool(request, load_tool, mod):
    m = mod if request.param.endswith("images.py") else load_tool(request.param)
    for name in ("_POLL_S", "_PROGRESS_S", "_PAUSE_POLL_S", "_PAUSE_CACHE_S", "_WAIT_S"):
        setattr(m, name, getattr(mod, name))
    m._set_lang("en")
    return m


async def test_a_pause_before_the_next_graph_stays_out_of_the_jobs_duration(either_tool, valves, comfy, data_dir,
                                                                           events):
    m = either_tool
    q = m._QUEUE
    q.point(valves.queue_file)
    emit = m._Emitter(events)

    async def game():
        await asyncio.sleep(0.3)
        pause(data_dir, paused=False)

    async with q.slot("ann", "3D: fox", emit, kind="3d:high") as job:
        await m._comfy_run(valves, graph(m), emit, "mask")
        started = job["started"]
        pause(data_dir)  # the game starts between the job's two graphs
        await asyncio.gather(m._comfy_run(valves, graph(m), emit, "mesh"), game())
        moved = job["started"] - started
    assert 0.25 < moved < 2 and len(comfy.graphs) == 2


async def test_the_3d_runner_reads_a_cancel_before_it_looks_at_a_game_pause(load_tool, mod, valves, comfy, data_dir,
                                                                          events):
    m = load_tool("tools/tavro_3d.py")
    m._POLL_S, m._PAUSE_POLL_S, m._PAUSE_CACHE_S = 0.01, 0.02, 0
    comfy.polls_to_finish = 10**6
    q = m._QUEUE
    q.point(valves.queue_file)
    emit = m._Emitter(events)

    async def cancel_and_game():
        while not comfy.order:
            await asyncio.sleep(0.01)
        job["cancelled"] = True
        pause(data_dir)  # both arrive before the next pass
        await asyncio.sleep(0.5)
        pause(data_dir, paused=False)

    async with q.slot("ann", "3D: fox", emit, kind="3d:high") as job:
        run = asyncio.create_task(m._comfy_run(valves, graph(m), emit, "mesh"))
        game = asyncio.create_task(cancel_and_game())
        with pytest.raises(m.Cancelled):
            await run
        await game
    assert len(comfy.graphs) == 1  # cancelled at once, not resubmitted after the pause
    assert not [s for s in events.statuses() if s.startswith("⏸")]
