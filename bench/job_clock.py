"""Runs in the worker's child for bench/warm_worker.py: a tool function timed where it runs, so that what the
worker adds around it is told from the work itself."""
import sys
import time


def timed(tool, name, *args):
    fn = getattr(sys.modules[tool], name)
    t0 = time.perf_counter()
    out = fn(*args)
    return time.perf_counter() - t0, out  # the answer goes back as the job's own would
