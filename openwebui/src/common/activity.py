# What the chats are doing now, shared by the filter and the tools; keys "chat:<message id>" and "pe:<hex>".
_ACTIVITY = _shared("activity", dict)
_ACTIVITY_TTL = 900


def _activity(queue_file, key, entry=None):
    """Sets or merges (entry) or removes (None) one activity entry and rewrites data/activity.json."""
    items = _ACTIVITY
    if entry is None:
        if key not in items:
            return
        del items[key]
    else:
        fields = {k: v for k, v in entry.items() if k != "since"}
        cur = items.get(key)
        if cur is not None and all(cur.get(k) == v for k, v in fields.items()):
            return  # a streamed answer calls this for every piece
        if cur is None:
            cur = items[key] = {"since": time.time()}
        cur.update(fields)
    cutoff = time.time() - _ACTIVITY_TTL
    for k in [k for k, e in items.items() if not e.get("since", 0) >= cutoff]:
        del items[k]
    if not queue_file:
        return
    _write_atomic(
        os.path.join(os.path.dirname(queue_file), "activity.json"),
        _json_line({"updated": time.time(), "items": list(items.values())}),
    )
