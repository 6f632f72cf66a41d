# The PC-files tool: listing, searching, reading, writing, editing, moving and deleting to the trash,
# for the chat server's administrator only. Blocking file work runs on worker threads.
import ctypes
import shutil

_CANCELLED = {"status": "cancelled", "error": "The user did not allow this change. Do not retry it without asking."}
_LOCKS = _shared("files_locks", _PathLocks)
UNREAD_SHOWN = 50  # folders a search could not read, named in its answer


def _err(text):
    return {"status": "error", "error": str(text)}


def _text_arg(value, name):
    """A text argument as the model sent it; an object, a list, a number or nothing is refused, since its
    Python form (single quotes, True, None) is no file's text."""
    if isinstance(value, str):
        return value
    raise _Refused("%s must be the file's text as one string (a JSON file's content too, written out as text), "
                   "not %s: nothing was written." % (name, "null" if value is None else type(value).__name__))


def _os_text(e):
    """The system's message, with the path it names."""
    if isinstance(e, OSError) and e.strerror:
        return e.strerror + (": " + str(e.filename) if e.filename else "")
    return str(e) or type(e).__name__


async def _failed(call, text):
    """A failure after a status line: the final status says it, and so does the error result."""
    await call.status(str(text), True)
    return _err(text)


class _Status:
    def __init__(self, fn):
        self.fn = fn

    async def __call__(self, text, done=False):
        if self.fn is None:
            return
        try:
            await self.fn({"type": "status", "data": {"description": text, "done": done}})
        except Exception:
            pass  # a closed chat page must not fail the call


async def _confirm(event_call, title, message):
    """The user's yes in the chat's confirmation dialog; no way to ask, or a failed question, is a no."""
    if event_call is None:
        return False
    try:
        return (await event_call({"type": "confirmation", "data": {"title": title, "message": message}})) is True
    except Exception:
        return False


class _Call:
    """One call's context: the valves' workspace and closed files, resolved on a worker thread."""

    def __init__(self, tool, event_emitter, event_call):
        self.v = tool.valves
        self.status = _Status(event_emitter)
        self.event_call = event_call
        self.ws = ""
        self.closed = None

    async def admit(self, user):
        _set_lang(getattr(self.v, "language", ""))
        if not await _is_admin(user):
            raise _Refused(_L("Только администратор студии может работать с файлами ПК.",
                              "Only the studio's administrator may use the PC's files."))

    def prepare(self):
        self.ws = _workspace(self.v)
        self.closed = _Closed(getattr(self.v, "protected", ""))

    def path(self, raw, change=False, follow=True):
        p = _resolve(raw, self.ws, follow)
        if follow or not os.path.islink(p):
            _check(p, self.closed, change)
            return p
        # a link is changed only where both it and what it names may be changed: a link standing for the
        # home folder (or a drive, or a closed file) stays, though only the link would go
        _check(p, self.closed, change, os.lstat(p))
        _check(os.path.realpath(p), self.closed, change)
        return p

    async def allowed(self, paths, title, message, outside=False):
        """Asks the user unless every path lies in the workspace (outside: a path that is in it by name
        only) or confirmation is off."""
        if not getattr(self.v, "confirm", True) or (not outside and all(_within(p, self.ws) for p in paths)):
            return True
        return await _confirm(self.event_call, title, message)


async def _run(call, user, work):
    """The admission, then work(call) on a worker thread; refusals become error results."""
    try:
        await call.admit(user)

        def prepared():
            call.prepare()
            return work(call)

        return await asyncio.to_thread(prepared)
    except _Refused as e:
        return _err(e)
    except OSError as e:
        return _err(_os_text(e))


# -- listing and searching --


def _folder(raw):
    """The work of resolving and checking a folder to look into."""

    def work(c):
        p = c.path(raw)
        if not os.path.isdir(p):
            raise _Refused(_L("Нет такой папки: ", "No such folder: ") + p)
        return p

    return work


def _entries(folder):
    folders, files = [], []
    with os.scandir(folder) as it:
        for e in it:
            try:
                st = e.stat(follow_symlinks=False)
                if e.is_dir(follow_symlinks=False):
                    folders.append({"name": e.name + "/", "modified": _when(st.st_mtime)})
                else:
                    files.append({"name": e.name, "size": _size(st.st_size), "modified": _when(st.st_mtime)})
            except OSError:
                continue
    folders.sort(key=lambda x: x["name"].lower())
    files.sort(key=lambda x: x["name"].lower())
    return folders, files


def _skipped_dir(path, name, trash):
    # the Linux counterparts of the recycle bin folders are the trash folders
    low = name.lower()
    return low in SKIP_DIRS or low.startswith("$") or low == ".trash" or low.startswith(".trash-") \
        or path in _NO_WALK or path == trash


def _has_phrase(path, st, phrase, closed):
    """Whether the text file holds the phrase; None when the system would not let it be opened or read."""
    if st.st_size > TEXT_MAX_BYTES or closed.holds(path, st):
        return False
    try:
        fd, st = _open_regular(path, closed, follow=True)
    except _Refused:
        return False
    except OSError:
        return None
    try:
        data = _read_text_bytes(fd, st)
    except OSError:
        return None
    finally:
        os.close(fd)
    if data is None or _is_binary(data):
        return False
    return phrase in _decode(data)[0].lower()


def _find(folder, pattern, phrase, closed, clock=time.monotonic, unread=None, unopened=None):
    """(hits as (mtime, path, size), files seen, stopped early). The folder itself unreadable raises its
    OSError; each folder below it that cannot be listed is added to unread, and each file whose text could
    not be opened for the phrase to unopened."""
    match = _name_matcher(pattern)
    phrase = str(phrase if phrase is not None else "").lower()  # the chat model may send a number
    trash = os.path.realpath(_home_trash())
    start, seen, hits, stack = clock(), 0, [], [folder]
    while stack:
        d = stack.pop()
        try:
            with os.scandir(d) as it:
                for e in it:
                    try:
                        if e.is_dir(follow_symlinks=False):
                            if not _skipped_dir(e.path, e.name, trash):
                                stack.append(e.path)
                            continue
                        if not e.is_file():
                            continue
                        seen += 1
                        if not match(e.name.lower()):
                            continue
                        st = e.stat()
                        if phrase:
                            held = _has_phrase(e.path, st, phrase, closed)
                            if held is None and unopened is not None:
                                unopened.append(e.path)
                            if not held:
                                continue
                        hits.append((st.st_mtime, e.path, st.st_size))
                    except OSError:
                        continue
        except OSError:
            if d == folder:
                raise
            if unread is not None:
                unread.append(d)
        if clock() - start > FIND_LIMIT_S:
            return hits, seen, True
    return hits, seen, False


# -- writing --


def _replace_file(path, data):
    """Writes data to path through a temporary file beside it and a rename; an existing file keeps its
    mode (and owner, where that may be set)."""
    folder, name = os.path.split(path)
    try:
        old = os.stat(path)
    except FileNotFoundError:
        old = None
    if old is not None and not os.access(path, os.W_OK):
        # a rename would replace a file that may not be written
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
    tmp = os.path.join(folder, ".%s.%s.tmp" % (name[:100], uuid.uuid4().hex[:12]))
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                 0o666 if old is None else 0o600)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
            if old is not None:
                os.fchmod(f.fileno(), stat.S_IMODE(old.st_mode))
                if (old.st_uid, old.st_gid) != (os.geteuid(), os.getegid()):
                    with contextlib.suppress(OSError):
                        os.fchown(f.fileno(), old.st_uid, old.st_gid)
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def _make_folders(folder):
    """The missing folders of a path made from the top down, one level at a time: the chat may name
    thousands of levels, past what a recursive make would reach."""
    missing = []
    while not os.path.isdir(folder):
        missing.append(folder)
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent
    for f in reversed(missing):
        try:
            os.mkdir(f)
        except FileExistsError:
            if not os.path.isdir(f):
                raise


def _other_names(path):
    """Whether the file at path has names elsewhere (hard links): an append changes every one of them, so
    the workspace's own name does not make it a workspace file."""
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISREG(st.st_mode) and st.st_nlink > 1


def _append_file(path, data, closed, shared_ok=False):
    fd, st = _open_regular(path, closed, os.O_WRONLY | os.O_APPEND)
    with os.fdopen(fd, "wb") as f:
        if st.st_nlink > 1 and not shared_ok:
            # a name elsewhere came after the question: the user was asked about a workspace file
            raise _Refused(_L("У файла появилось другое имя вне рабочей папки; спросите снова: ",
                              "The file got another name outside the workspace; ask again: ") + path)
        f.write(data)


def _crlf(text):
    return re.sub(r"(?<!\r)\n", "\r\n", text)


def _occurrences(text, piece):
    n, at = 0, text.find(piece)
    while at >= 0:
        n += 1
        at = text.find(piece, at + 1)
    return n


def _edited(path, old_text, new_text, closed):
    """(bytes to write, line of the change) for an edit of the file at path; raises _Refused."""
    old_text, new_text = _text_arg(old_text, "old_text"), _text_arg(new_text, "new_text")
    fd, st = _open_regular(path, closed)
    try:
        data = _read_text_bytes(fd, st)
    finally:
        os.close(fd)
    if data is None:
        raise _Refused(_L("Файл весит %s: слишком большой, чтобы читать его как текст.",
                          "The file is %s: too big to read as text.") % _size(st.st_size))
    if _is_binary(data):
        raise _Refused(_L("Это не текстовый файл.", "Not a text file."))
    text, enc, bom, damaged = _decode(data)
    if damaged:
        raise _Refused(_L("Файл не читается ни как UTF-8, ни как cp1251: правка его испортила бы.",
                          "The file is neither valid UTF-8 nor cp1251: an edit would damage it."))
    if "\r\n" in text and "\r\n" not in old_text:
        old_text, new_text = _crlf(old_text), _crlf(new_text)
    n = _occurrences(text, old_text) if old_text else 0
    if n != 1:
        why = "old_text is not in the file" if n == 0 else "old_text occurs %d times" % n
        raise _Refused(why + ": read the file again and copy a unique piece exactly.")
    at = text.find(old_text)
    out = text[:at] + new_text + text[at + len(old_text):]
    try:
        body = out.encode(enc)
    except UnicodeEncodeError:
        bad = "".join(sorted({c for c in new_text if not _encodable(c, enc)}))[:20]
        raise _Refused(_L("Кодировка файла %s не вмещает символы %s: правка не записана.",
                          "The file's encoding %s cannot hold the characters %s: nothing was written.") % (enc, bad))
    return (b"\xef\xbb\xbf" if bom else b"") + body, text.count("\n", 0, at) + 1


def _encodable(c, enc):
    try:
        c.encode(enc)
        return True
    except UnicodeEncodeError:
        return False


# -- moving --

_RENAME_NOREPLACE = 1
_AT_FDCWD = -100


def _rename_noreplace(src, dst):
    """A rename that never replaces dst; False when the system cannot do it so (then the caller checks)."""
    try:
        fn = ctypes.CDLL(None, use_errno=True).renameat2
    except (OSError, AttributeError):
        return False
    fn.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    if fn(_AT_FDCWD, os.fsencode(src), _AT_FDCWD, os.fsencode(dst), _RENAME_NOREPLACE) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.EINVAL, errno.ENOSYS, errno.ENOTSUP):
        return False
    raise OSError(code, os.strerror(code), dst)


def _move(src, dst):
    """Moves src to dst, which must not exist; across filesystems by copying, then deleting the source."""
    try:
        if _rename_noreplace(src, dst):
            return
        if os.path.lexists(dst):
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), dst)
        os.rename(src, dst)
        return
    except OSError as e:
        if e.errno != errno.EXDEV:
            raise
    try:
        if os.path.islink(src):
            os.symlink(os.readlink(src), dst)  # the link goes, never the file it names
        elif os.path.isdir(src):
            shutil.copytree(src, dst, symlinks=True)
        else:
            with open(src, "rb") as f, open(dst, "xb") as g:
                shutil.copyfileobj(f, g, 1 << 20)
            shutil.copystat(src, dst)
    except BaseException:
        # the copy is what goes: the source stays whole
        with contextlib.suppress(OSError):
            shutil.rmtree(dst) if os.path.isdir(dst) and not os.path.islink(dst) else os.unlink(dst)
        raise
    shutil.rmtree(src) if os.path.isdir(src) and not os.path.islink(src) else os.unlink(src)


class Tools:
    class Valves(BaseModel):
        workspace: str = Field("", description="Рабочая папка чата: относительные пути от неё, изменения в ней без вопроса")
        confirm: bool = Field(True, description="Спрашивать в чате перед изменениями вне рабочей папки")
        protected: str = Field("", description="Полные пути закрытых файлов через «;»: их нельзя ни читать, ни менять")
        language: str = Field("ru", description="Язык статусов: ru или en")

    def __init__(self):
        self.citation = False
        self.valves = self.Valves()

    async def list_dir(self, path: str = "", __user__: dict = None, __event_emitter__=None) -> dict:
        """
        List the folders and files of a folder on this PC, with sizes and dates. An empty path lists the
        workspace and also names the PC's drives. Relative paths start in the workspace; "~" is the home
        folder (for example "~/Documents" or "~/Downloads"); environment variables are not expanded.
        """
        call = _Call(self, __event_emitter__, None)
        p = await _run(call, __user__, _folder(path))
        if isinstance(p, dict):
            return p
        await call.status(_L("Смотрю ", "Looking at ") + p)
        try:
            folders, files = await asyncio.to_thread(_entries, p)
        except OSError as e:
            return await _failed(call, _os_text(e))
        shown = folders[:LIST_MAX]
        out = {"status": "ok", "path": p, "folders": shown, "files": files[: LIST_MAX - len(shown)],
               "total": len(folders) + len(files)}
        if out["total"] > LIST_MAX:
            out["note"] = "Only the first 500 entries; use find_files to look for something specific."
        if p == call.ws:
            out["drives"] = await asyncio.to_thread(_drives)
            out["workspace"] = True
        await call.status(_L("Записей: %d", "%d entries") % out["total"], True)
        return out

    async def find_files(
        self, pattern: str = "*", folder: str = "", contains: str = "", max_results: int | str = 100,
        __user__: dict = None, __event_emitter__=None,
    ) -> dict:
        """
        Find files below a folder (empty: the workspace) whose name matches a wildcard pattern such as
        "*.stl" or "report*.txt" (case is ignored), newest first. With contains, only text files (up to
        20 MB) whose text holds that phrase, ignoring case. max_results: 1 to 500. Relative paths start in
        the workspace.
        """
        call = _Call(self, __event_emitter__, None)
        p = await _run(call, __user__, _folder(folder))
        if isinstance(p, dict):
            return p
        limit = min(LIST_MAX, max(1, _int(max_results, 100)))
        pattern = str(pattern or "*")
        await call.status(_L("Ищу %s в %s", "Searching %s in %s") % (pattern, p))
        unread, unopened = [], []
        try:
            hits, seen, stopped = await asyncio.to_thread(_find, p, pattern, contains, call.closed, unread=unread,
                                                          unopened=unopened)
        except OSError as e:
            return await _failed(call, _os_text(e))
        hits.sort(key=lambda h: h[0], reverse=True)
        out = {"status": "ok", "folder": p, "count": len(hits), "scanned": seen,
               "files": [{"path": h[1], "size": _size(h[2]), "modified": _when(h[0])} for h in hits[:limit]]}
        notes = []
        if unread:
            out["not_searched"] = sorted(unread)[:UNREAD_SHOWN]
            notes.append("%d folders could not be read and were not searched (see not_searched)." % len(unread))
        if unopened:
            # a file that would not open is not a file without the phrase
            out["not_opened"] = sorted(unopened)[:UNREAD_SHOWN]
            notes.append("%d files could not be opened and were not searched for the phrase (see not_opened)."
                         % len(unopened))
        if stopped:
            notes.append("The search stopped after 25 s: the folder is big. Narrow it down (a subfolder or a pattern).")
        if notes:
            out["note"] = " ".join(notes)
        line = _L("Найдено: %d", "Found: %d") % len(hits)
        if unread:
            line += _L("; не удалось обыскать папок: %d", "; %d folders could not be searched") % len(unread)
        if unopened:
            line += _L("; не удалось открыть файлов: %d", "; %d files could not be opened") % len(unopened)
        await call.status(line, True)
        return out

    async def read_file(
        self, path: str, start_line: int | str = 1, max_lines: int | str = 400, __user__: dict = None, __event_emitter__=None,
    ) -> dict:
        """
        Read lines of a text file (UTF-8 or Windows-1251), with the line count and the encoding. Read long
        files in parts with start_line; max_lines: 1 to 2000. Relative paths start in the workspace.
        """
        call = _Call(self, __event_emitter__, None)

        def work(c):
            p = c.path(path)
            fd, st = _open_regular(p, c.closed)
            return p, fd, st

        got = await _run(call, __user__, work)
        if isinstance(got, dict):
            return got
        p, fd, st = got
        try:
            await call.status(_L("Читаю ", "Reading ") + p)
            data = await asyncio.to_thread(_read_text_bytes, fd, st)
        except OSError as e:
            return await _failed(call, _os_text(e))
        finally:
            os.close(fd)
        if data is None:
            return await _failed(call, _L("Файл весит %s: слишком большой, чтобы читать его как текст.",
                           "The file is %s: too big to read as text.") % _size(max(st.st_size, TEXT_MAX_BYTES + 1)))
        if _is_binary(data):
            await call.status(_L("Это не текстовый файл", "Not a text file"), True)
            return {"status": "ok", "path": p, "binary": True, "size": _size(st.st_size), "modified": _when(st.st_mtime),
                    "note": "Binary file: its content cannot be shown as text."}
        text, enc, _, _ = _decode(data)
        lines = text.splitlines()
        first = max(1, _int(start_line, 1))
        count = min(2000, max(1, _int(max_lines, 400)))
        chunk = lines[first - 1: first - 1 + count]
        body = "\n".join(chunk)
        taken = len(chunk)
        if len(body) > READ_MAX_CHARS:
            body = body[:READ_MAX_CHARS]
            # a cut right after a line feed holds nothing of the next line: it is still to be read
            taken = body.count("\n") + (0 if body.endswith("\n") else 1)
        last = first + taken - 1
        out = {"status": "ok", "path": p, "encoding": enc, "total_lines": len(lines), "from_line": first,
               "to_line": last, "text": body}
        if last < len(lines) and taken:
            out["next"] = "More follows: read_file(path, start_line=%d)." % (last + 1)
        await call.status(_L("Прочитано строк: %d", "Lines read: %d") % taken, True)
        return out

    async def write_file(
        self, path: str, content: str, append: bool = False,
        __user__: dict = None, __event_emitter__=None, __event_call__=None,
    ) -> dict:
        """
        Create or overwrite a text file (UTF-8, line ends kept as given), or add to its end with
        append=true; missing folders are created. content is the file's text as one string (a JSON
        file's too, written out). To change part of an existing file use edit_file.
        Relative paths start in the workspace; changes outside it are confirmed by the user.
        """
        call = _Call(self, __event_emitter__, __event_call__)
        try:
            append = _switch(append, False, "append")
            data = _text_arg(content, "content").encode("utf-8")
        except UnicodeEncodeError as e:
            return _err("content is not valid text: %s" % e)
        except (ValueError, _Refused) as e:
            return _err(e)

        def work(c):
            p = c.path(path, change=True)
            if os.path.isdir(p):
                raise _Refused(_L("Это папка: ", "This is a folder: ") + p)
            return p, os.path.lexists(p), append and _other_names(p)

        got = await _run(call, __user__, work)
        if isinstance(got, dict):
            return got
        p, existed, shared = got
        action = (_L("Дописать в", "Append to") if append else
                  _L("Перезаписать", "Overwrite") if existed else _L("Создать", "Create"))
        if not await call.allowed([p], _L("Изменение файла", "Change a file"), "%s %s (%s)?" % (action, p, _size(len(data))),
                                  shared):
            return dict(_CANCELLED)

        def write():
            with _LOCKS.hold(p):
                _make_folders(os.path.dirname(p))
                created = not os.path.lexists(p)
                if append and not created:
                    _append_file(p, data, call.closed, shared)
                else:
                    _replace_file(p, data)
                return created, os.stat(p).st_size

        await call.status(_L("Пишу ", "Writing ") + p)
        try:
            created, size = await asyncio.to_thread(write)
        except _Refused as e:
            return await _failed(call, str(e))
        except OSError as e:
            return await _failed(call, _os_text(e))
        await call.status(_L("Записано: ", "Written: ") + p, True)
        return {"status": "ok", "path": p, "size": _size(size), "created": created}

    async def edit_file(
        self, path: str, old_text: str, new_text: str,
        __user__: dict = None, __event_emitter__=None, __event_call__=None,
    ) -> dict:
        """
        Replace the one occurrence of old_text in a text file by new_text. Copy old_text exactly from
        read_file, with enough lines around it to be unique. Prefer this to write_file for changing part
        of a file.
        """
        call = _Call(self, __event_emitter__, __event_call__)

        def work(c):
            p = c.path(path, change=True)
            return p, _edited(p, old_text, new_text, c.closed)[1]

        got = await _run(call, __user__, work)
        if isinstance(got, dict):
            return got
        p, line = got
        if not await call.allowed([p], _L("Правка файла", "Edit a file"),
                                  _L("Изменить %s (строка %d)?", "Edit %s (line %d)?") % (p, line)):
            return dict(_CANCELLED)

        def edit():
            # read again under the lock: another change of this file may have come in between
            with _LOCKS.hold(p):
                body, at = _edited(p, old_text, new_text, call.closed)
                _replace_file(p, body)
                return at

        await call.status(_L("Правлю ", "Editing ") + p)
        try:
            line = await asyncio.to_thread(edit)
        except _Refused as e:
            return await _failed(call, str(e))
        except OSError as e:
            return await _failed(call, _os_text(e))
        await call.status(_L("Исправлено: ", "Edited: ") + p, True)
        return {"status": "ok", "path": p, "line": line}

    async def move_path(
        self, source: str, destination: str, __user__: dict = None, __event_emitter__=None, __event_call__=None,
    ) -> dict:
        """
        Move or rename a file or folder. A destination that is an existing folder means into it, under the
        same name. An existing file is never overwritten. Relative paths start in the workspace.
        """
        call = _Call(self, __event_emitter__, __event_call__)

        def work(c):
            src = c.path(source, change=True, follow=False)
            dst = _resolve(destination, c.ws, follow=False)
            # into an existing folder: what changes is the new entry there, not the folder (the home
            # folder or a drive root take files like any other folder)
            if os.path.isdir(dst):
                dst = os.path.join(os.path.realpath(dst), os.path.basename(src))
            _check(dst, c.closed, True)
            if not os.path.lexists(src):
                raise _Refused(_L("Нет такого пути: ", "No such path: ") + src)
            if os.path.lexists(dst):
                raise _Refused(_L("Уже существует: ", "Already exists: ") + dst)
            if _within(dst, src):
                raise _Refused(_L("Папку нельзя переместить внутрь неё самой.", "A folder cannot be moved into itself."))
            return src, dst

        got = await _run(call, __user__, work)
        if isinstance(got, dict):
            return got
        src, dst = got
        if not await call.allowed([src, dst], _L("Перемещение", "Move"),
                                  _L("Переместить %s → %s?", "Move %s → %s?") % (src, dst)):
            return dict(_CANCELLED)

        def move():
            with _LOCKS.hold(src, dst):
                _make_folders(os.path.dirname(dst))
                _move(src, dst)

        await call.status(_L("Перемещаю ", "Moving ") + src)
        try:
            await asyncio.to_thread(move)
        except OSError as e:
            return await _failed(call, _os_text(e))
        await call.status(_L("Перемещено: ", "Moved: ") + dst, True)
        return {"status": "ok", "from": src, "to": dst}

    async def delete_path(self, path: str, __user__: dict = None, __event_emitter__=None, __event_call__=None) -> dict:
        """
        Delete a file or folder to the Recycle Bin (the desktop's trash), from where the user can restore it.
        Relative paths start in the workspace.
        """
        call = _Call(self, __event_emitter__, __event_call__)

        def work(c):
            p = c.path(path, change=True, follow=False)
            if not os.path.lexists(p):
                raise _Refused(_L("Нет такого пути: ", "No such path: ") + p)
            if p == c.ws:
                raise _Refused(_L("Саму рабочую папку удалить нельзя.", "The workspace folder itself stays."))
            return p, os.path.isdir(p) and not os.path.islink(p)

        got = await _run(call, __user__, work)
        if isinstance(got, dict):
            return got
        p, is_dir = got
        what = _L("папку", "the folder") if is_dir else _L("файл", "the file")
        if not await call.allowed([p], _L("Удаление в корзину", "Delete to the Recycle Bin"),
                                  _L("Удалить %s %s в корзину?", "Delete %s %s to the Recycle Bin?") % (what, p)):
            return dict(_CANCELLED)

        def delete():
            with _LOCKS.hold(p):
                _trash(p)

        await call.status(_L("Удаляю %s в корзину", "Deleting %s to the Recycle Bin") % p)
        try:
            await asyncio.to_thread(delete)
        except _TrashRefused as e:
            text = _L("корзина не приняла его (код %d)", "the Recycle Bin refused it (code %d)") % e.code
            return await _failed(call, text)
        except OSError as e:
            return await _failed(call, _os_text(e))
        await call.status(_L("В корзине: ", "In the Recycle Bin: ") + p, True)
        return {"status": "ok", "deleted": p, "recycle_bin": True}


def _int(value, default):
    try:
        return _said_int(value, default)
    except ValueError:
        return default
