import asyncio
import contextlib
import contextvars
import json
import os
import re
import sys
import time
import uuid

from pydantic import BaseModel, Field


def _shared(name, make):
    """One object per chat-server process, shared by every Tavro module loaded into it."""
    attr = "_tavro_" + name
    obj = getattr(sys, attr, None)
    if obj is None:
        obj = make()
        setattr(sys, attr, obj)
    return obj


# Language of this module's user texts: "ru" or "en", set from the language valve.
_LANG = "ru"


def _set_lang(value):
    global _LANG
    _LANG = "en" if str(value or "").strip().lower().startswith("en") else "ru"
    return _LANG


def _L(ru, en):
    return en if _LANG == "en" else ru


class _FollowsLanguage:
    """Base of a tool whose texts follow its language valve: the chat server assigns a fresh valves
    record before calls, and the language is taken from it then."""

    def __setattr__(self, name, value):
        if name == "valves":
            _set_lang(getattr(value, "language", ""))
        object.__setattr__(self, name, value)


def _ru_count(n, one, few, many):
    """n with the Russian noun form its number takes (1 кадр, 2 кадра, 5 кадров)."""
    tail = n % 100
    form = many if 11 <= tail <= 14 else one if n % 10 == 1 else few if 2 <= n % 10 <= 4 else many
    return "%d %s" % (n, form)


def _dur(seconds, coarse=False):
    """A wait or run time for a status line: seconds below a minute, then minutes and seconds up to ten
    minutes; coarse gives whole minutes (rounded) from the first minute on."""
    s = max(1, int(seconds))
    if s < 60:
        return "~%d %s" % (s, _L("с", "s"))
    if coarse:
        return "~%d %s" % (round(s / 60), _L("мин", "min"))
    m, r = divmod(s, 60)
    if s < 600:
        return "~%d %s %02d %s" % (m, _L("мин", "min"), r, _L("с", "s"))
    return "~%d %s" % (m, _L("мин", "min"))


def _write_atomic(path, text):
    """Writes text through a temporary file beside it and a rename, so that a reader finds the old file or
    the new one, never a part; True on success, errors swallowed."""
    # a name of its own per write: two chat-server processes writing one file never share a temporary file
    tmp = "%s.%d-%s.tmp" % (path, os.getpid(), uuid.uuid4().hex[:12])
    made = False
    try:
        with open(tmp, "x", encoding="utf-8", newline="\n") as f:
            made = True
            f.write(text)
        os.replace(tmp, path)
        return True
    except Exception:
        if made:
            with contextlib.suppress(Exception):
                os.remove(tmp)
        return False


_UNSAFE_NAME = re.compile(r"[^A-Za-z0-9_-]")


def _file_key(text, fallback):
    """A file name from an id: only letters, digits, "_" and "-", at most 80 characters."""
    return _UNSAFE_NAME.sub("_", str(text or ""))[:80] or fallback


def _json_line(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def _read_json(path):
    """The decoded file, or None when it is missing or broken."""
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except Exception:
        return None


_ATTACHED = re.compile(
    r"(?is)<attached_files\b[^>]*>.*?</attached_files>|</?attached_files\b[^>]*>|</?file\b[^>]*>"
    r"|</?image_files\b[^>]*>|</?files\b[^>]*>"
)


def _last_user_text(messages):
    """Text of the last user message; a message of several parts joins its text parts."""
    for m in reversed(messages or []):
        if not isinstance(m, dict) or m.get("role") != "user":
            continue
        c = m.get("content")
        if isinstance(c, str):
            return c
        if isinstance(c, list):
            return " ".join(
                p.get("text") or "" for p in c if isinstance(p, dict) and p.get("type") == "text"
            )
        return ""
    return ""


def _plain_request(text):
    """The user's words without the attached-file markup, blanks collapsed."""
    return " ".join(_ATTACHED.sub(" ", text or "").split())


def _short(text, n=40):
    t = " ".join(str(text or "").split())
    return t if len(t) <= n else t[: n - 1] + "…"


def _said(messages, fallback=""):
    """The user's own words for the queue: the plain last user message, else the fallback, shortened."""
    return _short(_plain_request(_last_user_text(messages)) or fallback)
