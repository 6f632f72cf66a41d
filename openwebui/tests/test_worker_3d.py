"""The bounded worker's door as calls meet it: a stop or a queue cancel ends the child, waiting for a slot holds no
thread, each user holds one slot while others wait, and a job leaves nothing behind however it ends."""
import asyncio
import os
import tempfile
import time
import tracemalloc

import pytest


def _hold(path, *rest):
    """Runs in the worker: notes its process, makes a scan reader's temporary folder, and ends only once
    path + ".end" exists."""
    os.mkdir(tempfile.mkdtemp(prefix="tavro_usd_") + "/scan")
    with open(path, "w") as f:
        f.write(str(os.getpid()))
    while not os.path.exists(path + ".end"):
        time.sleep(0.01)
    return path


async def _started(path):
    for _ in range(1000):
        if os.path.exists(path) and open(path).read():
            return int(open(path).read())
        await asyncio.sleep(0.01)
    raise AssertionError("the job never started: " + path)


async def _gone(pid):
    for _ in range(500):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        await asyncio.sleep(0.01)
    return False


@pytest.fixture
def tool(load_tool, monkeypatch, tmp_path):
    mod = load_tool("tools/tavro_3d.py")
    mod._set_lang("en")
    mod._STOP_POLL_S = 0.02
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))  # where the jobs' folders go
    monkeypatch.setenv("TMPDIR", str(temp))
    mod._work_limits(512, 60)
    return mod


class _Status:
    def __init__(self):
        self.lines = []
        self.stage = ""

    async def status(self, text, done=False):
        self.lines.append(text)
        self.stage = text


async def _part_call(t, spec):
    """design_part, whose part maker is the held job: the road of a tool call into the worker."""
    return await t.Tools().design_part(spec=spec, __user__={"id": "u1"}, __metadata__={"chat_id": "c"})


@pytest.mark.parametrize("forked", [False, True])
@pytest.mark.parametrize("call", ["worker", "check", "part"])
@pytest.mark.parametrize("stop", ["queue", "chat"])
async def test_a_stop_or_a_queue_cancel_ends_the_child_of_every_worker_call(tool, monkeypatch, tmp_path, forked, call,
                                                                            stop):
    t = tool
    if forked:
        monkeypatch.setattr(t, "_WORK_SOURCE", None)
    cancel = {"now": False}
    monkeypatch.setattr(t, "_check_cancel", lambda url: cancel["now"])
    pid_file = str(tmp_path / "job")
    if call == "worker":
        coro = t._worker(_hold, pid_file)
    elif call == "check":
        async def fetch(v, ref):
            return pid_file

        monkeypatch.setattr(t, "_fetch_3d", fetch)
        monkeypatch.setattr(t, "_mesh_check", _hold)
        coro = t._check_ref(type("V", (), {"comfyui_url": "http://127.0.0.1:9"})(), "r", b"png", None)
    else:
        monkeypatch.setattr(t, "_make_part", _hold)
        coro = _part_call(t, pid_file)
    task = asyncio.ensure_future(coro)
    pid = await _started(pid_file)
    if stop == "queue":
        cancel["now"] = True
    else:
        task.cancel()
    try:
        got = await asyncio.wait_for(task, 10)
    except (asyncio.CancelledError, t.Cancelled):
        got = None
    if got is not None:  # a tool call answers with its error
        assert got["status"] == "error", got
    assert await _gone(pid), (call, stop)
    for _ in range(200):
        if not t._WORK_SLOTS.held:
            break
        await asyncio.sleep(0.01)
    assert t._WORK_SLOTS.held == []  # the slot is free for the next job
    assert os.listdir(tempfile.tempdir) == []  # and the job's temporary files are gone with it


@pytest.mark.parametrize("forked", [False, True])
def test_a_job_past_its_deadline_leaves_no_temporary_folder(tool, monkeypatch, tmp_path, forked):
    if forked:
        monkeypatch.setattr(tool, "_WORK_SOURCE", None)
    # the deadline counts from the child's start, its interpreter and libraries included: long
    # enough for those on a busy machine, so the job itself is what runs past it
    tool._work_limits(256, 8)
    with pytest.raises(tool.WorkLimitError):
        tool._in_worker(_hold, str(tmp_path / "job"))
    assert os.path.exists(str(tmp_path / "job"))  # it ran, and made its folder
    assert os.listdir(tempfile.tempdir) == []


def test_the_input_goes_to_the_child_without_copies(tool):
    data = b"\1" * (48 * 1024 * 1024)
    tracemalloc.start()
    try:
        assert tool._in_worker(len, data) == len(data)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < len(data) // 4, peak / 2.0 ** 20


async def test_waiting_for_the_worker_holds_no_thread_and_each_user_one_slot_while_others_wait(tool, tmp_path):
    t = tool
    done = []

    async def job(user, name, emit=None):
        t._work_status(emit, {"id": user})
        got = await t._worker(_hold, str(tmp_path / name))
        done.append(name)
        return got

    a1 = asyncio.ensure_future(job("ann", "a1"))
    await _started(str(tmp_path / "a1"))
    a2 = asyncio.ensure_future(job("ann", "a2"))  # nobody else waits: Ann may take the second slot
    await _started(str(tmp_path / "a2"))
    a3 = asyncio.ensure_future(job("ann", "a3"))
    await asyncio.sleep(0.1)
    shown = _Status()
    b1 = asyncio.ensure_future(job("bob", "b1", shown))
    # many more waiting calls than the default pool has threads
    crowd = [asyncio.ensure_future(job("u%d" % k, "crowd%d" % k)) for k in range(40)]
    await asyncio.sleep(0.2)
    # the default pool still serves the chat server (its sign-in check, its uploads)
    assert await asyncio.wait_for(asyncio.to_thread(lambda: "served"), 2) == "served"
    assert shown.lines and shown.lines[0] == "Waiting for the 3D worker, 2 ahead", shown.lines
    for task in crowd:
        task.cancel()
    await asyncio.gather(*crowd, return_exceptions=True)
    open(str(tmp_path / "a1.end"), "w").close()
    await asyncio.wait_for(a1, 10)
    # Bob, who holds nothing, goes before Ann's third job although it came first
    await _started(str(tmp_path / "b1"))
    assert not os.path.exists(str(tmp_path / "a3"))
    for name in ("a2", "b1", "a3"):
        open(str(tmp_path / (name + ".end")), "w").close()
    await asyncio.wait_for(asyncio.gather(a2, b1, a3), 20)
    assert t._WORK_SLOTS.held == [] and t._WORK_SLOTS.waiting == []


async def test_the_second_slot_stays_free_for_another_user_who_used_the_worker_lately(tool, tmp_path):
    t = tool

    async def job(user, name):
        t._work_status(None, {"id": user})
        return await t._worker(_hold, str(tmp_path / name))

    t._work_status(None, {"id": "bob"})
    assert await t._worker(len, b"box") == 3  # Bob made a box a moment ago and is typing his next request
    a1 = asyncio.ensure_future(job("ann", "a1"))
    await _started(str(tmp_path / "a1"))
    a2 = asyncio.ensure_future(job("ann", "a2"))
    await asyncio.sleep(3 * t._STOP_POLL_S)
    assert not os.path.exists(str(tmp_path / "a2")) and len(t._WORK_SLOTS.held) == 1  # the slot waits for Bob
    b1 = asyncio.ensure_future(job("bob", "b1"))
    await _started(str(tmp_path / "b1"))  # at once, not after Ann's jobs
    open(str(tmp_path / "b1.end"), "w").close()
    await asyncio.wait_for(b1, 10)
    t._SLOT_RECENT_S = 0.0  # two quiet minutes later Ann may have both
    await _started(str(tmp_path / "a2"))
    for name in ("a1", "a2"):
        open(str(tmp_path / (name + ".end")), "w").close()
    await asyncio.wait_for(asyncio.gather(a1, a2), 20)
    assert t._WORK_SLOTS.held == [] and t._WORK_SLOTS.waiting == []


async def test_a_job_with_a_free_slot_shows_no_wait(tool):
    shown = _Status()
    tool._work_status(shown, {"id": "ann"})
    assert await tool._worker(len, b"abc") == 3
    assert shown.lines == []


async def test_a_thread_waiting_for_a_slot_shows_its_wait_on_the_call_s_own_loop(tool, tmp_path):
    """A picture decoded in the worker from a thread (asyncio.to_thread) waits on a loop of its own; the chat
    server's emitter is the call's loop's and only ever runs there."""
    t = tool
    home = asyncio.get_running_loop()
    seen = []

    class Emit:
        stage = ""

        async def status(self, text, done=False):
            seen.append((text, asyncio.get_running_loop() is home))

    async def job(user, name):
        t._work_status(None, {"id": user})
        return await t._worker(_hold, str(tmp_path / name))

    held = [asyncio.ensure_future(job(u, u)) for u in ("ann", "bob")]
    for u in ("ann", "bob"):
        await _started(str(tmp_path / u))
    t._work_status(Emit(), {"id": "cat"})
    picture = asyncio.ensure_future(asyncio.to_thread(t._in_worker, len, b"xy"))
    await asyncio.sleep(0.3)
    assert not picture.done()  # it waits, and the loop goes on serving
    open(str(tmp_path / "ann.end"), "w").close()
    assert await asyncio.wait_for(picture, 10) == 2
    open(str(tmp_path / "bob.end"), "w").close()
    await asyncio.gather(*held)
    await asyncio.sleep(0.05)
    assert seen and seen[0] == ("Waiting for the 3D worker, 2 ahead", True), seen
    assert all(on_home for _, on_home in seen), seen


async def test_large_pictures_waiting_for_a_slot_hold_none_of_the_default_pool(tool, tmp_path, monkeypatch):
    """A picture too large to decode in the chat server waits for a worker slot on the event loop: a crowd of them
    behind two long jobs leaves the default pool's threads to the chat server (its sign-in check, its uploads)."""
    import io

    from PIL import Image

    t = tool
    buf = io.BytesIO()
    Image.new("RGB", (4200, 3200), (200, 120, 40)).save(buf, "PNG")
    big = buf.getvalue()
    uploaded = []

    async def upload(v, png, *rest):
        uploaded.append(len(png))
        return "tavro/x.png"

    monkeypatch.setattr(t, "_upload_3d", upload)

    async def job(user, name):
        t._work_status(None, {"id": user})
        return await t._worker(_hold, str(tmp_path / name))

    held = [asyncio.ensure_future(job(u, u)) for u in ("ann", "bob")]
    for u in ("ann", "bob"):
        await _started(str(tmp_path / u))
    crowd = []
    for k in range(16):
        t._work_status(None, {"id": "u%d" % k})
        crowd.append(asyncio.ensure_future(t._upload_refs(None, [big])))
    await asyncio.sleep(1)
    try:
        assert await asyncio.wait_for(asyncio.to_thread(lambda: "served"), 2) == "served"
        assert not uploaded  # they wait for the worker
    finally:
        for name in ("ann", "bob"):
            open(str(tmp_path / (name + ".end")), "w").close()
        await asyncio.gather(*held)
    await asyncio.wait_for(asyncio.gather(*crowd[:2]), 60)
    for task in crowd[2:]:
        task.cancel()
    await asyncio.gather(*crowd, return_exceptions=True)
    assert len(uploaded) >= 2


def _whereabouts(mark=None):
    """Runs in the worker: who the child is, what it found loaded, and whether an earlier job's mark is there."""
    import sys

    found = getattr(sys, "_tavro_job_mark", None)
    if mark:
        sys._tavro_job_mark = mark
    return {"pid": os.getpid(), "parent": os.getppid(), "found": found,
            "mesh": [m for m in ("trimesh", "manifold3d", "scipy.sparse") if m in sys.modules]}


@pytest.mark.parametrize("target, mesh", [("tools/tavro_3d.py", ["trimesh", "manifold3d", "scipy.sparse"]),
                                          ("tools/tavro_images.py", [])])
def test_each_job_is_a_fresh_fork_of_one_warm_process_holding_only_its_tool_s_libraries(load_tool, target, mesh):
    t = load_tool(target)
    t._work_limits(512, 120)
    first = t._in_worker(_whereabouts, "left by the first job")
    second = t._in_worker(_whereabouts)
    # both children come from the one warm process, never from the chat server itself
    assert first["parent"] == second["parent"] != os.getpid()
    assert first["pid"] != second["pid"]
    assert second["found"] is None  # nothing of one job is in the process the next one runs in
    # the 3D tool's jobs find the mesh libraries loaded; the picture tool's jobs never load them
    assert first["mesh"] == mesh and second["mesh"] == mesh


def test_a_warm_process_that_died_is_started_again_and_none_is_left_behind(tool, tmp_path):
    import signal
    import subprocess
    import sys

    tool._work_limits(512, 120)
    warm = tool._in_worker(_whereabouts)["parent"]
    os.kill(warm, signal.SIGKILL)
    again = tool._in_worker(_whereabouts)
    assert again["parent"] != warm and again["pid"] > 0
    # a chat server that ends takes its warm process with it
    script = tmp_path / "server.py"
    script.write_text(
        "import sys, os\n"
        "sys.path[:0] = %r\n"
        "from conftest import assemble\n"
        "import types\n"
        "m = types.ModuleType('tavro_ends')\n"
        "m.__file__ = %r\n"
        "sys.modules['tavro_ends'] = m\n"
        "exec(compile(assemble('tools/tavro_images.py'), 'tavro_images.py', 'exec'), m.__dict__)\n"
        "m._work_limits(256, 60)\n"
        "print(m._in_worker(os.getppid))\n" % ([os.path.dirname(__file__)], tool.__file__))
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    gone = int(out.stdout.split()[-1])
    for _ in range(500):
        if not os.path.exists("/proc/%d" % gone) or "Z" in open("/proc/%d/stat" % gone).read().split()[2]:
            break
        time.sleep(0.01)
    else:
        raise AssertionError("the warm process outlived its chat server")


def test_without_a_warm_process_a_job_starts_its_own_interpreter(tool, load_tool, monkeypatch):
    def none():
        raise OSError("no warm process here")

    monkeypatch.setattr(tool, "_warm_process", none)
    tool._work_limits(512, 120)
    got = tool._in_worker(_whereabouts, "mark")
    assert got["parent"] == os.getpid()  # the chat server's own child, a fresh interpreter
    assert got["found"] is None and got["mesh"] == ["trimesh", "manifold3d", "scipy.sparse"]
    # and a picture job on that road loads no mesh library either
    pictures = load_tool("tools/tavro_images.py")
    monkeypatch.setattr(pictures, "_warm_process", none)
    pictures._work_limits(512, 120)
    assert pictures._in_worker(_whereabouts)["mesh"] == []


def _spawning(path):
    """Runs in the worker: starts a program of its own (in its session), notes its pid, and waits."""
    import subprocess

    helper = subprocess.Popen(["sleep", "300"])
    with open(path, "w") as f:
        f.write(str(helper.pid))
    helper.wait()


@pytest.mark.parametrize("warm", [True, False])
@pytest.mark.parametrize("end", ["stop", "deadline"])
async def test_a_stop_or_the_deadline_ends_the_programs_a_job_started_too(tool, monkeypatch, tmp_path, warm, end):
    monkeypatch.setattr(tool, "_WORK_WARM", warm)
    tool._work_limits(512, 120 if end == "stop" else 15)
    pid_file = str(tmp_path / "helper")
    task = asyncio.ensure_future(tool._worker(_spawning, pid_file))
    helper = await _started(pid_file)
    if end == "stop":
        task.cancel()
    with pytest.raises((asyncio.CancelledError, tool.WorkLimitError)):
        await asyncio.wait_for(task, 40)
    assert await _gone(helper)


def test_a_job_retried_on_a_new_warm_process_gets_pipes_no_orphaned_fork_holds(tool, monkeypatch):
    import socket
    import threading

    # a warm process that forked and then died before it answered: its fork still holds what it was sent
    ours, theirs = socket.socketpair()
    held, orphan = [], []

    def dying():
        _, fds, _, _ = socket.recv_fds(theirs, 1, 2)
        held.extend(os.fstat(fd).st_ino for fd in fds)
        orphan.extend(fds)
        theirs.close()

    threading.Thread(target=dying, daemon=True).start()
    warm = tool._warm_process()
    warm.proc = type("Dead", (), {"poll": lambda s: None, "kill": lambda s: None, "wait": lambda s, t=None: 0})()
    warm.sock = ours
    fed = []
    feed = tool._feed
    monkeypatch.setattr(tool, "_feed", lambda pipe, *a: (fed.append(os.fstat(pipe.fileno()).st_ino), feed(pipe, *a)))
    tool._work_limits(512, 120)
    try:
        assert tool._in_worker(_whereabouts)["pid"] > 0
        assert len(held) == 2 and fed and fed[0] not in held
    finally:
        for fd in orphan:
            os.close(fd)


def test_a_call_after_a_reload_does_not_wait_for_the_old_text_s_warm_process(load_tool, monkeypatch):
    import sys
    import threading
    import types

    old = load_tool("tools/tavro_images.py")
    starting = old._warm_process()
    new = load_tool("tools/tavro_images.py")
    monkeypatch.setitem(sys.modules, "open_webui", types.ModuleType("open_webui"))  # inside the chat server
    with starting.lock:  # the old text's warm process is still loading
        call = threading.Thread(target=new._work_status, args=(None, {"id": "u"}), daemon=True)
        call.start()
        call.join(30)
        # the call runs on the chat server's event loop: it never waits for that
        assert not call.is_alive()


def test_tools_posted_again_through_open_webui_s_loader_keep_one_warm_process_each(tmp_path):
    from test_build import ROOT, WEBUI_PY, webui_run

    if WEBUI_PY is None:
        pytest.skip("Open WebUI is not installed (.venv-webui or TAVRO_WEBUI_PYTHON)")
    files = [os.path.join(ROOT, "openwebui", "tools", n) for n in ("tavro_3d.py", "tavro_images.py")]
    rounds = webui_run("owui_reload.py", files, tmp_path, timeout=600)["rounds"]
    for r in rounds[:3] + rounds[4:]:
        # after a job, one warm process per tool, the one the job came from, whatever loads came before
        assert len(r["warm"]) == 2 and sorted(r["parents"].values()) == r["warm"], rounds
    # a new text ends the old text's process, even before a job of its own; the same text again keeps it
    assert not set(rounds[0]["warm"]) & set(rounds[1]["warm"])
    assert rounds[2]["warm"] == rounds[1]["warm"]
    assert rounds[3]["warm"] == [], rounds


async def test_a_job_holding_the_gpu_slot_takes_a_free_worker_slot_and_another_users_picture_does_not_wait(tool,
                                                                                                            tmp_path):
    t = tool
    t._QUEUE.point(str(tmp_path / "queue.json"))
    t._work_status(None, {"id": "bob"})
    assert await t._worker(len, b"box") == 3  # Bob used the worker a moment ago: the second slot is kept for him

    async def long_job():
        t._work_status(None, {"id": "ann"})
        return await t._worker(_hold, str(tmp_path / "a1"))  # Ann's print preparation in another chat

    async def preview():  # Ann's preview: the drawing, then the frame fit in the worker, inside the GPU slot
        t._work_status(None, {"id": "ann"})
        async with t._QUEUE.slot("Ann", "preview", _Status(), "3d-preview", 1, "", uid="ann"):
            return await t._worker(len, b"fitted")

    a1 = asyncio.ensure_future(long_job())
    await _started(str(tmp_path / "a1"))
    fit = asyncio.ensure_future(preview())
    await asyncio.sleep(0.05)
    asked = time.monotonic()

    async def picture():  # Carl's picture needs the card alone
        async with t._QUEUE.slot("Carl", "a cat", _Status(), "image", 1, "", uid="carl"):
            return time.monotonic() - asked

    carl = asyncio.ensure_future(picture())
    await asyncio.wait({carl}, timeout=2.0)
    open(str(tmp_path / "a1.end"), "w").close()  # Ann's long job ends after 2 s
    waited = await asyncio.wait_for(carl, 20)
    assert await asyncio.wait_for(fit, 20) == 6 and waited < 1.0, waited
    await asyncio.wait_for(a1, 20)
    assert t._WORK_SLOTS.held == [] and t._WORK_SLOTS.waiting == []


@pytest.mark.parametrize("busy", [0, 1, 2])
async def test_another_user_s_picture_never_waits_for_the_worker_behind_the_gpu_slot(tool, tmp_path, busy):
    """Other users' print preparations fill none, one or both worker slots while Ann's preview, holding the card,
    needs the worker: Carl's picture, which needs the card alone, starts as soon as her preview is done."""
    t = tool
    t._QUEUE.point(str(tmp_path / "queue.json"))
    t._work_status(None, {"id": "ann"})
    assert await t._worker(len, b"warm") == 4  # the warm process is up, as the chat server starts it at once

    async def long_job(user, name):
        t._work_status(None, {"id": user})
        return await t._worker(_hold, str(tmp_path / name))

    others = [asyncio.ensure_future(long_job(u, u + "1")) for u in ("bob", "dan")[:busy]]
    for u in ("bob", "dan")[:busy]:
        await _started(str(tmp_path / (u + "1")))
    drew = asyncio.Event()

    async def preview():  # the drawing, then the frame fit in the worker, inside the GPU slot
        t._work_status(None, {"id": "ann"})
        async with t._QUEUE.slot("Ann", "preview", _Status(), "3d-preview", 1, "", uid="ann"):
            drew.set()
            return await t._worker(len, b"fitted")

    fit = asyncio.ensure_future(preview())
    await drew.wait()
    asked = time.monotonic()

    async def picture():
        async with t._QUEUE.slot("Carl", "a cat", _Status(), "image", 1, "", uid="carl"):
            return time.monotonic() - asked

    carl = asyncio.ensure_future(picture())
    await asyncio.wait({carl}, timeout=3.0)
    for u in ("bob", "dan")[:busy]:
        open(str(tmp_path / (u + "1.end")), "w").close()  # the print preparations end after 3 s
    waited = await asyncio.wait_for(carl, 20)
    print("busy worker slots %d: Carl's picture waited %.2f s" % (busy, waited))
    assert await asyncio.wait_for(fit, 20) == 6 and waited < 1.0, waited
    await asyncio.wait_for(asyncio.gather(*others), 20)
    assert t._WORK_SLOTS.held == [] and t._WORK_SLOTS.spare is None and t._WORK_SLOTS.waiting == []
