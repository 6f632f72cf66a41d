"""A stand-in slicer: records how it was started, then exits.

TAVRO_FAKE_SLICER_OUT names the JSON file it writes: its arguments, whether it leads a session of its
own, the descriptors it holds open beyond 0-2, and where 0-2 point.
"""
import json
import os
import sys


def main():
    fds = sorted(int(n) for n in os.listdir("/proc/self/fd") if n.isdigit())
    record = {
        "argv": sys.argv[1:],
        "own_session": os.getsid(0) == os.getpid(),
        "extra_fds": [fd for fd in fds if fd > 2 and os.path.exists("/proc/self/fd/%d" % fd)
                      and not os.readlink("/proc/self/fd/%d" % fd).startswith("/proc/")],
        "streams": [os.readlink("/proc/self/fd/%d" % fd) for fd in (0, 1, 2)],
    }
    out = os.environ["TAVRO_FAKE_SLICER_OUT"]
    with open(out + ".tmp", "w", encoding="utf-8") as f:
        json.dump(record, f)
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
