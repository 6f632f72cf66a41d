"""The learning journal the images tool writes, and the tastes memory built from it."""
import asyncio
import json
import types

import pytest


@pytest.fixture
def tool_module(load_tool):
    return load_tool("tools/tavro_images.py")

CATALOG = json.dumps({
    "image": [{"id": "zimage", "name": "Z-Image Turbo"}, {"id": "sdxl", "name": "Juggernaut XL"}],
    "video": [{"id": "rapid", "name": "Wan Rapid"}],
})


def valves(tmp_path, **over):
    v = {"learning": True, "learning_dir": str(tmp_path / "learning"), "catalog_json": CATALOG}
    v.update(over)
    return types.SimpleNamespace(**v)


def said(text):
    return [{"role": "user", "content": "old"}, {"role": "assistant", "content": "ok"},
            {"role": "user", "content": text}]


def journal(tmp_path, uid="u1"):
    path = tmp_path / "learning" / (uid + ".jsonl")
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()] if path.exists() else []


def test_made_pictures_are_journaled(tool_module, tmp_path):
    m = tool_module
    ctx = m._learn_ctx(valves(tmp_path), {"id": "u1", "name": "Аня"}, said("  нарисуй кота  "))
    assert ctx["who"] == "Аня" and ctx["names"]["rapid"] == "Wan Rapid"
    h = m._History.of(str(tmp_path / "hist"), "c")
    h.add("r1", "generated", model="zimage", prompt="a cat " * 200, size="1024x1024", seed=1)
    h.add("r2", "photo", sha="ab")
    h.add("r3", "found", prompt="cat")
    h.add("r4", "pose", model="qwen-edit", prompt="sit", size="1024x1024")
    h.add("r5", "video", model="rapid", prompt="walks", size="832x480", frames=81)
    rows = journal(tmp_path)
    assert [r["kind"] for r in rows] == ["generated", "pose", "video"]
    first = rows[0]
    assert list(first) == ["t", "kind", "model", "size", "frames", "prompt", "request"]
    assert first["model"] == "zimage" and first["size"] == "1024x1024" and first["frames"] is None
    assert len(first["prompt"]) == 600 and first["request"] == "нарисуй кота"
    assert rows[1]["size"] == "" and rows[2]["frames"] == 81
    assert "нарисуй" in (tmp_path / "learning" / "u1.jsonl").read_text(encoding="utf-8")


@pytest.mark.parametrize("over,user", [
    ({"learning": False}, {"id": "u1"}),
    ({"learning_dir": ""}, {"id": "u1"}),
])
def test_nothing_is_journaled_with_learning_off(tool_module, tmp_path, over, user):
    tool_module._learn_ctx(valves(tmp_path, **over), user, said("draw"))
    tool_module._History.of(str(tmp_path / "hist"), "c").add("r", "generated")
    assert not (tmp_path / "learning").exists()


@pytest.mark.parametrize("user,name", [
    (None, "local.jsonl"), ({"name": "x"}, "local.jsonl"), ({"id": "a/b:c"}, "a_b_c.jsonl"),
    ({"id": "x" * 90}, "x" * 80 + ".jsonl"),
])
def test_journal_file_per_user(tool_module, tmp_path, user, name):
    tool_module._learn_ctx(valves(tmp_path), user, said("draw a cat"))
    tool_module._History.of(str(tmp_path / "hist"), "c").add("r", "gif")
    assert [p.name for p in (tmp_path / "learning").iterdir()] == [name]


def row(kind, model="", size="", frames=None):
    return {"kind": kind, "model": model, "size": size, "frames": frames}


@pytest.mark.parametrize("rows,part", [
    # formats by share, models by catalog name
    ([row("generated", "zimage", "1024x1024")] * 3 + [row("generated", "sdxl", "768x1344")] * 2,
     "pictures: models Z-Image Turbo (60%), Juggernaut XL (40%); format 1:1 (60%), 9:16 (40%)"),
    # a 19% share is left out; unknown ids stay ids; odd sizes are portrait or landscape
    ([row("generated", "zimage", "1000x1500")] * 17 + [row("generated", "other", "1500x1000")] * 4
     + [row("generated", "", "bad")] * 3,
     "pictures: models Z-Image Turbo (80%); format 2:3 (80%)"),
    ([row("generated", "", "900x1000")] * 3, "pictures: format portrait (100%)"),
    ([row("generated", "", "1900x1000")] * 3, "pictures: format landscape (100%)"),
    ([row("edit"), row("pose"), row("outfit"), row("image"), row("3d"), row("scan")],
     "often edits pictures (3 edits)"),
    # the upper middle length; video rows without a model (the 3D tool's) name no model
    ([row("video", "rapid", frames=81), row("video", frames=161), row("video", frames=241)],
     "videos: usually 10 s, Wan Rapid"),
    ([row("video"), row("video", frames=33), row("video", frames=41)], "videos: usually 2 s"),
    ([row("gif")] * 4, "likes GIFs (4)"),
])
def test_tastes_parts(tool_module, rows, part):
    names = tool_module._model_names(json.loads(CATALOG))
    text = tool_module._tastes_text(rows, names)
    assert text == "Studio tastes from the last %d results: %s. Use these as defaults unless the user asks " \
                   "otherwise." % (len(rows), part)


@pytest.mark.parametrize("rows", [
    [], [row("generated", "zimage", "1024x1024")] * 2, [row("edit")] * 2 + [row("image")] * 5,
    [row("video", frames=81)] * 2, [{"kind": "gif"}, {}, {"t": 1}],
])
def test_too_little_says_nothing(tool_module, rows):
    assert tool_module._tastes_text(rows, {}) == ""


def test_tastes_read_only_the_last_300_lines(tool_module, tmp_path):
    path = tmp_path / "u.jsonl"
    lines = [json.dumps(row("gif"))] * 10 + ["{broken"] + [json.dumps(row("generated", "zimage", "1024x1024"))] * 300
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    rows = tool_module._tail_rows(str(path))
    assert len(rows) == 300 and all(r["kind"] == "generated" for r in rows)


class FakeWebUI:
    """The memory store, answering slowly like a database does."""

    def __init__(self, memories=()):
        self.store = [dict(m) for m in memories]
        self.calls = []

    async def memories(self, uid):
        await asyncio.sleep(0.01)
        return [m for m in self.store if m["user_id"] == uid]

    async def add_memory(self, uid, content, memory_type="user", path=None, meta=None):
        await asyncio.sleep(0.01)
        self.calls.append(("add", uid, content, memory_type, path, meta))
        self.store.append({"id": "m%d" % len(self.store), "user_id": uid, "content": content, "path": path})

    async def update_memory(self, mid, uid, content, memory_type="user"):
        self.calls.append(("update", mid, uid, content, memory_type))


def write_pictures(tmp_path, uid="u1", n=3):
    folder = tmp_path / "learning"
    folder.mkdir(exist_ok=True)
    path = folder / (uid + ".jsonl")
    path.write_text("".join(json.dumps(row("generated", "zimage", "1024x1024")) + "\n" for _ in range(n)))
    return str(path)


def run_tastes(m, path, uid):
    asyncio.run(m._update_tastes(path, {"uid": uid, "names": {"zimage": "Z-Image Turbo"}}))


def test_tastes_memory_is_created_then_updated(tool_module, tmp_path):
    m = tool_module
    fake = m._WEBUI = FakeWebUI([{"id": "other", "user_id": "u1", "content": "likes cats", "path": None}])
    path = write_pictures(tmp_path)
    run_tastes(m, path, "u1")
    kind, uid, content, mtype, mpath, meta = fake.calls[0]
    assert (kind, uid, mtype, mpath, meta) == ("add", "u1", "user", "studio/tastes", {"created_by": "tavro_images"})
    assert content.startswith("Studio tastes from the last 3 results: pictures: models Z-Image Turbo (100%)")
    run_tastes(m, path, "u1")  # unchanged: nothing written
    assert len(fake.calls) == 1
    write_pictures(tmp_path, n=4)
    run_tastes(m, path, "u1")
    assert fake.calls[1][:3] == ("update", "m1", "u1") and "last 4 results" in fake.calls[1][3]


def test_no_tastes_memory_for_local_or_little(tool_module, tmp_path):
    m = tool_module
    fake = m._WEBUI = FakeWebUI()
    run_tastes(m, write_pictures(tmp_path, "local"), "local")
    run_tastes(m, write_pictures(tmp_path, "u2", n=2), "u2")
    assert fake.calls == []


def test_tastes_outside_open_webui_do_nothing(tool_module, tmp_path):
    tool_module._WEBUI = None
    run_tastes(tool_module, write_pictures(tmp_path), "u1")  # must not raise


def test_journaling_inside_the_event_loop_refreshes_tastes(tool_module, tmp_path):
    m = tool_module
    fake = m._WEBUI = FakeWebUI()

    async def call():
        m._learn_ctx(valves(tmp_path), {"id": "u1"}, said("draw a cat on the moon"))
        h = m._History.of(str(tmp_path / "hist"), "c")
        for _ in range(3):
            h.add("r", "generated", model="zimage", size="1024x1024")
        while m._TASKS:
            await asyncio.gather(*list(m._TASKS))

    asyncio.run(call())
    # three results in a row make one memory, never two
    assert [c[0] for c in fake.calls] == ["add"] and len(fake.store) == 1


class FailingReads(FakeWebUI):
    """A memory store whose read fails the way the chat server's does: None."""

    def __init__(self):
        super().__init__([{"id": "m0", "user_id": "u1", "content": "Studio tastes: old", "path": "studio/tastes"}])

    async def memories(self, uid):
        return None


def test_a_failed_read_of_memories_writes_nothing(tool_module, tmp_path, capsys):
    m = tool_module
    fake = m._WEBUI = FailingReads()
    run_tastes(m, write_pictures(tmp_path), "u1")
    assert fake.calls == [] and len(fake.store) == 1  # no second tastes memory beside the first
    assert "tastes" in capsys.readouterr().err


@pytest.mark.parametrize("stored, want", [
    (None, None),  # the chat server's answer to a failed read
    ([], []),
    ([{"id": "m1", "content": "x"}], [{"id": "m1", "content": "x"}]),
], ids=["failed", "none-yet", "one"])
def test_the_adapter_keeps_a_failed_read_apart_from_no_memories(tool_module, monkeypatch, stored, want):
    class Row(dict):
        def model_dump(self):
            return dict(self)

    class Memories:
        @staticmethod
        async def get_memories_by_user_id(user_id):
            return None if stored is None else [Row(r) for r in stored]

    pkg = types.ModuleType("open_webui")
    models = types.ModuleType("open_webui.models")
    mod = types.ModuleType("open_webui.models.memories")
    mod.Memories = Memories
    pkg.models, models.memories = models, mod
    for name, value in (("open_webui", pkg), ("open_webui.models", models), ("open_webui.models.memories", mod)):
        monkeypatch.setitem(__import__("sys").modules, name, value)
    assert asyncio.run(tool_module._OpenWebUI().memories("u1")) == want
