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
