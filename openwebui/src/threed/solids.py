# Two forms of one model: trimesh's triangle mesh for analysis and files, manifold3d's solid for
# booleans, cuts, hulls and cross-sections. Every conversion goes through here so the rules (shared
# vertices, outward winding, double precision) live in one place.
import numpy as np

_ROT_EPS = 1e-9
# what the bounded worker's warm process loads once, so that no job of this tool pays for it
_WORK_PRELOAD = ("scipy.sparse", "scipy.sparse.csgraph", "scipy.ndimage", "trimesh", "manifold3d")


def _solid_of_arrays(vertices, faces):
    import manifold3d

    mesh = manifold3d.Mesh64(
        # plain arrays: the binding refuses numpy subclasses such as trimesh's tracked arrays
        vert_properties=np.array(vertices, dtype=np.float64, order="C", subok=False),
        tri_verts=np.array(faces, dtype=np.uint64, order="C", subok=False),
    )
    return manifold3d.Manifold(mesh)


def _solid_ok(solid):
    import manifold3d

    return solid is not None and solid.status() == manifold3d.Error.NoError


def _to_solid(mesh):
    """The solid of a closed triangle mesh. A mesh whose corners are not shared (an STL soup) is merged
    first; an inside-out one is turned. ValueError when it still is not a closed solid; its text reaches the
    chat model, so it is English whatever the language."""
    faces = np.asarray(mesh.faces)
    if len(faces) == 0:
        raise ValueError("the mesh is empty")
    vertices = np.asarray(mesh.vertices, dtype=np.float64)
    if not np.isfinite(vertices).all():
        raise ValueError("the mesh has points without coordinates")
    solid = _solid_of_arrays(vertices, faces)
    if not _solid_ok(solid):
        merged = mesh.copy()
        merged.merge_vertices()
        merged.remove_unreferenced_vertices()
        vertices, faces = np.asarray(merged.vertices, dtype=np.float64), np.asarray(merged.faces)
        solid = _solid_of_arrays(vertices, faces)
    if _solid_ok(solid) and solid.volume() < 0:
        solid = _solid_of_arrays(vertices, faces[:, ::-1])
    if not _solid_ok(solid) or solid.is_empty():
        raise ValueError("the mesh is not closed: it makes no solid")
    return solid


def _to_mesh(solid):
    """The triangle mesh of a solid (outward winding, shared corners); an empty mesh for an empty solid."""
    import trimesh

    out = solid.to_mesh64()
    # copies numpy owns: other compiled helpers (decimation) refuse views of manifold3d's buffers
    vertices = np.array(np.asarray(out.vert_properties)[:, :3], dtype=np.float64, order="C")
    faces = np.array(np.asarray(out.tri_verts).reshape(-1, 3), dtype=np.int64, order="C")
    return trimesh.Trimesh(vertices=vertices, faces=faces, process=False)


def _is_solid(mesh):
    """Whether a mesh is closed, consistently wound and a valid solid."""
    if len(mesh.faces) == 0 or not mesh.is_watertight or not mesh.is_winding_consistent:
        return False
    try:
        _to_solid(mesh)
    except ValueError:
        return False
    return True


def _affine(rotation=None, shift=None):
    """The 3 x 4 transform of a rotation (3 x 3, identity when None) followed by a shift."""
    m = np.zeros((3, 4), dtype=np.float64)
    m[:, :3] = np.eye(3) if rotation is None else np.asarray(rotation, dtype=np.float64).reshape(3, 3)
    if shift is not None:
        m[:, 3] = np.asarray(shift, dtype=np.float64).reshape(3)
    return m


def _affine4(rotation=None, shift=None):
    """The same transform as a 4 x 4 matrix, the form trimesh applies."""
    m = np.eye(4)
    m[:3, :] = _affine(rotation, shift)
    return m


def _rotation_onto(a, b):
    """The rotation (3 x 3) that turns direction a onto direction b by the shortest way; for opposite
    directions a half turn about an axis square to a."""
    a = np.asarray(a, dtype=np.float64).reshape(3)
    b = np.asarray(b, dtype=np.float64).reshape(3)
    na, nb = np.linalg.norm(a), np.linalg.norm(b)
    if na < _ROT_EPS or nb < _ROT_EPS:
        raise ValueError("a direction of zero length")
    a, b = a / na, b / nb
    c = float(np.dot(a, b))
    if c > 1.0 - _ROT_EPS:
        return np.eye(3)
    if c < -1.0 + _ROT_EPS:
        # any axis square to a will do; take the one least along a
        helper = np.eye(3)[int(np.argmin(np.abs(a)))]
        axis = np.cross(a, helper)
        axis /= np.linalg.norm(axis)
        return 2.0 * np.outer(axis, axis) - np.eye(3)
    v = np.cross(a, b)
    k = np.array([[0.0, -v[2], v[1]], [v[2], 0.0, -v[0]], [-v[1], v[0], 0.0]])
    return np.eye(3) + k + k @ k * (1.0 / (1.0 + c))


def _union(solids):
    """One batch union of solids; None when there is none."""
    import manifold3d

    solids = [s for s in solids if s is not None and not s.is_empty()]
    if not solids:
        return None
    if len(solids) == 1:
        return solids[0]
    return manifold3d.Manifold.batch_boolean(solids, manifold3d.OpType.Add)


def _solid_volume(solid):
    return 0.0 if solid is None else float(solid.volume())


def _winding_number(triangles, point):
    """How many times a closed surface (N x 3 x 3 triangles) winds around a point: about 1 inside an
    outward shell, 0 outside, whatever the triangles' sizes."""
    a, b, c = (np.asarray(triangles, dtype=np.float64)[:, k] - point for k in range(3))
    la, lb, lc = (np.linalg.norm(x, axis=1) for x in (a, b, c))
    det = np.einsum("ij,ij->i", a, np.cross(b, c))
    div = la * lb * lc + np.einsum("ij,ij->i", a, b) * lc + np.einsum("ij,ij->i", b, c) * la \
        + np.einsum("ij,ij->i", c, a) * lb
    return float(np.arctan2(det, div).sum() / (2.0 * np.pi))


def _shell_depths(shells):
    """For each closed, outward-wound shell, how many of the others enclose it: an odd count is a hollow
    sealed inside material, an even one is material."""
    boxes = [np.asarray(s.bounds) for s in shells]
    depths = []
    for i, inner in enumerate(shells):
        # corners spread over the shell: a piece that only crosses another (a sword through a hand) has some
        # outside it and encloses nothing
        v = np.asarray(inner.vertices, dtype=np.float64)
        probes = v[np.unique(np.linspace(0, len(v) - 1, min(len(v), 16)).astype(np.int64))]
        depth = 0
        for j, outer in enumerate(shells):
            if i == j or not (np.all(boxes[j][0] <= boxes[i][0]) and np.all(boxes[i][1] <= boxes[j][1])):
                continue
            tri = outer.triangles
            if all(_winding_number(tri, p) > 0.5 for p in probes):
                depth += 1
        depths.append(depth)
    return depths


def _outward_shells(mesh):
    """The mesh's connected shells, each wound outward on its own."""
    shells = mesh.split(only_watertight=False) if len(mesh.faces) else []
    for s in shells:
        s.fix_normals(multibody=False)
    return shells


def _face_shells(mesh):
    """(count, label per triangle) of the mesh's shells: triangles joined across shared edges, as split() joins
    them, labelled without making a mesh of each."""
    from scipy import sparse
    from scipy.sparse.csgraph import connected_components

    n = len(mesh.faces)
    if n == 0:
        return 0, np.zeros(0, dtype=np.int32)
    pairs = np.asarray(mesh.face_adjacency).reshape(-1, 2)
    graph = sparse.coo_matrix((np.ones(len(pairs), dtype=np.int8), (pairs[:, 0], pairs[:, 1])), shape=(n, n))
    count, labels = connected_components(graph, directed=False)
    return int(count), labels


def _shell_sides(mesh, labels, count):
    """The longest side of each shell's box, from the shells' labels."""
    tri = np.asarray(mesh.triangles, dtype=np.float64)
    lo = np.full((count, 3), np.inf)
    hi = np.full((count, 3), -np.inf)
    np.minimum.at(lo, labels, tri.min(axis=1))
    np.maximum.at(hi, labels, tri.max(axis=1))
    return (hi - lo).max(axis=1)


def _shell_thickness(mesh, labels, count):
    """Each shell's body, 4 × volume ÷ surface: a rod's diameter, twice a sheet's thickness, next to nothing for a
    sheet open on both sides. The volume is taken round each shell's own centre, so an open shell's is its own."""
    tri = np.asarray(mesh.triangles, dtype=np.float64)
    area = np.bincount(labels, weights=np.asarray(mesh.area_faces), minlength=count)
    centre = np.zeros((count, 3))
    for k in range(3):
        centre[:, k] = np.bincount(labels, weights=tri[:, :, k].mean(axis=1), minlength=count)
    centre /= np.maximum(np.bincount(labels, minlength=count), 1)[:, None]
    a, b, c = (tri[:, i] - centre[labels] for i in range(3))
    volume = np.abs(np.bincount(labels, weights=np.einsum("ij,ij->i", a, np.cross(b, c)) / 6.0, minlength=count))
    return 4.0 * volume / np.maximum(area, 1e-12)


def _orient_shells(mesh):
    """The mesh with every shell wound as the solid it bounds: outward, except a hollow sealed inside
    material, whose wall faces into the hollow (trimesh's multibody repair turns it outward, which a slicer
    prints as solid). A mesh of one shell is only made consistent."""
    import trimesh

    if _face_shells(mesh)[0] <= 1:
        # the usual figure: nothing to split, and one repair of its winding
        mesh.fix_normals(multibody=False)
        return mesh
    shells = _outward_shells(mesh)
    for s, depth in zip(shells, _shell_depths(shells)):
        if depth % 2:
            s.invert()
    return trimesh.util.concatenate(shells)


def _solid_of_shells(meshes):
    """One solid of closed, outward-wound shells: a shell inside an odd number of others is a hollow and is
    taken away, one inside an even number is material again (an island in the hollow)."""
    depths = _shell_depths(meshes)
    solid = None
    for level in range(max(depths) + 1 if depths else 0):
        here = []
        for m, d in zip(meshes, depths):
            if d == level:
                try:
                    here.append(_to_solid(m))
                except ValueError:
                    continue
        layer = _union(here)
        if layer is None:
            continue
        if level % 2 == 0:
            solid = layer if solid is None else _union([solid, layer])
        elif solid is not None:
            solid = solid - layer
    return solid


def _outer_shell_count(mesh):
    """The separate pieces of a solid's mesh: its shells that bound material from outside (a sealed hollow's
    inner wall, wound inward, is none)."""
    if len(mesh.faces) == 0:
        return 0
    return sum(1 for s in mesh.split(only_watertight=False) if float(s.volume) > 0)


def _merged_per_body(mesh):
    """The mesh with corners at one place joined within each body only: bodies that overlap or touch keep
    their own corners, so no edge is shared by four faces."""
    import trimesh

    bodies = mesh.split(only_watertight=False) if len(mesh.faces) else []
    if len(bodies) <= 1:
        mesh.merge_vertices()
        return mesh
    for b in bodies:
        b.merge_vertices()
    return trimesh.util.concatenate(bodies)


def _hollow_faces(mesh):
    """Per triangle, whether it belongs to a shell wound inward: the wall of a hollow sealed inside material."""
    count, labels = _face_shells(mesh)
    if count <= 1:
        return np.zeros(len(mesh.faces), dtype=bool)
    t = np.asarray(mesh.triangles, dtype=np.float64)
    signed = np.einsum("ij,ij->i", t[:, 0], np.cross(t[:, 1], t[:, 2]))
    return (np.bincount(labels, weights=signed, minlength=count) < 0)[labels]
