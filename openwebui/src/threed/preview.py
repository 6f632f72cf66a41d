# Preview pictures of a figure: from text, from references, posed; copies of a reference found out.

QWEN21_FILE = "qwen_image_2.1_int8_convrot.safetensors"
_REF_LIMITS = {"qwen21": 6, "flux2klein": 4}
PROPORTIONS_NOTE = (
    "Realistic adult proportions unless the description below asks for others: a small head, about 1/8 of the "
    "standing height, long legs; reference pictures show the face and outfit only, not the head size. "
)
_KEEP_ALL = (
    "Everything described above stays exactly as described: every figure, creature, wing, weapon, prop, pose and "
    "part of the base. Shown as a tabletop miniature for 3D printing: the whole piece in the frame, centered, "
    "nothing cut off, feet and base visible, all of it standing on one shared base; "
)
GREY_SUFFIX = _KEEP_ALL + (
    "three-quarter front view, unpainted grey plastic, sharp sculpted details, soft studio lighting, plain white "
    "background, no text, no frame"
)
PAINTED_SUFFIX = _KEEP_ALL + (
    "three-quarter front view, professionally painted in the colours described or shown in the references, crisp "
    "sculpted details, soft studio lighting, plain white background, no text, no frame"
)
FRAME_PROMPT = (
    "The figure from image 1 as a collectible figurine: exactly the same character, armour, helmet, weapons, "
    "insignia, proportions and pose; the whole figure from head to feet, facing the viewer; no smoke, no set, no "
    "dramatic light"
)
_NO_PAINT = re.compile(
    r"без покрас|без цвет|неокраш|не крас|unpainted|no paint|\b(?:серая|серый|серой|серую|серые|серых|grey|gray)\b",
    re.IGNORECASE,
)
_PAINT = re.compile(r"покрас|раскрас|в цвет|цветн|красками|расписан|paint|color|colour", re.IGNORECASE)
_IMAGE_NAME = re.compile(r"<image\s*\d+>|\bimage\s*(\d+)\b", re.IGNORECASE)
_NOUN = r"(?:face|look|armou?r|outfit|clothes|style)"
# Blanks are taken whole (possessive) and only from the start of their run: with plain \s* the pattern
# would be tried from every blank of a long run, each splitting it every way
_MENTION = re.compile(
    r"(?:(?<!\s)\s++)?(?:\b(?:with|from|of|like|as\s++in|based\s++on)\s++)?(?:\bthe\s++)?"
    r"(?:\b" + _NOUN + r"(?:\s*+(?:,|\band\b)\s*+" + _NOUN + r")*\s++(?:of|from|in)\s++)?"
    r"(?:<\s*+)?\bimage\s*+\d+(?:\s*+>)?",  # blanks after it only inside its brackets: they keep its neighbours apart
    re.IGNORECASE,
)
_LEADING_NOTE = re.compile(r"^\s*realistic adult proportions.*?not the head size\.\s*", re.IGNORECASE | re.DOTALL)


def _snap(value):
    """A size rounded down to a multiple of 64, within 512 to 1536."""
    try:
        n = _said_int(value, 1024, "size")
    except ValueError:
        n = 1024
    return min(1536, max(512, n // 64 * 64))


def _entry_list(text, many):
    try:
        data = json.loads(text) if isinstance(text, str) else text
    except ValueError:
        return []
    if many:
        return [e for e in data if isinstance(e, dict)] if isinstance(data, list) else []
    return [data] if isinstance(data, dict) else []


def _generator(v, gen_id=None):
    """The picture generator named by an id (equal, then contained, ignoring case), else the default."""
    want = str(gen_id or "").strip().lower()
    if want:
        entries = _entry_list(_vget(v, "image_models_json", "[]"), True)
        for test in (lambda s: s == want, lambda s: want in s):
            hit = next((e for e in entries if any(test(str(e.get(k) or "").lower()) for k in ("id", "name"))), None)
            if hit is not None:
                return hit
    default = _entry_list(_vget(v, "image_model_json", "{}"), False)
    named = want and not any(want in (str(e.get("id") or "").lower(), str(e.get("name") or "").lower())
                             for e in default)
    known = [str(e.get("id") or e.get("name")) for e in default + entries if e.get("id") or e.get("name")] \
        if named else []
    if known:  # a generator the model named is that one or an error naming what there is
        raise LookupError("There is no picture generator '%s'. There are: %s." % (
            _short(str(gen_id).strip(), 40), ", ".join(dict.fromkeys(known))))
    return default[0] if default else {}


async def _edit_backend(v):
    """The reference generator: the valve when it names one, else Qwen-Image 2.1 when its file is in ComfyUI."""
    choice = str(_vget(v, "edit_model", "auto") or "auto").strip().lower()
    if choice in _REF_LIMITS:
        return choice
    listed = await _model_list(v, "diffusion_models")
    return "qwen21" if listed and QWEN21_FILE in listed else "flux2klein"


def _max_refs(backend):
    return _REF_LIMITS.get(backend, 4)


async def _picture_of(v, ref):
    """(reference, PNG) of a drawing ComfyUI made, decoded by the bounded door before anything shows or lists it."""
    data = await _fetch_3d(v, ref)
    try:
        return ref, await _png_async(data)
    except Exception as e:  # noqa: BLE001 - the door's reason goes to the model
        raise RuntimeError("ComfyUI's drawing %s is no picture (%s): nothing was shown" % (ref, e)) from None


async def _text_to_image(v, emit, prompt, width, height, gen_id=None):
    """A picture from text with the chosen generator: (reference, PNG)."""
    entry = _generator(v, gen_id)
    family = str(entry.get("family") or "zimage").lower()
    if family == "flux2klein":
        return await _reference_image(v, emit, prompt, width, height, [])
    w, h, seed = _snap(width), _snap(height), _seed()
    if family == "sdxl":
        graph, node = _fill_sdxl(_load_graph(v, "sdxl.json"), entry, prompt, w, h, seed), "7"
    else:
        graph, node = _fill_text_to_image(_load_graph(v, "text_to_image.json"), v, prompt, w, h, seed), "10"
    name = str(entry.get("name") or "Z-Image Turbo")
    await emit.status(_L("Рисую картинку (%s)…", "Drawing the image (%s)…") % name)
    ref, png = await _picture_of(v, await _run_output(v, graph, emit, "image", node))
    cell = entry.get("pixelate")
    if isinstance(cell, (int, float)) and not isinstance(cell, bool) and cell >= 1:
        png = await asyncio.to_thread(_pixelated, png, int(cell))
        ref = await _upload_3d(v, png, "img", "output")
    return ref, png


async def _upload_refs(v, references):
    out = []
    for data in references:
        out.append(await _upload_3d(v, await _flat_async(data)))
    return out


async def _reference_image(v, emit, prompt, width, height, references):
    """FLUX.2 klein from references (or from text alone): (reference, PNG)."""
    uploaded = await _upload_refs(v, references)
    graph = _fill_reference_image(
        _load_graph(v, "reference_image.json"), v, prompt, _snap(width), _snap(height), _seed(), uploaded
    )
    await emit.status(_L("Рисую по референсам: %d (FLUX.2 klein)…", "Drawing from %d references (FLUX.2 klein)…")
                      % len(uploaded))
    return await _picture_of(v, await _run_output(v, graph, emit, "image from references", "13"))


def _qwen_prompt(prompt, count):
    """With several references, "image 2" and the like become Qwen-Image 2.1's tokens "<image2>"."""
    if count <= 1:
        return prompt
    return _IMAGE_NAME.sub(lambda m: m.group(0) if m.group(0).startswith("<") else "<image%s>" % m.group(1), prompt)


async def _qwen_edit(v, emit, prompt, references):
    """Qwen-Image 2.1 from references; the result takes the first reference's size: (reference, PNG)."""
    prompt = _qwen_prompt(prompt, len(references))
    seed = _seed()
    await emit.status(_L("Рисую по референсам: %d (Qwen-Image 2.1)…", "Drawing from %d references (Qwen-Image 2.1)…")
                      % len(references))
    uploaded = await _upload_refs(v, references)
    graph = _fill_qwen(_load_graph(v, "edit_qwen21.json"), prompt, seed, uploaded)
    return await _picture_of(v, await _run_output(v, graph, emit, "image from references", "9"))


async def _pose_control(v, emit, pose_png, prompt):
    """A new figure in the pose of a picture: SDPose skeleton, then Z-Image Turbo with the Fun ControlNet."""
    if not (await _has_model(v, "checkpoints", "sdpose_wholebody_fp16.safetensors")
            and await _has_model(v, "model_patches", "Z-Image-Turbo-Fun-Controlnet-Union.safetensors")):
        raise RuntimeError(_L(
            "модели позы ещё не скачаны: нажмите «Проверить установку» в Tavro Studio",
            "the pose models are not downloaded yet: press “Check installation” in Tavro Studio",
        ))
    ref = await _upload_3d(v, await _flat_async(pose_png))
    graph = _fill_pose(_load_graph(v, "pose_control.json"), v, ref, prompt, _seed())
    return await _picture_of(v, await _run_output(v, graph, emit, "pose", "22"))


def _pose_first_text(prompt, changes, pose):
    """The prompt without its mentions of pictures, with the changes before it and the pose after it."""
    text = " ".join(_MENTION.sub("", str(prompt or "")).split())
    if changes:
        text = changes + ". " + text
    if pose:
        text += " Pose: " + pose + "."
    return text


def _subject(text):
    words = re.split(r"[:.;(]", _LEADING_NOTE.sub("", text), maxsplit=1)[0].split()
    return " ".join(words[:10])


async def _pose_first(v, emit, prompt, width, height, changes, pose_from, pose, resolve=None):
    """A plain figure posed first, then repainted from the description in an edit that keeps the pose:
    with a character picture among the references Qwen-Image 2.1 would copy that picture's pose."""
    text = _pose_first_text(prompt, changes, pose)
    if pose_from.lower() == "text":
        await emit.status(_L("Ставлю позу фигуры по описанию…", "Posing the figure from the description…"))
        canvas_prompt = text
        if pose:
            canvas_prompt = "Full body %s. Pose: %s. %s" % (_subject(text), _strip_end(pose), GREY_SUFFIX)
        _, canvas = await _text_to_image(v, emit, canvas_prompt, width, height, None)
    else:
        pictures = await resolve(pose_from) if resolve is not None else []
        if not pictures:
            raise RuntimeError("no image for the pose (%s): check the number" % pose_from)
        await emit.status(_L("Снимаю позу с картинки (SDPose) и ставлю фигуру…",
                             "Taking the pose from the image (SDPose) and posing the figure…"))
        _, canvas = await _pose_control(v, emit, pictures[0], text)
    await emit.status(_L("Одеваю фигуру по описанию…", "Dressing the figure from the description…"))
    ref, png = await _qwen_edit(
        v, emit,
        "Repaint the figure in this image as described: " + text
        + " Keep the exact pose, body position, limb placement, camera angle, base and framing.",
        [canvas],
    )
    return ref, png, None


def _edit_instruction(prompt, changes, change_pose):
    keep = "camera angle" if change_pose else "pose, body position, camera angle"
    return (
        "Edit image 1: " + changes + ". Keep the figure's size and position in the frame, the " + keep
        + " and everything else of image 1 as it is: the head exactly as in image 1 (a helmet stays on and closed, "
        "a face stays the same face), hair, outfit, armour, colours, base, lighting and style; the figure keeps "
        "facing the viewer. Result: " + prompt
    )


def _asked_aspect(width, height):
    """The aspect of the size asked for; the snapped size's when the asked one is no pair of positive numbers."""
    import math

    try:
        w, h = float(width), float(height)
    except (TypeError, ValueError):
        w = h = 0.0
    if not (w > 0 and h > 0 and math.isfinite(w / h)):
        return _snap(width) / _snap(height)
    return min(_ASPECT_MAX, max(_ASPECT_MIN, w / h))


async def _make_image(v, emit, prompt, width, height, references=(), change_pose=False, changes="", pose_from="",
                      pose="", model=None, resolve=None):
    """A preview picture: (reference, PNG, number of the reference it merely repeats or None).
    `resolve(token)` gives the pictures of a pose token."""
    references = list(references or [])
    if not references:
        ref, png = await _text_to_image(v, emit, prompt, width, height, model)
        return ref, png, None
    changes = re.sub(r"\.$", "", str(changes or "").strip())
    pose_from = str(pose_from or "").strip()
    pose = re.sub(r"\.$", "", str(pose or "").strip())
    backend = await _edit_backend(v)
    if backend != "qwen21":
        pose_from = ""  # FLUX.2 klein follows the instruction, it needs no posed canvas
    if pose and not pose_from:
        changes = (changes + "; " if changes else "") + "put the figure in this pose: " + pose
        change_pose = True
    if backend == "qwen21" and pose_from:
        return await _pose_first(v, emit, prompt, width, height, changes, pose_from, pose, resolve)
    if changes:
        prompt = _edit_instruction(prompt, changes, change_pose)
    drawn = list(references)
    if backend == "qwen21":
        drawn[0] = await _worker(_fit_aspect, drawn[0], _asked_aspect(width, height))
        compare = drawn
    else:
        if change_pose:
            drawn = [await asyncio.to_thread(_identity_crop, r) for r in drawn]
        compare = references
    result = None
    for _ in range(2 if change_pose else 1):
        if backend == "qwen21":
            ref, png = await _qwen_edit(v, emit, prompt, drawn)
        else:
            ref, png = await _reference_image(v, emit, prompt, width, height, drawn)
        copied = await asyncio.to_thread(_copied, png, compare, backend)
        result = (ref, png, copied)
        if copied is None:
            break
    return result


def _wants_paint(user_text, painted, first_reference=None):
    """Grey when the user says so; painted when asked, named, or when the first reference is colourful."""
    text = str(user_text or "")
    if _NO_PAINT.search(text):
        return False
    if painted or _PAINT.search(text):
        return True
    if first_reference is not None:
        try:
            return _colourful(first_reference)
        except Exception:
            return False
    return False


def _print_prompt(prompt, painted):
    return PROPORTIONS_NOTE + _strip_end(str(prompt or "").strip()) + ". " + (PAINTED_SUFFIX if painted else GREY_SUFFIX)


def _unchanged(number, change_pose):
    hint = (
        "Even with change_pose the model kept the reference. Tell the user honestly that this change did not work, "
        "and offer another wording or dropping that reference."
        if change_pose else
        "Call figure_preview again right away with the same references and a concrete `changes` instruction (which "
        "body part moves where, what gets bigger or smaller); for pose, position or angle also change_pose=true."
    )
    return {
        "status": "unchanged",
        "error": "The result was almost identical to reference image %d: the requested change was NOT applied and "
                 "nothing was shown to the user. Do not claim that the picture changed. %s" % (number, hint),
    }


def _too_many_refs(count, limit, labels):
    return {
        "status": "error",
        "error": "%d reference images, the generator takes at most %d. Nothing was generated. Pick the ones that "
                 "matter (the picture the user chose, the attachment, the current preview) and pass their image_ids "
                 "or found:N instead of the whole \"found\" set." % (count, limit),
        "references": list(labels),
    }
