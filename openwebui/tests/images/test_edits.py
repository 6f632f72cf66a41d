"""Edits, pose, view and outfit: the mode table, the edit graph, the pose skeleton and batches."""
import pytest

from fakes.fake_comfyui import image_output
from imgkit import chat_server, m, tool  # noqa: F401  fixtures
from imgkit import META, REQUEST, USER, data_url, graph_classes, link_errors, nodes_of, png_bytes, user_msg

PHOTOS = [png_bytes(40 + i, 40, (30 * i, 100, 200)) for i in range(5)]


def chat(n=1, text="please"):
    return [user_msg(text, [data_url(p) for p in PHOTOS[:n]])]


async def call(tool, name, events, messages=None, **kw):
    return await getattr(tool, name)(__user__=USER, __event_emitter__=events, __chat_id__="chat1",
                                     __messages__=messages if messages is not None else chat(), **kw)


def edit_graphs(comfy):
    return [g for g in comfy.graphs if "TextEncodeQwenImageEditPlus" in graph_classes(g)]


def loras(g):
    return [n["lora_name"].split("_2511")[0] for n in nodes_of(g, "LoraLoaderModelOnly")]


def sampler(g):
    k = nodes_of(g, "KSampler")[0]
    return k["steps"], k["cfg"]


@pytest.mark.parametrize("quality, valve, steps, cfg, lightning", [
    ("BEST", "fast", 20, 4.0, False), ("", "fast", 4, 1.0, True), ("", "best", 20, 4.0, False),
    ("fast", "best", 4, 1.0, True),
])
async def test_edit_quality(tool, comfy, events, quality, valve, steps, cfg, lightning):
    tool.valves.edit_quality = valve
    out = await call(tool, "edit_image", events, instruction="make the sky pink", quality=quality, seed=5)
    assert out["status"] == "ok" and out["mode"] == ("fast" if lightning else "best")
    g = edit_graphs(comfy)[-1]
    assert sampler(g) == (steps, cfg) and loras(g) == (["lightning"] if lightning else [])
    assert out["next"].startswith("Already shown: do NOT write links") and 'quality="best"' in out["next"]


async def test_the_edit_graph(tool, comfy, events, m):
    out = await call(tool, "edit_image", events, chat(3), instruction="put the cat from image 2 on the sofa of image 1",
                     images="attached", seed=11)
    g = edit_graphs(comfy)[-1]
    assert link_errors(g) == []
    classes = graph_classes(g)
    assert classes[:2] == ["UNETLoader", "LoraLoaderModelOnly"]
    assert classes.index("ModelSamplingAuraFlow") < classes.index("CFGNorm") < classes.index("CLIPLoader")
    assert nodes_of(g, "ModelSamplingAuraFlow")[0]["shift"] == 3.1 and nodes_of(g, "CFGNorm")[0]["strength"] == 1.0
    assert len(nodes_of(g, "LoadImage")) == 3 and len(nodes_of(g, "ImageScaleToTotalPixels")) == 1
    pos, neg = nodes_of(g, "TextEncodeQwenImageEditPlus")
    assert {"image1", "image2", "image3"} <= set(pos) and neg["prompt"] == ""
    assert pos["prompt"] == "put the cat from image 2 on the sofa of image 1"
    assert [n["reference_latents_method"] for n in nodes_of(g, "FluxKontextMultiReferenceLatentMethod")] == [
        "index_timestep_zero"] * 2
    k = nodes_of(g, "KSampler")[0]
    assert (k["sampler_name"], k["scheduler"], k["seed"], k["denoise"]) == ("euler", "simple", 11, 1.0)
    assert nodes_of(g, "SaveImage")[0]["filename_prefix"] == "studio/edit"
    e = m._History.of(tool.valves.history_dir, "chat1").get(out["id"])
    assert (e["kind"], e["model"], e["parent"]) == ("edit", "qwen-edit", ",".join(out["from"]))
    assert "✏️ Edit (Qwen Edit, fast, images: 3)…" in events.statuses()
    assert events.statuses()[-1] == "✅ Done: " + out["id"]


async def test_change_view_is_always_best_with_the_angles_lora(tool, comfy, events):
    out = await call(tool, "change_view", events, rotation="back left", elevation="high", distance="close")
    g = edit_graphs(comfy)[-1]
    assert out["mode"] == "best" and loras(g) == ["angles"] and sampler(g) == (20, 4.0)
    assert nodes_of(g, "TextEncodeQwenImageEditPlus")[0]["prompt"] == "<sks> back-left quarter view high-angle shot close-up"


@pytest.mark.parametrize("value, options, chosen", [
    ("left", "rot", "left side view"), ("left side", "rot", "left side view"),
    ("right", "rot", "right side view"), ("FRONT_VIEW", "rot", "front view"), ("xyz", "rot", "front view"),
    ("back", "rot", "back view"), ("BACK", "rot", "back view"), ("back view", "rot", "back view"), ("front", "rot", "front view"), ("left-back view", "rot", "back-left quarter view"),
    ("right-front", "rot", "front-right quarter view"), ("side view", "rot", "right side view"),
    ("view", "rot", "front view"), ("back view, from the left", "rot", "back-left quarter view"),
    ("high-angle view", "elev", "high-angle"), ("low angle shot", "elev", "low-angle"),
    ("eye level view", "elev", "eye-level"), ("elevated view", "elev", "elevated"),
    ("close-up shot", "dist", "close-up"), ("wide shot", "dist", "wide"), ("medium view", "dist", "medium"),
    ("high", "elev", "high-angle"), ("above", "elev", "eye-level"), ("low angle", "elev", "low-angle"),
    ("close", "dist", "close-up"), ("far", "dist", "medium"), ("wide", "dist", "wide"),
    ("front-left", "rot", "front-left quarter view"), ("back-left", "rot", "back-left quarter view"),
    ("back right", "rot", "back-right quarter view"), ("3/4 back view from behind", "rot", "back view"),
    ("front-left view", "rot", "front-left quarter view"), ("back-right view", "rot", "back-right quarter view"),
    ("left view", "rot", "left side view"), ("right view", "rot", "right side view"),
    ("the front right view, a bit closer", "rot", "front-right quarter view"), ("bright view", "rot", "front view"),
])
def test_closest_option(m, value, options, chosen):
    table = {"rot": m.VIEW_ROTATIONS, "elev": tuple(m.VIEW_ELEVATIONS), "dist": tuple(m.VIEW_DISTANCES)}[options]
    assert m._closest(value, table) == chosen


@pytest.mark.parametrize("rotation, said", [
    ("rear", "back view"), ("rear view", "back view"), ("behind", "back view"), ("from behind", "back view"),
    ("Seen from BEHIND", "back view"), ("from the rear", "back view"), ("rear-left", "back-left quarter view"),
    ("behind, right", "back-right quarter view"), ("from the left", "left side view"), ("", "front-right quarter view"),
    ("back", "back view"), ("front", "front view"),
    ("сзади", "back view"), ("со спины", "back view"), ("вид сзади", "back view"), ("спереди", "front view"),
    ("анфас", "front view"), ("слева", "left side view"), ("справа", "right side view"),
    ("сбоку", "right side view"), ("в профиль", "right side view"), ("profile", "right side view"),
    ("left profile", "left side view"), ("сзади слева", "back-left quarter view"),
])
async def test_change_view_reads_the_words_for_behind(tool, comfy, events, rotation, said):
    out = await call(tool, "change_view", events, rotation=rotation)
    assert out["status"] == "ok", out
    assert nodes_of(edit_graphs(comfy)[-1], "TextEncodeQwenImageEditPlus")[0]["prompt"] == (
        "<sks> %s eye-level shot medium shot" % said)


@pytest.mark.parametrize("rotation", ["xyz", "upside down", "diagonal", "bright view"])
async def test_change_view_says_when_no_view_matches(tool, comfy, events, rotation):
    out = await call(tool, "change_view", events, rotation=rotation)
    assert out["status"] == "error" and out["error"].startswith('rotation "%s" names no view: use one of front view, '
                                                                'front-right quarter view' % rotation), out
    assert comfy.graphs == []


def pose_ref_chat():
    return [user_msg("like this", [data_url(PHOTOS[0]), data_url(PHOTOS[1])])]


async def test_pose_reference_without_the_pose_reader_uses_the_photo(tool, comfy, events):
    out = await call(tool, "change_pose", events, pose_ref_chat(), image="attached:1", pose_reference="attached:2",
                     pose="hands up.")
    g = edit_graphs(comfy)[-1]
    assert out["status"] == "ok" and out["mode"] == "fast" and len(comfy.graphs) == 1
    assert loras(g) == ["lightning", "pose_base", "pose_helper"]
    assert nodes_of(g, "TextEncodeQwenImageEditPlus")[0]["prompt"].startswith(
        "Make the person in image 1 do the exact same pose of the person in image 2.")
    assert nodes_of(g, "TextEncodeQwenImageEditPlus")[0]["prompt"].endswith(" hands up.")


@pytest.mark.parametrize("bones, skeleton_used", [(True, True), (False, False)])
async def test_pose_skeleton_replaces_the_reference_when_it_has_bones(tool, comfy, events, bones, skeleton_used):
    comfy.models["checkpoints"].append("models/sdpose_wholebody_fp16.safetensors")
    skel = png_bytes(100, 100, (0, 0, 0))
    if bones:
        from PIL import Image, ImageDraw
        import io
        img = Image.new("RGB", (100, 100))
        ImageDraw.Draw(img).line((10, 10, 90, 90), fill=(255, 80, 0), width=4)
        buf = io.BytesIO()
        img.save(buf, "PNG")
        skel = buf.getvalue()
    comfy.output_bytes = skel
    comfy.outputs = {"9": {"images": [image_output("out.png", "studio")]}}
    await call(tool, "change_pose", events, pose_ref_chat(), image="attached:1", pose_reference="attached:2")
    pose_graph = comfy.graphs[0]
    assert link_errors(pose_graph) == [] and "SDPoseKeypointExtractor" in graph_classes(pose_graph)
    drawn = nodes_of(pose_graph, "SDPoseDrawKeypoints")[0]
    assert drawn["draw_face"] is False and drawn["draw_body"] is True and drawn["score_threshold"] == 0.3
    text = nodes_of(edit_graphs(comfy)[-1], "TextEncodeQwenImageEditPlus")[0]["prompt"]
    assert ("pose skeleton in image 2" in text) is skeleton_used
    assert "✏️ Taking the pose from the reference (SDPose)…" in events.statuses()


async def test_a_failing_pose_reader_falls_back_quietly(tool, comfy, events, capsys):
    comfy.models["checkpoints"].append("sdpose_wholebody_fp16.safetensors")
    comfy.error = "out of memory"
    out = await call(tool, "change_pose", events, pose_ref_chat(), image="attached:1", pose_reference="attached:2")
    assert "pose skeleton failed, using the photo" in capsys.readouterr().err
    texts = [nodes_of(g, "TextEncodeQwenImageEditPlus")[0]["prompt"] for g in edit_graphs(comfy)]
    assert len(texts) == 1 and "exact same pose of the person in image 2" in texts[0]  # the photo went on
    assert out["status"] == "error" and "out of memory" in out["error"]  # and failed on its own


@pytest.mark.parametrize("name, kw, error", [
    ("change_pose", {}, "Describe the pose (pose=...) or give pose_reference."),
    ("change_outfit", {"pose_reference": "attached:1"}, "Describe the outfit (outfit=...) or give outfit_reference."),
    ("change_outfit", {"outfit": "   "}, "Describe the outfit (outfit=...) or give outfit_reference."),
])
async def test_missing_descriptions(tool, comfy, events, name, kw, error):
    assert await call(tool, name, events, **kw) == {"status": "error", "error": error} and comfy.graphs == []


async def test_a_missing_reference_is_named(tool, events):
    out = await call(tool, "change_outfit", events, chat(1), outfit_reference="img9")
    assert out["status"] == "error" and out["error"].startswith('"img9" names no picture: no img9 in this chat.'), out


@pytest.mark.parametrize("name, kw", [("change_outfit", {"outfit_reference": "attached:2"}),
                                      ("change_pose", {"pose_reference": "attached:2"})])
async def test_a_blank_image_beside_a_reference_is_the_obvious_picture(tool, events, name, kw):
    out = await call(tool, name, events, chat(2), image="  ", **kw)
    assert out["status"] == "ok" and len(out["from"]) == 2, out


@pytest.mark.parametrize("kw, label, text, lora_list, mode", [
    ({"outfit": "a red dress."}, "Outfit",
     "Change only the clothes to a red dress. Keep the exact same subject (person, character or animal): face, "
     "identity, hair or fur, body proportions, the same pose and the same background.", ["lightning"], "fast"),
    ({"outfit": "a red dress", "pose": "sitting."}, "Outfit and pose",
     "Change only the clothes to a red dress. Change the pose: sitting. Keep the exact same subject (person, character "
     "or animal): face, identity, hair or fur, body proportions, the same background.", ["lightning"], "fast"),
    ({"outfit_reference": "attached:2", "pose": "walking"}, "Outfit from reference",
     None, ["tryon"], "best"),
    ({"outfit_reference": "attached:2", "pose_reference": "attached:2", "outfit": "with a hat"},
     "Outfit and pose from references", None, ["lightning", "pose_base", "pose_helper", "tryon"], "fast"),
])
async def test_outfit_modes(tool, comfy, events, kw, label, text, lora_list, mode):
    out = await call(tool, "change_outfit", events, chat(2), image="attached:1", **kw)
    g = edit_graphs(comfy)[-1]
    assert out["mode"] == mode and loras(g) == lora_list
    prompt = nodes_of(g, "TextEncodeQwenImageEditPlus")[0]["prompt"]
    if text:
        assert prompt == text
    elif "pose_reference" in kw:
        assert prompt.startswith("tryon_clothes Dress image 1 in the outfit from image 2.") and prompt.endswith(" with a hat")
    else:
        assert prompt.startswith("tryon_clothes Change the outfit of image 1") and prompt.endswith(
            " Change the pose: walking.")
    assert any(s.startswith("✏️ " + label + " (Qwen Edit") for s in events.statuses())


async def test_outfit_words_with_a_pose_reference_use_the_reference(tool, comfy, events):
    out = await call(tool, "change_outfit", events, chat(2), outfit="a red dress.", pose_reference="attached:2")
    assert out["status"] == "ok" and out["from"] == ["img1", "img2"] and out["mode"] == "fast"
    g = edit_graphs(comfy)[-1]
    assert loras(g) == ["lightning", "pose_base", "pose_helper"] and len(nodes_of(g, "LoadImage")) == 2
    assert nodes_of(g, "TextEncodeQwenImageEditPlus")[0]["prompt"] == (
        "Change only the clothes of the person in image 1 to a red dress, and make the person in image 1 do the exact "
        "same pose of the person in image 2. Keep face, body proportions and background of image 1.")
    assert any(s.startswith("✏️ Outfit and pose from reference (Qwen Edit") for s in events.statuses())


@pytest.mark.parametrize("kw, photos, used, refused", [
    ({"outfit_reference": "attached"}, 2, ["img1", "img2"], None),
    ({"outfit_reference": "attached", "pose_reference": "attached"}, 2, ["img1", "img2", "img2"], None),
    ({"outfit_reference": "attached"}, 1, None, "outfit_reference"),
    ({"outfit_reference": "attached:1"}, 2, None, "outfit_reference"),
    ({"outfit_reference": "attached:2", "pose_reference": "attached:1"}, 2, None, "pose_reference"),
    ({"outfit": "jeans", "pose_reference": "attached"}, 1, None, "pose_reference"),
])
async def test_a_reference_is_never_the_picture_being_changed(tool, comfy, events, kw, photos, used, refused):
    out = await call(tool, "change_outfit", events, chat(photos), **kw)
    if used:
        assert out["status"] == "ok" and out["from"] == used, out
    else:
        assert out["status"] == "error" and out["error"].startswith(
            '%s "%s" is the picture being changed (img1), not a reference.' % (refused, kw[refused])), out
        assert edit_graphs(comfy) == []


async def test_a_pose_reference_is_never_the_picture_being_changed(tool, comfy, events):
    out = await call(tool, "change_pose", events, chat(1), pose_reference="attached")
    assert out["status"] == "error" and out["error"].startswith('pose_reference "attached" is the picture being changed')


async def test_a_nude_request_adds_the_nsfw_lora_last_and_the_style(tool, comfy, events, m):
    await call(tool, "edit_image", events, instruction="make her naked on the beach", nude=True)
    g = edit_graphs(comfy)[-1]
    assert loras(g) == ["lightning", "nsfw"]
    assert nodes_of(g, "TextEncodeQwenImageEditPlus")[0]["prompt"] == "make her naked on the beach " + m.METART_STYLE


# (tool, its words, whether they plainly ask to bare a person); colours, make-up and things are ordinary edits
NUDE_ASKED = [
    ("edit_image", {"instruction": "make her naked on the beach"}, True),
    ("edit_image", {"instruction": "Topless, at the pool"}, True),
    ("edit_image", {"instruction": "undress her"}, True),
    ("edit_image", {"instruction": "full nudity, artistic"}, True),
    ("edit_image", {"instruction": "remove all her clothes"}, True),
    ("edit_image", {"instruction": "take off his clothes"}, True),
    ("edit_image", {"instruction": "a nude-colored dress, and make her topless"}, True),
    ("edit_image", {"instruction": "her nakedness hidden by nothing"}, True),
    ("edit_image", {"instruction": "разденьте её"}, True),
    ("edit_image", {"instruction": "сними с неё всю одежду"}, True),
    ("edit_image", {"instruction": "убери одежду с девушки"}, True),
    ("edit_image", {"instruction": "сними с неё куртку"}, False),
    ("edit_image", {"instruction": "убери одежду со стула"}, False),
    ("edit_image", {"instruction": "сделай её голой"}, True),
    ("edit_image", {"instruction": "она голая на пляже"}, True),
    ("edit_image", {"instruction": "сделай их голыми"}, True),
    ("edit_image", {"instruction": "голое тело"}, True),
    ("edit_image", {"instruction": "пусть плавает голышом"}, True),
    ("edit_image", {"instruction": "a nude woman on the beach"}, True),
    ("edit_image", {"instruction": "сними с неё всю одежду"}, True),
    ("change_pose", {"pose": "lying naked on the sand"}, True),
    ("change_outfit", {"outfit": "nothing at all, fully naked"}, True),
    ("change_outfit", {"outfit": "без одежды"}, True),
    ("edit_image", {"instruction": "change her nails to nude"}, False),
    ("edit_image", {"instruction": "make her lips nude"}, False),
    ("edit_image", {"instruction": "a nude, flowy midi dress"}, False),
    ("edit_image", {"instruction": "nude/black heels"}, False),
    ("edit_image", {"instruction": "nude linen dress"}, False),
    ("edit_image", {"instruction": "switch her shoes to nude ones"}, False),
    ("edit_image", {"instruction": "remove the clothes from the chair"}, False),
    ("edit_image", {"instruction": "put a naked cake on the table"}, False),
    ("edit_image", {"instruction": "a nude portrait in the studio"}, False),
    ("edit_image", {"instruction": "give her nude lipstick"}, False),
    ("edit_image", {"instruction": "visible to the naked eye"}, False),
    ("edit_image", {"instruction": "take off her jacket"}, False),
    ("edit_image", {"instruction": "undress the mannequin in the window"}, False),
    ("edit_image", {"instruction": "give her nude women's sandals"}, False),
    ("edit_image", {"instruction": "сними с вешалки одежду"}, False),
    ("edit_image", {"instruction": "the uncensored version, without the black bar"}, False),
    ("edit_image", {"instruction": "помада цвета ню"}, False),
    ("edit_image", {"instruction": "макияж в стиле ню"}, False),
    ("edit_image", {"instruction": "платье с голой спиной"}, False),
    ("edit_image", {"instruction": "она ловит рыбу голой рукой"}, False),
    ("edit_image", {"instruction": "голая стена за ней"}, False),
    ("edit_image", {"instruction": "платье с обнажёнными плечами"}, False),
    ("edit_image", {"instruction": "её в раздевалке спортзала"}, False),
    ("change_pose", {"pose": "holding her nude heels in one hand"}, False),
    ("change_outfit", {"outfit": "a nude linen dress with nude kitten heels"}, False),
    ("change_outfit", {"outfit": "нюдовое платье и туфли цвета ню"}, False),
    # the bare word on a thing, and a person "in" a bare room
    ("change_outfit", {"outfit": "a red dress with a naked back"}, False),
    ("edit_image", {"instruction": "a red dress with a naked back"}, False),
    ("change_outfit", {"outfit": "a t-shirt with a topless car print"}, False),
    ("edit_image", {"instruction": "give her a t-shirt with a topless car print"}, False),
    ("change_pose", {"pose": "leaning on a naked tree trunk"}, False),
    ("edit_image", {"instruction": "модель в голой комнате"}, False),
    ("change_outfit", {"outfit": "платье, она в голой комнате"}, False),
    ("change_pose", {"pose": "standing topless on the beach"}, True),
    ("change_outfit", {"outfit": "topless, only jeans"}, True),
    ("edit_image", {"instruction": "make her naked and smiling"}, True),
    ("edit_image", {"instruction": "модель голая в комнате"}, True),
    # a bare word joined to a thing, and "nude" about her body or about a colour
    ("change_outfit", {"outfit": "a naked-back evening gown"}, False),
    ("change_pose", {"pose": "holding a topless-bus model"}, False),
    ("edit_image", {"instruction": "paint her nails and make them nude"}, False),
    ("edit_image", {"instruction": "make her nude-toned"}, False),
    ("edit_image", {"instruction": "make her nude"}, True),
    ("edit_image", {"instruction": "make her fully nude on the beach"}, True),
    ("edit_image", {"instruction": "completely naked, lying on the bed"}, True),
]


@pytest.mark.parametrize("name, kw, asks", NUDE_ASKED)
@pytest.mark.parametrize("nude", [True, "true", False, "false", None])
async def test_only_a_plain_request_the_chat_model_marks_makes_a_nude_edit(tool, comfy, events, m, name, kw, asks,
                                                                           nude):
    out = await call(tool, name, events, nude=nude, **kw)
    assert out["status"] == "ok", out
    g = edit_graphs(comfy)[-1]
    made = asks and nude in (True, "true")
    assert ("nsfw" in loras(g)) is made
    assert (m.METART_STYLE in nodes_of(g, "TextEncodeQwenImageEditPlus")[0]["prompt"]) is made


async def test_each_over_five_photos_queues_five_jobs(tool, comfy, events, m):
    out = await call(tool, "edit_image", events, chat(5, "make each of them a watercolour"), instruction="watercolour",
                     seed=40)
    assert out["status"] == "ok" and out["made"] == out["of"] == 5
    seeds = sorted(nodes_of(g, "KSampler")[0]["seed"] for g in edit_graphs(comfy))
    assert seeds == [40, 41, 42, 43, 44]
    assert [r["from"] for r in out["results"]] == [[f"img{i}"] for i in range(1, 6)]
    h = m._History.of(tool.valves.history_dir, "chat1")
    assert sorted(h.get(r["id"])["parent"] for r in out["results"]) == [f"img{i}" for i in range(1, 6)]
    assert events.statuses()[-1] == "✅ Done: 5 of 5"


ANSWER = {"role": "assistant", "content": "Done."}


@pytest.mark.parametrize("first, follow_up, kw", [
    # an edit of one photo, then a batch word about the people in the result
    ({"images": ""}, "now put a hat on every person", {}),
    ({"images": ""}, "a hat for each of them", {"each": True}),
    ({"images": ""}, "надень шляпы всем", {}),
    # a collage of three photos, then "every person in it"
    ({"images": "attached:1,attached:2,attached:3"}, "make every person in it smile", {}),
    ({"images": "attached:1,attached:2,attached:3"}, "пусть все улыбаются, всех сделай весёлыми", {"images": "default"}),
])
async def test_a_batch_word_after_a_made_picture_means_that_picture(tool, comfy, events, first, follow_up, kw):
    asked = chat(3, "make a picture of them")
    made = await call(tool, "edit_image", events, asked, instruction="a collage", **first)
    assert made["status"] == "ok" and "made" not in made
    out = await call(tool, "edit_image", events, asked + [ANSWER, user_msg(follow_up)], instruction=follow_up, **kw)
    assert out["status"] == "ok" and "made" not in out, out  # one picture: a plain call
    assert out["from"] == [made["id"]]
    assert len(edit_graphs(comfy)) == 2 and events.statuses()[-1] == "✅ Done: " + out["id"]


@pytest.mark.parametrize("said", ["make them hug each other", "put the two of them facing one another",
                                  "make each other's hats swap"])
async def test_words_about_the_people_together_are_no_batch(tool, comfy, events, said):
    out = await call(tool, "edit_image", events, chat(2, said), instruction=said, images="attached")
    assert out["status"] == "ok" and "made" not in out and out["from"] == ["img1", "img2"], out
    assert len(edit_graphs(comfy)) == 1


async def test_a_batch_word_takes_the_pictures_of_the_asking_message_only(tool, comfy, events, m):
    earlier = [user_msg("two old ones", [data_url(p) for p in PHOTOS[:2]]), ANSWER]
    out = await call(tool, "edit_image", events, earlier + [user_msg("make each a watercolour",
                                                                     [data_url(p) for p in PHOTOS[2:5]])],
                     instruction="watercolour")
    assert out["made"] == out["of"] == 3 and [r["from"] for r in out["results"]] == [["img1"], ["img2"], ["img3"]]
    h = m._History.of(tool.valves.history_dir, "chat1")
    assert [e["sha"] for e in h.items[:3]] == [m._sha(m._to_png(p)) for p in PHOTOS[2:5]]


@pytest.mark.parametrize("each, jobs", [("false", 1), ("no", 1), ("0", 1), (False, 1), ("true", 2), (True, 2)])
async def test_each_sent_as_text_reads_as_its_value(tool, comfy, events, each, jobs):
    out = await call(tool, "edit_image", events, chat(2, "make it a watercolour"), instruction="watercolour",
                     images="attached", each=each)
    assert out["status"] == "ok" and len(edit_graphs(comfy)) == jobs
    assert ("made" in out) is (jobs > 1)


@pytest.mark.parametrize("refused, shown, last", [
    ("disk full", False, "⚠️ Done: 2 of 2, 2 could not be shown in the chat (disk full)"),
    (None, True, "✅ Done: 2 of 2"),
])
async def test_a_batch_reports_what_the_chat_stored(tool, comfy, events, chat_server, refused, shown, last):
    chat_server.fail_upload = refused
    out = await call(tool, "edit_image", events, chat(2, "each"), instruction="watercolour", each=True,
                     __request__=REQUEST, __metadata__=META)
    assert (out["made"], out["shown_to_user"], events.statuses()[-1]) == (2, shown, last)
    assert ("show_note" in out) is not shown and (events.files() == []) is not shown


# "all of them" gathers the pictures: one picture of them all, never an edit of each
GROUP_WORDS = ["Put all of them next to each other on a beach", "Put all of them side by side",
               "Make all of them hug", "Поставь всех рядом друг с другом", "all of them as watercolours"]


@pytest.mark.parametrize("said", GROUP_WORDS + ["all of them side by side, each in a hat"])
async def test_a_group_picture_is_one_picture(tool, comfy, events, said):
    out = await call(tool, "edit_image", events, chat(3, said), instruction=said, images="attached")
    assert out["status"] == "ok" and "made" not in out and out["from"] == ["img1", "img2", "img3"], out
    assert len(edit_graphs(comfy)) == 1


@pytest.mark.parametrize("said", ["all of them, one-by-one, as watercolours", "все по-отдельности акварелью",
                                  "сделай их отдельно акварелью"])
async def test_words_for_each_picture_as_typed_edit_each(tool, comfy, events, said):
    out = await call(tool, "edit_image", events, chat(3, said), instruction="watercolour")
    assert out["made"] == out["of"] == 3 and [r["from"] for r in out["results"]] == [["img1"], ["img2"], ["img3"]]
    assert len(edit_graphs(comfy)) == 3


async def test_a_missing_task_lora_names_its_file(tool, comfy, events):
    comfy.models["loras"].remove("angles_2511.safetensors")
    out = await call(tool, "change_view", events)
    assert out["status"] == "error" and out["error"].startswith(
        "LoRA angles_2511.safetensors is missing from the models folder (Lora). This mode needs it")


@pytest.mark.parametrize("said", ["Put all of them together on one beach", "Combine all these photos into one picture",
                                  "Объедини всех с этих фото на одной картинке", "make a hat for each of them"])
@pytest.mark.parametrize("each", [False, "false"])
async def test_the_models_each_false_wins_over_batch_words(tool, comfy, events, said, each):
    out = await call(tool, "edit_image", events, chat(3, said), instruction="images 1, 2 and 3 on one beach",
                     images="attached", each=each)
    assert out["status"] == "ok" and "made" not in out and out["from"] == ["img1", "img2", "img3"], out
    assert len(edit_graphs(comfy)) == 1


@pytest.mark.parametrize("said, each", [
    ("Put all of them together on one beach", False), ("Combine all these photos into one picture", False),
    ("Объедини всех с этих фото на одной картинке", False), ("сделай всех вместе на одном фото", False),
    ("a group photo of all of them", False), ("a collage of all these photos", False),
    ("all of them as watercolours", False), ("оживи всех", False), ("сделай каждую в одном стиле", True),
    # other words for one shared picture
    ("Put all of them at one table", False), ("Put all of them in a row on the same sofa", False),
    ("Сделай из всех этих фото одну картинку", False), ("Помести всех в один кадр", False),
    ("Всех на общий снимок", False), ("Put a hat on each person in one photo", False),
    # each picture named on its own: what they share is what each gets
    ("Give each photo the same background", True), ("Put each of them on the same background", True),
    ("Make every picture in the same style", True), ("Сделай каждую картинку на одном фоне", True),
    ("Put each of them together on one beach", False),
    # words that ask for each picture on its own
    ("make each a watercolour", True), ("every picture as a sticker", True), ("one by one, please", True),
    ("do them separately", True), ("Сделай каждую акварелью", True), ("по отдельности, пожалуйста", True),
    # the same words as people type them: hyphens, upper case, other word orders, mixed languages
    ("all of them, one-by-one", True), ("one after the other, please", True), ("one at a time", True),
    ("все по-отдельности", True), ("сделай их отдельно акварелью", True), ("EVERY SINGLE PHOTO AS A STICKER", True),
    ("Сделай из каждой фотки стикер", True), ("make each photo акварелью", True), ("each one of these as a sticker", True),
    ("all of them side by side, each in a hat", False), ("сделай всех рядом, каждому шляпу", False),
    ("make every attached image a sticker", True), ("every last photo as a sticker", True),
    ("обработай пачкой в акварель", True), ("give every attached photo the same background", True),
])
def test_only_words_for_each_picture_on_its_own_ask_for_a_batch(m, said, each):
    assert m._wants_each([user_msg(said)]) is each


# -- a regeneration with a suggestion --


def stored(mid, text, pictures=()):
    """A user message as the chat server loads it from its database for the model: with its id."""
    return dict(user_msg(text, pictures), id=mid)


# "Suggest a change", "Add Details" and "More Concise" send the words as one more user message after the one the
# answer replies to, which __metadata__["user_message_id"] names
SUGGESTION = {"role": "user", "content": "Add details: a wide straw hat"}


def asking(answer, message):
    return {"chat_id": "chat1", "message_id": answer, "user_message_id": message}


async def test_a_regeneration_with_a_suggestion_edits_the_picture_on_screen_and_so_does_the_next_turn(
        tool, comfy, events):
    asked = stored("u1", "put a hat on her", [data_url(PHOTOS[0])])
    refused = await call(tool, "edit_image", events, [asked], instruction="a hat", __metadata__=asking("a1", "u1"))
    shown = await call(tool, "edit_image", events, [asked, SUGGESTION], instruction="a wide straw hat",
                       __metadata__=asking("a2", "u1"))
    assert (refused["from"], shown["from"]) == (["img1"], ["img1"]), (refused, shown)
    follow = [asked, {"role": "assistant", "content": "Done.", "id": "a2"}, stored("u2", "now make it red")]
    out = await call(tool, "edit_image", events, follow, instruction="a red hat", __metadata__=asking("a3", "u2"))
    assert out["from"] == [shown["id"]], out


def browsers(text, pictures=()):
    """A user message as the browser sends it in a temporary chat: its role and content, no id."""
    m = user_msg(text, pictures)
    return {"role": "user", "content": m["content"]}


def temporary(answer, message, text):
    return {"chat_id": "local:t1", "message_id": answer, "user_message_id": message,
            "user_message": {"id": message, "role": "user", "content": text, "parentId": None}}


async def test_a_regeneration_with_a_suggestion_in_a_temporary_chat_edits_the_picture_on_screen(tool, comfy, events):
    asked = browsers("put a hat on her", [data_url(PHOTOS[0])])
    refused = await call(tool, "edit_image", events, [asked], instruction="a hat",
                         __metadata__=temporary("a1", "u1", "put a hat on her"))
    shown = await call(tool, "edit_image", events, [asked, SUGGESTION], instruction="a wide straw hat",
                       __metadata__=temporary("a2", "u1", "put a hat on her"))
    assert (refused["from"], shown["from"]) == (["img1"], ["img1"]), (refused, shown)
    follow = [asked, {"role": "assistant", "content": "Done."}, browsers("now make it red")]
    out = await call(tool, "edit_image", events, follow, instruction="a red hat",
                     __metadata__=temporary("a3", "u2", "now make it red"))
    assert out["from"] == [shown["id"]], out


async def test_a_regenerated_batch_with_a_suggestion_edits_each_picture_of_the_asking_message(tool, comfy, events):
    asked = stored("u1", "make each a watercolour", [data_url(p) for p in PHOTOS[:3]])
    first = await call(tool, "edit_image", events, [asked], instruction="watercolour", __metadata__=asking("a1", "u1"))
    again = await call(tool, "edit_image", events, [asked, SUGGESTION], instruction="watercolour", each=True,
                       __metadata__=asking("a2", "u1"))
    assert first["made"] == again["made"] == 3, again
    assert [r["from"] for r in again["results"]] == [["img1"], ["img2"], ["img3"]]
