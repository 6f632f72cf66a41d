"""The chat side of the browser tests: the 3D tool's viewer, grid and menu pages, made by the shipped tool
from a small trimesh model and drawn pictures, held by the fake chat server, which shows each at
/_fake/embed/<name> in a frame as the chat shows a tool's page. Prints {"port": N} once it serves and
runs until its standard input closes."""
import io
import json
import pathlib
import sys
import types

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))

from fakes.fake_openwebui import FakeOpenWebUI  # noqa: E402


def load_tool():
    """The shipped tool file, loaded as the chat server loads a plug-in: its text run in a new module."""
    path = ROOT / "openwebui" / "tools" / "tavro_3d.py"
    module = types.ModuleType("tavro_3d_browser")
    module.__file__ = str(path)
    sys.modules[module.__name__] = module
    exec(compile(path.read_text(encoding="utf-8"), str(path), "exec"), module.__dict__)
    module._set_lang("en")
    return module


def figure_model():
    """A small figure: a body with a head on top, as one GLB."""
    import trimesh

    body = trimesh.creation.cylinder(radius=8, height=40, sections=24)
    head = trimesh.creation.icosphere(subdivisions=2, radius=7)
    head.apply_translation((0, 0, 27))
    return trimesh.util.concatenate([body, head]).export(file_type="glb")


def picture(colour):
    from PIL import Image, ImageDraw

    img = Image.new("RGB", (400, 400), (240, 240, 240))
    ImageDraw.Draw(img).ellipse((120, 60, 280, 340), fill=colour)
    out = io.BytesIO()
    img.save(out, format="PNG")
    return out.getvalue()


def pages(tool):
    # the viewer as a delivered mesh shows it: the print preparation's preview and figures
    prep = tool._prepare_for_print(figure_model(), 152, 1000000, 100000)
    figures = {k: prep.get(k) for k in ("size_mm", "faces", "watertight", "volume_ml")}
    viewer = tool._viewer_html(prep["preview_glb"], figures, {"match": 91, "verdict": "good"}, tts=True)
    colours = [(200, 40, 40), (40, 160, 60), (40, 60, 200)]
    found = [{"image_id": "tavro/ref_%d.png" % k, "title": "Knight %d" % k,
              "source": "https://www.example.org/knight/%d" % k} for k in range(1, 4)]
    grid = tool._refs_html(found, [picture(c) for c in colours])
    menu = tool._mine_html([{"n": 1, "picture_id": "img3", "png": picture(colours[0])},
                            {"n": 2, "picture_id": "img5", "png": picture(colours[1])}])
    return {"viewer": viewer, "grid": grid, "menu": menu}


def main():
    chat = FakeOpenWebUI()
    chat.embeds = pages(load_tool())
    with chat:
        print(json.dumps({"port": int(chat.url.rsplit(":", 1)[1])}), flush=True)
        sys.stdin.read()


if __name__ == "__main__":
    main()
