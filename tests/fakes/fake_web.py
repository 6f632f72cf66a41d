"""A loopback web server for pictures and pages found on the web: fixed bodies, redirects, a chunked body."""
from aiohttp import web

from .server import ThreadServer


class FakeWeb(ThreadServer):
    def __init__(self):
        super().__init__()
        self.bodies = {}  # path -> (content type, bytes)
        self.redirects = {}  # path -> Location
        self.hits = []

    def app(self):
        app = web.Application()
        app.router.add_get("/{path:.*}", self.h_any)
        return app

    async def h_any(self, request):
        path = "/" + request.match_info["path"]
        self.hits.append(path)
        if path in self.redirects:
            raise web.HTTPFound(self.redirects[path])
        if path not in self.bodies:
            return web.Response(status=404, text="not found")
        ctype, body = self.bodies[path]
        if path.startswith("/chunked"):
            resp = web.StreamResponse(headers={"Content-Type": ctype})
            resp.enable_chunked_encoding()
            await resp.prepare(request)
            for i in range(0, len(body), 4096):
                await resp.write(body[i:i + 4096])
            await resp.write_eof()
            return resp
        return web.Response(body=body, headers={"Content-Type": ctype})
