"""The test kit's free ports for Python tests, claimed as launcher/tests/support/ports.hpp
claims them: aligned blocks of 16 from 12000 up, each held by a lock file for as long as
the claiming object lives, resting a minute after use (TIME_WAIT)."""
import fcntl
import os
import random
import socket
import time


def _can_listen(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


class PortBlock:
    """n (at most 16) ports from .base, kept until close()."""

    def __init__(self, n):
        if not 1 <= n <= 16:
            raise ValueError("1 to 16 ports")
        rng = random.Random(os.getpid() * 7919 + int(time.time()))
        for _ in range(4000):
            base = 12000 + 16 * rng.randrange(1298)
            fd = os.open(f"/tmp/tavro-test-ports-{base}.lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                continue
            text = os.pread(fd, 31, 0).decode(errors="replace").strip()
            now = int(time.time())
            if text.isdigit() and now - int(text) < 65:
                os.close(fd)
                continue
            os.ftruncate(fd, 0)
            os.pwrite(fd, f"{now}\n".encode(), 0)
            if all(_can_listen(base + i) for i in range(n)):
                self.base, self._fd = base, fd
                return
            os.close(fd)
        raise RuntimeError("no free ports")

    def close(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
