import pytest

from fakes.fake_ollama import FakeOllama


@pytest.fixture(scope="session")
def real_webui():
    """One real Open WebUI for the whole run, ended by its pid at the end."""
    import realwebui
    if not realwebui.available():
        pytest.skip("no Open WebUI in .venv-webui (scripts/deps installs it unless TAVRO_WEBUI_TESTS=0)")
    ollama = FakeOllama(installed=["qwen3:8b"]).start()
    ollama.chat_reply = "one two three four five six"
    ollama.stream_gap = 0.15
    server = realwebui.RealWebUI(ollama.url)
    server.ollama = ollama
    yield server
    server.stop()
    ollama.stop()
