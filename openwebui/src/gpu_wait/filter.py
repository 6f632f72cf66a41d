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
