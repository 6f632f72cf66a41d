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
    """The first listed file whose base name equals one of the names (in their order), letter case and all:
    on Linux two names that differ only by case are two files, and ComfyUI would not load the one asked for."""
    listed = (tool._models or {}).get(folder) or []
    for want in names:
        w = _base_name(want)
        hit = next((f for f in listed if _base_name(f) == w), None)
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
