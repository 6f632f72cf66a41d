import ipaddress
import random
import socket
import urllib.parse

# Pictures and pages fetched from the web on the model's word. Every hop of a redirect is resolved
# here and refused when it names this machine or the local network; the connection then goes to the
# very address that was checked, so a second DNS answer cannot steer it inside.

_FETCH_TIMEOUT = 25
_MAX_HOPS = 8
_FETCH_CHUNK = 64 * 1024
# tests serve their pictures from loopback and open their server's port here; nothing else ever does
_FETCH_LOOPBACK_PORTS = ()
# what a picture from the web may be labelled; the decoder checks the bytes again by their own format
_RASTER_TYPES = ("image/png", "image/apng", "image/jpeg", "image/jpg", "image/pjpeg", "image/webp", "image/gif",
                 "image/bmp", "image/x-ms-bmp", "image/tiff", "image/avif", "image/heic", "image/heif")
_BROWSERS = (
    ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/131.0.0.0 Safari/537.36", '"Chromium";v="131", "Google Chrome";v="131", "Not_A Brand";v="24"'),
    ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0", '"Chromium";v="131", "Microsoft Edge";v="131", "Not_A Brand";v="24"'),
    ("Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:133.0) Gecko/20100101 Firefox/133.0", None),
)


class _FetchError(Exception):
    pass


def _browser_headers(want):
    agent, hints = random.choice(_BROWSERS)
    accept = ("image/avif,image/webp,image/apng,image/*,*/*;q=0.8" if want == "image"
              else "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8")
    h = {"User-Agent": agent, "Accept": accept, "Accept-Language": "en-US,en;q=0.9"}
    if hints:
        h.update({"sec-ch-ua": hints, "sec-ch-ua-mobile": "?0", "sec-ch-ua-platform": '"Windows"'})
    return h


def _address_refused(ip, port=0):
    """Why an address may not be fetched from, or None."""
    addr = ipaddress.ip_address(ip)
    if isinstance(addr, ipaddress.IPv6Address) and addr.ipv4_mapped:
        addr = addr.ipv4_mapped
    if addr.is_loopback:
        return None if port and port in _FETCH_LOOPBACK_PORTS else "loopback"
    if addr.is_unspecified:
        return "unspecified"
    if addr.is_link_local:
        return "link-local"
    if addr.is_private or addr.is_reserved or addr.is_multicast or not addr.is_global:
        return "private"
    return None


async def _checked_addresses(host, port):
    """The host's addresses, every one of them allowed, or _FetchError."""
    try:
        infos = await asyncio.get_running_loop().getaddrinfo(host, port, type=socket.SOCK_STREAM)
    except OSError as e:
        raise _FetchError("cannot resolve %s: %s" % (host, e)) from None
    out = []
    for family, _, _, _, sockaddr in infos:
        ip = sockaddr[0].split("%")[0]
        why = _address_refused(ip, port)
        if why:
            raise _FetchError("refused: %s is a %s address" % (host, why))
        if (family, ip) not in out:
            out.append((family, ip))
    if not out:
        raise _FetchError("cannot resolve " + host)
    return out


class _PinnedResolver(aiohttp.abc.AbstractResolver):
    """Answers with the addresses checked for this hop's host; its session makes that one request only."""

    def __init__(self, addresses):
        self.addresses = addresses

    async def resolve(self, host, port=0, family=socket.AF_INET):
        return [
            {"hostname": host, "host": ip, "port": port, "family": fam, "proto": 0, "flags": socket.AI_NUMERICHOST}
            for fam, ip in self.addresses
        ]

    async def close(self):
        pass


async def _fetch_hop(url, limit, want, headers):
    """One request without following redirects: ("redirect", location) or ("body", bytes)."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme.lower() not in ("http", "https") or not parts.hostname:
        raise _FetchError("not an http(s) url")
    port = parts.port or (443 if parts.scheme.lower() == "https" else 80)
    host = parts.hostname
    addresses = await _checked_addresses(host, port)
    connector = aiohttp.TCPConnector(resolver=_PinnedResolver(addresses), use_dns_cache=False)
    async with aiohttp.ClientSession(connector=connector, timeout=_timeout(_FETCH_TIMEOUT)) as s:
        async with s.get(url, headers=headers, allow_redirects=False) as r:
            if r.status in (301, 302, 303, 307, 308) and r.headers.get("Location"):
                return "redirect", urllib.parse.urljoin(url, r.headers["Location"])
            if r.status != 200:
                raise _FetchError("HTTP %d" % r.status)
            ctype = (r.headers.get("Content-Type") or "").lower()
            if want == "image" and not ctype.startswith("image/"):
                raise _FetchError("not an image: " + ctype)
            if want == "image" and ctype.split(";")[0].strip() not in _RASTER_TYPES:
                raise _FetchError("not a raster picture: " + ctype)
            if want in ("text", "page") and "html" not in ctype and "text" not in ctype:
                raise _FetchError("not a web page: " + ctype)
            if r.content_length is not None and r.content_length > limit:
                raise _FetchError("too large")
            body = bytearray()
            async for chunk in r.content.iter_chunked(_FETCH_CHUNK):
                body.extend(chunk)
                if len(body) > limit:
                    raise _FetchError("too large")
            return "body", bytes(body)


async def _fetch(url, limit, want="image"):
    """The body of a web address (want "image", or "text" for a page; "page" is the same), redirects followed
    hop by hop; raises _FetchError."""
    url = str(url or "").strip()
    if not url.lower().startswith(("http://", "https://")):
        raise _FetchError("not an http(s) url")
    headers = _browser_headers(want)
    try:
        async with asyncio.timeout(_FETCH_TIMEOUT):
            for _ in range(_MAX_HOPS + 1):
                kind, value = await _fetch_hop(url, limit, want, headers)
                if kind == "body":
                    return value
                url = value
    except TimeoutError:
        raise _FetchError("timed out") from None
    except aiohttp.ClientError as e:
        raise _FetchError(str(e) or type(e).__name__) from None
    raise _FetchError("too many redirects")


async def _http_get(url, limit, want="image"):
    """_fetch for the tools; the client is asynchronous, so no worker thread is needed."""
    return await _fetch(url, limit, want)


def _ddgs_images(query, n):
    from ddgs import DDGS

    return DDGS().images(query, safesearch="off", max_results=n)


# the web image search: (query, rows) -> [{"image", "title", "url"}]; tests replace it
_IMAGE_SEARCH = _ddgs_images


async def _search_images(query, n):
    rows = await asyncio.to_thread(_IMAGE_SEARCH, query, n)
    return [r for r in rows or [] if isinstance(r, dict)]
