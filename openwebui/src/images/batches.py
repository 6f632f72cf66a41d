# One call over several pictures: each picture is its own queue job.

MAX_EACH = 24

# "each other" and "one another" are the people of the pictures together: one edit of them all
_TOGETHER = re.compile(r"\beach\s+other\b|\bone\s+another\b|друг\s+(?:\w{1,3}\s+)?друг", re.IGNORECASE)

# words that ask for each picture on its own. "All of them" / "всех" only gathers the pictures: "put all of
# them side by side" is one picture of them all, so it asks for no batch
# people type these with hyphens as often as with spaces ("one-by-one", "по-отдельности")
_ONE_BY_ONE = (r"\bone[\s-]+(?:by|after)[\s-]+(?:one|another|the[\s-]+other)\b|\bone\s+at\s+a\s+time\b|"
               r"по[\s-]+отдельности|(?<!\w)отдельно(?!\w)|по[\s-]+очереди|поочер[её]дно|(?<!\w)пачкой(?!\w)")
_EACH = re.compile(
    r"\beach\b|\bevery\s+(?:\w+\s+)?(?:one|single|photo|picture|image|pic|of)|\bseparately\b|\bindividually\b|"
    r"(?<!\w)кажд|" + _ONE_BY_ONE,
    re.IGNORECASE)

# all of them in one picture: a bare "each" may be about the people in it ("a hat on each person in one photo")
_JOINED = re.compile(
    r"\btogether\b|\bcombin|\bmerg|\bjoin|\bcollage|\bgroup\s+(?:photo|picture|shot|portrait)|\bside\s+by\s+side\b|"
    r"\b(?:one|a\s+single|the\s+same)\s+(?:picture|image|photo|scene|frame|shot|beach|place|background|table|sofa|"
    r"couch|bench|room|stage)\b|"
    r"вместе|объедин|совмест|соедин|коллаж|групп\w*\s+(?:фото|сним)|(?<!\w)рядом(?!\w)|"
    r"(?<!\w)(?:одн(?:ой|ом|у|а)|один|общ(?:ий|ей|ем|ую|ая)|един(?:ый|ой|ом|ую|ая))\s+"
    r"(?:картинк|фото|кадр|изображен|сцен|сним|пляж|фон|стол|диван|комнат)",
    re.IGNORECASE)

# each picture named on its own ("each photo", "every one of them", "каждую картинку"): a shared look or
# background ("the same background") is then what each gets, and only a word that merges them makes one edit
_OWN = re.compile(
    r"\beach\s+(?:of\s+(?:them|these|those|the)|one|photo|picture|image|pic)|"
    r"\bevery\s+(?:\w+\s+)?(?:one|photo|picture|image|pic)|кажд\w*\s+(?:из|картинк|фото|сним|изображен|кадр)|"
    r"\bseparately\b|\bindividually\b|" + _ONE_BY_ONE,
    re.IGNORECASE)
_MERGED = re.compile(r"\btogether\b|\bcombin|\bmerg|\bcollage|вместе|объедин|соедин|коллаж", re.IGNORECASE)


def _wants_each(messages):
    text = _TOGETHER.sub(" ", _last_user_text(messages))
    if _OWN.search(text):
        return not _MERGED.search(text)
    return bool(_EACH.search(text)) and not _JOINED.search(text)


def _batch_source(spec, messages, files):
    """(spec, asking) of a batch. Its obvious pictures are the asking message's own (asking); without any,
    the obvious picture alone, which after a made picture is that picture and runs as a plain call."""
    s = str(spec or "").strip().lower()
    if s in ("", "default"):
        return "default", _asking_has_pictures(messages, files)
    return spec, False


def _item_id(item):
    return item.get("id") if isinstance(item, dict) else item


async def _each(items, run, emit, what, messages=None, unread=()):
    """Runs one queue job per picture; one failure or cancel does not stop the others. Pictures that
    could not be read (unread) count among the batch as failures, each with its name and why."""
    items = list(items)[:MAX_EACH]
    unread = list(unread)[:max(0, MAX_EACH - len(items))]
    if len(items) == 1 and not unread:
        return await run(items[0], 0, emit)
    n = len(items) + len(unread)
    if items:
        await emit.status(
            _L("%s: %d шт., ставлю каждую в очередь…", "%s: %d pictures, queueing each…") % (what, n)
        )
    tasks = []
    for i, item in enumerate(items):
        tasks.append(asyncio.ensure_future(run(item, i, _BatchEmitter(emit, i + 1, n))))
        await asyncio.sleep(0)  # let it reach the queue, so the queue keeps the pictures' order
    outcomes = await asyncio.gather(*tasks, return_exceptions=True)
    results = []
    for item, out in zip(items, outcomes):
        if isinstance(out, Cancelled):
            out = {"status": "cancelled", "from": _item_id(item)}
        elif isinstance(out, BaseException):
            out = {"status": "error", "from": _item_id(item), "error": str(out).strip() or type(out).__name__}
        results.append(out)
    for p in unread:
        results.append({"status": "error", "from": p.get("name"), "error": _unreadable_text([p])})
    made = [r for r in results if isinstance(r, dict) and r.get("status") == "ok"]
    cancelled = sum(1 for r in results if isinstance(r, dict) and r.get("status") == "cancelled")
    failed = [r for r in results if not (isinstance(r, dict) and r.get("status") in ("ok", "cancelled"))]
    # made and listed, but the chat refused to store it: counted as made, never as shown
    unshown = [r for r in made if r.get("shown_to_user") is False]
    first_error = next((str(r.get("error") or "?") if isinstance(r, dict) else "?" for r in failed), "")
    if made:
        text = _L("Готово: %d из %d", "Done: %d of %d") % (len(made), n)
        if failed:
            text += _L(", не удалось: %d (%s)", ", %d failed (%s)") % (len(failed), first_error)
        if cancelled:
            text += _L(", отменено: %d", ", %d cancelled") % cancelled
    elif failed:
        # nothing was made: the failure's own line and reason, never the success icon
        text = _L("Не удалось: %d из %d (%s)", "Failed: %d of %d (%s)") % (len(failed), n, first_error)
        if cancelled:
            text += _L(", отменено: %d", ", %d cancelled") % cancelled
    else:
        text = _L("Отменено: %d из %d", "Cancelled: %d of %d") % (cancelled, n)
    if unshown:
        text += _L(", не показано в чате: %d (%s)", ", %d could not be shown in the chat (%s)") % (
            len(unshown), unshown[0].get("show_error") or "?")
    await emit.status(text, True)
    shown = len(made) > len(unshown)
    result = {
        "status": "ok" if made else "error" if failed else "cancelled",
        "made": len(made),
        "of": n,
        "results": results,
        "shown_to_user": shown,
        "next": ("The pictures are already shown. " if shown else "") + "Say in one line which "
        "ids were made, and which pictures failed with their errors.",
    }
    if unshown:
        result["show_note"] = ("%d of the made pictures (%s) are kept in the chat's list but could not be shown in "
                               "the chat (%s). Tell the user in one line; the ids still work." % (
                                   len(unshown), ", ".join(str(r.get("id")) for r in unshown),
                                   unshown[0].get("show_error") or "?"))
    return result
