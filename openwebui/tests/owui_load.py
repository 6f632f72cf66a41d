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
    out["files"] = await files_round_trip()
    filters = [p for p in paths if os.path.basename(p) == "tavro_gpu_wait.py"]
    out["filter"] = await filter_round_trip(filters[0]) if filters else None
    print("RESULT " + json.dumps(out))


async def filter_round_trip(path):
    """The GPU-wait filter's three hooks, called by Open WebUI's own filter pipeline."""
    from types import SimpleNamespace

    from open_webui.models.functions import FunctionForm, FunctionMeta, Functions
    from open_webui.utils.filter import process_filter_functions

    with open(path, encoding="utf-8") as f:
        text = f.read()
    fn = await Functions.insert_new_function(
        "admin", "filter", FunctionForm(id="tavro_gpu_wait", name="gpu wait", content=text, meta=FunctionMeta())
    )
    qfile = os.path.join(os.environ["DATA_DIR"], "queue.json")
    dead = "http://127.0.0.1:9"
    await Functions.update_function_valves_by_id(
        "tavro_gpu_wait", {"language": "en", "queue_file": qfile, "ollama_url": dead, "comfyui_url": dead}
    )
    request = SimpleNamespace(app=SimpleNamespace(state=SimpleNamespace()), state=SimpleNamespace())
    events = []

    async def emitter(event):
        events.append(event)

    extra = {
        "__event_emitter__": emitter,
        "__user__": {"id": "u1", "name": "Anna", "role": "user"},
        "__metadata__": {"message_id": "m1", "chat_id": "c1"},
        "__model__": {"id": "qwen3", "owned_by": "ollama"},
    }
    seen = {}
    body = {"messages": [{"role": "user", "content": "draw a cat"}]}
    got, _ = await process_filter_functions(request, None, [fn], "inlet", body, extra)
    seen["inlet_body"] = got == body
    with open(os.path.join(os.environ["DATA_DIR"], "activity.json"), encoding="utf-8") as f:
        seen["activity"] = json.load(f)["items"]
    piece = {"choices": [{"delta": {"content": "Hello"}}]}
    got, _ = await process_filter_functions(request, None, [fn], "stream", piece, extra)
    seen["stream_event"] = got == piece
    got, _ = await process_filter_functions(request, None, [fn], "outlet", {"messages": []}, extra)
    seen["events"] = events
    return seen


async def adapter_round_trip():
    """The tools' Open WebUI adapter against the real stores (a fresh database in DATA_DIR)."""
    mod = sys.modules.get("tool_tavro_images")
    if mod is None or not hasattr(mod, "_webui"):
        return None
    w = mod._webui()
    if w is None:
        return "no adapter inside Open WebUI"
    made = await w.add_memory("u-test", "likes cats", memory_type="user", path="studio/tastes",
                              meta={"created_by": "tavro_images"})
    await w.update_memory(made["id"], "u-test", "likes dogs", memory_type="user")
    seen = {"memories": [{k: m.get(k) for k in ("content", "type", "path", "meta")} for m in await w.memories("u-test")]}
    seen["lookups"] = [await w.user("nobody"), await w.chat("no-chat")]
    seen["signatures"] = adapter_signatures()
    seen["files"] = await chat_file_round_trip(mod)
    return seen


async def files_round_trip():
    """The PC-files tool admits by the caller's record in the real user store, whatever the caller's dict says."""
    mod = sys.modules.get("tool_tavro_files")
    if mod is None:
        return None
    from open_webui.models.users import Users

    await Users.insert_new_user("u-owner", "Owner", "owner@example.com", role="admin")
    await Users.insert_new_user("u-guest", "admin", "guest@example.com", role="user")
    tools = mod.Tools()
    ws = os.path.join(os.environ["DATA_DIR"], "workspace")
    tools.valves = tools.Valves(workspace=ws, language="en")
    seen = {}
    for uid in ("u-owner", "u-guest", "u-none"):
        got = await tools.list_dir("", __user__={"id": uid, "name": "admin", "role": "admin"})
        seen[uid] = got.get("status") if got.get("status") == "ok" else got.get("error")
    return seen


async def chat_file_round_trip(mod):
    """A result stored as a file of a chat message through the real upload handler, linked to the
    message, and read back as a picture the way a later call reads it."""
    import base64
    from types import SimpleNamespace

    from fastapi import FastAPI
    from open_webui.models.chats import ChatForm, Chats
    from open_webui.models.users import Users
    from open_webui.routers import files

    app = FastAPI()
    app.include_router(files.router, prefix="/api/v1/files")
    request = SimpleNamespace(app=app, state=SimpleNamespace())
    await Users.insert_new_user("u-files", "Anna", "anna@example.com", role="user")
    await Chats.insert_new_chat("c-files", "u-files", ChatForm(chat={"history": {"currentId": "m1", "messages": {
        "m1": {"id": "m1", "role": "user", "parentId": None, "timestamp": 1700000000,
               "files": [{"type": "image", "url": "/api/v1/files/x/content"}]}}}}))
    png = base64.b64decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC")
    meta = {"chat_id": "c-files", "message_id": "m1", "session_id": "s1"}
    entry = await mod._store_file(request, {"id": "u-files"}, meta, png, "studio_test.png", "image/png")
    linked = [f.file_id for f in await Chats.get_chat_files_by_chat_id_and_message_id("c-files", "m1")]
    back = await mod._image_bytes_from_url(entry["url"], {"id": "u-files"})
    stranger = await mod._image_bytes_from_url(entry["url"], {"id": "nobody"})
    return {"url": entry["url"] == "/api/v1/files/%s/content" % entry["id"], "linked": linked == [entry["id"]],
            "read_back": back == png, "stranger": stranger, "size": entry["size"],
            "upload_ts": await mod._last_upload_ts("c-files"),
            "owner": await mod._webui().file_owner(entry["id"]), "no_owner": await mod._webui().file_owner("nope")}


def adapter_signatures():
    """The parameters of every chat-server function the adapter calls, by the names it passes."""
    import inspect

    from open_webui.models.chats import Chats
    from open_webui.models.users import Users
    from open_webui.routers.files import router, upload_file_handler
    from open_webui.utils.chat import generate_chat_completion
    from open_webui.utils.files import get_image_base64_from_url

    def params(fn):
        return sorted(inspect.signature(fn).parameters)

    return {
        "get_user_by_id": params(Users.get_user_by_id),
        "get_chat_by_id": params(Chats.get_chat_by_id),
        "upload_file_handler": params(upload_file_handler),
        "insert_chat_files": params(Chats.insert_chat_files),
        "get_image_base64_from_url": params(get_image_base64_from_url),
        "generate_chat_completion": params(generate_chat_completion),
        "routes": sorted({r.name for r in router.routes if getattr(r, "name", "")} & {"get_file_content_by_id"}),
    }


asyncio.run(main(sys.argv[1:]))
