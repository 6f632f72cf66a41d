"""The environment that makes a program started by a test see ample free disk space
(free_space.cpp, preloaded), so a start never fails on a nearly full test machine."""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def ample_disk(build_dir=None):
    build = build_dir or os.environ.get("BUILD_DIR") or os.path.join(ROOT, "build")
    lib = os.path.join(build, "launcher", "libfake_free_space.so")
    assert os.path.exists(lib), f"{lib} is not built"
    return {"LD_PRELOAD": lib, "FAKE_FREE_GB": "500"}
