# The desktop's Recycle Bin: the freedesktop Trash (files/ and info/*.trashinfo), in the home trash for
# the home's filesystem and in the filesystem's own top-level trash for others. Nothing is ever copied
# across filesystems or deleted for good: where no trash can take a path, the deletion is refused.
import itertools
from urllib.parse import quote


class _TrashRefused(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


_INFO = ".trashinfo"
_EXT_KEPT = 16  # bytes of an extension kept whole when a long name is shortened


def _whole_letters(b):
    """b without a UTF-8 letter cut at its end."""
    j = len(b)
    while j > 0 and b[j - 1] & 0xC0 == 0x80:
        j -= 1
    if j > 0 and b[j - 1] >= 0xC0:
        lead = b[j - 1]
        need = 2 if lead < 0xE0 else 3 if lead < 0xF0 else 4
        if len(b) - (j - 1) < need:
            return b[:j - 1]
    return b


def _entry_name(name, n, limit):
    """The n-th name tried for name in the trash: with ".trashinfo" added it fits limit bytes (the
    original name is kept whole in the info file's Path)."""
    raw = os.fsencode(name)
    stem, ext = os.path.splitext(raw)
    if len(ext) > _EXT_KEPT:
        stem, ext = raw, b""
    tag = b"" if n == 1 else b".%d" % n
    room = limit - len(_INFO) - len(tag) - len(ext)
    if n == 1 and len(raw) <= limit - len(_INFO):
        return name
    return os.fsdecode(_whole_letters(stem[:room]) + tag + ext)


def _name_max(*folders):
    out = 255
    for d in folders:
        with contextlib.suppress(OSError, ValueError):
            out = min(out, os.pathconf(d, "PC_NAME_MAX"))
    return out


def _home_trash():
    data = os.environ.get("XDG_DATA_HOME", "")
    if not os.path.isabs(data):
        data = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(data, "Trash")


def _device(path):
    """The device of path, or of its nearest existing folder."""
    while True:
        try:
            return os.stat(path).st_dev
        except FileNotFoundError:
            parent = os.path.dirname(path)
            if parent == path:
                raise
            path = parent


def _mount_top(path, dev):
    """The top folder of the filesystem that holds path."""
    while path != "/":
        parent = os.path.dirname(path)
        if os.lstat(parent).st_dev != dev:
            return path
        path = parent
    return "/"


def _own_folder(path):
    """A folder of this user's, never a link: created 0700 when missing."""
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    st = os.lstat(path)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid():
        raise OSError(errno.EPERM, "not a trash folder of this user", path)


def _trash_for(path, dev):
    """(trash folder, top folder for relative info paths or None)."""
    home = _home_trash()
    if _device(home) == dev:
        os.makedirs(home, 0o700, exist_ok=True)
        return home, None
    top = _mount_top(path, dev)
    uid = str(os.getuid())
    shared = os.path.join(top, ".Trash")
    try:
        st = os.lstat(shared)
        if stat.S_ISDIR(st.st_mode) and st.st_mode & stat.S_ISVTX:
            mine = os.path.join(shared, uid)
            _own_folder(mine)
            return mine, top
    except OSError:
        pass
    mine = os.path.join(top, ".Trash-" + uid)
    _own_folder(mine)
    return mine, top


def _trash(path):
    """Moves path (absolute, resolved) into the trash; raises _TrashRefused with the system's code."""
    try:
        dev = os.lstat(path).st_dev
        trash, top = _trash_for(path, dev)
        files, info = os.path.join(trash, "files"), os.path.join(trash, "info")
        for d in (files, info):
            os.makedirs(d, 0o700, exist_ok=True)
        where = os.path.relpath(path, top) if top else path
        text = "[Trash Info]\nPath=%s\nDeletionDate=%s\n" % (
            quote(os.fsencode(where), safe="/"), time.strftime("%Y-%m-%dT%H:%M:%S"))
        name, limit = os.path.basename(path), _name_max(files, info)
        for n in itertools.count(1):
            entry = _entry_name(name, n, limit)
            info_path = os.path.join(info, entry + _INFO)
            # the info file is made first and exclusively: it reserves the name
            try:
                fd = os.open(info_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
            except FileExistsError:
                continue
            if os.path.lexists(os.path.join(files, entry)):
                os.close(fd)
                os.unlink(info_path)
                continue
            break
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(text)
            os.rename(path, os.path.join(files, entry))
        except OSError:
            with contextlib.suppress(OSError):
                os.unlink(info_path)
            raise
    except OSError as e:
        raise _TrashRefused(e.errno or 1) from e
