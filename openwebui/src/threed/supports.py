import math

import numpy as np

# What a printer can do with a model: its print rules, where the model hangs in the air, where supports
# touch it, snap-off columns built into the file, the best way to lay a piece on the bed and what to set in
# the slicer. Millimetres, Z up, the bed at the mesh's lowest point. Plain blocking code for worker threads.

_DEFAULT_BUILD = (256.0, 256.0, 256.0)
_BED_BAND = 0.5  # the first half millimetre above the bed belongs to the bed
# what hangs less than this over the bed is cut by the first layer's own slice (at the middle of a 0.2 mm layer):
# it stands on the bed; what hangs higher within the band is clear of it by a layer or two of air
_ON_BED = 0.1
_ISLAND_DIP = 0.15
_MAX_CONTACTS = 800
_SEGMENTS = 12
_RAY_TOL = 1e-6
_GRID_ENTRIES_PER_TRIANGLE = 8
_GRID_MIN_ENTRIES = 1 << 20
_POSE_NAMES = {"stand": "standing", "cut": "cut face down", "flip": "upside down, cut face down",
               "side": "on its side, cut face down"}
_RESIN_SUPPORTS = "light/medium supports, tilt the model 30-45°"


def _number(value, default=None):
    """A finite number, else default: booleans, NaN and infinities are no numbers."""
    if isinstance(value, bool) or value is None:
        return default
    try:
        x = float(value)
    except (TypeError, ValueError):
        return default
    return x if math.isfinite(x) else default


def _is_resin(printer):
    return isinstance(printer, dict) and str(printer.get("type") or "").strip().lower() == "resin"


def _bed_margins(resin):
    """What the print rules take off the build volume: (each bed side, the height)."""
    return (4.0, 3.0) if resin else (10.0, 2.0)


def _printer_build(printer):
    """The build volume (x, y, z) of a printer record, or None when it has none. The launcher keeps whatever
    numbers it is given ([0, 0, 0], [256, 256, 0], [256, 256]): a volume with an axis that does not pass the
    bed margins leaves no room to print in, and counts as none."""
    build = (printer or {}).get("build") if isinstance(printer, dict) else None
    if not isinstance(build, (list, tuple)) or not build:
        return None
    xyz = [max(0.0, _number(build[i], 0.0)) if i < len(build) else 0.0 for i in range(3)]
    side, top = _bed_margins(_is_resin(printer))
    return tuple(xyz) if xyz[0] > side and xyz[1] > side and xyz[2] > top else None


def _printer_nozzle(printer):
    nozzle = _number((printer or {}).get("nozzle") if isinstance(printer, dict) else None, 0.0)
    return nozzle if nozzle > 0 else 0.4


def _print_rules(printer):
    """The print rules of a printer record; a missing printer counts as an empty record."""
    p = printer if isinstance(printer, dict) else {}
    bx, by, bz = _printer_build(p) or _DEFAULT_BUILD
    nozzle = _printer_nozzle(p)
    resin = _is_resin(p)
    side, top = _bed_margins(resin)
    angle = 45.0 if resin else 40.0
    rules = {
        "name": str(p.get("name") or ""),
        "slicer": str(p.get("slicer") or ""),
        "build": p.get("build") if p.get("build") is not None else "",
        "resin": resin,
        "bed": (bx - side, by - side),
        "z": bz - top,
        "gap": 3.0 if resin else 6.0,
        "angle": angle,
        "cos": math.cos(math.radians(angle)),
        "spacing": 2.5 if resin else 4.0,
        "tip_r": 0.2 if resin else max(0.4, nozzle),
        "body_r": 0.5 if resin else max(1.2, 3.0 * nozzle),
        "foot_r": 1.1 if resin else max(2.4, 6.0 * nozzle),
        "tip_len": 1.5 if resin else 2.0,
        "pen": 0.25 if resin else 0.3,
        "pin_r": 0.95 if resin else 1.05,
    }
    return rules


def _keep_apart(points, distance, fixed=0):
    """Goes through points in the given order and keeps each one farther than distance from every point
    kept so far; the indices kept. The first `fixed` points are kept whatever their distance. A grid of cells
    one distance wide keeps it linear."""
    kept, cells = [], {}
    if len(points) == 0:
        return kept
    d2 = distance * distance
    keys = np.floor(np.asarray(points) / max(distance, 1e-9)).astype(np.int64)
    for i, (p, k) in enumerate(zip(points, keys)):
        kx, ky, kz = int(k[0]), int(k[1]), int(k[2])
        if i < fixed:
            kept.append(i)
            cells.setdefault((kx, ky, kz), []).append(i)
            continue
        near = False
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                for dz in (-1, 0, 1):
                    for j in cells.get((kx + dx, ky + dy, kz + dz), ()):
                        q = points[j]
                        if (p[0] - q[0]) ** 2 + (p[1] - q[1]) ** 2 + (p[2] - q[2]) ** 2 <= d2:
                            near = True
                            break
                    if near:
                        break
                if near:
                    break
            if near:
                break
        if not near:
            kept.append(i)
            cells.setdefault((kx, ky, kz), []).append(i)
    return kept


def _overhangs(mesh, rules):
    """The overhang record of a mesh standing as it will print: "mask", "area", "islands", "score", and what
    _near_bed looks at: "low" (downward faces reaching into the bed's band) and "low_tips"."""
    v = np.asarray(mesh.vertices, dtype=np.float64)
    if len(mesh.faces) == 0:
        return {"mask": np.zeros(0, dtype=bool), "area": 0.0, "islands": np.zeros((0, 3)), "score": 0.0}
    z0 = float(v[:, 2].min())
    normals = np.asarray(mesh.face_normals)
    centres = np.asarray(mesh.triangles_center)
    # a sealed hollow's wall is none: a column built in there could never come out
    hollow = _hollow_faces(mesh)
    down = (normals[:, 2] < -rules["cos"]) & ~hollow
    mask = down & (centres[:, 2] > z0 + _BED_BAND)
    area = float(np.asarray(mesh.area_faces)[mask].sum())
    low = down & (np.asarray(mesh.triangles)[:, :, 2].min(axis=1) <= z0 + _BED_BAND)  # what _near_bed looks at

    edges = np.asarray(mesh.edges_unique)
    islands = np.zeros((0, 3))
    low_tips = np.zeros(0, dtype=np.int64)
    if len(edges):
        a, b = edges[:, 0], edges[:, 1]
        n = len(v)
        lowest = np.full(n, np.inf)
        np.minimum.at(lowest, a, v[b, 2])
        np.minimum.at(lowest, b, v[a, 2])
        count = np.bincount(a, minlength=n) + np.bincount(b, minlength=n)
        total = np.bincount(a, weights=v[b, 2], minlength=n) + np.bincount(b, weights=v[a, 2], minlength=n)
        mean = np.where(count > 0, total / np.maximum(count, 1), np.inf)
        z = v[:, 2]
        inside = np.zeros(n, dtype=bool)
        inside[np.asarray(mesh.faces)[hollow].ravel()] = True
        tip = (count > 0) & (z < lowest - 1e-6) & (z < mean - _ISLAND_DIP) & ~inside
        tips = np.flatnonzero(tip & (z > z0 + _BED_BAND))
        if len(tips):
            tips = tips[np.argsort(z[tips], kind="stable")]
            candidates = v[tips]
            islands = candidates[_keep_apart(candidates, rules["spacing"])]
        low_tips = np.flatnonzero(tip & (z > z0 + _ON_BED) & (z <= z0 + _BED_BAND))
    return {"mask": mask, "area": area, "islands": islands, "score": area + 25.0 * len(islands), "low": low,
            "low_tips": low_tips}


def _share_below(z, level):
    """Per triangle (its corners' heights, n × 3), the share of its area below a height: the part cut off by a
    plane across a triangle is a triangle like it, scaled along the two sides the plane crosses."""
    z = np.sort(np.asarray(z, dtype=np.float64), axis=1)
    a, b, c = z[:, 0], z[:, 1], z[:, 2]
    with np.errstate(divide="ignore", invalid="ignore"):
        one = np.clip((level - a) / (b - a), 0, 1) * np.clip((level - a) / (c - a), 0, 1)  # one corner below
        two = 1 - np.clip((c - level) / (c - a), 0, 1) * np.clip((c - level) / (c - b), 0, 1)  # two corners below
    share = np.where(level >= c, 1.0, np.where(level <= a, 0.0, np.where(level < b, one, two)))
    return np.nan_to_num(share, nan=1.0)


def _off_contact(v, z0, points, rules):
    """Which points lie farther than a contact's spacing, seen from above, from every vertex where the model stands
    on the bed."""
    from scipy.spatial import cKDTree

    points = np.asarray(points, dtype=np.float64).reshape(-1, 3)
    contact = v[v[:, 2] <= z0 + _ON_BED][:, :2]
    if len(points) == 0 or len(contact) == 0:
        return np.ones(len(points), dtype=bool)
    return cKDTree(contact).query(points[:, :2], distance_upper_bound=rules["spacing"])[0] > rules["spacing"]


def _near_bed(mesh, ov, rules):
    """Overhangs that hang clear of the bed by less than its first half millimetre (a foot or a slab 0.3 mm up):
    no column fits under them (it needs a millimetre at least) and no slicer support either (it keeps a layer's
    gap and needs a layer of its own), so the overhangs leave them out. The first layer over that gap is drawn
    in the air just above the bed and sags onto it. {"spots", "overhang_cm2", "gap_mm", "note"}, or None."""
    import trimesh
    from scipy import sparse
    from scipy.sparse.csgraph import connected_components

    low = np.flatnonzero(ov.get("low", np.zeros(0, dtype=bool)))
    tips = np.asarray(ov.get("low_tips", np.zeros(0, dtype=np.int64)), dtype=np.int64)
    if len(low) == 0 and len(tips) == 0:
        return None
    v = np.asarray(mesh.vertices, dtype=np.float64)
    f = np.asarray(mesh.faces)[low]
    z0 = float(v[:, 2].min())
    gaps, area, held = [], 0.0, set()
    if len(low):
        # each underside is the downward faces joined by their edges; one that reaches the bed stands on it
        pairs = np.asarray(trimesh.Trimesh(vertices=v, faces=f, process=False).face_adjacency).reshape(-1, 2)
        graph = sparse.coo_matrix((np.ones(len(pairs)), (pairs[:, 0], pairs[:, 1])), shape=(len(f), len(f)))
        count, labels = connected_components(graph, directed=False)
        bottom = np.full(count, np.inf)
        np.minimum.at(bottom, labels, v[f][:, :, 2].min(axis=1))
        # and one within a contact's spacing of where the model stands is bridged from there (the facets round a
        # round foot tilt in and out of the limit just over the bed: none of them hangs)
        far = np.zeros(count, dtype=bool)
        far[labels[_off_contact(v, z0, v[f].mean(axis=1), rules)]] = True
        hanging = (bottom > z0 + _ON_BED) & far
        faces = hanging[labels]
        # the share of each triangle under the band's top, not its centre: a CAD underside is two triangles
        area = float((np.asarray(mesh.area_faces)[low] * _share_below(v[f][:, :, 2], z0 + _BED_BAND))[faces].sum())
        gaps = list(bottom[hanging] - z0)
        held = set(f[faces].ravel().tolist())
    tips = tips[_off_contact(v, z0, v[tips], rules)] if len(tips) else tips
    gaps += [float(v[i, 2]) - z0 for i in tips if int(i) not in held]  # a tip hanging there, its sides steep
    if not gaps:
        return None
    n, gap = len(gaps), min(gaps)
    lift = ("lifting the model on the slicer's supports and raft holds it" if rules.get("resin") else
            "a raft holds it")
    note = ("%d overhang spot%s (%s cm²) hang%s only %s mm above the bed, within the first layer or two: too low "
            "for any support, built in or the slicer's, so %s left to the slicer, which prints over the gap from "
            "the bed (that underside comes out rough or joined to the bed); if it must come out clean, %s." % (
                n, "" if n == 1 else "s", _num(round(area / 100.0, 1)), "s" if n == 1 else "", _num(round(gap, 2)),
                "it is" if n == 1 else "they are", lift))
    return {"spots": n, "overhang_cm2": round(area / 100.0, 1), "gap_mm": round(gap, 2), "note": note}


class _TriangleGrid:
    """Triangles filed by the X/Y cells their bounding boxes cover, for the search straight down."""

    def __init__(self, mesh):
        tri = np.asarray(mesh.triangles, dtype=np.float64)
        self.tri = tri
        self.lo = tri.min(axis=1)
        self.hi = tri.max(axis=1)
        span = self.hi[:, :2] - self.lo[:, :2]
        ext = np.ptp(tri.reshape(-1, 3)[:, :2], axis=0) if len(tri) else np.ones(2)
        typical = float(np.median(span.max(axis=1))) if len(tri) else 1.0
        # cells about twice a typical triangle, but never so fine that large triangles fill the index
        self.cell = max(2.0 * typical, float(ext.max()) / 256.0, 1e-3)
        self.origin = self.lo[:, :2].min(axis=0) if len(tri) else np.zeros(2)
        # every triangle is filed in each cell its box covers: long slivers over fine cells would make the index
        # far larger than the mesh, so the cells grow until the entries stay within a few per triangle
        budget = max(_GRID_ENTRIES_PER_TRIANGLE * len(tri), _GRID_MIN_ENTRIES)
        for _ in range(64):  # doubling: a cell as wide as the model holds each triangle in at most four
            c0 = np.floor((self.lo[:, :2] - self.origin) / self.cell).astype(np.int64)
            c1 = np.floor((self.hi[:, :2] - self.origin) / self.cell).astype(np.int64)
            nx, ny = c1[:, 0] - c0[:, 0] + 1, c1[:, 1] - c0[:, 1] + 1
            counts = nx * ny
            if int(counts.sum()) <= budget:
                break
            self.cell *= 2.0
        self.width = int(c1[:, 0].max()) + 2 if len(tri) else 1
        owner = np.repeat(np.arange(len(tri)), counts)
        step = np.arange(int(counts.sum())) - np.repeat(np.cumsum(counts) - counts, counts)
        gx = np.repeat(c0[:, 0], counts) + step % np.repeat(nx, counts)
        gy = np.repeat(c0[:, 1], counts) + step // np.repeat(nx, counts)
        keys = gy * self.width + gx
        order = np.argsort(keys, kind="stable")
        self.keys, self.owner = keys[order], owner[order]

    def near(self, x, y):
        gx = int(math.floor((x - self.origin[0]) / self.cell))
        gy = int(math.floor((y - self.origin[1]) / self.cell))
        if gx < 0 or gy < 0 or gx >= self.width:
            return np.zeros(0, dtype=np.int64)
        key = gy * self.width + gx
        a, b = np.searchsorted(self.keys, [key, key + 1])
        return self.owner[a:b]


_RAY_SKIP = 1e-3  # a contact lies on its own surface: what is within a micrometre below is that surface


def _vertical_hits(tri, x, y):
    """Where the vertical line through (x, y) meets triangles (N x 3 x 3): the heights, and whether each
    triangle met faces up (wound counter-clockwise seen from above)."""
    a, b, c = tri[:, 0], tri[:, 1], tri[:, 2]
    det = (b[:, 0] - a[:, 0]) * (c[:, 1] - a[:, 1]) - (c[:, 0] - a[:, 0]) * (b[:, 1] - a[:, 1])
    ok = np.abs(det) > 1e-12
    safe = np.where(ok, det, 1.0)
    u = ((b[:, 0] - x) * (c[:, 1] - y) - (c[:, 0] - x) * (b[:, 1] - y)) / safe
    w = ((c[:, 0] - x) * (a[:, 1] - y) - (a[:, 0] - x) * (c[:, 1] - y)) / safe
    s = 1.0 - u - w
    inside = ok & (u >= -_RAY_TOL) & (w >= -_RAY_TOL) & (s >= -_RAY_TOL)
    h = u * a[:, 2] + w * b[:, 2] + s * c[:, 2]
    return h[inside], det[inside] > 0


def _ray_down(mesh, points, grid=None):
    """For each point the height of the first surface of the model straight below it, or None when only the
    bed is below. A surface however close counts: a contact in a crease stands on what is under it. Where the
    first surface below faces down the point lies inside material (overlapping bodies), and its own height
    stands for a surface with no room under it."""
    grid = grid or _TriangleGrid(mesh)
    out = []
    for p in np.asarray(points, dtype=np.float64).reshape(-1, 3):
        x, y, z = float(p[0]), float(p[1]), float(p[2])
        idx = grid.near(x, y)
        if len(idx):
            lo, hi = grid.lo[idx], grid.hi[idx]
            idx = idx[(lo[:, 0] <= x) & (hi[:, 0] >= x) & (lo[:, 1] <= y) & (hi[:, 1] >= y)
                      & (lo[:, 2] < z - _RAY_SKIP)]
        best = None
        if len(idx):
            h, up = _vertical_hits(grid.tri[idx], x, y)
            hit = h < z - _RAY_SKIP
            if hit.any():
                h, up = h[hit], up[hit]
                top = h.max()
                # on an edge two triangles answer: the point is in air when any of those at the top faces up
                best = float(top) if up[h >= top - 1e-9].any() else z
        out.append(best)
    return out


def _support_points(mesh, ov, rules):
    """The contact points (N x 3), lowest first, at most 800; how many more the overhang needed is noted in the
    overhang record as "beyond_limit"."""
    s = float(rules["spacing"])
    ov["beyond_limit"] = 0
    points = [np.asarray(ov["islands"], dtype=np.float64).reshape(-1, 3)]
    faces = np.flatnonzero(ov["mask"])
    if len(faces):
        c = np.asarray(mesh.triangles_center)[faces]
        area = np.asarray(mesh.area_faces)[faces]
        cx, cy = np.floor(c[:, 0] / s).astype(np.int64), np.floor(c[:, 1] / s).astype(np.int64)
        order = np.lexsort((c[:, 2], cy, cx))
        c, area, cx, cy = c[order], area[order], cx[order], cy[order]
        new = np.ones(len(c), dtype=bool)
        new[1:] = (cx[1:] != cx[:-1]) | (cy[1:] != cy[:-1]) | (c[1:, 2] - c[:-1, 2] > s)
        band = np.cumsum(new) - 1
        covered = np.bincount(band, weights=area)
        first = np.flatnonzero(new)
        points.append(c[first[covered >= 0.15 * s * s]])
    allp = np.concatenate(points) if points else np.zeros((0, 3))
    if len(allp) == 0:
        return allp
    allp = allp[np.argsort(allp[:, 2], kind="stable")]
    kept = allp[_keep_apart(allp, 0.6 * s)]
    if len(faces):
        # one point per band leaves a large triangle (an exact model's flat underside) held at one spot: the
        # overhang's own area is sampled, and every sample farther than the spacing from a contact adds one
        from scipy.spatial import cKDTree

        samples = _area_samples(np.asarray(mesh.triangles, dtype=np.float64)[faces], 0.5 * s)
        if len(kept):
            # what the contacts already reach needs no look one by one
            samples = samples[cKDTree(kept).query(samples, distance_upper_bound=s)[0] > s]
        samples = samples[np.argsort(samples[:, 2], kind="stable")]
        both = np.concatenate([kept, samples])
        kept = both[_keep_apart(both, s, fixed=len(kept))]
        kept = kept[np.argsort(kept[:, 2], kind="stable")]
    ov["beyond_limit"] = max(0, len(kept) - _MAX_CONTACTS)
    return kept[:_MAX_CONTACTS]


_MAX_SAMPLES = 200000


def _area_samples(triangles, step):
    """Points over triangles about `step` apart (a triangle smaller than that gives its centre), at most
    about 200000 however large the area (the step grows instead). Every point lies inside its triangle, never
    on an edge, where a wall below would take it for a surface to stand on."""
    tri = np.asarray(triangles, dtype=np.float64).reshape(-1, 3, 3)
    if len(tri) == 0:
        return np.zeros((0, 3))
    longest = np.max(np.linalg.norm(tri - np.roll(tri, 1, axis=1), axis=2), axis=1)
    while True:
        n = np.maximum(1, np.ceil(longest / step)).astype(np.int64)
        if int((n * n).sum()) <= _MAX_SAMPLES or step > 1e6:
            break
        step *= 2.0
    out = [tri.mean(axis=1)]
    for k in np.unique(n[n > 1]):
        sel = tri[n == k]
        # the centres of the k x k smaller triangles the triangle splits into
        i, j = np.meshgrid(np.arange(k), np.arange(k), indexing="ij")
        up, down = i + j <= k - 1, i + j <= k - 2
        u = np.concatenate([(i[up] + 1 / 3) / k, (i[down] + 2 / 3) / k])
        v = np.concatenate([(j[up] + 1 / 3) / k, (j[down] + 2 / 3) / k])
        a, b, c = sel[:, 0], sel[:, 1], sel[:, 2]
        pts = a[:, None, :] + u[None, :, None] * (b - a)[:, None, :] + v[None, :, None] * (c - a)[:, None, :]
        out.append(pts.reshape(-1, 3))
    return np.concatenate(out)


_COLUMN_CLEARANCE = 0.5  # mm kept free round a column, so it prints apart from the model and snaps off
_SHARED_MM3 = 0.01  # what a column body may share with the model: rounding, no more
_MOVE_STEP = 0.5  # mm between the places tried for a column that would run through the model
_MOVE_TURNS = 12  # directions tried at each distance


def _column(x, y, z, under, bed, rules):
    """One column from a contact (x, y, z) down to what stands below it (None: the bed), as the rules build it:
    its pieces, its body with the clearance round it (solid or None when the tips make all of it) with that
    body's box, and its length; None when there is no room for a column there."""
    import manifold3d

    cyl = manifold3d.Manifold.cylinder
    pen, tip_r, tip_len = rules["pen"], rules["tip_r"], rules["tip_len"]
    top = z + pen
    bottom = bed if under is None else max(bed, under - pen)
    length = top - bottom
    if (under is not None and length < 2 * tip_len + 1) or length < 1.0:
        return None
    r = rules["body_r"] * (1.0 + length / 200.0)
    tl = min(tip_len, 0.4 * length)
    pieces = [cyl(tl, r, tip_r, _SEGMENTS).translate((x, y, top - tl))]
    if under is None:
        fh = min(0.8, 0.2 * length) + 0.01
        pieces.append(cyl(fh, rules["foot_r"], r, _SEGMENTS).translate((x, y, bottom)))
    else:
        fh = tl + 0.01
        pieces.append(cyl(fh, tip_r, r, _SEGMENTS).translate((x, y, bottom)))
    start = bottom + fh
    gap = (top - tl) - start
    if gap > 0:
        pieces.append(cyl(gap + 0.02, r, r, _SEGMENTS).translate((x, y, start - 0.01)))
    # the body looked at: the column with its clearance, but for the tips and what round them the surface they
    # touch may slope into, an overhang at the steepest; there the shaft itself, right up to each tip, since a
    # surface rippled or folded beside a contact comes down past the slope its own triangle has
    reach = (r + _COLUMN_CLEARANCE) * math.tan(math.radians(rules["angle"]))
    lo = bottom if under is None else start + reach
    hi = top - tl - reach
    wide = (rules["foot_r"] if under is None else r) + _COLUMN_CLEARANCE
    spans = [(lo, hi, wide)] if hi > lo else []
    if under is None and not hi > start:
        # a column on the bed too short for the clearance round its shaft: its foot, wider than the rest, is
        # still looked at (beside a wall it would stand in the model's own first layers)
        spans.append((bottom, start, wide))
    spans += [(a, b, r) for a, b in ((start, min(lo, top - tl)), (max(hi, start), top - tl)) if b > a + 1e-6]
    body = _union([cyl(b - a, w, w, _SEGMENTS).translate((x, y, a)) for a, b, w in spans])
    reached = max(w for _, _, w in spans) if spans else wide
    box = (x - reached, y - reached, min([a for a, _, _ in spans] or [lo]), x + reached, y + reached,
           max([b for _, b, _ in spans] or [hi]))
    return pieces, body, box, length


def _column_plan(mesh, points, rules):
    """What becomes of each contact point: a list of (how, (x, y, z) of the column's contact, pieces) with how
    "column" (built where the point is), "moved" (built at a place nearby under the same overhang),
    "shortened" (built nearby standing on the model instead of running further down), "left" (every column
    there would run through the model: the slicer's) or "short" (no room for a column). A column's whole
    cross-section keeps the clearance to the model all the way down, so it snaps off."""
    points = np.asarray(points, dtype=np.float64).reshape(-1, 3)
    if len(points) == 0:
        return []
    bed = float(np.asarray(mesh.vertices)[:, 2].min())
    grid = _TriangleGrid(mesh)

    def below(pts):
        # a surface at the bed's own level is the bed: the foot stands there, never the pen below it
        return [None if h is not None and h <= bed + _RAY_SKIP else h for h in _ray_down(mesh, pts, grid)]

    plan, built = [], []
    for (x, y, z), under in zip(points, below(points)):
        c = _column(x, y, z, under, bed, rules)
        plan.append(["short", (x, y, z), None] if c is None else ["column", (x, y, z), c[0]])
        built.append(c)
    bodies = [(c[1], c[2]) if c is not None else (None, ()) for c in built]
    try:
        model = _to_solid(mesh)
    except ValueError:
        return plan  # no solid to measure against: the columns stand as the line under each allows
    fused = _columns_in_model(model, bodies)
    if fused:
        over = _overhangs(mesh, rules)["mask"]
        over_grid = _TriangleGrid(_sub_mesh(mesh, over)) if over.any() else None
        taken = [plan[i][1] for i in range(len(plan)) if plan[i][2] is not None and i not in fused]
        for i in sorted(fused):
            how, at, pieces = _column_elsewhere(mesh, model, points[i], built[i][3], bed, rules, over_grid, below,
                                                taken)
            plan[i] = [how, at, pieces]
            if pieces is not None:
                taken.append(at)
    return plan


def _sub_mesh(mesh, mask):
    import trimesh

    return trimesh.Trimesh(vertices=np.asarray(mesh.vertices), faces=np.asarray(mesh.faces)[mask], process=False)


def _column_elsewhere(mesh, model, point, length, bed, rules, over_grid, below, taken):
    """A column for a contact whose own would run through the model: first one moved to a place nearby
    (within one contact spacing) where the same overhang is and the whole column keeps its clearance, else
    one there that stands on the model and is shorter, else none. (how, contact, pieces). A place as near
    another column's contact as the contacts are thinned to is held already (`taken`: those contacts)."""
    import manifold3d

    x, y, z = (float(v) for v in point)
    if over_grid is None:
        return "left", (x, y, z), None
    far = float(rules["spacing"])
    slope = math.tan(math.radians(rules["angle"]))
    room = far + rules["foot_r"] + _COLUMN_CLEARANCE + 1.0
    lo = np.array([x - room, y - room, bed - 1.0])
    hi = np.array([x + room, y + room, z + far * slope + rules["pen"] + 1.0])
    crop = model ^ manifold3d.Manifold.cube(tuple(hi - lo)).translate(tuple(lo))
    shortened = None
    apart = (0.6 * far) ** 2
    steps = int(round(far / _MOVE_STEP))
    for k in range(1, steps + 1):
        d = k * _MOVE_STEP
        for j in range(_MOVE_TURNS):
            a = 2.0 * math.pi * (j + 0.5 * (k % 2)) / _MOVE_TURNS
            cx, cy = x + d * math.cos(a), y + d * math.sin(a)
            if any((cx - q[0]) ** 2 + (cy - q[1]) ** 2 + (z - q[2]) ** 2 <= apart for q in taken):
                continue
            cz = _overhang_above(over_grid, cx, cy, z, d * slope + 0.1)
            if cz is None:
                continue
            (under,) = below([(cx, cy, cz)])
            c = _column(cx, cy, cz, under, bed, rules)
            if c is None or (c[1] is not None and (c[1] ^ crop).volume() > _SHARED_MM3):
                continue
            if under is None or c[3] >= length - rules["tip_len"]:
                return "moved", (cx, cy, cz), c[0]
            if shortened is None:
                shortened = ("shortened", (cx, cy, cz), c[0])
    return shortened or ("left", (x, y, z), None)


def _overhang_above(over_grid, x, y, z, within):
    """The height of the overhang's surface at (x, y) nearest to z, if one lies within `within` of it."""
    idx = over_grid.near(x, y)
    if len(idx) == 0:
        return None
    h, _ = _vertical_hits(over_grid.tri[idx], x, y)
    h = h[np.abs(h - z) <= within]
    return float(h[np.argmin(np.abs(h - z))]) if len(h) else None


def _support_columns(mesh, points, rules):
    """The support solid (or None), the columns made and the points skipped. A column whose body, with its
    clearance, would pass through the model (a contact beside a wall or a leg) is moved or shortened where it
    can be, else left to the slicer: only its tips touch the model."""
    plan = _column_plan(mesh, points, rules)
    made = [p for p in plan if p[2] is not None]
    return _union([piece for p in made for piece in p[2]]), len(made), len(plan) - len(made)


def _columns_in_model(model, bodies):
    """The indices of the column bodies [(solid or None, box)] that pass through the model. One intersection
    of them all says whether any does; only the places it finds are looked at column by column."""
    import manifold3d

    solids = [b for b, _ in bodies if b is not None]
    if not solids:
        return set()
    shared = _union(solids) ^ model
    if shared.volume() <= _SHARED_MM3:
        return set()
    fused = set()
    for part in shared.decompose():
        if part.volume() <= _SHARED_MM3:
            continue
        x0, y0, z0, x1, y1, z1 = part.bounding_box()
        near = [i for i, (b, box) in enumerate(bodies) if b is not None and i not in fused
                and box[0] <= x1 and box[3] >= x0 and box[1] <= y1 and box[4] >= y0 and box[2] <= z1 and box[5] >= z0]
        if not near:
            continue
        box = [bodies[i][1] for i in near]
        lo = np.min([b[:3] for b in box], axis=0) - 1.0
        hi = np.max([b[3:] for b in box], axis=0) + 1.0
        crop = model ^ manifold3d.Manifold.cube(tuple(hi - lo)).translate(tuple(lo))
        fused.update(i for i in near if (bodies[i][0] ^ crop).volume() > _SHARED_MM3)
    return fused


def _slicer_supports(rules, on_model):
    """What to set in the slicer for the supports."""
    if rules.get("resin"):
        return _RESIN_SUPPORTS
    where = "everywhere" if on_model else "build plate only"
    a = _num(rules.get("angle", 40))
    slicer = str(rules.get("slicer") or "")
    if slicer == "bambu-studio":
        return "Bambu Studio: Support → tree (auto), threshold %s°, %s, top Z distance 0.2 mm" % (a, where)
    if slicer == "prusa-slicer":
        return "PrusaSlicer: Supports → organic, threshold %s°, %s" % (a, where)
    return "tree supports, threshold %s°, %s" % (a, where)


def _zones(points, height):
    """The zones of contact points by their height in thirds of the model, most points first (the lower
    zone first on a tie)."""
    h = max(float(height), 1e-6)
    names = ("low", "middle", "high")
    counts = [0, 0, 0]
    for z in np.asarray(points, dtype=np.float64).reshape(-1, 3)[:, 2]:
        counts[0 if z < h / 3.0 else 1 if z < 2.0 * h / 3.0 else 2] += 1
    order = sorted((i for i in range(3) if counts[i]), key=lambda i: (-counts[i], i))
    return [names[i] for i in order]


def _support_summary(stl, printer):
    """Whether a model needs supports on a printer, how many, where, and what to set in the slicer."""
    rules = _print_rules(printer)
    mesh = _load_mesh(stl, "stl")
    mesh.apply_translation((0.0, 0.0, -float(mesh.bounds[0][2])))
    ov = _overhangs(mesh, rules)
    points = _support_points(mesh, ov, rules)
    on_model = sum(1 for h in _ray_down(mesh, points) if h is not None and h > _RAY_SKIP) if len(points) else 0
    summary = {
        "needed": bool(len(points)),
        "points": int(len(points)),
        "islands": int(len(ov["islands"])),
        "overhang_cm2": round(ov["area"] / 100.0, 1),
        "where": _zones(points, mesh.extents[2]),
        "standing_on_model": int(on_model),
        "slicer_settings": _slicer_supports(rules, on_model > 0) if len(points) else "",
    }
    low = _near_bed(mesh, ov, rules)
    if low is not None:
        summary["near_bed"] = low
    return summary


def _footprint(points):
    """Long side, short side and the angle of the long side (radians) of the smallest rectangle around the
    points seen from above; (0, 0, 0) when they make no proper rectangle."""
    from scipy.spatial import ConvexHull, QhullError
    from shapely.geometry import Polygon

    xy = np.asarray(points, dtype=np.float64).reshape(-1, 3)[:, :2] if np.asarray(points).shape[-1] == 3 \
        else np.asarray(points, dtype=np.float64).reshape(-1, 2)
    if len(xy) < 3:
        return 0.0, 0.0, 0.0
    try:
        hull = xy[ConvexHull(xy).vertices]
    except (QhullError, ValueError):
        return 0.0, 0.0, 0.0  # all on a line, or one point
    poly = Polygon(hull)
    if poly.is_empty or poly.area <= 0:
        return 0.0, 0.0, 0.0
    rect = poly.minimum_rotated_rectangle
    if rect.geom_type != "Polygon":
        return 0.0, 0.0, 0.0
    c = np.asarray(rect.exterior.coords)
    e1, e2 = c[1] - c[0], c[2] - c[1]
    l1, l2 = float(np.hypot(*e1)), float(np.hypot(*e2))
    if l1 >= l2:
        return l1, l2, float(math.atan2(e1[1], e1[0]))
    return l2, l1, float(math.atan2(e2[1], e2[0]))


def _fits(long_side, short_side, height, rules):
    bed = rules["bed"]
    return long_side <= max(bed) and short_side <= min(bed) and height <= rules["z"]


def _pose_candidates(piece):
    out = []
    if piece.get("base"):
        out.append(("stand", np.eye(3)))
    for n in piece.get("out") or []:
        n = np.asarray(n, dtype=np.float64)
        n = n / max(np.linalg.norm(n), 1e-12)
        if n[2] < -1.0 + 1e-9:
            out.append(("cut", np.eye(3)))
        else:
            out.append(("flip" if n[2] > 0.9 else "side", _rotation_onto(n, (0.0, 0.0, -1.0))))
    return out or [("stand", np.eye(3))]


def _poses(piece, rules, mesh=None):
    """The poses of a piece ({"solid", "out", "base"}), best first: those that fit the printer, then the fewest
    supports; on a tie the earlier candidate."""
    import trimesh

    mesh = mesh if mesh is not None else _to_mesh(piece["solid"])
    v, f = np.asarray(mesh.vertices, dtype=np.float64), np.asarray(mesh.faces)
    out = []
    for kind, R in _pose_candidates(piece):
        turned = trimesh.Trimesh(vertices=v @ R.T, faces=f, process=False)
        long_side, short_side, angle = _footprint(turned.vertices)
        height = float(np.ptp(turned.vertices[:, 2])) if len(v) else 0.0
        fits = _fits(long_side, short_side, height, rules)
        ov = _overhangs(turned, rules)
        out.append({"kind": kind, "R": R, "angle": angle, "fits": fits, "size": (long_side, short_side, height),
                    "ov": ov, "key": (not fits, ov["score"])})
    return sorted(out, key=lambda p: p["key"])  # stable: the earlier of equal keys first


def _best_pose(piece, rules, mesh=None):
    """The pose of a piece ({"solid", "out", "base"}) that fits the printer with the fewest supports."""
    return _poses(piece, rules, mesh)[0]
