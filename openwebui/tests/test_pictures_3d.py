"""Picture work of the 3D tool: silhouettes, masks, copies, reframing, faces and the views sheet."""
import io

import numpy as np
import pytest
import trimesh
from PIL import Image, ImageDraw


def png_of(img):
    buf = io.BytesIO()
    img.save(buf, format="PNG")
    return buf.getvalue()


def decode(data):
    return Image.open(io.BytesIO(data)).convert("RGB")


def canvas(size=(1024, 1024), bg=(255, 255, 255), rects=(), ellipses=(), fill=(120, 120, 120)):
    img = Image.new("RGB", size, bg)
    d = ImageDraw.Draw(img)
    for r in rects:
        d.rectangle(r, fill=fill)
    for e in ellipses:
        d.ellipse(e, fill=fill)
    return img


def box_glb(extents):
    return trimesh.creation.box(extents=extents).export(file_type="glb")


# -- silhouette check --


def test_box_against_its_rectangle_matches_fully(tool3d):
    picture = png_of(canvas(rects=[(412, 112, 611, 911)]))  # 200 x 800, like a 1 x 4 box seen from the front
    check = tool3d._mesh_check(box_glb((1, 4, 0.5)), picture)
    assert check["match"] >= 97 and "missing" not in check
    assert not tool3d._bad(check)


@pytest.mark.parametrize("lang,where", [("en", "top right"), ("ru", "сверху справа")])
def test_an_extra_blob_in_the_picture_is_reported_missing_with_its_place(tool3d, lang, where):
    tool3d._set_lang(lang)
    picture = png_of(canvas(rects=[(412, 312, 611, 911), (640, 300, 840, 420)]))  # body and a wing, top right
    check = tool3d._mesh_check(box_glb((1, 3, 0.5)), picture)
    tool3d._set_lang("ru")
    assert check["missing"]["where"] == where
    assert check["missing"]["share_percent"] >= 8
    assert tool3d._bad(check)


def test_side_pictures_give_per_view_scores_and_their_mean(tool3d):
    front = png_of(canvas(rects=[(412, 112, 611, 911)]))
    side = png_of(canvas(rects=[(462, 112, 561, 911)]))  # the thin side of the box
    check = tool3d._mesh_check(box_glb((1, 4, 0.5)), front, {"front": front, "left": side, "back": front})
    assert set(check["views"]) == {"front", "left", "back"}
    assert min(check["views"].values()) >= 95
    assert check["views_mean"] == round(sum(check["views"].values()) / 3)


def test_a_wrong_shape_is_a_bad_check(tool3d):
    picture = png_of(canvas(rects=[(412, 112, 611, 911)]))
    check = tool3d._mesh_check(box_glb((4, 1, 4)), picture)  # wide and flat
    assert check["match"] < 80 and tool3d._bad(check)


@pytest.mark.parametrize("check,bad", [
    ({"match": 82, "missing": {"share_percent": 9}}, True),
    ({"match": 82, "missing": {"share_percent": 7}}, False),
    ({"match": 79}, True),
    ({"match": 80}, False),
])
def test_bad_check_rule(tool3d, check, bad):
    assert tool3d._bad(check) is bad


def test_fitting_puts_the_outline_at_80_percent_height_10_percent_down(tool3d):
    mask = np.zeros((300, 500), dtype=bool)
    mask[50:250, 10:60] = True  # off to the left
    fitted = tool3d._fit_outline(mask)
    rows = np.flatnonzero(fitted.any(axis=1))
    cols = np.flatnonzero(fitted.any(axis=0))
    assert (rows[0], rows[-1] - rows[0] + 1) == (26, 205)
    assert abs((cols[0] + cols[-1]) / 2 - 128) <= 1
    assert not tool3d._fit_outline(np.zeros((10, 10), dtype=bool)).any()


# -- pictures on white, figure masks, sheet --


def test_object_is_put_on_white_in_a_square_of_its_box(tool3d):
    photo = png_of(canvas(size=(800, 600), bg=(30, 90, 30), rects=[(100, 100, 269, 439)]))  # 170 x 340
    mask = png_of(canvas(size=(400, 300), bg=(0, 0, 0), rects=[(50, 50, 134, 219)], fill=(255, 255, 255)))
    out = decode(tool3d._on_white(photo, mask))
    assert out.size == (1024, 1024)
    grey = np.asarray(out.convert("L"))
    rows = np.flatnonzero((grey < 200).any(axis=1))
    assert abs((rows[-1] - rows[0] + 1) / 1024 - 0.85) < 0.01  # the longer side is 85% of the square
    assert grey[5, 5] == 255 and grey[512, 5] == 255  # the green background is gone
    empty = png_of(Image.new("RGB", (400, 300)))
    assert decode(tool3d._on_white(photo, empty)).size == (800, 600)


def test_figure_mask_needs_a_plain_light_background(tool3d):
    mask = tool3d._figure_mask(png_of(canvas(rects=[(400, 200, 600, 900)])))
    assert mask is not None and mask.shape == (512, 512) and mask[256, 256]
    noisy = Image.fromarray(np.random.default_rng(3).integers(0, 255, (512, 512, 3), dtype=np.uint8))
    assert tool3d._figure_mask(png_of(noisy)) is None
    assert tool3d._figure_mask(png_of(canvas(bg=(150, 150, 150)))) is None
    assert tool3d._figure_mask(png_of(canvas())) is None  # nothing on it


def test_views_sheet_lines_views_up_at_512_pixels(tool3d):
    views = {"back": png_of(canvas(size=(100, 200))), "front": png_of(canvas(size=(512, 512), bg=(0, 0, 0)))}
    sheet = decode(tool3d._views_sheet(views))
    assert sheet.size == (512 + 256, 512)
    assert sheet.getpixel((10, 10)) == (0, 0, 0)  # front comes first


# -- copies, colour, aspect --


def _texture(seed, size=128):
    rng = np.random.default_rng(seed)
    small = rng.integers(40, 200, (8, 8, 3), dtype=np.uint8)
    return Image.fromarray(small).resize((size, size), Image.BICUBIC)


def test_qwen_copy_is_found_by_mean_and_cells(tool3d):
    ref1, ref2 = _texture(1), _texture(2)
    a = np.asarray(ref2, dtype=np.int16) + 1
    a[::5] += 1  # mean difference 1.2, no cell near 11
    copy = Image.fromarray(np.clip(a, 0, 255).astype(np.uint8))
    assert tool3d._copied(png_of(copy), [png_of(ref1), png_of(ref2)], "qwen21") == 2
    b = np.asarray(ref2, dtype=np.int16).copy()
    b[32:48, 32:48] = np.clip(b[32:48, 32:48] + 100, 0, 255)  # a real local edit: one cell moves a lot
    edit = Image.fromarray(b.astype(np.uint8))
    assert tool3d._copied(png_of(edit), [png_of(ref2)], "qwen21") is None
    assert tool3d._copied(png_of(edit), [png_of(ref2)], "flux2klein") == 1  # FLUX's looser rule
    assert tool3d._copied(png_of(ref1), [b"not a picture", png_of(ref1)], "qwen21") == 2


def test_colourful_pictures(tool3d):
    assert tool3d._colourful(png_of(canvas(rects=[(0, 0, 600, 600)], fill=(200, 30, 30))))
    assert not tool3d._colourful(png_of(canvas(rects=[(0, 0, 600, 600)], fill=(90, 90, 95))))


@pytest.mark.parametrize("size,aspect,want", [
    ((2000, 1000), 1.0, (1000, 1000)),
    ((500, 1000), 1.0, (1000, 1000)),
    ((1000, 1050), 1.0, (1000, 1050)),
    ((1000, 1000), 0.625, (625, 1000)),
])
def test_fit_to_aspect(tool3d, size, aspect, want):
    img = canvas(size=size, bg=(10, 200, 10), rects=[(size[0] // 2 - 5, 0, size[0] // 2 + 5, 40)], fill=(0, 0, 0))
    out = decode(tool3d._fit_aspect(png_of(img), aspect))
    assert out.size == want
    if size == (500, 1000):
        assert out.getpixel((5, 500)) == (10, 200, 10)  # padded with the left strip's colour
        assert out.getpixel((500, 10)) == (0, 0, 0)  # the head is kept


def test_identity_crop_keeps_head_and_torso_of_tall_pictures(tool3d):
    assert decode(tool3d._identity_crop(png_of(canvas(size=(100, 200))))).size == (70, 100)
    wide = png_of(canvas(size=(200, 100)))
    assert tool3d._identity_crop(wide) == wide


# -- reframing --


def test_figure_on_a_wide_screenshot_is_cut_to_the_wanted_shape(tool3d):
    shot = png_of(canvas(size=(1920, 1080), bg=(235, 235, 240), rects=[(300, 405, 404, 704)], fill=(60, 50, 40)))
    out = decode(tool3d._reframe(shot, 1024, 1024))
    assert out.size == (1024, 1024)
    dark = np.asarray(out.convert("L")) < 150
    rows = np.flatnonzero(dark.any(axis=1))
    assert abs((rows[-1] - rows[0] + 1) / 1024 - 0.86) < 0.02


@pytest.mark.parametrize("picture", [
    canvas(size=(1024, 1024), bg=(240, 240, 240), rects=[(40, 72, 983, 951)], fill=(60, 50, 40)),  # fills the frame
    canvas(size=(1024, 1024), bg=(240, 240, 240), rects=[(1000, 1000, 1023, 1023)], fill=(0, 0, 0)),  # corner differs
    canvas(size=(1024, 1024), bg=(240, 240, 240), rects=[(500, 500, 503, 503)], fill=(0, 0, 0)),  # too few pixels
])
def test_no_reframing(tool3d, picture):
    assert tool3d._reframe(png_of(picture)) is None


# -- faces --


def face_row(x, y, w, h, eyes, nose_off, score=0.9):
    """A YuNet row: box, right eye, left eye, nose, mouth corners, score; eyes apart by `eyes`·w."""
    mid = x + w / 2
    re_, le = mid - eyes * w / 2, mid + eyes * w / 2
    ey = y + 0.4 * h
    return [x, y, w, h, re_, ey, le, ey, mid + nose_off * w, y + 0.6 * h, re_, y + 0.8 * h, le, y + 0.8 * h, score]


@pytest.mark.parametrize("rows,detected,facing", [
    ([face_row(100, 100, 100, 120, 0.45, 0.02)], (100, 100, 100, 120), True),
    ([face_row(100, 100, 100, 120, 0.38, 0.08)], (100, 100, 100, 120), False),
    ([face_row(100, 100, 100, 120, 0.32, 0.13)], None, False),  # three-quarter
    ([face_row(100, 100, 20, 24, 0.45, 0.0)], None, False),  # too small
    # the largest face is in profile: no face, even with a frontal one beside it
    ([face_row(10, 10, 40, 40, 0.45, 0.0), face_row(100, 100, 100, 120, 0.2, 0.2)], None, False),
    ([], None, False),
])
def test_landmark_rules_on_fixture_detections(tool3d, monkeypatch, rows, detected, facing):
    monkeypatch.setattr(tool3d, "_detect_faces", lambda img, path: rows)
    picture = png_of(canvas(size=(400, 400)))
    assert tool3d._detect_face(picture, "m.onnx") == detected
    assert tool3d._faces_camera(picture, "m.onnx") is facing


def test_detector_without_a_usable_model_file_finds_nothing(tool3d, tmp_path):
    broken = tmp_path / "broken.onnx"
    broken.write_bytes(b"not a model")
    assert tool3d._detect_faces(canvas(size=(64, 64)), str(broken)) == []
    assert tool3d._detect_faces(canvas(size=(64, 64)), str(tmp_path / "face_detection_yunet_2023mar.onnx")) == []
    assert tool3d._detect_face(png_of(canvas(size=(64, 64))), str(tmp_path / "missing.onnx")) is None


def test_face_model_lies_under_the_installation_root(tool3d, tmp_path):
    class V:
        workflows_dir = str(tmp_path / "inst" / "comfyui" / "workflows")
    assert tool3d._face_model_path(V()) == str(tmp_path / "inst" / "openwebui" / "models" / tool3d.FACE_MODEL_FILE)


def test_closeup_box_of_a_face(tool3d):
    left, top, side = tool3d._closeup_box((200, 300, 50, 60))
    assert side == 156 and (left + side / 2, top + side / 2) == (225, 330)


def test_closeup_beyond_the_top_edge_takes_the_corner_colour(tool3d):
    img = canvas(size=(400, 400), bg=(200, 210, 220), rects=[(0, 0, 399, 399)], fill=(90, 90, 90))
    img.putpixel((1, 1), (250, 10, 10))
    cut = tool3d._cut_box(img, tool3d._closeup_box((180, 0, 40, 50)))
    assert cut.getpixel((cut.size[0] // 2, 2)) == (250, 10, 10)  # above the picture
    assert cut.getpixel((cut.size[0] // 2, cut.size[1] - 2)) == (90, 90, 90)  # inside it


def test_face_blend_undoes_the_redraws_shift(tool3d):
    rng = np.random.default_rng(5)
    preview = Image.fromarray(rng.integers(0, 255, (64, 64, 3), dtype=np.uint8)).resize((600, 600), Image.BICUBIC)
    face = (260, 250, 80, 100)
    box = tool3d._closeup_box(face)
    untouched = np.asarray(tool3d._cut_box(preview, box))
    shifted = np.roll(untouched, (3, 4), axis=(0, 1))  # the redraw moved everything 4 right, 3 down
    out = np.asarray(decode(tool3d._blend_face(preview, png_of(Image.fromarray(shifted)), face, box)), dtype=float)
    x, y, w, h = face
    centre = (slice(y + 20, y + h - 20), slice(x + 15, x + w - 15))
    assert np.abs(out[centre] - np.asarray(preview, dtype=float)[centre]).mean() < 6
    outside = (slice(20, 80), slice(20, 80))
    assert np.array_equal(out[outside], np.asarray(preview, dtype=float)[outside])


def test_pictures_become_upright_rgb_png_within_2048(tool3d):
    photo = Image.new("RGB", (300, 100), (10, 20, 30))
    exif = Image.Exif()
    exif[0x0112] = 6  # taken with the phone turned: shown rotated by 90°
    buf = io.BytesIO()
    photo.save(buf, format="JPEG", exif=exif)
    out = Image.open(io.BytesIO(tool3d._flat_png(buf.getvalue())))
    assert out.format == "PNG" and out.mode == "RGB" and out.size == (100, 300)
    big = decode(tool3d._flat_png(png_of(Image.new("RGBA", (3000, 1000), (0, 0, 0, 0)))))
    assert big.size == (2048, 683) and big.getpixel((5, 5)) == (255, 255, 255)  # transparency laid on white


# -- thin pictures and huge sizes make no huge canvas --

_MOST_PIXELS = 4096 * 4096


@pytest.fixture
def canvases(monkeypatch):
    """Every picture made or resized, by size; one past the bound fails at once, before it is allocated."""
    made = []
    new, resize = Image.new, Image.Image.resize

    def check(size):
        w, h = (int(x) for x in size)
        made.append((w, h))
        assert w * h <= _MOST_PIXELS, "a canvas of %d × %d pixels" % (w, h)

    def spy_new(mode, size, *a, **kw):
        check(size)
        return new(mode, size, *a, **kw)

    def spy_resize(self, size, *a, **kw):
        check(size)
        return resize(self, size, *a, **kw)

    monkeypatch.setattr(Image, "new", spy_new)
    monkeypatch.setattr(Image.Image, "resize", spy_resize)
    return made


def thin(w, h):
    img = new_rgb((w, h), (255, 255, 255))
    img.paste((90, 60, 30), (0, h // 4, w, 3 * h // 4))
    return png_of(img)


def new_rgb(size, colour):
    return Image.frombytes("RGB", size, bytes(colour) * (size[0] * size[1]))


@pytest.mark.parametrize("case", ["fit thin", "fit wide argument", "fit tall argument", "reframe thin",
                                  "reframe wide thin", "reframe huge arguments", "sheet thin", "sheet wide",
                                  "on white thin", "asked aspect"])
def test_thin_pictures_and_huge_sizes_make_no_huge_canvas(tool3d, canvases, case):
    t = tool3d
    square = png_of(canvas(size=(512, 512), rects=[(200, 100, 311, 411)]))
    tall, wide = thin(1, 89000), thin(60000, 1)
    if case == "fit thin":
        out = t._fit_aspect(tall, 1.0)
    elif case == "fit wide argument":
        out = t._fit_aspect(square, 300000.0)
    elif case == "fit tall argument":
        out = t._fit_aspect(square, 1 / 300000.0)
    elif case == "reframe thin":
        out = t._reframe(thin(1, 60000), 1024, 1024)
    elif case == "reframe wide thin":
        out = t._reframe(wide, 1024, 1024)
    elif case == "reframe huge arguments":
        out = t._reframe(square, 300000, 300000)
    elif case == "sheet thin":
        out = t._views_sheet({"front": wide, "left": tall, "back": square})
    elif case == "sheet wide":
        out = t._views_sheet({"front": thin(60000, 1), "right": thin(59999, 2)})
    elif case == "on white thin":
        out = t._on_white(tall, tall)
    else:
        assert t._asked_aspect(300000, 1) == 16 and t._asked_aspect(1, 300000) == 1 / 16
        assert t._asked_aspect(768, 1024) == 0.75  # an ordinary size as asked
        return
    if out is not None:
        w, h = decode(out).size
        assert w * h <= _MOST_PIXELS and w >= 1 and h >= 1


def test_an_ordinary_picture_keeps_its_size_through_the_bounds(tool3d):
    # the bounds are far beyond the pictures the tool works with
    pic = png_of(canvas(size=(2048, 1536), rects=[(900, 300, 1100, 1300)]))
    assert tool3d._image(pic).size == (2048, 1536)
    assert decode(tool3d._fit_aspect(pic, 0.75)).size == (1152, 1536)


# -- the silhouette check's cost and its cancel --


def _thin_triangles(n, size=1024):
    """n long thin triangles, each across the whole square: a box as big as the view around a sliver."""
    k = np.arange(n, dtype=np.float64)[:, None] * (0.5 / max(1, n))
    return np.stack([np.hstack([k, k]), np.hstack([size - 1 + k, size - 1 + k]),
                     np.hstack([size - 1 + k, size - 1.5 + k])], axis=1)


def test_rasterising_costs_what_the_faces_cover(tool3d):
    import time

    start = time.process_time()
    mask = tool3d._raster(_thin_triangles(500), 1024)
    # by the faces' bounding boxes this was about half a billion pixel tests (tens of seconds)
    assert time.process_time() - start < 5.0
    assert 0 < int(mask.sum()) < 20 * 1024 and mask[512, 511:514].any()


@pytest.mark.parametrize("triangles, cells", [
    ([[(10, 10), (20, 10), (20, 20)], [(10, 10), (20, 20), (10, 20)]], {(y, x) for y in range(10, 20) for x in range(10, 20)}),
    ([[(0.2, 0.2), (0.8, 0.2), (0.8, 0.8)]], {(0, 0)}),                   # a small one on a pixel centre
    ([[(-50, -50), (3000, -50), (-50, 3000)]], {(y, x) for y in range(64) for x in range(64)}),  # past the edges
    ([[(float("nan"), 1), (2, 3), (4, 5)]], set()),                     # a broken face fills nothing
    ([], set()),
])
def test_triangles_fill_the_pixels_whose_centres_they_hold(tool3d, triangles, cells):
    # the pixels whose centres they hold, and at most a pixel's rim more (the fill takes its edges in)
    mask = tool3d._raster(np.asarray(triangles, dtype=np.float64).reshape(-1, 3, 2), 64)
    got = {(int(y), int(x)) for y, x in zip(*np.nonzero(mask))}
    rim = {(y + dy, x + dx) for y, x in cells for dy in (-1, 0, 1) for dx in (-1, 0, 1)}
    assert cells <= got <= rim


def test_a_stop_ends_the_silhouette_check(tool3d):
    picture = png_of(canvas(rects=[(412, 112, 611, 911)]))
    looks = []

    def stop():
        looks.append(1)
        return len(looks) > 1

    with pytest.raises(tool3d.Cancelled):
        tool3d._mesh_check(box_glb((1, 4, 0.5)), picture, stop=stop)
    assert len(looks) == 2
    assert tool3d._mesh_check(box_glb((1, 4, 0.5)), picture, stop=lambda: False)["match"] >= 97


def _endless_check(pid_file, front, views=None):
    """Runs in the worker: notes its process and never ends on its own."""
    import os
    import time

    with open(pid_file, "w") as f:
        f.write(str(os.getpid()))
    while True:
        time.sleep(0.01)


async def _worker_of(pid_file):
    import asyncio
    import os

    for _ in range(500):
        if os.path.exists(pid_file) and open(pid_file).read():
            return int(open(pid_file).read())
        await asyncio.sleep(0.01)
    raise AssertionError("the check never started")


async def _gone(pid):
    import asyncio
    import os

    for _ in range(500):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        await asyncio.sleep(0.01)
    return False


async def test_a_cancelled_job_kills_the_check_in_its_worker(tool3d, monkeypatch, tmp_path):
    import asyncio

    t = tool3d
    t._work_limits(0, 60)
    cancel = {"now": False, "file": ""}

    async def fetch(v, ref):
        return cancel["file"]  # what the check gets as its mesh: where it notes its process

    monkeypatch.setattr(t, "_fetch_3d", fetch)
    monkeypatch.setattr(t, "_mesh_check", _endless_check)
    monkeypatch.setattr(t, "_check_cancel", lambda url: cancel["now"])
    monkeypatch.setattr(t, "_STOP_POLL_S", 0.01)
    v = type("V", (), {"comfyui_url": "http://127.0.0.1:9"})()
    # a job cancelled from the queue, then the chat's own stop (the call's task cancelled)
    for stop, error in (("queue", t.Cancelled), ("chat", asyncio.CancelledError)):
        cancel.update(now=False, file=str(tmp_path / ("pid-" + stop)))
        task = asyncio.ensure_future(t._check_ref(v, "r", b"png", None))
        pid = await _worker_of(cancel["file"])
        assert not task.done()
        if stop == "queue":
            cancel["now"] = True
        else:
            task.cancel()
        with pytest.raises(error):
            await asyncio.wait_for(task, 10)
        assert await _gone(pid), stop


@pytest.mark.parametrize("decode_with", ["_image", "_flat_png"])
def test_a_16_bit_grey_scan_keeps_its_tones(tool3d, decode_with):
    ramp = (np.arange(256 * 64) % 256 * 257).reshape(64, 256)  # 0..65535 across the width
    got = getattr(tool3d, decode_with)(png_of(Image.frombytes("I;16", (256, 64), ramp.astype("<u2").tobytes())))
    grey = np.asarray(got if isinstance(got, Image.Image) else decode(got), dtype=np.int32)[..., 1]
    assert np.abs(grey - ramp // 257).max() <= 1
