"""Frames of a clip for a figure: sampling, shots, scores and picks, on clips written with PyAV."""
import glob
import io
import os
import struct
import tempfile

import numpy as np
import pytest


@pytest.fixture
def tool(tool3d, tmp_path, monkeypatch):
    # a temporary folder of its own: clips that tests of other files write side by side stay out of the count
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    return tool3d


def _clip(shots, fps=24, size=(320, 240), seconds=2.0, kind="mp4", codec="mpeg4", options=None):
    """An MP4 whose shots are solid backgrounds (BGR) with a dark figure drifting across them."""
    import av

    buf = io.BytesIO()
    out = av.open(buf, mode="w", format=kind, options=options or {})
    stream = out.add_stream(codec, rate=fps)
    stream.width, stream.height, stream.pix_fmt = size[0], size[1], "yuv420p"
    w, h = size
    for background in shots:
        for k in range(int(seconds * fps)):
            img = np.zeros((h, w, 3), dtype=np.uint8)
            img[:] = background
            x = 40 + k * 2
            img[60:200, x:x + 50] = (30, 30, 30)
            for packet in stream.encode(av.VideoFrame.from_ndarray(img, format="bgr24")):
                out.mux(packet)
    for packet in stream.encode():
        out.mux(packet)
    out.close()
    return buf.getvalue()


def _leftovers():
    return glob.glob(os.path.join(tempfile.gettempdir(), "tavro_clip_*"))


@pytest.mark.parametrize("fps, count, step, samples", [
    (30, 300, 8, 38),      # 10 s: 7.5 goes to even
    (24, 2880, 18, 160),   # 2 minutes: the count rules
    (30, 0, 8, None),      # unknown count: four a second
    (2, 10, 1, 10),        # slow clip: every frame
    (25, 0, 6, None),      # 6.25
])
def test_sampling_step(tool, fps, count, step, samples):
    assert tool._video_step(fps, count) == step
    if samples is not None:
        assert len(range(0, count, step)) == samples


@pytest.mark.parametrize("fps, count", [
    (30, 1344),     # 8.4 per sample: rounding down would keep 168
    (30, 1300),     # 8.125
    (1, 240),       # a slow clip: 1.5 per sample
    (24, 160 * 9 + 80),
    (60, 100000),
    (30, 161),
    (4, 1),
])
def test_a_clip_that_tells_its_length_never_gives_more_samples_than_the_target(tool, fps, count):
    step = tool._video_step(fps, count)
    assert len(range(0, count, step)) <= tool.VIDEO_SAMPLES
    assert step <= max(1, round(fps / 4)) or len(range(0, count, step - 1)) > tool.VIDEO_SAMPLES  # no coarser


def test_two_shot_clip_gives_two_shots_and_leaves_no_file(tool):
    before = set(_leftovers())
    clip = tool._video_frames(_clip([(40, 160, 40), (200, 60, 30)]), "mp4")
    assert clip["shots"] == 2
    assert clip["fps"] == pytest.approx(24)
    assert clip["seconds"] == pytest.approx(4.0, abs=0.1)
    shots = [f["shot"] for f in clip["frames"]]
    assert shots == sorted(shots) and shots[0] == 0 and shots[-1] == 1
    assert all(f["i"] % 6 == 0 for f in clip["frames"])  # 24 fps: step 6
    assert max(f["img"].shape[1] for f in clip["frames"]) <= 1280
    assert set(_leftovers()) == before


def test_one_take_is_one_shot(tool):
    assert tool._video_frames(_clip([(40, 160, 40)], seconds=3.0), "mov")["shots"] == 1


def _portrait(clip):
    """The clip as a phone stores a portrait take: the picture lying down, and a track matrix that turns it
    a quarter clockwise for showing."""
    data = bytearray(clip)
    at = data.find(b"tkhd") + 44  # the matrix of a version 0 track header
    data[at:at + 36] = struct.pack(">9i", 0, 0x10000, 0, -0x10000, 0, 0, 0, 0, 0x40000000)
    return bytes(data)


def test_a_portrait_phone_clip_stands_upright(tool):
    clip = tool._video_frames(_portrait(_clip([(40, 160, 40)], seconds=1.0)), "mp4")
    img = clip["frames"][0]["img"]
    assert img.shape[:2] == (320, 240)
    # the figure stood upright in the lying picture's x (60..200 of 240 rows): now across the upright columns
    dark = np.flatnonzero((img.max(axis=2) < 80).any(axis=0))
    assert dark.min() == pytest.approx(240 - 200, abs=3) and dark.max() == pytest.approx(240 - 60, abs=3)
    plain = tool._video_frames(_clip([(40, 160, 40)], seconds=1.0), "mp4")["frames"][0]["img"]
    assert plain.shape[:2] == (240, 320)


@pytest.mark.parametrize("kind, codec, options", [
    ("mp4", "mpeg4", None),
    ("webm", "libvpx", None),                # names no frame count, only a duration
    ("matroska", "libvpx", {"live": "1"}),   # names neither
])
def test_samples_stay_bounded_whatever_the_container_tells(tool, monkeypatch, kind, codec, options):
    monkeypatch.setattr(tool, "VIDEO_SAMPLES", 10)
    data = _clip([(40, 160, 40)], fps=30, size=(64, 48), seconds=10.0, kind=kind, codec=codec, options=options)
    frames = tool._video_frames(data, "mkv" if kind == "matroska" else kind)["frames"]
    step = frames[1]["i"]
    assert all(f["i"] == k * step for k, f in enumerate(frames))  # every step-th frame
    assert 5 <= len(frames) <= 10 and frames[-1]["i"] >= 300 - 2 * step  # spread over the whole clip


@pytest.mark.parametrize("limit, refused", [(64 * 48, False), (64 * 48 - 1, True)])
def test_frames_past_the_pixel_limit_are_refused_before_decoding_and_leave_no_file(tool, monkeypatch, limit, refused):
    monkeypatch.setattr(tool, "VIDEO_MAX_PIXELS", limit)
    data = _clip([(40, 160, 40)], size=(64, 48), seconds=1.0)
    before = set(_leftovers())
    if refused:
        with pytest.raises(ValueError, match=r"64×48, more than %d pixels" % limit):
            tool._video_frames(data, "mp4")
    else:
        assert tool._video_frames(data, "mp4")["frames"]
    assert set(_leftovers()) == before


@pytest.mark.parametrize("data, kind", [(b"not a video at all" * 100, "mp4"), (b"", "webm"),
                                        (b"\x00" * 4096, "../../etc")])
def test_undecodable_clip_asks_for_mp4_and_leaves_no_file(tool, data, kind):
    before = set(_leftovers())
    with pytest.raises(ValueError, match=r"MP4 \(H\.264\) or MOV"):
        tool._video_frames(data, kind)
    assert set(_leftovers()) == before


def _frame(t, sharp, shot=0, img=None):
    return {"i": int(t * 10), "t": t, "shot": shot, "sharp": sharp, "light": 0.5,
            "img": img if img is not None else np.zeros((100, 100, 3), np.uint8)}


def test_candidates_cover_every_shot_and_keep_apart(tool):
    # shot 0: ten samples 0.25 s apart, sharpest early -> a second look after the middle;
    # shot 1: two samples, its sharpest is picked even next to a sharper frame
    shot0 = [_frame(0.25 * k, 100 - k if k != 1 else 200) for k in range(10)]
    shot1 = [_frame(3.0, 50, 1), _frame(3.2, 40, 1)]
    picks = tool._video_candidates(shot0 + shot1, 4)
    times = [p["t"] for p in picks]
    assert times == sorted(times)
    assert 0.25 in times and 3.0 in times  # sharpest of each shot
    second = [t for t in times if 1.125 < t < 3.0]
    assert second == [1.25]  # sharpest past the middle (1.125) and 0.5 s from the picks
    assert len(picks) == 4
    for a in picks:
        for b in picks:
            if a is not b and a["shot"] == b["shot"]:
                assert abs(a["t"] - b["t"]) >= 0.5


def test_candidates_never_exceed_k(tool):
    frames = [_frame(0.5 * k, k, shot=k) for k in range(30)]
    assert len(tool._video_candidates(frames, 14)) == 14


@pytest.mark.parametrize("fill, factor", [(0.95, 0.8), (0.8, 1.0), (0.3, 0.5), (0.6, 1.0), (0.92, 1.0)])
def test_size_factor(tool, fill, factor):
    assert tool._size_factor(fill) == pytest.approx(factor)


def _mask_png(h, w, box):
    import cv2

    m = np.zeros((h, w), np.uint8)
    top, bottom, left, right = box
    m[top:bottom, left:right] = 255
    return cv2.imencode(".png", m)[1].tobytes()


def _textured(h, w):
    rng = np.random.default_rng(1)
    return rng.integers(60, 200, (h, w, 3), dtype=np.uint8)


@pytest.mark.parametrize("box, ok, whole, fill", [
    ((20, 180, 40, 60), True, True, 0.8),
    ((20, 200, 40, 60), True, False, 0.9),    # touches the bottom edge
    ((0, 150, 40, 60), True, False, 0.75),    # touches the top edge
    ((50, 60, 50, 60), False, None, None),    # under 2% of the frame
])
def test_frame_score(tool, box, ok, whole, fill):
    frame = _frame(1.0, 10, img=_textured(200, 100))
    score = tool._frame_score(frame, _mask_png(200, 100, box))
    assert score["ok"] is ok
    if ok:
        assert score["whole"] is whole and score["fill"] == pytest.approx(fill, abs=0.01)
        assert score["sil"].shape == (64, 48) and score["sil"].all()
        assert score["aspect"] == pytest.approx(20 / (box[1] - box[0]))


def test_cut_figure_scores_lower(tool):
    img = _textured(200, 100)
    whole = tool._frame_score(_frame(1, 1, img=img), _mask_png(200, 100, (20, 180, 30, 70)))
    cut = tool._frame_score(_frame(1, 1, img=img), _mask_png(200, 100, (40, 200, 30, 70)))
    assert cut["score"] < 0.5 * whole["score"]


def _scored(score, sil, aspect, whole=True, t=0.0):
    return {"ok": True, "whole": whole, "score": score, "sil": sil, "aspect": aspect, "t": t}


def test_same_look_keeps_the_better_frame(tool):
    a = np.zeros((64, 48), bool)
    a[:, :20] = True
    b = a.copy()
    b[:, 20:22] = True  # overlap 20/22 = 0.91
    picks = tool._pick_frames([_scored(5, b, 0.52), _scored(7, a, 0.50), {"ok": False}])
    assert [p["score"] for p in picks] == [7]
    other = np.zeros((64, 48), bool)
    other[:, 30:] = True
    picks = tool._pick_frames([_scored(5, b, 0.52), _scored(7, a, 0.50), _scored(3, other, 0.5)])
    assert [p["score"] for p in picks] == [7, 3]
    # same silhouette, aspects far apart: two looks
    assert len(tool._pick_frames([_scored(5, a, 0.3), _scored(7, a, 0.5)])) == 2


def test_closeups_at_most_two_and_after_whole_figures(tool):
    rng = np.random.default_rng(0)
    cut = [_scored(10 + k, rng.random((64, 48)) > 0.5, 0.5, whole=False) for k in range(5)]
    picks = tool._pick_frames(cut)
    assert len(picks) == 2 and all(not p["whole"] for p in picks)
    assert [p["score"] for p in picks] == [14, 13]
    whole = _scored(1, rng.random((64, 48)) > 0.5, 0.5)
    assert tool._pick_frames(cut + [whole])[0] is whole
    many = [_scored(k, rng.random((64, 48)) > 0.5, 0.5) for k in range(12)]
    assert len(tool._pick_frames(many)) == 8


# -- the file finder and whole calls --

from fakes.fake_file_store import FakeFileStore  # noqa: E402
from studio3d import WORKFLOWS, Studio  # noqa: E402


@pytest.fixture
def live(load_tool):
    mod = load_tool("tools/tavro_3d.py")
    mod._set_lang("en")
    mod._WAIT_S = 0.02
    mod._POLL_S = 0.01
    store = FakeFileStore()
    mod._WEBUI = store
    return mod, store


async def test_finder_by_id_name_attachment_and_newest(live):
    mod, store = live
    old = store.add("u1", "chair.obj", b"old")
    store.add("u1", "tavro_made.stl", b"own")
    mine = store.add("u1", "vase.PLY", b"vase")
    theirs = store.add("u2", "secret.stl", b"theirs")
    u1 = {"id": "u1"}
    cases = [
        ("", [], u1, (b"vase", "vase.PLY", mine)),                       # newest accepted, not studio-made
        ("scan:" + old, [], u1, (b"old", "chair.obj", old)),
        ("SCAN: chair", [], u1, (b"old", "chair.obj", old)),              # by name without extension
        ("attached:2", [{"id": old, "name": "chair.obj"}], u1, (b"old", "chair.obj", old)),
        ("latest", [{"id": old, "name": "chair.obj"}, {"id": mine, "name": "notes.txt"}], u1,
         (b"old", "chair.obj", old)),                                      # unaccepted attachment skipped
        ("scan: CHAIR.OBJ", [], u1, (b"old", "chair.obj", old)),           # a name in other letters
        (theirs, [], {"id": "boss"}, (b"theirs", "secret.stl", theirs)),  # the admin's own record says so
        ("", [{"id": theirs, "name": "secret.stl"}], u1, None),           # another user's attachment ends it
        ("", [], {"id": "u3"}, None),                                     # nothing uploaded at all
    ]
    for token, files, user, want in cases:
        assert await mod._find_scan(token, files, user) == want, token


async def test_a_named_scan_that_is_not_the_users_is_an_error_naming_it(live):
    mod, store = live
    store.add("u1", "bracket_v1.stl", b"v1")
    store.add("u1", "cup.stl", b"cup")
    store.add("u1", "tavro_made.stl", b"own")
    theirs = store.add("u2", "secret.stl", b"theirs")
    u1 = {"id": "u1"}
    for token, files, user in [
        ("scan:bracket_v2", [], u1),                                  # no such name: never the newest upload
        ("bracket_v2", [{"id": "x", "name": "cup.stl"}], u1),         # nor the message's attachment
        (theirs, [], u1),                                             # another user's id is none of yours
        (theirs, [], {"id": "u1", "role": "admin"}),                  # a claimed role is no right
        ("nothing-here", [], None),
    ]:
        with pytest.raises(LookupError) as err:
            await mod._find_scan(token, files, user)
        text = str(err.value)
        assert mod._scan_token(token) in text and "secret" not in text, token
        if user and user["id"] == "u1":
            assert "cup.stl" in text and "bracket_v1.stl" in text and "tavro_made" not in text


async def test_video_to_3d_offers_frames_of_two_shots(live, comfy, data_dir, events):
    mod, store = live
    Studio(comfy)
    fid = store.add("u1", "clip.mp4", _clip([(255, 255, 255), (200, 255, 255)], seconds=2.0))
    t = mod.Tools()
    t.valves = mod.Tools.Valves(comfyui_url=comfy.url, workflows_dir=WORKFLOWS, unload_llm=False,
                                history_dir=str(data_dir / "history"), queue_file=str(data_dir / "queue.json"),
                                language="en")
    before = set(_leftovers())
    page, out = await t.video_to_3d(video="scan:" + fid, __user__={"id": "u1"}, __event_emitter__=events,
                                    __metadata__={"chat_id": "c", "message_id": "m"})
    assert out["status"] == "ok" and out["shots"] == 2 and out["video"] == "clip.mp4"
    assert out["seconds"] == pytest.approx(4.0, abs=0.1)
    masks = [u for u in comfy.uploads if u["type"] == "input"]
    assert 2 <= len(masks) <= 14
    assert 1 <= len(out["frames"]) <= 8
    assert [f["n"] for f in out["frames"]] == list(range(1, len(out["frames"]) + 1))
    assert all(f["picture_id"].startswith("img") and f["whole_figure"] for f in out["frames"])
    assert {f["shot"] for f in out["frames"]} <= {1, 2}
    assert "several shots" in out["note"] and "1/12" in out["note"]
    assert "Frames to pick from: %d (shots in the video: 2)" % len(out["frames"]) in events.statuses()[-1]
    assert any("Separating the figure: frame 1 of" in s for s in events.statuses())
    assert set(_leftovers()) == before
    assert '"goal": "fig"' in page.body.decode() and '"label": "Video frames"' in page.body.decode()
    other = await t.video_to_3d(video="scan:" + fid, __user__={"id": "u2"}, __event_emitter__=events)
    assert other["status"] == "error" and fid in other["error"]  # named, so named back, never another clip


async def test_video_to_3d_reports_a_broken_clip(live, comfy, data_dir, events):
    mod, store = live
    store.add("u1", "broken.mov", b"\x00" * 1000)
    t = mod.Tools()
    t.valves = mod.Tools.Valves(comfyui_url=comfy.url, workflows_dir=WORKFLOWS, queue_file="", language="en")
    out = await t.video_to_3d(__user__={"id": "u1"}, __event_emitter__=events)
    assert out["status"] == "error" and "MP4 (H.264) or MOV" in out["error"]
    assert events.statuses()[-1].endswith(out["error"])


async def test_one_take_offers_views(live, comfy, events):
    mod, store = live
    Studio(comfy)
    store.add("u1", "turn.mov", _clip([(255, 255, 255)], seconds=3.0))
    t = mod.Tools()
    t.valves = mod.Tools.Valves(comfyui_url=comfy.url, workflows_dir=WORKFLOWS, unload_llm=False, queue_file="",
                                language="en")
    page, out = await t.video_to_3d(__user__={"id": "u1"}, __event_emitter__=events,
                                    __files__=[{"id": "nope", "name": "notes.txt"}])
    assert out["shots"] == 1 and "one continuous take" in out["note"]
    assert all(f["picture_id"].startswith("tavro/vid_") for f in out["frames"])  # no picture list: references
    assert '"goal": "views"' in page.body.decode()
