# A built mesh delivered in the chat: prepared for print, stored as files of the answer, shown in the 3D
# viewer page, and summed up for the chat model.

FIGURE_12_MM = 152.0  # 1/12 scale: a person of about 180 cm
_MAX_HEIGHT_MM = _LARGEST_MM

_MESH_NOTE = (
    "A 3D preview and STL and GLB download buttons are already attached to the answer, plus the *_tts.obj file for "
    "Tabletop Simulator (Objects → Components → Custom → Model, Mesh = that file; already at the figure's size, "
    "1 unit = 1 inch). Do not write links or URLs; mention the Tabletop Simulator file only when the user plays on "
    "a virtual table or asks. "
    "Reply with the size in mm, then, from print_advice for the printer in 'printer': the nozzle (say to swap it "
    "when change_nozzle is true), the layer height, the material and the notes, in one or two short lines. "
    "Supports (print_advice.supports, worked out for this printer): whether they are needed, how many islands and "
    "where, and slicer_settings; offer split_model(mode=\"none\", supports=\"add\") to build them into the STL. "
    "When supports.near_bed is given, say in a line that those overhangs hang too low over the bed for any "
    "support and are left to the slicer (near_bed.note). "
    "When fits_printer is false, say so and offer resize_model with max_height_mm, or split_model, which cuts the "
    "model to fit this printer. "
    "The user can say «открой в слайсере» to get it opened (open_in_slicer). "
    "When 'repair' is given, say in one line what it dropped or left open (watertight false: the slicer must close "
    "it). "
    "'check' compares the model's silhouette with the picture it was built from: the match in %, rebuilt once "
    "automatically when low (check.rebuild: 'rebuilt', 'kept' when the first build stayed the better, 'failed' when "
    "the second build failed and the first is kept). check.views is the match with each side of a four-view build. "
    "check.built_from is "
    "'single picture' when the four-view model lost to one built from the picture alone. 'turnaround' says which "
    "sides were drawn and which were left out because they contradicted the others. "
    "Mention the match in a few words. When verdict is 'issues', say what is missing (check.missing) and offer "
    "fixes: quality='high' (when it was built at 'normal' or 'fast'), views='single' (when the drawn sides went "
    "wrong), or a clearer preview (the whole figure, no thin parts sticking out). "
    "The viewer has the buttons «Довольны результатом? Да / Нет»: wait for the user's answer and do not ask the "
    "same question in text."
)


def _print_height(height_mm):
    """The print height in mm: 0 (or nothing) is 1/12 scale; otherwise more than 0 and at most 2000 mm."""
    if height_mm is None or (isinstance(height_mm, str) and not height_mm.strip()):
        return FIGURE_12_MM
    try:
        h = float(height_mm)
    except (TypeError, ValueError):
        h = float("nan")
    if isinstance(height_mm, bool) or h != h or h in (float("inf"), float("-inf")):
        raise ValueError("height_mm must be a number of millimetres (0 means 1/12 scale, 152 mm).")
    if h == 0:
        return FIGURE_12_MM
    if h < 0 or h > _MAX_HEIGHT_MM:
        raise ValueError("height_mm must be above 0 and at most 2000 mm (0 means 1/12 scale, 152 mm); got %s."
                         % _num(h))
    return h


def _mesh_base(ref, height):
    """The delivered files' base name: the ComfyUI file's name and the height in whole millimetres."""
    stem = os.path.splitext(str(ref or "").rsplit("/", 1)[-1])[0]
    return "tavro_%s_%dmm" % (_file_key(stem, "mesh"), round(float(height)))


async def _show_image(v, png, request, user, metadata, emit):
    """Stores a picture as a file of the answer and queues it for the chat."""
    if request is None:
        return None
    entry = await _store_file(request, user, metadata, png, "tavro_%s.png" % uuid.uuid4().hex[:8], "image/png")
    await emit.files([{"type": "image", "url": entry["url"]}])
    return entry


async def _finish_mesh(tool, ref, height_mm, build, request, user, metadata, emit):
    """Delivers a built mesh: (viewer page, result)."""
    v = tool.valves
    height = _print_height(height_mm)
    _journal_row("3d", {"height_mm": round(height, 1)})
    await emit.status(_L("Готовлю к печати: чищу и закрываю сетку, масштабирую…",
                         "Preparing for print: cleaning and closing the mesh, scaling…"))
    glb = await _fetch_3d(v, ref)
    prep = await _worker(_prepared_figure, glb, height, int(_vget(v, "max_faces", 1000000)),
                         int(_vget(v, "preview_faces", 100000)), _printer(v))
    base = _mesh_base(ref, height)
    stored = []
    for key, ext, ctype in (("stl", ".stl", "model/stl"), ("glb", ".glb", "model/gltf-binary"),
                            ("tts_obj", "_tts.obj", "model/obj")):
        stored.append(await _store_file(request, user, metadata, prep[key], base + ext, ctype))
    await emit.files(stored)
    saved_to, unsaved = await asyncio.to_thread(_print_copy, v, prep["stl"], base + ".stl")
    _remember(metadata, "resize_model", {"status": "ok", "mesh_id": ref, "saved_to": saved_to})
    fit, advice, opened = await _printer_steps(v, prep, saved_to)
    done = _L("Модель готова", "Model ready")
    if opened:
        done += _L(", открыта в ", ", opened in ") + opened
    await emit.status(done + _unsaved_text(unsaved), True)
    result = {
        "status": "ok",
        "mesh_id": ref,
        "size_mm": prep["size_mm"],
        "triangles": prep["faces"],
        "watertight": prep["watertight"],
        "removed_fragments": prep["removed_parts"],
    }
    if prep.get("repair"):
        result["repair"] = prep["repair"]
    result.update({k: val for k, val in (build or {}).items() if not str(k).startswith("_")})
    result.update(fit)
    result.update({"print_advice": advice, "saved_to": saved_to, "opened_in_slicer": opened, "note": _MESH_NOTE})
    _unsaved(result, unsaved)
    figures = {k: prep.get(k) for k in ("size_mm", "faces", "watertight", "volume_ml")}
    page = _viewer_html(prep["preview_glb"], figures, (build or {}).get("check"), tts=True)
    return _html_response(page), result


# -- the tool function resize_model --


def _height_in_name(height):
    return "%dmm" % round(float(height))


async def _road_resize(c, height_mm, mesh_id):
    height = _print_height(height_mm)
    named = str(mesh_id or "").strip()
    ref = named or str(c.state.get("mesh") or "")
    if not ref:
        raise ValueError("No model in this chat yet.")
    if named and not _is_admin(c.user):
        # as for pictures: a named model counts only when it is this chat's own (any of its meshes, STL copies or
        # scans, the earlier ones too)
        own = _listed_refs(c.v, c.chat_id, c.state)
        own.update(c.state.get("models") or [])
        if ref not in own:
            raise PermissionError("%s is not a model of this chat; leave mesh_id empty for the chat's latest model."
                                  % ref)
    if ref.startswith("stl:"):
        path = _print_file(c.v, ref[4:])
        if path is None:
            raise ValueError("The model file is gone; make it again.")
        await c.emit.status(_L("Меняю размер модели…", "Resizing the model…"))
        data = await asyncio.to_thread(lambda: open(path, "rb").read())
        out = await _worker(_rescale_stl, data, height, int(_vget(c.v, "preview_faces", 100000)))
        stem = _DIGEST_TAIL.sub("", os.path.splitext(os.path.basename(path))[0])
        # the height and the digest after it are never cut off a long name
        base = _print_stem(stem, "_" + _height_in_name(height), reserve=len("_123456"))
        page, result = await _deliver_exact(c.tool, out, base,
                                            _L("новый размер", "rescaled"), c.request, c.user, c.metadata, c.emit)
        _remember(c.metadata, "resize_model", result)
        return page, result
    return await _finish_mesh(c.tool, ref, height, {}, c.request, c.user, c.metadata, c.emit)
