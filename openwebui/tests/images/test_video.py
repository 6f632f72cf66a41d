"""Videos and GIFs: frame counts, the Wan graph, extension, smoothing, GIF encoding and the player page."""
import html.parser
import io
import json

import numpy as np
import pytest
from PIL import Image, ImageSequence

from fakes.fake_comfyui import image_output
from imgkit import chat_server, m, tool  # noqa: F401  fixtures
from imgkit import META, REQUEST, USER, data_url, link_errors, mp4_bytes, nodes_of, png_bytes, user_msg, webp_bytes

PHOTO = png_bytes(96, 64, (200, 120, 40))


def video_out(comfy, data, name="video_00001_.mp4"):
    comfy.outputs = {"9": {"images": [image_output(name, "studio")]}}
    comfy.output_bytes = data


async def call(tool, name, events, messages=None, **kw):
    return await getattr(tool, name)(__user__=USER, __event_emitter__=events, __chat_id__="chat1",
                                     __messages__=messages or [user_msg("animate", [data_url(PHOTO)])], **kw)


def lengths(g, cls="WanImageToVideo"):
    return [n["length"] for n in nodes_of(g, cls)]


# -- lengths --


@pytest.mark.parametrize("seconds, seg, frames, passes", [
    (5, 81, 81, [80]), (7, 81, 113, [80, 32]), (20, 81, 321, [80, 80, 80, 80]), (5, 49, 81, [48, 32]),
    (20, 49, 321, [48] * 6 + [32]),
])
def test_frames_and_passes(m, seconds, seg, frames, passes):
    assert m._frames_of(seconds, 16) == frames and m._passes(frames - 1, seg) == passes


@pytest.mark.parametrize("valve, seg", [(81, 81), (49, 49), (50, 49), (120, 81), (3, 17), (0, 81)])
def test_pass_length_is_held_and_of_the_form_4n_plus_1(m, tool, valve, seg):
    tool.valves.video_segment = valve
    assert m._segment(tool.valves) == seg


def test_keyframe_lengths(m):
    assert m._keyframe_length(161, 2, 81) == 81 and m._keyframe_frames(2, 81) == 161
    assert m._keyframe_length(33, 4, 81) == 17  # held at 17
    assert m._keyframe_length(321, 1, 49) == 49


VIDEO_MODELS = [{"id": "rapid", "name": "Wan 2.2 Rapid"}, {"id": "remix", "name": "Wan Remix"},
                {"id": "wan", "name": "Wan 2.2 14B"}]


@pytest.mark.parametrize("want, chosen", [
    ("wan", "wan"), ("WAN ", "wan"), ("remix", "remix"), ("14b", "wan"), ("rapid", "rapid"), ("", "rapid"),
    ("nothing like it", "rapid"),
])
def test_the_video_model_asked_for_is_the_one_used(m, tool, want, chosen):
    tool.valves.catalog_json = json.dumps({"video": VIDEO_MODELS})
    tool.valves.video_model = "rapid"
    assert m._video_model(tool.valves, want)["id"] == chosen


# -- the Wan graph through the tools --


async def test_seven_seconds_make_two_chained_passes(tool, comfy, events, m):
    video_out(comfy, b"not a video")  # smoothing then falls back
    _, out = await call(tool, "animate_image", events, motion="she waves", seconds=7, seed=9)
    g = comfy.graphs[-1]
    assert link_errors(g) == [] and lengths(g) == [81, 33] and out["seconds"] == 7.0
    assert [n["seed"] for n in nodes_of(g, "KSampler")] == [9, 10]
    joined = nodes_of(g, "ImageBatch")
    assert len(joined) == 1 and nodes_of(g, "ImageFromBatch")[0] == {"image": nodes_of(g, "ImageFromBatch")[0]["image"],
                                                                    "batch_index": 80, "length": 1}
    assert nodes_of(g, "SaveVideo")[0] == {"video": nodes_of(g, "SaveVideo")[0]["video"], "filename_prefix": "studio/video",
                                           "format": "mp4", "format.codec": "h264"}
    assert nodes_of(g, "CreateVideo")[0]["fps"] == 16.0
    e = m._History.of(tool.valves.history_dir, "chat1").get(out["id"])
    assert (e["kind"], e["frames"], e["motion"], len(e["parts"])) == ("video", 113, "she waves", 2)
    assert out["timeline"] == e["parts"]


async def test_twenty_seconds_at_pass_length_49(tool, comfy, events):
    tool.valves.video_segment = 49
    video_out(comfy, b"x")
    _, out = await call(tool, "animate_image", events, motion="", seconds=30)
    g = comfy.graphs[-1]
    assert lengths(g) == [49] * 6 + [33] and out["seconds"] == 20.0 and link_errors(g) == []
    texts = {n["text"] for n in nodes_of(g, "CLIPTextEncode")}
    assert tool.valves and not any(t.startswith(". ") for t in texts)


@pytest.mark.parametrize("seconds, shown", [(1, 2.0), (30, 20.0)])
async def test_seconds_are_held_between_two_and_twenty(tool, comfy, events, seconds, shown):
    video_out(comfy, b"x")
    _, out = await call(tool, "animate_image", events, motion="x", seconds=seconds)
    assert out["seconds"] == shown


LENGTHS_SAID = [  # (what the model sent, the seconds it means)
    ("10", 10), ("10s", 10), ("10 s", 10), ("10 seconds", 10), ("10 sec", 10), ("7.5 s", 7.5), ("7,5 с", 7.5),
    ("10 секунд", 10), ("10 сек.", 10), (" 12 SECONDS ", 12), (10.0, 10), ("+10", 10),
    ("21 секунду", 21), ("0,25 min", 15), ("0.1 minutes", 6), ("0,1 мин", 6), ("0.1 минуты", 6),
]
LENGTHS_REFUSED = ["long", "ten seconds", "10 minutes or so", "10s-15s", True, float("nan"), "1e999"]


@pytest.mark.parametrize("said, value", LENGTHS_SAID)
async def test_a_length_sent_as_text_reads_as_its_value(tool, comfy, events, said, value):
    video_out(comfy, b"x")
    await call(tool, "animate_image", events, motion="x")  # 5 s
    _, longer = await call(tool, "extend_video", events, seconds=said)
    assert longer["status"] == "ok" and longer["seconds"] == m_seconds(value, 1, 20), longer
    _, out = await call(tool, "animate_image", events, motion="x", seconds=said)
    assert out["status"] == "ok" and out["seconds"] == m_seconds(value, 2, 20), out
    video_out(comfy, webp_bytes(25), "gif_00001_.webp")
    gif = await call(tool, "make_gif", events, motion="she nods", loop_style="bounce", seconds=said)
    # bounce renders half the length, at least 25 frames: 4 s (the longest) gives 33
    assert gif["status"] == "ok" and nodes_of(comfy.graphs[-1], "WanImageToVideo")[0]["length"] == 33


@pytest.mark.parametrize("said", LENGTHS_REFUSED)
@pytest.mark.parametrize("name", ["animate_image", "extend_video", "make_gif"])
async def test_a_length_that_is_no_length_is_refused(tool, comfy, events, m, name, said):
    m._History.of(tool.valves.history_dir, "chat1").add("studio/v.mp4", "video", "rapid", "x", "64x48", 1, frames=81)
    out = await call(tool, name, events, motion="x", seconds=said)
    out = out[1] if isinstance(out, tuple) else out
    assert out["status"] == "error" and out["error"].startswith("seconds must be a length in seconds"), out
    assert comfy.graphs == []


def m_seconds(value, low, high):
    """The length a video of that many seconds reports: 16 fps frames of the form 4n + 1."""
    held = max(low, min(high, value))
    return round((int(round(held * 16 / 4.0)) * 4) / 16.0, 1)


async def test_two_experts_split_their_steps(tool, comfy, events):
    video_out(comfy, b"x")
    _, out = await call(tool, "animate_image", events, motion="waves roll in", seconds=10, model="remix")
    g = comfy.graphs[-1]
    assert link_errors(g) == [] and lengths(g) == [81, 81]
    adv = nodes_of(g, "KSamplerAdvanced")
    assert [(a["start_at_step"], a["end_at_step"], a["add_noise"], a["return_with_leftover_noise"]) for a in adv] == [
        (0, 4, "enable", "enable"), (4, 10000, "disable", "disable")] * 2
    assert [n["shift"] for n in nodes_of(g, "ModelSamplingSD3")] == [8.0, 8.0]
    assert [n["strength_model"] for n in nodes_of(g, "LoraLoaderModelOnly")] == [0.9]
    assert nodes_of(g, "CLIPLoader")[0]["type"] == "wan"


TOP = 2 ** 64 - 1  # ComfyUI's largest seed
THREE = [data_url(png_bytes(96, 64, c)) for c in ((200, 0, 0), (0, 200, 0), (0, 0, 200))]


@pytest.mark.parametrize("name, kw, said, seeds", [
    # chained passes, keyframe gaps and batches each add to the seed: past the top they wrap to 0
    ("animate_image", dict(seconds=7), "go", [TOP, 0]),
    ("animate_image", dict(seconds=10, image="attached:1", keyframes="attached:2, attached:3"), "go", [TOP, 0]),
    ("make_gif", dict(loop=False), "make each a gif", [0, 1, TOP]),
    ("edit_image", dict(instruction="watercolour"), "make each a watercolour", [0, 1, TOP]),
])
async def test_a_seed_at_the_top_of_its_range_stays_in_range(tool, comfy, events, name, kw, said, seeds):
    video_out(comfy, webp_bytes(33), "gif_00001_.webp") if name == "make_gif" else video_out(comfy, b"x")
    await call(tool, name, events, [user_msg(said, THREE)], seed=TOP, **({"motion": "she walks"} if name != "edit_image"
                                                                         else {}), **kw)
    got = [n.get("seed", n.get("noise_seed")) for g in comfy.graphs for cls in ("KSampler", "RandomNoise")
           for n in nodes_of(g, cls)]
    assert sorted(got) == sorted(seeds), got


async def test_two_keyframes_over_ten_seconds(tool, comfy, events):
    video_out(comfy, b"x")
    pics = [data_url(png_bytes(96, 64, c)) for c in ((200, 0, 0), (0, 200, 0), (0, 0, 200))]
    _, out = await call(tool, "animate_image", events, [user_msg("go", pics)], motion="she walks", seconds=10,
                        image="attached:1", keyframes="attached:2, attached:3")
    g = comfy.graphs[-1]
    flf = nodes_of(g, "WanFirstLastFrameToVideo")
    assert link_errors(g) == [] and [n["length"] for n in flf] == [81, 81] and lengths(g) == []
    scaled = [nid for nid, n in sorted(g.items(), key=lambda kv: int(kv[0])) if n["class_type"] == "ImageScale"]
    assert flf[0]["start_image"][0] == scaled[0] and flf[1]["end_image"][0] == scaled[2]  # ends on keyframe 2
    assert out["keyframes"] == ["img2", "img3"] and out["seconds"] == 10.0


async def test_missing_keyframes_and_pictures(tool, comfy, events):
    out = await call(tool, "animate_image", events, [user_msg("x")], motion="x")
    assert out == {"status": "error", "error": "No picture to animate: ask the user to attach one or generate it first."}
    out = await call(tool, "animate_image", events, motion="x", keyframes="img42")
    assert out["error"].startswith('"img42" names no picture: no img42 in this chat.')
    out = await call(tool, "animate_image", events, motion="x", keyframes="Anna's photo")
    assert out["error"].startswith('"Anna\'s photo" names no picture: it is not a picture name')
    assert comfy.graphs == []


THREE = [data_url(png_bytes(96, 64, c)) for c in ((200, 0, 0), (0, 200, 0), (0, 0, 200))]


@pytest.mark.parametrize("name, out_name, data", [("animate_image", "video_00001_.mp4", b"x"),
                                                  ("make_gif", "gif_00001_.webp", webp_bytes(25))])
async def test_attached_keyframes_are_the_pictures_after_the_start(tool, comfy, events, name, out_name, data):
    video_out(comfy, data, out_name)
    got = await call(tool, name, events, [user_msg("go", THREE)], motion="she walks", keyframes="attached")
    out = got[1] if isinstance(got, tuple) else got
    g = comfy.graphs[-1]
    flf = nodes_of(g, "WanFirstLastFrameToVideo")
    assert out["status"] == "ok" and out["from"] == "img1" and out["keyframes"] == ["img2", "img3"], out
    assert len(flf) == (3 if name == "make_gif" else 2)  # a seamless GIF also goes from the last back to the start
    uploads = [n["image"] for n in nodes_of(g, "LoadImage")]
    assert len(uploads) == len(set(uploads)) == 3


@pytest.mark.parametrize("name", ["animate_image", "make_gif"])
@pytest.mark.parametrize("keyframes", ["attached:1", "attached", "img1"])
async def test_keyframes_naming_only_the_start_are_refused(tool, comfy, events, name, keyframes):
    out = await call(tool, name, events, motion="she walks", keyframes=keyframes)
    out = out[1] if isinstance(out, tuple) else out
    assert out["status"] == "error" and "names only the start picture img1" in out["error"], out
    assert comfy.graphs == []


@pytest.mark.parametrize("words, area", [("animate it", 399360), ("animate it in high quality", 921600),
                                         ("в высоком качестве, пожалуйста", 921600)])
async def test_high_res_needs_the_users_words(tool, comfy, events, m, words, area):
    video_out(comfy, b"x")
    _, out = await call(tool, "animate_image", events, [user_msg(words, [data_url(PHOTO)])], motion="x",
                        high_res=True)
    w, h = (int(x) for x in out["size"].split("x"))
    assert (w, h) == m._fit_pixels(96 / 64, area, 16)


@pytest.mark.parametrize("high_res, area", [("true", 921600), ("false", 399360), ("0", 399360), ("no", 399360),
                                            (0, 399360), (1, 921600)])
async def test_high_res_sent_as_text_reads_as_its_value(tool, comfy, events, m, high_res, area):
    video_out(comfy, b"x")
    _, out = await call(tool, "animate_image", events, [user_msg("in high quality", [data_url(PHOTO)])], motion="x",
                        high_res=high_res)
    assert out["size"] == "%dx%d" % m._fit_pixels(96 / 64, area, 16)


@pytest.mark.parametrize("loop, style", [("false", "once"), ("no", "once"), ("true", "bounce"), (False, "once")])
async def test_gif_loop_sent_as_text_reads_as_its_value(tool, comfy, events, loop, style):
    video_out(comfy, webp_bytes(25), "gif_00001_.webp")
    out = await call(tool, "make_gif", events, motion="she nods", loop_style="bounce", loop=loop)
    assert out["status"] == "ok" and out["loop_style"] == style


def test_an_empty_motion_gives_the_smoothness_text_alone(m):
    assert m._wan_text("") == m.WAN_SMOOTH.rstrip(".")
    assert m._wan_text("She turns.") == "She turns. " + m.WAN_SMOOTH.rstrip(".")


async def test_extending_a_video(tool, comfy, events, m):
    video_out(comfy, b"x")
    _, first = await call(tool, "animate_image", events, motion="a dog runs", seconds=5)
    page, out = await call(tool, "extend_video", events, seconds=10, motion="it jumps into the sea")
    assert first["size"].replace("x", "×") + " · 10 s · Wan Rapid" in page.body.decode()
    g = comfy.graphs[-1]
    assert link_errors(g) == [] and lengths(g) == [81]
    load = nodes_of(g, "LoadVideo")[0]
    assert load["file"].startswith("ext_") and comfy.uploads[-1]["type"] == "input"
    starts = [n for n in nodes_of(g, "ImageFromBatch") if n["length"] == 1]
    assert starts[0]["batch_index"] == 80  # the old video's last frame
    assert nodes_of(g, "ImageBatch")[0]["image1"][0] == next(
        nid for nid, n in g.items() if n["class_type"] == "GetVideoComponents")  # old frames kept as they were
    e = m._History.of(tool.valves.history_dir, "chat1").get(out["id"])
    assert (e["frames"], e["parent"], e["size"]) == (161, first["id"], first["size"])
    assert e["parts"] == ["a dog runs", "it jumps into the sea."]
    assert e["motion"] == "a dog runs Then: it jumps into the sea" and out["seconds"] == 10.0
    assert events.statuses()[-1] == "✅ Video extended: %s, 10 s" % out["id"]


async def test_extend_refusals(tool, comfy, events, m):
    out = await call(tool, "extend_video", events)
    assert out["error"] == "No video to extend: make one with animate_image first."
    h = m._History.of(tool.valves.history_dir, "chat1")
    h.add("studio/old.mp4", "video")
    assert (await call(tool, "extend_video", events))["error"].startswith("This video was made before extending")
    h.add("studio/v.mp4", "video", "rapid", "x", "640x480", 1, frames=161)
    for video in ("", "last", " LAST "):  # "last" names the chat's last video
        out = await call(tool, "extend_video", events, seconds=8, video=video)
        assert out["error"] == "The video is already 10 s long: give a longer length."
    assert (await call(tool, "extend_video", events, video="img9"))["error"].startswith("No video to extend")


@pytest.mark.parametrize("style, frames", [("seamless", 33), ("bounce", 25), ("flow", 41)])
async def test_gif_lengths(tool, comfy, events, style, frames):
    video_out(comfy, webp_bytes(frames), "gif_00001_.webp")
    out = await call(tool, "make_gif", events, seconds=2, loop_style=style, motion="hair in the wind")
    g = comfy.graphs[-1]
    assert link_errors(g) == [] and out["status"] == "ok", out
    if style == "seamless":
        flf = nodes_of(g, "WanFirstLastFrameToVideo")[0]
        assert flf["length"] == 33 and flf["start_image"] == flf["end_image"]
    else:
        assert lengths(g) == [frames]
    save = nodes_of(g, "SaveAnimatedWEBP")[0]
    assert (save["fps"], save["quality"], save["lossless"], save["filename_prefix"]) == (16.0, 92, False, "studio/gif")
    assert out["loop_style"] == style and out["frames"] == {"seamless": 32, "bounce": 48, "flow": 33}[style]


async def test_gif_of_a_tall_picture_and_its_delivery(tool, comfy, events, chat_server, m):
    tall = png_bytes(600, 1200)
    video_out(comfy, webp_bytes(33, 32, 64), "gif_00001_.webp")
    out = await tool.make_gif(motion="she blinks", __user__=USER, __event_emitter__=events, __chat_id__="chat1",
                              __messages__=[user_msg("gif", [data_url(tall)])], __request__=REQUEST,
                              __metadata__=META)
    g = comfy.graphs[-1]
    assert (nodes_of(g, "WanFirstLastFrameToVideo")[0]["width"], nodes_of(g, "WanFirstLastFrameToVideo")[0]["height"]) == (
        256, 512)
    assert out["size"] == "32x64" and out["seconds"] == 2.0 and out["next"].startswith("The GIF is already shown")
    gif = next(u for u in comfy.uploads if u["filename"].startswith("gif_"))
    assert gif["content_type"] == "image/gif" and gif["type"] == "output"
    assert chat_server.uploads[-1][1] == "studio_%s.gif" % out["id"]
    assert events.files()[-1] == [{"type": "image", "url": events.files()[-1][0]["url"]}]
    assert events.statuses()[-1].startswith("✅ GIF ready: %s, " % out["id"]) and events.statuses()[-1].endswith(" MB")
    assert m._History.of(tool.valves.history_dir, "chat1").get(out["id"])["kind"] == "gif"


async def test_a_gif_the_chat_refuses_stays_made_and_listed(tool, comfy, events, chat_server, m):
    video_out(comfy, webp_bytes(33), "gif_00001_.webp")
    chat_server.fail_upload = "disk full"
    out = await tool.make_gif(motion="she blinks", __user__=USER, __event_emitter__=events, __chat_id__="chat1",
                              __messages__=[user_msg("gif", [data_url(PHOTO)])], __request__=REQUEST,
                              __metadata__=META)
    assert out["status"] == "ok" and out["shown_to_user"] is False and out["show_error"] == "disk full"
    assert "already shown" not in out["next"].lower() and out["next"].startswith("It is NOT shown in the chat")
    assert m._History.of(tool.valves.history_dir, "chat1").get(out["id"])["kind"] == "gif"
    assert events.files() == [] and events.statuses()[-1].startswith("⚠️ GIF ready: %s, " % out["id"])
    assert events.statuses()[-1].endswith(" MB (could not be shown in the chat: disk full)")


async def test_gif_from_a_scene_draws_the_first_frame(tool, comfy, events, m):
    video_out(comfy, webp_bytes(33), "gif_00001_.webp")
    comfy.output_bytes = webp_bytes(33)
    out = await call(tool, "make_gif", events, [user_msg("a gif of a campfire")], scene="a campfire at night",
                     scene_model="zimage", aspect="16:9")
    assert out["status"] == "ok", out
    first = comfy.graphs[0]
    assert nodes_of(first, "EmptySD3LatentImage")[0]["width"] == 1344
    h = m._History.of(tool.valves.history_dir, "chat1")
    assert [e["kind"] for e in h.items] == ["generated", "gif"] and h.items[1]["parent"] == h.items[0]["id"]
    assert "🎨 Drawing the first frame: Z-Image Turbo…" in events.statuses()


@pytest.mark.parametrize("said", ["make each a gif", "gifs of them one-by-one", "оживи их по-отдельности"])
async def test_gif_each_over_three_pictures(tool, comfy, events, said):
    video_out(comfy, webp_bytes(33), "gif_00001_.webp")
    pics = [data_url(png_bytes(64, 64, (i * 80, 0, 0))) for i in range(3)]
    out = await call(tool, "make_gif", events, [user_msg(said, pics)], seed=3, loop=False)
    assert out["made"] == 3 and [r["loop_style"] for r in out["results"]] == ["once"] * 3
    assert sorted(nodes_of(g, "KSampler")[0]["seed"] for g in comfy.graphs) == [3, 4, 5]


@pytest.mark.parametrize("said", ["make a gif of all of them waving side by side", "оживи всех рядом друг с другом",
                                  "all of them side by side, each waving"])
async def test_a_gif_of_all_of_them_is_one_gif(tool, comfy, events, said):
    video_out(comfy, webp_bytes(33), "gif_00001_.webp")
    pics = [data_url(png_bytes(64, 64, (i * 80, 0, 0))) for i in range(3)]
    out = await call(tool, "make_gif", events, [user_msg(said, pics)], motion="they wave", loop=False)
    assert out["status"] == "ok" and "made" not in out, out
    assert len(comfy.graphs) == 1


async def test_a_gif_of_each_after_a_made_picture_is_the_made_picture(tool, comfy, events, m):
    pics = [data_url(png_bytes(64, 64, (i * 80, 0, 0))) for i in range(3)]
    asked = [user_msg("a collage of these", pics)]
    collage = m._History.of(tool.valves.history_dir, "chat1")
    await m._resolve_images(tool.valves, "attached", 3, asked, [], collage, USER)  # the photos, then the collage
    made = collage.add("studio/collage.png", "edit", "qwen-edit", "a collage")
    comfy.files[("studio", "collage.png")] = png_bytes(64, 64, (0, 200, 0))
    video_out(comfy, webp_bytes(33), "gif_00001_.webp")
    follow = asked + [{"role": "assistant", "content": "Done."}, user_msg("make a gif where every person waves")]
    out = await call(tool, "make_gif", events, follow, motion="everyone waves", loop=False)
    assert out["status"] == "ok" and "made" not in out and out["from"] == made, out
    assert len(comfy.graphs) == 1


async def test_gif_each_plans_every_picture_in_turn(tool, comfy, events, ollama, m):
    tool.valves.prompt_enhancer = True
    ollama.installed = ["qwen3:8b"]
    ollama.chat_replies = ['{"motion": "The flag ripples steadily in the wind.", "loop": "flow"}',
                           '{"motion": "She nods slowly and smiles warmly.", "loop": "bounce"}']
    video_out(comfy, webp_bytes(41), "gif_00001_.webp")
    pics = [data_url(png_bytes(64, 64, (i * 80, 0, 0))) for i in range(2)]
    out = await tool.make_gif(__user__=USER, __event_emitter__=events, __chat_id__="chat1", each=True,
                              __messages__=[user_msg("gifs", pics)], __model__={"id": "qwen3:8b"})
    by_source = {r["from"]: (r["motion"], r["loop_style"]) for r in out["results"]}
    assert by_source == {"img1": ("The flag ripples steadily in the wind.", "flow"),
                         "img2": ("She nods slowly and smiles warmly.", "bounce")}
    assert "⚙️ Working out the motion of picture 2/2…" in events.statuses()
    assert m._ACTIVITY == {}


# -- GIF encoding --


def gif_frames(data):
    img = Image.open(io.BytesIO(data))
    return [(f.copy(), f.info.get("duration")) for f in ImageSequence.Iterator(img)]


@pytest.mark.parametrize("style, rendered, played", [("bounce", 25, 48), ("flow", 41, 33), ("seamless", 33, 32),
                                                     ("once", 20, 20)])
def test_webp_to_gif_frame_counts_and_delays(m, style, rendered, played):
    data, size, count = m._webp_to_gif(webp_bytes(rendered), 16, style, None)
    frames = gif_frames(data)
    assert count == played == len(frames) and size == (64, 64)
    assert {d for _, d in frames} == {60}
    assert Image.open(io.BytesIO(data)).info.get("loop") == 0


@pytest.mark.parametrize("fps, delay", [(16, 60), (24, 40), (8, 120), (60, 20), (100, 20)])
def test_gif_delay(m, fps, delay):
    assert m._gif_delay(fps) == delay


def test_sticker_corners_stay_transparent_in_every_frame(m):
    a = np.full((64, 64), 255, np.uint8)
    a[:10, :10] = 0
    sticker = png_bytes(64, 64, (200, 30, 30), "RGBA", a)
    data, _, count = m._webp_to_gif(webp_bytes(10), 16, "once", m._alpha_mask(sticker))
    img = Image.open(io.BytesIO(data))
    assert img.info.get("transparency") == 255
    for f in ImageSequence.Iterator(img):
        rgba = np.asarray(f.convert("RGBA"))
        assert rgba[2, 2, 3] == 0 and rgba[40, 40, 3] == 255


def test_a_gif_over_the_cap_is_made_again_smaller(m, monkeypatch):
    rng = np.random.default_rng(5)
    frames = [Image.fromarray(rng.integers(0, 255, (400, 400, 3), dtype=np.uint8)) for _ in range(6)]
    buf = io.BytesIO()
    frames[0].save(buf, "WEBP", save_all=True, append_images=frames[1:], lossless=True)
    full, _, _ = m._webp_to_gif(buf.getvalue(), 16, "once", None)
    monkeypatch.setattr(m, "GIF_MAX_BYTES", len(full) - 1)  # the full size is just over the cap
    data, size, _ = m._webp_to_gif(buf.getvalue(), 16, "once", None)
    assert size == (340, 340) and len(data) < len(full)


# -- smoothing --


def probe(data):
    import av

    with av.open(io.BytesIO(data)) as c:
        s = c.streams.video[0]
        n = sum(1 for _ in c.decode(s))
        return n, s.codec_context.name, s.codec_context.pix_fmt, float(s.average_rate)


def test_the_encoder_is_in_the_wheel():
    import av

    assert av.codec.Codec("libx264", "w").name == "libx264"  # without it no smoothed video can be written


def test_smoothing_doubles_the_frame_rate(m):
    src = mp4_bytes(9)
    n, codec, pix, rate = probe(m._smooth_mp4(src))
    assert (n, codec, pix, rate) == ((9 - 1) * 2 + 1, "h264", "yuv420p", 32.0)


def test_smoothed_in_between_frame_lies_between_its_neighbours(m):
    import av

    out = m._smooth_mp4(mp4_bytes(3, 64, 48))
    with av.open(io.BytesIO(out)) as c:
        f = [x.to_ndarray(format="rgb24").astype(float) for x in c.decode(video=0)]
    mid = f[1][:, 8:56]
    assert np.abs(mid - (f[0][:, 8:56] + f[2][:, 8:56]) / 2).mean() < 12


async def test_one_frame_and_broken_videos_are_shown_as_made(m, tool, events, capsys):
    one = mp4_bytes(1)
    assert m._smooth_mp4(one) == one
    assert await m._smoothed(tool.valves, b"broken", m._Emitter(events)) == b"broken"
    assert "frame interpolation failed" in capsys.readouterr().err
    tool.valves.smooth_video = False
    assert await m._smoothed(tool.valves, b"as made", m._Emitter(events)) == b"as made"


async def test_the_chat_gets_the_smoothed_copy_and_the_list_the_original(tool, comfy, events, chat_server, m):
    src = mp4_bytes(5)
    video_out(comfy, src)
    page, out = await tool.animate_image("waves", seconds=2, __user__=USER, __event_emitter__=events,
                                         __chat_id__="chat1", __messages__=[user_msg("x", [data_url(PHOTO)])],
                                         __request__=REQUEST, __metadata__=META)
    name, ctype, stored = chat_server.uploads[-1][1], chat_server.uploads[-1][2], chat_server.uploads[-1][4]
    assert (name, ctype) == ("studio_%s.mp4" % out["id"], "video/mp4") and probe(stored)[0] == 9
    assert m._History.of(tool.valves.history_dir, "chat1").get(out["id"])["ref"] == "studio/video_00001_.mp4"
    assert page.headers["Content-Disposition"] == "inline" and b"Download MP4" in page.body
    assert "🎬 Smoothing the motion: 32 fps…" in events.statuses()


# -- the player --


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.tags, self.buttons, self.text, self._in = [], [], [], None

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag == "button":
            self.buttons.append(dict(attrs)["data-text"])

    def handle_data(self, data):
        self.text.append(data)


@pytest.mark.parametrize("seconds, offered", [(10, [15, 20]), (5, [10, 15, 20]), (4.4, [5, 10, 15, 20]), (4.6, [10, 15, 20]),
                                              (19.8, []), (20, [])])
def test_player_offers_only_longer_lengths(m, seconds, offered):
    p = Page()
    p.feed(m._video_html(b"\x00\x01", "/api/v1/files/f/content", "cap", "img3", seconds))
    assert p.buttons == ["Extend video img3 to %d seconds" % n for n in offered]


def test_player_text_is_inert(m):
    p = Page()
    page = m._video_html(b"mp4", '/x" onload="alert(1)', '640×360 · 5 s · <script>alert(1)</script>', "im<g>", 5)
    p.feed(page)
    assert p.tags.count("script") == 1 and "<script>alert(1)</script>" not in page
    assert any("<script>alert(1)</script>" in t for t in p.text)  # shown as text
    assert 'onload="alert(1)' not in page and "input:prompt:submit" in page and "iframe:height" in page


async def test_a_gif_with_each_false_is_one_gif_whatever_the_words(tool, comfy, events):
    pics = [data_url(png_bytes(64, 64, (i * 80, 0, 0))) for i in range(3)]
    video_out(comfy, webp_bytes(33), "gif_00001_.webp")
    out = await call(tool, "make_gif", events, [user_msg("make a gif of each of them", pics)], motion="waves",
                     each=False, loop=False)
    assert out["status"] == "ok" and "made" not in out, out
    assert len(comfy.graphs) == 1


@pytest.mark.parametrize("answer, source", [("a1", "img2"), ("a2", "img1")])
async def test_a_video_after_an_edit_in_the_same_answer_starts_from_the_edit(tool, comfy, events, answer, source):
    asked = [user_msg("make her hair red and then animate her waving", [data_url(PHOTO)])]
    comfy.outputs = {"9": {"images": [image_output("edit_00001_.png", "studio")]}}
    comfy.output_bytes = png_bytes(96, 64, (220, 10, 10))
    edited = await call(tool, "edit_image", events, asked, instruction="make her hair red",
                        __metadata__={"chat_id": "chat1", "message_id": "a1"})
    assert edited["status"] == "ok" and edited["id"] == "img2", edited
    video_out(comfy, b"x")
    # the same answer goes on from what it made; a new answer to the same message (regenerated) from the photo
    got = await call(tool, "animate_image", events, asked, motion="she waves", seconds=2,
                     __metadata__={"chat_id": "chat1", "message_id": answer})
    out = got[1] if isinstance(got, tuple) else got
    assert out["status"] == "ok" and out["from"] == source, out


@pytest.mark.parametrize("answer, turns, source", [
    ("a2", 2, "img3"),  # the answer that made img3 goes on from it
    ("a2-again", 2, "img2"),  # the same message answered anew (regenerated, or the message edited): img3 was refused
    ("a3", 3, "img3"),  # the next message builds on what the answer before made
])
async def test_an_answer_given_anew_starts_from_what_the_refused_one_started_from(tool, comfy, events, answer, turns,
                                                                               source):
    said = [user_msg("make her hair red", [data_url(PHOTO)]), {"role": "assistant", "content": "Done."},
            user_msg("now make it blue"), {"role": "assistant", "content": "Done."}, user_msg("now green")]
    comfy.outputs = {"9": {"images": [image_output("edit_00001_.png", "studio")]}}
    for n, (asked, mid) in enumerate(((said[:1], "a1"), (said[:3], "a2"))):
        comfy.output_bytes = png_bytes(96, 64, (220, 10 + n, 10))
        made = await call(tool, "edit_image", events, asked, instruction="recolour",
                          __metadata__={"chat_id": "chat1", "message_id": mid})
        assert made["status"] == "ok" and made["id"] == "img%d" % (n + 2), made
    comfy.output_bytes = png_bytes(96, 64, (20, 200, 10))
    out = await call(tool, "edit_image", events, said[:2 * turns - 1], instruction="recolour",
                     __metadata__={"chat_id": "chat1", "message_id": answer})
    assert out["status"] == "ok" and out["from"] == [source], out
