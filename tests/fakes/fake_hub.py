"""A loopback fake of a model hub such as Hugging Face: files by path, HEAD answers with
ETag and size headers, redirects to a second host (its own FakeHub), byte ranges on GET,
and files that need a bearer token of their own.

Like the real hub, a redirect answer to HEAD already carries X-Linked-Etag and
X-Linked-Size, so a client that does not follow it learns the file's version and size.
Every request is recorded with its headers, so tests can check where a token went.
"""
import hashlib
import re

from aiohttp import web

from .server import ThreadServer


class HubFile:
    def __init__(self, body, etag=None, token=None, redirect=None, status=None):
        self.body = body if isinstance(body, bytes) else body.encode()
        self.etag = etag or hashlib.sha256(self.body).hexdigest()[:16]
        self.token = token  # bearer token this file needs, None for none
        self.redirect = redirect  # full URL answered with 302 instead of the body
        self.status = status  # a status answered instead (for failures)


class FakeHub(ThreadServer):
    def __init__(self):
        super().__init__()
        self.files = {}
        self.requests = []  # (method, path, headers as a dict with lower-cased names)

    def add(self, path, body, **kw):
        self.files[path] = HubFile(body, **kw)
        return self.url + path

    def seen(self, method=None):
        return [r for r in self.requests if method is None or r[0] == method]

    def app(self):
        app = web.Application()
        app.router.add_get("/{path:.*}", self.serve)  # HEAD comes to the same handler
        return app

    async def serve(self, request):
        path = "/" + request.match_info["path"]
        self.requests.append((request.method, path, {k.lower(): v for k, v in request.headers.items()}))
        f = self.files.get(path)
        if f is None:
            return web.Response(status=404, text="Entry not found")
        if f.status:
            return web.Response(status=f.status, text="failure")
        if f.token is not None and request.headers.get("Authorization") != "Bearer " + f.token:
            return web.Response(status=401, text="Invalid credentials")
        linked = {"X-Linked-Etag": '"%s"' % f.etag, "X-Linked-Size": str(len(f.body)), "ETag": '"%s"' % f.etag}
        if f.redirect:
            return web.Response(status=302, headers={"Location": f.redirect, **linked})
        headers = {"ETag": '"%s"' % f.etag, "Accept-Ranges": "bytes"}
        if request.method == "HEAD":
            return web.Response(status=200, headers={**headers, "Content-Length": str(len(f.body))})
        rng = request.headers.get("Range")
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", rng or "")
        if m:
            start = int(m.group(1))
            end = int(m.group(2)) if m.group(2) else len(f.body) - 1
            if start >= len(f.body):
                return web.Response(status=416, headers={"Content-Range": "bytes */%d" % len(f.body)})
            end = min(end, len(f.body) - 1)
            return web.Response(status=206, body=f.body[start:end + 1],
                                headers={**headers, "Content-Range": "bytes %d-%d/%d" % (start, end, len(f.body))})
        return web.Response(status=200, body=f.body, headers=headers)
