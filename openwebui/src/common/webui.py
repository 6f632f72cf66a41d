# Open WebUI's internals, reached only through this adapter. It is imported lazily, so the
# tool also loads outside the chat server, and tests put a stand-in into _WEBUI.
_WEBUI = None


class _OpenWebUI:
    """The chat server's own stores, as the tools use them."""

    async def memories(self, user_id):
        """The user's memories; None when the store could not be read (it answers a failure so)."""
        from open_webui.models.memories import Memories

        rows = await Memories.get_memories_by_user_id(user_id)
        return None if rows is None else [m.model_dump() for m in rows]

    async def add_memory(self, user_id, content, memory_type="user", path=None, meta=None):
        from open_webui.models.memories import Memories

        m = await Memories.insert_new_memory(user_id, content, memory_type=memory_type, path=path, meta=meta)
        return m.model_dump() if m else None

    async def update_memory(self, memory_id, user_id, content, memory_type="user"):
        from open_webui.models.memories import Memories

        m = await Memories.update_memory_by_id_and_user_id(memory_id, user_id, content, memory_type=memory_type)
        return m.model_dump() if m else None

    async def user(self, user_id):
        """The chat server's own user record (what its handlers take), or None."""
        from open_webui.models.users import Users

        return await Users.get_user_by_id(str(user_id or "")) if user_id else None

    async def chat(self, chat_id):
        """The stored chat's content (with "history"), or None."""
        from open_webui.models.chats import Chats

        c = await Chats.get_chat_by_id(chat_id)
        return (c.chat or {}) if c else None

    async def upload(self, request, user, data, name, content_type, metadata):
        """Stores bytes as a file of the user, without processing; returns {"id", "name"}."""
        import io

        from fastapi import UploadFile
        from open_webui.routers.files import upload_file_handler

        file = UploadFile(file=io.BytesIO(data), filename=name, headers={"content-type": content_type})
        item = await upload_file_handler(request, file=file, metadata=metadata, process=False, user=user)
        return {"id": item.id, "name": (item.meta or {}).get("name") or item.filename}

    async def link(self, chat_id, message_id, file_ids, user_id):
        from open_webui.models.chats import Chats

        await Chats.insert_chat_files(chat_id=chat_id, message_id=message_id, file_ids=list(file_ids), user_id=user_id)

    async def file_owner(self, file_id):
        """The id of the user who stored a file, or None."""
        from open_webui.models.files import Files

        f = await Files.get_file_by_id(str(file_id or ""))
        return str(f.user_id) if f else None

    @staticmethod
    def _file_row(f):
        meta = f.meta or {}
        return {"id": str(f.id), "user_id": str(f.user_id), "name": str(meta.get("name") or f.filename or ""),
                "created_at": int(f.created_at or 0), "path": f.path}

    async def file_record(self, file_id):
        """A stored file's id, owner, name and time, or None."""
        from open_webui.models.files import Files

        f = await Files.get_file_by_id(str(file_id or "")) if file_id else None
        return self._file_row(f) if f else None

    async def user_files(self, user_id):
        """The records of a user's stored files, newest first."""
        from open_webui.models.files import Files

        rows = [self._file_row(f) for f in await Files.get_files_by_user_id(str(user_id or "")) or []]
        return sorted(rows, key=lambda r: r["created_at"], reverse=True)

    async def file_data(self, record, limit):
        """The stored bytes of a file record; None past `limit` bytes or when the store has no copy."""
        import asyncio
        import os

        from open_webui.storage.provider import Storage

        if not record or not record.get("path"):
            return None
        local = await asyncio.to_thread(Storage.get_file, record["path"])
        if not local or not os.path.isfile(local) or os.path.getsize(local) > limit:
            return None
        with open(local, "rb") as fh:
            return fh.read(limit + 1)

    def file_url(self, request, file_id):
        return str(request.app.url_path_for("get_file_content_by_id", id=file_id))

    async def data_url(self, url, user):
        """A picture address (a file route, a file id or a web address) as a data address, with the user's rights."""
        from open_webui.utils.files import get_image_base64_from_url

        return await get_image_base64_from_url(url, user=user)

    async def complete(self, request, form, user):
        """The chat server's own completion with filters and the preset's system prompt bypassed; the
        request's flags are put back afterwards, since the chat's own call goes on with this request."""
        from open_webui.utils.chat import generate_chat_completion

        state = request.state
        saved = {k: getattr(state, k) for k in ("bypass_filter", "bypass_system_prompt") if hasattr(state, k)}
        try:
            return await generate_chat_completion(request, form, user, bypass_filter=True, bypass_system_prompt=True)
        finally:
            for k in ("bypass_filter", "bypass_system_prompt"):
                if k in saved:
                    setattr(state, k, saved[k])
                elif hasattr(state, k):
                    delattr(state, k)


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
