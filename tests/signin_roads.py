"""The roads a chat server's token opens, asked of a real Open WebUI or of the fake alike: a bearer, the cookie,
Socket.IO's connect and its user-join."""
import asyncio
import json
import time
import urllib.error
import urllib.request

import aiohttp


async def _socket(url, token, join_token, headers=None):
    """What the chat's socket gives a caller: connect with token (None: none), then user-join with
    join_token and a document join; (the user user-join answered, whether the document's state came)."""
    ws_url = url.replace("http://", "ws://") + "/ws/socket.io/?EIO=4&transport=websocket"
    async with aiohttp.ClientSession() as s, s.ws_connect(ws_url, headers=headers or {}) as ws:
        await ws.receive_str(timeout=10)  # the open packet (the fake's own greeting)
        await ws.send_str("40" + json.dumps({"token": token} if token else {}))
        joined, state, end = None, False, time.monotonic() + 10
        sent = False
        while time.monotonic() < end and not state:
            try:
                msg = await ws.receive_str(timeout=max(0.1, end - time.monotonic()))
            except (asyncio.TimeoutError, TypeError):
                break
            if msg == "2":
                await ws.send_str("3")
            elif msg.startswith("40") and not sent:
                sent = True
                # only the session's own user may join a document: its state comes to a known one only
                await ws.send_str('42["ydoc:document:join",{"document_id":"tavro-probe"}]')
                await ws.send_str("421" + json.dumps(["user-join", {"auth": {"token": join_token}}]))
            elif msg.startswith("431"):
                answer = json.loads(msg[3:])
                joined = answer[0] if answer else None
                end = min(end, time.monotonic() + 1)  # the document's state, when it comes, is as quick
            elif msg.startswith('42["ydoc:document:state"'):
                state = True
        return joined, state


def _status(url, headers):
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers), timeout=30) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def roads(server, token):
    """Whether the token opens the chat as a bearer, as the cookie, at the socket's connect, at user-join."""
    bearer = _status(server.url + "/api/v1/auths/", {"Authorization": "Bearer " + token})
    cookie = _status(server.url + "/api/v1/auths/", {"Cookie": "token=" + token})
    key = getattr(server, "door_key", None)  # the launcher's chat server opens to the panel's key only
    headers = {"X-Tavro-Chat-Key": key} if key else {}
    _, connected = asyncio.run(_socket(server.url, token, "", headers))
    joined, _ = asyncio.run(_socket(server.url, None, token, headers))
    return {"bearer": bearer == 200, "cookie": cookie == 200, "connect": connected, "user-join": bool(joined)}


OPEN = {"bearer": True, "cookie": True, "connect": True, "user-join": True}
SHUT = {"bearer": False, "cookie": False, "connect": False, "user-join": False}
