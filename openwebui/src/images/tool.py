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
