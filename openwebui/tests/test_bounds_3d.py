"""What a user's file or description expands stays bounded: each hostile input is refused, or finishes, within a
small memory figure, and the heavy work of a call runs in a worker under a ceiling that the serving process
outlives. The hostile inputs themselves always run inside the worker under CEILING_MB, so one that is not
bounded fails its test with the worker's error instead of taking the machine's memory."""
import builtins
import io
import json
import os
import resource
import struct
import sys
import time
import tracemalloc
import zipfile

import numpy as np
import pytest
import trimesh

CEILING_MB = 700
GROWTH_MB = 250  # what a bounded input may add to the worker's resident memory
TRACED_MB = 120  # and what Python and NumPy may allocate at the peak


@pytest.fixture(scope="module")
def tool(tool3d):
    return tool3d


def _status_mb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def _probe(tool_name, make, make_args, fn_name, rest):
    """Runs in the worker: the input made first, then how the tool's function ended with it ("ok" or its error
    text), how much the resident memory grew at the peak and tracemalloc's peak, both in MB."""
    fn = getattr(sys.modules[tool_name], fn_name)
    data = make(*make_args)
    start = _status_mb("VmRSS")
    tracemalloc.start()
    try:
        fn(data, *rest)
        outcome = "ok"
    except Exception as e:  # noqa: BLE001 - the refusal is what is measured
        outcome = "refused: %s" % e
    traced = tracemalloc.get_traced_memory()[1] / 2.0 ** 20
    tracemalloc.stop()
    return outcome, _status_mb("VmHWM") - start, traced


def _measured(tool, make, make_args, fn_name, rest):
    tool._work_limits(CEILING_MB, 120)
    return tool._in_worker(_probe, tool.__name__, make, make_args, fn_name, rest)


# -- hostile inputs --


def _nested(depth):
    node = {"box": [1, 1, 1]}
    for _ in range(depth):
        node = {"union": [node]}
    return node


def _nested_text(depth):
    return json.dumps(_nested(depth))


_BIG_ARRAY = {"array": {"n": 200, "step": [2000, 0, 0], "of": {"sphere": {"r": 999}}}}


def _zip_of(name, chunk, times):
    """A zip holding one entry of chunk repeated, written in pieces so that the text is never whole in memory."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        with z.open(name, "w") as f:
            f.write(b"v 0 0 0\nv 1 0 0\nv 0 1 0\n")
            for _ in range(times):
                f.write(chunk)
    return buf.getvalue()


def _gltf_without_data():
    doc = {"asset": {"version": "2.0"}, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0}],
           "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}],
           "accessors": [{"componentType": 5126, "count": 300000000, "type": "VEC3"},
                         {"componentType": 5125, "count": 900000000, "type": "SCALAR"}]}
    return json.dumps(doc).encode()


def _glb_of(doc):
    text = json.dumps(doc).encode()
    text += b" " * (-len(text) % 4)
    return b"glTF" + struct.pack("<II", 2, 20 + len(text)) + struct.pack("<I", len(text)) + b"JSON" + text


def _off_declaring(vertices, faces):
    return b"OFF\n%d %d 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n" % (vertices, faces)


def _ascii_ply_declaring(vertices, faces):
    head = ("ply\nformat ascii 1.0\nelement vertex %d\nproperty float x\nproperty float y\nproperty float z\n"
            "element face %d\nproperty list uchar int vertex_indices\nend_header\n" % (vertices, faces))
    return head.encode() + b"0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"


def _ply_without_data():
    head = ("ply\nformat binary_little_endian 1.0\nelement vertex 5000000\nproperty float x\nproperty float y\n"
            "property float z\nelement face 1900000\nproperty list uchar int vertex_indices\nend_header\n")
    return head.encode() + b"\0" * 64


def _cube_and_far_point(far):
    cube = trimesh.creation.box((20, 20, 20)).subdivide().subdivide()
    lines = ["v %.6f %.6f %.6f" % tuple(v) for v in cube.vertices]
    lines += ["v 10 %.1f 10" % (far / 2), "v 10 %.1f 10" % far]  # an OBJ has Y up: the point is far above
    lines += ["f %d %d %d" % tuple(f + 1) for f in cube.faces]
    corner = 1 + int(np.argmax(cube.vertices.sum(axis=1)))
    lines.append("f %d %d %d" % (corner, len(cube.vertices) + 1, len(cube.vertices) + 2))  # no area at all
    return "\n".join(lines).encode()


def _slivers_and_specks():
    """2,000 long slivers across the whole model and 2,001 specks: the typical triangle is a speck."""
    tris = []
    for i in range(2000):
        y = i * 0.05
        tris.append([[0, y, 10], [200, 200 + y, 10], [200, 200 + y + 0.01, 10.001]])
    for i in range(2001):
        x = (i % 50) * 0.05
        tris.append([[x, 0, 0], [x + 0.01, 0, 0], [x, 0.01, 0]])
    return trimesh.Trimesh(**trimesh.triangles.to_kwargs(np.asarray(tris, dtype=np.float64)))


def _usdc_of_faces(path, faces):
    """Writes a crate file of one triangle repeated `faces` times (small: the crate packs the arrays)."""
    from pxr import Usd, UsdGeom, Vt

    stage = Usd.Stage.CreateNew(path)
    mesh = UsdGeom.Mesh.Define(stage, "/scan")
    mesh.GetPointsAttr().Set(Vt.Vec3fArray([(0, 0, 0), (1, 0, 0), (0, 1, 0)]))
    mesh.GetFaceVertexCountsAttr().Set(Vt.IntArray.FromNumpy(np.full(faces, 3, dtype=np.int32)))
    mesh.GetFaceVertexIndicesAttr().Set(Vt.IntArray.FromNumpy(np.tile(np.arange(3, dtype=np.int32), faces)))
    stage.GetRootLayer().Save()
    return os.path.getsize(path)


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _plain_obj(faces):
    return b"v 0 0 0\nv 1 0 0\nv 0 1 0\n" + b"f 1 2 3\n" * faces


def _obj_rows(head, row, times):
    return b"v 0 0 0\nv 1 0 0\nv 0 1 0\n" + head + row * times


def _binary_stl(faces):
    return b"\0" * 80 + struct.pack("<I", faces) + b"\0" * (50 * faces)


def _hostile_cases(tmp):
    usdc = os.path.join(tmp, "scan.usdc")
    part = (None, None, 5000)
    return [
        # name, (make the input, its arguments), (the tool's function, its other arguments), what it answers
        ("array of 200 big spheres", json.dumps, (_BIG_ARRAY,), "_make_part", part, "triangles"),
        ("union of two such arrays", json.dumps, ({"union": [_BIG_ARRAY, _BIG_ARRAY]},), "_make_part", part,
         "triangles"),
        ("399 nested unions", _nested_text, (398,), "_make_part", part, "levels deep"),
        ("zip of a 64 MB OBJ of one face repeated", _zip_of, ("scan.obj", b"f 1 2 3\n" * 131072, 64), "_load_scan",
         ("scan.zip",), "MiB of text"),
        ("OBJ of 3 million faces", _plain_obj, (3000000,), "_load_scan", ("scan.obj",), "more than 2000000"),
        ("USDC of 2.1 million faces", _read, (usdc,), "_load_scan", ("scan.usdc",), "more than 2000000"),
        ("glTF declaring data it lacks", _gltf_without_data, (), "_load_scan", ("scan.gltf",), "does not hold"),
        ("GLB declaring data it lacks", _glb_of, (json.loads(_gltf_without_data()),), "_load_scan", ("scan.glb",),
         "does not hold"),
        ("OFF declaring 3 million faces", _off_declaring, (3, 3000000), "_load_scan", ("scan.off",),
         "more than 2000000"),
        ("ASCII PLY declaring 3 million faces", _ascii_ply_declaring, (3, 3000000), "_load_scan", ("scan.ply",),
         "more than 2000000"),
        # an OBJ face is a polygon: its triangles are its corners less two, whatever blank follows the "f"
        ("OBJ of one face of 2.2 million corners", _obj_rows, (b"f", b" 1 2", 1100000), "_load_scan", ("scan.obj",), "more than 2000000"),
        ("OBJ of 2.1 million faces after a tab", _obj_rows, (b"", b"f\t1\t2\t3\n", 2100000), "_load_scan", ("scan.obj",), "more than 2000000"),
        ("OBJ of 2.1 million indented faces", _obj_rows, (b"", b"  f 1 2 3\r\n", 2100000), "_load_scan", ("scan.obj",), "more than 2000000"),
        ("binary PLY declaring data it lacks", _ply_without_data, (), "_load_scan", ("scan.ply",),
         "holds far less data"),
        ("binary STL of 2.1 million faces, taken in whole", _binary_stl, (2100000,), "_own_model", (),
         "more than 2000000"),
        ("cube with a point 1e10 mm away", _cube_and_far_point, (1e10,), "_prepare_scan", ("scan.obj", "auto", 0,
                                                                                            "longest", "none", 0),
         "ok"),
        ("support grid of long slivers over specks", _slivers_and_specks, (), "_TriangleGrid", (), "ok"),
    ]


def test_hostile_inputs_are_refused_or_finish_within_a_small_memory_bound(tool, tmp_path):
    tool._work_limits(CEILING_MB, 120)
    tool._in_worker(_usdc_of_faces, os.path.join(str(tmp_path), "scan.usdc"), 2100000)
    for name, make, make_args, fn_name, rest, expect in _hostile_cases(str(tmp_path)):
        outcome, grown, traced = _measured(tool, make, make_args, fn_name, rest)
        if expect == "ok":
            assert outcome == "ok", (name, outcome)
        else:
            assert outcome.startswith("refused") and expect in outcome, (name, outcome)
        assert grown < GROWTH_MB and traced < TRACED_MB, (name, grown, traced)


def test_the_support_grid_stays_within_a_few_entries_a_triangle_and_still_finds_the_surface(tool):
    mesh = _slivers_and_specks()
    grid = tool._TriangleGrid(mesh)
    assert len(grid.keys) <= max(8 * len(mesh.faces), 1 << 20)
    # a speck is still found straight below a point above it, and the slivers above it are not in the way
    assert tool._ray_down(mesh, [[0.004, 0.002, 5]], grid) == [pytest.approx(0.0)]
    plate = trimesh.creation.box((40, 40, 2))
    plate.apply_translation((0, 0, 11))
    below = trimesh.creation.box((40, 40, 2))
    both = trimesh.util.concatenate([plate, below])
    assert tool._ray_down(both, [[3, 3, 9.5]]) == [pytest.approx(1.0)]


def _crossing_slabs(n):
    """Three arrays of thin slabs through each other, like the bars of a lattice: few triangles in, but every
    slab crosses every other one, and the union's triangles grow with n cubed."""
    size = 2 * n
    return {"union": [{"array": {"n": n, "step": [2, 0, 0], "of": {"box": [1, size, size]}}},
                      {"array": {"n": n, "step": [0, 2, 0], "of": {"box": [size, 1, size]}}},
                      {"array": {"n": n, "step": [0, 0, 2], "of": {"box": [size, size, 1]}}}]}


@pytest.mark.parametrize("spec, error", [
    (_BIG_ARRAY, "array of 200 copies: the part would hold about 6553600 triangles"),
    (_crossing_slabs(200), "union: the shapes cross each other so often"),
    # within the triangles, but its crossings close thousands of cells, each a hollow of its own
    (_crossing_slabs(40), "separate pieces and closed hollows"),
    ({"polar": {"n": 100, "of": {"sphere": {"d": 900}, "move": [1000, 0, 0]}}}, "polar of 100 copies"),
    ({"revolve": {"points": [[900, z] for z in range(0, 2000)] + [[0, 2000], [0, 0]]}}, "revolve: the part"),
    (_nested(41), "nests more than 40 levels deep"),
    ('[' * 100000 + ']' * 100000, "nests more than 40 levels deep"),
], ids=["array", "crossing slabs", "closed cells", "polar", "revolve", "nodes nested", "lists nested"])
def test_part_descriptions_past_the_budget_get_a_part_error_with_what_to_change(tool, spec, error):
    tool._work_limits(CEILING_MB, 120)  # one that is not refused fails here, under the ceiling
    with pytest.raises(tool.PartError) as e:
        tool._in_worker(tool._make_part, json.dumps(spec) if not isinstance(spec, str) else spec, None, None, 5000)
    assert error in str(e.value)
    if "triangles" in str(e.value):
        assert "fewer copies" in str(e.value)


def test_crossing_shapes_within_the_budget_are_built(tool):
    out = tool._make_part(json.dumps(_crossing_slabs(10)), None, None, 5000)
    assert out["faces"] > 1000 and out["size_mm"]["height"] == pytest.approx(20)


def test_parts_within_the_budget_and_the_depth_are_built(tool):
    out = tool._make_part(json.dumps(_nested(38)), None, None, 5000)
    assert out["size_mm"]["width"] == pytest.approx(1)
    out = tool._make_part(json.dumps({"array": {"n": 10, "step": [30, 0, 0], "of": {"sphere": {"d": 20}}}}), None,
                          None, 5000)
    assert out["separate_pieces"] == 10


# -- the worker --


class _Own(ValueError):
    pass


def _raises(tool_name, kind, text):
    raise (getattr(sys.modules[tool_name], kind, None) or getattr(builtins, kind, None) or _Own)(text)


def _grab(mb):
    return len(bytearray(mb * 1024 * 1024))


def _no_way_back():
    raise ValueError("no way back")


class _Unreadable:
    """Pickles in the child, but its unpickling fails in the serving process."""

    def __reduce__(self):
        return _no_way_back, ()


def _unreadable():
    return _Unreadable()


@pytest.mark.parametrize("forked", [False, True])
def test_an_answer_that_cannot_be_read_back_is_said_as_such_not_as_the_ceiling(tool, monkeypatch, forked):
    if forked:
        monkeypatch.setattr(tool, "_WORK_SOURCE", None)
    tool._set_lang("en")
    tool._work_limits(256, 30)
    with pytest.raises(Exception) as e:
        tool._in_worker(_unreadable)
    assert not isinstance(e.value, tool.WorkLimitError), e.value
    assert "could not be read back" in str(e.value) and "no way back" in str(e.value), e.value


def test_the_worker_gives_back_results_and_errors_as_they_were(tool):
    tool._work_limits(256, 30)
    assert tool._in_worker(dict, a=b"\0" * 3000000, n=3)["n"] == 3
    cases = [("PartError", tool.PartError, "a part error"), ("ValueError", ValueError, "a value error"),
             ("KeyError", KeyError, "k"), ("_Own", RuntimeError, "a class the tool does not know")]
    for kind, expected, text in cases:
        with pytest.raises(Exception) as e:
            tool._in_worker(_raises, tool.__name__, kind, text)
        assert type(e.value) is expected and text in str(e.value), (kind, e.value)


@pytest.mark.parametrize("forked", [False, True])  # a fork when the tool's text is unknown
@pytest.mark.parametrize("memory_mb, seconds, fn, args, error", [
    (64, 30, _grab, (512,), "memory ceiling of 64 MB (valve work_memory_mb)"),
    (64, 1, time.sleep, (30,), "within 1 s (valve work_seconds)"),
])
def test_work_past_a_limit_fails_with_that_limit_and_the_next_job_runs(tool, monkeypatch, forked, memory_mb, seconds,
                                                                       fn, args, error):
    if forked:
        monkeypatch.setattr(tool, "_WORK_SOURCE", None)
    tool._set_lang("en")
    tool._work_limits(memory_mb, seconds)
    with pytest.raises(tool.WorkLimitError) as e:
        tool._in_worker(fn, *args)
    assert error in str(e.value)
    tool._work_limits(256, 60)
    assert tool._in_worker(_grab, 8) == 8 * 1024 * 1024


def test_the_default_ceiling_is_a_share_of_the_machine(tool):
    assert tool._default_work_mb(16384) == 4096
    assert tool._default_work_mb(2048) == 1024  # never below a gigabyte
    assert tool._work_limits("nonsense", -5) == (tool._default_work_mb(), float(tool.WORK_SECONDS))
    assert tool._work_limits(3000, 90) == (3000, 90.0)


from fakes.fake_file_store import FakeFileStore  # noqa: E402


@pytest.fixture
def live(load_tool, tmp_path):
    mod = load_tool("tools/tavro_3d.py")
    mod._set_lang("en")
    store = FakeFileStore()
    mod._WEBUI = store
    t = mod.Tools()
    t.valves = mod.Tools.Valves(prints_dir=str(tmp_path / "prints"), language="en", queue_file="",
                                printers_json="{}", work_memory_mb=1)
    return mod, store, t


async def test_an_ordinary_call_under_a_low_ceiling_fails_with_it_and_the_server_serves_the_next(live, events):
    mod, store, t = live
    limits = resource.getrlimit(resource.RLIMIT_DATA)
    spec = '{"array": {"n": 8, "step": [50, 0, 0], "of": {"sphere": {"d": 40}}}}'  # eight balls, 13 MB of STL
    out = await t.design_part(spec=spec, __user__={"id": "u1"}, __event_emitter__=events)
    assert out["status"] == "error" and "memory ceiling of 1 MB (valve work_memory_mb)" in out["error"], out
    assert events.statuses()[-1].endswith("Error: " + out["error"])
    # the ceiling was a child's: the serving process keeps its own limits
    assert resource.getrlimit(resource.RLIMIT_DATA) == limits
    t.valves = mod.Tools.Valves(prints_dir=t.valves.prints_dir, language="en", queue_file="", printers_json="{}")
    page, result = await t.design_part(spec=spec, __user__={"id": "u1"}, __event_emitter__=events)
    assert result["status"] == "ok" and result["separate_pieces"] == 8


# -- sizes --


def _3mf_in(unit):
    data = trimesh.exchange.threemf.export_3MF(trimesh.creation.box((10, 20, 30)))
    src, buf = zipfile.ZipFile(io.BytesIO(data)), io.BytesIO()
    with zipfile.ZipFile(buf, "w") as out:
        for info in src.infolist():
            body = src.read(info)
            if info.filename.lower().endswith(".model"):
                body = body.replace(b'unit="millimeter"', b'unit="%s"' % unit.encode() if unit else b"")
            out.writestr(info, body)
    return buf.getvalue()


@pytest.mark.parametrize("unit, told, scale, text", [
    ("inch", "auto", 25.4, "inches (3MF)"),
    ("meter", "auto", 1000.0, "metres (3MF)"),
    ("micron", "auto", 0.001, "microns (3MF)"),
    ("centimeter", "auto", 10.0, "centimetres (3MF)"),
    ("", "auto", 1.0, "millimetres (3MF)"),  # none named: the format's millimetres
    ("inch", "mm", 1.0, "mm (as told)"),  # the user's word wins
])
def test_a_3mf_is_read_in_its_own_unit(tool, unit, told, scale, text):
    mesh, read_as = tool._load_scan(_3mf_in(unit), "part.3mf", told)
    assert read_as["units"] == text
    assert sorted(mesh.extents) == pytest.approx(sorted(np.array([10, 20, 30]) * scale), rel=1e-6)


def test_a_3mf_in_an_unknown_unit_is_refused_unless_told(tool):
    with pytest.raises(ValueError, match='unknown unit "furlong"'):
        tool._load_scan(_3mf_in("furlong"), "part.3mf", "auto")
    _, read_as = tool._load_scan(_3mf_in("furlong"), "part.3mf", "cm")
    assert read_as["units"] == "cm (as told)"


def _stl(mesh):
    return mesh.export(file_type="stl")


@pytest.mark.parametrize("mesh, size, axis, error", [
    (trimesh.creation.cylinder(radius=10, height=0.02), 40, "height", "at 40 mm height it would be 40000 mm across"),
    (trimesh.creation.box((20, 20, 0.02)), 40, "height", "more than 2000 mm"),
    (trimesh.creation.box((2000, 5, 5)), 1000, "depth", "at 1000 mm depth it would be 400000 mm across"),
])
def test_a_flat_scan_is_not_scaled_past_the_largest_print(tool, mesh, size, axis, error):
    with pytest.raises(ValueError, match="The scan is flat") as e:
        tool._prepare_scan(_stl(mesh), "disc.stl", known_size_mm=size, known_axis=axis, smooth=0)
    assert error in str(e.value)


async def test_scan_to_print_refuses_to_stand_a_disc_up(live, events):
    mod, store, t = live
    t.valves = mod.Tools.Valves(prints_dir=t.valves.prints_dir, language="en", queue_file="", printers_json="{}")
    store.add("u1", "disc.stl", _stl(trimesh.creation.cylinder(radius=10, height=0.02)))
    out = await t.scan_to_print(known_size_mm=40, known_axis="height", __user__={"id": "u1"},
                                __event_emitter__=events)
    assert out["status"] == "error" and out["error"].startswith("The scan is flat"), out


def _big_plain_png(side=4000):
    from PIL import Image

    buf = io.BytesIO()
    Image.new("RGB", (side, side), (250, 250, 250)).save(buf, format="PNG")
    return buf.getvalue()  # a few KB that decode to 48 MB


class _Valves:
    comfyui_url = "http://127.0.0.1:9"

    def __init__(self, folder):
        self.workflows_dir = os.path.join(folder, "a", "b")


class _Quiet:
    async def status(self, *a, **k):
        return None


async def _face_road(tool, folder, png):
    return await tool._face_pass(_Valves(folder), _Quiet(), png, png)


@pytest.mark.parametrize("road", [_face_road], ids=["face pass"])
async def test_picture_work_past_a_low_ceiling_fails_with_it_and_the_server_goes_on(tool, tmp_path, road):
    tool._set_lang("en")
    png = _big_plain_png()
    tool._work_limits(16, 60)
    with pytest.raises(tool.WorkLimitError) as e:
        await road(tool, str(tmp_path), png)
    assert "memory ceiling of 16 MB" in str(e.value)
    tool._work_limits(0, 0)  # the same picture under the ordinary ceiling: the serving process is still whole
    await road(tool, str(tmp_path), png)


def _encoded(size, fmt):
    from PIL import Image

    buf = io.BytesIO()
    Image.new("RGB", size, (200, 120, 40)).save(buf, format=fmt)
    return buf.getvalue()


def _decoded_size(tool_name, data):
    return sys.modules[tool_name]._image(data).size


@pytest.mark.parametrize("size, fmt, want", [
    ((8200, 8200), "JPEG", (4100, 4100)),  # decoded at half scale, within the ceiling
    ((8200, 8200), "PNG", "too large"),  # no smaller decode: refused before it is decoded
    ((30, 20), "PNG", (30, 20)),
])
def test_a_large_picture_is_decoded_small_or_refused_before_its_decode(tool, size, fmt, want):
    data = _encoded(size, fmt)
    tool._work_limits(200, 60)  # a full decode takes 200 MB, and twice that with its copy
    if isinstance(want, str):
        with pytest.raises(ValueError, match=want):
            tool._in_worker(_decoded_size, tool.__name__, data)
    else:
        assert max(tool._in_worker(_decoded_size, tool.__name__, data)) <= max(want)


def test_the_face_closeup_stays_within_the_picture_bound(tool):
    assert tool._closeup_box((0, 0, 4000, 4000))[2] <= 4096
    assert tool._closeup_box((100, 100, 50, 60)) == (47, 52, 156)
