"""
title: Tavro Studio — файлы ПК
author: Tavro Studio
version: 1.0.0
description: Файлы этого ПК для администратора чата: поиск, чтение, запись, правка, перемещение и удаление в корзину.
"""

# Assembled by openwebui/build.py from openwebui/src/; edit the modules there, not this file.


# ---- common/base.py ----

import asyncio
import contextlib
import contextvars
import json
import os
import re
import sys
import time
import uuid

from pydantic import BaseModel, Field


def _shared(name, make):
    """One object per chat-server process, shared by every Tavro module loaded into it."""
    attr = "_tavro_" + name
    obj = getattr(sys, attr, None)
    if obj is None:
        obj = make()
        setattr(sys, attr, obj)
    return obj


# Language of this module's user texts: "ru" or "en", set from the language valve.
_LANG = "ru"


def _set_lang(value):
    global _LANG
    _LANG = "en" if str(value or "").strip().lower().startswith("en") else "ru"
    return _LANG


def _L(ru, en):
    return en if _LANG == "en" else ru


class _FollowsLanguage:
    """Base of a tool whose texts follow its language valve: the chat server assigns a fresh valves
    record before calls, and the language is taken from it then."""

    def __setattr__(self, name, value):
        if name == "valves":
            _set_lang(getattr(value, "language", ""))
        object.__setattr__(self, name, value)


_OFF_WORDS = ("false", "off", "no", "0", "none", "нет", "nein")
_ON_WORDS = ("true", "on", "yes", "1", "да", "ja")


def _switch(value, default, name):
    """A yes/no argument as the chat model may send it: a boolean, a number or a word ("false", "нет", "0" are
    off, though any non-empty text is truthy); left out, the default. Any other text is an error naming the
    argument: read as yes or as no, it would do what nobody asked."""
    if isinstance(value, bool):
        return value
    if isinstance(value, (int, float)):
        return value != 0 if value == value and abs(value) != float("inf") else default
    word = str(value if value is not None else "").strip().lower()
    if not word:
        return default
    if word in _OFF_WORDS:
        return False
    if word in _ON_WORDS:
        return True
    raise ValueError('%s must be true or false (yes or no), not "%s"' % (name, _short(value)))


# counts the chat model writes as words
_COUNT_WORDS = {w: n for n, words in enumerate((
    (), ("one", "a", "an", "single", "один", "одна", "одну", "одно"), ("two", "a couple", "pair", "два", "две", "пара"),
    ("three", "три"), ("four", "четыре"), ("five", "пять"), ("six", "шесть"), ("seven", "семь"),
    ("eight", "восемь"), ("nine", "девять"), ("ten", "десять"))) for w in words}


def _said_int(value, default, name="count"):
    """A whole number the model gave (2, "2", "2.0", "two"); left out, the default. Any other text is an error
    naming the argument. The functions declare such arguments as `int | str`: for a bare `int` the chat server
    converts text with int() before the tool runs, and "2.0" or "two" never reach this."""
    if value is None or (isinstance(value, str) and not value.strip()):
        return default
    said = " ".join(str(value).strip().lower().split())
    try:
        if said in _COUNT_WORDS:
            return _COUNT_WORDS[said]
        if said.lstrip("+-").isdigit():  # exact: a float holds no long seed whole
            return int(said)
        return int(round(float(said.replace(",", "."))))
    except (ValueError, OverflowError, TypeError):
        raise ValueError("%s must be a whole number, not '%s'" % (name, _short(str(value)))) from None


def _held_count(count, default, low, high, name="count"):
    """A count the model gave, held between low and high; a missing one is the default."""
    try:
        n = _said_int(count, default, name)
    except ValueError:
        raise ValueError("%s must be a number from %d to %d, not '%s'" % (name, low, high, _short(str(count)))) from None
    return max(low, min(high, n))


def _strip_end(text, marks=".,;"):
    """The text without trailing blanks and marks (a loop: a pattern anchored at the end is still tried from
    every mark of a long run inside the text)."""
    t = str(text or "")
    end = len(t)
    while end and (t[end - 1].isspace() or t[end - 1] in marks):
        end -= 1
    return t[:end]


def _ru_count(n, one, few, many):
    """n with the Russian noun form its number takes (1 кадр, 2 кадра, 5 кадров)."""
    tail = n % 100
    form = many if 11 <= tail <= 14 else one if n % 10 == 1 else few if 2 <= n % 10 <= 4 else many
    return "%d %s" % (n, form)


def _dur(seconds, coarse=False):
    """A wait or run time for a status line: seconds below a minute, then minutes and seconds up to ten
    minutes; coarse gives whole minutes (rounded) from the first minute on."""
    s = max(1, int(seconds))
    if s < 60:
        return "~%d %s" % (s, _L("с", "s"))
    if coarse:
        return "~%d %s" % (round(s / 60), _L("мин", "min"))
    m, r = divmod(s, 60)
    if s < 600:
        return "~%d %s %02d %s" % (m, _L("мин", "min"), r, _L("с", "s"))
    return "~%d %s" % (m, _L("мин", "min"))


def _utf8_text(text):
    """Text that UTF-8 can hold: a lone surrogate (from a tool argument, a web title, a pasted message)
    becomes U+FFFD, and a split pair is joined, so that a file write never fails on it."""
    return text.encode("utf-16", "surrogatepass").decode("utf-16", "replace")


def _write_atomic(path, text):
    """Writes text through a temporary file beside it and a rename, so that a reader finds the old file or
    the new one, never a part; True on success, errors swallowed."""
    # a name of its own per write: two chat-server processes writing one file never share a temporary file
    tmp = "%s.%d-%s.tmp" % (path, os.getpid(), uuid.uuid4().hex[:12])
    made = False
    try:
        with open(tmp, "x", encoding="utf-8", newline="\n") as f:
            made = True
            f.write(_utf8_text(text))
        os.replace(tmp, path)
        return True
    except Exception:
        if made:
            with contextlib.suppress(Exception):
                os.remove(tmp)
        return False


_UNSAFE_NAME = re.compile(r"[^A-Za-z0-9_-]")


def _file_key(text, fallback):
    """A file name from an id: only letters, digits, "_" and "-", at most 80 characters."""
    return _UNSAFE_NAME.sub("_", str(text or ""))[:80] or fallback


def _json_line(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def _read_json(path):
    """The decoded file, or None when it is missing or broken."""
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except Exception:
        return None


# The attached-file markup Open WebUI puts before the user's words: a whole <attached_files> block, or a
# lone open or close tag of attached_files, file, image_files or files. It is cut by a scanner rather than a
# pattern: each "<" is looked at once, so a long message costs linear time on the chat server's one loop.
_MARKUP_TAGS = ("attached_files", "image_files", "files", "file")
_MARKUP_END = "</attached_files>"
_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


class _Finder:
    """str.find from rising starts, each answer reused while it still lies ahead: linear in all."""

    def __init__(self, text, what):
        self.text, self.what, self.at = text, what, None

    def __call__(self, start):
        if self.at is None or (0 <= self.at < start):
            self.at = self.text.find(self.what, start)
        return self.at


def _markup_tag(text, low, i, gt):
    """(end, name, closing) of a markup tag whose "<" is at i, else None."""
    j = i + 1
    closing = low.startswith("/", j)
    j += closing
    for name in _MARKUP_TAGS:
        k = j + len(name)
        if low.startswith(name, j) and not (k < len(text) and (text[k].isalnum() or text[k] == "_")):
            end = gt(k)
            return (end + 1, name, closing) if end >= 0 else None
    return None


def _last_user_text(messages):
    """Text of the last user message; a message of several parts joins its text parts."""
    for m in reversed(messages or []):
        if not isinstance(m, dict) or m.get("role") != "user":
            continue
        c = m.get("content")
        if isinstance(c, str):
            return c
        if isinstance(c, list):
            return " ".join(
                p.get("text") or "" for p in c if isinstance(p, dict) and p.get("type") == "text"
            )
        return ""
    return ""


def _plain_request(text):
    """The user's words without the attached-file markup, blanks collapsed."""
    text = str(text or "")
    low = text.translate(_ASCII_LOWER)  # same length, so its places are the text's
    gt, close = _Finder(low, ">"), _Finder(low, _MARKUP_END)
    out, pos, i = [], 0, low.find("<")
    while i >= 0:
        tag = _markup_tag(text, low, i, gt)
        if tag is None:
            i = low.find("<", i + 1)
            continue
        end, name, closing = tag
        if name == "attached_files" and not closing and close(end) >= 0:
            end = close(end) + len(_MARKUP_END)
        out += [text[pos:i], " "]
        pos = end
        i = low.find("<", end)
    out.append(text[pos:])
    return " ".join("".join(out).split())


def _short(text, n=40):
    t = " ".join(str(text or "").split())
    return t if len(t) <= n else t[: n - 1] + "…"


def _said(messages, fallback=""):
    """The user's own words for the queue: the plain last user message, else the fallback, shortened."""
    return _short(_plain_request(_last_user_text(messages)) or fallback)


# ---- common/webui.py ----

# Open WebUI's internals, reached only through this adapter. It is imported lazily, so the
# tool also loads outside the chat server, and tests put a stand-in into _WEBUI.
_WEBUI = None


class _OpenWebUI:
    """The chat server's own stores, as the tools use them."""

    async def memories(self, user_id):
        """The user's memories; None when the store could not be read (it answers a failure so)."""
        from open_webui.models.memories import Memories

        rows = await Memories.get_memories_by_user_id(user_id)
        return None if rows is None else [m.model_dump() for m in rows]

    async def add_memory(self, user_id, content, memory_type="user", path=None, meta=None):
        from open_webui.models.memories import Memories

        m = await Memories.insert_new_memory(user_id, content, memory_type=memory_type, path=path, meta=meta)
        return m.model_dump() if m else None

    async def update_memory(self, memory_id, user_id, content, memory_type="user"):
        from open_webui.models.memories import Memories

        m = await Memories.update_memory_by_id_and_user_id(memory_id, user_id, content, memory_type=memory_type)
        return m.model_dump() if m else None

    async def user(self, user_id):
        """The chat server's own user record (what its handlers take), or None."""
        from open_webui.models.users import Users

        return await Users.get_user_by_id(str(user_id or "")) if user_id else None

    async def chat(self, chat_id):
        """The stored chat's content (with "history"), or None."""
        from open_webui.models.chats import Chats

        c = await Chats.get_chat_by_id(chat_id)
        return (c.chat or {}) if c else None

    async def upload(self, request, user, data, name, content_type, metadata):
        """Stores bytes as a file of the user, without processing; returns {"id", "name"}."""
        import io

        from fastapi import UploadFile
        from open_webui.routers.files import upload_file_handler

        file = UploadFile(file=io.BytesIO(data), filename=name, headers={"content-type": content_type})
        item = await upload_file_handler(request, file=file, metadata=metadata, process=False, user=user)
        return {"id": item.id, "name": (item.meta or {}).get("name") or item.filename}

    async def link(self, chat_id, message_id, file_ids, user_id):
        from open_webui.models.chats import Chats

        await Chats.insert_chat_files(chat_id=chat_id, message_id=message_id, file_ids=list(file_ids), user_id=user_id)

    async def file_owner(self, file_id):
        """The id of the user who stored a file, or None."""
        from open_webui.models.files import Files

        f = await Files.get_file_by_id(str(file_id or ""))
        return str(f.user_id) if f else None

    @staticmethod
    def _file_row(f):
        meta = f.meta or {}
        return {"id": str(f.id), "user_id": str(f.user_id), "name": str(meta.get("name") or f.filename or ""),
                "created_at": int(f.created_at or 0), "path": f.path}

    async def file_record(self, file_id):
        """A stored file's id, owner, name and time, or None."""
        from open_webui.models.files import Files

        f = await Files.get_file_by_id(str(file_id or "")) if file_id else None
        return self._file_row(f) if f else None

    async def user_files(self, user_id):
        """The records of a user's stored files, newest first."""
        from open_webui.models.files import Files

        rows = [self._file_row(f) for f in await Files.get_files_by_user_id(str(user_id or "")) or []]
        return sorted(rows, key=lambda r: r["created_at"], reverse=True)

    async def file_data(self, record, limit):
        """The stored bytes of a file record; None past `limit` bytes or when the store has no copy."""
        import asyncio
        import os

        from open_webui.storage.provider import Storage

        if not record or not record.get("path"):
            return None
        local = await asyncio.to_thread(Storage.get_file, record["path"])
        if not local or not os.path.isfile(local) or os.path.getsize(local) > limit:
            return None
        with open(local, "rb") as fh:
            return fh.read(limit + 1)

    def file_url(self, request, file_id):
        return str(request.app.url_path_for("get_file_content_by_id", id=file_id))

    async def data_url(self, url, user):
        """A picture address (a file route, a file id or a web address) as a data address, with the user's rights."""
        from open_webui.utils.files import get_image_base64_from_url

        return await get_image_base64_from_url(url, user=user)

    async def complete(self, request, form, user):
        """The chat server's own completion with filters and the preset's system prompt bypassed; the
        request's flags are put back afterwards, since the chat's own call goes on with this request."""
        from open_webui.utils.chat import generate_chat_completion

        state = request.state
        saved = {k: getattr(state, k) for k in ("bypass_filter", "bypass_system_prompt") if hasattr(state, k)}
        try:
            return await generate_chat_completion(request, form, user, bypass_filter=True, bypass_system_prompt=True)
        finally:
            for k in ("bypass_filter", "bypass_system_prompt"):
                if k in saved:
                    setattr(state, k, saved[k])
                elif hasattr(state, k):
                    delattr(state, k)


def _webui():
    """The adapter, or None outside Open WebUI."""
    global _WEBUI
    if _WEBUI is None:
        try:
            import open_webui.models.memories  # noqa: F401
        except Exception:
            return None
        _WEBUI = _OpenWebUI()
    return _WEBUI


# ---- common/safepaths.py ----

# The one way to join a path taken from a chat, a data file, a setting or a download under its root:
# absolute paths, drive and root names, ".." and control characters are refused, as the launcher does.
import os
import re
from pathlib import Path

_PARTS = re.compile(r"[/\\]")


def _has_bytes(name):
    """Whether the system can be given the name: a lone surrogate (an escape in JSON) has no bytes."""
    try:
        os.fsencode(name)
    except UnicodeEncodeError:
        return False
    return True


def _unsafe(rel):
    """Why rel may not be joined under a root, or "" when it may."""
    if not rel:
        return "empty"
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in rel):
        return "control character"
    if not _has_bytes(rel):
        return "no file name"
    if rel[0] in "/\\":
        return "absolute"
    if len(rel) >= 2 and rel[1] == ":":
        return "drive name"
    if any(p == ".." for p in _PARTS.split(rel)):
        return "parent reference"
    return ""


def inside(base, path) -> Path | None:
    """path joined under base and resolved with links followed; None when path is refused or when the
    result (through a link, say) lies outside base."""
    rel = os.fspath(path) if isinstance(path, os.PathLike) else path
    if not isinstance(rel, str) or _unsafe(rel) or not str(base or ""):
        return None
    root = Path(os.path.realpath(base))
    out = Path(os.path.realpath(root.joinpath(*[p for p in _PARTS.split(rel) if p not in ("", ".")])))
    return out if out == root or root in out.parents else None


def within(base, path) -> Path | None:
    """An absolute path (links followed) when it lies strictly inside base; None otherwise. For paths this
    system wrote earlier and reads back from a store its user can edit."""
    p = os.fspath(path) if isinstance(path, os.PathLike) else path
    if not isinstance(p, str) or not p or not str(base or "") or any(ord(c) < 0x20 for c in p) or not _has_bytes(p):
        return None
    root = Path(os.path.realpath(base))
    out = Path(os.path.realpath(p))
    return out if root in out.parents else None


# ---- files/paths.py ----

# The PC-files tool's paths: resolving what the chat names, the closed studio files, and the places
# no change may touch (system folders, drive roots, the home folder as a whole).
import errno
import fnmatch
import stat
import threading

READ_MAX_CHARS = 60000
TEXT_MAX_BYTES = 20 * 2**20
FIND_LIMIT_S = 25
SKIP_DIRS = ("$recycle.bin", "system volume information", "$windows.~bt", "$windows.~ws", "windows.old")
LIST_MAX = 500
PATH_MAX_BYTES = 4095  # the longest path the system opens (Linux's PATH_MAX, less its closing NUL)

# changes never go below these; every top-level "lib…" folder counts as well
_SYSTEM_DIRS = ("/bin", "/boot", "/dev", "/etc", "/opt", "/proc", "/run", "/sbin", "/sys", "/usr", "/var")
# kernel trees a search never walks: endless, and some of their files block a reader
_NO_WALK = ("/proc", "/sys", "/dev")
_MOUNTS_FILE = "/proc/self/mounts"
_FILESYSTEMS_FILE = "/proc/filesystems"
_NET_FS = ("nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "9p", "virtiofs")
_SIDECARS = ("-wal", "-shm", "-journal")


class _Refused(Exception):
    """A refusal: its text is the error of the result."""


def _within(path, folder):
    """path equals folder or lies below it (both absolute and resolved)."""
    if path == folder:
        return True
    return path.startswith(folder if folder.endswith("/") else folder + "/")


def _expand(raw):
    """Blanks and surrounding double quotes trimmed, a leading "~" taken for the home folder. Nothing else
    is expanded: a variable such as %OPENAI_API_KEYS% would put the chat server's secrets into a path, and
    from there into a refusal the chat shows."""
    s = str(raw if raw is not None else "").strip()
    if s.startswith('"') or s.endswith('"'):
        s = s.strip('"').strip()
    return os.path.expanduser(s) if s == "~" or s.startswith("~/") else s


def _home():
    return os.path.realpath(os.path.expanduser("~"))


def _workspace(v):
    """The chat's working folder, resolved and created when missing."""
    w = _expand(getattr(v, "workspace", "")) or os.path.join(os.path.expanduser("~"), "Tavro-workspace")
    try:
        _nameable(w)
    except _Refused as e:
        raise _Refused(_L("Рабочая папка в настройках инструмента: ", "The workspace in the tool's settings: ")
                       + str(e)) from None
    w = os.path.realpath(os.path.abspath(w))
    os.makedirs(w, exist_ok=True)
    return w


def _resolved(s, ws):
    if os.path.isabs(s):
        return os.path.realpath(s)
    p = inside(ws, s)
    if p is None:
        raise _Refused(
            _L("Относительный путь должен оставаться внутри рабочей папки (без «..» и без ссылок наружу); "
               "дайте полный путь: ",
               "A relative path must stay inside the workspace (no \"..\", no link out of it); give the full path: ")
            + s
        )
    return str(p)


def _nameable(s):
    """Refuses a path no file system can name: a NUL byte ends the name the system is given, and a lone
    surrogate (from an escape in the chat's JSON) has no bytes at all."""
    if "\0" in s:
        raise _Refused(_L("В пути не может быть нулевого символа (NUL): ", "A path cannot hold a NUL character: ")
                       + ascii(s))
    try:
        os.fsencode(s)
    except UnicodeEncodeError:
        raise _Refused(_L("Путь содержит символ, которого нет в именах файлов: ",
                          "The path holds a character no file name can have: ") + ascii(s)) from None


def _resolve(raw, ws, follow=True):
    """The one resolution of a path named in the chat: checks and the operation both use what this
    returns. A relative path stays below the workspace. With follow off the last part is not followed
    (deleting or moving a link acts on the link); the folders above it are."""
    p = _resolve_named(raw, ws, follow)
    if len(os.fsencode(p)) > PATH_MAX_BYTES:
        raise _Refused(_L("Путь длиннее, чем принимает система (%d байт, не больше %d): ",
                          "The path is longer than the system takes (%d bytes, at most %d): ")
                       % (len(os.fsencode(p)), PATH_MAX_BYTES) + p[:200] + "…")
    return p


def _resolve_named(raw, ws, follow):
    s = _expand(raw)
    _nameable(s)
    if not s:
        return ws
    if follow:
        return _resolved(s, ws)
    seps = "/" if os.path.isabs(s) else "/\\"
    trimmed = s.rstrip(seps)
    cut = max(trimmed.rfind(c) for c in seps)
    head, name = trimmed[:cut + 1], trimmed[cut + 1:]
    if name in ("", ".", "..") or (not os.path.isabs(s) and _unsafe(s)):
        return _resolved(s, ws)
    return os.path.join(_resolved(head, ws) if head else ws, name)


class _Closed:
    """The studio's closed files with their SQLite sidecars, by path and by device and inode, so that a
    link or a hard link to one is closed as well."""

    def __init__(self, valve):
        self.paths, self.ids = set(), set()
        for entry in str(valve or "").split(";"):
            entry = _expand(entry)
            try:
                _nameable(entry)
            except _Refused:
                continue  # names no file: nothing to close
            if not entry:
                continue
            for p in [entry] + [entry + s for s in _SIDECARS]:
                self.paths.update({os.path.abspath(p), os.path.realpath(p)})
                try:
                    st = os.stat(p)
                except OSError:
                    continue
                if stat.S_ISREG(st.st_mode):
                    self.ids.add((st.st_dev, st.st_ino))

    def holds(self, path, st=None):
        # below a closed path counts too: webui.db-journal/x.txt would make the database's sidecar a folder
        if any(_within(path, p) for p in self.paths):
            return True
        if not self.ids:
            return False
        if st is None:
            try:
                st = os.stat(path)
            except OSError:
                return False
        return (st.st_dev, st.st_ino) in self.ids

    def below(self, folder):
        """A closed file lies somewhere below folder (moving or deleting it would take the file along)."""
        return any(p != folder and _within(p, folder) for p in self.paths)


def _closed_text():
    return _L("Этот файл студии закрыт: в нём ключи и пароли.", "This studio file is closed: it holds keys and passwords.")


def _system_folder(path):
    top = path.split("/")[1] if path.startswith("/") else ""
    if top and ("/" + top in _SYSTEM_DIRS or top.startswith("lib")):
        return "/" + top
    return ""


def _unescape_mount(s):
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), s)


def _mount_points():
    """Mount points of real filesystems (on a block device or a network share), folders only."""
    try:
        with open(_FILESYSTEMS_FILE, encoding="utf-8") as f:
            block = {ln.split()[-1] for ln in f if ln.strip() and not ln.startswith("nodev")}
        with open(_MOUNTS_FILE, encoding="utf-8") as f:
            rows = [ln.split() for ln in f]
    except OSError:
        return []
    out = []
    for row in rows:
        if len(row) < 3:
            continue
        src, where, kind = _unescape_mount(row[0]), _unescape_mount(row[1]), row[2]
        if (kind in block or kind in _NET_FS) and not src.startswith("/dev/loop") and os.path.isdir(where):
            out.append(os.path.realpath(where))
    return out


def _drives():
    """What stands for the PC's drives: "/" and the real filesystems mounted outside the system folders."""
    return sorted({"/"} | {m for m in _mount_points() if not _system_folder(m)})


def _check(path, closed, change, st=None):
    """Refuses a closed file, and for a change every place that no change may touch."""
    if closed.holds(path, st):
        raise _Refused(_closed_text())
    if not change:
        return
    sysdir = _system_folder(path)
    if sysdir:
        raise _Refused(_L("Файлы в %s менять нельзя.", "Files in %s cannot be changed.") % sysdir)
    if path == "/" or path in _mount_points() or _within(_home(), path):
        raise _Refused(_L("Корень диска или всю папку пользователя менять нельзя.",
                          "A drive root or the whole user folder cannot be changed."))
    if closed.below(path):
        raise _Refused(_L("В этой папке лежит закрытый файл студии (ключи и пароли): целиком её менять нельзя.",
                          "This folder holds a closed studio file (keys and passwords): it cannot be changed as a whole."))


async def _is_admin(user):
    """The caller's own record on the chat server, found by id, must have the role "admin"."""
    uid = str((user or {}).get("id") or "") if isinstance(user, dict) else ""
    w = _webui()
    if not uid or w is None:
        return False
    try:
        record = await w.user(uid)
    except Exception:
        return False
    role = record.get("role") if isinstance(record, dict) else getattr(record, "role", None)
    return role == "admin"


# -- what is shown --


def _size(n):
    if n < 1024:
        return "%d B" % n
    for unit in ("KB", "MB", "GB"):
        n /= 1024.0
        if n < 1024 or unit == "GB":
            return "%.1f %s" % (n, unit)


def _when(t):
    return time.strftime("%Y-%m-%d %H:%M", time.localtime(t))


# -- text files --


def _is_binary(data):
    return b"\0" in data[:8192]


def _decode(data):
    """(text, encoding, had a byte-order mark, decoded with replacement characters)."""
    bom = data.startswith(b"\xef\xbb\xbf")
    try:
        return data[3:].decode("utf-8") if bom else data.decode("utf-8"), "utf-8", bom, False
    except UnicodeDecodeError:
        pass
    try:
        return data.decode("cp1251"), "cp1251", False, False
    except UnicodeDecodeError:
        return data.decode("utf-8", errors="replace"), "utf-8", False, True


def _open_regular(path, closed, flags=os.O_RDONLY, follow=False):
    """An open descriptor of the regular file at path (never a link swapped in, never a pipe or a device,
    never a closed file by its inode) with its status; raises _Refused."""
    try:
        fd = os.open(path, flags | os.O_NONBLOCK | os.O_CLOEXEC | (0 if follow else os.O_NOFOLLOW))
    except FileNotFoundError:
        raise _Refused(_L("Нет такого файла: ", "No such file: ") + path) from None
    except OSError as e:
        if e.errno in (errno.ELOOP, errno.ENXIO, errno.EISDIR):
            raise _Refused(_L("Нет такого файла: ", "No such file: ") + path) from None
        raise
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode) or closed.holds(path, st):
        os.close(fd)
        raise _Refused(_closed_text() if closed.holds(path, st) else _L("Нет такого файла: ", "No such file: ") + path)
    return fd, st


def _read_text_bytes(fd, st):
    """Up to TEXT_MAX_BYTES of an open file; None when the file is bigger."""
    if st.st_size > TEXT_MAX_BYTES:
        return None
    chunks, total = [], 0
    while total <= TEXT_MAX_BYTES:
        b = os.read(fd, min(1 << 20, TEXT_MAX_BYTES + 1 - total))
        if not b:
            break
        chunks.append(b)
        total += len(b)
    return None if total > TEXT_MAX_BYTES else b"".join(chunks)


def _name_matcher(pattern):
    return re.compile(fnmatch.translate((pattern or "*").lower()), re.DOTALL).match


class _PathLocks:
    """One lock per resolved path: changes of one path run one at a time."""

    def __init__(self):
        self.mu = threading.Lock()
        self.held = {}

    @contextlib.contextmanager
    def hold(self, *paths):
        keys = sorted(set(paths))
        with self.mu:
            locks = []
            for k in keys:
                entry = self.held.setdefault(k, [threading.Lock(), 0])
                entry[1] += 1
                locks.append(entry[0])
        try:
            for lk in locks:
                lk.acquire()
            try:
                yield
            finally:
                for lk in reversed(locks):
                    lk.release()
        finally:
            with self.mu:
                for k in keys:
                    entry = self.held[k]
                    entry[1] -= 1
                    if not entry[1]:
                        del self.held[k]


# ---- files/trash.py ----

# The desktop's Recycle Bin: the freedesktop Trash (files/ and info/*.trashinfo), in the home trash for
# the home's filesystem and in the filesystem's own top-level trash for others. Nothing is ever copied
# across filesystems or deleted for good: where no trash can take a path, the deletion is refused.
import itertools
from urllib.parse import quote


class _TrashRefused(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


_INFO = ".trashinfo"
_EXT_KEPT = 16  # bytes of an extension kept whole when a long name is shortened


def _whole_letters(b):
    """b without a UTF-8 letter cut at its end."""
    j = len(b)
    while j > 0 and b[j - 1] & 0xC0 == 0x80:
        j -= 1
    if j > 0 and b[j - 1] >= 0xC0:
        lead = b[j - 1]
        need = 2 if lead < 0xE0 else 3 if lead < 0xF0 else 4
        if len(b) - (j - 1) < need:
            return b[:j - 1]
    return b


def _entry_name(name, n, limit):
    """The n-th name tried for name in the trash: with ".trashinfo" added it fits limit bytes (the
    original name is kept whole in the info file's Path)."""
    raw = os.fsencode(name)
    stem, ext = os.path.splitext(raw)
    if len(ext) > _EXT_KEPT:
        stem, ext = raw, b""
    tag = b"" if n == 1 else b".%d" % n
    room = limit - len(_INFO) - len(tag) - len(ext)
    if n == 1 and len(raw) <= limit - len(_INFO):
        return name
    return os.fsdecode(_whole_letters(stem[:room]) + tag + ext)


def _name_max(*folders):
    out = 255
    for d in folders:
        with contextlib.suppress(OSError, ValueError):
            out = min(out, os.pathconf(d, "PC_NAME_MAX"))
    return out


def _home_trash():
    data = os.environ.get("XDG_DATA_HOME", "")
    if not os.path.isabs(data):
        data = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(data, "Trash")


def _device(path):
    """The device of path, or of its nearest existing folder."""
    while True:
        try:
            return os.stat(path).st_dev
        except FileNotFoundError:
            parent = os.path.dirname(path)
            if parent == path:
                raise
            path = parent


def _mount_top(path, dev):
    """The top folder of the filesystem that holds path."""
    while path != "/":
        parent = os.path.dirname(path)
        if os.lstat(parent).st_dev != dev:
            return path
        path = parent
    return "/"


def _own_folder(path):
    """A folder of this user's, never a link: created 0700 when missing."""
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    st = os.lstat(path)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid():
        raise OSError(errno.EPERM, "not a trash folder of this user", path)


def _trash_for(path, dev):
    """(trash folder, top folder for relative info paths or None)."""
    home = _home_trash()
    if _device(home) == dev:
        os.makedirs(home, 0o700, exist_ok=True)
        return home, None
    top = _mount_top(path, dev)
    uid = str(os.getuid())
    shared = os.path.join(top, ".Trash")
    try:
        st = os.lstat(shared)
        if stat.S_ISDIR(st.st_mode) and st.st_mode & stat.S_ISVTX:
            mine = os.path.join(shared, uid)
            _own_folder(mine)
            return mine, top
    except OSError:
        pass
    mine = os.path.join(top, ".Trash-" + uid)
    _own_folder(mine)
    return mine, top


def _trash(path):
    """Moves path (absolute, resolved) into the trash; raises _TrashRefused with the system's code."""
    try:
        dev = os.lstat(path).st_dev
        trash, top = _trash_for(path, dev)
        files, info = os.path.join(trash, "files"), os.path.join(trash, "info")
        for d in (files, info):
            os.makedirs(d, 0o700, exist_ok=True)
        where = os.path.relpath(path, top) if top else path
        text = "[Trash Info]\nPath=%s\nDeletionDate=%s\n" % (
            quote(os.fsencode(where), safe="/"), time.strftime("%Y-%m-%dT%H:%M:%S"))
        name, limit = os.path.basename(path), _name_max(files, info)
        for n in itertools.count(1):
            entry = _entry_name(name, n, limit)
            info_path = os.path.join(info, entry + _INFO)
            # the info file is made first and exclusively: it reserves the name
            try:
                fd = os.open(info_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
            except FileExistsError:
                continue
            if os.path.lexists(os.path.join(files, entry)):
                os.close(fd)
                os.unlink(info_path)
                continue
            break
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(text)
            os.rename(path, os.path.join(files, entry))
        except OSError:
            with contextlib.suppress(OSError):
                os.unlink(info_path)
            raise
    except OSError as e:
        raise _TrashRefused(e.errno or 1) from e


# ---- files/tool.py ----

# The PC-files tool: listing, searching, reading, writing, editing, moving and deleting to the trash,
# for the chat server's administrator only. Blocking file work runs on worker threads.
import ctypes
import shutil

_CANCELLED = {"status": "cancelled", "error": "The user did not allow this change. Do not retry it without asking."}
_LOCKS = _shared("files_locks", _PathLocks)
UNREAD_SHOWN = 50  # folders a search could not read, named in its answer


def _err(text):
    return {"status": "error", "error": str(text)}


def _text_arg(value, name):
    """A text argument as the model sent it; an object, a list, a number or nothing is refused, since its
    Python form (single quotes, True, None) is no file's text."""
    if isinstance(value, str):
        return value
    raise _Refused("%s must be the file's text as one string (a JSON file's content too, written out as text), "
                   "not %s: nothing was written." % (name, "null" if value is None else type(value).__name__))


def _os_text(e):
    """The system's message, with the path it names."""
    if isinstance(e, OSError) and e.strerror:
        return e.strerror + (": " + str(e.filename) if e.filename else "")
    return str(e) or type(e).__name__


async def _failed(call, text):
    """A failure after a status line: the final status says it, and so does the error result."""
    await call.status(str(text), True)
    return _err(text)


class _Status:
    def __init__(self, fn):
        self.fn = fn

    async def __call__(self, text, done=False):
        if self.fn is None:
            return
        try:
            await self.fn({"type": "status", "data": {"description": text, "done": done}})
        except Exception:
            pass  # a closed chat page must not fail the call


async def _confirm(event_call, title, message):
    """The user's yes in the chat's confirmation dialog; no way to ask, or a failed question, is a no."""
    if event_call is None:
        return False
    try:
        return (await event_call({"type": "confirmation", "data": {"title": title, "message": message}})) is True
    except Exception:
        return False


class _Call:
    """One call's context: the valves' workspace and closed files, resolved on a worker thread."""

    def __init__(self, tool, event_emitter, event_call):
        self.v = tool.valves
        self.status = _Status(event_emitter)
        self.event_call = event_call
        self.ws = ""
        self.closed = None

    async def admit(self, user):
        _set_lang(getattr(self.v, "language", ""))
        if not await _is_admin(user):
            raise _Refused(_L("Только администратор студии может работать с файлами ПК.",
                              "Only the studio's administrator may use the PC's files."))

    def prepare(self):
        self.ws = _workspace(self.v)
        self.closed = _Closed(getattr(self.v, "protected", ""))

    def path(self, raw, change=False, follow=True):
        p = _resolve(raw, self.ws, follow)
        if follow or not os.path.islink(p):
            _check(p, self.closed, change)
            return p
        # a link is changed only where both it and what it names may be changed: a link standing for the
        # home folder (or a drive, or a closed file) stays, though only the link would go
        _check(p, self.closed, change, os.lstat(p))
        _check(os.path.realpath(p), self.closed, change)
        return p

    async def allowed(self, paths, title, message, outside=False):
        """Asks the user unless every path lies in the workspace (outside: a path that is in it by name
        only) or confirmation is off."""
        if not getattr(self.v, "confirm", True) or (not outside and all(_within(p, self.ws) for p in paths)):
            return True
        return await _confirm(self.event_call, title, message)


async def _run(call, user, work):
    """The admission, then work(call) on a worker thread; refusals become error results."""
    try:
        await call.admit(user)

        def prepared():
            call.prepare()
            return work(call)

        return await asyncio.to_thread(prepared)
    except _Refused as e:
        return _err(e)
    except OSError as e:
        return _err(_os_text(e))


# -- listing and searching --


def _folder(raw):
    """The work of resolving and checking a folder to look into."""

    def work(c):
        p = c.path(raw)
        if not os.path.isdir(p):
            raise _Refused(_L("Нет такой папки: ", "No such folder: ") + p)
        return p

    return work


def _entries(folder):
    folders, files = [], []
    with os.scandir(folder) as it:
        for e in it:
            try:
                st = e.stat(follow_symlinks=False)
                if e.is_dir(follow_symlinks=False):
                    folders.append({"name": e.name + "/", "modified": _when(st.st_mtime)})
                else:
                    files.append({"name": e.name, "size": _size(st.st_size), "modified": _when(st.st_mtime)})
            except OSError:
                continue
    folders.sort(key=lambda x: x["name"].lower())
    files.sort(key=lambda x: x["name"].lower())
    return folders, files


def _skipped_dir(path, name, trash):
    # the Linux counterparts of the recycle bin folders are the trash folders
    low = name.lower()
    return low in SKIP_DIRS or low.startswith("$") or low == ".trash" or low.startswith(".trash-") \
        or path in _NO_WALK or path == trash


def _has_phrase(path, st, phrase, closed):
    """Whether the text file holds the phrase; None when the system would not let it be opened or read."""
    if st.st_size > TEXT_MAX_BYTES or closed.holds(path, st):
        return False
    try:
        fd, st = _open_regular(path, closed, follow=True)
    except _Refused:
        return False
    except OSError:
        return None
    try:
        data = _read_text_bytes(fd, st)
    except OSError:
        return None
    finally:
        os.close(fd)
    if data is None or _is_binary(data):
        return False
    return phrase in _decode(data)[0].lower()


def _find(folder, pattern, phrase, closed, clock=time.monotonic, unread=None, unopened=None):
    """(hits as (mtime, path, size), files seen, stopped early). The folder itself unreadable raises its
    OSError; each folder below it that cannot be listed is added to unread, and each file whose text could
    not be opened for the phrase to unopened."""
    match = _name_matcher(pattern)
    phrase = str(phrase if phrase is not None else "").lower()  # the chat model may send a number
    trash = os.path.realpath(_home_trash())
    start, seen, hits, stack = clock(), 0, [], [folder]
    while stack:
        d = stack.pop()
        try:
            with os.scandir(d) as it:
                for e in it:
                    try:
                        if e.is_dir(follow_symlinks=False):
                            if not _skipped_dir(e.path, e.name, trash):
                                stack.append(e.path)
                            continue
                        if not e.is_file():
                            continue
                        seen += 1
                        if not match(e.name.lower()):
                            continue
                        st = e.stat()
                        if phrase:
                            held = _has_phrase(e.path, st, phrase, closed)
                            if held is None and unopened is not None:
                                unopened.append(e.path)
                            if not held:
                                continue
                        hits.append((st.st_mtime, e.path, st.st_size))
                    except OSError:
                        continue
        except OSError:
            if d == folder:
                raise
            if unread is not None:
                unread.append(d)
        if clock() - start > FIND_LIMIT_S:
            return hits, seen, True
    return hits, seen, False


# -- writing --


def _replace_file(path, data):
    """Writes data to path through a temporary file beside it and a rename; an existing file keeps its
    mode (and owner, where that may be set)."""
    folder, name = os.path.split(path)
    try:
        old = os.stat(path)
    except FileNotFoundError:
        old = None
    if old is not None and not os.access(path, os.W_OK):
        # a rename would replace a file that may not be written
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
    tmp = os.path.join(folder, ".%s.%s.tmp" % (name[:100], uuid.uuid4().hex[:12]))
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                 0o666 if old is None else 0o600)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
            if old is not None:
                os.fchmod(f.fileno(), stat.S_IMODE(old.st_mode))
                if (old.st_uid, old.st_gid) != (os.geteuid(), os.getegid()):
                    with contextlib.suppress(OSError):
                        os.fchown(f.fileno(), old.st_uid, old.st_gid)
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def _make_folders(folder):
    """The missing folders of a path made from the top down, one level at a time: the chat may name
    thousands of levels, past what a recursive make would reach."""
    missing = []
    while not os.path.isdir(folder):
        missing.append(folder)
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent
    for f in reversed(missing):
        try:
            os.mkdir(f)
        except FileExistsError:
            if not os.path.isdir(f):
                raise


def _other_names(path):
    """Whether the file at path has names elsewhere (hard links): an append changes every one of them, so
    the workspace's own name does not make it a workspace file."""
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISREG(st.st_mode) and st.st_nlink > 1


def _append_file(path, data, closed, shared_ok=False):
    fd, st = _open_regular(path, closed, os.O_WRONLY | os.O_APPEND)
    with os.fdopen(fd, "wb") as f:
        if st.st_nlink > 1 and not shared_ok:
            # a name elsewhere came after the question: the user was asked about a workspace file
            raise _Refused(_L("У файла появилось другое имя вне рабочей папки; спросите снова: ",
                              "The file got another name outside the workspace; ask again: ") + path)
        f.write(data)


def _crlf(text):
    return re.sub(r"(?<!\r)\n", "\r\n", text)


def _occurrences(text, piece):
    n, at = 0, text.find(piece)
    while at >= 0:
        n += 1
        at = text.find(piece, at + 1)
    return n


def _edited(path, old_text, new_text, closed):
    """(bytes to write, line of the change) for an edit of the file at path; raises _Refused."""
    old_text, new_text = _text_arg(old_text, "old_text"), _text_arg(new_text, "new_text")
    fd, st = _open_regular(path, closed)
    try:
        data = _read_text_bytes(fd, st)
    finally:
        os.close(fd)
    if data is None:
        raise _Refused(_L("Файл весит %s: слишком большой, чтобы читать его как текст.",
                          "The file is %s: too big to read as text.") % _size(st.st_size))
    if _is_binary(data):
        raise _Refused(_L("Это не текстовый файл.", "Not a text file."))
    text, enc, bom, damaged = _decode(data)
    if damaged:
        raise _Refused(_L("Файл не читается ни как UTF-8, ни как cp1251: правка его испортила бы.",
                          "The file is neither valid UTF-8 nor cp1251: an edit would damage it."))
    if "\r\n" in text and "\r\n" not in old_text:
        old_text, new_text = _crlf(old_text), _crlf(new_text)
    n = _occurrences(text, old_text) if old_text else 0
    if n != 1:
        why = "old_text is not in the file" if n == 0 else "old_text occurs %d times" % n
        raise _Refused(why + ": read the file again and copy a unique piece exactly.")
    at = text.find(old_text)
    out = text[:at] + new_text + text[at + len(old_text):]
    try:
        body = out.encode(enc)
    except UnicodeEncodeError:
        bad = "".join(sorted({c for c in new_text if not _encodable(c, enc)}))[:20]
        raise _Refused(_L("Кодировка файла %s не вмещает символы %s: правка не записана.",
                          "The file's encoding %s cannot hold the characters %s: nothing was written.") % (enc, bad))
    return (b"\xef\xbb\xbf" if bom else b"") + body, text.count("\n", 0, at) + 1


def _encodable(c, enc):
    try:
        c.encode(enc)
        return True
    except UnicodeEncodeError:
        return False


# -- moving --

_RENAME_NOREPLACE = 1
_AT_FDCWD = -100


def _rename_noreplace(src, dst):
    """A rename that never replaces dst; False when the system cannot do it so (then the caller checks)."""
    try:
        fn = ctypes.CDLL(None, use_errno=True).renameat2
    except (OSError, AttributeError):
        return False
    fn.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    if fn(_AT_FDCWD, os.fsencode(src), _AT_FDCWD, os.fsencode(dst), _RENAME_NOREPLACE) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.EINVAL, errno.ENOSYS, errno.ENOTSUP):
        return False
    raise OSError(code, os.strerror(code), dst)


def _move(src, dst):
    """Moves src to dst, which must not exist; across filesystems by copying, then deleting the source."""
    try:
        if _rename_noreplace(src, dst):
            return
        if os.path.lexists(dst):
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), dst)
        os.rename(src, dst)
        return
    except OSError as e:
        if e.errno != errno.EXDEV:
            raise
    try:
        if os.path.islink(src):
            os.symlink(os.readlink(src), dst)  # the link goes, never the file it names
        elif os.path.isdir(src):
            shutil.copytree(src, dst, symlinks=True)
        else:
            with open(src, "rb") as f, open(dst, "xb") as g:
                shutil.copyfileobj(f, g, 1 << 20)
            shutil.copystat(src, dst)
    except BaseException:
        # the copy is what goes: the source stays whole
        with contextlib.suppress(OSError):
            shutil.rmtree(dst) if os.path.isdir(dst) and not os.path.islink(dst) else os.unlink(dst)
        raise
    shutil.rmtree(src) if os.path.isdir(src) and not os.path.islink(src) else os.unlink(src)


class Tools:
    class Valves(BaseModel):
        workspace: str = Field("", description="Рабочая папка чата: относительные пути от неё, изменения в ней без вопроса")
        confirm: bool = Field(True, description="Спрашивать в чате перед изменениями вне рабочей папки")
        protected: str = Field("", description="Полные пути закрытых файлов через «;»: их нельзя ни читать, ни менять")
        language: str = Field("ru", description="Язык статусов: ru или en")

    def __init__(self):
        self.citation = False
        self.valves = self.Valves()

    async def list_dir(self, path: str = "", __user__: dict = None, __event_emitter__=None) -> dict:
        """
        List the folders and files of a folder on this PC, with sizes and dates. An empty path lists the
        workspace and also names the PC's drives. Relative paths start in the workspace; "~" is the home
        folder (for example "~/Documents" or "~/Downloads"); environment variables are not expanded.
        """
        call = _Call(self, __event_emitter__, None)
        p = await _run(call, __user__, _folder(path))
        if isinstance(p, dict):
            return p
        await call.status(_L("Смотрю ", "Looking at ") + p)
        try:
            folders, files = await asyncio.to_thread(_entries, p)
        except OSError as e:
            return await _failed(call, _os_text(e))
        shown = folders[:LIST_MAX]
        out = {"status": "ok", "path": p, "folders": shown, "files": files[: LIST_MAX - len(shown)],
               "total": len(folders) + len(files)}
        if out["total"] > LIST_MAX:
            out["note"] = "Only the first 500 entries; use find_files to look for something specific."
        if p == call.ws:
            out["drives"] = await asyncio.to_thread(_drives)
            out["workspace"] = True
        await call.status(_L("Записей: %d", "%d entries") % out["total"], True)
        return out

    async def find_files(
        self, pattern: str = "*", folder: str = "", contains: str = "", max_results: int | str = 100,
        __user__: dict = None, __event_emitter__=None,
    ) -> dict:
        """
        Find files below a folder (empty: the workspace) whose name matches a wildcard pattern such as
        "*.stl" or "report*.txt" (case is ignored), newest first. With contains, only text files (up to
        20 MB) whose text holds that phrase, ignoring case. max_results: 1 to 500. Relative paths start in
        the workspace.
        """
        call = _Call(self, __event_emitter__, None)
        p = await _run(call, __user__, _folder(folder))
        if isinstance(p, dict):
            return p
        limit = min(LIST_MAX, max(1, _int(max_results, 100)))
        pattern = str(pattern or "*")
        await call.status(_L("Ищу %s в %s", "Searching %s in %s") % (pattern, p))
        unread, unopened = [], []
        try:
            hits, seen, stopped = await asyncio.to_thread(_find, p, pattern, contains, call.closed, unread=unread,
                                                          unopened=unopened)
        except OSError as e:
            return await _failed(call, _os_text(e))
        hits.sort(key=lambda h: h[0], reverse=True)
        out = {"status": "ok", "folder": p, "count": len(hits), "scanned": seen,
               "files": [{"path": h[1], "size": _size(h[2]), "modified": _when(h[0])} for h in hits[:limit]]}
        notes = []
        if unread:
            out["not_searched"] = sorted(unread)[:UNREAD_SHOWN]
            notes.append("%d folders could not be read and were not searched (see not_searched)." % len(unread))
        if unopened:
            # a file that would not open is not a file without the phrase
            out["not_opened"] = sorted(unopened)[:UNREAD_SHOWN]
            notes.append("%d files could not be opened and were not searched for the phrase (see not_opened)."
                         % len(unopened))
        if stopped:
            notes.append("The search stopped after 25 s: the folder is big. Narrow it down (a subfolder or a pattern).")
        if notes:
            out["note"] = " ".join(notes)
        line = _L("Найдено: %d", "Found: %d") % len(hits)
        if unread:
            line += _L("; не удалось обыскать папок: %d", "; %d folders could not be searched") % len(unread)
        if unopened:
            line += _L("; не удалось открыть файлов: %d", "; %d files could not be opened") % len(unopened)
        await call.status(line, True)
        return out

    async def read_file(
        self, path: str, start_line: int | str = 1, max_lines: int | str = 400, __user__: dict = None, __event_emitter__=None,
    ) -> dict:
        """
        Read lines of a text file (UTF-8 or Windows-1251), with the line count and the encoding. Read long
        files in parts with start_line; max_lines: 1 to 2000. Relative paths start in the workspace.
        """
        call = _Call(self, __event_emitter__, None)

        def work(c):
            p = c.path(path)
            fd, st = _open_regular(p, c.closed)
            return p, fd, st

        got = await _run(call, __user__, work)
        if isinstance(got, dict):
            return got
        p, fd, st = got
        try:
            await call.status(_L("Читаю ", "Reading ") + p)
            data = await asyncio.to_thread(_read_text_bytes, fd, st)
        except OSError as e:
            return await _failed(call, _os_text(e))
        finally:
            os.close(fd)
        if data is None:
            return await _failed(call, _L("Файл весит %s: слишком большой, чтобы читать его как текст.",
                           "The file is %s: too big to read as text.") % _size(max(st.st_size, TEXT_MAX_BYTES + 1)))
        if _is_binary(data):
            await call.status(_L("Это не текстовый файл", "Not a text file"), True)
            return {"status": "ok", "path": p, "binary": True, "size": _size(st.st_size), "modified": _when(st.st_mtime),
                    "note": "Binary file: its content cannot be shown as text."}
        text, enc, _, _ = _decode(data)
        lines = text.splitlines()
        first = max(1, _int(start_line, 1))
        count = min(2000, max(1, _int(max_lines, 400)))
        chunk = lines[first - 1: first - 1 + count]
        body = "\n".join(chunk)
        taken = len(chunk)
        if len(body) > READ_MAX_CHARS:
            body = body[:READ_MAX_CHARS]
            # a cut right after a line feed holds nothing of the next line: it is still to be read
            taken = body.count("\n") + (0 if body.endswith("\n") else 1)
        last = first + taken - 1
        out = {"status": "ok", "path": p, "encoding": enc, "total_lines": len(lines), "from_line": first,
               "to_line": last, "text": body}
        if last < len(lines) and taken:
            out["next"] = "More follows: read_file(path, start_line=%d)." % (last + 1)
        await call.status(_L("Прочитано строк: %d", "Lines read: %d") % taken, True)
        return out

    async def write_file(
        self, path: str, content: str, append: bool = False,
        __user__: dict = None, __event_emitter__=None, __event_call__=None,
    ) -> dict:
        """
        Create or overwrite a text file (UTF-8, line ends kept as given), or add to its end with
        append=true; missing folders are created. content is the file's text as one string (a JSON
        file's too, written out). To change part of an existing file use edit_file.
        Relative paths start in the workspace; changes outside it are confirmed by the user.
        """
        call = _Call(self, __event_emitter__, __event_call__)
        try:
            append = _switch(append, False, "append")
            data = _text_arg(content, "content").encode("utf-8")
        except UnicodeEncodeError as e:
            return _err("content is not valid text: %s" % e)
        except (ValueError, _Refused) as e:
            return _err(e)

        def work(c):
            p = c.path(path, change=True)
            if os.path.isdir(p):
                raise _Refused(_L("Это папка: ", "This is a folder: ") + p)
            return p, os.path.lexists(p), append and _other_names(p)

        got = await _run(call, __user__, work)
        if isinstance(got, dict):
            return got
        p, existed, shared = got
        action = (_L("Дописать в", "Append to") if append else
                  _L("Перезаписать", "Overwrite") if existed else _L("Создать", "Create"))
        if not await call.allowed([p], _L("Изменение файла", "Change a file"), "%s %s (%s)?" % (action, p, _size(len(data))),
                                  shared):
            return dict(_CANCELLED)

        def write():
            with _LOCKS.hold(p):
                _make_folders(os.path.dirname(p))
                created = not os.path.lexists(p)
                if append and not created:
                    _append_file(p, data, call.closed, shared)
                else:
                    _replace_file(p, data)
                return created, os.stat(p).st_size

        await call.status(_L("Пишу ", "Writing ") + p)
        try:
            created, size = await asyncio.to_thread(write)
        except _Refused as e:
            return await _failed(call, str(e))
        except OSError as e:
            return await _failed(call, _os_text(e))
        await call.status(_L("Записано: ", "Written: ") + p, True)
        return {"status": "ok", "path": p, "size": _size(size), "created": created}

    async def edit_file(
        self, path: str, old_text: str, new_text: str,
        __user__: dict = None, __event_emitter__=None, __event_call__=None,
    ) -> dict:
        """
        Replace the one occurrence of old_text in a text file by new_text. Copy old_text exactly from
        read_file, with enough lines around it to be unique. Prefer this to write_file for changing part
        of a file.
        """
        call = _Call(self, __event_emitter__, __event_call__)

        def work(c):
            p = c.path(path, change=True)
            return p, _edited(p, old_text, new_text, c.closed)[1]

        got = await _run(call, __user__, work)
        if isinstance(got, dict):
            return got
        p, line = got
        if not await call.allowed([p], _L("Правка файла", "Edit a file"),
                                  _L("Изменить %s (строка %d)?", "Edit %s (line %d)?") % (p, line)):
            return dict(_CANCELLED)

        def edit():
            # read again under the lock: another change of this file may have come in between
            with _LOCKS.hold(p):
                body, at = _edited(p, old_text, new_text, call.closed)
                _replace_file(p, body)
                return at

        await call.status(_L("Правлю ", "Editing ") + p)
        try:
            line = await asyncio.to_thread(edit)
        except _Refused as e:
            return await _failed(call, str(e))
        except OSError as e:
            return await _failed(call, _os_text(e))
        await call.status(_L("Исправлено: ", "Edited: ") + p, True)
        return {"status": "ok", "path": p, "line": line}

    async def move_path(
        self, source: str, destination: str, __user__: dict = None, __event_emitter__=None, __event_call__=None,
    ) -> dict:
        """
        Move or rename a file or folder. A destination that is an existing folder means into it, under the
        same name. An existing file is never overwritten. Relative paths start in the workspace.
        """
        call = _Call(self, __event_emitter__, __event_call__)

        def work(c):
            src = c.path(source, change=True, follow=False)
            dst = _resolve(destination, c.ws, follow=False)
            # into an existing folder: what changes is the new entry there, not the folder (the home
            # folder or a drive root take files like any other folder)
            if os.path.isdir(dst):
                dst = os.path.join(os.path.realpath(dst), os.path.basename(src))
            _check(dst, c.closed, True)
            if not os.path.lexists(src):
                raise _Refused(_L("Нет такого пути: ", "No such path: ") + src)
            if os.path.lexists(dst):
                raise _Refused(_L("Уже существует: ", "Already exists: ") + dst)
            if _within(dst, src):
                raise _Refused(_L("Папку нельзя переместить внутрь неё самой.", "A folder cannot be moved into itself."))
            return src, dst

        got = await _run(call, __user__, work)
        if isinstance(got, dict):
            return got
        src, dst = got
        if not await call.allowed([src, dst], _L("Перемещение", "Move"),
                                  _L("Переместить %s → %s?", "Move %s → %s?") % (src, dst)):
            return dict(_CANCELLED)

        def move():
            with _LOCKS.hold(src, dst):
                _make_folders(os.path.dirname(dst))
                _move(src, dst)

        await call.status(_L("Перемещаю ", "Moving ") + src)
        try:
            await asyncio.to_thread(move)
        except OSError as e:
            return await _failed(call, _os_text(e))
        await call.status(_L("Перемещено: ", "Moved: ") + dst, True)
        return {"status": "ok", "from": src, "to": dst}

    async def delete_path(self, path: str, __user__: dict = None, __event_emitter__=None, __event_call__=None) -> dict:
        """
        Delete a file or folder to the Recycle Bin (the desktop's trash), from where the user can restore it.
        Relative paths start in the workspace.
        """
        call = _Call(self, __event_emitter__, __event_call__)

        def work(c):
            p = c.path(path, change=True, follow=False)
            if not os.path.lexists(p):
                raise _Refused(_L("Нет такого пути: ", "No such path: ") + p)
            if p == c.ws:
                raise _Refused(_L("Саму рабочую папку удалить нельзя.", "The workspace folder itself stays."))
            return p, os.path.isdir(p) and not os.path.islink(p)

        got = await _run(call, __user__, work)
        if isinstance(got, dict):
            return got
        p, is_dir = got
        what = _L("папку", "the folder") if is_dir else _L("файл", "the file")
        if not await call.allowed([p], _L("Удаление в корзину", "Delete to the Recycle Bin"),
                                  _L("Удалить %s %s в корзину?", "Delete %s %s to the Recycle Bin?") % (what, p)):
            return dict(_CANCELLED)

        def delete():
            with _LOCKS.hold(p):
                _trash(p)

        await call.status(_L("Удаляю %s в корзину", "Deleting %s to the Recycle Bin") % p)
        try:
            await asyncio.to_thread(delete)
        except _TrashRefused as e:
            text = _L("корзина не приняла его (код %d)", "the Recycle Bin refused it (code %d)") % e.code
            return await _failed(call, text)
        except OSError as e:
            return await _failed(call, _os_text(e))
        await call.status(_L("В корзине: ", "In the Recycle Bin: ") + p, True)
        return {"status": "ok", "deleted": p, "recycle_bin": True}


def _int(value, default):
    try:
        return _said_int(value, default)
    except ValueError:
        return default
