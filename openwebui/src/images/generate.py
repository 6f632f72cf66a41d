import math
import random

# New pictures from text: the generator, the size, the family's graph, pixel snapping, and the
# lookup of a catalog entry's files and LoRAs in ComfyUI's folders.

ASPECTS = {
    "1:1": (1024, 1024), "4:5": (896, 1120), "3:4": (896, 1152), "2:3": (832, 1216), "9:16": (768, 1344),
    "5:4": (1120, 896), "4:3": (1152, 896), "3:2": (1216, 832), "16:9": (1344, 768), "21:9": (1536, 640),
}
PE_FAMILIES = ("zimage", "qwen_image21", "krea2", "flux2klein")
CLIP_TOKENS = 75
OWN_PROMPT_WORDS = 25
_LARGE = 1.3
_SDXL_ASKED = re.compile(r"\bsdxl\b|\blora\b|лор[аыу]\b", re.IGNORECASE)
_TOKEN = re.compile(r"\w+|[^\w\s]")
_WORD = re.compile(r"\w+")
_ANIME_WORDS = ("anime", "illustration", "manga", "tags")
_PIXEL_COLOURS = 48


def _count_text(n, ru_forms, en_word):
    return _L(_ru_count(n, *ru_forms), "%d %s" % (n, en_word))


def _round_step(x, step):
    return max(4 * step, int(round(x / step)) * step)  # round() takes halves to even


def _fit_pixels(ratio, pixels, step):
    w = math.sqrt(pixels * ratio)
    return _round_step(w, step), _round_step(w / ratio, step)


def _fit_side(ratio, side, step):
    if ratio >= 1:
        return _round_step(side, step), _round_step(side / ratio, step)
    return _round_step(side * ratio, step), _round_step(side, step)


def _aspect_size(aspect, scale=1.0):
    a = str(aspect or "").strip().lower().replace("x", ":").replace("/", ":")
    if a in ASPECTS and scale == 1:
        return ASPECTS[a]
    try:
        x, y = (float(p) for p in a.split(":"))
        ratio = x / y if x > 0 and y > 0 else 1.0
    except (ValueError, ZeroDivisionError):
        ratio = 1.0
    ratio = min(2.5, max(0.4, ratio))
    return _fit_pixels(ratio, 1024 * 1024 * scale * scale, 64)


# ComfyUI's samplers take no seed above this
SEED_TOP = 2**64 - 1


def _seed(value):
    try:
        s = _said_int(value, -1, "seed")
    except ValueError:  # "random" and the like
        s = -1
    if s > SEED_TOP:
        raise ValueError("seed must be a whole number from 0 to %d, or -1 for a random one, not '%s'"
                         % (SEED_TOP, _short(str(value))))
    return s if s >= 0 else random.randint(0, 2**31 - 1)


def _seed_at(seed, k):
    """The seed of step k from seed (a batch's picture, a chained pass, a keyframe gap): past the top it wraps to 0,
    so ComfyUI never refuses it after the wait in the queue."""
    return (seed + k) % (SEED_TOP + 1)


def _clip_tokens(text):
    return len(_TOKEN.findall(str(text or "")))


def _is_own_prompt(prompt, messages):
    """A prompt the user wrote: long, and nearly all its words are in their last message."""
    words = [w.lower() for w in _WORD.findall(str(prompt or ""))]
    if len(words) < OWN_PROMPT_WORDS:
        return False
    said = {w.lower() for w in _WORD.findall(_last_user_text(messages))}
    return sum(1 for w in words if w in said) >= 0.9 * len(words)


def _image_model(v, want):
    models = _entries(_catalog(v), "image")
    if not models:
        raise RuntimeError(_L("Каталог моделей пуст: перезапустите Tavro Studio",
                              "The model catalog is empty: restart Tavro Studio"))
    w = str(want or "").strip().lower() or str(_vget(v, "default_image_model", "")).strip().lower()

    def names(e):
        return str(e.get("id") or "").lower(), str(e.get("name") or "").lower()

    for test in (lambda i, n: w in (i, n), lambda i, n: bool(w) and (w in i or w in n)):
        hit = next((e for e in models if test(*names(e))), None)
        if hit is not None:
            return hit
    if w in _ANIME_WORDS:
        return next((e for e in models if e.get("style") == "anime"), models[0])
    if str(want or "").strip():  # a generator the model named is that one or an error naming what there is
        raise LookupError(_L("Генератора «%s» нет. Есть: %s.", "There is no generator '%s'. There are: %s.") % (
            _short(str(want).strip(), 40), ", ".join(str(e.get("id") or e.get("name")) for e in models)))
    default = str(_vget(v, "default_image_model", "")).strip().lower()
    return next((e for e in models if names(e)[0] == default), models[0])


def _adult(e):
    return "nsfw" in [str(t).lower() for t in e.get("tags") or []]


async def _long_prompt_model(tool, entry):
    """An installed generator that reads a long prompt whole, or None."""
    if tool._models is None:
        try:
            await _refresh_models(tool)
        except Exception:
            return None
    default = str(_vget(tool.valves, "default_image_model", "")).strip().lower()
    cands = [
        (i, e) for i, e in enumerate(_entries(_catalog(tool.valves), "image"))
        if e.get("family") in PE_FAMILIES and e.get("prompt") != "tags" and not _model_missing(tool, e)
    ]
    if not cands:
        return None
    best = min(cands, key=lambda c: (_adult(c[1]) != _adult(entry), str(c[1].get("id")).lower() != default, c[0]))
    return best[1]


# -- model files --


async def _file(tool, entry, role, required=True):
    name = entry.get("name") or entry.get("id")
    spec = next((f for f in entry.get("files") or [] if isinstance(f, dict) and f.get("role") == role), None)
    if spec is None:
        if required:
            raise RuntimeError(_L("%s: в каталоге нет файла %s", "%s: the catalog has no %s file") % (name, role))
        return None
    names = _names(spec)
    hit = await _find_model(tool, _ROLE_FOLDER.get(role, role), names) if names else None
    if hit is None and required:
        raise RuntimeError(
            _L("%s: файла %s нет в папке моделей (%s). Скачайте его или выберите другую модель.",
               "%s: file %s is missing from the models folder (%s). Download it or pick another model.")
            % (name, names[0] if names else role, spec.get("dest") or _ROLE_FOLDER.get(role, role))
        )
    return hit


def _weight(value, default=1.0):
    try:
        return float(value)
    except (TypeError, ValueError):
        return default


async def _model_loras(tool, entry, g, model, clip=None):
    """The generator's own LoRAs chained onto the model (and clip) links; returns the new links."""
    for lora in entry.get("loras") if isinstance(entry.get("loras"), list) else []:
        names = _names(lora)
        hit = await _find_model(tool, "loras", names) if names else None
        if hit is None:
            raise RuntimeError(
                _L("%s: LoRA %s нет в папке моделей (%s)", "%s: LoRA %s is missing from the models folder (%s)")
                % (entry.get("name") or entry.get("id"), names[0] if names else "?", lora.get("dest") or "loras")
            )
        w = _weight(lora.get("weight"))
        if clip is None:
            model = [g.add("LoraLoaderModelOnly", {"model": model, "lora_name": hit, "strength_model": w}), 0]
        else:
            n = g.add("LoraLoader", {"model": model, "clip": clip, "lora_name": hit, "strength_model": w, "strength_clip": w})
            model, clip = [n, 0], [n, 1]
    return model, clip


async def _parse_loras(tool, text):
    out = []
    for part in str(text or "").split(","):
        part = part.strip()
        if not part:
            continue
        name, _, w = part.rpartition(":") if ":" in part else (part, "", "")
        weight = _weight(w, 0.8) if w.strip() else 0.8
        wanted = [name.strip()] + ([] if name.strip().lower().endswith(".safetensors") else [name.strip() + ".safetensors"])
        hit = await _find_model(tool, "loras", wanted)
        if hit is not None and _NOT_SDXL.search(hit):
            raise RuntimeError(_L("LoRA %s сделана для Qwen/Wan и не подходит к моделям SDXL",
                                  "LoRA %s is for Qwen/Wan and does not fit SDXL models") % name.strip())
        if hit is None:
            raise RuntimeError(_L("Нет LoRA %s: см. sdxl_loras в list_models",
                                  "No LoRA %s: see sdxl_loras in list_models") % name.strip())
        out.append((hit, max(-2.0, min(2.0, weight))))
    return out


# -- graphs --


def _opt(entry, key, default):
    value = entry.get(key)
    return default if value is None or value == "" else value


async def _loaders(tool, entry, g, clip_type):
    unet = g.add("UNETLoader", {"unet_name": await _file(tool, entry, "unet"), "weight_dtype": "default"})
    clip = g.add("CLIPLoader", {"clip_name": await _file(tool, entry, "clip"), "type": clip_type, "device": "default"})
    vae = g.add("VAELoader", {"vae_name": await _file(tool, entry, "vae")})
    return [unet, 0], [clip, 0], [vae, 0]


def _encode(g, clip, text):
    return [g.add("CLIPTextEncode", {"text": text, "clip": clip}), 0]


def _zero(g, cond):
    return [g.add("ConditioningZeroOut", {"conditioning": cond}), 0]


def _ksampler(g, entry, model, pos, neg, latent, seed, steps, cfg, sampler, scheduler, denoise=1.0):
    return [g.add("KSampler", {
        "model": model, "positive": pos, "negative": neg, "latent_image": latent, "seed": seed,
        "steps": int(_opt(entry, "steps", steps)), "cfg": float(_opt(entry, "cfg", cfg)),
        "sampler_name": _opt(entry, "sampler", sampler), "scheduler": _opt(entry, "scheduler", scheduler),
        "denoise": denoise,
    }), 0]


def _latent(g, kind, w, h, count):
    return [g.add(kind, {"width": w, "height": h, "batch_size": count}), 0]


def _joined_negative(entry, negative):
    return ", ".join(t for t in (str(entry.get("negative") or "").strip(), str(negative or "").strip()) if t)


async def _image_graph(tool, entry, prompt, negative, w, h, count, seed, loras, large):
    """The family's text-to-image graph; returns (graph, drawn width, drawn height)."""
    fam = entry.get("family")
    g = _Graph()
    text = str(entry.get("prompt_prefix") or "") + prompt
    drawn = (w, h)
    if fam == "zimage":
        model, clip, vae = await _loaders(tool, entry, g, "lumina2")
        model = [g.add("ModelSamplingAuraFlow", {"model": model, "shift": float(_opt(entry, "shift", 3))}), 0]
        pos = _encode(g, clip, text)
        latent = _latent(g, "EmptySD3LatentImage", w, h, count)
        out = _ksampler(g, entry, model, pos, _zero(g, pos), latent, seed, 8, 1, "res_multistep", "simple")
    elif fam == "krea2":
        model, clip, vae = await _loaders(tool, entry, g, "krea2")
        pos = _encode(g, clip, text)
        out = _ksampler(g, entry, model, pos, _zero(g, pos), _latent(g, "EmptyLatentImage", w, h, count), seed, 8, 1,
                        "euler", "simple")
    elif fam == "anima":
        model, clip, vae = await _loaders(tool, entry, g, "stable_diffusion")
        pos, neg = _encode(g, clip, text), _encode(g, clip, _joined_negative(entry, negative))
        out = _ksampler(g, entry, model, pos, neg, _latent(g, "EmptyLatentImage", w, h, count), seed, 30, 4,
                        "er_sde", "simple")
    elif fam == "qwen_image21":
        model, clip, vae = await _loaders(tool, entry, g, "qwen_image")
        model = [g.add("QwenImage21Cache", {"model": model, "device": "auto", "dtype": "default"}), 0]
        enc = g.add("TextEncodeQwenImage21", {"clip": clip, "prompt": text, "negative_prompt": str(negative or ""),
                                              "resolution": 1024})
        out = _ksampler(g, entry, model, [enc, 0], [enc, 1], _latent(g, "EmptyLatentImage", w, h, count), seed, 25, 1,
                        "euler", "simple")
    elif fam == "flux2klein":
        model, clip, vae = await _loaders(tool, entry, g, "flux2")
        pos = _encode(g, clip, text)
        neg = _zero(g, pos)
        latent = _latent(g, "EmptyFlux2LatentImage", w, h, count)
        sched = g.add("Flux2Scheduler", {"steps": int(_opt(entry, "steps", 4)), "width": w, "height": h})
        noise = g.add("RandomNoise", {"noise_seed": seed})
        sampler = g.add("KSamplerSelect", {"sampler_name": "euler"})
        guider = g.add("CFGGuider", {"model": model, "positive": pos, "negative": neg,
                                     "cfg": float(_opt(entry, "cfg", 1))})
        out = [g.add("SamplerCustomAdvanced", {"noise": [noise, 0], "guider": [guider, 0], "sampler": [sampler, 0],
                                               "sigmas": [sched, 0], "latent_image": latent}), 0]
    elif fam == "sdxl":
        ck = g.add("CheckpointLoaderSimple", {"ckpt_name": await _file(tool, entry, "ckpt")})
        model, clip, vae = [ck, 0], [ck, 1], [ck, 2]
        vae_file = await _file(tool, entry, "vae", required=False)
        if vae_file:
            vae = [g.add("VAELoader", {"vae_name": vae_file}), 0]
        model, clip = await _model_loras(tool, entry, g, model, clip)
        for name, weight in loras:
            n = g.add("LoraLoader", {"model": model, "clip": clip, "lora_name": name, "strength_model": weight,
                                     "strength_clip": weight})
            model, clip = [n, 0], [n, 1]
        skip = int(_opt(entry, "clip_skip", 0))
        if skip > 1:
            clip = [g.add("CLIPSetLastLayer", {"clip": clip, "stop_at_clip_layer": -skip}), 0]
        pos, neg = _encode(g, clip, text), _encode(g, clip, _joined_negative(entry, negative))
        steps = int(_opt(entry, "steps", 28))
        if large:
            lw, lh = _aspect_size("%d:%d" % (w, h), 1)
            first = _ksampler(g, entry, model, pos, neg, _latent(g, "EmptyLatentImage", lw, lh, count), seed, 28, 5.5,
                              "dpmpp_2m", "karras")
            dec = g.add("VAEDecode", {"samples": first, "vae": vae})
            up = g.add("ImageScaleBy", {"image": [dec, 0], "upscale_method": "lanczos", "scale_by": 1.5})
            enc = g.add("VAEEncode", {"pixels": [up, 0], "vae": vae})
            out = _ksampler(g, {**entry, "steps": max(12, steps // 2)}, model, pos, neg, [enc, 0], seed, 28, 5.5,
                            "dpmpp_2m", "karras", denoise=0.4)
            drawn = (int(round(lw * 1.5)), int(round(lh * 1.5)))
        else:
            out = _ksampler(g, entry, model, pos, neg, _latent(g, "EmptyLatentImage", w, h, count), seed, 28, 5.5,
                            "dpmpp_2m", "karras")
    else:
        raise RuntimeError(_L("Неизвестное семейство модели ", "Unknown model family ") + str(fam))
    dec = g.add("VAEDecode", {"samples": out, "vae": vae})
    g.add("SaveImage", {"images": [dec, 0], "filename_prefix": "studio/gen"})
    return g, drawn


def _pixelate(png, cell):
    img = _open_image(png).convert("RGB")
    cell = max(1, int(cell))
    w, h = img.size
    small = img.resize((max(1, w // cell), max(1, h // cell)), Image.BOX)
    small = small.quantize(colors=_PIXEL_COLOURS, method=Image.Quantize.MEDIANCUT).convert("RGB")
    return _png_bytes(small.resize((small.width * cell, small.height * cell), Image.NEAREST))


async def _draw(tool, model, graph, emit):
    """Runs a drawing graph of _image_graph, built before the job took its turn (so that a missing file fails
    before the queue); returns the ComfyUI references, snapped to the model's pixel grid when it has one."""
    refs = await _run_images(tool.valves, graph, emit, "image")
    cell = model.get("pixelate")
    if cell:
        snapped = []
        for ref in refs:
            png = await _comfy_get_ref(tool.valves, ref)
            png = await asyncio.to_thread(_pixelate, png, cell)
            snapped.append(await _comfy_upload(tool.valves, png, kind="output", sub="studio"))
        refs = snapped
    return refs


async def _generate(tool, prompt, model, aspect, count, negative, large, seed, loras, chat_id, messages, request,
                    user, metadata, emit):
    v = tool.valves
    try:
        large = _switch(large, False, "large")
        entry = _image_model(v, model)
        note = None
        prompt = str(prompt or "").strip()
        if (
            entry.get("family") == "sdxl" and entry.get("prompt") != "tags" and not str(loras or "").strip()
            and not _SDXL_ASKED.search(_last_user_text(messages))
            and _clip_tokens(str(entry.get("prompt_prefix") or "") + prompt) > CLIP_TOKENS
        ):
            other = await _long_prompt_model(tool, entry)
            if other is not None:
                words = str(entry.get("style_words") or "").strip()
                if words and words.lower() not in prompt.lower():
                    prompt = words + ". " + prompt
                note = ("%s (SDXL) reads only ~%d tokens and would lose most of this prompt, so it was drawn with %s "
                        "from the whole prompt. Mention it in a few words." % (entry.get("id"), CLIP_TOKENS, other.get("id")))
                entry = other
        count = _held_count(count, 1, 1, 4)
        scale = _weight(entry.get("scale"), 1.0) * (_LARGE if large else 1.0)
        w, h = _aspect_size(aspect or "1:1", scale)
        seed = _seed(seed)
        user_loras = await _parse_loras(tool, loras) if entry.get("family") == "sdxl" and str(loras or "").strip() else []
        # the graph is built before the rewrite and the queue: a missing file fails the call before either
        graph, drawn = await _image_graph(tool, entry, prompt, negative, w, h, count, seed, user_loras, large)
        if entry.get("family") in PE_FAMILIES and entry.get("prompt") != "tags" and not _is_own_prompt(prompt, messages):
            prompt = await _enhance(v, "t2i", prompt, None, emit)
            graph, drawn = await _image_graph(tool, entry, prompt, negative, w, h, count, seed, user_loras, large)
        name = entry.get("name") or entry.get("id")
        what = _L("Картинка (%s): ", "Image (%s): ") % name + _said(messages, prompt)
        async with _QUEUE.slot(_who(user), what, emit, "image:" + str(entry.get("id")), count, _comfy_url(v),
                               uid=(user or {}).get("id")):
            loaded = await _free_for(v, entry.get("family") in HEAVY_FAMILIES, emit)
            try:
                text = _L("Рисую: %s, %d×%d", "Drawing: %s, %d×%d") % (name, w, h)
                if count > 1:
                    text += ", " + _count_text(count, ("картинка", "картинки", "картинок"), "images")
                await emit.status(text + "…")
                refs = await _draw(tool, entry, graph, emit)
            finally:
                await _after(v, loaded)
        size = "%dx%d" % drawn
        history = _History.of(v.history_dir, chat_id, user)
        images = []
        for i, ref in enumerate(refs[:count]):
            images.append({"id": history.add(ref, "generated", entry.get("id"), prompt, size, _seed_at(seed, i)),
                           "seed": _seed_at(seed, i)})
        result = {
            "status": "ok", "model": entry.get("id"), "size": size, "images": images, "shown_to_user": True,
            "next": "The pictures are already shown: do NOT write links or markdown images. Say in one line what you "
            "drew (name the ids if several) and offer what can be done next: edit, another pose or angle, outfit, "
            "animate.",
        }
        _not_shown(result, await _show(v, refs[:count], request, user, metadata, emit))
        result["next"] = _next_for(result, result["next"])
        await emit.status(_L("Готово: ", "Done: ") + ", ".join(i["id"] for i in images) + _not_shown_text(result), True)
    except Exception as e:
        return await _failed(emit, e)
    if note:
        result["model_note"] = note
    return result
