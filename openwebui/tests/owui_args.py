"""Calls the shipped tools' functions through Open WebUI's own plug-in loader and tool wrapper with the
arguments a chat model sends, and prints what the tool's readers made of them as JSON.

argv: a JSON list of cases {"file", "method", "args", "stub", "read"}: `stub` is a module-level function the
method reaches once its arguments are in; it is replaced by a recorder, and `read` is evaluated in the tool's
namespace with `p`, the arguments the recorder got, by name.
"""
import asyncio
import inspect
import json
import os
import sys

from open_webui.utils import plugin
from open_webui.utils.tools import get_async_tool_function_and_apply_extra_params


async def emitter(event):
    return None


async def run(case, mods):
    path = case["file"]
    if path not in mods:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        mods[path] = await plugin.load_tool_module_by_id(os.path.splitext(os.path.basename(path))[0], content=text)
    tool, _ = mods[path]
    mod = sys.modules[type(tool).__module__]
    real = getattr(mod, case["stub"])
    seen = {}

    async def recorder(*args, **kwargs):
        seen.update(inspect.signature(real).bind(*args, **kwargs).arguments)
        return {"status": "stub"}

    setattr(mod, case["stub"], recorder)
    extra = {"__user__": {"id": "u1", "name": "Anna", "role": "user"}, "__event_emitter__": emitter,
             "__messages__": [{"role": "user", "content": "go"}], "__metadata__": {}, "__chat_id__": "",
             "__files__": [], "__request__": None, "__model__": None, "__id__": "t"}
    fn = await get_async_tool_function_and_apply_extra_params(getattr(tool, case["method"]), extra)
    try:
        got = await fn(**case["args"])
    except Exception as e:  # the wrapper's own conversion fails here, before the tool runs
        return {"raised": "%s: %s" % (type(e).__name__, e)}
    finally:
        setattr(mod, case["stub"], real)
    if "status" in seen or not seen:
        return {"result": got}
    try:
        return {"read": eval(case["read"], vars(mod), {"p": seen})}
    except Exception as e:
        return {"read_error": str(e)}


async def main(cases):
    mods = {}
    print("RESULT " + json.dumps([await run(c, mods) for c in cases], default=str))


asyncio.run(main(json.loads(sys.argv[1])))
