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
