"""A stand-in slicer: records how it was started, then exits.

TAVRO_FAKE_SLICER_OUT names the JSON file it writes: its arguments, whether it leads a session of its
own, the descriptors it holds open beyond 0-2, where 0-2 point, and its TAVRO_BREAKAWAY variable.
TAVRO_FAKE_SLICER_STAY names a file to which it instead adds that record as one line, with its pid, and
then stays open until it is ended, as a slicer the user works in.
"""
import json
import os
import sys
import time


def main():
    fds = sorted(int(n) for n in os.listdir("/proc/self/fd") if n.isdigit())
    record = {
        "argv": sys.argv[1:],
        "own_session": os.getsid(0) == os.getpid(),
        "extra_fds": [fd for fd in fds if fd > 2 and os.path.exists("/proc/self/fd/%d" % fd)
                      and not os.readlink("/proc/self/fd/%d" % fd).startswith("/proc/")],
        "streams": [os.readlink("/proc/self/fd/%d" % fd) for fd in (0, 1, 2)],
        "breakaway": os.environ.get("TAVRO_BREAKAWAY"),
    }
    stay = os.environ.get("TAVRO_FAKE_SLICER_STAY")
    if stay:
        record["pid"] = os.getpid()
        fd = os.open(stay, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        os.write(fd, (json.dumps(record) + "\n").encode())  # one write: whole lines from several slicers
        os.close(fd)
        while True:
            time.sleep(3600)
    out = os.environ["TAVRO_FAKE_SLICER_OUT"]
    with open(out + ".tmp", "w", encoding="utf-8") as f:
        json.dump(record, f)
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
