"""A loopback fake of Open WebUI's REST interface, as the launcher provisions it.

Health, sign-in, tools and functions with valves, knowledge collections, files and models, kept in
memory. Every request is recorded; a path can be told to fail.
"""
import uuid

from aiohttp import web

from .server import ThreadServer


class FakeOpenWebUI(ThreadServer):
    def __init__(self, token="fake-admin-token"):
        super().__init__()
        self.token = token
        self.user = {"id": "admin-1", "name": "Admin", "role": "admin"}
        self.tools = {}  # id -> {"id", "name", "content", "meta", "valves"}
        self.functions = {}  # same, plus "is_active"
        self.knowledge = {}  # id -> {"id", "name", "description", "files": [file ids]}
        self.files = {}  # id -> {"id", "filename", "data"}
        self.models = {}  # id -> the posted body
        self.status_for = {}  # path -> status code answered instead
        self.requests = []  # (method, path, json body or None)

    def calls(self, method, path):
        return [b for m, p, b in self.requests if m == method and p == path]

    def app(self):
        app = web.Application(client_max_size=64 * 1024 * 1024, middlewares=[self._gate])
        r = app.router
        r.add_get("/health", self.h_health)
        r.add_post("/api/v1/auths/signin", self.h_signin)
        r.add_get("/api/v1/auths/", self.h_me)
        for kind in ("tools", "functions"):
            base = f"/api/v1/{kind}"
            r.add_get(base + "/id/{id}", self._h_get(kind))
            r.add_post(base + "/create", self._h_create(kind))
            r.add_post(base + "/id/{id}/update", self._h_update(kind))
            r.add_get(base + "/id/{id}/valves", self._h_valves(kind))
            r.add_post(base + "/id/{id}/valves/update", self._h_valves_update(kind))
        r.add_post("/api/v1/functions/id/{id}/toggle", self.h_toggle)
        r.add_get("/api/v1/knowledge/{id}", self.h_knowledge)
        r.add_post("/api/v1/knowledge/create", self.h_knowledge_create)
        r.add_post("/api/v1/knowledge/{id}/file/add", self.h_knowledge_add)
        r.add_post("/api/v1/knowledge/{id}/file/remove", self.h_knowledge_remove)
        r.add_post("/api/v1/files/", self.h_file_upload)
        r.add_get("/api/v1/files/", self.h_files)
        r.add_get("/api/v1/files/search", self.h_files_search)
        r.add_get("/api/v1/files/{id}/content", self.h_file_content)
        r.add_delete("/api/v1/files/{id}", self.h_file_delete)
        r.add_get("/api/v1/models/model", self.h_model)
        r.add_post("/api/v1/models/create", self.h_model_create)
        r.add_post("/api/v1/models/model/update", self.h_model_update)
        r.add_post("/api/v1/models/model/delete", self.h_model_delete)
        # what the panel's proxy passes on: pages, streams, sockets
        r.add_get("/_fake/html", self.h_fake_html)
        r.add_get("/_fake/stream", self.h_fake_stream)
        r.add_route("*", "/_fake/echo", self.h_fake_echo)
        r.add_get("/_fake/ws", self.h_fake_ws)
        r.add_get("/ws/socket.io/", self.h_fake_ws)
        r.add_get("/{tail:(?!api/).*}", self.h_page)
        return app

    @web.middleware
    async def _gate(self, request, handler):
        body = None
        if request.content_type == "application/json" and request.can_read_body:
            try:
                body = await request.json()
            except Exception:
                body = None
        request["json"] = body
        self.requests.append((request.method, request.path, body))
        status = self.status_for.get(request.path)
        if status:
            return web.json_response({"detail": "forced failure"}, status=status)
        open_paths = ("/health", "/api/v1/auths/signin")
        if request.path.startswith("/api/") and request.path not in open_paths:
            if request.headers.get("Authorization") != "Bearer " + self.token:
                return web.json_response({"detail": "Not authenticated"}, status=401)
        return await handler(request)

    @staticmethod
    def _missing():
        return web.json_response({"detail": "We could not find what you are looking for :/"}, status=404)

    PAGE = "<!doctype html><html><head><title>Open WebUI</title></head><body>chat {path}</body></html>"

    async def h_page(self, request):
        """Every other page is the chat's single-page application, as on the real server."""
        return web.Response(text=self.PAGE.format(path=request.path), content_type="text/html")

    async def h_fake_html(self, request):
        """An HTML answer shaped by the query: size (padding bytes before the head), status, gzip, tag."""
        q = request.query
        tag = q.get("tag", "<head>")
        body = ("x" * int(q.get("pad", "0"))) + "<!doctype html><html>" + tag + "<title>t</title></head><body>"
        body += "y" * int(q.get("size", "0")) + "</body></html>"
        headers = {}
        data = body.encode()
        if q.get("gzip"):
            import gzip
            data = gzip.compress(data)
            headers["Content-Encoding"] = "gzip"
        if q.get("chunked"):
            resp = web.StreamResponse(status=int(q.get("status", "200")), headers=headers)
            resp.content_type = "text/html"
            await resp.prepare(request)
            for i in range(0, len(data), 65536):
                await resp.write(data[i:i + 65536])
            await resp.write_eof()
            return resp
        return web.Response(body=data, status=int(q.get("status", "200")), headers=headers,
                            content_type="text/html")

    async def h_fake_stream(self, request):
        """n pieces, gap_ms apart, each piece "piece <i> <monotonic ns>\n", as a streamed chat answer."""
        import asyncio
        import time
        resp = web.StreamResponse()
        resp.content_type = "text/event-stream"
        await resp.prepare(request)
        for i in range(int(request.query.get("n", "3"))):
            await resp.write(f"piece {i} {time.monotonic_ns()}\n".encode())
            await asyncio.sleep(int(request.query.get("gap_ms", "50")) / 1000)
        await resp.write_eof()
        return resp

    async def h_fake_echo(self, request):
        body = await request.read()
        return web.json_response({"method": request.method, "path": request.path_qs,
                                  "headers": {k: v for k, v in request.headers.items()},
                                  "size": len(body), "body": body[:1000].decode("utf-8", "replace")})

    async def h_fake_ws(self, request):
        """A WebSocket that answers every text message with "echo:" and the message."""
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        await ws.send_str("hello")
        async for msg in ws:
            if msg.type == web.WSMsgType.TEXT:
                await ws.send_str("echo:" + msg.data)
            elif msg.type == web.WSMsgType.BINARY:
                await ws.send_bytes(msg.data)
        return ws

    async def h_health(self, request):
        return web.json_response({"status": True})

    async def h_signin(self, request):
        return web.json_response(dict(self.user, token=self.token, token_type="Bearer"))

    async def h_me(self, request):
        return web.json_response(self.user)

    def _store(self, kind):
        return self.tools if kind == "tools" else self.functions

    def _h_get(self, kind):
        async def h(request):
            item = self._store(kind).get(request.match_info["id"])
            return web.json_response(item) if item else self._missing()
        return h

    def _h_create(self, kind):
        async def h(request):
            body = request["json"] or {}
            if not body.get("id") or body["id"] in self._store(kind):
                return web.json_response({"detail": "id taken or missing"}, status=400)
            item = {k: body.get(k) for k in ("id", "name", "content", "meta")}
            item["valves"] = {}
            if kind == "functions":
                item["is_active"] = False
            self._store(kind)[body["id"]] = item
            return web.json_response(item)
        return h

    def _h_update(self, kind):
        async def h(request):
            item = self._store(kind).get(request.match_info["id"])
            if not item:
                return self._missing()
            body = request["json"] or {}
            item.update({k: body[k] for k in ("name", "content", "meta") if k in body})
            return web.json_response(item)
        return h

    def _h_valves(self, kind):
        async def h(request):
            item = self._store(kind).get(request.match_info["id"])
            return web.json_response(item["valves"]) if item else self._missing()
        return h

    def _h_valves_update(self, kind):
        async def h(request):
            item = self._store(kind).get(request.match_info["id"])
            if not item:
                return self._missing()
            item["valves"] = dict(request["json"] or {})
            return web.json_response(item["valves"])
        return h

    async def h_toggle(self, request):
        item = self.functions.get(request.match_info["id"])
        if not item:
            return self._missing()
        item["is_active"] = not item["is_active"]
        return web.json_response(item)

    async def h_knowledge(self, request):
        k = self.knowledge.get(request.match_info["id"])
        if not k:
            return self._missing()
        return web.json_response(dict(k, files=[{"id": f, "meta": {"name": self.files.get(f, {}).get("filename")}}
                                                for f in k["files"]]))

    async def h_knowledge_create(self, request):
        body = request["json"] or {}
        kid = str(uuid.uuid4())
        self.knowledge[kid] = {"id": kid, "name": body.get("name"), "description": body.get("description"), "files": []}
        return web.json_response(self.knowledge[kid])

    async def _knowledge_file(self, request):
        k = self.knowledge.get(request.match_info["id"])
        fid = (request["json"] or {}).get("file_id")
        return k, fid

    async def h_knowledge_add(self, request):
        k, fid = await self._knowledge_file(request)
        if not k or fid not in self.files:
            return self._missing()
        if fid not in k["files"]:
            k["files"].append(fid)
        return web.json_response(k)

    async def h_knowledge_remove(self, request):
        k, fid = await self._knowledge_file(request)
        if not k or fid not in k["files"]:
            return self._missing()
        k["files"].remove(fid)
        return web.json_response(k)

    def _file_info(self, f):
        return {"id": f["id"], "filename": f["filename"], "meta": {"name": f["filename"], "size": len(f["data"])}}

    async def h_file_upload(self, request):
        form = await request.post()
        f = form.get("file")
        if f is None or not hasattr(f, "file"):
            return web.json_response({"detail": "no file"}, status=400)
        fid = str(uuid.uuid4())
        self.files[fid] = {"id": fid, "filename": f.filename, "data": f.file.read()}
        return web.json_response(self._file_info(self.files[fid]))

    async def h_files(self, request):
        return web.json_response([self._file_info(f) for f in self.files.values()])

    async def h_files_search(self, request):
        pattern = request.query.get("filename", "")
        found = [self._file_info(f) for f in self.files.values() if pattern.strip("*") in f["filename"]]
        return web.json_response(found) if found else self._missing()

    async def h_file_content(self, request):
        f = self.files.get(request.match_info["id"])
        return web.Response(body=f["data"]) if f else self._missing()

    async def h_file_delete(self, request):
        if self.files.pop(request.match_info["id"], None) is None:
            return self._missing()
        for k in self.knowledge.values():
            k["files"] = [x for x in k["files"] if x != request.match_info["id"]]
        return web.json_response(True)

    async def h_model(self, request):
        m = self.models.get(request.query.get("id", ""))
        return web.json_response(m) if m else self._missing()

    async def h_model_create(self, request):
        body = request["json"] or {}
        if not body.get("id") or body["id"] in self.models:
            return web.json_response({"detail": "id taken or missing"}, status=400)
        self.models[body["id"]] = body
        return web.json_response(body)

    async def h_model_update(self, request):
        body = request["json"] or {}
        if body.get("id") not in self.models:
            return self._missing()
        self.models[body["id"]] = body
        return web.json_response(body)

    async def h_model_delete(self, request):
        body = request["json"] or {}
        if self.models.pop(body.get("id"), None) is None:
            return self._missing()
        return web.json_response(True)
