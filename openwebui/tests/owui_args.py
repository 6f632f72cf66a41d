"""Calls the shipped tools' functions through Open WebUI's own plug-in loader and tool wrapper with the
arguments a chat model sends, and prints what the tool's readers made of them as JSON.

argv: a JSON list of cases {"file", "method", "args", "stub", "read"}: `stub` is a module-level function the
method reaches once its arguments are in; it is replaced by a recorder, and `read` is evaluated in the tool's
namespace with `p`, the arguments the recorder got, by name. With "spy" instead of "stub" the function runs and
`read` sees its answer as `r`. With "clock" the call runs in a chat stored in the real database whose messages carry
the browser's times (skew seconds off the PC's), beside a picture list the tools wrote at the PC's times; ComfyUI's
uploads and downloads are faked.
"""
import asyncio
import base64
import hashlib
import inspect
import io
import json
import os
import sys
import time

from open_webui.utils import plugin
from open_webui.utils.tools import get_async_tool_function_and_apply_extra_params


async def emitter(event):
    return None


def png(rgb):
    from PIL import Image

    buf = io.BytesIO()
    Image.new("RGB", (64, 64), tuple(rgb)).save(buf, format="PNG")
    return buf.getvalue()


async def fake_upload(*args, **kwargs):
    return "studio/in/up_%s.png" % os.urandom(4).hex()


async def fake_get(v, ref):
    return png(hashlib.sha256(str(ref).encode()).digest()[:3])


async def fake_fetch_3d(v, ref):
    return b"ref:" + str(ref).encode()


async def clock_chat(mod, tool, clock):
    """The stored chat and the picture list of a clock case; returns the messages the chat server hands over."""
    from open_webui.models.chats import ChatForm, Chats
    from open_webui.models.users import Users

    now, skew, chat_id = time.time(), clock["skew"], "c-clock-%s" % os.urandom(4).hex()
    if not await Users.get_user_by_id("u1"):
        await Users.insert_new_user("u1", "Anna", "anna@example.com", role="user")
    stored, messages, parent = {}, [], None
    for i, u in enumerate(clock["users"]):
        for role in ("user", "assistant") if i < len(clock["users"]) - 1 else ("user",):
            mid = "m%d%s" % (i, role[0])
            m = {"id": mid, "role": role, "parentId": parent, "timestamp": int(now - u["age"] + skew), "content": "x"}
            content = u.get("text", "go") if role == "user" else "Done."
            if role == "user" and u.get("photo"):
                m["files"] = [{"type": "image", "url": "/api/v1/files/f%d/content" % i}]
                url = "data:image/png;base64," + base64.b64encode(png(u["photo"])).decode("ascii")
                content = [{"type": "text", "text": content}, {"type": "image_url", "image_url": {"url": url}}]
            stored[mid], parent = m, mid
            messages.append({"role": role, "content": content})
    await Chats.insert_new_chat(chat_id, "u1", ChatForm(chat={"history": {"currentId": parent, "messages": stored}}))
    folder = os.path.join(os.environ["DATA_DIR"], "hist")
    os.makedirs(folder, exist_ok=True)
    items = [dict(e, t=int(now - e.pop("age")), sha=None) for e in (dict(x) for x in clock["entries"])]
    with open(os.path.join(folder, mod._file_key(chat_id, "no-chat") + ".json"), "w", encoding="utf-8") as f:
        json.dump({"images": items, "found": []}, f)
    tool.valves = tool.Valves(history_dir=folder, language="en")
    return chat_id, messages


async def run(case, mods):
    path = case["file"]
    if path not in mods:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        mods[path] = await plugin.load_tool_module_by_id(os.path.splitext(os.path.basename(path))[0], content=text)
    tool, _ = mods[path]
    mod = sys.modules[type(tool).__module__]
    name = case.get("stub") or case["spy"]
    real = getattr(mod, name)
    seen = {}

    async def recorder(*args, **kwargs):
        seen["p"] = dict(inspect.signature(real).bind(*args, **kwargs).arguments)
        if case.get("spy"):
            seen["r"] = await real(*args, **kwargs)
            return seen["r"]
        return {"status": "stub"}

    swapped = {name: recorder}
    if case.get("clock"):
        swapped.update(_comfy_upload=fake_upload, _comfy_get_ref=fake_get, _fetch_3d=fake_fetch_3d)
    swapped = {k: f for k, f in swapped.items() if hasattr(mod, k)}
    saved = {k: getattr(mod, k) for k in swapped}
    for k, f in swapped.items():
        setattr(mod, k, f)
    chat_id, messages = await clock_chat(mod, tool, case["clock"]) if case.get("clock") else ("", None)
    extra = {"__user__": {"id": "u1", "name": "Anna", "role": "user"}, "__event_emitter__": emitter,
             "__messages__": messages or [{"role": "user", "content": "go"}],
             "__metadata__": {"chat_id": chat_id, "message_id": "answer"} if chat_id else {}, "__chat_id__": chat_id,
             "__files__": [], "__request__": None, "__model__": None, "__id__": "t"}
    fn = await get_async_tool_function_and_apply_extra_params(getattr(tool, case["method"]), extra)
    try:
        got = await fn(**case["args"])
    except Exception as e:  # the wrapper's own conversion fails here, before the tool runs
        return {"raised": "%s: %s" % (type(e).__name__, e)}
    finally:
        for k, f in saved.items():
            setattr(mod, k, f)
    if not seen:
        return {"result": got}
    try:
        return {"read": eval(case["read"], vars(mod), seen)}
    except Exception as e:
        return {"read_error": str(e)}


async def main(cases):
    mods = {}
    print("RESULT " + json.dumps([await run(c, mods) for c in cases], default=str))


asyncio.run(main(json.loads(sys.argv[1])))
