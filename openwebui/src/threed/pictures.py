import io

import numpy as np

# Picture work of the 3D tool: outlines, silhouette checks, masks, copies, reframing and the face
# detector. Plain blocking code, run on worker threads by the callers.

FACE_MODEL_FILE = "face_detection_yunet_2023mar.onnx"
SIDES = ("front", "left", "back", "right")
_PNG_LIMIT = 2048
_FIT = 256  # outlines are compared on squares of this side
_VIEW_PX = 1024
_VIEW_MARGIN = 8
_CHECK_FACES = 60000
_SHEET_HEIGHT = 512
_SHEET_TILE_WIDTH = 4 * _SHEET_HEIGHT
_SUBPIXEL_BITS = 8
_FAR_PX = 1 << 20
_STOP_EVERY = 2048  # triangles filled between two looks at a stop
# Bounds of the picture work, far beyond the pictures the tool draws with: a long thin picture (a few KB
# of PNG) would otherwise become a square canvas of its long side
_SIDE_MAX = 4096
_CANVAS_PIXELS = 4096 * 4096
_ASPECT_MIN, _ASPECT_MAX = 1 / 16, 16.0  # no figure's frame is thinner


# -- decoding and encoding --


def _image(data):
    """A picture's bytes decoded as RGB (EXIF orientation applied, transparency laid on white)."""
    from PIL import ImageOps

    img = _eight_bit(ImageOps.exif_transpose(_open_image(data, side=_SIDE_MAX, pixels=_DECODE_PIXELS)))
    img = _on_white_rgb(img) if _has_alpha(img) else img.convert("RGB")
    if max(img.size) > _SIDE_MAX:
        img = _picture_shrunk(img, _SIDE_MAX / max(img.size))
    return img


def _picture_shrunk(img, scale):
    """The picture scaled down by scale, each side at least one pixel."""
    from PIL import Image

    size = (max(1, int(img.size[0] * scale)), max(1, int(img.size[1] * scale)))
    return img.resize(size, Image.BOX) if size != img.size else img


def _canvas_scale(w, h):
    """The factor that brings a w × h canvas within _CANVAS_PIXELS (1 when it is)."""
    return min(1.0, (_CANVAS_PIXELS / max(1.0, float(w) * float(h))) ** 0.5)


def _png(img):
    buf = io.BytesIO()
    img.save(buf, format="PNG")
    return buf.getvalue()


def _flat_png(data):
    """Any picture as PNG for the 3D tool: RGB on white, upright, within 2048×2048."""
    return _to_png(data, _PNG_LIMIT, keep_alpha=False)


async def _flat_async(data):
    """_flat_png awaited from the event loop."""
    return await _png_async(data, _PNG_LIMIT, keep_alpha=False)


def _grey(data_or_img):
    img = data_or_img if not isinstance(data_or_img, (bytes, bytearray)) else _image(data_or_img)
    return np.asarray(img.convert("L"), dtype=np.float64)


# -- outlines --


def _filled(mask, close=True):
    from scipy import ndimage

    mask = np.asarray(mask, dtype=bool)
    if close:
        mask = ndimage.binary_closing(mask, iterations=2)
    return ndimage.binary_fill_holes(mask)


def _fit_outline(mask, size=_FIT):
    """The outline scaled (nearest neighbour) to 80% of the square's height, its top 10% below the top
    edge, centred on the mean column of its lower half; empty for an empty outline."""
    out = np.zeros((size, size), dtype=bool)
    mask = np.asarray(mask, dtype=bool)
    rows = np.flatnonzero(mask.any(axis=1))
    if len(rows) == 0:
        return out
    cols = np.flatnonzero(mask.any(axis=0))
    crop = mask[rows[0]: rows[-1] + 1, cols[0]: cols[-1] + 1]
    scale = 0.8 * size / crop.shape[0]
    h = max(1, int(round(crop.shape[0] * scale)))
    w = max(1, int(round(crop.shape[1] * scale)))
    ri = np.minimum((np.arange(h) / scale).astype(int), crop.shape[0] - 1)
    ci = np.minimum((np.arange(w) / scale).astype(int), crop.shape[1] - 1)
    scaled = crop[ri][:, ci]
    lower = scaled[h // 2:]
    ys, xs = np.nonzero(lower if lower.any() else scaled)
    centre = xs.mean()
    top = int(round(0.1 * size))
    left = int(round(size / 2.0 - centre))
    # paste, clipped to the square
    r0, c0 = max(0, top), max(0, left)
    r1, c1 = min(size, top + h), min(size, left + w)
    if r1 > r0 and c1 > c0:
        out[r0:r1, c0:c1] = scaled[r0 - top: r1 - top, c0 - left: c1 - left]
    return out


def _iou(a, b):
    union = np.logical_or(a, b).sum()
    return float(np.logical_and(a, b).sum()) / union if union else 0.0


def _picture_outline(data):
    """The fitted outline of a figure on a light background: grey levels below 240, closed and filled."""
    return _fit_outline(_filled(_grey(data) < 240))


def _raster(triangles, size, stop=None):
    """Fills 2D triangles (N×3×2, pixel coordinates) into a size×size mask. Each triangle costs the rows
    and pixels it covers (OpenCV's convex fill at sub-pixel precision), never its bounding box: a long
    thin face across the view is a thousand short rows. stop() is asked between batches; true: Cancelled."""
    import cv2

    mask = np.zeros((size, size), dtype=np.uint8)
    t = np.asarray(triangles, dtype=np.float64).reshape(-1, 3, 2)
    t = t[np.isfinite(t).all(axis=(1, 2))]
    # moved by half a pixel so that the fill's grid is the pixel centres; corners beyond any picture
    # are held there, so the fixed-point numbers cannot overflow
    t = np.clip(t, -_FAR_PX, _FAR_PX) - 0.5
    pts = np.round(t * (1 << _SUBPIXEL_BITS)).astype(np.int32)
    for i, tri in enumerate(pts):
        if stop is not None and i % _STOP_EVERY == 0 and stop():
            raise Cancelled("silhouette check stopped")
        cv2.fillConvexPoly(mask, tri, 1, lineType=cv2.LINE_8, shift=_SUBPIXEL_BITS)
    return mask.astype(bool)


def _mesh_views(mesh, stop=None):
    """Fitted, hole-filled outlines of the mesh from four sides, in the glTF frame (Y up)."""
    v = np.asarray(mesh.vertices, dtype=np.float64)
    f = np.asarray(mesh.faces)
    across = {"front": v[:, 0], "back": -v[:, 0], "left": v[:, 2], "right": -v[:, 2]}
    up = v[:, 1]
    out = {}
    for side, a in across.items():
        extent = max(float(a.max() - a.min()), float(up.max() - up.min()), 1e-9)
        scale = (_VIEW_PX - 2 * _VIEW_MARGIN) / extent
        xy = np.stack([_VIEW_MARGIN + (a - a.min()) * scale, _VIEW_MARGIN + (up.max() - up) * scale], axis=1)
        mask = _raster(xy[f], _VIEW_PX, stop)
        out[side] = _fit_outline(_filled(mask, close=False))
    return out


def _where(piece, outline):
    """Vertical and horizontal third of a piece's centre within the outline's box, in the chat's language."""
    rows = np.flatnonzero(outline.any(axis=1))
    cols = np.flatnonzero(outline.any(axis=0))
    ys, xs = np.nonzero(piece)
    fy = (ys.mean() - rows[0]) / max(1, rows[-1] - rows[0] + 1)
    fx = (xs.mean() - cols[0]) / max(1, cols[-1] - cols[0] + 1)
    third = lambda f: 0 if f < 1 / 3 else 1 if f < 2 / 3 else 2  # noqa: E731
    vertical = (_L("сверху", "top"), _L("посередине", "middle"), _L("снизу", "bottom"))[third(fy)]
    horizontal = (_L("слева", "left"), _L("по центру", "centre"), _L("справа", "right"))[third(fx)]
    return vertical + " " + horizontal


def _check_against(mesh_views, front_png, views=None):
    from scipy import ndimage

    picture = _picture_outline(front_png)
    scores = {side: _iou(picture, m) for side, m in mesh_views.items()}
    best = max(scores, key=lambda s: (scores[s], s == "front"))
    record = {"match": int(round(scores[best] * 100)), "view": best}
    if views and len(views) > 1:
        pairs = {"front": ("front", "back"), "back": ("front", "back"), "left": ("left", "right"),
                 "right": ("left", "right")}
        per = {}
        for side, png in views.items():
            outline = _picture_outline(png)
            per[side] = int(round(100 * max(_iou(outline, mesh_views[s]) for s in pairs.get(side, ("front",)))))
        record["views"] = per
        record["views_mean"] = int(round(sum(per.values()) / len(per)))
    rest = picture & ~mesh_views[best]
    total = int(picture.sum())
    if total and rest.any():
        labels, n = ndimage.label(rest)
        sizes = np.bincount(labels.ravel())[1:]
        big = int(np.argmax(sizes)) + 1
        share = sizes[big - 1] / total
        if share >= 0.02:
            record["missing"] = {"where": _where(labels == big, picture), "share_percent": int(round(share * 100))}
    return record


def _mesh_check(glb, front_png, views=None, stop=None):
    """The silhouette check of a GLB against its prepared picture (and views); stop() true: Cancelled."""
    mesh = _load_mesh(glb)
    if len(mesh.faces) > _CHECK_FACES:
        mesh = _decimated(mesh, _CHECK_FACES)
    if stop is not None and stop():
        raise Cancelled("silhouette check stopped")
    return _check_against(_mesh_views(mesh, stop), front_png, views)


def _score(check):
    return check.get("views_mean", check.get("match", 0)) if check else 0


def _bad(check):
    missing = check.get("missing") or {}
    return check.get("match", 0) < 80 or missing.get("share_percent", 0) >= 8


# -- masks and pictures on white --


def _on_white(png, mask_png):
    """The object cut out through the mask, in the middle of a white square 1/0.85 of its box, 1024×1024;
    the picture as it was when the mask holds nothing."""
    from PIL import Image

    img = _image(png)
    mask = _open_image(mask_png).convert("L").resize(img.size, Image.BILINEAR)
    m = np.asarray(mask) > 127
    if not m.any():
        return _png(img)
    rows, cols = np.flatnonzero(m.any(axis=1)), np.flatnonzero(m.any(axis=0))
    box = (int(cols[0]), int(rows[0]), int(cols[-1]) + 1, int(rows[-1]) + 1)
    white = Image.new("RGB", img.size, (255, 255, 255))
    cut = Image.composite(img, white, mask).crop(box)
    side = max(1, int(round(max(cut.size) / 0.85)))
    if side * side > _CANVAS_PIXELS:
        cut = _picture_shrunk(cut, _canvas_scale(side, side))
        side = max(1, int(round(max(cut.size) / 0.85)))
    square = Image.new("RGB", (side, side), (255, 255, 255))
    square.paste(cut, ((side - cut.size[0]) // 2, (side - cut.size[1]) // 2))
    return _png(square.resize((1024, 1024), Image.LANCZOS))


def _figure_mask(png):
    """The figure of a picture on a plain light background (512×512), or None when the background is not plain."""
    from PIL import Image

    grey = _grey(_image(png).resize((512, 512), Image.BILINEAR))
    frame = np.concatenate([grey[:8].ravel(), grey[-8:].ravel(), grey[8:-8, :8].ravel(), grey[8:-8, -8:].ravel()])
    mean = float(frame.mean())
    if mean < 215 or float(frame.std()) > 20:
        return None
    mask = _filled(grey < min(235.0, mean - 12))
    return mask if mask.any() else None


def _views_sheet(views):
    """The views side by side, front, left, back, right, each 512 pixels high, on white, as PNG."""
    from PIL import Image

    tiles = []
    for side in SIDES:
        if side in views:
            img = _image(views[side])
            # a view wider than four heights is fitted into that width, centred, rather than made a strip
            scale = min(_SHEET_HEIGHT / img.size[1], _SHEET_TILE_WIDTH / img.size[0])
            size = (max(1, int(round(img.size[0] * scale))), max(1, int(round(img.size[1] * scale))))
            tiles.append(img.resize(size, Image.LANCZOS))
    sheet = Image.new("RGB", (max(1, sum(t.size[0] for t in tiles)), _SHEET_HEIGHT), (255, 255, 255))
    x = 0
    for t in tiles:
        sheet.paste(t, (x, (_SHEET_HEIGHT - t.size[1]) // 2))
        x += t.size[0]
    return _png(sheet)


# -- copies, colour, aspect --


def _mean_diff(a, b, size):
    from PIL import Image

    x = np.asarray(_image(a).resize((size, size), Image.BILINEAR), dtype=np.float64)
    y = np.asarray(_image(b).resize((size, size), Image.BILINEAR), dtype=np.float64)
    return np.abs(x - y)


def _is_copy(result, reference, backend):
    if backend == "qwen21":
        d = _mean_diff(result, reference, 128)
        cells = d.reshape(8, 16, 8, 16, 3).mean(axis=(1, 3, 4))
        return float(d.mean()) < 2.0 and float(cells.max()) <= 15.0
    return float(_mean_diff(result, reference, 64).mean()) < 8.0


def _copied(result, references, backend):
    """The 1-based number of the first reference that the result merely repeats, or None."""
    for i, ref in enumerate(references):
        try:
            if _is_copy(result, ref, backend):
                return i + 1
        except Exception:
            continue
    return None


def _colourful(png):
    from PIL import Image

    hsv = np.asarray(_image(png).resize((96, 96), Image.BILINEAR).convert("HSV"), dtype=np.int32)
    return float(((hsv[..., 1] > 40) & (hsv[..., 2] > 30)).mean()) > 0.08


def _fit_aspect(png, aspect):
    """Qwen-Image 2.1 draws in its first reference's frame: a wider picture is cropped to the aspect around
    its centre, a taller one padded on both sides with its left edge's colour, so the head is never cut."""
    from PIL import Image

    aspect = min(_ASPECT_MAX, max(_ASPECT_MIN, float(aspect)))
    img = _image(png)
    w, h = img.size
    if abs((w / h) / aspect - 1.0) <= 0.1:
        return png
    if w / h < aspect:
        # padded: the canvas is the picture's height times the aspect, so a thin picture is shrunk first
        img = _picture_shrunk(img, _canvas_scale(h * aspect, h))
        w, h = img.size
    target = max(1, int(round(h * aspect)))
    if w / h > aspect:
        x = (w - target) // 2
        return _png(img.crop((x, 0, x + target, h)))
    strip = np.asarray(img.crop((0, 0, min(4, w), h)), dtype=np.float64)
    colour = tuple(int(round(c)) for c in strip.reshape(-1, 3).mean(axis=0))
    canvas = Image.new("RGB", (target, h), colour)
    canvas.paste(img, ((target - w) // 2, 0))
    return _png(canvas)


def _identity_crop(png):
    """Head and torso of a standing figure or portrait: the band 15%–85% of its width, top half."""
    img = _image(png)
    w, h = img.size
    if h < 0.9 * w:
        return png
    return _png(img.crop((int(round(0.15 * w)), 0, int(round(0.85 * w)), max(1, h // 2))))


def _pixelated(png, cell):
    from PIL import Image

    img = _image(png)
    n = max(1, int(cell))
    small = img.resize((max(1, img.size[0] // n), max(1, img.size[1] // n)), Image.BOX)
    small = small.quantize(colors=48, method=Image.Quantize.MEDIANCUT).convert("RGB")
    return _png(small.resize((small.size[0] * n, small.size[1] * n), Image.NEAREST))


# -- reframing --


def _reframe(png, width=1024, height=1024, fill=0.86):
    """A window around the figure so it fills the frame upright, scaled to width×height; None when the
    picture needs none or its background is not plain."""
    from PIL import Image

    width, height = (min(_SIDE_MAX, max(64, int(x))) for x in (width, height))
    img = _image(png)
    W, H = img.size
    sw = 128
    sh = max(1, int(round(H * sw / W)))
    if sh < 3 or sh > sw * 16:
        return None  # a sliver of a picture: no figure to frame
    small = np.asarray(img.resize((sw, sh), Image.BOX), dtype=np.int64)
    bg = small[1, 1]
    for y, x in ((1, sw - 2), (sh - 2, 1), (sh - 2, sw - 2)):
        if int(np.abs(small[y, x] - bg).sum()) > 40:
            return None
    figure = np.abs(small - bg).sum(axis=2) > 60
    if int(figure.sum()) < 50:
        return None
    rows, cols = np.flatnonzero(figure.any(axis=1)), np.flatnonzero(figure.any(axis=0))
    fx, fy = W / sw, H / sh
    x0, x1 = cols[0] * fx, (cols[-1] + 1) * fx
    y0, y1 = rows[0] * fy, (rows[-1] + 1) * fy
    aspect = width / height
    win_h = max((y1 - y0) / fill, (x1 - x0) / 0.94 / aspect)
    win_w = win_h * aspect
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    left, top = int(round(cx - win_w / 2)), int(round(cy - win_h / 2))
    ww, wh = int(round(win_w)), int(round(win_h))
    if (left, top, ww, wh) == (0, 0, W, H) or (abs(ww - W) < 8 and abs(wh - H) < 8):
        return None
    s = _canvas_scale(ww, wh)
    if s < 1.0:
        img = _picture_shrunk(img, s)
        left, top, ww, wh = (int(round(x * s)) for x in (left, top, ww, wh))
    canvas = Image.new("RGB", (max(1, ww), max(1, wh)), tuple(int(c) for c in bg))
    canvas.paste(img, (-left, -top))
    return _png(canvas.resize((int(width), int(height)), Image.LANCZOS))


# -- faces --


def _face_model_path(v):
    """The YuNet file under the installation root, two levels above the workflows folder."""
    folder = str(_vget(v, "workflows_dir", "") or "").strip() or "."
    root = os.path.dirname(os.path.dirname(os.path.abspath(folder)))
    return os.path.join(root, "openwebui", "models", FACE_MODEL_FILE)


def _detect_faces(img, model_path):
    """Every face YuNet finds in an RGB picture, as rows of box (x, y, w, h), five landmarks (right eye,
    left eye, nose tip, mouth corners) and score; none without the model file."""
    if not model_path or not os.path.isfile(model_path):
        return []
    import cv2

    bgr = cv2.cvtColor(np.asarray(img, dtype=np.uint8), cv2.COLOR_RGB2BGR)
    h, w = bgr.shape[:2]
    try:
        detector = cv2.FaceDetectorYN.create(model_path, "", (w, h), 0.7, 0.3, 5000)
        _, faces = detector.detect(bgr)
    except cv2.error as e:
        # a damaged model file is like a missing one: no face, and the preview stays as it is
        print("tavro 3d: face detector: %s" % str(e).strip().splitlines()[-1:])
        return []
    return [] if faces is None else [list(map(float, f)) for f in faces]


def _largest_face(png, model_path):
    faces = _detect_faces(_image(png), model_path)
    return max(faces, key=lambda f: f[2] * f[3]) if faces else None


def _facing(face, min_eyes, max_nose):
    """Whether a detection looks at the viewer: eyes far enough apart, nose near their midpoint."""
    w = face[2]
    if w < 24:
        return False
    eyes = abs(face[6] - face[4])
    nose = abs(face[8] - (face[4] + face[6]) / 2.0)
    return eyes >= min_eyes * w and nose <= max_nose * w


def _detect_face(png, model_path):
    """The box (x, y, w, h) of the largest face that looks roughly at the viewer, or None."""
    face = _largest_face(png, model_path)
    if face is None or not _facing(face, 0.36, 0.12):
        return None
    return tuple(int(round(c)) for c in face[:4])


def _faces_camera(png, model_path):
    face = _largest_face(png, model_path)
    return face is not None and _facing(face, 0.4, 0.05)


def _closeup_box(face):
    """The close-up square: 2.6 times the face box's longer side, centred on the face."""
    x, y, w, h = face
    side = min(_SIDE_MAX, int(round(2.6 * max(w, h))))  # the canvas of a face as large as the picture
    cx, cy = x + w / 2.0, y + h / 2.0
    return int(round(cx - side / 2.0)), int(round(cy - side / 2.0)), side


def _cut_box(img, box):
    """The square cut from the picture; beyond its edge the colour of the pixel at (1, 1)."""
    from PIL import Image

    left, top, side = box
    fill = img.getpixel((min(1, img.size[0] - 1), min(1, img.size[1] - 1)))
    canvas = Image.new("RGB", (side, side), fill)
    canvas.paste(img, (-left, -top))
    return canvas


def _blend_face(preview, redone_png, face, box):
    """The redone close-up put back over the preview through a soft oval around the face, after undoing
    the few pixels the redraw moved it by (a shift would double eyes and lips)."""
    import cv2
    from PIL import Image, ImageDraw, ImageFilter

    left, top, side = box
    redone = _image(redone_png).resize((side, side), Image.LANCZOS)
    untouched = _cut_box(preview, box)
    a = np.asarray(untouched.convert("L"), dtype=np.float64)
    b = np.asarray(redone.convert("L"), dtype=np.float64)
    window = cv2.createHanningWindow((side, side), cv2.CV_64F)
    (dx, dy), _ = cv2.phaseCorrelate(a, b, window)
    if abs(dx) < 0.1 * side and abs(dy) < 0.1 * side and (dx or dy):
        move = np.float32([[1, 0, -dx], [0, 1, -dy]])
        moved = cv2.warpAffine(np.asarray(redone), move, (side, side), flags=cv2.INTER_CUBIC,
                               borderMode=cv2.BORDER_REPLICATE)
        redone = Image.fromarray(moved)
    x, y, w, h = face
    cx, cy = x + w / 2.0 - left, y + h / 2.0 - top
    rx, ry = 0.62 * w, 0.66 * h
    mask = Image.new("L", (side, side), 0)
    ImageDraw.Draw(mask).ellipse((cx - rx, cy - ry, cx + rx, cy + ry), fill=255)
    mask = mask.filter(ImageFilter.GaussianBlur(0.12 * w))
    untouched.paste(redone, (0, 0), mask)
    out = preview.copy()
    out.paste(untouched, (left, top))
    return _png(out)
