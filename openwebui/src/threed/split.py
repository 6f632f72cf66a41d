# Cutting a model into pieces that fit a printer: where to cut, closed cut faces with pin holes, each piece
# laid on the bed with the fewest supports, and the pieces packed onto plates. Worker-thread code.

_MAX_PIECES = 16  # "parts" beyond this would pass the 15-other-pieces limit anyway
_OTHER_PIECES = 15
_SLAB_SPARE = 0.05  # mm a slab stays below the printer's height
_CUT_HAIR = 1e-8  # mm: below float32 at the sizes of a print, above the solid library's own tolerance
_PIN_DEPTH = 4.0
_PIN_SEGMENTS = 24
_FIT_TRIES = 41
_SPLIT_TRIES = 25
_PIECE_COLOURS = ((205, 160, 80), (90, 150, 220), (120, 190, 120), (210, 110, 110), (170, 130, 210),
                  (220, 200, 90))
_SUPPORT_COLOUR = (175, 178, 182)
_PLATE_COLOUR = (60, 64, 67)
_UP = (0.0, 0.0, 1.0)
_DOWN = (0.0, 0.0, -1.0)


def _not_closed():
    return ValueError(_L("сетка не замкнута — разрезать нельзя", "the mesh is not closed: it cannot be cut"))


def _turned_up(solid, normal):
    """The solid turned so that normal points up, and that turn."""
    R = _rotation_onto(normal, _UP)
    return solid.transform(_affine(R)), R


def _section(solid, normal=_UP, offset=0.0):
    """The area of the solid's section by the plane normal · p = offset (0 when it cannot be made)."""
    try:
        turned = solid if tuple(normal) == _UP else _turned_up(solid, normal)[0]
        return float(turned.slice(float(offset)).area())
    except Exception:
        return 0.0


class _BandSupport:
    """The area of down- and up-pointing triangles whose centres lie in a height band, by prefix sums."""

    def __init__(self, mesh, rules):
        n = np.asarray(mesh.face_normals)
        z = np.asarray(mesh.triangles_center)[:, 2]
        area = np.asarray(mesh.area_faces)
        self.sides = []
        for sel in (n[:, 2] < -rules["cos"], n[:, 2] > rules["cos"]):
            order = np.argsort(z[sel], kind="stable")
            zs = z[sel][order]
            self.sides.append((zs, np.concatenate([[0.0], np.cumsum(area[sel][order])])))

    def _sum(self, side, a, b):
        zs, cum = self.sides[side]
        lo, hi = a + 0.5, b - 0.5
        if hi <= lo:
            return 0.0
        i, j = np.searchsorted(zs, lo, side="right"), np.searchsorted(zs, hi, side="left")
        return float(cum[j] - cum[i]) if j > i else 0.0

    def standing(self, a, b):
        return self._sum(0, a, b)

    def either_way(self, a, b):
        return min(self._sum(0, a, b), self._sum(1, a, b))


def _across(mesh, parts, rules):
    """Whether a model standing within the printer's height is cut across its long side instead of into
    slabs: too long for the bed, or, with a number of parts asked for, longer than it is tall."""
    H = float(mesh.extents[2])
    if H > float(rules["z"]):
        return False
    long_side, short_side, _ = _footprint(mesh.vertices)
    if int(parts or 0) > 1:
        return long_side > H
    return not _fits(long_side, short_side, H, rules)


def _longest_beside(fixed, rules):
    """The longest side a piece may have beside a side of `fixed` mm and still fit the bed (0: none)."""
    big, small = max(rules["bed"]), min(rules["bed"])
    return big if fixed <= small else small if fixed <= big else 0.0


def _layout(foot, height, n, rules):
    """How a slab of footprint (long side, short side, angle) and height is best cut in n pieces that each fit:
    (the longest side of its largest piece, the pieces of each strip), or None when no even layout fits. [n]: n
    slices across the long side; more strips: the slab cut across its long side in strips, each cut again across
    the short side. Of the layouts that fit, the one of the most compact pieces, the fewest strips on a tie."""
    long_side, short_side = foot[0], foot[1]
    best = None
    for strips in range(1, n + 1):
        counts = [n // strips + (1 if k < n % strips else 0) for k in range(strips)]
        # each piece's sides, and whether it has a cut face across each (a face it may be laid on)
        boxes = [(long_side / n, short_side, n > 1, False)] if strips == 1 else \
            [(long_side / strips, short_side / c, True, c > 1) for c in counts]
        if all(_box_fits(a, b, height, across_a, across_b, rules) for a, b, across_a, across_b in boxes):
            size = max([height] + [max(b[:2]) for b in boxes])
            if best is None or size < best[0] - 1e-9:
                best = (size, counts)
    return best


def _box_fits(a, b, height, across_a, across_b, rules):
    """Whether a piece of an a × b footprint and a height fits the printer as it stands, or laid on a cut face
    across side a or side b where it has one."""
    ways = [(a, b, height)] + ([(b, height, a)] if across_a else []) + ([(a, height, b)] if across_b else [])
    return any(_fits(max(x, y), min(x, y), z, rules) for x, y, z in ways)


def _slab_counts(feet, heights, n, rules):
    """The pieces of each slab ([(count, its layout)]) for n in all, or the fewest above n that each fit: every
    slab its fewest first, the rest one at a time to the slab whose pieces are then the largest. None when some
    slab fits in no count up to the limit, or all of them together pass it."""
    plans = []
    for foot, h in zip(feet, heights):
        plan = next(((c, way) for c in range(1, _MAX_PIECES + 1) for way in [_layout(foot, h, c, rules)] if way),
                    None)
        if plan is None:
            return None
        plans.append(plan)
    if sum(c for c, _ in plans) > _MAX_PIECES:
        return None
    while sum(c for c, _ in plans) < n:
        k = max(range(len(plans)), key=lambda i: (plans[i][1][0], -i))
        c = plans[k][0] + 1
        plans[k] = (c, _layout(feet[k], heights[k], c, rules))  # more pieces of a slab that fits always fit
    return plans


class _SlabOutlines:
    """The footprints of horizontal slabs of a mesh, quick for many slabs: the mesh's corners in the slab (through
    the outlines of blocks of corners in height order) and the points where its edges cross the slab's planes."""

    _BLOCK = 512

    def __init__(self, mesh):
        from scipy.spatial import ConvexHull, QhullError

        v = np.asarray(mesh.vertices, dtype=np.float64)
        self.v = v[np.argsort(v[:, 2], kind="stable")]
        self.blocks = []
        for i in range(0, len(v), self._BLOCK):
            xy = self.v[i:i + self._BLOCK, :2]
            try:
                self.blocks.append(xy[ConvexHull(xy).vertices])
            except (QhullError, ValueError):
                self.blocks.append(xy)
        e = np.asarray(mesh.edges_unique)
        self.a, self.b = v[e[:, 0]], v[e[:, 1]]

    def _crossing(self, h):
        a, b = self.a, self.b
        cross = (a[:, 2] - h) * (b[:, 2] - h) < 0
        a, b = a[cross], b[cross]
        t = (h - a[:, 2]) / (b[:, 2] - a[:, 2])
        return a[:, :2] + t[:, None] * (b[:, :2] - a[:, :2])

    def footprint(self, lo, hi):
        z = self.v[:, 2]
        i, j = int(np.searchsorted(z, lo, "left")), int(np.searchsorted(z, hi, "right"))
        B = self._BLOCK
        first, last = -(-i // B), j // B  # the blocks wholly inside
        if first < last:
            parts = [self.v[i:first * B, :2], self.v[last * B:j, :2]] + self.blocks[first:last]
        else:
            parts = [self.v[i:j, :2]]
        parts += [self._crossing(lo), self._crossing(hi)]
        return _footprint(np.concatenate(parts))


def _grid_plan(mesh, n, rules):
    """How many horizontal slabs a model asked for in n parts is cut into, each then cut across into its share
    of the pieces: the fewest pieces in all that each fit (n when n can), then the most compact pieces, then more
    slabs. None when no count up to the limit fits. Judged on even slabs; the slabs cut are judged again."""
    H = float(mesh.extents[2])
    room = float(rules["z"]) - _SLAB_SPARE
    lowest = max(1, math.ceil(H / max(room, 1e-6)))
    if lowest > _MAX_PIECES:
        return None
    outlines = _SlabOutlines(mesh)
    best = None
    for slabs in range(lowest, _MAX_PIECES + 1):
        if best is not None and slabs > best[0][0]:
            break  # a slab is a piece at least
        bounds = [H * k / slabs for k in range(slabs + 1)]
        feet = [outlines.footprint(a, b) for a, b in zip(bounds, bounds[1:])]
        plans = _slab_counts(feet, [H / slabs] * slabs, n, rules)
        if plans is None:
            continue
        key = (sum(c for c, _ in plans), max(way[0] for _, way in plans), -slabs)
        if best is None or key < best[0]:
            best = (key, slabs)
    return best[1] if best else None


def _cells(slab, count, way, foot, rules, pins, pin_cuts):
    """A slab cut in its count of pieces as its layout says, along its own footprint's axes."""
    if count <= 1:
        return [slab]
    long_side, short_side, angle = foot
    along = np.array([math.cos(angle), math.sin(angle), 0.0])
    counts = way[1]
    if len(counts) == 1:
        return _slices(slab, along, count, _longest_beside(short_side, rules), rules, pins, pin_cuts)
    across = np.array([-math.sin(angle), math.cos(angle), 0.0])
    strips = _slices(slab, along, len(counts), _longest_beside(short_side / min(counts), rules), rules, pins,
                     pin_cuts)
    out = []
    for strip, c in zip(strips, counts):
        width = float(np.ptp(np.asarray(_to_mesh(_plain(strip)).vertices) @ along))
        out += _slices(strip, across, c, _longest_beside(width, rules), rules, pins, pin_cuts)
    return out


def _grid_pieces(slabs, n, rules, pins, pin_cuts):
    """The slabs cut, each in its share of n pieces (or of the fewest above n that fit), judged on each slab as
    cut; and the count aimed at (None: no count fits them)."""
    meshes = [_to_mesh(_plain(s)) for s in slabs]
    feet = [_footprint(m.vertices) if len(m.faces) else (0.0, 0.0, 0.0) for m in meshes]
    heights = [float(m.extents[2]) if len(m.faces) else 0.0 for m in meshes]
    plans = _slab_counts(feet, heights, n, rules)
    if plans is None:  # a slab past the plan's even ones: cut again while still too large, on no plan
        return list(slabs), None
    out = []
    for slab, (count, way), foot in zip(slabs, plans, feet):
        out += _cells(slab, count, way, foot, rules, pins, pin_cuts)
    return out, sum(c for c, _ in plans)


def _cut_plan(solid, mesh, mode, parts, heights, rules):
    """The horizontal cut heights of a model standing on z = 0."""
    H = float(mesh.extents[2])
    if mode == "none":
        return []
    if mode == "heights":
        return sorted({float(h) for h in heights if 0.5 < h < H - 0.5})
    if mode == "base":
        step = max(H / 400.0, 0.1)
        samples = []
        k = 1
        while k * step < 0.35 * H:
            samples.append((k * step, _section(solid, _UP, k * step)))
            k += 1
        if not samples or not any(a > 0 for _, a in samples):
            return []
        head = sorted(a for _, a in samples[:max(3, len(samples) // 6)])
        ref = head[len(head) // 2]
        # a base is a wide stretch the model narrows above: the thin first sections of a rounded bottom are none
        begun = False
        for h, a in samples:
            begun = begun or a >= ref
            if begun and a < 0.55 * ref:
                return [round(h + step, 2)]
        return []
    Z = float(rules["z"])
    given = int(parts or 0) > 1
    room = Z - _SLAB_SPARE  # a slab cut at the very height would be over it once the cut is made in float
    # a printer record whose height leaves almost no room would ask for millions of cuts
    n = min(int(parts) if given else max(2, math.ceil(H / max(Z, 1e-6))), _MAX_PIECES)
    band = _BandSupport(mesh, rules)
    cuts, prev = [], 0.0
    for k in range(1, n):
        left = n - k + 1
        target = prev + (H - prev) / left
        window = (H - prev) / left * (0.5 if n == 2 and not given else 0.3)
        lo = max(prev + 1.0, target - window, H - room * (n - k))
        hi = min(target + window, prev + room, H - 1.0)
        if hi <= lo:
            cut = min(max(target, lo), hi)
        else:
            best = None
            for h in np.linspace(lo, hi, _FIT_TRIES):
                cost = _section(solid, _UP, h) + band.either_way(prev, h)
                if k == n - 1:
                    cost += band.standing(h, H)
                if best is None or cost < best[0]:
                    best = (cost, float(h))
            cut = best[1]
        cuts.append(round(cut, 2))
        prev = cut
    # a model under two millimetres has no height a millimetre from both faces: its clamped cut would lie outside it
    return sorted({c for c in cuts if 0.0 < c < H})


def _outline_polygons(cross):
    """The section as shapely polygons, one per connected region, holes kept; repaired."""
    from shapely.geometry import Polygon
    from shapely.ops import unary_union

    out = []
    for region in cross.decompose():
        rings = [np.asarray(r) for r in region.to_polygons() if len(r) >= 3]
        if not rings:
            continue
        rings.sort(key=lambda r: -abs(Polygon(r).area))
        poly = Polygon(rings[0], [r for r in rings[1:]]).buffer(0)
        if not poly.is_empty:
            out.append(poly)
    merged = unary_union(out) if out else None
    if merged is None or merged.is_empty:
        return []
    return list(merged.geoms) if merged.geom_type == "MultiPolygon" else [merged]


def _pin_points(cross, rules):
    """Where pins go in a cut face (a manifold3d cross-section): [(x, y), …]."""
    from shapely.geometry import Point

    polys = _outline_polygons(cross)
    if not polys:
        return []
    largest = max(polys, key=lambda p: p.area)
    inner = largest.buffer(-2.5 * rules["pin_r"])
    if inner.is_empty:
        return []
    if inner.geom_type == "MultiPolygon":
        inner = max(inner.geoms, key=lambda p: p.area)
    if inner.geom_type != "Polygon" or inner.area <= 0:
        return []
    p = inner.representative_point()
    pins = [(p.x, p.y)]
    if inner.area > (12.0 * rules["pin_r"]) ** 2:
        rect = inner.minimum_rotated_rectangle
        c = np.asarray(rect.exterior.coords)[:4]
        e1, e2 = c[1] - c[0], c[2] - c[1]
        axis = e1 if np.hypot(*e1) >= np.hypot(*e2) else e2
        centre = c.mean(axis=0)
        two = [centre + axis / 4.0, centre - axis / 4.0]
        if all(inner.contains(Point(q[0], q[1])) for q in two):
            pins = [(float(q[0]), float(q[1])) for q in two]
    return pins


_PIN_WALL = 1.0  # material left past the end of a pin hole
_PIN_MIN_DEPTH = 1.5
_PIN_ROOM_TRIES = 9  # points across the cut face looked at when the planned ones have no room


def _pin_depths(above, below, offset, x, y, reach=None):
    """How deep a pin hole at (x, y) of the cut face may go into each half: the material along the pin's axis
    there, less a wall, at most 4 mm. reach: where the piece above ends (the next cut), past the offset."""
    up = _vertical_hits(above, x, y)[0]
    up = up[up > offset + 1e-4]
    down = _vertical_hits(below, x, y)[0]
    down = down[down < offset - 1e-4]
    room_up = float(up.min()) - offset if len(up) else 0.0
    if reach is not None:
        room_up = min(room_up, reach)
    room_down = offset - float(down.max()) if len(down) else 0.0
    return min(_PIN_DEPTH, room_up - _PIN_WALL), min(_PIN_DEPTH, room_down - _PIN_WALL)


_HOLE_OUTSIDE_MM3 = 0.01  # what of a hole's walled volume may lie outside its piece: rounding, no more
_PIN_STEP = 0.25  # a hole too deep for the material round it is made this much shallower at a time


def _hole_inside(solid, x, y, start, end, rules):
    """Whether a pin hole at (x, y) from the cut face at height start to height end (either way), with the wall
    all round it, lies wholly inside the solid."""
    import manifold3d

    r = rules["pin_r"] + _PIN_WALL
    walled = manifold3d.Manifold.cylinder(abs(end - start), r, r, _PIN_SEGMENTS).translate((x, y, min(start, end)))
    return (walled - solid).volume() <= _HOLE_OUTSIDE_MM3


def _room_all_round(above, below, offset, point, rules):
    """A pin point (x, y, up, down) with each depth cut back until the hole and its wall lie inside that
    piece all round, not only along the axis (a piece that narrows past the cut face, a cone near its tip)."""
    x, y, up, down = point
    while up >= _PIN_MIN_DEPTH and not _hole_inside(above, x, y, offset, offset + up + _PIN_WALL, rules):
        up -= _PIN_STEP
    while up >= _PIN_MIN_DEPTH and down >= _PIN_MIN_DEPTH and \
            not _hole_inside(below, x, y, offset, offset - down - _PIN_WALL, rules):
        down -= _PIN_STEP
    return x, y, up, down


def _pins_with_room(cross, above, below, offset, rules, reach=None):
    """The pin points of a cut face with their hole depths [(x, y, up, down)]: a planned point without room
    for a hole of 1.5 mm into both halves, its wall all round inside them, goes; when none has room, the point
    of the face with most room."""
    tri_up = np.asarray(_to_mesh(above).triangles, dtype=np.float64)
    tri_down = np.asarray(_to_mesh(below).triangles, dtype=np.float64)
    planned = [(x, y) + _pin_depths(tri_up, tri_down, offset, x, y, reach) for x, y in _pin_points(cross, rules)]
    kept = [_room_all_round(above, below, offset, p, rules) for p in planned if min(p[2:]) >= _PIN_MIN_DEPTH]
    kept = [p for p in kept if min(p[2:]) >= _PIN_MIN_DEPTH]
    if kept or not planned:
        return kept
    from shapely.geometry import Point

    polys = _outline_polygons(cross)
    inner = max(polys, key=lambda q: q.area).buffer(-2.5 * rules["pin_r"]) if polys else None
    if inner is None or inner.is_empty:
        return []
    x0, y0, x1, y1 = inner.bounds
    spots = []
    for x in np.linspace(x0, x1, _PIN_ROOM_TRIES):
        for y in np.linspace(y0, y1, _PIN_ROOM_TRIES):
            if inner.contains(Point(x, y)):
                d = _pin_depths(tri_up, tri_down, offset, float(x), float(y), reach)
                if min(d) >= _PIN_MIN_DEPTH:
                    spots.append((float(x), float(y)) + d)
    # the most room along the axis first; the first of those with room all round too
    for spot in sorted(spots, key=lambda p: -min(p[2:]))[:_PIN_ROOM_TRIES]:
        spot = _room_all_round(above, below, offset, spot, rules)
        if min(spot[2:]) >= _PIN_MIN_DEPTH:
            return [spot]
    return []


_PIN_STOCK = ((1.75, "1.75 mm filament"), (2.0, "2 mm rod"))


def _pin_record(pin_cuts, rules):
    """What to glue in the holes made: per cut the pin length (the shortest pair of holes less 0.5 mm, in
    half millimetres), and the stock that fits the hole as this printer makes it (a filament printer's hole
    comes out 0.1-0.3 mm narrower than drawn, a resin one as drawn). None without holes."""
    if not pin_cuts:
        return None
    lengths = [max(0.5, math.floor((min(u + d for u, d in cut) - 0.5) * 2.0) / 2.0) for cut in pin_cuts]
    flats = 2.0 * rules["pin_r"] * math.cos(math.pi / _PIN_SEGMENTS)
    printed = flats if rules["resin"] else flats - 0.3
    fits = [name for d, name in _PIN_STOCK if d <= printed + 1e-9]
    return {"length_mm": min(lengths), "per_cut_mm": lengths, "hole_mm": round(flats, 2),
            "stock": fits[-1] if fits else "a %.1f mm rod" % (math.floor(printed * 10.0) / 10.0)}


def _halves(solid, offset):
    """(above, below) of a solid cut at z = offset. A face of the model lying in the plane and facing up (a
    plinth's top) is given to the half above as well, as a sheet of no thickness as wide as that face: the half
    above is the part over a plane a hair higher (what lies between is far below the file's float precision)."""
    above = solid.split_by_plane(_UP, offset + _CUT_HAIR)[0]
    return above, solid.split_by_plane(_UP, offset)[1]


def _cut(solid, normal, offset, rules, pins=True, plain=None, reach=None):
    """One planar cut along normal · p = offset: (above, below, holes); above lies on the normal's side, holes
    the pin holes' depths [(into above, into below)], those into above ending within reach of the offset when
    given. With plain (the same solid without its pin holes) it also gives that solid's two halves, cut alike."""
    import manifold3d

    turned, R = _turned_up(solid, normal)
    above, below = _halves(turned, float(offset))
    back = _affine(R.T)
    if plain is not None:
        plain_above, plain_below = (h.transform(back) for h in _halves(plain.transform(_affine(R)), float(offset)))
    holes = []
    if pins and not above.is_empty() and not below.is_empty():
        points = _pins_with_room(turned.slice(float(offset)), above, below, float(offset), rules, reach)
        if points:
            pegs = [manifold3d.Manifold.cylinder(up + down, rules["pin_r"], rules["pin_r"], _PIN_SEGMENTS)
                    .translate((x, y, offset - down)) for x, y, up, down in points]
            peg = _union(pegs)
            above, below = above - peg, below - peg
            holes = [(round(up, 2), round(down, 2)) for _, _, up, down in points]
    if plain is not None:
        return above.transform(back), below.transform(back), holes, plain_above, plain_below
    return above.transform(back), below.transform(back), holes


def _has_face(mesh, normal):
    """Whether a mesh has a flat face of some size looking along normal."""
    n = np.asarray(normal, dtype=np.float64)
    facing = np.asarray(mesh.face_normals) @ (n / max(np.linalg.norm(n), 1e-12)) > 0.999
    return float(np.asarray(mesh.area_faces)[facing].sum()) > 1.0


def _split_to_fit(piece, mesh, rules, pins=True, share=None, normal=None, most=0.0):
    """One more cut of a piece that fits in no pose: ([other half, normal-side half], holes, horizontal).
    share: cut across the long side (or along normal), about that share of the length off one end (one piece
    of several); most: no piece of them may be longer than that along the cut's normal, so each still fits."""
    if share is None and normal is None and float(mesh.extents[2]) > rules["z"]:
        normal = np.array(_UP)
    elif normal is None:
        _, _, angle = _footprint(mesh.vertices)
        normal = np.array([math.cos(angle), math.sin(angle), 0.0])
    normal = np.asarray(normal, dtype=np.float64)
    horizontal = bool(abs(normal[2]) > 1.0 - 1e-9)
    along = np.asarray(mesh.vertices) @ normal
    lo, span = float(along.min()), float(np.ptp(along))
    turned, _ = _turned_up(piece["solid"], normal)
    share = 0.5 if share is None else share
    spots = np.linspace(0.7 * share, 1.3 * share, _SPLIT_TRIES)
    if most > 0:
        left = max(1, round(1.0 / share) - 1)  # the pieces the rest is cut into
        room = [t for t in spots if t * span <= most and (1.0 - t) * span <= most * left]
        spots = room or spots
    tries = [(_section(turned, _UP, lo + t * span), abs(t - share), lo + t * span) for t in spots]
    # the smallest section, and of sections about as small the one nearest the share asked for
    least = min(a for a, _, _ in tries)
    best = min((d, off) for a, d, off in tries if a <= 1.01 * least + 1e-9)
    above, below, holes, plain_above, plain_below = _cut(piece["solid"], normal, best[1], rules, pins,
                                                         _plain(piece))
    old = [np.asarray(n, dtype=np.float64) for n in piece.get("out") or []]
    halves = []
    for solid, bare, own, base in ((below, plain_below, normal, piece.get("base", False)),
                                   (above, plain_above, -normal, piece.get("base", False) and not horizontal)):
        m = _to_mesh(bare)
        outs = [n for n in old if len(m.faces) and _has_face(m, n)] + [own]
        halves.append({"solid": solid, "plain": bare, "out": outs, "base": bool(base)})
    return halves, holes, horizontal


def _slices(piece, normal, count, most, rules, pins, pin_cuts):
    """A piece cut in count pieces along normal (None: across its long side), each its share of what is left
    and none longer than most there; the cuts' pin holes are added to pin_cuts."""
    out = []
    for k in range(count - 1):
        halves, made, _ = _split_to_fit(piece, _to_mesh(_plain(piece)), rules, pins, 1.0 / (count - k), normal,
                                        most)
        pin_cuts += [made] if made else []
        out.append(halves[0])
        piece = halves[1]
    return out + [piece]


def _plain(piece):
    """The piece without its pin holes: what it is judged on (a pin hole's walls are no overhang to
    support, a hole seen as one would stand a piece on end)."""
    return piece.get("plain") if piece.get("plain") is not None else piece["solid"]


def _plates(sizes, rules):
    """Shelf packing of (width, depth) sizes on the usable bed: per plate a list of (piece, x, y, turned)."""
    bx, by = rules["bed"]
    gap = rules["gap"]
    order = sorted(range(len(sizes)), key=lambda i: (-max(sizes[i]), i))
    plates = []  # each: {"shelves": [[y, height, used]], "items": [...]}

    def place(plate, i):
        w0, d0 = sizes[i]
        for turned, (w, d) in ((False, (w0, d0)), (True, (d0, w0))):
            if w > bx or d > by:
                continue
            for shelf in plate["shelves"]:
                if shelf[1] >= d and shelf[2] + w <= bx:
                    plate["items"].append((i, shelf[2], shelf[0], turned))
                    shelf[2] += w + gap
                    return True
            y = sum(s[1] + gap for s in plate["shelves"])
            if y + d <= by:
                plate["shelves"].append([y, d, w + gap])
                plate["items"].append((i, 0.0, y, turned))
                return True
        return False

    for i in order:
        if not any(place(p, i) for p in plates):
            plate = {"shelves": [], "items": []}
            if not place(plate, i):
                plate["items"].append((i, 0.0, 0.0, False))
                plate["shelves"].append([0.0, by + 1.0, bx + 1.0])  # nothing else goes beside it
            plates.append(plate)
    return [p["items"] for p in plates if p["items"]]


def _rot_z(angle):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


def _plate_move(mesh, x, y, turned, rules):
    """The 4 x 4 move that puts a laid piece at its layout place: turned when the layout turned it, its
    corner at (x, y) from the usable bed's corner, in a frame centred on the bed, bottom at z = 0."""
    turn = _affine4(_rot_z(math.pi / 2)) if turned else np.eye(4)
    corners = _box_corners(mesh.bounds) @ turn[:3, :3].T
    lo = corners.min(axis=0)
    move = np.eye(4)
    move[:3, 3] = (x - rules["bed"][0] / 2.0 - lo[0], y - rules["bed"][1] / 2.0 - lo[1], -lo[2])
    return move @ turn


def _box_corners(bounds):
    lo, hi = np.asarray(bounds)
    return np.array([[a, b, c] for a in (lo[0], hi[0]) for b in (lo[1], hi[1]) for c in (lo[2], hi[2])])


def _on_plate(mesh, x, y, turned, rules, frame=None):
    """A copy of mesh moved as the piece `frame` (mesh itself when None) moves onto the plate."""
    m = mesh.copy()
    m.apply_transform(_plate_move(frame if frame is not None else mesh, x, y, turned, rules))
    return m


def _piece_supports(ov, points, made, skipped, built, near_bed=None):
    out = {"needed": bool(len(points)), "points": int(len(points)), "islands": int(len(ov["islands"])),
           "overhang_cm2": round(ov["area"] / 100.0, 1), "in_file": bool(built and made),
           # counted whenever columns were tried: a piece whose every point had no room is left to the slicer whole
           "columns": int(made),
           # with the points past the limit of one piece: no column holds them either
           "left_to_slicer": int(skipped) + int(ov.get("beyond_limit", 0)) if built else 0}
    if near_bed is not None:
        out["near_bed"] = near_bed
    return out


def _near_bed_totals(records):
    """The pieces' overhangs just over the bed as one record (None when no piece has any)."""
    records = [r for r in records if r]
    if not records:
        return None
    n, area, gap = sum(r["spots"] for r in records), sum(r["overhang_cm2"] for r in records), \
        min(r["gap_mm"] for r in records)
    note = ("%d overhang spot%s of the parts (%s cm²) hang%s only %s mm above the bed: too low for any support, "
            "left to the slicer (parts[].supports.near_bed says where and what to do)." % (
                n, "" if n == 1 else "s", _num(round(area, 1)), "s" if n == 1 else "", _num(gap)))
    return {"spots": n, "overhang_cm2": round(area, 1), "gap_mm": gap, "note": note}


def _lay_piece(piece, mesh, pose, rules, build_supports, bare=None, on_bed=False):
    """A final piece turned by its pose, its long side along the bed's, centred, on z = 0, with its supports.
    bare: the piece's mesh without its pin holes, where the overhangs are looked for. on_bed: no column whose foot
    would stand past the usable bed round the centred piece (those spots are the slicer's)."""
    import trimesh

    R = _rot_z(-pose["angle"]) @ pose["R"]
    if rules["bed"][1] > rules["bed"][0]:
        R = _rot_z(math.pi / 2) @ R
    laid = trimesh.Trimesh(vertices=np.asarray(mesh.vertices) @ R.T, faces=np.asarray(mesh.faces), process=False)
    lo, hi = laid.bounds
    shift = np.array([-(lo[0] + hi[0]) / 2.0, -(lo[1] + hi[1]) / 2.0, -lo[2]])
    laid.apply_translation(shift)
    looked = laid
    if bare is not None and bare is not mesh:
        looked = trimesh.Trimesh(vertices=np.asarray(bare.vertices) @ R.T + shift, faces=np.asarray(bare.faces),
                                 process=False)
    ov = _overhangs(looked, rules)
    points = _support_points(looked, ov, rules)
    column, made, skipped = (None, 0, 0)
    if build_supports and len(points):
        held = points
        if on_bed:
            room = np.asarray(rules["bed"], dtype=np.float64) / 2.0 - rules["foot_r"]
            held = points[np.all(np.abs(points[:, :2]) <= room, axis=1)]
        column, made, skipped = _support_columns(laid, held, rules) if len(held) else (None, 0, 0)
        skipped += len(points) - len(held)
    if column is not None:
        whole = _to_mesh(_union([_to_solid(laid), column]))
    else:
        whole = laid.copy()
    whole = _merged_per_body(whole)
    support_mesh = _to_mesh(column) if column is not None else None
    return {"laid": laid, "whole": whole, "support": support_mesh, "R": R, "shift": shift,
            "supports": _piece_supports(ov, points, made, skipped, build_supports, _near_bed(looked, ov, rules))}


def _laid_fits(whole, rules):
    e = whole.extents
    return _fits(float(max(e[0], e[1])), float(min(e[0], e[1])), float(e[2]), rules)


def _laid_to_fit(piece, mesh, bare, rules, build, last):
    """A piece laid in the best of its poses in which it fits the printer with its columns: ((pose, lay, fits),
    None); else (None, the direction to cut it across: None for the usual one, or across the side its columns
    widen past the bed). last: it is cut no more (the piece limit), and is laid in its best pose as it is."""
    poses = _poses(piece, rules, bare)
    widened = None
    for pose in poses:
        if not pose["fits"]:
            break
        lay = _lay_piece(piece, mesh, pose, rules, build, bare)
        # a column's foot stands out round its contact: near an edge it widens the piece
        if lay["support"] is None or _laid_fits(lay["whole"], rules):
            return (pose, lay, True), None
        widened = widened or (pose, lay)
    if last:
        if widened is not None:
            # it fits, but not with every column: cut no more, and leave the columns that would stand off the bed
            held = _lay_piece(piece, mesh, widened[0], rules, build, bare, on_bed=True)
            if _laid_fits(held["whole"], rules):
                return (widened[0], held, True), None
        else:
            widened = (poses[0], _lay_piece(piece, mesh, poses[0], rules, build, bare))
        return widened + (False,), None
    if widened is None:
        return None, None
    e = widened[1]["whole"].extents
    k = 0 if e[0] >= e[1] else 1
    k = k if e[k] > max(rules["bed"]) else 1 - k
    return None, widened[1]["R"].T @ np.eye(3)[k]


def _split_for_print(stl, mode, parts, heights, printer, pins=True, supports="auto"):
    """The pieces, cuts, plates, preview and supports of a model cut for a printer."""
    import trimesh

    rules = _print_rules(printer)
    mesh = _load_mesh(stl, "stl")
    mesh.apply_translation((0.0, 0.0, -float(mesh.bounds[0][2])))
    try:
        solid = _to_solid(mesh)
    except ValueError:
        raise _not_closed() from None
    if solid.is_empty():
        raise _not_closed()
    mode = mode if mode in ("fit", "base", "heights", "none") else "fit"
    n = min(int(parts or 0), _MAX_PIECES)
    # n parts asked for, or as few as fit a model the printer cannot take whole: slabs as the printer's height
    # needs, each cut across into its share of the pieces
    whole = _fits(*_footprint(mesh.vertices)[:2], float(mesh.extents[2]), rules)
    share = n if n > 1 else 0 if whole else 2
    grid = _grid_plan(mesh, share, rules) if mode == "fit" and share > 1 else None
    if grid is not None:
        cuts = _cut_plan(solid, mesh, mode, grid, heights, rules) if grid > 1 else []
    elif mode == "fit" and _across(mesh, parts, rules):
        cuts = []
    else:
        cuts = _cut_plan(solid, mesh, mode, parts, heights, rules)
    if mode in ("base", "heights") and not cuts:
        raise ValueError("found no place to cut: no base stands out; give cut heights in mm")

    pieces, pin_cuts = [], []  # the pin holes' depths of each cut that has some
    rest = {"solid": solid, "plain": solid, "out": [], "base": True}
    for i, h in enumerate(cuts):
        # a hole into the piece above ends inside it: the next cut is where that piece ends
        reach = cuts[i + 1] - h if i + 1 < len(cuts) else None
        above, below, holes, plain_above, plain_below = _cut(rest["solid"], _UP, h, rules, pins, rest["plain"],
                                                             reach)
        pin_cuts += [holes] if holes else []
        pieces.append({"solid": below, "plain": plain_below, "out": list(rest["out"]) + [np.array(_UP)],
                       "base": rest["base"]})
        rest = {"solid": above, "plain": plain_above, "out": [np.array(_DOWN)], "base": False}
    pieces.append(rest)

    queue, final, side_cuts, planned = list(pieces), [], 0, None
    if grid is not None:
        queue, planned = _grid_pieces(pieces, share, rules, pins, pin_cuts)
        side_cuts = len(queue) - len(pieces)
    elif mode == "fit" and n > 1 and not cuts:
        # no count up to the limit fits: the parts asked for across the long side, each cut again while too large
        _, short_side, _ = _footprint(mesh.vertices)
        queue = _slices(rest, None, n, _longest_beside(short_side, rules), rules, pins, pin_cuts)
        side_cuts = len(queue) - 1
    build = supports == "add" or (supports == "auto" and rules["resin"])
    while queue:
        piece = queue.pop(0)
        if piece["solid"].is_empty():
            continue
        m = _to_mesh(piece["solid"])
        bare = _to_mesh(_plain(piece)) if piece.get("plain") is not None and piece["plain"] is not piece["solid"] \
            else m
        # no cut was asked for: a piece too large is laid out whole, and the answer says so
        last = mode == "none" or len(final) + len(queue) >= _OTHER_PIECES
        laid, normal = _laid_to_fit(piece, m, bare, rules, build, last)
        if laid is not None:
            final.append((piece, m) + laid)
            continue
        halves, holes, horizontal = _split_to_fit(piece, bare, rules, pins, normal=normal)
        pin_cuts += [holes] if holes else []
        side_cuts += 0 if horizontal else 1
        queue[:0] = halves
    final.sort(key=lambda f: (round(float(f[1].bounds[0][2])), float(f[1].bounds[0][0])))

    out_pieces = []
    for piece, m, pose, lay, fits in final:
        lo, hi = m.bounds
        data = _stl_of(lay["whole"])
        held = _file_figures(data)
        out_pieces.append({
            "stl": data,
            "size_mm": held["size_mm"],
            "z_from": round(float(lo[2]), 1), "z_to": round(float(hi[2]), 1),
            "pose": _POSE_NAMES.get(pose["kind"], pose["kind"]),
            "fits": fits,  # false only for a piece laid out as it is once the piece limit is met
            "supports": lay["supports"],
            "watertight": held["watertight"],
            "_laid": lay["laid"], "_support": lay["support"], "_model": m, "_whole": lay["whole"],
        })

    sizes = [(float(p["_whole"].extents[0]), float(p["_whole"].extents[1])) for p in out_pieces]
    layout = _plates(sizes, rules)
    plates = []
    for items in layout:
        meshes = [_on_plate(out_pieces[i]["_whole"], x, y, t, rules) for i, x, y, t in items]
        plate = trimesh.util.concatenate(meshes) if len(meshes) > 1 else meshes[0]
        plates.append({"parts": [i + 1 for i, _, _, _ in items], "stl": _stl_of(plate),
                       "_items": items})
    preview, faces = _split_preview(out_pieces, plates, rules, float(mesh.extents[2]))
    totals = {"in_file": any(p["supports"]["in_file"] for p in out_pieces),
              "columns": sum(p["supports"]["columns"] for p in out_pieces),
              "islands": sum(p["supports"]["islands"] for p in out_pieces),
              "overhang_cm2": round(sum(p["supports"]["overhang_cm2"] for p in out_pieces), 1),
              "left_to_slicer": sum(p["supports"]["left_to_slicer"] for p in out_pieces)}
    low = _near_bed_totals([p["supports"].get("near_bed") for p in out_pieces])
    if low is not None:
        totals["near_bed"] = low
    return {"pieces": out_pieces, "size_mm": _size_record(mesh), "cuts_mm": cuts, "side_cuts": side_cuts, "pin_holes": sum(map(len, pin_cuts)),
            "pins": _pin_record(pin_cuts, rules), "plates": plates,
            "preview_glb": preview, "faces": faces, "rules": rules, "supports": totals, "built": build,
            "planned": planned}


def _split_delivered(*args):
    """_split_for_print as the chat's road takes it back from the worker: what it delivers, without the meshes
    the pieces were worked on and shown from (a figure's are several times its files, passed back for nothing)."""
    split = _split_for_print(*args)
    for record in split["pieces"] + split["plates"]:
        for key in [k for k in record if k.startswith("_")]:
            del record[key]
    return split


def _coloured(mesh, colour, budget):
    import trimesh

    m = _decimated(mesh, budget) if len(mesh.faces) > budget else mesh.copy()
    m.visual = trimesh.visual.TextureVisuals(material=trimesh.visual.material.PBRMaterial(
        baseColorFactor=list(colour) + [255], metallicFactor=0.0, roughnessFactor=0.6))
    return m


def _split_preview(pieces, plates, rules, height):
    """The preview scene: the pieces pulled apart on the left, the first plate on the right. (GLB, triangles)"""
    import trimesh

    n = len(pieces)
    budget = max(8000, 60000 // max(n, 1))
    centres = np.array([p["_model"].bounds.mean(axis=0) for p in pieces]) if n else np.zeros((0, 3))
    common = centres.mean(axis=0) if n else np.zeros(3)
    meshes = []
    for k, p in enumerate(pieces):
        m = _coloured(p["_model"], _PIECE_COLOURS[k % len(_PIECE_COLOURS)], budget)
        move = 0.35 * (centres[k] - common)
        if n > 1:
            move = move + np.array([0.0, 0.0, 0.02 * height * k])
        m.apply_translation(move)
        meshes.append(m)
    built = n == 1 and pieces[0]["_support"] is not None
    if plates and (n > 1 or built):
        right = max(float(m.bounds[1][0]) for m in meshes)
        items = plates[0]["_items"]
        placed = []
        for i, x, y, t in items:
            frame = pieces[i]["_whole"]
            support = pieces[i]["_support"]
            placed.append((i, _on_plate(pieces[i]["_laid"], x, y, t, rules, frame),
                           _on_plate(support, x, y, t, rules, frame) if support is not None else None,
                           _on_plate(frame, x, y, t, rules)))
        lo = np.min([w.bounds[0] for _, _, _, w in placed], axis=0)
        hi = np.max([w.bounds[1] for _, _, _, w in placed], axis=0)
        w, d = float(hi[0] - lo[0]) + 12.0, float(hi[1] - lo[1]) + 12.0
        # the plate's centre 15 mm plus half its width right of the assembly
        dx = right + 15.0 + w / 2.0 - (lo[0] - 6.0 + w / 2.0)
        slab = trimesh.creation.box((w, d, 0.6))
        slab.apply_translation((lo[0] - 6.0 + w / 2.0 + dx, lo[1] - 6.0 + d / 2.0, -0.3))
        meshes.append(_coloured(slab, _PLATE_COLOUR, budget))
        for i, m, sup, _ in placed:
            m = _coloured(m, _PIECE_COLOURS[i % len(_PIECE_COLOURS)], budget)
            m.apply_translation((dx, 0.0, 0.0))
            meshes.append(m)
            if sup is not None:
                sup = _coloured(sup, _SUPPORT_COLOUR, budget)
                sup.apply_translation((dx, 0.0, 0.0))
                meshes.append(sup)
    scene = trimesh.Scene()
    yup = trimesh.transformations.rotation_matrix(-np.pi / 2, [1, 0, 0])
    faces = 0
    for k, m in enumerate(meshes):
        m.apply_transform(yup)
        scene.add_geometry(m, node_name="m%d" % k, geom_name="m%d" % k)
        faces += len(m.faces)
    return scene.export(file_type="glb"), int(faces)


def _split_heights(text):
    """Cut heights from text: ";" counts as ",", parts that are no finite number are skipped."""
    out = []
    for part in str(text or "").replace(";", ",").split(","):
        x = _number(part.strip()) if part.strip() else None
        if x is not None:
            out.append(x)
    return out


def _count_note(asked, made, size, rules, name, all_fit=True, planned=None):
    """What the answer says first when the count of parts made is not the count asked. planned: the count the
    cuts were planned for, when a plan was made."""
    model = "×".join(_num(size[k]) for k in ("width", "depth", "height"))
    bed = "×".join(_num(round(x, 1)) for x in rules["bed"])
    room = "the usable bed of %s (%s mm, %s mm high)" % (name, bed, _num(round(rules["z"], 1)))
    if made > asked and planned is not None and planned <= asked:
        why = ("the model (%s mm) was cut in %d parts, but some of them, once cut and with their support columns, "
               "did not fit %s and were cut again, %d in all" % (model, planned, room, made))
    elif made > asked:
        # the plan cuts straight through: a shape that other cuts could part in fewer (an L, say) is not said to
        # be impossible; nor is a count called the fewest that fit when some of its pieces do not
        how = "the fewest that fit that way" if all_fit else "and not all of those fit either"
        why = ("cut in slabs across its height and each slab straight across, %d parts of this model (%s mm) cannot "
               "each fit %s, so it was cut into %d, %s" % (asked, model, room, made, how))
    else:
        why = "the model (%s mm) could not be cut into more than %d parts (at most %d)" % (model, made, _MAX_PIECES)
    return "%d parts were asked for and %d were made: %s. Say this plainly first. " % (asked, made, why)


def _split_note(result, pieces, plates, built, pins, tried=None):
    bits = ["The part files and plate files are attached and a preview is shown (the pieces pulled apart on the "
            "left, the first plate on the right): do not write links. In short, say: how many parts (%d), where "
            "they were cut (cuts_mm, from the bottom; side_cuts are vertical cuts because a part was wider than "
            "the bed), how each part lies on the bed (parts[].on_bed) and how many plates (%d)." % (pieces, plates)]
    if pins:
        bits.append("Glue the parts with pieces of %s about %g mm long in the pin holes (pins.per_cut_mm gives "
                    "each cut's length)." % (pins["stock"], pins["length_mm"]))
    left = int(result.get("supports", {}).get("left_to_slicer") or 0)
    tried = built if tried is None else tried
    if built and left:
        bits.append("Supports are built into the files, snap them off after printing; %d support points got no column "
                    "(no room for one, a column there would run through the model or stand off the bed, or past the 800 a part may have): keep the slicer's supports on for those spots (supports.slicer_settings)." % left)
    elif built:
        bits.append("Supports are built into the files: snap them off after printing and switch the slicer's "
                    "supports off.")
    elif tried and left:
        bits.append("No support column could be built: none of the %d support points had room for one. Say that the "
                    "slicer makes the supports (supports.slicer_settings); another call would build none either." % left)
    else:
        bits.append("Say whether supports are needed (supports.islands, supports.overhang_cm2) with "
                    "supports.slicer_settings, and offer split_model with supports=\"add\" to build them in.")
    if result.get("supports", {}).get("near_bed"):
        bits.append("Say too that some overhangs hang just over the bed, too low for any support, and are left to "
                    "the slicer (supports.near_bed).")
    return " ".join(bits)


async def _road_split(c, mode, parts, heights_mm, pins, supports, printer_query):
    path = _state_stl(c.v, c.state)
    if path is None:
        raise ValueError("No STL in this chat yet: make the 3D model first.")
    heights = _split_heights(heights_mm)
    pins = _switch(pins, True, "pins")
    mode = str(mode or "fit").strip().lower()
    if mode == "heights" and not heights:
        raise ValueError('mode \'heights\' needs heights_mm, e.g. "12,40".')
    printer = _printer(c.v, printer_query)
    if not printer:
        return _printer_missing(c.v, printer_query)
    supports = str(supports or "").strip().lower()
    supports = supports if supports in ("auto", "add", "none") else "auto"
    asked = max(0, int(_number(parts, 0.0)))  # the count the answer names, also when past the limit
    n_parts = min(asked, _MAX_PIECES)
    name = printer.get("name") or printer.get("id") or ""
    await c.emit.status(_L("Готовлю для %s: разрезы, ориентация, поддержки…",
                           "Preparing for %s: cuts, orientation, supports…") % name)
    data = await asyncio.to_thread(lambda: open(path, "rb").read())
    split = await _worker(_split_delivered, data, mode, n_parts, heights, printer, pins, supports)

    # room for the longest suffix below ("_plate16"), so that pieces never share a name
    stem = _print_stem(os.path.splitext(os.path.basename(path))[0], reserve=len("_plate%d" % _MAX_PIECES))
    pieces, plates = split["pieces"], split["plates"]
    files, stored = [], []
    one = len(pieces) == 1
    for k, p in enumerate(pieces, 1):
        files.append((stem + ("_print.stl" if one else "_part%d.stl" % k), p["stl"]))
    if not one:
        for k, pl in enumerate(plates, 1):
            files.append((stem + "_plate%d.stl" % k, pl["stl"]))
    failed = []
    for fname, data in files:
        stored.append(await _store_file(c.request, c.user, c.metadata, data, fname, "model/stl"))
        _, error = await asyncio.to_thread(_print_copy, c.v, data, fname)
        if error:
            failed.append(error)
    # one failed copy is said as a single model's is; several, with their count
    unsaved = (failed[0] if len(failed) == 1 else
               "%d of %d copies, the first: %s" % (len(failed), len(files), failed[0]) if failed else None)
    await c.emit.files(stored)
    plate_count = 1 if one else len(plates)
    too_big = [k for k, p in enumerate(pieces, 1) if not p["fits"]]
    done = _L("Готово: %d частей на %d столах", "Done: %d parts on %d plates") % (len(pieces), plate_count)
    uncut = mode == "none" and bool(too_big)  # too large, and no cut asked for
    if uncut:
        done += _L(", не помещается в принтер: резать не просили", ", does not fit the printer: no cut was asked for")
    elif too_big:
        done += _L(", не удалось уместить в принтер: %d (части %s)", ", %d could not be fitted to the printer (parts %s)") % (
            len(too_big), ", ".join(map(str, too_big)))
    await c.emit.status(done + _unsaved_text(unsaved), True)
    built = split["supports"]["in_file"]
    totals = dict(split["supports"])
    # spots left without a column still need the slicer's supports
    totals["slicer_settings"] = ("" if built and not totals["left_to_slicer"] else
                                 _slicer_supports(split["rules"], True))
    result = {
        "status": "ok",
        "printer": name,
        "build_mm": printer.get("build"),
        "parts": [{"part": k, "file": files[k - 1][0], "size_mm": p["size_mm"], "from_mm": p["z_from"],
                   "to_mm": p["z_to"], "on_bed": p["pose"], "fits": p["fits"], "watertight": p["watertight"],
                   "supports": p["supports"]}
                  for k, p in enumerate(pieces, 1)],
        "cuts_mm": split["cuts_mm"],
        "side_cuts": split["side_cuts"],
        "pin_holes": split["pin_holes"],
        "pins": split["pins"],
        "plates": ([{"plate": 1, "parts": [1]}] if one else
                   [{"plate": k, "file": stem + "_plate%d.stl" % k, "parts": pl["parts"]}
                    for k, pl in enumerate(plates, 1)]),
        "supports": totals,
    }
    result["note"] = _split_note(result, len(pieces), plate_count, built, split["pins"], split["built"])
    if mode == "none" and (asked > 1 or heights):
        # the count or the heights were never tried: mode "none" cuts nothing, whatever else was asked
        if asked > 1:
            result["parts_asked"] = asked
        wanted = ("%d parts were asked for" % asked if asked > 1 else
                  "cuts at %s mm were asked for" % ", ".join(_num(h) for h in heights))
        how = ("mode \"fit\" with parts=%d" % asked if asked > 1 else
               "mode \"heights\" with heights_mm=\"%s\"" % ",".join(_num(h) for h in heights))
        result["note"] = ("%s, but mode \"none\" makes no cut: the model is in one piece. Say this plainly first and "
                          "offer split_model with %s. " % (wanted, how)) + result["note"]
    elif asked > 1 and len(pieces) != asked:
        result["parts_asked"] = asked
        result["note"] = (_count_note(asked, len(pieces), split["size_mm"], split["rules"], name, not too_big,
                                      split.get("planned")) + result["note"])
    build_text = "×".join(_num(x) for x in printer.get("build") or [])
    if uncut:
        result["not_fitting"] = too_big
        result["note"] = ("The model (%s mm) does not fit the printer %s (%s mm) whole, and mode \"none\" makes no cut: "
                          "say so plainly first, then offer split_model with mode \"fit\", which cuts it into parts "
                          "that fit, or resize_model to a smaller height, or another printer. " % (
                              "×".join(_num(split["size_mm"][k]) for k in ("width", "depth", "height")), name,
                              build_text) + result["note"])
    elif too_big:
        result["not_fitting"] = too_big
        result["note"] = ("Parts %s are still larger than the printer %s (%s mm) and cannot be printed on it as they "
                          "are: say so first, then offer resize_model to a smaller height or another printer. " % (
                              ", ".join(map(str, too_big)), name, build_text)
                          + result["note"])
    _unsaved(result, unsaved)
    largest = {k: max(p["size_mm"][k] for p in pieces) for k in ("width", "depth", "height")}
    figures = {"size_mm": largest, "faces": split["faces"], "watertight": all(p["watertight"] for p in pieces),
               "volume_ml": None}
    extra = _L("%d частей · %d стол(а) для %s · самая большая часть",
               "%d parts · %d plate(s) of %s · largest part") % (len(pieces), plate_count, name)
    page = _viewer_html(split["preview_glb"], figures, None, ask=False, extra=extra)
    return _html_response(page), result
