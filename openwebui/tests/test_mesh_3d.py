"""Mesh building on a fake ComfyUI scripted per graph: which engine runs at which grid, retries and checks."""
import pytest

from studio3d import PIXAL_MODELS, Emit, Studio, box_glb, figure_png, valves


async def _in_process(fn, *args, **kwargs):
    return fn(*args, **kwargs)  # a fake check of the test runs here, not in the worker


@pytest.fixture
def tool(load_tool):
    mod = load_tool("tools/tavro_3d.py")
    mod._set_lang("en")
    return mod


def models(comfy, **lists):
    comfy.models = {k: list(v) for k, v in PIXAL_MODELS.items()}
    comfy.models.update(lists)


def scripted_checks(tool, monkeypatch, checks):
    """The silhouette check answers these records in turn."""
    seq = list(checks)
    calls = []

    def check(glb, front, views=None, stop=None):
        calls.append(views)
        return dict(seq.pop(0))

    monkeypatch.setattr(tool, "_mesh_check", check)
    monkeypatch.setattr(tool, "_worker", _in_process)
    return calls


@pytest.mark.parametrize("quality,max_octree,want", [
    ("high", 512, dict(steps=50, octree=512, tokens=8192, grid=1536, remesh=1024, faces=1000000)),
    ("high", 384, dict(steps=50, octree=384, tokens=4096, grid=1024, remesh=1024, faces=1000000)),
    ("normal", 512, dict(steps=40, octree=320, tokens=4096, grid=1024, remesh=1024, faces=1000000)),
    ("fast", 512, dict(steps=20, octree=256, tokens=4096, grid=1024, remesh=768, faces=600000)),
    ("ultra", 512, dict(steps=50, octree=512, tokens=8192, grid=1536, remesh=1024, faces=1000000)),
])
def test_quality_parameters_follow_the_card(tool3d, comfy, quality, max_octree, want):
    p = tool3d._quality_params(valves(comfy, max_octree=max_octree, octree_normal=320, max_faces=1000000), quality)
    assert {k: p[k] for k in want} == want and p["chunks"] == 32000 and p["tokens_mv"] == 3072
    assert tool3d._quality_params(valves(comfy, max_faces=500000), "high")["faces"] == 500000


async def test_fast_builds_pixal_once_at_1024_and_draws_no_sides(tool, comfy, monkeypatch):
    models(comfy)
    studio = Studio(comfy)
    scripted_checks(tool, monkeypatch, [{"match": 95, "view": "front"}])
    ref, record = await tool._figure_mesh(valves(comfy), Emit(), figure_png(), "fast", "auto")
    assert studio.kinds() == ["mask", "pixal"]
    g = studio.graphs("pixal")[0]
    assert (g["19"]["inputs"]["target_resolution"], g["23"]["inputs"]["resolution"],
            g["24"]["inputs"]["target_face_count"]) == (1024, 768, 600000)
    seeds = {g[n]["inputs"]["seed"] for n in ("14", "18", "20")}
    assert len(seeds) == 1
    assert g["1"]["inputs"]["image"].startswith("tavro/tavro_")  # the prepared upload, in the tool's folder
    assert record["engine"] == "Pixal3D" and record["grid"] == 1024 and "builds" not in record
    assert record["check"]["verdict"] == "good" and ref.endswith(".glb")
    assert "_front" not in record and isinstance(record["gen_seconds"], int)


async def test_pixal_tries_zero_at_high_builds_once(tool, comfy, monkeypatch):
    models(comfy)
    studio = Studio(comfy)
    scripted_checks(tool, monkeypatch, [{"match": 95, "view": "front"}])
    _, record = await tool._figure_mesh(valves(comfy, pixal_tries=0), Emit(), figure_png(), "high", "single")
    assert studio.kinds() == ["mask", "pixal"] and record["grid"] == 1536 and "builds" not in record


async def test_several_tries_keep_the_best_scoring_build(tool, comfy, monkeypatch):
    models(comfy)
    studio = Studio(comfy)
    scripted_checks(tool, monkeypatch, [{"match": 70}, {"match": 88}, {"match": 88}, {"match": 88}])
    emit = Emit()
    ref, record = await tool._figure_mesh(valves(comfy), emit, figure_png(), "high", "single")
    assert studio.kinds() == ["mask", "pixal", "pixal", "pixal"]
    assert record["builds"] == [70, 88, 88]
    assert ref.endswith("out_00003_.glb")  # the first of the best, not a later equal one
    assert "Building the 3D model (Pixal3D, high, 1536³ grid, build 2 of 3) (best match so far 70%)…" in emit.lines


async def test_pixal_failure_steps_down_the_grid_then_falls_back_to_hunyuan(tool, comfy, monkeypatch):
    models(comfy)
    grids = []

    def mesh(kind, graph):
        if kind == "pixal":
            grids.append(graph["19"]["inputs"]["target_resolution"])
            raise RuntimeError("CUDA out of memory")
        return box_glb()

    studio = Studio(comfy, mesh=mesh)
    scripted_checks(tool, monkeypatch, [{"match": 90}])
    ref, record = await tool._figure_mesh(valves(comfy, pixal_tries=1), Emit(), figure_png(), "high", "single")
    assert grids == [1536, 1024]
    assert studio.kinds() == ["mask", "pixal", "pixal", "hunyuan"]
    h = studio.graphs("hunyuan")[0]
    assert (h["6"]["inputs"]["resolution"], h["7"]["inputs"]["steps"], h["8"]["inputs"]["octree_resolution"],
            h["8"]["inputs"]["num_chunks"]) == (8192, 50, 512, 32000)
    assert "engine" not in record and record["check"]["match"] == 90
    assert len(comfy.calls("POST", "/free")) == 3  # after each failed grid, and before Hunyuan3D 2.1


async def test_pixal_failure_at_1536_is_followed_by_a_build_at_1024(tool, comfy, monkeypatch):
    models(comfy)

    def mesh(kind, graph):
        if graph["19"]["inputs"]["target_resolution"] == 1536:
            raise RuntimeError("out of memory")
        return box_glb()

    studio = Studio(comfy, mesh=mesh)
    scripted_checks(tool, monkeypatch, [{"match": 90}, {"match": 91}, {"match": 92}, {"match": 92}])
    _, record = await tool._figure_mesh(valves(comfy), Emit(), figure_png(), "high", "single")
    assert studio.kinds() == ["mask", "pixal", "pixal", "pixal", "pixal"]
    assert record["grid"] == 1024 and record["builds"] == [90, 91, 92]


@pytest.mark.parametrize("how", ["silent", "failing"])
async def test_unanswered_model_lists_count_every_model_present(tool, comfy, monkeypatch, how):
    if how == "silent":
        comfy.models_delay = 1.0
        monkeypatch.setattr(tool, "_MODELS_TIMEOUT", 0.1)
    else:
        for folder in ("diffusion_models", "vae", "clip_vision", "geometry_estimation", "checkpoints"):
            comfy.status_for["/models/" + folder] = 500
    studio = Studio(comfy)
    scripted_checks(tool, monkeypatch, [{"match": 90}])
    assert await tool._has_model(valves(comfy), "vae", "anything.safetensors")
    await tool._figure_mesh(valves(comfy, pixal_tries=1), Emit(), figure_png(), "high", "single")
    assert "pixal" in studio.kinds()


async def test_a_folder_comfyui_does_not_know_holds_no_model(tool, comfy, monkeypatch):
    models(comfy)
    comfy.status_for["/models/geometry_estimation"] = 404  # no Pixal3D nodes installed
    studio = Studio(comfy)
    scripted_checks(tool, monkeypatch, [{"match": 90}])
    assert not await tool._has_model(valves(comfy), "geometry_estimation", "moge_2_vitl_normal_fp16.safetensors")
    await tool._figure_mesh(valves(comfy), Emit(), figure_png(), "high", "single")
    assert studio.kinds() == ["mask", "hunyuan"]


@pytest.mark.parametrize("listed", [
    lambda n: "sub/" + n,  # in a subfolder: not where the graphs name it
    str.upper,             # another spelling is another file on Linux
], ids=["subfolder", "letter case"])
async def test_a_model_counts_as_present_only_by_its_exact_name_and_folder(tool, comfy, monkeypatch, listed):
    elsewhere = {folder: [listed(n) for n in names] for folder, names in PIXAL_MODELS.items()}
    models(comfy, **elsewhere)
    assert not await tool._has_model(valves(comfy), "vae", "trellis_2_shape_vae_bf16.safetensors")
    assert await tool._edit_backend(valves(comfy)) == "flux2klein"
    assert not await tool._use_turnaround(valves(comfy, edit_model="qwen21"), "auto", "high")
    with pytest.raises(RuntimeError, match="Hunyuan3D-2mv model is not downloaded yet"):
        await tool._multiview_to_mesh(valves(comfy), Emit(), {"front": figure_png()}, "high")
    studio = Studio(comfy)
    scripted_checks(tool, monkeypatch, [{"match": 90}])
    await tool._figure_mesh(valves(comfy), Emit(), figure_png(), "high", "auto")
    assert studio.kinds() == ["mask", "hunyuan"]
    models(comfy)  # the same files by their own names
    assert await tool._has_model(valves(comfy), "vae", "trellis_2_shape_vae_bf16.safetensors")
    assert await tool._edit_backend(valves(comfy)) == "qwen21"


@pytest.mark.parametrize("quality,second", [("fast", "normal"), ("normal", "high"), ("high", "high"), ("ultra", "ultra")])
async def test_a_bad_check_builds_once_more_one_quality_up(tool, comfy, monkeypatch, quality, second):
    models(comfy, diffusion_models=[])  # Hunyuan3D 2.1 only
    studio = Studio(comfy)
    scripted_checks(tool, monkeypatch, [{"match": 82, "missing": {"where": "top left", "share_percent": 9}},
                                        {"match": 86}])
    emit = Emit()
    _, record = await tool._figure_mesh(valves(comfy), emit, figure_png(), quality, "single")
    assert studio.kinds() == ["mask", "hunyuan", "mask", "hunyuan"]
    assert "82% match with the picture: building it again (" + second + ")…" in emit.lines
    steps = {"fast": 20, "normal": 40, "high": 50, "ultra": 50}[second]
    assert studio.graphs("hunyuan")[1]["7"]["inputs"]["steps"] == steps
    check = record["check"]
    assert check == {"match": 86, "quality": second, "first_match": 82, "retried": True, "rebuild": "rebuilt",
                     "verdict": "good"}


@pytest.mark.parametrize("first,second,kept", [
    ({"match": 85, "missing": {"share_percent": 9}}, {"match": 81}, "second"),  # good ranks above bad
    ({"match": 70}, {"match": 75}, "second"),
    ({"match": 75}, {"match": 70}, "first"),
    ({"match": 75, "view": "front"}, {"match": 75, "view": "back"}, "first"),  # only strictly better wins
])
async def test_second_build_is_kept_only_when_it_ranks_better(tool, comfy, monkeypatch, first, second, kept):
    models(comfy, diffusion_models=[])
    Studio(comfy)
    scripted_checks(tool, monkeypatch, [first, second])
    ref, record = await tool._figure_mesh(valves(comfy), Emit(), figure_png(), "normal", "single")
    assert ref.endswith("out_00004_.glb" if kept == "second" else "out_00002_.glb")
    assert record["check"]["first_match"] == first["match"] and record["check"]["retried"] is True
    assert record["check"]["rebuild"] == ("rebuilt" if kept == "second" else "kept")
    assert kept == "second" or record["check"]["second_match"] == second["match"]
    assert ("quality" in record["check"]) is (kept == "second")


async def test_a_failing_first_check_leaves_the_build_unchecked(tool, comfy, monkeypatch):
    models(comfy, diffusion_models=[])
    Studio(comfy)

    def broken(*a, **kw):
        raise ValueError("no mesh")

    monkeypatch.setattr(tool, "_mesh_check", broken)
    monkeypatch.setattr(tool, "_worker", _in_process)
    _, record = await tool._figure_mesh(valves(comfy), Emit(), figure_png(), "normal", "single")
    assert "check" not in record and "gen_seconds" in record


def _side_drawings():
    """Turnaround drawings that pass the view checks: a wide front and back, narrow profiles."""
    def draw(kind, graph):
        prompt = graph["5"]["inputs"]["prompt"]
        narrow = "side profile" in prompt
        return figure_png(width=80 if narrow else 200)
    return draw


async def test_four_view_road_with_hunyuan_mv_weighs_both_builds(tool, comfy, monkeypatch):
    models(comfy, diffusion_models=["qwen_image_2.1_int8_convrot.safetensors"])  # no Pixal3D
    studio = Studio(comfy, draw=_side_drawings())
    calls = scripted_checks(tool, monkeypatch, [{"match": 80, "views_mean": 70},
                                                        {"match": 85, "views_mean": 72}])
    shown = []

    async def show(png):
        shown.append(png)

    emit = Emit()
    ref, record = await tool._figure_mesh(valves(comfy), emit, figure_png(width=300), "high", "auto", show)
    kinds = studio.kinds()
    assert kinds[:4] == ["qwen"] * 4 and kinds.count("hunyuan_mv") == 1 and kinds[-1] == "hunyuan"
    mv = studio.graphs("hunyuan_mv")[0]
    assert {k: v for k, v in mv["5"]["inputs"].items()} == {
        "front": ["101", 0], "left": ["111", 0], "back": ["121", 0], "right": ["131", 0]}
    assert mv["6"]["inputs"]["resolution"] == 3072 and mv["111"]["inputs"]["crop"] == "none"
    assert len(shown) == 1
    # 70 against 72: the multi-view build would need 77, so the single picture is kept
    assert ref.endswith(".glb") and record["check"]["built_from"] == "single picture"
    assert record["check"]["compared"] == {"multi_view": 70, "single_picture": 72}
    assert record["turnaround"] == ["front: drawn", "back: drawn", "left: drawn", "right: drawn"]
    assert set(calls[0]) == {"front", "left", "back", "right"}  # both checked against the same views
    assert calls[1] == calls[0]
    assert "70% match with the views: building the detailed model from the picture too (Hunyuan3D 2.1) to keep the better one…" in emit.lines


@pytest.mark.parametrize("road", ["comparison", "retry"])
async def test_a_failed_second_build_keeps_the_first_mesh_and_says_so(tool, comfy, monkeypatch, road):
    frees = []  # ComfyUI's memory given back before each mesh build

    def mesh(kind, graph):
        frees.append(len(comfy.calls("POST", "/free")))
        if len(frees) > 1:
            raise RuntimeError("CUDA out of memory")
        return box_glb()

    if road == "comparison":  # a four-view job at "high" weighs a single-picture build against it
        models(comfy, diffusion_models=["qwen_image_2.1_int8_convrot.safetensors"])
        Studio(comfy, draw=_side_drawings(), mesh=mesh)
        scripted_checks(tool, monkeypatch, [{"match": 80, "views_mean": 70}])
        args, kept = ("high", "auto"), "The comparison build failed: keeping the model from the views…"
    else:  # a bad check builds once more
        models(comfy, diffusion_models=[])
        Studio(comfy, mesh=mesh)
        scripted_checks(tool, monkeypatch, [{"match": 60}])
        args, kept = ("normal", "single"), "The second build failed: keeping the first model…"
    emit = Emit()
    ref, record = await tool._figure_mesh(valves(comfy), emit, figure_png(width=300), *args)
    assert ref.endswith("out_00002_.glb") if road == "retry" else ref.endswith(".glb")
    check = record["check"]
    assert "out of memory" in (check.get("comparison_failed") or check.get("retry_failed") or ""), check
    if road == "retry":  # the first model is kept, and never said to be rebuilt
        assert check["rebuild"] == "failed" and not check.get("retried")
        assert "rebuilt" not in tool._viewer_html(b"glTF", {"size_mm": {}, "faces": 1}, check)
    assert kept in emit.lines and len(frees) == 2
    assert frees[1] > frees[0]


async def test_pixal_multiview_fills_its_slots_the_other_way_round(tool, comfy, monkeypatch):
    models(comfy)
    studio = Studio(comfy)
    scripted_checks(tool, monkeypatch, [{"match": 90}])
    views = {"front": figure_png(), "back": figure_png(), "left": figure_png(width=60)}
    _, record = await tool._pixal_mv_mesh(valves(comfy, pixal_tries=1), Emit(), views, "high")
    g = studio.graphs("pixal_mv")[0]
    # no drawn right: Pixal3D's left slot (41, 44, 47) goes; its right slot takes the drawn left
    assert set(g) >= {"42", "45", "48", "43", "46", "49"} and not set(g) & {"41", "44", "47"}
    assert set(g["6"]["inputs"]) == {"clip_vision_model", "fov", "front", "back", "right"}
    prepared = ["tavro/" + u["filename"] for u in comfy.uploads][1::2]  # raw, prepared, per view in order
    assert [g["1"]["inputs"]["image"], g["42"]["inputs"]["image"], g["43"]["inputs"]["image"]] == prepared
    assert record["engine"] == "Pixal3D from 3 views"
    assert "_views" not in record or set(record["_views"]) == {"front", "back", "left"}


async def test_missing_hunyuan_mv_checkpoint_fails_the_multi_view_build(tool, comfy):
    models(comfy, checkpoints=[])
    Studio(comfy)
    with pytest.raises(RuntimeError, match="Hunyuan3D-2mv model is not downloaded yet"):
        await tool._multiview_to_mesh(valves(comfy), Emit(), {"front": figure_png()}, "high")


@pytest.mark.parametrize("views,quality,edit,listed,want", [
    ("auto", "high", "auto", True, True),
    (" Single ", "high", "auto", True, False),
    ("", "normal", "auto", True, True),
    ("auto", "fast", "auto", True, False),
    ("auto", "high", "flux2klein", True, False),
    ("auto", "high", "auto", False, False),
])
async def test_four_view_decision(tool, comfy, views, quality, edit, listed, want):
    models(comfy)
    if not listed:
        comfy.models.update(checkpoints=[], diffusion_models=["qwen_image_2.1_int8_convrot.safetensors"])
    assert await tool._use_turnaround(valves(comfy, edit_model=edit), views, quality) is want


async def test_real_silhouette_check_of_a_matching_box(tool, comfy):
    models(comfy, diffusion_models=[])
    Studio(comfy, mesh=lambda kind, graph: box_glb((1, 4, 0.5)))
    _, record = await tool._figure_mesh(valves(comfy), Emit(), figure_png(200, 800), "normal", "single")
    assert record["check"]["match"] >= 95 and record["check"]["verdict"] == "good"
