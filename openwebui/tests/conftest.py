"""Fixtures for the chat tools: assembled modules, a data folder, chat events and the fakes."""
import asyncio
import inspect
import os
import sys
import types
import uuid

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
for p in (os.path.join(ROOT, "openwebui"), os.path.join(ROOT, "tests")):
    if p not in sys.path:
        sys.path.insert(0, p)

import build  # noqa: E402  openwebui/build.py
from fakes.fake_comfyui import FakeComfyUI  # noqa: E402
from fakes.fake_ollama import FakeOllama  # noqa: E402

SHIPPED = ("tools/tavro_images.py", "tools/tavro_3d.py", "tools/tavro_files.py", "functions/tavro_gpu_wait.py")


def pytest_pyfunc_call(pyfuncitem):
    """Runs `async def` tests on a fresh event loop, without a plugin."""
    if not inspect.iscoroutinefunction(pyfuncitem.obj):
        return None
    args = {name: pyfuncitem.funcargs[name] for name in pyfuncitem._fixtureinfo.argnames}
    asyncio.run(asyncio.wait_for(pyfuncitem.obj(**args), 60))
    return True


def _drop_shared():
    for name in [n for n in vars(sys) if n.startswith("_tavro_")]:
        delattr(sys, name)


@pytest.fixture(autouse=True)
def fresh_process():
    """Every test starts as a fresh chat-server process: no shared queue, activity or caches."""
    _drop_shared()
    yield
    _drop_shared()


def assemble(target):
    return build.assemble(target, build.load_manifest()[target])


@pytest.fixture
def load_tool():
    """load_tool("tools/tavro_images.py", webui=None) -> a fresh module made from the current sources,
    loaded the way Open WebUI loads a plug-in (a new module, its text executed in it)."""

    def load(target, webui=None):
        text = assemble(target)
        name = "tavro_test_" + uuid.uuid4().hex[:8]
        module = types.ModuleType(name)
        module.__dict__["__file__"] = os.path.join(ROOT, "openwebui", target)
        sys.modules[name] = module
        exec(compile(text, target, "exec"), module.__dict__)
        if webui is not None:
            module._WEBUI = webui
        return module

    return load


@pytest.fixture
def data_dir(tmp_path):
    """The studio's data folder; the tools' queue_file valve is data_dir / "queue.json"."""
    d = tmp_path / "data"
    d.mkdir()
    return d


class Events:
    """A recording __event_emitter__."""

    def __init__(self):
        self.items = []

    async def __call__(self, event):
        self.items.append(event)

    def statuses(self):
        return [e["data"]["description"] for e in self.items if e.get("type") == "status"]

    def status_events(self):
        return [e["data"] for e in self.items if e.get("type") == "status"]

    def files(self):
        return [e["data"]["files"] for e in self.items if e.get("type") == "files"]


@pytest.fixture
def events():
    return Events()


class EventCall:
    """A fake __event_call__: records each call and answers with `answer` (a value or a function)."""

    def __init__(self):
        self.calls = []
        self.answer = True

    async def __call__(self, event):
        self.calls.append(event)
        return self.answer(event) if callable(self.answer) else self.answer


@pytest.fixture
def event_call():
    return EventCall()


class FakeWebUI:
    """Stands in for the Open WebUI adapter (module attribute _WEBUI)."""

    def __init__(self):
        self.store = []  # memories as dicts

    async def memories(self, user_id):
        return [dict(m) for m in self.store if m["user_id"] == user_id]

    async def add_memory(self, user_id, content, memory_type="user", path=None, meta=None):
        m = {"id": uuid.uuid4().hex, "user_id": user_id, "content": content, "type": memory_type,
             "path": path, "meta": meta}
        self.store.append(m)
        return dict(m)

    async def update_memory(self, memory_id, user_id, content, memory_type="user"):
        for m in self.store:
            if m["id"] == memory_id and m["user_id"] == user_id:
                m.update(content=content, type=memory_type)
                return dict(m)
        return None


@pytest.fixture
def webui():
    return FakeWebUI()


@pytest.fixture
def comfy():
    with FakeComfyUI() as fake:
        yield fake


@pytest.fixture
def ollama():
    with FakeOllama() as fake:
        yield fake


@pytest.fixture(scope="module")
def tool3d():
    """The assembled 3D tool, loaded once per test file, for its plain (non-queue) functions."""
    module = types.ModuleType("tavro_test_3d_" + uuid.uuid4().hex[:8])
    # the file it is made from, as the chat server gives it: the bounded worker's child executes that text
    module.__dict__["__file__"] = os.path.join(ROOT, "openwebui", "tools/tavro_3d.py")
    exec(compile(assemble("tools/tavro_3d.py"), "tools/tavro_3d.py", "exec"), module.__dict__)
    return module
