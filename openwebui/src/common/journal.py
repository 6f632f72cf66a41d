import collections

# Learning journal: one line per result in data/learning/<user id>.jsonl, and a short "tastes"
# memory per user built from the last lines of it.

_LEARN = contextvars.ContextVar("studio_learn", default=None)
TASTES_PATH = "studio/tastes"
_TASTES_ROWS = 300
_JOURNAL_KINDS = ("generated", "edit", "pose", "view", "outfit", "video", "gif")
_EDIT_KINDS = ("edit", "pose", "view", "outfit")
_FORMATS = (("1:1", 1.0), ("3:4", 3 / 4), ("2:3", 2 / 3), ("9:16", 9 / 16), ("4:3", 4 / 3), ("3:2", 3 / 2), ("16:9", 16 / 9))
_TASKS = set()
_TASTES_BUSY = {}  # user id -> another pass wanted


def _catalog(valves):
    try:
        data = json.loads(getattr(valves, "catalog_json", "") or "{}")
    except (TypeError, ValueError):
        return {}
    return data if isinstance(data, dict) else {}


def _entries(catalog, key):
    items = catalog.get(key)
    return [e for e in items if isinstance(e, dict)] if isinstance(items, list) else []


def _model_names(catalog):
    return {
        str(e["id"]): str(e.get("name") or e["id"])
        for key in ("image", "video")
        for e in _entries(catalog, key)
        if e.get("id")
    }


def _learn_ctx(valves, user, messages):
    """Sets the learning context of this tool call; empty when learning is off."""
    folder = str(getattr(valves, "learning_dir", "") or "").strip()
    if not getattr(valves, "learning", False) or not folder:
        _LEARN.set(None)
        return None
    ctx = {
        "uid": str((user or {}).get("id") or "") or "local",
        "who": _who(user),
        "text": _last_user_text(messages).strip()[:600],
        "dir": folder,
        "names": _JOURNAL_NAMES(valves),
    }
    _LEARN.set(ctx)
    return ctx


def _journal_path(folder, uid):
    return os.path.join(folder, _file_key(uid, "local") + ".jsonl")


def _journal(entry, prompt):
    """Appends one journal line for a history entry the tool made, then refreshes the tastes memory."""
    ctx = _LEARN.get()
    if not ctx or entry.get("kind") not in _JOURNAL_KINDS:
        return
    kind = entry["kind"]
    frames = entry.get("frames")
    _journal_row(kind, {
        "model": str(entry.get("model") or ""),
        "size": "" if kind in _EDIT_KINDS else str(entry.get("size") or ""),
        "frames": frames if isinstance(frames, int) and not isinstance(frames, bool) else None,
        "prompt": str(prompt or "")[:600],
    }, entry.get("t"))


def _journal_row(kind, fields, t=None):
    """Appends one journal line ("t", "kind", the fields, "request") and refreshes the tastes memory."""
    ctx = _LEARN.get()
    if not ctx:
        return
    try:
        line = {"t": int(t or time.time()), "kind": kind}
        line.update(fields)
        line["request"] = ctx["text"][:600]
        path = _journal_path(ctx["dir"], ctx["uid"])
        os.makedirs(ctx["dir"], exist_ok=True)
        with open(path, "a", encoding="utf-8", newline="\n") as f:
            f.write(_utf8_text(json.dumps(line, ensure_ascii=False)) + "\n")
        try:
            task = asyncio.get_running_loop().create_task(_update_tastes(path, ctx))
        except RuntimeError:
            return  # no event loop here: the next result refreshes the memory
        _TASKS.add(task)
        task.add_done_callback(_TASKS.discard)
    except Exception as e:
        print(_JOURNAL_LOG + ": journal: " + str(e), file=sys.stderr)


def _tail_rows(path, n=_TASTES_ROWS):
    """The decoded objects of the file's last n lines; undecodable lines are skipped."""
    with open(path, "rb") as f:
        f.seek(0, os.SEEK_END)
        pos = f.tell()
        chunk = b""
        while pos > 0 and chunk.count(b"\n") <= n:
            step = min(65536, pos)
            pos -= step
            f.seek(pos)
            chunk = f.read(step) + chunk
    rows = []
    for raw in chunk.splitlines()[-n:]:
        try:
            row = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            continue
        if isinstance(row, dict):
            rows.append(row)
    return rows


def _top(values, n=2):
    """The n most frequent non-empty values holding at least a 20% share, with their shares."""
    values = [v for v in values if v]
    counts = collections.Counter(values)
    out = []
    for value, count in counts.most_common():
        share = count * 100 // len(values)
        if share >= 20:
            out.append((value, share))
        if len(out) == n:
            break
    return out


def _format_of(size):
    try:
        w, h = (float(x) for x in str(size).lower().split("x"))
    except ValueError:
        return None
    if w <= 0 or h <= 0:
        return None
    ratio = w / h
    for label, r in _FORMATS:
        if abs(ratio - r) <= 0.06:
            return label
    return "portrait" if ratio < 1 else "landscape"


def _tastes_text(rows, names):
    """One line for the chat model: the user's usual models, formats and lengths."""
    def of_kind(*kinds):
        return [r for r in rows if r.get("kind") in kinds]

    def name(model_id):
        return names.get(model_id, model_id)

    parts = []
    pics = of_kind("generated")
    if len(pics) >= 3:
        bits = []
        models = _top([str(r.get("model") or "") for r in pics])
        if models:
            bits.append("models " + ", ".join("%s (%d%%)" % (name(m), s) for m, s in models))
        formats = _top([_format_of(r.get("size") or "") for r in pics])
        if formats:
            bits.append("format " + ", ".join("%s (%d%%)" % (f, s) for f, s in formats))
        if bits:
            parts.append("pictures: " + "; ".join(bits))
    edits = of_kind(*_EDIT_KINDS)
    if len(edits) >= 3:
        parts.append("often edits pictures (%d edits)" % len(edits))
    videos = of_kind("video")
    if len(videos) >= 3:
        def seconds(r):
            frames = r.get("frames")
            frames = frames if isinstance(frames, (int, float)) and not isinstance(frames, bool) else 81
            return round((frames - 1) / 16)

        lengths = sorted(seconds(r) for r in videos)
        text = "videos: usually %d s" % lengths[len(lengths) // 2]
        models = collections.Counter(str(r.get("model") or "") for r in videos if r.get("model"))
        if models:
            text += ", " + name(models.most_common(1)[0][0])
        parts.append(text)
    gifs = of_kind("gif")
    if len(gifs) >= 3:
        parts.append("likes GIFs (%d)" % len(gifs))
    if not parts:
        return ""
    return (
        "Studio tastes from the last %d results: " % len(rows)
        + "; ".join(parts)
        + ". Use these as defaults unless the user asks otherwise."
    )


async def _update_tastes(path, ctx):
    """Rewrites the user's tastes memory from the journal's last lines. Updates of one user run one
    at a time (a result arriving meanwhile asks for one more pass), so the memory is never doubled."""
    uid = ctx.get("uid")
    if uid in _TASTES_BUSY:
        _TASTES_BUSY[uid] = True
        return
    _TASTES_BUSY[uid] = False
    try:
        while True:
            await _write_tastes(path, ctx)
            if not _TASTES_BUSY.get(uid):
                break
            _TASTES_BUSY[uid] = False
    finally:
        _TASTES_BUSY.pop(uid, None)


async def _write_tastes(path, ctx):
    webui = _webui()
    if webui is None:
        return  # not inside Open WebUI
    try:
        text = _TASTES_TEXT(await asyncio.to_thread(_tail_rows, path), ctx.get("names") or {})
        uid = ctx.get("uid")
        if not text or uid == "local":
            return
        mine = await webui.memories(uid)
        if mine is None:
            # not read is not "none yet": a second tastes memory would stay stale beside the first
            raise RuntimeError("the memories of the user could not be read; nothing written")
        hit = next((m for m in mine if m.get("path") == TASTES_PATH), None)
        if hit is None:
            await webui.add_memory(uid, text, memory_type="user", path=TASTES_PATH, meta={"created_by": _TASTES_BY})
        elif hit.get("content") != text:
            await webui.update_memory(hit["id"], uid, text, memory_type="user")
    except Exception as e:
        print(_JOURNAL_LOG + ": tastes: " + str(e), file=sys.stderr)


# Per-tool options; a tool module assembled after this one may set them for its own journal.
_JOURNAL_LOG = "tavro images"
_JOURNAL_NAMES = lambda valves: _model_names(_catalog(valves))  # noqa: E731
_TASTES_TEXT = _tastes_text
_TASTES_BY = "tavro_images"
