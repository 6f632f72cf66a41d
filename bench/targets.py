#!/usr/bin/env python3
"""Every benchmark against its target, in one run: the proxy, the LAN flood, the panel's documents, the
download, the launcher at rest and the tools' warm worker, each in its interleaved form, then one table:
each figure, its target, and whether it holds.
usage: bench/targets.py [--base BUILD] [--only NAME,...] [--quick]
  --base BUILD  another build (of another revision) measured beside this one's in the same rounds: the
                proxy's throughput and the documents' p99 are then also given against it
  --only        some of proxy, lan_flood, panel_docs, download, idle, warm_worker
  --quick       shorter runs (a look, not a figure to quote)
  BENCH_BUILD   the build measured (default build/, which scripts/build makes as users get it)
The machine is shared: the load average before and after is printed beside the table; figures taken
while it is above the core count are noisy, and the ratios (taken within a round) are what to read."""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PY = os.path.join(ROOT, ".venv", "bin", "python")


def run(name, argv, env=None):
    print(f"== {name}: {' '.join(argv)}", flush=True)
    p = subprocess.run(argv, cwd=ROOT, env=dict(os.environ, **(env or {})), capture_output=True, text=True)
    sys.stdout.write(p.stdout)
    if p.returncode != 0:
        sys.stdout.write(p.stderr[-2000:])
        print(f"== {name} ended with status {p.returncode}", flush=True)
    return p.stdout


def number(pattern, text, group=1):
    m = re.search(pattern, text)
    return float(m.group(group)) if m else None


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, value, target, holds, unit=""):
        shown = "not measured" if value is None else f"{value:.2f}{unit}"
        self.rows.append((figure, shown, target, "n/a" if value is None else ("yes" if holds(value) else "NO")))

    def print(self):
        w = max(len(r[0]) for r in self.rows)
        print(f"\n{'figure':<{w}}  {'measured':>14}  {'target':<14} holds")
        for figure, shown, target, ok in self.rows:
            print(f"{figure:<{w}}  {shown:>14}  {target:<14} {ok}")


def proxy(t, build, base, quick):
    env = {"BENCH_BUILD": build}
    if base:
        env["BENCH_BASE"] = base
    out = run("proxy", ["bash", "bench/proxy.sh", "3" if quick else "5", "64", "3"], env)
    fair = re.search(r"worker per core, upstream keep-alive: throughput median ([\d.]+).*?p99 difference median ([+-][\d.]+)", out)
    t.add("proxy: throughput over nginx (a worker per core)", float(fair.group(1)) if fair else None, ">= 1.00",
          lambda v: v >= 1.0, "x")
    t.add("proxy: p99 over nginx's (a worker per core)", float(fair.group(2)) if fair else None, "<= 0 ms",
          lambda v: v <= 0, " ms")
    if base:
        b = re.search(r"the panel of .*?: throughput median ([\d.]+)", out)
        t.add("proxy: throughput over the base build's", float(b.group(1)) if b else None, ">= 1.00",
              lambda v: v >= 1.0, "x")


def panel_docs(t, build, base, quick):
    env = {"BENCH_BUILD": build}
    if base:
        env["BENCH_BASE"] = base
    out = run("panel_docs", ["bash", "bench/panel_docs.sh", "5" if quick else "12", "5000", "3"], env)
    t.add("state document p99, 50 connections", number(r"p99 median ([\d.]+)", _lines(out, "state: p99")), "< 5 ms",
          lambda v: v < 5, " ms")
    t.add("models document p99, 5,000 files", number(r"p99 median ([\d.]+)", _lines(out, "models: p99")), "< 20 ms",
          lambda v: v < 20, " ms")
    if base:
        t.add("models document p99 over the base build's", number(r"p99 ratio median ([\d.]+)", _lines(out, "models against")),
              "<= 1.00", lambda v: v <= 1.0, "x")


def _lines(text, start):
    return "\n".join(line for line in text.splitlines() if line.startswith(start))


def lan_flood(t, build, quick):
    # the devices on cores of their own, as the benchmark asks; the panel and the timed requests on others
    cores = os.cpu_count() or 1
    argv = [PY, "bench/lan_flood.py", "150" if quick else "300", "32"]
    env = {"BUILD_DIR": build}
    if cores >= 16:
        argv = ["taskset", "-c", "12-15"] + argv
        env["FLOOD_CPUS"] = "8,9,10,11"
    out = run("lan_flood", argv, env)
    for line in out.splitlines():
        cells = line.split("|")
        if len(cells) != 4 or cells[0].startswith("local request") or cells[0].startswith("quiet"):
            continue
        ratios = cells[2].split()
        if len(ratios) != 2:
            continue
        label = " ".join(cells[0].split()[:-3])  # the case's name, before its three times
        for which, v in zip(("state", "proxied"), ratios):
            t.add(f"lan flood, {label}: local {which} p50 over quiet", float(v), "<= 2.00", lambda x: x <= 2.0, "x")


def download(t, quick):
    out = run("download", ["bash", "bench/download.sh", "256" if quick else "1024", "3"])
    t.add("download: time over curl -o", number(r"^ratio: median ([\d.]+)", _lines(out, "ratio: median")), "<= 1.10",
          lambda v: v <= 1.1, "x")
    peaks = [float(p) for p in re.findall(r"peak memory \(ours\) ([\d.]+) MiB", out)]
    t.add("download: peak memory", max(peaks) if peaks else None, "< 64 MiB", lambda v: v < 64, " MiB")


def idle(t, build, quick):
    with tempfile.TemporaryDirectory(prefix="tavro-targets-") as d:
        path = os.path.join(d, "idle.json")
        run("idle", ["bash", "bench/idle.sh", "20" if quick else "60", "--json", path], {"BUILD_DIR": build})
        try:
            res = json.load(open(path))
        except (OSError, ValueError):
            res = None
    get = (lambda k: res[k]) if res else (lambda k: None)
    t.add("idle: resident", get("rss_max_mib"), "< 10 MiB", lambda v: v < 10, " MiB")
    t.add("idle: wake-ups per second", get("wakeups_per_s"), "< 5 /s", lambda v: v < 5, " /s")
    for name in ("game-watch", "sampler"):
        per = None
        if res:
            # a pass every 2 s: the thread's wake-ups over its passes
            per = sum(r["wakes"] for r in res["per_thread"] if r["name"] == name) / (res["seconds"] / 2)
        t.add(f"idle: wake-ups per {name} pass", per, "<= 2", lambda v: v <= 2, "")


def warm_worker(t, quick):
    warm_worker_rows(t, run("warm_worker", [PY, "bench/warm_worker.py", "3" if quick else "5"]))


def warm_worker_rows(t, out):
    """The figures of bench/warm_worker.py's two tables: a job's label, then its times in seconds and the
    share in per cent (the three ways: in process, fresh child, warm fork, warm cost; the worker's own cost:
    work timed inside the child, the whole call, added)."""
    rows = {}
    for line in out.splitlines():
        m = re.match(r"(.+?)\s+([+-]?\d+\.\d+s(?:\s+[+-]?\d+\.\d+s)+)\s+\([+-]?[\d.]+ %\)$", line)
        if m:
            # the first table's heavy jobs come again in the second under the same label: each keeps both
            rows.setdefault(m.group(1), []).append([float(v) for v in m.group(2).replace("s", " ").split()])

    def row(label, width):
        return next((r for r in rows.get(label, []) if len(r) == width), None)

    box = row("box 20x20x5 (design_part)", 4)
    t.add("warm worker: the box's cost over the call", box[3] if box else None, "< 0.15 s", lambda v: v < 0.15, " s")
    prep = next((row(k, 4) for k in rows if k.startswith("print preparation")), None)
    t.add("warm worker: print preparation over the call", prep[2] / prep[0] if prep else None, "<= 1.20",
          lambda v: v <= 1.2, "x")
    # the road's jobs: what the worker adds, timed inside its child (the machine's load does not blur it)
    for label, shown in (("preparation with its supports", "preparation with supports"),
                         ("split in 4 pieces, the road's job", "split in 4"),
                         ("split with its supports, the road's job", "split with its supports")):
        r = row(label, 3)
        t.add(f"warm worker: {shown}, own cost", r[2] / r[0] if r else None, "< 0.10", lambda v: v < 0.10, "")


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--base")
    ap.add_argument("--only", default="proxy,lan_flood,panel_docs,download,idle,warm_worker")
    ap.add_argument("--quick", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(os.environ.get("BENCH_BUILD") or os.path.join(ROOT, "build"))
    base = os.path.abspath(a.base) if a.base else ""
    if not os.environ.get("BENCH_BUILD"):
        # the build users get: scripts/build's own type
        subprocess.run(["bash", "scripts/build", "panel_probe", "Tavro-Studio", "tavro-dlbench"], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
    only = a.only.split(",")
    before = load()
    t = Table()
    if "proxy" in only:
        proxy(t, build, base, a.quick)
    if "lan_flood" in only:
        lan_flood(t, build, a.quick)
    if "panel_docs" in only:
        panel_docs(t, build, base, a.quick)
    if "download" in only:
        download(t, a.quick)
    if "idle" in only:
        idle(t, build, a.quick)
    if "warm_worker" in only:
        warm_worker(t, a.quick)
    t.print()
    print(f"\nbuild {build}{', base ' + base if base else ''}; load average {before} before, {load()} after, "
          f"{os.cpu_count()} cores")


if __name__ == "__main__":
    main()
