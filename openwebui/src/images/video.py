import fractions

from PIL import ImageSequence

# Videos and GIFs from pictures with the Wan image-to-video models: lengths and passes, the graph,
# the smoothed copy for the chat, the GIF encoding and the player page.

MAX_VIDEO_S = 20
MAX_KEYFRAMES = 4
WAN_SEGMENT = 81
GIF_FLOW_OVERLAP = 8
GIF_MAX_BYTES = 8 * 1024 * 1024
GIF_SIDES = {"small": 384, "medium": 512, "large": 640}
_HD_AREA = 1280 * 720
# word endings are bounded: an unbounded \w* before \s+ is tried from every stem of a long word run
_HIGH_QUALITY = re.compile(r"высок\w{0,20}\s+качеств|качеств\w{0,20}\s+высок|high[\s-]*quality|\b720\s*p\b|\bHD\b",
                           re.IGNORECASE)
_GIF_SCALES = (1.0, 0.85, 0.7, 0.55, 0.4)
_GIF_COLOURS = 255
_TRANSPARENT = 255
WAN_SMOOTH = ("Smooth, fluid, continuous natural motion at a calm, slow pace; movements ease in and out gently, no "
              "sudden jerks or twitching; steady camera; the character keeps the same face, body and clothes.")
WAN_NEGATIVE = (
    "色调艳丽, 过曝, 静态, 细节模糊不清, 字幕, 风格, 作品, 画作, 画面, 静止, 整体发灰, 最差质量, 低质量, JPEG压缩残留, 丑陋的, "
    "残缺的, 多余的手指, 画得不好的手部, 画得不好的脸部, 畸形的, 毁容的, 形态畸形的肢体, 手指融合, 静止不动的画面, 杂乱的背景, "
    "三条腿, 背景人很多, 倒着走, "
    "confetti, glitter, sparkles, floating debris, paper scraps, dust motes, bokeh orbs, magic particles, glowing dots, "
    "snow particles, falling petals, CGI particles, fireworks sparks, "
    "抖动, 抽搐, 卡顿, 突然的动作, 镜头晃动, jerky motion, jitter, twitching, stutter, sudden movements, camera shake"
)
_NEXT_VIDEO = ("The video player is already attached to your message: do NOT write links or markdown images. Say in one "
               "line what moves and offer to redo it with another motion, length or model.")
_NEXT_EXTEND = ("The longer video is attached with its player: do NOT write links or markdown images. One line: how "
                "long it is now.")
_NEXT_GIF = ("The GIF is already shown and plays in the message: do NOT write links or markdown images. One line on "
             "what moves (from `motion`); offer another motion, another loop_style, a smaller/larger size or a longer loop.")


# -- lengths --


def _segment(v):
    try:
        seg = int(_vget(v, "video_segment", WAN_SEGMENT) or WAN_SEGMENT)
    except (TypeError, ValueError):
        seg = WAN_SEGMENT
    seg = max(17, min(WAN_SEGMENT, seg))
    return (seg - 1) // 4 * 4 + 1


def _frames_of(seconds, fps):
    return int(round(seconds * fps / 4.0)) * 4 + 1


def _passes(new, seg):
    out = []
    while new > 0:
        out.append(min(seg - 1, new))
        new -= out[-1]
    return out


def _keyframe_length(frames, gaps, seg):
    return max(17, min(seg, int(round((frames - 1) / gaps / 4.0)) * 4 + 1))


def _keyframe_frames(gaps, length):
    return 1 + gaps * (length - 1)


# a length as the chat model may write it: "10", "10s", "7,5 с", "10 seconds", "21 секунду", "0,5 min"
_LENGTH_SAID = re.compile(r"\+?(\d{1,6}(?:[.,]\d+)?)\s*(?:(s|secs?|seconds?|с|сек|секунд[аыу]?)|"
                          r"(m|mins?|minutes?|мин|минут[аыу]?))?\.?", re.IGNORECASE)


def _seconds_said(value, default):
    """A length argument in seconds; left out, the default. A text that names no number of seconds is an
    error: read as the default, it would make a video of a length nobody asked for."""
    if value is None or (isinstance(value, str) and not value.strip()):
        return float(default)
    seconds = None
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        seconds = float(value)
    elif isinstance(value, str):
        m = _LENGTH_SAID.fullmatch(value.strip())
        seconds = float(m.group(1).replace(",", ".")) * (60 if m.group(3) else 1) if m else None
    if seconds is None or not math.isfinite(seconds):
        raise ValueError("seconds must be a length in seconds (a number such as 10, or \"10s\"), not '%s'"
                         % _short(str(value)))
    return seconds


def _held_seconds(value, default, low, high):
    return max(low, min(high, _seconds_said(value, default)))


def _video_model(v, want):
    models = _entries(_catalog(v), "video")
    if not models:
        raise RuntimeError(_L("В каталоге нет видеомоделей", "The catalog has no video models"))
    w = str(want or "").strip().lower() or str(_vget(v, "video_model", "")).strip().lower()
    if not w:
        return models[0]
    # an exact id first: "wan" must not be taken by a model listed earlier whose name contains it
    return next((m for m in models if str(m.get("id")).lower() == w), None) or next(
        (m for m in models if w in str(m.get("name") or "").lower()), models[0])


def _fps(vm):
    return int(_opt(vm, "fps", 16))


# -- the graph --


def _wan_text(instruction):
    return (str(instruction or "").strip().rstrip(".").rstrip() + ". " + WAN_SMOOTH).strip(". ")


async def _wan_files(tool, vm):
    """The video model's files in ComfyUI, looked up before the job enters the queue: a missing one fails
    the call before the card is freed. Maps role -> file name (None for a missing optional LoRA)."""
    if vm.get("family") == "wan_aio":
        return {"ckpt": await _file(tool, vm, "ckpt")}
    files = {role: await _file(tool, vm, role) for role in ("clip", "vae", "unet_high", "unet_low")}
    for part in ("high", "low"):
        files["lora_" + part] = await _file(tool, vm, "lora_" + part, required=False)
    return files


def _wan_loaders(files, vm, g):
    if vm.get("family") == "wan_aio":
        ck = g.add("CheckpointLoaderSimple", {"ckpt_name": files["ckpt"]})
        return {"one": [ck, 0]}, [ck, 1], [ck, 2]
    clip = [g.add("CLIPLoader", {"clip_name": files["clip"], "type": "wan", "device": "default"}), 0]
    vae = [g.add("VAELoader", {"vae_name": files["vae"]}), 0]
    experts = {}
    for part in ("high", "low"):
        model = [g.add("UNETLoader", {"unet_name": files["unet_" + part], "weight_dtype": "default"}), 0]
        lora = files["lora_" + part]
        if lora:
            spec = next(f for f in vm.get("files") if isinstance(f, dict) and f.get("role") == "lora_" + part)
            model = [g.add("LoraLoaderModelOnly", {"model": model, "lora_name": lora,
                                                   "strength_model": _weight(spec.get("weight"))}), 0]
        experts[part] = [g.add("ModelSamplingSD3", {"model": model, "shift": float(_opt(vm, "shift", 5))}), 0]
    return experts, clip, vae


class _WanPasses:
    """Builds the passes of one Wan graph."""

    def __init__(self, g, vm, models, vae, positives, negative, w, h):
        self.g, self.vm, self.models, self.vae = g, vm, models, vae
        self.positives, self.negative, self.w, self.h = positives, negative, w, h
        self.steps = int(_opt(vm, "steps", 4))
        self.cfg = float(_opt(vm, "cfg", 1))
        self.sampler, self.scheduler = _opt(vm, "sampler", "euler"), _opt(vm, "scheduler", "simple")

    def run(self, k, start, length, seed, end=None):
        g = self.g
        pos = self.positives[min(k, len(self.positives) - 1)]
        inputs = {"positive": pos, "negative": self.negative, "vae": self.vae, "start_image": start,
                  "width": self.w, "height": self.h, "length": length, "batch_size": 1}
        if end is not None:
            cond = g.add("WanFirstLastFrameToVideo", dict(inputs, end_image=end))
        else:
            cond = g.add("WanImageToVideo", inputs)
        common = {"positive": [cond, 0], "negative": [cond, 1], "cfg": self.cfg, "sampler_name": self.sampler,
                  "scheduler": self.scheduler}
        if "one" in self.models:
            out = g.add("KSampler", dict(common, model=self.models["one"], latent_image=[cond, 2], seed=seed,
                                         steps=self.steps, denoise=1.0))
        else:
            split = max(1, self.steps // 2)
            hi = g.add("KSamplerAdvanced", dict(common, model=self.models["high"], latent_image=[cond, 2],
                                                add_noise="enable", noise_seed=seed, steps=self.steps, start_at_step=0,
                                                end_at_step=split, return_with_leftover_noise="enable"))
            out = g.add("KSamplerAdvanced", dict(common, model=self.models["low"], latent_image=[hi, 0],
                                                 add_noise="disable", noise_seed=seed, steps=self.steps,
                                                 start_at_step=split, end_at_step=10000,
                                                 return_with_leftover_noise="disable"))
        return [g.add("VAEDecode", {"samples": [out, 0], "vae": self.vae}), 0]


def _join(g, video, part, new):
    """The video followed by the pass without its first frame."""
    tail = [g.add("ImageFromBatch", {"image": part, "batch_index": 1, "length": new}), 0]
    return [g.add("ImageBatch", {"image1": video, "image2": tail}), 0]


def _save_frames(g, vm, frames, gif_fps):
    if gif_fps:
        g.add("SaveAnimatedWEBP", {"images": frames, "filename_prefix": "studio/gif", "fps": float(gif_fps),
                                   "lossless": False, "quality": 92, "method": "default"})
        return
    video = g.add("CreateVideo", {"images": frames, "fps": float(_fps(vm))})
    g.add("SaveVideo", {"video": [video, 0], "filename_prefix": "studio/video", "format": "mp4", "format.codec": "h264"})


def _wan_graph(v, vm, files, image, motion, w, h, frames, seed, loop=False, gif_fps=0, extend_from="",
               have_frames=0, keyframes=None):
    """The Wan graph over the files of _wan_files."""
    g = _Graph()
    seg = _segment(v)
    models, clip, vae = _wan_loaders(files, vm, g)
    motions = motion if isinstance(motion, list) else [motion]
    positives = [[g.add("CLIPTextEncode", {"text": _wan_text(m), "clip": clip}), 0] for m in motions or [""]]
    negative = [g.add("CLIPTextEncode", {"text": WAN_NEGATIVE, "clip": clip}), 0]
    passes = _WanPasses(g, vm, models, vae, positives, negative, w, h)

    def scaled(name):
        img = g.add("LoadImage", {"image": name})
        return [g.add("ImageScale", {"image": [img, 0], "upscale_method": "lanczos", "width": w, "height": h,
                                     "crop": "center"}), 0]

    start = scaled(image) if image else None
    if keyframes:
        points = [start] + [scaled(k) for k in keyframes] + ([start] if loop else [])
        gaps = len(points) - 1
        length = _keyframe_length(frames, gaps, seg)
        video = None
        for i in range(gaps):
            part = passes.run(i, points[i], length, _seed_at(seed, i), end=points[i + 1])
            video = part if video is None else _join(g, video, part, length - 1)
    elif loop:
        video = passes.run(0, start, min(frames, seg), seed, end=start)
        _save_frames(g, vm, video, gif_fps or _fps(vm))
        return g
    else:
        if extend_from:
            loaded = g.add("LoadVideo", {"file": extend_from})
            parts = g.add("GetVideoComponents", {"video": [loaded, 0]})
            video = [parts, 0]
            start = [g.add("ImageFromBatch", {"image": video, "batch_index": have_frames - 1, "length": 1}), 0]
            todo = frames - have_frames
        else:
            video, todo = None, frames - 1
        for k, new in enumerate(_passes(todo, seg)):
            part = passes.run(k, start, new + 1, _seed_at(seed, k))
            video = part if video is None else _join(g, video, part, new)
            start = [g.add("ImageFromBatch", {"image": part, "batch_index": new, "length": 1}), 0]
    _save_frames(g, vm, video, gif_fps)
    return g


# -- smoothing for the chat --


_FLOW_WORKERS = 3
_FLOW_AHEAD = 4  # frame pairs whose flow is being computed ahead of the writer


def _pair_flows(ga, gb, local):
    import cv2

    dis = getattr(local, "dis", None)
    if dis is None:
        dis = local.dis = cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM)
    return dis.calc(ga, gb, None), dis.calc(gb, ga, None)


def _smooth_mp4(mp4, factor=2):
    """The video with factor − 1 frames drawn between each pair by optical flow. Frames stream through:
    only the pairs whose flow is computed ahead are held, never the whole video."""
    import collections
    import concurrent.futures
    import threading

    import av
    import cv2

    try:
        src = _open_video(io.BytesIO(mp4), mp4[:_TEXT_HEAD], VIDEO_DEMUXERS[:1])  # ComfyUI's MP4s
    except ValueError as e:
        raise ValueError("the video cannot be smoothed: %s" % e) from None
    pool = concurrent.futures.ThreadPoolExecutor(_FLOW_WORKERS)
    local = threading.local()
    try:
        stream = src.streams.video[0]
        rate = float(stream.average_rate) if stream.average_rate else 16.0
        decoded = (f.to_ndarray(format="rgb24") for f in src.decode(stream))
        frames = ((f, cv2.cvtColor(f, cv2.COLOR_RGB2GRAY)) for f in decoded)
        first = next(frames, None)
        if first is None:
            return mp4
        pending = collections.deque()

        def feed(prev):
            while len(pending) < _FLOW_AHEAD:
                nxt = next(frames, None)
                if nxt is None:
                    return prev
                pending.append((prev[0], nxt[0], pool.submit(_pair_flows, prev[1], nxt[1], local)))
                prev = nxt
            return prev

        tail = feed(first)
        if not pending:
            return mp4
        h, w = first[0].shape[:2]
        out_buf = io.BytesIO()
        out = av.open(out_buf, "w", format="mp4")
        ostream = out.add_stream("libx264", rate=fractions.Fraction(int(round(rate * factor)), 1))
        ostream.width, ostream.height, ostream.pix_fmt = w, h, "yuv420p"
        ostream.options = {"crf": "17", "preset": "medium"}
        gx, gy = np.meshgrid(np.arange(w, dtype=np.float32), np.arange(h, dtype=np.float32))

        def write(arr):
            for packet in ostream.encode(av.VideoFrame.from_ndarray(arr, format="rgb24")):
                out.mux(packet)

        last = None
        while pending:
            a, b, job = pending.popleft()
            tail = feed(tail)
            fab, fba = job.result()
            write(a)
            for k in range(1, factor):
                t = k / float(factor)
                wa = cv2.remap(a, gx - t * fab[..., 0], gy - t * fab[..., 1], cv2.INTER_LINEAR,
                               borderMode=cv2.BORDER_REPLICATE)
                wb = cv2.remap(b, gx - (1 - t) * fba[..., 0], gy - (1 - t) * fba[..., 1], cv2.INTER_LINEAR,
                               borderMode=cv2.BORDER_REPLICATE)
                write(cv2.addWeighted(wa, 1 - t, wb, t, 0))
            last = b
        write(last)
        for packet in ostream.encode(None):
            out.mux(packet)
        out.close()
        return out_buf.getvalue()
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
        src.close()


async def _smoothed(v, mp4, emit):
    if not _vget(v, "smooth_video", True):
        return mp4
    await emit.status(_L("Сглаживаю движение: 32 кадра в секунду…", "Smoothing the motion: 32 fps…"))
    try:
        return await asyncio.to_thread(_smooth_mp4, mp4)
    except Exception as e:
        print("tavro images: frame interpolation failed: " + (str(e) or type(e).__name__), file=sys.stderr)
        return mp4


# -- GIF --


def _blend(a, b, wb):
    return Image.blend(a, b, wb)


def _gif_frames(frames, style):
    n = len(frames)
    if style == "bounce" and n > 2:
        return frames + frames[-2:0:-1]
    if style == "flow" and n > 24:
        k = GIF_FLOW_OVERLAP
        return frames[k:n - k] + [_blend(frames[n - k + i], frames[i], (i + 1) / (k + 1)) for i in range(k)]
    if style == "seamless" and n > 2:
        frames = frames[:-1]
        m = min(6, len(frames) // 4)
        for i in range(m):
            j = len(frames) - m + i
            frames[j] = _blend(frames[j], frames[0], (i + 1) / (m + 1))
        return frames
    return frames


def _gif_delay(fps):
    ms = int(round(1000.0 / max(1, fps)))
    return max(20, ms // 10 * 10)


def _gif_encode(frames, delay, mask):
    step = max(1, len(frames) // 6)
    sample = frames[::step][:6]
    w, h = frames[0].size
    sheet = Image.new("RGB", (w, h * len(sample)))
    for i, f in enumerate(sample):
        sheet.paste(f, (0, i * h))
    colours = sheet.quantize(_GIF_COLOURS, method=Image.Quantize.MEDIANCUT).getpalette()[: _GIF_COLOURS * 3]
    colours += [0] * (_GIF_COLOURS * 3 - len(colours))
    pal = Image.new("P", (1, 1))
    pal.putpalette(colours)
    full = colours + [0, 0, 0]  # index 255: black, outside the mapped colours
    hole = None
    if mask is not None:
        hole = np.asarray(ImageOps.fit(mask.convert("L"), (w, h), Image.LANCZOS)) < 128
    out = []
    for f in frames:
        q = f.quantize(palette=pal, dither=Image.Dither.FLOYDSTEINBERG)
        if hole is not None:
            idx = np.asarray(q).copy()
            idx[hole] = _TRANSPARENT
            q = Image.fromarray(idx, "P")
        q.putpalette(full)
        out.append(q)
    buf = io.BytesIO()
    extra = {"transparency": _TRANSPARENT, "disposal": 2} if hole is not None else {"disposal": 1}
    out[0].save(buf, "GIF", save_all=True, append_images=out[1:], loop=0, duration=delay, optimize=False, **extra)
    return buf.getvalue()


def _webp_to_gif(webp, fps, style, mask=None):
    src = _open_image(webp)
    frames = [f.convert("RGB") for f in ImageSequence.Iterator(src)]
    frames = _gif_frames(frames, style)
    delay = _gif_delay(fps)
    data, size = b"", frames[0].size
    for scale in _GIF_SCALES:
        w0, h0 = frames[0].size
        size = (max(16, int(round(w0 * scale))), max(16, int(round(h0 * scale))))
        scaled = frames if scale == 1.0 else [f.resize(size, Image.LANCZOS) for f in frames]
        data = _gif_encode(scaled, delay, mask)
        if len(data) <= GIF_MAX_BYTES:
            break
    return data, size, len(frames)


# -- the player --


def _video_html(mp4, url, caption, vid, seconds):
    b64 = base64.b64encode(mp4).decode("ascii")
    buttons = ""
    if vid:
        lengths = [n for n in (5, 10, 15, 20) if n > seconds + 0.5]
        if lengths:
            buttons = '<div class="ext">%s ' % _html.escape(_L("Продлить до:", "Extend to:")) + "".join(
                '<button data-text="%s">%d %s</button>' % (
                    _html.escape("Extend video %s to %d seconds" % (vid, n), quote=True), n, _html.escape(_L("с", "s")))
                for n in lengths) + "</div>"
    link = ""
    if url:
        link = ' · <a href="%s" download="video.mp4" target="_blank" rel="noopener">%s</a>' % (
            _html.escape(url, quote=True), _html.escape(_L("Скачать MP4", "Download MP4")))
    return """<!doctype html><html><head><meta charset="utf-8"><style>
body{margin:0;background:#202124;color:#e8eaed;font:13px system-ui,sans-serif}
video{width:100%%;display:block;border-radius:8px}.cap{padding:6px 2px}a{color:#8ab4f8}
.ext{padding:2px 2px 8px}button{margin:0 4px 0 0;background:#3c4043;color:#e8eaed;border:0;border-radius:6px;padding:4px 10px;cursor:pointer}
</style></head><body><video id="v" controls autoplay loop muted playsinline></video>
<div class="cap">%s%s</div>%s
<script>
(function(){
var b64=%s;var bin=atob(b64);var bytes=new Uint8Array(bin.length);
for(var i=0;i<bin.length;i++){bytes[i]=bin.charCodeAt(i);}
var v=document.getElementById("v");v.src=URL.createObjectURL(new Blob([bytes],{type:"video/mp4"}));
function report(){parent.postMessage({type:"iframe:height",height:document.documentElement.scrollHeight},"*");}
document.querySelectorAll("button[data-text]").forEach(function(btn){
btn.addEventListener("click",function(){parent.postMessage({type:"input:prompt:submit",text:btn.getAttribute("data-text")},"*");});});
window.addEventListener("load",report);window.addEventListener("resize",report);
v.addEventListener("loadedmetadata",report);setTimeout(report,300);
})();
</script></body></html>""" % (_html.escape(caption), link, buttons, _js(b64))


# -- the tools --


def _ratio(png):
    w, h = _picture_size(png)
    return w / float(h) if h else 1.0


async def _store_video(c, data, item_id):
    if c.request is None or not c.user:
        return ""
    try:
        return (await _store_file(c.request, c.user, c.metadata, data, "studio_%s.mp4" % item_id, "video/mp4"))["url"]
    except Exception as e:
        print("tavro images: video not stored: %s" % e, file=sys.stderr)
        return ""


def _keys_after(start, keys, spec):
    """The keyframes a video passes through after its start picture: never the start picture itself."""
    after = [k for k in keys if start is None or k["id"] != start["id"]]
    if keys and not after:
        raise ValueError("keyframes=%s names only the start picture %s: name the pictures the video passes through "
                         "after it (img5, attached:2), or leave keyframes empty." % (_short(str(spec), 60), start["id"]))
    return after


def _keyframe_error(spec):
    literal = "'%s'" % str(spec).replace("\\", "\\\\").replace("'", "\\'")
    return {"status": "error", "error": "No pictures found for keyframes=%s: check the ids with list_images." % literal}


def _sizes(w, h):
    return "%dx%d" % (w, h)


async def _animate(c, motion, image, seconds, model, high_res, seed, keyframes):
    v, emit = c.v, c.emit
    try:
        high_res = _switch(high_res, False, "high_res")
        vm = _video_model(v, model)
        vfiles = await _wan_files(c.tool, vm)
        fps, seg = _fps(vm), _segment(v)
        pics = await c.pictures(image, 1)
        if not pics:
            return {"status": "error", "error": "No picture to animate: ask the user to attach one or generate it first."}
        keys = []
        if str(keyframes or "").strip():
            keys = _keys_after(pics[0], await c.pictures(keyframes, MAX_KEYFRAMES + 1), keyframes)[:MAX_KEYFRAMES]
            if not keys:
                return _keyframe_error(keyframes)
        hd = bool(high_res) and bool(_HIGH_QUALITY.search(_last_user_text(c.messages)))
        area = _HD_AREA if hd else int(_vget(v, "video_pixels", 0) or 832 * 480)
        w, h = _fit_pixels(_ratio(pics[0]["png"]), area, 16)
        seconds = _held_seconds(seconds, 5.0, 2.0, float(MAX_VIDEO_S))
        frames = _frames_of(seconds, fps)
        if keys:
            length = _keyframe_length(frames, len(keys), seg)
            frames = _keyframe_frames(len(keys), length)
            plan = [length - 1] * len(keys)
        else:
            plan = _passes(frames - 1, seg)
        seconds = (frames - 1) / float(fps)
        seed = _seed(seed)
        motion = str(motion or "").strip()
        if len(plan) > 1:
            parts = await _timeline(v, motion, pics[0]["png"], plan, fps, "", emit)
            told = motion
        else:
            parts = None
            told = await _enhance(v, "i2v", motion, [pics[0]["png"]], emit)
        name = vm.get("name") or vm.get("id")
        what = _L("Видео (%s, %s с): ", "Video (%s, %s s): ") % (name, _num(seconds)) + _said(c.messages, motion)
        units = _wan_units(frames, int(_opt(vm, "steps", 4)), w, h, float(_opt(vm, "cfg", 1)))
        async with _QUEUE.slot(_who(c.user), what, emit, "video:" + str(vm.get("id")), units, _comfy_url(v),
                               uid=(c.user or {}).get("id")):
            loaded = await _free_for(v, True, emit)
            try:
                start = await _comfy_upload(v, pics[0]["png"])
                knames = [await _comfy_upload(v, k["png"]) for k in keys]
                text = _L("Оживляю: %s, %d×%d, %s (~%s с)", "Animating: %s, %d×%d, %s (~%s s)") % (
                    name, w, h, _count_text(frames, _FRAME_FORMS, "frames"), _num(seconds))
                if keys:
                    text += _keyframes_text(len(keys))
                await emit.status(text + "…")
                graph = _wan_graph(c.v, vm, vfiles, start, parts or [told], w, h, frames, seed, keyframes=knames)
                refs = await _run_files(v, graph, emit, "video")
            finally:
                await _after(v, loaded)
        mp4 = await _comfy_get_ref(v, refs[0])
        shown = await _smoothed(v, mp4, emit)
        parent = ",".join([pics[0]["id"]] + [k["id"] for k in keys])
        item_id = c.history.add(refs[0], "video", vm.get("id"), told if not parts else motion, _sizes(w, h), seed,
                                parent, frames=frames, parts=parts)
        url = await _store_video(c, shown, item_id)
        await emit.status(_L("Видео готово: ", "Video ready: ") + item_id, True)
    except Exception as e:
        return await _failed(emit, e)
    result = {"status": "ok", "id": item_id, "model": vm.get("id"), "size": _sizes(w, h),
              "seconds": round((frames - 1) / float(fps), 1), "seed": seed, "from": pics[0]["id"], "next": _NEXT_VIDEO}
    if keys:
        result["keyframes"] = [k["id"] for k in keys]
    if parts:
        result["timeline"] = parts
    caption = "%d×%d · %s %s · %s" % (w, h, _num(seconds), _L("с", "s"), name)
    return _html_response(_video_html(shown, url, caption, item_id, seconds)), result


def _num(x):
    return ("%.1f" % x).rstrip("0").rstrip(".")


async def _extend(c, seconds, video, motion, seed):
    v, emit = c.v, c.emit
    try:
        h = c.history
        named = str(video or "").strip().lower()
        # "last" is the chat's last video, as it is the last picture elsewhere
        e = h.get(named) if named not in ("", "last", "latest") else next(
            (x for x in reversed(h.items) if x.get("kind") == "video"), None)
        if e is None or e.get("kind") != "video":
            return {"status": "error", "error": "No video to extend: make one with animate_image first."}
        have = e.get("frames")
        if not isinstance(have, int) or have < 2:
            return {"status": "error", "error": "This video was made before extending was possible: make it again "
                    "with animate_image at the wanted length."}
        vm = _video_model(v, e.get("model"))
        vfiles = await _wan_files(c.tool, vm)
        fps, seg = _fps(vm), _segment(v)
        seconds = _held_seconds(seconds, 10.0, 1.0, float(MAX_VIDEO_S))
        frames = _frames_of(seconds, fps)
        if frames <= have:
            return {"status": "error", "error": "The video is already %d s long: give a longer length." % ((have - 1) // fps)}
        w, hh = (int(x) for x in str(e.get("size") or "0x0").lower().split("x"))
        before = str(e.get("motion") or e.get("prompt") or "")
        motion = str(motion or "").strip()
        plan = _passes(frames - have, seg)
        parts = await _timeline(v, motion, None, plan, fps, before or GENTLE_MOTION, emit)
        told = (before + " Then: " + motion) if motion else before
        old = await _comfy_get_ref(v, e.get("ref"))
        seed = _seed(seed)
        total = (frames - 1) / float(fps)
        what = _L("Продлеваю видео %s до %s с", "Extending video %s to %s s") % (e["id"], _num(total))
        units = _wan_units(frames - have, int(_opt(vm, "steps", 4)), w, hh, float(_opt(vm, "cfg", 1)))
        async with _QUEUE.slot(_who(c.user), what, emit, "video:" + str(vm.get("id")), units, _comfy_url(v),
                               uid=(c.user or {}).get("id")):
            loaded = await _free_for(v, True, emit)
            try:
                name = await _comfy_upload_file(v, old, "ext_%s.mp4" % uuid.uuid4().hex[:10], "video/mp4",
                                                kind="input", sub="")
                await emit.status(_L("Продлеваю видео до %s с: ещё %s (%s)…",
                                     "Extending the video to %s s: %d more frames (%s)…") % (
                    _num(total), _L(_ru_count(frames - have, *_FRAME_FORMS), frames - have),
                    vm.get("name") or vm.get("id")))
                graph = _wan_graph(c.v, vm, vfiles, None, parts, w, hh, frames, seed, extend_from=name,
                                   have_frames=have)
                refs = await _run_files(v, graph, emit, "video")
            finally:
                await _after(v, loaded)
        mp4 = await _comfy_get_ref(v, refs[0])
        shown = await _smoothed(v, mp4, emit)
        all_parts = list(e.get("parts") or [before]) + list(parts)
        item_id = h.add(refs[0], "video", vm.get("id"), told, e.get("size"), seed, e["id"], frames=frames,
                        parts=all_parts)
        url = await _store_video(c, shown, item_id)
        await emit.status(_L("Видео продлено: %s, %s с", "Video extended: %s, %s s") % (item_id, _num(total)), True)
    except Exception as ex:
        return await _failed(emit, ex)
    result = {"status": "ok", "id": item_id, "from": e["id"], "seconds": round(total, 1), "seed": seed,
              "next": _NEXT_EXTEND}
    caption = "%d×%d · %s %s · %s" % (w, hh, _num(total), _L("с", "s"), vm.get("name") or vm.get("id"))
    return _html_response(_video_html(shown, url, caption, item_id, total)), result


_FRAME_FORMS = ("кадр", "кадра", "кадров")


def _keyframes_text(n):
    return _L(", через " + _ru_count(n, "ключевой кадр", "ключевых кадра", "ключевых кадров"),
              ", through %d keyframe(s)" % n)


_STYLE_WORDS = {
    "seamless": (", зациклено", ", looped"),
    "bounce": (", туда и обратно", ", back and forth"),
    "flow": (", конец перетекает в начало", ", end blended into the start"),
}


async def _first_frame(c, scene, scene_model, aspect, seed):
    """(generator, graph, drawn size) of a GIF's first frame drawn from a scene, built before the motion is
    planned and the job queued, so that a missing file fails first."""
    entry = _image_model(c.v, scene_model)
    iw, ih = _aspect_size(aspect or "1:1", _weight(entry.get("scale"), 1.0))
    graph, drawn = await _image_graph(c.tool, entry, scene, "", iw, ih, 1, seed, [], False)
    return entry, graph, drawn


async def _gif(c, vm, vfiles, picture, motion, style, seconds, size, scene, first, seed, keys, emit):
    """One GIF as one queue job, from the picture or else from the scene's first frame; returns its result.
    vfiles: the video model's files, looked up once by the caller."""
    v = c.v
    fps, seg = _fps(vm), _segment(v)
    seconds = _held_seconds(seconds, 2.0, 1.0, 4.0)
    pinned = style == "seamless"
    frames = min(seg, _frames_of(seconds, fps))
    if keys:
        gaps = len(keys) + (1 if pinned else 0)
        frames = _keyframe_frames(gaps, _keyframe_length(frames, gaps, seg))
    elif style == "bounce":
        frames = min(seg, max(25, _frames_of(seconds / 2.0, fps)))
    elif style == "flow":
        frames = min(seg, frames + GIF_FLOW_OVERLAP)
    side = GIF_SIDES.get(str(size or "").strip().lower(), 512)
    units = _wan_units(frames, int(_opt(vm, "steps", 4)), side, side, float(_opt(vm, "cfg", 1)), gif=True)
    what = "GIF: " + _said(c.messages, scene or motion)
    parents = []
    async with _QUEUE.slot(_who(c.user), what, emit, "gif:" + str(vm.get("id")), units, _comfy_url(v),
                           uid=(c.user or {}).get("id")):
        loaded = await _free_for(v, True, emit)
        try:
            if picture is None:
                entry, scene_graph, drawn = first
                await emit.status(_L("Рисую первый кадр: %s…", "Drawing the first frame: %s…") % (
                    entry.get("name") or entry.get("id")))
                refs = await _draw(c.tool, entry, scene_graph, emit)
                png = await _comfy_get_ref(v, refs[0])
                pid = c.history.add(refs[0], "generated", entry.get("id"), scene, _sizes(*drawn), seed)
                picture = {"png": png, "id": pid}
            parents = [picture["id"]] + [k["id"] for k in keys]
            w, h = _fit_side(_ratio(picture["png"]), side, 16)
            start = await _comfy_upload(v, picture["png"])
            knames = [await _comfy_upload(v, k["png"]) for k in keys]
            text = _L("Оживляю GIF: %s, %d×%d, %s", "Animating a GIF: %s, %d×%d, %s") % (
                vm.get("name") or vm.get("id"), w, h, _count_text(frames, _FRAME_FORMS, "frames"))
            if keys:
                text += _keyframes_text(len(keys))
            if style in _STYLE_WORDS:
                text += _L(*_STYLE_WORDS[style])
            await emit.status(text + "…")
            graph = _wan_graph(c.v, vm, vfiles, start, motion, w, h, frames, seed, loop=pinned, gif_fps=fps,
                               keyframes=knames)
            refs = await _run_files(v, graph, emit, "GIF")
        finally:
            await _after(v, loaded)
    webp = await _comfy_get_ref(v, refs[0])
    await emit.status(_L("Собираю GIF…", "Building the GIF…"))
    mask = await asyncio.to_thread(_alpha_mask, picture["png"])
    gif, gsize, count = await asyncio.to_thread(_webp_to_gif, webp, fps, style, mask)
    ref = await _comfy_upload_file(v, gif, "gif_%s.gif" % uuid.uuid4().hex[:10], "image/gif")
    item_id = c.history.add(ref, "gif", vm.get("id"), motion, _sizes(*gsize), seed, ",".join(parents))
    result = {"status": "ok", "id": item_id, "from": parents[0], "size": _sizes(*gsize), "frames": count,
              "seconds": round(count / float(fps), 1), "motion": motion, "loop_style": style,
              "megabytes": round(len(gif) / 1000000.0, 1), "seed": seed, "shown_to_user": True}
    if keys:
        result["keyframes"] = parents[1:]
    if c.request is not None and c.user:
        try:
            stored = await _store_file(c.request, c.user, c.metadata, gif, "studio_%s.gif" % item_id, "image/gif")
        except Exception as e:
            print("tavro images: GIF not stored: %s" % e, file=sys.stderr)
            return _not_shown(result, str(e).strip() or type(e).__name__)
        await emit.files([{"type": "image", "url": stored["url"]}])
    return result


async def _make_gif(c, motion, scene, image, seconds, size, loop, aspect, scene_model, model, seed, keyframes, each,
                    loop_style):
    v, emit = c.v, c.emit
    try:
        loop, each = _switch(loop, True, "loop"), _switch(each, None, "each")
        seconds = _seconds_said(seconds, 2.0)  # read once: a batch never fails picture by picture on it
        vm = _video_model(v, model)
        vfiles = await _wan_files(c.tool, vm)  # a missing file fails before the motion is planned and the job queued
        seed = _seed(seed)
        scene = str(scene or "").strip()
        has_keys = bool(str(keyframes or "").strip())
        if each is None:  # left out by the model: the user's words decide
            each = _wants_each(c.messages) and _asking_has_pictures(c.messages, c.files)
        if not scene and not has_keys and each:
            spec, asking = _batch_source(image, c.messages, c.files)
            items, unread = await c.pictures(spec, MAX_EACH, batch=True, asking=asking)
            if unread and not items:
                raise RuntimeError(_unreadable_text(unread))
            if len(items) + len(unread) > 1:
                plans = []
                for i, p in enumerate(items):
                    await emit.status(_L("Продумываю движение картинки %d/%d…", "Working out the motion of picture %d/%d…")
                                      % (i + 1, len(items)))
                    m, style = await _gif_plan(v, motion, p["png"], "", loop_style, emit)
                    plans.append((m, "once" if loop is False else style))

                async def run(p, i, em):
                    m, style = plans[i]
                    return await _gif(c, vm, vfiles, p, m, style, seconds, size, "", None, _seed_at(seed, i), [], em)

                return await _each(items, run, emit, "GIF", c.messages, unread)
        picture, first = None, None
        if scene:
            first = await _first_frame(c, scene, scene_model, aspect, seed)
        else:
            pics = await c.pictures(image, 1)
            if not pics:
                return {"status": "error",
                        "error": "No picture to animate: give scene=... or ask the user to attach a picture."}
            picture = pics[0]
        keys = []
        if has_keys:
            keys = _keys_after(picture, await c.pictures(keyframes, MAX_KEYFRAMES + 1), keyframes)[:MAX_KEYFRAMES]
            if not keys:
                return _keyframe_error(keyframes)
        if keys:
            motion, style = str(motion or "").strip(), ("seamless" if loop is not False else "once")
        else:
            motion, style = await _gif_plan(v, motion, picture["png"] if picture else None, scene, loop_style, emit)
            if loop is False:
                style = "once"
        result = await _gif(c, vm, vfiles, picture, motion, style, seconds, size, scene, first, seed, keys, emit)
        await emit.status(_L("GIF готов: %s, %.1f МБ", "GIF ready: %s, %.1f MB") % (result["id"], result["megabytes"])
                          + _not_shown_text(result), True)
    except Exception as e:
        return await _failed(emit, e)
    result["next"] = _next_for(result, _NEXT_GIF)
    return result
