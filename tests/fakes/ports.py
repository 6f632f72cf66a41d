"""The test kit's free ports for Python and for programs of other languages, the same way as
launcher/tests/support/ports.hpp: aligned blocks of 16 from 12000 up, each claimed by a lock file
that the claiming process holds until it ends, resting 65 s after its last claim.

    python tests/fakes/ports.py N     claims N ports, prints the first, holds them until stdin closes
"""
import fcntl
import os
import random
import socket
import sys
import time

_held = []  # open lock files: the blocks stay ours while this process lives


def _free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def _claim(n):
    """(first port, lock fd) of n (at most 16) free ports, or (0, None)."""
    if not 1 <= n <= 16:
        return 0, None
    rng = random.Random(os.getpid() * 7919 + int(time.time()))
    for _ in range(4000):
        base = 12000 + 16 * rng.randrange(1298)
        try:
            fd = os.open(f"/tmp/tavro-test-ports-{base}.lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        raw = os.pread(fd, 31, 0)
        try:
            last = int(raw.decode().strip() or 0)
        except ValueError:
            last = 0
        now = int(time.time())
        if now - last < 65:  # a block given up lately may still have connections in TIME_WAIT
            os.close(fd)
            continue
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"{now}\n".encode(), 0)
        if all(_free(base + i) for i in range(n)):
            return base, fd
        os.close(fd)
    return 0, None


def claim_ports(n):
    """The first of n (at most 16) free ports kept for this process, or 0."""
    base, fd = _claim(n)
    if base:
        _held.append(fd)
    return base


class PortBlock:
    """n (at most 16) ports from .base, kept until close() rather than for the whole process."""

    def __init__(self, n):
        if not 1 <= n <= 16:
            raise ValueError("1 to 16 ports")
        self.base, self._fd = _claim(n)
        if not self.base:
            raise RuntimeError("no free ports")

    def close(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    base = claim_ports(int(sys.argv[1]) if len(sys.argv) > 1 else 1)
    print(base, flush=True)
    if not base:
        sys.exit(1)
    sys.stdin.read()
