"""A loopback fake of the two cloud providers the launcher asks: xAI under /v1 and OpenRouter under
/api/v1. Each path answers a set status and body; an answer can be cut short (its length announced,
half of it sent, the connection closed). Good answers by default. It also stands for the providers'
chat completions, which the chat server sends there: it records each body and answers one line, or, with
call_tools set, answers a turn whose last message is the user's with a call of every tool it offers
(streamed when the request asks for a stream). Every other request, to any path, is recorded in others."""
import json

from aiohttp import web

from .server import ThreadServer

GOOD = {
    "/v1/api-key": {"name": "studio"},
    "/v1/language-models": {"models": [{"id": "grok-4.3", "input_modalities": ["text", "image"],
                                        "output_modalities": ["text"]}]},
    "/v1/models": {"data": [{"id": "grok-4.3"}]},
    "/api/v1/models": {"data": [{"id": "x-ai/grok-4.3", "architecture": {"input_modalities": ["text", "image"]},
                                 "supported_parameters": ["tools"],
                                 "pricing": {"prompt": "0.000003", "completion": "0.000015"}}]},
    "/api/v1/key": {"data": {"usage": 1.5, "limit": None}},
    "/api/v1/credits": {"data": {"total_credits": 10, "total_usage": 2}},
}


class FakeCloud(ThreadServer):
    def __init__(self):
        super().__init__()
        # path -> {"status": int, "body": text, "cut": bool}; a path not listed answers GOOD
        self.answers = {}
        self.requests = []  # (method, path, the Authorization header)
        self.completions = []  # (path, the Authorization header, the JSON body) of each chat completion
        self.completion_headers = []  # every header of each chat completion, in the same order
        self.embeddings = []  # the JSON body of each embedding request
        # None, or the arguments to call the offered tools with: a required parameter not named here
        # gets call_tools["*"] when it takes text, else its type's empty value
        self.call_tools = None
        self.offered = []  # the names of the tools each chat completion offered, in the same order
        self.others = []  # (method, path, body text) of every request to a path the fake does not serve

    def app(self):
        app = web.Application()
        app.router.add_get("/health", self.h_health)
        app.router.add_get("/{path:(v1|api/v1)/.*}", self.h_any)
        app.router.add_post("/{path:(v1|api/v1)/chat/completions}", self.h_completion)
        app.router.add_post("/v1/embeddings", self.h_embeddings)
        app.router.add_route("*", "/{tail:.*}", self.h_other)
        return app

    async def h_other(self, request):
        self.others.append((request.method, request.path, await request.text()))
        return web.json_response({})

    def tool_calls(self, body):
        """A call of every tool the body offers, but ask_user, which waits for the user's answer."""
        calls = []
        for tool in body.get("tools") or []:
            fn = tool.get("function") or {}
            if fn.get("name") in (None, "ask_user"):
                continue
            params = fn.get("parameters") or {}
            args = {}
            for name, spec in (params.get("properties") or {}).items():
                if name in self.call_tools:
                    args[name] = self.call_tools[name]
                elif name in (params.get("required") or []):
                    kind = spec.get("type")
                    args[name] = {"string": self.call_tools.get("*", "x"), "integer": 1, "number": 1,
                                  "boolean": False, "array": [], "object": {}}.get(kind, self.call_tools.get("*", "x"))
            calls.append({"index": len(calls), "id": f"call-{len(calls)}", "type": "function",
                          "function": {"name": fn["name"], "arguments": json.dumps(args)}})
        return calls


    async def h_completion(self, request):
        body = await request.json()
        self.completions.append((request.path, request.headers.get("Authorization", ""), body))
        self.completion_headers.append(dict(request.headers))
        self.offered.append([(t.get("function") or {}).get("name") for t in body.get("tools") or []])
        messages = body.get("messages") or [{}]
        calls = self.tool_calls(body) if self.call_tools is not None and messages[-1].get("role") == "user" else []
        if body.get("stream"):
            resp = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
            await resp.prepare(request)
            delta = {"role": "assistant", "tool_calls": calls} if calls else {"role": "assistant", "content": "cloud reply"}
            for chunk in ({"index": 0, "delta": delta, "finish_reason": None},
                          {"index": 0, "delta": {}, "finish_reason": "tool_calls" if calls else "stop"}):
                line = {"id": "cmpl-1", "object": "chat.completion.chunk", "model": body.get("model", ""),
                        "choices": [chunk]}
                await resp.write(b"data: " + json.dumps(line).encode() + b"\n\n")
            await resp.write(b"data: [DONE]\n\n")
            return resp
        message = {"role": "assistant", "content": "" if calls else "cloud reply"}
        if calls:
            message["tool_calls"] = [{k: v for k, v in c.items() if k != "index"} for c in calls]
        return web.json_response({"id": "cmpl-1", "object": "chat.completion", "model": body.get("model", ""),
                                  "choices": [{"index": 0, "finish_reason": "tool_calls" if calls else "stop",
                                               "message": message}]})

    async def h_embeddings(self, request):
        body = await request.json()
        self.embeddings.append(body)
        texts = body.get("input") if isinstance(body.get("input"), list) else [body.get("input")]
        return web.json_response({"object": "list", "model": body.get("model", ""),
                                  "data": [{"object": "embedding", "index": i, "embedding": [0.1] * 8}
                                           for i in range(len(texts))]})

    async def h_health(self, request):
        return web.json_response({"status": True})

    async def h_any(self, request):
        path = request.path
        self.requests.append((request.method, path, request.headers.get("Authorization", "")))
        a = self.answers.get(path)
        if a is None:
            if path not in GOOD:
                return web.json_response({"error": "not found", "code": "404"}, status=404)
            return web.json_response(GOOD[path])
        body = a.get("body", "").encode()
        if not a.get("cut"):
            return web.Response(status=a.get("status", 200), body=body, content_type="application/json")
        resp = web.StreamResponse(status=a.get("status", 200), headers={"Content-Type": "application/json"})
        resp.content_length = len(body)
        await resp.prepare(request)
        await resp.write(body[:len(body) // 2])
        request.transport.close()
        return resp
