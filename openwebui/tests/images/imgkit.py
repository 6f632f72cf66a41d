"""The picture, edit and video tools' test kit: a chat-server stand-in, a catalog, small real media."""
import base64
import io
import json
import uuid
from fractions import Fraction
from types import SimpleNamespace

import numpy as np
import pytest
from PIL import Image

from test_workflows import OUTPUTS, link_errors  # noqa: F401  the shipped graphs' wiring check

# output types of the node classes that only the tool's own graphs use
OUTPUTS.update({
    "LoraLoader": ["MODEL", "CLIP"], "LoraLoaderModelOnly": ["MODEL"], "CLIPSetLastLayer": ["CLIP"],
    "ImageScaleBy": ["IMAGE"], "VAEEncode": ["LATENT"], "KSamplerAdvanced": ["LATENT"], "CFGNorm": ["MODEL"],
    "ImageScaleToTotalPixels": ["IMAGE"], "TextEncodeQwenImageEditPlus": ["CONDITIONING"],
    "FluxKontextMultiReferenceLatentMethod": ["CONDITIONING"], "ImageScale": ["IMAGE"],
    "WanImageToVideo": ["CONDITIONING", "CONDITIONING", "LATENT"],
    "WanFirstLastFrameToVideo": ["CONDITIONING", "CONDITIONING", "LATENT"],
    "ImageFromBatch": ["IMAGE"], "ImageBatch": ["IMAGE"], "LoadVideo": ["VIDEO"],
    "GetVideoComponents": ["IMAGE", "AUDIO", "FLOAT"], "CreateVideo": ["VIDEO"], "SaveVideo": [],
    "SaveAnimatedWEBP": [],
})

CATALOG = {
    "image": [
        {"id": "zimage", "name": "Z-Image Turbo", "family": "zimage", "prompt": "natural", "style": "photo",
         "files": [{"role": "unet", "names": ["z_image_turbo.safetensors"], "dest": "diffusion_models"},
                   {"role": "clip", "names": ["qwen_3_4b.safetensors"], "dest": "text_encoders"},
                   {"role": "vae", "names": ["ae.safetensors"], "dest": "vae"}]},
        {"id": "juggernaut", "name": "Juggernaut XL", "family": "sdxl", "prompt": "natural", "style": "photo",
         "style_words": "cinematic photo", "negative": "blurry", "clip_skip": 2,
         "files": [{"role": "ckpt", "names": ["juggernaut.safetensors"], "dest": "checkpoints"},
                   {"role": "vae", "names": ["sdxl_vae.safetensors"], "dest": "vae"}],
         "loras": [{"names": ["detail.safetensors"], "weight": 0.6, "dest": "loras"}]},
        {"id": "illustrious", "name": "Illustrious XL", "family": "sdxl", "prompt": "tags", "style": "anime",
         "tags": ["anime"], "files": [{"role": "ckpt", "names": ["illustrious.safetensors"]}]},
        {"id": "pixel", "name": "Pixel Art XL", "family": "sdxl", "prompt": "tags", "style": "art", "pixelate": 8,
         "files": [{"role": "ckpt", "names": ["illustrious.safetensors"]}]},
        {"id": "anima", "name": "Anima", "family": "anima", "prompt": "tags", "style": "art", "negative": "lowres",
         "files": [{"role": "unet", "names": ["anima.safetensors"]}, {"role": "clip", "names": ["qwen_3_4b.safetensors"]},
                   {"role": "vae", "names": ["ae.safetensors"]}]},
        {"id": "qwen-image", "name": "Qwen Image 2.1", "family": "qwen_image21", "prompt": "natural", "style": "photo",
         "files": [{"role": "unet", "names": ["qwen_image21.safetensors"]}, {"role": "clip", "names": ["qwen_vl.safetensors"]},
                   {"role": "vae", "names": ["qwen_vae.safetensors"]}]},
        {"id": "krea2", "name": "Krea 2", "family": "krea2", "prompt": "natural", "style": "photo",
         "files": [{"role": "unet", "names": ["krea2.safetensors"]}, {"role": "clip", "names": ["qwen_3_4b.safetensors"]},
                   {"role": "vae", "names": ["ae.safetensors"]}]},
        {"id": "flux2klein", "name": "Flux 2 Klein", "family": "flux2klein", "prompt": "natural", "style": "photo",
         "files": [{"role": "unet", "names": ["flux2_klein.safetensors"]}, {"role": "clip", "names": ["qwen_3_4b.safetensors"]},
                   {"role": "vae", "names": ["flux2_vae.safetensors"]}]},
    ],
    "edit": {
        "files": [{"role": "unet", "names": ["qwen_image_edit_2511.safetensors"]},
                  {"role": "clip", "names": ["qwen_vl.safetensors"]}, {"role": "vae", "names": ["qwen_vae.safetensors"]}],
        "loras": {k: {"names": [k + "_2511.safetensors"], "weight": 1.0} for k in
                  ("lightning", "angles", "pose_base", "pose_helper", "tryon", "nsfw")},
    },
    "video": [
        {"id": "rapid", "name": "Wan Rapid", "family": "wan_aio", "fps": 16, "steps": 4,
         "files": [{"role": "ckpt", "names": ["wan_rapid_aio.safetensors"]}]},
        {"id": "remix", "name": "Wan Remix", "family": "wan22", "fps": 16, "steps": 8, "shift": 8,
         "files": [{"role": "unet_high", "names": ["remix_high.safetensors"]},
                   {"role": "unet_low", "names": ["remix_low.safetensors"]},
                   {"role": "clip", "names": ["umt5.safetensors"]}, {"role": "vae", "names": ["wan_vae.safetensors"]},
                   {"role": "lora_high", "names": ["light_high.safetensors"], "weight": 0.9}]},
    ],
}


def model_lists(catalog=CATALOG):
    folders = {"diffusion_models": [], "checkpoints": [], "text_encoders": [], "vae": [], "loras": []}
    role_folder = {"unet": "diffusion_models", "unet_high": "diffusion_models", "unet_low": "diffusion_models",
                   "ckpt": "checkpoints", "clip": "text_encoders", "vae": "vae", "lora_high": "loras",
                   "lora_low": "loras"}
    specs = [f for e in catalog["image"] + catalog["video"] for f in e.get("files", [])] + catalog["edit"]["files"]
    for f in specs:
        folders[role_folder[f["role"]]].append(f["names"][0])
    for e in catalog["image"]:
        folders["loras"] += [lo["names"][0] for lo in e.get("loras", [])]
    folders["loras"] += [s["names"][0] for s in catalog["edit"]["loras"].values()]
    folders["loras"] += ["film_grain.safetensors", "qwen_anypose.safetensors"]
    return {k: sorted(set(v)) for k, v in folders.items()}


# -- media --


def png_bytes(w=64, h=48, rgb=(40, 120, 200), mode="RGB", alpha=None):
    img = Image.new("RGB", (w, h), rgb)
    if mode == "RGBA":
        img = img.convert("RGBA")
        if alpha is not None:
            img.putalpha(Image.fromarray(alpha))
    buf = io.BytesIO()
    img.save(buf, "PNG")
    return buf.getvalue()


def gradient(w, h, seed=0):
    y, x = np.mgrid[0:h, 0:w]
    rgb = np.stack([(x * 255 // max(1, w - 1)), (y * 255 // max(1, h - 1)), np.full_like(x, (seed * 37) % 256)], 2)
    return rgb.astype(np.uint8)


def webp_bytes(n, w=64, h=64):
    frames = [Image.fromarray(np.roll(gradient(w, h, i), i * 2, axis=1)) for i in range(n)]
    buf = io.BytesIO()
    frames[0].save(buf, "WEBP", save_all=True, append_images=frames[1:], duration=62, loop=0, quality=90)
    return buf.getvalue()


def mp4_bytes(n, w=64, h=48, fps=16):
    import av

    buf = io.BytesIO()
    out = av.open(buf, "w", format="mp4")
    s = out.add_stream("libx264", rate=Fraction(fps, 1))
    s.width, s.height, s.pix_fmt = w, h, "yuv420p"
    for i in range(n):
        frame = av.VideoFrame.from_ndarray(np.roll(gradient(w, h, i), i, axis=1), format="rgb24")
        for p in s.encode(frame):
            out.mux(p)
    for p in s.encode(None):
        out.mux(p)
    out.close()
    return buf.getvalue()


def data_url(data, kind="image/png"):
    return "data:%s;base64,%s" % (kind, base64.b64encode(data).decode())


def user_msg(text="", pictures=()):
    if not pictures:
        return {"role": "user", "content": text}
    return {"role": "user", "content": [{"type": "text", "text": text}] +
            [{"type": "image_url", "image_url": {"url": u}} for u in pictures]}


# -- the chat server --


class ChatServer:
    """Stands in for the tools' Open WebUI adapter: users, stored chats, uploads, links, completions."""

    def __init__(self):
        self.store = []
        self.chats = {}
        self.uploads = []  # (user, name, content_type, metadata, bytes)
        self.links = []  # (chat_id, message_id, file_ids, user_id)
        self.completions = []  # (form, user)
        self.completion = {"choices": [{"message": {"content": ""}}]}
        self.urls = {}  # picture address -> data address
        self.fail_link = False
        self.fail_upload = None  # an error text: every upload is refused with it


    async def memories(self, user_id):
        return []

    async def add_memory(self, *a, **k):
        return None

    async def update_memory(self, *a, **k):
        return None

    async def user(self, user_id):
        return SimpleNamespace(id=user_id) if user_id else None

    async def chat(self, chat_id):
        return self.chats.get(chat_id)

    async def upload(self, request, user, data, name, content_type, metadata):
        if self.fail_upload:
            raise RuntimeError(self.fail_upload)
        fid = uuid.uuid4().hex[:12]
        self.uploads.append((user, name, content_type, dict(metadata), data))
        return {"id": fid, "name": name}

    async def link(self, chat_id, message_id, file_ids, user_id):
        if self.fail_link:
            raise RuntimeError("link failed")
        self.links.append((chat_id, message_id, list(file_ids), user_id))

    def file_url(self, request, file_id):
        return "/api/v1/files/%s/content" % file_id

    async def data_url(self, url, user):
        return self.urls.get(url)

    async def complete(self, request, form, user):
        self.completions.append((json.loads(json.dumps(form)), user))
        if isinstance(self.completion, Exception):
            raise self.completion
        return self.completion


REQUEST = SimpleNamespace(app=None, state=SimpleNamespace())
USER = {"id": "u1", "name": "Anna", "role": "user"}
META = {"chat_id": "chat1", "message_id": "msg1", "session_id": "s1"}


def graph_classes(graph):
    return [n["class_type"] for _, n in sorted(graph.items(), key=lambda kv: int(kv[0]))]


def nodes_of(graph, cls):
    return [n["inputs"] for _, n in sorted(graph.items(), key=lambda kv: int(kv[0])) if n["class_type"] == cls]


# -- fixtures, imported by the test modules --


@pytest.fixture
def chat_server():
    return ChatServer()


@pytest.fixture
def m(load_tool, chat_server):
    return load_tool("tools/tavro_images.py", webui=chat_server)


@pytest.fixture
def tool(m, comfy, ollama, data_dir, tmp_path):
    comfy.models = model_lists()
    t = m.Tools()
    t.valves = t.Valves(
        comfyui_url=comfy.url, ollama_url=ollama.url, catalog_json=json.dumps(CATALOG),
        history_dir=str(tmp_path / "history"), queue_file=str(data_dir / "queue.json"), language="en",
        learning=False, prompt_enhancer=False,
    )
    yield t
    for g in comfy.graphs:  # every graph the tool sent is wired consistently
        assert link_errors(g) == []
