"""
title: Tavro Studio — 3D-мастерская
description: Картинки и 3D-модели для печати на локальном ComfyUI (Z-Image Turbo + Hunyuan3D 2.1): текст -> картинка, фото -> STL, текст -> STL.
version: 1.0.0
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


# ---- common/activity.py ----

# What the chats are doing now, shared by the filter and the tools; keys "chat:<message id>" and "pe:<hex>".
_ACTIVITY = _shared("activity", dict)
# when each entry last heard from its chat: an entry is dropped only once it is silent this long, so a
# wait for the card (up to 1,800 s) keeps its who, uid and said however long it lasts
_ACTIVITY_SEEN = _shared("activity_seen", dict)
_ACTIVITY_TTL = 900
# entries held past their silence while a tool call runs (a video may wait behind other jobs): key -> until
_ACTIVITY_HELD = _shared("activity_held", dict)


def _activity(queue_file, key, entry=None):
    """Sets or merges (entry) or removes (None) one activity entry and rewrites data/activity.json."""
    items, seen, now = _ACTIVITY, _ACTIVITY_SEEN, time.time()
    if entry is None:
        seen.pop(key, None)
        _ACTIVITY_HELD.pop(key, None)
        if key not in items:
            return
        del items[key]
    else:
        seen[key] = now
        fields = {k: v for k, v in entry.items() if k != "since"}
        cur = items.get(key)
        if cur is not None and all(cur.get(k) == v for k, v in fields.items()):
            return  # a streamed answer calls this for every piece
        if cur is None:
            cur = items[key] = {"since": now}
        cur.update(fields)
    cutoff = now - _ACTIVITY_TTL
    for k in [k for k, e in items.items()
              if not seen.get(k, e.get("since", 0)) >= cutoff and not _ACTIVITY_HELD.get(k, 0) > now]:
        del items[k]
        seen.pop(k, None)
        _ACTIVITY_HELD.pop(k, None)
    if not queue_file:
        return
    _write_atomic(
        os.path.join(os.path.dirname(queue_file), "activity.json"),
        _json_line({"updated": now, "items": list(items.values())}),
    )


# -- the GPU queue as one user may see it --

_JOB_KINDS = (  # a job's kind by its first word, as another user is told of it
    ("3d-preview", ("превью фигурки", "figure preview")),
    ("3d", ("3D-модель", "3D model")),
    ("video-frames", ("кадры из видео", "video frames")),
    ("video", ("видео", "video")),
    ("gif", ("GIF", "GIF")),
    ("edit", ("правка картинки", "picture edit")),
    ("image", ("картинка", "picture")),
)


def _job_kind_text(kind):
    k = str(kind or "")
    for head, (ru, en) in _JOB_KINDS:
        if k == head or k.startswith((head + ":", head + "-")):
            return _L(ru, en)
    return _L("задание", "job")


def _own_job(job, user):
    """Whether a queue row is this user's: by user id alone (a job or a caller without one is nobody's)."""
    uid = str((user or {}).get("id") or "") if isinstance(user, dict) else ""
    return bool(uid) and str(job.get("uid") or "") == uid


def _shown_jobs(jobs, user):
    """The queue as a user may see it: her own jobs whole; another user's by kind, place and times, without its
    words and ids. An administrator sees every job whole."""
    admin = isinstance(user, dict) and str(user.get("role") or "") == "admin"
    out = []
    for j in jobs:
        mine = _own_job(j, user)
        if mine or admin:
            out.append(dict(j, mine=mine))
            continue
        row = {"mine": False, "kind": str(j.get("kind") or "").split(":", 1)[0],
               "what": _L("%s другого пользователя", "another user's %s") % _job_kind_text(j.get("kind"))}
        row.update({k: j[k] for k in ("running", "waited_s", "running_s", "eta_s", "left_s", "starts_in_s") if k in j})
        out.append(row)
    return out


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


# ---- common/http.py ----

import aiohttp

# Small requests with short timeouts, for the queue (its cancel interrupts ComfyUI) and the runner.

_SMALL_TIMEOUT = 15


def _timeout(seconds):
    return aiohttp.ClientTimeout(total=seconds)


async def _post_json(url, body, timeout=_SMALL_TIMEOUT):
    """A POST whose answer and errors are ignored."""
    try:
        async with aiohttp.ClientSession(timeout=_timeout(timeout)) as s:
            async with s.post(url, json=body) as r:
                await r.read()
    except Exception:
        pass


async def _get_json(session, url, timeout):
    async with session.get(url, timeout=_timeout(timeout)) as r:
        if r.status != 200:
            raise RuntimeError("%s: HTTP %d" % (url, r.status))
        return await r.json(content_type=None)


# ---- common/gpu_queue.py ----

class _Cancelled(Exception):
    """A GPU job was cancelled by its user or on the status page."""


# Shared, so that a cancellation raised by one tool's queue code is recognised by the other tool.
Cancelled = _shared("cancelled", lambda: _Cancelled)
_CURRENT_JOB = _shared("current_job", lambda: contextvars.ContextVar("tavro_job", default=None))

# Seconds per unit until a kind has been measured on this PC.
_ETA_DEFAULT = {
    "image": 15,
    "image_heavy": 60,
    "edit:fast": 25,
    "edit:best": 180,
    "video": 1.4,
    "gif": 1.8,
    "3d-preview": 25,
    "3d": 180,
    "3d-mv": 300,
    "video-frames": 3,  # one background mask per candidate frame
}
_ETA_FALLBACK = 30
# frame area one Wan unit is measured at: videos, GIFs
_WAN_BASE_PIXELS = {False: 832 * 480, True: 512 * 512}
_WAIT_S = 2  # a waiting job looks at the queue and its commands this often
_HEAVY_SUFFIXES = ("qwen-image", "krea2", "lustify-krea")

# fire-and-forget requests keep a reference here until they finish
_BACKGROUND = _shared("background", set)


def _spawn(coro):
    try:
        task = asyncio.get_running_loop().create_task(coro)
    except RuntimeError:
        coro.close()
        return
    _BACKGROUND.add(task)
    task.add_done_callback(_BACKGROUND.discard)


def _who(user):
    """The user's display name for the queue and the journal; unnamed users share "guest"."""
    name = str((user or {}).get("name") or "").strip()
    return name if name and name != "User" else _L("гость", "guest")


def _wan_units(frames, steps, width, height, cfg, gif=False):
    """Work of a Wan video or GIF job, so that learnt seconds per unit stay right when a model's steps
    or the frame size change."""
    steps = 4 if steps is None else max(1, int(steps))
    double = 2 if (cfg or 0) > 1 else 1
    return frames * steps / 4 * (width * height) / _WAN_BASE_PIXELS[bool(gif)] * double


def _same_user(job, who, uid=None):
    """Rights go by user id: a job or a caller with an id matches only that id; names decide only
    between jobs and callers that both have none (unnamed callers share "guest")."""
    mine, theirs = str(job.get("uid") or ""), str(uid or "")
    if mine or theirs:
        return mine == theirs
    return job["who"] == who


async def _interrupt(comfy_url, job):
    """Stops the job's own prompt on ComfyUI, never another client's: /interrupt names the prompt."""
    pid = job.get("prompt_id") if job else None
    if pid and comfy_url:
        await _post_json(comfy_url.rstrip("/") + "/interrupt", {"prompt_id": pid})


class _GpuQueue:
    """The one GPU job queue of the chat-server process: jobs run one at a time in list order."""

    def __init__(self):
        self.cond = asyncio.Condition()
        self.jobs = []
        self.file = ""
        self.done_cmds = set()
        self.cmd_mtime = None
        self.timings = None

    # -- files beside queue.json --

    def point(self, queue_file):
        """Takes the queue file from the tool's valve at the start of a call."""
        self.file = str(queue_file or "").strip()

    def _beside(self, *names):
        return os.path.join(os.path.dirname(self.file), *names) if self.file else ""

    def _table(self):
        if self.timings is None:
            if not self.file:
                return {}  # no file: defaults only, try loading again once a file is known
            data = _read_json(self._beside("studio", "timings.json"))
            self.timings = (
                {k: float(v) for k, v in data.items() if isinstance(v, (int, float)) and not isinstance(v, bool)}
                if isinstance(data, dict)
                else {}
            )
        return self.timings

    # -- estimates --

    def estimate(self, kind, units):
        table = self._table()
        if kind in table:
            return table[kind] * units
        if kind in _ETA_DEFAULT:
            rate = _ETA_DEFAULT[kind]
        else:
            base = kind.split(":", 1)[0]
            heavy = base + "_heavy"
            if kind.endswith(_HEAVY_SUFFIXES) and heavy in _ETA_DEFAULT:
                rate = _ETA_DEFAULT[heavy]
            else:
                rate = _ETA_DEFAULT.get(base, _ETA_FALLBACK)
        return rate * units

    def _learn(self, job):
        if job.get("started") is None or job.get("cancelled") or not job.get("ok") or not self.file:
            return
        rate = (time.time() - job["started"]) / max(float(job.get("units") or 0), 0.000001)
        table = self._table()
        kind = job["kind"]
        value = rate if kind not in table else 0.6 * table[kind] + 0.4 * rate
        table[kind] = round(value, 3)
        path = self._beside("studio", "timings.json")
        with contextlib.suppress(Exception):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            _write_atomic(path, json.dumps(table, indent=1, ensure_ascii=False))

    # -- published state --

    def snapshot(self, kinds=False):
        now = time.time()
        out, ahead = [], 0
        for j in self.jobs:
            eta = int(j["eta"])
            if j["started"] is not None:
                ran = now - j["started"]
                row = {
                    "running": True,
                    "waited_s": int(max(0, j["started"] - j["created"])),
                    "running_s": int(max(0, ran)),
                    "eta_s": eta,
                    "left_s": max(0, eta - int(max(0, ran))),
                    "starts_in_s": 0,
                }
            else:
                row = {
                    "running": False,
                    "waited_s": int(max(0, now - j["created"])),
                    "running_s": 0,
                    "eta_s": eta,
                    "left_s": eta,
                    "starts_in_s": ahead,
                }
            ahead += row["left_s"]
            item = {"id": j["id"], "who": j["who"], "what": j["what"], **row}
            if kinds:
                item["kind"] = j.get("kind") or ""  # for telling others of it; queue.json keeps its shape
            if j.get("uid"):
                item["uid"] = j["uid"]  # the panel's cancel goes by it
            out.append(item)
        return out

    def _write(self):
        if not self.file:
            return
        with contextlib.suppress(Exception):
            _write_atomic(self.file, _json_line({"updated": time.time(), "jobs": self.snapshot()}))

    # -- commands from the status page --

    def poll_commands(self, comfy_url=""):
        if not self.file:
            return False
        path = self._beside("queue_cmd.json")
        try:
            st = os.stat(path)
        except OSError:
            return False
        # the launcher replaces the file by a rename: a new file id catches two writes within one clock tick
        mtime = (st.st_mtime_ns, st.st_ino, st.st_size)
        if mtime == self.cmd_mtime:
            return False
        self.cmd_mtime = mtime
        data = _read_json(path)
        cmds = data.get("cmds") if isinstance(data, dict) else None
        changed = False
        for c in cmds if isinstance(cmds, list) else []:
            if not isinstance(c, dict):
                continue
            cid = c.get("cid")
            if not isinstance(cid, str) or not cid or cid in self.done_cmds:
                continue
            self.done_cmds.add(cid)
            before = c.get("before")
            if self.apply(c.get("op"), c.get("id"), before if isinstance(before, str) else None, comfy_url):
                changed = True
        return changed

    def _find(self, job_id):
        return next((j for j in self.jobs if j["id"] == job_id), None) if job_id else None

    def apply(self, op, job_id, before=None, comfy_url=""):
        job = self._find(job_id)
        if job is None:
            return False
        if op == "cancel":
            if job["cancelled"]:
                return False
            job["cancelled"] = True
            if job["started"] is not None:
                _spawn(_interrupt(comfy_url, job))
            return True
        if op == "move":
            if job["started"] is not None:
                return False
            old = list(self.jobs)
            self.jobs.remove(job)
            target = self._find(before)
            place = self.jobs.index(target) if target is not None else len(self.jobs)
            floor = max((i + 1 for i, j in enumerate(self.jobs) if j["started"] is not None), default=0)
            self.jobs.insert(max(place, floor), job)
            return self.jobs != old
        return False

    def cancel_for(self, who, uid=None):
        """Cancels a user's live jobs: by user id where the job carries one, else by display name."""
        hit = [j for j in self.jobs if _same_user(j, who, uid) and not j["cancelled"]]
        for j in hit:
            j["cancelled"] = True
        return hit

    # -- running a job --

    def _status_text(self, job):
        ahead = self.jobs[: self.jobs.index(job)]
        n = 1 + sum(1 for j in ahead if not j["cancelled"])
        snap = {s["id"]: s for s in self.snapshot()}
        text = _L("В очереди: вы номер {n}, начнётся через {t}", "Queued: you are number {n}, starts in {t}").format(
            n=n, t=_dur(snap[job["id"]]["starts_in_s"])
        )
        running = next((j for j in ahead if j["started"] is not None), None)
        if running is not None:
            # another user's job by its kind: its words and name are theirs
            shown = running["what"] if _same_user(running, job["who"], job.get("uid")) else \
                _L("%s другого пользователя", "another user's %s") % _job_kind_text(running.get("kind"))
            text += _L(" · сейчас идёт: ", " · now running: ") + shown
        return text

    @contextlib.asynccontextmanager
    async def slot(self, who, what, emit, kind="image", units=1, comfy_url="", uid=None):
        job = {
            "id": uuid.uuid4().hex[:8],
            "who": who,
            "what": what,
            "created": time.time(),
            "started": None,
            "kind": kind,
            "units": units,
            "eta": 0.0,
            "cancelled": False,
            "ok": False,
        }
        if uid:
            job["uid"] = str(uid)  # rights go by user id; "who" is only shown
        async with self.cond:
            job["eta"] = float(self.estimate(kind, units))
            self.jobs.append(job)
            self._write()
            try:
                while True:
                    if self.poll_commands(comfy_url):
                        self._write()
                        self.cond.notify_all()
                    if job["cancelled"]:
                        raise Cancelled("job cancelled in the queue")
                    first = next((j for j in self.jobs if not j["cancelled"]), None)
                    if first is job and not any(j["started"] is not None for j in self.jobs):
                        break
                    await emit.status(self._status_text(job))
                    # not wait_for: its inner task could take the lock back after a stopped answer left
                    with contextlib.suppress(TimeoutError):
                        async with asyncio.timeout(_WAIT_S):
                            await self.cond.wait()
            except BaseException:
                # cancelled here, or the chat's answer was stopped while waiting: leave the list
                self._leave(job)
                self.cond.notify_all()
                raise
            job["started"] = time.time()
            self._write()
        token = _CURRENT_JOB.set(job)
        try:
            yield job
            job["ok"] = True
        finally:
            with contextlib.suppress(ValueError):  # closed from another context: the job must still leave
                _CURRENT_JOB.reset(token)
            # Leave without awaiting anything: a stopped answer can be cancelled again while it would
            # wait for the lock, and a job left behind would hold the card from every later job.
            # Nothing else runs between these steps on the one event loop, so the list stays whole.
            self._leave(job)
            _spawn(self._wake())

    def _leave(self, job):
        """Takes a job out of the list (learning from it when it ran well) and publishes the list."""
        with contextlib.suppress(Exception):
            self._learn(job)
        with contextlib.suppress(ValueError):
            self.jobs.remove(job)
        self._write()

    async def _wake(self):
        async with self.cond:
            self.cond.notify_all()


_QUEUE = _shared("gpu_queue", _GpuQueue)


# ---- common/runner.py ----

# Families whose new pictures need the whole card.
HEAVY_FAMILIES = ("qwen_image21", "krea2")

_ICONS = [
    (re.compile(p), icon)
    for p, icon in (
        (r"^(Улучшаю промпт|Enhancing the prompt)", "✨"),
        (r"^(В очереди|Queued)", "⏳"),
        (r"^(Пауза|Paused)", "⏸"),
        (r"^(Освобождаю|Freeing|Выгружаю|Unloading)", "🧹"),
        (r"^(Ищу|Search|Читаю|Reading|Готовлю меню|Preparing the pictures)", "🔎"),
        (r"(Оживляю|Animat|Продлеваю|Extending|GIF|Сглаживаю|Smoothing|Собираю|Building the GIF|видео|video)", "🎬"),
        (r"(Убираю фон|Removing the background)", "✂️"),
        (r"(3D|Строю|Building the 3D|Сверяю|Checking the model|Готовлю к печати|Preparing for print|resin)", "🧊"),
        (r"(Правка|Edit|Поза|Pose|Ракурс|View|Одежда|Outfit|Qwen Edit)", "✏️"),
        (r"(Рисую|Drawing|Дорисовываю|Одеваю|Dressing|Довожу|Refining|Ставлю позу|Posing|Снимаю позу|Taking the pose)", "🎨"),
    )
]
_PASSING = re.compile(r"^(В очереди|Queued|Пауза|Paused)")
# a call that ended without what was asked (a model that does not fit the printer) is warned of as a failure is
_FAILED_WORDS = re.compile(r"ошибка|error|не удал|failed|could not|не удалось|does not fit|не помещается",
                           re.IGNORECASE)

_PROMPT_TIMEOUT = 60
_COMFY_FETCH_TIMEOUT = 300
_OLLAMA_TIMEOUT = 30
_POLL_S = 1  # ComfyUI's history is asked this often
_PROGRESS_S = 3
_PAUSE_POLL_S = 2
_PAUSE_SHOW_S = 10
_PAUSE_CACHE_S = 1  # the pause file is read at most this often, for all tools of the process

# Per-tool options; a tool module assembled after this one may set them for its own copy.
_RUNNER_WRITE_PROGRESS = True  # rewrite queue.json with every progress note
_RUNNER_RAW_ERRORS = False  # ComfyUI's refusals and exception messages as they stand, not condensed
_RUNNER_CANCEL_IN_PAUSE = True  # a cancel takes effect while a game pause is waited out
_RUNNER_CANCEL_FIRST = False  # each polling pass reads queue commands before the game pause, not after the poll


def _vget(v, name, default):
    value = getattr(v, name, None)
    return default if value is None else value


def _comfy_url(v):
    return str(_vget(v, "comfyui_url", "http://127.0.0.1:8188")).rstrip("/")


class _Graph:
    """A ComfyUI prompt in the server's API format, built node by node."""

    def __init__(self):
        self.nodes = {}

    def add(self, class_type, inputs=None):
        nid = str(len(self.nodes) + 1)
        self.nodes[nid] = {"class_type": class_type, "inputs": dict(inputs or {})}
        return nid


# -- status lines --


def _decorate(text, done=False):
    t = str(text or "").strip()
    if not t or not t[0].isalnum():
        return t
    if done:
        if t.startswith(("Отменено", "Cancelled")):
            icon = "⛔"
        elif _FAILED_WORDS.search(t):
            icon = "⚠️"
        else:
            icon = "✅"
    else:
        icon = next((i for p, i in _ICONS if p.search(t)), "⚙️")
    return icon + " " + t


def _bar(fraction, cells=10):
    n = min(cells, max(0, round(fraction * cells)))
    return "▰" * n + "▱" * (cells - n)


def _progress_text(elapsed, eta=0):
    if not eta or eta <= 0:
        return _L("идёт уже ", "running for ") + _dur(elapsed)
    f = elapsed / eta
    if f < 0.97:
        return "%s %d%% · %s" % (_bar(f), int(f * 100), _dur(eta - elapsed) + _L(" осталось", " left"))
    if f < 1.5:
        return _bar(0.97) + " " + _L("почти готово", "almost done")
    return _bar(0.97) + " " + _L("дольше обычного: ", "longer than usual: ") + _dur(elapsed)


class _Emitter:
    """Writes the tool's status lines into the chat and collects the files of its message."""

    def __init__(self, event_emitter=None):
        self.fn = event_emitter
        self.pending = []
        self.stage = ""

    async def _send(self, event):
        if self.fn is None:
            return
        try:
            await self.fn(event)
        except Exception:
            pass  # a closed chat page must not fail the job

    async def status(self, text, done=False):
        if done and self.pending:
            files, self.pending = self.pending, []
            await self._send({"type": "files", "data": {"files": files}})
        line = _decorate(text, done)
        if not done and not _PASSING.search(str(text or "").strip()):
            self.stage = line
        await self._send({"type": "status", "data": {"description": line, "done": done}})

    async def progress(self, elapsed, eta=0):
        head = (self.stage or _decorate(_L("Работаю на видеокарте", "Working on the GPU"))).rstrip(".…")
        await self._send(
            {"type": "status", "data": {"description": head + " · " + _progress_text(elapsed, eta), "done": False}}
        )

    async def files(self, entries):
        self.pending.extend(entries)


class _BatchEmitter:
    """The emitter of the k-th of n jobs of a batch: shares the parent's line and file list."""

    def __init__(self, parent, k, n):
        self.parent, self.k, self.n = parent, k, n

    @property
    def pending(self):
        return self.parent.pending

    @property
    def stage(self):
        return self.parent.stage

    async def status(self, text, done=False):
        if done or _CURRENT_JOB.get() is None:
            return
        t = _strip_end(text, ".…")
        await self.parent.status("%s · %d/%d…" % (t, self.k, self.n))

    async def progress(self, elapsed, eta=0):
        if _CURRENT_JOB.get() is not None:
            await self.parent.progress(elapsed, eta)

    async def files(self, entries):
        await self.parent.files(entries)


async def _failed(emit, error):
    """The tool result of a failed or cancelled call, with its final status line."""
    if isinstance(error, Cancelled):
        await emit.status(_L("Отменено", "Cancelled"), True)
        return {
            "status": "cancelled",
            "note": "The job was cancelled (by the user or on the status page). Say so in one line; do not retry.",
        }
    text = str(error).strip() or type(error).__name__
    await emit.status(_L("Ошибка: ", "Error: ") + text, True)
    return {"status": "error", "error": text}


# -- small requests --


def _comfy_error(body):
    """A short text from ComfyUI's error answer."""
    if isinstance(body, str):
        try:
            body = json.loads(body)
        except ValueError:
            return body.strip()[:600]
    if isinstance(body, dict) and ("error" in body or "node_errors" in body):
        err = body.get("error")
        parts = [err.get("message") if isinstance(err, dict) else err if isinstance(err, str) else ""]
        nodes = body.get("node_errors")
        for nid, ne in (nodes.items() if isinstance(nodes, dict) else []):
            if not isinstance(ne, dict):
                continue
            cls = ne.get("class_type") or nid
            for e in (ne.get("errors") or [])[:2]:
                if isinstance(e, dict):
                    parts.append("%s: %s %s" % (cls, e.get("message") or "", e.get("details") or ""))
        text = "; ".join(p.strip() for p in parts if isinstance(p, str) and p.strip())
        if text:
            return text[:600]
    return json.dumps(body, ensure_ascii=False)[:600]


async def _comfy_drop(url, prompt_id):
    """Takes this tool's prompt off ComfyUI: interrupts it when running, deletes it when waiting."""
    if not prompt_id:
        return
    url = url.rstrip("/")
    try:
        async with asyncio.timeout(_SMALL_TIMEOUT):
            async with aiohttp.ClientSession(timeout=_timeout(_SMALL_TIMEOUT)) as s:
                q = await _get_json(s, url + "/queue", _SMALL_TIMEOUT)

                def ids(key):
                    return [e[1] for e in q.get(key) or [] if isinstance(e, (list, tuple)) and len(e) > 1]

                if prompt_id in ids("queue_running"):
                    body, path = {"prompt_id": prompt_id}, "/interrupt"
                elif prompt_id in ids("queue_pending"):
                    body, path = {"delete": [prompt_id]}, "/queue"
                else:
                    return
                async with s.post(url + path, json=body) as r:
                    await r.read()
    except Exception:
        pass


# -- the card: language model, game pause --


async def _free_for(v, heavy, emit):
    """Unloads the local language model before a GPU job; returns whether one was loaded."""
    if not (heavy or _vget(v, "unload_llm", False)):
        return False
    base = str(_vget(v, "ollama_url", "http://127.0.0.1:11434")).rstrip("/")
    try:
        async with asyncio.timeout(_OLLAMA_TIMEOUT):
            async with aiohttp.ClientSession(timeout=_timeout(_OLLAMA_TIMEOUT)) as s:
                data = await _get_json(s, base + "/api/ps", _OLLAMA_TIMEOUT)
                names = [m.get("name") for m in data.get("models") or [] if isinstance(m, dict) and m.get("name")]
                for name in names:
                    await emit.status(
                        _L(
                            "Освобождаю видеопамять для генерации: выгружаю языковую модель…",
                            "Freeing VRAM for the generation: unloading the language model…",
                        )
                    )
                    async with s.post(base + "/api/generate", json={"model": name, "keep_alive": 0}) as r:
                        await r.read()
                return bool(names)
    except Exception:
        return False


async def _after(v, loaded):
    """Gives the video memory back, so the next answer loads the language model wholly onto the card."""
    if loaded:
        await _post_json(_comfy_url(v) + "/free", {"unload_models": True, "free_memory": True}, _PROMPT_TIMEOUT)


_PAUSE_CACHE = _shared("pause_cache", dict)


def _gpu_pause(queue_file):
    """The launcher's game pause ({"paused", "updated", "app"}) while it holds the card, else None."""
    if not queue_file:
        return None
    now = time.time()
    hit = _PAUSE_CACHE.get(queue_file)
    if hit and now - hit[0] < _PAUSE_CACHE_S:
        return hit[1]
    value = None
    try:
        data = _read_json(os.path.join(os.path.dirname(queue_file), "gpu_pause.json"))
        updated = data.get("updated") if isinstance(data, dict) else None
        if (
            data.get("paused") is True
            and isinstance(updated, (int, float))
            and not isinstance(updated, bool)
            # a running launcher restamps it every 10 s; one stamped ahead was left before the clock went back
            and abs(now - updated) < 30
        ):
            value = data
    except Exception:
        value = None
    _PAUSE_CACHE[queue_file] = (now, value)
    return value


def _check_cancel(comfy_url):
    """For the current job: applies new queue commands; True when the job is cancelled."""
    job = _CURRENT_JOB.get()
    if job is None:
        return False
    if _QUEUE.poll_commands(comfy_url):
        _QUEUE._write()
    return bool(job["cancelled"])


async def _wait_unpaused(v, emit, label):
    """Waits while a game holds the card; returns the seconds waited."""
    qfile = _vget(v, "queue_file", "")
    start = time.monotonic()
    shown = None
    while True:
        pause = _gpu_pause(qfile)
        if not pause:
            return time.monotonic() - start
        if _RUNNER_CANCEL_IN_PAUSE and _check_cancel(_comfy_url(v)):
            raise Cancelled("job cancelled")
        now = time.monotonic()
        if shown is None or now - shown >= _PAUSE_SHOW_S:
            shown = now
            app = str(pause.get("app") or "").strip() or _L("игра", "a game")
            await emit.status(
                _L("Пауза: работает {app}; {label} продолжится, когда она закроется",
                   "Paused: {app} is running; {label} goes on when it closes").format(app=app, label=label)
            )
        await asyncio.sleep(_PAUSE_POLL_S)


# -- running graphs --


async def _comfy_submit(session, url, graph, label):
    prompt = graph.nodes if isinstance(graph, _Graph) else graph
    body = {"prompt": prompt, "client_id": str(uuid.uuid4())}
    async with session.post(url + "/prompt", json=body, timeout=_timeout(_PROMPT_TIMEOUT)) as r:
        text = await r.text()
        status = r.status
    rejected = _L("ComfyUI отклонил задание (%s): ", "ComfyUI rejected the job (%s): ") % label
    if status != 200:
        answer = _comfy_raw(text) if _RUNNER_RAW_ERRORS else _comfy_error(text)
        raise RuntimeError(rejected + (answer or "HTTP %d" % status))
    try:
        pid = json.loads(text).get("prompt_id")
    except Exception:
        pid = None
    if not pid:
        raise RuntimeError(rejected + (text.strip()[:600] or _L("нет prompt_id в ответе", "no prompt_id in the answer")))
    return pid


def _comfy_raw(text):
    """ComfyUI's answer as JSON text, cut to 500 characters."""
    try:
        text = json.dumps(json.loads(text), ensure_ascii=False)
    except ValueError:
        text = str(text or "").strip()
    return text[:500]


def _execution_error(status):
    for m in status.get("messages") or []:
        if isinstance(m, (list, tuple)) and len(m) > 1 and m[0] == "execution_error" and isinstance(m[1], dict):
            text = str(m[1].get("exception_message") or "").strip()
            if text:
                return text
            break
    return _L("ошибка выполнения", "execution error")


def _time_limit(v, job):
    """Seconds a graph may run: the valve, or three times a longer estimate of the current job."""
    limit = int(_vget(v, "job_timeout_s", 1800))
    return max(limit, 3 * job["eta"]) if job is not None else limit


async def _comfy_run(v, graph, emit, label):
    """Runs a graph on ComfyUI inside the current GPU job; returns its "outputs"."""
    url = _comfy_url(v)
    qfile = _vget(v, "queue_file", "")
    job = _CURRENT_JOB.get()
    def submitted(prompt_id):
        # a cancel from the status page or cancel_job interrupts this prompt only
        if job is not None:
            job["prompt_id"] = prompt_id
        return prompt_id

    def paused_for(waited):
        # the time a game held the card is left out of the job's learnt duration
        if job is not None and job["started"] is not None:
            job["started"] += waited
        return waited

    async with aiohttp.ClientSession() as s:
        paused_for(await _wait_unpaused(v, emit, label))
        if _check_cancel(url):
            raise Cancelled("job cancelled")  # cancelled between two graphs: submit nothing more
        pid = submitted(await _comfy_submit(s, url, graph, label))
        try:
            t0 = time.time()
            shown = None
            while True:
                if _RUNNER_CANCEL_FIRST and _check_cancel(url):
                    raise Cancelled("job cancelled")
                if _gpu_pause(qfile):
                    # ComfyUI cannot resume a job: stop it, wait, then run the whole graph again
                    await asyncio.shield(_comfy_drop(url, pid))
                    submitted(None)
                    t0 += paused_for(await _wait_unpaused(v, emit, label))
                    pid = submitted(await _comfy_submit(s, url, graph, label))
                    continue
                limit = _time_limit(v, job)
                if time.time() - t0 > limit:
                    raise RuntimeError(
                        _L("ComfyUI: %s идёт дольше %d с", "ComfyUI: %s took longer than %d s") % (label, int(limit))
                    )
                hist = await _get_json(s, "%s/history/%s" % (url, pid), _PROMPT_TIMEOUT)
                entry = hist.get(pid) if isinstance(hist, dict) else None
                if isinstance(entry, dict):
                    status = entry.get("status") or {}
                    if status.get("status_str") == "error":
                        if job is not None and job["cancelled"]:
                            # our own cancel interrupted it (status page or cancel_job): not a failure
                            raise Cancelled("job cancelled")
                        message = _execution_error(status)
                        if _RUNNER_RAW_ERRORS:
                            raise RuntimeError(message)
                        raise RuntimeError("ComfyUI (%s): %s" % (label, message.strip()[:400]))
                    outputs = entry.get("outputs") or {}
                    if status.get("completed") is True or outputs:
                        return outputs
                if not _RUNNER_CANCEL_FIRST and _check_cancel(url):
                    raise Cancelled("job cancelled")  # the drop below interrupts our prompt, not another's
                now = time.monotonic()
                if shown is None or now - shown >= _PROGRESS_S:
                    shown = now
                    if job is not None and job["started"] is not None:
                        await emit.progress(time.time() - job["started"], job["eta"])
                    else:
                        await emit.progress(time.time() - t0)
                    if _RUNNER_WRITE_PROGRESS:
                        _QUEUE._write()
                await asyncio.sleep(_POLL_S)
        except BaseException:
            await asyncio.shield(_comfy_drop(url, pid))
            raise
        finally:
            submitted(None)


def _ref(entry):
    sub = str(entry.get("subfolder") or "").strip("/")
    return sub + "/" + entry["filename"] if sub else entry["filename"]


async def _run_images(v, graph, emit, label):
    outputs = await _comfy_run(v, graph, emit, label)
    refs = [
        _ref(e)
        for node in outputs.values() if isinstance(node, dict)
        for e in node.get("images") or []
        if isinstance(e, dict) and e.get("filename") and e.get("type") == "output"
    ]
    if not refs:
        raise RuntimeError(_L("ComfyUI (%s): в результате нет картинки", "ComfyUI (%s): no image in the result") % label)
    return refs


async def _run_files(v, graph, emit, label):
    outputs = await _comfy_run(v, graph, emit, label)
    refs = [
        _ref(e)
        for node in outputs.values() if isinstance(node, dict)
        for key in ("images", "videos", "gifs", "video")
        for e in (node.get(key) if isinstance(node.get(key), list) else [])
        if isinstance(e, dict) and e.get("filename") and e.get("type", "output") == "output"
    ]
    if not refs:
        raise RuntimeError(_L("ComfyUI (%s): в результате нет файла", "ComfyUI (%s): no file in the result") % label)
    return refs


# -- files --


async def _comfy_upload_file(v, data, name, content_type, kind="output", sub="studio"):
    """Stores a file in ComfyUI; returns its reference (subfolder/name)."""
    form = aiohttp.FormData()
    form.add_field("image", data, filename=name, content_type=content_type)
    form.add_field("type", kind)
    form.add_field("subfolder", sub)
    async with aiohttp.ClientSession(timeout=_timeout(_PROMPT_TIMEOUT)) as s:
        async with s.post(_comfy_url(v) + "/upload/image", data=form) as r:
            if r.status != 200:
                raise RuntimeError(
                    _L("ComfyUI не принял файл %s: HTTP %d", "ComfyUI did not accept the file %s: HTTP %d") % (name, r.status)
                )
            answer = await r.json(content_type=None)
    stored = str(answer.get("name") or name)
    folder = str(answer.get("subfolder") or "").strip("/")
    return folder + "/" + stored if folder else stored


async def _comfy_upload(v, png, kind="input", sub="studio"):
    return await _comfy_upload_file(v, png, "src_" + uuid.uuid4().hex[:12] + ".png", "image/png", kind, sub)


async def _comfy_get_ref(v, ref, timeout=_COMFY_FETCH_TIMEOUT, backslashes=True):
    """The bytes of a ComfyUI output named by its reference; `backslashes` reads "\\" as "/" too."""
    ref = str(ref or "")
    if backslashes:
        ref = ref.replace("\\", "/")
    sub, _, name = ref.rpartition("/")
    params = {"filename": name, "subfolder": sub, "type": "output"}
    async with aiohttp.ClientSession(timeout=_timeout(timeout)) as s:
        async with s.get(_comfy_url(v) + "/view", params=params) as r:
            if r.status != 200:
                raise RuntimeError(_L("в ComfyUI нет файла %s", "no file %s in ComfyUI") % ref)
            return await r.read()


# ---- common/journal.py ----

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


# ---- common/history.py ----

import hashlib
import threading

# The chat's picture list (img1, img2, ..., found:N), one JSON file per chat, shared with the 3D tool.

_NOT_PICTURES = ("video", "gif", "found")
_ID_NUMBER = re.compile(r'"id"\s*:\s*"img(\d+)"')
_HISTORY_THREAD_LOCK = threading.RLock()
_HISTORY_SAVED_ONLY = False  # an unsaved new entry is dropped and answered "", not kept in memory under its id
_HISTORY_PROMPT_HEAD = False  # the prompt is kept as its first 200 characters, not collapsed and shortened
# the place of the asking message among the user's messages, kept with each entry a call adds: a temporary chat
# has no upload times, so the order of its pictures is read from where they came
_HISTORY_TURN = contextvars.ContextVar("tavro_history_turn", default=None)
_HISTORY_ANSWER = contextvars.ContextVar("tavro_history_answer", default="")  # the answer being written

try:
    import fcntl as _fcntl
except ImportError:  # Windows
    _fcntl = None
    import msvcrt as _msvcrt


@contextlib.contextmanager
def _history_locked(folder):
    """Holds the history folder's lock file, so writers in any process never interleave a
    read-modify-write of a list. Without a usable lock file it goes ahead unlocked."""
    with _HISTORY_THREAD_LOCK:
        fd = None
        try:
            os.makedirs(folder, exist_ok=True)
            fd = os.open(os.path.join(folder, ".lock"), os.O_RDWR | os.O_CREAT, 0o644)
            if _fcntl is not None:
                _fcntl.flock(fd, _fcntl.LOCK_EX)
            else:
                _msvcrt.locking(fd, _msvcrt.LK_LOCK, 1)
        except OSError:
            if fd is not None:
                os.close(fd)
            fd = None
        try:
            yield
        finally:
            if fd is not None:
                with contextlib.suppress(OSError):
                    if _fcntl is not None:
                        _fcntl.flock(fd, _fcntl.LOCK_UN)
                    else:
                        os.lseek(fd, 0, os.SEEK_SET)
                        _msvcrt.locking(fd, _msvcrt.LK_UNLCK, 1)
                os.close(fd)


def _id_number(item_id):
    m = re.fullmatch(r"img(\d+)", str(item_id or ""))
    return int(m.group(1)) if m else 0


class _History:
    """The picture list of one chat, cached per file and re-read when another writer changed it."""

    _cache = {}

    def __init__(self, path):
        self.path = path
        self.items = []
        self.found = []
        self.mtime = None
        self.chat_id = ""
        # highest img number seen in a file that no longer parses: ids above it only
        self.floor = 0

    @classmethod
    def of(cls, folder, chat_id, user=None):
        """The list of a chat; a call without a chat has one list per user, never one that users share."""
        folder = str(folder or "").strip() or "."
        uid = str((user or {}).get("id") or "") if isinstance(user, dict) else ""
        key = chat_id or ("no-chat-" + uid if uid else "")
        path = os.path.join(folder, _file_key(key, "no-chat") + ".json")
        with _HISTORY_THREAD_LOCK:
            h = cls._cache.get(path)
            if h is None:
                h = cls._cache[path] = cls(path)
            h.chat_id = str(chat_id or "")
            if h._stamp() != h.mtime:
                with _history_locked(folder):  # a broken file is only ever set aside under the lock
                    h._reload()
        return h

    def _stamp(self):
        try:
            st = os.stat(self.path)
        except OSError:
            return None
        return (st.st_ino, st.st_mtime_ns, st.st_size)

    def _reload(self):
        """Takes the file's lists; entries only this process holds (a failed save) are kept."""
        stamp = self._stamp()
        data = None
        if stamp is not None:
            try:
                with open(self.path, encoding="utf-8") as f:
                    text = f.read()
            except (OSError, UnicodeDecodeError):
                return  # unreadable for now: keep what we hold and try again next time
            try:
                data = json.loads(text)
                if not isinstance(data, dict) or not all(
                    isinstance(data.get(k, []), list) for k in ("images", "found")
                ):
                    raise ValueError("not a picture list")
            except ValueError:
                self._keep_broken(text)
                data, stamp = None, self._stamp()
        if data is None:
            items, found = [], self.found
        else:
            items = [e for e in data.get("images", []) if isinstance(e, dict)]
            found = [x for x in data.get("found", []) if isinstance(x, str)]
        ids = {e.get("id") for e in items}
        self.items = items + [e for e in self.items if e.get("id") not in ids]
        self.found, self.mtime = found, stamp

    def _keep_broken(self, text):
        """A broken file is set aside rather than overwritten, and its ids are never given again."""
        self.floor = max([self.floor] + [int(n) for n in _ID_NUMBER.findall(text)])
        with contextlib.suppress(OSError):
            os.replace(self.path, self.path + ".broken")

    def _next_id(self):
        top = max([len(self.items), self.floor] + [_id_number(e.get("id")) for e in self.items])
        return "img%d" % (top + 1)

    def _save(self):
        try:
            os.makedirs(os.path.dirname(self.path) or ".", exist_ok=True)
            text = json.dumps({"images": self.items, "found": self.found}, ensure_ascii=False, indent=1)
            if _write_atomic(self.path, text):
                self.mtime = self._stamp()
                return True
        except Exception as e:
            print("tavro images: history: " + str(e), file=sys.stderr)
        return False

    def _update(self, change, unsaved=None):
        with _history_locked(os.path.dirname(self.path) or "."):
            self._reload()
            result = change()
            if not self._save() and unsaved is not None:
                result = unsaved(result)
        return result

    def add(self, ref, kind, model="", prompt="", size="", seed=None, parent=None, sha=None, frames=None, parts=None,
            unique=False, journal=True):
        """Appends an entry and returns its new id; with unique, a picture whose sha is listed keeps that id.
        Without journal no learning line is written for it (the caller journals in its own form)."""
        def change():
            same = self.by_sha(sha) if unique else None
            if same is not None:
                return same, False
            entry = {
                "id": self._next_id(),
                "ref": ref,
                "kind": kind,
                "model": model or "",
                "prompt": str(prompt or "")[:200] if _HISTORY_PROMPT_HEAD else _short(prompt, 200),
                "size": size or "",
                "seed": seed,
                "parent": parent,
                "sha": sha,
                "t": int(time.time()),
            }
            if _HISTORY_TURN.get() is not None:
                entry["turn"] = _HISTORY_TURN.get()
            if _HISTORY_ANSWER.get():
                entry["answer"] = _HISTORY_ANSWER.get()
            if frames is not None:
                entry["frames"] = frames
                entry["motion"] = prompt or ""
            if parts is not None:
                entry["parts"] = list(parts)
            self.items.append(entry)
            return entry, True

        def unsaved(result):
            entry, new = result
            if not (new and _HISTORY_SAVED_ONLY):
                return result
            self.items = [e for e in self.items if e is not entry]
            return None, False

        entry, new = self._update(change, unsaved)
        if entry is None:
            return ""
        if new and journal:
            _journal(entry, prompt)
        return entry["id"]

    def set_found(self, ids):
        def change():
            self.found = [str(i) for i in ids]

        self._update(change)

    def get(self, item_id):
        return next((e for e in self.items if e.get("id") == item_id), None)

    def by_sha(self, sha):
        return next((e for e in self.items if sha and e.get("sha") == sha), None)

    def made_in_answer(self):
        """The id of the list's last picture when the answer being written made it, else None."""
        last = self.get(self.last_id()) if self.last_id() else None
        answer = _HISTORY_ANSWER.get()
        return last["id"] if last and answer and last.get("answer") == answer else None

    def last_id(self):
        return next((e.get("id") for e in reversed(self.items) if e.get("kind") not in _NOT_PICTURES), None)

    def last_seen_id(self):
        return next((e.get("id") for e in reversed(self.items) if e.get("kind") not in _NOT_PICTURES and self.seen(e)),
                    None)

    @staticmethod
    def seen(entry):
        """Whether the chat in view still shows what an entry holds: one another answer made to the asking message or
        to a later one belongs to an answer given anew (regenerated) or to a message since edited, which the user
        turned from."""
        turn, answer, made = _HISTORY_TURN.get(), _HISTORY_ANSWER.get(), entry.get("answer")
        return not (isinstance(turn, int) and answer and made and made != answer
                    and isinstance(entry.get("turn"), int) and entry["turn"] >= turn)


# -- the record of made things --

# What the tools made or took in for each user and chat: meshes, STL copies, scans and pictures, kept on the chat
# server's side (one file per user and chat beside the picture lists). Rights are read here, never from a chat's
# stored messages: their owner may rewrite those at will, and ComfyUI's and the prints folder's names are easy to
# guess. A message may pick among what is listed; it never adds to the list.

_MADE_LIMIT = 4000  # values kept per user (per chat for callers without an id), the oldest dropped first
_MADE_FILE_BYTES = 4 * 1024 * 1024
_MADE_MEMORY = {}  # (user id, chat id) -> values this process recorded, kept also when the file cannot be written
_MADE_MEMORY_LIMIT = 2000  # records held in memory, the oldest dropped first
_MADE_CALLER = contextvars.ContextVar("tavro_made_caller", default=None)  # {"user", "chat", "folder"}


def _made_enter(user, chat_id, folder):
    """The caller whose record this call reads and writes: set at the start of every call."""
    _MADE_CALLER.set({"user": user if isinstance(user, dict) else None, "chat": str(chat_id or ""),
                      "folder": str(folder or "").strip()})


def _made_caller():
    return _MADE_CALLER.get() or {"user": None, "chat": "", "folder": ""}


def _made_admin():
    """Whether the caller is an administrator, who may reach everything."""
    return str((_made_caller()["user"] or {}).get("role") or "") == "admin"


def _made_value(value, kind="ref"):
    """The recorded form: a ComfyUI reference as it is, a file as "file:" and its real path."""
    text = str(value or "").strip()
    if not text:
        return ""
    if kind == "file":
        return "file:" + os.path.realpath(text)
    return text


def _made_key():
    """Whose record: a user's own, in any of her chats (a clone or a fork of a chat starts with what she made);
    callers without an id have one per chat, never one they share."""
    c = _made_caller()
    uid = str((c["user"] or {}).get("id") or "")
    return uid, ("" if uid else c["chat"])


def _made_path(folder, uid, chat):
    name = hashlib.sha256(("%s\n%s" % (uid, chat)).encode("utf-8", "replace")).hexdigest()[:32]
    return os.path.join(folder, "made", name + ".json")


def _made_read(path, uid, chat):
    """The values a record file lists, [] when it is missing, too large, broken or someone else's."""
    try:
        if os.path.getsize(path) > _MADE_FILE_BYTES:
            return []
    except OSError:
        return []
    data = _read_json(path)
    if not isinstance(data, dict) or data.get("user") != uid or data.get("chat") != chat:
        return []
    return [x for x in data.get("made") or [] if isinstance(x, str)] if isinstance(data.get("made"), list) else []


def _made_add(values):
    """Records values (from _made_value) for the caller. A write that fails keeps them in this process."""
    values = [x for x in values if x]
    if not values:
        return
    uid, chat = _made_key()
    key = (uid, chat)
    held = _MADE_MEMORY.pop(key, [])
    held.extend(x for x in values if x not in held)
    _MADE_MEMORY[key] = held[-_MADE_LIMIT:]
    while len(_MADE_MEMORY) > _MADE_MEMORY_LIMIT:
        _MADE_MEMORY.pop(next(iter(_MADE_MEMORY)))
    folder = _made_caller()["folder"]
    if not folder:
        return
    path = _made_path(folder, uid, chat)
    try:
        with _history_locked(os.path.dirname(path)):
            listed = _made_read(path, uid, chat)
            listed.extend(x for x in values if x not in listed)
            text = json.dumps({"user": uid, "chat": chat, "made": listed[-_MADE_LIMIT:]}, ensure_ascii=False)
            if not _write_atomic(path, text):
                print("tavro: the record of made things could not be saved: %s" % path, file=sys.stderr)
    except OSError as e:
        print("tavro: the record of made things: %s" % e, file=sys.stderr)


def _made_values():
    """Everything the record lists for the caller (values in _made_value's form)."""
    uid, chat = _made_key()
    values = set(_MADE_MEMORY.get((uid, chat), []))
    c = _made_caller()
    if c["folder"]:
        values.update(_made_read(_made_path(c["folder"], uid, chat), uid, chat))
        if uid and c["chat"]:  # a record written per chat before records were the user's
            values.update(_made_read(_made_path(c["folder"], uid, c["chat"]), uid, c["chat"]))
    return values


def _made_lists(value, kind="ref", values=None):
    """Whether the record lists value for the caller; an administrator reaches everything."""
    if _made_admin():
        return True
    v = _made_value(value, kind)
    return bool(v) and v in (values if values is not None else _made_values())


# ---- common/webfetch.py ----

import ipaddress
import random
import socket
import urllib.parse

# Pictures and pages fetched from the web on the model's word. Every hop of a redirect is resolved
# here and refused when it names this machine or the local network; the connection then goes to the
# very address that was checked, so a second DNS answer cannot steer it inside.

_FETCH_TIMEOUT = 25
_MAX_HOPS = 8
_FETCH_CHUNK = 64 * 1024
# tests serve their pictures from loopback and open their server's port here; nothing else ever does
_FETCH_LOOPBACK_PORTS = ()
# what a picture from the web may be labelled; the decoder checks the bytes again by their own format
_RASTER_TYPES = ("image/png", "image/apng", "image/jpeg", "image/jpg", "image/pjpeg", "image/webp", "image/gif",
                 "image/bmp", "image/x-ms-bmp", "image/tiff", "image/avif", "image/heic", "image/heif")
_BROWSERS = (
    ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/131.0.0.0 Safari/537.36", '"Chromium";v="131", "Google Chrome";v="131", "Not_A Brand";v="24"'),
    ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0", '"Chromium";v="131", "Microsoft Edge";v="131", "Not_A Brand";v="24"'),
    ("Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:133.0) Gecko/20100101 Firefox/133.0", None),
)


class _FetchError(Exception):
    pass


def _browser_headers(want):
    agent, hints = random.choice(_BROWSERS)
    accept = ("image/avif,image/webp,image/apng,image/*,*/*;q=0.8" if want == "image"
              else "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8")
    h = {"User-Agent": agent, "Accept": accept, "Accept-Language": "en-US,en;q=0.9"}
    if hints:
        h.update({"sec-ch-ua": hints, "sec-ch-ua-mobile": "?0", "sec-ch-ua-platform": '"Windows"'})
    return h


def _address_refused(ip, port=0):
    """Why an address may not be fetched from, or None."""
    addr = ipaddress.ip_address(ip)
    if isinstance(addr, ipaddress.IPv6Address) and addr.ipv4_mapped:
        addr = addr.ipv4_mapped
    if addr.is_loopback:
        return None if port and port in _FETCH_LOOPBACK_PORTS else "loopback"
    if addr.is_unspecified:
        return "unspecified"
    if addr.is_link_local:
        return "link-local"
    if addr.is_private or addr.is_reserved or addr.is_multicast or not addr.is_global:
        return "private"
    return None


async def _checked_addresses(host, port):
    """The host's addresses, every one of them allowed, or _FetchError."""
    try:
        infos = await asyncio.get_running_loop().getaddrinfo(host, port, type=socket.SOCK_STREAM)
    except OSError as e:
        raise _FetchError("cannot resolve %s: %s" % (host, e)) from None
    out = []
    for family, _, _, _, sockaddr in infos:
        ip = sockaddr[0].split("%")[0]
        why = _address_refused(ip, port)
        if why:
            raise _FetchError("refused: %s is a %s address" % (host, why))
        if (family, ip) not in out:
            out.append((family, ip))
    if not out:
        raise _FetchError("cannot resolve " + host)
    return out


class _PinnedResolver(aiohttp.abc.AbstractResolver):
    """Answers with the addresses checked for this hop's host; its session makes that one request only."""

    def __init__(self, addresses):
        self.addresses = addresses

    async def resolve(self, host, port=0, family=socket.AF_INET):
        return [
            {"hostname": host, "host": ip, "port": port, "family": fam, "proto": 0, "flags": socket.AI_NUMERICHOST}
            for fam, ip in self.addresses
        ]

    async def close(self):
        pass


async def _fetch_hop(url, limit, want, headers):
    """One request without following redirects: ("redirect", location) or ("body", bytes)."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme.lower() not in ("http", "https") or not parts.hostname:
        raise _FetchError("not an http(s) url")
    port = parts.port or (443 if parts.scheme.lower() == "https" else 80)
    host = parts.hostname
    addresses = await _checked_addresses(host, port)
    connector = aiohttp.TCPConnector(resolver=_PinnedResolver(addresses), use_dns_cache=False)
    async with aiohttp.ClientSession(connector=connector, timeout=_timeout(_FETCH_TIMEOUT)) as s:
        async with s.get(url, headers=headers, allow_redirects=False) as r:
            if r.status in (301, 302, 303, 307, 308) and r.headers.get("Location"):
                return "redirect", urllib.parse.urljoin(url, r.headers["Location"])
            if r.status != 200:
                raise _FetchError("HTTP %d" % r.status)
            ctype = (r.headers.get("Content-Type") or "").lower()
            if want == "image" and not ctype.startswith("image/"):
                raise _FetchError("not an image: " + ctype)
            if want == "image" and ctype.split(";")[0].strip() not in _RASTER_TYPES:
                raise _FetchError("not a raster picture: " + ctype)
            if want in ("text", "page") and "html" not in ctype and "text" not in ctype:
                raise _FetchError("not a web page: " + ctype)
            if r.content_length is not None and r.content_length > limit:
                raise _FetchError("too large")
            body = bytearray()
            async for chunk in r.content.iter_chunked(_FETCH_CHUNK):
                body.extend(chunk)
                if len(body) > limit:
                    raise _FetchError("too large")
            return "body", bytes(body)


async def _fetch(url, limit, want="image"):
    """The body of a web address (want "image", or "text" for a page; "page" is the same), redirects followed
    hop by hop; raises _FetchError."""
    url = str(url or "").strip()
    if not url.lower().startswith(("http://", "https://")):
        raise _FetchError("not an http(s) url")
    headers = _browser_headers(want)
    try:
        async with asyncio.timeout(_FETCH_TIMEOUT):
            for _ in range(_MAX_HOPS + 1):
                kind, value = await _fetch_hop(url, limit, want, headers)
                if kind == "body":
                    return value
                url = value
    except TimeoutError:
        raise _FetchError("timed out") from None
    except aiohttp.ClientError as e:
        raise _FetchError(str(e) or type(e).__name__) from None
    raise _FetchError("too many redirects")


async def _http_get(url, limit, want="image"):
    """_fetch for the tools; the client is asynchronous, so no worker thread is needed."""
    return await _fetch(url, limit, want)


def _ddgs_images(query, n):
    from ddgs import DDGS

    return DDGS().images(query, safesearch="off", max_results=n)


# the web image search: (query, rows) -> [{"image", "title", "url"}]; tests replace it
_IMAGE_SEARCH = _ddgs_images


async def _search_images(query, n):
    rows = await asyncio.to_thread(_IMAGE_SEARCH, query, n)
    return [r for r in rows or [] if isinstance(r, dict)]


# ---- common/worker.py ----

import builtins as _wbuiltins
import concurrent.futures as _wfutures
import pickle as _wpickle
import resource as _wresource
import select as _wselect
import shutil as _wshutil
import signal as _wsignal
import socket as _wsocket
import struct as _wstruct
import subprocess as _wsubprocess
import tempfile as _wtempfile
import threading as _wthreading

# The bounded worker: heavy mesh and picture work runs in a child process of its own, one per job, under a
# memory ceiling and a deadline. The ceiling is RLIMIT_DATA, the private writable memory the job maps (every
# NumPy array, every C++ allocation), rather than RLIMIT_AS: the address space also counts code and reserved
# thread stacks and arenas, which USD alone takes by the gigabyte without using them.
# Each job's child is a fork of the warm process: a fresh interpreter started once, which executes this tool's own
# text (kept from the file the chat server loaded it from, since a tool is text executed into a module no child
# could import) and loads the libraries the tool's jobs use, then only forks. It never runs a job, so no job finds
# anything of another in its child, and the solid geometry library's thread pool, which a fork of a process that
# used it waits for forever, never exists there. Should the warm process be unavailable, the child is a fresh
# interpreter of its own (the road before the warm process, kept for comparison too); only when the text is
# unknown is the chat server itself forked. Arguments and result go through pipes, pickled, as data. When the work
# outgrows the ceiling, only the child fails or dies; the chat server gets a clear error back and goes on serving.
# A call waits for one of the slots on the event loop itself, holding no thread, and is ended with its child at
# the chat's stop or a cancel in the queue; the child's temporary folder goes with it.

WORK_SHARE = 0.25  # of the machine's memory for one job: Ollama, ComfyUI and the chat server keep the rest
WORK_MIN_MB = 1024
WORK_SECONDS = 600
WORK_SLOTS = 2  # jobs at once in one chat server, so two ceilings together stay within half the machine
# and one more for the job holding the GPU queue (one at a time), whose picture work every user's queue waits on
_WORK_LIMITS = _shared("work_limits", lambda: contextvars.ContextVar("tavro_work_limits", default=None))
_WORK_CALL = _shared("work_call", lambda: contextvars.ContextVar("tavro_work_call", default=(None, "", None)))
_STOP_POLL_S = 0.2
_WORK_WARM = True  # False: every job starts a fresh interpreter, as before the warm process
_WARM_START_S = 300.0  # the warm process loads the tool and its libraries once, also on a busy machine
_WARM_REPLY_S = 30.0  # a fork is milliseconds: a warm process that does not answer is replaced
_REAP_S = 10.0  # a killed child stuck in the kernel is not waited for past this


def _own_source():
    """This tool's text, read once while the file it is executed from still exists."""
    path = globals().get("__file__")
    try:
        with open(path, encoding="utf-8") as f:
            return path, f.read()
    except (OSError, TypeError, ValueError):
        return None, None


_WORK_FILE, _WORK_SOURCE = _own_source()


def _boot(entry):
    """The program of a child interpreter: this tool's text executed as a module, then entry(head)."""
    return (
        "import pickle, sys, types\n"
        "head = pickle.load(sys.stdin.buffer)\n"
        "sys.path[:] = head['path']\n"
        "tool = types.ModuleType(head['name'])\n"
        "tool.__file__ = head['file']\n"
        "sys.modules[head['name']] = tool\n"
        "exec(compile(head['source'], head['file'], 'exec'), tool.__dict__)\n"
        "tool.%s(head)\n" % entry
    )


class WorkLimitError(RuntimeError):
    """The work of a call passed its memory ceiling or its time limit; the text says which, for the user."""


def _machine_mb():
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    return int(line.split()[1]) // 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") // (1024 * 1024)
    except (ValueError, OSError):
        return 4 * WORK_MIN_MB


def _default_work_mb(machine_mb=None):
    total = _machine_mb() if machine_mb is None else machine_mb
    return max(WORK_MIN_MB, int(total * WORK_SHARE))


def _work_limits(memory_mb=0, seconds=0):
    """Sets the ceiling (MB) and the time limit (s) of this call's heavy work; 0 or nonsense takes the
    default. Context-local: asyncio.to_thread carries it into the worker threads of the call."""
    def number(value):
        try:
            x = 0.0 if isinstance(value, bool) else float(value or 0)
        except (TypeError, ValueError):
            return 0.0
        return x if x == x and x != float("inf") else 0.0

    mb, s = number(memory_mb), number(seconds)
    limits = (int(mb) if mb >= 1 else _default_work_mb(), s if s > 0 else float(WORK_SECONDS))
    _WORK_LIMITS.set(limits)
    return limits


def _current_limits():
    return _WORK_LIMITS.get() or (_default_work_mb(), float(WORK_SECONDS))


def _memory_text(mb):
    return _L("Работа над моделью превысила предел памяти в %d МБ (настройка work_memory_mb); чат работает дальше. "
              "Возьмите модель или скан поменьше или попроще." % mb,
              "The mesh work went past its memory ceiling of %d MB (valve work_memory_mb); the chat goes on. Use a "
              "smaller or simpler model or scan." % mb)


def _time_text(seconds):
    return _L("Работа над моделью не уложилась в %d с (настройка work_seconds) и остановлена; чат работает дальше."
              % seconds,
              "The mesh work did not finish within %d s (valve work_seconds) and was stopped; the chat goes on."
              % seconds)


def _data_bytes():
    """What this process holds of private writable memory now (the count RLIMIT_DATA limits)."""
    with open("/proc/self/statm", encoding="ascii") as f:
        return int(f.read().split()[5]) * os.sysconf("SC_PAGE_SIZE")


def _error_class(name):
    """An exception class of this module or a built-in one by name; others come back as RuntimeError."""
    for place in (globals(), vars(_wbuiltins)):
        cls = place.get(name)
        if isinstance(cls, type) and issubclass(cls, Exception):
            return cls
    return RuntimeError


def _spawned_child(head):
    """The fresh child's side: the job read from stdin, the answer written to the stdout it started with (prints
    of the job go to stderr)."""
    out = os.dup(1)
    os.dup2(2, 1)
    _set_lang(head["lang"])
    name, args, kwargs = _wpickle.load(sys.stdin.buffer)
    fn = globals()[name] if isinstance(name, str) else name
    # a fork of the warm process finds the tool's libraries loaded; loaded here too, the ceiling is the job's alone
    # on every road (an import cut short by it fails as a SystemError, not as the ceiling). A picture tool has none.
    for lib in globals().get("_WORK_PRELOAD", ()):
        with contextlib.suppress(ImportError):
            __import__(lib)
    _child(fn, args, kwargs, out, head["ceiling"], head["tmp"])


def _child(fn, args, kwargs, out, ceiling, folder, framed=False):
    """Runs in the child; never returns. Its temporary files go into the job's folder, which the chat server
    removes once the child has ended, also when it was killed. framed: the answer's length goes first, since the
    chat server sees no exit status of a child it did not start itself."""
    code = 0
    try:
        _wtempfile.tempdir = folder
        os.environ["TMPDIR"] = folder
        with contextlib.suppress(Exception):
            _wsignal.set_wakeup_fd(-1)  # after a fork: the event loop's wake-up pipe belongs to the parent
        with contextlib.suppress(OSError):
            with open("/proc/self/oom_score_adj", "w", encoding="ascii") as f:
                f.write("1000")  # should the machine run short anyway, this child goes first
        # what the child shares with the chat server is already there: the ceiling is what the job adds
        limit = _data_bytes() + ceiling
        _wresource.setrlimit(_wresource.RLIMIT_DATA, (limit, limit))
        try:
            answer = ("ok", fn(*args, **kwargs))
        except MemoryError:
            answer = ("memory",)
        except SystemError as e:
            # a C function (an extension loaded under the ceiling, an allocation in it) that failed without an
            # exception: under this ceiling that is memory it could not get
            answer = ("memory",) if "without setting an exception" in str(e) or "without exception set" in str(e) \
                else ("error", "RuntimeError", str(e))
        except BaseException as e:  # noqa: BLE001 - every failure goes back as data
            answer = ("error", type(e).__name__, str(e))
        try:
            data = _wpickle.dumps(answer, protocol=_wpickle.HIGHEST_PROTOCOL)
        except MemoryError:
            data = _wpickle.dumps(("memory",))
        except Exception as e:  # noqa: BLE001
            data = _wpickle.dumps(("error", "RuntimeError", "the result could not be sent back: %s" % e))
        view = memoryview(data)
        if framed:
            _write_all(out, _wstruct.pack("<Q", len(data)))
        while view:
            view = view[os.write(out, view[:1 << 20]):]
    except BaseException:  # noqa: BLE001
        code = 3
    finally:
        os._exit(code)


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view[:1 << 20]):]


_SLOT_RECENT_S = 120.0  # how long after another user's job a user who runs one keeps off the second slot


class _WorkSlots:
    """The worker's slots, given out on the event loop without holding a thread while a job waits: in arrival
    order, except that a user who already runs a job waits behind every other user's waiting job, and takes a
    second slot only when no other user has run a job in the last two minutes (one whose next request is
    still being typed finds a slot free). The job holding the GPU queue has a slot of its own besides, so the
    card never waits for the worker: other users' long jobs filling the n slots cannot hold every queue."""

    def __init__(self, n):
        self.n = n
        self.held = []  # the user key of each running job in the n slots
        self.spare = None  # the user key of the GPU queue's job in its own slot
        self.waiting = []  # {"key", "fut", "loop", "granted"} in arrival order
        self.used = {}  # user key -> when a job of theirs last started or ended
        self.lock = _wthreading.Lock()  # released from the job's thread, granted on the loop

    def _order(self):
        """The waiting jobs in the order they get slots: those that hold the GPU queue (every user waits on them),
        then those of users who run nothing."""
        return sorted(self.waiting, key=lambda x: (not x.get("gpu"), self._runs(x["key"])))

    def _runs(self, key):
        return key in self.held or key == self.spare

    def _may_start(self, w, now):
        key = w["key"]
        if w.get("gpu") and self.spare is None:
            return True
        if len(self.held) >= self.n:
            return False
        if not self._runs(key) or w.get("gpu"):
            return True
        return not any(k != key and now - t <= _SLOT_RECENT_S for k, t in self.used.items())

    def _grant(self):
        now = time.monotonic()
        self.used = {k: t for k, t in self.used.items() if now - t <= _SLOT_RECENT_S or self._runs(k)}
        while self.waiting:
            w = next((x for x in self._order() if self._may_start(x, now)), None)
            if w is None:
                break
            self.waiting.remove(w)
            # the GPU queue's job takes its own slot first, leaving the n slots to the other users' jobs
            w["spare"] = bool(w.get("gpu")) and self.spare is None
            if w["spare"]:
                self.spare = w["key"]
            else:
                self.held.append(w["key"])
            self.used[w["key"]] = now
            w["granted"] = True
            try:
                w["loop"].call_soon_threadsafe(_settle, w["fut"])
            except RuntimeError:  # its loop is gone: nobody will run that job
                self._free(w)

    def _free(self, w):
        if w.get("spare"):
            self.spare = None
        else:
            self.held.remove(w["key"])

    def ahead(self, w):
        """How many jobs go before a waiting one; None once it has its slot (its loop may not know yet)."""
        with self.lock:
            order = self._order()
            if w not in order:
                return None
            return order.index(w) + (self.spare is not None if w.get("gpu") else len(self.held))

    async def take(self, key, emit=None, comfy_url="", home=None, gpu=False):
        """Waits for a slot; a job cancelled in the queue or a stopped answer leaves the line. The wait is shown
        through emit, on its own loop home when the job waits on another. gpu: the job holds the GPU queue.
        Returns the ticket that release takes."""
        w = {"key": key, "fut": asyncio.get_running_loop().create_future(), "granted": False, "gpu": gpu}
        w["loop"] = w["fut"].get_loop()
        with self.lock:
            self.waiting.append(w)
            self._grant()
        shown, before = None, getattr(emit, "stage", "")
        try:
            while not w["fut"].done():
                n = self.ahead(w)
                if emit is not None and n is not None and n != shown:
                    shown = n
                    await _tell(emit, home, _L("Жду 3D-обработчик: впереди %d",
                                               "Waiting for the 3D worker, %d ahead") % n)
                await asyncio.wait({w["fut"]}, timeout=_STOP_POLL_S)
                with self.lock:
                    self._grant()  # the two minutes may have passed with a slot free
                if not w["fut"].done() and _check_cancel(comfy_url):
                    raise Cancelled("job cancelled in the queue")
        except BaseException:
            with self.lock:
                if w in self.waiting:
                    self.waiting.remove(w)
                elif w["granted"]:
                    self._free(w)
                    self._grant()
            raise
        if shown is not None and before:
            await _tell(emit, home, before)  # the line the call showed before it had to wait
        return w

    def release(self, w):
        with self.lock:
            self._free(w)
            self.used[w["key"]] = time.monotonic()
            self._grant()


async def _tell(emit, home, text):
    """A status line of the call. The chat server's emitter belongs to the loop the call came in on: a job that
    waits on a loop of its own (_in_worker on a thread) hands the line over to that loop, never awaiting it."""
    if home is None or home is asyncio.get_running_loop():
        await emit.status(text)
    elif not home.is_closed():
        with contextlib.suppress(RuntimeError):
            asyncio.run_coroutine_threadsafe(emit.status(text), home)


def _settle(fut):
    if not fut.done():
        fut.set_result(True)


_WORK_SLOTS = _shared("work_slots_spare", lambda: _WorkSlots(WORK_SLOTS))  # a new form: not the old text's
# the jobs' own threads, one per slot: a running job never takes one of the event loop's default pool
_WORK_POOL = _shared("work_pool_spare",
                     lambda: _wfutures.ThreadPoolExecutor(WORK_SLOTS + 1, thread_name_prefix="tavro-work"))


def _work_status(emit, user=None):
    """Where this call's wait for the worker is shown, and whose slot it takes (callers without an id share one)."""
    try:
        home = asyncio.get_running_loop()
    except RuntimeError:
        home = None
    _WORK_CALL.set((emit, str((user or {}).get("id") or "") if isinstance(user, dict) else "", home))
    _warm_soon()


async def _worker(fn, *args, **kwargs):
    """fn(*args, **kwargs) in a child process under this call's memory ceiling and time limit; its result, or
    its exception again (same class when it is this module's or a built-in one), or WorkLimitError naming the
    limit. fn is a module-level function of this tool (or any importable one); arguments and result must pickle.
    A job cancelled in the queue, or the call's task cancelled (the chat's stop), ends the child at once."""
    mb, seconds = _current_limits()
    emit, key, home = _WORK_CALL.get()
    ticket = await _WORK_SLOTS.take(key, emit, home=home, gpu=_CURRENT_JOB.get() is not None)
    stop = _wthreading.Event()
    try:
        run = asyncio.get_running_loop().run_in_executor(
            _WORK_POOL, _run_job, fn, args, kwargs, mb, seconds, stop.is_set, lambda: _WORK_SLOTS.release(ticket))
    except BaseException:
        _WORK_SLOTS.release(ticket)
        raise
    run.add_done_callback(lambda f: f.cancelled() or f.exception())  # its error is read, even when left
    try:
        while True:
            done, _ = await asyncio.wait({run}, timeout=_STOP_POLL_S)
            if done:
                return _answer(run.result(), mb, seconds)
            if _check_cancel(""):
                raise Cancelled("job cancelled")
    finally:
        stop.set()


def _in_worker(fn, *args, **kwargs):
    """The blocking form of _worker, for a thread or a script without an event loop of its own."""
    limits = _current_limits()

    async def run():
        _WORK_LIMITS.set(limits)
        return await _worker(fn, *args, **kwargs)

    return asyncio.run(run())


def _run_job(fn, args, kwargs, mb, seconds, stop, released):
    """On a thread of the worker's pool: the child started (a fresh interpreter, else a fork) and read back under
    one stop and deadline loop. The job's temporary folder goes with it, however it ended."""
    folder = None
    try:
        folder = _wtempfile.mkdtemp(prefix="tavro_work_")
        child = None
        if _WORK_SOURCE is not None and _WORK_WARM:
            try:
                child = _warmed(fn, args, kwargs, mb, folder)
            except OSError as e:
                print("tavro: the warm worker is not available, a job starts its own interpreter: %s" % e,
                      file=sys.stderr)
        if child is None and _WORK_SOURCE is not None:
            try:
                child = _spawned(fn, args, kwargs, mb, folder)
            except OSError as e:
                if not getattr(e, "_start", False):
                    raise
                # the interpreter could not be started (an environment too large, no executable): a fork
        if child is None:
            child = _forked(fn, args, kwargs, mb, folder)
        return _collect(child, stop, time.monotonic() + seconds)
    finally:
        if folder:
            _wshutil.rmtree(folder, ignore_errors=True)
        released()


class _Child:
    """A started job: the end its answer comes from, and how to end and reap it. A framed answer starts with its
    length, which tells a whole answer from one cut short (reap then only waits for the end)."""

    def __init__(self, fd, kill, reap, close, framed=False):
        self.fd, self.kill, self.reap, self.close, self.framed = fd, kill, reap, close, framed


def _collect(child, stop, deadline):
    """(the answer's bytes or None, whether the child exited cleanly), or "stopped" or "late"."""
    chunks, ended = [], "failed"
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or stop():
                ended = "late" if left <= 0 else "stopped"
                break
            ready, _, _ = _wselect.select([child.fd], [], [], min(left, _STOP_POLL_S))
            if ready:
                chunk = os.read(child.fd, 1 << 20)
                if not chunk:
                    ended = None
                    break
                chunks.append(chunk)
    finally:
        if ended:
            with contextlib.suppress(OSError):
                child.kill()
        child.close()
        clean = child.reap()
    if ended:
        return ended
    data = b"".join(chunks) or None
    return _unframed(data) if child.framed else (data, clean)


def _unframed(data):
    """(the answer, whether it is whole) of a framed answer."""
    if not data or len(data) < 8:
        return None, False
    size = _wstruct.unpack("<Q", data[:8])[0]
    body = memoryview(data)[8:]
    return (body if body else None), len(body) == size


def _spawned(fn, args, kwargs, mb, folder):
    """A fresh interpreter that executes this tool's text and runs the job."""
    own = getattr(fn, "__module__", None) == __name__ and globals().get(getattr(fn, "__name__", "")) is fn
    head = {"path": list(sys.path), "name": __name__, "file": _WORK_FILE, "source": _WORK_SOURCE, "lang": _LANG,
            "ceiling": mb * 1024 * 1024, "tmp": folder}
    try:
        child = _wsubprocess.Popen([sys.executable, "-c", _boot("_spawned_child")], stdin=_wsubprocess.PIPE,
                                   stdout=_wsubprocess.PIPE, close_fds=True, start_new_session=True)
    except OSError as e:
        e._start = True
        raise
    # fed by a thread of its own, pickled straight into the pipe: the input is never copied whole
    _wthreading.Thread(target=_feed, args=(child.stdin, head, (fn.__name__ if own else fn, args, kwargs)),
                       daemon=True).start()
    return _Child(child.stdout.fileno(), lambda: _end_session(child.pid, child.poll() is None), lambda: child.wait() == 0,
                  child.stdout.close)


def _end_session(pid, alive, kill=None):
    """Ends a job's child and what it started in its session. The group is signalled only while its leader is
    there (alive), so its id is still the job's."""
    if alive:
        with contextlib.suppress(OSError):
            os.killpg(pid, _wsignal.SIGKILL)
    if kill is not None:
        kill()
    else:
        with contextlib.suppress(OSError):
            os.kill(pid, _wsignal.SIGKILL)


def _feed(pipe, head, job):
    try:
        _wpickle.dump(head, pipe, protocol=_wpickle.HIGHEST_PROTOCOL)
        _wpickle.dump(job, pipe, protocol=_wpickle.HIGHEST_PROTOCOL)
    except (OSError, ValueError):
        pass  # the child is gone; its answer (none) says so
    except Exception as e:  # noqa: BLE001 - an argument that does not pickle: the child gets no job
        print("tavro 3d: worker input: %s" % e, file=sys.stderr)
    finally:
        with contextlib.suppress(OSError, ValueError):
            pipe.close()


def _forked(fn, args, kwargs, mb, folder):
    """A fork of this process that runs the job."""
    read_end, write_end = os.pipe()
    try:
        pid = os.fork()
    except BaseException:
        os.close(read_end)
        os.close(write_end)
        raise
    if pid == 0:
        os.close(read_end)
        _child(fn, args, kwargs, write_end, mb * 1024 * 1024, folder)
    os.close(write_end)

    def reap():
        _, status = os.waitpid(pid, 0)
        return status == 0

    return _Child(read_end, lambda: os.kill(pid, _wsignal.SIGKILL), reap, lambda: os.close(read_end))


def _warmed(fn, args, kwargs, mb, folder):
    """A fork of the warm process that runs the job; OSError when there is no warm process to fork."""
    own = getattr(fn, "__module__", None) == __name__ and globals().get(getattr(fn, "__name__", "")) is fn
    for last in (False, True):
        # a warm process that died is started again once, on new pipes: a fork it made before it died may
        # still hold the old ones
        job_r, job_w = os.pipe()
        answer_r, answer_w = os.pipe()
        try:
            pidfd = _warm_process().fork([job_r, answer_w])
            break
        except BaseException as e:
            os.close(job_w)
            os.close(answer_r)
            if last or not isinstance(e, OSError) or getattr(e, "_start", False):
                raise
        finally:
            os.close(job_r)
            os.close(answer_w)
    # what a fresh interpreter would have found: the chat server's path, environment, folder and language now
    head = {"path": list(sys.path), "env": dict(os.environ), "cwd": os.getcwd(), "lang": _LANG,
            "ceiling": mb * 1024 * 1024, "tmp": folder}
    _wthreading.Thread(target=_feed, args=(os.fdopen(job_w, "wb"), head, (fn.__name__ if own else fn, args, kwargs)),
                       daemon=True).start()

    def reap():
        # bounded: a child stuck in the kernel is left to the kernel, the job's answer is what counts
        with contextlib.suppress(OSError, ValueError):
            _wselect.select([pidfd], [], [], _REAP_S)
        with contextlib.suppress(OSError):
            os.close(pidfd)
        return True

    def kill():
        try:
            pid, alive = _pidfd_pid(pidfd)
        except (OSError, ValueError, StopIteration):
            pid, alive = 0, False
        _end_session(pid, alive, lambda: _wsignal.pidfd_send_signal(pidfd, _wsignal.SIGKILL))

    return _Child(answer_r, kill, reap, lambda: os.close(answer_r), framed=True)


def _pidfd_pid(pidfd):
    """(the pid a pidfd names, whether that process is still running)."""
    with open("/proc/self/fdinfo/%d" % pidfd, encoding="ascii") as f:
        pid = next(int(line.split()[1]) for line in f if line.startswith("Pid:"))
    ended, _, _ = _wselect.select([pidfd], [], [], 0)
    return pid, pid > 0 and not ended


class _Warm:
    """The chat server's end of the warm process: started once for this tool's text, asked for one fork per job
    over a socket, each fork's pidfd coming back (a pid could be another process's by the time it is signalled)."""

    def __init__(self, source):
        self.source, self.name = source, __name__
        self.lock = _wthreading.Lock()
        self.proc = self.sock = None

    def _start(self):
        ours, theirs = _wsocket.socketpair(_wsocket.AF_UNIX, _wsocket.SOCK_STREAM)
        try:
            proc = _wsubprocess.Popen([sys.executable, "-c", _boot("_warm_serve")], stdin=_wsubprocess.PIPE,
                                      stdout=_wsubprocess.DEVNULL, pass_fds=[theirs.fileno()], close_fds=True)
        except BaseException:
            ours.close()
            raise
        finally:
            theirs_fd = theirs.fileno()
            theirs.close()
        head = {"path": list(sys.path), "name": __name__, "file": _WORK_FILE, "source": self.source,
                "sock": theirs_fd}
        try:
            with proc.stdin:
                _wpickle.dump(head, proc.stdin, protocol=_wpickle.HIGHEST_PROTOCOL)
            ours.settimeout(_WARM_START_S)
            if ours.recv(1) != b"r":
                raise OSError("the warm worker ended while it started")
            ours.settimeout(_WARM_REPLY_S)
        except BaseException as e:
            ours.close()
            proc.kill()
            proc.wait()
            failed = OSError("the warm worker did not start: %s" % e)
            failed._start = True  # not tried again for the same job
            raise failed from None
        self.proc, self.sock = proc, ours

    def _stop(self):
        if self.sock is not None:
            self.sock.close()
        if self.proc is not None:
            with contextlib.suppress(OSError):
                self.proc.kill()
            with contextlib.suppress(_wsubprocess.TimeoutExpired):
                self.proc.wait(_REAP_S)
        self.proc = self.sock = None

    def ready(self):
        with self.lock:
            if self.proc is None or self.proc.poll() is not None:
                self._stop()
                self._start()

    def fork(self, fds):
        """The pidfd of a new child that reads its job from fds[0] and writes its answer to fds[1]; OSError (the
        warm process stopped) when it did not fork."""
        with self.lock:
            if self.proc is None or self.proc.poll() is not None:
                self._stop()
                self._start()
            try:
                _wsocket.send_fds(self.sock, [b"j"], fds)
                msg, got, _, _ = _wsocket.recv_fds(self.sock, 1, 1)
            except OSError:
                msg, got = b"", []
            if msg == b"p" and len(got) == 1:
                return got[0]
            for fd in got:
                os.close(fd)
            self._stop()
            raise OSError("the warm worker did not fork")

    def close(self):
        with self.lock:
            self._stop()


def _warm_process():
    """This chat server's warm process for this tool, kept under the tool's module name (the chat server's
    tool_<id>; the file it was loaded from is a new temporary one at every load); one that serves an older text
    of it is ended. A module of a text since replaced gets none (its last calls start their own interpreters),
    so it never ends the warm process of the text now loaded."""
    held = _shared("work_warm", dict)
    with _shared("work_warm_lock", _wthreading.Lock):
        if _shared("work_text", dict).get(__name__, _WORK_SOURCE) != _WORK_SOURCE:
            replaced = OSError("this text of the tool has been replaced")
            replaced._start = True  # not tried again for the same job
            raise replaced
        warm = held.get(__name__)
        if warm is None or warm.source != _WORK_SOURCE:
            if warm is not None:
                warm.close()
            warm = held[__name__] = _Warm(_WORK_SOURCE)
    return warm


def _warm_loaded():
    """At each load of this tool's text in the chat server: the text is noted as this tool's own, and the warm
    process of an older text is ended (on a thread: it may still be starting, which a load never waits for)."""
    texts = _shared("work_text", dict)
    held = getattr(sys, "_tavro_work_warm", None)
    with _shared("work_warm_lock", _wthreading.Lock):
        texts[__name__] = _WORK_SOURCE
        warm = held.get(__name__) if held is not None else None
        if warm is None or warm.source == _WORK_SOURCE:
            return
        del held[__name__]
    _wthreading.Thread(target=warm.close, daemon=True, name="tavro-warm-end").start()


def _warm_soon():
    """Starts the warm process in the background, so a call's first job finds it ready. Only in the chat server:
    elsewhere (a script, a test) the first job starts it."""
    if _WORK_WARM and _WORK_SOURCE is not None and "open_webui" in sys.modules:
        warm = _shared("work_warm", dict).get(__name__)
        if warm is not None and warm.source == _WORK_SOURCE and warm.proc is not None and warm.proc.poll() is None:
            return

        def start():
            # on a thread: the warm process of an older text is ended once it has started, which this call's
            # event loop never waits for
            with contextlib.suppress(OSError):
                _warm_process().ready()
        _wthreading.Thread(target=start, daemon=True, name="tavro-warm").start()


def _warm_serve(head):
    """The warm process: this tool's text and its jobs' libraries loaded once, then one fork per job asked on the
    socket. It ends with the chat server's end of the socket."""
    os.dup2(2, 1)  # whatever a library prints goes to the chat server's log, never into a socket
    sock = _wsocket.socket(fileno=head["sock"])
    for lib in globals().get("_WORK_PRELOAD", ()):
        with contextlib.suppress(ImportError):
            __import__(lib)
    # the kernel reaps the jobs; the chat server sees each end through its pidfd
    _wsignal.signal(_wsignal.SIGCHLD, _wsignal.SIG_IGN)
    sock.sendall(b"r")
    while True:
        try:
            msg, fds, _, _ = _wsocket.recv_fds(sock, 1, 2)
        except OSError:
            break
        if not msg:
            break
        pidfd = None
        if len(fds) == 2:
            pid = os.fork()
            if pid == 0:
                sock.close()
                _warm_child(*fds)
            # the child waits for its job, which the chat server sends once it holds this pidfd: it is still there
            with contextlib.suppress(OSError):
                pidfd = os.pidfd_open(pid)
        for fd in fds:
            os.close(fd)
        try:
            _wsocket.send_fds(sock, [b"p"], [pidfd] if pidfd is not None else [])
        except OSError:
            break
        finally:
            if pidfd is not None:
                os.close(pidfd)
    os._exit(0)


def _warm_child(job_in, answer_out):
    """A job's child, forked from the warm process; never returns."""
    try:
        _wsignal.signal(_wsignal.SIGCHLD, _wsignal.SIG_DFL)
        os.setsid()
        with os.fdopen(job_in, "rb") as f:
            head = _wpickle.load(f)
            name, args, kwargs = _wpickle.load(f)
        sys.path[:] = head["path"]
        os.environ.clear()
        os.environ.update(head["env"])
        with contextlib.suppress(OSError):
            os.chdir(head["cwd"])
        _set_lang(head["lang"])
        fn = globals()[name] if isinstance(name, str) else name
    except BaseException:  # noqa: BLE001 - never back into the warm process's loop
        os._exit(3)
    _child(fn, args, kwargs, answer_out, head["ceiling"], head["tmp"], framed=True)


if _WORK_SOURCE is not None:
    _warm_loaded()


def _answer(got, mb, seconds):
    if got == "late":
        raise WorkLimitError(_time_text(seconds))
    if got == "stopped":
        raise globals().get("Cancelled", RuntimeError)("job cancelled")
    data, whole = got  # whole: the child ended by itself, its answer written to the end
    try:
        answer = _wpickle.loads(data) if data else None
    except Exception as e:  # noqa: BLE001
        if whole:
            raise RuntimeError(_L("Ответ работы над моделью не удалось прочитать обратно: %s" % e,
                                  "The mesh work's answer could not be read back: %s" % e)) from None
        answer = None  # a child cut off while writing
    if answer is None:
        # no answer: the child died, nearly always by the ceiling (a C++ allocation that aborts, the kernel)
        raise WorkLimitError(_memory_text(mb))
    if answer[0] == "ok":
        return answer[1]
    if answer[0] == "memory":
        raise WorkLimitError(_memory_text(mb))
    cls = _error_class(answer[1])
    try:
        error = cls(answer[2])
    except Exception:  # noqa: BLE001 - a class that wants other arguments
        error = RuntimeError(answer[2])
    raise error


# ---- common/chatfiles.py ----

import base64
import hashlib
import io

import numpy as np
from PIL import Image, ImageOps

# Pictures as the tools take them in (phones, stickers, the web) and files stored in the chat.

SMALL_ALPHA = 0.2
_ENTRY_SIDE = 2048
_REFERENCE_SIDE = 1536
_REFERENCE_MIN = 280
_BOMB_PIXELS = 89478485  # Pillow's own line, for when the chat server has switched its guard off
# what any outside picture may decode to (a 64 MP camera's photo), whatever reads it
_DECODE_PIXELS = 8000 * 8000
# decoded in the tool's own process up to this size (a phone photo, or a larger JPEG decoded smaller); past it
# in the bounded worker, so that no picture grows the chat server
_IN_PROCESS_PIXELS = 4096 * 3072
# The raster formats outside pictures come in. Pillow knows many more, and some of them it decodes by
# running another program on the file (PostScript through Ghostscript): those are never opened.
_RASTER_FORMATS = ("PNG", "JPEG", "WEBP", "GIF", "BMP", "DIB", "TIFF", "AVIF")  # JPEG's opener takes MPO too
_JPEG_SCANS = 500  # libjpeg-turbo has a scan limit setting for this (djpeg -maxscans); encoders write one to ten
_NOT_RASTER = "not a picture the tools take (PNG, JPEG, WebP, GIF, BMP, TIFF or HEIC)"
# phone photos in HEIF (HEIC): read by pi-heif's reader, which decodes HEVC alone, never registered in Pillow
_HEIF_BRANDS = (b"heic", b"heix", b"heim", b"heis", b"hevc", b"hevx", b"hevm", b"hevs", b"mif1", b"msf1")


def _open_heif(data):
    """A HEIF photo opened (not decoded), or None when the bytes are not one or its reader is missing."""
    if bytes(data[4:8]) != b"ftyp" or bytes(data[8:12]) not in _HEIF_BRANDS:
        return None
    try:
        from pi_heif.as_plugin import HeifImageFile
    except ImportError:
        return None
    try:
        return HeifImageFile(io.BytesIO(data))
    except Exception:
        return None


def _heif_coded_size(data):
    """(width, height) of the largest picture a HEIF codes (its ispe boxes, a grid's whole and each tile), or
    None for no HEIF. The size the reader shows is after the container's crop and may be far smaller than what
    the decoder makes."""
    if bytes(data[4:8]) != b"ftyp":
        return None
    at, end, best = 0, len(data), None
    while at + 8 <= end:
        size, kind = int.from_bytes(data[at:at + 4], "big"), bytes(data[at + 4:at + 8])
        if size == 1 and at + 16 <= end:
            size = int.from_bytes(data[at + 8:at + 16], "big")
        elif size == 0:
            size = end - at
        if size < 8:
            break
        if kind == b"meta":
            box = bytes(data[at:min(end, at + size)])
            i = box.find(b"ispe")
            while 0 <= i <= len(box) - 16:
                w, h = int.from_bytes(box[i + 8:i + 12], "big"), int.from_bytes(box[i + 12:i + 16], "big")
                if best is None or w * h > best[0] * best[1]:
                    best = (w, h)
                i = box.find(b"ispe", i + 4)
            break
        at += size
    return best


def _jpeg_scans(data):
    """(whether its decoder holds the whole picture's coefficients, its scans) of a JPEG, or None. It holds them
    for a progressive picture and for one whose first scan lacks a component (each comes in its own scan), at any
    scale. The segments before the first scan are stepped over by their lengths, so that a thumbnail inside one
    is not counted, and bytes between them passed over as the decoders pass them. A scan's coded data runs to the
    next marker (a 0xFF in it is stuffed as FF 00), and the count ends at the picture's end: what a file holds
    after it (a motion photo's clip, an MPO's other pictures) is never decoded as this picture's scans."""
    data = bytes(data)
    at, components, progressive, whole, scans = 2, 0, False, None, 0
    while 0 <= at and at + 4 < len(data):
        if data[at] != 0xFF:
            at = data.find(b"\xff", at)
            continue
        kind = data[at + 1]
        if kind == 0xFF:  # a fill byte
            at += 1
            continue
        if kind == 0xD9:  # the picture's end
            break
        if kind == 0x01 or 0xD0 <= kind <= 0xD8:  # markers without a length
            at += 2
            continue
        if 0xC0 <= kind <= 0xCF and kind not in (0xC4, 0xC8, 0xCC) and at + 9 < len(data):
            components, progressive = data[at + 9], kind in (0xC2, 0xC6, 0xCA, 0xCE)
        seg = at + 2 + int.from_bytes(data[at + 2:at + 4], "big")
        if kind == 0xDA:
            whole = (progressive or data[at + 4] < components) if whole is None else whole
            scans += 1
            at = data.find(b"\xff", seg)
            while 0 <= at and at + 1 < len(data) and (data[at + 1] == 0 or 0xD0 <= data[at + 1] <= 0xD7):
                at = data.find(b"\xff", at + 2)  # a stuffed byte or a restart: still the scan's data
            continue
        at = seg
    return None if whole is None else (whole, scans)


def _open_raster(data):
    """The picture opened (not decoded) by the raster formats alone; ValueError for anything else."""
    Image.init()
    try:
        img = Image.open(io.BytesIO(data), formats=[f for f in _RASTER_FORMATS if f in Image.OPEN])
    except Image.DecompressionBombError:
        # Pillow refuses by the full size; a JPEG decodes at 1/2 to 1/8 of it, so the door's bound decides at
        # the scale it drafts
        if bytes(data[:3]) != b"\xff\xd8\xff":
            raise
        from PIL import JpegImagePlugin

        img = JpegImagePlugin.JpegImageFile(io.BytesIO(data))
    except Image.UnidentifiedImageError:
        heif = _open_heif(data)
        if heif is None:
            raise ValueError(_NOT_RASTER) from None
        return heif
    scans = _jpeg_scans(data) if img.format in ("JPEG", "MPO") else None
    if scans and scans[1] > _JPEG_SCANS:
        img.close()
        raise ValueError("%s: a JPEG of %d scans (at most %d)" % (_NOT_RASTER, scans[1], _JPEG_SCANS))
    img._tavro_whole = bool(scans and scans[0])  # its decoder holds the whole picture, whatever the draft
    return img


def _decode_limit(pixels=None):
    return min(Image.MAX_IMAGE_PIXELS or _BOMB_PIXELS, pixels or _DECODE_PIXELS)


def _decoded_count(img, whole=None):
    """The pixels decoding takes room for: the picture's, or a TIFF's tile when that is larger (its reader
    makes room for a whole tile, however small the picture); and the tile's size, or None. whole: the size
    before a draft, which the decoder of a JPEG in several scans takes room for at any scale (the coefficients of
    every scan are held until the last)."""
    w, h = img.size
    if whole is not None and getattr(img, "_tavro_whole", False):
        w, h = whole
    tags = getattr(img, "tag_v2", None) if img.format == "TIFF" else None
    tile = (tags.get(322), tags.get(323)) if tags is not None else (None, None)
    if not all(isinstance(t, int) and t > 0 for t in tile):
        return w * h, None
    return max(w * h, tile[0] * tile[1]), tile


def _open_image(data, side=None, pixels=None):
    """Decodes picture bytes, refusing a picture past the tools' bound (or `pixels`, or Pillow's own
    decompression-bomb line when lower) before decoding it; with `side`, a format that can decode smaller
    (JPEG) is decoded no smaller than that side. The pixel count is checked here rather than by turning
    Pillow's warning into an error: warning filters are process-wide, and worker threads decode at the same
    time."""
    limit = _decode_limit(pixels)
    try:
        img = _open_raster(data)
        whole = img.size
        if side and max(img.size) > side:
            img.draft("RGB", (side, side))  # the size is known from the header; only JPEG shrinks here
        count, tile = _decoded_count(img, whole)
        w, h = whole if count > img.size[0] * img.size[1] and tile is None else img.size
        coded = _heif_coded_size(data) if img.format == "HEIF" else None
        if coded and coded[0] * coded[1] > w * h:
            w, h = coded
            count = max(count, w * h)
    except Image.DecompressionBombError:
        img, w, h, count, tile = None, 0, 0, 0, None
    if img is None or count > limit:
        shown = "%d×%d pixels" % (w, h) if img is not None else "over %d pixels" % (2 * limit)
        if tile and tile[0] * tile[1] > w * h:
            shown += " in tiles of %d×%d" % tile
        raise ValueError("picture too large to decode: %s (at most %d)" % (shown, limit))
    img.load()
    return img


# The containers of the video files the tools take, by the names of FFmpeg's readers: MP4, MOV, M4V and 3GP;
# Matroska and WebM; AVI. FFmpeg knows many more, and some of them open the files and addresses they name
# (playlists, concat lists, image sequences): FFmpeg refuses every reader but these as it detects the format,
# before the header is read, and opens the file alone, by the file protocol, never a nested one.
VIDEO_DEMUXERS = ("mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "avi")
_TEXT_HEAD = 512
# The largest frame FFmpeg's decoders may make of an outside clip (8K, the most a camera gives): a header may
# say 320 × 240 while the samples are far larger, and the stream's probe decodes the first one as it opens.
CLIP_MAX_PIXELS = 7680 * 4320


def _looks_like_text(head):
    head = bytes(head[:_TEXT_HEAD]).removeprefix(b"\xef\xbb\xbf")
    if not head or b"\0" in head:
        return False
    try:
        head.decode("utf-8")
    except UnicodeDecodeError as e:
        return e.start >= len(head) - 3  # a letter cut at the end of the look
    return True


def _open_video(source, head, demuxers=VIDEO_DEMUXERS):
    """The video opened by av (a local file's path, or a file object) when FFmpeg detects one of `demuxers`;
    ValueError saying why otherwise. `head` is the file's first bytes, for the reason only. No decoder, the
    probe's nor the streams', makes a frame of more than CLIP_MAX_PIXELS."""
    import av

    bound = str(CLIP_MAX_PIXELS)
    try:
        container = av.open(source, options={"protocol_whitelist": "file", "format_whitelist": ",".join(demuxers),
                                             "max_pixels": bound})
    except Exception:
        container = None
    for stream in container.streams.video if container is not None else ():
        if stream.codec_context is not None:
            stream.codec_context.options = dict(stream.codec_context.options or {}, max_pixels=bound)
    if container is not None and container.format.name not in demuxers:
        container.close()
        container = None
    if container is None:
        if _looks_like_text(head):
            raise ValueError("it is a text file (a playlist or a list of other files), not a video")
        raise ValueError("it is not a video file in a format the tool takes, or it is damaged")
    return container


def _picture_size(data):
    """(width, height) from the picture's header, without decoding it."""
    with _open_raster(data) as img:
        return img.size


def _png_bytes(img):
    out = io.BytesIO()
    img.save(out, "PNG")
    return out.getvalue()


def _sha(png):
    return hashlib.sha1(png).hexdigest()[:16]


def _has_alpha(img):
    # a palette's or a colour key's transparency (tRNS on an RGB, grey or palette PNG)
    return img.mode in ("RGBA", "LA", "PA", "RGBa", "La") or (
        img.mode in ("P", "RGB", "L", "I", "I;16", "1") and "transparency" in img.info)


def _resized(planes, size, method):
    """Each plane of an h × w × c array resized to size (width, height)."""
    out = np.empty((size[1], size[0], planes.shape[2]), np.float32)
    for c in range(planes.shape[2]):
        out[..., c] = Image.fromarray(np.ascontiguousarray(planes[..., c]), "F").resize(size, method)
    return out


def _fill_under_alpha(img):
    """An RGBA picture whose transparent parts hold a real colour: white under a cut-out, the nearby
    colours (pull-push) under small transparent parts such as rounded corners."""
    a = np.asarray(img, dtype=np.float32) / 255.0
    alpha = a[..., 3:4]
    h, w = alpha.shape[:2]
    if float((alpha < 1.0).mean()) > SMALL_ALPHA:
        bg = np.ones((h, w, 3), np.float32)
    else:
        pre = np.concatenate([a[..., :3] * alpha, alpha], axis=2)
        # the levels are kept at their own small sizes and brought to full size one at a time, so memory
        # stays a few copies of the picture, not one per level
        levels = []
        k = 2
        while w // k >= 1 and h // k >= 1:
            levels.append(_resized(pre, (w // k, h // k), Image.BOX))
            k *= 2
        del pre
        # coarsest first, made opaque, then the finer levels laid over it (premultiplied "over"); the
        # picture itself is laid over once, below
        acc = np.ones((h, w, 3), np.float32)
        for i, lev in enumerate(reversed(levels)):
            up = _resized(lev, (w, h), Image.BILINEAR)
            if i == 0:
                acc = np.clip(up[..., :3] / np.maximum(up[..., 3:4], 1e-6), 0, 1)
            else:
                acc *= 1 - up[..., 3:4]
                acc += up[..., :3]
            del up
        bg = np.clip(acc, 0, 1, out=acc)
    bg *= 1 - alpha
    bg += a[..., :3] * alpha
    a[..., :3] = bg
    del bg
    a *= 255
    return Image.fromarray(a.round(out=a).astype(np.uint8), "RGBA")


def _on_white_rgb(img):
    rgba = img.convert("RGBA")
    white = Image.new("RGB", rgba.size, (255, 255, 255))
    white.paste(rgba, mask=rgba.getchannel("A"))
    return white


def _eight_bit(img):
    """A grey picture of more than 8 bits (a scan, a depth map) as 8-bit grey with its tones: Pillow's own
    conversion to RGB clips every value above 255 to white. 16-bit values keep their high byte; 32-bit
    and float values within 0..255 or 0..65535 (floats also 0..1) are read as such, any other range is
    stretched."""
    if img.mode not in ("I;16", "I;16L", "I;16B", "I;16N", "I", "F"):
        return img
    a = np.asarray(img)
    key = img.info.get("transparency")
    if img.mode.startswith("I;16") or (isinstance(key, int) and img.mode == "I" and 0 <= a.min() and a.max() < 65536):
        grey = Image.fromarray((a.astype(np.uint16) >> 8).astype(np.uint8))
        if isinstance(key, int):  # a colour key names a full 16-bit value
            grey = Image.merge("LA", (grey, Image.fromarray(np.where(a == key, 0, 255).astype(np.uint8))))
        return grey
    finite = np.isfinite(a) if a.dtype.kind == "f" else None
    seen = a[finite] if finite is not None else a
    lo, hi = (float(seen.min()), float(seen.max())) if seen.size else (0.0, 0.0)
    if a.dtype.kind == "f" and lo >= 0 and hi <= 1:
        scale, offset = 255.0, 0.0  # a float picture of 0..1
    elif lo >= 0 and hi <= 255:
        scale, offset = 1.0, 0.0
    elif lo >= 0 and hi <= 65535:
        scale, offset = 1.0 / 257, 0.0
    else:
        scale, offset = 255.0 / max(hi - lo, 1e-12), lo
    out = (a.astype(np.float32) - offset) * np.float32(scale)
    if finite is not None:
        out[~finite] = 0
    return Image.fromarray(np.clip(np.rint(out, out=out), 0, 255).astype(np.uint8))


def _decoded_pixels(data, side=None):
    """The pixels a picture decodes to (JPEG decoded no smaller than side), from its header; 0 when it is no
    picture the tools take (the decoding says why)."""
    try:
        with _open_raster(data) as img:
            whole = img.size
            if side and max(img.size) > side:
                img.draft("RGB", (side, side))
            coded = _heif_coded_size(data) if img.format == "HEIF" else None
            return max(_decoded_count(img, whole)[0], coded[0] * coded[1] if coded else 0)
    except (ValueError, OSError, Image.DecompressionBombError):
        return 0


def _decodes_in_worker(data, args):
    """Whether a picture goes to the bounded worker: it decodes large (a small one, or one refused from its
    header, is decoded here)."""
    side = args[0] if args and isinstance(args[0], int) else None
    pixels = _decoded_pixels(data, side)
    return _IN_PROCESS_PIXELS < pixels <= _decode_limit()


def _too_large_to_decode():
    return ValueError("picture too large to decode: it needs more memory or time than one call may take")


def _picture_work(fn, data, *args):
    """fn(data, *args), for a picture that decodes large in the bounded worker: the memory of the decode stays
    there, and a decode past its ceiling fails the call alone."""
    if not _decodes_in_worker(data, args):
        return fn(data, *args)
    try:
        return _in_worker(fn, data, *args)
    except WorkLimitError:
        raise _too_large_to_decode() from None


async def _picture_job(fn, data, *args):
    """_picture_work for a call on the event loop: the header read and a small decode on a thread, a large
    decode in the bounded worker, whose wait for a slot holds no thread the chat server needs."""
    if not await asyncio.to_thread(_decodes_in_worker, data, args):
        return await asyncio.to_thread(fn, data, *args)
    try:
        return await _worker(fn, data, *args)
    except WorkLimitError:
        raise _too_large_to_decode() from None


def _to_png(data, side=_ENTRY_SIDE, keep_alpha=True):
    """Picture bytes of any kind as PNG: turned upright, shrunk to fit side × side; transparency kept
    with a real colour under it, or (keep_alpha off: the 3D tool's figures) laid on white."""
    return _picture_work(_png_of_picture, data, side, keep_alpha)


async def _png_async(data, side=_ENTRY_SIDE, keep_alpha=True):
    """_to_png awaited from the event loop."""
    return await _picture_job(_png_of_picture, data, side, keep_alpha)


def _png_of_picture(data, side=_ENTRY_SIDE, keep_alpha=True):
    img = _eight_bit(ImageOps.exif_transpose(_open_image(data, side)))
    if _has_alpha(img) and not keep_alpha:
        img = _on_white_rgb(img)
    if _has_alpha(img):
        img = img.convert("RGBA")
        img.thumbnail((side, side), Image.LANCZOS)
        if img.getchannel("A").getextrema()[0] < 255:
            return _png_bytes(_fill_under_alpha(img))
    img = img.convert("RGB")
    img.thumbnail((side, side), Image.LANCZOS)
    return _png_bytes(img)


def _alpha_mask(png):
    """The alpha channel of a picture with some transparent pixel, else None."""
    try:
        img = _eight_bit(_open_image(png))
    except Exception:
        return None
    if not _has_alpha(img):
        return None
    a = img.convert("RGBA").getchannel("A")
    return a if a.getextrema()[0] < 255 else None


def _normalize_reference(data):
    """A found picture as PNG within 1536 × 1536, or None when it is too small or unreadable."""
    try:
        return _picture_work(_reference_png, data, _REFERENCE_SIDE)
    except Exception:
        return None


async def _reference_async(data):
    """_normalize_reference awaited from the event loop."""
    try:
        return await _picture_job(_reference_png, data, _REFERENCE_SIDE)
    except Exception:
        return None


def _reference_png(data, side=_REFERENCE_SIDE):
    try:
        img = _eight_bit(ImageOps.exif_transpose(_open_image(data, side)))
        if min(img.size) < _REFERENCE_MIN:
            return None
        # laid on white as the same file attached by the user is: converted bare, the clear parts turn black
        img = _on_white_rgb(img) if _has_alpha(img) else img.convert("RGB")
        img.thumbnail((_REFERENCE_SIDE, _REFERENCE_SIDE), Image.LANCZOS)
        return _png_bytes(img)
    except Exception:
        return None


def _data_url_bytes(url):
    try:
        return base64.b64decode(url.split(",", 1)[1])
    except Exception:
        return None


async def _image_bytes_from_url(url, user):
    """Bytes of a picture address of the chat: a data address, or one the chat server turns into one."""
    url = str(url or "").strip()
    if not url:
        return None
    if url.lower().startswith("data:image/"):
        return _data_url_bytes(url)
    w = _webui()
    if w is None:
        return None
    try:
        account = await w.user((user or {}).get("id"))
        got = await w.data_url(url, account)
    except Exception:
        return None
    return _data_url_bytes(got) if got else None


# -- chat messages and files --


def _file_content_type(f):
    for src in (f, f.get("meta"), (f.get("file") or {}).get("meta") if isinstance(f.get("file"), dict) else None):
        if isinstance(src, dict) and src.get("content_type"):
            return str(src["content_type"])
    return ""


def _is_image_file(f):
    return isinstance(f, dict) and (f.get("type") == "image" or _file_content_type(f).lower().startswith("image/"))


def _image_parts(message):
    """The picture addresses of one message, in order."""
    c = message.get("content") if isinstance(message, dict) else None
    out = []
    for p in c if isinstance(c, list) else []:
        if isinstance(p, dict) and p.get("type") in ("image_url", "input_image"):
            u = p.get("image_url")
            u = u.get("url") if isinstance(u, dict) else u
            if isinstance(u, str) and u:
                out.append(u)
    return out


def _file_urls(files):
    return [str(f.get("url") or f.get("id")) for f in files or [] if _is_image_file(f) and (f.get("url") or f.get("id"))]


def _photo_urls(messages, files):
    """Every picture of the user's messages, oldest first, each once; else the current message's files."""
    out = []
    for m in messages or []:
        if isinstance(m, dict) and m.get("role") == "user":
            for u in _image_parts(m):
                if u not in out:
                    out.append(u)
    return out or list(dict.fromkeys(_file_urls(files)))


def _unstored_chat(chat_id):
    """Whether a chat has no stored history: none named, or a temporary chat (Open WebUI's `temporary:` ids,
    `local:` in older versions)."""
    return not chat_id or str(chat_id).startswith(("temporary:", "local:"))


async def _last_upload_ts(chat_id):
    """When the user last sent a picture in the stored chat (seconds), 0 when unknown."""
    chat_id = str(chat_id or "")
    if _unstored_chat(chat_id):
        return 0
    w = _webui()
    try:
        chat = await w.chat(chat_id) if w is not None else None
        history = (chat or {}).get("history") or {}
        msgs = history.get("messages") or {}
        mid, seen = history.get("currentId"), set()
        while mid and mid not in seen and mid in msgs:
            seen.add(mid)
            m = msgs[mid]
            if m.get("role") == "user" and any(_is_image_file(f) for f in m.get("files") or []):
                return int(m.get("timestamp") or 0)
            mid = m.get("parentId")
    except Exception:
        return 0
    return 0


async def _store_file(request, user, metadata, data, name, content_type):
    """Stores bytes as a file of the chat message; returns the message's file entry."""
    w = _webui()
    if w is None:
        raise RuntimeError("the chat server's file store is unavailable")
    md = metadata or {}
    meta = {k: md.get(k) for k in ("chat_id", "message_id", "session_id") if md.get(k)}
    account = await w.user((user or {}).get("id"))
    item = await w.upload(request, account, data, name, content_type, meta)
    if md.get("chat_id") and md.get("message_id"):
        try:
            await w.link(md["chat_id"], md["message_id"], [item["id"]], (user or {}).get("id"))
        except Exception:
            pass  # the file still shows through its address
    return {
        "type": "file",
        "id": item["id"],
        "url": w.file_url(request, item["id"]),
        "name": item.get("name") or name,
        "content_type": content_type,
        "size": len(data),
    }


# ---- common/references.py ----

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


# ---- common/pages.py ----

import html as _html

# The pages a tool shows in the chat (an answer's sandboxed frame): the HTML answer and the safe ways to put
# texts into it.


class _InlineHTML:
    """The HTML answer when the chat server's own response class is not at hand."""

    media_type = "text/html"

    def __init__(self, content, headers):
        self.body = content.encode("utf-8")
        self.headers = dict(headers)
        self.status_code = 200


def _html_response(page):
    page = _utf8_text(page)  # a lone surrogate from a web title would stop the page's UTF-8 encoding
    headers = {"Content-Disposition": "inline"}
    try:
        from fastapi.responses import HTMLResponse
    except ImportError:
        return _InlineHTML(page, headers)
    return HTMLResponse(content=page, headers=headers)


def _js(value):
    """A value as JSON that is safe inside a <script> element: no tag, entity or line-separator breaks out."""
    return (json.dumps(value, ensure_ascii=False).replace("<", "\\u003c").replace(">", "\\u003e")
            .replace("&", "\\u0026").replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))


def _esc(text):
    return _html.escape(str(text if text is not None else ""), quote=True)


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


# ---- threed/solids.py ----

# Two forms of one model: trimesh's triangle mesh for analysis and files, manifold3d's solid for
# booleans, cuts, hulls and cross-sections. Every conversion goes through here so the rules (shared
# vertices, outward winding, double precision) live in one place.
import numpy as np

_ROT_EPS = 1e-9
# what the bounded worker's warm process loads once, so that no job of this tool pays for it
_WORK_PRELOAD = ("scipy.sparse", "scipy.sparse.csgraph", "scipy.ndimage", "trimesh", "manifold3d")


def _solid_of_arrays(vertices, faces):
    import manifold3d

    mesh = manifold3d.Mesh64(
        # plain arrays: the binding refuses numpy subclasses such as trimesh's tracked arrays
        vert_properties=np.array(vertices, dtype=np.float64, order="C", subok=False),
        tri_verts=np.array(faces, dtype=np.uint64, order="C", subok=False),
    )
    return manifold3d.Manifold(mesh)


def _solid_ok(solid):
    import manifold3d

    return solid is not None and solid.status() == manifold3d.Error.NoError


def _to_solid(mesh):
    """The solid of a closed triangle mesh. A mesh whose corners are not shared (an STL soup) is merged
    first; an inside-out one is turned. ValueError when it still is not a closed solid; its text reaches the
    chat model, so it is English whatever the language."""
    faces = np.asarray(mesh.faces)
    if len(faces) == 0:
        raise ValueError("the mesh is empty")
    vertices = np.asarray(mesh.vertices, dtype=np.float64)
    if not np.isfinite(vertices).all():
        raise ValueError("the mesh has points without coordinates")
    solid = _solid_of_arrays(vertices, faces)
    if not _solid_ok(solid):
        merged = mesh.copy()
        merged.merge_vertices()
        merged.remove_unreferenced_vertices()
        vertices, faces = np.asarray(merged.vertices, dtype=np.float64), np.asarray(merged.faces)
        solid = _solid_of_arrays(vertices, faces)
    if _solid_ok(solid) and solid.volume() < 0:
        solid = _solid_of_arrays(vertices, faces[:, ::-1])
    if not _solid_ok(solid) or solid.is_empty():
        raise ValueError("the mesh is not closed: it makes no solid")
    return solid


def _to_mesh(solid):
    """The triangle mesh of a solid (outward winding, shared corners); an empty mesh for an empty solid."""
    import trimesh

    out = solid.to_mesh64()
    # copies numpy owns: other compiled helpers (decimation) refuse views of manifold3d's buffers
    vertices = np.array(np.asarray(out.vert_properties)[:, :3], dtype=np.float64, order="C")
    faces = np.array(np.asarray(out.tri_verts).reshape(-1, 3), dtype=np.int64, order="C")
    return trimesh.Trimesh(vertices=vertices, faces=faces, process=False)


def _is_solid(mesh):
    """Whether a mesh is closed, consistently wound and a valid solid."""
    if len(mesh.faces) == 0 or not mesh.is_watertight or not mesh.is_winding_consistent:
        return False
    try:
        _to_solid(mesh)
    except ValueError:
        return False
    return True


def _affine(rotation=None, shift=None):
    """The 3 x 4 transform of a rotation (3 x 3, identity when None) followed by a shift."""
    m = np.zeros((3, 4), dtype=np.float64)
    m[:, :3] = np.eye(3) if rotation is None else np.asarray(rotation, dtype=np.float64).reshape(3, 3)
    if shift is not None:
        m[:, 3] = np.asarray(shift, dtype=np.float64).reshape(3)
    return m


def _affine4(rotation=None, shift=None):
    """The same transform as a 4 x 4 matrix, the form trimesh applies."""
    m = np.eye(4)
    m[:3, :] = _affine(rotation, shift)
    return m


def _rotation_onto(a, b):
    """The rotation (3 x 3) that turns direction a onto direction b by the shortest way; for opposite
    directions a half turn about an axis square to a."""
    a = np.asarray(a, dtype=np.float64).reshape(3)
    b = np.asarray(b, dtype=np.float64).reshape(3)
    na, nb = np.linalg.norm(a), np.linalg.norm(b)
    if na < _ROT_EPS or nb < _ROT_EPS:
        raise ValueError("a direction of zero length")
    a, b = a / na, b / nb
    c = float(np.dot(a, b))
    if c > 1.0 - _ROT_EPS:
        return np.eye(3)
    if c < -1.0 + _ROT_EPS:
        # any axis square to a will do; take the one least along a
        helper = np.eye(3)[int(np.argmin(np.abs(a)))]
        axis = np.cross(a, helper)
        axis /= np.linalg.norm(axis)
        return 2.0 * np.outer(axis, axis) - np.eye(3)
    v = np.cross(a, b)
    k = np.array([[0.0, -v[2], v[1]], [v[2], 0.0, -v[0]], [-v[1], v[0], 0.0]])
    return np.eye(3) + k + k @ k * (1.0 / (1.0 + c))


def _union(solids):
    """One batch union of solids; None when there is none."""
    import manifold3d

    solids = [s for s in solids if s is not None and not s.is_empty()]
    if not solids:
        return None
    if len(solids) == 1:
        return solids[0]
    return manifold3d.Manifold.batch_boolean(solids, manifold3d.OpType.Add)


def _solid_volume(solid):
    return 0.0 if solid is None else float(solid.volume())


def _winding_number(triangles, point):
    """How many times a closed surface (N x 3 x 3 triangles) winds around a point: about 1 inside an
    outward shell, 0 outside, whatever the triangles' sizes."""
    a, b, c = (np.asarray(triangles, dtype=np.float64)[:, k] - point for k in range(3))
    la, lb, lc = (np.linalg.norm(x, axis=1) for x in (a, b, c))
    det = np.einsum("ij,ij->i", a, np.cross(b, c))
    div = la * lb * lc + np.einsum("ij,ij->i", a, b) * lc + np.einsum("ij,ij->i", b, c) * la \
        + np.einsum("ij,ij->i", c, a) * lb
    return float(np.arctan2(det, div).sum() / (2.0 * np.pi))


def _shell_depths(shells):
    """For each closed, outward-wound shell, how many of the others enclose it: an odd count is a hollow
    sealed inside material, an even one is material."""
    boxes = [np.asarray(s.bounds) for s in shells]
    depths = []
    for i, inner in enumerate(shells):
        # corners spread over the shell: a piece that only crosses another (a sword through a hand) has some
        # outside it and encloses nothing
        v = np.asarray(inner.vertices, dtype=np.float64)
        probes = v[np.unique(np.linspace(0, len(v) - 1, min(len(v), 16)).astype(np.int64))]
        depth = 0
        for j, outer in enumerate(shells):
            if i == j or not (np.all(boxes[j][0] <= boxes[i][0]) and np.all(boxes[i][1] <= boxes[j][1])):
                continue
            tri = outer.triangles
            if all(_winding_number(tri, p) > 0.5 for p in probes):
                depth += 1
        depths.append(depth)
    return depths


def _outward_shells(mesh):
    """The mesh's connected shells, each wound outward on its own."""
    shells = mesh.split(only_watertight=False) if len(mesh.faces) else []
    for s in shells:
        s.fix_normals(multibody=False)
    return shells


def _face_shells(mesh):
    """(count, label per triangle) of the mesh's shells: triangles joined across shared edges, as split() joins
    them, labelled without making a mesh of each."""
    from scipy import sparse
    from scipy.sparse.csgraph import connected_components

    n = len(mesh.faces)
    if n == 0:
        return 0, np.zeros(0, dtype=np.int32)
    pairs = np.asarray(mesh.face_adjacency).reshape(-1, 2)
    graph = sparse.coo_matrix((np.ones(len(pairs), dtype=np.int8), (pairs[:, 0], pairs[:, 1])), shape=(n, n))
    count, labels = connected_components(graph, directed=False)
    return int(count), labels


def _shell_sides(mesh, labels, count):
    """The longest side of each shell's box, from the shells' labels."""
    tri = np.asarray(mesh.triangles, dtype=np.float64)
    lo = np.full((count, 3), np.inf)
    hi = np.full((count, 3), -np.inf)
    np.minimum.at(lo, labels, tri.min(axis=1))
    np.maximum.at(hi, labels, tri.max(axis=1))
    return (hi - lo).max(axis=1)


def _shell_thickness(mesh, labels, count):
    """Each shell's body, 4 × volume ÷ surface: a rod's diameter, twice a sheet's thickness, next to nothing for a
    sheet open on both sides. The volume is taken round each shell's own centre, so an open shell's is its own."""
    tri = np.asarray(mesh.triangles, dtype=np.float64)
    area = np.bincount(labels, weights=np.asarray(mesh.area_faces), minlength=count)
    centre = np.zeros((count, 3))
    for k in range(3):
        centre[:, k] = np.bincount(labels, weights=tri[:, :, k].mean(axis=1), minlength=count)
    centre /= np.maximum(np.bincount(labels, minlength=count), 1)[:, None]
    a, b, c = (tri[:, i] - centre[labels] for i in range(3))
    volume = np.abs(np.bincount(labels, weights=np.einsum("ij,ij->i", a, np.cross(b, c)) / 6.0, minlength=count))
    return 4.0 * volume / np.maximum(area, 1e-12)


def _orient_shells(mesh):
    """The mesh with every shell wound as the solid it bounds: outward, except a hollow sealed inside
    material, whose wall faces into the hollow (trimesh's multibody repair turns it outward, which a slicer
    prints as solid). A mesh of one shell is only made consistent."""
    import trimesh

    if _face_shells(mesh)[0] <= 1:
        # the usual figure: nothing to split, and one repair of its winding
        mesh.fix_normals(multibody=False)
        return mesh
    shells = _outward_shells(mesh)
    for s, depth in zip(shells, _shell_depths(shells)):
        if depth % 2:
            s.invert()
    return trimesh.util.concatenate(shells)


def _solid_of_shells(meshes):
    """One solid of closed, outward-wound shells: a shell inside an odd number of others is a hollow and is
    taken away, one inside an even number is material again (an island in the hollow)."""
    depths = _shell_depths(meshes)
    solid = None
    for level in range(max(depths) + 1 if depths else 0):
        here = []
        for m, d in zip(meshes, depths):
            if d == level:
                try:
                    here.append(_to_solid(m))
                except ValueError:
                    continue
        layer = _union(here)
        if layer is None:
            continue
        if level % 2 == 0:
            solid = layer if solid is None else _union([solid, layer])
        elif solid is not None:
            solid = solid - layer
    return solid


def _outer_shell_count(mesh):
    """The separate pieces of a solid's mesh: its shells that bound material from outside (a sealed hollow's
    inner wall, wound inward, is none)."""
    if len(mesh.faces) == 0:
        return 0
    return sum(1 for s in mesh.split(only_watertight=False) if float(s.volume) > 0)


def _merged_per_body(mesh):
    """The mesh with corners at one place joined within each body only: bodies that overlap or touch keep
    their own corners, so no edge is shared by four faces."""
    import trimesh

    bodies = mesh.split(only_watertight=False) if len(mesh.faces) else []
    if len(bodies) <= 1:
        mesh.merge_vertices()
        return mesh
    for b in bodies:
        b.merge_vertices()
    return trimesh.util.concatenate(bodies)


def _hollow_faces(mesh):
    """Per triangle, whether it belongs to a shell wound inward: the wall of a hollow sealed inside material."""
    count, labels = _face_shells(mesh)
    if count <= 1:
        return np.zeros(len(mesh.faces), dtype=bool)
    t = np.asarray(mesh.triangles, dtype=np.float64)
    signed = np.einsum("ij,ij->i", t[:, 0], np.cross(t[:, 1], t[:, 2]))
    return (np.bincount(labels, weights=signed, minlength=count) < 0)[labels]


# ---- threed/print_prep.py ----

import io
import math

import numpy as np

# Turning a generated mesh into printable files. Runs on worker threads: every function here is plain
# blocking code over numpy arrays.

SMOOTH_ITERATIONS = 10
TTS_FACES = 30000
TTS_MM_PER_UNIT = 25.4
_KEEP_PIECE_SHARE = 0.05  # a piece smaller than this share of the largest one is a speck
_MIN_PIECE_FACES = 1000  # decimation never takes a kept piece below this
_TAUBIN_SHRINK = 0.5
_TAUBIN_INFLATE = -0.53
_GREY = (170, 170, 175, 255)
_TINY = 1e-6
_LARGEST_MM = 2000.0  # the largest print the tool makes, along any side


def _num(x):
    """A number without trailing zeros: 152.0 -> "152", 28.50 -> "28.5"."""
    text = ("%.6f" % float(x)).rstrip("0").rstrip(".")
    return "0" if text in ("", "-0") else text


def _load_mesh(data, file_type="glb"):
    import trimesh

    if isinstance(data, trimesh.Trimesh):
        return data  # the mesh itself, already in this process: never written out and read back

    # geometry only: textures are never decoded (the grey preview and the print use none)
    mesh = trimesh.load(io.BytesIO(data), file_type=file_type, force="mesh", process=True, skip_materials=True)
    if not isinstance(mesh, trimesh.Trimesh) or len(mesh.faces) == 0:
        raise ValueError("the file holds no mesh")  # for the chat model: English
    return mesh


def _decimated(mesh, faces):
    """The mesh reduced by quadric decimation to about `faces` triangles; a copy when already smaller."""
    faces = max(4, int(faces))
    if len(mesh.faces) <= faces:
        return mesh.copy()
    return mesh.simplify_quadric_decimation(face_count=faces)


def _meshfix(piece):
    """MeshFix's repair of one piece (it keeps only the largest component of what it gets); None when
    nothing is left."""
    import pymeshfix
    import trimesh

    fix = pymeshfix.MeshFix(np.asarray(piece.vertices, dtype=np.float64), np.asarray(piece.faces, dtype=np.int32))
    fix.repair()
    vertices, faces = np.asarray(fix.points), np.asarray(fix.faces)
    if len(faces) == 0:
        return None
    return trimesh.Trimesh(vertices=vertices, faces=faces, process=True)


def _holes_filled(piece):
    """The piece with its holes filled and nothing else touched (MeshFix's cleaning of self-intersections is
    what tears a decoder's thin limbs off); None when that does not close it."""
    import pymeshfix
    import trimesh

    fix = pymeshfix.PyTMesh()
    fix.set_quiet(True)
    fix.load_array(np.asarray(piece.vertices, dtype=np.float64), np.asarray(piece.faces, dtype=np.int32))
    fix.fill_small_boundaries(0, True)
    vertices, faces = fix.return_arrays()
    if len(faces) == 0:
        return None
    filled = trimesh.Trimesh(vertices=np.asarray(vertices), faces=np.asarray(faces), process=True)
    return filled if filled.is_watertight and filled.is_winding_consistent else None


_REPAIR_KEEPS_AREA = 0.8  # a repair closes holes and trims folds: it never takes a fifth of the surface
_REPAIR_KEEPS_REACH = 0.9  # nor a tenth of the hull's volume or of a side of the box (a limb, a sword)


def _repair_shortfall(given, repaired):
    """What a repair kept of its piece, as a text, when it kept much less than it was given (its area, the
    volume of its hull or a side of its box); "" when it kept the piece."""
    kept = []
    if repaired.area < _REPAIR_KEEPS_AREA * given.area:
        kept.append("%d%% of its surface" % round(100.0 * repaired.area / max(given.area, _TINY)))
    try:
        hull = float(given.convex_hull.volume)
        if hull > _TINY * float(given.extents.max()) ** 3 and repaired.convex_hull.volume < _REPAIR_KEEPS_REACH * hull:
            kept.append("%d%% of its hull" % round(100.0 * repaired.convex_hull.volume / hull))
    except Exception:  # noqa: BLE001 - a flat piece has no hull: its box still tells
        pass
    sides = np.asarray(repaired.extents) / np.maximum(np.asarray(given.extents), _TINY)
    if np.any(sides < _REPAIR_KEEPS_REACH):
        kept.append("%d%% of its %s" % (round(100.0 * float(sides.min())), "xyz"[int(np.argmin(sides))] + " side"))
    return ", ".join(kept)


def _repaired_piece(piece):
    """(mesh, how) for one piece: "as is" for a piece already closed and consistently wound (a repair could only
    take from it), "repaired" by MeshFix, "filled" (its holes only, where MeshFix's repair kept much less),
    "emptied" (mesh None: nothing closed is left of it, an open sheet), or "open: " + what the repair would have
    kept (the piece itself, unrepaired: a repair that drops most of it is never taken)."""
    if piece.is_watertight and piece.is_winding_consistent:
        return piece, "as is"
    repaired = _meshfix(piece)
    if repaired is None:
        return None, "emptied"
    short = _repair_shortfall(piece, repaired)
    if not short:
        return repaired, "repaired"
    filled = _holes_filled(piece)
    if filled is not None and not _repair_shortfall(piece, filled):
        return filled, "filled"
    return piece, "open: " + short


def _repair_text(hows, faces):
    """What the repair did that the answer must tell (English, for the chat model); "" when it kept every piece."""
    total = max(1, sum(faces))
    told = []
    gone = [f for h, f in zip(hows, faces) if h == "emptied"]
    if gone:
        told.append("dropped %d open piece%s it could not close (%s of the triangles)" % (
            len(gone), "" if len(gone) == 1 else "s", _share(sum(gone), total)))
    for h, f in zip(hows, faces):
        if h.startswith("open: "):
            told.append("left 1 piece (%s of the triangles) open, as it came: a repair would have kept only %s" % (
                _share(f, total), h[len("open: "):]))
    return ("The repair " + "; ".join(told) + ".") if told else ""


def _share(part, total):
    return "%d%%" % round(100.0 * part / total) if part * 100 >= total else "under 1%"


def _neighbour_mean(mesh):
    """The umbrella operator (each vertex to the mean of its edge neighbours) and the vertices without any."""
    import scipy.sparse as sp

    n = len(mesh.vertices)
    edges = np.asarray(mesh.edges_unique).reshape(-1, 2)
    rows = np.concatenate([edges[:, 0], edges[:, 1]])
    cols = np.concatenate([edges[:, 1], edges[:, 0]])
    adjacency = sp.csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n))
    degree = np.asarray(adjacency.sum(axis=1)).ravel()
    lonely = degree == 0
    degree[lonely] = 1.0
    return sp.diags(1.0 / degree) @ adjacency, lonely


def _taubin(mesh, iterations=SMOOTH_ITERATIONS, shrink=_TAUBIN_SHRINK, inflate=_TAUBIN_INFLATE):
    """Taubin smoothing over the umbrella Laplacian: each pass moves every vertex towards (shrink) or
    away from (inflate) the mean of its neighbours, which takes off voxel grain without shrinking the figure."""
    if len(mesh.vertices) == 0 or len(mesh.edges_unique) == 0:
        return mesh
    mean_of_neighbours, lonely = _neighbour_mean(mesh)
    v = np.asarray(mesh.vertices, dtype=np.float64).copy()
    # One step per pass, shrink on even passes and inflate on odd ones.
    for i in range(int(iterations)):
        step = mean_of_neighbours @ v - v
        step[lonely] = 0.0
        v += (shrink if i % 2 == 0 else inflate) * step
    mesh.vertices = v
    return mesh


def _grey_glb(mesh):
    """The mesh as GLB with normals and one grey material: per-face colours would split every vertex
    and show the mesh faceted."""
    import trimesh

    grey = mesh.copy()
    grey.visual = trimesh.visual.TextureVisuals(
        material=trimesh.visual.material.PBRMaterial(
            baseColorFactor=list(_GREY), metallicFactor=0.0, roughnessFactor=0.6
        )
    )
    return grey.export(file_type="glb", include_normals=True)


def _plain_glb(mesh):
    return mesh.export(file_type="glb", include_normals=True)


def _size_record(mesh):
    ext = mesh.extents if len(mesh.vertices) else np.zeros(3)
    return {"width": round(float(ext[0]), 1), "depth": round(float(ext[1]), 1), "height": round(float(ext[2]), 1)}


def _volume_ml(mesh):
    return round(abs(float(mesh.volume)) / 1000.0, 2) if mesh.is_watertight else None


def _as_slicer_reads(stl):
    """An STL as a slicer reads it: the float32 corners it holds, equal corners made one vertex, nothing mended."""
    import trimesh

    raw = trimesh.load(io.BytesIO(stl), file_type="stl", process=False)
    corners = np.asarray(raw.vertices, dtype=np.float32).reshape(-1, 3)
    unique, index = np.unique(corners, axis=0, return_inverse=True)
    return trimesh.Trimesh(vertices=unique.astype(np.float64), faces=index.reshape(-1)[np.asarray(raw.faces)],
                           process=False)


def _stl_of(mesh):
    """The mesh as STL, its corners rounded to float32 first as the file keeps them: corners that become
    equal are one, and the slivers between them (a face with a corner twice) are left out, so that a closed
    mesh stays closed in the file."""
    import trimesh

    unique, index = np.unique(np.asarray(mesh.vertices, dtype=np.float32).reshape(-1, 3), axis=0,
                              return_inverse=True)
    f = index.reshape(-1)[np.asarray(mesh.faces, dtype=np.int64)].reshape(-1, 3)
    f = f[(f[:, 0] != f[:, 1]) & (f[:, 1] != f[:, 2]) & (f[:, 0] != f[:, 2])]
    return trimesh.Trimesh(vertices=unique.astype(np.float64), faces=f, process=False).export(file_type="stl")


def _closed(mesh):
    """Whether a surface encloses its volume with no border: every edge gone along one way by as many faces as
    the other, none with a corner twice. Bodies that touch along an edge (four faces there) are each closed."""
    f = np.asarray(mesh.faces, dtype=np.int64)
    if len(f) == 0 or np.any((f[:, 0] == f[:, 1]) | (f[:, 1] == f[:, 2]) | (f[:, 0] == f[:, 2])):
        return False
    e = f[:, [0, 1, 1, 2, 2, 0]].reshape(-1, 2)
    n = int(f.max()) + 1
    return bool(np.array_equal(np.sort(e[:, 0] * n + e[:, 1]), np.sort(e[:, 1] * n + e[:, 0])))


def _file_figures(stl):
    """Faces, watertightness, size and volume of an STL as written: what a slicer finds in the file, whatever
    the mesh it was written from held before its corners were rounded to float32."""
    m = _as_slicer_reads(stl)
    closed = _closed(m)
    return {"faces": int(len(m.faces)), "watertight": closed, "size_mm": _size_record(m),
            "volume_ml": round(abs(float(m.volume)) / 1000.0, 2) if closed else None}


_SPECK_SIDE = 0.05  # nor this share of the longest piece's length: a staff, a limb, a block beside the figure
_COARSE = 4.0  # triangles this many times the figure's on average: a block made of few faces, not decoder grain
_COARSE_SIDE = 0.01  # such a block says nothing by its triangles, and stays from this share of the length up
_NEGLIGIBLE_MM = 1.0  # dropped pieces all under this across at the print's height go unmentioned
# a piece kept for its length has a body: a rod this thick at the print's height, or one of the decoder's own grid
# steps at a smaller print (flash round a line of samples that dipped under the level is thinner than a step)
_BODY_MM = 1.0


def _print_pieces(mesh, height_mm=None):
    """The pieces that stay, whether each is coarse (made of far larger triangles than the largest piece's), and
    the pieces that went (specks: few triangles and small). Triangles measure a piece only at the decoder's own
    resolution, so a piece also stays when it is long against the longest piece, or coarse and not tiny, and in
    either case has a body (a hair of marching-cubes flash has none). Pieces are labelled over the face adjacency
    first, so a mesh full of specks never becomes thousands of meshes. height_mm: the print's height, Y up.
    (kept, coarse per kept piece, the longest side of each piece that went, the body a long piece needs)."""
    count, labels = _face_shells(mesh)
    if count <= 1:
        return [mesh], [False], [], 0.0
    sizes = np.bincount(labels, minlength=count)
    order = np.argsort(labels, kind="stable")
    starts = np.concatenate([[0], np.cumsum(sizes)])
    faces_of = [order[starts[c]: starts[c + 1]] for c in range(count)]
    side = _shell_sides(mesh, labels, count)
    grain = np.bincount(labels, weights=mesh.area_faces, minlength=count) / np.maximum(sizes, 1)
    largest = int(np.argmax(sizes))
    coarse = grain >= _COARSE * max(float(grain[largest]), _TINY)
    long_side = max(float(side.max()), _TINY)
    counted = sizes >= _KEEP_PIECE_SHARE * sizes.max()
    body = min(1.52 * math.sqrt(float(grain[largest])),  # the side of the largest piece's mean triangle
               _BODY_MM / _print_scale([faces_of[c] for c in np.flatnonzero(counted)], height_mm, mesh)
               if height_mm else np.inf)
    sized = (side >= _SPECK_SIDE * long_side) | (coarse & (side >= _COARSE_SIDE * long_side))
    keep = counted | (sized & (_shell_thickness(mesh, labels, count) >= body))
    kept = [mesh.submesh([faces_of[c]], append=True) for c in np.flatnonzero(keep)]
    return (kept, [bool(coarse[c]) for c in np.flatnonzero(keep)], [float(side[c]) for c in np.flatnonzero(~keep)],
            float(body))


def _dropped_text(widths_mm, rule):
    """What a cleanup dropped (English, for the chat model), given the pieces' widths in millimetres and the rule
    they fell under; "" when every one is under a millimetre across."""
    if not widths_mm or max(widths_mm) < _NEGLIGIBLE_MM:
        return ""
    n = len(widths_mm)
    return "The cleanup dropped %d loose piece%s, each under %s: the largest %s mm across." % (
        n, "" if n == 1 else "s", rule, _num(round(max(widths_mm), 1)))


def _print_scale(kept, height_mm, mesh=None):
    """Millimetres per unit of a Y-up figure made of these pieces at the print's height (pieces as meshes, or as
    the triangles of `mesh` that make each)."""
    ys = [np.asarray(mesh.triangles)[p][:, :, 1] if mesh is not None else np.asarray(p.vertices)[:, 1] for p in kept]
    return float(height_mm) / max(float(max(y.max() for y in ys) - min(y.min() for y in ys)), _TINY)


def _prepare_for_print(glb, height_mm, max_faces, preview_faces, keep_mesh=False):
    """The prepared figure of a generated GLB: STL in millimetres (Z up, centred, on z = 0), the
    repaired GLB, the viewer's grey preview, the Tabletop Simulator model and the figures (keep_mesh: and the
    printable mesh, as "_mesh")."""
    import trimesh

    loaded = _load_mesh(glb)
    kept, coarse, gone, body = _print_pieces(loaded, height_mm)
    removed = len(gone)
    scale = _print_scale(kept, height_mm)
    dropped = _dropped_text([w * scale for w in gone], "%d%% of the figure's triangles, and under %d%% of its "
                            "length or thinner than %s mm (flash)" % (round(100 * _KEEP_PIECE_SHARE),
                                                                      round(100 * _SPECK_SIDE),
                                                                      _num(round(body * scale, 1))))
    total = sum(len(p.faces) for p in kept)
    if max_faces and total > int(max_faces):
        kept = [_decimated(p, max(_MIN_PIECE_FACES, len(p.faces) * int(max_faces) // total)) for p in kept]
    outcomes = [_repaired_piece(p) for p in kept]
    hows = [how for _, how in outcomes]
    if any(r is not None for r, _ in outcomes):
        removed += sum(1 for r, _ in outcomes if r is None)  # a piece the repair emptied (an open sheet) is gone too
        # a block of a few large faces has no decoder grain to take off: smoothing would melt it into a blob
        fine = [r for (r, _), c in zip(outcomes, coarse) if r is not None and not c]
        blocks = [r.copy() for (r, _), c in zip(outcomes, coarse) if r is not None and c]
        mesh = trimesh.util.concatenate(fine) if len(fine) > 1 else fine[0].copy() if fine else None
        if mesh is not None:
            _taubin(mesh)
        parts = ([mesh] if mesh is not None else []) + blocks
        mesh = trimesh.util.concatenate(parts) if len(parts) > 1 else parts[0]
        told = " ".join(t for t in (dropped, _repair_text(hows, [len(p.faces) for p in kept])) if t)
    else:
        mesh, removed, told = loaded.copy(), 0, ""  # nothing closed: the mesh goes out whole, as it came
        _taubin(mesh)
    mesh = _orient_shells(mesh)

    preview_glb = _grey_glb(_decimated(mesh, preview_faces))
    glb_out = _plain_glb(mesh)
    tts = _tts_obj(mesh, height_mm)

    printable = mesh.copy()
    printable.apply_transform(trimesh.transformations.rotation_matrix(np.pi / 2, [1, 0, 0]))
    _scale_to_height(printable, height_mm, axis=2, own_units=True)
    stl = _stl_of(printable)
    out = {"stl": stl, "glb": glb_out, "preview_glb": preview_glb, "tts_obj": tts, "removed_parts": int(removed),
           "repair": told}
    out.update(_file_figures(stl))
    if keep_mesh:
        # as the STL holds it, so that what is worked out on it is what the delivered file gives
        printable.vertices = np.asarray(printable.vertices, dtype=np.float32).astype(np.float64)
        out["_mesh"] = printable
    return out


def _scale_to_height(mesh, height, axis, largest=_LARGEST_MM, unit_mm=1.0, own_units=False):
    """Scales uniformly so the extent along `axis` is `height`, then centres the two other axes on 0 and
    puts the lowest point on 0 of `axis`. A model that would grow beyond `largest` on any side is refused.
    height and largest are in units of unit_mm millimetres; refusals speak in millimetres. own_units: the
    mesh's sides are in no known unit (a generated model), and are given so."""
    extent = float(mesh.extents[axis])
    sides = " × ".join(_num(x) for x in mesh.extents) + (" in the model's own units" if own_units else " mm")
    if not extent > max(_TINY, _TINY * float(max(mesh.extents))):
        # a flat model has no height: dividing by almost nothing would make it kilometres wide
        raise ValueError("The model is flat (%s): it has no height to scale to %s mm." % (
            sides, _num(height * unit_mm)))
    across = float(max(mesh.extents)) * float(height) / extent
    if not across <= largest:
        # nearly flat: a thin plate stood up to a height would be metres wide
        raise ValueError("The model is flat (%s): at %s mm high it would be %s mm across, more than %s mm." % (
            sides, _num(height * unit_mm), _num(round(across * unit_mm)), _num(largest * unit_mm)))
    mesh.apply_scale(float(height) / extent)
    lo, hi = mesh.bounds
    shift = -(lo + hi) / 2.0
    shift[axis] = -lo[axis]
    mesh.apply_translation(shift)
    return mesh


def _tts_obj(mesh, height_mm):
    """The Tabletop Simulator model (1 unit = 1 inch) of the repaired mesh (Y up), as OBJ bytes."""
    figure = _decimated(mesh, TTS_FACES)
    _scale_to_height(figure, float(height_mm) / TTS_MM_PER_UNIT, axis=1, largest=_LARGEST_MM / TTS_MM_PER_UNIT,
                     unit_mm=TTS_MM_PER_UNIT, own_units=True)
    vertices = np.asarray(figure.vertices)
    normals = np.nan_to_num(np.asarray(figure.vertex_normals, dtype=np.float64), nan=0.0)
    lines = [
        "# Tavro Studio: %s mm figure for Tabletop Simulator (1 unit = 1 inch)" % _num(height_mm),
        "o tavro_model",
    ]
    lines.extend("v %.5f %.5f %.5f" % tuple(p) for p in vertices)
    lines.extend("vn %.4f %.4f %.4f" % tuple(n) for n in normals)
    lines.extend("f %d//%d %d//%d %d//%d" % (a, a, b, b, c, c) for a, b, c in np.asarray(figure.faces) + 1)
    return ("\n".join(lines) + "\n").encode("utf-8")


# ---- threed/viewer.py ----

import base64 as _b64

# The 3D viewer page of a prepared mesh, shown in the chat.

# the launcher's panel serves the pinned model-viewer build here; the chat is opened through the panel
VIEWER_SCRIPT = "/_tavro/vendor/model-viewer.min.js"


def _thousands(n):
    return "{:,}".format(int(n)).replace(",", _L("\u00a0", ","))


def _viewer_info(figures, check, extra):
    size = figures.get("size_mm") or {}
    dims = " × ".join(_num(size.get(k, 0)) for k in ("width", "depth", "height"))
    bits = []
    if extra:
        bits.append(_esc(extra))
    bits.append("<b>%s %s</b> (%s)" % (_esc(dims), _esc(_L("мм", "mm")), _esc(_L("Ш×Г×В", "W×D×H"))))
    bits.append("<b>%s</b> %s" % (_esc(_thousands(figures.get("faces") or 0)), _esc(_L("треугольников", "triangles"))))
    if figures.get("watertight"):
        tight = _L("замкнутая ✓", "watertight ✓")
        if figures.get("volume_ml"):
            tight += _L(" · ~%s мл смолы (сплошная)", " · ~%s ml of resin (solid)") % _num(figures["volume_ml"])
    else:
        tight = _L("есть дыры, слайсер их закроет", "has holes, the slicer will fix them")
    bits.append(_esc(tight))
    if isinstance(check, dict) and "match" in check:
        verdict = (_L("совпадает с картинкой", "matches the picture") if check.get("verdict") == "good"
                   else _L("есть расхождения", "differences found"))
        text = "%s: %s%% · %s" % (_L("Проверка", "Check"), _num(check.get("match")), verdict)
        rebuild = check.get("rebuild") or ("rebuilt" if check.get("retried") else "")
        if rebuild == "rebuilt":
            text += _L(" (пересобрана, было %s%%)", " (rebuilt, was %s%%)") % _num(check.get("first_match", 0))
        elif rebuild == "kept":
            text += _L(" (собрана ещё раз: %s%%, оставлена первая)", " (built again: %s%%, the first kept)") % _num(
                check.get("second_match", 0))
        elif rebuild == "failed":
            text += _L(" (пересборка не удалась, оставлена первая)", " (the rebuild failed, the first kept)")
        bits.append("<b>%s</b>" % _esc(text))
    return "".join("<span>%s</span>" % b for b in bits)


def _viewer_html(preview_glb, figures, check=None, ask=True, extra="", tts=False):
    """The self-contained viewer page of a prepared mesh."""
    tts_line = ""
    if tts:
        tts_line = '<div class="tts">%s</div>' % _esc(_L(
            "Tabletop Simulator: файл *_tts.obj → Objects → Components → Custom → Model, поле Mesh (уже в размере "
            "фигурки)",
            "Tabletop Simulator: the *_tts.obj file → Objects → Components → Custom → Model, Mesh field (already at "
            "the figure's size)"))
    ask_row = ""
    if ask:
        ask_row = ('<div class="ask" id="ask"><span>%s</span><button data-text="%s">%s</button>'
                   '<button data-text="%s">%s</button></div>') % (
            _esc(_L("Довольны результатом?", "Happy with the result?")),
            _esc(_L("Да, модель подходит", "Yes, the model is fine")), _esc(_L("Да", "Yes")),
            _esc(_L("Нет, в модели есть недостатки", "No, the model has flaws")), _esc(_L("Нет", "No")))
    texts = {"glb": _b64.b64encode(preview_glb or b"").decode("ascii"),
             "unavailable": _L("3D-просмотр здесь недоступен; файлы модели скачиваются кнопками ниже.",
                               "The 3D view is unavailable here; the model's files download with the buttons below.")}
    return """<!doctype html><html lang="%s"><head><meta charset="utf-8">
<script type="module" src="%s" onerror="window.mvFailed&amp;&amp;window.mvFailed()"></script>
<style>
body{margin:0;background:#202124;color:#e8eaed;font:13px system-ui,sans-serif}
model-viewer{width:100%%;height:400px;display:block;background:radial-gradient(#3c4043,#202124)}
.info{display:flex;flex-wrap:wrap;gap:14px;padding:8px 4px}.info b{color:#fff}
.tts{color:#9aa0a6;font-size:12px;padding:0 4px 6px}.off{padding:8px 4px;color:#9aa0a6}
.ask{display:flex;gap:8px;align-items:center;padding:4px 4px 10px}
.ask button{background:#3c4043;color:#e8eaed;border:0;border-radius:8px;padding:5px 14px;cursor:pointer}
.ask button:hover{background:#4ea1ff;color:#fff}.ask.done button{opacity:.4;pointer-events:none}
</style></head><body>
<model-viewer id="mv" camera-controls auto-rotate shadow-intensity="1" exposure="1.15" camera-orbit="30deg 75deg auto"></model-viewer>
<div class="off" id="off" hidden></div>
<div class="info">%s</div>%s%s
<script>
(function(){
var T=%s;
function report(){parent.postMessage({type:"iframe:height",height:document.documentElement.scrollHeight},"*");}
window.mvFailed=function(){var mv=document.getElementById("mv");if(mv){mv.remove();}
var off=document.getElementById("off");off.textContent=T.unavailable;off.hidden=false;report();};
var bin=atob(T.glb);var bytes=new Uint8Array(bin.length);
for(var i=0;i<bin.length;i++){bytes[i]=bin.charCodeAt(i);}
document.getElementById("mv").src=URL.createObjectURL(new Blob([bytes],{type:"model/gltf-binary"}));
setTimeout(function(){if(!window.customElements||!customElements.get("model-viewer")){window.mvFailed();}},8000);
document.querySelectorAll(".ask button").forEach(function(b){b.addEventListener("click",function(){
parent.postMessage({type:"input:prompt:submit",text:b.getAttribute("data-text")},"*");
document.getElementById("ask").classList.add("done");});});
window.addEventListener("load",report);window.addEventListener("resize",report);setTimeout(report,300);
})();
</script></body></html>""" % (_esc(_LANG), VIEWER_SCRIPT, _viewer_info(figures, check, extra), tts_line, ask_row,
                               _js(texts))


# ---- threed/supports.py ----

import math

import numpy as np

# What a printer can do with a model: its print rules, where the model hangs in the air, where supports
# touch it, snap-off columns built into the file, the best way to lay a piece on the bed and what to set in
# the slicer. Millimetres, Z up, the bed at the mesh's lowest point. Plain blocking code for worker threads.

_DEFAULT_BUILD = (256.0, 256.0, 256.0)
_BED_BAND = 0.5  # the first half millimetre above the bed belongs to the bed
# what hangs less than this over the bed is cut by the first layer's own slice (at the middle of a 0.2 mm layer):
# it stands on the bed; what hangs higher within the band is clear of it by a layer or two of air
_ON_BED = 0.1
_ISLAND_DIP = 0.15
_MAX_CONTACTS = 800
_SEGMENTS = 12
_RAY_TOL = 1e-6
_GRID_ENTRIES_PER_TRIANGLE = 8
_GRID_MIN_ENTRIES = 1 << 20
_POSE_NAMES = {"stand": "standing", "cut": "cut face down", "flip": "upside down, cut face down",
               "side": "on its side, cut face down"}
_RESIN_SUPPORTS = "light/medium supports, tilt the model 30-45°"


def _number(value, default=None):
    """A finite number, else default: booleans, NaN and infinities are no numbers."""
    if isinstance(value, bool) or value is None:
        return default
    try:
        x = float(value)
    except (TypeError, ValueError):
        return default
    return x if math.isfinite(x) else default


def _is_resin(printer):
    return isinstance(printer, dict) and str(printer.get("type") or "").strip().lower() == "resin"


def _bed_margins(resin):
    """What the print rules take off the build volume: (each bed side, the height)."""
    return (4.0, 3.0) if resin else (10.0, 2.0)


def _printer_build(printer):
    """The build volume (x, y, z) of a printer record, or None when it has none. The launcher keeps whatever
    numbers it is given ([0, 0, 0], [256, 256, 0], [256, 256]): a volume with an axis that does not pass the
    bed margins leaves no room to print in, and counts as none."""
    build = (printer or {}).get("build") if isinstance(printer, dict) else None
    if not isinstance(build, (list, tuple)) or not build:
        return None
    xyz = [max(0.0, _number(build[i], 0.0)) if i < len(build) else 0.0 for i in range(3)]
    side, top = _bed_margins(_is_resin(printer))
    return tuple(xyz) if xyz[0] > side and xyz[1] > side and xyz[2] > top else None


def _printer_nozzle(printer):
    nozzle = _number((printer or {}).get("nozzle") if isinstance(printer, dict) else None, 0.0)
    return nozzle if nozzle > 0 else 0.4


def _print_rules(printer):
    """The print rules of a printer record; a missing printer counts as an empty record."""
    p = printer if isinstance(printer, dict) else {}
    bx, by, bz = _printer_build(p) or _DEFAULT_BUILD
    nozzle = _printer_nozzle(p)
    resin = _is_resin(p)
    side, top = _bed_margins(resin)
    angle = 45.0 if resin else 40.0
    rules = {
        "name": str(p.get("name") or ""),
        "slicer": str(p.get("slicer") or ""),
        "build": p.get("build") if p.get("build") is not None else "",
        "resin": resin,
        "bed": (bx - side, by - side),
        "z": bz - top,
        "gap": 3.0 if resin else 6.0,
        "angle": angle,
        "cos": math.cos(math.radians(angle)),
        "spacing": 2.5 if resin else 4.0,
        "tip_r": 0.2 if resin else max(0.4, nozzle),
        "body_r": 0.5 if resin else max(1.2, 3.0 * nozzle),
        "foot_r": 1.1 if resin else max(2.4, 6.0 * nozzle),
        "tip_len": 1.5 if resin else 2.0,
        "pen": 0.25 if resin else 0.3,
        "pin_r": 0.95 if resin else 1.05,
    }
    return rules


def _keep_apart(points, distance, fixed=0):
    """Goes through points in the given order and keeps each one farther than distance from every point
    kept so far; the indices kept. The first `fixed` points are kept whatever their distance. A grid of cells
    one distance wide keeps it linear."""
    kept, cells = [], {}
    if len(points) == 0:
        return kept
    d2 = distance * distance
    keys = np.floor(np.asarray(points) / max(distance, 1e-9)).astype(np.int64)
    for i, (p, k) in enumerate(zip(points, keys)):
        kx, ky, kz = int(k[0]), int(k[1]), int(k[2])
        if i < fixed:
            kept.append(i)
            cells.setdefault((kx, ky, kz), []).append(i)
            continue
        near = False
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                for dz in (-1, 0, 1):
                    for j in cells.get((kx + dx, ky + dy, kz + dz), ()):
                        q = points[j]
                        if (p[0] - q[0]) ** 2 + (p[1] - q[1]) ** 2 + (p[2] - q[2]) ** 2 <= d2:
                            near = True
                            break
                    if near:
                        break
                if near:
                    break
            if near:
                break
        if not near:
            kept.append(i)
            cells.setdefault((kx, ky, kz), []).append(i)
    return kept


def _overhangs(mesh, rules):
    """The overhang record of a mesh standing as it will print: "mask", "area", "islands", "score", and what
    _near_bed looks at: "low" (downward faces reaching into the bed's band) and "low_tips"."""
    v = np.asarray(mesh.vertices, dtype=np.float64)
    if len(mesh.faces) == 0:
        return {"mask": np.zeros(0, dtype=bool), "area": 0.0, "islands": np.zeros((0, 3)), "score": 0.0}
    z0 = float(v[:, 2].min())
    normals = np.asarray(mesh.face_normals)
    centres = np.asarray(mesh.triangles_center)
    # a sealed hollow's wall is none: a column built in there could never come out
    hollow = _hollow_faces(mesh)
    down = (normals[:, 2] < -rules["cos"]) & ~hollow
    mask = down & (centres[:, 2] > z0 + _BED_BAND)
    area = float(np.asarray(mesh.area_faces)[mask].sum())
    low = down & (np.asarray(mesh.triangles)[:, :, 2].min(axis=1) <= z0 + _BED_BAND)  # what _near_bed looks at

    edges = np.asarray(mesh.edges_unique)
    islands = np.zeros((0, 3))
    low_tips = np.zeros(0, dtype=np.int64)
    if len(edges):
        a, b = edges[:, 0], edges[:, 1]
        n = len(v)
        lowest = np.full(n, np.inf)
        np.minimum.at(lowest, a, v[b, 2])
        np.minimum.at(lowest, b, v[a, 2])
        count = np.bincount(a, minlength=n) + np.bincount(b, minlength=n)
        total = np.bincount(a, weights=v[b, 2], minlength=n) + np.bincount(b, weights=v[a, 2], minlength=n)
        mean = np.where(count > 0, total / np.maximum(count, 1), np.inf)
        z = v[:, 2]
        inside = np.zeros(n, dtype=bool)
        inside[np.asarray(mesh.faces)[hollow].ravel()] = True
        tip = (count > 0) & (z < lowest - 1e-6) & (z < mean - _ISLAND_DIP) & ~inside
        tips = np.flatnonzero(tip & (z > z0 + _BED_BAND))
        if len(tips):
            tips = tips[np.argsort(z[tips], kind="stable")]
            candidates = v[tips]
            islands = candidates[_keep_apart(candidates, rules["spacing"])]
        low_tips = np.flatnonzero(tip & (z > z0 + _ON_BED) & (z <= z0 + _BED_BAND))
    return {"mask": mask, "area": area, "islands": islands, "score": area + 25.0 * len(islands), "low": low,
            "low_tips": low_tips}


def _share_below(z, level):
    """Per triangle (its corners' heights, n × 3), the share of its area below a height: the part cut off by a
    plane across a triangle is a triangle like it, scaled along the two sides the plane crosses."""
    z = np.sort(np.asarray(z, dtype=np.float64), axis=1)
    a, b, c = z[:, 0], z[:, 1], z[:, 2]
    with np.errstate(divide="ignore", invalid="ignore"):
        one = np.clip((level - a) / (b - a), 0, 1) * np.clip((level - a) / (c - a), 0, 1)  # one corner below
        two = 1 - np.clip((c - level) / (c - a), 0, 1) * np.clip((c - level) / (c - b), 0, 1)  # two corners below
    share = np.where(level >= c, 1.0, np.where(level <= a, 0.0, np.where(level < b, one, two)))
    return np.nan_to_num(share, nan=1.0)


def _off_contact(v, z0, points, rules):
    """Which points lie farther than a contact's spacing, seen from above, from every vertex where the model stands
    on the bed."""
    from scipy.spatial import cKDTree

    points = np.asarray(points, dtype=np.float64).reshape(-1, 3)
    contact = v[v[:, 2] <= z0 + _ON_BED][:, :2]
    if len(points) == 0 or len(contact) == 0:
        return np.ones(len(points), dtype=bool)
    return cKDTree(contact).query(points[:, :2], distance_upper_bound=rules["spacing"])[0] > rules["spacing"]


def _near_bed(mesh, ov, rules):
    """Overhangs that hang clear of the bed by less than its first half millimetre (a foot or a slab 0.3 mm up):
    no column fits under them (it needs a millimetre at least) and no slicer support either (it keeps a layer's
    gap and needs a layer of its own), so the overhangs leave them out. The first layer over that gap is drawn
    in the air just above the bed and sags onto it. {"spots", "overhang_cm2", "gap_mm", "note"}, or None."""
    import trimesh
    from scipy import sparse
    from scipy.sparse.csgraph import connected_components

    low = np.flatnonzero(ov.get("low", np.zeros(0, dtype=bool)))
    tips = np.asarray(ov.get("low_tips", np.zeros(0, dtype=np.int64)), dtype=np.int64)
    if len(low) == 0 and len(tips) == 0:
        return None
    v = np.asarray(mesh.vertices, dtype=np.float64)
    f = np.asarray(mesh.faces)[low]
    z0 = float(v[:, 2].min())
    gaps, area, held = [], 0.0, set()
    if len(low):
        # each underside is the downward faces joined by their edges; one that reaches the bed stands on it
        pairs = np.asarray(trimesh.Trimesh(vertices=v, faces=f, process=False).face_adjacency).reshape(-1, 2)
        graph = sparse.coo_matrix((np.ones(len(pairs)), (pairs[:, 0], pairs[:, 1])), shape=(len(f), len(f)))
        count, labels = connected_components(graph, directed=False)
        bottom = np.full(count, np.inf)
        np.minimum.at(bottom, labels, v[f][:, :, 2].min(axis=1))
        # and one within a contact's spacing of where the model stands is bridged from there (the facets round a
        # round foot tilt in and out of the limit just over the bed: none of them hangs)
        far = np.zeros(count, dtype=bool)
        far[labels[_off_contact(v, z0, v[f].mean(axis=1), rules)]] = True
        hanging = (bottom > z0 + _ON_BED) & far
        faces = hanging[labels]
        # the share of each triangle under the band's top, not its centre: a CAD underside is two triangles
        area = float((np.asarray(mesh.area_faces)[low] * _share_below(v[f][:, :, 2], z0 + _BED_BAND))[faces].sum())
        gaps = list(bottom[hanging] - z0)
        held = set(f[faces].ravel().tolist())
    tips = tips[_off_contact(v, z0, v[tips], rules)] if len(tips) else tips
    gaps += [float(v[i, 2]) - z0 for i in tips if int(i) not in held]  # a tip hanging there, its sides steep
    if not gaps:
        return None
    n, gap = len(gaps), min(gaps)
    lift = ("lifting the model on the slicer's supports and raft holds it" if rules.get("resin") else
            "a raft holds it")
    note = ("%d overhang spot%s (%s cm²) hang%s only %s mm above the bed, within the first layer or two: too low "
            "for any support, built in or the slicer's, so %s left to the slicer, which prints over the gap from "
            "the bed (that underside comes out rough or joined to the bed); if it must come out clean, %s." % (
                n, "" if n == 1 else "s", _num(round(area / 100.0, 1)), "s" if n == 1 else "", _num(round(gap, 2)),
                "it is" if n == 1 else "they are", lift))
    return {"spots": n, "overhang_cm2": round(area / 100.0, 1), "gap_mm": round(gap, 2), "note": note}


class _TriangleGrid:
    """Triangles filed by the X/Y cells their bounding boxes cover, for the search straight down."""

    def __init__(self, mesh):
        tri = np.asarray(mesh.triangles, dtype=np.float64)
        self.tri = tri
        self.lo = tri.min(axis=1)
        self.hi = tri.max(axis=1)
        span = self.hi[:, :2] - self.lo[:, :2]
        ext = np.ptp(tri.reshape(-1, 3)[:, :2], axis=0) if len(tri) else np.ones(2)
        typical = float(np.median(span.max(axis=1))) if len(tri) else 1.0
        # cells about twice a typical triangle, but never so fine that large triangles fill the index
        self.cell = max(2.0 * typical, float(ext.max()) / 256.0, 1e-3)
        self.origin = self.lo[:, :2].min(axis=0) if len(tri) else np.zeros(2)
        # every triangle is filed in each cell its box covers: long slivers over fine cells would make the index
        # far larger than the mesh, so the cells grow until the entries stay within a few per triangle
        budget = max(_GRID_ENTRIES_PER_TRIANGLE * len(tri), _GRID_MIN_ENTRIES)
        for _ in range(64):  # doubling: a cell as wide as the model holds each triangle in at most four
            c0 = np.floor((self.lo[:, :2] - self.origin) / self.cell).astype(np.int64)
            c1 = np.floor((self.hi[:, :2] - self.origin) / self.cell).astype(np.int64)
            nx, ny = c1[:, 0] - c0[:, 0] + 1, c1[:, 1] - c0[:, 1] + 1
            counts = nx * ny
            if int(counts.sum()) <= budget:
                break
            self.cell *= 2.0
        self.width = int(c1[:, 0].max()) + 2 if len(tri) else 1
        owner = np.repeat(np.arange(len(tri)), counts)
        step = np.arange(int(counts.sum())) - np.repeat(np.cumsum(counts) - counts, counts)
        gx = np.repeat(c0[:, 0], counts) + step % np.repeat(nx, counts)
        gy = np.repeat(c0[:, 1], counts) + step // np.repeat(nx, counts)
        keys = gy * self.width + gx
        order = np.argsort(keys, kind="stable")
        self.keys, self.owner = keys[order], owner[order]

    def near(self, x, y):
        gx = int(math.floor((x - self.origin[0]) / self.cell))
        gy = int(math.floor((y - self.origin[1]) / self.cell))
        if gx < 0 or gy < 0 or gx >= self.width:
            return np.zeros(0, dtype=np.int64)
        key = gy * self.width + gx
        a, b = np.searchsorted(self.keys, [key, key + 1])
        return self.owner[a:b]


_RAY_SKIP = 1e-3  # a contact lies on its own surface: what is within a micrometre below is that surface


def _vertical_hits(tri, x, y):
    """Where the vertical line through (x, y) meets triangles (N x 3 x 3): the heights, and whether each
    triangle met faces up (wound counter-clockwise seen from above)."""
    a, b, c = tri[:, 0], tri[:, 1], tri[:, 2]
    det = (b[:, 0] - a[:, 0]) * (c[:, 1] - a[:, 1]) - (c[:, 0] - a[:, 0]) * (b[:, 1] - a[:, 1])
    ok = np.abs(det) > 1e-12
    safe = np.where(ok, det, 1.0)
    u = ((b[:, 0] - x) * (c[:, 1] - y) - (c[:, 0] - x) * (b[:, 1] - y)) / safe
    w = ((c[:, 0] - x) * (a[:, 1] - y) - (a[:, 0] - x) * (c[:, 1] - y)) / safe
    s = 1.0 - u - w
    inside = ok & (u >= -_RAY_TOL) & (w >= -_RAY_TOL) & (s >= -_RAY_TOL)
    h = u * a[:, 2] + w * b[:, 2] + s * c[:, 2]
    return h[inside], det[inside] > 0


def _ray_down(mesh, points, grid=None):
    """For each point the height of the first surface of the model straight below it, or None when only the
    bed is below. A surface however close counts: a contact in a crease stands on what is under it. Where the
    first surface below faces down the point lies inside material (overlapping bodies), and its own height
    stands for a surface with no room under it."""
    grid = grid or _TriangleGrid(mesh)
    out = []
    for p in np.asarray(points, dtype=np.float64).reshape(-1, 3):
        x, y, z = float(p[0]), float(p[1]), float(p[2])
        idx = grid.near(x, y)
        if len(idx):
            lo, hi = grid.lo[idx], grid.hi[idx]
            idx = idx[(lo[:, 0] <= x) & (hi[:, 0] >= x) & (lo[:, 1] <= y) & (hi[:, 1] >= y)
                      & (lo[:, 2] < z - _RAY_SKIP)]
        best = None
        if len(idx):
            h, up = _vertical_hits(grid.tri[idx], x, y)
            hit = h < z - _RAY_SKIP
            if hit.any():
                h, up = h[hit], up[hit]
                top = h.max()
                # on an edge two triangles answer: the point is in air when any of those at the top faces up
                best = float(top) if up[h >= top - 1e-9].any() else z
        out.append(best)
    return out


def _support_points(mesh, ov, rules):
    """The contact points (N x 3), lowest first, at most 800; how many more the overhang needed is noted in the
    overhang record as "beyond_limit"."""
    s = float(rules["spacing"])
    ov["beyond_limit"] = 0
    points = [np.asarray(ov["islands"], dtype=np.float64).reshape(-1, 3)]
    faces = np.flatnonzero(ov["mask"])
    if len(faces):
        c = np.asarray(mesh.triangles_center)[faces]
        area = np.asarray(mesh.area_faces)[faces]
        cx, cy = np.floor(c[:, 0] / s).astype(np.int64), np.floor(c[:, 1] / s).astype(np.int64)
        order = np.lexsort((c[:, 2], cy, cx))
        c, area, cx, cy = c[order], area[order], cx[order], cy[order]
        new = np.ones(len(c), dtype=bool)
        new[1:] = (cx[1:] != cx[:-1]) | (cy[1:] != cy[:-1]) | (c[1:, 2] - c[:-1, 2] > s)
        band = np.cumsum(new) - 1
        covered = np.bincount(band, weights=area)
        first = np.flatnonzero(new)
        points.append(c[first[covered >= 0.15 * s * s]])
    allp = np.concatenate(points) if points else np.zeros((0, 3))
    if len(allp) == 0:
        return allp
    allp = allp[np.argsort(allp[:, 2], kind="stable")]
    kept = allp[_keep_apart(allp, 0.6 * s)]
    if len(faces):
        # one point per band leaves a large triangle (an exact model's flat underside) held at one spot: the
        # overhang's own area is sampled, and every sample farther than the spacing from a contact adds one
        from scipy.spatial import cKDTree

        samples = _area_samples(np.asarray(mesh.triangles, dtype=np.float64)[faces], 0.5 * s)
        if len(kept):
            # what the contacts already reach needs no look one by one
            samples = samples[cKDTree(kept).query(samples, distance_upper_bound=s)[0] > s]
        samples = samples[np.argsort(samples[:, 2], kind="stable")]
        both = np.concatenate([kept, samples])
        kept = both[_keep_apart(both, s, fixed=len(kept))]
        kept = kept[np.argsort(kept[:, 2], kind="stable")]
    ov["beyond_limit"] = max(0, len(kept) - _MAX_CONTACTS)
    return kept[:_MAX_CONTACTS]


_MAX_SAMPLES = 200000


def _area_samples(triangles, step):
    """Points over triangles about `step` apart (a triangle smaller than that gives its centre), at most
    about 200000 however large the area (the step grows instead). Every point lies inside its triangle, never
    on an edge, where a wall below would take it for a surface to stand on."""
    tri = np.asarray(triangles, dtype=np.float64).reshape(-1, 3, 3)
    if len(tri) == 0:
        return np.zeros((0, 3))
    longest = np.max(np.linalg.norm(tri - np.roll(tri, 1, axis=1), axis=2), axis=1)
    while True:
        n = np.maximum(1, np.ceil(longest / step)).astype(np.int64)
        if int((n * n).sum()) <= _MAX_SAMPLES or step > 1e6:
            break
        step *= 2.0
    out = [tri.mean(axis=1)]
    for k in np.unique(n[n > 1]):
        sel = tri[n == k]
        # the centres of the k x k smaller triangles the triangle splits into
        i, j = np.meshgrid(np.arange(k), np.arange(k), indexing="ij")
        up, down = i + j <= k - 1, i + j <= k - 2
        u = np.concatenate([(i[up] + 1 / 3) / k, (i[down] + 2 / 3) / k])
        v = np.concatenate([(j[up] + 1 / 3) / k, (j[down] + 2 / 3) / k])
        a, b, c = sel[:, 0], sel[:, 1], sel[:, 2]
        pts = a[:, None, :] + u[None, :, None] * (b - a)[:, None, :] + v[None, :, None] * (c - a)[:, None, :]
        out.append(pts.reshape(-1, 3))
    return np.concatenate(out)


_COLUMN_CLEARANCE = 0.5  # mm kept free round a column, so it prints apart from the model and snaps off
_SHARED_MM3 = 0.01  # what a column body may share with the model: rounding, no more
_MOVE_STEP = 0.5  # mm between the places tried for a column that would run through the model
_MOVE_TURNS = 12  # directions tried at each distance


def _column(x, y, z, under, bed, rules):
    """One column from a contact (x, y, z) down to what stands below it (None: the bed), as the rules build it:
    its pieces, its body with the clearance round it (solid or None when the tips make all of it) with that
    body's box, and its length; None when there is no room for a column there."""
    import manifold3d

    cyl = manifold3d.Manifold.cylinder
    pen, tip_r, tip_len = rules["pen"], rules["tip_r"], rules["tip_len"]
    top = z + pen
    bottom = bed if under is None else max(bed, under - pen)
    length = top - bottom
    if (under is not None and length < 2 * tip_len + 1) or length < 1.0:
        return None
    r = rules["body_r"] * (1.0 + length / 200.0)
    tl = min(tip_len, 0.4 * length)
    pieces = [cyl(tl, r, tip_r, _SEGMENTS).translate((x, y, top - tl))]
    if under is None:
        fh = min(0.8, 0.2 * length) + 0.01
        pieces.append(cyl(fh, rules["foot_r"], r, _SEGMENTS).translate((x, y, bottom)))
    else:
        fh = tl + 0.01
        pieces.append(cyl(fh, tip_r, r, _SEGMENTS).translate((x, y, bottom)))
    start = bottom + fh
    gap = (top - tl) - start
    if gap > 0:
        pieces.append(cyl(gap + 0.02, r, r, _SEGMENTS).translate((x, y, start - 0.01)))
    # the body looked at: the column with its clearance, but for the tips and what round them the surface they
    # touch may slope into, an overhang at the steepest; there the shaft itself, right up to each tip, since a
    # surface rippled or folded beside a contact comes down past the slope its own triangle has
    reach = (r + _COLUMN_CLEARANCE) * math.tan(math.radians(rules["angle"]))
    lo = bottom if under is None else start + reach
    hi = top - tl - reach
    wide = (rules["foot_r"] if under is None else r) + _COLUMN_CLEARANCE
    spans = [(lo, hi, wide)] if hi > lo else []
    if under is None and not hi > start:
        # a column on the bed too short for the clearance round its shaft: its foot, wider than the rest, is
        # still looked at (beside a wall it would stand in the model's own first layers)
        spans.append((bottom, start, wide))
    spans += [(a, b, r) for a, b in ((start, min(lo, top - tl)), (max(hi, start), top - tl)) if b > a + 1e-6]
    body = _union([cyl(b - a, w, w, _SEGMENTS).translate((x, y, a)) for a, b, w in spans])
    reached = max(w for _, _, w in spans) if spans else wide
    box = (x - reached, y - reached, min([a for a, _, _ in spans] or [lo]), x + reached, y + reached,
           max([b for _, b, _ in spans] or [hi]))
    return pieces, body, box, length


def _column_plan(mesh, points, rules):
    """What becomes of each contact point: a list of (how, (x, y, z) of the column's contact, pieces) with how
    "column" (built where the point is), "moved" (built at a place nearby under the same overhang),
    "shortened" (built nearby standing on the model instead of running further down), "left" (every column
    there would run through the model: the slicer's) or "short" (no room for a column). A column's whole
    cross-section keeps the clearance to the model all the way down, so it snaps off."""
    points = np.asarray(points, dtype=np.float64).reshape(-1, 3)
    if len(points) == 0:
        return []
    bed = float(np.asarray(mesh.vertices)[:, 2].min())
    grid = _TriangleGrid(mesh)

    def below(pts):
        # a surface at the bed's own level is the bed: the foot stands there, never the pen below it
        return [None if h is not None and h <= bed + _RAY_SKIP else h for h in _ray_down(mesh, pts, grid)]

    plan, built = [], []
    for (x, y, z), under in zip(points, below(points)):
        c = _column(x, y, z, under, bed, rules)
        plan.append(["short", (x, y, z), None] if c is None else ["column", (x, y, z), c[0]])
        built.append(c)
    bodies = [(c[1], c[2]) if c is not None else (None, ()) for c in built]
    try:
        model = _to_solid(mesh)
    except ValueError:
        return plan  # no solid to measure against: the columns stand as the line under each allows
    fused = _columns_in_model(model, bodies)
    if fused:
        over = _overhangs(mesh, rules)["mask"]
        over_grid = _TriangleGrid(_sub_mesh(mesh, over)) if over.any() else None
        taken = [plan[i][1] for i in range(len(plan)) if plan[i][2] is not None and i not in fused]
        for i in sorted(fused):
            how, at, pieces = _column_elsewhere(mesh, model, points[i], built[i][3], bed, rules, over_grid, below,
                                                taken)
            plan[i] = [how, at, pieces]
            if pieces is not None:
                taken.append(at)
    return plan


def _sub_mesh(mesh, mask):
    import trimesh

    return trimesh.Trimesh(vertices=np.asarray(mesh.vertices), faces=np.asarray(mesh.faces)[mask], process=False)


def _column_elsewhere(mesh, model, point, length, bed, rules, over_grid, below, taken):
    """A column for a contact whose own would run through the model: first one moved to a place nearby
    (within one contact spacing) where the same overhang is and the whole column keeps its clearance, else
    one there that stands on the model and is shorter, else none. (how, contact, pieces). A place as near
    another column's contact as the contacts are thinned to is held already (`taken`: those contacts)."""
    import manifold3d

    x, y, z = (float(v) for v in point)
    if over_grid is None:
        return "left", (x, y, z), None
    far = float(rules["spacing"])
    slope = math.tan(math.radians(rules["angle"]))
    room = far + rules["foot_r"] + _COLUMN_CLEARANCE + 1.0
    lo = np.array([x - room, y - room, bed - 1.0])
    hi = np.array([x + room, y + room, z + far * slope + rules["pen"] + 1.0])
    crop = model ^ manifold3d.Manifold.cube(tuple(hi - lo)).translate(tuple(lo))
    shortened = None
    apart = (0.6 * far) ** 2
    steps = int(round(far / _MOVE_STEP))
    for k in range(1, steps + 1):
        d = k * _MOVE_STEP
        for j in range(_MOVE_TURNS):
            a = 2.0 * math.pi * (j + 0.5 * (k % 2)) / _MOVE_TURNS
            cx, cy = x + d * math.cos(a), y + d * math.sin(a)
            if any((cx - q[0]) ** 2 + (cy - q[1]) ** 2 + (z - q[2]) ** 2 <= apart for q in taken):
                continue
            cz = _overhang_above(over_grid, cx, cy, z, d * slope + 0.1)
            if cz is None:
                continue
            (under,) = below([(cx, cy, cz)])
            c = _column(cx, cy, cz, under, bed, rules)
            if c is None or (c[1] is not None and (c[1] ^ crop).volume() > _SHARED_MM3):
                continue
            if under is None or c[3] >= length - rules["tip_len"]:
                return "moved", (cx, cy, cz), c[0]
            if shortened is None:
                shortened = ("shortened", (cx, cy, cz), c[0])
    return shortened or ("left", (x, y, z), None)


def _overhang_above(over_grid, x, y, z, within):
    """The height of the overhang's surface at (x, y) nearest to z, if one lies within `within` of it."""
    idx = over_grid.near(x, y)
    if len(idx) == 0:
        return None
    h, _ = _vertical_hits(over_grid.tri[idx], x, y)
    h = h[np.abs(h - z) <= within]
    return float(h[np.argmin(np.abs(h - z))]) if len(h) else None


def _support_columns(mesh, points, rules):
    """The support solid (or None), the columns made and the points skipped. A column whose body, with its
    clearance, would pass through the model (a contact beside a wall or a leg) is moved or shortened where it
    can be, else left to the slicer: only its tips touch the model."""
    plan = _column_plan(mesh, points, rules)
    made = [p for p in plan if p[2] is not None]
    return _union([piece for p in made for piece in p[2]]), len(made), len(plan) - len(made)


def _columns_in_model(model, bodies):
    """The indices of the column bodies [(solid or None, box)] that pass through the model. One intersection
    of them all says whether any does; only the places it finds are looked at column by column."""
    import manifold3d

    solids = [b for b, _ in bodies if b is not None]
    if not solids:
        return set()
    shared = _union(solids) ^ model
    if shared.volume() <= _SHARED_MM3:
        return set()
    fused = set()
    for part in shared.decompose():
        if part.volume() <= _SHARED_MM3:
            continue
        x0, y0, z0, x1, y1, z1 = part.bounding_box()
        near = [i for i, (b, box) in enumerate(bodies) if b is not None and i not in fused
                and box[0] <= x1 and box[3] >= x0 and box[1] <= y1 and box[4] >= y0 and box[2] <= z1 and box[5] >= z0]
        if not near:
            continue
        box = [bodies[i][1] for i in near]
        lo = np.min([b[:3] for b in box], axis=0) - 1.0
        hi = np.max([b[3:] for b in box], axis=0) + 1.0
        crop = model ^ manifold3d.Manifold.cube(tuple(hi - lo)).translate(tuple(lo))
        fused.update(i for i in near if (bodies[i][0] ^ crop).volume() > _SHARED_MM3)
    return fused


def _slicer_supports(rules, on_model):
    """What to set in the slicer for the supports."""
    if rules.get("resin"):
        return _RESIN_SUPPORTS
    where = "everywhere" if on_model else "build plate only"
    a = _num(rules.get("angle", 40))
    slicer = str(rules.get("slicer") or "")
    if slicer == "bambu-studio":
        return "Bambu Studio: Support → tree (auto), threshold %s°, %s, top Z distance 0.2 mm" % (a, where)
    if slicer == "prusa-slicer":
        return "PrusaSlicer: Supports → organic, threshold %s°, %s" % (a, where)
    return "tree supports, threshold %s°, %s" % (a, where)


def _zones(points, height):
    """The zones of contact points by their height in thirds of the model, most points first (the lower
    zone first on a tie)."""
    h = max(float(height), 1e-6)
    names = ("low", "middle", "high")
    counts = [0, 0, 0]
    for z in np.asarray(points, dtype=np.float64).reshape(-1, 3)[:, 2]:
        counts[0 if z < h / 3.0 else 1 if z < 2.0 * h / 3.0 else 2] += 1
    order = sorted((i for i in range(3) if counts[i]), key=lambda i: (-counts[i], i))
    return [names[i] for i in order]


def _support_summary(stl, printer):
    """Whether a model needs supports on a printer, how many, where, and what to set in the slicer."""
    rules = _print_rules(printer)
    mesh = _load_mesh(stl, "stl")
    mesh.apply_translation((0.0, 0.0, -float(mesh.bounds[0][2])))
    ov = _overhangs(mesh, rules)
    points = _support_points(mesh, ov, rules)
    on_model = sum(1 for h in _ray_down(mesh, points) if h is not None and h > _RAY_SKIP) if len(points) else 0
    summary = {
        "needed": bool(len(points)),
        "points": int(len(points)),
        "islands": int(len(ov["islands"])),
        "overhang_cm2": round(ov["area"] / 100.0, 1),
        "where": _zones(points, mesh.extents[2]),
        "standing_on_model": int(on_model),
        "slicer_settings": _slicer_supports(rules, on_model > 0) if len(points) else "",
    }
    low = _near_bed(mesh, ov, rules)
    if low is not None:
        summary["near_bed"] = low
    return summary


def _footprint(points):
    """Long side, short side and the angle of the long side (radians) of the smallest rectangle around the
    points seen from above; (0, 0, 0) when they make no proper rectangle."""
    from scipy.spatial import ConvexHull, QhullError
    from shapely.geometry import Polygon

    xy = np.asarray(points, dtype=np.float64).reshape(-1, 3)[:, :2] if np.asarray(points).shape[-1] == 3 \
        else np.asarray(points, dtype=np.float64).reshape(-1, 2)
    if len(xy) < 3:
        return 0.0, 0.0, 0.0
    try:
        hull = xy[ConvexHull(xy).vertices]
    except (QhullError, ValueError):
        return 0.0, 0.0, 0.0  # all on a line, or one point
    poly = Polygon(hull)
    if poly.is_empty or poly.area <= 0:
        return 0.0, 0.0, 0.0
    rect = poly.minimum_rotated_rectangle
    if rect.geom_type != "Polygon":
        return 0.0, 0.0, 0.0
    c = np.asarray(rect.exterior.coords)
    e1, e2 = c[1] - c[0], c[2] - c[1]
    l1, l2 = float(np.hypot(*e1)), float(np.hypot(*e2))
    if l1 >= l2:
        return l1, l2, float(math.atan2(e1[1], e1[0]))
    return l2, l1, float(math.atan2(e2[1], e2[0]))


def _fits(long_side, short_side, height, rules):
    bed = rules["bed"]
    return long_side <= max(bed) and short_side <= min(bed) and height <= rules["z"]


def _pose_candidates(piece):
    out = []
    if piece.get("base"):
        out.append(("stand", np.eye(3)))
    for n in piece.get("out") or []:
        n = np.asarray(n, dtype=np.float64)
        n = n / max(np.linalg.norm(n), 1e-12)
        if n[2] < -1.0 + 1e-9:
            out.append(("cut", np.eye(3)))
        else:
            out.append(("flip" if n[2] > 0.9 else "side", _rotation_onto(n, (0.0, 0.0, -1.0))))
    return out or [("stand", np.eye(3))]


def _poses(piece, rules, mesh=None):
    """The poses of a piece ({"solid", "out", "base"}), best first: those that fit the printer, then the fewest
    supports; on a tie the earlier candidate."""
    import trimesh

    mesh = mesh if mesh is not None else _to_mesh(piece["solid"])
    v, f = np.asarray(mesh.vertices, dtype=np.float64), np.asarray(mesh.faces)
    out = []
    for kind, R in _pose_candidates(piece):
        turned = trimesh.Trimesh(vertices=v @ R.T, faces=f, process=False)
        long_side, short_side, angle = _footprint(turned.vertices)
        height = float(np.ptp(turned.vertices[:, 2])) if len(v) else 0.0
        fits = _fits(long_side, short_side, height, rules)
        ov = _overhangs(turned, rules)
        out.append({"kind": kind, "R": R, "angle": angle, "fits": fits, "size": (long_side, short_side, height),
                    "ov": ov, "key": (not fits, ov["score"])})
    return sorted(out, key=lambda p: p["key"])  # stable: the earlier of equal keys first


def _best_pose(piece, rules, mesh=None):
    """The pose of a piece ({"solid", "out", "base"}) that fits the printer with the fewest supports."""
    return _poses(piece, rules, mesh)[0]


# ---- threed/printing.py ----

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


# ---- threed/split.py ----

# Cutting a model into pieces that fit a printer: where to cut, closed cut faces with pin holes, each piece
# laid on the bed with the fewest supports, and the pieces packed onto plates. Worker-thread code.

_MAX_PIECES = 16  # "parts" beyond this would pass the 15-other-pieces limit anyway
_OTHER_PIECES = 15
_SLAB_SPARE = 0.05  # mm a slab stays below the printer's height
_CUT_HAIR = 1e-8  # mm: below float32 at the sizes of a print, above the solid library's own tolerance
_PIN_DEPTH = 4.0
_PIN_SEGMENTS = 24
_FIT_TRIES = 41
_SPLIT_TRIES = 25
_PIECE_COLOURS = ((205, 160, 80), (90, 150, 220), (120, 190, 120), (210, 110, 110), (170, 130, 210),
                  (220, 200, 90))
_SUPPORT_COLOUR = (175, 178, 182)
_PLATE_COLOUR = (60, 64, 67)
_UP = (0.0, 0.0, 1.0)
_DOWN = (0.0, 0.0, -1.0)


def _not_closed():
    return ValueError(_L("сетка не замкнута — разрезать нельзя", "the mesh is not closed: it cannot be cut"))


def _turned_up(solid, normal):
    """The solid turned so that normal points up, and that turn."""
    R = _rotation_onto(normal, _UP)
    return solid.transform(_affine(R)), R


def _section(solid, normal=_UP, offset=0.0):
    """The area of the solid's section by the plane normal · p = offset (0 when it cannot be made)."""
    try:
        turned = solid if tuple(normal) == _UP else _turned_up(solid, normal)[0]
        return float(turned.slice(float(offset)).area())
    except Exception:
        return 0.0


class _BandSupport:
    """The area of down- and up-pointing triangles whose centres lie in a height band, by prefix sums."""

    def __init__(self, mesh, rules):
        n = np.asarray(mesh.face_normals)
        z = np.asarray(mesh.triangles_center)[:, 2]
        area = np.asarray(mesh.area_faces)
        self.sides = []
        for sel in (n[:, 2] < -rules["cos"], n[:, 2] > rules["cos"]):
            order = np.argsort(z[sel], kind="stable")
            zs = z[sel][order]
            self.sides.append((zs, np.concatenate([[0.0], np.cumsum(area[sel][order])])))

    def _sum(self, side, a, b):
        zs, cum = self.sides[side]
        lo, hi = a + 0.5, b - 0.5
        if hi <= lo:
            return 0.0
        i, j = np.searchsorted(zs, lo, side="right"), np.searchsorted(zs, hi, side="left")
        return float(cum[j] - cum[i]) if j > i else 0.0

    def standing(self, a, b):
        return self._sum(0, a, b)

    def either_way(self, a, b):
        return min(self._sum(0, a, b), self._sum(1, a, b))


def _across(mesh, parts, rules):
    """Whether a model standing within the printer's height is cut across its long side instead of into
    slabs: too long for the bed, or, with a number of parts asked for, longer than it is tall."""
    H = float(mesh.extents[2])
    if H > float(rules["z"]):
        return False
    long_side, short_side, _ = _footprint(mesh.vertices)
    if int(parts or 0) > 1:
        return long_side > H
    return not _fits(long_side, short_side, H, rules)


def _longest_beside(fixed, rules):
    """The longest side a piece may have beside a side of `fixed` mm and still fit the bed (0: none)."""
    big, small = max(rules["bed"]), min(rules["bed"])
    return big if fixed <= small else small if fixed <= big else 0.0


def _layout(foot, height, n, rules):
    """How a slab of footprint (long side, short side, angle) and height is best cut in n pieces that each fit:
    (the longest side of its largest piece, the pieces of each strip), or None when no even layout fits. [n]: n
    slices across the long side; more strips: the slab cut across its long side in strips, each cut again across
    the short side. Of the layouts that fit, the one of the most compact pieces, the fewest strips on a tie."""
    long_side, short_side = foot[0], foot[1]
    best = None
    for strips in range(1, n + 1):
        counts = [n // strips + (1 if k < n % strips else 0) for k in range(strips)]
        # each piece's sides, and whether it has a cut face across each (a face it may be laid on)
        boxes = [(long_side / n, short_side, n > 1, False)] if strips == 1 else \
            [(long_side / strips, short_side / c, True, c > 1) for c in counts]
        if all(_box_fits(a, b, height, across_a, across_b, rules) for a, b, across_a, across_b in boxes):
            size = max([height] + [max(b[:2]) for b in boxes])
            if best is None or size < best[0] - 1e-9:
                best = (size, counts)
    return best


def _box_fits(a, b, height, across_a, across_b, rules):
    """Whether a piece of an a × b footprint and a height fits the printer as it stands, or laid on a cut face
    across side a or side b where it has one."""
    ways = [(a, b, height)] + ([(b, height, a)] if across_a else []) + ([(a, height, b)] if across_b else [])
    return any(_fits(max(x, y), min(x, y), z, rules) for x, y, z in ways)


def _slab_counts(feet, heights, n, rules):
    """The pieces of each slab ([(count, its layout)]) for n in all, or the fewest above n that each fit: every
    slab its fewest first, the rest one at a time to the slab whose pieces are then the largest. None when some
    slab fits in no count up to the limit, or all of them together pass it."""
    plans = []
    for foot, h in zip(feet, heights):
        plan = next(((c, way) for c in range(1, _MAX_PIECES + 1) for way in [_layout(foot, h, c, rules)] if way),
                    None)
        if plan is None:
            return None
        plans.append(plan)
    if sum(c for c, _ in plans) > _MAX_PIECES:
        return None
    while sum(c for c, _ in plans) < n:
        k = max(range(len(plans)), key=lambda i: (plans[i][1][0], -i))
        c = plans[k][0] + 1
        plans[k] = (c, _layout(feet[k], heights[k], c, rules))  # more pieces of a slab that fits always fit
    return plans


class _SlabOutlines:
    """The footprints of horizontal slabs of a mesh, quick for many slabs: the mesh's corners in the slab (through
    the outlines of blocks of corners in height order) and the points where its edges cross the slab's planes."""

    _BLOCK = 512

    def __init__(self, mesh):
        from scipy.spatial import ConvexHull, QhullError

        v = np.asarray(mesh.vertices, dtype=np.float64)
        self.v = v[np.argsort(v[:, 2], kind="stable")]
        self.blocks = []
        for i in range(0, len(v), self._BLOCK):
            xy = self.v[i:i + self._BLOCK, :2]
            try:
                self.blocks.append(xy[ConvexHull(xy).vertices])
            except (QhullError, ValueError):
                self.blocks.append(xy)
        e = np.asarray(mesh.edges_unique)
        self.a, self.b = v[e[:, 0]], v[e[:, 1]]

    def _crossing(self, h):
        a, b = self.a, self.b
        cross = (a[:, 2] - h) * (b[:, 2] - h) < 0
        a, b = a[cross], b[cross]
        t = (h - a[:, 2]) / (b[:, 2] - a[:, 2])
        return a[:, :2] + t[:, None] * (b[:, :2] - a[:, :2])

    def footprint(self, lo, hi):
        z = self.v[:, 2]
        i, j = int(np.searchsorted(z, lo, "left")), int(np.searchsorted(z, hi, "right"))
        B = self._BLOCK
        first, last = -(-i // B), j // B  # the blocks wholly inside
        if first < last:
            parts = [self.v[i:first * B, :2], self.v[last * B:j, :2]] + self.blocks[first:last]
        else:
            parts = [self.v[i:j, :2]]
        parts += [self._crossing(lo), self._crossing(hi)]
        return _footprint(np.concatenate(parts))


def _grid_plan(mesh, n, rules):
    """How many horizontal slabs a model asked for in n parts is cut into, each then cut across into its share
    of the pieces: the fewest pieces in all that each fit (n when n can), then the most compact pieces, then more
    slabs. None when no count up to the limit fits. Judged on even slabs; the slabs cut are judged again."""
    H = float(mesh.extents[2])
    room = float(rules["z"]) - _SLAB_SPARE
    lowest = max(1, math.ceil(H / max(room, 1e-6)))
    if lowest > _MAX_PIECES:
        return None
    outlines = _SlabOutlines(mesh)
    best = None
    for slabs in range(lowest, _MAX_PIECES + 1):
        if best is not None and slabs > best[0][0]:
            break  # a slab is a piece at least
        bounds = [H * k / slabs for k in range(slabs + 1)]
        feet = [outlines.footprint(a, b) for a, b in zip(bounds, bounds[1:])]
        plans = _slab_counts(feet, [H / slabs] * slabs, n, rules)
        if plans is None:
            continue
        key = (sum(c for c, _ in plans), max(way[0] for _, way in plans), -slabs)
        if best is None or key < best[0]:
            best = (key, slabs)
    return best[1] if best else None


def _cells(slab, count, way, foot, rules, pins, pin_cuts):
    """A slab cut in its count of pieces as its layout says, along its own footprint's axes."""
    if count <= 1:
        return [slab]
    long_side, short_side, angle = foot
    along = np.array([math.cos(angle), math.sin(angle), 0.0])
    counts = way[1]
    if len(counts) == 1:
        return _slices(slab, along, count, _longest_beside(short_side, rules), rules, pins, pin_cuts)
    across = np.array([-math.sin(angle), math.cos(angle), 0.0])
    strips = _slices(slab, along, len(counts), _longest_beside(short_side / min(counts), rules), rules, pins,
                     pin_cuts)
    out = []
    for strip, c in zip(strips, counts):
        width = float(np.ptp(np.asarray(_to_mesh(_plain(strip)).vertices) @ along))
        out += _slices(strip, across, c, _longest_beside(width, rules), rules, pins, pin_cuts)
    return out


def _grid_pieces(slabs, n, rules, pins, pin_cuts):
    """The slabs cut, each in its share of n pieces (or of the fewest above n that fit), judged on each slab as
    cut; and the count aimed at (None: no count fits them)."""
    meshes = [_to_mesh(_plain(s)) for s in slabs]
    feet = [_footprint(m.vertices) if len(m.faces) else (0.0, 0.0, 0.0) for m in meshes]
    heights = [float(m.extents[2]) if len(m.faces) else 0.0 for m in meshes]
    plans = _slab_counts(feet, heights, n, rules)
    if plans is None:  # a slab past the plan's even ones: cut again while still too large, on no plan
        return list(slabs), None
    out = []
    for slab, (count, way), foot in zip(slabs, plans, feet):
        out += _cells(slab, count, way, foot, rules, pins, pin_cuts)
    return out, sum(c for c, _ in plans)


def _cut_plan(solid, mesh, mode, parts, heights, rules):
    """The horizontal cut heights of a model standing on z = 0."""
    H = float(mesh.extents[2])
    if mode == "none":
        return []
    if mode == "heights":
        return sorted({float(h) for h in heights if 0.5 < h < H - 0.5})
    if mode == "base":
        step = max(H / 400.0, 0.1)
        samples = []
        k = 1
        while k * step < 0.35 * H:
            samples.append((k * step, _section(solid, _UP, k * step)))
            k += 1
        if not samples or not any(a > 0 for _, a in samples):
            return []
        head = sorted(a for _, a in samples[:max(3, len(samples) // 6)])
        ref = head[len(head) // 2]
        # a base is a wide stretch the model narrows above: the thin first sections of a rounded bottom are none
        begun = False
        for h, a in samples:
            begun = begun or a >= ref
            if begun and a < 0.55 * ref:
                return [round(h + step, 2)]
        return []
    Z = float(rules["z"])
    given = int(parts or 0) > 1
    room = Z - _SLAB_SPARE  # a slab cut at the very height would be over it once the cut is made in float
    # a printer record whose height leaves almost no room would ask for millions of cuts
    n = min(int(parts) if given else max(2, math.ceil(H / max(Z, 1e-6))), _MAX_PIECES)
    band = _BandSupport(mesh, rules)
    cuts, prev = [], 0.0
    for k in range(1, n):
        left = n - k + 1
        target = prev + (H - prev) / left
        window = (H - prev) / left * (0.5 if n == 2 and not given else 0.3)
        lo = max(prev + 1.0, target - window, H - room * (n - k))
        hi = min(target + window, prev + room, H - 1.0)
        if hi <= lo:
            cut = min(max(target, lo), hi)
        else:
            best = None
            for h in np.linspace(lo, hi, _FIT_TRIES):
                cost = _section(solid, _UP, h) + band.either_way(prev, h)
                if k == n - 1:
                    cost += band.standing(h, H)
                if best is None or cost < best[0]:
                    best = (cost, float(h))
            cut = best[1]
        cuts.append(round(cut, 2))
        prev = cut
    # a model under two millimetres has no height a millimetre from both faces: its clamped cut would lie outside it
    return sorted({c for c in cuts if 0.0 < c < H})


def _outline_polygons(cross):
    """The section as shapely polygons, one per connected region, holes kept; repaired."""
    from shapely.geometry import Polygon
    from shapely.ops import unary_union

    out = []
    for region in cross.decompose():
        rings = [np.asarray(r) for r in region.to_polygons() if len(r) >= 3]
        if not rings:
            continue
        rings.sort(key=lambda r: -abs(Polygon(r).area))
        poly = Polygon(rings[0], [r for r in rings[1:]]).buffer(0)
        if not poly.is_empty:
            out.append(poly)
    merged = unary_union(out) if out else None
    if merged is None or merged.is_empty:
        return []
    return list(merged.geoms) if merged.geom_type == "MultiPolygon" else [merged]


def _pin_points(cross, rules):
    """Where pins go in a cut face (a manifold3d cross-section): [(x, y), …]."""
    from shapely.geometry import Point

    polys = _outline_polygons(cross)
    if not polys:
        return []
    largest = max(polys, key=lambda p: p.area)
    inner = largest.buffer(-2.5 * rules["pin_r"])
    if inner.is_empty:
        return []
    if inner.geom_type == "MultiPolygon":
        inner = max(inner.geoms, key=lambda p: p.area)
    if inner.geom_type != "Polygon" or inner.area <= 0:
        return []
    p = inner.representative_point()
    pins = [(p.x, p.y)]
    if inner.area > (12.0 * rules["pin_r"]) ** 2:
        rect = inner.minimum_rotated_rectangle
        c = np.asarray(rect.exterior.coords)[:4]
        e1, e2 = c[1] - c[0], c[2] - c[1]
        axis = e1 if np.hypot(*e1) >= np.hypot(*e2) else e2
        centre = c.mean(axis=0)
        two = [centre + axis / 4.0, centre - axis / 4.0]
        if all(inner.contains(Point(q[0], q[1])) for q in two):
            pins = [(float(q[0]), float(q[1])) for q in two]
    return pins


_PIN_WALL = 1.0  # material left past the end of a pin hole
_PIN_MIN_DEPTH = 1.5
_PIN_ROOM_TRIES = 9  # points across the cut face looked at when the planned ones have no room


def _pin_depths(above, below, offset, x, y, reach=None):
    """How deep a pin hole at (x, y) of the cut face may go into each half: the material along the pin's axis
    there, less a wall, at most 4 mm. reach: where the piece above ends (the next cut), past the offset."""
    up = _vertical_hits(above, x, y)[0]
    up = up[up > offset + 1e-4]
    down = _vertical_hits(below, x, y)[0]
    down = down[down < offset - 1e-4]
    room_up = float(up.min()) - offset if len(up) else 0.0
    if reach is not None:
        room_up = min(room_up, reach)
    room_down = offset - float(down.max()) if len(down) else 0.0
    return min(_PIN_DEPTH, room_up - _PIN_WALL), min(_PIN_DEPTH, room_down - _PIN_WALL)


_HOLE_OUTSIDE_MM3 = 0.01  # what of a hole's walled volume may lie outside its piece: rounding, no more
_PIN_STEP = 0.25  # a hole too deep for the material round it is made this much shallower at a time


def _hole_inside(solid, x, y, start, end, rules):
    """Whether a pin hole at (x, y) from the cut face at height start to height end (either way), with the wall
    all round it, lies wholly inside the solid."""
    import manifold3d

    r = rules["pin_r"] + _PIN_WALL
    walled = manifold3d.Manifold.cylinder(abs(end - start), r, r, _PIN_SEGMENTS).translate((x, y, min(start, end)))
    return (walled - solid).volume() <= _HOLE_OUTSIDE_MM3


def _room_all_round(above, below, offset, point, rules):
    """A pin point (x, y, up, down) with each depth cut back until the hole and its wall lie inside that
    piece all round, not only along the axis (a piece that narrows past the cut face, a cone near its tip)."""
    x, y, up, down = point
    while up >= _PIN_MIN_DEPTH and not _hole_inside(above, x, y, offset, offset + up + _PIN_WALL, rules):
        up -= _PIN_STEP
    while up >= _PIN_MIN_DEPTH and down >= _PIN_MIN_DEPTH and \
            not _hole_inside(below, x, y, offset, offset - down - _PIN_WALL, rules):
        down -= _PIN_STEP
    return x, y, up, down


def _pins_with_room(cross, above, below, offset, rules, reach=None):
    """The pin points of a cut face with their hole depths [(x, y, up, down)]: a planned point without room
    for a hole of 1.5 mm into both halves, its wall all round inside them, goes; when none has room, the point
    of the face with most room."""
    tri_up = np.asarray(_to_mesh(above).triangles, dtype=np.float64)
    tri_down = np.asarray(_to_mesh(below).triangles, dtype=np.float64)
    planned = [(x, y) + _pin_depths(tri_up, tri_down, offset, x, y, reach) for x, y in _pin_points(cross, rules)]
    kept = [_room_all_round(above, below, offset, p, rules) for p in planned if min(p[2:]) >= _PIN_MIN_DEPTH]
    kept = [p for p in kept if min(p[2:]) >= _PIN_MIN_DEPTH]
    if kept or not planned:
        return kept
    from shapely.geometry import Point

    polys = _outline_polygons(cross)
    inner = max(polys, key=lambda q: q.area).buffer(-2.5 * rules["pin_r"]) if polys else None
    if inner is None or inner.is_empty:
        return []
    x0, y0, x1, y1 = inner.bounds
    spots = []
    for x in np.linspace(x0, x1, _PIN_ROOM_TRIES):
        for y in np.linspace(y0, y1, _PIN_ROOM_TRIES):
            if inner.contains(Point(x, y)):
                d = _pin_depths(tri_up, tri_down, offset, float(x), float(y), reach)
                if min(d) >= _PIN_MIN_DEPTH:
                    spots.append((float(x), float(y)) + d)
    # the most room along the axis first; the first of those with room all round too
    for spot in sorted(spots, key=lambda p: -min(p[2:]))[:_PIN_ROOM_TRIES]:
        spot = _room_all_round(above, below, offset, spot, rules)
        if min(spot[2:]) >= _PIN_MIN_DEPTH:
            return [spot]
    return []


_PIN_STOCK = ((1.75, "1.75 mm filament"), (2.0, "2 mm rod"))


def _pin_record(pin_cuts, rules):
    """What to glue in the holes made: per cut the pin length (the shortest pair of holes less 0.5 mm, in
    half millimetres), and the stock that fits the hole as this printer makes it (a filament printer's hole
    comes out 0.1-0.3 mm narrower than drawn, a resin one as drawn). None without holes."""
    if not pin_cuts:
        return None
    lengths = [max(0.5, math.floor((min(u + d for u, d in cut) - 0.5) * 2.0) / 2.0) for cut in pin_cuts]
    flats = 2.0 * rules["pin_r"] * math.cos(math.pi / _PIN_SEGMENTS)
    printed = flats if rules["resin"] else flats - 0.3
    fits = [name for d, name in _PIN_STOCK if d <= printed + 1e-9]
    return {"length_mm": min(lengths), "per_cut_mm": lengths, "hole_mm": round(flats, 2),
            "stock": fits[-1] if fits else "a %.1f mm rod" % (math.floor(printed * 10.0) / 10.0)}


def _halves(solid, offset):
    """(above, below) of a solid cut at z = offset. A face of the model lying in the plane and facing up (a
    plinth's top) is given to the half above as well, as a sheet of no thickness as wide as that face: the half
    above is the part over a plane a hair higher (what lies between is far below the file's float precision)."""
    above = solid.split_by_plane(_UP, offset + _CUT_HAIR)[0]
    return above, solid.split_by_plane(_UP, offset)[1]


def _cut(solid, normal, offset, rules, pins=True, plain=None, reach=None):
    """One planar cut along normal · p = offset: (above, below, holes); above lies on the normal's side, holes
    the pin holes' depths [(into above, into below)], those into above ending within reach of the offset when
    given. With plain (the same solid without its pin holes) it also gives that solid's two halves, cut alike."""
    import manifold3d

    turned, R = _turned_up(solid, normal)
    above, below = _halves(turned, float(offset))
    back = _affine(R.T)
    if plain is not None:
        plain_above, plain_below = (h.transform(back) for h in _halves(plain.transform(_affine(R)), float(offset)))
    holes = []
    if pins and not above.is_empty() and not below.is_empty():
        points = _pins_with_room(turned.slice(float(offset)), above, below, float(offset), rules, reach)
        if points:
            pegs = [manifold3d.Manifold.cylinder(up + down, rules["pin_r"], rules["pin_r"], _PIN_SEGMENTS)
                    .translate((x, y, offset - down)) for x, y, up, down in points]
            peg = _union(pegs)
            above, below = above - peg, below - peg
            holes = [(round(up, 2), round(down, 2)) for _, _, up, down in points]
    if plain is not None:
        return above.transform(back), below.transform(back), holes, plain_above, plain_below
    return above.transform(back), below.transform(back), holes


def _has_face(mesh, normal):
    """Whether a mesh has a flat face of some size looking along normal."""
    n = np.asarray(normal, dtype=np.float64)
    facing = np.asarray(mesh.face_normals) @ (n / max(np.linalg.norm(n), 1e-12)) > 0.999
    return float(np.asarray(mesh.area_faces)[facing].sum()) > 1.0


def _split_to_fit(piece, mesh, rules, pins=True, share=None, normal=None, most=0.0):
    """One more cut of a piece that fits in no pose: ([other half, normal-side half], holes, horizontal).
    share: cut across the long side (or along normal), about that share of the length off one end (one piece
    of several); most: no piece of them may be longer than that along the cut's normal, so each still fits."""
    if share is None and normal is None and float(mesh.extents[2]) > rules["z"]:
        normal = np.array(_UP)
    elif normal is None:
        _, _, angle = _footprint(mesh.vertices)
        normal = np.array([math.cos(angle), math.sin(angle), 0.0])
    normal = np.asarray(normal, dtype=np.float64)
    horizontal = bool(abs(normal[2]) > 1.0 - 1e-9)
    along = np.asarray(mesh.vertices) @ normal
    lo, span = float(along.min()), float(np.ptp(along))
    turned, _ = _turned_up(piece["solid"], normal)
    share = 0.5 if share is None else share
    spots = np.linspace(0.7 * share, 1.3 * share, _SPLIT_TRIES)
    if most > 0:
        left = max(1, round(1.0 / share) - 1)  # the pieces the rest is cut into
        room = [t for t in spots if t * span <= most and (1.0 - t) * span <= most * left]
        spots = room or spots
    tries = [(_section(turned, _UP, lo + t * span), abs(t - share), lo + t * span) for t in spots]
    # the smallest section, and of sections about as small the one nearest the share asked for
    least = min(a for a, _, _ in tries)
    best = min((d, off) for a, d, off in tries if a <= 1.01 * least + 1e-9)
    above, below, holes, plain_above, plain_below = _cut(piece["solid"], normal, best[1], rules, pins,
                                                         _plain(piece))
    old = [np.asarray(n, dtype=np.float64) for n in piece.get("out") or []]
    halves = []
    for solid, bare, own, base in ((below, plain_below, normal, piece.get("base", False)),
                                   (above, plain_above, -normal, piece.get("base", False) and not horizontal)):
        m = _to_mesh(bare)
        outs = [n for n in old if len(m.faces) and _has_face(m, n)] + [own]
        halves.append({"solid": solid, "plain": bare, "out": outs, "base": bool(base)})
    return halves, holes, horizontal


def _slices(piece, normal, count, most, rules, pins, pin_cuts):
    """A piece cut in count pieces along normal (None: across its long side), each its share of what is left
    and none longer than most there; the cuts' pin holes are added to pin_cuts."""
    out = []
    for k in range(count - 1):
        halves, made, _ = _split_to_fit(piece, _to_mesh(_plain(piece)), rules, pins, 1.0 / (count - k), normal,
                                        most)
        pin_cuts += [made] if made else []
        out.append(halves[0])
        piece = halves[1]
    return out + [piece]


def _plain(piece):
    """The piece without its pin holes: what it is judged on (a pin hole's walls are no overhang to
    support, a hole seen as one would stand a piece on end)."""
    return piece.get("plain") if piece.get("plain") is not None else piece["solid"]


def _plates(sizes, rules):
    """Shelf packing of (width, depth) sizes on the usable bed: per plate a list of (piece, x, y, turned)."""
    bx, by = rules["bed"]
    gap = rules["gap"]
    order = sorted(range(len(sizes)), key=lambda i: (-max(sizes[i]), i))
    plates = []  # each: {"shelves": [[y, height, used]], "items": [...]}

    def place(plate, i):
        w0, d0 = sizes[i]
        for turned, (w, d) in ((False, (w0, d0)), (True, (d0, w0))):
            if w > bx or d > by:
                continue
            for shelf in plate["shelves"]:
                if shelf[1] >= d and shelf[2] + w <= bx:
                    plate["items"].append((i, shelf[2], shelf[0], turned))
                    shelf[2] += w + gap
                    return True
            y = sum(s[1] + gap for s in plate["shelves"])
            if y + d <= by:
                plate["shelves"].append([y, d, w + gap])
                plate["items"].append((i, 0.0, y, turned))
                return True
        return False

    for i in order:
        if not any(place(p, i) for p in plates):
            plate = {"shelves": [], "items": []}
            if not place(plate, i):
                plate["items"].append((i, 0.0, 0.0, False))
                plate["shelves"].append([0.0, by + 1.0, bx + 1.0])  # nothing else goes beside it
            plates.append(plate)
    return [p["items"] for p in plates if p["items"]]


def _rot_z(angle):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


def _plate_move(mesh, x, y, turned, rules):
    """The 4 x 4 move that puts a laid piece at its layout place: turned when the layout turned it, its
    corner at (x, y) from the usable bed's corner, in a frame centred on the bed, bottom at z = 0."""
    turn = _affine4(_rot_z(math.pi / 2)) if turned else np.eye(4)
    corners = _box_corners(mesh.bounds) @ turn[:3, :3].T
    lo = corners.min(axis=0)
    move = np.eye(4)
    move[:3, 3] = (x - rules["bed"][0] / 2.0 - lo[0], y - rules["bed"][1] / 2.0 - lo[1], -lo[2])
    return move @ turn


def _box_corners(bounds):
    lo, hi = np.asarray(bounds)
    return np.array([[a, b, c] for a in (lo[0], hi[0]) for b in (lo[1], hi[1]) for c in (lo[2], hi[2])])


def _on_plate(mesh, x, y, turned, rules, frame=None):
    """A copy of mesh moved as the piece `frame` (mesh itself when None) moves onto the plate."""
    m = mesh.copy()
    m.apply_transform(_plate_move(frame if frame is not None else mesh, x, y, turned, rules))
    return m


def _piece_supports(ov, points, made, skipped, built, near_bed=None):
    out = {"needed": bool(len(points)), "points": int(len(points)), "islands": int(len(ov["islands"])),
           "overhang_cm2": round(ov["area"] / 100.0, 1), "in_file": bool(built and made),
           # counted whenever columns were tried: a piece whose every point had no room is left to the slicer whole
           "columns": int(made),
           # with the points past the limit of one piece: no column holds them either
           "left_to_slicer": int(skipped) + int(ov.get("beyond_limit", 0)) if built else 0}
    if near_bed is not None:
        out["near_bed"] = near_bed
    return out


def _near_bed_totals(records):
    """The pieces' overhangs just over the bed as one record (None when no piece has any)."""
    records = [r for r in records if r]
    if not records:
        return None
    n, area, gap = sum(r["spots"] for r in records), sum(r["overhang_cm2"] for r in records), \
        min(r["gap_mm"] for r in records)
    note = ("%d overhang spot%s of the parts (%s cm²) hang%s only %s mm above the bed: too low for any support, "
            "left to the slicer (parts[].supports.near_bed says where and what to do)." % (
                n, "" if n == 1 else "s", _num(round(area, 1)), "s" if n == 1 else "", _num(gap)))
    return {"spots": n, "overhang_cm2": round(area, 1), "gap_mm": gap, "note": note}


def _lay_piece(piece, mesh, pose, rules, build_supports, bare=None, on_bed=False):
    """A final piece turned by its pose, its long side along the bed's, centred, on z = 0, with its supports.
    bare: the piece's mesh without its pin holes, where the overhangs are looked for. on_bed: no column whose foot
    would stand past the usable bed round the centred piece (those spots are the slicer's)."""
    import trimesh

    R = _rot_z(-pose["angle"]) @ pose["R"]
    if rules["bed"][1] > rules["bed"][0]:
        R = _rot_z(math.pi / 2) @ R
    laid = trimesh.Trimesh(vertices=np.asarray(mesh.vertices) @ R.T, faces=np.asarray(mesh.faces), process=False)
    lo, hi = laid.bounds
    shift = np.array([-(lo[0] + hi[0]) / 2.0, -(lo[1] + hi[1]) / 2.0, -lo[2]])
    laid.apply_translation(shift)
    looked = laid
    if bare is not None and bare is not mesh:
        looked = trimesh.Trimesh(vertices=np.asarray(bare.vertices) @ R.T + shift, faces=np.asarray(bare.faces),
                                 process=False)
    ov = _overhangs(looked, rules)
    points = _support_points(looked, ov, rules)
    column, made, skipped = (None, 0, 0)
    if build_supports and len(points):
        held = points
        if on_bed:
            room = np.asarray(rules["bed"], dtype=np.float64) / 2.0 - rules["foot_r"]
            held = points[np.all(np.abs(points[:, :2]) <= room, axis=1)]
        column, made, skipped = _support_columns(laid, held, rules) if len(held) else (None, 0, 0)
        skipped += len(points) - len(held)
    if column is not None:
        whole = _to_mesh(_union([_to_solid(laid), column]))
    else:
        whole = laid.copy()
    whole = _merged_per_body(whole)
    support_mesh = _to_mesh(column) if column is not None else None
    return {"laid": laid, "whole": whole, "support": support_mesh, "R": R, "shift": shift,
            "supports": _piece_supports(ov, points, made, skipped, build_supports, _near_bed(looked, ov, rules))}


def _laid_fits(whole, rules):
    e = whole.extents
    return _fits(float(max(e[0], e[1])), float(min(e[0], e[1])), float(e[2]), rules)


def _laid_to_fit(piece, mesh, bare, rules, build, last):
    """A piece laid in the best of its poses in which it fits the printer with its columns: ((pose, lay, fits),
    None); else (None, the direction to cut it across: None for the usual one, or across the side its columns
    widen past the bed). last: it is cut no more (the piece limit), and is laid in its best pose as it is."""
    poses = _poses(piece, rules, bare)
    widened = None
    for pose in poses:
        if not pose["fits"]:
            break
        lay = _lay_piece(piece, mesh, pose, rules, build, bare)
        # a column's foot stands out round its contact: near an edge it widens the piece
        if lay["support"] is None or _laid_fits(lay["whole"], rules):
            return (pose, lay, True), None
        widened = widened or (pose, lay)
    if last:
        if widened is not None:
            # it fits, but not with every column: cut no more, and leave the columns that would stand off the bed
            held = _lay_piece(piece, mesh, widened[0], rules, build, bare, on_bed=True)
            if _laid_fits(held["whole"], rules):
                return (widened[0], held, True), None
        else:
            widened = (poses[0], _lay_piece(piece, mesh, poses[0], rules, build, bare))
        return widened + (False,), None
    if widened is None:
        return None, None
    e = widened[1]["whole"].extents
    k = 0 if e[0] >= e[1] else 1
    k = k if e[k] > max(rules["bed"]) else 1 - k
    return None, widened[1]["R"].T @ np.eye(3)[k]


def _split_for_print(stl, mode, parts, heights, printer, pins=True, supports="auto"):
    """The pieces, cuts, plates, preview and supports of a model cut for a printer."""
    import trimesh

    rules = _print_rules(printer)
    mesh = _load_mesh(stl, "stl")
    mesh.apply_translation((0.0, 0.0, -float(mesh.bounds[0][2])))
    try:
        solid = _to_solid(mesh)
    except ValueError:
        raise _not_closed() from None
    if solid.is_empty():
        raise _not_closed()
    mode = mode if mode in ("fit", "base", "heights", "none") else "fit"
    n = min(int(parts or 0), _MAX_PIECES)
    # n parts asked for, or as few as fit a model the printer cannot take whole: slabs as the printer's height
    # needs, each cut across into its share of the pieces
    whole = _fits(*_footprint(mesh.vertices)[:2], float(mesh.extents[2]), rules)
    share = n if n > 1 else 0 if whole else 2
    grid = _grid_plan(mesh, share, rules) if mode == "fit" and share > 1 else None
    if grid is not None:
        cuts = _cut_plan(solid, mesh, mode, grid, heights, rules) if grid > 1 else []
    elif mode == "fit" and _across(mesh, parts, rules):
        cuts = []
    else:
        cuts = _cut_plan(solid, mesh, mode, parts, heights, rules)
    if mode in ("base", "heights") and not cuts:
        raise ValueError("found no place to cut: no base stands out; give cut heights in mm")

    pieces, pin_cuts = [], []  # the pin holes' depths of each cut that has some
    rest = {"solid": solid, "plain": solid, "out": [], "base": True}
    for i, h in enumerate(cuts):
        # a hole into the piece above ends inside it: the next cut is where that piece ends
        reach = cuts[i + 1] - h if i + 1 < len(cuts) else None
        above, below, holes, plain_above, plain_below = _cut(rest["solid"], _UP, h, rules, pins, rest["plain"],
                                                             reach)
        pin_cuts += [holes] if holes else []
        pieces.append({"solid": below, "plain": plain_below, "out": list(rest["out"]) + [np.array(_UP)],
                       "base": rest["base"]})
        rest = {"solid": above, "plain": plain_above, "out": [np.array(_DOWN)], "base": False}
    pieces.append(rest)

    queue, final, side_cuts, planned = list(pieces), [], 0, None
    if grid is not None:
        queue, planned = _grid_pieces(pieces, share, rules, pins, pin_cuts)
        side_cuts = len(queue) - len(pieces)
    elif mode == "fit" and n > 1 and not cuts:
        # no count up to the limit fits: the parts asked for across the long side, each cut again while too large
        _, short_side, _ = _footprint(mesh.vertices)
        queue = _slices(rest, None, n, _longest_beside(short_side, rules), rules, pins, pin_cuts)
        side_cuts = len(queue) - 1
    build = supports == "add" or (supports == "auto" and rules["resin"])
    while queue:
        piece = queue.pop(0)
        if piece["solid"].is_empty():
            continue
        m = _to_mesh(piece["solid"])
        bare = _to_mesh(_plain(piece)) if piece.get("plain") is not None and piece["plain"] is not piece["solid"] \
            else m
        # no cut was asked for: a piece too large is laid out whole, and the answer says so
        last = mode == "none" or len(final) + len(queue) >= _OTHER_PIECES
        laid, normal = _laid_to_fit(piece, m, bare, rules, build, last)
        if laid is not None:
            final.append((piece, m) + laid)
            continue
        halves, holes, horizontal = _split_to_fit(piece, bare, rules, pins, normal=normal)
        pin_cuts += [holes] if holes else []
        side_cuts += 0 if horizontal else 1
        queue[:0] = halves
    final.sort(key=lambda f: (round(float(f[1].bounds[0][2])), float(f[1].bounds[0][0])))

    out_pieces = []
    for piece, m, pose, lay, fits in final:
        lo, hi = m.bounds
        data = _stl_of(lay["whole"])
        held = _file_figures(data)
        out_pieces.append({
            "stl": data,
            "size_mm": held["size_mm"],
            "z_from": round(float(lo[2]), 1), "z_to": round(float(hi[2]), 1),
            "pose": _POSE_NAMES.get(pose["kind"], pose["kind"]),
            "fits": fits,  # false only for a piece laid out as it is once the piece limit is met
            "supports": lay["supports"],
            "watertight": held["watertight"],
            "_laid": lay["laid"], "_support": lay["support"], "_model": m, "_whole": lay["whole"],
        })

    sizes = [(float(p["_whole"].extents[0]), float(p["_whole"].extents[1])) for p in out_pieces]
    layout = _plates(sizes, rules)
    plates = []
    for items in layout:
        meshes = [_on_plate(out_pieces[i]["_whole"], x, y, t, rules) for i, x, y, t in items]
        plate = trimesh.util.concatenate(meshes) if len(meshes) > 1 else meshes[0]
        plates.append({"parts": [i + 1 for i, _, _, _ in items], "stl": _stl_of(plate),
                       "_items": items})
    preview, faces = _split_preview(out_pieces, plates, rules, float(mesh.extents[2]))
    totals = {"in_file": any(p["supports"]["in_file"] for p in out_pieces),
              "columns": sum(p["supports"]["columns"] for p in out_pieces),
              "islands": sum(p["supports"]["islands"] for p in out_pieces),
              "overhang_cm2": round(sum(p["supports"]["overhang_cm2"] for p in out_pieces), 1),
              "left_to_slicer": sum(p["supports"]["left_to_slicer"] for p in out_pieces)}
    low = _near_bed_totals([p["supports"].get("near_bed") for p in out_pieces])
    if low is not None:
        totals["near_bed"] = low
    return {"pieces": out_pieces, "size_mm": _size_record(mesh), "cuts_mm": cuts, "side_cuts": side_cuts, "pin_holes": sum(map(len, pin_cuts)),
            "pins": _pin_record(pin_cuts, rules), "plates": plates,
            "preview_glb": preview, "faces": faces, "rules": rules, "supports": totals, "built": build,
            "planned": planned}


def _split_delivered(*args):
    """_split_for_print as the chat's road takes it back from the worker: what it delivers, without the meshes
    the pieces were worked on and shown from (a figure's are several times its files, passed back for nothing)."""
    split = _split_for_print(*args)
    for record in split["pieces"] + split["plates"]:
        for key in [k for k in record if k.startswith("_")]:
            del record[key]
    return split


def _coloured(mesh, colour, budget):
    import trimesh

    m = _decimated(mesh, budget) if len(mesh.faces) > budget else mesh.copy()
    m.visual = trimesh.visual.TextureVisuals(material=trimesh.visual.material.PBRMaterial(
        baseColorFactor=list(colour) + [255], metallicFactor=0.0, roughnessFactor=0.6))
    return m


def _split_preview(pieces, plates, rules, height):
    """The preview scene: the pieces pulled apart on the left, the first plate on the right. (GLB, triangles)"""
    import trimesh

    n = len(pieces)
    budget = max(8000, 60000 // max(n, 1))
    centres = np.array([p["_model"].bounds.mean(axis=0) for p in pieces]) if n else np.zeros((0, 3))
    common = centres.mean(axis=0) if n else np.zeros(3)
    meshes = []
    for k, p in enumerate(pieces):
        m = _coloured(p["_model"], _PIECE_COLOURS[k % len(_PIECE_COLOURS)], budget)
        move = 0.35 * (centres[k] - common)
        if n > 1:
            move = move + np.array([0.0, 0.0, 0.02 * height * k])
        m.apply_translation(move)
        meshes.append(m)
    built = n == 1 and pieces[0]["_support"] is not None
    if plates and (n > 1 or built):
        right = max(float(m.bounds[1][0]) for m in meshes)
        items = plates[0]["_items"]
        placed = []
        for i, x, y, t in items:
            frame = pieces[i]["_whole"]
            support = pieces[i]["_support"]
            placed.append((i, _on_plate(pieces[i]["_laid"], x, y, t, rules, frame),
                           _on_plate(support, x, y, t, rules, frame) if support is not None else None,
                           _on_plate(frame, x, y, t, rules)))
        lo = np.min([w.bounds[0] for _, _, _, w in placed], axis=0)
        hi = np.max([w.bounds[1] for _, _, _, w in placed], axis=0)
        w, d = float(hi[0] - lo[0]) + 12.0, float(hi[1] - lo[1]) + 12.0
        # the plate's centre 15 mm plus half its width right of the assembly
        dx = right + 15.0 + w / 2.0 - (lo[0] - 6.0 + w / 2.0)
        slab = trimesh.creation.box((w, d, 0.6))
        slab.apply_translation((lo[0] - 6.0 + w / 2.0 + dx, lo[1] - 6.0 + d / 2.0, -0.3))
        meshes.append(_coloured(slab, _PLATE_COLOUR, budget))
        for i, m, sup, _ in placed:
            m = _coloured(m, _PIECE_COLOURS[i % len(_PIECE_COLOURS)], budget)
            m.apply_translation((dx, 0.0, 0.0))
            meshes.append(m)
            if sup is not None:
                sup = _coloured(sup, _SUPPORT_COLOUR, budget)
                sup.apply_translation((dx, 0.0, 0.0))
                meshes.append(sup)
    scene = trimesh.Scene()
    yup = trimesh.transformations.rotation_matrix(-np.pi / 2, [1, 0, 0])
    faces = 0
    for k, m in enumerate(meshes):
        m.apply_transform(yup)
        scene.add_geometry(m, node_name="m%d" % k, geom_name="m%d" % k)
        faces += len(m.faces)
    return scene.export(file_type="glb"), int(faces)


def _split_heights(text):
    """Cut heights from text: ";" counts as ",", parts that are no finite number are skipped."""
    out = []
    for part in str(text or "").replace(";", ",").split(","):
        x = _number(part.strip()) if part.strip() else None
        if x is not None:
            out.append(x)
    return out


def _count_note(asked, made, size, rules, name, all_fit=True, planned=None):
    """What the answer says first when the count of parts made is not the count asked. planned: the count the
    cuts were planned for, when a plan was made."""
    model = "×".join(_num(size[k]) for k in ("width", "depth", "height"))
    bed = "×".join(_num(round(x, 1)) for x in rules["bed"])
    room = "the usable bed of %s (%s mm, %s mm high)" % (name, bed, _num(round(rules["z"], 1)))
    if made > asked and planned is not None and planned <= asked:
        why = ("the model (%s mm) was cut in %d parts, but some of them, once cut and with their support columns, "
               "did not fit %s and were cut again, %d in all" % (model, planned, room, made))
    elif made > asked:
        # the plan cuts straight through: a shape that other cuts could part in fewer (an L, say) is not said to
        # be impossible; nor is a count called the fewest that fit when some of its pieces do not
        how = "the fewest that fit that way" if all_fit else "and not all of those fit either"
        why = ("cut in slabs across its height and each slab straight across, %d parts of this model (%s mm) cannot "
               "each fit %s, so it was cut into %d, %s" % (asked, model, room, made, how))
    else:
        why = "the model (%s mm) could not be cut into more than %d parts (at most %d)" % (model, made, _MAX_PIECES)
    return "%d parts were asked for and %d were made: %s. Say this plainly first. " % (asked, made, why)


def _split_note(result, pieces, plates, built, pins, tried=None):
    bits = ["The part files and plate files are attached and a preview is shown (the pieces pulled apart on the "
            "left, the first plate on the right): do not write links. In short, say: how many parts (%d), where "
            "they were cut (cuts_mm, from the bottom; side_cuts are vertical cuts because a part was wider than "
            "the bed), how each part lies on the bed (parts[].on_bed) and how many plates (%d)." % (pieces, plates)]
    if pins:
        bits.append("Glue the parts with pieces of %s about %g mm long in the pin holes (pins.per_cut_mm gives "
                    "each cut's length)." % (pins["stock"], pins["length_mm"]))
    left = int(result.get("supports", {}).get("left_to_slicer") or 0)
    tried = built if tried is None else tried
    if built and left:
        bits.append("Supports are built into the files, snap them off after printing; %d support points got no column "
                    "(no room for one, a column there would run through the model or stand off the bed, or past the 800 a part may have): keep the slicer's supports on for those spots (supports.slicer_settings)." % left)
    elif built:
        bits.append("Supports are built into the files: snap them off after printing and switch the slicer's "
                    "supports off.")
    elif tried and left:
        bits.append("No support column could be built: none of the %d support points had room for one. Say that the "
                    "slicer makes the supports (supports.slicer_settings); another call would build none either." % left)
    else:
        bits.append("Say whether supports are needed (supports.islands, supports.overhang_cm2) with "
                    "supports.slicer_settings, and offer split_model with supports=\"add\" to build them in.")
    if result.get("supports", {}).get("near_bed"):
        bits.append("Say too that some overhangs hang just over the bed, too low for any support, and are left to "
                    "the slicer (supports.near_bed).")
    return " ".join(bits)


async def _road_split(c, mode, parts, heights_mm, pins, supports, printer_query):
    path = _state_stl(c.v, c.state)
    if path is None:
        raise ValueError("No STL in this chat yet: make the 3D model first.")
    heights = _split_heights(heights_mm)
    pins = _switch(pins, True, "pins")
    mode = str(mode or "fit").strip().lower()
    if mode == "heights" and not heights:
        raise ValueError('mode \'heights\' needs heights_mm, e.g. "12,40".')
    printer = _printer(c.v, printer_query)
    if not printer:
        return _printer_missing(c.v, printer_query)
    supports = str(supports or "").strip().lower()
    supports = supports if supports in ("auto", "add", "none") else "auto"
    asked = max(0, int(_number(parts, 0.0)))  # the count the answer names, also when past the limit
    n_parts = min(asked, _MAX_PIECES)
    name = printer.get("name") or printer.get("id") or ""
    await c.emit.status(_L("Готовлю для %s: разрезы, ориентация, поддержки…",
                           "Preparing for %s: cuts, orientation, supports…") % name)
    data = await asyncio.to_thread(lambda: open(path, "rb").read())
    split = await _worker(_split_delivered, data, mode, n_parts, heights, printer, pins, supports)

    # room for the longest suffix below ("_plate16"), so that pieces never share a name
    stem = _print_stem(os.path.splitext(os.path.basename(path))[0], reserve=len("_plate%d" % _MAX_PIECES))
    pieces, plates = split["pieces"], split["plates"]
    files, stored = [], []
    one = len(pieces) == 1
    for k, p in enumerate(pieces, 1):
        files.append((stem + ("_print.stl" if one else "_part%d.stl" % k), p["stl"]))
    if not one:
        for k, pl in enumerate(plates, 1):
            files.append((stem + "_plate%d.stl" % k, pl["stl"]))
    failed = []
    for fname, data in files:
        stored.append(await _store_file(c.request, c.user, c.metadata, data, fname, "model/stl"))
        _, error = await asyncio.to_thread(_print_copy, c.v, data, fname)
        if error:
            failed.append(error)
    # one failed copy is said as a single model's is; several, with their count
    unsaved = (failed[0] if len(failed) == 1 else
               "%d of %d copies, the first: %s" % (len(failed), len(files), failed[0]) if failed else None)
    await c.emit.files(stored)
    plate_count = 1 if one else len(plates)
    too_big = [k for k, p in enumerate(pieces, 1) if not p["fits"]]
    done = _L("Готово: %d частей на %d столах", "Done: %d parts on %d plates") % (len(pieces), plate_count)
    uncut = mode == "none" and bool(too_big)  # too large, and no cut asked for
    if uncut:
        done += _L(", не помещается в принтер: резать не просили", ", does not fit the printer: no cut was asked for")
    elif too_big:
        done += _L(", не удалось уместить в принтер: %d (части %s)", ", %d could not be fitted to the printer (parts %s)") % (
            len(too_big), ", ".join(map(str, too_big)))
    await c.emit.status(done + _unsaved_text(unsaved), True)
    built = split["supports"]["in_file"]
    totals = dict(split["supports"])
    # spots left without a column still need the slicer's supports
    totals["slicer_settings"] = ("" if built and not totals["left_to_slicer"] else
                                 _slicer_supports(split["rules"], True))
    result = {
        "status": "ok",
        "printer": name,
        "build_mm": printer.get("build"),
        "parts": [{"part": k, "file": files[k - 1][0], "size_mm": p["size_mm"], "from_mm": p["z_from"],
                   "to_mm": p["z_to"], "on_bed": p["pose"], "fits": p["fits"], "watertight": p["watertight"],
                   "supports": p["supports"]}
                  for k, p in enumerate(pieces, 1)],
        "cuts_mm": split["cuts_mm"],
        "side_cuts": split["side_cuts"],
        "pin_holes": split["pin_holes"],
        "pins": split["pins"],
        "plates": ([{"plate": 1, "parts": [1]}] if one else
                   [{"plate": k, "file": stem + "_plate%d.stl" % k, "parts": pl["parts"]}
                    for k, pl in enumerate(plates, 1)]),
        "supports": totals,
    }
    result["note"] = _split_note(result, len(pieces), plate_count, built, split["pins"], split["built"])
    if mode == "none" and (asked > 1 or heights):
        # the count or the heights were never tried: mode "none" cuts nothing, whatever else was asked
        if asked > 1:
            result["parts_asked"] = asked
        wanted = ("%d parts were asked for" % asked if asked > 1 else
                  "cuts at %s mm were asked for" % ", ".join(_num(h) for h in heights))
        how = ("mode \"fit\" with parts=%d" % asked if asked > 1 else
               "mode \"heights\" with heights_mm=\"%s\"" % ",".join(_num(h) for h in heights))
        result["note"] = ("%s, but mode \"none\" makes no cut: the model is in one piece. Say this plainly first and "
                          "offer split_model with %s. " % (wanted, how)) + result["note"]
    elif asked > 1 and len(pieces) != asked:
        result["parts_asked"] = asked
        result["note"] = (_count_note(asked, len(pieces), split["size_mm"], split["rules"], name, not too_big,
                                      split.get("planned")) + result["note"])
    build_text = "×".join(_num(x) for x in printer.get("build") or [])
    if uncut:
        result["not_fitting"] = too_big
        result["note"] = ("The model (%s mm) does not fit the printer %s (%s mm) whole, and mode \"none\" makes no cut: "
                          "say so plainly first, then offer split_model with mode \"fit\", which cuts it into parts "
                          "that fit, or resize_model to a smaller height, or another printer. " % (
                              "×".join(_num(split["size_mm"][k]) for k in ("width", "depth", "height")), name,
                              build_text) + result["note"])
    elif too_big:
        result["not_fitting"] = too_big
        result["note"] = ("Parts %s are still larger than the printer %s (%s mm) and cannot be printed on it as they "
                          "are: say so first, then offer resize_model to a smaller height or another printer. " % (
                              ", ".join(map(str, too_big)), name, build_text)
                          + result["note"])
    _unsaved(result, unsaved)
    largest = {k: max(p["size_mm"][k] for p in pieces) for k in ("width", "depth", "height")}
    figures = {"size_mm": largest, "faces": split["faces"], "watertight": all(p["watertight"] for p in pieces),
               "volume_ml": None}
    extra = _L("%d частей · %d стол(а) для %s · самая большая часть",
               "%d parts · %d plate(s) of %s · largest part") % (len(pieces), plate_count, name)
    page = _viewer_html(split["preview_glb"], figures, None, ask=False, extra=extra)
    return _html_response(page), result


# ---- threed/pictures.py ----

import io

import numpy as np

# Picture work of the 3D tool: outlines, silhouette checks, masks, copies, reframing and the face
# detector. Plain blocking code, run on worker threads by the callers.

FACE_MODEL_FILE = "face_detection_yunet_2023mar.onnx"
SIDES = ("front", "left", "back", "right")
_PNG_LIMIT = 2048
_FIT = 256  # outlines are compared on squares of this side
_VIEW_PX = 1024
_VIEW_MARGIN = 8
_CHECK_FACES = 60000
_SHEET_HEIGHT = 512
_SHEET_TILE_WIDTH = 4 * _SHEET_HEIGHT
_SUBPIXEL_BITS = 8
_FAR_PX = 1 << 20
_STOP_EVERY = 2048  # triangles filled between two looks at a stop
# Bounds of the picture work, far beyond the pictures the tool draws with: a long thin picture (a few KB
# of PNG) would otherwise become a square canvas of its long side
_SIDE_MAX = 4096
_CANVAS_PIXELS = 4096 * 4096
_ASPECT_MIN, _ASPECT_MAX = 1 / 16, 16.0  # no figure's frame is thinner


# -- decoding and encoding --


def _image(data):
    """A picture's bytes decoded as RGB (EXIF orientation applied, transparency laid on white)."""
    from PIL import ImageOps

    img = _eight_bit(ImageOps.exif_transpose(_open_image(data, side=_SIDE_MAX, pixels=_DECODE_PIXELS)))
    img = _on_white_rgb(img) if _has_alpha(img) else img.convert("RGB")
    if max(img.size) > _SIDE_MAX:
        img = _picture_shrunk(img, _SIDE_MAX / max(img.size))
    return img


def _picture_shrunk(img, scale):
    """The picture scaled down by scale, each side at least one pixel."""
    from PIL import Image

    size = (max(1, int(img.size[0] * scale)), max(1, int(img.size[1] * scale)))
    return img.resize(size, Image.BOX) if size != img.size else img


def _canvas_scale(w, h):
    """The factor that brings a w × h canvas within _CANVAS_PIXELS (1 when it is)."""
    return min(1.0, (_CANVAS_PIXELS / max(1.0, float(w) * float(h))) ** 0.5)


def _png(img):
    buf = io.BytesIO()
    img.save(buf, format="PNG")
    return buf.getvalue()


def _flat_png(data):
    """Any picture as PNG for the 3D tool: RGB on white, upright, within 2048×2048."""
    return _to_png(data, _PNG_LIMIT, keep_alpha=False)


async def _flat_async(data):
    """_flat_png awaited from the event loop."""
    return await _png_async(data, _PNG_LIMIT, keep_alpha=False)


def _grey(data_or_img):
    img = data_or_img if not isinstance(data_or_img, (bytes, bytearray)) else _image(data_or_img)
    return np.asarray(img.convert("L"), dtype=np.float64)


# -- outlines --


def _filled(mask, close=True):
    from scipy import ndimage

    mask = np.asarray(mask, dtype=bool)
    if close:
        mask = ndimage.binary_closing(mask, iterations=2)
    return ndimage.binary_fill_holes(mask)


def _fit_outline(mask, size=_FIT):
    """The outline scaled (nearest neighbour) to 80% of the square's height, its top 10% below the top
    edge, centred on the mean column of its lower half; empty for an empty outline."""
    out = np.zeros((size, size), dtype=bool)
    mask = np.asarray(mask, dtype=bool)
    rows = np.flatnonzero(mask.any(axis=1))
    if len(rows) == 0:
        return out
    cols = np.flatnonzero(mask.any(axis=0))
    crop = mask[rows[0]: rows[-1] + 1, cols[0]: cols[-1] + 1]
    scale = 0.8 * size / crop.shape[0]
    h = max(1, int(round(crop.shape[0] * scale)))
    w = max(1, int(round(crop.shape[1] * scale)))
    ri = np.minimum((np.arange(h) / scale).astype(int), crop.shape[0] - 1)
    ci = np.minimum((np.arange(w) / scale).astype(int), crop.shape[1] - 1)
    scaled = crop[ri][:, ci]
    lower = scaled[h // 2:]
    ys, xs = np.nonzero(lower if lower.any() else scaled)
    centre = xs.mean()
    top = int(round(0.1 * size))
    left = int(round(size / 2.0 - centre))
    # paste, clipped to the square
    r0, c0 = max(0, top), max(0, left)
    r1, c1 = min(size, top + h), min(size, left + w)
    if r1 > r0 and c1 > c0:
        out[r0:r1, c0:c1] = scaled[r0 - top: r1 - top, c0 - left: c1 - left]
    return out


def _iou(a, b):
    union = np.logical_or(a, b).sum()
    return float(np.logical_and(a, b).sum()) / union if union else 0.0


def _picture_outline(data):
    """The fitted outline of a figure on a light background: grey levels below 240, closed and filled."""
    return _fit_outline(_filled(_grey(data) < 240))


def _raster(triangles, size, stop=None):
    """Fills 2D triangles (N×3×2, pixel coordinates) into a size×size mask. Each triangle costs the rows
    and pixels it covers (OpenCV's convex fill at sub-pixel precision), never its bounding box: a long
    thin face across the view is a thousand short rows. stop() is asked between batches; true: Cancelled."""
    import cv2

    mask = np.zeros((size, size), dtype=np.uint8)
    t = np.asarray(triangles, dtype=np.float64).reshape(-1, 3, 2)
    t = t[np.isfinite(t).all(axis=(1, 2))]
    # moved by half a pixel so that the fill's grid is the pixel centres; corners beyond any picture
    # are held there, so the fixed-point numbers cannot overflow
    t = np.clip(t, -_FAR_PX, _FAR_PX) - 0.5
    pts = np.round(t * (1 << _SUBPIXEL_BITS)).astype(np.int32)
    for i, tri in enumerate(pts):
        if stop is not None and i % _STOP_EVERY == 0 and stop():
            raise Cancelled("silhouette check stopped")
        cv2.fillConvexPoly(mask, tri, 1, lineType=cv2.LINE_8, shift=_SUBPIXEL_BITS)
    return mask.astype(bool)


def _mesh_views(mesh, stop=None):
    """Fitted, hole-filled outlines of the mesh from four sides, in the glTF frame (Y up)."""
    v = np.asarray(mesh.vertices, dtype=np.float64)
    f = np.asarray(mesh.faces)
    across = {"front": v[:, 0], "back": -v[:, 0], "left": v[:, 2], "right": -v[:, 2]}
    up = v[:, 1]
    out = {}
    for side, a in across.items():
        extent = max(float(a.max() - a.min()), float(up.max() - up.min()), 1e-9)
        scale = (_VIEW_PX - 2 * _VIEW_MARGIN) / extent
        xy = np.stack([_VIEW_MARGIN + (a - a.min()) * scale, _VIEW_MARGIN + (up.max() - up) * scale], axis=1)
        mask = _raster(xy[f], _VIEW_PX, stop)
        out[side] = _fit_outline(_filled(mask, close=False))
    return out


def _where(piece, outline):
    """Vertical and horizontal third of a piece's centre within the outline's box, in the chat's language."""
    rows = np.flatnonzero(outline.any(axis=1))
    cols = np.flatnonzero(outline.any(axis=0))
    ys, xs = np.nonzero(piece)
    fy = (ys.mean() - rows[0]) / max(1, rows[-1] - rows[0] + 1)
    fx = (xs.mean() - cols[0]) / max(1, cols[-1] - cols[0] + 1)
    third = lambda f: 0 if f < 1 / 3 else 1 if f < 2 / 3 else 2  # noqa: E731
    vertical = (_L("сверху", "top"), _L("посередине", "middle"), _L("снизу", "bottom"))[third(fy)]
    horizontal = (_L("слева", "left"), _L("по центру", "centre"), _L("справа", "right"))[third(fx)]
    return vertical + " " + horizontal


def _check_against(mesh_views, front_png, views=None):
    from scipy import ndimage

    picture = _picture_outline(front_png)
    scores = {side: _iou(picture, m) for side, m in mesh_views.items()}
    best = max(scores, key=lambda s: (scores[s], s == "front"))
    record = {"match": int(round(scores[best] * 100)), "view": best}
    if views and len(views) > 1:
        pairs = {"front": ("front", "back"), "back": ("front", "back"), "left": ("left", "right"),
                 "right": ("left", "right")}
        per = {}
        for side, png in views.items():
            outline = _picture_outline(png)
            per[side] = int(round(100 * max(_iou(outline, mesh_views[s]) for s in pairs.get(side, ("front",)))))
        record["views"] = per
        record["views_mean"] = int(round(sum(per.values()) / len(per)))
    rest = picture & ~mesh_views[best]
    total = int(picture.sum())
    if total and rest.any():
        labels, n = ndimage.label(rest)
        sizes = np.bincount(labels.ravel())[1:]
        big = int(np.argmax(sizes)) + 1
        share = sizes[big - 1] / total
        if share >= 0.02:
            record["missing"] = {"where": _where(labels == big, picture), "share_percent": int(round(share * 100))}
    return record


def _mesh_check(glb, front_png, views=None, stop=None):
    """The silhouette check of a GLB against its prepared picture (and views); stop() true: Cancelled."""
    mesh = _load_mesh(glb)
    if len(mesh.faces) > _CHECK_FACES:
        mesh = _decimated(mesh, _CHECK_FACES)
    if stop is not None and stop():
        raise Cancelled("silhouette check stopped")
    return _check_against(_mesh_views(mesh, stop), front_png, views)


def _score(check):
    return check.get("views_mean", check.get("match", 0)) if check else 0


def _bad(check):
    missing = check.get("missing") or {}
    return check.get("match", 0) < 80 or missing.get("share_percent", 0) >= 8


# -- masks and pictures on white --


def _on_white(png, mask_png):
    """The object cut out through the mask, in the middle of a white square 1/0.85 of its box, 1024×1024;
    the picture as it was when the mask holds nothing."""
    from PIL import Image

    img = _image(png)
    mask = _open_image(mask_png).convert("L").resize(img.size, Image.BILINEAR)
    m = np.asarray(mask) > 127
    if not m.any():
        return _png(img)
    rows, cols = np.flatnonzero(m.any(axis=1)), np.flatnonzero(m.any(axis=0))
    box = (int(cols[0]), int(rows[0]), int(cols[-1]) + 1, int(rows[-1]) + 1)
    white = Image.new("RGB", img.size, (255, 255, 255))
    cut = Image.composite(img, white, mask).crop(box)
    side = max(1, int(round(max(cut.size) / 0.85)))
    if side * side > _CANVAS_PIXELS:
        cut = _picture_shrunk(cut, _canvas_scale(side, side))
        side = max(1, int(round(max(cut.size) / 0.85)))
    square = Image.new("RGB", (side, side), (255, 255, 255))
    square.paste(cut, ((side - cut.size[0]) // 2, (side - cut.size[1]) // 2))
    return _png(square.resize((1024, 1024), Image.LANCZOS))


def _figure_mask(png):
    """The figure of a picture on a plain light background (512×512), or None when the background is not plain."""
    from PIL import Image

    grey = _grey(_image(png).resize((512, 512), Image.BILINEAR))
    frame = np.concatenate([grey[:8].ravel(), grey[-8:].ravel(), grey[8:-8, :8].ravel(), grey[8:-8, -8:].ravel()])
    mean = float(frame.mean())
    if mean < 215 or float(frame.std()) > 20:
        return None
    mask = _filled(grey < min(235.0, mean - 12))
    return mask if mask.any() else None


def _views_sheet(views):
    """The views side by side, front, left, back, right, each 512 pixels high, on white, as PNG."""
    from PIL import Image

    tiles = []
    for side in SIDES:
        if side in views:
            img = _image(views[side])
            # a view wider than four heights is fitted into that width, centred, rather than made a strip
            scale = min(_SHEET_HEIGHT / img.size[1], _SHEET_TILE_WIDTH / img.size[0])
            size = (max(1, int(round(img.size[0] * scale))), max(1, int(round(img.size[1] * scale))))
            tiles.append(img.resize(size, Image.LANCZOS))
    sheet = Image.new("RGB", (max(1, sum(t.size[0] for t in tiles)), _SHEET_HEIGHT), (255, 255, 255))
    x = 0
    for t in tiles:
        sheet.paste(t, (x, (_SHEET_HEIGHT - t.size[1]) // 2))
        x += t.size[0]
    return _png(sheet)


# -- copies, colour, aspect --


def _mean_diff(a, b, size):
    from PIL import Image

    x = np.asarray(_image(a).resize((size, size), Image.BILINEAR), dtype=np.float64)
    y = np.asarray(_image(b).resize((size, size), Image.BILINEAR), dtype=np.float64)
    return np.abs(x - y)


def _is_copy(result, reference, backend):
    if backend == "qwen21":
        d = _mean_diff(result, reference, 128)
        cells = d.reshape(8, 16, 8, 16, 3).mean(axis=(1, 3, 4))
        return float(d.mean()) < 2.0 and float(cells.max()) <= 15.0
    return float(_mean_diff(result, reference, 64).mean()) < 8.0


def _copied(result, references, backend):
    """The 1-based number of the first reference that the result merely repeats, or None."""
    for i, ref in enumerate(references):
        try:
            if _is_copy(result, ref, backend):
                return i + 1
        except Exception:
            continue
    return None


def _colourful(png):
    from PIL import Image

    hsv = np.asarray(_image(png).resize((96, 96), Image.BILINEAR).convert("HSV"), dtype=np.int32)
    return float(((hsv[..., 1] > 40) & (hsv[..., 2] > 30)).mean()) > 0.08


def _fit_aspect(png, aspect):
    """Qwen-Image 2.1 draws in its first reference's frame: a wider picture is cropped to the aspect around
    its centre, a taller one padded on both sides with its left edge's colour, so the head is never cut."""
    from PIL import Image

    aspect = min(_ASPECT_MAX, max(_ASPECT_MIN, float(aspect)))
    img = _image(png)
    w, h = img.size
    if abs((w / h) / aspect - 1.0) <= 0.1:
        return png
    if w / h < aspect:
        # padded: the canvas is the picture's height times the aspect, so a thin picture is shrunk first
        img = _picture_shrunk(img, _canvas_scale(h * aspect, h))
        w, h = img.size
    target = max(1, int(round(h * aspect)))
    if w / h > aspect:
        x = (w - target) // 2
        return _png(img.crop((x, 0, x + target, h)))
    strip = np.asarray(img.crop((0, 0, min(4, w), h)), dtype=np.float64)
    colour = tuple(int(round(c)) for c in strip.reshape(-1, 3).mean(axis=0))
    canvas = Image.new("RGB", (target, h), colour)
    canvas.paste(img, ((target - w) // 2, 0))
    return _png(canvas)


def _identity_crop(png):
    """Head and torso of a standing figure or portrait: the band 15%–85% of its width, top half."""
    img = _image(png)
    w, h = img.size
    if h < 0.9 * w:
        return png
    return _png(img.crop((int(round(0.15 * w)), 0, int(round(0.85 * w)), max(1, h // 2))))


def _pixelated(png, cell):
    from PIL import Image

    img = _image(png)
    n = max(1, int(cell))
    small = img.resize((max(1, img.size[0] // n), max(1, img.size[1] // n)), Image.BOX)
    small = small.quantize(colors=48, method=Image.Quantize.MEDIANCUT).convert("RGB")
    return _png(small.resize((small.size[0] * n, small.size[1] * n), Image.NEAREST))


# -- reframing --


def _reframe(png, width=1024, height=1024, fill=0.86):
    """A window around the figure so it fills the frame upright, scaled to width×height; None when the
    picture needs none or its background is not plain."""
    from PIL import Image

    width, height = (min(_SIDE_MAX, max(64, int(x))) for x in (width, height))
    img = _image(png)
    W, H = img.size
    sw = 128
    sh = max(1, int(round(H * sw / W)))
    if sh < 3 or sh > sw * 16:
        return None  # a sliver of a picture: no figure to frame
    small = np.asarray(img.resize((sw, sh), Image.BOX), dtype=np.int64)
    bg = small[1, 1]
    for y, x in ((1, sw - 2), (sh - 2, 1), (sh - 2, sw - 2)):
        if int(np.abs(small[y, x] - bg).sum()) > 40:
            return None
    figure = np.abs(small - bg).sum(axis=2) > 60
    if int(figure.sum()) < 50:
        return None
    rows, cols = np.flatnonzero(figure.any(axis=1)), np.flatnonzero(figure.any(axis=0))
    fx, fy = W / sw, H / sh
    x0, x1 = cols[0] * fx, (cols[-1] + 1) * fx
    y0, y1 = rows[0] * fy, (rows[-1] + 1) * fy
    aspect = width / height
    win_h = max((y1 - y0) / fill, (x1 - x0) / 0.94 / aspect)
    win_w = win_h * aspect
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    left, top = int(round(cx - win_w / 2)), int(round(cy - win_h / 2))
    ww, wh = int(round(win_w)), int(round(win_h))
    if (left, top, ww, wh) == (0, 0, W, H) or (abs(ww - W) < 8 and abs(wh - H) < 8):
        return None
    s = _canvas_scale(ww, wh)
    if s < 1.0:
        img = _picture_shrunk(img, s)
        left, top, ww, wh = (int(round(x * s)) for x in (left, top, ww, wh))
    canvas = Image.new("RGB", (max(1, ww), max(1, wh)), tuple(int(c) for c in bg))
    canvas.paste(img, (-left, -top))
    return _png(canvas.resize((int(width), int(height)), Image.LANCZOS))


# -- faces --


def _face_model_path(v):
    """The YuNet file under the installation root, two levels above the workflows folder."""
    folder = str(_vget(v, "workflows_dir", "") or "").strip() or "."
    root = os.path.dirname(os.path.dirname(os.path.abspath(folder)))
    return os.path.join(root, "openwebui", "models", FACE_MODEL_FILE)


def _detect_faces(img, model_path):
    """Every face YuNet finds in an RGB picture, as rows of box (x, y, w, h), five landmarks (right eye,
    left eye, nose tip, mouth corners) and score; none without the model file."""
    if not model_path or not os.path.isfile(model_path):
        return []
    import cv2

    bgr = cv2.cvtColor(np.asarray(img, dtype=np.uint8), cv2.COLOR_RGB2BGR)
    h, w = bgr.shape[:2]
    try:
        detector = cv2.FaceDetectorYN.create(model_path, "", (w, h), 0.7, 0.3, 5000)
        _, faces = detector.detect(bgr)
    except cv2.error as e:
        # a damaged model file is like a missing one: no face, and the preview stays as it is
        print("tavro 3d: face detector: %s" % str(e).strip().splitlines()[-1:])
        return []
    return [] if faces is None else [list(map(float, f)) for f in faces]


def _largest_face(png, model_path):
    faces = _detect_faces(_image(png), model_path)
    return max(faces, key=lambda f: f[2] * f[3]) if faces else None


def _facing(face, min_eyes, max_nose):
    """Whether a detection looks at the viewer: eyes far enough apart, nose near their midpoint."""
    w = face[2]
    if w < 24:
        return False
    eyes = abs(face[6] - face[4])
    nose = abs(face[8] - (face[4] + face[6]) / 2.0)
    return eyes >= min_eyes * w and nose <= max_nose * w


def _detect_face(png, model_path):
    """The box (x, y, w, h) of the largest face that looks roughly at the viewer, or None."""
    face = _largest_face(png, model_path)
    if face is None or not _facing(face, 0.36, 0.12):
        return None
    return tuple(int(round(c)) for c in face[:4])


def _faces_camera(png, model_path):
    face = _largest_face(png, model_path)
    return face is not None and _facing(face, 0.4, 0.05)


def _closeup_box(face):
    """The close-up square: 2.6 times the face box's longer side, centred on the face."""
    x, y, w, h = face
    side = min(_SIDE_MAX, int(round(2.6 * max(w, h))))  # the canvas of a face as large as the picture
    cx, cy = x + w / 2.0, y + h / 2.0
    return int(round(cx - side / 2.0)), int(round(cy - side / 2.0)), side


def _cut_box(img, box):
    """The square cut from the picture; beyond its edge the colour of the pixel at (1, 1)."""
    from PIL import Image

    left, top, side = box
    fill = img.getpixel((min(1, img.size[0] - 1), min(1, img.size[1] - 1)))
    canvas = Image.new("RGB", (side, side), fill)
    canvas.paste(img, (-left, -top))
    return canvas


def _blend_face(preview, redone_png, face, box):
    """The redone close-up put back over the preview through a soft oval around the face, after undoing
    the few pixels the redraw moved it by (a shift would double eyes and lips)."""
    import cv2
    from PIL import Image, ImageDraw, ImageFilter

    left, top, side = box
    redone = _image(redone_png).resize((side, side), Image.LANCZOS)
    untouched = _cut_box(preview, box)
    a = np.asarray(untouched.convert("L"), dtype=np.float64)
    b = np.asarray(redone.convert("L"), dtype=np.float64)
    window = cv2.createHanningWindow((side, side), cv2.CV_64F)
    (dx, dy), _ = cv2.phaseCorrelate(a, b, window)
    if abs(dx) < 0.1 * side and abs(dy) < 0.1 * side and (dx or dy):
        move = np.float32([[1, 0, -dx], [0, 1, -dy]])
        moved = cv2.warpAffine(np.asarray(redone), move, (side, side), flags=cv2.INTER_CUBIC,
                               borderMode=cv2.BORDER_REPLICATE)
        redone = Image.fromarray(moved)
    x, y, w, h = face
    cx, cy = x + w / 2.0 - left, y + h / 2.0 - top
    rx, ry = 0.62 * w, 0.66 * h
    mask = Image.new("L", (side, side), 0)
    ImageDraw.Draw(mask).ellipse((cx - rx, cy - ry, cx + rx, cy + ry), fill=255)
    mask = mask.filter(ImageFilter.GaussianBlur(0.12 * w))
    untouched.paste(redone, (0, 0), mask)
    out = preview.copy()
    out.paste(untouched, (left, top))
    return _png(out)


# ---- threed/comfy.py ----

# The 3D tool's ComfyUI graphs: read fresh from the workflows folder for every job, filled in, run.

_OUTPUT_FETCH_S = 120
_MODELS_TIMEOUT = 10
_SEED_MAX = 2 ** 31


def _seed():
    return int.from_bytes(os.urandom(4), "big") % _SEED_MAX


def _load_graph(v, name):
    """A fresh copy of a shipped graph, without its comment keys."""
    folder = str(_vget(v, "workflows_dir", "") or "").strip() or "."
    with open(os.path.join(folder, name), encoding="utf-8") as f:
        graph = json.load(f)
    if not isinstance(graph, dict):
        raise ValueError(_L("граф %s испорчен", "the graph %s is broken") % name)
    return {k: val for k, val in graph.items() if not str(k).startswith("_")}


def _inputs(graph, node):
    return graph[node]["inputs"]


async def _upload_3d(v, png, prefix="tavro", kind="input"):
    """Stores a PNG in ComfyUI under the tool's own folder: prefix, "_", 12 hex digits."""
    name = "%s_%s.png" % (prefix, uuid.uuid4().hex[:12])
    return await _comfy_upload_file(v, png, name, "image/png", kind, "tavro")


async def _fetch_3d(v, ref):
    """The bytes of a ComfyUI output; the reference splits at its last "/" as it stands."""
    return await _comfy_get_ref(v, ref, _OUTPUT_FETCH_S, backslashes=False)


async def _free_comfy(v):
    """Frees ComfyUI's models and memory between stages; failures are swallowed."""
    await _post_json(_comfy_url(v) + "/free", {"unload_models": True, "free_memory": True}, _PROMPT_TIMEOUT)


async def _model_list(v, folder):
    """The file names ComfyUI lists in a model folder, or None when it cannot be asked."""
    try:
        async with aiohttp.ClientSession(timeout=_timeout(_MODELS_TIMEOUT)) as s:
            async with asyncio.timeout(_MODELS_TIMEOUT):
                async with s.get(_comfy_url(v) + "/models/" + folder) as r:
                    if r.status == 404:
                        return []  # ComfyUI knows no such folder: nothing of it is installed
                    if r.status != 200:
                        return None
                    data = await r.json(content_type=None)
    except Exception:
        return None
    if not isinstance(data, list):
        return None
    return [x for x in data if isinstance(x, str)]


async def _has_model(v, folder, name):
    """Whether ComfyUI lists the model file under the very name the graphs give it: a file in a subfolder
    or spelt in other letter case is another file to ComfyUI's loaders. "Present" when ComfyUI cannot be
    asked, so ComfyUI itself reports a missing file when the graph runs."""
    listed = await _model_list(v, folder)
    return listed is None or str(name) in listed


async def _run_output(v, graph, emit, label, node, key="images"):
    """Runs a graph inside the current job; the reference of the first entry of a node's output."""
    outputs = await _comfy_run(v, graph, emit, label)
    entries = (outputs.get(str(node)) or {}).get(key) if isinstance(outputs, dict) else None
    entry = entries[0] if isinstance(entries, list) and entries and isinstance(entries[0], dict) else None
    if not entry or not entry.get("filename"):
        raise RuntimeError(_L("ComfyUI (%s): в результате нет файла", "ComfyUI (%s): no file in the result") % label)
    return _ref(entry)


# -- filling the graphs --


def _fill_text_to_image(g, v, prompt, width, height, seed):
    _inputs(g, "1")["unet_name"] = str(_vget(v, "image_unet", "z_image_turbo_int8_convrot.safetensors"))
    _inputs(g, "2")["clip_name"] = str(_vget(v, "image_clip", "qwen_3_4b_fp8_mixed.safetensors"))
    _inputs(g, "5")["text"] = prompt
    _inputs(g, "7").update(width=width, height=height)
    _inputs(g, "8").update(seed=seed, steps=int(_vget(v, "image_steps", 8)))
    return g


def _after_slash(dest):
    return str(dest or "").split("/", 1)[-1]


def _fill_sdxl(g, entry, prompt, width, height, seed):
    files = entry.get("files") if isinstance(entry.get("files"), list) else []
    ckpt = next((_after_slash(f.get("dest")) for f in files
                 if isinstance(f, dict) and str(f.get("dest") or "").startswith("checkpoints/")), None)
    if ckpt:
        _inputs(g, "1")["ckpt_name"] = ckpt
    _inputs(g, "2")["text"] = str(entry.get("prompt_prefix") or "") + prompt
    if entry.get("negative"):
        _inputs(g, "3")["text"] = str(entry["negative"])
    _inputs(g, "4").update(width=width, height=height)
    sampler = _inputs(g, "5")
    sampler["seed"] = seed
    for key, field in (("steps", "steps"), ("cfg", "cfg"), ("sampler", "sampler_name"), ("scheduler", "scheduler")):
        if entry.get(key) is not None:
            sampler[field] = entry[key]
    model, clip = ["1", 0], ["1", 1]
    loras = entry.get("loras") if isinstance(entry.get("loras"), list) else []
    for i, lora in enumerate(x for x in loras if isinstance(x, dict)):
        nid = str(20 + i)
        weight = lora.get("weight", 1.0)
        weight = 1.0 if weight is None else weight
        g[nid] = {"class_type": "LoraLoader", "inputs": {
            "model": model, "clip": clip, "lora_name": _after_slash(lora.get("dest")),
            "strength_model": weight, "strength_clip": weight}}
        model, clip = [nid, 0], [nid, 1]
    sampler["model"] = model
    _inputs(g, "2")["clip"] = clip
    _inputs(g, "3")["clip"] = clip
    return g


def _fill_reference_image(g, v, prompt, width, height, seed, uploaded):
    _inputs(g, "2")["clip_name"] = str(_vget(v, "image_clip", "qwen_3_4b_fp8_mixed.safetensors"))
    _inputs(g, "4")["text"] = prompt
    _inputs(g, "6").update(width=width, height=height)
    _inputs(g, "7").update(width=width, height=height)
    _inputs(g, "8")["noise_seed"] = seed
    positive, negative = ["4", 0], ["5", 0]
    for i, ref in enumerate(uploaded):
        base = 100 + 10 * i
        ids = [str(base + k) for k in range(5)]
        g[ids[0]] = {"class_type": "LoadImage", "inputs": {"image": ref}}
        g[ids[1]] = {"class_type": "ImageScaleToTotalPixels", "inputs": {
            "image": [ids[0], 0], "upscale_method": "lanczos", "megapixels": 1.0, "resolution_steps": 1}}
        g[ids[2]] = {"class_type": "VAEEncode", "inputs": {"pixels": [ids[1], 0], "vae": ["3", 0]}}
        g[ids[3]] = {"class_type": "ReferenceLatent", "inputs": {"conditioning": positive, "latent": [ids[2], 0]}}
        g[ids[4]] = {"class_type": "ReferenceLatent", "inputs": {"conditioning": negative, "latent": [ids[2], 0]}}
        positive, negative = [ids[3], 0], [ids[4], 0]
    _inputs(g, "10").update(positive=positive, negative=negative)
    return g


def _fill_qwen(g, prompt, seed, uploaded):
    _inputs(g, "5")["prompt"] = prompt
    _inputs(g, "7")["seed"] = seed
    for i, ref in enumerate(uploaded):
        nid = str(100 + i)
        g[nid] = {"class_type": "LoadImage", "inputs": {"image": ref}}
        _inputs(g, "5")["images.image_%d" % (i + 1)] = [nid, 0]
    return g


def _fill_pose(g, v, pose_ref, prompt, seed):
    _inputs(g, "2")["image"] = pose_ref
    _inputs(g, "10")["unet_name"] = str(_vget(v, "image_unet", "z_image_turbo_int8_convrot.safetensors"))
    _inputs(g, "11")["clip_name"] = str(_vget(v, "image_clip", "qwen_3_4b_fp8_mixed.safetensors"))
    _inputs(g, "16")["text"] = prompt
    _inputs(g, "20")["seed"] = seed
    return g


def _fill_hunyuan(g, p, seed, chunks, image_ref=None, views=None):
    """Hunyuan3D 2.1 (one picture) or Hunyuan3D-2mv (views: side -> uploaded reference, in side order)."""
    if image_ref is not None:
        _inputs(g, "2")["image"] = image_ref
    for i, (side, ref) in enumerate((views or {}).items()):
        load, enc = str(100 + 10 * i), str(100 + 10 * i + 1)
        g[load] = {"class_type": "LoadImage", "inputs": {"image": ref}}
        g[enc] = {"class_type": "CLIPVisionEncode", "inputs": {"clip_vision": ["1", 1], "image": [load, 0], "crop": "none"}}
        _inputs(g, "5")[side] = [enc, 0]
    _inputs(g, "6")["resolution"] = p["tokens_mv"] if views else p["tokens"]
    _inputs(g, "7").update(seed=seed, steps=p["steps"])
    _inputs(g, "8").update(octree_resolution=p["octree"], num_chunks=chunks)
    return g


# Pixal3D multi-view slots and the nodes each one brings: load, background removal, crop.
PIXAL_SLOTS = {"left": ("41", "44", "47"), "back": ("42", "45", "48"), "right": ("43", "46", "49")}


def _fill_pixal(g, front_ref, grid, remesh, faces, seed, slots=None):
    """Pixal3D; with `slots` (slot -> uploaded reference) the multi-view graph, whose empty slots go."""
    _inputs(g, "1")["image"] = front_ref
    _inputs(g, "19")["target_resolution"] = grid
    _inputs(g, "23")["resolution"] = remesh
    _inputs(g, "24")["target_face_count"] = faces
    for nid in ("14", "18", "20"):
        _inputs(g, nid)["seed"] = seed
    if slots is not None:
        for slot, ids in PIXAL_SLOTS.items():
            if slot in slots:
                _inputs(g, ids[0])["image"] = slots[slot]
            else:
                for nid in ids:
                    g.pop(nid, None)
                _inputs(g, "6").pop(slot, None)
    return g


# ---- threed/preview.py ----

# Preview pictures of a figure: from text, from references, posed; copies of a reference found out.

QWEN21_FILE = "qwen_image_2.1_int8_convrot.safetensors"
_REF_LIMITS = {"qwen21": 6, "flux2klein": 4}
PROPORTIONS_NOTE = (
    "Realistic adult proportions unless the description below asks for others: a small head, about 1/8 of the "
    "standing height, long legs; reference pictures show the face and outfit only, not the head size. "
)
_KEEP_ALL = (
    "Everything described above stays exactly as described: every figure, creature, wing, weapon, prop, pose and "
    "part of the base. Shown as a tabletop miniature for 3D printing: the whole piece in the frame, centered, "
    "nothing cut off, feet and base visible, all of it standing on one shared base; "
)
GREY_SUFFIX = _KEEP_ALL + (
    "three-quarter front view, unpainted grey plastic, sharp sculpted details, soft studio lighting, plain white "
    "background, no text, no frame"
)
PAINTED_SUFFIX = _KEEP_ALL + (
    "three-quarter front view, professionally painted in the colours described or shown in the references, crisp "
    "sculpted details, soft studio lighting, plain white background, no text, no frame"
)
FRAME_PROMPT = (
    "The figure from image 1 as a collectible figurine: exactly the same character, armour, helmet, weapons, "
    "insignia, proportions and pose; the whole figure from head to feet, facing the viewer; no smoke, no set, no "
    "dramatic light"
)
_NO_PAINT = re.compile(
    r"без покрас|без цвет|неокраш|не крас|unpainted|no paint|\b(?:серая|серый|серой|серую|серые|серых|grey|gray)\b",
    re.IGNORECASE,
)
_PAINT = re.compile(r"покрас|раскрас|в цвет|цветн|красками|расписан|paint|color|colour", re.IGNORECASE)
_IMAGE_NAME = re.compile(r"<image\s*\d+>|\bimage\s*(\d+)\b", re.IGNORECASE)
_NOUN = r"(?:face|look|armou?r|outfit|clothes|style)"
# Blanks are taken whole (possessive) and only from the start of their run: with plain \s* the pattern
# would be tried from every blank of a long run, each splitting it every way
_MENTION = re.compile(
    r"(?:(?<!\s)\s++)?(?:\b(?:with|from|of|like|as\s++in|based\s++on)\s++)?(?:\bthe\s++)?"
    r"(?:\b" + _NOUN + r"(?:\s*+(?:,|\band\b)\s*+" + _NOUN + r")*\s++(?:of|from|in)\s++)?"
    r"(?:<\s*+)?\bimage\s*+\d+(?:\s*+>)?",  # blanks after it only inside its brackets: they keep its neighbours apart
    re.IGNORECASE,
)
_LEADING_NOTE = re.compile(r"^\s*realistic adult proportions.*?not the head size\.\s*", re.IGNORECASE | re.DOTALL)


def _snap(value):
    """A size rounded down to a multiple of 64, within 512 to 1536."""
    try:
        n = _said_int(value, 1024, "size")
    except ValueError:
        n = 1024
    return min(1536, max(512, n // 64 * 64))


def _entry_list(text, many):
    try:
        data = json.loads(text) if isinstance(text, str) else text
    except ValueError:
        return []
    if many:
        return [e for e in data if isinstance(e, dict)] if isinstance(data, list) else []
    return [data] if isinstance(data, dict) else []


def _generator(v, gen_id=None):
    """The picture generator named by an id (equal, then contained, ignoring case), else the default."""
    want = str(gen_id or "").strip().lower()
    if want:
        entries = _entry_list(_vget(v, "image_models_json", "[]"), True)
        for test in (lambda s: s == want, lambda s: want in s):
            hit = next((e for e in entries if any(test(str(e.get(k) or "").lower()) for k in ("id", "name"))), None)
            if hit is not None:
                return hit
    default = _entry_list(_vget(v, "image_model_json", "{}"), False)
    named = want and not any(want in (str(e.get("id") or "").lower(), str(e.get("name") or "").lower())
                             for e in default)
    known = [str(e.get("id") or e.get("name")) for e in default + entries if e.get("id") or e.get("name")] \
        if named else []
    if known:  # a generator the model named is that one or an error naming what there is
        raise LookupError("There is no picture generator '%s'. There are: %s." % (
            _short(str(gen_id).strip(), 40), ", ".join(dict.fromkeys(known))))
    return default[0] if default else {}


async def _edit_backend(v):
    """The reference generator: the valve when it names one, else Qwen-Image 2.1 when its file is in ComfyUI."""
    choice = str(_vget(v, "edit_model", "auto") or "auto").strip().lower()
    if choice in _REF_LIMITS:
        return choice
    listed = await _model_list(v, "diffusion_models")
    return "qwen21" if listed and QWEN21_FILE in listed else "flux2klein"


def _max_refs(backend):
    return _REF_LIMITS.get(backend, 4)


async def _picture_of(v, ref):
    """(reference, PNG) of a drawing ComfyUI made, decoded by the bounded door before anything shows or lists it."""
    data = await _fetch_3d(v, ref)
    try:
        return ref, await _png_async(data)
    except Exception as e:  # noqa: BLE001 - the door's reason goes to the model
        raise RuntimeError("ComfyUI's drawing %s is no picture (%s): nothing was shown" % (ref, e)) from None


async def _text_to_image(v, emit, prompt, width, height, gen_id=None):
    """A picture from text with the chosen generator: (reference, PNG)."""
    entry = _generator(v, gen_id)
    family = str(entry.get("family") or "zimage").lower()
    if family == "flux2klein":
        return await _reference_image(v, emit, prompt, width, height, [])
    w, h, seed = _snap(width), _snap(height), _seed()
    if family == "sdxl":
        graph, node = _fill_sdxl(_load_graph(v, "sdxl.json"), entry, prompt, w, h, seed), "7"
    else:
        graph, node = _fill_text_to_image(_load_graph(v, "text_to_image.json"), v, prompt, w, h, seed), "10"
    name = str(entry.get("name") or "Z-Image Turbo")
    await emit.status(_L("Рисую картинку (%s)…", "Drawing the image (%s)…") % name)
    ref, png = await _picture_of(v, await _run_output(v, graph, emit, "image", node))
    cell = entry.get("pixelate")
    if isinstance(cell, (int, float)) and not isinstance(cell, bool) and cell >= 1:
        png = await asyncio.to_thread(_pixelated, png, int(cell))
        ref = await _upload_3d(v, png, "img", "output")
    return ref, png


async def _upload_refs(v, references):
    out = []
    for data in references:
        out.append(await _upload_3d(v, await _flat_async(data)))
    return out


async def _reference_image(v, emit, prompt, width, height, references):
    """FLUX.2 klein from references (or from text alone): (reference, PNG)."""
    uploaded = await _upload_refs(v, references)
    graph = _fill_reference_image(
        _load_graph(v, "reference_image.json"), v, prompt, _snap(width), _snap(height), _seed(), uploaded
    )
    await emit.status(_L("Рисую по референсам: %d (FLUX.2 klein)…", "Drawing from %d references (FLUX.2 klein)…")
                      % len(uploaded))
    return await _picture_of(v, await _run_output(v, graph, emit, "image from references", "13"))


def _qwen_prompt(prompt, count):
    """With several references, "image 2" and the like become Qwen-Image 2.1's tokens "<image2>"."""
    if count <= 1:
        return prompt
    return _IMAGE_NAME.sub(lambda m: m.group(0) if m.group(0).startswith("<") else "<image%s>" % m.group(1), prompt)


async def _qwen_edit(v, emit, prompt, references):
    """Qwen-Image 2.1 from references; the result takes the first reference's size: (reference, PNG)."""
    prompt = _qwen_prompt(prompt, len(references))
    seed = _seed()
    await emit.status(_L("Рисую по референсам: %d (Qwen-Image 2.1)…", "Drawing from %d references (Qwen-Image 2.1)…")
                      % len(references))
    uploaded = await _upload_refs(v, references)
    graph = _fill_qwen(_load_graph(v, "edit_qwen21.json"), prompt, seed, uploaded)
    return await _picture_of(v, await _run_output(v, graph, emit, "image from references", "9"))


async def _pose_control(v, emit, pose_png, prompt):
    """A new figure in the pose of a picture: SDPose skeleton, then Z-Image Turbo with the Fun ControlNet."""
    if not (await _has_model(v, "checkpoints", "sdpose_wholebody_fp16.safetensors")
            and await _has_model(v, "model_patches", "Z-Image-Turbo-Fun-Controlnet-Union.safetensors")):
        raise RuntimeError(_L(
            "модели позы ещё не скачаны: нажмите «Проверить установку» в Tavro Studio",
            "the pose models are not downloaded yet: press “Check installation” in Tavro Studio",
        ))
    ref = await _upload_3d(v, await _flat_async(pose_png))
    graph = _fill_pose(_load_graph(v, "pose_control.json"), v, ref, prompt, _seed())
    return await _picture_of(v, await _run_output(v, graph, emit, "pose", "22"))


def _pose_first_text(prompt, changes, pose):
    """The prompt without its mentions of pictures, with the changes before it and the pose after it."""
    text = " ".join(_MENTION.sub("", str(prompt or "")).split())
    if changes:
        text = changes + ". " + text
    if pose:
        text += " Pose: " + pose + "."
    return text


def _subject(text):
    words = re.split(r"[:.;(]", _LEADING_NOTE.sub("", text), maxsplit=1)[0].split()
    return " ".join(words[:10])


async def _pose_first(v, emit, prompt, width, height, changes, pose_from, pose, resolve=None):
    """A plain figure posed first, then repainted from the description in an edit that keeps the pose:
    with a character picture among the references Qwen-Image 2.1 would copy that picture's pose."""
    text = _pose_first_text(prompt, changes, pose)
    if pose_from.lower() == "text":
        await emit.status(_L("Ставлю позу фигуры по описанию…", "Posing the figure from the description…"))
        canvas_prompt = text
        if pose:
            canvas_prompt = "Full body %s. Pose: %s. %s" % (_subject(text), _strip_end(pose), GREY_SUFFIX)
        _, canvas = await _text_to_image(v, emit, canvas_prompt, width, height, None)
    else:
        pictures = await resolve(pose_from) if resolve is not None else []
        if not pictures:
            raise RuntimeError("no image for the pose (%s): check the number" % pose_from)
        await emit.status(_L("Снимаю позу с картинки (SDPose) и ставлю фигуру…",
                             "Taking the pose from the image (SDPose) and posing the figure…"))
        _, canvas = await _pose_control(v, emit, pictures[0], text)
    await emit.status(_L("Одеваю фигуру по описанию…", "Dressing the figure from the description…"))
    ref, png = await _qwen_edit(
        v, emit,
        "Repaint the figure in this image as described: " + text
        + " Keep the exact pose, body position, limb placement, camera angle, base and framing.",
        [canvas],
    )
    return ref, png, None


def _edit_instruction(prompt, changes, change_pose):
    keep = "camera angle" if change_pose else "pose, body position, camera angle"
    return (
        "Edit image 1: " + changes + ". Keep the figure's size and position in the frame, the " + keep
        + " and everything else of image 1 as it is: the head exactly as in image 1 (a helmet stays on and closed, "
        "a face stays the same face), hair, outfit, armour, colours, base, lighting and style; the figure keeps "
        "facing the viewer. Result: " + prompt
    )


def _asked_aspect(width, height):
    """The aspect of the size asked for; the snapped size's when the asked one is no pair of positive numbers."""
    import math

    try:
        w, h = float(width), float(height)
    except (TypeError, ValueError):
        w = h = 0.0
    if not (w > 0 and h > 0 and math.isfinite(w / h)):
        return _snap(width) / _snap(height)
    return min(_ASPECT_MAX, max(_ASPECT_MIN, w / h))


async def _make_image(v, emit, prompt, width, height, references=(), change_pose=False, changes="", pose_from="",
                      pose="", model=None, resolve=None):
    """A preview picture: (reference, PNG, number of the reference it merely repeats or None).
    `resolve(token)` gives the pictures of a pose token."""
    references = list(references or [])
    if not references:
        ref, png = await _text_to_image(v, emit, prompt, width, height, model)
        return ref, png, None
    changes = re.sub(r"\.$", "", str(changes or "").strip())
    pose_from = str(pose_from or "").strip()
    pose = re.sub(r"\.$", "", str(pose or "").strip())
    backend = await _edit_backend(v)
    if backend != "qwen21":
        pose_from = ""  # FLUX.2 klein follows the instruction, it needs no posed canvas
    if pose and not pose_from:
        changes = (changes + "; " if changes else "") + "put the figure in this pose: " + pose
        change_pose = True
    if backend == "qwen21" and pose_from:
        return await _pose_first(v, emit, prompt, width, height, changes, pose_from, pose, resolve)
    if changes:
        prompt = _edit_instruction(prompt, changes, change_pose)
    drawn = list(references)
    if backend == "qwen21":
        drawn[0] = await _worker(_fit_aspect, drawn[0], _asked_aspect(width, height))
        compare = drawn
    else:
        if change_pose:
            drawn = [await asyncio.to_thread(_identity_crop, r) for r in drawn]
        compare = references
    result = None
    for _ in range(2 if change_pose else 1):
        if backend == "qwen21":
            ref, png = await _qwen_edit(v, emit, prompt, drawn)
        else:
            ref, png = await _reference_image(v, emit, prompt, width, height, drawn)
        copied = await asyncio.to_thread(_copied, png, compare, backend)
        result = (ref, png, copied)
        if copied is None:
            break
    return result


def _wants_paint(user_text, painted, first_reference=None):
    """Grey when the user says so; painted when asked, named, or when the first reference is colourful."""
    text = str(user_text or "")
    if _NO_PAINT.search(text):
        return False
    if painted or _PAINT.search(text):
        return True
    if first_reference is not None:
        try:
            return _colourful(first_reference)
        except Exception:
            return False
    return False


def _print_prompt(prompt, painted):
    return PROPORTIONS_NOTE + _strip_end(str(prompt or "").strip()) + ". " + (PAINTED_SUFFIX if painted else GREY_SUFFIX)


def _unchanged(number, change_pose):
    hint = (
        "Even with change_pose the model kept the reference. Tell the user honestly that this change did not work, "
        "and offer another wording or dropping that reference."
        if change_pose else
        "Call figure_preview again right away with the same references and a concrete `changes` instruction (which "
        "body part moves where, what gets bigger or smaller); for pose, position or angle also change_pose=true."
    )
    return {
        "status": "unchanged",
        "error": "The result was almost identical to reference image %d: the requested change was NOT applied and "
                 "nothing was shown to the user. Do not claim that the picture changed. %s" % (number, hint),
    }


def _too_many_refs(count, limit, labels):
    return {
        "status": "error",
        "error": "%d reference images, the generator takes at most %d. Nothing was generated. Pick the ones that "
                 "matter (the picture the user chose, the attachment, the current preview) and pass their image_ids "
                 "or found:N instead of the whole \"found\" set." % (count, limit),
        "references": list(labels),
    }


# ---- threed/turnaround.py ----

# The drawn turnaround: the sides of a figure drawn one by one with Qwen-Image 2.1, each from the picture and
# the sides before it, checked against them; a side that keeps disagreeing is left out.

SIDE_PROMPTS = {
    "front": "a straight front view: it stands square to the camera and faces it directly, both shoulders equally visible",
    "left": "an exact side profile: turned 90 degrees so that it faces the right edge of the picture",
    "back": "a back view: the camera is directly behind it, we see its back and the back of its head, the face is not visible",
    "right": "an exact side profile: turned 90 degrees so that it faces the left edge of the picture",
}
SIDE_NAMES = {"front": "front view", "left": "profile facing right", "back": "back view", "right": "profile facing left"}
_SIDES_RU = {"front": "спереди", "left": "слева", "back": "сзади", "right": "справа"}
_OPPOSITE = {"front": "back", "back": "front", "left": "right", "right": "left"}
_MIRROR_MIN = {"front": 0.75, "back": 0.75, "left": 0.70, "right": 0.70}
_SAME_AS_FRONT_MAX = 0.88
_DRAW_ORDER = ("front", "back", "left", "right")


def _ordered(views):
    return {s: views[s] for s in SIDES if s in views}


def _view_problem(side, png, accepted, model_path=None):
    """Why a drawn side disagrees with the views accepted so far, or None (also when it cannot be told)."""
    from scipy import ndimage

    mask = _figure_mask(png)
    if mask is None:
        return None
    labels, n = ndimage.label(mask)
    if n > 1:
        sizes = np.sort(np.bincount(labels.ravel())[1:])[::-1]
        if sizes[1] > sizes[0] / 4.0:
            return "two figures in the picture"
    if side == "back" and model_path and _detect_face(png, model_path) is not None:
        return "the face is visible from behind"
    fitted = _fit_outline(mask)
    others = {}
    for s, p in accepted.items():
        if s != side:
            m = _figure_mask(p)
            if m is not None:
                others[s] = m
    opposite = _OPPOSITE[side]
    if opposite in others:
        overlap = _iou(fitted, _fit_outline(np.fliplr(others[opposite])))
        if overlap < _MIRROR_MIN[side]:
            return "its outline does not mirror the %s (%d%%)" % (SIDE_NAMES[opposite], int(round(overlap * 100)))
    if side in ("left", "right") and "front" in others:
        front = others["front"]
        same = max(_iou(fitted, _fit_outline(front)), _iou(fitted, _fit_outline(np.fliplr(front))))
        if same > _SAME_AS_FRONT_MAX:
            return "it is not turned: the same outline as the front view"
    return None


def _turnaround_prompt(side, known):
    prompt = (
        "Show exactly the same piece as in image 1 — every figure, creature, prop and its base, nothing added or "
        "left out — in " + SIDE_PROMPTS[side] + ". "
    )
    if known:
        listed = "; ".join("image %d is its %s" % (k + 2, SIDE_NAMES[s]) for k, s in enumerate(known))
        prompt += "Already drawn views of it: " + listed + "; the new view must agree with them. "
    return prompt + (
        "Same pose, same body proportions, same outfit, hair, props and base; every prop stays in the same hand and "
        "on the same side of the body as in image 1; same size in the frame, camera at chest height, plain white "
        "background, same material and colours."
    )


async def _turnaround(v, emit, source, wanted, known=None):
    """The views of a figure (front, left, back, right, those there) and notes for the chat model."""
    model = _face_model_path(v)
    views = dict(known or {})
    notes = []
    if "front" in wanted and "front" not in views and await asyncio.to_thread(_faces_camera, source, model):
        views["front"] = source
        notes.append("front: the picture itself (it faces the camera)")
    for side in _DRAW_ORDER:
        if side not in wanted or side in views:
            continue
        known_sides = [s for s in SIDES if s in views and views[s] != source]
        references = [source] + [views[s] for s in known_sides]
        prompt = _turnaround_prompt(side, known_sides)
        name = _L(_SIDES_RU[side], side)
        problem = None
        for attempt in (1, 2):
            if attempt == 1:
                await emit.status(_L("Рисую вид %s…", "Drawing the %s view…") % name)
            else:
                await emit.status(_L("Рисую вид %s ещё раз…", "Drawing the %s view again…") % name)
            _, png = await _qwen_edit(v, emit, prompt, references)
            try:
                problem = await asyncio.to_thread(_view_problem, side, png, dict(views), model)
            except Exception as e:  # a check never fails the turnaround: an undecodable drawing passes
                print("tavro 3d: %s view check: %s" % (side, e))
                problem = None
            if problem is None:
                views[side] = png
                notes.append(side + ": drawn" + (" (second try)" if attempt == 2 else ""))
                break
            print("tavro 3d: %s view: %s" % (side, problem))
        if problem is not None:
            notes.append("%s: left out, the drawing disagreed with the other views (%s)" % (side, problem))
    if "front" not in views:
        views["front"] = source
    return _ordered(views), notes


# ---- threed/face.py ----

# The face pass: a full-figure preview's face redone on a close-up, after a reference the user chose.

FACE_PASS_PROMPT = (
    "<image1> is a close-up of a miniature's face. Make the face in the centre identical to the person in <image2>: "
    "same eye shape and colour, brows, nose, lips, cheekbones and jaw. Keep the hair, head angle, framing, lighting "
    "and everything around the face exactly as in <image1>."
)
_CLOSEUP_PX = 1024


def _closeup_png(png, box):
    from PIL import Image

    return _png(_cut_box(_image(png), box).resize((_CLOSEUP_PX, _CLOSEUP_PX), Image.LANCZOS))


def _face_blended(preview_png, redone_png, face, box):
    return _blend_face(_image(preview_png), redone_png, face, box)


async def _face_pass(v, emit, preview_png, face_reference):
    """The preview with its face redone after the reference, or None when it shows no face to redo."""
    face = await _worker(_detect_face, preview_png, _face_model_path(v))
    if face is None:
        return None
    box = _closeup_box(face)
    await emit.status(_L("Довожу лицо по референсу…", "Refining the face from the reference…"))
    closeup = await _worker(_closeup_png, preview_png, box)
    _, redone = await _qwen_edit(v, emit, FACE_PASS_PROMPT, [closeup, face_reference])
    return await _worker(_face_blended, preview_png, redone, face, box)


# ---- threed/mesh.py ----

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


# ---- threed/state.py ----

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


# ---- threed/delivery.py ----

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


# ---- threed/menus.py ----

import urllib.parse as _urlparse

# Pictures to pick from inside the chat: reference pictures found on the web as a numbered grid, and the
# user's own uploads as a menu. The pages send the choice back as the user's next message, which
# the chat state's _chosen_refs reads when the chat model forgets to pass the references.

_MENU_MAX = 6
_THUMB_PX, _BIG_PX, _JPEG_Q = 300, 900, 82
_FOUND_TAGS = (("основа", "base"), ("лицо", "face"), ("костюм", "outfit"), ("поза", "pose"))
_FIG_TAGS = _FOUND_TAGS + (("стиль", "style"),)
_VIEW_TAGS = (("спереди", "front"), ("слева", "left"), ("сзади", "back"), ("справа", "right"))
_GOALS = {
    "fig": (("фигурка для 3D", "figure for 3D"),
            ("Превью фигурки по вашим картинкам, затем 3D-модель для печати. Отметьте, что взять из каждой.",
             "A figure preview from your pictures, then a printable 3D model. Mark what to take from each.")),
    "pic": (("картинка", "picture"),
            ("Новая картинка или правка по вашим картинкам. Отметьте, что взять из каждой, и напишите, что сделать.",
             "A new picture or an edit from your pictures. Mark what to take from each and write what to do.")),
    "views": (("3D по ракурсам", "3D from views"),
              ("Фото одного предмета с разных сторон → 3D-модель. Отметьте, какую сторону показывает каждое.",
               "Photos of one object from different sides → a 3D model. Mark which side each one shows.")),
}


def _tags(pairs):
    return [{"label": _L(ru, en)[:1].upper() + _L(ru, en)[1:], "value": _L(ru, en)} for ru, en in pairs]


def _jpeg_b64(png, side):
    from PIL import Image

    img = _image(png)
    img.thumbnail((side, side), Image.LANCZOS)
    buf = io.BytesIO()
    img.save(buf, format="JPEG", quality=_JPEG_Q)
    return base64.b64encode(buf.getvalue()).decode("ascii")


def _host(url):
    try:
        host = _urlparse.urlsplit(str(url or "")).hostname or ""
    except ValueError:
        host = ""
    return host[4:] if host.startswith("www.") else host


_PAGE_STYLE = """
body{margin:0;background:transparent;color:#e8eaed;font:13px system-ui,sans-serif}
.hint{color:#9aa0a6;padding:4px 2px 8px}.grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(150px,1fr));gap:10px}
.card{background:#2a2b2e;border-radius:10px;padding:6px;border:2px solid transparent}.card.on{border-color:#4ea1ff}
.pic{position:relative;aspect-ratio:1/1;border-radius:8px;background:#202124 center/cover no-repeat;cursor:zoom-in}
.badge{position:absolute;top:6px;left:6px;background:#3c4043;color:#e8eaed;border-radius:10px;padding:1px 8px;font-weight:600}
.card.on .badge{background:#4ea1ff;color:#fff}.src{color:#9aa0a6;padding:4px 2px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.tags{display:flex;flex-wrap:wrap;gap:4px}.tag,.btn,.pill{background:#3c4043;color:#e8eaed;border:0;border-radius:12px;padding:3px 9px;cursor:pointer}
.tag.on,.pill.on,.btn.main{background:#4ea1ff;color:#fff}.btn:disabled{opacity:.4;cursor:default}
.bar{display:flex;flex-wrap:wrap;gap:8px;padding:10px 0}.bar input{flex:1;min-width:200px;background:#2a2b2e;color:#e8eaed;border:1px solid #3c4043;border-radius:8px;padding:6px}
.pills{display:flex;gap:6px;padding-bottom:6px}#big{position:fixed;inset:0;background:rgba(0,0,0,.88);display:none;align-items:center;justify-content:center;cursor:zoom-out}
#big img{max-width:96%;max-height:96%}
"""

_PAGE_SCRIPT = """
var big=document.getElementById("big"),bigImg=big.querySelector("img");
function report(){var h=document.documentElement.scrollHeight;if(big.style.display==="flex"){h=Math.max(h,640);}
parent.postMessage({type:"iframe:height",height:h},"*");}
function send(text){parent.postMessage({type:"input:prompt:submit",text:text},"*");}
function zoom(src){bigImg.src=src;big.style.display="flex";report();}
big.addEventListener("click",function(){big.style.display="none";report();});
window.addEventListener("load",report);window.addEventListener("resize",report);setTimeout(report,300);
"""


def _cards(items, with_ids):
    out = []
    for k, it in enumerate(items):
        thumb, large = _jpeg_b64(it["png"], _THUMB_PX), _jpeg_b64(it["png"], _BIG_PX)
        line = ""
        if not with_ids:
            title = str(it.get("title") or "")
            line = '<div class="src" title="%s">%s</div>' % (_esc(title), _esc(_host(it.get("source")) or title[:40]))
        badge = "%d" % it["n"] + (" [%s]" % it["picture_id"] if with_ids else "")
        out.append(
            '<div class="card" data-k="%d"><div class="pic" style="background-image:url(data:image/jpeg;base64,%s)" '
            'data-big="data:image/jpeg;base64,%s"><span class="badge">%s</span></div>%s<div class="tags"></div></div>'
            % (k, thumb, large, _esc(badge), line))
    return "".join(out)


def _refs_html(found, pngs):
    """The grid page of found pictures."""
    items = [dict(f, png=p, n=k) for k, (f, p) in enumerate(zip(found, pngs), 1)]
    texts = {
        "tags": _tags(_FOUND_TAGS),
        "head": _L("Референсы: ", "References: "),
        "none": _L("Без референсов: сделай превью по описанию, детали определи сам",
                   "No references: make a preview from the description, decide the details yourself"),
        "more": _L("Ни одна не подходит, поищи ещё", "None of them fit, search more"),
        "nums": [it["n"] for it in items],
        # a pick names its picture: "found:N" would be the newest search's, and the user may pick in an older grid
        "ids": [str(it.get("image_id") or "") for it in items],
    }
    return """<!doctype html><html lang="%s"><head><meta charset="utf-8"><style>%s</style></head><body>
<div class="hint">%s</div><div class="grid">%s</div>
<div class="bar"><input id="wish" placeholder="%s"><button class="btn" id="more">%s</button>
<button class="btn" id="none">%s</button><button class="btn main" id="send" disabled>%s</button></div>
<div id="big"><img alt=""></div>
<script>(function(){var T=%s;%s
var cards=[].slice.call(document.querySelectorAll(".card")),picked=cards.map(function(){return [];});
var wish=document.getElementById("wish"),sendBtn=document.getElementById("send");
function wishes(){return wish.value.trim();}
function refresh(){var any=false;cards.forEach(function(c,k){c.classList.toggle("on",picked[k].length>0);if(picked[k].length){any=true;}});sendBtn.disabled=!any;}
cards.forEach(function(c,k){var box=c.querySelector(".tags");
T.tags.forEach(function(t){var b=document.createElement("button");b.className="tag";b.textContent=t.label;
b.addEventListener("click",function(){var i=picked[k].indexOf(t.value);if(i<0){picked[k].push(t.value);}else{picked[k].splice(i,1);}
b.classList.toggle("on",i<0);refresh();});box.appendChild(b);});
var pic=c.querySelector(".pic");pic.addEventListener("click",function(){zoom(pic.getAttribute("data-big"));});});
sendBtn.addEventListener("click",function(){var picks=[];cards.forEach(function(c,k){if(picked[k].length){
var order=T.tags.map(function(t){return t.value;}).filter(function(v){return picked[k].indexOf(v)>=0;});
picks.push(T.nums[k]+(T.ids[k]?" ["+T.ids[k]+"]":"")+" — "+order.join(", "));}});
send(T.head+picks.join("; ")+(wishes()?". "+wishes():""));});
document.getElementById("none").addEventListener("click",function(){send(T.none+(wishes()?". "+wishes():""));});
document.getElementById("more").addEventListener("click",function(){send(T.more+(wishes()?": "+wishes():""));});
})();</script></body></html>""" % (
        _esc(_LANG), _PAGE_STYLE,
        _esc(_L("Отметьте, что взять из каждой картинки, и отправьте выбор. Нажмите на картинку, чтобы увеличить.",
                "Mark what to take from each picture and send your choice. Click a picture to enlarge it.")),
        _cards(items, False),
        _esc(_L("Пожелания (необязательно): поза, костюм, что изменить", "Wishes (optional): pose, outfit, what to change")),
        _esc(_L("Поискать ещё", "Search more")), _esc(_L("Без референсов", "No references")),
        _esc(_L("Отправить выбор", "Send choice")), _js(texts), _PAGE_SCRIPT)


def _mine_html(items, goal="fig", label=""):
    """The menu page of the user's pictures (items with "n", "picture_id", "png")."""
    goal = goal if goal in _GOALS else "fig"
    goals = {}
    for key, (names, hints) in _GOALS.items():
        goals[key] = {"name": _L(*names), "hint": _L(*hints) + " " + _L("Нажмите на картинку, чтобы увеличить.",
                                                                        "Click a picture to enlarge it."),
                      "tags": _tags(_VIEW_TAGS if key == "views" else _FIG_TAGS)}
    texts = {
        "label": label or _L("Мои картинки", "My pictures"),
        "goal": goal,
        "wishes": _L("Пожелания", "Wishes"),
        "asis": _L("все как есть", "all as they are"),
        "goals": goals,
        "items": [{"n": it["n"], "id": it["picture_id"]} for it in items],
    }
    pills = "".join('<button class="pill" data-goal="%s">%s</button>' % (
        _esc(k), _esc(g["name"][:1].upper() + g["name"][1:])) for k, g in goals.items())
    return """<!doctype html><html lang="%s"><head><meta charset="utf-8"><style>%s</style></head><body>
<div class="pills">%s</div><div class="hint" id="hint"></div><div class="grid">%s</div>
<div class="bar"><input id="wish" placeholder="%s"><button class="btn main" id="send" disabled>%s</button></div>
<div id="big"><img alt=""></div>
<script>(function(){var T=%s;%s
var cards=[].slice.call(document.querySelectorAll(".card")),picked=[],goal=T.goal;
var wish=document.getElementById("wish"),sendBtn=document.getElementById("send");
function refresh(){var any=false;cards.forEach(function(c,k){c.classList.toggle("on",picked[k].length>0);if(picked[k].length){any=true;}});
sendBtn.disabled=!(any||wish.value.trim());}
function setGoal(g){goal=g;document.getElementById("hint").textContent=T.goals[g].hint;
[].forEach.call(document.querySelectorAll(".pill"),function(p){p.classList.toggle("on",p.getAttribute("data-goal")===g);});
picked=cards.map(function(){return [];});
cards.forEach(function(c,k){var box=c.querySelector(".tags");box.textContent="";
T.goals[g].tags.forEach(function(t){var b=document.createElement("button");b.className="tag";b.textContent=t.label;
b.addEventListener("click",function(){var i=picked[k].indexOf(t.value);if(i<0){picked[k].push(t.value);}else{picked[k].splice(i,1);}
b.classList.toggle("on",i<0);refresh();});box.appendChild(b);});});refresh();}
[].forEach.call(document.querySelectorAll(".pill"),function(p){p.addEventListener("click",function(){setGoal(p.getAttribute("data-goal"));});});
cards.forEach(function(c){var pic=c.querySelector(".pic");pic.addEventListener("click",function(){zoom(pic.getAttribute("data-big"));});});
wish.addEventListener("input",refresh);
sendBtn.addEventListener("click",function(){var picks=[];var order=T.goals[goal].tags.map(function(t){return t.value;});
cards.forEach(function(c,k){if(picked[k].length){var it=T.items[k];
picks.push(it.n+" ["+it.id+"] — "+order.filter(function(v){return picked[k].indexOf(v)>=0;}).join(", "));}});
var w=wish.value.trim();
send(T.label+" ("+T.goals[goal].name+"): "+(picks.length?picks.join("; "):T.asis)+(w?". "+T.wishes+": "+w:""));});
setGoal(goal);
})();</script></body></html>""" % (
        _esc(_LANG), _PAGE_STYLE, pills, _cards(items, True),
        _esc(_L("Пожелания (необязательно): что сделать, поза, размер, стиль",
                "Wishes (optional): what to make, pose, size, style")),
        _esc(_L("Отправить выбор", "Send choice")), _js(texts), _PAGE_SCRIPT)


async def _find_figure_refs(tool, query, count, metadata, emit):
    v = tool.valves
    query = str(query or "").strip()
    try:
        count = _held_count(count, 6, 1, 6)
        await emit.status(_L("Ищу картинки: ", "Searching images: ") + query)
        rows = await _search_images(query, count * 4)
        found, pngs = [], []
        for row, png, ref in await _found_pictures(rows, count, lambda png: _upload_3d(v, png, "ref", "output")):
            found.append({"image_id": ref, "title": str(row.get("title") or "").strip(),
                          "source": str(row.get("url") or "")})
            pngs.append(png)
        if found:
            _remember(metadata, "find_figure_references", {"status": "ok", "images": found})
        await emit.status(_L("Найдено картинок: ", "Images found: ") + str(len(found)), True)
        if not found:
            return {"status": "empty", "images": [],
                    "note": "Nothing usable found: try another query (English, add 'miniature' or 'artwork')."}
        page = _html_response(await asyncio.to_thread(_refs_html, found, pngs))
    except Exception as e:
        text = str(e).strip() or type(e).__name__
        await emit.status(_L("Поиск картинок не удался: ", "Image search failed: ") + text, True)
        return {"status": "error", "error": text}
    return page, {
        "status": "ok",
        "images": found,
        "shown_to_user": "The user sees the pictures as a numbered grid with tags (base, face, outfit, pose) and a "
                         "wishes field; the choice arrives as their next message, e.g. «References: 2 — base, face; "
                         "5 — outfit» or «Референсы: 2 — основа, лицо».",
        "note": "The pictures are shown in this order (found picture 1, 2, ...). At the start of a new figure do not "
                "generate a preview now: in one or two short lines say what was found and ask the user to pick in the "
                "grid, then wait. Do not list the pictures or their image_ids and never describe them: you cannot see "
                "them. When the user picks some, pass exactly those image_ids in references, for example "
                "references=\"preview,%s\"; references=\"found\" passes all of them. image_to_3d can use one "
                "directly when it shows the whole figure clearly." % found[-1]["image_id"],
    }


async def _pictures_menu(tool, messages, files, user, metadata, emit):
    v = tool.valves
    chat_id = _CHAT_3D.get()
    pictures = await _latest_attachments(messages, files, user)
    if not pictures:
        pictures = await _attached_images(messages, user, _MENU_MAX)
    pictures = pictures[:_MENU_MAX]
    if not pictures:
        return {"status": "error", "error": "The user has not attached any pictures in this chat. Ask them to attach them."}
    await emit.status(_L("Готовлю меню картинок…", "Preparing the pictures menu…"))
    items, unread = [], []
    for data in pictures:
        if data is None:
            unread.append("the chat server cannot give it")
            continue
        try:
            png = await _flat_async(data)
        except Exception as e:  # a HEIC file, a picture past the decoding limit: the others still make the menu
            unread.append(str(e).strip() or type(e).__name__)
            continue
        sha = _sha(png)
        pid = _history_find(v, chat_id, sha)
        if not pid:
            ref = await _upload_3d(v, png, "my", "output")
            pid = _history_add(v, chat_id, ref, "photo", size=_png_size(png), sha=sha, model="") or ref
        items.append({"n": len(items) + 1, "picture_id": pid, "png": png})
    if not items:
        error = ("None of the attached pictures could be read (%s). Ask the user to send them as JPEG or PNG, "
                 "as a smaller copy where a photo is very large." % unread[0])
        await emit.status(_L("Картинки не читаются: ", "The pictures cannot be read: ") + unread[0], True)
        return {"status": "error", "error": error}
    page = await asyncio.to_thread(_mine_html, items)
    status = _L("Ваши картинки: ", "Your pictures: ") + str(len(items))
    if unread:
        status += _L(", не удалось прочитать: %d", ", %d could not be read") % len(unread)
    await emit.status(status, True)
    listed = [{"n": it["n"], "picture_id": it["picture_id"]} for it in items]
    _remember(metadata, "my_pictures_menu", {"status": "ok", "pictures": listed})
    left_out = {}
    if unread:
        left_out = {"skipped": len(unread), "skipped_note": (
            "%d attached picture(s) could not be read and are not in the menu (%s). Say so in a few words and ask "
            "for them as JPEG or PNG, as a smaller copy where a photo is very large." % (len(unread), unread[0]))}
    return _html_response(page), dict({
        "status": "ok",
        "pictures": listed,
        "shown_to_user": "The user sees their pictures as a numbered menu with goals (figure for 3D, picture, 3D from "
                         "views) and tags per picture; the choice arrives as their next message, e.g. «My pictures "
                         "(figure for 3D): 1 [img3] — base, face; 2 [img4] — pose».",
        "note": "Do not describe the pictures or list their ids. In one short line ask the user to pick in the menu "
                "above, then wait for their choice. The ids in square brackets are picture ids both tools accept "
                "(references=\"img3,img4\", images=\"img3\", front=\"img3\").",
    }, **left_out)


# ---- threed/roads.py ----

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


# ---- threed/scan_find.py ----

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


# ---- threed/scans.py ----

import io as _sio
import math as _smath
import posixpath as _posix
import re as _re
import tempfile as _stemp
import zipfile as _zip

# A phone scan made printable at the object's real size: units and up axis read from the file, the table it
# stood on cut away (a flat bottom), dust removed, the mesh closed into one solid and smoothed, a broken
# symmetric half completed from the intact one, and horizontal sections measured for a replacement part.

SCAN_UNITS = {"m": 1000.0, "cm": 10.0, "mm": 1.0, "in": 25.4}
# how people write the four units, in both languages; "auto" (or nothing) leaves the unit to the file and its size
_UNIT_WORDS = {
    "m": ("m", "meter", "meters", "metre", "metres", "м", "метр", "метры", "метра", "метров"),
    "cm": ("cm", "centimeter", "centimeters", "centimetre", "centimetres", "см", "сантиметр", "сантиметры",
           "сантиметра", "сантиметров"),
    "mm": ("mm", "millimeter", "millimeters", "millimetre", "millimetres", "мм", "миллиметр", "миллиметры",
           "миллиметра", "миллиметров"),
    "in": ("in", "inch", "inches", '"', "дюйм", "дюймы", "дюйма", "дюймов"),
}
_UNIT_OF_WORD = {w: unit for unit, words in _UNIT_WORDS.items() for w in words}
# a Russian unit is written in any case ("в дюймах", "миллиметрами"): its stem and the endings it takes
_UNIT_STEMS = {"миллиметр": "mm", "сантиметр": "cm", "метр": "m", "дюйм": "in"}
_UNIT_ENDINGS = ("", "а", "у", "ом", "е", "ы", "ов", "ам", "ами", "ах")
SCAN_MAX_FACES = 600000
# what a scan may bring in, refused before the reader grows it and before any other step: the table search, the
# slicing and the adjacency of every face cost about a kilobyte a triangle
SCAN_READ_FACES = 2000000
SCAN_READ_VERTICES = 3 * SCAN_READ_FACES  # a triangle soup has three corners a face
# a 3MF's own unit, in millimetres (the format's list; a file without one is in millimetres)
_3MF_UNITS = {"micron": 0.001, "millimeter": 1.0, "centimeter": 10.0, "inch": 25.4, "foot": 304.8, "meter": 1000.0}
_3MF_UNIT_TEXT = {"micron": "microns", "millimeter": "millimetres", "centimeter": "centimetres", "inch": "inches",
                  "foot": "feet", "meter": "metres"}
SCAN_SMOOTH = {0: 0, 1: 4, 2: 12, 3: 30}
_ZIP_MAX_ENTRIES = 2000
_ZIP_MAX_BYTES = 1024 * 1024 * 1024  # unpacked, all entries read together
# the mesh reader parses a 3MF's XML whole, holding about 20 times its text: the XML gets the share of the
# unpack cap that fits in the same memory
_3MF_XML_FACTOR = 20
_3MF_XML_MAX_BYTES = _ZIP_MAX_BYTES // _3MF_XML_FACTOR
# textures and thumbnails are read whole but never parsed: known by their first bytes, not by a name
_3MF_PICTURE_MAGIC = (b"\x89PNG\r\n\x1a\n", b"\xff\xd8\xff")
# formats whose reader parses text: inside a zip they get the same share of the unpack cap as a 3MF's XML
_TEXT_TYPES = ("obj", "gltf", "usda", "off")
_FLOOR_BINS = 4096  # the table search's height histogram, however tall the scan
_SCAN_STUDIO_SUFFIX = re.compile(r"_[0-9a-fA-F]{6}$")
_USD_TYPES = ("usdz", "usdc", "usda", "usd")
_SCAN_ZIP_ERROR = "the zip holds no 3D model (usdz, obj, ply, glb, stl)"
_NO_SURFACE = ("the file holds a point cloud or nothing, no surface: export the scan as a mesh (OBJ, PLY with faces, "
               "GLB, USDZ or STL)")


def _unit_text(mm_per_unit):
    return _num(mm_per_unit)


def _y_up_to_z_up(mesh):
    import trimesh

    mesh.apply_transform(trimesh.transformations.rotation_matrix(_smath.pi / 2, [1, 0, 0]))
    return mesh


# -- reading --


def _zip_files(archive, what):
    """The archive's file entries, refused when there are too many or when they unpack past the cap (the
    sizes of the directory: Python's zip reader never gives more than an entry declares)."""
    infos = [i for i in archive.infolist() if not i.is_dir()]
    if len(infos) > _ZIP_MAX_ENTRIES:
        raise ValueError("the %s holds more than %d files" % (what, _ZIP_MAX_ENTRIES))
    if sum(i.file_size for i in infos) > _ZIP_MAX_BYTES:
        raise ValueError("the %s unpacks to more than 1 GiB" % what)
    return infos


def _open_zip(data, unreadable):
    try:
        return _zip.ZipFile(_sio.BytesIO(data))
    except (_zip.BadZipFile, ValueError) as e:
        raise ValueError("%s: %s" % (unreadable, e)) from None


def _3mf_picture(archive, info):
    try:
        with archive.open(info) as f:
            head = f.read(8)
    except Exception:
        return False
    return head.startswith(_3MF_PICTURE_MAGIC)


def _check_3mf(data):
    """A 3MF is a zip that the mesh reader unpacks whole into memory: it gets the zip's bounds first."""
    with _open_zip(data, "the 3MF file could not be read") as archive:
        infos = _zip_files(archive, "3MF")
        # any part may be named as a model part: all but pictures count, by the sizes the directory declares
        # (the reader never unpacks more than that)
        xml = sum(i.file_size for i in infos if not _3mf_picture(archive, i))
    if xml > _3MF_XML_MAX_BYTES:
        raise ValueError("the 3MF model unpacks to more than %d MiB, too large to read: export the scan as PLY, "
                         "GLB or STL" % (_3MF_XML_MAX_BYTES >> 20))


def _zip_pick(data):
    """(entry name, bytes, the other entries' bytes by name) of the model in a zip, read in memory only."""
    with _open_zip(data, "the zip could not be read") as archive:
        infos = _zip_files(archive, "zip")
        for i in infos:
            if _unsafe(i.filename):
                raise ValueError("the zip holds an entry with an unsafe path: %s" % i.filename)
        models = [i for i in infos if _file_type(i.filename) in SCAN_EXTS and _file_type(i.filename) != "zip"
                  and not i.filename.startswith("__MACOSX")]
        if not models:
            raise ValueError(_SCAN_ZIP_ERROR)
        rank = {t: k for k, t in enumerate(SCAN_EXTS)}
        best = min(models, key=lambda i: (rank[_file_type(i.filename)], -i.file_size))
        if best.file_size > _3MF_XML_MAX_BYTES and _zip_text(archive, best):
            raise ValueError("the %s in the zip unpacks to more than %d MiB of text, too large to read: export the "
                             "scan as binary PLY, GLB or STL" % (_file_type(best.filename).upper(),
                                                                 _3MF_XML_MAX_BYTES >> 20))
        left = [_ZIP_MAX_BYTES]

        def read(info):
            # the sizes in the directory may lie: reading stops at what is left of the cap
            with archive.open(info) as f:
                got = f.read(left[0] + 1)
            if len(got) > left[0]:
                raise ValueError("the zip unpacks to more than 1 GiB")
            left[0] -= len(got)
            return got

        body = read(best)
        companions = {}
        if _file_type(best.filename) == "gltf":
            for i in infos:
                if i is not best and not i.filename.startswith("__MACOSX"):
                    companions[i.filename] = read(i)
        return best.filename, body, companions


def _zip_text(archive, info):
    """Whether the entry is read as text: by its type, or for PLY and STL by its first bytes."""
    kind = _file_type(info.filename)
    if kind in _TEXT_TYPES:
        return True
    if kind not in ("ply", "stl"):
        return False
    try:
        with archive.open(info) as f:
            head = f.read(512)
    except Exception:
        return False
    if kind == "ply":
        return b"format ascii" in head
    return head.lstrip().startswith(b"solid") and not _stl_binary(head, info.file_size)


def _stl_binary(head, size):
    """A binary STL's header count matches its length exactly."""
    return len(head) >= 84 and 84 + 50 * int.from_bytes(head[80:84], "little") == size


def _too_many_faces(faces):
    return ValueError("the scan has about %d triangles, more than %d: reduce it in the scanning app (or a mesh "
                      "editor) and send it again" % (faces, SCAN_READ_FACES))


def _check_counts(faces, vertices=0):
    if faces > SCAN_READ_FACES:
        raise _too_many_faces(faces)
    if vertices > SCAN_READ_VERTICES:
        raise ValueError("the scan has about %d points, more than %d: reduce it in the scanning app (or a mesh "
                         "editor) and send it again" % (vertices, SCAN_READ_VERTICES))


# an OBJ point row ("v x y z") or face row ("f a b c ..."), after any blanks and followed by any blank
_OBJ_ROW = _re.compile(rb"(?:\A|(?<=[\r\n]))[ \t]*(?:v[ \t\v\f]|f[ \t\v\f]([^\r\n]*))")
# blanks to one space and every other byte to "x": a row's words are then its " x" pairs
_OBJ_WORDS = bytes(0x20 if b in b" \t\v\f" else 0x78 for b in range(256))


def _obj_counts(body):
    """(triangles, points) of an OBJ in one pass over its rows, a face of n corners counted as n - 2 triangles;
    it stops once past a limit."""
    faces = vertices = 0
    for m in _OBJ_ROW.finditer(body):
        row = m.group(1)
        if row is None:
            vertices += 1
            if vertices > SCAN_READ_VERTICES:
                break
            continue
        row = row.translate(_OBJ_WORDS)
        faces += max(row.count(b" x") + (row[:1] == b"x") - 2, 0)
        if faces > SCAN_READ_FACES:
            break
    return faces, vertices


def _ply_counts(body):
    """(faces, vertices) a PLY header declares; a binary body shorter than its declared rows is refused."""
    end = body.find(b"end_header")
    if end < 0 or end > 65536:
        return 0, 0  # the reader refuses it
    sizes = {"char": 1, "uchar": 1, "int8": 1, "uint8": 1, "short": 2, "ushort": 2, "int16": 2, "uint16": 2,
             "int": 4, "uint": 4, "int32": 4, "uint32": 4, "float": 4, "float32": 4, "double": 8, "float64": 8}
    binary, elements = False, []
    for raw in body[:end].decode("latin-1").splitlines():
        words = raw.split()
        if len(words) >= 2 and words[0] == "format":
            binary = words[1] != "ascii"
        elif len(words) >= 3 and words[0] == "element":
            try:
                count = int(words[2])
            except ValueError:
                raise ValueError("the PLY header is broken: %s" % raw.strip()[:80]) from None
            if count < 0:
                raise ValueError("the PLY header is broken: %s" % raw.strip()[:80])
            elements.append([words[1], count, 0])
        elif len(words) >= 3 and words[0] == "property" and elements:
            # a list holds at least its own count; a row at least one byte
            elements[-1][2] += sizes.get(words[2] if words[1] == "list" else words[1], 1)
    counts = {name: count for name, count, _ in elements}
    faces, vertices = counts.get("face", 0), counts.get("vertex", 0)
    _check_counts(faces, vertices)
    if binary:
        need = sum(count * max(1, row) for _, count, row in elements)
        if need > len(body) - end:
            raise ValueError("the PLY file declares %d points and %d faces but holds far less data: it is cut short "
                             "or broken" % (vertices, faces))
    return faces, vertices


def _off_counts(body):
    words = []
    for raw in body[:65536].split(b"\n"):
        line = raw.split(b"#", 1)[0].split()
        words.extend(line)
        if len(words) >= 3 + (1 if words and not words[0][:1].isdigit() else 0):
            break
    if words and not words[0][:1].isdigit():
        words = words[1:]
    try:
        vertices, faces = int(words[0]), int(words[1])
    except (IndexError, ValueError):
        return 0, 0  # the reader refuses it
    return faces, vertices


_GLTF_COMPONENT = {5120: 1, 5121: 1, 5122: 2, 5123: 2, 5125: 4, 5126: 4}
_GLTF_TYPE = {"SCALAR": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4, "MAT2": 4, "MAT3": 9, "MAT4": 16}


def _gltf_counts(body, kind, sizes):
    """(faces, vertices) a glTF or GLB declares, every accessor held to the data it names: a count with no
    data behind it would be filled in by the reader."""
    binary = 0
    if kind == "glb":
        if len(body) < 20 or body[:4] != b"glTF":
            return 0, 0  # the reader refuses it
        length = int.from_bytes(body[12:16], "little")
        if length > len(body) - 20:
            raise ValueError("the GLB file is cut short")
        text = body[20:20 + length]
        rest = body[20 + length:]
        if len(rest) >= 8:
            binary = min(int.from_bytes(rest[:4], "little"), len(rest) - 8)
    else:
        text = body
    try:
        doc = json.loads(text)
    except (ValueError, RecursionError):
        return 0, 0  # the reader refuses it
    if not isinstance(doc, dict):
        return 0, 0

    def items(key):
        got = doc.get(key)
        return [x if isinstance(x, dict) else {} for x in got] if isinstance(got, list) else []

    def whole(value):
        return value if isinstance(value, int) and not isinstance(value, bool) and value >= 0 else None

    buffers = []
    for k, b in enumerate(items("buffers")):
        uri = b.get("uri")
        if not isinstance(uri, str):
            have = binary if k == 0 else 0
        elif uri.startswith("data:"):
            have = len(uri) * 3 // 4
        else:
            # a file the zip does not hold is refused by the resolver, with its name
            have = sizes.get(_posix.normpath(uri.replace("\\", "/")))
        buffers.append(have)
    views = []
    for view in items("bufferViews"):
        at, length = whole(view.get("buffer")), whole(view.get("byteLength"))
        if at is None or at >= len(buffers) or length is None or (
                buffers[at] is not None and (whole(view.get("byteOffset", 0)) or 0) + length > buffers[at]):
            raise ValueError("the glTF file names data it does not hold (a buffer view past its buffer)")
        views.append(length)
    accessors = []
    for acc in items("accessors"):
        count = whole(acc.get("count"))
        if count is None:
            raise ValueError("the glTF file has an accessor without a count")
        at = whole(acc.get("bufferView"))
        size = _GLTF_COMPONENT.get(acc.get("componentType"), 4) * _GLTF_TYPE.get(acc.get("type"), 1)
        if count and (at is None or at >= len(views) or (whole(acc.get("byteOffset", 0)) or 0) + count * size
                      > views[at]):
            raise ValueError("the glTF file declares %d values that it does not hold: it is cut short or broken"
                             % count)
        accessors.append(count)

    def counted(index):
        i = whole(index)
        return accessors[i] if i is not None and i < len(accessors) else 0

    per_mesh = []
    for mesh in items("meshes"):
        faces = vertices = 0
        prims = mesh.get("primitives") if isinstance(mesh.get("primitives"), list) else []
        for prim in prims:
            prim = prim if isinstance(prim, dict) else {}
            attrs = prim.get("attributes") if isinstance(prim.get("attributes"), dict) else {}
            corners = counted(prim["indices"]) if "indices" in prim else counted(attrs.get("POSITION"))
            faces += corners // 3
            vertices += counted(attrs.get("POSITION"))
        per_mesh.append((faces, vertices))
    # the reader builds a copy of a mesh for every node that shows it
    used = [whole(n.get("mesh")) for n in items("nodes")]
    placed = [per_mesh[i] for i in used if i is not None and i < len(per_mesh)]
    faces = max(sum(f for f, _ in placed), sum(f for f, _ in per_mesh))
    vertices = max(sum(v for _, v in placed), sum(v for _, v in per_mesh))
    return faces, vertices


def _declared_counts(body, kind, sizes=None):
    """Refuses a scan whose declared or countable size is past the limits, before its reader runs."""
    if kind == "obj":
        faces, vertices = _obj_counts(body)
    elif kind == "ply":
        faces, vertices = _ply_counts(body)
    elif kind == "off":
        faces, vertices = _off_counts(body)
    elif kind == "stl":
        if _stl_binary(body[:84], len(body)) or not body[:1024].lstrip().startswith(b"solid"):
            faces = max(0, len(body) - 84) // 50
        else:
            faces = body.count(b"endfacet")
        vertices = 0
    elif kind in ("gltf", "glb"):
        faces, vertices = _gltf_counts(body, kind, sizes or {})
    else:
        return
    _check_counts(faces, vertices)


def _zip_resolver(folder, companions):
    """A glTF resolver that hands out only files of the zip, relative to the glTF's folder."""
    import trimesh

    class _Inside(trimesh.resolvers.Resolver):
        def __init__(self):
            pass

        def get(self, name):
            rel = _posix.normpath(_posix.join(folder, str(name).replace("\\", "/")))
            if rel.startswith("../") or rel == ".." or rel.startswith("/") or rel not in companions:
                raise ValueError("the glTF needs %s, which was not sent with it: send a ZIP of the glTF and its files, "
                                 "or a GLB" % name)
            return companions[rel]

        def keys(self):
            head = folder + "/" if folder else ""
            return [k[len(head):] for k in companions if k.startswith(head)]

        def write(self, name, data):
            raise ValueError("read only")

        def namespaced(self, namespace):
            return _zip_resolver(_posix.join(folder, namespace), companions)

    return _Inside()


def _usd_check_inside(path, folder):
    """Refuses a stage whose layers name files outside its own temporary folder (sublayers, references,
    payloads, followed through every layer before the stage is composed)."""
    from pxr import Sdf

    root = os.path.realpath(folder)
    seen, todo = set(), [path]
    while todo:
        current = todo.pop()
        if current in seen:
            continue
        seen.add(current)
        layer = Sdf.Layer.FindOrOpen(current)
        if layer is None:
            continue
        for dep in layer.GetCompositionAssetDependencies():
            resolved = layer.ComputeAbsolutePath(dep)
            outer = resolved.split("[", 1)[0] if "[" in resolved else resolved
            real = os.path.realpath(outer) if outer else ""
            if not real or (real != root and not real.startswith(root + os.sep)):
                raise ValueError("the USD file refers to a file outside itself: %s" % dep)
            todo.append(resolved)


def _usd_mesh(data, file_type):
    """The meshes of a USD stage in world space as one mesh, with the stage's metres per unit and up axis."""
    try:
        from pxr import Usd, UsdGeom
    except ImportError:
        raise ValueError("reading USDZ needs usd-core: run «Check and repair the installation» in Tavro Studio, or "
                         "export the scan as OBJ, PLY or GLB") from None
    import trimesh

    with _stemp.TemporaryDirectory(prefix="tavro_usd_") as folder:
        path = os.path.join(folder, "scan." + file_type)
        with open(path, "wb") as f:
            f.write(data)
        _usd_check_inside(path, folder)
        stage = Usd.Stage.Open(path)
        if stage is None:
            raise ValueError("the USD file could not be read")
        mpu = stage.GetMetadata("metersPerUnit") if stage.HasAuthoredMetadata("metersPerUnit") else 0.01
        up = str(UsdGeom.GetStageUpAxis(stage) or "Y").lower()
        cache = UsdGeom.XformCache()
        parts, faces_in, points_in = [], 0, 0
        for prim in stage.Traverse():
            if not prim.IsA(UsdGeom.Mesh):
                continue
            geom = UsdGeom.Mesh(prim)
            # the counts first: every face and point of the stage is counted before the next array is read.
            # USD tells an array's length only by reading it (the size constraint is the writer's word), so
            # this one array is read whole: four bytes a face, well within the ceiling the worker sets
            counts = geom.GetFaceVertexCountsAttr().Get()
            if not counts:
                continue
            sides = np.asarray(counts, dtype=np.int64)
            faces_in += int(np.maximum(sides - 2, 0).sum())
            _check_counts(faces_in)
            points = geom.GetPointsAttr().Get()
            points_in += len(points) if points else 0
            _check_counts(faces_in, points_in)
            indices = geom.GetFaceVertexIndicesAttr().Get() if points else None
            if not points or not indices:
                continue
            pts = np.asarray(points, dtype=np.float64).reshape(-1, 3)
            m = np.asarray(cache.GetLocalToWorldTransform(prim), dtype=np.float64).reshape(4, 4)
            world = np.hstack([pts, np.ones((len(pts), 1))]) @ m  # row vectors
            tris = _fan_triangles(sides, np.asarray(indices, dtype=np.int64), len(pts))
            if len(tris):
                parts.append(trimesh.Trimesh(vertices=world[:, :3], faces=tris, process=False))
    if not parts:
        raise ValueError("no mesh in the USD file")
    return trimesh.util.concatenate(parts), float(mpu) * 1000.0, up


def _fan_triangles(sides, idx, points):
    """Each polygon of `sides` corners (taken in turn from idx) as a fan of triangles, in arrays."""
    if (sides < 0).any() or int(sides.sum()) > len(idx):
        raise ValueError("the USD file is broken: its faces name more corners than it holds")
    starts = np.cumsum(sides) - sides
    fan = np.maximum(sides - 2, 0)
    face = np.repeat(np.arange(len(sides)), fan)
    k = np.arange(int(fan.sum())) - np.repeat(np.cumsum(fan) - fan, fan) + 1
    first = starts[face]
    tris = np.column_stack([idx[first], idx[first + k], idx[first + k + 1]])
    if len(tris) and (tris.min() < 0 or tris.max() >= points):
        raise ValueError("the USD file is broken: its faces name points it does not hold")
    return tris


def _told_unit(units):
    """The unit the user named ("m", "cm", "mm" or "in"), or "" for none ("auto"); ValueError naming the word
    when it is no unit: a unit that was given is never swapped for a guess."""
    if units is None or isinstance(units, bool):
        return ""
    import unicodedata

    word = " ".join(unicodedata.normalize("NFKC", str(units)).split()).lower().rstrip(".")
    if word in ("", "auto"):
        return ""
    for said in (word, word.split(" ", 1)[1] if word.split(" ", 1)[0] in ("in", "в", "во") and " " in word else ""):
        if said in _UNIT_OF_WORD:
            return _UNIT_OF_WORD[said]
        for stem, unit in _UNIT_STEMS.items():
            if said.startswith(stem) and said[len(stem):] in _UNIT_ENDINGS:
                return unit
    shown = str(units).strip()
    shown = shown if len(shown) <= 40 else shown[:39] + "…"
    raise ValueError("units \"%s\" is no unit the scan can be read in: give auto, mm, cm, m or in (millimetres, "
                     "centimetres, metres, inches; мм, см, м, дюймы)" % shown)


def _scan_units(kind, mesh, told, file_unit=""):
    """(mm per unit, units text, up axis) of a non-USD scan; file_unit is the unit a 3MF names."""
    unit = str(file_unit or "millimeter").strip().lower()
    unit = next((u for u in (unit, unit[:-1], unit[:-2]) if u in _3MF_UNITS), unit)  # the reader says "millimeters"
    if told in SCAN_UNITS:
        mm, text = SCAN_UNITS[told], told + " (as told)"
    elif kind in ("gltf", "glb"):
        mm, text = 1000.0, "metres (glTF)"
    elif kind == "3mf" and unit in _3MF_UNITS:
        mm, text = _3MF_UNITS[unit], "%s (3MF)" % _3MF_UNIT_TEXT[unit]
    elif kind == "3mf":
        raise ValueError("the 3MF file names an unknown unit \"%s\": give units (mm, cm, m or in)" % unit[:20])
    elif float(np.max(mesh.extents)) < 5:
        mm, text = 1000.0, "metres (guessed: the model is under 5 units across)"
    else:
        mm, text = 1.0, "millimetres (guessed from the size)"
    return mm, text, "z" if kind in ("stl", "3mf", "off") else "y"


def _trimesh_scan(body, kind, resolver):
    import trimesh

    try:
        # the shape alone: the readers open textures with Pillow by every format it knows (PostScript
        # through Ghostscript among them), and no texture is used
        loaded = trimesh.load(_sio.BytesIO(body), file_type=kind, force="mesh", process=False, resolver=resolver,
                              skip_materials=True)
    except ValueError:
        raise
    except Exception as e:
        raise ValueError("the %s file could not be read: %s" % (kind.upper(), str(e) or type(e).__name__)) from None
    if not isinstance(loaded, trimesh.Trimesh) or len(loaded.faces) == 0:
        raise ValueError(_NO_SURFACE)
    _check_counts(len(loaded.faces), len(loaded.vertices))
    unit = str((loaded.metadata or {}).get("units") or "")
    # geometry only: corners split by texture seams or an STL's loose triangles are joined again
    mesh = trimesh.Trimesh(vertices=np.asarray(loaded.vertices, dtype=np.float64),
                           faces=np.asarray(loaded.faces), process=False)
    mesh.merge_vertices(merge_tex=True, merge_norm=True)
    return _touching_bodies_apart(mesh), unit


def _touching_bodies_apart(mesh):
    """Joining corners at one place joins bodies that touch (tiles side by side): the edges where they meet
    are shared by four faces or more, and faces lying on each other become twins. Around such an edge each
    face is paired with the face of the other winding met first turning from it through its own material; the
    faces so paired, and across every plain edge (never between twins), are one body, and every body gets its
    own corners again, closed on its own."""
    faces = np.asarray(mesh.faces, dtype=np.int64)
    if len(faces) == 0:
        return mesh
    edges = np.sort(faces[:, [0, 1, 1, 2, 2, 0]].reshape(-1, 2), axis=1)
    _, e_inv, e_counts = np.unique(edges, axis=0, return_inverse=True, return_counts=True)
    e_inv = e_inv.reshape(-1)
    if not (e_counts > 2).any():
        return mesh
    from scipy import sparse
    from scipy.sparse.csgraph import connected_components

    _, f_inv, f_counts = np.unique(np.sort(faces, axis=1), axis=0, return_inverse=True, return_counts=True)
    twin = f_counts[f_inv.reshape(-1)] > 1
    pairs = np.asarray(mesh.face_adjacency).reshape(-1, 2)
    links = [pairs[~twin[pairs[:, 0]] | ~twin[pairs[:, 1]]]]
    v = np.asarray(mesh.vertices, dtype=np.float64)
    normals = np.asarray(mesh.face_normals, dtype=np.float64)
    crowded = np.flatnonzero(e_counts[e_inv] > 2)  # half-edges, as face * 3 + side
    order = np.argsort(e_inv[crowded], kind="stable")
    crowded = crowded[order]
    starts = np.flatnonzero(np.r_[True, np.diff(e_inv[crowded]) != 0])
    for group in np.split(crowded, starts[1:]):
        fs, sides = group // 3, group % 3
        a, b = faces[fs, sides], faces[fs, (sides + 1) % 3]
        u = a[0]
        d = v[b[0]] - v[a[0]]
        d /= max(np.linalg.norm(d), 1e-12)
        third = v[faces[fs, (sides + 2) % 3]] - v[u]
        wing = third - np.outer(third @ d, d)
        wing /= np.maximum(np.linalg.norm(wing, axis=1), 1e-12)[:, None]
        ref, side = wing[0], np.cross(d, wing[0])
        angle = np.arctan2(wing @ side, wing @ ref)
        forward = a == u  # the half-edge runs along d
        for k in range(len(fs)):
            turn = 1.0 if np.dot(np.cross(wing[k], -normals[fs[k]]), d) > 0 else -1.0
            mates = np.flatnonzero(forward != forward[k])
            if len(mates) == 0:
                continue
            gap = np.mod(turn * (angle[mates] - angle[k]), 2 * np.pi)
            gap[gap < 1e-9] = 2 * np.pi  # a face lying on this one closes nothing
            links.append(np.array([[fs[k], fs[mates[int(np.argmin(gap))]]]]))
    links = np.concatenate(links)
    n = len(faces)
    graph = sparse.coo_matrix((np.ones(len(links), dtype=np.int8), (links[:, 0], links[:, 1])), shape=(n, n))
    count, labels = connected_components(graph, directed=False)
    if count <= 1:
        return mesh
    return mesh.submesh([np.flatnonzero(labels == c) for c in range(count)], append=True)


def _load_scan(data, name, units="auto"):
    """The scan as a mesh in millimetres with Z up, and how it was read."""
    kind = _file_type(name)
    resolver = _zip_resolver("", {})  # a glTF sent alone reads nothing from the disk
    sizes = {}
    if kind == "zip":
        name, data, companions = _zip_pick(data)
        kind = _file_type(name)
        resolver = _zip_resolver(_posix.dirname(name), companions)
        folder = _posix.dirname(name)
        sizes = {(k[len(folder) + 1:] if folder else k): len(v) for k, v in companions.items()
                 if not folder or k.startswith(folder + "/")}
    if kind not in SCAN_EXTS:
        raise ValueError("unknown 3D format .%s: send USDZ, OBJ, PLY, GLB, STL or a ZIP of them" % kind)
    told = _told_unit(units)
    if kind in _USD_TYPES:
        mesh, stage_mm, up = _usd_mesh(data, kind)
        if told in SCAN_UNITS:
            mm, text = SCAN_UNITS[told], told + " (as told)"
        else:
            mm = stage_mm
            text = "from the USD file" + (" (metres)" if abs(mm - 1000.0) < 1e-9
                                          else " (%s mm per unit)" % _unit_text(mm))
    else:
        if kind == "3mf":
            _check_3mf(data)
        _declared_counts(data, kind, sizes)
        mesh, unit = _trimesh_scan(data, kind, resolver)
        mm, text, up = _scan_units(kind, mesh, told, unit if kind == "3mf" else "")
    mesh.apply_scale(mm)
    if up == "y":
        _y_up_to_z_up(mesh)
    return mesh, {"format": kind, "units": text, "up": "z" if up == "z" else "y"}


# -- the table --


def _plane_fit(centres, weights):
    a = np.column_stack([centres[:, 0], centres[:, 1], np.ones(len(centres))])
    w = np.sqrt(np.maximum(weights, 0.0))
    coef, *_ = np.linalg.lstsq(a * w[:, None], centres[:, 2] * w, rcond=None)
    return coef


def _plane_dist(coef, points):
    a, b, c = coef
    return (points[:, 2] - (a * points[:, 0] + b * points[:, 1] + c)) / _smath.sqrt(a * a + b * b + 1.0)


def _upward_direction(normals, areas, up):
    """The direction most of the upward area faces (a tilted table's, with the object's tops on it): the
    area-weighted mean of the upward normals, narrowed to those within 8° of it."""
    n = np.asarray(normals)[up]
    w = np.asarray(areas)[up]
    d = np.array([0.0, 0.0, 1.0])
    for cone in (30.0, 15.0, 8.0, 8.0):
        near = n @ d >= _smath.cos(_smath.radians(cone))
        if not near.any():
            break
        mean = (n[near] * w[near, None]).sum(axis=0)
        if not np.linalg.norm(mean) > 0:
            break
        d = mean / np.linalg.norm(mean)
    return d


def _floor_plane(mesh, t):
    """(unit normal, offset, noise) of the table under the object, or None. A table tilted up to 25° is
    looked for level: the mesh is turned by the tilt of its upward faces before the height bins."""
    normals, areas = np.asarray(mesh.face_normals), np.asarray(mesh.area_faces)
    total = float(areas.sum())
    up = normals[:, 2] >= _smath.cos(_smath.radians(30))
    if total <= 0 or areas[up].sum() < 0.05 * total:
        return None
    level = np.eye(3)
    facing = _upward_direction(normals, areas, up)
    if facing[2] < 1.0 - 1e-9:
        level = _rotation_onto(facing, [0.0, 0.0, 1.0])
    found = _level_floor_plane(mesh, t, level)
    if found is None:
        return None
    normal, offset, noise = found
    normal = level.T @ normal  # back to the scan's own frame; normal . p keeps its value under a turn
    if _too_steep(normal):
        return None
    return normal, offset, noise


_EXACT_FLAT = 0.001  # mm: a flat face this exact is drawn, not scanned


def _too_steep(normal):
    """Whether a table plane tilts more than 25°, to the tenth of a degree its tilt is told in (a table laid at 25°
    measures a few thousandths more through its noise)."""
    return round(_smath.degrees(_smath.acos(min(1.0, float(normal[2])))), 1) > 25.0


def _closed_solid(mesh):
    """The mesh wound outward when it is closed and bounds a solid, however its writer wound the triangles (a
    turned triangle makes no scan of an exact model); None when it is open. Outward before the table is looked
    for: a model wound inside out has its bottom facing up, as a table's top does."""
    if not mesh.is_watertight:
        return None
    if mesh.is_winding_consistent:
        wound = mesh
    else:
        wound = mesh.copy()
        wound.fix_normals(multibody=False)
        if not wound.is_winding_consistent:
            return None
    if wound.volume < 0:  # all of it inside out: turned as one, so that a hollow's inner wall stays inward
        wound = wound.copy() if wound is mesh else wound
        wound.invert()
    return wound


def _level_floor_plane(mesh, t, level):
    """The table search in the mesh turned by `level` (3 x 3): (unit normal, offset, noise) in that frame."""
    verts = np.asarray(mesh.vertices, dtype=np.float64) @ level.T
    normals = np.asarray(mesh.face_normals) @ level.T
    areas = np.asarray(mesh.area_faces)
    centres = np.asarray(mesh.triangles_center, dtype=np.float64) @ level.T
    total = float(areas.sum())
    up = normals[:, 2] >= _smath.cos(_smath.radians(30))
    if total <= 0 or areas[up].sum() < 0.05 * total:
        return None
    zmin, zmax = (float(verts[:, 2].min()), float(verts[:, 2].max())) if len(verts) else (np.nan, np.nan)
    if not (_smath.isfinite(zmin) and _smath.isfinite(zmax)):
        return None
    # a stray point far away makes the height huge: the bins widen so that their number stays bounded (the
    # tolerance of the plane stays t)
    w = max(t, 0.6 * (zmax - zmin) / _FLOOR_BINS)
    edges = np.linspace(zmin, zmin + w * (int(0.6 * (zmax - zmin) / w) + 1), int(0.6 * (zmax - zmin) / w) + 2)
    if len(edges) < 2:
        return None
    up_idx = np.flatnonzero(up)
    weights, _ = np.histogram(centres[up_idx, 2], bins=edges, weights=areas[up_idx])
    for b in np.argsort(-weights, kind="stable")[:5]:
        if weights[b] < 0.06 * total:
            break
        middle = (edges[b] + edges[b + 1]) / 2.0
        sel = up_idx[np.abs(centres[up_idx, 2] - middle) <= (w + t) / 2.0]
        coef = None
        for _ in range(2):
            if len(sel) < 3:
                break
            coef = _plane_fit(centres[sel], areas[sel])
            sel = up_idx[np.abs(_plane_dist(coef, centres[up_idx])) <= t]
        if coef is None or len(sel) < 3:
            continue
        a, bb, c = coef
        normal = np.array([-a, -bb, 1.0])
        normal /= np.linalg.norm(normal)
        if _too_steep(level.T @ normal):
            continue
        if areas[sel].sum() < 0.05 * total:
            continue
        if np.mean(_plane_dist(coef, verts) > -2 * t) < 0.9:
            continue
        above = _plane_dist(coef, centres) > max(2 * t, 1.0)
        if areas[above].sum() < 0.01 * total:
            continue
        noise = float(np.percentile(np.abs(_plane_dist(coef, centres[sel])), 90))
        offset = float(c * normal[2])  # the plane's points p satisfy normal . p = offset
        return normal, offset, noise
    return None


# -- cleaning --


def _cap_bottom(mesh, z):
    """Closes the open cut at height z with a floor facing down; a hole through the object stays open."""
    import manifold3d
    import trimesh
    from shapely.geometry import Polygon

    loops = []
    try:
        outline = mesh.outline()
        discrete = outline.discrete
    except Exception:
        discrete = []
    for loop in discrete:
        loop = np.asarray(loop)
        if len(loop) < 4 or not np.allclose(loop[0], loop[-1]) or np.abs(loop[:, 2] - z).max() > 0.0001:
            continue
        poly = Polygon(loop[:-1, :2]).buffer(0)
        if not poly.is_empty:
            loops.append(poly)
    if not loops:
        return mesh
    region = loops[0]
    for poly in loops[1:]:
        region = region.symmetric_difference(poly)  # even-odd: a loop inside another is a hole
    pieces = [p for p in getattr(region, "geoms", [region]) if isinstance(p, Polygon) and p.area > 0.01]
    floors = []
    for poly in pieces:
        from shapely.geometry.polygon import orient

        poly = orient(poly, 1.0)  # outline counter-clockwise, holes clockwise
        rings = [np.asarray(poly.exterior.coords)[:-1, :2]] + [np.asarray(r.coords)[:-1, :2] for r in poly.interiors]
        tris = np.asarray(manifold3d.triangulate(rings), dtype=np.int64).reshape(-1, 3)
        flat = np.vstack(rings)
        vertices = np.column_stack([flat, np.full(len(flat), z)])
        floors.append(trimesh.Trimesh(vertices=vertices, faces=tris[:, ::-1], process=False))  # facing down
    if not floors:
        return mesh
    joined = trimesh.util.concatenate([mesh] + floors)
    joined.merge_vertices(digits_vertex=4)
    return joined


_SEALED_WORK = 20000000  # triangle-and-point pairs the search for sealed hollows may weigh
_SEALED_PIECES = 64  # and the largest small pieces it looks at (a scan's dust may be thousands)


def _sealed_inside(mesh, labels, small, big):
    """Of the small pieces (largest first), the closed ones wholly inside a large piece: a hollow's wall (or an
    island in it), which is part of the object, never dust around it. The search stops at its work bound."""
    order = np.argsort(labels, kind="stable")
    starts = np.searchsorted(labels[order], np.arange(len(np.bincount(labels)) + 1))
    faces_of = lambda c: order[starts[c]:starts[c + 1]]  # noqa: E731
    outers = [mesh.submesh([faces_of(c)], append=True) for c in big]
    boxes = [np.asarray(o.bounds) for o in outers]
    work, inside = 0, []
    for c in small[:_SEALED_PIECES]:
        piece = mesh.submesh([faces_of(c)], append=True)
        if not piece.is_watertight:
            continue
        lo, hi = piece.bounds
        v = np.asarray(piece.vertices, dtype=np.float64)
        probes = v[np.unique(np.linspace(0, len(v) - 1, min(len(v), 8)).astype(np.int64))]
        for outer, box in zip(outers, boxes):
            if not (np.all(box[0] <= lo) and np.all(hi <= box[1])):
                continue
            work += len(probes) * len(outer.faces)
            if work > _SEALED_WORK:
                return inside
            tri = outer.triangles
            if all(abs(_winding_number(tri, p)) > 0.5 for p in probes):
                inside.append(c)
                break
    return inside


_DUST_SIDE = 0.05  # a piece this share of the longest piece's length is part of the object, whatever its surface
_DUST_MM = 2.0  # and one no longer than this along any side is dust, whatever its share: below what a phone scan resolves


def _keep_object(mesh, mm=1.0):
    """The largest piece by area, every piece of at least a tenth of it, every piece long against the longest one
    (a block of a CAD export, a part beside the object: its surface says little) and every closed piece sealed
    inside one of those; how many went, and the longest side of each piece that went. mm: millimetres per unit of
    the mesh, what dust and a body are told apart in."""
    count, labels = _face_shells(mesh)
    if count <= 1:
        return mesh, 0, []
    area = np.bincount(labels, weights=mesh.area_faces, minlength=count)
    side = _shell_sides(mesh, labels, count)
    # a long piece has a body too: a sliver of noise thinner than a millimetre is nothing a scan resolves
    big = (area >= 0.1 * area.max()) | ((side >= _DUST_SIDE * side.max()) & (side * mm > _DUST_MM)
                                        & (_shell_thickness(mesh, labels, count) * mm >= _BODY_MM))
    small = [int(c) for c in np.argsort(-area, kind="stable") if not big[c]]
    keep = np.concatenate([np.flatnonzero(big), np.asarray(_sealed_inside(mesh, labels, small,
                                                                          np.flatnonzero(big)), dtype=np.int64)])
    kept = mesh.submesh([np.flatnonzero(np.isin(labels, keep))], append=True)
    return kept, int(count - len(keep)), [float(side[c]) for c in range(count) if c not in set(keep.tolist())]


def _dust_text(widths_mm):
    return _dropped_text(widths_mm, "a tenth of the object's surface, and under %d%% of its length or %s mm, or "
                                    "thinner than %s mm" % (round(100 * _DUST_SIDE), _num(_DUST_MM), _num(_BODY_MM)))


_REPAIR_MIN_FACES = 20  # an open piece smaller than this is scan dust, never worth a repair


def _closed_manifold(mesh, limit):
    """One closed solid of the scan's pieces: closed ones as they are, however few their triangles, the rest
    repaired each on its own; and how many pieces went (open dust, failed repairs)."""
    if len(mesh.faces) > limit:
        mesh = _decimated(mesh, limit)
    count, labels = _face_shells(mesh)
    shells, dropped = [], 0
    for c in range(count):
        faces = np.flatnonzero(labels == c)
        piece = mesh.submesh([faces], append=True)
        closed = piece.is_watertight and piece.is_winding_consistent
        if not closed and len(faces) < _REPAIR_MIN_FACES:
            dropped += 1
            continue
        piece, how = _repaired_piece(piece)
        if piece is None:
            dropped += 1
            continue
        if how.startswith("open: "):
            # a repair that would drop most of a piece is never taken: the part would be measured without it
            lo, hi = piece.bounds
            raise ValueError("the scan could not be closed without losing part of it: the repair of its piece of "
                             "%s mm would keep only %s; scan it again from all sides"
                             % (" × ".join("%.1f" % x for x in hi - lo), how[len("open: "):]))
        piece.fix_normals(multibody=False)
        shells.append(piece)
    # a shell sealed inside another is the wall of a hollow: it is taken away, never filled in
    solid = _solid_of_shells(shells)
    if solid is None or solid.is_empty():
        raise ValueError("the scan could not be closed into a solid: scan it again from all sides")
    return solid, dropped


def _smooth(mesh, passes, pinned=None):
    """Taubin passes over the umbrella Laplacian, 0.5 on even passes and -0.53 on odd ones; pinned vertices
    go back to their place after every pass."""
    if passes <= 0 or len(mesh.vertices) == 0:
        return mesh
    mean, lonely = _neighbour_mean(mesh)
    v = np.asarray(mesh.vertices, dtype=np.float64).copy()
    keep = None if pinned is None else np.asarray(pinned)
    fixed = v[keep].copy() if keep is not None and keep.size else None
    for k in range(int(passes)):
        step = mean @ v - v
        step[lonely] = 0.0
        v += (_TAUBIN_SHRINK if k % 2 == 0 else _TAUBIN_INFLATE) * step
        if fixed is not None:
            v[keep] = fixed
    mesh.vertices = v
    return mesh


# -- symmetry --


def _plane_score(tests, tree, normal, offset):
    d = tests @ normal - offset
    mirrored = tests - 2.0 * d[:, None] * normal[None, :]
    dist, _ = tree.query(mirrored)
    dist = np.sort(dist)
    return float(dist[: max(1, len(dist) // 2)].mean())


_SYM_ADDED = 0.001  # share of the volume a completion must add, once worn by the noise, to have completed anything


def _noise_sd(mesh):
    """The spread of a scan's surface noise (mm), the lesser of two readings that the surface's own shape can
    only inflate: how far each corner lies off the mean of its neighbours along its normal (a coarse exact mesh
    has every corner on an edge of its facets, so this reads its faceting as noise), and how far the surface
    strays from a plane fitted to each small patch of it (a patch spans a few corners, so curves bend it a
    little and facets not at all)."""
    if len(mesh.vertices) == 0 or len(mesh.edges_unique) == 0:
        return 0.0
    mean_of_neighbours, lonely = _neighbour_mean(mesh)
    v = np.asarray(mesh.vertices, dtype=np.float64)
    off = np.einsum("ij,ij->i", mean_of_neighbours @ v - v, np.asarray(mesh.vertex_normals))[~lonely]
    # a corner's own noise and its neighbours' mean (about six of them) together spread about 1.08 times as far
    corners = float(np.median(np.abs(off))) / 0.6745 / 1.08 if len(off) else 0.0
    # patches of two widths: the noise reads alike in both (within a sixth), while a coarse mesh's rims and bends,
    # which patches as wide as its facets straddle, make the wider read many times more
    wide = _patch_noise(mesh, _PATCH_SPAN)
    narrow = _patch_noise(mesh, _PATCH_SPAN_NARROW) / _PATCH_NARROW
    return min(corners, narrow if wide > _PATCH_STRADDLED * narrow else wide)


_PATCH_POINTS = 24  # surface points a patch is fitted to
_PATCH_SPAN = 2.0  # patch radius in corner spacings: a few corners' noise shows in it
_PATCH_SPREAD = 0.38  # median distance from a patch's plane of a surface whose corners spread by 1 (a little less where
# the noise is a good share of the spacing: the corners' own reading bounds it there)
_PATCH_SPAN_NARROW = 1.5
_PATCH_NARROW = 0.78  # what the narrower patches read of the noise the wider read (0.69-0.85 on jittered surfaces)
_PATCH_STRADDLED = 2.0  # the wider reading this many times the narrower: its patches straddle the facets' rims


def _patch_noise(mesh, span):
    """The median distance of surface points from the plane fitted to their nearest neighbours, in noise
    spreads (calibrated on jittered surfaces); span: the patches' radius in corner spacings."""
    from scipy.spatial import cKDTree

    area = float(mesh.area)
    if not area > 0 or len(mesh.vertices) < 2:
        return 0.0
    # the spacing of the corners, whatever the triangles' shape: a drawn mesh's long slivers are narrow
    spacing = float(np.median(cKDTree(mesh.vertices).query(mesh.vertices, k=2)[0][:, 1]))
    count = int(min(200000, max(4000, _PATCH_POINTS * area / (np.pi * (span * spacing) ** 2))))
    points, _ = _sample_surface(mesh, count)
    probes = points[:: max(1, count // 3000)]
    _, idx = cKDTree(points).query(probes, k=_PATCH_POINTS)
    patch = points[idx]
    centre = patch.mean(axis=1)
    spread = patch - centre[:, None, :]
    _, vectors = np.linalg.eigh(np.einsum("nki,nkj->nij", spread, spread))
    dist = np.abs(np.einsum("ni,ni->n", probes - centre, vectors[:, :, 0]))
    return float(np.median(dist)) / _PATCH_SPREAD


_SYM_THICK_SDS = 3.0  # what a completion adds counts only where it is thicker than this many noise spreads
_SYM_THICK_MIN = 0.3  # mm: and never thinner than this, the rounding of the facets of a curved cut
_SYM_ROUND = 0.8  # a body is round when this share of the planes through it score alike
_SYM_DENSE = 100000  # surface samples the plane through a round body's feature is judged on


def _thick_added(before, after, noise):
    """The volume of what a completion adds that is thicker than the noise all round (mm³): what is left of it
    once worn away by that much from every side (its copies moved that far in 14 directions, intersected). A
    skin the noise makes where the copy stands proud wears away, a missing ear or end does not."""
    if after is None:
        return 0.0
    added = after - before
    if added.is_empty() or added.volume() <= 0:
        return 0.0
    worn = _worn(added, max(_SYM_THICK_MIN, _SYM_THICK_SDS * noise))
    return 0.0 if worn is None else float(worn.volume())


def _worn(solid, least):
    """What is left of a solid worn away by least from every side (its copies moved that far in 14 directions,
    intersected), or None when nothing is."""
    worn = solid
    for d in _WEAR_DIRECTIONS:
        worn = worn ^ solid.translate(tuple(least * d))
        if worn.is_empty():
            return None
    return worn


def _kept_whole(before, completed, noise):
    """The completion with what of the scan it leaves out put back where that is thicker than the noise: the
    kept half's own chip, mirrored, would cut into the other half what it has there. Only the skin the noise
    makes where the other half stands proud of the image is left out."""
    if completed is None:
        return None
    lost = before - completed
    if lost.is_empty() or lost.volume() <= 0:
        return completed
    least = max(_SYM_THICK_MIN, _SYM_THICK_SDS * noise)
    core = _worn(lost, least)
    if core is None:
        return completed
    # the worn core grown back by as much, within what was left out: the block itself, not the skin around it
    grown = _union([core] + [core.translate(tuple(least * d)) for d in _WEAR_DIRECTIONS]) ^ lost
    return _union([completed, grown])


_WEAR_DIRECTIONS = [np.array(d, dtype=np.float64) / np.linalg.norm(d) for d in
                    ((1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1),
                     (1, 1, 1), (1, 1, -1), (1, -1, 1), (1, -1, -1), (-1, 1, 1), (-1, 1, -1), (-1, -1, 1),
                     (-1, -1, -1))]
_SYM_LOST = 0.05  # share of the part a completion may leave out at most (the facets of a curved cut, noise)
_SYM_LOST_WEIGHT = 10.0
_SYM_SEARCH_FACES = 20000  # the offset is fitted on a copy this light; the completion is made on the whole


def _completion_cost(solid, n, off, side):
    """(volume added, volume of the part the completion leaves out) when completing across normal . p = off."""
    whole, _ = _mirror_complete(solid, n, off, side)
    if whole is None:
        return 0.0, _solid_volume(solid)
    return _solid_volume(whole) - _solid_volume(solid), _solid_volume(solid - whole)


def _fit_offset(solid, n, off, extent, intact):
    """The offset, near off, of the smallest completion that keeps the whole part: the intact side mirrored
    must cover the other (a plane moved towards the intact side cuts it shorter, one moved away makes the part
    longer). intact(offset) names the side kept there (None: the fuller). (offset, volume added, side), or None
    when no offset near keeps the part."""
    volume = _solid_volume(solid)
    step = 0.02 * extent
    best = None
    trials = [off + k * step for k in range(-4, 5)]
    for _ in range(6):
        for o in trials:
            side = intact(o)
            added, lost = _completion_cost(solid, n, o, side)
            # what is left out weighs far more than what is added: the part itself must stay whole
            cost = added + _SYM_LOST_WEIGHT * lost
            if lost <= _SYM_LOST * volume and (best is None or cost < best[2]):
                best = (float(o), added, cost, side)
        if best is None:
            return None
        step /= 2.0
        trials = [best[0] - step, best[0] + step]
    return best[0], best[1], best[3]


def _mirror_mismatch(tests, tree, normal, offset):
    """The mean distance of the mirrored surface points from the surface: every point, a feature included."""
    d = tests @ normal - offset
    dist, _ = tree.query(tests - 2.0 * d[:, None] * normal[None, :])
    return float(np.mean(dist))


_SIDE_POINTS = 40000  # surface samples the halves are compared on
_SIDE_PATCH = 16  # each averaged with its nearest neighbours: the noise evens out over a patch, a chip does not
_SIDE_PROBES = 10000  # of them mirrored at each offset tried (the tree keeps them all, so none is far from the next)


def _patch_surface(mesh):
    """The surface averaged over small patches: points (each the mean of its nearest samples), their outward
    normals, the tree of the points, and the probes among them that are mirrored."""
    from scipy.spatial import cKDTree

    points, faces = _sample_surface(mesh, _SIDE_POINTS)
    _, idx = cKDTree(points).query(points, k=_SIDE_PATCH)
    centres = points[idx].mean(axis=1)
    normals = np.asarray(mesh.face_normals)[faces][idx].mean(axis=1)
    normals /= np.maximum(np.linalg.norm(normals, axis=1), _TINY)[:, None]
    probes = centres[:: max(1, len(centres) // _SIDE_PROBES)]
    return centres, normals, cKDTree(centres), probes


def _intact_side(surface, n, off, least):
    """The half (1: along the normal, -1: against it; None when neither) that has what the other lacks: its
    surface mirrored stands out of the part where the other's lacks it, and the other's mirrored sinks into it
    where a chip was cut. Judged region by region on the surface averaged over patches, so the noise that moves
    each half's volume either way evens out; least: the depth in mm that counts."""
    centres, normals, tree, probes = surface
    d = probes @ n - off
    mirrored = probes - 2.0 * d[:, None] * n[None, :]
    dist, near = tree.query(mirrored)
    depth = np.einsum("ij,ij->i", mirrored - centres[near], normals[near])
    # off the surface by its depth past the nearest patch's plane: the nearest patch point itself lies up to a
    # spacing away along the surface
    out = (dist > least) & (depth > least)
    sunk = (dist > least) & (depth < -least)
    # the part this side has past the other, both ways it shows
    more = [np.count_nonzero(out & (s * d > 0)) + np.count_nonzero(sunk & (s * d < 0)) for s in (1, -1)]
    return None if more[0] == more[1] else 1 if more[0] > more[1] else -1


def _symmetry_plane(mesh, axis="auto", noise=0.0):
    """(normal, offset, mean mismatch in mm, whether a broken side was found: None when no plane keeps the part
    whole, the intact half: 1 along the normal, -1 against it, None for the fuller) of the vertical mirror plane
    to complete across: the plane of a named axis, or with "auto", of the planes the part is symmetric across,
    the one whose completion adds least while adding something thicker than the noise (noise: its spread in mm;
    a plane the part is whole across completes nothing, one it is not symmetric across adds a lot). A round body
    is judged about the plane through its feature. The offset is fitted to the intact side."""
    from scipy.spatial import cKDTree

    samples, _ = _sample_surface(mesh, 6000)
    tree = cKDTree(samples)
    tests = samples[:: max(1, len(samples) // 2000)]
    extent = float(max(mesh.extents[0], mesh.extents[1]))
    search_all = axis not in ("x", "y")
    angles = [0.0] if axis == "x" else [90.0] if axis == "y" else [6.0 * k for k in range(30)]

    def normal_of(deg):
        r = _smath.radians(deg)
        return np.array([_smath.cos(r), _smath.sin(r), 0.0])

    per_angle = []
    for deg in angles:
        n = normal_of(deg)
        middle = float(np.median(samples @ n))
        best = None
        for off in np.linspace(middle - 0.3 * extent, middle + 0.3 * extent, 25):
            sc = _plane_score(tests, tree, n, off)
            if best is None or sc < best[0]:
                best = (sc, deg, float(off))
        da, do = 3.0, 0.0125 * extent
        for _ in range(4):
            score, d0, o0 = best
            for a in ((d0 - da, d0, d0 + da) if search_all else (d0,)):
                for o in (o0 - do, o0, o0 + do):
                    sc = _plane_score(tests, tree, normal_of(a), o)
                    if sc < best[0]:
                        best = (sc, a, o)
            da, do = da / 2.0, do / 2.0
        per_angle.append(best)
    per_angle.sort()
    floor = per_angle[0][0]
    candidates, round_body = [], None
    if search_all and sum(1 for sc, _, _ in per_angle if sc <= 1.5 * floor + 1e-9) >= _SYM_ROUND * len(per_angle):
        # a round body (a cup, a jug, a knob): every plane through its axis scores alike on the better half of
        # its surface, so the plane through its one feature is the plane it is judged about
        # the axis: the point every plane through it passes, fitted to them all
        rows = np.array([normal_of(deg)[:2] for _, deg, _ in per_angle])
        centre = np.linalg.lstsq(rows, np.array([off for _, _, off in per_angle]), rcond=None)[0]

        # judged on a dense copy of the surface: a feature a degree off the plane moves by less than the
        # spacing of the samples the planes were found on
        dense_points = _sample_surface(mesh, _SYM_DENSE)[0]
        dense = cKDTree(dense_points)

        def through(deg):
            return _mirror_mismatch(tests, dense, normal_of(deg), float(normal_of(deg)[:2] @ centre))

        # every plane through a feature (the pointer, the handle, the chip too) is a dip of the mismatch: each is
        # tried, since the largest asymmetry may be the break itself, and the plane through it completes nothing
        sweep = [through(d) for d in range(180)]
        dips = sorted((sweep[k], float(k)) for k in range(180)
                      if sweep[k] <= sweep[k - 1] and sweep[k] <= sweep[(k + 1) % 180])
        per_angle = []
        for _, best_deg in dips[:_SYM_ROUND_PLANES]:
            for span, step in ((1.0, 0.1), (0.1, 0.01)):
                best_deg = min(np.arange(best_deg - span, best_deg + span + step / 2, step), key=through)
            off = float(normal_of(best_deg)[:2] @ centre)
            per_angle.append((_plane_score(tests, tree, normal_of(best_deg), off), float(best_deg), off))
        floor = min(sc for sc, _, _ in per_angle)
        round_body = (centre, dense_points)
    for score, deg, off in per_angle:
        if score > 1.5 * floor + 1e-9 or len(candidates) >= (3 if round_body is None else _SYM_ROUND_PLANES):
            continue
        if any(abs((deg - d + 90.0) % 180.0 - 90.0) < 10.0 for _, d, _ in candidates):
            continue  # the same plane found from a neighbouring angle
        candidates.append((score, deg, off))
    light = mesh if len(mesh.faces) <= _SYM_SEARCH_FACES else _decimated(mesh, _SYM_SEARCH_FACES)
    try:
        solid = _to_solid(light)
    except ValueError:
        solid = _to_solid(mesh)
    volume = _solid_volume(solid)
    least = max(_SYM_THICK_MIN, _SYM_THICK_SDS * noise)
    envelope = None if round_body is None else _round_envelope(round_body[1], round_body[0], least)
    surface = _patch_surface(mesh)
    found, whole = [], False
    for score, deg, off in candidates:
        n = normal_of(deg)

        # the half kept is the intact one, not the fuller: the noise moves the halves' volumes by more than a chip
        def intact(o, n=n):
            return _intact_side(surface, n, o, least)

        if envelope is not None and _stray_features(solid, _mirror_complete(solid, n, off, intact(off))[0],
                                                    envelope) > _SYM_ADDED * volume:
            continue  # copies a feature across the body whatever the offset: never worth fitting
        fit = _fit_offset(solid, n, off, extent, intact)
        if fit is None:
            continue
        side = fit[2]
        completed = _mirror_complete(solid, n, fit[0], side)[0]
        # something is completed only where one side lacks what the other has, more than the noise makes
        added = _thick_added(solid, completed, noise)
        if added <= _SYM_ADDED * volume:
            whole = True
            continue
        if envelope is not None and _stray_features(solid, completed, envelope) > _SYM_ADDED * volume:
            continue  # a second pointer or handle: what this completion adds, the whole part never had
        found.append((added, n, fit[0], score, completed, side))
    if whole and envelope is not None:
        # a round part whole across a plane through its features: a completion across another plane that adds
        # mostly beside those features, not within the round body where a chip would be, is a tilted copy of one
        found = [f for f in found if _thick_added(solid - envelope, f[4] - envelope, noise) <= _SYM_BESIDE * f[0]]
    chosen = min(found, key=lambda f: f[0]) if found else None
    if chosen is None:
        # False: the part is whole across a plane; None: no plane keeps the part whole when mirrored
        score, deg, off = candidates[0]
        return normal_of(deg), off, score, (False if whole else None), None
    _, n, off, score, _, side = chosen
    return n, off, _plane_score(tests, tree, n, off), True, side


_SYM_ROUND_PLANES = 4  # planes through a round body's features that are tried
_SYM_BESIDE = 0.2  # share of what a round part's completion adds that may stand outside its round body
_SYM_ROUND_HEIGHTS = 48
_SYM_ROUND_SIDES = 36
_SYM_TOUCH = 0.1  # share of an added feature's surface that must lie on a feature of the part it completes


def _round_envelope(points, centre, pad):
    """The body of revolution a round part fills on most of its sides, grown by pad: at each height the radius
    the surface reaches in the median direction. A pointer, a handle or a spout stands outside it; a chip lies
    within it."""
    import manifold3d

    d = points[:, :2] - np.asarray(centre, dtype=np.float64)[None, :]
    r = np.hypot(d[:, 0], d[:, 1])
    z = points[:, 2]
    lo, hi = float(z.min()), float(z.max())
    step = max(hi - lo, _TINY) / _SYM_ROUND_HEIGHTS
    zb = np.minimum(((z - lo) / step).astype(np.int64), _SYM_ROUND_HEIGHTS - 1)
    ab = np.minimum(((np.arctan2(d[:, 1], d[:, 0]) + np.pi) / (2 * np.pi) * _SYM_ROUND_SIDES).astype(np.int64),
                    _SYM_ROUND_SIDES - 1)
    reach = np.zeros((_SYM_ROUND_HEIGHTS, _SYM_ROUND_SIDES))
    np.maximum.at(reach, (zb, ab), r)
    radius = np.median(reach, axis=1)
    rings = [manifold3d.Manifold.cylinder(step + 2 * pad, float(rad) + pad, float(rad) + pad, 96).translate(
        (float(centre[0]), float(centre[1]), lo + k * step - pad)) for k, rad in enumerate(radius) if rad > 0]
    return _union(rings)


def _stray_features(solid, completed, envelope):
    """The volume a completion adds outside a round part's body of revolution that completes none of the part's
    own features there: a copy of a feature set somewhere the part has none."""
    from scipy.spatial import cKDTree

    if completed is None or envelope is None:
        return 0.0
    outside = (completed - solid) - envelope
    if outside.is_empty():
        return 0.0
    own = solid - envelope
    own_points = None if own.is_empty() else _sample_surface(_to_mesh(own), 20000)[0]
    touch = 0.5 * _SYM_THICK_MIN
    stray = 0.0
    for piece in outside.decompose():
        v = float(piece.volume())
        if v <= 0:
            continue
        if own_points is not None:
            near, _ = cKDTree(own_points).query(_sample_surface(_to_mesh(piece), 2000)[0])
            if np.mean(near <= touch + _SYM_THICK_MIN) >= _SYM_TOUCH:
                continue  # the rest of a feature the part has (half a handle broken off)
        stray += v
    return stray


def _sample_surface(mesh, count):
    """Points spread over the surface by area, the same for the same mesh (seed 0)."""
    rng = np.random.default_rng(0)
    areas = mesh.area_faces
    probs = areas / areas.sum()
    faces = rng.choice(len(areas), size=count, p=probs)
    tri = mesh.triangles[faces]
    u, v = rng.random(count), rng.random(count)
    flip = u + v > 1
    u[flip], v[flip] = 1 - u[flip], 1 - v[flip]
    points = tri[:, 0] + u[:, None] * (tri[:, 1] - tri[:, 0]) + v[:, None] * (tri[:, 2] - tri[:, 0])
    return points, faces


_MIRROR_OVERLAP = 0.01  # mm


def _mirror_complete(solid, normal, offset, side=None):
    """The given half (1: along the normal, -1: against it; None: the fuller) of the solid joined with its
    mirror image, and the symmetry record."""
    n = np.asarray(normal, dtype=float)
    pos = solid.trim_by_plane(tuple(n), float(offset))
    neg = solid.trim_by_plane(tuple(-n), float(-offset))
    vp, vn = float(pos.volume()), float(neg.volume())
    if side is None:
        side = 1 if vp >= vn else -1
    vk, other = (vp, vn) if side == 1 else (vn, vp)
    # the half reaches a hair past the plane so that it and its image overlap: halves that only touch there
    # would be joined as two bodies with a double wall between them
    kept = solid.trim_by_plane(tuple(side * n), float(side * offset - _MIRROR_OVERLAP))
    mirrored = kept.mirror(tuple(n)).translate(tuple(2.0 * float(offset) * n))
    whole = _union([kept, mirrored])
    record = {"kept_half_ml": round(vk / 1000.0, 2), "other_half_ml": round(other / 1000.0, 2), "side": side}
    return whole, record


# -- sections --


def _section_polygons(mesh, z):
    """The shapely polygons of the mesh cut at height z: closed loops of 3 points or more, repaired and nested
    even-odd, each above 0.01 mm²."""
    from shapely.geometry import Polygon

    try:
        path = mesh.section(plane_origin=[0.0, 0.0, float(z)], plane_normal=[0.0, 0.0, 1.0])
    except Exception:
        path = None
    if path is None:
        return []
    region = None
    for loop in path.discrete:
        loop = np.asarray(loop)
        if len(loop) >= 2 and np.allclose(loop[0], loop[-1]):
            loop = loop[:-1]
        if len(loop) < 3:
            continue
        poly = Polygon(loop[:, :2]).buffer(0)
        if poly.is_empty:
            continue
        region = poly if region is None else region.symmetric_difference(poly)
    if region is None:
        return []
    return [p for p in getattr(region, "geoms", [region]) if isinstance(p, Polygon) and p.area > 0.01]


def _hole_record(ring):
    from shapely.geometry import Polygon

    hole = Polygon(ring)
    area, perimeter = hole.area, hole.length
    c = hole.centroid
    at = [round(c.x, 1), round(c.y, 1)]
    if perimeter > 0 and 4 * _smath.pi * area / perimeter ** 2 > 0.85:
        return {"round_d_mm": round(2 * _smath.sqrt(area / _smath.pi), 2), "at": at}
    x0, y0, x1, y1 = hole.bounds
    return {"cutout_mm": [round(x1 - x0, 1), round(y1 - y0, 1)], "at": at}


def _scan_sections(mesh):
    """Section records at 10, 30, 50, 70 and 90% of the height."""
    from shapely.geometry import Polygon

    top = float(mesh.bounds[1][2])
    out = []
    for share in (0.1, 0.3, 0.5, 0.7, 0.9):
        z = round(top * share, 1)
        polys = _section_polygons(mesh, z)
        if not polys:
            continue
        x0 = min(p.bounds[0] for p in polys)
        y0 = min(p.bounds[1] for p in polys)
        x1 = max(p.bounds[2] for p in polys)
        y1 = max(p.bounds[3] for p in polys)
        holes = [r for p in polys for r in p.interiors if Polygon(r).area >= 0.5]
        records = [_hole_record(r) for r in sorted(holes, key=lambda r: -Polygon(r).area)]
        records = ([h for h in records if "round_d_mm" in h] and sorted(
            [h for h in records if "round_d_mm" in h], key=lambda h: -h["round_d_mm"])) + [
            h for h in records if "round_d_mm" not in h]
        out.append({"z_mm": z, "outline_mm": [round(x1 - x0, 1), round(y1 - y0, 1)], "pieces": len(polys),
                    "area_mm2": round(sum(p.area for p in polys), 1), "holes": records[:6]})
    return out


# -- the whole preparation --


def _prepare_scan(data, name, units="auto", known_size_mm=0, known_axis="longest", symmetry="none", smooth=-1,
                  max_faces=SCAN_MAX_FACES, preview_faces=100000):
    """smooth: a level 0 to 3; any other value lets the mesh choose: none for a closed solid standing on no
    table (an exact model: a CAD export, a part), level 1 for a scan."""
    import trimesh

    mesh, read_as = _load_scan(data, name, units)
    read_as["faces_in"] = int(len(mesh.faces))
    t = min(max(0.005 * float(np.linalg.norm(mesh.extents)), 0.5), 3.0)
    wound = _closed_solid(mesh)
    closed = wound is not None
    mesh = wound if closed else mesh
    table = _floor_plane(mesh, t)
    if table is not None and closed and table[2] < _EXACT_FLAT:
        table = None  # an exact model's own flat face (a plinth's top): a scanned table is never this flat
    exact = table is None and closed
    cut = None
    if table is not None:
        normal, offset, noise = table
        mesh.apply_transform(_affine4(_rotation_onto(normal, [0.0, 0.0, 1.0])))
        t = min(max(1.5 * noise, 0.5), 8.0)
        cut = offset + 1.5 * t
        tilt = _smath.degrees(_smath.acos(min(1.0, float(normal[2]))))
        above = 1.5 * t
    size = _known_size(known_size_mm)
    if cut is not None:
        mesh = trimesh.intersections.slice_mesh_plane(mesh, [0.0, 0.0, 1.0], [0.0, 0.0, cut], cap=False)
        mesh.merge_vertices(digits_vertex=6)
        if len(mesh.faces) == 0:
            raise ValueError("nothing was left of the scan after the cleanup")
    whole = mesh
    mesh, dropped, gone = _keep_object(whole)
    # measured on what will be printed: dust around the object or the table under it would count otherwise
    factor = _known_factor(mesh.vertices, size, known_axis) if size > 0 else None
    if factor:
        # dust and a part's body are told apart in millimetres: at the size the scan is told to have, not as read
        mesh, dropped, gone = _keep_object(whole, factor)
        factor = _known_factor(mesh.vertices, size, known_axis)
        mesh.apply_scale(factor)
        if cut is not None:
            cut *= factor
            above *= factor
        read_as["scaled_by"] = round(factor, 4)
    if cut is not None:
        read_as["table"] = "found and cut away (%.1f mm above it), tilt %.1f°" % (above, tilt)
        mesh = _cap_bottom(mesh, cut)
    solid, unrepaired = _closed_manifold(mesh, min(int(max_faces or SCAN_MAX_FACES), SCAN_MAX_FACES))
    read_as["removed_fragments"] = dropped + unrepaired
    named = _dust_text([w * (factor or 1.0) for w in gone])
    if named:
        read_as["removed"] = named
    mesh = _to_mesh(solid)
    level = smooth if isinstance(smooth, int) and not isinstance(smooth, bool) and smooth in SCAN_SMOOTH else None
    if level is None:
        level = 0 if exact else 1
        read_as["smoothing"] = ("none: already a closed solid on no table, kept exact" if exact else
                                "level 1 (%d passes), a scan's default" % SCAN_SMOOTH[1])
    else:
        read_as["smoothing"] = "level %d (%d passes), as asked" % (level, SCAN_SMOOTH[level]) if level else \
            "none, as asked"
    # the plane is chosen and judged on the solid as closed: smoothing's own small asymmetry would otherwise
    # "complete" a whole part or outweigh a broken end
    record = None
    sym = str(symmetry or "none").strip().lower()
    if sym != "none":
        noise = _noise_sd(mesh)
        normal, offset, score, broken, side = _symmetry_plane(mesh, sym, noise)
        before = _to_solid(mesh)
        solid, record = _mirror_complete(before, normal, offset, side)
        solid = _kept_whole(before, solid, noise)
        record["mismatch_mm"] = round(score, 2)
        record["plane_angle_deg"] = round(_smath.degrees(_smath.atan2(normal[1], normal[0])), 1)
        added = (_solid_volume(solid) - _solid_volume(before)) if solid is not None else 0.0
        record["added_ml"] = round(max(0.0, added) / 1000.0, 2)
        # what the answer says is what the file holds: a part whole across its plane is delivered as it is
        record["completed"] = bool(broken and _thick_added(before, solid, noise) > _SYM_ADDED * _solid_volume(before))
        if record["completed"]:
            mesh = _to_mesh(solid)
        else:
            record["added_ml"] = 0.0
            record["result"] = ("no broken side found: the part is whole across its best mirror plane, kept as it is"
                                if broken is not None else
                                "not symmetric across that plane: mirroring either half would leave some of the part "
                                "out, kept as it is")
    passes = SCAN_SMOOTH[level]
    pinned = np.flatnonzero(np.abs(mesh.vertices[:, 2] - cut) <= 0.001) if cut is not None else None
    _smooth(mesh, passes, pinned)
    if len(mesh.faces) == 0:
        raise ValueError("nothing was left of the scan after the cleanup")
    _, _, angle = _footprint(mesh.vertices)
    turn = trimesh.transformations.rotation_matrix(-angle, [0, 0, 1])
    if np.linalg.det(turn[:3, :3]) > 0:  # a turn only, never a mirror image
        mesh.apply_transform(turn)
    lo, hi = mesh.bounds
    mesh.apply_translation([-(lo[0] + hi[0]) / 2.0, -(lo[1] + hi[1]) / 2.0, -lo[2]])
    # the solid's own winding (a turn and a move keep it): a repair over several bodies would turn a hollow's
    # inner wall outward
    out = _mesh_outputs(mesh, preview_faces)
    out.update({"scan": read_as, "symmetry": record, "sections": _scan_sections(mesh)})
    return out


def _known_factor(points, size, axis):
    """The scale that gives the named size (the longest of width, depth and height for any other word),
    or None for a mesh without that extent."""
    pts = np.asarray(points)
    if not len(pts):
        return None
    long_side, short_side, _ = _footprint(pts)
    dims = {"width": long_side, "depth": short_side, "height": float(np.ptp(pts[:, 2]))}
    named = str(axis or "").strip().lower()
    named = named if named in dims else "size"
    current = dims.get(named, max(dims.values()))
    widest = max(float(np.ptp(pts[:, 0])), float(np.ptp(pts[:, 1])), dims["height"], long_side)
    sides = " × ".join(_num(round(x, 3)) for x in (long_side, short_side, dims["height"]))
    # the same refusal as resizing a model: a flat scan stood up to a size would be metres across
    if not current > max(_TINY, _TINY * widest):
        raise ValueError("The scan is flat (%s mm): it has no %s to scale to %s mm." % (sides, named, _num(size)))
    across = widest * size / current
    if not across <= _LARGEST_MM:
        raise ValueError("The scan is flat (%s mm): at %s mm %s it would be %s mm across, more than %s mm." % (
            sides, _num(size), named, _num(round(across)), _num(_LARGEST_MM)))
    return size / current


def _known_size(value):
    try:
        size = float(value or 0)
    except (TypeError, ValueError):
        raise ValueError("known_size_mm must be a number of millimetres (0 keeps the scan's own size)") from None
    if isinstance(value, bool) or not _smath.isfinite(size) or size < 0 or size > 2000:
        raise ValueError("known_size_mm must be 0 (keep the scan's own size) or above 0 and at most 2000 mm")
    return size


def _own_model(stl, preview_faces=100000):
    """A studio-made STL as it is: its outputs and sections."""
    import trimesh

    if not stl:
        raise ValueError("the model file is empty")
    _declared_counts(stl, "stl")
    mesh = trimesh.load(_sio.BytesIO(stl), file_type="stl", force="mesh")
    if not isinstance(mesh, trimesh.Trimesh) or len(mesh.faces) == 0:
        raise ValueError("the model file is empty")
    out = _mesh_outputs(mesh, preview_faces)
    out["sections"] = _scan_sections(mesh)
    return out


def _scan_base(name):
    # the same rule as a print's file name: a scan named in Cyrillic keeps its name
    return "tavro_scan_" + _NAME_RUNS.sub("_", _stem(name))[:40]


def _gallery_base(name):
    return _SCAN_STUDIO_SUFFIX.sub("", _stem(name))


_SCAN_NOTE = (
    "The 3D preview and the STL and GLB buttons are already attached to the answer: do not write links. Say the real "
    "size (size_mm) and how the scan was read (read_as: format, units, up axis, table, smoothing); when the size looks wrong "
    "for the object, ask and call scan_to_print again with units or known_size_mm. Mention what was cleaned (the "
    "table, removed_fragments, and read_as.removed when given) and, with symmetry, which half was kept (or symmetry.result when nothing was completed). Give the print advice from print_advice in "
    "2 or 3 lines. To recreate or change the part offer design_part, which can start from the scan (\"scan\" or "
    "\"section\" nodes) and its sections. split_model and open_in_slicer work on this STL."
)
_GALLERY_NOTE = (
    "The studio's own model from the gallery is now in this chat unchanged (no cleanup, same size). The preview and "
    "download buttons are attached, so no links. Say its size in one line and do what the user asked; with nothing "
    "asked, offer another size (resize_model), splitting (split_model), the slicer (open_in_slicer) or a change "
    "(design_part can start from it)."
)


def _smooth_level(value):
    try:
        level = float(value)
    except (TypeError, ValueError):
        return -1
    return int(level) if _smath.isfinite(level) and level == int(level) else -1


async def _road_scan(c, scan, units, known_size_mm, known_axis, symmetry, smooth):
    v = c.v
    try:
        got = await _find_scan(scan, c.files, c.user)
        missing = "No scan found."
    except _ScanNotFound as e:
        got, missing = None, str(e)
    if got is None:
        return {"status": "error", "error": missing,
                "next": "Ask the user to upload the scan file (USDZ, OBJ, PLY, GLB, STL) on the «Скан» page of Tavro "
                        "Studio (in the menu; on a phone open the studio by the QR code) or attach it here."}
    data, name, fid = got
    _told_unit(units)  # a word that is no unit is refused before any work
    preview = int(_vget(v, "preview_faces", 100000))
    sym = str(symmetry or "none").strip().lower() or "none"
    size = _known_size(known_size_mm)
    if name.startswith("tavro_") and _file_type(name) == "stl" and size == 0 and sym == "none":
        await c.emit.status(_L("Беру модель «%s» в этот чат…", "Taking the model «%s» into this chat…") % name)
        out = await _worker(_own_model, data, preview)
        out["note"] = _GALLERY_NOTE
        page, result = await _deliver_exact(c.tool, out, _gallery_base(name), _L("модель из галереи",
                                                                                "model from the gallery"),
                                            c.request, c.user, c.metadata, c.emit, open_slicer=False)
        result["scan"] = "scan:" + fid
        _remember(c.metadata, "scan_to_print", result)
        return page, result
    await c.emit.status(_L("Скан «%s»: убираю стол и мусор, закрываю сетку…",
                           "Scan «%s»: removing the table and dust, closing the mesh…") % name)
    out = await _worker(_prepare_scan, data, name, units, size, known_axis, sym, _smooth_level(smooth),
                                  int(_vget(v, "max_faces", 1000000)), preview)
    data = None
    read_as = out.pop("scan")
    out["note"] = _SCAN_NOTE
    extra = _L("скан · реальный размер", "scan · real size")
    if (out.get("symmetry") or {}).get("completed"):
        extra += _L(" · достроен по симметрии", " · completed by symmetry")
    page, result = await _deliver_exact(c.tool, out, _scan_base(name), extra, c.request, c.user, c.metadata, c.emit)
    result.update({"scan": "scan:" + fid, "scan_stl": result.get("saved_to"), "read_as": read_as})
    _remember(c.metadata, "scan_to_print", result)
    _journal_row("scan", {"size_mm": result.get("size_mm")})
    return page, result


# ---- threed/parts.py ----

import math as _pmath

# Parts made to measure: a JSON tree of solids in millimetres, written by the chat model, built exactly with
# solid geometry. A bad description comes back as a PartError whose text tells the model what to fix.

PART_TRANSFORMS = ("scale", "rotate", "mirror", "move")
PART_MAX_NODES = 400
PART_MAX_MM = 2000
PART_MAX_COPIES = 200
# what the solids of one description may hold at once: the booleans, the mesh and its files take about a
# kilobyte a triangle, so a million stays near a gigabyte
PART_MAX_TRIANGLES = 1000000
PART_MAX_DEPTH = 40
# shells (pieces and the hollows closed inside them) of one part: splitting the solid into them grows much faster
# than their number, about 4 s at 2,000 and past the time limit at 15,000
PART_MAX_SHELLS = 2000
_PART_KINDS = ("box", "cylinder", "sphere", "slot", "extrude", "revolve", "section", "scan", "model", "union",
               "difference", "intersection", "hull", "array", "polar")
_PART_PLAIN = PART_TRANSFORMS + ("center", "name", "note")
_SECTION_FACETS = 48
_PART_NAME_RUN = re.compile(r"[^A-Za-z0-9_-]+")


class PartError(ValueError):
    """A bad part description; its text is meant for the chat model."""


def _segments(r):
    """Circle facets about 0.4 mm long, so holes and bosses print round."""
    return int(min(256, max(24, _pmath.ceil(2 * _pmath.pi * max(float(r), 0.0) / 0.4))))


def _part_text(value):
    if isinstance(value, str):
        return value
    try:
        return json.dumps(value, ensure_ascii=False)
    except (TypeError, ValueError):
        return str(value)


def _part_num(value, what, low=0.001, high=PART_MAX_MM):
    """A number within [low, high]; NaN, infinities and true/false are no numbers."""
    if isinstance(value, bool) or isinstance(value, (dict, list)) or value is None:
        raise PartError("%s: a number in mm is needed, got %s" % (what, _part_text(value)))
    try:
        x = float(value)
    except (TypeError, ValueError):
        raise PartError("%s: a number in mm is needed, got %s" % (what, _part_text(value))) from None
    if not _pmath.isfinite(x):
        raise PartError("%s: a number in mm is needed, got %s" % (what, _part_text(value)))
    if x < low or x > high:
        raise PartError("%s: %s is out of range %s..%s" % (what, _num(x), _num(low), _num(high)))
    return x


def _part_vec(value, what, n=3, low=-PART_MAX_MM, high=PART_MAX_MM):
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return [_part_num(value, what, low, high)] * n
    if not isinstance(value, list) or len(value) != n:
        raise PartError("%s: a list of %d numbers is needed, got %s" % (what, n, _part_text(value)))
    return [_part_num(x, what, low, high) for x in value]


def _part_count(value, what):
    n = _part_num(value, what, 1, PART_MAX_COPIES)
    if n != int(n):
        raise PartError("%s: a whole number of copies is needed, got %s" % (what, _part_text(value)))
    return int(n)


def _radius(arg, what, d_key, r_key, low=0.001, default=None):
    """A radius given as itself or as a diameter; the half of a diameter is what is checked."""
    if r_key in arg:
        return _part_num(arg[r_key], what, low)
    if d_key not in arg:
        if default is not None:
            return default
        return _part_num(None, what, low)
    d = arg[d_key]
    try:
        half = None if isinstance(d, (bool, dict, list)) or d is None else float(d) / 2.0
    except (TypeError, ValueError):
        half = None
    if half is None:
        raise PartError("%s: a number in mm is needed, got %s" % (what, _part_text(d)))
    return _part_num(half, what, low)


def _on_bed_centred(solid):
    """Centred on X and Y, standing on z = 0."""
    lo, hi = _bounds(solid)
    return solid.translate(((-(lo[0] + hi[0]) / 2.0), (-(lo[1] + hi[1]) / 2.0), -lo[2]))


def _bounds(solid):
    b = solid.bounding_box()
    return np.array(b[:3], dtype=float), np.array(b[3:], dtype=float)


def _ring(points, what):
    if not isinstance(points, list) or len(points) < 3:
        raise PartError("%s: at least 3 points [x, y] are needed" % what)
    return [_part_vec(p, what + " point", 2) for p in points]


def _box(arg):
    import manifold3d

    r = 0.0
    if isinstance(arg, dict):
        size = _part_vec(arg.get("size"), "box.size", 3, 0.001)
        if arg.get("round") is not None:
            r = _part_num(arg["round"], "box", 0, PART_MAX_MM)
    else:
        size = _part_vec(arg, "box", 3, 0.001)
    w, d, h = size
    r = min(r, min(size) / 2.0 - 0.001)
    if r <= 0:
        return manifold3d.Manifold.cube((w, d, h)).translate((-w / 2.0, -d / 2.0, 0.0))
    ball = manifold3d.Manifold.sphere(r, _segments(r))
    corners = [ball.translate((sx * (w / 2.0 - r), sy * (d / 2.0 - r), z))
               for sx in (-1, 1) for sy in (-1, 1) for z in (r, h - r)]
    return manifold3d.Manifold.batch_hull(corners)


def _cylinder(arg):
    import manifold3d

    if not isinstance(arg, dict):
        raise PartError('cylinder: {"d": 10, "h": 5} (or "r"; "d2"/"r2" for the top of a cone)')
    h = _part_num(arg.get("h"), "cylinder.h")
    r = _radius(arg, "cylinder.d/r", "d", "r")
    r2 = _radius(arg, "cylinder.d2/r2", "d2", "r2", low=0, default=r)
    return manifold3d.Manifold.cylinder(h, r, r2, _segments(max(r, r2)))


def _sphere(arg):
    import manifold3d

    if isinstance(arg, dict):
        r = _radius(arg, "sphere.d/r", "d", "r")
    else:
        r = _part_num(arg, "sphere.d/r")
    return manifold3d.Manifold.sphere(r, _segments(r)).translate((0.0, 0.0, r))


def _slot(arg):
    import manifold3d

    if not isinstance(arg, dict):
        raise PartError('slot: {"l": 20, "d": 5, "h": 3} — a rounded slot l long (centre to centre) along X')
    length = _part_num(arg.get("l"), "slot.l", 0)
    r = _part_num(arg.get("d"), "slot.d") / 2.0
    h = _part_num(arg.get("h"), "slot.h")
    end = manifold3d.Manifold.cylinder(h, r, r, _segments(r))
    return manifold3d.Manifold.batch_hull([end.translate((-length / 2.0, 0, 0)), end.translate((length / 2.0, 0, 0))])


def _extrude(arg):
    import manifold3d

    if not isinstance(arg, dict):
        raise PartError('extrude: {"points": [[x, y], ...], "h": 5, "holes": [[[x, y], ...]]}')
    rings = [_ring(arg.get("points"), "extrude")]
    holes = arg.get("holes") or []
    if not isinstance(holes, list):
        raise PartError('extrude: {"points": [[x, y], ...], "h": 5, "holes": [[[x, y], ...]]}')
    rings += [_ring(hole, "extrude") for hole in holes]
    h = _part_num(arg.get("h"), "extrude.h")
    outline = manifold3d.CrossSection(rings, manifold3d.FillRule.EvenOdd)
    if arg.get("round") is not None:
        r = _part_num(arg["round"], "extrude.round", 0)
        if r > 0:
            outline = _rounded_outline(rings, r)
    if outline.is_empty() or outline.area() <= 0:
        raise PartError("extrude: the outline encloses nothing")
    top = arg.get("scale_top", 1)
    if isinstance(top, list):
        sx, sy = _part_vec(top, "extrude.scale_top", 2, 0, 100)
    else:
        sx = sy = _part_num(top, "extrude.scale_top", 0, 100)
    return manifold3d.Manifold.extrude(outline, h, 0, 0.0, (sx, sy))


def _corner_share(ring, r):
    """The area rounding with radius r takes from the outline's outward corners, each on its own."""
    p = np.asarray(ring, dtype=np.float64)
    turn = np.sign(np.sum(p[:, 0] * np.roll(p[:, 1], -1) - np.roll(p[:, 0], -1) * p[:, 1]))
    share = 0.0
    for i in range(len(p)):
        a, b = p[i - 1] - p[i], p[(i + 1) % len(p)] - p[i]
        la, lb = np.linalg.norm(a), np.linalg.norm(b)
        if la < 1e-9 or lb < 1e-9 or turn * (b[0] * a[1] - b[1] * a[0]) <= 0:
            continue  # a corner turning inward keeps its shape
        inner = _pmath.acos(max(-1.0, min(1.0, float(a @ b) / (la * lb))))
        if inner < _pmath.pi - 1e-6:
            share += r * r * (1.0 / _pmath.tan(inner / 2.0) - (_pmath.pi - inner) / 2.0)
    return share


def _opened(outline, r):
    import manifold3d

    facets = _segments(r)
    return outline.offset(-r, manifold3d.JoinType.Round, 2.0, facets).offset(r, manifold3d.JoinType.Round, 2.0,
                                                                            facets)


def _rounds_corners_only(outline, rounded, ring, r):
    if rounded.is_empty() or len(rounded.decompose()) != 1 or rounded.num_contour() != outline.num_contour():
        return False
    # the facets of a round corner cut a little more than the arc
    return outline.area() - rounded.area() <= 1.1 * _corner_share(ring, r) + 1e-6 * outline.area() + 1e-9


def _round_fault(rings, r):
    """The rounded outline, or what rounding by r would break: "walls" when it takes more than the outer
    corners, "holes" when a round corner reaches a hole (a hole or piece gained or lost)."""
    import manifold3d

    outer = manifold3d.CrossSection([rings[0]], manifold3d.FillRule.EvenOdd)
    rounded = _opened(outer, r)
    if not _rounds_corners_only(outer, rounded, rings[0], r):
        return None, "walls"
    if len(rings) > 1:
        rounded = rounded - manifold3d.CrossSection(rings[1:], manifold3d.FillRule.EvenOdd)
        whole = manifold3d.CrossSection(rings, manifold3d.FillRule.EvenOdd)
        if (rounded.num_contour() != whole.num_contour()
                or len(rounded.decompose()) != len(whole.decompose())):
            return None, "holes"
    return rounded, None


def _rounded_outline(rings, r):
    """The outline with its outer corners rounded by r and its holes cut afterwards, whole. Shrinking and
    growing back removes every wall up to 2 r thick: a radius that changes the outline past its corners is
    refused, naming the largest that keeps it."""
    rounded, fault = _round_fault(rings, r)
    if fault is None:
        return rounded
    lo, hi = 0.0, r
    for _ in range(14):
        mid = (lo + hi) / 2.0
        lo, hi = (mid, hi) if _round_fault(rings, mid)[1] is None else (lo, mid)
    keep = _pmath.floor(lo * 10.0) / 10.0
    if fault == "holes":
        what = "would open a hole to the edge at a rounded corner"
        fix = "move the hole inward"
    else:
        what = "would remove walls or arms thinner than %g mm, the thinnest about %.1f mm" % (2 * r, 2 * lo)
        fix = "thicken them"
    raise PartError("extrude.round: %g %s: %s" % (r, what, "use round %g or less, or %s" % (keep, fix)
                                                  if keep > 0 else "leave round out, or " + fix))


def _too_many_triangles(count, what):
    return PartError("%s: the part would hold about %d triangles, more than %d: use fewer copies, fewer or smaller "
                     "round shapes, or fewer outline points" % (what, count, PART_MAX_TRIANGLES))


def _revolve(arg, ctx):
    import manifold3d

    if not isinstance(arg, dict):
        raise PartError('revolve: {"points": [[radius, z], ...], "angle": 360} — a profile turned around Z')
    ring = _ring(arg.get("points"), "revolve")
    if any(p[0] < 0 for p in ring):
        raise PartError("revolve: every point needs radius >= 0")
    angle = _part_num(arg.get("angle", 360), "revolve.angle", 1, 360)
    # each profile point becomes a ring of facets: counted before the solid is made
    expected = 2 * len(ring) * _segments(max(p[0] for p in ring))
    if ctx["held"] + expected > PART_MAX_TRIANGLES:
        raise _too_many_triangles(ctx["held"] + expected, "revolve")
    profile = manifold3d.CrossSection([ring], manifold3d.FillRule.EvenOdd)
    if profile.is_empty() or profile.area() <= 0:
        raise PartError("revolve: the outline encloses nothing")
    return manifold3d.Manifold.revolve(profile, _segments(max(p[0] for p in ring)), angle)


def _part_section(arg, ctx):
    import manifold3d
    from shapely.geometry import MultiPolygon, Polygon

    if not isinstance(arg, dict):
        raise PartError('section: {"z": 3, "h": 5, "from": "scan", "offset": 0} — the outline of the scan at height '
                        'z, extruded')
    source = arg.get("from", "scan")
    if source not in ("scan", "model"):
        raise PartError('section.from: "scan" or "model"')
    z = _part_num(arg.get("z"), "section.z", 0)
    h = _part_num(arg.get("h"), "section.h")
    offset = _part_num(arg.get("offset", 0), "section.offset", -PART_MAX_MM)
    tolerance = _part_num(arg.get("simplify", 0.2), "section.simplify", 0)
    mesh = ctx["load"](source)
    if mesh is None:
        raise PartError("section: there is no %s in this chat yet" % source)
    polygons = _section_polygons(mesh, z)
    if not polygons:
        raise PartError("section: the %s has nothing at z=%s mm (it is %.1f mm tall)"
                        % (source, _num(z), float(mesh.bounds[1][2] - mesh.bounds[0][2])))
    shapes = []
    for poly in polygons:
        if tolerance > 0:
            poly = poly.simplify(tolerance, preserve_topology=True)
        if offset:
            poly = poly.buffer(offset, quad_segs=_SECTION_FACETS // 4, join_style="round")
        shapes.extend(poly.geoms if isinstance(poly, MultiPolygon) else [poly])
    rings = []
    for poly in shapes:
        if isinstance(poly, Polygon) and not poly.is_empty and poly.area > 0:
            rings.append(np.asarray(poly.exterior.coords)[:-1, :2])
            rings.extend(np.asarray(hole.coords)[:-1, :2] for hole in poly.interiors)
    outline = manifold3d.CrossSection(rings, manifold3d.FillRule.EvenOdd) if rings else None
    if outline is None or outline.is_empty():
        raise PartError("section: the %s has nothing at z=%s mm (it is %.1f mm tall)"
                        % (source, _num(z), float(mesh.bounds[1][2] - mesh.bounds[0][2])))
    return manifold3d.Manifold.extrude(outline, h)


def _operands(arg, kind, least, ctx):
    """The built operands; their triangles count as held until the operation has used them."""
    if not isinstance(arg, list) or len(arg) < least:
        raise PartError("%s: a list of at least %d nodes is needed" % (kind, least))
    solids, counted = [], 0
    try:
        for node in arg:
            solid = _build_part(node, ctx)
            solids.append(solid)
            counted += solid.num_tri()
            ctx["held"] += solid.num_tri()
            if ctx["held"] > PART_MAX_TRIANGLES:
                raise _too_many_triangles(ctx["held"], kind)
    finally:
        ctx["held"] -= counted
    return solids


def _tri_boxes(solid):
    """The bounding box of each triangle of a solid: (lows, highs), float32."""
    mesh = solid.to_mesh()
    corners = np.asarray(mesh.vert_properties, dtype=np.float32)[:, :3][np.asarray(mesh.tri_verts)]
    return corners.min(axis=1), corners.max(axis=1)


def _crossing_pairs(a, b, limit):
    """How many pairs of a triangle of a and one of b have overlapping boxes: an upper count of the triangles a
    boolean of the two adds where their surfaces cross. Counting stops past limit."""
    lo_a, hi_a = _tri_boxes(a)
    lo_b, hi_b = _tri_boxes(b)
    lo, hi = np.maximum(lo_a.min(0), lo_b.min(0)), np.minimum(hi_a.max(0), hi_b.max(0))
    if (lo > hi).any():
        return 0
    near_a, near_b = ((hi_a >= lo) & (lo_a <= hi)).all(1), ((hi_b >= lo) & (lo_b <= hi)).all(1)
    lo_a, hi_a, lo_b, hi_b = lo_a[near_a], hi_a[near_a], lo_b[near_b], hi_b[near_b]
    if len(lo_a) > len(lo_b):
        lo_a, hi_a, lo_b, hi_b = lo_b, hi_b, lo_a, hi_a
    if not len(lo_a):
        return 0
    # both sorted along x: each box of a meets only a window of b's
    order = np.argsort(lo_a[:, 0])
    lo_a, hi_a = lo_a[order], hi_a[order]
    order = np.argsort(lo_b[:, 0])
    lo_b, hi_b = lo_b[order], hi_b[order]
    reach = float((hi_b[:, 0] - lo_b[:, 0]).max())
    starts = np.searchsorted(lo_b[:, 0], lo_a[:, 0] - reach, "left")
    ends = np.searchsorted(lo_b[:, 0], hi_a[:, 0], "right")
    count, i = 0, 0
    while i < len(lo_a):
        n = max(1, 2000000 // max(1, int(ends[i] - starts[i])))
        first, last = int(starts[i]), int(ends[i:i + n].max())
        if last > first:
            hit = ((lo_a[i:i + n, None, :] <= hi_b[None, first:last, :])
                   & (hi_a[i:i + n, None, :] >= lo_b[None, first:last, :])).all(2)
            count += int(hit.sum())
            if count > limit:
                return count
        i += n
    return count


def _boolean_refused(count, what):
    return PartError("%s: the shapes cross each other so often that the result would hold about %d triangles or "
                     "more, over %d: use fewer copies or fewer shapes that cut through each other (for a grid of "
                     "crossing bars, fewer bars or one direction less), or smaller round shapes"
                     % (what, count, PART_MAX_TRIANGLES))


def _combined(solids, op, what, ctx):
    """The boolean of solids, bounded from its inputs before it is made. Where two surfaces cross, the result
    gains triangles; where three operands cross each other, the crossings multiply, so those are combined two at a
    time, each step bounded by its own inputs."""
    import manifold3d

    if len(solids) == 1:
        return solids[0]
    budget = PART_MAX_TRIANGLES - ctx["held"]
    boxes = [_bounds(x) for x in solids]
    near = {i: set() for i in range(len(solids))}
    for i in range(len(solids)):
        for j in range(i + 1, len(solids)):
            if (boxes[i][0] <= boxes[j][1]).all() and (boxes[j][0] <= boxes[i][1]).all():
                near[i].add(j)
                near[j].add(i)
    if not any(near[i] & near[j] for i in near for j in near[i]):
        # no three meet: each crossing is between two of them
        count = sum(x.num_tri() for x in solids)
        for i in near:
            for j in (j for j in near[i] if j > i):
                count += _crossing_pairs(solids[i], solids[j], budget - count)
                if count > budget:
                    raise _boolean_refused(count + ctx["held"], what)
        return manifold3d.Manifold.batch_boolean(solids, op)
    out = solids[0]
    for other in solids[1:]:
        count = out.num_tri() + other.num_tri()
        count += _crossing_pairs(out, other, budget - count)
        if count > budget:
            raise _boolean_refused(count + ctx["held"], what)
        out = manifold3d.Manifold.batch_boolean([out, other], op)
    return out


def _pattern(arg, kind, ctx):
    import manifold3d

    usage = ('array: {"n": 4, "of": NODE, "step": [10, 0, 0]}' if kind == "array"
             else 'polar: {"n": 4, "of": NODE, "angle": 360}')
    if not isinstance(arg, dict) or "of" not in arg:
        raise PartError(usage)
    n = _part_count(arg.get("n"), kind + ".n")
    if kind == "array":
        step = _part_vec(arg.get("step"), "array.step")
    else:
        angle = _part_num(arg.get("angle", 360), "polar.angle", -3600, 3600)
    # nested patterns multiply: the whole nest shares one budget, refused before anything is built
    copies = ctx["copies"] * n
    if copies > PART_MAX_COPIES:
        raise PartError("%s.n: nested patterns make %d copies, more than %d" % (kind, copies, PART_MAX_COPIES))
    outer, ctx["copies"] = ctx["copies"], copies
    try:
        one = _build_part(arg["of"], ctx)
    finally:
        ctx["copies"] = outer
    # the copies are made and joined at once: refused before the first one is placed
    if ctx["held"] + n * one.num_tri() > PART_MAX_TRIANGLES:
        raise _too_many_triangles(ctx["held"] + n * one.num_tri(), "%s of %d copies" % (kind, n))
    if kind == "array":
        pieces = [one.translate(tuple(i * s for s in step)) for i in range(n)]
    else:
        each = 0.0 if n == 1 else angle / n if abs(angle) >= 360 else angle / (n - 1)
        pieces = [one.rotate((0.0, 0.0, i * each)) for i in range(n)]
    return _combined(pieces, manifold3d.OpType.Add, "%s of %d copies" % (kind, n), ctx)


def _transformed(solid, node):
    if "scale" in node:
        solid = solid.scale(tuple(_part_vec(node["scale"], "scale", 3, 0.001, 1000)))
    if "rotate" in node:
        solid = solid.rotate(tuple(_part_vec(node["rotate"], "rotate", 3, -3600, 3600)))
    if "mirror" in node:
        normal = _part_vec(node["mirror"], "mirror", 3, -1, 1)
        if not any(normal):
            raise PartError("mirror: the normal of the mirror plane, e.g. [1, 0, 0]")
        solid = solid.mirror(tuple(normal))
    if "move" in node:
        solid = solid.translate(tuple(_part_vec(node["move"], "move")))
    return solid


def _build_part(node, ctx):
    """The solid of one description node; raises PartError."""
    if not isinstance(node, dict):
        raise PartError('each node is an object like {"box": [20, 10, 5]}, got ' + _part_text(node))
    ctx["nodes"] += 1
    ctx.setdefault("held", 0)
    ctx.setdefault("depth", 0)
    if ctx["nodes"] > PART_MAX_NODES:
        raise PartError("more than %d nodes" % PART_MAX_NODES)
    ctx["depth"] += 1
    try:
        if ctx["depth"] > PART_MAX_DEPTH:
            raise PartError("the description nests more than %d levels deep: flatten it (one union, difference or "
                            "hull takes many nodes side by side)" % PART_MAX_DEPTH)
        return _build_node(node, ctx)
    finally:
        ctx["depth"] -= 1


def _build_node(node, ctx):
    import manifold3d

    kinds = [k for k in node if k not in _PART_PLAIN]
    if len(kinds) != 1:
        raise PartError("a node has exactly one shape or operation, got " + _part_text(kinds or list(node)))
    kind = kinds[0]
    arg = node[kind]
    if kind == "box":
        solid = _box(arg)
    elif kind == "cylinder":
        solid = _cylinder(arg)
    elif kind == "sphere":
        solid = _sphere(arg)
    elif kind == "slot":
        solid = _slot(arg)
    elif kind == "extrude":
        solid = _extrude(arg)
    elif kind == "revolve":
        solid = _revolve(arg, ctx)
    elif kind == "section":
        solid = _part_section(arg, ctx)
    elif kind in ("scan", "model"):
        mesh = ctx["load"](kind)
        if mesh is None:
            raise PartError("%s: there is no %s in this chat yet" % (kind, kind))
        try:
            solid = _to_solid(mesh)
        except ValueError as e:
            raise PartError("%s: %s" % (kind, e)) from None
    elif kind == "union":
        solid = _combined(_operands(arg, kind, 1, ctx), manifold3d.OpType.Add, kind, ctx)
    elif kind == "difference":
        first, *rest = _operands(arg, kind, 2, ctx)
        solid = _combined([first, _combined(rest, manifold3d.OpType.Add, kind, ctx)], manifold3d.OpType.Subtract,
                          kind, ctx)
    elif kind == "intersection":
        first, *rest = _operands(arg, kind, 2, ctx)
        solid = first
        for other in rest:
            solid = _combined([solid, other], manifold3d.OpType.Intersect, kind, ctx)
    elif kind == "hull":
        solid = manifold3d.Manifold.batch_hull(_operands(arg, kind, 1, ctx))
    elif kind in ("array", "polar"):
        solid = _pattern(arg, kind, ctx)
    else:
        raise PartError('unknown node "%s": %s' % (kind, ", ".join(_PART_KINDS)))
    if node.get("center") is True and kind not in ("scan", "model") and not solid.is_empty():
        lo, hi = _bounds(solid)
        solid = solid.translate((0.0, 0.0, -(lo[2] + hi[2]) / 2.0))
    solid = _transformed(solid, node)
    status = solid.status()
    if status != manifold3d.Error.NoError:
        raise PartError("%s: the solid is invalid (%s)" % (kind, getattr(status, "name", status)))
    if ctx["held"] + solid.num_tri() > PART_MAX_TRIANGLES:
        raise _too_many_triangles(ctx["held"] + solid.num_tri(), kind)
    return solid


def _stl_loader(paths):
    """Loads "scan" and "model" from their STL paths on first use only; a missing file counts as none."""
    import trimesh

    cache = {}

    def load(which):
        if which not in cache:
            path = paths.get(which)
            mesh = None
            if path and os.path.isfile(path):
                with contextlib.suppress(Exception):
                    got = trimesh.load(path, file_type="stl", force="mesh")
                    mesh = got if isinstance(got, trimesh.Trimesh) and len(got.faces) else None
            cache[which] = mesh
        return cache[which]

    return load


def _shells_bounded(mesh):
    """A part error when the part has more shells than can be told apart in time (counted on its mesh, whose
    shells share no corner)."""
    import trimesh

    labels = trimesh.graph.connected_component_labels(mesh.face_adjacency, node_count=len(mesh.faces))
    n = int(labels.max()) + 1 if len(labels) else 0
    if n > PART_MAX_SHELLS:
        raise PartError("the part has %d separate pieces and closed hollows, over %d: a grid of crossing bars closes "
                        "a hollow in every cell; use fewer bars, one direction less, or leave the cells open"
                        % (n, PART_MAX_SHELLS))


def _make_part(spec, scan_path, model_path, preview_faces):
    """The built part: the exact-model outputs plus "nodes", "separate_pieces", "bounds_mm" and "genus"."""
    if isinstance(spec, str):
        try:
            node = json.loads(spec)
        except ValueError as e:
            raise PartError("spec is not valid JSON: %s" % e) from None
        except RecursionError:
            raise PartError("the description nests more than %d levels deep: flatten it" % PART_MAX_DEPTH) from None
    else:
        node = spec
    if isinstance(node, dict) and [k for k in node if k not in ("name", "note")] == ["shape"]:
        node = node["shape"]
    ctx = {"nodes": 0, "copies": 1, "held": 0, "depth": 0,
           "load": _stl_loader({"scan": scan_path, "model": model_path})}
    solid = _build_part(node, ctx)
    if solid.is_empty() or solid.volume() <= 0:
        raise PartError("the result is empty: a difference removed everything, or the parts do not overlap in an "
                        "intersection")
    # the solid's own winding: a sealed hollow's wall faces into the hollow, so the file stays hollow
    mesh = _to_mesh(solid)
    low = float(mesh.bounds[0][2])
    if low < -0.000001:
        mesh.apply_translation((0.0, 0.0, -low))
    _shells_bounded(mesh)
    pieces = solid.decompose()
    out = _mesh_outputs(mesh, preview_faces)
    lo, hi = mesh.bounds
    out.update({
        "nodes": ctx["nodes"],
        "separate_pieces": _outer_shell_count(mesh),
        "bounds_mm": [[round(float(x), 2) for x in lo], [round(float(x), 2) for x in hi]],
        "genus": int(sum(max(0, p.genus()) for p in pieces)),
    })
    return out


def _part_base(name):
    key = _PART_NAME_RUN.sub("_", str(name or "").strip() or "part").strip("_")[:40]
    return "tavro_" + (key or "part")


_PART_NOTE = (
    "The 3D preview and the STL and GLB buttons are already attached: no links and no spec in the answer. Check "
    "size_mm and bounds_mm against the request. More than one separate piece usually means a part floats "
    "unconnected: fix it unless that was meant. through_holes counts the holes that go through. Say the size and "
    "the key dimensions in one or two lines and the print advice (material, walls, infill, how to lay it) in 2 or 3 "
    "lines, and ask what to change. split_model and open_in_slicer work on this STL."
)


async def _road_part(c, spec, name):
    v = c.v
    await c.emit.status(_L("Строю деталь по размерам…", "Building the part to size…"))
    scan_path = _print_file(v, c.state.get("scan"))
    model_path = _print_file(v, c.state.get("stl_path"))
    try:
        out = await _worker(_make_part, spec, scan_path, model_path, int(_vget(v, "preview_faces", 100000)))
    except PartError as e:
        await c.emit.status(_L("Ошибка в описании детали: ", "Error in the part spec: ") + str(e), True)
        return {"status": "error", "error": "spec: " + str(e),
                "next": "Fix the part spec and call design_part again; do not tell the user about JSON."}
    out["through_holes"] = out.pop("genus")
    out["note"] = _PART_NOTE
    extra = _L("деталь по размерам", "part to size")
    if out["separate_pieces"] > 1:
        extra += _L(" · отдельных частей: %d", " · %d separate pieces") % out["separate_pieces"]
    page, result = await _deliver_exact(c.tool, out, _part_base(name), extra, c.request, c.user, c.metadata, c.emit)
    _remember(c.metadata, "design_part", result)
    _journal_row("part", {"size_mm": result.get("size_mm")})
    return page, result


# ---- threed/video.py ----

import math as _math
import tempfile as _tempfile

# Frames of a clip worth building a figure from: samples spread over the clip split into shots, the sharpest
# of each shot masked on the card, scored by how whole, large, sharp and lit the figure is, and one frame
# kept per look for the picture menu.

VIDEO_EXTS = ("mp4", "mov", "m4v", "webm", "avi", "mkv", "3gp")
VIDEO_SAMPLES = 160
VIDEO_STORE = 1280
# a frame is decoded whole in the chat server's own process, three bytes a pixel: 8K is the most a camera gives
VIDEO_MAX_PIXELS = CLIP_MAX_PIXELS
VIDEO_CANDIDATES = 14
VIDEO_PICKS = 8
VIDEO_CUT = 0.55
VIDEO_SAME = 0.86
_VIDEO_GAP_S = 0.5  # candidates of one look are spread at least this far apart
_VIDEO_HIST_PX, _VIDEO_MEASURE_PX = 256, 512
_VIDEO_SIL = (48, 64)  # silhouette grid, width x height
_VIDEO_CLOSEUPS = 2
_VIDEO_OPEN_ERROR = "the video could not be opened: send it as MP4 (H.264) or MOV"
_VIDEO_REFUSED = "the video could not be opened: %s. Send it as MP4 (H.264) or MOV"
_VIDEO_EMPTY_ERROR = "no frames could be read from the video: send it as MP4 (H.264) or MOV"


class _FrameTooLarge(ValueError):
    """A frame size past VIDEO_MAX_PIXELS: the clip is refused whole, not read as a damaged tail."""


def _frame_size_check(width, height):
    """Refuses a frame size past VIDEO_MAX_PIXELS before a picture of it is made."""
    if int(width or 0) * int(height or 0) > VIDEO_MAX_PIXELS:
        raise _FrameTooLarge("the video's frames are %d×%d, more than %d pixels: send it at a lower "
                         "resolution (4K is plenty; the camera app's setting or any video editor)" % (width, height, VIDEO_MAX_PIXELS))


def _video_step(fps, count):
    """Every step-th frame is a sample: at most four a second, never more than VIDEO_SAMPLES in a long clip."""
    per_count = -(-int(count) // VIDEO_SAMPLES) if count and count > 0 else 0  # rounded up: the target is a bound
    return max(1, int(round(fps / 4.0)), per_count)  # round() takes halves to even


def _frame_count(container, stream, fps):
    """The clip's frames as the file tells them, else as its duration gives them (MKV and WebM name no
    count), else 0."""
    if stream.frames:
        return int(stream.frames)
    seconds = 0.0
    if stream.duration and stream.time_base:
        seconds = float(stream.duration * stream.time_base)
    elif container.duration:
        seconds = container.duration / 1000000.0  # FFmpeg's time base
    return int(round(seconds * fps)) if seconds > 0 and _math.isfinite(seconds) else 0


def _upright(img, frame):
    """The picture turned as the clip asks to be shown: phones store portrait clips lying down."""
    try:
        turns = int(round(float(frame.rotation or 0) / 90.0)) % 4
    except (AttributeError, TypeError, ValueError, OverflowError):
        return img
    return np.ascontiguousarray(np.rot90(img, turns)) if turns else img


def _shrunk(img, side):
    import cv2

    h, w = img.shape[:2]
    scale = min(1.0, float(side) / max(h, w))
    if scale >= 1.0:
        return img
    return cv2.resize(img, (max(1, round(w * scale)), max(1, round(h * scale))), interpolation=cv2.INTER_AREA)


def _fitted(img, side):
    """Scaled (either way) so that the longest side is `side`."""
    import cv2

    h, w = img.shape[:2]
    scale = float(side) / max(h, w)
    if abs(scale - 1.0) < 1e-9:
        return img
    inter = cv2.INTER_AREA if scale < 1 else cv2.INTER_LINEAR
    return cv2.resize(img, (max(1, round(w * scale)), max(1, round(h * scale))), interpolation=inter)


def _sharp_light(bgr_or_grey):
    import cv2

    grey = bgr_or_grey if bgr_or_grey.ndim == 2 else cv2.cvtColor(bgr_or_grey, cv2.COLOR_BGR2GRAY)
    grey = _fitted(grey, _VIDEO_MEASURE_PX)
    return float(cv2.Laplacian(grey, cv2.CV_64F).var()), float(grey.mean()) / 255.0


def _shot_hist(img):
    import cv2

    hsv = cv2.cvtColor(_fitted(img, _VIDEO_HIST_PX), cv2.COLOR_BGR2HSV)
    hist = cv2.calcHist([hsv], [0, 1, 2], None, [12, 6, 6], [0, 180, 0, 256, 0, 256])
    return cv2.normalize(hist, hist).flatten()


def _video_frames(data, file_type=""):
    """The clip: {"fps", "seconds", "shots", "frames"}; every sample keeps its picture (BGR, at most
    VIDEO_STORE on its longest side). The temporary copy of the bytes is gone when this returns."""
    import av
    import cv2

    kind = str(file_type or "").lower()
    kind = kind if kind in VIDEO_EXTS else "mp4"  # a name for the file alone: what it holds decides
    with _tempfile.TemporaryDirectory(prefix="tavro_clip_") as folder:
        path = os.path.join(folder, "clip." + kind)
        with open(path, "wb") as f:
            f.write(data)
        try:
            container = _open_video(path, data[:_TEXT_HEAD])
        except ValueError as e:
            raise ValueError(_VIDEO_REFUSED % e) from None
        try:
            streams = container.streams.video
            if not streams:
                raise ValueError(_VIDEO_OPEN_ERROR)
            stream = streams[0]
            _frame_size_check(stream.codec_context.width, stream.codec_context.height)
            rate = stream.average_rate or stream.guessed_rate
            fps = float(rate) if rate else 0.0
            fps = fps if fps > 0 and _math.isfinite(fps) else 30.0
            step = _video_step(fps, _frame_count(container, stream, fps))
            frames, shot, previous, index = [], 0, None, 0
            try:
                for frame in container.decode(stream):
                    if index % step == 0:
                        _frame_size_check(frame.width, frame.height)  # a stream may change size midway
                        img = _shrunk(_upright(frame.to_ndarray(format="bgr24"), frame), VIDEO_STORE)
                        hist = _shot_hist(img)
                        if previous is not None and cv2.compareHist(previous, hist, cv2.HISTCMP_CORREL) < VIDEO_CUT:
                            shot += 1
                        previous = hist
                        sharp, light = _sharp_light(img)
                        frames.append({"i": index, "t": round(index / fps, 2), "shot": shot, "img": img,
                                       "sharp": sharp, "light": light})
                        if len(frames) > VIDEO_SAMPLES:
                            # the clip is longer than it said (or said nothing): every other sample goes
                            step *= 2
                            frames = [f for f in frames if f["i"] % step == 0]
                    index += 1
            except _FrameTooLarge:
                raise
            except (av.error.FFmpegError, ValueError) as e:
                if not frames:
                    raise ValueError(_VIDEO_EMPTY_ERROR) from e
                # a damaged tail: the frames read so far still count
        finally:
            container.close()
    if not frames:
        raise ValueError(_VIDEO_EMPTY_ERROR)
    return {"fps": fps, "seconds": round(index / fps, 1), "shots": shot + 1, "frames": frames}


def _far_from(frame, picks):
    return all(abs(frame["t"] - p["t"]) >= _VIDEO_GAP_S for p in picks)


def _video_candidates(frames, k=VIDEO_CANDIDATES):
    """At most k frames worth a mask: the sharpest of every shot, a second look in long shots, then the
    sharpest of the rest; in time order."""
    k = max(0, int(k))
    shots = {}
    for f in frames:
        shots.setdefault(f["shot"], []).append(f)
    order = sorted(shots.values(), key=lambda fs: -max(x["sharp"] for x in fs))
    picks = []
    for fs in order:
        if len(picks) >= k:
            break
        best = max(fs, key=lambda x: x["sharp"])
        picks.append(best)
        if len(fs) >= 8 and len(picks) < k:
            middle = (fs[0]["t"] + fs[-1]["t"]) / 2.0
            other = [x for x in fs if (x["t"] > middle if best["t"] <= middle else x["t"] < middle)
                     and _far_from(x, picks)]
            if other:
                picks.append(max(other, key=lambda x: x["sharp"]))
    for f in sorted(frames, key=lambda x: -x["sharp"]):
        if len(picks) >= k:
            break
        if not any(f is p for p in picks) and _far_from(f, picks):
            picks.append(f)
    return sorted(picks, key=lambda x: x["t"])


def _size_factor(fill):
    if fill < 0.6:
        return fill / 0.6
    return 1.0 if fill <= 0.92 else 0.8


def _frame_score(frame, mask_png):
    """How well a frame shows the figure its background mask finds."""
    import cv2

    img = frame["img"]
    h, w = img.shape[:2]
    raw = cv2.imdecode(np.frombuffer(mask_png, dtype=np.uint8), cv2.IMREAD_GRAYSCALE)
    if raw is None:
        return {"ok": False}
    if raw.shape[:2] != (h, w):
        raw = cv2.resize(raw, (w, h), interpolation=cv2.INTER_AREA)
    mask = raw > 127
    if mask.sum() < 0.02 * h * w:
        return {"ok": False}
    rows, cols = np.flatnonzero(mask.any(axis=1)), np.flatnonzero(mask.any(axis=0))
    top, bottom, left, right = int(rows[0]), int(rows[-1]), int(cols[0]), int(cols[-1])
    cut = (top <= 0.012 * h or bottom >= 0.988 * h - 1 or left <= 0.012 * w or right >= 0.988 * w - 1)
    bw, bh = right - left + 1, bottom - top + 1
    fill = bh / float(h)
    sharp, light = _sharp_light(img[top:bottom + 1, left:right + 1])
    score = _math.log1p(sharp) * _size_factor(fill) * min(1.0, light / 0.3) * (0.35 if cut else 1.0)
    box = mask[top:bottom + 1, left:right + 1].astype(np.float32)
    sil = cv2.resize(box, _VIDEO_SIL, interpolation=cv2.INTER_AREA) > 0
    return {"ok": True, "whole": not cut, "fill": round(fill, 2), "score": score, "sil": sil,
            "aspect": bw / float(bh)}


def _silhouette_iou(a, b):
    union = np.logical_or(a, b).sum()
    return float(np.logical_and(a, b).sum()) / union if union else 0.0


def _same_look(a, b):
    aspects = max(a["aspect"], b["aspect"])
    close = aspects > 0 and abs(a["aspect"] - b["aspect"]) / aspects < 0.15
    return close and _silhouette_iou(a["sil"], b["sil"]) > VIDEO_SAME


def _pick_frames(scored, n=VIDEO_PICKS):
    """At most n frames, one per look: whole figures first, each group by falling score; at most two
    close-ups (a figure cut by the frame's edge)."""
    ok = [f for f in scored if f.get("ok")]
    ranked = sorted(ok, key=lambda f: (not f["whole"], -f["score"]))
    picks, closeups = [], 0
    for f in ranked:
        if len(picks) >= n:
            break
        if any(_same_look(f, p) for p in picks):
            continue
        if not f["whole"]:
            if closeups >= _VIDEO_CLOSEUPS:
                continue
            closeups += 1
        picks.append(f)
    return picks


def _frame_png(frame):
    import cv2

    ok, buf = cv2.imencode(".png", frame["img"])
    if not ok:
        raise ValueError("a frame could not be encoded")
    return buf.tobytes()


def _frames_note(one_take):
    views = ("The clip is one continuous take: frames of the same pose from different sides suit the build from "
             "several views (multiview_to_3d).")
    shots = ("The clip has several shots with different poses and light: for 3D pick one frame with the whole "
             "figure as the base (the preview is redrawn clean, grey, on white, and the other sides are drawn from "
             "it); never mix frames of different shots as sides of one model.")
    return ("Do not describe the frames or list their ids. Say in one or two short lines how many frames were "
            "picked and ask the user to choose in the menu above. " + (views if one_take else shots) +
            " Without a size named by the user use 1/12 scale: the figure's real height / 12 (a person of 175 cm "
            "gives 146 mm, a figure of about 220 cm gives 183 mm).")


async def _video_to_3d(tool, video, user, files, metadata, emit):
    v = tool.valves
    chat_id = _CHAT_3D.get()
    try:
        got = await _find_scan(video, files, user, VIDEO_EXTS)
        missing = "No video found."
    except _ScanNotFound as e:
        got, missing = None, str(e)
    if got is None:
        return {"status": "error", "error": missing,
                "next": "Ask the user to attach the video (MP4 or MOV) to the message or upload it on the «Скан» "
                        "page."}
    data, name, _ = got
    await emit.status(_L("Смотрю «%s»: ищу кадры с фигурой целиком…", "Watching «%s»: looking for frames with the "
                                                                       "whole figure…") % name)
    clip = await asyncio.to_thread(_video_frames, data, _file_type(name))
    data = None
    candidates = await asyncio.to_thread(_video_candidates, clip["frames"], VIDEO_CANDIDATES)
    total = len(candidates)
    scored = []
    what = _L("Кадры видео: ", "Video frames: ") + _short(name, 40)
    async with _QUEUE.slot(_who(user), what, emit, "video-frames", total, _comfy_url(v),
                           uid=(user or {}).get("id")):
        loaded = await _free_for(v, True, emit)
        for k, frame in enumerate(candidates, 1):
            await emit.status(_L("Отделяю фигуру: кадр %d из %d…", "Separating the figure: frame %d of %d…") % (k, total))
            png = await asyncio.to_thread(_frame_png, frame)
            graph = _load_graph(v, "remove_background.json")
            _inputs(graph, "1")["image"] = await _upload_3d(v, png)
            mask = await _fetch_3d(v, await _run_output(v, graph, emit, "background", "5"))
            score = await asyncio.to_thread(_frame_score, frame, mask)
            if score.get("ok"):
                scored.append(dict(frame, png=png, **score))
        await _release(v, loaded)
    picks = _pick_frames(scored, VIDEO_PICKS)
    if not picks:
        return {"status": "error", "error": "No frame shows a figure clearly enough.",
                "next": "Tell the user; ask for a clip where the figure is whole in the frame, lit and not blurred, "
                        "or a picture."}
    items = []
    for f in picks:
        ref = await _upload_3d(v, f["png"], "vid", "output")
        h, w = f["img"].shape[:2]
        pid = _history_add(v, chat_id, ref, "frame", prompt="%s %ss" % (name, _num(f["t"])), size="%dx%d" % (w, h),
                           sha=_sha(f["png"]), model="") or ref
        items.append({"n": len(items) + 1, "picture_id": pid, "png": f["png"], "at_s": f["t"], "shot": f["shot"] + 1,
                      "whole": bool(f["whole"])})
    one_take = clip["shots"] == 1
    page = await asyncio.to_thread(_mine_html, items, "views" if one_take else "fig",
                                   _L("Кадры видео", "Video frames"))
    await emit.status(_L("Кадры на выбор: %d (сцен в видео: %d)", "Frames to pick from: %d (shots in the video: %d)")
                      % (len(items), clip["shots"]), True)
    _journal_row("video", {"seconds": clip["seconds"], "shots": clip["shots"]})
    listed = [{"n": it["n"], "picture_id": it["picture_id"], "at_s": it["at_s"], "shot": it["shot"],
               "whole_figure": it["whole"]} for it in items]
    result = {
        "status": "ok", "video": name, "seconds": clip["seconds"], "shots": clip["shots"], "frames": listed,
        "shown_to_user": "The user sees the frames as a numbered grid with a choice of what to make and tags per "
                         "frame; the choice arrives as their next message naming frame numbers, picture ids and "
                         "roles, e.g. «Video frames (figure for 3D): 2 [img7] — base».",
        "note": _frames_note(one_take),
    }
    _remember(metadata, "video_to_3d", result)
    return _html_response(page), result


# ---- threed/tool.py ----

# The 3D tool's surface: its settings, the functions the chat model calls, and how the shared runner and
# journal behave in this tool.

_RUNNER_WRITE_PROGRESS = False
_RUNNER_RAW_ERRORS = True
_RUNNER_CANCEL_IN_PAUSE = False
_RUNNER_CANCEL_FIRST = True
_HISTORY_SAVED_ONLY = True
_HISTORY_PROMPT_HEAD = True
_JOURNAL_LOG = "tavro 3d"
TASTES_PATH = "tavro/tastes"
_TASTES_BY = "tavro_3d"


def _generator_names(valves):
    return {str(e["id"]): str(e.get("name") or e["id"])
            for e in _entry_list(_vget(valves, "image_models_json", "[]"), True) if e.get("id")}


def _median_text(values):
    values = sorted(values)
    mid = len(values) // 2
    m = values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2
    return ("%.1f" % m).rstrip("0").rstrip(".")


def _tastes_3d(rows, names):
    """One line for the chat model: the user's usual generators, paint and print height."""
    parts = []
    images = [r for r in rows if r.get("kind") == "image"]
    if len(images) >= 3:
        bits = []
        counted = [str(r.get("model") or "") for r in images if r.get("model") and r.get("model") != "refs"]
        if len(counted) >= 3:
            top = _top(counted)
            if top:
                bits.append("generators " + ", ".join("%s (%d%%)" % (names.get(m, m), s) for m, s in top))
        prints = [r for r in images if r.get("for_print")]
        if len(prints) >= 3:
            painted = sum(1 for r in prints if r.get("painted"))
            bits.append("print previews " + ("painted" if painted * 2 >= len(prints) else "grey, unpainted"))
        if bits:
            parts.append("pictures: " + "; ".join(bits))
    heights = [float(r["height_mm"]) for r in rows if r.get("kind") == "3d"
               and isinstance(r.get("height_mm"), (int, float)) and not isinstance(r.get("height_mm"), bool)]
    if len(heights) >= 3:
        parts.append("3D models usually " + _median_text(heights) + " mm tall")
    if not parts:
        return ""
    return ("Studio tastes from the last %d results: " % len(rows) + "; ".join(parts)
            + ". Use these as defaults unless the user asks otherwise.")


_JOURNAL_NAMES = _generator_names
_TASTES_TEXT = _tastes_3d


class Tools(_FollowsLanguage):
    class Valves(BaseModel):
        comfyui_url: str = Field("http://127.0.0.1:8188", description="Адрес ComfyUI")
        ollama_url: str = Field("http://127.0.0.1:11434", description="Адрес Ollama: через него выгружается языковая модель")
        workflows_dir: str = Field("", description="Папка графов ComfyUI (comfyui/workflows)")
        unload_llm: bool = Field(True, description="Выгружать языковую модель из видеопамяти перед генерацией")
        release_vram_for_llm: bool = Field(True, description="Освобождать видеопамять ComfyUI после задания, если языковая модель была загружена")
        octree_normal: int = Field(384, description="Сетка декодера для качества normal")
        image_unet: str = Field("z_image_turbo_int8_convrot.safetensors", description="Файл модели Z-Image Turbo")
        image_clip: str = Field("qwen_3_4b_fp8_mixed.safetensors", description="Текстовый кодировщик Z-Image (и FLUX.2 klein)")
        max_octree: int = Field(512, description="Предел сетки декодера; меньше 512 — маленькая видеокарта")
        image_steps: int = Field(8, description="Шаги Z-Image Turbo")
        mesh_num_chunks: int = Field(32000, description="Размер блока декодера Hunyuan3D (больше — быстрее и больше видеопамяти)")
        max_faces: int = Field(1000000, description="Наибольшее число треугольников модели для печати")
        preview_faces: int = Field(100000, description="Треугольников в 3D-просмотре в чате")
        learning: bool = Field(True, description="Вести журнал результатов и память о вкусах")
        learning_dir: str = Field("", description="Папка журналов обучения")
        history_dir: str = Field("", description="Папка списков картинок чатов (img1, img2, …), общая с инструментом картинок")
        language: str = Field("ru", description="Язык статусов и кнопок: ru или en")
        job_timeout_s: int = Field(1200, description="Предел времени одного задания ComfyUI, секунд")
        printers_json: str = Field("{}", description="Профили принтеров (JSON)")
        slicers_json: str = Field("{}", description="Установленные слайсеры: id -> путь к программе (JSON)")
        prints_dir: str = Field("", description="Папка, куда копируется каждый STL")
        auto_open_slicer: bool = Field(False, description="Открывать каждый готовый STL в слайсере принтера по умолчанию")
        queue_file: str = Field("", description="Путь к data/queue.json: общая очередь видеокарты")
        image_model_json: str = Field("{}", description="Генератор картинок по умолчанию: запись каталога (JSON)")
        image_models_json: str = Field("[]", description="Все установленные генераторы картинок: список записей каталога (JSON)")
        pixal_tries: int = Field(3, description="Сборок Pixal3D при качестве high; остаётся лучшая")
        edit_model: str = Field("auto", description="Генератор по референсам: auto, qwen21 или flux2klein")
        work_memory_mb: int = Field(0, description="Предел памяти тяжёлой работы с сеткой одного вызова, МБ (0 — четверть памяти компьютера)")
        work_seconds: int = Field(600, description="Предел времени тяжёлой работы с сеткой одного вызова, секунд")

    def __init__(self):
        self.citation = False
        self.valves = self.Valves()

    async def figure_preview(
        self, prompt: str = "", width: int | str = 1024, height: int | str = 1024, for_3d_print: bool = False,
        painted: bool = False, references: str = "", change_pose: bool = False, changes: str = "",
        pose_from: str = "", pose: str = "", match_face: int | str = 0, model: str = "",
        __user__: dict = None, __event_emitter__=None, __chat_id__: str = "", __messages__: list = None,
        __files__: list = None, __request__=None, __metadata__: dict = None,
    ) -> dict:
        """
        Draw a preview picture of a figure (a miniature, statue or toy, or a group or diorama on one base) from
        text or from reference pictures. Ordinary pictures, photo edits, videos and GIFs belong to the images tool.
        In every follow-up correction keep the chat's references and add a new attachment to them
        ("attached,found"), not instead of them. With references the picture is built from those images, named in
        the prompt in order as "image 1", "image 2". Write the prompt in English.
        :param prompt: detailed English prompt; with references, what to take from which image and what to change
        :param width: picture width in pixels, 512 to 1536
        :param height: picture height in pixels, 512 to 1536
        :param for_3d_print: a preview that will become a 3D model: the whole piece on one base, plain white background
        :param painted: show the miniature painted; only matters with for_3d_print
        :param references: the pictures to build from, comma-separated tokens (img3, found:2, attached:1, photo:-1, preview, previous); empty means text only
        :param change_pose: the change concerns pose, body position, camera angle or composition; the references then lend only face, hair and outfit
        :param changes: what to change in this turn, as concrete physical English instructions; required for every correction
        :param pose_from: "text" (pose from the description) or a picture token whose exact pose is copied; empty means the pose of image 1
        :param pose: with pose_from "text": the pose alone, as body mechanics
        :param match_face: 1-based number of the reference whose face must be matched (a close-up face pass of about 20 s); 0 is off
        :param model: generator id for a picture from text only; empty means the default generator
        Returns the new picture's image_id, for image_to_3d.
        """
        async def road(c):
            return await _road_preview(c, prompt, width, height, _switch(for_3d_print, False, "for_3d_print"),
                                       _switch(painted, False, "painted"), references,
                                       _switch(change_pose, False, "change_pose"), changes, pose_from, pose,
                                       match_face, model)

        return await _generation(self, "figure_preview", False, road, __user__, __messages__, __files__, __request__,
                                 __metadata__, __chat_id__, __event_emitter__)

    async def image_to_3d(
        self, image_id: str = "", height_mm: float = 0, quality: str = "high", views: str = "auto",
        preview_first: bool = True,
        __user__: dict = None, __event_emitter__=None, __chat_id__: str = "", __messages__: list = None,
        __files__: list = None, __request__=None, __metadata__: dict = None,
    ):
        """
        Build a printable 3D model (STL and GLB) from a picture. Call it only when the latest user message asks for
        the model or the print, or confirms a shown preview; a correction goes to figure_preview first. The
        background is removed automatically and only geometry is produced. The model is built from four sides by
        default, and at quality high a finer model from the picture alone is built too. Photos of a real object
        from several sides go to multiview_to_3d.
        :param image_id: the picture: an approved preview's image_id, a found reference, "attached:N", "photo:N" or "photo:-1" (picture ids "imgN" too); empty means the first photo of the user's latest message
        :param height_mm: print height in mm; 0 means 1/12 scale, 152 mm for a person; real height / 12 for other characters; 28 to 32 only for a tabletop miniature
        :param quality: "high" (about 5 to 8 min), "normal" (about 3 to 5 min) or "fast" (a draft of about 1 min from the picture alone)
        :param views: "auto": from four sides; "single": from this picture only (a relief, a coin)
        :param preview_first: for a frame of a video: true draws and shows a clean preview only; false builds the 3D straight from the frame
        Returns mesh_id, size and print information, or for a video frame with preview_first the preview's picture_id.
        """
        async def road(c):
            return await _road_image(c, image_id, height_mm, quality, views,
                                     _switch(preview_first, True, "preview_first"))

        return await _generation(self, "image_to_3d", True, road, __user__, __messages__, __files__, __request__,
                                 __metadata__, __chat_id__, __event_emitter__)

    async def multiview_to_3d(
        self, front: str, left: str = "", back: str = "", right: str = "", height_mm: float = 0,
        quality: str = "high",
        __user__: dict = None, __event_emitter__=None, __chat_id__: str = "", __messages__: list = None,
        __files__: list = None, __request__=None, __metadata__: dict = None,
    ):
        """
        Build a 3D model from several pictures of one object from different sides (Hunyuan3D multi-view). Decide
        which side each picture shows and ask when unsure. Each view is a picture token; "auto" draws that side
        (about 20 s each) from the front and the sides before it; an empty side is skipped. Build only after the
        user agreed.
        :param front: the front view
        :param left: the view of the object's left side: it faces the right edge of the picture
        :param back: the view from behind
        :param right: the view of the object's right side: it faces the left edge of the picture
        :param height_mm: print height in mm, as in image_to_3d (0 means 152 mm)
        :param quality: "high", "normal" or "fast"
        Returns mesh_id, size and print information.
        """
        sides = {"front": front, "left": left, "back": back, "right": right}

        async def road(c):
            return await _road_views(c, sides, height_mm, quality)

        return await _generation(self, "multiview_to_3d", True, road, __user__, __messages__, __files__, __request__,
                                 __metadata__, __chat_id__, __event_emitter__)

    async def text_to_3d(
        self, prompt: str, height_mm: float = 0, quality: str = "high", painted: bool = False, references: str = "",
        change_pose: bool = False, changes: str = "", pose_from: str = "", pose: str = "", views: str = "auto",
        __user__: dict = None, __event_emitter__=None, __chat_id__: str = "", __messages__: list = None,
        __files__: list = None, __request__=None, __metadata__: dict = None,
    ):
        """
        Preview and 3D model in one call: only when the user wants the model right away and nothing about the look
        is open. Otherwise use figure_preview and wait for approval.
        :param prompt: detailed English prompt of the figure
        :param height_mm: print height in mm, as in image_to_3d (0 means 152 mm)
        :param quality: "high", "normal" or "fast"
        :param painted: a painted figure instead of grey plastic
        :param references: the pictures to build from, comma-separated tokens, as in figure_preview
        :param change_pose: as in figure_preview
        :param changes: as in figure_preview
        :param pose_from: as in figure_preview
        :param pose: as in figure_preview
        :param views: "auto": from four sides; "single": from the picture only
        Returns image_id, mesh_id, size and print information.
        """
        async def road(c):
            return await _road_text(c, prompt, height_mm, quality, _switch(painted, False, "painted"), references,
                                    _switch(change_pose, False, "change_pose"), changes, pose_from, pose, views)

        return await _generation(self, "text_to_3d", True, road, __user__, __messages__, __files__, __request__,
                                 __metadata__, __chat_id__, __event_emitter__)

    async def find_figure_references(
        self, query: str, count: int | str = 6,
        __user__: dict = None, __event_emitter__=None, __chat_id__: str = "", __messages__: list = None,
        __metadata__: dict = None,
    ):
        """
        Find reference pictures with an internet image search and show them as a numbered grid. Use it when the
        user names an existing character, miniature, unit, vehicle or game object that you do not know in detail.
        :param query: English search words, for instance a name followed by "miniature" or "artwork"
        :param count: how many pictures, 1 to 6
        Returns image_ids with titles and source pages.
        """
        _enter_call(__chat_id__ or (__metadata__ or {}).get("chat_id"), __user__, self.valves)
        _QUEUE.point(self.valves.queue_file)
        return await _find_figure_refs(self, query, count, __metadata__ or {}, _Emitter(__event_emitter__))

    async def resize_model(
        self, height_mm: float, mesh_id: str = "",
        __user__: dict = None, __event_emitter__=None, __chat_id__: str = "", __messages__: list = None,
        __files__: list = None, __request__=None, __metadata__: dict = None,
    ):
        """
        The chat's latest 3D model, or the named one, again at another print height, without a new generation.
        :param height_mm: the new print height in mm
        :param mesh_id: the model's mesh_id; empty means the chat's latest model
        Returns mesh_id, size and print information.
        """
        async def road(c):
            return await _road_resize(c, height_mm, mesh_id)

        return await _generation(self, "resize_model", False, road, __user__, __messages__, __files__, __request__,
                                 __metadata__, __chat_id__, __event_emitter__)

    async def split_model(
        self, mode: str = "fit", parts: int | str = 0, heights_mm: str = "", pins: bool = True, supports: str = "auto",
        printer: str = "",
        __user__: dict = None, __event_emitter__=None, __chat_id__: str = "", __messages__: list = None,
        __files__: list = None, __request__=None, __metadata__: dict = None,
    ):
        """
        Cut the chat's latest STL into pieces that fit a printer, lay each piece on the bed the way that needs the
        fewest supports, add holes for alignment pins and pack the pieces onto plates.
        :param mode: "fit" (as few cuts as the printer's height needs, at least one), "base" (one cut where the plinth ends), "heights" (at heights_mm) or "none" (no cut, even for a model too large for the printer: orientation, supports and plate only)
        :param parts: with mode "fit": how many pieces, 2 to 16; 0 means as few as needed
        :param heights_mm: with mode "heights": cut heights in mm from the bottom, comma-separated, e.g. "12,40"
        :param pins: holes for alignment pins (pieces of 1.75 mm filament or 2 mm rod) in both faces of every cut
        :param supports: "auto" (built into the file for a resin printer, worked out for a filament printer), "add" (built into the file) or "none"
        :param printer: printer id or part of its name; empty means the default printer
        Returns the parts with their files, the cuts, the plates and the supports.
        """
        async def road(c):
            return await _road_split(c, mode, _said_int(parts, 0, "parts"), heights_mm, pins, supports, printer)

        return await _generation(self, "split_model", False, road, __user__, __messages__, __files__, __request__,
                                 __metadata__, __chat_id__, __event_emitter__)

    async def open_in_slicer(
        self, printer: str = "", mesh_id: str = "",
        __user__: dict = None, __event_emitter__=None, __chat_id__: str = "", __messages__: list = None,
        __files__: list = None, __request__=None, __metadata__: dict = None,
    ):
        """
        Open the chat's latest STL in a printer's slicer on the user's PC.
        :param printer: printer id or part of its name; empty means the default printer
        :param mesh_id: not needed: the chat's latest STL is opened
        Returns the slicer's name, the printer and the file.
        """
        async def road(c):
            return await _road_open_slicer(c, printer)

        return await _generation(self, "open_in_slicer", False, road, __user__, __messages__, __files__, __request__,
                                 __metadata__, __chat_id__, __event_emitter__)

    async def my_pictures_menu(
        self, __user__: dict = None, __event_emitter__=None, __chat_id__: str = "", __messages__: list = None,
        __files__: list = None, __metadata__: dict = None,
    ):
        """
        Show the pictures the user uploaded as a menu, for picking what to make and what to take from each picture.
        Use it when the user attached pictures with an unclear wish, not when the request is already clear.
        Returns picture ids in the order shown; the user's choice comes as the next message.
        """
        _enter_call(__chat_id__ or (__metadata__ or {}).get("chat_id"), __user__, self.valves)
        _enter_turn(__messages__, __metadata__)  # which message asks, and where the pictures the menu adds sit
        emit = _Emitter(__event_emitter__)
        try:
            return await _pictures_menu(self, __messages__ or [], __files__ or [], __user__, __metadata__ or {}, emit)
        except Exception as e:
            return await _failed(emit, e)

    async def video_to_3d(
        self, video: str = "",
        __user__: dict = None, __event_emitter__=None, __chat_id__: str = "", __messages__: list = None,
        __files__: list = None, __metadata__: dict = None,
    ):
        """
        Pick frames of a video (a clip of a character, toy, statue or person) that show the whole figure sharply,
        one per look, and show them as a picture menu; from a picked frame a figure preview and then the 3D model
        are made. Use it when the user sends a video for a figure or a 3D model.
        :param video: empty: the video attached in this chat or the user's newest uploaded one; "scan:" + a file id or name
        Returns the picture ids of the frames in the order shown; the user's choice comes as the next message.
        """
        _enter_call(__chat_id__ or (__metadata__ or {}).get("chat_id"), __user__, self.valves)
        _enter_turn(__messages__, __metadata__)  # which message asks, and where the frames sit
        _learn_ctx(self.valves, __user__, __messages__)
        _work_limits(_vget(self.valves, "work_memory_mb", 0), _vget(self.valves, "work_seconds", 0))
        emit = _Emitter(__event_emitter__)
        _work_status(emit, __user__)
        _QUEUE.point(self.valves.queue_file)
        try:
            return await _video_to_3d(self, video, __user__, __files__ or [], __metadata__ or {}, emit)
        except Exception as e:
            return await _failed(emit, e)

    async def scan_to_print(
        self, scan: str = "", units: str = "auto", known_size_mm: float = 0, known_axis: str = "longest",
        symmetry: str = "none", smooth: int | str = -1,
        __user__: dict = None, __event_emitter__=None, __chat_id__: str = "", __messages__: list = None,
        __files__: list = None, __request__=None, __metadata__: dict = None,
    ):
        """
        Turn a 3D scan of a real object (a phone LiDAR or photogrammetry scan: USDZ, OBJ, PLY, GLB, STL, 3MF, OFF or a
        ZIP of them) into a printable STL at its real size: the table is cut away, dust removed, the mesh closed and
        (a scan) lightly smoothed, and horizontal sections with their holes measured for design_part. A studio STL picked
        from the gallery comes into the chat unchanged.
        :param scan: empty: the scan attached to this chat or the user's newest upload; "scan:" + a file id or name
        :param units: "auto", or the scan's unit: "m", "cm", "mm" or "in" (words such as "inches" or "сантиметры" are read too)
        :param known_size_mm: a real size the user measured, in mm; 0 keeps the scan's own size
        :param known_axis: which size known_size_mm is: "longest", "height", "width" or "depth"
        :param symmetry: "none", "auto", "x" or "y": complete a broken symmetric part from its intact half
        :param smooth: smoothing level 0 to 3; -1 (the default): a scan level 1, a model that is already a closed solid none
        Returns mesh_id, size, how the scan was read, the sections and print information.
        """
        async def road(c):
            level = _said_int(smooth, -1, "smooth")
            return await _road_scan(c, scan, units, known_size_mm, known_axis, symmetry, level)

        return await _generation(self, "scan_to_print", False, road, __user__, __messages__, __files__, __request__,
                                 __metadata__, __chat_id__, __event_emitter__)

    async def design_part(
        self, spec: str, name: str = "part",
        __user__: dict = None, __event_emitter__=None, __chat_id__: str = "", __messages__: list = None,
        __files__: list = None, __request__=None, __metadata__: dict = None,
    ):
        """
        Build a functional part to exact millimetres from a JSON tree of solids: a replacement part, bracket, clip,
        cap, knob, spacer, adapter or mount, or a fix of the chat's scan. Not for figures or organic shapes (those go
        to image_to_3d). Write the whole spec again on every change.
        Every shape stands on z = 0, centred on X and Y. Shapes: {"box": [w, d, h]} or {"box": {"size": [w, d, h],
        "round": r}}; {"cylinder": {"d": 10, "h": 5}} ("r", and "d2"/"r2" for a cone); {"sphere": {"d": 8}};
        {"slot": {"l": 20, "d": 5, "h": 3}}; {"extrude": {"points": [[x, y], ...], "h": 5, "holes": [[[x, y], ...]],
        "round": 2, "scale_top": 0.8}}; {"revolve": {"points": [[radius, z], ...], "angle": 360}}; {"scan": {}} and
        {"model": {}} (the chat's scan or latest STL as they are); {"section": {"z": 3, "h": 5, "from": "scan",
        "offset": 0.2}} (the scan's outline at height z, extruded). Operations: {"union": [...]}, {"difference":
        [first, minus, ...]}, {"intersection": [...]}, {"hull": [...]}, {"array": {"n": 4, "step": [10, 0, 0], "of":
        NODE}}, {"polar": {"n": 6, "angle": 360, "of": NODE}}. Any node may add "center": true (centred on z = 0) and
        the transforms "scale", "rotate" [x°, y°, z°], "mirror" [nx, ny, nz] and "move" [x, y, z], applied in that
        order. Holes are a difference with a cylinder taller than the part and "center": true. M3 screws take a 3.2 mm
        hole, heat-set inserts the insert's size; press fits get 0.1-0.2 mm and sliding fits 0.3-0.4 mm clearance.
        Example, a 40 x 20 x 4 mm plate with corners rounded by 3 mm and two 4.2 mm holes 28 mm apart:
        {"difference": [{"extrude": {"points": [[-20, -10], [20, -10], [20, 10], [-20, 10]], "h": 4, "round": 3}},
        {"cylinder": {"d": 4.2, "h": 10}, "center": true, "move": [-14, 0, 2]},
        {"cylinder": {"d": 4.2, "h": 10}, "center": true, "move": [14, 0, 2]}]}
        :param spec: the JSON node tree in millimetres, as text
        :param name: a short latin file name
        Returns mesh_id, size, bounds, separate pieces, through holes and print information.
        """
        async def road(c):
            return await _road_part(c, spec, name)

        return await _generation(self, "design_part", False, road, __user__, __messages__, __files__, __request__,
                                 __metadata__, __chat_id__, __event_emitter__)
