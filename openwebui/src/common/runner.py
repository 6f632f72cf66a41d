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
