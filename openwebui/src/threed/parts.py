import math as _pmath

# Parts made to measure: a JSON tree of solids in millimetres, written by the chat model, built exactly with
# solid geometry. A bad description comes back as a PartError whose text tells the model what to fix.

PART_TRANSFORMS = ("scale", "rotate", "mirror", "move")
PART_MAX_NODES = 400
PART_MAX_MM = 2000
PART_MAX_COPIES = 200
# what the solids of one description may hold at once: the booleans, the mesh and its files take about a
# kilobyte a triangle, so a million stays near a gigabyte
PART_MAX_TRIANGLES = 1000000
PART_MAX_DEPTH = 40
# shells (pieces and the hollows closed inside them) of one part: splitting the solid into them grows much faster
# than their number, about 4 s at 2,000 and past the time limit at 15,000
PART_MAX_SHELLS = 2000
_PART_KINDS = ("box", "cylinder", "sphere", "slot", "extrude", "revolve", "section", "scan", "model", "union",
               "difference", "intersection", "hull", "array", "polar")
_PART_PLAIN = PART_TRANSFORMS + ("center", "name", "note")
_SECTION_FACETS = 48
_PART_NAME_RUN = re.compile(r"[^A-Za-z0-9_-]+")


class PartError(ValueError):
    """A bad part description; its text is meant for the chat model."""


def _segments(r):
    """Circle facets about 0.4 mm long, so holes and bosses print round."""
    return int(min(256, max(24, _pmath.ceil(2 * _pmath.pi * max(float(r), 0.0) / 0.4))))


def _part_text(value):
    if isinstance(value, str):
        return value
    try:
        return json.dumps(value, ensure_ascii=False)
    except (TypeError, ValueError):
        return str(value)


def _part_num(value, what, low=0.001, high=PART_MAX_MM):
    """A number within [low, high]; NaN, infinities and true/false are no numbers."""
    if isinstance(value, bool) or isinstance(value, (dict, list)) or value is None:
        raise PartError("%s: a number in mm is needed, got %s" % (what, _part_text(value)))
    try:
        x = float(value)
    except (TypeError, ValueError):
        raise PartError("%s: a number in mm is needed, got %s" % (what, _part_text(value))) from None
    if not _pmath.isfinite(x):
        raise PartError("%s: a number in mm is needed, got %s" % (what, _part_text(value)))
    if x < low or x > high:
        raise PartError("%s: %s is out of range %s..%s" % (what, _num(x), _num(low), _num(high)))
    return x


def _part_vec(value, what, n=3, low=-PART_MAX_MM, high=PART_MAX_MM):
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return [_part_num(value, what, low, high)] * n
    if not isinstance(value, list) or len(value) != n:
        raise PartError("%s: a list of %d numbers is needed, got %s" % (what, n, _part_text(value)))
    return [_part_num(x, what, low, high) for x in value]


def _part_count(value, what):
    n = _part_num(value, what, 1, PART_MAX_COPIES)
    if n != int(n):
        raise PartError("%s: a whole number of copies is needed, got %s" % (what, _part_text(value)))
    return int(n)


def _radius(arg, what, d_key, r_key, low=0.001, default=None):
    """A radius given as itself or as a diameter; the half of a diameter is what is checked."""
    if r_key in arg:
        return _part_num(arg[r_key], what, low)
    if d_key not in arg:
        if default is not None:
            return default
        return _part_num(None, what, low)
    d = arg[d_key]
    try:
        half = None if isinstance(d, (bool, dict, list)) or d is None else float(d) / 2.0
    except (TypeError, ValueError):
        half = None
    if half is None:
        raise PartError("%s: a number in mm is needed, got %s" % (what, _part_text(d)))
    return _part_num(half, what, low)


def _on_bed_centred(solid):
    """Centred on X and Y, standing on z = 0."""
    lo, hi = _bounds(solid)
    return solid.translate(((-(lo[0] + hi[0]) / 2.0), (-(lo[1] + hi[1]) / 2.0), -lo[2]))


def _bounds(solid):
    b = solid.bounding_box()
    return np.array(b[:3], dtype=float), np.array(b[3:], dtype=float)


def _ring(points, what):
    if not isinstance(points, list) or len(points) < 3:
        raise PartError("%s: at least 3 points [x, y] are needed" % what)
    return [_part_vec(p, what + " point", 2) for p in points]


def _box(arg):
    import manifold3d

    r = 0.0
    if isinstance(arg, dict):
        size = _part_vec(arg.get("size"), "box.size", 3, 0.001)
        if arg.get("round") is not None:
            r = _part_num(arg["round"], "box", 0, PART_MAX_MM)
    else:
        size = _part_vec(arg, "box", 3, 0.001)
    w, d, h = size
    r = min(r, min(size) / 2.0 - 0.001)
    if r <= 0:
        return manifold3d.Manifold.cube((w, d, h)).translate((-w / 2.0, -d / 2.0, 0.0))
    ball = manifold3d.Manifold.sphere(r, _segments(r))
    corners = [ball.translate((sx * (w / 2.0 - r), sy * (d / 2.0 - r), z))
               for sx in (-1, 1) for sy in (-1, 1) for z in (r, h - r)]
    return manifold3d.Manifold.batch_hull(corners)


def _cylinder(arg):
    import manifold3d

    if not isinstance(arg, dict):
        raise PartError('cylinder: {"d": 10, "h": 5} (or "r"; "d2"/"r2" for the top of a cone)')
    h = _part_num(arg.get("h"), "cylinder.h")
    r = _radius(arg, "cylinder.d/r", "d", "r")
    r2 = _radius(arg, "cylinder.d2/r2", "d2", "r2", low=0, default=r)
    return manifold3d.Manifold.cylinder(h, r, r2, _segments(max(r, r2)))


def _sphere(arg):
    import manifold3d

    if isinstance(arg, dict):
        r = _radius(arg, "sphere.d/r", "d", "r")
    else:
        r = _part_num(arg, "sphere.d/r")
    return manifold3d.Manifold.sphere(r, _segments(r)).translate((0.0, 0.0, r))


def _slot(arg):
    import manifold3d

    if not isinstance(arg, dict):
        raise PartError('slot: {"l": 20, "d": 5, "h": 3} — a rounded slot l long (centre to centre) along X')
    length = _part_num(arg.get("l"), "slot.l", 0)
    r = _part_num(arg.get("d"), "slot.d") / 2.0
    h = _part_num(arg.get("h"), "slot.h")
    end = manifold3d.Manifold.cylinder(h, r, r, _segments(r))
    return manifold3d.Manifold.batch_hull([end.translate((-length / 2.0, 0, 0)), end.translate((length / 2.0, 0, 0))])


def _extrude(arg):
    import manifold3d

    if not isinstance(arg, dict):
        raise PartError('extrude: {"points": [[x, y], ...], "h": 5, "holes": [[[x, y], ...]]}')
    rings = [_ring(arg.get("points"), "extrude")]
    holes = arg.get("holes") or []
    if not isinstance(holes, list):
        raise PartError('extrude: {"points": [[x, y], ...], "h": 5, "holes": [[[x, y], ...]]}')
    rings += [_ring(hole, "extrude") for hole in holes]
    h = _part_num(arg.get("h"), "extrude.h")
    outline = manifold3d.CrossSection(rings, manifold3d.FillRule.EvenOdd)
    if arg.get("round") is not None:
        r = _part_num(arg["round"], "extrude.round", 0)
        if r > 0:
            outline = _rounded_outline(rings, r)
    if outline.is_empty() or outline.area() <= 0:
        raise PartError("extrude: the outline encloses nothing")
    top = arg.get("scale_top", 1)
    if isinstance(top, list):
        sx, sy = _part_vec(top, "extrude.scale_top", 2, 0, 100)
    else:
        sx = sy = _part_num(top, "extrude.scale_top", 0, 100)
    return manifold3d.Manifold.extrude(outline, h, 0, 0.0, (sx, sy))


def _corner_share(ring, r):
    """The area rounding with radius r takes from the outline's outward corners, each on its own."""
    p = np.asarray(ring, dtype=np.float64)
    turn = np.sign(np.sum(p[:, 0] * np.roll(p[:, 1], -1) - np.roll(p[:, 0], -1) * p[:, 1]))
    share = 0.0
    for i in range(len(p)):
        a, b = p[i - 1] - p[i], p[(i + 1) % len(p)] - p[i]
        la, lb = np.linalg.norm(a), np.linalg.norm(b)
        if la < 1e-9 or lb < 1e-9 or turn * (b[0] * a[1] - b[1] * a[0]) <= 0:
            continue  # a corner turning inward keeps its shape
        inner = _pmath.acos(max(-1.0, min(1.0, float(a @ b) / (la * lb))))
        if inner < _pmath.pi - 1e-6:
            share += r * r * (1.0 / _pmath.tan(inner / 2.0) - (_pmath.pi - inner) / 2.0)
    return share


def _opened(outline, r):
    import manifold3d

    facets = _segments(r)
    return outline.offset(-r, manifold3d.JoinType.Round, 2.0, facets).offset(r, manifold3d.JoinType.Round, 2.0,
                                                                            facets)


def _rounds_corners_only(outline, rounded, ring, r):
    if rounded.is_empty() or len(rounded.decompose()) != 1 or rounded.num_contour() != outline.num_contour():
        return False
    # the facets of a round corner cut a little more than the arc
    return outline.area() - rounded.area() <= 1.1 * _corner_share(ring, r) + 1e-6 * outline.area() + 1e-9


def _rounded_outline(rings, r):
    """The outline with its outer corners rounded by r and its holes cut afterwards, whole. Shrinking and
    growing back removes every wall up to 2 r thick: a radius that changes the outline past its corners, or
    breaks a hole out of the edge, is refused, naming the largest that keeps it."""
    import manifold3d

    outer = manifold3d.CrossSection([rings[0]], manifold3d.FillRule.EvenOdd)
    whole = manifold3d.CrossSection(rings, manifold3d.FillRule.EvenOdd)
    holes = manifold3d.CrossSection(rings[1:], manifold3d.FillRule.EvenOdd) if len(rings) > 1 else None

    def rounded(radius):
        done = _opened(outer, radius)
        if not _rounds_corners_only(outer, done, rings[0], radius):
            return None, "walls"
        if holes is None:
            return done, None
        done = done - holes
        # a hole the round corner reaches opens to the edge: a hole or a piece fewer
        if len(done.decompose()) != len(whole.decompose()) or done.num_contour() != whole.num_contour():
            return None, "holes"
        return done, None

    done, why = rounded(r)
    if done is None:
        lo, hi = 0.0, r
        for _ in range(14):
            mid = (lo + hi) / 2.0
            lo, hi = (mid, hi) if rounded(mid)[0] is not None else (lo, mid)
        keep = _pmath.floor(lo * 10.0) / 10.0
        fix = "use round %g or less" % keep if keep > 0 else "leave round out"
        if why == "holes":
            raise PartError("extrude.round: %g would break a hole out of the outline's edge: %s, or move the hole "
                            "inward" % (r, fix))
        raise PartError("extrude.round: %g would remove walls or arms thinner than %g mm, the thinnest about %.1f "
                        "mm: %s, or thicken them" % (r, 2 * r, 2 * lo, fix))
    return done


def _too_many_triangles(count, what):
    return PartError("%s: the part would hold about %d triangles, more than %d: use fewer copies, fewer or smaller "
                     "round shapes, or fewer outline points" % (what, count, PART_MAX_TRIANGLES))


def _revolve(arg, ctx):
    import manifold3d

    if not isinstance(arg, dict):
        raise PartError('revolve: {"points": [[radius, z], ...], "angle": 360} — a profile turned around Z')
    ring = _ring(arg.get("points"), "revolve")
    if any(p[0] < 0 for p in ring):
        raise PartError("revolve: every point needs radius >= 0")
    angle = _part_num(arg.get("angle", 360), "revolve.angle", 1, 360)
    # each profile point becomes a ring of facets: counted before the solid is made
    expected = 2 * len(ring) * _segments(max(p[0] for p in ring))
    if ctx["held"] + expected > PART_MAX_TRIANGLES:
        raise _too_many_triangles(ctx["held"] + expected, "revolve")
    profile = manifold3d.CrossSection([ring], manifold3d.FillRule.EvenOdd)
    if profile.is_empty() or profile.area() <= 0:
        raise PartError("revolve: the outline encloses nothing")
    return manifold3d.Manifold.revolve(profile, _segments(max(p[0] for p in ring)), angle)


def _part_section(arg, ctx):
    import manifold3d
    from shapely.geometry import MultiPolygon, Polygon

    if not isinstance(arg, dict):
        raise PartError('section: {"z": 3, "h": 5, "from": "scan", "offset": 0} — the outline of the scan at height '
                        'z, extruded')
    source = arg.get("from", "scan")
    if source not in ("scan", "model"):
        raise PartError('section.from: "scan" or "model"')
    z = _part_num(arg.get("z"), "section.z", 0)
    h = _part_num(arg.get("h"), "section.h")
    offset = _part_num(arg.get("offset", 0), "section.offset", -PART_MAX_MM)
    tolerance = _part_num(arg.get("simplify", 0.2), "section.simplify", 0)
    mesh = ctx["load"](source)
    if mesh is None:
        raise PartError("section: there is no %s in this chat yet" % source)
    polygons = _section_polygons(mesh, z)
    if not polygons:
        raise PartError("section: the %s has nothing at z=%s mm (it is %.1f mm tall)"
                        % (source, _num(z), float(mesh.bounds[1][2] - mesh.bounds[0][2])))
    shapes = []
    for poly in polygons:
        if tolerance > 0:
            poly = poly.simplify(tolerance, preserve_topology=True)
        if offset:
            poly = poly.buffer(offset, quad_segs=_SECTION_FACETS // 4, join_style="round")
        shapes.extend(poly.geoms if isinstance(poly, MultiPolygon) else [poly])
    rings = []
    for poly in shapes:
        if isinstance(poly, Polygon) and not poly.is_empty and poly.area > 0:
            rings.append(np.asarray(poly.exterior.coords)[:-1, :2])
            rings.extend(np.asarray(hole.coords)[:-1, :2] for hole in poly.interiors)
    outline = manifold3d.CrossSection(rings, manifold3d.FillRule.EvenOdd) if rings else None
    if outline is None or outline.is_empty():
        raise PartError("section: the %s has nothing at z=%s mm (it is %.1f mm tall)"
                        % (source, _num(z), float(mesh.bounds[1][2] - mesh.bounds[0][2])))
    return manifold3d.Manifold.extrude(outline, h)


def _operands(arg, kind, least, ctx):
    """The built operands; their triangles count as held until the operation has used them."""
    if not isinstance(arg, list) or len(arg) < least:
        raise PartError("%s: a list of at least %d nodes is needed" % (kind, least))
    solids, counted = [], 0
    try:
        for node in arg:
            solid = _build_part(node, ctx)
            solids.append(solid)
            counted += solid.num_tri()
            ctx["held"] += solid.num_tri()
            if ctx["held"] > PART_MAX_TRIANGLES:
                raise _too_many_triangles(ctx["held"], kind)
    finally:
        ctx["held"] -= counted
    return solids


def _tri_boxes(solid):
    """The bounding box of each triangle of a solid: (lows, highs), float32."""
    mesh = solid.to_mesh()
    corners = np.asarray(mesh.vert_properties, dtype=np.float32)[:, :3][np.asarray(mesh.tri_verts)]
    return corners.min(axis=1), corners.max(axis=1)


def _crossing_pairs(a, b, limit):
    """How many pairs of a triangle of a and one of b have overlapping boxes: an upper count of the triangles a
    boolean of the two adds where their surfaces cross. Counting stops past limit."""
    lo_a, hi_a = _tri_boxes(a)
    lo_b, hi_b = _tri_boxes(b)
    lo, hi = np.maximum(lo_a.min(0), lo_b.min(0)), np.minimum(hi_a.max(0), hi_b.max(0))
    if (lo > hi).any():
        return 0
    near_a, near_b = ((hi_a >= lo) & (lo_a <= hi)).all(1), ((hi_b >= lo) & (lo_b <= hi)).all(1)
    lo_a, hi_a, lo_b, hi_b = lo_a[near_a], hi_a[near_a], lo_b[near_b], hi_b[near_b]
    if len(lo_a) > len(lo_b):
        lo_a, hi_a, lo_b, hi_b = lo_b, hi_b, lo_a, hi_a
    if not len(lo_a):
        return 0
    # both sorted along x: each box of a meets only a window of b's
    order = np.argsort(lo_a[:, 0])
    lo_a, hi_a = lo_a[order], hi_a[order]
    order = np.argsort(lo_b[:, 0])
    lo_b, hi_b = lo_b[order], hi_b[order]
    reach = float((hi_b[:, 0] - lo_b[:, 0]).max())
    starts = np.searchsorted(lo_b[:, 0], lo_a[:, 0] - reach, "left")
    ends = np.searchsorted(lo_b[:, 0], hi_a[:, 0], "right")
    count, i = 0, 0
    while i < len(lo_a):
        n = max(1, 2000000 // max(1, int(ends[i] - starts[i])))
        first, last = int(starts[i]), int(ends[i:i + n].max())
        if last > first:
            hit = ((lo_a[i:i + n, None, :] <= hi_b[None, first:last, :])
                   & (hi_a[i:i + n, None, :] >= lo_b[None, first:last, :])).all(2)
            count += int(hit.sum())
            if count > limit:
                return count
        i += n
    return count


def _boolean_refused(count, what):
    return PartError("%s: the shapes cross each other so often that the result would hold about %d triangles or "
                     "more, over %d: use fewer copies or fewer shapes that cut through each other (for a grid of "
                     "crossing bars, fewer bars or one direction less), or smaller round shapes"
                     % (what, count, PART_MAX_TRIANGLES))


def _combined(solids, op, what, ctx):
    """The boolean of solids, bounded from its inputs before it is made. Where two surfaces cross, the result
    gains triangles; where three operands cross each other, the crossings multiply, so those are combined two at a
    time, each step bounded by its own inputs."""
    import manifold3d

    if len(solids) == 1:
        return solids[0]
    budget = PART_MAX_TRIANGLES - ctx["held"]
    boxes = [_bounds(x) for x in solids]
    near = {i: set() for i in range(len(solids))}
    for i in range(len(solids)):
        for j in range(i + 1, len(solids)):
            if (boxes[i][0] <= boxes[j][1]).all() and (boxes[j][0] <= boxes[i][1]).all():
                near[i].add(j)
                near[j].add(i)
    if not any(near[i] & near[j] for i in near for j in near[i]):
        # no three meet: each crossing is between two of them
        count = sum(x.num_tri() for x in solids)
        for i in near:
            for j in (j for j in near[i] if j > i):
                count += _crossing_pairs(solids[i], solids[j], budget - count)
                if count > budget:
                    raise _boolean_refused(count + ctx["held"], what)
        return manifold3d.Manifold.batch_boolean(solids, op)
    out = solids[0]
    for other in solids[1:]:
        count = out.num_tri() + other.num_tri()
        count += _crossing_pairs(out, other, budget - count)
        if count > budget:
            raise _boolean_refused(count + ctx["held"], what)
        out = manifold3d.Manifold.batch_boolean([out, other], op)
    return out


def _pattern(arg, kind, ctx):
    import manifold3d

    usage = ('array: {"n": 4, "of": NODE, "step": [10, 0, 0]}' if kind == "array"
             else 'polar: {"n": 4, "of": NODE, "angle": 360}')
    if not isinstance(arg, dict) or "of" not in arg:
        raise PartError(usage)
    n = _part_count(arg.get("n"), kind + ".n")
    if kind == "array":
        step = _part_vec(arg.get("step"), "array.step")
    else:
        angle = _part_num(arg.get("angle", 360), "polar.angle", -3600, 3600)
    # nested patterns multiply: the whole nest shares one budget, refused before anything is built
    copies = ctx["copies"] * n
    if copies > PART_MAX_COPIES:
        raise PartError("%s.n: nested patterns make %d copies, more than %d" % (kind, copies, PART_MAX_COPIES))
    outer, ctx["copies"] = ctx["copies"], copies
    try:
        one = _build_part(arg["of"], ctx)
    finally:
        ctx["copies"] = outer
    # the copies are made and joined at once: refused before the first one is placed
    if ctx["held"] + n * one.num_tri() > PART_MAX_TRIANGLES:
        raise _too_many_triangles(ctx["held"] + n * one.num_tri(), "%s of %d copies" % (kind, n))
    if kind == "array":
        pieces = [one.translate(tuple(i * s for s in step)) for i in range(n)]
    else:
        each = 0.0 if n == 1 else angle / n if abs(angle) >= 360 else angle / (n - 1)
        pieces = [one.rotate((0.0, 0.0, i * each)) for i in range(n)]
    return _combined(pieces, manifold3d.OpType.Add, "%s of %d copies" % (kind, n), ctx)


def _transformed(solid, node):
    if "scale" in node:
        solid = solid.scale(tuple(_part_vec(node["scale"], "scale", 3, 0.001, 1000)))
    if "rotate" in node:
        solid = solid.rotate(tuple(_part_vec(node["rotate"], "rotate", 3, -3600, 3600)))
    if "mirror" in node:
        normal = _part_vec(node["mirror"], "mirror", 3, -1, 1)
        if not any(normal):
            raise PartError("mirror: the normal of the mirror plane, e.g. [1, 0, 0]")
        solid = solid.mirror(tuple(normal))
    if "move" in node:
        solid = solid.translate(tuple(_part_vec(node["move"], "move")))
    return solid


def _build_part(node, ctx):
    """The solid of one description node; raises PartError."""
    if not isinstance(node, dict):
        raise PartError('each node is an object like {"box": [20, 10, 5]}, got ' + _part_text(node))
    ctx["nodes"] += 1
    ctx.setdefault("held", 0)
    ctx.setdefault("depth", 0)
    if ctx["nodes"] > PART_MAX_NODES:
        raise PartError("more than %d nodes" % PART_MAX_NODES)
    ctx["depth"] += 1
    try:
        if ctx["depth"] > PART_MAX_DEPTH:
            raise PartError("the description nests more than %d levels deep: flatten it (one union, difference or "
                            "hull takes many nodes side by side)" % PART_MAX_DEPTH)
        return _build_node(node, ctx)
    finally:
        ctx["depth"] -= 1


def _build_node(node, ctx):
    import manifold3d

    kinds = [k for k in node if k not in _PART_PLAIN]
    if len(kinds) != 1:
        raise PartError("a node has exactly one shape or operation, got " + _part_text(kinds or list(node)))
    kind = kinds[0]
    arg = node[kind]
    if kind == "box":
        solid = _box(arg)
    elif kind == "cylinder":
        solid = _cylinder(arg)
    elif kind == "sphere":
        solid = _sphere(arg)
    elif kind == "slot":
        solid = _slot(arg)
    elif kind == "extrude":
        solid = _extrude(arg)
    elif kind == "revolve":
        solid = _revolve(arg, ctx)
    elif kind == "section":
        solid = _part_section(arg, ctx)
    elif kind in ("scan", "model"):
        mesh = ctx["load"](kind)
        if mesh is None:
            raise PartError("%s: there is no %s in this chat yet" % (kind, kind))
        try:
            solid = _to_solid(mesh)
        except ValueError as e:
            raise PartError("%s: %s" % (kind, e)) from None
    elif kind == "union":
        solid = _combined(_operands(arg, kind, 1, ctx), manifold3d.OpType.Add, kind, ctx)
    elif kind == "difference":
        first, *rest = _operands(arg, kind, 2, ctx)
        solid = _combined([first, _combined(rest, manifold3d.OpType.Add, kind, ctx)], manifold3d.OpType.Subtract,
                          kind, ctx)
    elif kind == "intersection":
        first, *rest = _operands(arg, kind, 2, ctx)
        solid = first
        for other in rest:
            solid = _combined([solid, other], manifold3d.OpType.Intersect, kind, ctx)
    elif kind == "hull":
        solid = manifold3d.Manifold.batch_hull(_operands(arg, kind, 1, ctx))
    elif kind in ("array", "polar"):
        solid = _pattern(arg, kind, ctx)
    else:
        raise PartError('unknown node "%s": %s' % (kind, ", ".join(_PART_KINDS)))
    if node.get("center") is True and kind not in ("scan", "model") and not solid.is_empty():
        lo, hi = _bounds(solid)
        solid = solid.translate((0.0, 0.0, -(lo[2] + hi[2]) / 2.0))
    solid = _transformed(solid, node)
    status = solid.status()
    if status != manifold3d.Error.NoError:
        raise PartError("%s: the solid is invalid (%s)" % (kind, getattr(status, "name", status)))
    if ctx["held"] + solid.num_tri() > PART_MAX_TRIANGLES:
        raise _too_many_triangles(ctx["held"] + solid.num_tri(), kind)
    return solid


def _stl_loader(paths):
    """Loads "scan" and "model" from their STL paths on first use only; a missing file counts as none."""
    import trimesh

    cache = {}

    def load(which):
        if which not in cache:
            path = paths.get(which)
            mesh = None
            if path and os.path.isfile(path):
                with contextlib.suppress(Exception):
                    got = trimesh.load(path, file_type="stl", force="mesh")
                    mesh = got if isinstance(got, trimesh.Trimesh) and len(got.faces) else None
            cache[which] = mesh
        return cache[which]

    return load


def _shells_bounded(mesh):
    """A part error when the part has more shells than can be told apart in time (counted on its mesh, whose
    shells share no corner)."""
    import trimesh

    labels = trimesh.graph.connected_component_labels(mesh.face_adjacency, node_count=len(mesh.faces))
    n = int(labels.max()) + 1 if len(labels) else 0
    if n > PART_MAX_SHELLS:
        raise PartError("the part has %d separate pieces and closed hollows, over %d: a grid of crossing bars closes "
                        "a hollow in every cell; use fewer bars, one direction less, or leave the cells open"
                        % (n, PART_MAX_SHELLS))


def _make_part(spec, scan_path, model_path, preview_faces):
    """The built part: the exact-model outputs plus "nodes", "separate_pieces", "bounds_mm" and "genus"."""
    if isinstance(spec, str):
        try:
            node = json.loads(spec)
        except ValueError as e:
            raise PartError("spec is not valid JSON: %s" % e) from None
        except RecursionError:
            raise PartError("the description nests more than %d levels deep: flatten it" % PART_MAX_DEPTH) from None
    else:
        node = spec
    if isinstance(node, dict) and [k for k in node if k not in ("name", "note")] == ["shape"]:
        node = node["shape"]
    ctx = {"nodes": 0, "copies": 1, "held": 0, "depth": 0,
           "load": _stl_loader({"scan": scan_path, "model": model_path})}
    solid = _build_part(node, ctx)
    if solid.is_empty() or solid.volume() <= 0:
        raise PartError("the result is empty: a difference removed everything, or the parts do not overlap in an "
                        "intersection")
    # the solid's own winding: a sealed hollow's wall faces into the hollow, so the file stays hollow
    mesh = _to_mesh(solid)
    low = float(mesh.bounds[0][2])
    if low < -0.000001:
        mesh.apply_translation((0.0, 0.0, -low))
    _shells_bounded(mesh)
    pieces = solid.decompose()
    out = _mesh_outputs(mesh, preview_faces)
    lo, hi = mesh.bounds
    out.update({
        "nodes": ctx["nodes"],
        "separate_pieces": _outer_shell_count(mesh),
        "bounds_mm": [[round(float(x), 2) for x in lo], [round(float(x), 2) for x in hi]],
        "genus": int(sum(max(0, p.genus()) for p in pieces)),
    })
    return out


def _part_base(name):
    key = _PART_NAME_RUN.sub("_", str(name or "").strip() or "part").strip("_")[:40]
    return "tavro_" + (key or "part")


_PART_NOTE = (
    "The 3D preview and the STL and GLB buttons are already attached: no links and no spec in the answer. Check "
    "size_mm and bounds_mm against the request. More than one separate piece usually means a part floats "
    "unconnected: fix it unless that was meant. through_holes counts the holes that go through. Say the size and "
    "the key dimensions in one or two lines and the print advice (material, walls, infill, how to lay it) in 2 or 3 "
    "lines, and ask what to change. split_model and open_in_slicer work on this STL."
)


async def _road_part(c, spec, name):
    v = c.v
    await c.emit.status(_L("Строю деталь по размерам…", "Building the part to size…"))
    scan_path = _print_file(v, c.state.get("scan"))
    model_path = _print_file(v, c.state.get("stl_path"))
    try:
        out = await _worker(_make_part, spec, scan_path, model_path, int(_vget(v, "preview_faces", 100000)))
    except PartError as e:
        await c.emit.status(_L("Ошибка в описании детали: ", "Error in the part spec: ") + str(e), True)
        return {"status": "error", "error": "spec: " + str(e),
                "next": "Fix the part spec and call design_part again; do not tell the user about JSON."}
    out["through_holes"] = out.pop("genus")
    out["note"] = _PART_NOTE
    extra = _L("деталь по размерам", "part to size")
    if out["separate_pieces"] > 1:
        extra += _L(" · отдельных частей: %d", " · %d separate pieces") % out["separate_pieces"]
    page, result = await _deliver_exact(c.tool, out, _part_base(name), extra, c.request, c.user, c.metadata, c.emit)
    _remember(c.metadata, "design_part", result)
    _journal_row("part", {"size_mm": result.get("size_mm")})
    return page, result
