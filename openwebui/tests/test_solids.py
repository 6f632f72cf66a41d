"""Mesh <-> solid conversions and the small transforms shared by splitting, scans and parts."""
import numpy as np
import pytest
import trimesh


@pytest.fixture
def s(tool3d):
    return tool3d


def _soup(mesh):
    """The same triangles with no shared corners, as an STL reader without merging gives them."""
    tri = mesh.triangles.reshape(-1, 3)
    return trimesh.Trimesh(tri, np.arange(len(tri)).reshape(-1, 3), process=False)


def _open_box():
    box = trimesh.creation.box((10, 10, 10))
    return trimesh.Trimesh(box.vertices, box.faces[:-2], process=False)


def _inverted(mesh):
    mesh = mesh.copy()
    mesh.invert()
    return mesh


_TORUS = abs(trimesh.creation.torus(20, 5).volume)


@pytest.mark.parametrize(
    "make, volume, genus",
    [
        (lambda: trimesh.creation.box((10, 20, 30)), 6000.0, 0),
        (lambda: _soup(trimesh.creation.box((10, 20, 30))), 6000.0, 0),
        (lambda: _inverted(trimesh.creation.box((10, 20, 30))), 6000.0, 0),
        (lambda: trimesh.creation.torus(20, 5), _TORUS, 1),
    ],
    ids=["box", "soup", "inside-out", "torus"],
)
def test_closed_meshes_become_outward_solids_and_come_back(s, make, volume, genus):
    solid = s._to_solid(make())
    assert solid.volume() == pytest.approx(volume, rel=1e-6)
    assert solid.genus() == genus
    back = s._to_mesh(solid)
    assert back.is_watertight and back.is_winding_consistent
    assert back.volume == pytest.approx(volume, rel=1e-6)
    assert s._is_solid(back)
    assert len(back.simplify_quadric_decimation(face_count=len(back.faces) // 2).faces) > 0


@pytest.mark.parametrize(
    "mesh",
    [_open_box(), trimesh.Trimesh(np.zeros((0, 3)), np.zeros((0, 3), dtype=int))],
    ids=["open", "empty"],
)
def test_meshes_that_are_not_solids_are_refused(s, mesh):
    with pytest.raises(ValueError):
        s._to_solid(mesh)
    assert s._is_solid(mesh) is False


def test_points_without_coordinates_are_refused(s):
    box = trimesh.creation.box((1, 1, 1))
    v = np.array(box.vertices)
    v[0, 0] = np.nan
    with pytest.raises(ValueError):
        s._to_solid(trimesh.Trimesh(v, box.faces, process=False))



@pytest.mark.parametrize(
    "call, text",
    [
        (lambda s: s._to_solid(_open_box()), "the mesh is not closed: it makes no solid"),
        (lambda s: s._to_solid(trimesh.Trimesh(np.zeros((0, 3)), np.zeros((0, 3), dtype=int))), "the mesh is empty"),
        (lambda s: s._load_mesh(b"solid x\nendsolid x\n", "stl"), "the file holds no mesh"),
        (lambda s: s._rotation_onto((0, 0, 0), (0, 0, 1)), "a direction of zero length"),
    ],
    ids=["open", "empty", "no-mesh", "zero-direction"],
)
def test_errors_for_the_chat_model_are_english_in_a_russian_studio(s, call, text):
    before = s._LANG
    s._set_lang("ru")
    try:
        with pytest.raises(ValueError) as e:
            call(s)
        assert str(e.value) == text
    finally:
        s._set_lang(before)

@pytest.mark.parametrize(
    "a, b",
    [
        ((0, 0, 1), (0, 0, -1)),  # cut face on top turned down: a half turn
        ((0, 0, -1), (0, 0, -1)),  # already down
        ((1, 0, 0), (0, 0, -1)),
        ((0.3, -0.2, 0.9), (0, 0, -1)),
        ((1, 0, 0), (-1, 0, 0)),
        ((0, 1e-12, -1), (0, 0, 1)),
        ((2, 3, -5), (-1, 4, 0.5)),
    ],
)
def test_rotation_onto_turns_one_direction_onto_the_other(s, a, b):
    r = s._rotation_onto(a, b)
    a = np.asarray(a, float) / np.linalg.norm(a)
    b = np.asarray(b, float) / np.linalg.norm(b)
    assert np.allclose(r @ a, b, atol=1e-9)
    assert np.allclose(r.T @ r, np.eye(3), atol=1e-9)
    assert np.linalg.det(r) == pytest.approx(1.0)  # a turn, never a mirror


def test_rotation_onto_refuses_a_zero_direction(s):
    with pytest.raises(ValueError):
        s._rotation_onto((0, 0, 0), (0, 0, 1))


def test_affine_turns_then_shifts_a_solid_as_trimesh_does(s):
    box = trimesh.creation.box((10, 20, 30))
    r = s._rotation_onto((1, 0, 0), (0, 1, 0))
    shift = (5, -2, 7)
    moved = s._to_mesh(s._to_solid(box).transform(s._affine(r, shift)))
    ref = box.copy()
    ref.apply_transform(s._affine4(r, shift))
    assert np.allclose(moved.bounds, ref.bounds, atol=1e-9)
    assert np.allclose(ref.bounds, [[-5, -7, -8], [15, 3, 22]], atol=1e-9)
    assert np.allclose(s._affine(), np.hstack([np.eye(3), np.zeros((3, 1))]))


def test_union_joins_in_one_batch_and_handles_nothing(s):
    a = s._to_solid(trimesh.creation.box((10, 10, 10)))
    b = s._to_solid(trimesh.creation.box((10, 10, 10))).translate((5, 0, 0))
    c = s._to_solid(trimesh.creation.box((2, 2, 2))).translate((50, 0, 0))
    joined = s._union([a, b, None, c])
    assert joined.volume() == pytest.approx(1500 + 8)
    assert len(joined.decompose()) == 2
    assert s._union([]) is None and s._union([None]) is None
    assert s._union([a]) is a
