"""The drawn turnaround and the face pass on a fake ComfyUI scripted per graph."""
import io

import numpy as np
import pytest
from PIL import Image, ImageDraw

from studio3d import Emit, Studio, figure_png, png_of, valves

QWEN = {"diffusion_models": ["qwen_image_2.1_int8_convrot.safetensors"]}


@pytest.fixture
def tool(load_tool):
    mod = load_tool("tools/tavro_3d.py")
    mod._set_lang("en")
    return mod


def side_of(prompt):
    for side, words in (("front", "straight front view"), ("back", "a back view"),
                        ("left", "faces the right edge"), ("right", "faces the left edge")):
        if words in prompt:
            return side
    return "?"


def drawings(bad=()):
    """Plausible sides (wide front and back, narrow profiles); sides in `bad` come as two figures."""
    def draw(kind, graph):
        side = side_of(graph["5"]["inputs"]["prompt"])
        if side in bad:
            img = Image.new("RGB", (1024, 1024), "white")
            d = ImageDraw.Draw(img)
            d.rectangle((200, 200, 400, 900), fill=(90, 90, 90))
            d.rectangle((600, 200, 800, 900), fill=(90, 90, 90))
            return png_of(img)
        return figure_png(width=80 if side in ("left", "right") else 200)
    return draw


async def test_three_quarter_source_draws_every_side_front_first(tool, comfy, monkeypatch):
    comfy.models = dict(QWEN)
    monkeypatch.setattr(tool, "_faces_camera", lambda png, path: False)
    studio = Studio(comfy, draw=drawings())
    emit = Emit()
    source = figure_png(width=150)
    views, notes = await tool._turnaround(valves(comfy), emit, source, ("front", "left", "back", "right"))
    prompts = [g["5"]["inputs"]["prompt"] for g in studio.graphs("qwen")]
    assert [side_of(p) for p in prompts] == ["front", "back", "left", "right"]
    assert list(views) == ["front", "left", "back", "right"]
    assert notes == ["front: drawn", "back: drawn", "left: drawn", "right: drawn"]
    # only the source: "image 1" as it is; with known views, tokens and the list of them
    assert "as in image 1 —" in prompts[0] and "Already drawn" not in prompts[0]
    assert "Already drawn views of it: <image2> is its front view; the new view must agree with them." in prompts[1]
    assert "<image2> is its front view; <image3> is its profile facing right; <image4> is its back view" in prompts[3]
    assert len(studio.graphs("qwen")[3]["5"]["inputs"]) - 5 == 4  # four references loaded
    assert emit.lines[0] == "Drawing the front view…"


async def test_a_source_facing_the_camera_is_the_front(tool, comfy, monkeypatch):
    comfy.models = dict(QWEN)
    studio = Studio(comfy, draw=drawings())
    monkeypatch.setattr(tool, "_faces_camera", lambda png, path: True)
    source = figure_png()
    views, notes = await tool._turnaround(valves(comfy), Emit(), source, ("front", "left", "back", "right"))
    assert len(studio.graphs("qwen")) == 3 and views["front"] == source
    assert notes[0] == "front: the picture itself (it faces the camera)"
    # the source is image 1, never listed again as a known view
    assert "Already drawn" not in studio.graphs("qwen")[0]["5"]["inputs"]["prompt"]


async def test_a_back_with_a_face_is_drawn_again_then_left_out(tool, comfy, monkeypatch):
    comfy.models = dict(QWEN)
    studio = Studio(comfy, draw=drawings())
    monkeypatch.setattr(tool, "_faces_camera", lambda png, path: True)
    monkeypatch.setattr(tool, "_detect_face", lambda png, path: (10, 10, 40, 40))
    emit = Emit()
    views, notes = await tool._turnaround(valves(comfy), emit, figure_png(), ("front", "left", "back", "right"))
    assert [side_of(g["5"]["inputs"]["prompt"]) for g in studio.graphs("qwen")] == ["back", "back", "left", "right"]
    assert "Drawing the back view again…" in emit.lines
    assert "back" not in views and list(views) == ["front", "left", "right"]
    assert "back: left out, the drawing disagreed with the other views (the face is visible from behind)" in notes


async def test_second_try_and_everything_left_out(tool, comfy, monkeypatch):
    comfy.models = dict(QWEN)
    tries = {"n": 0}

    def draw(kind, graph):
        tries["n"] += 1
        return drawings(bad=("front",) if tries["n"] == 1 else ())(kind, graph)

    Studio(comfy, draw=draw)
    views, notes = await tool._turnaround(valves(comfy), Emit(), figure_png(), ("front",))
    assert notes == ["front: drawn (second try)"] and list(views) == ["front"]

    Studio(comfy, draw=drawings(bad=("front", "back", "left", "right")))
    source = figure_png(width=150)
    views, notes = await tool._turnaround(valves(comfy), Emit(), source, ("front", "left", "back", "right"))
    assert views == {"front": source}
    assert all("left out" in n and "two figures in the picture" in n for n in notes) and len(notes) == 4


def l_shape(mirror=False):
    img = Image.new("RGB", (1024, 1024), "white")
    d = ImageDraw.Draw(img)
    d.rectangle((400, 150, 520, 900), fill=(80, 80, 80))
    d.rectangle((520, 150, 760, 300), fill=(80, 80, 80))  # an arm reaching forward
    return png_of(img.transpose(Image.FLIP_LEFT_RIGHT) if mirror else img)


def test_view_check_rules(tool3d):
    left = l_shape()
    # a right profile must mirror the left one: the same shape unmirrored does not
    problem = tool3d._view_problem("right", left, {"left": left})
    assert problem.startswith("its outline does not mirror the profile facing right (") and problem.endswith("%)")
    assert tool3d._view_problem("right", l_shape(mirror=True), {"left": left}) is None
    # a profile with the front's outline is not turned
    front = figure_png(width=200)
    assert tool3d._view_problem("left", figure_png(width=200), {"front": front}) == \
        "it is not turned: the same outline as the front view"
    assert tool3d._view_problem("left", figure_png(width=80), {"front": front}) is None
    # a drawing on a busy background cannot be told
    noisy = Image.fromarray(np.random.default_rng(2).integers(0, 255, (512, 512, 3), dtype=np.uint8))
    assert tool3d._view_problem("back", png_of(noisy), {"front": front}) is None


def _face_at_350_100(png, path):
    return 350, 100, 100, 120  # module level: the face pass runs it in the worker


async def test_face_pass_redraws_a_closeup_and_blends_it_back(tool, comfy, monkeypatch):
    comfy.models = dict(QWEN)
    preview = Image.new("RGB", (800, 1000), (230, 230, 230))
    ImageDraw.Draw(preview).ellipse((350, 100, 450, 220), fill=(200, 160, 140))
    monkeypatch.setattr(tool, "_detect_face", _face_at_350_100)
    studio = Studio(comfy, draw=lambda kind, graph: png_of(Image.new("RGB", (1024, 1024), (20, 200, 20))))
    emit = Emit()
    out = await tool._face_pass(valves(comfy), emit, png_of(preview), figure_png())
    g = studio.graphs("qwen")[0]
    assert g["5"]["inputs"]["prompt"] == tool.FACE_PASS_PROMPT  # its tokens reach the model unchanged
    closeup = [u for u in comfy.uploads if u["type"] == "input"][0]
    assert Image.open(io.BytesIO(closeup["data"])).size == (1024, 1024)
    img = Image.open(io.BytesIO(out)).convert("RGB")
    assert img.size == (800, 1000)
    assert img.getpixel((400, 160))[1] > 150  # the face is the redrawn one
    assert img.getpixel((400, 600)) == (230, 230, 230)  # far from it nothing moved
    assert "Refining the face from the reference…" in emit.lines


async def test_face_pass_without_a_face_gives_none(tool, comfy, monkeypatch, tmp_path):
    Studio(comfy)
    assert await tool._face_pass(valves(comfy, workflows_dir=str(tmp_path / "a" / "b")), Emit(), figure_png(),
                                 figure_png()) is None
    assert comfy.graphs == []
