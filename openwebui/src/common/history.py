import hashlib
import threading

# The chat's picture list (img1, img2, ..., found:N), one JSON file per chat, shared with the 3D tool.

_NOT_PICTURES = ("video", "gif", "found")
_ID_NUMBER = re.compile(r'"id"\s*:\s*"img(\d+)"')
_HISTORY_THREAD_LOCK = threading.RLock()
_HISTORY_SAVED_ONLY = False  # an unsaved new entry is dropped and answered "", not kept in memory under its id
_HISTORY_PROMPT_HEAD = False  # the prompt is kept as its first 200 characters, not collapsed and shortened
# the place of the asking message among the user's messages, kept with each entry a call adds: a temporary chat
# has no upload times, so the order of its pictures is read from where they came
_HISTORY_TURN = contextvars.ContextVar("tavro_history_turn", default=None)
_HISTORY_ANSWER = contextvars.ContextVar("tavro_history_answer", default="")  # the answer being written

try:
    import fcntl as _fcntl
except ImportError:  # Windows
    _fcntl = None
    import msvcrt as _msvcrt


@contextlib.contextmanager
def _history_locked(folder):
    """Holds the history folder's lock file, so writers in any process never interleave a
    read-modify-write of a list. Without a usable lock file it goes ahead unlocked."""
    with _HISTORY_THREAD_LOCK:
        fd = None
        try:
            os.makedirs(folder, exist_ok=True)
            fd = os.open(os.path.join(folder, ".lock"), os.O_RDWR | os.O_CREAT, 0o644)
            if _fcntl is not None:
                _fcntl.flock(fd, _fcntl.LOCK_EX)
            else:
                _msvcrt.locking(fd, _msvcrt.LK_LOCK, 1)
        except OSError:
            if fd is not None:
                os.close(fd)
            fd = None
        try:
            yield
        finally:
            if fd is not None:
                with contextlib.suppress(OSError):
                    if _fcntl is not None:
                        _fcntl.flock(fd, _fcntl.LOCK_UN)
                    else:
                        os.lseek(fd, 0, os.SEEK_SET)
                        _msvcrt.locking(fd, _msvcrt.LK_UNLCK, 1)
                os.close(fd)


def _id_number(item_id):
    m = re.fullmatch(r"img(\d+)", str(item_id or ""))
    return int(m.group(1)) if m else 0


class _History:
    """The picture list of one chat, cached per file and re-read when another writer changed it."""

    _cache = {}

    def __init__(self, path):
        self.path = path
        self.items = []
        self.found = []
        self.mtime = None
        self.chat_id = ""
        # highest img number seen in a file that no longer parses: ids above it only
        self.floor = 0

    @classmethod
    def of(cls, folder, chat_id, user=None):
        """The list of a chat; a call without a chat has one list per user, never one that users share."""
        folder = str(folder or "").strip() or "."
        uid = str((user or {}).get("id") or "") if isinstance(user, dict) else ""
        key = chat_id or ("no-chat-" + uid if uid else "")
        path = os.path.join(folder, _file_key(key, "no-chat") + ".json")
        with _HISTORY_THREAD_LOCK:
            h = cls._cache.get(path)
            if h is None:
                h = cls._cache[path] = cls(path)
            h.chat_id = str(chat_id or "")
            if h._stamp() != h.mtime:
                with _history_locked(folder):  # a broken file is only ever set aside under the lock
                    h._reload()
        return h

    def _stamp(self):
        try:
            st = os.stat(self.path)
        except OSError:
            return None
        return (st.st_ino, st.st_mtime_ns, st.st_size)

    def _reload(self):
        """Takes the file's lists; entries only this process holds (a failed save) are kept."""
        stamp = self._stamp()
        data = None
        if stamp is not None:
            try:
                with open(self.path, encoding="utf-8") as f:
                    text = f.read()
            except (OSError, UnicodeDecodeError):
                return  # unreadable for now: keep what we hold and try again next time
            try:
                data = json.loads(text)
                if not isinstance(data, dict) or not all(
                    isinstance(data.get(k, []), list) for k in ("images", "found")
                ):
                    raise ValueError("not a picture list")
            except ValueError:
                self._keep_broken(text)
                data, stamp = None, self._stamp()
        if data is None:
            items, found = [], self.found
        else:
            items = [e for e in data.get("images", []) if isinstance(e, dict)]
            found = [x for x in data.get("found", []) if isinstance(x, str)]
        ids = {e.get("id") for e in items}
        self.items = items + [e for e in self.items if e.get("id") not in ids]
        self.found, self.mtime = found, stamp

    def _keep_broken(self, text):
        """A broken file is set aside rather than overwritten, and its ids are never given again."""
        self.floor = max([self.floor] + [int(n) for n in _ID_NUMBER.findall(text)])
        with contextlib.suppress(OSError):
            os.replace(self.path, self.path + ".broken")

    def _next_id(self):
        top = max([len(self.items), self.floor] + [_id_number(e.get("id")) for e in self.items])
        return "img%d" % (top + 1)

    def _save(self):
        try:
            os.makedirs(os.path.dirname(self.path) or ".", exist_ok=True)
            text = json.dumps({"images": self.items, "found": self.found}, ensure_ascii=False, indent=1)
            if _write_atomic(self.path, text):
                self.mtime = self._stamp()
                return True
        except Exception as e:
            print("tavro images: history: " + str(e), file=sys.stderr)
        return False

    def _update(self, change, unsaved=None):
        with _history_locked(os.path.dirname(self.path) or "."):
            self._reload()
            result = change()
            if not self._save() and unsaved is not None:
                result = unsaved(result)
        return result

    def add(self, ref, kind, model="", prompt="", size="", seed=None, parent=None, sha=None, frames=None, parts=None,
            unique=False, journal=True):
        """Appends an entry and returns its new id; with unique, a picture whose sha is listed keeps that id.
        Without journal no learning line is written for it (the caller journals in its own form)."""
        def change():
            same = self.by_sha(sha) if unique else None
            if same is not None:
                return same, False
            entry = {
                "id": self._next_id(),
                "ref": ref,
                "kind": kind,
                "model": model or "",
                "prompt": str(prompt or "")[:200] if _HISTORY_PROMPT_HEAD else _short(prompt, 200),
                "size": size or "",
                "seed": seed,
                "parent": parent,
                "sha": sha,
                "t": int(time.time()),
            }
            if _HISTORY_TURN.get() is not None:
                entry["turn"] = _HISTORY_TURN.get()
            if _HISTORY_ANSWER.get():
                entry["answer"] = _HISTORY_ANSWER.get()
            if frames is not None:
                entry["frames"] = frames
                entry["motion"] = prompt or ""
            if parts is not None:
                entry["parts"] = list(parts)
            self.items.append(entry)
            return entry, True

        def unsaved(result):
            entry, new = result
            if not (new and _HISTORY_SAVED_ONLY):
                return result
            self.items = [e for e in self.items if e is not entry]
            return None, False

        entry, new = self._update(change, unsaved)
        if entry is None:
            return ""
        if new and journal:
            _journal(entry, prompt)
        return entry["id"]

    def set_found(self, ids):
        def change():
            self.found = [str(i) for i in ids]

        self._update(change)

    def get(self, item_id):
        return next((e for e in self.items if e.get("id") == item_id), None)

    def by_sha(self, sha):
        return next((e for e in self.items if sha and e.get("sha") == sha), None)

    def made_in_answer(self):
        """The id of the list's last picture when the answer being written made it, else None."""
        last = self.get(self.last_id()) if self.last_id() else None
        answer = _HISTORY_ANSWER.get()
        return last["id"] if last and answer and last.get("answer") == answer else None

    def last_id(self):
        return next((e.get("id") for e in reversed(self.items) if e.get("kind") not in _NOT_PICTURES), None)

    def last_seen_id(self):
        return next((e.get("id") for e in reversed(self.items) if e.get("kind") not in _NOT_PICTURES and self.seen(e)),
                    None)

    @staticmethod
    def seen(entry):
        """Whether the chat in view still shows what an entry holds: one another answer made to the asking message or
        to a later one belongs to an answer given anew (regenerated) or to a message since edited, which the user
        turned from."""
        turn, answer, made = _HISTORY_TURN.get(), _HISTORY_ANSWER.get(), entry.get("answer")
        return not (isinstance(turn, int) and answer and made and made != answer
                    and isinstance(entry.get("turn"), int) and entry["turn"] >= turn)


# -- the record of made things --

# What the tools made or took in for each user and chat: meshes, STL copies, scans and pictures, kept on the chat
# server's side (one file per user and chat beside the picture lists). Rights are read here, never from a chat's
# stored messages: their owner may rewrite those at will, and ComfyUI's and the prints folder's names are easy to
# guess. A message may pick among what is listed; it never adds to the list.

_MADE_LIMIT = 4000  # values kept per user (per chat for callers without an id), the oldest dropped first
_MADE_FILE_BYTES = 4 * 1024 * 1024
_MADE_MEMORY = {}  # (user id, chat id) -> values this process recorded, kept also when the file cannot be written
_MADE_MEMORY_LIMIT = 2000  # records held in memory, the oldest dropped first
_MADE_CALLER = contextvars.ContextVar("tavro_made_caller", default=None)  # {"user", "chat", "folder"}


def _made_enter(user, chat_id, folder):
    """The caller whose record this call reads and writes: set at the start of every call."""
    _MADE_CALLER.set({"user": user if isinstance(user, dict) else None, "chat": str(chat_id or ""),
                      "folder": str(folder or "").strip()})


def _made_caller():
    return _MADE_CALLER.get() or {"user": None, "chat": "", "folder": ""}


def _made_admin():
    """Whether the caller is an administrator, who may reach everything."""
    return str((_made_caller()["user"] or {}).get("role") or "") == "admin"


def _made_value(value, kind="ref"):
    """The recorded form: a ComfyUI reference as it is, a file as "file:" and its real path."""
    text = str(value or "").strip()
    if not text:
        return ""
    if kind == "file":
        return "file:" + os.path.realpath(text)
    return text


def _made_key():
    """Whose record: a user's own, in any of her chats (a clone or a fork of a chat starts with what she made);
    callers without an id have one per chat, never one they share."""
    c = _made_caller()
    uid = str((c["user"] or {}).get("id") or "")
    return uid, ("" if uid else c["chat"])


def _made_path(folder, uid, chat):
    name = hashlib.sha256(("%s\n%s" % (uid, chat)).encode("utf-8", "replace")).hexdigest()[:32]
    return os.path.join(folder, "made", name + ".json")


def _made_read(path, uid, chat):
    """The values a record file lists, [] when it is missing, too large, broken or someone else's."""
    try:
        if os.path.getsize(path) > _MADE_FILE_BYTES:
            return []
    except OSError:
        return []
    data = _read_json(path)
    if not isinstance(data, dict) or data.get("user") != uid or data.get("chat") != chat:
        return []
    return [x for x in data.get("made") or [] if isinstance(x, str)] if isinstance(data.get("made"), list) else []


def _made_add(values):
    """Records values (from _made_value) for the caller. A write that fails keeps them in this process."""
    values = [x for x in values if x]
    if not values:
        return
    uid, chat = _made_key()
    key = (uid, chat)
    held = _MADE_MEMORY.pop(key, [])
    held.extend(x for x in values if x not in held)
    _MADE_MEMORY[key] = held[-_MADE_LIMIT:]
    while len(_MADE_MEMORY) > _MADE_MEMORY_LIMIT:
        _MADE_MEMORY.pop(next(iter(_MADE_MEMORY)))
    folder = _made_caller()["folder"]
    if not folder:
        return
    path = _made_path(folder, uid, chat)
    try:
        with _history_locked(os.path.dirname(path)):
            listed = _made_read(path, uid, chat)
            listed.extend(x for x in values if x not in listed)
            text = json.dumps({"user": uid, "chat": chat, "made": listed[-_MADE_LIMIT:]}, ensure_ascii=False)
            if not _write_atomic(path, text):
                print("tavro: the record of made things could not be saved: %s" % path, file=sys.stderr)
    except OSError as e:
        print("tavro: the record of made things: %s" % e, file=sys.stderr)


def _made_values():
    """Everything the record lists for the caller (values in _made_value's form)."""
    uid, chat = _made_key()
    values = set(_MADE_MEMORY.get((uid, chat), []))
    c = _made_caller()
    if c["folder"]:
        values.update(_made_read(_made_path(c["folder"], uid, chat), uid, chat))
        if uid and c["chat"]:  # a record written per chat before records were the user's
            values.update(_made_read(_made_path(c["folder"], uid, c["chat"]), uid, c["chat"]))
    return values


def _made_lists(value, kind="ref", values=None):
    """Whether the record lists value for the caller; an administrator reaches everything."""
    if _made_admin():
        return True
    v = _made_value(value, kind)
    return bool(v) and v in (values if values is not None else _made_values())
