"""Lays the fake services into an installation folder where the real programs live:

    runtime/ollama/bin/ollama                 the fake Ollama
    runtime/venv-comfyui/bin/python           an interpreter that runs runtime/ComfyUI/main.py (the fake ComfyUI)
    runtime/venv-openwebui/bin/python         an interpreter whose open_webui package is the fake Open WebUI
    runtime/venv-openwebui/bin/open-webui
    runtime/state.json                        the versions config/versions.env pins, so the studio counts as installed

Each interpreter is a copy of this Python's own program in an environment of its own, so the running
fakes are programs under runtime/ as the real services are.

    python tests/fakes/lay_fakes.py <root>
"""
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
    # Open WebUI: "from open_webui import app; app()" finds the fake package
    _, sp = environment(os.path.join(rt, "venv-openwebui"))
    write(os.path.join(sp, "open_webui", "__init__.py"),
          "def app():\n    from fakes.child import main\n    main('openwebui')\n")
    write(os.path.join(rt, "venv-openwebui", "bin", "open-webui"),
          '#!/bin/sh\nexec "$(dirname "$0")/python" -c "from open_webui import app; app()" "$@"\n', 0o755)
    v = read_env(os.path.join(root, "config", "versions.env")) or read_env(
        os.path.join(os.path.dirname(TESTS), "config", "versions.env"))
    state = {
        "uv": v.get("UV_VERSION", ""),
        "python": "|".join(v.get(k, "") for k in ("PYTHON_311", "PYTHON_311_SHA256", "PYTHON_312", "PYTHON_312_SHA256")),
        "comfyui": v.get("COMFYUI_REF", ""),
        "comfyui_deps": "|".join(v.get(k, "") for k in ("COMFYUI_REF", "TORCH_PACKAGES", "TORCH_INDEX")),
        "ollama": v.get("OLLAMA_VERSION", ""),
        "openwebui": v.get("OPENWEBUI_VERSION", "") + "|fake",
    }
    write(os.path.join(rt, "state.json"), json.dumps(state, indent=2, sort_keys=True))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    lay(os.path.abspath(sys.argv[1]))
