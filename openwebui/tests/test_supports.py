"""Print rules, overhangs, support contacts and columns, footprints, poses and slicer texts, on meshes made
with trimesh and manifold3d."""
import math

import numpy as np
import pytest
import trimesh

FDM = {"name": "X1", "type": "fdm", "nozzle": 0.4, "build": [256, 256, 256], "slicer": "bambu-studio"}
RESIN = {"name": "Mars", "type": "resin", "build": [130, 80, 160]}


@pytest.fixture
def t(tool3d):
    return tool3d


def box(size, at):
    b = trimesh.creation.box(size)
    b.apply_translation(at)
    return b


def fine(mesh, times=3):
    """The same solid with small triangles, as generated and scanned meshes have them."""
    m = mesh
    for _ in range(times):
        m = m.subdivide()
    return m


def joined(t, *meshes):
    return t._to_mesh(t._union([t._to_solid(m) for m in meshes]))


@pytest.mark.parametrize(
    "printer, expect",
    [
        (FDM, {"resin": False, "bed": (246, 246), "z": 254, "gap": 6, "angle": 40, "spacing": 4, "tip_r": 0.4,
               "body_r": 1.2, "foot_r": 2.4, "tip_len": 2, "pen": 0.3, "pin_r": 1.05}),
        (dict(FDM, nozzle=0.6), {"tip_r": 0.6, "body_r": 1.8, "foot_r": 3.6}),
        (RESIN, {"resin": True, "bed": (126, 76), "z": 157, "gap": 3, "angle": 45, "spacing": 2.5, "tip_r": 0.2,
                 "body_r": 0.5, "foot_r": 1.1, "tip_len": 1.5, "pen": 0.25, "pin_r": 0.95}),
        ({"type": "fdm"}, {"bed": (246, 246), "z": 254, "tip_r": 0.4}),  # no build: a 256 mm cube
        ({"type": "fdm", "build": [0, 0, 0], "nozzle": 0}, {"bed": (246, 246), "z": 254, "tip_r": 0.4}),
        (None, {"bed": (246, 246), "name": "", "slicer": "", "build": ""}),
        # an axis that is missing, no number, zero or negative leaves no room: the default cube instead
        ({"build": [200, "x"]}, {"bed": (246, 246), "z": 254}),
        ({"type": "fdm", "build": [256, 256, 0]}, {"bed": (246, 246), "z": 254}),
        ({"type": "fdm", "build": [256, 256]}, {"bed": (246, 246), "z": 254}),
        ({"type": "fdm", "build": [-200, 200, 200]}, {"bed": (246, 246), "z": 254}),
        ({"type": "fdm", "build": [200, 10, 200]}, {"bed": (246, 246), "z": 254}),  # no wider than the margin
        ({"type": "resin", "build": [130, 80, 3]}, {"bed": (252, 252), "z": 253}),
        ({"type": "fdm", "build": [11, 11, 3]}, {"bed": (1, 1), "z": 1}),  # tiny, but room is left
    ],
    ids=["fdm", "nozzle-0.6", "resin", "no-build", "launcher-zero-build", "no-printer", "half-build", "zero-z",
         "two-axes", "negative", "side-at-margin", "resin-z-at-margin", "tiny"],
)
def test_print_rules(t, printer, expect):
    rules = t._print_rules(printer)
    for k, want in expect.items():
        got = rules[k]
        if isinstance(want, tuple):
            assert got == pytest.approx(want), k
        elif isinstance(want, (int, float)) and not isinstance(want, bool):
            assert got == pytest.approx(want), k
        else:
            assert got == want, k
    assert rules["cos"] == pytest.approx(math.cos(math.radians(rules["angle"])))


@pytest.mark.parametrize("lift, counted", [(0.3, False), (0.8, True)])
def test_a_downward_face_in_the_first_half_millimetre_belongs_to_the_bed(t, lift, counted):
    # a slab on one small leg: its underside hangs `lift` mm above the bed
    leg = box((4, 4, lift + 1), (0, 0, (lift + 1) / 2))
    slab = box((30, 30, 5), (0, 0, lift + 2.5))
    mesh = joined(t, leg, slab)
    ov = t._overhangs(mesh, t._print_rules(FDM))
    assert (ov["area"] > 800) is counted
    assert ov["score"] == pytest.approx(ov["area"] + 25 * len(ov["islands"]))


def _slab_on_a_leg(t, lift):
    leg = box((4, 4, lift + 1), (0, 0, (lift + 1) / 2))
    return joined(t, leg, box((30, 30, 5), (0, 0, lift + 2.5)))


def _rounded_foot(t):
    # a ball standing on the bed, as a smoothed figure's foot: its underside curves down to the bed itself
    return fine(trimesh.creation.icosphere(subdivisions=3, radius=10).apply_translation((0, 0, 10)), 1)


def _tilted_slab(t, split):
    """A 30 mm slab tilted 3° on a leg, its low edge 0.3 mm over the bed: 3.8 mm of its underside (1.15 cm²) hang
    within the bed's half millimetre. As CAD writes it (two triangles across it), or split finer."""
    slab = box((30, 30, 5), (0, 0, 0)).apply_transform(trimesh.transformations.rotation_matrix(math.radians(3),
                                                                                              (1, 0, 0)))
    slab.apply_translation((0, 0, 0.3 - slab.bounds[0][2]))
    model = joined(t, box((4, 4, 2.5), (0, 0, 1.25)), slab)
    return fine(model, 4) if split else model


def _round_feet(radius, step):
    """A block on four round feet that all touch the bed, as marching cubes makes it (its facets round each foot
    tilt in and out of the overhang limit just over the bed) and smoothed as a figure is."""
    from skimage.measure import marching_cubes

    lo, hi = np.array([-10, -10, -0.5]), np.array([10, 10, 2 * radius + 8])
    p = np.stack(np.meshgrid(*[np.arange(lo[i], hi[i] + step, step) for i in range(3)], indexing="ij"), axis=-1)
    feet = [np.linalg.norm(p - (x, y, radius), axis=-1) - radius for x in (-6, 6) for y in (-6, 6)]
    block = np.max(np.abs(p - (0, 0, radius + 4)) - (8, 8, 3), axis=-1)
    v, f, _, _ = marching_cubes(np.minimum.reduce(feet + [block]), 0.0, spacing=(step,) * 3)
    return trimesh.Trimesh(v + lo, f, process=True)


@pytest.mark.parametrize("printer", [FDM, RESIN])
@pytest.mark.parametrize("radius, step", [(1.0, 0.2), (2.0, 0.4), (1.0, 0.1)])
def test_round_feet_on_the_bed_hang_nowhere_just_over_it(t, printer, radius, step):
    model = _round_feet(radius, step)
    if model.volume < 0:
        model.invert()
    for smoothed in (model, t._taubin(model.copy())):
        assert "near_bed" not in t._support_summary(smoothed.export(file_type="stl"), printer)


@pytest.mark.parametrize("split", [False, True], ids=["cad", "fine"])
def test_an_underside_tilted_into_the_bed_band_is_measured_whatever_its_triangles(t, split):
    low = t._support_summary(_tilted_slab(t, split).export(file_type="stl"), FDM)["near_bed"]
    assert low["spots"] == 1 and low["gap_mm"] == pytest.approx(0.3, abs=0.01)
    assert low["overhang_cm2"] == pytest.approx(0.2 / math.sin(math.radians(3)) * 30 / 100, abs=0.1)
    assert "(%s cm²)" % t._num(low["overhang_cm2"]) in low["note"]


@pytest.mark.parametrize("printer", [FDM, RESIN])
@pytest.mark.parametrize("make, gap", [
    (lambda t: _slab_on_a_leg(t, 0.3), 0.3),  # one or two first layers of air: no column, no slicer support
    (lambda t: _slab_on_a_leg(t, 0.45), 0.45),
    (lambda t: _slab_on_a_leg(t, 0.05), None),  # the first layer's own slice takes it: on the bed
    (lambda t: _slab_on_a_leg(t, 0.8), None),  # high enough to be an overhang like any other
    (_rounded_foot, None),
    (lambda t: fine(box((20, 20, 20), (0, 0, 10))), None),
], ids=["0.3", "0.45", "0.05", "0.8", "ball", "box"])
def test_an_overhang_just_over_the_bed_is_named_as_left_to_the_slicer(t, printer, make, gap):
    s = t._support_summary(make(t).export(file_type="stl"), printer)
    if gap is None:
        assert "near_bed" not in s
        return
    low = s["near_bed"]
    assert low["spots"] == 1 and low["gap_mm"] == pytest.approx(gap, abs=0.01)
    assert low["overhang_cm2"] == pytest.approx((900 - 16) / 100, abs=0.1)
    assert "too low for any support" in low["note"] and "left to the slicer" in low["note"]
    assert s["needed"] is False and s["slicer_settings"] == ""  # nothing a support could do there


def test_a_box_on_its_base_needs_no_supports(t):
    s = t._support_summary(fine(box((20, 20, 20), (0, 0, 10))).export(file_type="stl"), FDM)
    assert s == {"needed": False, "points": 0, "islands": 0, "overhang_cm2": 0.0, "where": [],
                 "standing_on_model": 0, "slicer_settings": ""}


def test_a_hanging_tip_is_an_island_and_a_flat_patch_is_not(t):
    # a cone pointing down, hanging off a post: its apex is lower than all its neighbours
    post = box((4, 4, 40), (20, 0, 20))
    arm = box((24, 4, 4), (10, 0, 38))
    cone = trimesh.creation.cone(radius=5, height=10, sections=24)
    cone.apply_transform(trimesh.transformations.rotation_matrix(math.pi, [1, 0, 0]))
    cone.apply_translation((0, 0, 36 + 0.01))
    mesh = joined(t, post, arm, cone)
    rules = t._print_rules(FDM)
    ov = t._overhangs(mesh, rules)
    assert len(ov["islands"]) == 1
    assert ov["islands"][0] == pytest.approx([0, 0, 26.01], abs=1e-6)
    flat = t._overhangs(fine(joined(t, box((2, 2, 20), (0, 0, 10)), box((20, 20, 5), (0, 0, 22)))), rules)
    assert len(flat["islands"]) == 0 and flat["area"] == pytest.approx(396)  # a flat underside has no tip


def test_ray_down_finds_the_surface_straight_below(t):
    mesh = joined(t, box((40, 40, 10), (0, 0, 5)), box((4, 4, 30), (18, 18, 25)))
    heights = t._ray_down(mesh, [(0, 0, 30), (0, 0, 10.05), (60, 0, 30), (18, 18, 45), (0, 0, 5)])
    assert heights[0] == pytest.approx(10.0)
    assert heights[1] == pytest.approx(10.0)  # however close, the first surface below is what a column meets
    assert heights[2] is None  # beside the model: only the bed
    assert heights[3] == pytest.approx(40.0)
    assert heights[4] == 5  # inside the material: the point itself, no room for a column


def test_contact_points_are_spaced_and_capped(t):
    rules = t._print_rules(FDM)
    slab = fine(joined(t, box((2, 2, 30), (0, 0, 15)), box((40, 40, 4), (0, 0, 30))), 4)
    ov = t._overhangs(slab, rules)
    pts = t._support_points(slab, ov, rules)
    assert 40 <= len(pts) <= 120
    d = np.linalg.norm(pts[:, None, :] - pts[None, :, :], axis=2) + np.eye(len(pts)) * 1e9
    assert d.min() > 0.6 * rules["spacing"]
    assert np.all(np.diff(pts[:, 2]) >= 0)  # lowest first
    huge = fine(joined(t, box((2, 2, 30), (0, 0, 15)), box((300, 300, 4), (0, 0, 30))), 5)
    assert len(t._support_points(huge, t._overhangs(huge, rules), rules)) == 800


@pytest.mark.parametrize("printer, times", [(FDM, 0), (FDM, 3), (RESIN, 0)])
def test_contacts_reach_the_whole_overhang_whatever_its_triangles(t, printer, times):
    rules = t._print_rules(printer)
    slab = joined(t, box((2, 2, 30), (0, 0, 15)), box((40, 40, 4), (0, 0, 32)))
    slab = fine(slab, times)
    if times == 0:
        under = slab.face_normals[:, 2] < -0.99
        assert np.count_nonzero(under & (slab.triangles_center[:, 2] > 1)) <= 10  # a coarse underside
    pts = t._support_points(slab, t._overhangs(slab, rules), rules)
    xs, ys = np.meshgrid(np.linspace(-20, 20, 81), np.linspace(-20, 20, 81))
    keep = (np.abs(xs) > 1) | (np.abs(ys) > 1)  # the post holds the middle
    underside = np.column_stack([xs[keep], ys[keep], np.full(int(keep.sum()), 30.0)])
    far = np.linalg.norm(underside[:, None, :] - pts[None, :, :], axis=2).min(axis=1).max()
    assert far <= 1.1 * rules["spacing"]
    assert len(pts) <= 2.0 * (40 / rules["spacing"]) ** 2


def _radius_at(solid, z):
    """The circumradius of a 12-sided section of a column at height z."""
    return math.sqrt(solid.slice(z).area() / 3.0)  # area of a regular 12-gon is 3 r²


def test_a_column_from_the_bed_has_a_foot_a_shaft_and_a_tip(t):
    rules = t._print_rules(FDM)
    bed = box((10, 10, 1), (100, 0, 0.5))  # the bed is the mesh's lowest point, z = 0
    mesh = joined(t, bed, box((10, 10, 10), (0, 0, 55)))
    solid, made, skipped = t._support_columns(mesh, [(0, 0, 50)], rules)
    assert (made, skipped) == (1, 0)
    lo, hi = solid.bounding_box()[2], solid.bounding_box()[5]
    assert lo == pytest.approx(0, abs=1e-6) and hi == pytest.approx(50.3, abs=1e-6)
    body = 1.2 * (1 + 50.3 / 200)  # ≈ 1.50
    assert _radius_at(solid, 0.001) == pytest.approx(2.4, rel=0.01)
    assert _radius_at(solid, 0.81) == pytest.approx(body, rel=0.01)  # the foot ends 0.81 mm up
    assert _radius_at(solid, 25) == pytest.approx(body, rel=0.01)
    assert _radius_at(solid, 50.3 - 2.0 + 0.001) == pytest.approx(body, rel=0.01)  # the tip is 2.0 long
    assert _radius_at(solid, 50.3 - 0.001) == pytest.approx(0.4, rel=0.02)


@pytest.mark.parametrize(
    "z, made, skipped",
    [(12.5, 0, 1),  # 2.5 mm above the model: a column there needs 2 × 2.0 + 1 mm
     (20.0, 1, 0)],
)
def test_columns_standing_on_the_model_need_room(t, z, made, skipped):
    rules = t._print_rules(FDM)
    mesh = joined(t, box((40, 40, 10), (0, 0, 5)), box((4, 4, 40), (30, 0, 20)))
    solid, m, s = t._support_columns(mesh, [(0, 0, z)], rules)
    assert (m, s) == (made, skipped)
    if made:
        assert solid.bounding_box()[2] == pytest.approx(10 - 0.3, abs=1e-6)  # reaches into the model below
        assert _radius_at(solid, 10 - 0.3 + 0.001) == pytest.approx(0.4, rel=0.05)  # a reversed tip


@pytest.mark.parametrize(
    "printer, on_model, text",
    [
        (RESIN, True, "light/medium supports, tilt the model 30-45°"),
        (FDM, False, "Bambu Studio: Support → tree (auto), threshold 40°, build plate only, top Z distance 0.2 mm"),
        (FDM, True, "Bambu Studio: Support → tree (auto), threshold 40°, everywhere, top Z distance 0.2 mm"),
        (dict(FDM, slicer="prusa-slicer"), True, "PrusaSlicer: Supports → organic, threshold 40°, everywhere"),
        (dict(FDM, slicer="cura"), False, "tree supports, threshold 40°, build plate only"),
    ],
)
def test_slicer_support_texts(t, printer, on_model, text):
    assert t._slicer_supports(t._print_rules(printer), on_model) == text


@pytest.mark.parametrize(
    "zs, height, where",
    [([1, 2, 9], 9, ["low", "high"]), ([5, 5, 1, 9], 9, ["middle", "low", "high"]), ([1, 9], 9, ["low", "high"]),
     ([], 9, []), ([0], 0, ["low"])],
)
def test_zones_most_points_first_lower_zone_on_a_tie(t, zs, height, where):
    assert t._zones([(0, 0, z) for z in zs], height) == where


def test_summary_of_a_t_counts_islands_area_and_slicer_text(t):
    stem = box((10, 10, 40), (0, 0, 20))
    bar = box((60, 10, 10), (0, 0, 45))
    mesh = fine(joined(t, stem, bar), 3)
    s = t._support_summary(mesh.export(file_type="stl"), FDM)
    assert s["needed"] and s["points"] > 0 and s["where"] == ["high"]
    assert s["overhang_cm2"] == pytest.approx(5.0)  # two 25 × 10 mm undersides
    assert s["standing_on_model"] == 0
    assert s["slicer_settings"].endswith("build plate only, top Z distance 0.2 mm")


@pytest.mark.parametrize(
    "points, expect, along",
    [
        ([(0, 0), (30, 0), (30, 10), (0, 10)], (30, 10), (1, 0)),
        ([(0, 0), (10, 0), (10, 30), (0, 30)], (30, 10), (0, 1)),
        ([(0, 0), (1, 1), (2, 2)], (0, 0), None),  # on a line
        ([(5, 5)], (0, 0), None),
    ],
)
def test_footprint_long_and_short_side(t, points, expect, along):
    long_side, short_side, angle = t._footprint([(x, y, 0.0) for x, y in points])
    assert (long_side, short_side) == pytest.approx(expect)
    if along is None:
        assert angle == 0
    else:
        assert abs(np.dot([math.cos(angle), math.sin(angle)], along)) == pytest.approx(1.0)


def test_footprint_of_a_turned_rectangle(t):
    r = trimesh.creation.box((30, 10, 5))
    r.apply_transform(trimesh.transformations.rotation_matrix(math.radians(30), [0, 0, 1]))
    long_side, short_side, angle = t._footprint(r.vertices)
    assert (long_side, short_side) == pytest.approx((30, 10))
    assert math.cos(angle - math.radians(30)) ** 2 == pytest.approx(1.0)  # along ±30°


def _mushroom(t):
    """A stem on the model's base, a wide cap whose flat top is a cut face."""
    stem = box((8, 8, 30), (0, 0, 15))
    cap = box((40, 40, 8), (0, 0, 34))
    return {"solid": t._to_solid(fine(joined(t, stem, cap), 2)), "out": [np.array([0, 0, 1.0])], "base": True}


def test_a_piece_that_fits_both_ways_takes_the_pose_with_fewer_supports(t):
    rules = t._print_rules(FDM)
    pose = t._best_pose(_mushroom(t), rules)
    assert pose["kind"] == "flip" and pose["fits"]
    assert np.allclose(pose["R"] @ [0, 0, 1], [0, 0, -1])
    assert pose["ov"]["area"] < 1  # the cap lies on its flat top
    assert pose["size"] == pytest.approx((40, 40, 38))


def test_a_piece_that_fits_only_on_its_side_lies_on_its_side(t):
    # a post too tall for the printer, with a fin that hangs in the air once the post lies down
    post = box((20, 20, 230), (0, 0, 115))
    fin = box((4, 30, 100), (-8, 25, 100))
    piece = {"solid": t._to_solid(joined(t, post, fin)), "out": [np.array([1.0, 0, 0])], "base": True}
    tall = t._best_pose(piece, t._print_rules(FDM))
    low = t._best_pose(piece, t._print_rules(dict(FDM, build=[256, 256, 200])))
    assert tall["kind"] == "stand" and tall["fits"]
    assert low["kind"] == "side" and low["fits"]
    assert low["ov"]["score"] > tall["ov"]["score"]  # it lies down although that needs more supports


def test_no_candidate_means_standing(t):
    piece = {"solid": t._to_solid(box((10, 10, 10), (0, 0, 5))), "out": [], "base": False}
    assert t._best_pose(piece, t._print_rules(FDM))["kind"] == "stand"
    down = {"solid": piece["solid"], "out": [np.array([0, 0, -1.0])], "base": False}
    assert t._best_pose(down, t._print_rules(FDM))["kind"] == "cut"
