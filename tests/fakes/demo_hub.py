"""The model hub of scripts/demo-fakes: every path answers with a small stand-in file (with the
fake hub's ETag, size and byte-range answers), so the studio's model step finds what the catalogs
name on a machine that cannot reach the real hub.

    python -m fakes.demo_hub --port-file <file> [--port N]

It listens on 127.0.0.1 (a free port unless --port names one), writes the port into the file
once it listens, and ends when the process that started it ends.
"""
import argparse
import os
import threading
import time

from .fake_hub import FakeHub, HubFile


class StandInHub(FakeHub):
    def stand_in(self, path):
        if path not in self.files:
            self.files[path] = HubFile("stand-in for %s\n" % path)
        return self.files[path]

    async def serve(self, request):
        self.stand_in("/" + request.match_info["path"])
        self.requests = self.requests[-1000:]  # the demo may run for days
        return await super().serve(request)


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--port", type=int, default=0)
    a.add_argument("--port-file", required=True)
    args = a.parse_args()
    hub = StandInHub()
    hub.port = args.port
    hub.start()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(hub.url.rsplit(":", 1)[1] + "\n")
    os.replace(tmp, args.port_file)
    parent = os.getppid()
    while os.getppid() == parent:  # no hub outlives the demo
        time.sleep(0.5)
    hub.stop()


if __name__ == "__main__":
    main()
