# The roads of the four generation functions: which pictures they start from, which queue slot they take,
# what they make on the card, and what they record, show and return.

_GATE_WORDS = ("3d", "3д", "stl", "obj", "glb", "модел", "печат", "фигурк", "миниатюр", "слеп", "замодел", "отлей",
               "скульпт", "model", "print", "figur", "miniature", "sculpt")
_GATE_YES = re.compile(
    r"^\s*(?:да|ага|угу|давай|делай|сделай|го|гоу|погнали|ок|окей|ok|okay|yes|yeah|yep|sure|go|do\s+it|go\s+ahead|"
    r"sounds\s+good|great|perfect|fine|норм|подходит|сойдёт|сойдет|отлично|супер|класс|можно|конечно|запускай|"
    r"вперёд|вперед)(?!\w)", re.IGNORECASE)
_GATE_SHORT = 60
_QUALITY_WORDS = ("fast", "normal", "high")


class _Call3D:
    """What one generation call knows: the tool's valves, the chat, the user and its status line."""

    def __init__(self, tool, chat_id, messages, files, request, user, metadata, emit):
        self.tool, self.v = tool, tool.valves
        self.chat_id, self.messages, self.files = chat_id, messages or [], files or []
        self.request, self.user, self.metadata, self.emit = request, user, metadata or {}, emit
        self.state = {}

    def slot(self, what, kind):
        return _QUEUE.slot(_who(self.user), what, self.emit, kind, 1, _comfy_url(self.v),
                           uid=(self.user or {}).get("id"))

    async def show(self, png):
        return await _show_image(self.v, png, self.request, self.user, self.metadata, self.emit)


def _gate(messages):
    """None when the latest user message asks for 3D or approves a preview, else the refusal."""
    text = _last_user_text(messages).strip()
    low = text.lower()
    if not text or any(w in low for w in _GATE_WORDS):
        return None
    if len(text) <= _GATE_SHORT and _GATE_YES.match(text):
        return None
    return {
        "status": "not_started",
        "reason": "The latest user message is a correction or a question, not a request for the 3D model.",
        "next": "Apply the correction with figure_preview (references \"attached\", \"found\" or \"preview\" when the "
                "user means screenshots, photos or the current picture; painted=true when colours are asked for), "
                "show the new preview and ask. Call image_to_3d only after the user agrees.",
    }


def _quality(word):
    # An unknown word builds with high's parameters but stays as asked: only the exact "high" repeats builds.
    q = str(word or "").strip() or "high"
    return q.lower() if q.lower() in _QUALITY_WORDS else q


def _face_number(value):
    """The reference whose face is matched ("2", "2.0", "two"); anything else is off."""
    try:
        return _said_int(value, 0, "match_face")
    except ValueError:
        return 0


async def _release(v, loaded):
    """After the GPU work: give ComfyUI's memory back when a language model had to leave for it."""
    await _after(v, bool(loaded) and bool(_vget(v, "release_vram_for_llm", True)))


def _journal_image(v, model, prompt, size, painted, for_print, refs):
    gen = "refs" if refs else str(_generator(v, model).get("id") or model or "")
    _journal_row("image", {"model": gen, "prompt": str(prompt or "")[:600], "size": size, "painted": bool(painted),
                           "for_print": bool(for_print)})


async def _references_for(c, references, limit):
    spec = _fill_references(references, c.messages, c.state, limit)
    if not spec:
        return spec, [], []
    why = {}
    pics, labels, missing = await _collect_refs(c.v, spec, c.messages, c.files, c.state, c.user, why)
    if not pics:
        raise RuntimeError(
            "No images found for references='%s'. Ask the user to attach them or call find_figure_references "
            "first. Do not drop the references silently." % spec)
    if missing:
        # the prompt numbers the pictures as named: a gap would move every later one into another's place
        raise _names_nothing(missing[0], why)
    return spec, pics, labels


def _names_nothing(token, why):
    return LookupError('"%s" names no picture%s. Name pictures from my_pictures_menu (img1, found:2, '
                       'attached:1, ...), or ask the user to attach them; never draw without it.'
                       % (_short(token, 60), ": " + why[token] if why.get(token) else ""))


async def _drawing_refs(c, references, painted):
    """The references of a drawing and whether it is painted: (backend, pictures, labels, paint), or
    (None, the too-many result, ...) when the generator takes fewer pictures."""
    backend = await _edit_backend(c.v)
    limit = _max_refs(backend)
    _, pics, labels = await _references_for(c, references, limit)
    if len(pics) > limit:
        return None, _too_many_refs(len(pics), limit, labels), labels, False
    # the user's photos and pasted links, converted through the bounded door (in the worker when large) before
    # anything here decodes them: the colour check, the identity crop and the copy check see these alone
    pics = [await _png_async(p) for p in pics]
    paint = await asyncio.to_thread(_wants_paint, _last_user_text(c.messages), painted, pics[0] if pics else None)
    return backend, pics, labels, paint


async def _pose_resolver(c, pose_from, pics, backend):
    """What gives the pictures of the pose token, found before the queue: only Qwen-Image 2.1 drawing from
    references copies a picture's pose, and a token there that names nothing fails the call naming it."""
    token = str(pose_from or "").strip()
    if not (pics and backend == "qwen21" and token and token.lower() != "text"):
        return None
    why = {}
    found, _, missing = await _collect_refs(c.v, token, c.messages, c.files, c.state, c.user, why)
    if missing:
        raise _names_nothing(missing[0], why)

    async def resolve(_token):
        return found

    return resolve


async def _road_preview(c, prompt, width, height, for_3d_print, painted, references, change_pose, changes, pose_from,
                        pose, match_face, model):
    v = c.v
    backend, pics, labels, paint = await _drawing_refs(c, references, painted)
    if backend is None:
        return pics
    text = _print_prompt(prompt, paint) if for_3d_print else str(prompt or "").strip()
    what = (_L("Превью по референсам: ", "Preview from references: ") if pics else _L("Превью: ", "Preview: "))
    resolve = await _pose_resolver(c, pose_from, pics, backend)
    async with c.slot(what + _said(c.messages, prompt), "3d-preview"):
        loaded = await _free_for(v, bool(pics) and backend == "qwen21", c.emit)
        ref, png, copied = await _make_image(v, c.emit, text, width, height, pics, change_pose, changes, pose_from,
                                             pose, None if pics else model, resolve)
        if copied is None and for_3d_print:
            framed = await _worker(_reframe, png, _snap(width), _snap(height))
            if framed is not None:
                png, ref = framed, await _upload_3d(v, framed, "img", "output")
        face_n = _face_number(match_face)
        if copied is None and 1 <= face_n <= len(pics) and backend == "qwen21":
            redone = await _face_pass(v, c.emit, png, pics[face_n - 1])
            if redone is not None:
                png, ref = redone, await _upload_3d(v, redone, "img", "output")
        await _release(v, loaded)
    if copied is not None:
        return _unchanged(copied, change_pose)
    # shown first: a picture the chat server refused is no preview the user saw, so neither listed nor current
    shown = await c.show(png) is not None  # without a request nothing reaches the chat
    _remember(c.metadata, "figure_preview", {"status": "ok", "image_id": ref})
    size = "%sx%s" % (width, height)  # as asked; the drawing itself is snapped
    pid = _history_add(v, c.chat_id, ref, "generated", prompt=prompt, size=size, sha=_sha(png))
    _journal_image(v, model, text, size, paint, for_3d_print, bool(pics))
    await c.emit.status(_L("Картинка готова", "Image ready"), True)
    result = {"status": "ok", "image_id": ref, "picture_id": pid, "used_references": len(pics), "references": labels,
              "shown_to_user": shown,
              "next": "Show it and ask whether to build the 3D model or what to change. Build 3D only after the user "
                      "agrees."}
    return result


async def _frame_drawing(c, frame_png):
    """A video frame redrawn as a clean grey figure on white: (reference, PNG, copied)."""
    ref, png, copied = await _make_image(c.v, c.emit, _print_prompt(FRAME_PROMPT, False), 1024, 1024, [frame_png])
    if copied is None:
        framed = await _worker(_reframe, png, 1024, 1024)
        if framed is not None:
            png, ref = framed, await _upload_3d(c.v, framed, "img", "output")
    return ref, png, copied


def _frame_unchanged(frame):
    return {
        "status": "unchanged",
        "error": "The drawing came out almost identical to the video frame: it was NOT redrawn as a clean figure and "
                 "nothing was shown to the user. Do not claim that the frame was cleaned up. Tell the user honestly "
                 "and ask: try the clean drawing again (figure_preview with references=\"%s\" and a concrete "
                 "`changes` instruction), or build the 3D from the frame as it is (image_to_3d with "
                 "image_id=\"%s\" and preview_first=false)." % (frame, frame),
    }


async def _road_frame_preview(c, frame_png, frame):
    v = c.v
    backend = await _edit_backend(v)
    async with c.slot(_L("Превью по кадру видео", "Preview from a video frame"), "3d-preview"):
        loaded = await _free_for(v, backend == "qwen21", c.emit)
        await c.emit.status(_L("Кадр видео: рисую чистое превью фигурки, серый пластик на белом…",
                               "A video frame: drawing a clean preview of the figure, grey plastic on white…"))
        ref, png, copied = await _frame_drawing(c, frame_png)
        await _release(v, loaded)
    if copied is not None:
        # a repeat of the frame is no clean preview: agreeing to it would build from the frame uncleaned
        return _frame_unchanged(frame)
    shown = await c.show(png) is not None
    _remember(c.metadata, "figure_preview", {"status": "ok", "image_id": ref})
    pid = _history_add(v, c.chat_id, ref, "generated", prompt=FRAME_PROMPT, size="1024x1024", sha=_sha(png))
    await c.emit.status(_L("Превью готово: 3D — после вашего согласия", "Preview ready: the 3D after you agree"), True)
    target = pid or ref
    return {
        "status": "preview", "image_id": ref, "picture_id": pid, "shown_to_user": shown,
        "next": "No 3D model exists yet. Say in one or two lines that the frame was redrawn as a clean figure, and ask "
                "whether to build the 3D from it or what to change (pose, gear, proportions). A change is "
                "figure_preview with references=\"%s\" and changes (change_pose=true for the pose); agreement is "
                "image_to_3d with image_id=\"%s\"." % (pid or "preview", target),
    }


async def _road_image(c, image_id, height_mm, quality, views, preview_first):
    v = c.v
    height = _print_height(height_mm)
    quality = _quality(quality)
    got = await _resolve_image(v, image_id, c.files, c.messages, c.state, c.user)
    if got is None:
        raise RuntimeError("No image found. Ask the user to attach the photo again. Do NOT replace the user's photo "
                           "with a generated image.")
    source, label = got
    source = await _png_async(source)  # bounded before the frame, copy and view checks decode it
    four = await _use_turnaround(v, views, quality)
    frame = _is_video_frame(v, c.chat_id, label)  # the picture found, also when image_id was left empty
    if frame and preview_first:
        return await _road_frame_preview(c, source, label)
    kind = ("3d-mv:" if four else "3d:") + quality
    what = _L("3D по картинке", "3D from image") + (_L(" (4 вида)", " (4 views)") if four else "")
    async with c.slot(what, kind):
        loaded = await _free_for(v, four or frame, c.emit)
        if frame:
            await c.emit.status(_L("Кадр видео: перерисовываю фигурку начисто, серый пластик на белом…",
                                   "A video frame: redrawing the figure clean, grey plastic on white…"))
            _, drawn, copied = await _frame_drawing(c, source)
            if copied is None:
                source = drawn
                await c.show(drawn)
                await _free_comfy(v)
        ref, record = await _figure_mesh(v, c.emit, source, quality, views, show=c.show)
        await _release(v, loaded)
    _remember(c.metadata, "image_to_3d", {"status": "ok", "mesh_id": ref})
    page, result = await _finish_mesh(c.tool, ref, height, record, c.request, c.user, c.metadata, c.emit)
    result["built_from"] = label
    return page, result


async def _road_views(c, sides, height_mm, quality):
    v = c.v
    height = _print_height(height_mm)
    quality = _quality(quality)
    views, labels, marked = {}, [], []
    for side in SIDES:
        token = str(sides.get(side) or "").strip()
        if not token:
            continue
        if token.lower() == "auto" and side != "front":
            marked.append(side)
            continue
        pics, got_labels, missing = await _collect_refs(v, token, c.messages, c.files, c.state, c.user)
        if not pics or missing:
            raise RuntimeError("No picture for the %s view ('%s'). Check the photo numbers (attached:1, attached:2, "
                               "... in attach order) or ask the user to attach it again." % (side, token))
        views[side] = await _png_async(pics[0])  # the turnaround's view checks decode these
        labels.append(side + ": " + re.sub(r"^image \d+: ", "", got_labels[0]))
    if "front" not in views:
        raise RuntimeError("The front view is required.")
    n = len(views) + len(marked)
    async with c.slot(_L("3D по %d видам", "3D from %d views") % n, "3d-mv:" + quality):
        loaded = await _free_for(v, True, c.emit)
        if marked and await _edit_backend(v) == "qwen21":
            # The front goes in too, so drawn sides are checked against it; it is the source, never an extra reference.
            drawn, notes = await _turnaround(v, c.emit, views["front"], marked, dict(views))
            views = drawn
            labels.extend(notes)
            await _free_comfy(v)
        ref, record = await _checked_mesh(v, c.emit, lambda q: _multiview_to_mesh(v, c.emit, views, q), quality)
        await _release(v, loaded)
    _remember(c.metadata, "image_to_3d", {"status": "ok", "mesh_id": ref})
    page, result = await _finish_mesh(c.tool, ref, height, record, c.request, c.user, c.metadata, c.emit)
    result["built_from"] = "multi-view"
    result["views"] = labels
    return page, result


async def _road_text(c, prompt, height_mm, quality, painted, references, change_pose, changes, pose_from, pose,
                     views):
    v = c.v
    height = _print_height(height_mm)
    quality = _quality(quality)
    backend, pics, labels, paint = await _drawing_refs(c, references, painted)
    if backend is None:
        return pics
    four = await _use_turnaround(v, views, quality)
    kind = ("3d-mv:" if four else "3d:") + quality
    resolve = await _pose_resolver(c, pose_from, pics, backend)
    async with c.slot("3D: " + _said(c.messages, prompt), kind):
        loaded = await _free_for(v, four or (bool(pics) and backend == "qwen21"), c.emit)
        image_ref, png, copied = await _make_image(v, c.emit, _print_prompt(prompt, paint), 1024, 1024, pics,
                                                   change_pose, changes, pose_from, pose, None, resolve)
        if copied is not None:
            await _release(v, loaded)
            return _unchanged(copied, change_pose)
        await c.show(png)
        ref, record = await _figure_mesh(v, c.emit, png, quality, views, show=c.show)
        await _release(v, loaded)
    _remember(c.metadata, "text_to_3d", {"status": "ok", "image_id": image_ref, "mesh_id": ref})
    page, result = await _finish_mesh(c.tool, ref, height, record, c.request, c.user, c.metadata, c.emit)
    result["built_from"] = image_ref
    result["image_id"] = image_ref
    return page, result


async def _generation(tool, name, gated, road, user, messages, files, request, metadata, chat_id, event_emitter):
    """The frame of every generation call: context, gate, the user's record and chat state, the road, and one
    error result for any failure."""
    metadata = metadata or {}
    chat_id = _enter_call(chat_id or metadata.get("chat_id"), user, tool.valves)
    _enter_turn(messages, metadata)  # which message asks, and where the pictures this call adds sit
    _HISTORY_ANSWER.set(str(metadata.get("message_id") or ""))
    _learn_ctx(tool.valves, user, messages)
    _work_limits(_vget(tool.valves, "work_memory_mb", 0), _vget(tool.valves, "work_seconds", 0))
    emit = _Emitter(event_emitter)
    _work_status(emit, user)
    _QUEUE.point(tool.valves.queue_file)
    if gated:
        refused = _gate(messages)
        if refused is not None:
            return refused
    c = _Call3D(tool, chat_id, messages, files, request, user, metadata, emit)
    try:
        w = _webui()
        c.account = await w.user(user.get("id")) if (w is not None and user and user.get("id")) else None
        c.state = await _chat_state(metadata)
        return await road(c)
    except Exception as e:
        text = str(e).strip() or type(e).__name__
        await emit.status(_L("Ошибка: ", "Error: ") + text, True)
        return {"status": "error", "error": text}
