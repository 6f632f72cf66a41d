"""The shipped ComfyUI graphs: well-formed, wired consistently, and loading the files the launcher downloads."""
import json
from pathlib import Path

import pytest

WORKFLOWS = Path(__file__).resolve().parents[2] / "comfyui" / "workflows"

NAMES = [
    "text_to_image.json", "sdxl.json", "reference_image.json", "edit_qwen21.json", "pose_control.json",
    "remove_background.json", "image_to_3d.json", "multiview_to_3d.json", "pixal3d_to_3d.json",
    "pixal3d_mv_to_3d.json",
]

# Output types of every node class the graphs use, in output order.
OUTPUTS = {
    "UNETLoader": ["MODEL"], "CLIPLoader": ["CLIP"], "VAELoader": ["VAE"],
    "CheckpointLoaderSimple": ["MODEL", "CLIP", "VAE"],
    "ImageOnlyCheckpointLoader": ["MODEL", "CLIP_VISION", "VAE"],
    "CLIPVisionLoader": ["CLIP_VISION"], "ModelPatchLoader": ["MODEL_PATCH"],
    "LoadBackgroundRemovalModel": ["BG_REMOVAL_MODEL"], "LoadMoGeModel": ["MOGE_MODEL"],
    "ModelSamplingAuraFlow": ["MODEL"], "ModelSamplingSD3": ["MODEL"], "CFGOverride": ["MODEL"],
    "RescaleCFG": ["MODEL"], "QwenImage21Cache": ["MODEL"], "QwenImageDiffsynthControlnet": ["MODEL"],
    "CLIPTextEncode": ["CONDITIONING"], "ConditioningZeroOut": ["CONDITIONING"],
    "TextEncodeQwenImage21": ["CONDITIONING", "CONDITIONING", "LATENT"],
    "EmptySD3LatentImage": ["LATENT"], "EmptyLatentImage": ["LATENT"], "EmptyFlux2LatentImage": ["LATENT"],
    "EmptyLatentHunyuan3Dv2": ["LATENT"], "EmptyTrellis2LatentStructure": ["LATENT"],
    "KSampler": ["LATENT"], "SamplerCustomAdvanced": ["LATENT", "LATENT"],
    "Flux2Scheduler": ["SIGMAS"], "RandomNoise": ["NOISE"], "KSamplerSelect": ["SAMPLER"], "CFGGuider": ["GUIDER"],
    "VAEDecode": ["IMAGE"], "SaveImage": [], "SaveGLB": [],
    "LoadImage": ["IMAGE", "MASK"], "ImageScaleToMaxDimension": ["IMAGE"], "GetImageSize": ["INT", "INT", "INT"],
    "SDPoseKeypointExtractor": ["KEYPOINTS"], "SDPoseDrawKeypoints": ["IMAGE"],
    "RemoveBackground": ["MASK"], "MaskToImage": ["IMAGE"], "ImageCropToMask": ["IMAGE"],
    "CLIPVisionEncode": ["CLIP_VISION_OUTPUT"],
    "Hunyuan3Dv2Conditioning": ["CONDITIONING", "CONDITIONING"],
    "Hunyuan3Dv2ConditioningMultiView": ["CONDITIONING", "CONDITIONING"],
    "VAEDecodeHunyuan3D": ["VOXEL"], "VoxelToMesh": ["MESH"],
    "Pixal3DConditioning": ["CONDITIONING", "CONDITIONING"],
    "Pixal3DMultiViewConditioning": ["CONDITIONING", "CONDITIONING"],
    "VaeDecodeStructureTrellis2": ["VOXEL"],
    "Trellis2ShapeStage": ["CONDITIONING", "CONDITIONING", "LATENT"],
    "Trellis2UpsampleStage": ["CONDITIONING", "CONDITIONING", "LATENT"],
    "VaeDecodeShapeTrellis": ["MESH"], "RemeshMesh": ["MESH"], "DecimateMesh": ["MESH"],
    "MoGeInference": ["MOGE_GEOMETRY"], "MoGeGeometryToFOV": ["FLOAT"],
    # added by the 3D tool when it fills a graph
    "LoraLoader": ["MODEL", "CLIP"], "ImageScaleToTotalPixels": ["IMAGE"], "VAEEncode": ["LATENT"],
    "ReferenceLatent": ["CONDITIONING"],
}

# What a linked input expects, by input name; (class, name) entries win.
INPUT_TYPES = {
    "model": "MODEL", "clip": "CLIP", "vae": "VAE", "clip_vision": "CLIP_VISION",
    "clip_vision_model": "CLIP_VISION", "clip_vision_output": "CLIP_VISION_OUTPUT", "model_patch": "MODEL_PATCH",
    "bg_removal_model": "BG_REMOVAL_MODEL", "moge_model": "MOGE_MODEL", "moge_geometry": "MOGE_GEOMETRY",
    "positive": "CONDITIONING", "negative": "CONDITIONING", "conditioning": "CONDITIONING",
    "latent_image": "LATENT", "samples": "LATENT", "shape_latent": "LATENT",
    "image": "IMAGE", "images": "IMAGE", "mask": "MASK", "masks": "MASK", "keypoints": "KEYPOINTS",
    "noise": "NOISE", "guider": "GUIDER", "sampler": "SAMPLER", "sigmas": "SIGMAS",
    "voxel": "VOXEL", "mesh": "MESH", "pixels": "IMAGE", "latent": "LATENT",
    "width": "INT", "height": "INT", "camera_angle_x": "FLOAT", "fov": "FLOAT",
    ("Pixal3DMultiViewConditioning", "front"): "IMAGE", ("Pixal3DMultiViewConditioning", "left"): "IMAGE",
    ("Pixal3DMultiViewConditioning", "back"): "IMAGE", ("Pixal3DMultiViewConditioning", "right"): "IMAGE",
}

# Model files the launcher's manifest provides for the 3D tool, by loader input.
MODEL_FILES = {
    "z_image_turbo_int8_convrot.safetensors", "qwen_3_4b_fp8_mixed.safetensors", "z_image_ae.safetensors",
    "flux-2-klein-4b-fp8.safetensors", "flux2-vae.safetensors", "qwen_image_2.1_int8_convrot.safetensors",
    "qwen3vl_8b_int8_convrot.safetensors", "qwen_image_2.1_vae_bf16.safetensors",
    "sdpose_wholebody_fp16.safetensors", "Z-Image-Turbo-Fun-Controlnet-Union.safetensors", "birefnet.safetensors",
    "hunyuan_3d_v2.1.safetensors", "hunyuan3d-dit-v2-mv_fp16.safetensors", "dino_v3_L_naf_fp32.safetensors",
    "pixal3d_int8_convrot.safetensors", "pixal3d_multiview_int8_convrot.safetensors",
    "trellis_2_shape_vae_bf16.safetensors", "moge_2_vitl_normal_fp16.safetensors",
}
FILE_INPUTS = {"unet_name", "clip_name", "vae_name", "ckpt_name", "name", "bg_removal_name", "model_name"}
PLACEHOLDERS = {"PROMPT", "INPUT.png", "CKPT", "POSE.png", "LEFT.png", "BACK.png", "RIGHT.png"}

# The node the tool reads its result from.
RESULT_NODE = {
    "text_to_image.json": "10", "sdxl.json": "7", "reference_image.json": "13", "edit_qwen21.json": "9",
    "pose_control.json": "22", "remove_background.json": "5", "image_to_3d.json": "10",
    "multiview_to_3d.json": "10", "pixal3d_to_3d.json": "22", "pixal3d_mv_to_3d.json": "22",
}


def _no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    dup = {k for k in keys if keys.count(k) > 1}
    assert not dup, f"duplicate keys {sorted(dup)}"
    return dict(pairs)


def load(name):
    text = (WORKFLOWS / name).read_text(encoding="utf-8")
    graph = json.loads(text, object_pairs_hook=_no_duplicates)
    return {k: v for k, v in graph.items() if not k.startswith("_")}, graph


def is_link(value):
    return isinstance(value, list) and len(value) == 2 and isinstance(value[0], str) and isinstance(value[1], int)


def link_errors(nodes):
    """Every wiring fault of a graph, as text (empty when consistent)."""
    errors = []
    for nid, node in nodes.items():
        cls = node["class_type"]
        for name, value in node["inputs"].items():
            if isinstance(value, list) and not is_link(value):
                errors.append(f"{nid}.{name}: malformed link {value!r}")
                continue
            if not is_link(value):
                continue
            src, slot = value
            if src not in nodes:
                errors.append(f"{nid}.{name}: links missing node {src}")
                continue
            outs = OUTPUTS[nodes[src]["class_type"]]
            if not 0 <= slot < len(outs):
                errors.append(f"{nid}.{name}: node {src} has no output {slot}")
                continue
            want = INPUT_TYPES.get((cls, name), INPUT_TYPES.get(name))
            if want and outs[slot] != want:
                errors.append(f"{nid}.{name}: wants {want}, gets {outs[slot]} from {src}:{slot}")
    return errors


def test_ten_graphs_ship():
    assert sorted(p.name for p in WORKFLOWS.glob("*.json")) == sorted(NAMES)


@pytest.mark.parametrize("name", NAMES)
def test_graph_is_consistent(name):
    nodes, raw = load(name)
    assert all(k.isdigit() and str(int(k)) == k for k in nodes), "node ids are decimal numbers"
    for nid, node in nodes.items():
        assert set(node) == {"class_type", "inputs"}, nid
        assert node["class_type"] in OUTPUTS, f"{nid}: unknown class {node['class_type']}"
        assert isinstance(node["inputs"], dict), nid
    assert link_errors(nodes) == []
    # every save goes under the tavro output folder, and the result node is a save node
    saves = {nid: n for nid, n in nodes.items() if n["class_type"] in ("SaveImage", "SaveGLB")}
    assert saves and all(n["inputs"]["filename_prefix"].startswith("tavro/") for n in saves.values())
    assert RESULT_NODE[name] in saves
    # loaders name the manifest's files or a placeholder the tool replaces
    for nid, node in nodes.items():
        for key in FILE_INPUTS & set(node["inputs"]):
            value = node["inputs"][key]
            assert value in MODEL_FILES or value in PLACEHOLDERS, f"{name} {nid}.{key}: {value}"
    comments = [k for k in raw if k.startswith("_")]
    assert comments in ([], ["_comment"])


def test_five_graphs_carry_a_comment():
    assert sum("_comment" in load(n)[1] for n in NAMES) == 5


@pytest.mark.parametrize("keep", [
    (), ("left",), ("back",), ("right",), ("left", "right"), ("left", "back", "right"),
])
def test_pixal3d_multiview_slots_can_be_dropped(keep):
    """Deleting the nodes of absent views (as the 3D tool does) leaves a consistent graph."""
    nodes, _ = load("pixal3d_mv_to_3d.json")
    slots = {"left": ("41", "44", "47"), "back": ("42", "45", "48"), "right": ("43", "46", "49")}
    for side, ids in slots.items():
        if side in keep:
            continue
        for nid in ids:
            del nodes[nid]
        del nodes["6"]["inputs"][side]
    assert link_errors(nodes) == []
    # nothing else pointed at a dropped slot
    assert set(nodes["6"]["inputs"]) == {"clip_vision_model", "fov", "front", *keep}


def test_fault_finder_catches_bad_wiring():
    nodes, _ = load("sdxl.json")
    nodes["2"]["inputs"]["clip"] = ["1", 0]       # MODEL into clip
    nodes["6"]["inputs"]["vae"] = ["1", 3]        # no such output
    nodes["7"]["inputs"]["images"] = ["99", 0]    # no such node
    errors = link_errors(nodes)
    assert len(errors) == 3, errors


def test_duplicate_node_ids_are_refused():
    with pytest.raises(AssertionError):
        json.loads('{"1": {"class_type": "VAELoader", "inputs": {}}, "1": {}}', object_pairs_hook=_no_duplicates)


@pytest.mark.parametrize("name,node,inputs", [
    ("text_to_image.json", "1", {"unet_name"}), ("text_to_image.json", "2", {"clip_name"}),
    ("text_to_image.json", "5", {"text"}), ("text_to_image.json", "7", {"width", "height"}),
    ("text_to_image.json", "8", {"seed", "steps"}),
    ("sdxl.json", "1", {"ckpt_name"}), ("sdxl.json", "5", {"seed", "steps", "cfg", "sampler_name", "scheduler"}),
    ("reference_image.json", "8", {"noise_seed"}), ("reference_image.json", "7", {"width", "height"}),
    ("edit_qwen21.json", "5", {"prompt"}), ("edit_qwen21.json", "7", {"seed"}),
    ("pose_control.json", "2", {"image"}), ("pose_control.json", "16", {"text"}), ("pose_control.json", "20", {"seed"}),
    ("remove_background.json", "1", {"image"}),
    ("image_to_3d.json", "6", {"resolution"}), ("image_to_3d.json", "8", {"octree_resolution", "num_chunks"}),
    ("multiview_to_3d.json", "7", {"seed", "steps"}),
    ("pixal3d_to_3d.json", "19", {"target_resolution"}), ("pixal3d_to_3d.json", "23", {"resolution"}),
    ("pixal3d_to_3d.json", "24", {"target_face_count"}),
    ("pixal3d_mv_to_3d.json", "14", {"seed"}), ("pixal3d_mv_to_3d.json", "18", {"seed"}),
    ("pixal3d_mv_to_3d.json", "20", {"seed"}),
])
def test_inputs_the_tool_sets_exist(name, node, inputs):
    nodes, _ = load(name)
    assert inputs <= set(nodes[node]["inputs"])
