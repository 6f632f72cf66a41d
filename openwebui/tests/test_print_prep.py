"""Print preparation of generated meshes, measured on meshes made with trimesh."""
import io

import numpy as np
import pytest
import trimesh


@pytest.fixture
def tool(tool3d):
    return tool3d


def _figure_with_sword_and_specks():
    """A body (icosphere), a detached sword of 10% of its triangles and three specks of 1% each; Y up."""
    body = trimesh.creation.icosphere(subdivisions=4, radius=1.0)  # 5120 faces
    n = len(body.faces)
    sword = trimesh.creation.cylinder(radius=0.08, height=1.6, sections=n // 10 // 4)
    sword.apply_translation([1.6, 0.2, 0.0])
    specks = []
    for i in range(3):
        speck = trimesh.creation.cylinder(radius=0.02, height=0.03, sections=n // 100 // 4)
        speck.apply_translation([-1.5, 0.5 * i, 0.4])
        specks.append(speck)
    return trimesh.util.concatenate([body, sword] + specks), body, sword


def _stl(data):
    return trimesh.load(io.BytesIO(data), file_type="stl")


def test_figure_keeps_its_sword_drops_specks_and_prints_at_height(tool):
    mesh, body, sword = _figure_with_sword_and_specks()
    out = tool._prepare_for_print(mesh.export(file_type="glb"), 152, 1000000, 3000)
    assert out["removed_parts"] == 3
    stl = _stl(out["stl"])
    assert stl.is_watertight and stl.is_winding_consistent and out["watertight"] is True
    assert stl.volume > 0  # outward
    assert len(stl.split()) == 2  # body and sword
    lo, hi = stl.bounds
    assert abs((hi[2] - lo[2]) - 152) <= 0.01
    assert abs(lo[2]) <= 1e-6
    assert np.allclose((lo[:2] + hi[:2]) / 2, 0, atol=1e-6)
    assert out["faces"] == len(stl.faces)
    assert out["size_mm"] == {k: round(float(e), 1) for k, e in zip(("width", "depth", "height"), stl.extents)}
    assert out["volume_ml"] == round(stl.volume / 1000, 2)
    # Y up became Z up: the sword stands beside the body along X, as in the GLB
    assert out["size_mm"]["width"] > out["size_mm"]["depth"]
    preview = trimesh.load(io.BytesIO(out["preview_glb"]), file_type="glb", force="mesh")
    assert len(preview.faces) <= 3000
    repaired = trimesh.load(io.BytesIO(out["glb"]), file_type="glb", force="mesh")
    assert repaired.extents[1] == pytest.approx(mesh.extents[1], rel=0.05)  # generator's units, Y up


def test_a_sealed_hollow_in_a_figure_stays_hollow(tool):
    outer = trimesh.creation.box(extents=(20, 20, 20)).subdivide().subdivide()
    inner = trimesh.creation.box(extents=(10, 10, 10)).subdivide().subdivide()
    inner.invert()
    out = tool._prepare_for_print(trimesh.util.concatenate([outer, inner]).export(file_type="glb"), 20, 1000000,
                                  100000)
    stl = _stl(out["stl"])
    walls = sorted(float(b.volume) for b in stl.split(only_watertight=False))
    assert len(walls) == 2 and walls[0] < 0 < walls[1]  # the hollow's wall faces into it
    assert out["volume_ml"] == pytest.approx(round((walls[0] + walls[1]) / 1000, 2), abs=0.01)
    assert out["volume_ml"] < 0.95 * walls[1] / 1000


def test_a_piece_crossing_another_is_no_hollow(tool):
    # an L-shaped body and a rod that starts inside it and leaves through the L's notch: within its bounds,
    # partly outside it
    foot = trimesh.creation.box(bounds=((0, 0, 0), (20, 20, 5)))
    back = trimesh.creation.box(bounds=((0, 0, 0), (5, 20, 20)))
    body = tool._to_mesh(tool._union([tool._to_solid(foot), tool._to_solid(back)])).subdivide().subdivide()
    rod = trimesh.creation.box(bounds=((2, 8, 3), (12, 12, 10))).subdivide().subdivide()
    out = tool._prepare_for_print(trimesh.util.concatenate([body, rod]).export(file_type="glb"), 20, 1000000, 100000)
    assert all(float(b.volume) > 0 for b in _stl(out["stl"]).split(only_watertight=False))


def test_open_box_is_closed_by_the_repair(tool):
    box = trimesh.creation.box(extents=(20, 40, 10))
    box = trimesh.Trimesh(box.vertices, box.faces[2:], process=True)  # one side face removed
    assert not box.is_watertight
    out = tool._prepare_for_print(box.export(file_type="glb"), 50, 1000000, 100000)
    stl = _stl(out["stl"])
    assert stl.is_watertight and stl.is_winding_consistent and stl.volume > 0
    assert abs(stl.extents[2] - 50) <= 0.01 and abs(stl.bounds[0][2]) <= 1e-6
    assert out["removed_parts"] == 0 and out["volume_ml"] == round(stl.volume / 1000, 2)


def test_too_many_faces_are_decimated_per_piece_and_a_speck_only_mesh_is_kept_whole(tool):
    mesh, _, _ = _figure_with_sword_and_specks()
    out = tool._prepare_for_print(mesh.export(file_type="glb"), 30, 2000, 100000)
    stl = _stl(out["stl"])
    assert len(stl.split()) == 2 and out["faces"] <= 2000 * 1.2  # sword kept at its floor of 1000 faces
    assert stl.is_watertight


def test_unclosed_result_reports_no_volume(tool, monkeypatch):
    monkeypatch.setattr(tool, "_meshfix", lambda piece: None)  # a repair that gives nothing: the loaded mesh goes on
    box = trimesh.creation.box(extents=(1, 1, 1))
    box = trimesh.Trimesh(box.vertices, box.faces[2:], process=True)
    out = tool._prepare_for_print(box.export(file_type="glb"), 10, 1000000, 100000)
    assert out["watertight"] is False and out["volume_ml"] is None


def test_tts_obj_of_a_tetrahedron_is_exact(tool):
    tetra = trimesh.Trimesh(
        vertices=[[0, 0, 0], [2, 0, 0], [0, 4, 0], [0, 0, 2]], faces=[[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]]
    )
    text = tool._tts_obj(tetra, 50.8).decode("utf-8")
    lines = text.splitlines()
    assert lines[0] == "# Tavro Studio: 50.8 mm figure for Tabletop Simulator (1 unit = 1 inch)"
    assert lines[1] == "o tavro_model"
    # 50.8 mm is 2 units: Y extent 4 -> 2, scale 0.5; X and Z centred, lowest y at 0
    assert lines[2:6] == [
        "v -0.50000 0.00000 -0.50000",
        "v 0.50000 0.00000 -0.50000",
        "v -0.50000 2.00000 -0.50000",
        "v -0.50000 0.00000 0.50000",
    ]
    normals = [list(map(float, l.split()[1:])) for l in lines[6:10]]
    assert all(l.startswith("vn ") and len(l.split()[1]) - l.split()[1].index(".") == 5 for l in lines[6:10])
    assert np.allclose(normals, np.round(tetra.vertex_normals, 4), atol=1e-4)
    assert lines[10:] == ["f 1//1 3//3 2//2", "f 1//1 2//2 4//4", "f 1//1 4//4 3//3", "f 2//2 3//3 4//4"]
    assert tool._tts_obj(tetra, 152.0).decode().startswith("# Tavro Studio: 152 mm figure")


def test_tts_model_is_reduced_to_its_face_limit(tool):
    sphere = trimesh.creation.icosphere(subdivisions=6)  # 81920 faces
    text = tool._tts_obj(sphere, 30).decode()
    assert sum(1 for l in text.splitlines() if l.startswith("f ")) <= tool.TTS_FACES


def test_taubin_smoothing_takes_off_grain_without_shrinking(tool):
    sphere = trimesh.creation.icosphere(subdivisions=4, radius=10.0)
    rng = np.random.default_rng(7)
    sphere.vertices = sphere.vertices * (1 + rng.normal(0, 0.02, (len(sphere.vertices), 1)))
    before = np.linalg.norm(sphere.vertices, axis=1)
    after = np.linalg.norm(tool._taubin(sphere).vertices, axis=1)
    assert after.std() < before.std() / 2
    assert abs(after.mean() - before.mean()) < 0.02 * before.mean()


@pytest.mark.parametrize(
    "iterations, shrinks, inflates",
    [(1, 1, 0), (2, 1, 1), (3, 2, 1), (None, 5, 5)],  # None: the default pass count
)
def test_taubin_alternates_one_step_per_pass(tool, iterations, shrinks, inflates):
    # On a tetrahedron every vertex neighbours the other three, so one step of factor f scales each
    # vertex's offset from the centre by (1 - 4f/3) and the result is known by hand.
    tetra = trimesh.Trimesh(
        vertices=[[1.0, 1, 1], [1, -1, -1], [-1, 1, -1], [-1, -1, 1]],
        faces=[[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]],
        process=False,
    )
    start = tetra.vertices.copy()
    args = () if iterations is None else (iterations,)
    out = tool._taubin(tetra, *args).vertices
    scale = (1 - 4 * 0.5 / 3) ** shrinks * (1 + 4 * 0.53 / 3) ** inflates
    assert np.allclose(out, start * scale, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("thin, error", [
    (0.0, r"[\d.]+ × 0 × [\d.]+ in the model's own units\): it has no height to scale to 152 mm\.$"),
    (1e-4, r"[\d.]+ × [\d.e-]+ × [\d.]+ in the model's own units\): at 152 mm high it would be \d{7,} mm across, "
           r"more than 2000 mm\.$"),
])
def test_a_flat_generated_model_is_refused_in_millimetres(tool, thin, error):
    plate = trimesh.creation.box((1.0, 1.0, 1.0))
    plate.vertices[:, 1] *= thin  # Y is up in a generated model
    with pytest.raises(ValueError, match=r"^The model is flat \(" + error):
        tool._prepare_for_print(plate.export(file_type="glb"), 152, 1000000, 3000)


def test_the_preparation_brings_the_support_summary_its_own_stl_gives(tool):
    """One job prepares a figure and sums up its supports on the prepared mesh; what it says is what the summary
    of the delivered STL says, so nothing is read back for it."""
    mesh, _, _ = _figure_with_sword_and_specks()
    glb = mesh.export(file_type="glb")
    resin = {"id": "saturn", "name": "Saturn", "type": "resin", "build": [218, 123, 250]}
    prep = tool._prepared_figure(glb, 60, 1000000, 3000, resin)
    assert "_mesh" not in prep
    assert prep["supports"]["needed"] and prep["supports"]["points"] > 0
    assert prep["supports"] == tool._support_summary(prep["stl"], resin)
    plain = tool._prepare_for_print(glb, 60, 1000000, 3000)
    assert {k: prep[k] for k in plain if k not in ("glb", "preview_glb")} == \
        {k: plain[k] for k in plain if k not in ("glb", "preview_glb")}
    # no printer, no advice: no summary either
    assert "supports" not in tool._prepared_figure(glb, 60, 1000000, 3000, {})


def _slicer_read(data):
    """An STL as a slicer reads it: float32 corners, equal corners merged, nothing else mended."""
    raw = trimesh.load(io.BytesIO(data), file_type="stl", process=False)
    corners, index = np.unique(np.asarray(raw.vertices, dtype=np.float32), axis=0, return_inverse=True)
    return trimesh.Trimesh(vertices=corners.astype(np.float64), faces=index.reshape(-1)[np.asarray(raw.faces)],
                           process=False)


def _bodies(mesh):
    return len(trimesh.graph.connected_components(mesh.face_adjacency, nodes=np.arange(len(mesh.faces)),
                                                  min_len=1))


def _box_with_a_split_edge(at):
    """A closed box whose one edge has an extra corner 1e-6 mm from its end: distinct in float64, one corner
    once written as float32, so the file holds two slivers."""
    box = trimesh.creation.box(extents=(10, 10, 10))
    box.apply_translation(at)
    v, f = np.asarray(box.vertices).tolist(), np.asarray(box.faces).tolist()
    a, b = next((e for e in box.edges_unique if np.isclose(np.linalg.norm(v[e[0]] - box.vertices[e[1]]), 10)))
    p = len(v)
    v.append(list(box.vertices[a] + 1e-6 * (box.vertices[b] - box.vertices[a]) / 10))
    out = []
    for tri in f:
        if a in tri and b in tri:  # this face has the edge a-b: split it at p
            i = tri.index(a)
            if tri[(i + 1) % 3] == b:
                c = tri[(i + 2) % 3]
                out += [[a, p, c], [p, b, c]]
            else:
                c = tri[(i + 1) % 3]
                out += [[a, c, p], [p, c, b]]
        else:
            out.append(tri)
    mesh = trimesh.Trimesh(vertices=v, faces=out, process=False)
    assert mesh.is_watertight  # in memory
    return mesh


def test_the_record_is_what_the_file_holds(tool):
    # a body beside a large open sheet (16,384 triangles) that the repair empties: the file holds the body alone
    body = trimesh.creation.icosphere(subdivisions=4, radius=1.0)
    xs, ys = np.meshgrid(np.linspace(2, 4, 65), np.linspace(-1, 1, 129), indexing="ij")
    grid = np.stack([xs.ravel(), ys.ravel(), np.zeros(xs.size)], axis=1)
    k = np.arange(65 * 129).reshape(65, 129)[:-1, :-1].ravel()
    faces = np.concatenate([np.stack([k, k + 129, k + 1], 1), np.stack([k + 1, k + 129, k + 130], 1)])
    sheet = trimesh.Trimesh(vertices=grid, faces=faces, process=False)
    assert len(sheet.faces) == 16384
    out = tool._prepare_for_print(trimesh.util.concatenate([body, sheet]).export(file_type="glb"), 50, 1000000,
                                  3000)
    held = _slicer_read(out["stl"])
    assert out["removed_parts"] == 2 - _bodies(held)
    # the sheet alone: the repair gives nothing, so the sheet goes out as it came and nothing was removed
    out = tool._prepare_for_print(sheet.export(file_type="glb"), 50, 1000000, 3000)
    held = _slicer_read(out["stl"])
    assert _bodies(held) == 1 and out["removed_parts"] == 0 and out["watertight"] is False
    # a closed model whose corners meet once rounded to float32: the file stays closed, and the record says what
    # a slicer finds in it
    out = tool._mesh_outputs(_box_with_a_split_edge((100, 100, 100)), 3000)
    held = _slicer_read(out["stl"])
    assert held.is_watertight and out["watertight"] is True and out["faces"] == len(held.faces)
    assert out["volume_ml"] == round(held.volume / 1000, 2) == 1.0
    assert out["size_mm"] == {k: round(float(e), 1) for k, e in zip(("width", "depth", "height"), held.extents)}


def _as_printed(mesh, height):
    """What a Y-up figure becomes at `height` mm, Z up: (width, depth, height) and volume in mm³."""
    s = height / mesh.extents[1]
    return np.array([mesh.extents[0], mesh.extents[2], mesh.extents[1]]) * s, mesh.volume * s ** 3


@pytest.mark.parametrize("cells", [60, 90])  # about 5,600 and 13,000 triangles
def test_a_closed_figure_with_limbs_is_printed_whole(tool, cells):
    # a decoder's closed, consistently wound figure: MeshFix's cleaning tears it and keeps the plinth alone,
    # which scaling to the height would blow up to many times the figure
    from figures3d import decoder_figure

    figure = decoder_figure(cells)
    assert figure.is_watertight and figure.is_winding_consistent
    out = tool._prepare_for_print(figure.export(file_type="glb"), 152, 1000000, 3000)
    held = _slicer_read(out["stl"])
    box, volume = _as_printed(figure, 152)
    assert held.extents == pytest.approx(box, rel=0.02)
    assert held.volume == pytest.approx(volume, rel=0.03)
    assert out["watertight"] is True and out["removed_parts"] == 0 and not out.get("repair")


def test_an_open_figure_is_closed_without_losing_its_limbs(tool):
    # a few small holes: MeshFix's full repair would keep a fragment; filling the holes closes it whole
    from figures3d import decoder_figure, with_holes

    figure = decoder_figure(60)
    holed = with_holes(figure, 12, 0.015)
    assert not holed.is_watertight
    out = tool._prepare_for_print(holed.export(file_type="glb"), 152, 1000000, 3000)
    held = _slicer_read(out["stl"])
    box, volume = _as_printed(figure, 152)
    assert held.extents == pytest.approx(box, rel=0.02) and held.volume == pytest.approx(volume, rel=0.03)
    assert out["watertight"] is True and out["removed_parts"] == 0


def test_a_repair_that_keeps_a_fragment_is_never_taken(tool, monkeypatch):
    # neither repair keeps the piece: it is printed as it came, open, and the record says so
    from figures3d import decoder_figure, with_holes

    figure = decoder_figure(60)
    holed = with_holes(figure, 12, 0.015)
    fragment = trimesh.creation.icosphere(subdivisions=2, radius=0.1)
    monkeypatch.setattr(tool, "_meshfix", lambda piece: fragment.copy())
    monkeypatch.setattr(tool, "_holes_filled", lambda piece: None)
    out = tool._prepare_for_print(holed.export(file_type="glb"), 152, 1000000, 3000)
    held = _slicer_read(out["stl"])
    box, _ = _as_printed(figure, 152)
    assert held.extents == pytest.approx(box, rel=0.02)
    assert out["watertight"] is False and out["volume_ml"] is None and out["removed_parts"] == 0
    assert "left 1 piece (100% of the triangles) open" in out["repair"] and "3% of its surface" in out["repair"]


def _beside(figure, piece, mm):
    """piece (in millimetres at the print's 152 mm) moved beside the figure's foot, in the figure's units."""
    s = 152 / figure.extents[1]
    piece = piece.copy()
    piece.apply_scale(1 / s)
    piece.apply_translation(figure.bounds[1] * [1, 0, 0] - piece.bounds[0] * [1, 1, 1] + [mm / s, 0, 0])
    return piece


def _rod(length):
    return trimesh.creation.cylinder(radius=1.0, height=length, sections=16).subdivide()


def _flash(length, share, step=2.2):
    """A hair of marching-cubes flash in millimetres: the surface round one line of grid points that dip just under
    the level (`share` of a step), at the figure's own grid step at 152 mm."""
    from skimage.measure import marching_cubes

    d = np.full((5, int(length / step) + 4, 5), step * (1 - share))
    d[2, 2:-2, 2] = -share * step
    v, f, _, _ = marching_cubes(d, 0.0, spacing=(step,) * 3)
    return trimesh.Trimesh(v, f, process=True)


# at 152 mm the figure's triangles are about 2 mm² each; a 12-triangle block has 18 mm² ones
@pytest.mark.parametrize("piece, kept, told", [
    (lambda: trimesh.creation.box(extents=(6, 6, 6)), True, None),  # a low-poly block: 12 triangles
    (lambda: _rod(20), True, None),  # a thin staff of fine triangles, 13% of the height, 3% of the triangles
    (lambda: trimesh.creation.icosphere(subdivisions=2, radius=3), False, "6 mm across"),  # a speck, 6 mm
    (lambda: trimesh.creation.icosphere(subdivisions=2, radius=0.3), False, ""),  # dust: nothing to say
    (lambda: _flash(20, 0.2), False, " mm across"),  # a hair as long as the staff, under a third of a millimetre
    (lambda: trimesh.creation.box(extents=(8, 8, 0.2)), False, "8 mm across"),  # a shaving of a few large faces
], ids=["block", "staff", "speck", "dust", "flash", "shaving"])
def test_a_loose_piece_goes_only_when_it_is_small_by_triangles_and_by_size(tool, piece, kept, told):
    from figures3d import decoder_figure

    figure = decoder_figure(90)
    extra = _beside(figure, piece(), 10)
    assert len(extra.faces) < 0.05 * len(figure.faces)
    out = tool._prepare_for_print(trimesh.util.concatenate([figure, extra]).export(file_type="glb"), 152, 1000000,
                                  3000)
    held = _slicer_read(out["stl"])
    box, volume = _as_printed(figure, 152)
    _, extra_volume = _as_printed(trimesh.util.concatenate([figure, extra]), 152)
    extra_volume -= volume
    bodies = [b for b in held.split(only_watertight=False) if b.volume > 0]
    if kept:
        assert out["removed_parts"] == 0 and len(bodies) == 2 and not out.get("repair")
        assert held.volume == pytest.approx(volume + extra_volume, rel=0.03)
        small = min(bodies, key=lambda b: b.volume)
        assert small.volume == pytest.approx(extra_volume, rel=0.05)  # kept as it was, not melted by smoothing
    else:
        assert out["removed_parts"] == 1 and len(bodies) == 1
        assert held.extents == pytest.approx(box, rel=0.02)
        if told:
            assert "dropped 1 loose piece" in out["repair"] and told in out["repair"]
        else:
            assert not out.get("repair")
