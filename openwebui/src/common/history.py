import threading

# The chat's picture list (img1, img2, ..., found:N), one JSON file per chat, shared with the 3D tool.

_NOT_PICTURES = ("video", "gif", "found")
_ID_NUMBER = re.compile(r'"id"\s*:\s*"img(\d+)"')
_HISTORY_THREAD_LOCK = threading.RLock()
_HISTORY_SAVED_ONLY = False  # an unsaved new entry is dropped and answered "", not kept in memory under its id
_HISTORY_PROMPT_HEAD = False  # the prompt is kept as its first 200 characters, not collapsed and shortened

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

    def last_id(self):
        return next((e.get("id") for e in reversed(self.items) if e.get("kind") not in _NOT_PICTURES), None)
