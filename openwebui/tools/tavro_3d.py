"""
title: Tavro Studio — 3D figures, scans, parts and printing
author: Tavro Studio
version: 1.0.0
description: Figures from pictures and text, prints from scans, parts made to measure, preparation for the printer.
"""

# Assembled by openwebui/build.py from openwebui/src/; edit the modules there, not this file.


# ---- common.py ----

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


def _write_atomic(path, text):
    """Writes text through a temporary file beside it and a rename, so that a reader finds the old file or
    the new one, never a part; True on success, errors swallowed."""
    # a name of its own per write: two chat-server processes writing one file never share a temporary file
    tmp = "%s.%d-%s.tmp" % (path, os.getpid(), uuid.uuid4().hex[:12])
    made = False
    try:
        with open(tmp, "x", encoding="utf-8", newline="\n") as f:
            made = True
            f.write(text)
        os.replace(tmp, path)
        return True
    except Exception:
        if made:
            with contextlib.suppress(Exception):
                os.remove(tmp)
        return False


def _json_line(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def _read_json(path):
    """The decoded file, or None when it is missing or broken."""
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except Exception:
        return None


_ATTACHED = re.compile(
    r"(?is)<attached_files\b[^>]*>.*?</attached_files>|</?attached_files\b[^>]*>|</?file\b[^>]*>"
    r"|</?image_files\b[^>]*>|</?files\b[^>]*>"
)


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
    return " ".join(_ATTACHED.sub(" ", text or "").split())


def _short(text, n=40):
    t = " ".join(str(text or "").split())
    return t if len(t) <= n else t[: n - 1] + "…"


# ---- webui.py ----

# Open WebUI's internals, reached only through this adapter. It is imported lazily, so the
# tool also loads outside the chat server, and tests put a stand-in into _WEBUI.
_WEBUI = None


class _OpenWebUI:
    """The chat server's own stores, as the tools use them."""

    async def memories(self, user_id):
        from open_webui.models.memories import Memories

        return [m.model_dump() for m in await Memories.get_memories_by_user_id(user_id) or []]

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


# ---- gpu_queue.py ----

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

    def snapshot(self):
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
            out.append({"id": j["id"], "who": j["who"], "what": j["what"], **row})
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
            text += _L(" · сейчас идёт: ", " · now running: ") + running["what"]
            if not _same_user(running, job["who"], job.get("uid")):
                text += " — " + running["who"]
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


# ---- runner.py ----

import aiohttp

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
_FAILED_WORDS = re.compile(r"ошибка|error|не удал|failed|could not|не удалось", re.IGNORECASE)

_PROMPT_TIMEOUT = 60
_FETCH_TIMEOUT = 300
_OLLAMA_TIMEOUT = 30
_SMALL_TIMEOUT = 15
_POLL_S = 1  # ComfyUI's history is asked this often
_PROGRESS_S = 3
_PAUSE_POLL_S = 2
_PAUSE_SHOW_S = 10
_PAUSE_CACHE_S = 1  # the pause file is read at most this often, for all tools of the process


def _vget(v, name, default):
    value = getattr(v, name, None)
    return default if value is None else value


def _comfy_url(v):
    return str(_vget(v, "comfyui_url", "http://127.0.0.1:8188")).rstrip("/")


def _timeout(seconds):
    return aiohttp.ClientTimeout(total=seconds)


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


def _dur(seconds):
    s = int(seconds)
    if s < 60:
        return "~%d %s" % (max(1, s), _L("с", "s"))
    m, r = divmod(s, 60)
    if s < 600:
        return "~%d %s %02d %s" % (m, _L("мин", "min"), r, _L("с", "s"))
    return "~%d %s" % (m, _L("мин", "min"))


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
        t = re.sub(r"[\s.…]+$", "", str(text or ""))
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
            and now - updated < 30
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
        if _check_cancel(_comfy_url(v)):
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
        raise RuntimeError(rejected + (_comfy_error(text) or "HTTP %d" % status))
    try:
        pid = json.loads(text).get("prompt_id")
    except Exception:
        pid = None
    if not pid:
        raise RuntimeError(rejected + (text.strip()[:600] or _L("нет prompt_id в ответе", "no prompt_id in the answer")))
    return pid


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

    async with aiohttp.ClientSession() as s:
        await _wait_unpaused(v, emit, label)
        if _check_cancel(url):
            raise Cancelled("job cancelled")  # cancelled between two graphs: submit nothing more
        pid = submitted(await _comfy_submit(s, url, graph, label))
        try:
            t0 = time.time()
            shown = None
            while True:
                if _gpu_pause(qfile):
                    # ComfyUI cannot resume a job: stop it, wait, then run the whole graph again
                    await asyncio.shield(_comfy_drop(url, pid))
                    submitted(None)
                    waited = await _wait_unpaused(v, emit, label)
                    t0 += waited
                    if job is not None and job["started"] is not None:
                        job["started"] += waited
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
                        raise RuntimeError("ComfyUI (%s): %s" % (label, _execution_error(status).strip()[:400]))
                    outputs = entry.get("outputs") or {}
                    if status.get("completed") is True or outputs:
                        return outputs
                if _check_cancel(url):
                    raise Cancelled("job cancelled")  # the drop below interrupts our prompt, not another's
                now = time.monotonic()
                if shown is None or now - shown >= _PROGRESS_S:
                    shown = now
                    if job is not None and job["started"] is not None:
                        await emit.progress(time.time() - job["started"], job["eta"])
                    else:
                        await emit.progress(time.time() - t0)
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


async def _comfy_get_ref(v, ref, timeout=_FETCH_TIMEOUT, backslashes=True):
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


# ---- print_prep.py ----

import io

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


def _num(x):
    """A number without trailing zeros: 152.0 -> "152", 28.50 -> "28.5"."""
    text = ("%.6f" % float(x)).rstrip("0").rstrip(".")
    return "0" if text in ("", "-0") else text


def _load_mesh(data, file_type="glb"):
    import trimesh

    mesh = trimesh.load(io.BytesIO(data), file_type=file_type, force="mesh", process=True)
    if not isinstance(mesh, trimesh.Trimesh) or len(mesh.faces) == 0:
        raise ValueError(_L("в файле нет сетки", "the file holds no mesh"))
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


def _taubin(mesh, iterations=SMOOTH_ITERATIONS, shrink=_TAUBIN_SHRINK, inflate=_TAUBIN_INFLATE):
    """Taubin smoothing over the umbrella Laplacian: each vertex moves towards (shrink) and then away
    from (inflate) the mean of its neighbours, which takes off voxel grain without shrinking the figure."""
    import scipy.sparse as sp

    n = len(mesh.vertices)
    edges = np.asarray(mesh.edges_unique)
    if n == 0 or len(edges) == 0:
        return mesh
    rows = np.concatenate([edges[:, 0], edges[:, 1]])
    cols = np.concatenate([edges[:, 1], edges[:, 0]])
    adjacency = sp.csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n))
    degree = np.asarray(adjacency.sum(axis=1)).ravel()
    lonely = degree == 0
    degree[lonely] = 1.0
    mean_of_neighbours = sp.diags(1.0 / degree) @ adjacency
    v = np.asarray(mesh.vertices, dtype=np.float64).copy()
    for _ in range(int(iterations)):
        for factor in (shrink, inflate):
            step = mean_of_neighbours @ v - v
            step[lonely] = 0.0
            v += factor * step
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


def _print_pieces(mesh):
    """The pieces that stay (specks dropped, detached weapons and limbs kept) and how many went. Pieces are
    labelled over the face adjacency first, so a mesh full of specks never becomes thousands of meshes."""
    from scipy import sparse
    from scipy.sparse.csgraph import connected_components

    n = len(mesh.faces)
    pairs = np.asarray(mesh.face_adjacency)
    graph = sparse.coo_matrix((np.ones(len(pairs), dtype=np.int8), (pairs[:, 0], pairs[:, 1])), shape=(n, n))
    count, labels = connected_components(graph, directed=False)
    if count <= 1:
        return [mesh], 0
    sizes = np.bincount(labels, minlength=count)
    keep = np.flatnonzero(sizes >= _KEEP_PIECE_SHARE * sizes.max())
    order = np.argsort(labels, kind="stable")
    starts = np.concatenate([[0], np.cumsum(sizes)])
    kept = [mesh.submesh([order[starts[c]: starts[c + 1]]], append=True) for c in keep]
    return kept, int(count - len(keep))


def _prepare_for_print(glb, height_mm, max_faces, preview_faces):
    """The prepared figure of a generated GLB: STL in millimetres (Z up, centred, on z = 0), the
    repaired GLB, the viewer's grey preview, the Tabletop Simulator model and the figures."""
    import trimesh

    loaded = _load_mesh(glb)
    kept, removed = _print_pieces(loaded)
    total = sum(len(p.faces) for p in kept)
    if max_faces and total > int(max_faces):
        kept = [_decimated(p, max(_MIN_PIECE_FACES, len(p.faces) * int(max_faces) // total)) for p in kept]
    repaired = [r for r in (_meshfix(p) for p in kept) if r is not None]
    mesh = trimesh.util.concatenate(repaired) if repaired else loaded.copy()
    _taubin(mesh)
    mesh.fix_normals(multibody=True)

    preview_glb = _grey_glb(_decimated(mesh, preview_faces))
    glb_out = _plain_glb(mesh)
    tts = _tts_obj(mesh, height_mm)

    printable = mesh.copy()
    printable.apply_transform(trimesh.transformations.rotation_matrix(np.pi / 2, [1, 0, 0]))
    _scale_to_height(printable, height_mm, axis=2)
    return {
        "stl": printable.export(file_type="stl"),
        "glb": glb_out,
        "preview_glb": preview_glb,
        "tts_obj": tts,
        "faces": int(len(printable.faces)),
        "watertight": bool(printable.is_watertight),
        "removed_parts": int(removed),
        "size_mm": _size_record(printable),
        "volume_ml": _volume_ml(printable),
    }


def _scale_to_height(mesh, height, axis):
    """Scales uniformly so the extent along `axis` is `height`, then centres the two other axes on 0 and
    puts the lowest point on 0 of `axis`."""
    extent = max(float(mesh.extents[axis]), _TINY)
    mesh.apply_scale(float(height) / extent)
    lo, hi = mesh.bounds
    shift = -(lo + hi) / 2.0
    shift[axis] = -lo[axis]
    mesh.apply_translation(shift)
    return mesh


def _tts_obj(mesh, height_mm):
    """The Tabletop Simulator model (1 unit = 1 inch) of the repaired mesh (Y up), as OBJ bytes."""
    figure = _decimated(mesh, TTS_FACES)
    _scale_to_height(figure, float(height_mm) / TTS_MM_PER_UNIT, axis=1)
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


# ---- pictures_3d.py ----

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


# -- decoding and encoding --


def _image(data):
    """A picture's bytes decoded as RGB (EXIF orientation applied, transparency laid on white)."""
    from PIL import Image, ImageOps

    img = Image.open(io.BytesIO(data))
    img = ImageOps.exif_transpose(img)
    if img.mode in ("RGBA", "LA") or (img.mode == "P" and "transparency" in img.info):
        rgba = img.convert("RGBA")
        white = Image.new("RGB", rgba.size, (255, 255, 255))
        white.paste(rgba, mask=rgba.getchannel("A"))
        return white
    return img.convert("RGB")


def _png(img):
    buf = io.BytesIO()
    img.save(buf, format="PNG")
    return buf.getvalue()


def _to_png(data):
    """Any picture as PNG: RGB, upright as the camera meant it, within 2048×2048."""
    from PIL import Image

    img = _image(data)
    if max(img.size) > _PNG_LIMIT:
        img.thumbnail((_PNG_LIMIT, _PNG_LIMIT), Image.LANCZOS)
    return _png(img)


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


def _raster(triangles, size):
    """Fills 2D triangles (N×3×2, pixel coordinates) into a size×size mask, testing pixel centres."""
    mask = np.zeros((size, size), dtype=bool)
    if len(triangles) == 0:
        return mask
    t = np.asarray(triangles, dtype=np.float64)
    lo = np.clip(np.floor(t.min(axis=1)), 0, size - 1).astype(np.int64)
    hi = np.clip(np.ceil(t.max(axis=1)), 0, size - 1).astype(np.int64)
    span = np.maximum(hi - lo + 1, 1).max(axis=1)
    k = 1
    while True:
        group = np.flatnonzero((span <= k) & (span > k // 2)) if k > 1 else np.flatnonzero(span <= 1)
        batch = max(1, 4_000_000 // (k * k))
        off_y, off_x = np.divmod(np.arange(k * k), k)
        for start in range(0, len(group), batch):
            g = group[start: start + batch]
            px = lo[g, 0][:, None] + off_x[None, :]
            py = lo[g, 1][:, None] + off_y[None, :]
            cx, cy = px + 0.5, py + 0.5
            a, b, c = t[g, 0], t[g, 1], t[g, 2]

            def edge(p, q):
                return (q[:, 0:1] - p[:, 0:1]) * (cy - p[:, 1:2]) - (q[:, 1:2] - p[:, 1:2]) * (cx - p[:, 0:1])

            e0, e1, e2 = edge(a, b), edge(b, c), edge(c, a)
            inside = ((e0 >= 0) & (e1 >= 0) & (e2 >= 0)) | ((e0 <= 0) & (e1 <= 0) & (e2 <= 0))
            inside &= (px < size) & (py < size)
            mask[py[inside], px[inside]] = True
        if k >= size:
            break
        k *= 2
    return mask


def _mesh_views(mesh):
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
        mask = _raster(xy[f], _VIEW_PX)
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


def _mesh_check(glb, front_png, views=None):
    """The silhouette check of a GLB against its prepared picture (and views)."""
    mesh = _load_mesh(glb)
    if len(mesh.faces) > _CHECK_FACES:
        mesh = _decimated(mesh, _CHECK_FACES)
    return _check_against(_mesh_views(mesh), front_png, views)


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
    mask = Image.open(io.BytesIO(mask_png)).convert("L").resize(img.size, Image.BILINEAR)
    m = np.asarray(mask) > 127
    if not m.any():
        return _png(img)
    rows, cols = np.flatnonzero(m.any(axis=1)), np.flatnonzero(m.any(axis=0))
    box = (int(cols[0]), int(rows[0]), int(cols[-1]) + 1, int(rows[-1]) + 1)
    white = Image.new("RGB", img.size, (255, 255, 255))
    cut = Image.composite(img, white, mask).crop(box)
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
            w = max(1, int(round(img.size[0] * _SHEET_HEIGHT / img.size[1])))
            tiles.append(img.resize((w, _SHEET_HEIGHT), Image.LANCZOS))
    sheet = Image.new("RGB", (max(1, sum(t.size[0] for t in tiles)), _SHEET_HEIGHT), (255, 255, 255))
    x = 0
    for t in tiles:
        sheet.paste(t, (x, 0))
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

    img = _image(png)
    w, h = img.size
    if abs((w / h) / aspect - 1.0) <= 0.1:
        return png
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

    img = _image(png)
    W, H = img.size
    sw = 128
    sh = max(1, int(round(H * sw / W)))
    small = np.asarray(img.resize((sw, sh), Image.BOX), dtype=np.int64)
    if sh < 3:
        return None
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
    side = int(round(2.6 * max(w, h)))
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


# ---- comfy_3d.py ----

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
    return [str(x).replace("\\", "/").rsplit("/", 1)[-1].lower() for x in data]


async def _has_model(v, folder, name):
    """Whether ComfyUI lists the model file; "present" when it cannot be asked, so ComfyUI itself
    reports a missing file when the graph runs."""
    listed = await _model_list(v, folder)
    return listed is None or str(name).lower() in listed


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


# ---- preview_3d.py ----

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
_MENTION = re.compile(
    r"\s*(?:\b(?:with|from|of|like|as\s+in|based\s+on)\s+)?(?:\bthe\s+)?"
    r"(?:\b" + _NOUN + r"(?:\s*(?:,|\band\b)\s*" + _NOUN + r")*\s+(?:of|from|in)\s+)?"
    r"<?\s*\bimage\s*\d+\s*>?",
    re.IGNORECASE,
)
_LEADING_NOTE = re.compile(r"^\s*realistic adult proportions.*?not the head size\.\s*", re.IGNORECASE | re.DOTALL)


def _snap(value):
    """A size rounded down to a multiple of 64, within 512 to 1536."""
    try:
        n = int(value)
    except (TypeError, ValueError):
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
    return default[0] if default else {}


async def _edit_backend(v):
    """The reference generator: the valve when it names one, else Qwen-Image 2.1 when its file is in ComfyUI."""
    choice = str(_vget(v, "edit_model", "auto") or "auto").strip().lower()
    if choice in _REF_LIMITS:
        return choice
    listed = await _model_list(v, "diffusion_models")
    return "qwen21" if listed and QWEN21_FILE.lower() in listed else "flux2klein"


def _max_refs(backend):
    return _REF_LIMITS.get(backend, 4)


async def _picture_of(v, ref):
    return ref, await _fetch_3d(v, ref)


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
        out.append(await _upload_3d(v, await asyncio.to_thread(_to_png, data)))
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
    ref = await _upload_3d(v, await asyncio.to_thread(_to_png, pose_png))
    graph = _fill_pose(_load_graph(v, "pose_control.json"), v, ref, prompt, _seed())
    return await _picture_of(v, await _run_output(v, graph, emit, "pose", "22"))


def _strip_end(text):
    return re.sub(r"[\s.,;]+$", "", str(text or ""))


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
        drawn[0] = await asyncio.to_thread(_fit_aspect, drawn[0], _snap(width) / _snap(height))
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


# ---- turnaround_3d.py ----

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


# ---- face_3d.py ----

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


async def _face_pass(v, emit, preview_png, face_reference):
    """The preview with its face redone after the reference, or None when it shows no face to redo."""
    face = await asyncio.to_thread(_detect_face, preview_png, _face_model_path(v))
    if face is None:
        return None
    box = _closeup_box(face)
    await emit.status(_L("Довожу лицо по референсу…", "Refining the face from the reference…"))
    closeup = await asyncio.to_thread(_closeup_png, preview_png, box)
    _, redone = await _qwen_edit(v, emit, FACE_PASS_PROMPT, [closeup, face_reference])
    return await asyncio.to_thread(lambda: _blend_face(_image(preview_png), redone, face, box))


# ---- mesh_3d.py ----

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
    png = await asyncio.to_thread(_to_png, png)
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
    glb = await _fetch_3d(v, ref)
    return await asyncio.to_thread(_mesh_check, glb, front, views)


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
        ref2, record2 = await fallback(quality)
        _working(record2)
        check2 = await _check_ref(v, ref2, front, views)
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
        ref2, record2 = await second(quality2)
        _working(record2)
        check2 = await _check_ref(v, ref2, front, views)
        first_match = check.get("match", 0)
        if _rank(check2) > _rank(check):
            ref, record, check = ref2, record2, check2
            check["quality"] = quality2
            if fallback is not None:
                check["built_from"] = "single picture"
        check["first_match"] = first_match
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
            await show(await asyncio.to_thread(_views_sheet, views))
        except Exception as e:
            print("tavro 3d: views sheet: %s" % e)
    if await _pixal_mv_present(v):
        build, both = (lambda q: _pixal_mv_mesh(v, emit, views, q)), False
    else:
        build, both = (lambda q: _multiview_to_mesh(v, emit, views, q)), quality == "high"
    ref, record = await _checked_mesh(v, emit, build, quality, fallback=single, both=both)
    record["turnaround"] = notes
    return ref, record


# ---- tools_3d.py ----

class Tools:
    class Valves(BaseModel):
        pass

    def __init__(self):
        self.valves = self.Valves()
        self.citation = False
