import aiohttp

# Small requests with short timeouts, for the queue (its cancel interrupts ComfyUI) and the runner.

_SMALL_TIMEOUT = 15


def _timeout(seconds):
    return aiohttp.ClientTimeout(total=seconds)


async def _post_json(url, body, timeout=_SMALL_TIMEOUT):
    """A POST whose answer and errors are ignored."""
    try:
        async with aiohttp.ClientSession(timeout=_timeout(timeout)) as s:
            async with s.post(url, json=body) as r:
                await r.read()
    except Exception:
        pass


async def _get_json(session, url, timeout):
    async with session.get(url, timeout=_timeout(timeout)) as r:
        if r.status != 200:
            raise RuntimeError("%s: HTTP %d" % (url, r.status))
        return await r.json(content_type=None)
