"""A loopback fake of Ollama's REST interface: version, tags, ps, pull, show, generate (unload), chat, delete.

It records every request and can be told to fail a path or to answer slowly.
"""
import asyncio
import json

from aiohttp import web

from .server import ThreadServer


class FakeOllama(ThreadServer):
    def __init__(self, installed=(), loaded=()):
        super().__init__()
        self.installed = list(installed)  # model names, e.g. "qwen3:8b"
        self.loaded = list(loaded)  # names in video memory
        self.capabilities = {}  # name -> list, e.g. ["completion", "thinking"]
        self.chat_reply = "ok"
        self.chat_replies = []  # answered in turn, one per /api/chat call, before chat_reply
        self.pull_error = None  # text of an "error" line in a pull
        self.pull_plain_500 = None  # text of a plain-text 500 answered to a pull instead of a stream
        self.pull_stall = {}  # model name -> seconds its pull stays silent after the first line
        self.pull_layers = [("sha256:a", 100), ("sha256:b", 50)]
        self.status_for = {}  # path -> status code answered instead
        self.delay = 0.0  # seconds before every answer
        self.stream_gap = 0.05  # seconds between the lines of a streamed chat answer
        self.requests = []  # (method, path, json body or None)

    def calls(self, method, path):
        return [b for m, p, b in self.requests if m == method and p == path]

    def app(self):
        app = web.Application()
        r = app.router
        r.add_get("/api/version", self.h_version)
        r.add_get("/api/tags", self.h_tags)
        r.add_get("/api/ps", self.h_ps)
        r.add_post("/api/pull", self.h_pull)
        r.add_post("/api/show", self.h_show)
        r.add_post("/api/generate", self.h_generate)
        r.add_post("/api/chat", self.h_chat)
        r.add_delete("/api/delete", self.h_delete)
        r.add_post("/api/embed", self.h_embed)
        return app

    async def h_embed(self, request):
        """A small fixed vector per input, so the chat server can index knowledge files and memories."""
        body, fail = await self._enter(request)
        if fail:
            return fail
        given = (body or {}).get("input")
        texts = given if isinstance(given, list) else [given or ""]
        vectors = [[float((len(t) + i) % 7) / 7 + 0.01 for i in range(8)] for t in texts]
        return web.json_response({"model": (body or {}).get("model", ""), "embeddings": vectors})

    async def _enter(self, request):
        body = None
        if request.can_read_body:
            try:
                body = await request.json()
            except Exception:
                body = None
        self.requests.append((request.method, request.path, body))
        if self.delay:
            await asyncio.sleep(self.delay)
        status = self.status_for.get(request.path)
        if status:
            return body, web.json_response({"error": "forced failure"}, status=status)
        return body, None

    async def h_version(self, request):
        _, fail = await self._enter(request)
        return fail or web.json_response({"version": "0.0.0-fake"})

    async def h_tags(self, request):
        _, fail = await self._enter(request)
        return fail or web.json_response({"models": [{"name": n, "model": n} for n in self.installed]})

    async def h_ps(self, request):
        _, fail = await self._enter(request)
        return fail or web.json_response({"models": [{"name": n, "model": n} for n in self.loaded]})

    async def h_generate(self, request):
        body, fail = await self._enter(request)
        if fail:
            return fail
        name = (body or {}).get("model")
        if (body or {}).get("keep_alive") == 0 and name in self.loaded:
            self.loaded.remove(name)
        return web.json_response({"model": name, "done": True, "done_reason": "unload", "response": ""})

    async def h_show(self, request):
        body, fail = await self._enter(request)
        if fail:
            return fail
        name = (body or {}).get("model")
        if name not in self.installed:
            return web.json_response({"error": f"model '{name}' not found"}, status=404)
        return web.json_response({"capabilities": self.capabilities.get(name, ["completion"])})

    async def h_chat(self, request):
        body, fail = await self._enter(request)
        if fail:
            return fail
        reply = self.chat_replies.pop(0) if self.chat_replies else self.chat_reply
        if (body or {}).get("stream") is True:
            # one line per word, a little apart, as a model writes its answer
            resp = web.StreamResponse(headers={"Content-Type": "application/x-ndjson"})
            await resp.prepare(request)
            for word in reply.split(" "):
                line = {"model": body.get("model"), "done": False, "message": {"role": "assistant", "content": word + " "}}
                await resp.write((json.dumps(line) + "\n").encode())
                await asyncio.sleep(self.stream_gap)
            await resp.write((json.dumps({"model": body.get("model"), "done": True, "done_reason": "stop",
                                          "message": {"role": "assistant", "content": ""}}) + "\n").encode())
            await resp.write_eof()
            return resp
        return web.json_response({"model": (body or {}).get("model"), "done": True,
                                  "message": {"role": "assistant", "content": reply}})

    async def h_pull(self, request):
        body, fail = await self._enter(request)
        if fail:
            return fail
        if self.pull_plain_500:
            return web.Response(status=500, text=self.pull_plain_500)
        name = (body or {}).get("model")
        present = name in self.installed  # layers already there come complete at once
        resp = web.StreamResponse(headers={"Content-Type": "application/x-ndjson"})
        await resp.prepare(request)

        async def line(obj):
            await resp.write((json.dumps(obj) + "\n").encode())

        await line({"status": "pulling manifest"})
        if self.pull_stall.get(name):
            await asyncio.sleep(self.pull_stall[name])
        for digest, total in self.pull_layers:
            if not present:
                await line({"status": "pulling " + digest, "digest": digest, "total": total, "completed": total // 2})
            await line({"status": "pulling " + digest, "digest": digest, "total": total, "completed": total})
        if self.pull_error:
            await line({"error": self.pull_error})
        else:
            if name and name not in self.installed:
                self.installed.append(name)
            await line({"status": "success"})
        await resp.write_eof()
        return resp

    async def h_delete(self, request):
        body, fail = await self._enter(request)
        if fail:
            return fail
        name = (body or {}).get("model")
        if name not in self.installed:
            return web.json_response({"error": f"model '{name}' not found"}, status=404)
        self.installed.remove(name)
        return web.json_response({})
