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
