import builtins as _wbuiltins
import concurrent.futures as _wfutures
import pickle as _wpickle
import resource as _wresource
import select as _wselect
import shutil as _wshutil
import signal as _wsignal
import socket as _wsocket
import struct as _wstruct
import subprocess as _wsubprocess
import tempfile as _wtempfile
import threading as _wthreading

# The bounded worker: heavy mesh and picture work runs in a child process of its own, one per job, under a
# memory ceiling and a deadline. The ceiling is RLIMIT_DATA, the private writable memory the job maps (every
# NumPy array, every C++ allocation), rather than RLIMIT_AS: the address space also counts code and reserved
# thread stacks and arenas, which USD alone takes by the gigabyte without using them.
# Each job's child is a fork of the warm process: a fresh interpreter started once, which executes this tool's own
# text (kept from the file the chat server loaded it from, since a tool is text executed into a module no child
# could import) and loads the libraries the tool's jobs use, then only forks. It never runs a job, so no job finds
# anything of another in its child, and the solid geometry library's thread pool, which a fork of a process that
# used it waits for forever, never exists there. Should the warm process be unavailable, the child is a fresh
# interpreter of its own (the road before the warm process, kept for comparison too); only when the text is
# unknown is the chat server itself forked. Arguments and result go through pipes, pickled, as data. When the work
# outgrows the ceiling, only the child fails or dies; the chat server gets a clear error back and goes on serving.
# A call waits for one of the slots on the event loop itself, holding no thread, and is ended with its child at
# the chat's stop or a cancel in the queue; the child's temporary folder goes with it.

WORK_SHARE = 0.25  # of the machine's memory for one job: Ollama, ComfyUI and the chat server keep the rest
WORK_MIN_MB = 1024
WORK_SECONDS = 600
WORK_SLOTS = 2  # jobs at once in one chat server, so two ceilings together stay within half the machine
# and one more for the job holding the GPU queue (one at a time), whose picture work every user's queue waits on
_WORK_LIMITS = _shared("work_limits", lambda: contextvars.ContextVar("tavro_work_limits", default=None))
_WORK_CALL = _shared("work_call", lambda: contextvars.ContextVar("tavro_work_call", default=(None, "", None)))
_STOP_POLL_S = 0.2
_WORK_WARM = True  # False: every job starts a fresh interpreter, as before the warm process
_WARM_START_S = 300.0  # the warm process loads the tool and its libraries once, also on a busy machine
_WARM_REPLY_S = 30.0  # a fork is milliseconds: a warm process that does not answer is replaced
_REAP_S = 10.0  # a killed child stuck in the kernel is not waited for past this


def _own_source():
    """This tool's text, read once while the file it is executed from still exists."""
    path = globals().get("__file__")
    try:
        with open(path, encoding="utf-8") as f:
            return path, f.read()
    except (OSError, TypeError, ValueError):
        return None, None


_WORK_FILE, _WORK_SOURCE = _own_source()


def _boot(entry):
    """The program of a child interpreter: this tool's text executed as a module, then entry(head)."""
    return (
        "import pickle, sys, types\n"
        "head = pickle.load(sys.stdin.buffer)\n"
        "sys.path[:] = head['path']\n"
        "tool = types.ModuleType(head['name'])\n"
        "tool.__file__ = head['file']\n"
        "sys.modules[head['name']] = tool\n"
        "exec(compile(head['source'], head['file'], 'exec'), tool.__dict__)\n"
        "tool.%s(head)\n" % entry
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
    # a fork of the warm process finds the tool's libraries loaded; loaded here too, the ceiling is the job's alone
    # on every road (an import cut short by it fails as a SystemError, not as the ceiling). A picture tool has none.
    for lib in globals().get("_WORK_PRELOAD", ()):
        with contextlib.suppress(ImportError):
            __import__(lib)
    _child(fn, args, kwargs, out, head["ceiling"], head["tmp"])


def _child(fn, args, kwargs, out, ceiling, folder, framed=False):
    """Runs in the child; never returns. Its temporary files go into the job's folder, which the chat server
    removes once the child has ended, also when it was killed. framed: the answer's length goes first, since the
    chat server sees no exit status of a child it did not start itself."""
    code = 0
    try:
        _wtempfile.tempdir = folder
        os.environ["TMPDIR"] = folder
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
        except SystemError as e:
            # a C function (an extension loaded under the ceiling, an allocation in it) that failed without an
            # exception: under this ceiling that is memory it could not get
            answer = ("memory",) if "without setting an exception" in str(e) or "without exception set" in str(e) \
                else ("error", "RuntimeError", str(e))
        except BaseException as e:  # noqa: BLE001 - every failure goes back as data
            answer = ("error", type(e).__name__, str(e))
        try:
            data = _wpickle.dumps(answer, protocol=_wpickle.HIGHEST_PROTOCOL)
        except MemoryError:
            data = _wpickle.dumps(("memory",))
        except Exception as e:  # noqa: BLE001
            data = _wpickle.dumps(("error", "RuntimeError", "the result could not be sent back: %s" % e))
        view = memoryview(data)
        if framed:
            _write_all(out, _wstruct.pack("<Q", len(data)))
        while view:
            view = view[os.write(out, view[:1 << 20]):]
    except BaseException:  # noqa: BLE001
        code = 3
    finally:
        os._exit(code)


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view[:1 << 20]):]


_SLOT_RECENT_S = 120.0  # how long after another user's job a user who runs one keeps off the second slot


class _WorkSlots:
    """The worker's slots, given out on the event loop without holding a thread while a job waits: in arrival
    order, except that a user who already runs a job waits behind every other user's waiting job, and takes a
    second slot only when no other user has run a job in the last two minutes (one whose next request is
    still being typed finds a slot free). The job holding the GPU queue has a slot of its own besides, so the
    card never waits for the worker: other users' long jobs filling the n slots cannot hold every queue."""

    def __init__(self, n):
        self.n = n
        self.held = []  # the user key of each running job in the n slots
        self.spare = None  # the user key of the GPU queue's job in its own slot
        self.waiting = []  # {"key", "fut", "loop", "granted"} in arrival order
        self.used = {}  # user key -> when a job of theirs last started or ended
        self.lock = _wthreading.Lock()  # released from the job's thread, granted on the loop

    def _order(self):
        """The waiting jobs in the order they get slots: those that hold the GPU queue (every user waits on them),
        then those of users who run nothing."""
        return sorted(self.waiting, key=lambda x: (not x.get("gpu"), self._runs(x["key"])))

    def _runs(self, key):
        return key in self.held or key == self.spare

    def _may_start(self, w, now):
        key = w["key"]
        if w.get("gpu") and self.spare is None:
            return True
        if len(self.held) >= self.n:
            return False
        if not self._runs(key) or w.get("gpu"):
            return True
        return not any(k != key and now - t <= _SLOT_RECENT_S for k, t in self.used.items())

    def _grant(self):
        now = time.monotonic()
        self.used = {k: t for k, t in self.used.items() if now - t <= _SLOT_RECENT_S or self._runs(k)}
        while self.waiting:
            w = next((x for x in self._order() if self._may_start(x, now)), None)
            if w is None:
                break
            self.waiting.remove(w)
            # the GPU queue's job takes its own slot first, leaving the n slots to the other users' jobs
            w["spare"] = bool(w.get("gpu")) and self.spare is None
            if w["spare"]:
                self.spare = w["key"]
            else:
                self.held.append(w["key"])
            self.used[w["key"]] = now
            w["granted"] = True
            try:
                w["loop"].call_soon_threadsafe(_settle, w["fut"])
            except RuntimeError:  # its loop is gone: nobody will run that job
                self._free(w)

    def _free(self, w):
        if w.get("spare"):
            self.spare = None
        else:
            self.held.remove(w["key"])

    def ahead(self, w):
        """How many jobs go before a waiting one; None once it has its slot (its loop may not know yet)."""
        with self.lock:
            order = self._order()
            if w not in order:
                return None
            return order.index(w) + (self.spare is not None if w.get("gpu") else len(self.held))

    async def take(self, key, emit=None, comfy_url="", home=None, gpu=False):
        """Waits for a slot; a job cancelled in the queue or a stopped answer leaves the line. The wait is shown
        through emit, on its own loop home when the job waits on another. gpu: the job holds the GPU queue.
        Returns the ticket that release takes."""
        w = {"key": key, "fut": asyncio.get_running_loop().create_future(), "granted": False, "gpu": gpu}
        w["loop"] = w["fut"].get_loop()
        with self.lock:
            self.waiting.append(w)
            self._grant()
        shown, before = None, getattr(emit, "stage", "")
        try:
            while not w["fut"].done():
                n = self.ahead(w)
                if emit is not None and n is not None and n != shown:
                    shown = n
                    await _tell(emit, home, _L("Жду 3D-обработчик: впереди %d",
                                               "Waiting for the 3D worker, %d ahead") % n)
                await asyncio.wait({w["fut"]}, timeout=_STOP_POLL_S)
                with self.lock:
                    self._grant()  # the two minutes may have passed with a slot free
                if not w["fut"].done() and _check_cancel(comfy_url):
                    raise Cancelled("job cancelled in the queue")
        except BaseException:
            with self.lock:
                if w in self.waiting:
                    self.waiting.remove(w)
                elif w["granted"]:
                    self._free(w)
                    self._grant()
            raise
        if shown is not None and before:
            await _tell(emit, home, before)  # the line the call showed before it had to wait
        return w

    def release(self, w):
        with self.lock:
            self._free(w)
            self.used[w["key"]] = time.monotonic()
            self._grant()


async def _tell(emit, home, text):
    """A status line of the call. The chat server's emitter belongs to the loop the call came in on: a job that
    waits on a loop of its own (_in_worker on a thread) hands the line over to that loop, never awaiting it."""
    if home is None or home is asyncio.get_running_loop():
        await emit.status(text)
    elif not home.is_closed():
        with contextlib.suppress(RuntimeError):
            asyncio.run_coroutine_threadsafe(emit.status(text), home)


def _settle(fut):
    if not fut.done():
        fut.set_result(True)


_WORK_SLOTS = _shared("work_slots_spare", lambda: _WorkSlots(WORK_SLOTS))  # a new form: not the old text's
# the jobs' own threads, one per slot: a running job never takes one of the event loop's default pool
_WORK_POOL = _shared("work_pool_spare",
                     lambda: _wfutures.ThreadPoolExecutor(WORK_SLOTS + 1, thread_name_prefix="tavro-work"))


def _work_status(emit, user=None):
    """Where this call's wait for the worker is shown, and whose slot it takes (callers without an id share one)."""
    try:
        home = asyncio.get_running_loop()
    except RuntimeError:
        home = None
    _WORK_CALL.set((emit, str((user or {}).get("id") or "") if isinstance(user, dict) else "", home))
    _warm_soon()


async def _worker(fn, *args, **kwargs):
    """fn(*args, **kwargs) in a child process under this call's memory ceiling and time limit; its result, or
    its exception again (same class when it is this module's or a built-in one), or WorkLimitError naming the
    limit. fn is a module-level function of this tool (or any importable one); arguments and result must pickle.
    A job cancelled in the queue, or the call's task cancelled (the chat's stop), ends the child at once."""
    mb, seconds = _current_limits()
    emit, key, home = _WORK_CALL.get()
    ticket = await _WORK_SLOTS.take(key, emit, home=home, gpu=_CURRENT_JOB.get() is not None)
    stop = _wthreading.Event()
    try:
        run = asyncio.get_running_loop().run_in_executor(
            _WORK_POOL, _run_job, fn, args, kwargs, mb, seconds, stop.is_set, lambda: _WORK_SLOTS.release(ticket))
    except BaseException:
        _WORK_SLOTS.release(ticket)
        raise
    run.add_done_callback(lambda f: f.cancelled() or f.exception())  # its error is read, even when left
    try:
        while True:
            done, _ = await asyncio.wait({run}, timeout=_STOP_POLL_S)
            if done:
                return _answer(run.result(), mb, seconds)
            if _check_cancel(""):
                raise Cancelled("job cancelled")
    finally:
        stop.set()


def _in_worker(fn, *args, **kwargs):
    """The blocking form of _worker, for a thread or a script without an event loop of its own."""
    limits = _current_limits()

    async def run():
        _WORK_LIMITS.set(limits)
        return await _worker(fn, *args, **kwargs)

    return asyncio.run(run())


def _run_job(fn, args, kwargs, mb, seconds, stop, released):
    """On a thread of the worker's pool: the child started (a fresh interpreter, else a fork) and read back under
    one stop and deadline loop. The job's temporary folder goes with it, however it ended."""
    folder = None
    try:
        folder = _wtempfile.mkdtemp(prefix="tavro_work_")
        child = None
        if _WORK_SOURCE is not None and _WORK_WARM:
            try:
                child = _warmed(fn, args, kwargs, mb, folder)
            except OSError as e:
                print("tavro: the warm worker is not available, a job starts its own interpreter: %s" % e,
                      file=sys.stderr)
        if child is None and _WORK_SOURCE is not None:
            try:
                child = _spawned(fn, args, kwargs, mb, folder)
            except OSError as e:
                if not getattr(e, "_start", False):
                    raise
                # the interpreter could not be started (an environment too large, no executable): a fork
        if child is None:
            child = _forked(fn, args, kwargs, mb, folder)
        return _collect(child, stop, time.monotonic() + seconds)
    finally:
        if folder:
            _wshutil.rmtree(folder, ignore_errors=True)
        released()


class _Child:
    """A started job: the end its answer comes from, and how to end and reap it. A framed answer starts with its
    length, which tells a whole answer from one cut short (reap then only waits for the end)."""

    def __init__(self, fd, kill, reap, close, framed=False):
        self.fd, self.kill, self.reap, self.close, self.framed = fd, kill, reap, close, framed


def _collect(child, stop, deadline):
    """(the answer's bytes or None, whether the child exited cleanly), or "stopped" or "late"."""
    chunks, ended = [], "failed"
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or stop():
                ended = "late" if left <= 0 else "stopped"
                break
            ready, _, _ = _wselect.select([child.fd], [], [], min(left, _STOP_POLL_S))
            if ready:
                chunk = os.read(child.fd, 1 << 20)
                if not chunk:
                    ended = None
                    break
                chunks.append(chunk)
    finally:
        if ended:
            with contextlib.suppress(OSError):
                child.kill()
        child.close()
        clean = child.reap()
    if ended:
        return ended
    data = b"".join(chunks) or None
    return _unframed(data) if child.framed else (data, clean)


def _unframed(data):
    """(the answer, whether it is whole) of a framed answer."""
    if not data or len(data) < 8:
        return None, False
    size = _wstruct.unpack("<Q", data[:8])[0]
    body = memoryview(data)[8:]
    return (body if body else None), len(body) == size


def _spawned(fn, args, kwargs, mb, folder):
    """A fresh interpreter that executes this tool's text and runs the job."""
    own = getattr(fn, "__module__", None) == __name__ and globals().get(getattr(fn, "__name__", "")) is fn
    head = {"path": list(sys.path), "name": __name__, "file": _WORK_FILE, "source": _WORK_SOURCE, "lang": _LANG,
            "ceiling": mb * 1024 * 1024, "tmp": folder}
    try:
        child = _wsubprocess.Popen([sys.executable, "-c", _boot("_spawned_child")], stdin=_wsubprocess.PIPE,
                                   stdout=_wsubprocess.PIPE, close_fds=True, start_new_session=True)
    except OSError as e:
        e._start = True
        raise
    # fed by a thread of its own, pickled straight into the pipe: the input is never copied whole
    _wthreading.Thread(target=_feed, args=(child.stdin, head, (fn.__name__ if own else fn, args, kwargs)),
                       daemon=True).start()
    return _Child(child.stdout.fileno(), lambda: _end_session(child.pid, child.poll() is None), lambda: child.wait() == 0,
                  child.stdout.close)


def _end_session(pid, alive, kill=None):
    """Ends a job's child and what it started in its session. The group is signalled only while its leader is
    there (alive), so its id is still the job's."""
    if alive:
        with contextlib.suppress(OSError):
            os.killpg(pid, _wsignal.SIGKILL)
    if kill is not None:
        kill()
    else:
        with contextlib.suppress(OSError):
            os.kill(pid, _wsignal.SIGKILL)


def _feed(pipe, head, job):
    try:
        _wpickle.dump(head, pipe, protocol=_wpickle.HIGHEST_PROTOCOL)
        _wpickle.dump(job, pipe, protocol=_wpickle.HIGHEST_PROTOCOL)
    except (OSError, ValueError):
        pass  # the child is gone; its answer (none) says so
    except Exception as e:  # noqa: BLE001 - an argument that does not pickle: the child gets no job
        print("tavro 3d: worker input: %s" % e, file=sys.stderr)
    finally:
        with contextlib.suppress(OSError, ValueError):
            pipe.close()


def _forked(fn, args, kwargs, mb, folder):
    """A fork of this process that runs the job."""
    read_end, write_end = os.pipe()
    try:
        pid = os.fork()
    except BaseException:
        os.close(read_end)
        os.close(write_end)
        raise
    if pid == 0:
        os.close(read_end)
        _child(fn, args, kwargs, write_end, mb * 1024 * 1024, folder)
    os.close(write_end)

    def reap():
        _, status = os.waitpid(pid, 0)
        return status == 0

    return _Child(read_end, lambda: os.kill(pid, _wsignal.SIGKILL), reap, lambda: os.close(read_end))


def _warmed(fn, args, kwargs, mb, folder):
    """A fork of the warm process that runs the job; OSError when there is no warm process to fork."""
    own = getattr(fn, "__module__", None) == __name__ and globals().get(getattr(fn, "__name__", "")) is fn
    for last in (False, True):
        # a warm process that died is started again once, on new pipes: a fork it made before it died may
        # still hold the old ones
        job_r, job_w = os.pipe()
        answer_r, answer_w = os.pipe()
        try:
            pidfd = _warm_process().fork([job_r, answer_w])
            break
        except BaseException as e:
            os.close(job_w)
            os.close(answer_r)
            if last or not isinstance(e, OSError) or getattr(e, "_start", False):
                raise
        finally:
            os.close(job_r)
            os.close(answer_w)
    # what a fresh interpreter would have found: the chat server's path, environment, folder and language now
    head = {"path": list(sys.path), "env": dict(os.environ), "cwd": os.getcwd(), "lang": _LANG,
            "ceiling": mb * 1024 * 1024, "tmp": folder}
    _wthreading.Thread(target=_feed, args=(os.fdopen(job_w, "wb"), head, (fn.__name__ if own else fn, args, kwargs)),
                       daemon=True).start()

    def reap():
        # bounded: a child stuck in the kernel is left to the kernel, the job's answer is what counts
        with contextlib.suppress(OSError, ValueError):
            _wselect.select([pidfd], [], [], _REAP_S)
        with contextlib.suppress(OSError):
            os.close(pidfd)
        return True

    def kill():
        try:
            pid, alive = _pidfd_pid(pidfd)
        except (OSError, ValueError, StopIteration):
            pid, alive = 0, False
        _end_session(pid, alive, lambda: _wsignal.pidfd_send_signal(pidfd, _wsignal.SIGKILL))

    return _Child(answer_r, kill, reap, lambda: os.close(answer_r), framed=True)


def _pidfd_pid(pidfd):
    """(the pid a pidfd names, whether that process is still running)."""
    with open("/proc/self/fdinfo/%d" % pidfd, encoding="ascii") as f:
        pid = next(int(line.split()[1]) for line in f if line.startswith("Pid:"))
    ended, _, _ = _wselect.select([pidfd], [], [], 0)
    return pid, pid > 0 and not ended


class _Warm:
    """The chat server's end of the warm process: started once for this tool's text, asked for one fork per job
    over a socket, each fork's pidfd coming back (a pid could be another process's by the time it is signalled)."""

    def __init__(self, source):
        self.source, self.name = source, __name__
        self.lock = _wthreading.Lock()
        self.proc = self.sock = None

    def _start(self):
        ours, theirs = _wsocket.socketpair(_wsocket.AF_UNIX, _wsocket.SOCK_STREAM)
        try:
            proc = _wsubprocess.Popen([sys.executable, "-c", _boot("_warm_serve")], stdin=_wsubprocess.PIPE,
                                      stdout=_wsubprocess.DEVNULL, pass_fds=[theirs.fileno()], close_fds=True)
        except BaseException:
            ours.close()
            raise
        finally:
            theirs_fd = theirs.fileno()
            theirs.close()
        head = {"path": list(sys.path), "name": __name__, "file": _WORK_FILE, "source": self.source,
                "sock": theirs_fd}
        try:
            with proc.stdin:
                _wpickle.dump(head, proc.stdin, protocol=_wpickle.HIGHEST_PROTOCOL)
            ours.settimeout(_WARM_START_S)
            if ours.recv(1) != b"r":
                raise OSError("the warm worker ended while it started")
            ours.settimeout(_WARM_REPLY_S)
        except BaseException as e:
            ours.close()
            proc.kill()
            proc.wait()
            failed = OSError("the warm worker did not start: %s" % e)
            failed._start = True  # not tried again for the same job
            raise failed from None
        self.proc, self.sock = proc, ours

    def _stop(self):
        if self.sock is not None:
            self.sock.close()
        if self.proc is not None:
            with contextlib.suppress(OSError):
                self.proc.kill()
            with contextlib.suppress(_wsubprocess.TimeoutExpired):
                self.proc.wait(_REAP_S)
        self.proc = self.sock = None

    def ready(self):
        with self.lock:
            if self.proc is None or self.proc.poll() is not None:
                self._stop()
                self._start()

    def fork(self, fds):
        """The pidfd of a new child that reads its job from fds[0] and writes its answer to fds[1]; OSError (the
        warm process stopped) when it did not fork."""
        with self.lock:
            if self.proc is None or self.proc.poll() is not None:
                self._stop()
                self._start()
            try:
                _wsocket.send_fds(self.sock, [b"j"], fds)
                msg, got, _, _ = _wsocket.recv_fds(self.sock, 1, 1)
            except OSError:
                msg, got = b"", []
            if msg == b"p" and len(got) == 1:
                return got[0]
            for fd in got:
                os.close(fd)
            self._stop()
            raise OSError("the warm worker did not fork")

    def close(self):
        with self.lock:
            self._stop()


def _warm_process():
    """This chat server's warm process for this tool, kept under the tool's module name (the chat server's
    tool_<id>; the file it was loaded from is a new temporary one at every load); one that serves an older text
    of it is ended. A module of a text since replaced gets none (its last calls start their own interpreters),
    so it never ends the warm process of the text now loaded."""
    held = _shared("work_warm", dict)
    with _shared("work_warm_lock", _wthreading.Lock):
        if _shared("work_text", dict).get(__name__, _WORK_SOURCE) != _WORK_SOURCE:
            replaced = OSError("this text of the tool has been replaced")
            replaced._start = True  # not tried again for the same job
            raise replaced
        warm = held.get(__name__)
        if warm is None or warm.source != _WORK_SOURCE:
            if warm is not None:
                warm.close()
            warm = held[__name__] = _Warm(_WORK_SOURCE)
    return warm


def _warm_loaded():
    """At each load of this tool's text in the chat server: the text is noted as this tool's own, and the warm
    process of an older text is ended (on a thread: it may still be starting, which a load never waits for)."""
    texts = _shared("work_text", dict)
    held = getattr(sys, "_tavro_work_warm", None)
    with _shared("work_warm_lock", _wthreading.Lock):
        texts[__name__] = _WORK_SOURCE
        warm = held.get(__name__) if held is not None else None
        if warm is None or warm.source == _WORK_SOURCE:
            return
        del held[__name__]
    _wthreading.Thread(target=warm.close, daemon=True, name="tavro-warm-end").start()


def _warm_soon():
    """Starts the warm process in the background, so a call's first job finds it ready. Only in the chat server:
    elsewhere (a script, a test) the first job starts it."""
    if _WORK_WARM and _WORK_SOURCE is not None and "open_webui" in sys.modules:
        warm = _shared("work_warm", dict).get(__name__)
        if warm is not None and warm.source == _WORK_SOURCE and warm.proc is not None and warm.proc.poll() is None:
            return

        def start():
            # on a thread: the warm process of an older text is ended once it has started, which this call's
            # event loop never waits for
            with contextlib.suppress(OSError):
                _warm_process().ready()
        _wthreading.Thread(target=start, daemon=True, name="tavro-warm").start()


def _warm_serve(head):
    """The warm process: this tool's text and its jobs' libraries loaded once, then one fork per job asked on the
    socket. It ends with the chat server's end of the socket."""
    os.dup2(2, 1)  # whatever a library prints goes to the chat server's log, never into a socket
    sock = _wsocket.socket(fileno=head["sock"])
    for lib in globals().get("_WORK_PRELOAD", ()):
        with contextlib.suppress(ImportError):
            __import__(lib)
    # the kernel reaps the jobs; the chat server sees each end through its pidfd
    _wsignal.signal(_wsignal.SIGCHLD, _wsignal.SIG_IGN)
    sock.sendall(b"r")
    while True:
        try:
            msg, fds, _, _ = _wsocket.recv_fds(sock, 1, 2)
        except OSError:
            break
        if not msg:
            break
        pidfd = None
        if len(fds) == 2:
            pid = os.fork()
            if pid == 0:
                sock.close()
                _warm_child(*fds)
            # the child waits for its job, which the chat server sends once it holds this pidfd: it is still there
            with contextlib.suppress(OSError):
                pidfd = os.pidfd_open(pid)
        for fd in fds:
            os.close(fd)
        try:
            _wsocket.send_fds(sock, [b"p"], [pidfd] if pidfd is not None else [])
        except OSError:
            break
        finally:
            if pidfd is not None:
                os.close(pidfd)
    os._exit(0)


def _warm_child(job_in, answer_out):
    """A job's child, forked from the warm process; never returns."""
    try:
        _wsignal.signal(_wsignal.SIGCHLD, _wsignal.SIG_DFL)
        os.setsid()
        with os.fdopen(job_in, "rb") as f:
            head = _wpickle.load(f)
            name, args, kwargs = _wpickle.load(f)
        sys.path[:] = head["path"]
        os.environ.clear()
        os.environ.update(head["env"])
        with contextlib.suppress(OSError):
            os.chdir(head["cwd"])
        _set_lang(head["lang"])
        fn = globals()[name] if isinstance(name, str) else name
    except BaseException:  # noqa: BLE001 - never back into the warm process's loop
        os._exit(3)
    _child(fn, args, kwargs, answer_out, head["ceiling"], head["tmp"], framed=True)


if _WORK_SOURCE is not None:
    _warm_loaded()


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


