"""Fixtures for the images tool's own modules: the assembled tool as a fresh module per test."""
import json
import sys
import types
from pathlib import Path

import pytest

OPENWEBUI = Path(__file__).resolve().parents[2]
TARGET = "tools/tavro_images.py"


def assembled_text():
    """The images tool as the build assembles it from the manifest's modules."""
    sys.path.insert(0, str(OPENWEBUI))
    try:
        import build
    finally:
        sys.path.remove(str(OPENWEBUI))
    mods = json.loads((OPENWEBUI / "src" / "MANIFEST.json").read_text(encoding="utf-8"))[TARGET]
    return build.assemble(TARGET, mods)


def forget_shared():
    for name in [n for n in vars(sys) if n.startswith("_tavro_")]:
        delattr(sys, name)


@pytest.fixture
def tool_module():
    """A freshly loaded images tool, with no process-wide objects left from other tests."""
    forget_shared()
    module = types.ModuleType("tavro_images_under_test")
    exec(compile(assembled_text(), TARGET, "exec"), module.__dict__)
    yield module
    forget_shared()


class Recorder:
    """An __event_emitter__ that keeps every event."""

    def __init__(self):
        self.events = []

    async def __call__(self, event):
        self.events.append(event)

    def statuses(self):
        return [e["data"]["description"] for e in self.events if e["type"] == "status"]


@pytest.fixture
def recorder():
    return Recorder()
