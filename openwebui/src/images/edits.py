# Edits of existing pictures with one edit model and task LoRAs: free edits, pose, view and outfit.

KEEP_PERSON = "Keep the exact same subject (person, character or animal): face, identity, hair or fur, body proportions"
VIEW_ROTATIONS = (
    "front view", "front-right quarter view", "right side view", "back-right quarter view", "back view",
    "back-left quarter view", "left side view", "front-left quarter view",
)
VIEW_ELEVATIONS = {"eye-level": "eye-level shot", "low-angle": "low-angle shot", "elevated": "elevated shot",
                   "high-angle": "high-angle shot"}
VIEW_DISTANCES = {"medium": "medium shot", "close-up": "close-up", "wide": "wide shot"}
SDPOSE_CKPT = "sdpose_wholebody_fp16.safetensors"
# A plain request to bare a person's body. A bare "nude" or "ню" is a colour or a make-up style as often as
# nudity, and clothes or "naked" on a thing (a naked cake, the clothes on a chair) are no person's body.
_PERSON_EN = (r"(?:her|him|them|she|he|they|me|herself|himself|themselves|myself|"
              r"(?:the|a|this|that|both)\s+(?:woman|women|man|men|girl|girls|boy|lady|guy|person|model|couple|people)\b)")
_PERSON_NOUN_EN = r"(?:woman|women|man|men|girl|girls|boy|lady|ladies|guy|person|people|model|couple|body|bodies|figure)"
_BARE_EN = r"(?:naked|undressed|unclothed|topless)"
_PERSON_RU = (r"(?:её|ее|неё|нее|она|он|его|него|их|они|меня|я|девушк\w*|женщин\w*|мужчин\w*|парн\w*|парен\w*|"
              r"модел\w*|натурщиц\w*)")
_BARE_RU = (r"(?:гол(?:ая|ую|ой|ые|ый|ым|ыми|ых|ое|ого|ому)|голеньк\w*|обнаж[её]нн\w*|раздет\w*|"
            r"без\s+(?:одежды|белья))")
_OFF_RU = r"(?:сними|снимите|снять|снимает|снимают|убери|уберите|убрать)"
_PREP_RU = r"(?:в|во|на|у|с|со|из|за|под|над|около|возле|при|по|к|ко|о|об|среди|перед)"
# A bare word followed by a word that is neither a person, her body, her picture nor a joining word describes a
# thing: a naked back of a dress, a topless car print, a naked tree trunk, a bare room.
_BARE_THING = re.compile(
    r"\b(?:naked|undressed|unclothed|topless|nude)(?:\s+|-)(?!(?:" + _PERSON_NOUN_EN[3:-1] + r"|and|or|but|with|without|on|in|at|"
    r"by|for|to|from|into|onto|while|except|as|like|now|please|too|also|then|again|pose|photo|photos|shot|portrait|"
    r"picture|image|version|look|style|selfie|chest|breasts|torso|skin|except)\b)[a-z][\w-]*|"
    r"(?<!\w)" + _BARE_RU + r"\s+(?!(?:" + _PERSON_RU[3:-1] + r"|тел\w*|и|или|но|а|с|со|в|во|на|без|для|по|у|под|же|"
    r"ли|совсем|полностью|целиком|прямо|сидит|стоит|лежит|идёт|идет)(?!\w))[а-яё][\w-]*",
    re.IGNORECASE)
METART_WORD = re.compile(
    r"\bnudity\b|\bnakedness\b|\btopless\b|"
    # "make her nude", "fully naked": about a body, where "her lips nude" or "make them nude" (her nails) is a colour
    r"\b(?:her|him|she|he|herself|himself|(?:the|a|this|that)\s+(?:woman|man|girl|boy|lady|guy|person|model))\s+"
    r"(?:(?:fully|completely|totally|entirely|stark)\s+)?nude\b(?!['’-]|\s+(?!(?:on|in|at|by|with|and|or|but|while|"
    r"for|please|now|too|again|then|except|like|as)\b)[a-z])|"
    r"\b(?:fully|completely|totally|entirely|stark)\s+(?:naked|nude|undressed|unclothed)\b(?!['’-])|"
    r"\b" + _PERSON_EN + r"\s+(?:(?!(?:a|an|the|some|this|that|my|your)\b)[\w-]+\s+){0,2}" + _BARE_EN + r"\b|"
    r"\b" + _BARE_EN + r"\s+" + _PERSON_NOUN_EN + r"\b|"
    # "nude" before a person is about the person; before a possessive it is the colour of her things
    r"\bnude\s+(?:woman|women|man|men|girl|girls|boy|lady|ladies|guy|couple)\b(?!['’])|"
    r"\bundress(?:es|ed|ing)?\s+" + _PERSON_EN + r"|\b" + _PERSON_EN + r"\s+(?:to\s+)?undress\w*|"
    r"\b(?:remove|take\s+off|strip\s+off|strip)\s+(?:all\s+)?(?:of\s+)?(?:her|his|their|my)\s+(?:clothes|clothing)\b|"
    r"\btake\s+(?:all\s+)?(?:of\s+)?(?:her|his|their|my)\s+clothes\s+off\b|\bstrip\s+(?:her|him|them)\b|"
    # "модель в голой комнате": a preposition between leads to a thing, not to her body
    r"(?<!\w)" + _PERSON_RU + r"\s+(?:(?!" + _PREP_RU + r"\s)[\w-]+\s+){0,2}" + _BARE_RU + r"(?!\w)|"
    r"(?<!\w)" + _BARE_RU + r"\s+(?:" + _PERSON_RU + r"|тел[оау]\w*)(?!\w)|"
    r"(?<!\w)разде(?:нь|ньте|ть|вай|вайте|вает|вают|нет|нут)\w*\s+" + _PERSON_RU + r"(?!\w)|(?<!\w)голышом(?!\w)|"
    r"(?<!\w)" + _OFF_RU + r"\s+с\s+" + _PERSON_RU + r"\s+(?:всю\s+)?одежд\w*|"
    r"(?<!\w)" + _OFF_RU + r"\s+(?:всю\s+)?одежд\w*\s+с\s+" + _PERSON_RU + r"(?!\w)",
    re.IGNORECASE,
)
# Within pose or outfit words the subject is the person: "naked", "topless" or "undressed" alone is about them.
_WORN_BARE = re.compile(r"\b(?:naked|undressed|unclothed|topless|nudity|nakedness)\b|(?<!\w)" + _BARE_RU + r"(?!\w)|"
                        r"(?<!\w)голышом(?!\w)", re.IGNORECASE)
# Bared parts of a dress or a thing and Russian words that only look alike: a bare back, hand or wall, a
# changing room, the naked eye.
_NOT_NUDITY = re.compile(
    r"\bnaked\s+eye\b|"
    r"обнаж\w*\s+(?:плеч|спин|рук|ног|колен|живот|ше[ияею])\w*|раздевалк\w*|"
    r"(?:гол|обнаж[её]нн)\w*\s+(?:стен|ветк|земл|степ|скал|пол|рук|ног|колен|плеч|спин|живот|дерев|"
    r"кирпич|бетон|доск|ладон|ступн|пятк)\w*",
    re.IGNORECASE,
)
METART_STYLE = (
    "Studio fine-art nude photograph in the manner of a classic art-nude gallery: soft window light with a gentle "
    "softbox fill, warm neutral palette, elegant posing a little bolder than in the source, smooth natural skin, "
    "nothing covered."
)
_EDIT_DEFAULTS = {"fast": (4, 1.0), "best": (20, 4.0)}


# dashes and spaces a keyboard or a translation writes in "nude‑colored" or "nude lipstick"
_DASHES = re.compile(r"[\u2010-\u2015\u2212\ufe63\uff0d]")


def _asks_nudity(text, worn=False):
    """Whether the words plainly ask to bare a person; worn: they describe the person's clothes or pose."""
    said = _BARE_THING.sub(" ", _NOT_NUDITY.sub(" ", _DASHES.sub("-", " ".join(str(text or "").split()))))
    return bool(METART_WORD.search(said) or (worn and _WORN_BARE.search(said)))
_BONES_SHARE = 0.002
_NEXT_EDIT = ('Already shown: do NOT write links or markdown images. One line on what changed; if the result ignored '
              'the request, offer to repeat with quality="best" or a more explicit instruction.')
_POSE_REF = ("Make the person in image 1 do the exact same pose of the person in image 2. Keep face, body, clothes and "
             "background of image 1.")
_POSE_SKELETON = ("Make the person in image 1 take the exact pose shown by the pose skeleton in image 2. Keep the face, "
                  "hair, body, clothes, background, lighting and style of image 1. Do not draw the skeleton.")
_OUTFIT_POSE_REF = ("tryon_clothes Dress image 1 in the outfit from image 2. Make the person in image 1 do the exact "
                    "same pose of the person in image 3. Keep face, body proportions and background of image 1.")
_OUTFIT_POSE_SKELETON = ("tryon_clothes Dress image 1 in the outfit from image 2. Make the person in image 1 take the "
                         "exact pose shown by the pose skeleton in image 3. Keep face, body proportions and background "
                         "of image 1. Do not draw the skeleton.")
_OUTFIT_WORDS_POSE_REF = ("Change only the clothes of the person in image 1 to %s, and make the person in image 1 do "
                          "the exact same pose of the person in image 2. Keep face, body proportions and background "
                          "of image 1.")
_OUTFIT_WORDS_POSE_SKELETON = ("Change only the clothes of the person in image 1 to %s, and make the person in image 1 "
                               "take the exact pose shown by the pose skeleton in image 2. Keep face, body proportions "
                               "and background of image 1. Do not draw the skeleton.")
_OUTFIT_REF = ("tryon_clothes Change the outfit of image 1 to the complete outfit in image 2: replace every garment "
               "(top, jacket, skirt or trousers, shoes) with the ones from image 2. Keep face, body, pose and background "
               "of image 1.")


class _Call:
    """What one tool call knows about its chat."""

    def __init__(self, tool, chat_id, messages, files, request, user, metadata, emit):
        self.tool, self.v = tool, tool.valves
        self.chat_id, self.messages, self.files = chat_id, messages, files
        self.request, self.user, self.metadata, self.emit = request, user, metadata, emit
        self.history = _History.of(self.v.history_dir, chat_id, user)

    async def pictures(self, spec, limit, batch=False, asking=False):
        return await _resolve_images(self.v, spec, limit, self.messages, self.files, self.history, self.user, batch,
                                     asking)


_VIEW_FILLER = ("view", "shot", "quarter", "side")  # words of an option that name no direction
_WORD = re.compile(r"\w+")


_FIRST = object()


def _closest(value, options, default=_FIRST):
    """The option the value names; else the first option, or the default when one is given."""
    v = " ".join(str(value or "").lower().replace("_", " ").replace("-", " ").split())
    plain = [o.replace("-", " ") for o in options]
    for o, p in zip(options, plain):
        if p == v:
            return o
    # a name said without its filler words is that option, before any longer name holding the word:
    # "back" is the back view, "left" the left side view, "back right" the back-right quarter view
    said = set(_WORD.findall(v)) - set(_VIEW_FILLER)
    for o, p in zip(options, plain):
        own = {w for w in p.split() if w not in _VIEW_FILLER}
        if said and own == said:
            return o
    # a part of an option's name, the first in the list: "front-left", "high", "side view"
    for o, p in zip(options, plain):
        if v and v in p:
            return o
    # then the option whose own words are all named, the most of them winning: "front-left view" is
    # front-left and not the front view, "left back view" back-left, "high angle shot" high-angle
    said = set(_WORD.findall(v))
    best, most = None, 0
    for o, p in zip(options, plain):
        own = [w for w in p.split() if w not in _VIEW_FILLER]
        if own and len(own) > most and all(w in said for w in own):
            best, most = o, len(own)
    if best is not None:
        return best
    return options[0] if default is _FIRST else default


# words for a direction that the angles LoRA's names do not use: "rear", "behind", "from the left", "profile",
# and the Russian ones ("сзади", "со спины", "анфас", "слева", "в профиль")
_VIEW_SAID = (
    (re.compile(r"\b(?:seen\s+)?from\s+(?:the\s+)?"), ""), (re.compile(r"\b(?:rear|behind)\b"), "back"),
    (re.compile(r"\bprofile\b"), "side"), (re.compile(r"(?<!\w)вид(?!\w)"), ""),
    (re.compile(r"(?<!\w)(?:сзади|со\s+спины|спиной|спина)(?!\w)"), "back"),
    (re.compile(r"(?<!\w)(?:спереди|анфас|лицом)(?!\w)"), "front"),
    (re.compile(r"(?<!\w)(?:сбоку|(?:в\s+)?профиль)(?!\w)"), "side"),
    (re.compile(r"(?<!\w)слева(?!\w)"), "left"), (re.compile(r"(?<!\w)справа(?!\w)"), "right"),
)


def _view_rotation(value):
    """The rotation the words name, None when they name none; empty words are the tool's default."""
    words = " ".join(str(value or "").lower().replace(",", " ").split())
    if not words:
        return VIEW_ROTATIONS[1]
    for pattern, said in _VIEW_SAID:
        words = pattern.sub(said, words)
    return _closest(words, VIEW_ROTATIONS, default=None)


def _has_bones(png):
    grey = np.asarray(_open_image(png).convert("L"))
    return float((grey >= 16).mean()) > _BONES_SHARE


def _words(text):
    return str(text or "").strip()


def _sentence(text):
    return _words(text).rstrip(".").rstrip()


async def _pose_skeleton(c, png, emit):
    """The pose of a reference picture drawn as a skeleton, or None (then the photo itself is used)."""
    try:
        ckpt = await _find_model(c.tool, "checkpoints", [SDPOSE_CKPT])
        if ckpt is None:
            return None
        await emit.status(_L("Снимаю позу с образца (SDPose)…", "Taking the pose from the reference (SDPose)…"))
        name = await _comfy_upload(c.v, png)
        g = _Graph()
        ck = g.add("CheckpointLoaderSimple", {"ckpt_name": ckpt})
        img = g.add("LoadImage", {"image": name})
        img = g.add("ImageScaleToMaxDimension", {"image": [img, 0], "upscale_method": "lanczos", "largest_size": 1024})
        kp = g.add("SDPoseKeypointExtractor", {"model": [ck, 0], "vae": [ck, 2], "image": [img, 0], "batch_size": 16})
        draw = g.add("SDPoseDrawKeypoints", {
            "keypoints": [kp, 0], "draw_body": True, "draw_hands": True, "draw_feet": True, "draw_head": True,
            "draw_face": False, "stick_width": 4, "face_point_size": 2, "score_threshold": 0.3,
        })
        g.add("SaveImage", {"images": [draw, 0], "filename_prefix": "studio/pose_skeleton"})
        refs = await _run_images(c.v, g, emit, "pose")
        skel = await _comfy_get_ref(c.v, refs[0])
        return skel if await asyncio.to_thread(_has_bones, skel) else None
    except Cancelled:
        raise
    except Exception as e:
        print("tavro images: pose skeleton failed, using the photo: " + (str(e) or type(e).__name__), file=sys.stderr)
        return None


async def _edit_files(tool, entry, loras):
    """The edit model's files and the mode's LoRAs in ComfyUI, looked up before the job enters the queue: a
    missing one fails the call before the card is freed."""
    files = {role: await _file(tool, entry, role) for role in ("unet", "clip", "vae")}
    table = entry.get("loras") if isinstance(entry.get("loras"), dict) else {}
    files["loras"] = []
    for key in loras:
        spec = table.get(key)
        if not isinstance(spec, dict):
            continue
        want = _names(spec)
        hit = await _find_model(tool, "loras", want) if want else None
        if hit is None:
            raise RuntimeError(_L(
                "LoRA %s нет в папке моделей (Lora). Она нужна этому режиму: студия скачивает её вместе с моделью правок, "
                "см. Настройки → Каталог моделей.",
                "LoRA %s is missing from the models folder (Lora). This mode needs it: the studio downloads it with the "
                "edit model, see Settings → Model catalog for the download.") % (want[0] if want else key))
        files["loras"].append((hit, _weight(spec.get("weight"))))
    return files


def _qwen_graph(entry, files, names, prompt, steps, cfg, seed):
    g = _Graph()
    model = [g.add("UNETLoader", {"unet_name": files["unet"], "weight_dtype": "default"}), 0]
    for hit, weight in files["loras"]:
        model = [g.add("LoraLoaderModelOnly", {"model": model, "lora_name": hit, "strength_model": weight}), 0]
    model = [g.add("ModelSamplingAuraFlow", {"model": model, "shift": float(_opt(entry, "shift", 3.1))}), 0]
    model = [g.add("CFGNorm", {"model": model, "strength": 1.0}), 0]
    clip = [g.add("CLIPLoader", {"clip_name": files["clip"], "type": "qwen_image", "device": "default"}), 0]
    vae = [g.add("VAELoader", {"vae_name": files["vae"]}), 0]
    images = []
    for i, name in enumerate(names[:3]):
        img = [g.add("LoadImage", {"image": name}), 0]
        if i == 0:
            img = [g.add("ImageScaleToTotalPixels", {"image": img, "upscale_method": "lanczos", "megapixels": 1.0,
                                                     "resolution_steps": 16}), 0]
        images.append(img)
    conds = []
    for text in (prompt, ""):
        inputs = {"clip": clip, "prompt": text, "vae": vae}
        inputs.update({"image%d" % (i + 1): img for i, img in enumerate(images)})
        enc = [g.add("TextEncodeQwenImageEditPlus", inputs), 0]
        conds.append([g.add("FluxKontextMultiReferenceLatentMethod", {
            "conditioning": enc, "reference_latents_method": "index_timestep_zero"}), 0])
    latent = [g.add("VAEEncode", {"pixels": images[0], "vae": vae}), 0]
    out = g.add("KSampler", {"model": model, "positive": conds[0], "negative": conds[1], "latent_image": latent,
                             "seed": seed, "steps": steps, "cfg": cfg, "sampler_name": "euler", "scheduler": "simple",
                             "denoise": 1.0})
    dec = g.add("VAEDecode", {"samples": [out, 0], "vae": vae})
    g.add("SaveImage", {"images": [dec, 0], "filename_prefix": "studio/edit"})
    return g


_LABELS = {
    "Edit": "Правка", "Pose from reference": "Поза по образцу", "Pose": "Поза", "View": "Ракурс",
    "Outfit and pose from references": "Одежда и поза по образцам", "Outfit from reference": "Одежда по образцу",
    "Outfit and pose from reference": "Одежда и поза по образцу",
    "Outfit": "Одежда", "Outfit and pose": "Одежда и поза",
}


async def _edit_run(c, label, text, pictures, files, steps, cfg, seed, kind, fast, skeleton, emit):
    """One queue job: an edit of these pictures with the files of _edit_files; returns its result."""
    v = c.v
    entry, _ = _edit_entry(_catalog(v))
    shown = _L(_LABELS.get(label, label), label)
    mode = "fast" if fast else "best"
    pngs = [p["png"] for p in pictures]
    async with _QUEUE.slot(_who(c.user), shown + ": " + _said(c.messages, text), emit, "edit:" + mode, len(pngs),
                           _comfy_url(v), uid=(c.user or {}).get("id")):
        loaded = await _free_for(v, True, emit)
        try:
            if skeleton and skeleton[0] <= len(pngs):
                skel = await _pose_skeleton(c, pngs[skeleton[0] - 1], emit)
                if skel is not None:
                    pngs[skeleton[0] - 1], text = skel, skeleton[1]
            names = [await _comfy_upload(v, p) for p in pngs]
            await emit.status("%s (Qwen Edit, %s, %s%d)…" % (shown, mode, _L("картинок: ", "images: "), len(names)))
            graph = _qwen_graph(entry, files, names, text, steps, cfg, seed)
            refs = await _run_images(v, graph, emit, label.lower())
        finally:
            await _after(v, loaded)
    sources = [p["id"] for p in pictures]
    item_id = c.history.add(refs[0], kind, "qwen-edit", text, "", seed, ",".join(sources))
    result = {"status": "ok", "id": item_id, "from": sources, "mode": mode, "seed": seed, "shown_to_user": True}
    return _not_shown(result, await _show(v, refs[:1], c.request, c.user, c.metadata, emit))


async def _role_pictures(c, roles):
    """One picture per role: the picture to change, then each reference. A reference is never the picture being
    changed: a word naming several pictures ("attached") gives the first other one, and a reference that names
    only that picture fails the call with why (a try-on in her own clothes changes nothing)."""
    out = []
    for role, spec in roles:
        got = await c.pictures(spec, MAX_EACH)
        if not out:
            out.extend(got[:1])
            continue
        other = [p for p in got if p["id"] != out[0]["id"]]
        if got and not other:
            raise ValueError(
                '%s "%s" is the picture being changed (%s), not a reference. Name the reference picture '
                '(attached:2, found:1, img5) or ask the user to attach it.' % (role, _short(spec), out[0]["id"]))
        out.extend(other[:1])
    return out


async def _edit_job(c, label, text, spec, limit, quality, seed, loras, kind, need=1, force_fast=False,
                    force_best=False, each=False, skeleton=None, nude=False, worn=None):
    emit, v = c.emit, c.v
    try:
        nude = _switch(nude, False, "nude")
        unread = []
        if each:
            spec, asking = _batch_source(spec, c.messages, c.files)
            pictures, unread = await c.pictures(spec, MAX_EACH, batch=True, asking=asking)
            if unread and not pictures:
                raise RuntimeError(_unreadable_text(unread))
        elif isinstance(spec, list):
            pictures = await _role_pictures(c, spec)
        else:
            pictures = await c.pictures(spec, limit)
        if len(pictures) < need:
            return {"status": "error", "error": "Need %d picture(s), found %d. Ask the user to attach the missing photo, "
                    "or name ids from list_images / find_reference_images." % (need, len(pictures))}
        q = str(quality or _vget(v, "edit_quality", "") or "fast").strip().lower()
        fast = force_fast or (q != "best" and not force_best)
        loras = list(loras)
        if fast and "lightning" not in loras:
            loras.insert(0, "lightning")
        # the chat model decides (nude=false always wins), and only a plain request about a body makes it
        if nude and _asks_nudity(text if worn is None else worn, worn is not None):
            loras.append("nsfw")
            text = text + " " + METART_STYLE
            if skeleton:
                skeleton = (skeleton[0], skeleton[1] + " " + METART_STYLE)
        entry, _ = _edit_entry(_catalog(v))
        steps, cfg = _EDIT_DEFAULTS[("fast" if fast else "best")]
        preset = entry.get("fast" if fast else "best")
        if isinstance(preset, dict):
            steps, cfg = int(_opt(preset, "steps", steps)), float(_opt(preset, "cfg", cfg))
        seed = _seed(seed)
        files = await _edit_files(c.tool, entry, loras)  # a missing file fails before rewriting and queueing
        if each and len(pictures) + len(unread) > 1:
            async def run(p, i, em):
                return await _edit_run(c, label, text, [p], files, steps, cfg, _seed_at(seed, i), kind, fast, skeleton, em)

            return await _each(pictures, run, emit, _L(_LABELS.get(label, label), label), c.messages, unread)
        if kind == "edit":
            text = await _enhance(v, "edit", text, [p["png"] for p in pictures], emit)
        result = await _edit_run(c, label, text, pictures, files, steps, cfg, seed, kind, fast, skeleton, emit)
        await emit.status(_L("Готово: ", "Done: ") + result["id"] + _not_shown_text(result), True)
    except Exception as e:
        return await _failed(emit, e)
    result["next"] = _next_for(result, _NEXT_EDIT)
    return result


def _view_text(rotation, elevation, distance):
    rot = _view_rotation(rotation)
    if rot is None:
        raise ValueError('rotation "%s" names no view: use one of %s.' % (_short(str(rotation)), ", ".join(VIEW_ROTATIONS)))
    elev = VIEW_ELEVATIONS.get(_closest(elevation, tuple(VIEW_ELEVATIONS)), "eye-level shot")
    dist = VIEW_DISTANCES.get(_closest(distance, tuple(VIEW_DISTANCES)), "medium shot")
    return "<sks> %s %s %s" % (rot, elev, dist)


def _edit_entry(catalog):
    """The catalog's edit model and its map of task LoRAs."""
    edit = catalog.get("edit") if isinstance(catalog.get("edit"), dict) else {}
    loras = edit.get("loras") if isinstance(edit.get("loras"), dict) else {}
    return edit, loras
