"""Every status line of the making tools exists in both languages and gets the same icon in each."""
import pytest

from fakes.fake_comfyui import image_output
from imgkit import chat_server, m, tool  # noqa: F401  fixtures
from imgkit import USER, data_url, png_bytes, user_msg, webp_bytes

PHOTO = png_bytes(64, 64, (90, 160, 30))


async def run_all(tool, comfy, events, language):
    tool.valves.language = language
    tool.valves = tool.Valves(**tool.valves.model_dump())  # Open WebUI assigns a fresh record before calls
    kw = dict(__user__=USER, __event_emitter__=events, __chat_id__="chat-" + language,
              __messages__=[user_msg("please", [data_url(PHOTO)])])
    comfy.outputs = {"9": {"images": [image_output("o.png", "studio")]}}
    comfy.output_bytes = PHOTO
    await tool.generate_image("a cat", count=2, **kw)
    await tool.edit_image("make it blue", **kw)
    await tool.change_view(**kw)
    comfy.output_bytes = b"not a video"
    await tool.animate_image("she waves", seconds=7, **kw)
    await tool.extend_video(seconds=10, **kw)
    comfy.output_bytes = webp_bytes(33)
    await tool.make_gif("hair in the wind", **kw)
    await tool.make_gif(scene="a campfire", **kw)
    comfy.error = "boom"
    await tool.generate_image("a dog", **kw)
    return events.statuses()


async def test_russian_and_english_status_lines_match_icon_for_icon(tool, comfy, m):
    from conftest import Events

    en = await run_all(tool, comfy, Events(), "en")
    comfy.error = None
    ru = await run_all(tool, comfy, Events(), "ru")
    assert len(en) == len(ru) > 20
    for e, r in zip(en, ru):
        assert e.split(" ", 1)[0] == r.split(" ", 1)[0], (e, r)
        assert e != r or e.startswith(("✅ GIF", "⚠️ ComfyUI")) or "Qwen Edit" in e, (e, r)


@pytest.mark.parametrize("n, text", [(1, "1 кадр"), (3, "3 кадра"), (5, "5 кадров"), (11, "11 кадров"),
                                     (21, "21 кадр"), (33, "33 кадра"), (113, "113 кадров"), (112, "112 кадров")])
def test_russian_counts_take_their_noun_form(m, n, text):
    assert m._ru_count(n, "кадр", "кадра", "кадров") == text
