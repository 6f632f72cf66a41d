import math as _math
import tempfile as _tempfile

# Frames of a clip worth building a figure from: samples spread over the clip split into shots, the sharpest
# of each shot masked on the card, scored by how whole, large, sharp and lit the figure is, and one frame
# kept per look for the picture menu.

VIDEO_EXTS = ("mp4", "mov", "m4v", "webm", "avi", "mkv", "3gp")
VIDEO_SAMPLES = 160
VIDEO_STORE = 1280
# a frame is decoded whole in the chat server's own process, three bytes a pixel: 8K is the most a camera gives
VIDEO_MAX_PIXELS = CLIP_MAX_PIXELS
VIDEO_CANDIDATES = 14
VIDEO_PICKS = 8
VIDEO_CUT = 0.55
VIDEO_SAME = 0.86
_VIDEO_GAP_S = 0.5  # candidates of one look are spread at least this far apart
_VIDEO_HIST_PX, _VIDEO_MEASURE_PX = 256, 512
_VIDEO_SIL = (48, 64)  # silhouette grid, width x height
_VIDEO_CLOSEUPS = 2
_VIDEO_OPEN_ERROR = "the video could not be opened: send it as MP4 (H.264) or MOV"
_VIDEO_REFUSED = "the video could not be opened: %s. Send it as MP4 (H.264) or MOV"
_VIDEO_EMPTY_ERROR = "no frames could be read from the video: send it as MP4 (H.264) or MOV"


class _FrameTooLarge(ValueError):
    """A frame size past VIDEO_MAX_PIXELS: the clip is refused whole, not read as a damaged tail."""


def _frame_size_check(width, height):
    """Refuses a frame size past VIDEO_MAX_PIXELS before a picture of it is made."""
    if int(width or 0) * int(height or 0) > VIDEO_MAX_PIXELS:
        raise _FrameTooLarge("the video's frames are %d×%d, more than %d pixels: send it at a lower "
                         "resolution (4K is plenty; the camera app's setting or any video editor)" % (width, height, VIDEO_MAX_PIXELS))


def _video_step(fps, count):
    """Every step-th frame is a sample: at most four a second, never more than VIDEO_SAMPLES in a long clip."""
    per_count = -(-int(count) // VIDEO_SAMPLES) if count and count > 0 else 0  # rounded up: the target is a bound
    return max(1, int(round(fps / 4.0)), per_count)  # round() takes halves to even


def _frame_count(container, stream, fps):
    """The clip's frames as the file tells them, else as its duration gives them (MKV and WebM name no
    count), else 0."""
    if stream.frames:
        return int(stream.frames)
    seconds = 0.0
    if stream.duration and stream.time_base:
        seconds = float(stream.duration * stream.time_base)
    elif container.duration:
        seconds = container.duration / 1000000.0  # FFmpeg's time base
    return int(round(seconds * fps)) if seconds > 0 and _math.isfinite(seconds) else 0


def _upright(img, frame):
    """The picture turned as the clip asks to be shown: phones store portrait clips lying down."""
    try:
        turns = int(round(float(frame.rotation or 0) / 90.0)) % 4
    except (AttributeError, TypeError, ValueError, OverflowError):
        return img
    return np.ascontiguousarray(np.rot90(img, turns)) if turns else img


def _shrunk(img, side):
    import cv2

    h, w = img.shape[:2]
    scale = min(1.0, float(side) / max(h, w))
    if scale >= 1.0:
        return img
    return cv2.resize(img, (max(1, round(w * scale)), max(1, round(h * scale))), interpolation=cv2.INTER_AREA)


def _fitted(img, side):
    """Scaled (either way) so that the longest side is `side`."""
    import cv2

    h, w = img.shape[:2]
    scale = float(side) / max(h, w)
    if abs(scale - 1.0) < 1e-9:
        return img
    inter = cv2.INTER_AREA if scale < 1 else cv2.INTER_LINEAR
    return cv2.resize(img, (max(1, round(w * scale)), max(1, round(h * scale))), interpolation=inter)


def _sharp_light(bgr_or_grey):
    import cv2

    grey = bgr_or_grey if bgr_or_grey.ndim == 2 else cv2.cvtColor(bgr_or_grey, cv2.COLOR_BGR2GRAY)
    grey = _fitted(grey, _VIDEO_MEASURE_PX)
    return float(cv2.Laplacian(grey, cv2.CV_64F).var()), float(grey.mean()) / 255.0


def _shot_hist(img):
    import cv2

    hsv = cv2.cvtColor(_fitted(img, _VIDEO_HIST_PX), cv2.COLOR_BGR2HSV)
    hist = cv2.calcHist([hsv], [0, 1, 2], None, [12, 6, 6], [0, 180, 0, 256, 0, 256])
    return cv2.normalize(hist, hist).flatten()


def _video_frames(data, file_type=""):
    """The clip: {"fps", "seconds", "shots", "frames"}; every sample keeps its picture (BGR, at most
    VIDEO_STORE on its longest side). The temporary copy of the bytes is gone when this returns."""
    import av
    import cv2

    kind = str(file_type or "").lower()
    kind = kind if kind in VIDEO_EXTS else "mp4"  # a name for the file alone: what it holds decides
    with _tempfile.TemporaryDirectory(prefix="tavro_clip_") as folder:
        path = os.path.join(folder, "clip." + kind)
        with open(path, "wb") as f:
            f.write(data)
        try:
            container = _open_video(path, data[:_TEXT_HEAD])
        except ValueError as e:
            raise ValueError(_VIDEO_REFUSED % e) from None
        try:
            streams = container.streams.video
            if not streams:
                raise ValueError(_VIDEO_OPEN_ERROR)
            stream = streams[0]
            _frame_size_check(stream.codec_context.width, stream.codec_context.height)
            rate = stream.average_rate or stream.guessed_rate
            fps = float(rate) if rate else 0.0
            fps = fps if fps > 0 and _math.isfinite(fps) else 30.0
            step = _video_step(fps, _frame_count(container, stream, fps))
            frames, shot, previous, index = [], 0, None, 0
            try:
                for frame in container.decode(stream):
                    if index % step == 0:
                        _frame_size_check(frame.width, frame.height)  # a stream may change size midway
                        img = _shrunk(_upright(frame.to_ndarray(format="bgr24"), frame), VIDEO_STORE)
                        hist = _shot_hist(img)
                        if previous is not None and cv2.compareHist(previous, hist, cv2.HISTCMP_CORREL) < VIDEO_CUT:
                            shot += 1
                        previous = hist
                        sharp, light = _sharp_light(img)
                        frames.append({"i": index, "t": round(index / fps, 2), "shot": shot, "img": img,
                                       "sharp": sharp, "light": light})
                        if len(frames) > VIDEO_SAMPLES:
                            # the clip is longer than it said (or said nothing): every other sample goes
                            step *= 2
                            frames = [f for f in frames if f["i"] % step == 0]
                    index += 1
            except _FrameTooLarge:
                raise
            except (av.error.FFmpegError, ValueError) as e:
                if not frames:
                    raise ValueError(_VIDEO_EMPTY_ERROR) from e
                # a damaged tail: the frames read so far still count
        finally:
            container.close()
    if not frames:
        raise ValueError(_VIDEO_EMPTY_ERROR)
    return {"fps": fps, "seconds": round(index / fps, 1), "shots": shot + 1, "frames": frames}


def _far_from(frame, picks):
    return all(abs(frame["t"] - p["t"]) >= _VIDEO_GAP_S for p in picks)


def _video_candidates(frames, k=VIDEO_CANDIDATES):
    """At most k frames worth a mask: the sharpest of every shot, a second look in long shots, then the
    sharpest of the rest; in time order."""
    k = max(0, int(k))
    shots = {}
    for f in frames:
        shots.setdefault(f["shot"], []).append(f)
    order = sorted(shots.values(), key=lambda fs: -max(x["sharp"] for x in fs))
    picks = []
    for fs in order:
        if len(picks) >= k:
            break
        best = max(fs, key=lambda x: x["sharp"])
        picks.append(best)
        if len(fs) >= 8 and len(picks) < k:
            middle = (fs[0]["t"] + fs[-1]["t"]) / 2.0
            other = [x for x in fs if (x["t"] > middle if best["t"] <= middle else x["t"] < middle)
                     and _far_from(x, picks)]
            if other:
                picks.append(max(other, key=lambda x: x["sharp"]))
    for f in sorted(frames, key=lambda x: -x["sharp"]):
        if len(picks) >= k:
            break
        if not any(f is p for p in picks) and _far_from(f, picks):
            picks.append(f)
    return sorted(picks, key=lambda x: x["t"])


def _size_factor(fill):
    if fill < 0.6:
        return fill / 0.6
    return 1.0 if fill <= 0.92 else 0.8


def _frame_score(frame, mask_png):
    """How well a frame shows the figure its background mask finds."""
    import cv2

    img = frame["img"]
    h, w = img.shape[:2]
    raw = cv2.imdecode(np.frombuffer(mask_png, dtype=np.uint8), cv2.IMREAD_GRAYSCALE)
    if raw is None:
        return {"ok": False}
    if raw.shape[:2] != (h, w):
        raw = cv2.resize(raw, (w, h), interpolation=cv2.INTER_AREA)
    mask = raw > 127
    if mask.sum() < 0.02 * h * w:
        return {"ok": False}
    rows, cols = np.flatnonzero(mask.any(axis=1)), np.flatnonzero(mask.any(axis=0))
    top, bottom, left, right = int(rows[0]), int(rows[-1]), int(cols[0]), int(cols[-1])
    cut = (top <= 0.012 * h or bottom >= 0.988 * h - 1 or left <= 0.012 * w or right >= 0.988 * w - 1)
    bw, bh = right - left + 1, bottom - top + 1
    fill = bh / float(h)
    sharp, light = _sharp_light(img[top:bottom + 1, left:right + 1])
    score = _math.log1p(sharp) * _size_factor(fill) * min(1.0, light / 0.3) * (0.35 if cut else 1.0)
    box = mask[top:bottom + 1, left:right + 1].astype(np.float32)
    sil = cv2.resize(box, _VIDEO_SIL, interpolation=cv2.INTER_AREA) > 0
    return {"ok": True, "whole": not cut, "fill": round(fill, 2), "score": score, "sil": sil,
            "aspect": bw / float(bh)}


def _silhouette_iou(a, b):
    union = np.logical_or(a, b).sum()
    return float(np.logical_and(a, b).sum()) / union if union else 0.0


def _same_look(a, b):
    aspects = max(a["aspect"], b["aspect"])
    close = aspects > 0 and abs(a["aspect"] - b["aspect"]) / aspects < 0.15
    return close and _silhouette_iou(a["sil"], b["sil"]) > VIDEO_SAME


def _pick_frames(scored, n=VIDEO_PICKS):
    """At most n frames, one per look: whole figures first, each group by falling score; at most two
    close-ups (a figure cut by the frame's edge)."""
    ok = [f for f in scored if f.get("ok")]
    ranked = sorted(ok, key=lambda f: (not f["whole"], -f["score"]))
    picks, closeups = [], 0
    for f in ranked:
        if len(picks) >= n:
            break
        if any(_same_look(f, p) for p in picks):
            continue
        if not f["whole"]:
            if closeups >= _VIDEO_CLOSEUPS:
                continue
            closeups += 1
        picks.append(f)
    return picks


def _frame_png(frame):
    import cv2

    ok, buf = cv2.imencode(".png", frame["img"])
    if not ok:
        raise ValueError("a frame could not be encoded")
    return buf.tobytes()


def _frames_note(one_take):
    views = ("The clip is one continuous take: frames of the same pose from different sides suit the build from "
             "several views (multiview_to_3d).")
    shots = ("The clip has several shots with different poses and light: for 3D pick one frame with the whole "
             "figure as the base (the preview is redrawn clean, grey, on white, and the other sides are drawn from "
             "it); never mix frames of different shots as sides of one model.")
    return ("Do not describe the frames or list their ids. Say in one or two short lines how many frames were "
            "picked and ask the user to choose in the menu above. " + (views if one_take else shots) +
            " Without a size named by the user use 1/12 scale: the figure's real height / 12 (a person of 175 cm "
            "gives 146 mm, a figure of about 220 cm gives 183 mm).")


async def _video_to_3d(tool, video, user, files, metadata, emit):
    v = tool.valves
    chat_id = _CHAT_3D.get()
    try:
        got = await _find_scan(video, files, user, VIDEO_EXTS)
        missing = "No video found."
    except _ScanNotFound as e:
        got, missing = None, str(e)
    if got is None:
        return {"status": "error", "error": missing,
                "next": "Ask the user to attach the video (MP4 or MOV) to the message or upload it on the «Скан» "
                        "page."}
    data, name, _ = got
    await emit.status(_L("Смотрю «%s»: ищу кадры с фигурой целиком…", "Watching «%s»: looking for frames with the "
                                                                       "whole figure…") % name)
    clip = await asyncio.to_thread(_video_frames, data, _file_type(name))
    data = None
    candidates = await asyncio.to_thread(_video_candidates, clip["frames"], VIDEO_CANDIDATES)
    total = len(candidates)
    scored = []
    what = _L("Кадры видео: ", "Video frames: ") + _short(name, 40)
    async with _QUEUE.slot(_who(user), what, emit, "video-frames", total, _comfy_url(v),
                           uid=(user or {}).get("id")):
        loaded = await _free_for(v, True, emit)
        for k, frame in enumerate(candidates, 1):
            await emit.status(_L("Отделяю фигуру: кадр %d из %d…", "Separating the figure: frame %d of %d…") % (k, total))
            png = await asyncio.to_thread(_frame_png, frame)
            graph = _load_graph(v, "remove_background.json")
            _inputs(graph, "1")["image"] = await _upload_3d(v, png)
            mask = await _fetch_3d(v, await _run_output(v, graph, emit, "background", "5"))
            score = await asyncio.to_thread(_frame_score, frame, mask)
            if score.get("ok"):
                scored.append(dict(frame, png=png, **score))
        await _release(v, loaded)
    picks = _pick_frames(scored, VIDEO_PICKS)
    if not picks:
        return {"status": "error", "error": "No frame shows a figure clearly enough.",
                "next": "Tell the user; ask for a clip where the figure is whole in the frame, lit and not blurred, "
                        "or a picture."}
    items = []
    for f in picks:
        ref = await _upload_3d(v, f["png"], "vid", "output")
        h, w = f["img"].shape[:2]
        pid = _history_add(v, chat_id, ref, "frame", prompt="%s %ss" % (name, _num(f["t"])), size="%dx%d" % (w, h),
                           sha=_sha(f["png"]), model="") or ref
        items.append({"n": len(items) + 1, "picture_id": pid, "png": f["png"], "at_s": f["t"], "shot": f["shot"] + 1,
                      "whole": bool(f["whole"])})
    one_take = clip["shots"] == 1
    page = await asyncio.to_thread(_mine_html, items, "views" if one_take else "fig",
                                   _L("Кадры видео", "Video frames"))
    await emit.status(_L("Кадры на выбор: %d (сцен в видео: %d)", "Frames to pick from: %d (shots in the video: %d)")
                      % (len(items), clip["shots"]), True)
    _journal_row("video", {"seconds": clip["seconds"], "shots": clip["shots"]})
    listed = [{"n": it["n"], "picture_id": it["picture_id"], "at_s": it["at_s"], "shot": it["shot"],
               "whole_figure": it["whole"]} for it in items]
    result = {
        "status": "ok", "video": name, "seconds": clip["seconds"], "shots": clip["shots"], "frames": listed,
        "shown_to_user": "The user sees the frames as a numbered grid with a choice of what to make and tags per "
                         "frame; the choice arrives as their next message naming frame numbers, picture ids and "
                         "roles, e.g. «Video frames (figure for 3D): 2 [img7] — base».",
        "note": _frames_note(one_take),
    }
    _remember(metadata, "video_to_3d", result)
    return _html_response(page), result
