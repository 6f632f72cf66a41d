"""The 3D tool's surface: the gate, heights and names, chat state and picture tokens, the choice messages, the
pages it shows, and whole calls on a fake ComfyUI with a stand-in chat server."""
import asyncio
import base64
import html.parser
import io
import json
import types
import uuid

import numpy as np
import pytest
import trimesh
from PIL import Image

from studio3d import PIXAL_MODELS, Studio, figure_png, png_of, valves


async def _in_process(fn, *args, **kwargs):
    return fn(*args, **kwargs)  # a fake check of the test runs here, not in the worker


@pytest.fixture
def tool(load_tool):
    mod = load_tool("tools/tavro_3d.py")
    mod._set_lang("en")
    mod._WAIT_S = 0.02
    mod._POLL_S = 0.01
    return mod


def user_msg(text="", images=()):
    if not images:
        return {"role": "user", "content": text}
    return {"role": "user", "content": [{"type": "text", "text": text}] + [
        {"type": "image_url", "image_url": {"url": u}} for u in images]}


def data_url(png):
    return "data:image/png;base64," + base64.b64encode(png).decode("ascii")


class ChatServer:
    """The adapter as the 3D tool uses it: stored chats, users, files and their owners."""

    def __init__(self):
        self.chats = {}
        self.files = {}  # id -> {"name", "content_type", "data", "user_id", "meta"}
        self.links = []
        self.users = {"u1": {"id": "u1", "role": "user"}, "boss": {"id": "boss", "role": "admin"}}
        self.kept = []  # memories

    async def user(self, user_id):
        return self.users.get(user_id)

    async def chat(self, chat_id):
        return self.chats.get(chat_id)

    async def upload(self, request, user, data, name, content_type, metadata):
        fid = uuid.uuid4().hex
        self.files[fid] = {"name": name, "content_type": content_type, "data": data,
                           "user_id": (user or {}).get("id"), "meta": metadata}
        return {"id": fid, "name": name}

    async def link(self, chat_id, message_id, file_ids, user_id):
        self.links.append((chat_id, message_id, list(file_ids)))

    def file_url(self, request, file_id):
        return "/api/v1/files/%s/content" % file_id

    async def file_owner(self, file_id):
        f = self.files.get(file_id)
        return f["user_id"] if f else None

    async def data_url(self, url, user):
        for fid, f in self.files.items():
            if fid in url:
                return "data:%s;base64,%s" % (f["content_type"], base64.b64encode(f["data"]).decode("ascii"))
        return None

    async def memories(self, user_id):
        return [m for m in self.kept if m["user_id"] == user_id]

    async def add_memory(self, user_id, content, memory_type="user", path=None, meta=None):
        self.kept.append({"id": uuid.uuid4().hex, "user_id": user_id, "content": content, "path": path,
                              "meta": meta})

    async def update_memory(self, memory_id, user_id, content, memory_type="user"):
        for m in self.kept:
            if m["id"] == memory_id:
                m["content"] = content


def call_output(name, result):
    cid = uuid.uuid4().hex[:6]
    return [{"type": "function_call", "call_id": cid, "name": name},
            {"type": "function_call_output", "call_id": cid,
             "output": [{"type": "input_text", "text": "result: " + json.dumps(result)}]}]


def two_branch_chat():
    """root -> a1 (found pictures, preview A) ; then two answers to the same question: b1 (preview B, a mesh)
    and c1 (preview C); the chat currently shows c1."""
    found = {"status": "ok", "images": [{"image_id": "tavro/ref_1.png"}, {"image_id": "tavro/ref_2.png"}]}
    msgs = {
        "u0": {"role": "user", "parentId": None, "timestamp": 1},
        "a1": {"role": "assistant", "parentId": "u0", "output": call_output("find_figure_references", found)
               + call_output("figure_preview", {"status": "ok", "image_id": "tavro/img_A.png"})},
        "u1": {"role": "user", "parentId": "a1", "timestamp": 2},
        "b1": {"role": "assistant", "parentId": "u1", "output": call_output(
            "figure_preview", {"status": "ok", "image_id": "tavro/img_B.png"}) + call_output(
            "image_to_3d", {"status": "ok", "mesh_id": "tavro/mesh_B.glb"})},
        "c1": {"role": "assistant", "parentId": "u1", "output": call_output(
            "figure_preview", {"status": "ok", "image_id": "tavro/img_C.png"}) + call_output(
            "figure_preview", {"status": "error", "image_id": "tavro/ignored.png"})},
    }
    return {"history": {"messages": msgs, "currentId": "c1"}}


@pytest.mark.parametrize("text,passes", [
    ("", True),
    ("yes", True),
    ("Yes, build it", True),
    ("okay", True),
    ("okapi are cute, draw another", False),
    ("make the face rounder", False),
    ("сделай фигурку из этого", True),
    ("Давай", True),
    ("сойдет", True),
    ("ok " + "and change the colour of the cloak to a deep red with golden trim please " * 2, False),
    ("print it at 30 mm", True),
    ("go ahead", True),
    ("good, but bigger eyes", False),
])
def test_the_gate_passes_asks_for_3d_and_approvals_only(tool, text, passes):
    refused = tool._gate([user_msg("3d figure please"), user_msg(text)])
    assert (refused is None) == passes
    if not passes:
        assert refused["status"] == "not_started" and "figure_preview" in refused["next"]


@pytest.mark.parametrize("given,height", [(0, 152.0), (None, 152.0), ("", 152.0), (28.6, 28.6), ("40", 40.0),
                                          (2000, 2000.0)])
def test_print_heights(tool, given, height):
    assert tool._print_height(given) == height


@pytest.mark.parametrize("bad", [-1, 2000.5, "tall", float("nan"), float("inf"), True])
def test_bad_print_heights_are_clear_errors(tool, bad):
    with pytest.raises(ValueError, match="height_mm"):
        tool._print_height(bad)


@pytest.mark.parametrize("ref,height,base", [
    ("tavro/mesh_00012_.glb", 152, "tavro_mesh_00012__152mm"),
    ("mesh_00012_.glb", 28.6, "tavro_mesh_00012__29mm"),
    ("tavro/mesh_1.glb", 28.5, "tavro_mesh_1_28mm"),  # halves to even
    ("tavro/we ird.glb", 30, "tavro_we_ird_30mm"),
])
def test_delivered_file_names(tool, ref, height, base):
    assert tool._mesh_base(ref, height) == base


@pytest.mark.parametrize("text,refs", [
    ("References: 2 — base, face; 5 — outfit. sitting", "found:2,found:5"),
    ("References: 4 — base", "found:4"),
    ("Референсы: 3 — поза; 1 — лицо", "found:1"),
    ("Мои картинки (фигурка для 3D): 1 [img3] — основа, лицо; 2 [img4] — поза", "img3"),
    ("My pictures (figure for 3D): 2 [img7] — face; 1 [img6] — base", "img6,img7"),
    ("My pictures (figure for 3D): all as they are. Wishes: bigger", ""),
    ("Video frames (figure for 3D): 2 [tavro/vid_0a1b.png] — base; 3 [img9] - front", "tavro/vid_0a1b.png,img9"),
    ("References are nice: 1 — base", "found:1"),
    ("My picturesque idea: 1 [img1] — base", ""),
    ("please use References: 1 — base", ""),
])
def test_choice_messages_name_their_references(tool, text, refs):
    assert tool._chosen_refs([user_msg("x"), user_msg(text)]) == refs


class Tags(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.scripts, self.tags = [], []
        self._in = False

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        self._in = tag == "script"

    def handle_data(self, data):
        if self._in:
            self.scripts.append(data)

    def handle_endtag(self, tag):
        self._in = False


def parse(page):
    p = Tags()
    p.feed(page)
    return p


@pytest.mark.parametrize("check, said", [
    ({"match": 88, "verdict": "good", "retried": True, "first_match": 61, "rebuild": "rebuilt"},
     "Check: 88% · matches the picture (rebuilt, was 61%)"),
    ({"match": 41, "verdict": "issues", "retried": True, "first_match": 41, "second_match": 38, "rebuild": "kept"},
     "Check: 41% · differences found (built again: 38%, the first kept)"),
    ({"match": 41, "verdict": "issues", "first_match": 41, "retry_failed": "CUDA out of memory",
      "rebuild": "failed"}, "Check: 41% · differences found (the rebuild failed, the first kept)"),
    ({"match": 90, "verdict": "good"}, "Check: 90% · matches the picture<"),
])
def test_the_viewer_says_what_the_rebuild_did(tool, check, said):
    page = tool._viewer_html(b"glTF", {"size_mm": {"width": 1, "depth": 1, "height": 1}, "faces": 12}, check)
    assert said in page and ("rebuilt" in page) is (check.get("rebuild") == "rebuilt")


def test_the_viewer_page_escapes_every_text_and_loads_the_carried_component(tool):
    figures = {"size_mm": {"width": 40.1, "depth": 30, "height": 152}, "faces": 123456, "watertight": False,
               "volume_ml": None}
    page = tool._viewer_html(b"glTF", figures, {"match": 88, "verdict": "good", "retried": True, "first_match": 61,
                                                "rebuild": "rebuilt"},
                             extra='"><script>alert(1)</script>', tts=True)
    p = parse(page)
    assert p.tags.count("script") == 2 and "alert(1)" not in "".join(p.scripts)
    assert '<script type="module" src="/_tavro/vendor/model-viewer.min.js"' in page
    assert "https://" not in page and "http://" not in page
    assert "40.1 × 30 × 152 mm" in page and "123,456" in page and "triangles" in page
    assert "has holes, the slicer will fix them" in page and "ml of resin" not in page
    assert "Check: 88% · matches the picture (rebuilt, was 61%)" in page
    assert base64.b64encode(b"glTF").decode() in page and "Tabletop Simulator" in page
    assert "Yes, the model is fine" in page and "No, the model has flaws" in page
    tight = tool._viewer_html(b"", dict(figures, watertight=True, volume_ml=12.3), None, ask=False)
    assert "watertight ✓ · ~12.3 ml of resin (solid)" in tight and "Happy with the result?" not in tight
    tool._set_lang("ru")
    assert "Ш×Г×В" in tool._viewer_html(b"", figures)


def test_grid_and_menu_pages_escape_titles_hosts_and_their_script_data(tool):
    png = figure_png(size=(400, 400))
    found = [{"image_id": "tavro/ref_1.png", "title": '"><script>alert(1)</script>',
              "source": "https://www.example.org/page"}]
    page = tool._refs_html(found, [png])
    p = parse(page)
    assert p.tags.count("script") == 1 and "alert(1)" not in "".join(p.scripts)
    assert ">example.org<" in page and "Send choice" in page
    menu = tool._mine_html([{"n": 1, "picture_id": "img3", "png": png}], label="</script><b>\u2028x")
    script = "".join(parse(menu).scripts)
    assert "</script>" not in script and "\u2028" not in script and "\\u003c/script\\u003e" in script
    assert "Figure for 3D" in menu and "3D from views" in menu


# a few DOM calls, enough to run a grid page's script in node: pick tags on cards, press a button, read what it sends
_GRID_DOM = r"""
const script = require("fs").readFileSync(0, "utf8"), n = +process.argv[1], picks = JSON.parse(process.argv[2]);
function el() { return {q: {}, kids: [], on: {}, style: {}, value: "", classList: {toggle() {}},
  addEventListener(t, f) { this.on[t] = f; }, appendChild(c) { this.kids.push(c); },
  querySelector(s) { return this.q[s] || (this.q[s] = el()); }, getAttribute() { return ""; }}; }
const byId = {}, cards = Array.from({length: n}, el), sent = [];
global.document = {getElementById: (i) => byId[i] || (byId[i] = el()), createElement: el,
  querySelectorAll: (s) => (s === ".card" ? cards : []), documentElement: {scrollHeight: 100}};
global.window = {addEventListener() {}};
global.setTimeout = () => {};
global.parent = {postMessage(m) { if (m.type === "input:prompt:submit") sent.push(m.text); }};
eval(script);
for (const [card, tag] of picks) cards[card].q[".tags"].kids[tag].on.click();
byId.send.on.click();
console.log(JSON.stringify(sent));
"""


def grid_choice(page, cards, picks):
    import subprocess

    script = "".join(parse(page).scripts)
    out = subprocess.run(["node", "-e", _GRID_DOM, str(cards), json.dumps(picks)], input=script, text=True,
                         capture_output=True, timeout=30, check=True)
    return json.loads(out.stdout)[0]


def test_a_pick_in_an_older_grid_is_that_grids_picture(tool):
    png = figure_png(size=(200, 200))
    first = [{"image_id": "tavro/first_%d.png" % k, "title": "t", "source": "https://a.example/"} for k in (1, 2)]
    text = grid_choice(tool._refs_html(first, [png, png]), 2, [[1, 0], [0, 1]])  # card 2 base, card 1 face
    assert text == "References: 1 [tavro/first_1.png] — face; 2 [tavro/first_2.png] — base"
    after_more = {"refs": ["tavro/second_1.png", "tavro/second_2.png"]}  # "Search more" found others since
    assert tool._fill_references("", [user_msg(text)], after_more, 4) == "tavro/first_2.png,tavro/first_1.png"


@pytest.fixture
def server(tool):
    s = ChatServer()
    tool._WEBUI = s
    return s


async def test_chat_state_follows_the_current_branch_and_the_answer_being_written(tool, server):
    server.chats["c"] = two_branch_chat()
    tool._enter_call("c", {"id": "u1"})  # the tool made the chat's pictures and mesh for this caller
    tool._made_add([tool._made_value(r) for r in ("tavro/ref_1.png", "tavro/ref_2.png", "tavro/img_A.png",
                                                  "tavro/img_B.png", "tavro/img_C.png", "tavro/mesh_B.glb")])
    state = await tool._chat_state({"chat_id": "c", "message_id": "new"})
    assert state == {"refs": ["tavro/ref_1.png", "tavro/ref_2.png"], "image": "tavro/img_C.png",
                     "images": ["tavro/img_A.png", "tavro/img_C.png"]}
    server.chats["c"]["history"]["currentId"] = "b1"
    switched = await tool._chat_state({"chat_id": "c"})
    assert switched["image"] == "tavro/img_B.png" and switched["mesh"] == "tavro/mesh_B.glb"
    tool._remember({"message_id": "new"}, "figure_preview", {"status": "ok", "image_id": "tavro/img_D.png"})
    tool._remember({"message_id": "new"}, "resize_model", {"status": "ok", "mesh_id": "tavro/m.glb", "saved_to": "x.stl"})
    again = await tool._chat_state({"chat_id": "c", "message_id": "new"})
    assert again["images"][-1] == "tavro/img_D.png" and again["mesh"] == "tavro/m.glb" and again["stl_path"] == "x.stl"
    stored = server.chats.pop("c")  # not saved yet: the answer's own results alone
    assert (await tool._chat_state({"chat_id": "c", "message_id": "new"}))["image"] == "tavro/img_D.png"
    server.chats["c"] = stored
    for k in range(501):
        tool._remember({"message_id": "m%d" % k}, "figure_preview", {"status": "ok", "image_id": "i%d" % k})
    answers = [key[-1] for key in tool._TURNS]
    assert "m0" not in answers and "m500" in answers and len(answers) == 500


@pytest.mark.parametrize("who, chat, sees", [
    ("u1", "c", True),  # the one whose answer it is
    ("u2", "c", False),  # another user who sent her answer's id
    ("u1", "other", False),  # the same id in another chat
])
async def test_an_answer_being_written_is_reached_only_by_its_user_in_its_chat(tool, server, who, chat, sees):
    tool._enter_call("c", {"id": "u1"})
    tool._remember({"chat_id": "c", "message_id": "ans"}, "image_to_3d", {"status": "ok", "mesh_id": "tavro/m.glb"})
    tool._enter_call(chat, {"id": who})
    state = await tool._chat_state({"chat_id": chat, "message_id": "ans"})
    assert (state.get("mesh") == "tavro/m.glb") is sees, state


async def test_picture_tokens(tool, server, comfy, tmp_path):
    for name in ("img_A.png", "img_B.png", "img_C.png", "ref_1.png", "ref_2.png"):
        comfy.files[("tavro", name)] = name.encode()
    v = valves(comfy, history_dir=str(tmp_path))
    tool._CHAT_3D.set("c")
    state = {"refs": ["tavro/ref_1.png", "tavro/ref_2.png"], "image": "tavro/img_C.png",
             "images": ["tavro/img_A.png", "tavro/img_B.png", "tavro/img_C.png"]}
    p1, p2, p3 = (png_of(Image.new("RGB", (4, 4), c)) for c in ("red", "green", "blue"))
    messages = [user_msg("a", [data_url(p1), data_url(p2)]), user_msg("b", [data_url(p3)]), user_msg("now")]

    async def pics(spec, user=None):
        got, labels, missing = await tool._collect_refs(v, spec, messages, [], state, user or {"id": "u1"})
        return got, labels, missing

    for spec in ("preview:-2", "preview:2", "preview#2"):
        got, labels, _ = await pics(spec)
        assert got == [b"img_A.png"] and labels == ["image 1: preview 2 step(s) back (tavro/img_A.png)"]
    assert (await pics("previous"))[0] == [b"img_B.png"]
    assert (await pics("photo:-1"))[0] == [p3] and (await pics("фото 1"))[1] == ["image 1: photo 1 of the chat"]
    assert (await pics("photo:0"))[2] == ["photo:0"]
    assert (await pics("attached:1"))[0] == [p3]
    assert (await pics("found"))[0] == [b"ref_1.png", b"ref_2.png"]
    assert (await pics("found:2, preview"))[1] == ["image 1: found picture 2 (tavro/ref_2.png)",
                                                   "image 2: current preview (tavro/img_C.png)"]
    assert (await pics("tavro/ref_2.png"))[1] == ["image 1: found picture 2 (tavro/ref_2.png)"]
    # the caller's own pictures only: another chat's output and another user's file give nothing
    comfy.files[("tavro", "other_chat.png")] = b"secret"
    theirs = (await server.upload(None, {"id": "u2"}, p1, "x.png", "image/png", {}))["id"]
    mine = (await server.upload(None, {"id": "u1"}, p2, "y.png", "image/png", {}))["id"]
    got, _, missing = await pics("tavro/other_chat.png,%s,/api/v1/files/%s/content" % (theirs, theirs))
    assert got == [] and len(missing) == 3
    assert (await pics(mine))[0] == [p2]
    assert (await pics("http://10.1.2.3/api/v1/files/%s/content" % mine))[0] == [p2]  # read from the chat server
    assert (await pics("http://127.0.0.1:9/x.png"))[2] == ["http://127.0.0.1:9/x.png"]  # no fetch inside
    assert (await pics("tavro/other_chat.png", {"id": "boss", "role": "admin"}))[0] == [b"secret"]


async def test_attached_pictures_one_of_which_is_gone_name_it_and_move_none_up(tool, server, comfy, tmp_path):
    # the user's third picture is "image 3" of her words: with the second gone, no other takes its number
    v = valves(comfy, history_dir=str(tmp_path))
    tool._CHAT_3D.set("c")
    p1, p3 = (png_of(Image.new("RGB", (4, 4), c)) for c in ("red", "blue"))
    messages = [user_msg("these", [data_url(p1), "/api/v1/files/gone/content", data_url(p3)])]
    why = {}
    got, labels, missing = await tool._collect_refs(v, "attached", messages, [], {}, {"id": "u1"}, why)
    assert (got, missing) == ([], ["attached"]) and "Attached photo 2 cannot be read" in why["attached"], (labels, why)
    both = [user_msg("these", [data_url(p1), data_url(p3)])]
    assert (await tool._collect_refs(v, "attached", both, [], {}, {"id": "u1"}))[1] == [
        "image 1: attached photo 1", "image 2: attached photo 2"]


@pytest.mark.parametrize("turn, answer, last", [(1, "a1", "img1"), (2, "a2", "img2"), (2, "a2-again", "img1"),
                                                 (1, "a1-edited", None), (3, "a3", "img2")])
def test_the_last_picture_is_one_the_chat_in_view_still_shows(tool, comfy, tmp_path, turn, answer, last):
    # img2 was drawn by answer a2 to the second message: answered anew or with that message edited, it is gone
    v = valves(comfy, history_dir=str(tmp_path))
    for n, (t, a) in enumerate(((1, "a1"), (2, "a2"))):
        tool._HISTORY_TURN.set(t)
        tool._HISTORY_ANSWER.set(a)
        tool._history_add(v, "c", "tavro/p%d.png" % n, "generated")
    tool._HISTORY_TURN.set(turn)
    tool._HISTORY_ANSWER.set(answer)
    got = tool._history_last(v, "c")
    assert (got or {}).get("id") == last, got


def test_references_are_filled_in_from_choices_and_new_photos_only(tool):
    photo = [user_msg("make this", ["data:image/png;base64,AA=="])]
    assert tool._fill_references("", photo, {}, 4) == "attached:1"
    assert tool._fill_references("", photo + [user_msg("References: 4 — base")], {}, 4) == "found:4"
    later = photo + [user_msg("bigger sword")]
    assert tool._fill_references("", later, {}, 4) == "attached:1"
    assert tool._fill_references("", later, {"image": "tavro/p.png"}, 4) == ""  # the chat moved on
    assert tool._fill_references("", photo[:0] + [user_msg("no references, please")], {}, 4) == ""
    many = [user_msg("all", ["data:image/png;base64,AA=="] * 7)]
    assert tool._fill_references("", many, {}, 4) == "attached:1,attached:2,attached:3,attached:4"
    assert tool._fill_references(" img3 ", many, {}, 4) == "img3"


def test_3d_tastes(tool):
    rows = ([{"kind": "image", "model": "zimage", "for_print": True, "painted": False}] * 3
            + [{"kind": "image", "model": "refs", "for_print": True, "painted": True}]
            + [{"kind": "3d", "height_mm": h} for h in (28.0, 152.0, 40.5)])
    text = tool._tastes_3d(rows, {"zimage": "Z-Image Turbo"})
    assert text == ("Studio tastes from the last 7 results: pictures: generators Z-Image Turbo (100%); print previews "
                    "grey, unpainted; 3D models usually 40.5 mm tall. Use these as defaults unless the user asks "
                    "otherwise.")
    assert tool._tastes_3d(rows[:2], {}) == ""


def comfy_for_calls(comfy):
    comfy.models = {k: list(v) for k, v in PIXAL_MODELS.items()}
    comfy.models["diffusion_models"] = [m for m in comfy.models["diffusion_models"] if "qwen" not in m]
    return Studio(comfy)


def tool_valves(tool, comfy, data_dir, **extra):
    v = tool.Tools.Valves(comfyui_url=comfy.url, workflows_dir=valves(comfy).workflows_dir, unload_llm=False,
                    history_dir=str(data_dir / "history"), learning_dir=str(data_dir / "learning"),
                    queue_file=str(data_dir / "queue.json"), language="en", **extra)
    tool_obj = tool.Tools()
    tool_obj.valves = v
    return tool_obj


async def test_figure_preview_shows_lists_and_journals_the_picture(tool, server, comfy, data_dir, events):
    comfy_for_calls(comfy)
    t = tool_valves(tool, comfy, data_dir)
    md = {"chat_id": "c", "message_id": "m1"}
    out = await t.figure_preview(prompt="a knight", for_3d_print=True, __user__={"id": "u1", "name": "Ann"},
                                 __event_emitter__=events, __messages__=[user_msg("draw a knight figure")],
                                 __request__=object(), __metadata__=md)
    assert out["status"] == "ok" and out["picture_id"] == "img1" and out["used_references"] == 0
    assert out["image_id"].startswith("tavro/")
    assert events.statuses()[-1].endswith("Image ready") and len(events.files()) == 1
    listed = json.loads((data_dir / "history" / "c.json").read_text())["images"][0]
    assert listed["kind"] == "generated" and listed["size"] == "1024x1024" and listed["model"] == "3d-preview"
    rows = [json.loads(x) for x in (data_dir / "learning" / "u1.jsonl").read_text().splitlines()]
    assert [r["kind"] for r in rows] == ["image"] and rows[0]["for_print"] is True
    assert (await tool._chat_state(md))["image"] == out["image_id"]


async def test_figure_preview_with_references_that_resolve_to_nothing_makes_nothing(tool, server, comfy, data_dir,
                                                                                    events):
    studio = comfy_for_calls(comfy)
    t = tool_valves(tool, comfy, data_dir)
    out = await t.figure_preview(prompt="x", references="found:3", __user__={"id": "u1"}, __event_emitter__=events,
                                 __messages__=[user_msg("draw")], __request__=object(), __metadata__={"chat_id": "c"})
    assert out["status"] == "error" and "references='found:3'" in out["error"] and studio.ran == []
    assert events.statuses()[-1].startswith("⚠️ Error: No images found")


async def test_image_to_3d_delivers_three_files_with_the_final_status(tool, server, comfy, data_dir, events,
                                                                      monkeypatch):
    comfy_for_calls(comfy)
    t = tool_valves(tool, comfy, data_dir)
    monkeypatch.setattr(tool, "_mesh_check", lambda glb, front, views=None, stop=None: {"match": 93, "view": "front"})
    monkeypatch.setattr(tool, "_worker", _in_process)
    photo = figure_png()
    md = {"chat_id": "c", "message_id": "m2"}
    page, out = await t.image_to_3d(quality="fast", __user__={"id": "u1"}, __event_emitter__=events,
                                    __messages__=[user_msg("make a 3d model", [data_url(photo)])],
                                    __request__=object(), __metadata__=md)
    assert out["status"] == "ok" and out["size_mm"]["height"] == pytest.approx(152, abs=0.1)
    assert out["built_from"] == "attached image" and out["check"]["verdict"] == "good"
    assert out["print_advice"] == {} and out["saved_to"] is None and out["opened_in_slicer"] is None
    assert page.headers["Content-Disposition"] == "inline"
    files = events.files()
    assert len(files) == 1 and [f["name"].rsplit("_", 1)[-1] for f in files[0]] == ["152mm.stl", "152mm.glb", "tts.obj"]
    assert events.items[-1]["data"] == {"description": "✅ Model ready", "done": True}
    assert events.items.index(next(e for e in events.items if e["type"] == "files")) == len(events.items) - 2
    stl = next(f for f in server.files.values() if f["name"].endswith(".stl"))
    mesh = trimesh.load(io.BytesIO(stl["data"]), file_type="stl")
    assert abs(mesh.bounds[0][2]) < 1e-6 and stl["content_type"] == "model/stl"
    assert all(link[:2] == ("c", "m2") for link in server.links)
    assert (await tool._chat_state(md))["mesh"] == out["mesh_id"]


@pytest.mark.parametrize("holes", [0, 12])
async def test_a_generated_figure_with_limbs_is_delivered_whole(tool, server, comfy, data_dir, events, monkeypatch,
                                                                holes):
    # the decoder's figure, closed or with a few holes: the delivered STL is the figure at the asked height,
    # never a fragment of it blown up
    from figures3d import decoder_figure, with_holes

    figure = decoder_figure(60)
    studio = comfy_for_calls(comfy)
    given = with_holes(figure, holes, 0.015) if holes else figure
    studio.mesh = lambda kind, graph: given.export(file_type="glb")
    t = tool_valves(tool, comfy, data_dir)
    monkeypatch.setattr(tool, "_mesh_check", lambda glb, front, views=None, stop=None: {"match": 93, "view": "front"})
    monkeypatch.setattr(tool, "_worker", _in_process)
    _, out = await t.image_to_3d(quality="fast", __user__={"id": "u1"}, __event_emitter__=events,
                                 __messages__=[user_msg("make a 3d model", [data_url(figure_png())])],
                                 __request__=object(), __metadata__={"chat_id": "c", "message_id": "m2"})
    stl = next(f for f in server.files.values() if f["name"].endswith(".stl"))
    held = trimesh.load(io.BytesIO(stl["data"]), file_type="stl")
    scale = 152 / figure.extents[1]
    assert held.extents == pytest.approx(np.array([figure.extents[0], figure.extents[2], 152 / scale]) * scale,
                                         rel=0.02)
    assert held.volume == pytest.approx(figure.volume * scale ** 3, rel=0.03)
    assert out["watertight"] is True and out["removed_fragments"] == 0 and "repair" not in out


async def test_a_3d_call_without_a_3d_wish_or_with_a_bad_height_builds_nothing(tool, server, comfy, data_dir, events):
    studio = comfy_for_calls(comfy)
    t = tool_valves(tool, comfy, data_dir)
    refused = await t.image_to_3d(__messages__=[user_msg("make the face rounder")], __event_emitter__=events)
    assert refused["status"] == "not_started"
    bad = await t.image_to_3d(height_mm=-5, __messages__=[user_msg("3d please", [data_url(figure_png())])],
                              __event_emitter__=events, __user__={"id": "u1"})
    assert bad["status"] == "error" and "height_mm" in bad["error"] and studio.ran == []


async def test_multiview_needs_its_front_and_names_a_missing_side(tool, server, comfy, data_dir, events):
    comfy_for_calls(comfy)
    t = tool_valves(tool, comfy, data_dir)
    msgs = [user_msg("3d from these", [data_url(figure_png())])]
    out = await t.multiview_to_3d(front="attached:1", left="attached:5", __messages__=msgs, __event_emitter__=events,
                                  __user__={"id": "u1"})
    assert out["status"] == "error" and "left view ('attached:5')" in out["error"]
    out = await t.multiview_to_3d(front="", back="attached:1", __messages__=msgs, __event_emitter__=events,
                                  __user__={"id": "u1"})
    assert out == {"status": "error", "error": "The front view is required."}


async def test_my_pictures_menu_lists_new_photos_once(tool, server, comfy, data_dir, events):
    t = tool_valves(tool, comfy, data_dir)
    a, b = figure_png(), figure_png(width=300)
    msgs = [user_msg("what can you do with these", [data_url(a), data_url(b)])]
    page, out = await t.my_pictures_menu(__messages__=msgs, __event_emitter__=events, __metadata__={"chat_id": "c"})
    assert out["pictures"] == [{"n": 1, "picture_id": "img1"}, {"n": 2, "picture_id": "img2"}]
    uploads = len(comfy.uploads)
    _, again = await t.my_pictures_menu(__messages__=msgs, __event_emitter__=events, __metadata__={"chat_id": "c"})
    assert again["pictures"] == out["pictures"] and len(comfy.uploads) == uploads
    assert all(u["filename"].startswith("my_") and u["subfolder"] == "tavro" for u in comfy.uploads)
    empty = await t.my_pictures_menu(__messages__=[user_msg("hi")], __event_emitter__=events)
    assert empty["status"] == "error"


HEIC = b"\x00\x00\x00\x18ftypheic\x00\x00\x00\x00mif1heic" + bytes(64)  # a phone's HEIC: Pillow cannot read it


@pytest.mark.parametrize("unreadable", ["heic", "past the pixel limit"])
async def test_an_unreadable_picture_is_left_out_of_the_menu(tool, server, comfy, data_dir, events, monkeypatch,
                                                             unreadable):
    t = tool_valves(tool, comfy, data_dir)
    bad = HEIC
    if unreadable != "heic":
        # a photo of many megapixels, as Pillow's decoding limit sees it: the limit is lowered, not the photo grown
        bad = png_of(Image.new("RGB", (3000, 3000), "red"))
        monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 2_000_000)
    msgs = [user_msg("these", [data_url(bad), data_url(figure_png())])]
    page, out = await t.my_pictures_menu(__messages__=msgs, __event_emitter__=events, __metadata__={"chat_id": "c"})
    assert out["status"] == "ok" and out["pictures"] == [{"n": 1, "picture_id": "img1"}]
    # the cause is named, and the ask fits both: another format, or a smaller copy of a very large photo
    assert out["skipped"] == 1 and "JPEG or PNG, as a smaller copy" in out["skipped_note"]
    assert ("too large to decode" in out["skipped_note"]) == (unreadable != "heic"), out["skipped_note"]
    assert events.statuses()[-1] == "⚠️ Your pictures: 1, 1 could not be read"
    only = await t.my_pictures_menu(__messages__=[user_msg("this", [data_url(bad)])], __event_emitter__=events,
                                    __metadata__={"chat_id": "c"})
    assert only["status"] == "error" and only["error"].startswith("None of the attached pictures could be read (")


async def test_found_pictures_skip_small_ones_and_are_remembered(tool, server, comfy, data_dir, events, monkeypatch):
    t = tool_valves(tool, comfy, data_dir)
    big, small = png_of(Image.new("RGB", (400, 400), "red")), png_of(Image.new("RGB", (250, 400), "red"))
    served = {"https://pics.example/big.png": big, "https://pics.example/small.png": small}

    async def fetch(url, limit, want="image"):
        return served[url]

    monkeypatch.setattr(tool, "_http_get", fetch)
    monkeypatch.setattr(tool, "_IMAGE_SEARCH", lambda q, n: [
        {"image": "https://pics.example/small.png", "title": "s", "url": "https://a.example/s"},
        {"image": "https://pics.example/big.png", "title": "Knight", "url": "https://www.b.example/k"}])
    md = {"chat_id": "c", "message_id": "m3"}
    page, out = await t.find_figure_references(query="knight miniature", count=10, __event_emitter__=events,
                                               __metadata__=md)
    assert [i["title"] for i in out["images"]] == ["Knight"] and out["images"][0]["image_id"].startswith("tavro/ref_")
    assert (await tool._chat_state(md))["refs"] == [out["images"][0]["image_id"]]
    monkeypatch.setattr(tool, "_IMAGE_SEARCH", lambda q, n: [])
    assert (await t.find_figure_references(query="x", count=0, __event_emitter__=events))["status"] == "empty"


async def test_comfyui_refusing_the_found_pictures_is_a_failed_search(tool, server, comfy, data_dir, events,
                                                                      monkeypatch):
    t = tool_valves(tool, comfy, data_dir)
    big = png_of(Image.new("RGB", (400, 400), "red"))

    async def fetch(url, limit, want="image"):
        return big

    monkeypatch.setattr(tool, "_http_get", fetch)
    monkeypatch.setattr(tool, "_IMAGE_SEARCH", lambda q, n: [
        {"image": "https://pics.example/big.png", "title": "Knight", "url": "https://www.b.example/k"}])
    comfy.status_for["/upload/image"] = 500
    md = {"chat_id": "c", "message_id": "m3"}
    out = await t.find_figure_references(query="knight miniature", count=4, __event_emitter__=events,
                                         __metadata__=md)
    assert out["status"] == "error" and out["error"] and "note" not in out
    assert events.statuses()[-1].startswith("⚠️ Image search failed: ")


def test_one_picture_conversion_keeps_alpha_for_pictures_and_lays_figures_on_white(tool):
    clear = png_of(Image.new("RGBA", (10, 10), (0, 0, 0, 0)))
    assert Image.open(io.BytesIO(tool._to_png(clear))).mode == "RGBA"
    flat = Image.open(io.BytesIO(tool._flat_png(clear)))
    assert flat.mode == "RGB" and flat.getpixel((1, 1)) == (255, 255, 255)


@pytest.mark.parametrize("setup,message", [
    (dict(reject=(400, {"error": {"message": "Prompt outputs failed validation"}, "node_errors": {}})),
     'ComfyUI rejected the job (mesh): {"error": {"message": "Prompt outputs failed validation"}, "node_errors": {}}'),
    (dict(reject=(400, {"error": "x" * 900})), None),
    (dict(error="CUDA out of memory: tried to allocate 2 GiB"), "CUDA out of memory: tried to allocate 2 GiB"),
])
async def test_the_3d_runner_reports_comfyui_as_it_answers(tool, comfy, data_dir, setup, message):
    for k, val in setup.items():
        setattr(comfy, k, val)
    g = tool._Graph()
    g.add("SaveImage", {"images": ["1", 0]})
    v = valves(comfy, queue_file=str(data_dir / "queue.json"))
    with pytest.raises(RuntimeError) as err:
        await tool._comfy_run(v, g, tool._Emitter(None), "mesh")
    text = str(err.value)
    if message is None:
        assert len(text) == len("ComfyUI rejected the job (mesh): ") + 500
    else:
        assert text == message


async def test_a_preview_that_repeats_its_reference_is_neither_shown_listed_nor_journaled(tool, server, comfy,
                                                                                          data_dir, events):
    comfy_for_calls(comfy)  # FLUX.2 klein draws, and it answers with the very picture it was given
    t = tool_valves(tool, comfy, data_dir)
    out = await t.figure_preview(prompt="x", changes="raise the sword", __user__={"id": "u1"}, __event_emitter__=events,
                                 __messages__=[user_msg("like this", [data_url(figure_png())])], __request__=object(),
                                 __metadata__={"chat_id": "c", "message_id": "m"})
    assert out["status"] == "unchanged" and "reference image 1" in out["error"]
    assert events.files() == [] and not (data_dir / "history" / "c.json").exists()
    assert not (data_dir / "learning").exists() and tool._TURNS == {}


async def test_text_to_3d_draws_at_1024_and_auto_sides_without_qwen_build_from_given_views(tool, server, comfy,
                                                                                         data_dir, events,
                                                                                         monkeypatch):
    studio = comfy_for_calls(comfy)
    monkeypatch.setattr(tool, "_mesh_check", lambda glb, front, views=None, stop=None: {"match": 90, "view": "front"})
    monkeypatch.setattr(tool, "_worker", _in_process)
    t = tool_valves(tool, comfy, data_dir)
    page, out = await t.text_to_3d(prompt="a knight", quality="fast", __user__={"id": "u1"}, __event_emitter__=events,
                                   __messages__=[user_msg("3d knight now")], __request__=object(),
                                   __metadata__={"chat_id": "c", "message_id": "m"})
    assert out["status"] == "ok" and out["image_id"] == out["built_from"]
    latent = next(n for n in studio.graphs("zimage")[0].values() if n["class_type"] == "EmptySD3LatentImage")
    assert (latent["inputs"]["width"], latent["inputs"]["height"]) == (1024, 1024)
    assert not (data_dir / "history" / "c.json").exists()
    studio.ran.clear()
    msgs = [user_msg("3d from these", [data_url(figure_png()), data_url(figure_png(width=300))])]
    page, out = await t.multiview_to_3d(front="attached:1", left="auto", back="attached:2", quality="fast",
                                        __messages__=msgs, __event_emitter__=events, __user__={"id": "u1"},
                                        __request__=object(), __metadata__={"chat_id": "c", "message_id": "m"})
    assert out["status"] == "ok" and out["views"] == ["front: attached photo 1", "back: attached photo 2"]
    assert studio.kinds() == ["mask", "mask", "hunyuan_mv"] and out["built_from"] == "multi-view"


@pytest.mark.parametrize("asked", ["frame id", "", "tavro/vid_0001.png"])
async def test_a_video_frame_is_first_redrawn_as_a_preview(tool, server, comfy, data_dir, events, asked):
    studio = comfy_for_calls(comfy)
    t = tool_valves(tool, comfy, data_dir)
    comfy.files[("tavro", "vid_0001.png")] = figure_png(width=400)  # unlike the drawing
    frame = tool._History.of(str(data_dir / "history"), "c").add("tavro/vid_0001.png", "frame", journal=False)
    out = await t.image_to_3d(image_id=frame if asked == "frame id" else asked, __user__={"id": "u1"}, __event_emitter__=events,
                              __messages__=[user_msg("yes")], __request__=object(),
                              __metadata__={"chat_id": "c", "message_id": "m"})
    assert out["status"] == "preview" and out["picture_id"] == "img2" and "no 3d model" in out["next"].lower()
    assert "hunyuan" not in studio.kinds() and "pixal" not in studio.kinds()
    listed = json.loads((data_dir / "history" / "c.json").read_text())["images"][1]
    assert (listed["kind"], listed["size"]) == ("generated", "1024x1024")
    assert events.statuses()[-1].endswith("Preview ready: the 3D after you agree")


async def test_a_frame_preview_that_only_repeats_the_frame_is_neither_shown_nor_offered(tool, server, comfy, data_dir,
                                                                                      events):
    studio = comfy_for_calls(comfy)  # FLUX.2 klein draws, and it answers with the very frame it was given
    t = tool_valves(tool, comfy, data_dir)
    comfy.files[("tavro", "vid_0001.png")] = figure_png()
    frame = tool._History.of(str(data_dir / "history"), "c").add("tavro/vid_0001.png", "frame", journal=False)
    md = {"chat_id": "c", "message_id": "m"}
    out = await t.image_to_3d(image_id=frame, __user__={"id": "u1"}, __event_emitter__=events,
                              __messages__=[user_msg("yes")], __request__=object(), __metadata__=md)
    assert out["status"] == "unchanged" and "NOT redrawn" in out["error"]
    assert 'image_id="%s" and preview_first=false' % frame in out["error"]
    assert events.files() == [] and studio.kinds() == ["flux"]
    assert [e["id"] for e in json.loads((data_dir / "history" / "c.json").read_text())["images"]] == [frame]
    assert "image" not in await tool._chat_state(md)
    assert not events.statuses()[-1].endswith("Preview ready: the 3D after you agree")


async def test_tastes_are_kept_in_the_3d_tools_own_memory(tool, server, tmp_path):
    ctx = {"uid": "u1", "who": "Ann", "text": "", "dir": str(tmp_path), "names": {}}
    tool._LEARN.set(ctx)
    for h in (30.0, 152.0, 60.0):
        tool._journal_row("3d", {"height_mm": h})
    while tool._TASKS:  # the refresh the journal started
        await asyncio.gather(*list(tool._TASKS))
    assert [(m["path"], m["meta"], m["content"]) for m in server.kept] == [
        ("tavro/tastes", {"created_by": "tavro_3d"},
         "Studio tastes from the last 3 results: 3D models usually 60 mm tall. Use these as defaults unless the user "
         "asks otherwise.")]


@pytest.mark.parametrize("word,builds", [("ultra", 1), ("high", 3)])
async def test_an_unknown_quality_word_builds_as_asked_not_as_high(tool, server, comfy, data_dir, events, monkeypatch,
                                                                   word, builds):
    studio = comfy_for_calls(comfy)
    monkeypatch.setattr(tool, "_mesh_check", lambda glb, front, views=None, stop=None: {"match": 93, "view": "front"})
    monkeypatch.setattr(tool, "_worker", _in_process)
    kinds = []
    slot = tool._QUEUE.slot

    def watched(who, what, emit, kind="image", *a, **k):
        kinds.append(kind)
        return slot(who, what, emit, kind, *a, **k)

    monkeypatch.setattr(tool._QUEUE, "slot", watched)
    t = tool_valves(tool, comfy, data_dir)
    page, out = await t.image_to_3d(quality=word, views="single", __user__={"id": "u1"}, __event_emitter__=events,
                                    __messages__=[user_msg("make a 3d model", [data_url(figure_png())])],
                                    __request__=object(), __metadata__={"chat_id": "c", "message_id": "m"})
    assert out["status"] == "ok" and kinds == ["3d:" + word]
    assert studio.kinds().count("pixal") == builds
    assert any("Building the 3D model (Pixal3D, %s, 1536³ grid" % word in s for s in events.statuses())


async def test_a_preview_lists_and_journals_the_size_asked_for_not_the_snapped_one(tool, server, comfy, data_dir,
                                                                                   events):
    studio = comfy_for_calls(comfy)
    t = tool_valves(tool, comfy, data_dir)
    out = await t.figure_preview(prompt="a knight", width=1000, height=700, __user__={"id": "u1"},
                                 __event_emitter__=events, __messages__=[user_msg("draw a knight figure")],
                                 __request__=object(), __metadata__={"chat_id": "c", "message_id": "m1"})
    assert out["status"] == "ok"
    latent = next(n for n in studio.graphs("zimage")[0].values() if n["class_type"] == "EmptySD3LatentImage")
    assert (latent["inputs"]["width"], latent["inputs"]["height"]) == (960, 640)
    listed = json.loads((data_dir / "history" / "c.json").read_text())["images"][0]
    row = json.loads((data_dir / "learning" / "u1.jsonl").read_text().splitlines()[0])
    assert listed["size"] == row["size"] == "1000x700"


@pytest.mark.parametrize("path,unsaved_id,stored", [
    # the 3D tool answers no id that is not on disk and keeps the prompt's first 200 characters as they are
    ("tools/tavro_3d.py", "", "a  knight " * 20),
    # the images tool keeps the unsaved entry in memory under its id and collapses and shortens the prompt
    ("tools/tavro_images.py", "img1", ("a knight " * 23)[:199] + "…"),
])
def test_a_failed_list_write_and_the_stored_prompt_per_tool(load_tool, tmp_path, monkeypatch, path, unsaved_id,
                                                            stored):
    m = load_tool(path)
    h = m._History.of(str(tmp_path), "c")
    monkeypatch.setattr(m, "_write_atomic", lambda p, text: False)
    assert h.add("tavro/a.png", "generated", journal=False) == unsaved_id
    assert not (tmp_path / "c.json").exists()
    monkeypatch.undo()
    made = h.add("tavro/b.png", "generated", prompt="a  knight " * 30, journal=False)
    assert made == ("img2" if unsaved_id else "img1")
    entry = json.loads((tmp_path / "c.json").read_text())["images"][-1]
    assert entry["id"] == made and entry["prompt"] == stored


@pytest.mark.parametrize("request_obj,shown", [(object(), True), (None, False)])
async def test_previews_say_they_were_shown_only_when_they_could_be(tool, server, comfy, data_dir, events,
                                                                    request_obj, shown):
    comfy_for_calls(comfy)
    t = tool_valves(tool, comfy, data_dir)
    md = {"chat_id": "c", "message_id": "m1"}
    out = await t.figure_preview(prompt="a knight", __user__={"id": "u1"}, __event_emitter__=events,
                                 __messages__=[user_msg("draw a knight figure")], __request__=request_obj,
                                 __metadata__=md)
    comfy.files[("tavro", "vid_0001.png")] = figure_png(width=400)  # unlike the drawing
    frame = tool._History.of(str(data_dir / "history"), "c").add("tavro/vid_0001.png", "frame", journal=False)
    redrawn = await t.image_to_3d(image_id=frame, __user__={"id": "u1"}, __event_emitter__=events,
                                  __messages__=[user_msg("yes")], __request__=request_obj, __metadata__=md)
    assert (out["status"], redrawn["status"]) == ("ok", "preview")
    assert out["shown_to_user"] is shown and redrawn["shown_to_user"] is shown
    assert len(events.files()) == (2 if shown else 0)


@pytest.mark.parametrize("road", ["preview", "frame"])
async def test_a_preview_the_chat_server_refused_to_show_is_neither_listed_nor_current(tool, server, comfy, data_dir,
                                                                                       events, road):
    comfy_for_calls(comfy)
    t = tool_valves(tool, comfy, data_dir)
    md = {"chat_id": "c", "message_id": "m1"}
    listed = tool._History.of(str(data_dir / "history"), "c")
    frame = listed.add("tavro/vid_0001.png", "frame", journal=False) if road == "frame" else None
    comfy.files[("tavro", "vid_0001.png")] = figure_png(width=400)

    async def refused(*a, **kw):
        raise RuntimeError("upload refused")

    server.upload = refused
    kw = dict(__user__={"id": "u1"}, __event_emitter__=events, __request__=object(), __metadata__=md)
    if road == "preview":
        out = await t.figure_preview(prompt="a knight", __messages__=[user_msg("draw a knight figure")], **kw)
    else:
        out = await t.image_to_3d(image_id=frame, __messages__=[user_msg("yes")], **kw)
    assert out["status"] == "error"
    path = data_dir / "history" / "c.json"
    kept = json.loads(path.read_text())["images"] if path.exists() else []
    assert [e["kind"] for e in kept] == (["frame"] if frame else [])  # the refused drawing is not listed
    state = await tool._chat_state(md)
    assert "image" not in state and "images" not in state, state


async def test_menu_ids_without_a_picture_list_resolve_for_the_caller(tool, server, comfy, data_dir, events):
    t = tool_valves(tool, comfy, data_dir)
    t.valves.history_dir = ""
    md = {"chat_id": "c", "message_id": "m1"}
    _, out = await t.my_pictures_menu(__messages__=[user_msg("these", [data_url(figure_png())])],
                                      __event_emitter__=events, __metadata__=md, __user__={"id": "u1"})
    pid = out["pictures"][0]["picture_id"]
    assert pid.startswith("tavro/my_")
    user = {"id": "u1", "role": "user"}
    assert await tool._comfy_token(t.valves, pid, await tool._chat_state(md), user)  # the same answer
    server.chats["c"] = {"history": {"currentId": "a1", "messages": {
        "u0": {"role": "user", "parentId": None, "timestamp": 1},
        "a1": {"role": "assistant", "parentId": "u0", "output": call_output("my_pictures_menu", out)}}}}
    later = await tool._chat_state({"chat_id": "c", "message_id": "m2"})
    assert await tool._comfy_token(t.valves, pid, later, user)  # the user's choice, one turn later
    with pytest.raises(PermissionError):
        await tool._comfy_token(t.valves, "tavro/my_someone_else.png", later, user)


async def test_drawn_sides_of_a_multiview_call_are_checked_against_the_given_views(tool, server, comfy, data_dir,
                                                                                  events, monkeypatch):
    comfy.models = {k: list(v) for k, v in PIXAL_MODELS.items()}  # Qwen-Image 2.1 is there: sides get drawn
    studio = Studio(comfy)
    monkeypatch.setattr(tool, "_mesh_check", lambda glb, front, views=None, stop=None: {"match": 90, "view": "front"})
    monkeypatch.setattr(tool, "_worker", _in_process)
    seen = []

    def view_problem(side, png, views, model):
        seen.append((side, sorted(views)))
        return None

    monkeypatch.setattr(tool, "_view_problem", view_problem)
    t = tool_valves(tool, comfy, data_dir)
    msgs = [user_msg("3d from these", [data_url(figure_png()), data_url(figure_png(width=300))])]
    page, out = await t.multiview_to_3d(front="attached:1", left="auto", back="attached:2", quality="fast",
                                        __messages__=msgs, __event_emitter__=events, __user__={"id": "u1"},
                                        __request__=object(), __metadata__={"chat_id": "c", "message_id": "m"})
    assert out["status"] == "ok" and out["views"][-1] == "left: drawn"
    assert seen == [("left", ["back", "front"])]
    # the front goes in once, as the source picture; the given back is the one extra reference
    prompt = next(n["inputs"] for g in studio.graphs("qwen") for n in g.values()
                  if n["class_type"] == "TextEncodeQwenImage21")
    assert sorted(k for k in prompt if k.startswith("images.")) == ["images.image_1", "images.image_2"]
    assert "<image2> is its back" in prompt["prompt"] and "front view" not in prompt["prompt"]


def _road_call(t, tool, comfy, data_dir, road):
    """One whole call of a road: (bound call, messages)."""
    photo = [user_msg("make a 3d model of this", [data_url(figure_png())])]
    plain = [user_msg("make a 3d knight figure")]
    if road in ("video frame", "frame preview"):
        comfy.files[("tavro", "vid_0001.png")] = figure_png(width=260)
        frame = tool._History.of(str(data_dir / "history"), "c").add("tavro/vid_0001.png", "frame", journal=False)
        return lambda kw: t.image_to_3d(image_id=frame, quality="fast", preview_first=road == "frame preview",
                                        **kw), [user_msg("yes")]
    return {
        "preview": (lambda kw: t.figure_preview(prompt="a knight", **kw), plain),
        "preview refs": (lambda kw: t.figure_preview(prompt="a knight", references="attached:1", **kw), photo),
        "image": (lambda kw: t.image_to_3d(quality="fast", **kw), photo),
        "image four views": (lambda kw: t.image_to_3d(quality="normal", **kw), photo),
        "multiview": (lambda kw: t.multiview_to_3d(front="attached:1", quality="fast", **kw), photo),
        "text": (lambda kw: t.text_to_3d(prompt="a knight", quality="fast", **kw), plain),
        "text refs": (lambda kw: t.text_to_3d(prompt="a knight", references="attached:1", quality="fast", **kw),
                      photo),
    }[road]


# road, Qwen-Image 2.1 installed, heavy, ComfyUI frees between stages (not the release)
ROADS_HEAVY = [
    ("preview", True, False, 0),
    ("preview refs", True, True, 0),
    ("preview refs", False, False, 0),  # FLUX.2 klein draws from references lightly
    ("image", True, False, 0),
    ("image four views", True, True, 1),  # after the sides are drawn
    ("video frame", False, True, 1),  # after the redrawn frame
    ("frame preview", True, True, 0),
    ("frame preview", False, False, 0),
    ("multiview", False, True, 0),
    ("text", True, False, 0),
    ("text refs", True, True, 0),
    ("text refs", False, False, 0),
]


@pytest.mark.parametrize("release", [True, False])
@pytest.mark.parametrize("road,qwen,heavy,stage_frees", ROADS_HEAVY)
async def test_roads_unload_the_language_model_for_heavy_jobs_and_give_memory_back(
        tool, server, comfy, ollama, data_dir, events, monkeypatch, road, qwen, heavy, stage_frees, release):
    comfy.models = {k: list(v) for k, v in PIXAL_MODELS.items()}
    if not qwen:
        comfy.models["diffusion_models"] = [m for m in comfy.models["diffusion_models"] if "qwen" not in m]
    Studio(comfy, draw=lambda kind, graph: figure_png(width=400))
    monkeypatch.setattr(tool, "_mesh_check", lambda glb, front, views=None, stop=None: {"match": 90, "view": "front"})
    monkeypatch.setattr(tool, "_worker", _in_process)
    monkeypatch.setattr(tool, "_view_problem", lambda side, png, views, model: None)
    ollama.loaded = ["qwen3:8b"]
    t = tool_valves(tool, comfy, data_dir, ollama_url=ollama.url, release_vram_for_llm=release)
    call, msgs = _road_call(t, tool, comfy, data_dir, road)
    got = await call(dict(__messages__=msgs, __event_emitter__=events, __user__={"id": "u1"},
                          __request__=object(), __metadata__={"chat_id": "c", "message_id": "m"}))
    out = got[1] if isinstance(got, tuple) else got
    assert out["status"] in ("ok", "preview"), out
    unloads = [b for b in ollama.calls("POST", "/api/generate") if b.get("keep_alive") == 0]
    assert unloads == ([{"model": "qwen3:8b", "keep_alive": 0}] if heavy else [])
    assert len(ollama.calls("GET", "/api/ps")) == (1 if heavy else 0)
    assert len(comfy.calls("POST", "/free")) == stage_frees + (1 if heavy and release else 0)
    unloading = "Freeing VRAM for the generation: unloading the language model…"
    assert sum(s.endswith(unloading) for s in events.statuses()) == (1 if heavy else 0)


@pytest.mark.parametrize("unload_llm,loaded,fail,ps_down,unloads,frees", [
    (True, ["qwen3:8b"], False, False, 1, 1),  # the valve unloads for a light job too, and memory is given back
    (True, [], False, False, 0, 0),  # nothing was loaded: nothing to give back
    (True, ["qwen3:8b"], True, False, 1, 0),  # a failed job releases nothing
    (True, ["qwen3:8b"], False, True, 0, 0),  # Ollama not answering counts as nothing loaded
    (False, ["qwen3:8b"], False, False, 0, 0),
])
async def test_the_unload_valve_and_a_failure_decide_the_release(tool, server, comfy, ollama, data_dir, events,
                                                                 unload_llm, loaded, fail, ps_down, unloads, frees):
    comfy.models = {k: list(v) for k, v in PIXAL_MODELS.items()}

    def draw(kind, graph):
        if fail:
            raise RuntimeError("CUDA out of memory")
        return figure_png(width=400)

    Studio(comfy, draw=draw)
    ollama.loaded = list(loaded)
    if ps_down:
        ollama.status_for["/api/ps"] = 500
    t = tool_valves(tool, comfy, data_dir, ollama_url=ollama.url)
    t.valves.unload_llm = unload_llm
    out = await t.figure_preview(prompt="a knight", __messages__=[user_msg("draw a knight")], __event_emitter__=events,
                                 __user__={"id": "u1"}, __request__=object(), __metadata__={"chat_id": "c"})
    assert out["status"] == ("error" if fail else "ok")
    unloaded = [b["model"] for b in ollama.calls("POST", "/api/generate") if b.get("keep_alive") == 0]
    assert unloaded == ["qwen3:8b"] * unloads
    assert len(comfy.calls("POST", "/free")) == frees


class _Stop(Exception):
    pass


@pytest.mark.parametrize("word,on", [("false", False), ("0", False), ("no", False), ("true", True), ("yes", True)])
async def test_yes_no_arguments_sent_as_words_read_as_their_value(tool, server, comfy, data_dir, events, monkeypatch,
                                                                 word, on):
    drawn = []

    async def make_image(v, emit, prompt, width, height, references=(), change_pose=False, *rest):
        drawn.append((prompt, change_pose))
        raise _Stop("recorded")

    monkeypatch.setattr(tool, "_make_image", make_image)
    t = tool_valves(tool, comfy, data_dir)
    kw = dict(__user__={"id": "u1"}, __event_emitter__=events, __request__=object(),
              __metadata__={"chat_id": "c", "message_id": "m"})
    await t.figure_preview(prompt="a knight", for_3d_print=word, painted=word, change_pose=word,
                           __messages__=[user_msg("draw a knight figure")], **kw)
    await t.text_to_3d(prompt="a knight", painted=word, change_pose=word, __messages__=[user_msg("3d knight now")],
                       **kw)
    (preview, preview_pose), (text, text_pose) = drawn
    assert preview.startswith(tool.PROPORTIONS_NOTE) is on and preview_pose is on
    assert preview.endswith(tool.PAINTED_SUFFIX) is on
    assert text.endswith(tool.PAINTED_SUFFIX if on else tool.GREY_SUFFIX) and text_pose is on


@pytest.mark.parametrize("call, kw, name", [
    ("figure_preview", {"prompt": "a knight", "painted": "perhaps"}, "painted"),
    ("text_to_3d", {"prompt": "a knight", "change_pose": "perhaps"}, "change_pose"),
    ("image_to_3d", {"image_id": "img1", "preview_first": "perhaps"}, "preview_first"),
])
async def test_a_yes_no_argument_that_is_neither_fails_the_call_naming_it(tool, server, comfy, data_dir, events,
                                                                          monkeypatch, call, kw, name):
    async def make_image(*a, **k):
        raise _Stop("drawn")

    monkeypatch.setattr(tool, "_make_image", make_image)
    t = tool_valves(tool, comfy, data_dir)
    out = await getattr(t, call)(__user__={"id": "u1"}, __event_emitter__=events, __request__=object(),
                                 __metadata__={"chat_id": "c", "message_id": "m"},
                                 __messages__=[user_msg("3d knight now")], **kw)
    assert out == {"status": "error", "error": name + ' must be true or false (yes or no), not "perhaps"'}
    assert comfy.graphs == []


@pytest.mark.parametrize("word,preview", [("false", False), ("0", False), ("no", False), ("true", True), ("1", True)])
async def test_preview_first_sent_as_a_word_decides_the_road_of_a_video_frame(tool, server, comfy, data_dir, events,
                                                                             monkeypatch, word, preview):
    roads = []

    async def frame_preview(c, source, *rest):
        roads.append("preview")
        return {"status": "preview"}

    async def frame_drawing(c, source, *rest):
        roads.append("3d")
        raise _Stop("recorded")

    monkeypatch.setattr(tool, "_road_frame_preview", frame_preview)
    monkeypatch.setattr(tool, "_frame_drawing", frame_drawing)
    comfy_for_calls(comfy)
    comfy.files[("tavro", "vid_0001.png")] = figure_png(width=260)
    frame = tool._History.of(str(data_dir / "history"), "c").add("tavro/vid_0001.png", "frame", journal=False)
    t = tool_valves(tool, comfy, data_dir)
    out = await t.image_to_3d(image_id=frame, quality="fast", preview_first=word, __user__={"id": "u1"},
                              __event_emitter__=events, __messages__=[user_msg("yes")], __request__=object(),
                              __metadata__={"chat_id": "c", "message_id": "m"})
    assert roads == ["preview" if preview else "3d"]
    assert out["status"] == "preview" if preview else out["error"] == "recorded"


async def test_calls_without_a_chat_keep_one_picture_list_per_user_shared_with_the_images_tool(
        tool, load_tool, server, comfy, data_dir, events):
    comfy_for_calls(comfy)
    t = tool_valves(tool, comfy, data_dir)
    made = {}
    for uid in ("u1", "u2"):
        out = await t.figure_preview(prompt="a knight", __user__={"id": uid}, __event_emitter__=events,
                                     __messages__=[user_msg("draw a knight figure")], __request__=object(),
                                     __metadata__={})
        assert out["status"] == "ok" and out["picture_id"] == "img1"
        made[uid] = out["image_id"]
    assert made["u1"] != made["u2"]
    assert sorted(p.name for p in (data_dir / "history").iterdir() if p.suffix == ".json") == [
        "no-chat-u1.json", "no-chat-u2.json"]
    images = load_tool("tools/tavro_images.py")
    for uid, ref in made.items():
        assert images._History.of(str(data_dir / "history"), "", {"id": uid}).get("img1")["ref"] == ref
        tool._enter_call("", {"id": uid})
        assert tool._history_ref(t.valves, "", "img1") == ref


async def test_a_lone_surrogate_in_a_web_title_does_not_break_the_found_pictures_grid(tool, load_tool, server, comfy,
                                                                                     data_dir, events, monkeypatch):
    t = tool_valves(tool, comfy, data_dir)
    big = png_of(Image.new("RGB", (400, 400), "red"))

    async def fetch(url, limit, want="image"):
        return big

    monkeypatch.setattr(tool, "_http_get", fetch)
    monkeypatch.setattr(tool, "_IMAGE_SEARCH", lambda q, n: [
        {"image": "https://pics.example/big.png", "title": "Knight \ud83d of", "url": "https://b.example/k"}])
    page, out = await t.find_figure_references(query="knight miniature", __event_emitter__=events,
                                               __metadata__={"chat_id": "c", "message_id": "m"})
    assert out["status"] == "ok" and "Knight \ufffd of" in page.body.decode("utf-8")
    images = load_tool("tools/tavro_images.py")
    assert images._html_response("<p>\udc80</p>").body == "<p>\ufffd</p>".encode("utf-8")


# -- the picture image_to_3d builds from --

PHOTO, NEW_PHOTO, CURRENT = figure_png(fill=(10, 10, 10)), figure_png(fill=(200, 0, 0)), figure_png(fill=(0, 0, 200))


def stored_photo_chat(upload_t):
    """A stored chat whose user sent a picture file at upload_t, then wrote plain text."""
    return {"history": {"currentId": "u2", "messages": {
        "u1": {"role": "user", "parentId": None, "timestamp": upload_t, "files": [{"type": "image", "id": "f1"}]},
        "a1": {"role": "assistant", "parentId": "u1"},
        "u2": {"role": "user", "parentId": "a1", "timestamp": upload_t + 5}}}}


_RESOLVE_CASES = [
    # the usual flow: a photo, a preview of it, the user's yes
    ("yes after a preview", "", [user_msg("make it", [data_url(PHOTO)]), user_msg("yes, build it")], 1, -100,
     "preview"),
    ("the word preview", "preview", [user_msg("make it", [data_url(PHOTO)]), user_msg("yes, build it")], 1, -100,
     "preview"),
    ("the word Preview, blanks", " Preview ", [user_msg("make it", [data_url(PHOTO)]), user_msg("ok")], 1, -100,
     "preview"),
    # a picture in the message that asks is the one meant
    ("a photo in the asking message", "", [user_msg("make it", [data_url(PHOTO)]), user_msg("this one", [data_url(CURRENT)])],
     1, -100, CURRENT),
    # a photo sent after the preview is newer than it
    ("a photo after the preview", "", [user_msg("a", [data_url(PHOTO)]), user_msg("b", [data_url(NEW_PHOTO)]),
                                       user_msg("now build")], 1, +100, NEW_PHOTO),
    # no preview yet: the photo
    ("no preview", "", [user_msg("make it", [data_url(PHOTO)]), user_msg("build it")], 0, -100, PHOTO),
    ("the word preview without one", "preview", [user_msg("make it", [data_url(PHOTO)]), user_msg("build")], 0, -100,
     "error:'preview'"),
    # a picture named is that picture or an error naming it, never the last preview
    ("a bare attached", "attached", [user_msg("make it", [data_url(PHOTO)]), user_msg("yes")], 1, -100, PHOTO),
    ("a bare photo", "photo", [user_msg("make it", [data_url(PHOTO)]), user_msg("yes")], 1, -100, PHOTO),
    ("a found picture that is not there", "found:2", [user_msg("make it"), user_msg("yes")], 1, -100,
     "error:'found:2'"),
    ("a found picture ComfyUI lost", "found:1", [user_msg("make it"), user_msg("yes")], 1, -100, "error:'found:1'"),
    ("a list id not in the list", "img7", [user_msg("make it"), user_msg("yes")], 1, -100, "error:'img7'"),
    ("another chat's output", "tavro/theirs.png", [user_msg("make it"), user_msg("yes")], 1, -100,
     "error:not a picture of this chat"),
    ("a listed output ComfyUI lost", "tavro/gone.png", [user_msg("make it"), user_msg("yes")], 1, -100,
     "error:'tavro/gone.png'"),
    # a picture the chat server cannot give is an error, not skipped for an older one
    ("an unreadable picture in the asking message", "", [user_msg("a", [data_url(PHOTO)]),
                                                         user_msg("this one", ["/api/v1/files/lost/content"])],
     1, -100, "error:latest message cannot be read"),
    ("an unreadable attached:1", "attached:1", [user_msg("a", [data_url(PHOTO)]),
                                                user_msg("this one", ["/api/v1/files/lost/content"])],
     1, -100, "error:Attached photo 1 cannot be read"),
    # other spellings of the same names
    ("Found:2 capitalised", "Found:2", [user_msg("make it"), user_msg("yes")], 1, -100, "error:'Found:2'"),
    ("found: 2 spaced", "found: 2", [user_msg("make it"), user_msg("yes")], 1, -100, "error:'found: 2'"),
    ("a spaced list id", " img1 ", [user_msg("make it"), user_msg("yes")], 1, -100, "preview"),
    ("a capital list id", "IMG1", [user_msg("make it"), user_msg("yes")], 1, -100, "preview"),
    ("a padded list id", "img01", [user_msg("make it"), user_msg("yes")], 1, -100, "error:'img01'"),
    ("a Russian photo", "фото", [user_msg("make it", [data_url(PHOTO)]), user_msg("yes")], 1, -100, PHOTO),
    ("attached:0", "attached:0", [user_msg("make it", [data_url(PHOTO)]), user_msg("yes")], 1, -100,
     "error:'attached:0'"),
    ("attached:-1", "attached:-1", [user_msg("make it", [data_url(PHOTO)]), user_msg("yes")], 1, -100,
     "error:'attached:-1'"),
    ("photo:0", "photo:0", [user_msg("make it", [data_url(PHOTO)]), user_msg("yes")], 1, -100, "error:'photo:0'"),
    ("a bare found", "found", [user_msg("make it"), user_msg("yes")], 1, -100, "error:'found'"),
    ("preview:1 without an older one", "preview:1", [user_msg("make it"), user_msg("yes")], 1, -100,
     "error:'preview:1'"),
]


@pytest.mark.parametrize("case, image_id, messages, previews, upload_in, want", _RESOLVE_CASES,
                         ids=[c[0] for c in _RESOLVE_CASES])
async def test_the_picture_image_to_3d_builds_from(tool, tmp_path, monkeypatch, case, image_id, messages, previews,
                                                   upload_in, want):
    import time as clock
    import types

    server = ChatServer()
    server.chats["c1"] = stored_photo_chat(int(clock.time()) + upload_in)
    tool._WEBUI = server
    v = valves(types.SimpleNamespace(url="http://127.0.0.1:9"), history_dir=str(tmp_path / "hist"))
    fetched = []

    async def fetch(v, ref):
        fetched.append(ref)
        if "gone" in ref:
            raise RuntimeError("ComfyUI has no " + ref)
        return b"comfy:" + ref.encode()

    monkeypatch.setattr(tool, "_fetch_3d", fetch)
    tool._enter_call("c1", {"id": "u1"})
    state = {}
    if previews:
        tool._history_add(v, "c1", "tavro/preview_1.png", "generated", prompt="a knight")
        state = {"image": "tavro/preview_1.png", "images": ["tavro/preview_1.png"], "refs": ["tavro/gone.png"]}
    if str(want).startswith("error:"):
        with pytest.raises(Exception) as e:
            await tool._resolve_image(v, image_id, [], messages, state, {"id": "u1"})
        assert want[6:] in str(e.value) and b"comfy:tavro/preview_1.png" not in str(e.value).encode(), (case, e.value)
        return
    got = await tool._resolve_image(v, image_id, [], messages, state, {"id": "u1"})
    if want is None:
        assert got is None
    elif want == "preview":
        assert got is not None and got[0] == b"comfy:tavro/preview_1.png", case
    else:
        assert got is not None and got[0] == want, (case, got and got[1])


@pytest.mark.parametrize("chat_id", ["temporary:t1", "local:t1"])
@pytest.mark.parametrize("preview_turn, want", [(1, NEW_PHOTO), (2, "preview")])
async def test_a_temporary_chat_orders_pictures_by_the_messages(tool, tmp_path, monkeypatch, chat_id, preview_turn,
                                                                  want):
    import types

    server = ChatServer()
    server.chats[chat_id] = stored_photo_chat(1)  # never read: such a chat has no stored history
    tool._WEBUI = server
    v = valves(types.SimpleNamespace(url="http://127.0.0.1:9"), history_dir=str(tmp_path / "hist"))

    async def fetch(v, ref):
        return b"comfy:" + ref.encode()

    monkeypatch.setattr(tool, "_fetch_3d", fetch)
    tool._enter_call(chat_id, {"id": "u1"})
    tool._HISTORY_TURN.set(preview_turn)  # the preview was made answering that message
    tool._history_add(v, chat_id, "tavro/img_preview_of_P.png", "generated", prompt="a knight")
    messages = [user_msg("a", [data_url(PHOTO)]), user_msg("b", [data_url(NEW_PHOTO)]), user_msg("now build")]
    state = {"image": "tavro/img_preview_of_P.png"}
    got = await tool._resolve_image(v, "", [], messages, state, {"id": "u1"})
    assert got[0] == (b"comfy:tavro/img_preview_of_P.png" if want == "preview" else want)


async def test_a_3d_call_records_its_place_among_the_messages(tool, tmp_path, monkeypatch):
    import types

    v = valves(types.SimpleNamespace(url="http://127.0.0.1:9"), history_dir=str(tmp_path / "hist"))
    t = types.SimpleNamespace(valves=v)
    seen = []

    async def road(c):
        seen.append(tool._HISTORY_TURN.get())
        return {"status": "ok"}

    await tool._generation(t, "resize_model", False, road, {"id": "u1"}, [user_msg("a"), user_msg("b")], [], None,
                           {"chat_id": "temporary:t2"}, "", None)
    assert seen == [2]
    # the calls that add pictures without building (the pictures menu, a video's frames) record it too
    monkeypatch.setattr(tool, "_pictures_menu", lambda *a: road(None))
    monkeypatch.setattr(tool, "_video_to_3d", lambda *a: road(None))
    tools = tool.Tools()
    tool._HISTORY_TURN.set(None)
    three = [user_msg("a"), user_msg("b"), user_msg("c")]
    await tools.my_pictures_menu(__messages__=three, __metadata__={"chat_id": "temporary:t2"}, __user__={"id": "u1"})
    await tools.video_to_3d(__messages__=three, __metadata__={"chat_id": "temporary:t2"}, __user__={"id": "u1"})
    assert seen == [2, 3, 3]


async def test_a_large_photo_is_converted_before_the_preview_decides_anything(tool, server, comfy, data_dir, events,
                                                                            monkeypatch):
    """The colour check, the copy check and the drawing see the photo as the bounded door made it (at most
    2048 px), never the user's full-size bytes."""
    comfy_for_calls(comfy)
    seen = []
    colourful, is_copy = tool._colourful, tool._is_copy
    monkeypatch.setattr(tool, "_colourful", lambda png: seen.append(tool._picture_size(png)) or colourful(png))
    monkeypatch.setattr(tool, "_is_copy", lambda result, ref, backend: seen.append(tool._picture_size(ref))
                        or is_copy(result, ref, backend))
    t = tool_valves(tool, comfy, data_dir)
    photo = figure_png(width=900, height=4000, size=(2600, 5000))
    out = await t.figure_preview(prompt="x", references="attached", __user__={"id": "u1"}, __event_emitter__=events,
                                 __messages__=[user_msg("make a figure of her", [data_url(photo)])],
                                 __request__=object(), __metadata__={"chat_id": "c", "message_id": "m"})
    assert out["status"] in ("ok", "unchanged"), out
    sent = [Image.open(io.BytesIO(u["data"])).size for u in comfy.uploads if u["type"] == "input"]
    assert len(seen) >= 2 and sent, (seen, sent)
    assert max(max(s) for s in seen + sent) <= 2048, (seen, sent)


@pytest.mark.parametrize("call", ["figure_preview", "text_to_3d"])
@pytest.mark.parametrize("refs,bad", [("attached:1,img9,attached:2", "img9"), ("attached:1,attached:3", "attached:3"),
                                      ("found:2, attached:1", "found:2")])
async def test_a_named_reference_that_gives_nothing_fails_the_call_naming_it(tool, server, comfy, data_dir, events,
                                                                             call, refs, bad):
    studio = comfy_for_calls(comfy)
    t = tool_valves(tool, comfy, data_dir)
    photos = [data_url(figure_png(fill=(200, 10 * k, 10))) for k in range(2)]
    out = await getattr(t, call)(prompt="the two of them together", references=refs, __user__={"id": "u1"},
                                 __event_emitter__=events, __messages__=[user_msg("make a 3d figure", photos)],
                                 __request__=object(), __metadata__={"chat_id": "c"})
    assert out["status"] == "error" and out["error"].startswith('"%s" names no picture' % bad), out
    assert studio.ran == [] and "missing_references" not in out


@pytest.mark.parametrize("call", ["figure_preview", "text_to_3d"])
@pytest.mark.parametrize("pose_from,bad", [("img9,attached:1", "img9"), ("attached:3", "attached:3")])
async def test_a_pose_picture_that_names_nothing_fails_before_the_queue_naming_it(tool, server, comfy, data_dir,
                                                                                 events, monkeypatch, call, pose_from,
                                                                                 bad):
    # Qwen-Image 2.1 copies the pose of the picture pose_from names
    comfy.models = {k: list(v) for k, v in PIXAL_MODELS.items()}
    studio = Studio(comfy)
    t = tool_valves(tool, comfy, data_dir)
    slots, slot = [], tool._QUEUE.slot
    monkeypatch.setattr(tool._QUEUE, "slot", lambda *a, **kw: slots.append(a[1]) or slot(*a, **kw))
    photos = [data_url(figure_png(fill=(200, 10 * k, 10))) for k in range(2)]
    out = await getattr(t, call)(prompt="her in that pose", references="attached:1", pose_from=pose_from,
                                 __user__={"id": "u1"}, __event_emitter__=events,
                                 __messages__=[user_msg("make a 3d figure", photos)],
                                 __request__=object(), __metadata__={"chat_id": "c"})
    assert out["status"] == "error" and out["error"].startswith('"%s" names no picture' % bad), out
    assert studio.ran == [] and slots == [], slots


@pytest.mark.parametrize("answer, want", [("a1", "preview"), ("a2", "photo")])
async def test_a_3d_build_in_the_answer_that_drew_the_preview_builds_from_it(tool, tmp_path, monkeypatch, answer,
                                                                                want):
    import types

    tool._WEBUI = ChatServer()
    v = valves(types.SimpleNamespace(url="http://127.0.0.1:9"), history_dir=str(tmp_path / "hist"))

    async def fetch(v, ref):
        return b"comfy:" + ref.encode()

    monkeypatch.setattr(tool, "_fetch_3d", fetch)
    tool._enter_call("c", {"id": "u1"})
    tool._HISTORY_TURN.set(1)
    tool._HISTORY_ANSWER.set("a1")  # the preview drawn by this answer, from the photo the message carries
    tool._history_add(v, "c", "tavro/img_preview.png", "generated", prompt="a knight")
    tool._HISTORY_ANSWER.set(answer)
    got = await tool._resolve_image(v, "", [], [user_msg("make it a figure", [data_url(NEW_PHOTO)])], {}, {"id": "u1"})
    assert got[0] == (b"comfy:tavro/img_preview.png" if want == "preview" else NEW_PHOTO)


async def test_a_clean_preview_of_a_video_frame_is_the_preview_from_the_stored_chat_on(tool, server):
    older = {"status": "ok", "image_id": "tavro/img_old.png"}
    framed = {"status": "preview", "image_id": "tavro/img_frame.png", "picture_id": "img3"}
    server.chats["c"] = {"history": {"currentId": "a2", "messages": {
        "u1": {"role": "user", "parentId": None},
        "a1": {"role": "assistant", "parentId": "u1", "output": call_output("figure_preview", older)},
        "u2": {"role": "user", "parentId": "a1"},
        "a2": {"role": "assistant", "parentId": "u2", "output": call_output("image_to_3d", framed)}}}}
    tool._enter_call("c", {"id": "u1"})
    tool._made_add([tool._made_value(r) for r in ("tavro/img_old.png", "tavro/img_frame.png")])
    state = await tool._chat_state({"chat_id": "c", "message_id": "next"})
    assert state["image"] == "tavro/img_frame.png" and state["images"] == ["tavro/img_old.png", "tavro/img_frame.png"]
    # a preview status of another function, or one naming nothing, folds nothing
    assert tool._apply_result({}, "text_to_3d", {"status": "preview", "image_id": "tavro/x.png"}) == {}


async def test_a_text_preview_whose_bytes_are_no_picture_is_neither_shown_nor_listed(tool, server, comfy, data_dir,
                                                                                      events):
    studio = comfy_for_calls(comfy)
    studio.draw = lambda kind, graph: b"<html>502 Bad Gateway</html>"
    t = tool_valves(tool, comfy, data_dir)
    out = await t.figure_preview(prompt="a knight", __user__={"id": "u1"}, __event_emitter__=events,
                                 __messages__=[user_msg("draw a knight figure")], __request__=object(),
                                 __metadata__={"chat_id": "c", "message_id": "m1"})
    assert out["status"] == "error" and "is no picture" in out["error"], out
    assert events.files() == [] and not (data_dir / "history" / "c.json").exists()
    assert "Image ready" not in " ".join(events.statuses())


@pytest.mark.parametrize("who, sees", [({"id": "u1"}, True), ({"id": "u2"}, False), ({}, False)])
async def test_a_cloned_chat_keeps_what_she_made_for_her_alone(tool, server, tmp_path, who, sees):
    server.chats["c"] = two_branch_chat()
    server.chats["clone"] = two_branch_chat()  # Open WebUI's clone: the same messages under a new id
    tool._enter_call("c", {"id": "u1"} if who.get("id") else {}, valves(types.SimpleNamespace(url=""),
                                                                         history_dir=str(tmp_path)))
    tool._made_add([tool._made_value(r) for r in ("tavro/ref_1.png", "tavro/ref_2.png", "tavro/img_C.png")])
    tool._enter_call("clone", who, valves(types.SimpleNamespace(url=""), history_dir=str(tmp_path)))
    state = await tool._chat_state({"chat_id": "clone", "message_id": "new"})
    assert (state.get("image") == "tavro/img_C.png") is sees, state


def stored(mid, text, pictures=()):
    """A user message as the chat server loads it from its database for the model: with its id."""
    return dict(user_msg(text, pictures), id=mid)


# "Suggest a change", "Add Details" and "More Concise" send the words as one more user message after the one the
# answer replies to, which __metadata__["user_message_id"] names
SUGGESTION = {"role": "user", "content": "Add details: make the cape longer"}


# a temporary chat's messages come as the browser sent them, with no ids: the asking one is known by its text
@pytest.mark.parametrize("temporary", [False, True])
async def test_a_regeneration_with_a_suggestion_and_the_next_turn_build_on_the_picture_on_screen(
        tool, server, comfy, data_dir, events, monkeypatch, temporary):
    comfy_for_calls(comfy)
    monkeypatch.setattr(tool, "_mesh_check", lambda glb, front, views=None, stop=None: {"match": 93, "view": "front"})
    monkeypatch.setattr(tool, "_worker", _in_process)
    t = tool_valves(tool, comfy, data_dir)
    kw = dict(__user__={"id": "u1"}, __event_emitter__=events, __request__=object())
    said = {"u1": "draw a knight figure", "u2": "now in 3D"}

    def msg(mid):
        return {"role": "user", "content": said[mid]} if temporary else stored(mid, said[mid])

    def md(answer, asking):
        if temporary:
            return {"chat_id": "local:c", "message_id": answer, "user_message_id": asking,
                    "user_message": {"id": asking, "role": "user", "content": said[asking]}}
        return {"chat_id": "c", "message_id": answer, "user_message_id": asking}

    asked = msg("u1")
    refused = await t.figure_preview(prompt="a knight", __messages__=[asked], __metadata__=md("a1", "u1"), **kw)
    shown = await t.figure_preview(prompt="a knight, longer cape", __messages__=[asked, SUGGESTION],
                                   __metadata__=md("a2", "u1"), **kw)
    assert (refused["picture_id"], shown["picture_id"]) == ("img1", "img2")
    # her next message goes on from the preview the chat shows, not from the one she turned from
    answer = {"role": "assistant", "content": "Here it is."} if temporary else \
        {"role": "assistant", "content": "Here it is.", "id": "a2"}
    follow = [asked, answer, msg("u2")]
    _, out = await t.image_to_3d(quality="fast", __messages__=follow, __metadata__=md("a3", "u2"), **kw)
    assert out["status"] == "ok" and out["built_from"] == "img2", out
