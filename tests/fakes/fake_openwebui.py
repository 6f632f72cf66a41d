"""A loopback fake of Open WebUI's REST interface, as the launcher provisions it.

Health, sign-in, tools and functions with valves, knowledge collections, files and models, kept in
memory, answering as the real server (0.11.4) does: its status codes for missing ids, valves checked by
the plug-in's own Valves record and replaced whole, toggles that flip, its list shapes. Every request is
recorded; a path can be told to fail. The parity test compares it with the real server.

Ended sign-ins as the real server ends them, and only when it is given a Redis (REDIS_URL, a unix:// socket,
as the studio gives it): a sign-out ends that token, a new password (the user's own or the one an
administrator sets) every token issued before it, on every road (bearer, cookie, the socket's connect and
user-join), kept in that Redis under the real server's keys. A Redis that does not answer ends nothing, as
the real server then takes every token.
"""
import html
import json
import os
import pickle
import socket
import time
import urllib.parse
import uuid

from aiohttp import web

from .server import ThreadServer


class Revocations:
    """The real server's record of ended sign-ins, in the Redis at url ("" or None: none, so nothing ends)."""

    PREFIX = "open-webui:auth"

    def __init__(self, url):
        self.path = urllib.parse.unquote(url[len("unix://"):]) if (url or "").startswith("unix://") else ""

    def _ask(self, *words):
        """One command's answer ("" for none); None when the Redis does not answer."""
        if not self.path:
            return None
        out = b"*%d\r\n" % len(words) + b"".join(b"$%d\r\n%s\r\n" % (len(w.encode()), w.encode()) for w in words)
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(2)
                s.connect(self.path)
                s.sendall(out)
                got = s.recv(65536).decode()
        except OSError:
            return None
        if got.startswith("$-1"):
            return ""
        return got.split("\r\n")[1] if got.startswith("$") else got.strip()

    def end_token(self, token):
        self._ask("SET", f"{self.PREFIX}:token:{token}:revoked", "1", "EX", str(7 * 86400))

    def end_user(self, user_id):
        self._ask("SET", f"{self.PREFIX}:user:{user_id}:revoked_at", repr(time.time()), "EX", str(7 * 86400))

    def ended(self, token, user_id, issued):
        """Whether the sign-in is over: that token ended, or its user's tokens issued up to a new password."""
        if self._ask("GET", f"{self.PREFIX}:token:{token}:revoked"):
            return True
        at = self._ask("GET", f"{self.PREFIX}:user:{user_id}:revoked_at")
        return bool(at) and issued <= float(at)


class FakeOpenWebUI(ThreadServer):
    def __init__(self, token="fake-admin-token", auth=False, email="admin@localhost", password="", redis_url=None,
                 onboarding=False):
        """onboarding: with sign-in on, no account exists yet; the first sign-up makes the administrator."""
        super().__init__()
        self.token = token
        # the Redis the studio gave it, where ended sign-ins are kept; none: a sign-in ends at its expiry only
        self.revoked = Revocations(os.environ.get("REDIS_URL", "") if redis_url is None else redis_url)
        self.started = time.time()
        # the administrator's tokens -> when a sign-in gave them (the ones named here date from the start)
        self.issued = {token: self.started}
        self.signed_in = False  # the first sign-in gives the token named above
        # auth off, as the launcher runs it: any sign-in body gives the built-in administrator
        self.auth, self.email, self.password = auth, email, password
        self.onboarding = auth and onboarding
        if self.onboarding:
            self.email = None
        # with sign-in off the real server signs in only while the built-in account keeps "admin"
        self.builtin_password = "admin"
        self.user = {"id": "admin-1", "name": "User", "role": "admin"}
        # further sign-ins by bearer token, for who-may-do-what tests: the account asked about by
        # /api/v1/auths/, or the status code that lookup fails with
        self.accounts = {
            "fake-user-token": {"id": "user-1", "name": "Alice", "role": "user"},
            "fake-user-named-User-token": {"id": "user-2", "name": "User", "role": "user"},
            "fake-failing-token": 500,
            # accounts nobody approved: the real server makes sign-ups "pending"
            "fake-pending-token": {"id": "user-3", "name": "Mallory", "role": "pending"},
            "fake-no-role-token": {"id": "user-4", "name": "Nobody", "role": ""},
            "fake-odd-role-token": {"id": "user-5", "name": "Odd", "role": "moderator"},
        }
        self.tools = {}  # id -> {"id", "name", "content", "meta", "valves"}
        self.functions = {}  # same, plus "is_active"
        self.knowledge = {}  # id -> {"id", "name", "description", "file_ids": [...]}
        # id -> {"id", "filename", "data", "user_id", "created_at", "meta"}; meta holds "content_type",
        # "file_hash", "collection_name" and "data" (what the uploader sent as metadata)
        self.files = {}
        self.models = {}  # id -> the posted body
        # False: no embedding model, as a real server without one answers: uploads are stored but not
        # processed, and a collection refuses every file
        self.embedding = True
        self.status_for = {}  # path -> status code answered instead
        # path -> {"status", "body"} or {"status", "raw"}: an answer of another shape (a JSON value, or
        # text sent as it stands), sent instead; with "handled": true the request still does its work
        # first, so only its answer is odd
        self.answer_for = {}
        # path -> "before" (the process ends on receiving it) or "after" (it ends once the request has
        # changed what it holds, with the answer never sent): a crash of the chat server
        self.crash_on = {}
        self.state_file = None  # where a crash keeps what was held, for the restarted fake to load
        self.requests = []  # (method, path, json body or None)
        self.embeds = {}  # name -> a tool's HTML page, shown by /_fake/embed/<name>
        # answers that flood their reader, by the id the request named: bytes written and how it
        # ended ("" while it runs, "done" or "cut"), read back through /_fake/floods
        self.floods = {}

    def calls(self, method, path):
        return [b for m, p, b in self.requests if m == method and p == path]

    def app(self):
        app = web.Application(client_max_size=64 * 1024 * 1024, middlewares=[self._gate])
        r = app.router
        r.add_get("/health", self.h_health)
        r.add_post("/api/v1/auths/signin", self.h_signin)
        r.add_post("/api/v1/auths/signup", self.h_signup)
        r.add_get("/api/config", self.h_config)
        r.add_get("/api/v1/auths/", self.h_me)
        r.add_post("/api/v1/auths/signout", self.h_signout)
        r.add_post("/api/v1/auths/update/password", self.h_update_password)
        r.add_post("/api/v1/auths/api_key", self.h_api_key)
        r.add_post("/api/v1/users/{id}/update", self.h_user_update)
        for kind in ("tools", "functions"):
            base = f"/api/v1/{kind}"
            r.add_get(base + "/id/{id}", self._h_get(kind))
            r.add_post(base + "/create", self._h_create(kind))
            r.add_post(base + "/id/{id}/update", self._h_update(kind))
            r.add_get(base + "/id/{id}/valves", self._h_valves(kind))
            r.add_post(base + "/id/{id}/valves/update", self._h_valves_update(kind))
            r.add_delete(base + "/id/{id}/delete", self._h_delete(kind))
        r.add_post("/api/v1/functions/id/{id}/toggle", self._toggle("is_active"))
        r.add_post("/api/v1/functions/id/{id}/toggle/global", self._toggle("is_global"))
        r.add_get("/api/v1/knowledge/", self.h_knowledge_list)
        r.add_get("/api/v1/knowledge/{id}", self.h_knowledge)
        r.add_get("/api/v1/knowledge/{id}/files", self.h_knowledge_files)
        r.add_post("/api/v1/knowledge/create", self.h_knowledge_create)
        r.add_post("/api/v1/knowledge/{id}/file/add", self.h_knowledge_add)
        r.add_post("/api/v1/knowledge/{id}/access/update", self.h_knowledge_access)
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
        r.add_post("/api/v1/models/model/access/update", self.h_model_access)
        # what the panel's proxy passes on: pages, streams, sockets
        r.add_get("/_fake/html", self.h_fake_html)
        r.add_post("/_fake/files", self.h_fake_files)
        r.add_get("/_fake/stream", self.h_fake_stream)
        r.add_route("*", "/_fake/echo", self.h_fake_echo)
        r.add_get("/_fake/ws", self.h_fake_ws)
        r.add_get("/_fake/embed/{name}", self.h_fake_embed)
        r.add_get("/_fake/flood", self.h_fake_flood)
        r.add_get("/_fake/ws/flood", self.h_fake_ws_flood)
        r.add_get("/_fake/floods", self.h_fake_floods)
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
        crash = self.crash_on.get(request.path)
        if crash == "before":
            self.crash()
        status = self.status_for.get(request.path)
        if status:
            return web.json_response({"detail": "forced failure"}, status=status)
        told = self.answer_for.get(request.path)
        if told is not None and not told.get("handled"):
            return self._told(told)
        open_paths = ("/health", "/api/v1/auths/signin", "/api/v1/auths/signout", "/api/v1/auths/signup", "/api/config")
        if request.path.startswith("/api/") and request.path not in open_paths:
            auth = request.headers.get("Authorization", "")
            if not auth and request.cookies.get("token"):
                # the chat's page keeps its sign-in in a cookie too, so pictures load by address
                auth = "Bearer " + request.cookies["token"]
            if auth.startswith("Bearer ") and self._ended(auth[7:]):
                return web.json_response({"detail": "Invalid token"}, status=401)
            if auth != "Bearer " + self.token and not (auth.startswith("Bearer ") and auth[7:] in self.issued):
                account = self.accounts.get(auth[7:]) if auth.startswith("Bearer ") else None
                if isinstance(account, int):
                    return web.json_response({"detail": "forced failure"}, status=account)
                if account is None or not (request.path == "/api/v1/auths/" or request.path.startswith("/api/v1/files")):
                    return web.json_response({"detail": "Not authenticated"}, status=401)
                request["account"] = account
        answer = await handler(request)
        if crash == "after":
            self.crash()
        return answer if told is None else self._told(told)

    @staticmethod
    def _told(told):
        if "raw" in told:
            return web.Response(text=told["raw"], status=told.get("status", 200), content_type="application/json")
        return web.json_response(told.get("body"), status=told.get("status", 200))

    HELD = ("tools", "functions", "knowledge", "files", "models")

    def crash(self):
        # as a database would, what was written survives the crash
        if self.state_file:
            with open(self.state_file, "wb") as f:
                pickle.dump({k: getattr(self, k) for k in self.HELD}, f)
        os._exit(3)

    def load_state(self, path):
        self.state_file = path
        if os.path.exists(path):
            with open(path, "rb") as f:
                for k, v in pickle.load(f).items():
                    setattr(self, k, v)

    @staticmethod
    def _missing():
        return web.json_response({"detail": "We could not find what you are looking for :/"}, status=404)

    # The chat's page as the panel's frame meets it: the sign-in token in local storage (with sign-in
    # off the chat signs its built-in administrator in), the theme as classes of the document element,
    # a title of the chat and the server's name, the message box with its "?q=" / "submit=false" start
    # and its "input:prompt" messages, and what the page received (loads and their languages, messages, dropped files,
    # sent messages) kept in session storage and on the window for the tests.
    PAGE = """<!doctype html><html><head><title>{title}</title><script>
(function () {{
  try {{
    if (localStorage.getItem("token") === null) localStorage.setItem("token", "{token}");
    document.cookie = "token=" + localStorage.getItem("token") + "; path=/; samesite=lax";
    // a first visit starts in "system" and follows the browser's colour scheme, as the real page does
    if (!localStorage.getItem("theme")) localStorage.setItem("theme", "system");
    var th = localStorage.getItem("theme"), c = document.documentElement.classList,
        scheme = matchMedia("(prefers-color-scheme: dark)");
    if (th === "system") {{
      c.add(scheme.matches ? "dark" : "light");
      scheme.addEventListener("change", function (e) {{
        if (localStorage.getItem("theme") !== "system") return;
        c.toggle("dark", e.matches); c.toggle("light", !e.matches);
      }});
    }} else if (th.indexOf("dark") >= 0) {{ c.add("dark"); if (th.indexOf("oled") >= 0) c.add("oled"); }} else c.add("light");
    document.documentElement.lang = localStorage.getItem("locale") || "en-US";
    sessionStorage.setItem("fakeLoads", String(Number(sessionStorage.getItem("fakeLoads") || 0) + 1));
    var langs = sessionStorage.getItem("fakeLangs");
    sessionStorage.setItem("fakeLangs", (langs ? langs + " " : "") + document.documentElement.lang);
  }} catch (e) {{}}
}})();
</script></head><body><div id="chat-pane">chat {path}<textarea id="chat-input"></textarea></div><script>
window.chatMessages = []; window.chatDrops = []; window.chatSent = []; window.chatDropFiles = [];
var box = document.getElementById("chat-input");
// a sent message leaves the box and moves the new chat to its own address, as the real page does
function send(text) {{
  if (!text) return;
  window.chatSent.push(text);
  box.value = "";
  if (location.pathname === "/") history.replaceState(history.state, "", "/c/fake-" + window.chatSent.length);
}}
// "/?q=" starts a new chat with the text in its box, sent unless "submit=false"
var q = new URLSearchParams(location.search);
if (location.pathname === "/" && q.get("q")) {{
  box.value = q.get("q");
  if (q.get("submit") !== "false") send(q.get("q"));
}}
addEventListener("message", function (e) {{
  if (e.origin !== location.origin) return;
  window.chatMessages.push(e.data);
  var d = e.data || {{}};
  if (d.type === "input:prompt") {{ box.value = d.text; box.focus(); }}
  else if (d.type === "input:prompt:submit") send(d.text);
  else if (d.type === "action:submit") send(box.value);
}});
document.getElementById("chat-pane").addEventListener("drop", function (e) {{
  var files = e.dataTransfer ? Array.prototype.slice.call(e.dataTransfer.files) : [];
  window.chatDrops.push(files.map(function (f) {{ return f.name; }}));
  window.chatDropFiles.push(files);  // the files themselves, for a test to upload as the real page does
}});
</script></body></html>"""

    NAME = "Tavro Studio (Open WebUI)"

    async def h_page(self, request):
        """Every other page is the chat's single-page application, as on the real server."""
        path = request.path
        title = path[3:] + " • " + self.NAME if path.startswith("/c/") else self.NAME
        page = self.PAGE.format(path=html.escape(path), title=html.escape(title), token=self.token)
        return web.Response(text=page, content_type="text/html")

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

    # The chat's default frame for a tool's page: the page as srcdoc, scripts but no same origin,
    # so the page gets an opaque origin and its base address is the chat page's. Messages from
    # that frame (as the chat trusts only its embeds) are kept in window.embedMessages.
    EMBED = ('<!doctype html><html><head><title>Open WebUI</title></head><body>'
             '<script>window.embedMessages=[];addEventListener("message",function(e){'
             'var f=document.getElementById("embed");if(f&&e.source===f.contentWindow){'
             'window.embedMessages.push(e.data);}});</script>'
             '<iframe id="embed" title="Embedded Content" width="100%" frameborder="0" style="height:700px" '
             'sandbox="allow-scripts allow-popups allow-downloads" allowfullscreen srcdoc="{page}"></iframe>'
             '</body></html>')

    async def h_fake_embed(self, request):
        page = self.embeds.get(request.match_info["name"])
        if page is None:
            return self._missing()
        return web.Response(text=self.EMBED.replace("{page}", html.escape(page, quote=True)),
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

    FLOOD_PIECE = bytes(range(256)) * 256  # 64 KiB; every byte is its offset modulo 256

    def _flood(self, request):
        return self.floods.setdefault(request.query["id"], {"sent": 0, "end": ""})

    async def h_fake_flood(self, request):
        """An answer of `size` bytes, or without end, written as fast as the reader takes it."""
        rec = self._flood(request)
        size = int(request.query["size"]) if "size" in request.query else None
        resp = web.StreamResponse()
        resp.content_type = "application/octet-stream"
        if size is not None:
            resp.content_length = size
        try:
            await resp.prepare(request)
            while size is None or rec["sent"] < size:
                n = len(self.FLOOD_PIECE) if size is None else min(len(self.FLOOD_PIECE), size - rec["sent"])
                await resp.write(self.FLOOD_PIECE[:n])
                rec["sent"] += n
            await resp.write_eof()
            rec["end"] = "done"
        except ConnectionError:
            pass  # the connection was closed under the answer
        finally:
            rec["end"] = rec["end"] or "cut"
        return resp

    async def h_fake_ws_flood(self, request):
        """A socket that sends 64 KiB messages without end, for as long as it can."""
        rec = self._flood(request)
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        try:
            while not ws.closed:
                await ws.send_bytes(self.FLOOD_PIECE)
                rec["sent"] += len(self.FLOOD_PIECE)
        except ConnectionError:
            pass
        finally:
            rec["end"] = "cut"
        return ws

    async def h_fake_floods(self, request):
        return web.json_response(self.floods)

    async def h_fake_echo(self, request):
        body = await request.read()
        return web.json_response({"method": request.method, "path": request.path_qs,
                                  "headers": {k: v for k, v in request.headers.items()},
                                  "size": len(body), "body": body[:1000].decode("utf-8", "replace")})

    def _socket_user(self, token):
        """Who a token signs in on the socket, as the real server's connect and user-join see it."""
        user_id = self._user_of(token) if isinstance(token, str) else None
        if user_id is None or self._ended(token):
            return None
        return self.user if self._user_of(token) == self.user["id"] else self.accounts[token]

    def _socket_io(self, text, session):
        """The answer to one of Socket.IO's packets the real server answers (connect, user-join, a document's
        join, which only a signed-in session gets an answer to): "" for none, None for no such packet."""
        try:
            if text.startswith("40"):
                session["user"] = self._socket_user((json.loads(text[2:] or "{}") or {}).get("token"))
                return "40" + json.dumps({"sid": "fake-sid"})
            if text.startswith("42") and "[" in text:
                ack, event = text[2:text.index("[")], json.loads(text[text.index("["):])
                if event[0] == "user-join" and ack.isdigit():
                    user = self._socket_user(((event[1] or {}).get("auth") or {}).get("token"))
                    return "43" + ack + json.dumps([{"id": user["id"], "name": user["name"]}] if user else [])
                if event[0] == "ydoc:document:join":
                    if not session.get("user"):
                        return ""
                    state = {"document_id": event[1]["document_id"], "state": [], "sessions": ["fake-sid"]}
                    return "42" + json.dumps(["ydoc:document:state", state])
        except (ValueError, IndexError, TypeError, AttributeError, KeyError):
            return None
        return None

    async def h_fake_ws(self, request):
        """A WebSocket that answers Socket.IO's connect and user-join as the real server does, and every other
        text message with "echo:" and the message."""
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        await ws.send_str("hello")
        session = {}
        async for msg in ws:
            if msg.type == web.WSMsgType.TEXT:
                answer = self._socket_io(msg.data, session)
                if answer != "":
                    await ws.send_str(answer if answer is not None else "echo:" + msg.data)
            elif msg.type == web.WSMsgType.BINARY:
                await ws.send_bytes(msg.data)
        return ws

    async def h_health(self, request):
        return web.json_response({"status": True})

    def _me(self):
        return dict(self.user, email=self.email, profile_image_url="", token=self.token, token_type="Bearer",
                    expires_at=None, permissions={})

    def _user_of(self, token):
        """The id of the user a token of this fake signs in, or None."""
        if token == self.token or token in self.issued:
            return self.user["id"]
        account = self.accounts.get(token)
        return account["id"] if isinstance(account, dict) else None

    def _ended(self, token):
        user_id = self._user_of(token)
        return user_id is not None and self.revoked.ended(token, user_id, self.issued.get(token, self.started))

    async def h_signin(self, request):
        body = request["json"] or {}
        wrong = (body.get("email") != self.email or body.get("password") != self.password) if self.auth else \
            self.builtin_password != "admin"
        if wrong:
            return web.json_response({"detail": "The email or password provided is incorrect."}, status=400)
        if self.revoked.path and (self.signed_in or self._ended(self.token)):
            # every sign-in of the real server is a token of its own, which a sign-out ends alone
            self.token = "fake-admin-token-" + uuid.uuid4().hex[:8]
            self.issued[self.token] = time.time()
        self.signed_in = True
        return web.json_response(self._me())

    async def h_signup(self, request):
        # as the real server: with sign-in on, only the first account signs itself up, and it is the
        # administrator; with sign-in off the built-in one is the only account
        body = request["json"] or {}
        if not self.onboarding:
            return web.json_response({"detail": "You do not have permission to access this resource. Please "
                                                "reach out to the administrator for assistance."}, status=403)
        for field in ("name", "email", "password"):
            if not isinstance(body.get(field), str):
                return self._unprocessable(field)
        self.onboarding = False
        self.email, self.password = body["email"].lower(), body["password"]
        self.user = dict(self.user, name=body["name"])
        self.signed_in = True
        return web.json_response(self._me())

    async def h_config(self, request):
        return web.json_response(dict({"status": True, "name": "Open WebUI", "version": "0.11.4",
                                        "features": {"auth": self.auth}},
                                       **({"onboarding": True} if self.onboarding else {})))

    async def h_signout(self, request):
        # as the real one reads it: an Authorization of any scheme split at its one space, before the cookie
        token = None
        parts = request.headers.get("Authorization", "").split(" ")
        if len(parts) == 2:
            token = parts[1]
        if token is None:
            token = request.cookies.get("token", "")
        if token and self._user_of(token) is not None and not self._ended(token):
            self.revoked.end_token(token)
        answer = web.json_response({"status": True})
        answer.del_cookie("token")
        return answer

    async def h_update_password(self, request):
        body = request["json"] or {}
        if "account" in request or body.get("password") != self.password:
            return web.json_response({"detail": "The password provided is incorrect. Please check for typos and "
                                                "try again."}, status=400)
        self.password = body.get("new_password", "")
        if self.email == "admin@localhost":
            self.builtin_password = self.password
        self.revoked.end_user(self.user["id"])
        return web.json_response(True)

    async def h_api_key(self, request):
        # the administrator's key opens what the administrator's token does
        return web.json_response({"api_key": self.token})

    async def h_user_update(self, request):
        body = request["json"] or {}
        if request.match_info["id"] != self.user["id"] or "account" in request:
            return web.json_response({"detail": "You do not have permission to access this resource."}, status=403)
        if body.get("password"):
            if self.auth and self.email == "admin@localhost":
                self.password = body["password"]
            self.builtin_password = body["password"]
            self.revoked.end_user(self.user["id"])
        return web.json_response(dict(self.user, email=self.email))

    async def h_me(self, request):
        if "account" in request:
            return web.json_response(dict(request["account"], email=request["account"]["id"] + "@localhost"))
        return web.json_response(self._me())

    @staticmethod
    def _grants(sent):
        """The grants as the real server keeps them: valid ones only, each with an id; none when none was sent."""
        kept = {}
        for g in sent or []:
            if not isinstance(g, dict) or g.get("permission") not in ("read", "write"):
                continue
            if g.get("principal_type") not in ("user", "group", "anyone") or not g.get("principal_id"):
                continue
            key = (g["principal_type"], g["principal_id"], g["permission"])
            kept[key] = {"id": g.get("id") or str(uuid.uuid4()), "principal_type": key[0], "principal_id": key[1],
                         "permission": key[2]}
        return list(kept.values())

    def _store(self, kind):
        return self.tools if kind == "tools" else self.functions

    @staticmethod
    def _gone(kind):
        # the real server answers most calls on a missing id with 401
        return web.json_response({"detail": "You do not have permission to access this resource."}, status=401)

    @staticmethod
    def _unprocessable(field):
        return web.json_response({"detail": [{"type": "missing", "loc": ["body", field], "msg": "Field required"}]},
                                 status=422)

    def _valves_class(self, item, kind):
        """The plug-in's own Valves record, as the real loader builds it from the text (None when it will not load)."""
        import types
        try:
            mod = types.ModuleType("fake_plugin_" + item["id"])
            exec(compile(item.get("content") or "", item["id"], "exec"), mod.__dict__)
            holder = getattr(mod, "Tools" if kind == "tools" else "Filter", None)
            return getattr(holder, "Valves", None)
        except Exception:
            return None

    def _public(self, item, kind, with_content):
        out = {k: v for k, v in item.items() if k not in ("content", "valves")}
        if with_content:
            out["content"] = item.get("content")
            if kind == "tools":
                out["specs"] = []
        return out

    def _h_get(self, kind):
        async def h(request):
            item = self._store(kind).get(request.match_info["id"])
            if not item:
                return self._missing() if kind == "tools" else self._gone(kind)
            return web.json_response(dict(self._public(item, kind, True), write_access=True, user=self.user))
        return h

    def _h_create(self, kind):
        async def h(request):
            body = request["json"] or {}
            for field in ("id", "name", "content", "meta"):
                if field not in body:
                    return self._unprocessable(field)
            if not str(body["id"]).isidentifier():
                return web.json_response({"detail": "Only alphanumeric characters and underscores are allowed in the id"},
                                         status=400)
            if body["id"].lower() in self._store(kind):
                return web.json_response({"detail": "Uh-oh! This id is already registered. Please choose another id string."},
                                         status=400)
            now = int(time.time())
            item = {"id": body["id"].lower(), "user_id": self.user["id"], "name": body["name"], "content": body["content"],
                    "meta": dict(body["meta"] or {}, manifest={}), "created_at": now, "updated_at": now, "valves": {}}
            if kind == "tools":
                item["access_grants"] = self._grants(body.get("access_grants"))
            else:
                item.update(type="filter", is_active=False, is_global=False)
            self._store(kind)[item["id"]] = item
            return web.json_response(self._public(item, kind, False))
        return h

    def _h_update(self, kind):
        async def h(request):
            item = self._store(kind).get(request.match_info["id"])
            if not item:
                return self._gone(kind)
            body = request["json"] or {}
            for field in ("id", "name", "content", "meta"):
                if field not in body:
                    return self._unprocessable(field)
            item.update(name=body["name"], content=body["content"], meta=dict(body["meta"] or {}, manifest={}),
                        updated_at=int(time.time()))
            if kind == "tools" and body.get("access_grants") is not None:
                item["access_grants"] = self._grants(body["access_grants"])
            return web.json_response(self._public(item, kind, True))
        return h

    def _h_delete(self, kind):
        async def h(request):
            if self._store(kind).pop(request.match_info["id"], None) is None:
                return self._gone(kind)
            return web.json_response(True)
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
                return self._gone(kind)
            sent = dict(request["json"] or {})
            valves = self._valves_class(item, kind)
            if valves is not None:
                try:
                    sent = valves(**sent).model_dump(exclude_unset=True)
                except Exception as e:
                    return web.json_response({"detail": str(e)}, status=400)
            item["valves"] = sent  # the stored set is replaced by what was sent
            return web.json_response(item["valves"])
        return h

    def _toggle(self, flag):
        async def h(request):
            item = self.functions.get(request.match_info["id"])
            if not item:
                return self._gone("functions")
            item[flag] = not item[flag]
            return web.json_response(self._public(item, "functions", True))
        return h

    async def h_knowledge(self, request):
        k = self.knowledge.get(request.match_info["id"])
        if not k:
            return self._missing()
        return web.json_response(self._knowledge_out(k, None))

    KNOWLEDGE_PAGE = 30  # the real server's page of collections

    async def h_knowledge_list(self, request):
        try:
            page = max(int(request.query.get("page", "1")), 1)
        except ValueError:
            return self._unprocessable("page")
        held = list(self.knowledge.values())
        items = [self._knowledge_out(k, None) for k in held[(page - 1) * self.KNOWLEDGE_PAGE:page * self.KNOWLEDGE_PAGE]]
        return web.json_response({"items": items, "total": len(held)})

    def _knowledge_out(self, k, files):
        return dict({key: v for key, v in k.items() if key != "file_ids"}, files=files)

    async def h_knowledge_files(self, request):
        k = self.knowledge.get(request.match_info["id"])
        if not k:
            return self._missing()
        items = [self._file_info(self.files[f]) for f in k["file_ids"] if f in self.files]
        return web.json_response({"items": items, "total": len(items), "directories": [], "breadcrumbs": []})

    async def h_knowledge_create(self, request):
        body = request["json"] or {}
        for field in ("name", "description"):
            if field not in body:
                return self._unprocessable(field)
        kid = str(uuid.uuid4())
        self.knowledge[kid] = {"id": kid, "user_id": self.user["id"], "name": body["name"],
                               "description": body["description"], "file_ids": [],
                               "access_grants": self._grants(body.get("access_grants"))}
        return web.json_response(self._knowledge_out(self.knowledge[kid], None))

    async def h_knowledge_access(self, request):
        k = self.knowledge.get(request.match_info["id"])
        body = request["json"] or {}
        if not k:
            return self._missing()
        if not isinstance(body.get("access_grants"), list):
            return self._unprocessable("access_grants")
        k["access_grants"] = self._grants(body["access_grants"])
        return web.json_response(dict(self._knowledge_out(k, None), files=[]))

    async def _knowledge_file(self, request):
        k = self.knowledge.get(request.match_info["id"])
        fid = (request["json"] or {}).get("file_id")
        return k, fid

    async def h_knowledge_add(self, request):
        k, fid = await self._knowledge_file(request)
        if not k:
            return self._missing()
        if fid not in self.files:
            return web.json_response({"detail": "Could not find the file"}, status=400)
        if not self.embedding:
            return web.json_response({"detail": "400: " + self.NO_EMBEDDING}, status=400)
        if fid not in k["file_ids"]:
            # the real server refuses a second file whose content the collection holds already
            digest = self.files[fid]["meta"].get("file_hash")
            if any(self.files[f]["meta"].get("file_hash") == digest for f in k["file_ids"] if f in self.files):
                return web.json_response({"detail": "400: " + self.DUPLICATE}, status=400)
            k["file_ids"].append(fid)
        return web.json_response(self._knowledge_out(k, [self._file_info(self.files[f]) for f in k["file_ids"]]))

    DUPLICATE = "Duplicate content detected. Please provide unique content to proceed."
    NO_EMBEDDING = ("No embedding model is loaded. Set RAG_EMBEDDING_MODEL to a valid SentenceTransformer model name, "
                    "or configure an external RAG_EMBEDDING_ENGINE (ollama, openai, azure_openai).")

    async def h_knowledge_remove(self, request):
        k, fid = await self._knowledge_file(request)
        if not k:
            return self._missing()
        k["file_ids"] = [x for x in k["file_ids"] if x != fid]
        if request.query.get("delete_file", "true").lower() != "false":
            self.files.pop(fid, None)  # the real server deletes the file itself by default
        return web.json_response(self._knowledge_out(k, [self._file_info(self.files[f]) for f in k["file_ids"]]))

    def _file_info(self, f):
        meta = dict(f.get("meta") or {}, name=f["filename"], size=len(f["data"]))
        return {"id": f["id"], "filename": f["filename"], "user_id": f.get("user_id", self.user["id"]),
                "hash": meta.get("file_hash"), "created_at": f.get("created_at", 0), "meta": meta}

    def _caller(self, request):
        return request["account"] if "account" in request else self.user

    def _add_file(self, filename, data, user_id, meta=None, created_at=None, fid=None):
        import hashlib
        fid = fid or str(uuid.uuid4())
        meta = dict(meta or {})
        meta.setdefault("file_hash", hashlib.sha256(data).hexdigest())
        meta.setdefault("data", {})
        self.files[fid] = {"id": fid, "filename": filename, "data": data, "user_id": user_id,
                           "created_at": int(time.time()) if created_at is None else created_at, "meta": meta}
        return self.files[fid]

    def _visible(self, request):
        """An administrator lists everyone's files, as the real server does; a user his own."""
        me = self._caller(request)
        files = sorted(self.files.values(), key=lambda f: f.get("created_at", 0), reverse=True)
        return [f for f in files if me.get("role") == "admin" or f.get("user_id") == me["id"]]

    async def h_file_upload(self, request):
        form = await request.post()
        part = form.get("file")
        if part is None or not hasattr(part, "file"):
            return self._unprocessable("file")
        try:
            extra = json.loads(form.get("metadata") or "{}")
        except ValueError:
            return web.json_response({"detail": "Invalid metadata"}, status=400)
        f = self._add_file(part.filename, part.file.read(), self._caller(request)["id"],
                           {"content_type": part.content_type, "data": extra if isinstance(extra, dict) else {}})
        return web.json_response(dict(self._file_info(f),
                                      data={"status": "completed" if self.embedding else "pending"}))

    async def h_fake_files(self, request):
        """Lays files as the chat's tools and uploads leave them: [{filename, user_id, created_at,
        meta, body (text) or b64}]; answers their ids."""
        import base64
        ids = []
        for spec in await request.json():
            data = base64.b64decode(spec["b64"]) if "b64" in spec else spec.get("body", "x").encode()
            f = self._add_file(spec["filename"], data, spec.get("user_id", self.user["id"]), spec.get("meta"),
                               spec.get("created_at"), spec.get("id"))
            ids.append(f["id"])
        return web.json_response(ids)

    PAGE_SIZE = 50  # files per page of the plain listing

    async def h_files(self, request):
        files = self._visible(request)
        if "page" in request.query:
            page = max(1, int(request.query["page"]))
            files = files[(page - 1) * self.PAGE_SIZE:page * self.PAGE_SIZE]
        return web.json_response({"items": [self._file_info(f) for f in files], "total": len(self._visible(request))})

    async def h_files_search(self, request):
        import fnmatch
        pattern = request.query.get("filename", "*")
        hits = [f for f in self._visible(request) if fnmatch.fnmatch(f["filename"], pattern)]
        skip = int(request.query.get("skip", "0"))
        hits = [self._file_info(f) for f in hits[skip:skip + int(request.query.get("limit", "100"))]]
        return web.json_response(hits) if hits else self._missing()

    async def h_file_content(self, request):
        f = self.files.get(request.match_info["id"])
        if not f:
            return self._missing()
        return web.Response(body=f["data"], content_type=(f.get("meta") or {}).get("content_type") or "application/octet-stream")

    async def h_file_delete(self, request):
        if self.files.pop(request.match_info["id"], None) is None:
            return self._missing()
        for k in self.knowledge.values():
            k["file_ids"] = [x for x in k["file_ids"] if x != request.match_info["id"]]
        return web.json_response({"message": "File deleted successfully"})

    async def h_model(self, request):
        m = self.models.get(request.query.get("id", ""))
        return web.json_response(m) if m else self._missing()

    def _model_body(self, body):
        for field in ("id", "name", "meta", "params"):
            if field not in body:
                return self._unprocessable(field)
        return None

    async def h_model_create(self, request):
        body = request["json"] or {}
        bad = self._model_body(body)
        if bad:
            return bad
        if body["id"] in self.models:
            return web.json_response({"detail": "Uh-oh! This model id is already registered."}, status=401)
        now = int(time.time())
        self.models[body["id"]] = dict(body, user_id=self.user["id"], access_grants=self._grants(body.get("access_grants")),
                                       is_active=True,
                                       created_at=now, updated_at=now)
        return web.json_response(self.models[body["id"]])

    async def h_model_update(self, request):
        body = request["json"] or {}
        bad = self._model_body(body)
        if bad:
            return bad
        if body["id"] not in self.models:
            return self._gone("models")
        old = self.models[body["id"]]
        # grants left out (or null) stay as they were
        grants = old.get("access_grants", []) if body.get("access_grants") is None else self._grants(body["access_grants"])
        # as the real server writes it: the record's is_active, which defaults to on
        self.models[body["id"]] = dict(body, user_id=old["user_id"], access_grants=grants,
                                       is_active=body.get("is_active", True) is not False,
                                       created_at=old["created_at"], updated_at=int(time.time()))
        return web.json_response(self.models[body["id"]])

    async def h_model_access(self, request):
        body = request["json"] or {}
        model = self.models.get(body.get("id"))
        if model is None:
            return self._gone("models")
        if not isinstance(body.get("access_grants"), list):
            return self._unprocessable("access_grants")
        model["access_grants"] = self._grants(body["access_grants"])
        return web.json_response(model)

    async def h_model_delete(self, request):
        body = request["json"] or {}
        if self.models.pop(body.get("id"), None) is None:
            return self._gone("models")
        return web.json_response(True)
