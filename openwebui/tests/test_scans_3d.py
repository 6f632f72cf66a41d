"""Scans made printable, measured on scans the tests make with trimesh: units, zips, the table cut, holes,
known sizes, symmetry, and whose files may be read."""
import io
import os
import zipfile

import numpy as np
import pytest
import trimesh

from test_print_prep import _slicer_read


@pytest.fixture
def tool(tool3d):
    return tool3d


def _obj(mesh):
    return mesh.export(file_type="obj").encode() if isinstance(mesh.export(file_type="obj"), str) \
        else mesh.export(file_type="obj")


def _dense_box(extents, at=(0, 0, 0)):
    box = trimesh.creation.box(extents=extents)
    for _ in range(3):
        box = box.subdivide()
    box.apply_translation(np.asarray(at, dtype=float))
    return box


def _noisy_table(size=200, step=5, noise=0.3, seed=1):
    """An open, upward surface with a rough top: the table a phone scan sees under the object."""
    n = size // step + 1
    xs, ys = np.meshgrid(np.linspace(-size / 2, size / 2, n), np.linspace(-size / 2, size / 2, n))
    rng = np.random.default_rng(seed)
    zs = rng.uniform(-noise, noise, xs.shape)
    vertices = np.column_stack([xs.ravel(), ys.ravel(), zs.ravel()])
    faces = []
    for i in range(n - 1):
        for j in range(n - 1):
            a, b, c, d = i * n + j, i * n + j + 1, (i + 1) * n + j, (i + 1) * n + j + 1
            faces += [(a, b, d), (a, d, c)]
    return trimesh.Trimesh(vertices=vertices, faces=np.asarray(faces), process=False)


def _stl(mesh):
    return mesh.export(file_type="stl")


# -- reading --


@pytest.mark.parametrize("extent, units, width, text", [
    (0.12, "auto", 120, "metres (guessed: the model is under 5 units across)"),
    (120, "auto", 120, "millimetres (guessed from the size)"),
    (120, "cm", 1200, "cm (as told)"),
    (4, "in", 101.6, "in (as told)"),
    (3, "inches", 76.2, "in (as told)"),  # a 3 inch part is 76.2 mm, never 3 metres guessed
    (3, " Inch ", 76.2, "in (as told)"),
    (3, "дюймы", 76.2, "in (as told)"),
    (3, "дюйм", 76.2, "in (as told)"),
    (120, "millimeters", 120, "mm (as told)"),
    (2, "мм", 2, "mm (as told)"),
    (12, "centimetres", 120, "cm (as told)"),
    (12, "сантиметры", 120, "cm (as told)"),
    (12, "см.", 120, "cm (as told)"),
    (1, "meters", 1000, "m (as told)"),
    (100, "metre", 100000, "m (as told)"),
    (1, "м", 1000, "m (as told)"),
    # as a sentence has them: the other cases, a preposition, full-width letters
    (3, "дюймах", 76.2, "in (as told)"),
    (3, "в дюймах", 76.2, "in (as told)"),
    (120, "миллиметрах", 120, "mm (as told)"),
    (12, "Сантиметрами", 120, "cm (as told)"),
    (1, "в метрах", 1000, "m (as told)"),
    (3, "in inches", 76.2, "in (as told)"),
    (120, "ｍｍ", 120, "mm (as told)"),
    (2, "", 2000, "metres (guessed: the model is under 5 units across)"),
])
def test_obj_units(tool, extent, units, width, text):
    mesh = trimesh.creation.box(extents=(extent, extent / 2, extent / 4))  # Y up: depth 1/2 becomes height
    got, read = tool._load_scan(_obj(mesh), "scan.obj", units)
    assert read["units"] == text and read["up"] == "y" and read["format"] == "obj"
    assert got.extents[0] == pytest.approx(width, rel=1e-6)
    assert got.extents[2] == pytest.approx(width / 2, rel=1e-6)  # Y turned to Z


@pytest.mark.parametrize("units", ["parsecs", "feet", "units", "x" * 60, "µm", "метраж", "в", "inn"])
def test_a_word_that_is_no_unit_is_refused_with_the_list(tool, units):
    with pytest.raises(ValueError) as e:
        tool._load_scan(_obj(trimesh.creation.box(extents=(2, 1, 1))), "scan.obj", units)
    assert str(e.value).startswith('units "%s' % units[:39]) and "auto, mm, cm, m or in" in str(e.value)


@pytest.mark.parametrize("kind, units, scale", [("stl", "millimetres (guessed from the size)", 1),
                                                ("glb", "metres (glTF)", 1000), ("off", "millimetres (guessed from the size)", 1)])
def test_other_types(tool, kind, units, scale):
    mesh = trimesh.creation.box(extents=(30, 20, 10))
    data = mesh.export(file_type=kind)
    got, read = tool._load_scan(data.encode() if isinstance(data, str) else data, "a." + kind.upper(), "auto")
    assert read["units"] == units
    if kind in ("stl", "off"):
        assert read["up"] == "z" and got.extents[2] == pytest.approx(10 * scale)
    else:
        assert read["up"] == "y" and got.extents[1] == pytest.approx(10 * scale)


@pytest.mark.parametrize("data, name, error", [
    (trimesh.PointCloud(np.random.default_rng(0).random((50, 3))).export(file_type="ply"), "cloud.ply",
     "the file holds a point cloud or nothing, no surface"),
    (b"hello", "notes.txt", "unknown 3D format .txt: send USDZ, OBJ, PLY, GLB, STL or a ZIP of them"),
    (b"", "x.obj", "the file holds a point cloud or nothing"),
], ids=["cloud", "text", "empty"])
def test_unreadable_scans(tool, data, name, error):
    with pytest.raises(ValueError) as e:
        tool._load_scan(data, name, "auto")
    assert str(e.value).startswith(error)


def _usda(meters_per_unit=None, up="Y", extra=""):
    head = "#usda 1.0\n(\n    upAxis = \"%s\"\n%s)\n" % (up, "" if meters_per_unit is None
                                                          else "    metersPerUnit = %s\n" % meters_per_unit)
    body = """def Xform "root" {
    double3 xformOp:translate = (100, 0, 0)
    uniform token[] xformOpOrder = ["xformOp:translate"]
    def Mesh "quad" {
        int[] faceVertexCounts = [4, 4, 4, 4, 4, 4]
        int[] faceVertexIndices = [0,1,3,2, 4,6,7,5, 0,4,5,1, 2,3,7,6, 0,2,6,4, 1,5,7,3]
        point3f[] points = [(0,0,0),(4,0,0),(0,2,0),(4,2,0),(0,0,1),(4,0,1),(0,2,1),(4,2,1)]
    }
}
""" + extra
    return (head + body).encode()


def test_usd_units_and_package(tool, tmp_path):
    mesh, read = tool._load_scan(_usda(), "scan.usda", "auto")
    assert read["units"] == "from the USD file (10 mm per unit)" and read["up"] == "y"
    assert mesh.extents[0] == pytest.approx(40) and mesh.extents[2] == pytest.approx(20)  # Y up turned
    assert mesh.bounds[0][0] == pytest.approx(1000)  # the transform applies
    assert len(mesh.faces) == 12  # quads as fans
    _, read = tool._load_scan(_usda(1), "scan.usda", "auto")
    assert read["units"] == "from the USD file (metres)"
    _, read = tool._load_scan(_usda(0.001, up="Z"), "scan.usda", "m")
    assert read["units"] == "m (as told)" and read["up"] == "z"
    from pxr import UsdUtils

    src = tmp_path / "in.usda"
    src.write_bytes(_usda())
    pkg = tmp_path / "scan.usdz"
    assert UsdUtils.CreateNewUsdzPackage(str(src), str(pkg))
    mesh, read = tool._load_scan(pkg.read_bytes(), "Scan.USDZ", "auto")
    assert read["format"] == "usdz" and mesh.extents[0] == pytest.approx(40)


def test_usd_stage_may_not_reach_outside(tool, tmp_path):
    outside = tmp_path / "outside.usda"
    outside.write_bytes(_usda())
    refer = '\ndef "other" (\n    references = @%s@\n)\n{\n}\n' % outside
    with pytest.raises(ValueError, match="refers to a file outside itself"):
        tool._load_scan(_usda(extra=refer), "scan.usda", "auto")
    with pytest.raises(ValueError, match="refers to a file outside itself"):
        tool._load_scan(_usda(extra='\ndef "up" (\n    references = @../../x.usda@\n)\n{\n}\n'), "s.usda", "auto")


def _zip(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


def test_zip_choices(tool, tmp_path):
    small = _stl(trimesh.creation.box(extents=(10, 10, 10)))
    from pxr import UsdUtils

    src = tmp_path / "in.usda"
    src.write_bytes(_usda())
    pkg = tmp_path / "scan.usdz"
    UsdUtils.CreateNewUsdzPackage(str(src), str(pkg))
    big = _obj(_dense_box((100, 50, 20)))
    little = _obj(trimesh.creation.box(extents=(100, 50, 20)))
    cases = [
        ([("preview.stl", small), ("scan/model.usdz", pkg.read_bytes())], "usdz"),
        ([("a.obj", little), ("b.obj", big), ("__MACOSX/._b.obj", b"junk" * 99999)], "obj"),
    ]
    for entries, kind in cases:
        mesh, read = tool._load_scan(_zip(entries), "scan.zip", "auto")
        assert read["format"] == kind
    mesh, _ = tool._load_scan(_zip(cases[1][0]), "scan.zip", "auto")
    assert len(mesh.faces) == len(_dense_box((1, 1, 1)).faces)  # the larger OBJ


def test_gltf_reads_its_companions_from_the_zip_only(tool, tmp_path, monkeypatch):
    box = trimesh.creation.box(extents=(2, 1, 0.5))
    files = trimesh.Scene(box).export(file_type="gltf")  # {"model.gltf": ..., "gltf_buffer_*.bin": ...}
    entries = [("scan/" + name, data) for name, data in files.items()]
    mesh, read = tool._load_scan(_zip(entries), "scan.zip", "auto")
    assert read["format"] == "gltf" and mesh.extents[0] == pytest.approx(2000)
    gltf_name = next(n for n in files if n.endswith(".gltf"))
    # the same glTF without its buffer in the zip, the buffer on the disk beside the working folder: not read
    (tmp_path / "scan").mkdir()
    for name, data in files.items():
        if not name.endswith(".gltf"):
            (tmp_path / name).write_bytes(data)
            (tmp_path / "scan" / name).write_bytes(data)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="which was not sent with it"):
        tool._load_scan(_zip([("scan/" + gltf_name, files[gltf_name])]), "scan.zip", "auto")
    with pytest.raises(ValueError, match="which was not sent with it"):
        tool._load_scan(files[gltf_name], gltf_name, "auto")  # sent alone


def test_zips_that_are_refused(tool, monkeypatch):
    stl = _stl(trimesh.creation.box(extents=(10, 10, 10)))
    with pytest.raises(ValueError, match="unsafe path: ../evil.stl"):
        tool._load_scan(_zip([("../evil.stl", stl)]), "s.zip", "auto")
    with pytest.raises(ValueError, match="unsafe path: /abs.stl"):
        tool._load_scan(_zip([("/abs.stl", stl)]), "s.zip", "auto")
    with pytest.raises(ValueError, match=r"^the zip holds no 3D model \(usdz, obj, ply, glb, stl\)$"):
        tool._load_scan(_zip([("readme.txt", b"hi"), ("__MACOSX/x.stl", stl)]), "s.zip", "auto")
    with pytest.raises(ValueError, match="more than 2000 files"):
        tool._load_scan(_zip([("f%d.txt" % i, b"") for i in range(2001)]), "s.zip", "auto")
    # a bomb: a small archive that unpacks past the cap
    monkeypatch.setattr(tool, "_ZIP_MAX_BYTES", 1024 * 1024)
    bomb = _zip([("scan.stl", b"\0" * (4 * 1024 * 1024))])
    assert len(bomb) < 64 * 1024
    with pytest.raises(ValueError, match="unpacks to more than"):
        tool._load_scan(bomb, "s.zip", "auto")


def test_a_3mf_is_bounded_like_a_zip(tool, monkeypatch):
    model = trimesh.creation.box(extents=(10, 10, 10)).subdivide().subdivide().export(file_type="3mf")
    unpacked = sum(i.file_size for i in zipfile.ZipFile(io.BytesIO(model)).infolist())
    monkeypatch.setattr(tool, "_ZIP_MAX_BYTES", unpacked - 1)
    for data, name in ((model, "scan.3mf"), (_zip([("inner/scan.3mf", model)]), "scan.zip")):
        assert len(data) < unpacked - 1  # the archive itself is small: its mesh is not
        with pytest.raises(ValueError, match="^the 3MF unpacks to more than 1 GiB$"):
            tool._load_scan(data, name, "auto")
    monkeypatch.setattr(tool, "_ZIP_MAX_BYTES", unpacked)
    mesh, read_as = tool._load_scan(model, "scan.3mf", "auto")
    assert read_as["units"] == "millimetres (3MF)" and mesh.extents == pytest.approx((10, 10, 10))
    with pytest.raises(ValueError, match="^the 3MF file could not be read: "):
        tool._load_scan(b"not a zip" * 10, "scan.3mf", "auto")


def _declared_3mf(parts):
    """A 3MF-shaped zip whose parts hold runs of blanks (after a PNG's signature for a .png): tiny on the disk,
    large once unpacked."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for name, size in parts:
            with z.open(name, "w") as f:
                if name.endswith(".png"):
                    f.write(b"\x89PNG\r\n\x1a\n")
                for left in range(size, 0, -(1 << 20)):
                    f.write(b" " * min(left, 1 << 20))
    return buf.getvalue()


@pytest.mark.parametrize("parts, refused", [
    ([("3D/3dmodel.model", 52 << 20)], True),                                      # the model over the cap
    ([("3D/3dmodel.model", 30 << 20), ("3D/Objects/piece.model", 30 << 20)], True),  # its parts together
    ([("3D/3dmodel.model", 1 << 10), ("Metadata/thumbnail.png", 60 << 20)], False),  # a picture is not parsed
    ([("3D/3dmodel.model", 1 << 10), ("3D/Objects/piece.jpg", 60 << 20)], True),     # XML under a picture's name
])
def test_a_3mf_whose_model_would_not_fit_in_memory_is_refused_before_it_is_parsed(tool, monkeypatch, parts,
                                                                                    refused):
    parsed = []
    monkeypatch.setattr(tool, "_trimesh_scan", lambda *a: parsed.append(a) or (_ for _ in ()).throw(ValueError("read")))
    data = _declared_3mf(parts)
    assert len(data) < 512 * 1024
    for blob, name in ((data, "scan.3mf"), (_zip([("inner/scan.3mf", data)]), "scan.zip")):
        with pytest.raises(ValueError) as e:
            tool._load_scan(blob, name, "auto")
        if refused:
            assert str(e.value) == ("the 3MF model unpacks to more than 51 MiB, too large to read: export the scan "
                                    "as PLY, GLB or STL")
        else:
            assert str(e.value) == "read"
    assert len(parsed) == (0 if refused else 2)


# -- cleaning --


def _on_table(obj):
    return _stl(trimesh.util.concatenate([_noisy_table(), obj]))


def _flat_bottom_area(mesh):
    down = (mesh.face_normals[:, 2] < -0.999) & (np.abs(mesh.triangles_center[:, 2]) < 0.1)
    return float(mesh.area_faces[down].sum())


@pytest.mark.parametrize("smooth, slack", [(0, 0.05), (1, 1.0)])  # Taubin passes round a coarse box's corners
def test_table_is_cut_away_leaving_a_flat_bottom(tool, smooth, slack):
    out = tool._prepare_scan(_on_table(_dense_box((40, 30, 20), (0, 0, 10))), "box.stl", smooth=smooth)
    stl = trimesh.load(io.BytesIO(out["stl"]), file_type="stl")
    assert stl.is_watertight and stl.volume > 0
    assert stl.bounds[0][2] == pytest.approx(0, abs=1e-6)
    assert _flat_bottom_area(stl) == pytest.approx(40 * 30, rel=0.05)
    assert np.ptp(stl.vertices[stl.vertices[:, 2] < 1.0][:, 2]) < 1.0
    size = out["size_mm"]
    assert (size["width"], size["depth"]) == pytest.approx((40, 30), abs=slack)
    assert 18.5 < size["height"] < 19.9 + slack  # cut just above the table
    assert out["scan"]["table"].startswith("found and cut away (") and out["scan"]["faces_in"] > 0
    assert out["symmetry"] is None


@pytest.mark.parametrize("tilt", [0, 5, 12, 20, 24, 25])  # 25: the steepest table, measured to the tenth
def test_a_tilted_table_is_found_and_cut_away(tool, tilt):
    scene = trimesh.util.concatenate([_noisy_table(), _dense_box((40, 30, 20), (0, 0, 10))])
    scene.apply_transform(trimesh.transformations.rotation_matrix(np.radians(tilt), [1, 0.3, 0]))
    out = tool._prepare_scan(_stl(scene), "tilted.stl", smooth=0)
    said = out["scan"].get("table", "")
    assert said.startswith("found and cut away (")
    assert float(said.rsplit("tilt ", 1)[1].rstrip("°")) == pytest.approx(tilt, abs=1.0)
    stl = trimesh.load(io.BytesIO(out["stl"]), file_type="stl")
    assert _flat_bottom_area(stl) == pytest.approx(40 * 30, rel=0.05)
    assert 18.5 < out["size_mm"]["height"] < 19.9 and out["size_mm"]["width"] == pytest.approx(40, abs=0.5)


def test_a_table_steeper_than_25_degrees_is_no_table(tool):
    scene = trimesh.util.concatenate([_noisy_table(), _dense_box((40, 30, 20), (0, 0, 10))])
    scene.apply_transform(trimesh.transformations.rotation_matrix(np.radians(26), [0, 1, 0]))
    assert tool._floor_plane(scene, 1.4) is None


def test_ring_on_a_noisy_slab_keeps_its_hole(tool):
    ring = trimesh.creation.annulus(r_min=8, r_max=15, height=12, sections=96)
    ring.apply_translation([0, 0, 6])
    out = tool._prepare_scan(_on_table(ring), "ring.stl", smooth=1)
    stl = trimesh.load(io.BytesIO(out["stl"]), file_type="stl")
    assert tool._to_solid(stl).genus() == 1
    assert stl.bounds[0][2] == pytest.approx(0, abs=1e-6)
    middle = next(s for s in out["sections"] if abs(s["z_mm"] - 0.5 * stl.bounds[1][2]) < 0.2)
    assert middle["pieces"] == 1 and len(middle["holes"]) == 1
    assert middle["holes"][0]["round_d_mm"] == pytest.approx(16, abs=1.0)
    assert middle["holes"][0]["at"] == pytest.approx([0, 0], abs=0.2)


def test_dust_goes_and_a_cropped_scan_is_still_closed(tool):
    obj = _dense_box((20, 20, 20), (0, 0, 10))
    dust = [trimesh.creation.icosphere(radius=0.5).apply_translation([30 + i, 0, 5]) for i in range(0, 12, 3)]
    out = tool._prepare_scan(_stl(trimesh.util.concatenate([obj] + dust)), "cropped.stl", smooth=0)
    assert "table" not in out["scan"] and out["scan"]["removed_fragments"] == 4
    stl = trimesh.load(io.BytesIO(out["stl"]), file_type="stl")
    assert stl.is_watertight and out["size_mm"]["height"] == pytest.approx(20, abs=0.01)


@pytest.mark.parametrize("axis", ["longest", "width"])
def test_known_size_is_measured_without_the_dust(tool, axis):
    obj = _dense_box((20, 20, 20), (0, 0, 10))
    dust = [trimesh.creation.icosphere(radius=0.5).apply_translation([30 + i, 0, 5]) for i in range(0, 12, 3)]
    out = tool._prepare_scan(_stl(trimesh.util.concatenate([obj] + dust)), "dusty.stl", known_size_mm=40,
                             known_axis=axis, smooth=0)
    assert out["scan"]["removed_fragments"] == 4 and out["scan"]["scaled_by"] == pytest.approx(2.0, abs=1e-4)
    assert out["size_mm"] == pytest.approx({"width": 40, "depth": 40, "height": 40}, abs=0.05)


@pytest.mark.parametrize("axis, size, factor", [("height", 50, 2.0), ("longest", 20, 0.8), ("Width", 5, 0.5),
                                               ("depth", 10, 2.0)])
def test_known_size_scales(tool, axis, size, factor):
    obj = _dense_box((10, 5, 25), (0, 0, 12.5))
    out = tool._prepare_scan(_stl(obj), "tall.stl", known_size_mm=size, known_axis=axis, smooth=0)
    assert out["scan"]["scaled_by"] == pytest.approx(factor, abs=1e-4)
    assert out["size_mm"]["height"] == pytest.approx(25 * factor, abs=0.05)


def _hollow_box():
    """A 20 mm cube with a sealed 10 mm hollow, the hollow's wall wound into it (as a CAD export has it)."""
    inner = _dense_box((10, 10, 10), (0, 0, 10))
    inner.invert()
    return trimesh.util.concatenate([_dense_box((20, 20, 20), (0, 0, 10)), inner])


@pytest.mark.parametrize("hollow_wall", ["inward", "outward"])
def test_a_sealed_hollow_stays_hollow(tool, hollow_wall):
    mesh = _hollow_box()
    if hollow_wall == "outward":  # a writer that winds every shell outward still means a hollow inside
        mesh = trimesh.util.concatenate([_dense_box((20, 20, 20), (0, 0, 10)), _dense_box((10, 10, 10), (0, 0, 10))])
    out = tool._prepare_scan(_stl(mesh), "hollow.stl", smooth=0)
    stl = trimesh.load(io.BytesIO(out["stl"]), file_type="stl")
    assert out["volume_ml"] == pytest.approx(7.0, abs=0.01) and stl.volume == pytest.approx(7000, abs=1)
    assert sorted(round(float(b.volume)) for b in stl.split(only_watertight=False)) == [-1000, 8000]


@pytest.mark.parametrize("scene", ["table", "none"])
def test_small_sealed_hollows_are_no_dust(tool, scene):
    # two 8 mm hollows in a 40 x 20 x 20 block: each wall is far under a tenth of the outside's area, yet inside it
    hollows = [_dense_box((8, 8, 8), (x, 0, 10)) for x in (-10, 10)]
    block = trimesh.util.concatenate([_dense_box((40, 20, 20), (0, 0, 10))] + hollows)
    dust = trimesh.creation.icosphere(radius=0.5).apply_translation([40, 0, 5])
    mesh = trimesh.util.concatenate([block, dust] + ([_noisy_table()] if scene == "table" else []))
    out = tool._prepare_scan(_stl(mesh), "voids.stl", smooth=0)
    stl = trimesh.load(io.BytesIO(out["stl"]), file_type="stl")
    assert out["scan"]["removed_fragments"] == 1  # the speck of dust beside it, not the hollows
    walls = sorted(round(float(b.volume)) for b in stl.split(only_watertight=False))
    assert walls[:2] == [-512, -512] and len(walls) == 3


_PLATE = {"difference": [
    {"extrude": {"points": [[-20, -10], [20, -10], [20, 10], [-20, 10]], "h": 4, "round": 3}},
    {"cylinder": {"d": 4.2, "h": 10}, "center": True, "move": [-14, 0, 2]},
    {"cylinder": {"d": 4.2, "h": 10}, "center": True, "move": [14, 0, 2]},
]}


@pytest.mark.parametrize("model, smooth, kept, said", [
    ("plate", -1, True, "none: already a closed solid on no table, kept exact"),
    ("cylinder", -1, True, "none: already a closed solid on no table, kept exact"),
    ("plate", 0, True, "none, as asked"),
    ("plate", 2, False, "level 2 (12 passes), as asked"),
])
def test_an_exact_model_is_not_smoothed_as_a_scan(tool, model, smooth, kept, said):
    import json

    if model == "plate":
        mesh = trimesh.load(io.BytesIO(tool._make_part(json.dumps(_PLATE), None, None, 5000)["stl"]), file_type="stl")
    else:
        mesh = trimesh.creation.cylinder(radius=25, height=30, sections=128)
    out = tool._prepare_scan(_stl(mesh), model + ".stl", smooth=smooth)
    assert out["scan"]["smoothing"] == said and "table" not in out["scan"]
    got = trimesh.load(io.BytesIO(out["stl"]), file_type="stl")
    same = bool(got.volume == pytest.approx(mesh.volume, rel=1e-4) and np.allclose(
        sorted(got.extents), sorted(mesh.extents), atol=0.05))  # a turned polygon is a little narrower
    assert same is kept
    if model == "plate" and kept:
        assert tool._to_solid(got).genus() == 2  # both holes still go through


def test_a_closed_model_with_some_faces_turned_is_kept_exact_and_wound_outward(tool):
    # a CAD export whose writer turned a fifth of the triangles: still a closed solid, no scan to smooth
    box = _dense_box((40, 20, 10), (0, 0, 5))
    faces = box.faces.copy()
    turned = np.random.default_rng(0).choice(len(faces), len(faces) // 5, replace=False)
    faces[turned] = faces[turned][:, ::-1]
    mesh = trimesh.Trimesh(box.vertices, faces, process=False)
    out = tool._prepare_scan(_stl(mesh), "turned.stl")
    assert out["scan"]["smoothing"] == "none: already a closed solid on no table, kept exact"
    got = trimesh.load(io.BytesIO(out["stl"]), file_type="stl")
    assert got.is_winding_consistent and got.volume == pytest.approx(8000, abs=0.5)
    assert out["size_mm"] == pytest.approx({"width": 40, "depth": 20, "height": 10}, abs=0.01)


@pytest.mark.parametrize("figure", ["coarse", "dense"])
def test_an_exact_model_on_its_own_plinth_keeps_the_plinth(tool, figure):
    # a closed model whose wide base looks like a table from above: its top is exactly flat, a table never is
    plinth = trimesh.creation.box((100, 100, 4)) if figure == "coarse" else _dense_box((100, 100, 4))
    plinth.apply_translation((0, 0, 2))
    body = trimesh.creation.cylinder(radius=10, height=60, sections=64).apply_translation((0, 0, 34))
    model = tool_union([plinth, body])
    out = tool._prepare_scan(_stl(model), "figure.stl")
    assert "table" not in out["scan"]
    assert out["scan"]["smoothing"] == "none: already a closed solid on no table, kept exact"
    assert out["volume_ml"] == pytest.approx(model.volume / 1000, rel=1e-4)
    assert out["size_mm"] == pytest.approx({"width": 100, "depth": 100, "height": 64}, abs=0.01)


@pytest.mark.parametrize("cells", [40, 60])
def test_a_closed_model_wound_inside_out_is_kept_exact(tool, cells):
    # every triangle turned by its writer: the plinth's bottom then faces up, as a table's top would, and its
    # rounded edge looks worn as a scanned table's does
    from figures3d import decoder_figure

    model = decoder_figure(cells).apply_scale(50)
    model.apply_transform(trimesh.transformations.rotation_matrix(np.pi / 2, [1, 0, 0]))
    inside_out = model.copy()
    inside_out.invert()
    out = tool._prepare_scan(_stl(inside_out), "figure.stl")
    assert "table" not in out["scan"]
    assert out["scan"]["smoothing"] == "none: already a closed solid on no table, kept exact"
    got = _slicer_read(out["stl"])
    assert got.is_winding_consistent and got.volume == pytest.approx(model.volume, rel=1e-4)
    assert sorted(got.extents) == pytest.approx(sorted(model.extents), abs=0.01)


def test_a_scan_on_a_table_is_smoothed_by_default(tool):
    out = tool._prepare_scan(_on_table(_dense_box((40, 30, 20), (0, 0, 10))), "box.stl")
    assert out["scan"]["smoothing"] == "level 1 (4 passes), a scan's default"


def _bracket(ears=(True, True)):
    """An angle bracket (a plate and a back wall) with a gusset ear at each end; mirror-symmetric across x = 0
    only."""
    parts = [_dense_box((60, 20, 5), (0, 0, 2.5)), _dense_box((60, 6, 30), (0, 7, 15))]
    for x, keep in zip((-27, 27), ears):
        if keep:
            parts.append(_dense_box((6, 10, 10), (x, -3, 10)))
    return tool_union(parts)


def tool_union(meshes):
    import manifold3d

    solids = []
    for m in meshes:
        solids.append(manifold3d.Manifold(manifold3d.Mesh(vert_properties=np.asarray(m.vertices, np.float32),
                                                          tri_verts=np.asarray(m.faces, np.uint32))))
    out = manifold3d.Manifold.batch_boolean(solids, manifold3d.OpType.Add).to_mesh()
    return trimesh.Trimesh(vertices=out.vert_properties[:, :3], faces=out.tri_verts)


@pytest.mark.parametrize("symmetry", ["auto", "X"])
def test_broken_bracket_is_completed_by_symmetry(tool, symmetry):
    whole = _bracket()
    broken = _bracket((False, True))
    out = tool._prepare_scan(_stl(broken), "bracket.stl", symmetry=symmetry, smooth=0)
    rec = out["symmetry"]
    assert rec["kept_half_ml"] - rec["other_half_ml"] == pytest.approx(0.6, abs=0.05)  # the ear's 600 mm³
    assert rec["mismatch_mm"] < 0.5 and rec["plane_angle_deg"] % 180 == pytest.approx(0, abs=1.5)
    assert rec["side"] in (1, -1)
    assert out["volume_ml"] == pytest.approx(whole.volume / 1000, rel=0.02)
    assert out["size_mm"]["width"] == pytest.approx(60, abs=0.5) and out["size_mm"]["height"] == pytest.approx(30)
    plain = tool._prepare_scan(_stl(broken), "bracket.stl", symmetry="none", smooth=0)
    assert plain["symmetry"] is None and plain["volume_ml"] == pytest.approx(broken.volume / 1000, rel=0.01)


def _ribbed_bar(ears=(True, True)):
    """A 70 mm plate with a rib along it and an ear beyond each end (80 mm in all): symmetric across x = 0 and,
    front to back, across y = 0."""
    parts = [_dense_box((70, 20, 5), (0, 0, 2.5)), _dense_box((70, 6, 20), (0, 0, 10))]
    for x, keep in zip((-37.5, 37.5), ears):
        if keep:
            parts.append(_dense_box((5, 20, 10), (x, 0, 5)))
    return tool_union(parts)


@pytest.mark.parametrize("ears, symmetry, completed", [
    ((False, True), "auto", True),   # whole front to back: the plane across which the halves differ is chosen
    ((False, True), "x", True),      # the offset fits the intact rib, not the broken end: 80 mm, not 75
    ((False, True), "y", False),     # whole across that plane: nothing to complete
    ((True, True), "auto", False),   # nothing broken
])
def test_symmetry_completes_only_a_broken_side(tool, ears, symmetry, completed):
    whole, part = _ribbed_bar(), _ribbed_bar(ears)
    out = tool._prepare_scan(_stl(part), "bar.stl", symmetry=symmetry, smooth=0)
    rec = out["symmetry"]
    assert rec["completed"] is completed
    if completed:
        assert out["size_mm"]["width"] == pytest.approx(80, abs=0.3)
        assert out["volume_ml"] == pytest.approx(whole.volume / 1000, rel=0.01)
        assert rec["added_ml"] == pytest.approx((whole.volume - part.volume) / 1000, abs=0.05)
        assert rec["plane_angle_deg"] % 180 == pytest.approx(0, abs=1.5)
    else:
        assert rec["added_ml"] == 0 and rec["result"].startswith("no broken side found")
        assert out["volume_ml"] == pytest.approx(part.volume / 1000, rel=0.001)


def _jittered(mesh, sd, seed=3):
    """A scan's surface noise: every corner moved along its normal by a normal spread of sd mm."""
    mesh = mesh.subdivide()
    rng = np.random.default_rng(seed)
    mesh.vertices = mesh.vertices + mesh.vertex_normals * rng.normal(0, sd, (len(mesh.vertices), 1))
    return mesh


@pytest.mark.parametrize("noise", [0.0, 0.1])
@pytest.mark.parametrize("ears, completed", [((False, True), True), ((True, True), False)])
def test_symmetry_on_a_table_with_the_default_smoothing_completes_only_a_broken_side(tool, ears, completed, noise):
    # a scan on a table is smoothed by default: neither the smoothing's asymmetry nor the scan's own noise
    # may complete a whole part or pick the intact plane of a broken one
    part = _ribbed_bar(ears)
    out = tool._prepare_scan(_on_table(_jittered(part, noise) if noise else part), "bar.stl", symmetry="auto")
    rec = out["symmetry"]
    assert out["scan"]["smoothing"].startswith("level 1") and rec["completed"] is completed
    if completed:
        assert out["size_mm"]["width"] == pytest.approx(80, abs=0.6)
        assert rec["plane_angle_deg"] % 180 == pytest.approx(0, abs=1.5)
    else:
        assert rec["added_ml"] == 0 and out["size_mm"]["width"] == pytest.approx(80, abs=0.6)


def test_a_part_not_symmetric_across_the_named_plane_is_said_so(tool):
    # a post at one end, a low block at the other: mirroring either half across x would drop the other's shape
    part = tool_union([_dense_box((60, 20, 5), (0, 0, 2.5)), _dense_box((10, 20, 30), (-25, 0, 15)),
                       _dense_box((20, 8, 12), (15, -6, 6))])
    out = tool._prepare_scan(_stl(part), "odd.stl", symmetry="x", smooth=0)
    rec = out["symmetry"]
    assert rec["completed"] is False and rec["added_ml"] == 0
    assert rec["result"].startswith("not symmetric across that plane") and "whole" not in rec["result"]
    assert out["volume_ml"] == pytest.approx(part.volume / 1000, rel=0.001)


def test_footprint_turned_long_side_along_x(tool):
    obj = _dense_box((40, 10, 5), (0, 0, 2.5))
    obj.apply_transform(trimesh.transformations.rotation_matrix(np.radians(30), [0, 0, 1]))
    out = tool._prepare_scan(_stl(obj), "turned.stl", smooth=0)
    assert (out["size_mm"]["width"], out["size_mm"]["depth"]) == pytest.approx((40, 10), abs=0.05)
    stl = trimesh.load(io.BytesIO(out["stl"]), file_type="stl")
    assert stl.volume == pytest.approx(2000, rel=0.001)  # a turn, not a mirror image


def test_sections_record_round_holes_and_cutouts(tool):
    import manifold3d

    plate = manifold3d.Manifold.cube((50, 30, 10)).translate((-25, -15, 0))
    plate -= manifold3d.Manifold.cylinder(20, 4, 4, 128).translate((-12, 0, -5))
    plate -= manifold3d.Manifold.cylinder(20, 2, 2, 128).translate((12, 0, -5))
    plate -= manifold3d.Manifold.cube((6, 3, 20)).translate((-3, -10, -5))
    mesh = tool._to_mesh(plate)
    sections = tool._scan_sections(mesh)
    assert [s["z_mm"] for s in sections] == [1, 3, 5, 7, 9]
    holes = sections[0]["holes"]
    assert [h.get("round_d_mm") for h in holes[:2]] == pytest.approx([8, 4], abs=0.05)
    assert holes[0]["at"] == [-12, 0] and holes[2]["cutout_mm"] == [6, 3]
    assert sections[0]["outline_mm"] == [50, 30] and sections[0]["pieces"] == 1
    assert sections[0]["area_mm2"] == pytest.approx(1500 - np.pi * 16 - np.pi * 4 - 18, abs=0.5)


def test_studio_names(tool):
    assert tool._scan_base("My scan (2).obj") == "tavro_scan_My_scan_2_"
    assert tool._scan_base("x" * 60 + ".ply") == "tavro_scan_" + "x" * 40
    assert tool._scan_base("кружка.obj") == "tavro_scan_кружка"
    assert tool._scan_base("Моя кружка №2.ply") == "tavro_scan_Моя_кружка_2"
    assert tool._scan_base("кружка.obj") == "tavro_scan_" + tool._print_name("кружка.obj")[:-4]
    assert tool._part_base("кружка") == "tavro_part"  # part names stay latin
    assert tool._gallery_base("tavro_part_a1b2c3.stl") == "tavro_part"
    assert tool._gallery_base("tavro_part.stl") == "tavro_part"


# -- whole calls --

from fakes.fake_file_store import FakeFileStore  # noqa: E402


@pytest.fixture
def live(load_tool, tmp_path):
    mod = load_tool("tools/tavro_3d.py")
    mod._set_lang("en")
    store = FakeFileStore()
    mod._WEBUI = store
    t = mod.Tools()
    t.valves = mod.Tools.Valves(prints_dir=str(tmp_path / "prints"), language="en", queue_file="",
                                auto_open_slicer=True, slicers_json="{}", printers_json="{}")
    return mod, store, t


def _result(answer):
    """A tool answer's result: successful calls also return their viewer page."""
    return answer[1] if isinstance(answer, tuple) else answer


async def test_scan_to_print_then_a_part_from_its_section(live, tmp_path, events):
    mod, store, t = live
    fid = store.add("u1", "my box.stl", _on_table(_dense_box((40, 30, 20), (0, 0, 10))))
    md = {"chat_id": "c", "message_id": "m1"}
    out = _result(await t.scan_to_print(__user__={"id": "u1"}, __event_emitter__=events, __metadata__=md))
    assert out["status"] == "ok" and out["scan"] == "scan:" + fid
    assert out["read_as"]["table"].startswith("found and cut away")
    assert out["scan_stl"] == out["saved_to"] and out["mesh_id"] == "stl:" + out["saved_to"]
    assert os.path.dirname(out["saved_to"]) == str(tmp_path / "prints")
    assert os.path.basename(out["saved_to"]).startswith("tavro_scan_my_box_")
    assert out["sections"] and out["symmetry"] is None and "design_part" in out["note"]
    assert any("removing the table and dust" in s for s in events.statuses())
    names = [u["name"] for u in store.uploads]
    assert any(n.endswith(".stl") for n in names) and any(n.endswith(".glb") for n in names)
    part = _result(await t.design_part(spec='{"section": {"z": 5, "h": 3}}', name="copy", __user__={"id": "u1"},
                                       __event_emitter__=events, __metadata__=md))
    assert part["status"] == "ok", part
    assert (part["size_mm"]["width"], part["size_mm"]["height"]) == pytest.approx((40, 3), abs=1.1)
    assert part["through_holes"] == 0 and part["separate_pieces"] == 1


@pytest.mark.parametrize("ears, said", [((False, True), True), ((True, True), False)])
async def test_completed_by_symmetry_is_said_only_when_something_was_added(live, events, ears, said):
    mod, store, t = live
    store.add("u1", "bar.stl", _stl(_ribbed_bar(ears)))
    page, out = await t.scan_to_print(symmetry="auto", smooth=0, __user__={"id": "u1"}, __event_emitter__=events,
                                      __metadata__={"chat_id": "c", "message_id": "m1"})
    assert out["status"] == "ok" and out["symmetry"]["completed"] is said
    text = page.body.decode() if hasattr(page, "body") else str(page)
    assert ("completed by symmetry" in text) is said


async def test_another_users_scan_is_refused(live, events):
    mod, store, t = live
    theirs = store.add("u2", "their.stl", _stl(_dense_box((10, 10, 10), (0, 0, 5))))
    out = await t.scan_to_print(scan="scan:" + theirs, __user__={"id": "u1"}, __event_emitter__=events)
    assert out["status"] == "error" and theirs in out["error"] and "«Скан»" in out["next"]
    out = _result(await t.scan_to_print(scan="scan:" + theirs, __user__={"id": "boss"}, __event_emitter__=events))
    assert out["status"] == "ok"


async def test_a_named_scan_is_that_scan_or_an_error_naming_it(live, tmp_path, events):
    mod, store, t = live
    store.add("u1", "bracket_v1.stl", _stl(_dense_box((30, 10, 10), (0, 0, 5))))
    store.add("u1", "cup.stl", _stl(_dense_box((10, 10, 10), (0, 0, 5))))
    md = {"chat_id": "c", "message_id": "m1"}
    out = await t.scan_to_print(scan="scan:bracket_v2", __user__={"id": "u1"}, __event_emitter__=events,
                                __metadata__=md)
    assert out["status"] == "error" and "bracket_v2" in out["error"]
    assert "bracket_v1.stl" in out["error"] and "cup.stl" in out["error"]
    assert store.uploads == [] and not (tmp_path / "prints").exists()  # nothing built, nothing made the latest
    out = _result(await t.scan_to_print(scan="bracket_v1", __user__={"id": "u1"}, __event_emitter__=events,
                                        __metadata__=md))
    assert out["status"] == "ok" and out["size_mm"]["width"] == pytest.approx(30, abs=0.5)
    store.add("u1", "cup.png", b"\x89PNG\r\n\x1a\n")  # newer, sharing the name: the scan is still meant
    out = _result(await t.scan_to_print(scan="cup", __user__={"id": "u1"}, __event_emitter__=events,
                                        __metadata__=md))
    assert out["status"] == "ok" and out["size_mm"]["width"] == pytest.approx(10, abs=0.5)


async def test_studio_model_comes_in_unchanged_without_the_slicer(live, monkeypatch, events):
    mod, store, t = live
    monkeypatch.setattr(mod, "_open_quietly", lambda *a: pytest.fail("no slicer for a gallery model"))
    original = _stl(_dense_box((12, 8, 6), (0, 0, 3)))
    fid = store.add("u1", "tavro_bracket_1a2b3c.stl", original)
    out = _result(await t.scan_to_print(scan="tavro_bracket_1a2b3c", __user__={"id": "u1"},
                                        __event_emitter__=events))
    assert out["status"] == "ok" and out["scan"] == "scan:" + fid and out["opened_in_slicer"] is None
    assert "unchanged" in out["note"] and out["sections"]
    assert os.path.basename(out["saved_to"]).startswith("tavro_bracket_")
    assert not os.path.basename(out["saved_to"]).startswith("tavro_bracket_1a2b3c")
    assert (out["size_mm"]["width"], out["size_mm"]["depth"], out["size_mm"]["height"]) == (12, 8, 6)


async def test_chat_state_paths_outside_prints_are_ignored(live, tmp_path, events):
    mod, store, t = live
    outside = tmp_path / "elsewhere.stl"
    outside.write_bytes(_stl(_dense_box((10, 10, 10), (0, 0, 5))))
    md = {"chat_id": "c", "message_id": "m2"}
    mod._remember(md, "scan_to_print", {"status": "ok", "scan_stl": str(outside), "saved_to": str(outside)})
    sneaky = str(tmp_path / "prints" / ".." / "elsewhere.stl")
    mod._remember({"message_id": "m3"}, "scan_to_print", {"status": "ok", "scan_stl": sneaky})
    for meta in (md, {"chat_id": "c", "message_id": "m3"}):
        out = await t.design_part(spec='{"section": {"z": 5, "h": 3}}', __user__={"id": "u1"},
                                  __event_emitter__=events, __metadata__=meta)
        assert out == {"status": "error", "error": "spec: section: there is no scan in this chat yet",
                       "next": "Fix the part spec and call design_part again; do not tell the user about JSON."}


async def test_design_part_error_and_names(live, events):
    mod, store, t = live
    out = await t.design_part(spec='{"box": [20, 10, 5], "sphere": {"d": 4}}', __user__={"id": "u1"},
                              __event_emitter__=events)
    assert out["error"].startswith("spec: a node has exactly one shape or operation")
    assert events.statuses()[-1].endswith("Error in the part spec: " + out["error"][6:])
    out = _result(await t.design_part(spec='{"box": [20, 10, 5]}', name="../../evil name!", __user__={"id": "u1"},
                                      __event_emitter__=events))
    assert out["status"] == "ok" and out["volume_ml"] == pytest.approx(1.0)
    assert os.path.basename(out["saved_to"]).startswith("tavro_evil_name_")
    assert mod._part_base("") == "tavro_part" and mod._part_base("__") == "tavro_part"


def test_known_size_on_a_table_scales_the_cut_too(tool):
    # the height is measured on what is printed: the object from the cut up
    out = tool._prepare_scan(_on_table(_dense_box((40, 30, 20), (0, 0, 10))), "box.stl", known_size_mm=35,
                             known_axis="height", smooth=0)
    factor = out["scan"]["scaled_by"]
    plain = tool._prepare_scan(_on_table(_dense_box((40, 30, 20), (0, 0, 10))), "box.stl", smooth=0)
    assert out["size_mm"]["height"] == pytest.approx(35, abs=0.05)
    assert factor == pytest.approx(35 / plain["size_mm"]["height"], abs=0.01)

    def above(record):
        return float(record["table"].split("(")[1].split(" mm")[0])

    assert above(out["scan"]) == pytest.approx(factor * above(plain["scan"]), abs=0.11)  # both shown to 0.1
    assert above(out["scan"]) > 1.2
    assert out["size_mm"]["height"] == pytest.approx(factor * plain["size_mm"]["height"], abs=0.15)


# -- exact models: every piece kept, bodies closed each on their own --


def _block(extents, at=(0, 0, 0)):
    """A box of 12 triangles, as CAD writes it."""
    return trimesh.creation.box(extents=extents).apply_translation(at)


def _wedge():
    """A prism of 8 triangles: a right triangle of 20 × 10 mm drawn 5 mm deep (0.5 ml)."""
    v = [[0, 0, 0], [20, 0, 0], [0, 0, 10], [0, 5, 0], [20, 5, 0], [0, 5, 10]]
    f = [[0, 2, 1], [3, 4, 5], [0, 1, 4], [0, 4, 3], [1, 2, 5], [1, 5, 4], [0, 3, 5], [0, 5, 2]]
    m = trimesh.Trimesh(vertices=v, faces=f, process=False)
    m.fix_normals()
    return m


def _with_cavity():
    outer = _block((20, 20, 20), (0, 0, 10))
    inner = _block((10, 10, 10), (0, 0, 10))
    inner.invert()  # the wall of a sealed hollow faces inward
    return trimesh.util.concatenate([outer, inner])


def _tiles(faces_each):
    """Three 1 × 1 × 0.25 inch tiles side by side, each its own body (in millimetres)."""
    tiles = []
    for i in range(3):
        tile = _block((25.4, 25.4, 6.35), (25.4 * i, 0, 3.175))
        tiles.append(tile if faces_each == 12 else tile.subdivide().subdivide())
    return trimesh.util.concatenate(tiles)


@pytest.mark.parametrize("make, size, ml, pieces", [
    (lambda: _block((20, 10, 5)), (20, 10, 5), 1.0, 1),
    (_wedge, (20, 5, 10), 0.5, 1),
    (lambda: trimesh.util.concatenate([_block((60, 40, 5), (0, 0, 2.5)), _block((16, 16, 10), (0, 0, 9))]),
     (60, 40, 14), 12.0 + 2.304, 1),                         # a plate with a boss sunk 1 mm, two bodies
    (lambda: trimesh.util.concatenate([trimesh.creation.cylinder(radius=10, height=20, sections=64),
                                       _block((20, 5, 2), (30, 0, -9))]), (50, 20, 20), None, 2),  # a key beside
    (lambda: trimesh.util.concatenate([_block((100, 60, 40)), _block((6, 6, 6), (60, 0, -17))]), (113, 60, 40),
     240.216, 2),  # a 6 mm block beside a large part: under 1% of its surface, still a part
    (_with_cavity, (20, 20, 20), 7.0, 1),
    (lambda: _tiles(12), (76.2, 25.4, 6.35), 12.29, 1),
    (lambda: _tiles(192), (76.2, 25.4, 6.35), 12.29, 1),
], ids=["block", "wedge", "plate-and-boss", "key-beside-cylinder", "block-beside-part", "box-cavity", "tiles",
        "fine-tiles"])
def test_an_exact_model_keeps_every_piece_whatever_its_triangles(tool, make, size, ml, pieces):
    model = make()
    out = tool._prepare_scan(_stl(model), "part.stl")  # the default road: the model picks its smoothing
    assert out["scan"]["smoothing"].startswith("none") and out["scan"]["removed_fragments"] == 0
    got = trimesh.load(io.BytesIO(out["stl"]), file_type="stl")
    assert got.is_watertight
    assert sorted(got.extents) == pytest.approx(sorted(size), rel=0.006)  # a 64-sided round turns a little
    want = ml if ml is not None else model.volume / 1000.0
    assert out["volume_ml"] == pytest.approx(want, abs=0.01)
    assert sum(1 for b in got.split(only_watertight=False) if b.volume > 0) == pieces


def test_a_piece_dropped_from_a_scan_is_counted(tool):
    # an open flap too small to repair beside a scanned box: it goes, and the answer says one piece went
    flap = trimesh.Trimesh(vertices=[[40, 0, 0], [60, 0, 0], [60, 20, 0], [40, 20, 0]],
                           faces=[[0, 1, 2], [0, 2, 3]], process=False)
    out = tool._prepare_scan(_stl(trimesh.util.concatenate([_dense_box((20, 20, 20), (0, 0, 10)), flap])),
                             "scan.stl", smooth=0)
    assert out["scan"]["removed_fragments"] == 1
    assert out["volume_ml"] == pytest.approx(8.0, abs=0.05)


@pytest.mark.parametrize("speck, told", [
    (lambda: trimesh.creation.icosphere(subdivisions=3, radius=1.5), "3 mm across"),
    (lambda: trimesh.creation.icosphere(subdivisions=3, radius=0.25), None),
    # a sliver of scanner noise as long as a tenth of the part and thinner than anything a phone scan resolves
    (lambda: _block((12, 3, 0.2)), "12 mm across"),
], ids=["speck", "dust", "sliver"])
def test_a_small_piece_dropped_from_a_scan_is_named_unless_it_is_dust(tool, speck, told):
    # under a tenth of the object's surface and 5% of its length: dust by the rule, but 3 mm of it is worth a word
    part = _block((100, 60, 40))
    speck = speck().apply_translation([60, 0, -15])
    out = tool._prepare_scan(_stl(trimesh.util.concatenate([part, speck])), "part.stl")
    assert out["scan"]["removed_fragments"] == 1 and out["volume_ml"] == pytest.approx(240, abs=0.01)
    if told:
        assert "dropped 1 loose piece" in out["scan"]["removed"] and told in out["scan"]["removed"]
    else:
        assert "removed" not in out["scan"]


def _statue(cells=60, holes=0):
    """A decoder's figure as a scan in millimetres, Z up, 157 mm tall and 105 mm across its held-out arm and
    its staff; with `holes` small holes (1.2 mm) where the scanner saw nothing."""
    from figures3d import decoder_figure, with_holes

    figure = decoder_figure(cells)
    figure.apply_scale(80.0)
    figure.apply_transform(trimesh.transformations.rotation_matrix(np.pi / 2, [1, 0, 0]))
    return figure, (with_holes(figure, holes, 1.2) if holes else figure)


@pytest.mark.parametrize("holes, smooth", [(12, 0), (12, -1), (0, -1)])
def test_a_statue_scan_keeps_its_limbs(tool, holes, smooth):
    # MeshFix's full repair of the holed statue tears off the arm with the sword and keeps a fragment
    figure, scan = _statue(holes=holes)
    out = tool._prepare_scan(_stl(scan), "statue.stl", smooth=smooth)
    held = trimesh.load(io.BytesIO(out["stl"]), file_type="stl")
    assert held.is_watertight and out["scan"]["removed_fragments"] == 0
    assert held.extents[2] == pytest.approx(figure.extents[2], rel=0.02)
    assert sorted(held.extents[:2]) == pytest.approx(sorted(figure.extents[:2]), rel=0.02)
    assert held.volume == pytest.approx(figure.volume, rel=0.03)
    assert out["size_mm"]["width"] == pytest.approx(max(figure.extents[:2]), rel=0.02)


def _cup():
    """A round cup (a walled cylinder with a bottom) and one handle at the side, its plane through y = 0
    turned by 25°: no side of it is missing."""
    import manifold3d

    body = manifold3d.Manifold.cylinder(60, 35, 35, 96) - manifold3d.Manifold.cylinder(60, 31, 31, 96).translate(
        (0, 0, 4))
    handle = (manifold3d.Manifold.cube((28, 8, 40)).translate((24, -4, 10))
              - manifold3d.Manifold.cube((14, 10, 26)).translate((34, -5, 17)))
    cup = (body + (handle - manifold3d.Manifold.cylinder(60, 33, 33, 96))).rotate((0, 0, 25))
    out = cup.to_mesh()
    return trimesh.Trimesh(vertices=out.vert_properties[:, :3], faces=out.tri_verts).subdivide()


def test_a_whole_cup_is_never_completed_by_symmetry(tool):
    cup = _cup()
    out = tool._prepare_scan(_stl(cup), "cup.stl", symmetry="auto", smooth=0)
    rec = out["symmetry"]
    held = trimesh.load(io.BytesIO(out["stl"]), file_type="stl")
    assert rec["completed"] is False and rec["added_ml"] == 0
    assert held.volume == pytest.approx(cup.volume, rel=0.002)  # the file holds the cup as it was
    assert tool._footprint(held.vertices)[:2] == pytest.approx(tool._footprint(cup.vertices)[:2], abs=0.5)


@pytest.mark.parametrize("noise", [0.1, 0.2, 0.3, 0.4])
@pytest.mark.parametrize("ears, completed", [((False, True), True), ((True, True), False)])
def test_a_noisy_scan_is_completed_only_where_a_side_is_missing(tool, ears, completed, noise):
    whole, part = _ribbed_bar(), _ribbed_bar(ears)
    out = tool._prepare_scan(_stl(_jittered(part, noise, seed=int(noise * 10))), "bar.stl", symmetry="auto",
                             smooth=0)
    rec = out["symmetry"]
    held = trimesh.load(io.BytesIO(out["stl"]), file_type="stl")
    assert rec["completed"] is completed
    # the ear restored on a broken part; nothing added to a whole one
    assert held.extents[0] == pytest.approx(80, abs=0.5 + 8 * noise)  # the noise's outliers (mirrored) widen it
    assert held.volume == pytest.approx(whole.volume, rel=0.03)  # the ear is 6.5% of it
    if not completed:
        assert rec["added_ml"] == 0


def _solid_mesh(solid):
    out = solid.to_mesh()
    return trimesh.Trimesh(vertices=out.vert_properties[:, :3], faces=out.tri_verts)


def _knob(chip=True):
    """A 30 mm knob, 12 mm high, with a pointer on its top along +x (108 mm³), and a chip taken off its rim at
    130° that is larger than the pointer: (whole, chipped) as solids."""
    import manifold3d

    whole = manifold3d.Manifold.cylinder(12, 15, 15, 96) + manifold3d.Manifold.cube((12, 3, 3)).translate(
        (2, -1.5, 12))
    cut = (manifold3d.Manifold.cube((10, 12, 7)).translate((-5, -6, -3.5)).rotate((0, 35, 0)).translate((15, 0, 11))
           .rotate((0, 0, 130)))
    return whole, whole - cut


def _bowl():
    """A round bowl (a walled cylinder with a bottom) with a chip out of its rim: (whole, chipped) as solids."""
    import manifold3d

    whole = manifold3d.Manifold.cylinder(30, 40, 40, 96) - manifold3d.Manifold.cylinder(30, 36, 36, 96).translate(
        (0, 0, 4))
    cut = manifold3d.Manifold.cube((14, 12, 10)).translate((31, -6, 24)).rotate((0, 0, 70))
    return whole, whole - cut


def _chipped_cup():
    import manifold3d

    cup = _cup()
    whole = manifold3d.Manifold(manifold3d.Mesh(vert_properties=np.asarray(cup.vertices, np.float32),
                                                tri_verts=np.asarray(cup.faces, np.uint32)))
    cut = manifold3d.Manifold.cube((14, 14, 10)).translate((28, -7, 52)).rotate((0, 0, 300))
    return whole, whole - cut


def _jug():
    """The cup with a spout on its rim across from the handle, as (whole, whole): nothing of it is missing."""
    import manifold3d

    cup = _cup()
    body = manifold3d.Manifold(manifold3d.Mesh(vert_properties=np.asarray(cup.vertices, np.float32),
                                               tri_verts=np.asarray(cup.faces, np.uint32)))
    spout = (manifold3d.Manifold.cylinder(14, 3, 9, 32).rotate((0, -60, 0)).translate((-33, 0, 48))
             - manifold3d.Manifold.cylinder(60, 31, 31, 96).translate((0, 0, 4))).rotate((0, 0, 25))
    jug = body + spout
    return jug, jug


def _placed(held, whole):
    """The delivered mesh turned about Z and moved back onto the whole part it was made from (the delivery
    turns a part to its footprint and centres it): the turn that brings its surface closest."""
    from scipy.spatial import cKDTree

    target = cKDTree(trimesh.sample.sample_surface(whole, 100000, seed=1)[0])
    points = trimesh.sample.sample_surface(held, 4000, seed=2)[0]
    corners = np.asarray(held.vertices)
    lo, hi = whole.bounds

    def turned(deg):
        r = trimesh.transformations.rotation_matrix(np.radians(deg), [0, 0, 1])
        c = corners @ r[:3, :3].T
        c_lo, c_hi = c.min(axis=0), c.max(axis=0)
        r[:3, 3] = [(lo[0] + hi[0] - c_lo[0] - c_hi[0]) / 2, (lo[1] + hi[1] - c_lo[1] - c_hi[1]) / 2, lo[2] - c_lo[2]]
        return r, float(np.mean(target.query(points @ r[:3, :3].T + r[:3, 3])[0]))

    best = min(np.arange(0.0, 360.0, 1.0), key=lambda d: turned(d)[1])
    best = min(np.arange(best - 1.0, best + 1.05, 0.1), key=lambda d: turned(d)[1])
    out = held.copy()
    out.apply_transform(turned(best)[0])
    # the box is moved by the noise's outliers (up to a millimetre): settle the file on the part's own surface,
    # on the points nearest it, so neither a chip nor what a completion added pulls it
    points = trimesh.sample.sample_surface(out, 8000, seed=2)[0]
    for _ in range(12):
        far, idx = target.query(points)
        near = far <= np.quantile(far, 0.8)
        step = trimesh.registration.procrustes(points[near], target.data[idx[near]], reflection=False, scale=False,
                                               return_cost=False)
        points = trimesh.transform_points(points, step)
        out.apply_transform(step)
    return out


def _apart(a, b, count=60000):
    """Points spread over a's surface, the area each stands for, and their distances from b's surface."""
    from scipy.spatial import cKDTree

    points = trimesh.sample.sample_surface(a, count, seed=3)[0]
    far, _ = cKDTree(trimesh.sample.sample_surface(b, 200000, seed=4)[0]).query(points)
    return a.area / count, far


@pytest.mark.parametrize("make, noise, seed, name", [
    (_knob, 0.0, 0, "knob"),
    (_knob, 0.4, 7, "knob"),
    (_knob, 0.4, 3, "knob"),
    (_bowl, 0.0, 0, "bowl"),
    (_bowl, 0.4, 7, "bowl"),
    (_bowl, 0.4, 2, "bowl"),
    (_bowl, 0.4, 5, "bowl"),
    (_chipped_cup, 0.4, 7, "cup"),
])
def test_a_round_part_is_completed_where_its_chip_is_and_nowhere_else(tool, make, noise, seed, name):
    whole_solid, part_solid = make()
    whole, part = _solid_mesh(whole_solid), _solid_mesh(part_solid).subdivide()
    scan = _jittered(part, noise, seed=seed) if noise else part
    out = tool._prepare_scan(_stl(scan), name + ".stl", symmetry="auto", smooth=0)
    assert out["symmetry"]["completed"] is True
    held = _placed(trimesh.load(io.BytesIO(out["stl"]), file_type="stl"), whole)
    # one body (bar the noise's specks), no double wall where the halves meet
    assert max(b.area for b in held.split(only_watertight=False)) >= 0.99 * held.area
    # the chip: the whole part's surface the chipped one lacks, and how much of it the delivered file has again
    each, lost = _apart(whole, part)
    _, back = _apart(whole, held)
    chip = lost > 0.2
    assert np.mean(back[chip] <= 0.3 + 2 * noise) >= 0.8
    # nothing the whole part lacks: no surface of the file stands off the whole part's
    each_held, off = _apart(held, whole)
    assert each_held * np.count_nonzero(off > 0.5 + 4 * noise) <= 0.2 * each * np.count_nonzero(chip)


@pytest.mark.parametrize("noise", [0.0, 0.3])
def test_a_completion_never_cuts_away_what_the_scan_has(tool, noise):
    # the half with the intact end has a slot in its rib the other half lacks: mirrored, it would cut that slot
    # into the other half's rib too
    import manifold3d

    def solid(mesh):
        return manifold3d.Manifold(manifold3d.Mesh(vert_properties=np.asarray(mesh.vertices, np.float32),
                                                   tri_verts=np.asarray(mesh.faces, np.uint32)))

    slot = manifold3d.Manifold.cube((6, 8, 6)).translate((17, -4, 15))
    whole = _solid_mesh(solid(_ribbed_bar()) - slot)
    part = _solid_mesh(solid(_ribbed_bar((False, True))) - slot)
    scan = _jittered(part, noise, seed=7) if noise else part.subdivide()
    out = tool._prepare_scan(_stl(scan), "bar.stl", symmetry="auto", smooth=0)
    assert out["symmetry"]["completed"] is True
    held = _placed(trimesh.load(io.BytesIO(out["stl"]), file_type="stl"), whole)

    # what the scan has and the file lacks, once worn by the noise: the skin the noise makes (or the placement
    # leaves) wears away, a block of the scan cut off does not (the slot is 180 mm³)
    cut_away = solid(scan) - solid(held)
    worn = cut_away
    for d in ((1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1)):
        worn = worn ^ cut_away.translate(tuple((0.3 + 3 * noise) * np.asarray(d, dtype=float)))
    assert worn.volume() <= 5.0
    # the missing end is back all the same
    assert held.extents[0] == pytest.approx(80, abs=0.5 + 8 * noise)


@pytest.mark.parametrize("make, noise, name", [
    (_knob, 0.1, "knob"),
    (_knob, 0.3, "knob"),
    (_bowl, 0.4, "bowl"),
    (_jug, 0.4, "jug"),  # a handle and a spout: each is what the other side lacks, and neither is a chip
])
def test_a_whole_round_part_with_noise_gets_nothing_added(tool, make, noise, name):
    # planes a few degrees off the knob's pointer mirror half of it beside the other: a second, askew pointer;
    # the noise moves a plain bowl's halves by more than a chip would, and neither half is the broken one
    whole, _ = make()
    scan = _jittered(_solid_mesh(whole).subdivide(), noise, seed=7)
    out = tool._prepare_scan(_stl(scan), name + ".stl", symmetry="auto", smooth=0)
    held = _slicer_read(out["stl"])
    assert out["symmetry"]["completed"] is False and out["symmetry"]["added_ml"] == 0
    assert held.volume == pytest.approx(scan.volume, rel=0.002)


def test_a_coarse_exact_export_is_completed_where_its_chip_is(tool):
    # 780 triangles: its rims, wider than the patches the noise is read on, once read as 1.3 mm of noise
    whole_solid, part_solid = _bowl()
    whole, part = _solid_mesh(whole_solid), _solid_mesh(part_solid)
    out = tool._prepare_scan(_stl(part), "bowl.stl", symmetry="auto", smooth=0)
    assert out["symmetry"]["completed"] is True
    held = _placed(trimesh.load(io.BytesIO(out["stl"]), file_type="stl"), whole)
    assert held.volume == pytest.approx(whole.volume, rel=0.002)  # the chip is 0.65% of it
    each, lost = _apart(whole, part)
    each_held, off = _apart(held, whole)
    assert each_held * np.count_nonzero(off > 0.5) <= 0.2 * each * np.count_nonzero(lost > 0.5)


def test_the_noise_is_read_from_the_surface_not_its_facets(tool):
    # a coarse exact export: every corner sits on an edge of its facets, and none of it is noise
    import manifold3d

    coarse = _solid_mesh(manifold3d.Manifold.cylinder(12, 15, 15, 64) + manifold3d.Manifold.cube((12, 3, 3))
                         .translate((2, -1.5, 12)))
    assert tool._noise_sd(coarse) < 0.1
    # a thin-walled one: a patch as wide as its facets spans both sides of its rim
    assert tool._noise_sd(_solid_mesh(_bowl()[1])) < 0.15
    assert tool._noise_sd(_cup()) < 0.05
    for sd in (0.1, 0.3):
        assert tool._noise_sd(_jittered(_dense_box((40, 30, 20)), sd)) == pytest.approx(sd, rel=0.25)
        assert tool._noise_sd(_jittered(_cup(), sd)) == pytest.approx(sd, rel=0.25)


def test_dust_and_parts_of_a_scan_told_its_size_are_judged_at_that_size(tool):
    # read a tenth of its size (a file in centimetres taken for millimetres) and told its real length: the 6 mm
    # block beside it is a part as at full size, and the 3 mm speck is named in real millimetres
    part, block = _block((10, 6, 4)), _block((0.6, 0.6, 0.6), (6, 0, -1.7))
    speck = trimesh.creation.icosphere(subdivisions=3, radius=0.15).apply_translation([6, 2.5, 1.5])
    out = tool._prepare_scan(_stl(trimesh.util.concatenate([part, block, speck])), "part.stl", known_size_mm=113)
    assert out["scan"]["scaled_by"] == pytest.approx(10, rel=1e-3)
    assert out["volume_ml"] == pytest.approx(240.216, abs=0.01) and out["scan"]["removed_fragments"] == 1
    assert "3 mm across" in out["scan"]["removed"]
