"""A fake ComfyUI scripted per graph for the 3D tool's tests: masks from the uploaded pictures, drawings and
meshes chosen by each test, and a log of which graph ran with what."""
import io
import os
from types import SimpleNamespace

import numpy as np
import trimesh
from PIL import Image, ImageDraw

WORKFLOWS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                         "comfyui", "workflows")

PIXAL_MODELS = {
    "diffusion_models": ["pixal3d_int8_convrot.safetensors", "pixal3d_multiview_int8_convrot.safetensors",
                         "qwen_image_2.1_int8_convrot.safetensors"],
    "vae": ["trellis_2_shape_vae_bf16.safetensors"],
    "clip_vision": ["dino_v3_L_naf_fp32.safetensors"],
    "geometry_estimation": ["moge_2_vitl_normal_fp16.safetensors"],
    "checkpoints": ["hunyuan3d-dit-v2-mv_fp16.safetensors", "sdpose_wholebody_fp16.safetensors"],
    "model_patches": ["Z-Image-Turbo-Fun-Controlnet-Union.safetensors"],
}


def png_of(img):
    buf = io.BytesIO()
    img.save(buf, format="PNG")
    return buf.getvalue()


def figure_png(width=200, height=800, size=(1024, 1024), fill=(120, 120, 120)):
    """A grey block figure on white."""
    img = Image.new("RGB", size, (255, 255, 255))
    cx, cy = size[0] // 2, size[1] // 2
    ImageDraw.Draw(img).rectangle((cx - width // 2, cy - height // 2, cx + width // 2 - 1, cy + height // 2 - 1),
                                  fill=fill)
    return png_of(img)


def box_glb(extents=(1, 4, 0.5)):
    return trimesh.creation.box(extents=extents).export(file_type="glb")


def kind_of(graph):
    classes = {n.get("class_type") for n in graph.values()}
    for cls, kind in (("MaskToImage", "mask"), ("Pixal3DMultiViewConditioning", "pixal_mv"),
                      ("Pixal3DConditioning", "pixal"), ("Hunyuan3Dv2ConditioningMultiView", "hunyuan_mv"),
                      ("Hunyuan3Dv2Conditioning", "hunyuan"), ("TextEncodeQwenImage21", "qwen"),
                      ("SDPoseKeypointExtractor", "pose"), ("ReferenceLatent", "flux"), ("Flux2Scheduler", "flux"),
                      ("CheckpointLoaderSimple", "sdxl"), ("EmptySD3LatentImage", "zimage")):
        if cls in classes:
            return kind
    return "other"


class Studio:
    """Scripts a FakeComfyUI: `mesh(kind, graph)` gives GLB bytes (or raises), `draw(kind, graph)` PNG bytes."""

    def __init__(self, comfy, mesh=None, draw=None):
        self.comfy = comfy
        self.ran = []  # (kind, graph)
        self.mesh = mesh or (lambda kind, graph: box_glb())
        self.draw = draw or (lambda kind, graph: figure_png())
        self.n = 0
        comfy.script = self.run

    def upload(self, ref):
        sub, _, name = str(ref).rpartition("/")
        for u in reversed(self.comfy.uploads):
            if u["filename"] == name and u["subfolder"] == sub:
                return u["data"]
        raise RuntimeError("no upload " + ref)

    def _serve(self, node, key, data, ext):
        self.n += 1
        name = "out_%05d_.%s" % (self.n, ext)
        self.comfy.files[("tavro", name)] = data
        return {node: {key: [{"filename": name, "subfolder": "tavro", "type": "output"}]}}

    def run(self, graph):
        kind = kind_of(graph)
        self.ran.append((kind, graph))
        if kind == "mask":
            img = Image.open(io.BytesIO(self.upload(graph["1"]["inputs"]["image"]))).convert("L")
            mask = Image.fromarray(np.where(np.asarray(img) < 240, 255, 0).astype(np.uint8))
            return self._serve("5", "images", png_of(mask), "png")
        if kind in ("pixal", "pixal_mv", "hunyuan", "hunyuan_mv"):
            node = "22" if kind.startswith("pixal") else "10"
            return self._serve(node, "3d", self.mesh(kind, graph), "glb")
        node = {"qwen": "9", "pose": "22", "flux": "13", "sdxl": "7", "zimage": "10"}.get(kind, "9")
        return self._serve(node, "images", self.draw(kind, graph), "png")

    def kinds(self):
        return [k for k, _ in self.ran]

    def graphs(self, kind):
        return [g for k, g in self.ran if k == kind]


def valves(comfy, **extra):
    base = dict(comfyui_url=comfy.url, workflows_dir=WORKFLOWS, queue_file="", octree_normal=384, max_octree=512,
                max_faces=1000000, mesh_num_chunks=32000, pixal_tries=3, edit_model="auto", image_steps=8,
                image_unet="z_image_turbo_int8_convrot.safetensors", image_clip="qwen_3_4b_fp8_mixed.safetensors",
                image_model_json="{}", image_models_json="[]", job_timeout_s=60)
    base.update(extra)
    return SimpleNamespace(**base)


class Emit:
    def __init__(self):
        self.lines = []
        self.pending = []
        self.stage = ""

    async def status(self, text, done=False):
        self.lines.append(text)

    async def progress(self, elapsed, eta=0):
        pass

    async def files(self, entries):
        self.pending.extend(entries)
