"""Lays the fake services into an installation folder where the real programs live:

    runtime/ollama/bin/ollama                 the fake Ollama
    runtime/venv-comfyui/bin/python           an interpreter that runs runtime/ComfyUI/main.py (the fake ComfyUI)
    runtime/venv-openwebui/bin/python         an interpreter whose open_webui package is the fake Open WebUI
    runtime/venv-openwebui/bin/open-webui
    <environment>/lib/python3.X/site-packages/<name>-<version>.dist-info
                                              the pinned packages recorded as installed, as the fake uv records them
    runtime/bin/uv                            the fake uv (tests/fakes/bin/uv)
    runtime/python/3.11, 3.12                 standalone runtimes whose interpreter starts
    openwebui/models/<face model>             a stand-in file; the root's versions.env pins its digest
    runtime/state.json                        the versions config/versions.env pins, so the studio counts as installed
                                              and every installation step finds itself current

Each interpreter is a copy of this Python's own program in an environment of its own, so the running
fakes are programs under runtime/ as the real services are.

    python tests/fakes/lay_fakes.py <root>
    python tests/fakes/lay_fakes.py <root> --hub <url>

With --hub (scripts/demo-fakes), the studio also runs without the model hub:

    config/catalog.json, catalog_3d.json, models.json   every download address points at <url>/<host>/<path>
                                                         (the stand-in hub, tests/fakes/demo_hub.py)
    data/models/embedding/<model>/                      stand-ins of the chat memory model, whose
                                                         address is built into the launcher
    .demo-card/                                         the fake card tool's answers for an RTX 4090
                                                         whose process list holds no game

The fake uv also calls two smaller forms when TAVRO_FAKE_UV_LAY names this file, so that what it
installs runs the fakes:

    python tests/fakes/lay_fakes.py --venv <dir>      an environment as below
    python tests/fakes/lay_fakes.py --webui <venv>    the fake open_webui package and its program
"""
import hashlib
import json
import os
import shutil
import site
import stat
import sys

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read_env(path):
    out = {}
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#") and "=" in line:
                    k, v = line.split("=", 1)
                    out[k.strip()] = v.strip()
    except OSError:
        pass
    return out


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


def environment(venv):
    """A virtual environment with a copied interpreter that sees the fakes and their libraries."""
    base = os.path.realpath(getattr(sys, "_base_executable", sys.executable))
    pyver = f"python{sys.version_info.major}.{sys.version_info.minor}"
    os.makedirs(os.path.join(venv, "bin"), exist_ok=True)
    py = os.path.join(venv, "bin", "python")
    if os.path.lexists(py):
        os.remove(py)
    shutil.copy2(base, py)
    write(os.path.join(venv, "pyvenv.cfg"),
          f"home = {os.path.dirname(base)}\ninclude-system-site-packages = false\n"
          f"version = {'.'.join(map(str, sys.version_info[:3]))}\n")
    sp = os.path.join(venv, "lib", pyver, "site-packages")
    paths = [TESTS] + [p for p in site.getsitepackages() if os.path.isdir(p)]
    write(os.path.join(sp, "tavro_fakes.pth"), "\n".join(paths) + "\n")
    return py, sp


# as the installation's Open WebUI step records them
WEBUI_EXTRAS = "trimesh scipy networkx pymeshfix fast-simplification manifold3d shapely usd-core pi-heif"
FACE_MODEL = "face_detection_yunet_2023mar.onnx"


def webui_package(venv):
    sp = os.path.join(venv, "lib", f"python{sys.version_info.major}.{sys.version_info.minor}", "site-packages")
    write(os.path.join(sp, "open_webui", "__init__.py"),
          "def app():\n    from fakes.child import main\n    main('openwebui')\n")
    write(os.path.join(venv, "bin", "open-webui"),
          '#!/bin/sh\nexec "$(dirname "$0")/python" -c "from open_webui import app; app()" "$@"\n', 0o755)


def installed(venv, specs, index=""):
    """Records packages as installed in an environment, as the fake uv's "pip install" does:
    <name>-<version>[+<label of the index>].dist-info, so that uv finds them already satisfied."""
    sp = os.path.join(venv, "lib", f"python{sys.version_info.major}.{sys.version_info.minor}", "site-packages")
    label = "+" + index.rstrip("/").rsplit("/", 1)[-1] if index else ""
    for spec in specs.split():
        name, _, version = spec.partition("==")
        dist = name.replace("-", "_")
        write(os.path.join(sp, f"{dist}-{version or '0'}{label}.dist-info", "METADATA"), f"Name: {name}\n")
        if not os.path.exists(os.path.join(sp, dist)):
            write(os.path.join(sp, dist, "__init__.py"), f"# {spec}\n")


def pin_face_model(root):
    """A stand-in face model, its digest pinned in the root's versions.env."""
    body = b"fake face detector\n"
    path = os.path.join(root, "openwebui", "models", FACE_MODEL)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(body)
    versions = os.path.join(root, "config", "versions.env")
    if not os.path.exists(versions):
        return
    with open(versions, encoding="utf-8") as f:
        lines = [l for l in f.read().splitlines() if not l.startswith("FACE_MODEL_SHA256=")]
    lines.append("FACE_MODEL_SHA256=" + hashlib.sha256(body).hexdigest())
    with open(versions, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


DEMO_CARD = os.path.join(os.path.dirname(TESTS), "launcher", "tests", "fixtures", "gpu", "rtx4090")
EMBEDDING = ("paraphrase-multilingual-MiniLM-L12-v2", [
    "config.json", "config_sentence_transformers.json", "modules.json", "sentence_bert_config.json",
    "1_Pooling/config.json", "tokenizer.json", "tokenizer_config.json", "special_tokens_map.json",
    "sentencepiece.bpe.model", "model.safetensors"])


def to_hub(node, hub):
    """The JSON value with every "url" address turned into the same path on the hub."""
    if isinstance(node, list):
        return [to_hub(v, hub) for v in node]
    if isinstance(node, dict):
        out = {}
        for k, v in node.items():
            if k == "url" and isinstance(v, str) and v.startswith(("https://", "http://")):
                out[k] = hub.rstrip("/") + "/" + v.split("://", 1)[1]
            else:
                out[k] = to_hub(v, hub)
        return out
    return node


def lay_offline(root, hub):
    for name in ("catalog.json", "catalog_3d.json", "models.json"):
        path = os.path.join(root, "config", name)
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        write(path, json.dumps(to_hub(doc, hub), ensure_ascii=False, indent=2) + "\n")
    model, files = EMBEDDING
    for name in files:
        path = os.path.join(root, "data", "models", "embedding", model, name)
        if not os.path.exists(path):
            write(path, "stand-in\n")
    card = os.path.join(root, ".demo-card")
    os.makedirs(card, exist_ok=True)
    for name in os.listdir(DEMO_CARD):
        if name != "pmon.txt":
            shutil.copy2(os.path.join(DEMO_CARD, name), os.path.join(card, name))
    # only the desktop on the card: no game, so generation is not paused
    write(os.path.join(card, "pmon.txt"),
          "# gpu         pid   type     sm    mem    enc    dec    jpg    ofa     fb   command\n"
          "# Idx           #    C/G      %      %      %      %      %      %     MB   name\n"
          "    0       2533     G      3      1      -      -      -      -     61   Xorg\n")


def lay(root):
    rt = os.path.join(root, "runtime")
    # Ollama: its program is a small script that runs the fake with the environment's interpreter
    environment(os.path.join(rt, "ollama"))
    write(os.path.join(rt, "ollama", "bin", "ollama"),
          '#!/bin/sh\nexec "$(dirname "$0")/python" -m fakes.child ollama "$@"\n', 0o755)
    # ComfyUI: the real command line runs main.py in runtime/ComfyUI
    environment(os.path.join(rt, "venv-comfyui"))
    write(os.path.join(rt, "ComfyUI", "main.py"),
          "from fakes.child import main\nmain('comfyui')\n")
    # as ComfyUI's own: PyTorch unpinned, so any installed build meets it
    write(os.path.join(rt, "ComfyUI", "requirements.txt"), "torch\ntorchvision\ntorchaudio\nspandrel\n")
    # Open WebUI: "from open_webui import app; app()" finds the fake package
    environment(os.path.join(rt, "venv-openwebui"))
    webui_package(os.path.join(rt, "venv-openwebui"))
    # uv and the runtimes the environments were made from
    os.makedirs(os.path.join(rt, "bin"), exist_ok=True)
    shutil.copy2(os.path.join(TESTS, "fakes", "bin", "uv"), os.path.join(rt, "bin", "uv"))
    for minor in ("3.11", "3.12"):
        write(os.path.join(rt, "python", minor, "bin", "python3"), "#!/bin/sh\nexit 0\n", 0o755)
    pin_face_model(root)
    v = read_env(os.path.join(root, "config", "versions.env")) or read_env(
        os.path.join(os.path.dirname(TESTS), "config", "versions.env"))
    installed(os.path.join(rt, "venv-comfyui"), v.get("TORCH_PACKAGES", ""), v.get("TORCH_INDEX", ""))
    installed(os.path.join(rt, "venv-openwebui"), "open-webui==" + v.get("OPENWEBUI_VERSION", "") + " " + WEBUI_EXTRAS)
    state = {
        "uv": v.get("UV_VERSION", ""),
        "python": "|".join(v.get(k, "") for k in ("PYTHON_311", "PYTHON_311_SHA256", "PYTHON_312", "PYTHON_312_SHA256")),
        "comfyui": v.get("COMFYUI_REF", ""),
        "comfyui_deps": "|".join(v.get(k, "") for k in ("COMFYUI_REF", "TORCH_PACKAGES", "TORCH_INDEX")),
        "ollama": v.get("OLLAMA_VERSION", ""),
        "openwebui": v.get("OPENWEBUI_VERSION", "") + "|" + WEBUI_EXTRAS,
    }
    write(os.path.join(rt, "state.json"), json.dumps(state, indent=2, sort_keys=True))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--venv":
        environment(os.path.abspath(sys.argv[2]))
    elif len(sys.argv) == 3 and sys.argv[1] == "--webui":
        webui_package(os.path.abspath(sys.argv[2]))
    elif len(sys.argv) == 2:
        lay(os.path.abspath(sys.argv[1]))
    elif len(sys.argv) == 4 and sys.argv[2] == "--hub":
        lay(os.path.abspath(sys.argv[1]))
        lay_offline(os.path.abspath(sys.argv[1]), sys.argv[3])
    else:
        sys.exit(__doc__)
