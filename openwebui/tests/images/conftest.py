"""Fixtures of the picture, edit and video tools."""
import json

import pytest

from imgkit import CATALOG, ChatServer, model_lists


@pytest.fixture
def chat_server():
    return ChatServer()


@pytest.fixture
def m(load_tool, chat_server):
    return load_tool("tools/tavro_images.py", webui=chat_server)


@pytest.fixture
def tool(m, comfy, ollama, data_dir, tmp_path):
    comfy.models = model_lists()
    t = m.Tools()
    t.valves = t.Valves(
        comfyui_url=comfy.url, ollama_url=ollama.url, catalog_json=json.dumps(CATALOG),
        history_dir=str(tmp_path / "history"), queue_file=str(data_dir / "queue.json"), language="en",
        learning=False, prompt_enhancer=False,
    )
    return t
