# The one way to join a path taken from a chat, a data file, a setting or a download under its root:
# absolute paths, drive and root names, ".." and control characters are refused, as the launcher does.
import os
import re
from pathlib import Path

_PARTS = re.compile(r"[/\\]")


def _has_bytes(name):
    """Whether the system can be given the name: a lone surrogate (an escape in JSON) has no bytes."""
    try:
        os.fsencode(name)
    except UnicodeEncodeError:
        return False
    return True


def _unsafe(rel):
    """Why rel may not be joined under a root, or "" when it may."""
    if not rel:
        return "empty"
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in rel):
        return "control character"
    if not _has_bytes(rel):
        return "no file name"
    if rel[0] in "/\\":
        return "absolute"
    if len(rel) >= 2 and rel[1] == ":":
        return "drive name"
    if any(p == ".." for p in _PARTS.split(rel)):
        return "parent reference"
    return ""


def inside(base, path) -> Path | None:
    """path joined under base and resolved with links followed; None when path is refused or when the
    result (through a link, say) lies outside base."""
    rel = os.fspath(path) if isinstance(path, os.PathLike) else path
    if not isinstance(rel, str) or _unsafe(rel) or not str(base or ""):
        return None
    root = Path(os.path.realpath(base))
    out = Path(os.path.realpath(root.joinpath(*[p for p in _PARTS.split(rel) if p not in ("", ".")])))
    return out if out == root or root in out.parents else None


def within(base, path) -> Path | None:
    """An absolute path (links followed) when it lies strictly inside base; None otherwise. For paths this
    system wrote earlier and reads back from a store its user can edit."""
    p = os.fspath(path) if isinstance(path, os.PathLike) else path
    if not isinstance(p, str) or not p or not str(base or "") or any(ord(c) < 0x20 for c in p) or not _has_bytes(p):
        return None
    root = Path(os.path.realpath(base))
    out = Path(os.path.realpath(p))
    return out if root in out.parents else None
