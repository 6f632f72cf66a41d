"""Parts made to measure: descriptions built with solid geometry and measured, and the texts of bad ones."""
import io
import json

import numpy as np
import pytest
import trimesh


@pytest.fixture
def tool(tool3d):
    return tool3d


def _make(tool, spec, scan=None, model=None):
    return tool._make_part(json.dumps(spec) if not isinstance(spec, str) else spec, scan, model, 5000)


PLATE = {"difference": [
    {"extrude": {"points": [[-20, -10], [20, -10], [20, 10], [-20, 10]], "h": 4, "round": 3}},
    {"cylinder": {"d": 4.2, "h": 10}, "center": True, "move": [-14, 0, 2]},
    {"cylinder": {"d": 4.2, "h": 10}, "center": True, "move": [14, 0, 2]},
]}


@pytest.mark.parametrize("spec, size, volume_ml, genus, pieces, low_z", [
    ({"box": [20, 10, 5]}, (20, 10, 5), 1.0, 0, 1, 0),
    ({"shape": {"box": [20, 10, 5]}}, (20, 10, 5), 1.0, 0, 1, 0),
    (PLATE, (40, 20, 4), None, 2, 1, 0),
    ({"cylinder": {"d": 10, "h": 5, "d2": 0}}, (10, 10, 5), None, 0, 1, 0),
    ({"box": [10, 10, 10], "move": [0, 0, 10]}, (10, 10, 10), 1.0, 0, 1, 10),   # stays above the bed
    ({"box": [10, 10, 10], "center": True}, (10, 10, 10), 1.0, 0, 1, 0),        # -5..5 is lifted to 0..10
    ({"union": [{"box": [5, 5, 5]}, {"box": [5, 5, 5], "move": [20, 0, 0]}]}, (25, 5, 5), 0.25, 0, 2, 0),
    ({"array": {"n": 3, "step": [10, 0, 0], "of": {"box": [5, 5, 5]}}}, (25, 5, 5), 0.38, 0, 3, 0),
    ({"polar": {"n": 1, "of": {"box": [4, 4, 4], "move": [10, 0, 0]}}}, (4, 4, 4), 0.06, 0, 1, 0),
    ({"revolve": {"points": [[3, 0], [5, 0], [5, 4], [3, 4]]}}, (10, 10, 4), None, 1, 1, 0),
    ({"slot": {"l": 20, "d": 5, "h": 3}}, (25, 5, 3), None, 0, 1, 0),
    ({"box": {"size": [20, 20, 10], "round": 2}}, (20, 20, 10), None, 0, 1, 0),
    # a sealed hollow: one piece, the volume of its walls, the inner wall facing into the hollow
    ({"difference": [{"box": [20, 20, 20]}, {"box": [10, 10, 10], "move": [0, 0, 5]}]}, (20, 20, 20), 7.0, 0, 1, 0),
])
def test_parts_are_built_to_size(tool, spec, size, volume_ml, genus, pieces, low_z):
    out = _make(tool, spec)
    got = out["size_mm"]
    assert (got["width"], got["depth"], got["height"]) == pytest.approx(size, abs=0.05)
    if volume_ml is not None:
        assert out["volume_ml"] == pytest.approx(volume_ml, abs=0.01)
    assert out["genus"] == genus and out["separate_pieces"] == pieces
    assert out["bounds_mm"][0][2] == pytest.approx(low_z, abs=0.01)
    stl = trimesh.load(io.BytesIO(out["stl"]), file_type="stl")
    assert stl.is_watertight and stl.volume > 0
    assert stl.volume == pytest.approx(out["volume_ml"] * 1000, abs=10)  # the file holds what is said


def test_box_volume_and_bounds(tool):
    out = _make(tool, {"box": [20, 10, 5]})
    assert out["volume_ml"] == pytest.approx(1.0, abs=1e-6)  # 1000 mm³
    assert out["bounds_mm"] == [[-10, -5, 0], [10, 5, 5]] and out["nodes"] == 1


def test_cone_ends_in_a_point(tool):
    out = _make(tool, {"cylinder": {"d": 10, "h": 5, "d2": 0}})
    stl = trimesh.load(io.BytesIO(out["stl"]), file_type="stl")
    top = stl.vertices[stl.vertices[:, 2] > 4.999]
    assert len(np.unique(np.round(top, 6), axis=0)) == 1
    assert stl.volume == pytest.approx(np.pi * 25 * 5 / 3, rel=0.02)


def _polar_angles(tool, spec):
    solid = tool._build_part(spec, {"nodes": 0, "copies": 1, "load": lambda w: None})
    pieces = solid.decompose()
    angles = []
    for p in pieces:
        lo, hi = p.bounding_box()[:3], p.bounding_box()[3:]
        cx, cy = (lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2
        angles.append(round(np.degrees(np.arctan2(cy, cx)) % 360, 3))
    return sorted(angles)


@pytest.mark.parametrize("polar, angles", [
    ({"n": 6}, [0, 60, 120, 180, 240, 300]),
    ({"n": 4, "angle": 90}, [0, 30, 60, 90]),
    ({"n": 1, "angle": 90}, [0]),
])
def test_polar_copies(tool, polar, angles):
    spec = {"polar": dict(polar, of={"box": [2, 2, 2], "move": [20, 0, 0]})}
    assert _polar_angles(tool, spec) == pytest.approx(angles, abs=0.01)


def test_transforms_apply_in_fixed_order(tool):
    a = _make(tool, {"box": [10, 2, 2], "rotate": [0, 0, 90], "move": [30, 0, 0]})
    b = _make(tool, {"box": [10, 2, 2], "move": [30, 0, 0], "rotate": [0, 0, 90]})
    assert a["bounds_mm"] == b["bounds_mm"]
    assert a["bounds_mm"][0][0] == pytest.approx(29, abs=0.01)  # turned first, then moved


NESTED = {"array": {"n": 20, "step": [3, 0, 0], "of": {"array": {"n": 20, "step": [0, 3, 0], "of": {"box": [1, 1, 1]}}}}}


@pytest.mark.parametrize("spec, text", [
    ("{not json", "spec is not valid JSON: "),
    ({"cylinder": {"d": 10, "h": 5, "d2": -1}}, "cylinder.d2/r2: -0.5 is out of range 0..2000"),
    ({"box": [20, 10, 5], "sphere": {"d": 4}}, 'a node has exactly one shape or operation, got ["box", "sphere"]'),
    ({"name": "x"}, 'a node has exactly one shape or operation, got ["name"]'),
    ({"cube": [1, 1, 1]}, 'unknown node "cube": box, cylinder, sphere, slot, extrude, revolve, section, scan, model, '
                          'union, difference, intersection, hull, array, polar'),
    ({"difference": [{"box": [5, 5, 5]}, {"box": [10, 10, 10], "center": True}]}, "the result is empty: "),
    ({"section": {"z": 2, "h": 6}}, "section: there is no scan in this chat yet"),
    ({"section": {"z": 2, "h": 6, "from": "floor"}}, 'section.from: "scan" or "model"'),
    ({"scan": {}}, "scan: there is no scan in this chat yet"),
    ({"model": {}}, "model: there is no model in this chat yet"),
    ({"box": [20, "wide", 5]}, "box: a number in mm is needed, got wide"),
    ('{"box": [20, NaN, 5]}', "box: a number in mm is needed, got NaN"),
    ('{"box": [20, Infinity, 5]}', "box: a number in mm is needed, got Infinity"),
    ({"box": [20, 10]}, "box: a list of 3 numbers is needed, got [20, 10]"),
    ({"box": [20, 10, 5], "mirror": [0, 0, 0]}, "mirror: the normal of the mirror plane, e.g. [1, 0, 0]"),
    ({"cylinder": 5}, 'cylinder: {"d": 10, "h": 5} (or "r"; "d2"/"r2" for the top of a cone)'),
    ({"extrude": {"points": [[0, 0], [1, 1]], "h": 2}}, "extrude: at least 3 points [x, y] are needed"),
    ({"extrude": {"points": [[0, 0], [1, 1], [2, 2]], "h": 2}}, "extrude: the outline encloses nothing"),
    ({"revolve": {"points": [[-1, 0], [2, 0], [2, 2]]}}, "revolve: every point needs radius >= 0"),
    ({"union": []}, "union: a list of at least 1 nodes is needed"),
    ({"difference": [{"box": [1, 1, 1]}]}, "difference: a list of at least 2 nodes is needed"),
    ({"array": {"n": 4}}, 'array: {"n": 4, "of": NODE, "step": [10, 0, 0]}'),
    ({"polar": {"n": 201, "of": {"box": [1, 1, 1]}}}, "polar.n: 201 is out of range 1..200"),
    ({"box": [20, 10, 5], "scale": 0}, "scale: 0 is out of range 0.001..1000"),
    ({"box": [2001, 10, 5]}, "box: 2001 is out of range 0.001..2000"),
    ([1, 2], 'each node is an object like {"box": [20, 10, 5]}, got [1, 2]'),
    (NESTED, "array.n: nested patterns make 400 copies, more than 200"),
])
def test_bad_descriptions_name_the_fault(tool, spec, text):
    with pytest.raises(tool.PartError) as e:
        _make(tool, spec)
    assert str(e.value).startswith(text)


def test_nested_budget_is_refused_before_building(tool, monkeypatch):
    built = []
    real = tool._box
    monkeypatch.setattr(tool, "_box", lambda arg: built.append(arg) or real(arg))
    deep = {"array": {"n": 200, "step": [1, 0, 0], "of": {"array": {"n": 200, "step": [0, 1, 0], "of": {
        "array": {"n": 200, "step": [0, 0, 1], "of": {"box": [1, 1, 1]}}}}}}}
    with pytest.raises(tool.PartError, match="more than 200"):
        _make(tool, deep)
    assert built == []  # nothing was built, let alone copied
    ok = {"array": {"n": 10, "step": [3, 0, 0], "of": {"array": {"n": 20, "step": [0, 3, 0], "of": {"box": [1, 1, 1]}}}}}
    assert _make(tool, ok)["separate_pieces"] == 200


def test_401_nodes_are_too_many(tool):
    many = {"union": [{"box": [1, 1, 1], "move": [2 * i, 0, 0]} for i in range(400)]}
    with pytest.raises(tool.PartError, match="^more than 400 nodes$"):
        _make(tool, many)
    fine = {"union": [{"box": [1, 1, 1], "move": [2 * i, 0, 0]} for i in range(399)]}
    assert _make(tool, fine)["nodes"] == 400


def test_section_of_a_scan_keeps_its_holes(tool, tmp_path):
    ring = trimesh.creation.annulus(r_min=5, r_max=10, height=20, sections=64)
    ring.apply_translation([0, 0, 10])
    path = tmp_path / "scan.stl"
    path.write_bytes(ring.export(file_type="stl"))
    out = _make(tool, {"section": {"z": 5, "h": 3, "offset": 1}}, scan=str(path))
    assert out["size_mm"]["height"] == pytest.approx(3, abs=0.01)
    assert out["size_mm"]["width"] == pytest.approx(22, abs=0.2)  # grown by 1 mm
    assert out["genus"] == 1
    with pytest.raises(tool.PartError, match=r"section: the scan has nothing at z=30 mm \(it is 20.0 mm tall\)"):
        _make(tool, {"section": {"z": 30, "h": 3}}, scan=str(path))
    whole = _make(tool, {"difference": [{"scan": {}}, {"box": [30, 30, 5]}]}, scan=str(path))
    assert whole["bounds_mm"][0][2] == pytest.approx(5, abs=0.01)
    with pytest.raises(tool.PartError, match="scan: there is no scan in this chat yet"):
        _make(tool, {"scan": {}}, scan=str(tmp_path / "gone.stl"))


def _circle(cx, cy, r, n=48):
    return [[cx + r * np.cos(2 * np.pi * k / n), cy + r * np.sin(2 * np.pi * k / n)] for k in range(n)]


L_LEGS = [[0, 0], [30, 0], [30, 3], [3, 3], [3, 30], [0, 30]]  # an L bracket with 3 mm legs


@pytest.mark.parametrize("extrude, volume_ml, holes", [
    # round 3 takes the corners' share from the 40 x 20 outline; the two holes stay whole inside
    ({"points": [[-20, -10], [20, -10], [20, 10], [-20, 10]], "holes": [_circle(-14, 0, 2.1), _circle(14, 0, 2.1)],
      "h": 4, "round": 3}, (800 - 4 * 9 * (1 - np.pi / 4) - 2 * np.pi * 2.1 ** 2) * 4 / 1000, 2),
    ({"points": L_LEGS, "h": 10, "round": 1}, (30 * 3 + 27 * 3 - 5 * (1 - np.pi / 4)) * 10 / 1000,
     0),  # five outward corners
])
def test_rounding_rounds_the_corners_only(tool, extrude, volume_ml, holes):
    out = _make(tool, {"extrude": extrude})
    assert out["volume_ml"] == pytest.approx(volume_ml, abs=0.01)
    assert out["genus"] == holes and out["separate_pieces"] == 1  # told as through_holes
    stl = trimesh.load(io.BytesIO(out["stl"]), file_type="stl")
    assert stl.volume == pytest.approx(volume_ml * 1000, rel=0.01)


@pytest.mark.parametrize("extrude, largest", [
    ({"points": L_LEGS, "h": 10, "round": 1.5}, 1.4),          # would leave a stub of the corner
    ({"points": [[0, 0], [40, 0], [40, 2], [0, 2]], "h": 5, "round": 4}, 0.9),  # a 2 mm strip, nothing left
    # a hole near a corner: the round corner reaches it once r (sqrt 2 - 1) passes 3.2 sqrt 2 - 2.1, r 5.85
    ({"points": [[0, 0], [40, 0], [40, 40], [0, 40]], "holes": [_circle(3.2, 3.2, 2.1)], "h": 4, "round": 6}, 5.8),
    # a hole 0.4 mm from both sides of a corner: the round corner of 3 would break it open to the edge
    ({"points": [[0, 0], [40, 0], [40, 20], [0, 20]], "holes": [_circle(1.6, 1.6, 1.2)], "h": 5, "round": 3}, 2.5),
])
def test_rounding_that_would_remove_a_wall_is_an_error_naming_the_largest_radius(tool, extrude, largest):
    with pytest.raises(tool.PartError) as e:
        _make(tool, {"extrude": extrude})
    text = str(e.value)
    assert text.startswith("extrude.round: %g" % extrude["round"]) and "round %g or less" % largest in text
