"""The data files shared with the launcher: the samples in tests/contracts/ read through the tools' readers,
the tools' own files shaped like them, and every file replaced whole, never written in place."""
import asyncio
import errno
import json
import os
import shutil
import sys
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

CONTRACTS = Path(__file__).resolve().parents[2] / "tests" / "contracts"
NOW = 1767225600  # the moment every sample describes


def sample(name):
    return json.loads((CONTRACTS / name).read_text(encoding="utf-8"))


class Clock:
    """Stands in for a module's `time`: time() answers `now`, everything else is the real module."""

    def __init__(self, now):
        self.now = now

    def time(self):
        return self.now

    def __getattr__(self, name):
        return getattr(time, name)


@pytest.fixture
def clock(monkeypatch):
    """clock(now, *modules) -> one Clock set into each module."""

    def put(now, *modules):
        c = Clock(now)
        for m in modules:
            monkeypatch.setitem(m.__dict__, "time", c)
        return c

    return put


@pytest.fixture
def tools(load_tool):
    """The images tool: it carries the queue, the runner and the activity writer."""
    m = load_tool("tools/tavro_images.py")
    m._WAIT_S = 0.02
    return m


@pytest.fixture
def qfile(data_dir):
    return str(data_dir / "queue.json")


def sample_jobs():
    """The queue's own records for the jobs of queue.json, as the tools held them when they wrote it."""
    updated = sample("queue.json")["updated"]
    out = []
    for j in sample("queue.json")["jobs"]:
        started = updated - j["running_s"] if j["running"] else None
        created = (started if started is not None else updated) - j["waited_s"]
        out.append({"id": j["id"], "who": j["who"], "what": j["what"], "created": created, "started": started,
                    "kind": "image", "units": 1, "eta": float(j["eta_s"]), "cancelled": False, "ok": False,
                    "uid": j["uid"]})
    out[2]["eta"] = 113.4  # 81 Wan units at the default 1.4 s: published in whole seconds
    return out


# --- the samples through the tools' readers ---


def test_queue_commands_sample_moves_and_cancels_the_sample_jobs(tools, qfile, data_dir):
    q = tools._QUEUE
    q.point(qfile)
    q.jobs = sample_jobs()
    shutil.copy(CONTRACTS / "queue_cmd.json", data_dir)
    assert q.poll_commands() is True
    assert [j["id"] for j in q.jobs] == ["3f9a1c2e", "c0ffee42", "b7d40e91"]
    assert [j["id"] for j in q.jobs if j["cancelled"]] == ["b7d40e91"]
    assert q.done_cmds == {"dfct2ganedfk", "dfct6t9k0lc0", "dfct6ve2lyio"}
    assert q.poll_commands() is False  # the same file again: nothing applied twice


@pytest.mark.parametrize("now, app", [
    (NOW, "eldenring.exe"),
    (1767225598 + 29.9, "eldenring.exe"),
    (1767225598 + 30, None),  # a launcher gone for 30 s pauses nothing
])
def test_pause_sample(tools, qfile, data_dir, clock, now, app):
    shutil.copy(CONTRACTS / "gpu_pause.json", data_dir)
    clock(now, tools)
    pause = tools._gpu_pause(qfile)
    assert (pause or {}).get("app") == app


@pytest.mark.parametrize("kind, units, seconds", [
    ("image:zimage", 2, 9.624),
    ("edit:fast", 1, 9.5),
    ("video:rapid", 81, 109.35),
    ("3d:normal", 1, 142.25),
    ("gif:rapid", 10, 18),  # not learnt yet: the default rate
])
def test_timings_sample_gives_the_estimates(tools, qfile, data_dir, kind, units, seconds):
    (data_dir / "studio").mkdir()
    shutil.copy(CONTRACTS / "timings.json", data_dir / "studio")
    tools._QUEUE.point(qfile)
    assert tools._QUEUE.estimate(kind, units) == pytest.approx(seconds)


class StubQueue:
    def __init__(self, jobs):
        self.jobs = jobs

    def snapshot(self, kinds=False):
        return list(self.jobs)


async def test_filter_reads_the_sample_jobs(load_tool, comfy):
    f = load_tool("functions/tavro_gpu_wait.py")
    sys._tavro_gpu_queue = StubQueue(sample("queue.json")["jobs"])
    maria = {"id": "a1b2c3d4-maria"}  # the running job's own user reads its words
    assert await f._busy(comfy.url, maria) == (True, "Картинка (Z-Image): кот в скафандре на Луне (+2)", 18 + 25 + 113)


# --- the tools' writers against the samples ---


def shape(value):
    """Keys and value types; a list stands for the distinct shapes of its items."""
    if isinstance(value, dict):
        return {k: shape(v) for k, v in value.items()}
    if isinstance(value, list):
        return sorted({json.dumps(shape(v), sort_keys=True) for v in value})
    return type(value).__name__


async def write_queue(ctx):
    """Three real jobs: one holds the card, two wait behind it."""
    m = ctx.tools
    m._QUEUE.point(ctx.qfile)
    emit, seen = m._Emitter(ctx.events), []

    async def job(who, what, kind):
        async with m._QUEUE.slot(who, what, emit, kind=kind, uid="u-" + who):
            if not seen:
                while len(m._QUEUE.jobs) < 3:
                    await asyncio.sleep(0.01)
                seen.append((ctx.data_dir / "queue.json").read_text(encoding="utf-8"))

    tasks = [asyncio.create_task(job(*a)) for a in (("Мария", "Картинка: кот", "image:zimage"),
                                                    ("", "Правка: фон", "edit:fast"),
                                                    ("Олег", "Видео: волны", "video:rapid"))]
    await asyncio.gather(*tasks)
    return seen[0]


async def write_activity(ctx):
    """The GPU-wait filter around two answers, one of a user named "User"."""
    f = ctx.load_tool("functions/tavro_gpu_wait.py")
    flt = f.Filter()
    flt.valves = f.Filter.Valves(comfyui_url=ctx.comfy.url, ollama_url=ctx.ollama.url, queue_file=ctx.qfile)
    cloud = {"id": "tavro-grok", "owned_by": "openai"}
    for mid, name in (("m1", "Мария"), ("m2", "User")):
        body = {"messages": [{"role": "user", "content": "нарисуй кота"}]}
        await flt.inlet(body, ctx.events, {"id": "u-" + mid, "name": name}, cloud, {"message_id": mid})
    piece = {"choices": [{"delta": {"content": "Вот"}}]}
    await flt.stream(piece, ctx.events, {"message_id": "m1"}, {"id": "u-m1", "name": "Мария"})
    return (ctx.data_dir / "activity.json").read_text(encoding="utf-8")


async def write_timings(ctx):
    """A picture job learnt on top of the sample table."""
    (ctx.data_dir / "studio").mkdir()
    shutil.copy(CONTRACTS / "timings.json", ctx.data_dir / "studio")
    q = ctx.tools._QUEUE
    q.point(ctx.qfile)
    q._learn({"kind": "image:zimage", "units": 1, "started": time.time() - 5, "cancelled": False, "ok": True})
    return (ctx.data_dir / "studio" / "timings.json").read_text(encoding="utf-8")


@pytest.fixture
def ctx(tools, load_tool, qfile, data_dir, events, comfy, ollama):
    return SimpleNamespace(tools=tools, load_tool=load_tool, qfile=qfile, data_dir=data_dir, events=events,
                           comfy=comfy, ollama=ollama)


@pytest.mark.parametrize("name, write", [
    ("queue.json", write_queue),
    ("activity.json", write_activity),
    ("timings.json", write_timings),
])
async def test_our_files_have_the_sample_shape(ctx, name, write):
    text = await write(ctx)
    assert shape(json.loads(text)) == shape(sample(name))


def one_line(text):
    """The text as one compact line of JSON with non-ASCII written as it is."""
    return json.dumps(json.loads(text), ensure_ascii=False, separators=(",", ":"))


@pytest.mark.parametrize("name, write", [("queue.json", write_queue), ("activity.json", write_activity)])
async def test_one_line_files_are_written_in_the_sample_form(ctx, name, write):
    text = await write(ctx)
    assert text == one_line(text)
    assert (CONTRACTS / name).read_text(encoding="utf-8") == one_line((CONTRACTS / name).read_text(encoding="utf-8"))


def replay_queue(ctx, clock):
    """The sample's queue at the moment of writing: the writer must publish exactly the sample."""
    m = ctx.tools
    m._QUEUE.point(ctx.qfile)
    m._QUEUE.jobs = sample_jobs()
    clock(sample("queue.json")["updated"], m)
    m._QUEUE._write()


def replay_activity(ctx, clock):
    """The sample's chats: two answers and a prompt rewrite, another answer come and gone."""
    f, m = ctx.load_tool("functions/tavro_gpu_wait.py"), ctx.tools
    c = clock(0, f, m)
    mary = {"kind": "chat", "what": "Думает над ответом", "who": "Мария", "uid": "a1b2c3d4-maria",
            "said": "нарисуй кота в скафандре на Луне"}
    steps = [
        (1767224650.5, f, "chat:m1", mary),
        (1767224652.5, f, "chat:m1", {"kind": "chat", "what": "Ждёт видеокарту"}),
        (1767225301.125, f, "chat:m2", {"kind": "chat", "what": "Думает над ответом", "who": "",
                                        "uid": "c9d0e1f2-guest", "said": "сколько ёлок нужно на новогодний корпоратив?"}),
        (1767225500.0, f, "chat:m3", {"kind": "chat", "what": "Пишет ответ", "who": "Олег", "uid": "e5f6a7b8-oleg",
                                      "said": "привет"}),
        (1767225530.25, m, "pe:1a2b3c4d", {"kind": "llm", "what": "Улучшает промпт", "who": "Олег",
                                           "uid": "e5f6a7b8-oleg", "said": "закат над морем 🌅 в стиле Моне"}),
        (1767225540.75, f, "chat:m3", None),
    ]
    for now, mod, key, entry in steps:
        c.now = now
        mod._activity(ctx.qfile, key, entry)


@pytest.mark.parametrize("name, replay", [("queue.json", replay_queue), ("activity.json", replay_activity)])
def test_writers_replayed_at_the_sample_moments_write_the_sample(ctx, clock, name, replay):
    replay(ctx, clock)
    assert json.loads((ctx.data_dir / name).read_text(encoding="utf-8")) == sample(name)


# --- a file is replaced whole ---


def job_record(jid="0a0b0c0d"):
    return {"id": jid, "who": "Анна", "what": "Картинка: сова", "created": time.time() - 3, "started": None,
            "kind": "image:zimage", "units": 1, "eta": 15.0, "cancelled": False, "ok": False}


def publish_queue(m, qfile):
    m._QUEUE.point(qfile)
    m._QUEUE.jobs = [job_record()]
    m._QUEUE._write()


def publish_activity(m, qfile):
    key = "chat:m%d" % len(m._ACTIVITY)  # a new answer each time: an unchanged entry is not written again
    m._activity(qfile, key, {"kind": "chat", "what": "Думает над ответом", "who": "Анна", "said": "сова"})


def publish_timings(m, qfile):
    m._QUEUE.point(qfile)
    m._QUEUE._learn(dict(job_record(), kind="image:krea2", started=time.time() - 40, ok=True))


WRITERS = [
    ("queue.json", "queue.json", publish_queue),
    ("activity.json", "activity.json", publish_activity),
    ("timings.json", "studio/timings.json", publish_timings),
]


class HalfWriter:
    """A file whose write stores half the text and then fails, as on a full disk."""

    def __init__(self, f, on_fail):
        self.f, self.on_fail = f, on_fail

    def write(self, text):
        self.f.write(text[: len(text) // 2])
        self.f.flush()
        self.on_fail()
        raise OSError(errno.ENOSPC, "No space left on device")

    def __getattr__(self, name):
        return getattr(self.f, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.f.close()


def fail_halfway(m, monkeypatch, on_fail):
    real = open

    def fake_open(path, mode="r", *a, **kw):
        f = real(path, mode, *a, **kw)
        return HalfWriter(f, on_fail) if set(mode) & set("wxa") else f

    monkeypatch.setitem(m.__dict__, "open", fake_open)


def refuse_rename(m, monkeypatch, on_fail):
    def refuse(src, dst):
        on_fail()
        raise PermissionError(errno.EACCES, "The file is in use by another process", dst)

    monkeypatch.setattr(m.os, "replace", refuse)


@pytest.mark.parametrize("fault", [fail_halfway, refuse_rename])
@pytest.mark.parametrize("name, place, publish", WRITERS)
def test_an_interrupted_write_leaves_the_old_file_whole(tools, qfile, data_dir, monkeypatch, name, place, publish,
                                                        fault):
    target = data_dir / place
    target.parent.mkdir(exist_ok=True)
    shutil.copy(CONTRACTS / name, target)
    old = target.read_bytes()
    before = sorted(p.name for p in target.parent.iterdir())
    seen = []
    fault(tools, monkeypatch, lambda: seen.append(tools._read_json(str(target))))
    publish(tools, qfile)  # the writers swallow their errors
    monkeypatch.undo()
    assert seen == [sample(name)]  # a reader during the write finds the old file, whole
    assert target.read_bytes() == old
    assert sorted(p.name for p in target.parent.iterdir()) == before  # no temporary file left behind
    # the next write goes through, and leaves nothing else either
    publish(tools, qfile)
    assert tools._read_json(str(target)) not in (None, sample(name))
    assert sorted(p.name for p in target.parent.iterdir()) == before


def test_two_processes_writing_at_once_never_share_a_temporary_file(tools, qfile, data_dir, monkeypatch):
    """Two chat-server processes publish queue.json; the second writes while the first is halfway."""
    first, second = tools._GpuQueue(), tools._GpuQueue()
    for q, jid in ((first, "1111aaaa"), (second, "2222bbbb")):
        q.point(qfile)
        q.jobs = [job_record(jid)]
    real, seen = open, []

    class Interleaved:
        def __init__(self, f):
            self.f = f

        def write(self, text):
            self.f.write(text[: len(text) // 2])
            self.f.flush()
            monkeypatch.setitem(tools.__dict__, "open", real)  # the other process writes in full meanwhile
            second._write()
            seen.append(tools._read_json(qfile))
            self.f.write(text[len(text) // 2:])

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.f.close()

    def interleaved_open(path, mode="r", *a, **kw):
        return Interleaved(real(path, mode, *a, **kw))

    monkeypatch.setitem(tools.__dict__, "open", interleaved_open)
    first._write()
    assert [j["id"] for j in seen[0]["jobs"]] == ["2222bbbb"]
    assert [j["id"] for j in tools._read_json(qfile)["jobs"]] == ["1111aaaa"]  # the later rename wins, whole
    assert os.listdir(data_dir) == ["queue.json"]
