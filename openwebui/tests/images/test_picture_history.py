"""The chat's picture list: ids, lookups, the file format and writers that meet on one file."""
import json
import subprocess
import sys
import threading
import types

import pytest


@pytest.fixture
def tool_module(load_tool):
    return load_tool("tools/tavro_images.py")


def assembled_text():
    import build  # openwebui/build.py, on the path through openwebui/tests/conftest.py

    return build.assemble("tools/tavro_images.py", build.load_manifest()["tools/tavro_images.py"])


def entries(path):
    return json.loads(path.read_text(encoding="utf-8"))["images"]


def test_ids_count_up_and_survive_a_restart(tool_module, tmp_path):
    H = tool_module._History
    h = H.of(str(tmp_path), "chat-1")
    assert [h.add("tavro/a.png", "generated") for _ in range(3)] == ["img1", "img2", "img3"]
    H._cache.clear()  # a new chat-server process
    assert H.of(str(tmp_path), "chat-1").add("tavro/b.png", "edit") == "img4"


def test_last_id_skips_videos_gifs_and_search_results(tool_module, tmp_path):
    h = tool_module._History.of(str(tmp_path), "c")
    assert h.last_id() is None
    for kind in ("generated", "photo", "generated", "video", "gif", "found"):
        h.add("r", kind)
    assert h.last_id() == "img3"
    assert h.get("img4")["kind"] == "video" and h.get("IMG4") is None and h.get("img9") is None


def test_sha_lookup_and_found_list(tool_module, tmp_path):
    h = tool_module._History.of(str(tmp_path), "c")
    h.add("r1", "photo", sha="aaaa")
    h.add("r2", "found", prompt="cat")
    h.add("r3", "found", prompt="dog")
    assert h.by_sha("aaaa")["id"] == "img1" and h.by_sha("bbbb") is None and h.by_sha(None) is None
    h.set_found(["img2", "img3"])
    h.set_found(["img3"])
    assert h.found == ["img3"]
    data = json.loads((tmp_path / "c.json").read_text(encoding="utf-8"))
    assert data["found"] == ["img3"] and [e["id"] for e in data["images"]] == ["img1", "img2", "img3"]


@pytest.mark.parametrize("chat_id,user,name", [
    ("a/b.c", None, "a_b_c.json"), ("", None, "no-chat.json"), (None, None, "no-chat.json"),
    ("x" * 100, None, "x" * 80 + ".json"), ("../../etc", None, "______etc.json"), ("чат", None, "___.json"),
    ("", {"id": "u/1"}, "no-chat-u_1.json"), (None, {"id": ""}, "no-chat.json"), ("c1", {"id": "u1"}, "c1.json"),
])
def test_file_name_from_chat_id(tool_module, tmp_path, chat_id, user, name):
    tool_module._History.of(str(tmp_path), chat_id, user).add("r", "generated")
    assert [p.name for p in tmp_path.glob("*.json")] == [name]


async def test_calls_without_a_chat_keep_each_users_pictures_apart(tool_module, tmp_path):
    m = tool_module
    tool = m.Tools()
    tool.valves = tool.Valves(history_dir=str(tmp_path))
    anna, oleg = {"id": "u1", "name": "Anna"}, {"id": "u2", "name": "Oleg"}
    m._History.of(str(tmp_path), "", anna).add("studio/anna.png", "generated", prompt="Anna's secret portrait")
    assert [e["prompt"] for e in (await tool.list_images(__user__=anna))["images"]] == ["Anna's secret portrait"]
    assert (await tool.list_images(__user__=oleg))["images"] == []
    assert m._History.of(str(tmp_path), "", oleg).get("img1") is None


def test_entry_format(tool_module, tmp_path):
    h = tool_module._History.of(str(tmp_path), "c")
    motion = "медленно   поворачивается " + "x" * 240
    h.add("tavro/v.mp4", "video", model="rapid", prompt=motion, size="832x480", seed=7, parent="img1,?",
          frames=161, parts=["one", "two"])
    h.add("tavro/p.png", "photo", sha="ab12")
    text = (tmp_path / "c.json").read_text(encoding="utf-8")
    assert "медленно" in text and text.startswith('{\n "images"')  # one-space indent, non-ASCII kept
    video, photo = entries(tmp_path / "c.json")
    assert len(video["prompt"]) == 200 and video["prompt"].endswith("…")
    assert video["prompt"].startswith("медленно поворачивается")  # blanks collapsed
    assert video["motion"] == motion and video["frames"] == 161 and video["parts"] == ["one", "two"]
    assert {k: video[k] for k in ("ref", "kind", "model", "size", "seed", "parent")} == {
        "ref": "tavro/v.mp4", "kind": "video", "model": "rapid", "size": "832x480", "seed": 7, "parent": "img1,?"}
    assert photo["seed"] is None and photo["parent"] is None and photo["sha"] == "ab12"
    assert "frames" not in photo and "motion" not in photo and "parts" not in photo
    assert isinstance(photo["t"], int)
    assert not list(tmp_path.glob("*.tmp"))


def test_entries_of_another_writer_survive(tool_module, tmp_path):
    """The 3D tool rewrites the file between the images tool's read and its add."""
    h = tool_module._History.of(str(tmp_path), "c")
    h.add("r1", "generated")
    path = tmp_path / "c.json"
    data = json.loads(path.read_text(encoding="utf-8"))
    data["images"].append({"id": "img2", "ref": "tavro/prev.png", "kind": "generated", "model": "3d-preview"})
    path.write_text(json.dumps(data), encoding="utf-8")
    assert h.add("r3", "edit") == "img3"
    assert [e["id"] for e in entries(path)] == ["img1", "img2", "img3"]
    assert tool_module._History.of(str(tmp_path), "c").get("img2")["ref"] == "tavro/prev.png"


def test_threads_never_reuse_ids(tool_module, tmp_path):
    h = tool_module._History.of(str(tmp_path), "c")
    workers = [threading.Thread(target=lambda: [h.add("r", "generated") for _ in range(25)]) for _ in range(6)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    ids = [e["id"] for e in entries(tmp_path / "c.json")]
    assert sorted(ids, key=lambda i: int(i[3:])) == ["img%d" % n for n in range(1, 151)]


def test_processes_never_lose_entries(tmp_path):
    """Several chat-server processes adding to one chat at the same moment."""
    tool = tmp_path / "tool.py"
    tool.write_text(assembled_text(), encoding="utf-8")
    script = (
        "import sys, types\n"
        "m = types.ModuleType('t'); exec(open(sys.argv[1], encoding='utf-8').read(), m.__dict__)\n"
        "h = m._History.of(sys.argv[2], 'shared')\n"
        "for _ in range(30): h.add('r', 'generated')\n"
    )
    procs = [subprocess.Popen([sys.executable, "-c", script, str(tool), str(tmp_path)]) for _ in range(4)]
    assert [p.wait(timeout=60) for p in procs] == [0, 0, 0, 0]
    ids = [e["id"] for e in entries(tmp_path / "shared.json")]
    assert len(ids) == 120 and len(set(ids)) == 120


@pytest.mark.parametrize("text,next_id", [
    ('{"images": [{"id": "img1"}, {"id": "img7", "ref": "x"', "img8"),
    ('{"images": {"id": "img3"}}', "img4"),
    ("[]", "img1"),
])
def test_broken_file_is_kept_aside_and_its_ids_not_reused(tool_module, tmp_path, text, next_id):
    path = tmp_path / "c.json"
    path.write_text(text, encoding="utf-8")
    h = tool_module._History.of(str(tmp_path), "c")
    assert h.items == [] and h.last_id() is None
    assert h.add("r", "generated") == next_id
    assert (tmp_path / "c.json.broken").read_text(encoding="utf-8") == text
    assert [e["id"] for e in entries(path)] == [next_id]


def test_failed_save_keeps_the_entry_in_memory(tool_module, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a folder")
    h = tool_module._History.of(str(blocker / "history"), "c")
    assert h.add("r1", "generated") == "img1"
    assert h.add("r2", "generated") == "img2"
    assert h.get("img1")["ref"] == "r1" and h.last_id() == "img2"


def test_reread_when_the_file_changes(tool_module, tmp_path):
    H = tool_module._History
    h = H.of(str(tmp_path), "c")
    h.add("r1", "generated")
    path = tmp_path / "c.json"
    data = json.loads(path.read_text(encoding="utf-8"))
    data["images"].append({"id": "img2", "ref": "r2", "kind": "generated"})
    path.write_text(json.dumps(data), encoding="utf-8")
    assert H.of(str(tmp_path), "c") is h and h.last_id() == "img2"


LONE = "кот \ud83d в шляпе \udc00"  # halves of a pair, as a cut tool argument or web title carries them


def test_text_utf8_cannot_hold_is_saved_with_a_replacement(tool_module, tmp_path):
    m = tool_module
    m._learn_ctx(types.SimpleNamespace(learning=True, learning_dir=str(tmp_path / "learning"), catalog_json="{}"),
                 {"id": "u1"}, [{"role": "user", "content": LONE}])
    H = m._History
    h = H.of(str(tmp_path), "c")
    assert [h.add("r1", "generated", prompt=LONE), h.add("r2", "generated", prompt="dog")] == ["img1", "img2"]
    H._cache.clear()  # a restart: what was saved is all there is
    again = H.of(str(tmp_path), "c")
    assert [e["prompt"] for e in again.items] == ["кот \ufffd в шляпе \ufffd", "dog"]
    assert again.add("r3", "generated") == "img3"
    rows = [json.loads(x) for x in (tmp_path / "learning" / "u1.jsonl").read_text(encoding="utf-8").splitlines()]
    assert [(r["prompt"], r["request"]) for r in rows] == [("кот \ufffd в шляпе \ufffd", "кот \ufffd в шляпе \ufffd"),
                                                           ("dog", "кот \ufffd в шляпе \ufffd"), ("", "кот \ufffd в шляпе \ufffd")]


def test_activity_with_text_utf8_cannot_hold_keeps_being_written(tool_module, tmp_path):
    m = tool_module
    queue = str(tmp_path / "queue.json")
    m._activity(queue, "chat:1", {"kind": "chat", "what": "Думает над ответом", "said": LONE})
    m._activity(queue, "chat:2", {"kind": "chat", "what": "Пишет ответ", "said": "привет"})
    items = json.loads((tmp_path / "activity.json").read_text(encoding="utf-8"))["items"]
    assert [i["said"] for i in items] == ["кот \ufffd в шляпе \ufffd", "привет"]
    assert m._utf8_text("a\ud83d\ude00b") == "a😀b"  # a pair split into halves is joined again
