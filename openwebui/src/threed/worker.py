import builtins as _wbuiltins
import pickle as _wpickle
import resource as _wresource
import select as _wselect
import signal as _wsignal
import subprocess as _wsubprocess
import threading as _wthreading

# The bounded worker: heavy mesh and picture work runs in a child process of its own, one per job, under a
# memory ceiling and a deadline. The ceiling is RLIMIT_DATA, the private writable memory the job maps (every
# NumPy array, every C++ allocation), rather than RLIMIT_AS: the address space also counts code and reserved
# thread stacks and arenas, which USD alone takes by the gigabyte without using them.
# The child is a fresh interpreter that executes this tool's own text (kept from the file the chat server
# loaded it from, since a tool is text executed into a module no child could import) and runs the job's
# function by name: a fork of the chat server would inherit the thread pool of the solid geometry library,
# which then waits forever for threads the child does not have. Only when the text is unknown is the child
# forked. Arguments and result go through pipes, pickled, as data. When the work outgrows the ceiling, only the
# child fails or dies; the chat server gets a clear error back and goes on serving everyone else.

WORK_SHARE = 0.25  # of the machine's memory for one job: Ollama, ComfyUI and the chat server keep the rest
WORK_MIN_MB = 1024
WORK_SECONDS = 600
WORK_SLOTS = 2  # jobs at once in one chat server, so two ceilings together stay within half the machine
_WORK_LIMITS = _shared("work_limits", lambda: contextvars.ContextVar("tavro_work_limits", default=None))
_WORK_SLOTS = _shared("work_slots", lambda: _wthreading.BoundedSemaphore(WORK_SLOTS))
_WORK_STOP = _shared("work_stop", lambda: contextvars.ContextVar("tavro_work_stop", default=None))
_STOP_POLL_S = 0.2


def _own_source():
    """This tool's text, read once while the file it is executed from still exists."""
    path = globals().get("__file__")
    try:
        with open(path, encoding="utf-8") as f:
            return path, f.read()
    except (OSError, TypeError, ValueError):
        return None, None


_WORK_FILE, _WORK_SOURCE = _own_source()
_WORK_BOOT = (
    "import pickle, sys, types\n"
    "head = pickle.load(sys.stdin.buffer)\n"
    "sys.path[:] = head['path']\n"
    "tool = types.ModuleType(head['name'])\n"
    "tool.__file__ = head['file']\n"
    "sys.modules[head['name']] = tool\n"
    "exec(compile(head['source'], head['file'], 'exec'), tool.__dict__)\n"
    "tool._spawned_child(head)\n"
)


class WorkLimitError(RuntimeError):
    """The work of a call passed its memory ceiling or its time limit; the text says which, for the user."""


def _machine_mb():
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    return int(line.split()[1]) // 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") // (1024 * 1024)
    except (ValueError, OSError):
        return 4 * WORK_MIN_MB


def _default_work_mb(machine_mb=None):
    total = _machine_mb() if machine_mb is None else machine_mb
    return max(WORK_MIN_MB, int(total * WORK_SHARE))


def _work_limits(memory_mb=0, seconds=0):
    """Sets the ceiling (MB) and the time limit (s) of this call's heavy work; 0 or nonsense takes the
    default. Context-local: asyncio.to_thread carries it into the worker threads of the call."""
    def number(value):
        try:
            x = 0.0 if isinstance(value, bool) else float(value or 0)
        except (TypeError, ValueError):
            return 0.0
        return x if x == x and x != float("inf") else 0.0

    mb, s = number(memory_mb), number(seconds)
    limits = (int(mb) if mb >= 1 else _default_work_mb(), s if s > 0 else float(WORK_SECONDS))
    _WORK_LIMITS.set(limits)
    return limits


def _current_limits():
    return _WORK_LIMITS.get() or (_default_work_mb(), float(WORK_SECONDS))


def _memory_text(mb):
    return _L("Работа над моделью превысила предел памяти в %d МБ (настройка work_memory_mb); чат работает дальше. "
              "Возьмите модель или скан поменьше или попроще." % mb,
              "The mesh work went past its memory ceiling of %d MB (valve work_memory_mb); the chat goes on. Use a "
              "smaller or simpler model or scan." % mb)


def _time_text(seconds):
    return _L("Работа над моделью не уложилась в %d с (настройка work_seconds) и остановлена; чат работает дальше."
              % seconds,
              "The mesh work did not finish within %d s (valve work_seconds) and was stopped; the chat goes on."
              % seconds)


def _data_bytes():
    """What this process holds of private writable memory now (the count RLIMIT_DATA limits)."""
    with open("/proc/self/statm", encoding="ascii") as f:
        return int(f.read().split()[5]) * os.sysconf("SC_PAGE_SIZE")


def _error_class(name):
    """An exception class of this module or a built-in one by name; others come back as RuntimeError."""
    for place in (globals(), vars(_wbuiltins)):
        cls = place.get(name)
        if isinstance(cls, type) and issubclass(cls, Exception):
            return cls
    return RuntimeError


def _spawned_child(head):
    """The fresh child's side: the job read from stdin, the answer written to the stdout it started with (prints
    of the job go to stderr)."""
    out = os.dup(1)
    os.dup2(2, 1)
    _set_lang(head["lang"])
    name, args, kwargs = _wpickle.load(sys.stdin.buffer)
    fn = globals()[name] if isinstance(name, str) else name
    # the forked child finds the mesh libraries loaded; loaded here too, the ceiling is the job's alone on both
    # roads (an import cut short by it fails as a SystemError, not as the ceiling)
    for lib in ("numpy", "scipy.sparse", "trimesh", "manifold3d"):
        with contextlib.suppress(ImportError):
            __import__(lib)
    _child(fn, args, kwargs, out, head["ceiling"])


def _child(fn, args, kwargs, out, ceiling):
    """Runs in the child; never returns."""
    code = 0
    try:
        with contextlib.suppress(Exception):
            _wsignal.set_wakeup_fd(-1)  # after a fork: the event loop's wake-up pipe belongs to the parent
        with contextlib.suppress(OSError):
            with open("/proc/self/oom_score_adj", "w", encoding="ascii") as f:
                f.write("1000")  # should the machine run short anyway, this child goes first
        # what the child shares with the chat server is already there: the ceiling is what the job adds
        limit = _data_bytes() + ceiling
        _wresource.setrlimit(_wresource.RLIMIT_DATA, (limit, limit))
        try:
            answer = ("ok", fn(*args, **kwargs))
        except MemoryError:
            answer = ("memory",)
        except BaseException as e:  # noqa: BLE001 - every failure goes back as data
            answer = ("error", type(e).__name__, str(e))
        try:
            data = _wpickle.dumps(answer, protocol=_wpickle.HIGHEST_PROTOCOL)
        except MemoryError:
            data = _wpickle.dumps(("memory",))
        except Exception as e:  # noqa: BLE001
            data = _wpickle.dumps(("error", "RuntimeError", "the result could not be sent back: %s" % e))
        view = memoryview(data)
        while view:
            view = view[os.write(out, view[:1 << 20]):]
    except BaseException:  # noqa: BLE001
        code = 3
    finally:
        os._exit(code)


def _in_worker(fn, *args, **kwargs):
    """fn(*args, **kwargs) in a child process under this call's memory ceiling and time limit; its result, or
    its exception again (same class when it is this module's or a built-in one), or WorkLimitError naming the
    limit. fn is a module-level function of this tool (or any importable one); arguments and result must pickle.
    Blocking: call it from a worker thread, or use `await _worker(...)`."""
    mb, seconds = _current_limits()
    with _WORK_SLOTS:
        if _WORK_SOURCE is not None:
            try:
                return _answer(_spawned(fn, args, kwargs, mb, seconds), mb, seconds)
            except OSError as e:
                if not getattr(e, "_start", False):
                    raise
                # the interpreter could not be started (an environment too large, no executable): a fork
        return _answer(_forked(fn, args, kwargs, mb, seconds), mb, seconds)


def _spawned(fn, args, kwargs, mb, seconds):
    """(the answer's bytes or None, whether the child exited cleanly) from a fresh interpreter, or "late"."""
    own = getattr(fn, "__module__", None) == __name__ and globals().get(getattr(fn, "__name__", "")) is fn
    head = {"path": list(sys.path), "name": __name__, "file": _WORK_FILE, "source": _WORK_SOURCE, "lang": _LANG,
            "ceiling": mb * 1024 * 1024}
    payload = _wpickle.dumps(head, protocol=_wpickle.HIGHEST_PROTOCOL) + _wpickle.dumps(
        (fn.__name__ if own else fn, args, kwargs), protocol=_wpickle.HIGHEST_PROTOCOL)
    try:
        child = _wsubprocess.Popen([sys.executable, "-c", _WORK_BOOT], stdin=_wsubprocess.PIPE,
                                   stdout=_wsubprocess.PIPE, close_fds=True, start_new_session=True)
    except OSError as e:
        e._start = True
        raise
    stop, deadline = _WORK_STOP.get(), time.monotonic() + seconds
    # the job is fed by a thread of its own: a wait of communicate() that times out drops the input not yet sent
    pipe, child.stdin = child.stdin, None
    _wthreading.Thread(target=_feed, args=(pipe, payload), daemon=True).start()
    try:
        while True:
            left = deadline - time.monotonic()
            try:
                # in short waits when the job can be stopped; a retried wait loses nothing of the output
                data, _ = child.communicate(timeout=max(0.01, min(left, _STOP_POLL_S) if stop else left))
                break
            except _wsubprocess.TimeoutExpired:
                stopped = stop is not None and stop()
                if stopped or time.monotonic() >= deadline:
                    child.kill()
                    child.communicate()
                    return "stopped" if stopped else "late"
    except BaseException:
        child.kill()
        child.wait()
        raise
    return data or None, child.returncode == 0


def _feed(pipe, payload):
    try:
        pipe.write(payload)
    except OSError:
        pass  # the child is gone; its answer (none) says so
    finally:
        with contextlib.suppress(OSError):
            pipe.close()


def _forked(fn, args, kwargs, mb, seconds):
    """(the answer's bytes or None, whether the child exited cleanly) from a fork of this process, or "late"."""
    read_end, write_end = os.pipe()
    try:
        pid = os.fork()
    except BaseException:
        os.close(read_end)
        os.close(write_end)
        raise
    if pid == 0:
        os.close(read_end)
        _child(fn, args, kwargs, write_end, mb * 1024 * 1024)
    os.close(write_end)
    chunks, late, stop = [], False, _WORK_STOP.get()
    deadline = time.monotonic() + seconds
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or (stop is not None and stop()):
                late = "late" if left <= 0 else "stopped"
                break
            ready, _, _ = _wselect.select([read_end], [], [], min(left, _STOP_POLL_S if stop else 1.0))
            if ready:
                chunk = os.read(read_end, 1 << 20)
                if not chunk:
                    break
                chunks.append(chunk)
    finally:
        os.close(read_end)
        if late:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, _wsignal.SIGKILL)
        _, status = os.waitpid(pid, 0)
    return late if late else (b"".join(chunks) or None, status == 0)


def _answer(got, mb, seconds):
    if got == "late":
        raise WorkLimitError(_time_text(seconds))
    if got == "stopped":
        raise globals().get("Cancelled", RuntimeError)("job cancelled")
    data, whole = got  # whole: the child ended by itself, its answer written to the end
    try:
        answer = _wpickle.loads(data) if data else None
    except Exception as e:  # noqa: BLE001
        if whole:
            raise RuntimeError(_L("Ответ работы над моделью не удалось прочитать обратно: %s" % e,
                                  "The mesh work's answer could not be read back: %s" % e)) from None
        answer = None  # a child cut off while writing
    if answer is None:
        # no answer: the child died, nearly always by the ceiling (a C++ allocation that aborts, the kernel)
        raise WorkLimitError(_memory_text(mb))
    if answer[0] == "ok":
        return answer[1]
    if answer[0] == "memory":
        raise WorkLimitError(_memory_text(mb))
    cls = _error_class(answer[1])
    try:
        error = cls(answer[2])
    except Exception:  # noqa: BLE001 - a class that wants other arguments
        error = RuntimeError(answer[2])
    raise error


async def _worker(fn, *args, **kwargs):
    """The awaitable form of _in_worker."""
    return await asyncio.to_thread(_in_worker, fn, *args, **kwargs)


def _stoppable_worker(stop, fn, *args, **kwargs):
    """_in_worker that also ends, killing the child, once stop() is true (looked at a few times a second):
    Cancelled then. Blocking, like _in_worker."""
    _WORK_STOP.set(stop)  # this thread's own context: asyncio.to_thread runs it in a copy
    return _in_worker(fn, *args, **kwargs)
