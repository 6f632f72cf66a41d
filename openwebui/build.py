#!/usr/bin/env python3
"""Assembles the chat server's single-file tools and filter from openwebui/src/.

Open WebUI loads every tool from one text, so each shipped file is the
concatenation of the modules that src/MANIFEST.json lists for it, in order.
The first module is the file's header (Open WebUI reads its docstring).
Modules live in src/common/ (shared) or in the folder of their shipped file.

    build.py            write every shipped file that differs from its assembly
    build.py --check    write nothing; exit 1 when a shipped file is stale
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "src")
MANIFEST = os.path.join(SRC, "MANIFEST.json")
# Open WebUI rewrites these strings in a tool's text when it loads it
REWRITTEN = ("from utils", "from apps", "from main", "from config")
NOTICE = "# Assembled by openwebui/build.py from openwebui/src/; edit the modules there, not this file.\n"


class BuildError(Exception):
    pass


def _safe_name(name, what):
    # manifest entries are plain relative names below their folder
    parts = name.replace("\\", "/").split("/")
    if not name or os.path.isabs(name) or any(p in ("", ".", "..") for p in parts) or ":" in name:
        raise BuildError(f"{what} {name!r} is not a plain relative path")
    return name


def load_manifest(path=None):
    path = path or MANIFEST
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except OSError as e:
        raise BuildError(f"cannot read {path}: {e}") from e
    except ValueError as e:
        raise BuildError(f"{path} is not valid JSON: {e}") from e
    if not isinstance(data, dict) or not data:
        raise BuildError(f"{path}: expected an object from shipped file to its module list")
    for target, mods in data.items():
        _safe_name(target, "shipped file")
        if not target.endswith(".py"):
            raise BuildError(f"shipped file {target!r} must end in .py")
        if not isinstance(mods, list) or not mods or not all(isinstance(m, str) for m in mods):
            raise BuildError(f"{target}: expected a non-empty list of module names")
        seen = set()
        for m in mods:
            _safe_name(m, f"{target}: module")
            if m in seen:
                raise BuildError(f"{target}: module {m} is listed twice")
            seen.add(m)
    return data


def assemble(target, modules, src=None):
    """The text of one shipped file; raises BuildError naming a missing or broken module."""
    src = src or SRC
    pieces, spans, line = [], [], 1
    for i, m in enumerate(modules):
        path = os.path.join(src, m)
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            raise BuildError(f"{target}: module openwebui/src/{m} is missing") from None
        except OSError as e:
            raise BuildError(f"{target}: cannot read openwebui/src/{m}: {e}") from e
        text = text.rstrip() + "\n"
        for bad in REWRITTEN:
            if bad in text:
                raise BuildError(f"{target}: openwebui/src/{m} contains {bad!r}, which Open WebUI rewrites on load")
        if i == 0:
            if not text.startswith('"""'):
                raise BuildError(f"{target}: the first module {m} must start with the header docstring")
            piece = text + "\n" + NOTICE
        else:
            piece = f"\n\n# ---- {m} ----\n\n" + text
        # remember which lines came from which module, for error messages
        start = line + (0 if i == 0 else 4)
        spans.append((start, start + text.count("\n"), m))
        line += piece.count("\n")
        pieces.append(piece)
    out = "".join(pieces)
    try:
        compile(out, target, "exec")
    except SyntaxError as e:
        where = next(((m, e.lineno - a + 1) for a, b, m in spans if e.lineno and a <= e.lineno < b), (target, e.lineno))
        raise BuildError(f"{target}: syntax error in openwebui/src/{where[0]} line {where[1]}: {e.msg}") from None
    return out


def build(check=False, root=None, manifest=None, src=None):
    """Assembles every shipped file; returns the list of files that were stale."""
    root, manifest, src = root or HERE, manifest or MANIFEST, src or SRC
    stale = []
    for target, mods in load_manifest(manifest).items():
        text = assemble(target, mods, src)
        dest = os.path.join(root, target)
        try:
            with open(dest, encoding="utf-8", newline="") as f:
                current = f.read()
        except OSError:
            current = None
        if current == text:
            continue
        stale.append(target)
        if not check:
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            tmp = dest + ".tmp"
            with open(tmp, "w", encoding="utf-8", newline="\n") as f:
                f.write(text)
            os.replace(tmp, dest)
    return stale


def main(argv):
    check = "--check" in argv[1:]
    try:
        stale = build(check=check)
    except BuildError as e:
        print(f"build: {e}", file=sys.stderr)
        return 2
    if check and stale:
        print("build: out of date: " + ", ".join(stale) + " (run openwebui/build.py)", file=sys.stderr)
        return 1
    for t in stale:
        print(f"build: wrote openwebui/{t}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
