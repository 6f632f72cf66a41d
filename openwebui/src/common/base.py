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


_OFF_WORDS = ("false", "off", "no", "0", "none", "нет", "nein")
_ON_WORDS = ("true", "on", "yes", "1", "да", "ja")


def _switch(value, default, name):
    """A yes/no argument as the chat model may send it: a boolean, a number or a word ("false", "нет", "0" are
    off, though any non-empty text is truthy); left out, the default. Any other text is an error naming the
    argument: read as yes or as no, it would do what nobody asked."""
    if isinstance(value, bool):
        return value
    if isinstance(value, (int, float)):
        return value != 0 if value == value and abs(value) != float("inf") else default
    word = str(value if value is not None else "").strip().lower()
    if not word:
        return default
    if word in _OFF_WORDS:
        return False
    if word in _ON_WORDS:
        return True
    raise ValueError('%s must be true or false (yes or no), not "%s"' % (name, _short(value)))


# counts the chat model writes as words
_COUNT_WORDS = {w: n for n, words in enumerate((
    (), ("one", "a", "an", "single", "один", "одна", "одну", "одно"), ("two", "a couple", "pair", "два", "две", "пара"),
    ("three", "три"), ("four", "четыре"), ("five", "пять"), ("six", "шесть"), ("seven", "семь"),
    ("eight", "восемь"), ("nine", "девять"), ("ten", "десять"))) for w in words}


def _said_int(value, default, name="count"):
    """A whole number the model gave (2, "2", "2.0", "two"); left out, the default. Any other text is an error
    naming the argument. The functions declare such arguments as `int | str`: for a bare `int` the chat server
    converts text with int() before the tool runs, and "2.0" or "two" never reach this."""
    if value is None or (isinstance(value, str) and not value.strip()):
        return default
    said = " ".join(str(value).strip().lower().split())
    try:
        if said in _COUNT_WORDS:
            return _COUNT_WORDS[said]
        if said.lstrip("+-").isdigit():  # exact: a float holds no long seed whole
            return int(said)
        return int(round(float(said.replace(",", "."))))
    except (ValueError, OverflowError, TypeError):
        raise ValueError("%s must be a whole number, not '%s'" % (name, _short(str(value)))) from None


def _held_count(count, default, low, high, name="count"):
    """A count the model gave, held between low and high; a missing one is the default."""
    try:
        n = _said_int(count, default, name)
    except ValueError:
        raise ValueError("%s must be a number from %d to %d, not '%s'" % (name, low, high, _short(str(count)))) from None
    return max(low, min(high, n))


def _strip_end(text, marks=".,;"):
    """The text without trailing blanks and marks (a loop: a pattern anchored at the end is still tried from
    every mark of a long run inside the text)."""
    t = str(text or "")
    end = len(t)
    while end and (t[end - 1].isspace() or t[end - 1] in marks):
        end -= 1
    return t[:end]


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


def _utf8_text(text):
    """Text that UTF-8 can hold: a lone surrogate (from a tool argument, a web title, a pasted message)
    becomes U+FFFD, and a split pair is joined, so that a file write never fails on it."""
    return text.encode("utf-16", "surrogatepass").decode("utf-16", "replace")


def _write_atomic(path, text):
    """Writes text through a temporary file beside it and a rename, so that a reader finds the old file or
    the new one, never a part; True on success, errors swallowed."""
    # a name of its own per write: two chat-server processes writing one file never share a temporary file
    tmp = "%s.%d-%s.tmp" % (path, os.getpid(), uuid.uuid4().hex[:12])
    made = False
    try:
        with open(tmp, "x", encoding="utf-8", newline="\n") as f:
            made = True
            f.write(_utf8_text(text))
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


# The attached-file markup Open WebUI puts before the user's words: a whole <attached_files> block, or a
# lone open or close tag of attached_files, file, image_files or files. It is cut by a scanner rather than a
# pattern: each "<" is looked at once, so a long message costs linear time on the chat server's one loop.
_MARKUP_TAGS = ("attached_files", "image_files", "files", "file")
_MARKUP_END = "</attached_files>"
_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


class _Finder:
    """str.find from rising starts, each answer reused while it still lies ahead: linear in all."""

    def __init__(self, text, what):
        self.text, self.what, self.at = text, what, None

    def __call__(self, start):
        if self.at is None or (0 <= self.at < start):
            self.at = self.text.find(self.what, start)
        return self.at


def _markup_tag(text, low, i, gt):
    """(end, name, closing) of a markup tag whose "<" is at i, else None."""
    j = i + 1
    closing = low.startswith("/", j)
    j += closing
    for name in _MARKUP_TAGS:
        k = j + len(name)
        if low.startswith(name, j) and not (k < len(text) and (text[k].isalnum() or text[k] == "_")):
            end = gt(k)
            return (end + 1, name, closing) if end >= 0 else None
    return None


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
    text = str(text or "")
    low = text.translate(_ASCII_LOWER)  # same length, so its places are the text's
    gt, close = _Finder(low, ">"), _Finder(low, _MARKUP_END)
    out, pos, i = [], 0, low.find("<")
    while i >= 0:
        tag = _markup_tag(text, low, i, gt)
        if tag is None:
            i = low.find("<", i + 1)
            continue
        end, name, closing = tag
        if name == "attached_files" and not closing and close(end) >= 0:
            end = close(end) + len(_MARKUP_END)
        out += [text[pos:i], " "]
        pos = end
        i = low.find("<", end)
    out.append(text[pos:])
    return " ".join("".join(out).split())


def _short(text, n=40):
    t = " ".join(str(text or "").split())
    return t if len(t) <= n else t[: n - 1] + "…"


def _said(messages, fallback=""):
    """The user's own words for the queue: the plain last user message, else the fallback, shortened."""
    return _short(_plain_request(_last_user_text(messages)) or fallback)
