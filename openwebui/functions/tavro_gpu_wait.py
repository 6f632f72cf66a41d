"""
title: Tavro Studio — chat activity and the GPU queue
author: Tavro Studio
version: 1.0.0
description: Shows at once what the chat is doing; the local model's answer waits until the GPU finishes pictures, video and 3D.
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


# ---- gpu_wait/filter.py ----

import aiohttp

# Messages that cancel or ask about the queue are answered at once, without waiting for the card.
_BYPASS = re.compile(
    r"\b(отмен\w*|стоп|останови\w*|прерв\w*|хватит|не надо|сколько (ещё|еще|ждать|осталось)|долго (ещё|еще)|где (моя|мо[её]\w*)|"
    r"очеред(ь|и)|статус|cancel\w*|stop|abort|how long|queue|status)\b",
    re.IGNORECASE,
)

_TOOL_EN = {
    "generate_image": "drawing a picture",
    "edit_image": "editing the picture",
    "change_pose": "changing the pose",
    "change_view": "changing the view",
    "change_outfit": "changing the outfit",
    "animate_image": "animating into a video",
    "extend_video": "extending the video",
    "make_gif": "making a GIF",
    "figure_preview": "drawing a figure preview",
    "image_to_3d": "building the 3D model",
    "multiview_to_3d": "building 3D from views",
    "text_to_3d": "making the figure and 3D",
    "find_figure_references": "searching references",
    "find_reference_images": "searching references",
    "search_web": "searching the web",
    "fetch_url": "reading the page",
    "list_dir": "looking at the folder",
    "find_files": "searching files",
    "read_file": "reading the file",
    "write_file": "writing the file",
    "edit_file": "editing the file",
    "move_path": "moving the file",
    "delete_path": "deleting to the Recycle Bin",
    "my_pictures_menu": "preparing the pictures menu",
    "split_model": "splitting the model for printing",
    "resize_model": "resizing the model",
    "open_in_slicer": "opening in the slicer",
}
_TOOL_RU = {
    "generate_image": "рисую картинку",
    "edit_image": "правлю картинку",
    "change_pose": "меняю позу",
    "change_view": "меняю ракурс",
    "change_outfit": "меняю одежду",
    "animate_image": "оживляю в видео",
    "extend_video": "продлеваю видео",
    "make_gif": "делаю GIF",
    "figure_preview": "рисую превью фигурки",
    "image_to_3d": "строю 3D-модель",
    "multiview_to_3d": "строю 3D по ракурсам",
    "text_to_3d": "делаю фигурку и 3D",
    "find_figure_references": "ищу референсы",
    "find_reference_images": "ищу референсы",
    "search_web": "ищу в интернете",
    "fetch_url": "читаю страницу",
    "list_dir": "смотрю папку",
    "find_files": "ищу файлы",
    "read_file": "читаю файл",
    "write_file": "записываю файл",
    "edit_file": "правлю файл",
    "move_path": "перемещаю файл",
    "delete_path": "удаляю в Корзину",
    "my_pictures_menu": "готовлю меню картинок",
    "split_model": "делю модель для печати",
    "resize_model": "меняю размер модели",
    "open_in_slicer": "открываю в слайсере",
}

_REQUEST_TIMEOUT = 5
_MEMORY_CAP = 300
_ASK_S = 2  # how often a held answer asks whether the card is free
_SHOW_S = 5
_TOOL_HOLD_S = 3 * 3600  # how long a running tool call keeps its chat's entry without a word from it


def _as_tag(name):
    name = str(name or "").strip()
    return name if ":" in name or not name else name + ":latest"


async def _names(session, url):
    async with session.get(url, timeout=aiohttp.ClientTimeout(total=_REQUEST_TIMEOUT)) as r:
        if r.status != 200:
            raise RuntimeError("%s: HTTP %d" % (url, r.status))
        data = await r.json(content_type=None)
    return {_as_tag(m.get("name") or m.get("model")) for m in data.get("models") or [] if isinstance(m, dict)}


async def _local(model, ollama_url):
    """(local, loaded): whether the chat's model is an installed Ollama model, and whether it is in memory."""
    try:
        if not isinstance(model, dict) or model.get("owned_by") == "openai":
            return False, False
        info = model.get("info") if isinstance(model.get("info"), dict) else {}
        base = _as_tag(info.get("base_model_id") or model.get("id"))
        if not base:
            return False, False
        url = str(ollama_url or "").rstrip("/")
        async with aiohttp.ClientSession() as s:
            if base not in await _names(s, url + "/api/tags"):
                return False, False
            return True, base in await _names(s, url + "/api/ps")
    except Exception:
        return False, False


async def _busy(comfy_url, user=None):
    """(busy, what it waits for, seconds left or 0 when unknown); another user's job is named by its kind."""
    jobs = []
    queue = getattr(sys, "_tavro_gpu_queue", None)
    if queue is not None:
        try:
            jobs = list(queue.snapshot(kinds=True))
        except Exception:
            jobs = []
    prompts = 0
    try:
        timeout = aiohttp.ClientTimeout(total=_REQUEST_TIMEOUT)
        async with aiohttp.ClientSession(timeout=timeout) as s:
            async with s.get(str(comfy_url or "").rstrip("/") + "/queue") as r:
                q = await r.json(content_type=None) if r.status == 200 else {}
        prompts = len(q.get("queue_running") or []) + len(q.get("queue_pending") or [])
    except Exception:
        prompts = 0
    if jobs:
        head = next((j for j in jobs if j.get("running")), jobs[0])
        what = str(_shown_jobs([head], user)[0].get("what") or "")
        if len(jobs) > 1:
            what += " (+%d)" % (len(jobs) - 1)
        left = sum(int((j.get("left_s") if j.get("running") else j.get("eta_s")) or 0) for j in jobs)
        return True, what, left
    if prompts:
        return True, "ComfyUI", 0
    return False, "", 0


def _user_name(user):
    name = str((user or {}).get("name") or "").strip() if isinstance(user, dict) else ""
    return "" if name == "User" else name


def _user_id(user):
    return str((user or {}).get("id") or "") if isinstance(user, dict) else ""


def _message_id(metadata, user=None):
    """The answer's key: the client chooses a message id and the chat server checks only who owns the chat, so
    the id is the caller's alone, kept beside her user id."""
    mid = str((metadata or {}).get("message_id") or "") if isinstance(metadata, dict) else ""
    uid = _user_id(user)
    return "%s:%s" % (uid, mid) if uid and mid else mid


async def _status(flt, emitter, mid, text, done=False):
    """Sends a status line for a message unless it repeats the last one sent for it."""
    if emitter is None or flt._said.get(mid) == (text, done):
        return
    flt._said.pop(mid, None)
    flt._said[mid] = (text, done)
    while len(flt._said) > _MEMORY_CAP:
        flt._said.pop(next(iter(flt._said)))
    data = {"description": text, "done": done}
    if done:
        data["hidden"] = True
    try:
        await emitter({"type": "status", "data": data})
    except Exception:
        pass


def _chat_entry(flt, mid, user, what=None):
    """Sets the chat's entry, always with its owner; what=None only keeps it alive (a reasoning stream)."""
    key = "chat:" + mid
    owner = flt._owners.get(mid) or {"who": _user_name(user), "uid": _user_id(user)}
    fields = dict({"kind": "chat"}, **owner)
    if what is not None or key not in _ACTIVITY:
        fields["what"] = what if what is not None else _L("Думает над ответом", "Thinking")
    _activity(flt.valves.queue_file, key, fields)


class Filter:
    class Valves(BaseModel):
        comfyui_url: str = Field("http://127.0.0.1:8188", description="Адрес ComfyUI")
        ollama_url: str = Field("http://127.0.0.1:11434", description="Адрес Ollama")
        language: str = Field("ru", description="Язык строк состояния: ru или en")
        queue_file: str = Field("", description="Путь к data/queue.json; activity.json пишется рядом")
        max_wait_s: int = Field(1800, description="Сколько секунд ответ локальной модели ждёт видеокарту, потом идёт без неё")
        llm_in_ram: bool = Field(False, description="Локальная модель работает в оперативной памяти и не ждёт видеокарту")
        priority: int = Field(0, description="Место фильтра среди фильтров")

    def __init__(self):
        self.valves = self.Valves()
        self._said = {}
        self._tool = set()
        self._owners = {}  # message key -> who, uid and said, for an entry made again later


    async def inlet(self, body, __event_emitter__=None, __user__=None, __model__=None, __metadata__=None):
        v = self.valves
        _set_lang(v.language)
        mid = _message_id(__metadata__, __user__)
        messages = body.get("messages") if isinstance(body, dict) else None
        last = _last_user_text(messages)
        self._owners.pop(mid, None)
        while len(self._owners) >= _MEMORY_CAP:
            self._owners.pop(next(iter(self._owners)))
        # the panel shows the words to their own user and administrators only
        self._owners[mid] = {"who": _user_name(__user__), "uid": _user_id(__user__),
                             "said": _short(_plain_request(last), 60)}
        _chat_entry(self, mid, __user__, _L("Думает над ответом", "Thinking"))
        local, loaded = await _local(__model__, v.ollama_url)
        if local and not v.llm_in_ram and not _BYPASS.search(last):
            start = time.monotonic()
            shown = None
            waited = False
            while time.monotonic() - start < max(0, int(v.max_wait_s)):
                busy, what, left = await _busy(v.comfyui_url, __user__)
                if not busy:
                    break
                waited = True
                now = time.monotonic()
                if shown is None or now - shown >= _SHOW_S:
                    shown = now
                    text = _L("⏳ Видеокарта занята: ", "⏳ The GPU is busy: ") + what
                    if left > 5:
                        text += _L(", осталось ", ", ") + _dur(left, coarse=True) + _L("", " left")
                    text += _L(". Отвечу, как только она освободится", ". I will answer as soon as it is free")
                    await _status(self, __event_emitter__, mid, text)
                    _chat_entry(self, mid, __user__, _L("Ждёт видеокарту", "Waiting for the GPU"))
                await asyncio.sleep(_ASK_S)
            if waited:
                loaded = (await _local(__model__, v.ollama_url))[1]
        if local and not loaded:
            where = _L("в оперативную память…", "into RAM…") if v.llm_in_ram else _L("в видеопамять…", "into VRAM…")
            await _status(self, __event_emitter__, mid, _L("⏳ Загружаю языковую модель ", "⏳ Loading the language model ") + where)
            _chat_entry(self, mid, __user__, _L("Загружает языковую модель", "Loading the language model"))
        else:
            await _status(self, __event_emitter__, mid, _L("💭 Думаю…", "💭 Thinking…"))
            _chat_entry(self, mid, __user__, _L("Думает над ответом", "Thinking"))
        return body

    async def stream(self, event, __event_emitter__=None, __metadata__=None, __user__=None):
        v = self.valves
        _set_lang(v.language)
        try:
            delta = event["choices"][0]["delta"]
        except Exception:
            return event
        if not isinstance(delta, dict):
            return event
        mid = _message_id(__metadata__, __user__)
        key = "chat:" + mid
        _chat_entry(self, mid, __user__)  # any piece, reasoning too, says the answer is still alive
        for call in delta.get("tool_calls") or []:
            fn = call.get("function") if isinstance(call, dict) else None
            name = fn.get("name") if isinstance(fn, dict) else None
            if not name:
                continue
            words = (_TOOL_RU if _LANG == "ru" else _TOOL_EN).get(name, name)
            await _status(self, __event_emitter__, mid, _L("🛠 Готовлю: ", "🛠 Preparing: ") + words + "…")
            _chat_entry(self, mid, __user__, _L("Готовит: ", "Preparing: ") + words)
            # Open WebUI runs the tool next, and nothing is heard from the chat until it returns
            _ACTIVITY_HELD[key] = time.time() + _TOOL_HOLD_S
            if len(self._tool) >= _MEMORY_CAP:
                self._tool.clear()  # the closing hook does not run for API calls
            self._tool.add(mid)
        content = delta.get("content")
        if isinstance(content, str) and content.strip():
            _ACTIVITY_HELD.pop(key, None)
            _chat_entry(self, mid, __user__, _L("Пишет ответ", "Writing the answer"))
            if mid not in self._tool:
                await _status(self, __event_emitter__, mid, "", True)
        return event

    async def outlet(self, body, __event_emitter__=None, __metadata__=None, __user__=None):
        v = self.valves
        _set_lang(v.language)
        mid = _message_id(__metadata__, __user__)
        if mid not in self._tool:
            last = self._said.get(mid)
            if last is not None and last != ("", True):
                await _status(self, __event_emitter__, mid, "", True)
        self._said.pop(mid, None)
        self._tool.discard(mid)
        self._owners.pop(mid, None)
        _activity(v.queue_file, "chat:" + mid, None)
        return body
