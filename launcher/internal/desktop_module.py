#!/usr/bin/env python3
"""What the program needs to carry the desktop module, read from the module the build just linked.

  desktop_module.py MODULE OUT_DIR

writes to OUT_DIR:
  exports.list   the program's dynamic list: every name of ours the module uses or also defines,
                 so module and program share one copy of the launcher's code and state
  exports.rsp    linker options that pull those names from the launcher's libraries even where
                 the program itself never calls them
  stamp.cpp      the module's build stamp (its build id), which the program checks before loading it
"""
import os
import re
import subprocess
import sys


def symbols(module):
    """(mangled name, nm type letter) of the module's dynamic symbols."""
    out = subprocess.run(["nm", "-D", "--format=posix", module], check=True, capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2:
            rows.append((parts[0].split("@")[0], parts[1]))
    return rows


def ours(rows):
    """The rows whose name belongs to the launcher (its namespace shows in the demangled form)."""
    names = "\n".join(n for n, _ in rows)
    plain = subprocess.run(["c++filt"], input=names, check=True, capture_output=True, text=True).stdout.splitlines()
    return [(n, t) for (n, t), d in zip(rows, plain) if "tavro::" in d]


def stamp(module):
    out = subprocess.run(["readelf", "-n", "--wide", module], check=True, capture_output=True, text=True).stdout
    m = re.search(r"Build ID: ([0-9a-f]+)", out)
    if not m:
        sys.exit(f"{module} has no build id: link it with --build-id")
    return m.group(1)


def write(path, text):
    with open(path + ".part", "w") as f:
        f.write(text)
    os.replace(path + ".part", path)


def main(module, out_dir):
    rows = ours(symbols(module))
    # U: used by the module, to be found in the program; W, V, u: inline code and data both may hold
    used = sorted({n for n, t in rows if t == "U"})
    shared = sorted({n for n, t in rows if t in ("U", "W", "V", "u")})
    if not used:
        sys.exit(f"{module} uses nothing of the launcher: not the module this build makes")
    write(os.path.join(out_dir, "exports.list"), "{\n" + "".join(f'  "{n}";\n' for n in shared) + "};\n")
    write(os.path.join(out_dir, "exports.rsp"), "".join(f"-Wl,--undefined={n}\n" for n in used))
    write(os.path.join(out_dir, "stamp.cpp"),
          "namespace tavro {\nextern const char desktopModuleStamp[];\n"
          f'const char desktopModuleStamp[] = "{stamp(module)}";\n}}  // namespace tavro\n')


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
