# Open WebUI's internals, reached only through this adapter. It is imported lazily, so the
# tool also loads outside the chat server, and tests put a stand-in into _WEBUI.
_WEBUI = None


class _OpenWebUI:
    """The chat server's own stores, as the tools use them."""

    async def memories(self, user_id):
        from open_webui.models.memories import Memories

        return [m.model_dump() for m in await Memories.get_memories_by_user_id(user_id) or []]

    async def add_memory(self, user_id, content, memory_type="user", path=None, meta=None):
        from open_webui.models.memories import Memories

        m = await Memories.insert_new_memory(user_id, content, memory_type=memory_type, path=path, meta=meta)
        return m.model_dump() if m else None

    async def update_memory(self, memory_id, user_id, content, memory_type="user"):
        from open_webui.models.memories import Memories

        m = await Memories.update_memory_by_id_and_user_id(memory_id, user_id, content, memory_type=memory_type)
        return m.model_dump() if m else None


def _webui():
    """The adapter, or None outside Open WebUI."""
    global _WEBUI
    if _WEBUI is None:
        try:
            import open_webui.models.memories  # noqa: F401
        except Exception:
            return None
        _WEBUI = _OpenWebUI()
    return _WEBUI
