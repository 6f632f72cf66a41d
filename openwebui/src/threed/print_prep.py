import io
import math

import numpy as np

# Turning a generated mesh into printable files. Runs on worker threads: every function here is plain
# blocking code over numpy arrays.

SMOOTH_ITERATIONS = 10
TTS_FACES = 30000
TTS_MM_PER_UNIT = 25.4
_KEEP_PIECE_SHARE = 0.05  # a piece smaller than this share of the largest one is a speck
_MIN_PIECE_FACES = 1000  # decimation never takes a kept piece below this
_TAUBIN_SHRINK = 0.5
_TAUBIN_INFLATE = -0.53
_GREY = (170, 170, 175, 255)
_TINY = 1e-6
_LARGEST_MM = 2000.0  # the largest print the tool makes, along any side


def _num(x):
    """A number without trailing zeros: 152.0 -> "152", 28.50 -> "28.5"."""
    text = ("%.6f" % float(x)).rstrip("0").rstrip(".")
    return "0" if text in ("", "-0") else text


def _load_mesh(data, file_type="glb"):
    import trimesh

    if isinstance(data, trimesh.Trimesh):
        return data  # the mesh itself, already in this process: never written out and read back

    # geometry only: textures are never decoded (the grey preview and the print use none)
    mesh = trimesh.load(io.BytesIO(data), file_type=file_type, force="mesh", process=True, skip_materials=True)
    if not isinstance(mesh, trimesh.Trimesh) or len(mesh.faces) == 0:
        raise ValueError("the file holds no mesh")  # for the chat model: English
    return mesh


def _decimated(mesh, faces):
    """The mesh reduced by quadric decimation to about `faces` triangles; a copy when already smaller."""
    faces = max(4, int(faces))
    if len(mesh.faces) <= faces:
        return mesh.copy()
    return mesh.simplify_quadric_decimation(face_count=faces)


def _meshfix(piece):
    """MeshFix's repair of one piece (it keeps only the largest component of what it gets); None when
    nothing is left."""
    import pymeshfix
    import trimesh

    fix = pymeshfix.MeshFix(np.asarray(piece.vertices, dtype=np.float64), np.asarray(piece.faces, dtype=np.int32))
    fix.repair()
    vertices, faces = np.asarray(fix.points), np.asarray(fix.faces)
    if len(faces) == 0:
        return None
    return trimesh.Trimesh(vertices=vertices, faces=faces, process=True)


def _holes_filled(piece):
    """The piece with its holes filled and nothing else touched (MeshFix's cleaning of self-intersections is
    what tears a decoder's thin limbs off); None when that does not close it."""
    import pymeshfix
    import trimesh

    fix = pymeshfix.PyTMesh()
    fix.set_quiet(True)
    fix.load_array(np.asarray(piece.vertices, dtype=np.float64), np.asarray(piece.faces, dtype=np.int32))
    fix.fill_small_boundaries(0, True)
    vertices, faces = fix.return_arrays()
    if len(faces) == 0:
        return None
    filled = trimesh.Trimesh(vertices=np.asarray(vertices), faces=np.asarray(faces), process=True)
    return filled if filled.is_watertight and filled.is_winding_consistent else None


_REPAIR_KEEPS_AREA = 0.8  # a repair closes holes and trims folds: it never takes a fifth of the surface
_REPAIR_KEEPS_REACH = 0.9  # nor a tenth of the hull's volume or of a side of the box (a limb, a sword)


def _repair_shortfall(given, repaired):
    """What a repair kept of its piece, as a text, when it kept much less than it was given (its area, the
    volume of its hull or a side of its box); "" when it kept the piece."""
    kept = []
    if repaired.area < _REPAIR_KEEPS_AREA * given.area:
        kept.append("%d%% of its surface" % round(100.0 * repaired.area / max(given.area, _TINY)))
    try:
        hull = float(given.convex_hull.volume)
        if hull > _TINY * float(given.extents.max()) ** 3 and repaired.convex_hull.volume < _REPAIR_KEEPS_REACH * hull:
            kept.append("%d%% of its hull" % round(100.0 * repaired.convex_hull.volume / hull))
    except Exception:  # noqa: BLE001 - a flat piece has no hull: its box still tells
        pass
    sides = np.asarray(repaired.extents) / np.maximum(np.asarray(given.extents), _TINY)
    if np.any(sides < _REPAIR_KEEPS_REACH):
        kept.append("%d%% of its %s" % (round(100.0 * float(sides.min())), "xyz"[int(np.argmin(sides))] + " side"))
    return ", ".join(kept)


def _repaired_piece(piece):
    """(mesh, how) for one piece: "as is" for a piece already closed and consistently wound (a repair could only
    take from it), "repaired" by MeshFix, "filled" (its holes only, where MeshFix's repair kept much less),
    "emptied" (mesh None: nothing closed is left of it, an open sheet), or "open: " + what the repair would have
    kept (the piece itself, unrepaired: a repair that drops most of it is never taken)."""
    if piece.is_watertight and piece.is_winding_consistent:
        return piece, "as is"
    repaired = _meshfix(piece)
    if repaired is None:
        return None, "emptied"
    short = _repair_shortfall(piece, repaired)
    if not short:
        return repaired, "repaired"
    filled = _holes_filled(piece)
    if filled is not None and not _repair_shortfall(piece, filled):
        return filled, "filled"
    return piece, "open: " + short


def _repair_text(hows, faces):
    """What the repair did that the answer must tell (English, for the chat model); "" when it kept every piece."""
    total = max(1, sum(faces))
    told = []
    gone = [f for h, f in zip(hows, faces) if h == "emptied"]
    if gone:
        told.append("dropped %d open piece%s it could not close (%s of the triangles)" % (
            len(gone), "" if len(gone) == 1 else "s", _share(sum(gone), total)))
    for h, f in zip(hows, faces):
        if h.startswith("open: "):
            told.append("left 1 piece (%s of the triangles) open, as it came: a repair would have kept only %s" % (
                _share(f, total), h[len("open: "):]))
    return ("The repair " + "; ".join(told) + ".") if told else ""


def _share(part, total):
    return "%d%%" % round(100.0 * part / total) if part * 100 >= total else "under 1%"


def _neighbour_mean(mesh):
    """The umbrella operator (each vertex to the mean of its edge neighbours) and the vertices without any."""
    import scipy.sparse as sp

    n = len(mesh.vertices)
    edges = np.asarray(mesh.edges_unique).reshape(-1, 2)
    rows = np.concatenate([edges[:, 0], edges[:, 1]])
    cols = np.concatenate([edges[:, 1], edges[:, 0]])
    adjacency = sp.csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n))
    degree = np.asarray(adjacency.sum(axis=1)).ravel()
    lonely = degree == 0
    degree[lonely] = 1.0
    return sp.diags(1.0 / degree) @ adjacency, lonely


def _taubin(mesh, iterations=SMOOTH_ITERATIONS, shrink=_TAUBIN_SHRINK, inflate=_TAUBIN_INFLATE):
    """Taubin smoothing over the umbrella Laplacian: each pass moves every vertex towards (shrink) or
    away from (inflate) the mean of its neighbours, which takes off voxel grain without shrinking the figure."""
    if len(mesh.vertices) == 0 or len(mesh.edges_unique) == 0:
        return mesh
    mean_of_neighbours, lonely = _neighbour_mean(mesh)
    v = np.asarray(mesh.vertices, dtype=np.float64).copy()
    # One step per pass, shrink on even passes and inflate on odd ones.
    for i in range(int(iterations)):
        step = mean_of_neighbours @ v - v
        step[lonely] = 0.0
        v += (shrink if i % 2 == 0 else inflate) * step
    mesh.vertices = v
    return mesh


def _grey_glb(mesh):
    """The mesh as GLB with normals and one grey material: per-face colours would split every vertex
    and show the mesh faceted."""
    import trimesh

    grey = mesh.copy()
    grey.visual = trimesh.visual.TextureVisuals(
        material=trimesh.visual.material.PBRMaterial(
            baseColorFactor=list(_GREY), metallicFactor=0.0, roughnessFactor=0.6
        )
    )
    return grey.export(file_type="glb", include_normals=True)


def _plain_glb(mesh):
    return mesh.export(file_type="glb", include_normals=True)


def _size_record(mesh):
    ext = mesh.extents if len(mesh.vertices) else np.zeros(3)
    return {"width": round(float(ext[0]), 1), "depth": round(float(ext[1]), 1), "height": round(float(ext[2]), 1)}


def _volume_ml(mesh):
    return round(abs(float(mesh.volume)) / 1000.0, 2) if mesh.is_watertight else None


def _as_slicer_reads(stl):
    """An STL as a slicer reads it: the float32 corners it holds, equal corners made one vertex, nothing mended."""
    import trimesh

    raw = trimesh.load(io.BytesIO(stl), file_type="stl", process=False)
    corners = np.asarray(raw.vertices, dtype=np.float32).reshape(-1, 3)
    unique, index = np.unique(corners, axis=0, return_inverse=True)
    return trimesh.Trimesh(vertices=unique.astype(np.float64), faces=index.reshape(-1)[np.asarray(raw.faces)],
                           process=False)


def _stl_of(mesh):
    """The mesh as STL, its corners rounded to float32 first as the file keeps them: corners that become
    equal are one, and the slivers between them (a face with a corner twice) are left out, so that a closed
    mesh stays closed in the file."""
    import trimesh

    unique, index = np.unique(np.asarray(mesh.vertices, dtype=np.float32).reshape(-1, 3), axis=0,
                              return_inverse=True)
    f = index.reshape(-1)[np.asarray(mesh.faces, dtype=np.int64)].reshape(-1, 3)
    f = f[(f[:, 0] != f[:, 1]) & (f[:, 1] != f[:, 2]) & (f[:, 0] != f[:, 2])]
    return trimesh.Trimesh(vertices=unique.astype(np.float64), faces=f, process=False).export(file_type="stl")


def _closed(mesh):
    """Whether a surface encloses its volume with no border: every edge gone along one way by as many faces as
    the other, none with a corner twice. Bodies that touch along an edge (four faces there) are each closed."""
    f = np.asarray(mesh.faces, dtype=np.int64)
    if len(f) == 0 or np.any((f[:, 0] == f[:, 1]) | (f[:, 1] == f[:, 2]) | (f[:, 0] == f[:, 2])):
        return False
    e = f[:, [0, 1, 1, 2, 2, 0]].reshape(-1, 2)
    n = int(f.max()) + 1
    return bool(np.array_equal(np.sort(e[:, 0] * n + e[:, 1]), np.sort(e[:, 1] * n + e[:, 0])))


def _file_figures(stl):
    """Faces, watertightness, size and volume of an STL as written: what a slicer finds in the file, whatever
    the mesh it was written from held before its corners were rounded to float32."""
    m = _as_slicer_reads(stl)
    closed = _closed(m)
    return {"faces": int(len(m.faces)), "watertight": closed, "size_mm": _size_record(m),
            "volume_ml": round(abs(float(m.volume)) / 1000.0, 2) if closed else None}


_SPECK_SIDE = 0.05  # nor this share of the longest piece's length: a staff, a limb, a block beside the figure
_COARSE = 4.0  # triangles this many times the figure's on average: a block made of few faces, not decoder grain
_COARSE_SIDE = 0.01  # such a block says nothing by its triangles, and stays from this share of the length up
_NEGLIGIBLE_MM = 1.0  # dropped pieces all under this across at the print's height go unmentioned
# a piece kept for its length has a body: a rod this thick at the print's height, or one of the decoder's own grid
# steps at a smaller print (flash round a line of samples that dipped under the level is thinner than a step)
_BODY_MM = 1.0


def _print_pieces(mesh, height_mm=None):
    """The pieces that stay, whether each is coarse (made of far larger triangles than the largest piece's), and
    the pieces that went (specks: few triangles and small). Triangles measure a piece only at the decoder's own
    resolution, so a piece also stays when it is long against the longest piece, or coarse and not tiny, and in
    either case has a body (a hair of marching-cubes flash has none). Pieces are labelled over the face adjacency
    first, so a mesh full of specks never becomes thousands of meshes. height_mm: the print's height, Y up.
    (kept, coarse per kept piece, the longest side of each piece that went, the body a long piece needs)."""
    count, labels = _face_shells(mesh)
    if count <= 1:
        return [mesh], [False], [], 0.0
    sizes = np.bincount(labels, minlength=count)
    order = np.argsort(labels, kind="stable")
    starts = np.concatenate([[0], np.cumsum(sizes)])
    faces_of = [order[starts[c]: starts[c + 1]] for c in range(count)]
    side = _shell_sides(mesh, labels, count)
    grain = np.bincount(labels, weights=mesh.area_faces, minlength=count) / np.maximum(sizes, 1)
    largest = int(np.argmax(sizes))
    coarse = grain >= _COARSE * max(float(grain[largest]), _TINY)
    long_side = max(float(side.max()), _TINY)
    counted = sizes >= _KEEP_PIECE_SHARE * sizes.max()
    body = min(1.52 * math.sqrt(float(grain[largest])),  # the side of the largest piece's mean triangle
               _BODY_MM / _print_scale([faces_of[c] for c in np.flatnonzero(counted)], height_mm, mesh)
               if height_mm else np.inf)
    sized = (side >= _SPECK_SIDE * long_side) | (coarse & (side >= _COARSE_SIDE * long_side))
    keep = counted | (sized & (_shell_thickness(mesh, labels, count) >= body))
    kept = [mesh.submesh([faces_of[c]], append=True) for c in np.flatnonzero(keep)]
    return (kept, [bool(coarse[c]) for c in np.flatnonzero(keep)], [float(side[c]) for c in np.flatnonzero(~keep)],
            float(body))


def _dropped_text(widths_mm, rule):
    """What a cleanup dropped (English, for the chat model), given the pieces' widths in millimetres and the rule
    they fell under; "" when every one is under a millimetre across."""
    if not widths_mm or max(widths_mm) < _NEGLIGIBLE_MM:
        return ""
    n = len(widths_mm)
    return "The cleanup dropped %d loose piece%s, each under %s: the largest %s mm across." % (
        n, "" if n == 1 else "s", rule, _num(round(max(widths_mm), 1)))


def _print_scale(kept, height_mm, mesh=None):
    """Millimetres per unit of a Y-up figure made of these pieces at the print's height (pieces as meshes, or as
    the triangles of `mesh` that make each)."""
    ys = [np.asarray(mesh.triangles)[p][:, :, 1] if mesh is not None else np.asarray(p.vertices)[:, 1] for p in kept]
    return float(height_mm) / max(float(max(y.max() for y in ys) - min(y.min() for y in ys)), _TINY)


def _prepare_for_print(glb, height_mm, max_faces, preview_faces, keep_mesh=False):
    """The prepared figure of a generated GLB: STL in millimetres (Z up, centred, on z = 0), the
    repaired GLB, the viewer's grey preview, the Tabletop Simulator model and the figures (keep_mesh: and the
    printable mesh, as "_mesh")."""
    import trimesh

    loaded = _load_mesh(glb)
    kept, coarse, gone, body = _print_pieces(loaded, height_mm)
    removed = len(gone)
    scale = _print_scale(kept, height_mm)
    dropped = _dropped_text([w * scale for w in gone], "%d%% of the figure's triangles, and under %d%% of its "
                            "length or thinner than %s mm (flash)" % (round(100 * _KEEP_PIECE_SHARE),
                                                                      round(100 * _SPECK_SIDE),
                                                                      _num(round(body * scale, 1))))
    total = sum(len(p.faces) for p in kept)
    if max_faces and total > int(max_faces):
        kept = [_decimated(p, max(_MIN_PIECE_FACES, len(p.faces) * int(max_faces) // total)) for p in kept]
    outcomes = [_repaired_piece(p) for p in kept]
    hows = [how for _, how in outcomes]
    if any(r is not None for r, _ in outcomes):
        removed += sum(1 for r, _ in outcomes if r is None)  # a piece the repair emptied (an open sheet) is gone too
        # a block of a few large faces has no decoder grain to take off: smoothing would melt it into a blob
        fine = [r for (r, _), c in zip(outcomes, coarse) if r is not None and not c]
        blocks = [r.copy() for (r, _), c in zip(outcomes, coarse) if r is not None and c]
        mesh = trimesh.util.concatenate(fine) if len(fine) > 1 else fine[0].copy() if fine else None
        if mesh is not None:
            _taubin(mesh)
        parts = ([mesh] if mesh is not None else []) + blocks
        mesh = trimesh.util.concatenate(parts) if len(parts) > 1 else parts[0]
        told = " ".join(t for t in (dropped, _repair_text(hows, [len(p.faces) for p in kept])) if t)
    else:
        mesh, removed, told = loaded.copy(), 0, ""  # nothing closed: the mesh goes out whole, as it came
        _taubin(mesh)
    mesh = _orient_shells(mesh)

    preview_glb = _grey_glb(_decimated(mesh, preview_faces))
    glb_out = _plain_glb(mesh)
    tts = _tts_obj(mesh, height_mm)

    printable = mesh.copy()
    printable.apply_transform(trimesh.transformations.rotation_matrix(np.pi / 2, [1, 0, 0]))
    _scale_to_height(printable, height_mm, axis=2, own_units=True)
    stl = _stl_of(printable)
    out = {"stl": stl, "glb": glb_out, "preview_glb": preview_glb, "tts_obj": tts, "removed_parts": int(removed),
           "repair": told}
    out.update(_file_figures(stl))
    if keep_mesh:
        # as the STL holds it, so that what is worked out on it is what the delivered file gives
        printable.vertices = np.asarray(printable.vertices, dtype=np.float32).astype(np.float64)
        out["_mesh"] = printable
    return out


def _scale_to_height(mesh, height, axis, largest=_LARGEST_MM, unit_mm=1.0, own_units=False):
    """Scales uniformly so the extent along `axis` is `height`, then centres the two other axes on 0 and
    puts the lowest point on 0 of `axis`. A model that would grow beyond `largest` on any side is refused.
    height and largest are in units of unit_mm millimetres; refusals speak in millimetres. own_units: the
    mesh's sides are in no known unit (a generated model), and are given so."""
    extent = float(mesh.extents[axis])
    sides = " × ".join(_num(x) for x in mesh.extents) + (" in the model's own units" if own_units else " mm")
    if not extent > max(_TINY, _TINY * float(max(mesh.extents))):
        # a flat model has no height: dividing by almost nothing would make it kilometres wide
        raise ValueError("The model is flat (%s): it has no height to scale to %s mm." % (
            sides, _num(height * unit_mm)))
    across = float(max(mesh.extents)) * float(height) / extent
    if not across <= largest:
        # nearly flat: a thin plate stood up to a height would be metres wide
        raise ValueError("The model is flat (%s): at %s mm high it would be %s mm across, more than %s mm." % (
            sides, _num(height * unit_mm), _num(round(across * unit_mm)), _num(largest * unit_mm)))
    mesh.apply_scale(float(height) / extent)
    lo, hi = mesh.bounds
    shift = -(lo + hi) / 2.0
    shift[axis] = -lo[axis]
    mesh.apply_translation(shift)
    return mesh


def _tts_obj(mesh, height_mm):
    """The Tabletop Simulator model (1 unit = 1 inch) of the repaired mesh (Y up), as OBJ bytes."""
    figure = _decimated(mesh, TTS_FACES)
    _scale_to_height(figure, float(height_mm) / TTS_MM_PER_UNIT, axis=1, largest=_LARGEST_MM / TTS_MM_PER_UNIT,
                     unit_mm=TTS_MM_PER_UNIT, own_units=True)
    vertices = np.asarray(figure.vertices)
    normals = np.nan_to_num(np.asarray(figure.vertex_normals, dtype=np.float64), nan=0.0)
    lines = [
        "# Tavro Studio: %s mm figure for Tabletop Simulator (1 unit = 1 inch)" % _num(height_mm),
        "o tavro_model",
    ]
    lines.extend("v %.5f %.5f %.5f" % tuple(p) for p in vertices)
    lines.extend("vn %.4f %.4f %.4f" % tuple(n) for n in normals)
    lines.extend("f %d//%d %d//%d %d//%d" % (a, a, b, b, c, c) for a, b, c in np.asarray(figure.faces) + 1)
    return ("\n".join(lines) + "\n").encode("utf-8")
