"""
title: Tavro Studio — pictures and video
author: Tavro Studio
version: 1.0.0
description: Generates pictures, edits photos by instruction, changes pose, view and outfit, and animates pictures into videos and GIFs on the local GPU.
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


# ---- activity.py ----

# What the chats are doing now, shared by the filter and the tools; keys "chat:<message id>" and "pe:<hex>".
_ACTIVITY = _shared("activity", dict)
_ACTIVITY_TTL = 900


def _activity(queue_file, key, entry=None):
    """Sets or merges (entry) or removes (None) one activity entry and rewrites data/activity.json."""
    items = _ACTIVITY
    if entry is None:
        if key not in items:
            return
        del items[key]
    else:
        fields = {k: v for k, v in entry.items() if k != "since"}
        cur = items.get(key)
        if cur is not None and all(cur.get(k) == v for k, v in fields.items()):
            return  # a streamed answer calls this for every piece
        if cur is None:
            cur = items[key] = {"since": time.time()}
        cur.update(fields)
    cutoff = time.time() - _ACTIVITY_TTL
    for k in [k for k, e in items.items() if not e.get("since", 0) >= cutoff]:
        del items[k]
    if not queue_file:
        return
    _write_atomic(
        os.path.join(os.path.dirname(queue_file), "activity.json"),
        _json_line({"updated": time.time(), "items": list(items.values())}),
    )


# ---- journal.py ----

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
        "names": _model_names(_catalog(valves)),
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
    try:
        kind = entry["kind"]
        frames = entry.get("frames")
        line = {
            "t": int(entry.get("t") or time.time()),
            "kind": kind,
            "model": str(entry.get("model") or ""),
            "size": "" if kind in _EDIT_KINDS else str(entry.get("size") or ""),
            "frames": frames if isinstance(frames, int) and not isinstance(frames, bool) else None,
            "prompt": str(prompt or "")[:600],
            "request": ctx["text"][:600],
        }
        path = _journal_path(ctx["dir"], ctx["uid"])
        os.makedirs(ctx["dir"], exist_ok=True)
        with open(path, "a", encoding="utf-8", newline="\n") as f:
            f.write(json.dumps(line, ensure_ascii=False) + "\n")
        try:
            task = asyncio.get_running_loop().create_task(_update_tastes(path, ctx))
        except RuntimeError:
            return  # no event loop here: the next result refreshes the memory
        _TASKS.add(task)
        task.add_done_callback(_TASKS.discard)
    except Exception as e:
        print("tavro images: journal: " + str(e), file=sys.stderr)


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
        text = _tastes_text(await asyncio.to_thread(_tail_rows, path), ctx.get("names") or {})
        uid = ctx.get("uid")
        if not text or uid == "local":
            return
        mine = await webui.memories(uid)
        hit = next((m for m in mine or [] if m.get("path") == TASTES_PATH), None)
        if hit is None:
            await webui.add_memory(uid, text, memory_type="user", path=TASTES_PATH, meta={"created_by": "tavro_images"})
        elif hit.get("content") != text:
            await webui.update_memory(hit["id"], uid, text, memory_type="user")
    except Exception as e:
        print("tavro images: tastes: " + str(e), file=sys.stderr)


# ---- history.py ----

import threading

# The chat's picture list (img1, img2, ..., found:N), one JSON file per chat, shared with the 3D tool.

_NOT_PICTURES = ("video", "gif", "found")
_ID_NUMBER = re.compile(r'"id"\s*:\s*"img(\d+)"')
_HISTORY_THREAD_LOCK = threading.RLock()
_UNSAFE_NAME = re.compile(r"[^A-Za-z0-9_-]")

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


def _file_key(text, fallback):
    """A file name from an id: only letters, digits, "_" and "-", at most 80 characters."""
    return _UNSAFE_NAME.sub("_", str(text or ""))[:80] or fallback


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
    def of(cls, folder, chat_id):
        folder = str(folder or "").strip() or "."
        path = os.path.join(folder, _file_key(chat_id, "no-chat") + ".json")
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
        except Exception as e:
            print("tavro images: history: " + str(e), file=sys.stderr)

    def _update(self, change):
        with _history_locked(os.path.dirname(self.path) or "."):
            self._reload()
            result = change()
            self._save()
        return result

    def add(self, ref, kind, model="", prompt="", size="", seed=None, parent=None, sha=None, frames=None, parts=None):
        """Appends an entry and returns its new id."""
        def change():
            entry = {
                "id": self._next_id(),
                "ref": ref,
                "kind": kind,
                "model": model or "",
                "prompt": _short(prompt, 200),
                "size": size or "",
                "seed": seed,
                "parent": parent,
                "sha": sha,
                "t": int(time.time()),
            }
            if frames is not None:
                entry["frames"] = frames
                entry["motion"] = prompt or ""
            if parts is not None:
                entry["parts"] = list(parts)
            self.items.append(entry)
            return entry

        entry = self._update(change)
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

    def last_id(self):
        return next((e.get("id") for e in reversed(self.items) if e.get("kind") not in _NOT_PICTURES), None)


# ---- model_files.py ----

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
    """The first listed file whose base name equals one of the names (in their order), ignoring case."""
    listed = (tool._models or {}).get(folder) or []
    for want in names:
        w = _base_name(want).lower()
        hit = next((f for f in listed if _base_name(f).lower() == w), None)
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


# ---- images_tool.py ----

# The images tool's surface: valves, the shared prologue, batches and the small tools.

MAX_EACH = 24
_LIST_IMAGES = 30
_SDXL_LORAS = 60
_EACH = re.compile(
    r"кажд|\bвсе\s+(эти|картинк|фото|стикер|изображен)|\bвсех\b|\bвсем\b|по\s+очереди|по\s+отдельности|пачк|"
    r"\beach\b|\bevery\b|\ball\s+(of\s+)?(them|these|the\s+(pictures|images|photos|stickers))|one\s+by\s+one|separately",
    re.IGNORECASE,
)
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
    "earlier jobs. Tell the user when theirs starts and roughly when it is ready. The owner can reorder or cancel "
    "jobs on the status page of Tavro Studio; the user can cancel their own with cancel_job."
)


def _said(messages, fallback=""):
    """The user's own words for the queue: the plain last user message, else the fallback, shortened."""
    return _short(_plain_request(_last_user_text(messages)) or fallback)


def _wants_each(messages):
    return bool(_EACH.search(_last_user_text(messages)))


def _chat_id(chat_id, metadata):
    return chat_id or (metadata or {}).get("chat_id") or ""


def _prologue(tool, user, messages, event_emitter):
    """The start of every tool that makes something: learning context, status writer, queue file."""
    _learn_ctx(tool.valves, user, messages)
    _QUEUE.point(tool.valves.queue_file)
    return _Emitter(event_emitter)


def _item_id(item):
    return item.get("id") if isinstance(item, dict) else item


async def _each(items, run, emit, what, messages=None):
    """Runs one queue job per picture; one failure or cancel does not stop the others."""
    items = list(items)[:MAX_EACH]
    if len(items) == 1:
        return await run(items[0], 0, emit)
    n = len(items)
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
    made = sum(1 for r in results if isinstance(r, dict) and r.get("status") == "ok")
    cancelled = sum(1 for r in results if isinstance(r, dict) and r.get("status") == "cancelled")
    text = _L("Готово: %d из %d", "Done: %d of %d") % (made, n)
    if cancelled:
        text += _L(", отменено: %d", ", %d cancelled") % cancelled
    await emit.status(text, True)
    return {
        "status": "ok" if made else "cancelled" if cancelled else "error",
        "made": made,
        "of": n,
        "results": results,
        "shown_to_user": made > 0,
        "next": "The pictures are already shown. Say in one line which ids were made, and which pictures failed "
        "with their errors.",
    }


class Tools:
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

    def __setattr__(self, name, value):
        # Open WebUI assigns a fresh valves object before calls: the language follows it
        if name == "valves":
            _set_lang(getattr(value, "language", ""))
        object.__setattr__(self, name, value)

    async def list_images(self, __chat_id__: str = "", __metadata__: dict = None) -> dict:
        """
        List the pictures and videos of this chat (img1, img2, ...) with their kind, model, prompt, parent, size
        and seed. Use it to find the id of an earlier picture; "last" is the newest picture made or used.
        """
        h = _History.of(self.valves.history_dir, _chat_id(__chat_id__, __metadata__))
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

    async def queue_status(self) -> dict:
        """
        Show the shared GPU queue: every job of every chat with its owner, what it is, and how long it waits and
        runs. Use it when the user asks how long, where their picture is, or what is running.
        """
        _QUEUE.point(self.valves.queue_file)
        jobs = _QUEUE.snapshot()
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


def _edit_entry(catalog):
    """The catalog's edit model and its map of task LoRAs."""
    edit = catalog.get("edit") if isinstance(catalog.get("edit"), dict) else {}
    loras = edit.get("loras") if isinstance(edit.get("loras"), dict) else {}
    return edit, loras


def _specs(value):
    return [x for x in value if isinstance(x, dict)] if isinstance(value, list) else []


def _free_loras(tool, catalog):
    """LoRA files in ComfyUI that the catalog does not name and that are not made for other families."""
    edit, edit_loras = _edit_entry(catalog)
    specs = _specs(edit.get("files")) + list(edit_loras.values())
    for key in ("image", "video"):
        for e in _entries(catalog, key):
            specs += _specs(e.get("files")) + _specs(e.get("loras"))
    named = {_base_name(n).lower() for spec in specs for n in _names(spec)}
    listed = (tool._models or {}).get("loras") or []
    free = [f for f in listed if _base_name(f).lower() not in named and not _NOT_SDXL.search(f)]
    return free[:_SDXL_LORAS]
