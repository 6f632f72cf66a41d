# Which pictures an edit, a video or a GIF starts from: the model's short words turned into PNGs
# with ids in the chat's list; reference pictures found on the web; results shown in the chat.

_URL_LIMIT = 16 * 1024 * 1024
_FOUND_LIMIT = 12 * 1024 * 1024
# "\s*(?:[:#]\s*)?" rather than "\s*[:#]?\s*": two blank runs side by side split a long run every way
_PHOTO = re.compile(r"(photo|фото)\s*(?:[:#]\s*)?(-?\d+)")
_ATTACHED_N = re.compile(r"attached\s*(?:[:#]\s*)?(\d+)")
_FOUND_N = re.compile(r"found\s*(?:[:#]\s*)?(\d+)")
_IMG_N = re.compile(r"(?:img\s*)?(\d+)")


def _png_size(png):
    return "%dx%d" % _picture_size(png)


def _picture_format(url, data):
    """The format a picture's bytes or its data address name, for saying why it cannot be read."""
    head = bytes(data[:32]) if data else b""
    if head[4:8] == b"ftyp":
        brand = head[8:12].decode("latin-1").strip().lower()
        if brand in ("heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"):
            return "HEIC"
        if brand in ("avif", "avis"):
            return "AVIF"
    mime = str(url or "")[5:].split(";", 1)[0].split(",", 1)[0] if str(url or "").lower().startswith("data:") else ""
    kind = mime.split("/", 1)[-1].strip().upper() if mime.lower().startswith("image/") else ""
    return kind[:16] if kind and kind.replace("-", "").replace("+", "").replace(".", "").isalnum() else ""


def _why_unreadable(url, data):
    """Why picture bytes cannot be taken in: their size against the decoding limit, or their format."""
    if not data:
        return _L("её не удалось получить из чата", "it could not be fetched from the chat")
    limit = _decode_limit()
    try:
        with _open_raster(data) as img:  # the header only, by the raster formats alone: the size, without decoding
            w, h = img.size
    except Image.DecompressionBombError:
        w = h = None
    except Exception:
        kind = _picture_format(url, data)
        if kind:
            return _L("формат %s здесь не читается", "the %s format cannot be read here") % kind
        return _L("это не картинка известного формата", "it is not a picture in a known format")
    mp = _L("Мп", "MP")
    if w is None:
        return _L("слишком большая: больше %.0f %s, предел %.0f %s", "too large: over %.0f %s, the limit is %.0f %s") % (
            2 * limit / 1e6, mp, limit / 1e6, mp)
    if w * h > limit:
        return _L("слишком большая: %d×%d (%.0f %s), предел %.0f %s", "too large: %d×%d (%.0f %s), the limit is %.0f %s") % (
            w, h, w * h / 1e6, mp, limit / 1e6, mp)
    return _L("её не удалось прочитать", "it could not be decoded")


def _picture_name(url, messages, files):
    """How the user and the model name an attached picture: its number among the chat's photos."""
    urls = _photo_urls(messages, files)
    if url in urls:
        return _L("фото %d", "photo %d") % (urls.index(url) + 1)
    return _L("приложенная картинка", "the attached picture")


async def _pngs_of(urls, user, messages=None, files=None):
    """Each address's picture as PNG. A picture that cannot be had or read stays in its place, marked
    with why, so that no other picture is taken for it."""
    out = []
    for u in urls:
        data = await _image_bytes_from_url(u, user)
        try:
            if not data:
                raise ValueError("no bytes")
            out.append({"png": await _png_async(data), "id": None})
        except Exception as e:
            why = await asyncio.to_thread(_why_unreadable, u, data)
            print("tavro images: picture not read: %s (%s)" % (why, str(e).strip() or type(e).__name__),
                  file=sys.stderr)
            out.append({"png": None, "id": None, "name": _picture_name(u, messages, files), "unreadable": why})
    return out


def _unreadable_text(pictures):
    """The error of pictures that cannot be read: each named with why, and what the user can do."""
    said = "; ".join("%s: %s" % (p.get("name"), p.get("unreadable")) for p in pictures)
    return _L("Не читается %s. Пришлите её как JPEG или PNG (очень большое фото: уменьшенной копией).",
              "Cannot read %s. Send it as JPEG or PNG (a very large photo as a smaller copy).") % said


async def _attached(messages, files, user, latest_only=False):
    """The pictures of the newest user message that has any (or only the newest message), else the
    current message's picture files that no message carries; without ids. A picture that cannot be read
    is kept as such: the message still has pictures, and no older one stands in for it."""
    users = _user_messages(messages)
    for m in reversed(users[-1:] if latest_only else users):
        got = await _pngs_of(_image_parts(m), user, messages, files)
        if got:
            return got
    carried = {u for m in users for u in _image_parts(m)}
    return await _pngs_of([u for u in _file_urls(files) if u not in carried], user, messages, files)


async def _from_history(v, history, item_id):
    e = history.get(item_id)
    if e is None:
        raise KeyError("no %s in this chat" % item_id)
    if e.get("kind") == "video":
        raise ValueError("%s is a video, not a picture" % item_id)
    data = await _comfy_get_ref(v, e.get("ref"))
    if e.get("kind") == "gif" or str(e.get("ref") or "").lower().endswith(".gif"):
        data = await _png_async(data)  # the first frame
    return {"png": data, "id": item_id}


async def _register(v, history, png, kind="photo"):
    sha = _sha(png)
    same = history.by_sha(sha)
    if same is not None:
        return {"png": png, "id": same["id"]}
    ref = await _comfy_upload(v, png, kind="output", sub="studio/in")
    return {"png": png, "id": history.add(ref, kind, size=_png_size(png), sha=sha, unique=True)}


# The id of the message the answer replies to (the chat's user_message_id). A regeneration with a suggestion ("Add
# Details", "Suggest a change") sends the suggestion as one more user message after it: her words, but no turn of
# hers, and no message whose pictures the answer is about
_ASKING_ID = contextvars.ContextVar("tavro_asking_message", default="")
# Its text: a temporary chat's messages come as the browser sent them, with no ids
_ASKING_TEXT = contextvars.ContextVar("tavro_asking_text", default=None)


def _enter_turn(messages, metadata):
    """Sets, at the start of a call, which message asks and where what the call adds sits among the messages."""
    meta = metadata if isinstance(metadata, dict) else {}
    _ASKING_ID.set(str(meta.get("user_message_id") or ""))
    said = meta.get("user_message")
    _ASKING_TEXT.set(said.get("content") if isinstance(said, dict) and isinstance(said.get("content"), str) else None)
    _HISTORY_TURN.set(_user_turn(messages))


def _user_messages(messages):
    """The user's messages up to the asking one: the newest, unless the chat named another that is in the list (by
    its id, or by its text where no message has an id)."""
    users = [m for m in messages or [] if isinstance(m, dict) and m.get("role") == "user"]
    asking, text = _ASKING_ID.get(), _ASKING_TEXT.get()
    at = next((i for i in range(len(users) - 1, -1, -1) if asking and users[i].get("id") == asking), None)
    if at is None and text is not None and not any(m.get("id") for m in users):
        at = next((i for i in range(len(users) - 1, -1, -1) if _last_user_text([users[i]]) == text), None)
    return users if at is None else users[:at + 1]


def _asking_has_pictures(messages, files):
    """Whether the asking message carries pictures, where _attached with latest_only looks."""
    users = _user_messages(messages)
    if users and _image_parts(users[-1]):
        return True
    carried = {u for m in users for u in _image_parts(m)}
    return any(u not in carried for u in _file_urls(files))


def _user_turn(messages):
    """The place of the asking message among the user's messages (1 for the first)."""
    return len(_user_messages(messages))


def _latest_pictures_turn(messages):
    """The place among the user's messages of the newest one that carries pictures, 0 for none."""
    users = _user_messages(messages)
    return next((i + 1 for i in range(len(users) - 1, -1, -1) if _image_parts(users[i])), 0)


async def _sent_after(last, messages, chat_id):
    """Whether the user's latest pictures came after the list's last picture, by the chat's order of messages: a
    message's time is the browser's clock and the list's the PC's, and a phone a minute off would swap them. Only
    an entry written before entries knew their place falls back to the stored chat's upload time."""
    if last is None:
        return True
    if isinstance(last.get("turn"), int):
        return _latest_pictures_turn(messages) > last["turn"]
    sent = await _last_upload_ts(chat_id)
    return bool(sent) and sent >= int(last.get("t") or 0)


async def _default_pictures(v, messages, files, history, user):
    made = history.made_in_answer()
    if made:  # a chained call: what this answer made is newer than the message it answers
        return [await _from_history(v, history, made)]
    got = await _attached(messages, files, user, latest_only=True)
    seen = history.last_seen_id()
    if not got:
        last = history.get(seen) if seen else None
        if await _sent_after(last, messages, history.chat_id):
            got = await _attached(messages, files, user)
    if got:
        return got[:1]
    if seen:
        return [await _from_history(v, history, seen)]
    return []


async def _token_pictures(v, token, messages, files, history, user):
    """The pictures one token names. "default" may name none; any other token that names nothing raises
    why, so that no other picture moves into its place."""
    if token == "default":
        return await _default_pictures(v, messages, files, history, user)
    if token == "last":
        if not history.last_id():
            raise LookupError(_L("в этом чате ещё нет картинок", "this chat has no pictures yet"))
        return [await _from_history(v, history, history.last_id())]
    m = _PHOTO.fullmatch(token)
    if m:
        n, urls = int(m.group(2)), _photo_urls(messages, files)
        if n == 0 or abs(n) > len(urls):
            raise LookupError(_L("фото в чате: %d", "the chat has %d photo(s)") % len(urls))
        return await _pngs_of([urls[n - 1] if n > 0 else urls[n]], user, messages, files)
    if token == "attached" or _ATTACHED_N.fullmatch(token):
        got = await _attached(messages, files, user)
        m = _ATTACHED_N.fullmatch(token)
        n = int(m.group(1)) if m else 0
        if not got or (m is not None and not 1 <= n <= len(got)):
            raise LookupError(_L("приложенных картинок: %d", "%d picture(s) attached") % len(got))
        return got[n - 1:n] if m else got
    if token == "found" or _FOUND_N.fullmatch(token):
        ids = list(history.found)
        m = _FOUND_N.fullmatch(token)
        if m is not None:
            n = int(m.group(1))
            if not 1 <= n <= len(ids):
                raise LookupError(_L("найдено картинок: %d", "the search found %d picture(s)") % len(ids))
            return [await _from_history(v, history, ids[n - 1])]
        if not ids:
            raise LookupError(_L("найденных картинок нет", "no found pictures"))
        out = []
        for n, i in enumerate(ids, 1):
            # one left out would move the later ones up, and "image 3" would name another picture
            try:
                out.append(await _from_history(v, history, i))
            except Exception as e:  # noqa: BLE001 - the reason goes to the model
                raise LookupError(_L("found:%d (%s) не читается: %s", "found:%d (%s) cannot be read: %s") % (
                    n, i, str(e).strip() or type(e).__name__)) from None
        return out
    m = _IMG_N.fullmatch(token)
    if m:
        return [await _from_history(v, history, "img" + m.group(1))]
    raise LookupError(_L("это не имя картинки (last, attached, attached:2, photo:1, img5, found:1 или адрес)",
                         "it is not a picture name (last, attached, attached:2, photo:1, img5, found:1 or a web address)"))


async def _address_picture(address):
    """The picture at an address the user gave, or its place marked with why it could not be had or read:
    a picture the user named is never passed over in silence."""
    name = _L("картинка по адресу %s", "the picture at %s") % _short(address, 80)
    try:
        data = await _http_get(address, _URL_LIMIT, "image")
    except Exception as e:  # noqa: BLE001 - the fetch's own reason goes to the user
        return {"png": None, "id": None, "name": name,
                "unreadable": _L("её не удалось скачать (%s)", "it could not be downloaded (%s)") % (
                    str(e).strip()[:200] or type(e).__name__)}
    try:
        return {"png": await _png_async(data), "id": None}
    except Exception:  # noqa: BLE001
        return {"png": None, "id": None, "name": name, "unreadable": await asyncio.to_thread(_why_unreadable, address, data)}


async def _resolve_images(v, spec, limit, messages, files, history, user, batch=False, asking=False):
    """The pictures a spec names ("", "last", "photo:2", "attached:1", "found:3", "img5", an address),
    at most limit, each registered in the chat's list; with asking, the asking message's own pictures.
    A token that names nothing fails the call naming it; a picture ComfyUI refuses to take fails the call. An
    attached picture that cannot be read fails the call with its name and why; for a batch (batch on) the answer is
    (pictures, the unreadable ones) instead."""
    # only a spec with no words means the default picture; an empty place between commas adds nothing
    spec = str(spec or "").strip()
    tokens = [t.strip() for t in spec.split(",") if t.strip()] if spec else ["default"]
    out = list(await _attached(messages, files, user, latest_only=True)) if asking else []
    for raw in [] if asking else tokens:
        token = raw.lower()
        try:
            if token.startswith(("http://", "https://")):
                out.append(await _address_picture(raw))
            else:
                out.extend(await _token_pictures(v, token, messages, files, history, user))
        except Exception as e:  # noqa: BLE001 - a named picture is that one or an error naming it
            why = str(e.args[0] if isinstance(e, KeyError) and e.args else e).strip() or type(e).__name__
            raise LookupError(_L('"%s" не найдена: %s.', '"%s" names no picture: %s.') % (_short(raw, 60), why)
                              + _L(" Назовите картинки из list_images или попросите пользователя приложить их.",
                                   " Name pictures from list_images, or ask the user to attach them.")) from None
        if len(out) >= limit:
            break
    out = out[:limit]
    unread = [p for p in out if p.get("unreadable")]
    if unread and not batch:
        raise RuntimeError(_unreadable_text(unread))
    resolved = []
    for p in out:
        if p.get("unreadable"):
            continue
        if p.get("id") is None:
            try:
                p = await _register(v, history, p["png"])
            except Exception as e:
                # the picture is there but ComfyUI refused it: say that, never "attach a picture"
                raise RuntimeError(_L("ComfyUI не принял картинку: ", "ComfyUI did not take the picture: ")
                                   + (str(e).strip() or type(e).__name__)) from e
        resolved.append(p)
    return (resolved, unread) if batch else resolved


async def _show(v, refs, request, user, metadata, emit):
    """Stores each result as a file of the chat message; they reach the chat with the final status.
    Returns why a result could not be shown, or None: the results are made and listed either way."""
    if request is None:
        return None
    error = None
    for ref in refs:
        try:
            data = await _comfy_get_ref(v, ref)
            entry = await _store_file(request, user, metadata, data, "studio_%s.png" % uuid.uuid4().hex[:8],
                                      "image/png")
        except Exception as e:
            error = error or str(e).strip() or type(e).__name__
            print("tavro images: result not shown: %s" % error, file=sys.stderr)
            continue
        await emit.files([{"type": "image", "url": entry["url"]}])
    return error


def _not_shown(result, error):
    """The result of a made picture that could not be put in the chat, said so for the model."""
    if error:
        result["shown_to_user"] = False
        result["show_error"] = error
        result["show_note"] = ("Made and kept in the chat's list, but not shown in the chat (%s). Tell the user in "
                               "one line; the ids still work." % error)
    return result


def _next_for(result, shown_next):
    """What the model does next: shown_next when the result is in the chat, else never "already shown"."""
    if isinstance(result, dict) and result.get("shown_to_user") is False:
        return ("It is NOT shown in the chat: do not say it is shown and do not write links or markdown images. In one "
                "line tell the user it was made and kept in the chat's list as %s but could not be put in the chat "
                "(%s); the id still works." % (result.get("id") or ", ".join(
                    str(i.get("id")) for i in result.get("images") or [] if isinstance(i, dict)) or "?",
                    result.get("show_error") or "?"))
    return shown_next


def _not_shown_text(result):
    """The final status's addition for a result that could not be put in the chat."""
    error = result.get("show_error") if isinstance(result, dict) else None
    return _L(" (показать в чате не удалось: %s)", " (could not be shown in the chat: %s)") % error if error else ""


async def _found_pictures(rows, count, upload):
    """The search rows whose pictures download and are large enough, each uploaded: at most count
    (row, PNG, reference); a row whose picture fails to download or read is skipped, a failed upload raises."""
    out = []
    for row in rows:
        if len(out) >= count:
            break
        try:
            data = await _http_get(str(row.get("image") or ""), _FOUND_LIMIT, "image")
            png = await _reference_async(data)
        except Exception:
            continue
        if png is None:
            continue
        # ComfyUI refusing a picture fails the search: the next row would meet the same refusal
        out.append((row, png, await upload(png)))
    return out


async def _find_references(tool, query, count, chat_id, request, user, metadata, emit):
    v = tool.valves
    query = str(query or "").strip()
    try:
        count = _held_count(count, 4, 1, 6)
    except ValueError as e:
        return await _failed(emit, e)
    try:
        await emit.status(_L("Ищу картинки: ", "Searching images: ") + query)
        rows = await _search_images(query, count * 4)
        history = _History.of(v.history_dir, chat_id, user)
        records, refs, ids = [], [], []
        for row, png, ref in await _found_pictures(
                rows, count, lambda png: _comfy_upload(v, png, kind="output", sub="studio/found")):
            title = str(row.get("title") or "").strip()
            item_id = history.add(ref, "found", prompt=title or query, size=_png_size(png), sha=_sha(png))
            ids.append(item_id)
            refs.append(ref)
            records.append({"id": item_id, "found": "found:%d" % (len(records) + 1), "title": title,
                            "source": str(row.get("url") or "")})
        history.set_found(ids)
        unshown = _not_shown({}, await _show(v, refs, request, user, metadata, emit))
        await emit.status(_L("Найдено картинок: ", "Images found: ") + str(len(records)) + _not_shown_text(unshown),
                          True)
    except Exception as e:
        text = str(e).strip() or type(e).__name__
        await emit.status(_L("Поиск картинок не удался: ", "Image search failed: ") + text, True)
        return {"status": "error", "error": text}
    if records:
        use = "Use them as outfit_reference / pose_reference / edit_image images."
        if unshown:
            # the chat refused to store them: they are in the list, not in front of the user
            note = ("NOT shown in the chat (%s): do not say they are shown and do not write links or markdown "
                    "images. They are kept in the chat's list in this order; tell the user in one line. %s" % (
                        unshown["show_error"], use))
        else:
            note = "Shown to the user in this order. " + use
        return dict({"status": "ok", "images": records, "note": note}, **unshown)
    return {"status": "empty", "images": [], "note": "Nothing usable found: try another English query."}
