# The PC-files tool's paths: resolving what the chat names, the closed studio files, and the places
# no change may touch (system folders, drive roots, the home folder as a whole).
import errno
import fnmatch
import stat
import threading

READ_MAX_CHARS = 60000
TEXT_MAX_BYTES = 20 * 2**20
FIND_LIMIT_S = 25
SKIP_DIRS = ("$recycle.bin", "system volume information", "$windows.~bt", "$windows.~ws", "windows.old")
LIST_MAX = 500
PATH_MAX_BYTES = 4095  # the longest path the system opens (Linux's PATH_MAX, less its closing NUL)

# changes never go below these; every top-level "lib…" folder counts as well
_SYSTEM_DIRS = ("/bin", "/boot", "/dev", "/etc", "/opt", "/proc", "/run", "/sbin", "/sys", "/usr", "/var")
# kernel trees a search never walks: endless, and some of their files block a reader
_NO_WALK = ("/proc", "/sys", "/dev")
_MOUNTS_FILE = "/proc/self/mounts"
_FILESYSTEMS_FILE = "/proc/filesystems"
_NET_FS = ("nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "9p", "virtiofs")
_SIDECARS = ("-wal", "-shm", "-journal")


class _Refused(Exception):
    """A refusal: its text is the error of the result."""


def _within(path, folder):
    """path equals folder or lies below it (both absolute and resolved)."""
    if path == folder:
        return True
    return path.startswith(folder if folder.endswith("/") else folder + "/")


def _expand(raw):
    """Blanks and surrounding double quotes trimmed, a leading "~" taken for the home folder. Nothing else
    is expanded: a variable such as %OPENAI_API_KEYS% would put the chat server's secrets into a path, and
    from there into a refusal the chat shows."""
    s = str(raw if raw is not None else "").strip()
    if s.startswith('"') or s.endswith('"'):
        s = s.strip('"').strip()
    return os.path.expanduser(s) if s == "~" or s.startswith("~/") else s


def _home():
    return os.path.realpath(os.path.expanduser("~"))


def _workspace(v):
    """The chat's working folder, resolved and created when missing."""
    w = _expand(getattr(v, "workspace", "")) or os.path.join(os.path.expanduser("~"), "Tavro-workspace")
    try:
        _nameable(w)
    except _Refused as e:
        raise _Refused(_L("Рабочая папка в настройках инструмента: ", "The workspace in the tool's settings: ")
                       + str(e)) from None
    w = os.path.realpath(os.path.abspath(w))
    os.makedirs(w, exist_ok=True)
    return w


def _resolved(s, ws):
    if os.path.isabs(s):
        return os.path.realpath(s)
    p = inside(ws, s)
    if p is None:
        raise _Refused(
            _L("Относительный путь должен оставаться внутри рабочей папки (без «..» и без ссылок наружу); "
               "дайте полный путь: ",
               "A relative path must stay inside the workspace (no \"..\", no link out of it); give the full path: ")
            + s
        )
    return str(p)


def _nameable(s):
    """Refuses a path no file system can name: a NUL byte ends the name the system is given, and a lone
    surrogate (from an escape in the chat's JSON) has no bytes at all."""
    if "\0" in s:
        raise _Refused(_L("В пути не может быть нулевого символа (NUL): ", "A path cannot hold a NUL character: ")
                       + ascii(s))
    try:
        os.fsencode(s)
    except UnicodeEncodeError:
        raise _Refused(_L("Путь содержит символ, которого нет в именах файлов: ",
                          "The path holds a character no file name can have: ") + ascii(s)) from None


def _resolve(raw, ws, follow=True):
    """The one resolution of a path named in the chat: checks and the operation both use what this
    returns. A relative path stays below the workspace. With follow off the last part is not followed
    (deleting or moving a link acts on the link); the folders above it are."""
    p = _resolve_named(raw, ws, follow)
    if len(os.fsencode(p)) > PATH_MAX_BYTES:
        raise _Refused(_L("Путь длиннее, чем принимает система (%d байт, не больше %d): ",
                          "The path is longer than the system takes (%d bytes, at most %d): ")
                       % (len(os.fsencode(p)), PATH_MAX_BYTES) + p[:200] + "…")
    return p


def _resolve_named(raw, ws, follow):
    s = _expand(raw)
    _nameable(s)
    if not s:
        return ws
    if follow:
        return _resolved(s, ws)
    seps = "/" if os.path.isabs(s) else "/\\"
    trimmed = s.rstrip(seps)
    cut = max(trimmed.rfind(c) for c in seps)
    head, name = trimmed[:cut + 1], trimmed[cut + 1:]
    if name in ("", ".", "..") or (not os.path.isabs(s) and _unsafe(s)):
        return _resolved(s, ws)
    return os.path.join(_resolved(head, ws) if head else ws, name)


class _Closed:
    """The studio's closed files with their SQLite sidecars, by path and by device and inode, so that a
    link or a hard link to one is closed as well."""

    def __init__(self, valve):
        self.paths, self.ids = set(), set()
        for entry in str(valve or "").split(";"):
            entry = _expand(entry)
            try:
                _nameable(entry)
            except _Refused:
                continue  # names no file: nothing to close
            if not entry:
                continue
            for p in [entry] + [entry + s for s in _SIDECARS]:
                self.paths.update({os.path.abspath(p), os.path.realpath(p)})
                try:
                    st = os.stat(p)
                except OSError:
                    continue
                if stat.S_ISREG(st.st_mode):
                    self.ids.add((st.st_dev, st.st_ino))

    def holds(self, path, st=None):
        # below a closed path counts too: webui.db-journal/x.txt would make the database's sidecar a folder
        if any(_within(path, p) for p in self.paths):
            return True
        if not self.ids:
            return False
        if st is None:
            try:
                st = os.stat(path)
            except OSError:
                return False
        return (st.st_dev, st.st_ino) in self.ids

    def below(self, folder):
        """A closed file lies somewhere below folder (moving or deleting it would take the file along)."""
        return any(p != folder and _within(p, folder) for p in self.paths)


def _closed_text():
    return _L("Этот файл студии закрыт: в нём ключи и пароли.", "This studio file is closed: it holds keys and passwords.")


def _system_folder(path):
    top = path.split("/")[1] if path.startswith("/") else ""
    if top and ("/" + top in _SYSTEM_DIRS or top.startswith("lib")):
        return "/" + top
    return ""


def _unescape_mount(s):
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), s)


def _mount_points():
    """Mount points of real filesystems (on a block device or a network share), folders only."""
    try:
        with open(_FILESYSTEMS_FILE, encoding="utf-8") as f:
            block = {ln.split()[-1] for ln in f if ln.strip() and not ln.startswith("nodev")}
        with open(_MOUNTS_FILE, encoding="utf-8") as f:
            rows = [ln.split() for ln in f]
    except OSError:
        return []
    out = []
    for row in rows:
        if len(row) < 3:
            continue
        src, where, kind = _unescape_mount(row[0]), _unescape_mount(row[1]), row[2]
        if (kind in block or kind in _NET_FS) and not src.startswith("/dev/loop") and os.path.isdir(where):
            out.append(os.path.realpath(where))
    return out


def _drives():
    """What stands for the PC's drives: "/" and the real filesystems mounted outside the system folders."""
    return sorted({"/"} | {m for m in _mount_points() if not _system_folder(m)})


def _check(path, closed, change, st=None):
    """Refuses a closed file, and for a change every place that no change may touch."""
    if closed.holds(path, st):
        raise _Refused(_closed_text())
    if not change:
        return
    sysdir = _system_folder(path)
    if sysdir:
        raise _Refused(_L("Файлы в %s менять нельзя.", "Files in %s cannot be changed.") % sysdir)
    if path == "/" or path in _mount_points() or _within(_home(), path):
        raise _Refused(_L("Корень диска или всю папку пользователя менять нельзя.",
                          "A drive root or the whole user folder cannot be changed."))
    if closed.below(path):
        raise _Refused(_L("В этой папке лежит закрытый файл студии (ключи и пароли): целиком её менять нельзя.",
                          "This folder holds a closed studio file (keys and passwords): it cannot be changed as a whole."))


async def _is_admin(user):
    """The caller's own record on the chat server, found by id, must have the role "admin"."""
    uid = str((user or {}).get("id") or "") if isinstance(user, dict) else ""
    w = _webui()
    if not uid or w is None:
        return False
    try:
        record = await w.user(uid)
    except Exception:
        return False
    role = record.get("role") if isinstance(record, dict) else getattr(record, "role", None)
    return role == "admin"


# -- what is shown --


def _size(n):
    if n < 1024:
        return "%d B" % n
    for unit in ("KB", "MB", "GB"):
        n /= 1024.0
        if n < 1024 or unit == "GB":
            return "%.1f %s" % (n, unit)


def _when(t):
    return time.strftime("%Y-%m-%d %H:%M", time.localtime(t))


# -- text files --


def _is_binary(data):
    return b"\0" in data[:8192]


def _decode(data):
    """(text, encoding, had a byte-order mark, decoded with replacement characters)."""
    bom = data.startswith(b"\xef\xbb\xbf")
    try:
        return data[3:].decode("utf-8") if bom else data.decode("utf-8"), "utf-8", bom, False
    except UnicodeDecodeError:
        pass
    try:
        return data.decode("cp1251"), "cp1251", False, False
    except UnicodeDecodeError:
        return data.decode("utf-8", errors="replace"), "utf-8", False, True


def _open_regular(path, closed, flags=os.O_RDONLY, follow=False):
    """An open descriptor of the regular file at path (never a link swapped in, never a pipe or a device,
    never a closed file by its inode) with its status; raises _Refused."""
    try:
        fd = os.open(path, flags | os.O_NONBLOCK | os.O_CLOEXEC | (0 if follow else os.O_NOFOLLOW))
    except FileNotFoundError:
        raise _Refused(_L("Нет такого файла: ", "No such file: ") + path) from None
    except OSError as e:
        if e.errno in (errno.ELOOP, errno.ENXIO, errno.EISDIR):
            raise _Refused(_L("Нет такого файла: ", "No such file: ") + path) from None
        raise
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode) or closed.holds(path, st):
        os.close(fd)
        raise _Refused(_closed_text() if closed.holds(path, st) else _L("Нет такого файла: ", "No such file: ") + path)
    return fd, st


def _read_text_bytes(fd, st):
    """Up to TEXT_MAX_BYTES of an open file; None when the file is bigger."""
    if st.st_size > TEXT_MAX_BYTES:
        return None
    chunks, total = [], 0
    while total <= TEXT_MAX_BYTES:
        b = os.read(fd, min(1 << 20, TEXT_MAX_BYTES + 1 - total))
        if not b:
            break
        chunks.append(b)
        total += len(b)
    return None if total > TEXT_MAX_BYTES else b"".join(chunks)


def _name_matcher(pattern):
    return re.compile(fnmatch.translate((pattern or "*").lower()), re.DOTALL).match


class _PathLocks:
    """One lock per resolved path: changes of one path run one at a time."""

    def __init__(self):
        self.mu = threading.Lock()
        self.held = {}

    @contextlib.contextmanager
    def hold(self, *paths):
        keys = sorted(set(paths))
        with self.mu:
            locks = []
            for k in keys:
                entry = self.held.setdefault(k, [threading.Lock(), 0])
                entry[1] += 1
                locks.append(entry[0])
        try:
            for lk in locks:
                lk.acquire()
            try:
                yield
            finally:
                for lk in reversed(locks):
                    lk.release()
        finally:
            with self.mu:
                for k in keys:
                    entry = self.held[k]
                    entry[1] -= 1
                    if not entry[1]:
                        del self.held[k]
