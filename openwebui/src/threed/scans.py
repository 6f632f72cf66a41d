import io as _sio
import math as _smath
import posixpath as _posix
import re as _re
import tempfile as _stemp
import zipfile as _zip

# A phone scan made printable at the object's real size: units and up axis read from the file, the table it
# stood on cut away (a flat bottom), dust removed, the mesh closed into one solid and smoothed, a broken
# symmetric half completed from the intact one, and horizontal sections measured for a replacement part.

SCAN_UNITS = {"m": 1000.0, "cm": 10.0, "mm": 1.0, "in": 25.4}
# how people write the four units, in both languages; "auto" (or nothing) leaves the unit to the file and its size
_UNIT_WORDS = {
    "m": ("m", "meter", "meters", "metre", "metres", "м", "метр", "метры", "метра", "метров"),
    "cm": ("cm", "centimeter", "centimeters", "centimetre", "centimetres", "см", "сантиметр", "сантиметры",
           "сантиметра", "сантиметров"),
    "mm": ("mm", "millimeter", "millimeters", "millimetre", "millimetres", "мм", "миллиметр", "миллиметры",
           "миллиметра", "миллиметров"),
    "in": ("in", "inch", "inches", '"', "дюйм", "дюймы", "дюйма", "дюймов"),
}
_UNIT_OF_WORD = {w: unit for unit, words in _UNIT_WORDS.items() for w in words}
# a Russian unit is written in any case ("в дюймах", "миллиметрами"): its stem and the endings it takes
_UNIT_STEMS = {"миллиметр": "mm", "сантиметр": "cm", "метр": "m", "дюйм": "in"}
_UNIT_ENDINGS = ("", "а", "у", "ом", "е", "ы", "ов", "ам", "ами", "ах")
SCAN_MAX_FACES = 600000
# what a scan may bring in, refused before the reader grows it and before any other step: the table search, the
# slicing and the adjacency of every face cost about a kilobyte a triangle
SCAN_READ_FACES = 2000000
SCAN_READ_VERTICES = 3 * SCAN_READ_FACES  # a triangle soup has three corners a face
# a 3MF's own unit, in millimetres (the format's list; a file without one is in millimetres)
_3MF_UNITS = {"micron": 0.001, "millimeter": 1.0, "centimeter": 10.0, "inch": 25.4, "foot": 304.8, "meter": 1000.0}
_3MF_UNIT_TEXT = {"micron": "microns", "millimeter": "millimetres", "centimeter": "centimetres", "inch": "inches",
                  "foot": "feet", "meter": "metres"}
SCAN_SMOOTH = {0: 0, 1: 4, 2: 12, 3: 30}
_ZIP_MAX_ENTRIES = 2000
_ZIP_MAX_BYTES = 1024 * 1024 * 1024  # unpacked, all entries read together
# the mesh reader parses a 3MF's XML whole, holding about 20 times its text: the XML gets the share of the
# unpack cap that fits in the same memory
_3MF_XML_FACTOR = 20
_3MF_XML_MAX_BYTES = _ZIP_MAX_BYTES // _3MF_XML_FACTOR
# textures and thumbnails are read whole but never parsed: known by their first bytes, not by a name
_3MF_PICTURE_MAGIC = (b"\x89PNG\r\n\x1a\n", b"\xff\xd8\xff")
# formats whose reader parses text: inside a zip they get the same share of the unpack cap as a 3MF's XML
_TEXT_TYPES = ("obj", "gltf", "usda", "off")
_FLOOR_BINS = 4096  # the table search's height histogram, however tall the scan
_SCAN_STUDIO_SUFFIX = re.compile(r"_[0-9a-fA-F]{6}$")
_USD_TYPES = ("usdz", "usdc", "usda", "usd")
_SCAN_ZIP_ERROR = "the zip holds no 3D model (usdz, obj, ply, glb, stl)"
_NO_SURFACE = ("the file holds a point cloud or nothing, no surface: export the scan as a mesh (OBJ, PLY with faces, "
               "GLB, USDZ or STL)")


def _unit_text(mm_per_unit):
    return _num(mm_per_unit)


def _y_up_to_z_up(mesh):
    import trimesh

    mesh.apply_transform(trimesh.transformations.rotation_matrix(_smath.pi / 2, [1, 0, 0]))
    return mesh


# -- reading --


def _zip_files(archive, what):
    """The archive's file entries, refused when there are too many or when they unpack past the cap (the
    sizes of the directory: Python's zip reader never gives more than an entry declares)."""
    infos = [i for i in archive.infolist() if not i.is_dir()]
    if len(infos) > _ZIP_MAX_ENTRIES:
        raise ValueError("the %s holds more than %d files" % (what, _ZIP_MAX_ENTRIES))
    if sum(i.file_size for i in infos) > _ZIP_MAX_BYTES:
        raise ValueError("the %s unpacks to more than 1 GiB" % what)
    return infos


def _open_zip(data, unreadable):
    try:
        return _zip.ZipFile(_sio.BytesIO(data))
    except (_zip.BadZipFile, ValueError) as e:
        raise ValueError("%s: %s" % (unreadable, e)) from None


def _3mf_picture(archive, info):
    try:
        with archive.open(info) as f:
            head = f.read(8)
    except Exception:
        return False
    return head.startswith(_3MF_PICTURE_MAGIC)


def _check_3mf(data):
    """A 3MF is a zip that the mesh reader unpacks whole into memory: it gets the zip's bounds first."""
    with _open_zip(data, "the 3MF file could not be read") as archive:
        infos = _zip_files(archive, "3MF")
        # any part may be named as a model part: all but pictures count, by the sizes the directory declares
        # (the reader never unpacks more than that)
        xml = sum(i.file_size for i in infos if not _3mf_picture(archive, i))
    if xml > _3MF_XML_MAX_BYTES:
        raise ValueError("the 3MF model unpacks to more than %d MiB, too large to read: export the scan as PLY, "
                         "GLB or STL" % (_3MF_XML_MAX_BYTES >> 20))


def _zip_pick(data):
    """(entry name, bytes, the other entries' bytes by name) of the model in a zip, read in memory only."""
    with _open_zip(data, "the zip could not be read") as archive:
        infos = _zip_files(archive, "zip")
        for i in infos:
            if _unsafe(i.filename):
                raise ValueError("the zip holds an entry with an unsafe path: %s" % i.filename)
        models = [i for i in infos if _file_type(i.filename) in SCAN_EXTS and _file_type(i.filename) != "zip"
                  and not i.filename.startswith("__MACOSX")]
        if not models:
            raise ValueError(_SCAN_ZIP_ERROR)
        rank = {t: k for k, t in enumerate(SCAN_EXTS)}
        best = min(models, key=lambda i: (rank[_file_type(i.filename)], -i.file_size))
        if best.file_size > _3MF_XML_MAX_BYTES and _zip_text(archive, best):
            raise ValueError("the %s in the zip unpacks to more than %d MiB of text, too large to read: export the "
                             "scan as binary PLY, GLB or STL" % (_file_type(best.filename).upper(),
                                                                 _3MF_XML_MAX_BYTES >> 20))
        left = [_ZIP_MAX_BYTES]

        def read(info):
            # the sizes in the directory may lie: reading stops at what is left of the cap
            with archive.open(info) as f:
                got = f.read(left[0] + 1)
            if len(got) > left[0]:
                raise ValueError("the zip unpacks to more than 1 GiB")
            left[0] -= len(got)
            return got

        body = read(best)
        companions = {}
        if _file_type(best.filename) == "gltf":
            for i in infos:
                if i is not best and not i.filename.startswith("__MACOSX"):
                    companions[i.filename] = read(i)
        return best.filename, body, companions


def _zip_text(archive, info):
    """Whether the entry is read as text: by its type, or for PLY and STL by its first bytes."""
    kind = _file_type(info.filename)
    if kind in _TEXT_TYPES:
        return True
    if kind not in ("ply", "stl"):
        return False
    try:
        with archive.open(info) as f:
            head = f.read(512)
    except Exception:
        return False
    if kind == "ply":
        return b"format ascii" in head
    return head.lstrip().startswith(b"solid") and not _stl_binary(head, info.file_size)


def _stl_binary(head, size):
    """A binary STL's header count matches its length exactly."""
    return len(head) >= 84 and 84 + 50 * int.from_bytes(head[80:84], "little") == size


def _too_many_faces(faces):
    return ValueError("the scan has about %d triangles, more than %d: reduce it in the scanning app (or a mesh "
                      "editor) and send it again" % (faces, SCAN_READ_FACES))


def _check_counts(faces, vertices=0):
    if faces > SCAN_READ_FACES:
        raise _too_many_faces(faces)
    if vertices > SCAN_READ_VERTICES:
        raise ValueError("the scan has about %d points, more than %d: reduce it in the scanning app (or a mesh "
                         "editor) and send it again" % (vertices, SCAN_READ_VERTICES))


# an OBJ point row ("v x y z") or face row ("f a b c ..."), after any blanks and followed by any blank
_OBJ_ROW = _re.compile(rb"(?:\A|(?<=[\r\n]))[ \t]*(?:v[ \t\v\f]|f[ \t\v\f]([^\r\n]*))")
# blanks to one space and every other byte to "x": a row's words are then its " x" pairs
_OBJ_WORDS = bytes(0x20 if b in b" \t\v\f" else 0x78 for b in range(256))


def _obj_counts(body):
    """(triangles, points) of an OBJ in one pass over its rows, a face of n corners counted as n - 2 triangles;
    it stops once past a limit."""
    faces = vertices = 0
    for m in _OBJ_ROW.finditer(body):
        row = m.group(1)
        if row is None:
            vertices += 1
            if vertices > SCAN_READ_VERTICES:
                break
            continue
        row = row.translate(_OBJ_WORDS)
        faces += max(row.count(b" x") + (row[:1] == b"x") - 2, 0)
        if faces > SCAN_READ_FACES:
            break
    return faces, vertices


def _ply_counts(body):
    """(faces, vertices) a PLY header declares; a binary body shorter than its declared rows is refused."""
    end = body.find(b"end_header")
    if end < 0 or end > 65536:
        return 0, 0  # the reader refuses it
    sizes = {"char": 1, "uchar": 1, "int8": 1, "uint8": 1, "short": 2, "ushort": 2, "int16": 2, "uint16": 2,
             "int": 4, "uint": 4, "int32": 4, "uint32": 4, "float": 4, "float32": 4, "double": 8, "float64": 8}
    binary, elements = False, []
    for raw in body[:end].decode("latin-1").splitlines():
        words = raw.split()
        if len(words) >= 2 and words[0] == "format":
            binary = words[1] != "ascii"
        elif len(words) >= 3 and words[0] == "element":
            try:
                count = int(words[2])
            except ValueError:
                raise ValueError("the PLY header is broken: %s" % raw.strip()[:80]) from None
            if count < 0:
                raise ValueError("the PLY header is broken: %s" % raw.strip()[:80])
            elements.append([words[1], count, 0])
        elif len(words) >= 3 and words[0] == "property" and elements:
            # a list holds at least its own count; a row at least one byte
            elements[-1][2] += sizes.get(words[2] if words[1] == "list" else words[1], 1)
    counts = {name: count for name, count, _ in elements}
    faces, vertices = counts.get("face", 0), counts.get("vertex", 0)
    _check_counts(faces, vertices)
    if binary:
        need = sum(count * max(1, row) for _, count, row in elements)
        if need > len(body) - end:
            raise ValueError("the PLY file declares %d points and %d faces but holds far less data: it is cut short "
                             "or broken" % (vertices, faces))
    return faces, vertices


def _off_counts(body):
    words = []
    for raw in body[:65536].split(b"\n"):
        line = raw.split(b"#", 1)[0].split()
        words.extend(line)
        if len(words) >= 3 + (1 if words and not words[0][:1].isdigit() else 0):
            break
    if words and not words[0][:1].isdigit():
        words = words[1:]
    try:
        vertices, faces = int(words[0]), int(words[1])
    except (IndexError, ValueError):
        return 0, 0  # the reader refuses it
    return faces, vertices


_GLTF_COMPONENT = {5120: 1, 5121: 1, 5122: 2, 5123: 2, 5125: 4, 5126: 4}
_GLTF_TYPE = {"SCALAR": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4, "MAT2": 4, "MAT3": 9, "MAT4": 16}


def _gltf_counts(body, kind, sizes):
    """(faces, vertices) a glTF or GLB declares, every accessor held to the data it names: a count with no
    data behind it would be filled in by the reader."""
    binary = 0
    if kind == "glb":
        if len(body) < 20 or body[:4] != b"glTF":
            return 0, 0  # the reader refuses it
        length = int.from_bytes(body[12:16], "little")
        if length > len(body) - 20:
            raise ValueError("the GLB file is cut short")
        text = body[20:20 + length]
        rest = body[20 + length:]
        if len(rest) >= 8:
            binary = min(int.from_bytes(rest[:4], "little"), len(rest) - 8)
    else:
        text = body
    try:
        doc = json.loads(text)
    except (ValueError, RecursionError):
        return 0, 0  # the reader refuses it
    if not isinstance(doc, dict):
        return 0, 0

    def items(key):
        got = doc.get(key)
        return [x if isinstance(x, dict) else {} for x in got] if isinstance(got, list) else []

    def whole(value):
        return value if isinstance(value, int) and not isinstance(value, bool) and value >= 0 else None

    buffers = []
    for k, b in enumerate(items("buffers")):
        uri = b.get("uri")
        if not isinstance(uri, str):
            have = binary if k == 0 else 0
        elif uri.startswith("data:"):
            have = len(uri) * 3 // 4
        else:
            # a file the zip does not hold is refused by the resolver, with its name
            have = sizes.get(_posix.normpath(uri.replace("\\", "/")))
        buffers.append(have)
    views = []
    for view in items("bufferViews"):
        at, length = whole(view.get("buffer")), whole(view.get("byteLength"))
        if at is None or at >= len(buffers) or length is None or (
                buffers[at] is not None and (whole(view.get("byteOffset", 0)) or 0) + length > buffers[at]):
            raise ValueError("the glTF file names data it does not hold (a buffer view past its buffer)")
        views.append(length)
    accessors = []
    for acc in items("accessors"):
        count = whole(acc.get("count"))
        if count is None:
            raise ValueError("the glTF file has an accessor without a count")
        at = whole(acc.get("bufferView"))
        size = _GLTF_COMPONENT.get(acc.get("componentType"), 4) * _GLTF_TYPE.get(acc.get("type"), 1)
        if count and (at is None or at >= len(views) or (whole(acc.get("byteOffset", 0)) or 0) + count * size
                      > views[at]):
            raise ValueError("the glTF file declares %d values that it does not hold: it is cut short or broken"
                             % count)
        accessors.append(count)

    def counted(index):
        i = whole(index)
        return accessors[i] if i is not None and i < len(accessors) else 0

    per_mesh = []
    for mesh in items("meshes"):
        faces = vertices = 0
        prims = mesh.get("primitives") if isinstance(mesh.get("primitives"), list) else []
        for prim in prims:
            prim = prim if isinstance(prim, dict) else {}
            attrs = prim.get("attributes") if isinstance(prim.get("attributes"), dict) else {}
            corners = counted(prim["indices"]) if "indices" in prim else counted(attrs.get("POSITION"))
            faces += corners // 3
            vertices += counted(attrs.get("POSITION"))
        per_mesh.append((faces, vertices))
    # the reader builds a copy of a mesh for every node that shows it
    used = [whole(n.get("mesh")) for n in items("nodes")]
    placed = [per_mesh[i] for i in used if i is not None and i < len(per_mesh)]
    faces = max(sum(f for f, _ in placed), sum(f for f, _ in per_mesh))
    vertices = max(sum(v for _, v in placed), sum(v for _, v in per_mesh))
    return faces, vertices


def _declared_counts(body, kind, sizes=None):
    """Refuses a scan whose declared or countable size is past the limits, before its reader runs."""
    if kind == "obj":
        faces, vertices = _obj_counts(body)
    elif kind == "ply":
        faces, vertices = _ply_counts(body)
    elif kind == "off":
        faces, vertices = _off_counts(body)
    elif kind == "stl":
        if _stl_binary(body[:84], len(body)) or not body[:1024].lstrip().startswith(b"solid"):
            faces = max(0, len(body) - 84) // 50
        else:
            faces = body.count(b"endfacet")
        vertices = 0
    elif kind in ("gltf", "glb"):
        faces, vertices = _gltf_counts(body, kind, sizes or {})
    else:
        return
    _check_counts(faces, vertices)


def _zip_resolver(folder, companions):
    """A glTF resolver that hands out only files of the zip, relative to the glTF's folder."""
    import trimesh

    class _Inside(trimesh.resolvers.Resolver):
        def __init__(self):
            pass

        def get(self, name):
            rel = _posix.normpath(_posix.join(folder, str(name).replace("\\", "/")))
            if rel.startswith("../") or rel == ".." or rel.startswith("/") or rel not in companions:
                raise ValueError("the glTF needs %s, which was not sent with it: send a ZIP of the glTF and its files, "
                                 "or a GLB" % name)
            return companions[rel]

        def keys(self):
            head = folder + "/" if folder else ""
            return [k[len(head):] for k in companions if k.startswith(head)]

        def write(self, name, data):
            raise ValueError("read only")

        def namespaced(self, namespace):
            return _zip_resolver(_posix.join(folder, namespace), companions)

    return _Inside()


def _usd_check_inside(path, folder):
    """Refuses a stage whose layers name files outside its own temporary folder (sublayers, references,
    payloads, followed through every layer before the stage is composed)."""
    from pxr import Sdf

    root = os.path.realpath(folder)
    seen, todo = set(), [path]
    while todo:
        current = todo.pop()
        if current in seen:
            continue
        seen.add(current)
        layer = Sdf.Layer.FindOrOpen(current)
        if layer is None:
            continue
        for dep in layer.GetCompositionAssetDependencies():
            resolved = layer.ComputeAbsolutePath(dep)
            outer = resolved.split("[", 1)[0] if "[" in resolved else resolved
            real = os.path.realpath(outer) if outer else ""
            if not real or (real != root and not real.startswith(root + os.sep)):
                raise ValueError("the USD file refers to a file outside itself: %s" % dep)
            todo.append(resolved)


def _usd_mesh(data, file_type):
    """The meshes of a USD stage in world space as one mesh, with the stage's metres per unit and up axis."""
    try:
        from pxr import Usd, UsdGeom
    except ImportError:
        raise ValueError("reading USDZ needs usd-core: run «Check and repair the installation» in Tavro Studio, or "
                         "export the scan as OBJ, PLY or GLB") from None
    import trimesh

    with _stemp.TemporaryDirectory(prefix="tavro_usd_") as folder:
        path = os.path.join(folder, "scan." + file_type)
        with open(path, "wb") as f:
            f.write(data)
        _usd_check_inside(path, folder)
        stage = Usd.Stage.Open(path)
        if stage is None:
            raise ValueError("the USD file could not be read")
        mpu = stage.GetMetadata("metersPerUnit") if stage.HasAuthoredMetadata("metersPerUnit") else 0.01
        up = str(UsdGeom.GetStageUpAxis(stage) or "Y").lower()
        cache = UsdGeom.XformCache()
        parts, faces_in, points_in = [], 0, 0
        for prim in stage.Traverse():
            if not prim.IsA(UsdGeom.Mesh):
                continue
            geom = UsdGeom.Mesh(prim)
            # the counts first: every face and point of the stage is counted before the next array is read.
            # USD tells an array's length only by reading it (the size constraint is the writer's word), so
            # this one array is read whole: four bytes a face, well within the ceiling the worker sets
            counts = geom.GetFaceVertexCountsAttr().Get()
            if not counts:
                continue
            sides = np.asarray(counts, dtype=np.int64)
            faces_in += int(np.maximum(sides - 2, 0).sum())
            _check_counts(faces_in)
            points = geom.GetPointsAttr().Get()
            points_in += len(points) if points else 0
            _check_counts(faces_in, points_in)
            indices = geom.GetFaceVertexIndicesAttr().Get() if points else None
            if not points or not indices:
                continue
            pts = np.asarray(points, dtype=np.float64).reshape(-1, 3)
            m = np.asarray(cache.GetLocalToWorldTransform(prim), dtype=np.float64).reshape(4, 4)
            world = np.hstack([pts, np.ones((len(pts), 1))]) @ m  # row vectors
            tris = _fan_triangles(sides, np.asarray(indices, dtype=np.int64), len(pts))
            if len(tris):
                parts.append(trimesh.Trimesh(vertices=world[:, :3], faces=tris, process=False))
    if not parts:
        raise ValueError("no mesh in the USD file")
    return trimesh.util.concatenate(parts), float(mpu) * 1000.0, up


def _fan_triangles(sides, idx, points):
    """Each polygon of `sides` corners (taken in turn from idx) as a fan of triangles, in arrays."""
    if (sides < 0).any() or int(sides.sum()) > len(idx):
        raise ValueError("the USD file is broken: its faces name more corners than it holds")
    starts = np.cumsum(sides) - sides
    fan = np.maximum(sides - 2, 0)
    face = np.repeat(np.arange(len(sides)), fan)
    k = np.arange(int(fan.sum())) - np.repeat(np.cumsum(fan) - fan, fan) + 1
    first = starts[face]
    tris = np.column_stack([idx[first], idx[first + k], idx[first + k + 1]])
    if len(tris) and (tris.min() < 0 or tris.max() >= points):
        raise ValueError("the USD file is broken: its faces name points it does not hold")
    return tris


def _told_unit(units):
    """The unit the user named ("m", "cm", "mm" or "in"), or "" for none ("auto"); ValueError naming the word
    when it is no unit: a unit that was given is never swapped for a guess."""
    if units is None or isinstance(units, bool):
        return ""
    import unicodedata

    word = " ".join(unicodedata.normalize("NFKC", str(units)).split()).lower().rstrip(".")
    if word in ("", "auto"):
        return ""
    for said in (word, word.split(" ", 1)[1] if word.split(" ", 1)[0] in ("in", "в", "во") and " " in word else ""):
        if said in _UNIT_OF_WORD:
            return _UNIT_OF_WORD[said]
        for stem, unit in _UNIT_STEMS.items():
            if said.startswith(stem) and said[len(stem):] in _UNIT_ENDINGS:
                return unit
    shown = str(units).strip()
    shown = shown if len(shown) <= 40 else shown[:39] + "…"
    raise ValueError("units \"%s\" is no unit the scan can be read in: give auto, mm, cm, m or in (millimetres, "
                     "centimetres, metres, inches; мм, см, м, дюймы)" % shown)


def _scan_units(kind, mesh, told, file_unit=""):
    """(mm per unit, units text, up axis) of a non-USD scan; file_unit is the unit a 3MF names."""
    unit = str(file_unit or "millimeter").strip().lower()
    unit = next((u for u in (unit, unit[:-1], unit[:-2]) if u in _3MF_UNITS), unit)  # the reader says "millimeters"
    if told in SCAN_UNITS:
        mm, text = SCAN_UNITS[told], told + " (as told)"
    elif kind in ("gltf", "glb"):
        mm, text = 1000.0, "metres (glTF)"
    elif kind == "3mf" and unit in _3MF_UNITS:
        mm, text = _3MF_UNITS[unit], "%s (3MF)" % _3MF_UNIT_TEXT[unit]
    elif kind == "3mf":
        raise ValueError("the 3MF file names an unknown unit \"%s\": give units (mm, cm, m or in)" % unit[:20])
    elif float(np.max(mesh.extents)) < 5:
        mm, text = 1000.0, "metres (guessed: the model is under 5 units across)"
    else:
        mm, text = 1.0, "millimetres (guessed from the size)"
    return mm, text, "z" if kind in ("stl", "3mf", "off") else "y"


def _trimesh_scan(body, kind, resolver):
    import trimesh

    try:
        # the shape alone: the readers open textures with Pillow by every format it knows (PostScript
        # through Ghostscript among them), and no texture is used
        loaded = trimesh.load(_sio.BytesIO(body), file_type=kind, force="mesh", process=False, resolver=resolver,
                              skip_materials=True)
    except ValueError:
        raise
    except Exception as e:
        raise ValueError("the %s file could not be read: %s" % (kind.upper(), str(e) or type(e).__name__)) from None
    if not isinstance(loaded, trimesh.Trimesh) or len(loaded.faces) == 0:
        raise ValueError(_NO_SURFACE)
    _check_counts(len(loaded.faces), len(loaded.vertices))
    unit = str((loaded.metadata or {}).get("units") or "")
    # geometry only: corners split by texture seams or an STL's loose triangles are joined again
    mesh = trimesh.Trimesh(vertices=np.asarray(loaded.vertices, dtype=np.float64),
                           faces=np.asarray(loaded.faces), process=False)
    mesh.merge_vertices(merge_tex=True, merge_norm=True)
    return _touching_bodies_apart(mesh), unit


def _touching_bodies_apart(mesh):
    """Joining corners at one place joins bodies that touch (tiles side by side): the edges where they meet
    are shared by four faces or more, and faces lying on each other become twins. Around such an edge each
    face is paired with the face of the other winding met first turning from it through its own material; the
    faces so paired, and across every plain edge (never between twins), are one body, and every body gets its
    own corners again, closed on its own."""
    faces = np.asarray(mesh.faces, dtype=np.int64)
    if len(faces) == 0:
        return mesh
    edges = np.sort(faces[:, [0, 1, 1, 2, 2, 0]].reshape(-1, 2), axis=1)
    _, e_inv, e_counts = np.unique(edges, axis=0, return_inverse=True, return_counts=True)
    e_inv = e_inv.reshape(-1)
    if not (e_counts > 2).any():
        return mesh
    from scipy import sparse
    from scipy.sparse.csgraph import connected_components

    _, f_inv, f_counts = np.unique(np.sort(faces, axis=1), axis=0, return_inverse=True, return_counts=True)
    twin = f_counts[f_inv.reshape(-1)] > 1
    pairs = np.asarray(mesh.face_adjacency).reshape(-1, 2)
    links = [pairs[~twin[pairs[:, 0]] | ~twin[pairs[:, 1]]]]
    v = np.asarray(mesh.vertices, dtype=np.float64)
    normals = np.asarray(mesh.face_normals, dtype=np.float64)
    crowded = np.flatnonzero(e_counts[e_inv] > 2)  # half-edges, as face * 3 + side
    order = np.argsort(e_inv[crowded], kind="stable")
    crowded = crowded[order]
    starts = np.flatnonzero(np.r_[True, np.diff(e_inv[crowded]) != 0])
    for group in np.split(crowded, starts[1:]):
        fs, sides = group // 3, group % 3
        a, b = faces[fs, sides], faces[fs, (sides + 1) % 3]
        u = a[0]
        d = v[b[0]] - v[a[0]]
        d /= max(np.linalg.norm(d), 1e-12)
        third = v[faces[fs, (sides + 2) % 3]] - v[u]
        wing = third - np.outer(third @ d, d)
        wing /= np.maximum(np.linalg.norm(wing, axis=1), 1e-12)[:, None]
        ref, side = wing[0], np.cross(d, wing[0])
        angle = np.arctan2(wing @ side, wing @ ref)
        forward = a == u  # the half-edge runs along d
        for k in range(len(fs)):
            turn = 1.0 if np.dot(np.cross(wing[k], -normals[fs[k]]), d) > 0 else -1.0
            mates = np.flatnonzero(forward != forward[k])
            if len(mates) == 0:
                continue
            gap = np.mod(turn * (angle[mates] - angle[k]), 2 * np.pi)
            gap[gap < 1e-9] = 2 * np.pi  # a face lying on this one closes nothing
            links.append(np.array([[fs[k], fs[mates[int(np.argmin(gap))]]]]))
    links = np.concatenate(links)
    n = len(faces)
    graph = sparse.coo_matrix((np.ones(len(links), dtype=np.int8), (links[:, 0], links[:, 1])), shape=(n, n))
    count, labels = connected_components(graph, directed=False)
    if count <= 1:
        return mesh
    return mesh.submesh([np.flatnonzero(labels == c) for c in range(count)], append=True)


def _load_scan(data, name, units="auto"):
    """The scan as a mesh in millimetres with Z up, and how it was read."""
    kind = _file_type(name)
    resolver = _zip_resolver("", {})  # a glTF sent alone reads nothing from the disk
    sizes = {}
    if kind == "zip":
        name, data, companions = _zip_pick(data)
        kind = _file_type(name)
        resolver = _zip_resolver(_posix.dirname(name), companions)
        folder = _posix.dirname(name)
        sizes = {(k[len(folder) + 1:] if folder else k): len(v) for k, v in companions.items()
                 if not folder or k.startswith(folder + "/")}
    if kind not in SCAN_EXTS:
        raise ValueError("unknown 3D format .%s: send USDZ, OBJ, PLY, GLB, STL or a ZIP of them" % kind)
    told = _told_unit(units)
    if kind in _USD_TYPES:
        mesh, stage_mm, up = _usd_mesh(data, kind)
        if told in SCAN_UNITS:
            mm, text = SCAN_UNITS[told], told + " (as told)"
        else:
            mm = stage_mm
            text = "from the USD file" + (" (metres)" if abs(mm - 1000.0) < 1e-9
                                          else " (%s mm per unit)" % _unit_text(mm))
    else:
        if kind == "3mf":
            _check_3mf(data)
        _declared_counts(data, kind, sizes)
        mesh, unit = _trimesh_scan(data, kind, resolver)
        mm, text, up = _scan_units(kind, mesh, told, unit if kind == "3mf" else "")
    mesh.apply_scale(mm)
    if up == "y":
        _y_up_to_z_up(mesh)
    return mesh, {"format": kind, "units": text, "up": "z" if up == "z" else "y"}


# -- the table --


def _plane_fit(centres, weights):
    a = np.column_stack([centres[:, 0], centres[:, 1], np.ones(len(centres))])
    w = np.sqrt(np.maximum(weights, 0.0))
    coef, *_ = np.linalg.lstsq(a * w[:, None], centres[:, 2] * w, rcond=None)
    return coef


def _plane_dist(coef, points):
    a, b, c = coef
    return (points[:, 2] - (a * points[:, 0] + b * points[:, 1] + c)) / _smath.sqrt(a * a + b * b + 1.0)


def _upward_direction(normals, areas, up):
    """The direction most of the upward area faces (a tilted table's, with the object's tops on it): the
    area-weighted mean of the upward normals, narrowed to those within 8° of it."""
    n = np.asarray(normals)[up]
    w = np.asarray(areas)[up]
    d = np.array([0.0, 0.0, 1.0])
    for cone in (30.0, 15.0, 8.0, 8.0):
        near = n @ d >= _smath.cos(_smath.radians(cone))
        if not near.any():
            break
        mean = (n[near] * w[near, None]).sum(axis=0)
        if not np.linalg.norm(mean) > 0:
            break
        d = mean / np.linalg.norm(mean)
    return d


def _floor_plane(mesh, t):
    """(unit normal, offset, noise) of the table under the object, or None. A table tilted up to 25° is
    looked for level: the mesh is turned by the tilt of its upward faces before the height bins."""
    normals, areas = np.asarray(mesh.face_normals), np.asarray(mesh.area_faces)
    total = float(areas.sum())
    up = normals[:, 2] >= _smath.cos(_smath.radians(30))
    if total <= 0 or areas[up].sum() < 0.05 * total:
        return None
    level = np.eye(3)
    facing = _upward_direction(normals, areas, up)
    if facing[2] < 1.0 - 1e-9:
        level = _rotation_onto(facing, [0.0, 0.0, 1.0])
    found = _level_floor_plane(mesh, t, level)
    if found is None:
        return None
    normal, offset, noise = found
    normal = level.T @ normal  # back to the scan's own frame; normal . p keeps its value under a turn
    if _too_steep(normal):
        return None
    return normal, offset, noise


_EXACT_FLAT = 0.001  # mm: a flat face this exact is drawn, not scanned


def _too_steep(normal):
    """Whether a table plane tilts more than 25°, to the tenth of a degree its tilt is told in (a table laid at 25°
    measures a few thousandths more through its noise)."""
    return round(_smath.degrees(_smath.acos(min(1.0, float(normal[2])))), 1) > 25.0


def _closed_solid(mesh):
    """The mesh wound outward when it is closed and bounds a solid, however its writer wound the triangles (a
    turned triangle makes no scan of an exact model); None when it is open. Outward before the table is looked
    for: a model wound inside out has its bottom facing up, as a table's top does."""
    if not mesh.is_watertight:
        return None
    if mesh.is_winding_consistent:
        wound = mesh
    else:
        wound = mesh.copy()
        wound.fix_normals(multibody=False)
        if not wound.is_winding_consistent:
            return None
    if wound.volume < 0:  # all of it inside out: turned as one, so that a hollow's inner wall stays inward
        wound = wound.copy() if wound is mesh else wound
        wound.invert()
    return wound


def _level_floor_plane(mesh, t, level):
    """The table search in the mesh turned by `level` (3 x 3): (unit normal, offset, noise) in that frame."""
    verts = np.asarray(mesh.vertices, dtype=np.float64) @ level.T
    normals = np.asarray(mesh.face_normals) @ level.T
    areas = np.asarray(mesh.area_faces)
    centres = np.asarray(mesh.triangles_center, dtype=np.float64) @ level.T
    total = float(areas.sum())
    up = normals[:, 2] >= _smath.cos(_smath.radians(30))
    if total <= 0 or areas[up].sum() < 0.05 * total:
        return None
    zmin, zmax = (float(verts[:, 2].min()), float(verts[:, 2].max())) if len(verts) else (np.nan, np.nan)
    if not (_smath.isfinite(zmin) and _smath.isfinite(zmax)):
        return None
    # a stray point far away makes the height huge: the bins widen so that their number stays bounded (the
    # tolerance of the plane stays t)
    w = max(t, 0.6 * (zmax - zmin) / _FLOOR_BINS)
    edges = np.linspace(zmin, zmin + w * (int(0.6 * (zmax - zmin) / w) + 1), int(0.6 * (zmax - zmin) / w) + 2)
    if len(edges) < 2:
        return None
    up_idx = np.flatnonzero(up)
    weights, _ = np.histogram(centres[up_idx, 2], bins=edges, weights=areas[up_idx])
    for b in np.argsort(-weights, kind="stable")[:5]:
        if weights[b] < 0.06 * total:
            break
        middle = (edges[b] + edges[b + 1]) / 2.0
        sel = up_idx[np.abs(centres[up_idx, 2] - middle) <= (w + t) / 2.0]
        coef = None
        for _ in range(2):
            if len(sel) < 3:
                break
            coef = _plane_fit(centres[sel], areas[sel])
            sel = up_idx[np.abs(_plane_dist(coef, centres[up_idx])) <= t]
        if coef is None or len(sel) < 3:
            continue
        a, bb, c = coef
        normal = np.array([-a, -bb, 1.0])
        normal /= np.linalg.norm(normal)
        if _too_steep(level.T @ normal):
            continue
        if areas[sel].sum() < 0.05 * total:
            continue
        if np.mean(_plane_dist(coef, verts) > -2 * t) < 0.9:
            continue
        above = _plane_dist(coef, centres) > max(2 * t, 1.0)
        if areas[above].sum() < 0.01 * total:
            continue
        noise = float(np.percentile(np.abs(_plane_dist(coef, centres[sel])), 90))
        offset = float(c * normal[2])  # the plane's points p satisfy normal . p = offset
        return normal, offset, noise
    return None


# -- cleaning --


def _cap_bottom(mesh, z):
    """Closes the open cut at height z with a floor facing down; a hole through the object stays open."""
    import manifold3d
    import trimesh
    from shapely.geometry import Polygon

    loops = []
    try:
        outline = mesh.outline()
        discrete = outline.discrete
    except Exception:
        discrete = []
    for loop in discrete:
        loop = np.asarray(loop)
        if len(loop) < 4 or not np.allclose(loop[0], loop[-1]) or np.abs(loop[:, 2] - z).max() > 0.0001:
            continue
        poly = Polygon(loop[:-1, :2]).buffer(0)
        if not poly.is_empty:
            loops.append(poly)
    if not loops:
        return mesh
    region = loops[0]
    for poly in loops[1:]:
        region = region.symmetric_difference(poly)  # even-odd: a loop inside another is a hole
    pieces = [p for p in getattr(region, "geoms", [region]) if isinstance(p, Polygon) and p.area > 0.01]
    floors = []
    for poly in pieces:
        from shapely.geometry.polygon import orient

        poly = orient(poly, 1.0)  # outline counter-clockwise, holes clockwise
        rings = [np.asarray(poly.exterior.coords)[:-1, :2]] + [np.asarray(r.coords)[:-1, :2] for r in poly.interiors]
        tris = np.asarray(manifold3d.triangulate(rings), dtype=np.int64).reshape(-1, 3)
        flat = np.vstack(rings)
        vertices = np.column_stack([flat, np.full(len(flat), z)])
        floors.append(trimesh.Trimesh(vertices=vertices, faces=tris[:, ::-1], process=False))  # facing down
    if not floors:
        return mesh
    joined = trimesh.util.concatenate([mesh] + floors)
    joined.merge_vertices(digits_vertex=4)
    return joined


_SEALED_WORK = 20000000  # triangle-and-point pairs the search for sealed hollows may weigh
_SEALED_PIECES = 64  # and the largest small pieces it looks at (a scan's dust may be thousands)


def _sealed_inside(mesh, labels, small, big):
    """Of the small pieces (largest first), the closed ones wholly inside a large piece: a hollow's wall (or an
    island in it), which is part of the object, never dust around it. The search stops at its work bound."""
    order = np.argsort(labels, kind="stable")
    starts = np.searchsorted(labels[order], np.arange(len(np.bincount(labels)) + 1))
    faces_of = lambda c: order[starts[c]:starts[c + 1]]  # noqa: E731
    outers = [mesh.submesh([faces_of(c)], append=True) for c in big]
    boxes = [np.asarray(o.bounds) for o in outers]
    work, inside = 0, []
    for c in small[:_SEALED_PIECES]:
        piece = mesh.submesh([faces_of(c)], append=True)
        if not piece.is_watertight:
            continue
        lo, hi = piece.bounds
        v = np.asarray(piece.vertices, dtype=np.float64)
        probes = v[np.unique(np.linspace(0, len(v) - 1, min(len(v), 8)).astype(np.int64))]
        for outer, box in zip(outers, boxes):
            if not (np.all(box[0] <= lo) and np.all(hi <= box[1])):
                continue
            work += len(probes) * len(outer.faces)
            if work > _SEALED_WORK:
                return inside
            tri = outer.triangles
            if all(abs(_winding_number(tri, p)) > 0.5 for p in probes):
                inside.append(c)
                break
    return inside


_DUST_SIDE = 0.05  # a piece this share of the longest piece's length is part of the object, whatever its surface
_DUST_MM = 2.0  # and one no longer than this along any side is dust, whatever its share: below what a phone scan resolves


def _keep_object(mesh, mm=1.0):
    """The largest piece by area, every piece of at least a tenth of it, every piece long against the longest one
    (a block of a CAD export, a part beside the object: its surface says little) and every closed piece sealed
    inside one of those; how many went, and the longest side of each piece that went. mm: millimetres per unit of
    the mesh, what dust and a body are told apart in."""
    count, labels = _face_shells(mesh)
    if count <= 1:
        return mesh, 0, []
    area = np.bincount(labels, weights=mesh.area_faces, minlength=count)
    side = _shell_sides(mesh, labels, count)
    # a long piece has a body too: a sliver of noise thinner than a millimetre is nothing a scan resolves
    big = (area >= 0.1 * area.max()) | ((side >= _DUST_SIDE * side.max()) & (side * mm > _DUST_MM)
                                        & (_shell_thickness(mesh, labels, count) * mm >= _BODY_MM))
    small = [int(c) for c in np.argsort(-area, kind="stable") if not big[c]]
    keep = np.concatenate([np.flatnonzero(big), np.asarray(_sealed_inside(mesh, labels, small,
                                                                          np.flatnonzero(big)), dtype=np.int64)])
    kept = mesh.submesh([np.flatnonzero(np.isin(labels, keep))], append=True)
    return kept, int(count - len(keep)), [float(side[c]) for c in range(count) if c not in set(keep.tolist())]


def _dust_text(widths_mm):
    return _dropped_text(widths_mm, "a tenth of the object's surface, and under %d%% of its length or %s mm, or "
                                    "thinner than %s mm" % (round(100 * _DUST_SIDE), _num(_DUST_MM), _num(_BODY_MM)))


_REPAIR_MIN_FACES = 20  # an open piece smaller than this is scan dust, never worth a repair


def _closed_manifold(mesh, limit):
    """One closed solid of the scan's pieces: closed ones as they are, however few their triangles, the rest
    repaired each on its own; and how many pieces went (open dust, failed repairs)."""
    if len(mesh.faces) > limit:
        mesh = _decimated(mesh, limit)
    count, labels = _face_shells(mesh)
    shells, dropped = [], 0
    for c in range(count):
        faces = np.flatnonzero(labels == c)
        piece = mesh.submesh([faces], append=True)
        closed = piece.is_watertight and piece.is_winding_consistent
        if not closed and len(faces) < _REPAIR_MIN_FACES:
            dropped += 1
            continue
        piece, how = _repaired_piece(piece)
        if piece is None:
            dropped += 1
            continue
        if how.startswith("open: "):
            # a repair that would drop most of a piece is never taken: the part would be measured without it
            lo, hi = piece.bounds
            raise ValueError("the scan could not be closed without losing part of it: the repair of its piece of "
                             "%s mm would keep only %s; scan it again from all sides"
                             % (" × ".join("%.1f" % x for x in hi - lo), how[len("open: "):]))
        piece.fix_normals(multibody=False)
        shells.append(piece)
    # a shell sealed inside another is the wall of a hollow: it is taken away, never filled in
    solid = _solid_of_shells(shells)
    if solid is None or solid.is_empty():
        raise ValueError("the scan could not be closed into a solid: scan it again from all sides")
    return solid, dropped


def _smooth(mesh, passes, pinned=None):
    """Taubin passes over the umbrella Laplacian, 0.5 on even passes and -0.53 on odd ones; pinned vertices
    go back to their place after every pass."""
    if passes <= 0 or len(mesh.vertices) == 0:
        return mesh
    mean, lonely = _neighbour_mean(mesh)
    v = np.asarray(mesh.vertices, dtype=np.float64).copy()
    keep = None if pinned is None else np.asarray(pinned)
    fixed = v[keep].copy() if keep is not None and keep.size else None
    for k in range(int(passes)):
        step = mean @ v - v
        step[lonely] = 0.0
        v += (_TAUBIN_SHRINK if k % 2 == 0 else _TAUBIN_INFLATE) * step
        if fixed is not None:
            v[keep] = fixed
    mesh.vertices = v
    return mesh


# -- symmetry --


def _plane_score(tests, tree, normal, offset):
    d = tests @ normal - offset
    mirrored = tests - 2.0 * d[:, None] * normal[None, :]
    dist, _ = tree.query(mirrored)
    dist = np.sort(dist)
    return float(dist[: max(1, len(dist) // 2)].mean())


_SYM_ADDED = 0.001  # share of the volume a completion must add, once worn by the noise, to have completed anything


def _noise_sd(mesh):
    """The spread of a scan's surface noise (mm), the lesser of two readings that the surface's own shape can
    only inflate: how far each corner lies off the mean of its neighbours along its normal (a coarse exact mesh
    has every corner on an edge of its facets, so this reads its faceting as noise), and how far the surface
    strays from a plane fitted to each small patch of it (a patch spans a few corners, so curves bend it a
    little and facets not at all)."""
    if len(mesh.vertices) == 0 or len(mesh.edges_unique) == 0:
        return 0.0
    mean_of_neighbours, lonely = _neighbour_mean(mesh)
    v = np.asarray(mesh.vertices, dtype=np.float64)
    off = np.einsum("ij,ij->i", mean_of_neighbours @ v - v, np.asarray(mesh.vertex_normals))[~lonely]
    # a corner's own noise and its neighbours' mean (about six of them) together spread about 1.08 times as far
    corners = float(np.median(np.abs(off))) / 0.6745 / 1.08 if len(off) else 0.0
    # patches of two widths: the noise reads alike in both (within a sixth), while a coarse mesh's rims and bends,
    # which patches as wide as its facets straddle, make the wider read many times more
    wide = _patch_noise(mesh, _PATCH_SPAN)
    narrow = _patch_noise(mesh, _PATCH_SPAN_NARROW) / _PATCH_NARROW
    return min(corners, narrow if wide > _PATCH_STRADDLED * narrow else wide)


_PATCH_POINTS = 24  # surface points a patch is fitted to
_PATCH_SPAN = 2.0  # patch radius in corner spacings: a few corners' noise shows in it
_PATCH_SPREAD = 0.38  # median distance from a patch's plane of a surface whose corners spread by 1 (a little less where
# the noise is a good share of the spacing: the corners' own reading bounds it there)
_PATCH_SPAN_NARROW = 1.5
_PATCH_NARROW = 0.78  # what the narrower patches read of the noise the wider read (0.69-0.85 on jittered surfaces)
_PATCH_STRADDLED = 2.0  # the wider reading this many times the narrower: its patches straddle the facets' rims


def _patch_noise(mesh, span):
    """The median distance of surface points from the plane fitted to their nearest neighbours, in noise
    spreads (calibrated on jittered surfaces); span: the patches' radius in corner spacings."""
    from scipy.spatial import cKDTree

    area = float(mesh.area)
    if not area > 0 or len(mesh.vertices) < 2:
        return 0.0
    # the spacing of the corners, whatever the triangles' shape: a drawn mesh's long slivers are narrow
    spacing = float(np.median(cKDTree(mesh.vertices).query(mesh.vertices, k=2)[0][:, 1]))
    count = int(min(200000, max(4000, _PATCH_POINTS * area / (np.pi * (span * spacing) ** 2))))
    points, _ = _sample_surface(mesh, count)
    probes = points[:: max(1, count // 3000)]
    _, idx = cKDTree(points).query(probes, k=_PATCH_POINTS)
    patch = points[idx]
    centre = patch.mean(axis=1)
    spread = patch - centre[:, None, :]
    _, vectors = np.linalg.eigh(np.einsum("nki,nkj->nij", spread, spread))
    dist = np.abs(np.einsum("ni,ni->n", probes - centre, vectors[:, :, 0]))
    return float(np.median(dist)) / _PATCH_SPREAD


_SYM_THICK_SDS = 3.0  # what a completion adds counts only where it is thicker than this many noise spreads
_SYM_THICK_MIN = 0.3  # mm: and never thinner than this, the rounding of the facets of a curved cut
_SYM_ROUND = 0.8  # a body is round when this share of the planes through it score alike
_SYM_DENSE = 100000  # surface samples the plane through a round body's feature is judged on


def _thick_added(before, after, noise):
    """The volume of what a completion adds that is thicker than the noise all round (mm³): what is left of it
    once worn away by that much from every side (its copies moved that far in 14 directions, intersected). A
    skin the noise makes where the copy stands proud wears away, a missing ear or end does not."""
    if after is None:
        return 0.0
    added = after - before
    if added.is_empty() or added.volume() <= 0:
        return 0.0
    worn = _worn(added, max(_SYM_THICK_MIN, _SYM_THICK_SDS * noise))
    return 0.0 if worn is None else float(worn.volume())


def _worn(solid, least):
    """What is left of a solid worn away by least from every side (its copies moved that far in 14 directions,
    intersected), or None when nothing is."""
    worn = solid
    for d in _WEAR_DIRECTIONS:
        worn = worn ^ solid.translate(tuple(least * d))
        if worn.is_empty():
            return None
    return worn


def _kept_whole(before, completed, noise):
    """The completion with what of the scan it leaves out put back where that is thicker than the noise: the
    kept half's own chip, mirrored, would cut into the other half what it has there. Only the skin the noise
    makes where the other half stands proud of the image is left out."""
    if completed is None:
        return None
    lost = before - completed
    if lost.is_empty() or lost.volume() <= 0:
        return completed
    least = max(_SYM_THICK_MIN, _SYM_THICK_SDS * noise)
    core = _worn(lost, least)
    if core is None:
        return completed
    # the worn core grown back by as much, within what was left out: the block itself, not the skin around it
    grown = _union([core] + [core.translate(tuple(least * d)) for d in _WEAR_DIRECTIONS]) ^ lost
    return _union([completed, grown])


_WEAR_DIRECTIONS = [np.array(d, dtype=np.float64) / np.linalg.norm(d) for d in
                    ((1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1),
                     (1, 1, 1), (1, 1, -1), (1, -1, 1), (1, -1, -1), (-1, 1, 1), (-1, 1, -1), (-1, -1, 1),
                     (-1, -1, -1))]
_SYM_LOST = 0.05  # share of the part a completion may leave out at most (the facets of a curved cut, noise)
_SYM_LOST_WEIGHT = 10.0
_SYM_SEARCH_FACES = 20000  # the offset is fitted on a copy this light; the completion is made on the whole


def _completion_cost(solid, n, off, side):
    """(volume added, volume of the part the completion leaves out) when completing across normal . p = off."""
    whole, _ = _mirror_complete(solid, n, off, side)
    if whole is None:
        return 0.0, _solid_volume(solid)
    return _solid_volume(whole) - _solid_volume(solid), _solid_volume(solid - whole)


def _fit_offset(solid, n, off, extent, intact):
    """The offset, near off, of the smallest completion that keeps the whole part: the intact side mirrored
    must cover the other (a plane moved towards the intact side cuts it shorter, one moved away makes the part
    longer). intact(offset) names the side kept there (None: the fuller). (offset, volume added, side), or None
    when no offset near keeps the part."""
    volume = _solid_volume(solid)
    step = 0.02 * extent
    best = None
    trials = [off + k * step for k in range(-4, 5)]
    for _ in range(6):
        for o in trials:
            side = intact(o)
            added, lost = _completion_cost(solid, n, o, side)
            # what is left out weighs far more than what is added: the part itself must stay whole
            cost = added + _SYM_LOST_WEIGHT * lost
            if lost <= _SYM_LOST * volume and (best is None or cost < best[2]):
                best = (float(o), added, cost, side)
        if best is None:
            return None
        step /= 2.0
        trials = [best[0] - step, best[0] + step]
    return best[0], best[1], best[3]


def _mirror_mismatch(tests, tree, normal, offset):
    """The mean distance of the mirrored surface points from the surface: every point, a feature included."""
    d = tests @ normal - offset
    dist, _ = tree.query(tests - 2.0 * d[:, None] * normal[None, :])
    return float(np.mean(dist))


_SIDE_POINTS = 40000  # surface samples the halves are compared on
_SIDE_PATCH = 16  # each averaged with its nearest neighbours: the noise evens out over a patch, a chip does not
_SIDE_PROBES = 10000  # of them mirrored at each offset tried (the tree keeps them all, so none is far from the next)


def _patch_surface(mesh):
    """The surface averaged over small patches: points (each the mean of its nearest samples), their outward
    normals, the tree of the points, and the probes among them that are mirrored."""
    from scipy.spatial import cKDTree

    points, faces = _sample_surface(mesh, _SIDE_POINTS)
    _, idx = cKDTree(points).query(points, k=_SIDE_PATCH)
    centres = points[idx].mean(axis=1)
    normals = np.asarray(mesh.face_normals)[faces][idx].mean(axis=1)
    normals /= np.maximum(np.linalg.norm(normals, axis=1), _TINY)[:, None]
    probes = centres[:: max(1, len(centres) // _SIDE_PROBES)]
    return centres, normals, cKDTree(centres), probes


def _intact_side(surface, n, off, least):
    """The half (1: along the normal, -1: against it; None when neither) that has what the other lacks: its
    surface mirrored stands out of the part where the other's lacks it, and the other's mirrored sinks into it
    where a chip was cut. Judged region by region on the surface averaged over patches, so the noise that moves
    each half's volume either way evens out; least: the depth in mm that counts."""
    centres, normals, tree, probes = surface
    d = probes @ n - off
    mirrored = probes - 2.0 * d[:, None] * n[None, :]
    dist, near = tree.query(mirrored)
    depth = np.einsum("ij,ij->i", mirrored - centres[near], normals[near])
    # off the surface by its depth past the nearest patch's plane: the nearest patch point itself lies up to a
    # spacing away along the surface
    out = (dist > least) & (depth > least)
    sunk = (dist > least) & (depth < -least)
    # the part this side has past the other, both ways it shows
    more = [np.count_nonzero(out & (s * d > 0)) + np.count_nonzero(sunk & (s * d < 0)) for s in (1, -1)]
    return None if more[0] == more[1] else 1 if more[0] > more[1] else -1


def _symmetry_plane(mesh, axis="auto", noise=0.0):
    """(normal, offset, mean mismatch in mm, whether a broken side was found: None when no plane keeps the part
    whole, the intact half: 1 along the normal, -1 against it, None for the fuller) of the vertical mirror plane
    to complete across: the plane of a named axis, or with "auto", of the planes the part is symmetric across,
    the one whose completion adds least while adding something thicker than the noise (noise: its spread in mm;
    a plane the part is whole across completes nothing, one it is not symmetric across adds a lot). A round body
    is judged about the plane through its feature. The offset is fitted to the intact side."""
    from scipy.spatial import cKDTree

    samples, _ = _sample_surface(mesh, 6000)
    tree = cKDTree(samples)
    tests = samples[:: max(1, len(samples) // 2000)]
    extent = float(max(mesh.extents[0], mesh.extents[1]))
    search_all = axis not in ("x", "y")
    angles = [0.0] if axis == "x" else [90.0] if axis == "y" else [6.0 * k for k in range(30)]

    def normal_of(deg):
        r = _smath.radians(deg)
        return np.array([_smath.cos(r), _smath.sin(r), 0.0])

    per_angle = []
    for deg in angles:
        n = normal_of(deg)
        middle = float(np.median(samples @ n))
        best = None
        for off in np.linspace(middle - 0.3 * extent, middle + 0.3 * extent, 25):
            sc = _plane_score(tests, tree, n, off)
            if best is None or sc < best[0]:
                best = (sc, deg, float(off))
        da, do = 3.0, 0.0125 * extent
        for _ in range(4):
            score, d0, o0 = best
            for a in ((d0 - da, d0, d0 + da) if search_all else (d0,)):
                for o in (o0 - do, o0, o0 + do):
                    sc = _plane_score(tests, tree, normal_of(a), o)
                    if sc < best[0]:
                        best = (sc, a, o)
            da, do = da / 2.0, do / 2.0
        per_angle.append(best)
    per_angle.sort()
    floor = per_angle[0][0]
    candidates, round_body = [], None
    if search_all and sum(1 for sc, _, _ in per_angle if sc <= 1.5 * floor + 1e-9) >= _SYM_ROUND * len(per_angle):
        # a round body (a cup, a jug, a knob): every plane through its axis scores alike on the better half of
        # its surface, so the plane through its one feature is the plane it is judged about
        # the axis: the point every plane through it passes, fitted to them all
        rows = np.array([normal_of(deg)[:2] for _, deg, _ in per_angle])
        centre = np.linalg.lstsq(rows, np.array([off for _, _, off in per_angle]), rcond=None)[0]

        # judged on a dense copy of the surface: a feature a degree off the plane moves by less than the
        # spacing of the samples the planes were found on
        dense_points = _sample_surface(mesh, _SYM_DENSE)[0]
        dense = cKDTree(dense_points)

        def through(deg):
            return _mirror_mismatch(tests, dense, normal_of(deg), float(normal_of(deg)[:2] @ centre))

        # every plane through a feature (the pointer, the handle, the chip too) is a dip of the mismatch: each is
        # tried, since the largest asymmetry may be the break itself, and the plane through it completes nothing
        sweep = [through(d) for d in range(180)]
        dips = sorted((sweep[k], float(k)) for k in range(180)
                      if sweep[k] <= sweep[k - 1] and sweep[k] <= sweep[(k + 1) % 180])
        per_angle = []
        for _, best_deg in dips[:_SYM_ROUND_PLANES]:
            for span, step in ((1.0, 0.1), (0.1, 0.01)):
                best_deg = min(np.arange(best_deg - span, best_deg + span + step / 2, step), key=through)
            off = float(normal_of(best_deg)[:2] @ centre)
            per_angle.append((_plane_score(tests, tree, normal_of(best_deg), off), float(best_deg), off))
        floor = min(sc for sc, _, _ in per_angle)
        round_body = (centre, dense_points)
    for score, deg, off in per_angle:
        if score > 1.5 * floor + 1e-9 or len(candidates) >= (3 if round_body is None else _SYM_ROUND_PLANES):
            continue
        if any(abs((deg - d + 90.0) % 180.0 - 90.0) < 10.0 for _, d, _ in candidates):
            continue  # the same plane found from a neighbouring angle
        candidates.append((score, deg, off))
    light = mesh if len(mesh.faces) <= _SYM_SEARCH_FACES else _decimated(mesh, _SYM_SEARCH_FACES)
    try:
        solid = _to_solid(light)
    except ValueError:
        solid = _to_solid(mesh)
    volume = _solid_volume(solid)
    least = max(_SYM_THICK_MIN, _SYM_THICK_SDS * noise)
    envelope = None if round_body is None else _round_envelope(round_body[1], round_body[0], least)
    surface = _patch_surface(mesh)
    found, whole = [], False
    for score, deg, off in candidates:
        n = normal_of(deg)

        # the half kept is the intact one, not the fuller: the noise moves the halves' volumes by more than a chip
        def intact(o, n=n):
            return _intact_side(surface, n, o, least)

        if envelope is not None and _stray_features(solid, _mirror_complete(solid, n, off, intact(off))[0],
                                                    envelope) > _SYM_ADDED * volume:
            continue  # copies a feature across the body whatever the offset: never worth fitting
        fit = _fit_offset(solid, n, off, extent, intact)
        if fit is None:
            continue
        side = fit[2]
        completed = _mirror_complete(solid, n, fit[0], side)[0]
        # something is completed only where one side lacks what the other has, more than the noise makes
        added = _thick_added(solid, completed, noise)
        if added <= _SYM_ADDED * volume:
            whole = True
            continue
        if envelope is not None and _stray_features(solid, completed, envelope) > _SYM_ADDED * volume:
            continue  # a second pointer or handle: what this completion adds, the whole part never had
        found.append((added, n, fit[0], score, completed, side))
    if whole and envelope is not None:
        # a round part whole across a plane through its features: a completion across another plane that adds
        # mostly beside those features, not within the round body where a chip would be, is a tilted copy of one
        found = [f for f in found if _thick_added(solid - envelope, f[4] - envelope, noise) <= _SYM_BESIDE * f[0]]
    chosen = min(found, key=lambda f: f[0]) if found else None
    if chosen is None:
        # False: the part is whole across a plane; None: no plane keeps the part whole when mirrored
        score, deg, off = candidates[0]
        return normal_of(deg), off, score, (False if whole else None), None
    _, n, off, score, _, side = chosen
    return n, off, _plane_score(tests, tree, n, off), True, side


_SYM_ROUND_PLANES = 4  # planes through a round body's features that are tried
_SYM_BESIDE = 0.2  # share of what a round part's completion adds that may stand outside its round body
_SYM_ROUND_HEIGHTS = 48
_SYM_ROUND_SIDES = 36
_SYM_TOUCH = 0.1  # share of an added feature's surface that must lie on a feature of the part it completes


def _round_envelope(points, centre, pad):
    """The body of revolution a round part fills on most of its sides, grown by pad: at each height the radius
    the surface reaches in the median direction. A pointer, a handle or a spout stands outside it; a chip lies
    within it."""
    import manifold3d

    d = points[:, :2] - np.asarray(centre, dtype=np.float64)[None, :]
    r = np.hypot(d[:, 0], d[:, 1])
    z = points[:, 2]
    lo, hi = float(z.min()), float(z.max())
    step = max(hi - lo, _TINY) / _SYM_ROUND_HEIGHTS
    zb = np.minimum(((z - lo) / step).astype(np.int64), _SYM_ROUND_HEIGHTS - 1)
    ab = np.minimum(((np.arctan2(d[:, 1], d[:, 0]) + np.pi) / (2 * np.pi) * _SYM_ROUND_SIDES).astype(np.int64),
                    _SYM_ROUND_SIDES - 1)
    reach = np.zeros((_SYM_ROUND_HEIGHTS, _SYM_ROUND_SIDES))
    np.maximum.at(reach, (zb, ab), r)
    radius = np.median(reach, axis=1)
    rings = [manifold3d.Manifold.cylinder(step + 2 * pad, float(rad) + pad, float(rad) + pad, 96).translate(
        (float(centre[0]), float(centre[1]), lo + k * step - pad)) for k, rad in enumerate(radius) if rad > 0]
    return _union(rings)


def _stray_features(solid, completed, envelope):
    """The volume a completion adds outside a round part's body of revolution that completes none of the part's
    own features there: a copy of a feature set somewhere the part has none."""
    from scipy.spatial import cKDTree

    if completed is None or envelope is None:
        return 0.0
    outside = (completed - solid) - envelope
    if outside.is_empty():
        return 0.0
    own = solid - envelope
    own_points = None if own.is_empty() else _sample_surface(_to_mesh(own), 20000)[0]
    touch = 0.5 * _SYM_THICK_MIN
    stray = 0.0
    for piece in outside.decompose():
        v = float(piece.volume())
        if v <= 0:
            continue
        if own_points is not None:
            near, _ = cKDTree(own_points).query(_sample_surface(_to_mesh(piece), 2000)[0])
            if np.mean(near <= touch + _SYM_THICK_MIN) >= _SYM_TOUCH:
                continue  # the rest of a feature the part has (half a handle broken off)
        stray += v
    return stray


def _sample_surface(mesh, count):
    """Points spread over the surface by area, the same for the same mesh (seed 0)."""
    rng = np.random.default_rng(0)
    areas = mesh.area_faces
    probs = areas / areas.sum()
    faces = rng.choice(len(areas), size=count, p=probs)
    tri = mesh.triangles[faces]
    u, v = rng.random(count), rng.random(count)
    flip = u + v > 1
    u[flip], v[flip] = 1 - u[flip], 1 - v[flip]
    points = tri[:, 0] + u[:, None] * (tri[:, 1] - tri[:, 0]) + v[:, None] * (tri[:, 2] - tri[:, 0])
    return points, faces


_MIRROR_OVERLAP = 0.01  # mm


def _mirror_complete(solid, normal, offset, side=None):
    """The given half (1: along the normal, -1: against it; None: the fuller) of the solid joined with its
    mirror image, and the symmetry record."""
    n = np.asarray(normal, dtype=float)
    pos = solid.trim_by_plane(tuple(n), float(offset))
    neg = solid.trim_by_plane(tuple(-n), float(-offset))
    vp, vn = float(pos.volume()), float(neg.volume())
    if side is None:
        side = 1 if vp >= vn else -1
    vk, other = (vp, vn) if side == 1 else (vn, vp)
    # the half reaches a hair past the plane so that it and its image overlap: halves that only touch there
    # would be joined as two bodies with a double wall between them
    kept = solid.trim_by_plane(tuple(side * n), float(side * offset - _MIRROR_OVERLAP))
    mirrored = kept.mirror(tuple(n)).translate(tuple(2.0 * float(offset) * n))
    whole = _union([kept, mirrored])
    record = {"kept_half_ml": round(vk / 1000.0, 2), "other_half_ml": round(other / 1000.0, 2), "side": side}
    return whole, record


# -- sections --


def _section_polygons(mesh, z):
    """The shapely polygons of the mesh cut at height z: closed loops of 3 points or more, repaired and nested
    even-odd, each above 0.01 mm²."""
    from shapely.geometry import Polygon

    try:
        path = mesh.section(plane_origin=[0.0, 0.0, float(z)], plane_normal=[0.0, 0.0, 1.0])
    except Exception:
        path = None
    if path is None:
        return []
    region = None
    for loop in path.discrete:
        loop = np.asarray(loop)
        if len(loop) >= 2 and np.allclose(loop[0], loop[-1]):
            loop = loop[:-1]
        if len(loop) < 3:
            continue
        poly = Polygon(loop[:, :2]).buffer(0)
        if poly.is_empty:
            continue
        region = poly if region is None else region.symmetric_difference(poly)
    if region is None:
        return []
    return [p for p in getattr(region, "geoms", [region]) if isinstance(p, Polygon) and p.area > 0.01]


def _hole_record(ring):
    from shapely.geometry import Polygon

    hole = Polygon(ring)
    area, perimeter = hole.area, hole.length
    c = hole.centroid
    at = [round(c.x, 1), round(c.y, 1)]
    if perimeter > 0 and 4 * _smath.pi * area / perimeter ** 2 > 0.85:
        return {"round_d_mm": round(2 * _smath.sqrt(area / _smath.pi), 2), "at": at}
    x0, y0, x1, y1 = hole.bounds
    return {"cutout_mm": [round(x1 - x0, 1), round(y1 - y0, 1)], "at": at}


def _scan_sections(mesh):
    """Section records at 10, 30, 50, 70 and 90% of the height."""
    from shapely.geometry import Polygon

    top = float(mesh.bounds[1][2])
    out = []
    for share in (0.1, 0.3, 0.5, 0.7, 0.9):
        z = round(top * share, 1)
        polys = _section_polygons(mesh, z)
        if not polys:
            continue
        x0 = min(p.bounds[0] for p in polys)
        y0 = min(p.bounds[1] for p in polys)
        x1 = max(p.bounds[2] for p in polys)
        y1 = max(p.bounds[3] for p in polys)
        holes = [r for p in polys for r in p.interiors if Polygon(r).area >= 0.5]
        records = [_hole_record(r) for r in sorted(holes, key=lambda r: -Polygon(r).area)]
        records = ([h for h in records if "round_d_mm" in h] and sorted(
            [h for h in records if "round_d_mm" in h], key=lambda h: -h["round_d_mm"])) + [
            h for h in records if "round_d_mm" not in h]
        out.append({"z_mm": z, "outline_mm": [round(x1 - x0, 1), round(y1 - y0, 1)], "pieces": len(polys),
                    "area_mm2": round(sum(p.area for p in polys), 1), "holes": records[:6]})
    return out


# -- the whole preparation --


def _prepare_scan(data, name, units="auto", known_size_mm=0, known_axis="longest", symmetry="none", smooth=-1,
                  max_faces=SCAN_MAX_FACES, preview_faces=100000):
    """smooth: a level 0 to 3; any other value lets the mesh choose: none for a closed solid standing on no
    table (an exact model: a CAD export, a part), level 1 for a scan."""
    import trimesh

    mesh, read_as = _load_scan(data, name, units)
    read_as["faces_in"] = int(len(mesh.faces))
    t = min(max(0.005 * float(np.linalg.norm(mesh.extents)), 0.5), 3.0)
    wound = _closed_solid(mesh)
    closed = wound is not None
    mesh = wound if closed else mesh
    table = _floor_plane(mesh, t)
    if table is not None and closed and table[2] < _EXACT_FLAT:
        table = None  # an exact model's own flat face (a plinth's top): a scanned table is never this flat
    exact = table is None and closed
    cut = None
    if table is not None:
        normal, offset, noise = table
        mesh.apply_transform(_affine4(_rotation_onto(normal, [0.0, 0.0, 1.0])))
        t = min(max(1.5 * noise, 0.5), 8.0)
        cut = offset + 1.5 * t
        tilt = _smath.degrees(_smath.acos(min(1.0, float(normal[2]))))
        above = 1.5 * t
    size = _known_size(known_size_mm)
    if cut is not None:
        mesh = trimesh.intersections.slice_mesh_plane(mesh, [0.0, 0.0, 1.0], [0.0, 0.0, cut], cap=False)
        mesh.merge_vertices(digits_vertex=6)
        if len(mesh.faces) == 0:
            raise ValueError("nothing was left of the scan after the cleanup")
    whole = mesh
    mesh, dropped, gone = _keep_object(whole)
    # measured on what will be printed: dust around the object or the table under it would count otherwise
    factor = _known_factor(mesh.vertices, size, known_axis) if size > 0 else None
    if factor:
        # dust and a part's body are told apart in millimetres: at the size the scan is told to have, not as read
        mesh, dropped, gone = _keep_object(whole, factor)
        factor = _known_factor(mesh.vertices, size, known_axis)
        mesh.apply_scale(factor)
        if cut is not None:
            cut *= factor
            above *= factor
        read_as["scaled_by"] = round(factor, 4)
    if cut is not None:
        read_as["table"] = "found and cut away (%.1f mm above it), tilt %.1f°" % (above, tilt)
        mesh = _cap_bottom(mesh, cut)
    solid, unrepaired = _closed_manifold(mesh, min(int(max_faces or SCAN_MAX_FACES), SCAN_MAX_FACES))
    read_as["removed_fragments"] = dropped + unrepaired
    named = _dust_text([w * (factor or 1.0) for w in gone])
    if named:
        read_as["removed"] = named
    mesh = _to_mesh(solid)
    level = smooth if isinstance(smooth, int) and not isinstance(smooth, bool) and smooth in SCAN_SMOOTH else None
    if level is None:
        level = 0 if exact else 1
        read_as["smoothing"] = ("none: already a closed solid on no table, kept exact" if exact else
                                "level 1 (%d passes), a scan's default" % SCAN_SMOOTH[1])
    else:
        read_as["smoothing"] = "level %d (%d passes), as asked" % (level, SCAN_SMOOTH[level]) if level else \
            "none, as asked"
    # the plane is chosen and judged on the solid as closed: smoothing's own small asymmetry would otherwise
    # "complete" a whole part or outweigh a broken end
    record = None
    sym = str(symmetry or "none").strip().lower()
    if sym != "none":
        noise = _noise_sd(mesh)
        normal, offset, score, broken, side = _symmetry_plane(mesh, sym, noise)
        before = _to_solid(mesh)
        solid, record = _mirror_complete(before, normal, offset, side)
        solid = _kept_whole(before, solid, noise)
        record["mismatch_mm"] = round(score, 2)
        record["plane_angle_deg"] = round(_smath.degrees(_smath.atan2(normal[1], normal[0])), 1)
        added = (_solid_volume(solid) - _solid_volume(before)) if solid is not None else 0.0
        record["added_ml"] = round(max(0.0, added) / 1000.0, 2)
        # what the answer says is what the file holds: a part whole across its plane is delivered as it is
        record["completed"] = bool(broken and _thick_added(before, solid, noise) > _SYM_ADDED * _solid_volume(before))
        if record["completed"]:
            mesh = _to_mesh(solid)
        else:
            record["added_ml"] = 0.0
            record["result"] = ("no broken side found: the part is whole across its best mirror plane, kept as it is"
                                if broken is not None else
                                "not symmetric across that plane: mirroring either half would leave some of the part "
                                "out, kept as it is")
    passes = SCAN_SMOOTH[level]
    pinned = np.flatnonzero(np.abs(mesh.vertices[:, 2] - cut) <= 0.001) if cut is not None else None
    _smooth(mesh, passes, pinned)
    if len(mesh.faces) == 0:
        raise ValueError("nothing was left of the scan after the cleanup")
    _, _, angle = _footprint(mesh.vertices)
    turn = trimesh.transformations.rotation_matrix(-angle, [0, 0, 1])
    if np.linalg.det(turn[:3, :3]) > 0:  # a turn only, never a mirror image
        mesh.apply_transform(turn)
    lo, hi = mesh.bounds
    mesh.apply_translation([-(lo[0] + hi[0]) / 2.0, -(lo[1] + hi[1]) / 2.0, -lo[2]])
    # the solid's own winding (a turn and a move keep it): a repair over several bodies would turn a hollow's
    # inner wall outward
    out = _mesh_outputs(mesh, preview_faces)
    out.update({"scan": read_as, "symmetry": record, "sections": _scan_sections(mesh)})
    return out


def _known_factor(points, size, axis):
    """The scale that gives the named size (the longest of width, depth and height for any other word),
    or None for a mesh without that extent."""
    pts = np.asarray(points)
    if not len(pts):
        return None
    long_side, short_side, _ = _footprint(pts)
    dims = {"width": long_side, "depth": short_side, "height": float(np.ptp(pts[:, 2]))}
    named = str(axis or "").strip().lower()
    named = named if named in dims else "size"
    current = dims.get(named, max(dims.values()))
    widest = max(float(np.ptp(pts[:, 0])), float(np.ptp(pts[:, 1])), dims["height"], long_side)
    sides = " × ".join(_num(round(x, 3)) for x in (long_side, short_side, dims["height"]))
    # the same refusal as resizing a model: a flat scan stood up to a size would be metres across
    if not current > max(_TINY, _TINY * widest):
        raise ValueError("The scan is flat (%s mm): it has no %s to scale to %s mm." % (sides, named, _num(size)))
    across = widest * size / current
    if not across <= _LARGEST_MM:
        raise ValueError("The scan is flat (%s mm): at %s mm %s it would be %s mm across, more than %s mm." % (
            sides, _num(size), named, _num(round(across)), _num(_LARGEST_MM)))
    return size / current


def _known_size(value):
    try:
        size = float(value or 0)
    except (TypeError, ValueError):
        raise ValueError("known_size_mm must be a number of millimetres (0 keeps the scan's own size)") from None
    if isinstance(value, bool) or not _smath.isfinite(size) or size < 0 or size > 2000:
        raise ValueError("known_size_mm must be 0 (keep the scan's own size) or above 0 and at most 2000 mm")
    return size


def _own_model(stl, preview_faces=100000):
    """A studio-made STL as it is: its outputs and sections."""
    import trimesh

    if not stl:
        raise ValueError("the model file is empty")
    _declared_counts(stl, "stl")
    mesh = trimesh.load(_sio.BytesIO(stl), file_type="stl", force="mesh")
    if not isinstance(mesh, trimesh.Trimesh) or len(mesh.faces) == 0:
        raise ValueError("the model file is empty")
    out = _mesh_outputs(mesh, preview_faces)
    out["sections"] = _scan_sections(mesh)
    return out


def _scan_base(name):
    # the same rule as a print's file name: a scan named in Cyrillic keeps its name
    return "tavro_scan_" + _NAME_RUNS.sub("_", _stem(name))[:40]


def _gallery_base(name):
    return _SCAN_STUDIO_SUFFIX.sub("", _stem(name))


_SCAN_NOTE = (
    "The 3D preview and the STL and GLB buttons are already attached to the answer: do not write links. Say the real "
    "size (size_mm) and how the scan was read (read_as: format, units, up axis, table, smoothing); when the size looks wrong "
    "for the object, ask and call scan_to_print again with units or known_size_mm. Mention what was cleaned (the "
    "table, removed_fragments, and read_as.removed when given) and, with symmetry, which half was kept (or symmetry.result when nothing was completed). Give the print advice from print_advice in "
    "2 or 3 lines. To recreate or change the part offer design_part, which can start from the scan (\"scan\" or "
    "\"section\" nodes) and its sections. split_model and open_in_slicer work on this STL."
)
_GALLERY_NOTE = (
    "The studio's own model from the gallery is now in this chat unchanged (no cleanup, same size). The preview and "
    "download buttons are attached, so no links. Say its size in one line and do what the user asked; with nothing "
    "asked, offer another size (resize_model), splitting (split_model), the slicer (open_in_slicer) or a change "
    "(design_part can start from it)."
)


def _smooth_level(value):
    try:
        level = float(value)
    except (TypeError, ValueError):
        return -1
    return int(level) if _smath.isfinite(level) and level == int(level) else -1


async def _road_scan(c, scan, units, known_size_mm, known_axis, symmetry, smooth):
    v = c.v
    try:
        got = await _find_scan(scan, c.files, c.user)
        missing = "No scan found."
    except _ScanNotFound as e:
        got, missing = None, str(e)
    if got is None:
        return {"status": "error", "error": missing,
                "next": "Ask the user to upload the scan file (USDZ, OBJ, PLY, GLB, STL) on the «Скан» page of Tavro "
                        "Studio (in the menu; on a phone open the studio by the QR code) or attach it here."}
    data, name, fid = got
    _told_unit(units)  # a word that is no unit is refused before any work
    preview = int(_vget(v, "preview_faces", 100000))
    sym = str(symmetry or "none").strip().lower() or "none"
    size = _known_size(known_size_mm)
    if name.startswith("tavro_") and _file_type(name) == "stl" and size == 0 and sym == "none":
        await c.emit.status(_L("Беру модель «%s» в этот чат…", "Taking the model «%s» into this chat…") % name)
        out = await _worker(_own_model, data, preview)
        out["note"] = _GALLERY_NOTE
        page, result = await _deliver_exact(c.tool, out, _gallery_base(name), _L("модель из галереи",
                                                                                "model from the gallery"),
                                            c.request, c.user, c.metadata, c.emit, open_slicer=False)
        result["scan"] = "scan:" + fid
        _remember(c.metadata, "scan_to_print", result)
        return page, result
    await c.emit.status(_L("Скан «%s»: убираю стол и мусор, закрываю сетку…",
                           "Scan «%s»: removing the table and dust, closing the mesh…") % name)
    out = await _worker(_prepare_scan, data, name, units, size, known_axis, sym, _smooth_level(smooth),
                                  int(_vget(v, "max_faces", 1000000)), preview)
    data = None
    read_as = out.pop("scan")
    out["note"] = _SCAN_NOTE
    extra = _L("скан · реальный размер", "scan · real size")
    if (out.get("symmetry") or {}).get("completed"):
        extra += _L(" · достроен по симметрии", " · completed by symmetry")
    page, result = await _deliver_exact(c.tool, out, _scan_base(name), extra, c.request, c.user, c.metadata, c.emit)
    result.update({"scan": "scan:" + fid, "scan_stl": result.get("saved_to"), "read_as": read_as})
    _remember(c.metadata, "scan_to_print", result)
    _journal_row("scan", {"size_mm": result.get("size_mm")})
    return page, result
