"""New pictures: the generator, sizes, each family's graph, LoRAs, the long-prompt move and pixel snapping."""
import io
import json

import numpy as np
import pytest
from PIL import Image

from fakes.fake_comfyui import image_output
from imgkit import chat_server, m, tool  # noqa: F401  fixtures
from imgkit import CATALOG, META, REQUEST, USER, data_url, graph_classes, link_errors, nodes_of, png_bytes, user_msg


def outputs(n):
    return {"9": {"images": [image_output("gen_%d.png" % i, "studio") for i in range(n)]}}


async def draw(tool, events, prompt="a red fox in snow", said=None, **kw):
    return await tool.generate_image(prompt, __user__=USER, __event_emitter__=events, __chat_id__="chat1",
                                     __messages__=[user_msg(said if said is not None else prompt)], **kw)


@pytest.mark.parametrize("want, model", [
    ("anime", "illustrious"), ("z-image", "zimage"), ("illustrious", "illustrious"), ("JUGGERNAUT", "juggernaut"),
    ("", "zimage"), ("manga", "illustrious"), ("krea", "krea2"),
])
def test_choosing_the_generator(tool, m, want, model):
    assert m._image_model(tool.valves, want)["id"] == model
    with pytest.raises(LookupError, match="There is no generator 'something else'. There are: zimage, "):
        m._image_model(tool.valves, "something else")


def test_empty_catalog_fails_clearly(tool, m):
    tool.valves.catalog_json = "{}"
    with pytest.raises(RuntimeError, match="The model catalog is empty: restart Tavro Studio"):
        m._image_model(tool.valves, "")


@pytest.mark.parametrize("aspect, scale, size", [
    ("1:1", 1, (1024, 1024)), ("3x4", 1, (896, 1152)), ("16/9", 1, (1344, 768)), ("1:3", 1, (640, 1600)),
    ("1:1", 1.3, (1344, 1344)), ("16:9", 1.3, (1792, 1024)), ("nonsense", 1, (1024, 1024)), ("0:5", 1, (1024, 1024)),
    ("1024:1536", 1, (832, 1280)),
])
def test_aspect_sizes(m, aspect, scale, size):
    assert m._aspect_size(aspect, scale) == size


def test_fit_helpers_round_to_steps(m):
    assert m._fit_side(600 / 1200, 512, 16) == (256, 512)
    assert m._fit_side(2.0, 384, 16) == (384, 192)
    assert m._fit_pixels(1.0, 10, 16) == (64, 64)  # at least four steps


FAMILIES = [
    # model, classes that must be there, sampler node, steps, cfg, sampler, scheduler
    ("zimage", ["UNETLoader", "CLIPLoader", "VAELoader", "ModelSamplingAuraFlow", "ConditioningZeroOut",
                "EmptySD3LatentImage"], "KSampler", 8, 1.0, "res_multistep", "simple"),
    ("krea2", ["UNETLoader", "ConditioningZeroOut", "EmptyLatentImage"], "KSampler", 8, 1.0, "euler", "simple"),
    ("anima", ["UNETLoader", "EmptyLatentImage"], "KSampler", 30, 4.0, "er_sde", "simple"),
    ("qwen-image", ["QwenImage21Cache", "TextEncodeQwenImage21", "EmptyLatentImage"], "KSampler", 25, 1.0, "euler",
     "simple"),
    ("juggernaut", ["CheckpointLoaderSimple", "VAELoader", "LoraLoader", "CLIPSetLastLayer", "EmptyLatentImage"],
     "KSampler", 28, 5.5, "dpmpp_2m", "karras"),
    ("flux2klein", ["EmptyFlux2LatentImage", "Flux2Scheduler", "RandomNoise", "KSamplerSelect", "CFGGuider",
                    "SamplerCustomAdvanced"], None, 4, 1.0, "euler", None),
]


@pytest.mark.parametrize("model, classes, sampler_node, steps, cfg, sampler, scheduler", FAMILIES)
async def test_each_family_builds_its_graph(tool, comfy, events, model, classes, sampler_node, steps, cfg, sampler,
                                            scheduler):
    comfy.outputs = outputs(2)
    out = await draw(tool, events, "a fox", model=model, count=2, seed=7, negative="ugly")
    assert out["status"] == "ok", out
    g = comfy.graphs[-1]
    assert link_errors(g) == [] and set(classes) <= set(graph_classes(g))
    assert graph_classes(g)[-2:] == ["VAEDecode", "SaveImage"]
    assert nodes_of(g, "SaveImage")[0]["filename_prefix"] == "studio/gen"
    latent = next(n for n in g.values() if n["class_type"].startswith("Empty"))["inputs"]
    assert latent["batch_size"] == 2 and (latent["width"], latent["height"]) == (1024, 1024)
    if sampler_node:
        k = nodes_of(g, sampler_node)[0]
        assert (k["steps"], k["cfg"], k["sampler_name"], k["scheduler"], k["seed"], k["denoise"]) == (
            steps, cfg, sampler, scheduler, 7, 1.0)
    else:
        assert nodes_of(g, "Flux2Scheduler")[0]["steps"] == steps and nodes_of(g, "RandomNoise")[0]["noise_seed"] == 7
    texts = [n["text"] for n in nodes_of(g, "CLIPTextEncode")]
    if model in ("anima", "juggernaut"):
        negative = dict(anima="lowres, ugly", juggernaut="blurry, ugly")[model]
        assert texts[-1] == negative
    if model == "juggernaut":
        assert nodes_of(g, "CLIPSetLastLayer")[0]["stop_at_clip_layer"] == -2
        assert nodes_of(g, "VAELoader")[0]["vae_name"] == "sdxl_vae.safetensors"


@pytest.mark.parametrize("count, batch", [("2.0", 2), ("two", 2), (" Three ", 3), ("две", 2), ("2,0", 2), ("", 1)])
async def test_a_count_sent_as_text_reads_as_its_number(tool, comfy, events, count, batch):
    out = await draw(tool, events, count=count)
    assert out["status"] == "ok", out
    assert nodes_of(comfy.graphs[-1], "EmptySD3LatentImage")[0]["batch_size"] == batch


async def test_a_count_that_is_no_number_is_named(tool, comfy, events):
    out = await draw(tool, events, count="many")
    assert out["status"] == "error" and "count must be a number from 1 to 4, not 'many'" in out["error"]
    assert not comfy.graphs


@pytest.mark.parametrize("seed, want", [("1e3", 1000), (" 42 ", 42), ("18446744073709551615", 2 ** 64 - 1)])
async def test_a_seed_the_model_wrote_as_text_is_that_seed(tool, comfy, events, seed, want):
    out = await draw(tool, events, seed=seed)
    assert out["images"][0]["seed"] == want, out


@pytest.mark.parametrize("seed", ["99999999999999999999999", 2 ** 64])
async def test_a_seed_past_comfyuis_largest_is_named_before_the_queue(tool, comfy, events, seed):
    # ComfyUI refuses a seed past 2**64 - 1 only after the wait in the queue, with its own words
    out = await draw(tool, events, seed=seed)
    assert out["status"] == "error" and "seed must be a whole number from 0 to 18446744073709551615" in out["error"]
    assert not comfy.graphs


async def test_a_batch_from_the_top_seed_lists_seeds_in_range(tool, comfy, events):
    comfy.outputs = outputs(3)
    out = await draw(tool, events, count=3, seed=2 ** 64 - 2)
    assert [i["seed"] for i in out["images"]] == [2 ** 64 - 2, 2 ** 64 - 1, 0], out


async def test_count_nine_draws_one_batch_of_four_with_consecutive_seeds(tool, comfy, events, m):
    comfy.outputs = outputs(4)
    out = await draw(tool, events, count=9, seed=100)
    assert [i["seed"] for i in out["images"]] == [100, 101, 102, 103] and len(comfy.graphs) == 1
    h = m._History.of(tool.valves.history_dir, "chat1")
    assert [(e["kind"], e["model"], e["seed"], e["size"]) for e in h.items] == [
        ("generated", "zimage", 100 + i, "1024x1024") for i in range(4)]
    assert events.statuses()[-1] == "✅ Done: img1, img2, img3, img4"
    assert "🎨 Drawing: Z-Image Turbo, 1024×1024, 4 images…" in events.statuses()
    assert out["next"].startswith("The pictures are already shown")


async def test_user_loras_follow_the_models_own_and_are_held_to_two(tool, comfy, events):
    out = await draw(tool, events, "portrait", model="juggernaut", loras="film_grain.safetensors:5, film_grain:0.3")
    assert out["status"] == "ok", out
    loras = [(n["lora_name"], n["strength_model"], n["strength_clip"]) for n in nodes_of(comfy.graphs[-1], "LoraLoader")]
    assert loras == [("detail.safetensors", 0.6, 0.6), ("film_grain.safetensors", 2.0, 2.0),
                     ("film_grain.safetensors", 0.3, 0.3)]


@pytest.mark.parametrize("loras, error", [
    ("qwen_anypose.safetensors:1", "LoRA qwen_anypose.safetensors is for Qwen/Wan and does not fit SDXL models"),
    ("nothing_here", "No LoRA nothing_here: see sdxl_loras in list_models"),
])
async def test_unfit_loras_are_refused_before_comfyui_is_asked(tool, comfy, events, loras, error):
    out = await draw(tool, events, model="juggernaut", loras=loras)
    assert out == {"status": "error", "error": error} and comfy.graphs == []


async def test_missing_files_fail_before_comfyui_is_asked(tool, comfy, events):
    comfy.models["text_encoders"].remove("qwen_3_4b.safetensors")
    out = await draw(tool, events, model="zimage")
    assert out["status"] == "error" and comfy.graphs == []
    assert out["error"] == ("Z-Image Turbo: file qwen_3_4b.safetensors is missing from the models folder "
                            "(text_encoders). Download it or pick another model.")


@pytest.mark.parametrize("listed, names, hit", [
    (["zimage.safetensors"], ["zimage.safetensors"], "zimage.safetensors"),
    (["Z-Image/zimage.safetensors"], ["zimage.safetensors"], "Z-Image/zimage.safetensors"),  # a subfolder
    (["ZImage.safetensors"], ["zimage.safetensors"], None),                                   # two names on Linux
    (["zimage.SAFETENSORS", "zimage.safetensors"], ["zimage.safetensors"], "zimage.safetensors"),
    (["b.safetensors", "a.safetensors"], ["a.safetensors", "b.safetensors"], "a.safetensors"),  # wanted order
    ([], ["a.safetensors"], None),
])
def test_a_model_file_is_found_by_its_exact_name(tool, m, listed, names, hit):
    tool._models = {"diffusion_models": listed}
    assert m._find(tool, "diffusion_models", names) == hit


async def test_a_file_listed_only_under_another_letter_case_is_missing(tool, comfy, events):
    comfy.models["text_encoders"] = ["QWEN_3_4B.safetensors" if n == "qwen_3_4b.safetensors" else n
                                     for n in comfy.models["text_encoders"]]
    out = await draw(tool, events, model="zimage")
    assert out["status"] == "error" and "file qwen_3_4b.safetensors is missing" in out["error"]
    assert comfy.graphs == []


@pytest.mark.parametrize("folder, name, call, kw, error", [
    ("text_encoders", "qwen_3_4b.safetensors", "generate_image", {"prompt": "a cat", "model": "krea2"},
     "Krea 2: file qwen_3_4b.safetensors"),
    ("diffusion_models", "qwen_image_edit_2511.safetensors", "edit_image", {"instruction": "make it blue"},
     "file qwen_image_edit_2511.safetensors"),
    ("loras", "lightning_2511.safetensors", "edit_image", {"instruction": "make it blue"},
     "LoRA lightning_2511.safetensors"),
    ("checkpoints", "wan_rapid_aio.safetensors", "animate_image", {"motion": "she waves"},
     "file wan_rapid_aio.safetensors"),
    ("vae", "wan_vae.safetensors", "make_gif", {"motion": "she waves", "model": "remix"}, "file wan_vae.safetensors"),
    ("text_encoders", "qwen_3_4b.safetensors", "make_gif", {"scene": "a campfire", "scene_model": "zimage"},
     "file qwen_3_4b.safetensors"),
])
async def test_a_missing_file_fails_before_the_queue_frees_the_card(tool, comfy, ollama, events, data_dir, folder,
                                                                      name, call, kw, error):
    ollama.installed = ollama.loaded = ["qwen3:8b"]  # a rewrite would ask it, freeing the card would unload it
    tool.valves.prompt_enhancer = True
    comfy.models[folder].remove(name)
    got = await getattr(tool, call)(__user__=USER, __event_emitter__=events, __chat_id__="chat1",
                                    __messages__=[user_msg("please", [data_url(png_bytes())])],
                                    __model__={"id": "qwen3:8b"}, **kw)
    out = got[1] if isinstance(got, tuple) else got
    assert out["status"] == "error" and error in out["error"], out
    assert ollama.requests == [] and comfy.calls("POST", "/free") == [] and comfy.graphs == []
    assert not (data_dir / "queue.json").exists() and not any("Queued" in s for s in events.statuses())


LONG = ("A weathered lighthouse keeper stands on a rocky shore at dusk, holding a brass lantern that throws warm "
        "light over wet stones, while gulls circle above the cold green waves, and far behind him a fishing boat "
        "with red sails returns to the harbour under heavy violet clouds, rain beginning to fall on the old "
        "wooden pier where nets hang drying beside stacked crates of silver fish, coiled ropes and tarred barrels")


async def test_a_long_natural_prompt_moves_off_sdxl(tool, comfy, events, m):
    assert m._clip_tokens(LONG) > 75
    out = await draw(tool, events, LONG, said="draw a lighthouse keeper", model="juggernaut")
    assert out["model"] == "zimage" and "juggernaut (SDXL) reads only ~75 tokens" in out["model_note"]
    assert nodes_of(comfy.graphs[-1], "CLIPTextEncode")[0]["text"].startswith("cinematic photo. A weathered")


@pytest.mark.parametrize("said, loras", [("draw it with SDXL please", ""), ("draw it", "film_grain:0.5"),
                                         ("нарисуй и добавь лору", "")])
async def test_a_long_prompt_stays_when_sdxl_or_a_lora_is_asked_for(tool, events, said, loras):
    out = await draw(tool, events, LONG, said=said, model="juggernaut", loras=loras)
    assert out["model"] == "juggernaut" and "model_note" not in out


async def test_large_sdxl_refines_and_records_the_drawn_size(tool, comfy, events, m):
    out = await draw(tool, events, "a castle", model="illustrious", aspect="16:9", large=True, seed=3)
    g = comfy.graphs[-1]
    assert link_errors(g) == []
    first, second = nodes_of(g, "KSampler")
    latent = nodes_of(g, "EmptyLatentImage")[0]
    assert (latent["width"], latent["height"]) == (1344, 768)
    assert nodes_of(g, "ImageScaleBy")[0] == {"image": nodes_of(g, "ImageScaleBy")[0]["image"],
                                              "upscale_method": "lanczos", "scale_by": 1.5}
    assert (second["denoise"], second["steps"], second["seed"]) == (0.4, 14, 3) and first["denoise"] == 1.0
    assert out["size"] == "2016x1152"
    assert m._History.of(tool.valves.history_dir, "chat1").items[0]["size"] == "2016x1152"


def blocks_of(png, cell):
    a = np.asarray(Image.open(io.BytesIO(png)).convert("RGB"))
    tiles = a.reshape(a.shape[0] // cell, cell, a.shape[1] // cell, cell, 3)
    return a, bool((tiles == tiles[:, :1, :, :1]).all())


@pytest.mark.parametrize("large, size", [(True, "1344x1344"), ("true", "1344x1344"), ("yes", "1344x1344"),
                                         ("false", "1024x1024"), ("0", "1024x1024"), ("no", "1024x1024"),
                                         (False, "1024x1024")])
async def test_large_sent_as_text_reads_as_its_value(tool, comfy, events, large, size):
    out = await draw(tool, events, "a cat", model="zimage", large=large)
    assert out["status"] == "ok" and out["size"] == size


@pytest.mark.parametrize("call, kw, name", [
    ("generate_image", {"prompt": "a cat", "large": "bigger"}, "large"),
    ("edit_image", {"instruction": "make it blue", "each": "both"}, "each"),
    ("animate_image", {"motion": "she waves", "high_res": "max"}, "high_res"),
    ("make_gif", {"motion": "she waves", "loop": "forever"}, "loop"),
])
async def test_a_yes_no_argument_that_is_neither_fails_before_comfyui_is_asked(tool, comfy, events, call, kw, name):
    got = await getattr(tool, call)(__user__=USER, __event_emitter__=events, __chat_id__="chat1",
                                    __messages__=[user_msg("please", [data_url(png_bytes())])], **kw)
    out = got[1] if isinstance(got, tuple) else got
    word = next(v for k, v in kw.items() if k == name)
    assert out == {"status": "error", "error": '%s must be true or false (yes or no), not "%s"' % (name, word)}
    assert comfy.graphs == [] and events.statuses()[-1].endswith(out["error"])


async def test_pixel_art_is_snapped_to_its_grid(tool, comfy, events):
    rng = np.random.default_rng(1)
    comfy.output_bytes = _noise_png(rng, 1024)
    out = await draw(tool, events, "a knight, pixel art", model="pixel")
    assert out["status"] == "ok"
    snapped = comfy.uploads[-1]
    assert snapped["subfolder"] == "studio" and snapped["type"] == "output"
    a, blocky = blocks_of(snapped["data"], 8)
    assert a.shape[:2] == (1024, 1024) and blocky
    assert len(np.unique(a.reshape(-1, 3), axis=0)) <= 48
    h_ref = json.loads(open(tool.valves.history_dir + "/chat1.json").read())["images"][0]["ref"]
    assert h_ref == "studio/" + snapped["filename"]


def _noise_png(rng, side):
    buf = io.BytesIO()
    Image.fromarray(rng.integers(0, 255, (side, side, 3), dtype=np.uint8)).save(buf, "PNG")
    return buf.getvalue()


async def test_results_are_shown_in_the_chat_with_the_final_status(tool, comfy, events, chat_server):
    comfy.outputs = outputs(2)
    await tool.generate_image("two cats", count=2, __user__=USER, __event_emitter__=events, __chat_id__="chat1",
                              __messages__=[user_msg("two cats")], __request__=REQUEST, __metadata__=META)
    assert len(chat_server.uploads) == 2 and events.items[-2]["type"] == "files"
    assert [f["type"] for f in events.files()[0]] == ["image", "image"]


@pytest.mark.parametrize("name, kw, said", [
    ("generate_image", {"prompt": "a cat"}, user_msg("a cat")),
    ("edit_image", {"instruction": "make it blue"}, user_msg("make it blue", [data_url(png_bytes())])),
])
async def test_a_refused_chat_upload_keeps_the_made_picture(tool, comfy, events, chat_server, m, name, kw, said):
    comfy.outputs = outputs(1)
    chat_server.fail_upload = "disk full"
    out = await getattr(tool, name)(__user__=USER, __event_emitter__=events, __chat_id__="chat1", __messages__=[said],
                                    __request__=REQUEST, __metadata__=META, **kw)
    made = out["images"][0]["id"] if "images" in out else out["id"]
    assert out["status"] == "ok" and out["shown_to_user"] is False and out["show_error"] == "disk full"
    assert "disk full" in out["show_note"] and m._History.of(tool.valves.history_dir, "chat1").get(made)
    assert "already shown" not in out["next"].lower() and out["next"].startswith("It is NOT shown in the chat")
    assert made in out["next"] and "disk full" in out["next"]
    assert events.files() == []
    assert events.statuses()[-1] == "⚠️ Done: %s (could not be shown in the chat: disk full)" % made


def test_catalog_fixture_lists_every_family(m):
    assert {e["family"] for e in CATALOG["image"]} == {"zimage", "sdxl", "krea2", "anima", "flux2klein", "qwen_image21"}


@pytest.mark.parametrize("model", ["sdxl", "pony"])
async def test_an_unknown_generator_is_an_error_naming_the_generators(tool, comfy, events, model):
    out = await draw(tool, events, "a cat", model=model)
    assert out["status"] == "error" and out["error"].startswith("There is no generator '%s'. There are: " % model), out
    assert "zimage" in out["error"] and comfy.graphs == []
