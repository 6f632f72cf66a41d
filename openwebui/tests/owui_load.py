"""Loads shipped tool files through Open WebUI's own plug-in loader; prints what it saw as JSON.

Run with an interpreter that has open-webui installed (see test_build.py).
"""
import asyncio
import json
import os
import sys

from open_webui.utils import plugin
from open_webui.utils.tools import get_tool_specs


async def main(paths):
    out = {}
    for p in paths:
        with open(p, encoding="utf-8") as f:
            text = f.read()
        pid = os.path.splitext(os.path.basename(p))[0]
        if os.path.basename(os.path.dirname(p)) == "functions":
            obj, kind, front = await plugin.load_function_module_by_id(pid, content=text)
            tools = []
        else:
            obj, front = await plugin.load_tool_module_by_id(pid, content=text)
            kind, tools = "tool", [s["name"] for s in get_tool_specs(obj)]
        out[p] = {"kind": kind, "front": front, "tools": tools, "valves": list(type(obj.valves).model_fields)}
    out["adapter"] = await adapter_round_trip()
    print("RESULT " + json.dumps(out))


async def adapter_round_trip():
    """The tools' Open WebUI adapter against the real memory store (a fresh database in DATA_DIR)."""
    mod = sys.modules.get("tool_tavro_images")
    if mod is None or not hasattr(mod, "_webui"):
        return None
    w = mod._webui()
    if w is None:
        return "no adapter inside Open WebUI"
    made = await w.add_memory("u-test", "likes cats", memory_type="user", path="studio/tastes",
                              meta={"created_by": "tavro_images"})
    await w.update_memory(made["id"], "u-test", "likes dogs", memory_type="user")
    return [{k: m.get(k) for k in ("content", "type", "path", "meta")} for m in await w.memories("u-test")]


asyncio.run(main(sys.argv[1:]))
