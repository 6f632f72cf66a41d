"""Loads the shipped 3D and images tools several times through Open WebUI's own plug-in loader, as the studio
posting them again does, a job run after some loads; prints the warm processes still running as JSON.

Run with an interpreter that has open-webui installed (see test_worker_3d.py).
"""
import asyncio
import json
import os
import sys
import time

from open_webui.utils import plugin


def _warm_children():
    """The pids of this process's children that serve as a warm process."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid, encoding="ascii") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if int(fields[1]) == os.getpid() and fields[0] != "Z" and b"_warm_serve" in cmd:
            found.append(int(pid))
    return sorted(found)


def _settled(want):
    """The warm children once at most `want` are left (an older one is ended on a thread)."""
    for _ in range(500):
        now = _warm_children()
        if len(now) <= want:
            return now
        time.sleep(0.02)
    return _warm_children()


async def main(paths):
    texts = {}
    for p in paths:
        with open(p, encoding="utf-8") as f:
            texts[os.path.splitext(os.path.basename(p))[0]] = f.read()
    out = {"rounds": []}
    # each round posts every tool again: a new text (as after an edit) or the same text once more
    for edit, job in [("", True), ("\n# a\n", True), ("\n# a\n", True), ("\n# b\n", False), ("\n# c\n", True)]:
        parents = {}
        for tid, text in texts.items():
            await plugin.load_tool_module_by_id(tid, content=text + edit)
            mod = sys.modules["tool_" + tid]
            mod._set_lang("en")
            mod._work_limits(512, 120)
            if job:
                parents[tid] = await asyncio.to_thread(mod._in_worker, os.getppid)
        out["rounds"].append({"parents": parents, "warm": _settled(len(texts) if job else 0)})
    print("RESULT " + json.dumps(out))


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1:]))
