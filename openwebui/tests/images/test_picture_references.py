"""Which pictures a call starts from, how they are normalised, web fetches and found references, chat files."""
import io
import struct
import time
import zlib

import numpy as np
import pytest
from PIL import Image

from fakes.fake_web import FakeWeb
from imgkit import chat_server, m, tool  # noqa: F401  fixtures
from imgkit import META, REQUEST, USER, data_url, graph_classes, png_bytes, user_msg


@pytest.fixture
def web(m):
    with FakeWeb() as fake:
        m._FETCH_LOOPBACK_PORTS = (int(fake.url.rsplit(":", 1)[1]),)  # only this server passes the loopback rule
        yield fake


def decode(png):
    return Image.open(io.BytesIO(png))


# -- normalising --


def test_large_photo_is_shrunk_to_fit_2048(m):
    out = decode(m._to_png(png_bytes(4000, 3000)))
    assert out.size == (2048, 1536) and out.mode == "RGB"


RAMP = (np.arange(300 * 290) % 300 * 219).reshape(290, 300)  # 0..65481 across the width


def grey_picture(mode):
    """A wide-toned grey scan in one of the modes Pillow gives for such files, as its file's bytes."""
    buf = io.BytesIO()
    if mode in ("I;16", "I;16B"):
        raw = RAMP.astype("<u2" if mode == "I;16" else ">u2").tobytes()
        Image.frombytes(mode, (300, 290), raw).save(buf, "PNG")
    elif mode == "I":
        Image.fromarray(RAMP.astype(np.int32)).save(buf, "TIFF")
    elif mode == "F":
        Image.fromarray((RAMP / 65535.0).astype(np.float32)).save(buf, "TIFF")
    else:  # F over a range of its own: depths of -3..+3 m
        Image.fromarray((RAMP / 65481.0 * 6 - 3).astype(np.float32)).save(buf, "TIFF")
    return buf.getvalue()


@pytest.mark.parametrize("mode", ["I;16", "I;16B", "I", "F", "F-range"])
@pytest.mark.parametrize("convert", ["_to_png", "_normalize_reference"])
def test_a_deep_grey_picture_keeps_its_tones(m, mode, convert):
    data = grey_picture(mode)
    assert Image.open(io.BytesIO(data)).mode == mode.split("-")[0] or mode == "I;16B"
    out = np.asarray(decode(getattr(m, convert)(data)).convert("RGB"), dtype=np.int32)
    want = RAMP * 255 // 65481
    assert np.abs(out[..., 0] - want).max() <= 2 and (out[..., 0] == out[..., 2]).all()
    assert (out == 255).mean() < 0.01  # Pillow's own conversion left nearly all of it white


def test_exif_orientation_is_applied(m):
    img = Image.new("RGB", (60, 40), (10, 200, 10))
    exif = Image.Exif()
    exif[0x0112] = 6  # rotated 90° clockwise
    buf = io.BytesIO()
    img.save(buf, "JPEG", exif=exif)
    assert decode(m._to_png(buf.getvalue())).size == (40, 60)


def sticker(cut):
    """A red RGBA picture: rounded-corner style transparency, or a cut-out with a transparent share."""
    a = np.full((100, 100), 255, np.uint8)
    if cut:
        a[:, :30] = 0  # 30 % transparent
    else:
        yy, xx = np.mgrid[0:100, 0:100]
        for cy, cx in ((0, 0), (0, 99), (99, 0), (99, 99)):
            a[((yy - cy) ** 2 + (xx - cx) ** 2) < 12 ** 2] = 0
    return png_bytes(100, 100, (220, 30, 30), "RGBA", a)


def test_sticker_corners_are_filled_with_nearby_colours_and_alpha_kept(m):
    out = np.asarray(decode(m._to_png(sticker(cut=False))))
    assert out.shape[2] == 4 and out[0, 0, 3] == 0 and out[50, 50, 3] == 255
    r, g, b = (int(x) for x in out[0, 0, :3])
    assert r > 180 and g < 80 and b < 80  # the corner continues the red, not black or white


def test_filling_a_large_sticker_holds_a_few_copies_of_it_not_one_per_level(m):
    import tracemalloc

    side = 1024  # eleven levels; a copy of every level at full size took about 280 MB here
    a = np.full((side, side), 255, np.uint8)
    a[:40, :40] = a[-40:, -40:] = 0
    rgb = np.random.default_rng(1).integers(0, 255, (side, side, 3), dtype=np.uint8)
    img = Image.fromarray(np.dstack([rgb, a]), "RGBA")
    tracemalloc.start()
    try:
        out = m._fill_under_alpha(img)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 128 * 2**20  # 32 float planes of the picture
    filled = np.asarray(out)
    assert filled[0, 0, 3] == 0 and filled[500, 500, 3] == 255 and 0 < int(filled[0, 0, :3].sum()) < 765


def test_a_half_transparent_rim_keeps_its_own_colour_once(m):
    """A white anti-aliased rim on a red sticker: each rim pixel is half white, half the fill beside it."""
    a = np.full((100, 100), 255, np.uint8)
    rgb = np.zeros((100, 100, 3), np.uint8)
    rgb[...] = (220, 30, 30)
    yy, xx = np.mgrid[0:100, 0:100]
    for cy, cx in ((0, 0), (0, 99), (99, 0), (99, 99)):
        d = (yy - cy) ** 2 + (xx - cx) ** 2
        rgb[d < 13 ** 2], a[d < 13 ** 2] = (255, 255, 255), 128
        a[d < 12 ** 2] = 0
    out = np.asarray(m._fill_under_alpha(Image.fromarray(np.dstack([rgb, a]), "RGBA"))).astype(int)
    checked = 0
    for y in range(14):
        for x in range(14):
            inner = [(y - 1, x), (y, x - 1)]
            fill = next((out[p][1] for p in inner if min(p) >= 0 and out[p][3] == 0), None)
            if out[y, x, 3] == 128 and fill is not None:
                assert abs(out[y, x, 1] - (255 + fill) / 2) < 16, (y, x, out[y, x], fill)
                checked += 1
    assert checked > 10


def test_cut_out_gets_white_underneath(m):
    out = np.asarray(decode(m._to_png(sticker(cut=True))))
    assert out[50, 5, 3] == 0 and tuple(out[50, 5, :3]) == (255, 255, 255)
    assert tuple(out[50, 80, :3]) == (220, 30, 30)


def test_alpha_mask_only_with_transparency(m):
    assert m._alpha_mask(png_bytes()) is None
    assert m._alpha_mask(png_bytes(8, 8, mode="RGBA")) is None  # alpha channel, all opaque
    mask = m._alpha_mask(sticker(cut=True))
    assert mask.size == (100, 100) and mask.getpixel((5, 50)) == 0


def keyed_png(kind):
    """A PNG whose top half is transparent by a colour key (tRNS) rather than an alpha channel."""
    if kind == "rgb":
        a = np.zeros((8, 8, 3), np.uint8)
        a[:4], a[4:] = (10, 20, 30), (200, 100, 50)
        img, key = Image.fromarray(a), (10, 20, 30)
    else:
        a = np.full((8, 8), 40000 if kind == "grey16" else 90, np.uint16 if kind == "grey16" else np.uint8)
        a[:4] = key = 1234 if kind == "grey16" else 7
        img = Image.fromarray(a)
    buf = io.BytesIO()
    img.save(buf, "PNG", transparency=key)
    return buf.getvalue()


@pytest.mark.parametrize("kind", ["rgb", "grey", "grey16"])
def test_a_colour_key_is_transparency(m, kind):
    mask = m._alpha_mask(keyed_png(kind))
    assert mask is not None and mask.getpixel((1, 1)) == 0 and mask.getpixel((1, 6)) == 255
    out = decode(m._to_png(keyed_png(kind)))
    assert out.mode == "RGBA" and out.getpixel((1, 1))[3] == 0 and out.getpixel((1, 6))[3] == 255


def test_small_found_picture_is_dropped(m):
    assert m._normalize_reference(png_bytes(250, 400)) is None
    assert decode(m._normalize_reference(png_bytes(3000, 1500))).size == (1536, 768)


# -- resolving a spec --

RED, GREEN, BLUE = png_bytes(rgb=(255, 0, 0)), png_bytes(rgb=(0, 255, 0)), png_bytes(rgb=(0, 0, 255))


def colour(png):
    return decode(png).convert("RGB").getpixel((1, 1))


def stored_chat(upload_ts):
    return {"history": {"currentId": "a2", "messages": {
        "u1": {"role": "user", "parentId": None, "timestamp": upload_ts,
               "files": [{"type": "image", "url": "/api/v1/files/f1/content"}]},
        "a1": {"role": "assistant", "parentId": "u1"},
        "u2": {"role": "user", "parentId": "a1", "timestamp": upload_ts + 50, "files": []},
        "a2": {"role": "assistant", "parentId": "u2"},
    }}}


async def resolve(m, tool, spec, messages, files=(), limit=5):
    h = m._History.of(tool.valves.history_dir, "chat1")
    return await m._resolve_images(tool.valves, spec, limit, messages, list(files), h, USER), h


async def test_default_takes_an_earlier_photo_until_something_is_made_after_it(m, tool, comfy, chat_server):
    now = int(time.time())
    chat_server.chats["chat1"] = stored_chat(now - 100)
    messages = [user_msg("here", [data_url(RED)]), {"role": "assistant", "content": "ok"}, user_msg("now animate it")]
    got, h = await resolve(m, tool, "", messages)
    assert [colour(p["png"]) for p in got] == [(255, 0, 0)] and h.get(got[0]["id"])["kind"] == "photo"
    assert comfy.uploads[-1]["subfolder"] == "studio/in" and comfy.uploads[-1]["type"] == "output"
    made = h.add("studio/gen_1.png", "generated")  # made after the upload
    comfy.files[("studio", "gen_1.png")] = GREEN
    got, _ = await resolve(m, tool, "default", messages)
    assert [p["id"] for p in got] == [made] and colour(got[0]["png"]) == (0, 255, 0)


async def test_a_temporary_chat_orders_its_pictures_by_their_place(m, tool, comfy, events):
    """Every upload time of a temporary chat is 0: the newest picture is the one latest in the messages."""
    async def edit(messages, text):
        return await tool.edit_image(text, __user__=USER, __event_emitter__=events, __chat_id__="local:tmp1",
                                     __messages__=messages)

    answer = {"role": "assistant", "content": "ok"}
    cat = [user_msg("make the cat ginger", [data_url(RED)])]
    drawn = await edit(cat, "make the cat ginger")
    friend = cat + [answer, user_msg("look at this photo", [data_url(GREEN)]), answer]
    out = await edit(friend + [user_msg("make her blond")], "make her blond")
    h = m._History.of(tool.valves.history_dir, "local:tmp1")
    assert drawn["from"] == ["img1"] and drawn["id"] == "img2"
    assert out["from"] == ["img3"] and h.get("img3")["kind"] == "photo"  # the friend's photo, not the cat
    # and a picture made after the friend's photo is the newest again
    again = await edit(friend + [user_msg("make her blond"), answer, user_msg("now add a hat")], "now add a hat")
    assert again["from"] == [out["id"]]


@pytest.mark.parametrize("spec, colours", [
    ("photo:1", [(255, 0, 0)]), ("photo:-1", [(0, 0, 255)]), ("фото 2", [(0, 255, 0)]), ("photo #1", [(255, 0, 0)]),
    ("attached", [(0, 255, 0), (0, 0, 255)]), ("attached:2", [(0, 0, 255)]),
    ("photo:1, attached:1", [(255, 0, 0), (0, 255, 0)]),
    # only a spec without words is the default picture; an empty place between commas adds nothing
    ("  ", [(0, 255, 0)]), ("attached:2,", [(0, 0, 255)]), ("attached:2, , photo:1", [(0, 0, 255), (255, 0, 0)]),
    (",", []),
])
async def test_numbered_photos_and_attached_pictures(m, tool, spec, colours):
    messages = [user_msg("first", [data_url(RED)]), {"role": "assistant", "content": "ok"},
                user_msg("two more", [data_url(GREEN), data_url(BLUE)])]
    got, _ = await resolve(m, tool, spec, messages)
    assert [colour(p["png"]) for p in got] == colours


@pytest.mark.parametrize("spec, token, why", [
    ("photo:9", "photo:9", "the chat has 3 photo(s)"), ("photo:0", "photo:0", "the chat has 3 photo(s)"),
    ("photo:5, photo:1", "photo:5", "the chat has 3 photo(s)"), ("attached:3", "attached:3", "2 picture(s) attached"),
    ("img9, img1", "img9", "no img9 in this chat"), ("found:2, img1", "found:2", "the search found 0 picture(s)"),
    ("nonsense", "nonsense", "it is not a picture name"), ("last", "last", "this chat has no pictures yet"),
])
async def test_a_token_that_names_nothing_fails_naming_it(m, tool, spec, token, why):
    messages = [user_msg("first", [data_url(RED)]), {"role": "assistant", "content": "ok"},
                user_msg("two more", [data_url(GREEN), data_url(BLUE)])]
    if spec.startswith(("img9", "found")):
        await resolve(m, tool, "photo:1", messages)  # the chat's list holds img1
    with pytest.raises(LookupError) as e:
        await resolve(m, tool, spec, messages)
    assert str(e.value).startswith('"%s" names no picture: %s' % (token, why)), str(e.value)


@pytest.mark.parametrize("kw", [{"images": "img9, img1"}, {"images": "photo:3, photo:1"},
                                {"images": "found:2, img1"}])
async def test_an_edit_naming_a_missing_picture_fails_before_the_queue(m, tool, comfy, events, kw):
    messages = [user_msg("two of them", [data_url(RED), data_url(GREEN)])]
    h = m._History.of(tool.valves.history_dir, "chat1")
    await m._resolve_images(tool.valves, "photo:1", 1, messages, [], h, USER)
    out = await tool.edit_image("put image 1 and image 2 side by side", __user__=USER, __event_emitter__=events,
                                __chat_id__="chat1", __messages__=messages, **kw)
    assert out["status"] == "error" and out["error"].startswith('"%s" names no picture: ' % kw["images"].split(",")[0]), out
    assert not [g for g in comfy.graphs if "TextEncodeQwenImageEditPlus" in graph_classes(g)]


async def test_same_photo_twice_keeps_one_id(m, tool, chat_server):
    chat_server.urls["/api/v1/files/again/content"] = data_url(RED)
    messages = [user_msg("a", [data_url(RED)]), user_msg("b", ["/api/v1/files/again/content"])]
    got, h = await resolve(m, tool, "photo:1, photo:2", messages)
    assert got[0]["id"] == got[1]["id"] == "img1" and len(h.items) == 1


async def test_list_entries_found_results_and_refused_tokens(m, tool, comfy):
    h = m._History.of(tool.valves.history_dir, "chat1")
    for i, (kind, ref) in enumerate([("generated", "a.png"), ("video", "v.mp4"), ("found", "f1.png"), ("found", "f2.png")]):
        h.add("studio/" + ref, kind)
        comfy.files[("studio", ref)] = [RED, b"mp4", GREEN, BLUE][i]
    h.set_found(["img3", "img4"])
    got, _ = await resolve(m, tool, "img1, found:2", [])
    assert [p["id"] for p in got] == ["img1", "img4"]
    for spec, why in (("img2, img1", "img2 is a video, not a picture"), ("img1, 7", "no img7 in this chat")):
        with pytest.raises(LookupError, match=why):
            await resolve(m, tool, spec, [])
    got, _ = await resolve(m, tool, "found", [])
    assert [p["id"] for p in got] == ["img3", "img4"]
    got, _ = await resolve(m, tool, "last", [])
    assert [p["id"] for p in got] == ["img1"]


async def test_current_message_files_count_when_messages_hold_no_pictures(m, tool, chat_server):
    chat_server.urls["/api/v1/files/f9/content"] = data_url(BLUE)
    files = [{"type": "file", "url": "/api/v1/files/f9/content", "meta": {"content_type": "image/png"}},
             {"type": "file", "url": "/api/v1/files/doc/content", "meta": {"content_type": "application/pdf"}}]
    got, _ = await resolve(m, tool, "", [user_msg("make a gif")], files)
    assert [colour(p["png"]) for p in got] == [(0, 0, 255)]


async def test_a_web_address_is_fetched_and_registered_as_a_photo(m, tool, web):
    web.bodies["/cat.png"] = ("image/png", GREEN)
    got, h = await resolve(m, tool, "HTTP" + web.url[4:] + "/cat.png", [])
    assert [colour(p["png"]) for p in got] == [(0, 255, 0)] and h.get(got[0]["id"])["kind"] == "photo"


@pytest.mark.parametrize("chat_id, ts", [("", 0), ("local:abc", 0), ("missing", 0), ("chat1", 1700000000)])
async def test_last_upload_time_follows_the_current_branch(m, chat_server, chat_id, ts):
    chat_server.chats["chat1"] = stored_chat(1700000000)
    assert await m._last_upload_ts(chat_id) == ts


# -- the web fetch --


@pytest.mark.parametrize("url, error", [
    ("ftp://example.com/a.png", r"not an http\(s\) url"),
    ("http://127.0.0.1:9/a.png", "loopback"),
    ("http://[::1]:9/a.png", "loopback"),
    ("http://10.1.2.3/a.png", "private"),
    ("http://192.168.1.20/a.png", "private"),
    ("http://169.254.169.254/latest/meta-data", "link-local"),
    ("http://0.0.0.0:80/", "unspecified"),
    ("http://[fe80::1]/", "link-local"),
    ("http://[::ffff:127.0.0.1]:9/", "loopback"),
])
async def test_fetch_refuses_local_and_private_addresses(m, url, error):
    with pytest.raises(m._FetchError, match=error):
        await m._fetch(url, 1000, "image")


@pytest.mark.parametrize("target, error", [
    ("http://10.0.0.5/x.png", "private"), ("http://169.254.1.1/x.png", "link-local"),
    ("http://[::1]:9/x.png", "loopback"), ("http://127.0.0.1:9/x.png", "loopback"),
])
async def test_redirects_into_local_addresses_are_refused_at_their_hop(m, web, target, error):
    web.redirects["/jump"] = target
    with pytest.raises(m._FetchError, match=error):
        await m._fetch(web.url + "/jump", 1000, "image")
    assert web.hits == ["/jump"]


async def test_fetch_answers(m, web):
    web.bodies["/pic"] = ("image/png", RED)
    web.bodies["/page"] = ("text/html; charset=utf-8", b"<html></html>")
    web.bodies["/chunked.png"] = ("image/png", b"x" * 50000)
    web.redirects["/hop"] = "/pic"
    assert await m._http_get(web.url + "/hop", 10000, "image") == RED
    for want in ("text", "page"):
        assert await m._fetch(web.url + "/page", 10000, want) == b"<html></html>"
    for path, limit, want, error in [("/page", 10000, "image", "not an image: text/html"),
                                     ("/pic", 10000, "page", "not a web page: image/png"),
                                     ("/pic", 10000, "text", "not a web page: image/png"),
                                     ("/gone", 10000, "image", "HTTP 404"),
                                     ("/pic", 10, "image", "too large"),
                                     ("/chunked.png", 20000, "image", "too large")]:
        with pytest.raises(m._FetchError, match=error):
            await m._fetch(web.url + path, limit, want)


@pytest.mark.filterwarnings("ignore::PIL.Image.DecompressionBombWarning")
def test_decompression_bombs_are_refused_before_decoding(m, monkeypatch):
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 1000)
    for side, shown in ((40, "40×40 pixels"), (50, "over 2000 pixels")):  # past the warning line, past the error line
        with pytest.raises(ValueError, match="^picture too large to decode: %s \\(at most 1000\\)$" % shown):
            m._to_png(png_bytes(side, side))
    assert m._to_png(png_bytes(30, 30))  # 900 pixels pass


def test_list_sizes_are_read_from_the_header_alone(m):
    head = png_bytes(4000, 3000)[:120]  # the pixel data cut off: decoding it would fail
    assert m._png_size(head) == "4000x3000"


# -- found references and chat files --


async def test_find_reference_images_skips_small_and_broken_results(m, tool, web, comfy, chat_server, events):
    web.bodies["/small.png"] = ("image/png", png_bytes(250, 400))
    web.bodies["/a.png"] = ("image/png", png_bytes(400, 300, (255, 0, 0)))
    web.bodies["/b.png"] = ("image/png", png_bytes(300, 300, (0, 0, 255)))
    asked = []

    def search(query, n):
        asked.append((query, n))
        return [{"image": web.url + p, "title": t, "url": "https://example.com" + p}
                for p, t in (("/small.png", "small"), ("/gone.png", "gone"), ("/a.png", "Red coat"), ("/b.png", ""),
                             ("/a.png", "again"))]

    m._IMAGE_SEARCH = search
    out = await tool.find_reference_images("red coat", 2, __user__=USER, __event_emitter__=events,
                                           __request__=REQUEST, __metadata__=META)
    assert asked == [("red coat", 8)]
    assert out["status"] == "ok" and [(r["found"], r["title"]) for r in out["images"]] == [("found:1", "Red coat"),
                                                                                          ("found:2", "")]
    h = m._History.of(tool.valves.history_dir, "chat1")
    assert h.found == [r["id"] for r in out["images"]] and h.get(h.found[1])["prompt"] == "red coat"
    assert [u["subfolder"] for u in comfy.uploads] == ["studio/found", "studio/found"]
    assert [(name[:7], ctype, meta) for _, name, ctype, meta, _ in chat_server.uploads] == [
        ("studio_", "image/png", META)] * 2
    assert chat_server.links and chat_server.links[0][:2] == ("chat1", "msg1")
    assert len(events.files()) == 1 and len(events.files()[0]) == 2  # sent with the final status
    assert events.status_events()[-1] == {"description": "✅ Images found: 2", "done": True}
    assert out["note"].startswith("Shown to the user in this order.") and "shown_to_user" not in out


@pytest.mark.parametrize("count, rows", [(0, 4), (None, 16), ("3", 12), (2.6, 12), (99, 24), (-5, 4)])
async def test_the_reference_count_is_held_between_one_and_six(m, tool, events, count, rows):
    asked = []
    m._IMAGE_SEARCH = lambda q, n: asked.append(n) or []
    out = await tool.find_reference_images("x", count, __event_emitter__=events)
    assert out["status"] == "empty" and asked == [rows]


async def test_a_count_that_is_no_number_is_refused_clearly(m, tool, events):
    asked = []
    m._IMAGE_SEARCH = lambda q, n: asked.append(n) or []
    out = await tool.find_reference_images("x", "a few", __event_emitter__=events)
    assert out == {"status": "error", "error": "count must be a number from 1 to 6, not 'a few'"} and asked == []
    assert events.statuses() == ["⚠️ Error: count must be a number from 1 to 6, not 'a few'"]


async def test_found_references_stay_found_when_the_chat_refuses_the_upload(m, tool, web, chat_server, events):
    web.bodies["/a.png"] = ("image/png", png_bytes(400, 300, (255, 0, 0)))
    m._IMAGE_SEARCH = lambda q, n: [{"image": web.url + "/a.png", "title": "Red coat", "url": "https://example.com/a"}]
    chat_server.fail_upload = "disk full"
    out = await tool.find_reference_images("red coat", 1, __user__=USER, __event_emitter__=events,
                                           __request__=REQUEST, __metadata__=META)
    assert out["status"] == "ok" and [r["found"] for r in out["images"]] == ["found:1"]
    assert out["shown_to_user"] is False and out["show_error"] == "disk full" and "disk full" in out["show_note"]
    # the model is never told they are in front of the user
    assert "shown to the user" not in out["note"].lower() and out["note"].startswith("NOT shown in the chat")
    assert m._History.of(tool.valves.history_dir, "chat1").found == [out["images"][0]["id"]]
    assert events.files() == []
    assert events.statuses()[-1] == "⚠️ Images found: 1 (could not be shown in the chat: disk full)"


async def test_comfyui_refusing_the_found_pictures_is_a_failed_search(m, tool, web, comfy, events):
    web.bodies["/a.png"] = ("image/png", png_bytes(400, 300, (255, 0, 0)))
    m._IMAGE_SEARCH = lambda q, n: [{"image": web.url + "/a.png", "title": "Red coat", "url": ""}] * n
    comfy.status_for["/upload/image"] = 500
    out = await tool.find_reference_images("red coat", 2, __user__=USER, __event_emitter__=events)
    assert out["status"] == "error" and out["error"]
    assert events.statuses()[-1].startswith("⚠️ Image search failed: ")
    assert m._History.of(tool.valves.history_dir, "", USER).items == []


async def test_a_photo_comfyui_does_not_take_fails_the_call_as_such(m, tool, comfy, events):
    comfy.status_for["/upload/image"] = 500
    out = await tool.edit_image("make it blue", __user__=USER, __event_emitter__=events, __chat_id__="chat1",
                                __messages__=[user_msg("make it blue", [data_url(png_bytes())])])
    assert out["status"] == "error" and out["error"].startswith("ComfyUI did not take the picture: ")
    assert "attach" not in out["error"] and comfy.graphs == []


async def test_find_reference_images_empty_and_failing(m, tool, events):
    m._IMAGE_SEARCH = lambda q, n: []
    out = await tool.find_reference_images("x", 99, __event_emitter__=events)
    assert out["status"] == "empty" and "another English query" in out["note"]

    def broken(q, n):
        raise RuntimeError("rate limited")

    m._IMAGE_SEARCH = broken
    out = await tool.find_reference_images("x", __event_emitter__=events)
    assert out == {"status": "error", "error": "rate limited"}
    assert events.statuses()[-1] == "⚠️ Image search failed: rate limited"


async def test_store_file_links_to_the_message_and_survives_a_failed_link(m, chat_server):
    chat_server.fail_link = True
    entry = await m._store_file(REQUEST, USER, META, b"abc", "studio_x.png", "image/png")
    assert entry == {"type": "file", "id": entry["id"], "url": "/api/v1/files/%s/content" % entry["id"],
                     "name": "studio_x.png", "content_type": "image/png", "size": 3}
    chat_server.fail_link = False
    await m._store_file(REQUEST, USER, {"chat_id": "c"}, b"abc", "n.png", "image/png")
    assert chat_server.links == []  # no message to link to


async def test_the_connection_goes_to_the_address_that_was_checked(m, web, monkeypatch):
    import asyncio
    import socket

    web.bodies["/pic"] = ("image/png", RED)
    port = int(web.url.rsplit(":", 1)[1])
    answers = ["127.0.0.1", "10.0.0.1"]  # a second lookup would be steered inside
    asked = []

    async def getaddrinfo(host, p, **kw):
        asked.append(host)
        ip = answers[min(len(asked) - 1, 1)]
        return [(socket.AF_INET, socket.SOCK_STREAM, 6, "", (ip, p))]

    monkeypatch.setattr(asyncio.get_running_loop(), "getaddrinfo", getaddrinfo)
    assert await m._fetch("http://pictures.example:%d/pic" % port, 10000, "image") == RED
    assert asked == ["pictures.example"] and web.hits == ["/pic"]


# -- pictures that cannot be read --

HEIC = b"\x00\x00\x00\x18ftypheic\x00\x00\x00\x00mif1heic" + b"\x00" * 64  # a phone photo's head; Pillow has no reader


def heic_url():
    return data_url(HEIC, "image/heic")


@pytest.fixture
def small_limit(monkeypatch):
    # a 100×80 picture stands for a 99-megapixel one: the decoding limit is lowered instead
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 5000)


@pytest.mark.filterwarnings("ignore::PIL.Image.DecompressionBombWarning")
@pytest.mark.parametrize("name, kw, older, said", [
    # the picture of the newest message never gives way to an older photo or the last picture made
    ("edit_image", {"instruction": "make me blond"}, True, "photo 2: the HEIC format cannot be read here"),
    ("animate_image", {"motion": "animate my photo", "seconds": 2}, False, "photo 1: too large: 100×80"),
    ("make_gif", {"motion": "she waves"}, True, "photo 2: the HEIC format cannot be read here"),
    ("edit_image", {"instruction": "make me blond", "images": "photo:-1"}, True,
     "photo 2: the HEIC format cannot be read here"),
    ("edit_image", {"instruction": "make me blond", "images": "attached:1"}, True,
     "photo 2: the HEIC format cannot be read here"),
])
async def test_an_unreadable_picture_fails_the_call_with_its_name_and_why(m, tool, comfy, events, chat_server,
                                                                          small_limit, name, kw, older, said):
    h = m._History.of(tool.valves.history_dir, "chat1")
    comfy.files[("studio", "castle.png")] = GREEN
    h.add("studio/castle.png", "generated")  # the castle drawn before
    newest = heic_url() if older else data_url(png_bytes(100, 80))
    messages = ([user_msg("me", [data_url(RED)]), {"role": "assistant", "content": "ok"}] if older else []) + [
        user_msg(kw.get("instruction") or kw.get("motion"), [newest])]
    out = await getattr(tool, name)(__user__=USER, __event_emitter__=events, __chat_id__="chat1",
                                    __messages__=messages, **kw)
    out = out[1] if isinstance(out, tuple) else out
    assert out["status"] == "error" and said in out["error"] and "attach the missing" not in out["error"]
    assert "JPEG or PNG" in out["error"]
    assert comfy.graphs == [] and comfy.uploads == []  # no other picture was edited or animated
    assert events.statuses()[-1].startswith("⚠️ Error: Cannot read " + said)


async def test_an_each_edit_counts_and_names_the_picture_it_could_not_read(m, tool, comfy, events):
    messages = [user_msg("make each of them a watercolour", [data_url(RED), heic_url(), data_url(BLUE)])]
    out = await tool.edit_image("watercolour", __user__=USER, __event_emitter__=events, __chat_id__="chat1",
                                __messages__=messages, each=True)
    assert (out["status"], out["made"], out["of"]) == ("ok", 2, 3)
    failed = [r for r in out["results"] if r["status"] == "error"]
    assert [r["from"] for r in failed] == ["photo 2"] and "HEIC" in failed[0]["error"]
    assert len(comfy.graphs) == 2
    assert events.statuses()[-1].startswith("⚠️ Done: 2 of 3, 1 failed (Cannot read photo 2: the HEIC format")


async def test_an_each_edit_of_pictures_none_of_which_can_be_read_is_an_error(m, tool, comfy, events):
    messages = [user_msg("make each of them a watercolour", [heic_url(), heic_url()])]
    out = await tool.edit_image("watercolour", __user__=USER, __event_emitter__=events, __chat_id__="chat1",
                                __messages__=messages, each=True)
    assert out["status"] == "error" and "photo 1: the HEIC format" in out["error"] and comfy.graphs == []


@pytest.mark.parametrize("url, data, why", [
    ("data:image/heic;base64,", HEIC, "the HEIC format cannot be read here"),
    ("data:image/jpeg;base64,", b"\x00\x00\x00\x1cftypavif" + b"\x00" * 40, "the AVIF format cannot be read here"),
    ("data:image/x-weird;base64,", b"nonsense", "the X-WEIRD format cannot be read here"),
    ("/api/v1/files/f1/content", b"nonsense", "it is not a picture in a known format"),
    ("/api/v1/files/f1/content", None, "it could not be fetched from the chat"),
])
def test_why_a_picture_cannot_be_read(m, tool, url, data, why):
    assert m._why_unreadable(url, data) == why


def png_head(w, h):
    """A PNG's signature and header chunk alone: its size without its pixels."""
    body = b"IHDR" + struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)
    chunk = struct.pack(">I", 13) + body + struct.pack(">I", zlib.crc32(body))
    return b"\x89PNG\r\n\x1a\n" + chunk + struct.pack(">I", 0) + b"IDAT" + struct.pack(">I", zlib.crc32(b"IDAT"))


@pytest.mark.filterwarnings("ignore::PIL.Image.DecompressionBombWarning")
def test_a_too_large_picture_is_told_against_the_limit(m, tool, monkeypatch):
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 60_000_000)
    head = png_head(12000, 8250)
    assert m._why_unreadable("", head) == "too large: 12000×8250 (99 MP), the limit is 60 MP"
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 1_000_000)
    assert m._why_unreadable("", head) == "too large: over 2 MP, the limit is 1 MP"


@pytest.mark.parametrize("answer, said", [
    (ValueError("HTTP 404"), "it could not be downloaded (HTTP 404)"),
    (b"%!PS-Adobe-3.0\n", "it is not a picture in a known format"),
])
async def test_an_address_the_user_gave_that_cannot_be_read_is_said_not_passed_over(m, tool, comfy, events,
                                                                                   monkeypatch, answer, said):
    async def fetch(url, limit, want="image"):
        if isinstance(answer, Exception):
            raise answer
        return answer

    monkeypatch.setattr(m, "_http_get", fetch)
    messages = [user_msg("make it blue", [data_url(RED)])]
    out = await tool.edit_image("make it blue", images="https://pictures.example/cat.png", __user__=USER,
                                __event_emitter__=events, __chat_id__="chat1", __messages__=messages)
    assert out["status"] == "error", out
    assert "the picture at https://pictures.example/cat.png: " + said in out["error"]
    assert "attach the missing" not in out["error"] and comfy.graphs == []


async def test_a_heic_phone_photo_is_taken_as_any_photo(m, tool, comfy, chat_server):
    import os

    heic = open(os.path.join(os.path.dirname(os.path.dirname(__file__)), "fixtures", "phone.heic"), "rb").read()
    got, h = await resolve(m, tool, "", [user_msg("make her blond", [data_url(heic, "image/heic")])])
    assert len(got) == 1 and h.get(got[0]["id"])["kind"] == "photo"
    sent = decode(comfy.uploads[-1]["data"])
    assert sent.format == "PNG" and sent.size == (64, 48)
    assert sent.convert("RGB").getpixel((4, 24))[0] > 180 and sent.convert("RGB").getpixel((60, 24))[2] > 180


async def test_found_pictures_one_of_which_is_gone_fail_naming_it(m, tool, comfy):
    h = m._History.of(tool.valves.history_dir, "chat1")
    for ref in ("f1.png", "f2.png", "f3.png"):
        h.add("studio/" + ref, "found")
    comfy.files[("studio", "f1.png")], comfy.files[("studio", "f3.png")] = RED, BLUE  # f2 is no longer in ComfyUI
    h.set_found(["img1", "img2", "img3"])
    with pytest.raises(LookupError) as e:
        await resolve(m, tool, "found", [])
    assert str(e.value).startswith('"found" names no picture: found:2 (img2) cannot be read'), str(e.value)
