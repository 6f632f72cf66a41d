import collections

# What the 3D tool remembers of a chat: found pictures, previews, the latest mesh and STL, read back from
# the stored chat's current branch plus the results of the answer being written; and the model's picture
# tokens turned into picture bytes.

_TURN_LIMIT = 500
_TURNS = collections.OrderedDict()  # (user id, chat id, answer message id) -> partial chat state
_CHAT_3D = contextvars.ContextVar("tavro3d_chat", default="")
_USER_3D = contextvars.ContextVar("tavro3d_user", default=None)  # the caller: keys a call without a chat
_PREVIEW_BACK = re.compile(r"preview[:#]-?(\d+)")
_ATTACHED_TOKEN = re.compile(r"attached[:#]?(\d+)")
_PHOTO_TOKEN = re.compile(r"(?:photo|фото)[:#]?(-?\d+)")
_FOUND_TOKEN = re.compile(r"found[:#]?(\d+)")
_PICK_ID = re.compile(r"(?i)^\s*(attached|photo|фото)\s*(?:[:#]\s*)?(-?\d+)\s*$")
_IMG_KEY = re.compile(r"img\d+")
_FILE_ROUTE = re.compile(r"/api/v1/files/([A-Za-z0-9_-]+)")
_FILE_ID = re.compile(r"[A-Za-z0-9_-]{8,}")
_NO_REFS = re.compile(
    r"без\s+референс|\bno\s+references?\b|придумай\s+сам|\bfrom\s+(?:the\s*)?description\s+only", re.IGNORECASE)
_TOKEN_LIMIT = 16 * 1024 * 1024


# -- folding results into a state --


def _apply_result(state, name, result):
    """Folds one tool result into a chat state (only results with status "ok" count, and image_to_3d's clean
    preview of a video frame: status "preview", the current picture until the next one)."""
    if isinstance(result, dict) and result.get("status") == "preview" and name == "image_to_3d":
        result, name = {"status": "ok", "image_id": result.get("image_id")}, "figure_preview"
    if not isinstance(result, dict) or result.get("status") != "ok":
        return state
    images = result.get("images")
    if name in ("find_figure_references", "find_reference_images") and isinstance(images, list) and images:
        state["refs"] = [i["image_id"] for i in images if isinstance(i, dict) and i.get("image_id")]
    if result.get("image_id") and name in ("figure_preview", "generate_image", "text_to_3d"):
        state["image"] = result["image_id"]
        seen = state.setdefault("images", [])
        if not seen or seen[-1] != result["image_id"]:
            seen.append(result["image_id"])
    listed = result.get("pictures") if name == "my_pictures_menu" else result.get("frames") \
        if name == "video_to_3d" else None
    if isinstance(listed, list):
        # without a picture list the menu's ids are ComfyUI references: they count as this chat's own
        mine = state.setdefault("mine", [])
        mine.extend(p["picture_id"] for p in listed if isinstance(p, dict)
                    and str(p.get("picture_id") or "").startswith("tavro/") and p["picture_id"] not in mine)
    models = state.setdefault("models", [])  # every model of the branch, earlier ones too: all are its own
    for key, to, tag in (("mesh_id", "mesh", ""), ("saved_to", "stl_path", "stl:"), ("scan_stl", "scan", "stl:")):
        if result.get(key):
            state[to] = result[key]
            if tag + str(result[key]) not in models:
                models.append(tag + str(result[key]))
    if not models:
        del state["models"]
    return state


def _made_of(result):
    """The values a result of this tool's own grants the caller: its meshes, STL copies, scans and pictures."""
    if not isinstance(result, dict) or result.get("status") != "ok":
        return []
    out = []
    mesh = str(result.get("mesh_id") or "")
    out.append(_made_value(mesh[4:], "file") if mesh.startswith("stl:") else _made_value(mesh))
    out.extend(_made_value(result.get(k), "file") for k in ("saved_to", "scan_stl"))
    out.append(_made_value(result.get("image_id")))
    for key, inner in (("images", "image_id"), ("pictures", "picture_id"), ("frames", "picture_id")):
        if isinstance(result.get(key), list):
            out.extend(_made_value(p.get(inner)) for p in result[key] if isinstance(p, dict))
    return [x for x in out if x]


def _granted(result, own):
    """A result read from the stored chat with only what the caller's record lists (own: _made_values plus the
    chat's picture list). The chat's owner writes those messages: they may choose among the caller's things,
    never name new ones."""
    if not isinstance(result, dict) or _made_admin():
        return result
    out = dict(result)
    mesh = str(out.get("mesh_id") or "")
    if mesh and not _made_lists(mesh[4:] if mesh.startswith("stl:") else mesh,
                                "file" if mesh.startswith("stl:") else "ref", own):
        out.pop("mesh_id")
    for key in ("saved_to", "scan_stl"):
        if out.get(key) and not _made_lists(out[key], "file", own):
            out.pop(key)
    if out.get("image_id") and not _made_lists(out["image_id"], "ref", own):
        out.pop("image_id")
    for key, inner in (("images", "image_id"), ("pictures", "picture_id"), ("frames", "picture_id")):
        if isinstance(out.get(key), list):
            out[key] = [p for p in out[key] if isinstance(p, dict) and _made_lists(p.get(inner), "ref", own)]
    return out


def _parse_output(output):
    """A function output (a text or a list of text parts) as a result object, or None."""
    if isinstance(output, list):
        output = " ".join(str(p.get("text") or "") for p in output
                          if isinstance(p, dict) and p.get("type") == "input_text")
    if not isinstance(output, str):
        return None
    a, b = output.find("{"), output.rfind("}")
    if a < 0 or b <= a:
        return None
    try:
        value = json.loads(output[a:b + 1])
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


def _branch(chat, start=None):
    """The stored chat's messages from the root to `start` (else its current message), following parents."""
    history = (chat or {}).get("history") or {}
    msgs = history.get("messages") or {}
    mid = start if start in msgs else history.get("currentId")
    path, seen = [], set()
    while mid and mid in msgs and mid not in seen:
        seen.add(mid)
        path.append(msgs[mid])
        mid = msgs[mid].get("parentId")
    return list(reversed(path))


async def _load_chat(chat_id):
    if _unstored_chat(chat_id):
        return None
    w = _webui()
    return await w.chat(chat_id) if w is not None else None


async def _chat_state(metadata):
    md = metadata or {}
    chat_id, message_id = md.get("chat_id") or _CHAT_3D.get(), md.get("message_id")
    state = {}
    try:
        chat = await _load_chat(chat_id)
        own = _made_values() | _picture_list_refs()
        for m in _branch(chat, message_id) if chat else []:
            names = {}
            for item in m.get("output") or []:
                if not isinstance(item, dict):
                    continue
                if item.get("type") == "function_call":
                    names[item.get("call_id")] = str(item.get("name") or "")
                elif item.get("type") == "function_call_output":
                    _apply_result(state, names.get(item.get("call_id"), ""),
                                  _granted(_parse_output(item.get("output")), own))
    except Exception as e:
        print("tavro 3d: chat state: %s" % e, file=sys.stderr)
    turn = _TURNS.get(_turn_key(chat_id, message_id)) if message_id else None
    for key, value in (turn or {}).items():
        if key in ("images", "mine", "models"):
            have = state.setdefault(key, [])
            have.extend(x for x in value if x not in have)
        else:
            state[key] = value
    return state


def _turn_key(chat_id, message_id):
    """The client chooses an answer's id and the chat server checks only who owns the chat: the results of an
    answer being written are the caller's of that chat, as the record is."""
    return str((_USER_3D.get() or {}).get("id") or ""), str(chat_id or ""), str(message_id)


def _remember(metadata, name, result):
    """Records what a result of this call made for the caller, and folds it into the answer's turn results."""
    _made_add(_made_of(result))
    md = metadata or {}
    mid = md.get("message_id")
    if not mid:
        return
    key = _turn_key(md.get("chat_id") or _CHAT_3D.get(), mid)
    turn = _TURNS.setdefault(key, {})
    _TURNS.move_to_end(key)
    _apply_result(turn, name, result)
    while len(_TURNS) > _TURN_LIMIT:
        _TURNS.popitem(last=False)


# -- the chat's messages --


def _users(messages):
    return _user_messages(messages)


def _attached_counts(messages):
    counts = [len(_image_parts(m)) for m in _users(messages)]
    now = counts[-1] if counts else 0
    earlier = next((c for c in reversed(counts[:-1]) if c), 0)
    return now, earlier


async def _file_bytes(f, user):
    return await _image_bytes_from_url(str(f.get("url") or f.get("id") or ""), user)


async def _readable(urls, user):
    out = []
    for u in urls:
        data = await _image_bytes_from_url(u, user)
        if data:
            out.append(data)
    return out


def _newest_parts(messages):
    """The picture addresses of the newest user message that has any."""
    for m in reversed(_users(messages)):
        parts = _image_parts(m)
        if parts:
            return parts
    return []


def _unreadable_picture(what):
    return ("%s cannot be read from the chat server. Ask the user to attach it again (as JPEG or PNG); do NOT build "
            "from another picture." % what)


async def _latest_attachments(messages, files, user):
    """The pictures of the newest user message that has any, in attach order, None for one the chat server cannot
    give (no older message stands in for it); else the current message's image files."""
    parts = _newest_parts(messages)
    if parts:
        return [await _image_bytes_from_url(u, user) or None for u in parts]
    out = []
    for f in files or []:
        if _is_image_file(f):
            data = await _file_bytes(f, user)
            if data:
                out.append(data)
    return out


async def _attached_images(messages, user, n=4, keep_gaps=False):
    """The newest n attached pictures in chat order; with keep_gaps, None stands for one that gives no bytes."""
    urls = []
    for m in _users(messages):
        urls.extend(u for u in _image_parts(m) if u not in urls)
    if keep_gaps:
        return [await _image_bytes_from_url(u, user) or None for u in urls[-n:]]
    return await _readable(urls[-n:], user)


# -- the chat's picture list --


def _enter_call(chat_id, user, v=None):
    """Every call starts here: the chat and the caller that its picture lookups and its record use."""
    _CHAT_3D.set(chat_id or "")
    _USER_3D.set(user if isinstance(user, dict) else None)
    _made_enter(user, chat_id, _vget(v, "history_dir", "") if v is not None else "")
    return chat_id or ""


def _history_of(v, chat_id):
    folder = str(_vget(v, "history_dir", "") or "").strip()
    return _History.of(folder, chat_id, _USER_3D.get()) if folder else None


def _history_ref(v, chat_id, key):
    key = str(key or "").strip().lower()
    h = _history_of(v, chat_id)
    if h is None or not _IMG_KEY.fullmatch(key):
        return None
    e = h.get(key)
    return e.get("ref") if e else None


def _history_last(v, chat_id):
    h = _history_of(v, chat_id)
    for e in reversed(h.items if h is not None else []):
        if e.get("kind") not in _NOT_PICTURES and e.get("ref") and h.seen(e):
            return {"id": e.get("id"), "ref": e["ref"], "t": e.get("t") or 0, "turn": e.get("turn")}
    return None


def _history_add(v, chat_id, ref, kind, prompt="", size="", sha=None, model="3d-preview"):
    h = _history_of(v, chat_id)
    if h is None or not ref:
        return ""
    try:
        return h.add(ref, kind, model=model, prompt=prompt, size=size, sha=sha, journal=False)
    except Exception as e:
        print("tavro 3d: picture list: %s" % e, file=sys.stderr)
        return ""


def _history_find(v, chat_id, sha):
    h = _history_of(v, chat_id)
    e = h.by_sha(sha) if h is not None else None
    return e.get("id") if e else None


def _is_video_frame(v, chat_id, picture_id):
    """Whether a list id or a "tavro/..." reference names a frame taken from a video."""
    key = str(picture_id or "").strip()
    if key.startswith("tavro/") and "/vid_" in key:
        return True
    h = _history_of(v, chat_id)
    if h is None or not key:
        return False
    e = h.get(key.lower()) if _IMG_KEY.fullmatch(key.lower()) else next(
        (x for x in h.items if key.startswith("tavro/") and x.get("ref") == key), None)
    return bool(e) and (e.get("kind") == "frame" or "/vid_" in str(e.get("ref") or ""))


def _picture_list_refs(v=None, chat_id=None):
    """The ComfyUI references of the chat's picture list (written by the tools alone, like the record)."""
    c = _made_caller()
    folder = str(_vget(v, "history_dir", "") or "").strip() if v is not None else c["folder"]
    if not folder:
        return set()
    h = _History.of(folder, c["chat"] if chat_id is None else chat_id, _USER_3D.get())
    return {str(e.get("ref")) for e in h.items if e.get("ref")}


def _listed_refs(v, chat_id, state):
    """The caller's own pictures and models of this chat: the picture list, the record and the state (whose
    stored part the record has already narrowed)."""
    refs = _picture_list_refs(v, chat_id)
    refs.update(x for x in _made_values() if not x.startswith("file:"))
    refs.update(state.get("refs") or [])
    refs.update(state.get("images") or [])
    refs.update(state.get("mine") or [])
    refs.update(str(state[k]) for k in ("image", "mesh") if state.get(k))
    return refs


# -- rights: the caller's own pictures only --


def _is_admin(user):
    return str((user or {}).get("role") or "") == "admin"


async def _may_read_file(file_id, user):
    """A stored file counts when it is the caller's; administrators read every file."""
    if _is_admin(user):
        return True
    w = _webui()
    if w is None or not file_id:
        return False
    try:
        owner = await w.file_owner(file_id)
    except Exception:
        return False
    return bool(owner) and owner == str((user or {}).get("id") or "")


async def _comfy_token(v, token, state, user):
    """A ComfyUI output named by the model: only one of this chat's own pictures."""
    if not _is_admin(user) and token not in _listed_refs(v, _CHAT_3D.get(), state):
        raise PermissionError("%s is not a picture of this chat" % token)
    return await _fetch_3d(v, token)


async def _foreign_bytes(token, user):
    """Bytes of an address or file id the model named: web pictures through the guarded fetch, files only
    when they are the caller's."""
    token = str(token or "").strip()
    low = token.lower()
    if low.startswith("data:image/"):
        return _data_url_bytes(token)
    m = _FILE_ROUTE.search(token)
    if low.startswith(("http://", "https://")) and m is None:
        return await _http_get(token, _TOKEN_LIMIT, "image")
    file_id = m.group(1) if m else token if _FILE_ID.fullmatch(token) else ""
    if not file_id or not await _may_read_file(file_id, user):
        return None
    # the chat server's own route, never the host the token names
    return await _image_bytes_from_url("/api/v1/files/%s/content" % file_id, user)


# -- tokens --


async def _token_refs(v, raw, messages, files, state, user):
    """The pictures of one token, each with its label."""
    key = "".join(str(raw).split()).lower()
    chat_id = _CHAT_3D.get()
    found = list(state.get("refs") or [])
    if _IMG_KEY.fullmatch(key):
        ref = _history_ref(v, chat_id, key)
        if ref:
            return [(await _fetch_3d(v, ref), "picture %s (%s)" % (key, ref))]
    m = _PREVIEW_BACK.fullmatch(key)
    if key in ("previous", "prev") or m:
        n = int(m.group(1)) if m else 1
        images = list(state.get("images") or [])
        if n < 1 or n >= len(images):
            return []
        ref = images[-1 - n]
        return [(await _fetch_3d(v, ref), "preview %d step(s) back (%s)" % (n, ref))]
    m = _ATTACHED_TOKEN.fullmatch(key)
    if m:
        n, got = int(m.group(1)), await _latest_attachments(messages, files, user)
        if 1 <= n <= len(got) and got[n - 1] is None:
            raise ValueError(_unreadable_picture("Attached photo %d" % n))
        return [(got[n - 1], "attached photo %d" % n)] if 1 <= n <= len(got) else []
    m = _PHOTO_TOKEN.fullmatch(key)
    if m:
        n, urls = int(m.group(1)), _photo_urls(messages, files)
        k = n if n > 0 else len(urls) + n + 1 if n < 0 else 0
        if not 1 <= k <= len(urls):
            return []
        data = await _image_bytes_from_url(urls[k - 1], user)
        return [(data, "photo %d of the chat" % k)] if data else []
    if key == "attached":
        got = await _attached_images(messages, user, keep_gaps=True)
        if None in got:  # left out, every later picture would take another's number
            raise ValueError(_unreadable_picture("Attached photo %d" % (got.index(None) + 1)))
        if not got:
            got = [d for d in [await _file_bytes(f, user) for f in [f for f in files or [] if _is_image_file(f)][-4:]] if d]
        return [(d, "attached photo %d" % (k + 1) if len(got) > 1 else "attached photo") for k, d in enumerate(got)]
    m = _FOUND_TOKEN.fullmatch(key)
    if key == "found" or m:
        picks = list(enumerate(found, 1))
        if m:
            picks = [p for p in picks if p[0] == int(m.group(1))]
        return [(await _fetch_3d(v, ref), "found picture %d (%s)" % (n, ref)) for n, ref in picks]
    if key == "preview":
        ref = state.get("image")
        return [(await _fetch_3d(v, ref), "current preview (%s)" % ref)] if ref else []
    token = str(raw).strip()
    if token.startswith("tavro/"):
        data = await _comfy_token(v, token, state, user)
        label = "found picture %d (%s)" % (found.index(token) + 1, token) if token in found else token
        return [(data, label)]
    data = await _foreign_bytes(token, user)
    return [(data, token)] if data else []


async def _collect_refs(v, spec, messages, files, state, user, why=None):
    """(pictures, labels "image K: ...", tokens that gave nothing), in token order; nothing is cut here. `why`, a
    dict, gets each missing token's reason."""
    pictures, labels, missing = [], [], []
    for raw in [t.strip() for t in str(spec or "").split(",") if t.strip()]:
        try:
            got = await _token_refs(v, raw, messages, files, state, user)
        except Cancelled:
            raise
        except Exception as e:
            print("tavro 3d: reference %r: %s" % (raw, e), file=sys.stderr)
            got = []
            if why is not None:
                why[raw] = str(e).strip() or type(e).__name__
        if not got:
            missing.append(raw)
        for data, label in got:
            pictures.append(data)
            labels.append("image %d: %s" % (len(pictures), label))
    return pictures, labels, missing


# a grid or menu choice of the pictures' pages, sent back as the user's next message
_CHOICE_HEAD = re.compile(
    r"^\s*(референсы|references|мои\s+картинки|my\s+pictures|кадры\s+(?:из\s+)?видео|video\s+frames)(?![\w])"
    r"[^:]*:(.*)$", re.IGNORECASE | re.DOTALL)
_ID_CHARS = re.compile(r"[\w:/.\-]+")
_DASHES = "—–-"
_ROLES_BASE = ("основа", "base")
_ROLES_POSE = ("поза", "pose")


def _before_wishes(body):
    """The picks: the text before the first full stop that stands outside an id's square brackets (the
    wishes follow it). A dot counts as inside when the next bracket after it closes one."""
    cut, after = len(body), ""
    for i in range(len(body) - 1, -1, -1):
        ch = body[i]
        if ch in "[]":
            after = ch
        elif ch == "." and after != "]":
            cut = i
    return body[:cut]


def _choice_pick(part):
    """(number, bracketed id or None, roles text) of one pick "2 [img4] — face, pose", else None."""
    p = part.strip()
    n = 0
    while n < len(p) and p[n].isdecimal():
        n += 1
    if n == 0:
        return None
    number, rest, pid = p[:n], p[n:].lstrip(), None
    if rest.startswith("["):
        close = rest.find("]")
        if close > 1 and _ID_CHARS.fullmatch(rest, 1, close):
            pid, rest = rest[1:close], rest[close + 1:].lstrip()
    if not rest or rest[0] not in _DASHES:
        return None
    roles = rest[1:].strip()
    return (number, pid, roles) if roles and "\n" not in roles else None


def _chosen_refs(messages):
    """The references named by a grid or menu choice in the latest user message, or ""."""
    m = _CHOICE_HEAD.match(_last_user_text(messages) or "")
    if not m:
        return ""
    first, rest = [], []
    for part in _before_wishes(m.group(2)).split(";"):
        p = _choice_pick(part)
        if not p:
            continue
        roles = [r.strip().lower() for r in p[2].split(",") if r.strip()]
        if not roles or all(r in _ROLES_POSE for r in roles):
            continue  # that picture lends the pose only
        token = p[1] or "found:" + p[0]
        (first if any(r in _ROLES_BASE for r in roles) else rest).append(token)
    return ",".join(first + rest)


def _fill_references(references, messages, state, limit):
    """The references to use when the model passed none: a menu choice, else the user's new photos."""
    if str(references or "").strip():
        return str(references).strip()
    now, earlier = _attached_counts(messages)
    if now == 0:
        chosen = _chosen_refs(messages)
        if chosen:
            return chosen
        if _NO_REFS.search(_last_user_text(messages)) or state.get("image") or state.get("refs"):
            return ""
    n = now or earlier
    if n > 0:
        return ",".join("attached:%d" % k for k in range(1, min(n, limit) + 1))
    return ""


# -- the picture of image_to_3d --


async def _first_file(files, user):
    for f in files or []:
        if _is_image_file(f):
            data = await _file_bytes(f, user)
            if data:
                return data, str(f.get("name") or "attached image")
    return None


def _nothing_named(pid, why=""):
    return RuntimeError(
        "The picture '%s' gives nothing%s. Pass one the user means: an id of the chat's picture list (img1, img2, "
        "...), attached:N (photo N of the newest message with photos), photo:N, found:N, preview or an image_id of "
        "a result; or ask the user. Do NOT build from another picture." % (pid, ": " + why if why else ""))


async def _named_image(v, pid, files, messages, state, user):
    """(bytes, label) of the picture an image_id names, or the error naming it: never another picture."""
    m = _PICK_ID.match(pid)
    if m:
        word, n = m.group(1).lower(), int(m.group(2))
        if word == "attached":
            got = await _latest_attachments(messages, files, user)
            if 1 <= n <= len(got) and got[n - 1] is None:
                raise RuntimeError(_unreadable_picture("Attached photo %d" % n))
            if 1 <= n <= len(got):
                return got[n - 1], "attached photo %d" % n
            raise _nothing_named(pid, "the newest message with photos has %d" % len(got))
        pics = await _token_refs(v, "photo:%d" % n, messages, files, state, user)
        if pics:
            return pics[0]
        raise _nothing_named(pid, "the chat has %d photos" % len(_photo_urls(messages, files)))
    key = "".join(pid.split()).lower()
    if key in ("attached", "photo", "фото"):
        parts = _newest_parts(messages)
        if parts:
            data = await _image_bytes_from_url(parts[0], user)
            if not data:
                raise RuntimeError(_unreadable_picture("The attached photo"))
            return data, "attached photo 1"
        got = await _first_file(files, user)
        if got:
            return got
        raise _nothing_named(pid, "no photo is attached in this chat")
    try:
        ref = _history_ref(v, _CHAT_3D.get(), pid)
        if ref:
            return await _fetch_3d(v, ref), pid
        if pid.startswith("tavro/"):
            return await _comfy_token(v, pid, state, user), pid
        for f in files or []:
            inner = f.get("file") if isinstance(f.get("file"), dict) else {}
            if _is_image_file(f) and pid in (f.get("id"), f.get("name"), inner.get("id")):
                data = await _file_bytes(f, user)
                if not data:
                    raise ValueError("the chat server cannot give this attached file")
                return data, str(f.get("name") or "attached image")
        # the rest as reference tokens are read: previews back, found pictures, addresses and file ids
        pics = await _token_refs(v, pid, messages, files, state, user)
    except Cancelled:
        raise
    except Exception as e:
        raise _nothing_named(pid, str(e).strip() or type(e).__name__) from None
    if pics and pics[0][0]:
        return pics[0]
    raise _nothing_named(pid)


async def _resolve_image(v, image_id, files, messages, state, user):
    """(bytes, label) of the picture image_to_3d builds from, or None when nothing is named and nothing is there.
    A named picture that gives nothing is an error naming it."""
    pid = str(image_id or "").strip()
    if pid:
        return await _named_image(v, pid, files, messages, state, user)
    chat_id = _CHAT_3D.get()
    h = _history_of(v, chat_id)
    made = h.made_in_answer() if h is not None else None
    if made:  # a chained call: what this answer drew is newer than the message it answers
        return await _fetch_3d(v, h.get(made)["ref"]), made
    # a picture in the message that asks; an older one (its preview may have come since) is for the steps below
    for msg in _users(messages)[-1:]:
        parts = _image_parts(msg) if isinstance(msg.get("content"), list) else []
        if parts:
            data = await _image_bytes_from_url(parts[0], user)
            if not data:
                raise RuntimeError(_unreadable_picture("The picture in the latest message"))
            return data, "attached image"
    last = _history_last(v, chat_id)
    # the chat's order of messages decides, never the browser's clock against the PC's
    photos_after = last is not None and await _sent_after(last, messages, chat_id)
    if last is not None and not photos_after:
        with contextlib.suppress(Exception):
            return await _fetch_3d(v, last["ref"]), last["id"]
    if last is None and not await _last_upload_ts(chat_id) and state.get("image"):
        return await _fetch_3d(v, state["image"]), state["image"]
    parts = _newest_parts(messages)
    if parts:
        data = await _image_bytes_from_url(parts[-1], user)
        if not data:
            raise RuntimeError(_unreadable_picture("The newest attached picture"))
        return data, "earlier attached image"
    return await _first_file(files, user)
