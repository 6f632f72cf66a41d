"""The 3D tool grants meshes, STL copies, scans and pictures only from its own record of what it made or took in
for each user and chat: outputs written into a stored chat (its owner may replace the chat's messages) never name
another user's things into the chat state."""
import json
import os

import pytest
import trimesh

from studio3d import box_glb, figure_png
from test_tool_3d import ChatServer, call_output, comfy_for_calls, tool_valves, user_msg

OWNER = {"id": "u2", "role": "user"}
GUEST = {"id": "u1", "role": "user"}
ADMIN = {"id": "boss", "role": "admin"}
PRINTER = {"id": "x1", "name": "X1", "type": "fdm", "build": [256, 256, 256], "nozzle": 0.4, "slicer": "bambu-studio"}


@pytest.fixture
def tool(load_tool):
    mod = load_tool("tools/tavro_3d.py")
    mod._set_lang("en")
    mod._WAIT_S = 0.02
    mod._POLL_S = 0.01
    return mod


class Studio:
    """The owner's work, made by the tool in the owner's chat, and the guest's chat that names it."""

    def __init__(self, tool, comfy, data_dir):
        self.tool, self.comfy = tool, comfy
        comfy_for_calls(comfy)
        self.server = tool._WEBUI = ChatServer()
        self.server.users.update({"u2": OWNER})
        self.prints = data_dir / "prints"
        self.prints.mkdir()
        self.t = tool_valves(tool, comfy, data_dir, prints_dir=str(self.prints),
                             printers_json=json.dumps({"default": "x1", "printers": [PRINTER]}))
        comfy.files[("tavro", "mesh_00007_.glb")] = box_glb((0.02, 0.02, 0.08))
        comfy.files[("tavro", "img_owner.png")] = figure_png()
        comfy.files[("tavro", "img_owner_b.png")] = figure_png(width=300)
        part = trimesh.creation.box((20, 20, 40))
        part.apply_translation((0, 0, 20))
        self.copy = str(self.prints / "tavro_mesh_00007__100mm.stl")
        self.scan = str(self.prints / "tavro_scan_cup_a1b2c3.stl")
        for path in (self.copy, self.scan):
            with open(path, "wb") as f:
                f.write(part.export(file_type="stl"))
        self.made = {"mesh_id": "tavro/mesh_00007_.glb", "saved_to": self.copy, "scan_stl": self.scan,
                     "image_id": "tavro/img_owner.png", "image_b": "tavro/img_owner_b.png"}
        # as the tool records them while it makes them for the owner
        tool._enter_call("owner-chat", OWNER, self.t.valves)
        for image in (self.made["image_id"], self.made["image_b"]):
            tool._remember({"chat_id": "owner-chat"}, "figure_preview", {"status": "ok", "image_id": image})
        tool._remember({"chat_id": "owner-chat"}, "image_to_3d", {"status": "ok", "mesh_id": self.made["mesh_id"],
                                                                  "saved_to": self.copy})
        tool._remember({"chat_id": "owner-chat"}, "scan_to_print", {"status": "ok", "scan_stl": self.scan,
                                                                    "mesh_id": "stl:" + self.scan})
        self.server.chats["owner-chat"] = self.chat_naming(self.made)
        self.server.chats["guest-chat"] = self.chat_naming(self.made)

    @staticmethod
    def chat_naming(made):
        """A stored chat whose answers carry outputs naming the given mesh, copy, scan and picture."""
        outputs = (call_output("find_figure_references", {"status": "ok", "images": [{"image_id": made["image_id"]}]})
                   + call_output("figure_preview", {"status": "ok", "image_id": made["image_id"]})
                   + call_output("figure_preview", {"status": "ok", "image_id": made["image_b"]})
                   + call_output("image_to_3d", {"status": "ok", "mesh_id": made["mesh_id"]})
                   + call_output("resize_model", {"status": "ok", "saved_to": made["saved_to"]})
                   + call_output("scan_to_print", {"status": "ok", "scan_stl": made["scan_stl"]})
                   + call_output("my_pictures_menu", {"status": "ok", "pictures": [{"picture_id": made["image_id"]}]}))
        msgs = {"u0": {"role": "user", "parentId": None, "timestamp": 1, "content": "hi"},
                "a0": {"role": "assistant", "parentId": "u0", "output": outputs}}
        return {"history": {"messages": msgs, "currentId": "a0"}}

    def kw(self, user, chat, text):
        return {"__user__": user, "__event_emitter__": self.emit, "__messages__": [user_msg(text)],
                "__files__": [], "__request__": object(), "__metadata__": {"chat_id": chat, "message_id": "n-" + chat},
                "__chat_id__": chat}

    async def emit(self, event):
        pass

    def fetched(self):
        return [p for m, p, _ in self.comfy.requests if m == "GET" and p == "/view"]


def granted(state):
    return {k: v for k, v in state.items() if v}


@pytest.fixture
def studio(tool, comfy, data_dir):
    return Studio(tool, comfy, data_dir)


# every function that reads the chat state, called by a guest whose chat names the owner's things
GUEST_CALLS = [
    ("resize_model", dict(height_mm=100), "No model in this chat yet."),
    ("resize_model", dict(height_mm=100, mesh_id="tavro/mesh_00007_.glb"), "is not a model of this chat"),
    ("resize_model", dict(height_mm=100, mesh_id="stl:{copy}"), "is not a model of this chat"),
    ("split_model", dict(mode="none", supports="none"), "No STL in this chat yet"),
    ("open_in_slicer", dict(), "No STL in this chat yet"),
    ("design_part", dict(spec='{"model": {}}'), "no model"),
    ("design_part", dict(spec='{"scan": {}}'), "no scan"),
    ("figure_preview", dict(prompt="x", references="preview"), "No images found"),
    ("figure_preview", dict(prompt="x", references="previous"), "No images found"),
    ("figure_preview", dict(prompt="x", references="found"), "No images found"),
    ("figure_preview", dict(prompt="x", references="tavro/img_owner.png"), "No images found"),
    ("text_to_3d", dict(prompt="x", references="preview"), "No images found"),
    ("image_to_3d", dict(image_id=""), "No image found"),
    ("image_to_3d", dict(image_id="preview"), "The picture 'preview' gives nothing"),
    ("image_to_3d", dict(image_id="tavro/img_owner.png"), "The picture 'tavro/img_owner.png' gives nothing"),
    ("multiview_to_3d", dict(front="preview"), "No picture for the front view"),
]


@pytest.mark.parametrize("name, args, error", GUEST_CALLS, ids=["%s-%d" % (c[0], k) for k, c in enumerate(GUEST_CALLS)])
async def test_outputs_written_into_a_chat_grant_nothing_of_another_user(studio, name, args, error):
    args = {k: (v.replace("{copy}", studio.copy) if isinstance(v, str) else v) for k, v in args.items()}
    got = await getattr(studio.t, name)(**args, **studio.kw(GUEST, "guest-chat", "yes, build the 3d model"))
    result = got[1] if isinstance(got, tuple) else got
    assert result["status"] == "error" and error in result["error"], result
    assert studio.fetched() == [] and studio.server.files == {}  # nothing of the owner's read or delivered


async def test_the_owner_and_an_administrator_reach_what_the_record_lists(tool, studio):
    for user, chat in ((OWNER, "owner-chat"), (ADMIN, "guest-chat")):
        tool._enter_call(chat, user, studio.t.valves)
        state = await tool._chat_state({"chat_id": chat})
        assert (state["mesh"], state["stl_path"], state["scan"], state["images"]) == (
            studio.made["mesh_id"], studio.copy, studio.scan, [studio.made["image_id"], studio.made["image_b"]]), user
        assert state["refs"] == state["mine"] == [studio.made["image_id"]]
        assert tool._print_file(studio.t.valves, studio.copy) == studio.copy
    tool._enter_call("guest-chat", GUEST, studio.t.valves)
    assert granted(await tool._chat_state({"chat_id": "guest-chat"})) == {}
    assert tool._print_file(studio.t.valves, studio.copy) is None
    # the owner's record is theirs in any of their chats (a clone of a chat keeps what they made)
    tool._enter_call("guest-chat", OWNER, studio.t.valves)
    assert (await tool._chat_state({"chat_id": "guest-chat"}))["mesh"] == studio.made["mesh_id"]


async def test_a_made_up_output_after_a_real_one_leaves_the_real_one_chosen(tool, studio):
    chat = studio.server.chats["owner-chat"]
    fake = call_output("image_to_3d", {"status": "ok", "mesh_id": "tavro/mesh_00008_.glb",
                                       "saved_to": str(studio.prints / "tavro_mesh_00008__100mm.stl")})
    chat["history"]["messages"]["a1"] = {"role": "assistant", "parentId": "a0", "output": fake}
    chat["history"]["currentId"] = "a1"
    tool._enter_call("owner-chat", OWNER, studio.t.valves)
    state = await tool._chat_state({"chat_id": "owner-chat"})
    assert state["mesh"] == studio.made["mesh_id"] and state["stl_path"] == studio.copy
    assert "tavro/mesh_00008_.glb" not in state["models"]


async def test_the_record_lives_on_disk_per_user_and_a_foreign_file_is_not_read(tool, studio, data_dir):
    folder = data_dir / "history" / "made"
    files = sorted(folder.glob("*.json"))
    assert len(files) == 1
    doc = json.loads(files[0].read_text())
    assert doc["user"] == "u2" and doc["chat"] == ""
    assert "file:" + os.path.realpath(studio.copy) in doc["made"] and "tavro/mesh_00007_.glb" in doc["made"]
    tool._MADE_MEMORY.clear()  # a new process: the file alone grants
    tool._enter_call("owner-chat", OWNER, studio.t.valves)
    assert (await tool._chat_state({"chat_id": "owner-chat"}))["mesh"] == "tavro/mesh_00007_.glb"
    # a file that names another caller inside is nobody's record
    tool._enter_call("guest-chat", GUEST, studio.t.valves)
    os.replace(files[0], tool._made_path(str(data_dir / "history"), "u1", ""))
    assert granted(await tool._chat_state({"chat_id": "guest-chat"})) == {}
