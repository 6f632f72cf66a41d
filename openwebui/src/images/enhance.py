# Prompts rewritten by the chat's own model before a GPU job: one short call, outside the chat's
# context. Every rewrite fails open: without a usable answer the text goes on as it was.

_PE_CTX = contextvars.ContextVar("tavro_pe", default=None)
_PE_TIMEOUT = 150
_TAGS_TIMEOUT = 10
_PE_PICTURES = 3
_PE_SIDE = 768
_THINK = re.compile(r"(?is)<think(?:ing)?\b[^>]*>.*?</think(?:ing)?>")
_FENCE_HEAD = re.compile(r"^`+[A-Za-z0-9_-]*[ \t]*\n")
_REWRITTEN = re.compile(r'(?s)"Rewritten"\s*:\s*("(?:[^"\\]|\\.)*")\s*\}')
# the blanks before a beat word are taken from the start of their run only, and as one run, so a long run
# of blanks costs linear time
_BEATS = re.compile(r"(?<=[.!?;])\s+|(?:(?<!\s)\s+)?(?:,\s*)?\b(?:and then|then|after that|afterwards|затем|потом|"
                    r"после этого)\b\s*", re.IGNORECASE)
_NOW_AND_THEN = re.compile(r"\b(now) and (then)\b", re.IGNORECASE)
_NAT_JOINED = re.compile(r"\b(now)_and_(then)\b", re.IGNORECASE)
GIF_LOOPS = ("seamless", "bounce", "flow")
GENTLE_MOTION = "gentle, natural motion"

PE_T2I = """You turn a short request into the prompt of a text-to-image model that reads long natural language.
Write what the finished picture shows, as someone looking at it would describe it, in one English paragraph of
about twenty sentences (400 to 500 words). Work in this order:
1. Note what the request fixes (subject, style, text, colours, composition) and what it leaves open; fill the open
   parts with choices that suit the fixed ones.
2. Decide the frame and the proportions of the picture, but never write a ratio or a size in the text.
3. Open with one sentence naming the medium, the style, the main subject and the background.
4. Name every element the picture holds, eight to fourteen of them, each with where it stands (in the foreground,
   at the left edge, behind the subject, in the upper right corner...), and every piece of text that can be read.
5. Walk over the frame region by region, or over the subject from head to feet, with shapes, materials, colours and
   textures.
6. Put each readable text in straight double quotes, in its own language and script, exactly as it must appear.
7. Give one sentence on the light: its source, direction, colour and the shadows it casts.
8. Close with one sentence on the whole frame and its mood.
Answer with that paragraph alone, on one line: no title, no labels, no lists, no markdown, no ratio."""

PE_EDIT = """You turn a user's edit request into one clear instruction for an image-editing model that sees the
pictures. Look at the pictures and write what must change, precisely, and what must stay.
- Adding: say what is added, where, how large, and in which style and light it must match.
- Removing: say what goes away and what fills its place.
- Replacing: name the old thing and the new one, and keep its place, size and perspective.
- Text on signs, shirts or screens: put the new text in English double quotes, exactly as written by the user, and
  say where it goes and in what lettering.
- People: keep the person's identity, face, hair, skin, body and expression unless the user asks to change them; say
  so in the instruction.
- Style changes: name the target style and its marks (line, colour, texture), keeping the composition.
- Colouring an old photo: "Restore and colorize the photo." Filling a masked area: "Fill the marked area so that it
  blends with its surroundings." Widening the frame: "Extend the scene beyond the edges, continuing it naturally."
- Several pictures: call them image 1, image 2 and image 3 in the order given, and say which takes what from which.
Keep it short: one to four sentences, in English.
Answer with a JSON object only: {"Rewritten": "the instruction"}"""

PE_I2V = """You write the motion prompt of an image-to-video model from the user's wish and the starting picture.
Describe what moves and how: who or what acts, the direction, the pace, small secondary motion (hair, cloth, water,
light), and what the camera does (still, slow push in, pan...). Do not describe what stays still or how the picture
looks; the model already sees it. Keep the motion possible from this exact frame. Present tense, English, at most
100 words. Answer with the prompt text alone."""

PE_KEEP = """Nothing of the request is dropped:
every element the user wrote must reach your output - each object, place, name, count, colour, position, view,
medium, style and mood word. Keep them all even when two seem to contradict each other: do not choose one over the
other, merge them or soften them. A longer request gives a longer result, never a shorter one."""

PE_GIF = """You direct a looping GIF of 1 to 4 seconds that a video model makes from one still picture.
1. Work out the motion the picture already implies - from the picture, or from the prompt it will be drawn from:
   wind in hair or cloth, water, rain, snow, smoke, steam, fire, a gesture or a step under way, a laugh beginning,
   traffic, a blinking sign.
2. When the user asked for a motion, keep it and build on it; otherwise choose the one motion the picture is about.
3. Write like a director: who or what moves, how, in which direction, at what pace, with small secondary motion.
   One or two slow, continuous actions, with soft verbs.
4. Choose the loop:
   "seamless" - a cycle that comes back to its start: a blink, a wave, breathing, a nod, a flicker, a bounce, a sway;
   "bounce" - a back-and-forth that reads the same played backwards: leaning, turning the head away and back,
   rocking, hair in a breeze, a slow zoom;
   "flow" - one-way motion that must never reverse: rain, snow, falling water, rising smoke, fire, a stride forward,
   driving, drifting clouds, pouring.
Answer with JSON only: {"motion": "...", "loop": "seamless" | "bounce" | "flow"}"""

PE_TIMELINE = """You direct a video made of consecutive parts of about 5 seconds each. Every part starts on the last
frame of the part before and sees only its own instruction. You get the whole video's scenario, its length and the
time window of each part. Write one instruction per part so that together the parts tell the scenario once, at the
pace of real life.
- Actions come in the scenario's order, each once unless the scenario repeats it. Words such as "occasionally",
  "sometimes", "now and then" and "from time to time" mean once or twice in the whole video, in different parts -
  never in every part.
- A part with nothing due stays calm in the pose and mood the part before ended in, with small idle motion:
  breathing, a blink, a shift of weight, hair or cloth in a breeze. Calm parts are good; invent nothing to fill them.
- A sigh, a glance or a turn of the head takes two or three seconds; at most one or two slow continuous actions per
  part.
- Each part goes on from where the one before ended and never starts the scenario over.
- Spread camera moves too; a part without one ends with "The camera stays still."
- Every element of the scenario gets its place, in its own words and at its own intensity.
- Each instruction is English, in the present tense, under 60 words, only what moves: no cuts, no new people or
  objects, no text.
Answer with JSON only: {"parts": ["part 1", "part 2", ...]} with exactly as many parts as asked."""

VIDEO_IDLE = ("The subject stays as the moment before left them, calm and nearly still: steady breathing, an "
              "occasional blink, a slight natural shift of weight; nothing new happens")


def _pe_begin(request, user, model):
    _PE_CTX.set({"request": request, "user": user, "model": model})


def _jpeg_b64(png, size=_PE_SIDE):
    img = _open_image(png).convert("RGB")
    img.thumbnail((size, size), Image.LANCZOS)
    out = io.BytesIO()
    img.save(out, "JPEG", quality=85)
    return base64.b64encode(out.getvalue()).decode("ascii")


def _clean_answer(text):
    t = _THINK.sub("", str(text or "")).strip()
    if t.startswith("`"):
        t = _FENCE_HEAD.sub("", t)
    return t.strip("`").strip()


def _first_json(text, open_ch="{", close_ch="}"):
    i, j = text.find(open_ch), text.rfind(close_ch)
    if i < 0 or j <= i:
        return None
    try:
        return json.loads(text[i:j + 1])
    except ValueError:
        return None


def _squash(text):
    return " ".join(str(text or "").split()).strip('"“” ')


async def _ollama_models(v):
    base = str(_vget(v, "ollama_url", "http://127.0.0.1:11434")).rstrip("/")
    try:
        async with aiohttp.ClientSession(timeout=_timeout(_TAGS_TIMEOUT)) as s:
            data = await _get_json(s, base + "/api/tags", _TAGS_TIMEOUT)
    except Exception:
        return None
    return {str(m.get(k)) for m in data.get("models") or [] if isinstance(m, dict) for k in ("name", "model") if m.get(k)}


def _ollama_normal(name):
    """One form of an Ollama model name for comparing, as Ollama reads it: the tag defaults to "latest",
    the host to registry.ollama.ai and the namespace to library, and letter case does not count."""
    n = str(name or "").strip().lower()
    slash = n.rfind("/")
    colon = n.rfind(":")
    tag = "latest"
    if colon > slash:
        n, tag = n[:colon], n[colon + 1:]
    parts = n.split("/")
    if len(parts) == 1:
        parts = ["registry.ollama.ai", "library"] + parts
    elif len(parts) == 2:
        parts = ["registry.ollama.ai"] + parts
    return "/".join(parts) + ":" + tag


def _listed_as(base, local):
    """The name Ollama lists for the chat's model, or None when it holds no such model."""
    want = _ollama_normal(base)
    for name in sorted(local or ()):
        if _ollama_normal(name) == want:
            return name
    return None


async def _ollama_sees(s, base, model):
    """Whether the local model takes pictures: Ollama lists "vision" among its abilities."""
    try:
        async with s.post(base + "/api/show", json={"model": model}) as r:
            data = await r.json(content_type=None) if r.status == 200 else {}
        return "vision" in (data.get("capabilities") or [])
    except Exception:
        return False


def _completion_text(answer):
    body = getattr(answer, "body", None)
    if isinstance(body, (bytes, bytearray)):
        try:
            answer = json.loads(body)
        except ValueError:
            return ""
    if not isinstance(answer, dict):
        return ""
    choices = answer.get("choices") or []
    msg = choices[0].get("message") if choices and isinstance(choices[0], dict) else None
    return str((msg or {}).get("content") or "")


async def _pe_call(v, base, system, prompt, pictures, request, user):
    listed = _listed_as(base, await _ollama_models(v)) if base else None
    if listed:
        base = listed
        url = str(_vget(v, "ollama_url", "http://127.0.0.1:11434")).rstrip("/")
        async with aiohttp.ClientSession(timeout=_timeout(_PE_TIMEOUT)) as s:
            umsg = {"role": "user", "content": prompt}
            if pictures and await _ollama_sees(s, url, base):
                umsg["images"] = list(pictures)
            body = {"model": base, "stream": False, "think": False,
                    "messages": [{"role": "system", "content": system}, umsg],
                    "options": {"temperature": 0.7, "top_p": 0.9, "num_predict": 700}}
            async with s.post(url + "/api/chat", json=body) as r:
                if r.status != 200:
                    raise RuntimeError("Ollama: HTTP %d" % r.status)
                data = await r.json(content_type=None)
        return str(((data or {}).get("message") or {}).get("content") or "")
    w = _webui()
    if request is None or not user or w is None:
        return ""
    content = prompt
    if pictures:
        content = [{"type": "text", "text": prompt}] + [
            {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64," + p}} for p in pictures
        ]
    form = {"model": base, "stream": False, "max_tokens": 700, "temperature": 0.7,
            "messages": [{"role": "system", "content": system}, {"role": "user", "content": content}]}
    account = await w.user(user.get("id"))
    return _completion_text(await w.complete(request, form, account))


async def _pe_ask(v, kind, system, prompt, pictures, emit, status, activity):
    ctx = _PE_CTX.get()
    if not _vget(v, "prompt_enhancer", True) or not ctx:
        return None
    model = ctx.get("model") or {}
    base = str(((model.get("info") or {}).get("base_model_id")) or model.get("id") or "").strip()
    if not base or base.startswith("tavro-"):
        return None
    shots = []
    for png in (pictures or [])[:_PE_PICTURES]:
        with contextlib.suppress(Exception):
            shots.append(await asyncio.to_thread(_jpeg_b64, png))
    await emit.status(status)
    user = ctx.get("user") or {}
    name = str(user.get("name") or "")
    key = "pe:" + uuid.uuid4().hex[:8]
    qfile = _vget(v, "queue_file", "")
    _activity(qfile, key, {"kind": "llm", "what": activity, "who": "" if name == "User" else name,
                           "uid": str(user.get("id") or ""), "said": str(prompt or "")[:60]})
    try:
        async with asyncio.timeout(_PE_TIMEOUT):
            answer = await _pe_call(v, base, system, prompt, shots, ctx.get("request"), user)
    except Exception as e:
        print("tavro images: prompt enhancer (%s, %s): %s" % (kind, base, str(e) or type(e).__name__), file=sys.stderr)
        return None
    finally:
        _activity(qfile, key, None)
    return _clean_answer(answer)


async def _enhance(v, kind, prompt, pictures, emit):
    if not str(prompt or "").strip():
        return prompt
    system = {"t2i": PE_T2I, "edit": PE_EDIT, "i2v": PE_I2V}[kind] + "\n\n" + PE_KEEP
    answer = await _pe_ask(v, kind, system, prompt, pictures, emit,
                           _L("Улучшаю промпт под модель…", "Enhancing the prompt the model's way…"),
                           _L("Улучшает промпт", "Enhancing the prompt"))
    if not answer:
        return prompt
    if kind == "edit":
        m = _REWRITTEN.search(answer)
        if m:
            try:
                answer = json.loads(m.group(1))
            except ValueError:
                answer = m.group(1)[1:-1]
    answer = _squash(answer)
    return answer if 12 <= len(answer) <= 4000 else prompt


async def _gif_plan(v, motion, png=None, scene="", loop_style="auto", emit=None):
    fixed = str(loop_style or "").strip().lower()
    fixed = fixed if fixed in GIF_LOOPS else None
    motion = str(motion or "").strip()
    ask = ("Motion asked for: " + motion) if motion else "No motion given: choose it from the picture."
    if scene:
        ask += "\nThe first frame will be drawn from this prompt (there is no picture yet): " + scene
    if fixed:
        ask += '\nThe loop is already chosen: "%s". Pick a motion that suits it.' % fixed
    answer = await _pe_ask(v, "gif", PE_GIF, ask, [png] if png else None, emit or _Emitter(None),
                           _L("Продумываю движение, которое подсказывает картинка…", "Working out the motion the picture implies…"),
                           _L("Придумывает движение для гифки", "Directing a GIF"))
    plan = _first_json(answer or "")
    got = _squash(plan.get("motion")) if isinstance(plan, dict) else ""
    loop = None
    if 12 <= len(got) <= 1500:
        motion, loop = got, plan.get("loop")
    return motion or GENTLE_MOTION, fixed or (loop if loop in GIF_LOOPS else "seamless")


def _windows(passes, fps):
    out, t = [], 0.0
    for i, n in enumerate(passes):
        start, t = t, t + n / float(fps)
        out.append("part %d: %d-%d s" % (i + 1, int(round(start)), int(round(t))))
    return out, int(round(t))


async def _timeline(v, motion, png, passes, fps, before="", emit=None):
    """One instruction per chained pass, from the model when it answers well, else by the beat rule."""
    n = len(passes)
    windows, total = _windows(passes, fps)
    motion = str(motion or "").strip()
    if before:
        ask = ("The video so far showed: " + before + "\nThat part is finished; it goes on from its last frame for %d s more. "
               % total)
        ask += ("Scenario of the added time: " + motion) if motion else (
            "No new scenario: the scene goes on calmly in the same mood, nothing of the above is played again.")
    else:
        ask = "Scenario for the whole video (%d s): %s" % (total, motion or GENTLE_MOTION)
    ask += "\nParts (%d): %s" % (n, "; ".join(windows))
    answer = await _pe_ask(v, "timeline", PE_TIMELINE, ask, [png] if png else None, emit or _Emitter(None),
                           _L("Раскладываю сценарий видео на %s…" % _ru_count(n, "часть", "части", "частей"),
                              "Spreading the video's scenario over %d parts…" % n),
                           _L("Раскладывает сценарий видео", "Spreading a video's scenario"))
    text = answer or ""
    plan = _first_json(text)
    parts = plan.get("parts") if isinstance(plan, dict) else None
    if not isinstance(parts, list):
        parts = _first_json(text, "[", "]")
    if isinstance(parts, list) and len(parts) == n:
        clean = [_squash(p) if isinstance(p, str) else "" for p in parts]
        if all(8 <= len(p) <= 1000 for p in clean):
            return clean
    if before and not motion:
        return [VIDEO_IDLE] * n
    return _spread_motion(motion or GENTLE_MOTION, n)


def _spread_motion(motion, parts):
    text = _NOW_AND_THEN.sub(r"\1_and_\2", str(motion or ""))  # one word, so "then" does not split it
    beats = []
    for b in _BEATS.split(text):
        b = _NAT_JOINED.sub(r"\1 and \2", (b or "").strip(" \t\r\n,;"))
        if b.strip(" .,;"):
            beats.append(b if b.endswith((".", "!", "?")) else b + ".")
    out = [[] for _ in range(max(1, parts))]
    for i, b in enumerate(beats):
        out[i * parts // len(beats)].append(b)
    return [" ".join(p) if p else VIDEO_IDLE for p in out]
