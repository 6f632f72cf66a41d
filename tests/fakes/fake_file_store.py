"""An in-memory stand-in for the chat server's users and stored files, as the 3D tool's adapter reaches them."""
import uuid


class FakeFileStore:
    def __init__(self):
        self.users = {"u1": {"id": "u1", "role": "user"}, "u2": {"id": "u2", "role": "user"},
                      "boss": {"id": "boss", "role": "admin"}}
        self.records = {}  # id -> {"id", "user_id", "name", "created_at", "data"}
        self.clock = 0
        self.uploads = []
        self.chats = {}

    def add(self, user_id, name, data, file_id=None):
        self.clock += 1
        fid = file_id or uuid.uuid4().hex
        self.records[fid] = {"id": fid, "user_id": user_id, "name": name, "created_at": self.clock, "data": data}
        return fid

    async def user(self, user_id):
        return self.users.get(user_id)

    async def chat(self, chat_id):
        return self.chats.get(chat_id)

    async def file_record(self, file_id):
        r = self.records.get(file_id)
        return {k: v for k, v in r.items() if k != "data"} if r else None

    async def user_files(self, user_id):
        rows = [await self.file_record(r["id"]) for r in self.records.values() if r["user_id"] == user_id]
        return sorted(rows, key=lambda r: r["created_at"], reverse=True)

    async def file_data(self, record, limit):
        r = self.records.get((record or {}).get("id"))
        return r["data"] if r and len(r["data"]) <= limit else None

    async def file_owner(self, file_id):
        r = self.records.get(file_id)
        return r["user_id"] if r else None

    async def upload(self, request, user, data, name, content_type, metadata):
        fid = self.add((user or {}).get("id"), name, data)
        self.uploads.append({"id": fid, "name": name, "content_type": content_type, "meta": metadata})
        return {"id": fid, "name": name}

    async def link(self, chat_id, message_id, file_ids, user_id):
        pass

    def file_url(self, request, file_id):
        return "/api/v1/files/%s/content" % file_id
