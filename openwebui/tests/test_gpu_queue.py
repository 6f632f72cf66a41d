"""The shared GPU job queue: order, commands, published state and learnt estimates."""
import asyncio
import json
import os
import sys
import time

import pytest


@pytest.fixture
def mod(load_tool):
    m = load_tool("tools/tavro_3d.py")
    m._WAIT_S = 0.02
    return m


@pytest.fixture
def queue(mod, data_dir):
    q = mod._QUEUE
    q.point(str(data_dir / "queue.json"))
    return q


def read_queue(data_dir):
    text = (data_dir / "queue.json").read_text(encoding="utf-8")
    assert "\n" not in text.strip()
    return json.loads(text)


def write_cmds(data_dir, *cmds):
    """Writes queue_cmd.json as the launcher does, with a new modification time each call."""
    path = data_dir / "queue_cmd.json"
    body = {"cmds": [dict(c, t=int(time.time())) for c in cmds]}
    path.write_text(json.dumps(body, separators=(",", ":")), encoding="utf-8")
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000 * (1 + len(cmds)) + time.monotonic_ns() % 1000))


def test_shared_objects_live_on_sys_for_both_tools(load_tool):
    a, b = load_tool("tools/tavro_3d.py"), load_tool("tools/tavro_images.py")
    assert a._QUEUE is b._QUEUE is sys._tavro_gpu_queue
    assert a.Cancelled is b.Cancelled is sys._tavro_cancelled
    assert a._CURRENT_JOB is b._CURRENT_JOB is sys._tavro_current_job
    assert a._CURRENT_JOB.name == "tavro_job"


@pytest.mark.parametrize(
    "kind, units, seconds",
    [
        ("image:zimage", 1, 15),
        ("image:lustify-krea", 1, 60),
        ("image:krea2", 2, 120),
        ("video:rapid", 10, 14),
        ("gif:wan", 10, 18),
        ("3d:normal", 1, 180),
        ("3d-mv:high", 1, 300),
        ("3d-preview", 2, 50),
        ("edit:best", 2, 360),
        ("edit:fast", 1, 25),
        ("edit:other", 1, 30),
        ("scan:print", 1, 30),
        ("video-frames", 14, 42),
    ],
)
def test_default_estimates(queue, kind, units, seconds):
    assert queue.estimate(kind, units) == pytest.approx(seconds)


@pytest.mark.parametrize(
    "frames, steps, size, cfg, gif, units",
    [
        (81, 4, (832, 480), 1, False, 81),
        (81, 8, (832, 480), 1, False, 162),  # twice the steps: twice the work
        (81, 4, (1280, 720), 1, False, 81 * 1280 * 720 / 399360),
        (81, 4, (832, 480), 3.5, False, 162),  # a real CFG runs the model twice per step
        (81, None, (832, 480), 1, False, 81),  # steps missing: 4
        (81, 0, (832, 480), 1, False, 81 / 4),  # at least 1 step
        (33, 4, (512, 512), 1, True, 33),  # GIFs are measured at 512 x 512
    ],
)
def test_wan_units(mod, frames, steps, size, cfg, gif, units):
    assert mod._wan_units(frames, steps, *size, cfg, gif=gif) == pytest.approx(units)


def test_learning_folds_rates_and_keeps_them_in_timings(mod, queue, data_dir):
    for rate, stored in ((12, 12), (20, 15.2)):
        job = {"kind": "image:zimage", "units": 2, "started": time.time() - rate * 2, "cancelled": False, "ok": True}
        queue._learn(job)
        assert queue.estimate("image:zimage", 1) == pytest.approx(stored, abs=0.01)
    text = (data_dir / "studio" / "timings.json").read_text(encoding="utf-8")
    assert text.startswith('{\n "image:zimage": ')
    assert json.loads(text)["image:zimage"] == pytest.approx(15.2, abs=0.01)
    # a cancelled, failed or never started job is not learnt
    for bad in ({"cancelled": True}, {"ok": False}, {"started": None}):
        queue._learn({"kind": "image:zimage", "units": 1, "started": time.time() - 500, "cancelled": False,
                      "ok": True, **bad})
    assert queue.estimate("image:zimage", 1) == pytest.approx(15.2, abs=0.01)
    # a new process reads the table back
    fresh = mod._GpuQueue()
    fresh.point(str(data_dir / "queue.json"))
    assert fresh.estimate("image:zimage", 3) == pytest.approx(45.6, abs=0.03)


def test_broken_timings_give_defaults(queue, data_dir):
    (data_dir / "studio").mkdir()
    (data_dir / "studio" / "timings.json").write_text("{broken", encoding="utf-8")
    assert queue.estimate("image:x", 1) == 15


async def test_jobs_run_one_at_a_time_in_order(mod, queue, data_dir, events):
    emit = mod._Emitter(events)
    log, seen = [], []

    async def job(name, kind):
        async with queue.slot("ann", name, emit, kind=kind) as rec:
            assert mod._CURRENT_JOB.get() is rec
            log.append(("start", name))
            await asyncio.sleep(0.05)
            seen.append(read_queue(data_dir)["jobs"])
            log.append(("end", name))

    tasks = []
    for i, kind in enumerate(("image:a", "edit:fast", "video:rapid")):
        tasks.append(asyncio.create_task(job(f"j{i}", kind)))
        await asyncio.sleep(0)
    await asyncio.gather(*tasks)
    assert log == [("start", "j0"), ("end", "j0"), ("start", "j1"), ("end", "j1"), ("start", "j2"), ("end", "j2")]
    first = seen[0]
    assert [j["what"] for j in first] == ["j0", "j1", "j2"]
    assert first[0]["running"] and first[0]["starts_in_s"] == 0 and first[0]["eta_s"] == 15
    assert first[0]["left_s"] == 15 - first[0]["running_s"]
    assert first[1] == dict(first[1], running=False, running_s=0, eta_s=25, left_s=25, starts_in_s=15)
    assert first[2]["starts_in_s"] == 40
    assert set(first[0]) == {"id", "who", "what", "running", "waited_s", "running_s", "eta_s", "left_s", "starts_in_s"}
    assert read_queue(data_dir)["jobs"] == []
    assert mod._CURRENT_JOB.get() is None
    waits = [s for s in events.statuses() if "Queued" in s or "В очереди" in s]
    assert waits and waits[0].startswith("⏳ ")


async def test_waiting_status_names_another_users_running_job_by_its_kind_only(mod, queue):
    mod._set_lang("en")
    queue.jobs = [
        {"id": "a1", "who": "bob", "what": "Video: a cat", "created": time.time() - 5, "started": time.time() - 5,
         "kind": "video:rapid", "units": 1, "eta": 40.0, "cancelled": False, "ok": False},
        {"id": "b2", "who": "ann", "what": "Image: dog", "created": time.time(), "started": None,
         "kind": "image:x", "units": 1, "eta": 15.0, "cancelled": True, "ok": False},
        {"id": "c3", "who": "ann", "what": "Image: fox", "created": time.time(), "started": None,
         "kind": "image:x", "units": 1, "eta": 15.0, "cancelled": False, "ok": False},
    ]
    # the cancelled job before it does not count in the number, but its time does
    assert queue._status_text(queue.jobs[2]) == ("Queued: you are number 2, starts in ~50 s · now running: another "
                                                 "user's video")
    queue.jobs[0]["who"] = "ann"
    assert queue._status_text(queue.jobs[2]).endswith("now running: Video: a cat")
    queue.jobs[0]["uid"], queue.jobs[2]["uid"] = "u2", "u1"  # the same shown name, two users
    assert queue._status_text(queue.jobs[2]).endswith("now running: another user's video")
    mod._set_lang("ru")
    assert queue._status_text(queue.jobs[2]).endswith("сейчас идёт: видео другого пользователя")


async def test_cancel_command_removes_a_waiting_job(mod, queue, data_dir, events):
    emit = mod._Emitter(events)
    release = asyncio.Event()
    started = asyncio.Event()

    async def first():
        async with queue.slot("ann", "first", emit):
            started.set()
            await release.wait()

    async def second():
        async with queue.slot("bob", "second", emit):
            raise AssertionError("a cancelled job must not run")

    t1 = asyncio.create_task(first())
    await started.wait()
    t2 = asyncio.create_task(second())
    await asyncio.sleep(0.05)
    victim = queue.jobs[1]["id"]
    write_cmds(data_dir, {"cid": "c1", "op": "cancel", "id": victim, "before": ""})
    with pytest.raises(mod.Cancelled, match="job cancelled in the queue"):
        await t2
    assert [j["what"] for j in read_queue(data_dir)["jobs"]] == ["first"]
    release.set()
    await t1


async def test_stopped_chat_leaves_the_queue(mod, queue, data_dir, events):
    emit = mod._Emitter(events)
    release = asyncio.Event()

    async def holder():
        async with queue.slot("ann", "first", emit):
            await release.wait()

    async def waiter():
        async with queue.slot("bob", "second", emit):
            pass

    t1 = asyncio.create_task(holder())
    await asyncio.sleep(0.01)
    t2 = asyncio.create_task(waiter())
    await asyncio.sleep(0.05)
    t2.cancel()  # the user stopped the chat's answer
    with pytest.raises(asyncio.CancelledError):
        await t2
    assert [j["what"] for j in queue.jobs] == ["first"]
    release.set()
    await t1
    # the queue is free again
    async with queue.slot("cid", "third", emit):
        pass


async def test_waiting_answer_stopped_twice_while_woken_leaves_the_lock_free(mod, queue, events):
    """A waiting job stopped (twice) just as it is woken leaves only once it holds the queue's lock again:
    leaving without it releases another call's hold, and a job can then be left in the list for good."""
    emit = mod._Emitter(events)
    release = asyncio.Event()

    async def holder():
        async with queue.slot("ann", "first", emit):
            await release.wait()

    async def waiter():
        async with queue.slot("bob", "second", emit):
            pass

    t1 = asyncio.create_task(holder())
    await asyncio.sleep(0.01)
    t2 = asyncio.create_task(waiter())
    await asyncio.sleep(0.01)
    await queue.cond.acquire()
    queue.cond.notify_all()  # the waiter is woken, and needs the lock back...
    await asyncio.sleep(0.01)
    t2.cancel()  # ...while its answer is stopped, twice
    await asyncio.sleep(0.01)
    t2.cancel()
    await asyncio.sleep(0.01)
    # nobody changes the list while another call holds the lock; the stopped one leaves once it has it
    assert [j["what"] for j in queue.jobs] == ["first", "second"]
    queue.cond.release()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(t2, 1)
    release.set()
    await asyncio.wait_for(t1, 1)
    assert not queue.cond.locked() and queue.jobs == []
    async with asyncio.timeout(1):
        async with queue.slot("cid", "third", emit):
            pass


def _job(mod, jid, started=False, cancelled=False):
    return {"id": jid, "who": "u", "what": jid, "created": time.time(), "started": time.time() if started else None,
            "kind": "image:x", "units": 1, "eta": 15.0, "cancelled": cancelled, "ok": False}


@pytest.mark.parametrize(
    "op, jid, before, order, changed",
    [
        ("move", "d", "b", ["a", "d", "b", "c"], True),
        ("move", "b", "", ["a", "c", "d", "b"], True),
        ("move", "b", "nobody", ["a", "c", "d", "b"], True),
        ("move", "d", "a", ["a", "d", "b", "c"], True),  # never in front of the running job
        ("move", "a", "", ["a", "b", "c", "d"], False),  # a running job stays
        ("move", "d", "", ["a", "b", "c", "d"], False),
        ("cancel", "zz", None, ["a", "b", "c", "d"], False),
        ("jump", "b", None, ["a", "b", "c", "d"], False),
    ],
)
def test_apply_commands(mod, queue, op, jid, before, order, changed):
    queue.jobs = [_job(mod, "a", started=True), _job(mod, "b"), _job(mod, "c"), _job(mod, "d")]
    assert queue.apply(op, jid, before) is changed
    assert [j["id"] for j in queue.jobs] == order


@pytest.mark.parametrize("prompt_id, interrupts", [("p-ours", [{"prompt_id": "p-ours"}]), (None, [])])
async def test_cancel_of_running_job_interrupts_only_its_own_prompt(mod, queue, comfy, prompt_id, interrupts):
    """A bare /interrupt would stop whatever ComfyUI runs, another client's prompt included."""
    queue.jobs = [dict(_job(mod, "a", started=True), prompt_id=prompt_id)]
    assert queue.apply("cancel", "a", None, comfy.url)
    assert queue.jobs[0]["cancelled"] and not queue.apply("cancel", "a", None, comfy.url)
    for _ in range(30):
        await asyncio.sleep(0.01)
        if comfy.calls("POST", "/interrupt"):
            break
    assert comfy.calls("POST", "/interrupt") == interrupts


def test_commands_are_applied_once_and_only_on_change(mod, queue, data_dir):
    write_cmds(data_dir, {"cid": "k1", "op": "cancel", "id": "late", "before": ""})
    assert queue.poll_commands() is False  # no such job: done, never applied later
    queue.jobs = [_job(mod, "late")]
    write_cmds(data_dir, {"cid": "k1", "op": "cancel", "id": "late", "before": ""})
    assert queue.poll_commands() is False and not queue.jobs[0]["cancelled"]
    write_cmds(data_dir, {"cid": "k1", "op": "cancel", "id": "late"}, {"cid": "k2", "op": "cancel", "id": "late"})
    assert queue.poll_commands() is True and queue.jobs[0]["cancelled"]
    assert queue.poll_commands() is False  # same modification time: not read again
    (data_dir / "queue_cmd.json").write_text("{not json", encoding="utf-8")
    os.utime(data_dir / "queue_cmd.json", ns=(1, 10**18))
    assert queue.poll_commands() is False


async def test_no_queue_file_still_serialises_and_writes_nothing(mod, data_dir, events):
    q = mod._QUEUE
    q.point("")
    emit = mod._Emitter(events)
    order = []

    async def job(n):
        async with q.slot("u", n, emit, kind="image:x"):
            order.append(n)
            await asyncio.sleep(0.02)
            order.append(n)

    await asyncio.gather(job("a"), job("b"))
    assert order == ["a", "a", "b", "b"]
    assert q.estimate("image:x", 1) == 15 and q.timings is None
    assert list(data_dir.iterdir()) == []


async def test_card_waits_for_a_cancelled_running_job(mod, queue, events):
    emit = mod._Emitter(events)
    release = asyncio.Event()
    got = []

    async def first():
        async with queue.slot("ann", "first", emit) as job:
            job["cancelled"] = True  # cancelled while running: it still cleans up first
            await release.wait()
            got.append("first done")

    async def second():
        async with queue.slot("bob", "second", emit):
            got.append("second")

    t1 = asyncio.create_task(first())
    await asyncio.sleep(0.01)
    t2 = asyncio.create_task(second())
    await asyncio.sleep(0.1)
    assert got == []
    release.set()
    await asyncio.gather(t1, t2)
    assert got == ["first done", "second"]


def test_cancel_for_marks_only_that_users_live_jobs(mod, queue):
    queue.jobs = [_job(mod, "a"), _job(mod, "b"), _job(mod, "c", cancelled=True)]
    queue.jobs[1]["who"] = "other"
    assert [j["id"] for j in queue.cancel_for("u")] == ["a"]
    assert [j["cancelled"] for j in queue.jobs] == [True, False, True]


@pytest.mark.parametrize(
    "job_uid, caller_uid, caller_name, hit",
    [
        ("id-1", "id-1", "someone else", True),  # the id decides, not the shown name
        ("id-1", "id-2", "u", False),  # a namesake with another id
        ("id-1", None, "u", False),  # a caller without an id cannot take a user's job by name
        (None, "id-2", "u", False),  # nor can a signed-in user take an anonymous job
        (None, None, "u", True),  # callers without ids share their name ("guest")
        (None, None, "other", False),
    ],
)
def test_cancel_for_goes_by_user_id(mod, queue, job_uid, caller_uid, caller_name, hit):
    job = _job(mod, "a")
    if job_uid:
        job["uid"] = job_uid
    queue.jobs = [job]
    assert bool(queue.cancel_for(caller_name, uid=caller_uid)) is hit
    assert job["cancelled"] is hit


async def test_stopped_answer_leaves_even_when_cancelled_again_at_release(mod, queue, events):
    """The running job's release takes no lock it could be cancelled on: a job left in the list would
    hold the card from every later job."""
    emit = mod._Emitter(events)
    inside = asyncio.Event()

    async def running():
        async with queue.slot("ann", "first", emit):
            inside.set()
            await asyncio.sleep(60)

    t1 = asyncio.create_task(running())
    await inside.wait()
    await queue.cond.acquire()  # another call holds the queue (it sends a status line) right then
    try:
        t1.cancel()  # the user stops the answer...
        await asyncio.sleep(0.01)
        t1.cancel()  # ...and the chat server cancels the task once more
        await asyncio.sleep(0.01)
        assert t1.done() and queue.jobs == []
    finally:
        queue.cond.release()
    async with queue.slot("bob", "second", emit):  # the card is free for the next job
        assert [j["what"] for j in queue.snapshot()] == ["second"]


async def test_slot_records_the_user_id(mod, queue, events, data_dir):
    async with queue.slot("u", "w", mod._Emitter(events), uid="id-7") as job:
        assert job["uid"] == "id-7"
        # queue.json carries it, so the panel decides a cancel by id; the row keeps its order of keys
        row = queue.snapshot()[0]
        assert row["uid"] == "id-7" and list(row)[:3] == ["id", "who", "what"]
        assert read_queue(data_dir)["jobs"][0]["uid"] == "id-7"
    async with queue.slot("u", "w", mod._Emitter(events)) as job:
        assert "uid" not in job
        assert "uid" not in queue.snapshot()[0]  # no id, no key: the panel falls back to the name
