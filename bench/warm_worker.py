"""What the bounded worker costs a small job: each job timed three ways in one run, the function called in this
(warm) process, through the worker as it was before the warm process (a fresh interpreter per job), and through
the worker now (a fork of the warm process). Then the idle footprint of the warm processes.

Jobs: a 20 x 20 x 5 mm box (the part maker of design_part), the print preparation of a figure of about 100,000
faces, a 4-piece split of its STL and a split with its supports built in (a resin printer), and the decode of a
24 MP photo through the picture door (the images tool). The warm cost is the worker's extra time, in seconds and
as a share of the work in process. Then the worker's own cost on the heavy jobs, each timed inside its child, which
the machine's load on the work does not blur. TAVRO_BENCH_FACES=196000 gives the heavy figure.
usage: .venv/bin/python bench/warm_worker.py [runs, default 5] [--profile]
"""
import cProfile
import io
import os
import pstats
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# the tools' sources (another checkout's, to profile its code the same way)
ROOT = os.environ.get("TAVRO_BENCH_ROOT") or os.path.dirname(HERE)
sys.path[:0] = [HERE, os.path.join(ROOT, "openwebui")]

RESIN = {"id": "saturn", "name": "Saturn", "type": "resin", "build": [218, 123, 250]}
BOX = '{"box": [20, 20, 5]}'


_LOOP = None


def served(tool, fn, *args):
    """fn through the worker as the chat server's road awaits it: on one event loop that keeps running (a script's
    asyncio.run on the main thread adds a wait of its own to every call)."""
    import asyncio
    import threading

    global _LOOP
    if _LOOP is None:
        _LOOP = asyncio.new_event_loop()
        threading.Thread(target=_LOOP.run_forever, daemon=True).start()
    limits = tool._current_limits()

    async def call():
        tool._WORK_LIMITS.set(limits)
        return await tool._worker(fn, *args)

    return asyncio.run_coroutine_threadsafe(call(), _LOOP).result()


def load(target):
    import types

    import build

    module = types.ModuleType("tavro_bench_" + target.split("/")[-1][:-3])
    module.__file__ = os.path.join(ROOT, "openwebui", target)  # the worker's text is read from here
    sys.modules[module.__name__] = module
    exec(compile(build.assemble(target, build.load_manifest()[target]), target, "exec"), module.__dict__)
    module._set_lang("en")
    module._work_limits(0, 600)
    return module


def inputs(folder, faces):
    """The figure (GLB and the STL its preparation gives) and the photo, made once."""
    import numpy as np
    from PIL import Image

    glb = os.path.join(folder, "figure.glb")
    if not os.path.exists(glb):
        subprocess.run([sys.executable, os.path.join(HERE, "prepare_print.py"), "make", str(faces), folder], check=True,
                       stdout=subprocess.DEVNULL)
    photo = os.path.join(folder, "photo.jpg")
    if not os.path.exists(photo):
        rng = np.random.default_rng(7)
        small = rng.integers(0, 255, (375, 500, 3), dtype=np.uint8)
        Image.fromarray(small).resize((6000, 4000), Image.BICUBIC).save(photo, quality=90)
    with open(glb, "rb") as f:
        figure = f.read()
    with open(photo, "rb") as f:
        picture = f.read()
    return figure, picture


def jobs(t3d, timg, figure, picture, faces):
    """(name, the call in this process, through the worker before, through the worker now) per job."""
    stl = t3d._prepare_for_print(figure, 152, 1000000, 100000)["stl"]

    def fresh(tool, fn, *args):
        tool._WORK_WARM = False
        try:
            return served(tool, fn, *args)
        finally:
            tool._WORK_WARM = True

    def same(tool, fn, *args):
        return (lambda: fn(*args), lambda: fresh(tool, fn, *args), lambda: served(tool, fn, *args))

    def split(parts, supports):
        # in process the split itself; through the worker the job the chat's road runs, which passes back what the
        # split delivers (another checkout's road may pass the split whole)
        args = (stl, "fit", parts, [], RESIN, True, supports)
        job = getattr(t3d, "_split_delivered", t3d._split_for_print)
        return (lambda: t3d._split_for_print(*args), lambda: fresh(t3d, job, *args), lambda: served(t3d, job, *args))

    prep = (figure, 152, 1000000, 100000)
    # the figure's road: the preparation and then its support summary, which read the STL back in a job of its own
    road_before = lambda: (fresh(t3d, t3d._prepare_for_print, *prep), fresh(t3d, t3d._support_summary, stl, RESIN))
    return [
        ("box 20x20x5 (design_part)",) + same(t3d, t3d._make_part, BOX, None, None, 100000),
        ("print preparation, %dk faces" % (faces // 1000),) + same(t3d, t3d._prepare_for_print, *prep),
        ("support summary of its STL",) + same(t3d, t3d._support_summary, stl, RESIN),
        ("preparation with its supports", lambda: t3d._prepared_figure(*prep, RESIN), road_before,
         lambda: served(t3d, t3d._prepared_figure, *prep, RESIN)),
        ("split in 4 pieces",) + split(4, "none"),
        ("split with its supports",) + split(0, "auto"),
        ("24 MP photo decode (images tool)",) + same(timg, timg._png_of_picture, picture, 2048, True),
    ]


def timed(call, runs):
    got = []
    for _ in range(runs):
        t0 = time.perf_counter()
        call()
        got.append(time.perf_counter() - t0)
    return statistics.median(got)


def footprint(pid):
    """RSS and PSS of a process, MiB (PSS shares the pages it has with its parent's copies)."""
    out = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                key = line.split(":")[0]
                if key in ("Rss", "Pss"):
                    out[key] = int(line.split()[1]) / 1024
    except OSError:
        pass
    return out


def main():
    runs = int(next((a for a in sys.argv[1:] if a.isdigit()), "5"))
    # the inputs (made once, kept for the next run); TAVRO_BENCH_FACES asks for another figure size
    faces = int(os.environ.get("TAVRO_BENCH_FACES") or 100000)
    folder = os.path.join(tempfile.gettempdir(), "tavro_bench_warm_%d" % faces)
    os.makedirs(folder, exist_ok=True)
    figure, picture = inputs(folder, faces)
    t3d, timg = load("tools/tavro_3d.py"), load("tools/tavro_images.py")
    if "--profile" in sys.argv:
        stl = t3d._prepare_for_print(figure, 152, 1000000, 100000)["stl"]
        steps = [("prepare", t3d._prepare_for_print, (figure, 152, 1000000, 100000)),
                 ("supports", t3d._support_summary, (stl, RESIN)),
                 ("split in 4", t3d._split_for_print, (stl, "parts", 4, [], RESIN, True, "none"))]
        if hasattr(t3d, "_prepared_figure"):
            steps.append(("prepare with supports", t3d._prepared_figure, (figure, 152, 1000000, 100000, RESIN)))
        for name, fn, args in steps:
            prof = cProfile.Profile()
            prof.runcall(fn, *args)
            text = io.StringIO()
            pstats.Stats(prof, stream=text).sort_stats("cumulative").print_stats(25)
            print("== profile of %s\n%s" % (name, text.getvalue()))
        return
    table = jobs(t3d, timg, figure, picture, faces)
    first = {}
    for tool in (t3d, timg):
        tool._WORK_WARM = True
        t0 = time.perf_counter()
        tool._in_worker(len, b"x")  # the warm process starts with the first job after the chat server's start
        first[tool] = time.perf_counter() - t0
    print("%-34s %10s %12s %12s %10s" % ("job (median of %d)" % runs, "in process", "fresh child", "warm fork",
                                           "warm cost"))
    for name, here, before, now in table:
        # one round of each way after another, so that the machine's load falls on all three alike
        times = {"here": [], "before": [], "now": []}
        for _ in range(runs):
            for key, call in (("here", here), ("before", before), ("now", now)):
                times[key].append(timed(call, 1))
        h, b, n = (statistics.median(times[k]) for k in ("here", "before", "now"))
        print("%-34s %9.3fs %11.3fs %11.3fs %+9.3fs  (%+.0f %%)" % (name, h, b, n, n - h, 100.0 * (n - h) / h))
    own_cost(t3d, figure, runs)
    stl = t3d._prepare_for_print(figure, 152, 1000000, 100000)["stl"]
    print("the summary made with the preparation is the one of its STL:",
          t3d._prepared_figure(figure, 152, 1000000, 100000, RESIN)["supports"] == t3d._support_summary(stl, RESIN))
    print("first job after the start (the warm process loads): 3D %.2f s, images %.2f s" % (first[t3d], first[timg]))
    warm = _held_warm()
    for label, pid in warm:
        fp = footprint(pid)
        print("idle warm process of the %s tool: RSS %.0f MiB, PSS %.0f MiB" % (label, fp.get("Rss", 0),
                                                                               fp.get("Pss", 0)))
    fp = footprint(os.getpid())
    print("this process (the tools loaded, as in the chat server): RSS %.0f MiB" % fp.get("Rss", 0))


def own_cost(t3d, figure, runs):
    """What the worker adds to the heavy jobs, free of the machine's load on the work: each job timed inside its
    child, against the whole call through the worker."""
    import job_clock

    stl = t3d._prepare_for_print(figure, 152, 1000000, 100000)["stl"]
    delivered = "_split_delivered" if hasattr(t3d, "_split_delivered") else "_split_for_print"
    heavy = [("preparation with its supports", "_prepared_figure", (figure, 152, 1000000, 100000, RESIN))]
    for label, parts, supports in (("split in 4 pieces", 4, "none"), ("split with its supports", 0, "auto")):
        args = (stl, "fit", parts, [], RESIN, True, supports)
        heavy.append((label + ", the road's job", delivered, args))
        if delivered != "_split_for_print":
            heavy.append((label + ", the split whole", "_split_for_print", args))
    print("%-44s %10s %10s %10s" % ("the worker's own cost (median of %d)" % runs, "work", "call", "added"))
    for label, name, args in heavy:
        work, added = [], []
        for _ in range(runs):
            t0 = time.perf_counter()
            inside, _ = served(t3d, job_clock.timed, t3d.__name__, name, *args)
            total = time.perf_counter() - t0
            work.append(inside)
            added.append(total - inside)
        w, a = statistics.median(work), statistics.median(added)
        print("%-44s %9.3fs %9.3fs %+9.3fs  (%+.1f %%)" % (label, w, w + a, a, 100.0 * a / w))


def _held_warm():
    held = getattr(sys, "_tavro_work_warm", {})
    return [("3D" if "3d" in path else "images", w.proc.pid) for path, w in held.items() if w.proc is not None]


if __name__ == "__main__":
    main()
