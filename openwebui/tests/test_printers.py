"""Printers, fit and advice, the STL copy on the PC, the slicer start, exact-model outputs, and the print
functions resize_model and open_in_slicer on a stand-in chat server."""
import io
import json
import os
import sys
import time
import types

import pytest
import trimesh

from test_tool_3d import ChatServer

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAKE_SLICER = os.path.join(ROOT, "tests", "fakes", "fake_slicer.py")

X1 = {"id": "x1c", "name": "Bambu X1 Carbon", "type": "fdm", "build": [256, 256, 256], "nozzle": 0.4,
      "nozzles": [0.2, 0.4], "materials": ["PLA", "PETG"], "colors": 1, "slicer": "bambu-studio", "slicer_args": None}
MARS = {"id": "mars", "name": "Elegoo Mars", "type": "resin", "build": [130, 80, 160], "slicer": "cura"}
DOC = {"default": "MARS", "printers": [X1, MARS]}


def valves(**kw):
    base = {"printers_json": json.dumps(DOC), "slicers_json": "{}", "prints_dir": "", "auto_open_slicer": False,
            "preview_faces": 100000, "max_faces": 1000000}
    base.update(kw)
    return types.SimpleNamespace(**base)


@pytest.fixture
def t(tool3d):
    tool3d._set_lang("en")
    return tool3d


def size(w, d, h):
    return {"width": w, "depth": d, "height": h}


@pytest.mark.parametrize(
    "query, want",
    [("", "mars"), ("X1C", "x1c"), ("carbon", "x1c"), ("  elegoo ", "mars"), ("prusa", None)],
)
def test_choosing_a_printer(t, query, want):
    assert (t._printer(valves(), query) or {}).get("id") == want


@pytest.mark.parametrize("query, want", [("mk4", "mk4"), ("Prusa MK4", "mk4"), ("mini", "mk4-mini"),
                                         ("prusa", "mk4-mini"), ("MK4-MINI", "mk4-mini")])
def test_an_exact_id_or_name_wins_over_an_earlier_name_holding_it(t, query, want):
    doc = {"printers": [{"id": "mk4-mini", "name": "Prusa MK4 mini"}, {"id": "mk4", "name": "Prusa MK4"}]}
    assert t._printer(valves(printers_json=json.dumps(doc)), query)["id"] == want


def test_a_printers_valve_that_is_no_json_has_no_printers(t):
    v = valves(printers_json="{not json")
    assert t._printer(v) == {} and t._printer(v, "x1") == {}
    assert t._printer_missing(v, "x1") == {"status": "error", "error": "Printer 'x1' not found.", "printers": []}
    assert t._fit_report(size(10, 10, 10), t._printer(v)) == {} and t._print_advice(size(10, 10, 10), {}) == {}
    no_default = valves(printers_json=json.dumps({"default": "gone", "printers": [X1]}))
    assert t._printer(no_default)["id"] == "x1c"


@pytest.mark.parametrize(
    "dims, printer, fits, extra",
    [
        ((300, 100, 200), X1, False, {"max_height_mm": 165.5, "parts_needed": 2}),
        ((100, 250, 50), dict(X1, build=[256, 200, 256]), True, {}),  # fits when turned
        ((100, 100, 600), X1, False, {"parts_needed": 3}),
        ((100, 100, 100), dict(X1, build=None), None, {}),  # no volume: no verdict
        ((100, 100, 100), dict(X1, build=[0, 0, 0]), None, {}),  # the launcher's form of no volume
        ((100, 100, 100), dict(X1, build=[256, 256, 0]), None, {}),  # an axis with no room is no volume
        ((100, 100, 100), dict(X1, build=[256, 256]), None, {}),
        ((100, 100, 100), dict(X1, build=[256, -256, 256]), None, {}),
        ((100, 100, 100), dict(X1, build=[256, 256, 2]), None, {}),
    ],
)
def test_fit_report(t, dims, printer, fits, extra):
    r = t._fit_report(size(*dims), printer)
    assert r["printer"]["name"] == printer["name"]
    assert r.get("fits_printer") is fits
    for k, want in extra.items():
        assert r[k] == want
    if fits is not False:
        assert "max_height_mm" not in r and "parts_needed" not in r


def test_advice_for_a_small_figure_on_a_filament_printer(t):
    a = t._print_advice(size(20, 15, 35), X1)
    assert (a["nozzle_mm"], a["installed_nozzle_mm"], a["change_nozzle"], a["layer_mm"]) == (0.2, 0.4, True,
                                                                                               "0.06-0.08")
    assert a["notes"] == ["тонкая форсунка: без пластиков с наполнителем (CF, GF, светящийся) — забьют её",
                          "для 28-32 мм фигурок лучшую детализацию даёт фотополимерный принтер"]
    assert a["material"] == "PLA" and a["alternative"].startswith("PETG — ")
    big = t._print_advice(size(200, 80, 90), dict(X1, colors=4, nozzles=[]))
    assert (big["nozzle_mm"], big["layer_mm"], big["change_nozzle"]) == (0.4, "0.16-0.20", False)
    assert big["notes"] == ["можно печатать в 4 цвета через AMS (например, база и фигура разными)"]
    resin = t._print_advice(size(80, 20, 20), MARS)
    assert resin["notes"] == ["крупную модель сделать полой с дренажными отверстиями"]


def test_advice_for_a_part(t):
    a = t._part_advice(size(40, 20, 10), dict(X1, materials=["PLA", "PA-CF", "ABS"]))
    assert a["material"] == "ABS" and a["alternatives"] == ["ABS", "PA-CF", "PLA"]
    assert t._part_advice(size(1, 1, 1), dict(X1, materials=["TPU"]))["material"] == "TPU"
    assert t._part_advice(size(1, 1, 1), MARS)["material"] == "tough or ABS-like resin"


@pytest.mark.parametrize(
    "name, stored",
    [("tavro_cup_a1b2c3.stl", "tavro_cup_a1b2c3.stl"), ("../../etc/passwd.stl", "passwd.stl"),
     ("..\\..\\evil name!.stl", "evil_name.stl"), ("Фигура 1.stl", "Фигура_1.stl"), ("..", "model")],
)
def test_the_stl_copy_stays_in_prints_dir(t, tmp_path, name, stored):
    prints = tmp_path / "prints"
    path = t._print_copy(valves(prints_dir=str(prints)), b"solid", name)[0]
    assert path == str(prints / stored)
    assert open(path, "rb").read() == b"solid"
    assert sorted(os.listdir(prints)) == [stored]  # no temporary file left


def test_no_copy_without_a_folder_or_when_it_cannot_be_written(t, tmp_path):
    assert t._print_copy(valves(prints_dir=""), b"x", "a.stl")[0] is None
    blocker = tmp_path / "file"
    blocker.write_text("")
    assert t._print_copy(valves(prints_dir=str(blocker / "sub")), b"x", "a.stl")[0] is None


def test_chat_state_paths_are_used_only_inside_prints_dir(t, tmp_path):
    prints = tmp_path / "prints"
    prints.mkdir()
    (prints / "a.stl").write_bytes(b"x")
    outside = tmp_path / "secret.stl"
    outside.write_bytes(b"x")
    (prints / "link.stl").symlink_to(outside)
    v = valves(prints_dir=str(prints))
    t._enter_call("c", {"id": "u1"}, v)
    # listed for the caller, so each refusal below is the folder's rule
    t._made_add([t._made_value(str(p), "file") for p in (prints / "a.stl", outside, prints / "link.stl",
                                                         prints / "gone.stl", prints)])
    assert t._print_file(v, str(prints / "a.stl")) == str(prints / "a.stl")
    for bad in (str(outside), str(prints / ".." / "secret.stl"), str(prints / "link.stl"), str(prints / "gone.stl"),
                str(prints), "", None):
        assert t._print_file(v, bad) is None, bad
    assert t._print_file(valves(prints_dir=""), str(prints / "a.stl")) is None


def _slicer_program(tmp_path):
    prog = tmp_path / "bin" / "bambu-studio"
    prog.parent.mkdir(exist_ok=True)
    prog.write_text("#!%s\nimport runpy\nrunpy.run_path(%r, run_name='__main__')\n" % (sys.executable, FAKE_SLICER))
    prog.chmod(0o755)
    return str(prog)


def _wait_for(path, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if os.path.exists(path):
            return json.load(open(path))
        time.sleep(0.02)
    raise AssertionError("the slicer did not start")


@pytest.mark.parametrize(
    "printer, want_name, want_args",
    [
        (X1, "Bambu Studio", []),  # slicer_args null reads as none
        (dict(X1, slicer="prusa-slicer", slicer_args=["--single-instance"]), "Bambu Studio", ["--single-instance"]),
    ],
    ids=["own-slicer", "missing-slicer-takes-the-installed-one"],
)
def test_the_slicer_starts_detached_from_an_argument_list(t, tmp_path, monkeypatch, printer, want_name, want_args):
    out = tmp_path / "started.json"
    monkeypatch.setenv("TAVRO_FAKE_SLICER_OUT", str(out))
    v = valves(slicers_json=json.dumps({"bambu-studio": _slicer_program(tmp_path)}))
    stl = tmp_path / "a b; $(touch pwned).stl"  # a name a shell would act on
    stl.write_bytes(b"x")
    keep = open(tmp_path / "held", "w")  # a descriptor of ours that the slicer must not get
    os.set_inheritable(keep.fileno(), True)
    try:
        assert t._open_slicer(v, str(stl), printer) == want_name
        rec = _wait_for(str(out))
    finally:
        keep.close()
    assert rec["argv"] == want_args + [str(stl)]
    assert rec["own_session"] is True
    assert rec["extra_fds"] == []
    assert rec["streams"] == ["/dev/null"] * 3
    assert rec["breakaway"] == "1"  # the launcher's process keeper lets it outlive the studio
    assert not (tmp_path / "pwned").exists()


def test_no_slicer_installed_and_a_failed_start(t, tmp_path):
    assert t._open_slicer(valves(slicers_json="nonsense"), "/x.stl", X1) is None
    missing = valves(slicers_json=json.dumps({"bambu-studio": str(tmp_path / "not-there")}))
    with pytest.raises(OSError):
        t._open_slicer(missing, "/x.stl", X1)
    assert t._open_quietly(missing, "/x.stl", X1) is None
    odd = valves(slicers_json=json.dumps({"my-slicer": str(tmp_path / "not-there.exe")}))
    with pytest.raises(OSError):
        t._open_slicer(odd, "/x.stl", dict(X1, slicer="my-slicer"))


def test_exact_outputs_and_rescaling(t):
    mesh = trimesh.creation.box((20, 10, 40))
    out = t._rescale_stl(mesh.export(file_type="stl"), 80, 100000)
    assert out["size_mm"] == size(40.0, 20.0, 80.0)
    assert out["watertight"] and out["volume_ml"] == pytest.approx(64.0)
    stl = trimesh.load(io.BytesIO(out["stl"]), file_type="stl")
    assert stl.bounds[0][2] == pytest.approx(0) and stl.bounds.mean(axis=0)[:2] == pytest.approx([0, 0])
    glb = trimesh.load(io.BytesIO(out["glb"]), file_type="glb", force="mesh")
    assert glb.extents == pytest.approx([0.04, 0.08, 0.02])  # metres, Y up
    dense = trimesh.creation.icosphere(subdivisions=5, radius=10)  # 20480 triangles
    small = t._mesh_outputs(dense, 2000)
    preview = trimesh.load(io.BytesIO(small["preview_glb"]), file_type="glb", force="mesh")
    assert len(preview.faces) <= 2000 and small["faces"] == 20480


# -- whole calls --


class Call:
    """One chat message's context for the print functions."""

    def __init__(self, t, tmp_path, **kw):
        self.server = ChatServer()
        t._WEBUI = self.server
        self.tool = t.Tools()
        self.prints = tmp_path / "prints"
        self.prints.mkdir(exist_ok=True)
        self.tool.valves = self.tool.Valves(printers_json=json.dumps(DOC), prints_dir=str(self.prints),
                                            language="en", **kw)
        self.metadata = {"chat_id": "local:c1", "message_id": "m-" + os.urandom(4).hex()}
        self.user = {"id": "u1", "role": "user"}
        self.events = []

    async def emit(self, e):
        self.events.append(e)

    def state(self, t, **result):
        """A model the tool made in this chat for the caller of kw()."""
        t._enter_call(self.metadata["chat_id"], self.kw()["__user__"], self.tool.valves)
        t._remember(self.metadata, "resize_model", dict(result, status="ok"))

    def kw(self):
        return {"__user__": self.user, "__event_emitter__": self.emit,
                "__metadata__": self.metadata, "__request__": object()}

    def statuses(self):
        return [e["data"]["description"] for e in self.events if e.get("type") == "status"]


async def test_resize_model_rescales_a_stored_stl_under_a_new_name(t, tmp_path):
    c = Call(t, tmp_path)
    src = c.prints / "tavro_scan_cup_a1b2c3.stl"
    src.write_bytes(trimesh.creation.box((30, 30, 60)).export(file_type="stl"))
    c.state(t, mesh_id="stl:" + str(src))
    page, result = await c.tool.resize_model(80.4, **c.kw())
    assert result["status"] == "ok" and result["size_mm"]["height"] == pytest.approx(80.4)
    name = os.path.basename(result["saved_to"])
    assert name.startswith("tavro_scan_cup_80mm_") and len(name) == len("tavro_scan_cup_80mm_") + 6 + 4
    assert result["mesh_id"] == "stl:" + result["saved_to"]
    assert sorted(f["name"] for f in c.server.files.values()) == [name[:-4] + ".glb", name]
    assert result["printer"]["name"] == "Elegoo Mars" and "supports" in result["print_advice"]
    assert c.statuses()[-1].endswith("Model ready")
    # the new copy is now the chat's model
    again = await t._chat_state(c.metadata)
    assert again["mesh"] == result["mesh_id"] and again["stl_path"] == result["saved_to"]


@pytest.mark.parametrize(
    "height, state, error",
    [
        (80, {}, "No model in this chat yet."),
        (80, {"mesh_id": "stl:/etc/passwd"}, "The model file is gone; make it again."),
        (float("nan"), {"mesh_id": "stl:/x"}, "height_mm must be a number"),
        (5000, {"mesh_id": "stl:/x"}, "height_mm must be above 0"),
    ],
)
async def test_resize_model_errors(t, tmp_path, height, state, error):
    c = Call(t, tmp_path)
    if state:
        c.state(t, **state)
    page_or_result = await c.tool.resize_model(height, **c.kw())
    assert page_or_result["status"] == "error" and page_or_result["error"].startswith(error)
    assert "Error: " in c.statuses()[-1]


@pytest.mark.parametrize("user, named, ok", [
    ({"id": "u2", "role": "user"}, "tavro/someone_else_00001_.glb", False),  # another chat's ComfyUI mesh
    ({"id": "u2", "role": "user"}, "stl:{prints}/tavro_other_a1b2c3.stl", False),  # another user's copy
    ({"id": "u2", "role": "user"}, "stl:{prints}/tavro_mine_a1b2c3.stl", True),  # this chat's own model
    ({"id": "a", "role": "admin"}, "stl:{prints}/tavro_other_a1b2c3.stl", True),
])
async def test_resize_model_hands_out_only_this_chats_models(t, tmp_path, user, named, ok):
    c = Call(t, tmp_path)
    c.user = {"id": "u2", "role": "user"}  # the chat's own user; the caller below
    for name in ("tavro_mine_a1b2c3.stl", "tavro_other_a1b2c3.stl"):
        (c.prints / name).write_bytes(trimesh.creation.box((30, 30, 60)).export(file_type="stl"))
    mine = c.prints / "tavro_mine_a1b2c3.stl"
    c.state(t, mesh_id="stl:" + str(mine), saved_to=str(mine))
    got = await c.tool.resize_model(50, named.format(prints=c.prints), **dict(c.kw(), __user__=user))
    result = got[1] if isinstance(got, tuple) else got
    assert (result["status"] == "ok") is ok
    if not ok:
        assert "is not a model of this chat" in result["error"] and c.server.files == {}


@pytest.mark.parametrize("key, value", [
    ("mesh_id", "stl:{path}"),  # an earlier model
    ("saved_to", "{path}"),  # an earlier STL copy
    ("scan_stl", "{path}"),  # an earlier scan
])
async def test_resize_model_takes_a_chats_earlier_models_and_refuses_another_chats(t, tmp_path, key, value):
    c = Call(t, tmp_path)
    c.user = {"id": "u2", "role": "user"}
    for name in ("tavro_first_a1b2c3.stl", "tavro_later_a1b2c3.stl", "tavro_other_a1b2c3.stl"):
        (c.prints / name).write_bytes(trimesh.creation.box((30, 30, 60)).export(file_type="stl"))
    first, later, other = (c.prints / n for n in ("tavro_first_a1b2c3.stl", "tavro_later_a1b2c3.stl",
                                                  "tavro_other_a1b2c3.stl"))
    c.state(t, **{key: value.format(path=first)})
    c.state(t, mesh_id="stl:" + str(later), saved_to=str(later), scan_stl=str(later))
    elsewhere = {"chat_id": "local:c2", "message_id": "m-elsewhere"}
    t._remember(elsewhere, "resize_model", {"status": "ok", key: value.format(path=other)})
    user = {"__user__": {"id": "u2", "role": "user"}}
    _, result = await c.tool.resize_model(50, "stl:" + str(first), **dict(c.kw(), **user))
    assert result["status"] == "ok" and result["size_mm"]["height"] == pytest.approx(50)
    refused = await c.tool.resize_model(50, "stl:" + str(other), **dict(c.kw(), **user))
    assert refused["status"] == "error" and "is not a model of this chat" in refused["error"]


@pytest.mark.parametrize("extents, error", [
    ((40, 30, 0), r"40 × 30 × 0 mm\): it has no height to scale to 50 mm"),
    ((40, 30, 1e-9), r"40 × 30 × 0 mm\): it has no height to scale to 50 mm"),
    ((40, 30, 1e-4), r"40 × 30 × 0.0001 mm\): at 50 mm high it would be 2000000\d mm across, more than 2000 mm"),
    ((40, 30, 0.5), r"40 × 30 × 0.5 mm\): at 50 mm high it would be 4000 mm across"),
    ((40, 30, 1), None),  # 2000 mm across: the largest print there is
    ((40, 30, 2), None),
])
def test_a_flat_model_is_refused_rather_than_blown_up(t, extents, error):
    plate = trimesh.creation.box((40, 30, 1))
    plate.vertices[:, 2] *= extents[2]  # squashed onto the bed
    stl = plate.export(file_type="stl")
    if error is None:
        scale = 50 / extents[2]
        assert t._rescale_stl(stl, 50, 1000)["size_mm"] == size(40 * scale, 30 * scale, 50.0)
    else:
        with pytest.raises(ValueError, match=r"^The model is flat \(" + error):
            t._rescale_stl(stl, 50, 1000)


async def test_long_names_keep_their_height_and_digest_and_are_saved(t, tmp_path):
    c = Call(t, tmp_path)
    src = c.prints / ("модель" * 20 + "_a1b2c3.stl")  # 120 Cyrillic letters: 240 bytes of a 255-byte limit
    src.write_bytes(trimesh.creation.box((30, 30, 60)).export(file_type="stl"))
    c.state(t, mesh_id="stl:" + str(src))
    saved = []
    for height in (80, 80.4):  # one rounded height, two different models
        _, result = await c.tool.resize_model(height, **c.kw())
        assert result["status"] == "ok" and result["saved_to"] and "save_error" not in result
        saved.append(os.path.basename(result["saved_to"]))
        c.state(t, mesh_id="stl:" + str(src))
    assert saved[0] != saved[1] and all(os.path.exists(c.prints / n) for n in saved)
    for name in saved:
        assert len(name.encode("utf-8")) <= 210 and name.startswith("модель") and "_80mm_" in name
        assert name.endswith(".stl") and len(name.rsplit("_", 1)[1]) == len("a1b2c3.stl")


async def test_a_copy_that_cannot_be_saved_is_reported(t, tmp_path):
    c = Call(t, tmp_path)
    blocked = tmp_path / "not-a-folder"
    blocked.write_text("x")
    c.tool.valves.prints_dir = str(blocked)
    out = t._rescale_stl(trimesh.creation.box((30, 30, 60)).export(file_type="stl"), 50, 1000)
    kw = c.kw()
    _, result = await t._deliver_exact(c.tool, out, "cup", "x", kw["__request__"], kw["__user__"], c.metadata,
                                      t._Emitter(c.emit))
    assert result["status"] == "ok" and result["saved_to"] is None and result["mesh_id"] == ""
    assert result["save_error"] and "could not be saved" in result["save_note"]
    assert c.statuses()[-1].startswith("⚠️ Model ready (the STL copy could not be saved: ")


async def test_a_built_mesh_whose_copy_cannot_be_saved_is_reported(t, tmp_path, monkeypatch):
    c = Call(t, tmp_path)
    blocked = tmp_path / "not-a-folder"
    blocked.write_text("x")
    c.tool.valves.prints_dir = str(blocked)
    glb = trimesh.creation.box((0.3, 1.0, 0.3)).export(file_type="glb")

    async def fetch(v, ref):
        return glb

    monkeypatch.setattr(t, "_fetch_3d", fetch)
    _, result = await t._finish_mesh(c.tool, "tavro/mesh_00012_.glb", 100, {}, object(), {"id": "u1"},
                                     c.metadata, t._Emitter(c.emit))
    assert result["status"] == "ok" and result["saved_to"] is None
    assert result["save_error"] and "could not be saved" in result["save_note"]
    assert c.statuses()[-1].startswith("⚠️ Model ready (the STL copy could not be saved: ")


async def test_open_in_slicer(t, tmp_path, monkeypatch):
    out = tmp_path / "started.json"
    monkeypatch.setenv("TAVRO_FAKE_SLICER_OUT", str(out))
    c = Call(t, tmp_path, slicers_json=json.dumps({"bambu-studio": _slicer_program(tmp_path)}))
    assert (await c.tool.open_in_slicer(**c.kw()))["error"] == "No STL in this chat yet: make the 3D model first."
    stl = c.prints / "a.stl"
    stl.write_bytes(b"x")
    c.state(t, saved_to=str(stl))
    r = await c.tool.open_in_slicer("x1", **c.kw())
    assert r == {"status": "ok", "slicer": "Bambu Studio", "printer": "Bambu X1 Carbon", "file": str(stl)}
    assert _wait_for(str(out))["argv"] == [str(stl)]
    assert c.statuses()[-1].endswith("Opened in Bambu Studio")
    assert (await c.tool.open_in_slicer("ender", **c.kw()))["error"] == "Printer 'ender' not found."


async def test_open_in_slicer_without_the_slicer_or_with_a_broken_one(t, tmp_path):
    c = Call(t, tmp_path)
    stl = c.prints / "a.stl"
    stl.write_bytes(b"x")
    c.state(t, saved_to=str(stl))
    r = await c.tool.open_in_slicer("mars", **c.kw())
    assert r["error"] == "Slicer 'cura' for Elegoo Mars is not installed on this PC."
    assert r["next"].startswith("Tell the user to install it")
    c.tool.valves = c.tool.Valves(printers_json=json.dumps(DOC), prints_dir=str(c.prints), language="en",
                                  slicers_json=json.dumps({"cura": str(tmp_path / "gone")}))
    r = await c.tool.open_in_slicer("mars", **c.kw())
    assert r["status"] == "error" and r["error"].startswith("The slicer could not be started")


@pytest.mark.parametrize("slicer_ok", [True, False], ids=["slicer-opens", "slicer-fails-to-start"])
async def test_a_delivered_figure_gets_its_copy_fit_advice_supports_and_slicer(t, tmp_path, monkeypatch, slicer_ok):
    out_file = tmp_path / "started.json"
    monkeypatch.setenv("TAVRO_FAKE_SLICER_OUT", str(out_file))
    program = _slicer_program(tmp_path) if slicer_ok else str(tmp_path / "gone")
    c = Call(t, tmp_path)
    c.tool.valves = c.tool.Valves(printers_json=json.dumps({"default": "x1c", "printers": [X1]}),
                                  prints_dir=str(c.prints), language="en", auto_open_slicer=True,
                                  slicers_json=json.dumps({"bambu-studio": program}))
    # a figure (Y up, as generated) with an arm held out: it needs supports
    body = trimesh.creation.box((0.3, 1.0, 0.3))
    arm = trimesh.creation.box((0.6, 0.1, 0.1))
    arm.apply_translation((0.3, 0.2, 0))
    figure = t._to_mesh(t._union([t._to_solid(body), t._to_solid(arm)]))
    for _ in range(3):
        figure = figure.subdivide()
    glb = figure.export(file_type="glb")

    async def fetch(v, ref):
        return glb

    monkeypatch.setattr(t, "_fetch_3d", fetch)
    page, result = await t._finish_mesh(c.tool, "tavro/mesh_00012_.glb", 152, {}, object(), {"id": "u1"},
                                        c.metadata, t._Emitter(c.emit))
    assert result["saved_to"] == str(c.prints / "tavro_mesh_00012__152mm.stl")
    assert os.path.getsize(result["saved_to"]) > 0
    assert result["fits_printer"] is True and result["printer"]["name"] == "Bambu X1 Carbon"
    supports = result["print_advice"]["supports"]
    assert supports["needed"] and supports["slicer_settings"].startswith("Bambu Studio")
    state = await t._chat_state(c.metadata)
    assert state["stl_path"] == result["saved_to"]
    if slicer_ok:
        assert result["opened_in_slicer"] == "Bambu Studio"
        assert _wait_for(str(out_file))["argv"] == [result["saved_to"]]
        assert c.statuses()[-1].endswith("Model ready, opened in Bambu Studio")
    else:
        assert result["opened_in_slicer"] is None
        assert c.statuses()[-1].endswith("Model ready")


@pytest.mark.parametrize("note", [None, "Say the size."], ids=["rescaled", "with-a-note"])
async def test_an_exact_model_hanging_just_over_the_bed_is_said_in_its_note(t, tmp_path, note):
    # a slab 0.3 mm over the bed on a small leg, as a part made to measure or a scan may stand
    leg, slab = trimesh.creation.box((4, 4, 1.3)), trimesh.creation.box((30, 30, 5))
    leg.apply_translation((0, 0, 0.65))
    slab.apply_translation((0, 0, 2.8))
    model = t._to_mesh(t._union([t._to_solid(leg), t._to_solid(slab)]))
    c = Call(t, tmp_path)
    c.tool.valves = c.tool.Valves(printers_json=json.dumps({"default": "x1c", "printers": [X1]}),
                                  prints_dir=str(c.prints), language="en")
    out = t._mesh_outputs(model, 1000)
    if note:
        out["note"] = note
    kw = c.kw()
    _, result = await t._deliver_exact(c.tool, out, "part", "x", kw["__request__"], kw["__user__"], c.metadata,
                                      t._Emitter(c.emit))
    assert result["print_advice"]["supports"]["near_bed"]["spots"] == 1
    assert result["note"].startswith(note or "Say in a line")
    assert "too low for any support and are left to the slicer (print_advice.supports.near_bed" in result["note"]
