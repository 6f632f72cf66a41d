"""
title: Tavro Studio — pictures and video
author: Tavro Studio
version: 1.0.0
description: Generates pictures, edits photos by instruction, changes pose, view and outfit, and animates pictures into videos and GIFs on the local GPU.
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


# ---- images/model_files.py ----

# Model files in ComfyUI's folders, looked up by the names the catalog accepts.

_ROLE_FOLDER = {
    "unet": "diffusion_models",
    "unet_high": "diffusion_models",
    "unet_low": "diffusion_models",
    "ckpt": "checkpoints",
    "clip": "text_encoders",
    "clip2": "text_encoders",
    "vae": "vae",
    "lora": "loras",
    "lora_high": "loras",
    "lora_low": "loras",
}
_MODEL_FOLDERS = ("diffusion_models", "checkpoints", "text_encoders", "vae", "loras")
_LIST_TIMEOUT = 30
# LoRAs made for the edit and video models: never offered for or applied to SDXL
_NOT_SDXL = re.compile(r"qwen|wan2|wan22|wan\\|wan/|2509|2511|anypose|lightning", re.IGNORECASE)


def _base_name(name):
    return re.split(r"[/\\]", str(name))[-1]


def _names(spec):
    names = (spec or {}).get("names") if isinstance(spec, dict) else None
    if isinstance(names, str):
        return [names]
    return [str(n) for n in names if n] if isinstance(names, list) else []


async def _refresh_models(tool):
    """Reads ComfyUI's model folder lists into the tool's cache; an unreachable ComfyUI raises."""
    lists = {}
    async with aiohttp.ClientSession(timeout=_timeout(_LIST_TIMEOUT)) as s:
        for folder in _MODEL_FOLDERS:
            async with s.get(_comfy_url(tool.valves) + "/models/" + folder) as r:
                data = await r.json(content_type=None) if r.status == 200 else []
            lists[folder] = [str(x) for x in data if isinstance(x, str)] if isinstance(data, list) else []
    tool._models = lists
    return lists


def _find(tool, folder, names):
    """The first listed file whose base name equals one of the names (in their order), letter case and all:
    on Linux two names that differ only by case are two files, and ComfyUI would not load the one asked for."""
    listed = (tool._models or {}).get(folder) or []
    for want in names:
        w = _base_name(want)
        hit = next((f for f in listed if _base_name(f) == w), None)
        if hit is not None:
            return hit
    return None


async def _find_model(tool, folder, names):
    hit = _find(tool, folder, names)
    if hit is None:
        await _refresh_models(tool)
        hit = _find(tool, folder, names)
    return hit


def _missing(tool, files):
    """First names of the non-LoRA files of known roles that ComfyUI does not have."""
    out = []
    for f in files if isinstance(files, list) else []:
        folder = _ROLE_FOLDER.get((f or {}).get("role") if isinstance(f, dict) else None)
        names = _names(f)
        if folder and folder != "loras" and names and _find(tool, folder, names) is None:
            out.append(names[0])
    return out


def _model_missing(tool, entry):
    """Everything a generator lacks, its own LoRAs included; empty means installed."""
    out = _missing(tool, entry.get("files"))
    for lora in entry.get("loras") if isinstance(entry.get("loras"), list) else []:
        names = _names(lora)
        if names and _find(tool, "loras", names) is None:
            out.append(names[0])
    return out


# ---- images/enhance.py ----

# Prompts rewritten by the chat's own model before a GPU job: one short call, outside the chat's
# context. Every rewrite fails open: without a usable answer the text goes on as it was.

_PE_CTX = contextvars.ContextVar("tavro_pe", default=None)
_PE_TIMEOUT = 150
_TAGS_TIMEOUT = 10
_PE_PICTURES = 3
_PE_SIDE = 768
_THINK = re.compile(r"(?is)<think(?:ing)?\b[^>]*>.*?</think(?:ing)?>")
_FENCE_HEAD = re.compile(r"^`+[A-Za-z0-9_-]*[ \t]*\n")
_REWRITTEN = re.compile(r'(?s)"Rewritten"\s*:\s*("(?:[^"\\]|\\.)*")\s*\}')
# the blanks before a beat word are taken from the start of their run only, and as one run, so a long run
# of blanks costs linear time
_BEATS = re.compile(r"(?<=[.!?;])\s+|(?:(?<!\s)\s+)?(?:,\s*)?\b(?:and then|then|after that|afterwards|затем|потом|"
                    r"после этого)\b\s*", re.IGNORECASE)
_NOW_AND_THEN = re.compile(r"\b(now) and (then)\b", re.IGNORECASE)
_NAT_JOINED = re.compile(r"\b(now)_and_(then)\b", re.IGNORECASE)
GIF_LOOPS = ("seamless", "bounce", "flow")
GENTLE_MOTION = "gentle, natural motion"

PE_T2I = """You turn a short request into the prompt of a text-to-image model that reads long natural language.
Write what the finished picture shows, as someone looking at it would describe it, in one English paragraph of
about twenty sentences (400 to 500 words). Work in this order:
1. Note what the request fixes (subject, style, text, colours, composition) and what it leaves open; fill the open
   parts with choices that suit the fixed ones.
2. Decide the frame and the proportions of the picture, but never write a ratio or a size in the text.
3. Open with one sentence naming the medium, the style, the main subject and the background.
4. Name every element the picture holds, eight to fourteen of them, each with where it stands (in the foreground,
   at the left edge, behind the subject, in the upper right corner...), and every piece of text that can be read.
5. Walk over the frame region by region, or over the subject from head to feet, with shapes, materials, colours and
   textures.
6. Put each readable text in straight double quotes, in its own language and script, exactly as it must appear.
7. Give one sentence on the light: its source, direction, colour and the shadows it casts.
8. Close with one sentence on the whole frame and its mood.
Answer with that paragraph alone, on one line: no title, no labels, no lists, no markdown, no ratio."""

PE_EDIT = """You turn a user's edit request into one clear instruction for an image-editing model that sees the
pictures. Look at the pictures and write what must change, precisely, and what must stay.
- Adding: say what is added, where, how large, and in which style and light it must match.
- Removing: say what goes away and what fills its place.
- Replacing: name the old thing and the new one, and keep its place, size and perspective.
- Text on signs, shirts or screens: put the new text in English double quotes, exactly as written by the user, and
  say where it goes and in what lettering.
- People: keep the person's identity, face, hair, skin, body and expression unless the user asks to change them; say
  so in the instruction.
- Style changes: name the target style and its marks (line, colour, texture), keeping the composition.
- Colouring an old photo: "Restore and colorize the photo." Filling a masked area: "Fill the marked area so that it
  blends with its surroundings." Widening the frame: "Extend the scene beyond the edges, continuing it naturally."
- Several pictures: call them image 1, image 2 and image 3 in the order given, and say which takes what from which.
Keep it short: one to four sentences, in English.
Answer with a JSON object only: {"Rewritten": "the instruction"}"""

PE_I2V = """You write the motion prompt of an image-to-video model from the user's wish and the starting picture.
Describe what moves and how: who or what acts, the direction, the pace, small secondary motion (hair, cloth, water,
light), and what the camera does (still, slow push in, pan...). Do not describe what stays still or how the picture
looks; the model already sees it. Keep the motion possible from this exact frame. Present tense, English, at most
100 words. Answer with the prompt text alone."""

PE_KEEP = """Nothing of the request is dropped:
every element the user wrote must reach your output - each object, place, name, count, colour, position, view,
medium, style and mood word. Keep them all even when two seem to contradict each other: do not choose one over the
other, merge them or soften them. A longer request gives a longer result, never a shorter one."""

PE_GIF = """You direct a looping GIF of 1 to 4 seconds that a video model makes from one still picture.
1. Work out the motion the picture already implies - from the picture, or from the prompt it will be drawn from:
   wind in hair or cloth, water, rain, snow, smoke, steam, fire, a gesture or a step under way, a laugh beginning,
   traffic, a blinking sign.
2. When the user asked for a motion, keep it and build on it; otherwise choose the one motion the picture is about.
3. Write like a director: who or what moves, how, in which direction, at what pace, with small secondary motion.
   One or two slow, continuous actions, with soft verbs.
4. Choose the loop:
   "seamless" - a cycle that comes back to its start: a blink, a wave, breathing, a nod, a flicker, a bounce, a sway;
   "bounce" - a back-and-forth that reads the same played backwards: leaning, turning the head away and back,
   rocking, hair in a breeze, a slow zoom;
   "flow" - one-way motion that must never reverse: rain, snow, falling water, rising smoke, fire, a stride forward,
   driving, drifting clouds, pouring.
Answer with JSON only: {"motion": "...", "loop": "seamless" | "bounce" | "flow"}"""

PE_TIMELINE = """You direct a video made of consecutive parts of about 5 seconds each. Every part starts on the last
frame of the part before and sees only its own instruction. You get the whole video's scenario, its length and the
time window of each part. Write one instruction per part so that together the parts tell the scenario once, at the
pace of real life.
- Actions come in the scenario's order, each once unless the scenario repeats it. Words such as "occasionally",
  "sometimes", "now and then" and "from time to time" mean once or twice in the whole video, in different parts -
  never in every part.
- A part with nothing due stays calm in the pose and mood the part before ended in, with small idle motion:
  breathing, a blink, a shift of weight, hair or cloth in a breeze. Calm parts are good; invent nothing to fill them.
- A sigh, a glance or a turn of the head takes two or three seconds; at most one or two slow continuous actions per
  part.
- Each part goes on from where the one before ended and never starts the scenario over.
- Spread camera moves too; a part without one ends with "The camera stays still."
- Every element of the scenario gets its place, in its own words and at its own intensity.
- Each instruction is English, in the present tense, under 60 words, only what moves: no cuts, no new people or
  objects, no text.
Answer with JSON only: {"parts": ["part 1", "part 2", ...]} with exactly as many parts as asked."""

VIDEO_IDLE = ("The subject stays as the moment before left them, calm and nearly still: steady breathing, an "
              "occasional blink, a slight natural shift of weight; nothing new happens")


def _pe_begin(request, user, model):
    _PE_CTX.set({"request": request, "user": user, "model": model})


def _jpeg_b64(png, size=_PE_SIDE):
    img = _open_image(png).convert("RGB")
    img.thumbnail((size, size), Image.LANCZOS)
    out = io.BytesIO()
    img.save(out, "JPEG", quality=85)
    return base64.b64encode(out.getvalue()).decode("ascii")


def _clean_answer(text):
    t = _THINK.sub("", str(text or "")).strip()
    if t.startswith("`"):
        t = _FENCE_HEAD.sub("", t)
    return t.strip("`").strip()


def _first_json(text, open_ch="{", close_ch="}"):
    i, j = text.find(open_ch), text.rfind(close_ch)
    if i < 0 or j <= i:
        return None
    try:
        return json.loads(text[i:j + 1])
    except ValueError:
        return None


def _squash(text):
    return " ".join(str(text or "").split()).strip('"“” ')


async def _ollama_models(v):
    base = str(_vget(v, "ollama_url", "http://127.0.0.1:11434")).rstrip("/")
    try:
        async with aiohttp.ClientSession(timeout=_timeout(_TAGS_TIMEOUT)) as s:
            data = await _get_json(s, base + "/api/tags", _TAGS_TIMEOUT)
    except Exception:
        return None
    return {str(m.get(k)) for m in data.get("models") or [] if isinstance(m, dict) for k in ("name", "model") if m.get(k)}


def _ollama_normal(name):
    """One form of an Ollama model name for comparing, as Ollama reads it: the tag defaults to "latest",
    the host to registry.ollama.ai and the namespace to library, and letter case does not count."""
    n = str(name or "").strip().lower()
    slash = n.rfind("/")
    colon = n.rfind(":")
    tag = "latest"
    if colon > slash:
        n, tag = n[:colon], n[colon + 1:]
    parts = n.split("/")
    if len(parts) == 1:
        parts = ["registry.ollama.ai", "library"] + parts
    elif len(parts) == 2:
        parts = ["registry.ollama.ai"] + parts
    return "/".join(parts) + ":" + tag


def _listed_as(base, local):
    """The name Ollama lists for the chat's model, or None when it holds no such model."""
    want = _ollama_normal(base)
    for name in sorted(local or ()):
        if _ollama_normal(name) == want:
            return name
    return None


async def _ollama_sees(s, base, model):
    """Whether the local model takes pictures: Ollama lists "vision" among its abilities."""
    try:
        async with s.post(base + "/api/show", json={"model": model}) as r:
            data = await r.json(content_type=None) if r.status == 200 else {}
        return "vision" in (data.get("capabilities") or [])
    except Exception:
        return False


def _completion_text(answer):
    body = getattr(answer, "body", None)
    if isinstance(body, (bytes, bytearray)):
        try:
            answer = json.loads(body)
        except ValueError:
            return ""
    if not isinstance(answer, dict):
        return ""
    choices = answer.get("choices") or []
    msg = choices[0].get("message") if choices and isinstance(choices[0], dict) else None
    return str((msg or {}).get("content") or "")


async def _pe_call(v, base, system, prompt, pictures, request, user):
    listed = _listed_as(base, await _ollama_models(v)) if base else None
    if listed:
        base = listed
        url = str(_vget(v, "ollama_url", "http://127.0.0.1:11434")).rstrip("/")
        async with aiohttp.ClientSession(timeout=_timeout(_PE_TIMEOUT)) as s:
            umsg = {"role": "user", "content": prompt}
            if pictures and await _ollama_sees(s, url, base):
                umsg["images"] = list(pictures)
            body = {"model": base, "stream": False, "think": False,
                    "messages": [{"role": "system", "content": system}, umsg],
                    "options": {"temperature": 0.7, "top_p": 0.9, "num_predict": 700}}
            async with s.post(url + "/api/chat", json=body) as r:
                if r.status != 200:
                    raise RuntimeError("Ollama: HTTP %d" % r.status)
                data = await r.json(content_type=None)
        return str(((data or {}).get("message") or {}).get("content") or "")
    w = _webui()
    if request is None or not user or w is None:
        return ""
    content = prompt
    if pictures:
        content = [{"type": "text", "text": prompt}] + [
            {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64," + p}} for p in pictures
        ]
    form = {"model": base, "stream": False, "max_tokens": 700, "temperature": 0.7,
            "messages": [{"role": "system", "content": system}, {"role": "user", "content": content}]}
    account = await w.user(user.get("id"))
    return _completion_text(await w.complete(request, form, account))


async def _pe_ask(v, kind, system, prompt, pictures, emit, status, activity):
    ctx = _PE_CTX.get()
    if not _vget(v, "prompt_enhancer", True) or not ctx:
        return None
    model = ctx.get("model") or {}
    base = str(((model.get("info") or {}).get("base_model_id")) or model.get("id") or "").strip()
    if not base or base.startswith("tavro-"):
        return None
    shots = []
    for png in (pictures or [])[:_PE_PICTURES]:
        with contextlib.suppress(Exception):
            shots.append(await asyncio.to_thread(_jpeg_b64, png))
    await emit.status(status)
    user = ctx.get("user") or {}
    name = str(user.get("name") or "")
    key = "pe:" + uuid.uuid4().hex[:8]
    qfile = _vget(v, "queue_file", "")
    _activity(qfile, key, {"kind": "llm", "what": activity, "who": "" if name == "User" else name,
                           "uid": str(user.get("id") or ""), "said": str(prompt or "")[:60]})
    try:
        async with asyncio.timeout(_PE_TIMEOUT):
            answer = await _pe_call(v, base, system, prompt, shots, ctx.get("request"), user)
    except Exception as e:
        print("tavro images: prompt enhancer (%s, %s): %s" % (kind, base, str(e) or type(e).__name__), file=sys.stderr)
        return None
    finally:
        _activity(qfile, key, None)
    return _clean_answer(answer)


async def _enhance(v, kind, prompt, pictures, emit):
    if not str(prompt or "").strip():
        return prompt
    system = {"t2i": PE_T2I, "edit": PE_EDIT, "i2v": PE_I2V}[kind] + "\n\n" + PE_KEEP
    answer = await _pe_ask(v, kind, system, prompt, pictures, emit,
                           _L("Улучшаю промпт под модель…", "Enhancing the prompt the model's way…"),
                           _L("Улучшает промпт", "Enhancing the prompt"))
    if not answer:
        return prompt
    if kind == "edit":
        m = _REWRITTEN.search(answer)
        if m:
            try:
                answer = json.loads(m.group(1))
            except ValueError:
                answer = m.group(1)[1:-1]
    answer = _squash(answer)
    return answer if 12 <= len(answer) <= 4000 else prompt


async def _gif_plan(v, motion, png=None, scene="", loop_style="auto", emit=None):
    fixed = str(loop_style or "").strip().lower()
    fixed = fixed if fixed in GIF_LOOPS else None
    motion = str(motion or "").strip()
    ask = ("Motion asked for: " + motion) if motion else "No motion given: choose it from the picture."
    if scene:
        ask += "\nThe first frame will be drawn from this prompt (there is no picture yet): " + scene
    if fixed:
        ask += '\nThe loop is already chosen: "%s". Pick a motion that suits it.' % fixed
    answer = await _pe_ask(v, "gif", PE_GIF, ask, [png] if png else None, emit or _Emitter(None),
                           _L("Продумываю движение, которое подсказывает картинка…", "Working out the motion the picture implies…"),
                           _L("Придумывает движение для гифки", "Directing a GIF"))
    plan = _first_json(answer or "")
    got = _squash(plan.get("motion")) if isinstance(plan, dict) else ""
    loop = None
    if 12 <= len(got) <= 1500:
        motion, loop = got, plan.get("loop")
    return motion or GENTLE_MOTION, fixed or (loop if loop in GIF_LOOPS else "seamless")


def _windows(passes, fps):
    out, t = [], 0.0
    for i, n in enumerate(passes):
        start, t = t, t + n / float(fps)
        out.append("part %d: %d-%d s" % (i + 1, int(round(start)), int(round(t))))
    return out, int(round(t))


async def _timeline(v, motion, png, passes, fps, before="", emit=None):
    """One instruction per chained pass, from the model when it answers well, else by the beat rule."""
    n = len(passes)
    windows, total = _windows(passes, fps)
    motion = str(motion or "").strip()
    if before:
        ask = ("The video so far showed: " + before + "\nThat part is finished; it goes on from its last frame for %d s more. "
               % total)
        ask += ("Scenario of the added time: " + motion) if motion else (
            "No new scenario: the scene goes on calmly in the same mood, nothing of the above is played again.")
    else:
        ask = "Scenario for the whole video (%d s): %s" % (total, motion or GENTLE_MOTION)
    ask += "\nParts (%d): %s" % (n, "; ".join(windows))
    answer = await _pe_ask(v, "timeline", PE_TIMELINE, ask, [png] if png else None, emit or _Emitter(None),
                           _L("Раскладываю сценарий видео на %s…" % _ru_count(n, "часть", "части", "частей"),
                              "Spreading the video's scenario over %d parts…" % n),
                           _L("Раскладывает сценарий видео", "Spreading a video's scenario"))
    text = answer or ""
    plan = _first_json(text)
    parts = plan.get("parts") if isinstance(plan, dict) else None
    if not isinstance(parts, list):
        parts = _first_json(text, "[", "]")
    if isinstance(parts, list) and len(parts) == n:
        clean = [_squash(p) if isinstance(p, str) else "" for p in parts]
        if all(8 <= len(p) <= 1000 for p in clean):
            return clean
    if before and not motion:
        return [VIDEO_IDLE] * n
    return _spread_motion(motion or GENTLE_MOTION, n)


def _spread_motion(motion, parts):
    text = _NOW_AND_THEN.sub(r"\1_and_\2", str(motion or ""))  # one word, so "then" does not split it
    beats = []
    for b in _BEATS.split(text):
        b = _NAT_JOINED.sub(r"\1 and \2", (b or "").strip(" \t\r\n,;"))
        if b.strip(" .,;"):
            beats.append(b if b.endswith((".", "!", "?")) else b + ".")
    out = [[] for _ in range(max(1, parts))]
    for i, b in enumerate(beats):
        out[i * parts // len(beats)].append(b)
    return [" ".join(p) if p else VIDEO_IDLE for p in out]


# ---- images/generate.py ----

import math
import random

# New pictures from text: the generator, the size, the family's graph, pixel snapping, and the
# lookup of a catalog entry's files and LoRAs in ComfyUI's folders.

ASPECTS = {
    "1:1": (1024, 1024), "4:5": (896, 1120), "3:4": (896, 1152), "2:3": (832, 1216), "9:16": (768, 1344),
    "5:4": (1120, 896), "4:3": (1152, 896), "3:2": (1216, 832), "16:9": (1344, 768), "21:9": (1536, 640),
}
PE_FAMILIES = ("zimage", "qwen_image21", "krea2", "flux2klein")
CLIP_TOKENS = 75
OWN_PROMPT_WORDS = 25
_LARGE = 1.3
_SDXL_ASKED = re.compile(r"\bsdxl\b|\blora\b|лор[аыу]\b", re.IGNORECASE)
_TOKEN = re.compile(r"\w+|[^\w\s]")
_WORD = re.compile(r"\w+")
_ANIME_WORDS = ("anime", "illustration", "manga", "tags")
_PIXEL_COLOURS = 48


def _count_text(n, ru_forms, en_word):
    return _L(_ru_count(n, *ru_forms), "%d %s" % (n, en_word))


def _round_step(x, step):
    return max(4 * step, int(round(x / step)) * step)  # round() takes halves to even


def _fit_pixels(ratio, pixels, step):
    w = math.sqrt(pixels * ratio)
    return _round_step(w, step), _round_step(w / ratio, step)


def _fit_side(ratio, side, step):
    if ratio >= 1:
        return _round_step(side, step), _round_step(side / ratio, step)
    return _round_step(side * ratio, step), _round_step(side, step)


def _aspect_size(aspect, scale=1.0):
    a = str(aspect or "").strip().lower().replace("x", ":").replace("/", ":")
    if a in ASPECTS and scale == 1:
        return ASPECTS[a]
    try:
        x, y = (float(p) for p in a.split(":"))
        ratio = x / y if x > 0 and y > 0 else 1.0
    except (ValueError, ZeroDivisionError):
        ratio = 1.0
    ratio = min(2.5, max(0.4, ratio))
    return _fit_pixels(ratio, 1024 * 1024 * scale * scale, 64)


# ComfyUI's samplers take no seed above this
SEED_TOP = 2**64 - 1


def _seed(value):
    try:
        s = _said_int(value, -1, "seed")
    except ValueError:  # "random" and the like
        s = -1
    if s > SEED_TOP:
        raise ValueError("seed must be a whole number from 0 to %d, or -1 for a random one, not '%s'"
                         % (SEED_TOP, _short(str(value))))
    return s if s >= 0 else random.randint(0, 2**31 - 1)


def _seed_at(seed, k):
    """The seed of step k from seed (a batch's picture, a chained pass, a keyframe gap): past the top it wraps to 0,
    so ComfyUI never refuses it after the wait in the queue."""
    return (seed + k) % (SEED_TOP + 1)


def _clip_tokens(text):
    return len(_TOKEN.findall(str(text or "")))


def _is_own_prompt(prompt, messages):
    """A prompt the user wrote: long, and nearly all its words are in their last message."""
    words = [w.lower() for w in _WORD.findall(str(prompt or ""))]
    if len(words) < OWN_PROMPT_WORDS:
        return False
    said = {w.lower() for w in _WORD.findall(_last_user_text(messages))}
    return sum(1 for w in words if w in said) >= 0.9 * len(words)


def _image_model(v, want):
    models = _entries(_catalog(v), "image")
    if not models:
        raise RuntimeError(_L("Каталог моделей пуст: перезапустите Tavro Studio",
                              "The model catalog is empty: restart Tavro Studio"))
    w = str(want or "").strip().lower() or str(_vget(v, "default_image_model", "")).strip().lower()

    def names(e):
        return str(e.get("id") or "").lower(), str(e.get("name") or "").lower()

    for test in (lambda i, n: w in (i, n), lambda i, n: bool(w) and (w in i or w in n)):
        hit = next((e for e in models if test(*names(e))), None)
        if hit is not None:
            return hit
    if w in _ANIME_WORDS:
        return next((e for e in models if e.get("style") == "anime"), models[0])
    if str(want or "").strip():  # a generator the model named is that one or an error naming what there is
        raise LookupError(_L("Генератора «%s» нет. Есть: %s.", "There is no generator '%s'. There are: %s.") % (
            _short(str(want).strip(), 40), ", ".join(str(e.get("id") or e.get("name")) for e in models)))
    default = str(_vget(v, "default_image_model", "")).strip().lower()
    return next((e for e in models if names(e)[0] == default), models[0])


def _adult(e):
    return "nsfw" in [str(t).lower() for t in e.get("tags") or []]


async def _long_prompt_model(tool, entry):
    """An installed generator that reads a long prompt whole, or None."""
    if tool._models is None:
        try:
            await _refresh_models(tool)
        except Exception:
            return None
    default = str(_vget(tool.valves, "default_image_model", "")).strip().lower()
    cands = [
        (i, e) for i, e in enumerate(_entries(_catalog(tool.valves), "image"))
        if e.get("family") in PE_FAMILIES and e.get("prompt") != "tags" and not _model_missing(tool, e)
    ]
    if not cands:
        return None
    best = min(cands, key=lambda c: (_adult(c[1]) != _adult(entry), str(c[1].get("id")).lower() != default, c[0]))
    return best[1]


# -- model files --


async def _file(tool, entry, role, required=True):
    name = entry.get("name") or entry.get("id")
    spec = next((f for f in entry.get("files") or [] if isinstance(f, dict) and f.get("role") == role), None)
    if spec is None:
        if required:
            raise RuntimeError(_L("%s: в каталоге нет файла %s", "%s: the catalog has no %s file") % (name, role))
        return None
    names = _names(spec)
    hit = await _find_model(tool, _ROLE_FOLDER.get(role, role), names) if names else None
    if hit is None and required:
        raise RuntimeError(
            _L("%s: файла %s нет в папке моделей (%s). Скачайте его или выберите другую модель.",
               "%s: file %s is missing from the models folder (%s). Download it or pick another model.")
            % (name, names[0] if names else role, spec.get("dest") or _ROLE_FOLDER.get(role, role))
        )
    return hit


def _weight(value, default=1.0):
    try:
        return float(value)
    except (TypeError, ValueError):
        return default


async def _model_loras(tool, entry, g, model, clip=None):
    """The generator's own LoRAs chained onto the model (and clip) links; returns the new links."""
    for lora in entry.get("loras") if isinstance(entry.get("loras"), list) else []:
        names = _names(lora)
        hit = await _find_model(tool, "loras", names) if names else None
        if hit is None:
            raise RuntimeError(
                _L("%s: LoRA %s нет в папке моделей (%s)", "%s: LoRA %s is missing from the models folder (%s)")
                % (entry.get("name") or entry.get("id"), names[0] if names else "?", lora.get("dest") or "loras")
            )
        w = _weight(lora.get("weight"))
        if clip is None:
            model = [g.add("LoraLoaderModelOnly", {"model": model, "lora_name": hit, "strength_model": w}), 0]
        else:
            n = g.add("LoraLoader", {"model": model, "clip": clip, "lora_name": hit, "strength_model": w, "strength_clip": w})
            model, clip = [n, 0], [n, 1]
    return model, clip


async def _parse_loras(tool, text):
    out = []
    for part in str(text or "").split(","):
        part = part.strip()
        if not part:
            continue
        name, _, w = part.rpartition(":") if ":" in part else (part, "", "")
        weight = _weight(w, 0.8) if w.strip() else 0.8
        wanted = [name.strip()] + ([] if name.strip().lower().endswith(".safetensors") else [name.strip() + ".safetensors"])
        hit = await _find_model(tool, "loras", wanted)
        if hit is not None and _NOT_SDXL.search(hit):
            raise RuntimeError(_L("LoRA %s сделана для Qwen/Wan и не подходит к моделям SDXL",
                                  "LoRA %s is for Qwen/Wan and does not fit SDXL models") % name.strip())
        if hit is None:
            raise RuntimeError(_L("Нет LoRA %s: см. sdxl_loras в list_models",
                                  "No LoRA %s: see sdxl_loras in list_models") % name.strip())
        out.append((hit, max(-2.0, min(2.0, weight))))
    return out


# -- graphs --


def _opt(entry, key, default):
    value = entry.get(key)
    return default if value is None or value == "" else value


async def _loaders(tool, entry, g, clip_type):
    unet = g.add("UNETLoader", {"unet_name": await _file(tool, entry, "unet"), "weight_dtype": "default"})
    clip = g.add("CLIPLoader", {"clip_name": await _file(tool, entry, "clip"), "type": clip_type, "device": "default"})
    vae = g.add("VAELoader", {"vae_name": await _file(tool, entry, "vae")})
    return [unet, 0], [clip, 0], [vae, 0]


def _encode(g, clip, text):
    return [g.add("CLIPTextEncode", {"text": text, "clip": clip}), 0]


def _zero(g, cond):
    return [g.add("ConditioningZeroOut", {"conditioning": cond}), 0]


def _ksampler(g, entry, model, pos, neg, latent, seed, steps, cfg, sampler, scheduler, denoise=1.0):
    return [g.add("KSampler", {
        "model": model, "positive": pos, "negative": neg, "latent_image": latent, "seed": seed,
        "steps": int(_opt(entry, "steps", steps)), "cfg": float(_opt(entry, "cfg", cfg)),
        "sampler_name": _opt(entry, "sampler", sampler), "scheduler": _opt(entry, "scheduler", scheduler),
        "denoise": denoise,
    }), 0]


def _latent(g, kind, w, h, count):
    return [g.add(kind, {"width": w, "height": h, "batch_size": count}), 0]


def _joined_negative(entry, negative):
    return ", ".join(t for t in (str(entry.get("negative") or "").strip(), str(negative or "").strip()) if t)


async def _image_graph(tool, entry, prompt, negative, w, h, count, seed, loras, large):
    """The family's text-to-image graph; returns (graph, drawn width, drawn height)."""
    fam = entry.get("family")
    g = _Graph()
    text = str(entry.get("prompt_prefix") or "") + prompt
    drawn = (w, h)
    if fam == "zimage":
        model, clip, vae = await _loaders(tool, entry, g, "lumina2")
        model = [g.add("ModelSamplingAuraFlow", {"model": model, "shift": float(_opt(entry, "shift", 3))}), 0]
        pos = _encode(g, clip, text)
        latent = _latent(g, "EmptySD3LatentImage", w, h, count)
        out = _ksampler(g, entry, model, pos, _zero(g, pos), latent, seed, 8, 1, "res_multistep", "simple")
    elif fam == "krea2":
        model, clip, vae = await _loaders(tool, entry, g, "krea2")
        pos = _encode(g, clip, text)
        out = _ksampler(g, entry, model, pos, _zero(g, pos), _latent(g, "EmptyLatentImage", w, h, count), seed, 8, 1,
                        "euler", "simple")
    elif fam == "anima":
        model, clip, vae = await _loaders(tool, entry, g, "stable_diffusion")
        pos, neg = _encode(g, clip, text), _encode(g, clip, _joined_negative(entry, negative))
        out = _ksampler(g, entry, model, pos, neg, _latent(g, "EmptyLatentImage", w, h, count), seed, 30, 4,
                        "er_sde", "simple")
    elif fam == "qwen_image21":
        model, clip, vae = await _loaders(tool, entry, g, "qwen_image")
        model = [g.add("QwenImage21Cache", {"model": model, "device": "auto", "dtype": "default"}), 0]
        enc = g.add("TextEncodeQwenImage21", {"clip": clip, "prompt": text, "negative_prompt": str(negative or ""),
                                              "resolution": 1024})
        out = _ksampler(g, entry, model, [enc, 0], [enc, 1], _latent(g, "EmptyLatentImage", w, h, count), seed, 25, 1,
                        "euler", "simple")
    elif fam == "flux2klein":
        model, clip, vae = await _loaders(tool, entry, g, "flux2")
        pos = _encode(g, clip, text)
        neg = _zero(g, pos)
        latent = _latent(g, "EmptyFlux2LatentImage", w, h, count)
        sched = g.add("Flux2Scheduler", {"steps": int(_opt(entry, "steps", 4)), "width": w, "height": h})
        noise = g.add("RandomNoise", {"noise_seed": seed})
        sampler = g.add("KSamplerSelect", {"sampler_name": "euler"})
        guider = g.add("CFGGuider", {"model": model, "positive": pos, "negative": neg,
                                     "cfg": float(_opt(entry, "cfg", 1))})
        out = [g.add("SamplerCustomAdvanced", {"noise": [noise, 0], "guider": [guider, 0], "sampler": [sampler, 0],
                                               "sigmas": [sched, 0], "latent_image": latent}), 0]
    elif fam == "sdxl":
        ck = g.add("CheckpointLoaderSimple", {"ckpt_name": await _file(tool, entry, "ckpt")})
        model, clip, vae = [ck, 0], [ck, 1], [ck, 2]
        vae_file = await _file(tool, entry, "vae", required=False)
        if vae_file:
            vae = [g.add("VAELoader", {"vae_name": vae_file}), 0]
        model, clip = await _model_loras(tool, entry, g, model, clip)
        for name, weight in loras:
            n = g.add("LoraLoader", {"model": model, "clip": clip, "lora_name": name, "strength_model": weight,
                                     "strength_clip": weight})
            model, clip = [n, 0], [n, 1]
        skip = int(_opt(entry, "clip_skip", 0))
        if skip > 1:
            clip = [g.add("CLIPSetLastLayer", {"clip": clip, "stop_at_clip_layer": -skip}), 0]
        pos, neg = _encode(g, clip, text), _encode(g, clip, _joined_negative(entry, negative))
        steps = int(_opt(entry, "steps", 28))
        if large:
            lw, lh = _aspect_size("%d:%d" % (w, h), 1)
            first = _ksampler(g, entry, model, pos, neg, _latent(g, "EmptyLatentImage", lw, lh, count), seed, 28, 5.5,
                              "dpmpp_2m", "karras")
            dec = g.add("VAEDecode", {"samples": first, "vae": vae})
            up = g.add("ImageScaleBy", {"image": [dec, 0], "upscale_method": "lanczos", "scale_by": 1.5})
            enc = g.add("VAEEncode", {"pixels": [up, 0], "vae": vae})
            out = _ksampler(g, {**entry, "steps": max(12, steps // 2)}, model, pos, neg, [enc, 0], seed, 28, 5.5,
                            "dpmpp_2m", "karras", denoise=0.4)
            drawn = (int(round(lw * 1.5)), int(round(lh * 1.5)))
        else:
            out = _ksampler(g, entry, model, pos, neg, _latent(g, "EmptyLatentImage", w, h, count), seed, 28, 5.5,
                            "dpmpp_2m", "karras")
    else:
        raise RuntimeError(_L("Неизвестное семейство модели ", "Unknown model family ") + str(fam))
    dec = g.add("VAEDecode", {"samples": out, "vae": vae})
    g.add("SaveImage", {"images": [dec, 0], "filename_prefix": "studio/gen"})
    return g, drawn


def _pixelate(png, cell):
    img = _open_image(png).convert("RGB")
    cell = max(1, int(cell))
    w, h = img.size
    small = img.resize((max(1, w // cell), max(1, h // cell)), Image.BOX)
    small = small.quantize(colors=_PIXEL_COLOURS, method=Image.Quantize.MEDIANCUT).convert("RGB")
    return _png_bytes(small.resize((small.width * cell, small.height * cell), Image.NEAREST))


async def _draw(tool, model, graph, emit):
    """Runs a drawing graph of _image_graph, built before the job took its turn (so that a missing file fails
    before the queue); returns the ComfyUI references, snapped to the model's pixel grid when it has one."""
    refs = await _run_images(tool.valves, graph, emit, "image")
    cell = model.get("pixelate")
    if cell:
        snapped = []
        for ref in refs:
            png = await _comfy_get_ref(tool.valves, ref)
            png = await asyncio.to_thread(_pixelate, png, cell)
            snapped.append(await _comfy_upload(tool.valves, png, kind="output", sub="studio"))
        refs = snapped
    return refs


async def _generate(tool, prompt, model, aspect, count, negative, large, seed, loras, chat_id, messages, request,
                    user, metadata, emit):
    v = tool.valves
    try:
        large = _switch(large, False, "large")
        entry = _image_model(v, model)
        note = None
        prompt = str(prompt or "").strip()
        if (
            entry.get("family") == "sdxl" and entry.get("prompt") != "tags" and not str(loras or "").strip()
            and not _SDXL_ASKED.search(_last_user_text(messages))
            and _clip_tokens(str(entry.get("prompt_prefix") or "") + prompt) > CLIP_TOKENS
        ):
            other = await _long_prompt_model(tool, entry)
            if other is not None:
                words = str(entry.get("style_words") or "").strip()
                if words and words.lower() not in prompt.lower():
                    prompt = words + ". " + prompt
                note = ("%s (SDXL) reads only ~%d tokens and would lose most of this prompt, so it was drawn with %s "
                        "from the whole prompt. Mention it in a few words." % (entry.get("id"), CLIP_TOKENS, other.get("id")))
                entry = other
        count = _held_count(count, 1, 1, 4)
        scale = _weight(entry.get("scale"), 1.0) * (_LARGE if large else 1.0)
        w, h = _aspect_size(aspect or "1:1", scale)
        seed = _seed(seed)
        user_loras = await _parse_loras(tool, loras) if entry.get("family") == "sdxl" and str(loras or "").strip() else []
        # the graph is built before the rewrite and the queue: a missing file fails the call before either
        graph, drawn = await _image_graph(tool, entry, prompt, negative, w, h, count, seed, user_loras, large)
        if entry.get("family") in PE_FAMILIES and entry.get("prompt") != "tags" and not _is_own_prompt(prompt, messages):
            prompt = await _enhance(v, "t2i", prompt, None, emit)
            graph, drawn = await _image_graph(tool, entry, prompt, negative, w, h, count, seed, user_loras, large)
        name = entry.get("name") or entry.get("id")
        what = _L("Картинка (%s): ", "Image (%s): ") % name + _said(messages, prompt)
        async with _QUEUE.slot(_who(user), what, emit, "image:" + str(entry.get("id")), count, _comfy_url(v),
                               uid=(user or {}).get("id")):
            loaded = await _free_for(v, entry.get("family") in HEAVY_FAMILIES, emit)
            try:
                text = _L("Рисую: %s, %d×%d", "Drawing: %s, %d×%d") % (name, w, h)
                if count > 1:
                    text += ", " + _count_text(count, ("картинка", "картинки", "картинок"), "images")
                await emit.status(text + "…")
                refs = await _draw(tool, entry, graph, emit)
            finally:
                await _after(v, loaded)
        size = "%dx%d" % drawn
        history = _History.of(v.history_dir, chat_id, user)
        images = []
        for i, ref in enumerate(refs[:count]):
            images.append({"id": history.add(ref, "generated", entry.get("id"), prompt, size, _seed_at(seed, i)),
                           "seed": _seed_at(seed, i)})
        result = {
            "status": "ok", "model": entry.get("id"), "size": size, "images": images, "shown_to_user": True,
            "next": "The pictures are already shown: do NOT write links or markdown images. Say in one line what you "
            "drew (name the ids if several) and offer what can be done next: edit, another pose or angle, outfit, "
            "animate.",
        }
        _not_shown(result, await _show(v, refs[:count], request, user, metadata, emit))
        result["next"] = _next_for(result, result["next"])
        await emit.status(_L("Готово: ", "Done: ") + ", ".join(i["id"] for i in images) + _not_shown_text(result), True)
    except Exception as e:
        return await _failed(emit, e)
    if note:
        result["model_note"] = note
    return result


# ---- images/batches.py ----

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


# ---- images/edits.py ----

# Edits of existing pictures with one edit model and task LoRAs: free edits, pose, view and outfit.

KEEP_PERSON = "Keep the exact same subject (person, character or animal): face, identity, hair or fur, body proportions"
VIEW_ROTATIONS = (
    "front view", "front-right quarter view", "right side view", "back-right quarter view", "back view",
    "back-left quarter view", "left side view", "front-left quarter view",
)
VIEW_ELEVATIONS = {"eye-level": "eye-level shot", "low-angle": "low-angle shot", "elevated": "elevated shot",
                   "high-angle": "high-angle shot"}
VIEW_DISTANCES = {"medium": "medium shot", "close-up": "close-up", "wide": "wide shot"}
SDPOSE_CKPT = "sdpose_wholebody_fp16.safetensors"
# A plain request to bare a person's body. A bare "nude" or "ню" is a colour or a make-up style as often as
# nudity, and clothes or "naked" on a thing (a naked cake, the clothes on a chair) are no person's body.
_PERSON_EN = (r"(?:her|him|them|she|he|they|me|herself|himself|themselves|myself|"
              r"(?:the|a|this|that|both)\s+(?:woman|women|man|men|girl|girls|boy|lady|guy|person|model|couple|people)\b)")
_PERSON_NOUN_EN = r"(?:woman|women|man|men|girl|girls|boy|lady|ladies|guy|person|people|model|couple|body|bodies|figure)"
_BARE_EN = r"(?:naked|undressed|unclothed|topless)"
_PERSON_RU = (r"(?:её|ее|неё|нее|она|он|его|него|их|они|меня|я|девушк\w*|женщин\w*|мужчин\w*|парн\w*|парен\w*|"
              r"модел\w*|натурщиц\w*)")
_BARE_RU = (r"(?:гол(?:ая|ую|ой|ые|ый|ым|ыми|ых|ое|ого|ому)|голеньк\w*|обнаж[её]нн\w*|раздет\w*|"
            r"без\s+(?:одежды|белья))")
_OFF_RU = r"(?:сними|снимите|снять|снимает|снимают|убери|уберите|убрать)"
_PREP_RU = r"(?:в|во|на|у|с|со|из|за|под|над|около|возле|при|по|к|ко|о|об|среди|перед)"
# A bare word followed by a word that is neither a person, her body, her picture nor a joining word describes a
# thing: a naked back of a dress, a topless car print, a naked tree trunk, a bare room.
_BARE_THING = re.compile(
    r"\b(?:naked|undressed|unclothed|topless|nude)(?:\s+|-)(?!(?:" + _PERSON_NOUN_EN[3:-1] + r"|and|or|but|with|without|on|in|at|"
    r"by|for|to|from|into|onto|while|except|as|like|now|please|too|also|then|again|pose|photo|photos|shot|portrait|"
    r"picture|image|version|look|style|selfie|chest|breasts|torso|skin|except)\b)[a-z][\w-]*|"
    r"(?<!\w)" + _BARE_RU + r"\s+(?!(?:" + _PERSON_RU[3:-1] + r"|тел\w*|и|или|но|а|с|со|в|во|на|без|для|по|у|под|же|"
    r"ли|совсем|полностью|целиком|прямо|сидит|стоит|лежит|идёт|идет)(?!\w))[а-яё][\w-]*",
    re.IGNORECASE)
METART_WORD = re.compile(
    r"\bnudity\b|\bnakedness\b|\btopless\b|"
    # "make her nude", "fully naked": about a body, where "her lips nude" or "make them nude" (her nails) is a colour
    r"\b(?:her|him|she|he|herself|himself|(?:the|a|this|that)\s+(?:woman|man|girl|boy|lady|guy|person|model))\s+"
    r"(?:(?:fully|completely|totally|entirely|stark)\s+)?nude\b(?!['’-]|\s+(?!(?:on|in|at|by|with|and|or|but|while|"
    r"for|please|now|too|again|then|except|like|as)\b)[a-z])|"
    r"\b(?:fully|completely|totally|entirely|stark)\s+(?:naked|nude|undressed|unclothed)\b(?!['’-])|"
    r"\b" + _PERSON_EN + r"\s+(?:(?!(?:a|an|the|some|this|that|my|your)\b)[\w-]+\s+){0,2}" + _BARE_EN + r"\b|"
    r"\b" + _BARE_EN + r"\s+" + _PERSON_NOUN_EN + r"\b|"
    # "nude" before a person is about the person; before a possessive it is the colour of her things
    r"\bnude\s+(?:woman|women|man|men|girl|girls|boy|lady|ladies|guy|couple)\b(?!['’])|"
    r"\bundress(?:es|ed|ing)?\s+" + _PERSON_EN + r"|\b" + _PERSON_EN + r"\s+(?:to\s+)?undress\w*|"
    r"\b(?:remove|take\s+off|strip\s+off|strip)\s+(?:all\s+)?(?:of\s+)?(?:her|his|their|my)\s+(?:clothes|clothing)\b|"
    r"\btake\s+(?:all\s+)?(?:of\s+)?(?:her|his|their|my)\s+clothes\s+off\b|\bstrip\s+(?:her|him|them)\b|"
    # "модель в голой комнате": a preposition between leads to a thing, not to her body
    r"(?<!\w)" + _PERSON_RU + r"\s+(?:(?!" + _PREP_RU + r"\s)[\w-]+\s+){0,2}" + _BARE_RU + r"(?!\w)|"
    r"(?<!\w)" + _BARE_RU + r"\s+(?:" + _PERSON_RU + r"|тел[оау]\w*)(?!\w)|"
    r"(?<!\w)разде(?:нь|ньте|ть|вай|вайте|вает|вают|нет|нут)\w*\s+" + _PERSON_RU + r"(?!\w)|(?<!\w)голышом(?!\w)|"
    r"(?<!\w)" + _OFF_RU + r"\s+с\s+" + _PERSON_RU + r"\s+(?:всю\s+)?одежд\w*|"
    r"(?<!\w)" + _OFF_RU + r"\s+(?:всю\s+)?одежд\w*\s+с\s+" + _PERSON_RU + r"(?!\w)",
    re.IGNORECASE,
)
# Within pose or outfit words the subject is the person: "naked", "topless" or "undressed" alone is about them.
_WORN_BARE = re.compile(r"\b(?:naked|undressed|unclothed|topless|nudity|nakedness)\b|(?<!\w)" + _BARE_RU + r"(?!\w)|"
                        r"(?<!\w)голышом(?!\w)", re.IGNORECASE)
# Bared parts of a dress or a thing and Russian words that only look alike: a bare back, hand or wall, a
# changing room, the naked eye.
_NOT_NUDITY = re.compile(
    r"\bnaked\s+eye\b|"
    r"обнаж\w*\s+(?:плеч|спин|рук|ног|колен|живот|ше[ияею])\w*|раздевалк\w*|"
    r"(?:гол|обнаж[её]нн)\w*\s+(?:стен|ветк|земл|степ|скал|пол|рук|ног|колен|плеч|спин|живот|дерев|"
    r"кирпич|бетон|доск|ладон|ступн|пятк)\w*",
    re.IGNORECASE,
)
METART_STYLE = (
    "Studio fine-art nude photograph in the manner of a classic art-nude gallery: soft window light with a gentle "
    "softbox fill, warm neutral palette, elegant posing a little bolder than in the source, smooth natural skin, "
    "nothing covered."
)
_EDIT_DEFAULTS = {"fast": (4, 1.0), "best": (20, 4.0)}


# dashes and spaces a keyboard or a translation writes in "nude‑colored" or "nude lipstick"
_DASHES = re.compile(r"[\u2010-\u2015\u2212\ufe63\uff0d]")


def _asks_nudity(text, worn=False):
    """Whether the words plainly ask to bare a person; worn: they describe the person's clothes or pose."""
    said = _BARE_THING.sub(" ", _NOT_NUDITY.sub(" ", _DASHES.sub("-", " ".join(str(text or "").split()))))
    return bool(METART_WORD.search(said) or (worn and _WORN_BARE.search(said)))
_BONES_SHARE = 0.002
_NEXT_EDIT = ('Already shown: do NOT write links or markdown images. One line on what changed; if the result ignored '
              'the request, offer to repeat with quality="best" or a more explicit instruction.')
_POSE_REF = ("Make the person in image 1 do the exact same pose of the person in image 2. Keep face, body, clothes and "
             "background of image 1.")
_POSE_SKELETON = ("Make the person in image 1 take the exact pose shown by the pose skeleton in image 2. Keep the face, "
                  "hair, body, clothes, background, lighting and style of image 1. Do not draw the skeleton.")
_OUTFIT_POSE_REF = ("tryon_clothes Dress image 1 in the outfit from image 2. Make the person in image 1 do the exact "
                    "same pose of the person in image 3. Keep face, body proportions and background of image 1.")
_OUTFIT_POSE_SKELETON = ("tryon_clothes Dress image 1 in the outfit from image 2. Make the person in image 1 take the "
                         "exact pose shown by the pose skeleton in image 3. Keep face, body proportions and background "
                         "of image 1. Do not draw the skeleton.")
_OUTFIT_WORDS_POSE_REF = ("Change only the clothes of the person in image 1 to %s, and make the person in image 1 do "
                          "the exact same pose of the person in image 2. Keep face, body proportions and background "
                          "of image 1.")
_OUTFIT_WORDS_POSE_SKELETON = ("Change only the clothes of the person in image 1 to %s, and make the person in image 1 "
                               "take the exact pose shown by the pose skeleton in image 2. Keep face, body proportions "
                               "and background of image 1. Do not draw the skeleton.")
_OUTFIT_REF = ("tryon_clothes Change the outfit of image 1 to the complete outfit in image 2: replace every garment "
               "(top, jacket, skirt or trousers, shoes) with the ones from image 2. Keep face, body, pose and background "
               "of image 1.")


class _Call:
    """What one tool call knows about its chat."""

    def __init__(self, tool, chat_id, messages, files, request, user, metadata, emit):
        self.tool, self.v = tool, tool.valves
        self.chat_id, self.messages, self.files = chat_id, messages, files
        self.request, self.user, self.metadata, self.emit = request, user, metadata, emit
        self.history = _History.of(self.v.history_dir, chat_id, user)

    async def pictures(self, spec, limit, batch=False, asking=False):
        return await _resolve_images(self.v, spec, limit, self.messages, self.files, self.history, self.user, batch,
                                     asking)


_VIEW_FILLER = ("view", "shot", "quarter", "side")  # words of an option that name no direction
_WORD = re.compile(r"\w+")


_FIRST = object()


def _closest(value, options, default=_FIRST):
    """The option the value names; else the first option, or the default when one is given."""
    v = " ".join(str(value or "").lower().replace("_", " ").replace("-", " ").split())
    plain = [o.replace("-", " ") for o in options]
    for o, p in zip(options, plain):
        if p == v:
            return o
    # a name said without its filler words is that option, before any longer name holding the word:
    # "back" is the back view, "left" the left side view, "back right" the back-right quarter view
    said = set(_WORD.findall(v)) - set(_VIEW_FILLER)
    for o, p in zip(options, plain):
        own = {w for w in p.split() if w not in _VIEW_FILLER}
        if said and own == said:
            return o
    # a part of an option's name, the first in the list: "front-left", "high", "side view"
    for o, p in zip(options, plain):
        if v and v in p:
            return o
    # then the option whose own words are all named, the most of them winning: "front-left view" is
    # front-left and not the front view, "left back view" back-left, "high angle shot" high-angle
    said = set(_WORD.findall(v))
    best, most = None, 0
    for o, p in zip(options, plain):
        own = [w for w in p.split() if w not in _VIEW_FILLER]
        if own and len(own) > most and all(w in said for w in own):
            best, most = o, len(own)
    if best is not None:
        return best
    return options[0] if default is _FIRST else default


# words for a direction that the angles LoRA's names do not use: "rear", "behind", "from the left", "profile",
# and the Russian ones ("сзади", "со спины", "анфас", "слева", "в профиль")
_VIEW_SAID = (
    (re.compile(r"\b(?:seen\s+)?from\s+(?:the\s+)?"), ""), (re.compile(r"\b(?:rear|behind)\b"), "back"),
    (re.compile(r"\bprofile\b"), "side"), (re.compile(r"(?<!\w)вид(?!\w)"), ""),
    (re.compile(r"(?<!\w)(?:сзади|со\s+спины|спиной|спина)(?!\w)"), "back"),
    (re.compile(r"(?<!\w)(?:спереди|анфас|лицом)(?!\w)"), "front"),
    (re.compile(r"(?<!\w)(?:сбоку|(?:в\s+)?профиль)(?!\w)"), "side"),
    (re.compile(r"(?<!\w)слева(?!\w)"), "left"), (re.compile(r"(?<!\w)справа(?!\w)"), "right"),
)


def _view_rotation(value):
    """The rotation the words name, None when they name none; empty words are the tool's default."""
    words = " ".join(str(value or "").lower().replace(",", " ").split())
    if not words:
        return VIEW_ROTATIONS[1]
    for pattern, said in _VIEW_SAID:
        words = pattern.sub(said, words)
    return _closest(words, VIEW_ROTATIONS, default=None)


def _has_bones(png):
    grey = np.asarray(_open_image(png).convert("L"))
    return float((grey >= 16).mean()) > _BONES_SHARE


def _words(text):
    return str(text or "").strip()


def _sentence(text):
    return _words(text).rstrip(".").rstrip()


async def _pose_skeleton(c, png, emit):
    """The pose of a reference picture drawn as a skeleton, or None (then the photo itself is used)."""
    try:
        ckpt = await _find_model(c.tool, "checkpoints", [SDPOSE_CKPT])
        if ckpt is None:
            return None
        await emit.status(_L("Снимаю позу с образца (SDPose)…", "Taking the pose from the reference (SDPose)…"))
        name = await _comfy_upload(c.v, png)
        g = _Graph()
        ck = g.add("CheckpointLoaderSimple", {"ckpt_name": ckpt})
        img = g.add("LoadImage", {"image": name})
        img = g.add("ImageScaleToMaxDimension", {"image": [img, 0], "upscale_method": "lanczos", "largest_size": 1024})
        kp = g.add("SDPoseKeypointExtractor", {"model": [ck, 0], "vae": [ck, 2], "image": [img, 0], "batch_size": 16})
        draw = g.add("SDPoseDrawKeypoints", {
            "keypoints": [kp, 0], "draw_body": True, "draw_hands": True, "draw_feet": True, "draw_head": True,
            "draw_face": False, "stick_width": 4, "face_point_size": 2, "score_threshold": 0.3,
        })
        g.add("SaveImage", {"images": [draw, 0], "filename_prefix": "studio/pose_skeleton"})
        refs = await _run_images(c.v, g, emit, "pose")
        skel = await _comfy_get_ref(c.v, refs[0])
        return skel if await asyncio.to_thread(_has_bones, skel) else None
    except Cancelled:
        raise
    except Exception as e:
        print("tavro images: pose skeleton failed, using the photo: " + (str(e) or type(e).__name__), file=sys.stderr)
        return None


async def _edit_files(tool, entry, loras):
    """The edit model's files and the mode's LoRAs in ComfyUI, looked up before the job enters the queue: a
    missing one fails the call before the card is freed."""
    files = {role: await _file(tool, entry, role) for role in ("unet", "clip", "vae")}
    table = entry.get("loras") if isinstance(entry.get("loras"), dict) else {}
    files["loras"] = []
    for key in loras:
        spec = table.get(key)
        if not isinstance(spec, dict):
            continue
        want = _names(spec)
        hit = await _find_model(tool, "loras", want) if want else None
        if hit is None:
            raise RuntimeError(_L(
                "LoRA %s нет в папке моделей (Lora). Она нужна этому режиму: студия скачивает её вместе с моделью правок, "
                "см. Настройки → Каталог моделей.",
                "LoRA %s is missing from the models folder (Lora). This mode needs it: the studio downloads it with the "
                "edit model, see Settings → Model catalog for the download.") % (want[0] if want else key))
        files["loras"].append((hit, _weight(spec.get("weight"))))
    return files


def _qwen_graph(entry, files, names, prompt, steps, cfg, seed):
    g = _Graph()
    model = [g.add("UNETLoader", {"unet_name": files["unet"], "weight_dtype": "default"}), 0]
    for hit, weight in files["loras"]:
        model = [g.add("LoraLoaderModelOnly", {"model": model, "lora_name": hit, "strength_model": weight}), 0]
    model = [g.add("ModelSamplingAuraFlow", {"model": model, "shift": float(_opt(entry, "shift", 3.1))}), 0]
    model = [g.add("CFGNorm", {"model": model, "strength": 1.0}), 0]
    clip = [g.add("CLIPLoader", {"clip_name": files["clip"], "type": "qwen_image", "device": "default"}), 0]
    vae = [g.add("VAELoader", {"vae_name": files["vae"]}), 0]
    images = []
    for i, name in enumerate(names[:3]):
        img = [g.add("LoadImage", {"image": name}), 0]
        if i == 0:
            img = [g.add("ImageScaleToTotalPixels", {"image": img, "upscale_method": "lanczos", "megapixels": 1.0,
                                                     "resolution_steps": 16}), 0]
        images.append(img)
    conds = []
    for text in (prompt, ""):
        inputs = {"clip": clip, "prompt": text, "vae": vae}
        inputs.update({"image%d" % (i + 1): img for i, img in enumerate(images)})
        enc = [g.add("TextEncodeQwenImageEditPlus", inputs), 0]
        conds.append([g.add("FluxKontextMultiReferenceLatentMethod", {
            "conditioning": enc, "reference_latents_method": "index_timestep_zero"}), 0])
    latent = [g.add("VAEEncode", {"pixels": images[0], "vae": vae}), 0]
    out = g.add("KSampler", {"model": model, "positive": conds[0], "negative": conds[1], "latent_image": latent,
                             "seed": seed, "steps": steps, "cfg": cfg, "sampler_name": "euler", "scheduler": "simple",
                             "denoise": 1.0})
    dec = g.add("VAEDecode", {"samples": [out, 0], "vae": vae})
    g.add("SaveImage", {"images": [dec, 0], "filename_prefix": "studio/edit"})
    return g


_LABELS = {
    "Edit": "Правка", "Pose from reference": "Поза по образцу", "Pose": "Поза", "View": "Ракурс",
    "Outfit and pose from references": "Одежда и поза по образцам", "Outfit from reference": "Одежда по образцу",
    "Outfit and pose from reference": "Одежда и поза по образцу",
    "Outfit": "Одежда", "Outfit and pose": "Одежда и поза",
}


async def _edit_run(c, label, text, pictures, files, steps, cfg, seed, kind, fast, skeleton, emit):
    """One queue job: an edit of these pictures with the files of _edit_files; returns its result."""
    v = c.v
    entry, _ = _edit_entry(_catalog(v))
    shown = _L(_LABELS.get(label, label), label)
    mode = "fast" if fast else "best"
    pngs = [p["png"] for p in pictures]
    async with _QUEUE.slot(_who(c.user), shown + ": " + _said(c.messages, text), emit, "edit:" + mode, len(pngs),
                           _comfy_url(v), uid=(c.user or {}).get("id")):
        loaded = await _free_for(v, True, emit)
        try:
            if skeleton and skeleton[0] <= len(pngs):
                skel = await _pose_skeleton(c, pngs[skeleton[0] - 1], emit)
                if skel is not None:
                    pngs[skeleton[0] - 1], text = skel, skeleton[1]
            names = [await _comfy_upload(v, p) for p in pngs]
            await emit.status("%s (Qwen Edit, %s, %s%d)…" % (shown, mode, _L("картинок: ", "images: "), len(names)))
            graph = _qwen_graph(entry, files, names, text, steps, cfg, seed)
            refs = await _run_images(v, graph, emit, label.lower())
        finally:
            await _after(v, loaded)
    sources = [p["id"] for p in pictures]
    item_id = c.history.add(refs[0], kind, "qwen-edit", text, "", seed, ",".join(sources))
    result = {"status": "ok", "id": item_id, "from": sources, "mode": mode, "seed": seed, "shown_to_user": True}
    return _not_shown(result, await _show(v, refs[:1], c.request, c.user, c.metadata, emit))


async def _role_pictures(c, roles):
    """One picture per role: the picture to change, then each reference. A reference is never the picture being
    changed: a word naming several pictures ("attached") gives the first other one, and a reference that names
    only that picture fails the call with why (a try-on in her own clothes changes nothing)."""
    out = []
    for role, spec in roles:
        got = await c.pictures(spec, MAX_EACH)
        if not out:
            out.extend(got[:1])
            continue
        other = [p for p in got if p["id"] != out[0]["id"]]
        if got and not other:
            raise ValueError(
                '%s "%s" is the picture being changed (%s), not a reference. Name the reference picture '
                '(attached:2, found:1, img5) or ask the user to attach it.' % (role, _short(spec), out[0]["id"]))
        out.extend(other[:1])
    return out


async def _edit_job(c, label, text, spec, limit, quality, seed, loras, kind, need=1, force_fast=False,
                    force_best=False, each=False, skeleton=None, nude=False, worn=None):
    emit, v = c.emit, c.v
    try:
        nude = _switch(nude, False, "nude")
        unread = []
        if each:
            spec, asking = _batch_source(spec, c.messages, c.files)
            pictures, unread = await c.pictures(spec, MAX_EACH, batch=True, asking=asking)
            if unread and not pictures:
                raise RuntimeError(_unreadable_text(unread))
        elif isinstance(spec, list):
            pictures = await _role_pictures(c, spec)
        else:
            pictures = await c.pictures(spec, limit)
        if len(pictures) < need:
            return {"status": "error", "error": "Need %d picture(s), found %d. Ask the user to attach the missing photo, "
                    "or name ids from list_images / find_reference_images." % (need, len(pictures))}
        q = str(quality or _vget(v, "edit_quality", "") or "fast").strip().lower()
        fast = force_fast or (q != "best" and not force_best)
        loras = list(loras)
        if fast and "lightning" not in loras:
            loras.insert(0, "lightning")
        # the chat model decides (nude=false always wins), and only a plain request about a body makes it
        if nude and _asks_nudity(text if worn is None else worn, worn is not None):
            loras.append("nsfw")
            text = text + " " + METART_STYLE
            if skeleton:
                skeleton = (skeleton[0], skeleton[1] + " " + METART_STYLE)
        entry, _ = _edit_entry(_catalog(v))
        steps, cfg = _EDIT_DEFAULTS[("fast" if fast else "best")]
        preset = entry.get("fast" if fast else "best")
        if isinstance(preset, dict):
            steps, cfg = int(_opt(preset, "steps", steps)), float(_opt(preset, "cfg", cfg))
        seed = _seed(seed)
        files = await _edit_files(c.tool, entry, loras)  # a missing file fails before rewriting and queueing
        if each and len(pictures) + len(unread) > 1:
            async def run(p, i, em):
                return await _edit_run(c, label, text, [p], files, steps, cfg, _seed_at(seed, i), kind, fast, skeleton, em)

            return await _each(pictures, run, emit, _L(_LABELS.get(label, label), label), c.messages, unread)
        if kind == "edit":
            text = await _enhance(v, "edit", text, [p["png"] for p in pictures], emit)
        result = await _edit_run(c, label, text, pictures, files, steps, cfg, seed, kind, fast, skeleton, emit)
        await emit.status(_L("Готово: ", "Done: ") + result["id"] + _not_shown_text(result), True)
    except Exception as e:
        return await _failed(emit, e)
    result["next"] = _next_for(result, _NEXT_EDIT)
    return result


def _view_text(rotation, elevation, distance):
    rot = _view_rotation(rotation)
    if rot is None:
        raise ValueError('rotation "%s" names no view: use one of %s.' % (_short(str(rotation)), ", ".join(VIEW_ROTATIONS)))
    elev = VIEW_ELEVATIONS.get(_closest(elevation, tuple(VIEW_ELEVATIONS)), "eye-level shot")
    dist = VIEW_DISTANCES.get(_closest(distance, tuple(VIEW_DISTANCES)), "medium shot")
    return "<sks> %s %s %s" % (rot, elev, dist)


def _edit_entry(catalog):
    """The catalog's edit model and its map of task LoRAs."""
    edit = catalog.get("edit") if isinstance(catalog.get("edit"), dict) else {}
    loras = edit.get("loras") if isinstance(edit.get("loras"), dict) else {}
    return edit, loras


# ---- images/video.py ----

import fractions

from PIL import ImageSequence

# Videos and GIFs from pictures with the Wan image-to-video models: lengths and passes, the graph,
# the smoothed copy for the chat, the GIF encoding and the player page.

MAX_VIDEO_S = 20
MAX_KEYFRAMES = 4
WAN_SEGMENT = 81
GIF_FLOW_OVERLAP = 8
GIF_MAX_BYTES = 8 * 1024 * 1024
GIF_SIDES = {"small": 384, "medium": 512, "large": 640}
_HD_AREA = 1280 * 720
# word endings are bounded: an unbounded \w* before \s+ is tried from every stem of a long word run
_HIGH_QUALITY = re.compile(r"высок\w{0,20}\s+качеств|качеств\w{0,20}\s+высок|high[\s-]*quality|\b720\s*p\b|\bHD\b",
                           re.IGNORECASE)
_GIF_SCALES = (1.0, 0.85, 0.7, 0.55, 0.4)
_GIF_COLOURS = 255
_TRANSPARENT = 255
WAN_SMOOTH = ("Smooth, fluid, continuous natural motion at a calm, slow pace; movements ease in and out gently, no "
              "sudden jerks or twitching; steady camera; the character keeps the same face, body and clothes.")
WAN_NEGATIVE = (
    "色调艳丽, 过曝, 静态, 细节模糊不清, 字幕, 风格, 作品, 画作, 画面, 静止, 整体发灰, 最差质量, 低质量, JPEG压缩残留, 丑陋的, "
    "残缺的, 多余的手指, 画得不好的手部, 画得不好的脸部, 畸形的, 毁容的, 形态畸形的肢体, 手指融合, 静止不动的画面, 杂乱的背景, "
    "三条腿, 背景人很多, 倒着走, "
    "confetti, glitter, sparkles, floating debris, paper scraps, dust motes, bokeh orbs, magic particles, glowing dots, "
    "snow particles, falling petals, CGI particles, fireworks sparks, "
    "抖动, 抽搐, 卡顿, 突然的动作, 镜头晃动, jerky motion, jitter, twitching, stutter, sudden movements, camera shake"
)
_NEXT_VIDEO = ("The video player is already attached to your message: do NOT write links or markdown images. Say in one "
               "line what moves and offer to redo it with another motion, length or model.")
_NEXT_EXTEND = ("The longer video is attached with its player: do NOT write links or markdown images. One line: how "
                "long it is now.")
_NEXT_GIF = ("The GIF is already shown and plays in the message: do NOT write links or markdown images. One line on "
             "what moves (from `motion`); offer another motion, another loop_style, a smaller/larger size or a longer loop.")


# -- lengths --


def _segment(v):
    try:
        seg = int(_vget(v, "video_segment", WAN_SEGMENT) or WAN_SEGMENT)
    except (TypeError, ValueError):
        seg = WAN_SEGMENT
    seg = max(17, min(WAN_SEGMENT, seg))
    return (seg - 1) // 4 * 4 + 1


def _frames_of(seconds, fps):
    return int(round(seconds * fps / 4.0)) * 4 + 1


def _passes(new, seg):
    out = []
    while new > 0:
        out.append(min(seg - 1, new))
        new -= out[-1]
    return out


def _keyframe_length(frames, gaps, seg):
    return max(17, min(seg, int(round((frames - 1) / gaps / 4.0)) * 4 + 1))


def _keyframe_frames(gaps, length):
    return 1 + gaps * (length - 1)


# a length as the chat model may write it: "10", "10s", "7,5 с", "10 seconds", "21 секунду", "0,5 min"
_LENGTH_SAID = re.compile(r"\+?(\d{1,6}(?:[.,]\d+)?)\s*(?:(s|secs?|seconds?|с|сек|секунд[аыу]?)|"
                          r"(m|mins?|minutes?|мин|минут[аыу]?))?\.?", re.IGNORECASE)


def _seconds_said(value, default):
    """A length argument in seconds; left out, the default. A text that names no number of seconds is an
    error: read as the default, it would make a video of a length nobody asked for."""
    if value is None or (isinstance(value, str) and not value.strip()):
        return float(default)
    seconds = None
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        seconds = float(value)
    elif isinstance(value, str):
        m = _LENGTH_SAID.fullmatch(value.strip())
        seconds = float(m.group(1).replace(",", ".")) * (60 if m.group(3) else 1) if m else None
    if seconds is None or not math.isfinite(seconds):
        raise ValueError("seconds must be a length in seconds (a number such as 10, or \"10s\"), not '%s'"
                         % _short(str(value)))
    return seconds


def _held_seconds(value, default, low, high):
    return max(low, min(high, _seconds_said(value, default)))


def _video_model(v, want):
    models = _entries(_catalog(v), "video")
    if not models:
        raise RuntimeError(_L("В каталоге нет видеомоделей", "The catalog has no video models"))
    w = str(want or "").strip().lower() or str(_vget(v, "video_model", "")).strip().lower()
    if not w:
        return models[0]
    # an exact id first: "wan" must not be taken by a model listed earlier whose name contains it
    return next((m for m in models if str(m.get("id")).lower() == w), None) or next(
        (m for m in models if w in str(m.get("name") or "").lower()), models[0])


def _fps(vm):
    return int(_opt(vm, "fps", 16))


# -- the graph --


def _wan_text(instruction):
    return (str(instruction or "").strip().rstrip(".").rstrip() + ". " + WAN_SMOOTH).strip(". ")


async def _wan_files(tool, vm):
    """The video model's files in ComfyUI, looked up before the job enters the queue: a missing one fails
    the call before the card is freed. Maps role -> file name (None for a missing optional LoRA)."""
    if vm.get("family") == "wan_aio":
        return {"ckpt": await _file(tool, vm, "ckpt")}
    files = {role: await _file(tool, vm, role) for role in ("clip", "vae", "unet_high", "unet_low")}
    for part in ("high", "low"):
        files["lora_" + part] = await _file(tool, vm, "lora_" + part, required=False)
    return files


def _wan_loaders(files, vm, g):
    if vm.get("family") == "wan_aio":
        ck = g.add("CheckpointLoaderSimple", {"ckpt_name": files["ckpt"]})
        return {"one": [ck, 0]}, [ck, 1], [ck, 2]
    clip = [g.add("CLIPLoader", {"clip_name": files["clip"], "type": "wan", "device": "default"}), 0]
    vae = [g.add("VAELoader", {"vae_name": files["vae"]}), 0]
    experts = {}
    for part in ("high", "low"):
        model = [g.add("UNETLoader", {"unet_name": files["unet_" + part], "weight_dtype": "default"}), 0]
        lora = files["lora_" + part]
        if lora:
            spec = next(f for f in vm.get("files") if isinstance(f, dict) and f.get("role") == "lora_" + part)
            model = [g.add("LoraLoaderModelOnly", {"model": model, "lora_name": lora,
                                                   "strength_model": _weight(spec.get("weight"))}), 0]
        experts[part] = [g.add("ModelSamplingSD3", {"model": model, "shift": float(_opt(vm, "shift", 5))}), 0]
    return experts, clip, vae


class _WanPasses:
    """Builds the passes of one Wan graph."""

    def __init__(self, g, vm, models, vae, positives, negative, w, h):
        self.g, self.vm, self.models, self.vae = g, vm, models, vae
        self.positives, self.negative, self.w, self.h = positives, negative, w, h
        self.steps = int(_opt(vm, "steps", 4))
        self.cfg = float(_opt(vm, "cfg", 1))
        self.sampler, self.scheduler = _opt(vm, "sampler", "euler"), _opt(vm, "scheduler", "simple")

    def run(self, k, start, length, seed, end=None):
        g = self.g
        pos = self.positives[min(k, len(self.positives) - 1)]
        inputs = {"positive": pos, "negative": self.negative, "vae": self.vae, "start_image": start,
                  "width": self.w, "height": self.h, "length": length, "batch_size": 1}
        if end is not None:
            cond = g.add("WanFirstLastFrameToVideo", dict(inputs, end_image=end))
        else:
            cond = g.add("WanImageToVideo", inputs)
        common = {"positive": [cond, 0], "negative": [cond, 1], "cfg": self.cfg, "sampler_name": self.sampler,
                  "scheduler": self.scheduler}
        if "one" in self.models:
            out = g.add("KSampler", dict(common, model=self.models["one"], latent_image=[cond, 2], seed=seed,
                                         steps=self.steps, denoise=1.0))
        else:
            split = max(1, self.steps // 2)
            hi = g.add("KSamplerAdvanced", dict(common, model=self.models["high"], latent_image=[cond, 2],
                                                add_noise="enable", noise_seed=seed, steps=self.steps, start_at_step=0,
                                                end_at_step=split, return_with_leftover_noise="enable"))
            out = g.add("KSamplerAdvanced", dict(common, model=self.models["low"], latent_image=[hi, 0],
                                                 add_noise="disable", noise_seed=seed, steps=self.steps,
                                                 start_at_step=split, end_at_step=10000,
                                                 return_with_leftover_noise="disable"))
        return [g.add("VAEDecode", {"samples": [out, 0], "vae": self.vae}), 0]


def _join(g, video, part, new):
    """The video followed by the pass without its first frame."""
    tail = [g.add("ImageFromBatch", {"image": part, "batch_index": 1, "length": new}), 0]
    return [g.add("ImageBatch", {"image1": video, "image2": tail}), 0]


def _save_frames(g, vm, frames, gif_fps):
    if gif_fps:
        g.add("SaveAnimatedWEBP", {"images": frames, "filename_prefix": "studio/gif", "fps": float(gif_fps),
                                   "lossless": False, "quality": 92, "method": "default"})
        return
    video = g.add("CreateVideo", {"images": frames, "fps": float(_fps(vm))})
    g.add("SaveVideo", {"video": [video, 0], "filename_prefix": "studio/video", "format": "mp4", "format.codec": "h264"})


def _wan_graph(v, vm, files, image, motion, w, h, frames, seed, loop=False, gif_fps=0, extend_from="",
               have_frames=0, keyframes=None):
    """The Wan graph over the files of _wan_files."""
    g = _Graph()
    seg = _segment(v)
    models, clip, vae = _wan_loaders(files, vm, g)
    motions = motion if isinstance(motion, list) else [motion]
    positives = [[g.add("CLIPTextEncode", {"text": _wan_text(m), "clip": clip}), 0] for m in motions or [""]]
    negative = [g.add("CLIPTextEncode", {"text": WAN_NEGATIVE, "clip": clip}), 0]
    passes = _WanPasses(g, vm, models, vae, positives, negative, w, h)

    def scaled(name):
        img = g.add("LoadImage", {"image": name})
        return [g.add("ImageScale", {"image": [img, 0], "upscale_method": "lanczos", "width": w, "height": h,
                                     "crop": "center"}), 0]

    start = scaled(image) if image else None
    if keyframes:
        points = [start] + [scaled(k) for k in keyframes] + ([start] if loop else [])
        gaps = len(points) - 1
        length = _keyframe_length(frames, gaps, seg)
        video = None
        for i in range(gaps):
            part = passes.run(i, points[i], length, _seed_at(seed, i), end=points[i + 1])
            video = part if video is None else _join(g, video, part, length - 1)
    elif loop:
        video = passes.run(0, start, min(frames, seg), seed, end=start)
        _save_frames(g, vm, video, gif_fps or _fps(vm))
        return g
    else:
        if extend_from:
            loaded = g.add("LoadVideo", {"file": extend_from})
            parts = g.add("GetVideoComponents", {"video": [loaded, 0]})
            video = [parts, 0]
            start = [g.add("ImageFromBatch", {"image": video, "batch_index": have_frames - 1, "length": 1}), 0]
            todo = frames - have_frames
        else:
            video, todo = None, frames - 1
        for k, new in enumerate(_passes(todo, seg)):
            part = passes.run(k, start, new + 1, _seed_at(seed, k))
            video = part if video is None else _join(g, video, part, new)
            start = [g.add("ImageFromBatch", {"image": part, "batch_index": new, "length": 1}), 0]
    _save_frames(g, vm, video, gif_fps)
    return g


# -- smoothing for the chat --


_FLOW_WORKERS = 3
_FLOW_AHEAD = 4  # frame pairs whose flow is being computed ahead of the writer


def _pair_flows(ga, gb, local):
    import cv2

    dis = getattr(local, "dis", None)
    if dis is None:
        dis = local.dis = cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM)
    return dis.calc(ga, gb, None), dis.calc(gb, ga, None)


def _smooth_mp4(mp4, factor=2):
    """The video with factor − 1 frames drawn between each pair by optical flow. Frames stream through:
    only the pairs whose flow is computed ahead are held, never the whole video."""
    import collections
    import concurrent.futures
    import threading

    import av
    import cv2

    try:
        src = _open_video(io.BytesIO(mp4), mp4[:_TEXT_HEAD], VIDEO_DEMUXERS[:1])  # ComfyUI's MP4s
    except ValueError as e:
        raise ValueError("the video cannot be smoothed: %s" % e) from None
    pool = concurrent.futures.ThreadPoolExecutor(_FLOW_WORKERS)
    local = threading.local()
    try:
        stream = src.streams.video[0]
        rate = float(stream.average_rate) if stream.average_rate else 16.0
        decoded = (f.to_ndarray(format="rgb24") for f in src.decode(stream))
        frames = ((f, cv2.cvtColor(f, cv2.COLOR_RGB2GRAY)) for f in decoded)
        first = next(frames, None)
        if first is None:
            return mp4
        pending = collections.deque()

        def feed(prev):
            while len(pending) < _FLOW_AHEAD:
                nxt = next(frames, None)
                if nxt is None:
                    return prev
                pending.append((prev[0], nxt[0], pool.submit(_pair_flows, prev[1], nxt[1], local)))
                prev = nxt
            return prev

        tail = feed(first)
        if not pending:
            return mp4
        h, w = first[0].shape[:2]
        out_buf = io.BytesIO()
        out = av.open(out_buf, "w", format="mp4")
        ostream = out.add_stream("libx264", rate=fractions.Fraction(int(round(rate * factor)), 1))
        ostream.width, ostream.height, ostream.pix_fmt = w, h, "yuv420p"
        ostream.options = {"crf": "17", "preset": "medium"}
        gx, gy = np.meshgrid(np.arange(w, dtype=np.float32), np.arange(h, dtype=np.float32))

        def write(arr):
            for packet in ostream.encode(av.VideoFrame.from_ndarray(arr, format="rgb24")):
                out.mux(packet)

        last = None
        while pending:
            a, b, job = pending.popleft()
            tail = feed(tail)
            fab, fba = job.result()
            write(a)
            for k in range(1, factor):
                t = k / float(factor)
                wa = cv2.remap(a, gx - t * fab[..., 0], gy - t * fab[..., 1], cv2.INTER_LINEAR,
                               borderMode=cv2.BORDER_REPLICATE)
                wb = cv2.remap(b, gx - (1 - t) * fba[..., 0], gy - (1 - t) * fba[..., 1], cv2.INTER_LINEAR,
                               borderMode=cv2.BORDER_REPLICATE)
                write(cv2.addWeighted(wa, 1 - t, wb, t, 0))
            last = b
        write(last)
        for packet in ostream.encode(None):
            out.mux(packet)
        out.close()
        return out_buf.getvalue()
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
        src.close()


async def _smoothed(v, mp4, emit):
    if not _vget(v, "smooth_video", True):
        return mp4
    await emit.status(_L("Сглаживаю движение: 32 кадра в секунду…", "Smoothing the motion: 32 fps…"))
    try:
        return await asyncio.to_thread(_smooth_mp4, mp4)
    except Exception as e:
        print("tavro images: frame interpolation failed: " + (str(e) or type(e).__name__), file=sys.stderr)
        return mp4


# -- GIF --


def _blend(a, b, wb):
    return Image.blend(a, b, wb)


def _gif_frames(frames, style):
    n = len(frames)
    if style == "bounce" and n > 2:
        return frames + frames[-2:0:-1]
    if style == "flow" and n > 24:
        k = GIF_FLOW_OVERLAP
        return frames[k:n - k] + [_blend(frames[n - k + i], frames[i], (i + 1) / (k + 1)) for i in range(k)]
    if style == "seamless" and n > 2:
        frames = frames[:-1]
        m = min(6, len(frames) // 4)
        for i in range(m):
            j = len(frames) - m + i
            frames[j] = _blend(frames[j], frames[0], (i + 1) / (m + 1))
        return frames
    return frames


def _gif_delay(fps):
    ms = int(round(1000.0 / max(1, fps)))
    return max(20, ms // 10 * 10)


def _gif_encode(frames, delay, mask):
    step = max(1, len(frames) // 6)
    sample = frames[::step][:6]
    w, h = frames[0].size
    sheet = Image.new("RGB", (w, h * len(sample)))
    for i, f in enumerate(sample):
        sheet.paste(f, (0, i * h))
    colours = sheet.quantize(_GIF_COLOURS, method=Image.Quantize.MEDIANCUT).getpalette()[: _GIF_COLOURS * 3]
    colours += [0] * (_GIF_COLOURS * 3 - len(colours))
    pal = Image.new("P", (1, 1))
    pal.putpalette(colours)
    full = colours + [0, 0, 0]  # index 255: black, outside the mapped colours
    hole = None
    if mask is not None:
        hole = np.asarray(ImageOps.fit(mask.convert("L"), (w, h), Image.LANCZOS)) < 128
    out = []
    for f in frames:
        q = f.quantize(palette=pal, dither=Image.Dither.FLOYDSTEINBERG)
        if hole is not None:
            idx = np.asarray(q).copy()
            idx[hole] = _TRANSPARENT
            q = Image.fromarray(idx, "P")
        q.putpalette(full)
        out.append(q)
    buf = io.BytesIO()
    extra = {"transparency": _TRANSPARENT, "disposal": 2} if hole is not None else {"disposal": 1}
    out[0].save(buf, "GIF", save_all=True, append_images=out[1:], loop=0, duration=delay, optimize=False, **extra)
    return buf.getvalue()


def _webp_to_gif(webp, fps, style, mask=None):
    src = _open_image(webp)
    frames = [f.convert("RGB") for f in ImageSequence.Iterator(src)]
    frames = _gif_frames(frames, style)
    delay = _gif_delay(fps)
    data, size = b"", frames[0].size
    for scale in _GIF_SCALES:
        w0, h0 = frames[0].size
        size = (max(16, int(round(w0 * scale))), max(16, int(round(h0 * scale))))
        scaled = frames if scale == 1.0 else [f.resize(size, Image.LANCZOS) for f in frames]
        data = _gif_encode(scaled, delay, mask)
        if len(data) <= GIF_MAX_BYTES:
            break
    return data, size, len(frames)


# -- the player --


def _video_html(mp4, url, caption, vid, seconds):
    b64 = base64.b64encode(mp4).decode("ascii")
    buttons = ""
    if vid:
        lengths = [n for n in (5, 10, 15, 20) if n > seconds + 0.5]
        if lengths:
            buttons = '<div class="ext">%s ' % _html.escape(_L("Продлить до:", "Extend to:")) + "".join(
                '<button data-text="%s">%d %s</button>' % (
                    _html.escape("Extend video %s to %d seconds" % (vid, n), quote=True), n, _html.escape(_L("с", "s")))
                for n in lengths) + "</div>"
    link = ""
    if url:
        link = ' · <a href="%s" download="video.mp4" target="_blank" rel="noopener">%s</a>' % (
            _html.escape(url, quote=True), _html.escape(_L("Скачать MP4", "Download MP4")))
    return """<!doctype html><html><head><meta charset="utf-8"><style>
body{margin:0;background:#202124;color:#e8eaed;font:13px system-ui,sans-serif}
video{width:100%%;display:block;border-radius:8px}.cap{padding:6px 2px}a{color:#8ab4f8}
.ext{padding:2px 2px 8px}button{margin:0 4px 0 0;background:#3c4043;color:#e8eaed;border:0;border-radius:6px;padding:4px 10px;cursor:pointer}
</style></head><body><video id="v" controls autoplay loop muted playsinline></video>
<div class="cap">%s%s</div>%s
<script>
(function(){
var b64=%s;var bin=atob(b64);var bytes=new Uint8Array(bin.length);
for(var i=0;i<bin.length;i++){bytes[i]=bin.charCodeAt(i);}
var v=document.getElementById("v");v.src=URL.createObjectURL(new Blob([bytes],{type:"video/mp4"}));
function report(){parent.postMessage({type:"iframe:height",height:document.documentElement.scrollHeight},"*");}
document.querySelectorAll("button[data-text]").forEach(function(btn){
btn.addEventListener("click",function(){parent.postMessage({type:"input:prompt:submit",text:btn.getAttribute("data-text")},"*");});});
window.addEventListener("load",report);window.addEventListener("resize",report);
v.addEventListener("loadedmetadata",report);setTimeout(report,300);
})();
</script></body></html>""" % (_html.escape(caption), link, buttons, _js(b64))


# -- the tools --


def _ratio(png):
    w, h = _picture_size(png)
    return w / float(h) if h else 1.0


async def _store_video(c, data, item_id):
    if c.request is None or not c.user:
        return ""
    try:
        return (await _store_file(c.request, c.user, c.metadata, data, "studio_%s.mp4" % item_id, "video/mp4"))["url"]
    except Exception as e:
        print("tavro images: video not stored: %s" % e, file=sys.stderr)
        return ""


def _keys_after(start, keys, spec):
    """The keyframes a video passes through after its start picture: never the start picture itself."""
    after = [k for k in keys if start is None or k["id"] != start["id"]]
    if keys and not after:
        raise ValueError("keyframes=%s names only the start picture %s: name the pictures the video passes through "
                         "after it (img5, attached:2), or leave keyframes empty." % (_short(str(spec), 60), start["id"]))
    return after


def _keyframe_error(spec):
    literal = "'%s'" % str(spec).replace("\\", "\\\\").replace("'", "\\'")
    return {"status": "error", "error": "No pictures found for keyframes=%s: check the ids with list_images." % literal}


def _sizes(w, h):
    return "%dx%d" % (w, h)


async def _animate(c, motion, image, seconds, model, high_res, seed, keyframes):
    v, emit = c.v, c.emit
    try:
        high_res = _switch(high_res, False, "high_res")
        vm = _video_model(v, model)
        vfiles = await _wan_files(c.tool, vm)
        fps, seg = _fps(vm), _segment(v)
        pics = await c.pictures(image, 1)
        if not pics:
            return {"status": "error", "error": "No picture to animate: ask the user to attach one or generate it first."}
        keys = []
        if str(keyframes or "").strip():
            keys = _keys_after(pics[0], await c.pictures(keyframes, MAX_KEYFRAMES + 1), keyframes)[:MAX_KEYFRAMES]
            if not keys:
                return _keyframe_error(keyframes)
        hd = bool(high_res) and bool(_HIGH_QUALITY.search(_last_user_text(c.messages)))
        area = _HD_AREA if hd else int(_vget(v, "video_pixels", 0) or 832 * 480)
        w, h = _fit_pixels(_ratio(pics[0]["png"]), area, 16)
        seconds = _held_seconds(seconds, 5.0, 2.0, float(MAX_VIDEO_S))
        frames = _frames_of(seconds, fps)
        if keys:
            length = _keyframe_length(frames, len(keys), seg)
            frames = _keyframe_frames(len(keys), length)
            plan = [length - 1] * len(keys)
        else:
            plan = _passes(frames - 1, seg)
        seconds = (frames - 1) / float(fps)
        seed = _seed(seed)
        motion = str(motion or "").strip()
        if len(plan) > 1:
            parts = await _timeline(v, motion, pics[0]["png"], plan, fps, "", emit)
            told = motion
        else:
            parts = None
            told = await _enhance(v, "i2v", motion, [pics[0]["png"]], emit)
        name = vm.get("name") or vm.get("id")
        what = _L("Видео (%s, %s с): ", "Video (%s, %s s): ") % (name, _num(seconds)) + _said(c.messages, motion)
        units = _wan_units(frames, int(_opt(vm, "steps", 4)), w, h, float(_opt(vm, "cfg", 1)))
        async with _QUEUE.slot(_who(c.user), what, emit, "video:" + str(vm.get("id")), units, _comfy_url(v),
                               uid=(c.user or {}).get("id")):
            loaded = await _free_for(v, True, emit)
            try:
                start = await _comfy_upload(v, pics[0]["png"])
                knames = [await _comfy_upload(v, k["png"]) for k in keys]
                text = _L("Оживляю: %s, %d×%d, %s (~%s с)", "Animating: %s, %d×%d, %s (~%s s)") % (
                    name, w, h, _count_text(frames, _FRAME_FORMS, "frames"), _num(seconds))
                if keys:
                    text += _keyframes_text(len(keys))
                await emit.status(text + "…")
                graph = _wan_graph(c.v, vm, vfiles, start, parts or [told], w, h, frames, seed, keyframes=knames)
                refs = await _run_files(v, graph, emit, "video")
            finally:
                await _after(v, loaded)
        mp4 = await _comfy_get_ref(v, refs[0])
        shown = await _smoothed(v, mp4, emit)
        parent = ",".join([pics[0]["id"]] + [k["id"] for k in keys])
        item_id = c.history.add(refs[0], "video", vm.get("id"), told if not parts else motion, _sizes(w, h), seed,
                                parent, frames=frames, parts=parts)
        url = await _store_video(c, shown, item_id)
        await emit.status(_L("Видео готово: ", "Video ready: ") + item_id, True)
    except Exception as e:
        return await _failed(emit, e)
    result = {"status": "ok", "id": item_id, "model": vm.get("id"), "size": _sizes(w, h),
              "seconds": round((frames - 1) / float(fps), 1), "seed": seed, "from": pics[0]["id"], "next": _NEXT_VIDEO}
    if keys:
        result["keyframes"] = [k["id"] for k in keys]
    if parts:
        result["timeline"] = parts
    caption = "%d×%d · %s %s · %s" % (w, h, _num(seconds), _L("с", "s"), name)
    return _html_response(_video_html(shown, url, caption, item_id, seconds)), result


def _num(x):
    return ("%.1f" % x).rstrip("0").rstrip(".")


async def _extend(c, seconds, video, motion, seed):
    v, emit = c.v, c.emit
    try:
        h = c.history
        named = str(video or "").strip().lower()
        # "last" is the chat's last video, as it is the last picture elsewhere
        e = h.get(named) if named not in ("", "last", "latest") else next(
            (x for x in reversed(h.items) if x.get("kind") == "video"), None)
        if e is None or e.get("kind") != "video":
            return {"status": "error", "error": "No video to extend: make one with animate_image first."}
        have = e.get("frames")
        if not isinstance(have, int) or have < 2:
            return {"status": "error", "error": "This video was made before extending was possible: make it again "
                    "with animate_image at the wanted length."}
        vm = _video_model(v, e.get("model"))
        vfiles = await _wan_files(c.tool, vm)
        fps, seg = _fps(vm), _segment(v)
        seconds = _held_seconds(seconds, 10.0, 1.0, float(MAX_VIDEO_S))
        frames = _frames_of(seconds, fps)
        if frames <= have:
            return {"status": "error", "error": "The video is already %d s long: give a longer length." % ((have - 1) // fps)}
        w, hh = (int(x) for x in str(e.get("size") or "0x0").lower().split("x"))
        before = str(e.get("motion") or e.get("prompt") or "")
        motion = str(motion or "").strip()
        plan = _passes(frames - have, seg)
        parts = await _timeline(v, motion, None, plan, fps, before or GENTLE_MOTION, emit)
        told = (before + " Then: " + motion) if motion else before
        old = await _comfy_get_ref(v, e.get("ref"))
        seed = _seed(seed)
        total = (frames - 1) / float(fps)
        what = _L("Продлеваю видео %s до %s с", "Extending video %s to %s s") % (e["id"], _num(total))
        units = _wan_units(frames - have, int(_opt(vm, "steps", 4)), w, hh, float(_opt(vm, "cfg", 1)))
        async with _QUEUE.slot(_who(c.user), what, emit, "video:" + str(vm.get("id")), units, _comfy_url(v),
                               uid=(c.user or {}).get("id")):
            loaded = await _free_for(v, True, emit)
            try:
                name = await _comfy_upload_file(v, old, "ext_%s.mp4" % uuid.uuid4().hex[:10], "video/mp4",
                                                kind="input", sub="")
                await emit.status(_L("Продлеваю видео до %s с: ещё %s (%s)…",
                                     "Extending the video to %s s: %d more frames (%s)…") % (
                    _num(total), _L(_ru_count(frames - have, *_FRAME_FORMS), frames - have),
                    vm.get("name") or vm.get("id")))
                graph = _wan_graph(c.v, vm, vfiles, None, parts, w, hh, frames, seed, extend_from=name,
                                   have_frames=have)
                refs = await _run_files(v, graph, emit, "video")
            finally:
                await _after(v, loaded)
        mp4 = await _comfy_get_ref(v, refs[0])
        shown = await _smoothed(v, mp4, emit)
        all_parts = list(e.get("parts") or [before]) + list(parts)
        item_id = h.add(refs[0], "video", vm.get("id"), told, e.get("size"), seed, e["id"], frames=frames,
                        parts=all_parts)
        url = await _store_video(c, shown, item_id)
        await emit.status(_L("Видео продлено: %s, %s с", "Video extended: %s, %s s") % (item_id, _num(total)), True)
    except Exception as ex:
        return await _failed(emit, ex)
    result = {"status": "ok", "id": item_id, "from": e["id"], "seconds": round(total, 1), "seed": seed,
              "next": _NEXT_EXTEND}
    caption = "%d×%d · %s %s · %s" % (w, hh, _num(total), _L("с", "s"), vm.get("name") or vm.get("id"))
    return _html_response(_video_html(shown, url, caption, item_id, total)), result


_FRAME_FORMS = ("кадр", "кадра", "кадров")


def _keyframes_text(n):
    return _L(", через " + _ru_count(n, "ключевой кадр", "ключевых кадра", "ключевых кадров"),
              ", through %d keyframe(s)" % n)


_STYLE_WORDS = {
    "seamless": (", зациклено", ", looped"),
    "bounce": (", туда и обратно", ", back and forth"),
    "flow": (", конец перетекает в начало", ", end blended into the start"),
}


async def _first_frame(c, scene, scene_model, aspect, seed):
    """(generator, graph, drawn size) of a GIF's first frame drawn from a scene, built before the motion is
    planned and the job queued, so that a missing file fails first."""
    entry = _image_model(c.v, scene_model)
    iw, ih = _aspect_size(aspect or "1:1", _weight(entry.get("scale"), 1.0))
    graph, drawn = await _image_graph(c.tool, entry, scene, "", iw, ih, 1, seed, [], False)
    return entry, graph, drawn


async def _gif(c, vm, vfiles, picture, motion, style, seconds, size, scene, first, seed, keys, emit):
    """One GIF as one queue job, from the picture or else from the scene's first frame; returns its result.
    vfiles: the video model's files, looked up once by the caller."""
    v = c.v
    fps, seg = _fps(vm), _segment(v)
    seconds = _held_seconds(seconds, 2.0, 1.0, 4.0)
    pinned = style == "seamless"
    frames = min(seg, _frames_of(seconds, fps))
    if keys:
        gaps = len(keys) + (1 if pinned else 0)
        frames = _keyframe_frames(gaps, _keyframe_length(frames, gaps, seg))
    elif style == "bounce":
        frames = min(seg, max(25, _frames_of(seconds / 2.0, fps)))
    elif style == "flow":
        frames = min(seg, frames + GIF_FLOW_OVERLAP)
    side = GIF_SIDES.get(str(size or "").strip().lower(), 512)
    units = _wan_units(frames, int(_opt(vm, "steps", 4)), side, side, float(_opt(vm, "cfg", 1)), gif=True)
    what = "GIF: " + _said(c.messages, scene or motion)
    parents = []
    async with _QUEUE.slot(_who(c.user), what, emit, "gif:" + str(vm.get("id")), units, _comfy_url(v),
                           uid=(c.user or {}).get("id")):
        loaded = await _free_for(v, True, emit)
        try:
            if picture is None:
                entry, scene_graph, drawn = first
                await emit.status(_L("Рисую первый кадр: %s…", "Drawing the first frame: %s…") % (
                    entry.get("name") or entry.get("id")))
                refs = await _draw(c.tool, entry, scene_graph, emit)
                png = await _comfy_get_ref(v, refs[0])
                pid = c.history.add(refs[0], "generated", entry.get("id"), scene, _sizes(*drawn), seed)
                picture = {"png": png, "id": pid}
            parents = [picture["id"]] + [k["id"] for k in keys]
            w, h = _fit_side(_ratio(picture["png"]), side, 16)
            start = await _comfy_upload(v, picture["png"])
            knames = [await _comfy_upload(v, k["png"]) for k in keys]
            text = _L("Оживляю GIF: %s, %d×%d, %s", "Animating a GIF: %s, %d×%d, %s") % (
                vm.get("name") or vm.get("id"), w, h, _count_text(frames, _FRAME_FORMS, "frames"))
            if keys:
                text += _keyframes_text(len(keys))
            if style in _STYLE_WORDS:
                text += _L(*_STYLE_WORDS[style])
            await emit.status(text + "…")
            graph = _wan_graph(c.v, vm, vfiles, start, motion, w, h, frames, seed, loop=pinned, gif_fps=fps,
                               keyframes=knames)
            refs = await _run_files(v, graph, emit, "GIF")
        finally:
            await _after(v, loaded)
    webp = await _comfy_get_ref(v, refs[0])
    await emit.status(_L("Собираю GIF…", "Building the GIF…"))
    mask = await asyncio.to_thread(_alpha_mask, picture["png"])
    gif, gsize, count = await asyncio.to_thread(_webp_to_gif, webp, fps, style, mask)
    ref = await _comfy_upload_file(v, gif, "gif_%s.gif" % uuid.uuid4().hex[:10], "image/gif")
    item_id = c.history.add(ref, "gif", vm.get("id"), motion, _sizes(*gsize), seed, ",".join(parents))
    result = {"status": "ok", "id": item_id, "from": parents[0], "size": _sizes(*gsize), "frames": count,
              "seconds": round(count / float(fps), 1), "motion": motion, "loop_style": style,
              "megabytes": round(len(gif) / 1000000.0, 1), "seed": seed, "shown_to_user": True}
    if keys:
        result["keyframes"] = parents[1:]
    if c.request is not None and c.user:
        try:
            stored = await _store_file(c.request, c.user, c.metadata, gif, "studio_%s.gif" % item_id, "image/gif")
        except Exception as e:
            print("tavro images: GIF not stored: %s" % e, file=sys.stderr)
            return _not_shown(result, str(e).strip() or type(e).__name__)
        await emit.files([{"type": "image", "url": stored["url"]}])
    return result


async def _make_gif(c, motion, scene, image, seconds, size, loop, aspect, scene_model, model, seed, keyframes, each,
                    loop_style):
    v, emit = c.v, c.emit
    try:
        loop, each = _switch(loop, True, "loop"), _switch(each, None, "each")
        seconds = _seconds_said(seconds, 2.0)  # read once: a batch never fails picture by picture on it
        vm = _video_model(v, model)
        vfiles = await _wan_files(c.tool, vm)  # a missing file fails before the motion is planned and the job queued
        seed = _seed(seed)
        scene = str(scene or "").strip()
        has_keys = bool(str(keyframes or "").strip())
        if each is None:  # left out by the model: the user's words decide
            each = _wants_each(c.messages) and _asking_has_pictures(c.messages, c.files)
        if not scene and not has_keys and each:
            spec, asking = _batch_source(image, c.messages, c.files)
            items, unread = await c.pictures(spec, MAX_EACH, batch=True, asking=asking)
            if unread and not items:
                raise RuntimeError(_unreadable_text(unread))
            if len(items) + len(unread) > 1:
                plans = []
                for i, p in enumerate(items):
                    await emit.status(_L("Продумываю движение картинки %d/%d…", "Working out the motion of picture %d/%d…")
                                      % (i + 1, len(items)))
                    m, style = await _gif_plan(v, motion, p["png"], "", loop_style, emit)
                    plans.append((m, "once" if loop is False else style))

                async def run(p, i, em):
                    m, style = plans[i]
                    return await _gif(c, vm, vfiles, p, m, style, seconds, size, "", None, _seed_at(seed, i), [], em)

                return await _each(items, run, emit, "GIF", c.messages, unread)
        picture, first = None, None
        if scene:
            first = await _first_frame(c, scene, scene_model, aspect, seed)
        else:
            pics = await c.pictures(image, 1)
            if not pics:
                return {"status": "error",
                        "error": "No picture to animate: give scene=... or ask the user to attach a picture."}
            picture = pics[0]
        keys = []
        if has_keys:
            keys = _keys_after(picture, await c.pictures(keyframes, MAX_KEYFRAMES + 1), keyframes)[:MAX_KEYFRAMES]
            if not keys:
                return _keyframe_error(keyframes)
        if keys:
            motion, style = str(motion or "").strip(), ("seamless" if loop is not False else "once")
        else:
            motion, style = await _gif_plan(v, motion, picture["png"] if picture else None, scene, loop_style, emit)
            if loop is False:
                style = "once"
        result = await _gif(c, vm, vfiles, picture, motion, style, seconds, size, scene, first, seed, keys, emit)
        await emit.status(_L("GIF готов: %s, %.1f МБ", "GIF ready: %s, %.1f MB") % (result["id"], result["megabytes"])
                          + _not_shown_text(result), True)
    except Exception as e:
        return await _failed(emit, e)
    result["next"] = _next_for(result, _NEXT_GIF)
    return result


# ---- images/tool.py ----

# The images tool's surface: valves, the shared prologue and the small tools.

_LIST_IMAGES = 30
_SDXL_LORAS = 60
# what each edit LoRA enables, as list_models names it for the model
_EDIT_USES = (
    ("lightning", "edit_image quality=fast, change_pose with reference"),
    ("angles", "change_view"),
    ("pose_base", "change_pose with pose_reference"),
    ("tryon", "change_outfit with outfit_reference"),
    ("nsfw", "18+ edits (nude, MetArt) in edit_image / change_pose / change_outfit"),
)
_QUEUE_NOTE = (
    "Jobs run one at a time in queue order; eta_s / left_s / starts_in_s are estimates in seconds learnt from "
    "earlier jobs. Jobs with mine true are this user's; another user's job shows only its kind, never whose or "
    "what it is. Tell the user when theirs starts and roughly when it is ready. The owner can reorder or cancel "
    "jobs on the status page of Tavro Studio; the user can cancel their own with cancel_job."
)


def _chat_id(chat_id, metadata):
    return chat_id or (metadata or {}).get("chat_id") or ""


def _prologue(tool, user, messages, event_emitter):
    """The start of every tool that makes something: learning context, status writer, queue file."""
    _learn_ctx(tool.valves, user, messages)
    _QUEUE.point(tool.valves.queue_file)
    return _Emitter(event_emitter)


def _call(tool, user, messages, files, request, metadata, chat_id, event_emitter, model):
    """The prologue, the rewriting context and what the call knows about its chat."""
    emit = _prologue(tool, user, messages, event_emitter)
    _enter_turn(messages, metadata)  # which message asks, and where what this call adds sits among the messages
    _HISTORY_ANSWER.set(str((metadata or {}).get("message_id") or ""))
    _pe_begin(request, user, model)
    return _Call(tool, _chat_id(chat_id, metadata), messages or [], files or [], request, user, metadata or {}, emit)


class Tools(_FollowsLanguage):
    class Valves(BaseModel):
        comfyui_url: str = Field("http://127.0.0.1:8188", description="Адрес ComfyUI")
        ollama_url: str = Field(
            "http://127.0.0.1:11434", description="Адрес Ollama: через него выгружается языковая модель"
        )
        catalog_json: str = Field("{}", description="Каталог моделей (JSON), его задаёт Tavro Studio")
        history_dir: str = Field("", description="Папка списков картинок чатов (img1, img2, …)")
        queue_file: str = Field("", description="Путь к data/queue.json: общая очередь видеокарты")
        default_image_model: str = Field("zimage", description="Генератор по умолчанию (id из каталога)")
        video_segment: int = Field(81, description="Кадров в одном проходе видео (вида 4n + 1)")
        video_pixels: int = Field(832 * 480, description="Площадь кадра видео в пикселях")
        edit_quality: str = Field("fast", description="Качество правок по умолчанию: fast (4 шага) или best (20 шагов)")
        video_model: str = Field("rapid", description="Видеомодель по умолчанию: rapid, remix или wan")
        unload_llm: bool = Field(False, description="Выгружать языковую модель и перед лёгкими заданиями")
        learning: bool = Field(True, description="Вести журнал результатов и память о вкусах")
        learning_dir: str = Field("", description="Папка журналов обучения")
        prompt_enhancer: bool = Field(True, description="Улучшать промпты моделью чата")
        smooth_video: bool = Field(True, description="Показывать видео с 32 кадрами в секунду вместо 16")
        language: str = Field("ru", description="Язык статусов и кнопок: ru или en")
        job_timeout_s: int = Field(1800, description="Предел времени одного задания ComfyUI, секунд")

    def __init__(self):
        self.citation = False
        self._models = None
        self.valves = self.Valves()

    async def generate_image(
        self, prompt: str, model: str = "", aspect: str = "1:1", count: int | str = 1, negative: str = "",
        large: bool = False, seed: int | str = -1, loras: str = "",
        __user__: dict = None, __event_emitter__=None, __chat_id__: str = "", __messages__: list = None,
        __files__: list = None, __request__=None, __metadata__: dict = None, __model__: dict = None,
    ) -> dict:
        """
        Draw new pictures from text on the local GPU. Choose the generator (model) by look and style from the
        model list of the system prompt and write the prompt in that model's manner (sentences or tags); only
        installed models work. Quality tags, trigger words, negative prompt, steps, CFG and sampler are the
        tool's business. A prompt the user wrote goes in word for word. aspect: 1:1, 4:5, 3:4, 2:3, 9:16, 5:4,
        4:3, 3:2, 16:9 or 21:9. count: 1 to 4. large=true for high resolution or wallpapers. seed -1 is random.
        loras only for SDXL models, written "file.safetensors:0.8, other.safetensors:1". Returns the picture ids;
        to change an existing picture use an edit tool instead.
        """
        c = _call(self, __user__, __messages__, __files__, __request__, __metadata__, __chat_id__, __event_emitter__,
                  __model__)
        return await _generate(self, prompt, model, aspect, count, negative, large, seed, loras,
                               c.chat_id, c.messages, c.request, c.user, c.metadata, c.emit)

    async def edit_image(
        self, instruction: str, images: str = "", quality: str = "", seed: int | str = -1, each: bool = None,
        nude: bool = False, __user__: dict = None, __event_emitter__=None, __chat_id__: str = "", __messages__: list = None,
        __files__: list = None, __request__=None, __metadata__: dict = None, __model__: dict = None,
    ) -> dict:
        """
        Edit pictures by an instruction: change or remove objects, clothes, background, light, time of day, hair
        or expression, add people or things, change the art style, put text on signs. Up to 3 pictures, named
        "image 1" to "image 3" in the instruction in the order of images (empty = the obvious one; "last",
        "attached", "attached:2", "photo:1", "img5", "found:1" or a web address). quality "fast" takes about 10 s,
        "best" about a minute and follows complex instructions better. each=true applies one instruction to every
        picture: one call for several pictures, never one call per picture. nude=true only when the user asks
        for nudity (adult fictional characters only, never a photo of a real person), and then say it plainly
        in the instruction ("make her naked"); a colour or make-up word (nude lipstick, nude heels) is not nudity.
        """
        c = _call(self, __user__, __messages__, __files__, __request__, __metadata__, __chat_id__, __event_emitter__,
                  __model__)
        spec = str(images or "").strip().lower()
        try:
            each = _switch(each, None, "each")
        except ValueError as e:
            return await _failed(c.emit, e)
        # the model's own yes or no decides; left out, words like "every" or "всем" ask for a batch, and only
        # over the pictures the asking message carries
        if each is None:
            each = (_wants_each(c.messages) and spec in ("", "default", "attached")
                    and _asking_has_pictures(c.messages, c.files))
        return await _edit_job(c, "Edit", str(instruction or "").strip(), images, 3, quality, seed, [], "edit",
                               each=each, nude=nude)

    async def change_pose(
        self, pose: str = "", image: str = "", pose_reference: str = "", quality: str = "", seed: int | str = -1,
        nude: bool = False, __user__: dict = None, __event_emitter__=None, __chat_id__: str = "", __messages__: list = None,
        __files__: list = None, __request__=None, __metadata__: dict = None, __model__: dict = None,
    ) -> dict:
        """
        Show the same person in another pose, described in words (pose) or copied from a reference picture
        (pose_reference, e.g. "found:1" or "attached:2"). image is the picture to change (empty = the obvious one).
        nude=true only when the user asks for nudity (adult fictional characters only, never a photo of a real
        person); a colour or make-up word (nude lipstick, nude-colored heels) is not nudity.
        """
        c = _call(self, __user__, __messages__, __files__, __request__, __metadata__, __chat_id__, __event_emitter__,
                  __model__)
        words = _sentence(pose)
        if str(pose_reference or "").strip():
            tail = (" " + _words(pose)) if _words(pose) else ""
            roles = [("image", str(image or "").strip() or "default"), ("pose_reference", str(pose_reference).strip())]
            return await _edit_job(c, "Pose from reference", _POSE_REF + tail, roles, 2, quality, seed,
                                   ["lightning", "pose_base", "pose_helper"], "pose", need=2, force_fast=True,
                                   skeleton=(2, _POSE_SKELETON + tail), nude=nude, worn=str(pose or ""))
        if not words:
            return {"status": "error", "error": "Describe the pose (pose=...) or give pose_reference."}
        text = "Change the pose: " + words + ". " + KEEP_PERSON + ", the same clothes and the same background."
        return await _edit_job(c, "Pose", text, image, 1, quality, seed, [], "pose", nude=nude, worn=str(pose or ""))

    async def change_view(
        self, rotation: str = "front-right quarter view", elevation: str = "eye-level", distance: str = "medium",
        image: str = "", seed: int | str = -1,
        __user__: dict = None, __event_emitter__=None, __chat_id__: str = "", __messages__: list = None,
        __files__: list = None, __request__=None, __metadata__: dict = None, __model__: dict = None,
    ) -> dict:
        """
        Show the same subject from another camera angle. rotation: front view, front-right quarter view, right
        side view, back-right quarter view, back view, back-left quarter view, left side view, front-left quarter
        view. elevation: eye-level, low-angle, elevated or high-angle. distance: medium, close-up or wide.
        """
        c = _call(self, __user__, __messages__, __files__, __request__, __metadata__, __chat_id__, __event_emitter__,
                  __model__)
        try:
            text = _view_text(rotation, elevation, distance)
        except ValueError as e:
            return await _failed(c.emit, e)
        return await _edit_job(c, "View", text, image, 1, "best", seed, ["angles"], "view", force_best=True)

    async def change_outfit(
        self, outfit: str = "", image: str = "", outfit_reference: str = "", pose_reference: str = "",
        pose: str = "", quality: str = "", seed: int | str = -1, nude: bool = False,
        __user__: dict = None, __event_emitter__=None, __chat_id__: str = "", __messages__: list = None,
        __files__: list = None, __request__=None, __metadata__: dict = None, __model__: dict = None,
    ) -> dict:
        """
        Dress the same person in other clothes, described in words (outfit) or taken from a reference picture
        (outfit_reference), optionally in a new pose (pose words or pose_reference). image is the picture to
        change (empty = the obvious one). nude=true only when the user asks for nudity (adult fictional
        characters only, never a photo of a real person); a colour or make-up word (nude lipstick,
        nude-colored heels) is not nudity.
        """
        c = _call(self, __user__, __messages__, __files__, __request__, __metadata__, __chat_id__, __event_emitter__,
                  __model__)
        words, pose_words = _words(outfit), _sentence(pose)
        worn = "%s %s" % (outfit or "", pose or "")
        tail = (" " + words) if words else ""
        base = ("image", str(image or "").strip() or "default")
        outfit_ref, pose_ref = str(outfit_reference or "").strip(), str(pose_reference or "").strip()
        if outfit_ref and pose_ref:
            roles = [base, ("outfit_reference", outfit_ref), ("pose_reference", pose_ref)]
            return await _edit_job(c, "Outfit and pose from references", _OUTFIT_POSE_REF + tail, roles, 3, quality,
                                   seed, ["lightning", "pose_base", "pose_helper", "tryon"], "outfit", need=3,
                                   force_fast=True, skeleton=(3, _OUTFIT_POSE_SKELETON + tail), nude=nude, worn=worn)
        if outfit_ref:
            text = _OUTFIT_REF + ((" Change the pose: " + pose_words + ".") if pose_words else "") + tail
            return await _edit_job(c, "Outfit from reference", text, [base, ("outfit_reference", outfit_ref)], 2,
                                   quality, seed, ["tryon"], "outfit", need=2, force_best=True, nude=nude, worn=worn)
        if not words:
            return {"status": "error", "error": "Describe the outfit (outfit=...) or give outfit_reference."}
        if pose_ref:
            # the clothes from the words, the pose from the reference picture
            said = _sentence(outfit)
            more = (" " + _words(pose)) if _words(pose) else ""
            return await _edit_job(c, "Outfit and pose from reference", _OUTFIT_WORDS_POSE_REF % said + more,
                                   [base, ("pose_reference", pose_ref)], 2, quality, seed,
                                   ["lightning", "pose_base", "pose_helper"], "outfit", need=2, force_fast=True,
                                   skeleton=(2, _OUTFIT_WORDS_POSE_SKELETON % said + more), nude=nude, worn=worn)
        text = "Change only the clothes to " + _sentence(outfit) + "."
        if pose_words:
            text += " Change the pose: " + pose_words + "."
        text += " " + KEEP_PERSON + ", " + ("the same background." if pose_words else "the same pose and the same background.")
        return await _edit_job(c, "Outfit and pose" if pose_words else "Outfit", text, image, 1, quality, seed, [],
                               "outfit", nude=nude, worn=worn)

    async def animate_image(
        self, motion: str, image: str = "", seconds: int | str = 5, model: str = "", high_res: bool = False,
        seed: int | str = -1, keyframes: str = "",
        __user__: dict = None, __event_emitter__=None, __chat_id__: str = "", __messages__: list = None,
        __files__: list = None, __request__=None, __metadata__: dict = None, __model__: dict = None,
    ):
        """
        Make an MP4 video of 2 to 20 seconds from a picture; it takes 1 to 5 minutes, so call it at once. Write
        motion once for the whole video in the present tense: what moves, not what the picture shows. A scenario
        longer than 5 s is written once, in order, and the studio spreads it; "now and then" means once or twice.
        One or two slow continuous actions per 5 seconds, with soft verbs. model "rapid" is fast and the default,
        "remix" is slower with better adult motion, "wan" is several times slower and only on request. high_res
        only when the user asks for high quality in words. keyframes: pictures to pass through after the start,
        about 3 to 5 seconds per keyframe. Returns the video player and the result.
        """
        c = _call(self, __user__, __messages__, __files__, __request__, __metadata__, __chat_id__, __event_emitter__,
                  __model__)
        return await _animate(c, motion, image, seconds, model, high_res, seed, keyframes)

    async def extend_video(
        self, seconds: int | str = 10, video: str = "", motion: str = "", seed: int | str = -1,
        __user__: dict = None, __event_emitter__=None, __chat_id__: str = "", __messages__: list = None,
        __files__: list = None, __request__=None, __metadata__: dict = None, __model__: dict = None,
    ):
        """
        Make an earlier video longer, continuing from its last frame to seconds in all (up to 20). Use it when the
        user presses a length button under a video or asks for a longer video. video is its id (empty = the last
        video); motion is what happens in the added time (empty = the scene goes on calmly).
        """
        c = _call(self, __user__, __messages__, __files__, __request__, __metadata__, __chat_id__, __event_emitter__,
                  __model__)
        return await _extend(c, seconds, video, motion, seed)

    async def make_gif(
        self, motion: str = "", scene: str = "", image: str = "", seconds: int | str = 2, size: str = "medium",
        loop: bool = True, aspect: str = "1:1", scene_model: str = "", model: str = "", seed: int | str = -1,
        keyframes: str = "", each: bool = None, loop_style: str = "auto",
        __user__: dict = None, __event_emitter__=None, __chat_id__: str = "", __messages__: list = None,
        __files__: list = None, __request__=None, __metadata__: dict = None, __model__: dict = None,
    ) -> dict:
        """
        Make a short looping GIF of 1 to 4 seconds (about 1 to 2 minutes), either from a picture (image) or from a
        new scene drawn first (scene, with scene_model one of the image generators). For several pictures make
        one call with each=true. motion is optional: the studio works it out from the picture. loop_style "auto"
        unless the user asks: "seamless", "bounce" ("бумеранг") or "flow". size small, medium or large. keyframes
        never with each.
        """
        c = _call(self, __user__, __messages__, __files__, __request__, __metadata__, __chat_id__, __event_emitter__,
                  __model__)
        return await _make_gif(c, motion, scene, image, seconds, size, loop, aspect, scene_model, model, seed,
                               keyframes, each, loop_style)

    async def find_reference_images(
        self, query: str, count: int | str = 4,
        __user__: dict = None, __event_emitter__=None, __chat_id__: str = "", __request__=None,
        __metadata__: dict = None, __messages__: list = None,
    ) -> dict:
        """
        Find reference pictures on the web (a garment, a pose, a place, a character) and show them to the user
        numbered found:1, found:2, ... Write the query in English. count 1 to 6. Use the found pictures as
        outfit_reference, pose_reference or edit_image images.
        """
        emit = _prologue(self, __user__, __messages__, __event_emitter__)
        return await _find_references(self, query, count, _chat_id(__chat_id__, __metadata__), __request__, __user__,
                                      __metadata__ or {}, emit)

    async def list_images(self, __user__: dict = None, __chat_id__: str = "", __metadata__: dict = None) -> dict:
        """
        List the pictures and videos of this chat (img1, img2, ...) with their kind, model, prompt, parent, size
        and seed. Use it to find the id of an earlier picture; "last" is the newest picture made or used.
        """
        h = _History.of(self.valves.history_dir, _chat_id(__chat_id__, __metadata__), __user__)
        keys = ("id", "kind", "model", "prompt", "parent", "size", "seed")
        images = [{k: e.get(k) for k in keys} for e in h.items[-_LIST_IMAGES:]]
        return {"status": "ok", "images": images, "last": h.last_id()}

    async def list_models(self) -> dict:
        """
        List the picture generators, edit modes and video models with whether each is installed, and the SDXL
        LoRA files that can be given to generate_image. Only installed models work.
        """
        catalog = _catalog(self.valves)
        try:
            await _refresh_models(self)
        except Exception as e:
            return {"status": "error", "error": "ComfyUI is unavailable: " + (str(e) or type(e).__name__)}
        generators = [
            {
                "id": g.get("id"),
                "name": g.get("name"),
                "styles": g.get("tags") or [],
                "prompt_style": g.get("llm_hint") or g.get("desc") or "",
                "installed": not _model_missing(self, g),
            }
            for g in _entries(catalog, "image")
        ]
        edit, edit_loras = _edit_entry(catalog)
        edit_ok = bool(edit.get("files")) and not _missing(self, edit.get("files"))
        editing = {"qwen_image_edit_2511": edit_ok}
        for key, use in _EDIT_USES:
            names = _names(edit_loras.get(key))
            editing[use] = edit_ok and bool(names) and _find(self, "loras", names) is not None
        videos = [
            {
                "id": m.get("id"),
                "name": m.get("name"),
                "desc": m.get("desc") or "",
                "installed": not _missing(self, m.get("files")),
            }
            for m in _entries(catalog, "video")
        ]
        return {
            "status": "ok",
            "generators": generators,
            "default_generator": self.valves.default_image_model,
            "editing": editing,
            "video": videos,
            "sdxl_loras": _free_loras(self, catalog),
        }

    async def queue_status(self, __user__: dict = None) -> dict:
        """
        Show the shared GPU queue: every job of every chat, what kind it is, whether it is this user's, and how long
        it waits and runs. Use it when the user asks how long, where their picture is, or what is running.
        """
        _QUEUE.point(self.valves.queue_file)
        jobs = _shown_jobs(_QUEUE.snapshot(kinds=True), __user__)
        return {"status": "ok", "jobs": jobs, "busy": bool(jobs), "note": _QUEUE_NOTE}

    async def cancel_job(self, __user__: dict = None) -> dict:
        """
        Cancel every queued or running GPU job of this user (pictures, edits, videos, GIFs). Use it when the user
        asks to stop or cancel.
        """
        _QUEUE.point(self.valves.queue_file)
        hit = _QUEUE.cancel_for(_who(__user__), uid=(__user__ or {}).get("id"))
        for j in hit:
            if j["started"] is not None:
                await _interrupt(_comfy_url(self.valves), j)
        async with _QUEUE.cond:
            _QUEUE._write()
            _QUEUE.cond.notify_all()  # waiting jobs of this user leave the queue now
        return {
            "status": "ok" if hit else "nothing",
            "cancelled": [j["what"] for j in hit],
            "note": "Say in one line what was cancelled." if hit else "There was nothing of this user in the queue.",
        }


def _specs(value):
    return [x for x in value if isinstance(x, dict)] if isinstance(value, list) else []


def _free_loras(tool, catalog):
    """LoRA files in ComfyUI that the catalog does not name and that are not made for other families."""
    edit, edit_loras = _edit_entry(catalog)
    specs = _specs(edit.get("files")) + list(edit_loras.values())
    for key in ("image", "video"):
        for e in _entries(catalog, key):
            specs += _specs(e.get("files")) + _specs(e.get("loras"))
    named = {_base_name(n) for spec in specs for n in _names(spec)}
    listed = (tool._models or {}).get("loras") or []
    free = [f for f in listed if _base_name(f) not in named and not _NOT_SDXL.search(f)]
    return free[:_SDXL_LORAS]
