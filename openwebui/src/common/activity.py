# What the chats are doing now, shared by the filter and the tools; keys "chat:<message id>" and "pe:<hex>".
_ACTIVITY = _shared("activity", dict)
# when each entry last heard from its chat: an entry is dropped only once it is silent this long, so a
# wait for the card (up to 1,800 s) keeps its who, uid and said however long it lasts
_ACTIVITY_SEEN = _shared("activity_seen", dict)
_ACTIVITY_TTL = 900
# entries held past their silence while a tool call runs (a video may wait behind other jobs): key -> until
_ACTIVITY_HELD = _shared("activity_held", dict)


def _activity(queue_file, key, entry=None):
    """Sets or merges (entry) or removes (None) one activity entry and rewrites data/activity.json."""
    items, seen, now = _ACTIVITY, _ACTIVITY_SEEN, time.time()
    if entry is None:
        seen.pop(key, None)
        _ACTIVITY_HELD.pop(key, None)
        if key not in items:
            return
        del items[key]
    else:
        seen[key] = now
        fields = {k: v for k, v in entry.items() if k != "since"}
        cur = items.get(key)
        if cur is not None and all(cur.get(k) == v for k, v in fields.items()):
            return  # a streamed answer calls this for every piece
        if cur is None:
            cur = items[key] = {"since": now}
        cur.update(fields)
    cutoff = now - _ACTIVITY_TTL
    for k in [k for k, e in items.items()
              if not seen.get(k, e.get("since", 0)) >= cutoff and not _ACTIVITY_HELD.get(k, 0) > now]:
        del items[k]
        seen.pop(k, None)
        _ACTIVITY_HELD.pop(k, None)
    if not queue_file:
        return
    _write_atomic(
        os.path.join(os.path.dirname(queue_file), "activity.json"),
        _json_line({"updated": now, "items": list(items.values())}),
    )


# -- the GPU queue as one user may see it --

_JOB_KINDS = (  # a job's kind by its first word, as another user is told of it
    ("3d-preview", ("превью фигурки", "figure preview")),
    ("3d", ("3D-модель", "3D model")),
    ("video-frames", ("кадры из видео", "video frames")),
    ("video", ("видео", "video")),
    ("gif", ("GIF", "GIF")),
    ("edit", ("правка картинки", "picture edit")),
    ("image", ("картинка", "picture")),
)


def _job_kind_text(kind):
    k = str(kind or "")
    for head, (ru, en) in _JOB_KINDS:
        if k == head or k.startswith((head + ":", head + "-")):
            return _L(ru, en)
    return _L("задание", "job")


def _own_job(job, user):
    """Whether a queue row is this user's: by user id alone (a job or a caller without one is nobody's)."""
    uid = str((user or {}).get("id") or "") if isinstance(user, dict) else ""
    return bool(uid) and str(job.get("uid") or "") == uid


def _shown_jobs(jobs, user):
    """The queue as a user may see it: her own jobs whole; another user's by kind, place and times, without its
    words and ids. An administrator sees every job whole."""
    admin = isinstance(user, dict) and str(user.get("role") or "") == "admin"
    out = []
    for j in jobs:
        mine = _own_job(j, user)
        if mine or admin:
            out.append(dict(j, mine=mine))
            continue
        row = {"mine": False, "kind": str(j.get("kind") or "").split(":", 1)[0],
               "what": _L("%s другого пользователя", "another user's %s") % _job_kind_text(j.get("kind"))}
        row.update({k: j[k] for k in ("running", "waited_s", "running_s", "eta_s", "left_s", "starts_in_s") if k in j})
        out.append(row)
    return out
