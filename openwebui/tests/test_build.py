"""The shipped tool files are exactly the assembly of their modules, and each loads as Open WebUI loads it."""
import builtins
import importlib.util
import inspect
import json
import os
import subprocess
import symtable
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


def _bound_and_used(text, filename):
    """(names the module binds at module level, {name it looks up in the shared namespace: the scope doing so})."""
    bound, used, scopes = set(), {}, [symtable.symtable(text, filename, "exec")]
    while scopes:
        scope = scopes.pop()
        top = scope.get_type() == "module"
        for sym in scope.get_symbols():
            name = sym.get_name()
            if top and (sym.is_assigned() or sym.is_imported()):
                bound.add(name)
            elif not top and sym.is_declared_global() and sym.is_assigned():
                bound.add(name)  # `global X; X = ...` in a function sets the module's own X
            if sym.is_referenced() and (top or sym.is_global()):
                used.setdefault(name, scope.get_name())
        scopes.extend(scope.get_children())
    return bound, used


_PRESET = set(dir(builtins)) | {"__file__"}  # the loader sets __file__


def _forward_references(modules):
    """modules: [(name, text)] in assembly order. Every name a module looks up in the shared namespace must be
    bound by itself or by a module before it, also inside function and class bodies; the uses that are not."""
    seen = [(name,) + _bound_and_used(text, name) for name, text in modules]
    earlier, found = set(), []
    for i, (name, bound, used) in enumerate(seen):
        for n, where in sorted(used.items()):
            if n in bound or n in earlier or n in _PRESET:
                continue
            later = next((m for m, b, _ in seen[i + 1:] if n in b), None)
            found.append("%s uses %s in %s: %s" % (name, n, where, "bound by the later " + later if later else "bound nowhere"))
        earlier |= bound
    return found


@pytest.mark.parametrize("target", TARGETS)
def test_modules_use_only_names_of_the_modules_before_them(target):
    """Reading a shipped file's modules in order explains each name at its first use. A function body counts
    too: Python looks its names up only when it runs, so a call into a later module works, but it ties the
    earlier module to one the reader meets later and to every file that uses it carrying that one. A later
    module may rebind an earlier one's name (the per-tool options); lookups by string are not seen."""
    modules = []
    for module in build.load_manifest()[target]:
        with open(os.path.join(ROOT, "openwebui", "src", module), encoding="utf-8") as f:
            modules.append((module, f.read()))
    assert _forward_references(modules) == []


def _unused_modules(modules):
    """modules: [(name, text)]. The shared modules (common/) that no other module of the file uses a name of."""
    seen = [(name,) + _bound_and_used(text, name) for name, text in modules]
    return [name for name, bound, _ in seen if name.startswith("common/") and
            not any(set(used) & bound for other, _, used in seen if other != name)]


@pytest.mark.parametrize("target", TARGETS)
def test_every_shared_module_of_a_file_is_used_in_it(target):
    """A shared module carried by a file where nothing calls it is dead weight to read and to load."""
    modules = []
    for module in build.load_manifest()[target]:
        with open(os.path.join(ROOT, "openwebui", "src", module), encoding="utf-8") as f:
            modules.append((module, f.read()))
    assert _unused_modules(modules) == []


@pytest.mark.parametrize("modules, unused", [
    ([("common/a.py", "def f():\n    return 1\n"), ("t.py", "def g():\n    return f()\n")], []),
    ([("common/a.py", "def f():\n    return 1\n"), ("t.py", "def g():\n    return 2\n")], ["common/a.py"]),
    ([("common/a.py", "X = 1\n"), ("common/b.py", "Y = X\n"), ("t.py", "Z = Y\n")], []),
])
def test_unused_module_check(modules, unused):
    assert _unused_modules(modules) == unused


# names a module may use without a module before it: its own (also bound further down), locals, parameters,
# comprehension variables, closures, class attributes through self, imports, builtins, a global set in a function
_CLEAN = ("import os\n"
          "def f():\n    return mine(1) + len(os.sep)\n"
          "def mine(n):\n    k = [i for i in range(n)]\n    def inner():\n        return k\n    return inner\n"
          "class C:\n    size = 2\n    twice = size * 2\n    def m(self):\n        return self.twice\n"
          "def setup():\n    global LANG\n    LANG = 'en'\n")


@pytest.mark.parametrize(
    "modules, found",
    [
        ([("a.py", "def f():\n    return g()\n"), ("b.py", "def g():\n    return 1\n")],
         ["a.py uses g in f: bound by the later b.py"]),
        ([("a.py", "Y = X\n"), ("b.py", "X = 1\n")], ["a.py uses X in top: bound by the later b.py"]),
        ([("a.py", "class C:\n    n = N\n"), ("b.py", "N = 1\n")], ["a.py uses N in C: bound by the later b.py"]),
        ([("a.py", "def f():\n    return g()\n")], ["a.py uses g in f: bound nowhere"]),
        ([("a.py", _CLEAN), ("b.py", "def h():\n    return LANG, C, mine, f()\n")], []),
    ],
)
def test_forward_reference_check(modules, found):
    assert _forward_references(modules) == found


def test_each_tool_folder_makes_one_shipped_file():
    """common/ holds what several shipped files share; every other folder holds one file's own modules."""
    manifest = build.load_manifest()
    src = os.path.join(ROOT, "openwebui", "src")
    on_disk = {os.path.relpath(os.path.join(d, f), src).replace(os.sep, "/")
               for d, _, files in os.walk(src) for f in files if f.endswith(".py")}
    listed = {m for mods in manifest.values() for m in mods}
    assert on_disk == listed  # no module left out of every file, none listed that is not there
    folder_of = {}
    for target, mods in manifest.items():
        own = {m.split("/")[0] for m in mods} - {"common"}
        assert len(own) == 1 and mods[0] == own.pop() + "/header.py", target
        folder_of[mods[0].split("/")[0]] = folder_of.get(mods[0].split("/")[0], []) + [target]
        assert all("/" in m for m in mods), target
    assert all(len(t) == 1 for t in folder_of.values()), folder_of
    for m in sorted(m for m in listed if m.startswith("common/")):
        assert sum(m in mods for mods in manifest.values()) >= 2, m + " serves one file: move it into its folder"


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


def webui_run(script, files, tmp_path, timeout=300):
    """What a script of openwebui/tests printed on its RESULT line, run by the interpreter with open-webui on a
    fresh data folder."""
    env = dict(os.environ, DATA_DIR=str(tmp_path), WEBUI_SECRET_KEY="test-" + os.urandom(16).hex(),
               OFFLINE_MODE="true", HF_HUB_OFFLINE="1")
    run = subprocess.run([WEBUI_PY, os.path.join(ROOT, "openwebui", "tests", script), *files],
                         capture_output=True, text=True, timeout=timeout, env=env, cwd=str(tmp_path))
    line = next((ln for ln in run.stdout.splitlines() if ln.startswith("RESULT ")), None)
    assert run.returncode == 0 and line, run.stderr[-3000:]
    return json.loads(line[len("RESULT "):])


@pytest.mark.skipif(
    WEBUI_PY is None,
    reason="Open WebUI is not installed: python3 -m venv .venv-webui && "
    ".venv-webui/bin/pip install --no-deps -r requirements-webui.txt (or set TAVRO_WEBUI_PYTHON)",
)
def test_open_webui_loads_the_shipped_files(tmp_path):
    files = [os.path.join(ROOT, "openwebui", t) for t in TARGETS]
    seen = webui_run("owui_load.py", files, tmp_path)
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
    assert len(figures["valves"]) == 29 and figures["front"]["title"] == "Tavro Studio — 3D-мастерская"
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


IMAGES, FIGURES = "tools/tavro_images.py", "tools/tavro_3d.py"
_GEN = ("generate_image", {"prompt": "a cat"}, "_generate")
# (file, method, its other arguments, the function it reaches, the reading, the text numbers and their values)
TEXT_NUMBERS = [
    (IMAGES, *_GEN, "_held_count(p['count'], 1, 1, 4)", "count",
     [("2.0", 2), ("two", 2), ("3", 3), (2, 2), ("7", 4)]),
    (IMAGES, *_GEN, "_seed(p['seed'])", "seed", [("42.0", 42), ("17", 17), (5, 5), ("1e3", 1000), (" 4 ", 4),
                                                 ("18446744073709551615", 2 ** 64 - 1)]),
    (IMAGES, *_GEN, "_held_count(p['count'], 1, 1, 4)", "count", [("３", 3), ("1e3", 4), ("-0", 1)]),
    (IMAGES, *_GEN, "_seed(p['seed']) >= 0", "seed", [("random", True), ("-1", True)]),
    (IMAGES, "edit_image", {"instruction": "x"}, "_edit_job", "_seed(p['seed'])", "seed", [("9.0", 9)]),
    (IMAGES, "animate_image", {"motion": "waves"}, "_animate", "_held_seconds(p['seconds'], 5.0, 2.0, 20.0)",
     "seconds", [("7.5", 7.5), ("3s", 3.0), ("10 seconds", 10.0), (6, 6.0)]),
    (IMAGES, "extend_video", {}, "_extend", "_held_seconds(p['seconds'], 10.0, 1.0, 20.0)", "seconds",
     [("12.5", 12.5), ("15s", 15.0)]),
    (IMAGES, "make_gif", {}, "_make_gif", "_seconds_said(p['seconds'], 2.0)", "seconds", [("3s", 3.0), ("2.5", 2.5)]),
    (IMAGES, "find_reference_images", {"query": "cat"}, "_search_images", "p['n']", "count", [("two", 8), ("3.0", 12)]),
    (FIGURES, "figure_preview", {"prompt": "a knight"}, "_road_preview", "_snap(p['width'])", "width",
     [("768.0", 768), ("1024", 1024)]),
    (FIGURES, "figure_preview", {"prompt": "a knight"}, "_road_preview", "_face_number(p['match_face'])", "match_face",
     [("2.0", 2), ("one", 1), ("0", 0)]),
    (FIGURES, "find_figure_references", {"query": "knight"}, "_search_images", "p['n']", "count", [("two", 8)]),
    (FIGURES, "split_model", {}, "_road_split", "p['parts']", "parts", [("3.0", 3), ("four", 4)]),
    (FIGURES, "scan_to_print", {}, "_road_scan", "p['smooth']", "smooth", [("2", 2), ("-1", -1), ("one", 1)]),
]


@pytest.mark.skipif(WEBUI_PY is None, reason="Open WebUI is not installed")
def test_text_numbers_reach_the_tools_readers_through_open_webuis_wrapper(tmp_path):
    cases, want = [], []
    for target, method, args, stub, read, name, table in TEXT_NUMBERS:
        for said, value in table:
            cases.append({"file": os.path.join(ROOT, "openwebui", target), "method": method,
                          "args": dict(args, **{name: said}), "stub": stub, "read": read})
            want.append((method, name, said, {"read": value}))
    env = dict(os.environ, DATA_DIR=str(tmp_path), WEBUI_SECRET_KEY="test-" + os.urandom(16).hex(),
               OFFLINE_MODE="true", HF_HUB_OFFLINE="1")
    run = subprocess.run([WEBUI_PY, os.path.join(ROOT, "openwebui", "tests", "owui_args.py"), json.dumps(cases)],
                         capture_output=True, text=True, timeout=300, env=env, cwd=str(tmp_path))
    line = next((ln for ln in run.stdout.splitlines() if ln.startswith("RESULT ")), None)
    assert run.returncode == 0 and line, run.stderr[-3000:]
    got = json.loads(line[len("RESULT "):])
    assert [(m, n, s, g) for (m, n, s, _), g in zip(want, got)] == want


def _run_args(tmp_path, cases):
    env = dict(os.environ, DATA_DIR=str(tmp_path), WEBUI_SECRET_KEY="test-" + os.urandom(16).hex(),
               OFFLINE_MODE="true", HF_HUB_OFFLINE="1")
    run = subprocess.run([WEBUI_PY, os.path.join(ROOT, "openwebui", "tests", "owui_args.py"), json.dumps(cases)],
                         capture_output=True, text=True, timeout=300, env=env, cwd=str(tmp_path))
    line = next((ln for ln in run.stdout.splitlines() if ln.startswith("RESULT ")), None)
    assert run.returncode == 0 and line, run.stderr[-3000:]
    return json.loads(line[len("RESULT "):])


RED, BLUE = [200, 20, 20], [20, 20, 200]
# (tool, the user's messages, the picture list the tools wrote, what the obvious picture is)
OBVIOUS = [
    # a photo, its edit: "now make it blue" edits the edit
    (IMAGES, [{"photo": RED, "age": 40}, {"age": 5, "text": "now make it blue"}],
     [{"id": "img1", "kind": "photo", "ref": "studio/in/p.png", "turn": 1, "age": 38},
      {"id": "img2", "kind": "edit", "ref": "studio/e.png", "turn": 1, "age": 30}], ["img2"]),
    # an edit, then a new photo in a message of its own: "now make it blue" edits the new photo
    (IMAGES, [{"photo": RED, "age": 300}, {"photo": BLUE, "age": 40, "text": "this one"},
              {"age": 5, "text": "now make it blue"}],
     [{"id": "img1", "kind": "photo", "ref": "studio/in/p.png", "turn": 1, "age": 298},
      {"id": "img2", "kind": "edit", "ref": "studio/e.png", "turn": 1, "age": 290}], ["img3"]),
    # a photo, its approved preview: the 3D is built from the preview
    (FIGURES, [{"photo": RED, "age": 60}, {"age": 5, "text": "да, делай 3d"}],
     [{"id": "img1", "kind": "generated", "ref": "tavro/preview.png", "turn": 1, "age": 30}], "img1"),
    # a preview, then a new photo: the 3D is built from the new photo
    (FIGURES, [{"photo": RED, "age": 900}, {"photo": BLUE, "age": 120, "text": "this one"},
               {"age": 5, "text": "make the 3d model"}],
     [{"id": "img1", "kind": "generated", "ref": "tavro/preview.png", "turn": 1, "age": 850}],
     "earlier attached image"),
]


@pytest.mark.skipif(WEBUI_PY is None, reason="Open WebUI is not installed")
def test_the_obvious_picture_follows_the_chats_order_whatever_the_browsers_clock(tmp_path):
    cases, want = [], []
    for skew in (0, 60, 120, -600):
        for target, users, entries, obvious in OBVIOUS:
            three = target == FIGURES
            cases.append({"file": os.path.join(ROOT, "openwebui", target),
                          "method": "image_to_3d" if three else "edit_image",
                          "args": {} if three else {"instruction": "make it blue"},
                          "spy": "_resolve_image" if three else "_resolve_images",
                          "read": "r[1]" if three else "[x['id'] for x in r]",
                          "clock": {"skew": skew, "users": users, "entries": entries}})
            want.append((skew, len(want) % len(OBVIOUS), {"read": obvious}))
    got = _run_args(tmp_path, cases)
    assert [(s, n, g) for (s, n, _), g in zip(want, got)] == want
