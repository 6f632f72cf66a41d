"""Runs one fake as the child program the launcher starts, with the real program's command line.

    ollama:    ollama serve                       (address from OLLAMA_HOST)
    comfyui:   python -s main.py --listen H --port N ...
    openwebui: python -c "from open_webui import app; app()" serve --host H --port N
    cloud:     the two cloud providers (xAI, OpenRouter), --port N

It logs to standard output and error as the real programs do. TAVRO_FAKE_<NAME> (OLLAMA, COMFYUI,
OPENWEBUI) tells it how to behave:
    fail       print a few log lines and exit 1 at once
    slow:S     wait S seconds before listening
    hang       never listen
    die:S      serve, then exit 3 S seconds after the first request it answered
TAVRO_FAKE_OLLAMA_PULL_ERROR=<text> ends every pull with that error.
TAVRO_FAKE_OLLAMA_PULL_500=<text> answers every pull with a plain-text 500 of that text.
TAVRO_FAKE_OLLAMA_PULL_STALL=<model>=<seconds> keeps a pull of that model silent that long after its first line.
The chat server reads WEBUI_AUTH as the real one: sign-in is on unless it says otherwise than "true" (any
case); with sign-in on a new server has no account until its first sign-up, which makes the administrator.
TAVRO_FAKE_OPENWEBUI_STATE=<file> keeps the fake chat server's objects across a crash ("crash_on") and a restart.
TAVRO_FAKE_<NAME>_CHILD=1 makes it start a helper process of its own in a new session, as real
servers start workers.
TAVRO_FAKE_FDS=<folder> makes it write the descriptors it was started with, one a line, to <folder>/<name>.
TAVRO_FAKE_OPENWEBUI_SLICER=<program> makes the chat server open that slicer once it listens, through the
shipped 3D tool's own slicer start, as a chat does. GET /_fake/requests answers the requests received so far; GET /_fake/state the objects held (without
file bodies); POST /_fake/set replaces fields of the fake (such as "status_for" or "capabilities").
"""
import argparse
import json
import os
import subprocess
import sys
import time

from aiohttp import web


def log(*parts, err=False):
    print(*parts, file=sys.stderr if err else sys.stdout, flush=True)


def address(name, argv):
    if name == "ollama":
        if argv[:1] != ["serve"]:
            log("Error: unknown command", argv, err=True)
            sys.exit(2)
        host, _, port = os.environ.get("OLLAMA_HOST", "127.0.0.1:11434").rpartition(":")
        return host or "127.0.0.1", int(port)
    p = argparse.ArgumentParser(add_help=False)
    if name == "cloud":
        p.add_argument("--port", type=int, default=0)
        a, _ = p.parse_known_args(argv)
        return "127.0.0.1", a.port
    if name == "comfyui":
        p.add_argument("--listen", default="127.0.0.1")
        p.add_argument("--port", type=int, default=8188)
        a, _ = p.parse_known_args(argv)
        return a.listen, a.port
    if argv[:1] != ["serve"]:
        log("Usage: open-webui serve [--host H] [--port N]", err=True)
        sys.exit(2)
    p.add_argument("--host", default="0.0.0.0")
    p.add_argument("--port", type=int, default=8080)
    a, _ = p.parse_known_args(argv[1:])
    return a.host, a.port


def make_server(name):
    if name == "ollama":
        from fakes.fake_ollama import FakeOllama
        return FakeOllama()
    if name == "comfyui":
        from fakes.fake_comfyui import FakeComfyUI
        return FakeComfyUI()
    if name == "cloud":
        from fakes.fake_cloud import FakeCloud
        return FakeCloud()
    from fakes.fake_openwebui import FakeOpenWebUI
    # as the real server reads it: on unless the variable says "true" otherwise; with sign-in on a new
    # server has no account until its first sign-up
    auth = os.environ.get("WEBUI_AUTH", "True").lower() == "true"
    return FakeOpenWebUI(auth=auth, onboarding=auth)


def with_request_log(server):
    base_app = server.app

    def app():
        a = base_app()

        async def requests(_):
            return web.json_response([[m, p, b] for m, p, b in server.requests])

        async def set_fields(request):
            # {"status_for": {...}} or {"capabilities": {...}}: the fake's own fields, replaced
            for k, v in (await request.json()).items():
                setattr(server, k, v)
            return web.json_response({})

        async def state(_):
            out = {}
            for k in ("tools", "functions", "models", "knowledge", "files"):
                held = getattr(server, k, None)
                if isinstance(held, dict):
                    out[k] = {i: {f: v for f, v in item.items() if f not in ("content", "data")}
                              for i, item in held.items()}
            return web.json_response(out)

        a.router.add_get("/_fake/requests", requests)
        a.router.add_post("/_fake/set", set_fields)
        a.router.add_get("/_fake/state", state)
        return a

    server.app = app
    return server


def open_slicer(program):
    """Opens program as the 3D tool opens a printer's slicer, with the tool's own code."""
    import types
    tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "openwebui", "tools", "tavro_3d.py")
    module = types.ModuleType("tavro_3d")
    with open(tool, encoding="utf-8") as f:
        exec(compile(f.read(), tool, "exec"), module.__dict__)
    valves = types.SimpleNamespace(slicers_json=json.dumps({"prusa-slicer": program}))
    return module._open_slicer(valves, "model.stl", {"slicer": "prusa-slicer"})


def record_fds(name, folder):
    """The descriptors this process was started with (the listing's own one left out)."""
    fds = [n for n in os.listdir("/proc/self/fd")
           if os.path.exists("/proc/self/fd/" + n) and not os.readlink("/proc/self/fd/" + n).startswith("/proc/")]
    path = os.path.join(folder, name)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write("".join(n + "\n" for n in sorted(fds, key=int)))
    os.replace(path + ".tmp", path)


def main(name, argv=None):
    if os.environ.get("TAVRO_FAKE_FDS"):
        record_fds(name, os.environ["TAVRO_FAKE_FDS"])
    argv = sys.argv[1:] if argv is None else argv
    mode = os.environ.get("TAVRO_FAKE_" + name.upper(), "")
    host, port = address(name, argv)
    log(f"fake {name} {' '.join(argv)}")
    log(f"cwd {os.getcwd()}")
    if mode == "fail":
        log(f"{name}: loading configuration", err=True)
        log(f"{name}: error: cannot start: fake failure", err=True)
        sys.exit(1)
    if mode.startswith("slow:"):
        time.sleep(float(mode[5:]))
    if mode == "hang":
        log(f"{name}: waiting forever")
        while True:
            time.sleep(3600)
    if os.environ.get("TAVRO_FAKE_" + name.upper() + "_CHILD") == "1":
        helper = subprocess.Popen([sys.executable, "-c", "import time\nwhile True: time.sleep(1)"],
                                  start_new_session=True)
        log(f"helper process {helper.pid}")
    server = with_request_log(make_server(name))
    if name == "ollama":
        server.pull_error = os.environ.get("TAVRO_FAKE_OLLAMA_PULL_ERROR") or None
        server.pull_plain_500 = os.environ.get("TAVRO_FAKE_OLLAMA_PULL_500") or None
        stall = os.environ.get("TAVRO_FAKE_OLLAMA_PULL_STALL", "")
        if "=" in stall:
            model, _, seconds = stall.rpartition("=")
            server.pull_stall[model] = float(seconds)
    if name == "openwebui" and os.environ.get("TAVRO_FAKE_OPENWEBUI_STATE"):
        server.load_state(os.environ["TAVRO_FAKE_OPENWEBUI_STATE"])
    server.port = port
    try:
        server.start()
    except OSError as e:
        log(f"Error: listen tcp {host}:{port}: {e}", err=True)
        sys.exit(1)
    log(f"Listening on {host}:{port}")
    if name == "openwebui" and os.environ.get("TAVRO_FAKE_OPENWEBUI_SLICER"):
        log(f"slicer opened: {open_slicer(os.environ['TAVRO_FAKE_OPENWEBUI_SLICER'])}")
    if mode.startswith("die:"):
        # counted from the first answer (the launcher's health probe), so the start is seen however
        # late a loaded machine lets the launcher ask
        while not server.requests:
            time.sleep(0.01)
        time.sleep(float(mode[4:]))
        log(f"{name}: fatal: fake crash", err=True)
        os._exit(3)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
