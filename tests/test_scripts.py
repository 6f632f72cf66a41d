"""scripts/run tells the panel's address as the launcher will listen on it."""
import os
import subprocess
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.parametrize("settings, port", [
    (None, "8081"),                            # settings.env made from the example
    ("PANEL_PORT= 9000 \r\n", "9000"),
    ("PANEL_PORT=9000\nPANEL_PORT=9001\n", "9001"),  # the last line wins
    ("PANEL_PORT=abc\n", "8081"),               # no port: the launcher's fallback
    ("PANEL_PORT=99999\n", "8081"),
    ("# PANEL_PORT=9000\n", "8081"),
])
def test_run_shows_the_panel_port_in_force(tmp_path, settings, port):
    os.makedirs(tmp_path / "config")
    if settings is not None:
        (tmp_path / "config" / "settings.env").write_text(settings)
    # a program that ends at once stands in for the launcher: only the script's own lines are wanted
    env = dict(os.environ, TAVRO_ROOT=str(tmp_path), TAVRO_PROGRAM="/bin/true")
    out = subprocess.run(["bash", os.path.join(ROOT, "scripts", "run")], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert "panel: http://127.0.0.1:%s (Ctrl-C stops)" % port in out.stdout, out.stdout


def test_run_installs_the_programs_own_desktop_module_and_no_other(tmp_path):
    root, bin_dir, bare = tmp_path / "root", tmp_path / "bin", tmp_path / "bare"
    for d in (root / "config", bin_dir, bare):
        os.makedirs(d)
    for d in (bin_dir, bare):
        subprocess.run(["cp", "/bin/true", str(d / "Tavro-Studio")], check=True)
    (bin_dir / "tavro-desktop.so").write_bytes(b"the module of this build")

    def run(program):
        env = dict(os.environ, TAVRO_ROOT=str(root), TAVRO_PROGRAM=str(program))
        out = subprocess.run(["bash", os.path.join(ROOT, "scripts", "run")], env=env, capture_output=True, text=True,
                             timeout=60)
        assert out.returncode == 0, out.stderr

    run(bin_dir / "Tavro-Studio")
    assert (root / "tavro-desktop.so").read_bytes() == b"the module of this build"
    assert (root / "tavro-desktop.so").stat().st_mode & 0o777 == 0o644
    run(bare / "Tavro-Studio")
    assert not (root / "tavro-desktop.so").exists(), "a module of another build would stay beside the program"


def test_reap_ends_what_a_command_left_holding_its_output():
    # a server left behind, in a session of its own, keeps the pipe open: a reader of the output
    # would wait for it for good without the reaper. The lengths carry this process's id, so the
    # check below sees these sleeps and no other program's on the machine
    a, b = f"120.{os.getpid()}", f"121.{os.getpid()}"
    left = f"setsid sleep {a} & sleep {b} & exit 3"
    run = subprocess.Popen([os.path.join(ROOT, "scripts", "reap"), "bash", "-c", left],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = run.communicate(timeout=30)
    assert run.returncode == 3
    assert f"sleep {a}" in err and f"sleep {b}" in err, err
    # a killed process may take a moment to leave the process table after the reaper has returned
    pattern = f"^sleep ({a}|{b})$".replace(".", "[.]")
    for _ in range(50):
        ended = subprocess.run(["pgrep", "-f", pattern], capture_output=True, text=True)
        if ended.stdout == "":
            break
        time.sleep(0.1)
    assert ended.stdout == "", ended.stdout


def test_reap_reaps_orphans_while_the_command_runs():
    # an orphan that ended must not stay a zombie until the end: tests count the processes left
    script = "(sleep 0.2 &); sleep 1; ps -o stat= --ppid $PPID | grep -c Z || true"
    run = subprocess.run([os.path.join(ROOT, "scripts", "reap"), "bash", "-c", script],
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "0", run.stdout


def checkout_with(tmp_path, deps, build):
    """A copy of scripts/run in a checkout whose deps and build are the given shell bodies."""
    here = tmp_path / "checkout"
    os.makedirs(here / "scripts")
    subprocess.run(["cp", os.path.join(ROOT, "scripts", "run"), str(here / "scripts" / "run")], check=True)
    (here / "scripts" / "deps").write_text(deps)
    (here / "scripts" / "build").write_text(build)
    return here


BUILD_OK = """echo "-- cmake noise"
for i in $(seq 1 40); do echo "[$i/40] Building CXX object part$i.o"; done
mkdir -p build/launcher && cp /bin/true build/launcher/Tavro-Studio
"""


@pytest.mark.parametrize("deps, build, rc, shown, hidden, told", [
    # each stage is named; the tools' chatter stays out of the way; the build counts its way up
    ('echo "deps: installing the system packages cmake"\necho "apt chatter"\necho "deps: ok"\n', BUILD_OK, 0,
     ["run: checking what the studio needs; the first time", "several minutes", "deps: installing the system packages cmake",
      "deps: ok", "run: building the programs", "run: built 10% (4 of 40)", "run: built 100% (40 of 40)", "panel: http://"],
     ["apt chatter", "cmake noise", "part7.o"], []),
    # a failing stage shows its output whole, and nothing after it runs
    ('echo "deps: installing the Python packages"\necho "pip: no matching distribution"\nexit 3\n', BUILD_OK, 1,
     ["deps: installing the Python packages"], ["run: building the programs", "panel: http://"],
     ["pip: no matching distribution", "run: installing what the studio needs failed"]),
    ('echo "deps: ok"\n', 'echo "[1/2] Building CXX object a.o"\necho "a.cpp:3: error: no such name" >&2\nexit 1\n', 1,
     ["run: building the programs"], ["panel: http://"],
     ["[1/2] Building CXX object a.o", "a.cpp:3: error: no such name", "run: the build failed"]),
])
def test_run_says_what_it_does_and_shows_a_failing_step_whole(tmp_path, deps, build, rc, shown, hidden, told):
    here = checkout_with(tmp_path, deps, build)
    env = dict(os.environ, TAVRO_ROOT=str(tmp_path / "install"))
    env.pop("TAVRO_PROGRAM", None)
    out = subprocess.run(["bash", str(here / "scripts" / "run")], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == rc, out.stdout + out.stderr
    for line in shown:
        assert line in out.stdout, out.stdout
    for line in hidden:
        assert line not in out.stdout, out.stdout
    for line in told:
        assert line in out.stderr, out.stderr


def test_run_builds_only_the_programs_the_studio_runs(tmp_path):
    # the test programs are built by scripts/test; a first run builds the program and its desktop module
    here = checkout_with(tmp_path, 'echo "deps: ok"\n', 'echo "$@" > "$(dirname "$0")/../build-args"\n' + BUILD_OK)
    env = dict(os.environ, TAVRO_ROOT=str(tmp_path / "install"))
    env.pop("TAVRO_PROGRAM", None)
    out = subprocess.run(["bash", str(here / "scripts" / "run")], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stdout + out.stderr
    assert (here / "build-args").read_text().split() == ["Tavro-Studio", "tavro-desktop"]


def test_with_desktop_keeps_the_commands_status_when_its_cleanup_cannot_remove_everything(tmp_path):
    # WebKit's helpers may still write their shader cache as the command ends: a folder left
    # behind is reported, never the command's outcome
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "rm").write_text('#!/bin/sh\necho "rm: cannot remove \'$3\': Directory not empty" >&2\nexit 1\n')
    (fake / "rm").chmod(0o755)
    env = dict(os.environ, PATH=f"{fake}:{os.environ['PATH']}")
    for status in (0, 3):
        run = subprocess.run(["bash", os.path.join(ROOT, "scripts", "with-desktop"), "sh", "-c",
                              f'echo "$XDG_CACHE_HOME"; exit {status}'],
                             env=env, capture_output=True, text=True, timeout=60)
        assert run.returncode == status, run.stdout + run.stderr
        assert "could not remove" in run.stderr, run.stderr
        left = os.path.dirname(run.stdout.strip())
        subprocess.run(["/bin/rm", "-rf", left], check=True)


@pytest.mark.parametrize("cores,available_mib,cgroup,peak_mib,expected", [
    (2, 24 * 1024, None, 1500, 2),          # 2 cores, 24 GB: the cores decide
    (16, 16 * 1024, None, 1500, 10),        # a 16-thread desktop with 16 GB: the memory decides
    (16, 16 * 1024, None, 400, 16),
    (16, 16 * 1024, (4 << 30, 1 << 30), 1500, 1),  # a cgroup with 3 GiB left: its limit decides
    (16, 16 * 1024, ("max", 0), 1500, 10),   # a cgroup without a limit changes nothing
    (8, 300, None, 1500, 1),                # never fewer than one
    # what the run holds once (pytest's controller) is taken before the workers are counted
    (16, 23 * 1024, None, "2300 150", 10),
    (16, 23 * 1024, None, "2300 2000", 9),
    (16, 23 * 1024, None, "2300", 10),
])
def test_parallel_jobs_fit_the_cores_and_the_memory(tmp_path, cores, available_mib, cgroup, peak_mib, expected):
    cg = tmp_path / "cgroup"
    cg.mkdir()
    if cgroup:
        (cg / "memory.max").write_text(f"{cgroup[0]}\n")
        (cg / "memory.current").write_text(f"{cgroup[1]}\n")
    assert parallel_jobs(tmp_path, cores, available_mib, cg, "0::/\n", peak_mib) == str(expected)


def parallel_jobs(tmp_path, cores, available_mib, cgroup_root, membership, peak_mib):
    """scripts/parallel's count on a machine of these cores and memory, the run in these cgroups."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    (bin_dir / "nproc").write_text(f"#!/bin/sh\necho {cores}\n")
    (bin_dir / "nproc").chmod(0o755)
    meminfo = tmp_path / "meminfo"
    meminfo.write_text(f"MemTotal: 99999999 kB\nMemAvailable: {available_mib * 1024} kB\n")
    self_cgroup = tmp_path / "self-cgroup"
    self_cgroup.write_text(membership)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", TAVRO_MEMINFO=str(meminfo),
               TAVRO_CGROUP=str(cgroup_root), TAVRO_PROC_CGROUP=str(self_cgroup))
    out = subprocess.run(["bash", "-c", f'set -euo pipefail; . "{ROOT}/scripts/parallel" && parallel_jobs {peak_mib}'],
                         env=env, capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


GIB = 1 << 30
V1_NO_LIMIT = 9223372036854771712


@pytest.mark.parametrize("membership,files,expected", [
    # a session's own scope (systemd-run -p MemoryMax=8G): 7 GiB left, as 4 workers of 1500 MiB
    ("0::/user.slice/u.scope\n", {"user.slice/u.scope": ("memory.max", 8 * GIB, GIB)}, "4"),
    # the limit on the slice above the run's own group
    ("0::/a/b\n", {"a": ("memory.max", 4 * GIB, GIB), "a/b": ("memory.max", "max", 0)}, "1"),
    # a system that still mounts cgroup v1's memory controller (a container's limit there)
    ("4:memory:/p/x\n0::/\n", {"memory/p/x": ("memory.limit_in_bytes", 8 * GIB, GIB)}, "4"),
    ("4:cpu,memory:/p\n", {"memory/p": ("memory.limit_in_bytes", V1_NO_LIMIT, GIB)}, "16"),
    ("", {}, "16"),  # a membership that names no group: the memory available decides
])
def test_parallel_jobs_read_the_limit_of_the_runs_own_cgroups(tmp_path, membership, files, expected):
    cg = tmp_path / "cgroup"
    for rel, (limit_file, limit, used) in files.items():
        d = cg / rel
        d.mkdir(parents=True)
        (d / limit_file).write_text(f"{limit}\n")
        usage = "memory.current" if limit_file == "memory.max" else "memory.usage_in_bytes"
        (d / usage).write_text(f"{used}\n")
    cg.mkdir(exist_ok=True)
    assert parallel_jobs(tmp_path, 16, 24 * 1024, cg, membership, 1500) == expected


def test_a_passed_tests_output_stays_with_its_worker(tmp_path):
    # every report reaches pytest's controller, which keeps them to the end of the run: a passed test's captured
    # output is dropped on the worker, a failed one's is still shown
    (tmp_path / "test_noisy.py").write_text(
        "import sys, pytest\n"
        "@pytest.mark.parametrize('i', range(150))\n"
        "def test_noisy(i):\n"
        "    sys.stderr.write('x' * 1_000_000)\n"
        "def test_fails():\n"
        "    print('what the failed test printed')\n"
        "    assert False\n")
    (tmp_path / "pytest.ini").write_text("[pytest]\n")
    peak = [0]

    run = subprocess.Popen([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "conftest", "-n",
                            "2", "test_noisy.py"], cwd=tmp_path, env=dict(os.environ, PYTHONPATH=ROOT),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    while run.poll() is None:
        try:
            with open(f"/proc/{run.pid}/status") as f:
                peak[0] = max([peak[0]] + [int(x.split()[1]) for x in f if x.startswith("VmRSS:")])
        except OSError:  # it ended between the two looks
            break
        time.sleep(0.05)
    out = run.stdout.read()
    assert "1 failed, 150 passed" in out and "what the failed test printed" in out, out[-2000:]
    assert peak[0] < 150 * 1024, peak[0]  # 150 MB printed by tests that passed: the controller holds none of it
