"""The shipped tool files are exactly the assembly of their modules, and each loads as Open WebUI loads it."""
import importlib.util
import inspect
import json
import os
import subprocess
import sys

import pytest

import build
from conftest import ROOT, SHIPPED, assemble

TARGETS = sorted(build.load_manifest())


def test_manifest_names_every_shipped_file():
    assert set(SHIPPED) <= set(TARGETS)


@pytest.mark.parametrize("target", TARGETS)
def test_shipped_file_equals_its_assembly(target):
    with open(os.path.join(ROOT, "openwebui", target), encoding="utf-8", newline="") as f:
        shipped = f.read()
    assert shipped == assemble(target), f"openwebui/{target} is stale: run openwebui/build.py"


@pytest.mark.parametrize("target", TARGETS)
def test_no_module_redefines_another_modules_function(target):
    """All modules of a shipped file share one namespace: a second function or class of the same name would
    silently replace the first for every caller."""
    import ast

    seen, clashes = {}, []
    for module in build.load_manifest()[target]:
        with open(os.path.join(ROOT, "openwebui", "src", module), encoding="utf-8") as f:
            tree = ast.parse(f.read())
        for node in tree.body:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                if node.name in seen and seen[node.name] != module:
                    clashes.append("%s in %s and %s" % (node.name, seen[node.name], module))
                seen.setdefault(node.name, module)
    assert clashes == []


@pytest.mark.parametrize("target", TARGETS)
def test_header_is_open_webui_frontmatter(target):
    text = assemble(target)
    lines = text.splitlines()
    assert lines[0] == '"""'
    head = lines[1 : lines.index('"""', 1)]
    keys = {ln.split(":", 1)[0].strip() for ln in head if ":" in ln}
    assert {"title", "version", "description"} <= keys
    assert "requirements" not in keys  # the launcher installs the packages


@pytest.mark.parametrize("target", TARGETS)
def test_only_tools_are_callable_on_the_plugin_object(load_tool, target):
    mod = load_tool(target)
    obj = mod.Filter() if hasattr(mod, "Filter") else mod.Tools()
    assert obj.valves is not None
    hooks = {"inlet", "stream", "outlet"} if hasattr(mod, "Filter") else set()
    for name in dir(obj):
        attr = getattr(obj, name)
        if name.startswith("__") or name in hooks or not callable(attr) or inspect.isclass(attr):
            continue
        # Open WebUI offers every such attribute of Tools to the model
        assert not name.startswith("_"), f"{target}: helper {name} must live at module level"
        assert inspect.iscoroutinefunction(getattr(obj, name)), f"{target}: {name} must be async"


def _tree(tmp_path, manifest, modules):
    src = tmp_path / "src"
    src.mkdir()
    for name, text in modules.items():
        (src / name).write_text(text, encoding="utf-8")
    (src / "MANIFEST.json").write_text(json.dumps(manifest), encoding="utf-8")
    return dict(root=str(tmp_path), manifest=str(src / "MANIFEST.json"), src=str(src))


HEADER = '"""\ntitle: t\nversion: 1.0.0\ndescription: d\n"""\n'


def test_build_writes_assembly_and_then_reports_nothing_stale(tmp_path):
    paths = _tree(tmp_path, {"tools/x.py": ["h.py", "a.py"]}, {"h.py": HEADER, "a.py": "X = 1\n"})
    assert build.build(**paths) == ["tools/x.py"]
    text = (tmp_path / "tools" / "x.py").read_text(encoding="utf-8")
    assert text.startswith(HEADER) and "X = 1" in text
    assert build.build(check=True, **paths) == []
    (tmp_path / "tools" / "x.py").write_text(text + "# edited by hand\n", encoding="utf-8")
    assert build.build(check=True, **paths) == ["tools/x.py"]


@pytest.mark.parametrize(
    "manifest, modules, message",
    [
        ({"tools/x.py": ["h.py", "gone.py"]}, {"h.py": HEADER}, "module openwebui/src/gone.py is missing"),
        ({"tools/x.py": ["a.py"]}, {"a.py": "X = 1\n"}, "must start with the header docstring"),
        ({"tools/x.py": ["h.py", "a.py"]}, {"h.py": HEADER, "a.py": "X = 1\ndef f(:\n"}, "a.py line 2"),
        ({"tools/x.py": ["h.py", "h.py"]}, {"h.py": HEADER}, "listed twice"),
        ({"../x.py": ["h.py"]}, {"h.py": HEADER}, "not a plain relative path"),
        ({"tools/x.py": ["h.py", "a.py"]}, {"h.py": HEADER, "a.py": "# from config import x\n"}, "rewrites"),
    ],
)
def test_build_fails_clearly(tmp_path, manifest, modules, message):
    paths = _tree(tmp_path, manifest, modules)
    with pytest.raises(build.BuildError, match=message):
        build.build(**paths)
    assert not (tmp_path / "tools").exists()


def test_build_main_exit_codes(tmp_path, monkeypatch, capsys):
    paths = _tree(tmp_path, {"tools/x.py": ["h.py", "gone.py"]}, {"h.py": HEADER})
    monkeypatch.setattr(build, "MANIFEST", paths["manifest"])
    monkeypatch.setattr(build, "SRC", paths["src"])
    monkeypatch.setattr(build, "HERE", paths["root"])
    assert build.main(["build.py"]) == 2
    assert "gone.py is missing" in capsys.readouterr().err


# --- the real chat server's plug-in loader, when it is installed -----------------------------------


def _webui_python():
    """An interpreter with open-webui: $TAVRO_WEBUI_PYTHON, .venv-webui, or this one."""
    for cand in (os.environ.get("TAVRO_WEBUI_PYTHON", ""), os.path.join(ROOT, ".venv-webui", "bin", "python")):
        if cand and os.path.isfile(cand):
            return cand
    return sys.executable if importlib.util.find_spec("open_webui") else None


WEBUI_PY = _webui_python()


@pytest.mark.skipif(
    WEBUI_PY is None,
    reason="Open WebUI is not installed: python3 -m venv .venv-webui && "
    ".venv-webui/bin/pip install --no-deps -r requirements-webui.txt (or set TAVRO_WEBUI_PYTHON)",
)
def test_open_webui_loads_the_shipped_files(tmp_path):
    files = [os.path.join(ROOT, "openwebui", t) for t in TARGETS]
    env = dict(os.environ, DATA_DIR=str(tmp_path), WEBUI_SECRET_KEY="test-" + os.urandom(16).hex(),
               OFFLINE_MODE="true", HF_HUB_OFFLINE="1")
    run = subprocess.run([WEBUI_PY, os.path.join(ROOT, "openwebui", "tests", "owui_load.py"), *files],
                         capture_output=True, text=True, timeout=300, env=env, cwd=str(tmp_path))
    line = next((ln for ln in run.stdout.splitlines() if ln.startswith("RESULT ")), None)
    assert run.returncode == 0 and line, run.stderr[-3000:]
    seen = json.loads(line[len("RESULT "):])
    for target, path in zip(TARGETS, files):
        got = seen[path]
        assert got["front"]["title"].startswith("Tavro Studio")
        assert "requirements" not in got["front"]
        assert got["kind"] == ("filter" if target.startswith("functions/") else "tool")
        assert all(not n.startswith("_") for n in got["tools"])
    images = seen[os.path.join(ROOT, "openwebui", "tools/tavro_images.py")]["tools"]
    assert {"generate_image", "edit_image", "change_pose", "change_view", "change_outfit", "animate_image",
            "extend_video", "make_gif", "find_reference_images", "list_images"} <= set(images)
    assert seen["adapter"]["memories"] == [{"content": "likes dogs", "type": "user", "path": "studio/tastes",
                                            "meta": {"created_by": "tavro_images"}}]
    assert seen["adapter"]["lookups"] == [None, None]
    sig = seen["adapter"]["signatures"]  # each name the adapter passes is a parameter of the real function
    assert {"id"} <= set(sig["get_user_by_id"]) and {"id"} <= set(sig["get_chat_by_id"])
    assert {"request", "file", "metadata", "process", "user"} <= set(sig["upload_file_handler"])
    assert {"chat_id", "message_id", "file_ids", "user_id"} <= set(sig["insert_chat_files"])
    assert {"url", "user"} <= set(sig["get_image_base64_from_url"])
    assert {"request", "form_data", "user", "bypass_filter", "bypass_system_prompt"} <= set(sig["generate_chat_completion"])
    assert sig["routes"] == ["get_file_content_by_id"]
    assert seen["adapter"]["files"] == {"url": True, "linked": True, "read_back": True, "stranger": None, "size": 69,
                                        "upload_ts": 1700000000, "owner": "u-files", "no_owner": None}
    figures = seen[os.path.join(ROOT, "openwebui", "tools/tavro_3d.py")]
    assert {"figure_preview", "image_to_3d", "multiview_to_3d", "text_to_3d", "find_figure_references",
            "my_pictures_menu"} <= set(figures["tools"])
    assert len(figures["valves"]) == 27 and figures["front"]["title"] == "Tavro Studio — 3D-мастерская"
    flt = seen["filter"]
    assert flt["inlet_body"] and flt["stream_event"]
    assert [(i["what"], i["who"], i["said"]) for i in flt["activity"]] == [("Thinking", "Anna", "draw a cat")]
    assert flt["events"] == [{"type": "status", "data": {"description": "💭 Thinking…", "done": False}},
                             {"type": "status", "data": {"description": "", "done": True, "hidden": True}}]
    files = seen[os.path.join(ROOT, "openwebui", "tools/tavro_files.py")]
    assert set(files["tools"]) == {"list_dir", "find_files", "read_file", "write_file", "edit_file", "move_path",
                                   "delete_path"}
    assert files["valves"] == ["workspace", "confirm", "protected", "language"]
    refused = "Only the studio's administrator may use the PC's files."
    assert seen["files"] == {"u-owner": "ok", "u-guest": refused, "u-none": refused}
    gpu_wait = seen[os.path.join(ROOT, "openwebui", "functions/tavro_gpu_wait.py")]
    assert {"comfyui_url", "ollama_url", "language", "queue_file", "llm_in_ram"} <= set(gpu_wait["valves"])
