"""bench/idle.sh runs the launcher at rest and names what wakes it. Threads that wait for
a request, a signal or a child sleep until one comes: at rest they never wake."""
import json
import os
import subprocess

import pytest

from fakes.free_space import ample_disk
from fakes.ports import PortBlock

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAM = os.path.join(os.environ.get("BUILD_DIR") or os.path.join(ROOT, "build"), "launcher", "Tavro-Studio")
WAITERS = {"instance", "signals", "spawner", "update-check", "panel-route", "panel-io", "panel",
           "wait-ollama", "wait-comfyui", "wait-openwebui"}


@pytest.mark.skipif(not os.access(PROGRAM, os.X_OK), reason="the launcher is not built")
def test_idle_bench_names_every_thread_and_waiting_threads_sleep(tmp_path):
    out = tmp_path / "idle.json"
    # a stale display variable, as an ssh session or a service keeps one: no display answers there
    headless = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    headless["DISPLAY"] = ":tavro-stale"
    with PortBlock(4) as ports:
        r = subprocess.run(["bash", os.path.join(ROOT, "bench", "idle.sh"), "6", "--json", str(out)],
                           env={**headless, **ample_disk(), "IDLE_PORT_BASE": str(ports.base), "TAVRO_BIN": PROGRAM},
                           capture_output=True, text=True, timeout=240)
    assert r.returncode == 0, r.stdout + r.stderr
    res = json.loads(out.read_text())
    assert "wake-ups/s" in r.stdout and res["rss_max_mib"] > 0 and res["threads"] > 0
    rows = res["per_thread"]
    names = {row["name"] for row in rows}
    assert WAITERS <= names, r.stdout
    assert {"watchdog", "sampler", "learning", "game-watch"} <= names, r.stdout
    unnamed = [row for row in rows if row["name"] == "Tavro-Studio"]
    assert len(unnamed) == 1, "only the main thread keeps the program's name:\n" + r.stdout
    woke = [row for row in rows if row["name"] in WAITERS and row["wakes"] > 0]
    assert not woke, "waiting threads woke with nothing to do:\n" + r.stdout
    # libcurl, libarchive and libcrypto are opened only for work an idle studio does not do (the
    # start's digests of records and short files are taken without libcrypto)
    lazy = [lib for lib in res["libraries"] if lib.startswith(("libcurl", "libarchive", "libcrypto", "libssl"))]
    assert not lazy, "loaded at rest: " + ", ".join(lazy)
    # without a display that answers the desktop module and its libraries stay on disk
    desktop = [lib for lib in res["libraries"] if lib.startswith(("tavro-desktop", "libgtk", "libwebkit", "libglib"))]
    assert not desktop, "loaded headless: " + ", ".join(desktop)
