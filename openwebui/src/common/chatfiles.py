import base64
import hashlib
import io

import numpy as np
from PIL import Image, ImageOps

# Pictures as the tools take them in (phones, stickers, the web) and files stored in the chat.

SMALL_ALPHA = 0.2
_ENTRY_SIDE = 2048
_REFERENCE_SIDE = 1536
_REFERENCE_MIN = 280
_BOMB_PIXELS = 89478485  # Pillow's own line, for when the chat server has switched its guard off
# what any outside picture may decode to (a 64 MP camera's photo), whatever reads it
_DECODE_PIXELS = 8000 * 8000
# decoded in the tool's own process up to this size (a phone photo, or a larger JPEG decoded smaller); past it
# in the bounded worker, so that no picture grows the chat server
_IN_PROCESS_PIXELS = 4096 * 3072
# The raster formats outside pictures come in. Pillow knows many more, and some of them it decodes by
# running another program on the file (PostScript through Ghostscript): those are never opened.
_RASTER_FORMATS = ("PNG", "JPEG", "WEBP", "GIF", "BMP", "DIB", "TIFF", "AVIF")  # JPEG's opener takes MPO too
_JPEG_SCANS = 500  # libjpeg-turbo has a scan limit setting for this (djpeg -maxscans); encoders write one to ten
_NOT_RASTER = "not a picture the tools take (PNG, JPEG, WebP, GIF, BMP, TIFF or HEIC)"
# phone photos in HEIF (HEIC): read by pi-heif's reader, which decodes HEVC alone, never registered in Pillow
_HEIF_BRANDS = (b"heic", b"heix", b"heim", b"heis", b"hevc", b"hevx", b"hevm", b"hevs", b"mif1", b"msf1")


def _open_heif(data):
    """A HEIF photo opened (not decoded), or None when the bytes are not one or its reader is missing."""
    if bytes(data[4:8]) != b"ftyp" or bytes(data[8:12]) not in _HEIF_BRANDS:
        return None
    try:
        from pi_heif.as_plugin import HeifImageFile
    except ImportError:
        return None
    try:
        return HeifImageFile(io.BytesIO(data))
    except Exception:
        return None


def _heif_coded_size(data):
    """(width, height) of the largest picture a HEIF codes (its ispe boxes, a grid's whole and each tile), or
    None for no HEIF. The size the reader shows is after the container's crop and may be far smaller than what
    the decoder makes."""
    if bytes(data[4:8]) != b"ftyp":
        return None
    at, end, best = 0, len(data), None
    while at + 8 <= end:
        size, kind = int.from_bytes(data[at:at + 4], "big"), bytes(data[at + 4:at + 8])
        if size == 1 and at + 16 <= end:
            size = int.from_bytes(data[at + 8:at + 16], "big")
        elif size == 0:
            size = end - at
        if size < 8:
            break
        if kind == b"meta":
            box = bytes(data[at:min(end, at + size)])
            i = box.find(b"ispe")
            while 0 <= i <= len(box) - 16:
                w, h = int.from_bytes(box[i + 8:i + 12], "big"), int.from_bytes(box[i + 12:i + 16], "big")
                if best is None or w * h > best[0] * best[1]:
                    best = (w, h)
                i = box.find(b"ispe", i + 4)
            break
        at += size
    return best


def _jpeg_scans(data):
    """(whether its decoder holds the whole picture's coefficients, its scans) of a JPEG, or None. It holds them
    for a progressive picture and for one whose first scan lacks a component (each comes in its own scan), at any
    scale. The segments before the first scan are stepped over by their lengths, so that a thumbnail inside one
    is not counted, and bytes between them passed over as the decoders pass them. A scan's coded data runs to the
    next marker (a 0xFF in it is stuffed as FF 00), and the count ends at the picture's end: what a file holds
    after it (a motion photo's clip, an MPO's other pictures) is never decoded as this picture's scans."""
    data = bytes(data)
    at, components, progressive, whole, scans = 2, 0, False, None, 0
    while 0 <= at and at + 4 < len(data):
        if data[at] != 0xFF:
            at = data.find(b"\xff", at)
            continue
        kind = data[at + 1]
        if kind == 0xFF:  # a fill byte
            at += 1
            continue
        if kind == 0xD9:  # the picture's end
            break
        if kind == 0x01 or 0xD0 <= kind <= 0xD8:  # markers without a length
            at += 2
            continue
        if 0xC0 <= kind <= 0xCF and kind not in (0xC4, 0xC8, 0xCC) and at + 9 < len(data):
            components, progressive = data[at + 9], kind in (0xC2, 0xC6, 0xCA, 0xCE)
        seg = at + 2 + int.from_bytes(data[at + 2:at + 4], "big")
        if kind == 0xDA:
            whole = (progressive or data[at + 4] < components) if whole is None else whole
            scans += 1
            at = data.find(b"\xff", seg)
            while 0 <= at and at + 1 < len(data) and (data[at + 1] == 0 or 0xD0 <= data[at + 1] <= 0xD7):
                at = data.find(b"\xff", at + 2)  # a stuffed byte or a restart: still the scan's data
            continue
        at = seg
    return None if whole is None else (whole, scans)


def _open_raster(data):
    """The picture opened (not decoded) by the raster formats alone; ValueError for anything else."""
    Image.init()
    try:
        img = Image.open(io.BytesIO(data), formats=[f for f in _RASTER_FORMATS if f in Image.OPEN])
    except Image.DecompressionBombError:
        # Pillow refuses by the full size; a JPEG decodes at 1/2 to 1/8 of it, so the door's bound decides at
        # the scale it drafts
        if bytes(data[:3]) != b"\xff\xd8\xff":
            raise
        from PIL import JpegImagePlugin

        img = JpegImagePlugin.JpegImageFile(io.BytesIO(data))
    except Image.UnidentifiedImageError:
        heif = _open_heif(data)
        if heif is None:
            raise ValueError(_NOT_RASTER) from None
        return heif
    scans = _jpeg_scans(data) if img.format in ("JPEG", "MPO") else None
    if scans and scans[1] > _JPEG_SCANS:
        img.close()
        raise ValueError("%s: a JPEG of %d scans (at most %d)" % (_NOT_RASTER, scans[1], _JPEG_SCANS))
    img._tavro_whole = bool(scans and scans[0])  # its decoder holds the whole picture, whatever the draft
    return img


def _decode_limit(pixels=None):
    return min(Image.MAX_IMAGE_PIXELS or _BOMB_PIXELS, pixels or _DECODE_PIXELS)


def _decoded_count(img, whole=None):
    """The pixels decoding takes room for: the picture's, or a TIFF's tile when that is larger (its reader
    makes room for a whole tile, however small the picture); and the tile's size, or None. whole: the size
    before a draft, which the decoder of a JPEG in several scans takes room for at any scale (the coefficients of
    every scan are held until the last)."""
    w, h = img.size
    if whole is not None and getattr(img, "_tavro_whole", False):
        w, h = whole
    tags = getattr(img, "tag_v2", None) if img.format == "TIFF" else None
    tile = (tags.get(322), tags.get(323)) if tags is not None else (None, None)
    if not all(isinstance(t, int) and t > 0 for t in tile):
        return w * h, None
    return max(w * h, tile[0] * tile[1]), tile


def _open_image(data, side=None, pixels=None):
    """Decodes picture bytes, refusing a picture past the tools' bound (or `pixels`, or Pillow's own
    decompression-bomb line when lower) before decoding it; with `side`, a format that can decode smaller
    (JPEG) is decoded no smaller than that side. The pixel count is checked here rather than by turning
    Pillow's warning into an error: warning filters are process-wide, and worker threads decode at the same
    time."""
    limit = _decode_limit(pixels)
    try:
        img = _open_raster(data)
        whole = img.size
        if side and max(img.size) > side:
            img.draft("RGB", (side, side))  # the size is known from the header; only JPEG shrinks here
        count, tile = _decoded_count(img, whole)
        w, h = whole if count > img.size[0] * img.size[1] and tile is None else img.size
        coded = _heif_coded_size(data) if img.format == "HEIF" else None
        if coded and coded[0] * coded[1] > w * h:
            w, h = coded
            count = max(count, w * h)
    except Image.DecompressionBombError:
        img, w, h, count, tile = None, 0, 0, 0, None
    if img is None or count > limit:
        shown = "%d×%d pixels" % (w, h) if img is not None else "over %d pixels" % (2 * limit)
        if tile and tile[0] * tile[1] > w * h:
            shown += " in tiles of %d×%d" % tile
        raise ValueError("picture too large to decode: %s (at most %d)" % (shown, limit))
    img.load()
    return img


# The containers of the video files the tools take, by the names of FFmpeg's readers: MP4, MOV, M4V and 3GP;
# Matroska and WebM; AVI. FFmpeg knows many more, and some of them open the files and addresses they name
# (playlists, concat lists, image sequences): FFmpeg refuses every reader but these as it detects the format,
# before the header is read, and opens the file alone, by the file protocol, never a nested one.
VIDEO_DEMUXERS = ("mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "avi")
_TEXT_HEAD = 512
# The largest frame FFmpeg's decoders may make of an outside clip (8K, the most a camera gives): a header may
# say 320 × 240 while the samples are far larger, and the stream's probe decodes the first one as it opens.
CLIP_MAX_PIXELS = 7680 * 4320


def _looks_like_text(head):
    head = bytes(head[:_TEXT_HEAD]).removeprefix(b"\xef\xbb\xbf")
    if not head or b"\0" in head:
        return False
    try:
        head.decode("utf-8")
    except UnicodeDecodeError as e:
        return e.start >= len(head) - 3  # a letter cut at the end of the look
    return True


def _open_video(source, head, demuxers=VIDEO_DEMUXERS):
    """The video opened by av (a local file's path, or a file object) when FFmpeg detects one of `demuxers`;
    ValueError saying why otherwise. `head` is the file's first bytes, for the reason only. No decoder, the
    probe's nor the streams', makes a frame of more than CLIP_MAX_PIXELS."""
    import av

    bound = str(CLIP_MAX_PIXELS)
    try:
        container = av.open(source, options={"protocol_whitelist": "file", "format_whitelist": ",".join(demuxers),
                                             "max_pixels": bound})
    except Exception:
        container = None
    for stream in container.streams.video if container is not None else ():
        if stream.codec_context is not None:
            stream.codec_context.options = dict(stream.codec_context.options or {}, max_pixels=bound)
    if container is not None and container.format.name not in demuxers:
        container.close()
        container = None
    if container is None:
        if _looks_like_text(head):
            raise ValueError("it is a text file (a playlist or a list of other files), not a video")
        raise ValueError("it is not a video file in a format the tool takes, or it is damaged")
    return container


def _picture_size(data):
    """(width, height) from the picture's header, without decoding it."""
    with _open_raster(data) as img:
        return img.size


def _png_bytes(img):
    out = io.BytesIO()
    img.save(out, "PNG")
    return out.getvalue()


def _sha(png):
    return hashlib.sha1(png).hexdigest()[:16]


def _has_alpha(img):
    # a palette's or a colour key's transparency (tRNS on an RGB, grey or palette PNG)
    return img.mode in ("RGBA", "LA", "PA", "RGBa", "La") or (
        img.mode in ("P", "RGB", "L", "I", "I;16", "1") and "transparency" in img.info)


def _resized(planes, size, method):
    """Each plane of an h × w × c array resized to size (width, height)."""
    out = np.empty((size[1], size[0], planes.shape[2]), np.float32)
    for c in range(planes.shape[2]):
        out[..., c] = Image.fromarray(np.ascontiguousarray(planes[..., c]), "F").resize(size, method)
    return out


def _fill_under_alpha(img):
    """An RGBA picture whose transparent parts hold a real colour: white under a cut-out, the nearby
    colours (pull-push) under small transparent parts such as rounded corners."""
    a = np.asarray(img, dtype=np.float32) / 255.0
    alpha = a[..., 3:4]
    h, w = alpha.shape[:2]
    if float((alpha < 1.0).mean()) > SMALL_ALPHA:
        bg = np.ones((h, w, 3), np.float32)
    else:
        pre = np.concatenate([a[..., :3] * alpha, alpha], axis=2)
        # the levels are kept at their own small sizes and brought to full size one at a time, so memory
        # stays a few copies of the picture, not one per level
        levels = []
        k = 2
        while w // k >= 1 and h // k >= 1:
            levels.append(_resized(pre, (w // k, h // k), Image.BOX))
            k *= 2
        del pre
        # coarsest first, made opaque, then the finer levels laid over it (premultiplied "over"); the
        # picture itself is laid over once, below
        acc = np.ones((h, w, 3), np.float32)
        for i, lev in enumerate(reversed(levels)):
            up = _resized(lev, (w, h), Image.BILINEAR)
            if i == 0:
                acc = np.clip(up[..., :3] / np.maximum(up[..., 3:4], 1e-6), 0, 1)
            else:
                acc *= 1 - up[..., 3:4]
                acc += up[..., :3]
            del up
        bg = np.clip(acc, 0, 1, out=acc)
    bg *= 1 - alpha
    bg += a[..., :3] * alpha
    a[..., :3] = bg
    del bg
    a *= 255
    return Image.fromarray(a.round(out=a).astype(np.uint8), "RGBA")


def _on_white_rgb(img):
    rgba = img.convert("RGBA")
    white = Image.new("RGB", rgba.size, (255, 255, 255))
    white.paste(rgba, mask=rgba.getchannel("A"))
    return white


def _eight_bit(img):
    """A grey picture of more than 8 bits (a scan, a depth map) as 8-bit grey with its tones: Pillow's own
    conversion to RGB clips every value above 255 to white. 16-bit values keep their high byte; 32-bit
    and float values within 0..255 or 0..65535 (floats also 0..1) are read as such, any other range is
    stretched."""
    if img.mode not in ("I;16", "I;16L", "I;16B", "I;16N", "I", "F"):
        return img
    a = np.asarray(img)
    key = img.info.get("transparency")
    if img.mode.startswith("I;16") or (isinstance(key, int) and img.mode == "I" and 0 <= a.min() and a.max() < 65536):
        grey = Image.fromarray((a.astype(np.uint16) >> 8).astype(np.uint8))
        if isinstance(key, int):  # a colour key names a full 16-bit value
            grey = Image.merge("LA", (grey, Image.fromarray(np.where(a == key, 0, 255).astype(np.uint8))))
        return grey
    finite = np.isfinite(a) if a.dtype.kind == "f" else None
    seen = a[finite] if finite is not None else a
    lo, hi = (float(seen.min()), float(seen.max())) if seen.size else (0.0, 0.0)
    if a.dtype.kind == "f" and lo >= 0 and hi <= 1:
        scale, offset = 255.0, 0.0  # a float picture of 0..1
    elif lo >= 0 and hi <= 255:
        scale, offset = 1.0, 0.0
    elif lo >= 0 and hi <= 65535:
        scale, offset = 1.0 / 257, 0.0
    else:
        scale, offset = 255.0 / max(hi - lo, 1e-12), lo
    out = (a.astype(np.float32) - offset) * np.float32(scale)
    if finite is not None:
        out[~finite] = 0
    return Image.fromarray(np.clip(np.rint(out, out=out), 0, 255).astype(np.uint8))


def _decoded_pixels(data, side=None):
    """The pixels a picture decodes to (JPEG decoded no smaller than side), from its header; 0 when it is no
    picture the tools take (the decoding says why)."""
    try:
        with _open_raster(data) as img:
            whole = img.size
            if side and max(img.size) > side:
                img.draft("RGB", (side, side))
            coded = _heif_coded_size(data) if img.format == "HEIF" else None
            return max(_decoded_count(img, whole)[0], coded[0] * coded[1] if coded else 0)
    except (ValueError, OSError, Image.DecompressionBombError):
        return 0


def _decodes_in_worker(data, args):
    """Whether a picture goes to the bounded worker: it decodes large (a small one, or one refused from its
    header, is decoded here)."""
    side = args[0] if args and isinstance(args[0], int) else None
    pixels = _decoded_pixels(data, side)
    return _IN_PROCESS_PIXELS < pixels <= _decode_limit()


def _too_large_to_decode():
    return ValueError("picture too large to decode: it needs more memory or time than one call may take")


def _picture_work(fn, data, *args):
    """fn(data, *args), for a picture that decodes large in the bounded worker: the memory of the decode stays
    there, and a decode past its ceiling fails the call alone."""
    if not _decodes_in_worker(data, args):
        return fn(data, *args)
    try:
        return _in_worker(fn, data, *args)
    except WorkLimitError:
        raise _too_large_to_decode() from None


async def _picture_job(fn, data, *args):
    """_picture_work for a call on the event loop: the header read and a small decode on a thread, a large
    decode in the bounded worker, whose wait for a slot holds no thread the chat server needs."""
    if not await asyncio.to_thread(_decodes_in_worker, data, args):
        return await asyncio.to_thread(fn, data, *args)
    try:
        return await _worker(fn, data, *args)
    except WorkLimitError:
        raise _too_large_to_decode() from None


def _to_png(data, side=_ENTRY_SIDE, keep_alpha=True):
    """Picture bytes of any kind as PNG: turned upright, shrunk to fit side × side; transparency kept
    with a real colour under it, or (keep_alpha off: the 3D tool's figures) laid on white."""
    return _picture_work(_png_of_picture, data, side, keep_alpha)


async def _png_async(data, side=_ENTRY_SIDE, keep_alpha=True):
    """_to_png awaited from the event loop."""
    return await _picture_job(_png_of_picture, data, side, keep_alpha)


def _png_of_picture(data, side=_ENTRY_SIDE, keep_alpha=True):
    img = _eight_bit(ImageOps.exif_transpose(_open_image(data, side)))
    if _has_alpha(img) and not keep_alpha:
        img = _on_white_rgb(img)
    if _has_alpha(img):
        img = img.convert("RGBA")
        img.thumbnail((side, side), Image.LANCZOS)
        if img.getchannel("A").getextrema()[0] < 255:
            return _png_bytes(_fill_under_alpha(img))
    img = img.convert("RGB")
    img.thumbnail((side, side), Image.LANCZOS)
    return _png_bytes(img)


def _alpha_mask(png):
    """The alpha channel of a picture with some transparent pixel, else None."""
    try:
        img = _eight_bit(_open_image(png))
    except Exception:
        return None
    if not _has_alpha(img):
        return None
    a = img.convert("RGBA").getchannel("A")
    return a if a.getextrema()[0] < 255 else None


def _normalize_reference(data):
    """A found picture as PNG within 1536 × 1536, or None when it is too small or unreadable."""
    try:
        return _picture_work(_reference_png, data, _REFERENCE_SIDE)
    except Exception:
        return None


async def _reference_async(data):
    """_normalize_reference awaited from the event loop."""
    try:
        return await _picture_job(_reference_png, data, _REFERENCE_SIDE)
    except Exception:
        return None


def _reference_png(data, side=_REFERENCE_SIDE):
    try:
        img = _eight_bit(ImageOps.exif_transpose(_open_image(data, side)))
        if min(img.size) < _REFERENCE_MIN:
            return None
        # laid on white as the same file attached by the user is: converted bare, the clear parts turn black
        img = _on_white_rgb(img) if _has_alpha(img) else img.convert("RGB")
        img.thumbnail((_REFERENCE_SIDE, _REFERENCE_SIDE), Image.LANCZOS)
        return _png_bytes(img)
    except Exception:
        return None


def _data_url_bytes(url):
    try:
        return base64.b64decode(url.split(",", 1)[1])
    except Exception:
        return None


async def _image_bytes_from_url(url, user):
    """Bytes of a picture address of the chat: a data address, or one the chat server turns into one."""
    url = str(url or "").strip()
    if not url:
        return None
    if url.lower().startswith("data:image/"):
        return _data_url_bytes(url)
    w = _webui()
    if w is None:
        return None
    try:
        account = await w.user((user or {}).get("id"))
        got = await w.data_url(url, account)
    except Exception:
        return None
    return _data_url_bytes(got) if got else None


# -- chat messages and files --


def _file_content_type(f):
    for src in (f, f.get("meta"), (f.get("file") or {}).get("meta") if isinstance(f.get("file"), dict) else None):
        if isinstance(src, dict) and src.get("content_type"):
            return str(src["content_type"])
    return ""


def _is_image_file(f):
    return isinstance(f, dict) and (f.get("type") == "image" or _file_content_type(f).lower().startswith("image/"))


def _image_parts(message):
    """The picture addresses of one message, in order."""
    c = message.get("content") if isinstance(message, dict) else None
    out = []
    for p in c if isinstance(c, list) else []:
        if isinstance(p, dict) and p.get("type") in ("image_url", "input_image"):
            u = p.get("image_url")
            u = u.get("url") if isinstance(u, dict) else u
            if isinstance(u, str) and u:
                out.append(u)
    return out


def _file_urls(files):
    return [str(f.get("url") or f.get("id")) for f in files or [] if _is_image_file(f) and (f.get("url") or f.get("id"))]


def _photo_urls(messages, files):
    """Every picture of the user's messages, oldest first, each once; else the current message's files."""
    out = []
    for m in messages or []:
        if isinstance(m, dict) and m.get("role") == "user":
            for u in _image_parts(m):
                if u not in out:
                    out.append(u)
    return out or list(dict.fromkeys(_file_urls(files)))


def _unstored_chat(chat_id):
    """Whether a chat has no stored history: none named, or a temporary chat (Open WebUI's `temporary:` ids,
    `local:` in older versions)."""
    return not chat_id or str(chat_id).startswith(("temporary:", "local:"))


async def _last_upload_ts(chat_id):
    """When the user last sent a picture in the stored chat (seconds), 0 when unknown."""
    chat_id = str(chat_id or "")
    if _unstored_chat(chat_id):
        return 0
    w = _webui()
    try:
        chat = await w.chat(chat_id) if w is not None else None
        history = (chat or {}).get("history") or {}
        msgs = history.get("messages") or {}
        mid, seen = history.get("currentId"), set()
        while mid and mid not in seen and mid in msgs:
            seen.add(mid)
            m = msgs[mid]
            if m.get("role") == "user" and any(_is_image_file(f) for f in m.get("files") or []):
                return int(m.get("timestamp") or 0)
            mid = m.get("parentId")
    except Exception:
        return 0
    return 0


async def _store_file(request, user, metadata, data, name, content_type):
    """Stores bytes as a file of the chat message; returns the message's file entry."""
    w = _webui()
    if w is None:
        raise RuntimeError("the chat server's file store is unavailable")
    md = metadata or {}
    meta = {k: md.get(k) for k in ("chat_id", "message_id", "session_id") if md.get(k)}
    account = await w.user((user or {}).get("id"))
    item = await w.upload(request, account, data, name, content_type, meta)
    if md.get("chat_id") and md.get("message_id"):
        try:
            await w.link(md["chat_id"], md["message_id"], [item["id"]], (user or {}).get("id"))
        except Exception:
            pass  # the file still shows through its address
    return {
        "type": "file",
        "id": item["id"],
        "url": w.file_url(request, item["id"]),
        "name": item.get("name") or name,
        "content_type": content_type,
        "size": len(data),
    }
