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
    return [x for x in data if isinstance(x, str)]


async def _has_model(v, folder, name):
    """Whether ComfyUI lists the model file under the very name the graphs give it: a file in a subfolder
    or spelt in other letter case is another file to ComfyUI's loaders. "Present" when ComfyUI cannot be
    asked, so ComfyUI itself reports a missing file when the graph runs."""
    listed = await _model_list(v, folder)
    return listed is None or str(name) in listed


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
