"""A loopback fake of ComfyUI's REST interface, as the chat tools use it.

It records every request and every graph it receives, runs each prompt for a few history
polls and then reports its outputs, and can be told to reject, fail, stall or cut a body short.
"""
import asyncio
import struct
import uuid
import zlib

from aiohttp import web

from .server import ThreadServer


def tiny_png(width=2, height=2, rgb=(200, 80, 40)):
    """A small valid PNG, so results can be fetched and decoded."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def image_output(filename="out_00001_.png", subfolder="", type_="output"):
    return {"filename": filename, "subfolder": subfolder, "type": type_}


class FakeComfyUI(ThreadServer):
    def __init__(self):
        super().__init__()
        self.requests = []  # (method, path, json body or None)
        self.graphs = []  # the "prompt" of every POST /prompt, in order
        self.uploads = []  # dicts: type, subfolder, filename, content_type, data
        self.files = {}  # (subfolder, filename) -> bytes served by /view
        self.output_bytes = tiny_png()  # served for outputs of finished prompts that have no bytes set
        self.models = {}  # folder -> file names served by /models/<folder>
        self.object_info = {}
        # behaviour
        self.polls_to_finish = 1  # history polls before a prompt is done
        self.stall = False  # prompts never finish
        self.reject = None  # (status, body) answered to POST /prompt
        self.error = None  # exception message of a failing execution
        self.outputs = {"9": {"images": [image_output()]}}  # outputs of a finished prompt
        self.completed = True
        self.cut_view = False  # /view sends part of the body and drops the connection
        self.status_for = {}  # path -> status code answered instead
        self.queue_delay = 0.0
        self.models_delay = 0.0  # /models/<folder> answers only after this many seconds
        # script(graph) -> the outputs of that prompt, or an exception whose text fails it; None: the above
        self.script = None
        # state
        self.prompts = {}  # id -> {"polls", "state": queued|done|error|interrupted|deleted}
        self.order = []

    # -- helpers for tests --

    def calls(self, method, path):
        return [b for m, p, b in self.requests if m == method and p == path]

    def active(self):
        return [p for p in self.order if self.prompts[p]["state"] == "queued"]

    # -- the app --

    def app(self):
        app = web.Application(client_max_size=64 * 1024 * 1024)
        r = app.router
        r.add_post("/prompt", self.h_prompt)
        r.add_get("/history/{pid}", self.h_history)
        r.add_get("/queue", self.h_queue_get)
        r.add_post("/queue", self.h_queue_post)
        r.add_post("/interrupt", self.h_interrupt)
        r.add_post("/free", self.h_free)
        r.add_post("/upload/image", self.h_upload)
        r.add_get("/view", self.h_view)
        r.add_get("/object_info", self.h_object_info)
        r.add_get("/models/{folder}", self.h_models)
        r.add_get("/system_stats", self.h_stats)
        return app

    async def _record(self, request):
        body = None
        if request.method == "POST" and request.content_type == "application/json":
            try:
                body = await request.json()
            except Exception:
                body = await request.text()
        self.requests.append((request.method, request.path, body))
        status = self.status_for.get(request.path)
        if status:
            return web.Response(status=status, text="forced failure")
        return body

    async def h_prompt(self, request):
        body = await self._record(request)
        if isinstance(body, web.Response):
            return body
        self.graphs.append(body.get("prompt") if isinstance(body, dict) else body)
        if self.reject:
            status, answer = self.reject
            return web.json_response(answer, status=status)
        pid = str(uuid.uuid4())
        self.prompts[pid] = {"polls": 0, "state": "queued", "client_id": body.get("client_id")}
        if self.script is not None:
            try:
                self.prompts[pid]["outputs"] = self.script(body.get("prompt"))
            except Exception as e:
                self.prompts[pid]["error"] = str(e) or type(e).__name__
        self.order.append(pid)
        return web.json_response({"prompt_id": pid, "number": len(self.order), "node_errors": {}})

    async def h_history(self, request):
        got = await self._record(request)
        if isinstance(got, web.Response):
            return got
        pid = request.match_info["pid"]
        p = self.prompts.get(pid)
        if p is None:
            return web.json_response({})
        if p["state"] == "queued":
            # only the first active prompt runs; the others wait their turn
            if self.active()[:1] == [pid]:
                p["polls"] += 1
                if not self.stall and p["polls"] >= self.polls_to_finish:
                    failed = p.get("error") or (self.error and "outputs" not in p)
                    p["state"] = "error" if failed else "done"
                    if p["state"] == "done":
                        self._serve_outputs(p.get("outputs"))
            if p["state"] == "queued":
                return web.json_response({})
        if p["state"] in ("error", "interrupted"):
            msg = (p.get("error") or self.error) if p["state"] == "error" else "Interrupted"
            kind = "execution_error" if p["state"] == "error" else "execution_interrupted"
            entry = {
                "status": {"status_str": "error", "completed": False,
                           "messages": [["execution_start", {}], [kind, {"exception_message": msg}]]},
                "outputs": {},
            }
        elif p["state"] == "deleted":
            return web.json_response({})
        else:
            entry = {"status": {"status_str": "success", "completed": self.completed, "messages": []},
                     "outputs": p["outputs"] if p.get("outputs") is not None else self.outputs}
        return web.json_response({pid: entry})

    def _serve_outputs(self, outputs=None):
        for node in (outputs if outputs is not None else self.outputs).values():
            for items in node.values() if isinstance(node, dict) else []:
                for e in items if isinstance(items, list) else []:
                    if isinstance(e, dict) and e.get("filename") and e.get("type", "output") == "output":
                        self.files.setdefault((e.get("subfolder") or "", e["filename"]), self.output_bytes)

    async def h_queue_get(self, request):
        got = await self._record(request)
        if isinstance(got, web.Response):
            return got
        if self.queue_delay:
            await asyncio.sleep(self.queue_delay)
        active = self.active()
        entry = lambda i, pid: [i, pid, {}, {}, []]  # noqa: E731
        return web.json_response({
            "queue_running": [entry(0, pid) for pid in active[:1]],
            "queue_pending": [entry(i + 1, pid) for i, pid in enumerate(active[1:])],
        })

    async def h_queue_post(self, request):
        body = await self._record(request)
        if isinstance(body, web.Response):
            return body
        for pid in (body or {}).get("delete") or []:
            if pid in self.prompts and self.prompts[pid]["state"] == "queued":
                self.prompts[pid]["state"] = "deleted"
        return web.json_response({})

    async def h_interrupt(self, request):
        body = await self._record(request)
        if isinstance(body, web.Response):
            return body
        active = self.active()
        want = (body or {}).get("prompt_id") if isinstance(body, dict) else None
        if active and (not want or want == active[0]):
            self.prompts[active[0]]["state"] = "interrupted"
        return web.json_response({})

    async def h_free(self, request):
        got = await self._record(request)
        return got if isinstance(got, web.Response) else web.json_response({})

    async def h_upload(self, request):
        self.requests.append((request.method, request.path, None))
        status = self.status_for.get(request.path)
        if status:
            return web.Response(status=status, text="forced failure")
        form = await request.post()
        f = form.get("image")
        if f is None or not hasattr(f, "file"):
            return web.Response(status=400, text="no image")
        data = f.file.read()
        sub = form.get("subfolder", "")
        kind = form.get("type", "input")
        self.uploads.append({"type": kind, "subfolder": sub, "filename": f.filename,
                             "content_type": f.content_type, "data": data})
        if kind == "output":
            self.files[(sub, f.filename)] = data
        return web.json_response({"name": f.filename, "subfolder": sub, "type": kind})

    async def h_view(self, request):
        got = await self._record(request)
        if isinstance(got, web.Response):
            return got
        q = request.query
        key = (q.get("subfolder", ""), q.get("filename", ""))
        if q.get("type") != "output" or key not in self.files:
            return web.Response(status=404, text="not found")
        data = self.files[key]
        if not self.cut_view:
            return web.Response(body=data, content_type="application/octet-stream")
        resp = web.StreamResponse(headers={"Content-Length": str(len(data) + 1000)})
        await resp.prepare(request)
        await resp.write(data[: max(1, len(data) // 2)])
        request.transport.close()
        return resp

    async def h_object_info(self, request):
        await self._record(request)
        return web.json_response(self.object_info)

    async def h_models(self, request):
        got = await self._record(request)
        if isinstance(got, web.Response):
            return got
        if self.models_delay:
            await asyncio.sleep(self.models_delay)
        return web.json_response(self.models.get(request.match_info["folder"], []))

    async def h_stats(self, request):
        await self._record(request)
        return web.json_response({"system": {"comfyui_version": "fake"}, "devices": []})
