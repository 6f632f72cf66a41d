#!/usr/bin/env python3
"""How much memory the test command's parallel parts hold: runs a command and samples its
process tree four times a second.

    bench/suite_memory.py pytest [pytest arguments...]   each pytest worker with what it started
    bench/suite_memory.py build  [command...]            each compiler process of a build
    bench/suite_memory.py any    [command...]            each direct child with what it started

A pytest worker is a direct child of the pytest that runs the suite, and counts with everything
it started. Memory is the proportional set
size (PSS), so libraries several processes map count once in all; the peak of the whole tree is
printed too, since that is what the kernel's out-of-memory killer weighs against the machine.
"""
import os
import subprocess
import sys
import time


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def ppid_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def tree(root):
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            p = ppid_of(int(name))
            if p is not None:
                parents[int(name)] = p
    out = []
    for pid in parents:
        p = pid
        while p in parents and p != root:
            p = parents[p]
        if p == root:
            out.append(pid)
    return out, parents


def group_of(mode, pid, root, parents):
    if mode == "build":
        return f"{comm(pid)}:{pid}" if comm(pid) in ("cc1plus", "cc1", "ld", "collect2") else None
    # a pytest worker, like any other job of a runner, is a direct child of the runner, and what
    # it starts hangs below it
    p = pid
    while parents.get(p) not in (root, None):
        p = parents[p]
    return f"{'worker' if mode == 'pytest' else 'child'}:{p}"


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("pytest", "build", "any"):
        print(__doc__, file=sys.stderr)
        return 2
    mode = sys.argv[1]
    cmd = sys.argv[2:]
    if mode == "pytest":
        cmd = [os.path.join(os.path.dirname(__file__), "..", ".venv", "bin", "python"), "-m", "pytest"] + cmd
    child = subprocess.Popen(cmd)
    peaks, total_peak, runner_peak = {}, 0, 0
    while child.poll() is None:
        pids, parents = tree(child.pid)
        # the runner itself (pytest's controller, which gathers every worker's reports) holds memory too
        runner = pss_kib(child.pid)
        runner_peak = max(runner_peak, runner)
        now, total = {}, runner
        for pid in pids:
            kib = pss_kib(pid)
            total += kib
            g = group_of(mode, pid, child.pid, parents)
            now[g or "(none)"] = now.get(g or "(none)", 0) + kib
        for g, kib in now.items():
            peaks[g] = max(peaks.get(g, 0), kib)
        total_peak = max(total_peak, total)
        time.sleep(0.25)
    values = sorted(peaks.values())
    if values:
        mid = values[len(values) // 2]
        print(f"{mode}: {len(values)} groups; peak per group: max {values[-1] / 1024:.0f} MiB, "
              f"median {mid / 1024:.0f} MiB; the runner itself {runner_peak / 1024:.0f} MiB; peak of the whole tree "
              f"{total_peak / 1024:.0f} MiB", file=sys.stderr)
        for g, kib in sorted(peaks.items(), key=lambda kv: -kv[1])[:8]:
            print(f"  {g:24s} {kib / 1024:8.0f} MiB", file=sys.stderr)
    return child.returncode


if __name__ == "__main__":
    sys.exit(main())
