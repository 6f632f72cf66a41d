import hashlib
import subprocess
import threading

# The user's printers and slicers: which printer a query means, whether a model fits it, what nozzle, layer
# and material to use, the STL copy on the PC, the slicer started with it, and the delivery of exact models.

_SLICER_NAMES = {"bambu-studio": "Bambu Studio", "prusa-slicer": "PrusaSlicer", "orca-slicer": "OrcaSlicer",
                 "cura": "Cura"}
_NAME_RUNS = re.compile(r"[^\w-]+")  # runs other than letters (any script), digits, "_" and "-"
_DIGEST_TAIL = re.compile(r"_[0-9a-fA-F]{6}$")

# -- printers --


def _json_value(text, kind):
    try:
        value = json.loads(text) if isinstance(text, str) else text
    except ValueError:
        return None
    return value if isinstance(value, kind) else None


def _printers(v):
    """The printers document of the valve; a valve that is not valid JSON has no printers."""
    doc = _json_value(_vget(v, "printers_json", "{}"), dict) or {}
    printers = [p for p in doc.get("printers") or [] if isinstance(p, dict)] \
        if isinstance(doc.get("printers"), list) else []
    return {"default": str(doc.get("default") or ""), "printers": printers}


def _printer(v, query=""):
    """The printer a query means (id, or part of the name, ignoring case); the default one for an empty
    query; an empty record when none matches."""
    doc = _printers(v)
    q = str(query or "").strip().lower()
    if q:
        # an exact id or name before a name that merely contains the query, whatever the order of the list
        def low(p, key):
            return str(p.get(key) or "").lower()

        for hit in (lambda p: low(p, "id") == q, lambda p: low(p, "name") == q, lambda p: q in low(p, "name")):
            found = next((p for p in doc["printers"] if hit(p)), None)
            if found is not None:
                return found
        return {}
    for p in doc["printers"]:
        if doc["default"] and str(p.get("id") or "").lower() == doc["default"].lower():
            return p
    return doc["printers"][0] if doc["printers"] else {}


def _printer_missing(v, query):
    return {"status": "error", "error": "Printer '%s' not found." % str(query or ""),
            "printers": [str(p.get("name") or p.get("id") or "") for p in _printers(v)["printers"]]}


def _printer_shown(printer):
    return {k: printer.get(k) for k in ("name", "type", "nozzle", "build", "colors", "slicer")}


def _fit_report(size, printer):
    """Whether a model of a size fits the printer; a printer without a build volume gets no verdict."""
    if not isinstance(printer, dict) or not printer:
        return {}
    out = {"printer": _printer_shown(printer)}
    build = _printer_build(printer)
    if build is None:
        return out  # no volume to measure against: a verdict would split every model
    bx, by, bz = build
    w, d, h = (float(_number((size or {}).get(k), 0.0)) for k in ("width", "depth", "height"))
    flat = (w <= bx and d <= by) or (w <= by and d <= bx)
    fits = flat and h <= bz
    out["fits_printer"] = fits
    if not fits:
        up = bz / h if h > 0 else 1.0
        across = max(min(bx / w, by / d), min(by / w, bx / d)) if w > 0 and d > 0 else 1.0
        scale = min(up, across)
        out["max_height_mm"] = round(h * scale * 0.97, 1)
        out["parts_needed"] = max(2, math.ceil(int(h) / max(int(bz) - 2, 1)))
    return out


def _materials(printer):
    names = [str(m) for m in printer.get("materials") or [] if isinstance(m, str) and m.strip()] \
        if isinstance(printer.get("materials"), list) else []
    return names


def _pick(names, wanted, fallback=True):
    for w in wanted:
        if w in names:
            return w
    return names[0] if (fallback and names) else None


def _print_advice(size, printer):
    """Nozzle, layer, material and notes for a figure on a printer (Russian: the chat model passes it on)."""
    if not isinstance(printer, dict) or not printer:
        return {}
    s = max(float(_number((size or {}).get(k), 0.0)) for k in ("width", "depth", "height"))
    if _is_resin(printer):
        return {"layer_mm": "0.03-0.05", "material": "стандартная или ABS-like смола",
                "supports": "лёгкие поддержки, наклон 30-45°",
                "notes": ["крупную модель сделать полой с дренажными отверстиями"] if s > 60 else []}
    materials = _materials(printer) or ["PLA"]
    if s < 60:
        ideal, layer = 0.2, "0.06-0.08"
    elif s < 150:
        ideal, layer = 0.4, "0.10-0.12"
    else:
        ideal, layer = 0.4, "0.16-0.20"
    installed = _printer_nozzle(printer)
    have = [x for x in (_number(n) for n in printer.get("nozzles") or []) if x and x > 0] \
        if isinstance(printer.get("nozzles"), list) else []
    nozzle = min(have or [installed], key=lambda n: (abs(n - ideal), n))
    notes = []
    if nozzle <= 0.25:
        notes.append("тонкая форсунка: без пластиков с наполнителем (CF, GF, светящийся) — забьют её")
    if s < 40:
        notes.append("для 28-32 мм фигурок лучшую детализацию даёт фотополимерный принтер")
    colors = _number(printer.get("colors"), 1) or 1
    if colors > 1:
        notes.append("можно печатать в %s цвета через AMS (например, база и фигура разными)" % _num(colors))
    return {
        "nozzle_mm": nozzle,
        "installed_nozzle_mm": installed,
        "change_nozzle": abs(nozzle - installed) > 0.01,
        "layer_mm": layer,
        "material": _pick(materials, ("PLA Matte", "PLA")),
        "material_why": "матовый PLA держит мелкие детали, скрывает слои и хорошо грунтуется под покраску",
        "alternative": _pick(materials, ("PETG", "PLA")) + " — если фигурка будет падать или стоять на солнце",
        "notes": notes,
    }


def _part_advice(size, printer):
    """Layer, material, walls and infill for a functional part."""
    if not isinstance(printer, dict) or not printer:
        return {}
    if _is_resin(printer):
        return {"layer_mm": "0.05", "material": "tough or ABS-like resin",
                "notes": ["resin is more brittle than filament: FDM suits loaded parts better"]}
    materials = _materials(printer) or ["PLA"]
    alternatives = [a for a in (_pick(materials, ("ASA", "ABS"), False), _pick(materials, ("PA", "PA-CF", "PAHT-CF"), False),
                                _pick(materials, ("PLA",), False)) if a]
    return {
        "nozzle_mm": _printer_nozzle(printer),
        "layer_mm": "0.16-0.20",
        "material": _pick(materials, ("PETG", "ASA", "ABS", "PA", "PLA")),
        "alternatives": alternatives,
        "walls": 4,
        "infill": "30-50% gyroid",
        "notes": ["PETG is tough and takes ~70 °C; ASA/ABS for outdoors, cars and heat; PLA for a test fit",
                  "lay the part so the load runs along the layers, not across them",
                  "FDM holes come out 0.1-0.3 mm small: print a test piece first"],
    }


# -- files on the PC --


# A file name holds at most 255 bytes on Linux; the copy's temporary name adds 17 and the extension up to 11.
_STEM_BYTES = 200


def _print_stem(stem, tail="", reserve=0):
    """A plain stem for prints_dir (runs of characters other than letters, digits, "_" and "-" as "_") cut by
    UTF-8 bytes, never inside a character, so that it, tail and `reserve` bytes added later fit the limit: a
    digest or part number put after it is never cut off."""
    stem = _NAME_RUNS.sub("_", str(stem or "")).strip("_")
    budget = _STEM_BYTES - len(tail.encode("utf-8")) - reserve
    stem = stem.encode("utf-8")[:budget].decode("utf-8", "ignore").rstrip("_")
    return (stem or "model") + tail


def _print_name(name):
    """A plain file name for prints_dir: only the last part of what was given, as _print_stem, the extension
    kept the same way."""
    last = re.split(r"[/\\]", str(name or ""))[-1]
    stem, ext = os.path.splitext(last)
    ext = _NAME_RUNS.sub("", ext[1:])[:10]
    return _print_stem(stem) + ("." + ext if ext else "")


def _print_copy(v, data, name):
    """(path of the STL copy in prints_dir or None, why it could not be written or None). No folder is no
    copy and no error."""
    folder = str(_vget(v, "prints_dir", "") or "").strip()
    if not folder:
        return None, None
    try:
        os.makedirs(folder, exist_ok=True)
        path = inside(folder, _print_name(name))
        if path is None:
            return None, "not a file name for the prints folder: %s" % name
        tmp = "%s.%s.tmp" % (path, uuid.uuid4().hex[:12])
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
        return str(path), None
    except Exception as e:
        return None, str(e).strip() or type(e).__name__


def _unsaved(result, error):
    """The result of a model whose STL copy could not be written, said so for the chat model."""
    if error:
        result["save_error"] = error
        result["save_note"] = ("The STL copy could not be saved in the prints folder (%s): resizing, splitting and "
                               "the slicer cannot use this model; say so in one line." % error)
    return result


def _unsaved_text(error):
    return _L(" (копию STL сохранить не удалось: %s)", " (the STL copy could not be saved: %s)") % error if error else ""


def _print_file(v, path):
    """A file path read back from the chat state, only when it is a file inside prints_dir that the caller's
    record lists: the folder is every user's, and its names are easy to guess."""
    folder = str(_vget(v, "prints_dir", "") or "").strip()
    p = within(folder, str(path or "")) if folder else None
    if p is None or not _made_lists(str(p), "file"):
        return None
    return str(p) if p.is_file() else None


def _state_stl(v, state):
    return _print_file(v, (state or {}).get("stl_path"))


# -- slicers --


def _slicers(v):
    doc = _json_value(_vget(v, "slicers_json", "{}"), dict) or {}
    return [(str(k), str(p)) for k, p in doc.items() if isinstance(p, str) and p.strip()]


def _slicer_args(printer):
    args = printer.get("slicer_args")
    return [str(a) for a in args if isinstance(a, (str, int, float)) and not isinstance(a, bool)] \
        if isinstance(args, list) else []


def _reap(proc):
    try:
        proc.wait()
    except Exception:
        pass


def _open_slicer(v, stl_path, printer):
    """Starts the printer's slicer (else the first installed one) with the STL: its shown name, or None when
    no slicer is installed. A start that fails raises OSError."""
    installed = _slicers(v)
    if not installed:
        return None
    want = str((printer or {}).get("slicer") or "")
    sid, program = next(((k, p) for k, p in installed if k == want), installed[0])
    argv = [program] + _slicer_args(printer or {}) + [str(stl_path)]
    # no shell, its own session, no inherited descriptors, quiet streams: the chat server's sockets and
    # terminal stay its own. TAVRO_BREAKAWAY takes it out of the launcher's process keeper, which ends
    # everything else the chat server leaves behind: the slicer stays open when the studio closes,
    # even when the studio is killed. Leaving the keeper cannot fail on its own: there is no second start.
    env = dict(os.environ, TAVRO_BREAKAWAY="1")
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            close_fds=True, start_new_session=True, env=env)
    threading.Thread(target=_reap, args=(proc,), daemon=True).start()
    return _SLICER_NAMES.get(sid) or os.path.splitext(os.path.basename(program))[0]


def _open_quietly(v, stl_path, printer):
    """_open_slicer for a delivery: a failed start means "not opened", logged."""
    try:
        return _open_slicer(v, stl_path, printer)
    except OSError as e:
        print("tavro 3d: slicer: %s" % e, file=sys.stderr)
        return None


# -- exact models --


def _mesh_outputs(mesh, preview_faces):
    """STL, GLB in metres (Y up) and a grey preview of a mesh in millimetres (Z up, on the bed)."""
    import trimesh

    shown = mesh.copy()
    shown.apply_transform(trimesh.transformations.rotation_matrix(-np.pi / 2, [1, 0, 0]))
    shown.apply_scale(0.001)
    preview = _decimated(shown, preview_faces) if len(shown.faces) > int(preview_faces) else shown
    stl = _stl_of(mesh)
    return dict(_file_figures(stl), stl=stl, glb=_plain_glb(shown), preview_glb=_grey_glb(preview))


def _rescale_stl(stl, height, preview_faces):
    mesh = _load_mesh(stl, "stl")
    _scale_to_height(mesh, float(height), axis=2)
    return _mesh_outputs(mesh, preview_faces)


async def _supports_or_none(stl, printer):
    """The support summary, worked out in the bounded worker; None when it fails or outgrows its ceiling
    (the model itself is made already: only the advice goes without it)."""
    try:
        return await _worker(_support_summary, stl, printer)
    except Cancelled:
        raise
    except Exception as e:
        print("tavro 3d: supports: %s" % e, file=sys.stderr)
        return None


async def _deliver_exact(tool, out, base, extra, request, user, metadata, emit, open_slicer=True):
    """Files, STL copy, fit, advice, supports and slicer of an exact model: (viewer page, result)."""
    v = tool.valves
    base = _print_stem(base, "_" + hashlib.sha1(out["stl"]).hexdigest()[:6])
    stored = [await _store_file(request, user, metadata, out["stl"], base + ".stl", "model/stl"),
              await _store_file(request, user, metadata, out["glb"], base + ".glb", "model/gltf-binary")]
    await emit.files(stored)
    saved, unsaved = await asyncio.to_thread(_print_copy, v, out["stl"], base + ".stl")
    printer = _printer(v)
    fit = _fit_report(out["size_mm"], printer)
    advice = _part_advice(out["size_mm"], printer)
    if advice:
        summary = await _supports_or_none(out["stl"], printer)
        if summary is not None:
            advice["supports"] = summary
    opened = None
    if saved and open_slicer and _vget(v, "auto_open_slicer", False):
        opened = await asyncio.to_thread(_open_quietly, v, saved, printer)
    done = _L("Модель готова", "Model ready")
    if opened:
        done += _L(", открыта в ", ", opened in ") + opened
    await emit.status(done + _unsaved_text(unsaved), True)
    result = {"status": "ok", "mesh_id": ("stl:" + saved) if saved else "", "size_mm": out["size_mm"],
              "volume_ml": out.get("volume_ml"), "triangles": out["faces"], "watertight": out["watertight"]}
    result.update(fit)
    result.update({"print_advice": advice, "saved_to": saved, "opened_in_slicer": opened})
    result.update({k: val for k, val in out.items() if k not in _EXACT_FILES and k not in result})
    if (advice.get("supports") or {}).get("near_bed"):
        # the road's own note knows nothing of it: a part or a scan may stand so as well as a figure
        result["note"] = " ".join(t for t in (result.get("note"), _NEAR_BED_NOTE) if t)
    _unsaved(result, unsaved)
    figures = {k: out.get(k) for k in ("size_mm", "faces", "watertight", "volume_ml")}
    page = _viewer_html(out["preview_glb"], figures, None, ask=False, extra=extra)
    return _html_response(page), result


_EXACT_FILES = ("stl", "glb", "preview_glb", "faces")
_NEAR_BED_NOTE = ("Say in a line that some overhangs hang just over the bed, too low for any support and are left to "
                  "the slicer (print_advice.supports.near_bed.note).")


def _prepared_figure(glb, height_mm, max_faces, preview_faces, printer):
    """The preparation and, where the printer gets advice, its support summary, in one job: the summary works on
    the prepared mesh itself rather than on its STL read back in another job. "supports" is None when the summary
    failed (the model is made: only the advice goes without it)."""
    prep = _prepare_for_print(glb, height_mm, max_faces, preview_faces, keep_mesh=True)
    mesh = prep.pop("_mesh")
    if _print_advice(prep["size_mm"], printer):
        try:
            prep["supports"] = _support_summary(mesh, printer)
        except Exception as e:  # noqa: BLE001 - MemoryError included: the files are made already
            print("tavro 3d: supports: %s" % e, file=sys.stderr)
            prep["supports"] = None
    return prep


async def _printer_steps(v, prep, stl_path):
    """Fit, advice with supports, and the slicer of the default printer for a delivered figure."""
    printer = _printer(v)
    fit = _fit_report(prep["size_mm"], printer)
    advice = _print_advice(prep["size_mm"], printer)
    if advice:
        # the preparation's own summary when it made one, else worked out on its own
        summary = prep["supports"] if "supports" in prep else await _supports_or_none(prep["stl"], printer)
        if summary is not None:
            advice["supports"] = summary
    opened = None
    if stl_path and printer and _vget(v, "auto_open_slicer", False):
        opened = await asyncio.to_thread(_open_quietly, v, stl_path, printer)
    return fit, advice, opened


# -- the tool function open_in_slicer --


async def _road_open_slicer(c, printer_query):
    path = _state_stl(c.v, c.state)
    if path is None:
        raise ValueError("No STL in this chat yet: make the 3D model first.")
    printer = _printer(c.v, printer_query)
    if not printer:
        return _printer_missing(c.v, printer_query)
    try:
        name = await asyncio.to_thread(_open_slicer, c.v, path, printer)
    except OSError as e:
        raise ValueError("The slicer could not be started: %s" % (e.strerror or e)) from None
    if name is None:
        return {"status": "error",
                "error": "Slicer '%s' for %s is not installed on this PC." % (printer.get("slicer") or "",
                                                                              printer.get("name") or ""),
                "next": "Tell the user to install it (Tavro Studio → Settings → Slicers) or name another printer."}
    await c.emit.status(_L("Открыто в ", "Opened in ") + name, True)
    return {"status": "ok", "slicer": name, "printer": printer.get("name") or "", "file": path}
