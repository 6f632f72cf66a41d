"""Splitting a model for printing, measured on meshes made with trimesh and manifold3d: every piece and plate
a closed solid, volumes kept less the pin holes, each piece on the usable bed in its pose."""
import io
import json
import math
import os
import pickle
import re

import manifold3d
import numpy as np
import pytest
import trimesh

from test_print_prep import _slicer_read
from test_printers import Call

FDM = {"id": "x1", "name": "X1", "type": "fdm", "nozzle": 0.4, "build": [256, 256, 256], "slicer": "bambu-studio"}
SMALL = {"id": "mini", "name": "Mini", "type": "fdm", "nozzle": 0.4, "build": [100, 100, 100]}
RESIN = {"id": "mars", "name": "Mars", "type": "resin", "build": [130, 80, 160]}
FDM6 = {"id": "x6", "name": "X6", "type": "fdm", "nozzle": 0.6, "build": [256, 256, 256]}  # feet 3.6 mm round


@pytest.fixture
def t(tool3d):
    tool3d._set_lang("en")
    return tool3d


def box(size, at):
    b = trimesh.creation.box(size)
    b.apply_translation(at)
    return b


def joined(t, *meshes):
    return t._to_mesh(t._union([t._to_solid(m) for m in meshes]))


def figure_on_plinth(t, scale=1.0):
    plinth = box((60, 60, 10), (0, 0, 5))
    body = trimesh.creation.cylinder(radius=12, height=60, sections=48)
    body.apply_translation((0, 0, 40))
    head = trimesh.creation.icosphere(subdivisions=3, radius=10)
    head.apply_translation((0, 0, 75))
    arm = box((50, 6, 6), (0, 0, 55))
    m = joined(t, plinth, body, head, arm)
    m.apply_scale(scale)
    return m


def tee(t):
    return joined(t, box((12, 12, 50), (0, 0, 25)), box((70, 12, 12), (0, 0, 56)))


def l_bracket_missing_an_ear(t):
    """An L bracket: a base plate, an upright plate, one triangular ear (the other broke off)."""
    base = box((60, 40, 6), (0, 0, 3))
    upright = box((60, 6, 50), (0, 17, 25))
    wedge = trimesh.Trimesh(vertices=[[-30, 14, 6], [-30, -20, 6], [-30, 14, 40], [-26, 14, 6], [-26, -20, 6],
                                      [-26, 14, 40]],
                            faces=[[0, 2, 1], [3, 4, 5], [0, 1, 4], [0, 4, 3], [1, 2, 5], [1, 5, 4], [0, 3, 5],
                                   [0, 5, 2]])
    wedge.fix_normals()
    return joined(t, base, upright, wedge)


def stl(mesh):
    return mesh.export(file_type="stl")


def load(data):
    return trimesh.load(io.BytesIO(data), file_type="stl")


def pin_volume(t, rules, holes):
    """What the holes take out: each a 24-sided prism of 2 × 4 mm (the tests' cuts are thick enough)."""
    r = rules["pin_r"]
    return holes * 0.5 * 24 * r * r * math.sin(2 * math.pi / 24) * 8.0


def assert_printable(t, result, model, rules, exact_pins=True):
    total = 0.0
    bed_long, bed_short = max(rules["bed"]), min(rules["bed"])
    for p in result["pieces"]:
        m = load(p["stl"])
        assert m.is_watertight and m.is_winding_consistent and m.volume > 0
        t._to_solid(m)  # a valid manifold3d solid
        assert m.bounds[0][2] == pytest.approx(0, abs=1e-6)
        long_side, short_side = sorted(m.extents[:2], reverse=True)
        # with its columns, when they are built in
        assert long_side <= bed_long + 1e-6 and short_side <= bed_short + 1e-6
        assert m.extents[2] <= rules["z"] + 1e-6
        if not p["supports"]["in_file"]:
            total += m.volume
    for plate in result["plates"]:
        m = load(plate["stl"])
        assert m.is_watertight and m.is_winding_consistent
        t._to_solid(m)
        lo, hi = m.bounds
        assert lo[0] >= -rules["bed"][0] / 2 - 1e-6 and hi[0] <= rules["bed"][0] / 2 + 1e-6
        assert lo[1] >= -rules["bed"][1] / 2 - 1e-6 and hi[1] <= rules["bed"][1] / 2 + 1e-6
    if exact_pins and not any(p["supports"]["in_file"] for p in result["pieces"]):
        want = model.volume - pin_volume(t, rules, result["pin_holes"])
        assert total == pytest.approx(want, rel=0.005)


@pytest.mark.parametrize(
    "make, printer, mode, heights, pieces, cuts",
    [
        (lambda t: figure_on_plinth(t), FDM, "fit", [], 2, 1),  # fits, still cut once
        (lambda t: figure_on_plinth(t), FDM, "base", [], 2, 1),
        (lambda t: figure_on_plinth(t), FDM, "heights", [12, 40], 3, 2),
        (lambda t: figure_on_plinth(t), FDM, "none", [], 1, 0),
        (lambda t: figure_on_plinth(t, 3.0), FDM, "fit", [], 2, 1),  # 255 mm tall: two pieces
        (tee, FDM, "fit", [], 2, 1),
        (l_bracket_missing_an_ear, FDM, "fit", [], 2, 1),
        (lambda t: box((40, 40, 90), (0, 0, 45)), SMALL, "fit", [], 2, 1),
    ],
    ids=["figure-fit", "figure-base", "figure-heights", "figure-none", "tall-figure", "tee", "l-bracket", "box"],
)
def test_split_pieces_are_printable_solids(t, make, printer, mode, heights, pieces, cuts):
    model = make(t)
    model.apply_translation((0, 0, -model.bounds[0][2]))
    r = t._split_for_print(stl(model), mode, 0, heights, printer, True, "auto")
    assert len(r["pieces"]) == pieces and len(r["cuts_mm"]) == cuts
    assert_printable(t, r, model, t._print_rules(printer))
    zs = [(p["z_from"], p["z_to"]) for p in r["pieces"]]
    assert zs == sorted(zs)
    assert zs[0][0] == 0 and zs[-1][1] == pytest.approx(round(model.extents[2], 1))
    if mode == "base":
        assert r["cuts_mm"][0] == pytest.approx(10, abs=0.5)  # where the plinth ends
    if mode == "heights":
        assert r["cuts_mm"] == [12.0, 40.0]


def test_three_parts_of_a_90_mm_figure(t):
    model = figure_on_plinth(t, 90 / 85)
    r = t._split_for_print(stl(model), "fit", 3, [], FDM, True, "none")
    c1, c2 = r["cuts_mm"]
    assert 21 <= c1 <= 39  # target 30, window 9
    half = (90 - c1) / 2
    assert abs(c2 - (c1 + half)) <= 0.3 * half + 0.01


@pytest.mark.parametrize("text, heights", [("12;40, abc,0.3", [12.0, 40.0, 0.3]), ("", []), ("nan,inf,5", [5.0]),
                                           (" 7 ; ; 1e1", [7.0, 10.0])])
def test_cut_heights_from_text(t, text, heights):
    assert t._split_heights(text) == heights


def test_heights_outside_the_model_are_ignored(t):
    model = figure_on_plinth(t)
    H = model.extents[2]
    r = t._split_for_print(stl(model), "heights", 0, [12, 40, 0.3, H - 0.2], FDM, True, "auto")
    assert r["cuts_mm"] == [12.0, 40.0]
    with pytest.raises(ValueError, match="found no place to cut"):
        t._split_for_print(stl(model), "heights", 0, [0.3, H - 0.2], FDM, True, "auto")
    with pytest.raises(ValueError, match="found no place to cut"):
        t._split_for_print(stl(box((20, 20, 20), (0, 0, 10))), "base", 0, [], FDM, True, "auto")


def test_a_bar_wider_than_the_bed_is_cut_across_at_its_waist(t):
    # 300 mm long, 50 mm tall, narrowest at 40 % of its length
    left = box((120, 30, 50), (-90, 0, 25))
    waist = box((12, 16, 50), (-24, 0, 25))
    right = box((170, 30, 50), (65, 0, 25))
    model = joined(t, left, waist, right)
    r = t._split_for_print(stl(model), "fit", 0, [], FDM, True, "none")
    assert r["side_cuts"] == 1 and r["cuts_mm"] == [] and len(r["pieces"]) == 2
    lengths = sorted(round(load(p["stl"]).extents.max()) for p in r["pieces"])
    assert 120 <= lengths[0] <= 132 and lengths[0] + lengths[1] == pytest.approx(300, abs=1)
    assert r["pin_holes"] >= 1
    assert_printable(t, r, model, t._print_rules(FDM))


def test_a_bar_cut_across_lies_on_its_base(t):
    model = box((300, 100, 50), (0, 0, 25))
    r = t._split_for_print(stl(model), "fit", 0, [], FDM, True, "auto")
    assert r["cuts_mm"] == [] and r["side_cuts"] == 1 and len(r["pieces"]) == 2 and r["pin_holes"] >= 1
    for p in r["pieces"]:
        assert p["pose"] == "standing" and p["size_mm"]["height"] == pytest.approx(50, abs=0.05)
        assert p["supports"]["points"] == 0  # the pin holes' walls are no overhang
    assert_printable(t, r, model, t._print_rules(FDM))


@pytest.mark.parametrize("mode, heights", [("none", []), ("heights", [5.0])])
def test_overlapping_bodies_stay_closed_each_and_say_so(t, mode, heights):
    # two boxes that overlap in an L, meeting at shared corner points: a file of several bodies, not united
    a, b = box((20, 10, 10), (10, 5, 5)), box((10, 20, 10), (5, 10, 5))
    r = t._split_for_print(stl(trimesh.util.concatenate([a, b])), mode, 0, heights, FDM, False, "none")
    for p in r["pieces"]:
        whole = p["_whole"]
        assert whole.is_watertight and p["watertight"] is True
        edges = np.sort(whole.edges, axis=1)
        assert np.unique(edges, axis=0, return_counts=True)[1].max() == 2  # no edge of four faces


def _square_face(side):
    return manifold3d.CrossSection.square((side, side), True)


@pytest.mark.parametrize("side, pins", [(4.0, 0), (10.0, 1), (40.0, 2)])
def test_pin_points(t, side, pins):
    rules = t._print_rules(FDM)
    points = t._pin_points(_square_face(side), rules)
    assert len(points) == pins
    inner = side / 2 - 2.5 * rules["pin_r"]
    for x, y in points:
        assert abs(x) <= inner + 1e-6 and abs(y) <= inner + 1e-6
    if pins == 2:
        (x1, y1), (x2, y2) = points
        assert math.hypot(x1 - x2, y1 - y2) == pytest.approx((side - 5 * rules["pin_r"]) / 2)


def test_a_cut_makes_pin_holes_in_both_faces(t):
    rules = t._print_rules(FDM)
    solid = t._to_solid(box((40, 40, 40), (0, 0, 20)))
    above, below, holes = t._cut(solid, (0, 0, 1), 20, rules)
    assert holes == [(4.0, 4.0), (4.0, 4.0)]
    hole = pin_volume(t, rules, 1) / 2  # 4 mm deep each side
    assert above.volume() == pytest.approx(40 * 40 * 20 - 2 * hole, rel=1e-6)
    assert below.volume() == pytest.approx(40 * 40 * 20 - 2 * hole, rel=1e-6)
    assert above.genus() == 0 and below.genus() == 0  # blind holes, not through
    thin_above, thin_below, none = t._cut(solid, (0, 0, 1), 2, rules)  # 2 mm less a 1 mm wall < 1.5 mm
    assert none == [] and thin_below.volume() == pytest.approx(40 * 40 * 2)
    _, _, off = t._cut(solid, (0, 0, 1), 20, rules, pins=False)
    assert off == []


def test_supports_auto_builds_on_resin_and_only_advises_on_filament(t):
    model = tee(t)
    for _ in range(2):
        model = model.subdivide()
    fdm = t._split_for_print(stl(model), "none", 0, [], FDM, True, "auto")
    piece = fdm["pieces"][0]
    assert fdm["supports"]["in_file"] is False and piece["supports"]["columns"] == 0
    small_tee = model.copy()
    small_tee.apply_scale(0.5)
    resin = t._split_for_print(stl(small_tee), "none", 0, [], RESIN, True, "auto")
    assert resin["supports"]["in_file"] is True and resin["supports"]["columns"] > 0
    with_columns = load(resin["pieces"][0]["stl"])
    assert with_columns.is_watertight and with_columns.volume > small_tee.volume
    added = t._split_for_print(stl(model), "none", 0, [], FDM, True, "add")
    assert added["supports"]["in_file"] is True
    assert_printable(t, added, model, t._print_rules(FDM), exact_pins=False)


@pytest.mark.parametrize("printer", [FDM, RESIN])
@pytest.mark.parametrize("void", ["box", "ball"])
def test_a_sealed_hollow_gets_no_columns_it_could_never_shed(t, printer, void):
    # a column built into a sealed hollow is shut in for good: the hollow's ceiling and low point are no overhang
    shell = t._to_solid(box((30, 30, 30), (0, 0, 15)))
    inner = box((20, 20, 20), (0, 0, 15)) if void == "box" else trimesh.creation.icosphere(3, 10).apply_translation(
        (0, 0, 15))
    model = t._to_mesh(shell - t._to_solid(inner))
    assert sorted(round(b.volume) for b in model.split(only_watertight=False))[0] < 0
    ov = t._overhangs(model, t._print_rules(printer))
    assert ov["area"] == 0 and len(ov["islands"]) == 0
    r = t._split_for_print(stl(model), "none", 0, [], printer, True, "add")
    p = r["pieces"][0]
    assert p["supports"]["points"] == 0 and p["supports"]["columns"] == 0
    assert p["_whole"].volume == pytest.approx(model.volume, rel=1e-6)


def test_an_overhang_past_the_contact_limit_leaves_the_rest_to_the_slicer_and_says_so(t):
    # a 200 x 200 mm roof on a post: about 2,500 contacts at 4 mm, far past the 800 one piece may have
    model = joined(t, box((20, 20, 30), (0, 0, 15)), box((200, 200, 3), (0, 0, 31.5)))
    ov = t._overhangs(model, t._print_rules(FDM))
    points = t._support_points(model, ov, t._print_rules(FDM))
    assert len(points) == 800 and ov["beyond_limit"] > 1000
    r = t._split_for_print(stl(model), "none", 0, [], FDM, True, "add")
    sup = r["pieces"][0]["supports"]
    assert sup["in_file"] is True and sup["left_to_slicer"] >= ov["beyond_limit"]
    assert r["supports"]["left_to_slicer"] == sup["left_to_slicer"]


@pytest.mark.parametrize(
    "sizes, plates",
    [
        ([(100, 100), (100, 100)], [[0, 1]]),
        ([(200, 200), (200, 200)], [[0], [1]]),
        ([(240, 50), (240, 50), (240, 50), (240, 50)], [[0, 1, 2, 3]]),
        ([(300, 20)], [[0]]),  # larger than the bed even turned: a plate of its own
        ([(50, 40), (120, 120), (60, 30)], [[1, 2, 0]]),  # larger side first
    ],
)
def test_plates(t, sizes, plates):
    rules = t._print_rules(FDM)
    layout = t._plates(sizes, rules)
    assert [[i for i, *_ in plate] for plate in layout] == plates
    for plate in layout:
        boxes = []
        for i, x, y, turned in plate:
            w, d = sizes[i][::-1] if turned else sizes[i]
            boxes.append((x, y, x + w, y + d))
            if max(sizes[i]) <= max(rules["bed"]):
                assert x + w <= rules["bed"][0] + 1e-9 and y + d <= rules["bed"][1] + 1e-9
        for a in range(len(boxes)):  # no two pieces overlap, the gap kept
            for b in range(a + 1, len(boxes)):
                A, B = boxes[a], boxes[b]
                apart = (A[2] + rules["gap"] <= B[0] + 1e-9 or B[2] + rules["gap"] <= A[0] + 1e-9
                         or A[3] + rules["gap"] <= B[1] + 1e-9 or B[3] + rules["gap"] <= A[1] + 1e-9)
                assert apart


def test_an_open_mesh_cannot_be_cut(t):
    b = box((10, 10, 10), (0, 0, 5))
    open_box = trimesh.Trimesh(b.vertices, b.faces[:-1], process=False)
    with pytest.raises(ValueError, match="the mesh is not closed: it cannot be cut"):
        t._split_for_print(stl(open_box), "fit", 0, [], FDM, True, "auto")


def test_parts_are_held_to_sixteen(t):
    model = box((20, 20, 200), (0, 0, 100))
    r = t._split_for_print(stl(model), "fit", 40, [], FDM, False, "none")
    assert len(r["pieces"]) == 16 and len(r["cuts_mm"]) == 15


# -- the tool function --


def _call(t, tmp_path, model, name="tavro_fig_abc123.stl"):
    c = Call(t, tmp_path)
    c.tool.valves = c.tool.Valves(printers_json=json.dumps({"default": "x1", "printers": [FDM, RESIN]}),
                                  prints_dir=str(c.prints), language="en")
    path = c.prints / name
    path.write_bytes(stl(model))
    c.state(t, saved_to=str(path))
    return c


async def test_split_model_one_piece_gives_one_file_and_no_plate(t, tmp_path):
    c = _call(t, tmp_path, figure_on_plinth(t))
    page, r = await c.tool.split_model(mode="none", supports="none", **c.kw())
    assert r["status"] == "ok" and r["printer"] == "X1" and r["build_mm"] == [256, 256, 256]
    assert r["plates"] == [{"plate": 1, "parts": [1]}]
    assert [p["file"] for p in r["parts"]] == ["tavro_fig_abc123_print.stl"]
    assert sorted(f["name"] for f in c.server.files.values()) == ["tavro_fig_abc123_print.stl"]
    assert (c.prints / "tavro_fig_abc123_print.stl").is_file()
    assert r["supports"]["slicer_settings"].startswith("Bambu Studio")
    assert c.statuses()[-1].endswith("Done: 1 parts on 1 plates")
    scene = trimesh.load(io.BytesIO(_page_glb(page)), file_type="glb")
    assert len(scene.geometry) == 1  # the piece alone, no plate


async def test_split_model_several_pieces_with_plates(t, tmp_path):
    c = _call(t, tmp_path, figure_on_plinth(t))
    page, r = await c.tool.split_model(mode="heights", heights_mm="12;40", **c.kw())
    assert [p["file"] for p in r["parts"]] == ["tavro_fig_abc123_part%d.stl" % k for k in (1, 2, 3)]
    assert [p["file"] for p in r["plates"]] == ["tavro_fig_abc123_plate1.stl"]
    assert r["cuts_mm"] == [12.0, 40.0] and r["pin_holes"] > 0
    assert "filament" in r["note"]
    assert all(p["watertight"] is True for p in r["parts"]) and "watertight ✓" in _page_text(page)
    names = sorted(os.listdir(c.prints))
    assert "tavro_fig_abc123_plate1.stl" in names and "tavro_fig_abc123_part3.stl" in names
    scene = trimesh.load(io.BytesIO(_page_glb(page)), file_type="glb")
    assert len(scene.geometry) == 3 + 1 + 3  # pieces, plate, pieces on the plate


def _ledge_over_a_base(t, arm):
    """A post on a base with a ledge 2.5 mm above the base (no room for a column there) and, with arm, a bar
    at the top reaching out over the bed (room for columns)."""
    parts = [box((20, 20, 5), (0, 0, 2.5)), box((4, 4, 30), (0, 0, 15)), box((16, 16, 1), (0, 0, 8))]
    if arm:
        parts.append(box((70, 6, 3), (0, 0, 31.5)))
    m = joined(t, *parts)
    for _ in range(2):
        m = m.subdivide()
    return m


@pytest.mark.parametrize("arm, in_file, said, never", [
    (True, True, "keep the slicer's supports on for those spots", "switch the slicer's supports off"),
    (False, False, "No support column could be built", "offer split_model with supports"),
])
async def test_split_model_says_the_points_left_to_the_slicer(t, tmp_path, arm, in_file, said, never):
    c = _call(t, tmp_path, _ledge_over_a_base(t, arm))
    got = await c.tool.split_model(mode="none", supports="add", **c.kw())
    assert isinstance(got, tuple), got
    r = got[1]
    left = sum(p["supports"]["left_to_slicer"] for p in r["parts"])
    assert left > 0 and r["supports"]["left_to_slicer"] == left
    assert r["supports"]["in_file"] is in_file and (r["supports"]["columns"] > 0) is in_file
    assert r["supports"]["slicer_settings"].startswith("Bambu Studio")
    assert said in r["note"] and never not in r["note"]


@pytest.mark.parametrize("blocked, error", [
    (["part2"], r"^\[Errno 21\] Is a directory: '.*_part2\.stl'$"),
    (["part1", "plate1"], r"^2 of 4 copies, the first: \[Errno 21\] Is a directory: '.*_part1\.stl'$"),
])
async def test_split_copies_that_cannot_be_saved_are_reported(t, tmp_path, blocked, error):
    c = _call(t, tmp_path, figure_on_plinth(t))
    for name in blocked:
        (c.prints / ("tavro_fig_abc123_%s.stl" % name)).mkdir()  # the copy cannot take this name
    page, r = await c.tool.split_model(mode="heights", heights_mm="12;40", **c.kw())
    assert r["status"] == "ok" and len(r["parts"]) == 3 and len(c.server.files) == 4  # all in the chat
    assert re.match(error, r["save_error"]) and "could not be saved" in r["save_note"]
    assert c.statuses()[-1].startswith("⚠️ Done: 3 parts on 1 plates (the STL copy could not be saved: ")


@pytest.mark.parametrize(
    "kw, error",
    [
        ({"mode": "heights"}, "mode 'heights' needs heights_mm"),
        ({"printer": "ender"}, "Printer 'ender' not found."),
    ],
)
async def test_split_model_errors(t, tmp_path, kw, error):
    c = _call(t, tmp_path, box((10, 10, 10), (0, 0, 5)))
    r = await c.tool.split_model(**kw, **c.kw())
    assert r["status"] == "error" and r["error"].startswith(error)


async def test_split_model_without_an_stl_or_with_one_outside_prints_dir(t, tmp_path):
    c = Call(t, tmp_path)
    assert (await c.tool.split_model(**c.kw()))["error"] == "No STL in this chat yet: make the 3D model first."
    outside = tmp_path / "elsewhere.stl"
    outside.write_bytes(stl(box((10, 10, 10), (0, 0, 5))))
    c.state(t, saved_to=str(outside))
    assert (await c.tool.split_model(**c.kw()))["error"] == "No STL in this chat yet: make the 3D model first."


@pytest.mark.parametrize("value, on", [
    (True, True), (False, False), ("false", False), ("Off", False), ("0", False), (" no ", False), ("none", False),
    (0, False), (0.0, False), ("true", True), ("on", True), ("1", True), ("yes", True), (1, True), ("Да", True),
    ("нет", False), ("ja", True), ("Nein", False),
])
def test_a_yes_no_argument_reads_the_usual_words(t, value, on):
    assert t._switch(value, True, "pins") is on and t._switch(value, False, "pins") is on


@pytest.mark.parametrize("value", [None, "", "  ", float("nan")])
def test_a_yes_no_argument_left_out_is_the_default(t, value):
    assert t._switch(value, True, "pins") is True and t._switch(value, False, "pins") is False


@pytest.mark.parametrize("value, shown", [
    ("maybe", '"maybe"'), ("yes please", '"yes please"'), ("2", '"2"'), ([True], '"[True]"'),
    ("x" * 100, '"' + "x" * 39 + '…"'),
])
def test_a_yes_no_argument_that_is_neither_is_an_error_naming_it(t, value, shown):
    with pytest.raises(ValueError) as e:
        t._switch(value, True, "pins")
    assert str(e.value) == "pins must be true or false (yes or no), not %s" % shown


@pytest.mark.parametrize("pins, holes", [("false", False), ("off", False), ("0", False), ("yes", True)])
async def test_split_model_pins_given_as_words(t, tmp_path, pins, holes):
    c = _call(t, tmp_path, box((30, 30, 40), (0, 0, 20)))
    page, r = await c.tool.split_model(mode="heights", heights_mm="20", pins=pins, supports="none", **c.kw())
    assert r["cuts_mm"] == [20.0] and (r["pin_holes"] > 0) is holes

def _page_text(page):
    return page.body.decode() if hasattr(page, "body") else str(page)


def _page_glb(page):
    import base64
    import re

    body = page.body.decode() if hasattr(page, "body") else str(page)
    return base64.b64decode(re.search(r'"glb": ?"([^"]*)"', body).group(1))


def test_a_piece_taller_than_the_printer_is_cut_across_with_pins(t):
    # cut at 20 mm as asked: the 150 mm above is taller than the printer and is cut again, across
    model = box((20, 20, 170), (0, 0, 85))
    r = t._split_for_print(stl(model), "heights", 0, [20], SMALL, True, "none")
    assert r["side_cuts"] == 0 and len(r["pieces"]) == 3 and r["pin_holes"] == 4
    heights = sorted(load(p["stl"]).extents[2] for p in r["pieces"])[1:]
    assert 0.35 * 150 - 1e-6 <= heights[0] and heights[1] <= 0.65 * 150 + 1e-6
    assert_printable(t, r, model, t._print_rules(SMALL))


def test_splitting_to_fit_stops_once_fifteen_other_pieces_exist(t):
    model = box((20, 20, 3000), (0, 0, 1500))
    r = t._split_for_print(stl(model), "heights", 0, [1500], SMALL, False, "none")
    assert len(r["pieces"]) == 16
    assert any(load(p["stl"]).extents.max() > 98 for p in r["pieces"])  # laid out as they are
    assert sum(load(p["stl"]).volume for p in r["pieces"]) == pytest.approx(model.volume, rel=1e-6)


async def test_split_model_names_the_pieces_that_still_do_not_fit(t, tmp_path):
    c = _call(t, tmp_path, box((20, 20, 3000), (0, 0, 1500)))
    c.tool.valves.printers_json = json.dumps({"default": "mini", "printers": [SMALL]})
    page, r = await c.tool.split_model(mode="heights", heights_mm="1500", supports="none", pins=False, **c.kw())
    big = [p["part"] for p in r["parts"] if not p["fits"]]
    assert len(r["parts"]) == 16 and big and r["not_fitting"] == big
    assert all(max(p["size_mm"].values()) > 98 for p in r["parts"] if not p["fits"])
    assert r["note"].startswith("Parts %s are still larger than the printer Mini (100×100×100 mm)" %
                                ", ".join(map(str, big)))
    assert c.statuses()[-1].endswith("could not be fitted to the printer (parts %s)" % ", ".join(map(str, big)))
    assert c.statuses()[-1].startswith("⚠️ Done: 16 parts on ")


@pytest.mark.parametrize("model, printer", [
    (lambda: box((300, 100, 50), (0, 0, 25)), FDM),  # longer than the bed
    (lambda: box((20, 20, 150), (0, 0, 75)), SMALL),  # taller than the printer
    (lambda: box((300, 300, 300), (0, 0, 150)), FDM),  # too large every way
], ids=["long", "tall", "cube"])
def test_mode_none_makes_no_cut_even_where_the_model_does_not_fit(t, model, printer):
    model = model()
    r = t._split_for_print(stl(model), "none", 0, [], printer, True, "none")
    assert r["cuts_mm"] == [] and r["side_cuts"] == 0 and r["pin_holes"] == 0 and len(r["pieces"]) == 1
    (p,) = r["pieces"]
    assert p["fits"] is False and load(p["stl"]).volume == pytest.approx(model.volume, rel=1e-6)


async def test_split_model_without_cuts_says_the_model_does_not_fit_and_which_mode_cuts_it(t, tmp_path):
    c = _call(t, tmp_path, box((300, 100, 50), (0, 0, 25)))
    page, r = await c.tool.split_model(mode="none", supports="none", **c.kw())
    assert r["status"] == "ok" and [p["file"] for p in r["parts"]] == ["tavro_fig_abc123_print.stl"]
    assert r["cuts_mm"] == [] and r["side_cuts"] == 0 and r["not_fitting"] == [1]
    note = r["note"]
    assert note.startswith("The model (300×100×50 mm) does not fit the printer X1 (256×256×256 mm) whole")
    assert "mode \"none\" makes no cut" in note and "split_model with mode \"fit\"" in note
    assert "resize_model" in note
    assert c.statuses()[-1].endswith("Done: 1 parts on 1 plates, does not fit the printer: no cut was asked for")


@pytest.mark.parametrize("build", [[256, 256, 0], [256, 256], [0, 0, 0], [-256, 256, 256]])
def test_a_printer_with_no_room_on_an_axis_splits_as_one_without_a_volume(t, build):
    model = box((40, 40, 90), (0, 0, 45))
    r = t._split_for_print(stl(model), "fit", 0, [], dict(FDM, build=build), False, "none")
    assert len(r["pieces"]) == 2  # the default cube: fits, still cut once


def test_fit_mode_never_plans_more_cuts_than_the_piece_limit(t):
    model = box((20, 20, 90), (0, 0, 45))
    rules = dict(t._print_rules(FDM), z=2.0)  # 45 pieces would be needed
    cuts = t._cut_plan(t._to_solid(model), model, "fit", 0, [], rules)
    assert 1 <= len(cuts) <= t._MAX_PIECES - 1
    assert cuts == sorted(cuts) and all(0 < c < 90 for c in cuts)


def _head_on_body(t):
    """A 24 × 14 × 60 body with a ball head sunk 1 mm into its top: the head's underside meets the top in a
    crease, where the surface below a contact is a hair's breadth away, and hangs past the body's sides."""
    head = trimesh.creation.icosphere(subdivisions=3, radius=14)
    head.apply_translation((0, 0, 60 + 14 - 1))
    return joined(t, box((24, 14, 60), (0, 0, 30)), head)


@pytest.mark.parametrize("printer, supports", [(RESIN, "auto"), (FDM, "add")])
def test_columns_in_a_crease_stand_on_the_first_surface_below_and_never_below_the_bed(t, printer, supports):
    model = _head_on_body(t)
    r = t._split_for_print(stl(model), "none", 0, [], printer, True, supports)
    (p,) = r["pieces"]
    m = load(p["stl"])
    assert m.bounds[0][2] == pytest.approx(0, abs=1e-6)  # nothing reaches below the bed
    assert m.is_watertight and len(m.split(only_watertight=False)) == 1
    s = p["supports"]
    assert s["left_to_slicer"] > 0  # the crease points are left over
    if printer is RESIN:
        assert s["in_file"] and s["columns"] > 0
        assert p["_support"].vertices[:, 2].min() == pytest.approx(0, abs=1e-6)  # past the body's sides
    # a filament column (1.2 mm and more across) past the body's sides would run down inside it: none is built
    # over the body every contact stands on its top, none on through the body to its base
    laid = p["_laid"]
    rules = t._print_rules(printer)
    points = t._support_points(laid, t._overhangs(laid, rules), rules)
    from shapely.geometry import MultiPoint, Point

    body = MultiPoint(laid.section((0, 0, 1), (0, 0, 30)).vertices[:, :2].tolist()).convex_hull
    over = np.array([body.contains(Point(x, y)) for x, y in points[:, :2]])
    heights = t._ray_down(laid, points[over])
    assert over.any() and all(h is not None and 60 - 1e-6 <= h <= z for h, z in zip(heights, points[over, 2]))


@pytest.mark.parametrize("size, parts", [((300, 40, 30), 2), ((300, 40, 30), 3), ((300, 100, 50), 4),
                                         ((200, 40, 30), 2)])  # the last fits the bed whole: still across
def test_cut_in_n_parts_makes_n_pieces_across_the_long_side(t, size, parts):
    model = box(size, (0, 0, size[2] / 2))
    r = t._split_for_print(stl(model), "fit", parts, [], FDM, True, "none")
    assert len(r["pieces"]) == parts and r["cuts_mm"] == [] and r["side_cuts"] == parts - 1
    meshes = [load(p["stl"]) for p in r["pieces"]]
    for m in meshes:  # each lies on its base as tall as the bar, never a wafer
        assert m.bounds[0][2] == pytest.approx(0, abs=1e-6) and m.extents[2] == pytest.approx(size[2], abs=0.01)
    shares = sorted(m.volume / model.volume * parts for m in meshes)  # a uniform bar: about even lengths
    assert shares[0] >= 0.85 and shares[-1] <= 1.15
    assert_printable(t, r, model, t._print_rules(FDM))


def _figure_on_a_shoe(t, shoe):
    """A 5 mm plinth, a 30 × 16 shoe `shoe` mm thick on it, and a leg rising from the shoe's heel."""
    return joined(t, box((60, 60, 5), (0, 0, 2.5)), box((30, 16, shoe), (0, 0, 5 + shoe / 2)),
                  box((8, 8, 40), (11, 0, 5 + shoe + 20)))


@pytest.mark.parametrize("printer", [FDM, RESIN])
@pytest.mark.parametrize("shoe, holes, under_leg", [(3.4, 2, False), (2.0, 1, True)])  # 2 mm: no room in the shoe
def test_a_pin_hole_is_as_deep_as_the_material_there_allows_and_the_note_names_a_pin_that_fits(
        t, printer, shoe, holes, under_leg):
    rules = t._print_rules(printer)
    model = _figure_on_a_shoe(t, shoe)
    r = t._split_for_print(stl(model), "base", 0, [], printer, True, "none")
    (cut,) = r["cuts_mm"]
    assert r["pin_holes"] == holes and len(r["pieces"]) == 2
    base, figure = sorted(r["pieces"], key=lambda p: p["z_from"])
    top, bottom = load(figure["stl"]), load(base["stl"])
    assert top.is_watertight and top.euler_number == 2  # no hole breaks out of the shoe's top
    # each hole's depth, from what the delivered files lack of the uncut halves
    area = 0.5 * 24 * rules["pin_r"] ** 2 * math.sin(2 * math.pi / 24)
    up = (30 * 16 * (5 + shoe - cut) + 8 * 8 * 40 - top.volume) / (holes * area)
    down = (60 * 60 * 5 + 30 * 16 * (cut - 5) - bottom.volume) / (holes * area)
    assert up == pytest.approx(4.0 if under_leg else 5 + shoe - cut - 1.0, abs=0.02)
    assert down == pytest.approx(min(4.0, cut - 1.0), abs=0.02)
    pins = r["pins"]
    assert pins["length_mm"] == math.floor((round(up + down, 2) - 0.5) * 2) / 2 and pins["per_cut_mm"] == [
        pins["length_mm"]]
    assert pins["stock"] == "1.75 mm filament"  # a 2 mm rod fits neither printer's hole
    note = t._split_note({}, 2, 1, False, pins)
    assert "1.75 mm filament about %g mm long" % pins["length_mm"] in note and "2 mm rod" not in note


def test_a_rounded_bottom_is_no_base_to_cut_off(t):
    # the head of a figure lying down touches the bed first: its thin first sections are no base standing out
    model = _head_on_body(t)
    model.apply_transform(trimesh.transformations.rotation_matrix(math.pi / 2, (1, 0, 0)))
    with pytest.raises(ValueError, match="found no place to cut"):
        t._split_for_print(stl(model), "base", 0, [], FDM, True, "none")


@pytest.mark.parametrize("heights, holes", [([10, 14], 3), ([10, 12], 0)])  # a 4 mm and a 2 mm slice between cuts
def test_a_pin_hole_ends_inside_its_piece_when_the_next_cut_is_near(t, heights, holes):
    model = box((40, 40, 30), (0, 0, 15))
    r = t._split_for_print(stl(model), "heights", 0, heights, FDM, True, "none")
    assert r["cuts_mm"] == heights and len(r["pieces"]) == 3 and r["pin_holes"] == holes
    for p in r["pieces"]:  # no hole runs through a slice into the next piece
        m = load(p["stl"])
        assert m.is_watertight and m.euler_number == 2


@pytest.mark.parametrize("size, parts, made", [
    ((300, 300, 20), 4, 4), ((300, 300, 20), 5, 5), ((300, 300, 20), 6, 6), ((400, 300, 20), 4, 4),
    ((400, 300, 20), 6, 6),
    ((300, 300, 20), 2, 4), ((300, 300, 20), 3, 4),  # two or three pieces of it cannot each fit a 256 mm bed
    # taller than the printer: three slabs of the rod fit where two do not, and two slabs of the cube, each cut in
    # four; a slab left at the printer's very height was over it once cut, and was cut again
    ((20, 20, 600), 2, 3), ((20, 20, 600), 3, 3), ((20, 20, 600), 6, 6), ((400, 400, 400), 2, 8),
    # too tall and too long: slabs, each cut across, as many in all as asked; a wall of 11 has slabs of 6 and 5
    ((400, 20, 300), 4, 4), ((400, 20, 300), 9, 9), ((400, 20, 300), 10, 10), ((400, 20, 300), 11, 11),
    ((400, 20, 300), 12, 12), ((400, 20, 300), 2, 4), ((400, 40, 600), 6, 6),
    # too large every way: eight pieces are the fewest of a 300 mm cube that fit
    ((300, 300, 300), 4, 8), ((300, 300, 300), 8, 8), ((300, 300, 300), 9, 9), ((400, 400, 400), 5, 8),
])
async def test_cut_in_n_parts_of_a_model_too_long_both_ways_makes_n_pieces_or_says_why_not(t, tmp_path, size, parts,
                                                                                           made):
    model = box(size, (0, 0, size[2] / 2))
    c = _call(t, tmp_path, model)
    _, r = await c.tool.split_model(mode="fit", parts=parts, supports="none", **c.kw())
    files = [c.prints / p["file"] for p in r["parts"]]
    assert len(files) == made and all(f.is_file() for f in files)
    rules = t._print_rules(FDM)
    pieces = [_slicer_read(f.read_bytes()) for f in files]
    for m in pieces:  # each piece fits the bed as written
        assert m.is_watertight
        long_side, short_side = sorted(m.extents[:2], reverse=True)
        assert long_side <= max(rules["bed"]) + 1e-3 and short_side <= min(rules["bed"]) + 1e-3
        assert m.extents[2] <= rules["z"] + 1e-3
    want = model.volume - pin_volume(t, rules, r["pin_holes"])
    assert sum(m.volume for m in pieces) == pytest.approx(want, rel=0.005)
    said = "%d parts were asked for and %d were made" % (parts, made)
    assert (said in r["note"]) == (parts != made) and r.get("parts_asked") == (parts if parts != made else None)
    if parts != made:
        assert "cannot each fit the usable bed of X1" in r["note"] and "%d×%d×%d mm" % size in r["note"]



@pytest.mark.parametrize("size, made", [
    ((500, 100, 20), 2),  # each half stood on its cut face
    ((600, 100, 20), 3), ((700, 300, 20), 6), ((400, 20, 300), 4), ((300, 300, 300), 8),
])
def test_with_no_count_a_model_the_printer_cannot_take_whole_is_cut_in_as_few_parts_as_fit(t, size, made):
    model = box(size, (0, 0, size[2] / 2))
    r = t._split_for_print(stl(model), "fit", 0, [], FDM, True, "none")
    assert len(r["pieces"]) == made and all(p["fits"] for p in r["pieces"])
    assert_printable(t, r, model, t._print_rules(FDM))


async def test_more_pieces_than_asked_that_still_do_not_all_fit_are_never_called_the_fewest_that_fit(t, tmp_path):
    # no 16 pieces of a plate of a metre square fit a 246 mm bed: asked in 5, some of its pieces are over the bed
    c = _call(t, tmp_path, box((1000, 1000, 20), (0, 0, 10)))
    _, r = await c.tool.split_model(mode="fit", parts=5, supports="none", **c.kw())
    assert r["not_fitting"] and len(r["parts"]) > 5, r
    assert "the fewest that fit" not in r["note"], r["note"]
    assert "5 parts were asked for and %d were made" % len(r["parts"]) in r["note"]
    assert "still larger than the printer" in r["note"]


@pytest.mark.parametrize("printer", [FDM, RESIN])
def test_a_cut_along_a_face_of_the_model_leaves_none_of_that_face_in_the_piece_above(t, printer):
    """A cut at the very top of a plinth: the piece above held a sheet of no thickness of the plinth's top, 180 ×
    180 mm. Its record said 180 × 180 where the figure is 150 × 72, and on the resin printer the side cuts
    delivered a part that was that sheet alone."""
    model = figure_on_plinth(t, 3.0)
    r = t._split_for_print(stl(model), "heights", 0, [30], printer, True, "none")
    for p in r["pieces"]:
        held = _slicer_read(p["stl"])
        assert all(abs(body.volume) > 1.0 for body in held.split(only_watertight=False)), p["size_mm"]
        if p["z_from"] >= 30:  # the figure's own footprint: the arm 150 mm across, the body 72 mm deep
            lo, hi = p["_model"].bounds
            assert max(-lo[0], hi[0]) <= 75.01 and max(-lo[1], hi[1]) <= 36.01, (p["z_from"], p["_model"].bounds)
    rules = t._print_rules(printer)
    files = sum(_slicer_read(p["stl"]).volume for p in r["pieces"])
    assert files == pytest.approx(model.volume - pin_volume(t, rules, r["pin_holes"]), rel=0.005)

def _holes_outside(t, piece, rules):
    """Per pin hole of a delivered piece (found in its cut face, the face it lies on or its top): what of the
    hole widened by the wall all round lies outside the piece, mm³."""
    solid = t._to_solid(piece)
    lo, hi = float(piece.bounds[0][2]), float(piece.bounds[1][2])
    r, wall = rules["pin_r"], t._PIN_WALL

    def hole_rings(z):
        """The centres of the rings of the section at z that are pin holes (wound clockwise, small)."""
        found = []
        for g in solid.slice(z).to_polygons():
            g = np.asarray(g)
            area = 0.5 * float(np.sum(g[:, 0] * np.roll(g[:, 1], -1) - np.roll(g[:, 0], -1) * g[:, 1]))
            if -2 * math.pi * r * r < area < 0:
                found.append(g.mean(axis=0))
        return found

    out = []
    for face, way in ((lo, 1.0), (hi, -1.0)):
        for x, y in hole_rings(face + way * 0.05):
            depth = 0.05
            while depth < 10 and any(np.hypot(a - x, b - y) < r / 2 for a, b in hole_rings(face + way * (depth + 0.05))):
                depth += 0.05
            start, end = face, face + way * (depth + wall)
            walled = manifold3d.Manifold.cylinder(abs(end - start), r + wall, r + wall, 24).translate(
                (x, y, min(start, end)))
            hole = manifold3d.Manifold.cylinder(depth, 1.02 * r, 1.02 * r, 96).translate(
                (x, y, min(face, face + way * depth)))
            out.append((walled - solid - hole).volume())
    return out


@pytest.mark.parametrize("cut, holes", [(20, True), (31, True), (34, False)])  # 34: 6 mm below the tip
def test_a_pin_hole_and_its_wall_lie_inside_the_piece_all_round(t, cut, holes):
    cone = trimesh.creation.cone(radius=20, height=40, sections=96)
    r = t._split_for_print(stl(cone), "heights", 0, [cut], FDM, True, "none")
    rules = t._print_rules(FDM)
    outside = [v for p in r["pieces"] for v in _holes_outside(t, _slicer_read(p["stl"]), rules)]
    assert all(v <= 0.05 for v in outside), outside
    assert len(outside) == 2 * r["pin_holes"] and (r["pin_holes"] > 0) == holes


def _mushroom(t):
    """A post of radius 4 mm under a cap of radius 15 mm: contacts under the cap close to the post."""
    post = trimesh.creation.cylinder(radius=4, height=30, sections=48)
    post.apply_translation((0, 0, 15))
    cap = trimesh.creation.cylinder(radius=15, height=4, sections=96)
    cap.apply_translation((0, 0, 32))
    return joined(t, post, cap)


def _chin_over_chest(t):
    """A ball head whose chin hangs a little past the front of the chest below it."""
    head = trimesh.creation.icosphere(subdivisions=4, radius=12)
    head.apply_translation((0, 6, 58))
    return joined(t, box((30, 20, 50), (0, 0, 25)), head)


def _mushroom_on_a_collar(t):
    """The mushroom's post rising from a collar of radius 10 mm, its cap only 1.5 mm wider than the collar: a
    column from under the cap's rim to the bed would graze the collar, and no overhang lies farther out."""
    post = trimesh.creation.cylinder(radius=4, height=30, sections=48)
    post.apply_translation((0, 0, 15))
    collar = trimesh.creation.cylinder(radius=10, height=10, sections=96)
    collar.apply_translation((0, 0, 5))
    cap = trimesh.creation.cylinder(radius=11.5, height=4, sections=96)
    cap.apply_translation((0, 0, 32))
    return joined(t, post, collar, cap)


def _column_ends(t, piece, rules):
    """The tip ends of the columns in a delivered piece's support mesh: rings of radius tip_r, as (x, y, z, top)
    with top true for a tip that holds the overhang (the model's underside just below the ring's height), false
    for one standing on the model (the model's top just above)."""
    v = np.asarray(piece["_support"].vertices)
    tri = np.asarray(piece["_laid"].triangles, dtype=np.float64)
    ends = []
    for z in np.unique(np.round(v[:, 2], 4)):
        level = v[np.abs(v[:, 2] - z) < 1e-4]
        while len(level):
            close = np.hypot(*(level[:, :2] - level[0, :2]).T) <= 2 * rules["tip_r"] + 1e-3
            ring, level = level[close], level[~close]
            c = ring[:, :2].mean(axis=0)
            if len(ring) != t._SEGMENTS or not np.allclose(np.hypot(*(ring[:, :2] - c).T), rules["tip_r"], atol=1e-3):
                continue
            h, up = t._vertical_hits(tri, c[0], c[1])
            if len(h):
                k = np.argmin(np.abs(h - z))
                ends.append((c[0], c[1], z, bool(not up[k] and h[k] < z)))
    return ends


def _shared_below_tips(t, piece, ends, rules):
    """The volume the built columns share with the model outside their tips alone: each tip's own height (the
    tip length from the ring) is left out, no more, mm³."""
    model, columns = t._to_solid(piece["_laid"]), t._to_solid(piece["_support"])
    tl = rules["tip_len"] + 0.02
    widest = rules["body_r"] * (1.0 + float(piece["_laid"].extents[2]) / 200.0) + 0.01
    zones = [manifold3d.Manifold.cylinder(tl + 1.0, widest, widest, 24).translate((x, y, z - tl if top else z - 1.0))
             for x, y, z, top in ends]
    return ((columns ^ model) - t._union(zones)).volume()


def _cloak_hem(t, wave=8.0, fold=2.0):
    """A cloak's hem 100 mm up, held by a post at one end: its underside folded in waves `wave` mm apart, `fold` mm
    up and down. A contact at the top of a fold has the folds either side coming down past the column's top."""
    xs = np.linspace(0.0, 60.0, 241)
    outline = [(x, 100.0 + fold * math.cos(2 * math.pi * x / wave)) for x in xs] + [(60.0, 110.0), (0.0, 110.0)]
    hem = manifold3d.Manifold.extrude(manifold3d.CrossSection([np.array(outline)]), 40.0)
    hem = hem.transform(np.array([[1.0, 0, 0, 0], [0, 0, -1.0, 40.0], [0, 1.0, 0, 0]]))  # the outline upright
    post = manifold3d.Manifold.cube((12.0, 12.0, 105.0)).translate((-10.0, 14.0, 0.0))
    return t._to_mesh(hem + post)


def _ledge_near_the_bed(t, gap=1.5):
    """A post with a ledge out from its foot, its underside `gap` mm above the bed: columns there are all foot."""
    return joined(t, box((10, 10, 30), (0, 0, 15)), box((30, 10, 4), (20, 0, gap + 2)))


@pytest.mark.parametrize("make, printer", [
    (_cloak_hem, FDM), (_cloak_hem, RESIN), (lambda t: _cloak_hem(t, 10.0, 2.5), FDM), (_mushroom, FDM),
    (_chin_over_chest, RESIN), (_head_on_body, RESIN), (_ledge_near_the_bed, FDM6),
    (lambda t: _ledge_near_the_bed(t, 2.0), FDM),
])
def test_a_built_in_column_is_clear_of_the_model_right_up_to_its_tip(t, make, printer):
    rules = t._print_rules(printer)
    r = t._split_for_print(stl(make(t)), "none", 0, [], printer, True, "add")
    (p,) = r["pieces"]
    held = _slicer_read(p["stl"])
    assert p["supports"]["columns"] > 0
    # the file is the model and its columns
    assert held.volume == pytest.approx((t._to_solid(p["_laid"]) + t._to_solid(p["_support"])).volume(), rel=1e-4)
    ends = _column_ends(t, p, rules)
    assert len([e for e in ends if e[3]]) == p["supports"]["columns"]
    # below the tips no more than the rounding a column may share with the model
    assert _shared_below_tips(t, p, ends, rules) <= t._SHARED_MM3 * p["supports"]["columns"]


def _bar_on_a_post(t, length):
    """A bar `length` mm long on a post at its middle: its ends overhang, held by columns at the bar's very ends."""
    return joined(t, box((20, 20, 40), (0, 0, 20)), box((length, 20, 8), (0, 0, 44)))


@pytest.mark.parametrize("mode, heights", [("none", ""), ("heights", "20")])
async def test_a_piece_that_fits_fits_with_its_columns_and_its_plate_holds_it(t, tmp_path, mode, heights):
    rules = t._print_rules(FDM6)
    c = _call(t, tmp_path, _bar_on_a_post(t, 246))
    c.tool.valves.printers_json = json.dumps({"default": "x6", "printers": [FDM6]})
    _, r = await c.tool.split_model(mode=mode, heights_mm=heights, supports="add", **c.kw())
    assert r["supports"]["in_file"] and all(p["fits"] for p in r["parts"]), r
    for part in r["parts"]:  # each piece as delivered, its columns with it, on the usable bed and in its height
        m = _slicer_read((c.prints / part["file"]).read_bytes())
        long_side, short_side = sorted(m.extents[:2], reverse=True)
        assert long_side <= max(rules["bed"]) + 1e-3 and short_side <= min(rules["bed"]) + 1e-3, part
        assert m.extents[2] <= rules["z"] + 1e-3
        assert part["size_mm"]["width"] == pytest.approx(m.extents[0], abs=0.06)
    for plate in r["plates"]:
        if "file" not in plate:
            continue
        lo, hi = _slicer_read((c.prints / plate["file"]).read_bytes()).bounds
        assert lo[0] >= -rules["bed"][0] / 2 - 1e-3 and hi[0] <= rules["bed"][0] / 2 + 1e-3, (lo, hi)
        assert lo[1] >= -rules["bed"][1] / 2 - 1e-3 and hi[1] <= rules["bed"][1] / 2 + 1e-3, (lo, hi)


def _shared_away_from_tips(t, piece, ends, rules):
    """The volume the built columns share with the model, leaving out what lies round each column's tips (where
    it touches the overhang and where it stands on the model), mm³."""
    model, columns = t._to_solid(piece["_laid"]), t._to_solid(piece["_support"])
    reach = rules["foot_r"] + 2.0
    zones = [manifold3d.Manifold.cylinder(2 * (rules["tip_len"] + reach), reach, reach, 24).translate(
        (x, y, z - rules["tip_len"] - reach)) for x, y, z, _ in ends]
    return ((columns ^ model) - t._union(zones)).volume()


@pytest.mark.parametrize("make, printer, supports, moved, on_model", [
    (_mushroom, RESIN, "auto", 1, 0), (_mushroom, FDM, "add", 0, 0),
    (_chin_over_chest, RESIN, "auto", 1, 0), (_chin_over_chest, FDM, "add", 1, 0),
    (_head_on_body, RESIN, "auto", 1, 0),
    (_head_on_body, FDM, "add", 0, 0),  # the head's overhang ends before a column clears the body
    (_mushroom_on_a_collar, RESIN, "auto", 0, 1), (_mushroom_on_a_collar, FDM, "add", 0, 1),
])
def test_a_built_in_column_stands_free_of_the_model(t, make, printer, supports, moved, on_model):
    model = make(t)
    r = t._split_for_print(stl(model), "none", 0, [], printer, True, supports)
    (p,) = r["pieces"]
    rules = t._print_rules(printer)
    held = _slicer_read(p["stl"])
    laid = p["_laid"]
    points = t._support_points(laid, t._overhangs(laid, rules), rules)
    s = p["supports"]
    ends = _column_ends(t, p, rules) if p["_support"] is not None else []
    tops = [e for e in ends if e[3]]
    assert len(tops) == s["columns"]
    # a column that would run through the model is moved under the same overhang, or stands on the model beside
    # where it would have run down, when it can: its tip is not at a contact point
    aside = [e for e in tops if np.hypot(points[:, 0] - e[0], points[:, 1] - e[1]).min() > 1e-3]
    standing = [e for e in aside if any(np.hypot(f[0] - e[0], f[1] - e[1]) < 1e-3 for f in ends if not f[3])]
    assert len(aside) - len(standing) >= moved and len(standing) >= on_model
    if p["_support"] is not None:
        # the file is the model and its columns, and the columns share nothing with it but their tips
        whole = t._to_solid(laid) + t._to_solid(p["_support"])
        assert held.volume == pytest.approx(whole.volume(), rel=1e-4)
        assert _shared_away_from_tips(t, p, ends, rules) <= 0.05
    s = p["supports"]
    # every contact is held by a column or counted for the slicer, and the note says so
    assert s["columns"] + s["left_to_slicer"] == s["points"]


@pytest.mark.parametrize("mode, supports", [("fit", "add"), ("none", "add"), ("fit", "none")])
async def test_the_split_comes_back_from_the_worker_as_what_it_delivers(t, tmp_path, monkeypatch, mode, supports):
    """The meshes a split is worked on stay in the worker: passed back, a figure's were several times its files."""
    answers = []
    real = t._worker

    async def watched(fn, *args, **kwargs):
        got = await real(fn, *args, **kwargs)
        answers.append(got)
        return got

    monkeypatch.setattr(t, "_worker", watched)
    c = _call(t, tmp_path, figure_on_plinth(t, 2.0))
    _, r = await c.tool.split_model(mode=mode, supports=supports, **c.kw())
    (got,) = answers
    assert r["status"] == "ok" and len(got["pieces"]) == len(r["parts"])
    delivered = (sum(len(p["stl"]) for p in got["pieces"]) + sum(len(p["stl"]) for p in got["plates"])
                 + len(got["preview_glb"]))
    assert len(pickle.dumps(got, protocol=pickle.HIGHEST_PROTOCOL)) <= delivered + 64 * 1024


@pytest.mark.parametrize("parts, made", [(40, 16), ("40", 16)])
async def test_cut_in_more_parts_than_the_limit_says_the_count_asked(t, tmp_path, parts, made):
    model = box((300, 40, 20), (0, 0, 10))
    c = _call(t, tmp_path, model)
    _, r = await c.tool.split_model(mode="fit", parts=parts, supports="none", **c.kw())
    assert len(r["parts"]) == made and r["parts_asked"] == 40
    assert r["note"].startswith("40 parts were asked for and 16 were made:") and "at most 16" in r["note"]


@pytest.mark.parametrize("printer, supports", [(FDM, "add"), (RESIN, "auto")])
async def test_an_overhang_just_over_the_bed_is_left_to_the_slicer_and_said(t, tmp_path, printer, supports):
    # a slab 0.3 mm over the bed on a small leg: no column fits under it, nor the slicer's supports
    model = joined(t, box((4, 4, 1.3), (0, 0, 0.65)), box((30, 30, 5), (0, 0, 2.8)))
    c = _call(t, tmp_path, model)
    c.tool.valves.printers_json = json.dumps({"default": printer["id"], "printers": [printer]})
    _, r = await c.tool.split_model(mode="none", supports=supports, **c.kw())
    (part,) = r["parts"]
    low = part["supports"]["near_bed"]
    assert low["spots"] == 1 and low["gap_mm"] == pytest.approx(0.3) and "left to the slicer" in low["note"]
    assert part["supports"]["columns"] == 0 and r["supports"]["near_bed"]["spots"] == 1
    assert "too low for any support, and are left to the slicer (supports.near_bed)" in r["note"]


@pytest.mark.parametrize("size, asked", [((100, 100, 50), {"parts": 4}), ((300, 100, 50), {"parts": 4}),
                                         ((100, 100, 50), {"heights_mm": "20"})], ids=["fits", "long", "heights"])
async def test_mode_none_with_cuts_asked_says_it_made_none_and_which_mode_makes_them(t, tmp_path, size, asked):
    c = _call(t, tmp_path, box(size, (0, 0, size[2] / 2)))
    _, r = await c.tool.split_model(mode="none", supports="none", **asked, **c.kw())
    assert len(r["parts"]) == 1 and r["cuts_mm"] == [] and r["side_cuts"] == 0
    note = r["note"]
    assert "could not be cut" not in note  # it was never tried
    mode = "mode \"fit\" with parts=4" if "parts" in asked else "mode \"heights\" with heights_mm=\"20\""
    assert "mode \"none\" makes no cut" in note and mode in note


@pytest.mark.parametrize("language, done", [("en", "⚠️ Done: 1 parts on 1 plates, does not fit the printer"),
                                            ("ru", "⚠️ Готово: 1 частей на 1 столах, не помещается в принтер")])
async def test_a_model_left_whole_that_does_not_fit_is_warned_of_in_the_status(t, tmp_path, language, done):
    c = _call(t, tmp_path, box((300, 100, 50), (0, 0, 25)))
    c.tool.valves = c.tool.Valves(printers_json=c.tool.valves.printers_json, prints_dir=str(c.prints),
                                  language=language)
    await c.tool.split_model(mode="none", supports="none", **c.kw())
    assert c.statuses()[-1].startswith(done)


@pytest.mark.parametrize("height", [0.3, 0.9])
def test_a_model_too_thin_to_cut_reports_no_cut_outside_it(t, height):
    # no height lies a millimetre from both faces: the plan would put its one cut below the bed
    model = box((30, 20, height), (0, 0, height / 2))
    r = t._split_for_print(stl(model), "fit", 0, [], FDM, True, "none")
    assert r["cuts_mm"] == [] and len(r["pieces"]) == 1
    assert load(r["pieces"][0]["stl"]).volume == pytest.approx(model.volume, rel=1e-6)
