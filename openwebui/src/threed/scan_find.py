# The user's uploaded scans and videos, found through the chat server's file records: by id or name, among
# the current message's attachments, or the user's newest upload. Files of other users are refused by the
# owner's user id unless the caller's own record says administrator. A file named in the call is that one or
# an error naming it.

SCAN_EXTS = ("usdz", "usdc", "usda", "usd", "obj", "ply", "glb", "gltf", "stl", "3mf", "off", "zip")
_SCAN_READ_LIMIT = 1024 * 1024 * 1024  # a stored upload read whole into memory
_EMPTY_SCAN_TOKEN = re.compile(r"(?i)^(attached|attachment|video|file)(:\d+)?$")
_SCAN_PREFIX = re.compile(r"(?i)^scan:")


def _file_type(name):
    """The extension in lower case without the dot, or ""."""
    base = str(name or "").replace("\\", "/").rsplit("/", 1)[-1]
    return base.rsplit(".", 1)[1].lower() if "." in base else ""


def _stem(name):
    base = str(name or "").replace("\\", "/").rsplit("/", 1)[-1]
    return base.rsplit(".", 1)[0] if "." in base else base


def _scan_token(value):
    token = _SCAN_PREFIX.sub("", str(value or "").strip(), count=1).strip()
    return "" if _EMPTY_SCAN_TOKEN.fullmatch(token) else token


def _attachment_rows(files):
    """The current message's files as (id, name), newest first."""
    out = []
    for f in files or []:
        if not isinstance(f, dict):
            continue
        inner = f.get("file") if isinstance(f.get("file"), dict) else {}
        meta = inner.get("meta") if isinstance(inner.get("meta"), dict) else {}
        fid = str(f.get("id") or inner.get("id") or "")
        name = str(f.get("name") or meta.get("name") or inner.get("filename") or "")
        if fid:
            out.append((fid, name))
    return list(reversed(out))


async def _caller_record(user):
    """The caller's own user record from the chat server (id and role), else what the call carried."""
    uid = str((user or {}).get("id") or "")
    w = _webui()
    if w is not None and uid:
        with contextlib.suppress(Exception):
            rec = await w.user(uid)
            if rec is not None:
                get = rec.get if isinstance(rec, dict) else (lambda k, d=None: getattr(rec, k, d))
                return {"id": str(get("id") or uid), "role": str(get("role") or "")}
    return {"id": uid, "role": str((user or {}).get("role") or "")} if uid else None


def _mine(record, caller):
    if not record or not caller:
        return False
    return caller.get("role") == "admin" or (bool(caller.get("id")) and record.get("user_id") == caller["id"])


def _own_upload(name, exts):
    return _file_type(name) in exts and not name.startswith("tavro_")


class _ScanNotFound(LookupError):
    """A scan or video the call names that is none of the caller's files: the message names it and the
    caller's own uploads of that kind."""


async def _named_missing(w, token, caller, exts):
    names = []
    if caller and caller.get("id"):
        names = [r["name"] for r in await w.user_files(caller["id"]) if _own_upload(r["name"], exts)]
    shown = ", ".join(names[:12]) + (", …" if len(names) > 12 else "")
    return _ScanNotFound('No file "%s" among your uploads%s.' % (token, "; yours: " + shown if names else ""))


async def _find_scan(value, files, user, exts=SCAN_EXTS):
    """(bytes, file name, file id) of the scan or video the call means, or None when the call names none and
    none is attached or uploaded. A file the call names is that file or _ScanNotFound: never an attachment or
    the newest upload instead."""
    w = _webui()
    if w is None:
        return None
    caller = await _caller_record(user)
    token = _scan_token(value)
    exts = tuple(exts)
    found = None
    named = bool(token) and token.lower() not in ("latest", "last", "auto")
    if named:
        rec = await w.file_record(token)
        if rec is not None:
            found = rec if _mine(rec, caller) else None
        elif caller and caller.get("id"):
            # a name that a picture or a document shares with a scan means the scan
            rows = sorted(await w.user_files(caller["id"]), key=lambda r: _file_type(r["name"]) not in exts)
            folded = token.casefold()
            found = next((r for r in rows if token in (r["name"], _stem(r["name"]))), None) or next(
                (r for r in rows if folded in (r["name"].casefold(), _stem(r["name"]).casefold())), None)
        if found is None:
            raise await _named_missing(w, token, caller, exts)
    if found is None:
        for fid, name in _attachment_rows(files):
            if _own_upload(name, exts):
                rec = await w.file_record(fid)
                found = rec if _mine(rec, caller) else None
                if found is None:
                    return None
                break
    if found is None and caller and caller.get("id"):
        for r in await w.user_files(caller["id"]):
            if _own_upload(r["name"], exts):
                found = r
                break
    if found is None:
        return None
    data = await w.file_data(found, _SCAN_READ_LIMIT)
    if not data or len(data) > _SCAN_READ_LIMIT:
        if named:
            raise _ScanNotFound('The file "%s" has no stored copy that can be read.' % found["name"])
        return None
    return data, found["name"], found["id"]
