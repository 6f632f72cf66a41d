"""Prompts rewritten by the chat's own model: local and cloud calls, answers cleaned or refused, beat spreading."""
import json
import sys
import types
from types import SimpleNamespace

import pytest

from imgkit import chat_server, m, tool  # noqa: F401  fixtures
from imgkit import REQUEST, USER, png_bytes

LOCAL = {"id": "qwen3:8b"}
CLOUD = {"id": "tavro-grok", "info": {"base_model_id": "grok-4-fast"}}


@pytest.fixture
def pe(m, tool, ollama):
    tool.valves.prompt_enhancer = True
    ollama.installed = ["qwen3:8b"]
    m._pe_begin(REQUEST, USER, LOCAL)
    return tool.valves


def activity(data_dir):
    path = data_dir / "activity.json"
    return json.loads(path.read_text())["items"] if path.exists() else []


async def test_enhancer_off_leaves_every_text_alone(m, tool, ollama):
    m._pe_begin(REQUEST, USER, LOCAL)
    v = tool.valves  # prompt_enhancer is off in the fixture
    assert await m._enhance(v, "t2i", "a cat", None, m._Emitter(None)) == "a cat"
    assert await m._gif_plan(v, "", None) == ("gentle, natural motion", "seamless")
    assert await m._gif_plan(v, "waves", None, loop_style=" Bounce ") == ("waves", "bounce")
    assert await m._timeline(v, "she waves. Then she smiles.", None, [80, 80], 16) == ["she waves.", "she smiles."]
    assert ollama.calls("POST", "/api/chat") == []


async def test_local_answer_is_cleaned_of_thinking_and_fences(m, pe, ollama, events, data_dir):
    paragraph = "A small tabby cat sleeps on a sunny windowsill beside a pot of basil."
    ollama.chat_reply = "<think>\nthe user wants\n a cat</think>\n```text\n" + paragraph + "\n```"
    assert await m._enhance(pe, "t2i", "a cat", None, m._Emitter(events)) == paragraph
    body = ollama.calls("POST", "/api/chat")[0]
    assert body["model"] == "qwen3:8b" and body["stream"] is False and body["think"] is False
    assert body["options"] == {"temperature": 0.7, "top_p": 0.9, "num_predict": 700} and "keep_alive" not in body
    system, user = body["messages"]
    assert system["content"].startswith(m.PE_T2I) and system["content"].endswith(m.PE_KEEP)
    assert user == {"role": "user", "content": "a cat"}
    assert events.statuses() == ["✨ Enhancing the prompt the model's way…"]
    assert activity(data_dir) == []  # removed when the call ended


async def test_pictures_go_only_to_a_local_model_that_sees(m, pe, ollama):
    ollama.chat_reply = "The woman slowly turns her head toward the window."
    pics = [png_bytes(2000, 1000)] * 4
    await m._enhance(pe, "i2v", "she turns", pics, m._Emitter(None))
    assert "images" not in ollama.calls("POST", "/api/chat")[-1]["messages"][1]
    ollama.capabilities["qwen3:8b"] = ["completion", "vision"]
    await m._enhance(pe, "i2v", "she turns", pics, m._Emitter(None))
    images = ollama.calls("POST", "/api/chat")[-1]["messages"][1]["images"]
    assert len(images) == 3  # at most three, as JPEG no larger than 768
    import base64, io
    from PIL import Image
    shot = Image.open(io.BytesIO(base64.b64decode(images[0])))
    assert shot.format == "JPEG" and shot.size == (768, 384)


@pytest.mark.parametrize("answer, result", [
    ('{"Rewritten": "Replace the sign text with \\"OPEN\\" and keep the door."}',
     'Replace the sign text with "OPEN" and keep the door.'),
    ('Sure:\n{\n  "Rewritten": "Remove the lamp post on the left \\u2014 fill with sky."\n}', "Remove the lamp post on the left — fill with sky."),
    ("too short!!", "make it pink"),  # 11 characters: refused
    ("", "make it pink"),
])
async def test_edit_answers(m, pe, ollama, answer, result):
    ollama.chat_reply = answer
    assert await m._enhance(pe, "edit", "make it pink", [png_bytes()], m._Emitter(None)) == result


@pytest.mark.parametrize("model, called", [({"id": "tavro-local"}, False), ({"id": " "}, False),
                                           ({"id": "x", "info": {"base_model_id": "qwen3:8b"}}, True)])
async def test_studio_presets_are_never_asked_as_models(m, pe, ollama, model, called):
    ollama.chat_reply = "A long enough rewritten prompt for the generator."
    m._pe_begin(REQUEST, USER, model)
    await m._enhance(pe, "t2i", "a cat", None, m._Emitter(None))
    assert bool(ollama.calls("POST", "/api/chat")) is called


@pytest.mark.parametrize("base, installed, asked", [
    ("qwen3", ["qwen3:latest"], "qwen3:latest"),
    ("qwen3:latest", ["qwen3"], "qwen3"),
    ("Qwen3:8B", ["qwen3:8b"], "qwen3:8b"),
    ("registry.ollama.ai/library/qwen3:8b", ["qwen3:8b"], "qwen3:8b"),
    ("huihui_ai/gemma:4b", ["huihui_ai/gemma:4b"], "huihui_ai/gemma:4b"),
    ("qwen3:4b", ["qwen3:8b"], None),
    ("other/qwen3:8b", ["qwen3:8b"], None),
])
async def test_the_chats_model_is_found_among_ollamas_by_its_normal_form(m, pe, ollama, chat_server, base, installed,
                                                                          asked):
    ollama.installed = installed
    ollama.chat_reply = chat_server_reply = "A long enough rewritten prompt for the generator."
    chat_server.completion = {"choices": [{"message": {"content": chat_server_reply}}]}
    m._pe_begin(REQUEST, USER, {"id": "x", "info": {"base_model_id": base}})
    await m._enhance(pe, "t2i", "a cat", None, m._Emitter(None))
    chats = ollama.calls("POST", "/api/chat")
    assert [c["model"] for c in chats] == ([asked] if asked else [])
    assert bool(chat_server.completions) is (asked is None), "a model Ollama lacks is the chat server's"


async def test_a_cloud_model_is_asked_through_the_chat_server(m, pe, chat_server, ollama):
    m._pe_begin(REQUEST, USER, CLOUD)
    chat_server.completion = {"choices": [{"message": {"content": "A red fox trots across fresh snow at dawn."}}]}
    got = await m._enhance(pe, "i2v", "fox runs", [png_bytes()], m._Emitter(None))
    assert got == "A red fox trots across fresh snow at dawn." and ollama.calls("POST", "/api/chat") == []
    form, user = chat_server.completions[0]
    assert {k: form[k] for k in ("model", "stream", "max_tokens", "temperature")} == {
        "model": "grok-4-fast", "stream": False, "max_tokens": 700, "temperature": 0.7}
    content = form["messages"][1]["content"]
    assert content[0] == {"type": "text", "text": "fox runs"}
    assert content[1]["image_url"]["url"].startswith("data:image/jpeg;base64,") and user.id == "u1"


async def test_a_completion_body_in_a_response_object_is_read(m, pe, chat_server):
    m._pe_begin(REQUEST, USER, CLOUD)
    chat_server.completion = SimpleNamespace(body=json.dumps(
        {"choices": [{"message": {"content": "A lighthouse beam sweeps the dark sea."}}]}).encode())
    assert await m._enhance(pe, "t2i", "lighthouse", None, m._Emitter(None)) == "A lighthouse beam sweeps the dark sea."


async def test_a_time_out_leaves_no_activity_and_the_prompt_unchanged(m, pe, ollama, data_dir, capsys, monkeypatch):
    monkeypatch.setattr(m, "_PE_TIMEOUT", 0.3)
    ollama.delay = 2
    assert await m._enhance(pe, "t2i", "a cat", None, m._Emitter(None)) == "a cat"
    assert "prompt enhancer (t2i, qwen3:8b)" in capsys.readouterr().err
    assert activity(data_dir) == [] and m._ACTIVITY == {}


async def test_the_activity_is_shown_while_the_model_answers(m, pe, chat_server, data_dir):
    m._pe_begin(REQUEST, {"id": "u1", "name": "User"}, CLOUD)
    seen = []

    async def complete(request, form, user):
        seen.extend(activity(data_dir))
        return {"choices": [{"message": {"content": "A calm sea under a pale moon."}}]}

    chat_server.complete = complete
    await m._enhance(pe, "t2i", "sea at night " * 10, None, m._Emitter(None))
    assert [(a["kind"], a["what"], a["who"], a["said"]) for a in seen] == [
        ("llm", "Enhancing the prompt", "", ("sea at night " * 10)[:60])]
    assert activity(data_dir) == []


STAGES = {
    "en": ["Enhancing the prompt", "Directing a GIF", "Spreading a video's scenario"],
    "ru": ["Улучшает промпт", "Придумывает движение для гифки", "Раскладывает сценарий видео"],
}


@pytest.mark.parametrize("language", sorted(STAGES))
async def test_the_activity_stage_is_written_in_the_chat_language(m, pe, chat_server, data_dir, language):
    m._set_lang(language)
    m._pe_begin(REQUEST, USER, CLOUD)
    seen = []

    async def complete(request, form, user):
        seen.extend(a["what"] for a in activity(data_dir))
        return {"choices": [{"message": {"content": ""}}]}

    chat_server.complete = complete
    await m._enhance(pe, "t2i", "a cat", None, m._Emitter(None))
    await m._gif_plan(pe, "waves", None)
    await m._timeline(pe, "she waves", None, [80, 80], 16)
    assert seen == STAGES[language]


async def test_bypass_flags_are_restored_after_a_failing_completion(m, monkeypatch):
    calls = []

    async def generate_chat_completion(request, form, user, bypass_filter=False, bypass_system_prompt=False):
        calls.append((bypass_filter, bypass_system_prompt))
        request.state.bypass_filter = bypass_filter
        request.state.bypass_system_prompt = bypass_system_prompt
        raise RuntimeError("provider down")

    fake = types.ModuleType("open_webui.utils.chat")
    fake.generate_chat_completion = generate_chat_completion
    for name in ("open_webui", "open_webui.utils"):
        monkeypatch.setitem(sys.modules, name, sys.modules.get(name) or types.ModuleType(name))
    monkeypatch.setitem(sys.modules, "open_webui.utils.chat", fake)
    request = SimpleNamespace(state=SimpleNamespace(bypass_filter="kept"))
    with pytest.raises(RuntimeError):
        await m._OpenWebUI().complete(request, {"model": "x"}, None)
    assert calls == [(True, True)]
    assert request.state.bypass_filter == "kept" and not hasattr(request.state, "bypass_system_prompt")


# -- GIF plans and timelines --


@pytest.mark.parametrize("answer, loop_style, plan", [
    ('{"motion": "Her hair drifts softly in a light breeze.", "loop": "bounce"}', "auto",
     ("Her hair drifts softly in a light breeze.", "bounce")),
    ('{"motion": "Her hair drifts softly in a light breeze.", "loop": "flow"}', "seamless",
     ("Her hair drifts softly in a light breeze.", "seamless")),
    ('{"motion": "short", "loop": "flow"}', "auto", ("wind", "seamless")),  # too short: the user's, no model loop
    ('{"motion": "Rain falls steadily past the lit window.", "loop": "spin"}', "auto",
     ("Rain falls steadily past the lit window.", "seamless")),
    ("no json at all", "auto", ("wind", "seamless")),
])
async def test_gif_plans(m, pe, ollama, answer, loop_style, plan):
    ollama.chat_reply = answer
    assert await m._gif_plan(pe, "wind", png_bytes(), "", loop_style) == plan
    ask = ollama.calls("POST", "/api/chat")[-1]["messages"]
    assert ask[0]["content"] == m.PE_GIF and ask[1]["content"].startswith("Motion asked for: wind")


async def test_gif_plan_from_a_scene_says_so(m, pe, ollama):
    await m._gif_plan(pe, "", None, "a lighthouse in a storm", "flow")
    text = ollama.calls("POST", "/api/chat")[-1]["messages"][1]["content"]
    assert text == ("No motion given: choose it from the picture.\nThe first frame will be drawn from this prompt "
                    "(there is no picture yet): a lighthouse in a storm\nThe loop is already chosen: \"flow\". Pick a "
                    "motion that suits it.")


async def test_timeline_from_the_model(m, pe, ollama):
    parts = ["She lifts the cup and sips slowly.", "She sets it down and smiles.", "She looks out of the window."]
    ollama.chat_reply = "```json\n" + json.dumps({"parts": parts}) + "\n```"
    assert await m._timeline(pe, "she drinks tea", png_bytes(), [80, 80, 80], 16) == parts
    text = ollama.calls("POST", "/api/chat")[-1]["messages"][1]["content"]
    assert text == ("Scenario for the whole video (15 s): she drinks tea\n"
                    "Parts (3): part 1: 0-5 s; part 2: 5-10 s; part 3: 10-15 s")


@pytest.mark.parametrize("n, said", [(1, "на 1 часть"), (2, "на 2 части"), (5, "на 5 частей")])
async def test_the_timeline_status_counts_its_parts_in_russian(m, pe, ollama, events, n, said):
    pe.language = "ru"
    m._set_lang("ru")
    await m._timeline(pe, "she drinks tea", None, [80] * n, 16, emit=m._Emitter(events))
    assert events.statuses()[0].endswith("Раскладываю сценарий видео " + said + "…")


@pytest.mark.parametrize("answer", [
    '["She lifts the cup and sips slowly.", "She sets it down and smiles."',  # a list without its brace
    '{"parts": ["She lifts the cup and sips slowly.", "She sets it down and smiles."]}',
])
async def test_timeline_accepts_a_bare_list(m, pe, ollama, answer):
    ollama.chat_reply = answer + ("]" if not answer.endswith("}") else "")
    got = await m._timeline(pe, "tea", None, [80, 80], 16)
    assert got == ["She lifts the cup and sips slowly.", "She sets it down and smiles."]


async def test_timeline_with_the_wrong_number_of_parts_falls_back(m, pe, ollama):
    ollama.chat_reply = json.dumps({"parts": ["One part only, nothing more."]})
    assert await m._timeline(pe, "she waves then she sits", None, [80, 80], 16) == ["she waves.", "she sits."]


async def test_extending_without_new_motion_stays_calm(m, pe, ollama):
    ollama.chat_reply = "nothing useful"
    got = await m._timeline(pe, "", None, [80, 80], 16, before="A dog runs on the beach.")
    assert got == [m.VIDEO_IDLE] * 2
    text = ollama.calls("POST", "/api/chat")[-1]["messages"][1]["content"]
    assert text.startswith("The video so far showed: A dog runs on the beach.\nThat part is finished; it goes on from "
                           "its last frame for 10 s more. No new scenario")


@pytest.mark.parametrize("motion, parts, spread", [
    ("She waves at the camera, then she picks up a cup. Now and then she glances at the door", 3,
     ["She waves at the camera.", "she picks up a cup.", "Now and then she glances at the door."]),
    ("A cat sleeps on the sofa.", 4, ["A cat sleeps on the sofa."] + ["VIDEO_IDLE"] * 3),
    ("он встаёт, затем уходит; потом дверь закрывается!", 3, ["он встаёт.", "уходит.", "дверь закрывается!"]),
    ("", 2, ["VIDEO_IDLE", "VIDEO_IDLE"]),
])
def test_spreading_beats_without_the_model(m, motion, parts, spread):
    assert m._spread_motion(motion, parts) == [m.VIDEO_IDLE if s == "VIDEO_IDLE" else s for s in spread]


def test_the_rewriting_texts_ask_for_one_usable_answer(m):
    assert "one English paragraph" in m.PE_T2I and "on one line" in m.PE_T2I
    assert '{"Rewritten": ' in m.PE_EDIT and "image 1" in m.PE_EDIT
    assert "100 words" in m.PE_I2V and "prompt text alone" in m.PE_I2V
    assert m.PE_KEEP.startswith("Nothing of the request is dropped")
    assert '{"motion": "...", "loop": "seamless" | "bounce" | "flow"}' in m.PE_GIF
    assert '{"parts": ["part 1", "part 2", ...]}' in m.PE_TIMELINE and "The camera stays still." in m.PE_TIMELINE
    assert not m.VIDEO_IDLE.endswith(".")


async def test_generation_rewrites_prompts_except_the_users_own(m, tool, pe, ollama, comfy, events):
    rewritten = "A ginger cat naps in a wicker basket by a sunlit window, dust floating in the warm light."
    ollama.chat_reply = rewritten
    said = ("draw exactly this: a ginger cat naps in a wicker basket by a sunlit window with dust floating in "
            "the warm light of a quiet autumn afternoon in an old farmhouse kitchen")
    from imgkit import USER as U, user_msg
    await tool.generate_image("a ginger cat napping", __user__=U, __event_emitter__=events, __chat_id__="c",
                              __messages__=[user_msg("a cat")], __model__=LOCAL, __request__=REQUEST)
    assert m._History.of(tool.valves.history_dir, "c").items[-1]["prompt"] == m._short(rewritten, 200)
    calls = len(ollama.calls("POST", "/api/chat"))
    own = said.split(": ", 1)[1]
    await tool.generate_image(own, __user__=U, __event_emitter__=events, __chat_id__="c",
                              __messages__=[user_msg(said)], __model__=LOCAL, __request__=REQUEST)
    assert len(ollama.calls("POST", "/api/chat")) == calls  # the user's own prompt goes in word for word
