#!/usr/bin/env python3
"""Times the PC-files tool's find_files over a made tree of 100,000 files (goal: each search under 5 s).

    .venv/bin/python bench/find_files.py [files]

The tree (1,000 folders of 100 small files, a tenth of them "*.stl") is made in a temporary folder and
removed afterwards. Three searches: by a pattern, everything ("*": every file is a hit and sorted), and
a phrase in the text of the "*.stl" files.
"""
import asyncio
import os
import shutil
import sys
import tempfile
import time
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "openwebui"))
GOAL_S = 5.0


def load_tool():
    import build

    text = build.assemble("tools/tavro_files.py", build.load_manifest()["tools/tavro_files.py"])
    mod = types.ModuleType("tavro_bench_files")
    exec(compile(text, "tavro_files.py", "exec"), mod.__dict__)

    class Admin:
        async def user(self, user_id):
            return {"id": user_id, "role": "admin"}

    mod._WEBUI = Admin()
    return mod


def make_tree(top, files):
    per = 100
    for d in range((files + per - 1) // per):
        folder = os.path.join(top, "p%02d" % (d % 20), "d%04d" % d)
        os.makedirs(folder)
        for i in range(min(per, files - d * per)):
            ext = ".stl" if i % 10 == 0 else ".txt"
            with open(os.path.join(folder, "f%03d%s" % (i, ext)), "w") as f:
                f.write("solid part %d\n" % i if ext == ".stl" else "notes\n")


def main(argv):
    files = int(argv[1]) if len(argv) > 1 else 100_000
    mod = load_tool()
    top = tempfile.mkdtemp(prefix="tavro-find-")
    try:
        t = time.monotonic()
        make_tree(top, files)
        print("tree of %d files made in %.1f s" % (files, time.monotonic() - t))
        tools = mod.Tools()
        tools.valves = tools.Valves(workspace=top, language="en")
        worst = 0.0
        for label, kw in [("pattern *.stl", {"pattern": "*.stl"}), ("everything *", {"pattern": "*"}),
                          ("phrase in *.stl", {"pattern": "*.stl", "contains": "PART 5"})]:
            t = time.monotonic()
            got = asyncio.run(tools.find_files(__user__={"id": "bench"}, **kw))
            took = time.monotonic() - t
            worst = max(worst, took)
            print("%-16s %6.2f s  scanned %d, found %d" % (label, took, got["scanned"], got["count"]))
            assert got["scanned"] == files, got
    finally:
        shutil.rmtree(top, ignore_errors=True)
    print("slowest %.2f s (goal under %.0f s): %s" % (worst, GOAL_S, "ok" if worst < GOAL_S else "TOO SLOW"))
    return 0 if worst < GOAL_S else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
