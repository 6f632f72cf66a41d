# Mesh building on ComfyUI: Pixal3D, its multi-view form, Hunyuan3D 2.1 and Hunyuan3D-2mv, every result
# checked against its pictures by silhouette and built once more when it disagrees.

QUALITIES = {
    "fast": {"steps": 20, "octree": 256, "tokens": 4096, "tokens_mv": 3072, "grid": 1024, "remesh": 768, "faces": 600000},
    "normal": {"steps": 40, "octree": 384, "tokens": 4096, "tokens_mv": 3072, "grid": 1024, "remesh": 1024, "faces": 1000000},
    "high": {"steps": 50, "octree": 512, "tokens": 8192, "tokens_mv": 3072, "grid": 1536, "remesh": 1024, "faces": 1000000},
}
_QUALITY_UP = {"fast": "normal", "normal": "high"}
PIXAL_FILES = (
    ("diffusion_models", "pixal3d_int8_convrot.safetensors"),
    ("vae", "trellis_2_shape_vae_bf16.safetensors"),
    ("clip_vision", "dino_v3_L_naf_fp32.safetensors"),
    ("geometry_estimation", "moge_2_vitl_normal_fp16.safetensors"),
)
PIXAL_MV_FILE = ("diffusion_models", "pixal3d_multiview_int8_convrot.safetensors")
HUNYUAN_MV_FILE = ("checkpoints", "hunyuan3d-dit-v2-mv_fp16.safetensors")
# Pixal3D multi-view names its slots the other way round from the drawn sides.
_PIXAL_SLOT_OF = {"left": "right", "back": "back", "right": "left"}


def _quality_params(v, quality):
    """The build parameters of a quality word, adjusted to the card; an unknown word builds as "high"."""
    p = dict(QUALITIES.get(quality, QUALITIES["high"]))
    if quality == "normal":
        p["octree"] = int(_vget(v, "octree_normal", 384))
    max_octree = int(_vget(v, "max_octree", 512))
    p["octree"] = min(p["octree"], max_octree)
    if max_octree < 512:  # a small card
        p["tokens"] = QUALITIES["normal"]["tokens"]
        p["grid"] = 1024
    p["faces"] = min(p["faces"], int(_vget(v, "max_faces", 1000000)))
    p["chunks"] = int(_vget(v, "mesh_num_chunks", 32000))
    return p


async def _all_present(v, files):
    for folder, name in files:
        if not await _has_model(v, folder, name):
            return False
    return True


async def _pixal_present(v):
    return await _all_present(v, PIXAL_FILES)


async def _pixal_mv_present(v):
    return await _all_present(v, PIXAL_FILES + (PIXAL_MV_FILE,))


async def _use_turnaround(v, views_word, quality):
    """Whether a picture's sides are drawn for a four-view build."""
    if str(views_word or "").strip().lower() == "single" or quality == "fast":
        return False
    if await _edit_backend(v) != "qwen21":
        return False
    return await _has_model(v, *HUNYUAN_MV_FILE) or await _pixal_mv_present(v)


async def _prepare_picture(v, emit, png, status):
    """The object cut out on white, as a mesh model wants it: (prepared PNG, its ComfyUI reference)."""
    png = await _flat_async(png)
    await emit.status(status)
    source = await _upload_3d(v, png)
    graph = _load_graph(v, "remove_background.json")
    _inputs(graph, "1")["image"] = source
    mask = await _fetch_3d(v, await _run_output(v, graph, emit, "mask", "5"))
    prepared = await asyncio.to_thread(_on_white, png, mask)
    return prepared, await _upload_3d(v, prepared)


async def _prepare_views(v, emit, views):
    out = {}
    n = len(views)
    for i, (side, png) in enumerate(views.items()):
        status = _L("Убираю фон: %s (%d/%d)…", "Removing the background: %s (%d/%d)…") % (
            _L(_SIDES_RU.get(side, side), side), i + 1, n)
        out[side] = await _prepare_picture(v, emit, png, status)
    return out


def _grid_status(label, quality, grid, k, n, best):
    text = _L("Строю 3D-модель (%s, %s, сетка %d³", "Building the 3D model (%s, %s, %d³ grid") % (label, quality, grid)
    if n > 1:
        text += _L(", сборка %d из %d", ", build %d of %d") % (k, n)
    text += ")"
    if best is not None:
        text += _L(" (лучшее совпадение пока %d%%)", " (best match so far %d%%)") % best
    return text + "…"


async def _pixal_build(v, emit, label, quality, fill, front, views, started, shown_label=None):
    """Pixal3D at the quality's grid (then 1024 when that one fails), with several scored tries at "high";
    `fill(graph, grid, remesh, faces, seed)` puts the pictures in. `label` goes into the record and the log,
    `shown_label` (default `label`) into the status line."""
    p = _quality_params(v, quality)
    tries = max(1, int(_vget(v, "pixal_tries", 3))) if quality == "high" else 1
    grids = [p["grid"]] + ([1024] if p["grid"] > 1024 else [])
    best, scores, last = None, [], None
    for grid in grids:
        for k in range(1, tries + 1):
            shown = max(scores) if scores else None
            await emit.status(_grid_status(shown_label or label, quality, grid, k, tries, shown))
            graph = fill(_load_graph(v, "pixal3d_mv_to_3d.json" if views else "pixal3d_to_3d.json"),
                         grid, p["remesh"], p["faces"], _seed())
            try:
                ref = await _run_output(v, graph, emit, label, "22", "3d")
            except Cancelled:
                raise
            except Exception as e:
                last = e
                print("tavro 3d: %s at %d: %s" % (label, grid, e))
                await _free_comfy(v)
                break
            if tries == 1:
                return ref, {"gen_seconds": int(time.time() - started), "engine": label, "grid": grid}
            try:
                score = _score(await _check_ref(v, ref, front, views))
            except Cancelled:
                raise
            except Exception as e:
                print("tavro 3d: check of a build: %s" % e)
                score = 0
            scores.append(score)
            if best is None or score > best[2]:
                best = (ref, grid, score)
        if best is not None:
            break
    if best is None:
        raise last or RuntimeError("Pixal3D: no result")
    return best[0], {"gen_seconds": int(time.time() - started), "engine": label, "grid": best[1], "builds": scores}


async def _image_to_mesh(v, emit, png, quality):
    """A mesh from one picture: Pixal3D when installed, Hunyuan3D 2.1 otherwise or when Pixal3D fails."""
    started = time.time()
    front, front_ref = await _prepare_picture(
        v, emit, png, _L("Убираю фон (BiRefNet)…", "Removing the background (BiRefNet)…"))
    if await _pixal_present(v):
        try:
            ref, record = await _pixal_build(
                v, emit, "Pixal3D", quality,
                lambda g, grid, remesh, faces, seed: _fill_pixal(g, front_ref, grid, remesh, faces, seed),
                front, None, started)
            record["_front"] = front
            return ref, record
        except Cancelled:
            raise
        except Exception as e:
            print("tavro 3d: Pixal3D failed, Hunyuan3D 2.1 instead: %s" % e)
            await _free_comfy(v)
    p = _quality_params(v, quality)
    await emit.status(_L("Строю 3D-модель (Hunyuan3D 2.1, %s)…", "Building the 3D model (Hunyuan3D 2.1, %s)…") % quality)
    graph = _fill_hunyuan(_load_graph(v, "image_to_3d.json"), p, _seed(), p["chunks"], image_ref=front_ref)
    ref = await _run_output(v, graph, emit, "Hunyuan3D 2.1", "10", "3d")
    return ref, {"gen_seconds": int(time.time() - started), "_front": front}


async def _pixal_mv_mesh(v, emit, views, quality):
    """Pixal3D multi-view from a picture and its drawn sides."""
    started = time.time()
    prepared = await _prepare_views(v, emit, views)
    front_ref = prepared["front"][1]
    slots = {slot: prepared[side][1] for slot, side in _PIXAL_SLOT_OF.items() if side in prepared}
    pictures = {side: pair[0] for side, pair in prepared.items()}
    ref, record = await _pixal_build(
        v, emit, "Pixal3D from %d views" % len(prepared), quality,
        lambda g, grid, remesh, faces, seed: _fill_pixal(g, front_ref, grid, remesh, faces, seed, slots),
        pictures["front"], pictures, started, _L("Pixal3D по %d видам", "Pixal3D from %d views") % len(prepared))
    record.update(_front=pictures["front"], _views=pictures)
    return ref, record


async def _multiview_to_mesh(v, emit, views, quality):
    """Hunyuan3D-2mv from up to four views."""
    if not await _has_model(v, *HUNYUAN_MV_FILE):
        raise RuntimeError(_L(
            "модель Hunyuan3D-2mv ещё не скачана: нажмите «Проверить установку» в Tavro Studio",
            "the Hunyuan3D-2mv model is not downloaded yet: press “Check installation” in Tavro Studio",
        ))
    started = time.time()
    prepared = await _prepare_views(v, emit, {s: views[s] for s in SIDES if s in views})
    p = _quality_params(v, quality)
    await emit.status(_L("Строю 3D-модель по %d видам (Hunyuan3D-2mv, %s)…",
                         "Building the 3D model from %d views (Hunyuan3D-2mv, %s)…") % (len(prepared), quality))
    refs = {side: pair[1] for side, pair in prepared.items()}
    graph = _fill_hunyuan(_load_graph(v, "multiview_to_3d.json"), p, _seed(), p["chunks"], views=refs)
    ref = await _run_output(v, graph, emit, "Hunyuan3D-2mv", "10", "3d")
    pictures = {side: pair[0] for side, pair in prepared.items()}
    return ref, {"gen_seconds": int(time.time() - started), "views": len(prepared),
                 "_front": pictures.get("front"), "_views": pictures}


async def _check_ref(v, ref, front, views):
    """The silhouette check in the bounded worker (which ends it at a cancel or the chat's stop)."""
    return await _worker(_mesh_check, await _fetch_3d(v, ref), front, views)


async def _second_build(v, build, quality, front, views):
    """(reference, record, check, None) of a comparison or retry build, or (None, None, None, why) when it fails:
    the first build stays the result then."""
    try:
        ref, record = await build(quality)
        _working(record)
        return ref, record, await _check_ref(v, ref, front, views), None
    except Cancelled:
        raise
    except Exception as e:
        print("tavro 3d: second build: %s" % e)
        with contextlib.suppress(Exception):
            await _free_comfy(v)
        return None, None, None, str(e).strip() or type(e).__name__


def _rank(check):
    """Good ranks above bad, then the higher score, then the higher match."""
    return (0 if _bad(check) else 1, _score(check), check.get("match", 0))


def _working(record):
    return record.pop("_front", None), record.pop("_views", None)


async def _checked_mesh(v, emit, build, quality, fallback=None, both=False):
    """A build checked against its pictures; a bad one (or, with `both`, any) is weighed against a second."""
    ref, record = await build(quality)
    front, views = _working(record)
    if front is None:
        return ref, record
    await emit.status(_L("Сверяю модель с картинкой…", "Checking the model against the picture…"))
    try:
        check = await _check_ref(v, ref, front, views)
    except Cancelled:
        raise
    except Exception as e:
        print("tavro 3d: check failed: %s" % e)
        return ref, record
    if both and fallback is not None:
        engine = "Pixal3D" if await _pixal_present(v) else "Hunyuan3D 2.1"
        await emit.status(_L(
            "%d%% совпадения с видами: строю подробную модель и по одной картинке (%s), оставлю лучшую…",
            "%d%% match with the views: building the detailed model from the picture too (%s) to keep the better one…",
        ) % (_score(check), engine))
        await _free_comfy(v)
        ref2, record2, check2, failed = await _second_build(v, build=fallback, quality=quality, front=front,
                                                            views=views)
        if failed:
            # the first mesh is a good result of its own: delivered, with the comparison said to have failed
            await emit.status(_L("Сравнительная сборка не удалась: оставляю модель по видам…",
                                 "The comparison build failed: keeping the model from the views…"))
            check["built_from"] = "four views"
            check["comparison_failed"] = failed
        else:
            multi_wins = (_bad(check2) and not _bad(check)) or (
                _bad(check) == _bad(check2) and _score(check) >= _score(check2) + 5)
            compared = {"multi_view": _score(check), "single_picture": _score(check2)}
            if not multi_wins:
                ref, record, check = ref2, record2, check2
            check["built_from"] = "four views" if multi_wins else "single picture"
            check["compared"] = compared
    elif _bad(check):
        second = fallback or build
        quality2 = quality if fallback is not None else _QUALITY_UP.get(quality, quality)
        if fallback is not None:
            engine = "Pixal3D" if await _pixal_present(v) else "Hunyuan3D 2.1"
            await emit.status(_L(
                "%d%% совпадения с видами: строю по одной картинке (%s), оставлю лучшую…",
                "%d%% match with the views: building from the picture alone (%s) to keep the better one…",
            ) % (check.get("match", 0), engine))
        else:
            await emit.status(_L("%d%% совпадения с картинкой: строю ещё раз (%s)…",
                                 "%d%% match with the picture: building it again (%s)…") % (check.get("match", 0), quality2))
        await _free_comfy(v)  # the first build's memory, before the card takes another
        ref2, record2, check2, failed = await _second_build(v, build=second, quality=quality2, front=front,
                                                            views=views)
        first_match = check.get("match", 0)
        if failed:
            await emit.status(_L("Повторная сборка не удалась: оставляю первую модель…",
                                 "The second build failed: keeping the first model…"))
            check["retry_failed"] = failed
            check["rebuild"] = "failed"
        elif _rank(check2) > _rank(check):
            ref, record, check = ref2, record2, check2
            check["quality"] = quality2
            check["rebuild"] = "rebuilt"
            if fallback is not None:
                check["built_from"] = "single picture"
        else:
            check["rebuild"] = "kept"  # built again, and the first was the better
            check["second_match"] = check2.get("match", 0)
        check["first_match"] = first_match
        if not failed:
            check["retried"] = True
    check["verdict"] = "issues" if _bad(check) else "good"
    record["check"] = check
    return ref, record


async def _figure_mesh(v, emit, png, quality, views_word="auto", show=None):
    """The mesh of a picture: from its drawn sides when the four-view road is open, else from the picture.
    `show(png)` puts a picture into the chat."""
    single = lambda q: _image_to_mesh(v, emit, png, q)  # noqa: E731
    if not await _use_turnaround(v, views_word, quality):
        return await _checked_mesh(v, emit, single, quality)
    views, notes = await _turnaround(v, emit, png, SIDES)
    await _free_comfy(v)
    if len(views) < 2:
        return await _checked_mesh(v, emit, single, quality)
    if show is not None:
        try:
            await show(await _worker(_views_sheet, views))
        except Exception as e:
            print("tavro 3d: views sheet: %s" % e)
    if await _pixal_mv_present(v):
        build, both = (lambda q: _pixal_mv_mesh(v, emit, views, q)), False
    else:
        build, both = (lambda q: _multiview_to_mesh(v, emit, views, q)), quality == "high"
    ref, record = await _checked_mesh(v, emit, build, quality, fallback=single, both=both)
    record["turnaround"] = notes
    return ref, record
