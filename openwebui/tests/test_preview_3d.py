"""Preview pictures: generators, graphs as filled, copies of references, paint and pose rules."""
import io
import json

import numpy as np
import pytest
from PIL import Image

from studio3d import PIXAL_MODELS, WORKFLOWS, Emit, Studio, figure_png, png_of, valves


@pytest.fixture
def tool(load_tool):
    mod = load_tool("tools/tavro_3d.py")
    mod._set_lang("en")
    return mod


@pytest.mark.parametrize("value,want", [(1000, 960), (1600, 1536), (100, 512), (1024, 1024), ("x", 1024), (575, 512)])
def test_sizes_are_snapped(tool3d, value, want):
    assert tool3d._snap(value) == want


ENTRIES = [
    {"id": "sdxl-anime", "name": "Anime XL", "family": "sdxl"},
    {"id": "flux-klein", "name": "FLUX.2 klein", "family": "flux2klein"},
]


@pytest.mark.parametrize("gen_id,want", [
    ("SDXL-ANIME", "sdxl-anime"), ("flux.2 KLEIN", "flux-klein"), ("anime", "sdxl-anime"), ("", "zimage"),
    ("nothing like it", LookupError),
])
def test_generator_choice(tool3d, comfy, gen_id, want):
    v = valves(comfy, image_models_json=json.dumps(ENTRIES), image_model_json=json.dumps({"id": "zimage"}))
    if want is LookupError:  # named and not there: an error naming what there is
        with pytest.raises(LookupError, match="There are: zimage, sdxl-anime, flux-klein."):
            tool3d._generator(v, gen_id)
    else:
        assert tool3d._generator(v, gen_id)["id"] == want
    broken = valves(comfy, image_models_json="[oops", image_model_json="{oops")
    assert tool3d._generator(broken, gen_id) == {}


def test_comment_keys_are_dropped_and_sdxl_loras_chain(tool3d, comfy):
    g = tool3d._load_graph(valves(comfy), "pixal3d_mv_to_3d.json")
    assert all(k.isdigit() for k in g)
    entry = {"files": [{"dest": "loras/x.safetensors"}, {"dest": "checkpoints/anime/xl.safetensors"}],
             "loras": [{"dest": "loras/a.safetensors", "weight": 0.7}, {"dest": "loras/b.safetensors"}],
             "prompt_prefix": "masterpiece, ", "negative": "ugly", "steps": 30, "sampler": "euler"}
    g = tool3d._fill_sdxl(tool3d._load_graph(valves(comfy), "sdxl.json"), entry, "a fox", 832, 1216, 7)
    assert g["1"]["inputs"]["ckpt_name"] == "anime/xl.safetensors"
    assert g["20"]["inputs"]["model"] == ["1", 0] and g["21"]["inputs"]["model"] == ["20", 0]
    assert g["21"]["inputs"]["clip"] == ["20", 1] and g["20"]["inputs"]["strength_clip"] == 0.7
    assert g["21"]["inputs"]["strength_model"] == 1.0 and g["21"]["inputs"]["lora_name"] == "b.safetensors"
    assert g["5"]["inputs"]["model"] == ["21", 0] and g["2"]["inputs"]["clip"] == ["21", 1] == g["3"]["inputs"]["clip"]
    assert g["2"]["inputs"]["text"] == "masterpiece, a fox" and g["3"]["inputs"]["text"] == "ugly"
    assert (g["5"]["inputs"]["steps"], g["5"]["inputs"]["sampler_name"], g["5"]["inputs"]["cfg"]) == (30, "euler", 5.5)


@pytest.mark.parametrize("slots,kept", [
    ({"back": "tavro/b.png"}, {"42", "45", "48"}),
    ({}, set()),
    ({"left": "l", "back": "b", "right": "r"}, {"41", "42", "43", "44", "45", "46", "47", "48", "49"}),
])
def test_pixal_multiview_drops_the_nodes_of_empty_slots(tool3d, comfy, slots, kept):
    g = tool3d._fill_pixal(tool3d._load_graph(valves(comfy), "pixal3d_mv_to_3d.json"), "tavro/f.png", 1024, 768,
                           600000, 5, slots)
    slot_nodes = {str(n) for n in range(41, 50)}
    assert slot_nodes & set(g) == kept
    assert set(g["6"]["inputs"]) == {"clip_vision_model", "fov", "front"} | set(slots)
    for slot, ref in slots.items():
        assert g[tool3d.PIXAL_SLOTS[slot][0]]["inputs"]["image"] == ref


def test_flux_references_chain_through_five_nodes_each(tool3d, comfy):
    g = tool3d._fill_reference_image(tool3d._load_graph(valves(comfy), "reference_image.json"), valves(comfy),
                                     "p", 768, 1024, 3, ["tavro/a.png", "tavro/b.png"])
    assert g["100"]["inputs"]["image"] == "tavro/a.png" and g["110"]["inputs"]["image"] == "tavro/b.png"
    assert g["103"]["inputs"]["conditioning"] == ["4", 0] and g["104"]["inputs"]["conditioning"] == ["5", 0]
    assert g["113"]["inputs"]["conditioning"] == ["103", 0] and g["114"]["inputs"]["conditioning"] == ["104", 0]
    assert g["112"]["inputs"]["vae"] == ["3", 0]
    assert (g["10"]["inputs"]["positive"], g["10"]["inputs"]["negative"]) == (["113", 0], ["114", 0])
    assert g["6"]["inputs"]["width"] == g["7"]["inputs"]["width"] == 768 and g["8"]["inputs"]["noise_seed"] == 3


async def test_text_picture_is_drawn_at_the_snapped_size_and_pixelated(tool, comfy):
    studio = Studio(comfy)
    v = valves(comfy, image_model_json=json.dumps({"id": "z", "pixelate": 8}))
    emit = Emit()
    ref, png = await tool._text_to_image(v, emit, "a knight", 1000, 1600)
    g = studio.graphs("zimage")[0]
    assert (g["7"]["inputs"]["width"], g["7"]["inputs"]["height"]) == (960, 1536)
    assert g["5"]["inputs"]["text"] == "a knight" and g["8"]["inputs"]["steps"] == 8
    assert "Drawing the image (Z-Image Turbo)…" in emit.lines
    pixel = [u for u in comfy.uploads if u["type"] == "output"]
    assert len(pixel) == 1 and pixel[0]["filename"].startswith("img_") and ref == "tavro/" + pixel[0]["filename"]
    img = np.asarray(Image.open(io.BytesIO(png)).convert("RGB"))
    assert (img[::8, ::8].repeat(8, 0).repeat(8, 1) == img).all()  # 8-pixel cells


@pytest.mark.parametrize("edit,listed,want", [
    ("auto", ["qwen_image_2.1_int8_convrot.safetensors"], "qwen21"), ("auto", [], "flux2klein"),
    ("auto", None, "flux2klein"), ("qwen21", [], "qwen21"), ("FLUX2KLEIN", None, "flux2klein"),
])
async def test_reference_generator(tool, comfy, edit, listed, want):
    if listed is None:
        comfy.status_for["/models/diffusion_models"] = 500
    else:
        comfy.models["diffusion_models"] = listed
    assert await tool._edit_backend(valves(comfy, edit_model=edit)) == want
    assert tool._max_refs(want) == {"qwen21": 6, "flux2klein": 4}[want]


@pytest.mark.parametrize("prompt,count,want", [
    ("take the face of image 2 and the armour of Image1", 2, "take the face of <image2> and the armour of <image1>"),
    ("<image1> is a close-up; match <image2>", 2, "<image1> is a close-up; match <image2>"),
    ("Show exactly the same piece as in image 1", 1, "Show exactly the same piece as in image 1"),
    ("imagery of image 12", 3, "imagery of <image12>"),
])
def test_picture_names_become_qwen_tokens(tool3d, prompt, count, want):
    assert tool3d._qwen_prompt(prompt, count) == want


@pytest.mark.parametrize("prompt,changes,pose,want", [
    ("the woman from image 1 with the face of image 2, kneeling", "", "", "the woman, kneeling"),
    ("a knight like <image 3> based on the armour and style of image 1", "bigger shield", "arms raised",
     "bigger shield. a knight Pose: arms raised."),
    # the blank after a mention stays, so its neighbours keep apart
    ("the warrior from image 1 holding a sword", "", "", "the warrior holding a sword"),
    ("the warrior from <image 1 > holding a sword", "", "", "the warrior holding a sword"),
    ("image 2 shows a warrior with a shield", "", "", "shows a warrior with a shield"),
    ("the warrior from image 1, holding a sword", "", "", "the warrior, holding a sword"),
    ("a knight\tlike image 3\nriding", "", "", "a knight riding"),
])
def test_pose_first_text(tool3d, prompt, changes, pose, want):
    assert tool3d._pose_first_text(prompt, changes, pose) == want


@pytest.mark.parametrize("text,painted,colourful,want", [
    ("make it grey", False, True, False),
    ("без покраски, пожалуйста", True, True, False),
    ("покрась в синий", False, False, True),
    ("a serious face", False, False, False),
    ("", True, False, True),
    ("", False, True, True),
])
def test_paint_decision(tool3d, text, painted, colourful, want):
    ref = png_of(Image.new("RGB", (64, 64), (200, 20, 20) if colourful else (128, 128, 128)))
    assert tool3d._wants_paint(text, painted, ref) is want


def test_print_prompt(tool3d):
    p = tool3d._print_prompt("  a dwarf with an axe.;, ", False)
    assert p.startswith(tool3d.PROPORTIONS_NOTE + "a dwarf with an axe. Everything described above")
    assert p.endswith("unpainted grey plastic, sharp sculpted details, soft studio lighting, plain white background, no text, no frame")
    assert "professionally painted" in tool3d._print_prompt("x", True)


def _flux_only(comfy):
    comfy.models = {k: list(v) for k, v in PIXAL_MODELS.items()}
    comfy.models["diffusion_models"] = []


async def test_flux_pose_without_pose_from_becomes_an_instruction_and_a_copy_is_drawn_again(tool, comfy):
    _flux_only(comfy)
    ref1 = figure_png(size=(600, 1000))  # a standing figure: cut to head and torso for a pose change
    studio = Studio(comfy, draw=lambda kind, graph: ref1)  # FLUX keeps returning the reference
    ref, png, copied = await tool._make_image(
        valves(comfy), Emit(), "a knight", 1024, 1024, [ref1], pose_from="text", pose="kneeling, sword up.")
    flux = studio.graphs("flux")
    assert len(flux) == 2 and copied == 1
    prompt = flux[0]["4"]["inputs"]["text"]
    assert prompt.startswith("Edit image 1: put the figure in this pose: kneeling, sword up. Keep the figure's size")
    assert "the camera angle and everything else" in prompt and prompt.endswith("Result: a knight")
    sent = [u for u in comfy.uploads if u["type"] == "input"]
    assert Image.open(io.BytesIO(sent[0]["data"])).size == (420, 500)  # the identity crop
    assert flux[0]["8"]["inputs"]["noise_seed"] != flux[1]["8"]["inputs"]["noise_seed"]


@pytest.mark.parametrize("width,height,want", [
    (1000, 700, 1000 / 700), ("1000", "700", 1000 / 700), (300, 1200, 0.25),
    ("x", 700, 1024 / 640), (0, 700, 512 / 640), (-5, 700, 512 / 640), ("inf", 700, 1024 / 640),
])
def test_the_asked_aspect_falls_back_to_the_snapped_size_for_bad_sizes(tool3d, width, height, want):
    assert tool3d._asked_aspect(width, height) == pytest.approx(want)


@pytest.mark.parametrize("width,height,fitted", [
    (1024, 1024, (800, 800)),  # cropped to the square aspect
    (1000, 700, (1143, 800)),  # the asked aspect 1000/700, not the snapped 960/640 (which gives 1200)
])
async def test_qwen_draws_once_from_the_fitted_first_reference(tool, comfy, width, height, fitted):
    comfy.models = {"diffusion_models": ["qwen_image_2.1_int8_convrot.safetensors"]}
    wide = figure_png(size=(1600, 800))
    other = figure_png(width=100, height=100, fill=(200, 0, 0))
    studio = Studio(comfy, draw=lambda kind, graph: figure_png(width=400))
    ref, png, copied = await tool._make_image(valves(comfy), Emit(), "the man from image 1 holding image 2",
                                              width, height, [wide, other], changes="raise the arm.")
    q = studio.graphs("qwen")
    assert len(q) == 1 and copied is None
    assert q[0]["5"]["inputs"]["prompt"].startswith("Edit <image1>: raise the arm. Keep")
    assert "<image1> holding <image2>" in q[0]["5"]["inputs"]["prompt"]
    assert "pose, body position, camera angle and everything else" in q[0]["5"]["inputs"]["prompt"]
    assert set(q[0]["5"]["inputs"]) >= {"images.image_1", "images.image_2"}
    first = [u for u in comfy.uploads if u["type"] == "input"][0]
    assert Image.open(io.BytesIO(first["data"])).size == fitted


async def test_qwen_pose_from_text_poses_a_canvas_then_dresses_it(tool, comfy):
    comfy.models = {"diffusion_models": ["qwen_image_2.1_int8_convrot.safetensors"]}
    studio = Studio(comfy)
    emit = Emit()
    prompt = tool.PROPORTIONS_NOTE + "a paladin in gold armour: tall helmet. More words"
    _, _, copied = await tool._make_image(valves(comfy), emit, prompt, 1024, 1024, [figure_png()],
                                          pose_from="TEXT", pose="lunging forward.")
    assert studio.kinds() == ["zimage", "qwen"] and copied is None
    canvas = studio.graphs("zimage")[0]["5"]["inputs"]["text"]
    assert canvas.startswith("Full body a paladin in gold armour. Pose: lunging forward. Everything described above")
    dress = studio.graphs("qwen")[0]["5"]["inputs"]["prompt"]
    assert dress.startswith("Repaint the figure in this image as described: ")
    assert dress.endswith("Pose: lunging forward. Keep the exact pose, body position, limb placement, camera angle, base and framing.")
    assert emit.lines[0] == "Posing the figure from the description…"


async def test_pose_from_a_picture_needs_the_pose_models_and_the_picture(tool, comfy):
    comfy.models = {"diffusion_models": ["qwen_image_2.1_int8_convrot.safetensors"], "checkpoints": []}
    Studio(comfy)

    async def resolve(token):
        return [figure_png()] if token == "attached:1" else []

    with pytest.raises(RuntimeError, match="the pose models are not downloaded yet"):
        await tool._make_image(valves(comfy), Emit(), "x", 1024, 1024, [figure_png()], pose_from="attached:1",
                               resolve=resolve)
    with pytest.raises(RuntimeError, match=r"no image for the pose \(attached:9\): check the number"):
        await tool._make_image(valves(comfy), Emit(), "x", 1024, 1024, [figure_png()], pose_from="attached:9",
                               resolve=resolve)


def test_results_for_the_chat_model(tool3d):
    u = tool3d._unchanged(2, True)
    assert u["status"] == "unchanged" and u["error"].startswith(
        "The result was almost identical to reference image 2: the requested change was NOT applied")
    assert "Even with change_pose" in u["error"] and "change_pose=true" in tool3d._unchanged(1, False)["error"]
    t = tool3d._too_many_refs(7, 6, ["a", "b"])
    assert t["status"] == "error" and t["error"].startswith("7 reference images, the generator takes at most 6.")
    assert t["references"] == ["a", "b"]


async def test_outputs_are_fetched_by_their_reference_as_it_stands(tool, comfy):
    comfy.files[("tavro\\x", "a.png")] = b"one"
    comfy.files[("tavro", "x\\a.png")] = b"two"
    assert await tool._fetch_3d(valves(comfy), "tavro/x\\a.png") == b"two"
    assert await tool._fetch_3d(valves(comfy), "tavro\\x/a.png") == b"one"
    with pytest.raises(RuntimeError, match="no file"):
        await tool._fetch_3d(valves(comfy), "tavro/none.png")


def test_filled_graphs_stay_wired_consistently(tool3d, comfy):
    from test_workflows import link_errors

    v = valves(comfy)
    load = lambda name: tool3d._load_graph(v, name)  # noqa: E731
    p = tool3d._quality_params(v, "high")
    entry = {"loras": [{"dest": "loras/a.safetensors"}, {"dest": "loras/b.safetensors", "weight": 0.5}]}
    graphs = [
        tool3d._fill_sdxl(load("sdxl.json"), entry, "p", 1024, 1024, 1),
        tool3d._fill_reference_image(load("reference_image.json"), v, "p", 1024, 1024, 1, ["a", "b", "c"]),
        tool3d._fill_qwen(load("edit_qwen21.json"), "p", 1, ["a", "b"]),
        tool3d._fill_hunyuan(load("multiview_to_3d.json"), p, 1, 8000, views={"front": "f", "left": "l", "right": "r"}),
        tool3d._fill_hunyuan(load("image_to_3d.json"), p, 1, 8000, image_ref="f"),
        tool3d._fill_pixal(load("pixal3d_mv_to_3d.json"), "f", 1024, 1024, 1000, 1, {"right": "l"}),
        tool3d._fill_pixal(load("pixal3d_to_3d.json"), "f", 1024, 1024, 1000, 1),
    ]
    for g in graphs:
        assert link_errors(g) == []


@pytest.mark.parametrize("model", ["sdxl", "pony"])
def test_an_unknown_3d_generator_is_an_error_naming_the_generators(tool3d, comfy, model):
    v = valves(comfy, image_model_json='{"id": "zimage", "name": "Z-Image Turbo"}',
               image_models_json='[{"id": "flux", "name": "FLUX"}]')
    assert tool3d._generator(v, "flux")["id"] == "flux" and tool3d._generator(v, "")["id"] == "zimage"
    with pytest.raises(LookupError, match="There is no picture generator '%s'. There are: zimage, flux." % model):
        tool3d._generator(v, model)
