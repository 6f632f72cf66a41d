"""bench/targets.py reads every benchmark's own lines into its one table: a figure the benchmark printed
never shows as not measured."""
import importlib.util
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
spec = importlib.util.spec_from_file_location("bench_targets", os.path.join(ROOT, "bench", "targets.py"))
targets = importlib.util.module_from_spec(spec)
spec.loader.exec_module(targets)

# bench/warm_worker.py's lines as it prints them: the three ways, then the worker's own cost timed in its child
WARM = """\
job (median of 5)                  in process  fresh child    warm fork  warm cost
box 20x20x5 (design_part)              0.018s       1.227s       0.049s    +0.031s  (+172 %)
print preparation, 100k faces          1.086s       2.488s       1.322s    +0.235s  (+22 %)
support summary of its STL             0.359s       1.488s       0.371s    +0.012s  (+3 %)
preparation with its supports          1.450s       3.839s       1.453s    +0.002s  (+0 %)
split in 4 pieces                      2.774s       3.720s       2.553s    -0.221s  (-8 %)
split with its supports                2.956s       4.400s       3.199s    +0.243s  (+8 %)
24 MP photo decode (images tool)       0.828s       1.582s       1.232s    +0.404s  (+49 %)
the worker's own cost (median of 5)                work       call      added
preparation with its supports                    1.597s     1.669s    +0.072s  (+4.5 %)
split in 4 pieces, the road's job                2.410s     2.511s    +0.101s  (+4.2 %)
split in 4 pieces, the split whole               2.026s     2.218s    +0.192s  (+9.5 %)
split with its supports, the road's job          2.764s     2.858s    +0.294s  (+10.6 %)
split with its supports, the split whole         2.816s     3.139s    +0.323s  (+11.5 %)
"""


def test_warm_worker_rows_are_read_with_their_targets():
    t = targets.Table()
    targets.warm_worker_rows(t, WARM)
    got = {figure: (shown, holds) for figure, shown, _, holds in t.rows}
    assert got == {
        "warm worker: the box's cost over the call": ("0.03 s", "yes"),
        "warm worker: print preparation over the call": ("1.22x", "NO"),
        # the road's jobs' own cost, each timed inside its child
        "warm worker: preparation with supports, own cost": ("0.05", "yes"),
        "warm worker: split in 4, own cost": ("0.04", "yes"),
        "warm worker: split with its supports, own cost": ("0.11", "NO"),
    }


def test_a_warm_worker_run_that_printed_nothing_is_not_measured():
    t = targets.Table()
    targets.warm_worker_rows(t, "Traceback (most recent call last):\n")
    assert [shown for _, shown, _, _ in t.rows] == ["not measured"] * 5
