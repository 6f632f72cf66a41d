"""Pictures from outside (attachments, pasted links, the web search) are decoded as raster pictures only:
a file that claims to be a picture never reaches another program, such as Ghostscript for PostScript."""
import io
import os
import re
import struct

import numpy as np
import pytest
from PIL import EpsImagePlugin, Image

from fakes.fake_web import FakeWeb

FAKES_BIN = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tests", "fakes", "bin")
TOOLS = ("tools/tavro_images.py", "tools/tavro_3d.py")

EPS = (b"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 400 400\n%%EndComments\n"
       b"newpath 0 0 moveto 400 400 lineto stroke showpage\n%%EOF\n")


@pytest.fixture
def gs_log(tmp_path, monkeypatch):
    """A recording Ghostscript first on the path, found afresh by Pillow; the record of its calls."""
    only = tmp_path / "bin"
    only.mkdir()
    os.symlink(os.path.join(FAKES_BIN, "gs"), only / "gs")
    log = tmp_path / "gs.log"
    monkeypatch.setenv("PATH", str(only) + os.pathsep + os.environ.get("PATH", ""))
    monkeypatch.setenv("FAKE_GS_LOG", str(log))
    monkeypatch.setattr(EpsImagePlugin, "gs_binary", None)
    assert EpsImagePlugin.has_ghostscript()  # Pillow would use it
    log.unlink()
    return log


def saved(fmt, mode="RGB", size=(300, 300)):
    rgb = np.random.default_rng(3).integers(0, 255, (size[1], size[0], 3), dtype=np.uint8)
    img = Image.fromarray(rgb).convert(mode)
    out = io.BytesIO()
    img.save(out, fmt)
    return out.getvalue()


@pytest.mark.parametrize("target", TOOLS)
def test_postscript_is_refused_and_never_handed_to_ghostscript(load_tool, gs_log, target):
    m = load_tool(target)
    for decode in (m._open_image, m._to_png, m._picture_size):
        with pytest.raises(ValueError, match="^not a picture the tools take"):
            decode(EPS)
    assert m._normalize_reference(EPS) is None and m._alpha_mask(EPS) is None
    assert not gs_log.exists(), gs_log.read_text()


@pytest.mark.parametrize("fmt, mode", [("PNG", "RGBA"), ("JPEG", "RGB"), ("WEBP", "RGB"), ("GIF", "P"),
                                       ("BMP", "RGB"), ("TIFF", "RGB")])
def test_the_raster_pictures_the_tools_use_still_open(load_tool, fmt, mode):
    m = load_tool("tools/tavro_3d.py")
    data = saved(fmt, mode)
    assert m._open_image(data).size == (300, 300) and m._picture_size(data) == (300, 300)
    assert Image.open(io.BytesIO(m._to_png(data))).format == "PNG"


@pytest.mark.parametrize("ctype", ["image/png", "image/jpeg", "image/svg+xml", "image/x-eps"])
async def test_a_found_picture_that_is_postscript_is_skipped_without_ghostscript(load_tool, gs_log, ctype):
    m = load_tool("tools/tavro_images.py")
    with FakeWeb() as web:
        m._FETCH_LOOPBACK_PORTS = (int(web.url.rsplit(":", 1)[1]),)
        web.bodies["/cat.png"] = (ctype, EPS)
        web.bodies["/ok.png"] = ("image/png", saved("PNG", size=(400, 400)))
        try:
            body = await m._fetch(web.url + "/cat.png", 1 << 20, "image")
        except m._FetchError as e:
            assert ctype not in ("image/png", "image/jpeg") and str(e) == "not a raster picture: " + ctype
        else:
            assert ctype in ("image/png", "image/jpeg") and m._normalize_reference(body) is None
        assert m._normalize_reference(await m._fetch(web.url + "/ok.png", 1 << 20, "image")) is not None
    assert not gs_log.exists(), gs_log.read_text()


def _scan_zip(texture):
    import zipfile

    obj = (b"mtllib m.mtl\nv 0 0 0\nv 10 0 0\nv 0 10 0\nv 0 0 10\nvt 0 0\nvt 1 0\nvt 0 1\nusemtl skin\n"
           b"f 1/1 2/2 3/3\nf 1/1 2/2 4/3\nf 1/1 3/2 4/3\nf 2/1 3/2 4/3\n")
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("scan.obj", obj)
        z.writestr("m.mtl", b"newmtl skin\nmap_Kd skin.png\n")
        z.writestr("skin.png", texture)
    return buf.getvalue()


def test_a_scan_texture_that_is_postscript_never_reaches_ghostscript(load_tool, gs_log):
    """The OBJ reader opens textures with Pillow by any format: a scan's material must never get that far."""
    m = load_tool("tools/tavro_3d.py")
    mesh, how = m._load_scan(_scan_zip(EPS), "scan.zip", "mm")
    assert len(mesh.faces) == 4 and how["format"] == "obj"
    assert not gs_log.exists(), gs_log.read_text()
    # with a raster texture the scan reads the same
    assert len(m._load_scan(_scan_zip(saved("PNG")), "scan.zip", "mm")[0].faces) == 4


_TETRA = np.array([[0, 0, 0], [10, 0, 0], [0, 10, 0], [0, 0, 10]], np.float32)
_TETRA_FACES = np.array([[0, 1, 2], [0, 1, 3], [0, 2, 3], [1, 2, 3]], np.uint32)


def _gltf_parts(texture, embedded):
    """(JSON header, binary buffer) of a textured tetrahedron; the texture in the buffer or beside it."""
    import json

    geometry = _TETRA.tobytes() + _TETRA_FACES.tobytes() + np.zeros((4, 2), np.float32).tobytes()
    blob = geometry + (texture if embedded else b"")
    views = [{"buffer": 0, "byteOffset": 0, "byteLength": 48}, {"buffer": 0, "byteOffset": 48, "byteLength": 48},
             {"buffer": 0, "byteOffset": 96, "byteLength": 32}]
    image = {"mimeType": "image/png", "uri": "skin.png"}
    if embedded:
        views.append({"buffer": 0, "byteOffset": len(geometry), "byteLength": len(texture)})
        image = {"mimeType": "image/png", "bufferView": 3}
    head = {"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0}],
            "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "TEXCOORD_0": 2}, "indices": 1, "material": 0}]}],
            "materials": [{"pbrMetallicRoughness": {"baseColorTexture": {"index": 0}}}],
            "textures": [{"source": 0}], "images": [image],
            "accessors": [{"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3",
                           "min": [0, 0, 0], "max": [10, 10, 10]},
                          {"bufferView": 1, "componentType": 5125, "count": 12, "type": "SCALAR"},
                          {"bufferView": 2, "componentType": 5126, "count": 4, "type": "VEC2"}],
            "bufferViews": views, "buffers": [{"byteLength": len(blob)} if embedded else
                                              {"byteLength": len(blob), "uri": "scan.bin"}]}
    return json.dumps(head).encode(), blob


def _glb(texture):
    import struct

    head, blob = _gltf_parts(texture, embedded=True)
    head += b" " * (-len(head) % 4)
    blob += b"\0" * (-len(blob) % 4)
    body = struct.pack("<I4s", len(head), b"JSON") + head + struct.pack("<I4s", len(blob), b"BIN\0") + blob
    return struct.pack("<4sII", b"glTF", 2, 12 + len(body)) + body


def _gltf_zip(texture):
    import zipfile

    head, blob = _gltf_parts(texture, embedded=False)
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("scan/scan.gltf", head)
        z.writestr("scan/scan.bin", blob)
        z.writestr("scan/skin.png", texture)
    return buf.getvalue()


def _3mf(texture):
    import zipfile

    model = (b'<?xml version="1.0" encoding="UTF-8"?>\n<model unit="millimeter" xml:lang="en-US" '
             b'xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02" '
             b'xmlns:m="http://schemas.microsoft.com/3dmanufacturing/material/2015/02">'
             b'<resources><m:texture2d id="2" path="/3D/Textures/skin.png" contenttype="image/png"/>'
             b'<object id="1" type="model"><mesh><vertices>'
             + b"".join(b'<vertex x="%g" y="%g" z="%g"/>' % tuple(v) for v in _TETRA)
             + b"</vertices><triangles>"
             + b"".join(b'<triangle v1="%d" v2="%d" v3="%d"/>' % tuple(f) for f in _TETRA_FACES)
             + b'</triangles></mesh></object></resources><build><item objectid="1"/></build></model>')
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("[Content_Types].xml", b'<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.'
                   b'openxmlformats.org/package/2006/content-types"><Default Extension="model" ContentType="application/'
                   b'vnd.ms-package.3dmanufacturing-3dmodel+xml"/><Default Extension="png" ContentType="image/png"/>'
                   b'</Types>')
        z.writestr("_rels/.rels", b'<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.'
                   b'openxmlformats.org/package/2006/relationships"><Relationship Target="/3D/3dmodel.model" Id="r0" '
                   b'Type="http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"/></Relationships>')
        z.writestr("3D/3dmodel.model", model)
        z.writestr("3D/Textures/skin.png", texture)
        z.writestr("Metadata/thumbnail.png", texture)
    return buf.getvalue()


@pytest.mark.parametrize("name, make", [("scan.glb", _glb), ("scan.zip", _gltf_zip), ("scan.zip", _scan_zip),
                                        ("scan.3mf", _3mf)], ids=["glb", "gltf-zip", "obj-mtl", "3mf"])
def test_scans_are_read_for_their_shape_and_textures_never_decoded(load_tool, gs_log, monkeypatch, name, make):
    """Each scan format that carries textures: a PostScript texture labelled as PNG never reaches Ghostscript,
    and no texture is opened by the mesh readers at all."""
    from PIL import Image as PILImage

    m = load_tool("tools/tavro_3d.py")
    mesh, _ = m._load_scan(make(EPS), name, "mm")
    assert len(mesh.faces) == 4
    assert not gs_log.exists(), gs_log.read_text()
    opened = []
    real_open = PILImage.open
    monkeypatch.setattr(PILImage, "open", lambda *a, **k: opened.append(a) or real_open(*a, **k))
    assert len(m._load_scan(make(saved("PNG")), name, "mm")[0].faces) == 4
    assert opened == []


def test_a_generated_model_is_read_without_its_textures(load_tool, gs_log):
    m = load_tool("tools/tavro_3d.py")
    assert len(m._load_mesh(_glb(EPS)).faces) == 4
    assert not gs_log.exists(), gs_log.read_text()


# -- the bound of every decode, measured --

_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_MEASURE = r"""
import json, resource, sys, types
path, name, picture = sys.argv[1:4]
tool = types.ModuleType("tavro_measured")
tool.__file__ = path
sys.modules[tool.__name__] = tool
exec(compile(open(path, encoding="utf-8").read(), path, "exec"), tool.__dict__)
data = open(picture, "rb").read()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    out = getattr(tool, name)(data)
    said = "ok" if out else "none"
except ValueError as e:
    said = str(e)
added = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps({"added_mb": added / 1024.0, "said": said}))
"""


def _big_png(path, width, height, depth=8, colour=6):
    """A PNG of width × height that takes a few hundred KB: rows of one colour, compressed as they are made."""
    import struct
    import zlib

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    channels = {0: 1, 2: 3, 6: 4}[colour]
    row = b"\0" + bytes([90]) * (width * channels * depth // 8)
    z, parts = zlib.compressobj(9), []
    for _ in range(height):
        parts.append(z.compress(row))
    parts.append(z.flush())
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0))
                + chunk(b"IDAT", b"".join(parts)) + chunk(b"IEND", b""))


def _measured(tool, name, picture):
    import json
    import subprocess
    import sys

    got = subprocess.run([sys.executable, "-c", _MEASURE, os.path.join(_ROOT, "openwebui", tool), name, str(picture)],
                         capture_output=True, text=True, timeout=240, cwd=_ROOT)
    assert got.returncode == 0, got.stderr[-3000:]
    return json.loads(got.stdout.strip().splitlines()[-1])


ROADS = [("tools/tavro_3d.py", "_flat_png"), ("tools/tavro_3d.py", "_to_png"),
         ("tools/tavro_3d.py", "_normalize_reference"), ("tools/tavro_images.py", "_to_png"),
         ("tools/tavro_images.py", "_normalize_reference")]


@pytest.mark.parametrize("tool, name", ROADS)
def test_an_outside_picture_never_grows_the_chat_server(tool, name, tmp_path):
    """A small PNG that declares many pixels: past the bound it is refused from its header; within it the
    decoding happens in the bounded worker, and the chat server's own process stays small either way."""
    past, within, deep = tmp_path / "past.png", tmp_path / "within.png", tmp_path / "deep.png"
    _big_png(past, 10000, 8500)      # 85 MP of RGBA: under Pillow's own line, over the tools' bound
    _big_png(within, 7000, 5600)     # 39 MP of RGBA
    _big_png(deep, 6000, 5000, depth=16, colour=0)  # 30 MP of 16-bit grey
    assert os.path.getsize(past) < 1 << 20
    refused = _measured(tool, name, past)
    assert refused["added_mb"] < 40, refused
    assert refused["said"] == ("none" if name == "_normalize_reference" else
                               "picture too large to decode: 10000×8500 pixels (at most 64000000)"), refused
    for picture in (within, deep):
        done = _measured(tool, name, picture)
        assert done["said"] == "ok" and done["added_mb"] < 80, (picture.name, done)


def _tiled_tiff(path, side, tile):
    """A side × side RGB TIFF of one deflated tile of tile × tile pixels: a few hundred bytes. A huge tile
    holds only the picture's bytes, which is all the reader needs to make room for the whole tile."""
    import struct
    import zlib

    data = zlib.compress(bytes(min(tile, 1024) ** 2 * 3 if tile >= side else side * side * 3))
    tags = [(256, 3, 1, side), (257, 3, 1, side), (258, 3, 3, "bits"), (259, 3, 1, 8), (262, 3, 1, 2),
            (277, 3, 1, 3), (284, 3, 1, 1), (322, 4, 1, tile), (323, 4, 1, tile), (324, 4, 1, "data"),
            (325, 4, 1, len(data))]
    bits = 8 + 2 + 12 * len(tags) + 4
    out = b"II*\0" + struct.pack("<IH", 8, len(tags))
    for tag, kind, count, value in tags:
        value = {"bits": bits, "data": bits + 6}.get(value, value)
        out += struct.pack("<HHIHH" if kind == 3 else "<HHII", tag, kind, count, value, *([0] if kind == 3 else []))
    path.write_bytes(out + struct.pack("<I3H", 0, 8, 8, 8) + data)


@pytest.mark.parametrize("tool, name", ROADS)
def test_a_picture_whose_tiles_are_larger_than_it_is_bounded_by_its_tiles(tool, name, tmp_path):
    """A TIFF's reader makes room for a whole tile, however small the picture: a 16 × 16 TIFF of one
    16384 × 16384 tile took 770 MB. Its pixels are counted by its tiles."""
    huge, fine = tmp_path / "huge.tif", tmp_path / "fine.tif"
    _tiled_tiff(huge, 16, 16384)
    _tiled_tiff(fine, 300, 512)
    refused = _measured(tool, name, huge)
    assert refused["added_mb"] < 40, refused
    assert refused["said"] == ("none" if name == "_normalize_reference" else "picture too large to decode: "
                               "16×16 pixels in tiles of 16384×16384 (at most 64000000)"), refused
    assert _measured(tool, name, fine)["said"] == "ok"



def _segments(data):
    """A JPEG's segments up to its end, each whole, a scan with its coded data."""
    out, at = [], 2
    while data[at + 1] != 0xD9:
        end = at + 2 + struct.unpack(">H", data[at + 2:at + 4])[0]
        if data[at + 1] == 0xDA:
            end = re.search(rb"\xff[^\x00\xd0-\xd7]", data[end:]).start() + end
        out.append(data[at:end])
        at = end
    return out


def _declared_jpeg(width, height, kind, scans=0):
    """A JPEG of a few hundred bytes whose frame declares width × height: a 16 × 16 picture's header rewritten.
    kind: "baseline" (one scan), "progressive", or "separate" (a baseline whose colours come in scans of their
    own); scans: that many more of its last scan. Its scans end at once, which the decoder fills with grey."""
    out = io.BytesIO()
    Image.new("L", (16, 16), 128).save(out, "JPEG", progressive=kind == "progressive")
    parts = _segments(out.getvalue())
    for k, seg in enumerate(parts):
        if seg[1] in (0xC0, 0xC2):
            body = struct.pack(">BHHB", 8, height, width, 1) + seg[10:13]
            if kind == "separate":  # three components in the frame, the grey one's scan only for the first
                body = struct.pack(">BHHB", 8, height, width, 3) + b"".join(bytes([c, 0x11, 0]) for c in (1, 2, 3))
            parts[k] = seg[:2] + struct.pack(">H", len(body) + 2) + body
    last = parts[-1]
    if kind == "separate":
        coded = last[2 + struct.unpack(">H", last[2:4])[0]:]
        parts[-1:] = [b"\xff\xda\x00\x08\x01" + bytes([c]) + b"\x00\x00\x3f\x00" + coded for c in (1, 2, 3)]
    return b"\xff\xd8" + b"".join(parts) + parts[-1] * scans + b"\xff\xd9"


@pytest.mark.parametrize("tool, name", ROADS)
def test_a_jpeg_in_several_scans_is_bounded_by_its_whole_size_not_the_size_it_drafts_to(tool, name, tmp_path):
    """The decoder of a JPEG in several scans (progressive, or a colour to a scan) holds the whole picture's
    coefficients, however small it draws it: a 525-byte one declaring 32768 × 24576, drafted to 4096 × 3072, took
    4.7 GB in the chat server's own process. A baseline one is decoded at the scale it drafts to, as before."""
    for kind in ("progressive", "separate"):
        huge, within = tmp_path / ("huge_%s.jpg" % kind), tmp_path / ("within_%s.jpg" % kind)
        huge.write_bytes(_declared_jpeg(32768, 24576, kind))
        within.write_bytes(_declared_jpeg(7000, 5600, kind))  # 39 MP: decoded in the bounded worker
        refused = _measured(tool, name, huge)
        assert refused["added_mb"] < 40, (kind, refused)
        assert refused["said"] == ("none" if name == "_normalize_reference" else
                                   "picture too large to decode: 32768×24576 pixels (at most 64000000)"), refused
        done = _measured(tool, name, within)
        assert done["said"] == "ok" and done["added_mb"] < 80, (kind, done)
    baseline = tmp_path / "baseline.jpg"
    baseline.write_bytes(_declared_jpeg(16384, 16384, "baseline"))  # drafted to 2048 × 2048 here, 268 MP whole
    done = _measured(tool, name, baseline)
    assert done["said"] == "ok" and done["added_mb"] < 80, done


@pytest.mark.parametrize("target", TOOLS)
@pytest.mark.parametrize("kind", ["progressive", "separate"])
def test_a_jpeg_of_endless_scans_is_refused_before_it_is_decoded(load_tool, target, kind):
    """Each scan of a JPEG is a pass over the whole picture: 220 KB of 20,005 scans took 17 s of the chat server's
    own process, with no deadline. Past 500 (libjpeg-turbo has a scan limit setting for this) it is refused; what
    encoders make (one to about ten) decodes, and a thumbnail in the header is not counted."""
    import time

    m = load_tool(target)
    endless = _declared_jpeg(4096, 3072, kind, 20000)
    scans = endless.count(b"\xff\xda")
    first = 2 + len(_segments(endless)[0])
    started = time.monotonic()
    # bytes between two segments, which the decoders pass over, hide nothing
    for picture in (endless, endless[:first] + b"\0\0junk" + endless[first:]):
        for decode in (m._open_image, m._to_png):
            with pytest.raises(ValueError, match=r"^not a picture the tools take \(.*\): a JPEG of %d scans \(at "
                               % scans):
                decode(picture)
        assert m._normalize_reference(picture) is None
    assert time.monotonic() - started < 6
    assert m._open_image(_declared_jpeg(4096, 3072, kind, 400)).size == (4096, 3072)
    # what the header holds before the first scan (a thumbnail's scans in its EXIF) is not counted
    photo = io.BytesIO()
    Image.new("RGB", (600, 400), (90, 120, 150)).save(photo, "JPEG", progressive=kind == "progressive",
                                                      exif=b"Exif\0\0" + b"\xff\xda" * 600)
    assert m._open_image(photo.getvalue()).size == (600, 400)
    # nor what lies after the picture's end, which its decoder never reads (a phone's motion photo keeps its
    # clip there: 32 MB of one held 509 chance FF DA pairs)
    assert m._open_image(photo.getvalue() + b"\xff\xda\x00\x08" * 600).size == (600, 400)
    # a segment between two scans is stepped over by its length, as the decoder steps over it
    cut = endless.index(b"\xff\xda", first + 10)
    hidden = endless[:cut] + b"\xff\xfe\x00\x04\xff\xd9" + endless[cut:]
    with pytest.raises(ValueError, match=r"a JPEG of %d scans" % scans):
        m._open_image(hidden)

# 64 × 48 HEICs, red on the left and blue on the right, written by pillow-heif's HEVC encoder (x265) in a
# throw-away environment (the tools' own reader decodes only); portrait.heic is stored lying down with the
# turn a phone writes (EXIF orientation 6, kept by the encoder as the container's rotation)
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
HEIC = os.path.join(FIXTURES, "phone.heic")


@pytest.mark.parametrize("target", TOOLS)
def test_a_heic_phone_photo_is_read_as_any_photo_and_bounded_as_one(load_tool, monkeypatch, target):
    m = load_tool(target)
    data = open(HEIC, "rb").read()
    assert m._picture_size(data) == (64, 48)
    out = Image.open(io.BytesIO(m._to_png(data)))
    assert out.format == "PNG" and out.size == (64, 48)
    left, right = np.asarray(out.convert("RGB"), dtype=int)[24, [4, 60]]
    assert left[0] > 180 > left[2] and right[2] > 180 > right[0]
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 1000)  # bounded by the 64 × 64 it codes, cropped to 64 × 48
    with pytest.raises(ValueError, match="^picture too large to decode: 64×64 pixels"):
        m._to_png(data)
    # never registered in Pillow: the chat server's own picture reading is as it was
    assert "HEIF" not in Image.OPEN
    monkeypatch.undo()
    # a portrait photo stands upright, turned once: red on top, blue below
    upright = Image.open(io.BytesIO(m._to_png(open(os.path.join(FIXTURES, "portrait.heic"), "rb").read())))
    top, bottom = np.asarray(upright.convert("RGB"), dtype=int)[[4, 60], 24]
    assert upright.size == (48, 64) and top[0] > 180 > top[2] and bottom[2] > 180 > bottom[0]


@pytest.mark.parametrize("target", TOOLS)
def test_a_picture_past_the_workers_ceiling_fails_the_call_alone(load_tool, tmp_path, target):
    m = load_tool(target)
    _big_png(tmp_path / "within.png", 7000, 5600)
    m._work_limits(memory_mb=64)  # well under what 39 MP of RGBA decodes to
    with pytest.raises(ValueError, match="^picture too large to decode: it needs more memory or time"):
        m._to_png((tmp_path / "within.png").read_bytes())
    assert m._normalize_reference((tmp_path / "within.png").read_bytes()) is None


def _coded_as(data, width, height):
    """The HEIC with its coded picture (the ispe box) said to be width × height; the shown size, cut by the
    container's clean aperture, stays 64 × 48."""
    at = data.index(b"ispe") + 8
    return data[:at] + struct.pack(">II", width, height) + data[at + 8:]


@pytest.mark.parametrize("target", TOOLS)
def test_a_heic_is_bounded_by_the_picture_it_codes_not_the_size_it_shows(load_tool, monkeypatch, target):
    m = load_tool(target)
    data = open(HEIC, "rb").read()
    huge = _coded_as(data, 30000, 30000)
    assert m._picture_size(huge) == (64, 48)
    with pytest.raises(ValueError, match="^picture too large to decode: 30000×30000 pixels"):
        m._to_png(huge)
    # coded larger than a phone photo decodes in the bounded worker, never in the chat server
    sent = []
    monkeypatch.setattr(m, "_in_worker", lambda fn, *args: sent.append(fn) or b"png")
    assert m._to_png(_coded_as(data, 6000, 4000)) == b"png" and len(sent) == 1
    assert Image.open(io.BytesIO(m._to_png(data))).size == (64, 48) and len(sent) == 1


_MEASURE_ROAD = r"""
import asyncio, base64, json, resource, sys, tempfile, types
path, picture, road = sys.argv[1:4]
tool = types.ModuleType("tavro_measured")
tool.__file__ = path
sys.modules[tool.__name__] = tool
exec(compile(open(path, encoding="utf-8").read(), path, "exec"), tool.__dict__)
d = tempfile.mkdtemp()
t = tool.Tools()
t.valves = tool.Tools.Valves(comfyui_url="http://127.0.0.1:9", workflows_dir=d, unload_llm=False, history_dir=d + "/h",
                             learning_dir=d + "/l", queue_file=d + "/q.json", language="en", edit_model="qwen21")

def slot(self, what, kind):  # every decision is made by now; the card is not this measure's
    raise RuntimeError("reached the card")

tool._Call3D.slot = slot
data = open(picture, "rb").read()
said = [{"role": "user", "content": [{"type": "text", "text": "make a 3d figure of her"}, {
    "type": "image_url", "image_url": {"url": "data:image/jpeg;base64," + base64.b64encode(data).decode()}}]}]
common = {"__user__": {"id": "u1"}, "__event_emitter__": None, "__messages__": said, "__request__": None,
          "__metadata__": {"chat_id": "c", "message_id": "m"}}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
if road == "door":
    out = {"error": "reached the card"} if asyncio.run(tool._png_async(data)) else {}
elif road == "figure_preview":
    out = asyncio.run(t.figure_preview(prompt="x", references="attached", **common))
else:
    out = asyncio.run(t.image_to_3d(image_id="attached", **common))
added = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps({"added_mb": added / 1024.0, "said": str(out.get("error"))}))
"""


def _phone_jpeg(path):
    """A 50 MP photo as a phone takes it: 8160 × 6120, of real detail, about 12 MB."""
    rng = np.random.default_rng(5)
    Image.fromarray(rng.integers(0, 255, (510, 680, 3), dtype=np.uint8)).resize((8160, 6120), Image.BILINEAR).save(
        path, quality=90)


def test_a_3d_road_decides_on_an_outside_picture_as_the_bounded_door_made_it(tmp_path):
    """The colour, identity, copy and view checks of the 3D roads decode the converted picture (at most
    2048 px) alone: the chat server grows by about what the bounded conversion itself takes, for a phone
    photo as for a small PNG that declares 64 MP (383 MB and 793 MB when the raw photo was decoded)."""
    import json
    import subprocess
    import sys

    phone, declared = tmp_path / "phone.jpg", tmp_path / "declared.png"
    _phone_jpeg(phone)
    _big_png(declared, 8000, 8000, colour=2)
    assert os.path.getsize(declared) < 1 << 20
    tool = os.path.join(_ROOT, "openwebui", "tools/tavro_3d.py")
    for picture in (phone, declared):
        got = {}
        for road in ("door", "figure_preview", "image_to_3d"):
            run = subprocess.run([sys.executable, "-c", _MEASURE_ROAD, tool, str(picture), road], capture_output=True,
                                 text=True, timeout=240, cwd=_ROOT)
            assert run.returncode == 0, run.stderr[-3000:]
            got[road] = json.loads(run.stdout.strip().splitlines()[-1])
        assert all(g["said"] == "reached the card" for g in got.values()), (picture.name, got)
        door = got["door"]["added_mb"]
        assert all(g["added_mb"] < door + 45 for g in got.values()), (picture.name, got)


@pytest.mark.parametrize("target", ["tools/tavro_images.py", "tools/tavro_3d.py"])
def test_a_jpeg_past_pillows_bomb_line_is_decided_by_the_doors_bound_at_the_scale_it_decodes(load_tool, monkeypatch,
                                                                                              target):
    m = load_tool(target)
    # Pillow's line at 10 MP stands in for its 89 MP one: a 37 MP photo is over twice it, as a 200 MP one is
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 10_000_000)
    photo = saved("JPEG", size=(8400, 4400))  # drafted at half: 4200×2200, 9.2 MP
    png = m._to_png(photo)
    assert Image.open(io.BytesIO(png)).size == (2048, 1073)
    with pytest.raises(ValueError, match="too large to decode: 8400×4400"):  # undrafted, the bound refuses it
        m._open_image(photo)
    with pytest.raises(ValueError, match="too large"):  # no other format gets past Pillow's line
        m._to_png(saved("PNG", size=(5000, 4200)))


@pytest.mark.parametrize("target", ["tools/tavro_images.py", "tools/tavro_3d.py"])
@pytest.mark.parametrize("mode", ["RGBA", "LA", "P"])
def test_a_found_picture_with_a_clear_background_is_laid_on_white(load_tool, target, mode):
    m = load_tool(target)
    img = Image.new("RGBA", (400, 400), (0, 0, 0, 0))
    img.paste((200, 30, 30, 255), (150, 150, 250, 250))
    if mode == "LA":
        img = img.convert("LA")
    elif mode == "P":
        img = img.convert("P")  # a palette with a clear entry, as a GIF or a small PNG has
        img.info["transparency"] = img.getpixel((0, 0))
    buf = io.BytesIO()
    img.save(buf, format="PNG")
    got = Image.open(io.BytesIO(m._reference_png(buf.getvalue()))).convert("RGB")
    assert got.getpixel((5, 5)) == (255, 255, 255) and got.getpixel((200, 200)) != (255, 255, 255)
